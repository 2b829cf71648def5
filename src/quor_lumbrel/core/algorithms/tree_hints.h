// The types of the members every segment tree declares: the hooks a subclass
// gives (anode, afeature, split_value, split_function, ...), the settings of
// the constructors and the results of the readers. Each tree module fills
// the hints its members leave out from these tables (ql/hint_tables.h): the
// mask trees (abstract_decision_tree and its kinds) with mask_tree_hints, the
// dataset trees (abstract_dataset_decision_tree and its kinds) with
// dataset_tree_hints, both over tree_hints.
#pragma once
#include "ql/hint_tables.h"

namespace quor::trees {
namespace nb = nanobind;

#define QL_TREES "quor_lumbrel.core.algorithms."
#define QL_SUMMARIES "dict[str, quor_lumbrel.core.algorithms.segment_types.SegmentSummary]"

// What every tree means by a name, whichever rows its nodes hold.
inline const ql::HintTable &tree_hints() {
    // kept for the life of the process: its objects outlive any module that reads it
    static const ql::HintTable &t = *[] {
        using ql::hint;
        return new ql::HintTable{
            // parameters
            {"acolumn", hint("str")},
            {"afeature", hint("str")},
            {"avalue", hint("Any")},
            {"ascore1", hint("float | None")},
            {"ascore2", hint("float | None")},
            {"split1", hint("tuple[Any, ...]")},
            {"split2", hint("tuple[Any, ...]")},
            {"split_value", hint("Any")},
            {"asplit_value", hint("Any")},
            {"split_feature", hint("str")},
            {"split_function", hint("Callable[[Any, Any], Any]")},
            {"splitfunc", hint("Callable[[Any, Any], Any]")},
            {"split_symbol", hint("str")},
            {"column_name", hint("str")},
            {"asegment_name", hint("str")},
            {"quote_cat", hint("bool")},
            {"min_samples", hint("int")},
            {"max_depth", hint("int")},
            {"disjoint_mask", hint("bool")},
            {"continuous", hint("list[str]")},
            {"categorical", hint("list[str]")},
            {"threshold", hint("float")},
            {"stop_min_threshold", hint("float")},
            {"stop_max_threshold", hint("float")},
            {"maximize", hint("bool")},
            {"find_most_granular", hint("bool")},
            {"split_on_features", hint("list[str]")},
            {"score_feature", hint("str")},
            {"target_feature", hint("str")},
            {"target_continuous", hint("bool")},
            {"bias_params", hint("quor_lumbrel.core.biasparams.BiasParams")},
            {"measure", hint("Callable[..., Any]")},
            {"metric", hint("Callable[..., Any]")},
            {"cont_cont_measure", hint("Callable[..., Any]")},
            {"cat_cat_measure", hint("Callable[..., Any]")},
            {"cat_cont_measure", hint("Callable[..., Any]")},
            {"binary_cont_measure", hint("Callable[..., Any]")},
            {"use_metric_diff", hint("bool")},
            {"number_of_bins", hint("int")},
            {"model", hint("quor_lumbrel.core.models.model.BaseModel")},
            {"depth", hint("int")},
            {"segment_name", hint("str")},
            {"number_of_samples", hint("int")},
            {"build", hint("bool")},
            {"split_col_idx", hint("int")},
            {"acol", hint("int")},
            {"col1", hint("int")},
            {"data", hint("pandas.DataFrame")},
            {"acolumns", hint("list[str]")},
            {"kwargs", hint("Any")},
            // results
            {"calculate_score", hint("float | None")},
            {"better_split_score", hint("bool")},
            {"is_categorical", hint("bool")},
            {"is_continuous", hint("bool")},
            {"stop_split", hint("bool")},
            {"exceeds_threshold", hint("bool")},
            {"is_node_segment_valid", hint("bool")},
            {"get_real_name", hint("str")},
            {"simplify_segment_name", hint("str")},
            {"find_best_split", hint("tuple[Any, ...] | None")},
            {"get_segments", hint(QL_SUMMARIES)},
            {"get_all_segments", hint(QL_SUMMARIES)},
            {"guess_categorical_continuous", hint("tuple[list[str], list[str]]")},
            {"corr_diff_abs", hint("float")},
            {"skew_calculation", hint("float")},
        };
    }();
    return t;
}

// The mask trees: x and y are frames, a node's rows are boolean masks.
inline const ql::HintTable &mask_tree_hints() {
    // kept for the life of the process: its objects outlive any module that reads it
    static const ql::HintTable &t = *[] {
        using ql::hint;
        return new ql::HintTable{
            {"x", hint("pandas.DataFrame")},
            {"y", hint("pandas.DataFrame")},
            {"anode", hint(QL_TREES "abstract_decision_tree.TreeNode")},
            {"x_mask", hint("numpy.ndarray")},
            {"y_mask", hint("numpy.ndarray")},
            {"mask_priv", hint("numpy.ndarray")},
            {"mask_unpriv", hint("numpy.ndarray")},
            {"predictions", hint("numpy.ndarray")},
            {"protected", hint("numpy.ndarray")},
            {"mask", hint("numpy.ndarray")},
            {"segment", hint("numpy.ndarray")},
            {"amask1", hint("numpy.ndarray")},
            {"amask2", hint("numpy.ndarray")},
            {"values", hint("numpy.ndarray")},
            {"all_values", hint("numpy.ndarray")},
            {"score_segment", hint("float")},
            {"QuorBaseEDADecisionTree.score_segment", hint("tuple[Any, ...]")},
            {"initialize_score_measure", hint("None")},
            {"row_value", hint("Any")},
            {"score_segment._", hint("int")},
            {"get_measure", hint("Callable[..., Any] | None")},
            // the rules of the segments, by the column label of x they score on
            {"get_issue_segments_by_feature", hint("dict[Any, list[str]]")},
            {"score_split", hint("float | None")},
            {"score_split_categorical", hint("float | None")},
            {"score_split_continuous", hint("float | None")},
            {"create_split_node", hint(QL_TREES "abstract_decision_tree.TreeNode")},
            {"get_x_masked_feature", hint("numpy.ndarray")},
            {"get_y_masked_feature", hint("numpy.ndarray")},
            {"get_x_masked", hint("numpy.ndarray")},
            {"get_y_masked", hint("numpy.ndarray")},
            {"get_predictions", hint("numpy.ndarray | None")},
            {"get_protected", hint("numpy.ndarray")},
            {"get_target", hint("numpy.ndarray")},
            {"x_int_mask", hint("list[int]")},
            {"y_int_mask", hint("list[int]")},
            // the concept-drift tree's class counts and the class of each row
            {"calculate_conditionals.target_counter", hint("collections.Counter[Any]")},
            {"calculate_conditionals.feature_counter", hint("collections.Counter[Any]")},
            {"calculate_conditionals.target_values", hint("Sequence[Any]")},
            {"calculate_conditionals.feature_values", hint("Sequence[Any]")},
            {"calculate_conditionals", hint("numpy.ndarray")},
        };
    }();
    return t;
}

// The dataset trees: x (and y) are datasets, a node's rows a condition on them.
inline const ql::HintTable &dataset_tree_hints() {
    // kept for the life of the process: its objects outlive any module that reads it
    static const ql::HintTable &t = *[] {
        using ql::hint;
        const char *dataset = "quor_lumbrel.core.datasets.abstract_dataset.AbstractDataset[Any, Any]";
        return new ql::HintTable{
            {"x", hint(dataset)},
            {"y", hint(dataset)},
            {"x_dataset", hint(dataset)},
            {"y_dataset", hint(dataset)},
            {"base_dataset", hint(dataset)},
            {"comparison_dataset", hint(dataset)},
            {"anode", hint(QL_TREES "abstract_dataset_decision_tree.TreeNode")},
            {"x_mask", hint("str")},
            {"y_mask", hint("str")},
            {"condition", hint("str")},
            {"dataset_segment", hint("quor_lumbrel.core.datasets.abstract_dataset.DatasetSegment")},
            {"cont_split_mode", hint(QL_TREES "abstract_dataset_decision_tree.SplitMode")},
            {"predictions_cache", hint("quor_lumbrel.core.datasets.abstract_dataset.PredictionCache[Any, Any]")},
            {"score_split_categorical", hint("tuple[Any, ...] | None")},
            {"score_split_continuous", hint("tuple[Any, ...] | None")},
            {"create_split_node", hint(QL_TREES "abstract_dataset_decision_tree.TreeNode")},
            {"score_condition", hint("float | None")},
            {"score_split", hint("tuple[Any, ...]")},
            {"score_from_cache", hint("float | None")},
        };
    }();
    return t;
}

#undef QL_SUMMARIES
#undef QL_TREES

// The hints of a mask tree module's members.
inline void fill_mask_tree_hints(nb::handle m) { ql::fill_hints(m, {&mask_tree_hints(), &tree_hints()}); }
// The hints of a dataset tree module's members.
inline void fill_dataset_tree_hints(nb::handle m) { ql::fill_hints(m, {&dataset_tree_hints(), &tree_hints()}); }

}  // namespace quor::trees
