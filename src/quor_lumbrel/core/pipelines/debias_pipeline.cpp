// quor_lumbrel.core.pipelines.debias_pipeline: the second stage of the
// bias-mitigation workflow over a baseline data pipeline, its reports, and the
// step that runs the identification again on repaired data.
//
// The debias pipeline works on its own copy of the baseline's model: its
// fitting steps fit the model they get from get_model(), and fitting the
// baseline's object would change the baseline's results and make the
// comparison of the two runs compare one model with itself.
#include "ql/module.h"
#include "quor_lumbrel/core/pipelines/bias_common.h"
#include "quor_lumbrel/core/pipelines/pipeline_docs.h"
#include "ql/state.h"
#include "quor_lumbrel/core/pipelines/pipeline_hints.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref accuracy{"accuracy", "quor_lumbrel.core.metrics.accuracy"};
    ql::Ref copy{"copy", "copy"};
    ql::Ref data_pipeline{"data_pipeline", "quor_lumbrel.core.pipelines.data_pipeline"};
    // The class this module itself defines. Being resolved on first use, it is looked up when the
    // evaluation step runs, by which time the module has set the name.
    ql::Ref DebiasPipeline{"DebiasPipeline", "quor_lumbrel.core.pipelines.debias_pipeline", "DebiasPipeline"};
    ql::Ref np{"np", "numpy"};
    ql::Ref pd{"pd", "pandas"};
    ql::Ref Step{"Step", "quor_lumbrel.core.pipelines.step", "Step"};
    ql::Ref Pipeline{"Pipeline", "quor_lumbrel.core.pipelines.pipeline", "Pipeline"};
};
ql::ModuleState<State> S("quor_lumbrel.core.pipelines.debias_pipeline");
}  // namespace

namespace {
namespace nb = nanobind;
using namespace quor::bias;



// Returns a deep copy of the baseline's model, or None when there is none. If the copy raises a
// Python error, the original object is returned and shared, and the reason is left on `self` for
// `init` to log once the base constructor has run.
nb::object own_model(nb::handle self, nb::object model) {
    if (model.is_none()) return model;
    try {
        return S.copy().attr("deepcopy")(model);
    } catch (nb::python_error &e) {
        // a model that cannot be copied is shared, as the caller made it
        self.attr("_model_copy_error") = nb::str(e.value());
        return model;
    }
}

// An empty list counts as no metrics and gives the default; a list that is not empty is returned
// as the same object, not copied.
nb::object metric_list(nb::object metrics) {
    if (ql::truth(metrics)) return metrics;
    nb::list l;
    l.append(S.accuracy().attr("true_pos_rate"));
    return l;
}

// Settles the steps from the two child pipelines, then the store, then calls the base constructor.
// What needs the finished object, such as its `id` and its log, comes after `call_base_init`.
void init(nb::handle self, nb::object data_pipeline, nb::object metrics, nb::object store, nb::object steps,
          nb::object identify_pipeline, nb::object repair_pipeline, nb::object random_seed, nb::object refit,
          nb::kwargs kwargs) {
    self.attr("metrics") = metric_list(metrics);
    if (data_pipeline.is_none())
        throw nb::value_error("The DebiasPipeline needs a DataPipeline object that stores the dataset to be evaluated");
    // `parent_pipeline` is set below from `data_pipeline`; without this check a value passed by
    // the caller would be replaced without notice.
    if (kwargs.contains("parent_pipeline"))
        throw nb::type_error("got multiple values for keyword argument 'parent_pipeline'");
    // The copy is taken at this moment, with whatever fitted state the baseline's model has now. A
    // baseline that is run later does not pass its fit on to this copy.
    self.attr("model") = own_model(self, data_pipeline.attr("get_model")());
    self.attr("random_seed") = random_seed;
    self.attr("data_pipeline") = data_pipeline;
    self.attr("identify_pipeline") = identify_pipeline;
    self.attr("repair_pipeline") = repair_pipeline;
    // The new store gets no dataset or bias parameters of its own, just the parent. Reading
    // `store.dataset` below therefore depends on the lookup reaching the baseline's store; a store
    // supplied by the caller has to provide these entries as well.
    if (store.is_none()) store = store_class()(nb::arg("parent_store") = data_pipeline.attr("store"));
    nb::object step_mod = steps_module();
    bool has_identify = !identify_pipeline.is_none(), has_repair = !repair_pipeline.is_none();
    // As soon as one child pipeline is given, the list built here replaces the `steps` argument.
    // Identification alone gives identify, fit, metrics, KPIs. Repair alone gives repair, fit
    // repaired, repaired metrics, change statistics. Both give identify, repair, fit repaired,
    // repaired metrics, change statistics, KPIs. With neither, `steps` passes through as given.
    if (has_identify || has_repair) {
        nb::list l;
        if (has_identify) l.append(identify_pipeline);
        if (has_repair) {
            // The repair pipeline has to stand before the three steps after it, which work on its
            // repaired datasets. It also stands after the identification, so it can use what that
            // found.
            l.append(repair_pipeline);
            l.append(step_mod.attr("FitRepairedModelStep")());
            l.append(step_mod.attr("CalculateRepairedMetricsStep")());
            l.append(step_mod.attr("CalculatePipelineChangeStatsStep")(nb::arg("baseline_pipeline") = data_pipeline));
        } else {
            // Without a repair there is no new data, so the model is fitted on the training part
            // and measured on the validation part of the dataset found through the store. This is
            // the one branch that uses `refit`.
            nb::object ds = store.attr("dataset");
            l.append(step_mod.attr("FitModelStep")(ds.attr("features_training"), ds.attr("target_training"),
                                            nb::arg("refit") = refit));
            l.append(step_mod.attr("CalculateMetricsStep")(
                nb::arg("x") = ds.attr("features_validation"), nb::arg("pred") = nb::none(),
                nb::arg("label") = ds.attr("target_validation"), nb::arg("protected") = ds.attr("protected_validation"),
                nb::arg("bias_params") = store.attr("bias_params"), nb::arg("metrics") = self.attr("metrics")));
        }
        // Added last, after the metrics of either branch, and left out when there is no
        // identification.
        if (has_identify) l.append(step_mod.attr("DebiasPipelineKPIsStep")());
        steps = l;
    }
    // These entries exist from construction on, so reading `repaired_datasets` or `thresholds`
    // before a run finds a list instead of a missing entry.
    store.attr("set_default")("repaired_datasets", nb::list());
    store.attr("set_default")("thresholds", nb::list());
    for (const char *key : {"computed_metrics", "protected_metrics", "diff_metrics", "compared_pred_metrics"})
        store.attr("set_default")(key, nb::dict());
    // A separate dict for the base constructor. The three keys are written after the caller's
    // keywords and so take precedence over them.
    nb::dict kw;
    kw.update(kwargs);
    kw["steps"] = steps;
    kw["parent_pipeline"] = data_pipeline;
    kw["store"] = store;
    pick_free_name(self, store, kw);
    call_base_init(self, kw);
    // Links the children to this pipeline, which needs `self.id` and so follows the base
    // constructor. The type test skips None and objects that are not pipelines. A child that
    // already has a parent keeps it, which matters when `evaluate_execute` passes an
    // identification pipeline already in use to a second `DebiasPipeline`.
    for (nb::handle child : {nb::handle(identify_pipeline), nb::handle(repair_pipeline)})
        if (nb::isinstance(child, S.Pipeline()) && !ql::truth(child.attr("parent_id")))
            child.attr("parent_id") = self.attr("id");
    self.attr("add_tag")("debias pipeline");
    warn_if_fitted(self, self.attr("model"));
    // Reports the failed copy noted by `own_model`. It could not be logged there, because
    // `own_model` runs before the base constructor.
    if (nb::hasattr(self, "_model_copy_error")) {
        self.attr("log").attr("warning")(nb::str("The model cannot be copied, the debias run fits the baseline's "
                                                 "model object: ") + nb::str(self.attr("_model_copy_error")));
        // The attribute was just a message from `own_model` to this point; removing it keeps it
        // off the finished pipeline.
        nb::delattr(self, "_model_copy_error");
    }
}

bool is_attribute_error(nb::python_error &e) { return e.matches(PyExc_AttributeError); }

// Turns a missing store entry into a message that speaks of segments. The type of the error stays
// AttributeError, so callers that catch it or use `hasattr` behave as before, and errors of other
// kinds pass through unchanged.
nb::object all_labels(nb::handle self) {
    try {
        return self.attr("store").attr("all_segment_labels");
    } catch (nb::python_error &e) {
        if (!is_attribute_error(e)) throw;
        throw nb::attribute_error("there is no mask available for the segment");
    }
}

// Selects rows by position. With the mask [True, False, True], a frame indexed 10, 11, 12 gives
// the rows 10 and 12, whatever its labels are. Objects without `iloc`, such as numpy arrays, take
// the mask directly.
nb::object select(nb::handle data, nb::handle mask) {
    if (nb::hasattr(data, "iloc")) return data.attr("iloc")[mask];
    return data[mask];
}

// Checks the name against the known labels first, so that an unknown segment gives a ValueError
// with a readable text, and then applies that segment's mask to the training part.
nb::object segment_by_label(nb::handle self, nb::object name) {
    nb::object store = self.attr("store");
    nb::object labels = store.attr("all_segment_labels");
    // A result of -1 means the lookup itself failed, for example in a comparison; that Python
    // error is passed on. Just a plain 0 becomes the ValueError about an unknown segment.
    if (PySequence_Contains(labels.ptr(), name.ptr()) != 1) {
        if (PyErr_Occurred()) throw nb::python_error();
        throw nb::value_error((std::string(nb::str(name).c_str()) + " not in the segments definedby the identify method").c_str());
    }
    try {
        nb::object mask = store.attr("segment_masks")[name];
        // Makes a plain boolean array. `iloc` refuses a boolean Series as a mask, and integers
        // would be read as row positions: 1, 0, 1 would pick row 1, row 0 and row 1 again, where
        // the mask means rows 0 and 2.
        mask = S.np().attr("asarray")(mask, nb::arg("dtype") = ql::builtin("bool"));
        nb::object ds = store.attr("dataset");
        // One mask is applied to all three, so row i of the features, the target and the protected
        // values still belong together. The mask needs one entry per training row.
        return nb::make_tuple(select(ds.attr("features_training"), mask), select(ds.attr("target_training"), mask),
                              select(ds.attr("protected_training"), mask));
    } catch (nb::python_error &e) {
        // A KeyError for a label without a mask, or an error about a mask of the wrong length, is
        // passed on as it is; an AttributeError is reworded.
        if (!is_attribute_error(e)) throw;
        throw nb::attribute_error("There is no mask available for the segment");
    }
}

// ---- threshold report ----

const char *kThresholdNames[9] = {"index_threshold",          "limited_features_threshold", "group_threshold",
                                  "low_priv_sample_threshold", "low_unpriv_sample_threshold", "priv_skew_threshold",
                                  "unpriv_skew_threshold",     "correlation_threshold",     "proxy_threshold"};
// Matched to `kThresholdNames` by position: entry i here describes name i there. Adding, removing
// or moving a threshold means changing both arrays alike, along with their size and the loop in
// `get_thresholds` that pairs them.
const char *kThresholdDefinitions[9] = {
    "%, used in profiler method: if a group indexes for a feature above this threshold relative to the average, then "
    "it is highlighted as such",
    "ratio, used in IdentifyBiasSources pipeline: if the true positive rate for unprivileged class is lower than that "
    "for the privileged class by more than this threshold, then issue detected",
    "integer, used in IdentifyBiasSources pipeline: if the group volume is lower than this threshold, then any "
    "findings for this group are inconclusive",
    "ratio, used in IdentifyBiasSources pipeline: if the % volume of privileged class in this group is outside this "
    "threshold then issue found",
    "ratio, used in IdentifyBiasSources pipeline: if the % volume of unprivileged class in this group is outside this "
    "threshold then issue found",
    "ratio, Used in IdentifyBiasSources pipeline: if the % volume positive unprivileged out of total unprivileged vs. "
    "its privileged equivalent is outside this threshold of difference then issue found",
    "ratio, Used in IdentifyBiasSources pipeline: if the % volume positive privileged out of total privileged vs. its "
    "unprivileged equivalent is outside this threshold of difference then issue found",
    "ratio, Used in IdentifyBiasSources pipeline: if correlation between feature and target for unprivileged group "
    "vs. privileged group outside this threshold then issue identified, see docs",
    "ratio, Used in IdentifyBiasSources pipeline: if correlation between feature and demographic outside this "
    "threshold then feature possible proxy for demographic, see docs"};

// Builds the report in three moves: filter the (step, name, value) records of the store, drop
// repeats through a set, and join the definitions by threshold name.
nb::object get_thresholds(nb::handle self) {
    nb::object records = self.attr("store").attr("thresholds");
    nb::object pd = S.pd.get();
    // This changes a pandas display option for the whole process, and it stays set after the call.
    // The pandas default of 50 characters would cut the long definitions when the table is
    // printed.
    pd.attr("set_option")("display.max_colwidth", 200);
    nb::set reported_names;
    for (const char *n : kThresholdNames) reported_names.add(nb::str(n));
    // Being a set, it merges equal pairs: ("group_threshold", 30) recorded by both steps gives one
    // row, while 30 and 50 for the same name give two. The values have to be hashable, and the
    // order of the rows in the table is not fixed.
    nb::set pairs;
    for (nb::handle rec : records) {
        nb::object parts = ql::builtin("tuple")(rec);
        // Does by hand the length check that unpacking has in Python, so a malformed record gives
        // a ValueError before its parts are read by index.
        if (nb::len(parts) != 3)
            throw nb::value_error((std::string("expected 3 values to unpack, got ") + std::to_string(nb::len(parts))).c_str());
        nb::object step = parts[0], name = parts[1], value = parts[2];
        // The type test has to come first, because casting an object that is not a string to
        // `std::string` throws. Records from steps other than these two are skipped.
        bool known_step = nb::isinstance<nb::str>(step) &&
                          (nb::cast<std::string>(step) == "ProfilerStep" || nb::cast<std::string>(step) == "ProtectedStatsStep");
        if (known_step && reported_names.contains(name)) pairs.add(nb::make_tuple(name, value));
    }
    nb::list rows = ql::to_list(pairs);
    nb::list defs;
    // Every threshold gets a definition here, whether or not a value was recorded for it; the join
    // below decides which of them appear.
    for (int i = 0; i < 9; ++i) defs.append(nb::make_tuple(kThresholdNames[i], kThresholdDefinitions[i]));
    nb::list def_cols, val_cols;
    def_cols.append("threshold"); def_cols.append("definition");
    val_cols.append("threshold"); val_cols.append("value");
    nb::object definitions = pd.attr("DataFrame")(defs, nb::arg("columns") = def_cols);
    // The column names are given explicitly, so a run without matching records still gives a table
    // with the column `threshold` to join on, just without rows.
    nb::object values = pd.attr("DataFrame")(rows, nb::arg("columns") = val_cols);
    // A left join from the values: thresholds without a recorded value get no row. The names are
    // unique on the definitions side, so the join does not multiply the value rows.
    return values.attr("merge")(definitions, nb::arg("how") = "left", nb::arg("left_on") = "threshold",
                                nb::arg("right_on") = "threshold");
}

// ---- bias-source evaluation step ----

const char *kCopied[13] = {"segment_masks",           "all_segment_labels",      "repaired_datasets",
                           "profiler_dataframe_clean", "profiler_dataframe_top5", "sampling_dataframe_clean",
                           "proxy_dataframe_clean",   "corr_dataframe_clean",    "issues_dataframe_final",
                           "issues_summary",          "computed_metrics",        "diff_metrics",
                           "protected_metrics"};

// Repeats baseline and identification on the repaired data and puts the results in the running
// pipeline's store. The running pipeline has to offer `debias_pipeline`, `data_pipeline`,
// `identify_pipeline`, `store` and `name`.
void evaluate_execute(nb::handle, nb::handle, nb::handle pipeline, nb::kwargs) {
    nb::object debias = pipeline.attr("debias_pipeline");
    nb::object data = pipeline.attr("data_pipeline");
    // Takes the first repaired dataset; others in the list are not evaluated. If no repair has run
    // and the list is empty, indexing it raises an IndexError here, before anything is built.
    nb::object repaired = debias.attr("store").attr("repaired_datasets")[nb::int_(0)];
    nb::object mod = S.data_pipeline.get();
    // The same setup as the baseline's, with just the dataset exchanged, so that differences in
    // the results come from the repair. `record_to_db` is not a parameter of `DataPipeline` itself
    // and travels through its keywords to the base constructor.
    nb::object new_data = mod.attr("DataPipeline")(
        nb::arg("dataset") = repaired, nb::arg("bias_params") = data.attr("store").attr("bias_params"),
        nb::arg("model") = data.attr("model"), nb::arg("metrics") = data.attr("metrics"),
        nb::arg("encoder") = data.attr("encoder"), nb::arg("record_to_db") = false);
    // Has to run before the next pipeline is built, because `DebiasPipeline` copies the model in
    // its constructor and reads this run's store as its parent.
    new_data.attr("run")();
    // No repair pipeline is passed, so the constructor chooses the branch with identification,
    // model fit, metrics and KPIs, all on the repaired dataset.
    nb::object new_debias = S.DebiasPipeline()(
        nb::arg("data_pipeline") = new_data, nb::arg("metrics") = debias.attr("metrics"),
        nb::arg("identify_pipeline") = pipeline.attr("identify_pipeline"), nb::arg("record_to_db") = false);
    // A fresh object that equals no stored value, used to tell a missing encoder from one stored
    // as None. A stored None is carried over as well.
    nb::object missing = ql::builtin("object")();
    nb::object encoder = debias.attr("store").attr("get")("encoder", missing);
    // Set before `run()`, so that the encoder is in the store while the steps execute.
    if (!encoder.is(missing)) new_debias.attr("store").attr("encoder") = encoder;
    new_debias.attr("run")();
    nb::object target = pipeline.attr("store"), source = new_debias.attr("store");
    // Every name in `kCopied` has to exist in the new run's store: a missing one stops the loop
    // with an error, and the entries before it have then already been replaced in the target.
    for (const char *name : kCopied) target.attr(name) = source.attr(name);
    // The metric entries are keyed by pipeline name. They were written under the inner run's name,
    // but readers of the running pipeline's store look under its own, so the keys are renamed
    // below.
    nb::object old_key = new_debias.attr("name"), new_key = pipeline.attr("name");
    // equal names: the entry already sits under the running pipeline's name
    if (old_key.equal(new_key)) return;
    for (const char *key : {"computed_metrics", "diff_metrics", "protected_metrics"}) {
        nb::object m = target.attr(key);
        // Store first, delete second: {"inner": r} becomes {"inner": r, "outer": r} and then
        // {"outer": r}. If the old key is missing, the lookup raises before anything in this
        // mapping is changed.
        m[new_key] = m[old_key];
        m.attr("__delitem__")(old_key);
    }
}

}  // namespace

constexpr const char *kInitDoc =
    "Sets up the debias run over a baseline data pipeline.\n\n"
    "The second stage of bias mitigation over a baseline `DataPipeline`: runs the identification pipeline, "
    "the repair pipeline, fits a copy of the baseline's model on the repaired data and compares its "
    "metrics and predictions with the baseline's. Without a repair pipeline it fits and measures on the "
    "baseline's data.\n\n"
    "Parameters\n----------\n"
    "data_pipeline : DataPipeline\n"
    "    the baseline run; its store is the parent store of this one and its model is copied.\n"
    "metrics : list, default None\n"
    "    the metric functions to compute; None gives the true positive rate.\n"
    "store : Store, default None\n"
    "    the store of the results; None makes one over the baseline's store.\n"
    "steps : list, default None\n"
    "    the steps when neither an identification nor a repair pipeline is given.\n"
    "identify_pipeline : Pipeline, default None\n"
    "    the pipeline finding the bias sources (e.g. `IdentifyBiasSources`), run first.\n"
    "repair_pipeline : Pipeline, default None\n"
    "    the pipeline making the repaired datasets (e.g. `RepairResamplePipeline`).\n"
    "random_seed : int, default 4\n"
    "    the seed of the random draws.\n"
    "refit : bool, default False\n"
    "    whether a model already fitted is fitted again (without a repair pipeline).\n"
    "**kwargs\n"
    "    passed on to `Pipeline`.\n\n"
    "Raises\n------\n"
    "ValueError\n    without a data pipeline.";

QL_MODULE("quor_lumbrel.core.pipelines.debias_pipeline", m) {
    ql::Class c("DebiasPipeline", m);
    c.base(S.Pipeline());
    c.doc("The DebiasPipeline calculates metrics on the Repaired datasets");
    // Set on the class, so it is the same for every instance, and it differs from the "data" of
    // the baseline pipeline.
    c.attr("TYPE", nb::str("debias"));
    c.method("__init__", &init, nb::arg("self"), nb::arg("data_pipeline") = nb::none(), nb::arg("metrics") = nb::none(),
             nb::arg("store") = nb::none(), nb::arg("steps") = nb::none(), nb::arg("identify_pipeline") = nb::none(),
             nb::arg("repair_pipeline") = nb::none(), nb::arg("random_seed") = 4, nb::arg("refit") = false,
             nb::arg("kwargs"), kInitDoc);
    namespace doc = quor::pipeline_docs;
    // Does nothing on purpose: the constructor has already settled the steps from its arguments,
    // so there are no defaults to add here.
    c.method("init_steps", [](nb::handle) {}, nb::arg("self"), doc::steps_from_constructor);
    c.method("get_debias_params_by_key", [](nb::handle, nb::handle) {}, nb::arg("self"), nb::arg("key"));
    c.method("get_debias_params_all", [](nb::handle self) { return self.attr("store").attr("bias_params"); },
             nb::arg("self"));
    c.method("get_dataset", [](nb::handle self) { return self.attr("store").attr("dataset"); }, nb::arg("self"),
             doc::get_dataset);
    // The constructor provides an empty list, so a call before a repair has run raises an
    // IndexError, not an error about a missing entry.
    c.method("get_repaired_dataset",
             [](nb::handle self) { return self.attr("store").attr("repaired_datasets")[nb::int_(0)]; }, nb::arg("self"),
             "The first repaired dataset of the store.");
    // Reads the attribute straight from the model, so a model without it, or a model of None,
    // raises an AttributeError. The same holds for `get_model_fit`.
    c.method("get_model_architecture", [](nb::handle self) { return self.attr("model").attr("model_architecture"); },
             nb::arg("self"));
    c.method("get_model_fit", [](nb::handle self) { return self.attr("model").attr("model_fitted"); }, nb::arg("self"));
    // Returns this pipeline's model, normally the copy made by `own_model`. If copying failed, it
    // is the very object the baseline uses.
    c.method("get_model", [](nb::handle self) { return self.attr("model"); }, nb::arg("self"));
    c.method("auto_debias", [](nb::handle) {}, nb::arg("self"), doc::no_auto_debias);
    c.method("get_thresholds", &get_thresholds, nb::arg("self"));
    // Calls `get_thresholds` through `self`, so a subclass that overrides the table changes the
    // JSON too. The layout has the columns, the index and the data as separate arrays.
    c.method("get_thresholds_json", [](nb::handle self) {
        return self.attr("get_thresholds")().attr("to_json")(nb::arg("orient") = "split");
    }, nb::arg("self"), "The table of `get_thresholds` as JSON text in pandas' \"split\" layout.");
    // the store entry each report getter returns, and what it holds
    struct Report {
        const char *method, *key, *doc;
    };
    // One getter is made per row of this table, so a new report needs just another row with its
    // method name, store key and text. Each getter fetches its entry when called, and so reflects
    // the latest run.
    for (Report r : {Report{"get_profiler", "profiler_dataframe_clean",
                            "The profile of every segment of at least `group_threshold` rows and every feature: the "
                            "segment's statistic, the overall one and their index (`profiler_dataframe_clean` of the "
                            "store)."},
                     {"get_profiler_top5", "profiler_dataframe_top5", doc::get_profile},
                     {"get_issues_summary", "issues_summary", doc::get_issues_summary},
                     {"get_issues_list", "issues_dataframe_final",
                      "Every issue the identification found, one row each (`issues_dataframe_final` of the store)."},
                     {"get_sampling_summary", "sampling_dataframe_clean",
                      "The sampling statistics of the privileged and unprivileged groups per segment "
                      "(`sampling_dataframe_clean` of the store)."},
                     {"get_proxy_summary", "proxy_dataframe_clean",
                      "The features that may stand in for the protected attribute (`proxy_dataframe_clean` of the "
                      "store)."},
                     {"get_corr_summary", "corr_dataframe_clean",
                      "The correlations of features with the target per group (`corr_dataframe_clean` of the "
                      "store)."},
                     {"get_kpis", "kpis", "The KPIs of the run (`kpis` of the store)."}}) {
        // The getter outlives the loop, so it captures its own copy of the key instead of
        // referring to `r`.
        std::string k = r.key;
        c.method(r.method, [k](nb::handle self) { return self.attr("store").attr(k.c_str()); }, nb::arg("self"), r.doc);
    }
    c.method("get_identify_segment_all_labels", &all_labels, nb::arg("self"),
             doc::segment_labels_doc("the identification made").c_str());
    c.method("get_identify_segment_by_label", &segment_by_label, nb::arg("self"), nb::arg("name"),
             doc::segment_by_label_doc("the dataset in one segment").c_str());
    nb::object debias = c.build();
    debias.attr("get_thresholds").attr("__doc__") = "Returns a user friendly dataframe";
    // These getters were registered above without a text; their docstrings are set on the built
    // class, so a name listed here has to match a method defined above.
    for (auto [n, d] : {std::pair{"get_debias_params_by_key", "used to return bias params artefacts logged by Name"},
                        std::pair{"get_debias_params_all", "used to return all bias params artefacts in project"},
                        std::pair{"get_model_architecture", doc::get_model_architecture},
                        std::pair{"get_model_fit", doc::get_model_fit},
                        std::pair{"get_model", doc::get_model}})
        debias.attr(n).attr("__doc__") = d;
    // Also the name under which the `DebiasPipeline` reference in `State` finds the class when
    // `evaluate_execute` needs it.
    m.attr("DebiasPipeline") = debias;

    // `evaluate_execute` declares `self`, `log` and the keywords to match this signature, but
    // works from `pipeline` alone.
    m.attr("EvaluateSourcesBiasStep") = ql::Class("EvaluateSourcesBiasStep", m)
        .base(S.Step.get())
        .doc("Apply an identify method on a repaired dataset")
        .method("execute", &evaluate_execute, nb::arg("self"), nb::arg("log"), nb::arg("pipeline"), nb::arg("kwargs"))
        .build();
    // Comes last, when both classes are set on the module.
    quor::pipelines::fill_pipeline_hints(m);
}
