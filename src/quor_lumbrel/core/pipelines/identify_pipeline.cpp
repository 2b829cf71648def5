// quor_lumbrel.core.pipelines.identify_pipeline: the bias-source pipeline over
// cluster and categorical-level segments.
#include "ql/module.h"
#include "quor_lumbrel/core/pipelines/identify_common.h"

namespace {
namespace nb = nanobind;
using namespace quor::identify;

nb::handle g_group_def_default;

void init(nb::handle self, nb::object pipeline, nb::object identify_model, nb::object train_model_segment,
          nb::object nr_groups, nb::object cluster_labels, nb::object group_def, nb::object steps, nb::object store,
          nb::object fit_metrics, nb::object bias_metric, nb::object cutoff, nb::object random_seed, nb::object cc,
          nb::object catcat, nb::object bincont, nb::object catcont, nb::object min_cluster_size, nb::kwargs kwargs) {
    set_model_and_metrics(self, identify_model, fit_metrics, bias_metric, random_seed);
    set_measures(self, cc, catcat, bincont, catcont);
    if (group_def.is(g_group_def_default)) group_def = ql::to_list(group_def);  // each pipeline its own list
    if (!ql::truth(steps)) {
        nb::object S = steps_module();
        nb::list l;
        l.append(S.attr("GetGroupLabelStep")(nb::arg("group_def") = group_def, nb::arg("nr_groups") = nr_groups,
                                             nb::arg("cluster_labels") = cluster_labels));
        l.append(fit_segment_step(self, train_model_segment));
        l.append(S.attr("RankBiasedSegmentsStep")(nb::arg("cutoff") = cutoff));
        l.append(S.attr("ProfilerStep")(nb::arg("descriptive_metric") = ql::imp("numpy").attr("mean"),
                                        nb::arg("index_threshold") = 20, nb::arg("limited_features_threshold") = 0.2,
                                        nb::arg("group_threshold") = 1000));
        nb::dict measures;
        measures["continuous_continuous_measure"] = cc;
        measures["categorical_categorical_measure"] = catcat;
        measures["binary_continuous_measure"] = bincont;
        measures["categorical_continuous_measure"] = catcont;
        l.append(protected_stats_step(min_cluster_size, measures));
        steps = l;
    }
    finish_init(self, pipeline, steps, store, kwargs);
}

// The parent's model is adopted by the pipeline and by every entry of its
// step list that carries a model.
void run(nb::handle self) {
    nb::object model = adopt_parent_model(self);
    if (!model.is_none())
        for (nb::handle step : self.attr("steps"))
            if (nb::hasattr(step, "model")) step.attr("model") = model;
    run_base(self);
}

nb::object algorithm_class_name(nb::handle self) {
    nb::object parent = self.attr("parent");
    return parent.is_none() ? nb::none() : nb::object(parent.attr("get_algorithm_class_name")());
}

}  // namespace

QL_MODULE("quor_lumbrel.core.pipelines.identify_pipeline", m) {
    nb::object measures = ql::imp("quor_lumbrel.core.measures");
    nb::list gd;
    gd.append("unsupervised");
    gd.append("feature_level");
    g_group_def_default = gd.release();
    ql::Class c("IdentifyBiasSources", m);
    c.base(pipeline_class());
    c.method("__init__", &init, nb::arg("self"), nb::arg("pipeline") = nb::none(),
             nb::arg("identify_model") = nb::none(), nb::arg("train_model_segment") = false,
             nb::arg("nr_groups") = nb::none(), nb::arg("cluster_labels") = nb::none(),
             nb::arg("group_def") = nb::borrow(g_group_def_default), nb::arg("steps") = nb::none(),
             nb::arg("store") = nb::none(), nb::arg("fit_metrics") = nb::none(), nb::arg("bias_metric") = nb::none(),
             nb::arg("cutoff") = 0.4, nb::arg("random_seed") = 4,
             nb::arg("continuous_continuous_measure") = measures.attr("pearsons"),
             nb::arg("categorical_categorical_measure") = measures.attr("cramersv"),
             nb::arg("binary_continuous_measure") = measures.attr("pointbiserial"),
             nb::arg("categorical_continuous_measure") = measures.attr("rankbiserial"),
             nb::arg("min_cluster_size") = 1000, nb::arg("kwargs"));
    c.method("get_algorithm_class_name", &algorithm_class_name, nb::arg("self"));
    add_common_methods(c);
    c.method("run", &run, nb::arg("self"));
    c.method("init_steps", [](nb::handle self) {
        if (!ql::truth(self.attr("steps"))) {
            PyErr_SetString(PyExc_NotImplementedError, "Pipeline must define steps");
            throw nb::python_error();
        }
    }, nb::arg("self"));
    m.attr("IdentifyBiasSources") = c.build();
}
