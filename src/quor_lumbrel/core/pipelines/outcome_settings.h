// The fairness and accuracy settings name values of the data: the protected
// groups are values of the protected column, the outcome labels values of the
// target. A value that matches no row leaves every figure that reads it
// undefined (NaN), which the threshold tests count as tested without an
// issue, so a typo ("white" for "White", "yes" for "Yes", 1 for "Yes") would
// read as a clean result. Such a value is refused, naming the parameter, the
// value given and the values present. A group the data holds but the part a
// figure is computed on does not is told in a warning naming the parameter
// and the value.
//
// Membership is read as the metrics read it (NumPy's isin), on pandas
// datasets; other back ends are left to their own metrics.
#pragma once
#include <string>
#include "ql/convert.h"
#include "ql/state.h"

namespace quor {
// What the code of this header calls outside itself, resolved once on first
// use. The package owns it: a test replaces one by setting the attribute of
// the same name on quor_lumbrel.core.pipelines.
struct OutcomeSettingsState {
    ql::Ref np{"np", "numpy"};
    ql::Ref pd{"pd", "pandas"};
};
inline ql::ModuleState<OutcomeSettingsState> outcome_settings_state("quor_lumbrel.core.pipelines");
}  // namespace quor

namespace quor::outcome_settings {
namespace nb = nanobind;

// The distinct values `column` holds, missing ones left out; None when the
// column is not one pandas reads (another back end's).
inline nb::object present(nb::handle column) {
    nb::object pd = quor::outcome_settings_state.pd.get();
    if (column.is_none() || !(nb::isinstance(column, pd.attr("Series")) || nb::hasattr(column, "__array__")))
        return nb::none();
    return pd.attr("unique")(pd.attr("Series")(column).attr("dropna")());
}

inline bool matches(nb::handle values, nb::handle value) {
    nb::list one;
    one.append(value);
    return ql::truth(quor::outcome_settings_state.np().attr("isin")(values, one).attr("any")());
}

// The values a group setting stands for: the items of a list, tuple, set or
// array, or the value itself.
inline nb::list group_values(nb::handle setting) {
    if (PyList_Check(setting.ptr()) || PyTuple_Check(setting.ptr()) || PyAnySet_Check(setting.ptr()) ||
        nb::isinstance(setting, quor::outcome_settings_state.np().attr("ndarray")))
        return ql::to_list(setting);
    nb::list one;
    one.append(setting);
    return one;
}

// The values present, sorted when they compare, the first 20 of them.
inline std::string shown(nb::handle values) {
    nb::list items = ql::to_list(values);
    if (PyList_Sort(items.ptr()) < 0) PyErr_Clear();
    const size_t n = nb::len(items), kept = n > 20 ? 20 : n;
    std::string out = "[";
    for (size_t i = 0; i < kept; ++i) out += (i ? ", " : "") + ql::text(nb::repr(items[i]));
    if (kept < n) out += ", ... (" + std::to_string(n) + " values)";
    return out + "]";
}

[[noreturn]] inline void refuse(const char *param, nb::handle value, const std::string &what, nb::handle values) {
    throw nb::value_error((std::string(param) + " " + ql::text(nb::repr(value)) + " matches no " + what +
                           "; the values present are " + shown(values) + ".")
                              .c_str());
}

// The outcome labels of `bias_params` (None: not given) against the target's
// values over all rows and, for a dataset with predictions, the predictions'.
inline void check_outcome_labels(nb::handle dataset, nb::handle bias_params) {
    if (bias_params.is_none() || dataset.is_none()) return;
    nb::object values = present(dataset.attr("target"));
    if (values.is_none()) return;
    if (ql::truth(nb::getattr(dataset, "has_predictions", nb::bool_(false)))) {
        nb::object predicted = present(dataset.attr("prediction"));
        if (!predicted.is_none())
            values = quor::outcome_settings_state.pd().attr("unique")(
                quor::outcome_settings_state.np().attr("concatenate")(nb::make_tuple(
                    quor::outcome_settings_state.np().attr("asarray")(values, nb::arg("dtype") = "object"),
                    quor::outcome_settings_state.np().attr("asarray")(predicted, nb::arg("dtype") = "object"))));
    }
    const std::string what = "value of the target " + ql::text(nb::repr(dataset.attr("target_name")));
    for (const char *param : {"positive_outcome_label", "negative_outcome_label"}) {
        nb::object label = bias_params.attr(param);
        if (!label.is_none() && !matches(values, label)) refuse(param, label, what, values);
    }
}

// The protected groups of `bias_params` against the protected values over all
// rows; then, for each of `parts` ("training", "validation", "testing"), a
// warning on `log` for a group without a row there. Datasets without a
// protected attribute are left alone.
inline void check_groups(nb::handle dataset, nb::handle bias_params, nb::handle log,
                         std::initializer_list<const char *> parts) {
    if (bias_params.is_none() || dataset.is_none() || !nb::hasattr(dataset, "protected_validation")) return;
    nb::object values = present(dataset.attr("protected"));
    if (values.is_none()) return;
    const std::string what = "value of the protected column " + ql::text(nb::repr(dataset.attr("protected_name")));
    for (const char *param : {"privileged", "unprivileged"}) {
        nb::object setting = bias_params.attr(param);
        if (setting.is_none()) continue;
        nb::list group = group_values(setting);
        for (nb::handle v : group)
            if (!matches(values, v)) refuse(param, v, what, values);
        for (const char *part : parts) {
            nb::object here = present(dataset.attr((std::string("protected_") + part).c_str()));
            if (here.is_none()) continue;
            bool any = false;
            for (nb::handle v : group) any = any || matches(here, v);
            if (!any)
                log.attr("warning")(nb::str("{} {!r} has no rows in the {} part: the figures of that group there are "
                                            "undefined (NaN).")
                                        .format(param, setting, part));
        }
    }
}

// Both checks, for a figure computed on the validation part.
inline void check_bias_settings(nb::handle dataset, nb::handle bias_params, nb::handle log) {
    check_outcome_labels(dataset, bias_params);
    check_groups(dataset, bias_params, log, {"validation"});
}

}  // namespace quor::outcome_settings
