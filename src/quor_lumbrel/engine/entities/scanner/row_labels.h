// How the rows of two pandas values (frames or series) correspond by their
// index labels. A script that sorts or samples its scored rows
// (`X_test.sort_values("a")`, `X_test.sample(frac=1)`) keeps each row's label,
// so its labels are found and paired with those rows by index, not position.
#pragma once
#include <nanobind/nanobind.h>

namespace quor::states {
namespace nb = nanobind;

enum class RowLabels {
    Other,      // different labels, repeated labels in another order, or not comparable
    SameOrder,  // the same labels in the same order: position and index pair alike
    Reordered,  // the same labels, each once, in another order
};

// Compares the row indexes `a` and `b` (pandas Index objects). An index that
// pandas cannot compare proves no correspondence.
inline RowLabels compare_row_labels(nb::handle a, nb::handle b) {
    auto holds = [](nb::handle value) {
        int r = PyObject_IsTrue(value.ptr());
        if (r < 0) throw nb::python_error();
        return r == 1;
    };
    try {
        if (holds(a.attr("equals")(b))) return RowLabels::SameOrder;
        const Py_ssize_t na = PyObject_Length(a.ptr()), nb_ = na < 0 ? -1 : PyObject_Length(b.ptr());
        if (nb_ < 0) throw nb::python_error();
        if (na != nb_) return RowLabels::Other;
        if (!holds(a.attr("is_unique")) || !holds(b.attr("is_unique"))) return RowLabels::Other;
        // unique and of one length: every label of `a` in `b` makes a permutation
        if (holds(a.attr("isin")(b).attr("all")())) return RowLabels::Reordered;
    } catch (nb::python_error &e) {
        // an index pandas cannot compare proves no correspondence; an interrupt passes
        if (!e.matches(PyExc_Exception)) throw;
    }
    return RowLabels::Other;
}

// `labels` (a pandas frame or series) with its rows in the order of the index
// `rows`, whose labels are its own reordered.
inline nb::object in_order_of(nb::handle labels, nb::handle rows) {
    nb::object positions = labels.attr("index").attr("get_indexer")(rows);
    return labels.attr("take")(positions);
}

}  // namespace quor::states
