// quor_lumbrel.authenticate: the user's sign-in.
//
// The login store keeps the sign-in record encrypted (Fernet, the user's store
// key) in the file `session` of the user data folder, owner-only from the
// first byte and replaced atomically. The sign-in server listens on the
// loopback address in its own thread, serves the sign-in page and takes the
// result on POST /auth. It accepts a result only with a one-time value that
// it put into a page it served (other web pages cannot read that page, and a
// Host check keeps rebound names out), limits the body to 10000 bytes read
// within a time limit, never logs, and stops listening once a user signed in.
#include "ql/checked.h"
#include "ql/classes.h"
#include "ql/module.h"
#include "quor_lumbrel/settings.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use; a test replaces one by
// setting the module attribute of its name.
struct State {
    ql::Ref hmac{"hmac", "hmac"};
    ql::Ref json{"json", "json"};
    ql::Ref os{"os", "os"};
    ql::Ref path{"path", "os.path"};
    ql::Ref pathlib{"pathlib", "pathlib"};
    ql::Ref resources{"resources", "importlib.resources"};
    ql::Ref secrets{"secrets", "secrets"};
    ql::Ref socketserver{"socketserver", "socketserver"};
    ql::Ref threading{"threading", "threading"};
    ql::Ref time{"time", "time"};
    ql::Ref webbrowser{"webbrowser", "webbrowser"};
    ql::Ref AuthData{"AuthData"};
    ql::Ref AuthenticationThread{"AuthenticationThread"};
    ql::Ref QuorAuthRequestHandler{"QuorAuthRequestHandler"};
    ql::Ref QuorAuthServer{"QuorAuthServer"};
    ql::Ref STORE{"STORE"};
    ql::Ref _authentication_thread{"_authentication_thread"};
    ql::Ref get_current_user{"get_current_user"};
    ql::Ref logger{"logger"};
    ql::Ref self_module{"sys.modules[__name__]", "quor_lumbrel.authenticate"};  // where the running thread is kept
};
ql::ModuleState<State> S("quor_lumbrel.authenticate");
}  // namespace


namespace {
namespace nb = nanobind;

constexpr const char *kMod = "quor_lumbrel.authenticate";
constexpr long kMaxBody = 10000;
// Becomes the handler class's `timeout`: the standard request handler sets it on the connection,
// which bounds the waits for the request line and headers, and read_body takes it as the limit for
// a whole body.
constexpr double kReadSeconds = 10.0;
// How many unused one-time values are kept. Serving the page a seventeenth time without a sign-in
// drops the value of the first page, which can then no longer post a result.
constexpr size_t kMaxNonces = 16;
// The page has to send its one-time value back in this request header; do_post looks for it
// nowhere else.
constexpr const char *kNonceHeader = "X-Quor-Auth-Nonce";

constexpr long kDefaultPort = 6060;

// Goes through Python's str first, so integers such as a port and exception objects convert as
// well as strings do.
std::string text_of(nb::handle h) { return nb::cast<std::string>(ql::builtin("str")(h)); }

// ---- login store -----------------------------------------------------------

void auth_store(nb::handle self) {
    nb::object cipher = quor::store_cipher();
    // Dumped under the aliases because auth_load validates by them: a record saved as access_token
    // instead of accessToken would fail to load for a missing required field.
    nb::object plain = self.attr("model_dump_json")(nb::arg("by_alias").none() = true).attr("encode")("utf-8");
    nb::object token = cipher.attr("encrypt")(plain);
    std::string path = nb::cast<std::string>(S.os().attr("fspath")(S.STORE.get()));
    // The view points into the bytes object held by `token`, which stays alive until the write
    // returns. The length comes from Python, not from a terminating zero.
    quor::write_private_file_atomic(path, std::string_view(PyBytes_AsString(token.ptr()), PyBytes_Size(token.ptr())));
}

// A missing file means nobody is signed in and gives None. A file that exists but cannot be
// decrypted or validated raises instead, so callers can tell the two cases apart.
nb::object auth_load(nb::handle cls) {
    nb::object path = S.STORE.get();
    if (!ql::truth(S.path().attr("exists")(path))) return nb::none();
    nb::object data = S.pathlib().attr("Path")(path).attr("read_bytes")();
    nb::object plain = quor::store_cipher().attr("decrypt")(data);
    return cls.attr("model_validate_json")(plain);
}

// ---- memoised current user -------------------------------------------------

// The memo behind get_current_user: written under its lock by any thread that
// asks first, emptied by cache_clear (sign-in and logout).
struct UserMemo {
    PyObject *lock = nullptr;   // threading.Lock: waiting for it releases the GIL
    PyObject *value = nullptr;  // memoised result (a record or None), null when empty
};
// One memo for the whole process. Module setup fills in the lock before get_current_user is
// published, and the functions here rely on that.
UserMemo user_memo;

// Scoped hold on the memo's lock: it is released on every way out, also when loading the record
// throws.
struct UserLock {
    UserLock() { nb::handle(user_memo.lock).attr("acquire")(); }
    ~UserLock() { nb::handle(user_memo.lock).attr("release")(); }
};

// The lock is held during the load, so threads that ask at the same time wait and share one
// result. A None result is remembered like a record, so a user who was signed out stays so until
// cache_clear. If the load throws, nothing is remembered and the next call tries again.
nb::object get_current_user() {
    UserLock lock;
    if (user_memo.value) return nb::borrow(user_memo.value);
    nb::object value = S.AuthData().attr("load")();
    // The memo owns this extra reference and the returned object holds its own, so a later
    // cache_clear does not take the record away from a caller.
    user_memo.value = value.inc_ref().ptr();
    return value;
}

void cache_clear() {
    UserLock lock;
    // The slot is emptied before its reference is dropped, so it does not point at a freed record
    // at any moment.
    PyObject *old = user_memo.value;
    user_memo.value = nullptr;
    Py_XDECREF(old);
}

// ---- server ------------------------------------------------------------------

void server_init(nb::handle self, nb::args args, nb::kwargs kwargs) {
    nb::object TCPServer = S.socketserver().attr("TCPServer");
    // The base initialiser is called through its class, so the instance has to stand in front of
    // the caller's arguments. A null result here or from the call below means that a Python error
    // is set, which the throw carries on.
    PyObject *full = PySequence_Concat(nb::make_tuple(self).ptr(), args.ptr());
    if (!full) throw nb::python_error();
    nb::object call_args = nb::steal(full);
    PyObject *r = PyObject_Call(TCPServer.attr("__init__").ptr(), call_args.ptr(), kwargs.ptr());
    if (!r) throw nb::python_error();
    Py_DECREF(r);
    nb::setattr(self, "is_running", nb::bool_(true));
    // Setting this after the base initialiser is early enough, because thread_init creates the
    // server unbound and the option is read when thread_run binds it.
    nb::setattr(self, "allow_reuse_address", nb::bool_(true));
    // handle_request takes its waiting time from the socket's timeout. An idle server therefore
    // wakes after about a second, which lets the loop in thread_run notice that `is_running` was
    // cleared.
    self.attr("socket").attr("settimeout")(1.0);
    nb::setattr(self, "auth_data", nb::none());
    nb::setattr(self, "_nonces", nb::list());
}

// Sets fields only and waits for nothing, so a handler may call it while its request is still
// being served. The loop in thread_run ends after that request, and the thread then saves the
// record.
void shutdown_after_auth(nb::handle self, nb::handle auth_data) {
    nb::setattr(self, "auth_data", auth_data);
    nb::setattr(self, "is_running", nb::bool_(false));
}

// The values live in a list on the server, oldest first, and are shared between the GET that
// issues one and the POST that uses it. The server handles its requests one after another in one
// thread, so the list needs no lock.
nb::object issue_nonce(nb::handle self) {
    nb::object value = S.secrets().attr("token_urlsafe")(32);
    nb::list nonces = ql::checked<nb::list>(self.attr("_nonces"), "_nonces");
    nonces.append(value);
    while (nb::len(nonces) > kMaxNonces) nonces.attr("pop")(0);
    return value;
}

// Removes the value it matches, so the same value is refused the second time. A request without
// the header gives None and is refused before any comparison.
bool consume_nonce(nb::handle self, nb::handle presented) {
    if (presented.is_none()) return false;
    // compare_digest takes time that does not depend on where two values differ. Both sides are
    // passed as bytes because it raises a TypeError for text with non-ASCII characters.
    nb::object compare = S.hmac().attr("compare_digest");
    nb::object given = nb::str(presented).attr("encode")("utf-8");
    nb::list nonces = ql::checked<nb::list>(self.attr("_nonces"), "_nonces");
    for (size_t i = 0; i < nb::len(nonces); ++i) {
        if (ql::truth(compare(nonces[i].attr("encode")("utf-8"), given))) {
            nonces.attr("pop")(i);
            return true;
        }
    }
    return false;
}

// ---- request handler -------------------------------------------------------

std::string one_line(std::string text) {
    // A reason phrase sits in the status line: no control character may reach it.
    for (char &c : text)
        if ((unsigned char)c < 0x20 || c == 0x7f) c = ' ';
    return text;
}

// Error details from pydantic span several lines; each line break becomes a space, so the reason
// stays on the one status line.
void send_error(nb::handle self, int code, const std::string &message) {
    self.attr("send_error")(code, one_line(message));
}

// The match is exact and needs the port: on port 6060, localhost:6060 passes, while plain
// localhost or a missing header is refused. The port is taken from the bound server, not from the
// setting.
bool host_allowed(nb::handle self) {
    nb::object host = self.attr("headers").attr("get")("Host");
    if (host.is_none()) return false;
    std::string value = nb::cast<std::string>(host);
    nb::object server_address = self.attr("server").attr("server_address");
    std::string port = text_of(nb::object(server_address[1]));
    return value == "127.0.0.1:" + port || value == "localhost:" + port;
}

// Same idea as host_allowed, with the scheme in front. The literal value null, which browsers send
// for opaque origins, matches neither form and is refused.
bool origin_allowed(nb::handle self) {
    nb::object origin = self.attr("headers").attr("get")("Origin");
    if (origin.is_none()) return true;  // not a browser page, or a same-origin navigation
    std::string value = nb::cast<std::string>(origin);
    nb::object server_address = self.attr("server").attr("server_address");
    std::string port = text_of(nb::object(server_address[1]));
    return value == "http://127.0.0.1:" + port || value == "http://localhost:" + port;
}

nb::bytes page_bytes(nb::handle nonce) {
    nb::object page = S.resources().attr("files")("quor_lumbrel.data.auth")
                          .attr("joinpath")("index.html").attr("read_bytes")();
    // Without a configuration the page gets an empty JSON object, so the place in its script still
    // holds a valid value.
    std::string config = quor::setting("QUOR_SIGNIN_CONFIG").value_or("{}");
    // The configuration is JSON placed inside a <script> element.
    std::string safe;
    // In valid JSON a < can stand only inside a string, where the escape means the same character.
    // The value is unchanged, but a closing script tag in a string can no longer end the element
    // early.
    for (char c : config) {
        if (c == '<') safe += "\\u003c";
        else safe += c;
    }
    // The one-time value goes in before the configuration, so configuration text that happens to
    // contain the first marker is left alone. ASCII is enough because token_urlsafe produces only
    // letters, digits, hyphens and underscores.
    page = page.attr("replace")(nb::bytes("__QUOR_AUTH_NONCE__"), nb::str(nonce).attr("encode")("ascii"));
    page = page.attr("replace")(nb::bytes("__QUOR_IDENTITY_CONFIG__"), nb::bytes(safe.data(), safe.size()));
    return nb::borrow<nb::bytes>(page);
}

void do_get(nb::handle self) {
    // The path is compared whole, so a query string as in /?a=1 also gets a 404.
    if (nb::cast<std::string>(self.attr("path")) != "/") return send_error(self, 404, "Not Found");
    if (!host_allowed(self)) return send_error(self, 400, "Invalid Host header");
    // Issued after both checks, so refused requests do not push the values of open pages out of
    // the list.
    nb::bytes body = page_bytes(issue_nonce(self.attr("server")));
    self.attr("send_response")(200);
    self.attr("send_header")("Content-Type", "text/html; charset=utf-8");
    // The size in bytes, not characters; the two differ as soon as the page has non-ASCII text.
    self.attr("send_header")("Content-length", nb::str(std::to_string(body.size()).c_str()));
    // A page from a cache would carry a value that may already have been used, and its sign-in
    // would be refused.
    self.attr("send_header")("Cache-Control", "no-store");
    self.attr("end_headers")();
    self.attr("wfile").attr("write")(body);
}

// Reads exactly `length` bytes within the time limit; nullopt when the client
// went away, a 408 reply has been sent when it was too slow.
std::optional<std::string> read_body(nb::handle self, long length) {
    nb::object time = S.time.get();
    // The whole body must arrive within the handler's time limit, not each piece of it.
    double limit = ql::to_double(self.attr("timeout"));
    // The monotonic clock keeps a change of the system time from lengthening or cutting the limit.
    double deadline = ql::to_double(time.attr("monotonic")()) + limit;
    nb::object connection = self.attr("connection");
    nb::object rfile = self.attr("rfile");
    std::string body;
    while ((long)body.size() < length) {
        double remaining = deadline - ql::to_double(time.attr("monotonic")());
        if (remaining <= 0) {
            send_error(self, 408, "Request Timeout");
            return std::nullopt;
        }
        // The wait shrinks with the time already spent: with a limit of 10 seconds and 4 used, the
        // next read may block for at most 6.
        connection.attr("settimeout")(remaining);
        nb::object chunk;
        try {
            // read1 returns what one read of the connection delivers, so control comes back to the
            // deadline check between pieces. A plain read would block until all the bytes asked
            // for had arrived. Asking for the remainder keeps the body from growing past `length`.
            chunk = rfile.attr("read1")(length - (long)body.size());
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_TimeoutError)) throw;
            send_error(self, 408, "Request Timeout");
            return std::nullopt;
        }
        Py_ssize_t n = PyBytes_Size(chunk.ptr());
        // An empty chunk means the client closed its side before sending the whole body, so no
        // reply is attempted.
        if (n <= 0) return std::nullopt;
        body.append(PyBytes_AsString(chunk.ptr()), (size_t)n);
    }
    return body;
}

// The checks run from cheap to costly, and the body is read after path, host, origin and one-time
// value have passed. The record is handed to the server last.
void do_post(nb::handle self) {
    if (nb::cast<std::string>(self.attr("path")) != "/auth") return send_error(self, 404, "Not Found");
    if (!host_allowed(self)) return send_error(self, 400, "Invalid Host header");
    if (!origin_allowed(self)) return send_error(self, 403, "Forbidden");
    nb::object server = self.attr("server");
    // The value is used up here, before the body is looked at. A later refusal, such as invalid
    // JSON, does not give it back, and the page has to be loaded again for another try.
    if (!consume_nonce(server, self.attr("headers").attr("get")(kNonceHeader)))
        return send_error(self, 403, "Forbidden");

    nb::object header = self.attr("headers").attr("get")("content-length");
    // A missing or empty header counts as length 0 and ends in the Empty Payload reply below.
    nb::object text = (header.is_none() || nb::len(header) == 0) ? nb::object(nb::str("0")) : header;
    long length = ql::as_integer<long>(ql::builtin("int")(text));
    if (length <= 0) return send_error(self, 400, "Empty Payload");
    // Decided from the announced length before any of the body is read: 10000 passes, 10001 is
    // refused.
    if (length > kMaxBody) return send_error(self, 413, "Payload Too Large");

    auto body = read_body(self, length);
    // read_body has already replied, or there is no client left to reply to.
    if (!body) return;

    nb::object data;
    try {
        data = S.json().attr("loads")(nb::bytes(body->data(), body->size()));
    } catch (nb::python_error &e) {
        // JSON syntax errors and bytes that do not decode as text are both kinds of ValueError.
        if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError)) return send_error(self, 400, "Invalid JSON");
        throw;
    }

    nb::object record;
    try {
        // Keyword arguments have to come from a dictionary. A JSON array gives the error that
        // Python's own ** call would, ending in "not list", and the handler below turns it into a
        // 400 reply.
        if (!PyDict_Check(data.ptr())) {
            std::string type_name = nb::cast<std::string>(nb::handle((PyObject *)Py_TYPE(data.ptr())).attr("__name__"));
            std::string msg = "AuthData() argument after ** must be a mapping, not " + type_name;
            PyErr_SetString(PyExc_TypeError, msg.c_str());
            throw nb::python_error();
        }
        // The JSON keys become keyword arguments, so the page has to use the aliases, such as
        // accessToken. A missing uid or a wrong type raises pydantic's validation error.
        PyObject *r = PyObject_Call(S.AuthData().ptr(), nb::tuple().ptr(), data.ptr());
        if (!r) throw nb::python_error();
        record = nb::steal(r);
    } catch (nb::python_error &e) {
        // Exceptions outside Exception, such as KeyboardInterrupt, are passed on instead of being
        // reported to the client as bad data.
        if (!e.matches(PyExc_Exception)) throw;
        std::string detail = text_of(e.value());
        return send_error(self, 400, "Invalid data: " + detail);
    }

    self.attr("send_response")(200);
    self.attr("end_headers")();
    self.attr("wfile").attr("write")(nb::bytes("Authenticated."));
    // Called after the reply is written: if the write fails, the error leaves this function first,
    // the server keeps running and no record is saved.
    server.attr("shutdown_after_auth")(record);
}

// ---- thread and module functions -------------------------------------------

// The sign-in server's port: QUOR_SIGNIN_PORT when it is a port number, else
// the default (with a warning for a value that is not one).
long signin_port() {
    std::optional<std::string> text = quor::setting("QUOR_SIGNIN_PORT");
    if (!text) return kDefaultPort;
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old value would make a
    // good number look bad.
    errno = 0;
    long port = std::strtol(text->c_str(), &end, 10);
    // The whole text has to be a number in range: 8080 is taken, while 80a (parsing stops at the
    // a), 0 and 70000 fall back to the default.
    if (errno == 0 && end != text->c_str() && *end == '\0' && port >= 1 && port <= 65535) return port;
    S.logger().attr("warning")("QUOR_SIGNIN_PORT is not a port number (1-65535); the sign-in server uses " +
                                     std::to_string(kDefaultPort) + ".");
    return kDefaultPort;
}

void thread_init(nb::handle self) {
    // The base initialiser has to run before the thread can be started. As a daemon, the thread
    // does not keep the process alive while a sign-in is pending.
    S.threading().attr("Thread").attr("__init__")(self, nb::arg("daemon").none() = true);
    nb::object address = nb::make_tuple(self.attr("ADDRESS"), self.attr("PORT"));
    // Created unbound, so that a port in use shows up inside thread_run, which handles it, and not
    // as an error from the constructor.
    nb::setattr(self, "httpd", S.QuorAuthServer()(address, S.QuorAuthRequestHandler.get(),
                                                         nb::arg("bind_and_activate").none() = false));
}

void thread_run(nb::handle self) {
    nb::object httpd = self.attr("httpd");
    try {
        httpd.attr("server_bind")();
        httpd.attr("server_activate")();
        while (ql::truth(httpd.attr("is_running"))) httpd.attr("handle_request")();
        // Nothing more is accepted once the loop has ended.
        httpd.attr("server_close")();
        nb::object auth = httpd.attr("auth_data");
        // None here means the loop was ended by `stop` without a sign-in, so a record saved
        // earlier stays as it is.
        if (!auth.is_none()) {
            auth.attr("store")();
            // The record is stored before the memo is cleared. In the other order, a thread asking
            // in between would remember the old answer again.
            S.get_current_user().attr("cache_clear")();
        }
    } catch (nb::python_error &e) {
        // Reached for failures of binding, serving and saving alike. The socket may be closed
        // already by then, which is harmless, since closing it twice does nothing.
        httpd.attr("server_close")();
        if (e.matches(PyExc_OSError)) {
            nb::object err = nb::getattr(e.value(), "errno", nb::none());
            // A port in use is an expected condition and ends the thread with a log line; other
            // errors are thrown on.
            if (!err.is_none() && ql::as_integer<int>(err) == EADDRINUSE) {
                std::string msg = "Port " + text_of(self.attr("PORT")) +
                                  " is already in use. Please close any existing auth servers.";
                S.logger().attr("error")(msg);
                return;
            }
        }
        throw;
    }
}

// Returns at once. None means that a sign-in was started in the background, and the user can be
// asked for later through get_current_user.
nb::object authenticate() {
    nb::object user = S.get_current_user()();
    if (!user.is_none()) return user;
    // This is a warning and not a stop: the server still starts, and page_bytes fills in an empty
    // configuration.
    if (!quor::setting("QUOR_SIGNIN_CONFIG"))
        S.logger().attr("warning")("Sign-in is not configured (QUOR_SIGNIN_CONFIG); the sign-in page cannot sign in.");
    nb::object thread = S._authentication_thread.get();
    // A running thread is used again, so a second call reopens the page instead of starting
    // another server on the same port. A finished thread cannot be restarted, hence the new
    // object.
    if (thread.is_none() || !ql::truth(thread.attr("is_alive")())) {
        thread = S.AuthenticationThread()();
        // Kept on the module so that the next call and stop_at_exit find the thread.
        nb::setattr(S.self_module(), "_authentication_thread", thread);
        thread.attr("start")();
    }
    S.webbrowser().attr("open")(thread.attr("URL"), nb::arg("new").none() = 1);
    return nb::none();
}

// At interpreter exit a daemon thread that wakes up is ended abruptly, which
// C++ frames on its stack do not survive; the serving loop is asked to stop
// and given the time of one wait to leave first.
void stop_at_exit() {
    nb::object thread = S._authentication_thread.get();
    if (thread.is_none() || !ql::truth(thread.attr("is_alive")())) return;
    thread.attr("stop")();
    // Two seconds is twice the wait set in server_init, so an idle loop has time to see the
    // cleared flag and leave.
    thread.attr("join")(2.0);
}

// The file goes before the memo is cleared; otherwise another thread could load the record again
// in between and keep the user signed in. Without a saved file, just the memo is cleared.
void logout() {
    nb::object path = S.STORE.get();
    if (ql::truth(S.path().attr("isfile")(path))) S.os().attr("remove")(path);
    S.get_current_user().attr("cache_clear")();
}

}  // namespace

QL_MODULE("quor_lumbrel.authenticate", m) {
    nb::object pydantic = ql::imp("pydantic");
    nb::object Field = pydantic.attr("Field");
    nb::object str_t = ql::builtin("str");
    nb::object opt_str = ql::optional(str_t);
    // Tokens stay out of the record's text form, so logging a record shows no credential.
    auto aliased = [&](const char *alias, bool required, bool secret = false) -> nb::object {
        // Without a default, pydantic demands the field; the second form passes None as the
        // default, so the page may leave the field out. The alias is the JSON key, while Python
        // code uses the field's own name.
        if (required) return Field(nb::arg("alias").none() = alias, nb::arg("repr").none() = !secret);
        return Field(nb::none(), nb::arg("alias").none() = alias, nb::arg("repr").none() = !secret);
    };
    nb::object AuthData = ql::Class("AuthData", m)
                              .bases({pydantic.attr("BaseModel")})
                              .doc("The signed-in user's record as the sign-in page reports it (the tokens are left "
                                   "out of its text form).")
                              .field("access_token", str_t, aliased("accessToken", true, true))
                              .field("uid", str_t)
                              .field("email", str_t)
                              .field("refresh_token", opt_str, aliased("refreshToken", false, true))
                              .field("display_name", opt_str, aliased("displayName", false))
                              .field("provider_id", opt_str, aliased("providerId", false))
                              .method("store", &auth_store, nb::arg("self"),
                                      "Save the record, encrypted with the user's store key, to the file `STORE` "
                                      "(readable by the owner only, replaced whole).")
                              .class_method("load", &auth_load, nb::arg("cls"), ql::hints({{"return", nb::str("AuthData | None")}}),
                                            "The record saved in `STORE`, or None when there is none.")
                              .build();
    m.attr("AuthData") = AuthData;
    m.attr("STORE") = ql::imp("os.path").attr("join")(quor::user_data_dir(), "session");
    m.attr("logger") = ql::imp("logging").attr("getLogger")(kMod);
    // Starts as None because authenticate and stop_at_exit read it before any thread exists.
    m.attr("_authentication_thread") = nb::none();

    nb::object any_t = ql::imp("typing").attr("Any");
    nb::object server =
        ql::Class("QuorAuthServer", m)
            .bases({ql::imp("socketserver").attr("TCPServer")})
            .doc("TCP Server with auth state tracking built-in")
            // the arguments of the TCP server, passed on
            .method("__init__", &server_init, nb::arg("self"), nb::arg("args"), nb::arg("kwargs"),
                    ql::hints({{"args", any_t}, {"kwargs", any_t}}))
            .method("shutdown_after_auth", &shutdown_after_auth, nb::arg("self"), nb::arg("auth_data").none(),
                    ql::hints({{"auth_data", nb::str("AuthData | None")}, {"return", nb::none()}}))
            .method("_issue_nonce", &issue_nonce, nb::arg("self"))
            .build();
    server.attr("shutdown_after_auth").attr("__doc__") = "Signal that auth is complete and server should stop after current request";
    m.attr("QuorAuthServer") = server;

    // The base class calls log_request from send_response and log_error from send_error, so
    // overriding the two keeps the replies sent here out of the standard error stream.
    m.attr("QuorAuthRequestHandler") =
        ql::Class("QuorAuthRequestHandler", m)
            .bases({ql::imp("http.server").attr("BaseHTTPRequestHandler")})
            .doc("The sign-in server's request handler: serves the sign-in page and takes its result.")
            .attr("timeout", nb::float_(kReadSeconds))
            .method("log_request", [](nb::handle, nb::handle, nb::handle) {}, nb::arg("self"), nb::arg("code").none() = "-",
                    nb::arg("size").none() = "-", ql::hints({{"code", nb::str("int | str")}, {"size", nb::str("int | str")}}),
                    "Log nothing: requests carry credentials.")
            .method("log_error", [](nb::handle, nb::handle, nb::args) {}, nb::arg("self"), nb::arg("format").none(),
                    nb::arg("args"), ql::hints({{"format", ql::builtin("str")}, {"args", any_t}}),
                    "Log nothing: errors may quote requests, which carry credentials.")
            .method("do_GET", &do_get, nb::arg("self"),
                    "Serve the sign-in page, with a fresh one-time value, at \"/\" (404 elsewhere, 400 for a "
                    "foreign Host header).")
            .method("do_POST", &do_post, nb::arg("self"),
                    "Take the sign-in result at \"/auth\": accepted only with a one-time value from a served page, "
                    "from the page's own origin and host, with a body of at most 10000 bytes; then the server stops.")
            .build();

    // Read once at module setup and built into both PORT and URL, so a setting changed later has
    // no effect on them. It has to come after `logger` is set, because a bad value is logged.
    const long port = signin_port();
    nb::object thread =
        ql::Class("AuthenticationThread", m)
            .bases({ql::imp("threading").attr("Thread")})
            .doc("The daemon thread that runs the sign-in server on the loopback address, port `PORT` (the setting "
                 "QUOR_SIGNIN_PORT, or the default), and saves the record once a user signed in.")
            .attr("PORT", nb::int_(port))
            .attr("ADDRESS", nb::str("127.0.0.1"))
            .attr("URL", nb::str(("http://127.0.0.1:" + std::to_string(port) + "/").c_str()))
            .method("__init__", &thread_init, nb::arg("self"))
            .method("stop", [](nb::handle self) { nb::setattr(self.attr("httpd"), "is_running", nb::bool_(false)); },
                    nb::arg("self"), "Ask the server to stop after the request it is serving.")
            .method("run", &thread_run, nb::arg("self"),
                    "Serve requests until a user signed in or `stop` is called, then save the record; a port in use "
                    "is logged as an error.")
            .build();
    m.attr("AuthenticationThread") = thread;

    // The reference is released into the raw pointer and not given back, so the lock lasts as long
    // as the process.
    user_memo.lock = ql::imp("threading").attr("Lock")().release().ptr();
    nb::object current = ql::function("get_current_user", "get_current_user", kMod, &get_current_user,
                                      ql::hints({{"return", nb::str("AuthData | None")}}),
                                      "The signed-in user's `AuthData`, or None; read once, then remembered until "
                                      "`get_current_user.cache_clear()` (sign-in and logout call it).");
    // Attached to the function object because thread_run and logout reach it as
    // get_current_user.cache_clear; a replacement for get_current_user needs that attribute too.
    current.attr("cache_clear") = ql::function("cache_clear", "get_current_user.cache_clear", kMod, &cache_clear);
    m.attr("get_current_user") = current;
    ql::def(m, "authenticate", &authenticate, ql::hints({{"return", nb::str("AuthData | None")}}),
            "Start async authentication, returning existing authentication if present");
    ql::def(m, "logout", &logout, "Sign the user out: delete the saved record and forget the remembered user.");
    ql::imp("atexit").attr("register")(ql::function("_stop_at_exit", "_stop_at_exit", kMod, &stop_at_exit));
}
