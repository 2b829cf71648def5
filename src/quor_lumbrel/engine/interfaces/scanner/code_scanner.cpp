// quor_lumbrel.engine.interfaces.scanner.code_scanner: the two faces of the
// code scanner. AbstractCodeScanner scans a whole script or notebook cell;
// AbstractCodeTracer is a back end that runs one text once under its hook.
// Both return the scan-result interface, referred to here by name only so
// that loading this module does not load the scan-result module.
#include "ql/classes.h"
#include "ql/module.h"
#include "quor_lumbrel/engine/typed_members.h"

namespace nb = nanobind;
constexpr const char *MOD = "quor_lumbrel.engine.interfaces.scanner.code_scanner";
#define RESULT "quor_lumbrel.engine.interfaces.scanner.scan_results.AbstractCodeScannerResult"

QL_MODULE("quor_lumbrel.engine.interfaces.scanner.code_scanner", m) {
    nb::object abc = ql::imp("abc").attr("ABC");
    m.attr("__doc__") = nb::none();
    auto none = [] { return nb::object(nb::none()); };
    m.attr("AbstractCodeScanner") =
        ql::Class("AbstractCodeScanner", m)
            .bases({abc})
            .doc("A code scanner: runs the user's script or notebook cell and records the data, models and agents it makes.")
            .attr("scan_code", quor::typed::abstract_method(MOD, "AbstractCodeScanner.scan_code",
                             {{"self"}, quor::typed::typed("code_str", "str"), {"scan_globals", ql::Kind::PositionalOrKeyword, none(), nb::str("dict[str, Any] | None")},
                              {"scan_locals", ql::Kind::PositionalOrKeyword, none(), nb::str("dict[str, Any] | None")}},
                             nb::str(RESULT),
                             "Run the text `code_str` under the scanner and return its scan result.\n\n"
                             "`scan_globals` and `scan_locals` are the namespaces it runs in (a fresh `__main__` "
                             "namespace when None); an error of the user's code is kept in the result's "
                             "`scan_errors` rather than raised."))
            .build();
    m.attr("AbstractCodeTracer") =
        ql::Class("AbstractCodeTracer", m)
            .bases({abc})
            .doc("A back end of the code scanner: runs one text once under its hook and collects the states it sees.")
            .attr("scan", quor::typed::abstract_method(MOD, "AbstractCodeTracer.scan",
                             {{"self"}, quor::typed::typed("cmd", "str"), {"scan_globals", ql::Kind::PositionalOrKeyword, none(), nb::str("dict[str, Any] | None")},
                              {"scan_locals", ql::Kind::PositionalOrKeyword, none(), nb::str("dict[str, Any] | None")}},
                             nb::str(RESULT),
                             "Run the text `cmd` once in the namespaces `scan_globals` and `scan_locals` under the "
                             "hook and return the scan result of what it captured."))
            .build();
}
