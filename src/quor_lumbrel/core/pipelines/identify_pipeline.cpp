// quor_lumbrel.core.pipelines.identify_pipeline: the bias-source pipeline over
// cluster and categorical-level segments, and the leakage pipelines over the
// same groups.
#include "ql/module.h"
#include "quor_lumbrel/core/pipelines/identify_common.h"
#include "quor_lumbrel/core/pipelines/leakage_pipelines.h"
#include "ql/state.h"
#include "quor_lumbrel/core/pipelines/pipeline_hints.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    // Only the custom-measure constructors go through this reference; the fixed-metric leakage
    // steps are made by lp::fixed_leakage_step.
    ql::Ref leakage_steps{"leakage_steps", "quor_lumbrel.core.pipelines.pipeline_steps.leakage_steps"};
    // First use comes while the module is being set up, because the constructors' default
    // arguments are functions of this module. Importing this module therefore imports the measures
    // as well.
    ql::Ref measures{"measures", "quor_lumbrel.core.measures"};
    // Needed only when the default bias steps are built, for the profiler's `mean`.
    ql::Ref np{"np", "numpy"};
};
ql::ModuleState<State> S("quor_lumbrel.core.pipelines.identify_pipeline");
}  // namespace

namespace {
namespace nb = nanobind;
using namespace quor::identify;

// The constructors' shared default group_def list, recognised by identity so
// each pipeline given the default takes its own copy; made once at import.
nb::handle g_group_def_default;

// Stores the search settings on the pipeline and, unless the caller brings steps, builds five:
// label the rows, fit, rank, profile, protected-group statistics. With caller-supplied steps the
// grouping arguments, train_model_segment, cutoff and min_cluster_size are not used here, since
// they only parametrise those defaults.
void init(nb::handle self, nb::object pipeline, nb::object identify_model, nb::object train_model_segment,
          nb::object nr_groups, nb::object cluster_labels, nb::object group_def, nb::object steps, nb::object store,
          nb::object fit_metrics, nb::object bias_metric, nb::object cutoff, nb::object random_seed, nb::object cc,
          nb::object catcat, nb::object bincont, nb::object catcont, nb::object min_cluster_size, nb::kwargs kwargs) {
    // This comes before the steps are built: fit_segment_step below is handed self and not the
    // model, metrics or seed, so whatever it needs of them must already be on the pipeline.
    set_model_and_metrics(self, identify_model, fit_metrics, bias_metric, random_seed);
    set_measures(self, cc, catcat, bincont, catcont);
    // The test is for identity, not equality: a list passed by the caller stays the caller's
    // object even if its entries equal the default's. Without the copy, a change made through one
    // pipeline would show up in the default of every later one.
    if (group_def.is(g_group_def_default)) group_def = ql::to_list(group_def);  // each pipeline its own list
    // Truthiness, not a None test: an empty list also counts as no steps and gets the defaults.
    if (!ql::truth(steps)) {
        nb::object step_mod = steps_module();
        nb::list l;
        // The list follows the order of the search: rows get their segment labels first, the model
        // is then applied per segment, the ranking picks out segments, and the last two steps
        // describe them. Keep a new step behind those whose results it reads.
        l.append(step_mod.attr("GetGroupLabelStep")(nb::arg("group_def") = group_def, nb::arg("nr_groups") = nr_groups,
                                             nb::arg("cluster_labels") = cluster_labels));
        l.append(fit_segment_step(self, train_model_segment));
        l.append(step_mod.attr("RankBiasedSegmentsStep")(nb::arg("cutoff") = cutoff));
        // The profiler's three limits are constants here and not constructor arguments; other
        // values need a caller-supplied step list.
        l.append(step_mod.attr("ProfilerStep")(nb::arg("descriptive_metric") = S.np().attr("mean"),
                                        nb::arg("index_threshold") = 20, nb::arg("limited_features_threshold") = 0.2,
                                        nb::arg("group_threshold") = 1000));
        // The keys repeat the constructor's Python argument names, while the values come from the
        // short C++ parameters, so a renamed measure argument has to be followed here by hand.
        nb::dict measures;
        measures["continuous_continuous_measure"] = cc;
        measures["categorical_categorical_measure"] = catcat;
        measures["binary_continuous_measure"] = bincont;
        measures["categorical_continuous_measure"] = catcont;
        l.append(protected_stats_step(min_cluster_size, measures));
        steps = l;
    }
    // Both paths meet here, so finish_init gets either the caller's steps or the list built above,
    // along with the keyword arguments not named in the signature.
    finish_init(self, pipeline, steps, store, kwargs);
}

// The parent's model is adopted by the pipeline and by every entry of its
// step list that carries a model.
void run(nb::handle self) {
    // Must precede run_base, which would otherwise run the steps with the models they were built
    // with. None means there is no model to pass on, and the steps then keep theirs.
    nb::object model = adopt_parent_model(self);
    // The hasattr test leaves steps without a model attribute alone, so none is created on them. A
    // step whose model is None does have the attribute and is filled in.
    if (!model.is_none())
        for (nb::handle step : self.attr("steps"))
            if (nb::hasattr(step, "model")) step.attr("model") = model;
    run_base(self);
}

// Asks the parent and never this pipeline's own model. With nested pipelines of this class the
// question climbs from parent to parent, and it ends in None if the topmost one has no parent.
nb::object algorithm_class_name(nb::handle self) {
    nb::object parent = self.attr("parent");
    return parent.is_none() ? nb::none() : nb::object(parent.attr("get_algorithm_class_name")());
}

// ---------------------------------------------------------------- leakage pipelines

namespace lp = quor::leakage_pipelines;

// Same identity rule as in init, for the leakage constructors: the shared default gives a fresh
// list of "unsupervised" and "feature_level", anything else is returned as the same object, still
// shared with the caller.
nb::object own_group_def(nb::object group_def) {
    return group_def.is(g_group_def_default) ? nb::object(ql::to_list(group_def)) : group_def;
}

// One metric serves both leakage steps, and its limits are kept on the pipeline as well. If the
// caller supplies steps, the metric and limits are still stored but do not reach those steps, and
// the grouping arguments are dropped.
void leakage_init(nb::handle self, nb::object pipeline, nb::object nr_groups, nb::object cluster_labels,
                  nb::object group_def, nb::object steps, nb::object store, nb::object issue_metric,
                  nb::object random_seed, nb::object issue_threshold, nb::object group_threshold, nb::kwargs kwargs) {
    // None in the signature stands for corrcoef. It is replaced before the attribute is set and
    // the steps are built, so the pipeline and both steps hold the same function.
    if (!ql::truth(issue_metric)) issue_metric = lp::corrcoef();
    self.attr("issue_metric") = issue_metric;
    self.attr("random_seed") = random_seed;
    self.attr("issue_threshold") = issue_threshold;
    self.attr("group_threshold") = group_threshold;
    if (!ql::truth(steps)) {
        nb::list l;
        l.append(lp::group_step(own_group_def(group_def), nr_groups, cluster_labels));
        // The target and demographic steps get identical metric and limits and differ only in the
        // step class named by the string.
        l.append(lp::fixed_leakage_step("TargetLeakageStep", issue_metric, issue_threshold, group_threshold));
        l.append(lp::fixed_leakage_step("DemographicLeakageStep", issue_metric, issue_threshold, group_threshold));
        steps = l;
    }
    lp::finish(self, pipeline, steps, store, kwargs, "IdentifyDataLeakage");
}

// Gives a set with one tag, the metric's `__name__`. A callable without one, such as a
// functools.partial object, is tagged "issue_metric" instead. The attribute is read at each call,
// so replacing issue_metric on the pipeline changes later tags.
nb::object metric_tags(nb::handle self) {
    nb::set tags;
    tags.add(nb::getattr(self.attr("issue_metric"), "__name__", nb::str("issue_metric")));
    return tags;
}

// The custom-measure pipelines tag segments with the measure their own leakage
// step used last; with caller-supplied steps there is no such step: no tag.
nb::object measure_tags(nb::handle self) {
    nb::set tags;
    // The attribute is set by custom_init only when it builds the default steps, hence the None
    // fallback.
    nb::object step = nb::getattr(self, "leakage_step", nb::none());
    if (!step.is_none()) {
        // None here means the step has no measure to name, and the tag set stays empty.
        nb::object used = step.attr("issue_measure_used");
        // Unlike in metric_tags there is no fallback name: a custom measure must carry `__name__`.
        if (!used.is_none()) tags.add(used.attr("__name__"));
    }
    return tags;
}

// Shared constructor of the two custom-measure pipelines; the flag decides nothing but the leakage
// step's class. As a template parameter it leaves two plain functions with the same signature, so
// either can be registered as `__init__`.
template <bool Demographic>
void custom_init(nb::handle self, nb::object pipeline, nb::object nr_groups, nb::object cluster_labels,
                 nb::object group_def, nb::object steps, nb::object store, nb::object cc, nb::object kk, nb::object kc,
                 nb::object bc, nb::object random_seed, nb::object threshold, nb::object group_threshold,
                 nb::kwargs kwargs) {
    self.attr("random_seed") = random_seed;
    // Stored as issue_threshold whichever keyword the Python constructor uses; the target pipeline
    // calls the argument leak_threshold.
    self.attr("issue_threshold") = threshold;
    self.attr("group_threshold") = group_threshold;
    if (!ql::truth(steps)) {
        // Both steps are kept as attributes besides being listed. measure_tags later reads
        // leakage_step, so it has to be the very object that runs, not a second instance with the
        // same settings.
        self.attr("label_step") = lp::group_step(own_group_def(group_def), nr_groups, cluster_labels);
        nb::object cls = S.leakage_steps.get()
                             .attr(Demographic ? "DemographicCustomMetricLeakageStep" : "TargetCustomMetricLeakageStep");
        self.attr("leakage_step") = cls(nb::arg("cont_cont_measure") = cc, nb::arg("cat_cat_measure") = kk,
                                        nb::arg("cat_cont_measure") = kc, nb::arg("binary_cont_measure") = bc,
                                        nb::arg("issue_threshold") = threshold, nb::arg("group_threshold") = group_threshold);
        nb::list l;
        l.append(self.attr("label_step"));
        l.append(self.attr("leakage_step"));
        steps = l;
    }
    lp::finish(self, pipeline, steps, store, kwargs, "IdentifyDataLeakage");
}

constexpr const char *kSaveSegmentsDoc =
    "Adds a segment for each mask of the store (`segment_masks`), with its business rule and the name of the "
    "relation measure used as tag.";
constexpr const char *kRunDoc =
    "Runs the pipeline (see `Pipeline.run`) with the parent pipeline's model, when it has one, in place of its "
    "own and its steps', then saves the segments it tested.";

namespace doc = quor::pipeline_docs;

// The last parameters of the leakage pipelines; `threshold` names the issue threshold.
std::string leakage_limits(const char *threshold) {
    // The std::string around the first literal is required, because `+` does not join a literal
    // and a const char pointer. For "leak_threshold" the second entry begins "leak_threshold :
    // float, default 0.9". The defaults in the text repeat those of the registrations below and
    // must change with them.
    return std::string("random_seed : int, default 4\n"
                       "    the seed of the clustering.\n") +
           threshold + " : float, default 0.9\n"
           "    the relation above which a feature leaks.\n"
           "group_threshold : int, default 1000\n"
           "    the fewest rows of a segment whose leakage is an issue.\n" +
           doc::param_kwargs;
}

// Call this only after g_group_def_default has been set, since the registrations borrow that list
// as a default value.
void add_leakage_pipelines(nb::module_ &m) {
    nb::object ms = S.measures.get();
    ql::Class c("IdentifyLeakagePipeline", m);
    c.base(pipeline_class());
    // The two custom-measure classes carry the same TYPE, so it does not tell the three apart.
    c.attr("TYPE", nb::str("identify-feature-leak"));
    std::string leak_doc =
        std::string("A search for data leakage over cluster and categorical-level segments: per segment and "
                    "feature, how strongly one relation metric ties the feature to the target and to the "
                    "protected attribute.\n\nParameters\n----------\n") +
        doc::param_parent_search + doc::param_segment_groups + doc::param_steps_store + doc::param_issue_metric +
        leakage_limits("issue_threshold");
    c.doc(leak_doc.c_str());
    // Arguments are matched to leakage_init by position, and nearly all parameters are nb::object,
    // so two swapped entries would compile and silently exchange their values. nb::borrow hands
    // over the same list object; a copy would defeat the identity test in own_group_def.
    c.method("__init__", &leakage_init, nb::arg("self"), nb::arg("pipeline") = nb::none(),
             nb::arg("nr_groups") = nb::none(), nb::arg("cluster_labels") = nb::none(),
             nb::arg("group_def") = nb::borrow(g_group_def_default), nb::arg("steps") = nb::none(),
             nb::arg("store") = nb::none(), nb::arg("issue_metric") = nb::none(), nb::arg("random_seed") = 4,
             nb::arg("issue_threshold") = 0.9, nb::arg("group_threshold") = 1000, nb::arg("kwargs"));
    lp::add_getters(c, &lp::both_row_lists, lp::both_row_lists_doc);
    // The tag source is passed as a function, so the tags are worked out when segments are saved
    // and not when the class is made.
    c.method("save_segments", [](nb::handle self) { lp::save_segments(self, &metric_tags); }, nb::arg("self"),
             kSaveSegmentsDoc);
    c.method("run", [](nb::handle self) { lp::run_and_save(self, &metric_tags); }, nb::arg("self"), kRunDoc);
    m.attr("IdentifyLeakagePipeline") = c.build();

    // One row of the class table: Python name, keyword for the issue threshold, store attribute
    // behind the row getter, choice of custom_init instantiation, and the two texts. The pointers
    // refer to string literals, so they stay valid after the row itself is gone.
    struct V {
        const char *cls, *threshold, *rows;
        bool demographic;
        const char *doc, *rows_doc;
    };
    for (V v : {V{"IdentifyTargetLeakagePipeline", "leak_threshold", "target_leakage_data", false,
                  "A search for target leakage over cluster and categorical-level segments: per segment and feature, "
                  "how strongly the feature is related to the target, by a measure chosen for the two columns' "
                  "kinds.",
                  "The target leakage rows the run recorded per segment and feature (`target_leakage_data` of the "
                  "store)."},
                V{"IdentifyDemographicLeakagePipeline", "issue_threshold", "demographic_leakage_data", true,
                  "A search for demographic leakage over cluster and categorical-level segments: per segment and "
                  "feature, how strongly the feature is related to the protected attribute, by a measure chosen for "
                  "the two columns' kinds.",
                  "The demographic leakage rows the run recorded per segment and feature "
                  "(`demographic_leakage_data` of the store)."}}) {
        ql::Class k(v.cls, m);
        k.base(pipeline_class());
        k.attr("TYPE", nb::str("identify-feature-leak"));
        // This local string does not get in the way of the `doc::` names in its own initialiser:
        // lookup before `::` ignores variables.
        std::string doc = std::string(v.doc) + "\n\nParameters\n----------\n" + doc::param_parent_search +
                          doc::param_segment_groups + doc::param_steps_store +
                          "cont_cont_measure, cat_cat_measure, cat_cont_measure, binary_cont_measure : callable\n"
                          "    the measures for two continuous, two categorical, a categorical and a continuous, "
                          "and a binary and a continuous column.\n" +
                          leakage_limits(v.threshold);
        k.doc(doc.c_str());
        // The order must match custom_init: the categorical-continuous measure comes before the
        // binary-continuous one, the reverse of IdentifyBiasSources.
        k.method("__init__", v.demographic ? &custom_init<true> : &custom_init<false>, nb::arg("self"),
                 nb::arg("pipeline") = nb::none(), nb::arg("nr_groups") = nb::none(),
                 nb::arg("cluster_labels") = nb::none(), nb::arg("group_def") = nb::borrow(g_group_def_default),
                 nb::arg("steps") = nb::none(), nb::arg("store") = nb::none(),
                 nb::arg("cont_cont_measure") = ms.attr("pearsons"), nb::arg("cat_cat_measure") = ms.attr("cramersv"),
                 nb::arg("cat_cont_measure") = ms.attr("rankbiserial"),
                 nb::arg("binary_cont_measure") = ms.attr("pointbiserial"), nb::arg("random_seed") = 4,
                 nb::arg(v.threshold) = 0.9, nb::arg("group_threshold") = 1000, nb::arg("kwargs"));
        // An owned copy, captured by value below, because the getter is called long after the loop
        // variable v has ended.
        std::string rows = v.rows;
        // The store is looked up at each call, so a replaced store is followed. Converting to
        // nb::object performs the attribute lookup at once; without it the lambda would return a
        // lazy accessor.
        lp::add_getters(k, [rows](nb::handle self) { return nb::object(self.attr("store").attr(rows.c_str())); },
                        v.rows_doc);
        k.method("save_segments", [](nb::handle self) { lp::save_segments(self, &measure_tags); }, nb::arg("self"),
                 kSaveSegmentsDoc);
        k.method("run", [](nb::handle self) { lp::run_and_save(self, &measure_tags); }, nb::arg("self"), kRunDoc);
        m.attr(v.cls) = k.build();
    }
}

}  // namespace

// The shared group_def default is created first, then the classes that borrow it, and the hints
// are filled in once the classes are set on the module.
QL_MODULE("quor_lumbrel.core.pipelines.identify_pipeline", m) {
    nb::object measures = S.measures.get();
    nb::list gd;
    gd.append("unsupervised");
    gd.append("feature_level");
    // release gives up ownership without dropping the reference, so the list lives as long as the
    // process. A static nb::object would instead try to drop it during static destruction, when
    // the interpreter may already be gone.
    g_group_def_default = gd.release();
    ql::Class c("IdentifyBiasSources", m);
    c.base(pipeline_class());
    std::string bias_doc =
        std::string("A search for the sources of bias over cluster and categorical-level segments.\n\n"
                    "Each segment's validation rows are predicted by the model and the segments with the largest "
                    "difference of the bias metric between privileged and unprivileged rows are flagged; the "
                    "profiler and the protected-group statistics then tell what sets them apart (sampling, skew, "
                    "correlation, proxies).\n\nParameters\n----------\n") +
        doc::param_parent_search + doc::param_search_model + doc::param_segment_groups + doc::param_steps_store +
        doc::param_bias_ranking +
        "random_seed : int, default 4\n"
        "    the seed of the clustering and the splits.\n" +
        doc::param_association_measures +
        "min_cluster_size : int, default 1000\n"
        "    the fewest rows of a segment that is reported.\n" +
        doc::param_kwargs;
    c.doc(bias_doc.c_str());
    // Entries are matched to init by position. The default measures are the function objects
    // fetched during import, so replacing one in the measures module later does not alter these
    // defaults.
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
    c.method("get_algorithm_class_name", &algorithm_class_name, nb::arg("self"),
             "The model name the parent pipeline gives (its `get_algorithm_class_name`); None without a parent.");
    add_common_methods(c);
    c.method("run", &run, nb::arg("self"),
             "Runs the pipeline (see `Pipeline.run`) with the parent pipeline's model, when it has one, in place of "
             "its own and its steps'.");
    // Only checks: a non-empty step list passes and nothing is built, while None or an empty list
    // raises NotImplementedError.
    c.method("init_steps", [](nb::handle self) {
        if (!ql::truth(self.attr("steps"))) {
            PyErr_SetString(PyExc_NotImplementedError, "Pipeline must define steps");
            // python_error takes over the Python error that is pending, so the error must be set
            // before the throw.
            throw nb::python_error();
        }
    }, nb::arg("self"));
    m.attr("IdentifyBiasSources") = c.build();
    add_leakage_pipelines(m);
    quor::pipelines::fill_pipeline_hints(m);
}
