// quor_lumbrel.core.datasets: the dataset interface and its helpers.
#include "ql/classes.h"
#include "ql/module.h"

namespace nb = nanobind;

QL_MODULE("quor_lumbrel.core.datasets", m) {
    const char *const names[][2] = {{"abstract_dataset", "AbstractDataset"},
                                    {"abstract_dataset", "DatasetSegment"},
                                    {"abstract_dataset", "PredictionCache"},
                                    {"backend", "DataBackend"},
                                    {"utils", "calculate_conditional_probs"},
                                    {"builders.bias_dataset_builder", "BiasDatasetBuilder"}};
    nb::list all;
    for (auto &entry : names) {
        std::string mod = std::string("quor_lumbrel.core.datasets.") + entry[0];
        m.attr(entry[1]) = ql::imp(mod.c_str()).attr(entry[1]);
        all.append(entry[1]);
    }
    m.attr("__all__") = all;
}
