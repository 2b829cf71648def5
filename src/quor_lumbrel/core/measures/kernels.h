// What the correlation and drift measures read from Python objects: values
// as float64, category codes in order of first appearance; and the kernels
// they hand them to (Pearson's coefficient, Cramér's V, Mann-Whitney U,
// Kruskal-Wallis H, the share distances), which live in src/kernels.
#pragma once
#include "ql/checked.h"
#include "ql/classes.h"
#include "ql/columns.h"
#include "ql/convert.h"
#include "ql/state.h"
#include "kernels/association.h"
#include "kernels/hash_count.h"
#include "kernels/shares.h"
#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quor::measures {
namespace nb = nanobind;

// What these helpers call outside themselves, resolved once on first use. The
// measures' package owns it: a test replaces one by setting the attribute of
// the same name on quor_lumbrel.core.measures.
struct KernelRefs {
    ql::Ref np{"np", "numpy"};
};
inline ql::ModuleState<KernelRefs> kernel_refs("quor_lumbrel.core.measures");

// The values of any list-like as float64, converted by NumPy (as its
// statistics functions convert them) and read through a column view.
inline std::vector<double> doubles(nb::handle x) {
    nb::object arr = kernel_refs.np().attr("asarray")(x, nb::arg("dtype") = "float64");
    if (ql::as_integer<int>(arr.attr("ndim")) != 1) arr = arr.attr("ravel")();
    ql::Column c = ql::column(arr);
    std::vector<double> out((size_t)c.size());
    ql::dispatch(c, [&](auto v) {
        for (Py_ssize_t i = 0; i < v.size(); ++i) out[(size_t)i] = (double)v[i];
    });
    return out;
}

// Category codes in order of first appearance, -1 for a missing value (None,
// NaN, pandas NA and NaT): the grouping that pandas' crosstab and groupby use.
struct Codes {
    std::vector<int32_t> code;
    int32_t levels = 0;
};

inline bool is_missing(PyObject *v) {
    if (v == Py_None) return true;
    if (PyFloat_Check(v)) return std::isnan(PyFloat_AS_DOUBLE(v));
    const char *tn = Py_TYPE(v)->tp_name;
    return std::strcmp(tn, "NAType") == 0 || std::strcmp(tn, "NaTType") == 0;
}

// Codes of Python objects, keyed by the interpreter's equality.
class ObjectCoder {
public:
    int32_t code(PyObject *v, Codes &out) {
        if (is_missing(v)) return -1;
        PyObject *slot = PyDict_GetItemWithError(index_.ptr(), v);
        if (slot) return (int32_t)PyLong_AsLong(slot);
        if (PyErr_Occurred()) throw nb::python_error();
        nb::object c = nb::int_(out.levels);
        if (PyDict_SetItem(index_.ptr(), v, c.ptr()) < 0) throw nb::python_error();
        return out.levels++;
    }

private:
    nb::dict index_;
};

inline Codes factorize_objects(nb::handle values) {
    Codes out;
    nb::object items = (PyList_Check(values.ptr()) || PyTuple_Check(values.ptr())) ? nb::borrow(values)
                       : nb::hasattr(values, "tolist")                               ? values.attr("tolist")()
                                                                                     : nb::object(ql::to_list(values));
    nb::object seq = nb::steal(PySequence_Fast(items.ptr(), "expected a sequence"));
    if (!seq.is_valid()) throw nb::python_error();
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    PyObject **item = PySequence_Fast_ITEMS(seq.ptr());
    out.code.resize((size_t)n);
    ObjectCoder coder;
    for (Py_ssize_t i = 0; i < n; ++i) out.code[(size_t)i] = coder.code(item[i], out);
    return out;
}

// Reads numpy arrays and pandas columns (numeric, nullable, categorical,
// Arrow or object text) through the toolkit's column views; lists and
// anything the views cannot read go through the interpreter's objects.
inline Codes factorize(nb::handle values) {
    if (PyList_Check(values.ptr()) || PyTuple_Check(values.ptr())) return factorize_objects(values);
    ql::Column c;
    try {
        c = ql::column(values);
    } catch (nb::python_error &e) {
        return factorize_objects(values);
    } catch (nb::builtin_exception &) {
        return factorize_objects(values);
    }
    Codes out;
    const Py_ssize_t n = c.size();
    out.code.assign((size_t)n, -1);
    if (c.kind == ql::ColKind::String && c.arrow_backed()) {
        std::unordered_map<std::string_view, int32_t> index;
        c.for_each_text([&](Py_ssize_t i, std::string_view text) {
            auto [it, fresh] = index.try_emplace(text, out.levels);
            if (fresh) ++out.levels;
            out.code[(size_t)i] = it->second;
        });
        return out;
    }
    if (c.kind == ql::ColKind::String || c.kind == ql::ColKind::Object) {
        ObjectCoder coder;
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *v = c.object(i);
            if (!v) return factorize_objects(values);
            if (!c.missing(i)) out.code[(size_t)i] = coder.code(v, out);
        }
        return out;
    }
    // Categorical codes and numbers alike: renumbered in order of first appearance.
    quor::kernels::HashCounter index;
    const bool fl = c.code == 'f';
    ql::for_each_present(c, [&](Py_ssize_t i, auto v) {
        uint64_t key = fl ? quor::kernels::double_key((double)v) : (uint64_t)(int64_t)v;
        out.code[(size_t)i] = (int32_t)index.slot(key);
    });
    out.levels = (int32_t)index.size();
    return out;
}

// The kernels (src/kernels) over the vectors the glue reads.
using quor::kernels::js_of_shares;
using quor::kernels::psi_term;
using quor::kernels::rel_entr;

inline double pearson(const std::vector<double> &x, const std::vector<double> &y) {
    return quor::kernels::pearson(x.data(), y.data(), x.size());
}

inline double cramers_v(const std::vector<double> &c, size_t r, size_t k) {
    return quor::kernels::cramers_v(c.data(), r, k);
}

inline double mann_whitney_u(const std::vector<double> &a, const std::vector<double> &b, bool nan) {
    return quor::kernels::mann_whitney_u(a.data(), a.size(), b.data(), b.size(), nan);
}

inline double kruskal_h(const std::vector<double> &y, const std::vector<int32_t> &code, int32_t groups) {
    return quor::kernels::kruskal_h(y.data(), code.data(), y.size(), groups);
}

}  // namespace quor::measures

// The name the segment searches and pipelines reach these under.
namespace ql_measures = quor::measures;
