// quor_lumbrel.engine.daemons.utils: what the daemon's handlers share. The
// socket roles and the publishing of replies, the state kept between requests
// (DaemonContext and its service factories), reading the user's source and
// running it from the project folder, recommendations, test and RCA runs, the
// LLM settings file and the dashboard relay.
#include "ql/checked.h"
#include "ql/raise.h"
#include "quor_lumbrel/engine/daemons/common.h"
#include "quor_lumbrel/engine/typed_members.h"
#include "quor_lumbrel/settings.h"
#include <cerrno>
#include <regex>
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use; a test replaces one by
// setting the module attribute of its name.
struct State {
    ql::Ref base64{"base64", "base64"};
    ql::Ref builtins{"builtins", "builtins"};
    ql::Ref datetime{"datetime", "datetime"};
    ql::Ref http_client{"http_client", "quor_lumbrel.engine.client.http_client"};
    ql::Ref json{"json", "json"};
    ql::Ref linecache{"linecache", "linecache"};
    ql::Ref model_test{"model_test", "quor_lumbrel.engine.db.models.model_test"};
    ql::Ref logging{"logging", "logging"};
    ql::Ref operator_{"operator", "operator"};
    ql::Ref os{"os", "os"};
    ql::Ref pathlib{"pathlib", "pathlib"};
    ql::Ref quor_rca_recommender{"quor_rca_recommender", "quor_lumbrel.engine.implementations.rca.quor_rca_recommender"};
    ql::Ref quor_rca_runner{"quor_rca_runner", "quor_lumbrel.engine.implementations.rca.quor_rca_runner"};
    ql::Ref rca_config{"rca_config", "quor_lumbrel.engine.entities.rca_config"};
    ql::Ref requests{"requests", "requests"};
    ql::Ref runners{"runners", "quor_lumbrel.engine.implementations.runners"};
    ql::Ref scanner{"scanner", "quor_lumbrel.engine.implementations.scanner"};
    ql::Ref storage_test_logs{"storage_test_logs", "quor_lumbrel.engine.implementations.db.storage_test_logs"};
    ql::Ref sys{"sys", "sys"};
    ql::Ref test_config{"test_config", "quor_lumbrel.engine.entities.test_config"};
    ql::Ref test_pool{"test_pool", "quor_lumbrel.engine.test_pool"};
    ql::Ref test_recommenders{"test_recommenders", "quor_lumbrel.engine.implementations.test_recommenders"};
    ql::Ref threading{"threading", "threading"};
    ql::Ref tokenize{"tokenize", "tokenize"};
    ql::Ref uuid{"uuid", "uuid"};
    // The one reference without a module path. `_send_error_report` is a function that this module
    // itself defines at its end, and log_error_to_dashboard fetches it here as the target of its
    // report thread, so a replacement set on the module is what the thread then runs.
    ql::Ref _send_error_report{"_send_error_report"};
    ql::Ref atexit{"atexit", "atexit"};
    ql::Ref time{"time", "time"};
};
ql::ModuleState<State> S("quor_lumbrel.engine.daemons.utils");
}  // namespace

namespace quor::daemons {
ql::ModuleState<SharedRefs> shared("quor_lumbrel.engine.daemons");
}  // namespace quor::daemons


namespace {
namespace nb = nanobind;
using namespace quor::daemons;
using ql::Param;

const char *kMod = "quor_lumbrel.engine.daemons.utils";

// Looked up at each use instead of being held. `getLogger` returns the same logger for the same
// name, so the module's `logger` attribute and the loggers used in the functions below are one
// object.
nb::object logger() { return S.logging().attr("getLogger")(kMod); }

// ---------------------------------------------------------------- publishing

void publish_json(nb::handle adict, nb::handle publisher) { publisher.attr("send_json")(adict); }

void publish_pong_message(nb::handle publisher) {
    // The reply keeps a `result` key although a pong has nothing to tell; it goes out as JSON
    // null.
    publish_json(make_dict({{"type", nb::str("pong")}, {"result", nb::none()}}), publisher);
}

void output_text(nb::handle text) {
    // text + "\n" keeps the interpreter's own error for a value that is not text.
    PyObject *line = PyNumber_Add(text.ptr(), nb::str("\n").ptr());
    // A failed addition leaves the Python error set, and nb::python_error picks it up. This
    // happens before standard output is looked at, so a value that is not text is refused even
    // when there is nowhere to write it.
    if (!line) throw nb::python_error();
    nb::object l = nb::steal(line);
    nb::object out = S.sys().attr("stdout");
    // `sys.stdout` is None in an interpreter started without a console. The text is then dropped
    // instead of failing on a missing `write`.
    if (!out.is_none()) out.attr("write")(l);
}

// Reads payload[section][key] without ever failing on a missing part. A payload or section that is
// not a dictionary, and an absent section or key, all give None, so the caller cannot tell these
// from a stored null. With {"a": {"b": 1}}, "a" and "b" give 1, while {"a": 5} gives None.
nb::object get_value_from_json(nb::handle payload, nb::handle section, nb::handle key) {
    if (!PyDict_Check(payload.ptr())) return nb::none();
    PyObject *sec = PyDict_GetItemWithError(payload.ptr(), section.ptr());
    if (!sec) {
        // A null result has two meanings: the key is absent, or the lookup itself failed, as with
        // an unhashable key. Only PyErr_Occurred tells them apart, and a pending error left
        // unraised would surface later in unrelated code.
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::none();
    }
    if (!PyDict_Check(sec)) return nb::none();
    PyObject *v = PyDict_GetItemWithError(sec, key.ptr());
    if (!v) {
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::none();
    }
    // The dictionary lookup returns a borrowed reference. Taking one of its own keeps the value
    // alive for the caller even if the payload is dropped.
    return nb::borrow(v);
}

// ---------------------------------------------------------------- services

nb::object default_code_scanner_factory(nb::handle telemetry) {
    nb::object cls = S.scanner().attr("DebuggerCodeScanner");
    return cls(nb::arg("telemetry").none() = telemetry);
}

// Collects the classes by the package's `__all__`, so a recommender exported there joins the
// default repository without a change here. The order of `__all__` is the order in which the
// repository receives them.
nb::list get_all_recommenders() {
    nb::object pkg = S.test_recommenders.get();
    nb::list out;
    for (nb::handle name : pkg.attr("__all__")) {
        // The package exports the repository class beside the recommenders. It is built from this
        // very list, so it must not become an entry of it.
        if (ql::text(name) == "RecommenderRepository") continue;
        out.append(nb::getattr(pkg, name));
    }
    return out;
}

// Builds a new repository and a new test pool at each call. Reuse comes from the caller:
// DaemonContext keeps the first one through lazy(), while run_tests without a repository builds
// one for each call.
nb::object default_test_recommender_repo_factory() {
    nb::list recommenders = get_all_recommenders();
    nb::object pool = S.test_pool().attr("ConfigTestPool")();
    nb::object repo = S.test_recommenders().attr("RecommenderRepository");
    return repo(nb::arg("recommenders").none() = recommenders, nb::arg("test_pool_config").none() = pool);
}

nb::object default_rca_recommender_repo_factory() {
    return S.quor_rca_recommender().attr("QuorRCARecommender")();
}

// The code-fix agent provider, or None while the agents are not installed.
nb::object code_fix_provider() {
    nb::object mod = try_import("quor_lumbrel.agent.implementations");
    if (mod.is_none()) return nb::none();
    // A module that can be imported but does not carry the provider is treated like one that is
    // not installed: both give None.
    return nb::getattr(mod, "PydanticCodeFixAgentProvider", nb::none());
}

// None means only that no provider was found. A provider that fails while building its instance
// raises through here; publish_llm_info turns that failure into "no agent", whereas the
// `llm_agent` property lets it reach its caller.
nb::object code_fix_agent() {
    nb::object provider = code_fix_provider();
    if (provider.is_none()) return nb::none();
    return provider.attr("get_instance")();
}

// A lazily built service: the factory runs until it gives something other than None.
nb::object lazy(nb::handle self, const char *field, const char *factory, bool with_telemetry) {
    nb::object cur = nb::getattr(self, field);
    if (cur.is_none()) {
        // The factory is read from the context at this moment, so one replaced before the first
        // use still counts. If it raises, nothing is stored and the next access tries again. Once
        // a service is stored, a later change of the factory or of the telemetry does not reach
        // it.
        nb::object f = nb::getattr(self, factory);
        cur = with_telemetry ? f(nb::getattr(self, "telemetry")) : f();
        nb::setattr(self, field, cur);
    }
    return cur;
}

// Sets the attributes that lazy() and the DaemonContext properties look up by name, so a renamed
// string here must be renamed there too. The factories are stored and not called: building a
// context creates no scanner, repository or RCA recommender.
void ctx_init(nb::handle self, nb::handle publisher, nb::handle telemetry, nb::handle scanner_factory,
              nb::handle recommender_factory, nb::handle rca_factory) {
    nb::setattr(self, "publisher", publisher);
    nb::setattr(self, "telemetry", telemetry);
    nb::setattr(self, "_code_scanner", nb::none());
    nb::setattr(self, "_scan_results", nb::dict());
    nb::setattr(self, "_test_results", nb::dict());
    nb::setattr(self, "_recommender_repository", nb::none());
    nb::setattr(self, "_rca_recommender", nb::none());
    nb::setattr(self, "_code_scanner_factory", scanner_factory);
    nb::setattr(self, "_test_recommender_factory", recommender_factory);
    nb::setattr(self, "_rca_factory", rca_factory);
    nb::setattr(self, "_callbacks", nb::list());
}

void ctx_add_callback(nb::handle self, nb::handle cb) { nb::getattr(self, "_callbacks").attr("append")(cb); }

void ctx_remove_callback(nb::handle self, nb::handle cb) {
    nb::object cbs = nb::getattr(self, "_callbacks");
    // The test keeps an unknown callback from raising in `remove`. A list removes one equal entry
    // at a time, so a callback that was added twice needs two removals.
    if (contains(cbs, cb)) cbs.attr("remove")(cb);
}

// Runs the callbacks in the order they were added. One that raises ends the round, and the error
// goes to the caller with the remaining callbacks not called.
void ctx_run_callbacks(nb::handle self) {
    nb::list cbs = ql::checked<nb::list>(nb::getattr(self, "_callbacks"), "_callbacks");
    if (nb::len(cbs) == 0) return;
    // The copy fixes the round in advance. A callback added during it waits for the next round,
    // and one that another callback removes during it is still called this time.
    nb::list copy = nb::steal<nb::list>(PySequence_List(cbs.ptr()));
    for (nb::handle cb : copy) cb(self);
}

// ---------------------------------------------------------------- workspace and source

nb::object os_() { return S.os.get(); }

// The code cells of a notebook, in order: (the cell's position among all the
// notebook's cells, counted from 1; its code). A notebook is JSON, which is
// UTF-8: it is read so, also when it starts with a byte-order mark.
std::vector<std::pair<size_t, nb::object>> notebook_cells(nb::handle path) {
    // "utf-8-sig" takes a leading byte-order mark off the text. With plain UTF-8 the mark would
    // stay as the first character, and `json.loads` refuses a text that begins with it.
    nb::object f = S.builtins().attr("open")(path, nb::arg("encoding") = "utf-8-sig");
    nb::object text;
    try {
        // Decoding happens in this read, so a file that is not UTF-8 fails here. The handler below
        // closes the file before passing the error on.
        text = f.attr("read")();
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    nb::object doc = S.json().attr("loads")(text);
    auto refuse = [&](const std::string &what, nb::handle got) {
        ql::fail(PyExc_TypeError, what + ", not " + json_kind(got));
    };
    const std::string notebook = "the notebook " + ql::text(path);
    if (!PyDict_Check(doc.ptr())) refuse("The text of " + notebook + " must be one JSON object with its \"cells\"", doc);
    // Checks the shape level by level, so that a damaged notebook is refused with the place at
    // fault named, instead of failing later on some attribute of the wrong type.
    nb::object cells = item(doc, "cells");
    if (!PyList_Check(cells.ptr())) refuse("The \"cells\" of " + notebook + " must be a list", cells);
    std::vector<std::pair<size_t, nb::object>> out;
    size_t number = 0;
    for (nb::handle cell : cells) {
        // Counted before the cell's type is looked at, so cells of text take a number too. For a
        // notebook of text, code, text, code, the result holds the numbers 2 and 4, which is where
        // a reader counting cells finds them.
        ++number;
        if (!PyDict_Check(cell.ptr()))
            refuse("Cell " + std::to_string(number) + " of " + notebook +
                       " must be an object with \"cell_type\" and \"source\"",
                   cell);
        nb::object kind = item(cell, "cell_type");
        // A cell whose type is anything but the text "code" is passed over without an error, also
        // when its type is not text at all. Its source is then not checked either.
        if (!(PyUnicode_Check(kind.ptr()) && ql::text(kind) == "code")) continue;
        // A cell's source is stored either as one text or as a list of its
        // lines; notebook writers use both, so both are read.
        nb::object source = item(cell, "source");
        if (PyUnicode_Check(source.ptr())) {
            out.emplace_back(number, source);
        } else if (PyList_Check(source.ptr())) {
            // The lines of a list carry their own line feeds, so nothing is put between them: ["a
            // = 1\n", "b = 2"] becomes "a = 1\nb = 2". An entry that is not text makes `join`
            // raise TypeError.
            out.emplace_back(number, nb::str("").attr("join")(source));
        } else {
            std::string msg = "A code cell's \"source\" in " + ql::text(path) +
                              " must be a text or a list of texts, not " + Py_TYPE(source.ptr())->tp_name;
            throw nb::type_error(msg.c_str());
        }
    }
    return out;
}

// Compares in lower case, so "Report.IPYNB" counts as a notebook. The path must be text, since it
// is asked for `lower`; scan_file checks this before it comes here.
bool is_notebook(nb::handle path) { return ql::truth(path.attr("lower")().attr("endswith")(".ipynb")); }

nb::object joined_cells(const std::vector<std::pair<size_t, nb::object>> &cells) {
    nb::list pieces;
    for (auto &cell : cells) pieces.append(cell.second);
    // Exactly one line feed separates two cells: "x" and "y\nz" give "x\ny\nz". CellLines relies
    // on that when it adds one line for each cell, so a different separator here would make it
    // name wrong cells and lines.
    return nb::str("\n").attr("join")(pieces);
}

nb::object get_file_source(nb::handle path) {
    if (is_notebook(path)) return joined_cells(notebook_cells(path));
    nb::object linecache = S.linecache.get();
    // The user edits files between requests while `linecache` remembers what it read before.
    // Clearing it makes the next read take the present text from disk; the entries of all other
    // files go with it.
    linecache.attr("clearcache")();
    linecache.attr("updatecache")(path);
    // `getlines` returns an empty list for a file it cannot read, so this function answers such a
    // path with empty text. scan_file therefore checks the path and the encoding before it asks
    // for the source.
    return nb::str("").attr("join")(linecache.attr("getlines")(path));
}

// Compares whole path components, not the beginning of the text: "/work/app" does not hold
// "/work/app2/main.py", because "app" and "app2" differ. The paths are taken as written, so ".."
// and links are not resolved, and an absolute folder does not match a relative file.
bool lies_within(nb::handle folder, nb::handle file) {
    nb::object PurePath = S.pathlib().attr("PurePath");
    nb::tuple f = ql::checked<nb::tuple>(PurePath(file).attr("parts"), "parts");
    nb::tuple d = ql::checked<nb::tuple>(PurePath(folder).attr("parts"), "parts");
    // A folder with more components than the file cannot hold it, and the loop below would
    // otherwise read past the end of the file's components.
    if (nb::len(d) > nb::len(f)) return false;
    for (size_t i = 0; i < nb::len(d); ++i)
        if (!d[i].equal(f[i])) return false;
    return true;
}


// Picks the folder in three steps: the workspace if it exists and holds the file, else the file's
// own folder, else the directory the daemon is already in. The guard therefore has a folder to
// enter even when both arguments are unusable.
void workspace_enter(nb::handle self) {
    nb::object os = os_();
    nb::object filename = nb::getattr(self, "filename");
    nb::object ws = nb::getattr(self, "workspace_folder");
    // Taken before anything changes, and as an absolute path, because workspace_exit must find it
    // from whatever directory the user's code ends in.
    nb::object previous = os.attr("path").attr("abspath")(os.attr("getcwd")());
    nb::object chosen = nb::none();
    if (!ws.is_none() && ql::truth(ws) && ql::truth(os.attr("path").attr("isdir")(ws)) && lies_within(ws, filename))
        chosen = ws;
    if (chosen.is_none() && ql::truth(filename)) {
        nb::object parent = os.attr("path").attr("dirname")(filename);
        // A bare name such as "main.py" has an empty `dirname`, which `isdir` would reject; "."
        // stands for the same folder.
        if (!ql::truth(parent)) parent = nb::str(".");
        if (ql::truth(os.attr("path").attr("isdir")(parent))) chosen = nb::str(parent);
    }
    if (chosen.is_none()) chosen = previous;
    // The directory changes before `sys.path` does. If `chdir` raises, the path list is still
    // untouched, which matters because a `with` statement does not call `__exit__` when
    // `__enter__` has failed.
    os.attr("chdir")(chosen);
    // Added at the end, so modules found through the earlier entries win over files of the same
    // name in the project. working_enter does the opposite and puts its folder first.
    S.sys().attr("path").attr("append")(chosen);
    // Stored on the guard for workspace_exit, which restores from these two alone. A guard holds
    // one pair, so it serves one entry at a time.
    nb::setattr(self, "_previous", previous);
    nb::setattr(self, "_chosen", chosen);
}

bool workspace_exit(nb::handle self, nb::handle, nb::handle, nb::handle) {
    os_().attr("chdir")(nb::getattr(self, "_previous"));
    nb::object path = S.sys().attr("path");
    nb::object chosen = nb::getattr(self, "_chosen");
    // The code that ran may have taken the entry off `sys.path` itself; `remove` would then raise
    // ValueError and hide the outcome of that code.
    if (contains(path, chosen)) path.attr("remove")(chosen);
    // False lets an exception from the body of the `with` statement go on to the caller. The guard
    // restores the directory and the path but swallows nothing.
    return false;
}

void working_enter(nb::handle self) {
    nb::object os = os_();
    nb::object previous = os.attr("getcwd")();
    // The entries of `sys.path` must be text, while `path` may be a path object. The text form is
    // also what working_exit compares with.
    nb::object text = nb::str(nb::getattr(self, "path"));
    // A folder that does not exist raises here, before `sys.path` has been changed and before
    // anything needs undoing.
    os.attr("chdir")(nb::getattr(self, "path"));
    S.sys().attr("path").attr("insert")(0, text);
    nb::setattr(self, "_previous", previous);
    nb::setattr(self, "_text", text);
}

bool working_exit(nb::handle self, nb::handle, nb::handle, nb::handle) {
    os_().attr("chdir")(nb::getattr(self, "_previous"));
    nb::list path = ql::checked<nb::list>(S.sys().attr("path"), "path");
    // Takes the entry off only while it is still the first. If the code that ran put another entry
    // in front, popping blindly would remove that one instead.
    if (nb::len(path) > 0 && path[0].equal(nb::getattr(self, "_text"))) path.attr("pop")(0);
    return false;
}

// ---------------------------------------------------------------- scan, recommendations

// SyntaxError, as the interpreter refuses a source it cannot decode.
[[noreturn]] void raise_undecodable(nb::handle path, const std::string &how, nb::handle cause) {
    ql::raise_from(PyExc_SyntaxError, "Cannot read " + ql::text(path) + how + ": " + ql::text(cause), cause);
}

// Decodes a plain source file the way the interpreter does (its encoding
// declaration or byte-order mark, else UTF-8). The source reader itself reads
// an undecodable file as empty text, which a scan would report as a scan of
// nothing; the interpreter refuses such a file, and so does the scan.
void check_decodable(nb::handle path) {
    // Notebooks are read by notebook_cells, which decodes them as UTF-8 JSON and raises by itself
    // when that fails. An encoding declaration has no meaning for them.
    if (is_notebook(path)) return;
    nb::object f;
    try {
        // `tokenize.open` finds the encoding from the byte-order mark or the first lines. It
        // raises SyntaxError for an unknown encoding name and also for opening lines that do not
        // decode, so both kinds are reported from here.
        f = S.tokenize().attr("open")(path);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_SyntaxError)) throw;  // an unknown or malformed declaration
        raise_undecodable(path, "", e.value());
    }
    std::string encoding = ql::text(f.attr("encoding"));
    try {
        // The text itself is not wanted, only the error that decoding it may raise. `open` looked
        // at no more than the first lines, so a bad byte further down, such as a Latin-1 letter in
        // a file without a declaration, shows up only in this full read.
        f.attr("read")();
    } catch (nb::python_error &e) {
        f.attr("close")();
        // Only a decoding failure becomes a SyntaxError. Anything else, such as a disk error,
        // keeps its own type.
        if (!e.matches(PyExc_UnicodeDecodeError)) throw;
        raise_undecodable(path, " as " + encoding + " text", e.value());
    }
    f.attr("close")();
}

// ---- where in a notebook a parse failed

// The syntax error behind a scanner failure: the error itself, or the one the
// parser's own error wraps (as `error` or as its cause); None when there is none.
nb::object syntax_error_in(nb::handle exc) {
    // The check includes subclasses, so IndentationError and TabError are found as well.
    if (PyObject_TypeCheck(exc.ptr(), (PyTypeObject *)PyExc_SyntaxError)) return nb::borrow(exc);
    for (const char *name : {"error", "__cause__"}) {
        nb::object inner = nb::getattr(exc, name, nb::none());
        // `error` is tried before `__cause__`, and the search goes one level deep. When it finds
        // nothing, scan_file passes the scanner's failure on as it came.
        if (PyObject_TypeCheck(inner.ptr(), (PyTypeObject *)PyExc_SyntaxError)) return inner;
    }
    return nb::none();
}

// A notebook's code cells are scanned joined by line feeds, so the parser
// counts the lines of every code cell before the failing one. This maps a
// line of the joined text to its cell (the cell's position in the notebook)
// and the line within that cell.
struct CellLines {
    std::vector<size_t> numbers;  // the cell's position among all cells
    std::vector<long> first;      // its first line in the joined text
    explicit CellLines(const std::vector<std::pair<size_t, nb::object>> &cells) {
        long line = 1;
        for (auto &[number, code] : cells) {
            numbers.push_back(number);
            first.push_back(line);
            // The lines of a cell are its line feeds plus one, and the extra one also covers the
            // feed that joined_cells puts after it. An empty cell still takes one line.
            line += long(ql::to_long(code.attr("count")("\n"))) + 1;
        }
    }
    // (cell, line within it); the cell is 0 when the line lies before every cell.
    std::pair<size_t, long> at(long line) const {
        size_t i = first.size();
        while (i > 0 && first[i - 1] > line) --i;
        if (i == 0) return {0, line};
        return {numbers[i - 1], line - first[i - 1] + 1};
    }
};

// The parser's message with the joined text's "on line N" told by cell.
std::string message_in_cells(const std::string &msg, const CellLines &cells, size_t own_cell) {
    static const std::regex on_line("on line (\\d+)");
    std::string out;
    auto begin = std::sregex_iterator(msg.begin(), msg.end(), on_line);
    size_t last = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
        auto [cell, line] = cells.at(std::stol((*it)[1].str()));
        out += msg.substr(last, it->position() - last);
        out += "on line " + std::to_string(line);
        if (cell != own_cell) out += " of cell " + std::to_string(cell);
        last = it->position() + it->length();
    }
    // Adds what follows the last match. A message without any line number comes back unchanged,
    // since `last` is then still 0.
    return out + msg.substr(last);
}

// Raises the parse failure of a notebook again, its place given as the cell
// and the line within it: "invalid syntax (nb.ipynb, cell 3, line 2)". The
// error keeps its type (IndentationError, ...), and the scanner's own error
// is its cause.
[[noreturn]] void raise_in_cells(nb::handle path, const CellLines &cells, nb::handle failure, nb::handle syntax) {
    // Needs a whole number in `lineno`; scan_file makes sure of that before it calls this.
    auto [cell, line] = cells.at(long(ql::to_long(syntax.attr("lineno"))));
    nb::object msg = syntax.attr("msg");
    std::string text = message_in_cells(PyUnicode_Check(msg.ptr()) ? ql::text(msg) : "invalid syntax", cells, cell);
    // Builds a new error of the same class from the message alone. The place is filled in
    // attribute by attribute below, and the scanner's original error stays unchanged to serve as
    // the cause.
    nb::object error = nb::borrow(syntax).type()(nb::str(text.c_str(), text.size()));
    error.attr("filename") = nb::str(path) + nb::str(", cell ") + nb::str(std::to_string(cell).c_str());
    error.attr("lineno") = nb::int_(line);
    // The column and the text of the line are the same in the cell as in the joined source, so
    // they are copied as they are; only line numbers need translating.
    for (const char *name : {"offset", "text", "end_offset"}) error.attr(name) = syntax.attr(name);
    if (!syntax.attr("end_lineno").is_none())
        error.attr("end_lineno") = nb::int_(line) + (syntax.attr("end_lineno") - syntax.attr("lineno"));
    // PyException_SetCause takes over the reference it is given, as does PyErr_SetRaisedException
    // below. The extra reference made here is the one handed over; without it `failure` would be
    // released once too often.
    PyException_SetCause(error.ptr(), nb::borrow(failure).release().ptr());
    PyErr_SetRaisedException(error.release().ptr());
    throw nb::python_error();
}

nb::object scan_file(nb::handle code_scanner, nb::handle path) {
    // A path that names no file would read as empty source and "succeed" with nothing.
    nb::object os = os_();
    // Asked before the check for a file, so that a directory is reported as a directory; the next
    // test alone would call it missing.
    if (PyUnicode_Check(path.ptr()) && ql::truth(os.attr("path").attr("isdir")(path)))
        ql::raise_os_error(EISDIR, path);
    if (!PyUnicode_Check(path.ptr()) || !ql::truth(os.attr("path").attr("isfile")(path)))
        ql::raise_os_error(ENOENT, path);
    // Has to come before the source is read, because get_file_source gives empty text for a file
    // it cannot decode.
    check_decodable(path);
    nb::dict globals;
    // The scanner receives the path as `__file__`, the name under which a script finds its own
    // location.
    globals["__file__"] = path;
    if (!is_notebook(path)) {
        nb::object source = get_file_source(path);
        return code_scanner.attr("scan_code")(nb::arg("code_str").none() = source,
                                              nb::arg("scan_globals").none() = globals);
    }
    // The notebook is read once, for its source and for telling a parse failure's cell.
    auto cells = notebook_cells(path);
    nb::object source = joined_cells(cells);
    try {
        return code_scanner.attr("scan_code")(nb::arg("code_str").none() = source,
                                              nb::arg("scan_globals").none() = globals);
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        nb::object syntax = syntax_error_in(e.value());
        // Without a syntax error, or with one that has no line number, there is no cell to name.
        // The scanner's own failure then goes on unchanged.
        if (syntax.is_none() || !PyLong_Check(nb::object(syntax.attr("lineno")).ptr())) throw;
        raise_in_cells(path, CellLines(cells), e.value(), syntax);
    }
}

// Makes one record for each pair of candidate state and recommended test, so a state with three
// recommendations gives three records with the same line and code. A state without recommendations
// gives none, and no states at all give an empty list.
nb::list generate_recommendations(nb::handle repository, nb::handle scan_results) {
    nb::list records;
    nb::object uuid4 = S.uuid().attr("uuid4");
    for (nb::handle state : scan_results.attr("candidate_test_states")) {
        nb::object configs = repository.attr("recommend")(state);
        for (nb::handle cfg : configs) {
            nb::object line_no = state.attr("line_no");
            nb::dict rec;
            rec["quor_api"] = nb::str("quor.") + ql::to_str(cfg.attr("alias"));
            rec["description"] = cfg.attr("description");
            rec["code_line"] = nb::str("Line {}: {}").format(line_no, state.attr("node").attr("as_string")());
            rec["line_no"] = line_no;
            // The alias alone would repeat when the same test is recommended for several states.
            // The random UUID after it makes each record its own id.
            rec["test_id"] = nb::str("{}__{}").format(cfg.attr("alias"), uuid4());
            rec["content"] = cfg.attr("to_dict")();
            rec["rank"] = cfg.attr("get_test_rank")(scan_results);
            records.append(rec);
        }
    }
    nb::object key = S.operator_().attr("itemgetter")("rank");
    // Sorted once over all states, lowest rank first. Python's sort is stable, so records of equal
    // rank keep the order in which the scan gave them. The ranks must be comparable with one
    // another.
    records.attr("sort")(nb::arg("key").none() = key);
    return records;
}

// ---------------------------------------------------------------- tests and RCA

nb::object entity_test() { return S.test_config().attr("EntityTest"); }
nb::object storage_class() {
    return S.storage_test_logs().attr("SQLiteStorageTestLogs");
}
nb::object runner_class() { return S.runners().attr("QuorV1ContextAwareRunner"); }

nb::object run_test(nb::handle scan_results, nb::handle rca_recommender, nb::handle line_number,
                    nb::handle test_config, nb::handle telemetry) {
    // Written into the caller's dictionary, over any version that came with the request, and
    // before validation so that the model sees it. run_rca does the same, and the two must agree
    // for one configuration to be read alike in both.
    test_config[nb::str("version")] = nb::str("2.0.0");
    nb::object cfg = entity_test().attr("model_validate")(test_config);
    nb::object storage = storage_class()();
    nb::object runner = runner_class()(nb::arg("code_scan_results").none() = scan_results,
                                       nb::arg("rca_recommender").none() = rca_recommender,
                                       nb::arg("telemetry").none() = telemetry);
    nb::object result = runner.attr("run")(nb::arg("test_config").none() = cfg, nb::arg("line_no").none() = line_number,
                                           nb::arg("logs_storage").none() = storage);
    // Going through the result's own JSON text and back leaves plain dictionaries, lists, texts
    // and numbers, which can be put into a reply without a further conversion.
    return S.json().attr("loads")(result.attr("to_json")());
}

nb::object run_rca(nb::handle scan_results, nb::handle test_config, nb::handle rca_config) {
    test_config[nb::str("version")] = nb::str("2.0.0");
    nb::object entities = S.rca_config.get();
    // Both configurations are validated before the runner is touched, so a malformed request fails
    // without starting an analysis.
    nb::object rca = entities.attr("RCAConfig").attr("model_validate")(rca_config);
    nb::object cfg = entity_test().attr("model_validate")(test_config);
    // The analysis works on the test as bound to the scan, not on the bare configuration. The same
    // scan result is passed once more to the runner below.
    nb::object context = entities.attr("QuorTestContext").attr("from_test")(
        nb::arg("test_config").none() = cfg, nb::arg("scan_results").none() = scan_results);
    nb::object runner = S.quor_rca_runner().attr("QuorLineageRCARunner");
    return runner.attr("run")(nb::arg("rca_config").none() = rca, nb::arg("test_context").none() = context,
                              nb::arg("code_scanner_result").none() = scan_results);
}

// Turns the results into data that can be sent: the entries as a dictionary, and beside it
// whatever `interpret` returns, handed on as it is.
nb::tuple format_rca_results(nb::handle rca_results) {
    nb::dict per_entry;
    nb::object loads = S.json().attr("loads");
    for (nb::handle kv : rca_results.attr("results").attr("items")()) {
        nb::object key = kv[0];
        // Each key is a sequence whose first two parts make the name: ("mean", "col") becomes
        // "mean - col". JSON objects need text keys, so the pair itself could not be sent.
        nb::object name = nb::str("{} - {}").format(key[0], key[1]);
        per_entry[name] = loads(kv[1].attr("to_json")());
    }
    nb::dict wrapped;
    wrapped["result"] = per_entry;
    return nb::make_tuple(wrapped, rca_results.attr("interpret")());
}

// Runs recommended tests directly, without the daemon's request handling. A repository, runner or
// RCA recommender given as None is replaced by a default built for this call. The RCA recommender
// matters only when the runner is built here, because a given runner is used as it is.
nb::list run_tests_flat(nb::handle scan_results, nb::handle repository, nb::handle runner, nb::handle rca_repo,
                        nb::handle max_tests, nb::handle telemetry) {
    nb::object repo = repository.is_none() ? default_test_recommender_repo_factory() : nb::borrow(repository);
    nb::object rca = rca_repo.is_none() ? default_rca_recommender_repo_factory() : nb::borrow(rca_repo);
    nb::object run = runner.is_none()
                         ? runner_class()(nb::arg("code_scan_results").none() = scan_results,
                                          nb::arg("rca_recommender").none() = rca, nb::arg("telemetry").none() = telemetry)
                         : nb::borrow(runner);
    nb::list out;
    for (nb::handle state : scan_results.attr("candidate_test_states")) {
        nb::object configs = repo.attr("recommend")(state);
        // The limit holds for each state, not for the whole run: with 15 and three states, up to
        // 45 tests run. None as the limit keeps all recommendations.
        nb::object kept = configs[nb::slice(nb::none(), max_tests, nb::none())];
        // The runner gets the configuration alone, without the line number and log storage that
        // run_test passes. A test that raises ends the whole run, and the results gathered so far
        // are not returned.
        for (nb::handle cfg : kept) out.append(run.attr("run")(cfg));
    }
    return out;
}

// ---------------------------------------------------------------- LLM settings

nb::object get_or_create_dotenv() {
    // The per-user data folder that also holds the engine database and the login store.
    nb::object folder = S.pathlib().attr("Path")(quor::user_data_dir());
    nb::object file = folder / nb::str(".env");
    try {
        // Creates missing parent folders and accepts an existing one, so a repeated call does no
        // harm.
        folder.attr("mkdir")(nb::arg("parents").none() = true, nb::arg("exist_ok").none() = true);
        if (!ql::truth(file.attr("exists")())) {
            // The file holds provider keys: readable by its owner only.
            nb::object os = os_();
            // O_EXCL makes the call fail if something has appeared under this name since the check
            // above, instead of opening it. The file is thereby one created here with the mode
            // below. A file that already existed keeps the permissions it has.
            nb::object flags = os.attr("O_WRONLY") | os.attr("O_CREAT") | os.attr("O_EXCL");
            nb::object fd = os.attr("open")(file, flags, 0600);
            // Only an empty file is wanted. The descriptor is closed at once and the settings are
            // written elsewhere, by path.
            os.attr("close")(fd);
            output(".env file created at " + ql::text(file));
        }
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        std::string msg = "Unable to create .env file automatically. Please try creating a .env file at location: " +
                          ql::text(folder);
        // The system's own words (a read-only folder, a path through a file)
        // go with it as its cause, so that the report says why.
        ql::raise_from(PyExc_Exception, msg, e.value());
    }
    return file;
}

// The reply goes to every subscriber of an unauthenticated socket, and the
// extension that set the key does not need it back: it learns that a key is
// set, and which one, from its last four characters; a key too short to hide
// most of shows none. No key is false.
nb::object masked_key(nb::handle key) {
    // Both an unset variable and one set to nothing count as no key, and the reply then carries
    // false instead of a text.
    if (!PyUnicode_Check(key.ptr()) || PyUnicode_GET_LENGTH(key.ptr()) == 0) return nb::bool_(false);
    Py_ssize_t n = PyUnicode_GET_LENGTH(key.ptr());
    // Sixteen characters is the shortest key of which a part is shown, so at least twelve stay
    // hidden. A key of 20 characters ending in "wxyz" gives "****wxyz"; one of 15 gives "****".
    // The asterisks are a fixed four, so the length is not given away.
    if (n < 16) return nb::str("****");
    nb::object tail = nb::steal(PyUnicode_Substring(key.ptr(), n - 4, n));
    if (!tail.is_valid()) throw nb::python_error();
    return nb::str("****") + tail;
}

void publish_llm_info(nb::handle publisher) {
    nb::object agent;
    try {
        agent = code_fix_agent();
    } catch (nb::python_error &e) {
        // An agent that cannot be built from the settings is no agent: the
        // reply says so instead of leaving the request without one.
        if (!is_ordinary(e)) throw;
        logger().attr("warning")("The code-fix agent cannot be built: %s", nb::str(e.value()));
        agent = nb::none();
    }
    nb::dict msg;
    msg["type"] = nb::str("llm_enabled");
    if (agent.is_none()) {
        // Both branches fill the same three fields, with false for what is missing, so a
        // subscriber can read each of them without first checking that it is there.
        msg["llm_enabled"] = nb::bool_(false);
        msg["llm_provider"] = nb::bool_(false);
        msg["llm_key"] = nb::bool_(false);
    } else {
        msg["llm_enabled"] = nb::bool_(true);
        msg["llm_provider"] = agent.attr("get_provider_name")();
        // Derives the variable's name from the provider's: "example" gives EXAMPLE_API_KEY. The
        // reply can say that the agent is enabled and still carry false for the key, when this
        // variable is not set.
        nb::object var = nb::str("{}_API_KEY").format(agent.attr("get_provider_name")().attr("upper")());
        msg["llm_key"] = masked_key(os_().attr("environ").attr("get")(var, nb::none()));
    }
    publish_json(msg, publisher);
}

// ---------------------------------------------------------------- dashboard relay

nb::object session_key_of(nb::handle telemetry) {
    nb::object key = nb::getattr(telemetry, "_session_key", nb::none());
    if (key.is_none() || !ql::truth(key)) key = telemetry.attr("get_session_key")();
    return key;
}

void send_error_report(nb::handle telemetry, nb::handle record) {
    try {
        // Getting the key may itself involve the network, so it lies inside the `try` as well. A
        // failure here ends on the report thread, where no caller could handle it, and is
        // therefore only logged.
        nb::object key = session_key_of(telemetry);
        S.http_client()
            .attr("send_error_to_dashboard")(nb::arg("error_data").none() = record, nb::arg("session_key").none() = key);
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        logger().attr("info")("Unable to report an error to the dashboard: %s", nb::str(e.value()));
    }
}

// The report threads still running. A report thread must end before the
// interpreter finalises: one still inside the native sender then would be
// torn down mid-call and end the process. So the first report registers an
// exit handler that waits for them, bounded by what the sender may take (a
// login and a post, each within the dashboard client's time-out).
nb::list pending_reports(nb::handle module) {
    nb::object held = nb::getattr(module, "_pending_reports", nb::none());
    // Callers must change this list in place. join_pending_reports finds it again through the
    // module attribute, so a different list put together elsewhere would not be waited for.
    if (PyList_Check(held.ptr())) return ql::checked<nb::list>(held, "_pending_reports");
    nb::list fresh;
    nb::setattr(module, "_pending_reports", fresh);
    // Registered together with the creation of the list, so later reports that find the list do
    // not register the handler again.
    S.atexit().attr("register")(module.attr("_join_pending_reports"));
    return fresh;
}

void join_pending_reports() {
    nb::object module = nb::module_::import_(kMod);
    nb::object held = nb::getattr(module, "_pending_reports", nb::none());
    if (!PyList_Check(held.ptr())) return;
    nb::object clock = S.time().attr("monotonic");
    // Used when the client's time-out cannot be read. The handler runs while the interpreter is
    // shutting down, and it should still wait for a bounded time then.
    double budget = 10.0;
    try {
        // Two network calls and one second to spare: a time-out of 5 gives 11 seconds.
        budget = 2.0 * ql::to_double(S.http_client().attr("TIMEOUT")) + 1.0;
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
    }
    // One deadline for all threads together, so several slow reports do not add up their waits.
    // With 11 seconds, a first thread that takes 8 leaves 3 for the next. The monotonic clock is
    // not moved by a change of the system time.
    const double deadline = ql::to_double(clock()) + budget;
    for (nb::handle thread : nb::list(held)) {
        const double left = deadline - ql::to_double(clock());
        // Once the time is used up, the remaining threads are left as they are and the exit goes
        // on.
        if (left <= 0) break;
        thread.attr("join")(left);
    }
}

// Prepares the record and starts the thread; send_error_report does the sending. The failures
// caught here are those of the preparation, such as a telemetry object without an id or a thread
// that cannot start.
void log_error_to_dashboard(nb::handle telemetry, nb::handle error_msg, nb::handle event_type, nb::handle label) {
    // Reports come from inside failure paths: they must neither raise nor hold the
    // daemon for the dashboard's time-outs, so the network part runs on its own
    // thread, which the interpreter's exit waits for (pending_reports).
    if (telemetry.is_none()) return;
    try {
        nb::dict record;
        // The ids are turned into text now, on the calling thread, so the record does not hold
        // objects that the JSON encoder could not write.
        record["userId"] = ql::to_str(telemetry.attr("user_id"));
        record["sessionId"] = ql::to_str(telemetry.attr("session_id"));
        record["errorMessage"] = error_msg;
        record["eventType"] = event_type;
        record["label"] = label;
        nb::object sender = S._send_error_report.get();
        // The sender's HTTP library is loaded here, on the daemon's own
        // thread: loaded on the report thread it would change the process
        // (warning filters, modules) at any moment, also while a scanned
        // script runs or between two requests that compare the process.
        S.requests.get();
        // A daemon thread, because Python waits without limit at exit for those that are not. The
        // wait with a deadline in join_pending_reports takes the place of that.
        nb::object thread = S.threading().attr("Thread")(
            nb::arg("target").none() = sender, nb::arg("args").none() = nb::make_tuple(telemetry, record),
            nb::arg("name").none() = "quor-dashboard-error", nb::arg("daemon").none() = true);
        nb::list pending = pending_reports(nb::module_::import_(kMod));
        nb::list running;
        for (nb::handle t : pending)
            if (ql::truth(t.attr("is_alive")())) running.append(t);
        // Drops the finished threads, so the list does not grow with each error of a long session.
        // The contents are replaced and not the list, since the module attribute refers to this
        // very object.
        PyList_SetSlice(pending.ptr(), 0, PY_SSIZE_T_MAX, running.ptr());
        // Started before it is listed. Joining a thread that was never started raises
        // RuntimeError, so a failed start must not leave an entry behind for the exit handler.
        thread.attr("start")();
        pending.append(thread);
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        logger().attr("info")("Unable to report an error to the dashboard: %s", nb::str(e.value()));
    }
}

void send_stored_telemetry_to_dashboard(nb::handle telemetry) {
    try {
        nb::object events = telemetry.attr("select_all")();
        // With nothing stored, no session key is requested and no request is made.
        if (nb::len(events) == 0) return;
        nb::object key = session_key_of(telemetry);
        nb::list metrics;
        for (nb::handle ev : events) metrics.append(ev.attr("to_json")());
        nb::object response = S.http_client()
                                  .attr("send_user_telemetry_to_dashboard")(nb::arg("metrics").none() = metrics,
                                                                            nb::arg("session_key").none() = key);
        // Comes after the sending on purpose. If that raises, control goes to the handler below,
        // the stored events stay, and the next call sends them again.
        telemetry.attr("delete_all")();
        logger().attr("info")(nb::str(response));
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        logger().attr("info")(nb::str(e.value()));
    }
}

// ---------------------------------------------------------------- test logs

// A filter value in the forms that the daemon's own replies carry: a log's
// JSON gives run ids as Ascii85 text and times as ISO text, a test result gives
// the run id as UUID text and times as "DDMMYYYYHHMMSS" in UTC. The store
// compares bytes and time stamps, so each is turned back into those (a time
// with an offset is read in UTC, as stored). A value in neither form is
// refused with the filter's name and what it needs: compared as given it would
// select nothing, or fail in the store's own words.
[[noreturn]] void refuse_filter(const std::string &key, const std::string &needs) {
    std::string msg = "The filter '" + key + "' needs " + needs;
    throw nb::value_error(msg.c_str());
}

nb::object run_id_value(const std::string &key, nb::handle value) {
    if (value.is_none()) return nb::none();  // compares as IS NULL
    const char *needs = "a run id: UUID text, or the Ascii85 text of a stored log's run_id";
    if (!PyUnicode_Check(value.ptr())) refuse_filter(key, needs);
    try {
        // UUID text is tried first, and the two forms cannot be confused: a UUID needs 32
        // hexadecimal digits, while 16 bytes in Ascii85 take at most 20 characters.
        return S.uuid().attr("UUID")(value).attr("bytes");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError)) throw;
    }
    nb::object bytes;
    try {
        bytes = S.base64().attr("a85decode")(value);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        refuse_filter(key, needs);
    }
    // Ascii85 decodes many short texts without complaint, so a mistyped id can come through as
    // bytes of some other length. The length tells those apart from a run id.
    if (nb::len(bytes) != 16) refuse_filter(key, needs);  // a run id is a UUID's 16 bytes
    return bytes;
}

// A time; `whole_second` tells whether it came in the protocol's
// "DDMMYYYYHHMMSS", which names a whole second.
nb::object time_value(const std::string &key, nb::handle value, bool &whole_second) {
    // Set at the start, so that a flag left over from an earlier value cannot be read as belonging
    // to this one.
    whole_second = false;
    if (value.is_none()) return nb::none();
    const char *needs = "a time: ISO text, or DDMMYYYYHHMMSS in UTC as a test result gives it";
    if (!PyUnicode_Check(value.ptr())) refuse_filter(key, needs);
    nb::object dt = S.datetime.get();
    nb::object utc = dt.attr("timezone").attr("utc");
    std::string text = nb::cast<std::string>(value);
    try {
        // Exactly 14 digits are read as day, month, year and time; everything else goes to the ISO
        // reader. "01022024093000" is 1 February 2024, 09:30:00.
        if (text.size() == 14 && text.find_first_not_of("0123456789") == std::string::npos) {
            whole_second = true;
            // `strptime` returns a time without a zone. `replace` marks it as UTC without moving
            // the clock, which is right because the digits already are UTC.
            return dt.attr("datetime").attr("strptime")(value, "%d%m%Y%H%M%S").attr("replace")(nb::arg("tzinfo") = utc);
        }
        nb::object when = dt.attr("datetime").attr("fromisoformat")(value);
        // Converts only a time that names an offset: "2024-02-01T10:30:00+01:00" becomes 09:30
        // UTC. An ISO time without one is passed on without a zone, since `astimezone` would take
        // it for local time and shift it.
        if (!when.attr("tzinfo").is_none()) when = when.attr("astimezone")(utc);
        return when;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        refuse_filter(key, needs);
    }
}

// The last microsecond of the second a whole-second time names.
nb::object end_of_second(nb::handle when) {
    // 09:30:00 becomes 09:30:00.999999, the last moment that a datetime can hold within that
    // second.
    nb::object delta = S.datetime().attr("timedelta")(nb::arg("microseconds") = 999999);
    return nb::borrow(when) + delta;
}

// The store's filters, named for a client that sent one it does not know.
[[noreturn]] void refuse_unknown_filter(const std::string &key, nb::handle columns, nb::handle operators) {
    std::string names, ops;
    for (nb::handle c : columns) names += (names.empty() ? "" : ", ") + nb::cast<std::string>(c);
    // Each operator is shown with the underscore that a client has to type, so "eq" and "in" are
    // listed as "_eq, _in".
    for (nb::handle o : operators) ops += (ops.empty() ? "_" : ", _") + nb::cast<std::string>(o);
    std::string msg = "get() got unexpected keyword argument '" + key + "': the log store's filters are a column (" +
                      names + "), alone or followed by one of " + ops;
    throw nb::type_error(msg.c_str());
}

// The text columns compare with texts; null matches a missing value.
void check_text_filter(const std::string &key, const std::string &op, nb::handle v) {
    auto text_or_null = [](nb::handle one) { return one.is_none() || PyUnicode_Check(one.ptr()); };
    if (op == "in" || op == "between") {
        for (nb::handle one : v)
            if (!text_or_null(one))
                refuse_filter(key, std::string(op == "in" ? "a list of texts" : "a list of two texts: from and to") +
                                       ", not a list holding " + json_kind(one));
        return;
    }
    if (!text_or_null(v)) refuse_filter(key, std::string(op == "eq" ? "a text or null" : "a text") + ", not " + json_kind(v));
}

nb::dict log_filters(nb::handle query_args) {
    nb::dict kwargs;
    auto put = [&](const std::string &key, nb::handle value) {
        // Two filters can end under one name, because a whole-second equality is renamed.
        // `test_started` given as "01022024093000" becomes `test_started_between`, and if the
        // client sent that filter too, one would silently replace the other.
        if (ql::contains(kwargs, key.c_str())) {
            std::string msg = "The filters on '" + key.substr(0, key.rfind('_')) +
                              "' overlap: a time given as DDMMYYYYHHMMSS names a whole second, so it is "
                              "compared as '" + key + "'; give one filter for that column";
            throw nb::value_error(msg.c_str());
        }
        kwargs[key.c_str()] = value;
    };
    // The permitted names come from the table and from the store's own operators, so a new column
    // or operator is accepted without a change here. Its values pass unconverted unless the column
    // is also named in the branches below.
    nb::object columns = S.model_test().attr("ModelTestLogs").attr("__table__").attr("columns").attr("keys")();
    nb::object operators = storage_class().attr("operator_map");
    for (auto [k, v] : ql::checked<nb::dict>(ql::builtin("dict")(query_args), "dict()")) {
        // A key that is not text becomes an empty name, which matches no column, so it is refused
        // below like any other unknown filter.
        std::string key = PyUnicode_Check(k.ptr()) ? nb::cast<std::string>(k) : std::string();
        std::string column, op;
        for (nb::handle c : columns) {
            std::string name = nb::cast<std::string>(c);
            // An exact name wins wherever the column stands in the order. If there were columns
            // `run` and `run_id`, the key `run_id` would first look like `run` with the operator
            // "id", and this line would then correct it. A bare column name means equality.
            if (key == name) column = name, op = "eq";
            else if (key.rfind(name + "_", 0) == 0 && column.empty()) column = name, op = key.substr(name.size() + 1);
        }
        if (column.empty() || !ql::contains(operators, op.c_str())) refuse_unknown_filter(key, columns, operators);
        // The shapes that the list operators need; other filters take one value.
        bool listed = PyList_Check(v.ptr()) || PyTuple_Check(v.ptr());
        // The shape is settled before any branch below takes the value apart, since they index and
        // iterate it without looking again.
        if (op == "between" && (!listed || nb::len(v) != 2)) refuse_filter(key, "a list of two values: from and to");
        if (op == "in" && !listed) refuse_filter(key, "a list of values");
        // Only equality reads null (as a missing value); an order has nothing to compare it with.
        if (v.is_none() && op != "eq") refuse_filter(key, "a value to compare with, not null");
        if (column == "test_name" || column == "project" || column == "pipeline") {
            check_text_filter(key, op, v);
            kwargs[k] = nb::borrow(v);
            continue;
        }
        if (column == "run_id") {
            if (!listed) {
                // Null is possible here only for equality, as the check above has refused it for
                // the other operators; run_id_value hands it on as None.
                kwargs[k] = run_id_value(key, v);
                continue;
            }
            nb::list out;
            for (nb::handle one : v) out.append(run_id_value(key, one));
            kwargs[k] = out;
            continue;
        }
        if (column != "test_started" && column != "test_finished") {
            kwargs[k] = nb::borrow(v);
            continue;
        }
        // Stored times keep their microseconds while a test result's times are
        // whole seconds: such a time means its whole second, so that a log is
        // found by the times its own test result gives.
        bool whole = false;
        if (op == "between") {
            bool whole_to = false;
            nb::object from = time_value(key, nb::borrow(v)[0], whole);
            nb::object to = time_value(key, nb::borrow(v)[1], whole_to);
            // The range includes its last second whole. From and to both given as 09:30:00 in
            // digits cover 09:30:00.000000 to 09:30:00.999999. The lower end needs no change,
            // because it already is the start of its second.
            if (whole_to && !to.is_none()) to = end_of_second(to);
            put(key, nb::make_tuple(from, to));
        } else if (op == "in") {
            nb::list out;
            for (nb::handle one : v) out.append(time_value(key, one, whole));
            put(key, out);
        } else if (listed) {
            refuse_filter(key, "one time, not a list");
        } else {
            nb::object when = time_value(key, v, whole);
            // "ge" and "lt" cut at the start of the named second, which is the value as it stands.
            // An ISO time is an exact moment and is not widened either.
            if (!whole || when.is_none() || op == "ge" || op == "lt") put(key, when);
            else if (op == "le" || op == "gt") put(key, end_of_second(when));
            else if (op == "eq") put(column + "_between", nb::make_tuple(when, end_of_second(when)));
            else put(key, when);  // an operator the store refuses by name
        }
    }
    return kwargs;
}

void publish_logs(nb::handle query_args, nb::handle publisher) {
    nb::object storage = storage_class()();
    nb::dict reply;
    reply["type"] = nb::str("test_logs");
    nb::dict kwargs = log_filters(query_args);
    // The filters are passed as keyword arguments, so the store sees the names built by
    // log_filters. If a filter is refused there, the error leaves this function before the store
    // is read, and nothing is published.
    nb::object logs = storage.attr("get")(**kwargs);
    nb::list result;
    for (nb::handle log : logs) result.append(log.attr("to_json")());
    // When no log matches, the reply still goes out, with an empty list, so the requester is not
    // left waiting.
    reply["result"] = result;
    publish_json(reply, publisher);
}

// The socket roles the handlers are written against.
void add_json_protocols(nb::module_ &m) {
    nb::object Protocol = imp("typing").attr("Protocol");

    std::vector<Param> send_params = {Param{"self"}, Param{"obj", ql::Kind::PositionalOrKeyword, nb::object(), nb::str("Any")},
                                      Param{"flags", ql::Kind::PositionalOrKeyword, nb::int_(0), nb::str("int")},
                                      Param{"kwargs", ql::Kind::VarKeyword, nb::object(), nb::str("Any")}};
    m.attr("SendJsonProtocol") = ql::Class("SendJsonProtocol", m)
                                     .bases({Protocol})
                                     .doc("Protocol for objects that can send JSON-serializable dictionaries.")
                                     .attr("send_json", quor::typed::protocol_member(kUtils, "SendJsonProtocol.send_json", send_params, nb::none(),
                                                                                      "Sends `obj` as one JSON message."))
                                     .build();
    std::vector<Param> recv_params = {Param{"self"}, Param{"flags", ql::Kind::PositionalOrKeyword, nb::int_(0), nb::str("int")},
                                      Param{"kwargs", ql::Kind::VarKeyword, nb::object(), nb::str("Any")}};
    m.attr("ReceiveJsonProtocol") = ql::Class("ReceiveJsonProtocol", m)
                                        .bases({Protocol})
                                        .doc("Protocol for objects that can receive JSON objects")
                                        .attr("recv_json", quor::typed::protocol_member(kUtils, "ReceiveJsonProtocol.recv_json", recv_params, nb::str("Any"),
                                                                                         "Receives one JSON message and returns its object."))
                                        .build();
}

// The context managers that run the user's code from its project folder.
void add_directory_guards(nb::module_ &m) {
    // Building the guard only records its arguments. The directory and `sys.path` change on
    // entering, so a guard that is created and not entered has no effect.
    nb::object ws_cls = ql::Class("_ProjectWorkspace", m)
                            .method("__init__",
                                    [](nb::handle self, nb::handle filename, nb::handle ws) {
                                        nb::setattr(self, "filename", filename);
                                        nb::setattr(self, "workspace_folder", ws);
                                    },
                                    nb::arg("self").none(), nb::arg("filename").none(), nb::arg("workspace_folder").none() = nb::none())
                            .method("__enter__", &workspace_enter, nb::arg("self").none())
                            .method("__exit__", &workspace_exit, nb::arg("self").none(), nb::arg("exc_type").none() = nb::none(),
                                    nb::arg("exc_value").none() = nb::none(), nb::arg("traceback").none() = nb::none())
                            .build();
    m.attr("_ProjectWorkspace") = ws_cls;
    // The function holds on to the class it was built with. Setting another class on the module's
    // `_ProjectWorkspace` attribute does not change what it returns; the same goes for
    // `working_directory` below.
    ql::def(m, "chdir_project_workspace", [ws_cls](nb::handle filename, nb::handle ws) { return ws_cls(filename, ws); }, nb::arg("filename").none(),
        nb::arg("workspace_folder").none() = nb::none(),
        daemon_hints({{"return", nb::str("ContextManager[None]")}}),
        "Returns a context manager that runs the user's code from its project folder: the workspace folder when "
        "it holds the file, else the file's own folder, put on `sys.path` while it runs.");
    nb::object wd_cls = ql::Class("_WorkingDirectory", m)
                            .method("__init__", [](nb::handle self, nb::handle path) { nb::setattr(self, "path", path); },
                                    nb::arg("self").none(), nb::arg("path").none())
                            .method("__enter__", &working_enter, nb::arg("self").none())
                            .method("__exit__", &working_exit, nb::arg("self").none(), nb::arg("exc_type").none() = nb::none(),
                                    nb::arg("exc_value").none() = nb::none(), nb::arg("traceback").none() = nb::none())
                            .build();
    m.attr("_WorkingDirectory") = wd_cls;
    ql::def(m, "working_directory", [wd_cls](nb::handle path) { return wd_cls(path); }, nb::arg("path").none(),
            daemon_hints({{"return", nb::str("ContextManager[None]")}}),
            "Returns a context manager that makes `path` the working directory and the first entry of `sys.path` "
            "while it runs.");
}

}  // namespace

QL_MODULE("quor_lumbrel.engine.daemons.utils", m) {
    nb::object none = nb::none();
    add_json_protocols(m);

    m.attr("logger") = logger();
    ql::def(m, "publish_json", &publish_json, nb::arg("adict").none(), nb::arg("publisher").none(), daemon_hints({{"return", nb::none()}}));
    m.attr("publish_json").attr("__doc__") = "Publish a dictionary as a JSON message using a ZeroMQ socket.";
    ql::def(m, "publish_pong_message", &publish_pong_message, nb::arg("publisher").none(),
            "Publishes the `pong` reply to a `ping`.", daemon_hints({{"return", nb::none()}}));
    ql::def(m, "output", &output_text, nb::arg("text").none(), daemon_hints({{"return", nb::none()}}));
    m.attr("output").attr("__doc__") = "Write the given text to the standard output followed by a newline.";
    ql::def(m, "get_value_from_json", &get_value_from_json,
                                             nb::arg("payload").none(), nb::arg("section").none(), nb::arg("key").none(),
                                             daemon_hints({{"return", nb::str("Any")}}));
    m.attr("get_value_from_json").attr("__doc__") =
        "Get the value specified by the key from a JSON payload (as a dictionary).";

    // The function object is kept because DaemonContext takes it as a default argument, so the
    // factories have to be defined before the class. The default is bound when the class is built;
    // replacing the module attribute later does not alter it.
    nb::object scanner_factory = ql::def(m, "default_code_scanner_factory", &default_code_scanner_factory, nb::arg("telemetry").none(),
                                             "Returns the daemon's code scanner, reporting to `telemetry`.",
                                             daemon_hints({{"return", nb::str("quor_lumbrel.engine.implementations.scanner.code_scanner.DebuggerCodeScanner")}}));
    nb::object repo_factory = takes_nothing(ql::def(m, "default_test_recommender_repo_factory", &default_test_recommender_repo_factory,
                                                    "Returns the test recommender repository of every test recommender over "
                                                    "the configured test pool.",
                                                    daemon_hints({{"return", nb::str("quor_lumbrel.engine.implementations.test_recommenders.recommender_repository.RecommenderRepository")}})));
    nb::object rca_factory = takes_nothing(ql::def(m, "default_rca_recommender_repo_factory", &default_rca_recommender_repo_factory,
                                                   "Returns the daemon's root-cause-analysis recommender.",
                                                   daemon_hints({{"return", nb::str("quor_lumbrel.engine.implementations.rca.quor_rca_recommender.QuorRCARecommender")}})));
    takes_nothing(ql::def(m, "get_all_recommenders", &get_all_recommenders,
                          "Returns every test recommender class the test recommenders package exports.",
                          daemon_hints({{"return", nb::str("list[type[quor_lumbrel.engine.interfaces.test_recommenders.base_test_recommender.BaseTestRecommender]]")}})));

    // The properties for scan and test results return the context's own dictionaries, so what a
    // handler puts into them is there for the next request. Unlike the three services, `llm_agent`
    // is not kept here: each access asks the provider again.
    m.attr("DaemonContext") =
        ql::Class("DaemonContext", m)
            .doc("What the daemon keeps between requests: the publisher, the telemetry, the scan and test results "
                 "and the services, each built by its factory on first use.")
            .method("__init__", &ctx_init, nb::arg("self").none(), nb::arg("publisher").none(), nb::arg("telemetry").none(),
                    nb::arg("code_scanner_factory").none() = scanner_factory,
                    nb::arg("test_recommender_factory").none() = repo_factory,
                    nb::arg("rca_recommender_factory").none() = rca_factory,
                    daemon_hints({{"code_scanner_factory", nb::str("Callable[[quor_lumbrel.engine.telemetry.base_telemetry.BaseTelemetry | None], quor_lumbrel.engine.interfaces.scanner.code_scanner.AbstractCodeScanner]")},
                                  {"test_recommender_factory", nb::str("Callable[[], quor_lumbrel.engine.implementations.test_recommenders.recommender_repository.RecommenderRepository]")},
                                  {"rca_recommender_factory", nb::str("Callable[[], quor_lumbrel.engine.interfaces.rca.abstract_rca_recommender.AbstractRCARecommender]")},
                                  {"return", nb::none()}}))
            .property("code_scanner",
                      [](nb::handle self) { return lazy(self, "_code_scanner", "_code_scanner_factory", true); },
                      ql::docstring{"The code scanner, built on first use."},
                      ql::hints({{"return", nb::str("quor_lumbrel.engine.interfaces.scanner.code_scanner.AbstractCodeScanner")}}))
            .property("scan_results", [](nb::handle self) { return nb::getattr(self, "_scan_results"); },
                      ql::docstring{"The latest scan result of each file, by path."},
                      ql::hints({{"return", nb::str("dict[str, quor_lumbrel.engine.interfaces.scanner.scan_results.AbstractCodeScannerResult]")}}))
            .property("test_results", [](nb::handle self) { return nb::getattr(self, "_test_results"); },
                      ql::docstring{"The result of each test run, by test id."},
                      ql::hints({{"return", nb::str("dict[str, dict[str, Any]]")}}))
            .property("recommender_repository",
                      [](nb::handle self) {
                          // The last argument says whether the factory receives the telemetry.
                          // Only the scanner's does; the other two are called without arguments.
                          return lazy(self, "_recommender_repository", "_test_recommender_factory", false);
                      },
                      ql::docstring{"The test recommender repository, built on first use."},
                      ql::hints({{"return", nb::str("quor_lumbrel.engine.implementations.test_recommenders.recommender_repository.RecommenderRepository")}}))
            .property("rca_recommender",
                      [](nb::handle self) { return lazy(self, "_rca_recommender", "_rca_factory", false); },
                      ql::docstring{"The root-cause-analysis recommender, built on first use."},
                      ql::hints({{"return", nb::str("quor_lumbrel.engine.interfaces.rca.abstract_rca_recommender.AbstractRCARecommender")}}))
            .property("llm_agent", [](nb::handle) { return code_fix_agent(); },
                      ql::docstring{"The code-fix agent, or None while the agents are not installed."},
                      ql::hints({{"return", nb::str("quor_lumbrel.agent.code_fix_base_agent.AbstractCodeFixAgent | None")}}))
            .method("add_polling_callback", &ctx_add_callback, nb::arg("self").none(), nb::arg("callback").none(),
                    "Adds a callback that the daemon calls with the context between requests.", daemon_hints({{"callback", nb::str("Callable[[DaemonContext], object]")}, {"return", nb::none()}}))
            .method("remove_polling_callback", &ctx_remove_callback, nb::arg("self").none(), nb::arg("callback").none(),
                    "Removes a polling callback; one not added is ignored.", daemon_hints({{"callback", nb::str("Callable[[DaemonContext], object]")}, {"return", nb::none()}}))
            .method("run_polling_callbacks", &ctx_run_callbacks, nb::arg("self").none(),
                    "Calls every polling callback with the context, over a copy of the list so that one may "
                    "remove itself.", daemon_hints({{"return", nb::none()}}))
            .build();

    ql::def(m, "get_file_source", &get_file_source, nb::arg("path").none(), daemon_hints({{"return", nb::str("str")}}));
    m.attr("get_file_source").attr("__doc__") = "Get source code from a file either Python or Notebook";

    add_directory_guards(m);

    ql::def(m, "scan_file", &scan_file, nb::arg("code_scanner").none(), nb::arg("path").none(),
            "Scans the Python file or notebook at `path` and returns the scan result; raises `OSError` when the "
            "path names no file and `SyntaxError` when its source cannot be decoded.",
            daemon_hints({{"return", nb::str("quor_lumbrel.engine.interfaces.scanner.scan_results.AbstractCodeScannerResult")}}));
    ql::def(m, "generate_recommendations", &generate_recommendations, nb::arg("recommender_repository").none(),
                                                  nb::arg("scan_results").none(),
            "Returns the test recommendations for the scan's candidate states, each with a fresh test id, sorted "
            "by rank.", daemon_hints({{"return", nb::str("list[dict[str, Any]]")}}));
    ql::def(m, "run_test", &run_test, nb::arg("scan_results").none(),
                                  nb::arg("rca_recommender").none(), nb::arg("line_number").none(), nb::arg("test_config").none(),
                                  nb::arg("telemetry").none(),
            "Runs one test configuration on the scan result, stores its log and returns the result as JSON data.",
            daemon_hints({{"return", nb::str("dict[str, Any]")}}));
    ql::def(m, "run_rca", &run_rca, nb::arg("scan_results").none(), nb::arg("test_config").none(),
                                 nb::arg("rca_config").none(),
            "Runs the root-cause analysis that `rca_config` describes for the test on the scan result and "
            "returns its results.", daemon_hints({{"return", nb::str("quor_lumbrel.engine.entities.results.rca_result.RCAResults")}}));
    ql::def(m, "format_rca_results", &format_rca_results, nb::arg("rca_results").none(),
            "Returns the results of a root-cause analysis as JSON data by entry, and its interpretation.",
            daemon_hints({{"rca_results", nb::str("quor_lumbrel.engine.entities.results.rca_result.RCAResults")},
                          {"return", nb::str("tuple[dict[str, dict[str, dict[str, Any]]], str]")}}));
    ql::def(m, "run_tests", &run_tests_flat, nb::arg("scan_results").none(),
                                   nb::arg("test_recommender_repository").none() = none, nb::arg("test_runner").none() = none,
                                   nb::arg("rca_repo").none() = none, nb::arg("max_tests").none() = 15, nb::arg("telemetry").none() = none,
            "Runs up to `max_tests` recommended tests on each candidate state of the scan and returns their results.",
            daemon_hints({{"return", nb::str("list[quor_lumbrel.engine.entities.results.entity_test_result.EntityTestResult]")}}));
    takes_nothing(ql::def(m, "get_or_create_dotenv", &get_or_create_dotenv,
                          "Returns the path of the per-user `.env` that holds the language-model settings, creating "
                          "it readable by its owner only."));
    ql::def(m, "publish_llm_info", &publish_llm_info, nb::arg("publisher").none(),
            "Publishes `llm_enabled`: whether a code-fix agent is available, its provider and its API key masked "
            "to the last four characters.", daemon_hints({{"return", nb::none()}}));
    ql::def(m, "log_error_to_dashboard", &log_error_to_dashboard, nb::arg("telemetry").none(),
                 nb::arg("error_msg").none(), nb::arg("event_type").none(), nb::arg("label").none(),
            "Reports an error to the dashboard on a thread of its own; never raises, and does nothing without "
            "telemetry.", daemon_hints({{"return", nb::none()}}));
    // Has to be a module attribute under exactly this name, because pending_reports looks it up
    // there when it registers the exit handler.
    takes_nothing(ql::def(m, "_join_pending_reports", &join_pending_reports));
    ql::def(m, "_send_error_report", &send_error_report,
                                            nb::arg("telemetry").none(), nb::arg("record").none());
    ql::def(m, "send_stored_telemetry_to_dashboard", &send_stored_telemetry_to_dashboard, nb::arg("telemetry").none(),
            daemon_hints({{"return", nb::none()}}));
    m.attr("send_stored_telemetry_to_dashboard").attr("__doc__") = "Send the telemetry metrics to the dashboard.";
    ql::def(m, "publish_logs", &publish_logs, nb::arg("query_args").none(), nb::arg("publisher").none(),
            daemon_hints({{"return", nb::none()}}));
    m.attr("publish_logs").attr("__doc__") =
        "Publish logs retrieved from a SQLite storage to a specified publisher socket.";
}
