// quor_lumbrel.core.pipelines.identify_rca_drift_pipeline: root-cause search
// for feature and target drift, and the common histogram breakpoints of a
// feature over two datasets.
//
// One drift tree grows per feature, measure and side. The frames and a
// feature's breakpoints are the same for all of its trees, so they are made
// once per run and once per feature. Each side of a measure keeps its own
// issue aggregate, so the issues of the second side are counted as found.
// A p-value measure is searched on the other side of the bound: where a
// distance drifts above it, a p-value drifts below it. The target search
// records every rule each tree finds: a rule already numbered keeps its
// number, and a later tree that finds it critical still reports it.
#include "quor_lumbrel/core/pipelines/metric_tests.h"
#include "quor_lumbrel/core/pipelines/rca_search.h"
#include "ql/module.h"

namespace {
namespace nb = nanobind;
using ql_metric_tests::call_kw;
using ql_metric_tests::merged;

nb::handle g_pipeline, g_feature_step, g_target_step;

void step_init(nb::handle self, bool target, nb::handle base_dataset, nb::handle comparison_dataset,
               nb::handle min_segment_size, nb::handle max_tree_depth, nb::handle threshold_lower,
               nb::handle threshold_upper, nb::handle threshold_lookup, nb::handle ignore_upper, nb::handle ignore_lower,
               nb::handle encoders, nb::handle drift_measures_list, nb::handle features, nb::handle find_most_granular,
               nb::kwargs kwargs) {
    if (base_dataset.is_none() || comparison_dataset.is_none()) {
        nb::object msg = nb::str("A ") + nb::str(self.type().attr("__name__")) +
                         nb::str(" object needs base and comparison dataset object to read data from.");
        PyErr_SetObject(PyExc_ValueError, msg.ptr());
        throw nb::python_error();
    }
    ql_rca::refuse_both_ignored(ignore_lower, ignore_upper);
    self.attr("base_dataset") = base_dataset;
    self.attr("comparison_dataset") = comparison_dataset;
    self.attr("threshold_interval") = nb::make_tuple(threshold_lower, threshold_upper);
    self.attr("group_threshold") = min_segment_size;
    self.attr("max_tree_depth") = max_tree_depth;
    self.attr("threshold_lookup") = threshold_lookup;
    self.attr("ignore_lower") = ignore_lower;
    self.attr("ignore_upper") = ignore_upper;
    self.attr("encoders") = encoders;
    self.attr("measures_list") = drift_measures_list;
    self.attr("find_most_granular") = find_most_granular;
    self.attr("kwargs") = kwargs;
    if (!target)
        self.attr("features") = features.is_none() ? nb::object(base_dataset.attr("feature_names")) : nb::borrow(features);
}

// A dataset's rows as the pandas tree reads them; the target search adds the
// target under the base dataset's name, which the tree scores in both frames.
nb::object frame_of(nb::handle ds, nb::handle target_label) {
    nb::object frame = ql::imp("pandas").attr("DataFrame")(nb::arg("data") = ds.attr("features"),
                                                          nb::arg("columns") = ds.attr("feature_names"));
    if (!target_label.is_none())
        frame.attr("__setitem__")(target_label, ql::imp("numpy").attr("asarray")(ds.attr("target")));
    return frame;
}

void search(nb::handle self, bool target, nb::handle log, nb::handle pipeline) {
    pipeline.attr("add_tag")(target ? "RCATargetDriftSegmentsStep - segments with target drift above/below a threshold."
                                    : "RCADriftSegmentsStep - find measures below or below a threshold");
    nb::object base = self.attr("base_dataset"), comparison = self.attr("comparison_dataset");
    auto sides = ql_rca::sides(ql::truth(self.attr("ignore_lower")), ql::truth(self.attr("ignore_upper")));
    ql_rca::Numbering numbers;
    nb::dict aggregates;  // (measure name, issue name) -> aggregate
    const bool pandas = base.attr("data_backend").equal(
        ql::imp("quor_lumbrel.core.datasets").attr("DataBackend").attr("PANDAS"));
    nb::object algorithms = ql::imp("quor_lumbrel.core.algorithms");
    nb::object tree_cls = algorithms.attr(pandas ? "QuorDriftDecisionTreePandas" : "QuorDriftDecisionTreeDataset");
    nb::dict data;  // the tree's data arguments, the same for every tree of the run
    if (pandas) {
        nb::object label = target ? nb::object(base.attr("target_name")) : nb::none();
        data["x"] = frame_of(base, label);
        data["y"] = frame_of(comparison, label);
        nb::object cat_all = base.attr("categorical_features");
        nb::list categorical;
        for (nb::handle f : base.attr("feature_names"))
            if (ql::contains(cat_all, f)) categorical.append(f);
        data["continuous"] = base.attr("continuous_features");
        data["categorical"] = categorical;
    } else {
        data["base_dataset"] = base;
        data["comparison_dataset"] = comparison;
    }
    nb::list scanned;
    if (target) {
        log.attr("info")("RCA target drift scan.");
        scanned.append(base.attr("target_name"));
    } else {
        scanned = ql::to_list(self.attr("features"));
    }
    nb::object info = log.attr("info");
    nb::object prefix = nb::str(target ? "target_drift_RCA_" : "feature_drift_RCA_");
    nb::object encoders = self.attr("encoders");
    nb::object breakpoints_of = ql::imp("quor_lumbrel.core.datasets.utils").attr("calculate_histogram_bin_breakpoints");
    for (nb::handle feature : scanned) {
        if (!target) info(nb::str("RCA drift scan for feature ") + ql::to_str(feature));
        nb::object categorical = target ? nb::object(base.attr("target_categorical"))
                                        : nb::object(base.attr("is_categorical_feature")(feature));
        nb::object breakpoints = nb::none();
        const bool listed_categorical = !target && ql::contains(base.attr("categorical_features"), feature);
        if (target ? !ql::truth(categorical) : !listed_categorical) {
            breakpoints = target ? ql_rca::target_grid(base, comparison)
                                 : breakpoints_of(nb::arg("base_dataset") = base, nb::arg("comparison_dataset") = comparison,
                                                  nb::arg("feature_name") = feature);
            if (ql::truth(log.attr("isEnabledFor")(10)))
                log.attr("debug")(nb::str("Calculated breakpoints for ") + ql::to_str(feature) + nb::str(" - ") +
                                  ql::to_str(breakpoints));
        }
        for (nb::handle measure : self.attr("measures_list")) {
            nb::object name = measure.attr("__name__");
            info(nb::str("Measure = ") + ql::to_str(name));
            nb::object interval = ql_rca::interval_for(self.attr("threshold_lookup"), name, self.attr("threshold_interval"));
            const bool p_value = ql_rca::is_p_value(measure);
            for (const auto &asked : sides) {
                // a p-value drifts low: the drift side of the bound is below it
                const bool maximize = p_value ? !asked.maximize : asked.maximize;
                nb::object threshold = interval[nb::int_(asked.bound)];
                nb::dict config;
                config["score_feature"] = feature, config["threshold"] = threshold;
                config["min_samples"] = ql_rca::min_samples(self.attr("group_threshold"));
                config["measure"] = measure, config["maximize"] = nb::bool_(maximize);
                config["find_most_granular"] = self.attr("find_most_granular");
                config["breakpoints"] = breakpoints, config["is_categorical"] = categorical;
                config["max_tree_depth"] = self.attr("max_tree_depth");
                if (!encoders.is_none()) config["encoders"] = encoders;
                info(nb::str("Searching for segments ") + nb::str(maximize ? "above" : "below") +
                     nb::str(" the threshold ") + ql::to_str(ql::builtin("float")(threshold)));
                const std::string tree_name = nb::cast<std::string>(ql::to_str(tree_cls.attr("__name__")));
                nb::object tree = call_kw(tree_cls, merged(tree_name.c_str(), merged(tree_name.c_str(), data, config),
                                                           self.attr("kwargs")));
                nb::object issue_name = prefix + nb::str(maximize ? "above_threshold" : "below_threshold");
                nb::object key = nb::make_tuple(name, issue_name);
                nb::object aggregate;
                if (aggregates.contains(key)) aggregate = aggregates[key];
                else aggregate = aggregates[key] = ql_rca::new_aggregate(pipeline, issue_name, nb::none(), measure, interval);
                if (target) aggregate.attr("features").attr("add")(feature);
                ql_rca::record_tree(tree, numbers, pipeline, issue_name, interval, aggregate, nb::none(), measure, feature);
            }
        }
    }
}

// ---- the two pipelines ----

void rca_init(nb::handle self, bool target, nb::handle pipeline, nb::handle store, nb::handle base_dataset,
              nb::handle comparison_dataset, nb::handle threshold_lower, nb::handle threshold_upper,
              nb::handle ignore_lower, nb::handle ignore_upper, nb::handle threshold_lookup, nb::handle min_segment_size,
              nb::handle drift_measures, nb::handle features, nb::handle encoders, nb::handle find_most_granular,
              nb::kwargs kwargs) {
    nb::object size = nb::borrow(min_segment_size);
    if (size.is_none()) size = nb::float_(std::ceil(0.02 * ql::to_double(base_dataset.attr("number_of_samples"))));
    self.attr("min_segment_size") = size;
    nb::dict skw;
    skw["base_dataset"] = base_dataset, skw["comparison_dataset"] = comparison_dataset, skw["min_segment_size"] = size;
    skw["threshold_lower"] = threshold_lower, skw["threshold_upper"] = threshold_upper;
    skw["threshold_lookup"] = threshold_lookup, skw["ignore_upper"] = ignore_upper, skw["ignore_lower"] = ignore_lower;
    skw["encoders"] = encoders, skw["drift_measures_list"] = drift_measures;
    if (!target) skw["features"] = features;
    skw["find_most_granular"] = find_most_granular;
    const char *step_name = target ? "RCATargetDriftSegmentsStep" : "RCAFeatureDriftSegmentsStep";
    nb::object step = call_kw(target ? g_target_step : g_feature_step, merged(step_name, skw, kwargs));
    nb::list steps;
    steps.append(step);
    nb::object parent = ql::truth(pipeline) ? nb::borrow(pipeline) : nb::object(nb::none());
    nb::dict own;
    own["steps"] = steps, own["store"] = ql_rca::choose_store(store, parent), own["parent_pipeline"] = pipeline;
    call_kw(g_pipeline.attr("__init__"), merged("Pipeline.__init__", own, kwargs), nb::make_tuple(self));
}

nb::object build_step(nb::handle m, nb::handle step_base, bool target) {
    nb::object none = nb::none();
    auto a = [](const char *n) { return nb::arg(n).none(); };
    ql::Class c(target ? "RCATargetDriftSegmentsStep" : "RCAFeatureDriftSegmentsStep", m);
    c.base(step_base);
    if (target) {
        c.method("__init__",
                 [](nb::handle self, nb::handle b, nb::handle cmp, nb::handle size, nb::handle depth, nb::handle tl,
                    nb::handle tu, nb::handle lookup, nb::handle iu, nb::handle il, nb::handle enc, nb::handle dm,
                    nb::handle fmg, nb::kwargs kw) {
                     step_init(self, true, b, cmp, size, depth, tl, tu, lookup, iu, il, enc, dm, nb::none(), fmg, kw);
                 },
                 nb::arg("self"), a("base_dataset"), a("comparison_dataset"), a("min_segment_size") = none,
                 a("max_tree_depth") = 5, a("threshold_lower") = 0.5, a("threshold_upper") = 1.0,
                 a("threshold_lookup") = none, a("ignore_upper") = false, a("ignore_lower") = false,
                 a("encoders") = none, a("drift_measures_list") = none, a("find_most_granular") = false,
                 nb::arg("kwargs"));
    } else {
        c.method("__init__",
                 [](nb::handle self, nb::handle b, nb::handle cmp, nb::handle size, nb::handle depth, nb::handle tl,
                    nb::handle tu, nb::handle lookup, nb::handle iu, nb::handle il, nb::handle enc, nb::handle dm,
                    nb::handle features, nb::handle fmg, nb::kwargs kw) {
                     step_init(self, false, b, cmp, size, depth, tl, tu, lookup, iu, il, enc, dm, features, fmg, kw);
                 },
                 nb::arg("self"), a("base_dataset"), a("comparison_dataset"), a("min_segment_size") = none,
                 a("max_tree_depth") = 5, a("threshold_lower") = 0.5, a("threshold_upper") = 1.0,
                 a("threshold_lookup") = none, a("ignore_upper") = false, a("ignore_lower") = false,
                 a("encoders") = none, a("drift_measures_list") = none, a("features") = none,
                 a("find_most_granular") = false, nb::arg("kwargs"));
    }
    c.method("execute", [target](nb::handle self, nb::handle log, nb::handle pipeline, nb::kwargs) {
        search(self, target, log, pipeline);
    }, nb::arg("self"), nb::arg("log"), nb::arg("pipeline"), nb::arg("kwargs"));
    return c.build();
}

nb::object build_rca(nb::handle m, bool target) {
    nb::object none = nb::none();
    auto a = [](const char *n) { return nb::arg(n).none(); };
    ql::Class c(target ? "IdentifyTargetDriftIssuesRCA" : "IdentifyFeatureDriftIssuesRCA", m);
    c.base(g_pipeline)
        .attr("TYPE", nb::str(target ? "identify-target-drift" : "identify-feature-drift"))
        .doc("Pipeline automatically finds segments in the data where there is feature drift");
    // Distances above 0.2 are drift (a p-value below it); the low side, where
    // the segments without drift lie, is not searched unless asked for.
    if (target) {
        c.method("__init__",
                 [](nb::handle self, nb::handle pipeline, nb::handle store, nb::handle b, nb::handle cmp, nb::handle tl,
                    nb::handle tu, nb::handle il, nb::handle iu, nb::handle lookup, nb::handle size, nb::handle dm,
                    nb::handle enc, nb::handle fmg, nb::kwargs kw) {
                     rca_init(self, true, pipeline, store, b, cmp, tl, tu, il, iu, lookup, size, dm, nb::none(), enc, fmg, kw);
                 },
                 nb::arg("self"), a("pipeline") = none, a("store") = none, a("base_dataset") = none,
                 a("comparison_dataset") = none, a("threshold_lower") = 0.0, a("threshold_upper") = 0.2,
                 a("ignore_lower_threshold") = true, a("ignore_upper_threshold") = false, a("threshold_lookup") = none,
                 a("min_segment_size") = none, a("drift_measures") = none, a("encoders") = none,
                 a("find_most_granular") = false, nb::arg("kwargs"));
    } else {
        c.method("__init__",
                 [](nb::handle self, nb::handle pipeline, nb::handle store, nb::handle b, nb::handle cmp, nb::handle tl,
                    nb::handle tu, nb::handle il, nb::handle iu, nb::handle lookup, nb::handle size, nb::handle dm,
                    nb::handle features, nb::handle enc, nb::handle fmg, nb::kwargs kw) {
                     rca_init(self, false, pipeline, store, b, cmp, tl, tu, il, iu, lookup, size, dm, features, enc, fmg, kw);
                 },
                 nb::arg("self"), a("pipeline") = none, a("store") = none, a("base_dataset") = none,
                 a("comparison_dataset") = none, a("threshold_lower") = 0.0, a("threshold_upper") = 0.2,
                 a("ignore_lower_threshold") = true, a("ignore_upper_threshold") = false, a("threshold_lookup") = none,
                 a("min_segment_size") = none, a("drift_measures") = none, a("features") = none, a("encoders") = none,
                 a("find_most_granular") = false, nb::arg("kwargs"));
    }
    return c.build();
}

}  // namespace

QL_MODULE("quor_lumbrel.core.pipelines.identify_rca_drift_pipeline", m) {
    g_pipeline = nb::object(ql::imp("quor_lumbrel.core.pipelines.pipeline").attr("Pipeline")).release();
    nb::object step = ql::imp("quor_lumbrel.core.pipelines.step").attr("Step");
    g_feature_step = build_step(m, step, false).release();
    m.attr("RCAFeatureDriftSegmentsStep") = g_feature_step;
    g_target_step = build_step(m, step, true).release();
    m.attr("RCATargetDriftSegmentsStep") = g_target_step;
    m.attr("IdentifyFeatureDriftIssuesRCA") = build_rca(m, false);
    m.attr("IdentifyTargetDriftIssuesRCA") = build_rca(m, true);
    // The dataset utility's Scott rule gives the same grid; one implementation
    // keeps the two from drifting apart.
    ql::def(m, "calculate_breakpoints", [](nb::handle base_dataset, nb::handle comparison_dataset, nb::handle name) {
        return ql::imp("quor_lumbrel.core.datasets.utils").attr("calculate_histogram_bin_breakpoints")(
            nb::arg("base_dataset") = base_dataset, nb::arg("comparison_dataset") = comparison_dataset,
            nb::arg("feature_name") = name);
    }, nb::arg("base_dataset"), nb::arg("comparison_dataset"), nb::arg("name"));
}
