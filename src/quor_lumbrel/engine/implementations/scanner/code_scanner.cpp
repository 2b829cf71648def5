// quor_lumbrel.engine.implementations.scanner.code_scanner: the single entry
// into the code scanner. It decides which directories hold library code,
// prepares the user's text (magic lines become comments, a closing `pass`
// line gives the last statement its line event) and reports one telemetry
// event per finished scan.
#include "ql/classes.h"
#include "ql/module.h"
#include "ql/convert.h"

namespace {
namespace nb = nanobind;

const char *MOD = "quor_lumbrel.engine.implementations.scanner.code_scanner";

// Pseudo file names of library code that no directory rule catches.
const char *KNOWN_LIBRARY_NAMES[] = {
    "<frozen importlib._bootstrap>", "<frozen importlib._bootstrap_external>", "<frozen zipimport>",
    "<frozen abc>", "<attrs generated methods jsonschema._types.TypeChecker>"};

void populate_user_code_cache(nb::handle self) {
    // Files below the skip paths are judged library code one by one when the
    // tracer first meets them (the verdict is then kept here); listing every
    // file of the environment up front would cost minutes on a system
    // interpreter whose data path is /usr.
    nb::object cache = self.attr("user_code_cache");
    for (const char *name : KNOWN_LIBRARY_NAMES) cache[name] = nb::bool_(false);
}

void scanner_init(nb::handle self, nb::handle telemetry) {
    nb::object site = ql::imp("site"), sysconfig = ql::imp("sysconfig");
    nb::set skip;
    for (nb::handle p : site.attr("getsitepackages")()) skip.add(p);
    skip.add(site.attr("getusersitepackages")());
    for (nb::handle name : sysconfig.attr("get_path_names")()) {
        nb::object p = sysconfig.attr("get_path")(name);
        if (!p.is_none()) skip.add(p);
    }
    nb::setattr(self, "MODULE_PATHS_TO_SKIP", skip);
    nb::setattr(self, "user_code_cache", nb::dict());
    nb::object(nb::borrow(self)).attr("populate_user_code_cache")();
    nb::object tracer = ql::imp("quor_lumbrel.engine.implementations.scanner.tracer_scanner")
                            .attr("TracerScannerImplementation")(nb::arg("skip_module_paths") = skip,
                                                                 nb::arg("user_code_cache") = self.attr("user_code_cache"));
    nb::setattr(self, "tracer_scanner", tracer);
    nb::setattr(self, "telemetry", telemetry);
}

nb::object scan_code(nb::handle self, nb::handle code_str, nb::handle scan_globals, nb::handle scan_locals) {
    nb::object re = ql::imp("re");
    nb::object text = re.attr("sub")("^(%.*)", "#\\1", code_str, nb::arg("flags") = re.attr("MULTILINE"));
    text = text + nb::str(" \npass");
    nb::object globals;
    if (scan_globals.is_none()) {
        nb::dict g;
        g["__name__"] = "__main__";
        globals = g;
    } else {
        globals = nb::borrow(scan_globals);
        if (!ql::contains(globals, "__name__")) globals["__name__"] = "__main__";
    }
    nb::object result = self.attr("tracer_scanner")
                            .attr("scan")(text, nb::arg("scan_globals") = globals,
                                          nb::arg("scan_locals") = scan_locals);
    nb::object telemetry = self.attr("telemetry");
    if (!telemetry.is_none() && ql::truth(telemetry))
        telemetry.attr("event")(nb::arg("event_type") = "scan", nb::arg("label") = "");
    return result;
}

}  // namespace

QL_MODULE("quor_lumbrel.engine.implementations.scanner.code_scanner", m) {
    nb::object iface = ql::imp("quor_lumbrel.engine.interfaces.scanner.code_scanner");
    m.attr("DebuggerCodeScanner") =
        ql::Class("DebuggerCodeScanner", m)
            .bases({iface.attr("AbstractCodeScanner")})
            .method("__init__", &scanner_init, nb::arg("self"), nb::arg("telemetry") = nb::none())
            .method("scan_code", &scan_code, nb::arg("self"), nb::arg("code_str"),
                    nb::arg("scan_globals") = nb::none(), nb::arg("scan_locals") = nb::none())
            .method("populate_user_code_cache", &populate_user_code_cache, nb::arg("self"))
            .build();
}
