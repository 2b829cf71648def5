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
#include "drift_thresholds.h"

namespace {
namespace nb = nanobind;
using ql::Param;

constexpr const char *kMod = "quor_lumbrel.core.snapshots.snapshot_scans.drift_metrics_scan";

// Measures whose value is a p-value: small means drift.
bool is_p_value(nb::handle name) { return name.equal(nb::str("kolmogorov_smirnov")); }

// Interval of a measure that the caller's thresholds do not name.
nb::object own_interval(nb::handle name) {
    if (is_p_value(name)) return nb::make_tuple(0.05, 1.0);
    if (name.equal(nb::str("jensen_shannon"))) return nb::make_tuple(0.0, 0.1);
    if (name.equal(nb::str("psi"))) return nb::make_tuple(0.0, 0.2);
    return nb::make_tuple(0.5, 1.0);
}

nb::object measures_module() { return ql::imp("quor_lumbrel.core.measures"); }

nb::object breakpoints_for(nb::handle base, nb::handle other, nb::handle name, nb::handle log) {
    nb::object bp = ql::imp("quor_lumbrel.core.datasets.utils")
                        .attr("calculate_histogram_bin_breakpoints")(nb::arg("base_dataset") = base,
                                                                     nb::arg("comparison_dataset") = other,
                                                                     nb::arg("feature_name") = name);
    log.attr("debug")("Calculated breakpoints for %s - %s", name, bp);
    return bp;
}

nb::dict measure_options(nb::handle f, bool categorical, nb::handle bp, nb::handle kwargs) {
    nb::dict kw;
    kw["is_categorical"] = nb::bool_(categorical);
    kw["breakpoints"] = bp;
    for (auto [k, v] : ql::checked<nb::dict>(kwargs, "kwargs")) {
        if (ql::contains(kw, k)) {
            std::string msg = std::string(nb::str(f.attr("__name__")).c_str()) +
                              "() got multiple values for keyword argument '" + nb::str(k).c_str() + "'";
            throw nb::type_error(msg.c_str());
        }
        kw[k] = v;
    }
    return kw;
}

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
    nb::object m = measures_module();
    return f.is(m.attr("psi")) || f.is(m.attr("jensen_shannon"));
}

struct FeatureHistogram {
    nb::object shares;  // (expected, new) once computed
    nb::object of(nb::handle a, nb::handle b, nb::handle options) {
        if (!shares.is_valid()) {
            nb::object calculator = ql::imp("quor_lumbrel.core.calculation_handlers")
                                        .attr("get_histogram_calculator")(nb::borrow((PyObject *)Py_TYPE(a.ptr())));
            nb::object pair = call(calculator, nb::make_tuple(a, b), options);
            nb::object seq = nb::steal(PySequence_Tuple(pair.ptr()));
            if (!seq.is_valid()) throw nb::python_error();
            if (nb::len(seq) != 2) return nb::object();  // the wrapper reports the bad result
            shares = seq;
        }
        return shares;
    }
};

nb::object feature_measure(nb::handle f, nb::handle a, nb::handle b, bool categorical, nb::handle bp,
                           nb::handle kwargs, FeatureHistogram &histogram) {
    nb::dict options = measure_options(f, categorical, bp, kwargs);
    if (shares_histogram(f)) {
        nb::object shares = histogram.of(a, b, options);
        if (shares.is_valid()) return call(f.attr("__wrapped__"), shares, options);
    }
    return call(f, nb::make_tuple(a, b), options);
}

nb::object calculate_drift_measures(nb::handle snapshot, nb::handle features, nb::handle drift_functions,
                                    nb::handle log, nb::kwargs kwargs) {
    nb::object base = snapshot.attr("dataset"), other = snapshot.attr("comparison_dataset");
    nb::object categorical = base.attr("categorical_features");
    nb::dict out;
    for (nb::handle name : features) {
        nb::dict values;
        out[name] = values;
        nb::object a = base.attr("feature")(name), b = other.attr("feature")(name);
        bool cat = ql::contains(categorical, name);
        nb::object bp = cat ? nb::none() : breakpoints_for(base, other, name, log);
        FeatureHistogram histogram;
        for (nb::handle f : drift_functions) {
            nb::object fname = f.attr("__name__");
            values[fname] = feature_measure(f, a, b, cat, bp, kwargs, histogram);
            // a copy: the record may be formatted after later measures join the map
            log.attr("debug")("Calculated drift measure '%s' for %s - %s", fname, name, values.attr("copy")());
        }
    }
    return out;
}

nb::object calculate_target_drift_measures(nb::handle snapshot, nb::handle drift_functions, nb::handle log,
                                           nb::kwargs kwargs) {
    nb::object base = snapshot.attr("dataset"), other = snapshot.attr("comparison_dataset");
    nb::object a = base.attr("target"), b = other.attr("target"), name = base.attr("target_name");
    bool cat = ql::truth(base.attr("target_categorical"));
    nb::object bp = cat ? nb::none() : breakpoints_for(base, other, name, log);
    nb::dict out;
    FeatureHistogram histogram;
    for (nb::handle f : drift_functions) {
        nb::object fname = f.attr("__name__");
        nb::object v = feature_measure(f, a, b, cat, bp, kwargs, histogram);
        out[fname] = v;
        log.attr("debug")("Calculated drift measure '%s' for %s - %s", fname, name, v);
    }
    return out;
}

nb::object test_features(nb::handle drift_measures, nb::handle calculated, nb::handle lookup, nb::handle ignore,
                         const char *prefix, nb::handle target_name) {
    ql_drift::Tester t(ql::imp(kMod), drift_measures, lookup, ignore, nb::str(prefix));
    nb::object seg = t.segment();
    if (target_name.is_valid()) {
        for (auto [name, dm] : ql::checked<nb::dict>(calculated, "calculated")) t.test(target_name, name, dm.attr("value"));
    } else {
        for (auto [feature, by_name] : ql::checked<nb::dict>(calculated, "calculated"))
            for (auto [name, dm] : ql::checked<nb::dict>(by_name, "by_name")) t.test(feature, name, dm.attr("value"));
    }
    return t.result(seg);
}

nb::list select_measures(nb::handle names) {
    nb::list chosen;
    for (nb::handle f : measures_module().attr("DRIFT_MEASURES"))
        if (names.is_none() || ql::contains(names, f.attr("__name__"))) chosen.append(f);
    if (nb::len(chosen) == 0) throw nb::value_error("No appplicable drift measures available.");
    return chosen;
}

// Thresholds and ignore flags as tested: the caller's, completed per measure
// by the measure's own interval and drift side.
std::pair<nb::object, nb::object> effective(nb::handle chosen, nb::dict &kw) {
    nb::object thresholds = kw["thresholds"], lo = kw["ignore_lower_threshold"], hi = kw["ignore_upper_threshold"];
    nb::dict lookup, ignore;
    for (nb::handle f : chosen) {
        nb::object name = f.attr("__name__");
        lookup[name] = !thresholds.is_none() && ql::contains(thresholds, name) ? nb::object(thresholds[name])
                                                                                : own_interval(name);
        bool p = is_p_value(name);
        nb::object l = lo.is_none() ? nb::object(nb::bool_(!p)) : lo;
        nb::object h = hi.is_none() ? nb::object(nb::bool_(p)) : hi;
        ignore[name] = nb::make_tuple(l, h);
    }
    return {lookup, ignore};
}

void check_datasets(nb::handle cls, nb::handle snapshot) {
    cls.attr("log").attr("info")("Starting scan execution.");
    if (snapshot.attr("dataset").is_none() || snapshot.attr("comparison_dataset").is_none())
        throw nb::value_error("A drift scan requires a snapshot with a dataset and a matching comparison dataset.");
}

nb::kwargs extra(nb::dict &kw, std::initializer_list<const char *> own) {
    nb::kwargs out;
    for (auto [k, v] : kw) {
        bool mine = false;
        for (const char *o : own) mine |= k.equal(nb::str(o));
        if (!mine) out[k] = v;
    }
    return out;
}

nb::object drift_execute(nb::handle cls, nb::dict &kw) {
    nb::object snapshot = kw["snapshot"];
    nb::object log = cls.attr("log");
    check_datasets(cls, snapshot);
    nb::list chosen = select_measures(kw["drift_measures"]);
    nb::object base = snapshot.attr("dataset"), other = snapshot.attr("comparison_dataset");
    nb::object features = kw["features"];
    if (features.is_none() && ql::truth(snapshot.attr("significant_features")))
        features = ql::to_list(snapshot.attr("significant_features"));
    if (features.is_none()) {
        nb::object theirs = ql::builtin("set")(other.attr("feature_names"));
        nb::object common = ql::builtin("set")(base.attr("feature_names")) & theirs;
        features = ql::builtin("sorted")(common);
    }
    if (!ql::truth(features))
        throw nb::value_error("Cannot run feature drift as the datasets  have no features in common present in  "
                              "specified feature list.");
    for (nb::handle f : features)
        if (!ql::contains(base.attr("feature_names"), f) || !ql::contains(other.attr("feature_names"), f)) {
            std::string msg = std::string("\"") + nb::str(f).c_str() + "\" not present in both snapshot datasets.";
            throw nb::value_error(msg.c_str());
        }
    log.attr("info")("Calculating drift metrics for dataset.");
    nb::kwargs options = extra(kw, {"snapshot", "thresholds", "drift_measures", "ignore_lower_threshold",
                                    "ignore_upper_threshold", "features", "issue_storage_limit"});
    nb::object calculated = ql::imp(kMod).attr("calculate_drift_measures")(
        nb::arg("snapshot") = snapshot, nb::arg("features") = features, nb::arg("drift_functions") = chosen,
        nb::arg("log") = log, **options);
    log.attr("info")("Computed drift metrics for the dataset %s", calculated);
    auto [lookup, ignore] = effective(chosen, kw);
    nb::object tested = cls.attr("test_metrics")(nb::arg("drift_measures") = chosen,
                                                 nb::arg("calculated_measures") = calculated,
                                                 nb::arg("threshold_lookup") = lookup, nb::arg("ignore_thresholds") = ignore);
    log.attr("info")("Completed scan execution.");
    return ql_drift::cut(tested, kw["issue_storage_limit"]);
}

nb::object target_execute(nb::handle cls, nb::dict &kw) {
    nb::object snapshot = kw["snapshot"];
    nb::object log = cls.attr("log");
    check_datasets(cls, snapshot);
    nb::list chosen = select_measures(kw["drift_measures"]);
    log.attr("info")("Calculating drift metrics for dataset.");
    nb::kwargs options = extra(kw, {"snapshot", "thresholds", "drift_measures", "ignore_lower_threshold",
                                    "ignore_upper_threshold", "issue_storage_limit"});
    nb::object calculated = ql::imp(kMod).attr("calculate_target_drift_measures")(
        nb::arg("snapshot") = snapshot, nb::arg("drift_functions") = chosen, nb::arg("log") = log, **options);
    log.attr("info")("Computed target drift metrics for the snapshot %s", calculated);
    auto [lookup, ignore] = effective(chosen, kw);
    nb::object tested = cls.attr("test_metrics")(
        nb::arg("target_name") = snapshot.attr("dataset").attr("target_name"), nb::arg("drift_measures") = chosen,
        nb::arg("calculated_measures") = calculated, nb::arg("threshold_lookup") = lookup,
        nb::arg("ignore_thresholds") = ignore);
    log.attr("info")("Completed scan execution.");
    return ql_drift::cut(tested, kw["issue_storage_limit"]);
}

nb::dict parameters() {
    nb::dict p, thresholds;
    nb::list names;
    for (nb::handle f : measures_module().attr("DRIFT_MEASURES")) {
        thresholds[f.attr("__name__")] = nb::make_tuple(0.5, 1.0);
        names.append(f.attr("__name__"));
    }
    p["thresholds"] = thresholds;
    p["ignore_lower_threshold"] = true;
    p["ignore_upper_threshold"] = false;
    p["drift_measures"] = names;
    return p;
}

std::vector<Param> options(bool with_features) {
    std::vector<Param> o{Param{"thresholds", ql::Kind::KeywordOnly, nb::none()}, Param{"drift_measures", ql::Kind::KeywordOnly, nb::none()},
                         // none: each measure on the side where its drift shows
                         Param{"ignore_lower_threshold", ql::Kind::KeywordOnly, nb::none()}, Param{"ignore_upper_threshold", ql::Kind::KeywordOnly, nb::none()}};
    if (with_features) o.push_back(Param{"features", ql::Kind::KeywordOnly, nb::none()});
    o.push_back(Param{"issue_storage_limit", ql::Kind::KeywordOnly, ql_quality::default_issue_limit()});
    return o;
}

}  // namespace

QL_MODULE("quor_lumbrel.core.snapshots.snapshot_scans.drift_metrics_scan", m) {
    ql::def(m, "calculate_drift_measures", &calculate_drift_measures, nb::arg("snapshot"), nb::arg("features"),
            nb::arg("drift_functions"), nb::arg("log"), nb::arg("kwargs"));
    ql::def(m, "calculate_target_drift_measures", &calculate_target_drift_measures, nb::arg("snapshot"),
            nb::arg("drift_functions"), nb::arg("log"), nb::arg("kwargs"));
    ql_drift::define(m, "feature_drift");
    nb::object none_pair = nb::make_tuple(false, false);
    ql_quality::build_scan(
        m,
        {kMod, "DriftMetricScan", "scan_drift_metrics", "DRIFT_METRICS",
         "Scan for drift issues. This scans for issues in drift of features between the base dataset and the "
         "comparison dataset and in the snapshot.",
         "kwargs"},
        {}, options(true), &drift_execute, &parameters,
        {{"test_metrics", ql::function("test_metrics", "DriftMetricScan.test_metrics", kMod,
                                       [](nb::handle dm, nb::handle calc, nb::handle lookup, nb::handle ignore) {
                                           return test_features(dm, calc, lookup, ignore, "feature_drift", nb::handle());
                                       },
                                       nb::arg("drift_measures"), nb::arg("calculated_measures"),
                                       nb::arg("threshold_lookup") = nb::none(),
                                       nb::arg("ignore_thresholds") = none_pair)}});
    ql_quality::build_scan(
        m,
        {kMod, "TargetDriftMetricScan", "scan_target_drift_metrics", "DRIFT_METRICS",
         "Scan for target drift issues. This scans for issues in drift of a target feature between the base dataset "
         "and a comparison dataset.",
         "kwargs"},
        {}, options(false), &target_execute, &parameters,
        {{"test_metrics", ql::function("test_metrics", "TargetDriftMetricScan.test_metrics", kMod,
                                       [](nb::handle target, nb::handle dm, nb::handle calc, nb::handle lookup,
                                          nb::handle ignore) {
                                           return test_features(dm, calc, lookup, ignore, "target_drift", target);
                                       },
                                       nb::arg("target_name"), nb::arg("drift_measures"), nb::arg("calculated_measures"),
                                       nb::arg("threshold_lookup") = nb::none(),
                                       nb::arg("ignore_thresholds") = none_pair)}});
}
