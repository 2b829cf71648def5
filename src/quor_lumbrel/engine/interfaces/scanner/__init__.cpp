// quor_lumbrel.engine.interfaces.scanner: the scanner and scan-result
// interfaces in one place.
#include "ql/classes.h"
#include "ql/module.h"

namespace nb = nanobind;

// Brings the scanner interfaces and the scan-result types together from two modules. Importing
// this package loads both, whereas the scanner module alone refers to the result type only by
// name.
QL_MODULE("quor_lumbrel.engine.interfaces.scanner", m) {
    nb::object code_scanner = ql::imp("quor_lumbrel.engine.interfaces.scanner.code_scanner");
    m.attr("AbstractCodeScanner") = code_scanner.attr("AbstractCodeScanner");
    m.attr("AbstractCodeTracer") = code_scanner.attr("AbstractCodeTracer");
    nb::object scan_results = ql::imp("quor_lumbrel.engine.interfaces.scanner.scan_results");
    m.attr("AbstractCodeScannerResult") = scan_results.attr("AbstractCodeScannerResult");
    m.attr("ScanExceptionDict") = scan_results.attr("ScanExceptionDict");
    nb::list all;
    // This loop only fills `__all__`; the attributes are set above, so a new name needs both.
    for (const char *name : {"AbstractCodeScanner", "AbstractCodeScannerResult", "AbstractCodeTracer", "ScanExceptionDict"})
        all.append(name);
    m.attr("__all__") = all;
}
