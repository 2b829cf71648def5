// quor_lumbrel.engine.anomaly_detection.core.base_test: the contract of the
// column tests (kind "anomaly" or "regularity", run_test, get_relevant_columns).
#include "ql/classes.h"
#include "quor_lumbrel/engine/typed_members.h"
#include "ql/module.h"

namespace {
namespace nb = nanobind;

// Accepts the two kinds by equality, after turning None away. The check comes before the attribute
// is written, so a refused value raises ValueError and leaves `test_type` unset.
void base_test_init(nb::handle self, nb::handle test_type) {
    bool known = !test_type.is_none() && (test_type.equal(nb::str("anomaly")) || test_type.equal(nb::str("regularity")));
    if (!known) throw nb::value_error("test_type must be either 'anomaly' or 'regularity'");
    nb::setattr(self, "test_type", test_type);
}
}  // namespace

// Given to the abstract members as their module; it has to stay equal to the name QL_MODULE
// registers below.
constexpr const char *MOD = "quor_lumbrel.engine.anomaly_detection.core.base_test";

// The class keeps its kind through `__init__` and leaves two operations to subclasses: one names
// the columns a test applies to, the other runs the test on them. Both are abstract members of an
// ABC, so a subclass has to define them before it can be instantiated.
QL_MODULE("quor_lumbrel.engine.anomaly_detection.core.base_test", m) {
    m.attr("ABC") = ql::imp("abc").attr("ABC");
    m.attr("BaseTest") =
        ql::Class("BaseTest", m)
            .bases({m.attr("ABC")})
            .doc("Base of the anomaly and regularity tests that run on the columns of a data frame.")
            .annotation("test_type", ql::builtin("str"))
            .method("__init__", &base_test_init, nb::arg("self"), nb::arg("test_type"),
                    ql::hints({{"test_type", nb::str("str")}, {"return", nb::none()}}))
            .attr("run_test", quor::typed::abstract_method(MOD, "BaseTest.run_test",
                             {{"self"}, quor::typed::typed("data", "pandas.DataFrame")},
                             nb::str("dict[Hashable, dict[str, Any]]"),
                             "Runs the test on the relevant columns of `data` and returns its results: for the column "
                             "tests, a dict of one result record per column label."))
            .attr("get_relevant_columns", quor::typed::abstract_method(MOD, "BaseTest.get_relevant_columns",
                             {{"self"}, quor::typed::typed("data", "pandas.DataFrame")},
                             nb::str("list[Hashable]"),
                             "Returns the labels of the columns of `data` the test applies to."))
            .build();
}
