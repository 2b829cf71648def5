// quor_lumbrel.engine.utils: the utility names the rest of the engine takes
// from one place. Each name is loaded from its module at its first use: the
// lineage utilities bring the scanner's state model and pandas, the version
// type pydantic and the code utilities the parser, and a process that only
// needs a light member of the package (the engine store's sample-data path,
// loaded by the daemon's start-up) loads none of them.
#include "ql/classes.h"
#include "ql/convert.h"
#include "ql/module.h"

namespace {
namespace nb = nanobind;
const char *kPkg = "quor_lumbrel.engine.utils";

struct Export {
    const char *name, *module;
};
constexpr Export kExports[] = {{"QuorSemanticVersion", ".semver_pydantic"},
                               {"create_lineage_graph_from_nodes", ".lineage_utils"},
                               {"LRUCache", ".cache_utils"},
                               {"apply_code_fix", ".code_utils"},
                               {"verify_code", ".code_utils"}};

nb::object load(nb::str name) {
    std::string wanted = nb::cast<std::string>(name);
    for (const Export &e : kExports) {
        if (wanted != e.name) continue;
        nb::object value = ql::imp((std::string(kPkg) + e.module).c_str()).attr(e.name);
        ql::imp(kPkg).attr(e.name) = value;  // found directly from now on
        return value;
    }
    std::string msg = std::string("module '") + kPkg + "' has no attribute '" + wanted + "'";
    PyErr_SetString(PyExc_AttributeError, msg.c_str());
    throw nb::python_error();
}
}  // namespace

QL_MODULE("quor_lumbrel.engine.utils", m) {
    ql::def(m, "__getattr__", &load, nb::arg("name"));
    nb::list all;
    for (const Export &e : kExports) all.append(e.name);
    m.attr("__all__") = all;
    ql::def(m, "__dir__", []() {
        nb::list names = nb::steal<nb::list>(PySequence_List(ql::imp(kPkg).attr("__dict__").ptr()));
        for (const Export &e : kExports)
            if (!ql::contains(names, e.name)) names.append(e.name);
        return names;
    });
}
