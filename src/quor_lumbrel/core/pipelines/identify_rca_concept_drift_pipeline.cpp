// quor_lumbrel.core.pipelines.identify_rca_concept_drift_pipeline: segments
// in which the relation between a feature and the target changed between a
// base and a comparison dataset, found by concept-drift trees.
//
// Both frames are built once per run and carry the target under the base
// dataset's name, placed by position. Each side of a measure keeps its own
// issue aggregate, so the issues of the second side are counted as found.
#include "quor_lumbrel/core/pipelines/rca_search.h"
#include "ql/module.h"
#include "ql/state.h"
#include "quor_lumbrel/core/pipelines/pipeline_hints.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    // The third string picks an attribute of the module named by the second, so this reference
    // yields the class itself.
    ql::Ref Pipeline{"Pipeline", "quor_lumbrel.core.pipelines.pipeline", "Pipeline"};
    ql::Ref QuorConceptDriftDecisionTree{"QuorConceptDriftDecisionTree", "quor_lumbrel.core.algorithms", "QuorConceptDriftDecisionTree"};
    ql::Ref Step{"Step", "quor_lumbrel.core.pipelines.step", "Step"};
    // Named without a module path, as the class is made by this module. It is asked for only when
    // an `IdentifyConceptDriftIssuesRCA` is constructed, by which time the class has been set
    // below.
    ql::Ref RCAConceptDriftSegmentsStep{"RCAConceptDriftSegmentsStep"};
};
ql::ModuleState<State> S("quor_lumbrel.core.pipelines.identify_rca_concept_drift_pipeline");
}  // namespace

namespace {
namespace nb = nanobind;



// Describes the search in a DriftSearch and leaves the tree building and recording to
// run_drift_search. Extra keyword arguments are accepted and ignored.
void step_execute(nb::handle self, nb::handle log, nb::handle pipeline, nb::kwargs) {
    pipeline.attr("add_tag")("RCAConceptDriftSegmentsStep - find measures below or below a threshold");
    nb::object base = self.attr("base_dataset"), comparison = self.attr("comparison_dataset");
    nb::object target = base.attr("target_name");
    quor::rca::DriftSearch s;
    s.tree_cls = S.QuorConceptDriftDecisionTree.get();
    // The base dataset is side "x" and the comparison dataset side "y"; exchanging them would
    // exchange the sides of the measures.
    s.data["x"] = quor::rca::frame_of(base, target);
    s.data["y"] = quor::rca::frame_of(comparison, target);
    // Feature kinds are read from the base dataset alone, so a feature is treated by its kind
    // there even if the comparison dataset lists it differently.
    s.data["categorical"] = base.attr("categorical_features");
    s.data["continuous"] = base.attr("continuous_features");
    s.data["target_feature"] = target;
    s.prefix = nb::str("concept_drift_RCA_");
    s.feature_log = "RCA concept drift scan for feature ";
    // Supplies the arguments that vary by feature, while the target in s.data stays the same for
    // all of them. Each call makes a new dict, so nothing carries over from one feature to the
    // next.
    s.per_feature = [](nb::handle feature) {
        nb::dict args;
        args["score_feature"] = feature;
        return args;
    };
    quor::rca::run_drift_search(self, log, pipeline, s, self.attr("features"));
}

}  // namespace

QL_MODULE("quor_lumbrel.core.pipelines.identify_rca_concept_drift_pipeline", m) {
    nb::object none = nb::none();
    // The none() flag lets callers pass None explicitly, also where the default is something else,
    // such as max_tree_depth with 5.
    auto a = [](const char *n) { return nb::arg(n).none(); };
    // base_dataset and comparison_dataset have no default and are therefore required here, whereas
    // the pipeline class below gives both None.
    m.attr("RCAConceptDriftSegmentsStep") = ql::Class("RCAConceptDriftSegmentsStep", m)
        .base(S.Step.get())
        .doc("A step that searches the segments in which the relation between a feature and the target changed "
             "between the base and the comparison dataset: a concept-drift tree per feature, measure and side, "
             "its segments recorded as issues and segments of the pipeline.")
        .method("__init__", [](nb::handle self, nb::handle b, nb::handle cmp, nb::handle size, nb::handle depth, nb::handle tl,
                               nb::handle tu, nb::handle lookup, nb::handle iu, nb::handle il, nb::handle enc, nb::handle dm,
                               nb::handle features, nb::handle fmg, nb::kwargs kw) {
                    // Keep the order in step with the argument list: ignore_upper precedes
                    // ignore_lower here, while the pipeline's constructor takes the lower flag
                    // first. All are nb::handle, so the compiler would not notice a swap.
                    quor::rca::drift_step_init(self, true, b, cmp, size, depth, tl, tu, lookup, iu, il, enc, dm, features, fmg, kw,
                                            "CONCEPT_DRIFT_MEASURES");
                }, nb::arg("self"), a("base_dataset"), a("comparison_dataset"),
                a("min_segment_size") = none, a("max_tree_depth") = 5, a("threshold_lower") = 0.5,
                a("threshold_upper") = 1.0, a("threshold_lookup") = none, a("ignore_upper") = false,
                a("ignore_lower") = false, a("encoders") = none, a("drift_measures_list") = none, a("features") = none,
                a("find_most_granular") = false, nb::arg("kwargs"))
        .method("execute", &step_execute, nb::arg("self"), nb::arg("log"), nb::arg("pipeline"), nb::arg("kwargs"))
        .build();
    // Left as None, each distance is searched above 0.2, where concept
    // drift shows.
    m.attr("IdentifyConceptDriftIssuesRCA") =
        ql::Class("IdentifyConceptDriftIssuesRCA", m)
            .base(S.Pipeline())
            .attr("TYPE", nb::str("identify-concept-drift"))
            .doc("Pipeline automatically finds segments in the data where there is concept drift")
            .method("__init__",
                    [](nb::handle self, nb::handle pipeline, nb::handle store, nb::handle b, nb::handle cmp, nb::handle tl,
                       nb::handle tu, nb::handle il, nb::handle iu, nb::handle lookup, nb::handle size, nb::handle dm,
                       nb::handle features, nb::handle enc, nb::handle fmg, nb::kwargs kw) {
                        // The shared initialiser receives the base class and the step class as
                        // objects, so it can serve this pipeline without naming either. The
                        // thresholds are passed on as given, None included.
                        quor::rca::drift_rca_init(self, S.Pipeline(), S.RCAConceptDriftSegmentsStep(), true, pipeline, store, b, cmp, tl, tu, il, iu,
                                               lookup, size, dm, features, enc, fmg, kw);
                    },
                    nb::arg("self"), a("pipeline") = none, a("store") = none,
                    a("base_dataset") = none, a("comparison_dataset") = none, a("threshold_lower") = none,
                    a("threshold_upper") = none, a("ignore_lower_threshold") = none, a("ignore_upper_threshold") = none,
                    a("threshold_lookup") = none, a("min_segment_size") = none, a("drift_measures") = none,
                    a("features") = none, a("encoders") = none, a("find_most_granular") = false, nb::arg("kwargs"))
            .build();
    // Runs after both classes are set, since the module is all it is given.
    quor::pipelines::fill_pipeline_hints(m);
}
