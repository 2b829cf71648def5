// quor_lumbrel.core.datasets.bias_dataset: the abstract dataset that also
// carries a protected attribute, read by the bias analyses per part and as the
// protected argument of the back end's bias metrics.
#include "ql/classes.h"
#include "ql/module.h"

namespace nb = nanobind;

QL_MODULE("quor_lumbrel.core.datasets.bias_dataset", m) {
    nb::object ad = ql::imp("quor_lumbrel.core.datasets.abstract_dataset");
    nb::object simple = ql::imp("quor_lumbrel.core.datasets.simple_dataset").attr("SimpleDataset");
    nb::object T = ad.attr("T"), S = ad.attr("S");
    m.attr("T") = T;
    m.attr("S") = S;
    m.attr("SimpleDataset") = simple;
    m.attr("BiasDataset") = ql::Class("BiasDataset", m)
                                .bases({ql::subscript(simple, nb::make_tuple(T, S))})
                                .doc("Abstract bias dataset class")
                                .abstract_property("protected_name")
                                .abstract_property("protected_training")
                                .abstract_property("protected_validation")
                                .abstract_property("protected_testing")
                                .abstract_property("protected")
                                .abstract_method("get_protected_metric_calculation_params",
                                                 {{"self"}, {"mask", ql::Kind::PositionalOrKeyword, nb::str("")}})
                                .build();
}
