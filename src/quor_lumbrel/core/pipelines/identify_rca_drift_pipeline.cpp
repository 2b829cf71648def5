// quor_lumbrel.core.pipelines.identify_rca_drift_pipeline: root-cause search
// for feature and target drift, and the common histogram breakpoints of a
// feature over two datasets.
//
// One drift tree grows per feature, measure and side. The frames are the
// same for all trees, so they are made once per run. Each side of a measure keeps its own
// issue aggregate, so the issues of the second side are counted as found.
// Left as None, bounds and flags take each measure's side: a distance is
// searched above 0.2, a p-value below 0.05. The target search
// records every rule each tree finds: a rule already numbered keeps its
// number, and a later tree that finds it critical still reports it.
#include "quor_lumbrel/core/pipelines/metric_tests.h"
#include "quor_lumbrel/core/pipelines/rca_search.h"
#include "ql/kernel_glue.h"
#include "ql/search_memos.h"
#include "ql/module.h"
#include "ql/state.h"
#include "quor_lumbrel/core/pipelines/pipeline_hints.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref algorithms{"algorithms", "quor_lumbrel.core.algorithms"};
    ql::Ref DataBackend{"DataBackend", "quor_lumbrel.core.datasets", "DataBackend"};
    ql::Ref Pipeline{"Pipeline", "quor_lumbrel.core.pipelines.pipeline", "Pipeline"};
    ql::Ref Step{"Step", "quor_lumbrel.core.pipelines.step", "Step"};
    ql::Ref utils{"utils", "quor_lumbrel.core.datasets.utils"};
    ql::Ref RCAFeatureDriftSegmentsStep{"RCAFeatureDriftSegmentsStep"};
    ql::Ref RCATargetDriftSegmentsStep{"RCATargetDriftSegmentsStep"};
};
ql::ModuleState<State> S("quor_lumbrel.core.pipelines.identify_rca_drift_pipeline");
}  // namespace

namespace {
namespace nb = nanobind;
using quor::metric_tests::call_kw;
using quor::metric_tests::merged;



void search(nb::handle self, bool target, nb::handle log, nb::handle pipeline) {
    pipeline.attr("add_tag")(target ? "RCATargetDriftSegmentsStep - segments with target drift above/below a threshold."
                                    : "RCADriftSegmentsStep - find measures below or below a threshold");
    nb::object base = self.attr("base_dataset"), comparison = self.attr("comparison_dataset");
    const bool pandas = base.attr("data_backend").equal(
        S.DataBackend().attr("PANDAS"));
    quor::rca::DriftSearch s;
    s.tree_cls = S.algorithms().attr(pandas ? "QuorDriftDecisionTreePandas"
                                                                     : "QuorDriftDecisionTreeDataset");
    if (pandas) {
        nb::object label = target ? nb::object(base.attr("target_name")) : nb::none();
        s.data["x"] = quor::rca::frame_of(base, label);
        s.data["y"] = quor::rca::frame_of(comparison, label);
        nb::object cat_all = base.attr("categorical_features");
        nb::list categorical;
        for (nb::handle f : base.attr("feature_names"))
            if (ql::contains(cat_all, f)) categorical.append(f);
        s.data["continuous"] = base.attr("continuous_features");
        s.data["categorical"] = categorical;
    } else {
        s.data["base_dataset"] = base;
        s.data["comparison_dataset"] = comparison;
    }
    s.prefix = nb::str(target ? "target_drift_RCA_" : "feature_drift_RCA_");
    s.feature_log = target ? nullptr : "RCA drift scan for feature ";
    s.aggregate_lists_feature = target;
    // The pandas trees read the two frames and count natively, side by side;
    // so do the trees over a classic Spark session's frames.
    s.side_by_side = pandas;
    s.bin_in_turn = pandas;
    if (!pandas) {
        s.thread_target = quor::rca::spark_tree_threads(nb::getattr(base, "_all_data", nb::none()));
        s.side_by_side = !s.thread_target.is_none();
        s.most_threads = quor::rca::kSparkDriftTreeThreads;
        nb::object holds = nb::getattr(base, "_holds_rows_on_driver", nb::none());
        const bool held = !holds.is_none() &&
                          ql::truth(holds(nb::getattr(comparison, "_all_data", nb::none()), base.attr("feature_names")));
        s.columns_at_once = held ? quor::rca::kSparkDriftHeldColumnsAtOnce : quor::rca::kSparkDriftColumnsAtOnce;
        s.by_cores = false;
        s.rows_beside_test = true;
    }
    // No common breakpoints: every segment's sides are binned on their own
    // rows, as the measure bins two samples, so a segment's score is the
    // measure of the segment's rows (bins drawn over all rows would be too
    // fine for a small segment and inflate its distance).
    s.per_feature = [&](nb::handle feature) {
        nb::object categorical = target ? nb::object(base.attr("target_categorical"))
                                        : nb::object(base.attr("is_categorical_feature")(feature));
        nb::dict args;
        args["score_feature"] = feature, args["breakpoints"] = nb::none(), args["is_categorical"] = categorical;
        return args;
    };
    nb::list scanned;
    if (target) {
        log.attr("info")("RCA target drift scan.");
        scanned.append(base.attr("target_name"));
    } else {
        scanned = ql::to_list(self.attr("features"));
    }
    quor::rca::run_drift_search(self, log, pipeline, s, scanned);
    // the Spark trees' threads freed their depths' values and rows last, and
    // the tables their depths shared go now
    if (!pandas) {
        ql::search_ended();
        ql::trim_freed_memory_now();
    }
}

// ---- the two pipelines ----

void rca_init(nb::handle self, bool target, nb::handle pipeline, nb::handle store, nb::handle base_dataset,
              nb::handle comparison_dataset, nb::handle threshold_lower, nb::handle threshold_upper,
              nb::handle ignore_lower, nb::handle ignore_upper, nb::handle threshold_lookup, nb::handle min_segment_size,
              nb::handle drift_measures, nb::handle features, nb::handle encoders, nb::handle find_most_granular,
              nb::kwargs kwargs) {
    quor::rca::drift_rca_init(self, S.Pipeline(), target ? S.RCATargetDriftSegmentsStep() : S.RCAFeatureDriftSegmentsStep(), !target, pipeline, store,
                           base_dataset, comparison_dataset, threshold_lower, threshold_upper, ignore_lower, ignore_upper,
                           threshold_lookup, min_segment_size, drift_measures, features, encoders, find_most_granular,
                           kwargs);
}

nb::object build_step(nb::handle m, nb::handle step_base, bool target) {
    nb::object none = nb::none();
    auto a = [](const char *n) { return nb::arg(n).none(); };
    ql::Class c(target ? "RCATargetDriftSegmentsStep" : "RCAFeatureDriftSegmentsStep", m);
    c.base(step_base);
    c.doc(target ? "A step that searches the segments whose target drifted between the base and the comparison "
                   "dataset: a drift tree per measure and side, its segments recorded as issues and segments of "
                   "the pipeline."
                 : "A step that searches the segments in which a feature drifted between the base and the comparison "
                   "dataset: a drift tree per feature, measure and side, its segments recorded as issues and "
                   "segments of the pipeline.");
    if (target) {
        c.method("__init__",
                 [](nb::handle self, nb::handle b, nb::handle cmp, nb::handle size, nb::handle depth, nb::handle tl,
                    nb::handle tu, nb::handle lookup, nb::handle iu, nb::handle il, nb::handle enc, nb::handle dm,
                    nb::handle fmg, nb::kwargs kw) {
                     quor::rca::drift_step_init(self, false, b, cmp, size, depth, tl, tu, lookup, iu, il, enc, dm, nb::none(), fmg, kw);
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
                     quor::rca::drift_step_init(self, true, b, cmp, size, depth, tl, tu, lookup, iu, il, enc, dm, features, fmg, kw);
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
    c.base(S.Pipeline())
        .attr("TYPE", nb::str(target ? "identify-target-drift" : "identify-feature-drift"))
        .doc("Pipeline automatically finds segments in the data where there is feature drift");
    // Left as None, each measure is searched on the side where its drift
    // shows: a distance above 0.2, a p-value below 0.05.
    if (target) {
        c.method("__init__",
                 [](nb::handle self, nb::handle pipeline, nb::handle store, nb::handle b, nb::handle cmp, nb::handle tl,
                    nb::handle tu, nb::handle il, nb::handle iu, nb::handle lookup, nb::handle size, nb::handle dm,
                    nb::handle enc, nb::handle fmg, nb::kwargs kw) {
                     rca_init(self, true, pipeline, store, b, cmp, tl, tu, il, iu, lookup, size, dm, nb::none(), enc, fmg, kw);
                 },
                 nb::arg("self"), a("pipeline") = none, a("store") = none, a("base_dataset") = none,
                 a("comparison_dataset") = none, a("threshold_lower") = none, a("threshold_upper") = none,
                 a("ignore_lower_threshold") = none, a("ignore_upper_threshold") = none, a("threshold_lookup") = none,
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
                 a("comparison_dataset") = none, a("threshold_lower") = none, a("threshold_upper") = none,
                 a("ignore_lower_threshold") = none, a("ignore_upper_threshold") = none, a("threshold_lookup") = none,
                 a("min_segment_size") = none, a("drift_measures") = none, a("features") = none, a("encoders") = none,
                 a("find_most_granular") = false, nb::arg("kwargs"));
    }
    return c.build();
}

}  // namespace

QL_MODULE("quor_lumbrel.core.pipelines.identify_rca_drift_pipeline", m) {
    nb::object step = S.Step.get();
    m.attr("RCAFeatureDriftSegmentsStep") = build_step(m, step, false);
    m.attr("RCATargetDriftSegmentsStep") = build_step(m, step, true);
    m.attr("IdentifyFeatureDriftIssuesRCA") = build_rca(m, false);
    m.attr("IdentifyTargetDriftIssuesRCA") = build_rca(m, true);
    // The dataset utility's Scott rule gives the same grid; one implementation
    // keeps the two from drifting apart.
    ql::def(m, "calculate_breakpoints", [](nb::handle base_dataset, nb::handle comparison_dataset, nb::handle name) {
        return S.utils().attr("calculate_histogram_bin_breakpoints")(
            nb::arg("base_dataset") = base_dataset, nb::arg("comparison_dataset") = comparison_dataset,
            nb::arg("feature_name") = name);
    }, nb::arg("base_dataset"), nb::arg("comparison_dataset"), nb::arg("name"),
       "The common histogram breakpoints of a feature over two datasets (the dataset utilities' "
       "`calculate_histogram_bin_breakpoints`).");
    quor::pipelines::fill_pipeline_hints(m);
}
