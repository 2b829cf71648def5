// What the two bias-source pipelines share: the issue-interval table, the
// store and model set-up around the base constructor, the getters and the
// construction from a debias pipeline.
#pragma once
#include "ql/classes.h"
#include "ql/convert.h"
#include "ql/state.h"
#include "quor_lumbrel/core/pipelines/pipeline_docs.h"

namespace quor {
// What the code of this header calls outside itself, resolved once on first
// use. The package owns it: a test replaces one by setting the attribute of
// the same name on quor_lumbrel.core.pipelines.
struct IdentifyCommonState {
    ql::Ref accuracy{"accuracy", "quor_lumbrel.core.metrics.accuracy"};
    ql::Ref DefaultRandomForestClassifier{"DefaultRandomForestClassifier", "quor_lumbrel.core.models", "DefaultRandomForestClassifier"};
    ql::Ref Pipeline{"Pipeline", "quor_lumbrel.core.pipelines.pipeline", "Pipeline"};
    ql::Ref steps{"steps", "quor_lumbrel.core.pipelines.steps"};
    ql::Ref Store{"Store", "quor_lumbrel.core.store", "Store"};
};
// An inline variable, so all translation units that include this header share one state object and
// its resolved references.
inline ql::ModuleState<IdentifyCommonState> identify_common_state("quor_lumbrel.core.pipelines");
}  // namespace quor

namespace quor::identify {
namespace nb = nanobind;

inline nb::object pipeline_class() { return quor::identify_common_state.Pipeline.get(); }
inline nb::object steps_module() { return quor::identify_common_state.steps.get(); }
// The first pair of parentheses fetches the class, the second creates an instance. Each call gives
// a new model, so fitted state is not shared between pipelines.
inline nb::object default_model() { return quor::identify_common_state.DefaultRandomForestClassifier()(); }

inline nb::dict thresholds_table() {
    nb::dict t;
    t["proxy_issue"] = nb::make_tuple(0.0, 0.5);
    t["correlation_issue"] = nb::make_tuple(0.0, 0.2);
    t["skew_threshold"] = nb::make_tuple(0.0, 0.2);
    t["limited_features_threshold"] = nb::make_tuple(0.0, 0.2);
    t["sampling_threshold"] = nb::make_tuple(0.8, 1.0);
    return t;
}

// The arguments come in the order cc, catcat, bincont, catcont, which differs from the order of
// the assignments. All four have the same C++ type, so the compiler does not notice a swapped
// pair.
inline void set_measures(nb::handle self, nb::object cc, nb::object catcat, nb::object bincont, nb::object catcont) {
    self.attr("continuous_continuous_measure") = cc;
    self.attr("categorical_continuous_measure") = catcont;
    self.attr("binary_continuous_measure") = bincont;
    self.attr("categorical_categorical_measure") = catcat;
}

// model, fit_metrics, bias_metric and random_seed, defaults put in place of empty values
inline void set_model_and_metrics(nb::handle self, nb::object model, nb::object fit_metrics, nb::object bias_metric,
                                  nb::object random_seed) {
    // Tests Python truth and not just None, so other empty values get the default as well.
    self.attr("model") = ql::truth(model) ? model : default_model();
    // An empty list counts as not given: both None and [] end up as a list holding the accuracy
    // metric alone.
    if (!ql::truth(fit_metrics)) {
        nb::list l;
        l.append(quor::identify_common_state.accuracy().attr("accuracy"));
        fit_metrics = l;
    }
    self.attr("fit_metrics") = fit_metrics;
    // The nb::object wrapper gives both branches of the conditional one type, since attr() returns
    // an accessor.
    self.attr("bias_metric") =
        ql::truth(bias_metric) ? bias_metric : nb::object(quor::identify_common_state.accuracy().attr("true_pos_rate"));
    self.attr("random_seed") = random_seed;
    self.attr("thresholds") = thresholds_table();
}

// Reads the model and metrics from self, so set_model_and_metrics must have run. The step receives
// the model held at this moment; assigning self.model later does not by itself change what was
// passed.
inline nb::object fit_segment_step(nb::handle self, nb::object train_model_segment) {
    return steps_module().attr("FitSegmentStep")(nb::arg("model") = self.attr("model"),
                                                  nb::arg("fit_metrics") = self.attr("fit_metrics"),
                                                  nb::arg("bias_metric") = self.attr("bias_metric"),
                                                  nb::arg("train_model_segment") = train_model_segment);
}

inline nb::object protected_stats_step(nb::object group_threshold, nb::dict measures) {
    // Copying an nb::dict shares the underlying Python dict, so the thresholds are written into
    // the caller's dict too. Callers should pass a dict made for this call.
    nb::dict kw = measures;
    kw["low_priv_sample_threshold"] = 0.8;
    kw["low_unpriv_sample_threshold"] = 0.8;
    kw["priv_skew_threshold"] = 0.2;
    kw["unpriv_skew_threshold"] = 0.2;
    kw["limited_features_threshold"] = 0.2;
    kw["correlation_threshold"] = 0.2;
    kw["proxy_threshold"] = 0.5;
    kw["group_threshold"] = group_threshold;
    // The C API call passes the whole dict as keyword arguments. It returns a new reference, which
    // nb::steal takes over without raising the count; null means a Python error is pending.
    PyObject *r = PyObject_Call(steps_module().attr("ProtectedStatsStep").ptr(), nb::tuple().ptr(), kw.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// The store's metric dictionaries and the base constructor, on the store the
// caller chose.
inline void base_init(nb::handle self, nb::object pipeline, nb::object steps, nb::object store, nb::kwargs kwargs) {
    // Refused here because the assignment of parent_pipeline below would otherwise silently
    // replace the caller's value.
    if (kwargs.contains("parent_pipeline"))
        throw nb::type_error("got multiple values for keyword argument 'parent_pipeline'");
    // A new dict is made in each round of the loop, so the three kinds of metrics do not share
    // one.
    for (const char *key : {"computed_metrics", "protected_metrics", "diff_metrics"})
        store.attr("set_default")(key, nb::dict());
    // Works on a copy, so the caller's kwargs stay unchanged. The three fixed entries are written
    // after the update and therefore win over entries of the same name.
    nb::dict kw;
    kw.update(kwargs);
    kw["steps"] = steps;
    kw["store"] = store;
    kw["parent_pipeline"] = pipeline;
    // Fetched from the class and not from the instance, so self has to be passed as the first
    // positional argument.
    nb::object init = pipeline_class().attr("__init__");
    nb::list args;
    args.append(self);
    PyObject *r = PyObject_Call(init.ptr(), nb::tuple(args).ptr(), kw.ptr());
    if (!r) throw nb::python_error();
    // The constructor's result is not needed, but its reference must still be released.
    Py_DECREF(r);
}

// The store, its metric dictionaries, the base constructor and the
// fitted-model warning.
inline void finish_init(nb::handle self, nb::object pipeline, nb::object steps, nb::object store, nb::kwargs kwargs) {
    nb::object store_cls = quor::identify_common_state.Store.get();
    // A store passed in is used as it is. Without one, a new store is made, linked to the parent
    // pipeline's store if there is a parent.
    if (store.is_none())
        store = pipeline.is_none() ? store_cls() : store_cls(nb::arg("parent_store") = pipeline.attr("store"));
    base_init(self, pipeline, steps, store, kwargs);
    // self.model must be set before finish_init is called. Anything other than None in
    // model_fitted, even an empty value, triggers the warning; it does not stop construction.
    if (!self.attr("model").attr("model_fitted").is_none())
        self.attr("log").attr("warning")(
            "Warning: potential data leak. You are evaluating a fitted model. If you use the same dataset that you "
            "used to train the model and you pass on just the training/validation/test split without passing on "
            "which was your validation dataset when you fitted the model, some observations that were previously in "
            "train can now be in test - which can skew your results");
}

// The parent's model for this run, when the parent has one.
inline nb::object adopt_parent_model(nb::handle self) {
    // Returns the adopted model, or None when the pipeline keeps its own. A parent without a model
    // attribute is treated like one whose model is None. The return value lets the caller pass the
    // model on to steps that were built with the earlier one.
    nb::object parent = self.attr("parent");
    if (parent.is_none()) return nb::none();
    nb::object model = nb::getattr(parent, "model", nb::none());
    if (model.is_none()) return nb::none();
    self.attr("log").attr("info")("Using parent model");
    self.attr("model") = model;
    return model;
}

// Goes straight to the base class's run, so a subclass that overrides run can call this without
// recursing into itself.
inline void run_base(nb::handle self) { pipeline_class().attr("run")(self); }

// A new pipeline of `cls` over the newest repaired dataset of a debias
// pipeline. Without a given model each pipeline gets its own new default
// model, so no model fitted on one dataset is evaluated on another.
inline nb::object from_debias_pipeline(nb::handle cls, nb::handle debias, nb::object identify_model, nb::kwargs kwargs) {
    // These names are filled in below, so a second value for one of them is refused and not
    // silently overwritten.
    for (const char *k : {"pipeline", "store", "identify_model"})
        if (kwargs.contains(k)) throw nb::type_error((std::string("got multiple values for keyword argument '") + k + "'").c_str());
    nb::object store = quor::identify_common_state.Store()(nb::arg("parent_store") = debias.attr("store"));
    // Index -1 takes the last entry: of three repaired datasets the third is searched. The dataset
    // is set on the new child store, not on the debias pipeline's own store.
    store.attr("dataset") = debias.attr("store").attr("repaired_datasets")[nb::int_(-1)];
    nb::dict kw;
    kw.update(kwargs);
    // The parent is the debias pipeline's data pipeline, while the store descends from the debias
    // store. Since a store is passed explicitly, finish_init does not derive one from the parent.
    kw["pipeline"] = debias.attr("data_pipeline");
    kw["identify_model"] = identify_model.is_none() ? default_model() : identify_model;
    kw["store"] = store;
    // Calls the class it was invoked on, so a subclass yields an instance of itself.
    PyObject *r = PyObject_Call(cls.ptr(), nb::tuple().ptr(), kw.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// Adds to a class that is still being defined; building it is left to the caller.
inline void add_common_methods(ql::Class &c) {
    c.attr("TYPE", nb::str("identify"));
    namespace doc = quor::pipeline_docs;
    c.class_method("from_debias_pipeline", &from_debias_pipeline, nb::arg("cls"), nb::arg("debias_pipeline"),
                   nb::arg("identify_model") = nb::none(), nb::arg("kwargs"),
                   "A pipeline of this class over the newest repaired dataset of a debias pipeline.\n\n"
                   "Parameters\n----------\n"
                   "debias_pipeline : DebiasPipeline\n"
                   "    the run whose last repaired dataset is searched; its data pipeline becomes the parent.\n"
                   "identify_model : Model, default None\n"
                   "    the model of the search; None gives a new `DefaultRandomForestClassifier`.\n"
                   "**kwargs\n"
                   "    the other arguments of the constructor.\n\n"
                   "Returns\n-------\n"
                   "Pipeline\n    the new pipeline, not yet run.");
    // An unknown key gives None and not an error, so a stored None and a missing entry look the
    // same to the caller.
    c.method("get_debias_params_by_key", [](nb::handle self, nb::str key) {
        return nb::getattr(self.attr("store").attr("bias_params"), key, nb::none());
    }, nb::arg("self"), nb::arg("key"), doc::get_debias_params_by_key);
    // This getter and the ones below read the store on each call and return the stored object
    // itself, so changes to the store show up at the next call, and changing a returned object
    // changes the store's.
    c.method("get_debias_params_all", [](nb::handle self) { return self.attr("store").attr("bias_params"); },
             nb::arg("self"), doc::get_debias_params_all);
    c.method("get_issues", [](nb::handle self) { return self.attr("store").attr("issues_summary"); }, nb::arg("self"),
             doc::get_issues_summary);
    c.method("get_profile", [](nb::handle self) { return self.attr("store").attr("profiler_dataframe_top5"); },
             nb::arg("self"), doc::get_profile);
    c.method("get_dataset", [](nb::handle self) { return self.attr("store").attr("dataset"); }, nb::arg("self"),
             doc::get_dataset);
    // Does nothing and returns None, so code that calls auto_debias on different pipelines needs
    // no special case here.
    c.method("auto_debias", [](nb::handle) {}, nb::arg("self"), doc::no_auto_debias);
}

}  // namespace quor::identify
