// quor_lumbrel.engine.implementations.test_recommenders.categorical_data_test_recommender:
// pairs a data state with each direct parent that shares a categorical column
// with it, and binds every categorical-data template to each such pair.
#include "quor_lumbrel/engine/entities/scanner/state_order.h"
#include "ql/module.h"
#include "recommender_support.h"

namespace {
namespace nb = nanobind;

// Makes one test for each template and each direct data parent whose categorical columns overlap
// the state's. The overlap test puts one side in a set and stops at the first name found in it, so
// a state or parent without categorical columns gets no tests. `recommend` filters the parents,
// then copies and binds the template for those that remain.
bool share_any(nb::handle a, nb::handle b) {
    nb::object mine = ql::builtin("set")(a);
    for (nb::handle name : b)
        if (quor::recommenders::contains(mine, name)) return true;
    return false;
}

// Templates form the outer loop, so results are grouped by template: two templates and three
// matching parents give six tests, the first three from the first template. With no templates, no
// parent is looked at.
nb::list recommend(nb::handle self, nb::handle state, nb::handle /*target_state*/) {
    nb::object pool = quor::recommenders::templates(self, "CATEGORICAL_DATA");
    nb::object data_state = quor::recommenders::entities_scanner().attr("AbstractDataState");
    nb::list result;
    for (nb::handle tmpl : pool) {
        for (nb::handle parent : quor::states::ordered_parents(state)) {
            // Only data parents that can still be read have columns to compare with.
            if (!quor::recommenders::is_instance(parent, data_state) ||
                !quor::recommenders::readable(parent, self.attr("logger")))
                continue;
            // Reached only once the parent is known to be a readable data state, since its
            // features are read here.
            if (!share_any(state.attr("categorical_features"), parent.attr("categorical_features"))) continue;
            // Binding writes into the config, so each pair needs its own deep copy; otherwise a
            // later parent would overwrite the earlier pair and alter the template itself.
            nb::object config = quor::recommenders::deepcopy(tmpl);
            quor::recommenders::bind_pair(config, state, parent);
            result.append(config);
        }
    }
    return result;
}

}  // namespace

QL_MODULE("quor_lumbrel.engine.implementations.test_recommenders.categorical_data_test_recommender", m) {
    nb::object Base = ql::imp("quor_lumbrel.engine.interfaces.test_recommenders").attr("BaseTestRecommender");
    nb::object cls = ql::Class("CategoricalDataTestRecommender", m)
                         .bases({Base})
                         .doc("Recommends the categorical-data tests for a data state and each direct data parent that "
                              "shares a categorical column with it.")
                         .attr("input_state_type", quor::recommenders::entities_scanner().attr("AbstractDataState"))
                         .method("recommend", &recommend, nb::arg("self"), nb::arg("state").none(),
                                 nb::arg("target_state").none() = nb::none(), quor::recommenders::recommend_hints())
                         .build();
    m.attr("CategoricalDataTestRecommender") = cls;
}
