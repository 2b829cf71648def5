// quor_lumbrel.core.datasets.abstract_timeseries_dataset: the interface of a
// univariate time-series dataset with optional predictions, generic over the
// series type V of its back end.
#include "ql/classes.h"
#include "ql/module.h"

namespace nb = nanobind;

QL_MODULE("quor_lumbrel.core.datasets.abstract_timeseries_dataset", m) {
    nb::object V = ql::typevar("V");
    m.attr("V") = V;
    ql::Class c("AbstractTimeseriesDataset", m);
    c.bases({ql::imp("abc").attr("ABC"), ql::generic({V})});
    for (const char *name : {"data", "predictions", "overall_checksum", "id", "name"}) c.abstract_property(name);
    m.attr("AbstractTimeseriesDataset") = c.build();
}
