// Docstrings of the getters that several pipelines declare alike without a
// shared base class that has them: one text per meaning, used by every
// declaration that behaves so.
#pragma once
#include <string>

namespace quor::pipeline_docs {

// Parameter entries (numpydoc) several segment searches take alike.
inline constexpr const char *param_parent_search =
    "pipeline : Pipeline, default None\n"
    "    the parent pipeline, usually a `DataPipeline`; its store is the parent store, its model is used.\n";
// The blocks of parameter entries end in a newline, so a docstring can join several of them in any
// order.
inline constexpr const char *param_search_model =
    "identify_model : Model, default None\n"
    "    the model of the search; None gives a `DefaultRandomForestClassifier`.\n"
    "train_model_segment : bool, default False\n"
    "    whether a copy of the model is trained on each segment instead of one model on all rows.\n";
// The defaults named in these texts repeat those of the declarations that use them; a change of
// either has to be made in both.
inline constexpr const char *param_segment_groups =
    "nr_groups : int, default None\n"
    "    the number of k-means clusters (10 when None).\n"
    "cluster_labels : array-like, default None\n"
    "    the caller's own cluster label per training row, in place of k-means.\n"
    "group_def : list of str, default [\"unsupervised\", \"feature_level\"]\n"
    "    the kinds of segments: clusters and/or each level of each categorical feature.\n";
inline constexpr const char *param_steps_store =
    "steps : list, default None\n"
    "    steps in place of the default ones.\n"
    "store : Store, default None\n"
    "    the store of the results; None makes one over the parent pipeline's store.\n";
// With the cutoff of 0.4 and ten segments, up to four may be flagged, those with the largest
// difference first.
inline constexpr const char *param_bias_ranking =
    "fit_metrics : list, default None\n"
    "    the metrics of each segment's fit; None gives accuracy.\n"
    "bias_metric : callable, default None\n"
    "    the metric compared between the groups; None gives the true positive rate.\n"
    "cutoff : float, default 0.4\n"
    "    the share of segments, largest difference first, that may be flagged as biased.\n";
// Four parameters share one entry, their names joined on one line by the adjacent literals; the
// comma and space at the end of the first literal keep them apart.
inline constexpr const char *param_association_measures =
    "continuous_continuous_measure, categorical_categorical_measure, binary_continuous_measure, "
    "categorical_continuous_measure : callable\n"
    "    the association measures for each pair of column kinds.\n";
// `numpy.corrcoef` of two columns gives a 2 by 2 matrix with the columns' relation off the
// diagonal, at [0][1]. A replacement has to return something that can be indexed the same way, not
// a bare number.
inline constexpr const char *param_issue_metric =
    "issue_metric : callable, default None\n"
    "    the relation metric, read at [0][1] of its result; None gives `numpy.corrcoef`.\n";
// The one parameter entry without a newline at its end, so it belongs last in a parameter list.
inline constexpr const char *param_kwargs = "**kwargs\n    passed on to `Pipeline`.";

inline constexpr const char *get_dataset = "The dataset the pipeline works on (`dataset` of its store).";

// For getters that return the whole set of parameters; the next text is for those that take a key.
inline constexpr const char *get_debias_params_all =
    "The bias parameters of the pipeline (`bias_params` of its store): the protected attribute, its privileged "
    "and unprivileged values and the positive and negative outcome labels.";

// The blank line before each underlined heading is part of the numpydoc layout and has to stay, or
// the sections run into the summary.
inline constexpr const char *get_debias_params_by_key =
    "One of the bias parameters, by name.\n\n"
    "Parameters\n----------\n"
    "key : str\n    name of the parameter, e.g. ``\"protected\"`` or ``\"privileged\"``.\n\n"
    "Returns\n-------\n"
    "object\n    its value; None when the bias parameters have no such entry.";

// Meant for a getter that takes a key and ignores it, so that callers can ask any pipeline alike.
inline constexpr const char *no_debias_params_by_key =
    "Always None: this pipeline keeps no bias parameters by name.";

inline constexpr const char *no_auto_debias = "Does nothing: this pipeline has no automatic mitigation.";

// Fits an `init_steps` that is empty because the steps exist already when `run` calls it.
inline constexpr const char *steps_from_constructor =
    "Does nothing: the constructor makes this pipeline's steps.";

inline constexpr const char *get_profile =
    "The five features of each segment whose statistic lies furthest from the overall one "
    "(`profiler_dataframe_top5` of the store).";

inline constexpr const char *get_issues_summary =
    "The summary of the issues the last run found (`issues_summary` of the store).";

inline constexpr const char *get_model = "Get the model from the pipeline";
inline constexpr const char *get_model_architecture = "Return the model's architecture";
inline constexpr const char *get_model_fit = "Return the model's fit";

// Both bounds belong to the allowed interval: with 0.8 to 1.2, a value of 0.75 is an issue below
// and 1.3 one above, while 0.8 and 1.2 pass.
inline constexpr const char *metric_threshold_step =
    "A step that tests each metric value of the store (`metrics`) against its threshold interval (the one of "
    "`threshold_lookup` under the metric's name, else `threshold_interval`): a value below the lower or above the "
    "upper bound is an issue on the whole-data segment \"all\", counted in an aggregate issue per metric and "
    "side and listed in `issues_summary` of the store.";

// For scans that work on predictions already there; the text after it adds the model fit.
inline constexpr const char *calculate_and_test_steps =
    "Makes the scan's steps when none were given: the calculation of the metrics and their test against the "
    "thresholds.";

inline constexpr const char *scan_init_steps =
    "Makes the scan's steps when none were given: the model fit (when the dataset has no predictions and a model "
    "was given), the calculation of the metrics and their test against the thresholds.";

// The segment getters of the debias and evaluation pipelines; `found` says
// which segments, `rows` whose rows.
inline std::string segment_labels_doc(const char *found) {
    // `found` continues the sentence, so it is a phrase without a full stop: "found by the search"
    // gives "The labels of all segments found by the search (...)". The first piece is made a
    // `std::string` because two plain literals and pointers cannot be added.
    return std::string("The labels of all segments ") + found +
           " (`all_segment_labels` of the store).\n\nRaises\n------\n"
           "AttributeError\n    when the store has no segment labels.";
}
inline std::string segment_by_label_doc(const char *rows) {
    // `rows` completes "The training rows of" and the full stop is added here. The text is
    // returned by value, so a caller that needs a `const char *` must keep the string alive as
    // long as the pointer is used.
    return std::string("The training rows of ") + rows +
           ".\n\nParameters\n----------\n"
           "name : object\n    the segment's label, one of `get_identify_segment_all_labels()`.\n\n"
           "Returns\n-------\n"
           "tuple\n    the segment's features, target and protected values.\n\n"
           "Raises\n------\n"
           "ValueError\n    when no segment has that label.\n"
           "AttributeError\n    when the store has no mask for it.";
}

}  // namespace quor::pipeline_docs
