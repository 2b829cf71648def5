// quor_lumbrel.core.datasets.abstract_dataset: the tabular dataset interface
// that every analysis of the library reads, generic over the frame type T and
// the column type S of its back end, and the interface of a prediction cache.
//
// Both are real generic ABCs (types.new_class with Generic[T, S] and ABCMeta),
// so AbstractDataset[pd.DataFrame, pd.Series] subscripts, subclasses combine
// with plain mixins, and an incomplete subclass fails with Python's own
// TypeError for abstract classes.
#include "ql/classes.h"
#include "ql/module.h"

namespace {
namespace nb = nanobind;
using ql::Param;

constexpr const char *kMod = "quor_lumbrel.core.datasets.abstract_dataset";

// An abstract property whose setter is abstract too.
nb::object abstract_settable(const char *name, const std::string &qualname) {
    auto body = [](PyObject *const *, Py_ssize_t, PyObject *) -> PyObject * { Py_RETURN_NONE; };
    nb::object getter = ql::make_raw_function(body, name, qualname, kMod, {Param{"self"}});
    nb::object setter = ql::make_raw_function(body, name, qualname, kMod, {Param{"self"}, Param{"value"}});
    getter.attr("__isabstractmethod__") = true;
    setter.attr("__isabstractmethod__") = true;
    return ql::builtin("property")(getter, setter);
}

}  // namespace

QL_MODULE("quor_lumbrel.core.datasets.abstract_dataset", m) {
    m.attr("__doc__") = "Define Abstract Dataset class";
    nb::object T = ql::typevar("T"), S = ql::typevar("S");
    m.attr("T") = T;
    m.attr("S") = S;
    nb::object abc = ql::imp("abc");
    nb::object none = nb::none();
    nb::str empty("");

    m.attr("DatasetSegment") = ql::make_enum("DatasetSegment", m,
                                             {{"ALL", nb::int_(0)},
                                              {"TRAINING", nb::int_(1)},
                                              {"VALIDATION", nb::int_(2)},
                                              {"TESTING", nb::int_(3)}});
    nb::object ALL = m.attr("DatasetSegment").attr("ALL");
    m.attr("DataBackend") = ql::imp("quor_lumbrel.core.datasets.backend").attr("DataBackend");

    m.attr("PredictionCache") = ql::Class("PredictionCache", m)
                                    .bases({ql::generic({T, S})})
                                    .metaclass(abc.attr("ABCMeta"))
                                    .abstract_method("get_data", {{"self"}, {"condition"}})
                                    .abstract_method("get_target", {{"self"}, {"condition", ql::Kind::PositionalOrKeyword, empty}})
                                    .abstract_method("get_protected", {{"self"}, {"condition", ql::Kind::PositionalOrKeyword, empty}})
                                    .abstract_method("get_predicted", {{"self"}, {"condition", ql::Kind::PositionalOrKeyword, empty}})
                                    .build();

    ql::Class ds("AbstractDataset", m);
    ds.bases({ql::generic({T, S})}).metaclass(abc.attr("ABCMeta")).doc("Abstract dataset class");
    // Identity, counts, frames, target and predictions: read-only abstract properties.
    for (const char *name :
         {"data_backend", "overall_checksum", "checksum", "history", "id", "name", "number_of_features",
          "number_of_id_features", "number_of_date_features", "number_of_samples", "number_of_training_samples",
          "number_of_validation_samples", "number_of_testing_samples", "all_features", "features", "id_features",
          "date_features", "features_training", "id_features_training", "date_features_training",
          "target_training", "features_validation", "id_features_validation", "date_features_validation",
          "target_validation", "features_testing", "id_features_testing", "date_features_testing",
          "target_testing", "target", "prediction_name", "has_predictions", "prediction", "prediction_training",
          "prediction_validation", "prediction_testing", "target_categorical", "prediction_categorical"})
        ds.abstract_property(name);
    // Feature kinds (assignable) and names.
    ds.attr("categorical_features", abstract_settable("categorical_features", ds.qn("categorical_features")));
    ds.attr("continuous_features", abstract_settable("continuous_features", ds.qn("continuous_features")));
    for (const char *name : {"target_name", "all_feature_names", "feature_names", "id_feature_names",
                             "date_feature_names"})
        ds.abstract_property(name);
    const std::vector<Param> name_mask = {{"self"}, {"name"}, {"mask", ql::Kind::PositionalOrKeyword, empty}};
    const std::vector<Param> segment_stat = {{"self"}, {"name"}, {"dataset_segment", ql::Kind::PositionalOrKeyword, ALL}, {"mask", ql::Kind::PositionalOrKeyword, empty}};
    ds.abstract_method("feature", name_mask,
                         "The values of the feature `name` over every row (the rows of `mask` when given).")
        .abstract_method("feature_training", name_mask,
                         "The values of the feature `name` over the training rows (those of `mask` when given).")
        .abstract_method("feature_validation", name_mask,
                         "The values of the feature `name` over the validation rows (those of `mask` when given).")
        .abstract_method("feature_testing", name_mask,
                         "The values of the feature `name` over the testing rows (those of `mask` when given).")
        .abstract_method("filter", {{"self"}, {"condition"}, {"dataset_segment", ql::Kind::PositionalOrKeyword, ALL}},
                         "The rows of `dataset_segment` that meet `condition`.")
        .abstract_method("filter_count", {{"self"}, {"condition"}, {"dataset_segment", ql::Kind::PositionalOrKeyword, ALL}},
                         "How many rows of `dataset_segment` meet `condition`.")
        .abstract_method("is_target_categorical", {{"self"}},
                         "Whether the target is categorical.")
        .abstract_method("is_numerical", {{"self"}, {"afeature"}},
                         "Whether the feature `afeature` holds numbers.")
        .abstract_method("is_categorical_feature", {{"self"}, {"afeature"}},
                         "Whether `afeature` is a categorical feature.")
        .abstract_method("is_continuous_feature", {{"self"}, {"afeature"}},
                         "Whether `afeature` is a continuous feature.")
        .abstract_method("is_target_continuous", {{"self"}},
                         "Whether the target is continuous.")
        .abstract_method("is_id_feature", {{"self"}, {"afeature"}},
                         "Whether `afeature` is an id feature.")
        .abstract_method("is_date_feature", {{"self"}, {"afeature"}},
                         "Whether `afeature` is a date feature.")
        .abstract_method("get_restricted_features", {{"self"}})
        .abstract_method("get_feature_profile", {{"self"}, {"afeature"}, {"feature_vals"}, {"atype"}},
                         "The data profile of one feature from its values `feature_vals`, read as the kind `atype`.")
        .abstract_method("generate_data_profile", {{"self"}, {"group_by", ql::Kind::PositionalOrKeyword, none}},
                         "The data profile of the dataset (per group of the column `group_by` when given).")
        .abstract_method("histogram", {{"self"}, {"feature_name"}, {"bins", ql::Kind::PositionalOrKeyword, nb::int_(15)}},
                         "The histogram of the feature `feature_name` in `bins` bins.")
        .abstract_method("get_feature_categories", segment_stat,
                         "The categories of the feature `name` in `dataset_segment` (the rows of `mask` when given).")
        .abstract_method("get_segment_data", segment_stat,
                         "The values of the feature `name` in `dataset_segment` (the rows of `mask` when given).")
        .abstract_method("all_identical", segment_stat,
                         "Whether every value of the feature `name` in `dataset_segment` (the rows of `mask` when given) is the same.")
        .abstract_method("median", segment_stat,
                         "The median of the feature `name` in `dataset_segment` (the rows of `mask` when given).")
        .abstract_method("mean", segment_stat,
                         "The mean of the feature `name` in `dataset_segment` (the rows of `mask` when given).")
        .abstract_method("quantiles",
                         {{"self"}, {"name"}, {"quantile_vals"}, {"dataset_segment", ql::Kind::PositionalOrKeyword, ALL}, {"mask", ql::Kind::PositionalOrKeyword, empty}},
                         "The quantiles `quantile_vals` of the feature `name` in `dataset_segment` (the rows of `mask` when given).")
        .abstract_method("feature_min", segment_stat,
                         "The smallest value of the feature `name` in `dataset_segment` (the rows of `mask` when given).")
        .abstract_method("feature_max", segment_stat,
                         "The largest value of the feature `name` in `dataset_segment` (the rows of `mask` when given).")
        .abstract_method("feature_combined_std",
                         {{"self"}, {"other_dataset"}, {"name"}, {"dataset_segment", ql::Kind::PositionalOrKeyword, ALL}, {"mask", ql::Kind::PositionalOrKeyword, empty}},
                         "The standard deviation of the feature `name` over the rows of this dataset and of `other_dataset` together.")
        .abstract_method("compare_feature", {{"self"}, {"other_dataset"}, {"afeature"}},
                         "Compare the feature `afeature` of this dataset with the same feature of `other_dataset`.")
        .abstract_method("check_column_ordering_violations",
                         {{"self"}, {"gt_feature"}, {"lt_feature"}, {"ids", ql::Kind::PositionalOrKeyword, none}})
        .abstract_method("check_duplicate_row_violations",
                         {{"self"}, {"duplicate_features_subset", ql::Kind::PositionalOrKeyword, none}, {"ids", ql::Kind::PositionalOrKeyword, none}})
        .abstract_method("check_missing_ids", {{"self"}, {"id_feature"}, {"primary_ids", ql::Kind::PositionalOrKeyword, none}})
        .abstract_method("get_metric_calculation_params", {{"self"}, {"mask", ql::Kind::PositionalOrKeyword, empty}})
        .abstract_method("cache_predictions", {{"self"}, {"predictions"}, {"prediction_name"}, {"condition"}},
                         "Keep the predictions `predictions`, named `prediction_name`, for the rows that meet `condition`.")
        // The one operation with a body: a dataset that never caches predictions has none.
        .method("get_predictions_cache", [](nb::handle) { return nb::none(); }, nb::arg("self"),
                "The dataset's cache of predictions; None for a dataset that keeps none.");
    m.attr("AbstractDataset") = ds.build();
}
