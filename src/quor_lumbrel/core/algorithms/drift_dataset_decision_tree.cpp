// quor_lumbrel.core.algorithms.drift_dataset_decision_tree: the drift tree
// over two library datasets. Everything goes through condition texts that
// the datasets evaluate, so it runs on any back end. Each side of a split is
// counted and scored on the condition its child node will carry ("!=" and
// ">" for the right side), written with the trees' quoting rules.
#include "quor_lumbrel/core/algorithms/tree_engine.h"
#include "ql/checked.h"
#include "ql/module.h"
#include "ql/state.h"
#include "quor_lumbrel/core/algorithms/tree_hints.h"
#include "kernels/ranked_cells.h"
#include "ql/kernel_glue.h"

namespace {
namespace nb = nanobind;
using namespace quor::trees;

constexpr const char *kAbstract = "quor_lumbrel.core.algorithms.abstract_dataset_decision_tree";

struct State {
    ql::Ref DatasetSegment{"DatasetSegment", kAbstract, "DatasetSegment"};
    ql::Ref SplitMode{"SplitMode", kAbstract, "SplitMode"};
    ql::Ref measures{"measures", "quor_lumbrel.core.measures"};
    ql::Ref get_histogram_calculator{"get_histogram_calculator", "quor_lumbrel.core.calculation_handlers",
                                     "get_histogram_calculator"};
    ql::Ref get_calculation_handler{"get_calculation_handler", "quor_lumbrel.core.calculation_handlers",
                                    "get_calculation_handler"};
    ql::Ref kstwobign{"kstwobign", "scipy.stats", "kstwobign"};
    ql::Ref np{"np", "numpy"};
    // The class this module made, set once by the module body: super() in its
    // methods binds to it as Python's __class__ cell would.
    nb::handle cls;
};
ql::ModuleState<State> S("quor_lumbrel.core.algorithms.drift_dataset_decision_tree");

const Constraints kSettings = {
    {"maximize", Rule::Flag},          {"threshold", Rule::Real},          {"stop_min_threshold", Rule::RealOrNone},
    {"stop_max_threshold", Rule::RealOrNone}, {"min_samples", Rule::MinSamples}, {"max_depth", Rule::MaxDepth},
    {"find_most_granular", Rule::Flag}, {"split_on_features", Rule::NamesOrNone}};

void init(nb::handle self, nb::object base_dataset, nb::object comparison_dataset, nb::object score_feature,
          nb::object measure, nb::object maximize, nb::object threshold, nb::object stop_min_threshold,
          nb::object stop_max_threshold, nb::object min_samples, nb::object max_depth, nb::object find_most_granular,
          nb::object split_on_features, nb::kwargs kwargs) {
    nb::dict kw;
    kw["x"] = base_dataset, kw["y"] = comparison_dataset, kw["threshold"] = threshold;
    kw["stop_min_threshold"] = stop_min_threshold, kw["stop_max_threshold"] = stop_max_threshold;
    kw["min_samples"] = min_samples, kw["max_depth"] = max_depth, kw["maximize"] = maximize;
    kw["find_most_granular"] = find_most_granular, kw["disjoint_mask"] = true;
    kw["dataset_segment"] = S.DatasetSegment().attr("ALL"), kw["cont_split_mode"] = S.SplitMode().attr("PERCENTILES");
    kw["split_on_features"] = split_on_features;
    check_parameters(self, kSettings, kw);
    init_base(S.cls, self, kw, kwargs, false);
    self.attr("base_dataset") = base_dataset;
    self.attr("comparison_dataset") = comparison_dataset;
    self.attr("score_feature") = score_feature;
    self.attr("drift_measure") = measure;
    keep_kwargs(self, kwargs);
    if (compare(base_dataset.attr("number_of_samples"), nb::int_(0), Py_EQ))
        throw nb::value_error("The dataset has no data to use for drift calculation.");
}

bool is_split_feature(nb::handle self, nb::handle acolumn) {
    if (!ql::truth(super_attr(S.cls, self, "is_split_feature")(acolumn))) return false;
    return !compare(acolumn, self.attr("score_feature"), Py_EQ);
}

nb::object score_condition(nb::handle self, nb::handle condition) {
    nb::object segment = self.attr("dataset_segment"), feature = self.attr("score_feature");
    auto values = [&](const char *ds) {
        return self.attr(ds).attr("get_segment_data")(nb::arg("name") = feature, nb::arg("mask") = condition,
                                                       nb::arg("dataset_segment") = segment);
    };
    nb::object base_values = values("base_dataset"), comparison_values = values("comparison_dataset");
    nb::dict kwargs = ql::checked<nb::dict>(self.attr("kwargs"), "kwargs");
    return value_of(self.attr("drift_measure")(base_values, comparison_values, **kwargs));
}

// ---- a whole depth from two tables ------------------------------------------------------------
//
// Where both datasets are Spark datasets and the measure is the library's
// psi or jensen_shannon over the Spark histogram (each side binned on its
// own rows), a depth's candidates are counted rather than filtered: per
// node, column and bucket each frame's rows and score bounds (or category
// counts), from which every side's size, bucket count and bounds follow,
// then each scored side's counts in its own buckets. The measure then gets
// the very shares the histogram would have given it. The Spark
// Kolmogorov-Smirnov test follows from the same counts per value, of a
// categorical score or a numeric one: its empirical distributions are step
// functions over the values, so a side's statistic is read off its rows per
// value, and no sample is ordered in one task. Other histogram options and
// a replaced hook are scored per candidate as before.

// Whether the histogram runs with its default buckets: no edges, count or
// bucket kind given (the tree's other settings reach it and it ignores them).
bool default_histogram(nb::handle kwargs) {
    for (auto [k, v] : nb::borrow<nb::dict>(kwargs)) {  // ql: own (the tree's own dict)
        std::string key = nb::cast<std::string>(ql::to_str(k));
        if ((key == "breakpoints" || key == "number_of_bins") && !v.is_none()) return false;
        if (key == "bucket_type" && !(nb::isinstance<nb::str>(v) && nb::cast<std::string>(v) == "bins")) return false;
    }
    return true;
}

nb::object type_of(nb::handle v) { return nb::borrow((PyObject *)Py_TYPE(v.ptr())); }

// The names the depth's conditions and candidates may read: the split
// features (never the score feature).
nb::list split_names(nb::handle self) {
    nb::list names;
    nb::object is_split = self.attr("is_split_feature");
    for (nb::handle n : self.attr("x").attr("feature_names"))
        if (ql::truth(is_split(n))) names.append(n);
    return names;
}

// Whether `calculator` is the Spark back end's own function `name`.
bool spark_handler(nb::handle calculator, const char *name) {
    nb::object owner = nb::getattr(calculator, "__module__", nb::none()), own = nb::getattr(calculator, "__name__", nb::none());
    return !owner.is_none() && !own.is_none() &&
           nb::cast<std::string>(ql::to_str(owner)) == "quor_lumbrel.spark.calculation_handlers" &&
           nb::cast<std::string>(ql::to_str(own)) == name;
}

bool categorical_score(nb::handle self) {
    nb::dict kwargs = ql::checked<nb::dict>(self.attr("kwargs"), "kwargs");
    return kwargs.contains("is_categorical") && ql::truth(kwargs["is_categorical"]);
}

// The Spark types whose values sort in Python as Spark orders them, with no
// value that two orders could tell apart (a text's code points order as its
// UTF-8 bytes; no NaN, no signed zero).
bool steps_alike(const std::string &type) {
    return type == "string" || type == "tinyint" || type == "smallint" || type == "int" || type == "bigint" ||
           type == "boolean";
}

// The Spark types of a score whose Kolmogorov-Smirnov test follows from its
// rows per value: those above, and for a numeric score its floating-point
// and decimal numbers too, which sort in Python as Spark orders them once
// NaN, which the test leaves out, is set apart (both orders hold -0.0 and
// 0.0 equal, and Spark counts them as one value).
bool ks_alike(const std::string &type, bool categorical) {
    if (steps_alike(type)) return true;
    return !categorical && (type == "double" || type == "float" || type.rfind("decimal", 0) == 0);
}

enum class Served { None, Histogram, Ks };

Served served_measure(nb::handle self) {
    nb::object measure = self.attr("drift_measure");
    nb::object lib = nb::borrow(S.measures());
    if (measure.is(lib.attr("psi")) || measure.is(lib.attr("jensen_shannon")))
        return default_histogram(self.attr("kwargs")) ? Served::Histogram : Served::None;
    if (measure.is(lib.attr("kolmogorov_smirnov"))) return Served::Ks;
    return Served::None;
}

nb::object depth_frame(nb::handle self) {
    if (!keeps_hooks(self, S.cls, {"score_condition", "score_split", "calculate_score"})) return nb::none();
    const Served served = served_measure(self);
    if (served == Served::None) return nb::none();
    nb::object base = self.attr("base_dataset"), comparison = self.attr("comparison_dataset");
    if (!nb::hasattr(base, "_drift_tables") || !nb::hasattr(comparison, "_all_data")) return nb::none();
    nb::object frame = base.attr("_all_data"), other = comparison.attr("_all_data");
    if (!type_of(frame).is(type_of(other)) || !nb::hasattr(frame, "sparkSession")) return nb::none();
    // the Spark back end's own histogram or test, whose counts the depth's tables hold
    if (served == Served::Histogram && !spark_handler(S.get_histogram_calculator()(type_of(frame)), "spark_histogram_handler"))
        return nb::none();
    if (served == Served::Ks &&
        !spark_handler(S.get_calculation_handler()("ks_2samp", type_of(frame)), "spark_ks_2samp"))
        return nb::none();
    // both frames' columns of one type, so that a condition reads them alike
    nb::list names = split_names(self);
    names.append(self.attr("score_feature"));
    nb::list cols;
    for (nb::handle n : names) cols.append(nb::str(quor::trees::name_token(n).c_str()));
    try {
        nb::object types = frame.attr("select")(*cols).attr("dtypes");
        if (!types.equal(other.attr("select")(*cols).attr("dtypes"))) return nb::none();
        if (served == Served::Ks && !ks_alike(nb::cast<std::string>(ql::to_str(types[nb::int_(-1)][nb::int_(1)])),
                                              categorical_score(self)))
            return nb::none();
    } catch (nb::python_error &) {
        return nb::none();
    }
    return frame;
}

// A row of a side: the candidate's own bucket (or, for a cut, every bucket
// up to it), or every other bucket: for a cut those with a value, for a
// category the missing one too (a missing value is unequal to every category).
bool in_side(size_t b, size_t i, int side, size_t candidates, bool continuous) {
    const bool own = continuous ? b <= i : b == i;
    return side == 0 ? own : (!own && (b <= candidates || !continuous));
}

nb::list shares(const std::vector<long long> &counts) {
    long long total = 0;
    for (long long c : counts) total += c;
    nb::list out;
    if (total > 0)
        for (long long c : counts) out.append(nb::float_(double(c) / double(total)));
    return out;
}

// The measure of a side from its two share lists, as the histogram hands them over.
nb::object side_value(nb::handle self, nb::handle e, nb::handle a) {
    nb::dict kwargs = ql::checked<nb::dict>(self.attr("kwargs"), "kwargs");
    return value_of(self.attr("drift_measure").attr("__wrapped__")(e, a, **kwargs));
}

// A categorical score's rows per value in the buckets of a column, frame by
// frame, as the categorical histogram counts them (every NaN one value):
// the values (sorted, NaN last) of the column's rows, or, for a score of
// about as many values as rows, of its node's rows; per bucket its (value,
// rows) cells, or the ranks of its rows' values, one row each (`ranked`);
// per value its rows in the buckets of a side. A side's counts then take
// one pass over the values, not over the buckets. Values no row of a side
// holds change no measure: a share of 0 in both frames is left out, and the
// test's distributions carry over them.
using Counts = std::array<std::vector<long long>, 2>;
struct CategorySide {
    Counts counts[2];  // per side, per frame, the rows per value
    Counts running;                  // a continuous column's rows per value up to the cut so far
    std::array<size_t, 2> added{};   // the buckets in `running`, per frame
};
struct CategoryTable {
    size_t size = 0;     // the values, NaN (last) included
    size_t numbers = 0;  // the values before NaN
    std::vector<std::vector<std::pair<size_t, long long>>> cells[2];
    const quor::kernels::BucketCells *ranked = nullptr;
    Counts all;
    std::vector<double> number;  // with `numbers_too`, each value before NaN as a double

    template <class Visit>
    void each_cell(int d, size_t b, Visit &&visit) const {
        if (ranked)
            ranked->each(d, b, [&](uint32_t k, int64_t rows) { visit(size_t(k), (long long)rows); });
        else
            for (const auto &[k, c] : cells[d][b]) visit(k, c);
    }

    // The two sides of candidate `i` (asked in increasing order): its own
    // bucket or every bucket up to its cut, and every other bucket the table holds.
    void sides(size_t i, bool continuous, CategorySide &s) const {
        for (int d = 0; d < 2; ++d) {
            if (s.running[d].size() != size) s.running[d].assign(size, 0);
            std::vector<long long> &own = s.counts[0][d], &rest = s.counts[1][d];
            if (continuous) {
                for (; s.added[d] <= i; ++s.added[d])
                    each_cell(d, s.added[d], [&](size_t k, long long c) { s.running[d][k] += c; });
                own = s.running[d];
            } else {
                own.assign(size, 0);
                each_cell(d, i, [&](size_t k, long long c) { own[k] += c; });
            }
            rest.resize(size);
            for (size_t k = 0; k < size; ++k) rest[k] = all[d][k] - own[k];
        }
    }
};

// A cell of the tables: a bucket's values in a frame and the rows of each
// that hold it (a value of the score's type, or None for its missing rows).
template <class Visit>
void each_value(const nb::list &buckets, size_t last, Visit &&visit) {
    for (size_t b = 0; b <= last; ++b)
        for (int d = 0; d < 2; ++d) {
            nb::object cell = buckets[b][nb::int_(d)];
            nb::object values = cell[nb::int_(1)], present = cell[nb::int_(2)];
            const Py_ssize_t m = PyObject_Length(values.ptr());
            if (m < 0) throw nb::python_error();
            // the tables' own lists, read in place (a subscript object per value cost more than the values)
            const bool lists = PyList_CheckExact(values.ptr()) && PyList_CheckExact(present.ptr()) &&
                               PyList_GET_SIZE(present.ptr()) >= m;
            for (Py_ssize_t k = 0; k < m; ++k) {
                // both exact lists of at least m items, as checked above
                nb::object v = lists ? nb::borrow(PyList_GET_ITEM(values.ptr(), k)) : nb::object(values[nb::int_(k)]);  // ql: checked
                nb::object r = lists ? nb::borrow(PyList_GET_ITEM(present.ptr(), k)) : nb::object(present[nb::int_(k)]);  // ql: checked
                const long long c = ql::as_integer<long long>(r);
                if (c > 0) visit(b, d, v, c);
            }
        }
}

// The buckets counted are those of a side: for a continuous column the
// rows with a value, for a categorical one the missing bucket too.
CategoryTable category_table(const nb::list &buckets, size_t n, bool continuous, bool numbers_too = false) {
    CategoryTable t;
    const size_t last = continuous ? n : n + 1;
    for (int d = 0; d < 2; ++d) t.cells[d].resize(last + 1);
    // A score of floating-point numbers (as many values as rows, often) is
    // ordered as doubles: Python orders its floats so, and -0.0 and 0.0 are
    // one value in both.
    bool floats = true, has_nan = false;
    std::vector<double> numbers;
    each_value(buckets, last, [&](size_t, int, nb::handle v, long long) {
        if (!floats) return;
        if (!PyFloat_CheckExact(v.ptr())) {
            floats = false;
            return;
        }
        const double x = PyFloat_AS_DOUBLE(v.ptr());
        if (std::isnan(x)) has_nan = true;
        else numbers.push_back(x);
    });
    if (floats) {
        std::sort(numbers.begin(), numbers.end());
        numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
        t.numbers = numbers.size();
        t.size = t.numbers + (has_nan ? 1 : 0);
        for (int d = 0; d < 2; ++d) t.all[d].assign(t.size, 0);
        if (numbers_too) t.number = numbers;
        each_value(buckets, last, [&](size_t b, int d, nb::handle v, long long k) {
            const double x = PyFloat_AS_DOUBLE(v.ptr());
            const size_t i = std::isnan(x) ? t.numbers
                                           : size_t(std::lower_bound(numbers.begin(), numbers.end(), x) - numbers.begin());
            t.cells[d][b].push_back({i, k});
            t.all[d][i] += k;
        });
        return t;
    }
    nb::dict at;
    nb::list values;
    has_nan = false;
    each_value(buckets, last, [&](size_t, int, nb::handle v, long long) {
        if (is_nan(v)) has_nan = true;
        else if (!at.contains(v)) at[v] = nb::none(), values.append(v);
    });
    values.sort();
    t.numbers = values.size();
    t.size = t.numbers + (has_nan ? 1 : 0);
    for (size_t k = 0; k < t.numbers; ++k) at[values[k]] = nb::int_(k);
    // a whole or decimal number as the double Spark casts it to (both round to nearest)
    if (numbers_too)
        for (size_t k = 0; k < t.numbers; ++k) t.number.push_back(ql::to_double(values[k]));
    for (int d = 0; d < 2; ++d) t.all[d].assign(t.size, 0);
    each_value(buckets, last, [&](size_t b, int d, nb::handle v, long long k) {
        const size_t i = is_nan(v) ? t.numbers : ql::as_integer<size_t>(at[v]);
        t.cells[d][b].push_back({i, k});
        t.all[d][i] += k;
    });
    return t;
}

// The table of a column's ranked rows (drift_tables.cpp), which it points into.
CategoryTable ranked_table(const quor::kernels::BucketCells &cells, size_t n, bool continuous) {
    CategoryTable t;
    const size_t last = continuous ? n : n + 1;
    t.ranked = &cells;
    t.size = cells.size, t.numbers = cells.numbers;
    for (int d = 0; d < 2; ++d) {
        t.all[d].assign(t.size, 0);
        for (size_t b = 0; b <= last; ++b) t.each_cell(d, b, [&](size_t k, long long c) { t.all[d][k] += c; });
    }
    return t;
}

// A column's table of ranked rows, or null for a table of lists.
const quor::kernels::BucketCells *ranked_cells(nb::handle table) {
    if (!PyCapsule_CheckExact(table.ptr())) return nullptr;
    void *p = PyCapsule_GetPointer(table.ptr(), quor::kernels::kBucketCellsCapsule);
    if (!p) throw nb::python_error();
    return static_cast<const quor::kernels::BucketCells *>(p);
}

// The measure of a side from each frame's shares of the values the side holds.
nb::object category_value(nb::handle self, const CategoryTable &t, const Counts &counts) {
    nb::list lists[2];
    for (int d = 0; d < 2; ++d) {
        long long total = 0;
        for (long long c : counts[d]) total += c;
        if (total > 0)
            for (size_t k = 0; k < t.size; ++k)
                if (counts[0][k] > 0 || counts[1][k] > 0) lists[d].append(nb::float_(double(counts[d][k]) / double(total)));
    }
    return side_value(self, lists[0], lists[1]);
}

// The measure of a numeric side over the Spark histogram from its rows per
// value (a table of per-value lists, `number` filled): its bounds are the
// finite extremes of the values it holds in either frame, its bucket count
// follows from its rows with a value (as pandas counts the values present:
// NaN is none), and each value's rows
// fall in the bucket the histogram's own arithmetic gives it, as the
// histogram query would count them (NaN in none).
nb::object binned_value(nb::handle self, const CategoryTable &t, const Counts &counts) {
    double lo = INFINITY, hi = -INFINITY;
    long long values = 0;
    for (size_t k = 0; k < t.numbers; ++k) {
        values += counts[0][k] + counts[1][k];
        if ((counts[0][k] > 0 || counts[1][k] > 0) && std::isfinite(t.number[k]))
            lo = std::min(lo, t.number[k]), hi = std::max(hi, t.number[k]);
    }
    if (!(lo <= hi)) return side_value(self, nb::list(), nb::list());  // no number on either side
    const int64_t n = quor::kernels::histogram_bins(values);
    std::vector<long long> sum[2] = {std::vector<long long>(size_t(n), 0), std::vector<long long>(size_t(n), 0)};
    for (size_t k = 0; k < t.numbers; ++k) {
        if (counts[0][k] == 0 && counts[1][k] == 0) continue;
        const int64_t bin = quor::kernels::histogram_bin(t.number[k], lo, hi, n);
        if (bin < 1) continue;
        for (int d = 0; d < 2; ++d) sum[d][size_t(bin - 1)] += counts[d][k];
    }
    return side_value(self, shares(sum[0]), shares(sum[1]));
}

// The Spark two-sample Kolmogorov-Smirnov test of a side, with the test's
// own arithmetic over the values present (NaN and missing values left
// out): each frame's empirical distribution at a value is its rows up to it
// over its rows, as doubles (0 below its smallest, carried over a value it
// lacks); the statistic is the largest gap; the p-value is the Kolmogorov
// distribution's tail at (en + 0.12 + 0.11 / en) times it. A frame without
// a value has no distribution: NaN, as the measure gives.
struct KsSide {
    double gap = 0.0;
    long long n[2] = {0, 0};
};

// The p-values of a depth's sides, the distribution's tail taken once for
// all of them (elementwise, as for each alone): a call per side costs the
// distribution's argument checks each time.
struct KsTails {
    std::vector<double> at;
    std::vector<nb::object *> into;

    void add(const KsSide &side, nb::object &value) {
        if (side.n[0] == 0 || side.n[1] == 0) {
            value = nb::float_(std::nan(""));
            return;
        }
        const double en = std::sqrt(double(side.n[0]) * double(side.n[1]) / double(side.n[0] + side.n[1]));
        at.push_back((en + 0.12 + 0.11 / en) * side.gap);
        into.push_back(&value);
    }
    void take() {
        if (at.empty()) return;
        nb::list xs;
        for (double x : at) xs.append(nb::float_(x));
        nb::object tails = S.kstwobign().attr("sf")(S.np().attr("array")(xs, "float64")).attr("tolist")();
        for (size_t k = 0; k < into.size(); ++k) *into[k] = nb::borrow(tails[nb::int_(k)]);
    }
};

// The gap between two frames' distributions at a value, as the test takes
// it: each frame's rows up to the value over its rows, as doubles.
inline double gap_at(const long long up[2], const long long n[2]) {
    return std::fabs(double(up[0]) / double(n[0]) - double(up[1]) / double(n[1]));
}

// Where each frame holds fewer than 2^24 rows, two values' gaps that differ
// at all differ by at least 1 / (n0 n1) > 2^-48, far more than the rounding
// of the two divisions (a few units in the last place of numbers at most
// 1). So the largest gap is met where |up0 n1 - up1 n0|, a whole number, is
// largest, and only there are the doubles worked out: the scan multiplies
// where it divided, and gives the same double.
inline bool exact_gaps(const long long n[2]) { return n[0] < (1LL << 24) && n[1] < (1LL << 24); }

struct GapScan {
    const long long *n;
    long long most = 0;                  // the largest |up0 n1 - up1 n0| so far
    long long last[2] = {-1, -1};        // the rows at which `gap` was last worked out
    double gap = 0.0;
    explicit GapScan(const long long rows[2]) : n(rows) {}
    void at(const long long up[2]) {
        const long long apart = up[0] * n[1] - up[1] * n[0], far = apart < 0 ? -apart : apart;
        if (far < most || far == 0) return;  // equal shares give a gap of exactly 0
        if (far > most) most = far, gap = gap_at(up, n);
        else if (up[0] != last[0] || up[1] != last[1]) gap = std::max(gap, gap_at(up, n));
        last[0] = up[0], last[1] = up[1];
    }
};

// The same largest gap, dividing at every value: frames of 2^24 rows or more.
struct DividingScan {
    const long long *n;
    double gap = 0.0;
    explicit DividingScan(const long long rows[2]) : n(rows) {}
    void at(const long long up[2]) { gap = std::max(gap, gap_at(up, n)); }
};

// Both sides' statistics of each candidate of a column that `wanted` asks
// for, in one pass over the values per candidate: a side's rows per value
// are its buckets' (for a cut, every bucket up to it, added as the cuts go
// up), the other side's the rest of the table's. No interpreter object is
// touched, so the caller lets the interpreter go meanwhile.
std::vector<std::array<KsSide, 2>> ks_sides(const CategoryTable &t, bool continuous,
                                            const std::vector<std::array<bool, 2>> &wanted) {
    const size_t n = wanted.size();
    std::vector<std::array<KsSide, 2>> out(n);
    Counts own;
    long long total[2] = {0, 0}, own_n[2] = {0, 0};
    for (int d = 0; d < 2; ++d) {
        own[d].assign(t.size, 0);
        for (size_t k = 0; k < t.numbers; ++k) total[d] += t.all[d][k];
    }
    auto add = [&](int d, size_t b, long long sign) {
        t.each_cell(d, b, [&](size_t k, long long c) {
            own[d][k] += sign * c;
            if (k < t.numbers) own_n[d] += sign * c;
        });
    };
    size_t added = 0;  // a continuous column's buckets in `own`
    size_t held = n;   // a categorical column's bucket in `own`
    for (size_t i = 0; i < n; ++i) {
        const bool want[2] = {wanted[i][0], wanted[i][1]};
        if (!want[0] && !want[1]) continue;
        for (int d = 0; d < 2; ++d) {
            if (continuous) {
                for (size_t b = added; b <= i; ++b) add(d, b, 1);
            } else {
                if (held < n) add(d, held, -1);
                add(d, i, 1);
            }
        }
        added = i + 1, held = i;
        KsSide &a = out[i][0], &z = out[i][1];
        for (int d = 0; d < 2; ++d) a.n[d] = own_n[d], z.n[d] = total[d] - own_n[d];
        const bool gaps[2] = {want[0] && a.n[0] > 0 && a.n[1] > 0, want[1] && z.n[0] > 0 && z.n[1] > 0};
        auto scan = [&](auto scan_a, auto scan_z) {
            long long up_a[2] = {0, 0}, up_z[2] = {0, 0};
            for (size_t k = 0; k < t.numbers; ++k) {
                for (int d = 0; d < 2; ++d) {
                    up_a[d] += own[d][k];
                    up_z[d] += t.all[d][k] - own[d][k];
                }
                if (gaps[0]) scan_a.at(up_a);
                if (gaps[1]) scan_z.at(up_z);
            }
            a.gap = scan_a.gap, z.gap = scan_z.gap;
        };
        if (exact_gaps(a.n) && exact_gaps(z.n)) scan(GapScan(a.n), GapScan(z.n));
        else scan(DividingScan(a.n), DividingScan(z.n));
    }
    return out;
}

// The same statistics, every candidate at once: the candidates are the
// lanes of one pass over the values. Each candidate's own side holds its
// frames' rows up to each value (its bucket's, or for a cut every bucket up
// to it: a row of bucket b counts for every candidate from b on); the other
// side holds the rest of the rows up to it. At each value every lane's
// |up0 n1 - up1 n0| is worked out four lanes a vector (whole numbers, exact
// in doubles within exact_gaps' bound), and a side goes through its GapScan
// only where that would change it (it reaches the largest so far, or equals
// it at other rows), so each side keeps GapScan's gap. A category's own side
// changes only at its own rows, and is scanned only there. A node's test of a
// wide table's columns went over all its values once per candidate: a text
// of 2,000 values, 2,000 times.
constexpr size_t kKsQuad = 4;
typedef double KsQuad __attribute__((vector_size(kKsQuad * sizeof(double))));
typedef long long KsMask __attribute__((vector_size(kKsQuad * sizeof(long long))));

struct KsLanes {
    size_t quads = 0;
    // per lane (padded to whole vectors): the own side's rows so far per frame, each side's rows per frame, the
    // largest |up0 n1 - up1 n0| of each side (infinite for a side not measured) and the rows it was last met at
    std::vector<double> own[2], n_own[2], n_rest[2], most[2], last_own[2], last_rest[2];
    std::vector<long long> met;  // per lane: whether its side changes (1 own, 2 other)
};

// Whether any lane's side changes at the rows up to a value (`all` of them per
// frame); the own sides too with `own_too`. Built for three instruction sets.
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"), optimize("fp-contract=off")))
bool ks_lanes_met(KsLanes &l, double all0, double all1, bool own_too) {
    // (loaded through memcpy: the lanes' storage need not be aligned for a vector)
#define KS_AT(v, q, x) \
    KsQuad x;          \
    std::memcpy(&x, (v).data() + (q) * kKsQuad, sizeof x)
    const KsQuad zero = KsQuad{} + 0.0, a_all0 = KsQuad{} + all0, a_all1 = KsQuad{} + all1;
    KsMask any{};
    for (size_t q = 0; q < l.quads; ++q) {
        KS_AT(l.own[0], q, a0);
        KS_AT(l.own[1], q, a1);
        KS_AT(l.n_rest[0], q, nz0);
        KS_AT(l.n_rest[1], q, nz1);
        KS_AT(l.most[1], q, mz);
        KS_AT(l.last_rest[0], q, lz0);
        KS_AT(l.last_rest[1], q, lz1);
        const KsQuad z0 = a_all0 - a0, z1 = a_all1 - a1;
        KsQuad fz = z0 * nz1 - z1 * nz0;
        fz = fz < zero ? -fz : fz;
        KsMask m = ((fz > mz) | ((fz == mz) & (fz > zero) & ((z0 != lz0) | (z1 != lz1)))) & 2;
        if (own_too) {
            KS_AT(l.n_own[0], q, na0);
            KS_AT(l.n_own[1], q, na1);
            KS_AT(l.most[0], q, ma);
            KS_AT(l.last_own[0], q, la0);
            KS_AT(l.last_own[1], q, la1);
            KsQuad fa = a0 * na1 - a1 * na0;
            fa = fa < zero ? -fa : fa;
            m |= ((fa > ma) | ((fa == ma) & (fa > zero) & ((a0 != la0) | (a1 != la1)))) & 1;
        }
        std::memcpy(l.met.data() + q * kKsQuad, &m, sizeof m);
        any |= m;
    }
#undef KS_AT
    long long seen = 0;
    for (size_t i = 0; i < kKsQuad; ++i) seen |= any[i];
    return seen != 0;
}

// False, with `out` untouched, where a side's frames hold too many rows for exact_gaps.
bool ks_lane_sides(const CategoryTable &t, bool continuous, const std::vector<std::array<bool, 2>> &wanted,
                   std::vector<std::array<KsSide, 2>> &out) {
    const size_t n = wanted.size(), values = t.numbers;
    // per candidate, its own side's rows with a value per frame
    std::vector<long long> own_rows[2];
    long long total[2] = {0, 0};
    for (int d = 0; d < 2; ++d) {
        for (size_t k = 0; k < values; ++k) total[d] += t.all[d][k];
        own_rows[d].assign(n, 0);
        long long running = 0;
        for (size_t b = 0; b < n; ++b) {
            long long here = 0;
            t.each_cell(d, b, [&](size_t k, long long c) {
                if (k < values) here += c;
            });
            running += here;
            own_rows[d][b] = continuous ? running : here;
        }
    }
    std::vector<std::array<KsSide, 2>> stats(n);
    for (size_t i = 0; i < n; ++i) {
        KsSide &a = stats[i][0], &z = stats[i][1];
        for (int d = 0; d < 2; ++d) a.n[d] = own_rows[d][i], z.n[d] = total[d] - own_rows[d][i];
        if (!exact_gaps(a.n) || !exact_gaps(z.n)) return false;
    }
    // the entries of buckets 0 to n - 1 by value: (bucket, frame, rows)
    std::vector<uint32_t> first(values + 1, 0);
    for (int d = 0; d < 2; ++d)
        for (size_t b = 0; b < n; ++b)
            t.each_cell(d, b, [&](size_t k, long long) {
                if (k < values) ++first[k + 1];
            });
    for (size_t k = 0; k < values; ++k) first[k + 1] += first[k];
    std::vector<uint32_t> entry_bucket(first[values]);
    std::vector<uint8_t> entry_frame(first[values]);
    std::vector<double> entry_rows(first[values]);
    {
        std::vector<uint32_t> at(first.begin(), first.end() - 1);
        for (int d = 0; d < 2; ++d)
            for (size_t b = 0; b < n; ++b)
                t.each_cell(d, b, [&](size_t k, long long c) {
                    if (k >= values) return;
                    const uint32_t e = at[k]++;
                    entry_bucket[e] = uint32_t(b), entry_frame[e] = uint8_t(d), entry_rows[e] = double(c);
                });
    }
    KsLanes l;
    l.quads = (n + kKsQuad - 1) / kKsQuad;
    const size_t lanes = l.quads * kKsQuad;
    for (int d = 0; d < 2; ++d) {
        l.own[d].assign(lanes, 0.0), l.n_own[d].assign(lanes, 0.0), l.n_rest[d].assign(lanes, 0.0);
        l.last_own[d].assign(lanes, -1.0), l.last_rest[d].assign(lanes, -1.0);
        l.most[d].assign(lanes, INFINITY);
    }
    l.met.resize(lanes);
    std::vector<GapScan> scans[2];
    scans[0].reserve(n), scans[1].reserve(n);
    for (size_t i = 0; i < n; ++i) {
        KsSide &a = stats[i][0], &z = stats[i][1];
        scans[0].emplace_back(a.n), scans[1].emplace_back(z.n);
        for (int d = 0; d < 2; ++d) l.n_own[d][i] = double(a.n[d]), l.n_rest[d][i] = double(z.n[d]);
        if (wanted[i][0] && a.n[0] > 0 && a.n[1] > 0) l.most[0][i] = 0.0;
        if (wanted[i][1] && z.n[0] > 0 && z.n[1] > 0) l.most[1][i] = 0.0;
    }
    auto scan = [&](int s, size_t i, double all0, double all1) {
        const long long up[2] = {s == 0 ? (long long)l.own[0][i] : (long long)(all0 - l.own[0][i]),
                                 s == 0 ? (long long)l.own[1][i] : (long long)(all1 - l.own[1][i])};
        GapScan &g = scans[s][i];
        g.at(up);
        l.most[s][i] = double(g.most);
        std::vector<double> *last = s == 0 ? l.last_own : l.last_rest;
        last[0][i] = double(g.last[0]), last[1][i] = double(g.last[1]);
    };
    double all[2] = {0.0, 0.0};
    for (size_t k = 0; k < values; ++k) {
        for (uint32_t e = first[k]; e < first[k + 1]; ++e) {
            double *up = l.own[entry_frame[e]].data();
            const double c = entry_rows[e];
            if (continuous)
                for (size_t i = entry_bucket[e]; i < n; ++i) up[i] += c;
            else
                up[entry_bucket[e]] += c;
        }
        all[0] += double(t.all[0][k]), all[1] += double(t.all[1][k]);
        // a category's own side: only those whose rows hold the value (once each)
        if (!continuous)
            for (uint32_t e = first[k]; e < first[k + 1]; ++e) {
                const size_t i = entry_bucket[e];
                if (std::isfinite(l.most[0][i]) && (e == first[k] || entry_bucket[e - 1] != i)) scan(0, i, all[0], all[1]);
            }
        if (!ks_lanes_met(l, all[0], all[1], continuous)) continue;
        for (size_t i = 0; i < n; ++i) {
            const long long m = l.met[i];
            if (m & 1) scan(0, i, all[0], all[1]);
            if (m & 2) scan(1, i, all[0], all[1]);
        }
    }
    for (size_t i = 0; i < n; ++i)
        for (int s = 0; s < 2; ++s)
            if (std::isfinite(l.most[s][i])) stats[i][s].gap = scans[s][i].gap;
    out = std::move(stats);
    return true;
}

// Per (frame, bucket) of a column's ranked rows, the smallest and largest
// finite score value (+inf and -inf where the cell holds none), as the
// bounds the Spark tables take: NaN left out, an infinity read as its side's
// finite extreme; and its rows with a value (NaN none), which the
// histogram's bucket count counts.
struct CellBounds {
    std::vector<double> lo, hi;
    std::vector<long long> values;
};

CellBounds cell_bounds(const quor::kernels::BucketCells &cells) {
    CellBounds out;
    const size_t m = 2 * cells.buckets;
    out.lo.assign(m, INFINITY), out.hi.assign(m, -INFINITY), out.values.assign(m, 0);
    const std::vector<double> &values = *cells.values;
    for (int d = 0; d < 2; ++d)
        for (size_t b = 0; b < cells.buckets; ++b) {
            uint32_t least = UINT32_MAX, most = 0;
            bool any = false;
            cells.each(d, b, [&](uint32_t k, int64_t rows) {
                if (k >= cells.numbers) return;
                out.values[size_t(d) * cells.buckets + b] += rows;
                if (!std::isfinite(values[k])) return;
                least = std::min(least, k), most = std::max(most, k), any = true;
            });
            if (!any) continue;
            out.lo[size_t(d) * cells.buckets + b] = values[least];
            out.hi[size_t(d) * cells.buckets + b] = values[most];
        }
    return out;
}

// The numeric sides of a depth whose score rows came ranked: each side's
// counts in its histogram's buckets, taken from the rows here with the
// Spark histogram's own arithmetic (kernels/ranked_cells.h) instead of a
// query that sends every row again. Sides of one column that bin alike (the
// same side, bucket count and bounds: neighbouring cuts mostly do) are
// counted together, each bucket's rows once, and each side adds the
// buckets it holds.
struct RankedHistograms {
    struct Side {
        size_t candidate, candidates;
        int side;
        bool continuous;
        nb::object *into;
        std::vector<long long> sum[2];  // its bins' rows per frame, once counted
    };
    struct Group {
        const quor::kernels::BucketCells *cells;
        double lo, hi;
        int64_t n;
        std::vector<Side> sides;
    };
    std::vector<Group> groups;
    std::map<std::tuple<size_t, int, int64_t, double, double>, size_t> group_of;

    void add(const quor::kernels::BucketCells *cells, size_t j, size_t i, int s, size_t candidates, bool continuous,
             long long values, double lo, double hi, nb::object *into) {
        const int64_t n = quor::kernels::histogram_bins(values);
        // a zero of either sign bins alike
        const auto key = std::make_tuple(j, s, n, lo == 0 ? 0.0 : lo, hi == 0 ? 0.0 : hi);
        auto found = group_of.find(key);
        if (found == group_of.end()) {
            found = group_of.emplace(key, groups.size()).first;
            groups.push_back({cells, lo, hi, n, {}});
        }
        groups[found->second].sides.push_back({i, candidates, s, continuous, into, {}});
    }

    // Each group's counts are summed into its sides' as soon as they are
    // counted and then let go: a category's own side is a group of its own,
    // and a column of thousands of categories held thousands of tables of
    // every bucket's bins at once (on a table of 576,000 rows a side and a
    // text of 1,964 values, over a gigabyte of the driver's memory).
    void take(nb::handle self) {
        if (groups.empty()) return;
        size_t work = 0;
        for (const Group &g : groups) work += g.cells->rank.size();
        {
            ql::NoGilFor nogil(work);
            std::vector<int32_t> bin_of;  // all -1 between the calls, so every group shares it
            for (Group &g : groups) {
                const size_t buckets = g.cells->buckets, n = size_t(g.n);
                std::vector<uint8_t> wanted(buckets, 0);
                for (const Side &side : g.sides)
                    for (size_t b = 0; b < buckets; ++b)
                        if (in_side(b, side.candidate, side.side, side.candidates, side.continuous)) wanted[b] = 1;
                const std::vector<int64_t> counted = quor::kernels::bucket_histograms(*g.cells, wanted, g.lo, g.hi, g.n, bin_of);
                for (Side &side : g.sides)
                    for (int d = 0; d < 2; ++d) {
                        side.sum[d].assign(n, 0);
                        for (size_t b = 0; b < buckets; ++b) {
                            if (!in_side(b, side.candidate, side.side, side.candidates, side.continuous)) continue;
                            const int64_t *counts = counted.data() + (size_t(d) * buckets + b) * n;
                            for (size_t k = 0; k < n; ++k) side.sum[d][k] += counts[k];
                        }
                    }
            }
        }
        for (Group &g : groups)
            for (Side &side : g.sides) *side.into = side_value(self, shares(side.sum[0]), shares(side.sum[1]));
    }
};

// Every candidate's (sizes, None, side scores, score) for each column of
// `columns` (node index, feature, continuous, candidates, conditions).
nb::list score_depth(nb::handle self, nb::handle frame, nb::handle conditions, nb::handle columns) {
    nb::object base = self.attr("base_dataset");
    nb::object other = self.attr("comparison_dataset").attr("_all_data");
    nb::object score = self.attr("score_feature");
    nb::dict kwargs = ql::checked<nb::dict>(self.attr("kwargs"), "kwargs");
    const bool ks = served_measure(self) == Served::Ks;
    // the test's distributions are counted per value, whatever the score's kind
    const bool categorical = categorical_score(self) || ks;
    nb::list names = split_names(self);
    nb::list cols = ql::to_list(columns), asked;
    for (nb::handle c : cols) asked.append(nb::make_tuple(c[0], c[1], c[4], c[2], c[3]));
    // a binned tree beside the search's test of the same score reads the rows that test reads
    const bool beside_test = !categorical && ql::truth(nb::getattr(self, "_beside_test", nb::bool_(false)));
    nb::list tables = ql::checked<nb::list>(
        base.attr("_drift_tables")(frame, other, conditions, asked, names, score, nb::bool_(categorical),
                                   nb::bool_(beside_test)),
        "drift tables");
    const long long m = min_samples_of(self);
    const bool larger = ql::truth(self.attr("maximize"));
    struct Pending {
        size_t column, candidate;
        int side;
    };
    std::vector<Pending> pending;
    nb::list sides;  // (column, candidate, side, values, smallest, largest) of the numeric sides to count
    // per column and candidate: sizes and the two side scores, None until known
    std::vector<std::vector<std::array<nb::object, 2>>> value(cols.size());
    KsTails tails;  // the sides' p-values, taken once every column is counted
    RankedHistograms counted_here;  // the numeric sides of ranked rows, counted here rather than by Spark
    std::vector<std::vector<std::array<long long, 2>>> size(cols.size());
    std::vector<std::vector<std::array<bool, 2>>> wanted(cols.size());
    for (size_t j = 0; j < cols.size(); ++j) {
        const bool continuous = ql::truth(nb::borrow(cols[j])[nb::int_(2)]);
        const quor::kernels::BucketCells *ranked = ranked_cells(tables[j]);
        nb::list buckets = ranked ? nb::list() : ql::to_list(tables[j]);
        const size_t count = ranked ? ranked->buckets : buckets.size();
        const size_t n = count - 2;
        value[j].resize(n), size[j].resize(n), wanted[j].resize(n);
        // a number of fewer values than rows comes per value for a binned measure too: its sides' bounds and
        // histograms are counted here, from the values and their rows
        const bool per_value = !categorical && !ranked && count > 0 &&
                               PyList_Check(nb::object(nb::borrow(buckets[0])[nb::int_(0)][nb::int_(1)]).ptr());
        // a table of lists' rows per (bucket, frame), and for the histogram query its cells' bounds, read out
        // of the lists once: every side of every candidate adds up its buckets' (a column of a few hundred
        // candidates read each cell that many times)
        const bool bounded = !categorical && !per_value && !ranked;
        std::vector<std::array<long long, 2>> cell_rows(ranked ? 0 : count);
        std::vector<std::array<nb::object, 4>> cell_ends(bounded ? count : 0);  // (smallest, largest) per frame
        std::vector<std::array<long long, 2>> cell_values(bounded ? count : 0);  // the rows with a value
        for (size_t b = 0; b < cell_rows.size(); ++b) {
            nb::object bucket = buckets[b];
            for (int d = 0; d < 2; ++d) {
                nb::object cell = bucket[nb::int_(d)];
                cell_rows[b][size_t(d)] = ql::as_integer<long long>(cell[nb::int_(0)]);
                if (!bounded) continue;
                cell_ends[b][size_t(2 * d)] = cell[nb::int_(1)], cell_ends[b][size_t(2 * d + 1)] = cell[nb::int_(2)];
                cell_values[b][size_t(d)] = ql::as_integer<long long>(cell[nb::int_(3)]);
            }
        }
        // the base frame's rows up to each bucket, so that a side's rows are a difference
        std::vector<long long> up_to(count + 1, 0);
        for (size_t b = 0; b < count; ++b) up_to[b + 1] = up_to[b] + (ranked ? ranked->rows_of(0, b) : cell_rows[b][0]);
        CategoryTable table;
        if (categorical || per_value)
            table = ranked ? ranked_table(*ranked, n, continuous) : category_table(buckets, n, continuous, per_value);
        CategorySide side;
        // a numeric score's bounds per (frame, bucket), from its ranked rows
        const CellBounds bounds = ranked && !categorical ? cell_bounds(*ranked) : CellBounds{};
        // the rows of a node's sides: a cut's those with a value, a category's all of them
        const long long rows_of_sides = continuous ? up_to[n + 1] : up_to[n + 2];
        for (size_t i = 0; i < n; ++i) {
            const long long own = continuous ? up_to[i + 1] : up_to[i + 1] - up_to[i];
            size[j][i] = {own, rows_of_sides - own};
            value[j][i] = {nb::none(), nb::none()};
            const long long nl = size[j][i][0], nr = size[j][i][1];
            wanted[j][i] = {false, false};
            if (nl < 2 || nr < 2) continue;
            const bool both = (nl >= m && nr >= m) || (nl < m && nr < m);
            wanted[j][i] = {both || nl >= m, both || nl < m};
            if (ks) continue;  // scored below, every candidate at once
            if (categorical || per_value) table.sides(i, continuous, side);
            for (int s = 0; s < 2; ++s) {
                if (!wanted[j][i][s]) continue;
                if (categorical) {
                    value[j][i][s] = category_value(self, table, side.counts[s]);
                    continue;
                }
                if (per_value) {
                    value[j][i][s] = binned_value(self, table, side.counts[s]);
                    continue;
                }
                if (ranked) {
                    // the side's values and bounds: its buckets' in both frames
                    long long values = 0;
                    double lo = INFINITY, hi = -INFINITY;
                    for (size_t b = 0; b < count; ++b) {
                        if (!in_side(b, i, s, n, continuous)) continue;
                        for (int d = 0; d < 2; ++d) {
                            values += bounds.values[size_t(d) * count + b];
                            lo = std::min(lo, bounds.lo[size_t(d) * count + b]);
                            hi = std::max(hi, bounds.hi[size_t(d) * count + b]);
                        }
                    }
                    if (!(lo <= hi)) value[j][i][s] = side_value(self, nb::list(), nb::list());
                    else counted_here.add(ranked, j, i, s, n, continuous, values, lo, hi, &value[j][i][s]);
                    continue;
                }
                long long values = 0;
                nb::object lo = nb::none(), hi = nb::none();
                for (size_t b = 0; b < count; ++b) {
                    if (!in_side(b, i, s, n, continuous)) continue;
                    for (int d = 0; d < 2; ++d) {
                        values += cell_values[b][size_t(d)];
                        const nb::object &a = cell_ends[b][size_t(2 * d)], &z = cell_ends[b][size_t(2 * d + 1)];
                        if (!a.is_none() && (lo.is_none() || compare(a, lo, Py_LT))) lo = a;
                        if (!z.is_none() && (hi.is_none() || compare(z, hi, Py_GT))) hi = z;
                    }
                }
                if (lo.is_none() || hi.is_none()) {
                    // no number on either side: nothing to count
                    value[j][i][s] = side_value(self, nb::list(), nb::list());
                    continue;
                }
                sides.append(nb::make_tuple(j, i, s, values, lo, hi));
                pending.push_back({j, i, s});
            }
        }
        if (ks) {
            std::vector<std::array<KsSide, 2>> stats;
            {
                ql::NoGilFor nogil(table.size * n);
                if (!ks_lane_sides(table, continuous, wanted[j], stats)) stats = ks_sides(table, continuous, wanted[j]);
            }
            for (size_t i = 0; i < n; ++i)
                for (int s = 0; s < 2; ++s)
                    if (wanted[j][i][s]) tails.add(stats[i][s], value[j][i][s]);
        }
    }
    tails.take();
    counted_here.take(self);
    if (!pending.empty()) {
        nb::list counted = ql::checked<nb::list>(
            base.attr("_drift_histograms")(frame, other, conditions, asked, names, score, sides),
            "drift histograms");
        for (size_t p = 0; p < pending.size(); ++p) {
            std::vector<long long> c[2];
            for (int d = 0; d < 2; ++d)
                for (nb::handle k : nb::borrow(counted[p])[nb::int_(d)]) c[d].push_back(ql::as_integer<long long>(k));
            value[pending[p].column][pending[p].candidate][pending[p].side] = side_value(self, shares(c[0]), shares(c[1]));
        }
    }
    nb::list out;
    for (size_t j = 0; j < cols.size(); ++j) {
        nb::list results;
        for (size_t i = 0; i < value[j].size(); ++i) {
            const long long nl = size[j][i][0], nr = size[j][i][1];
            nb::object counts = nb::make_tuple(nl, nr);
            if (nl < 2 || nr < 2) {
                results.append(nb::make_tuple(counts, nb::none(), nb::make_tuple(nb::none(), nb::none()), nb::none()));
                continue;
            }
            nb::object left = value[j][i][0], right = value[j][i][1];
            results.append(nb::make_tuple(counts, nb::none(), nb::make_tuple(left, right),
                                          choose_side(left, right, nl, nr, m, larger)));
        }
        out.append(results);
    }
    return out;
}

nb::str get_title(nb::handle self) {
    return cat({nb::str("Feature ["), self.attr("score_feature"), nb::str("] Drift RCA Decision Tree")});
}

}  // namespace

QL_MODULE("quor_lumbrel.core.algorithms.drift_dataset_decision_tree", m) {
    nb::object base = ql::imp(kAbstract).attr("QuorBaseDecisionTree");
    nb::object psi = ql::imp("quor_lumbrel.core.measures").attr("psi");
    ql::Class c("QuorDriftDecisionTree", m);
    c.bases({base}).doc(
        "Dataset tree that finds the segments where the feature `score_feature` drifted between "
        "`base_dataset` and `comparison_dataset`.\n\n"
        "A segment is a condition both datasets evaluate; it scores `measure` (by default `psi`) of "
        "`score_feature` between the two. Segments past `threshold` are findings.");
    c.method("__init__", &init, nb::arg("self"), nb::arg("base_dataset"), nb::arg("comparison_dataset"),
             nb::arg("score_feature"), nb::arg("measure") = psi, nb::arg("maximize") = true,
             nb::arg("threshold") = 0.5, nb::arg("stop_min_threshold") = nb::none(),
             nb::arg("stop_max_threshold") = nb::none(), nb::arg("min_samples") = 2, nb::arg("max_depth") = -1,
             nb::arg("find_most_granular") = false, nb::arg("split_on_features") = nb::none(), nb::arg("kwargs"));
    c.method("is_split_feature", &is_split_feature, nb::arg("self"), nb::arg("acolumn"), docs::kSplitButScoreFeature);
    declare_condition_scorer(c, true);
    c.method("score_condition", &score_condition, nb::arg("self"), nb::arg("condition"),
        "The drift of `score_feature` between the base and the comparison dataset on the rows of `condition`, as "
        "`measure` gives it (its value).");
    c.method("get_title", &get_title, nb::arg("self"), docs::kDriftTitle);
    c.method("_depth_frame", &depth_frame, nb::arg("self"),
             "The base dataset's rows a whole depth is counted on, where both datasets count a depth's candidates "
             "in one query and the measure is the library's psi or jensen_shannon over their histogram, or its "
             "kolmogorov_smirnov of a categorical score; None otherwise.");
    c.method("_score_depth", &score_depth, nb::arg("self"), nb::arg("frame"), nb::arg("conditions"),
             nb::arg("columns"),
             "Every candidate's split result for each (node index, feature, continuous, candidates, conditions) "
             "of `columns`, counted from the two datasets' tables over `frame` and the comparison rows.");
    c.attr("_parameter_constraints", constraints_table(kSettings));
    S.cls = c.build().release();
    m.attr("QuorDriftDecisionTree") = S.cls;
    quor::trees::fill_dataset_tree_hints(m);
}
