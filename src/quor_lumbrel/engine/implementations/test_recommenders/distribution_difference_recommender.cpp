// quor_lumbrel.engine.implementations.test_recommenders.distribution_difference_recommender:
// compares a data state with the ancestors that cover its numerical columns.
// Each pass follows, from the state, parents that still hold an uncovered
// column as far back as they go, and takes the last state reached.
#include <unordered_set>

#include "ql/module.h"
#include "recommender_support.h"

namespace {
namespace nb = nanobind;

nb::object as_set(nb::handle names) { return ql::builtin("set")(names); }

bool shares(nb::handle features, nb::handle names) {
    for (nb::handle n : names)
        if (quor::recommenders::contains(features, n)) return true;
    return false;
}

// Walks one path up the lineage: at each level the first data parent that
// holds one of `features`. A lineage is not supposed to loop, but a state met
// twice ends the walk instead of going round for ever.
nb::object oldest_parent(nb::handle self, nb::handle state, nb::handle features_in) {
    nb::object features = as_set(features_in);
    nb::object data_state = quor::recommenders::entities_scanner().attr("AbstractDataState");
    std::unordered_set<PyObject *> visited{state.ptr()};
    nb::object last = nb::none();
    nb::object current = nb::borrow(state);
    for (;;) {
        nb::object next;
        for (nb::handle parent : current.attr("parent")) {
            if (visited.count(parent.ptr())) continue;
            // A parent that holds no data (an agent's output, say) has no columns to share.
            if (!quor::recommenders::is_instance(parent, data_state)) continue;
            if (!shares(features, parent.attr("numerical_features"))) continue;
            next = nb::borrow(parent);
            break;
        }
        if (!next.is_valid()) return last;
        visited.insert(next.ptr());
        last = next;
        current = next;
    }
}

nb::list all_grandparents(nb::handle self, nb::handle state) {
    nb::object wanted = as_set(state.attr("numerical_features"));
    nb::object covered = ql::builtin("set")();
    nb::list found;
    for (;;) {
        nb::object open = wanted.attr("difference")(covered);
        if (nb::len(open) == 0) break;
        nb::object ancestor = self.attr("_get_oldest_parent_with_shared_features")(state, open);
        if (ancestor.is_none()) break;
        found.append(ancestor);
        covered.attr("update")(wanted.attr("intersection")(ancestor.attr("numerical_features")));
    }
    return found;
}

nb::list test_configs(nb::handle self, nb::handle state, nb::handle comparison, nb::handle features) {
    nb::list result;
    for (nb::handle tmpl : quor::recommenders::templates(self, "DISTRIBUTION_DIFFERENCES")) {
        nb::object config = quor::recommenders::deepcopy(tmpl);
        if (quor::recommenders::bind_pair(config, state, comparison)) {
            // Written after the pair so that "features" follows the ids in the mapping.
            config.attr("parameters")["features"] = quor::recommenders::to_list(features);
        }
        result.append(config);
    }
    return result;
}

nb::list recommend(nb::handle self, nb::handle state, nb::handle /*target_state*/) {
    nb::list result;
    nb::object ancestors = self.attr("_get_all_grandparents_with_shared_features")(state);
    for (nb::handle ancestor : ancestors) {
        // The shared columns, in the state's column order.
        nb::object theirs = as_set(ancestor.attr("numerical_features"));
        nb::list shared;
        for (nb::handle n : state.attr("numerical_features"))
            if (quor::recommenders::contains(theirs, n)) shared.append(n);
        for (nb::handle t : self.attr("_get_test_configs")(state, ancestor, shared)) result.append(t);
    }
    return result;
}

}  // namespace

QL_MODULE("quor_lumbrel.engine.implementations.test_recommenders.distribution_difference_recommender", m) {
    nb::object Base = ql::imp("quor_lumbrel.engine.interfaces.test_recommenders").attr("BaseTestRecommender");
    nb::object cls =
        ql::Class("DistributionChangesTestRecommender", m)
            .bases({Base})
            .doc("Recommends distribution-change tests between a data state and the ancestors its numerical columns "
                 "come from: following parents that still hold an uncovered column as far back as they go.")
            .attr("input_state_type", quor::recommenders::entities_scanner().attr("AbstractDataState"))
            .method("recommend", &recommend, nb::arg("self"), nb::arg("state").none(), nb::arg("target_state").none() = nb::none())
            .method("_get_all_grandparents_with_shared_features", &all_grandparents, nb::arg("self"),
                    nb::arg("state").none())
            .method("_get_oldest_parent_with_shared_features", &oldest_parent, nb::arg("self"), nb::arg("state").none(),
                    nb::arg("features").none())
            .method("_get_test_configs", &test_configs, nb::arg("self"), nb::arg("state").none(),
                    nb::arg("comparison_state").none(), nb::arg("features").none())
            .build();
    m.attr("DistributionChangesTestRecommender") = cls;
}
