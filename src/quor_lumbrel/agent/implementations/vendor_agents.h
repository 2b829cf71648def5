// The vendor agents and the provider of one agent family (code fix or
// reconciliation): shared by the two implementation modules. Private.
#pragma once
#include "ql/classes.h"

namespace quor::vendors {
namespace nb = nanobind;

// Class names of one family's three vendor agents.
struct FamilyNames {
    const char *openai, *google, *anthropic;
    const char *what;  // the family's agent in words, for docstrings: "code-fix agent"
};

// Defines, on `m` and in this order, the provider `provider_name` and the
// OpenAI, Google and Anthropic subclasses of `base`.
void define_family(nb::module_ &m, nb::handle base, const char *provider_name, FamilyNames names);

}  // namespace quor::vendors
