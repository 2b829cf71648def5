// quor_lumbrel.core.snapshots.snapshot_scans.drift_metrics_scan: feature and
// target drift between the base and the comparison dataset of a snapshot.
//
// With its own defaults a drift scan tests each measure on the side where its
// drift shows and against an interval its values can leave: distances (psi,
// Jensen-Shannon) above an upper bound, the Kolmogorov-Smirnov p-value below
// its significance level. Explicit thresholds and ignore flags apply as given.
// Log texts are formatted by the logger, so wide scans with debug records off
// do not print every breakpoint array.
#include "ql/checked.h"
#include "ql/module.h"
#include "ql/state.h"
#include "declarations.h"
#include "drift_thresholds.h"
#include <optional>
#include <string>

namespace {
namespace nb = nanobind;

// The execute bodies, the `self_module` reference and both `test_metrics` functions take the
// module path from here, while QL_MODULE at the end spells it out again; a rename has to change
// both.
constexpr const char *kMod = "quor_lumbrel.core.snapshots.snapshot_scans.drift_metrics_scan";

// Python objects that the code reaches by calling the entry, as in `S.measures()`. Entries with a
// module path live in other modules; those with a bare name are this module's own classes and
// functions, so the execute bodies call the two calculate functions through Python and not as C++
// functions.
struct State {
    ql::Ref measures{"measures", "quor_lumbrel.core.measures"};
    ql::Ref DriftMeasure{"DriftMeasure", "quor_lumbrel.core.measures", "DriftMeasure"};
    ql::Ref calculate_histogram_bin_breakpoints{"calculate_histogram_bin_breakpoints", "quor_lumbrel.core.datasets.utils",
                                               "calculate_histogram_bin_breakpoints"};
    ql::Ref get_histogram_calculator{"get_histogram_calculator", "quor_lumbrel.core.calculation_handlers",
                                    "get_histogram_calculator"};
    ql::Ref DriftMetricScan{"DriftMetricScan"};
    ql::Ref TargetDriftMetricScan{"TargetDriftMetricScan"};
    ql::Ref calculate_drift_measures{"calculate_drift_measures"};
    ql::Ref calculate_target_drift_measures{"calculate_target_drift_measures"};
    ql::Ref self_module{"sys.modules[__name__]", kMod};  // the helpers the tester calls by name
};
ql::ModuleState<State> S(kMod);

// Interval of a distance that the caller's thresholds do not name (a
// p-value gets its significance level, ql_drift_side).
nb::object distance_interval(nb::handle name) {
    // Names are compared exactly with the measure's `__name__`. A psi of 0.25 lies outside (0.0,
    // 0.2), while a Jensen-Shannon distance of 0.15 already lies outside (0.0, 0.1).
    if (name.equal(nb::str("jensen_shannon"))) return nb::make_tuple(0.0, 0.1);
    if (name.equal(nb::str("psi"))) return nb::make_tuple(0.0, 0.2);
    // Any other measure falls back to the interval that `drift_scan` declares for both scans.
    return nb::make_tuple(0.5, 1.0);
}

// Runs once per feature that is not categorical, and its result goes to each measure of that
// feature. Errors are left to `measure_feature`, which decides whether they concern this feature
// alone.
nb::object breakpoints_for(nb::handle base, nb::handle other, nb::handle name, nb::handle log) {
    nb::object bp = S.calculate_histogram_bin_breakpoints()(nb::arg("base_dataset") = base,
                                                            nb::arg("comparison_dataset") = other,
                                                            nb::arg("feature_name") = name);
    log.attr("debug")("Calculated breakpoints for %s - %s", name, bp);
    return bp;
}

// Builds a new keyword dict for each measure call: the two computed entries first, then the
// caller's further keywords, which may add to them but not replace them.
nb::dict measure_options(nb::handle f, bool categorical, nb::handle bp, nb::handle kwargs) {
    nb::dict kw;
    kw["is_categorical"] = nb::bool_(categorical);
    kw["breakpoints"] = bp;
    for (auto [k, v] : ql::checked<nb::dict>(kwargs, "kwargs")) {
        // Follows Python's own rule for repeated keywords: a caller who passes `breakpoints` gets
        // "psi() got multiple values for keyword argument 'breakpoints'". The nb::type_error is
        // not a python_error, so the handlers in `measure_feature` do not turn it into a NaN and
        // it ends the scan.
        if (ql::contains(kw, k)) {
            std::string msg = std::string(nb::str(f.attr("__name__")).c_str()) +
                              "() got multiple values for keyword argument '" + nb::str(k).c_str() + "'";
            throw nb::type_error(msg.c_str());
        }
        kw[k] = v;
    }
    return kw;
}

// PyObject_Call needs a real tuple for `args` and a dict for `kw`. It returns a new reference,
// which `steal` takes over, or null with the Python error set, which python_error then carries.
nb::object call(nb::handle f, nb::handle args, nb::handle kw) {
    PyObject *r = PyObject_Call(f.ptr(), args.ptr(), kw.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// The registered measures that bin both samples with the calculator of the
// first sample's type and then read only the two share lists (psi and
// Jensen-Shannon). A feature's histogram is computed once for all of them and
// handed to the measure under its binning wrapper, with the same options.
bool shares_histogram(nb::handle f) {
    // Compares function identity, not names: another function that is merely called psi takes the
    // ordinary route in `feature_measure`.
    nb::handle m = S.measures();
    return f.is(m.attr("psi")) || f.is(m.attr("jensen_shannon"));
}

// Cache for one feature. Once `shares` is set, `of` ignores its arguments, so an instance must not
// be reused for another feature or with other breakpoints or keywords.
struct FeatureHistogram {
    nb::object shares;  // (expected, new) once computed
    nb::object of(nb::handle a, nb::handle b, nb::handle options) {
        // `shares` is set only after everything succeeded. If the calculator raises for psi, the
        // next sharing measure tries again and gets its own warning and NaN.
        if (!shares.is_valid()) {
            // Py_TYPE gives a borrowed pointer, so `borrow` takes a reference of its own. The
            // calculator follows the type of the base sample; the comparison sample's type is not
            // looked at.
            nb::object calculator = S.get_histogram_calculator()(nb::borrow((PyObject *)Py_TYPE(a.ptr())));
            nb::object pair = call(calculator, nb::make_tuple(a, b), options);
            // Accepts any iterable result, such as a list, and makes it the tuple that `call`
            // later needs as positional arguments.
            nb::object seq = nb::steal(PySequence_Tuple(pair.ptr()));
            if (!seq.is_valid()) throw nb::python_error();
            if (nb::len(seq) != 2) return nb::object();  // the wrapper reports the bad result
            shares = seq;
        }
        return shares;
    }
};

// Two routes to the same measure. One that shares the histogram has its `__wrapped__` function
// called with the two share lists in place of the samples; any other is called with the samples
// themselves. Both get the same options.
nb::object feature_measure(nb::handle f, nb::handle a, nb::handle b, bool categorical, nb::handle bp,
                           nb::handle kwargs, FeatureHistogram &histogram) {
    nb::dict options = measure_options(f, categorical, bp, kwargs);
    if (shares_histogram(f)) {
        nb::object shares = histogram.of(a, b, options);
        // An invalid object means the calculator did not return a pair; control then falls through
        // to the full call on the samples.
        if (shares.is_valid()) return call(f.attr("__wrapped__"), shares, options);
    }
    return call(f, nb::make_tuple(a, b), options);
}

// A value error of one feature's measurement (values that cannot be binned:
// all missing, infinite, ...) is that feature's alone: the measure is logged
// as not computed for it and the scan goes on with the other features.
nb::object not_computed(nb::handle f, nb::handle name, nb::handle log, nb::python_error &e) {
    nb::object why = ql::to_str(e.value());
    log.attr("warning")("%s of feature %r not computed: %s", f.attr("__name__"), name, why);
    // The NaN entry keeps the measure's key in the feature's map, so the result has one entry for
    // each chosen measure whether or not it could be computed.
    return S.DriftMeasure()(f.attr("__name__"), nb::float_(std::nan("")));
}

// ArithmeticError also covers division by zero and overflow. Other Python errors, such as a
// TypeError or KeyError, do not match, are rethrown by the callers and stop the scan.
bool value_error(nb::python_error &e) { return e.matches(PyExc_ValueError) || e.matches(PyExc_ArithmeticError); }

// The measures of one feature; breakpoints first, and when they cannot be
// drawn, only the measures that need no bins are computed.
nb::dict measure_feature(nb::handle base, nb::handle other, nb::handle name, nb::handle a, nb::handle b, bool cat,
                         nb::handle drift_functions, nb::handle log, nb::handle kwargs) {
    nb::dict values;
    nb::object bp = nb::none();
    std::optional<std::string> no_bins;
    // The base sample is asked first, then the comparison sample; either one holding time values
    // is enough. A categorical feature skips the question, so its dates are compared as
    // categories.
    const char *times = cat ? nullptr : ql::time_values(a) ? ql::time_values(a) : ql::time_values(b);
    // All measures are given up here, also those that need no bins, and the function returns
    // before breakpoints are drawn.
    if (times) {
        for (nb::handle f : drift_functions) {
            nb::object fname = f.attr("__name__");
            log.attr("warning")("%s of feature %r not computed: its values are %ss, not numbers", fname, name,
                                nb::str(times));
            values[fname] = S.DriftMeasure()(fname, nb::float_(std::nan("")));
        }
        return values;
    }
    // For a categorical feature `bp` stays None, and the measures receive `breakpoints=None` with
    // `is_categorical=True`.
    if (!cat) {
        try {
            bp = breakpoints_for(base, other, name, log);
        } catch (nb::python_error &e) {
            if (!value_error(e)) throw;
            // Copied into a string because the exception is gone once the handler ends, while the
            // loop below needs the text for each measure it skips. Having a value also serves as
            // the flag that binning failed.
            no_bins = nb::cast<std::string>(ql::to_str(e.value()));
        }
    }
    // Declared outside the loop so the measures share it, and inside the function so the next
    // feature starts with an empty one.
    FeatureHistogram histogram;
    for (nb::handle f : drift_functions) {
        nb::object fname = f.attr("__name__");
        // Without bins, psi and Jensen-Shannon get NaN and the binning error's text; the remaining
        // measures still run, with breakpoints of None.
        if (no_bins && shares_histogram(f)) {
            log.attr("warning")("%s of feature %r not computed: %s", fname, name, nb::str(no_bins->c_str()));
            values[fname] = S.DriftMeasure()(fname, nb::float_(std::nan("")));
            continue;
        }
        try {
            values[fname] = feature_measure(f, a, b, cat, bp, kwargs, histogram);
        } catch (nb::python_error &e) {
            if (!value_error(e)) throw;
            values[fname] = not_computed(f, name, log, e);
        }
        // a copy: the record may be formatted after later measures join the map
        log.attr("debug")("Calculated drift measure '%s' for %s - %s", fname, name, values.attr("copy")());
    }
    return values;
}

// Returns feature -> measure name -> measure. That each name exists in both datasets is checked by
// `drift_execute`, not here.
nb::object calculate_drift_measures(nb::handle snapshot, nb::handle features, nb::handle drift_functions,
                                    nb::handle log, nb::kwargs kwargs) {
    nb::object base = snapshot.attr("dataset"), other = snapshot.attr("comparison_dataset");
    // The base dataset alone decides whether a feature is categorical; the comparison dataset's
    // own view is not consulted.
    nb::object categorical = base.attr("categorical_features");
    nb::dict out;
    for (nb::handle name : features) {
        nb::object a = base.attr("feature")(name), b = other.attr("feature")(name);
        out[name] = measure_feature(base, other, name, a, b, ql::contains(categorical, name), drift_functions, log,
                                    kwargs);
    }
    return out;
}

// Returns one level less than `calculate_drift_measures`: measure name -> measure, with no target
// name as outer key. `test_features` relies on this difference.
nb::object calculate_target_drift_measures(nb::handle snapshot, nb::handle drift_functions, nb::handle log,
                                           nb::kwargs kwargs) {
    nb::object base = snapshot.attr("dataset"), other = snapshot.attr("comparison_dataset");
    // The base dataset's target name stands for both samples in the breakpoints and the log texts.
    nb::object a = base.attr("target"), b = other.attr("target"), name = base.attr("target_name");
    bool cat = ql::truth(base.attr("target_categorical"));
    return measure_feature(base, other, name, a, b, cat, drift_functions, log, kwargs);
}

// Common body of both `test_metrics` functions. An invalid `target_name` handle means feature
// mode; a Python None is still a valid handle and selects target mode. {"age": {"psi": m}} leads
// to a test of "age", "psi" and m.value, while {"psi": m} is tested under the target's name.
nb::object test_features(nb::handle drift_measures, nb::handle calculated, nb::handle lookup, nb::handle ignore,
                         const char *prefix, nb::handle target_name) {
    quor::scans::Tester t(S.self_module(), drift_measures, lookup, ignore, nb::str(prefix));
    t.log = (target_name.is_valid() ? S.TargetDriftMetricScan() : S.DriftMetricScan()).attr("log");
    nb::object seg = t.segment();
    if (target_name.is_valid()) {
        for (auto [name, dm] : ql::checked<nb::dict>(calculated, "calculated")) t.test(target_name, name, dm.attr("value"));
    } else {
        for (auto [feature, by_name] : ql::checked<nb::dict>(calculated, "calculated"))
            for (auto [name, dm] : ql::checked<nb::dict>(by_name, "by_name")) t.test(feature, name, dm.attr("value"));
    }
    return t.result(seg);
}

// Walks the registry and not the given names, so the result has registry order and no repeats. A
// name that is not registered is dropped silently as long as another one matches: ["psi", "nope"]
// gives psi alone, while ["nope"] or an empty list raises.
nb::list select_measures(nb::handle names) {
    nb::list chosen;
    for (nb::handle f : quor::scans::registry(quor::scans::kDriftMetrics))
        if (names.is_none() || ql::contains(names, f.attr("__name__"))) chosen.append(f);
    if (nb::len(chosen) == 0) throw nb::value_error("No appplicable drift measures available.");
    return chosen;
}

// Thresholds and ignore flags as tested: the caller's, completed per measure
// by the measure's own interval and drift side.
std::pair<nb::object, nb::object> effective(nb::handle chosen, nb::dict &kw) {
    // `lookup` ends up with an interval for each chosen measure under its own name, so
    // `test_metrics` does not depend on which measures the caller's thresholds cover.
    nb::object thresholds = kw["thresholds"], lo = kw["ignore_lower_threshold"], hi = kw["ignore_upper_threshold"];
    nb::dict lookup;
    for (nb::handle f : chosen) {
        nb::object name = f.attr("__name__");
        // The caller's thresholds go in first and `distance_interval` is the fallback: with
        // thresholds of None, psi is tested against (0.0, 0.2).
        lookup[name] = ql_drift_side::interval(name, ql_drift_side::drifts_below(f), thresholds, nb::none(),
                                               distance_interval(name));
    }
    // The flags are passed as the caller left them, because None has a meaning of its own here:
    // test the measure on its drift side. Turning them into booleans earlier would lose that.
    return {lookup, quor::scans::ignore_by_side(chosen, lo, hi)};
}

// The start is logged before the check, so a rejected snapshot still leaves a record. Both
// datasets must be present because the later steps read attributes of both.
void check_datasets(nb::handle cls, nb::handle snapshot) {
    cls.attr("log").attr("info")("Starting scan execution.");
    if (snapshot.attr("dataset").is_none() || snapshot.attr("comparison_dataset").is_none())
        throw nb::value_error("A drift scan requires a snapshot with a dataset and a matching comparison dataset.");
}

// Fixes the measures and then the features before anything is computed, so a wrong name fails
// early. The calculated map then goes, with the completed thresholds and flags, to the class's
// `test_metrics`.
nb::object drift_execute(nb::handle cls, nb::dict &kw) {
    nb::object snapshot = kw["snapshot"];
    nb::object log = cls.attr("log");
    check_datasets(cls, snapshot);
    nb::list chosen = select_measures(kw["drift_measures"]);
    nb::object base = snapshot.attr("dataset"), other = snapshot.attr("comparison_dataset");
    // The caller's list comes first, then the snapshot's significant features if there are any,
    // then the names common to both datasets. An empty list from the caller is not None, so it
    // skips both defaults and ends in the error below.
    nb::object features = kw["features"];
    if (features.is_none() && ql::truth(snapshot.attr("significant_features")))
        features = ql::to_list(snapshot.attr("significant_features"));
    if (features.is_none()) {
        // Base names [b, a, c] and comparison names [a, b, d] give [b, a], which is then put in
        // sorted order.
        nb::object theirs = ql::builtin("set")(other.attr("feature_names"));
        nb::list common;
        for (nb::handle f : base.attr("feature_names"))
            if (ql::contains(theirs, f)) common.append(f);
        features = ql::sorted_names(common);
    }
    if (!ql::truth(features))
        throw nb::value_error("Cannot run feature drift as the datasets  have no features in common present in  "
                              "specified feature list.");
    // Matters for the caller's names and the significant features; names from the common list pass
    // by construction.
    for (nb::handle f : features)
        if (!ql::contains(base.attr("feature_names"), f) || !ql::contains(other.attr("feature_names"), f)) {
            std::string msg = std::string("\"") + nb::str(f).c_str() + "\" not present in both snapshot datasets.";
            throw nb::value_error(msg.c_str());
        }
    log.attr("info")("Calculating drift metrics for dataset.");
    // Keywords that the declaration does not name travel from here through
    // `calculate_drift_measures` into `measure_options` and so reach each measure.
    nb::kwargs options = quor::scans::undeclared(quor::scans::kDriftMetrics, kw);
    // Called by keyword through Python, so these names must match the nb::arg names registered in
    // QL_MODULE.
    nb::object calculated = S.calculate_drift_measures()(
        nb::arg("snapshot") = snapshot, nb::arg("features") = features, nb::arg("drift_functions") = chosen,
        nb::arg("log") = log, **options);
    log.attr("info")("Computed drift metrics for the dataset %s", calculated);
    auto [lookup, ignore] = effective(chosen, kw);
    // Looked up on `cls`, so a subclass that overrides `test_metrics` has its own version used.
    nb::object tested = cls.attr("test_metrics")(nb::arg("drift_measures") = chosen,
                                                 nb::arg("calculated_measures") = calculated,
                                                 nb::arg("threshold_lookup") = lookup, nb::arg("ignore_thresholds") = ignore);
    log.attr("info")("Completed scan execution.");
    // The storage limit is applied last: all features are measured and tested whatever its value.
    return quor::scans::cut(tested, kw["issue_storage_limit"]);
}

// Follows the steps of `drift_execute` without choosing features, since the target is the only
// column compared.
nb::object target_execute(nb::handle cls, nb::dict &kw) {
    nb::object snapshot = kw["snapshot"];
    nb::object log = cls.attr("log");
    check_datasets(cls, snapshot);
    nb::list chosen = select_measures(kw["drift_measures"]);
    log.attr("info")("Calculating drift metrics for dataset.");
    // Judged by the target scan's own declaration, whose options have no `features`.
    nb::kwargs options = quor::scans::undeclared(quor::scans::kTargetDriftMetrics, kw);
    nb::object calculated = S.calculate_target_drift_measures()(
        nb::arg("snapshot") = snapshot, nb::arg("drift_functions") = chosen, nb::arg("log") = log, **options);
    log.attr("info")("Computed target drift metrics for the snapshot %s", calculated);
    auto [lookup, ignore] = effective(chosen, kw);
    nb::object tested = cls.attr("test_metrics")(
        nb::arg("target_name") = snapshot.attr("dataset").attr("target_name"), nb::arg("drift_measures") = chosen,
        nb::arg("calculated_measures") = calculated, nb::arg("threshold_lookup") = lookup,
        nb::arg("ignore_thresholds") = ignore);
    log.attr("info")("Completed scan execution.");
    return quor::scans::cut(tested, kw["issue_storage_limit"]);
}

}  // namespace

QL_MODULE("quor_lumbrel.core.snapshots.snapshot_scans.drift_metrics_scan", m) {
    ql::def(m, "calculate_drift_measures", &calculate_drift_measures, nb::arg("snapshot"), nb::arg("features"),
            nb::arg("drift_functions"), nb::arg("log"), nb::arg("kwargs"), quor::scans::drift_hints(),
            ql::hints({{"return", nb::str("dict[str, dict[str, Any]]")}}),
            "The drift measures of `drift_functions` for each feature of `features` between the snapshot's base and "
            "comparison dataset: feature -> measure name -> drift measure. Further keywords go to the measures; a "
            "measure that cannot be computed for a feature is logged and its value is NaN.");
    ql::def(m, "calculate_target_drift_measures", &calculate_target_drift_measures, nb::arg("snapshot"),
            nb::arg("drift_functions"), nb::arg("log"), nb::arg("kwargs"), quor::scans::drift_hints(),
            ql::hints({{"return", nb::str("dict[str, Any]")}}),
            "The drift measures of `drift_functions` of the target between the snapshot's base and comparison "
            "dataset: measure name -> drift measure. Further keywords go to the measures; a measure that cannot be "
            "computed is logged and its value is NaN.");
    quor::scans::define(m, "feature_drift");
    // Default when `test_metrics` is called directly: neither bound is ignored. The execute bodies
    // pass their own flags instead.
    nb::object none_pair = nb::make_tuple(false, false);
    quor::scans::build_scan(
        m, quor::scans::kDriftMetrics, &drift_execute,
        {{"test_metrics", ql::function("test_metrics", "DriftMetricScan.test_metrics", kMod,
                                       [](nb::handle dm, nb::handle calc, nb::handle lookup, nb::handle ignore) {
                                           // The empty handle, not None, is what puts
                                           // `test_features` in feature mode.
                                           return test_features(dm, calc, lookup, ignore, "feature_drift", nb::handle());
                                       },
                                       nb::arg("drift_measures"), nb::arg("calculated_measures"),
                                       nb::arg("threshold_lookup") = nb::none(),
                                       nb::arg("ignore_thresholds") = none_pair, quor::scans::drift_hints(),
                                       ql::hints({{"return", quor::scans::scan_result_hint()}}),
                                       quor::scans::kDriftTestDoc)}});
    quor::scans::build_scan(
        m, quor::scans::kTargetDriftMetrics, &target_execute,
        {{"test_metrics", ql::function("test_metrics", "TargetDriftMetricScan.test_metrics", kMod,
                                       [](nb::handle target, nb::handle dm, nb::handle calc, nb::handle lookup,
                                          nb::handle ignore) {
                                           // The target comes first in the Python signature but
                                           // last in `test_features`, where its presence selects
                                           // target mode.
                                           return test_features(dm, calc, lookup, ignore, "target_drift", target);
                                       },
                                       nb::arg("target_name"), nb::arg("drift_measures"), nb::arg("calculated_measures"),
                                       nb::arg("threshold_lookup") = nb::none(),
                                       nb::arg("ignore_thresholds") = none_pair, quor::scans::drift_hints(),
                                       ql::hints({{"return", quor::scans::scan_result_hint()}}),
                                       "Test each computed measure value of the target `target_name` against its "
                                       "bounds, as `DriftMetricScan.test_metrics` does for features.")}});
}
