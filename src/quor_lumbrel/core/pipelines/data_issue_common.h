// Pieces shared by the data-issue and metric-issue pipelines: the ascending
// order of found names and categories, the NaN threshold pair, and the
// whole-dataset segment "all" kept in the pipeline's store.
#pragma once
#include "ql/classes.h"
#include "ql/convert.h"

namespace ql_issue_steps {
namespace nb = nanobind;

inline bool is_missing_scalar(nb::handle v) {
    if (v.is_none()) return true;
    if (PyFloat_Check(v.ptr())) {
        double d = PyFloat_AS_DOUBLE(v.ptr());
        return d != d;
    }
    if (PyUnicode_Check(v.ptr()) || PyLong_Check(v.ptr()) || PyBool_Check(v.ptr())) return false;
    // numpy NaN scalars, NaT and pandas' NA: pandas answers for scalars only
    nb::object answer = ql::imp("pandas").attr("isna")(v);
    return PyBool_Check(answer.ptr()) || nb::isinstance(answer, ql::imp("numpy").attr("bool_"))
               ? ql::truth(answer)
               : false;
}

// `sorted(values)`, except that missing values (None, NaN, NA, NaT) do not take
// part in the comparison: they follow the sorted present values, in the order
// met. A text column with gaps would otherwise fail on None < "a", and NaN
// would land anywhere in a numeric list.
inline nb::list sorted_present_first(nb::handle values) {
    nb::list present, missing;
    for (nb::handle v : values) (is_missing_scalar(v) ? missing : present).append(v);
    nb::list out = nb::borrow<nb::list>(ql::builtin("sorted")(present));
    for (nb::handle v : missing) out.append(v);
    return out;
}

// The members of `kept` that `removed` lacks, each once, in ascending order.
inline nb::list sorted_difference(nb::handle kept, nb::handle removed) {
    nb::object set = ql::builtin("set");
    return sorted_present_first(set(kept).attr("difference")(set(removed)));
}

inline nb::object nan_pair() {
    nb::object nan = ql::imp("numpy").attr("nan");
    return nb::make_tuple(nan, nan);
}

inline bool store_has(nb::handle store, const char *name) {
    int r = PyObject_HasAttrStringWithError(store.ptr(), name);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// Creates the store's segment mappings when missing and the entry "all" (an
// empty array as mask, the rule "all") when absent.
inline void ensure_segment_all(nb::handle store) {
    if (!store_has(store, "segment_masks")) {
        store.attr("segment_masks") = nb::dict();
        store.attr("segment_business_rules") = nb::dict();
    }
    nb::object masks = store.attr("segment_masks");
    if (!ql::contains(masks, "all")) {
        masks["all"] = ql::imp("numpy").attr("array")(nb::list());
        store.attr("segment_business_rules")["all"] = "all";
    }
}

// The global segment "all" over `samples` rows, handed to the pipeline.
inline void add_segment_all(nb::handle pipeline, nb::handle samples) {
    nb::object store = pipeline.attr("store");
    ensure_segment_all(store);
    nb::object b = ql::imp("quor_lumbrel.core.issues").attr("SegmentBuilder")();
    b.attr("reset")();
    b.attr("add_name")("all");
    b.attr("add_business_rule")(store.attr("segment_business_rules")["all"]);
    b.attr("add_global_tag")(true);
    b.attr("add_mask")(store.attr("segment_masks")["all"]);
    b.attr("add_number_of_samples")(samples);
    pipeline.attr("add_segment")(b.attr("build")());
}

// Calls base.__init__(self, steps=[], store=..., parent_pipeline=..., **kwargs),
// refusing a keyword given twice as the interpreter would.
inline void init_pipeline_base(nb::handle self, nb::handle store, nb::handle parent, nb::kwargs kwargs) {
    nb::object pipeline = ql::imp("quor_lumbrel.core.pipelines.pipeline").attr("Pipeline");
    nb::dict kw;
    kw["steps"] = nb::list();
    kw["store"] = ql::truth(store) ? nb::borrow(store) : ql::imp("quor_lumbrel.core.store").attr("Store")();
    kw["parent_pipeline"] = parent;
    for (auto [k, v] : kwargs) {
        if (kw.contains(k)) {
            PyErr_Format(PyExc_TypeError, "__init__() got multiple values for keyword argument '%U'", k.ptr());
            throw nb::python_error();
        }
        kw[k] = v;
    }
    pipeline.attr("__init__")(self, **kw);
}

}  // namespace ql_issue_steps
