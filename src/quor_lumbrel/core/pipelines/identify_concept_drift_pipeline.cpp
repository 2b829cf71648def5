// quor_lumbrel.core.pipelines.identify_concept_drift_pipeline: concept drift
// between a base and a comparison dataset, feature class by feature class.
//
// Left as None, the pipeline's bounds and flags test each distance above 0.2
// (ql_drift_side), as the concept-drift scan does.
//
// Per feature and measure the step keeps the largest per-class value. A class
// whose value is undefined (NaN, e.g. a feature class without rows) is left
// out of the maximum and logged, so the result no longer depends on the class
// order; only a feature whose every class is undefined gets NaN.
#include "ql/checked.h"
#include "ql/module.h"
#include "quor_lumbrel/core/pipelines/drift_tests.h"
#include "quor_lumbrel/core/measures/drift_side.h"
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
    ql::Ref utils{"utils", "quor_lumbrel.core.datasets.utils"};
};
ql::ModuleState<State> S("quor_lumbrel.core.pipelines.identify_concept_drift_pipeline");
}  // namespace

namespace {
namespace nb = nanobind;
using namespace quor::drift_tests;

// The third entry is the store attribute that calc_execute writes, and the last one is the
// attribute name that test_init passes to init. Renaming either here alone would cut the test step
// off from its input.
const Kind CONCEPT{"concept_drift", "Identifying concept drift issues.", "concept_drift_measure_values", true, false,
                   "Testing concept drift for ", false, "concept_drift_measures"};



void calc_init(nb::handle self, nb::object datasets, nb::object measures, nb::object significance, nb::object bins,
               nb::kwargs kwargs) {
    self.attr("datasets") = datasets;
    self.attr("concept_drift_measures") = measures;
    self.attr("threshold_on_siginificance") = significance;
    self.attr("number_of_bins") = bins;
    self.attr("kwargs") = kwargs;
}

// Builds a nested dict, {feature: {measure name: largest class value}}, and sets it on the store
// in one assignment at the end. An exception part way through therefore leaves earlier
// concept_drift_measure_values as they were.
void calc_execute(nb::handle self, nb::handle log, nb::handle pipeline) {
    nb::object datasets = self.attr("datasets");
    nb::object base = datasets[nb::int_(0)], comparison = datasets[nb::int_(1)];
    nb::object store = pipeline.attr("store");
    ensure_all_segment(store, base);
    nb::object probs = S.utils().attr("calculate_conditional_probs")(
        base, comparison, nb::arg("number_of_bins") = self.attr("number_of_bins"));
    nb::dict result;
    nb::object measures = self.attr("concept_drift_measures");
    for (auto [feature, pair] : nb::cast<nb::dict>(probs)) {
        nb::dict per;
        // The inner dict is attached while still empty. Python dicts are shared by reference, so
        // the values written to it further down show up in result.
        result[feature] = per;
        nb::object b = pair[nb::int_(0)], c = pair[nb::int_(1)];
        nb::tuple bs = ql::checked<nb::tuple>(b.attr("shape"), "shape"), cs = ql::checked<nb::tuple>(c.attr("shape"), "shape");
        // The whole shape is compared, not just the class count: (10, 3) against (10, 2) is
        // refused, and so is (10, 3) against (9, 3). After this check a class index valid for one
        // array is valid for the other.
        if (!ql::truth(nb::steal(PyObject_RichCompare(bs.ptr(), cs.ptr(), Py_EQ))))
            throw nb::value_error(nb::cast<std::string>(
                nb::str("The target-class distributions of feature {} differ in shape between the datasets ({} and {}); "
                        "their classes cannot be compared.").attr("format")(feature, bs, cs)).c_str());
        // The second axis counts the classes, so a shape of (10, 3) gives n = 3. A one-dimensional
        // shape gives 0, which skips the class loop and stores NaN for each measure.
        size_t n = nb::len(bs) > 1 ? (size_t)ql::to_long(bs[1]) : 0;
        // This is Python's bare colon, so indexing with (all, i) reads column i, the values of one
        // class over all bins.
        nb::object all = nb::slice(nb::none(), nb::none(), nb::none());
        for (nb::handle m : measures) {
            nb::object name;
            double best = NAN;
            size_t undefined = 0;
            for (size_t i = 0; i < n; ++i) {
                nb::object r = m(b[nb::make_tuple(all, nb::int_(i))], c[nb::make_tuple(all, nb::int_(i))]);
                // A measure returns its name first and its value second. The name is taken from
                // class 0 alone, so a measure has to report the same name for every class.
                if (i == 0) name = r[nb::int_(0)];
                double v = ql::to_double(r[nb::int_(1)]);
                // For class values 0.1, NaN, 0.3 best goes from NaN to 0.1, stays there, then
                // becomes 0.3, and undefined ends at 1. The isnan(best) test is needed because a
                // comparison with NaN is false: v > best alone would never accept a first value.
                if (std::isnan(v)) ++undefined;
                else if (std::isnan(best) || v > best) best = v;
            }
            // With n = 0 no measure was called and none reported a name, so the measure's own
            // __name__ serves as the key.
            if (!name.is_valid()) name = m.attr("__name__");
            if (undefined)
                log.attr("warning")(nb::str("{} of feature {} is undefined for {} of its {} classes; they are left out")
                                        .attr("format")(name, feature, undefined, n));
            per[name] = nb::float_(best);
        }
    }
    store.attr("concept_drift_measure_values") = result;
    log.attr("info")("Calculated concept drift measures");
}

// The upper flag comes before the lower one here and in the binding, while pipeline_init takes the
// lower one first. Both are plain objects, so a swap would compile and silently exchange the
// sides.
void test_init(nb::handle self, nb::object interval, nb::object lookup, nb::object measures, nb::object iu,
               nb::object il) {
    init(self, interval, lookup, measures, iu, il, "concept_drift_measures");
}

using ql::fail_value;

// Checks and stores the arguments and runs the base constructor last, so the attributes that
// init_steps reads are in place before Pipeline.__init__ is entered.
void pipeline_init(nb::handle self, nb::object pipeline, nb::object datasets, nb::object measures, nb::object lower,
                   nb::object upper, nb::object lookup, nb::object store, nb::object bins, nb::object ignore_lower,
                   nb::object ignore_upper, nb::kwargs kwargs) {
    if (!ql::truth(datasets))
        fail_value("An IdentifyTargetDriftPipeline object needs a pair of Dataset objects  from which to read data.");
    // Any falsy value selects the registered measures, so an empty list acts like None. The choice
    // comes before refuse_both_ignored, which is given the final list.
    self.attr("concept_drift_measures") =
        ql::truth(measures) ? measures : nb::object(S.measures().attr("CONCEPT_DRIFT_MEASURES"));
    ql_drift_side::refuse_both_ignored(self.attr("concept_drift_measures"), ignore_lower, ignore_upper);
    self.attr("kwargs") = kwargs;
    self.attr("number_of_bins") = bins;
    nb::object own_store = ql::truth(store) ? store : nb::object(S.Store()());
    self.attr("datasets") = datasets;
    // The truth test above stops None and an empty tuple but not a wrong length, so one or three
    // datasets get this far and are refused here.
    nb::list pair = ql::to_list(datasets);
    if (nb::len(pair) != 2)
        throw nb::value_error(nb::len(pair) > 2 ? "too many values to unpack (expected 2)"
                                                 : "not enough values to unpack (expected 2)");
    self.attr("dataset1") = pair[0];
    self.attr("dataset2") = pair[1];
    self.attr("threshold_lookup") = lookup;
    self.attr("threshold_interval") = nb::make_tuple(lower, upper);
    self.attr("ignore_lower") = ignore_lower;
    self.attr("ignore_upper") = ignore_upper;
    own_store.attr("set_default")("concept_drift_measures", nb::dict());
    // The same kwargs object was stored on self and goes to the calculation step later, so the
    // entries below are written to a copy. Setting them after the update makes them win over a
    // caller's entries of the same name.
    nb::dict kw;
    kw.update(kwargs);
    kw["steps"] = nb::list();
    kw["store"] = own_store;
    kw["parent_pipeline"] = pipeline;
    nb::list args;
    args.append(self);
    // __init__ is fetched from the class, so self has to be passed as the first positional
    // argument. A null result means a Python exception is pending, which python_error takes over;
    // otherwise the returned reference is owned here and must be released.
    PyObject *r = PyObject_Call(S.Pipeline().attr("__init__").ptr(), nb::tuple(args).ptr(), kw.ptr());
    if (!r) throw nb::python_error();
    Py_DECREF(r);
}

}  // namespace

QL_MODULE("quor_lumbrel.core.pipelines.identify_concept_drift_pipeline", m) {
    nb::object step = S.Step.get();
    nb::object none = nb::none();
    // Read once at import. pipeline_init takes its default from the measures module again, so
    // rebinding this name does not change what a pipeline measures.
    m.attr("REGISTERED_DRIFT_MEASURES") = S.measures().attr("CONCEPT_DRIFT_MEASURES");
    nb::object calc = ql::Class("CalculateConceptDriftMetricsStep", m)
        .base(step)
        .doc("A step that measures concept drift between the two datasets of `datasets`: per feature, the "
             "target-class distributions conditional on the feature's bins (`number_of_bins`) are compared class "
             "by class with each measure, and the largest defined value per measure goes to "
             "`concept_drift_measure_values` of the store.")
        .method("__init__", &calc_init, nb::arg("self"), nb::arg("datasets").none() = none,
                nb::arg("concept_drift_measures").none() = none, nb::arg("threshold_on_significance") = false,
                nb::arg("number_of_bins") = 10, nb::arg("kwargs"))
        .method("execute", &calc_execute, nb::arg("self"), nb::arg("log"), nb::arg("pipeline"))
        .build();
    m.attr("CalculateConceptDriftMetricsStep") = calc;
    std::string test_doc = test_step_doc(CONCEPT);
    // The (0.5, 1.0) interval applies only when the step is built without one. The pipeline always
    // passes its own, which is (None, None) unless bounds were given.
    nb::object test = ql::Class("TestConceptDriftMeasureIssue", m)
        .base(step)
        .doc(test_doc.c_str())
        .method("__init__", &test_init, nb::arg("self"), nb::arg("threshold_interval").none() = nb::make_tuple(0.5, 1.0),
                nb::arg("threshold_lookup").none() = none, nb::arg("concept_drift_measures").none() = none,
                nb::arg("ignore_upper_threshold").none() = false, nb::arg("ignore_lower_threshold").none() = false)
        .method("execute", [](nb::handle self, nb::handle log, nb::handle pipeline, nb::kwargs) {
            execute(CONCEPT, self, log, pipeline);
        }, nb::arg("self"), nb::arg("log"), nb::arg("pipeline"), nb::arg("kwargs"))
        .build();
    m.attr("TestConceptDriftMeasureIssue") = test;
    ql::Class c("IdentifyConceptDriftPipeline", m);
    c.base(S.Pipeline());
    c.doc("A search for concept drift between a base and a comparison dataset: how the relation of each feature "
          "to the target changed, measured class by class and tested against thresholds.\n\n"
          "Parameters\n----------\n"
          "pipeline : Pipeline, default None\n"
          "    the parent pipeline.\n"
          "datasets : tuple of two Dataset\n"
          "    the base and the comparison dataset.\n"
          "concept_drift_measures : list, default None\n"
          "    the measures; None takes `REGISTERED_DRIFT_MEASURES`.\n"
          "threshold_lower, threshold_upper : float, default None\n"
          "    the bounds of every measure's interval; None keeps the measure's own (a distance above 0.2 is "
          "drift).\n"
          "threshold_lookup : dict, default None\n"
          "    (lower, upper) intervals by measure name.\n"
          "store : Store, default None\n"
          "    the store of the results; None makes a new one.\n"
          "number_of_bins : int, default 10\n"
          "    the bins of each feature.\n"
          "ignore_lower, ignore_upper : bool, default None\n"
          "    whether values below / above the interval are no issue; None tests the side where each measure "
          "shows drift.\n"
          "**kwargs\n"
          "    passed on to `Pipeline` and to the calculation step.\n\n"
          "Raises\n------\n"
          "ValueError\n    without two datasets, or when both sides are ignored.");
    c.attr("TYPE", nb::str("identify-concept-drift"));
    c.method("__init__", &pipeline_init, nb::arg("self"), nb::arg("pipeline").none() = none,
             nb::arg("datasets").none() = none, nb::arg("concept_drift_measures").none() = none,
             nb::arg("threshold_lower").none() = none, nb::arg("threshold_upper").none() = none,
             nb::arg("threshold_lookup").none() = none, nb::arg("store").none() = none, nb::arg("number_of_bins") = 10,
             nb::arg("ignore_lower").none() = none, nb::arg("ignore_upper").none() = none, nb::arg("kwargs"));
    // The lambda holds the two step classes themselves, so replacing the module attributes later
    // does not change which steps this pipeline builds.
    c.method("init_steps", [calc, test](nb::handle self) {
        // The constructor hands the base an empty list, so the first call builds the steps and
        // later calls return without adding them twice.
        if (ql::truth(self.attr("steps"))) return;
        nb::dict kw;
        kw.update(self.attr("kwargs"));
        kw["datasets"] = self.attr("datasets");
        kw["concept_drift_measures"] = self.attr("concept_drift_measures");
        kw["number_of_bins"] = self.attr("number_of_bins");
        nb::list steps;
        // The calculation has to come before the test, which works on the values that calc_execute
        // puts in the store.
        steps.append(kcall(calc, kw));
        steps.append(test(nb::arg("threshold_interval") = self.attr("threshold_interval"),
                          nb::arg("threshold_lookup") = self.attr("threshold_lookup"),
                          nb::arg("ignore_lower_threshold") = self.attr("ignore_lower"),
                          nb::arg("ignore_upper_threshold") = self.attr("ignore_upper"),
                          nb::arg("concept_drift_measures") = self.attr("concept_drift_measures")));
        self.attr("steps") = steps;
    }, nb::arg("self"), drift_init_steps_doc);
    m.attr("IdentifyConceptDriftPipeline") = c.build();
    quor::pipelines::fill_pipeline_hints(m);
}
