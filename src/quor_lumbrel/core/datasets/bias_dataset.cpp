// quor_lumbrel.core.datasets.bias_dataset: the abstract dataset that also
// carries a protected attribute, read by the bias analyses per part and as the
// protected argument of the back end's bias metrics.
#include "ql/classes.h"
#include "ql/module.h"
#include "quor_lumbrel/core/datasets/member_types.h"

namespace nb = nanobind;

// Extends the generic `SimpleDataset` with abstract members for the protected attribute. The
// parent class and the type variables are imported first, since the new class is a subscript of
// that parent, and the members are chained onto the class before `build` publishes it.
QL_MODULE("quor_lumbrel.core.datasets.bias_dataset", m) {
    nb::object ad = ql::imp("quor_lumbrel.core.datasets.abstract_dataset");
    nb::object simple = ql::imp("quor_lumbrel.core.datasets.simple_dataset").attr("SimpleDataset");
    // The type variables are taken from `abstract_dataset` and not made anew: two type variables
    // with the same name are still different objects to Python's typing.
    nb::object T = ad.attr("T"), S = ad.attr("S");
    m.attr("T") = T;
    m.attr("S") = S;
    m.attr("SimpleDataset") = simple;
    ql::Class c("BiasDataset", m);
    // Subscripting the parent with the variables themselves, not with concrete types, keeps this
    // class generic for its back ends to fill in.
    c.bases({ql::subscript(simple, nb::make_tuple(T, S))}).doc("Abstract bias dataset class");
    // No metaclass is set here, as a Python class takes over the metaclass of its base. The empty
    // default of `mask` stands for no row condition.
    quor::datasets::AbstractMembers{c}
                                .property("protected_name", "The name of the protected attribute.")
                                .property("protected_training", "The protected values of the training rows.")
                                .property("protected_validation", "The protected values of the validation rows.")
                                .property("protected_testing", "The protected values of the testing rows.")
                                .property("protected", "The protected values over all rows.")
                                .method("get_protected_metric_calculation_params",
                                                 {{"self"}, {"mask", ql::Kind::PositionalOrKeyword, nb::str("")}},
                                                 "The protected values of the validation rows (those that meet "
                                                 "`mask` when given), which a bias metric reads beside "
                                                 "`get_metric_calculation_params`.\n\n"
                                                 "Parameters\n----------\nmask : str, default=\"\"\n"
                                                 "    A row condition; empty for every validation row.\n\n"
                                                 "Returns\n-------\ncolumn\n    The protected values.");
    m.attr("BiasDataset") = c.build();
}
