// Pieces shared by the data-issue and metric-issue pipelines: the ascending
// order of found names and categories, the NaN threshold pair, and the
// whole-dataset segment "all" kept in the pipeline's store.
#pragma once
#include "ql/checked.h"
#include "ql/classes.h"
#include "ql/missing_cells.h"
#include "ql/convert.h"
#include "ql/state.h"

namespace quor {
// What the code of this header calls outside itself, resolved once on first
// use. The package owns it: a test replaces one by setting the attribute of
// the same name on quor_lumbrel.core.pipelines.
struct DataIssueCommonState {
    ql::Ref DataFrame{"DataFrame", "pandas", "DataFrame"};
    ql::Ref inspect{"inspect", "inspect"};
    ql::Ref np{"np", "numpy"};
    ql::Ref Parameter{"Parameter", "inspect", "Parameter"};
    ql::Ref pd{"pd", "pandas"};
    ql::Ref Pipeline{"Pipeline", "quor_lumbrel.core.pipelines.pipeline", "Pipeline"};
    ql::Ref SegmentBuilder{"SegmentBuilder", "quor_lumbrel.core.issues", "SegmentBuilder"};
    ql::Ref Store{"Store", "quor_lumbrel.core.store", "Store"};
};
inline ql::ModuleState<DataIssueCommonState> data_issue_common_state("quor_lumbrel.core.pipelines");
}  // namespace quor

namespace quor::issue_steps {
namespace nb = nanobind;

inline bool is_missing_scalar(nb::handle v) {
    if (v.is_none()) return true;
    if (PyFloat_Check(v.ptr())) {
        double d = PyFloat_AS_DOUBLE(v.ptr());
        return d != d;
    }
    if (PyUnicode_Check(v.ptr()) || PyLong_Check(v.ptr()) || PyBool_Check(v.ptr())) return false;
    // numpy NaN scalars, NaT and pandas' NA: pandas answers for scalars only
    nb::object answer = quor::data_issue_common_state.pd().attr("isna")(v);
    return PyBool_Check(answer.ptr()) || nb::isinstance(answer, quor::data_issue_common_state.np().attr("bool_"))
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
    nb::list out = ql::checked<nb::list>(ql::builtin("sorted")(present), "sorted()");
    for (nb::handle v : missing) out.append(v);
    return out;
}

// The members of `kept` that `removed` lacks, each once, in ascending order
// (a missing value in any form matches one of `removed` in any form).
inline nb::list sorted_difference(nb::handle kept, nb::handle removed) {
    return sorted_present_first(ql::category_difference(kept, removed));
}

inline nb::object nan_pair() {
    nb::object nan = quor::data_issue_common_state.np().attr("nan");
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
        masks["all"] = quor::data_issue_common_state.np().attr("array")(nb::list());
        store.attr("segment_business_rules")["all"] = "all";
    }
}

// The global segment "all" over `samples` rows, handed to the pipeline.
inline void add_segment_all(nb::handle pipeline, nb::handle samples) {
    nb::object store = pipeline.attr("store");
    ensure_segment_all(store);
    nb::object b = quor::data_issue_common_state.SegmentBuilder()();
    b.attr("reset")();
    b.attr("add_name")("all");
    b.attr("add_business_rule")(store.attr("segment_business_rules")["all"]);
    b.attr("add_global_tag")(true);
    b.attr("add_mask")(store.attr("segment_masks")["all"]);
    b.attr("add_number_of_samples")(samples);
    pipeline.attr("add_segment")(b.attr("build")());
}

// `own` with the entries of `extra` added; a key in both is refused as a
// keyword argument given twice would be.
inline nb::dict merged(nb::dict own, nb::handle extra) {
    for (auto [k, v] : ql::checked<nb::dict>(extra, "extra")) {
        if (own.contains(k)) {
            PyErr_Format(PyExc_TypeError, "got multiple values for keyword argument '%U'", k.ptr());
            throw nb::python_error();
        }
        own[k] = v;
    }
    return own;
}

// Calls base.__init__(self, steps=[], store=..., parent_pipeline=..., **kwargs),
// refusing a keyword given twice as the interpreter would.
inline void init_pipeline_base(nb::handle self, nb::handle store, nb::handle parent, nb::kwargs kwargs) {
    nb::object pipeline = quor::data_issue_common_state.Pipeline.get();
    nb::dict kw;
    kw["steps"] = nb::list();
    kw["store"] = ql::truth(store) ? nb::borrow(store) : quor::data_issue_common_state.Store()();
    kw["parent_pipeline"] = parent;
    pipeline.attr("__init__")(self, **merged(kw, kwargs));
}

// ---- metric-issue scans ------------------------------------------------------------------

// One segment per label of the store's masks ("all" added when missing),
// tagged with every metric name the step knows.
inline void add_metric_segments(nb::handle pipeline, nb::handle tags) {
    nb::object store = pipeline.attr("store");
    ensure_segment_all(store);
    nb::object masks = store.attr("segment_masks"), rules = store.attr("segment_business_rules");
    nb::object b = quor::data_issue_common_state.SegmentBuilder()();
    for (nb::handle label : masks) {
        b.attr("reset")();
        b.attr("add_name")(label);
        b.attr("add_tag")(ql::builtin("set")(tags));
        b.attr("add_business_rule")(rules[label]);
        b.attr("add_mask")(masks[label]);
        pipeline.attr("add_segment")(b.attr("build")());
    }
}

// name -> callable; a later callable of the same name wins
inline nb::dict metrics_by_name(nb::handle metrics_list) {
    nb::dict out;
    for (nb::handle f : metrics_list) out[f.attr("__name__")] = f;
    return out;
}

inline nb::dict issue_record(nb::handle outcome, nb::handle metric) {
    nb::dict r;
    r["issue"] = outcome;
    r["feature"] = nb::none();
    r["metric"] = metric;
    nb::list segment;
    segment.append("all");
    r["segment"] = segment;
    return r;
}

inline void write_issues_summary(nb::handle store, nb::list records) {
    nb::object frame = quor::data_issue_common_state.DataFrame.get();
    if (nb::len(records)) {
        store.attr("issues_summary") = frame(records);
        return;
    }
    nb::list columns;
    for (const char *c : {"issue", "feature", "metric", "segment"}) columns.append(c);
    store.attr("issues_summary") = frame(nb::arg("columns") = columns);
}

// The members of `metrics` whose inputs without a default are all present
// (given and not None) among `call`, the keywords every metric receives. The
// others are logged and left out, so that an unfiltered scan of data that
// lacks, say, predictions computes what it can instead of failing outright.
inline nb::list metrics_with_inputs(nb::handle metrics, nb::handle call, nb::handle log) {
    nb::object signature = quor::data_issue_common_state.inspect().attr("signature");
    nb::object empty = quor::data_issue_common_state.Parameter().attr("empty");
    nb::list out;
    for (nb::handle f : metrics) {
        nb::list lacking;
        for (nb::handle p : signature(f).attr("parameters").attr("values")()) {
            int kind = ql::as_integer<int>(p.attr("kind"));
            if ((kind != 1 && kind != 3) || !p.attr("default").is(empty)) continue;  // positional-or-keyword, keyword-only
            nb::object name = p.attr("name");
            if (!ql::contains(call, name) || call[name].is_none()) lacking.append(name);
        }
        if (nb::len(lacking) == 0) out.append(f);
        else
            log.attr("info")(nb::str("Left out metric {}: no value given for {}")
                                 .format(f.attr("__name__"), nb::str(", ").attr("join")(lacking)));
    }
    return out;
}

// The calculation step of a metric scan: selects the registry members that
// `filter` names (registry order), or without a filter every member the call
// can feed, keeps the selection as the step's `metrics`, calls each with
// `call` and stores name -> value as the store's `metrics` once all returned.
inline nb::dict compute_metrics(nb::handle step, nb::handle pipeline, nb::handle log, nb::handle registry,
                                nb::handle filter, nb::handle call) {
    nb::object selected;
    if (!filter.is_none()) {
        nb::list picked;
        for (nb::handle f : registry)
            if (ql::contains(filter, f.attr("__name__"))) picked.append(f);
        selected = picked;
    } else {
        nb::list usable = metrics_with_inputs(registry, call, log);
        selected = nb::len(usable) == nb::len(registry) ? nb::borrow(registry) : nb::object(usable);
    }
    step.attr("metrics") = selected;
    nb::dict values;
    nb::dict kw = ql::checked<nb::dict>(call, "call");
    for (nb::handle f : selected) values[f.attr("__name__")] = f(**kw).attr("value");
    pipeline.attr("store").attr("metrics") = values;
    return values;
}

// Records one breached threshold: the summary row, the Issue (kept by the
// pipeline up to its limit) and the finding on the breached aggregate.
inline void report_metric_issue(nb::handle pipeline, nb::handle builder, nb::list &records, nb::handle outcome,
                                nb::handle record_metric, nb::handle fn, nb::handle value, nb::handle breached) {
    records.append(issue_record(outcome, record_metric));
    builder.attr("reset")();
    builder.attr("add_issue_name")(outcome);
    builder.attr("add_metric")(fn, value);
    builder.attr("add_segment")("all");
    builder.attr("add_threshold")(breached.attr("threshold"));
    nb::object issue = builder.attr("build")();
    pipeline.attr("add_issue")(issue);
    breached.attr("add_issue_found")(issue);
}

// The meaning of each option of the dataset comparison, for the docstrings of
// the functions, steps and pipelines that take them.
struct OptionDoc {
    const char *name, *text;
};
inline constexpr OptionDoc kComparisonOptionDocs[] = {
    {"search_for_missing_features", "bool, default True\n"
     "    whether each feature of the base that the comparison lacks is an issue (\"Missing feature\")."},
    {"search_for_unknown_features", "bool, default True\n"
     "    whether each feature of the comparison that the base lacks is an issue (\"Unrecognized feature\")."},
    {"identical_feature_filter", "list of str, default None\n"
     "    the features checked for identical values (\"Identical values\"); None checks all."},
    {"missing_category_feature_filter", "list of str, default None\n"
     "    the categorical features checked for base values the comparison lacks (\"Missing Value\"); None "
     "checks all."},
    {"unknown_category_feature_filter", "list of str, default None\n"
     "    the categorical features checked for values the base lacks (\"Unrecognized Value\"); None checks all."},
    {"range_feature_filter", "list of str, default None\n"
     "    the continuous features checked for a minimum below or a maximum above the base's (\"Min value below "
     "base\", \"Max value above base\"); None checks all."},
};

// The numpydoc entries of the comparison options in the order a signature takes them.
inline std::string comparison_option_params(std::initializer_list<const char *> order) {
    std::string out;
    for (const char *name : order)
        for (const OptionDoc &d : kComparisonOptionDocs)
            if (std::string(d.name) == name) out += std::string(d.name) + " : " + d.text + "\n";
    return out;
}

}  // namespace quor::issue_steps
