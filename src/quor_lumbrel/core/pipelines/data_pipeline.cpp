// quor_lumbrel.core.pipelines.data_pipeline: the baseline of the
// bias-mitigation pipelines. It fits the model, computes the fairness metrics
// on the validation part, records the baseline KPIs and bins the continuous
// features; every result stays in its store, which a debias pipeline reads as
// its parent store.
#include "ql/module.h"
#include "quor_lumbrel/core/pipelines/bias_common.h"
#include "quor_lumbrel/core/pipelines/pipeline_docs.h"
#include "ql/state.h"
#include "quor_lumbrel/core/pipelines/pipeline_hints.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    // Held as a module, with `true_pos_rate` looked up on it each time the default metric is
    // needed.
    ql::Ref accuracy{"accuracy", "quor_lumbrel.core.metrics.accuracy"};
    ql::Ref DefaultRandomForestClassifier{"DefaultRandomForestClassifier", "quor_lumbrel.core.models", "DefaultRandomForestClassifier"};
};
ql::ModuleState<State> S("quor_lumbrel.core.pipelines.data_pipeline");
}  // namespace

namespace {
namespace nb = nanobind;
using namespace quor::bias;

// Logged by `init` as a warning when the protected attribute is not among the dataset's feature
// names; construction still succeeds.
constexpr const char *kRemovedProtected =
    "Quor removed the column encoding the protected attribute values from the dataset. The models are fitted and "
    "metrics are computed on a dataset without the protected attribute column. The protected attribute values can "
    "be found in the protected_train or protected_valid fields of each dataset";

// Fills both the object and its store before the base constructor runs. `init_steps` takes the
// dataset and the bias parameters from the store, and `metrics` and `refit` from the object, so
// all four have to be in place before it is called.
void init(nb::handle self, nb::object dataset, nb::object encoder, nb::object bias_params, nb::object model,
          nb::object metrics, nb::object store, nb::object steps, nb::object refit, nb::kwargs kwargs) {
    // Both checks come before anything is written to `self` or to the store, so a refused call
    // leaves a store passed in by the caller unchanged.
    if (!ql::truth(dataset)) throw nb::value_error("A DataPipeline object needs a Dataset object to read data from");
    if (!ql::truth(bias_params))
        throw nb::value_error("A DataPipeline object needs bias parameters passed in the bias_params variable");
    // These two keys are written into `kw` further down and would silently replace an entry of the
    // same name, so a duplicate is refused with the error Python itself raises for one.
    for (const char *k : {"store", "steps"})
        if (kwargs.contains(k)) throw nb::type_error((std::string("got multiple values for argument '") + k + "'").c_str());
    // Tests for None and not for truth, so a model object that happens to be falsy is kept.
    self.attr("model") =
        model.is_none() ? nb::object(S.DefaultRandomForestClassifier()()) : model;
    // Tests truth, so an empty list is treated like None: `metrics=[]` ends up as a list holding
    // just `true_pos_rate`.
    if (!ql::truth(metrics)) {
        nb::list l;
        l.append(S.accuracy().attr("true_pos_rate"));
        metrics = l;
    }
    self.attr("metrics") = metrics;
    // Tests None instead of truth, so a store passed in by the caller is used even if it counts as
    // false, for example because it is still empty.
    if (store.is_none()) store = store_class()();
    self.attr("refit") = refit;
    self.attr("encoder") = encoder;
    store.attr("bias_params") = bias_params;
    store.attr("encoder") = encoder;
    store.attr("dataset") = dataset;
    store.attr("model") = model;
    store.attr("set_default")("repaired_datasets", nb::list());
    // A new dict is made on each turn of the loop, so the four entries do not share one object.
    for (const char *key : {"computed_metrics", "protected_metrics", "diff_metrics", "kpis"})
        store.attr("set_default")(key, nb::dict());
    // Collects the arguments for the base constructor in a separate dict. `steps` and `store` are
    // written after the caller's keywords, so the values settled above are the ones passed on.
    nb::dict kw;
    kw.update(kwargs);
    kw["steps"] = steps;
    kw["store"] = store;
    // Has to come before `call_base_init`: both get the same `kw`, so whatever is changed in it
    // here still reaches the base constructor.
    pick_free_name(self, store, kw);
    call_base_init(self, kw);
    self.attr("add_tag")("data pipeline");
    warn_if_fitted(self, self.attr("model"));
    // Bias parameters without a `protected` attribute give None here instead of an error; None is
    // then looked up among the feature names like any other value.
    nb::object protected_name = nb::getattr(bias_params, "protected", nb::none());
    nb::object features = dataset.attr("feature_names");
    // `PySequence_Contains` returns 1 for found, 0 for not found and -1 with a Python error set.
    // The test against 1 sends both 0 and -1 to the warning.
    if (PySequence_Contains(features.ptr(), protected_name.ptr()) != 1) {
        // Drops the error left by a result of -1; the logging call below must not start with a
        // Python error still pending. After a result of 0 there is nothing to clear.
        PyErr_Clear();
        self.attr("log").attr("warning")(kRemovedProtected);
    }
}

// Steps given by the caller win. An empty list counts as none given and is replaced by the
// defaults, and a second call after the defaults are set does nothing.
void init_steps(nb::handle self) {
    if (ql::truth(self.attr("steps"))) return;
    nb::object store = self.attr("store");
    nb::object ds = store.attr("dataset");
    nb::object step_mod = steps_module();
    nb::list l;
    // The training columns are read from the dataset now, while the step is built, not when it
    // runs. Putting another dataset in the store afterwards does not change what this step and the
    // metrics step were given. The fit stands first because the metrics that follow describe the
    // fitted model.
    l.append(step_mod.attr("FitModelStep")(ds.attr("features_training"), ds.attr("target_training"),
                                    nb::arg("refit") = self.attr("refit")));
    // `pred` is None because the fit step has not run yet at this point, so there are no
    // predictions to hand over. The protected values come from their own part of the dataset,
    // which keeps them available when the features no longer contain that column.
    l.append(step_mod.attr("CalculateMetricsStep")(
        nb::arg("x") = ds.attr("features_validation"), nb::arg("pred") = nb::none(),
        nb::arg("label") = ds.attr("target_validation"), nb::arg("protected") = ds.attr("protected_validation"),
        nb::arg("bias_params") = store.attr("bias_params"), nb::arg("metrics") = self.attr("metrics")));
    l.append(step_mod.attr("DataPipelineKPIsStep")());
    l.append(step_mod.attr("BinningStep")());
    // Assigned once the list is complete: if building one of the steps fails, `self.steps` keeps
    // its former value and a later call can try again.
    self.attr("steps") = l;
}

}  // namespace

constexpr const char *kInitDoc =
    "Sets up the baseline run of bias mitigation over a dataset.\n\n"
    "It fits the model on the training part, computes the metrics on the "
    "validation part, records the baseline KPIs and bins the continuous features. Every result stays in "
    "its store, which a `DebiasPipeline` reads as its parent store.\n\n"
    "Parameters\n----------\n"
    "dataset : BiasPandasDataset\n"
    "    the data: training, validation and testing parts with their targets and protected values.\n"
    "encoder : dict, default None\n"
    "    the encoders of the categorical features, by column, used to show segments in their own values.\n"
    "bias_params : BiasParams\n"
    "    the protected attribute, its privileged and unprivileged values and the outcome labels.\n"
    "model : Model, default None\n"
    "    the model to fit and evaluate; None gives a `DefaultRandomForestClassifier`.\n"
    "metrics : list, default None\n"
    "    the metric functions to compute; None gives the true positive rate.\n"
    "store : Store, default None\n"
    "    the store of the results; None makes a new one.\n"
    "steps : list, default None\n"
    "    steps in place of the default ones.\n"
    "refit : bool, default False\n"
    "    whether a model already fitted is fitted again.\n"
    "**kwargs\n"
    "    passed on to `Pipeline`.\n\n"
    "Raises\n------\n"
    "ValueError\n    without a dataset or without bias parameters.";

QL_MODULE("quor_lumbrel.core.pipelines.data_pipeline", m) {
    ql::Class c("DataPipeline", m);
    c.base(pipeline_class());
    c.doc("The Data Pipeline");
    c.attr("TYPE", nb::str("data"));
    // The None defaults of `dataset` and `bias_params` do not make them optional: `init` refuses
    // both with a ValueError. They have defaults so that all arguments can be passed by keyword in
    // any order.
    c.method("__init__", &init, nb::arg("self"), nb::arg("dataset") = nb::none(), nb::arg("encoder") = nb::none(),
             nb::arg("bias_params") = nb::none(), nb::arg("model") = nb::none(), nb::arg("metrics") = nb::none(),
             nb::arg("store") = nb::none(), nb::arg("steps") = nb::none(), nb::arg("refit") = false,
             nb::arg("kwargs"), kInitDoc);
    namespace doc = quor::pipeline_docs;
    c.method("init_steps", &init_steps, nb::arg("self"),
             "Makes the default steps when none were given: the model fit on the training part, the metrics on the "
             "validation part, the baseline KPIs and the binning of the continuous features.");
    // Gives None for every key; the bias parameters are available as one object through
    // `get_debias_params_all`.
    c.method("get_debias_params_by_key", [](nb::handle, nb::handle) { return nb::none(); }, nb::arg("self"),
             nb::arg("key"), doc::no_debias_params_by_key);
    // Reads the store on each call, so it returns what the store holds at that moment and not what
    // the constructor was given.
    c.method("get_debias_params_all", [](nb::handle self) { return self.attr("store").attr("bias_params"); },
             nb::arg("self"), doc::get_debias_params_all);
    c.method("get_dataset", [](nb::handle self) { return self.attr("store").attr("dataset"); }, nb::arg("self"),
             doc::get_dataset);
    c.method("get_model_architecture", [](nb::handle self) { return model_attr(self, "model_architecture"); },
             nb::arg("self"), doc::get_model_architecture);
    c.method("get_model_fit", [](nb::handle self) { return model_attr(self, "model_fitted"); }, nb::arg("self"),
             doc::get_model_fit);
    // Hands out the pipeline's own model object, not a copy. `DebiasPipeline` calls this in its
    // constructor and makes the copy itself, so fitting the returned object directly would change
    // this baseline.
    c.method("get_model", [](nb::handle self) { return self.attr("model"); }, nb::arg("self"), doc::get_model);
    c.method("auto_debias", [](nb::handle) { return nb::none(); }, nb::arg("self"), doc::no_auto_debias);
    m.attr("DataPipeline") = c.build();
    // Runs after the class has been set on the module, so that the class is there when the hints
    // are filled in.
    quor::pipelines::fill_pipeline_hints(m);
}
