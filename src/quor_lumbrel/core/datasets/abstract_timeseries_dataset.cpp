// quor_lumbrel.core.datasets.abstract_timeseries_dataset: the interface of a
// univariate time-series dataset with optional predictions, generic over the
// series type V of its back end.
#include "ql/classes.h"
#include "ql/module.h"
#include "quor_lumbrel/core/datasets/member_types.h"

namespace nb = nanobind;

// Builds an abstract class with a single type variable and publishes both; the properties come
// from a small table and are added before `build` makes the class.
QL_MODULE("quor_lumbrel.core.datasets.abstract_timeseries_dataset", m) {
    nb::object V = ql::typevar("V");
    m.attr("V") = V;
    ql::Class c("AbstractTimeseriesDataset", m);
    // `abc.ABC` brings the abstract metaclass with it, so no separate metaclass call is needed.
    c.bases({ql::imp("abc").attr("ABC"), ql::generic({V})});
    c.doc("A univariate time series indexed by time, with optional predictions: the interface every back end's "
          "time-series dataset implements.");
    // With one type variable, `V` fills both of the first two type texts; the third is its
    // optional form.
    quor::datasets::AbstractMembers members{c, {"V", "V", "V | None"}, quor::datasets::kTimeseriesTypes};
    const char *const properties[][2] = {
        {"data", "The observed values, indexed by time."},
        {"predictions", "The predicted values, indexed by time; None for a dataset without predictions."},
        {"overall_checksum", "The checksum of the observed values."},
        {"id", "The dataset's identifier."},
        {"name", "The dataset's name."}};
    for (auto &p : properties) members.property(p[0], p[1]);
    m.attr("AbstractTimeseriesDataset") = c.build();
}
