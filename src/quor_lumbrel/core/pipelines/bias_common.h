// What the baseline and debias pipelines share: the fitted-model warning,
// the base constructor call and a default name that no metric map of the
// shared store already uses.
#pragma once
#include "ql/classes.h"
#include "ql/convert.h"
#include "ql/state.h"

namespace quor {
// What the code of this header calls outside itself, resolved once on first
// use. The package owns it: a test replaces one by setting the attribute of
// the same name on quor_lumbrel.core.pipelines.
struct BiasCommonState {
    ql::Ref Pipeline{"Pipeline", "quor_lumbrel.core.pipelines.pipeline", "Pipeline"};
    ql::Ref steps{"steps", "quor_lumbrel.core.pipelines.steps"};
    ql::Ref Store{"Store", "quor_lumbrel.core.store", "Store"};
};
inline ql::ModuleState<BiasCommonState> bias_common_state("quor_lumbrel.core.pipelines");
}  // namespace quor

namespace quor::bias {
namespace nb = nanobind;

inline constexpr const char *kLeakWarning =
    "Warning: potential data leak. You are evaluating a fitted model. If you use the same dataset that you "
    "used to train the model and you pass on just the training/validation/test split without passing on "
    "which was your validation dataset when you fitted the model, some observations that were previously in "
    "train can now be in test - which can skew your results";

inline nb::object pipeline_class() { return quor::bias_common_state.Pipeline.get(); }
inline nb::object steps_module() { return quor::bias_common_state.steps.get(); }
inline nb::object store_class() { return quor::bias_common_state.Store.get(); }

// Metric maps are keyed by pipeline name and shared along a chain of stores:
// a generated name that already keys one of them would overwrite another
// pipeline's results, so it is drawn again. A name the caller chose is kept.
inline void pick_free_name(nb::handle self, nb::handle store, nb::dict kw) {
    if (kw.contains("name") && ql::truth(kw["name"])) return;
    nb::object taken = nb::set();
    for (const char *key : {"computed_metrics", "protected_metrics", "diff_metrics"}) {
        nb::object m = store.attr("get")(key, nb::none());
        if (nb::isinstance<nb::dict>(m)) taken.attr("update")(m);
    }
    nb::object name = self.attr("default_pipeline_name")();
    for (int i = 0; i < 2000 && ql::contains(taken, name); ++i)
        name = self.attr("default_pipeline_name")();
    kw["name"] = name;
}

inline void call_base_init(nb::handle self, nb::dict kw) {
    nb::list args;
    args.append(self);
    PyObject *r = PyObject_Call(pipeline_class().attr("__init__").ptr(), nb::tuple(args).ptr(), kw.ptr());
    if (!r) throw nb::python_error();
    Py_DECREF(r);
}

inline void warn_if_fitted(nb::handle self, nb::handle model) {
    if (model.is_none()) return;
    if (!nb::getattr(model, "model_fitted", nb::none()).is_none()) self.attr("log").attr("warning")(kLeakWarning);
}

inline nb::object model_attr(nb::handle self, const char *name) {
    nb::object model = self.attr("model");
    return model.is_none() ? nb::none() : nb::object(model.attr(name));
}

}  // namespace quor::bias
