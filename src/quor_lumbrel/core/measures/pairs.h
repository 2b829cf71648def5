// The pairs of two columns that a correlation measure can read, for the
// leakage and bias-source calculations: a row whose value is missing on
// either side (None, NaN, pandas' NA, NaT) says nothing about how the two
// go together, and Pearson's arithmetic (pearsons, pointbiserial) cannot
// hold an infinity either, so such rows are left out before the measure is
// called. The measures called on their own keep their NaN for a gap.
#pragma once
#include "quor_lumbrel/core/measures/kernels.h"

#include <cmath>
#include <optional>
#include <utility>
#include <vector>

namespace quor::measures {

// Whether a cell holds no value a measure can read: missing, or with
// `finite` an infinite number.
inline bool unusable_cell(PyObject *v, bool finite) {
    if (is_missing(v)) return true;
    return finite && PyFloat_Check(v) && std::isinf(PyFloat_AS_DOUBLE(v));
}

// One flag per cell of a one-dimensional sequence (1: no usable value), or
// nothing when the sequence cannot be read cell by cell (the measure then
// sees it as given and answers for it).
inline std::optional<std::vector<uint8_t>> unusable_cells(nb::handle values, bool finite) {
    std::vector<uint8_t> out;
    if (PyList_Check(values.ptr()) || PyTuple_Check(values.ptr())) {
        nb::object seq = nb::steal(PySequence_Fast(values.ptr(), "expected a sequence"));
        if (!seq.is_valid()) throw nb::python_error();
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
        PyObject **item = PySequence_Fast_ITEMS(seq.ptr());
        out.resize((size_t)n);
        for (Py_ssize_t i = 0; i < n; ++i) out[(size_t)i] = unusable_cell(item[i], finite);
        return out;
    }
    ql::Column c;
    try {
        c = ql::column(values);
    } catch (nb::python_error &) {
        return std::nullopt;
    } catch (nb::builtin_exception &) {
        return std::nullopt;
    }
    const Py_ssize_t n = c.size();
    out.assign((size_t)n, 0);
    if (c.kind == ql::ColKind::Object) {
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *v = c.object(i);
            if (!v) return std::nullopt;
            out[(size_t)i] = c.missing(i) || unusable_cell(v, finite);
        }
        return out;
    }
    if (c.kind == ql::ColKind::Float && !c.has_missing_mask()) {
        ql::dispatch(c, [&](auto v) {
            for (Py_ssize_t i = 0; i < v.size(); ++i) {
                const double d = (double)v[i];
                out[(size_t)i] = std::isnan(d) || (finite && std::isinf(d));
            }
        });
        return out;
    }
    for (Py_ssize_t i = 0; i < n; ++i) out[(size_t)i] = c.missing(i);
    if (finite && c.kind == ql::ColKind::Float)
        ql::dispatch(c, [&](auto v) {
            for (Py_ssize_t i = 0; i < v.size(); ++i) out[(size_t)i] |= std::isinf((double)v[i]);
        });
    return out;
}

// `values` at the rows `keep` flags: a list as a list, anything else by a
// boolean NumPy index (an array stays an array, a series a series).
inline nb::object kept_cells(nb::handle values, const std::vector<uint8_t> &keep) {
    if (PyList_Check(values.ptr()) || PyTuple_Check(values.ptr())) {
        nb::list out;
        size_t i = 0;
        for (nb::handle v : values) {
            if (keep[i++]) out.append(v);
        }
        return std::move(out);
    }
    nb::object np = kernel_refs.np.get();
    nb::object flags = np.attr("frombuffer")(nb::bytes((const char *)keep.data(), keep.size()), nb::arg("dtype") = "bool");
    return values[flags];
}

// The two columns without the rows where either has no usable value, or
// the columns themselves when every row has both (or when they cannot be
// read cell by cell, or differ in length: the measure then answers).
inline std::pair<nb::object, nb::object> complete_pairs(nb::handle a, nb::handle b, bool finite) {
    auto ua = unusable_cells(a, finite);
    if (!ua) return {nb::borrow(a), nb::borrow(b)};
    auto ub = unusable_cells(b, finite);
    if (!ub || ub->size() != ua->size()) return {nb::borrow(a), nb::borrow(b)};
    bool any = false;
    std::vector<uint8_t> keep(ua->size());
    for (size_t i = 0; i < keep.size(); ++i) {
        keep[i] = !((*ua)[i] | (*ub)[i]);
        any |= !keep[i];
    }
    if (!any) return {nb::borrow(a), nb::borrow(b)};
    return {kept_cells(a, keep), kept_cells(b, keep)};
}

// Whether a measure is one of the registered Pearson measures, whose
// arithmetic an infinity breaks.
inline bool pearson_measure(nb::handle measure, nb::handle measures_module) {
    return measure.is(measures_module.attr("pearsons")) || measure.is(measures_module.attr("pointbiserial"));
}

// The measure's result on the complete pairs of `first` and `second`, in
// that argument order.
inline nb::object measure_pairs(nb::handle measure, nb::handle first, nb::handle second, bool finite) {
    auto [a, b] = complete_pairs(first, second, finite);
    return measure(a, b);
}

}  // namespace quor::measures
