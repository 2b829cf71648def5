// quor_lumbrel.engine.client.http_client: the REST layer between the daemon and
// the dashboard service (log in, post activities, post daemon errors).
//
// The service's address and its account are deployment settings
// (QUOR_DASHBOARD_URL, QUOR_DASHBOARD_EMAIL, QUOR_DASHBOARD_PASSWORD). Without
// them nothing is sent: the login says so in the log and gives no key, so the
// telemetry client keeps its events in the local cache.
#include "ql/classes.h"
#include "ql/module.h"
#include "ql/convert.h"
#include "quor_lumbrel/settings.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use; a test replaces one by
// setting the module attribute of its name.
struct State {
    ql::Ref exceptions{"exceptions", "requests.exceptions"};
    ql::Ref logging{"logging", "logging"};
    ql::Ref parse{"parse", "urllib.parse"};
    ql::Ref requests{"requests", "requests"};
    ql::Ref DASHBOARD_BASE_URL{"DASHBOARD_BASE_URL"};
    ql::Ref HTTP_OK{"HTTP_OK"};
    ql::Ref SUCCESSFUL_RESPONSE_CODES{"SUCCESSFUL_RESPONSE_CODES"};
    ql::Ref TIMEOUT{"TIMEOUT"};
};
ql::ModuleState<State> S("quor_lumbrel.engine.client.http_client");
}  // namespace


namespace {
namespace nb = nanobind;

constexpr const char *kMod = "quor_lumbrel.engine.client.http_client";

nb::object logger() { return S.logging().attr("getLogger")(kMod); }

// The configured base address, or None. Credentials travel to it, so plain
// HTTP is only accepted for the loopback address (a local stand-in service).
nb::object configured_base_url() {
    auto value = quor::setting("QUOR_DASHBOARD_URL");
    if (!value) return nb::none();
    std::string url = *value;
    while (!url.empty() && url.back() == '/') url.pop_back();
    nb::object parts = S.parse().attr("urlsplit")(url);
    std::string scheme = nb::cast<std::string>(parts.attr("scheme"));
    nb::object host = parts.attr("hostname");
    std::string hostname = host.is_none() ? std::string() : nb::cast<std::string>(host);
    bool loopback = hostname == "127.0.0.1" || hostname == "localhost" || hostname == "::1";
    if (hostname.empty() || !(scheme == "https" || (scheme == "http" && loopback))) {
        logger().attr("error")("QUOR_DASHBOARD_URL must be an https:// address; the dashboard is not used.");
        return nb::none();
    }
    return nb::str(url.c_str());
}

nb::object not_configured(const char *what) {
    logger().attr("warning")(nb::str("The dashboard {} is not configured; telemetry stays in the local cache.").format(what));
    return nb::none();
}

nb::object base_url_for_post() {
    nb::object base = S.DASHBOARD_BASE_URL.get();
    if (base.is_none()) {
        nb::object InvalidURL = S.exceptions().attr("InvalidURL");
        PyErr_SetString(InvalidURL.ptr(), "The dashboard address is not configured (QUOR_DASHBOARD_URL).");
        throw nb::python_error();
    }
    return base;
}

nb::dict bearer(nb::handle session_key) {
    nb::dict headers;
    headers["Authorization"] = nb::str("Bearer ") + nb::str(session_key);
    return headers;
}

nb::object login_to_dashboard(nb::handle dashboard_url) {
    if (dashboard_url.is_none()) return not_configured("address (QUOR_DASHBOARD_URL)");
    auto email = quor::setting("QUOR_DASHBOARD_EMAIL");
    auto password = quor::setting("QUOR_DASHBOARD_PASSWORD");
    if (!email || !password) return not_configured("account (QUOR_DASHBOARD_EMAIL, QUOR_DASHBOARD_PASSWORD)");
    nb::dict body;
    body["email"] = nb::str(email->c_str());
    body["password"] = nb::str(password->c_str());
    nb::object response = S.requests().attr("post")(nb::str(dashboard_url) + nb::str("/api/login"),
                                                            nb::arg("json").none() = body,
                                                            nb::arg("timeout").none() = S.TIMEOUT.get());
    if (!response.attr("status_code").equal(S.HTTP_OK.get())) return nb::none();
    nb::object data;
    try {
        data = response.attr("json")();
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_ValueError)) return nb::none();
        throw;
    }
    PyObject *token = PyObject_GetItem(data.ptr(), nb::str("accessToken").ptr());
    if (!token) throw nb::python_error();
    return nb::steal(token);
}

nb::object send_user_telemetry_to_dashboard(nb::handle metrics, nb::handle session_key) {
    nb::object url = base_url_for_post() + nb::str("/api/activities");
    nb::object response = S.requests().attr("post")(url, nb::arg("headers").none() = bearer(session_key),
                                                            nb::arg("json").none() = metrics,
                                                            nb::arg("timeout").none() = S.TIMEOUT.get());
    nb::object codes = S.SUCCESSFUL_RESPONSE_CODES.get();
    if (ql::contains(codes, response.attr("status_code"))) return response;
    nb::object error = S.exceptions().attr("HTTPError")(response);
    error.attr("response") = response;
    PyErr_SetObject(S.exceptions().attr("HTTPError").ptr(), error.ptr());
    throw nb::python_error();
}

nb::object send_error_to_dashboard(nb::handle error_data, nb::handle session_key) {
    nb::object url = base_url_for_post() + nb::str("/api/daemon_errors");
    return S.requests().attr("post")(url, nb::arg("headers").none() = bearer(session_key),
                                            nb::arg("json").none() = error_data,
                                            nb::arg("timeout").none() = S.TIMEOUT.get());
}

}  // namespace

QL_MODULE("quor_lumbrel.engine.client.http_client", m) {
    nb::object base = configured_base_url();
    m.attr("DASHBOARD_BASE_URL") = base;
    m.attr("HTTP_OK") = 200;
    nb::set codes;
    codes.add(nb::int_(200));
    codes.add(nb::int_(201));
    m.attr("SUCCESSFUL_RESPONSE_CODES") = codes;
    m.attr("TIMEOUT") = 5;
    ql::def(m, "login_to_dashboard", &login_to_dashboard, nb::arg("dashboard_url").none() = base,
            ql::hints({{"dashboard_url", nb::str("str | None")}, {"return", nb::str("str | None")}}),
            "Logs in to the dashboard with the configured account and returns its access token; None when the "
            "address or the account is not configured or the login is refused.");
    ql::def(m, "send_user_telemetry_to_dashboard", &send_user_telemetry_to_dashboard, nb::arg("metrics").none(),
            nb::arg("session_key").none(), ql::hints({{"metrics", nb::str("Any")}, {"session_key", nb::str("str")}}),
            "Posts telemetry events to the dashboard's activities and returns the response; raises "
            "`requests.HTTPError` when the dashboard does not accept them and `requests.exceptions.InvalidURL` "
            "when no address is configured.");
    ql::def(m, "send_error_to_dashboard", &send_error_to_dashboard, nb::arg("error_data").none(),
            nb::arg("session_key").none(), ql::hints({{"error_data", nb::str("Any")}, {"session_key", nb::str("str")}}),
            "Posts a daemon error report to the dashboard and returns the response; raises "
            "`requests.exceptions.InvalidURL` when no address is configured.");
}
