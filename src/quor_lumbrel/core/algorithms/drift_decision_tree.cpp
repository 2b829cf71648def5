// quor_lumbrel.core.algorithms.drift_decision_tree: the drift tree over two
// data frames. A segment is one condition evaluated on the base rows and on
// the comparison rows; its score is a drift measure of one column between
// the two. The measure is any callable; the library's own ones score all
// candidates of a column natively.
#include "quor_lumbrel/core/algorithms/ks_settle.h"
#include "quor_lumbrel/core/algorithms/numeric_node.h"
#include "quor_lumbrel/core/algorithms/shared_binning.h"
#include "quor_lumbrel/core/algorithms/tree_engine.h"
#include "quor_lumbrel/core/measures/kernels.h"
#include "kernels/binned_sides.h"
#include "kernels/drift_ks.h"
#include "kernels/histogram.h"
#include "kernels/two_sample_ks.h"
#include "ql/checked.h"
#include "ql/kernel_glue.h"
#include "ql/module.h"
#include "ql/state.h"
#include "quor_lumbrel/core/algorithms/tree_hints.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {
namespace nb = nanobind;
using namespace quor::trees;
// The numeric work lives in src/kernels/drift_ks.h; this module reads the
// Python objects and hands the kernels typed columns.
using quor::kernels::own_edges;
using quor::kernels::Range;
using quor::kernels::side_counts;
using quor::kernels::SortedSample;

constexpr const char *kAbstract = "quor_lumbrel.core.algorithms.abstract_decision_tree";

struct State {
    ql::Ref QuorBaseDecisionTree{"QuorBaseDecisionTree", kAbstract, "QuorBaseDecisionTree"};
    ql::Ref BaseDecisionTree{"BaseDecisionTree", kAbstract, "BaseDecisionTree"};
    ql::Ref get_calculation_handler{"get_calculation_handler", "quor_lumbrel.core.calculation_handlers",
                                    "get_calculation_handler"};
    // The library's measures with a native path, told apart by identity.
    ql::Ref psi{"psi", "quor_lumbrel.core.measures", "psi"};
    ql::Ref jensen_shannon{"jensen_shannon", "quor_lumbrel.core.measures", "jensen_shannon"};
    ql::Ref kolmogorov_smirnov{"kolmogorov_smirnov", "quor_lumbrel.core.measures", "kolmogorov_smirnov"};
    // The class this module made, set once by the module body: super() in its
    // methods binds to it as Python's __class__ cell would.
    nb::handle cls;
};
ql::ModuleState<State> S("quor_lumbrel.core.algorithms.drift_decision_tree");

bool bins_are_categories(nb::handle self) {
    nb::dict kwargs = ql::checked<nb::dict>(self.attr("kwargs"), "kwargs");
    return kwargs.contains("is_categorical") && ql::truth(kwargs["is_categorical"]);
}

// The settings of the tree and what each may hold.
const Constraints kSettings = {
    {"continuous", Rule::NamesOrNone}, {"categorical", Rule::NamesOrNone}, {"maximize", Rule::Flag},
    {"threshold", Rule::Real},         {"min_samples", Rule::MinSamples},  {"max_depth", Rule::MaxDepth},
    {"find_most_granular", Rule::Flag}, {"split_on_features", Rule::NamesOrNone}};

void init(nb::handle self, nb::object x, nb::object y, nb::object score_feature, nb::object measure,
          nb::object continuous, nb::object categorical, nb::object maximize, nb::object threshold,
          nb::object min_samples, nb::object max_depth, nb::object find_most_granular, nb::object split_on_features,
          nb::kwargs kwargs) {
    nb::dict kw = scored_frame_kwargs(x, y, continuous, categorical, threshold, min_samples, max_depth, maximize,
                                      find_most_granular, split_on_features);
    check_parameters(self, kSettings, kw);
    init_base(S.cls, self, kw, kwargs, false);
    self.attr("score_feature") = score_feature;
    self.attr("measure") = measure;
    self.attr("disjoint_mask") = true;
    keep_kwargs(self, kwargs);
}

bool is_split_feature(nb::handle self, nb::handle acolumn) {
    if (!ql::truth(super_attr(S.cls, self, "is_split_feature")(acolumn))) return false;
    return !compare(acolumn, self.attr("score_feature"), Py_EQ);
}

enum class Native { None, Psi, Js, Ks };
Native native_measure(nb::handle self);
bool bins_per_side(nb::handle self);

// Whether a sample of numbers (missing ones as None or NaN) holds no finite
// value; false for any other sample.
bool holds_no_finite(nb::handle sample) {
    std::vector<double> v;
    if (!read_numbers(sample, v, true)) return false;
    for (double d : v)
        if (std::isfinite(d)) return false;
    return true;
}

// The measure of a segment's two samples. Two samples without a finite
// number between them leave no range to bin them over on their own rows: such
// a segment is unscored (None), as the sweeps leave it, and so is one whose
// histogram finds no values to bin; the search goes on past it.
nb::object measured(nb::handle self, nb::handle first, nb::handle second) {
    const Native kind = native_measure(self);
    if ((kind == Native::Psi || kind == Native::Js) && bins_per_side(self) && holds_no_finite(first) &&
        holds_no_finite(second))
        return nb::none();
    nb::dict kwargs = ql::checked<nb::dict>(self.attr("kwargs"), "kwargs");
    try {
        return value_of(self.attr("measure")(first, second, **kwargs));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError) || nb::cast<std::string>(ql::to_str(e.value())) != quor::kernels::kNoValuesToBin)
            throw;
        return nb::none();
    }
}

nb::object native_node_score(nb::handle self, nb::handle anode, nb::handle xs, nb::handle ys);

nb::object calculate_score(nb::handle self, nb::handle anode);

nb::object score_split(nb::handle self, nb::handle anode, nb::handle split_feature, nb::handle split_function,
                       nb::handle split_value, nb::handle split_symbol) {
    nb::object feature = self.attr("score_feature");
    nb::object xs = self.attr("get_x_masked_feature")(anode, feature);
    nb::object ys = self.attr("get_y_masked_feature")(anode, feature);
    nb::object xsplit = self.attr("get_x_masked_feature")(anode, split_feature);
    nb::object ysplit = self.attr("get_y_masked_feature")(anode, split_feature);
    nb::object x_lhs = np().attr("asarray")(split_function(xsplit, split_value), nb::arg("dtype") = ql::builtin("bool"));
    nb::object x_rhs = right_flags(xsplit, x_lhs, split_symbol);
    nb::object y_lhs = np().attr("asarray")(split_function(ysplit, split_value), nb::arg("dtype") = ql::builtin("bool"));
    nb::object y_rhs = right_flags(ysplit, y_lhs, split_symbol);
    const long long nl = count_true(x_lhs), nr = count_true(x_rhs);
    if (nl < 2 || nr < 2) return nb::none();
    nb::object left = measured(self, ys[y_lhs], xs[x_lhs]);
    nb::object right = measured(self, ys[y_rhs], xs[x_rhs]);
    log_split_scores(self, feature, split_feature, split_symbol, split_value, nl, nr, left, right, " members not ");
    return choose_side(left, right, nl, nr, min_samples_of(self), ql::truth(self.attr("maximize")));
}

// ---- native sweeps ------------------------------------------------------------------------------
//
// The library's own psi, jensen_shannon and kolmogorov_smirnov score every
// candidate of a column in one pass instead of one measure call per side.
// With fixed bins (given breakpoints, or categories) every side is a
// histogram: per-bucket bin counts of the base rows and of the comparison
// rows, summed, give both sides of every candidate, and psi and the
// Jensen-Shannon distance are the measures' own arithmetic on the shares.
// Kolmogorov-Smirnov takes its statistic from one sort of the node's values
// and cumulative counts per side, and its p-value from SciPy's own p-value
// function, called once for all candidates of the column: the values are
// those the measure reports. Any other measure is called per side.


Native native_measure(nb::handle self) {
    nb::object m = self.attr("measure");
    if (m.is(S.psi())) return Native::Psi;
    if (m.is(S.jensen_shannon())) return Native::Js;
    if (m.is(S.kolmogorov_smirnov())) return Native::Ks;
    return Native::None;
}

// How text_codes takes None and NaN cells: not at all (false), as missing
// values (code -1), or as one category of their own (the measure counts
// every form of a missing value as one category).
enum class Gaps { Refused, Missing, Categories };

// Codes of two object columns whose cells are all texts, in order of first
// appearance over both, with the texts in code order; false for any other
// columns. Hashing the texts is much cheaper than sorting them. None and NaN
// cells are taken as `gaps` says.
bool text_codes(nb::handle xs, nb::handle ys, std::vector<int32_t> &cx, std::vector<int32_t> &cy,
                std::vector<nb::object> &levels, Gaps gaps = Gaps::Refused) {
    nb::dict index;
    int32_t gap_code = -1;
    for (int side = 0; side < 2; ++side) {
        nb::object cells = object_cells(side == 0 ? xs : ys);
        if (!cells.is_valid()) return false;
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(cells.ptr());
        PyObject **item = PySequence_Fast_ITEMS(cells.ptr());
        auto &out = side == 0 ? cx : cy;
        out.resize(size_t(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (!PyUnicode_CheckExact(item[i])) {
                const bool none = item[i] == Py_None;
                const bool gap = none || (PyFloat_CheckExact(item[i]) && std::isnan(PyFloat_AS_DOUBLE(item[i])));
                if (gaps == Gaps::Refused || !gap) return false;
                if (gaps == Gaps::Missing) {
                    out[size_t(i)] = -1;
                    continue;
                }
                if (gap_code < 0) {
                    gap_code = int32_t(levels.size());
                    levels.push_back(nb::borrow(item[i]));
                }
                out[size_t(i)] = gap_code;
                continue;
            }
            PyObject *at = PyDict_GetItemWithError(index.ptr(), item[i]);
            if (at) {
                out[size_t(i)] = int32_t(PyLong_AsLong(at));
                continue;
            }
            if (PyErr_Occurred()) throw nb::python_error();
            out[size_t(i)] = int32_t(levels.size());
            index[nb::handle(item[i])] = nb::int_(levels.size());
            levels.push_back(nb::borrow(item[i]));
        }
    }
    return true;
}

// An object column whose cells are all Python floats and integers (no
// bools, no None) as doubles. NumPy's unique cannot code such a column: it
// sorts the objects, and every NaN object is a value of its own there, while
// the measure counts all missing values as one category.
bool object_numbers(nb::handle arr, std::vector<double> &out) {
    return object_doubles(arr, out, [](PyObject *v, double &d) {
        if (PyFloat_CheckExact(v)) {
            d = PyFloat_AS_DOUBLE(v);
            return true;
        }
        if (!PyLong_CheckExact(v)) return false;
        int overflow = 0;
        const long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (overflow || (n == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return false;
        }
        if (n > (1LL << 53) || n < -(1LL << 53)) return false;  // two such integers may share a double
        d = double(n);
        return true;
    });
}

// Codes of two numeric arrays as np.unique over both gives them (the index
// of each value among the distinct values in ascending order, all NaN one
// value after the rest): false for anything but plain numbers that doubles
// hold exactly, for more than 64 distinct values (a category column has
// few: they are found by a scan, not a sort of every row), or when an array
// is no contiguous NumPy array.
bool number_codes(nb::handle xs, nb::handle ys, std::vector<int32_t> &cx, std::vector<int32_t> &cy, size_t &bins) {
    std::vector<double> vx, vy;
    if (!(buffer_doubles(xs, vx) && buffer_doubles(ys, vy)) && !(object_numbers(xs, vx) && object_numbers(ys, vy)))
        return false;
    constexpr double exact = 9007199254740992.0;  // 2**53: integers above may share a double
    constexpr size_t most = 64;
    std::vector<double> levels;  // in order of appearance; index `most` stands for NaN
    cx.resize(vx.size()), cy.resize(vy.size());
    bool nan = false;
    for (auto [v, c] : {std::pair{&vx, &cx}, std::pair{&vy, &cy}}) {
        for (size_t i = 0; i < v->size(); ++i) {
            const double d = (*v)[i];
            if (std::isnan(d)) {
                nan = true;
                (*c)[i] = int32_t(most);
                continue;
            }
            if (!(std::fabs(d) <= exact)) return false;
            // every level compared (no early exit: rows come in no order, so
            // where a search would stop is a guess the processor gets wrong)
            int32_t found = -1;
            for (size_t k = 0; k < levels.size(); ++k) found = levels[k] == d ? int32_t(k) : found;
            if (found < 0) {
                if (levels.size() == most) return false;
                found = int32_t(levels.size());
                levels.push_back(d);
            }
            (*c)[i] = found;
        }
    }
    // appearance order -> ascending order (equal values, -0.0 and 0.0, are one level)
    std::vector<int32_t> rank(most + 1);
    std::vector<size_t> by_value(levels.size());
    std::iota(by_value.begin(), by_value.end(), size_t(0));
    std::sort(by_value.begin(), by_value.end(), [&](size_t a, size_t b) { return levels[a] < levels[b]; });
    for (size_t r = 0; r < by_value.size(); ++r) rank[by_value[r]] = int32_t(r);
    rank[most] = int32_t(levels.size());
    for (auto *c : {&cx, &cy})
        for (int32_t &k : *c) k = rank[size_t(k)];
    bins = levels.size() + (nan ? 1 : 0);
    return true;
}

// Bin of each value: np.histogram's (last bin closed; outside the edges: -1;
// missing: kMissingBin, as the measure leaves missing values out of the
// sample), or the category's code.
bool bins_of(nb::handle self, nb::handle xs, nb::handle ys, std::vector<int32_t> &bx, std::vector<int32_t> &by,
             size_t &bins) {
    if (bins_are_categories(self)) {
        std::vector<nb::object> levels;
        if (text_codes(xs, ys, bx, by, levels, Gaps::Categories)) {
            bins = levels.size();
            return true;
        }
        bx.clear(), by.clear();
        if (number_codes(xs, ys, bx, by, bins)) return true;
        bx.clear(), by.clear();
        nb::object both = np().attr("concatenate")(nb::make_tuple(xs, ys));
        nb::object parts = np().attr("unique")(both, nb::arg("return_inverse") = true);
        std::vector<double> codes;
        if (!as_doubles(parts[1], codes)) return false;
        bins = size_t(PyObject_Length(parts[0].ptr()));
        const size_t nx = size_t(PyObject_Length(xs.ptr()));
        for (size_t i = 0; i < codes.size(); ++i) (i < nx ? bx : by).push_back(int32_t(codes[i]));
        return true;
    }
    nb::dict kwargs = ql::checked<nb::dict>(self.attr("kwargs"), "kwargs");
    if (!kwargs.contains("breakpoints") || kwargs["breakpoints"].is_none()) return false;
    std::vector<double> edges, x, y;
    if (!as_doubles(kwargs["breakpoints"], edges) || edges.size() < 2 || !read_numbers(xs, x, false) ||
        !read_numbers(ys, y, false))
        return false;
    for (size_t i = 1; i < edges.size(); ++i)
        if (!(edges[i - 1] < edges[i])) return false;
    // an infinity is read as its side's finite extreme, which no fixed bin per row knows: the measure bins the sides
    for (const auto *v : {&x, &y})
        for (double d : *v)
            if (std::isinf(d)) return false;
    bins = edges.size() - 1;
    auto bin = [&](double v) -> int32_t {
        if (std::isnan(v)) return quor::kernels::kMissingBin;
        if (v < edges.front() || v > edges.back()) return -1;
        if (v == edges.back()) return int32_t(bins - 1);
        return int32_t(std::upper_bound(edges.begin(), edges.end(), v) - edges.begin() - 1);
    };
    for (double v : x) bx.push_back(bin(v));
    for (double v : y) by.push_back(bin(v));
    return true;
}

quor::kernels::BinnedMeasure binned_measure(Native kind) {
    return kind == Native::Js ? quor::kernels::BinnedMeasure::Js : quor::kernels::BinnedMeasure::Psi;
}

// The measure of two histograms (expected first; the sample's values after
// the bins), none when either sample has no values, as the measure answers
// an empty sample. The shares are the histogram calculator's: bin count over
// the sample's values; with `categories` a category neither side holds is
// no bin.
std::optional<double> binned_value(Native kind, const std::vector<double> &e, const std::vector<double> &a, size_t bins,
                                   bool categories) {
    static thread_local quor::kernels::BinnedSide measures[2] = {quor::kernels::BinnedSide(quor::kernels::BinnedMeasure::Psi),
                                                                 quor::kernels::BinnedSide(quor::kernels::BinnedMeasure::Js)};
    return measures[kind == Native::Js ? 1 : 0].value(e[bins], a[bins], bins, !categories, [&](auto &&visit) {
        for (size_t k = 0; k < bins; ++k) visit(uint32_t(e[k]), uint32_t(a[k]));
    });
}

// The same as the measure's Python float.
nb::object binned_score(Native kind, const std::vector<double> &e, const std::vector<double> &a, size_t bins,
                        bool categories) {
    return score_or_none(binned_value(kind, e, a, bins, categories));
}

// The smallest and largest finite value of a slot of a sample, as a Range
// (n unused; none where the slot holds no finite value). A slot's values
// ascend, so its infinities lie at its two ends.
quor::kernels::Range finite_range(const quor::kernels::SortedSample &o, size_t slot) {
    quor::kernels::Range r;
    if (o.start[slot + 1] == o.start[slot]) return r;
    if (o.by_position) {
        const size_t a = o.first[slot], z = o.last[slot];
        for (size_t p = a; p <= z; ++p)
            if (o.slot_of[p] == slot && std::isfinite(o.vals[p])) {
                r.mn = o.vals[p];
                break;
            }
        for (size_t p = z + 1; p-- > a;)
            if (o.slot_of[p] == slot && std::isfinite(o.vals[p])) {
                r.mx = o.vals[p];
                break;
            }
        return r;
    }
    for (size_t k = o.start[slot]; k < o.start[slot + 1]; ++k)
        if (std::isfinite(o.vals[o.pos[k]])) {
            r.mn = o.vals[o.pos[k]];
            break;
        }
    for (size_t k = o.start[slot + 1]; k-- > o.start[slot];)
        if (std::isfinite(o.vals[o.pos[k]])) {
            r.mx = o.vals[o.pos[k]];
            break;
        }
    return r;
}

// Scores of a column's candidates as the measure's Python floats, None for
// a candidate without one.
nb::list float_list(const std::vector<std::optional<double>> &scores) {
    nb::list out;
    for (const auto &v : scores) out.append(score_or_none(v));
    return out;
}

// A text that float() surely rejects: one holding an ASCII letter that no
// number's text has (its digits, signs, point, underscores and spaces are
// no letters; its letters are those of an exponent, "inf", "infinity" and
// "nan", in either case), or a character beyond ASCII that is neither a
// decimal digit nor a space (float() reads only those of them), or none at
// all. Telling so costs a scan of the text; float()'s own refusal builds an
// exception with the text's quoted form, for every value of a many-valued
// column at every node.
bool cannot_be_a_number(PyObject *text) {
    if (!PyUnicode_CheckExact(text)) return false;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    if (n == 0) return true;
    const int kind = PyUnicode_KIND(text);
    const void *data = PyUnicode_DATA(text);
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= 128) {
            if (!Py_UNICODE_ISSPACE(c) && Py_UNICODE_TODECIMAL(c) < 0) return true;
            continue;
        }
        const unsigned char lower = (unsigned char)(c | 0x20);
        if (lower >= 'a' && lower <= 'z' && !std::strchr("aefinty", lower)) return true;
    }
    return false;
}

// What the Kolmogorov-Smirnov test reads of a pair of text samples hangs on
// which texts read as numbers. The test leaves the missing cells out, and a
// sample that had some and whose other texts all read as numbers becomes
// those numbers; the two samples are numbers when every text reads as one,
// and otherwise are ranked as NumPy sorts their texts, where a sample made
// numbers shows each number's str(). So a node whose texts partly read as
// numbers may have sides read in any of four ways, told by each sample's
// counts of the side's rows.
struct TextCounts {
    long long missing = 0, other = 0, present = 0;  // `other`: present texts that are no number
    void add(const TextCounts &c) { missing += c.missing, other += c.other, present += c.present; }
    TextCounts less(const TextCounts &c) const { return {missing - c.missing, other - c.other, present - c.present}; }
};

enum class TextMode : uint8_t { Texts, Numbers, ComparisonNumbers, BaseNumbers, Untested };

// How the test reads a pair of samples (comparison, base) of such texts.
TextMode text_mode(const TextCounts &e, const TextCounts &a) {
    if (e.present == 0 || a.present == 0) return TextMode::Untested;  // NaN, however read
    if (e.other + a.other == 0) return TextMode::Numbers;
    if (e.missing > 0 && e.other == 0) return TextMode::ComparisonNumbers;
    if (a.missing > 0 && a.other == 0) return TextMode::BaseNumbers;
    return TextMode::Texts;
}

// A node's texts of which some read as numbers and others do not: their
// codes, and per distinct text whether it reads as a number, the number, and
// its rank and its number's str() rank among all those texts together (the
// test compares only the order of values, so one ranking serves every way
// of reading them). The node's values are read the node's own way; a side
// read another way takes its statistic from the values read that way.
struct KsTexts {
    std::vector<int32_t> cx, cy;  // -1: missing
    std::vector<uint8_t> numeric;
    std::vector<double> number, text_rank, shown_rank;
    TextMode node = TextMode::Texts;
    std::unique_ptr<quor::kernels::KsOrder> orders[4];  // per way of reading, made when a side asks
    std::mutex making;                                   // (columns are measured on several threads)

    void values(TextMode mode, std::vector<double> &vx, std::vector<double> &vy) const {
        for (int side = 0; side < 2; ++side) {
            const std::vector<int32_t> &codes = side == 0 ? cx : cy;
            std::vector<double> &out = side == 0 ? vx : vy;
            const bool made = mode == (side == 0 ? TextMode::BaseNumbers : TextMode::ComparisonNumbers);
            out.resize(codes.size());
            for (size_t i = 0; i < codes.size(); ++i) {
                const int32_t c = codes[i];
                if (c < 0) out[i] = NAN;
                else if (mode == TextMode::Numbers) out[i] = numeric[size_t(c)] ? number[size_t(c)] : NAN;
                else out[i] = made && numeric[size_t(c)] ? shown_rank[size_t(c)] : text_rank[size_t(c)];
            }
        }
    }
    const quor::kernels::KsOrder &order(TextMode mode) {
        std::lock_guard<std::mutex> hold(making);
        std::unique_ptr<quor::kernels::KsOrder> &o = orders[size_t(mode)];
        if (!o) {
            std::vector<double> vx, vy;
            values(mode, vx, vy);
            o = std::make_unique<quor::kernels::KsOrder>();
            quor::kernels::ks_order(vx, vy, *o);
        }
        return *o;
    }
};

// The texts of a node's cells as the test reads them: numbers where every
// text reads as one, each text's rank among the sorted texts where none
// does, and otherwise the node's own way of KsTexts (`texts` then set, null
// otherwise). `levels` are the distinct texts (codes `cx`, `cy`, -1
// missing); false where the texts need the measure itself (a text ending in
// NUL, which NumPy's texts drop; a text read as NaN).
bool ks_text_values(std::vector<int32_t> &cx, std::vector<int32_t> &cy, const std::vector<nb::object> &levels,
                    std::vector<double> &vx, std::vector<double> &vy, std::shared_ptr<KsTexts> &texts) {
    texts.reset();
    const size_t count = levels.size();
    auto t = std::make_shared<KsTexts>();
    t->numeric.assign(count, 0), t->number.assign(count, NAN);
    size_t numbers = 0;
    for (size_t k = 0; k < count; ++k) {
        PyObject *text = levels[k].ptr();
        const Py_ssize_t len = PyUnicode_GET_LENGTH(text);
        if (len > 0 && PyUnicode_READ_CHAR(text, len - 1) == 0) return false;
        if (cannot_be_a_number(text)) continue;
        PyObject *f = PyFloat_FromString(text);
        if (!f) {
            PyErr_Clear();
            continue;
        }
        t->numeric[k] = 1, t->number[k] = PyFloat_AS_DOUBLE(f), ++numbers;
        Py_DECREF(f);
        if (std::isnan(t->number[k])) return false;
    }
    // every text, and the str() of each number where some texts are no numbers, ranked together
    std::vector<nb::object> keys(levels.begin(), levels.end());
    std::vector<size_t> shown_at(count, 0);
    const bool mixed = numbers > 0 && numbers < count;
    if (mixed)
        for (size_t k = 0; k < count; ++k) {
            if (!t->numeric[k]) continue;
            nb::object f = nb::steal(PyFloat_FromDouble(t->number[k]));
            if (!f.is_valid()) throw nb::python_error();
            nb::object shown = nb::steal(PyObject_Str(f.ptr()));
            if (!shown.is_valid()) throw nb::python_error();
            shown_at[k] = keys.size();
            keys.push_back(std::move(shown));
        }
    std::vector<double> rank(keys.size());
    if (numbers < count) {
        std::vector<size_t> by_text(keys.size());
        std::iota(by_text.begin(), by_text.end(), size_t(0));
        auto less = [&](size_t a, size_t b) {
            const int lt = PyObject_RichCompareBool(keys[a].ptr(), keys[b].ptr(), Py_LT);
            if (lt < 0) throw nb::python_error();
            return lt == 1;
        };
        std::sort(by_text.begin(), by_text.end(), less);
        double r = -1;  // equal texts (a text and a number's str()) share a rank
        for (size_t i = 0; i < by_text.size(); ++i) {
            if (i == 0 || less(by_text[i - 1], by_text[i])) r += 1;
            rank[by_text[i]] = r;
        }
    }
    t->text_rank.assign(rank.begin(), rank.begin() + Py_ssize_t(count));
    t->shown_rank.assign(count, NAN);
    for (size_t k = 0; k < count; ++k)
        if (mixed && t->numeric[k]) t->shown_rank[k] = rank[shown_at[k]];
    TextMode mode = numbers == count && count > 0 ? TextMode::Numbers : TextMode::Texts;
    if (mixed) {
        TextCounts node[2];
        for (int side = 0; side < 2; ++side)
            for (int32_t c : side == 0 ? cx : cy) {
                if (c < 0) node[side].missing += 1;
                else node[side].present += 1, node[side].other += !t->numeric[size_t(c)];
            }
        mode = text_mode(node[1], node[0]);
        if (mode == TextMode::Untested) mode = TextMode::Texts;  // (NaN: any way of reading will do)
        t->node = mode;
    }
    t->cx = std::move(cx), t->cy = std::move(cy);
    t->values(mode, vx, vy);
    if (mixed) texts = std::move(t);
    return true;
}

// The node's values as the measure's Kolmogorov-Smirnov test orders them:
// numbers (None and NaN are missing values, which the test leaves out),
// or, when every cell is a text or missing (None, NaN), the texts as
// ks_text_values reads them (`texts` as it sets it). Anything else: false,
// and the measure is called.
bool ks_values(nb::handle xs, nb::handle ys, std::vector<double> &vx, std::vector<double> &vy,
               std::shared_ptr<KsTexts> &texts) {
    texts.reset();
    auto plain = [](nb::handle arr, std::vector<double> &out) {
        nb::object dtype = np().attr("asarray")(arr).attr("dtype");
        const std::string kind = nb::cast<std::string>(dtype.attr("kind"));
        if (kind == "f" && ql::as_integer<int>(dtype.attr("itemsize")) != 8) return false;  // SciPy keeps narrow floats
        if (kind == "O") return read_numbers(arr, out, true);
        return as_doubles(arr, out);
    };
    if (plain(xs, vx) && plain(ys, vy)) return true;
    // Texts with gaps: the test leaves the missing cells out, as the measure does.
    std::vector<int32_t> cx, cy;
    std::vector<nb::object> levels;
    if (!text_codes(xs, ys, cx, cy, levels, Gaps::Missing)) return false;
    return ks_text_values(cx, cy, levels, vx, vy, texts);
}

// The statistics of a column's scored sides that the test reads otherwise
// than the node (see KsTexts), taken again from the values read their way:
// every other side's statistic is the node's sides' own. Runs without the
// lock; `sides` as the sides kernel made them of the node's order.
void settle_text_sides(KsTexts *texts, const std::vector<double> &vx, const std::vector<double> &vy, const Sides &sx,
                       const Sides &sy, quor::kernels::KsSides &sides) {
    if (!texts) return;
    const size_t none = sx.candidates + 1, nx = vx.size();
    std::vector<TextCounts> slots[2] = {std::vector<TextCounts>(none + 1), std::vector<TextCounts>(none + 1)};
    for (int k = 0; k < 2; ++k) {
        const Sides &s = k == 0 ? sx : sy;
        const std::vector<double> &v = k == 0 ? vx : vy;
        const std::vector<int32_t> &codes = k == 0 ? texts->cx : texts->cy;
        for (size_t r = 0; r < s.bucket.size(); ++r) {
            TextCounts &c = slots[k][s.bucket[r] < 0 ? none : size_t(s.bucket[r])];
            if (std::isnan(v[r])) c.missing += 1;
            else c.present += 1, c.other += !texts->numeric[size_t(codes[r])];
        }
    }
    TextCounts all[2], in[2], below[2];
    for (size_t k = 0; k <= none; ++k)
        for (int j = 0; j < 2; ++j) {
            all[j].add(slots[j][k]);
            if (k != none) in[j].add(slots[j][k]);
        }
    auto slot_of = [&](uint32_t p) {
        const int32_t b = p < nx ? sx.bucket[p] : sy.bucket[p - nx];
        return b < 0 ? none : size_t(b);
    };
    for (size_t i = 0; i < sx.candidates && i < sides.slot.size(); ++i) {
        TextCounts counts[2][2];  // [side][sample]
        for (int j = 0; j < 2; ++j) {
            if (sx.continuous) {
                below[j].add(slots[j][i]);
                counts[0][j] = below[j], counts[1][j] = in[j].less(below[j]);
            } else {
                counts[0][j] = slots[j][i], counts[1][j] = all[j].less(slots[j][i]);
            }
        }
        for (int side = 0; side < 2; ++side) {
            const long long at = sides.slot[i][size_t(side)];
            if (at < 0) continue;
            const TextMode mode = text_mode(counts[side][1], counts[side][0]);
            if (mode == texts->node || mode == TextMode::Untested) continue;
            const quor::kernels::KsOrder &order = texts->order(mode);
            const bool left = side == 0, continuous = sx.continuous;
            sides.d[size_t(at)] = quor::kernels::ks_statistic(order, sides.n1[size_t(at)], sides.n2[size_t(at)],
                                                              [&](size_t k) -> long long {
                const size_t s = slot_of(order.order[k]);
                if (continuous) return left ? s <= i : s > i && s != none;
                return left ? s == i : s != i;
            });
        }
    }
}

// What a node's scoring reads of its score column, kept for the next split
// column of the same node: the Kolmogorov-Smirnov values with their order,
// the bin of every row, or the values that bin per side (read for the
// node's own score, then again by its search).
enum class NodeKind : uint8_t { Bins, Ks, OwnBins };
struct NodeData : quor::kernels::KsOrder {
    nb::object node;
    nb::object x_mask, y_mask;  // the node's masks they were read at
    size_t nx = 0, ny = 0;
    NodeKind kind = NodeKind::Bins;
    bool ok = false;
    std::vector<double> vx, vy;
    std::vector<int32_t> bx, by;
    size_t bins = 0;
    std::shared_ptr<KsTexts> texts;  // Kolmogorov-Smirnov texts partly read as numbers
};

// The last few entries a thread made, the least recently used taken for
// the next one.
template <typename Entry, size_t N = 3>
struct FewKept {
    struct Way {
        Entry entry;
        uint64_t used = 0;  // 0: never filled
    };
    Way way[N];
    uint64_t clock = 0;
    // The filled entry `match` accepts (then the most recently used), or null.
    template <typename Match>
    Entry *find(Match &&match) {
        for (Way &w : way)
            if (w.used && match(w.entry)) {
                w.used = ++clock;
                return &w.entry;
            }
        return nullptr;
    }
    // The least recently used entry, to be filled anew (then the most recent).
    Entry &take() {
        Way *oldest = &way[0];
        for (Way &w : way)
            if (w.used < oldest->used) oldest = &w;
        oldest->used = ++clock;
        return oldest->entry;
    }
};

// One thread's node data, of its last few nodes (a node's two children are
// scored before the first is searched). The counts read it without the
// interpreter lock, so trees grown on several threads at once each keep
// their own (one cache for all let a thread replace the data another was
// counting on). At the thread's end the lock is not held: the nodes'
// references are left, the rest freed.
struct KeptNode {
    NodeData *data = new NodeData();
    PyObject *tree = nullptr;
};
struct ThreadNodeData : FewKept<KeptNode> {
    ~ThreadNodeData() {
        for (Way &w : way) {
            if (!Py_IsInitialized() || !PyGILState_Check()) (void)w.entry.data->node.release();
            delete w.entry.data;
        }
    }
};

ThreadNodeData &thread_node_data() {
    static thread_local ThreadNodeData kept;
    return kept;
}

// A grown tree's kept node data let go: they would hold its nodes (and
// their columns) until later nodes took their places. The nodes are
// released last, once nothing refers to them.
void forget_node_data(nb::handle tree) {
    std::vector<nb::object> gone;
    for (auto &w : thread_node_data().way) {
        if (w.entry.tree != tree.ptr()) continue;
        gone.push_back(std::move(w.entry.data->node));
        *w.entry.data = NodeData();
        w.entry.tree = nullptr;
    }
}

// The data of `anode` in `self`, made by `fill` unless they are among the
// last ones this thread made. The node is held, so no other node can take
// its identity.
template <typename Fill>
NodeData &node_data(nb::handle self, nb::handle anode, NodeKind kind, size_t nx, size_t ny, Fill &&fill) {
    ThreadNodeData &kept = thread_node_data();
    if (KeptNode *hit = kept.find([&](const KeptNode &e) {
            const NodeData *d = e.data;
            return e.tree == self.ptr() && d->node.is_valid() && d->node.is(anode) && d->kind == kind && d->nx == nx &&
                   d->ny == ny;
        }))
        return *hit->data;
    KeptNode &e = kept.take();
    NodeData *data = e.data;
    *data = NodeData();
    e.tree = self.ptr();
    data->node = nb::borrow(anode);
    data->x_mask = anode.attr("x_mask"), data->y_mask = anode.attr("y_mask");
    data->kind = kind, data->nx = nx, data->ny = ny;
    data->ok = fill(*data);
    return *data;
}

// The data of `anode` this thread read last at the node's present masks,
// where they were read whole (null otherwise): what the node's own score
// read, its search reads again without a read of the score column.
NodeData *kept_node_data(nb::handle self, nb::handle anode, NodeKind kind) {
    nb::object x_mask = anode.attr("x_mask"), y_mask = anode.attr("y_mask");
    KeptNode *hit = thread_node_data().find([&](const KeptNode &e) {
        const NodeData *d = e.data;
        return e.tree == self.ptr() && d->ok && d->node.is_valid() && d->node.is(anode) && d->kind == kind &&
               d->x_mask.is(x_mask) && d->y_mask.is(y_mask);
    });
    return hit ? hit->data : nullptr;
}


// SciPy's p-value function of the two-sample test, unless a calculation
// handler stands in for the test on arrays (then the measure is called).
nb::handle ks_probability() {
    static nb::handle probability = [] {
        nb::object f = nb::steal(PyObject_GetAttrString(ql::imp("scipy.stats._stats_py").ptr(), "_ks_2samp_prob"));
        if (!f.is_valid()) PyErr_Clear();
        return f.is_valid() ? f.release() : nb::handle();
    }();
    nb::object ndarray = np().attr("ndarray");
    if (!S.get_calculation_handler()("ks_2samp", ndarray).is_none())
        return nb::handle();
    return probability;
}

// SciPy's automatic two-sided p-value of statistic d for samples of n1 and
// n2 values: the exact count natively where SciPy counts exactly (the same
// value to the last bit), SciPy's compiled function or SciPy's p-value
// function beyond.
nb::object ks_node_p(nb::handle probability, double d, int64_t n1, int64_t n2) {
    std::optional<double> p;
    if (std::max(n1, n2) <= quor::kernels::kExactMaxRows) {
        ql::NoGilFor nogil(size_t(n1 + n2));
        p = quor::kernels::ks_exact_p(d, n1, n2);
    } else {
        p = quor::kernels::ks_asymptotic_p(d, n1, n2, quor::trees::scipy_smirnov());
    }
    if (p) return np().attr("float64")(*p);
    nb::object got = probability(ql::to_numpy(std::vector<double>{d}), ql::to_numpy(std::vector<int64_t>{n1}),
                                 ql::to_numpy(std::vector<int64_t>{n2}), "auto", quor::kernels::kExactMaxRows,
                                 "two-sided");
    return got[nb::int_(0)];
}

// A node's own Kolmogorov-Smirnov score repeats a count its parent's search
// made: the child's values are the winning candidate's side, so its
// statistic and sizes are that side's and its p-value (a function of them
// alone, the same whichever sample comes first) that side's. Each search
// leaves here its best candidates' sides with their score; when both sides
// of one were scored the score is one of their two p-values, and which one
// is told once either side's own value is known (the other then holds the
// score unless the two are equal). Few entries: children are scored soon
// after their parent's search, depth first.
struct KsSideKey {
    double d = NAN;
    int64_t n1 = 0, n2 = 0;  // comparison values, base values
    bool operator==(const KsSideKey &o) const { return d == o.d && n1 == o.n1 && n2 == o.n2; }
};

struct KsReuse {
    std::array<KsSideKey, 2> side;
    std::array<bool, 2> real{};
    double score = NAN;
    int holder = -1;  // the side whose p-value is the score; -1 while not told
};

std::vector<KsReuse> &ks_reuse() {
    static std::vector<KsReuse> *entries = new std::vector<KsReuse>();
    return *entries;
}

constexpr size_t kKsReuseEntries = 256;

void keep_best_sides(const quor::kernels::KsSides &sides, const std::vector<std::optional<double>> &result,
                     bool larger) {
    std::optional<double> best;
    for (const auto &r : result)
        if (r && !std::isnan(*r) && (!best || (larger ? *r > *best : *r < *best))) best = r;
    if (!best) return;
    auto &entries = ks_reuse();
    for (size_t i = 0; i < result.size(); ++i) {
        if (!result[i] || *result[i] != *best) continue;
        KsReuse e;
        e.score = *best;
        for (int k = 0; k < 2; ++k) {
            const long long at = sides.slot[i][size_t(k)];
            if (at < 0) continue;
            e.real[size_t(k)] = true;
            e.side[size_t(k)] = {sides.d[size_t(at)], sides.n1[size_t(at)], sides.n2[size_t(at)]};
        }
        if (e.real[0] != e.real[1]) {
            e.holder = e.real[0] ? 0 : 1;
        } else if (!e.real[0]) {
            continue;
        } else if (e.score > 0) {
            // A side whose p-value's lower bound lies above the score (with
            // the search's margin) does not hold it. Only where SciPy counts
            // exactly: beyond, the bound is one of the distribution SciPy
            // approximates, and the sibling's value tells instead.
            const double limit = std::log(e.score) + 1e-6 * (1 + std::fabs(std::log(e.score)));
            for (int k = 0; k < 2; ++k) {
                const KsSideKey &o = e.side[size_t(1 - k)];
                if (std::max(o.n1, o.n2) <= quor::kernels::kExactMaxRows &&
                    quor::kernels::log_p_bound(o.d, o.n1, o.n2) > limit)
                    e.holder = k;
            }
        }
        if (entries.size() == kKsReuseEntries) entries.erase(entries.begin());
        entries.push_back(e);
    }
}

// The score a search left for the side `key`, if told.
std::optional<double> reused_p(const KsSideKey &key) {
    const auto &entries = ks_reuse();
    for (auto e = entries.rbegin(); e != entries.rend(); ++e)
        for (int k = 0; k < 2; ++k)
            if (e->real[size_t(k)] && e->holder == k && e->side[size_t(k)] == key) return e->score;
    return std::nullopt;
}

// The p-value of side `key` is now known: it tells which side holds the
// score of the entries with both sides scored.
void tell_holder(const KsSideKey &key, double p) {
    if (std::isnan(p)) return;
    for (KsReuse &e : ks_reuse())
        for (int k = 0; k < 2; ++k)
            if (e.holder < 0 && e.real[0] && e.real[1] && e.side[size_t(k)] == key) e.holder = p == e.score ? k : 1 - k;
}

// Sides of a search's best candidates that their exact count settled in
// full: a child on such a side takes the count's value as its own score (the
// value ks_node_p would count again, the count being the same function of
// the statistic and the sizes, whichever sample comes first). Few entries,
// as above.
std::vector<quor::kernels::CountedSide> &counted_sides() {
    static std::vector<quor::kernels::CountedSide> *entries = new std::vector<quor::kernels::CountedSide>();
    return *entries;
}

void keep_counted(const std::vector<quor::kernels::CountedSide> &sides) {
    auto &entries = counted_sides();
    for (const auto &c : sides) {
        if (entries.size() == kKsReuseEntries) entries.erase(entries.begin());
        entries.push_back(c);
    }
}

std::optional<double> counted_p(const KsSideKey &key) {
    const auto &entries = counted_sides();
    for (auto e = entries.rbegin(); e != entries.rend(); ++e)
        if (e->d == key.d && e->n1 == key.n1 && e->n2 == key.n2) return e->p;
    return std::nullopt;
}

// The lock is let go around a sort of fewer values than around a pass over
// them: the radix sort makes several passes a value, and a node of a few
// thousand rows held the lock from the trees beside it for its sorts.
constexpr size_t kSortPasses = 8;

bool fill_ks(NodeData &n, nb::handle xs, nb::handle ys) {
    const size_t nx = n.nx, ny = n.ny;
    if (!ks_values(xs, ys, n.vx, n.vy, n.texts) || n.vx.size() != nx || n.vy.size() != ny) return false;
    // the data are this thread's own; a sort is several passes a value
    ql::NoGilFor nogil(kSortPasses * (nx + ny));
    quor::kernels::ks_order(n.vx, n.vy, n);
    return true;
}

// The same of a float64 score column's values.
bool fill_ks_doubles(NodeData &n, std::vector<double> &&vx, std::vector<double> &&vy) {
    n.vx = std::move(vx), n.vy = std::move(vy);
    ql::NoGilFor nogil(kSortPasses * (n.nx + n.ny));
    quor::kernels::ks_order(n.vx, n.vy, n);
    return true;
}

bool fill_bins(nb::handle self, NodeData &n, nb::handle xs, nb::handle ys) {
    try {
        return bins_of(self, xs, ys, n.bx, n.by, n.bins) && n.bx.size() == n.nx && n.by.size() == n.ny;
    } catch (nb::python_error &) {
        return false;  // values NumPy cannot order: the measure per side
    }
}

// The node's Kolmogorov-Smirnov values, or nothing (then the measure is called).
NodeData *ks_node(nb::handle self, nb::handle anode, nb::handle xs, nb::handle ys, size_t nx, size_t ny) {
    NodeData &data = node_data(self, anode, NodeKind::Ks, nx, ny, [&](NodeData &n) { return fill_ks(n, xs, ys); });
    return data.ok ? &data : nullptr;
}

// A list of float64 scores, None for a candidate without one: a passed-over
// candidate's p-value exceeds the best one, and None never wins.
nb::list score_list(const std::vector<std::optional<double>> &result) {
    nb::handle float64 = np().attr("float64");
    nb::list out;
    for (const auto &r : result) out.append(r ? float64(*r) : nb::none());
    return out;
}

nb::object ks_scores(nb::handle self, nb::handle anode, nb::handle xs, nb::handle ys, const Sides &sx,
                     const Sides &sy) {
    nb::handle probability = ks_probability();
    if (!probability.is_valid()) return nb::none();
    NodeData *data = ks_node(self, anode, xs, ys, sx.bucket.size(), sy.bucket.size());
    if (!data) return nb::none();
    const long long m = min_samples_of(self);
    const bool larger = ql::truth(self.attr("maximize"));
    const bool smallest_first = !larger && own_method(self, S.QuorBaseDecisionTree(), "better_split_score");
    // SciPy's value for the sides the exact count does not settle.
    const quor::kernels::KsSettle settle = quor::trees::ks_settle(probability);
    std::vector<std::optional<double>> result;
    quor::kernels::KsSides sides;
    {
        ql::NoGilFor nogil(data->order.size());
        sides = quor::kernels::ks_sides(*data, data->vx, data->vy, sx, sy, m);
        settle_text_sides(data->texts.get(), data->vx, data->vy, sx, sy, sides);
        result = quor::kernels::ks_scores(sides, m, larger, smallest_first, settle);
    }
    keep_best_sides(sides, result, larger);
    return score_list(result);
}

// ---- sides binned on their own rows ----
//
// Given no breakpoints, psi and Jensen-Shannon bin a pair of samples as the
// histogram calculator does: the missing values left out, equal-width bins
// over the range of both samples' present values, as many as
// max(10, round(1 + 3.322 log10(values))). A segment's score is then the
// measure called on the segment's own rows. Each side of a candidate has its
// own range and bin count, so its bin counts are counted per candidate from
// the node's values sorted once: a bin's count is the side's values below
// its right edge less those below its left one, found by binary search (the
// rows of the candidates taken so far in a Fenwick tree).

bool bins_per_side(nb::handle self) {
    if (bins_are_categories(self)) return false;
    nb::dict kwargs = ql::checked<nb::dict>(self.attr("kwargs"), "kwargs");
    for (const char *k : {"breakpoints", "number_of_bins", "bucket_type"})
        if (kwargs.contains(k) && !kwargs[k].is_none()) return false;
    return true;
}

// A numeric score column (floats or integers, or object cells that are all
// numbers or None, as the mask base hands out columns of mixed tables) as
// doubles, missing as NaN.
bool plain_numbers(nb::handle arr, std::vector<double> &out) {
    const std::string kind = nb::cast<std::string>(np().attr("asarray")(arr).attr("dtype").attr("kind"));
    if (kind != "f" && kind != "i" && kind != "u" && kind != "O") return false;
    if (!read_numbers(arr, out, true)) return false;
    if (kind == "O")  // True and False would read as numbers: the measure would not bin them so
        for (nb::handle v : arr)
            if (PyBool_Check(v.ptr())) return false;
    return true;
}

// The ascending order of one sample's values (0 base, 1 comparison) and the
// values along it, kept for the next split column of the same node: the tree
// scores every split column of a node on the same score values, so values
// found equal to the sorted ones (compared bit for bit, much cheaper than
// sorting) reuse it. A few small ones are kept, and one large one: a node's
// score reads its values unsorted, so a large node's values are sorted once,
// for its own search, and come back on this thread only where another tree
// searches the same node.
constexpr size_t kKeptSortValues = size_t(1) << 16;  // a node above this many values is large
struct SortedCopy {
    size_t size = 0;  // the values sorted, missing ones included
    quor::kernels::Ascending sorted;
};
using KeptAscending = FewKept<SortedCopy>;

// Whether `v` are the values `e` sorted, as far as the sort reads them: the
// value at each sorted row is the sorted value, bit for bit, and every other
// value is missing. No copy of the values is kept to tell (a node's values
// as large as the sort itself, per thread and sample).
bool sorted_from(const SortedCopy &e, const std::vector<double> &v) {
    const std::vector<uint32_t> &order = e.sorted.order;
    const std::vector<double> &values = e.sorted.values;
    if (e.size != v.size()) return false;
    for (size_t i = 0; i < order.size(); ++i)
        if (std::memcmp(&v[order[i]], &values[i], sizeof(double)) != 0) return false;
    size_t missing = 0;
    for (double d : v) missing += std::isnan(d);
    return missing == v.size() - order.size();
}

const quor::kernels::Ascending &ascending_kept(const std::vector<double> &v, KeptAscending &kept) {
    if (SortedCopy *hit = kept.find([&](const SortedCopy &e) { return sorted_from(e, v); })) return hit->sorted;
    SortedCopy &e = kept.take();
    // a large node's sort replaces the large one kept (12 bytes a value, per thread and sample)
    if (v.size() > kKeptSortValues)
        for (KeptAscending::Way &w : kept.way)
            if (&w.entry != &e && w.entry.size > kKeptSortValues) w.entry = SortedCopy(), w.used = 0;
    e.size = v.size();
    quor::kernels::ascending_values(v, e.sorted);
    return e.sorted;
}

// This thread's kept sorts, one set per sample (base, comparison): the two
// are sorted side by side, each in its own set.
KeptAscending *thread_sorts() {
    static thread_local KeptAscending kept[2];  // per thread: trees may grow on several
    return kept;
}

// What the own-bin scores of a node's split columns read of the node: its
// score values (NaN missing) and their ascending order, per sample.
struct OwnBinNode {
    Native kind = Native::None;
    std::vector<double> vx, vy;
    std::vector<uint32_t> missing_x;  // the base rows without a value (NaN)
    const quor::kernels::Ascending *ax = nullptr, *ay = nullptr;
    long long m = 2;
    bool larger = true;
    bool infinite = false;  // a value is infinite: the sides' finite extremes stand for the infinities
};

// A node's score values that bin per side (infinities included: read as
// the side's finite extremes), or false (then the measure is called per
// side).
bool own_bin_values(nb::handle xs, nb::handle ys, std::vector<double> &vx, std::vector<double> &vy) {
    return plain_numbers(xs, vx) && plain_numbers(ys, vy);
}

// The node of those values (`node.vx`, `node.vy`), as the tree scores it.
bool own_bin_settings(Native kind, nb::handle self, OwnBinNode &node) {
    node.missing_x.clear();
    for (size_t r = 0; r < node.vx.size(); ++r)
        if (std::isnan(node.vx[r])) node.missing_x.push_back(uint32_t(r));
    node.kind = kind;
    node.m = min_samples_of(self);
    node.larger = ql::truth(self.attr("maximize"));
    node.infinite = false;
    for (const auto *v : {&node.vx, &node.vy})
        for (double d : *v) node.infinite |= std::isinf(d);
    return true;
}

// The node's score values, or false (then the measure is called per side).
bool own_bin_node(Native kind, nb::handle self, nb::handle xs, nb::handle ys, OwnBinNode &node) {
    if (!own_bin_values(xs, ys, node.vx, node.vy)) return false;
    return own_bin_settings(kind, self, node);
}

// The node of the values kept in `data`, where they were read whole.
bool own_bin_node_from(Native kind, nb::handle self, const NodeData *data, OwnBinNode &node) {
    if (!data || !data->ok) return false;
    node.vx = data->vx, node.vy = data->vy;
    return own_bin_settings(kind, self, node);
}

// The same of the tree's node `anode` (xs, ys: its nx and ny values), kept
// for its search.
bool own_bin_node_of(Native kind, nb::handle self, nb::handle anode, nb::handle xs, nb::handle ys, size_t nx,
                     size_t ny, OwnBinNode &node) {
    return own_bin_node_from(kind, self, &node_data(self, anode, NodeKind::OwnBins, nx, ny, [&](NodeData &n) {
        return own_bin_values(xs, ys, n.vx, n.vy) && n.vx.size() == nx && n.vy.size() == ny;
    }), node);
}

// The node's sorted values, from here on read by the column scores; taken
// again after anything that may run Python code (another node's scores on
// this thread would replace them).
void sort_own_bin_node(OwnBinNode &node, unsigned workers) {
    // The calling thread's buffers, named here: inside the task, they would
    // be the buffers of whichever helper thread runs it, which the next
    // caller of the helpers overwrites while this node still reads them.
    KeptAscending *mine = thread_sorts();
    const std::vector<double> *values[2] = {&node.vx, &node.vy};
    const quor::kernels::Ascending *sorted[2] = {};
    ql::NoGilFor nogil(kSortPasses * (node.vx.size() + node.vy.size()));
    // the two samples side by side (this thread's kept values, filled by whichever thread is free)
    quor::kernels::on_workers(2, workers, [&](size_t k) { sorted[k] = &ascending_kept(*values[k], mine[k]); });
    node.ax = sorted[0], node.ay = sorted[1];
}

// The most values a thread's slot buffers stay sized for between columns.
constexpr size_t kKeptSlotValues = size_t(1) << 16;

// The scores of one split column's candidates; with a `partner` measure
// (the other binned one) its scores of the same sides too, in
// `partner_out`: both are sums over the same histograms. Runs without the
// lock, on any thread: the slot buffers are the thread's own, the node read
// only.
std::vector<std::optional<double>> own_bin_column(const OwnBinNode &node, const Sides &sx, const Sides &sy,
                                                  Native partner = Native::None,
                                                  std::vector<std::optional<double>> *partner_out = nullptr) {
    // Buckets 0..candidates (the last: above every cut point), then one slot
    // for the rows of no bucket; both samples' slots over their values
    // sorted once per node, in buffers kept from column to column (per
    // thread), and the present values per slot read off them.
    const size_t nb_ = sx.candidates + 1;
    static thread_local SortedSample samples[2];
    SortedSample &ox = samples[0], &oy = samples[1];
    // a large node's buffers go once its column is scored (small ones stay
    // for the next column)
    struct LetGo {
        SortedSample &x, &y;
        ~LetGo() { x.let_go_above(kKeptSlotValues), y.let_go_above(kKeptSlotValues); }
    } let_go{ox, oy};
    ox.assign(*node.ax, sx, nb_ + 1, nb_);
    oy.assign(*node.ay, sy, nb_ + 1, nb_);
    std::vector<Range> bx(nb_ + 1), by(nb_ + 1);
    // where a value is infinite, each slot's finite extremes too (n unused)
    std::vector<Range> fx(node.infinite ? nb_ + 1 : 0), fy(fx.size());
    std::vector<long long> rows_x(nb_ + 1, 0);
    for (size_t k = 0; k <= nb_; ++k) {
        bx[k] = ox.range(k), by[k] = oy.range(k);
        rows_x[k] = (long long)bx[k].n;
        if (node.infinite) fx[k] = finite_range(ox, k), fy[k] = finite_range(oy, k);
    }
    auto slot = [&](int32_t b) { return b < 0 || size_t(b) >= nb_ ? nb_ : size_t(b); };
    for (uint32_t r : node.missing_x) rows_x[slot(sx.bucket[r])] += 1;  // rows without a value count as rows
    long long all_rows = 0, present_rows = 0;
    for (size_t k = 0; k <= nb_; ++k) all_rows += rows_x[k];
    present_rows = all_rows - rows_x[nb_];
    const long long m = node.m;
    std::vector<double> ce, ca;  // counts per bin, base and comparison
    // The side's values below / at most e in one sample: the left side of
    // candidate i, or the right side (its complement among the rows the
    // split puts on a side).
    auto counter = [&](const SortedSample &o, size_t i, bool left, bool below) {
        return [&o, i, left, below, continuous = sx.continuous](double e) {
            return o.side_below(i, left, below, e, continuous);
        };
    };
    // A category split's right side is mostly the node's values less a few:
    // its range and number of bins, so its edges, repeat from candidate to
    // candidate, and with them the counts of all the node's values below
    // each edge, kept for the last edges seen (the side's counts are those
    // less the value's own).
    struct AllBelow {
        double mn = NAN, mx = NAN;
        size_t n = 0;
        std::vector<double> edges;
        std::vector<size_t> below[2];  // per sample: values below each edge, then at most the last one
    } all;
    auto all_below = [&](double mn, double mx, size_t n) -> const AllBelow & {
        if (!(all.mn == mn && all.mx == mx && all.n == n)) {
            all.mn = mn, all.mx = mx, all.n = n;
            all.edges = own_edges(mn, mx, n);
            for (int k = 0; k < 2; ++k) {
                const SortedSample &o = k == 0 ? ox : oy;
                all.below[k].clear();
                for (double e : all.edges) all.below[k].push_back(o.below(e));
                all.below[k].push_back(o.upto(all.edges.back()));
            }
        }
        return all;
    };
    using Scored = std::array<std::optional<double>, 2>;  // the measure's, the partner's
    // `finite`: the side's finite extremes over both samples (where a value is infinite)
    auto score_side = [&](const Range &rx, const Range &ry, const Range &finite, size_t i, bool left) -> Scored {
        if (rx.n == 0 || ry.n == 0) return {};
        const double mn = std::min(rx.mn, ry.mn), mx = std::max(rx.mx, ry.mx);
        if (std::isinf(mn) || std::isinf(mx)) {
            // -inf and +inf read as the side's smallest and largest finite
            // value: the bins span the finite range, the infinities count in
            // the outermost ones; no finite value, no value
            if (!(finite.mn <= finite.mx)) return {};
            const double lo = finite.mn, hi = finite.mx;
            const std::vector<double> edges = own_edges(lo, hi, rx.n + ry.n);
            for (auto [o, n, into] : {std::tuple{&ox, rx.n, &ce}, std::tuple{&oy, ry.n, &ca}}) {
                auto lt = counter(*o, i, left, true), le = counter(*o, i, left, false);
                side_counts(edges, [&](double e) { return e <= lo ? size_t(0) : lt(e); },
                            [&](double e) { return e >= hi ? n : le(e); }, n, *into);
            }
        } else if (left || sx.continuous) {
            const std::vector<double> edges = own_edges(mn, mx, rx.n + ry.n);
            side_counts(edges, counter(ox, i, left, true), counter(ox, i, left, false), rx.n, ce);
            side_counts(edges, counter(oy, i, left, true), counter(oy, i, left, false), ry.n, ca);
        } else {
            const AllBelow &a = all_below(mn, mx, rx.n + ry.n);
            const size_t bins = a.edges.size() - 1;
            for (int k = 0; k < 2; ++k) {
                const SortedSample &o = k == 0 ? ox : oy;
                const double *v = o.own.data() + o.start[i], *z = o.own.data() + o.start[i + 1];
                // the side's values below edge j (at most the last edge for j = bins + 1)
                auto side = [&](size_t j) {
                    const double e = a.edges[std::min(j, bins)];
                    const size_t own = size_t((j <= bins ? std::lower_bound(v, z, e) : std::upper_bound(v, z, e)) - v);
                    return double(a.below[k][j] - own);
                };
                std::vector<double> &into = k == 0 ? ce : ca;
                into.assign(bins + 1, 0.0);
                double prev = side(0);
                for (size_t b = 0; b < bins; ++b) {
                    const double next = side(b + 1 == bins ? bins + 1 : b + 1);
                    into[b] = next - prev;
                    prev = next;
                }
                into[bins] = double(k == 0 ? rx.n : ry.n);
            }
        }
        // comparison values first, as the split scores them
        Scored got;
        got[0] = binned_value(node.kind, ca, ce, ce.size() - 1, false);
        if (partner != Native::None) got[1] = binned_value(partner, ca, ce, ce.size() - 1, false);
        return got;
    };
    if (partner_out) partner_out->clear();
    std::vector<std::optional<double>> out;
    out.reserve(sx.candidates);
    Range below_x, below_y;
    long long below_rows = 0;
    // A category split's right side is every slot but the candidate's: the
    // slots before it and those after it (the missing one last), as ranges
    // from either end.
    std::vector<Range> after_x, after_y;
    if (!sx.continuous) {
        after_x.assign(nb_ + 2, Range()), after_y.assign(nb_ + 2, Range());
        for (size_t k = nb_ + 1; k-- > 0;) {
            after_x[k] = after_x[k + 1], after_y[k] = after_y[k + 1];
            after_x[k].add(bx[k]), after_y[k].add(by[k]);
        }
    }
    // the finite extremes of both samples, per side (where a value is infinite)
    Range below_f, lf, rf;
    std::vector<Range> after_f(node.infinite && !sx.continuous ? nb_ + 2 : 0);
    for (size_t k = after_f.size(); k-- > 1;) {
        after_f[k - 1] = after_f[k];
        after_f[k - 1].add(fx[k - 1]), after_f[k - 1].add(fy[k - 1]);
    }
    for (size_t i = 0; i < sx.candidates; ++i) {
        Range lx, ly, rx, ry;
        long long nl, nr;
        if (sx.continuous) {
            ox.take(i), oy.take(i);
            below_x.add(bx[i]), below_y.add(by[i]);
            below_rows += rows_x[i];
            lx = below_x, ly = below_y;
            for (size_t k = i + 1; k < nb_; ++k) rx.add(bx[k]), ry.add(by[k]);
            nl = below_rows, nr = present_rows - below_rows;
            if (node.infinite) {
                below_f.add(fx[i]), below_f.add(fy[i]);
                lf = below_f, rf = Range();
                for (size_t k = i + 1; k < nb_; ++k) rf.add(fx[k]), rf.add(fy[k]);
            }
        } else {
            lx = bx[i], ly = by[i];
            rx = below_x, ry = below_y;
            rx.add(after_x[i + 1]), ry.add(after_y[i + 1]);
            below_x.add(bx[i]), below_y.add(by[i]);
            nl = rows_x[i], nr = all_rows - rows_x[i];
            if (node.infinite) {
                lf = fx[i], lf.add(fy[i]);
                rf = below_f, rf.add(after_f[i + 1]);
                below_f.add(fx[i]), below_f.add(fy[i]);
            }
        }
        if (nl < 2 || nr < 2) {
            out.push_back(std::nullopt);
            if (partner_out) partner_out->push_back(std::nullopt);
            continue;
        }
        const bool both = (nl >= m && nr >= m) || (nl < m && nr < m);
        const Scored l = both || nl >= m ? score_side(lx, ly, lf, i, true) : Scored{};
        const Scored r = both || nr >= m ? score_side(rx, ry, rf, i, false) : Scored{};
        out.push_back(quor::kernels::choose_side(l[0], r[0], nl, nr, m, node.larger));
        if (partner_out) partner_out->push_back(quor::kernels::choose_side(l[1], r[1], nl, nr, m, node.larger));
    }
    return out;
}

// A node's own score binned on its rows (base values first, as the measure
// is called on the node): the present values of both samples, their range
// in equal-width bins, the shares of each sample's present values. A null
// object where the measure must say it (a sample without values, one value
// only). The counts below each edge are taken value by value, not off the
// sorted values: most nodes scored are leaves, never searched, and a node
// that is searched sorts its values there, off the lock.
nb::object own_bin_node_score(const OwnBinNode &node) {
    Range rx, ry;  // the values present
    for (auto [v, range] : {std::pair{&node.vx, &rx}, std::pair{&node.vy, &ry}})
        for (double d : *v)
            if (!std::isnan(d)) range->add(d);
    if (rx.n == 0 || ry.n == 0) return nb::none();  // the measure's answer to an empty sample (unscored)
    double mn = std::min(rx.mn, ry.mn), mx = std::max(rx.mx, ry.mx);
    // -inf and +inf read as the smallest and largest finite value of both
    // samples (no finite value: no value)
    std::vector<double> clipped[2];
    const std::vector<double> *values[2] = {&node.vx, &node.vy};
    if (std::isinf(mn) || std::isinf(mx)) {
        Range finite;
        for (const auto *v : values)
            for (double d : *v)
                if (std::isfinite(d)) finite.add(d);
        if (finite.n == 0) return nb::none();
        mn = finite.mn, mx = finite.mx;
        for (int k = 0; k < 2; ++k) {
            clipped[k] = *values[k];
            for (double &d : clipped[k]) d = std::isinf(d) ? (d < 0 ? mn : mx) : d;
            values[k] = &clipped[k];
        }
    }
    if (!(mn < mx)) return nb::object();
    const std::vector<double> edges = own_edges(mn, mx, rx.n + ry.n);
    std::vector<double> ce, ca;
    std::vector<size_t> below(edges.size());
    for (auto [v, into, n] : {std::tuple{values[0], &ce, rx.n}, std::tuple{values[1], &ca, ry.n}}) {
        const std::vector<double> &values = *v;
        // (NaN is below no edge and at most none)
        for (size_t k = 0; k < edges.size(); ++k) {
            const double e = edges[k];
            size_t c = 0;
            for (double d : values) c += d < e;
            below[k] = c;
        }
        size_t upto_last = 0;
        for (double d : values) upto_last += d <= edges.back();
        // each bin closed on the left, the last also on the right, as np.histogram
        const size_t bins = edges.size() - 1;
        into->assign(bins + 1, 0.0);
        for (size_t k = 0; k < bins; ++k) (*into)[k] = double((k + 1 == bins ? upto_last : below[k + 1]) - below[k]);
        (*into)[bins] = double(n);
    }
    return binned_score(node.kind, ce, ca, edges.size() - 1, false);
}

nb::object own_bin_scores(Native kind, nb::handle self, nb::handle xs, nb::handle ys, const Sides &sx,
                          const Sides &sy) {
    OwnBinNode node;
    if (!own_bin_node(kind, self, xs, ys, node) || node.vx.size() != sx.bucket.size() ||
        node.vy.size() != sy.bucket.size())
        return nb::none();
    sort_own_bin_node(node, 1);
    return float_list(own_bin_column(node, sx, sy));
}

// A split column of the typed table and the node's rows in it, where the
// comparison rows can be read there (the table is numbers: the values the
// accessor would copy out); the buffers held until swept.
struct TableRows : NodeRows {
    TypedView column;
};

bool table_rows(nb::handle self, nb::handle anode, nb::handle feature, TableRows &out) {
    nb::object at = self.attr("_typed_rows")(anode, feature, true);
    if (at.is_none()) return false;
    TypedView column = typed_view(at[0]);
    if (!column->ok || !out.read(at[1], column->size())) return false;
    out.column = std::move(column);
    return true;
}

// The comparison rows of a node, read once for all its split columns: the
// typed-rows reader hands every column of a node the same positions, and
// its column by the column's first place among the comparison columns. Per
// column, that reader was a method call and a check of every position; the
// reader's own answers here, for a tree that keeps the base's reader.
struct NodeComparison {
    nb::handle self, anode;
    bool looked = false, usable = false;
    NodeRows rows;                  // the node's comparison positions, checked against `length`
    size_t length = 0;              // rows of every typed comparison column
    nb::object typed, columns;      // the typed comparison columns and their labels
    nb::object places;              // label -> first place
    int all_rows_ = -1;             // all_rows(), once asked
    NodeComparison(nb::handle s, nb::handle a) : self(s), anode(a) {}

    // The column of `feature` and the node's rows in it, as table_rows reads them.
    bool read(nb::handle feature, TableRows &out) {
        if (!looked) look(feature);
        if (!usable) return table_rows(self, anode, feature, out);
        PyObject *at = PyDict_GetItemWithError(places.ptr(), feature.ptr());
        if (!at) {
            PyErr_Clear();
            return table_rows(self, anode, feature, out);  // the reader's own answer (or error)
        }
        const Py_ssize_t j = PyLong_AsSsize_t(at);
        if (j < 0 || j >= PyList_GET_SIZE(typed.ptr())) {
            PyErr_Clear();
            return table_rows(self, anode, feature, out);
        }
        TypedView column = typed_view(PyList_GET_ITEM(typed.ptr(), j));  // ql: checked (j within the size)
        if (!column->ok || column->size() != length) return false;
        out.rows = rows.rows, out.pos = rows.pos, out.n = rows.n;
        out.column = std::move(column);
        return true;
    }

    // The same for a numeric split column, through the comparison view the
    // tree kept for it where it has one for these lists.
    bool read(const quor::trees::NumericColumn &c, const quor::trees::NumericNode &n, TableRows &out) {
        if (!looked) look(c.label);
        if (!usable || !c.comparison || !n.comparison_typed.is(typed) || !n.comparison_columns.is(columns))
            return read(c.label, out);
        if (!c.comparison->ok || c.comparison->size() != length) return false;
        out.rows = rows.rows, out.pos = rows.pos, out.n = rows.n;
        out.column.own.reset(), out.column.view = c.comparison;
        return true;
    }

    // Whether the node's comparison rows are every row of the comparison
    // columns, in order (as at a root).
    bool all_rows() {
        if (all_rows_ < 0) all_rows_ = usable && quor::trees::every_row(rows.pos, rows.n, length);
        return all_rows_ == 1;
    }

    // The node's comparison positions every split column is read at, where
    // they are the tree's own reader's (null otherwise).
    const NodeRows *shared_rows(nb::handle feature) {
        if (!looked) look(feature);
        return usable ? &rows : nullptr;
    }

private:
    void look(nb::handle feature) {
        looked = true;
        if (!own_method(self, S.BaseDecisionTree(), "_typed_rows")) return;
        nb::object d = nb::steal(PyObject_GetAttrString(self.ptr(), "__dict__"));
        if (!d.is_valid()) PyErr_Clear();
        if (d.is_valid() && PyDict_Check(d.ptr()) && PyDict_GetItemString(d.ptr(), "_typed_rows")) return;
        columns = self.attr("y_columns"), typed = self.attr("_y_typed");
        if (!PyList_CheckExact(columns.ptr()) || !PyList_CheckExact(typed.ptr()) ||
            PyList_GET_SIZE(columns.ptr()) != PyList_GET_SIZE(typed.ptr()))
            return;
        places = column_places_of(columns);  // none: a repeated name, or one without a hash
        if (!places.is_valid()) return;
        nb::object at = self.attr("_typed_rows")(anode, feature, true);
        if (at.is_none()) return;
        FloatView first(at[0]);
        if (!first.ok) return;
        length = first.size();
        usable = rows.read(at[1], length);
    }
};

Sides sweep_table(const TableRows &t, const std::vector<double> &cand, bool continuous,
                  std::vector<int32_t> &&storage = {}) {
    return quor::kernels::sweep_at(t.column->data(), t.pos, t.n, cand, continuous, std::move(storage));
}

// This thread's spare bucket buffers, handed from one column's sweep to the
// next: a wide node's sweeps took and freed two a column. Small ones only,
// so that a thread never holds much.
std::vector<std::vector<int32_t>> &spare_buckets() {
    static thread_local std::vector<std::vector<int32_t>> spare;
    return spare;
}
std::vector<int32_t> spare_bucket() {
    std::vector<std::vector<int32_t>> &spare = spare_buckets();
    if (spare.empty()) return {};
    std::vector<int32_t> v = std::move(spare.back());
    spare.pop_back();
    return v;
}
void give_back(Sides &s) {
    constexpr size_t kMostSpare = 16, kMostSpareRows = size_t(1) << 16;
    std::vector<std::vector<int32_t>> &spare = spare_buckets();
    if (spare.size() < kMostSpare && s.bucket.capacity() > 0 && s.bucket.capacity() <= kMostSpareRows)
        spare.push_back(std::move(s.bucket));
    s = Sides();
}

// The buckets of the comparison rows of a split column: in the typed table
// where it can be read there, through the accessor otherwise.
Sides comparison_sides(nb::handle self, nb::handle anode, nb::handle feature, nb::handle candidates,
                       bool continuous) {
    TableRows t;
    std::vector<double> cand;
    if (table_rows(self, anode, feature, t) && as_doubles(candidates, cand)) {
        ql::NoGilFor nogil(t.n);
        return sweep_table(t, cand, continuous);
    }
    return sweep_any(self.attr("get_y_masked_feature")(anode, feature), candidates, continuous);
}

// The node's values of the score feature as the base accessor hands them to
// the own-bin and Kolmogorov-Smirnov readers, which read them as numbers: a
// float64 column of an object table from its typed copy (the same numbers,
// without an object a row), anything else through the accessor.
nb::object score_values(nb::handle self, nb::handle anode, nb::handle feature, bool y) {
    nb::object at = self.attr("_typed_rows")(anode, feature, y);
    if (Buffer(at[0], PyBUF_C_CONTIGUOUS | PyBUF_FORMAT).one_format() == 'd') return gather(at[0], at[1]);
    return self.attr(y ? "get_y_masked_feature" : "get_x_masked_feature")(anode, feature);
}

// The same values of a float64 score column as doubles, read off the column
// at the node's rows with no array made of them; false where the column is
// of another type (score_values then reads them).
bool score_doubles(nb::handle self, nb::handle anode, bool y, std::vector<double> &out) {
    nb::object at = self.attr("_typed_rows")(anode, self.attr("score_feature"), y);
    NodeRows rows;
    Buffer column(at[0], PyBUF_C_CONTIGUOUS | PyBUF_FORMAT);
    if (column.one_format() != 'd' || column.view.ndim != 1 || !rows.read(at[1], column.size())) return false;
    const auto *values = static_cast<const double *>(column.view.buf);
    out.resize(rows.n);
    for (size_t k = 0; k < rows.n; ++k) out[k] = values[rows.pos[k]];
    return true;
}

// The Kolmogorov-Smirnov data of `anode`: kept, or made of a float64 score
// column read so; null otherwise (read through the values' objects then).
NodeData *ks_node_data(nb::handle self, nb::handle anode) {
    if (NodeData *kept = kept_node_data(self, anode, NodeKind::Ks)) return kept;
    std::vector<double> vx, vy;
    if (!score_doubles(self, anode, false, vx) || !score_doubles(self, anode, true, vy)) return nullptr;
    NodeData &data = node_data(self, anode, NodeKind::Ks, vx.size(), vy.size(),
                               [&](NodeData &n) { return fill_ks_doubles(n, std::move(vx), std::move(vy)); });
    return data.ok ? &data : nullptr;
}

// The own-bin node of `anode`: kept, or made of a float64 score column read
// so; false otherwise (read through the values' objects then).
bool own_bin_node_read(Native kind, nb::handle self, nb::handle anode, OwnBinNode &node) {
    if (own_bin_node_from(kind, self, kept_node_data(self, anode, NodeKind::OwnBins), node)) return true;
    std::vector<double> vx, vy;
    if (!score_doubles(self, anode, false, vx) || !score_doubles(self, anode, true, vy)) return false;
    return own_bin_node_from(kind, self, &node_data(self, anode, NodeKind::OwnBins, vx.size(), vy.size(), [&](NodeData &n) {
        n.vx = std::move(vx), n.vy = std::move(vy);
        return true;
    }), node);
}

// What the fixed-bin scores of a node's split columns read of the node:
// the bin of every row (the node data).
struct FixedBinNode {
    Native kind = Native::None;
    const NodeData *data = nullptr;
    bool categories = false;
    long long m = 2;
    bool larger = true;
};

FixedBinNode fixed_bin_node(Native kind, nb::handle self, const NodeData &data) {
    return {kind, &data, bins_are_categories(self), min_samples_of(self), ql::truth(self.attr("maximize"))};
}

// The scores of one split column's candidates; no lock needed (the node read only).
std::vector<std::optional<double>> fixed_bin_column(const FixedBinNode &node, const Sides &sx, const Sides &sy) {
    // each side's counts from the node's counts and the rows of the candidate's buckets
    const quor::kernels::SideValues v = quor::kernels::side_values(binned_measure(node.kind), node.data->bx, node.data->by,
                                                                   node.data->bins, !node.categories, sx, sy, node.m);
    std::vector<std::optional<double>> out(sx.candidates);
    for (size_t i = 0; i < sx.candidates; ++i)
        if (v.rows_left[i] >= 2 && v.rows_right[i] >= 2)
            out[i] = quor::kernels::choose_side(v.left[i], v.right[i], v.rows_left[i], v.rows_right[i], node.m,
                                                node.larger);
    return out;
}

nb::object score_candidates(nb::handle self, nb::handle anode, nb::handle feature, nb::handle values,
                            nb::handle candidates, const char *symbol) {
    KeptReading reading;
    const Native kind = native_measure(self);
    if (kind == Native::None || !sweepable(self, S.cls, {"score_split"}) || !keeps_accessors(self, S.BaseDecisionTree()))
        return nb::none();
    const bool continuous = std::string(symbol) == "<=";
    nb::object sf = self.attr("score_feature");
    nb::object xs = self.attr("get_x_masked_feature")(anode, sf), ys = self.attr("get_y_masked_feature")(anode, sf);
    Sides sx = sweep_any(values, candidates, continuous);
    if (!sx.ok) return nb::none();
    Sides sy = comparison_sides(self, anode, feature, candidates, continuous);
    if (!sy.ok) return nb::none();
    if (kind == Native::Ks) return ks_scores(self, anode, xs, ys, sx, sy);
    if (bins_per_side(self)) return own_bin_scores(kind, self, xs, ys, sx, sy);
    NodeData &data = node_data(self, anode, NodeKind::Bins, sx.bucket.size(), sy.bucket.size(),
                               [&](NodeData &n) { return fill_bins(self, n, xs, ys); });
    if (!data.ok) return nb::none();
    return float_list(fixed_bin_column(fixed_bin_node(kind, self, data), sx, sy));
}

// ---- every split column of a node at once ----

// The values times split columns of a node from which its work is shared
// out over several threads (below it, starting them costs more than it saves).
constexpr size_t kSharedWork = size_t(1) << 12;

unsigned workers_for(size_t work) {
    return work >= kSharedWork ? std::min(quor::kernels::cores(), 8u) : 1u;
}

// One split column's sweeps: its values read under the lock (float arrays
// held in place, candidates that sweep), the sweeps themselves on whichever
// thread scores the column. Values that cannot be held so are swept at once.
struct ColumnSweep {
    bool continuous = false;
    const std::vector<double> *cand = nullptr;  // a numeric column's, held by the node search
    std::vector<double> own;                    // any other's
    const std::vector<double> &cuts() const { return cand ? *cand : own; }
    std::unique_ptr<FloatView> base;  // the node's base values of the column, until swept
    TableRows comparison;             // its comparison rows in the typed table, until swept
    Sides sx, sy;
    // a numeric column: its typed base column at the node's rows, swept in place
    const double *x_column = nullptr;
    const std::ptrdiff_t *x_rows = nullptr;
    size_t x_n = 0;
    // a numeric column's kept buckets, read in place of a sweep; or where
    // they are kept once swept (`keep_x`, `keep_y`)
    std::shared_ptr<const Sides> kept_x, kept_y;
    quor::trees::KeptSweeps *keep = nullptr;
    bool keep_x = false, keep_y = false;
    const Sides &xs() const { return kept_x ? *kept_x : sx; }
    const Sides &ys() const { return kept_y ? *kept_y : sy; }

    ColumnSweep(const quor::trees::NumericColumn &c, const quor::trees::NumericNode &n, NodeComparison &node)
        : continuous(true), cand(c.cuts) {
        if (!cand || !quor::kernels::cuts_ascending(*cand) || !node.read(c, n, comparison)) return;
        x_column = c.x, x_rows = n.rows, x_n = n.n;
        // at a root the cuts are the row set's kept ones: so are the base
        // rows' buckets, and the comparison's (every row of a kept column)
        if (!c.sweeps || !n.all_rows || comparison.column.own || !node.all_rows()) return;
        quor::trees::KeptSweeps &kept = *c.sweeps;
        kept_x = kept.x;
        if (kept.y_column == comparison.column.view) kept_y = kept.y;
        if (kept.searches++ == 0) return;  // a lone tree's root is met once
        keep = &kept, keep_x = !kept_x, keep_y = !kept_y;
    }
    ColumnSweep(nb::handle self, nb::handle anode, nb::handle column, NodeComparison &node) {
        nb::handle feature = column[0], values = column[1], candidates = column[2];
        continuous = nb::cast<std::string>(column[3]) == "<=";
        auto view = std::make_unique<FloatView>(values);
        if (view->ok && as_doubles(candidates, own) && quor::kernels::cuts_ascending(own)) {
            base = std::move(view);
            if (!node.read(feature, comparison))
                sy = sweep_any(self.attr("get_y_masked_feature")(anode, feature), candidates, continuous);
            return;
        }
        view.reset();
        if (!continuous && coded_sides(self, anode, feature, candidates, sx, sy)) return;
        nb::object made;  // a coded text column's values, which the search left for its codes: read now
        if (values.is_none()) made = self.attr("get_x_masked_feature")(anode, feature), values = made;
        sx = sweep_any(values, candidates, continuous);
        if (sx.ok) sy = comparison_sides(self, anode, feature, candidates, continuous);
    }
    bool ok(size_t nx, size_t ny) const {
        const size_t rx = x_column ? x_n : base ? base->size() : sx.ok ? sx.bucket.size() : size_t(-1);
        const size_t ry = comparison.column ? comparison.n : sy.ok ? sy.bucket.size() : size_t(-1);
        return rx == nx && ry == ny;
    }
    // Without the lock, on any thread.
    void sweep() {
        if (x_column && !kept_x) sx = quor::kernels::sweep_at(x_column, x_rows, x_n, cuts(), continuous, spare_bucket());
        if (base) sx = quor::kernels::sweep_values(base->data(), base->size(), cuts(), continuous);
        if (comparison.column && !kept_y) sy = sweep_table(comparison, cuts(), continuous, spare_bucket());
    }
    // The buckets once scored, let go on the thread that scored them (to its
    // spares): freed with the batch, under the lock, they held up the trees
    // beside this one.
    void scored() {
        if (!keep_x) give_back(sx);
        if (!keep_y) give_back(sy);
    }
    // Under the lock, once scored: the buckets to keep, kept (where another
    // search has not kept them meanwhile, and there is room).
    void keep_swept() {
        auto bytes = [](const Sides &s) { return sizeof(Sides) + s.bucket.size() * sizeof(s.bucket[0]); };
        if (keep_x && sx.ok && !keep->x && quor::trees::take_sweeps_room(bytes(sx)))
            keep->x = std::make_shared<const Sides>(std::move(sx));
        if (keep_y && sy.ok && !keep->y && quor::trees::take_sweeps_room(bytes(sy))) {
            keep->y = std::make_shared<const Sides>(std::move(sy));
            keep->y_column = comparison.column.view;
        }
        keep_x = keep_y = false;
    }
};

// Columns read (and their buckets held) at once: as many as keep the buckets
// of the node's rows under about 16 MB, so the threads rarely wait on the
// last column of a small batch, and at least one per thread.
size_t columns_per_batch(size_t rows, unsigned workers) {
    constexpr size_t kHeldBuckets = size_t(1) << 22;
    return std::max<size_t>({workers, 4, kHeldBuckets / std::max<size_t>(rows, 1)});
}

// Reads the node's split columns (under the lock) and hands them to
// `score(batch, from)` some at a time, so a wide node never holds the
// buckets of all its columns; `score` sweeps them (ColumnSweep::sweep) and
// scores them; `from` is the place of the batch's first column among those
// read. Gives per column its place, or kNoColumn where the sweep cannot read
// it (that column's hooks).
constexpr size_t kNoColumn = size_t(-1);

// A node's split columns as the sweeps read them: the scorer's list of
// (feature, values, candidates, symbol), or numeric columns.
struct SweepSource {
    nb::handle self, anode;
    nb::handle listed;                                // the list, or none
    const quor::trees::NumericNode *numeric = nullptr;  // else these
    size_t count() const {
        if (numeric) return numeric->columns.size();
        const Py_ssize_t n = PyObject_Length(listed.ptr());
        if (n < 0) throw nb::python_error();
        return size_t(n);
    }
};

template <typename Score>
std::vector<size_t> swept_columns(const SweepSource &source, NodeComparison &node, size_t nx, size_t ny, size_t per_batch,
                                  Score &&score) {
    nb::handle self = source.self, anode = source.anode;
    std::vector<ColumnSweep> batch;
    batch.reserve(std::min(per_batch, source.count()));  // (flushed once full)
    size_t swept = 0;
    auto flush = [&] {
        score(batch, swept - batch.size());
        for (ColumnSweep &c : batch) c.keep_swept();
        batch.clear();  // the buffers let go under the lock
    };
    std::vector<size_t> at;
    // made in its place in the batch (which never grows past its room),
    // dropped again where the sweep cannot read it
    auto take = [&](auto &&...made) {
        const bool ok = batch.emplace_back(made...).ok(nx, ny);
        at.push_back(ok ? swept++ : kNoColumn);
        if (!ok) batch.pop_back();
        if (batch.size() == per_batch) flush();
    };
    if (source.numeric) {
        for (const quor::trees::NumericColumn &c : source.numeric->columns) {
            if (c.listed.is_valid()) take(self, anode, c.listed, node);
            else take(c, *source.numeric, node);
        }
    } else {
        for (nb::handle column : source.listed) take(self, anode, column, node);
    }
    if (!batch.empty()) flush();
    return at;
}

// A node's scores per column read (`at`: each column's place among them, or
// kNoColumn where the sweep could not read it).
struct ColumnResults {
    std::vector<size_t> at;
    std::vector<std::vector<std::optional<double>>> results;
};

// A column's scores as the engine takes them, per column (None: its hooks).
template <typename List>
nb::list column_lists(const std::vector<size_t> &at, List &&list) {
    nb::list out;
    for (size_t k : at) out.append(k == kNoColumn ? nb::object(nb::none()) : nb::object(list(k)));
    return out;
}

// Split columns measured together: a node offers most of them one or two
// candidates, and the candidates of eight fill the lanes of a pass.
constexpr size_t kColumnsPerTask = 8;

// Where the Kolmogorov-Smirnov scores are searched for the smallest p-value
// under the tree's own comparison (a later candidate replaces the best only
// when smaller), a candidate that cannot reach the node's best is not
// counted in full, whatever column holds the best. None otherwise (each
// column on its own).
std::optional<ColumnResults> ks_results(const SweepSource &source) {
    nb::handle self = source.self, anode = source.anode;
    if (ql::truth(self.attr("maximize")) || !own_method(self, S.QuorBaseDecisionTree(), "better_split_score"))
        return std::nullopt;
    nb::handle probability = ks_probability();
    if (!probability.is_valid()) return std::nullopt;
    // the node's values as its own score read them where this thread keeps them, or as doubles
    NodeData *data = ks_node_data(self, anode);
    if (!data) {
        nb::object sf = self.attr("score_feature");
        nb::object xs = score_values(self, anode, sf, false), ys = score_values(self, anode, sf, true);
        const Py_ssize_t lx = PyObject_Length(xs.ptr()), ly = PyObject_Length(ys.ptr());
        if (lx < 0 || ly < 0) throw nb::python_error();
        data = ks_node(self, anode, xs, ys, size_t(lx), size_t(ly));
        if (!data) return std::nullopt;
    }
    const size_t nx = data->nx, ny = data->ny;
    const long long m = min_samples_of(self);
    const size_t rows = data->order.size();
    const size_t listed = source.count();
    // A large node's columns and counts are shared out over the cores.
    const unsigned column_workers = workers_for(rows * listed);
    // Each column's buckets become its side statistics (they need no lock).
    std::vector<quor::kernels::KsSides> sides;
    // the node's run ends, made once for the category columns of every task
    std::optional<quor::kernels::KsNodeRuns> runs(std::in_place, *data);
    NodeComparison comparison(self, anode);
    std::vector<size_t> at = swept_columns(
        source, comparison, size_t(nx), size_t(ny), columns_per_batch(size_t(nx + ny), column_workers),
        [&](std::vector<ColumnSweep> &batch, size_t from) {
            sides.resize(from + batch.size());
            ql::NoGilFor nogil(rows * batch.size());
            // a few columns a task (their candidates share the passes over
            // the node), as long as every thread still gets one
            const size_t per_task =
                std::clamp<size_t>(batch.size() / std::max(column_workers, 1u), 1, kColumnsPerTask);
            const size_t tasks = (batch.size() + per_task - 1) / per_task;
            quor::kernels::on_workers(tasks, column_workers, [&](size_t t) {
                const size_t first = t * per_task, end = std::min(batch.size(), first + per_task);
                std::vector<std::pair<const Sides *, const Sides *>> columns;
                for (size_t k = first; k < end; ++k) {
                    batch[k].sweep();
                    columns.push_back({&batch[k].xs(), &batch[k].ys()});
                }
                std::vector<quor::kernels::KsSides> got =
                    quor::kernels::ks_sides_of_columns(*data, data->vx, data->vy, columns, m,
                                                       quor::kernels::KsMethod::Auto, &*runs);
                for (size_t k = first; k < end; ++k) {
                    settle_text_sides(data->texts.get(), data->vx, data->vy, batch[k].xs(), batch[k].ys(), got[k - first]);
                    sides[from + k] = std::move(got[k - first]);
                    batch[k].scored();
                }
            });
        });
    runs.reset();  // every column has its sides
    if (sides.empty()) return std::nullopt;
    const quor::kernels::KsSettle settle = quor::trees::ks_settle(probability);
    std::vector<std::vector<std::optional<double>>> results;
    std::vector<quor::kernels::CountedSide> counted;
    {
        // The workers take the lock for SciPy themselves: it is released
        // here whenever there are several.
        const size_t work = rows * sides.size();
        static_assert(kSharedWork >= ql::kNoGilRows);
        ql::NoGilFor nogil(work);
        results = quor::kernels::ks_node_scores(sides, m, settle, workers_for(work), &counted);
    }
    for (size_t k = 0; k < sides.size(); ++k) keep_best_sides(sides[k], results[k], false);
    keep_counted(counted);
    // a wide node's side statistics let go off the lock, as its buckets are
    if (rows * sides.size() >= ql::kNoGilRows) ql::free_off_lock(std::move(sides)), ql::free_off_lock(std::move(counted));
    return ColumnResults{std::move(at), std::move(results)};
}

nb::object ks_columns(nb::handle self, nb::handle anode, nb::handle columns) {
    std::optional<ColumnResults> r = ks_results(SweepSource{self, anode, columns});
    if (!r) return nb::none();
    return column_lists(r->at, [&](size_t k) { return score_list(r->results[k]); });
}

// ---- a feature's binned trees grown in turn (shared_binning.h) ----

// What makes two node searches bin the same sides of the same values: the
// tree class, the comparison table, the node's rows on both frames, its
// score values (bit for bit), each split column (label, base column, cuts),
// min_samples and the side the tree keeps. The pointers are identities
// only, of objects the trees of the scope hold while it lives.
// Kept as one run of 8-byte words, the parts that tell two nodes apart
// soonest first (each column's cuts, then the score values: the rows of two
// nodes of a tree often begin alike), so that a node is told from the dozens
// a thread keeps within a few words, and is compared without being copied.
struct BinnedNodeKey {
    std::vector<uint64_t> words;
    size_t bytes() const { return words.size() * sizeof(uint64_t); }
};

// A node of a numeric own-bin search, read as its key's words; not `ok`
// where a column is read through the objects or the comparison rows
// through a hook.
struct BinnedNodeParts {
    nb::handle self;
    const quor::trees::NumericNode &numeric;
    const OwnBinNode &node;
    const NodeRows *rows = nullptr;
    const void *y_typed = nullptr;
    bool ok = false;

    BinnedNodeParts(nb::handle s, NodeComparison &comparison, const quor::trees::NumericNode &n, const OwnBinNode &o)
        : self(s), numeric(n), node(o) {
        if (numeric.columns.empty()) return;
        for (const quor::trees::NumericColumn &c : numeric.columns)
            if (c.listed.is_valid() || !c.cuts) return;
        rows = comparison.shared_rows(numeric.columns.front().label);
        y_typed = comparison.typed.ptr();
        ok = rows != nullptr;
    }
    // Hands the words to `put(words, count)` part by part, while it answers true.
    template <typename Put>
    bool parts(Put &&put) const {
        auto word = [](auto v) {
            uint64_t w = 0;
            static_assert(sizeof(v) <= sizeof(w));
            std::memcpy(&w, &v, sizeof(v));
            return w;
        };
        const uint64_t head[] = {word(Py_TYPE(self.ptr())), word(y_typed), word(node.m), word(node.larger),
                                 word(numeric.columns.size()), word(numeric.n), word(rows->n),
                                 word(node.vx.size()), word(node.vy.size())};
        if (!put(head, std::size(head))) return false;
        for (const quor::trees::NumericColumn &c : numeric.columns) {
            const uint64_t count = c.cuts->size();
            if (!put(&count, 1) || !put(c.cuts->data(), count)) return false;
        }
        if (!put(node.vx.data(), node.vx.size()) || !put(node.vy.data(), node.vy.size()) ||
            !put(numeric.rows, numeric.n) || !put(rows->pos, rows->n))
            return false;
        for (const quor::trees::NumericColumn &c : numeric.columns) {
            const uint64_t ids[] = {word(c.label.ptr()), word(c.x)};
            if (!put(ids, 2)) return false;
        }
        return true;
    }
    bool matches(const BinnedNodeKey &key) const {
        const uint64_t *at = key.words.data(), *end = at + key.words.size();
        auto put = [&](const void *from, size_t count) {
            if (size_t(end - at) < count || (count && std::memcmp(at, from, count * sizeof(uint64_t)) != 0)) return false;
            at += count;
            return true;
        };
        return parts(put) && at == end;
    }
    BinnedNodeKey key() const {
        size_t count = 0;
        parts([&](const void *, size_t n) { return count += n, true; });
        BinnedNodeKey k;
        k.words.resize(count);
        uint64_t *to = k.words.data();
        parts([&](const void *from, size_t n) {
            if (n) std::memcpy(to, from, n * sizeof(uint64_t));
            to += n;
            return true;
        });
        return k;
    }
};

// Per thread: the scope's depth, whether a later tree reads this one's
// scores, and the scores kept for it (oldest first), under a cap: a kept
// node that the later tree does not reach is let go first.
struct SharedBinningState {
    struct Entry {
        Native kind;
        BinnedNodeKey key;
        ColumnResults results;
        size_t bytes;
    };
    int depth = 0;
    bool later = false;
    std::deque<Entry> entries;
    size_t bytes = 0;
    static constexpr size_t kMostEntries = 64, kMostBytes = size_t(16) << 20;

    // (the entries hold no objects: let go off the lock, with the buffers
    // of the thread's next release of it)
    void clear() {
        if (!entries.empty()) ql::free_off_lock(std::exchange(entries, {}));
        bytes = 0;
    }
    void keep(Native kind, BinnedNodeKey &&key, ColumnResults &&results) {
        size_t b = key.bytes() + results.at.size() * sizeof(size_t);
        for (const auto &r : results.results) b += sizeof(r) + r.size() * sizeof(r[0]);
        entries.push_back(Entry{kind, std::move(key), std::move(results), b});
        bytes += b;
        while (!entries.empty() && (entries.size() > kMostEntries || bytes > kMostBytes)) {
            bytes -= entries.front().bytes;
            ql::free_off_lock(std::move(entries.front()));
            entries.pop_front();
        }
    }
    // The scores kept for `kind` at the node `at`, taken out (a later tree
    // reaches a node once).
    std::optional<ColumnResults> take(Native kind, const BinnedNodeParts &at) {
        for (auto it = entries.begin(); it != entries.end(); ++it)
            if (it->kind == kind && at.matches(it->key)) {
                ColumnResults got = std::move(it->results);
                bytes -= it->bytes;
                entries.erase(it);
                return got;
            }
        return std::nullopt;
    }
};

SharedBinningState &shared_binning() {
    static thread_local SharedBinningState state;
    return state;
}

}  // namespace

quor::trees::SharedBinning::SharedBinning() { ++shared_binning().depth; }
quor::trees::SharedBinning::~SharedBinning() {
    SharedBinningState &s = shared_binning();
    if (--s.depth == 0) s.later = false, s.clear();
}
void quor::trees::SharedBinning::later(bool any) { shared_binning().later = any; }

namespace {

// psi and Jensen-Shannon: every candidate is scored in full (the tree's
// comparison picks among them as it would column by column), each split
// column's scores on its own thread once the node is large.
std::optional<ColumnResults> binned_results(Native kind, const SweepSource &source) {
    nb::handle self = source.self, anode = source.anode;
    nb::object sf = self.attr("score_feature");
    const bool own_bins = bins_per_side(self);
    // the node's values, as its own score read them where this thread keeps them, or as doubles
    OwnBinNode node;
    const bool have_values = own_bins && own_bin_node_read(kind, self, anode, node);
    nb::object xs, ys;
    Py_ssize_t nx, ny;
    if (have_values) {
        nx = Py_ssize_t(node.vx.size()), ny = Py_ssize_t(node.vy.size());
    } else {
        xs = own_bins ? score_values(self, anode, sf, false) : self.attr("get_x_masked_feature")(anode, sf);
        ys = own_bins ? score_values(self, anode, sf, true) : self.attr("get_y_masked_feature")(anode, sf);
        nx = PyObject_Length(xs.ptr()), ny = PyObject_Length(ys.ptr());
        if (nx < 0 || ny < 0) throw nb::python_error();
    }
    const size_t listed = source.count();
    const size_t rows = size_t(nx + ny);
    const unsigned column_workers = workers_for(rows * listed);
    const size_t per_batch = columns_per_batch(rows, column_workers);
    std::vector<std::vector<std::optional<double>>> results;
    // A batch's scores, once the Python reads of its sweeps are done (they
    // could run another node's scores on this thread, which would replace
    // the node's kept sorted values or bins: those are taken after them).
    // (`first` runs in the same release of the lock, before the scores)
    auto run = [&](std::vector<ColumnSweep> &batch, size_t from, auto &&first, auto &&column) {
        results.resize(from + batch.size());
        ql::NoGilFor nogil(rows * batch.size());
        first();
        quor::kernels::on_workers(batch.size(), column_workers, [&](size_t k) {
            batch[k].sweep();
            results[from + k] = column(batch[k].xs(), batch[k].ys(), from + k);
            batch[k].scored();
        });
    };
    std::vector<size_t> at;
    NodeComparison comparison(self, anode);  // the node's comparison rows, read once for the columns (and the key)
    if (own_bins) {
        if (!have_values && !own_bin_node_of(kind, self, anode, xs, ys, size_t(nx), size_t(ny), node))
            return std::nullopt;
        // a node an earlier tree of the scope scored for this measure
        SharedBinningState &shared = shared_binning();
        std::optional<BinnedNodeKey> key;  // made only to keep the partner's scores
        if (shared.depth > 0 && source.numeric) {
            const BinnedNodeParts at(self, comparison, *source.numeric, node);
            if (at.ok) {
                if (std::optional<ColumnResults> kept = shared.take(kind, at)) return kept;
                if (shared.later) key = at.key();
            }
        }
        const Native partner = key && shared.later ? (kind == Native::Psi ? Native::Js : Native::Psi) : Native::None;
        std::vector<std::vector<std::optional<double>>> partner_results;
        at = swept_columns(source, comparison, size_t(nx), size_t(ny), per_batch, [&](auto &batch, size_t from) {
            if (partner != Native::None) partner_results.resize(from + batch.size());
            run(batch, from, [&] { sort_own_bin_node(node, column_workers); }, [&](const Sides &sx, const Sides &sy, size_t k) {
                return own_bin_column(node, sx, sy, partner, partner != Native::None ? &partner_results[k] : nullptr);
            });
        });
        if (partner != Native::None) shared.keep(partner, std::move(*key), ColumnResults{at, std::move(partner_results)});
    } else {
        auto bins = [&]() -> NodeData & {
            return node_data(self, anode, NodeKind::Bins, size_t(nx), size_t(ny),
                             [&](NodeData &n) { return fill_bins(self, n, xs, ys); });
        };
        if (!bins().ok) return std::nullopt;  // the measure per side
        at = swept_columns(source, comparison, size_t(nx), size_t(ny), per_batch, [&](auto &batch, size_t from) {
            const NodeData &data = bins();  // the same bins again, unless replaced meanwhile
            if (!data.ok) throw std::logic_error("a node's bins could not be read again");
            const FixedBinNode node = fixed_bin_node(kind, self, data);
            run(batch, from, [] {}, [&](const Sides &sx, const Sides &sy, size_t) { return fixed_bin_column(node, sx, sy); });
        });
    }
    return ColumnResults{std::move(at), std::move(results)};
}

nb::object binned_columns(Native kind, nb::handle self, nb::handle anode, nb::handle columns) {
    std::optional<ColumnResults> r = binned_results(kind, SweepSource{self, anode, columns});
    if (!r) return nb::none();
    return column_lists(r->at, [&](size_t k) { return float_list(r->results[k]); });
}

// Every split column of a node at once: a list of each column's scores, or
// None (each column on its own); None for a column the sweep cannot read
// (its hooks).
nb::object score_columns(nb::handle self, nb::handle anode, nb::handle columns) {
    KeptReading reading;
    const Native kind = native_measure(self);
    if (kind == Native::None || !sweepable(self, S.cls, {"score_split", "_score_candidates"}) ||
        !keeps_accessors(self, S.BaseDecisionTree()))
        return nb::none();
    return kind == Native::Ks ? ks_columns(self, anode, columns) : binned_columns(kind, self, anode, columns);
}

// The same scores of a node's numeric columns, handed over as numbers;
// nothing where any column is not read by the sweeps (the node is then
// scored through the objects).
std::optional<quor::trees::NumericScores> numeric_scores(nb::handle self, nb::handle anode,
                                                         const quor::trees::NumericNode &node) {
    const Native kind = native_measure(self);
    if (kind == Native::None || !sweepable(self, S.cls, {"score_split", "_score_candidates"}) ||
        !keeps_accessors(self, S.BaseDecisionTree()))
        return std::nullopt;
    const SweepSource source{self, anode, nb::handle(), &node};
    std::optional<ColumnResults> r = kind == Native::Ks ? ks_results(source) : binned_results(kind, source);
    if (!r) return std::nullopt;
    for (size_t k = 0; k < r->at.size(); ++k)
        if (r->at[k] != k) return std::nullopt;
    return quor::trees::NumericScores{std::move(r->results), kind == Native::Ks};
}

// A node's own Kolmogorov-Smirnov score from its data.
nb::object ks_node_score(const NodeData &data, nb::handle probability) {
    // the values present, as the measure tests them
    size_t px = 0;
    for (double v : data.vx) px += !std::isnan(v);
    const size_t py = data.order.size() - px;
    if (px == 0 || py == 0) return np().attr("float64")(std::nan(""));
    const double d = ks_statistic(data, (long long)py, (long long)px, [](size_t) { return true; });
    const KsSideKey key{d, int64_t(py), int64_t(px)};
    if (const auto p = reused_p(key)) return np().attr("float64")(*p);
    if (const auto p = counted_p(key)) {
        tell_holder(key, *p);
        return np().attr("float64")(*p);
    }
    nb::object p = ks_node_p(probability, d, (int64_t)px, (int64_t)py);
    tell_holder(key, ql::to_double(p));
    return p;
}

// The score of a node (base values first) from the same node data, or a
// null object to have the measure called.
nb::object native_node_score(nb::handle self, nb::handle anode, nb::handle xs, nb::handle ys) {
    const Native kind = native_measure(self);
    if (kind == Native::None || !keeps_accessors(self, S.BaseDecisionTree())) return nb::object();
    const Py_ssize_t lx = PyObject_Length(xs.ptr()), ly = PyObject_Length(ys.ptr());
    if (lx < 0 || ly < 0) {
        PyErr_Clear();
        return nb::object();
    }
    const size_t nx = size_t(lx), ny = size_t(ly);
    if (kind == Native::Ks) {
        nb::handle probability = ks_probability();
        if (!probability.is_valid()) return nb::object();
        NodeData &data = node_data(self, anode, NodeKind::Ks, nx, ny, [&](NodeData &n) { return fill_ks(n, xs, ys); });
        if (!data.ok) return nb::object();
        return ks_node_score(data, probability);
    }
    if (bins_per_side(self)) {
        OwnBinNode node;
        if (!own_bin_node_of(kind, self, anode, xs, ys, nx, ny, node)) return nb::object();
        return own_bin_node_score(node);
    }
    NodeData &data = node_data(self, anode, NodeKind::Bins, nx, ny, [&](NodeData &n) { return fill_bins(self, n, xs, ys); });
    if (!data.ok) return nb::object();
    std::vector<double> e(data.bins + 1, 0.0), a(data.bins + 1, 0.0);
    for (auto [bins, into] : {std::pair{&data.bx, &e}, std::pair{&data.by, &a}})
        for (int32_t b : *bins) {
            if (b >= 0) (*into)[size_t(b)] += 1;
            if (b != quor::kernels::kMissingBin) (*into)[data.bins] += 1;  // the sample's values
        }
    return binned_score(kind, e, a, data.bins, bins_are_categories(self));
}


nb::object calculate_score(nb::handle self, nb::handle anode) {
    nb::object feature = self.attr("score_feature");
    const Native kind = native_measure(self);
    if (kind == Native::Ks || (kind != Native::None && bins_per_side(self))) {
        if (keeps_accessors(self, S.BaseDecisionTree())) {  // a float64 score column, read as doubles
            if (kind != Native::Ks) {
                OwnBinNode node;
                if (own_bin_node_read(kind, self, anode, node))
                    if (nb::object score = own_bin_node_score(node); score.is_valid()) return score;
            } else if (nb::handle probability = ks_probability(); probability.is_valid()) {
                if (const NodeData *data = ks_node_data(self, anode)) return ks_node_score(*data, probability);
            }
        }
        // read as numbers: the score column's typed values will do
        nb::object native = native_node_score(self, anode, score_values(self, anode, feature, false),
                                              score_values(self, anode, feature, true));
        if (native.is_valid()) return native;
    }
    nb::object xs = self.attr("get_x_masked_feature")(anode, feature), ys = self.attr("get_y_masked_feature")(anode, feature);
    nb::object native = native_node_score(self, anode, xs, ys);
    return native.is_valid() ? native : measured(self, xs, ys);
}

nb::str get_title(nb::handle self) {
    return cat({nb::str("Feature ["), self.attr("score_feature"), nb::str("] Drift RCA Decision Tree")});
}

}  // namespace

QL_MODULE("quor_lumbrel.core.algorithms.drift_decision_tree", m) {
    // The node search's helper threads stay in the parent when the process forks.
    static const bool watched = pthread_atfork(nullptr, nullptr, quor::kernels::forget_helpers_after_fork) == 0;
    (void)watched;
    quor::trees::tree_grown_hooks().push_back(&forget_node_data);
    nb::object base = ql::imp(kAbstract).attr("QuorBaseDecisionTree");
    nb::object psi = ql::imp("quor_lumbrel.core.measures").attr("psi");
    m.attr("QuorBaseDecisionTree") = base;
    ql::Class c("QuorDriftDecisionTree", m);
    c.bases({base}).doc(
        "Mask tree that finds the segments where the column `score_feature` drifted between the base rows `x` "
        "and the comparison rows `y`.\n\n"
        "A segment scores `measure` (by default `psi`) of `score_feature` between its rows in the two frames; "
        "segments past `threshold` are findings.");
    c.method("__init__", &init, nb::arg("self"), nb::arg("x"), nb::arg("y"), nb::arg("score_feature"),
             nb::arg("measure") = psi, nb::arg("continuous") = nb::none(), nb::arg("categorical") = nb::none(),
             nb::arg("maximize") = true, nb::arg("threshold") = 0.5, nb::arg("min_samples") = 2,
             nb::arg("max_depth") = -1, nb::arg("find_most_granular") = false,
             nb::arg("split_on_features") = nb::none(), nb::arg("kwargs"));
    c.method("is_split_feature", &is_split_feature, nb::arg("self"), nb::arg("acolumn"), docs::kSplitButScoreFeature);
    c.method("calculate_score", &calculate_score, nb::arg("self"), nb::arg("anode"));
    declare_split_hook(c, &score_split);
    declare_candidate_scorer(c, &score_candidates);
    c.method("_score_columns", &score_columns, nb::arg("self"), nb::arg("anode"), nb::arg("columns"));
    c.method("get_title", &get_title, nb::arg("self"), docs::kDriftTitle);
    c.attr("_parameter_constraints", constraints_table(kSettings));
    S.cls = c.build().release();
    quor::trees::numeric_scorers().push_back(
        {_PyType_Lookup((PyTypeObject *)S.cls.ptr(), nb::str("_score_columns").ptr()), &numeric_scores});
    quor::trees::score_feature_split_tests().push_back(
        {(PyTypeObject *)S.cls.ptr(), _PyType_Lookup((PyTypeObject *)S.cls.ptr(), nb::str("is_split_feature").ptr())});
    nb::getattr(S.cls, "calculate_score").attr("__doc__") = "Returns a score for this node.";
    m.attr("QuorDriftDecisionTree") = S.cls;
    quor::trees::fill_mask_tree_hints(m);
}
