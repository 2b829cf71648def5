// quor_lumbrel.core.store: the named values a pipeline shares with its steps.
//
// A read falls back to the parent store, the owning pipeline's lower-cased
// name reads as the store itself, and saving leaves out the values that are
// rebuilt by their owner (datasets and models). The members live in the
// instance __dict__ and are set with the generic setter, so construction and
// restore never pass through the write-by-name rule.
#include "ql/checked.h"
#include "ql/classes.h"
#include "ql/module.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref NO_PICKLE_ITEMS{"NO_PICKLE_ITEMS"};
};
ql::ModuleState<State> S("quor_lumbrel.core.store");
}  // namespace

namespace {
namespace nb = nanobind;
using ql::Param;

constexpr const char *kMod = "quor_lumbrel.core.store";


[[noreturn]] void not_found(nb::handle name) {
    PyErr_SetObject(PyExc_AttributeError, name.ptr());
    throw nb::python_error();
}

void set_member(nb::handle self, const char *name, nb::handle value) {
    if (PyObject_GenericSetAttr(self.ptr(), nb::str(name).ptr(), value.ptr()) < 0) throw nb::python_error();
}

// The member as stored in the instance dict, or a null handle (during
// unpickling the dict is still empty, and a read must not recurse).
nb::object member(nb::handle self, const char *name) {
    nb::object d = nb::steal(PyObject_GenericGetDict(self.ptr(), nullptr));
    if (!d.is_valid()) throw nb::python_error();
    PyObject *v = PyDict_GetItemString(d.ptr(), name);
    return v ? nb::borrow(v) : nb::object();
}

bool is_member_name(const std::string &n) { return n == "_db" || n == "_parent_store" || n == "_pipeline_name"; }

void init(nb::handle self, nb::object parent_store) {
    set_member(self, "_db", nb::dict());
    set_member(self, "_parent_store", parent_store);
    set_member(self, "_pipeline_name", nb::none());
}

bool is_attribute_error() { return PyErr_ExceptionMatches(PyExc_AttributeError); }

nb::object store_read(nb::handle self, nb::str name) {
    if (is_member_name(nb::cast<std::string>(name))) not_found(name);
    nb::object pipeline = member(self, "_pipeline_name");
    if (pipeline.is_valid() && !pipeline.is_none()) {
        int eq = PyObject_RichCompareBool(pipeline.ptr(), name.ptr(), Py_EQ);
        if (eq < 0) throw nb::python_error();
        if (eq) return nb::borrow(self);
    }
    nb::object db = member(self, "_db");
    if (!db.is_valid()) not_found(name);
    PyObject *v = PyDict_GetItemWithError(db.ptr(), name.ptr());
    if (v) return nb::borrow(v);
    if (PyErr_Occurred()) throw nb::python_error();
    nb::object parent = member(self, "_parent_store");
    if (parent.is_valid() && !parent.is_none()) return parent.attr(name);
    not_found(name);
}

void store_write(nb::handle self, nb::str name, nb::object value) {
    if (nb::cast<std::string>(name) == "_pipeline_name") {
        set_member(self, "_pipeline_name", value);
        return;
    }
    nb::object db = member(self, "_db");
    if (!db.is_valid()) not_found(nb::str("_db"));
    if (PyDict_SetItem(db.ptr(), name.ptr(), value.ptr()) < 0) throw nb::python_error();
}

void del_item(nb::handle self, nb::str name) {
    nb::object db = member(self, "_db");
    if (!db.is_valid() || !ql::contains(db, name)) not_found(name);
    if (PyDict_DelItem(db.ptr(), name.ptr()) < 0) throw nb::python_error();
}

// Reads by the full attribute protocol (own members and methods first); a
// not-found error is absence, any other error passes.
bool lookup(nb::handle self, nb::handle name, nb::object &out) {
    PyObject *v = PyObject_GetAttr(self.ptr(), name.ptr());
    if (v) { out = nb::steal(v); return true; }
    if (is_attribute_error()) { PyErr_Clear(); return false; }
    throw nb::python_error();
}

void set_default(nb::handle self, nb::str field, nb::object default_value) {
    nb::object found;
    if (!lookup(self, field, found)) store_write(self, field, default_value);
}

nb::object store_get(nb::handle self, nb::str name, nb::object default_) {
    nb::object found;
    return lookup(self, name, found) ? found : default_;
}

void set_pipeline(nb::handle self, nb::handle pipeline) {
    set_member(self, "_pipeline_name", pipeline.attr("name").attr("lower")());
}

nb::dict getstate(nb::handle self) {
    nb::dict kept;
    nb::object db = member(self, "_db");
    if (db.is_valid())
        for (auto [k, v] : ql::checked<nb::dict>(db, "db"))
            if (!ql::contains(S.NO_PICKLE_ITEMS(), k)) kept[k] = v;
    nb::dict state;
    state["_db"] = kept;
    nb::object pn = member(self, "_pipeline_name"), ps = member(self, "_parent_store");
    state["_pipeline_name"] = pn.is_valid() ? pn : nb::none();
    state["_parent_store"] = ps.is_valid() ? ps : nb::none();
    return state;
}

void store_setstate(nb::handle self, nb::dict state) {
    for (auto [k, v] : state)
        if (PyObject_GenericSetAttr(self.ptr(), k.ptr(), v.ptr()) < 0) throw nb::python_error();
}

}  // namespace

QL_MODULE("quor_lumbrel.core.store", m) {
    nb::set no_pickle;
    for (const char *n : {"dataset", "model", "repaired_datasets"}) no_pickle.add(n);
    m.attr("NO_PICKLE_ITEMS") = no_pickle;
    m.attr("Store") = ql::Class("Store", m)
        .doc("The named values a pipeline shares with its steps, read and written as attributes.\n\n"
             "A name the store lacks is read from `parent_store` when there is one (`AttributeError` otherwise); "
             "the lower-cased name of the pipeline set with `set_pipeline` reads as the store itself. Pickling "
             "leaves out the values in `NO_PICKLE_ITEMS` (datasets and models), which their owners rebuild.")
        // A store holds any value a pipeline step puts in it.
        .method("__init__", &init, nb::arg("self"), nb::arg("parent_store") = nb::none(),
                ql::hints({{"parent_store", nb::str("Store | None")}}))
        .method("set_default", &set_default, nb::arg("self"), nb::arg("field"), nb::arg("default_value"),
                ql::hints({{"field", ql::builtin("str")}, {"default_value", nb::str("Any")}}),
                "Set default value for a given field if not present")
        .method("set_pipeline", &set_pipeline, nb::arg("self"), nb::arg("pipeline"),
                ql::hints({{"pipeline", nb::str("quor_lumbrel.core.pipelines.pipeline.Pipeline")}}),
                "Associate a pipeline with this store by name")
        .method("__setattr__", &store_write, nb::arg("self"), nb::arg("name"), nb::arg("value"),
                ql::hints({{"name", ql::builtin("str")}, {"value", nb::str("Any")}}))
        .method("__getattr__", &store_read, nb::arg("self"), nb::arg("name"),
                ql::hints({{"name", ql::builtin("str")}, {"return", nb::str("Any")}}))
        .method("get", &store_get, nb::arg("self"), nb::arg("name"), nb::arg("default"),
                ql::hints({{"name", ql::builtin("str")}, {"default", nb::str("Any")}, {"return", nb::str("Any")}}),
                "Get a value from the store, if not present, then the default value is returned")
        .method("__delattr__", &del_item, nb::arg("self"), nb::arg("name"))
        .method("__getstate__", &getstate, nb::arg("self"))
        .method("__setstate__", &store_setstate, nb::arg("self"), nb::arg("state"))
        .build();
}
