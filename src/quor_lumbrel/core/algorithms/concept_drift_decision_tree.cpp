// quor_lumbrel.core.algorithms.concept_drift_decision_tree: segments whose
// target distribution given a feature changed between reference and current
// rows. A feature class (category, or quantile bin of all the data) is
// compared only with the same class on the other side: both sides' counters
// are filled up to the classes either side holds, so the two matrices have
// the same rows and columns in the same order. A segment where no class has
// rows on both sides cannot be measured: it gets no score instead of 0.0
// ("no drift"), and the whole tree fails when that happens at the root.
// Quantile edges depend only on all the data, so they are computed once per
// column and number of bins.
#include "quor_lumbrel/core/algorithms/tree_engine.h"
#include "quor_lumbrel/core/algorithms/unmeasured_root.h"
#include "kernels/tree_scores.h"
#include "ql/kernel_glue.h"
#include "ql/checked.h"
#include "quor_lumbrel/core/measures/kernels.h"
#include "quor_lumbrel/core/measures/quantile_edges.h"
#include "ql/module.h"
#include "ql/state.h"
#include "ql/xxh64.h"
#include "quor_lumbrel/core/algorithms/tree_hints.h"

#include <cstring>
#include <string>
#include <utility>
#include <optional>

namespace {
namespace nb = nanobind;
using namespace quor::trees;
using quor::trees::float_list;

constexpr const char *kAbstract = "quor_lumbrel.core.algorithms.abstract_decision_tree";

struct State {
    ql::Ref Counter{"Counter", "collections", "Counter"};
    ql::Ref NA{"NA", "pandas", "NA"};
    ql::Ref vecdot{"vecdot", "numpy", "vecdot"};
    ql::Ref BaseDecisionTree{"BaseDecisionTree", kAbstract, "BaseDecisionTree"};
    ql::Ref TreeNode{"TreeNode", kAbstract, "TreeNode"};
    // The library's measures with a native path, told apart by identity.
    ql::Ref kl_divergence{"kl_divergence", "quor_lumbrel.core.measures", "kl_divergence"};
    ql::Ref jensen_shannon_distance{"jensen_shannon_distance", "quor_lumbrel.core.measures", "jensen_shannon_distance"};
    ql::Ref earth_mover_distance{"earth_mover_distance", "quor_lumbrel.core.measures", "earth_mover_distance"};
    // The class this module made, set once by the module body: super() in its
    // methods binds to it as Python's __class__ cell would.
    nb::handle cls;
};
ql::ModuleState<State> S("quor_lumbrel.core.algorithms.concept_drift_decision_tree");

nb::object column_of(nb::handle self, bool y, nb::handle name) {
    nb::object table = self.attr(y ? "y" : "x");
    Py_ssize_t j = ql::as_integer<Py_ssize_t>(self.attr(y ? "y_columns" : "x_columns").attr("index")(name));
    return table[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), j)];
}

const Constraints kSettings = {
    {"continuous", Rule::NamesOrNone}, {"categorical", Rule::NamesOrNone}, {"maximize", Rule::Flag},
    {"threshold", Rule::Real},         {"min_samples", Rule::MinSamples},  {"max_depth", Rule::MaxDepth},
    {"find_most_granular", Rule::Flag}, {"split_on_features", Rule::NamesOrNone}, {"number_of_bins", Rule::Count}};

void init(nb::handle self, nb::object x, nb::object y, nb::object score_feature, nb::object target_feature,
          nb::object measure, nb::object continuous, nb::object categorical, nb::object maximize,
          nb::object threshold, nb::object min_samples, nb::object max_depth, nb::object find_most_granular,
          nb::object split_on_features, nb::object number_of_bins, nb::kwargs kwargs) {
    nb::dict kw = scored_frame_kwargs(x, y, continuous, categorical, threshold, min_samples, max_depth, maximize,
                                      find_most_granular, split_on_features);
    check_parameters(self, kSettings, kw, {{"number_of_bins", number_of_bins}});
    init_base(S.cls, self, kw, kwargs, true);
    self.attr("target_feature") = target_feature;
    self.attr("score_feature") = score_feature;
    self.attr("measure") = measure;
    self.attr("number_of_bins") = number_of_bins;
    self.attr("disjoint_mask") = true;
    nb::object concat = np().attr("concatenate");
    self.attr("_feature_values_all") =
        concat(nb::make_tuple(column_of(self, false, score_feature), column_of(self, true, score_feature)));
    self.attr("_target_values_all") =
        concat(nb::make_tuple(column_of(self, false, target_feature), column_of(self, true, target_feature)));
    self.attr("_edges") = nb::dict();
}

bool is_split_feature(nb::handle self, nb::handle acolumn) {
    if (!ql::truth(super_attr(S.cls, self, "is_split_feature")(acolumn))) return false;
    return !compare(acolumn, self.attr("score_feature"), Py_EQ) && !compare(acolumn, self.attr("target_feature"), Py_EQ);
}

// Classes of a categorical column: every missing cell (None, NaN, pandas'
// NA) is the one class None, and classes sort numbers first, then texts,
// then anything else by its text, None last; a column of text and missing
// values is therefore countable and orderable.
bool missing_cell(nb::handle v) {
    if (v.is_none()) return true;
    if (PyFloat_Check(v.ptr())) return std::isnan(PyFloat_AS_DOUBLE(v.ptr()));
    if (PyUnicode_Check(v.ptr()) || PyLong_Check(v.ptr())) return false;
    if (v.is(S.NA())) return true;
    if (ql::truth(ql::builtin("isinstance")(v, np().attr("floating")))) return std::isnan(ql::to_double(v));
    return false;
}

nb::list class_cells(nb::handle values) {
    nb::list out;
    for (nb::handle v : values) out.append(missing_cell(v) ? nb::none() : nb::borrow(v));
    return out;
}

nb::object class_order() {
    static nb::handle key = ql::function("class_order", "class_order", "quor_lumbrel.core.algorithms.concept_drift_decision_tree",
                                         [](nb::handle v) -> nb::object {
                                             if (v.is_none()) return nb::make_tuple(3, 0);
                                             if (PyUnicode_Check(v.ptr())) return nb::make_tuple(1, v);
                                             if (PyNumber_Check(v.ptr()) && !PyBool_Check(v.ptr()))
                                                 return nb::make_tuple(0, v);
                                             if (PyBool_Check(v.ptr())) return nb::make_tuple(0, v);
                                             return nb::make_tuple(2, ql::to_str(v));
                                         },
                                         nb::arg("v"))
                                .release();
    return nb::borrow(key);
}

nb::object sorted_classes(nb::handle classes) { return ql::builtin("sorted")(classes, nb::arg("key") = class_order()); }

// A counter whose keys are in ascending order.
nb::object sorted_counter(nb::handle counts) {
    nb::object keys = sorted_classes(counts);
    nb::object out = S.Counter()();
    for (nb::handle k : keys) out[k] = counts[k];
    return out;
}

// Quantile edges of the present values of all the data, once per array.
nb::object edges_for(nb::handle self, nb::handle all_values, long long bins) {
    nb::object cache = nb::steal(PyObject_GetAttrString(self.ptr(), "_edges"));
    if (!cache.is_valid()) { PyErr_Clear(); cache = nb::none(); }
    nb::object key = nb::make_tuple(nb::int_((intptr_t)all_values.ptr()), bins);
    const bool own = all_values.is(self.attr("_feature_values_all")) || all_values.is(self.attr("_target_values_all"));
    if (own && !cache.is_none() && ql::contains(cache, key)) return cache[key];
    nb::object values = np().attr("asarray")(all_values, nb::arg("dtype") = np().attr("float64"));
    nb::object present = values[np().attr("logical_not")(np().attr("isnan")(values))];
    nb::list fractions;
    for (long long i = 0; i < bins; ++i) fractions.append(double(i) / double(bins));
    nb::object edges = PyObject_Length(present.ptr()) == 0
                           ? np().attr("full")(bins, np().attr("nan"))
                           : quor::measures::quantile_edges(np(), present, fractions, false);
    if (own && !cache.is_none()) cache[key] = edges;
    return edges;
}

// The bin classes of `values` over the quantile edges of all the data: a
// missing value is a class of its own, after every bin.
nb::object bin_classes(nb::handle self, nb::handle values, nb::handle all_values, long long bins) {
    nb::object edges = edges_for(self, all_values, bins);
    nb::object arr = np().attr("asarray")(values, nb::arg("dtype") = np().attr("float64"));
    return np().attr("where")(np().attr("isnan")(arr), bins + 1, np().attr("digitize")(arr, edges));
}

nb::tuple get_counter_values(nb::handle self, nb::handle values, nb::handle all_values, bool is_categorical) {
    if (is_categorical) {
        nb::list cells = class_cells(values);
        nb::object counts = S.Counter()(cells);
        for (nb::handle v : ql::builtin("set")(class_cells(all_values)))
            if (!ql::contains(counts, v)) counts[v] = 0;
        return nb::make_tuple(sorted_counter(counts), cells);
    }
    const long long bins = ql::to_long(self.attr("number_of_bins"));
    nb::object class_list = bin_classes(self, values, all_values, bins).attr("tolist")();
    return nb::make_tuple(sorted_counter(S.Counter()(class_list)), class_list);
}

// P(target class | feature class) of one row set: rows are target classes,
// columns feature classes, both ascending; a class without rows is a NaN column.
nb::object calculate_conditionals(nb::handle target_counter, nb::handle feature_counter, nb::handle target_values,
                                  nb::handle feature_values) {
    nb::list tcats = ql::checked<nb::list>(sorted_classes(target_counter), "sorted classes");
    nb::list fcats = ql::checked<nb::list>(sorted_classes(feature_counter), "sorted classes");
    const size_t T = tcats.size(), F = fcats.size();
    nb::dict tpos, fpos;
    for (size_t i = 0; i < T; ++i) tpos[tcats[i]] = i;
    for (size_t i = 0; i < F; ++i) fpos[fcats[i]] = i;
    const double nf = double(PyObject_Length(feature_values.ptr()));
    const double nt = double(PyObject_Length(target_values.ptr()));
    std::vector<double> prob(F);
    for (size_t c = 0; c < F; ++c) prob[c] = ql::to_double(feature_counter[fcats[c]]) / nf;
    std::vector<double> m(T * F, 0.0);
    nb::iterator ti = nb::iter(target_values), fi = nb::iter(feature_values);
    for (; ti != nb::iterator::sentinel() && fi != nb::iterator::sentinel(); ++ti, ++fi) {
        const size_t r = ql::as_integer<size_t>(tpos[*ti]), c = ql::as_integer<size_t>(fpos[*fi]);
        m[r * F + c] += 1;
    }
    for (size_t r = 0; r < T; ++r)
        for (size_t c = 0; c < F; ++c) m[r * F + c] = (m[r * F + c] / nt) / prob[c];
    return ql::to_numpy(std::move(m)).attr("reshape")(T, F);
}

// Both counters of one kind hold every class either side holds.
void align(nb::handle a, nb::handle b) {
    for (nb::handle k : ql::to_list(a)) if (!ql::contains(b, k)) b[k] = 0;
    for (nb::handle k : ql::to_list(b)) if (!ql::contains(a, k)) a[k] = 0;
}

bool numeric_array(nb::handle values) {
    std::string kind = nb::cast<std::string>(np().attr("asarray")(values).attr("dtype").attr("kind"));
    if (kind == "f" || kind == "i" || kind == "u" || kind == "b") return true;
    if (kind != "O") return false;
    for (nb::handle v : values)
        if (!PyNumber_Check(v.ptr()) || PyUnicode_Check(v.ptr())) return false;
    return true;
}

// Whether the tree's target values are all numbers, asked once per array of
// them (every search of every node asks; an object array is read a cell at
// a time). The array is held with its answer, so its identity stays its own.
bool numeric_targets(nb::handle self) {
    static std::vector<std::pair<nb::object, bool>> *kept = new std::vector<std::pair<nb::object, bool>>();
    nb::object values = self.attr("_target_values_all");
    for (const auto &[held, numeric] : *kept)
        if (held.is(values)) return numeric;
    const bool numeric = numeric_array(values);
    if (kept->size() >= 8) kept->erase(kept->begin());
    kept->emplace_back(values, numeric);
    return numeric;
}

// ---- one-pass scoring -----------------------------------------------------------------------
//
// The class of every row depends only on all the data, so each row's feature
// and target class is found once per tree; a segment is then two count tables
// (target class x feature class) filled from the rows' class numbers. The
// shares are formed as calculate_conditionals forms them, and the measure
// gets the same lists, so the scores are the same.

struct RowClasses {
    std::vector<int32_t> fx, fy, tx, ty;  // feature and target class per row of x and y
    int32_t F = 0, T = 0;
};

// Class numbers of all rows, in the order of the counters' sorted keys. A
// binned column's are get_counter_values' classes of all the data, read from
// the array they are made in rather than counted (the counts are not asked).
void classes_of(nb::handle self, nb::handle all_values, bool categorical, Py_ssize_t nx, std::vector<int32_t> &x,
                std::vector<int32_t> &y, int32_t &count) {
    std::vector<int32_t> all;
    if (categorical) {
        nb::list cells = class_cells(all_values);
        nb::object keys = sorted_classes(S.Counter()(cells));
        nb::dict pos;
        Py_ssize_t i = 0;
        for (nb::handle k : keys) pos[k] = i++;
        count = int32_t(i);
        for (nb::handle v : cells) all.push_back(ql::as_integer<int32_t>(pos[v]));
    } else {
        const long long bins = ql::to_long(self.attr("number_of_bins"));
        nb::object classes = bin_classes(self, all_values, all_values, bins);
        Buffer b(classes, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT);
        const char f = b.one_format();
        if ((f == 'l' || f == 'q') && b.view.itemsize == Py_ssize_t(sizeof(int64_t))) {
            const auto *at = static_cast<const int64_t *>(b.view.buf);
            all.reserve(b.size());
            for (size_t i = 0; i < b.size(); ++i) {
                if (at[i] < 0 || at[i] > bins + 1) throw nb::value_error("a bin class outside the bins");
                all.push_back(int32_t(at[i]));
            }
        } else {
            for (nb::handle v : classes.attr("tolist")()) all.push_back(ql::as_integer<int32_t>(v));
        }
        count = int32_t(bins) + 2;
    }
    x.assign(all.begin(), all.begin() + nx);
    y.assign(all.begin() + nx, all.end());
}

// The row classes of a tree, shared by the trees that read the same columns:
// a search grows a tree per measure and side of each feature over the same
// two frames, and their classes are the same. They are told apart by the
// typed columns of their score feature and target: trees over frames a
// search shares hold the frames' own, made once for it; any other tree holds
// columns of its own. An entry holds weak references to those, so it serves
// only while each is the object it was made from, and keeps none alive.
struct KeptClasses {
    std::vector<nb::object> refs;  // weak references to what the classes were read from
    long long bins = 0;
    bool feature_cat = false, target_cat = false;
    std::shared_ptr<const RowClasses> classes;
};

// The typed columns of a tree's score feature and target, in x and y.
std::vector<nb::object> class_sources(nb::handle self) {
    std::vector<nb::object> out;
    for (bool y : {false, true}) {
        nb::object columns = self.attr(y ? "y_columns" : "x_columns"), typed = self.attr(y ? "_y_typed" : "_x_typed");
        for (const char *name : {"score_feature", "target_feature"})
            out.push_back(typed[columns.attr("index")(self.attr(name))]);
    }
    return out;
}

std::shared_ptr<const RowClasses> row_classes(nb::handle self, bool feature_cat, bool target_cat) {
    static auto *kept = new std::vector<KeptClasses>();
    std::vector<nb::object> sources = class_sources(self);
    const long long bins = ql::to_long(self.attr("number_of_bins"));
    // what a weak reference refers to, or null once that is gone
    auto referent = [](const nb::object &ref) {
        PyObject *got = nullptr;
        if (PyWeakref_GetRef(ref.ptr(), &got) < 0) PyErr_Clear();
        return nb::steal(got);
    };
    for (auto it = kept->begin(); it != kept->end();) {
        bool here = it->refs.size() == sources.size() && it->bins == bins && it->feature_cat == feature_cat &&
                    it->target_cat == target_cat, gone = false;
        for (size_t i = 0; i < it->refs.size(); ++i) {
            nb::object is = referent(it->refs[i]);
            gone |= !is.is_valid();
            here &= is.is_valid() && i < sources.size() && is.is(sources[i]);
        }
        if (here) return it->classes;
        it = gone ? kept->erase(it) : std::next(it);
    }
    auto rc = std::make_shared<RowClasses>();
    const Py_ssize_t nx = quor::trees::table_length(self, false);
    classes_of(self, self.attr("_feature_values_all"), feature_cat, nx, rc->fx, rc->fy, rc->F);
    classes_of(self, self.attr("_target_values_all"), target_cat, nx, rc->tx, rc->ty, rc->T);
    KeptClasses entry{{}, bins, feature_cat, target_cat, rc};
    for (const nb::object &source : sources) {
        PyObject *ref = PyWeakref_NewRef(source.ptr(), nullptr);
        if (!ref) {
            PyErr_Clear();
            return rc;  // not weakly referable: not kept
        }
        entry.refs.push_back(nb::steal(ref));
    }
    if (kept->size() >= 2) kept->erase(kept->begin());
    kept->push_back(std::move(entry));
    return rc;
}

// Positions as a list of them (or an array of numbers) holds them.
std::vector<Py_ssize_t> listed_rows(nb::handle positions) {
    std::vector<Py_ssize_t> pos;
    if (PyList_Check(positions.ptr())) {
        const Py_ssize_t n = PyList_GET_SIZE(positions.ptr());
        pos.reserve(size_t(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            const Py_ssize_t v = PyLong_AsSsize_t(PyList_GET_ITEM(positions.ptr(), i));  // ql: checked
            if (v == -1 && PyErr_Occurred()) throw nb::python_error();
            pos.push_back(v);
        }
    } else {
        std::vector<double> d;
        as_doubles(positions, d);
        for (double v : d) pos.push_back(Py_ssize_t(v));
    }
    return pos;
}

// The node's row positions in x (or y), as its list x_int_mask (y_int_mask)
// gives them. The list is made on first use from the positions array the
// node was made with; where it is not made yet, that array is read in place:
// every score and every column of a node asked for them, and a list of an
// interpreter integer per row, made once per node and read back each time,
// cost more than the scores of a column of few candidates.
std::vector<Py_ssize_t> node_rows(nb::handle anode, bool y) {
    const char *listed = y ? "y_int_mask" : "x_int_mask";
    if (Py_TYPE(anode.ptr()) == (PyTypeObject *)S.TreeNode().ptr()) {
        nb::object own = nb::getattr(anode, "__dict__", nb::none());
        if (PyDict_Check(own.ptr()) && !PyDict_Contains(own.ptr(), nb::str(listed).ptr())) {
            nb::object made = nb::getattr(anode, y ? "_y_int_positions" : "_x_int_positions", nb::none());
            if (!made.is_none() && nb::isinstance(made, np().attr("ndarray"))) {
                Buffer b(made, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT);
                const char f = b.one_format();
                if ((f == 'l' || f == 'q' || f == 'n') && b.view.itemsize == Py_ssize_t(sizeof(Py_ssize_t))) {
                    const auto *at = static_cast<const Py_ssize_t *>(b.view.buf);
                    return std::vector<Py_ssize_t>(at, at + b.size());
                }
            }
        }
    }
    return listed_rows(anode.attr(listed));
}

// The node's row positions whose flag in `mask` (one per node row) is set.
std::vector<Py_ssize_t> selected_rows(std::vector<Py_ssize_t> pos, nb::handle mask) {
    if (mask.is_none()) return pos;
    nb::object flags = np().attr("ascontiguousarray")(mask, nb::arg("dtype") = ql::builtin("bool"));
    ql::Column col = ql::column(flags);
    const uint8_t *m = static_cast<const uint8_t *>(col.data());
    if (size_t(col.size()) != pos.size()) throw nb::value_error("a segment mask needs one flag per row of the node");
    std::vector<Py_ssize_t> out;
    for (size_t i = 0; i < pos.size(); ++i)
        if (m[i]) out.push_back(pos[i]);
    return out;
}

using quor::kernels::class_shares;
using quor::kernels::kl_value;

// ---- all candidates of a column at once ------------------------------------------------------
//
// The library's three measures, computed as the measure computes them on the
// two share lists, so a batch score equals the per-candidate one.
enum class Measure { None, Kl, Js, Emd };


Measure own_measure(nb::handle measure) {
    if (measure.is(S.kl_divergence())) return Measure::Kl;
    if (measure.is(S.jensen_shannon_distance())) return Measure::Js;
    if (measure.is(S.earth_mover_distance())) return Measure::Emd;
    return Measure::None;
}


// SciPy's wasserstein_distance of two samples of values (no weights): the
// gaps between the two empirical distribution functions and the steps
// between the pooled values, formed natively as SciPy forms them, and their
// dot product by NumPy's own vecdot, which SciPy calls (its summation order
// is the linear algebra library's): here the two lists vecdot is given,
// appended to `gaps` and `steps` (`u`, `v` and `all` hold the sorted values).
void emd_terms(const std::vector<double> &p, const std::vector<double> &q, std::vector<double> &u,
               std::vector<double> &v, std::vector<double> &all, std::vector<double> &gaps, std::vector<double> &steps) {
    u.assign(p.begin(), p.end()), v.assign(q.begin(), q.end());
    std::sort(u.begin(), u.end());
    std::sort(v.begin(), v.end());
    all.assign(u.begin(), u.end());
    all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    for (size_t k = 0; k + 1 < all.size(); ++k) {
        const double ucdf = double(std::upper_bound(u.begin(), u.end(), all[k]) - u.begin()) / double(u.size());
        const double vcdf = double(std::upper_bound(v.begin(), v.end(), all[k]) - v.begin()) / double(v.size());
        gaps.push_back(std::fabs(ucdf - vcdf));
        steps.push_back(all[k + 1] - all[k]);
    }
}

// The distances of many share lists at once, for a column's candidates: the
// terms of each distance formed without the lock, each distinct pair of share
// lists once (the sides of a many-valued column's candidates repeat the same
// few share lists thousands of times; the pairs are told apart by their
// bytes, in a table of their own), and their dot products by NumPy's vecdot
// on one matrix per length of list, row by row the same loop that dots one
// list, so each value is the one vecdot gives the lists alone.
class EmdBatch {
public:
    // The distance of p and q (lists of one length), asked in turn.
    void ask(const std::vector<double> &p, const std::vector<double> &q) {
        const size_t n = p.size();
        const uint64_t h = ql::xxh64::hash(q.data(), n * sizeof(double),
                                           ql::xxh64::hash(p.data(), n * sizeof(double), uint64_t(n)));
        if (2 * (pairs_ + 1) > slots_.size()) grow();
        const size_t mask = slots_.size() - 1;
        size_t at = size_t(h) & mask;
        for (; slots_[at].ticket != kFree; at = (at + 1) & mask) {
            const Slot &s = slots_[at];
            if (s.hash == h && s.n == n && std::equal(p.begin(), p.end(), keys_.begin() + long(s.offset), same_bits) &&
                std::equal(q.begin(), q.end(), keys_.begin() + long(s.offset + n), same_bits)) {
                asked_.push_back(s.ticket);
                return;
            }
        }
        const uint32_t ticket = uint32_t(place_.size());
        slots_[at] = Slot{h, keys_.size(), n, ticket};
        ++pairs_;
        keys_.insert(keys_.end(), p.begin(), p.end());
        keys_.insert(keys_.end(), q.begin(), q.end());
        const size_t length = n + n - (n > 0 ? 1 : 0);
        if (by_length_.size() <= length) by_length_.resize(length + 1);
        Rows &rows = by_length_[length];
        emd_terms(p, q, u_, v_, all_, rows.gaps, rows.steps);
        place_.push_back({length, rows.count++});
        asked_.push_back(ticket);
    }
    // vecdot of every distinct pair (under the lock).
    void dot() {
        std::vector<std::vector<double>> got(by_length_.size());
        for (size_t length = 0; length < by_length_.size(); ++length) {
            Rows &rows = by_length_[length];
            if (rows.count == 0) continue;
            if (rows.gaps.size() != rows.count * length) throw nb::value_error("a distance's terms of another length");
            const nb::object shape = nb::make_tuple(rows.count, length);
            nb::object values = S.vecdot()(ql::to_numpy(std::move(rows.gaps)).attr("reshape")(shape),
                                           ql::to_numpy(std::move(rows.steps)).attr("reshape")(shape));
            as_doubles(values, got[length]);
            if (got[length].size() != rows.count) throw nb::value_error("vecdot gave a value per row");
        }
        value_.resize(place_.size());
        for (size_t k = 0; k < place_.size(); ++k) value_[k] = got[place_[k].first][place_[k].second];
    }
    // The distances in the order they were asked.
    double next() { return value_[asked_.at(taken_++)]; }

private:
    static constexpr uint32_t kFree = UINT32_MAX;
    struct Slot {
        uint64_t hash = 0;
        size_t offset = 0, n = 0;  // the pair's lists in keys_, each of n values
        uint32_t ticket = kFree;
    };
    struct Rows {
        std::vector<double> gaps, steps;  // a row of each per pair, of one length
        size_t count = 0;
    };
    static bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
    void grow() {
        std::vector<Slot> old(std::max<size_t>(64, 2 * slots_.size()));
        old.swap(slots_);
        const size_t mask = slots_.size() - 1;
        for (const Slot &s : old) {
            if (s.ticket == kFree) continue;
            size_t at = size_t(s.hash) & mask;
            while (slots_[at].ticket != kFree) at = (at + 1) & mask;
            slots_[at] = s;
        }
    }
    std::vector<Slot> slots_;
    size_t pairs_ = 0;
    std::vector<double> keys_, u_, v_, all_;
    std::vector<Rows> by_length_;
    std::vector<std::pair<size_t, size_t>> place_;  // per ticket: its length and row
    std::vector<uint32_t> asked_;
    std::vector<double> value_;
    size_t taken_ = 0;
};

nb::object score_natively(nb::handle self, nb::handle anode, nb::handle masked_segments, bool feature_cat,
                          bool target_cat) {
    require_node_mask(self, anode, false);
    require_node_mask(self, anode, true);
    std::shared_ptr<const RowClasses> held = row_classes(self, feature_cat, target_cat);
    const RowClasses &rc = *held;
    nb::object xm_o = masked_segments.is_none() ? nb::object(nb::none()) : nb::object(masked_segments[0]);
    nb::object ym_o = masked_segments.is_none() ? nb::object(nb::none()) : nb::object(masked_segments[1]);
    std::vector<Py_ssize_t> rx = selected_rows(node_rows(anode, false), xm_o);
    std::vector<Py_ssize_t> ry = selected_rows(node_rows(anode, true), ym_o);
    if (rx.empty() || ry.empty()) return nb::none();
    const size_t T = size_t(rc.T), F = size_t(rc.F);
    std::vector<double> cx(T * F, 0), cy(T * F, 0), fx(F, 0), fy(F, 0);
    std::vector<uint8_t> target_seen(T, 0);
    for (Py_ssize_t r : rx) {
        cx[size_t(rc.tx[size_t(r)]) * F + size_t(rc.fx[size_t(r)])] += 1, fx[size_t(rc.fx[size_t(r)])] += 1;
        target_seen[size_t(rc.tx[size_t(r)])] = 1;
    }
    for (Py_ssize_t r : ry) {
        cy[size_t(rc.ty[size_t(r)]) * F + size_t(rc.fy[size_t(r)])] += 1, fy[size_t(rc.fy[size_t(r)])] += 1;
        target_seen[size_t(rc.ty[size_t(r)])] = 1;
    }
    // categorical targets keep every class of the whole data, binned ones the classes either side holds
    if (target_cat) std::fill(target_seen.begin(), target_seen.end(), 1);
    const double nxr = double(rx.size()), nyr = double(ry.size());
    nb::object measure = self.attr("measure");
    const Measure kind = own_measure(measure);
    std::vector<double> pv, qv;
    if (kind != Measure::None) {
        // the library's measures natively, the score of the type the measure gives
        // (SciPy's distance a NumPy float, the others the interpreter's)
        EmdBatch batch;
        std::vector<double> values;
        for (size_t c = 0; c < F; ++c) {
            if (fx[c] == 0 || fy[c] == 0) continue;
            class_shares(cx.data(), cy.data(), fx.data(), fy.data(), target_seen.data(), T, F, c, nxr, nyr, pv, qv);
            if (kind == Measure::Emd) batch.ask(pv, qv), values.push_back(0.0);
            else values.push_back(kind == Measure::Kl ? kl_value(pv, qv) : ql_measures::js_of_shares(pv.data(), qv.data(), pv.size()));
        }
        if (values.empty()) return nb::none();
        if (kind == Measure::Emd) {
            batch.dot();
            for (double &v : values) v = batch.next();
        }
        double best = values[0];
        for (double v : values)
            if (!(best > v)) best = v;
        return kind == Measure::Emd ? nb::object(np().attr("float64")(best)) : nb::object(nb::float_(best));
    }
    nb::object score = nb::float_(0.0);
    bool compared = false;
    for (size_t c = 0; c < F; ++c) {
        if (fx[c] == 0 || fy[c] == 0) continue;
        class_shares(cx.data(), cy.data(), fx.data(), fy.data(), target_seen.data(), T, F, c, nxr, nyr, pv, qv);
        nb::object d = value_of(measure(float_list(pv), float_list(qv)));
        if (!compared || !compare(score, d, Py_GT)) score = d;
        compared = true;
    }
    return compared ? score : nb::object(nb::none());
}

// The "<=" sides of a float64 split column on either frame, swept off its
// typed column at the node's rows: the numbers the accessors hand out, where
// the frames' tables are objects, as an interpreter float a row (each node
// of each tree made an array of them for every numeric column, then read it
// back). False for a column of any other type.
bool float_sides(nb::handle self, nb::handle anode, nb::handle feature, nb::handle candidates, Sides &sx, Sides &sy) {
    std::vector<double> cand;
    if (!keeps_hooks(self, S.BaseDecisionTree(), {"_typed_rows"}) || !as_doubles(candidates, cand)) return false;
    for (bool y : {false, true}) {
        nb::object at = self.attr("_typed_rows")(anode, feature, y);
        if (at.is_none()) return false;
        FloatView column(at[0]);
        NodeRows rows;
        if (!column.ok || !rows.read(at[1], column.size())) return false;
        ql::NoGilFor nogil(rows.n);
        (y ? sy : sx) = quor::kernels::sweep_at(column.data(), rows.pos, rows.n, cand, true);
    }
    return true;
}

nb::object score_candidates(nb::handle self, nb::handle anode, nb::handle feature, nb::handle values,
                            nb::handle candidates, const char *symbol) {
    if (!sweepable(self, S.cls, {"score_split", "_score_masked_segment", "get_counter_values", "calculate_conditionals"}) ||
        !keeps_accessors(self, S.BaseDecisionTree()))
        return nb::none();
    const Measure kind = own_measure(self.attr("measure"));
    if (kind == Measure::None) return nb::none();
    const bool continuous = std::string(symbol) == "<=";
    // a float column from its typed columns, a text column of shared frames from
    // its codes, any other through its values
    Sides sx, sy;
    if (continuous ? !float_sides(self, anode, feature, candidates, sx, sy)
                   : !coded_sides(self, anode, feature, candidates, sx, sy)) {
        sx = sweep_any(values, candidates, continuous);
        if (!sx.ok) return nb::none();
        sy = sweep_any(self.attr("get_y_masked_feature")(anode, feature), candidates, continuous);
    }
    if (!sy.ok || sy.candidates != sx.candidates) return nb::none();
    nb::object sf = self.attr("score_feature");
    const bool feature_cat = ql::truth(self.attr("is_categorical")(sf));
    const bool target_cat = feature_cat || !numeric_targets(self);
    std::shared_ptr<const RowClasses> held = row_classes(self, feature_cat, target_cat);
    const RowClasses &rc = *held;
    require_node_mask(self, anode, false);
    require_node_mask(self, anode, true);
    std::vector<Py_ssize_t> rx = node_rows(anode, false), ry = node_rows(anode, true);
    if (rx.size() != sx.bucket.size() || ry.size() != sy.bucket.size()) return nb::none();
    const size_t T = size_t(rc.T), F = size_t(rc.F);
    const quor::kernels::ClassRows classes{rc.fx.data(), rc.tx.data(), rc.fy.data(), rc.ty.data(), F, T};
    std::vector<long long> nls, nrs;
    std::vector<std::optional<double>> lefts, rights;
    // Every candidate's two scores with `distance` on each pair of share lists:
    // a category split's from the node's counts less each candidate's rows,
    // a continuous split's from the tables of its sides.
    auto score_all = [&](auto &&distance) {
        nls.clear(), nrs.clear(), lefts.clear(), rights.clear();
        if (!continuous) {
            quor::kernels::concept_category_scores(sx, sy, rx, ry, classes, target_cat, distance, nls, nrs, lefts,
                                                   rights);
            return;
        }
        quor::kernels::concept_sides(sx, sy, rx, ry, classes, continuous,
                                     [&](size_t, long long nl, long long nr, const double *lx, const double *ly,
                                         const double *rxt, const double *ryt) {
                                         nls.push_back(nl), nrs.push_back(nr);
                                         lefts.push_back(quor::kernels::table_score(lx, ly, T, F, target_cat, distance));
                                         rights.push_back(quor::kernels::table_score(rxt, ryt, T, F, target_cat, distance));
                                     });
    };
    if (kind == Measure::Emd) {
        // the terms without the lock, their dot products NumPy's under it,
        // the scores from those without it again
        EmdBatch batch;
        {
            ql::NoGilFor nogil(rx.size() + ry.size());
            score_all([&](const std::vector<double> &p, const std::vector<double> &q) {
                batch.ask(p, q);
                return 0.0;
            });
        }
        batch.dot();
        ql::NoGilFor nogil(rx.size() + ry.size());
        score_all([&](const std::vector<double> &, const std::vector<double> &) { return batch.next(); });
    } else {
        ql::NoGilFor nogil(rx.size() + ry.size());
        score_all([&](const std::vector<double> &p, const std::vector<double> &q) {
            return kind == Measure::Kl ? kl_value(p, q) : ql_measures::js_of_shares(p.data(), q.data(), p.size());
        });
    }
    const long long m = min_samples_of(self);
    const bool larger = ql::truth(self.attr("maximize"));
    nb::list out;
    for (size_t i = 0; i < nls.size(); ++i)
        out.append(choose_side(score_or_none(lefts[i]), score_or_none(rights[i]), nls[i], nrs[i], m, larger));
    return out;
}

nb::object score_masked_segment(nb::handle self, nb::handle anode, nb::handle masked_segments) {
    nb::object sf = self.attr("score_feature"), tf = self.attr("target_feature");
    if (sweepable(self, S.cls, {"get_counter_values", "calculate_conditionals"}) &&
        keeps_accessors(self, S.BaseDecisionTree())) {
        const bool feature_cat = ql::truth(self.attr("is_categorical")(sf));
        const bool target_cat = feature_cat || !numeric_targets(self);
        return score_natively(self, anode, masked_segments, feature_cat, target_cat);
    }
    nb::object rf = self.attr("get_x_masked_feature")(anode, sf), rt = self.attr("get_x_masked_feature")(anode, tf);
    nb::object cf = self.attr("get_y_masked_feature")(anode, sf), ct = self.attr("get_y_masked_feature")(anode, tf);
    if (!masked_segments.is_none()) {
        nb::object bool_t = ql::builtin("bool");
        nb::object rm = np().attr("asarray")(masked_segments[0], nb::arg("dtype") = bool_t);
        nb::object cm = np().attr("asarray")(masked_segments[1], nb::arg("dtype") = bool_t);
        rf = rf[rm], rt = rt[rm], cf = cf[cm], ct = ct[cm];
    }
    // An empty side has no conditional distribution at all.
    if (PyObject_Length(rf.ptr()) == 0 || PyObject_Length(cf.ptr()) == 0) return nb::none();
    const bool feature_cat = ql::truth(self.attr("is_categorical")(sf));
    // A target that is not numeric can only be counted by category.
    const bool target_cat = feature_cat || !numeric_array(self.attr("_target_values_all"));
    nb::object get = self.attr("get_counter_values");
    nb::object rtc = get(rt, self.attr("_target_values_all"), target_cat);
    nb::object ctc = get(ct, self.attr("_target_values_all"), target_cat);
    nb::object rfc = get(rf, self.attr("_feature_values_all"), feature_cat);
    nb::object cfc = get(cf, self.attr("_feature_values_all"), feature_cat);
    align(rtc[0], ctc[0]);
    align(rfc[0], cfc[0]);
    nb::object cond = self.attr("calculate_conditionals");
    nb::object base_cp = cond(rtc[0], rfc[0], rtc[1], rfc[1]);
    nb::object comp_cp = cond(ctc[0], cfc[0], ctc[1], cfc[1]);
    const bool dbg = debugging(self);
    if (dbg) {
        log_debug(self, ql::to_str(base_cp));
        log_debug(self, ql::to_str(comp_cp));
    }
    const Py_ssize_t F = ql::as_integer<Py_ssize_t>(base_cp.attr("shape")[1]);
    nb::object measure = self.attr("measure"), isnan = np().attr("isnan");
    nb::object score = nb::float_(0.0);
    bool compared = false;
    for (Py_ssize_t c = 0; c < F; ++c) {
        nb::object col = nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), c);
        nb::object a = base_cp[col], b = comp_cp[col];
        if (ql::truth(isnan(a).attr("any")()) || ql::truth(isnan(b).attr("any")())) continue;
        nb::object d;
        try {
            d = value_of(measure(a.attr("tolist")(), b.attr("tolist")()));
        } catch (nb::python_error &) {
            if (dbg) {
                log_debug(self, cat({nb::str("base cp shape = "), base_cp.attr("shape")}));
                log_debug(self, cat({nb::str("comp cp shape = "), comp_cp.attr("shape")}));
                log_debug(self, ql::to_str(base_cp));
                log_debug(self, ql::to_str(comp_cp));
            }
            throw;
        }
        if (c == 0 || !compare(score, d, Py_GT)) score = d;
        compared = true;
    }
    return compared ? score : nb::object(nb::none());  // none: no class had rows on both sides
}

nb::object calculate_score(nb::handle self, nb::handle anode) {
    nb::object score = self.attr("_score_masked_segment")(anode);
    if (score.is_none() && ql::to_long(anode.attr("parent_index")) < 0 && PyObject_Length(self.attr("nodes").ptr()) <= 1)
        throw nb::value_error(kRootUnmeasured);
    return score;
}

nb::object score_split(nb::handle self, nb::handle anode, nb::handle split_feature, nb::handle split_function,
                       nb::handle split_value, nb::handle split_symbol) {
    nb::object bool_t = ql::builtin("bool");
    nb::object xs = self.attr("get_x_masked_feature")(anode, split_feature);
    nb::object ys = self.attr("get_y_masked_feature")(anode, split_feature);
    nb::object xl = np().attr("asarray")(split_function(xs, split_value), nb::arg("dtype") = bool_t);
    nb::object yl = np().attr("asarray")(split_function(ys, split_value), nb::arg("dtype") = bool_t);
    nb::object xr = right_flags(xs, xl, split_symbol), yr = right_flags(ys, yl, split_symbol);
    const long long nl = count_true(xl), nr = count_true(xr);
    nb::object left = self.attr("_score_masked_segment")(anode, nb::make_tuple(xl, yl));
    nb::object right = self.attr("_score_masked_segment")(anode, nb::make_tuple(xr, yr));
    log_split_scores(self, self.attr("score_feature"), split_feature, split_symbol, split_value, nl, nr, left, right,
                     "  members, not ");
    return choose_side(left, right, nl, nr, min_samples_of(self), ql::truth(self.attr("maximize")));
}

bool stop_split(nb::handle self, nb::handle anode) {
    if (ql::truth(super_attr(S.cls, self, "stop_split")(anode))) return true;
    return compare(anode.attr("score"), nb::float_(0.0), Py_EQ);
}

nb::str get_title(nb::handle self) {
    return cat({nb::str("Concept Drift for feature "), self.attr("score_feature"), nb::str(" RCA Decision Tree")});
}

}  // namespace

QL_MODULE("quor_lumbrel.core.algorithms.concept_drift_decision_tree", m) {
    nb::object base = ql::imp(kAbstract).attr("QuorBaseDecisionTree");
    nb::object kl = ql::imp("quor_lumbrel.core.measures").attr("kl_divergence");
    ql::Class c("QuorConceptDriftDecisionTree", m);
    c.bases({base}).doc(
        "Mask tree that finds the segments where the distribution of `target_feature` given `score_feature` "
        "changed between the reference rows `x` and the current rows `y`.\n\n"
        "Per class of `score_feature` (its categories, or `number_of_bins` quantile bins of all the data) the "
        "conditional distributions of the target on both sides are compared by `measure` (by default "
        "`kl_divergence`); a segment scores the largest difference. Segments past `threshold` are findings.");
    c.method("__init__", &init, nb::arg("self"), nb::arg("x"), nb::arg("y"), nb::arg("score_feature"),
             nb::arg("target_feature"), nb::arg("measure") = kl, nb::arg("continuous") = nb::none(),
             nb::arg("categorical") = nb::none(), nb::arg("maximize") = true, nb::arg("threshold") = 0.5,
             nb::arg("min_samples") = 2, nb::arg("max_depth") = -1, nb::arg("find_most_granular") = false,
             nb::arg("split_on_features") = nb::none(), nb::arg("number_of_bins") = 10, nb::arg("kwargs"));
    c.method("is_split_feature", &is_split_feature, nb::arg("self"), nb::arg("acolumn"),
        "Whether the tree may split on the column `acolumn`: neither `score_feature` nor `target_feature`.");
    c.method("get_counter_values", &get_counter_values, nb::arg("self"), nb::arg("values"), nb::arg("all_values"),
             nb::arg("is_categorical") = true,
                 "The classes of `values` counted, with every class of `all_values` present (as a Counter in class "
                 "order), and the class of each value.\n\nA categorical column's classes are its values (every "
                 "missing cell the one class None); a continuous one's are the `number_of_bins` quantile bins of "
                 "`all_values`, a missing value a class after them.");
    c.static_method("calculate_conditionals", &calculate_conditionals, nb::arg("target_counter"),
                    nb::arg("feature_counter"), nb::arg("target_values"), nb::arg("feature_values"),
                        "The conditional probabilities P(target class | feature class) of one row set: a matrix with "
                        "a row per target class and a column per feature class, both ascending, from their counters "
                        "and the classes of each row.");
    c.method("_score_masked_segment", &score_masked_segment, nb::arg("self"), nb::arg("anode"),
             nb::arg("masked_segments") = nb::none());
    c.method("calculate_score", &calculate_score, nb::arg("self"), nb::arg("anode"));
    declare_candidate_scorer(c, &score_candidates);
    declare_split_hook(c, &score_split);
    c.method("stop_split", &stop_split, nb::arg("self"), nb::arg("anode"),
        "Whether node `anode` is grown no further: as the scored tree stops, or where its drift is 0.");
    c.method("get_title", &get_title, nb::arg("self"), "The title of the tree: concept drift for its `score_feature`.");
    c.attr("_parameter_constraints", constraints_table(kSettings));
    S.cls = c.build().release();
    nb::getattr(S.cls, "calculate_score").attr("__doc__") = "Returns a score for this node.";
    m.attr("QuorConceptDriftDecisionTree") = S.cls;
    quor::trees::fill_mask_tree_hints(m);
}
