// apply_reconciled_fixes of quor_lumbrel.agent.agent_utils: the last step of the
// full fix run, writing the reconciled fix of every state into the script in one pass.
#include "agent_support.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use; a test replaces one by
// setting the module attribute of its name.
struct State {
    ql::Ref agent_utils{"agent_utils", "quor_lumbrel.agent.agent_utils"};
    ql::Ref code_utils{"code_utils", "quor_lumbrel.engine.utils.code_utils"};
};
ql::ModuleState<State> S("quor_lumbrel.agent.agent_utils");
}  // namespace


namespace {
namespace nb = nanobind;

nb::object apply_reconciled_fixes(nb::handle src_code, nb::handle scan_results, nb::handle reconciled_code_fixes) {
    nb::object region_of = S.agent_utils().attr("_get_codefix_region_for_state");
    nb::dict regions, fixes;
    for (nb::handle object_id : reconciled_code_fixes) {
        nb::object state = scan_results.attr("get_state_by_object_id")(object_id);
        if (!state.is_none()) regions[object_id] = region_of(state);
    }
    for (nb::handle kv : reconciled_code_fixes.attr("items")()) {
        nb::object object_id = kv[0], fix = kv[1];
        fixes[object_id] = fix.attr("code_fix");
    }
    // An id without a state leaves the two mappings of different sizes, which the
    // splice refuses as a whole: no partly fixed text comes back.
    return S.code_utils()
        .attr("apply_multiline_code_fix")(nb::arg("full_original_code") = src_code, nb::arg("code_fixes") = fixes,
                                          nb::arg("code_fix_regions") = regions);
}

}  // namespace

namespace quor::fixes {
void add_reconciled_fix_application(nb::module_ &m) {
    std::string mod = nb::cast<std::string>(m.attr("__name__"));
    ql::def(m, "apply_reconciled_fixes", &apply_reconciled_fixes, nb::arg("src_code"), nb::arg("scan_results"),
            nb::arg("reconciled_code_fixes"),
            ql::hints({{"src_code", nb::str("str")},
                       {"scan_results", nb::str("quor_lumbrel.engine.interfaces.scanner.scan_results.AbstractCodeScannerResult")},
                       {"reconciled_code_fixes",
                        nb::str("dict[int, quor_lumbrel.agent.code_reconciliation_base_agent.ReconciledSingleCodeFix]")},
                       {"return", nb::str("str")}}),
            "Write the reconciled fix of every data state into the script's source in one pass.\n\n"
            "Each fix replaces the whole statement that produced its state. An object id without a data state "
            "makes the splice refuse the whole set, so no partly fixed text comes back.\n\n"
            "Returns\n-------\nstr\n    The fixed source.");
}
}  // namespace quor::fixes
