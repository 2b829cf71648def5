// quor_lumbrel.data.agent: resource package of the agents' prompt files
// (system_prompt.yml, reconciliation_prompts.yml).
#include "ql/module.h"

QL_MODULE("quor_lumbrel.data.agent", m) { (void)m; }
