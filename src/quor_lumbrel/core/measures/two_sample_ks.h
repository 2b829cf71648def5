// The two-sample Kolmogorov-Smirnov test over column views: reads both
// samples as order keys with the GIL released and hands them to the kernels
// in src/kernels/two_sample_ks.h (radix sort, statistic, exact p-value).
#pragma once
#include "kernels/two_sample_ks.h"
#include "ql/columns.h"

namespace quor::measures {

// What a back end's test raises (as ValueError) for a sample without values.
inline constexpr const char *kEmptySample = "Data passed to ks_2samp must not be empty";

using quor::kernels::ks_exact_p;
using quor::kernels::ks_statistic;
using quor::kernels::order_key;
using quor::kernels::radix_sort;
using quor::kernels::sort_both;

// The samples of one test as keys. `ok` is false when a sample cannot take the
// native path (a missing value, a dtype whose comparison differs from float64
// or int64 order), and the caller then lets SciPy decide.
struct KsKeys {
    std::vector<uint64_t> a, b;
    bool ok = false;
};

// Whether a column's numbers convert to float64 exactly as NumPy promotes
// them when the two samples are pooled.
inline bool ks_native_dtype(const ql::Column &c) {
    if (c.has_missing_mask()) return false;
    switch (c.kind) {
    case ql::ColKind::Float: return c.itemsize == 8;
    case ql::ColKind::Int: return true;
    case ql::ColKind::UInt: return c.itemsize < 8;
    default: return false;
    }
}

template <typename Key>
bool fill_keys(const ql::Column &c, std::vector<uint64_t> &out) {
    return ql::dispatch(c, [&](auto v) { return quor::kernels::fill_keys<Key>(v, out); });
}

// Reads both samples; integers pooled with integers compare as int64, any
// float64 in the pool makes every value a double, as NumPy's promotion does.
inline KsKeys ks_keys(const ql::Column &a, const ql::Column &b) {
    KsKeys k;
    if (!ks_native_dtype(a) || !ks_native_dtype(b) || a.size() == 0 || b.size() == 0) return k;
    const bool ints = a.kind != ql::ColKind::Float && b.kind != ql::ColKind::Float;
    nanobind::gil_scoped_release nogil;
    const bool clean = ints ? fill_keys<int64_t>(a, k.a) && fill_keys<int64_t>(b, k.b)
                            : fill_keys<double>(a, k.a) && fill_keys<double>(b, k.b);
    if (!clean) return k;
    sort_both(k.a, k.b);
    k.ok = true;
    return k;
}

}  // namespace quor::measures

namespace ql_measures = quor::measures;
