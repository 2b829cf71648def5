// quor_lumbrel.core.pipelines.repair_pipeline: the repair stage of bias mitigation,
// resampling the segments that the identification did not flag as biased.
#include "ql/classes.h"
#include "ql/convert.h"
#include "ql/module.h"
#include "quor_lumbrel/core/pipelines/base_init.h"
#include "quor_lumbrel/core/pipelines/pipeline_docs.h"
#include "ql/state.h"
#include "quor_lumbrel/core/pipelines/pipeline_hints.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref Pipeline{"Pipeline", "quor_lumbrel.core.pipelines.pipeline", "Pipeline"};
    ql::Ref ResampleUnbiasedSegmentsStep{"ResampleUnbiasedSegmentsStep", "quor_lumbrel.core.pipelines.steps", "ResampleUnbiasedSegmentsStep"};
    ql::Ref Store{"Store", "quor_lumbrel.core.store", "Store"};
};
ql::ModuleState<State> S("quor_lumbrel.core.pipelines.repair_pipeline");
}  // namespace

namespace {
namespace nb = nanobind;


// Fixes the store and the step list before pipeline_base_init sees them, so the base receives a
// real store and at least one step whatever the caller left out. The two plain settings are put on
// the object first and are not passed to the base.
void init(nb::handle self, nb::object pipeline, nb::object steps, nb::object store, nb::object debias_metrics,
          nb::object random_seed, nb::kwargs kwargs) {
    self.attr("debias_metrics") = debias_metrics;
    self.attr("random_seed") = random_seed;
    nb::object store_cls = S.Store.get();
    // Without a parent pipeline the store stands alone; with one, the new store is made over the
    // parent's store. A store given by the caller is used as it is and is not linked to the
    // parent's here.
    if (store.is_none())
        store = pipeline.is_none() ? store_cls() : store_cls(nb::arg("parent_store") = pipeline.attr("store"));
    // The metric steps file their results with `store.computed_metrics[name] = ...` and the like,
    // so these three entries have to exist before a metrics step runs. Each gets a dict of its
    // own.
    for (const char *key : {"computed_metrics", "protected_metrics", "diff_metrics"})
        store.attr("set_default")(key, nb::dict());
    // An empty list counts as no list: `steps=[]` gets the default step as well, so a pipeline
    // with no steps cannot be made this way.
    if (steps.is_none() || !ql::truth(steps)) {
        nb::list l;
        // With ratio 1 both cells of an outcome are drawn to the larger cell's size: 30
        // unprivileged and 50 privileged positives become 50 and 50.
        l.append(S.ResampleUnbiasedSegmentsStep()(
            nb::arg("ratio_resample") = 1));
        steps = l;
    }
    quor::pipelines::pipeline_base_init(self, steps, store, pipeline, kwargs);
}

}  // namespace

QL_MODULE("quor_lumbrel.core.pipelines.repair_pipeline", m) {
    nb::object none = nb::none();
    ql::Class c("RepairResamplePipeline", m);
    c.base(S.Pipeline.get());
    c.attr("TYPE", nb::str("repair"));
    c.doc("The repair stage of bias mitigation: resamples the segments the identification did not flag as "
          "biased into a repaired dataset, added to `repaired_datasets` of the store.\n\n"
          "Parameters\n----------\n"
          "pipeline : Pipeline, default None\n"
          "    the parent pipeline; its store is the parent store of this one.\n"
          "steps : list, default None\n"
          "    steps in place of the default `ResampleUnbiasedSegmentsStep` (ratio 1).\n"
          "store : Store, default None\n"
          "    the store of the results; None makes one over the parent's store.\n"
          "debias_metrics : list, default None\n"
          "    the metrics of the mitigation (kept as `debias_metrics`).\n"
          "random_seed : int, default 4\n"
          "    the seed of the resampling draws.\n"
          "**kwargs\n"
          "    passed on to `Pipeline`.");
    // The seed kept here is what the resampling step reads back as `pipeline.random_seed`, so it
    // has to stay an attribute of that name.
    c.method("__init__", &init, nb::arg("self"), nb::arg("pipeline") = none, nb::arg("steps") = none,
             nb::arg("store") = none, nb::arg("debias_metrics") = none, nb::arg("random_seed") = 4, nb::arg("kwargs"));
    namespace doc = quor::pipeline_docs;
    // The empty body returns nothing, which Python sees as None for whatever key is asked.
    c.method("get_debias_params_by_key", [](nb::handle, nb::handle) {}, nb::arg("self"), nb::arg("key"),
             doc::no_debias_params_by_key);
    // A new list is made at each call, so a caller may change the one it gets.
    c.method("get_debias_params_all", [](nb::handle) { return nb::list(); }, nb::arg("self"),
             "An empty list: the repair stage keeps no bias parameters of its own.");
    // Reads through the store at each call and keeps no copy, so a dataset replaced in the store
    // is the one returned next.
    c.method("get_dataset", [](nb::handle self) { return self.attr("store").attr("dataset"); }, nb::arg("self"),
             doc::get_dataset);
    c.method("auto_debias", [](nb::handle) {}, nb::arg("self"), doc::no_auto_debias);
    // The class goes on the module before the hints are filled in, since the hint pass is handed
    // only the module.
    m.attr("RepairResamplePipeline") = c.build();
    quor::pipelines::fill_pipeline_hints(m);
}
