// quor_lumbrel.spark.datasets: every Spark dataset class and both Spark
// builders. The dataset classes are bound before the builders' package is
// imported: the builders take them from this package.
#include "ql/classes.h"
#include "ql/module.h"

namespace nb = nanobind;

QL_MODULE("quor_lumbrel.spark.datasets", m) {
    const char *const names[][2] = {{"simple_spark_dataset", "SimpleSparkDataset"},
                                    {"base_spark_embeddings_dataset", "SparkEmbeddingsDataset"},
                                    {"base_spark_recommender_dataset", "SparkRecommenderDataset"},
                                    {"bias_spark_dataset", "BiasSparkDataset"},
                                    {"builders", "BiasSparkDatasetBuilder"},
                                    {"builders", "SimpleSparkDatasetBuilder"},
                                    {"base_spark_timeseries_dataset", "SparkTimeSeriesDataset"}};
    for (auto &entry : names) {
        std::string mod = std::string("quor_lumbrel.spark.datasets.") + entry[0];
        m.attr(entry[1]) = ql::imp(mod.c_str()).attr(entry[1]);
    }
    nb::list all;
    for (const char *name : {"SimpleSparkDataset", "BiasSparkDataset", "SimpleSparkDatasetBuilder",
                             "BiasSparkDatasetBuilder", "SparkRecommenderDataset", "SparkEmbeddingsDataset",
                             "SparkTimeSeriesDataset"})
        all.append(name);
    m.attr("__all__") = all;
}
