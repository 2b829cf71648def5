// quor_lumbrel.engine: process-wide logging for the engine. Records of INFO and
// above go to standard error, so that the daemon's standard output carries
// only its own progress lines.
#include "ql/classes.h"
#include "ql/module.h"

QL_MODULE("quor_lumbrel.engine", m) {
    (void)m;
    nanobind::object logging = ql::imp("logging");
    logging.attr("basicConfig")(nanobind::arg("level") = logging.attr("INFO"));
}
