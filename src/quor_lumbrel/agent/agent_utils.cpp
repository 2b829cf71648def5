// quor_lumbrel.agent.agent_utils: regions of blamed states and the application
// of reconciled fixes (reconciled_fixes.cpp).
#include "agent_support.h"
#include "ql/module.h"

namespace {
namespace nb = nanobind;

nb::object zero_if_none(nb::handle x) { return x.is_none() ? nb::int_(0) : nb::borrow(x); }

nb::object get_codefix_region_for_state(nb::handle state) {
    nb::object node = state.attr("node");
    if (node.is_none())
        qfix::raise(ql::builtin("ValueError"), "Unable to get CodeFixRegion for " + qfix::text(state.attr("names")));
    return qfix::imp("quor_lumbrel.engine.utils.code_utils")
        .attr("CodeFixRegion")(nb::arg("code") = node.attr("as_string")(),
                               nb::arg("start_line") = zero_if_none(state.attr("line_no")),
                               nb::arg("start_column") = zero_if_none(node.attr("col_offset")),
                               nb::arg("end_line") = zero_if_none(node.attr("end_lineno")),
                               nb::arg("end_column") = zero_if_none(node.attr("end_col_offset")));
}

}  // namespace

QL_MODULE("quor_lumbrel.agent.agent_utils", m) {
    m.attr("logger") = qfix::imp("logging").attr("getLogger")("quor_lumbrel.agent.agent_utils");
    m.attr("_get_codefix_region_for_state") =
        ql::function("_get_codefix_region_for_state", "_get_codefix_region_for_state", "quor_lumbrel.agent.agent_utils",
                     &get_codefix_region_for_state, nb::arg("dataset_state"));
    qfix::add_reconciled_fix_application(m);
}
