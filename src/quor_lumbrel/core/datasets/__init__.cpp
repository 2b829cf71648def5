// quor_lumbrel.core.datasets: the dataset interfaces of every kind, the
// tabular enumerations and prediction cache, the tabular builders and one
// helper.
#include "ql/classes.h"
#include "ql/module.h"

namespace nb = nanobind;

// Gathers the package's public names onto one module object. Each table row pairs a submodule with
// an attribute, and the loop copies that attribute here under the same name, so the class reached
// through the package is the very object its submodule defines.
QL_MODULE("quor_lumbrel.core.datasets", m) {
    const char *const names[][2] = {{"abstract_dataset", "AbstractDataset"},
                                    {"abstract_dataset", "DatasetSegment"},
                                    {"abstract_dataset", "PredictionCache"},
                                    {"abstract_embeddings_dataset", "AbstractEmbeddingsDataset"},
                                    {"abstract_recommender_dataset", "AbstractRecommenderDataset"},
                                    {"backend", "DataBackend"},
                                    {"bias_dataset", "BiasDataset"},
                                    {"simple_dataset", "SimpleDataset"},
                                    {"builders", "BiasDatasetBuilder"},
                                    {"builders", "SimpleDatasetBuilder"},
                                    {"utils", "calculate_conditional_probs"},
                                    {"abstract_timeseries_dataset", "AbstractTimeseriesDataset"}};
    for (auto &entry : names) {
        // The row for DataBackend, for example, gives "quor_lumbrel.core.datasets.backend". Three
        // rows share abstract_dataset, one for each name taken from it.
        std::string mod = std::string("quor_lumbrel.core.datasets.") + entry[0];
        m.attr(entry[1]) = ql::imp(mod.c_str()).attr(entry[1]);
    }
    nb::list all;
    // These are the twelve names bound by the loop, in another order. A name added here but not to
    // the table would make a star import raise AttributeError.
    for (const char *name : {"AbstractDataset", "AbstractEmbeddingsDataset", "AbstractRecommenderDataset",
                             "SimpleDataset", "BiasDataset", "SimpleDatasetBuilder", "BiasDatasetBuilder",
                             "calculate_conditional_probs", "DataBackend",
                             "PredictionCache", "DatasetSegment", "AbstractTimeseriesDataset"})
        all.append(name);
    m.attr("__all__") = all;
}
