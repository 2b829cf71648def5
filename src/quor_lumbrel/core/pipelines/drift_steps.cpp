// The feature-drift calculation step and the feature and target drift test
// steps of quor_lumbrel.core.pipelines.identify_drift_pipeline.
//
// The features measured follow the base dataset's order, so results and
// their order are the same in every process.
#include <cmath>
#include "ql/checked.h"
#include "ql/convert.h"
#include "drift_tests.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref Step{"Step", "quor_lumbrel.core.pipelines.step", "Step"};
    ql::Ref utils{"utils", "quor_lumbrel.core.datasets.utils"};
};
// Steps here look up names under this module, while `ensure_all_segment` takes numpy from
// `drift_tests_state`, which belongs to the pipelines package.
ql::ModuleState<State> S("quor_lumbrel.core.pipelines.identify_drift_pipeline");
}  // namespace

namespace quor::drift_tests {
namespace {

// The stored values are nested, {feature: {measure: value}}, so `execute` walks two levels. The
// store key must stay the one `calc_execute` writes at its end.
const Kind FEATURE{"feature_drift", "Identifying drift measure issues.", "drift_measures", true, true, nullptr, true,
                   "drift_measures"};
// The stored values are flat, {measure: value}, and are tested with None as the feature. Nothing
// in this step computes them: `target_drift_measure_values` must be in the store before it runs.
const Kind TARGET{"target_drift", "Identifying target drift measure issues.", "target_drift_measure_values", false, false,
                  nullptr, true, "drift_measures"};

// Fixes the features to measure at construction: the names both datasets have, narrowed by
// `features` if given. The defaults of None only make the arguments optional; indexing `datasets`
// raises a TypeError for None.
void calc_init(nb::handle self, nb::object datasets, nb::object drift_measures, nb::object features, nb::kwargs kwargs) {
    self.attr("kwargs") = kwargs;
    self.attr("datasets") = datasets;
    self.attr("drift_measures") = drift_measures;
    nb::object base = datasets[nb::int_(0)], comparison = datasets[nb::int_(1)];
    nb::object other = ql::builtin("set")(comparison.attr("feature_names"));
    // None leaves `wanted` invalid, which means no filter. An empty list gives a valid empty set
    // instead, which rejects every name and ends in the error below.
    nb::object wanted = features.is_none() ? nb::object() : ql::builtin("set")(features);
    nb::list common;
    nb::set seen;
    // Walking the base's names, not a set, is what fixes the order. With base names a, b, c, b and
    // comparison names c, b the result is b, c: a is not shared and the second b is already in
    // `seen`.
    for (nb::handle f : base.attr("feature_names")) {
        if (!ql::contains(other, f) || ql::contains(seen, f)) continue;
        if (wanted.is_valid() && !ql::contains(wanted, f)) continue;
        seen.add(f);
        common.append(f);
    }
    self.attr("features") = common;
    if (nb::len(common) < 1)
        throw nb::value_error(features.is_none()
                                  ? "Cannot run feature drift as the datasets  have no features in common."
                                  : "Cannot run feature drift as the datasets  have no features in common present in  "
                                    "specified feature list.");
}

void calc_execute(nb::handle self, nb::handle log, nb::handle pipeline) {
    // The constructor reads only the first two entries, so a list of three datasets gets past it
    // and is refused here.
    nb::list pair = ql::to_list(self.attr("datasets"));
    if (nb::len(pair) != 2) throw nb::value_error("datasets is a (base, comparison) pair");
    nb::object base = pair[0], comparison = pair[1];
    nb::object store = pipeline.attr("store");
    // The test step later builds its segments from the store's masks, so the "all" segment has to
    // be there even when no other step has added one.
    ensure_all_segment(store, base);
    nb::object breakpoints_of = S.utils().attr("calculate_histogram_bin_breakpoints");
    nb::object cat = base.attr("categorical_features");
    nb::dict result;
    for (nb::handle f : self.attr("features")) {
        // a nullable column's gaps (pandas' NA) are missing values to the measures, as NaN and None are
        nb::object s1 = ql::numpy_missing(base.attr("feature")(f)), s2 = ql::numpy_missing(comparison.attr("feature")(f));
        bool categorical = ql::contains(cat, f);
        // The first sample's kind of time value wins, then the second's; one such sample is enough
        // to leave the feature out. Categorical features skip the check and are measured whatever
        // their values are.
        const char *times = categorical ? nullptr : ql::time_values(s1) ? ql::time_values(s1) : ql::time_values(s2);
        if (times) {  // no measure of numbers reads them: left out, and said so
            log.attr("warning")("drift of feature %r not computed: its values are %ss, not numbers", f, nb::str(times));
            continue;
        }
        nb::dict per;
        // The dict goes into the result while still empty and is filled through the same
        // reference. Features skipped above never get an entry, so the test step does not see
        // them.
        result[f] = per;
        nb::object bp = nb::none();
        if (!categorical) {
            try {
                bp = breakpoints_of(nb::arg("base_dataset") = base, nb::arg("comparison_dataset") = comparison,
                                    nb::arg("feature_name") = f);
                log.attr("debug")(nb::str("Calculated breakpoints for ") + ql::to_str(f) + nb::str(" - ") + ql::to_str(bp));
            } catch (nb::python_error &e) {  // no values to bin: each measure says what it makes of that
                // Only a ValueError means the bins could not be made; the measures then get None
                // for `breakpoints`. Any other error stops the step.
                if (!e.matches(PyExc_ValueError)) throw;
                bp = nb::none();
            }
        }
        for (nb::handle m : self.attr("drift_measures")) {
            // A fresh dict for each measure: writing the two keys into the step's own kwargs would
            // make the check below fail on the second measure.
            nb::dict kw;
            kw.update(self.attr("kwargs"));
            if (kw.contains("is_categorical") || kw.contains("breakpoints"))
                throw nb::type_error("is_categorical and breakpoints are set by the step");
            kw["is_categorical"] = nb::bool_(categorical);
            kw["breakpoints"] = bp;
            // Called through the C API so that a ValueError can be told from other failures before
            // it becomes a C++ exception.
            PyObject *r = PyObject_Call(m.ptr(), nb::make_tuple(s1, s2).ptr(), kw.ptr());
            if (!r && PyErr_ExceptionMatches(PyExc_ValueError)) {
                // a measure that cannot read this feature's values (none present,
                // infinite ones) is this feature's alone: logged, never tested
                nb::python_error e;
                log.attr("warning")("%s of feature %r not computed: %s", m.attr("__name__"), f, ql::to_str(e.value()));
                // NaN is the value `DriftTest::test` logs and skips. The key is the function's
                // `__name__`, as no returned name exists; a successful measure is stored under the
                // name it returns, and a repeated name overwrites the earlier value.
                per[m.attr("__name__")] = nb::float_(std::nan(""));
                continue;
            }
            if (!r) throw nb::python_error();
            nb::tuple nv = ql::checked<nb::tuple>(ql::builtin("tuple")(nb::steal(r)), "tuple()");
            if (nb::len(nv) != 2) throw nb::value_error("a drift measure returns a (name, value) pair");
            per[nv[0]] = nv[1];
        }
    }
    // Set only after all features are done, so an exception above leaves the store's earlier
    // `drift_measures` as it was.
    store.attr("drift_measures") = result;
    log.attr("info")(nb::str("Calculated drift measures. ") + ql::to_str(result));
}

// The order of arguments is the Python signature's, upper flag before lower and measures last;
// `init` takes the measures third.
void test_init(nb::handle self, nb::object interval, nb::object lookup, nb::object iu, nb::object il, nb::object measures) {
    init(self, interval, lookup, measures, iu, il, "drift_measures");
}

}  // namespace

void add_feature_drift_steps(nb::module_ &m) {
    nb::object step = S.Step.get();
    m.attr("CalculateDriftMetricsStep") = ql::Class("CalculateDriftMetricsStep", m)
        .base(step)
        .doc("Step for calculating drift metrics")
        .method("__init__", &calc_init, nb::arg("self"), nb::arg("datasets").none() = nb::none(),
                nb::arg("drift_measures").none() = nb::none(), nb::arg("features").none() = nb::none(), nb::arg("kwargs"))
        .method("execute", &calc_execute, nb::arg("self"), nb::arg("log"), nb::arg("pipeline"))
        .build();
    // The lambda below keeps the pointer `k` for as long as the class exists, which works because
    // both kinds are constants at namespace scope.
    for (const Kind *k : {&FEATURE, &TARGET}) {
        const char *name = k == &FEATURE ? "TestDriftMeasureIssue" : "TestTargetDriftMeasureIssue";
        std::string doc = test_step_doc(*k);
        m.attr(name) = ql::Class(name, m)
            .base(step)
            .doc(doc.c_str())
            .method("__init__", &test_init, nb::arg("self"), nb::arg("threshold_interval").none() = nb::make_tuple(0.5, 1.0),
                    nb::arg("threshold_lookup").none() = nb::none(), nb::arg("ignore_upper_threshold").none() = false,
                    nb::arg("ignore_lower_threshold").none() = false, nb::arg("drift_measures").none() = nb::none())
            .method("execute", [k](nb::handle self, nb::handle log, nb::handle pipeline, nb::kwargs) {
                execute(*k, self, log, pipeline);
            }, nb::arg("self"), nb::arg("log"), nb::arg("pipeline"), nb::arg("kwargs"))
            .build();
    }
}

}  // namespace quor::drift_tests
