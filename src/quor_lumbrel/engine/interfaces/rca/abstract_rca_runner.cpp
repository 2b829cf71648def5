// quor_lumbrel.engine.interfaces.rca.abstract_rca_runner: runs an RCA plan
// from the context of a failed test. Runners keep no state, so `run` is a
// static operation.
#include "ql/classes.h"
#include "ql/module.h"

namespace nb = nanobind;

// Builds an abstract class around a static `run`, made in three steps that depend on their order:
// create a plain function, mark it abstract, then wrap it in `staticmethod` while building the
// class. The two macros are prefixes for the type names in the hints.
#define E "quor_lumbrel.engine.entities."
#define I "quor_lumbrel.engine.interfaces."
QL_MODULE("quor_lumbrel.engine.interfaces.rca.abstract_rca_runner", m) {
    nb::object abc = ql::imp("abc");
    // There is no `self`: the four handles match the four named arguments. `kw_only` makes callers
    // name each of them, and only `logs_storage` may be left out. The body just returns None, as a
    // placeholder for subclasses to override.
    nb::object run = ql::function("run", "AbstractRCARunner.run", "quor_lumbrel.engine.interfaces.rca.abstract_rca_runner",
                                  [](nb::handle, nb::handle, nb::handle, nb::handle) { return nb::object(nb::none()); },
                                  nb::kw_only(), nb::arg("rca_config"), nb::arg("test_context"),
                                  nb::arg("code_scanner_result"), nb::arg("logs_storage") = nb::none(),
                                  "Run the RCA plan `rca_config` from the context `test_context` of a failed test over "
                                  "the states of `code_scanner_result` and return its `RCAResults` (each test result "
                                  "also stored in `logs_storage` when given).",
                                  ql::hints({{"rca_config", nb::str(E "rca_config.rca_config.RCAConfig")},
                                             {"test_context", nb::str(E "rca_config.rca_config.QuorTestContext")},
                                             {"code_scanner_result", nb::str(I "scanner.scan_results.AbstractCodeScannerResult")},
                                             {"logs_storage", nb::str(I "db.storage_test_logs.StorageTestLogs | None")},
                                             {"return", nb::str(E "results.rca_result.RCAResults")}}));
    // Has to be set before the class is built: `staticmethod` passes on the flag of the function
    // it wraps, and `ABCMeta` reads it at class creation. Without it, a subclass lacking `run`
    // could be instantiated.
    nb::setattr(run, "__isabstractmethod__", nb::bool_(true));
    m.attr("AbstractRCARunner") = ql::Class("AbstractRCARunner", m)
                                      .bases({abc.attr("ABC")})
                                      .doc("Runs an RCA plan from the context of a failed test. Runners keep no state: "
                                           "`run` is a static method.")
                                      .attr("run", ql::builtin("staticmethod")(run))
                                      .build();
}
