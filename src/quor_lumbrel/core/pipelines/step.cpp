// quor_lumbrel.core.pipelines.step: the unit of work of a pipeline.
//
// An abstract base class made by ABCMeta: a step class that does not define
// execute cannot be instantiated. The module imports nothing of the pipeline
// module, so step modules and the pipeline module load in any order.
#include "ql/classes.h"
#include "ql/module.h"
#include "ql/state.h"
#include "quor_lumbrel/core/pipelines/pipeline_hints.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref abc{"abc", "abc"};
};
ql::ModuleState<State> S("quor_lumbrel.core.pipelines.step");
}  // namespace

QL_MODULE("quor_lumbrel.core.pipelines.step", m) {
    namespace nb = nanobind;
    using ql::Param;
    nb::object step = ql::Class("Step", m)
        .metaclass(S.abc().attr("ABCMeta"))
        .doc("A step in a pipeline. Subclasses must implement execute.")
        .abstract_method("execute", {Param{"self"}, Param{"log"}, Param{"pipeline"}, Param{"kwargs", ql::Kind::VarKeyword}})
        .method("__repr__", [](nb::handle self) {
            return nb::str("<Step: {}>").format(self.type().attr("__name__"));
        }, nb::arg("self"))
        .build();
    nb::object execute = step.attr("execute");
    execute.attr("__doc__") = "Compuation done in a step is defined here";
    m.attr("Step") = step;
    quor::pipelines::fill_pipeline_hints(m);
}
