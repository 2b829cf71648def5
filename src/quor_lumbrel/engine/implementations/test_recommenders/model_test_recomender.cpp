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

    for (nb::handle tmpl : copies) {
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
