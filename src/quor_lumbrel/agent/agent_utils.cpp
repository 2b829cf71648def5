// quor_lumbrel.agent.agent_utils: the code-fix orchestration (code_fix_runs.cpp)
// and the application of reconciled fixes (reconciled_fixes.cpp).
#include "agent_support.h"
#include "quor_lumbrel/agent/agent_common.h"

QL_MODULE("quor_lumbrel.agent.agent_utils", m) {
    m.attr("logger") = quor::fixes::imp("logging").attr("getLogger")("quor_lumbrel.agent.agent_utils");
    quor::agents::add_code_fix_runs(m);
    quor::fixes::add_reconciled_fix_application(m);
}
