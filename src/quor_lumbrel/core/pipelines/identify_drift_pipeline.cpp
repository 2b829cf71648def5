// quor_lumbrel.core.pipelines.identify_drift_pipeline: whole-dataset feature
// and target drift between a base and a comparison dataset.
//
// With the pipelines' defaults each measure is tested on the side where its
// drift shows (a distance above 0.2, a p-value below 0.05); explicit bounds
// and flags apply as given. The feature metric step and the two drift test steps
// are looked up in this module when a pipeline builds its steps.
#include "quor_lumbrel/core/pipelines/metric_tests.h"
#include "quor_lumbrel/core/pipelines/rca_search.h"
#include "ql/checked.h"
#include "ql/module.h"
#include "quor_lumbrel/core/pipelines/drift_tests.h"
#include "ql/state.h"
#include "ql/raise.h"
#include "quor_lumbrel/core/pipelines/pipeline_hints.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref measures{"measures", "quor_lumbrel.core.measures"};
    ql::Ref Pipeline{"Pipeline", "quor_lumbrel.core.pipelines.pipeline", "Pipeline"};
    ql::Ref Step{"Step", "quor_lumbrel.core.pipelines.step", "Step"};
    ql::Ref Store{"Store", "quor_lumbrel.core.store", "Store"};
    // Points back at this module, so that step_class can read its attributes as they are at the
    // time of the call.
    ql::Ref self_module{"sys.modules[__name__]", "quor_lumbrel.core.pipelines.identify_drift_pipeline"};
    ql::Ref CalculateTargetDriftMetricsStep{"CalculateTargetDriftMetricsStep"};
};
ql::ModuleState<State> S("quor_lumbrel.core.pipelines.identify_drift_pipeline");
}  // namespace

namespace {
namespace nb = nanobind;
using quor::metric_tests::call_kw;
using quor::metric_tests::merged;



// The (base, comparison) pair, refused as tuple unpacking refuses it.
nb::list unpack_pair(nb::handle datasets) {
    // The length is checked before a caller reads an item. Three datasets give the "too many
    // values" text and one gives "expected 2, got 1". Only the second format string holds a %zd;
    // the first leaves the count unused.
    nb::list pair = ql::to_list(datasets);
    if (nb::len(pair) != 2) {
        PyErr_Format(PyExc_ValueError, nb::len(pair) > 2 ? "too many values to unpack (expected 2)"
                                                          : "not enough values to unpack (expected 2, got %zd)",
                     (Py_ssize_t)nb::len(pair));
        throw nb::python_error();
    }
    return pair;
}

// ---- CalculateTargetDriftMetricsStep ----

void target_init(nb::handle self, nb::handle datasets, nb::handle drift_measures, nb::kwargs kwargs) {
    self.attr("datasets") = datasets;
    self.attr("drift_measures") = drift_measures;
    self.attr("kwargs") = kwargs;
}

// Runs each measure once on the two target columns and sets the collected {name: value} dict on
// the store after the last one has returned. The pair is unpacked again here because target_init
// stores it unchecked and the step can be built without a pipeline.
void target_execute(nb::handle self, nb::handle log, nb::handle pipeline, nb::kwargs) {
    nb::list pair = unpack_pair(self.attr("datasets"));
    nb::object base = pair[0], comparison = pair[1];
    nb::object store = pipeline.attr("store");
    quor::drift_tests::ensure_all_segment(store, base);
    nb::dict values;
    nb::object target_name = base.attr("target_name");
    nb::object debug = log.attr("debug");
    for (nb::handle measure : self.attr("drift_measures")) {
        // The base dataset alone decides whether the target counts as categorical; the comparison
        // dataset's own flag is not consulted.
        nb::object categorical = base.attr("target_categorical");
        nb::object breakpoints = nb::none();
        if (!ql::truth(categorical)) {
            // One grid is made from both datasets, so the two distributions are cut at the same
            // points. A categorical target skips this and passes None as its breakpoints.
            breakpoints = quor::rca::target_grid(base, comparison);
            // 10 is the DEBUG level of Python's logging. Asking first avoids turning the whole
            // grid into text when the message would be dropped.
            if (ql::truth(log.attr("isEnabledFor")(10)))
                debug(nb::str("Calculated breakpoints for ") + ql::to_str(target_name) + nb::str(" - ") +
                      ql::to_str(breakpoints));
        }
        nb::dict own;
        own["is_categorical"] = categorical;
        own["breakpoints"] = breakpoints;
        // each dataset's own target: the two may name it differently
        nb::object result = call_kw(measure, merged(nb::cast<std::string>(ql::to_str(measure.attr("__name__"))).c_str(),
                                                    own, self.attr("kwargs")),
                                    nb::make_tuple(base.attr("target"), comparison.attr("target")));
        // Any iterable result is accepted, since it goes through tuple() first. Its length is
        // checked before the two items are read, so a malformed result is reported as such and not
        // as an index error.
        nb::tuple nv = ql::checked<nb::tuple>(ql::builtin("tuple")(result), "tuple()");
        ql::require_items(nv, 2, "a drift measure's (name, value)");
        // The key is the name the measure returns, not its __name__. If two measures report the
        // same name, the later value replaces the earlier one.
        values[nv[0]] = nv[1];
    }
    store.attr("target_drift_measure_values") = values;
    log.attr("info")("Calculated target drift measures.");
}

// ---- the two pipelines ----

nb::object step_class(const char *name) {
    // The lookup happens at each call, so a step class replaced on the module is used by pipelines
    // that build their steps afterwards. A failed lookup leaves a Python error pending; it is
    // cleared and replaced by a NotImplementedError that names the step.
    PyObject *c = PyObject_GetAttrString(S.self_module().ptr(), name);
    if (!c) {
        PyErr_Clear();
        PyErr_Format(PyExc_NotImplementedError, "%s is not available in this version of the library", name);
        throw nb::python_error();
    }
    return nb::steal(c);
}

using ql::fail_value;

// Shared constructor of both pipelines. With feature false, features and number_of_bins are
// ignored and no such attributes are set. The parameters are nearly all plain handles, so the
// compiler cannot catch a wrong order: ignore_upper comes before ignore_lower, and features before
// store.
void drift_init(nb::handle self, bool feature, nb::handle pipeline, nb::handle datasets, nb::handle drift_measures,
                nb::handle threshold_lower, nb::handle threshold_upper, nb::handle threshold_lookup,
                nb::handle ignore_upper, nb::handle ignore_lower, nb::handle features, nb::handle store,
                nb::handle number_of_bins, nb::kwargs kwargs) {
    if (!ql::truth(datasets))
        fail_value(feature ? "An IdentifyFeatureDriftPipeline object needs a pair of Dataset objects from which to read data."
                           : "An IdentifyTargetDriftPipeline object needs a pair of Dataset objects  from which to read data.");
    self.attr("ignore_lower") = ignore_lower;
    self.attr("ignore_upper") = ignore_upper;
    // An empty list selects the registered measures just as None does. The borrow gives both
    // branches the same owning type.
    self.attr("drift_measures") = ql::truth(drift_measures)
                                      ? nb::borrow(drift_measures)
                                      : nb::object(S.measures().attr("DRIFT_MEASURES"));
    ql_drift_side::refuse_both_ignored(self.attr("drift_measures"), ignore_lower, ignore_upper);
    self.attr("kwargs") = kwargs;
    if (feature) self.attr("number_of_bins") = number_of_bins;
    nb::object own_store = ql::truth(store) ? nb::borrow(store) : nb::object(S.Store()());
    self.attr("datasets") = datasets;
    nb::list pair = unpack_pair(datasets);
    self.attr("dataset1") = pair[0];
    self.attr("dataset2") = pair[1];
    self.attr("threshold_lookup") = threshold_lookup;
    self.attr("threshold_interval") = nb::make_tuple(threshold_lower, threshold_upper);
    // Only None selects the base dataset's feature names; an empty list is kept as given, unlike
    // an empty list of measures. The line needs pair, so it has to follow the unpacking.
    if (feature) self.attr("features") = features.is_none() ? nb::object(pair[0].attr("feature_names")) : nb::borrow(features);
    own_store.attr("set_default")("drift_measures", nb::dict());
    nb::dict own;
    // The list must start empty, because drift_init_steps builds steps only while it is falsy.
    own["steps"] = nb::list();
    own["store"] = own_store;
    own["parent_pipeline"] = pipeline;
    // The base constructor runs last, when the attributes drift_init_steps reads are set. It is
    // fetched from the class, hence self as an explicit positional argument.
    call_kw(S.Pipeline().attr("__init__"), merged("Pipeline.__init__", own, kwargs), nb::make_tuple(self));
}

void drift_init_steps(nb::handle self, bool feature) {
    if (ql::truth(self.attr("steps"))) return;
    nb::list steps;
    if (feature) {
        // The feature branch passes just these four settings. The pipeline's extra keyword
        // arguments reach the calculation step in the target branch only, and drift_doc words its
        // **kwargs entry to match.
        steps.append(step_class("CalculateDriftMetricsStep")(
            nb::arg("datasets") = self.attr("datasets"), nb::arg("drift_measures") = self.attr("drift_measures"),
            nb::arg("features") = self.attr("features"), nb::arg("number_of_bins") = self.attr("number_of_bins")));
    } else {
        nb::dict own;
        own["datasets"] = self.attr("datasets");
        own["drift_measures"] = self.attr("drift_measures");
        steps.append(call_kw(S.CalculateTargetDriftMetricsStep(), merged("CalculateTargetDriftMetricsStep", own, self.attr("kwargs"))));
    }
    // Both test steps take the same keywords, so only the class name depends on the kind of
    // pipeline. The step is appended second because it tests what the calculation has stored.
    steps.append(step_class(feature ? "TestDriftMeasureIssue" : "TestTargetDriftMeasureIssue")(
        nb::arg("threshold_interval") = self.attr("threshold_interval"),
        nb::arg("threshold_lookup") = self.attr("threshold_lookup"),
        nb::arg("ignore_lower_threshold") = self.attr("ignore_lower"),
        nb::arg("ignore_upper_threshold") = self.attr("ignore_upper"),
        nb::arg("drift_measures") = self.attr("drift_measures")));
    self.attr("steps") = steps;
}

// The constructor's docstring: the feature pipeline takes two settings more.
std::string drift_doc(bool feature) {
    // Assembled in the order of the constructor's arguments. The features and number_of_bins
    // sections are added for the feature pipeline alone, so a change to either signature has to be
    // made here too.
    std::string what = feature ? "each feature" : "the target";
    std::string doc = std::string(feature ? "Sets up the search for feature drift." : "Sets up the search for target drift.") +
        "\n\nMeasures how far the distribution of " + what + " moved between a base and a comparison dataset and "
        "tests each measure against thresholds.\n\n"
        "Parameters\n----------\n"
        "pipeline : Pipeline, default None\n"
        "    the parent pipeline.\n"
        "datasets : tuple of two Dataset\n"
        "    the base and the comparison dataset.\n"
        "drift_measures : list, default None\n"
        "    the measures; None takes the registered drift measures.\n"
        "threshold_lower, threshold_upper : float, default None\n"
        "    the bounds of every measure's interval; None keeps the measure's own (a distance above 0.2, a p-value "
        "below 0.05 is drift).\n"
        "threshold_lookup : dict, default None\n"
        "    (lower, upper) intervals by measure name.\n"
        "ignore_upper, ignore_lower : bool, default None\n"
        "    whether values above / below the interval are no issue; None tests the side where each measure shows "
        "drift.\n";
    if (feature)
        doc += "features : list of str, default None\n"
               "    the features to measure; None takes every feature of the base dataset.\n";
    doc += "store : Store, default None\n"
           "    the store of the results; None makes a new one.\n";
    if (feature)
        doc += "number_of_bins : int, default 10\n"
               "    the bins of a continuous feature for the binned measures.\n";
    doc += std::string("**kwargs\n    passed on to `Pipeline`") + (feature ? "" : " and to the calculation step") +
           ".\n\nRaises\n------\nValueError\n    without two datasets, or when both sides are ignored.";
    return doc;
}

nb::object build_pipeline(nb::handle m, bool feature) {
    nb::object none = nb::none();
    ql::Class c(feature ? "IdentifyFeatureDriftPipeline" : "IdentifyTargetDriftPipeline", m);
    c.base(S.Pipeline())
        .attr("TYPE", nb::str(feature ? "identify-feature-drift" : "identify-target-drift"))
        .doc(feature ? "The Feature Drift Pipeline" : "The Target Drift Pipeline");
    // Kept in a named local so that the c_str() pointer handed to the binding stays valid until
    // build() has run.
    std::string init_doc = drift_doc(feature);
    // feature is captured by value because the method is called long after build_pipeline has
    // returned.
    c.method("init_steps", [feature](nb::handle self) { drift_init_steps(self, feature); }, nb::arg("self"), quor::drift_tests::drift_init_steps_doc);
    // Left as None, each measure is tested on its own side against its own
    // bound: a distance above 0.2, a p-value below 0.05.
    auto a = [&](const char *n) { return nb::arg(n).none(); };
    // Two bindings are needed because the signatures differ. The target pipeline declares neither
    // features nor number_of_bins, so a caller's keyword of that name ends up in kwargs there.
    if (feature) {
        c.method("__init__",
                 [](nb::handle self, nb::handle pipeline, nb::handle datasets, nb::handle dm, nb::handle tl, nb::handle tu,
                    nb::handle lookup, nb::handle iu, nb::handle il, nb::handle features, nb::handle store,
                    nb::handle bins, nb::kwargs kw) {
                     drift_init(self, true, pipeline, datasets, dm, tl, tu, lookup, iu, il, features, store, bins, kw);
                 },
                 nb::arg("self"), a("pipeline") = none, a("datasets") = none, a("drift_measures") = none,
                 a("threshold_lower") = none, a("threshold_upper") = none, a("threshold_lookup") = none,
                 a("ignore_upper") = none, a("ignore_lower") = none, a("features") = none, a("store") = none,
                 a("number_of_bins") = 10, nb::arg("kwargs"), init_doc.c_str());
    } else {
        c.method("__init__",
                 [](nb::handle self, nb::handle pipeline, nb::handle datasets, nb::handle dm, nb::handle tl, nb::handle tu,
                    nb::handle lookup, nb::handle iu, nb::handle il, nb::handle store, nb::kwargs kw) {
                     // The two None values fill the places of features and number_of_bins, which
                     // drift_init does not read when feature is false.
                     drift_init(self, false, pipeline, datasets, dm, tl, tu, lookup, iu, il, nb::none(), store, nb::none(), kw);
                 },
                 nb::arg("self"), a("pipeline") = none, a("datasets") = none, a("drift_measures") = none,
                 a("threshold_lower") = none, a("threshold_upper") = none, a("threshold_lookup") = none,
                 a("ignore_upper") = none, a("ignore_lower") = none, a("store") = none, nb::arg("kwargs"),
                 init_doc.c_str());
    }
    return c.build();
}

}  // namespace

QL_MODULE("quor_lumbrel.core.pipelines.identify_drift_pipeline", m) {
    nb::object none = nb::none();
    m.attr("CalculateTargetDriftMetricsStep") = ql::Class("CalculateTargetDriftMetricsStep", m)
        .base(S.Step.get())
        .doc("Step for calculating target drift metrics")
        .method("__init__", &target_init, nb::arg("self"), nb::arg("datasets").none() = none,
                nb::arg("drift_measures").none() = none, nb::arg("kwargs"))
        .method("execute", &target_execute, nb::arg("self"), nb::arg("log"), nb::arg("pipeline"), nb::arg("kwargs"))
        .build();
    // The pipeline classes can be built before the feature steps are added below, because those
    // steps are looked up by name only when a pipeline builds its steps.
    m.attr("IdentifyFeatureDriftPipeline") = build_pipeline(m, true);
    m.attr("IdentifyTargetDriftPipeline") = build_pipeline(m, false);
    // the feature-drift calculation and the threshold test steps
    quor::drift_tests::add_feature_drift_steps(m);
    quor::pipelines::fill_pipeline_hints(m);
}
