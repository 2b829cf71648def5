// quor_lumbrel.engine.anomaly_detection.core.base_interpreter: the interface
// of an interpreter of test results (one abstract operation, `interpret`).
#include "ql/classes.h"
#include "ql/module.h"

namespace nb = nanobind;

// Builds the abstract class on Python's ABC, so a subclass can be instantiated once it defines
// `interpret`. The operation takes the results plus any keywords, which lets an interpreter accept
// options of its own under the shared signature.
QL_MODULE("quor_lumbrel.engine.anomaly_detection.core.base_interpreter", m) {
    m.attr("ABC") = ql::imp("abc").attr("ABC");
    m.attr("BaseInterpreter") = ql::Class("BaseInterpreter", m)
                                    .bases({m.attr("ABC")})
                                    .doc("Interface of the interpreters that turn test results into findings.")
                                    .abstract_method("interpret", {{"self"}, {"results"}, {"kwargs", ql::Kind::VarKeyword}},
                                                     "Turns the result records of a test into findings.")
                                    .build();
}
