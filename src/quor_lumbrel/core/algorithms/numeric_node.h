// A node's split columns handed from the mask tree's split search to a
// scorer of all of them at once as numbers, not as interpreter objects: the
// tree's typed base columns, the node's base rows in them and each column's
// cuts. On a wide table the objects the search and the scorer passed per
// column and node (the node's values, the candidates, the lists of scores,
// each score) held the interpreter lock for longer than the counts took.
#pragma once
#include <nanobind/nanobind.h>

#include "quor_lumbrel/core/algorithms/tree_engine.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

namespace quor::trees {

// The buckets of a kept column's rows over its kept cuts at a root (every
// row of both frames), kept from the second node search that sweeps them
// for the later ones (every tree of a search sweeps its root's rows alike):
// the base rows', and the comparison's, of the comparison's column
// `y_column`. Set under the lock, read in place while a KeptReading lives.
struct KeptSweeps {
    std::shared_ptr<const quor::kernels::Sides> x, y;
    const FloatView *y_column = nullptr;
    unsigned searches = 0;  // the node searches that met them
};
// Takes room for `bytes` more of kept sweeps, where there is that much left
// until what frames keep is forgotten (a few sets of rows' worth).
bool take_sweeps_room(size_t bytes);

// A continuous float64 split column of a node; or, where `listed` is set,
// any other column as the scorer's list of the objects gives it: the tuple
// (feature, values, candidates, symbol).
struct NumericColumn {
    nanobind::handle label;    // held by the tree's list of columns
    const double *x = nullptr; // the typed base column, every row of the table
    const std::vector<double> *cuts = nullptr;  // the candidates, ascending (held by the search)
    nanobind::handle listed;   // held by the search
    // the kept view of the comparison's typed column of the same label (the
    // first so named), where the tree has looked it up; null otherwise
    const FloatView *comparison = nullptr;
    KeptSweeps *sweeps = nullptr;  // at a root whose cuts are kept: their buckets, kept beside them
};

struct NumericNode {
    const std::ptrdiff_t *rows = nullptr;  // the node's base rows in the typed columns
    size_t n = 0;
    std::vector<NumericColumn> columns;
    // the tree's comparison lists (labels, typed columns) the columns'
    // comparison views were looked up in
    nanobind::handle comparison_columns, comparison_typed;
    bool all_rows = false;  // the rows are every row of the base table, in order
};

// Per column, a score per candidate (none: the candidate has no score and
// never wins); `float64`: the scores as the scorer's lists hand them out are
// NumPy float64 (else Python floats).
struct NumericScores {
    std::vector<std::vector<std::optional<double>>> scores;
    bool float64 = false;
};

// Nothing where the node's columns are to be scored through the objects
// (nothing is offered then).
using NumericScorer = std::optional<NumericScores> (*)(nanobind::handle self, nanobind::handle anode,
                                                       const NumericNode &node);

// A tree class's _score_columns (the object its type holds) and the scorer
// that stands for it.
struct NumericScorerEntry {
    PyObject *method = nullptr;
    NumericScorer score = nullptr;
};
inline std::vector<NumericScorerEntry> &numeric_scorers() {
    static std::vector<NumericScorerEntry> kept;
    return kept;
}

// A tree class whose is_split_feature (the object its type holds) is the
// scored base's test (a name of split_on_features) and not the tree's
// score_feature: the split search asks it once per column and node.
struct ScoreFeatureSplitTest {
    PyTypeObject *cls = nullptr;
    PyObject *method = nullptr;
};
inline std::vector<ScoreFeatureSplitTest> &score_feature_split_tests() {
    static std::vector<ScoreFeatureSplitTest> kept;
    return kept;
}

// While one lives, what the searches keep of shared frames (the typed
// columns' views, each set of rows' cuts) stays where it is, so that a node
// search reads it in place, across the helpers' work too: every node of
// every tree reads the same entries, and counting each reader of an entry
// (shared ownership) cost a wide node more under the lock than its reads.
// The entries are let go once none lives. Made and dropped under the lock.
struct KeptReading {
    KeptReading();
    ~KeptReading();
    KeptReading(const KeptReading &) = delete;
    KeptReading &operator=(const KeptReading &) = delete;
};

// A typed column's float64 view (not ok for any other column): the one kept
// while frames are shared (valid while a KeptReading lives), else its own.
struct TypedView {
    std::unique_ptr<const FloatView> own;
    const FloatView *view = nullptr;
    const FloatView *operator->() const { return view; }
    explicit operator bool() const { return view != nullptr; }
};
TypedView typed_view(nanobind::handle typed);

// column.take(positions) for a contiguous 1-d column of fixed-width values
// and intp positions, copied natively under the lock (take lets it go for a
// few thousand rows, and taking it back waits on every tree growing beside
// the caller); anything else through take.
nanobind::object gather(nanobind::handle column, nanobind::handle positions);

}  // namespace quor::trees
