// quor_lumbrel.engine.daemons.request_handlers.handlers: one handler per
// request action. Each handler answers with JSON replies on the publisher and
// progress lines on standard output, and turns the failures of its own work
// into failure replies, so that no request ends the daemon.
#include "quor_lumbrel/engine/daemons/common.h"
#include "quor_lumbrel/settings.h"
#include "ql/checked.h"
#include "ql/convert.h"
#include "ql/raise.h"
#include "ql/state.h"
#include "quor_lumbrel/engine/entities/results/rca_frames.h"
#include "quor_lumbrel/engine/implementations/scanner/scan_guard.h"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {
// What this module calls outside itself, resolved on first use; a test replaces one by
// setting the module attribute of its name.
struct State {
    ql::Ref agent_utils{"agent_utils", "quor_lumbrel.agent.agent_utils"};
    ql::Ref authenticate{"authenticate", "quor_lumbrel.authenticate"};
    ql::Ref base_state_objects{"base_state_objects", "quor_lumbrel.engine.entities.scanner.base_state_objects"};
    ql::Ref code_fix_base_agent{"code_fix_base_agent", "quor_lumbrel.agent.code_fix_base_agent"};
    ql::Ref dotenv{"dotenv", "dotenv"};
    ql::Ref logging{"logging", "logging"};
    ql::Ref metadata{"metadata", "importlib.metadata"};
    ql::Ref os{"os", "os"};
    ql::Ref platform{"platform", "platform"};
    ql::Ref prompts{"prompts", "quor_lumbrel.agent.prompts"};
    ql::Ref sys{"sys", "sys"};
    ql::Ref gc{"gc", "gc"};
    ql::Ref CodeScannerResult{"CodeScannerResult", "quor_lumbrel.engine.implementations.scanner.scan_results",
                              "CodeScannerResult"};
    ql::Ref get_ipython{"get_ipython"};
};
ql::ModuleState<State> S("quor_lumbrel.engine.daemons.request_handlers.handlers");
}  // namespace


namespace {
namespace nb = nanobind;
using namespace quor::daemons;
using ql::Param;

const char *kMod = "quor_lumbrel.engine.daemons.request_handlers.handlers";


using ql::with;

// A scan runs the user's script; sys.exit() in it is the script's failure, not
// the daemon's end, and so is the daemon's interrupt of a script that runs on.
bool scan_failure_kind(nb::python_error &e) {
    return e.matches(PyExc_Exception) || e.matches(PyExc_SystemExit) ||
           (script_interrupted() && e.matches(PyExc_KeyboardInterrupt));
}

void publish_scan_failure(nb::handle exc, nb::handle file, nb::handle publisher) {
    output("Scan Exception: " + ql::text(file));
    publish(make_dict({{"type", nb::str("scan_failure")},
                       {"result", message_or_repr(exc)},
                       {"filename", nb::borrow(file)},
                       {"traceback", traceback_lines(exc)}}),
            publisher);
}

// Runs the RCA of a failed test on its scan result and publishes the `rca_result`.
nb::object run_and_publish_rca(nb::handle request, nb::handle result, nb::handle test_id, nb::handle path,
                               nb::handle publisher) {
    nb::object rca = utils("run_rca")(nb::arg("scan_results").none() = result,
                                      nb::arg("test_config").none() = item(request, "test_config"),
                                      nb::arg("rca_config").none() = item(request, "rca_config"));
    nb::object formatted = utils("format_rca_results")(rca);
    nb::object record = formatted[0];
    output("RCA finished on failed test : " + ql::text(test_id));
    record[nb::str("state")] = nb::str("completed");
    record[nb::str("test_id")] = test_id;
    record[nb::str("interpretation")] = formatted[1];
    record[nb::str("rca_subgraph")] = rca.attr("get_rca_data_lineage_subgraph")(nb::arg("lineage_format").none() = "json");
    publish(make_dict({{"type", nb::str("rca_result")}, {"result", record}, {"filename", nb::borrow(path)}}), publisher);
    output("RCA published on failed test : " + ql::text(test_id));
    return rca;
}

void report(nb::handle telemetry, nb::handle exc, const char *event_type, nb::handle label) {
    utils("log_error_to_dashboard")(nb::arg("telemetry").none() = telemetry, nb::arg("error_msg").none() = type_and_message(exc),
                                    nb::arg("event_type").none() = event_type, nb::arg("label").none() = label);
}

// The `alias` of the request's test configuration, or None.
nb::object alias_of(nb::handle request) {
    nb::object cfg = get(request, "test_config");
    return get(cfg, "alias");
}

std::string text_of_member(nb::handle request, const char *key) { return ql::text(get(request, key)); }

// ---------------------------------------------------------------- scan

// ---- what a scan drops
//
// A scan's states link parents and children both ways and hold the script's
// values, and a script that defines a function or a class leaves its
// namespace in a cycle with them. So what a scan request drops (the result a
// rescan replaces and the run behind it, a cell's result once answered, the
// states of a failed scan) is cyclic garbage that keeps every data frame of
// that run alive. The collector's own thresholds count objects, not bytes: a
// few large frames would wait for a full pass through several scans, and a
// full pass walks everything the process holds (a notebook's whole heap)
// whatever little the scan dropped. What was dropped is therefore found by a
// walk from it alone: the objects it reaches that nothing outside them
// holds are moved into the collector's youngest generation, and that
// generation is collected. The collector itself still decides what is
// garbage; the walk only chooses what it looks at.
//
// What was dropped also reaches values the notebook still holds (a large
// list of lists on an attribute of a dropped frame), and walking through
// them would cost as much as the full pass: the values of the notebook's
// namespace are held, and so is all they reach, so the walk never enters
// them.

// Past this many objects the walk stops growing: what it has not reached
// counts as held from outside, and is left to the collector's thresholds.
constexpr size_t kMostWalked = size_t(1) << 22;
// A leaf with more referents than this is remembered, so that it is looked
// through once however many nodes refer to it.
constexpr size_t kRememberedLeaf = 64;

// One bit per hash of an address: most addresses that a set does not hold
// are told so without a look in the set (the items of a dropped list of
// millions, against a few thousand nodes).
struct AddressFilter {
    std::vector<uint64_t> bits = std::vector<uint64_t>(size_t(1) << 12);
    static size_t bit(const PyObject *o) { return size_t((uintptr_t(o) >> 4) * 0x9E3779B97F4A7C15ull >> 46); }
    void add(const PyObject *o) { bits[bit(o) >> 6] |= uint64_t(1) << (bit(o) & 63); }
    bool maybe(const PyObject *o) const { return (bits[bit(o) >> 6] >> (bit(o) & 63)) & 1; }
};

struct DropWalk {
    // Never entered: loaded modules, their namespaces, the notebook's namespace and its values.
    std::unordered_set<PyObject *> boundary;
    PyObject *modules = nullptr;              // sys.modules (borrowed: the interpreter holds it)
    std::unordered_map<PyObject *, bool> types;  // type -> entered
    std::unordered_map<PyObject *, size_t> index;
    AddressFilter indexed;
    std::unordered_set<PyObject *> large_leaves;  // leaves of more than kRememberedLeaf referents
    AddressFilter large_leaf;
    std::vector<PyObject *> nodes;
    std::vector<Py_ssize_t> refs;  // references from outside the walk
    std::vector<char> reached;     // reachable from outside (1), or freed by reference counting (2)
    std::vector<size_t> pending;
};

// A class of a loaded module (a library's) is not entered: its methods lead
// to the library's objects, which a run never owns. The run's own classes
// (of `__main__`, or of a module no longer loaded) are.
bool entered_type(DropWalk &w, PyObject *type) {
    auto found = w.types.find(type);
    if (found != w.types.end()) return found->second;
    bool enter = false;
    if (PyType_GetFlags((PyTypeObject *)type) & Py_TPFLAGS_HEAPTYPE) {
        PyObject *dict = PyType_GetDict((PyTypeObject *)type);
        PyObject *name = dict ? PyDict_GetItemString(dict, "__module__") : nullptr;
        if (name && PyUnicode_CheckExact(name)) {
            int loaded = PyDict_Contains(w.modules, name);
            enter = loaded == 0 || (loaded == 1 && PyUnicode_CompareWithASCIIString(name, "__main__") == 0);
        }
        Py_XDECREF(dict);
        PyErr_Clear();
    }
    w.types.emplace(type, enter);
    return enter;
}

// Whether the walk would enter `o`, were it not entered yet.
bool enterable(DropWalk &w, PyObject *o) {
    if (!o || !PyObject_IS_GC(o) || !PyObject_GC_IsTracked(o) || w.boundary.count(o)) return false;
    return !PyType_Check(o) || entered_type(w, o);
}

struct LeafCheck {
    DropWalk *walk;
    size_t referents = 0;
    bool enters = false;
};

int enterable_referent(PyObject *o, void *arg) {
    LeafCheck &c = *(LeafCheck *)arg;
    ++c.referents;
    c.enters = c.enters || enterable(*c.walk, o);
    return c.enters ? 1 : 0;
}

// An object that refers to nothing the walk would enter (a list of numbers,
// one item of a notebook's list of lists) is in no cycle of the walk, and
// reference counting frees it once its holders go: the walk leaves it out,
// so a dropped copy of a notebook's list costs a look at each item alone.
bool leaf(DropWalk &w, PyObject *o) {
    if (w.large_leaf.maybe(o) && w.large_leaves.count(o)) return true;
    traverseproc t = Py_TYPE(o)->tp_traverse;
    if (!t) return true;
    LeafCheck c{&w};
    t(o, enterable_referent, &c);
    if (!c.enters && c.referents > kRememberedLeaf) {
        w.large_leaves.insert(o);
        w.large_leaf.add(o);
    }
    return !c.enters;
}

// The node index of `o`, or null.
const size_t *node_of(const DropWalk &w, PyObject *o) {
    if (!o || !w.indexed.maybe(o)) return nullptr;
    auto it = w.index.find(o);
    return it == w.index.end() ? nullptr : &it->second;
}

int walk_into(PyObject *o, void *arg) {
    DropWalk &w = *(DropWalk *)arg;
    if (!o || !PyObject_IS_GC(o) || !PyObject_GC_IsTracked(o) || node_of(w, o)) return 0;
    if (leaf(w, o) || !enterable(w, o)) return 0;
    if (w.nodes.size() >= kMostWalked) return 0;
    w.indexed.add(o);
    w.index.emplace(o, w.nodes.size());
    w.nodes.push_back(o);
    return 0;
}

int subtract_inner(PyObject *o, void *arg) {
    DropWalk &w = *(DropWalk *)arg;
    if (const size_t *i = node_of(w, o)) --w.refs[*i];
    return 0;
}

int reach(PyObject *o, void *arg) {
    DropWalk &w = *(DropWalk *)arg;
    const size_t *i = node_of(w, o);
    if (i && !w.reached[*i]) {
        w.reached[*i] = 1;
        w.pending.push_back(*i);
    }
    return 0;
}

int release_inner(PyObject *o, void *arg) {
    DropWalk &w = *(DropWalk *)arg;
    const size_t *i = node_of(w, o);
    if (i && !w.reached[*i] && --w.refs[*i] == 0) {
        w.reached[*i] = 2;
        w.pending.push_back(*i);
    }
    return 0;
}

void traverse(PyObject *o, visitproc visit, DropWalk &w) {
    if (traverseproc t = Py_TYPE(o)->tp_traverse) t(o, visit, &w);
}

// Marks the nodes that `starts` picks with `mark`, then walks on from them with `visit`.
template <class Starts>
void spread(DropWalk &w, char mark, Starts starts, visitproc visit) {
    for (size_t i = 0; i < w.nodes.size(); ++i)
        if (starts(i)) {
            w.reached[i] = mark;
            w.pending.push_back(i);
        }
    while (!w.pending.empty()) {
        size_t i = w.pending.back();
        w.pending.pop_back();
        traverse(w.nodes[i], visit, w);
    }
}

// The notebook's namespace and the values it holds.
void add_namespace(DropWalk &w, nb::handle ns) {
    w.boundary.insert(ns.ptr());
    if (!PyDict_Check(ns.ptr())) return;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(ns.ptr(), &pos, &key, &value))
        if (PyObject_IS_GC(value) && PyObject_GC_IsTracked(value)) w.boundary.insert(value);
}

void add_boundary(DropWalk &w, nb::handle o) {
    if (!o.is_valid() || o.is_none()) return;
    w.boundary.insert(o.ptr());
    if (PyModule_Check(o.ptr())) {
        if (PyObject *d = PyModule_GetDict(o.ptr())) w.boundary.insert(d);
    }
}

// The objects the collector still looks at, when some are frozen
// (gc.freeze()): a frozen object is never collected until it is unfrozen, so
// the walk moves none into the youngest generation.
struct Unfrozen {
    bool any_frozen = false;
    std::unordered_set<PyObject *> objects;
    // Objects made since this was taken count as frozen: they are only kept longer.
    bool holds(PyObject *o) const { return !any_frozen || objects.count(o) > 0; }
};

Unfrozen unfrozen_objects() {
    Unfrozen u;
    if (ql::as_integer<Py_ssize_t>(S.gc().attr("get_freeze_count")(), "freeze count") == 0) return u;
    u.any_frozen = true;
    nb::object tracked = S.gc().attr("get_objects")();
    if (!PyList_Check(tracked.ptr())) return u;
    Py_ssize_t n = PyList_GET_SIZE(tracked.ptr());
    u.objects.reserve(size_t(n));
    for (Py_ssize_t i = 0; i < n; ++i) u.objects.insert(PyList_GET_ITEM(tracked.ptr(), i));  // ql: checked
    return u;
}

// Whether the collector runs on its own: it is enabled and the threshold of
// its youngest generation is not 0 (which switches collection off).
bool collector_runs() {
    if (!PyGC_IsEnabled()) return false;
    nb::object thresholds = S.gc().attr("get_threshold")();
    return !PyTuple_Check(thresholds.ptr()) || PyTuple_GET_SIZE(thresholds.ptr()) == 0 ||
           ql::truth(nb::handle(PyTuple_GET_ITEM(thresholds.ptr(), 0)));  // ql: checked
}

// Gives back what of `roots` (each held once, here alone) and of what they
// reach nothing outside them holds: reference counting frees what no cycle
// holds, the collector's youngest generation the rest. Runs no Python code
// from the first walk to the move, so no reference changes meanwhile; no
// collection runs when reference counting frees it all.
void give_back(std::vector<nb::object> roots) {
    DropWalk w;
    nb::object modules = S.sys().attr("modules");
    if (!PyDict_Check(modules.ptr())) return;
    w.modules = modules.ptr();
    w.boundary.insert(modules.ptr());
    PyObject *key, *module;
    Py_ssize_t pos = 0;
    while (PyDict_Next(modules.ptr(), &pos, &key, &module)) add_boundary(w, module);
    nb::object shell = S.get_ipython()();
    if (!shell.is_none()) {
        for (const char *name : {"user_ns", "user_global_ns"}) {
            PyObject *ns = nullptr;
            if (PyObject_GetOptionalAttrString(shell.ptr(), name, &ns) < 0) throw nb::python_error();
            nb::object held = nb::steal(ns);
            if (ns) add_namespace(w, held);
        }
    }
    Unfrozen unfrozen = unfrozen_objects();
    for (nb::object &root : roots) walk_into(root.ptr(), &w);
    for (size_t i = 0; i < w.nodes.size(); ++i) traverse(w.nodes[i], walk_into, w);
    size_t n = w.nodes.size();
    w.refs.resize(n);
    for (size_t i = 0; i < n; ++i) w.refs[i] = Py_REFCNT(w.nodes[i]);
    for (size_t i = 0; i < n; ++i) traverse(w.nodes[i], subtract_inner, w);
    for (nb::object &root : roots) subtract_inner(root.ptr(), &w);  // the hold here
    w.reached.assign(n, 0);
    spread(w, 1, [&](size_t i) { return w.refs[i] > 0; }, reach);
    // Of the garbage, what reference counting frees on its own once the holds
    // here go: what no cycle holds, taken from the top (references from the
    // garbage itself are all its references now).
    for (size_t i = 0; i < n; ++i)
        if (!w.reached[i]) w.refs[i] = Py_REFCNT(w.nodes[i]);
    for (nb::object &root : roots) subtract_inner(root.ptr(), &w);
    spread(w, 2, [&](size_t i) { return !w.reached[i] && w.refs[i] == 0; }, release_inner);
    size_t moved = 0;
    for (size_t i = 0; i < n; ++i) {
        if (w.reached[i] || !unfrozen.holds(w.nodes[i])) continue;
        // Tracked anew, an object joins the youngest generation.
        PyObject_GC_UnTrack(w.nodes[i]);
        PyObject_GC_Track(w.nodes[i]);
        ++moved;
    }
    w = DropWalk();
    unfrozen = Unfrozen();
    roots.clear();
    if (moved) S.gc().attr("collect")(0);
}

// The namespaces of the runs whose results the daemon keeps, by file, and
// that of a failed run, which the scanner's hold on its states may keep
// alive until the next scan request.
std::unordered_map<std::string, quor::scanner::RunNamespace> kept_runs;
quor::scanner::RunNamespace failed_run;

// What one scan request drops, given back once its replies are out (and
// also when the request fails): the result a rescan replaces and its run,
// the scanner's latest result from before the request (a cell's, held by
// nothing else once the scan replaced it) unless the daemon keeps it, and
// the states of a scan that failed, which the scanner lets go of then. Nothing
// here may replace an error on its way out. A process whose collector is
// switched off (disabled, or its youngest generation's threshold 0) is left
// as it is: reference counting alone frees what the drop held, as it would
// without the daemon.
class ScanDrops {
  public:
    explicit ScanDrops(nb::handle kept) : kept_(kept) {
        quor::scanner::take_last_run_namespace();
        runs_.push_back(std::exchange(failed_run, {}));
    }
    ScanDrops(const ScanDrops &) = delete;
    ScanDrops &operator=(const ScanDrops &) = delete;

    void scanned_with(nb::handle scanner) {
        scanner_ = nb::borrow(scanner);
        before_ = latest_result();
    }

    // The scan returned its result.
    void scanned() { scanned_ = true; }

    // The scan of `file` succeeded: its result and its run replace those kept for the file.
    void keep(nb::handle file, nb::handle result) {
        scanned_ = true;
        if (PyDict_Check(kept_.ptr())) {
            PyObject *before = PyDict_GetItemWithError(kept_.ptr(), file.ptr());
            if (!before && PyErr_Occurred()) throw nb::python_error();
            if (before) dropped_.push_back(nb::borrow(before));
        }
        quor::scanner::RunNamespace &run = kept_runs[ql::text(file)];
        runs_.push_back(run);
        run = quor::scanner::take_last_run_namespace();
        kept_[file] = result;
    }

    ~ScanDrops() {
        PyObject *raised = PyErr_GetRaisedException();
        try {
            give_back_dropped();
        } catch (nb::python_error &e) {
            e.discard_as_unraisable(kMod);
        } catch (...) {
        }
        PyErr_SetRaisedException(raised);
    }

  private:
    // The scanner's own latest result (the tracer's), or an invalid object.
    nb::object latest_result() const {
        PyObject *tracer = nullptr, *latest = nullptr;
        if (!scanner_.is_valid()) return nb::object();
        if (PyObject_GetOptionalAttrString(scanner_.ptr(), "tracer_scanner", &tracer) < 0 ||
            (tracer && PyObject_GetOptionalAttrString(tracer, "scan_results", &latest) < 0)) {
            Py_XDECREF(tracer);
            throw nb::python_error();
        }
        Py_XDECREF(tracer);
        return latest && latest != Py_None ? nb::steal(latest) : (Py_XDECREF(latest), nb::object());
    }

    bool kept(nb::handle o) const {
        if (!PyDict_Check(kept_.ptr())) return false;
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kept_.ptr(), &pos, &key, &value))
            if (value == o.ptr()) return true;
        return false;
    }

    void give_back_dropped() {
        // A failed run: given back now, and once more with the failed
        // scan's states, which the scanner holds until the next scan.
        failed_run = quor::scanner::take_last_run_namespace();
        runs_.push_back(failed_run);
        std::vector<nb::object> found = std::move(dropped_);
        nb::object latest = latest_result();
        bool replaced = before_.is_valid() ? !before_.is(latest) : latest.is_valid();
        if (replaced && before_.is_valid()) found.push_back(std::move(before_));
        before_ = nb::object();
        if (!scanned_ && replaced && latest.is_valid() && !kept(latest)) {
            // A failed scan's states: the scanner holds them for nothing now.
            nb::setattr(scanner_.attr("tracer_scanner"), "scan_results", S.CodeScannerResult()());
            found.push_back(std::move(latest));
        }
        latest = nb::object();
        for (const quor::scanner::RunNamespace &run : runs_)
            if (nb::object ns = quor::scanner::alive(run); ns.is_valid()) found.push_back(std::move(ns));
        runs_.clear();
        std::vector<nb::object> roots;
        for (nb::object &o : found) {
            bool seen = kept(o);
            for (nb::object &r : roots) seen = seen || r.is(o);
            if (!seen) roots.push_back(std::move(o));
        }
        found.clear();
        if (!roots.empty() && collector_runs()) give_back(std::move(roots));
    }

    nb::handle kept_;
    nb::object scanner_, before_;
    bool scanned_ = false;
    std::vector<nb::object> dropped_;
    std::vector<quor::scanner::RunNamespace> runs_;
};

// The scan's `path` members are paths as text; anything else would fail deep
// in the path library in words that name no member.
void check_scan_path(nb::handle file, nb::handle workspace) {
    if (!PyUnicode_Check(file.ptr())) {
        ql::fail(PyExc_TypeError,
                 "The scan's 'path.file' must be the path of the script or notebook as text, not " + json_kind(file));
    }
    if (!PyUnicode_Check(workspace.ptr())) {
        ql::fail(PyExc_TypeError,
                 "The scan's 'path.workspace' must be the project folder as text (or null), not " + json_kind(workspace));
    }
}

void handle_scan(nb::handle request, nb::handle code_scanner, nb::handle repository, nb::handle scan_results,
                 nb::handle publisher, nb::handle produce_recommendations, nb::handle telemetry) {
    nb::object get_value = utils("get_value_from_json");
    nb::object file = get_value(request, "path", "file");
    nb::object workspace = get_value(request, "path", "workspace");
    if (workspace.is_none()) workspace = S.os().attr("getcwd")();
    if (file.is_none()) {
        publish(make_dict({{"type", nb::str("scan_failure")}, {"result", nb::str("No file provided")},
                           {"filename", nb::none()}}),
                publisher);
        return;
    }
    // Declared before the results it gives back, so it runs after they are released.
    ScanDrops drops(scan_results);
    drops.scanned_with(code_scanner);
    output("Workspace: " + ql::text(workspace));
    output("Scanning Python File: " + ql::text(file));

    try {
        check_scan_path(file, workspace);
        with(utils("chdir_project_workspace")(file, workspace), [&] {
            // The script sees the command line it would see when run on its own.
            nb::object sys = S.sys.get();
            nb::object argv = sys.attr("argv");
            nb::list own;
            own.append(file);
            sys.attr("argv") = own;
            try {
                UserScriptRuns running;
                nb::object result = utils("scan_file")(nb::arg("code_scanner").none() = code_scanner, nb::arg("path").none() = file);
                drops.keep(file, result);
            } catch (...) {
                sys.attr("argv") = argv;
                throw;
            }
            sys.attr("argv") = argv;
        });
        output("Completed scan.");
    } catch (nb::python_error &e) {
        if (!scan_failure_kind(e)) throw;
        nb::object exc = nb::borrow(e.value());
        publish_scan_failure(exc, file, publisher);
        if (!telemetry.is_none()) report(telemetry, exc, "scan", nb::str(""));
        output("Exception: " + ql::text(exc));
        return;
    }

    nb::object result = item(scan_results, file);
    output("Scan produced " + ql::text(nb::int_(nb::len(nb::object(result.attr("values"))))) + " objects.");

    try {
        nb::object errors = result.attr("scan_errors");
        if (!errors.is_none() && ql::truth(errors)) errors[nb::str("filename")] = file;
        publish(make_dict({{"type", nb::str("df_lineage")},
                           {"result", result.attr("create_full_lineage_graph")(nb::arg("graph_format").none() = "json")},
                           {"filename", file},
                           {"scan_error", result.attr("scan_errors")}}),
                publisher);
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        nb::object exc = nb::borrow(e.value());
        // The reply carries only the error's text: the log keeps where it came from.
        S.logging().attr("getLogger")(kMod).attr("warning")("The lineage graph of %s failed", file,
                                                                  nb::arg("exc_info") = exc);
        publish(make_dict({{"type", nb::str("lineage_failure")}, {"result", nb::str(exc)}, {"filename", file}}),
                publisher);
        if (!telemetry.is_none()) report(telemetry, exc, "scan", nb::str("lineage"));
        return;
    }
    if (!ql::truth(produce_recommendations)) return;

    try {
        output("Getting recommendations from scan...");
        nb::object recs = utils("generate_recommendations")(nb::arg("recommender_repository").none() = repository,
                                                            nb::arg("scan_results").none() = result);
        publish(make_dict({{"type", nb::str("recommendations")},
                           {"msg", nb::str("Scanned ") + nb::str(file)},
                           {"result", recs},
                           {"filename", file}}),
                publisher);
        output("Scan produced " + ql::text(nb::int_(nb::len(recs))) + " recommendations.");
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        nb::object exc = nb::borrow(e.value());
        S.logging().attr("getLogger")(kMod).attr("warning")("The recommendations for %s failed", file,
                                                                  nb::arg("exc_info") = exc);
        publish(make_dict({{"type", nb::str("recommendation_failure")}, {"result", nb::str(exc)}, {"filename", file}}),
                publisher);
        if (!telemetry.is_none()) report(telemetry, exc, "scan", nb::str("recommendation"));
    }
}

// While a cell runs, the notebook's namespace names the notebook as
// `__file__`; afterwards it holds what it held before, unless the cell
// assigned `__file__` itself.
class CellFile {
  public:
    CellFile(nb::handle ns, nb::handle filename) : ns_(ns), filename_(filename) {
        if (!PyDict_Check(ns.ptr())) return;
        PyObject *before = PyDict_GetItemWithError(ns.ptr(), nb::str("__file__").ptr());
        if (!before && PyErr_Occurred()) throw nb::python_error();
        if (before) before_ = nb::borrow(before);
        if (PyDict_SetItemString(ns.ptr(), "__file__", filename.ptr()) < 0) throw nb::python_error();
        set_ = true;
    }
    CellFile(const CellFile &) = delete;
    CellFile &operator=(const CellFile &) = delete;
    ~CellFile() {
        if (!set_) return;
        // Runs while the cell's own error may be on its way out: nothing here may replace it.
        PyObject *raised = PyErr_GetRaisedException();
        PyObject *now = PyDict_GetItemString(ns_.ptr(), "__file__");
        if (now == filename_.ptr()) {
            int rc = before_.is_valid() ? PyDict_SetItemString(ns_.ptr(), "__file__", before_.ptr())
                                        : PyDict_DelItemString(ns_.ptr(), "__file__");
            if (rc < 0) PyErr_Clear();
        }
        PyErr_SetRaisedException(raised);
    }

  private:
    nb::handle ns_, filename_;
    nb::object before_;
    bool set_ = false;
};

// A cell is compiled with the future features that earlier cells turned on,
// as the shell's own compiler keeps them in its flags. Only those are taken:
// the compiler's other flags (top-level await among them) are the shell's,
// and the scan compiles a cell as a module. The features the cell has as
// compiled stay on in the shell's compiler for the cells after it.
class CellFutures {
  public:
    explicit CellFutures(nb::handle shell) {
        PyObject *compiler = nullptr, *flags = nullptr;
        if (PyObject_GetOptionalAttrString(shell.ptr(), "compile", &compiler) < 0) throw nb::python_error();
        compiler_ = nb::steal(compiler);
        if (!compiler) return;
        if (PyObject_GetOptionalAttrString(compiler, "flags", &flags) < 0) throw nb::python_error();
        nb::object held = nb::steal(flags);
        if (!flags || !PyLong_Check(flags)) return;
        long value = PyLong_AsLong(flags);
        if (value == -1 && PyErr_Occurred()) throw nb::python_error();
        quor::scanner::future_features = {true, (int)(value & PyCF_MASK), -1};
        set_ = true;
    }
    CellFutures(const CellFutures &) = delete;
    CellFutures &operator=(const CellFutures &) = delete;
    ~CellFutures() {
        if (!set_) return;
        quor::scanner::FutureFeatures seen = std::exchange(quor::scanner::future_features, {});
        if (seen.compiled <= 0) return;
        // Runs while the cell's own error may be on its way out: nothing here may replace it.
        PyObject *raised = PyErr_GetRaisedException();
        PyObject *flags = PyObject_GetAttrString(compiler_.ptr(), "flags");
        long value = flags && PyLong_Check(flags) ? PyLong_AsLong(flags) : -1;
        Py_XDECREF(flags);
        if (value != -1 && (value | seen.compiled) != value) {
            PyObject *merged = PyLong_FromLong(value | seen.compiled);
            if (!merged || PyObject_SetAttrString(compiler_.ptr(), "flags", merged) < 0) PyErr_Clear();
            Py_XDECREF(merged);
        }
        PyErr_Clear();
        PyErr_SetRaisedException(raised);
    }

  private:
    nb::object compiler_;
    bool set_ = false;
};

void handle_scan_cell(nb::handle request, nb::handle context) {
    nb::object cell_id = get(request, "cellId");
    nb::object code = get(request, "code");
    nb::object filename = get(request, "filename");
    nb::object workspace = get(request, "workspace");
    nb::object publisher = context.attr("publisher");
    auto falsy = [](nb::handle o) { return !ql::truth(o); };
    if (falsy(cell_id) || falsy(code) || falsy(filename)) {
        publish(make_dict({{"type", nb::str("scan_cell_failure")}, {"result", nb::str("Bad request")}}), publisher);
        return;
    }
    ScanDrops drops(context.attr("scan_results"));
    try {
        nb::object shell = S.get_ipython()();
        if (shell.is_none()) {
            PyErr_SetString(PyExc_Exception, "Ipython not found");
            throw nb::python_error();
        }
        nb::object result;
        with(utils("chdir_project_workspace")(filename, workspace), [&] {
            // The cell runs as the shell runs it: the notebook's namespace is
            // its globals and its locals, so its functions, lambdas,
            // comprehensions and class bodies see the notebook's names too.
            nb::object ns = shell.attr("user_ns");
            CellFile cell_file(ns, filename);
            CellFutures futures(shell);
            nb::object scanner = context.attr("code_scanner");
            drops.scanned_with(scanner);
            UserScriptRuns running;
            result = scanner.attr("scan_code")(
                code, nb::arg("scan_globals").none() = ns, nb::arg("scan_locals").none() = ns);
            drops.scanned();
        });
        publish(make_dict({{"type", nb::str("df_lineage_cell")},
                           {"result", result.attr("create_full_lineage_graph")(nb::arg("graph_format").none() = "json")},
                           {"filename", cell_id},
                           {"scan_error", result.attr("scan_errors")}}),
                publisher);
        output("Completed scan.");
    } catch (nb::python_error &e) {
        if (!scan_failure_kind(e)) throw;
        publish_scan_failure(nb::borrow(e.value()), filename, publisher);
    }
}

// ---------------------------------------------------------------- test and RCA

// A recommendation names its data by the ids of the objects that the scan it
// came from saw. After a rescan those objects are gone, and a test run on the
// new result would fail deep in the test with no word of why: it fails here,
// saying so.
void check_data_in_scan(nb::handle config, nb::handle result, nb::handle path) {
    nb::object params = get(config, "parameters");
    if (!PyDict_Check(params.ptr())) return;
    for (const char *key : {"dataset", "dataset_label", "comparison_dataset", "comparison_dataset_label", "model"}) {
        PyObject *id = PyDict_GetItemString(params.ptr(), key);
        if (!id || !PyLong_Check(id) || PyBool_Check(id)) continue;
        if (nb::len(result.attr("get_states_by_object_id")(nb::handle(id))) > 0) continue;
        std::string msg = "The data this test names (its " + std::string(key) + ") is no longer in the latest scan of " +
                          ql::text(path) + ": scan the file again and run a test that the new scan recommends";
        PyErr_SetString(PyExc_LookupError, msg.c_str());
        throw nb::python_error();
    }
}

void handle_run_test(nb::handle request, nb::handle scan_results, nb::handle test_results, nb::handle rca_recommender,
                     nb::handle telemetry, nb::handle publisher) {
    try {
        nb::object test_id = item(request, "test_id");
        output("Test started: " + ql::text(test_id));
        nb::object path = item(request, "path");
        output("Using scan results for " + ql::text(path));
        nb::object result = item(scan_results, path);
        if (result.is_none()) return;
        nb::object line_no = item(request, "line_no");
        nb::object config = item(request, "test_config");
        check_data_in_scan(config, result, path);
        nb::object obj = utils("run_test")(nb::arg("scan_results").none() = result, nb::arg("rca_recommender").none() = rca_recommender,
                                           nb::arg("line_number").none() = line_no, nb::arg("test_config").none() = config,
                                           nb::arg("telemetry").none() = telemetry);
        obj[nb::str("test_id")] = test_id;
        publish(make_dict({{"type", nb::str("test_result")}, {"result", obj}, {"filename", path}}), publisher);
        output("Test finished: " + ql::text(test_id));
        test_results[test_id] = obj;
    } catch (nb::python_error &e) {
        if (!raised_by_user_objects(e)) throw;
        nb::object exc = nb::borrow(e.value());
        // A request without test_id or path is answered with null in their place.
        nb::object test_id = get(request, "test_id");
        output("Test Exception: " + ql::text(test_id));
        publish(make_dict({{"type", nb::str("test_failure")},
                           {"result", nb::str(exc)},
                           {"test_id", test_id},
                           {"filename", get(request, "path")}}),
                publisher);
        report(telemetry, exc, "test", alias_of(request));
        output("Exception: " + ql::text(exc));
        if (PyDict_Check(test_results.ptr()) && PyObject_Hash(test_id.ptr()) != -1)
            test_results.attr("pop")(test_id, nb::none());
        PyErr_Clear();
    }
}

void handle_run_rca(nb::handle request, nb::handle scan_results, nb::handle publisher, nb::handle telemetry) {
    try {
        nb::object test_id = item(request, "test_id");
        output("RCA started on failed test : " + ql::text(test_id));
        nb::object path = item(request, "path");
        nb::object result = item(scan_results, path);
        if (result.is_none()) return;
        check_data_in_scan(item(request, "test_config"), result, path);
        nb::object rca = run_and_publish_rca(request, result, test_id, path, publisher);
    } catch (nb::python_error &e) {
        if (!raised_by_user_objects(e)) throw;
        nb::object exc = nb::borrow(e.value());
        nb::object test_id = get(request, "test_id");
        output("RCA Exception on : " + ql::text(test_id));
        publish(make_dict({{"type", nb::str("rca_failure")},
                           {"result", make_dict({{"state", nb::str("error")},
                                                 {"result", nb::str(exc)},
                                                 {"test_id", test_id},
                                                 {"filename", get(request, "path")}})}}),
                publisher);
        report(telemetry, exc, "rca", alias_of(request));
        output("Exception: " + ql::text(exc));
    }
}

// ---------------------------------------------------------------- code fix

nb::object code_fix_agent() {
    nb::object mod = try_import("quor_lumbrel.agent.implementations");
    if (mod.is_none()) return nb::none();
    nb::object provider = nb::getattr(mod, "PydanticCodeFixAgentProvider", nb::none());
    return provider.is_none() ? nb::none() : provider.attr("get_instance")();
}

void publish_dsa_failure(nb::handle failure, nb::handle test_id, nb::handle path, nb::handle publisher) {
    output("DSA Exception on : " + ql::text(test_id));
    publish(make_dict({{"type", nb::str("dsa_failure")},
                       {"result", make_dict({{"state", nb::str("error")},
                                             {"result", own_message(failure)},
                                             {"test_id", nb::borrow(test_id)}})},
                       {"filename", nb::borrow(path)}}),
            publisher);
    output("Exception: " + ql::text(failure));
}

// A code fix works on a file's latest scan, named by the path its scan was given.
void check_scanned(nb::handle path, nb::handle scan_results) {
    if (!PyUnicode_Check(path.ptr())) {
        ql::fail(PyExc_TypeError, "The 'path' of run_dsa must be the scanned file's path as text, not " + json_kind(path));
    }
    if (PyDict_Check(scan_results.ptr()) && !ql::contains(scan_results, path)) {
        ql::fail(PyExc_LookupError, "The 'path' of run_dsa must name a scanned file, spelled as its scan's "
                                    "'path.file' was; " + ql::text(path) + " was never scanned");
    }
}

ql::Coro handle_run_dsa(nb::object request, nb::object scan_results, nb::object publisher) {
    nb::object test_id = get(request, "test_id");
    nb::object path = get(request, "path");
    nb::object agent;
    try {
        agent = code_fix_agent();
    } catch (nb::python_error &e) {
        // An agent that cannot be built is this request's failure, not the daemon's.
        if (!is_ordinary(e)) throw;
        publish_dsa_failure(e.value(), test_id, path, publisher);
        co_return nb::none();
    }
    if (agent.is_none()) {
        output("DSA Exception on : " + ql::text(test_id));
        publish(make_dict({{"type", nb::str("dsa_failure")},
                           {"result", make_dict({{"state", nb::str("error")},
                                                 {"result", nb::str("LLM agent not available")},
                                                 {"test_id", test_id},
                                                 {"filename", path}})}}),
                publisher);
        co_return nb::none();
    }
    nb::object failure;
    try {
        test_id = item(request, "test_id");
        output("RCA started on failed test : " + ql::text(test_id));
        path = item(request, "path");
        check_scanned(path, scan_results);
        nb::object result = item(scan_results, path);
        if (result.is_none()) {
            PyErr_SetString(PyExc_Exception, "Scan results not found for file");
            throw nb::python_error();
        }
        nb::object rca = run_and_publish_rca(request, result, test_id, path, publisher);

        output("Preparing prompt");
        nb::object data_state = S.base_state_objects().attr("AbstractDataState");
        // The whole statement that made the state, as the agents' own runs take it.
        nb::object region_of = S.agent_utils().attr("_get_codefix_region_for_state");
        nb::dict regions, summaries, metadata;
        for (nb::handle triple : rca.attr("get_terminal_node_context")()) {
            nb::object ctx = triple[0], test_result = triple[1], features = triple[2];
            // The frame the walk moved to reach the context: the test frame when the
            // cause lies on the test side of a comparison.
            nb::object state = result.attr("get_state_by_object_id")(
                quor::rca_frames::traced_frame(ctx).attr("object_id"));
            if (state.is_none() || !nb::isinstance(state, data_state)) continue;
            nb::object oid = state.attr("object_id");
            regions[oid] = region_of(state);
            summaries[oid] = test_result.attr("get_test_results_summary")(nb::arg("terminal_features_set").none() = features);
            metadata[oid] = state.attr("metadata_json")();
        }
        nb::object prompt = S.prompts().attr("PydanticPrompt")(nb::arg("imports").none() = result.attr("imports"));
        output("Making query to Pydantic Agent");
        nb::object source = utils("get_file_source")(path);
        nb::object code_context = S.code_fix_base_agent().attr("FullCodeContext")(
            nb::arg("original_code").none() = source, nb::arg("code_fix_regions").none() = regions,
            nb::arg("code_scan_results").none() = result, nb::arg("test_result_metadata").none() = summaries,
            nb::arg("dataset_metadata").none() = metadata);
        nb::object run = co_await ql::await(agent.attr("query_async")(prompt, nb::arg("code_context").none() = code_context));
        output("Response from agent received");
        nb::object fix = run.attr("output").attr("code_fixes")[0];
        nb::object region = item(regions, fix.attr("object_id"));
        nb::object usage = run.attr("usage");
        nb::dict body;
        body["state"] = nb::str("completed");
        body["test_id"] = test_id;
        body["code_fix"] = fix.attr("code_fix");
        body["original"] = region.attr("code");
        body["originalLine"] = region.attr("start_line");
        body["originalStartLine"] = region.attr("start_line");
        body["originalStartColumn"] = region.attr("start_column");
        body["originalEndLine"] = region.attr("end_line");
        body["originalEndColumn"] = region.attr("end_column") + nb::int_(1);
        body["description"] = fix.attr("code_fix_description");
        body["inputTokens"] = usage.attr("input_tokens");
        body["outputTokens"] = usage.attr("output_tokens");
        publish(make_dict({{"type", nb::str("dsa_result")}, {"result", body}, {"filename", path}}), publisher);
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        failure = nb::borrow(e.value());
    }
    if (failure.is_valid()) publish_dsa_failure(failure, test_id, path, publisher);
    co_return nb::none();
}

// ---------------------------------------------------------------- LLM settings and assessment

// The provider keys an update removes, in the order it removes them.
constexpr const char *kKeyVariables[] = {"OPENAI_API_KEY", "GOOGLE_API_KEY", "ANTHROPIC_API_KEY", "AGENT_API_KEY"};

void handle_update_llm_config(nb::handle request) {
    // Every field is read before the file changes: a request that lacks one
    // changes nothing, and the daemon answers it as a request it cannot serve.
    std::string missing;
    for (const char *field : {"enableLLMIntegration", "apiKey", "provider"})
        if (!PyDict_Check(request.ptr()) || !ql::contains(request, field))
            missing += std::string(missing.empty() ? "'" : ", '") + field + "'";
    if (!missing.empty()) {
        std::string msg = "update_LLM_config needs the fields 'enableLLMIntegration', 'apiKey' and 'provider'; missing: " + missing;
        throw nb::value_error(msg.c_str());
    }
    nb::object enabled = item(request, "enableLLMIntegration");
    nb::object api_key = item(request, "apiKey");
    nb::object provider = item(request, "provider");
    const char *target = nullptr;
    if (PyUnicode_Check(provider.ptr())) {
        std::string p = ql::text(provider);
        if (p == "openai") target = "OPENAI_API_KEY";
        else if (p == "google") target = "GOOGLE_API_KEY";
        else if (p == "anthropic") target = "ANTHROPIC_API_KEY";
    }
    if (target && !PyUnicode_Check(api_key.ptr())) {
        std::string msg = "update_LLM_config needs 'apiKey' as text for the provider '" + ql::text(provider) + "'";
        throw nb::value_error(msg.c_str());
    }
    nb::object path = utils("get_or_create_dotenv")();
    std::string file = nb::cast<std::string>(S.os().attr("fspath")(path));
    // The switch, the removal of every stored key and the new key go to the
    // file in one replace, so that a daemon stopped at any moment leaves the
    // old key or the new one, never neither.
    quor::DotenvChange the_switch{"QUOR_LLM_ENABLED", nb::str(ql::truth(enabled) ? "1" : "0")};
    std::vector<quor::DotenvChange> changes{the_switch};
    for (const char *var : kKeyVariables) changes.push_back({var, nb::object()});
    if (target) changes.push_back({target, api_key});
    try {
        quor::update_dotenv(file, changes);
    } catch (nb::python_error &e) {
        // A key the file cannot hold fails the request after the switch is
        // written, with the stored keys as they were.
        if (!e.matches(PyExc_UnicodeEncodeError)) throw;
        quor::update_dotenv(file, {the_switch});
        throw;
    }
    nb::object environ = S.os().attr("environ");
    for (const char *var : kKeyVariables) environ.attr("pop")(var, nb::none());
    output("LLM Key saved in: " + ql::text(path));
    S.dotenv().attr("load_dotenv")(path, nb::arg("override").none() = true);
    nb::object mod = try_import("quor_lumbrel.agent.implementations");
    nb::object fix_provider = mod.is_none() ? nb::none() : nb::getattr(mod, "PydanticCodeFixAgentProvider", nb::none());
    if (!fix_provider.is_none()) fix_provider.attr("reset")();
}

void publish_assessment_failure(nb::handle exc, nb::handle path, nb::handle publisher) {
    output("Assessment Exception on : " + ql::text(path));
    publish(make_dict({{"type", nb::str("assessment_error")},
                       {"result", make_dict({{"state", nb::str("error")}, {"result", traceback_lines(exc)}})},
                       {"filename", nb::borrow(path)}}),
            publisher);
    output("Exception: " + ql::text(exc));
}

// A coroutine on the daemon's loop: the batches are awaited one by one, so the
// loop is never blocked while a batch is with the model.
ql::Coro handle_code_assessment(nb::object request, nb::object scan_results, nb::object publisher) {
    // A request without a path is answered too (with a null filename): the
    // extension waits for an assessment reply to every request it sends.
    nb::object path = get(request, "path");
    nb::object agent;
    try {
        nb::object providers = try_import("quor_lumbrel.agent.providers");
        agent = providers.is_none() ? nb::none() : providers.attr("CodeAssessmentProvider").attr("get_instance")();
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        publish_assessment_failure(e.value(), path, publisher);
        co_return nb::none();
    }
    if (agent.is_none()) {
        output("Assessment exception on : " + ql::text(path));
        publish(make_dict({{"type", nb::str("assessment_error")},
                           {"result", make_dict({{"state", nb::str("error")}, {"result", nb::str("LLM agent not available")}})},
                           {"filename", path}}),
                publisher);
        co_return nb::none();
    }
    try {
        nb::object result = item(scan_results, path);
        if (result.is_none()) {
            PyErr_SetString(PyExc_Exception, "Scan results not found for file");
            throw nb::python_error();
        }
        nb::object source = utils("get_file_source")(path);
        output("Making query to Assessment Agent");
        nb::object run = co_await ql::await(agent.attr("query_async")(source, result));
        nb::object fields = run.attr("output").attr("model_dump")();
        output("Response from agent received");
        nb::list sections;
        for (nb::handle kv : fields.attr("items")())
            sections.append(make_dict({{"title", nb::borrow(kv[0])}, {"body", nb::borrow(kv[1])}}));
        publish(make_dict({{"type", nb::str("assessment_result")},
                           {"result", make_dict({{"state", nb::str("completed")}, {"test_id", path}, {"result", sections}})},
                           {"filename", path}}),
                publisher);
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        publish_assessment_failure(e.value(), path, publisher);
    }
    co_return nb::none();
}

// ---------------------------------------------------------------- support and sign-in

nb::object dist_version(const char *name) {
    nb::object metadata = S.metadata.get();
    try {
        return metadata.attr("version")(name);
    } catch (nb::python_error &e) {
        if (e.matches(metadata.attr("PackageNotFoundError"))) return nb::none();
        throw;
    }
}

nb::object anonymous_user_id() {
    nb::object telemetry = try_import("quor_lumbrel.engine.telemetry");
    if (telemetry.is_none()) return nb::str("unknown");
    return telemetry.attr("get_anonymous_user_id")();
}

void handle_support_info(nb::handle publisher) {
    nb::object sys = S.sys.get();
    nb::object quor = dist_version("quor_lumbrel");
    std::string text = "Platform: " + ql::text(S.platform().attr("uname")());
    text += "\nPython Executable: " + ql::text(sys.attr("executable"));
    // The interpreter that actually runs the daemon, not the one it was built with.
    text += "\nPython Version: " + ql::text(sys.attr("version"));
    text += "\nCurrent Env: " + ql::text(sys.attr("prefix"));
    text += std::string("\nIn VEnv?: ") + (sys.attr("prefix").not_equal(sys.attr("base_prefix")) ? "True" : "False");
    text += "\nQuor Version: " + (quor.is_none() ? std::string("quor_lumbrel not found") : ql::text(quor));
    text += "\nUser ID: " + ql::text(anonymous_user_id());
    text += "\n";
    nb::object jupyter = dist_version("jupyterlab");
    if (!jupyter.is_none()) text += "Jupyter Version: " + ql::text(jupyter);
    publish(make_dict({{"type", nb::str("getSupportInfo")}, {"supportText", nb::str(text.c_str(), text.size())}}),
            publisher);
}

nb::object user_record(nb::handle user) {
    if (user.is_none()) return nb::none();
    return user.attr("model_dump")();
}

void publish_user(nb::handle user, nb::handle publisher) {
    publish(make_dict({{"type", nb::str("authenticated")}, {"user", user_record(user)}}), publisher);
}

// The stored sign-in, or None when the login store cannot be read (a damaged
// store reads as nobody signed in rather than ending the daemon).
nb::object current_user() {
    try {
        return S.authenticate().attr("get_current_user")();
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        S.logging().attr("getLogger")(kMod).attr("info")("Unable to read the stored sign-in: %s", nb::str(e.value()));
        return nb::none();
    }
}

void await_user_login(nb::dict holder, nb::handle context) {
    nb::object user = current_user();
    if (user.is_none()) return;
    nb::object self = holder["cb"];
    context.attr("remove_polling_callback")(self);
    holder.clear();  // the callback and its holder refer to each other until now
    publish_user(user, context.attr("publisher"));
}

void handle_authenticate(nb::handle context) {
    nb::object user = S.authenticate().attr("authenticate")();
    if (!user.is_none()) {
        publish_user(user, context.attr("publisher"));
        return;
    }
    // A new callback per waiting request; it removes itself once the sign-in is there.
    nb::dict holder;
    nb::object cb = ql::function(
        "await_user_login", "handle_authenticate.<locals>.await_user_login", kMod,
        [holder](nb::handle ctx) { await_user_login(holder, ctx); }, nb::arg("context").none());
    holder["cb"] = cb;
    context.attr("add_polling_callback")(cb);
}

void handle_get_authentication_status(nb::handle publisher) { publish_user(current_user(), publisher); }

void handle_logout(nb::handle publisher) {
    // Without the sign-in service nobody can be signed in: there is nothing to forget.
    nb::object auth = try_import("quor_lumbrel.authenticate");
    if (!auth.is_none()) auth.attr("logout")();
    publish_user(nb::none(), publisher);
}

}  // namespace

QL_MODULE("quor_lumbrel.engine.daemons.request_handlers.handlers", m) {

    // The running IPython shell, or None. IPython is looked up at the first
    // cell scan, not when the daemon starts (it takes a fifth of a second to
    // load, and a daemon started by an editor never has a shell).
    ql::def(m, "get_ipython", []() -> nb::object {
        nb::object shell_module = nb::steal(PyImport_GetModule(nb::str("IPython.core.getipython").ptr()));
        if (!shell_module.is_valid()) {
            if (PyErr_Occurred()) throw nb::python_error();
            // Not loaded: no shell can be running in this process.
            return nb::none();
        }
        return shell_module.attr("get_ipython")();
    }, "Returns the running IPython shell, or None when IPython is not loaded in this process.");

    m.attr("DSAAgentNotFoundError") = ql::Class("DSAAgentNotFoundError", m)
                                          .bases({ql::builtin("Exception")})
                                          .doc("The error of a missing code-fix agent; the handlers answer that case with a `dsa_failure` "
                                               "reply rather than raise it.")
                                          .build();

    nb::object scan_target = nb::cpp_function(
        [](nb::object a, nb::object s, nb::object r, nb::object d, nb::object p, nb::object pr, nb::object t) {
            handle_scan(a, s, r, d, p, pr, t);
        },
        nb::kw_only(), nb::arg("action_json").none(), nb::arg("code_scanner").none(), nb::arg("recommender_repository").none(),
        nb::arg("scan_results_dict").none(), nb::arg("publisher_socket").none(), nb::arg("produce_recommendations").none() = true,
        nb::arg("telemetry").none() = nb::none());
    fn(m, "handle_scan", scan_target,
       typed_params({Param{"action_json", ql::Kind::KeywordOnly}, Param{"code_scanner", ql::Kind::KeywordOnly}, Param{"recommender_repository", ql::Kind::KeywordOnly},
        Param{"scan_results_dict", ql::Kind::KeywordOnly}, Param{"publisher_socket", ql::Kind::KeywordOnly}, Param{"produce_recommendations", ql::Kind::KeywordOnly, nb::bool_(true)},
        Param{"telemetry", ql::Kind::KeywordOnly, nb::none()}}),
       "Serves a `scan` request: runs the file in its workspace, keeps the scan result, then publishes its "
       "`df_lineage` and the `recommendations` (or a `scan_failure`, `lineage_failure` or "
       "`recommendation_failure`).", nb::none());
    ql::def(m, "handle_scan_cell", &handle_scan_cell, nb::arg("action_json").none(), nb::arg("context").none(),
            "Serves a `scan_cell` request: scans a notebook cell's code in the running IPython shell's namespace "
            "and publishes its `df_lineage_cell` (or a `scan_cell_failure` or `scan_failure`).",
            daemon_hints({{"return", nb::none()}}));
    ql::def(m, "handle_run_test", &handle_run_test,
                                         nb::arg("action_json").none(), nb::arg("scan_results_dict").none(),
                                         nb::arg("test_results_dict").none(), nb::arg("rca_recommender").none(),
                                         nb::arg("telemetry").none(), nb::arg("publisher_socket").none(),
            "Serves a `test` request: runs the test configuration on the file's latest scan, keeps the "
            "result and publishes it as a `test_result` (or a `test_failure`).",
            daemon_hints({{"return", nb::none()}}));
    ql::def(m, "handle_run_rca", &handle_run_rca, nb::arg("action_json").none(),
                                        nb::arg("scan_results_dict").none(), nb::arg("publisher_socket").none(), nb::arg("telemetry").none(),
            "Serves an `rca` request: runs the root-cause analysis of a failed test on the file's latest scan "
            "and publishes an `rca_result` (or an `rca_failure`).",
            daemon_hints({{"return", nb::none()}}));
    m.attr("handle_run_dsa") = ql::coroutine_function(
        "handle_run_dsa", "handle_run_dsa", kMod,
        [](nb::object a, nb::object s, nb::object p) { return ql::to_python(handle_run_dsa(a, s, p)); },
        nb::arg("action_json").none(), nb::arg("scan_results_dict").none(), nb::arg("publisher_socket").none(),
        daemon_hints({{"return", nb::none()}}));
    m.attr("handle_run_dsa").attr("__doc__") =
        "Serves a `run_dsa` request: runs the root-cause analysis of a failed test, publishes its `rca_result`, "
        "asks the code-fix agent for a fix and publishes it as a `dsa_result` (or a `dsa_failure`).";
    ql::def(m, "handle_update_llm_config", &handle_update_llm_config, nb::arg("action_json").none(),
            "Serves an `update_LLM_config` request: writes the language-model switch and the provider's API key "
            "to the per-user `.env`, loads it and resets the code-fix agent; publishes nothing and raises "
            "`ValueError` for a request without its fields.",
            daemon_hints({{"return", nb::none()}}));
    m.attr("handle_code_assessment") = ql::coroutine_function(
        "handle_code_assessment", "handle_code_assessment", kMod,
        [](nb::object a, nb::object s, nb::object p) { return ql::to_python(handle_code_assessment(a, s, p)); },
        nb::arg("action_json").none(), nb::arg("scan_results_dict").none(), nb::arg("publisher_socket").none(),
        daemon_hints({{"return", nb::none()}}));
    m.attr("handle_code_assessment").attr("__doc__") = "Handle the execution of assessment agent on the scanned code.";
    ql::def(m, "handle_support_info", &handle_support_info, nb::arg("publisher_socket").none(),
            "Serves a `getSupportInfo` request: publishes the platform, the Python running the daemon, the "
            "package's version and the anonymous user id as a `getSupportInfo` reply.",
            daemon_hints({{"return", nb::none()}}));
    ql::def(m, "handle_authenticate", &handle_authenticate, nb::arg("context").none(),
            "Serves an `authenticate` request: starts the sign-in and publishes the signed-in user as "
            "`authenticated`, at once or, while the sign-in waits, from a polling callback.",
            daemon_hints({{"return", nb::none()}}));
    ql::def(m, "handle_get_authentication_status", &handle_get_authentication_status, nb::arg("publisher_socket").none(),
            "Serves a `getAuthenticationState` request: publishes the stored signed-in user (None when nobody "
            "is) as `authenticated`.",
            daemon_hints({{"return", nb::none()}}));
    ql::def(m, "handle_logout", &handle_logout, nb::arg("publisher_socket").none(),
            "Serves a `logout` request: forgets the stored sign-in and publishes `authenticated` with no user.",
            daemon_hints({{"return", nb::none()}}));

    // Every handler defined above is exported: a new action's handler needs no list of its own.
    nb::list all;
    for (nb::handle name : m.attr("__dict__"))
        if (nb::cast<std::string_view>(name).substr(0, 7) == "handle_") all.append(name);
    all.sort();
    m.attr("__all__") = all;
}
