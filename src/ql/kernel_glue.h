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
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

namespace ql {

inline constexpr size_t kNoGilRows = 4096;

// What a thread lets go of at its next release of the lock (or at its exit):
// plain memory that other threads allocated, whose freeing under the lock
// waits on their allocations, while a release of its own would hand the
// lock to another thread and wait to get it back.
inline std::vector<std::shared_ptr<void>> &freed_off_lock() {
    static thread_local std::vector<std::shared_ptr<void>> held;
    return held;
}
// `value` (holding no interpreter object) moved there.
template <typename T>
void free_off_lock(T &&value) {
    freed_off_lock().push_back(std::make_shared<std::decay_t<T>>(std::forward<T>(value)));
}

class NoGilFor {
public:
    // Inside a region that already let the lock go, nothing more.
    explicit NoGilFor(size_t work) {
        if (work < kNoGilRows || !PyGILState_Check()) return;
        release_.emplace();
        if (std::vector<std::shared_ptr<void>> &held = freed_off_lock(); !held.empty()) held.clear();
    }

private:
    std::optional<nanobind::gil_scoped_release> release_;
};

// What C's allocator keeps of the memory freed, handed back to the system
// at once (at the end of a search, whose last freed buffers would else stay
// in the threads' pools). Called with the interpreter lock held; lets it go
// for the trim.
inline void trim_freed_memory_now() {
#if defined(__GLIBC__)
    nanobind::gil_scoped_release nogil;
    malloc_trim(0);
#endif
}

// Memory that the segment searches' threads freed, handed back to the
// system now and then (at most every kTrimEvery of searching, by whichever
// thread ends a node search first after that). C's allocator keeps what each
// thread frees in that thread's own pool for its later allocations, and
// keeps blocks below a size it raises as large ones are freed, so a search
// whose node buffers (as large as the frames) are made and let go on twenty
// threads in turn holds every thread's largest at once long after it freed
// them. Called with the interpreter lock held; lets it go for the trim.
inline constexpr std::chrono::milliseconds kTrimEvery{250};
inline void trim_freed_memory_now_and_then() {
    using clock = std::chrono::steady_clock;
    static std::atomic<int64_t> last{0};
    const int64_t now = clock::now().time_since_epoch().count();
    int64_t was = last.load(std::memory_order_relaxed);
    if (now - was < std::chrono::duration_cast<clock::duration>(kTrimEvery).count()) return;
    if (!last.compare_exchange_strong(was, now, std::memory_order_relaxed)) return;  // another thread trims
    trim_freed_memory_now();
}

template <typename Col>
quor::kernels::Strided<typename Col::value_type> kernel_view(const Col &col) {
    return {col.base, col.stride, col.size};
}

}  // namespace ql
