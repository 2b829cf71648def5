// Shared pieces of the finding records (issues, segments): value equality
// that also holds for NumPy masks, hashing that survives unhashable fields,
// fluent builder setters, and the native count of a boolean mask.
#pragma once
#include "ql/checked.h"
#include "ql/classes.h"
#include "ql/convert.h"
#include "ql/numeric_view.h"
#include "ql/state.h"

namespace quor {
// What the code of this header calls outside itself, resolved once on first
// use. The package owns it: a test replaces one by setting the attribute of
// the same name on quor_lumbrel.core.issues.
struct RecordsState {
    ql::Ref dataclasses{"dataclasses", "dataclasses"};
    ql::Ref np{"np", "numpy"};
};
inline ql::ModuleState<RecordsState> records_state("quor_lumbrel.core.issues");
}  // namespace quor

namespace quor::issues {
namespace nb = nanobind;

// A hashable stand-in for a field value: dicts, lists and sets become their
// frozen forms (equal containers give equal stand-ins); other unhashable values
// (arrays, frames) hash by their type, which equal values share.
inline nb::object freeze(nb::handle v) {
    if (PyObject_Hash(v.ptr()) != -1) return nb::borrow(v);
    PyErr_Clear();
    if (PyDict_Check(v.ptr())) {
        nb::list items;
        for (auto [k, x] : ql::checked<nb::dict>(v, "v")) items.append(nb::make_tuple(freeze(k), freeze(x)));
        return ql::builtin("frozenset")(items);
    }
    if (PyAnySet_Check(v.ptr())) {
        nb::list items;
        for (nb::handle x : v) items.append(freeze(x));
        return ql::builtin("frozenset")(items);
    }
    if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
        nb::list items;
        for (nb::handle x : v) items.append(freeze(x));
        return nb::tuple(items);
    }
    return nb::borrow((PyObject *)Py_TYPE(v.ptr()));
}

// a == b as the dataclass compares fields, except that an element-wise answer
// (NumPy arrays, pandas series) is reduced with numpy.array_equal instead of
// asking for its truth value.
inline bool field_equal(nb::handle a, nb::handle b) {
    if (a.ptr() == b.ptr()) return true;
    auto array_like = [](nb::handle x) {
        return !PyUnicode_Check(x.ptr()) && (nb::hasattr(x, "__array__") || nb::hasattr(x, "__array_interface__"));
    };
    if (array_like(a) || array_like(b)) return ql::truth(quor::records_state.np().attr("array_equal")(a, b));
    PyObject *r = PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ);
    if (!r) throw nb::python_error();
    nb::object res = nb::steal(r);
    if (PyBool_Check(r)) return r == Py_True;
    if (nb::hasattr(res, "shape") || nb::hasattr(res, "__array__"))
        return ql::truth(quor::records_state.np().attr("array_equal")(a, b));
    return ql::truth(res);
}

inline nb::tuple field_values(nb::handle self) {
    nb::object dc = quor::records_state.dataclasses.get();
    nb::list values;
    for (nb::handle f : dc.attr("fields")(self)) values.append(nb::getattr(self, f.attr("name")));
    return nb::tuple(values);
}

inline nb::object record_eq(nb::handle self, nb::handle other) {
    if (Py_TYPE(self.ptr()) != Py_TYPE(other.ptr())) return nb::borrow(Py_NotImplemented);
    nb::tuple a = field_values(self), b = field_values(other);
    for (size_t i = 0; i < a.size(); ++i)
        if (!field_equal(a[i], b[i])) return nb::bool_(false);
    return nb::bool_(true);
}

inline Py_hash_t record_hash(nb::handle self) {
    nb::tuple values = field_values(self);
    nb::list frozen;
    for (nb::handle v : values) frozen.append(freeze(v));
    return nb::hash(nb::tuple(frozen));
}

// The count of true entries of a mask (sum of its entries): natively for
// boolean and integer buffers, through the interpreter's sum otherwise.
inline nb::object mask_sum(nb::handle mask) {
    if (!PyList_Check(mask.ptr()) && !PyTuple_Check(mask.ptr())) {
        // pandas columns expose no buffer; their NumPy view (no copy) does
        nb::object values = nb::borrow(mask);
        if (nb::hasattr(mask, "__array__") && !nb::hasattr(mask, "__buffer__"))
            values = quor::records_state.np().attr("asarray")(mask);
        ql::NumericView v(values);
        // Counted here rather than by count_nonzero or sum, which let the
        // lock go: on a search recording thousands of segments while its
        // trees grow, each count waited on them for it back.
        if (v.valid() && v.ndim() == 1 && !ql::is_float_kind(v.kind())) {
            const bool flags = v.kind() == ql::NumKind::Bool;  // a true entry is any byte but 0, as count_nonzero reads it
            long long total = 0;
            v.visit([&](auto col) {
                using T = typename decltype(col)::value_type;
                auto entry = [flags](T x) { return flags ? (long long)(x != 0) : (long long)x; };
                if (col.stride == (Py_ssize_t)sizeof(T)) {
                    // contiguous: a plain loop the compiler vectorises (a local
                    // sum, since byte pointers may alias the captured one)
                    const T *p = reinterpret_cast<const T *>(col.base);
                    long long sum = 0;
                    for (Py_ssize_t i = 0; i < col.size; ++i) sum += entry(p[i]);
                    total = sum;
                } else {
                    for (Py_ssize_t i = 0; i < col.size; ++i) total += entry(col[i]);
                }
            });
            return nb::int_(total);
        }
    }
    return ql::builtin("sum")(mask);
}

// A builder setter: stores its argument under `slot` and returns the builder.
// Its docstring names the record field the slot becomes (`field`, else the
// slot's own name).
inline void add_setter(ql::Class &cls, const char *method, const char *slot, const char *arg,
                       const char *field = nullptr) {
    std::string s = slot;
    const std::string doc = std::string("Set the `") + (field ? field : slot) + "` of the record to build to `" + arg +
                            "`; returns the builder.";
    cls.method(method, [s](nb::handle self, nb::handle value) {
        nb::setattr(self, s.c_str(), value);
        return nb::borrow(self);
    }, nb::arg("self"), nb::arg(arg), doc.c_str());
}

// The docstrings of the builders' reset and build.
inline constexpr const char *kResetDoc = "Clear every value set so far; returns the builder.";
inline constexpr const char *kBuildDoc = "A new record of the values set so far (the builder keeps them).";

}  // namespace quor::issues
