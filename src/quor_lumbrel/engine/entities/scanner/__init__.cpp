// quor_lumbrel.engine.entities.scanner: the state model's public names.
//
// Load order matters: datastate_objects pulls in quor_lumbrel.engine.utils,
// whose lineage utilities import base state names back from this package
// while it is still loading, so those names are bound before it is loaded.
#include "ql/module.h"
#include "ql/classes.h"
#include "state_factory.h"

QL_MODULE("quor_lumbrel.engine.entities.scanner", m) {
    namespace nb = nanobind;
    const std::string pkg = "quor_lumbrel.engine.entities.scanner";
    nb::object importlib = ql::imp("importlib");
    m.attr("importlib") = importlib;
    m.attr("AgentStateFactory") = ql::imp((pkg + ".agentstate_factory").c_str()).attr("AgentStateFactory");
    nb::object base = ql::imp((pkg + ".base_state_objects").c_str());
    for (const char *name : {"AbstractDataState", "ClassifierProtocol", "DataStateType", "FunctionMapping", "State"})
        m.attr(name) = base.attr(name);
    // The states of models, agents and unstructured values are made when first read.
    quor::states::forward_names(m, (pkg + ".base_state_objects").c_str(),
                                {"AbstractAgentState", "ModelDataset", "ModelState", "UnstructuredState"});
    m.attr("DataStateFactory") = ql::imp((pkg + ".datastate_factory").c_str()).attr("DataStateFactory");
    m.attr("DataframeState") = ql::imp((pkg + ".datastate_objects").c_str()).attr("DataframeState");
    m.attr("_") = importlib.attr("import_module")(pkg + ".datastate_objects");
    m.attr("_") = importlib.attr("import_module")(pkg + ".agentstate_objects");
    nb::list all;
    for (const char *name : {"AbstractDataState", "AbstractAgentState", "ClassifierProtocol", "DataStateFactory",
                             "DataStateType", "DataframeState", "FunctionMapping", "ModelDataset", "ModelState",
                             "State", "AgentStateFactory", "UnstructuredState"})
        all.append(name);
    m.attr("__all__") = all;
}
