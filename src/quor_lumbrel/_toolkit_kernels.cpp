// quor_lumbrel._toolkit_kernels: the numeric kernels of src/kernels over numpy
// arrays, so each can be tested against numpy and SciPy on its own. Every
// call reads its arrays with the GIL held and runs the kernel without it.
// Not part of the public package.
#include "kernels/association.h"
#include "kernels/correlation_matrix.h"
#include "kernels/distinct.h"
#include "kernels/histogram.h"
#include "kernels/mahalanobis.h"
#include "kernels/robust.h"
#include "kernels/zscore.h"
#include "kernels/hash_count.h"
#include "kernels/moments.h"
#include "kernels/neighbours.h"
#include "kernels/pairwise_sum.h"
#include "kernels/shares.h"
#include "kernels/two_sample_ks.h"
#include "kernels/xxh64.h"
#include "ql/checked.h"
#include "ql/classes.h"
#include "ql/columns.h"
#include "ql/convert.h"
#include "ql/function.h"
#include "ql/module.h"
#include "ql/state.h"
#include <algorithm>
#include <cmath>

namespace {
namespace nb = nanobind;
namespace k = quor::kernels;

const char *const MOD = "quor_lumbrel._toolkit_kernels";

// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref np{"np", "numpy"};
};
// S.np() and the calls made on its result work on Python objects, so they need the GIL; each use
// below comes before the GIL is released.
ql::ModuleState<State> S(MOD);

// Any 1-d numeric array's values as doubles (missing ones as NaN).
std::vector<double> doubles(nb::handle a) {
    ql::Column c = ql::column(a);
    // Filled with NaN first because the loop visits present cells only: 1, missing, 3 becomes 1,
    // NaN, 3, and positions stay aligned with the input's rows.
    std::vector<double> out((size_t)c.size(), std::nan(""));
    // Released for the copy and taken back on return, so a caller can go on to use Python objects
    // and release the GIL again itself.
    nb::gil_scoped_release nogil;
    ql::for_each_present(c, [&](Py_ssize_t i, auto x) { out[(size_t)i] = double(x); });
    return out;
}

// Integer codes (negative for none).
std::vector<int32_t> codes(nb::handle a) {
    ql::Column c = ql::column(a);
    // Signed, unsigned and boolean columns pass; a float column is refused with a TypeError
    // instead of having its fractions cut off.
    if (c.code != 'i' && c.code != 'u' && c.code != 'b') throw nb::type_error("integer codes expected");
    std::vector<int32_t> out((size_t)c.size());
    ql::dispatch(c, [&](auto v) {
        for (Py_ssize_t i = 0; i < v.size(); ++i) out[(size_t)i] = (int32_t)v[i];
    });
    return out;
}

// One more than the highest code, not the number of distinct codes: 0, 2, -1 gives 3 although 1
// does not occur. Negative codes never raise the result, and an empty or all-negative vector gives
// 0.
int32_t levels_of(const std::vector<int32_t> &c) {
    int32_t m = 0;
    for (int32_t x : c) m = std::max(m, x + 1);
    return m;
}

// The kernels called after this check take two pointers or views but one length, so without it the
// shorter array would be read past its end.
void same_length(size_t a, size_t b) {
    if (a != b) throw nb::value_error("the arrays differ in length");
}

double pairwise_sum(nb::handle a) {
    // Missing cells are not dropped here, unlike in total of the column toolkit: they reach the
    // kernel as NaN.
    std::vector<double> v = doubles(a);
    nb::gil_scoped_release nogil;
    return k::pairwise_sum(v.data(), (std::ptrdiff_t)v.size());
}

// The slot of each value in order of first appearance (floats by value, NaN one key).
nb::object hash_slots(nb::handle a) {
    ql::Column c = ql::column(a);
    std::vector<int64_t> out((size_t)c.size());
    // Chosen by the column's type once for the whole loop. Both branches below are compiled for
    // each element type, but the one for doubles runs for float columns only.
    const bool fl = c.code == 'f';
    {
        nb::gil_scoped_release nogil;
        // A fresh table for each call, so slots of one call say nothing about those of another.
        k::HashCounter index;
        // Integers go through int64 to uint64, which keeps distinct values distinct: -1 becomes
        // the key 2^64 - 1 and cannot meet a small positive value.
        ql::dispatch(c, [&](auto v) {
            for (Py_ssize_t i = 0; i < v.size(); ++i)
                out[(size_t)i] = (int64_t)index.slot(fl ? k::double_key((double)v[i]) : (uint64_t)(int64_t)v[i]);
        });
    }
    return ql::to_numpy(std::move(out));
}

nb::str xxh64_hex(nb::bytes data, uint64_t seed) {
    uint64_t h;
    {
        // The pointer and the size are read from the bytes object while the GIL is held; the data
        // parameter keeps that object, and so the buffer, alive during the hash.
        const char *p = data.c_str();
        const size_t n = data.size();
        nb::gil_scoped_release nogil;
        h = k::xxh64::hash(p, n, seed);
    }
    // Sixteen hex digits hold the 64 bits. There is no room for a closing zero byte, so the string
    // below is built with an explicit length.
    char out[16];
    k::xxh64::hex(h, out);
    return nb::str(out, 16);
}

double pearson(nb::handle x, nb::handle y) {
    // No pair is dropped for a missing value: it goes to the kernel as NaN. complete_pearson is
    // the variant that reports how many pairs it used.
    std::vector<double> a = doubles(x), b = doubles(y);
    same_length(a.size(), b.size());
    nb::gil_scoped_release nogil;
    return k::pearson(a.data(), b.data(), a.size());
}

double cramers_v(nb::handle table) {
    nb::object t = S.np().attr("asarray")(table, nb::arg("dtype") = "float64");
    // Checked before shape[1] is read, which a one-dimensional input would not have.
    if (ql::as_integer<int>(t.attr("ndim")) != 2) throw nb::value_error("a two-dimensional table expected");
    nb::tuple shape = ql::checked<nb::tuple>(t.attr("shape"), "shape");
    // doubles takes one dimension, so the table is laid out row by row: in a 2 x 3 table the cell
    // at row 1, column 0 lands at index 3.
    std::vector<double> cells = doubles(t.attr("ravel")());
    nb::gil_scoped_release nogil;
    return k::cramers_v(cells.data(), ql::as_integer<size_t>(shape[0]), ql::as_integer<size_t>(shape[1]));
}

nb::object count_table(nb::handle x, nb::handle y) {
    std::vector<int32_t> a = codes(x), b = codes(y);
    same_length(a.size(), b.size());
    k::CountTable t;
    {
        nb::gil_scoped_release nogil;
        // The table is sized by the highest code on each side, so codes 0, 1, 1 against 0, 2, 2
        // pass 2 and 3 levels, the unused code 1 of y included.
        t = k::count_table(a.data(), levels_of(a), b.data(), levels_of(b), a.size());
    }
    // The cells come back as one flat vector, and the kernel's own rows and cols give it its shape
    // again.
    return ql::to_numpy(std::move(t.cells)).attr("reshape")(t.rows, t.cols);
}

// U of the first sample against the second (each sorted here).
double mann_whitney_u(nb::handle x, nb::handle y) {
    // Two independent samples, so their lengths may differ and are not compared. Both vectors are
    // copies, which leaves the caller's arrays in their own order.
    std::vector<double> a = doubles(x), b = doubles(y);
    nb::gil_scoped_release nogil;
    const bool nan = std::any_of(a.begin(), a.end(), [](double v) { return std::isnan(v); }) ||
                     std::any_of(b.begin(), b.end(), [](double v) { return std::isnan(v); });
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    return k::mann_whitney_u(a.data(), a.size(), b.data(), b.size(), nan);
}

double kruskal_h(nb::handle y, nb::handle group) {
    std::vector<double> v = doubles(y);
    // Only the groups have to be integer codes; y may be any numeric column. The codes go to the
    // kernel together with their level count from levels_of.
    std::vector<int32_t> g = codes(group);
    same_length(v.size(), g.size());
    nb::gil_scoped_release nogil;
    return k::kruskal_h(v.data(), g.data(), v.size(), levels_of(g));
}

double rank_biserial(nb::handle group, nb::handle y) {
    // The group comes first here but second in kruskal_h. Both parameters are plain handles, so
    // the compiler does not notice a swap.
    std::vector<int32_t> g = codes(group);
    std::vector<double> v = doubles(y);
    same_length(v.size(), g.size());
    nb::gil_scoped_release nogil;
    return k::rank_biserial(g.data(), levels_of(g), v.data(), v.size());
}

double psi(nb::handle e, nb::handle a) {
    std::vector<double> x = doubles(e), y = doubles(a);
    same_length(x.size(), y.size());
    nb::gil_scoped_release nogil;
    return k::psi(x.data(), y.data(), x.size());
}

double js_of_shares(nb::handle p, nb::handle q) {
    std::vector<double> x = doubles(p), y = doubles(q);
    same_length(x.size(), y.size());
    nb::gil_scoped_release nogil;
    return k::js_of_shares(x.data(), y.data(), x.size());
}

double rel_entr(double x, double y) { return k::rel_entr(x, y); }

// The keys of two samples, pooled as NumPy promotes them (int64 unless a
// float is in the pool); None when a value is NaN.
bool keys_of(nb::handle x, nb::handle y, std::vector<uint64_t> &a, std::vector<uint64_t> &b) {
    ql::Column cx = ql::column(x), cy = ql::column(y);
    // Both samples need keys of the same kind, or equal values would not meet. One float column
    // turns both to doubles, so an integer 1 matches 1.0; otherwise both are keyed as int64.
    const bool ints = cx.code != 'f' && cy.code != 'f';
    nb::gil_scoped_release nogil;
    auto fill = [&](const ql::Column &c, std::vector<uint64_t> &out) {
        return ql::dispatch(c, [&](auto v) {
            return ints ? k::fill_keys<int64_t>(v, out) : k::fill_keys<double>(v, out);
        });
    };
    // The second sample is not read once the first has failed, so after false the contents of a
    // and b must not be used.
    return fill(cx, a) && fill(cy, b);
}

// The keys of one sample sorted by the radix sort, as uint64.
nb::object sorted_keys(nb::handle x) {
    std::vector<uint64_t> a, b;
    // The sample is passed as both sides, so its own type alone decides the kind of key. The copy
    // in b is ignored, and the result holds keys, not the original values.
    if (!keys_of(x, x, a, b)) throw nb::value_error("a sample holds NaN");
    {
        nb::gil_scoped_release nogil;
        k::radix_sort(a);
    }
    return ql::to_numpy(std::move(a));
}

double ks_statistic(nb::handle x, nb::handle y) {
    std::vector<uint64_t> a, b;
    if (!keys_of(x, y, a, b)) throw nb::value_error("a sample holds NaN");
    // Tested before the kernel runs, since an empty sample has no distribution to compare.
    if (a.empty() || b.empty()) throw nb::value_error("a sample is empty");
    nb::gil_scoped_release nogil;
    // Sorts both key vectors in place; the statistic is then taken from the sorted keys, so this
    // step has to come first.
    k::sort_both(a, b);
    return k::ks_statistic(a, b);
}

nb::object ks_exact_p(double d, int64_t n1, int64_t n2, double stop_log) {
    if (n1 < 1 || n2 < 1) throw nb::value_error("sample sizes must be positive");
    // Stays outside the block so that the answer outlives the GIL release; an empty optional
    // becomes None below, which keeps no result apart from a p-value of 0.
    std::optional<double> p;
    {
        nb::gil_scoped_release nogil;
        p = k::ks_exact_p(d, n1, n2, stop_log);
    }
    return p ? nb::object(nb::float_(*p)) : nb::none();
}

nb::object ks_p_estimate(double d, int64_t n1, int64_t n2) {
    if (n1 < 1 || n2 < 1) throw nb::value_error("sample sizes must be positive");
    std::optional<double> p;
    {
        nb::gil_scoped_release nogil;
        // Has the same contract as ks_exact_p without the stopping bound: a number or, when the
        // kernel gives no estimate, None.
        p = k::ks_p_estimate(d, n1, n2);
    }
    return p ? nb::object(nb::float_(*p)) : nb::none();
}

// Count, mean, variance, central moments, skewness and kurtosis of the non-NaN values.
nb::dict moments(nb::handle x, bool higher) {
    ql::Column c = ql::column(x);
    k::Moments m;
    {
        nb::gil_scoped_release nogil;
        // Working buffers lent to the kernel by reference; they are plain C++ memory, so they can
        // grow without the GIL.
        std::vector<double> vals, scratch;
        ql::dispatch(c, [&](auto v) { m = k::column_moments(v, vals, scratch, higher); });
    }
    // The dict has the same keys whether or not the higher moments were asked for; skew and kurt
    // are worked out from m at this point.
    nb::dict d;
    d["n"] = m.n;
    d["mean"] = m.mean;
    d["var"] = m.var;
    d["m2"] = m.m2;
    d["m3"] = m.m3;
    d["m4"] = m.m4;
    d["skew"] = m.skew();
    d["kurt"] = m.kurt();
    d["flat"] = m.flat;
    return d;
}

nb::tuple complete_pearson(nb::handle x, nb::handle y) {
    ql::Column a = ql::column(x), b = ql::column(y);
    same_length((size_t)a.size(), (size_t)b.size());
    k::PairedPearson p;
    {
        nb::gil_scoped_release nogil;
        std::vector<double> xs, ys;
        // The nested dispatch compiles the kernel for each pair of element types, so the two
        // columns need not share one and neither is first copied to doubles.
        ql::dispatch(a, [&](auto va) { ql::dispatch(b, [&](auto vb) { p = k::complete_pearson(va, vb, xs, ys); }); });
    }
    return nb::make_tuple(p.r, p.n);
}

double median(nb::handle x) {
    std::vector<double> v = doubles(x);
    nb::gil_scoped_release nogil;
    return k::median_of(v);
}

double median_deviation(nb::handle x, double center) {
    std::vector<double> v = doubles(x);
    nb::gil_scoped_release nogil;
    // v is a private copy that is not needed afterwards, so it is handed over instead of being
    // copied once more.
    return k::median_deviation(std::move(v), center);
}

// (z-scores, p-values, rows beyond the threshold) of the present values.
nb::tuple zscores(nb::handle x, double mean, double sd, double threshold, bool single) {
    ql::Column c = ql::column(x);
    // The scorer gathers its results in itself and they are read from this object after the loop,
    // so for_each_present has to work on it by reference: a copy would take the results with it.
    k::ZScorer scores(c.size(), mean, sd, threshold, single);
    {
        nb::gil_scoped_release nogil;
        ql::for_each_present(c, scores);
    }
    return nb::make_tuple(ql::to_numpy(std::move(scores.out.z)), ql::to_numpy(std::move(scores.out.p)),
                          ql::to_numpy(std::vector<int64_t>(scores.out.hits.begin(), scores.out.hits.end())));
}

nb::object zscore_hits(nb::handle x, double mean, double sd, double threshold) {
    ql::Column c = ql::column(x);
    // The same test as in zscores without storing scores or p-values: only the rows found are
    // returned, as int64.
    k::ZBeyond beyond{mean, sd, threshold, {}};
    {
        nb::gil_scoped_release nogil;
        ql::for_each_present(c, beyond);
    }
    return ql::to_numpy(std::vector<int64_t>(beyond.hits.begin(), beyond.hits.end()));
}

nb::object average_ranks(nb::handle x) {
    std::vector<double> v = doubles(x), r;
    {
        nb::gil_scoped_release nogil;
        r = k::average_ranks(v.data(), v.size());
    }
    return ql::to_numpy(std::move(r));
}

// The columns of a 2-d array as separate vectors of doubles.
std::vector<std::vector<double>> columns_of(nb::handle matrix) {
    nb::object m = S.np().attr("asarray")(matrix, nb::arg("dtype") = "float64");
    if (ql::as_integer<int>(m.attr("ndim")) != 2) throw nb::value_error("a two-dimensional array expected");
    const Py_ssize_t k = ql::as_integer<Py_ssize_t>(m.attr("shape")[1]);
    std::vector<std::vector<double>> cols;
    // Takes m[:, j] for each column. In a row-major array its cells lie apart, and doubles copies
    // them into one unbroken vector. A matrix without columns gives an empty result.
    for (Py_ssize_t j = 0; j < k; ++j)
        cols.push_back(doubles(m[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), j)]));
    return cols;
}

// The pairwise correlations of the matrix's columns (ranked first for
// Spearman's rho) as a k x k upper triangle; None when a column is constant.
nb::object pair_correlations(nb::handle matrix, bool ranked) {
    std::vector<std::vector<double>> cols = columns_of(matrix);
    // This k hides nothing in the calls below: a name before :: is looked up among namespaces and
    // types only, so k::average_ranks still finds the namespace.
    const size_t k = cols.size();
    std::vector<double> r;
    bool constant = false;
    {
        nb::gil_scoped_release nogil;
        for (auto &c : cols) {
            // Each column is replaced by its centred form; ranking, when asked for, has to come
            // before that. An empty vector coming back marks a constant column, for which no
            // correlation is defined.
            c = k::unit_centred(ranked ? k::average_ranks(c.data(), c.size()) : std::move(c));
            constant = constant || c.empty();
        }
        if (!constant) r = k::pair_correlations(cols);
    }
    // Must come before the reshape: the kernel was skipped, so r is empty and could not take the k
    // x k shape.
    if (constant) return nb::none();
    return ql::to_numpy(std::move(r)).attr("reshape")(k, k);
}

nb::object mahalanobis(nb::handle matrix, nb::handle mean, nb::handle inv) {
    std::vector<std::vector<double>> cols = columns_of(matrix);
    // The inverse is flattened because doubles reads one dimension; its k x k shape is then
    // checked by its size alone.
    std::vector<double> mu = doubles(mean), iv = doubles(S.np().attr("ravel")(inv));
    const size_t k = cols.size();
    // For 3 columns the mean needs 3 entries and the inverse 9; the kernel gets a bare pointer to
    // the inverse and could not check this itself.
    if (mu.size() != k || iv.size() != k * k) throw nb::value_error("the mean or the inverse covariance does not fit the columns");
    // Without columns there is no vector to measure, so the row count comes from the matrix
    // itself: a 5 x 0 matrix still has 5 rows.
    const size_t rows = k ? cols[0].size() : size_t(ql::as_integer<Py_ssize_t>(S.np().attr("shape")(matrix)[0]));
    std::vector<double> out;
    {
        nb::gil_scoped_release nogil;
        out = k::mahalanobis(cols, mu, iv.data(), rows);
    }
    return ql::to_numpy(std::move(out));
}

bool fewer_than_two_distinct(nb::handle x) {
    ql::Column c = ql::column(x);
    nb::gil_scoped_release nogil;
    return ql::dispatch(c, [&](auto v) { return k::fewer_than_two_distinct(v); });
}

bool distinct_below_share(nb::handle x, Py_ssize_t rows, double ratio) {
    ql::Column c = ql::column(x);
    nb::gil_scoped_release nogil;
    // The row count comes from the caller and is not compared with the length of the column.
    return ql::dispatch(c, [&](auto v) { return k::distinct_below_share(v, rows, ratio); });
}

double pearson_extended(nb::handle x, nb::handle y) {
    // Works on the columns in their own types. Going through doubles would round large integers
    // before the kernel sees them: 2^53 + 1 would arrive as 2^53.
    ql::Column a = ql::column(x), b = ql::column(y);
    same_length((size_t)a.size(), (size_t)b.size());
    nb::gil_scoped_release nogil;
    return ql::dispatch(a, [&](auto va) {
        return ql::dispatch(b, [&](auto vb) { return k::pearson_extended(va, vb, (size_t)va.size()); });
    });
}

double lerp_at(nb::handle sorted, double q) {
    ql::Column c = ql::column(sorted);
    if (c.size() == 0) throw nb::value_error("an empty sample has no percentile");
    // Written as a negated range test so that NaN is refused too, since each comparison with NaN
    // is false. That the values are sorted is left to the caller and not checked.
    if (!(q >= 0 && q <= 1)) throw nb::value_error("q must lie in [0, 1]");
    nb::gil_scoped_release nogil;
    return ql::dispatch(c, [&](auto v) { return k::lerp_at(v, q); });
}

nb::object equal_width_edges(nb::handle a, nb::handle b, int64_t bins, bool ints) {
    if (bins < 1) throw nb::value_error("bins must be positive");
    ql::Column ca = ql::column(a), cb = ql::column(b);
    std::vector<double> edges;
    {
        nb::gil_scoped_release nogil;
        ql::dispatch(ca, [&](auto va) {
            ql::dispatch(cb, [&](auto vb) {
                // The caller's flag picks the arithmetic, not the column types, so integer columns
                // can be run through the double version as well.
                edges = ints ? k::equal_width_edges<int64_t>(va, vb, bins) : k::equal_width_edges<double>(va, vb, bins);
            });
        });
    }
    return ql::to_numpy(std::move(edges));
}

nb::object bin_counts(nb::handle x, nb::handle edges_in) {
    std::vector<double> edges = doubles(edges_in);
    if (edges.size() < 2) throw nb::value_error("at least two edges expected");
    // Equal neighbours pass, so 0, 1, 1 is accepted. The negated test also refuses a NaN edge, for
    // which no comparison holds.
    for (size_t i = 0; i + 1 < edges.size(); ++i)
        if (!(edges[i] <= edges[i + 1])) throw nb::value_error("edges must be ascending numbers");
    ql::Column c = ql::column(x);
    std::vector<int64_t> counts;
    {
        nb::gil_scoped_release nogil;
        k::Binner binner(edges, c.size());
        // There is one bin fewer than there are edges: 4 edges make 3 bins.
        ql::dispatch(c, [&](auto v) { counts = k::bin_counts(v, binner, edges.size() - 1); });
    }
    return ql::to_numpy(std::move(counts));
}

// Counts per category of two samples: the dense table for integer samples of
// a small range (when `dense` and it fits), hashed keys otherwise.
nb::tuple category_counts(nb::handle a, nb::handle b, bool as_double, bool dense) {
    ql::Column ca = ql::column(a), cb = ql::column(b);
    k::CategoryCounts counts;
    bool used_dense = false;
    {
        nb::gil_scoped_release nogil;
        ql::dispatch(ca, [&](auto va) {
            ql::dispatch(cb, [&](auto vb) {
                // The dense table is tried only when allowed and when the values are not to be
                // counted as doubles. If it reports that it does not fit, the hashed count takes
                // over; used_dense tells a test which path ran.
                used_dense = dense && !as_double && k::dense_int_categories(va, vb, counts);
                if (!used_dense) k::hashed_categories(va, vb, as_double, counts);
            });
        });
    }
    return nb::make_tuple(ql::to_numpy(std::move(counts.a)), ql::to_numpy(std::move(counts.b)), used_dense);
}

// The neighbour table of a rows x k integer array, row-major.
std::vector<int64_t> neighbour_table(nb::handle nbr, size_t &width) {
    nb::object a = S.np().attr("ascontiguousarray")(nbr, nb::arg("dtype") = "int64");
    if (ql::as_integer<int>(a.attr("ndim")) != 2) throw nb::value_error("a rows x k table of neighbours expected");
    width = ql::as_integer<size_t>(a.attr("shape")[1]);
    // With a width of zero a row would have no neighbour to compare with.
    if (width == 0) throw nb::value_error("every row needs a neighbour");
    // Flattened row by row, so neighbour j of row i stands at i * width + j: with a width of 3,
    // neighbour 1 of row 2 is at index 7.
    ql::Column c = ql::column(a.attr("ravel")());
    std::vector<int64_t> out((size_t)c.size());
    ql::dispatch(c, [&](auto v) {
        for (Py_ssize_t i = 0; i < v.size(); ++i) out[(size_t)i] = (int64_t)v[i];
    });
    return out;
}

std::vector<char> mask_of(nb::handle x) {
    std::vector<double> v = doubles(x);
    std::vector<char> out(v.size());
    // Zero becomes 0 and any other number 1. A missing cell becomes 1 as well, since it arrives as
    // NaN and NaN compares unequal to zero.
    for (size_t i = 0; i < v.size(); ++i) out[i] = v[i] != 0;
    return out;
}

double neighbour_consistency(nb::handle p, nb::handle nbr) {
    // Left unset until neighbour_table fills it in; when that call throws, nothing here reads it.
    size_t width;
    std::vector<int64_t> table = neighbour_table(nbr, width);
    std::vector<double> values = doubles(p);
    nb::gil_scoped_release nogil;
    return k::neighbour_consistency(values, table, width);
}

double counterfactual_share(nb::handle negative, nb::handle unprivileged, nb::handle privileged, nb::handle positive,
                            nb::handle nbr) {
    size_t width;
    std::vector<int64_t> table = neighbour_table(nbr, width);
    std::vector<char> neg = mask_of(negative), unpriv = mask_of(unprivileged), priv = mask_of(privileged),
                      pos = mask_of(positive);
    nb::gil_scoped_release nogil;
    return k::counterfactual_share(neg, unpriv, priv, pos, table, width);
}

}  // namespace

QL_MODULE("quor_lumbrel._toolkit_kernels", m) {
    // Registers f under one name as both its plain and its qualified name, with MOD as its module;
    // the remaining arguments give the parameter names and defaults.
    auto def = [&](const char *name, auto f, auto... args) { m.attr(name) = ql::function(name, name, MOD, f, args...); };
    def("pairwise_sum", &pairwise_sum, nb::arg("values"));
    def("hash_slots", &hash_slots, nb::arg("values"));
    def("xxh64_hex", &xxh64_hex, nb::arg("data"), nb::arg("seed") = 0);
    def("pearson", &pearson, nb::arg("x"), nb::arg("y"));
    def("cramers_v", &cramers_v, nb::arg("table"));
    def("count_table", &count_table, nb::arg("x"), nb::arg("y"));
    def("mann_whitney_u", &mann_whitney_u, nb::arg("x"), nb::arg("y"));
    def("kruskal_h", &kruskal_h, nb::arg("y"), nb::arg("group"));
    def("rank_biserial", &rank_biserial, nb::arg("group"), nb::arg("y"));
    def("psi", &psi, nb::arg("expected"), nb::arg("actual"));
    def("js_of_shares", &js_of_shares, nb::arg("p"), nb::arg("q"));
    def("rel_entr", &rel_entr, nb::arg("x"), nb::arg("y"));
    def("sorted_keys", &sorted_keys, nb::arg("values"));
    def("ks_statistic", &ks_statistic, nb::arg("x"), nb::arg("y"));
    def("ks_exact_p", &ks_exact_p, nb::arg("d"), nb::arg("n1"), nb::arg("n2"), nb::arg("stop_log") = INFINITY);
    def("ks_p_estimate", &ks_p_estimate, nb::arg("d"), nb::arg("n1"), nb::arg("n2"));
    def("moments", &moments, nb::arg("values"), nb::arg("higher") = true);
    def("complete_pearson", &complete_pearson, nb::arg("x"), nb::arg("y"));
    def("median", &median, nb::arg("values"));
    def("median_deviation", &median_deviation, nb::arg("values"), nb::arg("center"));
    def("zscores", &zscores, nb::arg("values"), nb::arg("mean"), nb::arg("sd"), nb::arg("threshold"),
        nb::arg("single") = false);
    def("zscore_hits", &zscore_hits, nb::arg("values"), nb::arg("mean"), nb::arg("sd"), nb::arg("threshold"));
    def("average_ranks", &average_ranks, nb::arg("values"));
    def("pair_correlations", &pair_correlations, nb::arg("matrix"), nb::arg("ranked") = false);
    def("mahalanobis", &mahalanobis, nb::arg("matrix"), nb::arg("mean"), nb::arg("inv"));
    def("fewer_than_two_distinct", &fewer_than_two_distinct, nb::arg("values"));
    def("distinct_below_share", &distinct_below_share, nb::arg("values"), nb::arg("rows"), nb::arg("ratio"));
    def("pearson_extended", &pearson_extended, nb::arg("x"), nb::arg("y"));
    def("lerp_at", &lerp_at, nb::arg("sorted"), nb::arg("q"));
    def("equal_width_edges", &equal_width_edges, nb::arg("a"), nb::arg("b"), nb::arg("bins"), nb::arg("ints") = false);
    def("bin_counts", &bin_counts, nb::arg("values"), nb::arg("edges"));
    def("category_counts", &category_counts, nb::arg("a"), nb::arg("b"), nb::arg("as_double") = false,
        nb::arg("dense") = true);
    def("neighbour_consistency", &neighbour_consistency, nb::arg("p"), nb::arg("neighbours"));
    def("counterfactual_share", &counterfactual_share, nb::arg("negative"), nb::arg("unprivileged"),
        nb::arg("privileged"), nb::arg("positive"), nb::arg("neighbours"));
}
