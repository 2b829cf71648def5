// quor_lumbrel.core.datasets.simple_dataset: the abstract dataset without a
// protected attribute, the base of every concrete dataset.
#include "ql/classes.h"
#include "ql/module.h"

namespace nb = nanobind;

QL_MODULE("quor_lumbrel.core.datasets.simple_dataset", m) {
    nb::object ad = ql::imp("quor_lumbrel.core.datasets.abstract_dataset");
    nb::object T = ad.attr("T"), S = ad.attr("S");
    m.attr("T") = T;
    m.attr("S") = S;
    m.attr("AbstractDataset") = ad.attr("AbstractDataset");
    m.attr("SimpleDataset") = ql::Class("SimpleDataset", m)
                                  .bases({ql::subscript(ad.attr("AbstractDataset"), nb::make_tuple(T, S))})
                                  .doc("Abstract simple dataset class")
                                  .build();
}
