// quor_lumbrel.core.datasets.pandas: the pandas datasets.
#include "ql/classes.h"
#include "ql/module.h"

namespace nb = nanobind;

// Fills the package with the five pandas dataset classes: each table row names a submodule and the
// class in it, and that class is set here under its own name.
QL_MODULE("quor_lumbrel.core.datasets.pandas", m) {
    const char *const names[][2] = {{"base_pandas_recommender_dataset", "PandasRecommenderDataset"},
                                    {"bias_pandas_dataset", "BiasPandasDataset"},
                                    {"simple_pandas_dataset", "SimplePandasDataset"},
                                    {"pandas_embeddings_dataset", "PandasEmbeddingsDataset"},
                                    {"timeseries_dataset", "PandasTimeSeriesDataset"}};
    for (auto &entry : names) {
        std::string mod = std::string("quor_lumbrel.core.datasets.pandas.") + entry[0];
        m.attr(entry[1]) = ql::imp(mod.c_str()).attr(entry[1]);
    }
    // The table above sets the import order and this list the exported order, so a new dataset has
    // to be entered in both.
    nb::list all;
    for (const char *name : {"SimplePandasDataset", "BiasPandasDataset", "PandasRecommenderDataset",
                             "PandasEmbeddingsDataset", "PandasTimeSeriesDataset"})
        all.append(name);
    m.attr("__all__") = all;
}
