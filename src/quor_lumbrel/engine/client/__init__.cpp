// quor_lumbrel.engine.client: the dashboard client.
#include "ql/classes.h"
#include "ql/module.h"

namespace nb = nanobind;

QL_MODULE("quor_lumbrel.engine.client", m) {
    m.attr("send_user_telemetry_to_dashboard") =
        ql::imp("quor_lumbrel.engine.client.http_client").attr("send_user_telemetry_to_dashboard");
    nb::list all;
    all.append("send_user_telemetry_to_dashboard");
    m.attr("__all__") = all;
}
