// The rule text of rule_utils, for the modules that build tests from rules.
#pragma once
#include <string>

#include "ql/pch.h"

namespace quor::rules {
// "not (antecedent) or (consequent)" as a pandas query expression.
std::string rule_to_logical_expression(nanobind::handle rule);
}  // namespace quor::rules
