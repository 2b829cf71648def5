// The summation kernel lives in src/kernels; toolkit callers keep this name.
#pragma once
#include "kernels/pairwise_sum.h"

namespace ql {
using quor::kernels::pairwise_sum;
}  // namespace ql
