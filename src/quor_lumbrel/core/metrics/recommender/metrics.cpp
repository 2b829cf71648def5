// quor_lumbrel.core.metrics.recommender.metrics: relevance, ranking, rating
// error, coverage, diversity and drift metrics of recommendation tables.
//
// Prediction and label tables are paired by (user, item), never by row
// position: two tables listing the same pairs in another order give the same
// result. The ranking metrics (MAP@k, MAR@k, NDCG) join, rank and score in
// one native pass over integer user and item codes; the diversity metrics
// reduce the cosine similarities of all row pairs to sums of unit vectors, so
// their memory grows with the number of users, not its square.
#include "quor_lumbrel/core/metrics/families.h"
#include "ql/checked.h"
#include "ql/columns.h"
#include "kernels/hash_count.h"
#include "ql/module.h"
#include "ql/state.h"
#include <nanobind/ndarray.h>
#include <algorithm>

namespace {
namespace nb = nanobind;
// Reduces pandas tables of scores to one number per metric. Precision, recall, F1, MAE and RMSE
// start from the outer join of paired_scores; MAP, MAR and NDCG walk the per-user ranking that
// rank builds; personalisation and intra_list_similarity share top_k and pair_similarity; the
// drift metrics start from score_vector. A missing score travels through the arrays as NaN: it
// fails a threshold comparison, while in a plain sum it makes the result NaN. The module body at
// the end sets up the registry first, then wraps the functions and binds them under their public
// names.
constexpr const char *kMod = "quor_lumbrel.core.metrics.recommender.metrics";
// The Python objects the metrics call into, each given by a name and a module path, with the
// attribute as well for check_array.
struct State {
    ql::Ref np{"np", "numpy"};
    ql::Ref pd{"pd", "pandas"};
    ql::Ref check_array{"check_array", "sklearn.utils", "check_array"};
};
ql::ModuleState<State> S(kMod);
constexpr const char *kFrames = "pred and label must be pandas dataframes.";

// Both accessors return non-owning handles; a caller that stores a result of a call on them must
// hold it as nb::object.
nb::handle pd() { return S.pd(); }
nb::handle np() { return S.np(); }
nb::object DataFrame() { return pd().attr("DataFrame"); }
double nan() { return std::nan(""); }

// Picks the score column by position: the first column, in table order, whose label equals neither
// id column. With columns user_id, item_id, rating, weight it returns rating; swapping the last
// two makes weight the score. A table with only id columns raises ValueError.
nb::object get_score_column(nb::handle df, nb::handle user_col, nb::handle item_col) {
    for (nb::handle label : df.attr("columns")) {
        nb::object l = nb::borrow(label);
        if (!l.equal(user_col) && !l.equal(item_col)) return l;
    }
    throw nb::value_error("DataFrame must contain at least one column that is not a user or item column to be used as the score column.");
}

// Compares the column's own values with the threshold, without the float64 conversion of floats(),
// so the result is a boolean mask in row order where a score equal to the threshold counts as
// positive.
nb::object get_binary_positives(nb::handle df, nb::handle score_col, nb::handle threshold) {
    return df.attr("__getitem__")(score_col).attr("to_numpy")().attr("__ge__")(threshold);
}

nb::object score_column(nb::handle df, nb::handle user_col, nb::handle item_col) {
    return get_score_column(df, user_col, item_col);
}

// Float64 values of a column, missing values as NaN.
nb::object floats(nb::handle column) {
    // na_value is what lets a nullable pandas column with missing entries convert to float64. The
    // contiguous copy is needed because a column taken from a wider table may be strided, and the
    // F64 views below accept only C-contiguous data.
    return np().attr("ascontiguousarray")(column.attr("to_numpy")(nb::arg("dtype") = "float64", nb::arg("na_value") = nan()));
}

using F64 = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using I64 = nb::ndarray<const int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// The scores of `pred` and `label` paired by (user, item): an outer join, so
// a pair that only one table holds has a missing score on the other side.
std::pair<nb::object, nb::object> paired_scores(nb::handle pred, nb::handle label, nb::handle user_col, nb::handle item_col) {
    // The score column is looked up separately in each table, so the two may name it differently.
    nb::object ps = score_column(pred, user_col, item_col), ls = score_column(label, user_col, item_col);
    // The id labels go through a Python list so that the side lambda can use them whatever their
    // type, not only strings.
    nb::list keys;
    keys.append(user_col), keys.append(item_col);
    // Cuts a table down to its ids and score and renames the three columns. With fixed names the
    // join keys match whatever the caller's labels are, and two score columns of the same name do
    // not get merge suffixes, which would break the lookups by "__pred" and "__label".
    auto side = [&](nb::handle frame, nb::handle score, const char *as) {
        nb::list cols; cols.append(keys[0]), cols.append(keys[1]);
        cols.append(score);
        nb::object part = frame.attr("__getitem__")(cols);
        nb::list names;
        names.append("__user"), names.append("__item"), names.append(as);
        part = part.attr("set_axis")(names, nb::arg("axis") = 1);
        return part;
    };
    nb::list on;
    on.append("__user"), on.append("__item");
    // Duplicate pairs multiply: a pair held by 2 rows of pred and 3 rows of label yields 6 joined
    // rows, and each of them counts in the metrics.
    nb::object joined = side(pred, ps, "__pred").attr("merge")(side(label, ls, "__label"), nb::arg("how") = "outer",
                                                                nb::arg("on") = on, nb::arg("sort") = false);
    // Both arrays come from the same joined table, so they have equal length and index i means the
    // same pair in both; the callers' loops rely on this.
    return {floats(joined.attr("__getitem__")("__pred")), floats(joined.attr("__getitem__")("__label"))};
}

// Accepts subclasses of DataFrame, unlike the exact type check in ranked().
void require_frames(nb::handle pred, nb::handle label) {
    if (!nb::isinstance(pred, DataFrame()) || !nb::isinstance(label, DataFrame())) throw nb::type_error(kFrames);
}

// Tallies over the joined pairs. They are doubles so that the ratios are not integer divisions,
// and an empty denominator gives NaN rather than 0, which keeps "nothing to measure" apart from
// "all wrong".
struct Counts {
    double correct = 0, predicted = 0, actual = 0;
    double precision() const { return predicted == 0 ? nan() : correct / predicted; }
    double recall() const { return actual == 0 ? nan() : correct / actual; }
};

// The common step of precision, recall_score and f1_score. With threshold 0.5, pred {a: 0.9, b:
// 0.7} and label {a: 0.8, c: 0.6} for one user, the join has three rows: correct = 1 (a),
// predicted = 2 (a, b), actual = 2 (a, c), so precision and recall are both 0.5.
Counts relevance_counts(nb::handle pred, nb::handle label, nb::handle threshold, nb::handle user_col, nb::handle item_col) {
    require_frames(pred, label);
    auto [p, l] = paired_scores(pred, label, user_col, item_col);
    // Going through nb::float_ applies Python's float() conversion, so an int threshold works and
    // None raises TypeError.
    const double t = ql::to_double(nb::float_(threshold));
    F64 pv = nb::cast<F64>(p), lv = nb::cast<F64>(l);
    Counts c;
    for (size_t i = 0; i < pv.shape(0); ++i) {
        // A NaN compares false with >=, so a pair that one table lacks counts as not relevant on
        // that side and needs no separate test.
        const bool a = pv(i) >= t, b = lv(i) >= t;
        c.correct += a && b, c.predicted += a, c.actual += b;
    }
    return c;
}

// The trailing nb::kwargs takes extra keyword arguments and ignores them, here and in the other
// metrics whose kwargs parameter is unnamed.
double precision(nb::handle pred, nb::handle label, nb::handle relevance_threshold, nb::handle user_col, nb::handle item_col, nb::kwargs) {
    return relevance_counts(pred, label, relevance_threshold, user_col, item_col).precision();
}
double recall_score(nb::handle pred, nb::handle label, nb::handle relevance_threshold, nb::handle user_col, nb::handle item_col, nb::kwargs) {
    return relevance_counts(pred, label, relevance_threshold, user_col, item_col).recall();
}
double f1_score(nb::handle pred, nb::handle label, nb::handle relevance_threshold, nb::handle user_col, nb::handle item_col, nb::kwargs) {
    // One join serves both ratios; calling precision() and recall_score() instead would merge the
    // tables twice.
    Counts c = relevance_counts(pred, label, relevance_threshold, user_col, item_col);
    const double p = c.precision(), r = c.recall();
    // The p + r == 0 test comes before the division and turns 0/0 into an explicit NaN. Otherwise,
    // with precision 0.5 and recall 1, the result is 2 * (0.5 / 1.5) = 0.667.
    if (std::isnan(p) || std::isnan(r) || p + r == 0) return nan();
    return 2 * ((p * r) / (p + r));
}

// --- ranking ---------------------------------------------------------------

// Every user's rows of the left join of pred with label on (user, item),
// ordered by predicted score (descending, missing last, ties in pred order).
struct Ranked {
    // It holds one entry more than there are user codes. A user who appears only in label has an
    // empty range, start[u] == start[u + 1].
    std::vector<int64_t> start;       // user u's rows are [start[u], start[u + 1])
    // Parallel arrays indexed by the same row. A label of NaN marks a prediction without a label
    // row, or one whose label score is itself missing.
    std::vector<double> pred, label;  // predicted and actual score of each row
};

// Integer codes of the user (or item) column of both tables, pred's rows
// first; equal values share a code, missing values get -1 (no user). Two
// plain int64 columns are coded natively (dense codes in order of first
// appearance when `dense`, else the values themselves); anything else through
// pandas.factorize, whose equality is the join's.
std::vector<int64_t> codes(nb::handle a, nb::handle b, bool dense, int64_t &count) {
    // Both columns are coded in one call because a code means something only within one numbering:
    // pred row i is at out[i] and label row j at out[ca.n + j].
    ql::Column ca = ql::column(a), cb = ql::column(b);
    // Signed 8-byte integers without a missing mask. Strings, floats, narrower integers and
    // nullable columns holding a mask take the pandas route.
    auto plain = [](const ql::Column &c) { return c.code == 'i' && c.itemsize == 8 && !c.has_missing_mask(); };
    std::vector<int64_t> out;
    out.reserve(size_t(ca.n + cb.n));
    // Both sides must qualify: if only one did, its raw values could not be compared with pandas
    // codes of the other.
    if (plain(ca) && plain(cb)) {
        // A single counter spans both columns, so a user seen in pred gets the same code in label.
        // Dense coding of pred [7, 9, 7] and label [9, 4] gives [0, 1, 0, 1, 2] and count 3;
        // without dense the output is the values 7, 9, 7, 9, 4.
        quor::kernels::HashCounter index(1024);
        for (const ql::Column *c : {&ca, &cb}) {
            auto values = c->values<int64_t>();
            for (Py_ssize_t i = 0; i < c->n; ++i) out.push_back(dense ? (int64_t)index.slot((uint64_t)values[i]) : values[i]);
        }
        count = (int64_t)index.size();
        return out;
    }
    nb::list both;
    both.append(a), both.append(b);
    nb::object joint = pd().attr("concat")(both, nb::arg("ignore_index") = true);
    // factorize returns the pair (codes, distinct values) and codes missing values as -1, which is
    // where the -1 of missing users comes from.
    nb::tuple f = nb::tuple(pd().attr("factorize")(joint));
    I64 v = nb::cast<I64>(np().attr("ascontiguousarray")(f[0], nb::arg("dtype") = "int64"));
    out.assign(v.data(), v.data() + v.shape(0));
    count = (int64_t)nb::len(nb::object(f[1]));
    return out;
}

// Stable sort; the short per-user lists go through an insertion sort.
template <typename It, typename Less>
void stable_sort_small(It b, It e, Less less) {
    // Short ranges skip std::stable_sort, which may allocate a buffer on every call; with one call
    // per user that cost would add up.
    if (e - b > 32) return std::stable_sort(b, e, less);
    // The start is b + 1 for a non-empty range and b for an empty one, so the iterator never moves
    // past the end.
    for (It i = b + (b != e); i < e; ++i) {
        auto v = std::move(*i);
        It j = i;
        // The shift goes on only while v is strictly less than its left neighbour, so equal
        // elements keep their order; a non-strict comparison would break stability.
        for (; j > b && less(v, *(j - 1)); --j) *j = std::move(*(j - 1));
        *j = std::move(v);
    }
}

// Descending by score, missing scores last.
bool score_desc(double a, double b) { return !std::isnan(a) && (std::isnan(b) || a > b); }

// Builds the ranking without a pandas merge: code the ids, group the rows of both tables by user,
// join on item within a user, then sort that user's rows by predicted score. Everything that needs
// Python happens before the GIL is released.
Ranked rank(nb::handle pred, nb::handle label, nb::handle user_col, nb::handle item_col, nb::handle ps, nb::handle ls) {
    const int64_t np_ = (int64_t)nb::len(pred), nl = (int64_t)nb::len(label);
    int64_t nusers = 0, nitems = 0;
    // User codes must be dense because they index the start arrays directly, which are sized by
    // nusers.
    std::vector<int64_t> ucodes = codes(pred.attr("__getitem__")(user_col), label.attr("__getitem__")(user_col), true, nusers);
    // Item codes are only compared with each other, so plain integer ids can serve as they are and
    // need no hashing. Missing items share the code -1 and therefore match each other.
    std::vector<int64_t> icodes = codes(pred.attr("__getitem__")(item_col), label.attr("__getitem__")(item_col), false, nitems);
    nb::object pscore = floats(pred.attr("__getitem__")(ps)), lscore = floats(label.attr("__getitem__")(ls));
    auto u = [&](int64_t row) { return ucodes[(size_t)row]; };
    auto it = [&](int64_t row) { return icodes[(size_t)row]; };
    // The views are declared outside the block below, so they are still alive while it runs and
    // are destroyed after the GIL is held again.
    F64 pv = nb::cast<F64>(pscore), lv = nb::cast<F64>(lscore);
    Ranked r;
    {
        // From here to the end of the block only C++ vectors and the raw array data may be used;
        // creating, calling or releasing a Python object needs the GIL.
        nb::gil_scoped_release nogil;
        // Rows of each table grouped by user, in table order (counting sort).
        auto group = [&](int64_t first, int64_t n, std::vector<int64_t> &start, std::vector<int64_t> &order) {
            // Here first is the offset of the table's rows in ucodes: 0 for pred, np_ for label.
            // Counts are stored one slot to the right so that the running sum turns them into
            // start positions. User codes [0, 1, 0] give counts [0, 2, 1], then start [0, 2, 3]
            // and order [0, 2, 1]. Rows with code -1 are left out of both passes.
            start.assign((size_t)nusers + 1, 0);
            for (int64_t i = 0; i < n; ++i)
                if (u(first + i) >= 0) ++start[(size_t)u(first + i) + 1];
            for (size_t g = 1; g < start.size(); ++g) start[g] += start[g - 1];
            order.resize((size_t)start.back());
            // A separate cursor per user advances while filling, leaving start intact for the
            // callers. Scanning the rows in ascending order is what keeps each user's rows in
            // table order.
            std::vector<int64_t> fill(start.begin(), start.end() - 1);
            for (int64_t i = 0; i < n; ++i)
                if (u(first + i) >= 0) order[(size_t)fill[(size_t)u(first + i)]++] = i;
        };
        std::vector<int64_t> pstart, porder, lstart, lorder;
        // The orders hold row numbers local to their table. A label row therefore needs np_ added
        // to reach its item code but not to reach its score in lv.
        group(0, np_, pstart, porder);
        group(np_, nl, lstart, lorder);
        // The leading 0 plus one push per user code gives nusers + 1 offsets, also when a user has
        // no rows.
        r.start.assign(1, 0);
        r.pred.reserve(porder.size()), r.label.reserve(porder.size());
        std::vector<std::pair<double, double>> rows;        // (predicted, actual) of one user
        std::vector<std::pair<int64_t, int64_t>> by_item;   // (item, label row) of one user, for long lists
        for (int64_t g = 0; g < nusers; ++g) {
            rows.clear();
            const int64_t lb = lstart[(size_t)g], le = lstart[(size_t)g + 1];
            // Scanning the user's label rows for every prediction costs the product of the two
            // list lengths. Beyond 16 label rows it is replaced by a sorted list and a binary
            // search; both ways produce the matches in label order.
            const bool long_list = le - lb > 16;
            if (long_list) {
                by_item.clear();
                for (int64_t k = lb; k < le; ++k) by_item.emplace_back(it(np_ + lorder[(size_t)k]), lorder[(size_t)k]);
                // Only the item is compared, yet the list ends up ordered by (item, label row):
                // the rows were added in ascending order and the sort is stable. The lower_bound
                // below compares whole pairs and depends on that.
                std::stable_sort(by_item.begin(), by_item.end(), [](auto &x, auto &y) { return x.first < y.first; });
            }
            // The left join: each prediction with every label row of its pair, in label order.
            for (int64_t k = pstart[(size_t)g]; k < pstart[(size_t)g + 1]; ++k) {
                const int64_t i = porder[(size_t)k], item = it(i);
                const size_t before = rows.size();
                if (long_list) {
                    // INT64_MIN is below any label row number, so the search lands on the first
                    // entry of the item.
                    auto lo = std::lower_bound(by_item.begin(), by_item.end(), std::make_pair(item, INT64_MIN));
                    for (; lo != by_item.end() && lo->first == item; ++lo) rows.emplace_back(pv(i), lv(lo->second));
                } else {
                    for (int64_t m = lb; m < le; ++m)
                        if (it(np_ + lorder[(size_t)m]) == item) rows.emplace_back(pv(i), lv(lorder[(size_t)m]));
                }
                // A prediction without a label row keeps its place with a NaN label. Dropping it
                // would move later items up a rank and raise the precision at their positions.
                if (rows.size() == before) rows.emplace_back(pv(i), nan());
            }
            // The comparator treats NaN explicitly because a bare > would make NaN equivalent to
            // every number, which is not a valid sort order. Ties keep the order in which the join
            // emitted them.
            stable_sort_small(rows.begin(), rows.end(), [](auto &x, auto &y) { return score_desc(x.first, y.first); });
            for (auto &[p, l] : rows) r.pred.push_back(p), r.label.push_back(l);
            r.start.push_back((int64_t)r.pred.size());
        }
    }
    return r;
}

Ranked ranked(nb::handle pred, nb::handle label, nb::handle user_col, nb::handle item_col) {
    nb::handle frame = DataFrame();
    // This is an exact type test, so a subclass of DataFrame raises TypeError here.
    if (!Py_IS_TYPE(pred.ptr(), (PyTypeObject *)frame.ptr()) || !Py_IS_TYPE(label.ptr(), (PyTypeObject *)frame.ptr()))
        throw nb::type_error(kFrames);
    nb::object ps = score_column(pred, user_col, item_col), ls = score_column(label, user_col, item_col);
    return rank(pred, label, user_col, item_col, ps, ls);
}

// Running mean over the users that were added. Users skipped by the caller do not enter the
// divisor, and with none added the value is NaN.
struct Mean {
    double sum = 0, n = 0;
    void add(double v) { sum += v, n += 1; }
    double value() const { return n == 0 ? nan() : sum / n; }
};

// MAP@k (recall = false) or MAR@k (recall = true) over each user's top k.
double average_at_k(const Ranked &r, int64_t k, double t, bool recall) {
    Mean mean;
    for (size_t g = 0; g + 1 < r.start.size(); ++g) {
        // The cut at k never passes the user's last row, and a negative k counts as 0, which
        // leaves the range empty.
        const int64_t b = r.start[g], e = std::min(r.start[g + 1], b + std::max<int64_t>(k, 0));
        double cum = 0, rel = 0, sum = 0;
        for (int64_t row = b; row < e; ++row) {
            const bool predicted = r.pred[(size_t)row] >= t, actual = r.label[(size_t)row] >= t;
            // With threshold 0.5, predicted scores 0.9, 0.8, 0.3 and labels 1, 0, 1 give cum = 1
            // after each row, since the third item is relevant but not predicted so, and rel = 2.
            // MAP sums 1/1 + 1/3 and divides by 2, giving 0.667. MAR sums 1 + 1 = 2, and 2 / 2 / 2
            // gives 0.5.
            cum += predicted && actual;
            if (!actual) continue;
            rel += 1;
            sum += recall ? cum : cum / double(row - b + 1);
        }
        // The relevant items counted are those within the top k, not all of the user's. A user
        // with none there is left out of the mean rather than scored 0. For recall, one division
        // by rel turns the hits into recalls and the other averages them.
        if (rel > 0) mean.add(recall ? (sum / rel) / rel : sum / rel);
    }
    return mean.value();
}

double map_at_k(nb::handle pred, nb::handle label, int64_t k, nb::handle relevance_threshold, nb::handle user_col,
                nb::handle item_col, nb::kwargs) {
    Ranked r = ranked(pred, label, user_col, item_col);
    return average_at_k(r, k, ql::to_double(nb::float_(relevance_threshold)), false);
}
double mar_at_k(nb::handle pred, nb::handle label, int64_t k, nb::handle relevance_threshold, nb::handle user_col,
                nb::handle item_col, nb::kwargs) {
    Ranked r = ranked(pred, label, user_col, item_col);
    return average_at_k(r, k, ql::to_double(nb::float_(relevance_threshold)), true);
}

double ndcg(nb::handle pred, nb::handle label, int64_t k, nb::handle user_col, nb::handle item_col, nb::kwargs) {
    Ranked r = ranked(pred, label, user_col, item_col);
    Mean mean;
    std::vector<double> ideal;
    // Sums the scores of the first k positions, discounted by log2(position + 1) with positions
    // from 1, so the first item counts in full. A missing score adds nothing but still uses up its
    // position.
    auto gain = [&](const double *scores, int64_t n) {
        double s = 0;
        for (int64_t i = 0; i < std::min(n, std::max<int64_t>(k, 0)); ++i)
            if (!std::isnan(scores[i])) s += scores[i] / std::log2(double(i + 1) + 1.0);
        return s;
    };
    for (size_t g = 0; g + 1 < r.start.size(); ++g) {
        const int64_t b = r.start[g], n = r.start[g + 1] - b;
        // Skips users known only from label, whose range is empty, and leaves the mean empty (NaN)
        // for k <= 0.
        if (n == 0 || k <= 0) continue;
        // The ideal order is made from all of the user's ranked rows, not only the first k, so a
        // high label ranked below k lowers the ratio. Label rows without a prediction are not in
        // the ranking and do not count.
        ideal.assign(r.label.begin() + b, r.label.begin() + b + n);
        stable_sort_small(ideal.begin(), ideal.end(), score_desc);
        // Labels 0, 1 in predicted order have gain 1 / log2(3) = 0.631 against an ideal of 1, so
        // the ratio is 0.631. If the labels are all 0 or missing, 0 / 0 gives NaN and the next
        // line leaves the user out.
        const double ratio = gain(r.label.data() + b, n) / gain(ideal.data(), n);
        if (!std::isnan(ratio)) mean.add(ratio);
    }
    return mean.value();
}

// --- rating error and coverage ---------------------------------------------

template <typename F>
double mean_of(nb::handle pred, nb::handle label, nb::handle user_col, nb::handle item_col, F &&term) {
    // The mean of term(pred - label) over the joined pairs. The sum has no NaN test, so one pair
    // held by only one table makes the whole result NaN.
    require_frames(pred, label);
    auto [p, l] = paired_scores(pred, label, user_col, item_col);
    F64 pv = nb::cast<F64>(p), lv = nb::cast<F64>(l);
    const size_t n = pv.shape(0);
    if (n == 0) return nan();
    double s = 0;
    for (size_t i = 0; i < n; ++i) s += term(pv(i) - lv(i));
    return s / double(n);
}

double mae(nb::handle pred, nb::handle label, nb::handle user_col, nb::handle item_col, nb::kwargs) {
    // Differences of 1 and -3 give (1 + 3) / 2 = 2 here, and sqrt((1 + 9) / 2) = 2.236 in rmse.
    return mean_of(pred, label, user_col, item_col, [](double d) { return std::fabs(d); });
}
double rmse(nb::handle pred, nb::handle label, nb::handle user_col, nb::handle item_col, nb::kwargs) {
    return std::sqrt(mean_of(pred, label, user_col, item_col, [](double d) { return d * d; }));
}

double coverage(nb::handle pred, nb::handle relevance_threshold, nb::handle user_col, nb::handle item_col, nb::kwargs) {
    if (!nb::isinstance(pred, DataFrame())) throw nb::type_error("pred must be  a pandas dataframes.");
    nb::object ps = score_column(pred, user_col, item_col);
    nb::object scores = pred.attr("__getitem__")(ps).attr("to_numpy")();
    if (ql::as_integer<Py_ssize_t>(scores.attr("size")) == 0) return nan();
    nb::object items = pred.attr("__getitem__")(item_col);
    // The mask is a NumPy array, so it selects by position and the table's index plays no part. An
    // item counts once however many users it reaches the threshold for: items a, a, b, c scored
    // 0.9, 0.2, 0.1, 0.7 at threshold 0.5 give 2 covered of 3, or 0.667.
    nb::object covered = items.attr("__getitem__")(scores.attr("__ge__")(relevance_threshold)).attr("nunique")(nb::arg("dropna") = false);
    // dropna must be the same in both counts: a missing item id counts as one item above and below
    // the division line.
    nb::object total = items.attr("nunique")(nb::arg("dropna") = false);
    return ql::to_double(nb::float_(covered)) / ql::to_double(nb::float_(total));
}

// --- diversity ---------------------------------------------------------------

void require_metadata(nb::handle pred, nb::handle item_metadata) {
    if (!nb::isinstance(pred, DataFrame()) || !nb::isinstance(item_metadata, DataFrame()))
        throw nb::type_error("pred and item_metadata must be pandas dataframes.");
}

// Each user's k highest-scored rows.
nb::object top_k(nb::handle pred, nb::handle user_col, nb::handle score, int64_t k) {
    nb::list by;
    by.append(user_col), by.append(score);
    // Sorting by user and then by score, both descending, puts a user's best rows first, so
    // head(k) takes the top k. pandas places missing scores after the others, so they are picked
    // only when a user has fewer than k scored rows.
    nb::object sorted = pred.attr("sort_values")(by, nb::arg("ascending") = false, nb::arg("kind") = "stable");
    return sorted.attr("groupby")(user_col).attr("head")(k);
}

// Mean cosine similarity between distinct rows of each group of unit rows:
// sum over pairs of x_i . x_j = (|sum x_i|^2 - non-zero rows) / 2. `groups`
// labels each row; NaN for a group of one row. A group of one row has no
// pair: its |sum|^2 - 1 is rounding noise (+-1e-16, or 0), which divided by
// zero pairs would read as an infinite or NaN similarity, so it is set to NaN
// by its pair count rather than by the division.
nb::object pair_similarity(nb::handle matrix, nb::handle groups) {
    // Rows (3, 4), (0, 5), (0, 0) in one group become (0.6, 0.8), (0, 1), (0, 0). Their sum (0.6,
    // 1.8) has squared length 3.6, two rows are non-zero and there are 3 pairs, so the result is
    // (3.6 - 2) / 6 = 0.267, the mean of 0.8, 0 and 0.
    nb::handle n = np();
    // By default scikit-learn's check_array raises ValueError for NaN or infinite entries, for
    // input that is not two-dimensional and for a matrix without rows.
    nb::object checked = S.check_array()(matrix);
    nb::object norms = n.attr("linalg").attr("norm")(checked, nb::arg("axis") = 1);
    // A zero row is divided by 1 instead of its norm and stays zero. It then adds nothing to the
    // squared sum, which is why the formula subtracts the count of non-zero rows and not the group
    // size.
    nb::object safe = n.attr("where")(norms.attr("__gt__")(0), norms, 1.0);
    // The index [:, None] turns the norms into a column, so each row is divided by its own norm.
    nb::object unit = checked.attr("__truediv__")(safe.attr("__getitem__")(nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), nb::none())));
    nb::object frame = DataFrame()(unit);
    // The three groupby calls must use the same groups and the same sort flag: their results are
    // combined as bare arrays, matched only by position, with groups in order of first appearance.
    nb::object sums = frame.attr("groupby")(groups, nb::arg("sort") = false).attr("sum")().attr("to_numpy")();
    nb::object nonzero = pd().attr("Series")(norms.attr("__gt__")(0)).attr("groupby")(groups, nb::arg("sort") = false).attr("sum")().attr("to_numpy")();
    nb::object rows = pd().attr("Series")(norms).attr("groupby")(groups, nb::arg("sort") = false).attr("size")().attr("to_numpy")().attr("astype")("float64");
    nb::object squared = (sums * sums).attr("sum")(nb::arg("axis") = 1);
    nb::object pairs = rows * (rows - nb::float_(1.0)) / nb::float_(2.0);
    // One-row groups divide by zero pairs; errstate silences NumPy's warnings for that, and the
    // final where replaces those entries with NaN.
    nb::object errstate = n.attr("errstate")(nb::arg("divide") = "ignore", nb::arg("invalid") = "ignore");
    errstate.attr("__enter__")();
    nb::object out = (squared - nonzero) / (nb::float_(2.0) * pairs);
    errstate.attr("__exit__")(nb::none(), nb::none(), nb::none());
    return n.attr("where")(pairs.attr("__gt__")(0), out, n.attr("nan"));
}

// Gives each user one profile, the sum of the features of their top k items weighted by score, and
// compares the profiles of all users as a single group.
double personalisation(nb::handle pred, nb::handle item_metadata, int64_t k, nb::handle user_col, nb::handle item_col, nb::kwargs) {
    require_metadata(pred, item_metadata);
    nb::object score = score_column(pred, user_col, item_col);
    nb::object features = ql::builtin("list")(item_metadata.attr("columns"));
    try {
        // list.remove raises ValueError when the metadata lacks the item column, and that is how
        // the missing column is detected.
        features.attr("remove")(item_col);
    } catch (nb::python_error &e) {
        // Any other exception, such as one raised while comparing labels, passes through
        // unchanged.
        if (!e.matches(PyExc_ValueError)) throw;
        nb::object cause = nb::borrow(e.value());
        std::string msg = "Item metadata does not contain the index column " + nb::cast<std::string>(nb::str(item_col)) + ".";
        nb::object err = ql::builtin("ValueError")(msg);
        // These lines do what "raise ... from cause" does in Python, so the traceback shows the
        // list error as the direct cause of the clearer message.
        err.attr("__cause__") = cause;
        err.attr("__suppress_context__") = true;
        PyErr_SetObject(PyExc_ValueError, err.ptr());
        throw nb::python_error();
    }
    nb::object top = top_k(pred, user_col, score, k);
    // transform returns one value per row of top, so the division on the next line pairs each
    // score with its own user's total. Scores 3 and 1 become weights 0.75 and 0.25.
    nb::object weights = top.attr("groupby")(user_col).attr("__getitem__")(score).attr("transform")("sum");
    nb::object joined = top.attr("assign")(nb::arg("weighted_predicted_score") = top.attr("__getitem__")(score) / weights);
    joined = joined.attr("merge")(item_metadata, nb::arg("on") = item_col, nb::arg("how") = "left");
    // The merge gave joined a new index, and both operands come from joined, so the row-wise
    // product (axis = 0) lines up.
    nb::object weighted = joined.attr("__getitem__")(features).attr("mul")(joined.attr("__getitem__")("weighted_predicted_score"), nb::arg("axis") = 0);
    // The pandas sum skips missing values, so an item without metadata contributes nothing to the
    // profile instead of making it NaN.
    nb::object profiles = weighted.attr("groupby")(joined.attr("__getitem__")(user_col)).attr("sum")().attr("to_numpy")();
    // An all-zero label array puts every profile in one group, so sim has a single entry. With one
    // user there is no pair, and the result is NaN.
    nb::object sim = pair_similarity(profiles, np().attr("zeros")(nb::len(profiles), nb::arg("dtype") = "int64"));
    return 1.0 - ql::to_double(nb::float_(sim[0]));
}

// Here the groups are the users and the rows are their items, so pair_similarity returns one value
// per user. The scores only decide which items are in the top k; they do not weight the features.
double intra_list_similarity(nb::handle pred, nb::handle item_metadata, int64_t k, nb::handle user_col, nb::handle item_col, nb::kwargs) {
    require_metadata(pred, item_metadata);
    nb::object score = score_column(pred, user_col, item_col);
    nb::list features;
    for (nb::handle c : item_metadata.attr("columns"))
        if (!nb::borrow(c).equal(item_col)) features.append(c);
    nb::object joined = top_k(pred, user_col, score, k).attr("merge")(item_metadata, nb::arg("on") = item_col, nb::arg("how") = "left");
    // Must come before pair_similarity, because check_array raises on a matrix without rows.
    if (nb::len(joined) == 0) return nan();
    // Passed as an array so that the rows are grouped by position, matching the fresh frame built
    // inside pair_similarity.
    nb::object users = joined.attr("__getitem__")(user_col).attr("to_numpy")();
    // Unlike in personalisation, no sum hides missing features: an item without metadata has NaN
    // entries after the left join, and check_array raises on them.
    nb::object per_user = pair_similarity(joined.attr("__getitem__")(features).attr("to_numpy")(), users);
    // Series.mean skips NaN, so a user with a single item is left out instead of spoiling the
    // mean. If no user has two items, the result is NaN.
    return ql::to_double(nb::float_(pd().attr("Series")(per_user).attr("mean")()));
}

// --- drift -------------------------------------------------------------------

// The score values of a prediction or label table as one float vector: a
// data frame contributes its score column (not its user and item ids), any
// other value its elements, so two inputs never broadcast into a matrix.
nb::object score_vector(nb::handle x, nb::handle rest) {
    // The drift metrics have no id parameters of their own; the column names arrive through the
    // keyword arguments and fall back to user_id and item_id.
    nb::object user_col = quor::metrics::kwarg(rest, "user_col"), item_col = quor::metrics::kwarg(rest, "item_col");
    if (user_col.is_none()) user_col = nb::str("user_id");
    if (item_col.is_none()) item_col = nb::str("item_id");
    if (nb::isinstance(x, DataFrame())) return floats(x.attr("__getitem__")(score_column(x, user_col, item_col)));
    nb::object a = np().attr("asarray")(x, nb::arg("dtype") = "float64");
    // Flattening makes a 2 x 3 array six values, and a scalar a vector of one.
    return a.attr("reshape")(-1);
}

nb::object rounded(double v) { return ql::builtin("round")(nb::float_(v), 2); }

double rmse_of(nb::handle a, nb::handle b) {
    F64 x = nb::cast<F64>(np().attr("ascontiguousarray")(a)), y = nb::cast<F64>(np().attr("ascontiguousarray")(b));
    // The loop indexes y with x's range, so without this check a shorter y would be read past its
    // end.
    if (x.shape(0) != y.shape(0)) throw nb::value_error("predictions and actual values must have the same length");
    double s = 0;
    for (size_t i = 0; i < x.shape(0); ++i) s += (x(i) - y(i)) * (x(i) - y(i));
    // Empty input gives NaN instead of an error of 0.
    return std::sqrt(x.shape(0) ? s / double(x.shape(0)) : nan());
}

// Error of predictions against actual values: tables paired by (user, item)
// when both carry the id columns, other inputs position by position.
double period_error(nb::handle pred, nb::handle label, nb::handle rest) {
    nb::object user_col = quor::metrics::kwarg(rest, "user_col"), item_col = quor::metrics::kwarg(rest, "item_col");
    if (user_col.is_none()) user_col = nb::str("user_id");
    if (item_col.is_none()) item_col = nb::str("item_id");
    nb::handle frame = DataFrame();
    // Tests for the columns first, since pairing a table without them would fail with a KeyError.
    // The frame test must precede the use of x.attr("columns"), which other inputs may not have.
    auto has_ids = [&](nb::handle x) {
        if (!nb::isinstance(x, frame)) return false;
        nb::object cols = x.attr("columns");
        return ql::truth(cols.attr("__contains__")(user_col)) && ql::truth(cols.attr("__contains__")(item_col));
    };
    // Both sides need the ids. If only one has them, the scores are compared in row order, and
    // tables of different length raise ValueError. When paired, a pair missing from one side makes
    // the error NaN.
    if (has_ids(pred) && has_ids(label)) {
        auto [p, l] = paired_scores(pred, label, user_col, item_col);
        return rmse_of(p, l);
    }
    return rmse_of(score_vector(pred, rest), score_vector(label, rest));
}

double concept_drift(nb::handle pred, nb::handle label, nb::handle pred_test, nb::handle label_test, nb::kwargs rest) {
    // Only the predictions are checked for emptiness. Without this test an empty pred beside a
    // non-empty label could fail the length check in rmse_of instead of giving NaN.
    if (nb::len(score_vector(pred, rest)) == 0 || nb::len(score_vector(pred_test, rest)) == 0) return nan();
    // The sign is dropped: errors of 0.2 then 0.5 and of 0.5 then 0.2 both give 0.3, so the value
    // does not tell whether the model got worse.
    return std::fabs(period_error(pred_test, label_test, rest) - period_error(pred, label, rest));
}

nb::object prediction_drift(nb::handle pred, nb::handle pred_test, nb::kwargs rest) {
    nb::object a = score_vector(pred, rest), b = score_vector(pred_test, rest);
    if (nb::len(a) == 0 || nb::len(b) == 0) return nb::float_(nan());
    auto stat = [](nb::handle x, const char *what) { return ql::to_double(nb::float_(x.attr(what)())); };
    // These are the NumPy array methods, so std divides by n and not n - 1, and a single missing
    // score makes the result NaN.
    const double m0 = stat(a, "mean"), m1 = stat(b, "mean"), s0 = stat(a, "std"), s1 = stat(b, "std");
    // Changes are relative to the first period, and the lower bound on the divisor avoids division
    // by zero. A mean going from 4 to 5 gives 0.25 and a spread going from 2 to 3.5 gives 0.75, so
    // the result is 0.5.
    const double mean_drift = std::fabs(m0 - m1) / std::max(m0, 0.000001);
    const double spread_drift = std::fabs(s0 - s1) / std::max(s0, 0.000001);
    return rounded((mean_drift + spread_drift) / 2);
}

nb::object reconstruction_loss(nb::handle pred, nb::handle pred_test, nb::kwargs rest) {
    F64 a = nb::cast<F64>(np().attr("ascontiguousarray")(score_vector(pred, rest)));
    F64 b = nb::cast<F64>(np().attr("ascontiguousarray")(score_vector(pred_test, rest)));
    if (a.shape(0) == 0 || b.shape(0) == 0) return nb::float_(nan());
    // Unequal lengths are cut to the shorter instead of raising as rmse_of does: [1, 2, 3] against
    // [1.5, 2] gives (0.5 + 0) / 2 = 0.25. Rows are compared by position even for tables with ids.
    const size_t n = std::min(a.shape(0), b.shape(0));
    double s = 0;
    for (size_t i = 0; i < n; ++i) s += std::fabs(a(i) - b(i));
    return rounded(s / double(n));
}

}  // namespace

// Runs in a fixed order: the registries, lookup and wrappers of fam are installed first, and only
// then are the metrics defined through them.
QL_MODULE("quor_lumbrel.core.metrics.recommender.metrics", m) {
    using namespace quor::metrics;
    declare_param_types(kMod, {{"pred", "pandas.DataFrame"}, {"label", "pandas.DataFrame"}, {"pred_test", "pandas.DataFrame"}, {"label_test", "pandas.DataFrame"}, {"item_metadata", "pandas.DataFrame"}, {"k", "int"}, {"relevance_threshold", "float"}, {"user_col", "str"}, {"item_col", "str"}});
    Family fam{m, "RECOMMENDER_METRICS_REGISTRY", "__RECOMMENDATION_METRIC_HANDLER_REGISTRY", "RecommenderMetric", "RECOMMENDER_METRICS"};
    fam.install_registries();
    frozen_record(fam);
    fam.install_proxy("proxy_recommender_metric");
    fam.install_lookup();
    fam.install_register("register_recommender_metric");
    fam.install_metric_wrapper("recommender_metric");
    // Reads get_proxy_metric_handler off the module, so that attribute has to exist by now; keep
    // this after the install calls above.
    nb::object dispatch = ql::imp("quor_lumbrel.core.metrics.utils").attr("with_handler")(
        nb::arg("get_proxy_function") = m.attr("get_proxy_metric_handler"), nb::arg("enforce_type") = DataFrame());
    m.attr("_with_recommender_handler") = dispatch;
    ql::def(m, "_get_score_column", &get_score_column, nb::arg("df"), nb::arg("user_col"), nb::arg("item_col"));
    ql::def(m, "_get_binary_positives", &get_binary_positives, nb::arg("df"), nb::arg("score_col"), nb::arg("threshold"));

    // The defaults shared by the definitions below. Each one is used twice, in the p_def signature
    // and in the nb::arg binding. For k the binding repeats the literal 3 beside k3, and the
    // docstrings spell the defaults out, so a change has to be made in all of these places.
    nb::object u = nb::str("user_id"), i = nb::str("item_id"), t = nb::float_(0.5), k3 = nb::int_(3);
    // The docstrings: a summary, then the parameters each group of metrics shares.
    const std::string tables =
        "\n\nParameters\n----------\n"
        "pred, label : pandas.DataFrame\n"
        "    The predicted and the actual scores: one row per (user, item), paired by the id columns; the score is "
        "the first other column.\n";
    const std::string scores =
        "\n\nParameters\n----------\npred : pandas.DataFrame\n    The predicted scores, one row per (user, item).\n";
    const std::string threshold =
        "relevance_threshold : float, default 0.5\n    The score from which an item is relevant.\n";
    const std::string top = "k : int, default 3\n    The number of top-scored items per user.\n";
    const std::string ids = "user_col, item_col : str, default \"user_id\", \"item_id\"\n    The id columns.\n";
    const std::string record = "\nReturns\n-------\nRecommenderMetric\n    The metric's name and value.";
    // The nesting order matters: the docstring is attached first, dispatch wraps the documented
    // function, and the metric wrapper goes outermost, so that is what callers get from the
    // module.
    auto define = [&](const char *name, nb::object f, const std::string &doc) {
        m.attr(name) = fam.wrap_metric(dispatch(documented(f, doc.c_str())));
    };
    // Fits functions taking (pred, label, threshold, user_col, item_col, kwargs). The p list and
    // the nb::arg list must both follow that C++ parameter order. The none() marks let None
    // through the binding, so that the function's own frame check raises the TypeError.
    auto rel = [&](const char *name, auto fn, const char *summary) {
        define(name, body(kMod, name, {p("pred"), p("label"), p_def("relevance_threshold", t), p_def("user_col", u), p_def("item_col", i), p_rest()},
                          fn, nb::arg("pred").none(), nb::arg("label").none(), nb::arg("relevance_threshold").none() = t,
                          nb::arg("user_col").none() = u, nb::arg("item_col").none() = i, nb::arg("_")),
               summary + tables + threshold + ids + record);
    };
    rel("precision", &precision,
        "The share of the pairs predicted relevant that are relevant (NaN where none is predicted relevant).");
    rel("recall_score", &recall_score,
        "The share of the relevant pairs that are predicted relevant (NaN where none is relevant).");
    rel("f1_score", &f1_score,
        "The harmonic mean of `precision` and `recall_score` (NaN where either is NaN or both are 0).");
    // As rel, with k in third place. Here k is bound as a C++ int64_t without none(), so None is
    // refused by the binding itself.
    auto at_k = [&](const char *name, auto fn, const char *summary) {
        define(name, body(kMod, name, {p("pred"), p("label"), p_def("k", k3), p_def("relevance_threshold", t), p_def("user_col", u), p_def("item_col", i), p_rest()},
                          fn, nb::arg("pred").none(), nb::arg("label").none(), nb::arg("k") = 3, nb::arg("relevance_threshold").none() = t,
                          nb::arg("user_col").none() = u, nb::arg("item_col").none() = i, nb::arg("_")),
               summary + tables + top + threshold + ids + record);
    };
    at_k("map_at_k", &map_at_k,
         "The mean average precision over each user's `k` top-predicted items, over the users with a relevant one.");
    at_k("mar_at_k", &mar_at_k,
         "The mean average recall over each user's `k` top-predicted items, over the users with a relevant one.");
    // Defined on its own because it takes k but no threshold: the gain uses the label scores as
    // they are.
    define("ndcg", body(kMod, "ndcg", {p("pred"), p("label"), p_def("k", k3), p_def("user_col", u), p_def("item_col", i), p_rest()},
                        &ndcg, nb::arg("pred").none(), nb::arg("label").none(), nb::arg("k") = 3,
                        nb::arg("user_col").none() = u, nb::arg("item_col").none() = i, nb::arg("_")),
           "The normalised discounted cumulative gain of each user's `k` top-predicted items, averaged over the "
           "users." +
               tables + top + ids + record);
    auto err = [&](const char *name, auto fn, const char *summary) {
        define(name, body(kMod, name, {p("pred"), p("label"), p_def("user_col", u), p_def("item_col", i), p_rest()},
                          fn, nb::arg("pred").none(), nb::arg("label").none(), nb::arg("user_col").none() = u,
                          nb::arg("item_col").none() = i, nb::arg("_")),
               summary + tables + ids + record);
    };
    err("mae", &mae, "The mean absolute difference between the predicted and the actual scores of the pairs.");
    err("rmse", &rmse,
        "The root of the mean squared difference between the predicted and the actual scores of the pairs.");
    define("coverage", body(kMod, "coverage", {p("pred"), p_def("relevance_threshold", t), p_def("user_col", u), p_def("item_col", i), p_rest()},
                            &coverage, nb::arg("pred").none(), nb::arg("relevance_threshold").none() = t,
                            nb::arg("user_col").none() = u, nb::arg("item_col").none() = i, nb::arg("_")),
           "The share of the items of `pred` that are predicted relevant for some user (NaN for no row)." + scores +
               threshold + ids + record);
    // The second table here is item_metadata, so the shared text is scores, which describes pred
    // alone, and not tables.
    auto div = [&](const char *name, auto fn, const char *summary) {
        define(name, body(kMod, name, {p("pred"), p("item_metadata"), p_def("k", k3), p_def("user_col", u), p_def("item_col", i), p_rest()},
                          fn, nb::arg("pred").none(), nb::arg("item_metadata").none(), nb::arg("k") = 3,
                          nb::arg("user_col").none() = u, nb::arg("item_col").none() = i, nb::arg("_")),
               summary + scores + "item_metadata : pandas.DataFrame\n    The features of each item.\n" + top + ids +
               record);
    };
    div("personalisation", &personalisation,
        "1 minus the mean cosine similarity between the item-feature profiles of the users' `k` top-predicted items.");
    div("intra_list_similarity", &intra_list_similarity,
        "The mean over users of the cosine similarity between the features of the `k` items predicted for them.");
    // No id columns are declared for the drift metrics; user_col and item_col passed by a caller
    // land in the rest arguments, where score_vector and period_error look them up.
    define("concept_drift", body(kMod, "concept_drift", {p("pred"), p("label"), p("pred_test"), p("label_test"), p_rest()},
                                 &concept_drift, nb::arg("pred").none(), nb::arg("label").none(), nb::arg("pred_test").none(),
                                 nb::arg("label_test").none(), nb::arg("_")),
           std::string("The absolute change of the root mean squared error from the first period (`pred` against "
                       "`label`) to the second (`pred_test` against `label_test`); NaN where a period has no "
                       "prediction.") + record);
    define("prediction_drift", body(kMod, "prediction_drift", {p("pred"), p("pred_test"), p_rest()}, &prediction_drift,
                                    nb::arg("pred").none(), nb::arg("pred_test").none(), nb::arg("_")),
           std::string("The mean of the relative changes of the mean and of the spread of the predicted scores from "
                       "`pred` to `pred_test`, rounded to 2 places (NaN where either is empty).") + record);
    define("reconstruction_loss", body(kMod, "reconstruction_loss", {p("pred"), p("pred_test"), p_rest()}, &reconstruction_loss,
                                       nb::arg("pred").none(), nb::arg("pred_test").none(), nb::arg("_")),
           std::string("The mean absolute difference between the predicted scores of `pred` and of `pred_test`, "
                       "position by position over the shorter, rounded to 2 places (NaN where either is empty).") +
               record);
    fam.install_reset("reset_recommender_metric_registry");
    fam.record_count();
}
