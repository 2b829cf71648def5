// quor_lumbrel.engine.daemons.request_handlers: the twelve request handlers under one name.
#include "quor_lumbrel/engine/daemons/common.h"

namespace {
namespace nb = nanobind;
using namespace quor::daemons;

const char *kPackage = "quor_lumbrel.engine.daemons.request_handlers";

// The chat handler imports the agent library; it is loaded with the first
// chat request, so that the daemon's other actions never pay for it. While
// the chat is not installed every chat request gets the chat's own failure reply.
ql::Coro forward_chat(nb::object request, nb::object scan_results, nb::object publisher) {
    nb::object chat = try_import("quor_lumbrel.engine.daemons.request_handlers.chat_handler");
    if (!chat.is_none()) {
        co_await ql::await(chat.attr("handle_run_llm_chat")(nb::arg("action_json") = request,
                                                            nb::arg("scan_results_dict") = scan_results,
                                                            nb::arg("publisher_socket") = publisher));
        co_return nb::none();
    }
    nb::object filename = get(request, "filename");
    if (filename.is_none()) filename = nb::str("unknown");
    publish(make_dict({{"type", nb::str("llm_chat_response")},
                       {"filename", filename},
                       {"error", nb::str("LLM chat not available")},
                       {"traceback", nb::str("")}}),
            publisher);
    co_return nb::none();
}

}  // namespace

QL_MODULE("quor_lumbrel.engine.daemons.request_handlers", m) {
    nb::object handlers = imp("quor_lumbrel.engine.daemons.request_handlers.handlers");
    nb::object chat_fn = ql::coroutine_function(
        "handle_run_llm_chat", "handle_run_llm_chat", kPackage,
        [](nb::object a, nb::object s, nb::object p) { return ql::to_python(forward_chat(a, s, p)); },
        nb::arg("action_json").none(), nb::arg("scan_results_dict").none(), nb::arg("publisher_socket").none());
    chat_fn.attr("__doc__") =
        "Serves an `llm_chat` request through the chat handler, loaded with the first one; while the chat is not "
        "installed, publishes an `llm_chat_response` with the error \"LLM chat not available\".";
    // The first twelve keep the order callers know; a handler added later
    // follows them, in the handlers module's order, without being listed here.
    const char *known[] = {"handle_code_assessment", "handle_run_dsa", "handle_run_llm_chat",
                           "handle_run_rca", "handle_run_test", "handle_scan",
                           "handle_scan_cell", "handle_support_info", "handle_update_llm_config",
                           "handle_authenticate", "handle_get_authentication_status", "handle_logout"};
    nb::list all;
    for (const char *n : known) all.append(n);
    for (nb::handle n : handlers.attr("__all__"))
        if (PySequence_Contains(all.ptr(), n.ptr()) == 0) all.append(n);
    for (nb::handle n : all)
        m.attr(n) = nb::cast<std::string_view>(n) == "handle_run_llm_chat" ? chat_fn : handlers.attr(n);
    m.attr("__all__") = all;
}
