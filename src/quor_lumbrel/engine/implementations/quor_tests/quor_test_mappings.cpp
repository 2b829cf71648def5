// quor_lumbrel.engine.implementations.quor_tests.quor_test_mappings: the one
// object of each state-based test, under the name that configurations use as alias.
#include "ql/classes.h"
#include "ql/module.h"

namespace nb = nanobind;

QL_MODULE("quor_lumbrel.engine.implementations.quor_tests.quor_test_mappings", m) {
    nb::object zscore = ql::imp("quor_lumbrel.engine.implementations.quor_tests.python.univariate").attr("ZScore");
    nb::object logic =
        ql::imp("quor_lumbrel.engine.implementations.quor_tests.python.data_patterns_logic").attr("PandasLogicTest");
    m.attr("ZScore") = zscore;
    m.attr("PandasLogicTest") = logic;
    nb::dict mapping;
    for (nb::handle cls : {zscore, logic}) mapping[cls.attr("name")] = cls();
    m.attr("QUOR_TEST_MAPPING") = mapping;
}
