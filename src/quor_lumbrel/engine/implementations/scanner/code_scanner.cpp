// quor_lumbrel.engine.implementations.scanner.code_scanner: the single entry
// into the code scanner. It decides which directories hold library code,
// prepares the user's text (magic lines become comments, a closing `pass`
// line gives the last statement its line event) and reports one telemetry
// event per finished scan.
#include "ql/checked.h"
#include "ql/classes.h"
#include "ql/module.h"
#include "ql/convert.h"
#include "scan_guard.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <functional>
#include <initializer_list>
#include <set>
#include <unordered_map>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/time.h>
#include <tuple>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use; a test replaces one by
// setting the module attribute of its name.
struct State {
    ql::Ref _signal{"_signal", "_signal"};
    ql::Ref builtins{"builtins", "builtins"};
    ql::Ref contextvars{"contextvars", "contextvars"};
    ql::Ref gc{"gc", "gc"};
    ql::Ref importlib{"importlib", "importlib"};
    ql::Ref logging{"logging", "logging"};
    ql::Ref os{"os", "os"};
    ql::Ref re{"re", "re"};
    ql::Ref site{"site", "site"};
    ql::Ref sys{"sys", "sys"};
    ql::Ref sysconfig{"sysconfig", "sysconfig"};
    ql::Ref threading{"threading", "threading"};
    ql::Ref tracer_scanner{"tracer_scanner", "quor_lumbrel.engine.implementations.scanner.tracer_scanner"};
    ql::Ref types{"types", "types"};
    ql::Ref warnings{"warnings", "warnings"};
};
ql::ModuleState<State> S("quor_lumbrel.engine.implementations.scanner.code_scanner");
}  // namespace


namespace {
namespace nb = nanobind;

const char *kMod = "quor_lumbrel.engine.implementations.scanner.code_scanner";

// Pseudo file names of library code that no directory rule catches.
const char *KNOWN_LIBRARY_NAMES[] = {
    "<frozen importlib._bootstrap>", "<frozen importlib._bootstrap_external>", "<frozen zipimport>",
    "<frozen abc>", "<attrs generated methods jsonschema._types.TypeChecker>"};

void populate_user_code_cache(nb::handle self) {
    // Files below the skip paths are judged library code one by one when the
    // tracer first meets them (the verdict is then kept here); listing every
    // file of the environment up front would cost minutes on a system
    // interpreter whose data path is /usr.
    nb::object cache = self.attr("user_code_cache");
    for (const char *name : KNOWN_LIBRARY_NAMES) cache[name] = nb::bool_(false);
}

// The folders of the interpreter and its installed libraries, as this
// interpreter names them now: its site-packages (the user's own too) and
// every path of its installation scheme (stdlib, platstdlib, purelib, ...).
nb::set installed_paths() {
    nb::object site = S.site.get(), sysconfig = S.sysconfig.get();
    nb::set paths;
    for (nb::handle p : site.attr("getsitepackages")()) paths.add(p);
    paths.add(site.attr("getusersitepackages")());
    for (nb::handle name : sysconfig.attr("get_path_names")()) {
        nb::object p = sysconfig.attr("get_path")(name);
        if (!p.is_none()) paths.add(p);
    }
    return paths;
}

void scanner_init(nb::handle self, nb::handle telemetry) {
    nb::set skip = installed_paths();
    nb::setattr(self, "MODULE_PATHS_TO_SKIP", skip);
    nb::setattr(self, "user_code_cache", nb::dict());
    nb::object(nb::borrow(self)).attr("populate_user_code_cache")();
    nb::object tracer = S.tracer_scanner()
                            .attr("TracerScannerImplementation")(nb::arg("skip_module_paths") = skip,
                                                                 nb::arg("user_code_cache") = self.attr("user_code_cache"));
    nb::setattr(self, "tracer_scanner", tracer);
    nb::setattr(self, "telemetry", telemetry);
}

}  // namespace

// ---------------------------------------------------------------- children the script leaves

// The script runs inside the host, so the processes it starts are the host's
// children, and the host lives on after the script: a child that exits is
// never collected unless someone waits for it (plain Python ends with the
// script, and its children's statuses go with it). The host must not take
// statuses that are not its to take: while user code runs, nothing is
// collected (the script's own waits, its subprocess and multiprocessing calls
// get theirs), and the host's own children are not looked at. So the children
// of the process are listed when the outermost script scan begins; when it
// ends, every child that was not there then is the scan's, whatever call
// started it (a fork, subprocess, posix_spawn, multiprocessing). An exited
// one is collected: through the standard library's own objects where they
// keep it (a Popen the script dropped waits in subprocess's list of such
// objects; a multiprocessing process keeps its exit code), left to a Popen
// that is still alive (its own wait must get the status), else directly.
// One still running is looked at again later: when a later scan begins and
// ends, and when the host calls reap_scan_children (the daemon, between
// requests). Each is held by a process descriptor from the moment it is
// noted, so that a note can never name another process later.
//
// multiprocessing's helper processes (the resource tracker, the fork server)
// that the script started end as at the interpreter's exit, once the host
// holds nothing of the script any more (see collect_pending): their "alive"
// pipe is closed, and they leave once no other process holds it. A later
// script then starts its own, and its plain os.wait() finds no stranger.

namespace {
struct ForkedChild {
    pid_t pid;
    int pidfd;  // -1 where the system has no process descriptors
};

// The helper processes a script may start: the module and object of each,
// the attributes of its pid and of its alive pipe. The fork server first: it
// holds the tracker's pipe. joblib's process executor has a tracker of its own.
struct HelperKind {
    const char *module, *object, *pid, *fd;
    bool server;
};
constexpr HelperKind kHelpers[] = {
    {"multiprocessing.forkserver", "_forkserver", "_forkserver_pid", "_forkserver_alive_fd", true},
    {"multiprocessing.resource_tracker", "_resource_tracker", "_pid", "_fd", false},
    {"joblib.externals.loky.backend.resource_tracker", "_resource_tracker", "_pid", "_fd", false},
};
constexpr size_t kHelperCount = sizeof kHelpers / sizeof kHelpers[0];
struct ForkWatch {
    int scans = 0;            // outermost-counting scans of `owner` that are running
    pid_t owner = 0;          // the process whose scans note their children
    std::set<pid_t> before;   // the process's children when the outermost scan began
    nb::object helpers_before[kHelperCount];  // the helpers' pids then (None: not running)
    nb::object finalizers_before;              // multiprocessing's exit finalizers then (None: not loaded)
    nb::object finalizers_due;                 // those of the ended scans, to run before the helpers stop
    std::vector<ForkedChild> pending;  // the ended scans' children, not collected yet
    nb::object helpers_due[kHelperCount];  // pids of helpers that ended scans started, to be stopped
    bool any_helper_due() const {
        for (const nb::object &pid : helpers_due)
            if (pid.is_valid()) return true;
        return false;
    }
};
ForkWatch g_forks;
bool g_collecting = false;  // collect_pending is under way (it runs Python code)

void read_children(const char *path, std::set<pid_t> &out) {
    FILE *f = std::fopen(path, "re");
    if (!f) return;
    long pid;
    while (std::fscanf(f, "%ld", &pid) == 1) out.insert((pid_t)pid);
    std::fclose(f);
}

// Whether this process has any child, exited or not (one call, against a
// listing's file per thread).
bool has_children() {
    for (;;) {
        siginfo_t info{};
        if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0) return true;
        if (errno != EINTR) return errno != ECHILD;
    }
}

// The children of this process: the kernel lists them per thread; where it
// does not, the process table is read.
std::set<pid_t> process_children() {
    std::set<pid_t> out;
    if (!has_children()) return out;
    bool listed = false;
    if (DIR *tasks = opendir("/proc/self/task")) {
        while (dirent *e = readdir(tasks)) {
            if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
            std::string path = std::string("/proc/self/task/") + e->d_name + "/children";
            if (access(path.c_str(), R_OK) == 0) listed = true;
            read_children(path.c_str(), out);
        }
        closedir(tasks);
    }
    if (listed) return out;
    pid_t self = getpid();
    if (DIR *procs = opendir("/proc")) {
        while (dirent *e = readdir(procs)) {
            if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
            std::string path = std::string("/proc/") + e->d_name + "/stat";
            FILE *f = std::fopen(path.c_str(), "re");
            if (!f) continue;
            char buf[1024];
            size_t n = std::fread(buf, 1, sizeof buf - 1, f);
            std::fclose(f);
            buf[n] = 0;
            const char *close_paren = std::strrchr(buf, ')');
            char state;
            long ppid;
            if (close_paren && std::sscanf(close_paren + 1, " %c %ld", &state, &ppid) == 2 && ppid == self)
                out.insert((pid_t)std::atol(e->d_name));
        }
        closedir(procs);
    }
    return out;
}

ForkedChild hold(pid_t pid) {
    int fd = -1;
#ifdef SYS_pidfd_open
    fd = (int)syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
#endif
    return {pid, fd < 0 ? -1 : fd};
}

void let_go(const ForkedChild &c) {
    if (c.pidfd >= 0) close(c.pidfd);
}

void after_fork_in_child() {
    // The parent's children are not this process's: nothing of them is kept.
    for (const ForkedChild &c : g_forks.pending) let_go(c);
    g_forks.pending.clear();
    g_forks.before.clear();
    g_forks.scans = 0;
    g_forks.owner = 0;
    // The helpers' pids are Python objects: dropping them needs no GIL
    // guarantee here, so they are only forgotten, not released.
    for (size_t i = 0; i < kHelperCount; ++i) {
        (void)g_forks.helpers_before[i].release();
        (void)g_forks.helpers_due[i].release();
    }
    for (nb::object *o : {&g_forks.finalizers_before, &g_forks.finalizers_due}) (void)o->release();
    g_collecting = false;
}

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

enum class Child { running, exited, gone };

// Whether the child has exited, without collecting it (gone: not, or no
// longer, a child of this process).
Child look(const ForkedChild &c, bool collect) {
    int how = WEXITED | WNOHANG | (collect ? 0 : WNOWAIT);
    for (;;) {
        siginfo_t info{};
        int r = c.pidfd >= 0 ? waitid((idtype_t)P_PIDFD, (id_t)c.pidfd, &info, how)
                             : waitid(P_PID, (id_t)c.pid, &info, how);
        if (r == 0) return info.si_pid == 0 ? Child::running : Child::exited;
        if (errno != EINTR) return Child::gone;
    }
}

nb::object loaded(const char *name) {
    nb::object m = nb::steal(PyImport_GetModule(nb::str(name).ptr()));
    if (!m.is_valid()) {
        PyErr_Clear();
        return nb::none();
    }
    return m;
}

nb::object attr_or_none(nb::handle o, const char *name) {
    if (o.is_none()) return nb::none();
    return nb::getattr(o, name, nb::none());
}

// Whether the script's process may have multiprocessing's helpers at all
// (most scans never load it, and look no further).
bool multiprocessing_loaded() {
    static PyObject *name = PyUnicode_InternFromString("multiprocessing");
    PyObject *modules = PyImport_GetModuleDict();
    PyObject *m = modules ? PyDict_GetItemWithError(modules, name) : nullptr;
    if (!m) PyErr_Clear();
    return m != nullptr;
}

nb::object helper_of(const HelperKind &h) { return attr_or_none(loaded(h.module), h.object); }

// Runs `f` with the GIL held, keeping any error already raised; a failure of
// `f` itself is logged, never raised (this runs as a scan unwinds).
void quietly(const std::function<void()> &f) {
    PyObject *raised = PyErr_GetRaisedException();
    try {
        f();
    } catch (nb::python_error &e) {
        nb::object logging = loaded("logging");
        try {
            if (!logging.is_none())
                logging.attr("getLogger")(kMod).attr("debug")("The children of a scan were not all collected: %s",
                                                              nb::str(e.value()));
        } catch (...) {
        }
        PyErr_Clear();
    } catch (...) {
        PyErr_Clear();
    }
    PyErr_SetRaisedException(raised);
}

// Asks a helper that the scan started to end, as the interpreter's exit
// does: its alive pipe is closed (the process is then one of the scan's
// children like any other, collected once it has gone).
void stop_helper(nb::handle helper, const char *pid_name, const char *fd_name, bool server) {
    nb::object lock = nb::getattr(helper, "_lock", nb::none());
    if (!lock.is_none() && !ql::truth(lock.attr("acquire")(false))) return;  // in use by a thread the script left
    try {
        nb::object fd = nb::getattr(helper, fd_name, nb::none());
        if (!fd.is_none()) close(ql::as_integer<int>(fd));
        nb::setattr(helper, fd_name, nb::none());
        nb::setattr(helper, pid_name, nb::none());
        if (server) {
            nb::object address = nb::getattr(helper, "_forkserver_address", nb::none());
            nb::object util = loaded("multiprocessing.util");
            if (!address.is_none() && !util.is_none() &&
                !ql::truth(util.attr("is_abstract_socket_namespace")(address))) {
                try {
                    S.os().attr("unlink")(address);
                } catch (nb::python_error &e) {
                    if (!e.matches(PyExc_OSError)) throw;
                }
            }
            nb::setattr(helper, "_forkserver_address", nb::none());
        }
    } catch (...) {
        if (!lock.is_none()) lock.attr("release")();
        throw;
    }
    if (!lock.is_none()) lock.attr("release")();
}

// The pids of the Popen objects still alive that have not collected their
// child: theirs to wait for.
std::set<pid_t> popen_owned() {
    std::set<pid_t> out;
    nb::object subprocess = loaded("subprocess");
    if (subprocess.is_none()) return out;
    nb::object popen = subprocess.attr("Popen");
    if (!PyType_Check(popen.ptr())) return out;
    nb::object objects = loaded("gc").attr("get_objects")();
    for (nb::handle o : objects) {
        // by the object's real type: no object's own code runs here
        if (!PyType_IsSubtype(Py_TYPE(o.ptr()), (PyTypeObject *)popen.ptr())) continue;
        nb::object returncode = nb::getattr(o, "returncode", nb::none());
        nb::object pid = nb::getattr(o, "pid", nb::none());
        if (returncode.is_none() && PyLong_Check(pid.ptr())) out.insert((pid_t)PyLong_AsLong(pid.ptr()));
    }
    PyErr_Clear();
    return out;
}

// Collects what has exited of `children` (see above); keeps in it those still running.
void collect_exited(std::vector<ForkedChild> &children) {
    bool any = false;
    for (const ForkedChild &c : children) any = any || look(c, false) == Child::exited;
    if (!any) return;
    // The standard library's own collection first: a dropped Popen and a
    // multiprocessing process keep the status they collect.
    quietly([] {
        nb::object subprocess = loaded("subprocess");
        nb::object active = attr_or_none(subprocess, "_active");
        if (!active.is_none() && ql::truth(active)) subprocess.attr("_cleanup")();
    });
    quietly([] {
        nb::object process = loaded("multiprocessing.process");
        if (!process.is_none() && nb::hasattr(process, "_cleanup")) process.attr("_cleanup")();
    });
    std::set<pid_t> owned;
    bool owners_listed = false;
    size_t kept = 0;
    for (size_t i = 0; i < children.size(); ++i) {
        ForkedChild c = children[i];
        Child state = look(c, false);
        if (state == Child::exited) {
            if (!owners_listed) {
                quietly([&] { owned = popen_owned(); });
                owners_listed = true;
            }
            if (!owned.count(c.pid)) look(c, true);
            state = Child::gone;  // collected now, or its Popen's to collect
        }
        if (state == Child::running) children[kept++] = c;
        else let_go(c);
    }
    children.resize(kept);
}

// multiprocessing's exit finalizers registered since `before` (a set of
// their keys; None or null: every one), with an exit priority of 0 or more
// (`at_least_zero`) or any, newest first, as its exit handler runs them.
// Each is handed to `call`.
void run_finalizers_since(nb::handle before, bool at_least_zero, const std::function<void(nb::handle)> &call) {
    nb::object registry = attr_or_none(loaded("multiprocessing.util"), "_finalizer_registry");
    if (registry.is_none()) return;
    nb::list keys;
    for (nb::handle key : ql::builtin("list")(registry)) {
        if (before.is_valid() && !before.is_none() && ql::contains(before, key)) continue;
        nb::object priority = key[0];
        if (priority.is_none()) continue;
        if (at_least_zero && !(PyLong_Check(priority.ptr()) && PyLong_AsLong(priority.ptr()) >= 0)) continue;
        keys.append(key);
    }
    keys.attr("sort")(nb::arg("reverse") = true);
    for (nb::handle key : keys) {
        nb::object finalizer = registry.attr("get")(key);
        if (!finalizer.is_none()) call(finalizer);
    }
}

// How long the helpers that were asked to end are waited for: 2 s at most.
constexpr int kHelperWaitSteps = 100;
constexpr useconds_t kHelperWaitStepUs = 20000;

// Collects what has exited of the ended scans' children. `settle`: first
// stops the helpers that ended scans started (see above), once what the
// scripts dropped has been finalised, as at the interpreter's exit (a pool
// and its queues' semaphores give back what they registered with the tracker
// first); the host settles them when nothing it holds needs them any more
// (the daemon between requests, the library's scan of a text on its own when
// it returns). `wait`: stopped helpers are given a moment to leave (see
// kHelperWaitSteps) and are collected too, so that the script scanned next
// does not find their statuses. Everything here runs under
// the GIL; the list is taken out while Python code runs, so that a scan in
// another thread meanwhile only adds to a fresh one.
void collect_pending(bool settle, bool wait) {
    if (g_collecting) return;
    g_collecting = true;
    std::vector<ForkedChild> children;
    children.swap(g_forks.pending);
    nb::object helpers_due[kHelperCount], finalizers_before;
    bool any_due = false;
    if (settle) {
        for (size_t i = 0; i < kHelperCount; ++i) {
            helpers_due[i] = std::move(g_forks.helpers_due[i]);
            any_due = any_due || helpers_due[i].is_valid();
        }
        finalizers_before = std::move(g_forks.finalizers_due);
    }
    std::set<pid_t> stopped;  // the helpers asked to end now
    if (any_due) {
        quietly([&] {
            loaded("gc").attr("collect")();
            // what the scripts made gives back what it registered with the trackers (its semaphores' names)
            run_finalizers_since(finalizers_before, true, [](nb::handle f) { quietly([&] { f(); }); });
            for (size_t i = 0; i < kHelperCount; ++i) {
                const HelperKind &h = kHelpers[i];
                nb::object helper = helper_of(h);
                if (!helpers_due[i].is_valid() || !attr_or_none(helper, h.pid).equal(helpers_due[i])) continue;
                stop_helper(helper, h.pid, h.fd, h.server);
                stopped.insert(ql::as_integer<pid_t>(helpers_due[i]));
            }
        });
    }
    // A helper leaves at once when no other process holds its pipe; one
    // still running past the wait is collected on a later call.
    for (int i = 0; wait && !stopped.empty() && i < kHelperWaitSteps; ++i) {
        bool running = false;
        for (const ForkedChild &c : children)
            running = running || (stopped.count(c.pid) && look(c, false) == Child::running);
        if (!running) break;
        Py_BEGIN_ALLOW_THREADS
        usleep(kHelperWaitStepUs);
        Py_END_ALLOW_THREADS
    }
    collect_exited(children);
    g_forks.pending.insert(g_forks.pending.end(), children.begin(), children.end());
    g_collecting = false;
}

// One script scan's span: the outermost one's end hands the children it
// started over to be collected. A scan into a caller's namespace (a cell)
// notes none: what the code keeps of its children (a multiprocessing
// Process, a Popen) outlives the scan there, and a later cell's wait must get
// the child's status.
struct ForkedChildren {
    explicit ForkedChildren(bool noted) : noted_(noted) {
        if (!noted_) return;
        static const bool watched = pthread_atfork(nullptr, nullptr, &after_fork_in_child) == 0;
        (void)watched;
        if (g_forks.scans == 0 || g_forks.owner != getpid()) {
            // An earlier scan's child that has exited since is collected before
            // this script runs: its wait must not get a stranger's status.
            if (g_forks.owner == getpid()) collect_pending(false, false);
            g_forks.owner = getpid();
            g_forks.scans = 0;
            g_forks.before = process_children();
            for (nb::object &pid : g_forks.helpers_before) pid = nb::none();
            g_forks.finalizers_before = nb::none();
            if (multiprocessing_loaded()) quietly([] {
                for (size_t i = 0; i < kHelperCount; ++i)
                    g_forks.helpers_before[i] = attr_or_none(helper_of(kHelpers[i]), kHelpers[i].pid);
                nb::object registry = attr_or_none(loaded("multiprocessing.util"), "_finalizer_registry");
                g_forks.finalizers_before = registry.is_none() ? nb::object(nb::none())
                                                               : nb::object(ql::builtin("set")(registry));
            });
        }
        ++g_forks.scans;
    }
    ~ForkedChildren() { end(); }

    // The scan's children handed over; once only.
    void end() {
        if (!noted_) return;
        noted_ = false;
        if (getpid() != g_forks.owner || --g_forks.scans > 0) return;
        bool due = false;
        if (multiprocessing_loaded()) quietly([&due] {
            auto started = [](nb::handle helper, const char *pid_name, nb::handle before) {
                nb::object pid = attr_or_none(helper, pid_name);
                return !pid.is_none() && !pid.equal(before) ? pid : nb::object();
            };
            for (size_t i = 0; i < kHelperCount; ++i) {
                const HelperKind &h = kHelpers[i];
                if (nb::object pid = started(helper_of(h), h.pid, g_forks.helpers_before[i]); pid.is_valid()) {
                    g_forks.helpers_due[i] = pid;
                    due = true;
                }
            }
        });
        // The finalizers of the earliest scan whose helpers are still to stop on.
        if (due && !g_forks.finalizers_due.is_valid() && g_forks.finalizers_before.is_valid())
            g_forks.finalizers_due = g_forks.finalizers_before;
        for (nb::object &pid : g_forks.helpers_before) pid = nb::object();
        g_forks.finalizers_before = nb::object();
        std::set<pid_t> noted;
        for (const ForkedChild &c : g_forks.pending) noted.insert(c.pid);
        for (pid_t pid : process_children())
            if (!g_forks.before.count(pid) && !noted.count(pid)) g_forks.pending.push_back(hold(pid));
        g_forks.before.clear();
        collect_pending(false, false);  // the helpers wait for the host to settle them
    }
    ForkedChildren(const ForkedChildren &) = delete;
    ForkedChildren &operator=(const ForkedChildren &) = delete;

  private:
    bool noted_;
};
}  // namespace

namespace {
// The run namespaces handed out, by address, each with the serial it was
// noted under; a watcher drops one when its dict goes, so that a later dict
// at the same address is never taken for it. Never destroyed: the watcher
// may be told of a dict's end while the interpreter finalises.
std::unordered_map<PyObject *, unsigned long long> &g_run_namespaces =
    *new std::unordered_map<PyObject *, unsigned long long>();
int g_run_watcher = -1;
unsigned long long g_run_serial = 0;
quor::scanner::RunNamespace g_last_run;

int run_namespace_event(PyDict_WatchEvent ev, PyObject *d, PyObject *, PyObject *) {
    if (ev == PyDict_EVENT_DEALLOCATED) g_run_namespaces.erase(d);
    return 0;
}

// Noted once the run has ended (a watched dict tells the watcher of every
// change, and the run writes its globals many times), while its error may be
// on its way out: nothing here may replace it, and a dict that cannot be
// watched is simply not noted.
void note_run_namespace(nb::handle ns) {
    if (!PyDict_CheckExact(ns.ptr())) return;
    PyObject *raised = PyErr_GetRaisedException();
    if (g_run_watcher < 0) g_run_watcher = PyDict_AddWatcher(&run_namespace_event);
    if (g_run_watcher >= 0) {
        auto [it, added] = g_run_namespaces.try_emplace(ns.ptr(), g_run_serial + 1);
        if (!added || PyDict_Watch(g_run_watcher, ns.ptr()) == 0) {
            if (added) ++g_run_serial;
            g_last_run = {ns.ptr(), it->second};
        } else {
            g_run_namespaces.erase(it);
        }
    }
    PyErr_Clear();
    PyErr_SetRaisedException(raised);
}
}  // namespace

namespace quor::scanner {
void reap_scan_children() {
    if (g_forks.scans > 0) return;
    collect_pending(true, true);
}

// How long the processes that end_scan_processes ends are given, for each step: 1 s.
constexpr std::chrono::seconds kProcessEndWait{1};

void end_scan_processes() {
    if (g_forks.scans > 0 || g_forks.owner != getpid() || !multiprocessing_loaded()) return;
    collect_pending(false, false);
    std::set<pid_t> left;
    for (const ForkedChild &c : g_forks.pending) left.insert(c.pid);
    if (left.empty()) return;
    quietly([&] {
        nb::object process = loaded("multiprocessing.process");
        if (process.is_none()) return;
        nb::list ending;
        for (nb::handle p : process.attr("active_children")()) {
            nb::object pid = nb::getattr(p, "pid", nb::none());
            if (!PyLong_Check(pid.ptr()) || !left.count((pid_t)PyLong_AsLong(pid.ptr()))) continue;
            p.attr("terminate")();
            ending.append(p);
        }
        // given a moment each time: one that outlives SIGTERM (it ignores it) is killed
        auto still_alive = [](nb::handle processes) {
            auto deadline = std::chrono::steady_clock::now() + kProcessEndWait;
            nb::list alive;
            for (nb::handle p : processes) {
                std::chrono::duration<double> remaining = deadline - std::chrono::steady_clock::now();
                p.attr("join")(std::max(0.0, remaining.count()));
                if (ql::truth(p.attr("is_alive")())) alive.append(p);
            }
            return alive;
        };
        nb::list stubborn = still_alive(ending);
        for (nb::handle p : stubborn) p.attr("kill")();
        still_alive(stubborn);
    });
    collect_pending(false, false);
}

RunNamespace take_last_run_namespace() { return std::exchange(g_last_run, RunNamespace{}); }

nb::object alive(const RunNamespace &run) {
    auto it = run.dict ? g_run_namespaces.find(run.dict) : g_run_namespaces.end();
    if (it == g_run_namespaces.end() || it->second != run.serial) return nb::object();
    return nb::borrow(run.dict);
}
}  // namespace quor::scanner

namespace {

// ---------------------------------------------------------------- the scan's process guard

// The scanned script runs inside the host process (the daemon, a notebook).
// Whatever the script does to that process is undone when the scan ends:
// standard streams, working folder, import path, command line, environment,
// loaded modules, builtins, signal handlers, logging, warning filters and the
// options of pandas and numpy. While it runs, its standard input reads as
// empty, os._exit ends the scan rather than the process, and a child that it
// forks ends where the script ends instead of going back into the host.
nb::dict dict_copy(nb::handle mapping) { return ql::checked<nb::dict>(ql::builtin("dict")(mapping), "dict()"); }
nb::list list_copy(nb::handle items) { return nb::steal<nb::list>(PySequence_List(items.ptr())); }

// A dict the guard puts back (the loaded modules, the builtins, the encoded
// environment), copied at its first change while the scan runs: a dict
// watcher is told of a change before it is made. In a process with thousands of modules loaded, copying
// and comparing them on every scan cost more than many scripts' whole run; an
// unchanged dict now costs neither.
struct LazyCopy {
    PyObject *dict = nullptr;  // borrowed: its guard holds it
    nb::object copy;           // as it was before its first change; null while unchanged
    bool paused = false;       // the guard's own change, put back by the guard itself
    bool failed = false;       // the copy could not be made (no memory)
    LazyCopy() = default;
    LazyCopy(const LazyCopy &) = delete;
    LazyCopy &operator=(const LazyCopy &) = delete;
    ~LazyCopy();  // stops watching, also when its guard fails half-built
};
std::vector<LazyCopy *> g_lazy_copies;  // the running guards' dicts, innermost last
int g_lazy_watcher = -1;

int lazy_copy_event(PyDict_WatchEvent ev, PyObject *d, PyObject *, PyObject *) {
    if (ev == PyDict_EVENT_DEALLOCATED) return 0;
    for (LazyCopy *c : g_lazy_copies) {
        if (c->dict != d || c->paused || c->copy.is_valid() || c->failed) continue;
        // Runs inside the change: no error may leave, one already raised stays.
        PyObject *raised = PyErr_GetRaisedException();
        if (PyObject *copy = PyDict_Copy(d)) c->copy = nb::steal(copy);
        else c->failed = true;
        PyErr_Clear();
        PyErr_SetRaisedException(raised);
    }
    return 0;
}

void watch_lazily(LazyCopy &c, nb::handle dict) {
    if (g_lazy_watcher < 0) g_lazy_watcher = PyDict_AddWatcher(&lazy_copy_event);
    if (g_lazy_watcher < 0) throw nb::python_error();
    c.dict = dict.ptr();
    if (PyDict_Watch(g_lazy_watcher, c.dict) < 0) throw nb::python_error();
    g_lazy_copies.push_back(&c);
}

void unwatch_lazily(LazyCopy &c) {
    auto it = std::find(g_lazy_copies.begin(), g_lazy_copies.end(), &c);
    if (it == g_lazy_copies.end()) return;
    g_lazy_copies.erase(it);
    for (LazyCopy *other : g_lazy_copies)
        if (other->dict == c.dict) return;  // an outer guard still watches it
    PyObject *raised = PyErr_GetRaisedException();
    if (PyDict_Unwatch(g_lazy_watcher, c.dict) < 0) PyErr_Clear();
    PyErr_SetRaisedException(raised);
}

LazyCopy::~LazyCopy() { unwatch_lazily(*this); }

// What a watched dict held before the scan: its copy, or, when it never
// changed, null. A copy that could not be made is an error of its step.
nb::object lazy_before(LazyCopy &c, const char *what) {
    unwatch_lazily(c);
    if (c.failed) throw std::runtime_error(std::string("no copy of ") + what + " could be made to put it back");
    return c.copy;
}

// os._exit while a script runs. It is a builtin function of module `os`
// named `_exit`, so that pickle writes it by reference to `os._exit`, as it
// writes the original (a pool's worker that unpickles it gets the real one).
// Its `__self__` holds what it needs: the host's pid, the original and the
// error that ends the scan.
PyObject *exit_stand_in_call(PyObject *self, PyObject *args, PyObject *kwargs) {
    static const char *names[] = {"status", nullptr};
    PyObject *status = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:_exit", (char **)names, &status)) return nullptr;
    PyObject *ns = PyModule_GetDict(self);
    if (!ns) return nullptr;
    PyObject *pid = PyDict_GetItemString(ns, "host_pid"), *real = PyDict_GetItemString(ns, "real"),
             *error = PyDict_GetItemString(ns, "error");
    if (!pid || !real || !error) {
        PyErr_SetString(PyExc_RuntimeError, "os._exit stand-in without its state");
        return nullptr;
    }
    // A child of the script ends for real; the host only ends the scan.
    if (PyLong_AsLong(pid) != (long)::getpid()) return PyObject_CallOneArg(real, status);
    try {
        nb::object text = nb::str("The script called os._exit({})").format(nb::handle(status));
        nb::object exc = nb::handle(error)(text);
        exc.attr("code") = nb::handle(status);
        PyErr_SetObject(error, exc.ptr());
    } catch (nb::python_error &e) {
        e.restore();
    }
    return nullptr;
}

PyMethodDef exit_stand_in_def = {"_exit", (PyCFunction)(void (*)())exit_stand_in_call, METH_VARARGS | METH_KEYWORDS,
                                 "_exit($module, /, status)\n--\n\nExit to the system with specified status, "
                                 "without normal exit processing."};

// A builtin function of `module` that stands in for one of its functions
// while a script runs; its state is held by the module object it is bound to.
nb::object builtin_stand_in(PyMethodDef &def, const char *module,
                            std::initializer_list<std::pair<const char *, nb::handle>> state) {
    nb::object holder = nb::steal(PyModule_New(module));
    if (!holder.is_valid()) throw nb::python_error();
    for (const auto &[name, value] : state) holder.attr(name) = value;
    nb::object module_name = nb::str(module);
    PyObject *f = PyCFunction_NewEx(&def, holder.ptr(), module_name.ptr());
    if (!f) throw nb::python_error();
    return nb::steal(f);
}

nb::object exit_stand_in(long host_pid, nb::handle real, nb::handle error) {
    return builtin_stand_in(exit_stand_in_def, "os", {{"host_pid", nb::int_(host_pid)}, {"real", real}, {"error", error}});
}

// atexit.register and atexit.unregister while a script runs. The script's
// own code registers its exit handlers here, not with the process: they run
// when its scan ends, as the interpreter runs them when the script ends, and
// are then let go with what they hold. A library that the script imports
// registers its own for the process, as it would in the host: the library
// stays loaded, and the handler is the host's from then on. The list lives as
// long as a stand-in does; once the scan is over, the stand-ins register with
// the process.
struct ExitHandlers {
    struct Handler {
        nb::object func, args, kwargs;  // kwargs: None for none
    };
    nb::object real_register, real_unregister;
    std::function<bool(PyObject *)> library_file;  // whether a code's file is a library's
    std::vector<Handler> handlers;                 // in the order they were registered
    bool open = true;                              // the scan still runs
};

ExitHandlers *exit_handlers_of(PyObject *self) {
    PyObject *ns = PyModule_GetDict(self);
    PyObject *capsule = ns ? PyDict_GetItemString(ns, "state") : nullptr;
    void *p = capsule ? PyCapsule_GetPointer(capsule, "quor.exit_handlers") : nullptr;
    if (!p && !PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "atexit stand-in without its state");
    return (ExitHandlers *)p;
}

// Whether the Python code that calls a stand-in is the script's own.
bool called_by_the_script(const ExitHandlers &h) {
    PyFrameObject *frame = PyEval_GetFrame();  // borrowed: the caller's
    if (!frame) return true;
    PyCodeObject *code = PyFrame_GetCode(frame);
    bool library = h.library_file((PyObject *)code);
    Py_DECREF(code);
    return !library;
}

PyObject *exit_register_call(PyObject *self, PyObject *args, PyObject *kwargs) {
    ExitHandlers *h = exit_handlers_of(self);
    if (!h) return nullptr;
    if (PyTuple_GET_SIZE(args) == 0) {
        PyErr_SetString(PyExc_TypeError, "register() takes at least 1 argument (0 given)");
        return nullptr;
    }
    PyObject *func = PyTuple_GET_ITEM(args, 0);  // ql: checked
    if (!PyCallable_Check(func)) {
        PyErr_SetString(PyExc_TypeError, "the first argument must be callable");
        return nullptr;
    }
    try {
        if (!h->open || !called_by_the_script(*h)) return PyObject_Call(h->real_register.ptr(), args, kwargs);
        nb::object rest = nb::steal(PyTuple_GetSlice(args, 1, PyTuple_GET_SIZE(args)));
        if (!rest.is_valid()) return nullptr;
        nb::object named = kwargs && PyDict_GET_SIZE(kwargs) ? nb::steal(PyDict_Copy(kwargs)) : nb::none();
        if (!named.is_valid()) return nullptr;
        h->handlers.push_back({nb::borrow(func), rest, named});
    } catch (nb::python_error &e) {
        e.restore();
        return nullptr;
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
    return Py_NewRef(func);
}

PyObject *exit_unregister_call(PyObject *self, PyObject *func) {
    ExitHandlers *h = exit_handlers_of(self);
    if (!h) return nullptr;
    // Every registration of an equal function goes, the process's too. A
    // comparison may run Python code, and another thread register meanwhile:
    // the list is taken out while they run.
    std::vector<ExitHandlers::Handler> all, kept;
    all.swap(h->handlers);
    int failed = 0;
    for (ExitHandlers::Handler &handler : all) {
        int eq = failed ? 0 : PyObject_RichCompareBool(handler.func.ptr(), func, Py_EQ);
        if (eq < 0) failed = 1, eq = 0;
        if (!eq) kept.push_back(std::move(handler));
    }
    for (ExitHandlers::Handler &added : h->handlers) kept.push_back(std::move(added));
    h->handlers.swap(kept);
    if (failed) return nullptr;
    return PyObject_CallOneArg(h->real_unregister.ptr(), func);
}

PyMethodDef exit_register_def = {"register", (PyCFunction)(void (*)())exit_register_call,
                                 METH_VARARGS | METH_KEYWORDS,
                                 "register($module, func, /, *args, **kwargs)\n--\n\nRegister a function to be "
                                 "executed upon normal program termination\n\n    func - function to be called at "
                                 "exit\n    args - optional arguments to pass to func\n    kwargs - optional keyword "
                                 "arguments to pass to func\n\n    func is returned to facilitate usage as a "
                                 "decorator."};
PyMethodDef exit_unregister_def = {"unregister", (PyCFunction)(void (*)())exit_unregister_call, METH_O,
                                   "unregister($module, func, /)\n--\n\nUnregister an exit function which was "
                                   "previously registered using\natexit.register\n\n    func - function to be "
                                   "unregistered"};

// The stand-ins of one scan, with the state they share (held by both).
std::pair<nb::object, nb::object> exit_stand_ins(std::unique_ptr<ExitHandlers> state) {
    nb::object holder = nb::steal(PyModule_New("atexit"));
    if (!holder.is_valid()) throw nb::python_error();
    nb::object capsule = nb::steal(PyCapsule_New(state.get(), "quor.exit_handlers", [](PyObject *c) {
        delete (ExitHandlers *)PyCapsule_GetPointer(c, "quor.exit_handlers");
    }));
    if (!capsule.is_valid()) throw nb::python_error();
    (void)state.release();
    holder.attr("state") = capsule;
    nb::object module_name = nb::str("atexit");
    PyObject *reg = PyCFunction_NewEx(&exit_register_def, holder.ptr(), module_name.ptr());
    if (!reg) throw nb::python_error();
    nb::object r = nb::steal(reg);
    PyObject *unreg = PyCFunction_NewEx(&exit_unregister_def, holder.ptr(), module_name.ptr());
    if (!unreg) throw nb::python_error();
    return {r, nb::steal(unreg)};
}

// While a scan runs, the system-level SIGINT handler is this one, in front
// of the interpreter's own: it notes that the host was interrupted and hands
// the signal on, so that the interpreter runs the Python-level handler as
// always. The note is taken before any Python code runs, whatever handler
// the user's code sees, and a handler that the script installs itself
// replaces this one as it replaces the interpreter's.
struct sigaction g_interpreter_sigint;  // the interpreter's own, while the mark is in front of it

void mark_host_interrupt(int sig, siginfo_t *info, void *context) {
    quor::scanner::guard_state.host_interrupted = 1;
    const struct sigaction &next = g_interpreter_sigint;
    if (next.sa_flags & SA_SIGINFO) next.sa_sigaction(sig, info, context);
    else if (next.sa_handler != SIG_DFL && next.sa_handler != SIG_IGN) next.sa_handler(sig);
}

class InterruptMarker {
  public:
    void install() {
        struct sigaction now {};
        if (sigaction(SIGINT, nullptr, &now) != 0) return;
        if (marks(now)) return;  // an outer scan's
        if (!(now.sa_flags & SA_SIGINFO) && (now.sa_handler == SIG_DFL || now.sa_handler == SIG_IGN)) return;
        g_interpreter_sigint = now;
        struct sigaction mine = now;
        mine.sa_flags = now.sa_flags | SA_SIGINFO;
        mine.sa_sigaction = &mark_host_interrupt;
        installed_ = sigaction(SIGINT, &mine, nullptr) == 0;
    }
    void remove() {
        if (!std::exchange(installed_, false)) return;
        struct sigaction now {};
        // a handler the script set has put the interpreter's own in its place already
        if (sigaction(SIGINT, nullptr, &now) == 0 && marks(now)) sigaction(SIGINT, &g_interpreter_sigint, nullptr);
    }
    ~InterruptMarker() { remove(); }

  private:
    static bool marks(const struct sigaction &a) {
        return (a.sa_flags & SA_SIGINFO) && a.sa_sigaction == &mark_host_interrupt;
    }
    bool installed_ = false;
};

// The interval timers a script sets (signal.alarm, signal.setitimer) are
// the script's. One that fires while the script runs reaches it: its handler
// runs, and where it has none (the signal's default would end the host) the
// scan is interrupted as by SIGINT. One still pending when the scan ends is
// cancelled before the script's handlers are put back, so that it never
// reaches the host. A timer that was pending when the scan began is the
// host's (or an outer scan's) and is left alone.
struct ScanTimer {
    int which, sig;
};
constexpr ScanTimer kScanTimers[] = {{ITIMER_REAL, SIGALRM}, {ITIMER_VIRTUAL, SIGVTALRM}, {ITIMER_PROF, SIGPROF}};
constexpr size_t kScanTimerCount = sizeof kScanTimers / sizeof kScanTimers[0];

volatile pid_t g_timer_host = 0;  // the process whose scans turn a timer's signal into an interrupt
bool g_timer_guarded[kScanTimerCount] = {};  // the scan's handler stands in for that signal's default

void timer_interrupts(int sig) {
    if (::getpid() != g_timer_host) {
        // a child the script forked ends by the signal, as it would on its own
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        sigaction(sig, &fallback, nullptr);
        raise(sig);
        return;
    }
    quor::scanner::guard_state.host_interrupted = 1;
    PyErr_SetInterruptEx(SIGINT);
}

struct sigaction timer_action() {
    struct sigaction mine {};
    mine.sa_handler = &timer_interrupts;
    mine.sa_flags = SA_ONSTACK;  // no restart: a sleeping script wakes to its interrupt
    sigemptyset(&mine.sa_mask);
    return mine;
}

// After the script set a timer's signal back to its default (signal.signal
// with SIG_DFL), the scan's handler stands in for that default again.
void guard_timer_signal(int sig) {
    for (size_t i = 0; i < kScanTimerCount; ++i) {
        if (kScanTimers[i].sig != sig || !g_timer_guarded[i]) continue;
        struct sigaction now {};
        if (sigaction(sig, nullptr, &now) == 0 && !(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_DFL) {
            struct sigaction mine = timer_action();
            sigaction(sig, &mine, nullptr);
        }
    }
}

// signal.signal (the C module's, which the Python module's calls) while a
// scan guards the timers' signals: the call as always, then the guard again.
PyObject *signal_stand_in_call(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    PyObject *ns = PyModule_GetDict(self);
    PyObject *real = ns ? PyDict_GetItemString(ns, "real") : nullptr;
    if (!real) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "signal.signal stand-in without its state");
        return nullptr;
    }
    PyObject *previous = PyObject_Vectorcall(real, args, nargs, nullptr);
    if (!previous || nargs < 1) return previous;
    Py_ssize_t sig = PyNumber_AsSsize_t(args[0], nullptr);
    if (sig == -1 && PyErr_Occurred()) PyErr_Clear();
    else guard_timer_signal((int)sig);
    return previous;
}

PyMethodDef signal_stand_in_def = {
    "signal", (PyCFunction)(void (*)())signal_stand_in_call, METH_FASTCALL,
    "signal($module, signalnum, handler, /)\n--\n\nSet the action for the given signal.\n\nThe action can be "
    "SIG_DFL, SIG_IGN, or a callable Python object.\nThe previous action is returned.  See getsignal() for possible "
    "return values.\n\n*** IMPORTANT NOTICE ***\nA signal handler function is called with two arguments:\nthe "
    "first is the signal number, the second is the interrupted stack frame."};

class TimerGuard {
  public:
    // `signals`: the timers' signals are taken over too (the main thread's scan).
    void install(bool signals) {
        for (size_t i = 0; i < kScanTimerCount; ++i) {
            struct itimerval now {};
            idle_[i] = getitimer(kScanTimers[i].which, &now) == 0 && !pending(now);
        }
        if (!signals) return;
        for (size_t i = 0; i < kScanTimerCount; ++i) {
            struct sigaction now {};
            if (sigaction(kScanTimers[i].sig, nullptr, &now) != 0) continue;
            if ((now.sa_flags & SA_SIGINFO) || now.sa_handler != SIG_DFL) continue;  // a handler, or an outer scan's
            struct sigaction mine = timer_action();
            g_timer_host = ::getpid();
            saved_[i] = now;
            installed_[i] = g_timer_guarded[i] = sigaction(kScanTimers[i].sig, &mine, nullptr) == 0;
        }
    }

    bool guards_any() const {
        for (bool installed : installed_)
            if (installed) return true;
        return false;
    }

    // The timers the script left pending stop.
    void cancel() {
        for (size_t i = 0; i < kScanTimerCount; ++i) {
            if (!std::exchange(idle_[i], false)) continue;
            struct itimerval now {};
            if (getitimer(kScanTimers[i].which, &now) != 0 || !pending(now)) continue;
            struct itimerval off {};
            setitimer(kScanTimers[i].which, &off, nullptr);
        }
    }

    // The signals' own dispositions, once the timers are cancelled: where the
    // script set a handler, putting back its handlers has replaced this one.
    void remove() {
        for (size_t i = 0; i < kScanTimerCount; ++i) {
            if (!std::exchange(installed_[i], false)) continue;
            g_timer_guarded[i] = false;
            struct sigaction now {};
            if (sigaction(kScanTimers[i].sig, nullptr, &now) == 0 && !(now.sa_flags & SA_SIGINFO) &&
                now.sa_handler == &timer_interrupts)
                sigaction(kScanTimers[i].sig, &saved_[i], nullptr);
        }
    }

    ~TimerGuard() {
        cancel();
        remove();
    }

  private:
    static bool pending(const struct itimerval &t) { return t.it_value.tv_sec != 0 || t.it_value.tv_usec != 0; }
    bool idle_[kScanTimerCount] = {};
    bool installed_[kScanTimerCount] = {};
    struct sigaction saved_[kScanTimerCount] {};
};

class ScanGuard {
public:
    // `own_threads`: the script's threads end its scan (a script's); a
    // cell's threads stay the notebook's.
    ScanGuard(nb::handle exit_error, bool own_threads) : exit_error_(nb::borrow(exit_error)) {
        sys_ = S.sys.get();
        os_ = S.os.get();
        pid_ = ql::as_integer<long>(os_.attr("getpid")());
        quor::scanner::guard_state.host_interrupted = false;
        flush(sys_.attr("stdout"));
        flush(sys_.attr("stderr"));
        for (const char *name : kSysAttrs)
            saved_attrs_.emplace_back(name, nb::getattr(sys_, name, nb::handle()));
        for (const char *name : {"path", "argv", "meta_path", "path_hooks"}) {
            nb::object l = nb::getattr(sys_, name, nb::none());
            if (PyList_Check(l.ptr())) saved_lists_.emplace_back(l, list_copy(l));
        }
        for (const char *name : {"stdin", "stdout", "stderr"}) stream_fds_.push_back(fd_of(sys_.attr(name)));
        // The outermost scan finds the files as they are now: the import
        // system's finders forget the folder listings they keep, so a module
        // file added since the last scan is found even where the folder's
        // time stamp has not moved.
        if (g_lazy_copies.empty()) step([&] { S.importlib().attr("invalidate_caches")(); });
        modules_ = ql::checked<nb::dict>(sys_.attr("modules"), "modules");
        main_before_ = nb::borrow(PyDict_GetItemWithError(modules_.ptr(), nb::str("__main__").ptr()));
        if (PyErr_Occurred()) throw nb::python_error();
        watch_lazily(modules_lazy_, modules_);
        builtins_ = ql::checked<nb::dict>(S.builtins().attr("__dict__"), "__dict__");
        watch_lazily(builtins_lazy_, builtins_);
        environ_ = os_.attr("environ");
        // The environment mapping keeps its encoded entries in a plain dict:
        // that is copied as the modules are (at its first change, with no
        // decoding per entry), and the decoded copy is only made when the
        // script changed something.
        environ_data_ = plain_environ_data(environ_);
        if (environ_data_.is_valid()) watch_lazily(environ_lazy_, environ_data_);
        else environ_copy_ = dict_copy(environ_);
        try {
            cwd_ = os_.attr("getcwd")();
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_OSError)) throw;  // a working folder removed under the host
        }
        recursion_limit_ = sys_.attr("getrecursionlimit")();
        nb::object warnings = S.warnings.get();
        filters_ = warnings.attr("filters");
        filters_copy_ = list_copy(filters_);
        nb::object logging = S.logging.get();
        root_logger_ = logging.attr("getLogger")();
        root_handlers_ = list_copy(root_logger_.attr("handlers"));
        root_level_ = root_logger_.attr("level");
        logging_disable_ = root_logger_.attr("manager").attr("disable");
        snapshot_library_options();
        take_over_signals();
        take_over_stdin();
        keep_output_fds();
        take_over_exit();
        step([&] { take_over_event_loop(); });
        // The back end puts the process back as soon as the script ends; a
        // scan started by the script itself has its own guard meanwhile.
        outer_ = std::exchange(quor::scanner::guard_state.put_back, [this](nb::handle failure) { leave(failure); });
        std::function<void(nb::handle)> end_threads;
        if (own_threads) {
            threads_before_ = listed_threads();
            step([&] { take_over_atexit(); });
            note_multiprocessing();
            end_threads = [this](nb::handle failure) { end_script(failure); };
        }
        outer_end_threads_ = std::exchange(quor::scanner::guard_state.end_threads, std::move(end_threads));
    }

    ~ScanGuard() {
        for (int &fd : saved_out_fds_)
            if (fd >= 0) ::close(std::exchange(fd, -1));
        quor::scanner::guard_state.put_back = std::move(outer_);
        quor::scanner::guard_state.end_threads = std::move(outer_end_threads_);
    }

    // A scan run into a namespace that outlives it (a notebook's): the
    // workspace modules that namespace holds stay loaded, see restore_modules.
    void keep_modules_held_by(nb::handle ns) { held_namespaces_.push_back(nb::borrow(ns)); }
    ScanGuard(const ScanGuard &) = delete;
    ScanGuard &operator=(const ScanGuard &) = delete;

    // The namespace the script runs in: a fresh `__main__` module holding
    // `globals`, so that its classes and functions can be pickled by name
    // and child processes find them, as when the script is run on its own.
    nb::object main_namespace(nb::handle globals) {
        nb::object module = S.types().attr("ModuleType")("__main__");
        nb::object ns = module.attr("__dict__");
        ns.attr("update")(globals);
        modules_lazy_.paused = true;
        try {
            modules_["__main__"] = module;
        } catch (...) {
            modules_lazy_.paused = false;
            throw;
        }
        modules_lazy_.paused = false;
        return ns;
    }

    // Puts the process back, once: the back end calls it when the script
    // ends (with the error it ended with, or null), the scan when it returns
    // (which only counts when the back end did not). In a child that the
    // script forked, nothing is put back: the child ends here, as the
    // interpreter would end it at that error.
    void leave(nb::handle failure) {
        if (left_) return;
        if (::getpid() != (pid_t)pid_) end_child(failure);
        left_ = true;
        // Builtins first: the other steps (and the log line of one that
        // fails) run library code that a deleted builtin would break.
        step([&] { restore_builtins(); });
        if (thread_wait_failure_.is_valid())
            step([&] { warn(nb::str(std::exchange(thread_wait_failure_, nb::object()))); });
        step([&] { restore_exit(); });
        step([&] { restore_atexit(); });
        step([&] { restore_event_loop(); });
        step([&] { restore_signals(); });
        step([&] { restore_stdin(); });
        step([&] { restore_output_fds(); });
        step([&] { restore_sys(); });
        step([&] { restore_streams(); });
        step([&] { restore_cwd(); });
        step([&] { restore_modules(); });
        step([&] { restore_environ(); });
        step([&] { sys_.attr("setrecursionlimit")(recursion_limit_); });
        step([&] { restore_warnings(); });
        step([&] { restore_logging(); });
        step([&] { restore_library_options(); });
    }

    // The scan failed in its own machinery: a forked child ends with status 1.
    void leave_failed() {
        if (!left_ && ::getpid() != (pid_t)pid_) {
            PyErr_Clear();
            end_child_with(1);
        }
        leave(nb::handle());
    }

private:
    static constexpr const char *kSysAttrs[] = {"stdin", "stdout", "stderr", "__stdin__", "__stdout__", "__stderr__",
                                                "path", "argv", "meta_path", "path_hooks", "modules", "excepthook",
                                                "displayhook", "breakpointhook", "unraisablehook"};

    // One step of taking or restoring the state: its failure is logged and the
    // other steps still run.
    void step(const std::function<void()> &f) {
        try {
            f();
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            warn(nb::str(e.value()));
        } catch (const std::exception &e) {
            warn(nb::str(e.what()));
        }
    }

    static void warn(nb::handle reason) {
        PyErr_Clear();
        S.logging().attr("getLogger")(kMod).attr("warning")("A scan could not keep the process state: %s", reason);
    }

    static void flush(nb::handle stream) {
        if (stream.is_none() || !nb::hasattr(stream, "flush")) return;
        try {
            stream.attr("flush")();
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;  // a closed or broken stream of the script's
        }
    }

    static int fd_of(nb::handle stream) {
        try {
            return ql::as_integer<int>(stream.attr("fileno")());
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            return -1;
        } catch (nb::cast_error &) {
            return -1;
        }
    }

    static bool same(nb::handle a, nb::handle b) {
        int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
        if (r < 0) {
            PyErr_Clear();
            return false;
        }
        return r == 1;
    }

    // -------------------------------------------------- standard input, exit, signals

    // One reader of the null device serves every scan (opening one is three
    // stacked Python objects). It reads a descriptor of its own that it never
    // closes, so that a script closing either leaves no other file at risk: a
    // reader the script closed, or whose descriptor no longer is the null
    // device, is replaced.
    nb::object null_reader() {
        static PyObject *reader = nullptr;
        static int fd = -1;
        static dev_t device = 0;
        struct stat st;
        if (reader && !closed_stream(reader) && fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device)
            return nb::borrow(reader);
        std::string path = nb::cast<std::string>(nb::str(os_.attr("devnull")));
        int own = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (own < 0 || fstat(own, &st) != 0) {
            if (own >= 0) ::close(own);
            PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
            throw nb::python_error();
        }
        nb::object made;
        try {
            made = ql::builtin("open")(own, "r", nb::arg("closefd") = false);
            made.attr("buffer").attr("raw").attr("name") = nb::str(path.c_str());
        } catch (...) {
            ::close(own);
            throw;
        }
        Py_XDECREF(reader);  // its descriptor is left as the script left it
        reader = made.release().ptr();
        fd = own;
        device = st.st_rdev;
        return nb::borrow(reader);
    }

    void take_over_stdin() {
        devnull_ = null_reader();
        sys_.attr("stdin") = devnull_;
        // Code that reads the descriptor itself reads the empty file too.
        saved_fd0_ = fcntl(0, F_DUPFD_CLOEXEC, 0);
        if (saved_fd0_ < 0) return;  // no standard input at all
        if (dup2(ql::as_integer<int>(devnull_.attr("fileno")()), 0) < 0) {
            ::close(saved_fd0_);
            saved_fd0_ = -1;
        }
    }

    void restore_stdin() {
        if (saved_fd0_ >= 0) {
            dup2(saved_fd0_, 0);
            ::close(saved_fd0_);
            saved_fd0_ = -1;
        }
    }

    // The host's standard output and error are its own again when the scan
    // ends: a script that points descriptor 1 or 2 elsewhere (os.dup2 of the
    // null device onto it, os.close) would otherwise take everything the host
    // writes later, for every later scan. What the script's streams still
    // buffer goes where the script sent it first.
    void keep_output_fds() {
        for (int i = 0; i < 2; ++i) saved_out_fds_[i] = fcntl(i + 1, F_DUPFD_CLOEXEC, 3);
    }

    void restore_output_fds() {
        if (saved_out_fds_[0] < 0 && saved_out_fds_[1] < 0) return;
        flush(sys_.attr("stdout"));
        flush(sys_.attr("stderr"));
        for (int i = 0; i < 2; ++i) {
            int kept = std::exchange(saved_out_fds_[i], -1);
            if (kept < 0) continue;
            struct stat now {}, was {};
            bool moved = fstat(i + 1, &now) != 0 || fstat(kept, &was) != 0 || now.st_dev != was.st_dev ||
                         now.st_ino != was.st_ino;
            if (moved) dup2(kept, i + 1);
            ::close(kept);
        }
    }

    // A forked child of the script at the end of its script: the status the
    // interpreter gives an uncaught `failure` (a SystemExit's code: None is 0,
    // an integer is itself, anything else is printed to standard error and is
    // 1; another error is reported by sys.excepthook and is 1; an interrupt
    // ends the child by SIGINT), its streams flushed. The host's exit
    // handlers are the host's: they do not run in the child.
    [[noreturn]] void end_child(nb::handle failure) {
        int status = 0;
        bool interrupted = false;
        if (failure.is_valid() && !failure.is_none()) {
            try {
                status = child_status(failure, interrupted);
            } catch (...) {
                PyErr_Clear();
                status = 1;
            }
        }
        PyErr_Clear();
        if (interrupted) {
            flush(sys_.attr("stdout"));
            flush(sys_.attr("stderr"));
            std::signal(SIGINT, SIG_DFL);
            ::kill(::getpid(), SIGINT);
        }
        end_child_with(status);
    }

    [[noreturn]] void end_child_with(int status) {
        try {
            flush(sys_.attr("stdout"));
            flush(sys_.attr("stderr"));
        } catch (...) {
            PyErr_Clear();
        }
        std::fflush(nullptr);
        ::_exit(status);
    }

    int child_status(nb::handle failure, bool &interrupted) {
        if (PyObject_TypeCheck(failure.ptr(), (PyTypeObject *)PyExc_SystemExit)) {
            nb::object code = nb::getattr(failure, "code", nb::none());
            if (code.is_none()) return 0;
            if (PyLong_Check(code.ptr())) {
                long value = PyLong_AsLong(code.ptr());
                if (value == -1 && PyErr_Occurred()) {
                    PyErr_Clear();
                    return -1;
                }
                return (int)value;
            }
            nb::object err = nb::getattr(sys_, "stderr", nb::none());
            if (!err.is_none()) {
                if (PyFile_WriteObject(code.ptr(), err.ptr(), Py_PRINT_RAW) < 0 ||
                    PyFile_WriteString("\n", err.ptr()) < 0)
                    PyErr_Clear();
            }
            return 1;
        }
        interrupted = PyObject_TypeCheck(failure.ptr(), (PyTypeObject *)PyExc_KeyboardInterrupt);
        // The traceback from the script's own first frame on, as the script
        // run by itself would show it.
        nb::object full = nb::steal(PyException_GetTraceback(failure.ptr()));
        if (!full.is_valid()) full = nb::none();
        nb::object tb = full;
        while (!tb.is_none() && !nb::str("<string>").equal(tb.attr("tb_frame").attr("f_code").attr("co_filename")))
            tb = tb.attr("tb_next");
        if (tb.is_none()) tb = full;
        else if (PyException_SetTraceback(failure.ptr(), tb.ptr()) < 0) PyErr_Clear();  // the hook prints the error's own
        nb::object hook = nb::getattr(sys_, "excepthook", nb::none());
        if (!hook.is_none()) {
            try {
                hook(nb::handle((PyObject *)Py_TYPE(failure.ptr())), failure, tb);
            } catch (nb::python_error &) {
                PyErr_Clear();
            }
        }
        return 1;
    }

    void take_over_exit() {
        real_exit_ = os_.attr("_exit");
        replacement_exit_ = exit_stand_in(pid_, real_exit_, exit_error_);
        os_.attr("_exit") = replacement_exit_;
    }

    void restore_exit() {
        if (os_.attr("_exit").is(replacement_exit_)) os_.attr("_exit") = real_exit_;
        else if (!os_.attr("_exit").is(real_exit_)) os_.attr("_exit") = real_exit_;
    }

    void take_over_signals() {
        nb::object threading = S.threading.get();
        bool main_thread = threading.attr("current_thread")().is(threading.attr("main_thread")());
        timers_.install(main_thread);
        if (!main_thread) return;
        // the C module's calls: plain numbers, without the enum conversions of
        // the Python wrappers (a few hundred per scan otherwise)
        nb::object raw = S._signal.get();
        if (timers_.guards_any()) {
            real_signal_ = raw.attr("signal");
            signal_stand_in_ = builtin_stand_in(signal_stand_in_def, "_signal", {{"real", real_signal_}});
            raw.attr("signal") = signal_stand_in_;
        }
        nb::object getsignal = raw.attr("getsignal");
        for (nb::handle sig : raw.attr("valid_signals")()) {
            nb::object handler;
            try {
                handler = getsignal(sig);
            } catch (nb::python_error &e) {
                if (!e.matches(PyExc_Exception)) throw;
                continue;
            }
            if (!handler.is_none()) saved_signals_.emplace_back(nb::borrow(sig), handler);
        }
        nb::object sigint = raw.attr("SIGINT");
        // The user's code sees the handler that it sees when the interpreter
        // or a notebook runs it: the default one where the host's stands in
        // for it, else the host's own (one a library such as a Spark context
        // installed), which keeps answering an interrupt of the host. An
        // ignored or default disposition is left alone.
        nb::object host_handler = raw.attr("getsignal")(sigint);
        if (!PyCallable_Check(host_handler.ptr())) return;
        if (host_handler.ptr() == quor::scanner::default_handler_stand_in)
            raw.attr("signal")(sigint, raw.attr("default_int_handler"));
        // An interrupt of the host is marked below the handler, so that the
        // scan does not take it for the script's own KeyboardInterrupt.
        interrupts_.install();
    }

    void restore_signals() {
        timers_.cancel();
        interrupts_.remove();
        nb::object raw = S._signal.get();
        if (real_signal_.is_valid()) {
            raw.attr("signal") = std::exchange(real_signal_, nb::object());
            signal_stand_in_ = nb::object();
        }
        if (!saved_signals_.empty()) {
            nb::object getsignal = raw.attr("getsignal");
            for (auto &[sig, handler] : saved_signals_) {
                if (getsignal(sig).is(handler)) continue;
                step([&] { raw.attr("signal")(sig, handler); });
            }
        }
        timers_.remove();
    }

    // -------------------------------------------------- the host's event loop

    // The user's code runs inside a callback of the host's loop, on its
    // thread: while it runs, that loop is not the thread's running one, and
    // the loop's hooks for asynchronous generators are not installed (a
    // generator that the code first iterates is not the host loop's to close).
    void take_over_event_loop() {
        if (!quor::scanner::host_event_loop) return;
        nb::object events = loaded("asyncio.events");
        if (!events.is_valid()) return;
        nb::object running = events.attr("_get_running_loop")();
        if (running.ptr() != quor::scanner::host_event_loop) return;
        hidden_loop_ = running;
        loop_events_ = events;
        asyncgen_hooks_ = sys_.attr("get_asyncgen_hooks")();
        events.attr("_set_running_loop")(nb::none());
        sys_.attr("set_asyncgen_hooks")(nb::none(), nb::none());
    }

    void restore_event_loop() {
        if (!hidden_loop_.is_valid()) return;
        nb::object loop = std::exchange(hidden_loop_, nb::object());
        nb::object hooks = std::exchange(asyncgen_hooks_, nb::object());
        std::exchange(loop_events_, nb::object()).attr("_set_running_loop")(loop);
        sys_.attr("set_asyncgen_hooks")(hooks[0], hooks[1]);
    }

    // -------------------------------------------------- the script's end

    // A script's scan ends as the interpreter ends the script: its threads
    // are waited for, then its exit handlers run, then what multiprocessing
    // made for it ends. os._exit skips all of that.
    void end_script(nb::handle failure) {
        bool os_exit = failure.is_valid() && PyObject_IsInstance(failure.ptr(), exit_error_.ptr()) == 1;
        PyErr_Clear();
        if (os_exit) {
            drop_exit_handlers();
            return;
        }
        wait_for_threads();
        run_exit_handlers();
        end_multiprocessing();
    }

    void take_over_atexit() {
        nb::object atexit = nb::module_::import_("atexit");
        auto state = std::make_unique<ExitHandlers>();
        state->real_register = atexit.attr("register");
        state->real_unregister = atexit.attr("unregister");
        state->library_file = [folders = std::optional<std::vector<std::string>>()](PyObject *code) mutable {
            PyObject *file = ((PyCodeObject *)code)->co_filename;
            if (!PyUnicode_Check(file)) return false;
            if (!folders) folders = library_folders();
            return !outside(nb::cast<std::string>(nb::handle(file)), *folders);
        };
        ExitHandlers *held = state.get();
        auto [reg, unreg] = exit_stand_ins(std::move(state));
        register_stand_in_ = reg;
        unregister_stand_in_ = unreg;
        exit_state_ = held;
        atexit_ = atexit;
        atexit_.attr("register") = register_stand_in_;
        atexit_.attr("unregister") = unregister_stand_in_;
    }

    void restore_atexit() {
        if (!atexit_.is_valid()) return;
        drop_exit_handlers();
        if (atexit_.attr("register").is(register_stand_in_)) atexit_.attr("register") = exit_state_->real_register;
        if (atexit_.attr("unregister").is(unregister_stand_in_))
            atexit_.attr("unregister") = exit_state_->real_unregister;
    }

    // Let go, unrun (os._exit, or the scan's end): later registrations are the process's.
    void drop_exit_handlers() {
        if (!exit_state_) return;
        exit_state_->open = false;
        std::vector<ExitHandlers::Handler> gone;
        gone.swap(exit_state_->handlers);
    }

    // The script's exit handlers, last registered first; an error of one is
    // reported as the interpreter reports it, and the next one runs. One
    // registered while they run is not run, as at the interpreter's exit.
    void run_exit_handlers() {
        if (!exit_state_) return;
        std::vector<ExitHandlers::Handler> pending;
        pending.swap(exit_state_->handlers);
        while (!pending.empty()) {
            ExitHandlers::Handler h = std::move(pending.back());
            pending.pop_back();
            PyObject *kwargs = h.kwargs.is_none() ? nullptr : h.kwargs.ptr();
            PyObject *r = PyObject_Call(h.func.ptr(), h.args.ptr(), kwargs);
            if (r) Py_DECREF(r);
            else report_ignored("Exception ignored in atexit callback", h.func);
        }
        drop_exit_handlers();
    }

    // The error just raised, reported as the interpreter reports an error it
    // ignores at its exit. With the interpreter's own hook in place it is
    // written as that hook writes it, from the error's own traceback (the
    // hook would add the frame that runs now, the host's).
    void report_ignored(const char *what, nb::handle object) {
        nb::object hook = nb::getattr(sys_, "unraisablehook", nb::none());
        nb::object standard = nb::getattr(sys_, "__unraisablehook__", nb::none());
        nb::object err = nb::getattr(sys_, "stderr", nb::none());
        if (!hook.is(standard) || err.is_none()) {
            PyErr_FormatUnraisable("%s %R", what, object.ptr());
            return;
        }
        nb::object exc = nb::steal(PyErr_GetRaisedException());
        if (!exc.is_valid()) return;
        try {
            nb::object line = nb::str("{} {!r}:\n").format(nb::str(what), object);
            if (PyFile_WriteObject(line.ptr(), err.ptr(), Py_PRINT_RAW) < 0) PyErr_Clear();
            PyErr_DisplayException(exc.ptr());
            flush(err);
        } catch (nb::python_error &) {
            PyErr_Clear();  // a stream that cannot be written to: nothing to tell
        }
    }

    // What multiprocessing had when the script began: its exit finalizers
    // and its child processes.
    void note_multiprocessing() {
        if (!multiprocessing_loaded()) return;
        quietly([&] {
            nb::object registry = attr_or_none(::loaded("multiprocessing.util"), "_finalizer_registry");
            if (!registry.is_none()) finalizers_before_ = ql::builtin("set")(registry);
            nb::object children = attr_or_none(::loaded("multiprocessing.process"), "_children");
            if (!children.is_none()) children_before_ = ql::builtin("set")(children);
        });
    }

    // As multiprocessing's exit handler ends a process, for what the script
    // made: its exit finalizers of priority 0 and more (a pool left open
    // stops its workers and threads, a queue its feeder), then its daemonic
    // children are terminated and every child it started is joined, then its
    // other exit finalizers run. The host's own are left alone, and nothing
    // process-wide is marked as exiting.
    void end_multiprocessing() {
        if (!multiprocessing_loaded()) return;
        nb::handle before = finalizers_before_.is_valid() ? nb::handle(finalizers_before_) : nb::handle();
        auto call = [](nb::handle f) {  // an error is printed and the next one runs, as there
            try {
                f();
            } catch (nb::python_error &e) {
                if (!e.matches(PyExc_Exception)) throw;
                PyErr_DisplayException(e.value().ptr());
            }
        };
        try {
            run_finalizers_since(before, true, call);
            nb::object process = ::loaded("multiprocessing.process");
            if (!process.is_none()) {
                auto started = [&] {
                    nb::list out;
                    for (nb::handle p : process.attr("active_children")())
                        if (!children_before_.is_valid() || !ql::contains(children_before_, p)) out.append(p);
                    return out;
                };
                for (nb::handle p : started())
                    if (ql::truth(p.attr("daemon"))) p.attr("_popen").attr("terminate")();
                for (nb::handle p : started()) p.attr("join")();
            }
            run_finalizers_since(before, false, call);
        } catch (nb::python_error &e) {
            nb::object handler = attr_or_none(::loaded("multiprocessing.util"), "_exit_function");
            e.restore();
            report_ignored("Exception ignored in atexit callback", handler);
        }
    }

    // -------------------------------------------------- the script's threads

    // The script's end, as the interpreter ends a script: the non-daemon
    // threads it started (and those they started) are waited for, unless it
    // called os._exit. A thread that never ends keeps the scan waiting, until
    // an interrupt ends the wait: the script's own end stands, and the
    // interrupt is shown as the interpreter shows it. Nothing process-wide is
    // touched: the pools of concurrent.futures that the script left open are
    // shut one by one (see end_pools), never by the interpreter's exit hooks,
    // after which no pool of the process would take work again.
    void wait_for_threads() {
        std::set<PyObject *> before;
        std::vector<nb::object> shut;
        for (nb::handle t : threads_before_) before.insert(t.ptr());
        try {
            nb::object current = S.threading().attr("current_thread")();
            for (;;) {
                nb::list waiting;
                for (nb::handle t : listed_threads())
                    if (!t.is(current) && !before.count(t.ptr()) && !daemonic(t)) waiting.append(t);
                if (nb::len(waiting) == 0) return;
                end_pools(waiting, shut);
                for (nb::handle t : waiting) t.attr("join")();
            }
        } catch (nb::python_error &e) {
            if (e.matches(PyExc_KeyboardInterrupt)) {
                PyErr_DisplayException(e.value().ptr());
                return;
            }
            if (!e.matches(PyExc_Exception)) throw;
            // told once the builtins are back (the log's own code needs them)
            thread_wait_failure_ = nb::borrow(e.value());
        }
    }

    // The threads that the threading module lists (those running and those
    // starting), read without running its code: most scripts leave none, and
    // their end must not depend on the builtins they left.
    static nb::list listed_threads() {
        nb::object threading = S.threading.get();
        nb::list out;
        for (const char *name : {"_active", "_limbo"}) {
            nb::object table = nb::getattr(threading, name, nb::none());
            if (!PyDict_Check(table.ptr())) return list_copy(threading.attr("enumerate")());
            PyObject *key, *value;
            Py_ssize_t pos = 0;
            while (PyDict_Next(table.ptr(), &pos, &key, &value)) out.append(nb::handle(value));
        }
        return out;
    }

    static bool daemonic(nb::handle thread) {
        nb::object flag = nb::getattr(thread, "_daemonic", nb::none());
        return PyBool_Check(flag.ptr()) ? flag.is(nb::handle(Py_True)) : ql::truth(thread.attr("daemon"));
    }

    // The pools of concurrent.futures whose threads are among `waiting` are
    // shut as the interpreter's exit shuts them, each on its own: their work
    // already queued still runs, then their threads leave. `shut`: those done.
    void end_pools(nb::handle waiting, std::vector<nb::object> &shut) {
        // a pool class, the attribute of its threads, and whether it is joblib's executor
        std::vector<std::tuple<nb::object, const char *, bool>> kinds;
        for (auto [module, name, threads] : {std::tuple{"concurrent.futures.thread", "ThreadPoolExecutor", "_threads"},
                                             std::tuple{"concurrent.futures.process", "ProcessPoolExecutor",
                                                        "_executor_manager_thread"},
                                             // joblib's default back end: its executor (which keeps a
                                             // folder for its workers' data) and the one below it
                                             std::tuple{"joblib.executor", "MemmappingExecutor",
                                                        "_executor_manager_thread"},
                                             std::tuple{"joblib.externals.loky.process_executor",
                                                        "ProcessPoolExecutor", "_executor_manager_thread"}}) {
            nb::object m = loaded(module);
            nb::object cls = m.is_valid() ? nb::getattr(m, name, nb::none()) : nb::object(nb::none());
            if (PyType_Check(cls.ptr()))
                kinds.emplace_back(cls, threads, std::string_view(module) == "joblib.executor");
        }
        if (kinds.empty()) return;
        std::set<PyObject *> threads;
        for (nb::handle t : waiting) threads.insert(t.ptr());
        nb::object objects = S.gc().attr("get_objects")();
        for (nb::handle o : objects) {
            for (auto &[cls, attr, joblibs] : kinds) {
                // by the object's real type: no object's own code runs here
                if (!PyType_IsSubtype(Py_TYPE(o.ptr()), (PyTypeObject *)cls.ptr())) continue;
                if (std::any_of(shut.begin(), shut.end(), [&](const nb::object &p) { return p.is(o); })) continue;
                nb::object held = nb::getattr(o, attr, nb::none());
                bool ours = threads.count(held.ptr()) > 0;
                if (!ours && PyAnySet_Check(held.ptr()))
                    for (nb::handle t : held) ours = ours || threads.count(t.ptr()) > 0;
                if (!ours) continue;
                shut.push_back(nb::borrow(o));
                // joblib's ends its workers, then gives back its folder, as its exit handler would
                if (joblibs) cls.attr("terminate")(o);
                else cls.attr("shutdown")(o, nb::arg("wait") = false);
            }
        }
    }

    // -------------------------------------------------- interpreter state

    void restore_sys() {
        for (auto &[name, value] : saved_attrs_) {
            bool has = nb::hasattr(sys_, name);
            if (!value.is_valid()) {
                if (has) nb::delattr(sys_, name);
            } else if (!has || !sys_.attr(name).is(value)) {
                nb::setattr(sys_, name, value);
            }
        }
        for (auto &[list, contents] : saved_lists_)
            if (!same(list, contents)) list[nb::slice(nb::none(), nb::none(), nb::none())] = contents;
    }

    // A stream whose `closed` cannot be read (a script's own object) is left as the script set it.
    static bool closed_stream(nb::handle stream) {
        PyObject *closed = PyObject_GetAttrString(stream.ptr(), "closed");
        int t = closed ? PyObject_IsTrue(closed) : -1;
        Py_XDECREF(closed);
        if (t < 0) PyErr_Clear();
        return t == 1;
    }

    // A standard stream that the script closed is opened again on its descriptor.
    void restore_streams() {
        const char *names[] = {"stdin", "stdout", "stderr"};
        const char *dunder[] = {"__stdin__", "__stdout__", "__stderr__"};
        for (int i = 0; i < 3; ++i) {
            nb::object stream = sys_.attr(names[i]);
            if (stream.is_none() || !closed_stream(stream)) continue;
            int fd = stream_fds_[i];
            if (fd < 0) continue;
            nb::object fresh = ql::builtin("open")(fd, i == 0 ? "r" : "w", nb::arg("buffering") = i == 0 ? -1 : 1,
                                                   nb::arg("encoding") = nb::getattr(stream, "encoding", nb::none()),
                                                   nb::arg("errors") = nb::getattr(stream, "errors", nb::none()),
                                                   nb::arg("closefd") = false);
            if (sys_.attr(dunder[i]).is(stream)) nb::setattr(sys_, dunder[i], fresh);
            nb::setattr(sys_, names[i], fresh);
        }
    }

    void restore_cwd() {
        if (!cwd_.is_valid()) return;
        nb::object now;
        try {
            now = os_.attr("getcwd")();
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_OSError)) throw;
        }
        if (!now.is_valid() || !same(now, cwd_)) os_.attr("chdir")(cwd_);
    }

    // Modules the scan removed or replaced come back. Of those it imported
    // anew, the libraries stay loaded (a later scan finds them ready), except
    // the ones below a package that was replaced (they belong to the
    // replacement and would mix two copies of one library); the workspace's
    // own modules go, so that the next scan imports their files as they are then.
    void restore_modules() {
        put_back_modules();
        drop_workspace_modules();
    }

    void put_back_modules() {
        nb::object before = lazy_before(modules_lazy_, "the loaded modules");
        if (!before.is_valid()) {
            // unchanged but for the guard's own module
            PyObject *now = PyDict_GetItemWithError(modules_.ptr(), nb::str("__main__").ptr());
            if (!now && PyErr_Occurred()) throw nb::python_error();
            if (main_before_.is_valid() && now != main_before_.ptr()) modules_["__main__"] = main_before_;
            return;
        }
        nb::dict modules_copy = ql::checked<nb::dict>(before, "copy of the loaded modules");
        if (main_before_.is_valid()) modules_copy["__main__"] = main_before_;
        else if (PyDict_DelItemString(modules_copy.ptr(), "__main__") < 0) PyErr_Clear();
        std::vector<std::string> replaced;
        for (auto kv : modules_copy) {
            PyObject *now = PyDict_GetItemWithError(modules_.ptr(), kv.first.ptr());
            if (!now && PyErr_Occurred()) throw nb::python_error();
            if (now == kv.second.ptr()) continue;
            if (nb::cast<std::string>(kv.first) != "__main__")
                replaced.push_back(nb::cast<std::string>(kv.first) + ".");
            modules_[kv.first] = kv.second;
        }
        if (replaced.empty()) return;
        nb::list fresh;
        for (auto kv : modules_) {
            if (modules_copy.contains(kv.first) || !PyUnicode_Check(kv.first.ptr())) continue;
            std::string name = nb::cast<std::string>(kv.first);
            for (const std::string &prefix : replaced)
                if (name.compare(0, prefix.size(), prefix) == 0) {
                    fresh.append(kv.first);
                    break;
                }
        }
        for (nb::handle name : fresh) PyDict_DelItem(modules_.ptr(), name.ptr());
    }

    // -------------------------------------------------- the workspace's modules

    // The folders whose modules are libraries: the installation's paths and
    // the interpreter's prefixes, each as written and as the links resolve.
    static std::vector<std::string> library_folders() {
        nb::object sys = S.sys.get(), path = S.os().attr("path");
        nb::set folders = installed_paths();
        for (const char *name : {"prefix", "exec_prefix", "base_prefix", "base_exec_prefix"}) {
            nb::object p = nb::getattr(sys, name, nb::none());
            if (PyUnicode_Check(p.ptr())) folders.add(p);
        }
        std::vector<std::string> out;
        for (nb::handle f : folders) {
            if (!PyUnicode_Check(f.ptr())) continue;
            for (nb::object p : {path.attr("normcase")(path.attr("abspath")(f)), path.attr("realpath")(f)}) {
                std::string s = nb::cast<std::string>(p);
                // a prefix of "/" would make every file a library's
                if (s.size() > 1) out.push_back(s);
            }
        }
        return out;
    }

    static bool under(const std::string &file, const std::vector<std::string> &folders) {
        for (const std::string &f : folders) {
            if (file.compare(0, f.size(), f) != 0) continue;
            if (file.size() == f.size() || f.back() == '/' || file[f.size()] == '/') return true;
        }
        return false;
    }

    // Where a module was loaded from: its file, or the folders of a namespace
    // package. None for a built-in, frozen or in-memory module.
    static std::vector<std::string> locations(PyObject *module) {
        std::vector<std::string> out;
        PyObject *ns = PyModule_GetDict(module);  // borrowed
        PyObject *file = ns ? PyDict_GetItemString(ns, "__file__") : nullptr;
        if (file && PyUnicode_Check(file)) {
            out.push_back(nb::cast<std::string>(nb::handle(file)));
            return out;
        }
        PyObject *path = ns ? PyDict_GetItemString(ns, "__path__") : nullptr;
        if (!path) return out;
        nb::object entries = nb::steal(PySequence_List(path));
        if (!entries.is_valid()) {
            PyErr_Clear();
            return out;
        }
        for (nb::handle e : entries)
            if (PyUnicode_Check(e.ptr())) out.push_back(nb::cast<std::string>(e));
        return out;
    }

    // A file outside every library folder, as written or with its links resolved.
    static bool outside(const std::string &file, const std::vector<std::string> &folders) {
        nb::object path = S.os().attr("path");
        nb::str f(file.c_str(), file.size());
        if (under(nb::cast<std::string>(path.attr("normcase")(path.attr("abspath")(f))), folders)) return false;
        return !under(nb::cast<std::string>(path.attr("realpath")(f)), folders);
    }

    // The name of the module a value comes from: a module's own, a class's or
    // function's `__module__`, or that of the value's type. Only attributes
    // of types are read, never an object's own (which could run its code).
    static nb::object origin_module(PyObject *value) {
        if (PyModule_Check(value)) {
            PyObject *name = PyModule_GetNameObject(value);
            if (!name) PyErr_Clear();
            return nb::steal(name);
        }
        if (PyFunction_Check(value)) return nb::borrow(PyFunction_GetModule(value));
        PyObject *type = PyType_Check(value) ? value : (PyObject *)Py_TYPE(value);
        PyObject *name = PyObject_GetAttrString(type, "__module__");
        if (!name) PyErr_Clear();
        return nb::steal(name);
    }

    // Of the workspace modules `candidates`, those a held namespace reaches:
    // through its values, the modules these come from and, in turn, what
    // those modules' own namespaces hold; with the packages above each.
    std::set<std::string> held_modules(const std::set<std::string> &candidates) {
        std::set<std::string> held;
        std::vector<nb::object> to_walk(held_namespaces_.begin(), held_namespaces_.end());
        while (!to_walk.empty()) {
            nb::object ns = std::move(to_walk.back());
            to_walk.pop_back();
            if (!PyDict_Check(ns.ptr())) continue;
            PyObject *key, *value;
            Py_ssize_t pos = 0;
            std::vector<std::string> reached;
            while (PyDict_Next(ns.ptr(), &pos, &key, &value)) {
                nb::object name = origin_module(value);
                if (!name.is_valid() || !PyUnicode_Check(name.ptr())) continue;
                std::string n = nb::cast<std::string>(name);
                for (;;) {
                    if (candidates.count(n) && !held.count(n)) reached.push_back(n);
                    size_t dot = n.rfind('.');
                    if (dot == std::string::npos) break;
                    n.resize(dot);
                }
            }
            for (const std::string &n : reached) {
                if (!held.insert(n).second) continue;
                PyObject *m = PyDict_GetItemString(modules_.ptr(), n.c_str());
                if (m && PyModule_Check(m)) to_walk.push_back(nb::borrow(PyModule_GetDict(m)));
            }
        }
        return held;
    }

    // The modules the scan imported from the workspace (outside the library
    // folders; the system's own package counts as a library wherever it
    // lives) leave the loaded modules, with the ones made below them; the
    // scan of a notebook's cell keeps those its namespace holds.
    void drop_workspace_modules() {
        nb::object before = modules_lazy_.copy;
        if (!before.is_valid()) return;  // nothing was imported
        nb::dict before_copy = ql::checked<nb::dict>(before, "copy of the loaded modules");
        std::vector<std::pair<std::string, nb::object>> fresh;
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(modules_.ptr(), &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) continue;
            int known = PyDict_Contains(before_copy.ptr(), key);
            if (known < 0) PyErr_Clear();
            if (known != 0) continue;
            std::string name = nb::cast<std::string>(nb::handle(key));
            if (name == "__main__" || name == "quor_lumbrel" || name.rfind("quor_lumbrel.", 0) == 0) continue;
            fresh.emplace_back(std::move(name), nb::borrow(value));
        }
        if (fresh.empty()) return;
        std::vector<std::string> folders = library_folders();
        std::set<std::string> workspace;
        for (auto &[name, module] : fresh) {
            if (!PyModule_Check(module.ptr())) continue;
            std::vector<std::string> where = locations(module.ptr());
            if (where.empty()) continue;
            bool all_outside = true;
            for (const std::string &file : where) all_outside = all_outside && outside(file, folders);
            if (all_outside) workspace.insert(name);
        }
        if (workspace.empty()) return;
        // what a workspace package made below itself in memory is its own
        for (auto &[name, module] : fresh) {
            std::string parent = name;
            for (size_t dot; (dot = parent.rfind('.')) != std::string::npos;) {
                parent.resize(dot);
                if (workspace.count(parent)) {
                    workspace.insert(name);
                    break;
                }
            }
        }
        if (!held_namespaces_.empty())
            for (const std::string &name : held_modules(workspace)) workspace.erase(name);
        for (const std::string &name : workspace)
            if (PyDict_DelItemString(modules_.ptr(), name.c_str()) < 0) PyErr_Clear();
    }

    void restore_builtins() {
        nb::object before = lazy_before(builtins_lazy_, "the builtins");
        if (!before.is_valid()) return;
        nb::dict builtins_copy = ql::checked<nb::dict>(before, "copy of the builtins");
        nb::list added;
        for (auto kv : builtins_)
            if (!builtins_copy.contains(kv.first) && !nb::str("_").equal(kv.first)) added.append(kv.first);
        for (nb::handle name : added) PyDict_DelItem(builtins_.ptr(), name.ptr());
        for (auto kv : builtins_copy) {
            PyObject *now = PyDict_GetItemWithError(builtins_.ptr(), kv.first.ptr());
            if (!now && PyErr_Occurred()) throw nb::python_error();
            if (now != kv.second.ptr()) builtins_[kv.first] = kv.second;
        }
    }

    // The encoded entries of the process environment mapping, or null when it
    // has no plain dict of them (or no decoders for them).
    static nb::object plain_environ_data(nb::handle environ) {
        if (!nb::hasattr(environ, "decodekey") || !nb::hasattr(environ, "decodevalue")) return nb::object();
        PyObject *data = nullptr;
        if (PyObject_GetOptionalAttrString(environ.ptr(), "_data", &data) < 0) throw nb::python_error();
        nb::object d = nb::steal(data);
        return d.is_valid() && PyDict_CheckExact(d.ptr()) ? d : nb::object();
    }

    void restore_environ() {
        if (!os_.attr("environ").is(environ_)) os_.attr("environ") = environ_;
        if (environ_data_.is_valid()) {
            nb::object before = lazy_before(environ_lazy_, "the environment");
            nb::object now = plain_environ_data(environ_);
            if (now.is(environ_data_) && (!before.is_valid() || same(environ_data_, before))) return;
            // As the mapping lists them: its key and value decoders over the
            // entries it held when the scan began (still in its own dict when
            // that never changed).
            nb::dict entries = ql::checked<nb::dict>(before.is_valid() ? before : environ_data_, "environment entries");
            nb::object decode_key = environ_.attr("decodekey"), decode_value = environ_.attr("decodevalue");
            environ_copy_ = nb::dict();
            for (auto kv : entries) environ_copy_[decode_key(kv.first)] = decode_value(kv.second);
        }
        nb::list added;
        for (nb::handle key : environ_)
            if (!environ_copy_.contains(key)) added.append(key);
        for (nb::handle key : added) environ_.attr("pop")(key, nb::none());
        for (auto kv : environ_copy_) {
            nb::object now = environ_.attr("get")(kv.first);
            if (now.is_none() || !same(now, kv.second)) environ_[kv.first] = kv.second;
        }
    }

    void restore_warnings() {
        nb::object warnings = S.warnings.get();
        if (warnings.attr("filters").is(filters_) && same(filters_, filters_copy_)) return;
        filters_[nb::slice(nb::none(), nb::none(), nb::none())] = filters_copy_;
        warnings.attr("filters") = filters_;
        if (nb::hasattr(warnings, "_filters_mutated")) warnings.attr("_filters_mutated")();
        else if (nb::hasattr(warnings, "_filters_mutated_lock_held")) warnings.attr("_filters_mutated_lock_held")();
    }

    void restore_logging() {
        nb::object handlers = root_logger_.attr("handlers");
        if (!same(handlers, root_handlers_)) handlers[nb::slice(nb::none(), nb::none(), nb::none())] = root_handlers_;
        if (!same(root_logger_.attr("level"), root_level_)) root_logger_.attr("setLevel")(root_level_);
        if (!same(root_logger_.attr("manager").attr("disable"), logging_disable_))
            S.logging().attr("disable")(logging_disable_);
    }

    // -------------------------------------------------- library options

    // Options are only looked at in libraries that are loaded: a library that
    // the script loads for the first time gets its defaults back.
    static nb::object loaded(const char *name) {
        PyObject *m = PyDict_GetItemString(PyImport_GetModuleDict(), name);
        return m ? nb::borrow(m) : nb::object();
    }

    // The registered options' values, read from the nested dict `root` (the
    // live values, or a copy of them). Read live, an option whose value does
    // not sit there (another layout) is asked of get_option; read from a copy,
    // it is left out.
    static nb::object pandas_options(nb::handle config, nb::handle root, bool live) {
        nb::dict values;
        nb::object deprecated = config.attr("_deprecated_options");
        nb::object get_option = config.attr("get_option");
        // A registered option's value sits in the nested dict of values under
        // its dotted path; read there, as get_option does after its pattern
        // matching, unless the layout differs.
        for (nb::handle key : config.attr("_registered_options")) {
            if (ql::contains(deprecated, key)) continue;
            if (PyDict_Check(root.ptr()) && PyUnicode_Check(key.ptr())) {
                PyObject *cursor = root.ptr();
                nb::object dot = nb::str(".");
                nb::object parts = nb::steal(PyUnicode_Split(key.ptr(), dot.ptr(), -1));
                if (!parts.is_valid()) throw nb::python_error();
                Py_ssize_t n = PyList_GET_SIZE(parts.ptr());
                for (Py_ssize_t i = 0; cursor && i < n; ++i) {
                    cursor = PyDict_Check(cursor) ? PyDict_GetItemWithError(cursor, PyList_GET_ITEM(parts.ptr(), i))  // ql: checked
                                                  : nullptr;
                    if (!cursor && PyErr_Occurred()) throw nb::python_error();
                }
                if (cursor && !PyDict_Check(cursor)) {
                    values[key] = nb::borrow(cursor);
                    continue;
                }
            }
            if (!live) continue;
            try {
                values[key] = get_option(key);
            } catch (nb::python_error &e) {
                if (!e.matches(PyExc_Exception)) throw;  // an option that cannot be read is left alone
            }
        }
        return values;
    }

    // numpy keeps its print and floating-point error settings in context variables.
    static std::vector<nb::object> numpy_vars() {
        std::vector<nb::object> vars;
        nb::object printoptions = loaded("numpy._core.printoptions");
        if (printoptions.is_valid() && nb::hasattr(printoptions, "format_options"))
            vars.push_back(printoptions.attr("format_options"));
        nb::object ufunc_config = loaded("numpy._core._ufunc_config");
        if (ufunc_config.is_valid() && nb::hasattr(ufunc_config, "_extobj_contextvar"))
            vars.push_back(ufunc_config.attr("_extobj_contextvar"));
        return vars;
    }

    static nb::object live_root(nb::handle config) { return nb::getattr(config, "_global_config", nb::none()); }

    // A copy of pandas' nested dicts of option values (the dicts copied, the values kept).
    static nb::object tree_copy(nb::handle tree) {
        nb::object copy = nb::steal(PyDict_Copy(tree.ptr()));
        if (!copy.is_valid()) throw nb::python_error();
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(copy.ptr(), &pos, &key, &value))
            if (PyDict_CheckExact(value) && PyDict_SetItem(copy.ptr(), key, tree_copy(value).ptr()) < 0)
                throw nb::python_error();
        return copy;
    }

    void snapshot_library_options() {
        // pandas keeps every registered option's value in nested dicts: a
        // copy of those is the snapshot, read option by option only when the
        // script changed something. Another layout is read option by option now.
        step([&] {
            nb::object config = loaded("pandas._config.config");
            if (!config.is_valid()) return;
            nb::object root = live_root(config);
            if (PyDict_CheckExact(root.ptr())) {
                pandas_tree_ = tree_copy(root);
                pandas_registered_ = nb::len(nb::object(config.attr("_registered_options")));
            } else {
                pandas_ = pandas_options(config, root, true);
            }
        });
        step([&] {
            for (nb::object &var : numpy_vars()) numpy_.emplace_back(var, var.attr("get")());
        });
    }

    void restore_library_options() {
        nb::object config = loaded("pandas._config.config");
        bool unchanged = false;
        if (config.is_valid() && pandas_tree_.is_valid()) {
            nb::object root = live_root(config);
            int same_tree = PyDict_CheckExact(root.ptr()) ? PyObject_RichCompareBool(root.ptr(), pandas_tree_.ptr(), Py_EQ) : 0;
            if (same_tree < 0) PyErr_Clear();  // a value that cannot be compared: read option by option
            unchanged = same_tree == 1 && nb::len(nb::object(config.attr("_registered_options"))) == pandas_registered_;
            if (!unchanged) pandas_ = pandas_options(config, pandas_tree_, false);
        }
        if (config.is_valid() && !unchanged) {
            nb::object now = pandas_options(config, live_root(config), true);
            nb::object registered = config.attr("_registered_options");
            for (auto kv : ql::checked<nb::dict>(now, "now")) {
                nb::object want;
                if (pandas_.is_valid() && ql::checked<nb::dict>(pandas_, "pandas_").contains(kv.first)) want = pandas_[kv.first];
                else want = registered[kv.first].attr("defval");
                if (!same(kv.second, want)) step([&] { config.attr("set_option")(kv.first, want); });
            }
        }
        nb::object fresh_context = S.contextvars().attr("Context")();
        for (nb::object &var : numpy_vars()) {
            nb::object want;
            for (auto &[saved_var, value] : numpy_)
                if (saved_var.is(var)) want = value;
            if (!want.is_valid()) want = fresh_context.attr("run")(var.attr("get"));
            if (!var.attr("get")().is(want)) var.attr("set")(want);
        }
    }

    nb::object exit_error_, sys_, os_;
    long pid_ = 0;
    std::vector<std::pair<const char *, nb::object>> saved_attrs_;
    std::vector<std::pair<nb::object, nb::list>> saved_lists_;
    std::vector<int> stream_fds_;
    nb::dict modules_, builtins_, environ_copy_;
    LazyCopy modules_lazy_, builtins_lazy_, environ_lazy_;
    nb::object main_before_;  // the `__main__` module before the guard put the script's own in
    std::vector<nb::object> held_namespaces_;  // namespaces that outlive the scan
    nb::object environ_data_;
    nb::object environ_, cwd_, recursion_limit_, filters_;
    nb::list filters_copy_, root_handlers_;
    nb::object root_logger_, root_level_, logging_disable_;
    nb::object pandas_, pandas_tree_;
    size_t pandas_registered_ = 0;
    std::vector<std::pair<nb::object, nb::object>> numpy_;
    std::vector<std::pair<nb::object, nb::object>> saved_signals_;
    nb::object devnull_;
    int saved_fd0_ = -1;
    int saved_out_fds_[2] = {-1, -1};  // the host's descriptors 1 and 2 while the script runs
    nb::object real_exit_, replacement_exit_;
    nb::object hidden_loop_, asyncgen_hooks_, loop_events_;  // the host's running loop and its hooks, while the code runs
    std::function<void(nb::handle)> outer_, outer_end_threads_;
    nb::list threads_before_;  // the threads alive when a script's scan began
    nb::object atexit_, register_stand_in_, unregister_stand_in_;
    ExitHandlers *exit_state_ = nullptr;  // held by the stand-ins
    nb::object finalizers_before_, children_before_;  // multiprocessing's when a script's scan began
    nb::object thread_wait_failure_;
    InterruptMarker interrupts_;
    TimerGuard timers_;
    nb::object real_signal_, signal_stand_in_;  // _signal.signal, and its stand-in while the timers are guarded
    bool left_ = false;
};

// The parser's cache of modules (a dict its manager's brain keeps alive), or
// null while the parser is not loaded.
PyObject *parser_module_cache() {
    nb::object manager = nb::steal(PyImport_GetModule(nb::str("astroid.manager").ptr()));
    if (!manager.is_valid()) {
        PyErr_Clear();
        return nullptr;
    }
    try {
        nb::object cache = manager.attr("AstroidManager").attr("brain")["astroid_cache"];
        return PyDict_Check(cache.ptr()) ? cache.ptr() : nullptr;
    } catch (nb::python_error &) {
        return nullptr;
    }
}

nb::object parser_sys_module() {
    PyObject *cache = parser_module_cache();
    PyObject *m = cache ? PyDict_GetItemString(cache, "sys") : nullptr;
    return m ? nb::borrow(m) : nb::none();
}

// The parser builds the `sys` module that it infers into from the live module
// and keeps it for the process. Built during a scan, it holds the run's own
// `__main__` (through `sys.modules`), its streams and argv, and with them the
// whole run after the scan. One built during the scan is dropped once the
// process is put back and, after the outermost scan, built again from the
// host's state, which a later scan then finds. Nothing here may lose the
// scan's own error.
void forget_scan_built_sys(const nb::object &before, bool outermost) {
    PyObject *raised = PyErr_GetRaisedException();
    try {
        nb::object now = parser_sys_module();
        PyObject *cache = parser_module_cache();
        if (cache && !now.is_none() && !now.is(before)) {
            if (PyDict_DelItemString(cache, "sys") < 0) PyErr_Clear();
            nb::object manager = nb::steal(PyImport_GetModule(nb::str("astroid.astroid_manager").ptr()));
            if (!manager.is_valid()) PyErr_Clear();
            else if (outermost) manager.attr("MANAGER").attr("ast_from_module_name")("sys");
        }
    } catch (nb::python_error &e) {
        S.logging().attr("getLogger")(kMod).attr("debug")("The parser's sys module was not rebuilt: %s", nb::str(e.value()));
    }
    PyErr_SetRaisedException(raised);
}

int scan_depth = 0;  // scan_code calls under way on this interpreter (a script may scan too)

nb::object scan_code(nb::handle self, nb::handle code_str, nb::handle scan_globals, nb::handle scan_locals) {
    // Notebook magics (lines that start with "%") become comments; a text
    // with no "%" at all is taken as it is.
    nb::object text;
    if (PyUnicode_CheckExact(code_str.ptr()) &&
        PyUnicode_FindChar(code_str.ptr(), '%', 0, PyUnicode_GET_LENGTH(code_str.ptr()), 1) == -1) {
        text = nb::borrow(code_str);
    } else {
        nb::object re = S.re.get();
        text = re.attr("sub")("^(%.*)", "#\\1", code_str, nb::arg("flags") = re.attr("MULTILINE"));
    }
    text = text + nb::str(" \npass");
    nb::object globals;
    if (scan_globals.is_none()) {
        nb::dict g;
        g["__name__"] = "__main__";
        globals = g;
    } else {
        globals = nb::borrow(scan_globals);
        if (!ql::contains(globals, "__name__")) globals["__name__"] = "__main__";
    }
    nb::object parser_sys = parser_sys_module();
    struct Depth {
        Depth() { ++scan_depth; }
        ~Depth() { --scan_depth; }
    } depth;
    ForkedChildren forked(scan_locals.is_none());  // collected once the guard has put the process back
    std::optional<ScanGuard> guarded;  // let go before the script's helpers are settled
    guarded.emplace(ql::imp(kMod).attr("ScriptExit"), scan_locals.is_none());
    ScanGuard &guard = *guarded;
    // A script of its own runs as the `__main__` module; code run into a
    // notebook's namespace (`scan_locals`), or as a module of its own (a
    // namespace with a `__spec__`), keeps its namespace as given.
    bool own_script = scan_locals.is_none() && PyDict_Check(globals.ptr());
    if (own_script) {
        PyObject *spec = PyDict_GetItemString(globals.ptr(), "__spec__");
        own_script = !spec || spec == Py_None;
    }
    nb::object ns = own_script ? guard.main_namespace(globals) : globals;
    if (!own_script) {
        guard.keep_modules_held_by(globals);
        if (!scan_locals.is_none() && !scan_locals.is(globals)) guard.keep_modules_held_by(scan_locals);
    }
    nb::object result;
    try {
        result = self.attr("tracer_scanner")
                     .attr("scan")(text, nb::arg("scan_globals") = ns, nb::arg("scan_locals") = scan_locals);
    } catch (...) {
        guard.leave_failed();
        forget_scan_built_sys(parser_sys, scan_depth == 1);
        if (own_script && scan_depth == 1) note_run_namespace(ns);
        throw;
    }
    guard.leave(nb::handle());
    forget_scan_built_sys(parser_sys, scan_depth == 1);
    if (own_script && scan_depth == 1) note_run_namespace(ns);
    // The caller's namespace receives what the script defined.
    if (!ns.is(globals)) globals.attr("update")(ns);
    nb::object telemetry = self.attr("telemetry");
    if (!telemetry.is_none() && ql::truth(telemetry))
        telemetry.attr("event")(nb::arg("event_type") = "scan", nb::arg("label") = "");
    if (scan_globals.is_none() && scan_depth == 1) {
        // Nothing outside holds what the script made: its helpers end now.
        ns = nb::object();
        globals = nb::object();
        guarded.reset();
        forked.end();
        // What the call itself still holds (its frames, its arguments) is let go
        // once it has returned: the helpers are settled then.
        if (g_forks.any_helper_due())
            Py_AddPendingCall([](void *) -> int {
                // a scan begun meanwhile leaves them to the one after it
                if (g_forks.scans == 0) collect_pending(true, true);
                return 0;
            }, nullptr);
    }
    return result;
}

}  // namespace

QL_MODULE("quor_lumbrel.engine.implementations.scanner.code_scanner", m) {
    nb::object iface = ql::imp("quor_lumbrel.engine.interfaces.scanner.code_scanner");
    // os._exit called by a scanned script: it ends the scan, as an exit request.
    m.attr("ScriptExit") = ql::Class("ScriptExit", m)
                               .bases({ql::builtin("SystemExit")})
                               .doc("Raised in place of ending the process when a scanned script calls `os._exit`: "
                                    "it ends the scan as an exit request does.")
                               .build();
    m.attr("DebuggerCodeScanner") =
        ql::Class("DebuggerCodeScanner", m)
            .bases({iface.attr("AbstractCodeScanner")})
            .doc("The code scanner: runs the user's text under the tracer inside this process and puts the process "
                 "back as it was when the scan ends.\n\n"
                 "Made as ``DebuggerCodeScanner(telemetry=None)``; with a telemetry client it reports one event per "
                 "finished scan. Notebook magic lines are read as comments.")
            .method("__init__", &scanner_init, nb::arg("self"), nb::arg("telemetry") = nb::none(),
                    ql::hints({{"telemetry", nb::str("quor_lumbrel.engine.telemetry.telemetry.Telemetry | None")},
                               {"return", nb::none()}}))
            .method("scan_code", &scan_code, nb::arg("self"), nb::arg("code_str"),
                    nb::arg("scan_globals") = nb::none(), nb::arg("scan_locals") = nb::none(),
                    ql::hints({{"code_str", ql::builtin("str")},
                               {"scan_globals", nb::str("dict[str, Any] | None")},
                               {"scan_locals", nb::str("dict[str, Any] | None")},
                               {"return", nb::str("quor_lumbrel.engine.implementations.scanner.scan_results."
                                                  "CodeScannerResult")}}))
            .method("populate_user_code_cache", &populate_user_code_cache, nb::arg("self"),
                    "Mark the code file names known to be library code (frozen import machinery and the like) in "
                    "`user_code_cache`; other files are judged when the tracer first meets them.")
            .build();
}
