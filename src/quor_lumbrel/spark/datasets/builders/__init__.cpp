// quor_lumbrel.spark.datasets.builders: the two Spark dataset builders.
#include "ql/module.h"
#include "quor_lumbrel/core/datasets/builders/builder_engine.h"

// Hands both builder class names to `declare_package`, the helper shared through the core builder
// engine; no builder is defined here.
QL_MODULE("quor_lumbrel.spark.datasets.builders", m) {
    quor::builders::declare_package(m, "quor_lumbrel.spark.datasets.builders", "SimpleSparkDatasetBuilder",
                                          "BiasSparkDatasetBuilder");
}
