// quor_lumbrel.core.biasparams: the fairness settings of a run (protected
// column, privileged and unprivileged groups, favourable and unfavourable
// outcome labels). A plain dataclass: compared by value, mutable, so not
// hashable, and written as JSON as an object of its five fields.
#include "ql/classes.h"
#include "ql/module.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref Any{"Any", "typing", "Any"};
};
ql::ModuleState<State> S("quor_lumbrel.core.biasparams");
}  // namespace

namespace nb = nanobind;

QL_MODULE("quor_lumbrel.core.biasparams", m) {
    nb::object Any = S.Any.get();
    nb::handle str_t = (PyObject *)&PyUnicode_Type;
    nb::object optional_str = nb::steal(PyNumber_Or(str_t.ptr(), Py_None));
    nb::object optional_any = nb::steal(PyNumber_Or(Any.ptr(), Py_None));
    if (!optional_str.is_valid() || !optional_any.is_valid()) throw nb::python_error();
    nb::list fields;
    fields.append(nb::make_tuple("protected", optional_str));
    fields.append(nb::make_tuple("privileged", optional_any));
    fields.append(nb::make_tuple("unprivileged", optional_any));
    fields.append(nb::make_tuple("positive_outcome_label", Any));
    fields.append(nb::make_tuple("negative_outcome_label", Any));
    nb::object cls = ql::make_dataclass("BiasParams", m, fields);
    cls.attr("__doc__") =
        "What a bias dataset's protected data is and which outcome is the good one.\n\n"
        "Parameters\n----------\nprotected : str or None\n    The name of the protected feature.\n"
        "privileged, unprivileged : optional\n    The values of the protected feature of the privileged and of the\n"
        "    unprivileged group.\n"
        "positive_outcome_label, negative_outcome_label\n    The labels of the favourable and of the unfavourable outcome.";
    m.attr("BiasParams") = cls;
}
