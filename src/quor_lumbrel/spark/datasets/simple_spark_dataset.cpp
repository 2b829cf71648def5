// quor_lumbrel.spark.datasets.simple_spark_dataset: the plain Spark dataset
// (the mixin's operations over SimpleDataset[DataFrame, DataFrame]) with its
// per-part checksums, filtering, column comparison and prediction cache.
#include "ql/module.h"
#include "quor_lumbrel/spark/datasets/spark_dataset_family.h"

namespace {
namespace nb = nanobind;
using namespace quor::spark_ds;

const Flavour kSimple{false, nullptr};
nb::handle g_mixin, g_cache_class, g_dataset_class;  // kept for the life of the process

const char *const kArgs[] = {"training_data",      "validation_data", "testing_data", "feature_names",
                             "categorical_features", "continuous_features", "date_features", "id_features",
                             "history",            "target_name",     "prediction_name", "name",
                             "target_categorical"};

nb::object init(nb::handle self, nb::handle training, nb::handle validation, nb::handle testing, nb::handle features,
                nb::handle categorical, nb::handle continuous, nb::handle dates, nb::handle ids, nb::handle history,
                nb::handle target, nb::handle prediction, nb::handle name, nb::handle target_categorical,
                bool algorithmic) {
    nb::handle values[] = {training, validation, testing, features, categorical, continuous, dates,
                           ids,      history,    target,  prediction, name,      target_categorical};
    nb::dict kw;
    for (size_t i = 0; i < std::size(values); ++i) kw[kArgs[i]] = values[i];
    g_mixin.attr("__init__")(self, **kw);
    fill_checksums(self, algorithmic);
    self.attr("_prediction_cache") = nb::none();
    return nb::none();
}

nb::object filter(nb::handle self, nb::handle condition, nb::handle seg) {
    nb::dict kw = filtered_keywords(self, condition, seg, ql::to_list(self.attr("all_feature_names")));
    return g_dataset_class(**kw);
}

}  // namespace

QL_MODULE("quor_lumbrel.spark.datasets.simple_spark_dataset", m) {
    nb::object frame = spark_frame();
    nb::object simple = ql::imp("quor_lumbrel.core.datasets.simple_dataset").attr("SimpleDataset");
    nb::object ad = ql::imp("quor_lumbrel.core.datasets.abstract_dataset");
    g_mixin = keep(ql::imp("quor_lumbrel.spark.datasets.base_spark_dataset").attr("BaseSparkDatasetMixin"));
    m.attr("DataFrame") = frame;
    m.attr("BaseSparkDatasetMixin") = g_mixin;
    m.attr("SimpleDataset") = simple;
    m.attr("DatasetSegment") = ad.attr("DatasetSegment");
    m.attr("PredictionCache") = ad.attr("PredictionCache");
    m.attr("hash_df") = ql::imp("quor_lumbrel.spark.datasets.utils").attr("hash_df");

    g_cache_class = keep(cache_class(m, "SimpleSparkPredictionCache", kSimple));
    m.attr("SimpleSparkPredictionCache") = g_cache_class;

    nb::object none = nb::none();
    nb::object ALL = ad.attr("DatasetSegment").attr("ALL");
    ql::Class c("SimpleSparkDataset", m);
    c.bases({g_mixin, ql::subscript(simple, nb::make_tuple(frame, frame))});
    c.doc("Implementation of the Simple dataset class using spark dataframes\n    ");
    c.method("__init__", &init, nb::arg("self"), nb::arg("training_data").none() = none,
             nb::arg("validation_data").none() = none, nb::arg("testing_data").none() = none,
             nb::arg("feature_names").none() = none, nb::arg("categorical_features").none() = none,
             nb::arg("continuous_features").none() = none, nb::arg("date_features").none() = none,
             nb::arg("id_features").none() = none, nb::arg("history").none() = none,
             nb::arg("target_name").none() = none, nb::arg("prediction_name").none() = none,
             nb::arg("name").none() = none, nb::arg("target_categorical").none() = true,
             nb::arg("is_algorithmic") = false);
    c.method(
        "compare_feature",
        [](nb::handle self, nb::handle other, nb::handle afeature) { return compare_feature(self, other, afeature, false); },
        nb::arg("self"), nb::arg("other_dataset").none(), nb::arg("afeature").none());
    c.method("filter", &filter, nb::arg("self"), nb::arg("condition").none(), nb::arg("dataset_segment").none() = ALL);
    c.method(
        "cache_predictions",
        [](nb::handle self, nb::handle predictions, nb::handle name, nb::handle condition) {
            cache_predictions(kSimple, self, predictions, name, condition, g_cache_class);
        },
        nb::arg("self"), nb::arg("predictions").none(), nb::arg("prediction_name").none(), nb::arg("condition").none());
    c.method("get_predictions_cache", [](nb::handle self) { return self.attr("_prediction_cache"); }, nb::arg("self"));
    g_dataset_class = keep(c.build());
    m.attr("SimpleSparkDataset") = g_dataset_class;
}
