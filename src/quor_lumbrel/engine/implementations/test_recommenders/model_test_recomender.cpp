// quor_lumbrel.engine.implementations.test_recommenders.model_test_recomender:
// the model tests, bound to a fitted model and to the data the scanner linked
// to it (training data and labels, validation data and labels).
#include "ql/module.h"
#include "recommender_support.h"

namespace {
namespace nb = nanobind;

void bind(nb::handle config, nb::handle state, const char *key) {
    config.attr("update_parameters")(nb::arg("state") = state, nb::arg("parameter_name") = key);
}

// ---- outcome labels ----
//
// A test that weighs outcomes (true-positive and true-negative rates) names
// them by the catalogue parameters below; the labels come from the model's own
// target. A classifier's target is its classes (scikit-learn sorts them): the
// last is the favourable outcome and the first the unfavourable one, which for
// two classes is the positive class of scikit-learn's binary metrics. A model
// without classes takes the distinct values of its training labels, unless
// they are continuous; a regressor's target is continuous. A continuous
// target, or one of a single value, has no two outcomes to weigh: such tests
// are not recommended for it. A target that cannot be read leaves the labels
// to the test's own defaults.
constexpr const char *kPositive = "positive_outcome_label";
constexpr const char *kNegative = "negative_outcome_label";

struct Outcomes {
    enum Kind { unknown, none, labels } kind = unknown;
    nb::object positive, negative;
};

bool plain_label(nb::handle v) {
    return PyUnicode_Check(v.ptr()) || PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr());
}

Outcomes from_values(nb::handle values) {
    Outcomes out;
    nb::list all = quor::recommenders::to_list(values);
    for (nb::handle v : all)
        if (!plain_label(v)) return out;  // multi-output classes, objects: left to the test
    out.kind = Outcomes::none;
    if (nb::len(all) < 2) return out;
    out.kind = Outcomes::labels;
    out.positive = all[nb::len(all) - 1];
    out.negative = all[0];
    return out;
}

bool sklearn_regressor(nb::handle model) {
    // A scikit-learn model exists only once scikit-learn is loaded: never load it here.
    PyObject *base = PyImport_GetModule(nb::str("sklearn.base").ptr());
    if (!base) {
        if (PyErr_Occurred()) throw nb::python_error();
        return false;
    }
    nb::object mod = nb::steal(base);
    nb::object is_regressor = nb::getattr(mod, "is_regressor", nb::none());
    return !is_regressor.is_none() && ql::truth(is_regressor(model));
}

Outcomes target_outcomes(nb::handle state) {
    Outcomes out;
    try {
        nb::object model = state.attr("value");
        PyObject *classes = nullptr;
        if (PyObject_GetOptionalAttrString(model.ptr(), "classes_", &classes) < 0) throw nb::python_error();
        nb::object held = nb::steal(classes);
        nb::object np = ql::imp("numpy");
        if (classes) return from_values(nb::hasattr(held, "tolist") ? held.attr("tolist")() : held);
        if (sklearn_regressor(model)) {
            out.kind = Outcomes::none;
            return out;
        }
        nb::object labels = state.attr("training_labels");
        if (labels.is_none()) return out;
        nb::object values = np.attr("asarray")(labels.attr("value")).attr("ravel")();
        std::string kind = ql::text(values.attr("dtype").attr("kind"));
        if (kind == "f" || kind == "c") {
            nb::object present = values[np.attr("isfinite")(values)];
            if (!ql::truth(np.attr("all")(np.attr("equal")(np.attr("mod")(present, 1), 0)))) {
                out.kind = Outcomes::none;  // continuous
                return out;
            }
            values = present;
        } else if (kind == "O") {
            values = ql::imp("pandas").attr("Series")(values).attr("dropna")().attr("to_numpy")();
        }
        return from_values(np.attr("unique")(values).attr("tolist")());
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return Outcomes{};  // unreadable: the test's defaults apply
    }
}

bool needs_outcomes(nb::handle tmpl) {
    nb::object params = tmpl.attr("parameters");
    return ql::contains(params, kPositive) || ql::contains(params, kNegative);
}

// Writes the labels into a template that names them; false when the template
// is not to be recommended for this target.
bool bind_outcomes(nb::handle tmpl, const Outcomes &o) {
    if (!needs_outcomes(tmpl)) return true;
    if (o.kind == Outcomes::none) return false;
    if (o.kind == Outcomes::labels) {
        nb::object params = tmpl.attr("parameters");
        if (ql::contains(params, kPositive)) params[kPositive] = o.positive;
        if (ql::contains(params, kNegative)) params[kNegative] = o.negative;
    }
    return true;
}

nb::list recommend(nb::handle self, nb::handle state, nb::handle /*target_state*/) {
    nb::list copies;
    for (nb::handle tmpl : quor::recommenders::templates(self, "MODEL"))
        if (quor::recommenders::as_int(tmpl.attr("number_of_models_required")) > 0) copies.append(quor::recommenders::deepcopy(tmpl));

    nb::list result;
    if (!quor::recommenders::is_instance(state, quor::recommenders::entities_scanner().attr("ModelState"))) return result;

    // Validation data and labels are paired by position.
    nb::list datasets = quor::recommenders::to_list(state.attr("validation_dataset"));
    nb::list labels = quor::recommenders::to_list(state.attr("validation_labels"));
    size_t pairs = std::min(nb::len(datasets), nb::len(labels));

    Outcomes outcomes;
    bool outcomes_read = false;
    for (nb::handle tmpl : copies) {
        if (needs_outcomes(tmpl) && !outcomes_read) {
            outcomes = target_outcomes(state);
            outcomes_read = true;
        }
        if (!bind_outcomes(tmpl, outcomes)) continue;
        bind(tmpl, state, "model");
        long long needed = quor::recommenders::as_int(tmpl.attr("number_of_datasets_required"));
        if (needed == 1) {
            for (size_t i = 0; i < pairs; ++i) {
                nb::object config = quor::recommenders::deepcopy(tmpl);
                bind(config, datasets[i], "dataset");
                bind(config, labels[i], "dataset_label");
                result.append(config);
            }
        } else if (needed > 1) {
            nb::object training = state.attr("training_dataset");
            nb::object training_labels = state.attr("training_labels");
            if (training.is_none() || training_labels.is_none()) continue;
            bind(tmpl, training, "dataset");
            bind(tmpl, training_labels, "dataset_label");
            for (size_t i = 0; i < pairs; ++i) {
                nb::object config = quor::recommenders::deepcopy(tmpl);
                bind(config, datasets[i], "comparison_dataset");
                bind(config, labels[i], "comparison_dataset_label");
                result.append(config);
            }
        }
    }
    return result;
}

}  // namespace

QL_MODULE("quor_lumbrel.engine.implementations.test_recommenders.model_test_recomender", m) {
    nb::object Base = ql::imp("quor_lumbrel.engine.interfaces.test_recommenders").attr("BaseTestRecommender");
    nb::object cls = ql::Class("ModelTestRecommender", m)
                         .bases({Base})
                         .doc("Recommends the model tests for a fitted model state, bound to the model and to the "
                              "training and validation data and labels the scanner linked to it.")
                         .attr("input_state_type", quor::recommenders::entities_scanner().attr("ModelState"))
                         .method("recommend", &recommend, nb::arg("self"), nb::arg("state").none(),
                                 nb::arg("target_state").none() = nb::none(), quor::recommenders::recommend_hints())
                         .build();
    m.attr("ModelTestRecommender") = cls;
}
