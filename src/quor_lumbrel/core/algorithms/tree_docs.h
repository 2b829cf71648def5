// The docstrings of the members the mask tree (abstract_decision_tree) and
// the dataset tree (abstract_dataset_decision_tree) both declare: the two
// bases and their scored variants are separate classes, so each declaration
// takes its text from here rather than repeating it. Subclasses inherit them.
#pragma once

namespace quor::trees::docs {

// ---- the nodes ----
inline constexpr const char *kNode = "One node of a segment tree: the rows of its segment (a mask or a condition), its rule, depth and score.";
// Being inline constexpr, each pointer is one entity across the sources that include this header,
// and the literal it points to lives for the whole program, so a declaration may hold the pointer
// without copying the text.
inline constexpr const char *kNodeIsLeaf = "Whether the node has no children.";

// ---- the unscored bases ----
inline constexpr const char *kIsSplitFeature = "Whether the tree may split on the column `acolumn`.";
inline constexpr const char *kCalculateScore = "The score of the segment of node `anode` (None where it has none).";
// The word "here" limits the text to the unscored base: of 0.4 and 0.2 it prefers 0.4, whereas
// kQuorBetterSplitScore prefers 0.2 when the tree minimizes.
inline constexpr const char *kBetterSplitScore =
    "Whether a split scored `ascore1` is better than one scored `ascore2`; here the larger score wins.";
inline constexpr const char *kScoreSplitCategorical =
    "The score of splitting node `anode` into the rows where `split_feature` equals `split_value` and the rest.";
// The boundary belongs to the first side: at a split value of 5, a row holding 5 goes left and one
// holding 5.1 goes to the rest. Adjacent literals join with nothing between them, so the space
// ending the first piece keeps the words apart.
inline constexpr const char *kScoreSplitContinuous =
    "The score of splitting node `anode` into the rows where `split_feature` is at most `split_value` and the "
    "rest.";
// None is an ordinary result, so a caller has to test for it before taking the parts.
inline constexpr const char *kFindBestSplit =
    "The best split of node `anode` over every split feature and candidate value (its column, value and score "
    "among its parts), or None where no split scores.";
// Row count is the sole limit named for the base; kQuorStopSplit adds the missing score, the depth
// limit and the threshold.
inline constexpr const char *kStopSplit = "Whether node `anode` is grown no further: here, when it has too few rows.";
inline constexpr const char *kGetRealName =
    "The text of the value `avalue` of column `afeature` as a rule writes it.";
inline constexpr const char *kIsNodeSegmentValid =
    "Whether node `anode` is reported as a segment: here, when it is a leaf.";
inline constexpr const char *kSimplifySegmentName =
    "The segment name `asegment_name` in its simplest form: here, as it is written.";
inline constexpr const char *kGetTitle = "The title of the tree, as its drawing shows it.";
// The parent's rule is kept and one clause added, so a rule gets one clause longer with each
// level.
inline constexpr const char *kCreateSplitNode =
    "A child of node `anode` for the clause `column_name` `split_symbol` value, its rule the parent's and that "
    "clause.";
inline constexpr const char *kBuildDecisionTree =
    "Grows the tree from a root over every row, splitting each node at its best split until it stops.";
// The explicit newlines are part of the docstring's section layout: each dashed line must directly
// follow its heading, and a blank line must separate the sections.
inline constexpr const char *kGetSegments =
    "The segments of the grown tree that `is_node_segment_valid` accepts.\n\n"
    "Parameters\n----------\n"
    "simplify : bool, default True\n    Key each segment by its simplified rule rather than the rule as grown.\n\n"
    "Returns\n-------\n"
    "dict of str to SegmentSummary\n    Each segment's rule (\"all\" for the root) and its summary.";
// Selection is by size, not by is_node_segment_valid, so inner nodes are listed as well as leaves.
// As worded the bound is strict: with min_samples at 100, a segment of 101 rows is listed and one
// of 100 needs include_segments_below_min.
inline constexpr const char *kGetAllSegments =
    "Every segment of the grown tree with more rows than `min_samples`, from the root down.\n\n"
    "Parameters\n----------\n"
    "simplify : bool, default True\n    Key each segment by its simplified rule rather than the rule as grown.\n"
    "include_segments_below_min : bool, default False\n    Also list the segments with too few rows.\n\n"
    "Returns\n-------\n"
    "dict of str to SegmentSummary\n    Each segment's rule (\"all\" for the root) and its summary.";
inline constexpr const char *kAsDot =
    "The grown tree as a Graphviz DOT text: each node's score and size, in red where it exceeds the threshold.";
inline constexpr const char *kExceedsThreshold = "Whether node `anode` is a finding: its score passes the threshold.";

// ---- the scored variants ----
inline constexpr const char *kQuorBetterSplitScore =
    "Whether a split scored `ascore1` is better than one scored `ascore2`: the larger score when the tree "
    "maximizes, the smaller otherwise; a missing score never wins.";
inline constexpr const char *kQuorGetRealName =
    "The text of the value `avalue` of column `afeature` in a rule: an encoded value as its decoded label, a "
    "value of a non-numeric column quoted.";
inline constexpr const char *kQuorSimplifySegmentName =
    "The segment name `asegment_name` with the clauses on one column merged into one.";
// The exception in parentheses covers the threshold alone; the other three limits still end growth
// when the most granular segments are wanted.
inline constexpr const char *kQuorStopSplit =
    "Whether node `anode` is grown no further: no score, too few rows, the depth limit, or a score past the "
    "threshold (unless the most granular segments are wanted).";
// The test is an argument here, so this one text covers what kScoreSplitCategorical and
// kScoreSplitContinuous describe apart.
inline constexpr const char *kScoreSplit =
    "The score of splitting node `anode` on `split_feature` at `split_value` with the test `split_symbol`.";
// The order of the four parts matters, since they are told apart by position; kConditionSplit
// keeps the same order with None always second.
inline constexpr const char *kDatasetScoreSplit =
    "The split of node `anode` on `split_feature` at `split_value` with the test `split_symbol`, as (side row "
    "counts, side row counts in y or None, side scores, score).";
// Both directions are strict: with a threshold of 0.8, a maximizing tree flags 0.85, a minimizing
// one flags 0.75, and neither flags 0.8 itself.
inline constexpr const char *kQuorExceedsThreshold =
    "Whether node `anode` has enough rows and a score past the threshold (above it when the tree maximizes, "
    "below otherwise).";
// Unlike kIsNodeSegmentValid this does not ask for a leaf, so an inner node can be reported and a
// leaf within the threshold left out.
inline constexpr const char *kQuorIsNodeSegmentValid = "Whether node `anode` is reported: it exceeds the threshold.";
// Node `anode` itself does not count, only its descendants at whatever depth.
inline constexpr const char *kHasValidChildren = "Whether any node below node `anode` exceeds the threshold.";

// ---- the concrete kinds ----
inline constexpr const char *kSplitButScoreFeature =
    "Whether the tree may split on the column `acolumn`: any split feature but `score_feature`.";
inline constexpr const char *kConditionScore = "The score of node `anode`: its condition scored by `score_condition`.";
// A side can come back without a score, so a reader of the side scores must allow for a missing
// one.
inline constexpr const char *kConditionSplit =
    "The split of node `anode` on `split_feature` at `split_value` with the test `split_symbol`, as (side row "
    "counts, None, side scores, score): each side's condition scored by `score_condition`, a side too small beside "
    "a large one left unscored.";
inline constexpr const char *kMetricTitle = "The title of the tree: its metric's name.";
inline constexpr const char *kDriftTitle = "The title of the tree: the drift of its `score_feature`.";

}  // namespace quor::trees::docs
