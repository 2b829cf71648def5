// quor_lumbrel.engine.anomaly_detection.data_firewall: the data firewall. Its
// one export is the runner; the configuration parser and the guardians are
// imported from their own modules.
#include "ql/classes.h"
#include "ql/module.h"

namespace nb = nanobind;

QL_MODULE("quor_lumbrel.engine.anomaly_detection.data_firewall", m) {
    nb::list all;
    all.append("DataFirewall");
    m.attr("__all__") = all;
    m.attr("DataFirewall") =
        ql::imp("quor_lumbrel.engine.anomaly_detection.data_firewall.data_firewall").attr("DataFirewall");
}
