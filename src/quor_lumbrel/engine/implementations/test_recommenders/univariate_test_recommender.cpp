// quor_lumbrel.engine.implementations.test_recommenders.univariate_test_recommender:
// the univariate tests of the catalogue for a data state that has a numeric column.
#include "ql/module.h"
#include "recommender_support.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use; a test replaces one by
// setting the module attribute of its name.
struct State {
    ql::Ref types{"types", "pandas.api.types"};
};
ql::ModuleState<State> S("quor_lumbrel.engine.implementations.test_recommenders.univariate_test_recommender");
}  // namespace


namespace {
namespace nb = nanobind;

bool has_numeric_column(nb::handle state) {
    nb::object is_numeric = S.types().attr("is_numeric_dtype");
    // A state's frame is a new copy at each read: it is read once per check,
    // when the first feature needs it, not once per column (columns x columns).
    nb::object frame;
    bool any = false;
    // Every column is asked, so a feature the frame lacks fails the check
    // wherever it stands.
    for (nb::handle feature : state.attr("features")) {
        if (!frame.is_valid()) frame = state.attr("dataframe");
        nb::object column = frame[feature];
        if (ql::truth(is_numeric(column))) any = true;
    }
    return any;
}

nb::list recommend(nb::handle self, nb::handle state, nb::handle /*target_state*/) {
    nb::list result;
    if (state.is_none()) return result;
    nb::list pool = quor::recommenders::to_list(quor::recommenders::templates(self, "UNIVARIATE"));
    for (nb::handle tmpl : pool) {
        if (quor::recommenders::as_int(tmpl.attr("number_of_datasets_required")) != 1) continue;
        if (!has_numeric_column(state)) continue;
        nb::object config = quor::recommenders::deepcopy(tmpl);
        config.attr("update_parameters")(nb::arg("state") = state, nb::arg("parameter_name") = "dataset");
        result.append(config);
    }
    // The first tests of the list are the ones that get run, so duplicates are
    // dropped without disturbing the catalogue order.
    return quor::recommenders::unique_in_order(result);
}

}  // namespace

QL_MODULE("quor_lumbrel.engine.implementations.test_recommenders.univariate_test_recommender", m) {
    nb::object Base = ql::imp("quor_lumbrel.engine.interfaces.test_recommenders").attr("BaseTestRecommender");
    nb::object cls = ql::Class("UnivariateTestRecommender", m)
                         .bases({Base})
                         .doc("Recommends the catalogue's univariate tests for a data state that has a numeric column.")
                         .attr("input_state_type", quor::recommenders::entities_scanner().attr("AbstractDataState"))
                         .method("recommend", &recommend, nb::arg("self"), nb::arg("state").none(),
                                 nb::arg("target_state").none() = nb::none(), quor::recommenders::recommend_hints())
                         .build();
    m.attr("UnivariateTestRecommender") = cls;
}
