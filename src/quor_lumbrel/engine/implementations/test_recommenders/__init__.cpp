// quor_lumbrel.engine.implementations.test_recommenders: the recommenders and
// their repository. The order of the export list is the order in which the
// system's repository asks the recommenders.
#include "ql/classes.h"
#include "ql/module.h"
#include "quor_lumbrel/engine/implementations/test_recommenders/recommender_support.h"

namespace quor::recommenders {
// Imports the recommender modules one after another and republishes one class from each on the
// package, building `__all__` in the same pass so that names and order agree.
ql::ModuleState<SharedRefs> shared("quor_lumbrel.engine.implementations.test_recommenders");
}  // namespace quor::recommenders

QL_MODULE("quor_lumbrel.engine.implementations.test_recommenders", m) {
    namespace nb = nanobind;
    // The first string is pasted into the dotted path, so it must match the submodule's name
    // letter for letter; the second is both the class looked up there and the name exported here.
    static const std::pair<const char *, const char *> exports[] = {
        {"distribution_difference_recommender", "DistributionChangesTestRecommender"},
        {"generic_dataset_test_recommender", "GenericDatasetTestRecommender"},
        {"mixed_datatype_test_recommender", "MixedDatatypesTestRecommender"},
        {"model_test_recomender", "ModelTestRecommender"},
        {"recommender_repository", "RecommenderRepository"},
        {"univariate_test_recommender", "UnivariateTestRecommender"},
        {"categorical_data_test_recommender", "CategoricalDataTestRecommender"},
    };
    nb::list all;
    // The first pair imports `distribution_difference_recommender` and sets
    // `DistributionChangesTestRecommender` on the package.
    for (auto &[module, name] : exports) {
        std::string dotted = std::string("quor_lumbrel.engine.implementations.test_recommenders.") + module;
        m.attr(name) = ql::imp(dotted.c_str()).attr(name);
        all.append(name);
    }
    m.attr("__all__") = all;
}
