// The hash kernel lives in src/kernels; toolkit callers keep this name.
#pragma once
#include "kernels/xxh64.h"

namespace ql {
namespace xxh64 = quor::kernels::xxh64;
}  // namespace ql
