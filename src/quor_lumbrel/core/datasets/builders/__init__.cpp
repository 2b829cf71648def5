// quor_lumbrel.core.datasets.builders: the pandas dataset builders.
#include "ql/module.h"
#include "quor_lumbrel/core/datasets/builders/builder_engine.h"

// Passes the package's module, its dotted name and the names of its two builder classes to
// `declare_package`.
QL_MODULE("quor_lumbrel.core.datasets.builders", m) {
    quor::builders::declare_package(m, "quor_lumbrel.core.datasets.builders", "SimpleDatasetBuilder",
                                          "BiasDatasetBuilder");
}
