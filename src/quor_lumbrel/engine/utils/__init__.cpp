// quor_lumbrel.engine.utils: the utility names the rest of the engine takes
// from one place.
#include "ql/classes.h"
#include "ql/module.h"

QL_MODULE("quor_lumbrel.engine.utils", m) {
    namespace nb = nanobind;
    const std::string pkg = "quor_lumbrel.engine.utils";
    m.attr("LRUCache") = ql::imp((pkg + ".cache_utils").c_str()).attr("LRUCache");
    nb::object code_utils = ql::imp((pkg + ".code_utils").c_str());
    m.attr("apply_code_fix") = code_utils.attr("apply_code_fix");
    m.attr("verify_code") = code_utils.attr("verify_code");
    m.attr("create_lineage_graph_from_nodes") =
        ql::imp((pkg + ".lineage_utils").c_str()).attr("create_lineage_graph_from_nodes");
    m.attr("QuorSemanticVersion") = ql::imp((pkg + ".semver_pydantic").c_str()).attr("QuorSemanticVersion");
    nb::list all;
    for (const char *name : {"QuorSemanticVersion", "create_lineage_graph_from_nodes", "LRUCache", "apply_code_fix",
                             "verify_code"})
        all.append(name);
    m.attr("__all__") = all;
}
