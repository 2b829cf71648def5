// quor_lumbrel.core.datasets.pandas: the pandas datasets.
#include "ql/classes.h"
#include "ql/module.h"

namespace nb = nanobind;

QL_MODULE("quor_lumbrel.core.datasets.pandas", m) {
    const char *const names[][2] = {{"simple_pandas_dataset", "SimplePandasDataset"},
                                    {"bias_pandas_dataset", "BiasPandasDataset"}};
    nb::list all;
    for (auto &entry : names) {
        std::string mod = std::string("quor_lumbrel.core.datasets.pandas.") + entry[0];
        m.attr(entry[1]) = ql::imp(mod.c_str()).attr(entry[1]);
        all.append(entry[1]);
    }
    m.attr("__all__") = all;
}
