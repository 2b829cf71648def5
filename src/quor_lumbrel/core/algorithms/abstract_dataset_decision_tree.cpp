// quor_lumbrel.core.algorithms.abstract_dataset_decision_tree: the dataset tree.
//
// A greedy binary tree over the rows of a library dataset, each node a
// condition text that the dataset evaluates. The tree holds no rows: counts,
// categories, quantiles and statistics are the dataset's answers. Every hook
// is reached through the tree object, as subclasses score the splits.
//
// Conditions come from the engine's rule writer (tree_engine.h): names
// between backticks, text values single-quoted with escapes.
#include "quor_lumbrel/core/algorithms/tree_engine.h"
#include "ql/checked.h"
#include "ql/module.h"
#include "ql/state.h"
#include "quor_lumbrel/core/algorithms/tree_hints.h"


namespace {
namespace nb = nanobind;
using namespace quor::trees;

constexpr const char *kMod = "quor_lumbrel.core.algorithms.abstract_dataset_decision_tree";

// Refs given a module path stand for objects of other modules; the two with one name are read from
// this module and so work only once the module body has published them. base and quor are plain
// handles that own nothing by themselves: the module body hands each of them a released reference.
struct State {
    ql::Ref np{"np", "numpy"};
    ql::Ref abc{"abc", "abc"};
    ql::Ref SegmentSummary{"SegmentSummary", "quor_lumbrel.core.algorithms.segment_types", "SegmentSummary"};
    ql::Ref DatasetSegment{"DatasetSegment", "quor_lumbrel.core.datasets.abstract_dataset", "DatasetSegment"};
    // Made by this module's body and published under these names.
    ql::Ref TreeNode{"TreeNode"};
    ql::Ref SplitMode{"SplitMode"};
    // The base class this module made, set once by the module body: the
    // scored subclass initialises through it as through its class cell.
    nb::handle base, quor;
};
ql::ModuleState<State> S("quor_lumbrel.core.algorithms.abstract_dataset_decision_tree");


// Shared fallback for a dataset_segment of None. The module body already declares ALL as the
// default, so this serves callers that pass None explicitly.
nb::object segment_all() { return S.DatasetSegment().attr("ALL"); }

// ---- nodes ---------------------------------------------------------------------------------------

void node_init(nb::handle self, nb::object x_dataset, nb::object x_mask, nb::object y_dataset, nb::object y_mask,
               nb::object depth, nb::object segment_name, nb::object dataset_segment, nb::object number_of_samples,
               nb::kwargs) {
    if (dataset_segment.is_none()) dataset_segment = segment_all();
    self.attr("x_dataset") = x_dataset;
    self.attr("x_mask") = x_mask;
    self.attr("y_dataset") = y_dataset;
    self.attr("y_mask") = y_mask;
    // A new node is an unlinked leaf: parent index -1, an empty child list of its own, and no
    // score. Whoever creates the node sets the score afterwards, and node_isleaf looks at nothing
    // but the child list.
    self.attr("parent_index") = -1;
    self.attr("child_indices") = nb::list();
    self.attr("score") = nb::none();
    self.attr("segment_name") = segment_name;
    // Only the chosen branch runs, so a caller that already knows the size saves a dataset query.
    // counted_child relies on this; nodes from create_split_node and the root come without a size
    // and are counted here.
    self.attr("number_of_samples") =
        number_of_samples.is_none() ? x_dataset.attr("filter_count")(x_mask, dataset_segment) : number_of_samples;
    self.attr("depth") = depth;
}

bool node_isleaf(nb::handle self) { return PyObject_Length(self.attr("child_indices").ptr()) == 0; }

// ---- tree construction ------------------------------------------------------------------------

// The settings of the two bases and what each may hold (a subclass that adds
// settings declares its own table).
const Constraints kBaseSettings = {
    {"min_samples", Rule::MinSamples}, {"max_depth", Rule::MaxDepth}, {"disjoint_mask", Rule::Flag}};
// Repeats min_samples and max_depth from the base table because quor_init checks its own settings
// before the base initialiser runs. disjoint_mask is absent, as quor_init has no argument of that
// name.
const Constraints kScoredSettings = {
    {"threshold", Rule::Real},          {"stop_min_threshold", Rule::RealOrNone},
    {"stop_max_threshold", Rule::RealOrNone}, {"min_samples", Rule::MinSamples}, {"max_depth", Rule::MaxDepth},
    {"maximize", Rule::Flag},           {"find_most_granular", Rule::Flag}, {"split_on_features", Rule::NamesOrNone}};

// Stores the settings and picks the row count, but grows nothing: nodes stays empty until
// build_decision_tree is called.
void tree_init(nb::handle self, nb::object x, nb::object y, nb::object min_samples, nb::object max_depth,
               nb::object disjoint_mask, nb::object dataset_segment, nb::object cont_split_mode, nb::kwargs) {
    nb::dict settings;
    settings["min_samples"] = min_samples, settings["max_depth"] = max_depth, settings["disjoint_mask"] = disjoint_mask;
    // The check comes before the first attribute is set, so the values are looked at before the
    // tree takes them on.
    check_parameters(self, kBaseSettings, settings);
    if (dataset_segment.is_none()) dataset_segment = segment_all();
    if (cont_split_mode.is_none()) cont_split_mode = S.SplitMode().attr("PERCENTILES");
    self.attr("x") = x;
    self.attr("y") = y;
    self.attr("nodes") = nb::list();
    self.attr("min_samples") = min_samples;
    self.attr("max_depth") = max_depth;
    self.attr("disjoint_mask") = disjoint_mask;
    self.attr("dataset_segment") = dataset_segment;
    self.attr("continuous_split_mode") = cont_split_mode;
    // Name of the dataset attribute that holds the row count of the chosen segment, for example
    // number_of_training_samples for TRAINING. It stays null when no member matches, which is how
    // an unknown segment is recognised below.
    const char *count = nullptr;
    for (auto [member, field] : {std::pair{"ALL", "number_of_samples"}, {"VALIDATION", "number_of_validation_samples"},
                                 {"TRAINING", "number_of_training_samples"}, {"TESTING", "number_of_testing_samples"}})
        if (compare(dataset_segment, S.DatasetSegment().attr(member), Py_EQ)) {
            count = field;
            break;
        }
    if (!count) throw nb::value_error(("Unknown segment " + nb::cast<std::string>(ql::to_str(dataset_segment))).c_str());
    // The tree's own count follows dataset_segment: a tree on VALIDATION reports the validation
    // rows, not the size of the whole dataset.
    self.attr("number_of_samples") = x.attr(count);
    self.attr("logger") = logger_for(self);
}

// ---- condition texts ------------------------------------------------------------------------------

// ---- best-split search -----------------------------------------------------------------------------

// The dataset tree's kind for the engine's split search: the dataset names
// the categories of a node's column and its quantiles (or its median, or its
// mean when the median is the largest value); every candidate is scored by
// the tree's score_split_categorical / score_split_continuous hook, which
// counts and scores both sides through the dataset. A result is (sizes,
// y sizes, (left, right), score); better_split_score compares the sizes too.
// A node's columns as a depth's statistics named them and its candidates as
// the variant scored them from the depth's tables (by column position).
struct PreparedColumn {
    // Skip is the starting value, so depth_best needs to write nothing for a feature that
    // is_split_feature turns down. The results stand in the same order as the candidates, one for
    // each.
    Column found = Column::Skip;
    bool continuous = false;
    nb::list candidates;  // set when the column is named (a copied column would share its list)
    Scores results;
};
using PreparedNode = std::vector<PreparedColumn>;

// The callbacks that search_splits works with: column names the candidates, scores or hook
// supplies their results, offer keeps the better one. The member order matters twice: the brace
// initialisers fill self, anode and prepared by position, and the later defaults read self, anode
// and found, which must already be set.
struct DatasetSearch {
    nb::handle self, anode;
    const PreparedNode *prepared = nullptr;
    HookedBest found{self};
    bool dbg = found.dbg;
    nb::object x = self.attr("x"), ds = anode.attr("x_dataset"), cond = anode.attr("x_mask");
    nb::object segment = self.attr("dataset_segment");
    nb::list features = ql::to_list(x.attr("feature_names"));
    nb::object is_split = self.attr("is_split_feature");
    // Set by ready and used by hook, so it fits just the column that ready was last called for.
    nb::object scorer;  // the hook of the column at hand

    void log(const nb::object &text) const { found.log(text); }

    Py_ssize_t columns() const { return Py_ssize_t(features.size()); }

    // Skip means the feature is not one to split on, NoSplit that it is but offers no useful cut
    // here, and Ready that c holds its candidates. With prepared data the answer comes from the
    // depth's statistics and the dataset is not asked again.
    Column column(SplitColumn &c) {
        c.label = features[c.position];
        if (prepared) {
            const PreparedColumn &p = (*prepared)[size_t(c.position)];
            // A prepared column that is not Ready has neither candidates nor results to hand over,
            // so its outcome is passed on as it stands.
            if (p.found != Column::Ready) return p.found;
            c.continuous = p.continuous;
            return ready(c, p.candidates, p.continuous ? "score_split_continuous" : "score_split_categorical");
        }
        nb::handle feature = c.label;
        if (!ql::truth(is_split(feature))) return Column::Skip;
        if (ql::truth(x.attr("is_categorical_feature")(feature))) {
            // The mask and segment limit the categories to those found in this node, so a value
            // that an ancestor's split has removed is not tried again.
            nb::object cats = ds.attr("get_feature_categories")(nb::arg("name") = feature,
                                                                 nb::arg("dataset_segment") = segment,
                                                                 nb::arg("mask") = cond);
            if (dbg) {
                log(nb::str("Testing split on categorical column \"{}\"").format(feature));
                log(nb::str("'{}' split values = {}").format(feature, cats));
            }
            // With one category left, an == test would take all the node's rows and leave the !=
            // side empty; with none there is nothing to test.
            if (PyObject_Length(cats.ptr()) <= 1) {
                if (dbg) log(nb::str("No split"));
                return Column::NoSplit;
            }
            return ready(c, ql::to_list(cats), "score_split_categorical");
        }
        if (!ql::truth(x.attr("is_continuous_feature")(feature))) return Column::NoSplit;
        c.continuous = true;
        nb::object mode = self.attr("continuous_split_mode");
        if (dbg) log(nb::str("Testing split on continuous column {} using {}").format(feature, nb::str(mode)));
        // In a constant column every cut puts all rows on one side, so the column is dropped
        // before the costlier quantile query.
        if (ql::truth(ds.attr("all_identical")(feature, segment, nb::arg("mask") = cond))) {
            if (dbg) log(nb::str("No split"));
            return Column::NoSplit;
        }
        std::vector<double> fractions;
        nb::list cuts;
        if (compare(mode, S.SplitMode().attr("PERCENTILES"), Py_EQ)) {
            // A floating division in C++ would quietly give infinity or NaN for an empty node, so
            // the zero is caught by hand and raised as the error Python's division gives.
            const double rows = ql::to_double(nb::float_(anode.attr("number_of_samples")));
            if (rows == 0) {
                PyErr_SetString(PyExc_ZeroDivisionError, "float division by zero");
                throw nb::python_error();
            }
            // A step of s spans s x rows rows, so neighbouring levels lie at least min_samples
            // rows apart, and never closer than one percent. With min_samples 50, a node of 1000
            // rows gets 0.05; one of 100000 rows would get 0.0005 and is held at 0.01.
            const double step = std::max(ql::to_double(nb::float_(self.attr("min_samples"))) / rows, 0.01);
            if (dbg) log(nb::str("Quantile Step = {}").format(step));
            // No fractions means no cuts, which leads to the median below. Otherwise np.unique
            // sorts the quantiles and drops repeats, so that a skewed column answering 1, 1, 1, 4
            // is scored at 1 and 4 only, not three times at 1.
            fractions = quantile_fractions(step);
            if (!fractions.empty())
                for (nb::handle q : S.np().attr("unique")(ds.attr("quantiles")(feature, levels(feature, fractions), segment,
                                                                               nb::arg("mask") = cond)))
                    cuts.append(q);
        } else {
            // Only the debug text reads this value. The cuts stay empty, and that is what makes
            // the median mode take the branch below.
            fractions = {0.5};
        }
        if (dbg) log(nb::str("Quantiles = {}").format(float_list(fractions)));
        // Reached in median mode, and in percentile mode when there were no quantiles to ask for.
        if (cuts.size() == 0) {
            nb::object cut = ds.attr("median")(feature, segment, nb::arg("mask") = cond);
            // A <= test at the largest value would keep every row on the left. For 1, 5, 5 the
            // median 5 is also the maximum, so the mean 3.67 is used and parts 1 from the two
            // fives. Constant columns were turned away above, so the mean does lie below the
            // maximum.
            if (compare(cut, ds.attr("feature_max")(feature, segment, nb::arg("mask") = cond), Py_EQ))
                cut = ds.attr("mean")(feature, segment, nb::arg("mask") = cond);
            cuts.append(cut);
        }
        if (dbg) log(nb::str("{} split values = {} , {}").format(feature, cuts, cuts.size()));
        return ready(c, cuts, "score_split_continuous");
    }

    // The levels the dataset's quantiles are asked at. Spark's quantile is a
    // value of the column (the rank ceil(f x n) among the node's n values):
    // each fraction is asked at the level of the rank an interpolated
    // quantile lies at or above, so that its cut keeps the same rows.
    nb::list levels(nb::handle feature, const std::vector<double> &fractions) {
        // Other back ends get the fractions unchanged; only Spark needs the extra count below.
        if (!spark_conditions(x)) return float_list(fractions);
        // The ranks run over the column's present values, so missing ones must not be counted in
        // n. This costs one more filter_count for each continuous column of a node.
        nb::str present = nb::str("{} IS NOT NULL").format(nb::str(name_token(feature).c_str()));
        const long long n = ql::as_integer<long long>(ds.attr("filter_count")(join_rule(cond, present), segment));
        std::vector<double> at;
        // For 10, 20, 30, 40 and fraction 0.3, an interpolated quantile is 19 and <= keeps one
        // row, while Spark's rank ceil(0.3 x 4) = 2 would answer 20 and keep two. Asking at the
        // level of rank 1 gives 10, which again keeps one row.
        for (double q : fractions) at.push_back(quor::kernels::rank_fraction(q, n));
        return float_list(at);
    }

    // The hook is looked up on the tree object, so a subclass's override is the one that scores.
    // The count has to be read before the list is moved into c, as the moved-from list can no
    // longer be asked for its size.
    Column ready(SplitColumn &c, nb::list candidates, const char *hook_name) {
        scorer = self.attr(hook_name);
        c.count = candidates.size();
        c.candidates = std::move(candidates);
        return Column::Ready;
    }

    // An empty optional says that nothing is known in advance and each candidate must go through
    // hook. Prepared results are found by column position and line up with the candidates by
    // index.
    std::optional<Scores> scores(const SplitColumn &c) {
        if (prepared) return (*prepared)[size_t(c.position)].results;
        return std::nullopt;
    }
    nb::object hook(const SplitColumn &c, size_t i) { return scorer(anode, c.candidate(i), c.label); }

    // Takes a result in the order sizes, y sizes, side scores, score, and hands it to the running
    // best in a different order, with the column and value added.
    void offer(const SplitColumn &c, size_t i, nb::object result) {
        nb::object value = c.candidate(i);
        if (dbg) found.log_score(c, value, ql::builtin("tuple")(result)[3]);
        // A subclass may return any iterable of four parts. Turning it into a real tuple is also
        // what permits the unchecked PyTuple_GET_SIZE on the next line.
        nb::object parts = ql::builtin("tuple")(result);
        if (PyTuple_GET_SIZE(parts.ptr()) != 4) throw nb::value_error("a split result has four parts");
        nb::object sizes = parts[0], y_sizes = parts[1], sides = parts[2], score = parts[3];
        if (PyObject_Length(sides.ptr()) != 2) throw nb::value_error("the side scores of a split are a pair");
        // There is no best yet before the first accepted split, so its sizes are passed as None;
        // quor_better then cannot weigh sizes against each other and refuses a tie.
        nb::object best_sizes = found.best.is_none() ? nb::object(nb::none()) : nb::object(found.best[0]);
        // The tuple built here is what find_best_split returns, and its order is fixed: 0 sizes, 1
        // y sizes, 2 column, 3 value, 4 score, 5 side scores. build_decision_tree reads it by
        // these indices, so both places must change together.
        found.offer(score, nb::make_tuple(sizes, y_sizes, c.label, value, score, sides), sizes, best_sizes);
    }
    void column_done(const SplitColumn &) { found.column_done("'"); }
};

// Searches one node with no prepared data, so the dataset is queried for every column and the
// hooks score every candidate. The result is None when no split was accepted.
nb::object find_best_split(nb::handle self, nb::handle anode) {
    DatasetSearch search{self, anode};
    quor::trees::search_splits(search);
    return search.found.best;
}

// ---- growth ------------------------------------------------------------------------------------------

nb::object create_split_node(nb::handle self, nb::handle anode, nb::handle asplit_value, nb::handle split_symbol,
                             nb::handle column_name) {
    // join_rule is handed text in either case: a missing parent condition counts as the empty one,
    // the same as at the root.
    nb::object parent_condition = anode.attr("x_mask");
    if (parent_condition.is_none()) parent_condition = nb::str("");
    std::string symbol = nb::cast<std::string>(split_symbol);
    nb::str split_condition = condition_clause(column_name, symbol.c_str(), asplit_value, spark_conditions(self.attr("x")));
    nb::str asplit_mask = join_rule(parent_condition, split_condition);
    // With disjoint_mask the y rows are picked by the same condition as the x rows; without it the
    // child has no y condition.
    nb::object y_split_mask = ql::truth(self.attr("disjoint_mask")) ? nb::object(asplit_mask) : nb::object(nb::none());
    // The name grows beside the mask, one clause per level, but through segment_clause, which is
    // given the tree and may word the clause differently. The mask is what the dataset evaluates,
    // so the two texts are not interchangeable.
    nb::str asegment_name =
        join_rule(anode.attr("segment_name"), segment_clause(self, column_name, split_symbol, asplit_value));
    nb::object logger = self.attr("logger");
    if (debug_enabled(logger)) logger.attr("debug")(nb::str("Creating split ") + asegment_name);
    // No number_of_samples is passed, so making the child costs a filter_count query.
    // counted_child is the variant that avoids it.
    return S.TreeNode()(nb::arg("x_dataset") = self.attr("x"), nb::arg("x_mask") = asplit_mask,
                      nb::arg("y_dataset") = self.attr("y"), nb::arg("y_mask") = y_split_mask,
                      nb::arg("depth") = anode.attr("depth") + nb::int_(1), nb::arg("segment_name") = asegment_name,
                      nb::arg("dataset_segment") = self.attr("dataset_segment"));
}

// ---- growth a depth at a time ----------------------------------------------------------------
//
// Where the variant counts on a frame that its dataset aggregates a whole
// depth at once (`_depth_frame`, a Spark frame of the tree's rows), every
// node of a depth is searched from two queries: the split statistics of all
// its nodes' columns (categories, whether a column is constant, quantiles)
// and the sums per node, column and candidate bucket that the variant's
// `_score_depth` turns into each candidate's result. The node search itself
// is the one above, over those results. A node whose column meets a missing
// cut (which no condition can name) is searched as before, through the
// dataset, which raises as it always did.

nb::object depth_frame(nb::handle self) {
    // None from this function means growth node by node. A debugging tree takes that way because
    // DatasetSearch::column returns early on prepared data and would leave out its lines on
    // categories, quantiles and split values.
    if (debugging(self)) return nb::none();
    // Depth growth goes round these four hooks, so it is allowed only while the tree still has the
    // definitions of the two classes made here. Otherwise a subclass's override would be silently
    // ignored.
    if (!keeps_hooks(self, S.base, {"find_best_split", "create_split_node"}) ||
        !keeps_hooks(self, S.quor, {"score_split_categorical", "score_split_continuous"}))
        return nb::none();
    // The depth queries ask for quantiles at given fractions and have no request for the median
    // mode.
    if (!compare(self.attr("continuous_split_mode"), S.SplitMode().attr("PERCENTILES"), Py_EQ)) return nb::none();
    nb::object x = self.attr("x");
    if (!nb::hasattr(x, "_split_statistics") || !nb::hasattr(self, "_depth_frame")) return nb::none();
    // The variant can still answer None here, and build_decision_tree then falls back to single
    // nodes.
    return self.attr("_depth_frame")();
}

// Remembers which node and column a request belongs to, because the answers come back as a flat
// list matched by position alone.
struct DepthAsk {
    size_t node;
    Py_ssize_t position;
    bool categorical;
};

// Returns one best split, or None, for each open node and in the order of open. It runs in four
// passes: collect the requests of all nodes, read their statistics, have all candidates scored in
// one call, then search each node over its own results.
std::vector<nb::object> depth_best(nb::handle self, nb::handle frame, const std::vector<nb::object> &open) {
    nb::object x = self.attr("x");
    nb::list features = ql::to_list(x.attr("feature_names"));
    const bool spark = spark_conditions(x);
    nb::object is_split = self.attr("is_split_feature");
    const double min_samples = ql::to_double(nb::float_(self.attr("min_samples")));
    nb::list conditions, asks;
    std::vector<DepthAsk> asked;
    // The nodes are copies of one PreparedNode, so at first they share their candidate lists. A
    // list must be replaced before anything is appended, or one node's cuts would show up in the
    // others.
    std::vector<PreparedNode> prepared(open.size(), PreparedNode(features.size()));
    // The flag covers a whole node: one column with an unusable cut sends all its columns back to
    // the dataset, as splits are compared across columns within one search.
    std::vector<bool> through_dataset(open.size(), false);
    for (size_t k = 0; k < open.size(); ++k) {
        nb::object cond = open[k].attr("x_mask");
        // The position k in this list is the node number that the requests and the scored entries
        // refer to, so every open node needs an entry, even one without a condition.
        conditions.append(cond.is_none() ? nb::object(nb::str("")) : cond);
        for (size_t j = 0; j < features.size(); ++j) {
            nb::handle feature = features[j];
            PreparedColumn &p = prepared[k][j];
            if (!ql::truth(is_split(feature))) continue;
            if (ql::truth(x.attr("is_categorical_feature")(feature))) {
                // None in the third place marks a request for categories; a continuous request
                // carries its fractions there, followed by the node's row count.
                asks.append(nb::make_tuple(k, feature, nb::none()));
                asked.push_back({k, Py_ssize_t(j), true});
                continue;
            }
            if (!ql::truth(x.attr("is_continuous_feature")(feature))) {
                p.found = Column::NoSplit;
                continue;
            }
            nb::object samples = open[k].attr("number_of_samples");
            const double rows = ql::to_double(nb::float_(samples));
            // The zero check and the step rule repeat those of DatasetSearch::column. They must
            // stay alike, or a node would get other cuts depending on how the tree is grown.
            if (rows == 0) {
                PyErr_SetString(PyExc_ZeroDivisionError, "float division by zero");
                throw nb::python_error();
            }
            std::vector<double> fractions = quantile_fractions(std::max(min_samples / rows, 0.01));
            // the node's rows: a small node's values can come whole with its statistics
            asks.append(nb::make_tuple(k, feature, float_list(fractions), nb::int_(samples)));
            asked.push_back({k, Py_ssize_t(j), false});
        }
    }
    // One answer per request in the same order: stats[a] belongs to asked[a].
    nb::list stats = ql::checked<nb::list>(x.attr("_split_statistics")(frame, conditions, asks), "split statistics");
    nb::list scored;
    // Points into asked, which is complete by now; adding to asked after this would move its
    // elements and leave these pointers dangling.
    std::vector<const DepthAsk *> scored_at;
    for (size_t a = 0; a < asked.size(); ++a) {
        const DepthAsk &ask = asked[a];
        PreparedColumn &p = prepared[ask.node][size_t(ask.position)];
        nb::handle feature = features[ask.position];
        nb::object stat = stats[a];
        if (ask.categorical) {
            p.candidates = ql::to_list(stat);
            // The same rule as in the single-node search: fewer than two categories cannot part
            // the rows.
            if (p.candidates.size() <= 1) {
                p.found = Column::NoSplit;
                continue;
            }
        } else {
            p.continuous = true;
            // A continuous answer has three parts: whether the column is constant, its quantiles
            // or None, and the single cut to use when there are none.
            if (ql::truth(stat[0])) {
                p.found = Column::NoSplit;
                continue;
            }
            // The node will be searched through the dataset anyway, so further cuts need no
            // scoring. Columns queued before the flag was raised are still scored, but their
            // results are not read.
            if (through_dataset[ask.node]) continue;
            // Puts a fresh list in place of the shared one before the appends below.
            p.candidates = nb::list();
            if (!stat[1].is_none())
                for (nb::handle q : S.np().attr("unique")(stat[1])) p.candidates.append(q);
            else
                p.candidates.append(stat[2]);
            for (nb::handle q : p.candidates)
                if (is_nan(q)) through_dataset[ask.node] = true;
            // With no cut at all the column cannot be called Ready, so this node too is left to
            // the dataset search.
            if (p.candidates.size() == 0) through_dataset[ask.node] = true;
            if (through_dataset[ask.node]) continue;
        }
        p.found = Column::Ready;
        // One clause per candidate, in the same order and for the left side only. The symbols are
        // those that build_decision_tree gives the left child, so the scored rows are the rows the
        // child will hold.
        nb::list clauses;
        const char *symbol = ask.categorical ? "==" : "<=";
        for (nb::handle v : p.candidates) clauses.append(condition_clause(feature, symbol, v, spark));
        scored.append(nb::make_tuple(ask.node, feature, nb::bool_(!ask.categorical), p.candidates, clauses));
        scored_at.push_back(&ask);
    }
    // Called once for the whole depth, even when nothing was queued. Entry r of the answer belongs
    // to scored[r], and scored_at[r] leads back to its node and column.
    nb::list results = ql::checked<nb::list>(self.attr("_score_depth")(frame, conditions, scored), "depth scores");
    for (size_t r = 0; r < scored_at.size(); ++r) {
        PreparedColumn &p = prepared[scored_at[r]->node][size_t(scored_at[r]->position)];
        for (nb::handle one : nb::borrow(results[r])) p.results.push_back(nb::borrow(one));
        // The search pairs results and candidates by index, so a missing or extra result would
        // credit a score to the wrong cut.
        if (p.results.size() != p.candidates.size()) throw nb::value_error("a depth score per candidate");
    }
    std::vector<nb::object> best;
    for (size_t k = 0; k < open.size(); ++k) {
        if (through_dataset[k]) {
            // Goes through the tree's own method and gives the same six-part tuple, so the caller
            // need not know which way a node was searched.
            best.push_back(self.attr("find_best_split")(open[k]));
            continue;
        }
        // The search keeps only a pointer to the prepared node. That holds because prepared is not
        // resized after its creation and outlives the loop.
        DatasetSearch search{self, open[k], &prepared[k]};
        quor::trees::search_splits(search);
        best.push_back(search.found.best);
    }
    return best;
}

// create_split_node's child with its size known from the split's counts.
nb::object counted_child(nb::handle self, nb::handle anode, nb::handle value, const char *symbol, nb::handle column,
                         nb::handle rows) {
    // The mask, y mask and name must be built exactly as in create_split_node, as both growth
    // paths are meant to give the same nodes. Only the source of the row count differs.
    nb::object parent_condition = anode.attr("x_mask");
    if (parent_condition.is_none()) parent_condition = nb::str("");
    nb::str mask = join_rule(parent_condition, condition_clause(column, symbol, value, spark_conditions(self.attr("x"))));
    nb::object y_mask = ql::truth(self.attr("disjoint_mask")) ? nb::object(mask) : nb::object(nb::none());
    nb::str name = join_rule(anode.attr("segment_name"), segment_clause(self, column, nb::str(symbol), value));
    return S.TreeNode()(nb::arg("x_dataset") = self.attr("x"), nb::arg("x_mask") = mask,
                        nb::arg("y_dataset") = self.attr("y"), nb::arg("y_mask") = y_mask,
                        nb::arg("depth") = anode.attr("depth") + nb::int_(1), nb::arg("segment_name") = name,
                        nb::arg("dataset_segment") = self.attr("dataset_segment"), nb::arg("number_of_samples") = rows);
}

// Scores the root, then lets the engine grow the tree either a depth at a time or node by node;
// the split function that turns a best split into two children is the same for both.
void build_decision_tree(nb::handle self) {
    nb::list nodes = ql::checked<nb::list>(self.attr("nodes"), "nodes");
    // Empties the list in place, so a reference taken earlier sees the new tree, and a second
    // build does not add to the first. The end bound is clipped to the list's length, and a null
    // value deletes the slice.
    PyList_SetSlice(nodes.ptr(), 0, PY_SSIZE_T_MAX, nullptr);
    nb::object x = self.attr("x");
    nb::object y_root = ql::truth(self.attr("disjoint_mask")) ? self.attr("y") : nb::object(nb::none());
    // The root takes the defaults for the rest: empty condition and name, depth 0, and a size
    // counted by the dataset.
    nb::object root = S.TreeNode()(nb::arg("x_dataset") = x, nb::arg("y_dataset") = y_root,
                                 nb::arg("dataset_segment") = self.attr("dataset_segment"));
    nodes.append(root);
    // The score has to be there before growth starts: quor_stop ends at a node without one, so an
    // unscored root would stay a single leaf. Children do not pass through calculate_score here;
    // they take their scores from the split that made them.
    root.attr("score") = self.attr("calculate_score")(root);
    nb::object frame = depth_frame(self);
    const bool by_depth = !frame.is_none();
    // Reads the best split by the indices set in DatasetSearch::offer. An empty result means that
    // the column is neither categorical nor continuous and no children are made.
    auto split = [&](nb::handle node, nb::handle best, nb::handle logger, bool dbg) -> std::optional<Children> {
            Children made;
            made.column = best[2];
            nb::object value = best[3], score = best[4], sides = best[5];
            nb::object left_score = sides[0], right_score = sides[1];
            if (dbg) log_best(logger, made.column, value, score);
            const char *ls, *rs;
            // The two symbols are opposites, and the left one is the symbol the scoring hooks use.
            // This is why the first size and first side score belong to the left child.
            if (ql::truth(x.attr("is_categorical_feature")(made.column))) {
                ls = "==", rs = "!=";
            } else if (ql::truth(x.attr("is_continuous_feature")(made.column))) {
                ls = "<=", rs = ">";
                made.continuous = true;
            } else {
                return std::nullopt;
            }
            // The sizes in the best split become the children's row counts, so part 0 must be left
            // then right. This also holds for nodes that depth_best sent through find_best_split.
            if (by_depth) {
                nb::object sizes = best[0];
                made.left = counted_child(self, node, value, ls, made.column, sizes[0]);
                made.right = counted_child(self, node, value, rs, made.column, sizes[1]);
            } else {
                // Called on the tree object, so that an overridden create_split_node is respected;
                // depth_frame keeps such trees out of the branch above.
                made.left = self.attr("create_split_node")(node, value, ls, made.column);
                made.right = self.attr("create_split_node")(node, value, rs, made.column);
            }
            made.left.attr("score") = left_score;
            made.right.attr("score") = right_score;
            return made;
        };
    // The lambdas hold frame and the other locals by reference, which is enough as both growers
    // finish before this function returns.
    if (by_depth)
        grow_by_depth(self, nodes, root, [&](const std::vector<nb::object> &open) { return depth_best(self, frame, open); },
                      split);
    else
        grow_nodes(self, nodes, root, [](nb::handle) {}, split);
}

// ---- reading the grown tree --------------------------------------------------------------------

nb::object summary(nb::handle self, nb::handle nodes, nb::handle node) {
    // Given as a template argument to get_segments and get_all_segments in the module body, so
    // that those shared readers make their summaries from this dataset's rows.
    return summary_of(S.SegmentSummary(), nodes, node, nb::none(), self.attr("x").attr("number_of_samples"));
}

nb::str as_dot(nb::handle self) {
    return draw_dot(self, [&](const nb::object &node, Py_ssize_t id, bool red, bool square) {
        nb::object score = node.attr("score");
        // A node without a score is drawn with the word None, since format_score is kept for
        // actual scores.
        nb::object text = score.is_none() ? nb::object(nb::str("None")) : nb::object(format_score(score));
        return nb::str("{} [label = \"score = {}\nsize = {}\", color = {}, shape={}]\n")
            .format(id, text, node.attr("number_of_samples"), red ? "red" : "blue", square ? "square" : "circle");
    });
}

// ---- the scored dataset tree ----------------------------------------------------------------------

void quor_init(nb::handle self, nb::object x, nb::object y, nb::object threshold, nb::object stop_min_threshold,
               nb::object stop_max_threshold, nb::object min_samples, nb::object max_depth, nb::object maximize,
               nb::object find_most_granular, nb::object dataset_segment, nb::object cont_split_mode,
               nb::object split_on_features, nb::kwargs kwargs) {
    // All eight settings are checked together before any attribute is set; the base initialiser
    // later checks the ones it shares again.
    nb::dict settings;
    settings["threshold"] = threshold, settings["stop_min_threshold"] = stop_min_threshold;
    settings["stop_max_threshold"] = stop_max_threshold, settings["min_samples"] = min_samples;
    settings["max_depth"] = max_depth, settings["maximize"] = maximize;
    settings["find_most_granular"] = find_most_granular, settings["split_on_features"] = split_on_features;
    check_parameters(self, kScoredSettings, settings);
    // Holds whatever keyword arguments have no parameter here, such as encoders or disjoint_mask,
    // in a dict separate from kwargs.
    nb::dict config;
    for (auto [k, v] : kwargs) config[k] = v;
    self.attr("config") = config;
    self.attr("maximize") = maximize;
    self.attr("find_most_granular") = find_most_granular;
    self.attr("threshold") = threshold;
    self.attr("stop_min_threshold") = stop_min_threshold;
    self.attr("stop_max_threshold") = stop_max_threshold;
    // A list of column names, not of types: every numerical column among all_feature_names,
    // whether or not the tree splits on it.
    nb::list num_dtypes;
    for (nb::handle n : x.attr("all_feature_names"))
        if (ql::truth(x.attr("is_numerical")(n))) num_dtypes.append(n);
    self.attr("num_dtypes") = num_dtypes;
    // is_split_feature tests membership in this value, so None is replaced by the dataset's
    // features; an empty list would mean no splits at all.
    self.attr("split_on_features") = split_on_features.is_none() ? x.attr("feature_names") : split_on_features;
    nb::dict cat_sets;
    // Without encoders the sets stay empty. With them each categorical column gets the set of its
    // values over the whole column: codes 0 and 1 whose encoder maps them back to no and yes give
    // {no, yes}, and a column without an encoder keeps {0, 1}.
    if (config.contains("encoders")) {
        nb::object encoders = config["encoders"];
        nb::object to_int = ql::builtin("int");
        for (nb::handle name : x.attr("categorical_features")) {
            nb::list codes;
            for (nb::handle v : x.attr("get_feature_categories")(name)) codes.append(to_int(v));
            nb::object values = ql::contains(encoders, name) ? encoders[name].attr("inverse_transform")(codes)
                                                             : nb::object(codes);
            // PySet_New gives a new reference, which steal takes over. It returns null with a
            // Python error set when a value cannot be hashed, and that error is thrown on.
            nb::object set = nb::steal(PySet_New(values.ptr()));
            if (!set.is_valid()) throw nb::python_error();
            cat_sets[name] = set;
        }
    }
    nb::dict base_kw;
    base_kw["x"] = x;
    base_kw["y"] = y;
    base_kw["min_samples"] = min_samples;
    base_kw["max_depth"] = max_depth;
    base_kw["dataset_segment"] = dataset_segment;
    base_kw["cont_split_mode"] = cont_split_mode;
    // Hands over to the base class recorded in the module state with the arguments gathered above;
    // disjoint_mask is not among them and can only come by way of config.
    finish_scored_init(self, cat_sets, S.base, base_kw, config);
}

// Equal scores: the split whose sides are closer in size wins.
bool quor_better(nb::handle self, nb::handle a, nb::handle b, nb::handle split1, nb::handle split2) {
    // The order of these tests decides the cases: a missing a loses even to a missing b, while any
    // present a beats a missing b. NaN follows the same pattern, so once past them both scores can
    // be compared as numbers, apart from a NaN a against a missing b, which has already won.
    if (a.is_none()) return false;
    if (b.is_none()) return true;
    if (is_nan(a)) return false;
    if (is_nan(b)) return true;
    if (compare(a, b, Py_EQ)) {
        if (split1.is_none() || split2.is_none()) return false;
        // A tree on Spark keeps the earlier of two equal splits, as the tree on
        // pandas rows does, so both back ends grow the same tree from the same rows.
        if (spark_conditions(self.attr("x"))) return false;
        nb::object abs_ = ql::builtin("abs");
        // Sizes (50, 50) differ by 0 and beat (90, 10), which differ by 80. The strict comparison
        // keeps the split found earlier when the differences are equal too.
        nb::object d1 = abs_(split1[0] - split1[1]), d2 = abs_(split2[0] - split2[1]);
        return compare(d1, d2, Py_LT);
    }
    return scored_better(ql::truth(self.attr("maximize")), a, b);
}

// The tests run from cheap and certain to the threshold rule: a node without a score ends at once,
// since nothing further down could compare it.
bool quor_stop(nb::handle self, nb::handle anode) {
    nb::object score = anode.attr("score");
    if (score.is_none()) return true;
    // The bounds stop on equality, not on passing them: with stop_max_threshold 1.0 a node scoring
    // 0.99 is still open to splitting, and one scoring exactly 1.0 is not. A bound of None is
    // ignored.
    for (const char *bound : {"stop_max_threshold", "stop_min_threshold"}) {
        nb::object t = self.attr(bound);
        if (!t.is_none() && compare(score, t, Py_EQ)) return true;
    }
    if (below_min_or_too_deep(self, anode)) return true;
    return stop_on_score(self, score);
}

nb::str quor_simplify(nb::handle self, nb::str asegment_name) {
    nb::object x = self.attr("x");
    // The dataset says which columns are categorical and which continuous, so the rule text need
    // not be used to guess it.
    return simplify_rule(self, asegment_name, x.attr("categorical_features"), x.attr("continuous_features"), true);
}

}  // namespace

// The order of this body matters: the enum and node class are published before the trees that look
// them up, and the base class is recorded in S before the scored class names it as its parent.
QL_MODULE("quor_lumbrel.core.algorithms.abstract_dataset_decision_tree", m) {
    m.attr("DatasetSegment") = S.DatasetSegment.get();
    nb::object split_mode = ql::make_enum("SplitMode", m, {{"PERCENTILES", nb::int_(0)}, {"MEDIAN", nb::int_(1)}});
    split_mode.attr("__doc__") =
        "Where a dataset tree cuts a continuous column: at its quantiles (PERCENTILES) or at its median (MEDIAN).";
    m.attr("SplitMode") = split_mode;
    // Both members serve as default arguments below, so they are read now, while the module loads,
    // and not at each call.
    nb::object ALL = S.DatasetSegment().attr("ALL"), PERCENTILES = split_mode.attr("PERCENTILES");

    nb::object tree_node = ql::Class("TreeNode", m)
                     .doc(docs::kNode)
                     .method("__init__", &node_init, nb::arg("self"), nb::arg("x_dataset"), nb::arg("x_mask") = "",
                             nb::arg("y_dataset") = nb::none(), nb::arg("y_mask") = nb::none(), nb::arg("depth") = 0,
                             nb::arg("segment_name") = "", nb::arg("dataset_segment") = ALL,
                             nb::arg("number_of_samples") = nb::none(), nb::arg("kwargs"))
                     .method("isleaf", &node_isleaf, nb::arg("self"), docs::kNodeIsLeaf)
                     .build();
    m.attr("TreeNode") = tree_node;

    ql::Class base("BaseDecisionTree", m);
    // ABCMeta is what makes the abstract hooks binding: a class that leaves one of them undefined
    // cannot be instantiated.
    base.metaclass(S.abc().attr("ABCMeta")).doc("Abstract decision tree");
    base.method("__init__", &tree_init, nb::arg("self"), nb::arg("x"), nb::arg("y") = nb::none(),
                nb::arg("min_samples") = 2, nb::arg("max_depth") = -1, nb::arg("disjoint_mask") = false,
                nb::arg("dataset_segment") = ALL, nb::arg("cont_split_mode") = PERCENTILES, nb::arg("kwargs"));
    // The plain base splits on every feature; the scored tree narrows this to split_on_features.
    base.method("is_split_feature", [](nb::handle, nb::handle) { return true; }, nb::arg("self"), nb::arg("acolumn"), docs::kIsSplitFeature);
    abstract(base, "calculate_score", [](nb::handle, nb::handle) { return nb::none(); }, nb::arg("self"), nb::arg("anode"), docs::kCalculateScore);
    abstract(base, "better_split_score",
             [](nb::handle self, nb::handle a, nb::handle b, nb::handle, nb::handle) { return plain_better(self, a, b); },
             nb::arg("self"), nb::arg("ascore1"), nb::arg("ascore2"), nb::arg("split1") = nb::none(),
             nb::arg("split2") = nb::none(), docs::kBetterSplitScore);
    abstract(base, "score_split_categorical", [](nb::handle, nb::handle, nb::handle, nb::handle) { return nb::none(); },
             nb::arg("self"), nb::arg("anode"), nb::arg("split_value"), nb::arg("split_feature"), docs::kScoreSplitCategorical);
    abstract(base, "score_split_continuous", [](nb::handle, nb::handle, nb::handle, nb::handle) { return nb::none(); },
             nb::arg("self"), nb::arg("anode"), nb::arg("split_value"), nb::arg("split_feature"), docs::kScoreSplitContinuous);
    base.method("find_best_split", &find_best_split, nb::arg("self"), nb::arg("anode"), docs::kFindBestSplit);
    base.method("stop_split",
                [](nb::handle self, nb::handle anode) {
                    // The comparison includes equality: with min_samples 2 a node of two rows
                    // stays a leaf, and three rows are the fewest that can be split.
                    return compare(anode.attr("number_of_samples"), self.attr("min_samples"), Py_LE);
                },
                nb::arg("self"), nb::arg("anode"), docs::kStopSplit);
    declare_common_hooks(base);
    base.method("create_split_node", &create_split_node, nb::arg("self"), nb::arg("anode"), nb::arg("asplit_value"),
                nb::arg("split_symbol"), nb::arg("column_name"), docs::kCreateSplitNode);
    base.method("build_decision_tree", &build_decision_tree, nb::arg("self"), docs::kBuildDecisionTree);
    base.method("get_segments", &get_segments<summary>, nb::arg("self"), nb::arg("simplify") = true, docs::kGetSegments);
    base.method("get_all_segments", &get_all_segments<summary>, nb::arg("self"), nb::arg("simplify") = true,
                nb::arg("include_segments_below_min") = false, docs::kGetAllSegments);
    base.method("as_dot", &as_dot, nb::arg("self"), docs::kAsDot);
    abstract(base, "exceeds_threshold", [](nb::handle, nb::handle) { return true; }, nb::arg("self"), nb::arg("anode"), docs::kExceedsThreshold);
    base.attr("_parameter_constraints", constraints_table(kBaseSettings));
    // release gives the reference to the bare handle, which keeps the class alive for later calls
    // to quor_init and depth_frame. It must be set before the scored class is declared below.
    S.base = base.build().release();
    m.attr("BaseDecisionTree") = S.base;

    ql::Class quor("QuorBaseDecisionTree", m);
    quor.bases({S.base}).doc(
        "Abstract dataset tree that looks for segments whose score passes `threshold`.\n\n"
        "It splits on `split_on_features` (all features by default) as the dataset tells categorical from "
        "continuous; a subclass gives `score_split`.");
    quor.method("__init__", &quor_init, nb::arg("self"), nb::arg("x"), nb::arg("y") = nb::none(),
                nb::arg("threshold") = 0.5, nb::arg("stop_min_threshold") = nb::none(),
                nb::arg("stop_max_threshold") = nb::none(), nb::arg("min_samples") = 2, nb::arg("max_depth") = -1,
                nb::arg("maximize") = true, nb::arg("find_most_granular") = false, nb::arg("dataset_segment") = ALL,
                nb::arg("cont_split_mode") = PERCENTILES, nb::arg("split_on_features") = nb::none(), nb::arg("kwargs"));
    // Tests the value stored by quor_init, so a feature left out of it is reported as Skip by the
    // search.
    quor.method("is_split_feature", [](nb::handle self, nb::handle c) { return ql::contains(self.attr("split_on_features"), c); },
                nb::arg("self"), nb::arg("acolumn"));
    quor.method("better_split_score", &quor_better, nb::arg("self"), nb::arg("ascore1"), nb::arg("ascore2"),
                nb::arg("split1") = nb::none(), nb::arg("split2") = nb::none(),
                    "Whether a split scored `ascore1` is better than one scored `ascore2`: the larger score when the "
                    "tree maximizes, the smaller otherwise; a missing or NaN score never wins, and of two equal "
                    "scores the split whose sides `split1` and `split2` differ less in size (on a Spark dataset, "
                    "as on pandas rows, the earlier split).");
    quor.method("get_real_name", [](nb::handle self, nb::handle f, nb::handle v) { return real_name(self, f, v); },
                nb::arg("self"), nb::arg("afeature"), nb::arg("avalue"), docs::kQuorGetRealName);
    quor.method("simplify_segment_name", &quor_simplify, nb::arg("self"), nb::arg("asegment_name"), docs::kQuorSimplifySegmentName);
    quor.method("stop_split", &quor_stop, nb::arg("self"), nb::arg("anode"),
        "Whether node `anode` is grown no further: no score, a score equal to `stop_max_threshold` or "
        "`stop_min_threshold`, too few rows, the depth limit, or a score past the threshold (unless the most "
        "granular segments are wanted).");
    abstract(quor, "score_split", [](nb::handle, nb::handle, nb::handle, nb::handle, nb::handle) { return nb::none(); },
             nb::arg("self"), nb::arg("anode"), nb::arg("split_value"), nb::arg("split_feature"),
             nb::arg("split_symbol"), docs::kDatasetScoreSplit);
    // Both scoring hooks end in the subclass's score_split and differ only in the symbol of the
    // left side, == here and <= for continuous columns. A subclass thus writes one method for both
    // kinds.
    quor.method("score_split_categorical",
                [](nb::handle self, nb::handle anode, nb::handle v, nb::handle f) {
                    return self.attr("score_split")(anode, v, f, "==");
                },
                nb::arg("self"), nb::arg("anode"), nb::arg("split_value"), nb::arg("split_feature"));
    quor.method("score_split_continuous",
                [](nb::handle self, nb::handle anode, nb::handle v, nb::handle f) {
                    return self.attr("score_split")(anode, v, f, "<=");
                },
                nb::arg("self"), nb::arg("anode"), nb::arg("split_value"), nb::arg("split_feature"));
    quor.method("exceeds_threshold", &exceeds_threshold, nb::arg("self"), nb::arg("anode"), docs::kQuorExceedsThreshold);
    // Goes through the tree object, so a subclass that overrides exceeds_threshold changes which
    // segments count as valid as well.
    quor.method("is_node_segment_valid",
                [](nb::handle self, nb::handle anode) { return self.attr("exceeds_threshold")(anode); },
                nb::arg("self"), nb::arg("anode"), docs::kQuorIsNodeSegmentValid);
    quor.method("has_valid_children", &has_valid_children, nb::arg("self"), nb::arg("anode"), docs::kHasValidChildren);
    quor.attr("_parameter_constraints", constraints_table(kScoredSettings));
    // depth_frame compares a tree's scoring hooks with those of this class, so the handle has to
    // be in place before any tree is built.
    S.quor = quor.build().release();
    m.attr("QuorBaseDecisionTree") = S.quor;
    quor::trees::fill_dataset_tree_hints(m);
}
