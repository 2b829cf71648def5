// quor_lumbrel.spark.datasets.builders: the two Spark dataset builders.
#include "ql/classes.h"
#include "ql/module.h"

namespace nb = nanobind;

QL_MODULE("quor_lumbrel.spark.datasets.builders", m) {
    const char *const names[][2] = {{"simple_dataset_builder", "SimpleSparkDatasetBuilder"},
                                    {"bias_dataset_builder", "BiasSparkDatasetBuilder"}};
    nb::list all;
    for (auto &entry : names) {
        std::string mod = std::string("quor_lumbrel.spark.datasets.builders.") + entry[0];
        m.attr(entry[1]) = ql::imp(mod.c_str()).attr(entry[1]);
        all.append(entry[1]);
    }
    // DatasetError is taken from its own module: it is no part of the package's interface.
    m.attr("__all__") = all;
}
