// quor_lumbrel.engine.anomaly_detection.data_firewall: the data firewall. Its
// one export is the runner, loaded on first access so that importing the
// package alone loads neither pandas nor the tests; the configuration parser
// and the guardians are imported from their own modules.
#include "ql/classes.h"
#include "ql/module.h"

namespace nb = nanobind;

namespace {
const char *PKG = "quor_lumbrel.engine.anomaly_detection.data_firewall";
}

QL_MODULE("quor_lumbrel.engine.anomaly_detection.data_firewall", m) {
    nb::list all;
    all.append("DataFirewall");
    m.attr("__all__") = all;
    ql::def(m, "__getattr__", [](nb::str name) -> nb::object {
            if (nb::cast<std::string>(name) == "DataFirewall") {
                nb::object value = ql::imp("quor_lumbrel.engine.anomaly_detection.data_firewall.data_firewall")
                                       .attr("DataFirewall");
                ql::imp(PKG).attr("DataFirewall") = value;
                return value;
            }
            PyErr_Format(PyExc_AttributeError, "module '%s' has no attribute '%U'", PKG, name.ptr());
            throw nb::python_error();
        },
        nb::arg("name"));
}
