// The types of the tabular datasets' members, by member and parameter name,
// shared by the abstract datasets and every back end's implementation: one
// table, written in the back end's frame and column types, gives the type
// hints of each property, method and constructor.
#pragma once
#include "ql/classes.h"
#include <string>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace quor::datasets {
namespace nb = nanobind;

// What a back end's values are, as type-hint texts: its frames ({F}), its
// columns ({C}) and a dataset's predictions ({P}: a column, or None where a
// dataset without predictions has none). A null text leaves the hints that
// name it undeclared.
struct BackTypes {
    const char *frame, *column, *prediction;
};
inline constexpr BackTypes kPandasTypes{"pandas.DataFrame", "pandas.Series", "pandas.Series | None"};
// A Spark dataset hands out columns as one-column frames. Their type is left
// open: pyspark ships no type information a checker reads from an installed
// library, so a declared Spark frame would read as an unknown type, where an
// open one reads as any value.
inline constexpr BackTypes kSparkTypes{nullptr, nullptr, nullptr};
// The abstract datasets are generic over the frame type T and the column type S.
inline constexpr BackTypes kGenericTypes{"T", "S", "S | None"};

struct MemberType {
    const char *member, *param, *type;  // param "return": the result (a property's value)
};

#define QL_SEGMENT "quor_lumbrel.core.datasets.abstract_dataset.DatasetSegment"
#define QL_NAMES "tuple[str, ...]"
#define QL_CHECK_ROWS "Iterator[tuple[Hashable, pandas.Series]]"
#define QL_OTHER "quor_lumbrel.core.datasets.abstract_dataset.AbstractDataset[{F}, {C}]"
// A statistic of one column of one part: its name, part and row condition.
#define QL_STAT(member, result)                                                                          \
    {member, "name", "str"}, {member, "dataset_segment", QL_SEGMENT}, {member, "mask", "str"},           \
        {member, "return", result}
#define QL_COLUMN_OF(member) {member, "name", "str"}, {member, "mask", "str"}, {member, "return", "{C}"}
#define QL_IS(member) {member, "afeature", "str"}, {member, "return", "bool"}

inline constexpr MemberType kMemberTypes[] = {
    // Identity, counts and the back end.
    {"data_backend", "return", "quor_lumbrel.core.datasets.backend.DataBackend"},
    {"overall_checksum", "return", "str"},
    {"checksum", "return", "dict[str, str]"},
    {"history", "return", "list[Any]"},
    {"id", "return", "str"},
    {"name", "return", "str | None"},
    {"number_of_features", "return", "int"},
    {"number_of_id_features", "return", "int"},
    {"number_of_date_features", "return", "int"},
    {"number_of_samples", "return", "int"},
    {"number_of_training_samples", "return", "int"},
    {"number_of_validation_samples", "return", "int"},
    {"number_of_testing_samples", "return", "int"},
    // Frames of features, columns of targets and predictions.
    {"all_features", "return", "{F}"},
    {"features", "return", "{F}"},
    {"id_features", "return", "{F}"},
    {"date_features", "return", "{F}"},
    {"features_training", "return", "{F}"},
    {"id_features_training", "return", "{F}"},
    {"date_features_training", "return", "{F}"},
    {"features_validation", "return", "{F}"},
    {"id_features_validation", "return", "{F}"},
    {"date_features_validation", "return", "{F}"},
    {"features_testing", "return", "{F}"},
    {"id_features_testing", "return", "{F}"},
    {"date_features_testing", "return", "{F}"},
    {"target", "return", "{C}"},
    {"target_training", "return", "{C}"},
    {"target_validation", "return", "{C}"},
    {"target_testing", "return", "{C}"},
    {"prediction", "return", "{P}"},
    {"prediction_training", "return", "{P}"},
    {"prediction_validation", "return", "{P}"},
    {"prediction_testing", "return", "{P}"},
    {"protected", "return", "{C}"},
    {"protected_training", "return", "{C}"},
    {"protected_validation", "return", "{C}"},
    {"protected_testing", "return", "{C}"},
    // Names and kinds.
    {"prediction_name", "return", "str | None"},
    {"protected_name", "return", "str"},
    {"has_predictions", "return", "bool"},
    {"target_categorical", "return", "bool"},
    {"prediction_categorical", "return", "bool"},
    // Read as a tuple, assigned any sequence of names.
    {"categorical_features", "return", "Sequence[str]"},
    {"continuous_features", "return", "Sequence[str]"},
    {"target_name", "return", "str"},
    {"all_feature_names", "return", QL_NAMES},
    {"feature_names", "return", QL_NAMES},
    {"id_feature_names", "return", QL_NAMES},
    {"date_feature_names", "return", QL_NAMES},
    // Columns and statistics.
    QL_COLUMN_OF("feature"),
    QL_COLUMN_OF("feature_training"),
    QL_COLUMN_OF("feature_validation"),
    QL_COLUMN_OF("feature_testing"),
    QL_STAT("get_segment_data", "{C}"),
    QL_STAT("get_feature_categories", "tuple[Any, ...]"),
    QL_STAT("all_identical", "bool"),
    QL_STAT("median", "float"),
    QL_STAT("mean", "float"),
    // the column's own values: a number, a time, a text ...
    QL_STAT("feature_min", "Any"),
    QL_STAT("feature_max", "Any"),
    QL_STAT("quantiles", "list[float]"),
    {"quantiles", "quantile_vals", "Sequence[float]"},
    QL_STAT("feature_combined_std", "float"),
    {"feature_combined_std", "other_dataset", QL_OTHER},
    {"compare_feature", "other_dataset", QL_OTHER},
    {"compare_feature", "afeature", "str"},
    {"compare_feature", "return", "bool"},
    {"filter", "condition", "str"},
    {"filter", "dataset_segment", QL_SEGMENT},
    {"filter", "return", "Self"},
    {"filter_count", "condition", "str"},
    {"filter_count", "dataset_segment", QL_SEGMENT},
    {"filter_count", "return", "int"},
    {"get_eval", "segment", QL_SEGMENT},
    {"get_eval", "condition", "str"},
    {"get_eval", "return", "pandas.Series"},
    // Kinds of features.
    {"is_target_categorical", "return", "bool"},
    {"is_target_continuous", "return", "bool"},
    QL_IS("is_numerical"),
    QL_IS("is_categorical_feature"),
    QL_IS("is_continuous_feature"),
    QL_IS("is_id_feature"),
    QL_IS("is_date_feature"),
    {"get_restricted_features", "return", QL_NAMES},
    // Profiles and histograms.
    {"get_feature_profile", "afeature", "str"},
    {"get_feature_profile", "feature", "str"},
    {"get_feature_profile", "feature_vals", "list[Any]"},
    {"get_feature_profile", "atype", "quor_lumbrel.core.datasets.dataprofile.FeatureType"},
    {"get_feature_profile", "condition", "str | None"},
    {"get_feature_profile", "return", "quor_lumbrel.core.datasets.dataprofile.FeatureDataProfile"},
    {"generate_data_profile", "group_by", "str | None"},
    {"generate_data_profile", "return", "quor_lumbrel.core.datasets.dataprofile.DataProfile"},
    // the labels of the bins and the number of values in each
    {"histogram", "feature_name", "str"},
    {"histogram", "bins", "int"},
    {"histogram", "return", "list[list[str] | list[int]]"},
    // Integrity checks: pandas row pairs (label, row) for every back end.
    {"check_column_ordering_violations", "gt_feature", "str"},
    {"check_column_ordering_violations", "lt_feature", "str"},
    {"check_column_ordering_violations", "ids", "list[str] | None"},
    {"check_column_ordering_violations", "return", QL_CHECK_ROWS},
    {"check_duplicate_row_violations", "duplicate_features_subset", "list[str] | None"},
    {"check_duplicate_row_violations", "ids", "list[str] | None"},
    {"check_duplicate_row_violations", "return", QL_CHECK_ROWS},
    {"check_missing_ids", "id_feature", "str"},
    {"check_missing_ids", "primary_ids", "list[str] | None"},
    {"check_missing_ids", "return", QL_CHECK_ROWS},
    // Metric pieces and cached predictions.
    {"get_metric_calculation_params", "mask", "str"},
    {"get_metric_calculation_params", "condition", "str"},
    {"get_protected_metric_calculation_params", "mask", "str"},
    {"get_protected_metric_calculation_params", "return", "{C}"},
    {"cache_predictions", "predictions", "{F}"},
    {"cache_predictions", "prediction_name", "str"},
    {"cache_predictions", "condition", "str"},
    {"cache_predictions", "return", "None"},
    {"get_metric_calculation_params", "return", "tuple[{F}, {P}, {C}, None]"},
    {"get_predictions_cache", "return", "PredictionCache[{F}, {C}] | None"},
    // A prediction cache's rows and columns (all of them for an empty condition).
    {"get_data", "condition", "str"},
    {"get_data", "return", "{F}"},
    {"get_target", "condition", "str"},
    {"get_target", "return", "{C}"},
    {"get_protected", "condition", "str"},
    {"get_protected", "return", "{C} | None"},
    {"get_predicted", "condition", "str"},
    {"get_predicted", "return", "{C}"},
    {"get_cache_query", "condition", "str"},
    {"get_cache_query", "return", "{F}"},
    {"set_eval_cache", "eval_cache", "dict[str, {C}] | None"},
    {"set_eval_cache", "return", "None"},
    {"set_cache", "df", "{F}"},
    {"set_cache", "target_label", "str"},
    {"set_cache", "protected_label", "str"},
    {"set_cache", "predicted_label", "str"},
    {"set_cache", "return", "None"},
    {"__init__", "df", "{F}"},
    {"__init__", "target_label", "str"},
    {"__init__", "protected_label", "str"},
    {"__init__", "predicted_label", "str"},
    {"get_dataset_history", "return", "list[Any]"},
    {"get_dataset_checksum", "return", "dict[str, str]"},
    {"to_dataframe", "return", "pandas.DataFrame"},
    // Constructors: the parts (pandas: features, target, predictions and
    // protected values apart; Spark: one frame per part) and the names.
    {"__init__", "x_train", "{F} | None"},
    {"__init__", "x_valid", "{F} | None"},
    {"__init__", "x_test", "{F} | None"},
    {"__init__", "y_train", "{C} | None"},
    {"__init__", "y_valid", "{C} | None"},
    {"__init__", "y_test", "{C} | None"},
    {"__init__", "prediction_train", "{C} | None"},
    {"__init__", "prediction_valid", "{C} | None"},
    {"__init__", "prediction_test", "{C} | None"},
    {"__init__", "protected_train", "{C} | None"},
    {"__init__", "protected_valid", "{C} | None"},
    {"__init__", "protected_test", "{C} | None"},
    {"__init__", "training_data", "{F} | None"},
    {"__init__", "validation_data", "{F} | None"},
    {"__init__", "testing_data", "{F} | None"},
    {"__init__", "feature_names", "list[str] | None"},
    {"__init__", "categorical_features", "list[str] | None"},
    {"__init__", "continuous_features", "list[str] | None"},
    {"__init__", "date_features", "list[str] | None"},
    {"__init__", "id_features", "list[str] | None"},
    {"__init__", "history", "list[Any] | None"},
    {"__init__", "target_name", "str | None"},
    {"__init__", "prediction_name", "str | None"},
    {"__init__", "protected_name", "str | None"},
    {"__init__", "name", "str | None"},
    {"__init__", "target_categorical", "bool"},
    {"__init__", "prediction_categorical", "bool"},
    {"__init__", "predictions_categorical", "bool"},
    {"__init__", "retain_protected_feature", "bool"},
    {"__init__", "is_algorithmic", "bool"},
    // the feature names by kind: "features_col", "cat_col", "cont_col"
    {"__init__", "col", "dict[str, list[str]] | None"},
    // kept as given, for the caller's own use
    {"__init__", "distances_train", "Any"},
    {"__init__", "indices_train", "Any"},
    {"__init__", "distances_valid", "Any"},
    {"__init__", "indices_valid", "Any"},
};
#undef QL_SEGMENT
#undef QL_NAMES
#undef QL_CHECK_ROWS
#undef QL_OTHER
#undef QL_STAT
#undef QL_COLUMN_OF
#undef QL_IS

// The embeddings datasets, over frames ({F}) of items and their vectors ({C}).
inline constexpr MemberType kEmbeddingsTypes[] = {
    {"backend", "return", "quor_lumbrel.core.datasets.abstract_embeddings_dataset.EmbeddingsDatasetBackend"},
    {"checksum", "return", "str"},
    {"id", "return", "str"},
    {"name", "return", "str | None"},
    {"item_identifier", "return", "str"},
    {"items", "return", "{F}"},
    {"number_of_items", "return", "int"},
    {"embedding_values", "return", "{F}"},
    // an item id is whatever the item column holds
    {"embedding_values_for", "item_id", "Any"},
    {"embedding_values_for", "return", "{C}"},
    {"__init__", "embeddings", "{F}"},
    {"__init__", "name", "str | None"},
    {"__init__", "item_col", "str"},
};

// The recommender datasets, over frames ({F}) of scores and metadata and columns ({C}).
inline constexpr MemberType kRecommenderTypes[] = {
    {"backend", "return", "quor_lumbrel.core.datasets.abstract_recommender_dataset.RecommenderDatasetBackend"},
    {"overall_checksum", "return", "str"},
    {"checksum", "return", "dict[quor_lumbrel.core.datasets.abstract_recommender_dataset.RecommenderDataSegment, str]"},
    {"id", "return", "str"},
    {"name", "return", "str"},
    {"user_identifier", "return", "str"},
    {"item_identifier", "return", "str"},
    {"users", "return", "{C}"},
    {"items", "return", "{C}"},
    {"number_of_users", "return", "int"},
    {"number_of_items", "return", "int"},
    {"item_metadata_dimensions", "return", "{C}"},
    {"recommendation_scores", "return", "{F}"},
    {"engagement_scores", "return", "{F}"},
    {"item_metadata", "return", "{F} | None"},
    // user and item ids are whatever their columns hold
    {"recommendation_scores_for", "user", "Any"},
    {"recommendation_scores_for", "return", "{F}"},
    {"engagement_scores_for", "user", "Any"},
    {"engagement_scores_for", "return", "{F}"},
    {"item_metadata_for", "item", "Any"},
    {"item_metadata_for", "return", "{C}"},
    {"__init__", "user_item_engagement_scores", "{F}"},
    {"__init__", "item_metadata", "{F} | None"},
    {"__init__", "user_col", "str"},
    {"__init__", "item_col", "str"},
    {"__init__", "recommendation_score_col", "str"},
    {"__init__", "engagement_score_col", "str"},
    {"create_from_denormalized", "denormalized_data", "{F}"},
    {"create_from_denormalized", "item_metadata", "{F} | None"},
    {"create_from_denormalized", "user_col", "str"},
    {"create_from_denormalized", "item_col", "str"},
    {"create_from_denormalized", "recommendation_score_col", "str"},
    {"create_from_denormalized", "engagement_score_col", "str"},
    {"create_from_denormalized", "return", "Self"},
};

// The time-series datasets, over values indexed by time ({C}).
inline constexpr MemberType kTimeseriesTypes[] = {
    {"data", "return", "{C}"},
    {"predictions", "return", "{C} | None"},
    {"overall_checksum", "return", "str"},
    {"id", "return", "str"},
    {"name", "return", "str"},
    {"time_identifier", "return", "str"},
    {"value_identifier", "return", "str"},
    {"id_identifier", "return", "str | None"},
    {"backend", "return", "str"},
    {"checksum", "return", "dict[str, str]"},
    {"__init__", "data", "{C}"},
    {"__init__", "name", "str"},
    {"__init__", "predictions", "{C} | None"},
    {"__init__", "dataset_id", "str | None"},
    {"__init__", "overall_checksum", "str | None"},
    {"__init__", "time_col", "str"},
    {"__init__", "value_col", "str"},
    {"__init__", "id_col", "str | None"},
};

// A hint text of the table in the back end's types ("Self" is typing.Self);
// null when it names a type the back end leaves open.
inline nb::object member_type(std::string_view type, const BackTypes &t) {
    if (type == "Self") return ql::imp("typing").attr("Self");
    std::string out;
    for (size_t i = 0; i < type.size(); ++i) {
        if (type[i] == '{' && i + 2 < type.size() && type[i + 2] == '}') {
            const char k = type[i + 1];
            const char *given = k == 'F' ? t.frame : k == 'C' ? t.column : t.prediction;
            if (!given) return nb::object();
            out += given;
            i += 2;
            continue;
        }
        out += type[i];
    }
    // "X | None" of a prediction that may be None already: once.
    for (size_t at; (at = out.find("| None | None")) != std::string::npos;) out.erase(at, 7);
    return nb::str(out.c_str(), out.size());
}

// The hints of `member` in the back end's types, with `overrides` in place of
// the table's (a member whose value differs by back end); hints of parameters
// the member does not declare are left out.
inline ql::hints member_types(std::string_view member, const BackTypes &t,
                              std::initializer_list<std::pair<const char *, const char *>> overrides = {},
                              std::span<const MemberType> table = kMemberTypes) {
    std::vector<std::pair<std::string, nb::object>> items;
    auto overridden = [&](std::string_view param) {
        for (auto &o : overrides)
            if (param == o.first) return true;
        return false;
    };
    auto add = [&](const char *param, std::string_view type) {
        if (nb::object hint = member_type(type, t); hint.is_valid()) items.emplace_back(param, hint);
    };
    for (const MemberType &row : table)
        if (member == row.member && !overridden(row.param)) add(row.param, row.type);
    for (auto &o : overrides) add(o.first, o.second);
    return ql::hints(std::move(items), true);
}

// The hints of each parameter of `params` (and of the result), for members
// declared by their parameter lists (abstract ones).
inline std::vector<ql::Param> typed_params(std::string_view member, std::vector<ql::Param> params, const BackTypes &t,
                                           std::span<const MemberType> table = kMemberTypes) {
    for (ql::Param &p : params)
        for (const MemberType &row : table)
            if (member == row.member && p.name == row.param) p.annotation = member_type(row.type, t);
    return params;
}
inline nb::object result_type(std::string_view member, const BackTypes &t,
                              std::span<const MemberType> table = kMemberTypes) {
    for (const MemberType &row : table)
        if (member == row.member && std::string_view(row.param) == "return") return member_type(row.type, t);
    return nb::object();
}

}  // namespace quor::datasets

namespace quor::datasets {
// Declares abstract members with the hints the table gives them in `types`:
// bodies that only stand in for the implementations, which abc counts as
// abstract. Chained like ql::Class's own declarations.
struct AbstractMembers {
    ql::Class &c;
    BackTypes types = kGenericTypes;
    std::span<const MemberType> table = kMemberTypes;

    AbstractMembers &method(const char *name, std::vector<ql::Param> params, const char *doc = nullptr) {
        c.attr(name, member(name, std::move(params), doc));
        return *this;
    }
    AbstractMembers &property(const char *name, const char *doc = nullptr) {
        c.attr(name, ql::builtin("property")(member(name, {ql::Param{"self"}}, doc)));
        return *this;
    }
    // An abstract property whose setter (taking the property's type) is abstract too.
    AbstractMembers &settable(const char *name, const char *doc) {
        nb::object getter = member(name, {ql::Param{"self"}}, doc);
        ql::Param value{"value"};
        value.annotation = result_type(name, types, table);
        nb::object setter = abstract_body(name, {ql::Param{"self"}, value}, nb::none(), nullptr);
        c.attr(name, ql::builtin("property")(getter, setter, nb::none(), doc));
        return *this;
    }

private:
    nb::object member(const char *name, std::vector<ql::Param> params, const char *doc) {
        return abstract_body(name, typed_params(name, std::move(params), types, table), result_type(name, types, table),
                             doc);
    }
    nb::object abstract_body(const char *name, std::vector<ql::Param> params, nb::handle returns, const char *doc) {
        nb::object body = nb::cpp_function([](nb::args, nb::kwargs) { return nb::none(); });
        nb::object f = ql::make_typed_function(body, name, c.qn(name), c.module_name(), std::move(params), returns, doc);
        f.attr("__isabstractmethod__") = true;
        return f;
    }
};
}  // namespace quor::datasets
