// quor_lumbrel.engine.daemons.full.daemon: the process that the IDE extension
// starts. It opens an XPUB socket for its replies and a SUB socket for the
// extension's requests (both on 127.0.0.1), then reads one JSON request at a
// time and routes it by its action to the handler that serves it.
#include "ql/checked.h"
#include "quor_lumbrel/engine/daemons/common.h"
#include "quor_lumbrel/engine/implementations/scanner/scan_guard.h"
#include "quor_lumbrel/settings.h"
#include "ql/state.h"

#include <chrono>
#include <thread>
#include <unistd.h>

namespace {
// What this module calls outside itself, resolved on first use; a test replaces one by
// setting the module attribute of its name.
struct State {
    ql::Ref argparse{"argparse", "argparse"};
    ql::Ref asyncio{"asyncio", "asyncio"};
    ql::Ref atexit{"atexit", "atexit"};
    ql::Ref dotenv{"dotenv", "dotenv"};
    ql::Ref logging{"logging", "logging"};
    ql::Ref os{"os", "os"};
    ql::Ref request_handlers{"request_handlers", "quor_lumbrel.engine.daemons.request_handlers"};
    ql::Ref signal_{"signal", "signal"};
    ql::Ref sys{"sys", "sys"};
    ql::Ref threading{"threading", "threading"};
    ql::Ref traceback{"traceback", "traceback"};
    ql::Ref uuid{"uuid", "uuid"};
    ql::Ref zmq{"zmq", "zmq"};
    ql::Ref ExitProgram{"ExitProgram"};
    ql::Ref driver{"driver"};
    ql::Ref handle_message{"handle_message"};
};
ql::ModuleState<State> S("quor_lumbrel.engine.daemons.full.daemon");
}  // namespace


namespace {
namespace nb = nanobind;
using namespace quor::daemons;

const char *kMod = "quor_lumbrel.engine.daemons.full.daemon";

nb::object handler(const char *name) { return S.request_handlers().attr(name); }

void error_line(const std::string &text) {
    nb::dict d;
    d["error"] = nb::str(text.c_str(), text.size());
    output(json_dumps(d));
}

// A request that the daemon cannot serve: the error line on standard output,
// and a `request_error` reply, so that the extension has something to show
// and does not wait for an answer that never comes. `action` is the request's
// action when it had one in text, else None.
void reject(nb::handle publisher, const std::string &text, nb::handle action) {
    error_line(text);
    try {
        publish(make_dict({{"type", nb::str("request_error")},
                           {"result", nb::str(text.c_str(), text.size())},
                           {"action", nb::borrow(action)}}),
                publisher);
    } catch (nb::python_error &e) {
        // A publisher that cannot send leaves the line on standard output only.
        if (!is_ordinary(e)) throw;
        error_line("Reply not sent: " + type_and_message(e.value()));
    }
}

nb::object action_of(nb::handle request) {
    nb::object a = get(request, "action");
    return PyUnicode_Check(a.ptr()) ? a : nb::none();
}

// ---------------------------------------------------------------- dispatch

// Reads the context's lazily built services for one request. A service that
// cannot be built (its subsystem missing or broken) is answered with the
// action's own failure reply instead of ending the request without one.
template <typename F>
bool services(nb::handle context, std::initializer_list<const char *> names, nb::object &first, nb::object &second,
              F &&on_failure) {
    try {
        int i = 0;
        for (const char *n : names) (i++ == 0 ? first : second) = context.attr(n);
        return true;
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        on_failure(e.value());
        return false;
    }
}

// The `scan` action: the scanner and the recommender repository first (their
// failure is reported as the scan's), then the scan itself.
void scan_action(nb::object action_json, nb::object context) {
    nb::object scanner, repository;
    if (!services(context, {"code_scanner", "recommender_repository"}, scanner, repository, [&](nb::handle exc) {
            nb::object file = utils("get_value_from_json")(action_json, "path", "file");
            output("Scan Exception: " + ql::text(file));
            utils("publish_json")(make_dict({{"type", nb::str("scan_failure")},
                                             {"result", message_or_repr(exc)},
                                             {"filename", file},
                                             {"traceback", traceback_lines(exc)}}),
                                  context.attr("publisher"));
            output("Exception: " + ql::text(exc));
        }))
        return;
    handler("handle_scan")(nb::arg("action_json") = action_json, nb::arg("code_scanner") = scanner,
                           nb::arg("recommender_repository") = repository,
                           nb::arg("scan_results_dict") = context.attr("scan_results"),
                           nb::arg("publisher_socket") = context.attr("publisher"),
                           nb::arg("telemetry") = context.attr("telemetry"));
}

// The `test` action: the RCA recommender first (its failure is reported as
// the test's), then the test run.
void test_action(nb::object action_json, nb::object context) {
    nb::object rca_recommender, unused;
    if (!services(context, {"rca_recommender"}, rca_recommender, unused, [&](nb::handle exc) {
            nb::object test_id = get(action_json, "test_id");
            output("Test Exception: " + ql::text(test_id));
            utils("publish_json")(make_dict({{"type", nb::str("test_failure")},
                                             {"result", nb::str(exc)},
                                             {"test_id", test_id},
                                             {"filename", get(action_json, "path")}}),
                                  context.attr("publisher"));
            output("Exception: " + ql::text(exc));
        }))
        return;
    handler("handle_run_test")(nb::arg("action_json") = action_json,
                               nb::arg("scan_results_dict") = context.attr("scan_results"),
                               nb::arg("test_results_dict") = context.attr("test_results"),
                               nb::arg("rca_recommender") = rca_recommender,
                               nb::arg("telemetry") = context.attr("telemetry"),
                               nb::arg("publisher_socket") = context.attr("publisher"));
}

// ---------------------------------------------------------------- the actions

// What one action does with a request: its work, done here, or an awaitable
// that handle_message awaits (the handlers that wait on an LLM are coroutines).
// `action` is the request's action text.
using Serve = nb::object (*)(nb::object request, nb::object context, nb::handle action);

// One row per action: its name as the request spells it, the handler that
// serves it (in the request handlers, or the daemon's utilities), what the
// request carries besides `action`, and the replies it gets, as the protocol
// guide's table (docs/protocol.md) shows them. Dispatch, that table (a test keeps the
// two equal) and the unknown-action answer all come from this table.
struct Action {
    const char *name;
    const char *handler;
    const char *takes;
    const char *replies;
    Serve serve;
};

nb::object done() { return nb::none(); }

const Action kActions[] = {
    {"ping", "publish_pong_message", "nothing", "`pong` (`result` null)",
     [](nb::object request, nb::object context, nb::handle) {
         output("Received Ping: " + ql::text(request));
         utils("publish_pong_message")(nb::arg("publisher").none() = context.attr("publisher"));
         return done();
     }},
    {"scan", "handle_scan", "`path`: `{file, workspace}`",
     "`df_lineage`, then `recommendations`; or `scan_failure` (`result`, `filename`, `traceback` when the script "
     "could not run), `lineage_failure`, `recommendation_failure`",
     [](nb::object request, nb::object context, nb::handle) {
         scan_action(request, context);
         return done();
     }},
    {"scan_cell", "handle_scan_cell", "`cellId`, `code`, `filename`, `workspace`",
     "`df_lineage_cell`; or `scan_cell_failure`, `scan_failure`",
     [](nb::object request, nb::object context, nb::handle) {
         handler("handle_scan_cell")(nb::arg("action_json").none() = request, nb::arg("context").none() = context);
         return done();
     }},
    {"test", "handle_run_test", "`test_id`, `path`, `line_no`, `test_config`", "`test_result` or `test_failure`",
     [](nb::object request, nb::object context, nb::handle) {
         test_action(request, context);
         return done();
     }},
    {"rca", "handle_run_rca", "`test_id`, `path`, `test_config`, `rca_config`", "`rca_result` or `rca_failure`",
     [](nb::object request, nb::object context, nb::handle) {
         handler("handle_run_rca")(nb::arg("action_json").none() = request,
                                   nb::arg("scan_results_dict").none() = context.attr("scan_results"),
                                   nb::arg("publisher_socket").none() = context.attr("publisher"),
                                   nb::arg("telemetry").none() = context.attr("telemetry"));
         return done();
     }},
    {"run_dsa", "handle_run_dsa", "as `rca`", "`rca_result`, then `dsa_result`; or `dsa_failure`",
     [](nb::object request, nb::object context, nb::handle) {
         return handler("handle_run_dsa")(nb::arg("action_json").none() = request,
                                          nb::arg("scan_results_dict").none() = context.attr("scan_results"),
                                          nb::arg("publisher_socket").none() = context.attr("publisher"));
     }},
    {"get_logs", "publish_logs",
     "`query_args`: filters by column, or column + `_eq`, `_ge`, `_gt`, `_le`, `_lt`, `_between`, `_in`",
     "`test_logs`",
     [](nb::object request, nb::object context, nb::handle action) {
         nb::object query_args = get(request, "query_args");
         if (!PyDict_Check(query_args.ptr())) {
             reject(context.attr("publisher"), "Expecting an object of query filters in 'query_args'", action);
             return done();
         }
         try {
             utils("publish_logs")(nb::arg("query_args").none() = query_args,
                                   nb::arg("publisher").none() = context.attr("publisher"));
         } catch (nb::python_error &e) {
             if (!is_ordinary(e)) throw;
             reject(context.attr("publisher"), type_and_message(e.value()), action);
         }
         return done();
     }},
    {"get_llm_status", "publish_llm_info", "nothing", "`llm_enabled`",
     [](nb::object, nb::object context, nb::handle) {
         utils("publish_llm_info")(nb::arg("publisher").none() = context.attr("publisher"));
         return done();
     }},
    {"update_LLM_config", "handle_update_llm_config", "`enableLLMIntegration`, `apiKey`, `provider`", "`llm_enabled`",
     [](nb::object request, nb::object context, nb::handle action) {
         // A request that cannot be applied changes nothing and is answered
         // with `request_error` naming the field, not with settings it did not change.
         try {
             handler("handle_update_llm_config")(nb::arg("action_json").none() = request);
         } catch (nb::python_error &e) {
             if (!e.matches(PyExc_ValueError)) throw;
             reject(context.attr("publisher"), type_and_message(e.value()), action);
             return done();
         }
         utils("publish_llm_info")(nb::arg("publisher").none() = context.attr("publisher"));
         return done();
     }},
    {"run_assessment_agent", "handle_code_assessment", "`path`", "`assessment_result` or `assessment_error`",
     [](nb::object request, nb::object context, nb::handle) {
         return handler("handle_code_assessment")(nb::arg("action_json").none() = request,
                                                  nb::arg("scan_results_dict").none() = context.attr("scan_results"),
                                                  nb::arg("publisher_socket").none() = context.attr("publisher"));
     }},
    {"llm_chat", "handle_run_llm_chat", "`filename`, `message`, `option`", "`llm_chat_response`",
     [](nb::object request, nb::object context, nb::handle) {
         return handler("handle_run_llm_chat")(nb::arg("action_json").none() = request,
                                               nb::arg("scan_results_dict").none() = context.attr("scan_results"),
                                               nb::arg("publisher_socket").none() = context.attr("publisher"));
     }},
    {"getSupportInfo", "handle_support_info", "nothing", "`getSupportInfo` (`supportText`)",
     [](nb::object, nb::object context, nb::handle) {
         handler("handle_support_info")(nb::arg("publisher_socket").none() = context.attr("publisher"));
         return done();
     }},
    {"authenticate", "handle_authenticate", "nothing",
     "`authenticated` (`user`, null when nobody is signed in); it may come later, when the browser sign-in "
     "completes",
     [](nb::object, nb::object context, nb::handle) {
         handler("handle_authenticate")(nb::arg("context").none() = context);
         return done();
     }},
    {"getAuthenticationState", "handle_get_authentication_status", "nothing", "`authenticated` (`user`, as above)",
     [](nb::object, nb::object context, nb::handle) {
         handler("handle_get_authentication_status")(nb::arg("publisher_socket").none() = context.attr("publisher"));
         return done();
     }},
    {"logout", "handle_logout", "nothing", "`authenticated` (`user` null)",
     [](nb::object, nb::object context, nb::handle) {
         handler("handle_logout")(nb::arg("publisher_socket").none() = context.attr("publisher"));
         return done();
     }},
    {"exit", "ExitProgram", "nothing", "none: the daemon ends with status 0",
     [](nb::object, nb::object, nb::handle) -> nb::object {
         output("BYE!");
         PyErr_SetNone(S.ExitProgram().ptr());
         throw nb::python_error();
     }},
};

const Action *find_action(const std::string &name) {
    for (const Action &a : kActions)
        if (name == a.name) return &a;  // names are compared exactly
    return nullptr;
}

// The table as Python sees it: (name, handler, takes, replies) per action.
nb::tuple actions_table() {
    nb::list rows;
    for (const Action &a : kActions)
        rows.append(nb::make_tuple(nb::str(a.name), nb::str(a.handler), nb::str(a.takes), nb::str(a.replies)));
    return nb::tuple(rows);
}

// JSON's "\ud800" escapes decode to lone surrogates, which are no characters:
// a text holding one cannot be printed, stored, or sent back to a client whose
// JSON reader wants whole characters. So such a request is refused at the
// door, naming the member that holds it.
bool has_lone_surrogate(PyObject *text) {
    int kind = PyUnicode_KIND(text);
    if (kind == PyUnicode_1BYTE_KIND) return false;
    const void *data = PyUnicode_DATA(text);
    for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(text); i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= 0xD800 && c <= 0xDFFF) return true;
    }
    return false;
}

// The refusal of a request holding a lone surrogate, or "" when it holds none.
// The walk keeps its own stack, and each value its parent, so that only the
// path of the member found is spelled: a request may nest as deep as the
// decoder went.
std::string lone_surrogate_refusal(nb::handle request) {
    struct Node {
        PyObject *value;
        long parent;  // index of the container's node, -1 for the request
        PyObject *key;  // the member's name, or null for a list item
        Py_ssize_t index;
    };
    std::vector<Node> nodes{{request.ptr(), -1, nullptr, 0}};
    std::vector<long> todo{0};
    auto path = [&](long i) {
        std::vector<const Node *> chain;
        for (; i > 0; i = nodes[i].parent) chain.push_back(&nodes[i]);
        std::string out;
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            if ((*it)->key) out += (out.empty() ? "" : ".") + nb::cast<std::string>(nb::handle((*it)->key));
            else out += "[" + std::to_string((*it)->index) + "]";
        }
        return out;
    };
    const std::string why = " holds a lone surrogate (an unpaired \\ud800-\\udfff escape), which is no "
                            "character: send texts of whole characters";
    while (!todo.empty()) {
        long at = todo.back();
        todo.pop_back();
        PyObject *obj = nodes[at].value;
        if (PyUnicode_Check(obj)) {
            if (has_lone_surrogate(obj)) return "The member '" + path(at) + "'" + why;
        } else if (PyDict_Check(obj)) {
            Py_ssize_t pos = 0;
            PyObject *k, *v;
            while (PyDict_Next(obj, &pos, &k, &v)) {
                if (!PyUnicode_Check(k)) continue;
                if (has_lone_surrogate(k))
                    return (at == 0 ? std::string("A member name of the request") : "A member name in '" + path(at) + "'") + why;
                nodes.push_back({v, at, k, 0});
                todo.push_back(long(nodes.size()) - 1);
            }
        } else if (PyList_Check(obj)) {
            for (Py_ssize_t i = PyList_GET_SIZE(obj); i-- > 0;) {
                nodes.push_back({PyList_GET_ITEM(obj, i), at, nullptr, i});  // ql: checked
                todo.push_back(long(nodes.size()) - 1);
            }
        }
    }
    return std::string();
}

ql::Coro handle_message(nb::object action_json, nb::object context) {
    if (!PyDict_Check(action_json.ptr())) {
        reject(context.attr("publisher"), "JSON message expected to be a dictionary", nb::none());
        co_return nb::none();
    }
    nb::object action = get(action_json, "action");
    if (!PyUnicode_Check(action.ptr())) {
        reject(context.attr("publisher"), "Expecting string action name in the message", nb::none());
        co_return nb::none();
    }
    std::string refusal = lone_surrogate_refusal(action_json);
    if (!refusal.empty()) {
        reject(context.attr("publisher"), "ValueError: " + refusal,
               has_lone_surrogate(action.ptr()) ? nb::none() : action);
        co_return nb::none();
    }
    const std::string a = ql::text(action);
    output("Received Message '" + a + "'");

    const Action *entry = find_action(a);
    if (!entry) {
        output("Unknown action: " + a);
        reject(context.attr("publisher"), "Unknown action: " + a, action);
        co_return nb::none();
    }
    nb::object pending = entry->serve(action_json, context, action);
    if (!pending.is_none()) co_await ql::await(pending);
    co_return nb::none();
}

// ---------------------------------------------------------------- main loop

// SIGINT while serving: into the user's script that a scan runs, else only a
// line; idle, the standard interrupt (which ends the daemon).
void on_interrupt(nb::handle signum, nb::handle frame, nb::handle standard) {
    // A script that caught the interrupt and runs on, or runs its own clean-up,
    // is interrupted again as plain Python would be. Once its code is off the
    // stack, the daemon is at other work until the interrupted scan is
    // answered: a second interrupt must not break into the scan's own
    // recording and reply.
    if (interrupt_state.user_script_depth > 0 && script_interrupted() && !quor::scanner::user_code_on_stack(frame)) {
        output("Interrupt ignored: no user script is running");
        return;
    }
    if (interrupt_state.user_script_depth > 0) {
        interrupt_state.script_interrupted = true;
        // so that the scanner passes it on instead of recording it as the script's own error
        quor::scanner::guard_state.host_interrupted = true;
        standard(signum, frame);
        return;
    }
    if (interrupt_state.serving_request) {
        output("Interrupt ignored: no user script is running");
        return;
    }
    standard(signum, frame);
}

// Installs the daemon's SIGINT handler while the main loop runs, when the
// process has the standard one (a host that set its own keeps it). Within
// the user's code it acts as the standard one, which the scan shows that
// code in its place, as a script run by the interpreter sees it.
struct InterruptHandler {
    nb::object signal, previous, installed;
    InterruptHandler() {
        nb::object threading = S.threading.get();
        if (!threading.attr("current_thread")().is(threading.attr("main_thread")())) return;
        signal = S.signal_.get();
        nb::object standard = signal.attr("default_int_handler");
        nb::object current = signal.attr("getsignal")(signal.attr("SIGINT"));
        if (!current.is(standard)) return;
        previous = current;
        installed = nb::cpp_function([standard](nb::handle signum, nb::handle frame) {
            on_interrupt(signum, frame, standard);
        }, nb::arg("signum"), nb::arg("frame").none());
        signal.attr("signal")(signal.attr("SIGINT"), installed);
        quor::scanner::default_handler_stand_in = installed.ptr();
    }
    void restore() {
        if (!previous.is_valid()) return;
        quor::scanner::default_handler_stand_in = nullptr;
        signal.attr("signal")(signal.attr("SIGINT"), previous);
        previous = nb::object();
        installed = nb::object();
    }
};

struct Serving {
    Serving() { interrupt_state.serving_request = true; }
    ~Serving() { interrupt_state.serving_request = false; }
};

ql::Coro serve(nb::object context, nb::object subscriber);

ql::Coro driver(nb::object context, nb::object subscriber) {
    InterruptHandler interrupts;
    try {
        co_await ql::await(ql::to_python(serve(context, subscriber)));
    } catch (...) {
        interrupts.restore();
        throw;
    }
    interrupts.restore();
    co_return nb::none();
}

// What `main` tells the serving loop: whether it has published the first pong
// itself, right after the handshake and before the services load; the main
// loop then does not repeat it.
struct Startup {
    bool first_pong_sent = false;
};
Startup startup;

ql::Coro serve(nb::object context, nb::object subscriber) {
    if (!startup.first_pong_sent) utils("publish_pong_message")(nb::arg("publisher").none() = context.attr("publisher"));
    startup.first_pong_sent = false;
    output("QUOR Grelvane Waiting");
    nb::object zmq = S.zmq.get();
    nb::object poller = zmq.attr("Poller")();
    poller.attr("register")(subscriber, zmq.attr("POLLIN"));
    nb::object exit_program = S.ExitProgram.get();
    for (;;) {
        nb::object events = poller.attr("poll")(1000);
        // Children that a scanned script forked and left behind are collected
        // here, when no scan runs, and the multiprocessing helpers it started
        // are ended before the next request is read.
        quor::scanner::reap_scan_children();
        if (nb::len(events) == 0) {
            try {
                context.attr("run_polling_callbacks")();
            } catch (nb::python_error &e) {
                if (!is_ordinary(e)) throw;
                error_line("Polling callback failed: " + type_and_message(e.value()));
            }
            continue;
        }
        nb::object message;
        try {
            message = subscriber.attr("recv_json")();
        } catch (nb::python_error &e) {
            // The frame is consumed; a frame that is not JSON (or not UTF-8), or
            // nested deeper than the decoder can follow, is only reported.
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_RecursionError)) throw;
            reject(context.attr("publisher"), "Message is not valid JSON", nb::none());
            continue;
        }
        bool stop = false;
        nb::object failure;
        try {
            Serving serving;
            co_await ql::await(S.handle_message()(message, context));
            // The helpers a scanned script started end as soon as its scan is
            // answered, not only when the next request comes.
            quor::scanner::reap_scan_children();
            // An interrupt that came while the request was served is handled
            // as part of it (the request's own code is native and runs no
            // signal handler until the loop's next Python call, when the
            // daemon would be idle already).
            if (PyErr_CheckSignals() < 0) throw nb::python_error();
        } catch (nb::python_error &e) {
            if (e.matches(exit_program)) stop = true;
            else if (e.matches(PyExc_Exception) || e.matches(PyExc_SystemExit)) failure = nb::borrow(e.value());
            else throw;
        }
        if (stop) break;
        // Whatever a request does, the daemon answers the next one.
        if (failure.is_valid()) reject(context.attr("publisher"), "Request failed: " + type_and_message(failure), action_of(message));
    }
    co_return nb::none();
}

// ---------------------------------------------------------------- start-up

nb::object logger() { return S.logging().attr("getLogger")(kMod); }

nb::object build_telemetry() {
    nb::object mod = try_import("quor_lumbrel.engine.telemetry");
    if (mod.is_none()) {
        logger().attr("info")("Telemetry is not available; the daemon runs without it.");
        return nb::none();
    }
    nb::object environ = S.os().attr("environ");
    nb::object token = environ.attr("get")("QUOR_TOKEN");
    if (token.is_none() || !ql::truth(token)) token = nb::str("");
    nb::object user_id = mod.attr("get_anonymous_user_id")();
    nb::object session_id = S.uuid().attr("uuid4")();
    return mod.attr("Telemetry")(nb::arg("quor_token").none() = token, nb::arg("user_id").none() = user_id,
                                 nb::arg("session_id").none() = session_id);
}

// Start-up failures end the process: give their dashboard report a moment to leave.
void wait_for_reports() {
    for (nb::handle t : S.threading().attr("enumerate")())
        if (ql::text(t.attr("name")) == "quor-dashboard-error") t.attr("join")(10.0);
}

void report_startup_failure_to(nb::handle telemetry, nb::handle exc) {
    utils("log_error_to_dashboard")(nb::arg("telemetry").none() = telemetry, nb::arg("error_msg").none() = type_and_message(exc),
                                    nb::arg("event_type").none() = "main", nb::arg("label").none() = "");
    wait_for_reports();
}

// The error that ends the serving loop (an interrupt of the idle daemon)
// holds, through the frames of its traceback, the loop's task and with it the
// daemon's native coroutine. A host that keeps the error until the
// interpreter finalizes (IPython keeps the last one) would leave that
// coroutine to outlive the interpreter: the frames' variables are let go
// here, and the traceback still shows where the loop ended.
void release_loop_frames(nb::python_error &e) {
    nb::object tb = e.traceback();
    if (!tb.is_valid() || tb.is_none()) return;
    try {
        S.traceback().attr("clear_frames")(tb);
    } catch (nb::python_error &inner) {
        if (!is_ordinary(inner)) throw;
    }
}

void close_socket(nb::handle sock) {
    if (sock.is_valid() && !sock.is_none()) sock.attr("close")(nb::arg("linger").none() = 0);
}

// Before an end that skips the interpreter's own flushing; a stream that
// cannot be written to has nothing to tell.
void flush_standard_streams() {
    nb::object sys = S.sys.get();
    for (const char *name : {"stdout", "stderr"}) {
        try {
            nb::object stream = sys.attr(name);
            if (!stream.is_none()) stream.attr("flush")();
        } catch (nb::python_error &) {
        }
    }
}

// Error reports to the dashboard run on daemon threads through native frames.
// When the interpreter finalises while one still waits on the network, 3.13
// ends that thread by unwinding its stack, and the native frames release their
// references without the GIL. So a daemon that is leaving with such a report in
// flight runs the exit handlers itself, flushes its streams and ends at once.
void end_past_pending_reports() {
    bool pending = false;
    for (nb::handle t : S.threading().attr("enumerate")())
        if (nb::str("quor-dashboard-error").equal(t.attr("name")) && ql::truth(t.attr("is_alive")())) pending = true;
    if (!pending) return;
    S.atexit().attr("_run_exitfuncs")();
    flush_standard_streams();
    S.os().attr("_exit")(0);
}

// The exit request ends the process within a few seconds, whatever the
// scanned scripts left running. Their multiprocessing children, which the
// interpreter's exit would join, are ended first (see end_scan_processes).
// Non-daemon threads that a script started, and that its scan's wait for them
// did not see end, would hold the interpreter's exit for as long as they run:
// when there are any, a native watch thread ends the process with status 0
// once the exit has had kExitGrace. The daemon's own threads are daemonic.
constexpr std::chrono::seconds kExitGrace{3};

void leave_promptly() {
    quor::scanner::end_scan_processes();
    nb::object current = S.threading().attr("current_thread")();
    bool held = false;
    for (nb::handle t : S.threading().attr("enumerate")())
        held = held || (!t.is(current) && !ql::truth(t.attr("daemon")) && ql::truth(t.attr("is_alive")()));
    if (!held) return;
    flush_standard_streams();  // what the daemon wrote ("BYE!") leaves before the watch may cut the exit short
    std::thread([] {
        std::this_thread::sleep_for(kExitGrace);
        ::_exit(0);
    }).detach();
}

// The daemon's command line: the two ports (unknown arguments are ignored).
nb::object parse_arguments() {
    nb::object argparse = S.argparse.get();
    nb::object parser = argparse.attr("ArgumentParser")(
        nb::arg("prog") = std::string("python -m ") + kMod,
        nb::arg("description") = "The local daemon of the IDE extension: it publishes its replies on one port of "
                                 "127.0.0.1 and reads the extension's requests from another.");
    // A port outside 1-65535 is a usage error: the socket library would otherwise
    // wrap it into some other port and bind that one.
    nb::object port_t = ql::function("port", "port", kMod, [argparse](nb::handle value) {
        nb::object n = ql::builtin("int")(value);
        if (n < nb::int_(1) || n > nb::int_(65535)) {
            std::string msg = "port " + ql::text(n) + " is outside 1-65535";
            PyErr_SetString(argparse.attr("ArgumentTypeError").ptr(), msg.c_str());
            throw nb::python_error();
        }
        return n;
    }, nb::arg("value").none());
    parser.attr("add_argument")("--publish-port", nb::arg("type").none() = port_t, nb::arg("default").none() = 5555,
                                nb::arg("help") = "port on 127.0.0.1 that the daemon binds for its replies, to which "
                                                  "the extension subscribes (1-65535; default: %(default)s)");
    parser.attr("add_argument")("--subscribe-port", nb::arg("type").none() = port_t, nb::arg("default").none() = 5556,
                                nb::arg("help") = "port on 127.0.0.1 on which the extension publishes its requests; "
                                                  "the daemon connects to it (1-65535; default: %(default)s)");
    return parser.attr("parse_known_args")()[0];
}

// The first pong tells the extension that it may send. Its requests reach the
// daemon only once the daemon's subscription has reached the extension's
// publisher: a plain PUB socket drops what it sends before that, and the
// extension cannot see when it happens. The subscription leaves right after
// the connection's handshake, on the same connection and through the same I/O
// thread as the pong that follows it, so the first pong waits for that
// handshake (a little while at most: an extension that binds its publisher
// late still gets its pong).
constexpr int kConnectionWaitMs = 3000;

nb::object watch_connection(nb::handle subscriber) {
    nb::object zmq = S.zmq.get();
    try {
        return subscriber.attr("get_monitor_socket")(zmq.attr("EVENT_HANDSHAKE_SUCCEEDED"));
    } catch (nb::python_error &e) {
        // a messaging library without connection events: the pong does not wait
        if (!e.matches(zmq.attr("ZMQError")) && !e.matches(PyExc_AttributeError)) throw;
        return nb::none();
    }
}

void wait_for_connection(nb::handle subscriber, nb::handle monitor) {
    if (monitor.is_none()) return;
    if (ql::truth(monitor.attr("poll")(kConnectionWaitMs))) monitor.attr("recv_multipart")();
    subscriber.attr("disable_monitor")();
    monitor.attr("close")(nb::arg("linger") = 0);
}

void main_entry() {
    nb::object os = S.os.get();
    nb::object sys = S.sys.get();
    nb::object dotenv_path = utils("get_or_create_dotenv")();
    // An update that a kill cut short leaves its temporary copy beside the file.
    quor::remove_dotenv_leftovers(nb::cast<std::string>(os.attr("fspath")(dotenv_path.attr("parent"))));
    S.dotenv().attr("load_dotenv")(dotenv_path, nb::arg("override").none() = true);
    os.attr("environ")["PYSPARK_PYTHON"] = sys.attr("executable");
    os.attr("environ")["PYSPARK_DRIVER_PYTHON"] = sys.attr("executable");

    nb::object args = parse_arguments();
    std::string publish_port = ql::text(args.attr("publish_port"));
    std::string subscribe_port = ql::text(args.attr("subscribe_port"));

    // The sockets come first and the first pong goes out as soon as the
    // extension has subscribed: the telemetry client, the engine store behind
    // it and the libraries they load are built after it, while the extension's
    // first requests wait in the subscriber's queue (they are read, in order,
    // once the main loop runs). A start-up failure before that point builds the
    // telemetry client for its report.
    nb::object telemetry;
    auto telemetry_now = [&]() -> nb::object {
        if (!telemetry.is_valid()) telemetry = build_telemetry();
        return telemetry;
    };
    auto report_startup_failure = [&](nb::handle exc) {
        nb::object t;
        try {
            t = telemetry_now();
        } catch (nb::python_error &e) {
            if (!is_ordinary(e)) throw;
            t = nb::none();
        }
        report_startup_failure_to(t, exc);
    };

    nb::object zmq = S.zmq.get();
    nb::object zmq_error = zmq.attr("ZMQError");
    nb::object ctx = zmq.attr("Context")();
    nb::object publisher = nb::none(), subscriber = nb::none();
    try {
        try {
            std::string endpoint = "tcp://127.0.0.1:" + publish_port;
            publisher = ctx.attr("socket")(zmq.attr("XPUB"));
            publisher.attr("bind")(endpoint);
            output("Waiting for subscribers to join on port " + publish_port);
            publisher.attr("recv")();  // the first subscription
        } catch (nb::python_error &e) {
            if (!e.matches(zmq_error)) throw;
            output("ZMQ Error " + ql::text(e.value()) + " raised while trying to bind to port " + publish_port);
            report_startup_failure(e.value());
            throw;
        }
        try {
            output("Listening on port " + subscribe_port);
            std::string endpoint = "tcp://127.0.0.1:" + subscribe_port;
            subscriber = ctx.attr("socket")(zmq.attr("SUB"));
            nb::object monitor = watch_connection(subscriber);
            subscriber.attr("connect")(endpoint);
            subscriber.attr("subscribe")("");
            wait_for_connection(subscriber, monitor);
        } catch (nb::python_error &e) {
            if (!e.matches(zmq_error)) throw;
            output("ZMQ Error " + ql::text(e.value()) + " raised while trying to bind to port " + subscribe_port);
            report_startup_failure(e.value());
            throw;
        }
        utils("publish_pong_message")(nb::arg("publisher").none() = publisher);
        startup.first_pong_sent = true;
        telemetry_now();
        if (!telemetry.is_none()) utils("send_stored_telemetry_to_dashboard")(nb::arg("telemetry").none() = telemetry);
        nb::object context;
        try {
            context = utils("DaemonContext")(nb::arg("telemetry").none() = telemetry, nb::arg("publisher").none() = publisher);
        } catch (nb::python_error &e) {
            if (!is_ordinary(e)) throw;
            report_startup_failure(e.value());
            throw;
        }
        nb::object loop = S.asyncio().attr("new_event_loop")();
        struct HostLoop {  // the scanned code sees no running loop of the daemon's
            explicit HostLoop(nb::handle loop) { quor::scanner::host_event_loop = loop.ptr(); }
            ~HostLoop() { quor::scanner::host_event_loop = nullptr; }
        };
        try {
            HostLoop host(loop);
            loop.attr("run_until_complete")(S.driver()(context, subscriber));
        } catch (nb::python_error &e) {
            release_loop_frames(e);
            loop.attr("close")();
            throw;
        } catch (...) {
            loop.attr("close")();
            throw;
        }
        loop.attr("close")();
    } catch (...) {
        close_socket(subscriber);
        close_socket(publisher);
        ctx.attr("term")();
        throw;
    }
    // Closing with no linger first, so that the end never waits on an undelivered message.
    close_socket(subscriber);
    close_socket(publisher);
    ctx.attr("term")();
    leave_promptly();
    end_past_pending_reports();
}

}  // namespace

QL_MODULE("quor_lumbrel.engine.daemons.full.daemon", m) {
    nb::object handlers = imp("quor_lumbrel.engine.daemons.request_handlers");
    for (nb::handle name : handlers.attr("__all__")) m.attr(name) = nb::getattr(handlers, name);
    m.attr("ExitProgram") = ql::Class("ExitProgram", m)
                                  .bases({ql::builtin("Exception")})
                                  .doc("Raised by the `exit` request to end the daemon's serving loop.")
                                  .build();
    m.attr("_ACTIONS") = actions_table();
    m.attr("handle_message") = ql::coroutine_function(
        "handle_message", "handle_message", kMod,
        [](nb::object a, nb::object c) { return ql::to_python(handle_message(a, c)); }, nb::arg("action_json").none(),
        nb::arg("context").none(), daemon_hints({{"action_json", nb::str("object")}, {"return", nb::none()}}));
    m.attr("handle_message").attr("__doc__") =
        "Serves one request: calls the handler of its `action` from the action table, awaiting the handlers that "
        "are coroutines; a request that is not an object, or names no known action, gets a `request_error`.";
    m.attr("driver") = ql::coroutine_function(
        "driver", "driver", kMod, [](nb::object c, nb::object s) { return ql::to_python(driver(c, s)); },
        nb::arg("context").none(), nb::arg("subscriber").none(),
        daemon_hints({{"return", nb::none()}}));
    m.attr("driver").attr("__doc__") =
        "Serves the requests that arrive on `subscriber` one by one until an `exit` request, running the "
        "polling callbacks while none waits.";
    takes_nothing(ql::def(m, "main", &main_entry,
                          "Runs the daemon: binds the reply port and connects to the request port on 127.0.0.1 (from "
                          "the command line), publishes the first `pong` and serves requests until `exit`."));
}

QL_MAIN("quor_lumbrel.engine.daemons.full.daemon") { main_entry(); }
