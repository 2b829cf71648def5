// quor_lumbrel.core.datasets.backend: the storage back end of a dataset.
#include "ql/classes.h"
#include "ql/module.h"

namespace nb = nanobind;

QL_MODULE("quor_lumbrel.core.datasets.backend", m) {
    m.attr("DataBackend") = ql::make_enum("DataBackend", m, {{"PANDAS", nb::int_(0)}, {"SPARK", nb::int_(1)}});
    m.attr("DataBackend").attr("__doc__") = "The library whose frames hold a tabular dataset's data.";
}
