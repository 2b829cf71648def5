// What the glue between the modules and the kernels of src/kernels shares.
//
// NoGilFor releases the interpreter lock around a kernel call when the call
// does enough work to be worth it:
//
//     {
//         ql::NoGilFor nogil(n);          // released for n >= ql::kNoGilRows
//         r = quor::kernels::pearson(x, y, n);
//     }
//
// Releasing is cheap, but taking the lock back waits for any other thread
// that took it meanwhile (up to the switch interval), so the many small calls
// of a segment search keep it.
//
// kernel_view gives a toolkit column view (ql::NumericView's columns) as the
// kernels' own strided view of the same values.
#pragma once
#include "kernels/strided.h"
#include <nanobind/nanobind.h>
#include <cstddef>
#include <optional>

namespace ql {

inline constexpr size_t kNoGilRows = 4096;

class NoGilFor {
public:
    explicit NoGilFor(size_t work) {
        if (work >= kNoGilRows) release_.emplace();
    }

private:
    std::optional<nanobind::gil_scoped_release> release_;
};

template <typename Col>
quor::kernels::Strided<typename Col::value_type> kernel_view(const Col &col) {
    return {col.base, col.stride, col.size};
}

}  // namespace ql
