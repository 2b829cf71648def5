// quor_lumbrel.engine.utils.cache_utils: a bounded mapping that drops the
// least recently used entry. The tracer reads one on every frame event, so the
// operations call the OrderedDict's C-level methods directly.
#include "ql/checked.h"
#include "ql/classes.h"
#include "ql/module.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use; a test replaces one by
// setting the module attribute of its name.
struct State {
    ql::Ref collections{"collections", "collections"};
};
ql::ModuleState<State> S("quor_lumbrel.engine.utils.cache_utils");
}  // namespace


namespace {
namespace nb = nanobind;

PyObject *s_move_to_end, *s_popitem, *s_d, *s_maxlen;

nb::object store(nb::handle self) {
    PyObject *d = PyObject_GetAttr(self.ptr(), s_d);
    if (!d) throw nb::python_error();
    return nb::steal(d);
}

Py_ssize_t maxlen_of(nb::handle self) {
    // Read through the property, so subclasses that override it are honoured.
    nb::object v = nb::steal(PyObject_GetAttr(self.ptr(), s_maxlen));
    if (!v.is_valid()) throw nb::python_error();
    return ql::as_integer<Py_ssize_t>(v);
}

void move_to_end(nb::handle d, nb::handle key) {
    PyObject *args[] = {d.ptr(), key.ptr()};
    PyObject *r = PyObject_VectorcallMethod(s_move_to_end, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!r) throw nb::python_error();
    Py_DECREF(r);
}

void lru_init(nb::handle self, nb::handle maxlen_obj, nb::handle items) {
    Py_ssize_t maxlen = ql::as_integer<Py_ssize_t>(maxlen_obj);
    if (maxlen < 1) throw nb::value_error("maxlen must be at least 1.");
    nb::setattr(self, "_maxlen", maxlen_obj);
    nb::setattr(self, "d", S.collections().attr("OrderedDict")());
    if (!items.is_none()) {
        if ((Py_ssize_t)nb::len(items) > maxlen) throw nb::value_error("items must not exceed maxlen.");
        for (nb::handle pair : items.attr("items")())
            nb::object(nb::borrow(self)).attr("__setitem__")(pair[nb::int_(0)], pair[nb::int_(1)]);
    }
}

nb::object lru_getitem(nb::handle self, nb::handle key) {
    nb::object d = store(self);
    move_to_end(d, key);
    PyObject *v = PyDict_GetItemWithError(d.ptr(), key.ptr());
    if (!v) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key.ptr());
        throw nb::python_error();
    }
    return nb::borrow(v);
}

void lru_setitem(nb::handle self, nb::handle key, nb::handle value) {
    nb::object d = store(self);
    int present = PyDict_Contains(d.ptr(), key.ptr());
    if (present < 0) throw nb::python_error();
    if (present) {
        move_to_end(d, key);
    } else if (PyDict_GET_SIZE(d.ptr()) == maxlen_of(self)) {
        PyObject *args[] = {d.ptr(), Py_False};
        PyObject *r = PyObject_VectorcallMethod(s_popitem, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
        if (!r) throw nb::python_error();
        Py_DECREF(r);
    }
    if (PyObject_SetItem(d.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
}

void lru_delitem(nb::handle self, nb::handle key) {
    if (PyObject_DelItem(store(self).ptr(), key.ptr()) < 0) throw nb::python_error();
}

}  // namespace

QL_MODULE("quor_lumbrel.engine.utils.cache_utils", m) {
    s_move_to_end = PyUnicode_InternFromString("move_to_end");
    s_popitem = PyUnicode_InternFromString("popitem");
    s_d = PyUnicode_InternFromString("d");
    s_maxlen = PyUnicode_InternFromString("maxlen");

    nb::object KT = ql::typevar("KT"), VT = ql::typevar("VT");
    m.attr("KT") = KT;
    m.attr("VT") = VT;
    nb::object cls =
        ql::Class("LRUCache", m)
            .bases({ql::imp("collections.abc").attr("MutableMapping"), ql::generic({KT, VT})})
            .doc("A mapping of at most `maxlen` entries that drops the least recently used one to make room: made "
                 "with `maxlen` (32 by default) and optional first items.")
            .method("__init__", &lru_init, nb::arg("self"), nb::arg("maxlen") = 32,
                    nb::arg("items") = nb::none(),
                    ql::hints({{"maxlen", ql::builtin("int")},
                               {"items", ql::optional(ql::subscript(ql::imp("collections.abc").attr("Iterable"),
                                                                    ql::subscript(ql::builtin("tuple"), nb::make_tuple(KT, VT))))},
                               {"return", nb::none()}}))
            .property("maxlen", [](nb::handle self) { return nb::getattr(self, "_maxlen"); },
                      ql::docstring{"The most entries the cache holds."}, ql::hints({{"return", ql::builtin("int")}}))
            .method("__getitem__", &lru_getitem, nb::arg("self"), nb::arg("key"), ql::hints({{"key", KT}, {"return", VT}}))
            .method("__setitem__", &lru_setitem, nb::arg("self"), nb::arg("key"), nb::arg("value"),
                    ql::hints({{"key", KT}, {"value", VT}, {"return", nb::none()}}))
            .method("__delitem__", &lru_delitem, nb::arg("self"), nb::arg("key"), ql::hints({{"key", KT}, {"return", nb::none()}}))
            .method("__iter__", [](nb::handle self) { return nb::iter(store(self)); }, nb::arg("self"))
            .method("__len__", [](nb::handle self) { return nb::len(store(self)); }, nb::arg("self"))
            .method("peek", &lru_getitem, nb::arg("self"), nb::arg("key"), ql::hints({{"key", KT}, {"return", VT}}),
                    "Returns the value of `key` as `cache[key]` does, marking it as recently used; raises "
                    "`KeyError` when absent.")
            .method("clear", [](nb::handle self) { store(self).attr("clear")(); }, nb::arg("self"),
                    "Removes every entry.")
            .build();
    m.attr("LRUCache") = cls;
}
