// The snapshot scans' declarations, in the order of the Snapshot methods that
// run them. Each scan module builds its class from its own entry; the
// Snapshot module builds its scan methods from all of them.
//
// To add a scan: declare it here (and in `kScanClasses`), then write its
// module with the `execute` body and build the class with
// quor::scans::build_scan; the Snapshot method follows from the declaration.
// The package names the class in snapshot_scans/__init__.cpp (its module's
// row and `__all__`). The daemon's runner runs it only once it is listed in
// `kSnapshotScans` of engine/implementations/runners/quor_test_runner.cpp (and
// in `kTrainingVersusValidation` when it compares training with validation
// data); the daemon recommends it from its entry in one of the
// engine/test_pool/config/*.json files and searches its causes from its entry
// in the engine/rca/config/*.json file of the same category.
#pragma once
#include "quor_lumbrel/core/snapshots/scan_declaration.h"

namespace quor::scans {

// The options of the per-feature metric-threshold scans, with the lower and
// upper ignore flags of their `execute`; the Snapshot method names
// `metric_filter` before `features`, which it may leave out.
inline std::vector<Option> per_feature_options(Option ignore_lower, Option ignore_upper) {
    return {{.name = "thresholds", .value = null},
            ignore_lower,
            ignore_upper,
            {.name = "features", .value = required, .method = null},
            {.name = "metric_filter", .value = null, .before = "features"},
            {.name = "positive_outcome_label", .value = integer(1)},
            {.name = "negative_outcome_label", .value = integer(0)},
            {.name = "issue_storage_limit", .value = issue_limit}};
}

// What the metric-threshold scans report; the label key keeps its established spelling.
inline std::vector<Reported> metric_parameters(Value intervals, std::vector<Reported> labels) {
    std::vector<Reported> out{{.key = "thresholds", .value = intervals},
                              {.key = "ignore_lower_threshold"},
                              {.key = "ignore_upper_threshold"},
                              {.key = "metric_filter", .value = registry_names}};
    out.insert(out.end(), labels.begin(), labels.end());
    return out;
}
inline const std::vector<Reported> kOwnLabels{{.key = "positive_outcome_label"},
                                              {.key = "negative_outcome_lavel", .option = "negative_outcome_label"}};

inline const ScanDecl kAccuracyMetrics{
    .module = "accuracy_scans",
    .cls = "AccuracyMetricScan",
    .name = "scan_accuracy_metrics",
    .type = "ACCURACY_METRICS",
    .description = "Scan for accuracy issues. This scans the base dataset (more specifically the validation samples of "
                   "the dataset) for issues where the value of the specified accuracy metrics are below and/or above "
                   "the specified thresholds.",
    .options = {{.name = "thresholds", .value = null},
                {.name = "ignore_lower_threshold", .value = flag(false)},
                {.name = "ignore_upper_threshold", .value = flag(true)},
                {.name = "metric_filter", .value = null},
                {.name = "positive_outcome_label", .value = integer(1)},
                {.name = "negative_outcome_label", .value = integer(0)},
                {.name = "issue_storage_limit", .value = issue_limit}},
    .parameters = metric_parameters(registry_intervals, kOwnLabels),
    .method = "scan_accuracy_metrics",
    .method_extra = Extra::Ignored,
    .registry = {.module = "quor_lumbrel.core.metrics.accuracy.metrics", .name = "ACCURACY_METRICS_REGISTRY"},
    .interval = {.lower = 0.5, .upper = 1.0},
};

// A gap is a problem when it is large: the upper bound is tested.
inline const ScanDecl kBiasMetrics{
    .module = "bias_metrics_scans",
    .cls = "BiasMetricScan",
    .name = "scan_bias_metrics",
    .type = "BIAS_METRICS",
    .description = "Scan for bias issues. This scans the base dataset (more specifically the validation samples of the "
                   "dataset) for issues where the value of the specified bias metrics are below and/or above the "
                   "specified thresholds.",
    .options = {{.name = "thresholds", .value = null, .method = required},
                {.name = "ignore_lower_threshold", .value = flag(true)},
                {.name = "ignore_upper_threshold", .value = flag(false)},
                {.name = "metric_filter", .value = null},
                {.name = "issue_storage_limit", .value = issue_limit}},
    .parameters = metric_parameters(registry_intervals, {{.key = "positive_outcome_label", .value = integer(1)},
                                                         {.key = "negative_outcome_lavel", .value = integer(0)}}),
    .method = "scan_bias_metrics",
    .registry = {.module = "quor_lumbrel.core.metrics.bias.metrics", .name = "BIAS_METRICS_REGISTRY"},
    .interval = {.lower = 0.0, .upper = 0.5},
};

// Drift options: an ignore flag left as None tests each measure on the side
// where its drift shows.
inline std::vector<Option> drift_options(const char *measures, bool with_features) {
    std::vector<Option> o{{.name = "thresholds", .value = null},
                          {.name = measures, .value = null},
                          {.name = "ignore_lower_threshold", .value = null},
                          {.name = "ignore_upper_threshold", .value = null}};
    if (with_features) o.push_back({.name = "features", .value = null});
    o.push_back({.name = "issue_storage_limit", .value = issue_limit});
    return o;
}
inline std::vector<Reported> drift_parameters(const char *measures) {
    return {{.key = "thresholds", .value = registry_intervals},
            {.key = "ignore_lower_threshold", .value = flag(true)},
            {.key = "ignore_upper_threshold", .value = flag(false)},
            {.key = measures, .value = registry_names}};
}

// The feature and target drift scans: the drift measures, each tested on its
// own side unless the caller says otherwise.
inline ScanDecl drift_scan(const char *cls, const char *name, const char *description, bool with_features) {
    return {.module = "drift_metrics_scan",
            .cls = cls,
            .name = name,
            .type = "DRIFT_METRICS",
            .description = description,
            .options = drift_options("drift_measures", with_features),
            .parameters = drift_parameters("drift_measures"),
            .method = name,
            .method_extra = Extra::Passed,
            .registry = {.module = "quor_lumbrel.core.measures", .name = "DRIFT_MEASURES"},
            .interval = {.lower = 0.5, .upper = 1.0},
            .extra_doc = "Further keywords, passed on to the drift measures."};
}

inline const ScanDecl kDriftMetrics = drift_scan(
    "DriftMetricScan", "scan_drift_metrics",
    "Scan for drift issues. This scans for issues in drift of features between the base dataset and the comparison "
    "dataset and in the snapshot.",
    true);

inline const ScanDecl kTargetDriftMetrics = drift_scan(
    "TargetDriftMetricScan", "scan_target_drift_metrics",
    "Scan for target drift issues. This scans for issues in drift of a target feature between the base dataset and a "
    "comparison dataset.",
    false);

// The registered distances stay within [0, 1] (Jensen-Shannon below 0.84),
// so a measure without a threshold of its own is tested against (0.0, 0.2),
// the interval the scan reports.
inline const ScanDecl kConceptDriftMetrics{
    .module = "concept_drift_metrics_scan",
    .cls = "ConceptDriftMetricScan",
    .name = "scan_concept_drift_metrics",
    .type = "DRIFT_METRICS",
    .description = "Scan for concept drift issues. This scans for issues in drift of a feature between the base dataset "
                   "and a comparison dataset.",
    .options = [] {
        std::vector<Option> o = drift_options("concept_drift_measures", false);
        o.push_back({.name = "number_of_bins", .value = integer(10), .before = "issue_storage_limit"});
        return o;
    }(),
    .parameters = drift_parameters("concept_drift_measures"),
    .method = "scan_concept_drift_metrics",
    .method_extra = Extra::Passed,
    .registry = {.module = "quor_lumbrel.core.measures", .name = "CONCEPT_DRIFT_MEASURES"},
    .interval = {.lower = 0.0, .upper = 0.2},
};

// The correlation measure of each pair of column kinds, by registered name.
inline const std::vector<Option> kCorrelationMeasures{
    {.name = "continuous_continuous_measure", .value = text("pearsons")},
    {.name = "categorical_categorical_measure", .value = text("cramersv")},
    {.name = "categorical_continuous_measure", .value = text("rankbiserial")},
    {.name = "binary_continuous_measure", .value = text("pointbiserial")}};

inline const std::vector<Option> kLeakageOptions = [] {
    std::vector<Option> o{{.name = "leakage_threshold", .value = real(0.9)}};
    o.insert(o.end(), kCorrelationMeasures.begin(), kCorrelationMeasures.end());
    o.push_back({.name = "issue_storage_limit", .value = issue_limit});
    return o;
}();
// The first key keeps its established plural spelling.
inline const std::vector<Reported> kLeakageParameters{{.key = "leakage_thresholds", .option = "leakage_threshold"},
                                                      {.key = "continuous_continuous_measure"},
                                                      {.key = "categorical_categorical_measure"},
                                                      {.key = "categorical_continuous_measure"},
                                                      {.key = "binary_continuous_measure"}};

inline const ScanDecl kTargetLeakage{
    .module = "leakage_scans",
    .cls = "TargetLeakageScan",
    .name = "scan_target_leakage",
    .type = "LEAKAGE_SOURCES",
    .description = "Scan for target leakage issues. This scans for leakage issue  i.e. where a feature is highly "
                   "correlated to the target in the dataset.",
    .options = kLeakageOptions,
    .parameters = kLeakageParameters,
    .catch_all = nullptr,
    .method = "scan_target_leakage",
    .doc = "Class for target leakage snapshot scans.",
    .pandas_only = true,
};

inline const ScanDecl kDemographicLeakage{
    .module = "leakage_scans",
    .cls = "DemographicLeakageScan",
    .name = "scan_demographic_leakage",
    .type = "LEAKAGE_SOURCES",
    .description = "Scan for demographic leakage issues. This scans for leakage issue  i.e. where a feature is highly "
                   "correlated to the protected features in the dataset.",
    .options = kLeakageOptions,
    .parameters = kLeakageParameters,
    .catch_all = nullptr,
    .method = "scan_demographic_leakage",
    .doc = "Class for demographic leakage snapshot scans.",
    .pandas_only = true,
};

inline const ScanDecl kSparsity{
    .module = "sparsity_scans",
    .cls = "SparsityScan",
    .name = "scan_sparsity",
    .type = "SPARSITY",
    .description = "Scan for sparsity issues. This scans the base dataset for sparsity issues. An sparsity issue "
                   "(failed non-sparsity test) is the result of the dataset having a sparsity above the specified "
                   "threshold. ",
    .options = {{.name = "threshold", .value = real(0.9)}},
    .parameters = {{.key = "threshold"}},
    .method = "scan_sparsity",
};

inline const ScanDecl kOutliers{
    .module = "outlier_scans",
    .cls = "OutlierScan",
    .name = "outlier_scan",
    .type = "OUTLIER",
    .description = "Scan for outliers using zscore. This scans the base dataset for featureswhich have outliers. An "
                   "outlier is defined as a feature sample which hasa zscore above the specified threshold.",
    .options = {{.name = "threshold", .value = real(3.0), .class_attr = "DEFAULT_OUTLIER_THRESHOLD"},
                {.name = "features", .value = null}},
    .parameters = {{.key = "threshold"}, {.key = "features"}},
    .method = "scan_outliers",
};

// The Snapshot method compares with 0.9; the scan called alone with its class default.
inline const ScanDecl kMissingData{
    .module = "missing_data_scans",
    .cls = "MissingDataScan",
    .name = "scan_missing_data",
    .type = "MISSING_DATA",
    .description = "Scan for missing data issues. This scans the base dataset for missing data issues. An missing data "
                   "issue is the result of the dataset having a feature with missing data fraction above the specified "
                   "threshold. ",
    .options = {{.name = "threshold", .value = real(0.6), .method = real(0.9), .class_attr = "DEFAULT_MISSING_THRESHOLD"},
                {.name = "features", .value = null}},
    .parameters = {{.key = "threshold"}, {.key = "features"}},
    .method = "scan_missing_data",
    .note = "A value counts as missing when it is null (None, NaN, NaT) or when it equals zero (0, 0.0, False): a "
            "0/1 column whose zeros are three quarters of its rows is 75% missing. Every feature column and the "
            "target are scanned unless `features` names some.",
};

inline const ScanDecl kMissingUnknownCategories{
    .module = "missing_unknown_feature_scan",
    .cls = "MissingUnknownFeatureCategoryScan",
    .name = "missing_or_unknown_feature_category",
    .type = "MISSING_DATA",
    .description = "Scan for missing and unknown categories. This compares the categories of the categorical features "
                   "(and of a categorical target) common to the base and comparison datasets, and reports the "
                   "categories one of them has and the other lacks.",
    .options = {{.name = "features", .value = null}},
    .parameters = {{.key = "features"}},
    .method = "unknown_missing_categories_scan",
};

// The tests return p-values, so drift shows as a small value: the lower bound
// (the significance level) is tested.
inline const ScanDecl kDistributionChange{
    .module = "distribution_change_snapshot",
    .cls = "DistributionChangeMetricScan",
    .name = "scan_distribution_change_metrics",
    .type = "DISTRIBUTION_CHANGE",
    .description = "Scan for distribution chanage issues. This scans the base dataset (more specifically the validation "
                   "samples of the dataset) for issues where the value of the specified accuracy metrics are below "
                   "and/or above the specified thresholds.",
    .options = per_feature_options({.name = "ignore_lower_threshold", .value = flag(false)},
                                   {.name = "ignore_upper_threshold", .value = flag(true)}),
    .parameters = metric_parameters(registry_intervals, kOwnLabels),
    .method = "scan_distribution_change",
    .registry = {.module = "quor_lumbrel.core.metrics.distribution_change.metrics",
                 .name = "DISTRIBUTION_CHANGE_METRICS_REGISTRY"},
    .interval = {.lower = 0.05, .upper = 1.0},
    .per_feature = true,
    .note = "What the scan does: for each feature it tests whether the base and the comparison dataset draw its "
            "values from one distribution (the Anderson-Darling and Kolmogorov-Smirnov tests), and reports a "
            "feature whose p-value falls below the lower threshold.",
    .pandas_only = true,
};

// Reports the reverse flags of its `execute`, and no outcome labels.
inline const ScanDecl kCategoricalData{
    .module = "categorical_data_metrics_scan",
    .cls = "CategoricalDataMetricsScan",
    .name = "scan_categorical_data_metrics",
    .type = "DATA_ISSUES",
    .description = "Scan for categorical data issues. This scan analyzes categorical features in the dataset for issues "
                   "such as missing categories.",
    .options = per_feature_options({.name = "ignore_lower_threshold", .value = flag(true)},
                                   {.name = "ignore_upper_threshold", .value = flag(false)}),
    .parameters = {{.key = "thresholds", .value = registry_whole_intervals},
                   {.key = "ignore_lower_threshold", .value = flag(false)},
                   {.key = "ignore_upper_threshold", .value = flag(true)},
                   {.key = "metric_filter", .value = registry_names},
                   {.key = "features", .value = null},
                   {.key = "comparison_dataset", .value = null}},
    .method = "scan_categorical_data_metrics",
    .registry = {.module = "quor_lumbrel.core.metrics.categorical_data.metrics",
                 .name = "CATEGORICAL_DATA_METRICS_REGISTRY"},
    .interval = {.lower = 0.0, .upper = 1.0},
    .per_feature = true,
};

// Called alone the scan tests the lower bound; through the Snapshot the upper one.
inline const ScanDecl kMixedDatatypes{
    .module = "mixed_datatypes_scan",
    .cls = "MixedDatatypesMetricScan",
    .name = "scan_mixed_datatypes_metrics",
    .type = "MIXED_DATATYPES",
    .description = "Scan for mixed datatypes issues. This scans the base dataset (more specifically the validation "
                   "samples of the dataset) for issues where the value of the specified accuracy metrics are below "
                   "and/or above the specified thresholds.",
    .options = per_feature_options({.name = "ignore_lower_threshold", .value = flag(false), .method = flag(true)},
                                   {.name = "ignore_upper_threshold", .value = flag(true), .method = flag(false)}),
    .parameters = metric_parameters(registry_whole_intervals, kOwnLabels),
    .method = "scan_mixed_datatypes",
    .registry = {.module = "quor_lumbrel.core.metrics.mixed_datatypes.metrics",
                 .name = "MIXED_DATATYPES_METRICS_REGISTRY"},
    .interval = {.lower = 0.0, .upper = 1.0},
    .per_feature = true,
    .note = "What the scan does: for each feature of the base dataset it measures how mixed the kinds of its "
            "values are (entries that are no dates or no numbers, mixed date formats, capitalisation and "
            "separators, invalid text, UUIDs, unique integers or e-mail addresses) and reports a feature whose "
            "measure lies outside its threshold interval.",
    .pandas_only = true,
};

inline const ScanDecl kDuplicateRows{
    .module = "duplicate_row_scans",
    .cls = "DatasetDuplicateRowScan",
    .name = "scan_duplicate_rows",
    .type = "DUPLICATE_ROWS",
    .description = "Scan for duplicate rows. This scans the base dataset for duplicate rows.",
    .options = {{.name = "features", .value = null}, {.name = "issue_storage_limit", .value = issue_limit}},
    .parameters = {{.key = "features"}},
    .catch_all = "_",
    .method = "scan_duplicate_rows",
};

// Every scan class, in the order of the Snapshot methods that run them.
inline const std::vector<const ScanDecl *> kScanClasses{
    &kAccuracyMetrics, &kBiasMetrics,      &kDriftMetrics, &kTargetDriftMetrics,       &kConceptDriftMetrics,
    &kTargetLeakage,   &kDemographicLeakage, &kSparsity,   &kOutliers,                 &kMissingData,
    &kMissingUnknownCategories, &kDistributionChange, &kCategoricalData, &kMixedDatatypes, &kDuplicateRows};

}  // namespace quor::scans
