// The key-slot kernel lives in src/kernels; toolkit callers keep these names.
#pragma once
#include "kernels/hash_count.h"

namespace ql {
using quor::kernels::double_key;
using quor::kernels::HashCounter;
}  // namespace ql
