// Helpers shared by the distribution-change, embedding, mixed-datatype,
// recommender and time-series families on top of the registry pattern of
// family.h: frozen dataclass records and the common signature pieces.
#pragma once
#include "quor_lumbrel/core/metrics/family.h"

namespace quor::metrics {
namespace nb = nanobind;

// A frozen dataclass (name: str, value: float) placed in the family module:
// equal and hashed by both fields, and unequal to another family's record.
inline nb::object frozen_record(const Family &fam, const char *doc = nullptr) {
    nb::list fields;
    fields.append(nb::make_tuple("name", ql::builtin("str")));
    fields.append(nb::make_tuple("value", ql::builtin("float")));
    nb::dict options, ns;
    options["frozen"] = true;
    if (doc) ns["__doc__"] = doc;
    nb::object cls = ql::make_dataclass(fam.record, fam.module, fields, options, ns);
    if (doc) cls.attr("__doc__") = doc;
    fam.module.attr(fam.record) = cls;
    return cls;
}

// The catch-all of further keyword arguments, declared under `name`.
inline ql::Param p_rest(const char *name = "_") { return ql::Param{name, ql::Kind::VarKeyword, nb::object()}; }
inline ql::Param p_def(const char *name, nb::object value) { return ql::Param{name, ql::Kind::PositionalOrKeyword, std::move(value)}; }

// The keyword argument `name` of a call, or None.
inline nb::object kwarg(nb::handle kwargs, const char *name) {
    PyObject *v = PyDict_GetItemString(kwargs.ptr(), name);
    return v ? nb::borrow(v) : nb::none();
}

inline nb::object call(nb::handle f, nb::handle args, nb::handle kwargs) {
    PyObject *r = PyObject_Call(f.ptr(), args.ptr(), kwargs.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

}  // namespace quor::metrics

namespace quor::metrics {
// A family package: the names of its metrics module, listed in __all__ in order.
inline void reexport(nb::module_ &m, const char *from, std::initializer_list<const char *> names) {
    nb::object src = ql::imp(from);
    nb::list all;
    for (const char *name : names) {
        m.attr(name) = src.attr(name);
        all.append(name);
    }
    m.attr("__all__") = all;
}
}  // namespace quor::metrics
