// quor_lumbrel.engine.implementations.scanner.frame_utils: what the tracer needs
// to recognise a frame of the user's code. Canonical file names, the source
// text of a file, a content hash of a frame, the frame's logical caller (also
// across asyncio tasks) and a key of the whole logical caller chain.
//
// The tracer calls get_filename_from_frame, canonic, create_hash_from_frame,
// build_frame_key and get_back_frame on every event it examines, so these are
// raw vectorcall entry points that read frames and code objects through the C
// API: no tuples, reprs or hasher objects are built per call beyond the
// result itself. The asyncio side (tasks, gathering futures, task groups) is
// read through the interpreter, since it only runs for coroutine frames.
#include "ql/checked.h"
#include "ql/args.h"
#include "ql/classes.h"
#include "ql/module.h"
#include "ql/convert.h"
#include "ql/xxh64.h"
#include "ql/state.h"

#include <charconv>
#include <unordered_set>

namespace {
namespace nb = nanobind;

constexpr const char *kMod = "quor_lumbrel.engine.implementations.scanner.frame_utils";
// Upper bound on the task-to-task steps back_frame takes while it looks for a parent with a user
// frame. A parent reached in the tenth step still counts; if ten parents in a row have no such
// frame, the answer is None.
constexpr int MAX_TASK_DEPTH = 10;
// A caller chain longer than any realistic stack: the key walk stops here even
// if the logical callers should never end.
constexpr Py_ssize_t MAX_FRAME_KEY_DEPTH = 10000;

// Interned attribute names and plain C values the hot paths read, filled once
// when the module loads and never changed after (kept for the life of the
// process, like a module's constants).
struct Names {
    // Strong references that are never released, so the functions here can pass them to the C API
    // without touching their counts. A new name needs an entry both here and in fill_names,
    // otherwise its pointer stays null.
    PyObject *f_code, *f_back, *f_lasti, *f_globals, *f_locals, *co_flags, *co_filename, *dunder_name, *dunder_spec, *origin, *cr_frame, *ag_frame, *cr_await, *ag_await, *get_coro, *fut_waiter, *children, *tasks, *parent_task, *aborting, *waiter, *callbacks, *dunder_self, *d, *move_to_end, *canonic, *filename_cache, *task_group_type, *values, *string_marker;
    PyObject *internal_modules;  // frozenset of asyncio module names
    PyObject *zero;
    // Set at module load from inspect's flag constants. is_async_code and frame_key test code
    // flags against it with a bitwise and, so with 0 every frame would count as synchronous.
    long async_flags = 0;        // code flags of coroutines and async generators
} N;

// What the module calls outside itself, resolved on first use. asyncio is
// only imported when a coroutine frame is examined: a scan of synchronous
// code never pays for it.
struct State {
    ql::Ref asyncio{"asyncio", "asyncio"};
    ql::Ref path{"path", "os", "path"};
    ql::Ref Path{"Path", "pathlib", "Path"};
    ql::Ref linecache{"linecache", "linecache"};
    ql::Ref CoroutineType{"CoroutineType", "types", "CoroutineType"};
    ql::Ref LRUCache{"LRUCache", "quor_lumbrel.engine.utils.cache_utils", "LRUCache"};
    ql::Ref FrameUtils{"FrameUtils"};
    ql::Ref TaskHelpers{"TaskHelpers"};
    ql::Ref TaskGroup{"TaskGroup", "asyncio", "TaskGroup"};
};
ql::ModuleState<State> S("quor_lumbrel.engine.implementations.scanner.frame_utils");

// Needs a Python error to be set already, since nb::python_error takes over the pending one. Call
// it straight after the failing C API call, before another call can clear or replace that error.
[[noreturn]] void raise() { throw nb::python_error(); }

// Takes ownership of a new reference, or throws if the C call returned null. A borrowed reference
// must not go through here: nb::steal would later release a count that nobody added. Borrowed
// results use nb::borrow instead.
nb::object check(PyObject *o) {
    if (!o) raise();
    return nb::steal(o);
}

// getattr(obj, name, None): only a missing attribute reads as None.
nb::object opt_attr(nb::handle obj, PyObject *name) {
    // The call returns -1 only for errors other than AttributeError and leaves v null when the
    // attribute is missing. A property that fails with ValueError, say, therefore surfaces as an
    // exception and does not read as None.
    PyObject *v = nullptr;
    if (PyObject_GetOptionalAttr(obj.ptr(), name, &v) < 0) raise();
    return v ? nb::steal(v) : nb::none();
}

bool has_attr(nb::handle obj, PyObject *name) {
    int r = PyObject_HasAttrWithError(obj.ptr(), name);
    if (r < 0) raise();
    return r == 1;
}

// ---- frame and code accessors (real frames through the C API, anything else by attribute) ----

nb::object frame_code(nb::handle f) {
    // PyFrame_GetCode returns a new reference that is never null, so it is stolen without a check.
    // Other objects with an f_code attribute are accepted too; if the attribute is missing,
    // AttributeError is raised.
    if (PyFrame_Check(f.ptr())) return nb::steal((PyObject *)PyFrame_GetCode((PyFrameObject *)f.ptr()));
    return check(PyObject_GetAttr(f.ptr(), N.f_code));
}

nb::object frame_back(nb::handle f) {
    if (PyFrame_Check(f.ptr())) {
        // Null without an error means that this is the outermost frame. It is turned into None so
        // that both branches answer alike and loops can test is_none().
        PyFrameObject *b = PyFrame_GetBack((PyFrameObject *)f.ptr());
        return b ? nb::steal((PyObject *)b) : nb::none();
    }
    return check(PyObject_GetAttr(f.ptr(), N.f_back));
}

nb::object frame_globals(nb::handle f) {
    if (PyFrame_Check(f.ptr())) return nb::steal(PyFrame_GetGlobals((PyFrameObject *)f.ptr()));
    return check(PyObject_GetAttr(f.ptr(), N.f_globals));
}

nb::object frame_lasti(nb::handle f) {
    if (PyFrame_Check(f.ptr())) return check(PyLong_FromLong(PyFrame_GetLasti((PyFrameObject *)f.ptr())));
    return check(PyObject_GetAttr(f.ptr(), N.f_lasti));
}

long code_flags(nb::handle code) {
    if (PyCode_Check(code.ptr())) return ((PyCodeObject *)code.ptr())->co_flags;
    nb::object v = check(PyObject_GetAttr(code.ptr(), N.co_flags));
    // -1 is both the error value and a possible result, so only a pending exception makes it a
    // failure.
    long flags = PyLong_AsLong(v.ptr());
    if (flags == -1 && PyErr_Occurred()) raise();
    return flags;
}

nb::object code_filename(nb::handle code) {
    if (PyCode_Check(code.ptr())) return nb::borrow(((PyCodeObject *)code.ptr())->co_filename);
    return check(PyObject_GetAttr(code.ptr(), N.co_filename));
}

// True when at least one of the flags in N.async_flags is set: native coroutine, asynchronous
// generator, or generator marked as an iterable coroutine. An ordinary generator counts as
// synchronous.
bool is_async_code(nb::handle frame) { return (code_flags(frame_code(frame)) & N.async_flags) != 0; }

using ql::guarded;

// ---- canonical file names ----

bool bracketed(PyObject *name) {
    // `name` must be a str, since these macros do not check. "<string>" and "<>" pass; a lone "<"
    // fails because its last character is not ">", and the empty string is refused before a
    // character is read.
    Py_ssize_t n = PyUnicode_GET_LENGTH(name);
    if (n < 1) return false;
    return PyUnicode_READ_CHAR(name, 0) == '<' && PyUnicode_READ_CHAR(name, n - 1) == '>';
}

bool is_absolute(PyObject *name) {
#ifdef _WIN32
    // Absolute paths have several forms on Windows, so os.path decides there. Elsewhere a leading
    // slash is the whole rule and can be tested without a Python call.
    nb::object r = S.path().attr("isabs")(nb::handle(name));
    return ql::truth(r);
#else
    return PyUnicode_GET_LENGTH(name) > 0 && PyUnicode_READ_CHAR(name, 0) == '/';
#endif
}

// The cache is the class's LRUCache; its backing OrderedDict is read directly so
// that a hit costs one dict lookup and one move_to_end. The tracer asks for the
// same file many times in a row: a hit on the name that the previous call
// already made most recently used skips the move, which would change nothing.
struct LastHit {
    // Both are strong references: while they are held, no other object can take these addresses,
    // so comparing pointers in cache_get is reliable.
    nb::object cache, name;
} *g_last = nullptr;  // the call cache of the one interpreter thread that scans

nb::object cache_get(nb::handle cache, nb::handle key) {
    // An exact type test, not isinstance: a subclass may give get its own behaviour, so anything
    // but LRUCache itself goes through the get call at the end.
    if ((PyObject *)Py_TYPE(cache.ptr()) == S.LRUCache().ptr()) {
        nb::object d = check(PyObject_GetAttr(cache.ptr(), N.d));
        PyObject *v = PyDict_GetItemWithError(d.ptr(), key.ptr());
        if (!v) {
            if (PyErr_Occurred()) raise();
            return nb::none();
        }
        // The dict lookup gives a borrowed reference. It becomes an owned one before the method
        // call below, so the value survives whatever that call does to the dict.
        nb::object value = nb::borrow(v);
        // Compared by identity, not by text. An equal name in another string object merely costs
        // one extra move. For hits on the names a, a, b, a the move runs for the first, third and
        // fourth, and the order of the cache is the same as if it had run each time.
        if (g_last->cache.ptr() == cache.ptr() && g_last->name.ptr() == key.ptr()) return value;
        PyObject *args[] = {d.ptr(), key.ptr()};
        // The count of 2 includes the dict as self. The offset flag allows the callee to overwrite
        // args[0] for the duration of the call, which is fine because args is a local array.
        PyObject *r = PyObject_VectorcallMethod(N.move_to_end, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
        if (!r) raise();
        Py_DECREF(r);
        g_last->cache = nb::borrow(cache);
        g_last->name = nb::borrow(key);
        return value;
    }
    return cache.attr("get")(key);
}

void cache_put(nb::handle cache, nb::handle key, nb::handle value) {
    // An ordinary item assignment, so the cache's own __setitem__ does the storing. The name is
    // then noted as the last hit, and the next lookup with the same string object skips the move.
    if (PyObject_SetItem(cache.ptr(), key.ptr(), value.ptr()) < 0) raise();
    g_last->cache = nb::borrow(cache);
    g_last->name = nb::borrow(key);
}

nb::object canonic_impl(nb::handle cls, nb::handle filename) {
    // Names such as "<string>" are not paths; abspath would turn them into a file name under the
    // working directory.
    if (PyUnicode_Check(filename.ptr()) && bracketed(filename.ptr())) return nb::borrow(filename);
    // Only absolute names are cached: the canonical form of a relative name
    // depends on the working directory, which may change between two events.
    const bool cacheable = PyUnicode_Check(filename.ptr()) && is_absolute(filename.ptr());
    nb::object cache;
    if (cacheable) {
        cache = check(PyObject_GetAttr(cls.ptr(), N.filename_cache));
        // None stands for a miss, which works because the value stored below is a path.
        nb::object hit = cache_get(cache, filename);
        if (!hit.is_none()) return hit;
    }
    nb::handle path = S.path();
    // abspath also collapses "." and ".." parts, and normcase changes the name only on Windows. On
    // a POSIX system "/a/./b/../c.py" becomes "/a/c.py" and is cached under the name as it was
    // given, so two spellings of one file take two entries with equal values.
    nb::object result = path.attr("normcase")(path.attr("abspath")(filename));
    if (cacheable) cache_put(cache, filename, result);
    return result;
}

PyObject *canonic_raw(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *a[2];
    // A C entry point reports failure by returning null, whereas canonic_impl throws; the call is
    // wrapped in guarded for that reason. The other functions ending in _raw follow the same
    // pattern.
    if (!ql::bind_args("canonic", args, nargs, kwnames, {"cls", "filename"}, 2, a)) return nullptr;
    return guarded([&] { return canonic_impl(a[0], a[1]); });
}

// The module whose namespace holds `globals`, when that namespace is the very
// namespace of a loaded module; otherwise null.
nb::object loaded_module_name(nb::handle globals) {
    // The answer is null, with no Python error set, when `globals` is not a dict, has no str under
    // __name__, or belongs to a namespace that merely uses a module's name.
    if (!PyDict_Check(globals.ptr())) return nb::object();
    PyObject *name = PyDict_GetItemWithError(globals.ptr(), N.dunder_name);
    if (!name) {
        if (PyErr_Occurred()) raise();
        return nb::object();
    }
    PyObject *modules = PySys_GetObject("modules");  // borrowed
    if (!modules || !PyDict_Check(modules) || !PyUnicode_Check(name)) return nb::object();
    PyObject *mod = PyDict_GetItemWithError(modules, name);
    if (!mod) {
        if (PyErr_Occurred()) raise();
        return nb::object();
    }
    // Identity decides, not the name. Text run by exec in a fresh dict whose __name__ is "pkg.mod"
    // finds the module, but the dict is another one, so the code is not taken for part of that
    // module.
    if (!PyModule_Check(mod) || PyModule_GetDict(mod) != globals.ptr()) return nb::object();
    return nb::borrow(name);
}

nb::object filename_from_frame(nb::handle cls, nb::handle frame) {
    nb::object name = code_filename(frame_code(frame));
    // Only code compiled under the name "<string>" needs its namespace examined; any other name
    // goes straight to canonic.
    if (PyUnicode_Check(name.ptr()) && PyUnicode_Compare(name.ptr(), N.string_marker) == 0) {
        nb::object globals = frame_globals(frame);
        nb::object spec;
        if (PyDict_Check(globals.ptr())) {
            PyObject *s = PyDict_GetItemWithError(globals.ptr(), N.dunder_spec);
            if (!s && PyErr_Occurred()) raise();
            spec = s ? nb::borrow(s) : nb::none();
        } else {
            spec = globals.attr("get")(nb::handle(N.dunder_spec));
        }
        // A script started directly has __spec__ set to None. Its "<string>" code falls through to
        // the end and keeps that name, since canonic_impl leaves bracketed names alone.
        if (!spec.is_none()) {
            // Code compiled at run time inside a loaded module (the __init__ that
            // dataclasses generate, for one) is not a line of that module's file.
            nb::object module_name = loaded_module_name(globals);
            // Must come before the origin test. Otherwise generated code in pkg.mod would be given
            // the path of the module's file, and its line numbers would point at unrelated lines.
            // It is reported as "<generated:pkg.mod>" instead.
            if (module_name.is_valid())
                return check(PyUnicode_FromFormat("<generated:%U>", module_name.ptr()));
            nb::object origin = opt_attr(spec, N.origin);
            // Path accepts only str and path-like objects, so another kind of origin, None
            // included, is passed over and raises no TypeError. The result is made absolute but
            // goes through neither canonic nor its cache.
            if (PyUnicode_Check(origin.ptr()) || PyObject_HasAttrString(origin.ptr(), "__fspath__"))
                return nb::str(S.Path()(origin).attr("absolute")());
            // No usable origin: the code keeps its own name.
        }
    }
    // For FrameUtils itself the Python-level method call is skipped. A subclass is asked through
    // its canonic attribute, so an override takes effect.
    if (cls.ptr() == S.FrameUtils().ptr()) return canonic_impl(cls, name);
    return check(PyObject_CallMethodOneArg(cls.ptr(), N.canonic, name.ptr()));
}

PyObject *filename_from_frame_raw(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *a[2];
    if (!ql::bind_args("get_filename_from_frame", args, nargs, kwnames, {"cls", "frame"}, 2, a)) return nullptr;
    return guarded([&] { return filename_from_frame(a[0], a[1]); });
}

nb::object code_source(nb::handle, nb::handle filepath) {
    // updatecache reads the file anew and does not rely on an entry already in the line cache. It
    // returns the lines with their line ends, or an empty list if the file cannot be read, so an
    // unreadable file gives an empty string here.
    nb::object lines = S.linecache().attr("updatecache")(filepath);
    return check(PyUnicode_Join(nb::str("").ptr(), lines.ptr()));
}

// ---- frame hash ----

void append_int(std::string &buf, long long v) {
    // 24 characters always suffice: the longest value, -9223372036854775808, has 20. The result of
    // to_chars is therefore used without an overflow test.
    char tmp[24];
    auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
    buf.append(tmp, r.ptr);
}

void append_repr(std::string &buf, PyObject *s) {
    // Printable ASCII without quotes or backslashes reprs as itself in single quotes.
    if (PyUnicode_Check(s) && PyUnicode_IS_ASCII(s)) {
        const char *data = (const char *)PyUnicode_DATA(s);
        Py_ssize_t n = PyUnicode_GET_LENGTH(s);
        bool plain = true;
        for (Py_ssize_t i = 0; i < n && plain; ++i) {
            char c = data[i];
            // A quote or backslash ends the fast path because repr would switch the quotes or add
            // an escape: the name it's is written as "it's" in double quotes. Control characters
            // go to PyObject_Repr as well.
            plain = c >= 0x20 && c < 0x7f && c != '\'' && c != '\\';
        }
        if (plain) {
            buf.push_back('\'');
            buf.append(data, (size_t)n);
            buf.push_back('\'');
            return;
        }
    }
    nb::object r = check(PyObject_Repr(s));
    Py_ssize_t n;
    // repr escapes lone surrogates, so the encoding cannot fail on them.
    const char *u = PyUnicode_AsUTF8AndSize(r.ptr(), &n);
    if (!u) raise();
    buf.append(u, (size_t)n);
}

nb::object hash_from_frame(nb::handle frame, nb::handle seed_obj) {
    // The seed is reduced modulo 2**64 and does not raise on overflow: 2**64 + 5 acts as 5, and -1
    // as all bits set. That last value is also the error value, so only a pending exception counts
    // as failure.
    unsigned long long seed = PyLong_AsUnsignedLongLongMask(seed_obj.ptr());
    if (seed == (unsigned long long)-1 && PyErr_Occurred()) raise();
    std::string buf;
    buf.reserve(256);
    if (PyFrame_Check(frame.ptr())) {
        auto *f = (PyFrameObject *)frame.ptr();
        nb::object code_obj = nb::steal((PyObject *)PyFrame_GetCode(f));
        auto *code = (PyCodeObject *)code_obj.ptr();
        // Both branches produce the repr of the same six-item tuple, such as ('/a/b.py', 'f', 10,
        // 12, 34, 140001), so a real frame and an object with equal attributes hash alike.
        // Separators, quotes and brackets must stay exactly as Python writes them.
        buf.push_back('(');
        append_repr(buf, code->co_filename);
        buf.append(", ");
        append_repr(buf, code->co_name);
        buf.append(", ");
        append_int(buf, code->co_firstlineno);
        buf.append(", ");
        // A negative number means that the current instruction has no source line; f_lineno is
        // None in that case.
        int lineno = PyFrame_GetLineNumber(f);
        if (lineno < 0) buf.append("None");
        else append_int(buf, lineno);
        buf.append(", ");
        append_int(buf, PyFrame_GetLasti(f));
        buf.append(", ");
        char tmp[24];
        // The address of the code object, which is the number id() gives in CPython. It separates
        // two functions with equal names and lines, and it also means that hashes cannot be
        // compared between processes.
        auto r = std::to_chars(tmp, tmp + sizeof tmp, (unsigned long long)(uintptr_t)code_obj.ptr());
        buf.append(tmp, r.ptr);
        buf.push_back(')');
    } else {
        nb::object code = frame_code(frame);
        nb::object t = nb::make_tuple(code.attr("co_filename"), code.attr("co_name"), code.attr("co_firstlineno"),
                                      frame.attr("f_lineno"), frame.attr("f_lasti"),
                                      check(PyLong_FromVoidPtr(code.ptr())));
        nb::object r = check(PyObject_Repr(t.ptr()));
        Py_ssize_t n;
        const char *u = PyUnicode_AsUTF8AndSize(r.ptr(), &n);
        if (!u) raise();
        buf.assign(u, (size_t)n);
    }
    // The buffer has no room for a terminating zero, so the string is built with the explicit
    // length 16.
    char hex[16];
    ql::xxh64::hex(ql::xxh64::hash(buf.data(), buf.size(), seed), hex);
    return check(PyUnicode_FromStringAndSize(hex, 16));
}

PyObject *hash_from_frame_raw(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *a[2];
    if (!ql::bind_args("create_hash_from_frame", args, nargs, kwnames, {"frame", "seed"}, 2, a)) return nullptr;
    return guarded([&] { return hash_from_frame(a[0], a[1]); });
}

// ---- await chains ----

nb::object coro_frame(nb::handle coro) {
    // Coroutines answer to the cr_ names and asynchronous generators to the ag_ names. An object
    // with neither, such as a future, gives None, and so does a coroutine that has finished, whose
    // cr_frame is None.
    nb::object f = opt_attr(coro, N.cr_frame);
    if (f.is_none()) f = opt_attr(coro, N.ag_frame);
    return f;
}

nb::object coro_await(nb::handle coro) {
    // None when the object is not suspended on another awaitable; that is where a chain ends.
    nb::object a = opt_attr(coro, N.cr_await);
    if (a.is_none()) a = opt_attr(coro, N.ag_await);
    return a;
}

// Walks an await chain, outermost first, each object once; `visit` returns true to stop.
template <typename F>
void walk_coro_chain(nb::handle start, F &&visit) {
    std::unordered_set<PyObject *> seen;
    std::vector<nb::object> keep;  // the walked objects stay alive, so their ids stay unique
    nb::object coro = nb::borrow(start);
    while (!coro.is_none()) {
        if (!seen.insert(coro.ptr()).second) return;
        keep.push_back(coro);
        nb::object frame = coro_frame(coro);
        // The visitor is called even when the frame is None, as for a future at the end of a
        // chain, so a visitor that uses the frame must test it first.
        if (visit(coro, frame)) return;
        coro = coro_await(coro);
    }
}

struct CoroChain {
    nb::object coro;      // the next object to yield, once `prev` has been followed
    nb::object prev;      // the object yielded last; its awaited object is read on demand
    bool done = false;
    std::unordered_set<PyObject *> seen;
    std::vector<nb::object> keep;
};

nb::object coro_chain_next(CoroChain &it) {
    // `prev` is empty on the first call, so the start object itself comes out first. Later calls
    // follow the link only now and report what the coroutine awaits at this moment, not what it
    // awaited at the previous step.
    if (!it.done && it.prev.is_valid()) {
        it.coro = coro_await(it.prev);
        it.prev = nb::object();
    }
    // `done` keeps an exhausted iterator exhausted, even if the last coroutine awaits something
    // new later. A start of None or an object met before ends the iteration as well.
    if (it.done || it.coro.is_none() || !it.seen.insert(it.coro.ptr()).second) {
        it.done = true;
        throw nb::stop_iteration();
    }
    nb::object current = it.coro;
    it.keep.push_back(current);
    it.prev = current;
    return nb::make_tuple(current, coro_frame(current));
}

// ---- tasks ----

// asyncio.all_tasks() of this thread's running loop, or null when no loop runs.
nb::object all_tasks() {
    // The result is a set of the tasks that are not yet done, so the searches below cannot find a
    // parent that has already finished. Callers must test for the null object before they iterate;
    // an empty set needs no such care.
    nb::object fn = S.asyncio().attr("all_tasks");
    PyObject *r = PyObject_CallNoArgs(fn.ptr());
    if (!r) {
        if (PyErr_ExceptionMatches(PyExc_RuntimeError)) {
            PyErr_Clear();
            return nb::object();
        }
        raise();
    }
    return nb::steal(r);
}

nb::object task_coro(nb::handle task) { return check(PyObject_CallMethodNoArgs(task.ptr(), N.get_coro)); }

using ql::contains;

nb::object find_task_for_frame(nb::handle target) {
    nb::object tasks = all_tasks();
    if (!tasks.is_valid()) return nb::none();
    for (nb::handle task : tasks) {
        nb::object coro = task_coro(task);
        // cr_frame is read below without a fallback, so tasks that run some other kind of
        // coroutine object are skipped here.
        if (Py_TYPE(coro.ptr()) != (PyTypeObject *)S.CoroutineType().ptr() &&
            !PyObject_TypeCheck(coro.ptr(), (PyTypeObject *)S.CoroutineType().ptr()))
            continue;
        // The walk starts at the frame of the task's own coroutine and goes outward along f_back.
        // cr_frame is None once the coroutine has finished, and then the loop does not run.
        nb::object f = check(PyObject_GetAttr(coro.ptr(), N.cr_frame));
        while (!f.is_none()) {
            if (f.ptr() == target.ptr()) return nb::borrow(task);
            f = frame_back(f);
        }
    }
    return nb::none();
}

bool is_internal_frame(nb::handle frame) {
    nb::object globals = frame_globals(frame);
    nb::object name;
    if (PyDict_Check(globals.ptr())) {
        PyObject *n = PyDict_GetItemWithError(globals.ptr(), N.dunder_name);
        if (!n && PyErr_Occurred()) raise();
        // A namespace without __name__ gets the empty name, which is not in the set, so its frames
        // count as user code.
        name = n ? nb::borrow(n) : nb::str("");
    } else {
        name = globals.attr("get")(nb::handle(N.dunder_name), "");
    }
    int r = PySet_Contains(N.internal_modules, name.ptr());
    if (r < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) raise();
        PyErr_Clear();  // an unhashable __name__ is no module name of ours
        return false;
    }
    return r == 1;
}

bool is_async_user_frame(nb::handle frame) {
    if (!is_async_code(frame)) return false;
    return !is_internal_frame(frame);
}

nb::object first_async_user_frame_above(nb::handle frame) {
    // Starts one frame up, so the given frame is never its own answer. Synchronous frames and
    // asyncio's own frames on the way are passed over.
    nb::object f = frame_back(frame);
    while (!f.is_none()) {
        if (is_async_user_frame(f)) return f;
        f = frame_back(f);
    }
    return nb::none();
}

nb::object last_user_frame_in_task(nb::handle task) {
    nb::object last = nb::none();
    walk_coro_chain(task_coro(task), [&](nb::handle, nb::handle frame) {
        // The visitor never stops the walk and overwrites `last` at each match. As the chain runs
        // outermost first, the innermost match remains. If main awaits fetch and fetch awaits
        // asyncio.sleep, the frame of sleep is internal and the answer is the frame of fetch.
        if (!frame.is_none() && !is_internal_frame(frame)) last = nb::borrow(frame);
        return false;
    });
    return last;
}

// A task that awaits gather(a, b) is suspended on one future whose _children hold a and b. For
// child a, the candidate whose _fut_waiter is that future is the parent. A candidate that is not
// suspended on a future has None there and is skipped.
nb::object gather_parent_of(nb::handle child) {
    nb::object tasks = all_tasks();
    if (!tasks.is_valid()) return nb::none();
    for (nb::handle cand : tasks) {
        if (cand.ptr() == child.ptr()) continue;
        nb::object waiter = opt_attr(cand, N.fut_waiter);
        if (waiter.is_none()) continue;
        nb::object children = opt_attr(waiter, N.children);
        if (!children.is_none() && contains(children, child)) return nb::borrow(cand);
    }
    return nb::none();
}

bool is_task_group(nb::handle value) {
    // Read through the class, so that the descriptor behind the attribute supplies
    // asyncio.TaskGroup on demand. If the value is None, an object counts as a task group when it
    // has all three private attributes.
    nb::object tg_type = check(PyObject_GetAttr(S.TaskHelpers().ptr(), N.task_group_type));
    if (!tg_type.is_none()) {
        int r = PyObject_IsInstance(value.ptr(), tg_type.ptr());
        if (r < 0) raise();
        return r == 1;
    }
    return has_attr(value, N.tasks) && has_attr(value, N.parent_task) && has_attr(value, N.aborting);
}

nb::object taskgroup_parent_of(nb::handle child) {
    nb::object tasks = all_tasks();
    if (!tasks.is_valid()) return nb::none();
    for (nb::handle cand : tasks) {
        if (cand.ptr() == child.ptr()) continue;
        bool found = false;
        walk_coro_chain(task_coro(cand), [&](nb::handle, nb::handle frame) {
            if (frame.is_none()) return false;
            // A group is found only when a local variable holds it directly, as tg does in "async
            // with TaskGroup() as tg". Calling values() works for a dict and for other mappings
            // alike, so the exact type of f_locals does not matter.
            nb::object locals = check(PyObject_GetAttr(frame.ptr(), N.f_locals));
            nb::object values = check(PyObject_CallMethodNoArgs(locals.ptr(), N.values));
            for (nb::handle value : values) {
                if (!is_task_group(value)) continue;
                nb::object group_tasks = opt_attr(value, N.tasks);
                if (!group_tasks.is_none() && contains(group_tasks, child)) {
                    // Returning true ends only the walk of this candidate's chain; `found` carries
                    // the result out to the loop over tasks.
                    found = true;
                    return true;
                }
            }
            return false;
        });
        if (found) return nb::borrow(cand);
    }
    return nb::none();
}

nb::object find_parent_task(nb::handle child) {
    // The first match wins: the gathering future, then the task group, then for each remaining
    // candidate its await chain, the children of its _waiter and the child's done callbacks.
    // Changing the order can change which task is named as the parent.
    nb::object parent = gather_parent_of(child);
    if (!parent.is_none()) return parent;
    parent = taskgroup_parent_of(child);
    if (!parent.is_none()) return parent;

    nb::object tasks = all_tasks();
    if (!tasks.is_valid()) return nb::none();
    nb::object child_coro = task_coro(child);
    for (nb::handle cand : tasks) {
        if (cand.ptr() == child.ptr()) continue;
        bool awaits_child = false;
        walk_coro_chain(task_coro(cand), [&](nb::handle coro, nb::handle) {
            // Compares coroutine objects, not tasks: it matches a candidate that has the child's
            // coroutine somewhere in its own await chain. The walk stops at a match, so the value
            // assigned last is the answer.
            awaits_child = coro.ptr() == child_coro.ptr();
            return awaits_child;
        });
        if (awaits_child) return nb::borrow(cand);
        nb::object waiter = has_attr(cand, N.waiter) ? check(PyObject_GetAttr(cand.ptr(), N.waiter)) : nb::none();
        if (waiter.is_none()) continue;
        nb::object children;
        {
            PyObject *v = nullptr;
            if (PyObject_GetOptionalAttr(waiter.ptr(), N.children, &v) < 0) raise();
            // A missing _children reads as an empty list and not as None, because the loop below
            // iterates over it directly.
            children = v ? nb::steal(v) : nb::list();
        }
        for (nb::handle c : children)
            if (c.ptr() == child.ptr()) return nb::borrow(cand);
        if (has_attr(child, N.callbacks)) {
            nb::object callbacks = check(PyObject_GetAttr(child.ptr(), N.callbacks));
            // The interpreter's own futures answer None here while no callback is registered.
            if (callbacks.is_none()) continue;
            for (nb::handle entry : callbacks) {
                // Each entry must be a pair whose first item is the callback. Another length
                // raises the same ValueError as unpacking into two names does in Python.
                nb::object pair = check(PySequence_Tuple(entry.ptr()));
                if (PyTuple_GET_SIZE(pair.ptr()) != 2) {
                    PyErr_Format(PyExc_ValueError, PyTuple_GET_SIZE(pair.ptr()) > 2
                                                       ? "too many values to unpack (expected 2)"
                                                       : "not enough values to unpack (expected 2, got %zd)",
                                 PyTuple_GET_SIZE(pair.ptr()));
                    raise();
                }
                nb::handle callback = PyTuple_GET_ITEM(pair.ptr(), 0);  // ql: checked
                // A plain function has no __self__ and is passed over. For a bound method it is
                // the object the method belongs to; if that is the waiter, the child's completion
                // is reported to what the candidate waits for.
                if (has_attr(callback, N.dunder_self)) {
                    nb::object owner = check(PyObject_GetAttr(callback.ptr(), N.dunder_self));
                    if (owner.ptr() == waiter.ptr()) return nb::borrow(cand);
                }
            }
        }
    }
    return nb::none();
}

// ---- logical caller and frame key ----

nb::object back_frame(nb::handle frame, nb::handle default_base) {
    // f_back is the answer for a synchronous frame and for an async frame that no task of the
    // running loop accounts for. Both cases return before the costlier searches through other
    // tasks begin.
    nb::object back = frame_back(frame);
    if (!is_async_code(frame)) return back;
    nb::object task = find_task_for_frame(frame);
    if (task.is_none()) return back;
    // An async user frame further up the same stack takes precedence over frames of other tasks.
    // Parent tasks are searched only when there is none.
    nb::object caller = first_async_user_frame_above(frame);
    if (!caller.is_none()) return caller;

    std::unordered_set<PyObject *> visited{task.ptr()};
    std::vector<nb::object> keep{task};
    nb::object child = task;
    for (int i = 0; i < MAX_TASK_DEPTH; ++i) {
        nb::object parent = find_parent_task(child);
        if (parent.is_none()) {
            // The chain of tasks ends here, as it does for the task that asyncio.run starts. The
            // frame's own f_back is preferred, and default_base serves only when that is None.
            // default_base may be a null handle, as frame_key passes it, or None; both give None.
            if (!back.is_none()) return back;
            return default_base.is_valid() ? nb::borrow(default_base) : nb::none();
        }
        // Two tasks that appear to wait for each other would otherwise be visited in turn until
        // the depth limit. `keep` holds the visited tasks so that their addresses stay unique.
        if (!visited.insert(parent.ptr()).second) return nb::none();
        keep.push_back(parent);
        caller = last_user_frame_in_task(parent);
        // The parent has no frame outside asyncio's modules, so the search goes on with the
        // parent's own parent.
        if (caller.is_none()) {
            child = parent;
            continue;
        }
        // A frame must not be reported as its own caller, or code that follows get_back_frame step
        // by step would never reach an end.
        if (caller.ptr() == frame.ptr()) return nb::none();
        return caller;
    }
    return nb::none();
}

PyObject *back_frame_raw(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *a[2];
    // Only `frame` is required. a[1] stays null when default_base_frame is not given, and is then
    // read as None.
    if (!ql::bind_args("get_back_frame", args, nargs, kwnames, {"frame", "default_base_frame"}, 1, a))
        return nullptr;
    return guarded([&] { return back_frame(a[0], a[1] ? nb::handle(a[1]) : nb::none()); });
}

nb::object reuse_count(nb::handle mapping, nb::handle id) {
    if (mapping.is_none()) return nb::borrow(N.zero);
    // The direct lookup also covers dict subclasses and runs no Python-level subscript for an id
    // that is present. For an absent id the subscript below decides: a defaultdict adds an entry,
    // while a plain dict raises KeyError.
    if (PyDict_Check(mapping.ptr())) {
        PyObject *v = PyDict_GetItemWithError(mapping.ptr(), id.ptr());
        if (v) return nb::borrow(v);
        if (PyErr_Occurred()) raise();
    }
    // The mapping's own subscript: a default-zero counter records the identity.
    return check(PyObject_GetItem(mapping.ptr(), id.ptr()));
}

nb::object frame_key(nb::handle frame, nb::handle reuse) {
    // Triples are collected as owned references and packed into the result once.
    struct Owned {
        std::vector<PyObject *> items;
        // Finds entries only when an exception cuts the walk short. On success the list has been
        // emptied, because the result tuple then owns the references.
        ~Owned() {
            for (PyObject *o : items) Py_DECREF(o);
        }
    } triples;
    std::vector<nb::object> chain;          // the frames walked stay alive during the walk
    std::unordered_set<PyObject *> seen;    // filled once the walk leaves plain f_back links
    bool tracking = false;
    nb::object cur = nb::borrow(frame);
    // A logical caller chain that comes back to a frame already keyed would
    // never end; the walk stops there, and in any case at MAX_FRAME_KEY_DEPTH.
    // Plain f_back links of real frames cannot form a cycle, so frames are only
    // remembered once the walk has taken another kind of link.
    while (!cur.is_none() && (Py_ssize_t)chain.size() < MAX_FRAME_KEY_DEPTH) {
        const bool real = PyFrame_Check(cur.ptr());
        // Tested before a triple is built, so a repeated frame adds nothing to the key. If async
        // frame A leads to B and B leads back to A, `seen` starts as {A}, B is added, the second A
        // is refused, and the key holds two triples.
        if (tracking && !seen.insert(cur.ptr()).second) break;
        nb::object id = check(PyLong_FromVoidPtr(cur.ptr()));
        nb::object count = reuse_count(reuse, id);
        nb::object lasti = frame_lasti(cur);
        PyObject *triple = PyTuple_New(3);
        if (!triple) raise();
        // PyTuple_SET_ITEM steals its reference, hence the releases. All three values are fetched
        // before the tuple is allocated, so an error in fetching them cannot leave a tuple with
        // empty slots.
        PyTuple_SET_ITEM(triple, 0, id.release().ptr());
        PyTuple_SET_ITEM(triple, 1, count.release().ptr());
        PyTuple_SET_ITEM(triple, 2, lasti.release().ptr());
        PyObject_GC_UnTrack(triple);  // holds only integers
        triples.items.push_back(triple);
        chain.push_back(cur);

        nb::object next;
        bool plain_link = false;
        if (real) {
            nb::object code = nb::steal((PyObject *)PyFrame_GetCode((PyFrameObject *)cur.ptr()));
            // A synchronous real frame takes f_back directly, which is what back_frame would
            // return for it. Async frames, and objects that are not real frames, go through
            // back_frame.
            if (!(((PyCodeObject *)code.ptr())->co_flags & N.async_flags)) {
                PyFrameObject *b = PyFrame_GetBack((PyFrameObject *)cur.ptr());
                next = b ? nb::steal((PyObject *)b) : nb::none();
                plain_link = true;
            }
        }
        if (!plain_link) {
            // With a null base, a chain of tasks that ends without a caller gives None, and the
            // walk stops.
            next = back_frame(cur, nb::handle());
            if (!tracking) {
                tracking = true;
                // Frames passed before tracking began are added in one go, the current one
                // included, since a later link could lead back to one of them.
                for (const nb::object &f : chain) seen.insert(f.ptr());
            }
        }
        cur = std::move(next);
    }
    PyObject *result = PyTuple_New((Py_ssize_t)triples.items.size());
    if (!result) raise();
    // The references move into the tuple without a change of count. The list must be cleared
    // afterwards, or its destructor would release them a second time.
    for (size_t i = 0; i < triples.items.size(); ++i) PyTuple_SET_ITEM(result, (Py_ssize_t)i, triples.items[i]);
    triples.items.clear();
    return nb::steal(result);
}

PyObject *frame_key_raw(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *a[2];
    if (!ql::bind_args("build_frame_key", args, nargs, kwnames, {"frame", "frame_resuse_dict"}, 1, a))
        return nullptr;
    // Without frame_resuse_dict each reuse count in the key is zero.
    return guarded([&] { return frame_key(a[0], a[1] ? nb::handle(a[1]) : nb::none()); });
}

// A class attribute that reads as asyncio.TaskGroup (see TaskHelpers).
struct LazyTaskGroup {};

PyObject *intern(const char *s) { return PyUnicode_InternFromString(s); }

void fill_names() {
    N.f_code = intern("f_code");
    N.f_back = intern("f_back");
    N.f_lasti = intern("f_lasti");
    N.f_globals = intern("f_globals");
    N.f_locals = intern("f_locals");
    N.co_flags = intern("co_flags");
    N.co_filename = intern("co_filename");
    N.dunder_name = intern("__name__");
    N.dunder_spec = intern("__spec__");
    N.origin = intern("origin");
    N.cr_frame = intern("cr_frame");
    N.ag_frame = intern("ag_frame");
    N.cr_await = intern("cr_await");
    N.ag_await = intern("ag_await");
    N.get_coro = intern("get_coro");
    N.fut_waiter = intern("_fut_waiter");
    N.children = intern("_children");
    N.tasks = intern("_tasks");
    N.parent_task = intern("_parent_task");
    N.aborting = intern("_aborting");
    N.waiter = intern("_waiter");
    N.callbacks = intern("_callbacks");
    N.dunder_self = intern("__self__");
    N.d = intern("d");
    N.move_to_end = intern("move_to_end");
    N.canonic = intern("canonic");
    N.filename_cache = intern("_filename_cache");
    N.task_group_type = intern("_TASK_GROUP_TYPE");
    N.values = intern("values");
    N.string_marker = intern("<string>");
    N.zero = PyLong_FromLong(0);
    // Allocated here because cache_get and cache_put dereference g_last without a test. None is
    // neither a cache nor a cached name, so the first hit still does its move.
    g_last = new LastHit{nb::none(), nb::none()};
}

// CoroutineHelpers and FrameHelpers: the asyncio walks, published for tests and callers.
void add_coroutine_and_frame_helpers(nb::module_ &m) {
    // Coroutine chains.
    nb::class_<CoroChain>(m, "_CoroChain")
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", &coro_chain_next);
    m.attr("CoroutineHelpers") =
        ql::Class("CoroutineHelpers", m)
            .doc("Walks over the await chains of coroutines and asynchronous generators.")
            .static_method("_coro_frame", [](nb::handle c) { return coro_frame(c); }, nb::arg("coro").none())
            .static_method("_coro_await", [](nb::handle c) { return coro_await(c); }, nb::arg("coro").none())
            .static_method(
                "iter_coro_chain",
                [](nb::handle coro) {
                    CoroChain c;
                    c.coro = nb::borrow(coro);
                    return nb::cast(std::move(c));
                },
                nb::arg("coro").none(),
                "An iterator over the await chain that starts at `coro`, outermost first: a (coroutine, frame) "
                "pair per awaited object, each object once.")
            .build();

    m.attr("FrameHelpers") =
        ql::Class("FrameHelpers", m)
            .doc("Questions about frames of coroutines and the asyncio tasks that run them.")
            .static_method("find_task_for_frame", [](nb::handle f) { return find_task_for_frame(f); },
                           nb::arg("target_frame").none(),
                           "The task of this thread's running loop whose coroutine stack holds `target_frame`, or None.")
            .static_method("is_internal_frame", [](nb::handle f) { return is_internal_frame(f); }, nb::arg("frame").none(),
                           "Whether `frame` runs in one of asyncio's own modules.")
            .static_method("is_async_user_frame", [](nb::handle f) { return is_async_user_frame(f); },
                           nb::arg("frame").none(),
                           "Whether `frame` runs a coroutine or asynchronous generator outside asyncio's own modules.")
            .static_method("first_async_user_frame_above",
                           [](nb::handle f) { return first_async_user_frame_above(f); }, nb::arg("frame").none(),
                           "The nearest frame above `frame` that `is_async_user_frame` accepts, or None.")
            .static_method("last_user_frame_in_task", [](nb::handle t) { return last_user_frame_in_task(t); },
                           nb::arg("task").none(),
                           "The innermost frame outside asyncio's modules on the await chain of `task`, or None.")
            .build();
}

}  // namespace

QL_MODULE("quor_lumbrel.engine.implementations.scanner.frame_utils", m) {
    // Comes before everything else, because the accessors and entry points use N and g_last
    // without testing for null.
    fill_names();

    // The XXH64 library itself is part of the scanner's contract: without it the
    // scanner cannot load, and the failure shows here rather than mid-scan.
    ql::imp("xxhash");

    nb::object inspect = ql::imp("inspect");
    // Python ints joined with Python's own | operator. The result is converted to a C long for the
    // flag tests and also published unchanged as ASYNC_FLAGS.
    nb::object flags = inspect.attr("CO_COROUTINE") | inspect.attr("CO_ASYNC_GENERATOR") |
                       inspect.attr("CO_ITERABLE_COROUTINE");
    N.async_flags = ql::as_integer<long>(flags);
    nb::object internal = ql::builtin("frozenset")(nb::make_tuple(
        "asyncio.base_events", "asyncio.base_tasks", "asyncio.coroutines", "asyncio.events", "asyncio.futures",
        "asyncio.locks", "asyncio.queues", "asyncio.runners", "asyncio.streams", "asyncio.taskgroups",
        "asyncio.tasks"));
    // N takes a reference of its own, so the set outlives this local object. is_internal_frame
    // reads this pointer and not the FrameConstants attribute; binding that attribute to another
    // set would not change its answers.
    N.internal_modules = internal.inc_ref().ptr();

    nb::object str_t = ql::builtin("str"), int_t = ql::builtin("int");
    nb::object typing = ql::imp("typing");

    m.attr("MAX_TASK_DEPTH") = MAX_TASK_DEPTH;

    m.attr("FrameConstants") =
        ql::Class("FrameConstants", m)
            .doc("The fixed names and flags by which the tracer tells frames apart.")
            .field("FROZEN_PREFIX", str_t, nb::str("<frozen"))
            .field("TMP_PREFIX", str_t, nb::str("/tmp"))
            .field("STRING_MARKER", str_t, nb::str("<string>"))
            .field("MAIN_FUNC", str_t, nb::str("main"))
            .field("LAMBDA_FUNC", str_t, nb::str("<lambda>"))
            .field("ASYNCIO_INTERNAL_MODULES", ql::subscript(ql::builtin("frozenset"), str_t), internal)
            .field("ASYNC_FLAGS", int_t, flags)
            .build();

    add_coroutine_and_frame_helpers(m);

    // The task group class is read from asyncio on first use of the attribute,
    // so loading this module does not import asyncio.
    nb::class_<LazyTaskGroup>(m, "_LazyTaskGroupType")
        .def(
            "__get__", [](LazyTaskGroup &, nb::handle, nb::handle) { return S.TaskGroup.get(); },
            nb::arg("instance").none(), nb::arg("owner").none() = nb::none());
    // Python calls __get__ on an instance stored in the class, so the class holds an object of
    // this type and not the type itself. When the attribute is read on TaskHelpers directly,
    // `instance` is None, which is why that argument must accept None.
    nb::object task_group = nb::cast(LazyTaskGroup{});
    nb::object task_helpers =
        ql::Class("TaskHelpers", m)
            .doc("Finds the asyncio task that started or awaits another one.")
            .field("_TASK_GROUP_TYPE", ql::optional(ql::builtin("type")), task_group)
            .static_method("_gather_parent_of", [](nb::handle c) { return gather_parent_of(c); }, nb::arg("child").none())
            .static_method("_taskgroup_parent_of", [](nb::handle c) { return taskgroup_parent_of(c); },
                           nb::arg("child").none())
            .static_method("find_parent_task", [](nb::handle c) { return find_parent_task(c); }, nb::arg("child").none(),
                           "The task that waits for the task `child`: through a gathering future, a task group, "
                           "its await chain or a done callback; None when there is none.")
            .build();
    m.attr("TaskHelpers") = task_helpers;

    // Resolved while the module loads, because the class is needed both in the annotation and to
    // create the cache that FrameUtils holds. A subclass that defines no _filename_cache of its
    // own shares that one cache.
    nb::object lru = S.LRUCache.get();
    ql::Class fu("FrameUtils", m);
    fu.doc("What the tracer needs to recognise a frame of the user's code: canonical file names, the source of a "
           "file, a content hash of a frame, the frame's logical caller and a key of its caller chain.");
    fu.field("_filename_cache", typing.attr("ClassVar")[ql::subscript(lru, nb::make_tuple(str_t, str_t))], lru(32));
    // The last argument is 2 for the members whose first parameter is cls and 1 for those that
    // start with the frame. The parameter names given here must agree with those in the bind_args
    // call of the matching _raw function, which does the actual binding.
    fu.function_member("canonic", ql::make_raw_function(canonic_raw, "canonic", "FrameUtils.canonic", kMod,
                                                        {{"cls"}, {"filename"}},
                                                        "The absolute, case-normalised form of `filename`; a name in "
                                                        "angle brackets is kept as it is."),
                       2);
    fu.function_member("get_filename_from_frame",
                       ql::make_raw_function(filename_from_frame_raw, "get_filename_from_frame",
                                             "FrameUtils.get_filename_from_frame", kMod, {{"cls"}, {"frame"}},
                                             "The canonical file name of the code that `frame` runs; code compiled "
                                             "from a text inside a loaded module is named ``<generated:module>``, "
                                             "and text run in a namespace whose import record names where it was loaded from is named after "
                                             "that place."),
                       2);
    fu.class_method("get_code_source", &code_source, nb::arg("cls"), nb::arg("filepath"),
                    ql::hints({{"filepath", ql::builtin("str")}, {"return", ql::builtin("str")}}),
                    "The source text of the file `filepath`, read through the line cache.");
    // The spelling frame_resuse_dict is part of the keyword interface: callers that pass it by
    // name depend on it, and frame_key_raw must use the same spelling.
    fu.function_member("build_frame_key",
                       ql::make_raw_function(frame_key_raw, "build_frame_key", "FrameUtils.build_frame_key", kMod,
                                             {{"frame"}, {"frame_resuse_dict", ql::Kind::PositionalOrKeyword, nb::none()}},
                                             "A key of the whole logical caller chain of `frame`: a tuple of "
                                             "(frame id, reuse count, last instruction) per frame, innermost first, "
                                             "the reuse counts read from `frame_resuse_dict` by frame id."),
                       1);
    fu.function_member("create_hash_from_frame",
                       ql::make_raw_function(hash_from_frame_raw, "create_hash_from_frame",
                                             "FrameUtils.create_hash_from_frame", kMod, {{"frame"}, {"seed"}},
                                             "The XXH64 hash, with `seed`, of the frame's file, function, first "
                                             "line, current line, last instruction and code identity, as 16 hex "
                                             "digits."),
                       1);
    fu.function_member("get_back_frame",
                       ql::make_raw_function(back_frame_raw, "get_back_frame", "FrameUtils.get_back_frame", kMod,
                                             {{"frame"}, {"default_base_frame", ql::Kind::PositionalOrKeyword, nb::none()}},
                                             "The logical caller of `frame`: its `f_back`, or for a coroutine frame "
                                             "the user frame that awaits it, across the tasks that started it "
                                             "(`default_base_frame` when the chain of tasks ends without one)."),
                       1);
    nb::object frame_utils = fu.build();
    m.attr("FrameUtils") = frame_utils;
}
