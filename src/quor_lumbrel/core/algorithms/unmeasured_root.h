// The refusal of a search tree whose whole data no measure can read (the
// concept-drift tree where no feature class has rows in both datasets): the
// searches tell it from other errors, log the column and go on without it.
#pragma once
#include <string>

namespace quor::trees {

inline constexpr const char *kRootUnmeasured =
    "Concept drift cannot be measured: no feature class has rows in both the reference and the current data";

}  // namespace quor::trees
