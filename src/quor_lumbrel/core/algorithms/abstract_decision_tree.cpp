// quor_lumbrel.core.algorithms.abstract_decision_tree: the mask tree.
//
// A greedy binary tree over the rows of two frames, each node a boolean row
// mask. Subclasses score segments and splits (calculate_score, score_split,
// ...), so growth and search reach every hook through the tree object; what
// the library owns runs natively:
//   - one typed copy per column, made once, so mixed frames (whose to_numpy()
//     is an object array) are still searched and masked as numbers;
//   - one sort per masked column gives its distinct values and all its
//     quantiles (the same linear interpolation NumPy uses, bit for bit);
//   - child masks are the parent's mask and the split test in one pass;
//   - the four row accessors share process-wide 32-entry memos keyed by
//     identity, as the scorers ask for the same node column per candidate.
// Debug lines are formatted only when the tree's logger would emit them.
#include "quor_lumbrel/core/algorithms/tree_engine.h"
#include "kernels/drift_ks.h"
#include "ql/checked.h"
#include "ql/columns.h"
#include "ql/kernel_glue.h"
#include "ql/module.h"
#include "ql/state.h"
#include "ql/xxh64.h"
#include "quor_lumbrel/core/algorithms/tree_hints.h"
#include "quor_lumbrel/core/algorithms/numeric_node.h"

#include <cmath>
#include <cstring>
#include <unordered_set>
#include <iterator>
#include <list>
#include <optional>
#include <thread>
#include <map>
#include <memory>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {
namespace nb = nanobind;
using namespace quor::trees;

constexpr const char *kMod = "quor_lumbrel.core.algorithms.abstract_decision_tree";

nb::handle g_TreeNode, g_base, g_base_accessor, g_quor_better;
struct State {
    ql::Ref np{"np", "numpy"};
    ql::Ref SegmentSummary{"SegmentSummary", "quor_lumbrel.core.algorithms.segment_types", "SegmentSummary"};
    ql::Ref guess_cont_cat_col{"guess_cont_cat_col", "quor_lumbrel.core.utils", "guess_cont_cat_col"};
    ql::Ref log{"log", [] { return ql::imp("logging").attr("getLogger")(kMod); }};
    ql::Ref QuorBaseDecisionTree{"QuorBaseDecisionTree", kMod, "QuorBaseDecisionTree"};
};
ql::ModuleState<State> S("quor_lumbrel.core.algorithms.abstract_decision_tree");

nb::handle g_eq, g_ne, g_le, g_gt;

// ---- row accessors and their memos ----------------------------------------------------

// Trees growing at this moment (a root-cause search grows several side by
// side): the memos below keep room for each one's nodes, so that trees
// taking turns do not push out one another's entries.
size_t growing_trees = 0;
size_t per_growing(size_t entries) { return entries * std::max<size_t>(1, growing_trees); }

// What the split search asks of each column of a tree being grown (is it a
// split column, categorical, continuous): the same answers at every node,
// asked once per tree. An entry is there while its tree grows.
enum : uint8_t { kSplitColumn = 1, kCategoricalColumn = 2, kContinuousColumn = 4 };
struct ColumnOrder;
struct TreeKinds {
    nb::object columns;  // the tree's list of column labels they answer for, once asked
    std::vector<uint8_t> kind;
    // Per column of the tree's typed list `typed`, its kept float64 view and
    // kept order once looked up (the same at every node): valid while what
    // frames keep is not forgotten (`generation`).
    nb::object typed;
    uint64_t generation = 0;
    std::vector<const FloatView *> views;
    std::vector<const ColumnOrder *> orders;
    // and the kept view of the comparison's typed column of its label, in
    // the tree's comparison lists `y_columns` and `y_typed`
    nb::object y_columns, y_typed;
    std::vector<const FloatView *> y_views;
    std::vector<uint8_t> looked;  // bit 1: view looked up, bit 2: order looked up, bit 4: comparison view
};
// Counts the times what frames keep was forgotten.
uint64_t kept_generation = 1;
std::unordered_map<PyObject *, TreeKinds> &growing_kinds() {
    static auto *kept = new std::unordered_map<PyObject *, TreeKinds>();
    return *kept;
}

// One least-recently-used memo per accessor, shared by every tree: entries
// hold their tree and node, so an identity key never matches a later object.
struct MemoEntry {
    nb::object tree, node, feature, result;
};
struct Memo {
    std::list<MemoEntry> entries;  // most recently used first
};
Memo *memos() {
    static Memo *m = new Memo[4];  // never destroyed: entries hold Python objects
    return m;
}

bool same_feature(nb::handle a, nb::handle b) {
    if (a.is(b)) return true;
    if (a.is_none() || b.is_none()) return false;
    if (Py_TYPE(a.ptr()) != Py_TYPE(b.ptr())) {
        // lru_cache keys compare by equality, and 1 == 1.0 share a key
        if (!PyNumber_Check(a.ptr()) || !PyNumber_Check(b.ptr())) return false;
    }
    int eq = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (eq < 0) throw nb::python_error();
    return eq;
}

template <typename F>
nb::object memoised(int which, nb::handle tree, nb::handle node, nb::handle feature, F &&compute) {
    auto &entries = memos()[which].entries;
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->tree.is(tree) && it->node.is(node) && same_feature(it->feature, feature)) {
            entries.splice(entries.begin(), entries, it);
            return entries.front().result;
        }
    }
    nb::object result = compute();
    entries.push_front(MemoEntry{nb::borrow(tree), nb::borrow(node), nb::borrow(feature), result});
    while (entries.size() > per_growing(32)) entries.pop_back();
    return result;
}

bool is_bool_array(nb::handle a) {
    if (quor::trees::plain_ndarray(a)) {
        // a plain array: its buffer tells dtype and dimensions (asked of every node's masks)
        Buffer b(a, PyBUF_RECORDS_RO);
        if (b.ok) return b.view.ndim == 1 && b.view.format && b.view.format[0] == '?' && !b.view.format[1];
    }
    return nb::isinstance(a, S.np().attr("ndarray")) &&
           nb::cast<std::string>(a.attr("dtype").attr("kind")) == "b" && ql::as_integer<int>(a.attr("ndim")) == 1;
}

// np.flatnonzero of flags one byte a row (a byte other than 0 is true),
// counted and written natively: an intp array of the true rows, ascending.
// Each node reads its masks' rows so, under the lock: the writing pass tests
// sixteen flags at a time and writes only the true ones' places.
nb::object flag_positions(const uint8_t *flags, size_t n) {
    size_t count = 0;
    for (size_t i = 0; i < n; ++i) count += flags[i] != 0;
    nb::object out = S.np().attr("empty")(count, nb::arg("dtype") = S.np().attr("intp"));
    Buffer to(out, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS);
    if (!to.ok) throw nb::python_error();
    auto *into = static_cast<Py_ssize_t *>(to.view.buf);
    size_t k = 0, i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(flags + i));
        for (unsigned bits = ~unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero))) & 0xFFFFu; bits; bits &= bits - 1)
            into[k++] = Py_ssize_t(i + unsigned(__builtin_ctz(bits)));
    }
#endif
    for (; i < n; ++i)
        if (flags[i]) into[k++] = Py_ssize_t(i);
    return out;
}

// Whether a boolean array's buffer is its flags, one byte a row, contiguous.
bool bool_flags(const Buffer &b) { return b.one_format() == '?' && b.view.itemsize == 1; }

// Positions of the true entries, ascending, as an intp array (by the element's truth value).
nb::object positions_of(nb::handle mask) {
    if (nb::isinstance(mask, S.np().attr("ndarray"))) {
        Buffer flags(mask, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT);
        if (bool_flags(flags)) return flag_positions(static_cast<const uint8_t *>(flags.view.buf), flags.size());
    }
    if (is_bool_array(mask)) return S.np().attr("flatnonzero")(mask);
    nb::object arr = S.np().attr("asarray")(mask);
    if (nb::cast<std::string>(arr.attr("dtype").attr("kind")) == "O") {
        nb::list idx;
        Py_ssize_t i = 0;
        for (nb::handle v : mask) {
            if (ql::truth(v)) idx.append(i);
            ++i;
        }
        return S.np().attr("asarray")(idx, nb::arg("dtype") = S.np().attr("intp"));
    }
    return S.np().attr("flatnonzero")(arr);
}

// The row positions of a node's boolean mask, kept for the node's next
// columns: the search asks for every column of a node in turn, each through
// flatnonzero otherwise. An entry holds its tree, node and mask object and a
// copy of the mask's flags, and serves only while the node still holds that
// mask object with exactly those flags: a mask replaced or changed in place
// is read anew.
struct PositionsEntry {
    nb::object tree, node, mask, positions;
    bool y = false;
    std::vector<uint8_t> flags;
};
std::list<PositionsEntry> &positions_memo() {
    static auto *m = new std::list<PositionsEntry>();  // never destroyed: entries hold Python objects
    return *m;
}

// Drops what the memos hold of `tree`: once it is grown its nodes' arrays
// serve no later tree, and each entry would keep the tree, its nodes and
// their columns alive until 32 later lookups pushed it out.
// The entries are moved out first and released last, so that nothing their
// release runs can meet a memo half pruned.
void forget_memos_of(nb::handle tree) {
    auto take = [&](auto &entries, auto &gone) {
        for (auto it = entries.begin(); it != entries.end();) {
            auto next = std::next(it);
            if (it->tree.is(tree)) gone.splice(gone.end(), entries, it);
            it = next;
        }
    };
    std::list<MemoEntry> memo_gone;
    std::list<PositionsEntry> positions_gone;
    for (int which = 0; which < 4; ++which) take(memos()[which].entries, memo_gone);
    take(positions_memo(), positions_gone);
    for (auto hook : quor::trees::tree_grown_hooks()) hook(tree);
}

// Whether `positions` (an intp array) are the true rows of `flags`, in
// order: as many as the flags hold, each one flagged, ascending and inside.
bool positions_of_flags(nb::handle positions, const uint8_t *flags, size_t n) {
    if (!quor::trees::plain_ndarray(positions)) return false;
    Buffer at(positions, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT);
    const char f = at.one_format();
    if ((f != 'l' && f != 'q') || at.view.itemsize != Py_ssize_t(sizeof(Py_ssize_t))) return false;
    const auto *p = static_cast<const Py_ssize_t *>(at.view.buf);
    const size_t k = at.size();
    size_t count = 0;
    for (size_t i = 0; i < n; ++i) count += flags[i] != 0;
    if (count != k) return false;
    Py_ssize_t last = -1;
    for (size_t i = 0; i < k; ++i) {
        if (p[i] <= last || size_t(p[i]) >= n || !flags[p[i]]) return false;
        last = p[i];
    }
    return true;
}

// `mask`: a 1-d boolean ndarray. The positions the node made of its mask
// when it was made serve while they are still the mask's true rows (each
// node's rows are read for its score, its columns and its comparison side).
nb::object bool_positions(nb::handle self, nb::handle anode, nb::handle mask, bool y) {
    Buffer flags(mask, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT);
    if (!bool_flags(flags)) return S.np().attr("flatnonzero")(mask);
    const auto *bytes = static_cast<const uint8_t *>(flags.view.buf);
    const size_t n = size_t(flags.view.len);
    {
        nb::object made = nb::steal(PyObject_GetAttrString(anode.ptr(), y ? "_y_int_positions" : "_x_int_positions"));
        if (!made.is_valid()) PyErr_Clear();
        else if (positions_of_flags(made, bytes, n)) return made;
    }
    auto &entries = positions_memo();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (!it->tree.is(self) || !it->node.is(anode) || it->y != y || !it->mask.is(mask)) continue;
        if (it->flags.size() == n && std::memcmp(it->flags.data(), bytes, n) == 0) {
            entries.splice(entries.begin(), entries, it);
            return entries.front().positions;
        }
        entries.erase(it);
        break;
    }
    nb::object positions = flag_positions(bytes, n);
    entries.push_front(PositionsEntry{nb::borrow(self), nb::borrow(anode), nb::borrow(mask), positions, y,
                                      std::vector<uint8_t>(bytes, bytes + n)});
    while (entries.size() > per_growing(8)) entries.pop_back();
    return positions;
}

// The node's row positions in x (or y); a mask that is not one flag per row
// of the table is refused (an empty one selects no row).
nb::object node_positions(nb::handle self, nb::handle anode, bool y) {
    require_node_mask(self, anode, y);
    nb::object mask = anode.attr(y ? "y_mask" : "x_mask");
    if (is_bool_array(mask)) return bool_positions(self, anode, mask, y);
    return S.np().attr("asarray")(anode.attr(y ? "y_int_mask" : "x_int_mask"), nb::arg("dtype") = S.np().attr("intp"));
}

}  // namespace

// The values byte for byte, so the result is take's.
nb::object quor::trees::gather(nb::handle column, nb::handle positions) {
    {
        Buffer col(column, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT), at(positions, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT);
        const bool plain = col.ok && at.ok && col.view.ndim == 1 && at.view.ndim == 1 &&
                           at.view.itemsize == Py_ssize_t(sizeof(Py_ssize_t)) && col.view.format &&
                           std::strchr("?bBhHiIlLqQefd", col.view.format[0]) && col.view.format[1] == 0 &&
                           nb::isinstance(column, S.np().attr("ndarray"));
        if (plain) {
            const Py_ssize_t rows = col.view.shape[0], n = at.view.shape[0];
            const auto *pos = static_cast<const Py_ssize_t *>(at.view.buf);
            bool inside = true;
            for (Py_ssize_t k = 0; k < n; ++k) inside &= pos[k] >= 0 && pos[k] < rows;
            if (inside) {
                nb::object out = S.np().attr("empty")(n, nb::arg("dtype") = column.attr("dtype"));
                Buffer to(out, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS);
                if (!to.ok) throw nb::python_error();
                const char *from = static_cast<const char *>(col.view.buf);
                char *dst = static_cast<char *>(to.view.buf);
                auto copy = [&](auto word) {
                    using W = decltype(word);
                    for (Py_ssize_t k = 0; k < n; ++k) std::memcpy(dst + k * Py_ssize_t(sizeof(W)), from + pos[k] * Py_ssize_t(sizeof(W)), sizeof(W));
                };
                switch (col.view.itemsize) {
                case 1: copy(uint8_t{}); break;
                case 2: copy(uint16_t{}); break;
                case 4: copy(uint32_t{}); break;
                case 8: copy(uint64_t{}); break;
                default: return column.attr("take")(positions);
                }
                return out;
            }
        }
    }
    return column.attr("take")(positions);
}

namespace {

// A tree's column lists are looked up once per column and node: a wide
// table would pay a scan of the list each time. The first place of each name
// of the last lists looked up (under the lock, shared by the threads); a
// list is known by the names it holds, object for object (each tree makes
// its own list of the same frame's labels, and a search grows thousands of
// trees), and a place found is checked against the list as it is now (the
// name there), else the list's own index() answers, as it does for a list of
// repeated or unhashable names.
struct ColumnPlaces {
    nb::tuple names;  // the list's names when its places were made (held, so no other object takes their addresses)
    nb::dict at;
    bool holds(PyObject *list) const {
        const Py_ssize_t n = PyTuple_GET_SIZE(names.ptr());
        return PyList_GET_SIZE(list) == n &&
               (n == 0 || std::memcmp(((PyListObject *)list)->ob_item, ((PyTupleObject *)names.ptr())->ob_item,
                                      size_t(n) * sizeof(PyObject *)) == 0);
    }
};

constexpr size_t kKeptColumnLists = 64;

std::vector<ColumnPlaces> &column_places() {
    static std::vector<ColumnPlaces> *kept = new std::vector<ColumnPlaces>();
    return *kept;
}

// The places of the names of the list `columns`, or nothing where the list's
// own index() must answer.
nb::object places_of(nb::handle columns) {
    auto &kept = column_places();
    for (auto k = kept.rbegin(); k != kept.rend(); ++k)
        if (k->holds(columns.ptr())) return k->at;
    nb::tuple names = nb::steal<nb::tuple>(PyList_AsTuple(columns.ptr()));
    if (!names.is_valid()) throw nb::python_error();
    nb::dict at;
    for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(names.ptr()); ++j) {
        PyObject *name = PyTuple_GET_ITEM(names.ptr(), j);  // ql: checked (j below the size)
        const int seen = PyDict_Contains(at.ptr(), name);
        if (seen != 0) {  // a repeated name, or one without a hash
            PyErr_Clear();
            return nb::object();
        }
        at[nb::handle(name)] = nb::int_(j);
    }
    if (kept.size() >= std::max(kKeptColumnLists, per_growing(2))) kept.erase(kept.begin());
    kept.push_back(ColumnPlaces{std::move(names), at});
    return at;
}

}  // namespace

nb::object quor::trees::column_places_of(nb::handle columns) {
    if (!PyList_CheckExact(columns.ptr())) return nb::object();
    return places_of(columns);
}

namespace {

Py_ssize_t column_index(nb::handle columns, nb::handle feature) {
    if (feature.is_none()) return 0;
    if (PyList_CheckExact(columns.ptr()) && PyList_GET_SIZE(columns.ptr()) >= 32) {
        const Py_ssize_t n = PyList_GET_SIZE(columns.ptr());
        nb::object at = places_of(columns);
        PyObject *found = at.is_valid() ? PyDict_GetItemWithError(at.ptr(), feature.ptr()) : nullptr;
        if (found && PyList_GET_SIZE(columns.ptr()) == n) {
            const Py_ssize_t j = PyLong_AsSsize_t(found);
            nb::object there = nb::borrow(PyList_GET_ITEM(columns.ptr(), j));  // ql: checked (a place below the size)
            if (there.is(feature) || PyObject_RichCompareBool(there.ptr(), feature.ptr(), Py_EQ) == 1) return j;
        }
        PyErr_Clear();
    }
    return ql::as_integer<Py_ssize_t>(columns.attr("index")(feature));
}

// Column j of x (or y) as the accessors and masks read it: the typed copy
// when the table is not an object array, so values keep the table's dtype.
nb::object tree_table(nb::handle self, bool y);

// (An object table's column of other cells than numbers is its typed copy,
// which holds the same cells, read without the table.)
nb::object table_column(nb::handle self, bool y, Py_ssize_t j) {
    nb::object table = nb::getattr(self, y ? "_y_table" : "_x_table", nb::none());
    const bool object = table.is_none() ? ql::truth(self.attr(y ? "_y_object_table" : "_x_object_table"))
                                        : nb::cast<std::string>(table.attr("dtype").attr("kind")) == "O";
    nb::object typed = self.attr(y ? "_y_typed" : "_x_typed")[nb::int_(j)];
    if (!object) return typed;
    // its numbers boxed, as the table holds them (to_numpy() of a mixed frame
    // boxes each numeric block with astype(object))
    if (table.is_none()) return ql::dtype_kind(typed) == 'O' ? typed : typed.attr("astype")("O");
    return table[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), j)];
}

// The column's cells at `positions`, as gather(table_column(...)) gives
// them: a numeric column of an object table that was not kept boxed at those
// rows alone.
nb::object table_cells_at(nb::handle self, bool y, Py_ssize_t j, nb::handle positions) {
    if (nb::getattr(self, y ? "_y_table" : "_x_table", nb::none()).is_none() &&
        ql::truth(self.attr(y ? "_y_object_table" : "_x_object_table"))) {
        nb::object typed = self.attr(y ? "_y_typed" : "_x_typed")[nb::int_(j)];
        if (ql::dtype_kind(typed) != 'O') return gather(typed, positions).attr("astype")("O");
    }
    return gather(table_column(self, y, j), positions);
}

nb::object masked_feature(nb::handle self, nb::handle anode, nb::handle afeature, bool y) {
    return memoised(y ? 2 : 0, self, anode, afeature, [&] {
        Py_ssize_t j = column_index(self.attr(y ? "y_columns" : "x_columns"), afeature);
        return table_cells_at(self, y, j, node_positions(self, anode, y));
    });
}

nb::object masked_rows(nb::handle self, nb::handle anode, bool y) {
    return memoised(y ? 3 : 1, self, anode, nb::none(), [&] {
        return tree_table(self, y).attr("take")(node_positions(self, anode, y), nb::arg("axis") = 0);
    });
}

nb::object get_x_masked_feature(nb::handle self, nb::handle anode, nb::object afeature) {
    return masked_feature(self, anode, afeature, false);
}
nb::object get_y_masked_feature(nb::handle self, nb::handle anode, nb::object afeature) {
    return masked_feature(self, anode, afeature, true);
}
// The typed column of a masked feature and the node's rows in it, for a
// native reader that needs no copy of the values: the accessor's values, as
// numbers where the accessor hands out the object cells of a numeric column
// (an object table's typed copy of it holds the same numbers).
nb::object typed_rows(nb::handle self, nb::handle anode, nb::handle afeature, bool y) {
    Py_ssize_t j = column_index(self.attr(y ? "y_columns" : "x_columns"), afeature);
    nb::object column = self.attr(y ? "_y_typed" : "_x_typed")[nb::int_(j)];
    return nb::make_tuple(column, node_positions(self, anode, y));
}

nb::object get_x_masked(nb::handle self, nb::handle anode) { return masked_rows(self, anode, false); }
nb::object get_y_masked(nb::handle self, nb::handle anode) { return masked_rows(self, anode, true); }

// ---- nodes -------------------------------------------------------------------------------

void node_init(nb::handle self, nb::object x_mask, nb::object y_mask, nb::object depth, nb::object segment_name,
               nb::kwargs) {
    if (x_mask.is_none()) x_mask = nb::list();
    if (y_mask.is_none()) y_mask = x_mask;
    nb::object x_int = positions_of(x_mask);
    nb::object y_int = y_mask.is(x_mask) ? x_int : positions_of(y_mask);
    self.attr("x_mask") = x_mask;
    self.attr("y_mask") = y_mask;
    // x_int_mask and y_int_mask: lists made on first use from these (a search reads none)
    self.attr("_x_int_positions") = x_int;
    self.attr("_y_int_positions") = y_int;
    self.attr("child_indices") = nb::list();
    self.attr("parent_index") = -1;
    self.attr("score") = nb::none();
    self.attr("segment_name") = segment_name;
    self.attr("number_of_samples") = nb::int_(PyObject_Length(x_int.ptr()));
    self.attr("depth") = depth;
}

bool node_isleaf(nb::handle self) { return PyObject_Length(self.attr("child_indices").ptr()) == 0; }

// ---- tree construction ---------------------------------------------------------------------

// The cells of an object column (a contiguous array the caller made) that
// are equal texts made one object, the first cell of each text: to_numpy()
// of a text column held in Arrow buffers makes a new str for every cell
// (some 15 MB for 320,000 short texts), which the typed copy would hold for
// a whole search where a code column holds a few thousand texts. The cells
// keep their values; only exact str cells are shared, anything else is left
// as it is. A column of mostly distinct texts is left once that shows.
void share_equal_texts(nb::handle column) {
    nb::object data = column.attr("__array_interface__")["data"];
    if (ql::truth(data[1])) return;  // read-only
    auto **cells = reinterpret_cast<PyObject **>(uintptr_t(ql::as_integer<uint64_t>(data[0])));
    const Py_ssize_t n = PyObject_Length(column.ptr());
    if (n < 2 || !cells) return;
    struct Text {
        PyObject *first;
        int kind;
        Py_ssize_t length;
        const void *bytes;
        bool operator==(const Text &o) const {
            return kind == o.kind && length == o.length && std::memcmp(bytes, o.bytes, size_t(length) * size_t(kind)) == 0;
        }
    };
    struct TextHash {
        size_t operator()(const Text &t) const {
            return size_t(ql::xxh64::hash(t.bytes, size_t(t.length) * size_t(t.kind), uint64_t(t.kind)));
        }
    };
    std::unordered_set<Text, TextHash> seen;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *c = cells[i];
        if (!c || !PyUnicode_CheckExact(c)) continue;
        const Text t{c, int(PyUnicode_KIND(c)), PyUnicode_GET_LENGTH(c), PyUnicode_DATA(c)};
        auto [at, made] = seen.insert(t);
        if (made) {
            if (seen.size() > size_t(n / 2) + 1) return;  // mostly distinct: nothing to gain
            continue;
        }
        if (at->first == c) continue;
        Py_INCREF(at->first);
        cells[i] = at->first;
        Py_DECREF(c);
    }
}

// One contiguous column per frame column: numbers stay numbers even when the
// frame's to_numpy() had to fall back to objects; equal texts of an object
// column share one object.
nb::list typed_columns(nb::handle frame, nb::handle table) {
    nb::list out;
    const bool object_table = nb::cast<std::string>(table.attr("dtype").attr("kind")) == "O";
    const Py_ssize_t ncols = ql::as_integer<Py_ssize_t>(table.attr("shape")[1]);
    nb::object iloc = frame.attr("iloc");
    for (Py_ssize_t j = 0; j < ncols; ++j) {
        nb::object col = table[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), j)];
        if (object_table) {
            nb::object own = iloc[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), j)].attr("to_numpy")();
            std::string kind = nb::cast<std::string>(own.attr("dtype").attr("kind"));
            if (kind == "f" || kind == "i" || kind == "u" || kind == "b") col = own;
        }
        nb::object typed = S.np().attr("ascontiguousarray")(col);
        if (ql::dtype_kind(typed) == 'O') {
            // (in an array of its own: a view may be the frame's own block)
            if (!typed.attr("base").is_none()) typed = typed.attr("copy")();
            share_equal_texts(typed);
        }
        out.append(typed);
    }
    return out;
}

// Frames a caller shares among the trees it grows (a root-cause search grows
// one tree per feature, measure and side over the same two frames, which it
// does not change meanwhile): id -> (frame, table, typed columns), made by
// the first tree. A frame counts only while it is the registered object.
nb::dict &shared_frames() {
    static nb::dict *d = new nb::dict();
    return *d;
}

// ---- candidates kept across the trees of one search ---------------------------------------

// A root-cause search grows many trees over the same shared frames: every
// root holds all rows, and trees that split alike reach the same rows again.
// A column's candidates at a set of rows follow from its values there (and,
// for cuts, the quantile step) alone, so while frames are shared they are
// kept per row set: each is sorted out once per search, not once per tree.
// Entries hold the typed column they were made from, so an id is never
// matched by a later object; they go when the last frame stops being shared.
struct KeptCandidates {
    nb::object column;          // the typed column
    bool split = false;         // at least two distinct values
    std::vector<double> cuts;   // continuous: the cuts
    nb::object uniques;         // categorical: the distinct values, as the column's dtype
};
using CandidatesKey = std::tuple<PyObject *, bool, uint64_t>;
struct CandidatesKeyHash {
    size_t operator()(const CandidatesKey &k) const {
        const uint64_t a = uint64_t(reinterpret_cast<uintptr_t>(std::get<0>(k))) ^ (std::get<1>(k) ? 0x9e3779b97f4a7c15ull : 0);
        return size_t((a * 0xff51afd7ed558ccdull) ^ (std::get<2>(k) * 0xc4ceb9fe1a85ec53ull));
    }
};
struct RowSet {
    std::vector<uint32_t> rows;  // the positions, four bytes each (a set of rows past 2^32 is not kept)
    // (column, continuous, quantile step's bits) -> candidates, looked up for
    // every split column of every node search at these rows
    std::unordered_map<CandidatesKey, KeptCandidates, CandidatesKeyHash> columns;
    // Each column of one typed table (`numeric_typed`, its list) at these rows
    // as a numeric node search found it, for one quantile step: its float64
    // values and its cuts kept above (none: no split). A later search over
    // the same table reads its split columns off this, where it holds all of
    // them, in place of looking each one up (every tree of a search meets the
    // roots' rows, and trees that split alike meet others).
    struct Numeric {
        const double *x = nullptr;                  // null: not known
        const std::vector<double> *cuts = nullptr;  // null: no split
    };
    nb::object numeric_typed;
    uint64_t numeric_step = 0;
    std::vector<Numeric> numeric;
    // At a root (every row), each of them's buckets over its cuts, once kept,
    // for the first table and step read off it at a root (made once: the
    // searches sweeping meanwhile hold places in it).
    std::vector<quor::trees::KeptSweeps> numeric_sweeps;
    nb::object sweeps_typed;
    uint64_t sweeps_step = 0;
};
// A float64 typed column's rows in ascending order of their values (NaN
// last), made once while frames are shared: a large node's values come out
// sorted by walking it and keeping the node's rows, in place of a sort.
// `usable` is false for a column holding -0.0, whose place among the zeros
// only NumPy's own sort decides.
struct ColumnOrder {
    nb::object column;
    std::vector<int32_t> rows;
    std::vector<double> values;  // the column's values in that order
    bool usable = false;
};
// A typed column's text codes, or none when it is not a text column; the
// entry holds the column, so its id is never matched by a later object.
struct KeptText {
    nb::object column;
    std::shared_ptr<const TextCodes> codes;
};
// The candidates a node search named from a coded column, with their codes
// (the entry holds the array, so its id is not matched by a later object).
struct NamedCandidates {
    nb::object candidates;
    std::shared_ptr<const TextCodes> codes;
    std::vector<int32_t> named;  // per candidate, its code (codes->count: NaN)
    std::thread::id thread;      // the thread whose node search named them
};
struct KeptRowSets {
    std::unordered_multimap<size_t, std::shared_ptr<RowSet>> sets;
    size_t rows = 0;     // positions held over all sets
    size_t entries = 0;  // columns' candidates held over all sets
    std::unordered_map<PyObject *, std::shared_ptr<ColumnOrder>> orders;
    std::unordered_map<PyObject *, KeptText> texts;
    // typed column -> its float64 view (the entry holds the column, so its
    // id is never matched by a later object)
    std::unordered_map<PyObject *, std::pair<nb::object, std::unique_ptr<const FloatView>>> views;
    // The current node search's named candidates, and each pair of coded
    // columns' code translation (from a code of the first to one of the second).
    std::vector<NamedCandidates> named;
    std::map<std::pair<const TextCodes *, const TextCodes *>, std::vector<int32_t>> translations;
    std::vector<int32_t> translated;  // the last translated candidates
};
KeptRowSets &kept_row_sets() {
    static auto *k = new KeptRowSets();  // never destroyed: entries hold Python objects
    return *k;
}
// Room for the row sets met first, which are those met again most (the
// roots, shared by every tree, and their first splits), also over a few
// hundred thousand rows; past it, new row sets are sorted as they come. Held
// for the whole search, four bytes a row: 8 MB.
constexpr size_t kKeptRowsCap = size_t(1) << 21;
// And for the candidates of the columns at them (an entry is some 150 bytes):
// a search of many features over many columns meets about as many row sets
// as its trees have nodes, so what the row sets hold would otherwise grow
// with the features times the columns. The roots' entries, made first, stay.
constexpr size_t kKeptEntriesCap = size_t(1) << 19;

// Keeps `c` at `key`; the entry made, or null where none was (an entry made
// meanwhile, by a tree beside this one, holds the same candidates and may be
// read in place: it stays; or the cap is reached).
KeptCandidates *keep_candidates(RowSet &rows, const std::tuple<PyObject *, bool, uint64_t> &key, KeptCandidates &&c) {
    KeptRowSets &k = kept_row_sets();
    if (rows.columns.count(key) || k.entries >= kKeptEntriesCap) return nullptr;
    ++k.entries;
    return &rows.columns.emplace(key, std::move(c)).first->second;
}

// The distinct values of a shared frame's column, as each tree's categories
// start from them: (id of the frame, column) -> (frame, values).
nb::dict &kept_levels() {
    static nb::dict *d = new nb::dict();
    return *d;
}

// The set of col.unique() of column `name` of `frame`, taken once while the
// frame is shared (its values kept as a list: iterating an Arrow-backed
// column's values goes through the interpreter one value at a time).
nb::object shared_level_set(nb::handle frame, nb::handle name, nb::handle col) {
    auto set_of = [](nb::handle values) {
        nb::object set = nb::steal(PySet_New(values.ptr()));
        if (!set.is_valid()) throw nb::python_error();
        return set;
    };
    nb::object id = nb::int_((intptr_t)frame.ptr());
    PyObject *shared = PyDict_GetItemWithError(shared_frames().ptr(), id.ptr());
    if (!shared && PyErr_Occurred()) throw nb::python_error();
    if (!shared || !nb::handle(shared)[0].is(frame)) return set_of(col.attr("unique")());
    nb::object key = nb::make_tuple(id, name);
    PyObject *kept = PyDict_GetItemWithError(kept_levels().ptr(), key.ptr());
    if (kept) return set_of(nb::handle(kept)[1]);
    if (PyErr_Occurred()) throw nb::python_error();
    nb::object levels = nb::steal(PySequence_List(col.attr("unique")().ptr()));
    if (!levels.is_valid()) throw nb::python_error();
    kept_levels()[key] = nb::make_tuple(frame, levels);
    return set_of(levels);
}

// What every tree made over a shared frame reads off its columns: their
// labels, the numeric ones and the dated ones. A wide frame's labels are
// read one by one through the interpreter (an Arrow-backed index makes each
// anew), several times per tree: a search of a tree per feature over many
// columns read them features times columns times over. id of the frame ->
// (frame, labels, numeric labels, {label: "date" or "duration"}).
nb::dict &kept_frame_labels() {
    static nb::dict *d = new nb::dict();
    return *d;
}

struct FrameLabels {
    nb::object labels, numeric, dated;  // a list, a list, a dict
};

FrameLabels frame_labels_of(nb::handle frame) {
    FrameLabels out;
    out.labels = ql::to_list(frame.attr("columns"));
    out.numeric = ql::to_list(frame.attr("select_dtypes")(nb::arg("include") = S.np().attr("number")).attr("columns"));
    nb::dict dated;
    for (nb::handle pair : frame.attr("dtypes").attr("items")()) {
        const std::string kind = nb::cast<std::string>(nb::str(pair[nb::int_(1)].attr("kind")));
        if (kind == "M" || kind == "m") dated[pair[nb::int_(0)]] = nb::str(kind == "M" ? "date" : "duration");
    }
    out.dated = std::move(dated);
    return out;
}

nb::object list_copy(nb::handle list) {
    PyObject *c = PySequence_List(list.ptr());
    if (!c) throw nb::python_error();
    return nb::steal(c);
}

// The kept labels of a shared frame (made on first use), or nothing when the
// frame is not shared.
std::optional<FrameLabels> kept_labels(nb::handle frame) {
    nb::object id = nb::int_((intptr_t)frame.ptr());
    PyObject *shared = PyDict_GetItemWithError(shared_frames().ptr(), id.ptr());
    if (!shared && PyErr_Occurred()) throw nb::python_error();
    if (!shared || !nb::handle(shared)[0].is(frame)) return std::nullopt;
    PyObject *kept = PyDict_GetItemWithError(kept_frame_labels().ptr(), id.ptr());
    if (!kept && PyErr_Occurred()) throw nb::python_error();
    if (kept && nb::handle(kept)[0].is(frame)) {
        nb::handle k(kept);
        return FrameLabels{k[1], k[2], k[3]};
    }
    FrameLabels made = frame_labels_of(frame);
    kept_frame_labels()[id] = nb::make_tuple(frame, made.labels, made.numeric, made.dated);
    return made;
}

// The frame's labels, numeric and dated labels as a tree reads them, taken
// once while the frame is shared; the lists handed out are the tree's own.
FrameLabels frame_labels(nb::handle frame) {
    std::optional<FrameLabels> got = kept_labels(frame);
    if (!got) return frame_labels_of(frame);
    return FrameLabels{list_copy(got->labels), list_copy(got->numeric), got->dated};
}

// The frame's labels alone, as a list of the tree's own.
nb::object frame_label_list(nb::handle frame) {
    std::optional<FrameLabels> got = kept_labels(frame);
    return got ? list_copy(got->labels) : nb::object(ql::to_list(frame.attr("columns")));
}

// The searches reading the kept entries in place (quor::trees::KeptReading),
// and whether the frames stopped being shared meanwhile.
size_t kept_readers = 0;
bool forget_waiting = false;

// The bytes the kept sweeps hold, under the most they may.
size_t kept_sweep_bytes = 0;
constexpr size_t kMostKeptSweepBytes = size_t(64) << 20;

void forget_kept_candidates() {
    if (kept_readers > 0) {
        forget_waiting = true;
        return;
    }
    forget_waiting = false;
    ++kept_generation;
    kept_sweep_bytes = 0;
    kept_levels().clear();
    kept_frame_labels().clear();
    KeptRowSets &k = kept_row_sets();
    // What the row sets and orders hold (tens of megabytes on a wide table)
    // is let go without the lock, once their interpreter objects have gone
    // under it: the trees of another search may be growing meanwhile. An
    // entry that someone else still holds goes under the lock, as it comes.
    std::vector<std::shared_ptr<RowSet>> sets;
    std::vector<std::shared_ptr<ColumnOrder>> orders;
    sets.reserve(k.sets.size()), orders.reserve(k.orders.size());
    for (auto &[hash, set] : k.sets) {
        if (set.use_count() != 1) continue;
        set->numeric_typed = nb::object(), set->sweeps_typed = nb::object();
        for (auto &[key, kept] : set->columns) kept.column = nb::object(), kept.uniques = nb::object();
        sets.push_back(std::move(set));
    }
    for (auto &[column, order] : k.orders) {
        if (order.use_count() != 1) continue;
        order->column = nb::object();
        orders.push_back(std::move(order));
    }
    k.sets.clear();
    k.rows = 0;
    k.entries = 0;
    k.orders.clear();
    k.texts.clear();
    k.views.clear();
    k.named.clear();
    k.translations.clear();
    if (PyGILState_Check()) {  // (last: nothing kept is touched off the lock)
        nb::gil_scoped_release off;
        sets.clear(), orders.clear();
    }
}

}  // namespace

TypedView quor::trees::typed_view(nb::handle typed) {
    TypedView out;
    if (PyDict_GET_SIZE(shared_frames().ptr()) == 0) {
        out.own = std::make_unique<const FloatView>(typed);
        out.view = out.own.get();
        return out;
    }
    auto &views = kept_row_sets().views;
    auto it = views.find(typed.ptr());
    if (it == views.end())
        it = views.emplace(typed.ptr(), std::make_pair(nb::borrow(typed), std::make_unique<const FloatView>(typed))).first;
    out.view = it->second.second.get();
    return out;
}

bool quor::trees::take_sweeps_room(size_t bytes) {
    if (kept_sweep_bytes + bytes > kMostKeptSweepBytes) return false;
    kept_sweep_bytes += bytes;
    return true;
}

quor::trees::KeptReading::KeptReading() { ++kept_readers; }
quor::trees::KeptReading::~KeptReading() {
    if (--kept_readers == 0 && forget_waiting && PyDict_GET_SIZE(shared_frames().ptr()) == 0) forget_kept_candidates();
}

namespace {

// The kept order of a float64 typed column `typed` (contiguous, fewer than
// 2^31 rows), made on first use; null when frames are not shared.
std::shared_ptr<ColumnOrder> column_order(nb::handle typed) {
    if (PyDict_GET_SIZE(shared_frames().ptr()) == 0) return nullptr;
    KeptRowSets &k = kept_row_sets();
    auto it = k.orders.find(typed.ptr());
    if (it != k.orders.end()) return it->second;
    auto made = std::make_shared<ColumnOrder>();
    made->column = nb::borrow(typed);
    Buffer b(typed, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT);
    if (b.one_format() == 'd' && b.size() < size_t(INT32_MAX)) {
        const auto *v = static_cast<const double *>(b.view.buf);
        const size_t n = b.size();
        bool negative_zero = false;
        for (size_t i = 0; i < n; ++i) negative_zero |= v[i] == 0 && std::signbit(v[i]);
        if (!negative_zero) {
            made->rows.resize(n);
            for (size_t i = 0; i < n; ++i) made->rows[i] = int32_t(i);
            std::sort(made->rows.begin(), made->rows.end(), [v](int32_t a, int32_t b) {
                const double x = v[a], y = v[b];
                return x < y || (x == x && y != y);  // NaN last
            });
            made->values.resize(n);
            for (size_t i = 0; i < n; ++i) made->values[i] = v[made->rows[i]];
            made->usable = true;
        }
    }
    k.orders.emplace(typed.ptr(), made);
    return made;
}

// The same, read in place by a search (valid while a KeptReading lives): no
// count of its readers, which every column of every node moved.
const ColumnOrder *kept_column_order(nb::handle typed) {
    if (PyDict_GET_SIZE(shared_frames().ptr()) == 0) return nullptr;
    const auto &orders = kept_row_sets().orders;
    auto it = orders.find(typed.ptr());
    if (it != orders.end()) return it->second.get();
    return column_order(typed).get();
}


// The codes of an object column whose cells are all exact texts or missing
// (None, NaN); null for any other column.
std::shared_ptr<const TextCodes> code_texts(nb::handle typed) {
    nb::object cells = object_cells(typed);
    if (!cells.is_valid()) return nullptr;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(cells.ptr());
    if (n >= Py_ssize_t(INT32_MAX)) return nullptr;
    PyObject **item = PySequence_Fast_ITEMS(cells.ptr());
    auto made = std::make_shared<TextCodes>();
    made->column = nb::borrow(typed);
    made->codes.resize(size_t(n));
    nb::list texts;  // in order of first appearance, then sorted
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *v = item[i];
        if (v == Py_None || (PyFloat_Check(v) && std::isnan(PyFloat_AS_DOUBLE(v)))) {
            made->codes[size_t(i)] = -1;
            continue;
        }
        if (!PyUnicode_CheckExact(v)) return nullptr;
        PyObject *at = PyDict_GetItemWithError(made->index.ptr(), v);
        if (at) {
            made->codes[size_t(i)] = int32_t(PyLong_AsLong(at));
            continue;
        }
        if (PyErr_Occurred()) throw nb::python_error();
        made->codes[size_t(i)] = int32_t(PyList_GET_SIZE(texts.ptr()));
        made->index[nb::handle(v)] = nb::int_(PyList_GET_SIZE(texts.ptr()));
        texts.append(nb::handle(v));
    }
    const size_t count = size_t(PyList_GET_SIZE(texts.ptr()));
    nb::list ordered = nb::steal<nb::list>(PySequence_List(texts.ptr()));
    if (PyList_Sort(ordered.ptr()) < 0) throw nb::python_error();
    std::vector<int32_t> rank(count);
    made->levels = S.np().attr("empty")(count + 1, nb::arg("dtype") = "O");
    nb::dict index;
    for (size_t r = 0; r < count; ++r) {
        nb::handle text = PyList_GET_ITEM(ordered.ptr(), Py_ssize_t(r));  // ql: own (the sorted copy of our list)
        const size_t first = size_t(PyLong_AsLong(PyDict_GetItem(made->index.ptr(), text.ptr())));
        rank[first] = int32_t(r);
        made->levels[nb::int_(r)] = text;
        index[text] = nb::int_(r);
    }
    made->levels[nb::int_(count)] = nb::float_(std::nan(""));
    made->index = index;
    for (int32_t &c : made->codes) c = c < 0 ? int32_t(count) : rank[size_t(c)];
    made->count = count;
    return made;
}

// The kept row set of these positions (intp, ascending), made when there is
// room; null when frames are not shared or the positions cannot be read.
std::shared_ptr<RowSet> row_set_of(nb::handle positions) {
    if (PyDict_GET_SIZE(shared_frames().ptr()) == 0) return nullptr;
    Buffer at(positions, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT);
    if (!at.ok || at.view.ndim != 1 || at.view.itemsize != Py_ssize_t(sizeof(Py_ssize_t))) return nullptr;
    const auto *pos = static_cast<const Py_ssize_t *>(at.view.buf);
    const size_t n = size_t(at.view.shape[0]);
    const size_t h = std::hash<std::string_view>{}(std::string_view(static_cast<const char *>(at.view.buf), n * sizeof(Py_ssize_t)));
    KeptRowSets &k = kept_row_sets();
    auto [lo, hi] = k.sets.equal_range(h);
    auto same = [pos, n](const std::vector<uint32_t> &rows) {
        if (rows.size() != n) return false;
        bool equal = true;
        for (size_t i = 0; i < n; ++i) equal &= uint64_t(rows[i]) == uint64_t(pos[i]);
        return equal;
    };
    for (auto it = lo; it != hi; ++it)
        if (same(it->second->rows)) return it->second;
    if (k.rows + n > kKeptRowsCap) return nullptr;
    for (size_t i = 0; i < n; ++i)
        if (pos[i] < 0 || uint64_t(pos[i]) > UINT32_MAX) return nullptr;  // kept as four bytes a row
    auto made = std::make_shared<RowSet>();
    made->rows.assign(pos, pos + n);
    k.rows += n;
    k.sets.emplace(h, made);
    return made;
}

void share_frames(nb::handle frames, bool on) {
    for (nb::handle f : frames) {
        nb::object key = nb::int_((intptr_t)f.ptr());
        if (on) shared_frames()[key] = nb::make_tuple(f, nb::none(), nb::none());
        else if (shared_frames().contains(key)) PyDict_DelItem(shared_frames().ptr(), key.ptr());
    }
    if (PyDict_GET_SIZE(shared_frames().ptr()) == 0) forget_kept_candidates();
}

// The frame's table (its to_numpy()) and typed columns. While the frame is
// shared its typed columns are made once and its table is not kept: a mixed
// frame's table holds an object a cell (each number of a numeric column
// boxed), some 150 MB for 320,000 rows of a dozen columns, and the trees
// read the typed columns (a text column's typed copy holds the table's very
// cells). It is made again where it is asked for (`x`, `y`, the accessors of
// an object table's numeric cells), the same cells of the same unchanged
// frame, and kept then for the other trees. Shared entries: (frame, table or
// None, typed columns or None, whether the table is an object table).
struct FrameTables {
    nb::object table;  // None while not made
    nb::object typed;
    bool object = false;
};

FrameTables frame_tables(nb::handle frame) {
    nb::object key = nb::int_((intptr_t)frame.ptr());
    nb::object entry = shared_frames().contains(key) ? nb::object(shared_frames()[key]) : nb::object();
    const bool shared = entry.is_valid() && entry[0].is(frame);
    if (shared && !entry[2].is_none()) return {entry[1], entry[2], ql::truth(entry[3])};
    nb::object table = frame.attr("to_numpy")();
    nb::object typed = typed_columns(frame, table);
    const bool object = nb::cast<std::string>(table.attr("dtype").attr("kind")) == "O";
    if (!shared) return {table, typed, object};
    shared_frames()[key] = nb::make_tuple(frame, nb::none(), typed, nb::bool_(object));
    return {nb::none(), typed, object};
}

// The table of `frame` where it was not kept: kept now while the frame is
// shared, so the trees beside this one read the same table.
nb::object table_again(nb::handle frame) {
    nb::object key = nb::int_((intptr_t)frame.ptr());
    nb::object entry = shared_frames().contains(key) ? nb::object(shared_frames()[key]) : nb::object();
    const bool shared = entry.is_valid() && entry[0].is(frame);
    if (shared && !entry[1].is_none()) return entry[1];
    nb::object table = frame.attr("to_numpy")();
    if (shared && !entry[2].is_none()) shared_frames()[key] = nb::make_tuple(frame, table, entry[2], entry[3]);
    return table;
}

// A tree's table `x` (or `y`): the one it was given or made, or the shared
// frame's, made on first use.
nb::object tree_table(nb::handle self, bool y) {
    nb::object table = nb::getattr(self, y ? "_y_table" : "_x_table", nb::none());
    if (!table.is_none()) return table;
    nb::object source = nb::getattr(self, y ? "_y_source" : "_x_source", nb::none());
    if (source.is_none()) return table;
    table = table_again(source);
    self.attr(y ? "_y_table" : "_x_table") = table;
    return table;
}

void set_tree_table(nb::handle self, bool y, nb::handle table) {
    self.attr(y ? "_y_table" : "_x_table") = table;
    self.attr(y ? "_y_source" : "_x_source") = nb::none();
}

// The settings of the two bases and what each may hold (a subclass that adds
// settings declares its own table).
const Constraints kBaseSettings = {
    {"min_samples", Rule::MinSamples}, {"max_depth", Rule::MaxDepth}, {"disjoint_mask", Rule::Flag}};
const Constraints kScoredSettings = {
    {"continuous", Rule::NamesOrNone}, {"categorical", Rule::NamesOrNone}, {"threshold", Rule::Real},
    {"min_samples", Rule::MinSamples}, {"max_depth", Rule::MaxDepth},      {"maximize", Rule::Flag},
    {"find_most_granular", Rule::Flag}, {"split_on_features", Rule::NamesOrNone}};

void tree_init(nb::handle self, nb::object x, nb::object y, nb::object min_samples, nb::object max_depth,
               nb::object disjoint_mask, nb::kwargs) {
    nb::dict settings;
    settings["min_samples"] = min_samples, settings["max_depth"] = max_depth, settings["disjoint_mask"] = disjoint_mask;
    check_parameters(self, kBaseSettings, settings);
    FrameTables xt = frame_tables(x), yt = frame_tables(y);
    for (bool is_y : {false, true}) {
        const FrameTables &t = is_y ? yt : xt;
        self.attr(is_y ? "_y_table" : "_x_table") = t.table;
        self.attr(is_y ? "_y_source" : "_x_source") = t.table.is_none() ? nb::borrow(is_y ? y : x) : nb::none();
        self.attr(is_y ? "_y_object_table" : "_x_object_table") = nb::bool_(t.object);
        self.attr(is_y ? "_y_length" : "_x_length") = nb::int_(PyObject_Length((is_y ? y : x).ptr()));
    }
    nb::object x_typed = xt.typed, y_typed = yt.typed;
    self.attr("x_columns") = frame_label_list(x);
    self.attr("y_columns") = frame_label_list(y);
    self.attr("nodes") = nb::list();
    self.attr("min_samples") = min_samples;
    self.attr("max_depth") = max_depth;
    self.attr("disjoint_mask") = disjoint_mask;
    if (xt.table.is_none()) {
        self.attr("number_of_samples") = self.attr("_x_length");
        self.attr("number_of_features") = nb::int_(PyObject_Length(x_typed.ptr()));
    } else {
        nb::object shape = xt.table.attr("shape");
        self.attr("number_of_samples") = shape[0];
        self.attr("number_of_features") = shape[1];
    }
    self.attr("logger") = logger_for(self);
    self.attr("_x_typed") = x_typed;
    self.attr("_y_typed") = y_typed;
}

// ---- best-split search ----------------------------------------------------------------------

// Distinct values and quantile cut points of one masked column, from one sort.
struct Sorted {
    bool native = false;
    Py_ssize_t distinct = 0;       // NaN counts as one value
    nb::object uniques;            // ascending, NaN last
    std::vector<double> present;   // the non-missing values, ascending, as doubles
};

// `v` is the column sorted by NumPy (its vectorised sort puts NaN last); one
// pass gives the distinct values (kept only when `uniques`: a continuous
// column needs their count alone) and the present values for the quantiles.
template <typename T>
Sorted sort_native(nb::handle arr, const ql::Strided<T> &v, bool uniques) {
    Sorted s;
    s.native = true;
    Py_ssize_t n = v.size();
    bool has_nan = false;
    if constexpr (std::is_floating_point_v<T>) {
        while (n > 0 && v[n - 1] != v[n - 1]) { --n; has_nan = true; }
    }
    std::vector<T> uniq;
    s.present.resize(size_t(n));
    Py_ssize_t distinct = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        T x = v[i];
        s.present[size_t(i)] = double(x);
        if (i == 0 || v[i - 1] != x) {
            ++distinct;
            if (uniques) uniq.push_back(x);
        }
    }
    s.distinct = distinct + (has_nan ? 1 : 0);
    if (!uniques) return s;
    if constexpr (std::is_floating_point_v<T>)
        if (has_nan) uniq.push_back(std::numeric_limits<T>::quiet_NaN());
    s.uniques = ql::to_numpy(std::move(uniq)).attr("astype")(arr.attr("dtype"), nb::arg("copy") = false);
    return s;
}

// The distinct cells of an object column, sorted: np.sort(np.unique(arr))
// for a column of texts, without sorting every row (sorting Python strings is
// slow). Missing cells (None, NaN) are one value, NaN, placed last as the
// numeric columns place it; other cells sort numbers first, then texts, then
// the rest by their text, where NumPy cannot order a mix. A null object for
// any other column.
nb::object object_uniques(nb::handle arr) {
    if (nb::cast<std::string>(arr.attr("dtype").attr("kind")) != "O" || ql::as_integer<int>(arr.attr("ndim")) != 1)
        return nb::object();
    nb::object cells = nb::steal(PySequence_Fast(arr.attr("tolist")().ptr(), "a column"));
    if (!cells.is_valid()) throw nb::python_error();
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(cells.ptr());
    PyObject **item = PySequence_Fast_ITEMS(cells.ptr());
    nb::object seen = nb::steal(PySet_New(nullptr));
    bool texts = true, missing = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *v = item[i];
        if (v == Py_None || (PyFloat_Check(v) && std::isnan(PyFloat_AS_DOUBLE(v)))) {
            missing = true;
            continue;
        }
        texts = texts && PyUnicode_CheckExact(v);
        if (PySet_Add(seen.ptr(), v) < 0) throw nb::python_error();
    }
    if (texts && !missing) {
        nb::object levels = S.np().attr("empty")(PySet_GET_SIZE(seen.ptr()), nb::arg("dtype") = "O");
        Py_ssize_t i = 0;
        for (nb::handle v : seen) levels[nb::int_(i++)] = v;
        return S.np().attr("sort")(levels);
    }
    nb::list ordered;
    if (texts) {
        ordered = ql::checked<nb::list>(ql::builtin("sorted")(seen), "sorted()");
    } else {
        nb::list keyed;
        for (nb::handle v : seen) {
            const bool number = PyNumber_Check(v.ptr()) && !PyUnicode_Check(v.ptr());
            const int group = number ? 0 : PyUnicode_Check(v.ptr()) ? 1 : 2;
            nb::object text = group == 2 ? nb::object(ql::to_str(v)) : nb::borrow(v);
            keyed.append(nb::make_tuple(group, text, ql::builtin("id")(v), v));
        }
        PyObject *sorted = PySequence_List(keyed.ptr());
        if (!sorted || PyList_Sort(sorted) < 0) {
            Py_XDECREF(sorted);
            PyErr_Clear();
            return nb::object();  // NumPy's error then names what cannot be ordered
        }
        for (nb::handle t : nb::steal(sorted)) ordered.append(t[nb::int_(3)]);
    }
    if (missing) ordered.append(nb::float_(std::nan("")));
    nb::object levels = S.np().attr("empty")(nb::len(ordered), nb::arg("dtype") = "O");
    for (size_t i = 0; i < nb::len(ordered); ++i) levels[nb::int_(i)] = ordered[i];
    return levels;
}

Sorted sort_column(nb::handle arr, bool uniques = true) {
    std::string kind = nb::cast<std::string>(arr.attr("dtype").attr("kind"));
    if (kind == "f" || kind == "i" || kind == "u") {
        nb::object c;
        if (nb::isinstance(arr, S.np().attr("ndarray"))) {
            // np.sort's own steps (a copy, sorted in place) without its Python-level wrapper
            c = arr.attr("copy")(nb::arg("order") = "K");
            c.attr("sort")();
        } else {
            c = S.np().attr("sort")(arr);
        }
        ql::Column col = ql::column(c);
        if (col.code == 'f' || col.code == 'i' || col.code == 'u')
            return ql::dispatch(col, [&](auto v) -> Sorted {
                using T = decltype(v[0]);
                if constexpr (std::is_same_v<T, bool>) return Sorted{};
                else return sort_native<T>(arr, v, uniques);
            });
    }
    Sorted s;
    s.uniques = object_uniques(arr);
    if (!s.uniques.is_valid()) s.uniques = S.np().attr("sort")(S.np().attr("unique")(arr));
    s.distinct = PyObject_Length(s.uniques.ptr());
    return s;
}

// The Sorted of a node's values in ascending order with NaN last (`out`
// holding them): the present values and their distinct count, NaN one value.
Sorted sorted_ascending(std::vector<double> &&out) {
    Sorted s;
    s.native = true;
    size_t k = out.size();
    bool has_nan = false;
    while (k > 0 && out[k - 1] != out[k - 1]) --k, has_nan = true;
    out.resize(k);
    Py_ssize_t distinct = 0;
    for (size_t i = 0; i < k; ++i) distinct += i == 0 || out[i - 1] != out[i];
    s.distinct = distinct + (has_nan ? 1 : 0);
    s.present = std::move(out);
    return s;
}

// The node's present values of the column in ascending order, with their
// distinct count (NaN one value), as sort_native gives them, read off the
// column's order at the node's flags (one byte a row of the column): the
// kept values in order, each kept where its row's flag is set.
Sorted ordered_present(const ColumnOrder &order, const uint8_t *flags) {
    const size_t n = order.rows.size();
    std::vector<double> out(n);
    size_t k = 0;
    for (size_t i = 0; i < n; ++i) {
        out[k] = order.values[i];
        k += flags[order.rows[i]] != 0;
    }
    out.resize(k);
    return sorted_ascending(std::move(out));
}


// np.median of a column's present values from their sort: the middle value,
// or the mean of the two middle ones as np.mean takes it ((a + b) / 2 in
// doubles, integers included; on halves where the sum passes the largest
// float, as the same values scaled down would give it). None where the middle holds a zero, whose
// sign only NumPy's own partition decides, or when nothing was sorted here.
std::optional<double> middle(const Sorted &s) {
    const size_t n = s.present.size();
    if (!s.native || n == 0) return std::nullopt;
    const double a = s.present[(n - 1) / 2], b = s.present[n / 2];
    if (a == 0 || b == 0) return std::nullopt;
    return n % 2 ? b : quor::kernels::middle_of(a, b);
}

// The cuts of a continuous column from its natively sorted node values: the
// distinct quantiles at `fractions`, or the median where there are none and
// it lies below the largest value; nothing where only NumPy's median or mean
// can make the cut (or the values were not sorted here).
std::optional<std::vector<double>> native_cuts(const Sorted &sorted, const std::vector<double> &fractions) {
    if (!sorted.native) return std::nullopt;
    if (!fractions.empty()) {
        std::vector<double> points;
        for (double q : fractions) points.push_back(quor::kernels::quantile_sorted(sorted.present, q));
        points.erase(std::unique(points.begin(), points.end()), points.end());
        return points;
    }
    if (std::optional<double> mid = middle(sorted); mid && *mid != sorted.present.back()) return std::vector<double>{*mid};
    return std::nullopt;
}

// The masked column to sort: the typed copy when the tree's own accessor
// handed out object cells of a numeric column.
nb::object sortable(nb::handle self, nb::handle anode, nb::handle masked, Py_ssize_t j) {
    if (nb::cast<std::string>(masked.attr("dtype").attr("kind")) != "O") return nb::borrow(masked);
    nb::object accessor = nb::steal(PyObject_GetAttrString((PyObject *)Py_TYPE(self.ptr()), "get_x_masked_feature"));
    if (!accessor.is_valid()) { PyErr_Clear(); return nb::borrow(masked); }
    if (!accessor.is(g_base_accessor)) return nb::borrow(masked);
    nb::object typed = self.attr("_x_typed")[nb::int_(j)];
    if (nb::cast<std::string>(typed.attr("dtype").attr("kind")) == "O") return nb::borrow(masked);
    return gather(typed, node_positions(self, anode, false));
}

// self.<name>, or a null object when self has no such attribute.
nb::object optional_attr(nb::handle self, const char *name) {
    nb::object f = nb::steal(PyObject_GetAttrString(self.ptr(), name));
    if (!f.is_valid()) PyErr_Clear();
    return f;
}

// Whether `name` is set on the object itself (in its __dict__), over its class's.
bool set_on_object(nb::handle self, const char *name) {
    nb::object d = optional_attr(self, "__dict__");
    return d.is_valid() && PyDict_Check(d.ptr()) && PyDict_GetItemString(d.ptr(), name);
}

// Helper threads for `work` values of a node search: several once it is large.
unsigned helper_workers(size_t work) {
    return work >= (size_t(1) << 16) ? std::min(quor::kernels::cores(), 8u) : 1u;
}

// The codes of the candidates named during one node search. Trees grown
// side by side search their nodes in turns: each search drops only what its
// own thread named.
struct NamedInSearch {
    NamedInSearch() { drop(); }
    ~NamedInSearch() { drop(); }
    static void drop() {
        std::vector<NamedCandidates> &named = kept_row_sets().named;
        const std::thread::id me = std::this_thread::get_id();
        const auto mine = std::stable_partition(named.begin(), named.end(),
                                                [&](const NamedCandidates &e) { return e.thread != me; });
        // released once the list is whole again
        std::vector<NamedCandidates> gone(std::make_move_iterator(mine), std::make_move_iterator(named.end()));
        named.erase(mine, named.end());
    }
};

// The mask tree's kind for the engine's split search: the columns
// is_split_feature admits, "==" each distinct value of a categorical column,
// "<=" each distinct quantile cut of a continuous one (from its present values
// only: one missing value must not turn every cut into NaN), the median (or
// mean) when the rows are too few for quantiles. The scorer is the variant's
// own: its _score_candidates(anode, feature, values, candidates, symbol) gives
// one score per candidate, or None to have each scored through its
// score_split_categorical / score_split_continuous hook; a variant with a
// _score_columns scores all the node's columns at once.
struct MaskSearch {
    nb::handle self, anode;
    NamedInSearch named_in_search;
    HookedBest found{self};
    bool dbg = found.dbg;
    nb::object columns_ = self.attr("x_columns");
    Py_ssize_t nf = ql::as_integer<Py_ssize_t>(self.attr("number_of_features"));
    nb::object is_split = self.attr("is_split_feature"), is_cat = self.attr("is_categorical"),
               is_cont = self.attr("is_continuous"), accessor = self.attr("get_x_masked_feature");
    // The variant's scorer of all the node's columns at once, where it has one
    // (not while debug lines are written: they follow the columns one by one).
    nb::object node_scorer = dbg ? nb::object() : optional_attr(self, "_score_columns");

    void log(const nb::object &text) const { found.log(text); }

    Py_ssize_t columns() const { return nf; }

    // The tree's own is_split_feature, is_categorical and is_continuous test
    // a name's membership of a list, once per column and node: on a wide
    // table a scan of the list each time. Where they are the tree's own, the
    // lists as sets, made once per node search (the same answers: the names
    // are a frame's column labels, hashable); the methods otherwise. A tree
    // whose is_split_feature also leaves out its score feature (a drift tree
    // of the search's own class) tests the set, then the score feature.
    struct Member {
        nb::object method, set, excluded;
        bool operator()(nb::handle name) const {
            if (set.is_valid()) {
                const int r = PySet_Contains(set.ptr(), name.ptr());
                if (r == 0) return false;
                if (r == 1 && !excluded.is_valid()) return true;
                const int same = r == 1 ? PyObject_RichCompareBool(name.ptr(), excluded.ptr(), Py_EQ) : -1;
                if (same >= 0) return same == 0;
                PyErr_Clear();
            }
            return ql::truth(method(name));
        }
    };
    // Whether is_split_feature is a registered class's test of the base's
    // set and its score feature, on an object of exactly that class.
    bool score_feature_split() const {
        PyObject *method = _PyType_Lookup(Py_TYPE(self.ptr()), nb::str("is_split_feature").ptr());
        for (const quor::trees::ScoreFeatureSplitTest &t : quor::trees::score_feature_split_tests())
            if (t.cls == Py_TYPE(self.ptr()) && t.method == method) return true;
        return false;
    }
    Member split_member{is_split}, cat_member{is_cat}, cont_member{is_cont};
    bool members_made = false;
    uint8_t kind_of(nb::handle label) {
        if (!members_made) make_members();
        if (!split_member(label)) return 0;
        if (cat_member(label)) return kSplitColumn | kCategoricalColumn;
        return cont_member(label) ? kSplitColumn | kContinuousColumn : kSplitColumn;
    }
    // The kinds of the growing tree's columns, asked at its first node; null
    // where they are asked per node (the tree is not being grown, its list
    // of columns is not the one they were asked for).
    const std::vector<uint8_t> *tree_kinds() {
        auto it = growing_kinds().find(self.ptr());
        if (it == growing_kinds().end() || !PyList_CheckExact(columns_.ptr()) ||
            PyList_GET_SIZE(columns_.ptr()) != nf)
            return nullptr;
        TreeKinds &t = it->second;
        if (!t.columns.is_valid()) {
            std::vector<uint8_t> kind(static_cast<size_t>(nf));
            for (Py_ssize_t j = 0; j < nf && j < PyList_GET_SIZE(columns_.ptr()); ++j)
                kind[size_t(j)] = kind_of(PyList_GET_ITEM(columns_.ptr(), j));  // ql: checked (j below the size)
            t.kind = std::move(kind), t.columns = columns_;
        }
        return t.columns.is(columns_) && t.kind.size() == size_t(nf) ? &t.kind : nullptr;
    }
    // The growing tree's kept views and orders of its typed list `typed`
    // (frames shared), or null where each node looks them up.
    TreeKinds *tree_views(nb::handle typed) {
        if (PyDict_GET_SIZE(shared_frames().ptr()) == 0 || !PyList_CheckExact(typed.ptr())) return nullptr;
        auto it = growing_kinds().find(self.ptr());
        if (it == growing_kinds().end()) return nullptr;
        TreeKinds &t = it->second;
        const size_t n = size_t(PyList_GET_SIZE(typed.ptr()));
        if (!t.typed.is(typed) || t.generation != kept_generation || t.views.size() != n) {
            t.typed = nb::borrow(typed), t.generation = kept_generation;
            t.views.assign(n, nullptr), t.orders.assign(n, nullptr), t.looked.assign(n, 0);
            t.y_views.assign(n, nullptr), t.y_columns = nb::object(), t.y_typed = nb::object();
        }
        return &t;
    }
    // The node's comparison lists, where the tree's kept comparison views
    // answer for them (looked up anew once the tree holds others).
    bool comparison_lists(TreeKinds &t, quor::trees::NumericNode &node) {
        nb::object columns = nb::steal(PyObject_GetAttrString(self.ptr(), "y_columns"));
        nb::object typed = columns.is_valid() ? nb::steal(PyObject_GetAttrString(self.ptr(), "_y_typed")) : nb::object();
        if (!typed.is_valid()) {
            PyErr_Clear();
            return false;
        }
        if (!PyList_CheckExact(columns.ptr()) || !PyList_CheckExact(typed.ptr()) ||
            PyList_GET_SIZE(columns.ptr()) != PyList_GET_SIZE(typed.ptr()))
            return false;
        if (!t.y_columns.is(columns) || !t.y_typed.is(typed)) {
            t.y_columns = columns, t.y_typed = typed;
            std::fill(t.y_views.begin(), t.y_views.end(), nullptr);
            for (uint8_t &l : t.looked) l &= uint8_t(~4u);
        }
        node.comparison_columns = t.y_columns, node.comparison_typed = t.y_typed;
        return true;
    }
    // The kept view of the comparison's typed column named as column j is,
    // looked up once per tree; null where there is none to keep.
    const FloatView *comparison_view(TreeKinds &t, size_t j, nb::handle label) {
        if (j >= t.y_views.size() || !t.y_columns.is_valid()) return nullptr;
        if (!(t.looked[j] & 4)) {
            t.looked[j] |= 4;
            nb::object places = quor::trees::column_places_of(t.y_columns);
            PyObject *at = places.is_valid() ? PyDict_GetItemWithError(places.ptr(), label.ptr()) : nullptr;
            const Py_ssize_t k = at ? PyLong_AsSsize_t(at) : -1;
            if (k < 0 || k >= PyList_GET_SIZE(t.y_typed.ptr())) {
                PyErr_Clear();
                return nullptr;
            }
            TypedView v = typed_view(PyList_GET_ITEM(t.y_typed.ptr(), k));  // ql: checked (k within the size)
            if (!v.own) t.y_views[j] = v.view;  // kept while frames are shared, as the base views are
        }
        return t.y_views[j];
    }
    void make_members() {
        members_made = true;
        if (dbg || nf < 32) return;
        nb::handle owner = S.QuorBaseDecisionTree();
        const std::pair<Member *, const char *> lists[] = {
            {&split_member, "split_on_features"}, {&cat_member, "categorical"}, {&cont_member, "continuous"}};
        const char *methods[] = {"is_split_feature", "is_categorical", "is_continuous"};
        for (size_t k = 0; k < 3; ++k) {
            nb::object excluded;
            if (k == 0 && !own_method(self, owner, methods[k]) && score_feature_split()) {
                excluded = optional_attr(self, "score_feature");
                if (!excluded.is_valid()) continue;
            } else if (!own_method(self, owner, methods[k])) {
                continue;
            }
            if (set_on_object(self, methods[k])) continue;
            nb::object names = optional_attr(self, lists[k].second);
            if (!names.is_valid() || !(PyList_CheckExact(names.ptr()) || PyTuple_CheckExact(names.ptr()))) continue;
            PyObject *set = PySet_New(names.ptr());
            if (!set) {
                PyErr_Clear();
                continue;
            }
            lists[k].first->set = nb::steal(set);
            lists[k].first->excluded = std::move(excluded);
        }
    }

    Column column(SplitColumn &c) {
        c.label = columns_[nb::int_(c.position)];
        if (!members_made) make_members();
        if (!prefetch_done) prefetch();
        const Kinds *known = c.position < Py_ssize_t(kinds.size()) ? &kinds[size_t(c.position)] : nullptr;
        if (!(known ? known->split : split_member(c.label))) return Column::Skip;
        const bool categorical = known ? known->categorical : cat_member(c.label);
        if (!categorical && !(known ? known->continuous : cont_member(c.label))) return Column::NoSplit;
        if (categorical && leaves_text_values(c)) c.values = nb::none(), c.values_left = true;
        else c.values = node_values(c);
        if (categorical) return categorical_candidates(c);
        c.continuous = true;
        return continuous_candidates(c);
    }

    // The node's values of a split column: through the base accessor the
    // typed column at the node's rows (what sortable() makes of the
    // accessor's object cells of a numeric column), taken without them.
    nb::object node_values(const SplitColumn &c) {
        look_up_accessor();
        if (own_accessor) {
            if (c.position < Py_ssize_t(prefetched.size()) && prefetched[size_t(c.position)].values.is_valid())
                return std::move(prefetched[size_t(c.position)].values);
            nb::object typed = typed_column(c);
            if (ql::dtype_kind(typed) != 'O')
                return gather(typed, positions());
        }
        return sortable(self, anode, accessor(anode, c.label), c.position);
    }

    // Whether the node's values of a coded text column may be left unmade:
    // read through the base accessor, they are an object a row (a copy of the
    // column at the node's rows, kept by its memo while the node is searched),
    // and the package's drift scorer of all columns reads such a column off
    // its codes, as do the candidates (coded_uniques).
    int codes_scorer = -1;
    bool leaves_text_values(const SplitColumn &c) {
        if (codes_scorer < 0) {
            look_up_accessor();
            codes_scorer = !dbg && own_accessor == 1 && whole_node() && numeric_scorer() != nullptr;
        }
        return codes_scorer == 1 && shared_text_codes(typed_column(c)) != nullptr;
    }
    // The node's values of `c`, made now where they were left (the accessor's memo keeps them for the node).
    nb::object values_of(const SplitColumn &c) { return c.values_left ? node_values(c) : c.values; }

    void look_up_accessor() {
        if (own_accessor >= 0) return;
        nb::object a = nb::steal(PyObject_GetAttrString((PyObject *)Py_TYPE(self.ptr()), "get_x_masked_feature"));
        if (!a.is_valid()) PyErr_Clear();
        own_accessor = a.is_valid() && a.is(g_base_accessor);
    }

    // A wide node's split columns read before the search walks them: each
    // one's node values (gather's copy) and, for a continuous float64
    // column, the node's values in order from the column's kept order (what
    // by_order walks), all of them at once without the lock, shared out over
    // the helpers. Asked one column at a time, each was a short walk under
    // the lock, which the trees growing beside this one wait for. The search
    // takes them in place of reading each column; the same values.
    struct Prefetched {
        nb::object values;
        std::optional<Sorted> sorted;
    };
    std::vector<Prefetched> prefetched;
    bool prefetch_done = false;
    void prefetch() {
        prefetch_done = true;
        // only where the column kinds are the package's own answers (asked here once per column, in the
        // order the search asks them)
        if (dbg || !whole_node() || nf < 32 || !package_methods()) return;
        look_up_accessor();
        if (own_accessor != 1) return;
        nb::object pos = positions();
        Buffer at(pos, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT);
        if (!at.ok || at.view.ndim != 1 || at.view.itemsize != Py_ssize_t(sizeof(Py_ssize_t))) return;
        const Py_ssize_t n = at.view.shape[0];
        const auto *rows_at = static_cast<const Py_ssize_t *>(at.view.buf);
        Py_ssize_t lowest = 0, highest = -1;
        for (Py_ssize_t k = 0; k < n; ++k) lowest = std::min(lowest, rows_at[k]), highest = std::max(highest, rows_at[k]);
        const Buffer *flags = node_flags();
        // the ordered values are walked only where the search would walk them: at a kept row set
        // whose column has no kept cuts yet
        if (!kept_looked) {
            kept_looked = true;
            kept = row_set_of(pos);
        }
        RowSet *kept_at = kept && n == Py_ssize_t(kept->rows.size()) ? kept.get() : nullptr;
        struct Job {
            size_t j;
            const char *from;
            char *to;
            Py_ssize_t itemsize;
            std::shared_ptr<ColumnOrder> order;  // set where the node's ordered values are walked
        };
        std::vector<Job> jobs;
        std::vector<std::unique_ptr<Buffer>> held;  // the columns and the copies, until filled
        prefetched.assign(size_t(nf), Prefetched{});
        nb::handle ndarray = S.np().attr("ndarray");
        std::vector<Kinds> asked(static_cast<size_t>(nf));
        for (Py_ssize_t j = 0; j < nf; ++j) {
            nb::object label = columns_[nb::int_(j)];
            Kinds &kind = asked[size_t(j)];
            kind.split = split_member(label);
            if (kind.split) {
                kind.categorical = cat_member(label);
                kind.continuous = !kind.categorical && cont_member(label);
            }
            if (!kind.split || (!kind.categorical && !kind.continuous)) continue;
            if (!x_typed.is_valid()) x_typed = self.attr("_x_typed");
            nb::object typed = x_typed[nb::int_(j)];
            if (ql::dtype_kind(typed) == 'O' || !nb::isinstance(typed, ndarray)) continue;
            auto col = std::make_unique<Buffer>(typed, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT);
            const Py_buffer &v = col->view;
            if (!col->ok || v.ndim != 1 || !v.format || !std::strchr("?bBhHiIlLqQefd", v.format[0]) ||
                v.format[1] != 0 || !(v.itemsize == 1 || v.itemsize == 2 || v.itemsize == 4 || v.itemsize == 8))
                continue;
            const Py_ssize_t total = v.shape[0];
            if (lowest < 0 || highest >= total) continue;
            nb::object out = S.np().attr("empty")(n, nb::arg("dtype") = typed.attr("dtype"));
            auto to = std::make_unique<Buffer>(out, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS);
            if (!to->ok) throw nb::python_error();
            Job job{size_t(j), static_cast<const char *>(v.buf), static_cast<char *>(to->view.buf), v.itemsize, nullptr};
            if (kind.continuous && kept_at && v.format[0] == 'd' && n * 4 >= total && flags &&
                Py_ssize_t(flags->size()) == total && !kept_at->columns.count(cuts_key(typed))) {
                std::shared_ptr<ColumnOrder> order = column_order(typed);
                if (order && order->usable && Py_ssize_t(order->rows.size()) == total) job.order = std::move(order);
            }
            prefetched[size_t(j)].values = std::move(out);
            jobs.push_back(std::move(job));
            held.push_back(std::move(col)), held.push_back(std::move(to));
        }
        const uint8_t *bytes = flags ? static_cast<const uint8_t *>(flags->view.buf) : nullptr;
        std::vector<std::optional<Sorted>> sorted(jobs.size());
        {
            const size_t work = size_t(n) * jobs.size();
            ql::NoGilFor nogil(work);
            const unsigned workers = helper_workers(work);
            quor::kernels::on_workers(jobs.size(), workers, [&](size_t k) {
                const Job &job = jobs[k];
                for (Py_ssize_t r = 0; r < n; ++r)
                    std::memcpy(job.to + r * job.itemsize, job.from + rows_at[r] * job.itemsize, size_t(job.itemsize));
                if (!job.order) return;
                sorted[k] = ordered_present(*job.order, bytes);
                sorted[k]->present.shrink_to_fit();  // held until its column's turn: the node's values only
            });
        }
        for (size_t k = 0; k < jobs.size(); ++k) prefetched[jobs[k].j].sorted = std::move(sorted[k]);
        kinds = std::move(asked);
    }

    // Each column's kinds as the prefetch asked them (empty: asked per column).
    struct Kinds {
        bool split = false, categorical = false, continuous = false;
    };
    std::vector<Kinds> kinds;

    // Whether the tree's is_split_feature, is_categorical and is_continuous
    // are the package's own (answers without effects, so asking them before
    // the walk is asking them in it).
    bool package_methods() const {
        for (const char *name : {"is_split_feature", "is_categorical", "is_continuous"}) {
            if (set_on_object(self, name)) return false;
            PyObject *found = _PyType_Lookup(Py_TYPE(self.ptr()), nb::str(name).ptr());
            if (!found) return false;
            nb::object module = nb::steal(PyObject_GetAttrString(found, "__module__"));
            if (!module.is_valid()) {
                PyErr_Clear();
                return false;
            }
            if (!PyUnicode_Check(module.ptr()) || nb::cast<std::string>(module).rfind("quor_lumbrel.", 0) != 0) return false;
        }
        return true;
    }

    // What every column of one node search reads alike, looked up once per
    // search (a wide node asked for them per column): the typed columns, the
    // node's base rows, the quantile step.
    nb::object x_typed, x_positions;
    nb::object typed_column(const SplitColumn &c) {
        if (!x_typed.is_valid()) x_typed = self.attr("_x_typed");
        return x_typed[nb::int_(c.position)];
    }
    nb::object positions() {
        if (!x_positions.is_valid()) x_positions = node_positions(self, anode, false);
        return x_positions;
    }

    // The node's distinct texts of a coded text column, ascending (NaN last),
    // as sort_column gives them; not native (sort them) where the column is
    // not coded or its values do not come from the base accessor.
    Sorted coded_uniques(const SplitColumn &c) {
        if (dbg || own_accessor != 1) return Sorted{};
        std::shared_ptr<const TextCodes> t = shared_text_codes(typed_column(c));
        if (!t) return Sorted{};
        nb::object positions = this->positions();
        Buffer at(positions, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT);
        if (!at.ok || at.view.ndim != 1 || at.view.itemsize != Py_ssize_t(sizeof(Py_ssize_t)) ||
            (!c.values_left && at.view.shape[0] != PyObject_Length(c.values.ptr())))
            return Sorted{};
        const auto *pos = static_cast<const Py_ssize_t *>(at.view.buf);
        std::vector<uint8_t> seen(t->count + 1, 0);
        for (Py_ssize_t k = 0; k < at.view.shape[0]; ++k) seen[size_t(t->codes[size_t(pos[k])])] = 1;
        std::vector<Py_ssize_t> present;
        for (size_t code = 0; code <= t->count; ++code)
            if (seen[code]) present.push_back(Py_ssize_t(code));
        Sorted s;
        s.native = true;
        s.distinct = Py_ssize_t(present.size());
        std::vector<int32_t> named(present.begin(), present.end());
        s.uniques = t->levels.attr("take")(ql::to_numpy(std::move(present)));
        kept_row_sets().named.push_back(NamedCandidates{s.uniques, t, std::move(named), std::this_thread::get_id()});
        return s;
    }

    // The node's row set among those kept for the search, looked up once;
    // and whether this tree reads its columns through the base accessor, so
    // that a column's node values are its typed column at the node's rows.
    std::shared_ptr<RowSet> kept;
    bool kept_looked = false;
    int own_accessor = -1;

    // Where the candidates of `c` may be kept: its row set, with the typed
    // column as `typed`; null otherwise (debug lines follow every sort).
    RowSet *kept_rows(const SplitColumn &c, nb::object &typed) {
        if (dbg || own_accessor != 1) return nullptr;
        typed = typed_column(c);
        const char kind = ql::dtype_kind(typed);
        if (kind != 'f' && kind != 'i' && kind != 'u') return nullptr;
        if (!kept_looked) {
            kept_looked = true;
            kept = row_set_of(positions());
        }
        if (kept && PyObject_Length(c.values.ptr()) != Py_ssize_t(kept->rows.size())) return nullptr;
        return kept.get();
    }

    // A large node's values of a float64 column sorted through the column's
    // kept order (a walk over all rows costs less than sorting most of them);
    // not native (sort it) otherwise.
    Sorted by_order(const SplitColumn &c, nb::handle typed) {
        const Py_ssize_t n = PyObject_Length(c.values.ptr());
        const Py_ssize_t total = PyObject_Length(typed.ptr());
        if (n < 0 || total < 0) throw nb::python_error();
        if (n * 4 < total) return Sorted{};
        if (c.position < Py_ssize_t(prefetched.size())) {
            std::optional<Sorted> &ready = prefetched[size_t(c.position)].sorted;
            if (ready) {
                Sorted s = std::move(*ready);
                ready.reset();
                return s;
            }
        }
        const Buffer *flags = node_flags();
        if (!flags || Py_ssize_t(flags->size()) != total) return Sorted{};
        std::shared_ptr<ColumnOrder> order = column_order(typed);
        if (!order || !order->usable) return Sorted{};
        if (Py_ssize_t(order->rows.size()) != total) return Sorted{};
        return ordered_present(*order, static_cast<const uint8_t *>(flags->view.buf));
    }

    // The node's base flags (a boolean ndarray, one byte a row), held for
    // the search; null where the mask is anything else.
    nb::object mask_held;
    std::unique_ptr<Buffer> mask_flags;
    bool mask_looked = false;
    const Buffer *node_flags() {
        if (!mask_looked) {
            mask_looked = true;
            mask_held = anode.attr("x_mask");
            if (nb::isinstance(mask_held, S.np().attr("ndarray"))) {
                auto flags = std::make_unique<Buffer>(mask_held, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT);
                if (bool_flags(*flags)) mask_flags = std::move(flags);
            }
        }
        return mask_flags.get();
    }

    Column categorical_candidates(SplitColumn &c) {
        nb::object typed;
        RowSet *rows = kept_rows(c, typed);
        const auto key = std::make_tuple(typed.ptr(), false, uint64_t(0));
        if (rows) {
            auto it = rows->columns.find(key);
            if (it != rows->columns.end()) {
                if (!it->second.split) return Column::NoSplit;
                return ready(c, it->second.uniques.attr("copy")(), "score_split_categorical");
            }
        }
        Sorted sorted = coded_uniques(c);
        if (!sorted.native) sorted = sort_column(values_of(c));
        if (rows) keep_candidates(*rows, key, KeptCandidates{typed, sorted.distinct >= 2, {}, sorted.uniques.attr("copy")()});
        if (dbg) {
            log(nb::str("Testing split on categorical colummn \"{}\"").format(c.label));
            log(nb::str("\"{}\" split values =  {}").format(c.label, sorted.uniques));
        }
        if (sorted.distinct < 2) {
            if (dbg) log(nb::str("No split"));
            return Column::NoSplit;
        }
        return ready(c, sorted.uniques, "score_split_categorical");
    }

    Column continuous_candidates(SplitColumn &c) {
        nb::object numbers = ql::bools_as_numbers(c.values);  // truth values are cut as 0 and 1
        nb::handle col = numbers;
        if (dbg) log(nb::str("Testing split on continuous colummn {}").format(c.label));
        nb::object typed;
        RowSet *kept_at = kept_rows(c, typed);
        double step = 0;
        auto step_of = [&] { return step_here(); };
        std::tuple<PyObject *, bool, uint64_t> key;
        if (kept_at) {
            step = step_of();
            key = cuts_key(typed);
            auto it = kept_at->columns.find(key);
            if (it != kept_at->columns.end()) {
                if (!it->second.split) return Column::NoSplit;
                return ready(c, ql::to_numpy(std::vector<double>(it->second.cuts)), "score_split_continuous");
            }
        }
        Sorted sorted = kept_at ? by_order(c, typed) : Sorted{};
        if (!sorted.native) sorted = sort_column(col, false);
        if (sorted.distinct < 2) {
            if (dbg) log(nb::str("No split"));
            if (kept_at && sorted.native) keep_candidates(*kept_at, key, KeptCandidates{typed, false, {}, {}});
            return Column::NoSplit;
        }
        if (!kept_at) step = step_of();
        std::vector<double> fractions = quantile_fractions(step);
        if (dbg) {
            log(nb::str("Quantile Step = {}").format(step));
            log(nb::str("Quantiles = {}").format(float_list(fractions)));
        }
        nb::object cuts;
        if (std::optional<std::vector<double>> made = native_cuts(sorted, fractions)) {
            cuts = ql::to_numpy(std::move(*made));
        } else if (!fractions.empty()) {
            nb::object present = col[S.np().attr("logical_not")(pandas_isna(col))];
            cuts = S.np().attr("unique")(S.np().attr("quantile")(present, float_list(fractions)));
        } else {
            nb::object present = sorted.native ? ql::to_numpy(std::vector<double>(sorted.present))
                                               : nb::object(col[S.np().attr("logical_not")(pandas_isna(col))]);
            if (sorted.native && nb::cast<std::string>(col.attr("dtype").attr("kind")) != "f")
                present = nb::borrow(col);  // no missing values: keep the column's own dtype for mean and median
            nb::object cut = S.np().attr("median")(present);
            if (ql::truth(cut.attr("__eq__")(S.np().attr("max")(present)))) {
                if (dbg) {
                    nb::object counts = S.np().attr("unique")(col, nb::arg("return_counts") = true);
                    log(nb::str("Split Issues on {} = {}").format(c.label, counts));
                }
                cut = S.np().attr("mean")(present);
            }
            cuts = S.np().attr("asarray")(nb::make_tuple(cut));
        }
        if (dbg) log(nb::str("{} split values =  {} , {}").format(c.label, cuts, PyObject_Length(cuts.ptr())));
        if (kept_at && sorted.native) {
            // kept as doubles, so only cuts that are float64 (as they are rebuilt)
            std::vector<double> kept_cuts;
            const bool float64 = Buffer(cuts, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT).one_format() == 'd';
            if (float64 && buffer_doubles(cuts, kept_cuts))
                keep_candidates(*kept_at, key, KeptCandidates{typed, true, std::move(kept_cuts), {}});
        }
        return ready(c, cuts, "score_split_continuous");
    }

    std::optional<double> quantile_step;
    double step_here() {
        if (!quantile_step) {
            const double rows = ql::to_double(nb::float_(anode.attr("number_of_samples")));
            const double min_samples = ql::to_double(nb::float_(self.attr("min_samples")));
            quantile_step = std::max(min_samples / rows, 0.01);
        }
        return *quantile_step;
    }
    // The key of a continuous column's kept cuts at this node.
    std::tuple<PyObject *, bool, uint64_t> cuts_key(nb::handle typed) {
        const double step = step_here();
        uint64_t bits;
        std::memcpy(&bits, &step, sizeof bits);
        return std::make_tuple(typed.ptr(), true, bits);
    }
    nb::object hooks[2];  // score_split_categorical, score_split_continuous

    Column ready(SplitColumn &c, nb::object candidates, const char *hook_name) {
        nb::object &hook = hooks[std::strcmp(hook_name, "score_split_continuous") == 0 ? 1 : 0];
        if (!hook.is_valid()) hook = self.attr(hook_name);
        c.hook = hook;
        const Py_ssize_t n = PyObject_Length(candidates.ptr());
        if (n < 0) throw nb::python_error();
        c.candidates = std::move(candidates), c.count = size_t(n);
        return Column::Ready;
    }

    std::optional<Scores> scores(const SplitColumn &c) {
        nb::object batch = optional_attr(self, "_score_candidates");
        if (!batch.is_valid()) return std::nullopt;
        nb::object got = batch(anode, c.label, values_of(c), c.candidates, c.continuous ? "<=" : "==");
        if (got.is_none()) return std::nullopt;
        Scores out;
        for (size_t i = 0; i < c.count; ++i) out.push_back(got[nb::int_(Py_ssize_t(i))]);
        return out;
    }
    nb::object hook(const SplitColumn &c, size_t i) { return c.hook(anode, c.candidate(i), c.label); }

    bool whole_node() const { return node_scorer.is_valid(); }
    // _score_columns(anode, [(feature, values, candidates, symbol), ...]) gives
    // per column a score per candidate or None (that column as on its own),
    // or None for all of them.
    std::vector<std::optional<Scores>> node_scores(const std::vector<SplitColumn> &ready) {
        nb::list asked;
        for (const SplitColumn &c : ready) asked.append(nb::make_tuple(c.label, c.values, c.candidates, c.continuous ? "<=" : "=="));
        std::vector<std::optional<Scores>> out(ready.size());
        nb::object got = node_scorer(anode, asked);
        if (got.is_none()) return out;
        for (size_t k = 0; k < ready.size(); ++k) {
            nb::object column = got[nb::int_(Py_ssize_t(k))];
            if (column.is_none()) continue;
            Scores s;
            for (size_t i = 0; i < ready[k].count; ++i) s.push_back(column[nb::int_(Py_ssize_t(i))]);
            out[k] = std::move(s);
        }
        return out;
    }

    // Whether the tree compares scores with the scored base's own
    // better_split_score (not replaced on its class or the object): float
    // scores are then compared here, and a candidate's record made only when
    // it becomes the best.
    int own_better = -1;
    bool maximize = false;
    PyTypeObject *float64 = nullptr;  // NumPy's float64, which compares as a float
    bool is_float(PyObject *v) const { return PyFloat_CheckExact(v) || Py_TYPE(v) == float64; }
    // Whether score a replaces the best b (two floats; scored_better's comparison).
    bool beats(double a, double b) const { return (b != b && a == a) || (maximize ? a > b : a < b); }
    bool compares_natively() {
        if (own_better < 0) {
            own_better = !dbg && g_quor_better.is_valid() &&
                         _PyType_Lookup(Py_TYPE(self.ptr()), nb::str("better_split_score").ptr()) == g_quor_better.ptr();
            if (own_better && set_on_object(self, "better_split_score")) own_better = 0;
            if (own_better) {
                maximize = ql::truth(self.attr("maximize"));
                float64 = (PyTypeObject *)S.np().attr("float64").ptr();
            }
        }
        return own_better;
    }

    void offer(const SplitColumn &c, size_t i, nb::object score) {
        PyObject *best = found.best_score.ptr();
        if (compares_natively() && score.is_none()) return;  // never better (a candidate the search passed over)
        if (compares_natively() && is_float(score.ptr()) && (best == Py_None || is_float(best))) {
            // scored_better on two floats
            const double a = PyFloat_AS_DOUBLE(score.ptr());
            if (best != Py_None && !beats(a, PyFloat_AS_DOUBLE(best))) return;
            found.best = nb::make_tuple(c.label, c.candidate(i), score);
            found.best_score = std::move(score);
            return;
        }
        nb::object value = c.candidate(i);
        found.log_score(c, value, score);
        found.offer(score, nb::make_tuple(c.label, value, score));
    }
    void column_done(const SplitColumn &) { found.column_done("\""); }

    // ---- a node of numeric columns, searched as numbers ----

    // The scorer of all columns that takes numbers, where the tree's
    // _score_columns is one (not replaced on its class or the object).
    quor::trees::NumericScorer numeric_scorer() const {
        PyObject *method = _PyType_Lookup(Py_TYPE(self.ptr()), nb::str("_score_columns").ptr());
        if (!method || set_on_object(self, "_score_columns")) return nullptr;
        for (const quor::trees::NumericScorerEntry &e : quor::trees::numeric_scorers())
            if (e.method == method) return e.score;
        return nullptr;
    }

    // A split column of a numeric node: where its cuts come from and what they are.
    struct NumericPlan {
        Py_ssize_t j = 0;                     // the column's place
        std::optional<SplitColumn> objects;   // a column named through the objects (a category, a column of integers)
        nb::object listed;                    // and its entry in the scorer's list
        // The column's label and typed column, held by the tree's lists (or
        // by `held`, where a list's item was asked for): every node of every
        // tree reads the same objects, and counting each reader of them moved
        // their counts from core to core under the lock.
        nb::handle label, typed;
        nb::object held_label, held_typed;
        TypedView column;                      // the typed base column, held while read
        Column found = Column::NoSplit;
        const ColumnOrder *order = nullptr;    // else walked off the column's kept order, or sorted
        bool refused = false;                  // what only the objects' search decides (a -0.0, the median)
        const std::vector<double> *kept_cuts = nullptr;  // the cuts kept at the node's rows, or
        std::vector<double> own_cuts;                    // those made here
        const std::vector<double> &cuts() const { return kept_cuts ? *kept_cuts : own_cuts; }
    };

    // The cuts of one column from its node values in order, as
    // continuous_candidates makes them from a native sort; false where the
    // search through the objects must make them.
    static bool numeric_cuts(NumericPlan &p, const Sorted &sorted, const std::vector<double> &fractions) {
        if (!sorted.native) return false;
        if (sorted.distinct < 2) {
            p.found = Column::NoSplit;
            return true;
        }
        std::optional<std::vector<double>> made = native_cuts(sorted, fractions);
        if (!made) return false;  // the median or mean through NumPy
        p.found = Column::Ready;
        p.own_cuts = std::move(*made);
        return true;
    }

    // The node's values of a column at `rows`, sorted as NumPy sorts them
    // (NaN last); not native where a -0.0 is among them, whose place among
    // the zeros only NumPy's own sort decides.
    static Sorted sorted_at(const double *x, const std::ptrdiff_t *rows, size_t n) {
        std::vector<double> v(n);
        size_t present = 0, missing = n;
        for (size_t r = 0; r < n; ++r) {
            const double value = x[rows[r]];
            if (value == 0 && std::signbit(value)) return Sorted{};
            if (value != value) v[--missing] = value;
            else v[present++] = value;
        }
        std::sort(v.begin(), v.begin() + Py_ssize_t(present));
        return sorted_ascending(std::move(v));
    }

    // Where the columns are read through the package's accessors and the
    // tree's scorer of all columns takes numbers: the cuts of its continuous
    // float64 columns (off the lock, over the helpers) and their scores are
    // made, and the best chosen, as the search through the objects makes and
    // chooses them, without an object per column or candidate; any other
    // split column (a category, integers) is named and offered through the
    // objects, in its place among them. False, with nothing offered, where
    // the node is to be searched through the objects.
    bool numeric_node() {
        if (dbg || nf <= 0 || !whole_node()) return false;
        const quor::trees::NumericScorer scorer = numeric_scorer();
        if (!scorer || !compares_natively() || !package_methods()) return false;
        look_up_accessor();
        if (own_accessor != 1) return false;
        prefetch_done = true;  // the object columns read one by one
        nb::object pos = positions();
        Buffer at(pos, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT);
        const char format = at.one_format();
        if ((format != 'l' && format != 'q') || at.view.itemsize != Py_ssize_t(sizeof(std::ptrdiff_t))) return false;
        const size_t n = at.size();
        const auto *rows = static_cast<const std::ptrdiff_t *>(at.view.buf);
        std::ptrdiff_t highest = -1;
        for (size_t k = 0; k < n; ++k) {
            if (rows[k] < 0) return false;
            highest = std::max(highest, rows[k]);
        }
        if (!x_typed.is_valid()) x_typed = self.attr("_x_typed");
        const Buffer *flags = node_flags();
        if (!kept_looked) {
            kept_looked = true;
            kept = row_set_of(pos);
        }
        RowSet *kept_at = kept && n == kept->rows.size() ? kept.get() : nullptr;
        const double step = step_here();
        const std::vector<double> fractions = quantile_fractions(step);
        std::vector<NumericPlan> plans;
        plans.reserve(size_t(nf));
        std::vector<size_t> to_make;  // the plans whose cuts are made here
        to_make.reserve(size_t(nf));
        const std::vector<uint8_t> *kinds = tree_kinds();
        const bool labels_listed = PyList_CheckExact(columns_.ptr()) && PyList_GET_SIZE(columns_.ptr()) == nf;
        const bool typed_listed = PyList_CheckExact(x_typed.ptr()) && PyList_GET_SIZE(x_typed.ptr()) >= nf;
        TreeKinds *views = typed_listed ? tree_views(x_typed) : nullptr;
        uint64_t step_bits;
        std::memcpy(&step_bits, &step, sizeof step_bits);
        quor::trees::NumericNode node;
        node.rows = rows, node.n = n;
        node.columns.reserve(size_t(nf));
        TreeKinds *compared = views && comparison_lists(*views, node) ? views : nullptr;
        if (kept_at) {  // every row, as at a root
            nb::object total = nb::steal(PyObject_GetAttrString(self.ptr(), "number_of_samples"));
            const Py_ssize_t rows_total = total.is_valid() && PyLong_CheckExact(total.ptr()) ? PyLong_AsSsize_t(total.ptr()) : -1;
            if (!total.is_valid() || rows_total < 0) PyErr_Clear();
            node.all_rows = rows_total >= 0 && quor::trees::every_row(rows, n, size_t(rows_total));
        }
        if (read_off_row_set(kept_at, kinds, labels_listed && views, step_bits, compared, node))
            return scored_numeric(scorer, node, plans);
        for (Py_ssize_t j = 0; j < nf; ++j) {
            nb::object held_label = labels_listed ? nb::object() : nb::object(columns_[nb::int_(j)]);
            nb::handle label = labels_listed ? nb::handle(PyList_GET_ITEM(columns_.ptr(), j))  // ql: checked (j below nf, the size)
                                             : nb::handle(held_label);
            const uint8_t kind = kinds ? (*kinds)[size_t(j)] : kind_of(label);
            if (!(kind & kSplitColumn)) continue;
            const bool categorical = kind & kCategoricalColumn, continuous = kind & kContinuousColumn;
            nb::handle typed;
            nb::object held_typed;
            if (continuous) {
                if (!typed_listed) held_typed = x_typed[nb::int_(j)];
                typed = typed_listed ? nb::handle(PyList_GET_ITEM(x_typed.ptr(), j))  // ql: checked (j below nf, within the size)
                                     : nb::handle(held_typed);
            }
            TypedView column;
            if (continuous && views) {
                if (!(views->looked[size_t(j)] & 1)) {
                    views->views[size_t(j)] = typed_view(typed).view;  // kept: frames are shared
                    views->looked[size_t(j)] |= 1;
                }
                column.view = views->views[size_t(j)];
            } else if (continuous) {
                column = typed_view(typed);
            }
            NumericPlan &p = plans.emplace_back();
            p.j = j;
            p.label = label, p.held_label = std::move(held_label);
            if (!categorical && !continuous) continue;  // no split
            if (!column || !column->ok || highest >= std::ptrdiff_t(column->size())) {
                SplitColumn &c = p.objects.emplace();
                c.position = j;
                p.found = this->column(c);
                if (p.found == Column::Skip) return false;  // the kinds answered otherwise on a second asking
                if (p.found == Column::Ready)
                    p.listed = nb::make_tuple(c.label, c.values, c.candidates, c.continuous ? "<=" : "==");
                continue;
            }
            p.typed = typed, p.held_typed = std::move(held_typed), p.column = std::move(column);
            const size_t total = p.column->size();
            if (kept_at) {
                auto it = kept_at->columns.find(cuts_key(p.typed));
                if (it != kept_at->columns.end()) {
                    p.found = it->second.split ? Column::Ready : Column::NoSplit;
                    if (it->second.split) p.kept_cuts = &it->second.cuts;
                    continue;
                }
                if (n * 4 >= total && flags && flags->size() == total) {
                    const ColumnOrder *order;
                    if (views) {
                        if (!(views->looked[size_t(j)] & 2)) {
                            views->orders[size_t(j)] = kept_column_order(p.typed);
                            views->looked[size_t(j)] |= 2;
                        }
                        order = views->orders[size_t(j)];
                    } else {
                        order = kept_column_order(p.typed);
                    }
                    if (order && order->usable && order->rows.size() == total) p.order = order;  // kept
                }
            }
            to_make.push_back(plans.size() - 1);
        }
        {
            const size_t work = n * to_make.size();
            ql::NoGilFor nogil(work);
            const unsigned workers = helper_workers(work);
            const uint8_t *bytes = flags ? static_cast<const uint8_t *>(flags->view.buf) : nullptr;
            quor::kernels::on_workers(to_make.size(), workers, [&](size_t k) {
                NumericPlan &p = plans[to_make[k]];
                const Sorted sorted = p.order ? ordered_present(*p.order, bytes)
                                              : sorted_at(static_cast<const double *>(p.column->view.buf), rows, n);
                p.refused = !numeric_cuts(p, sorted, fractions);
            });
        }
        for (size_t k : to_make)
            if (plans[k].refused) return false;
        if (kept_at)
            for (size_t k : to_make) {
                NumericPlan &p = plans[k];
                const bool ready = p.found == Column::Ready;
                KeptCandidates *made = keep_candidates(*kept_at, cuts_key(p.typed), KeptCandidates{nb::borrow(p.typed), ready, {}, {}});
                if (made && ready) {  // the cuts move there, read in place
                    made->cuts = std::move(p.own_cuts);
                    p.kept_cuts = &made->cuts;
                }
            }
        if (kept_at && labels_listed && views) keep_on_row_set(*kept_at, plans, step_bits);
        for (const NumericPlan &p : plans)
            if (p.found == Column::Ready) {
                if (p.objects) node.columns.push_back({p.label, nullptr, {}, p.listed});
                else
                    node.columns.push_back({p.label, p.column->data(), &p.cuts(), {},
                                            compared ? comparison_view(*compared, size_t(p.j), p.label) : nullptr});
            }
        return scored_numeric(scorer, node, plans);
    }

    // The node's split columns read off its row set's kept columns (as the
    // plans would make them: each continuous split column's values and kept
    // cuts, in column order; at a root, with their kept buckets), where it
    // holds every one of them for this table and step; false otherwise.
    bool read_off_row_set(RowSet *at, const std::vector<uint8_t> *kinds, bool listed, uint64_t step_bits,
                          TreeKinds *compared, quor::trees::NumericNode &node) {
        if (!at || !kinds || !listed || !at->numeric_typed.is(x_typed) || at->numeric_step != step_bits ||
            at->numeric.size() != size_t(nf) || kinds->size() != size_t(nf))
            return false;
        if (node.all_rows && !at->sweeps_typed.is_valid()) {
            at->numeric_sweeps.assign(size_t(nf), {});
            at->sweeps_typed = x_typed, at->sweeps_step = step_bits;
        }
        const bool swept = node.all_rows && at->sweeps_typed.is(x_typed) && at->sweeps_step == step_bits &&
                           at->numeric_sweeps.size() == size_t(nf);
        for (size_t j = 0; j < size_t(nf); ++j) {
            const uint8_t kind = (*kinds)[j];
            if (!(kind & kSplitColumn)) continue;
            const RowSet::Numeric &c = at->numeric[j];
            if ((kind & kCategoricalColumn) || !(kind & kContinuousColumn) || !c.x) {
                node.columns.clear();
                return false;
            }
            if (c.cuts) {
                nb::handle label = PyList_GET_ITEM(columns_.ptr(), Py_ssize_t(j));  // ql: checked (j below nf, the size)
                node.columns.push_back({label, c.x, c.cuts, {}, compared ? comparison_view(*compared, j, label) : nullptr,
                                        swept ? &at->numeric_sweeps[j] : nullptr});
            }
        }
        return true;
    }

    // What the plans found of numeric columns whose cuts the row set keeps
    // (or that do not split), for the next search at these rows.
    // Only where every cut was kept: past the row sets' cap, a search reads
    // its columns one by one anyway.
    void keep_on_row_set(RowSet &at, const std::vector<NumericPlan> &plans, uint64_t step_bits) {
        auto known = [](const NumericPlan &p) {
            return !p.objects && p.column && p.column->ok && (p.found == Column::NoSplit || p.kept_cuts);
        };
        for (const NumericPlan &p : plans)
            if (!known(p)) return;
        if (!at.numeric_typed.is(x_typed) || at.numeric_step != step_bits || at.numeric.size() != size_t(nf)) {
            at.numeric_typed = x_typed, at.numeric_step = step_bits;
            at.numeric.assign(size_t(nf), RowSet::Numeric{});
        }
        for (const NumericPlan &p : plans)
            at.numeric[size_t(p.j)] = {p.column->data(), p.found == Column::Ready ? p.kept_cuts : nullptr};
    }

    // The node's columns scored and the best of them kept (`plans`: those
    // the node's columns were made from, empty where read off the row set).
    bool scored_numeric(quor::trees::NumericScorer scorer, quor::trees::NumericNode &node,
                        std::vector<NumericPlan> &plans) {
        const size_t work = node.n * node.columns.size();
        if (node.columns.empty()) return true;
        std::optional<quor::trees::NumericScores> got = scorer(self, anode, node);
        if (!got || got->scores.size() != node.columns.size()) return false;
        // offered in column and candidate order, compared as offer() compares two floats
        bool through_objects = false;
        for (const NumericPlan &p : plans) through_objects = through_objects || (p.found == Column::Ready && p.objects);
        PyObject *held_at_start = found.best_score.ptr();
        if (!through_objects && (held_at_start == Py_None || PyFloat_Check(held_at_start))) {
            // Every column is numbers: the same comparisons, in the same
            // order; only the best becomes objects.
            bool have = held_at_start != Py_None;
            double b = have ? PyFloat_AS_DOUBLE(held_at_start) : 0.0;
            const quor::trees::NumericColumn *best_column = nullptr;
            double best_cut = 0;
            bool as_float64 = false;
            for (size_t k = 0; k < node.columns.size(); ++k) {
                const quor::trees::NumericColumn &c = node.columns[k];
                const std::vector<std::optional<double>> &scores = got->scores[k];
                for (size_t i = 0; i < scores.size() && i < c.cuts->size(); ++i) {
                    if (!scores[i]) continue;
                    const double a = *scores[i];
                    if (have && !beats(a, b)) continue;
                    b = a, have = true, best_column = &c, best_cut = (*c.cuts)[i];
                }
            }
            as_float64 = got->float64;
            let_go(plans, got, work);
            if (best_column) {
                nb::object score = as_float64 ? nb::object(S.np().attr("float64")(b)) : nb::object(nb::float_(b));
                found.best = nb::make_tuple(best_column->label, S.np().attr("float64")(best_cut), score);
                found.best_score = std::move(score);
            }
            return true;
        }
        auto score_of = [&](double a) {
            return got->float64 ? nb::object(S.np().attr("float64")(a)) : nb::object(nb::float_(a));
        };
        size_t k = 0;
        for (const NumericPlan &p : plans) {
            if (p.found != Column::Ready) continue;
            const std::vector<std::optional<double>> &scores = got->scores[k++];
            if (p.objects) {
                if (scores.size() != p.objects->count) throw std::logic_error("a column's scores do not match its candidates");
                for (size_t i = 0; i < scores.size(); ++i)
                    if (scores[i]) offer(*p.objects, i, score_of(*scores[i]));
                continue;
            }
            for (size_t i = 0; i < scores.size() && i < p.cuts().size(); ++i) {
                if (!scores[i]) continue;
                const double a = *scores[i];
                PyObject *held = found.best_score.ptr();
                if (held != Py_None) {
                    if (!beats(a, PyFloat_AS_DOUBLE(held))) continue;  // a float: every score of the node is one
                }
                nb::object score = score_of(a);
                found.best = nb::make_tuple(p.label, S.np().attr("float64")(p.cuts()[i]), score);
                found.best_score = std::move(score);
            }
        }
        let_go(plans, got, work);
        return true;
    }

    // A wide node's scores and the cuts made for it alone (not kept at its
    // rows), let go off the lock: the helpers made them, and freeing another
    // thread's memory waits on that thread's allocations.
    static void let_go(std::vector<NumericPlan> &plans, std::optional<quor::trees::NumericScores> &got, size_t work) {
        if (work < ql::kNoGilRows) return;
        std::vector<std::vector<double>> cuts;
        for (NumericPlan &p : plans)
            if (p.own_cuts.capacity()) cuts.push_back(std::move(p.own_cuts));
        ql::free_off_lock(std::move(cuts));
        if (got) ql::free_off_lock(std::move(*got));
        got.reset();
    }
};

nb::object find_best_split(nb::handle self, nb::handle anode) {
    nb::object best;
    {
        KeptReading reading;  // outlives the search
        MaskSearch search{self, anode};
        if (!search.numeric_node()) quor::trees::search_splits(search);
        best = search.found.best;
    }
    ql::trim_freed_memory_now_and_then();  // what the search let go of
    return best;
}

// ---- growth ------------------------------------------------------------------------------------

enum class Op { Eq, Ne, Le, Gt, Other };

Op op_of(nb::handle f) {
    if (f.is(g_eq)) return Op::Eq;
    if (f.is(g_ne)) return Op::Ne;
    if (f.is(g_le)) return Op::Le;
    if (f.is(g_gt)) return Op::Gt;
    return Op::Other;
}

// (one loop per test, without branches on the rows: every split of a
// search makes two masks, under the lock)
template <typename T>
void fused(const uint8_t *parent, const ql::Strided<T> &v, Op op, double value, uint8_t *out) {
    const Py_ssize_t n = v.size();
    auto each = [&](auto &&pass) {
        if (v.stride == Py_ssize_t(sizeof(T))) {  // contiguous: one vector of rows at a time
            for (Py_ssize_t i = 0; i < n; ++i) {
                T x;
                std::memcpy(&x, v.base + i * Py_ssize_t(sizeof(T)), sizeof(T));
                out[i] = uint8_t((parent[i] != 0) & pass(double(x)));
            }
            return;
        }
        for (Py_ssize_t i = 0; i < n; ++i) out[i] = uint8_t((parent[i] != 0) & pass(double(v[i])));
    };
    switch (op) {
    case Op::Eq: each([value](double x) { return x == value; }); break;
    case Op::Ne: each([value](double x) { return x != value; }); break;
    case Op::Le: each([value](double x) { return x <= value; }); break;
    default: each([value](double x) { return x > value; }); break;
    }
}

// child_mask of a plain contiguous float64 column and mask, for a number:
// the pass written straight into a new array (every split of a search makes
// two); a null object for anything else.
nb::object float_child_mask(nb::handle parent, nb::handle column, Op op, nb::handle value) {
    if (op == Op::Other || !quor::trees::plain_ndarray(parent) || !quor::trees::plain_ndarray(column) ||
        !(PyFloat_Check(value.ptr()) || PyLong_CheckExact(value.ptr())))
        return nb::object();
    Buffer flags(parent, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT), values(column, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT);
    if (!bool_flags(flags) || values.one_format() != 'd' || values.size() != flags.size()) return nb::object();
    const double v = PyFloat_AsDouble(value.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
    const size_t n = flags.size();
    nb::object out = S.np().attr("empty")(n, nb::arg("dtype") = ql::builtin("bool"));
    Buffer to(out, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS);
    if (!to.ok) throw nb::python_error();
    const ql::Strided<double> column_values{static_cast<const char *>(values.view.buf), Py_ssize_t(sizeof(double)),
                                            Py_ssize_t(n)};
    ql::NoGilFor nogil(n);
    fused(static_cast<const uint8_t *>(flags.view.buf), column_values, op, v, static_cast<uint8_t *>(to.view.buf));
    return out;
}

// The parent's mask and the split test, row by row: one native pass for
// numeric columns and the four split functions, NumPy otherwise.
nb::object child_mask(nb::handle parent, nb::handle column, nb::handle splitfunc, nb::handle value) {
    Op op = op_of(splitfunc);
    if (nb::object made = float_child_mask(parent, column, op, value); made.is_valid()) return made;
    std::string kind = nb::cast<std::string>(column.attr("dtype").attr("kind"));
    const bool real_value = (PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr()) ||
                             nb::isinstance(value, S.np().attr("number")) ||
                             nb::isinstance(value, S.np().attr("bool_")));
    if (op != Op::Other && real_value && (kind == "f" || kind == "i" || kind == "u" || kind == "b") &&
        is_bool_array(parent) && PyObject_Length(parent.ptr()) == PyObject_Length(column.ptr())) {
        double v = PyFloat_AsDouble(value.ptr());
        if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
        nb::object pc = S.np().attr("ascontiguousarray")(parent);
        ql::Column pcol = ql::column(pc), ccol = ql::column(column);
        std::vector<uint8_t> out(size_t(ccol.size()));
        const uint8_t *pm = static_cast<const uint8_t *>(pcol.data());
        {
            ql::NoGilFor nogil(out.size());
            ql::dispatch(ccol, [&](auto vals) { fused(pm, vals, op, v, out.data()); });
        }
        return ql::to_numpy_bool(std::move(out));
    }
    return S.np().attr("logical_and")(parent, splitfunc(column, value));
}

// child_mask of a coded text column for "==" or "!=" a text: the test on
// the cells' codes; a null object where it does not apply.
nb::object coded_child_mask(nb::handle self, bool y, Py_ssize_t j, nb::handle parent, nb::handle splitfunc,
                            nb::handle value) {
    const Op op = op_of(splitfunc);
    if ((op != Op::Eq && op != Op::Ne) || !PyUnicode_CheckExact(value.ptr()) || !is_bool_array(parent))
        return nb::object();
    std::shared_ptr<const TextCodes> t = shared_text_codes(self.attr(y ? "_y_typed" : "_x_typed")[nb::int_(j)]);
    if (!t) return nb::object();
    int32_t code;
    text_code(*t, value, code);
    nb::object pc = S.np().attr("ascontiguousarray")(parent);
    Buffer flags(pc, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT);
    if (!bool_flags(flags) || flags.size() != t->codes.size()) return nb::object();
    const auto *pm = static_cast<const uint8_t *>(flags.view.buf);
    std::vector<uint8_t> out(t->codes.size());
    const bool eq = op == Op::Eq;
    for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(pm[i] && ((t->codes[i] == code) == eq));
    return ql::to_numpy_bool(std::move(out));
}

nb::object create_split_node(nb::handle self, nb::handle anode, nb::handle splitfunc, nb::handle split_value,
                             nb::handle split_symbol, nb::handle column_name) {
    // the tree's own naming called in place (two calls a split), an override through the object
    const bool own_naming = own_method(self, S.QuorBaseDecisionTree(), "get_real_name") &&
                            !set_on_object(self, "get_real_name");
    nb::str value_text = own_naming ? real_name(self, column_name, split_value)
                                    : ql::to_str(self.attr("get_real_name")(column_name, split_value));
    auto mask = [&](bool y, nb::handle columns, nb::handle parent) {
        Py_ssize_t j = column_index(columns, column_name);
        nb::object coded = coded_child_mask(self, y, j, parent, splitfunc, split_value);
        if (coded.is_valid()) return coded;
        // an object table's float and truth-value columns tested on their typed copies, whose values
        // compare as the cells do (so such a column is not boxed first)
        nb::object typed = self.attr(y ? "_y_typed" : "_x_typed")[nb::int_(j)];
        const char kind = ql::dtype_kind(typed);
        return child_mask(parent, kind == 'f' || kind == 'b' ? typed : table_column(self, y, j), splitfunc, split_value);
    };
    nb::object x_mask = mask(false, self.attr("x_columns"), anode.attr("x_mask"));
    nb::object y_mask = nb::none();
    if (ql::truth(self.attr("disjoint_mask"))) y_mask = mask(true, self.attr("y_columns"), anode.attr("y_mask"));
    nb::str rule = join_rule(anode.attr("segment_name"),
                             clause(column_name, split_symbol, value_text));
    nb::object logger = self.attr("logger");
    if (debug_enabled(logger)) logger.attr("debug")(nb::str("Creating split ") + rule);
    return g_TreeNode(nb::arg("x_mask") = x_mask, nb::arg("y_mask") = y_mask,
                      nb::arg("depth") = anode.attr("depth") + nb::int_(1), nb::arg("segment_name") = rule);
}

// A node's row positions serve its own score and search, while it grows;
// once growth is done with it, its masks tell its rows (x_int_mask reads
// them there), and a tree of many nodes does not hold eight bytes a row for
// each of them. So do the accessors' memo entries of the node (a text split
// column's values, an object a row, for each column searched): no question
// about the node comes now. Told from a destructor, so it raises nothing
// (the entries taken out are released last, as in forget_memos_of).
void let_node_rows_go(nb::handle tree, nb::handle node) {
    if (PyErr_Occurred()) return;
    for (const char *name : {"_x_int_positions", "_y_int_positions"})
        if (PyObject_SetAttrString(node.ptr(), name, Py_None) < 0) PyErr_Clear();
    std::list<MemoEntry> gone;
    for (int which = 0; which < 4; ++which) {
        auto &entries = memos()[which].entries;
        for (auto it = entries.begin(); it != entries.end();) {
            auto next = std::next(it);
            if (it->tree.is(tree) && it->node.is(node)) gone.splice(gone.end(), entries, it);
            it = next;
        }
    }
}

// The node's positions in x (or y) as its int-mask lists give them: those it
// made when it was made, or, once growth let them go, its mask's.
nb::object int_mask_list(nb::handle node, bool y) {
    nb::object made = node.attr(y ? "_y_int_positions" : "_x_int_positions");
    if (made.is_none()) made = positions_of(node.attr(y ? "y_mask" : "x_mask"));
    return made.attr("tolist")();
}

void build_decision_tree(nb::handle self) {
    nb::list nodes = ql::checked<nb::list>(self.attr("nodes"), "nodes");
    PyList_SetSlice(nodes.ptr(), 0, PY_SSIZE_T_MAX, nullptr);
    const Py_ssize_t n = ql::as_integer<Py_ssize_t>(self.attr("number_of_samples"));
    nb::object x_mask = S.np().attr("ones")(n, nb::arg("dtype") = ql::builtin("bool"));
    nb::object y_mask = nb::none();
    if (ql::truth(self.attr("disjoint_mask")))
        y_mask = S.np().attr("ones")(quor::trees::table_length(self, true), nb::arg("dtype") = ql::builtin("bool"));
    nb::object root = g_TreeNode(nb::arg("x_mask") = x_mask, nb::arg("y_mask") = y_mask, nb::arg("depth") = 0,
                                 nb::arg("segment_name") = "");
    nodes.append(root);
    struct Forget {
        nb::handle tree;
        bool kinds_here = false;  // this growth's entry (a tree grown again within its growth has one)
        explicit Forget(nb::handle t) : tree(t) {
            ++growing_trees;
            kinds_here = growing_kinds().emplace(tree.ptr(), TreeKinds{}).second;
        }
        ~Forget() {
            --growing_trees;
            if (kinds_here) growing_kinds().erase(tree.ptr());
            forget_memos_of(tree);
        }
    } forget{self};
    grow_nodes(
        self, nodes, root, [&](nb::handle node) { node.attr("score") = self.attr("calculate_score")(node); },
        [&](nb::handle node, nb::handle best, nb::handle logger, bool dbg) -> std::optional<Children> {
            Children made;
            made.column = best[0];
            nb::object value = best[1], score = best[2];
            if (dbg) log_best(logger, made.column, value, score);
            auto split = [&](nb::handle f, const char *symbol) {
                return self.attr("create_split_node")(nb::arg("anode") = node, nb::arg("splitfunc") = f,
                                                      nb::arg("split_value") = value, nb::arg("split_symbol") = symbol,
                                                      nb::arg("column_name") = made.column);
            };
            if (ql::truth(self.attr("is_categorical")(made.column))) {
                made.left = split(g_eq, "==");
                made.right = split(g_ne, "!=");
            } else if (ql::truth(self.attr("is_continuous")(made.column))) {
                made.left = split(g_le, "<=");
                made.right = split(g_gt, ">");
                made.continuous = true;
            } else {
                return std::nullopt;
            }
            return made;
        },
        [&](nb::handle node) { let_node_rows_go(self, node); });
}

// ---- reading the grown tree ------------------------------------------------------------------

nb::object summary(nb::handle self, nb::handle nodes, nb::handle node) {
    return summary_of(S.SegmentSummary(), nodes, node, node.attr("x_mask"), self.attr("number_of_samples"));
}

nb::str as_dot(nb::handle self) {
    return draw_dot(self, [&](const nb::object &node, Py_ssize_t id, bool red, bool square) {
        nb::object score = node.attr("score");
        const char *colour = red ? "red" : "blue", *shape = square ? "square" : "circle";
        if (score.is_none())
            return nb::str("{} [label = \"score = None\n size = {}\", color = {},shape={}]\n")
                .format(id, node.attr("number_of_samples"), colour, shape);
        return nb::str("{} [label = \"score = {}\nsize = {}\", color={}, shape={}]\n")
            .format(id, format_score(score), node.attr("number_of_samples"), colour, shape);
    });
}

// ---- base bodies ------------------------------------------------------------------------------

bool stop_split_base(nb::handle self, nb::handle anode) {
    return compare(anode.attr("number_of_samples"), self.attr("min_samples"), Py_LT);
}

// ---- the scored mask tree --------------------------------------------------------------------

bool names_a_feature(nb::handle seq) {
    if (seq.is_none()) return false;
    for (nb::handle e : seq)
        if (ql::truth(e)) return true;
    return false;
}

// The `labels` of a frame not among `names`: looked up in a set of a list or
// tuple of hashable names (the same answers as `in` the list for labels),
// `in` `names` for each label otherwise.
nb::list columns_not_in(nb::handle labels, nb::handle names) {
    nb::list out;
    nb::object among;
    if (PyList_CheckExact(names.ptr()) || PyTuple_CheckExact(names.ptr())) among = nb::steal(PyFrozenSet_New(names.ptr()));
    if (!among.is_valid()) {
        PyErr_Clear();
        among = nb::borrow(names);
    }
    for (nb::handle c : labels)
        if (!ql::contains(among, c)) out.append(c);
    return out;
}

// Dates and durations have no quantile cuts a rule could state (their
// median is no number), so a tree splits on none of them and says so.
nb::object without_dates(nb::object names, const FrameLabels &labels) {
    nb::dict dated = ql::checked<nb::dict>(labels.dated, "dated columns");  // column -> "date" / "duration"
    if (!nb::len(dated)) return names;
    nb::list kept;
    for (nb::handle name : names) {
        if (dated.contains(name)) {
            S.log().attr("warning")("feature %r holds %s values; no segment splits on it", name, dated[name]);
            continue;
        }
        kept.append(name);
    }
    return kept;
}

void quor_init(nb::handle self, nb::object x, nb::object y, nb::object continuous, nb::object categorical,
               nb::object threshold, nb::object min_samples, nb::object max_depth, nb::object maximize,
               nb::object find_most_granular, nb::object split_on_features, nb::kwargs kwargs) {
    nb::dict settings;
    settings["continuous"] = continuous, settings["categorical"] = categorical, settings["threshold"] = threshold;
    settings["min_samples"] = min_samples, settings["max_depth"] = max_depth, settings["maximize"] = maximize;
    settings["find_most_granular"] = find_most_granular, settings["split_on_features"] = split_on_features;
    check_parameters(self, kScoredSettings, settings);
    nb::dict config;
    for (auto [k, v] : kwargs) config[k] = v;
    self.attr("config") = config;
    self.attr("continuous") = continuous.is_none() ? nb::object(nb::list()) : continuous;
    self.attr("categorical") = categorical.is_none() ? nb::object(nb::list()) : categorical;
    self.attr("maximize") = maximize;
    self.attr("find_most_granular") = find_most_granular;
    const FrameLabels labels = frame_labels(x);
    self.attr("num_dtypes") = labels.numeric;
    self.attr("split_on_features") =
        without_dates(split_on_features.is_none() ? list_copy(labels.labels) : split_on_features, labels);
    const bool has_cat = names_a_feature(self.attr("categorical")), has_cont = names_a_feature(self.attr("continuous"));
    if (!has_cat && has_cont) {
        self.attr("categorical") = columns_not_in(labels.labels, self.attr("continuous"));
    } else if (has_cat && !has_cont) {
        self.attr("continuous") = columns_not_in(labels.labels, self.attr("categorical"));
    } else if (!has_cat && !has_cont) {
        nb::object guessed = nb::handle((PyObject *)Py_TYPE(self.ptr()))
                                 .attr("guess_categorical_continuous")(x, list_copy(labels.labels));
        self.attr("categorical") = guessed[0];
        self.attr("continuous") = guessed[1];
    }
    self.attr("threshold") = threshold;
    nb::dict cat_sets;
    nb::object columns = x.attr("columns");
    const bool has_encoders = config.contains("encoders");
    for (nb::handle name : self.attr("categorical")) {
        if (!ql::contains(columns, name)) continue;
        nb::object col = x[name];
        if (has_encoders && ql::contains(config["encoders"], name)) {
            nb::object codes = col.attr("astype")(ql::builtin("int"));
            cat_sets[name] = nb::steal(PySet_New(config["encoders"][name].attr("inverse_transform")(codes).ptr()));
        } else {
            cat_sets[name] = shared_level_set(x, name, col);
        }
        if (!cat_sets[name].is_valid()) throw nb::python_error();
    }
    nb::dict base_kw;
    base_kw["x"] = x;
    base_kw["y"] = y;
    base_kw["min_samples"] = min_samples;
    base_kw["max_depth"] = max_depth;
    finish_scored_init(self, cat_sets, g_base, base_kw, config);
}

bool quor_better(nb::handle self, nb::handle a, nb::handle b) {
    return scored_better(ql::truth(self.attr("maximize")), a, b);
}

nb::str quor_real_name(nb::handle self, nb::handle afeature, nb::handle avalue) {
    return real_name(self, afeature, avalue);
}

bool quor_stop(nb::handle self, nb::handle anode) {
    nb::object score = anode.attr("score");
    if (score.is_none()) return true;
    if (below_min_or_too_deep(self, anode)) return true;
    return stop_on_score(self, score);
}

nb::object quor_score_cat(nb::handle self, nb::handle anode, nb::handle split_value, nb::handle split_feature) {
    return self.attr("score_split")(anode, split_feature, g_eq, split_value, "==");
}
nb::object quor_score_cont(nb::handle self, nb::handle anode, nb::handle split_value, nb::handle split_feature) {
    return self.attr("score_split")(anode, split_feature, g_le, split_value, "<=");
}

nb::str quor_simplify(nb::handle self, nb::str asegment_name, nb::object) {
    return simplify_rule(self, asegment_name, self.attr("categorical"), self.attr("continuous"), false);
}

nb::object guess(nb::object data, nb::object acolumns) {
    return S.guess_cont_cat_col()(data, acolumns);
}

}  // namespace

const std::vector<int32_t> *quor::trees::named_codes(nb::handle candidates, const TextCodes &t) {
    KeptRowSets &k = kept_row_sets();
    for (const NamedCandidates &e : k.named) {
        if (!e.candidates.is(candidates)) continue;
        if (e.codes.get() == &t) return &e.named;
        const TextCodes &from = *e.codes;
        std::vector<int32_t> &table = k.translations[{&from, &t}];
        if (table.empty()) {
            table.resize(from.count + 1);
            for (size_t c = 0; c < from.count; ++c) {
                int32_t code = -1;  // (the levels of a coded column are all texts)
                text_code(t, from.levels[nb::int_(c)], code);
                table[c] = code;
            }
            table[from.count] = int32_t(t.count);
        }
        k.translated.resize(e.named.size());
        for (size_t i = 0; i < e.named.size(); ++i) k.translated[i] = table[size_t(e.named[i])];
        return &k.translated;
    }
    return nullptr;
}

std::shared_ptr<const quor::trees::TextCodes> quor::trees::shared_text_codes(nb::handle typed) {
    if (PyDict_GET_SIZE(shared_frames().ptr()) == 0) return nullptr;
    KeptRowSets &k = kept_row_sets();
    auto it = k.texts.find(typed.ptr());
    if (it != k.texts.end()) return it->second.codes;
    std::shared_ptr<const TextCodes> made = code_texts(typed);
    k.texts.emplace(typed.ptr(), KeptText{nb::borrow(typed), made});
    return made;
}

QL_MODULE("quor_lumbrel.core.algorithms.abstract_decision_tree", m) {
    ql::def(m, "_share_frames", [](nb::handle frames, bool on) { share_frames(frames, on); }, nb::arg("frames"),
            nb::arg("on"));
    nb::object op = ql::imp("operator");
    g_eq = nb::object(op.attr("eq")).release();
    g_ne = nb::object(op.attr("ne")).release();
    g_le = nb::object(op.attr("le")).release();
    g_gt = nb::object(op.attr("gt")).release();

    g_TreeNode = ql::Class("TreeNode", m)
                     .doc(quor::trees::docs::kNode)
                     .method("__init__", &node_init, nb::arg("self"), nb::arg("x_mask") = nb::none(),
                             nb::arg("y_mask") = nb::none(), nb::arg("depth") = 0, nb::arg("segment_name") = "",
                             nb::arg("kwargs"))
                     .method("isleaf", &node_isleaf, nb::arg("self"), docs::kNodeIsLeaf)
                     .cached_property("x_int_mask", [](nb::handle self) { return int_mask_list(self, false); },
                                      ql::docstring{"The row positions of x in the node, as a list."})
                     .cached_property("y_int_mask", [](nb::handle self) { return int_mask_list(self, true); },
                                      ql::docstring{"The row positions of y in the node, as a list."})
                     .build()
                     .release();
    m.attr("TreeNode") = g_TreeNode;

    ql::Class base("BaseDecisionTree", m);
    base.metaclass(ql::imp("abc").attr("ABCMeta"))
        .doc("Abstract greedy binary tree over the rows of two frames `x` and `y`, each node a boolean row mask.\n\n"
             "Subclasses say how segments and splits score; `build_decision_tree` grows the tree and "
             "`get_segments` reads it.");
    base.method("__init__", &tree_init, nb::arg("self"), nb::arg("x"), nb::arg("y"), nb::arg("min_samples") = 2,
                nb::arg("max_depth") = -1, nb::arg("disjoint_mask") = false, nb::arg("kwargs"));
    base.property(
        "x", [](nb::handle self) { return tree_table(self, false); },
        [](nb::handle self, nb::handle table) { set_tree_table(self, false, table); },
        ql::docstring{"The rows of the frame x as one array (its to_numpy()), made on first use where frames are shared."});
    base.property(
        "y", [](nb::handle self) { return tree_table(self, true); },
        [](nb::handle self, nb::handle table) { set_tree_table(self, true, table); },
        ql::docstring{"The rows of the frame y as one array (its to_numpy()), made on first use where frames are shared."});
    abstract(base, "is_categorical", [](nb::handle, nb::handle) { return false; }, nb::arg("self"), nb::arg("acolumn"),
        "Whether the tree splits the column `acolumn` by its values (==, !=).");
    abstract(base, "is_continuous", [](nb::handle, nb::handle) { return true; }, nb::arg("self"), nb::arg("acolumn"),
        "Whether the tree splits the column `acolumn` at quantile cuts (<=, >).");
    base.method("is_split_feature", [](nb::handle, nb::handle) { return true; }, nb::arg("self"), nb::arg("acolumn"), docs::kIsSplitFeature);
    abstract(base, "calculate_score", [](nb::handle, nb::handle) { return nb::none(); }, nb::arg("self"), nb::arg("anode"), docs::kCalculateScore);
    abstract(base, "better_split_score", &plain_better, nb::arg("self"), nb::arg("ascore1"), nb::arg("ascore2"), docs::kBetterSplitScore);
    abstract(base, "score_split_categorical", [](nb::handle, nb::handle, nb::handle, nb::handle) { return nb::none(); },
             nb::arg("self"), nb::arg("anode"), nb::arg("split_value"), nb::arg("split_feature"), docs::kScoreSplitCategorical);
    abstract(base, "score_split_continuous", [](nb::handle, nb::handle, nb::handle, nb::handle) { return nb::none(); },
             nb::arg("self"), nb::arg("anode"), nb::arg("split_value"), nb::arg("split_feature"), docs::kScoreSplitContinuous);
    base.method("find_best_split", &find_best_split, nb::arg("self"), nb::arg("anode"), docs::kFindBestSplit);
    abstract(base, "stop_split", &stop_split_base, nb::arg("self"), nb::arg("anode"), docs::kStopSplit);
    declare_common_hooks(base);
    base.method("create_split_node", &create_split_node, nb::arg("self"), nb::arg("anode"), nb::arg("splitfunc"),
                nb::arg("split_value"), nb::arg("split_symbol"), nb::arg("column_name"), docs::kCreateSplitNode);
    base.method("build_decision_tree", &build_decision_tree, nb::arg("self"), docs::kBuildDecisionTree);
    base.method("get_segments", &get_segments<summary>, nb::arg("self"), nb::arg("simplify") = true, docs::kGetSegments);
    base.method("get_all_segments", &get_all_segments<summary>, nb::arg("self"), nb::arg("simplify") = true,
                nb::arg("include_segments_below_min") = false, docs::kGetAllSegments);
    base.method("as_dot", &as_dot, nb::arg("self"), docs::kAsDot);
    base.method("get_x_masked_feature", &get_x_masked_feature, nb::arg("self"), nb::arg("anode"),
                nb::arg("afeature") = nb::none(), "The values of feature `afeature` of x on the rows of node `anode`.");
    base.method("get_x_masked", &get_x_masked, nb::arg("self"), nb::arg("anode"),
        "The rows of x (as a NumPy table) that node `anode` selects.");
    base.method("get_y_masked_feature", &get_y_masked_feature, nb::arg("self"), nb::arg("anode"),
                nb::arg("afeature") = nb::none(), "The values of feature `afeature` of y on the rows of node `anode`.");
    base.method("get_y_masked", &get_y_masked, nb::arg("self"), nb::arg("anode"),
        "The rows of y (as a NumPy table) that node `anode` selects.");
    base.method("_typed_rows", &typed_rows, nb::arg("self"), nb::arg("anode"), nb::arg("afeature"), nb::arg("y"));
    abstract(base, "exceeds_threshold", [](nb::handle, nb::handle) { return true; }, nb::arg("self"), nb::arg("anode"), docs::kExceedsThreshold);
    base.attr("_parameter_constraints", constraints_table(kBaseSettings));
    g_base = base.build().release();
    m.attr("BaseDecisionTree") = g_base;
    g_base_accessor = g_base.attr("__dict__")["get_x_masked_feature"].ptr();

    ql::Class quor("QuorBaseDecisionTree", m);
    quor.bases({g_base}).doc(
        "Abstract mask tree that looks for segments whose score passes `threshold`.\n\n"
        "It splits the `categorical` columns by value and the `continuous` ones at cuts, on `split_on_features` "
        "(all but the date columns by default); a subclass gives `score_split`.");
    quor.method("__init__", &quor_init, nb::arg("self"), nb::arg("x"), nb::arg("y"), nb::arg("continuous") = nb::none(),
                nb::arg("categorical") = nb::none(), nb::arg("threshold") = 0.5, nb::arg("min_samples") = 2,
                nb::arg("max_depth") = -1, nb::arg("maximize") = true, nb::arg("find_most_granular") = false,
                nb::arg("split_on_features") = nb::none(), nb::arg("kwargs"));
    quor.method("is_split_feature", [](nb::handle self, nb::handle c) { return ql::contains(self.attr("split_on_features"), c); },
                nb::arg("self"), nb::arg("acolumn"));
    quor.method("is_categorical", [](nb::handle self, nb::handle c) { return ql::contains(self.attr("categorical"), c); },
                nb::arg("self"), nb::arg("acolumn"));
    quor.method("is_continuous", [](nb::handle self, nb::handle c) { return ql::contains(self.attr("continuous"), c); },
                nb::arg("self"), nb::arg("acolumn"));
    quor.method("better_split_score", &quor_better, nb::arg("self"), nb::arg("ascore1"), nb::arg("ascore2"), docs::kQuorBetterSplitScore);
    quor.method("get_real_name", &quor_real_name, nb::arg("self"), nb::arg("afeature"), nb::arg("avalue"), docs::kQuorGetRealName);
    quor.method("simplify_segment_name", &quor_simplify, nb::arg("self"), nb::arg("asegment_name"),
                nb::arg("quote_cat") = false, docs::kQuorSimplifySegmentName);
    quor.method("stop_split", &quor_stop, nb::arg("self"), nb::arg("anode"), docs::kQuorStopSplit);
    abstract(quor, "score_split", [](nb::handle, nb::handle, nb::handle, nb::handle, nb::handle, nb::handle) { return nb::none(); },
             nb::arg("self"), nb::arg("anode"), nb::arg("split_feature"), nb::arg("split_function"),
             nb::arg("split_value"), nb::arg("split_symbol"), docs::kScoreSplit);
    quor.method("score_split_categorical", &quor_score_cat, nb::arg("self"), nb::arg("anode"), nb::arg("split_value"),
                nb::arg("split_feature"));
    quor.method("score_split_continuous", &quor_score_cont, nb::arg("self"), nb::arg("anode"), nb::arg("split_value"),
                nb::arg("split_feature"));
    quor.method("exceeds_threshold", &exceeds_threshold, nb::arg("self"), nb::arg("anode"), docs::kQuorExceedsThreshold);
    quor.method("is_node_segment_valid", [](nb::handle self, nb::handle anode) { return self.attr("exceeds_threshold")(anode); },
                nb::arg("self"), nb::arg("anode"), docs::kQuorIsNodeSegmentValid);
    quor.method("has_valid_children", &has_valid_children, nb::arg("self"), nb::arg("anode"), docs::kHasValidChildren);
    quor.static_method("guess_categorical_continuous", &guess, nb::arg("data"), nb::arg("acolumns"),
        "The categorical and the continuous columns among `acolumns` of `data`, as `guess_cont_cat_col` tells "
        "them apart.");
    quor.attr("_parameter_constraints", constraints_table(kScoredSettings));
    nb::object quor_cls = quor.build();
    g_quor_better = quor_cls.attr("__dict__")["better_split_score"].ptr();
    m.attr("QuorBaseDecisionTree") = quor_cls;
    quor::trees::fill_mask_tree_hints(m);
}
