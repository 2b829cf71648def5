// quor_lumbrel.core.pipelines.identify_pipeline_auto: the bias-source pipeline
// over segments that segment trees find.
#include "ql/module.h"
#include "quor_lumbrel/core/pipelines/identify_common.h"
#include "quor_lumbrel/core/pipelines/leakage_pipelines.h"
#include "ql/state.h"
#include "quor_lumbrel/core/pipelines/pipeline_hints.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    // Read during import for the default measures of `IdentifyBiasSourcesAuto`.
    ql::Ref measures{"measures", "quor_lumbrel.core.measures"};
    ql::Ref np{"np", "numpy"};
};
ql::ModuleState<State> S("quor_lumbrel.core.pipelines.identify_pipeline_auto");
}  // namespace

namespace {
namespace nb = nanobind;
using namespace quor::identify;

// There are no grouping arguments, because the tree step finds the segments itself. Given steps
// replace all five defaults, and train_model_segment, cutoff and min_cluster_size then have no
// effect here.
void init(nb::handle self, nb::object pipeline, nb::object identify_model, nb::object train_model_segment,
          nb::object steps, nb::object store, nb::object fit_metrics, nb::object bias_metric, nb::object cutoff,
          nb::object random_seed, nb::object min_cluster_size, nb::object cc, nb::object catcat, nb::object bincont,
          nb::object catcont, nb::kwargs kwargs) {
    set_measures(self, cc, catcat, bincont, catcont);
    // Has to happen before fit_segment_step is called below, which receives the pipeline and not
    // the model or metrics.
    set_model_and_metrics(self, identify_model, fit_metrics, bias_metric, random_seed);
    // None and an empty list both select the default steps.
    if (!ql::truth(steps)) {
        nb::object step_mod = steps_module();
        nb::list l;
        // min_cluster_size is the row limit of the trees and is passed on to the profiler and the
        // protected-group statistics: a value of 500 gives all three 500. The other tree limits
        // are constants. The tree step takes the four measures by keyword, so their order here
        // does not matter.
        l.append(step_mod.attr("GetTreeSegmentLabelStep")(
            nb::arg("proxy_threshold") = 0.5, nb::arg("skew_threshold") = 0.2, nb::arg("correlation_threshold") = 0.2,
            nb::arg("group_threshold") = min_cluster_size, nb::arg("max_tree_depth") = 5,
            nb::arg("continuous_continuous_measure") = cc, nb::arg("categorical_categorical_measure") = catcat,
            nb::arg("categorical_continuous_measure") = catcont, nb::arg("binary_continuous_measure") = bincont));
        // The step is made while the pipeline holds its own model, and run below does not change
        // it afterwards.
        l.append(fit_segment_step(self, train_model_segment));
        l.append(step_mod.attr("RankBiasedSegmentsStep")(nb::arg("cutoff") = cutoff));
        l.append(step_mod.attr("ProfilerStep")(nb::arg("descriptive_metric") = S.np().attr("mean"),
                                        nb::arg("index_threshold") = 20, nb::arg("limited_features_threshold") = 0.2,
                                        nb::arg("group_threshold") = min_cluster_size));
        // The empty dict passes no measures on to this step; the caller's four go to the tree step
        // and, through set_measures, to the pipeline.
        l.append(protected_stats_step(min_cluster_size, nb::dict()));
        steps = l;
    }
    finish_init(self, pipeline, steps, store, kwargs);
}

// The parent's model is adopted by the pipeline only: the model-fit step
// keeps the model it was built with.
void run(nb::handle self) {
    // The returned model is not needed, as no step is updated with it. The call still has to come
    // before run_base, so that the run sees the adopted model on the pipeline.
    adopt_parent_model(self);
    run_base(self);
}

// ---------------------------------------------------------------- leakage over tree segments

namespace lp = quor::leakage_pipelines;

// Takes no limits: 0.9 and 1000 rows are constants for both leakage steps. A caller who wants
// others has to supply the steps, in which case issue_metric is only stored on the pipeline and
// not handed to them.
void leak_auto_init(nb::handle self, nb::object pipeline, nb::object steps, nb::object store, nb::object issue_metric,
                    nb::object random_seed, nb::kwargs kwargs) {
    // Settled before the attribute and the steps are made, so all of them share one function even
    // when None was passed.
    if (!ql::truth(issue_metric)) issue_metric = lp::corrcoef();
    self.attr("issue_metric") = issue_metric;
    self.attr("random_seed") = random_seed;
    if (!ql::truth(steps)) {
        nb::list l;
        // The proxy limit is 0.6 here against 0.5 in the bias search above. No measures are
        // passed, so the tree step falls back on its own defaults.
        l.append(steps_module().attr("GetTreeSegmentLabelStep")(
            nb::arg("proxy_threshold") = 0.6, nb::arg("skew_threshold") = 0.2, nb::arg("correlation_threshold") = 0.2,
            nb::arg("group_threshold") = 1000, nb::arg("max_tree_depth") = 5));
        // The limits are wrapped as Python numbers because the helper takes Python objects, as it
        // does for constructor arguments elsewhere. They also appear in the class doc as "above
        // 0.9 in segments of at least 1000 rows", so change both together.
        l.append(lp::fixed_leakage_step("TargetLeakageStep", issue_metric, nb::float_(0.9), nb::int_(1000)));
        l.append(lp::fixed_leakage_step("DemographicLeakageStep", issue_metric, nb::float_(0.9), nb::int_(1000)));
        steps = l;
    }
    lp::finish(self, pipeline, steps, store, kwargs, "IdentifyDataLeakageAuto");
}

}  // namespace

QL_MODULE("quor_lumbrel.core.pipelines.identify_pipeline_auto", m) {
    // Fetched once during import; the four functions taken from it below become fixed default
    // values.
    nb::object measures = S.measures.get();
    ql::Class c("IdentifyBiasSourcesAuto", m);
    c.base(pipeline_class());
    namespace doc = quor::pipeline_docs;
    // The class doc is one line here, and the parameters are described in the doc of `__init__`.
    c.doc("Pipeline that automatically segments the training dataset and evaluates each segment for bias.");
    std::string init_doc =
        std::string("Sets up the search for the sources of bias over tree segments.\n\n"
                    "The segments are the leaves of segment trees grown on the training rows; each is then "
                    "evaluated, ranked and profiled as in `IdentifyBiasSources`.\n\nParameters\n----------\n") +
        doc::param_parent_search + doc::param_search_model + doc::param_steps_store + doc::param_bias_ranking +
        "random_seed : int, default 4\n"
        "    the seed of the random splits.\n"
        "min_cluster_size : int, default 1000\n"
        "    the fewest rows of a segment.\n" +
        doc::param_association_measures + doc::param_kwargs;
    // Entries go to init by position. min_cluster_size stands before the measures, unlike in
    // `IdentifyBiasSources`, and the binary-continuous measure comes before the
    // categorical-continuous one. A swap would compile, since these parameters are all nb::object.
    c.method("__init__", &init, nb::arg("self"), nb::arg("pipeline") = nb::none(),
             nb::arg("identify_model") = nb::none(), nb::arg("train_model_segment") = false,
             nb::arg("steps") = nb::none(), nb::arg("store") = nb::none(), nb::arg("fit_metrics") = nb::none(),
             nb::arg("bias_metric") = nb::none(), nb::arg("cutoff") = 0.4, nb::arg("random_seed") = 4,
             nb::arg("min_cluster_size") = 1000,
             nb::arg("continuous_continuous_measure") = measures.attr("pearsons"),
             nb::arg("categorical_categorical_measure") = measures.attr("cramersv"),
             nb::arg("binary_continuous_measure") = measures.attr("pointbiserial"),
             nb::arg("categorical_continuous_measure") = measures.attr("rankbiserial"), nb::arg("kwargs"),
             init_doc.c_str());
    add_common_methods(c);
    c.method("run", &run, nb::arg("self"),
             "Runs the pipeline (see `Pipeline.run`) with the parent pipeline's model, when it has one, in place of "
             "its own; the steps keep the model they were made with.");
    m.attr("IdentifyBiasSourcesAuto") = c.build();

    ql::Class a("IdentifyFeatureLeakPipelineAuto", m);
    a.base(pipeline_class());
    // Differs from the TYPE of the cluster-based leakage pipelines by the "-auto" ending.
    a.attr("TYPE", nb::str("identify-feature-leak-auto"));
    std::string leak_doc =
        std::string("A search for data leakage over the segments segment trees find: per segment and feature, how "
                    "strongly one relation metric ties the feature to the target and to the protected attribute "
                    "(above 0.9 in segments of at least 1000 rows).\n\n"
                    "Parameters\n----------\n"
                    "pipeline : Pipeline, default None\n"
                    "    the parent pipeline; its store is the parent store.\n") +
        doc::param_steps_store + doc::param_issue_metric +
        "random_seed : int, default 4\n"
        "    kept as `random_seed`.\n" +
        doc::param_kwargs;
    a.doc(leak_doc.c_str());
    // Only the metric and the seed can be set besides the usual pipeline arguments; the seed is
    // stored and not passed to the default steps.
    a.method("__init__", &leak_auto_init, nb::arg("self"), nb::arg("pipeline") = nb::none(),
             nb::arg("steps") = nb::none(), nb::arg("store") = nb::none(), nb::arg("issue_metric") = nb::none(),
             nb::arg("random_seed") = 4, nb::arg("kwargs"));
    lp::add_getters(a, &lp::both_row_lists, lp::both_row_lists_doc);
    m.attr("IdentifyFeatureLeakPipelineAuto") = a.build();
    // Comes last because it is given only the module, on which both classes must already be set.
    quor::pipelines::fill_pipeline_hints(m);
}
