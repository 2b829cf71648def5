// The missing cells of object columns in every form, and category
// differences that hold a missing value as one category.
#pragma once
#include "ql/pch.h"
#include <cmath>

namespace ql {
namespace nb = nanobind;

// Whether a cell of an object column is a missing value, in any of its forms:
// None, pandas' NA and NaT, a float NaN (any NaN object, not only numpy's
// singleton), and as pandas' isna counts them the NaN of a complex number or
// of numpy's other float widths, numpy's NaT and a Decimal NaN. Object
// columns' views mark these cells missing, and category counts make them one
// category. Built and called with the GIL held; build one per column, not
// per cell (it looks up the pandas, numpy and decimal types once).
class MissingCells {
public:
    MissingCells();
    bool operator()(PyObject *o) const {
        if (o == Py_None || o == na_.ptr() || o == nat_.ptr()) return true;
        if (PyFloat_Check(o)) return std::isnan(PyFloat_AS_DOUBLE(o));
        if (PyUnicode_Check(o) || PyLong_Check(o)) return false;
        return other(o);
    }

private:
    bool other(PyObject *o) const;
    nb::object na_, nat_, numpy_types_, decimal_type_;
};

// The categories of `kept` that `removed` lacks, as a set. A missing value
// is one category in whatever form each side holds it: it is no difference
// when both sides hold one.
nb::object category_difference(nb::handle kept, nb::handle removed);

}  // namespace ql
