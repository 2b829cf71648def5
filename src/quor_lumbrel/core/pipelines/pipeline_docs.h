// Docstrings of the getters that several pipelines declare alike without a
// shared base class that has them: one text per meaning, used by every
// declaration that behaves so.
#pragma once

namespace quor::pipeline_docs {

inline constexpr const char *get_dataset = "The dataset the pipeline works on (`dataset` of its store).";

inline constexpr const char *get_debias_params_all =
    "The bias parameters of the pipeline (`bias_params` of its store): the protected attribute, its privileged "
    "and unprivileged values and the positive and negative outcome labels.";

inline constexpr const char *get_debias_params_by_key =
    "One of the bias parameters, by name.\n\n"
    "Parameters\n----------\n"
    "key : str\n    name of the parameter, e.g. ``\"protected\"`` or ``\"privileged\"``.\n\n"
    "Returns\n-------\n"
    "object\n    its value; None when the bias parameters have no such entry.";

inline constexpr const char *no_debias_params_by_key =
    "Always None: this pipeline keeps no bias parameters by name.";

inline constexpr const char *no_auto_debias = "Does nothing: this pipeline has no automatic mitigation.";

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

inline constexpr const char *metric_threshold_step =
    "A step that tests each metric value of the store (`metrics`) against its threshold interval (the one of "
    "`threshold_lookup` under the metric's name, else `threshold_interval`): a value below the lower or above the "
    "upper bound is an issue on the whole-data segment \"all\", counted in an aggregate issue per metric and "
    "side and listed in `issues_summary` of the store.";

inline constexpr const char *calculate_and_test_steps =
    "Makes the scan's steps when none were given: the calculation of the metrics and their test against the "
    "thresholds.";

inline constexpr const char *scan_init_steps =
    "Makes the scan's steps when none were given: the model fit (when the dataset has no predictions and a model "
    "was given), the calculation of the metrics and their test against the thresholds.";

}  // namespace quor::pipeline_docs
