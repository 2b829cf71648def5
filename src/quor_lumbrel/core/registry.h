// Pieces shared by the measure and metric registries of quor_lumbrel.core:
// named-tuple result records, registering wrappers that keep what
// functools.wraps keeps, duplicate-free registry lists and handler maps keyed
// by exact type. Registries are plain module attributes, looked up at each use,
// so a back end or a test that swaps or mutates them is seen at once.
#pragma once
#include "ql/checked.h"
#include "ql/classes.h"
#include "ql/convert.h"
#include <initializer_list>
#include <utility>
#include "ql/state.h"

namespace quor {
// What the code of this header calls outside itself, resolved once on first
// use. The package owns it: a test replaces one by setting the attribute of
// the same name on quor_lumbrel.core.
struct RegistryState {
    ql::Ref collections{"collections", "collections"};
    ql::Ref NamedTuple{"NamedTuple", "typing", "NamedTuple"};
};
inline ql::ModuleState<RegistryState> registry_state("quor_lumbrel.core");
}  // namespace quor

namespace quor::registry {
namespace nb = nanobind;

// The result type `type` declared on a callable: in its signature and its
// annotations, as a def-statement's `-> type` would.
inline void declare_result(nb::handle fn, nb::handle type) {
    nb::object sig = ql::imp("inspect").attr("signature")(fn);
    fn.attr("__signature__") = sig.attr("replace")(nb::arg("return_annotation") = type);
    nb::dict ann = nb::dict(fn.attr("__annotations__"));
    ann["return"] = type;
    fn.attr("__annotations__") = ann;
}

// The members a typing.NamedTuple class generates, declared with what they
// give: the record itself (a new one, one with fields replaced) and its
// fields as a plain tuple. Any field may be replaced, so a replacement takes
// any of their types.
inline void declare_record_members(nb::handle cls) {
    nb::object dict = cls.attr("__dict__");
    nb::list types;
    for (nb::handle t : nb::dict(cls.attr("__annotations__")).values()) types.append(t);
    auto declare = [&](const char *member, nb::handle type, const char *keywords = nullptr) {
        if (!PyMapping_HasKeyString(dict.ptr(), member)) return;
        nb::object fn = dict[member];
        if (nb::hasattr(fn, "__func__")) fn = fn.attr("__func__");
        nb::dict ann = nb::dict(fn.attr("__annotations__"));
        if (keywords) ann[keywords] = ql::imp("typing").attr("Any");
        ann["return"] = type;
        fn.attr("__annotations__") = ann;
    };
    declare("__new__", cls);
    declare("__replace__", cls, "kwds");
    declare("__getnewargs__", ql::subscript(ql::builtin("tuple"), nb::tuple(types)));
}

// typing.NamedTuple(name, [(field, type), ...]) placed in `module`.
inline nb::object named_tuple(const char *name, nb::handle module,
                              std::initializer_list<std::pair<const char *, nb::handle>> fields) {
    nb::list spec;
    for (auto &f : fields) spec.append(nb::make_tuple(f.first, f.second));
    nb::object cls = quor::registry_state.NamedTuple()(name, spec);
    ql::place(cls, module, name);
    declare_record_members(cls);
    return cls;
}

// Appends f unless that very callable is listed; returns f.
inline nb::object register_once(nb::handle list, nb::handle f) {
    int in = PySequence_Contains(list.ptr(), f.ptr());
    if (in < 0) throw nb::python_error();
    if (!in) ql::checked<nb::list>(list, "list").append(f);
    return nb::borrow(f);
}

// A wrapper of f (carrying f's name, documentation, annotations, signature
// and __wrapped__) that returns record(name, f(*args, **kwargs)).
inline nb::object record_wrapper(nb::handle f, nb::handle record) {
    nb::object fn = nb::borrow(f), rec = nb::borrow(record);
    nb::object name = f.attr("__name__");
    nb::object wrapper = ql::wraps(f, [fn, rec, name](nb::args args, nb::kwargs kwargs) {
        PyObject *value = PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr());
        if (!value) throw nb::python_error();
        nb::object v = nb::steal(value);
        PyObject *r = PyObject_CallFunctionObjArgs(rec.ptr(), name.ptr(), v.ptr(), nullptr);
        if (!r) throw nb::python_error();
        return nb::steal(r);
    });
    declare_result(wrapper, record);
    return wrapper;
}

// Handler maps: {name: {exact type: handler}}; a lookup of an unseen name
// leaves an empty inner map, like a defaultdict(dict).
inline nb::object handler_map() { return quor::registry_state.collections().attr("defaultdict")(ql::builtin("dict")); }

inline nb::object lookup(nb::handle registry, nb::handle name, nb::handle atype) {
    nb::object by_type = registry[name];
    PyObject *found = PyObject_GetItem(by_type.ptr(), atype.ptr());
    if (found) return nb::steal(found);
    if (PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyErr_Clear();
        return nb::none();
    }
    throw nb::python_error();
}

}  // namespace quor::registry
