// quor_lumbrel.agent.base_agent_h: the plain base of the looping documentation agents.
#include "quor_lumbrel/agent/agent_common.h"

QL_MODULE("quor_lumbrel.agent.base_agent_h", m) {
    m.attr("BaseAgent") = ql::Class("BaseAgent", m).doc("Base of the documentation looping agents.").build();
}
