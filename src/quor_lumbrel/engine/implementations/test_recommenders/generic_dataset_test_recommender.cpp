// quor_lumbrel.engine.implementations.test_recommenders.generic_dataset_test_recommender:
// the general tests that work on one dataset and no model, for every data
// state that meets the template's condition.
#include "ql/module.h"
#include "recommender_support.h"

namespace {
namespace nb = nanobind;

nb::list recommend(nb::handle self, nb::handle state, nb::handle /*target_state*/) {
    nb::list result;
    if (state.is_none()) return result;
    nb::list kept;
    for (nb::handle tmpl : quor::recommenders::templates(self, "GENERAL"))
        if (quor::recommenders::as_int(tmpl.attr("number_of_datasets_required")) > 0 &&
            quor::recommenders::as_int(tmpl.attr("number_of_models_required")) == 0)
            kept.append(tmpl);

    nb::object data_state = quor::recommenders::entities_scanner().attr("AbstractDataState");
    for (nb::handle tmpl : kept) {
        if (quor::recommenders::as_int(tmpl.attr("number_of_datasets_required")) != 1) continue;
        if (!quor::recommenders::is_instance(state, data_state)) continue;
        nb::object condition = tmpl.attr("condition");
        long long min_ids = 0;
        if (!condition.is_none()) {
            long long min_features = quor::recommenders::as_int(condition.attr("minimum_number_of_dataset_features"));
            if ((long long)quor::recommenders::size(state.attr("features")) < min_features) continue;
            min_ids = quor::recommenders::as_int(condition.attr("minimum_number_of_dataset_id_features"));
            // Only the presence of an identifier column is asked for; the id
            // features are worked out from the data on first use, so they are
            // read only when the template cares.
            if (min_ids != 0 && quor::recommenders::size(state.attr("id_features")) == 0) continue;
        }
        nb::object config = quor::recommenders::deepcopy(tmpl);
        nb::object params = config.attr("parameters");
        if (quor::recommenders::contains(params, "dataset")) {
            params["dataset"] = state.attr("object_id");
            if (min_ids > 0) params["features"] = quor::recommenders::to_list(state.attr("id_features"));
            config.attr("update_parameters")(nb::arg("state") = state, nb::arg("parameter_name") = "dataset");
        }
        result.append(config);
    }
    // Stable order: the first of equal tests keeps its catalogue place.
    return quor::recommenders::unique_in_order(result);
}

}  // namespace

QL_MODULE("quor_lumbrel.engine.implementations.test_recommenders.generic_dataset_test_recommender", m) {
    nb::object Base = ql::imp("quor_lumbrel.engine.interfaces.test_recommenders").attr("BaseTestRecommender");
    nb::object cls = ql::Class("GenericDatasetTestRecommender", m)
                         .bases({Base})
                         .doc("Recommends the general tests that work on one dataset and no model, for a data state "
                              "that meets each template's condition.")
                         .attr("input_state_type", quor::recommenders::entities_scanner().attr("AbstractDataState"))
                         .method("recommend", &recommend, nb::arg("self"), nb::arg("state").none(),
                                 nb::arg("target_state").none() = nb::none(), quor::recommenders::recommend_hints())
                         .build();
    m.attr("GenericDatasetTestRecommender") = cls;
}
