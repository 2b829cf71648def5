// quor_lumbrel.engine.implementations.scanner.profiler_scanner: a second,
// stand-alone scanner back end. It runs the user's text under the
// interpreter's profiling hook (sys.setprofile) and builds its states from
// call and return events alone, into the same scan result as the tracer.
//
// Nothing in the package imports it: a caller builds it and calls scan().
// It keeps no logger and prints nothing; whatever a handler raises goes back
// into the user's code at the event, as the interpreter does for any profile
// function.
#include "quor_lumbrel/engine/entities/scanner/state_order.h"
#include <algorithm>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "ql/args.h"
#include "ql/checked.h"
#include "ql/classes.h"
#include "ql/convert.h"
#include "ql/module.h"
#include "ql/state.h"
#include "model_nesting.h"
#include "scan_guard.h"
#include "tracer_core.h"
#include "validation_pairs.h"

namespace {
namespace nb = nanobind;

// A plain dict's version: in this interpreter every change of a dict's own
// table gives it a new one, unique in the process (a dict made later never
// shows an earlier dict's). Answers read from a dict hold while it stays.
// (Instances that keep their attributes inline change without it: only
// exact dicts that own their table are asked.)
#if PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000 && !defined(Py_GIL_DISABLED)
#define QL_DICT_VERSION 1
inline bool versioned_dict(PyObject *d) { return PyDict_CheckExact(d) && !((PyDictObject *)d)->ma_values; }
_Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wdeprecated-declarations\"")
inline uint64_t dict_version(PyObject *d) { return ((PyDictObject *)d)->ma_version_tag; }
_Pragma("GCC diagnostic pop")
#endif


// Small steps of every event, kept inline in the event's own code.
#if defined(__GNUC__)
#define QL_HOT inline __attribute__((always_inline))
#else
#define QL_HOT inline
#endif

struct Names {
    PyObject *parser_dict, *user_code_cache, *skip_module_paths, *data_types_to_capture, *types_to_capture,
        *scan_results, *return_tuple, *user_functions, *fncache, *tracked, *profiler_handlers, *hasher, *f_lineno,
        *profiler, *gate_profiler, *spec, *origin, *self_, *kwargs, *string_marker, *main, *lambda,
        *is_user_code, *get_func_name, *line_mappings, *get, *func_stack, *names, *state_name, *parent,
        *children, *function_name, *function_arguments, *state_id, *add, *anon_return, *assign, *dict, *fit, *predict, *func_names, *comprehensions, *y, *class_;
    // Set once at load, after the names: object's own __class__ descriptor and
    // the scanner class's own handlers (an event calls them without a lookup).
    PyObject *object_class = nullptr;
    PyObject *profile_call_fn = nullptr, *profile_return_fn = nullptr;
};
Names *N = nullptr;

// What the scanner calls outside itself, resolved on first use (a scan
// resolves each once; an event pays one load).
struct State {
    ql::Ref DataStateFactory{"DataStateFactory", "quor_lumbrel.engine.entities.scanner", "DataStateFactory"};
    ql::Ref ClassifierProtocol{"ClassifierProtocol", "quor_lumbrel.engine.entities.scanner", "ClassifierProtocol"};
    ql::Ref AbstractDataState{"AbstractDataState", "quor_lumbrel.engine.entities.scanner", "AbstractDataState"};
    ql::Ref ModelState{"ModelState", "quor_lumbrel.engine.entities.scanner", "ModelState"};
    ql::Ref FunctionMapping{"FunctionMapping", "quor_lumbrel.engine.entities.scanner", "FunctionMapping"};
    ql::Ref DataStateType{"DataStateType", "quor_lumbrel.engine.entities.scanner", "DataStateType"};
    ql::Ref AstParser{"AstParser", "quor_lumbrel.engine.implementations.scanner.ast_parser", "AstParser"};
    ql::Ref CodeScannerResult{"CodeScannerResult", "quor_lumbrel.engine.implementations.scanner.scan_results",
                              "CodeScannerResult"};
    ql::Ref AbstractCodeTracer{"AbstractCodeTracer", "quor_lumbrel.engine.interfaces.scanner.code_scanner",
                               "AbstractCodeTracer"};
    ql::Ref model_handlers{"model_handlers", "quor_lumbrel.engine.implementations.scanner.model_handlers"};
    ql::Ref Sequence{"Sequence", "collections.abc", "Sequence"};
    ql::Ref get_cache_token{"get_cache_token", "abc", "get_cache_token"};
    ql::Ref map{"map", "builtins", "map"};
    ql::Ref GeneratorType{"GeneratorType", "types", "GeneratorType"};
    ql::Ref Return{"Return", "astroid.nodes", "Return"};
    ql::Ref setprofile{"setprofile", "sys", "setprofile"};
    ql::Ref monitoring{"monitoring", "sys", "monitoring"};
    ql::Ref xxh64{"xxh64", "xxhash", "xxh64"};
    ql::Ref path{"path", "os", "path"};
    ql::Ref Path{"Path", "pathlib", "Path"};
    ql::Ref linecache{"linecache", "linecache"};
};
ql::ModuleState<State> S("quor_lumbrel.engine.implementations.scanner.profiler_scanner");

// ---- the run's native state ----

// What a run of one scanner keeps while its C-level profile function is
// installed: the gate, the handlers it calls, and per-code facts that do not
// change during the run (a code object's file, its user-code verdict, the
// function name a parsed file gives to each of its lines). The profile
// function is per thread and a scanner runs one scan at a time, so one run is
// live per thread.
struct CodeFacts {
    nb::object code;         // keeps the key alive
    // Canonical file name and user-code verdict (-1 unknown). For code named
    // "<string>" both depend on the frame's globals (their `__spec__`): they
    // hold for `globals` as long as its `__spec__` entry is `spec`.
    nb::object filename;
    int user = -1;
    nb::object globals, spec;
    uint64_t globals_version = 0;  // the version of `globals` when `spec` was read (0: not kept)
    nb::object parser;       // the parser last found for the file
    // The size of the run's parser_dict when `parser` was looked up: parsers
    // are only added during a run, so while the size stays the lookup stands.
    Py_ssize_t parsers_seen = -1;
    bool string_code = false;  // co_filename is "<string>": the name depends on the frame's globals
    bool is_lambda = false;
    // the places of the locals "self" and "kwargs" among the code's locals (-1 none, -2 not looked)
    int self_slot = -2, kwargs_slot = -2;
    // The model hook stored under the code's name (null: none), as the hooks
    // dict `tracked_dict` said at its version `tracked_version`.
    PyObject *tracked_dict = nullptr;
    uint64_t tracked_version = 0;
    nb::object hook;
    // By instruction (offset / 2), for `parser`: the function name of the line
    // the instruction belongs to, whether it is already in user_functions, and
    // whether that line is a comprehension (-1 unknown).
    struct At {
        nb::object name;
        bool recorded = false;
        bool is_main = false;  // the name is "main"
        signed char comprehension = -1;
    };
    std::vector<At> at;
    QL_HOT At &at_instruction(int lasti) {
        size_t i = lasti < 0 ? 0 : (size_t)lasti / 2;  // offsets count 2-byte code units
        if (i >= at.size()) at.resize(i + 1);
        return at[i];
    }
};

// What a run learns about a value's type: whether it is a registered data
// type (-1 unknown; it follows from the type alone), and, for the type's
// version, whether its values are models (0 never, 1 always, 2 the instance's
// own attributes decide) and capturable (the same three answers).
struct TypeFacts {
    signed char data = -1;
    unsigned int version = 0;
    signed char model = -1, capture = -1;
    // For the version: whether the type itself defines fit, and predict
    // (asked for values whose own attributes decide, at every look at one).
    signed char type_fit = -1, type_predict = -1;
    // For the version: whether the type keeps the standard __class__ (so that
    // isinstance follows the type), and, for the abstract types' registration
    // state `walk_token`, how a returned value of it is walked (0 skipped, 1
    // its elements are walked, 2 neither).
    signed char plain_class = -1, walk = -1;
    long long walk_token = -1;
    // Whether the type's shared key table, as `keys` with `keys_entries`
    // entries, holds the name fit: without it no instance whose attributes
    // all sit inline has one of its own.
    const void *keys = nullptr;
    Py_ssize_t keys_entries = -1;
    bool keys_fit = true;
};

// Frames that a walk recording only names went on from, valid while the frame
// waits where it is: the frames above a frame do not change until it returns
// or yields (when it is forgotten). Each frame holds two flags, by whether the
// frame itself was named "main" in that walk (which decides where a walk going
// on from it stops). An open-addressed table: the dispatch adds and drops a
// frame at nearly every call, without an allocation each time.
class FrameFlags {
    struct Slot {
        const void *frame;  // the interpreter's frame record; null: empty
        unsigned char flags;
    };
    std::vector<Slot> slots_ = std::vector<Slot>(64, Slot{nullptr, 0});
    size_t live_ = 0;
    QL_HOT size_t home(const void *f) const {
        return ((uintptr_t)f >> 4) * 0x9E3779B97F4A7C15ull >> 20 & (slots_.size() - 1);
    }
    QL_HOT size_t find(const void *f) const {
        size_t mask = slots_.size() - 1, i = home(f);
        while (slots_[i].frame && slots_[i].frame != f) i = (i + 1) & mask;
        return i;
    }

  public:
    QL_HOT unsigned char get(const void *f) const {
        const Slot &s = slots_[find(f)];
        return s.frame ? s.flags : 0;
    }
    void set(const void *f, unsigned char flags) {
        if ((live_ + 1) * 2 > slots_.size()) {
            std::vector<Slot> old(slots_.size() * 2, Slot{nullptr, 0});
            old.swap(slots_);
            live_ = 0;
            for (auto &s : old)
                if (s.frame) set(s.frame, s.flags);
        }
        size_t i = find(f);
        if (!slots_[i].frame) ++live_;
        slots_[i] = Slot{f, (unsigned char)(slots_[i].frame ? slots_[i].flags | flags : flags)};
    }
    // Linear probing with backward shift: no markers of dropped frames are
    // left behind to lengthen later searches.
    void drop(const void *f) {
        if (!live_) return;
        size_t mask = slots_.size() - 1, i = find(f);
        if (!slots_[i].frame) return;
        for (size_t j = (i + 1) & mask; slots_[j].frame; j = (j + 1) & mask) {
            size_t k = home(slots_[j].frame);
            bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
            if (stays) continue;
            slots_[i] = slots_[j];
            i = j;
        }
        slots_[i] = Slot{nullptr, 0};
        --live_;
    }
    void clear() {
        if (!live_) return;
        std::fill(slots_.begin(), slots_.end(), Slot{nullptr, 0});
        live_ = 0;
    }
};

// A live frame's key among FrameFlags: its interpreter record, which stays
// where it is while the frame lives, whether or not a frame object was made
// for it (events that arrive without one are keyed the same).
inline const void *frame_key(PyObject *frame) {
#ifdef QL_DIRECT_LOCALS
    return ((quor::scanner::layout::Frame *)frame)->f_frame;
#else
    return frame;
#endif
}

// Where a field of the scanner was found in its attribute table.
struct SplitSlot {
    const void *keys = nullptr;
    Py_ssize_t index = -1;
};

struct RunState {
    nb::object self;
    PyThreadState *thread = nullptr;
    bool gate_open = false;
    int tool = -1;  // the monitoring tool id its events come through after the gate, or -1
    bool native_call = false, native_return = false;
    nb::object call_handler, return_handler;
    bool skip_none = true;
    nb::object parsers, functions;  // the scanner's parser_dict and user_functions of this scan
    // The scanner's instance dictionary, read directly for the fields that
    // every event reads (its class defines none of them); null: read them as
    // attributes.
    nb::object fields;
    SplitSlot results_slot, tracked_slot;
    std::unordered_map<PyObject *, CodeFacts> codes;  // (each entry keeps its code alive)
    struct RecentCode {
        PyObject *code = nullptr;
        CodeFacts *facts = nullptr;
    } recent_codes[256];
    std::unordered_map<PyTypeObject *, TypeFacts> types;
    // The last types asked about, by a hash of the type's address: most
    // events ask about the same few types.
    struct Recent {
        PyTypeObject *type = nullptr;
        TypeFacts *facts = nullptr;
    } recent[256];
    std::vector<nb::object> kept_types;
    // The last type found never to be captured, at its version.
    PyTypeObject *quiet_type[2] = {nullptr, nullptr};  // the last two, at their versions
    unsigned int quiet_version[2] = {0, 0};
    // The last type whose values' own attributes decide, kept in a dict at a
    // fixed place, and that does not define fit itself, at its version.
    PyTypeObject *dictless_type = nullptr;
    unsigned int dictless_version = 0;
    FrameFlags walked;
    Py_ssize_t walked_parsers = -1;
    // The `__spec__` of the two globals last asked about, at their versions
    // (null value: no entry): the frames of one script share their globals,
    // and a call often goes from them into a library's.
    struct SpecSeen {
        PyObject *globals = nullptr;
        uint64_t version = 0;
        nb::object value;
        nb::object holder;  // keeps `globals` alive while it is remembered
    } specs[2];
    int spec_last = 0;
    // The scan's results, read once per natively handled event.
    nb::object event_results;
    // While one event is handled natively no user code runs, so a frame's
    // facts, once made valid for it, stay valid to the event's end: the
    // frames the event asks about again and again are kept here.
    bool in_event = false;
    struct Seen {
        PyObject *frame;
        CodeFacts *facts;
    } seen[4];
    int nseen = 0;
};
// The run whose profile function is installed: the C profile hook has no
// other way to reach it. Set and restored by run() only.
RunState *g_run = nullptr;

// The live run of this scanner, or null (calls outside a run take the plain path).
RunState *run_of(nb::handle self) {
    // (the caches hold for the scanner whichever thread asks)
    return g_run && g_run->self.ptr() == self.ptr() ? g_run : nullptr;
}

// The slot of an object among 256 recent ones: objects of one kind are
// allocated at regular strides, so the address is mixed first.
inline size_t recent_slot(const void *p) { return (size_t)((uintptr_t)p * 0x9E3779B97F4A7C15ull >> 56); }

CodeFacts &facts_of(RunState &r, PyCodeObject *code) {
    auto &slot = r.recent_codes[recent_slot(code)];
    if (slot.code == (PyObject *)code) return *slot.facts;
    auto it = r.codes.find((PyObject *)code);
    if (it != r.codes.end()) {
        slot = {(PyObject *)code, &it->second};
        return it->second;
    }
    CodeFacts &f = r.codes[(PyObject *)code];
    slot = {(PyObject *)code, &f};
    f.code = nb::borrow((PyObject *)code);
    f.string_code = PyUnicode_Compare(code->co_filename, N->string_marker) == 0;
    f.is_lambda = PyUnicode_Compare(code->co_name, N->lambda) == 0;
    return f;
}

TypeFacts &type_facts_slow(RunState &r, PyTypeObject *t);

// The run's facts of a value's type (the type is kept alive for the run).
inline TypeFacts &type_facts(RunState &r, PyTypeObject *t) {
    auto &slot = r.recent[recent_slot(t)];
    if (slot.type == t) return *slot.facts;
    return type_facts_slow(r, t);
}

TypeFacts &type_facts_slow(RunState &r, PyTypeObject *t) {
    auto &slot = r.recent[recent_slot(t)];
    auto it = r.types.find(t);
    if (it == r.types.end()) {
        r.kept_types.push_back(nb::borrow((PyObject *)t));
        it = r.types.emplace(t, TypeFacts{}).first;
    }
    slot.type = t;
    slot.facts = &it->second;
    return it->second;
}


nb::object check(PyObject *o) {
    if (!o) throw nb::python_error();
    return nb::steal(o);
}
nb::object get(nb::handle obj, PyObject *name) { return check(PyObject_GetAttr(obj.ptr(), name)); }
// A field of the scanner that the dispatch reads at every event.
#ifdef QL_DIRECT_DICT
// The value under a name in a dict whose values sit apart from its shared key
// table (the scanner's attributes), read at the entry where the name's own
// key object was found last time; null when the table cannot answer that way.
PyObject *split_value(PyObject *dict, PyObject *name, SplitSlot &slot) {
    namespace layout = quor::scanner::layout;
    auto *d = (PyDictObject *)dict;
    if (!d->ma_values) return nullptr;
    auto *k = (const layout::DictKeys *)d->ma_keys;
    if (k->dk_kind != 2) return nullptr;  // (a split table: text keys, values apart)
    auto *e = (const layout::UnicodeEntry *)(k->dk_indices + ((size_t)1 << k->dk_log2_index_bytes));
    Py_ssize_t n = k->dk_nentries;
    if (slot.keys != k || slot.index < 0 || slot.index >= n || e[slot.index].me_key != name) {
        slot.keys = k;
        slot.index = -1;
        for (Py_ssize_t i = 0; i < n; ++i)
            if (e[i].me_key == name) {
                slot.index = i;
                break;
            }
        if (slot.index < 0) return nullptr;
    }
    auto *values = (const layout::DictValues *)d->ma_values;
    return slot.index < values->capacity ? values->values[slot.index] : nullptr;
}
#endif

nb::object field(nb::handle self, RunState *run, PyObject *name, SplitSlot *slot = nullptr) {
#ifdef QL_DIRECT_DICT
    if (slot && run && run->fields.is_valid())
        if (PyObject *v = split_value(run->fields.ptr(), name, *slot)) return nb::borrow(v);
#else
    (void)slot;
#endif
    if (run && run->fields.is_valid()) {
        PyObject *v = PyDict_GetItemWithError(run->fields.ptr(), name);
        if (v) return nb::borrow(v);
        if (PyErr_Occurred()) throw nb::python_error();
    }
    return check(PyObject_GetAttr(self.ptr(), name));
}
void set(nb::handle obj, PyObject *name, nb::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) < 0) throw nb::python_error();
}
bool isinst(nb::handle v, nb::handle types) {
    int r = PyObject_IsInstance(v.ptr(), types.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}
// A dict entry or null, without raising for a missing key.
nb::object dict_get(nb::handle d, nb::handle key) {
    if (PyDict_Check(d.ptr())) {
        PyObject *v = PyDict_GetItemWithError(d.ptr(), key.ptr());
        if (!v && PyErr_Occurred()) throw nb::python_error();
        return v ? nb::borrow(v) : nb::object();
    }
    nb::object v = d.attr("get")(key);
    return v.is_none() ? nb::object() : v;
}
nb::object id_of(nb::handle v) { return check(PyLong_FromVoidPtr(v.ptr())); }
nb::tuple as_tuple(nb::handle seq) { return nb::steal<nb::tuple>(check(PySequence_Tuple(seq.ptr())).release()); }
nb::object first_of(nb::handle iterable) {
    nb::object it = check(PyObject_GetIter(iterable.ptr()));
    PyObject *v = PyIter_Next(it.ptr());
    if (!v && PyErr_Occurred()) throw nb::python_error();
    return v ? nb::steal(v) : nb::none();
}

// ---- frames ----

nb::object f_code(nb::handle f) { return nb::steal((PyObject *)PyFrame_GetCode((PyFrameObject *)f.ptr())); }
nb::object f_back(nb::handle f) {
    PyFrameObject *b = PyFrame_GetBack((PyFrameObject *)f.ptr());
    return b ? nb::steal((PyObject *)b) : nb::none();
}
nb::object f_locals(nb::handle f) { return check(PyFrame_GetLocals((PyFrameObject *)f.ptr())); }
nb::object f_lineno(nb::handle f) { return get(f, N->f_lineno); }
nb::object co_name(nb::handle f) { return nb::borrow(((PyCodeObject *)f_code(f).ptr())->co_name); }
nb::handle as_frame(nb::handle f) {
    if (!PyFrame_Check(f.ptr())) throw nb::type_error("a frame object is required");
    return f;
}

bool starts_with(nb::handle text, nb::handle prefix) {
    Py_ssize_t r = PyUnicode_Tailmatch(text.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

nb::object canonic(nb::handle self, nb::handle filename) {
    if (PyUnicode_Check(filename.ptr())) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(filename.ptr());
        if (n >= 2 && PyUnicode_READ_CHAR(filename.ptr(), 0) == '<' &&
            PyUnicode_READ_CHAR(filename.ptr(), n - 1) == '>')
            return nb::borrow(filename);
    }
    nb::object cache = get(self, N->fncache);
    nb::object hit = dict_get(cache, filename);
    if (hit.is_valid() && ql::truth(hit)) return hit;
    nb::handle path = S.path();
    nb::object result = path.attr("normcase")(path.attr("abspath")(filename));
    cache[filename] = result;
    return result;
}

nb::object uncached_filename(nb::handle self, nb::handle frame);
CodeFacts &frame_facts(nb::handle self, RunState &run, nb::handle frame);

// The frame's facts in this run with their file name (and the verdict slot)
// valid for this frame: for "<string>" code they are renewed when the frame
// runs in other globals, or its globals' `__spec__` changed.
CodeFacts &named_facts(nb::handle self, RunState &run, nb::handle frame) {
    if (run.in_event)
        for (int i = 0; i < run.nseen; ++i)
            if (run.seen[i].frame == frame.ptr()) return *run.seen[i].facts;
    CodeFacts &f = frame_facts(self, run, frame);
    if (run.in_event) run.seen[run.nseen < 4 ? run.nseen++ : 3] = {frame.ptr(), &f};
    return f;
}

// globals["__spec__"] or null, read again only once the globals changed.
nb::object globals_spec(RunState &run, nb::handle globals) {
#ifdef QL_DICT_VERSION
    if (versioned_dict(globals.ptr())) {
        uint64_t version = dict_version(globals.ptr());
        for (int i = 0; i < 2; ++i)
            if (run.specs[i].globals == globals.ptr() && run.specs[i].version == version) {
                run.spec_last = i;
                return run.specs[i].value;
            }
        nb::object spec = dict_get(globals, N->spec);
        // the entry of these globals if there is one, else the one not used last
        int i = run.specs[0].globals == globals.ptr() ? 0 : run.specs[1].globals == globals.ptr() ? 1 : 1 - run.spec_last;
        run.spec_last = i;
        auto &fresh = run.specs[i];
        fresh.holder = nb::borrow(globals);
        fresh.globals = globals.ptr();
        fresh.version = version;
        fresh.value = spec;
        return spec;
    }
#endif
    return dict_get(globals, N->spec);
}

CodeFacts &frame_facts(nb::handle self, RunState &run, nb::handle frame) {
    PyCodeObject *code = PyFrame_GetCode((PyFrameObject *)frame.ptr());
    nb::object hold = nb::steal((PyObject *)code);
    CodeFacts &f = facts_of(run, code);
    if (f.string_code) {
        nb::object globals = check(PyFrame_GetGlobals((PyFrameObject *)frame.ptr()));
#ifdef QL_DICT_VERSION
        // the same globals, unchanged since their `__spec__` was read: it stands
        uint64_t version = versioned_dict(globals.ptr()) ? dict_version(globals.ptr()) : 0;
        if (version && f.globals_version == version && f.filename.is_valid() && f.globals.is(globals)) return f;
#else
        uint64_t version = 0;
#endif
        nb::object spec = globals_spec(run, globals);
        if (!f.filename.is_valid() || !f.globals.is(globals) || spec.ptr() != f.spec.ptr()) {
            f.globals = globals;
            f.spec = spec;
            f.user = -1;
            f.parsers_seen = -1;
            f.globals_version = 0;
            f.filename = uncached_filename(self, frame);
        }
        f.globals_version = version;
    } else if (!f.filename.is_valid()) {
        // canonic's cache only grows, so a code object's file name holds for the run
        f.filename = canonic(self, nb::borrow(code->co_filename));
    }
    return f;
}

nb::object filename_from_frame(nb::handle self, nb::handle frame) {
    as_frame(frame);
    if (RunState *run = run_of(self)) return named_facts(self, *run, frame).filename;
    return uncached_filename(self, frame);
}

nb::object uncached_filename(nb::handle self, nb::handle frame) {
    nb::object code = f_code(as_frame(frame));
    nb::object name = nb::borrow(((PyCodeObject *)code.ptr())->co_filename);
    bool string_code = PyUnicode_Compare(name.ptr(), N->string_marker) == 0;
    if (string_code) {
        nb::object globals = check(PyFrame_GetGlobals((PyFrameObject *)frame.ptr()));
        nb::object spec = dict_get(globals, N->spec);
        if (spec.is_valid() && !spec.is_none()) {
            // A spec without an origin has no file to point at; the code keeps its own name.
            nb::object origin = nb::getattr(spec, N->origin, nb::none());
            if (!origin.is_none())
                return nb::str(S.Path()(origin).attr("absolute")());
        }
    }
    return canonic(self, name);
}

bool user_code_verdict(nb::handle self, nb::handle frame);

bool is_user_code(nb::handle self, nb::handle frame) {
    RunState *run = run_of(self);
    if (!run) return user_code_verdict(self, frame);
    if (run->skip_none) return true;
    // The verdict of a file is stored in user_code_cache at its first test and
    // read back from there; within a run it is kept with the code's facts too.
    CodeFacts &f = named_facts(self, *run, as_frame(frame));
    if (f.user < 0) f.user = user_code_verdict(self, frame) ? 1 : 0;
    return f.user == 1;
}

bool user_code_verdict(nb::handle self, nb::handle frame) {
    nb::object skip = get(self, N->skip_module_paths);
    if (skip.is_none()) return true;
    nb::object name = filename_from_frame(self, frame);
    nb::object cache = get(self, N->user_code_cache);
    nb::object hit = dict_get(cache, name);
    if (hit.is_valid() && !hit.is_none()) return ql::truth(hit);
    bool verdict = true;
    if (starts_with(name, nb::str("<frozen")) || starts_with(name, nb::str("/tmp"))) verdict = false;
    else
        for (nb::handle prefix : skip)
            if (starts_with(name, prefix)) {
                verdict = false;
                break;
            }
    cache[name] = nb::bool_(verdict);
    return verdict;
}

nb::object hash_from_frame(nb::handle self, nb::handle frame) {
    auto *f = (PyFrameObject *)as_frame(frame).ptr();
    nb::object t = nb::make_tuple(filename_from_frame(self, frame), f_lineno(frame), co_name(frame),
                                  check(PyLong_FromLong(PyFrame_GetLasti(f))));
    nb::object hasher = S.xxh64()();
    set(self, N->hasher, hasher);
    hasher.attr("update")(ql::to_str(check(PyObject_Repr(t.ptr()))).attr("encode")("utf-8"));
    return hasher.attr("hexdigest")();
}

// What a parsed file says about one of its lines does not change during a
// scan; the answers are kept per scan (the parsers are made anew at each).
nb::object line_fact(nb::handle self, PyObject *cache_name, nb::handle parser, nb::handle line,
                     const std::function<nb::object()> &ask) {
    nb::object cache = get(self, cache_name);
    nb::object key = nb::make_tuple(parser, line);
    PyObject *hit = PyDict_GetItemWithError(cache.ptr(), key.ptr());
    if (hit) return nb::borrow(hit);
    if (PyErr_Occurred()) throw nb::python_error();
    nb::object answer = ask();
    if (PyDict_SetItem(cache.ptr(), key.ptr(), answer.ptr()) < 0) throw nb::python_error();
    return answer;
}

nb::object func_name_at(nb::handle self, nb::handle parser, nb::handle line) {
    return line_fact(self, N->func_names, parser, line, [&] { return parser.attr("get_func_name")(line); });
}

// The facts of a code for its file's parser (null when the file has none),
// with the per-instruction answers reset when the file's parser is not the
// one they were made for.
CodeFacts *parsed(RunState &run, CodeFacts &f) {
    Py_ssize_t size = PyDict_CheckExact(run.parsers.ptr()) ? PyDict_GET_SIZE(run.parsers.ptr()) : -2;
    if (size < 0 || f.parsers_seen != size) {
        nb::object parser = dict_get(run.parsers, f.filename);
        if (parser.ptr() != f.parser.ptr()) {
            f.parser = parser;
            f.at.clear();
        }
        f.parsers_seen = size;
    }
    return f.parser.is_valid() ? &f : nullptr;
}

CodeFacts *parsed_facts(nb::handle self, RunState &run, nb::handle frame, nb::object &parser) {
    CodeFacts *f = parsed(run, named_facts(self, run, frame));
    parser = f ? f->parser : nb::object();
    return f;
}

// The parser's function name at the frame's line, found once per instruction.
// (`lasti`: the frame's instruction offset when the caller has read it already)
CodeFacts::At &named_at(nb::handle self, CodeFacts &f, PyFrameObject *frame, int lasti = -2) {
    CodeFacts::At &a = f.at_instruction(lasti == -2 ? PyFrame_GetLasti(frame) : lasti);
    if (!a.name.is_valid()) {
        nb::object name = func_name_at(self, f.parser, f_lineno(nb::handle((PyObject *)frame)));
        a.is_main = name.ptr() == N->main || PyUnicode_Compare(name.ptr(), N->main) == 0;
        a.name = std::move(name);
    }
    return a;
}

// The function stack of a frame. Without `hashed` only the walk is made: the
// function names met are recorded (as every stack computation records them)
// and the entries are left without their frame hashes. `start`, when given,
// is what parsed() gives for `caller_frame` in this run, and `start_lasti`
// the frame's instruction offset (the capture that walks has just read both).
// Gives the stack with `hashed`, else nothing (a null object).
nb::object walk_stack(nb::handle self, nb::handle caller_frame, bool hashed, CodeFacts *start = nullptr,
                     int start_lasti = -2) {
    RunState *run = run_of(self);
    if (!run) start = nullptr;
    // A walk recording names from a frame that a walk went on from before in
    // the same way (so it has callers), whose name there is recorded already,
    // stops at once: the common case of every return.
    if (run && !hashed && PyDict_CheckExact(run->parsers.ptr()) &&
        PyDict_GET_SIZE(run->parsers.ptr()) == run->walked_parsers) {
        if (unsigned char flags = run->walked.get(frame_key(caller_frame.ptr()))) {
            CodeFacts *f = start ? start : parsed(*run, named_facts(self, *run, caller_frame));
            if (f) {
                CodeFacts::At &a = named_at(self, *f, (PyFrameObject *)caller_frame.ptr(), start ? start_lasti : -2);
                if (a.recorded && (flags & (a.is_main ? 2 : 1))) return nb::object();
            }
        }
    }
    nb::object parsers = run ? run->parsers : get(self, N->parser_dict);
    nb::object functions = run ? run->functions : get(self, N->user_functions);
    bool plain_set = PySet_CheckExact(functions.ptr());
    nb::object entries;  // the stack's entries (a list), only when they are wanted
    if (hashed) entries = nb::list();
    nb::object main_name = nb::borrow(N->main);
    bool last_main = false;
    // A walk that only records names stops at a frame it went on from before
    // in the same way: the names beyond are recorded already.
    bool memo = run && !hashed;
    struct Passed {
        const void *frame;
        unsigned char bit;
    } passed[32];  // (left uninitialised: only the first npassed are read)
    size_t npassed = 0;
    std::vector<std::pair<const void *, unsigned char>> more_passed;
    if (memo && PyDict_GET_SIZE(run->parsers.ptr()) != run->walked_parsers) {
        run->walked.clear();  // a file gained a parser: names of its frames change
        run->walked_parsers = PyDict_GET_SIZE(run->parsers.ptr());
    }
    nb::object frame = nb::borrow(caller_frame);
    for (nb::object back = f_back(frame); !back.is_none(); frame = back, back = f_back(frame)) {
        nb::object name;
        bool *recorded = nullptr;
        int main_known = -1;
        if (run) {
            bool first = start && frame.ptr() == caller_frame.ptr();
            CodeFacts *f = first ? start : parsed(*run, named_facts(self, *run, frame));
            if (f) {
                CodeFacts::At &a = named_at(self, *f, (PyFrameObject *)frame.ptr(), first ? start_lasti : -2);
                name = a.name;
                recorded = &a.recorded;
                main_known = a.is_main;
            } else {
                name = main_name;
                main_known = 1;
            }
        } else {
            nb::object parser = dict_get(parsers, filename_from_frame(self, frame));
            name = parser.is_valid() ? func_name_at(self, parser, f_lineno(frame)) : main_name;
        }
        if (!recorded || !*recorded) {
            if (plain_set) {
                if (PySet_Add(functions.ptr(), name.ptr()) < 0) throw nb::python_error();
            } else {
                functions.attr("add")(name);
            }
            // user_functions is emptied only at a scan's start: within the run
            // a name, once added, stays
            if (recorded && plain_set && functions.is(run->functions)) *recorded = true;
        }
        bool is_main = main_known >= 0 ? main_known == 1
                                        : name.ptr() == N->main || PyUnicode_Compare(name.ptr(), N->main) == 0;
        if (is_main && last_main) break;
        last_main = is_main;
        if (memo) {
            unsigned char bit = is_main ? 2 : 1;
            const void *key = frame_key(frame.ptr());
            if (run->walked.get(key) & bit) break;
            if (npassed < 32) passed[npassed++] = Passed{key, bit};
            else more_passed.emplace_back(key, bit);
        }
        // Without the hashes only the walk is wanted: the names it records.
        if (!hashed) continue;
        nb::object entry = is_main ? name : check(PyUnicode_FromFormat("%U,%U", name.ptr(), hash_from_frame(self, back).ptr()));
        if (PyList_Append(entries.ptr(), entry.ptr()) < 0) throw nb::python_error();
    }
    if (memo) {
        for (size_t i = 0; i < npassed; ++i) run->walked.set(passed[i].frame, passed[i].bit);
        for (auto &[f, bit] : more_passed) run->walked.set(f, bit);
    }
    if (!hashed) return nb::object();
    if (PyList_Reverse(entries.ptr()) < 0) throw nb::python_error();
    return as_tuple(entries);
}

nb::tuple func_stack(nb::handle self, nb::handle caller_frame) {
    return nb::borrow<nb::tuple>(walk_stack(self, caller_frame, true));  // ql: own (a tuple made by the walk)
}

nb::object code_source(nb::handle, nb::handle filepath) {
    nb::object lines = S.linecache().attr("updatecache")(filepath);
    return check(PyUnicode_Join(nb::str("").ptr(), lines.ptr()));
}

// ---- state capture ----

nb::object results_or_raise(nb::handle self) {
    RunState *run = run_of(self);
    // (within one natively handled event no code of the user's runs: the
    // field cannot change)
    if (run && run->in_event && run->event_results.is_valid()) return run->event_results;
    nb::object r = field(self, run, N->scan_results, run ? &run->results_slot : nullptr);
    if (run && run->in_event && !r.is_none()) run->event_results = r;
    if (r.is_none()) throw nb::value_error("Unable to find scan results.");
    return r;
}

// Whether a name is the interned text given second: two interned
// texts are equal only as one object.
inline bool same_text(PyObject *name, PyObject *interned) {
    if (name == interned) return true;
    if (PyUnicode_CheckExact(name) && PyUnicode_CHECK_INTERNED(name)) return false;
    return PyUnicode_Compare(name, interned) == 0;
}

// getattr_static(v, name) is not None, for an object that is not a class: the
// runtime protocol check of a model, without its Python-level machinery (it
// runs for every local at every return of user code).
bool static_attr(PyObject *v, PyObject *name) {
    PyObject *found = _PyType_Lookup(Py_TYPE(v), name);
    if (found) return found != Py_None;
    if (PyModule_CheckExact(v)) {
        PyObject *item = PyDict_GetItemWithError(PyModule_GetDict(v), name);
        if (!item && PyErr_Occurred()) throw nb::python_error();
        return item && item != Py_None;
    }
    PyTypeObject *t = Py_TYPE(v);
    if (t->tp_dictoffset == 0 && !(t->tp_flags & Py_TPFLAGS_MANAGED_DICT)) return false;
    PyObject *d = nullptr;
    if (PyObject_GetOptionalAttr(v, N->dict, &d) < 0) throw nb::python_error();
    if (!d) return false;
    nb::object holder = nb::steal(d);
    if (!PyDict_Check(d)) return false;
    PyObject *item = PyDict_GetItemWithError(d, name);
    if (!item && PyErr_Occurred()) throw nb::python_error();
    return item && item != Py_None;
}

// Whether an instance holds a non-None attribute `name` of its own, read the
// way getattr_static reads it; the type is known not to define it.
bool own_attr(PyObject *v, PyObject *name) {
    PyTypeObject *t = Py_TYPE(v);
    if (t->tp_getattro != PyObject_GenericGetAttr) return static_attr(v, name);
    if (t->tp_dictoffset > 0) {
        // a dict at a fixed place (functions, modules): look into it, if any
        PyObject **dp = _PyObject_GetDictPtr(v);
        if (!dp || !*dp) return false;
        PyObject *item = PyDict_GetItemWithError(*dp, name);
        if (!item && PyErr_Occurred()) throw nb::python_error();
        return item && item != Py_None;
    }
    // With the generic lookup and no class attribute of that name, only the
    // instance's own attributes can answer: read them without building a dict.
    PyObject *found = nullptr;
    if (PyObject_GetOptionalAttr(v, name, &found) < 0) throw nb::python_error();
    bool present = found && found != Py_None;
    Py_XDECREF(found);
    return present;
}

// own_attr, answered first from the values an instance keeps inline when
// they are all it has: a dataclass instance is looked at in every event of
// its methods.
bool own_value(PyObject *v, PyObject *name) {
    PyTypeObject *t = Py_TYPE(v);
    if (t->tp_getattro == PyObject_GenericGetAttr && t->tp_dictoffset > 0 && !(t->tp_flags & Py_TPFLAGS_MANAGED_DICT)) {
        // a dict at a fixed place (functions): none made yet, nothing of its own
        if (!*(PyObject **)((char *)v + t->tp_dictoffset)) return false;
    }
#ifdef QL_DIRECT_DICT
    if ((t->tp_flags & Py_TPFLAGS_INLINE_VALUES) && t->tp_getattro == PyObject_GenericGetAttr &&
        quor::scanner::inline_attributes_readable() && quor::scanner::inline_attribute(v, t, name, nullptr) == 0)
        return false;
#endif
    return own_attr(v, name);
}

// False when the instance keeps all its attributes inline and its type's
// shared keys have no fit (so neither has the instance).
bool inline_fit_possible(PyObject *v, PyTypeObject *t, TypeFacts &tf) {
#ifdef QL_DIRECT_DICT
    namespace layout = quor::scanner::layout;
    if ((t->tp_flags & (Py_TPFLAGS_INLINE_VALUES | Py_TPFLAGS_HEAPTYPE)) != (Py_TPFLAGS_INLINE_VALUES | Py_TPFLAGS_HEAPTYPE) ||
        t->tp_getattro != PyObject_GenericGetAttr || ((PyObject **)v)[layout::MANAGED_DICT_WORD])
        return true;
    auto *values = (const layout::DictValues *)((const char *)v + t->tp_basicsize);
    auto *keys = (const layout::DictKeys *)((PyHeapTypeObject *)t)->ht_cached_keys;
    if (!values->valid || !keys || !quor::scanner::inline_attributes_readable()) return true;
    if (tf.keys != keys || tf.keys_entries != keys->dk_nentries) {
        auto *e = (const layout::UnicodeEntry *)(keys->dk_indices + ((size_t)1 << keys->dk_log2_index_bytes));
        bool fit = false;
        for (Py_ssize_t i = 0; i < keys->dk_nentries && !fit; ++i)
            fit = e[i].me_key && PyUnicode_Check(e[i].me_key) && same_text(e[i].me_key, N->fit);
        tf.keys = keys;
        tf.keys_entries = keys->dk_nentries;
        tf.keys_fit = fit;
    }
    return tf.keys_fit;
#else
    (void)v, (void)t, (void)tf;
    return true;
#endif
}

// is_model of a module (its type does not define fit): read from its
// dictionary, the answer kept while that dictionary is unchanged.
bool module_model(PyObject *v, bool type_predict) {
    auto own = [v, type_predict] { return static_attr(v, N->fit) && (type_predict || static_attr(v, N->predict)); };
#ifdef QL_DICT_VERSION
    PyObject *d = PyModule_GetDict(v);
    if (!versioned_dict(d)) return own();
    // (versions are unique in the process: a dict at a reused address is told apart)
    static struct Seen {
        PyObject *dict;
        uint64_t version;
        bool model;
    } seen[8];
    static unsigned next = 0;
    uint64_t version = dict_version(d);
    for (auto &e : seen)
        if (e.dict == d && e.version == version) return e.model;
    bool model = own();
    seen[next++ & 7] = Seen{d, version, model};
    return model;
#else
    return own();
#endif
}

// is_model for a value whose type's facts are valid and say that the
// instance's own attributes decide.
bool instance_model(PyObject *v, PyTypeObject *t, TypeFacts &tf) {
    if (tf.type_fit < 0) {
        tf.type_fit = _PyType_Lookup(t, N->fit) ? 1 : 0;
        tf.type_predict = _PyType_Lookup(t, N->predict) ? 1 : 0;
    }
    if (!tf.type_fit && !inline_fit_possible(v, t, tf)) return false;
    if (!tf.type_fit && PyModule_CheckExact(v)) return module_model(v, tf.type_predict);
    bool fit = tf.type_fit || own_value(v, N->fit);
    return fit && (tf.type_predict || own_value(v, N->predict));
}

int model_kind_of(PyTypeObject *t) {
    PyObject *fit = _PyType_Lookup(t, N->fit), *predict = _PyType_Lookup(t, N->predict);
    if ((fit && fit == Py_None) || (predict && predict == Py_None)) return 0;
    if (fit && predict) return 1;
    bool has_dict = t->tp_dictoffset != 0 || (t->tp_flags & Py_TPFLAGS_MANAGED_DICT);
    return has_dict ? 2 : 0;
}

// The run's facts of a type whose version-dependent answers hold for its
// current version; null for a type without a valid version tag.
TypeFacts *versioned_facts(RunState &run, PyTypeObject *t) {
    // (a tag of 0: the type has none yet, or was changed since it had one)
    if (t->tp_version_tag == 0 && !PyUnstable_Type_AssignVersionTag(t)) return nullptr;
    TypeFacts &tf = type_facts(run, t);
    if (tf.version != t->tp_version_tag) {
        tf.version = t->tp_version_tag;
        tf.model = tf.capture = tf.plain_class = tf.walk = tf.type_fit = tf.type_predict = -1;
    }
    return &tf;
}

bool is_model(nb::handle v) {
    if (PyType_Check(v.ptr())) return isinst(v, S.ClassifierProtocol());
    RunState *run = g_run;
    PyTypeObject *t = Py_TYPE(v.ptr());
    if (TypeFacts *tf = run ? versioned_facts(*run, t) : nullptr) {
        if (tf->model < 0) tf->model = (signed char)model_kind_of(t);
        if (tf->model != 2) return tf->model == 1;
        return instance_model(v.ptr(), t, *tf);
    }
    return static_attr(v.ptr(), N->fit) && static_attr(v.ptr(), N->predict);
}

bool is_data(nb::handle self, nb::handle v) {
    RunState *run = run_of(self);
    if (!run) return isinst(v, get(self, N->data_types_to_capture));
    // Whether a value is of a registered data type follows from its type.
    TypeFacts &tf = type_facts(*run, Py_TYPE(v.ptr()));
    if (tf.data < 0) tf.data = isinst(v, get(self, N->data_types_to_capture)) ? 1 : 0;
    return tf.data == 1;
}

// One of `types_to_capture`: a registered data type or a model.
bool of_captured_type(nb::handle self, nb::handle v) { return is_data(self, v) || is_model(v); }

// A value worth a state: one of the captured types, but not a class (a model
// class has fit and predict too).
bool capturable(nb::handle self, nb::handle v) {
    if (PyType_Check(v.ptr())) return false;
    RunState *run = run_of(self);
    PyTypeObject *t = Py_TYPE(v.ptr());
    TypeFacts *tf = run ? versioned_facts(*run, t) : nullptr;
    if (!tf) return of_captured_type(self, v);
    // One look per value at what its type decides: a local is read at every
    // return into its frame.
    if (tf->capture < 0) {
        bool data = is_data(self, v);
        if (tf->model < 0) tf->model = (signed char)model_kind_of(t);
        tf->capture = (signed char)(data ? 1 : tf->model);
    }
    if (tf->capture != 2) return tf->capture == 1;
    return is_model(v);
}

// A filter for local_pairs: drops the values whose type is known, in this
// run, never to make them capturable (classes and the rest are kept for the
// full test).
auto maybe_capturable(nb::handle self) {
    RunState *run = run_of(self);
    return [run](PyObject *, PyObject *v) {
        if (!run) return true;
        if (PyType_Check(v)) return false;
        PyTypeObject *t = Py_TYPE(v);
        if (t->tp_version_tag == 0) return true;
        TypeFacts &tf = type_facts(*run, t);
        if (tf.version != t->tp_version_tag || tf.capture < 0) return true;
        if (tf.capture != 2) return tf.capture == 1;
        // The instance's own attributes decide: read here when that runs no
        // Python code (the generic lookup of names its class does not define,
        // a module's dictionary). (capture 2: the model kind is 2 as well)
        if (t->tp_getattro == PyObject_GenericGetAttr || PyModule_CheckExact(v)) return instance_model(v, t, tf);
        return true;
    };
}

nb::object statement_at(nb::handle parser, nb::handle line) {
    return get(parser, N->line_mappings).attr("get")(line);
}

// The parser of the frame's file, made and fed the file's text on first use.
nb::object parser_for(nb::handle self, nb::handle frame, bool *made = nullptr) {
    nb::object parsers = get(self, N->parser_dict);
    nb::object file = filename_from_frame(self, frame);
    nb::object parser = dict_get(parsers, file);
    if (made) *made = !parser.is_valid();
    if (parser.is_valid()) return parser;
    parser = S.AstParser()();
    parsers[file] = parser;
    parser.attr("parse_source")(nb::borrow(self).attr("_get_code_source")(file));
    return parser;
}

// The statement at a line is a comprehension, generator expression or lambda assignment.
bool comprehension_at(nb::handle self, nb::handle parser, nb::handle line) {
    nb::object answer = line_fact(self, N->comprehensions, parser, line, [&] {
        nb::object stmt = statement_at(parser, line);
        return nb::object(nb::bool_(!stmt.is_none() &&
                                    ql::truth(S.AstParser().attr("is_list_comprehension")(stmt))));
    });
    return answer.ptr() == Py_True;
}

void link(nb::handle child, nb::handle parent) {
    get(child, N->parent).attr("add")(parent);
    get(parent, N->children).attr("add")(child);
    quor::states::note_parent(child, parent);
}

// The frame's local variables as its locals mapping lists them (fast locals
// in slot order, cells read through; a module frame's dict), read from the
// interpreter's record when that gives the same pairs, else from the mapping.
template <class Keep>
std::vector<std::pair<nb::object, nb::object>> local_pairs(nb::handle frame, Keep &&keep);
template <class Visit>
void visit_locals(nb::handle frame, Visit &&visit);

std::vector<std::pair<nb::object, nb::object>> local_pairs(nb::handle frame) {
    return local_pairs(frame, [](PyObject *, PyObject *) { return true; });
}

// `keep` (given the name and the value) may drop a pair before it is taken; it
// must not run Python code.
template <class Keep>
std::vector<std::pair<nb::object, nb::object>> local_pairs(nb::handle frame, Keep &&keep) {
    std::vector<std::pair<nb::object, nb::object>> out;
    visit_locals(frame, [&](PyObject *k, PyObject *v) {
        if (keep(k, v)) out.emplace_back(nb::borrow(k), nb::borrow(v));
    });
    return out;
}

// Calls `visit` with each (name, value) pair of local_pairs, borrowed; it must
// not run Python code (the pairs are read in place).
template <class Visit>
void visit_locals(nb::handle frame, Visit &&visit) {
#ifdef QL_DIRECT_LOCALS
    auto *itf = ((quor::scanner::layout::Frame *)frame.ptr())->f_frame;
    auto *lf = (quor::scanner::layout::Frame *)frame.ptr();
    PyCodeObject *co = (PyCodeObject *)itf->f_executable;
    if (itf && PyCode_Check((PyObject *)co) && !lf->f_extra_locals) {
        const char *kinds = PyBytes_AS_STRING(co->co_localspluskinds);
        bool hidden_live = false;
        for (int i = 0; i < co->co_nlocalsplus && !hidden_live; ++i)
            hidden_live = (kinds[i] & quor::scanner::layout::FAST_HIDDEN) && itf->localsplus[i];
        if (!hidden_live) {
            if (co->co_flags & CO_OPTIMIZED) {
                for (int i = 0; i < co->co_nlocalsplus; ++i) {
                    PyObject *v = itf->localsplus[i];
                    if (!v) continue;
                    char kind = kinds[i];
                    if ((kind & (quor::scanner::layout::FAST_CELL | quor::scanner::layout::FAST_FREE)) && PyCell_Check(v)) {
                        v = PyCell_GET(v);
                        if (!v) continue;
                    }
                    PyObject *name = PyTuple_GET_ITEM(co->co_localsplusnames, i);  // ql: checked
                    visit(name, v);
                }
                return;
            }
            if (itf->f_locals && PyDict_CheckExact(itf->f_locals)) {
#ifdef QL_DIRECT_DICT
                // A namespace's own table of text keys: its entries in the
                // order PyDict_Next gives them, without a call per entry.
                auto *d = (PyDictObject *)itf->f_locals;
                auto *dk = (const quor::scanner::layout::DictKeys *)d->ma_keys;
                if (!d->ma_values && dk->dk_kind == quor::scanner::layout::DICT_KEYS_UNICODE) {
                    auto *e = (const quor::scanner::layout::UnicodeEntry *)(dk->dk_indices +
                                                                            ((size_t)1 << dk->dk_log2_index_bytes));
                    for (Py_ssize_t i = 0, n = dk->dk_nentries; i < n; ++i) {
                        PyObject *k = e[i].me_key, *v = e[i].me_value;
                        if (v) visit(k, v);
                    }
                    return;
                }
#endif
                PyObject *k, *v;
                Py_ssize_t pos = 0;
                while (PyDict_Next(itf->f_locals, &pos, &k, &v)) visit(k, v);
                return;
            }
        }
    }
#endif
    for (nb::handle item : f_locals(frame).attr("items")()) {
        nb::object k = item[0], v = item[1];
        visit(k.ptr(), v.ptr());
    }
}

// Within a run: the facts of a user-code frame's code (null when the frame is
// not user code), its file name and verdict made valid for the frame.
CodeFacts *user_facts(nb::handle self, RunState &run, nb::handle frame) {
    CodeFacts &f = named_facts(self, run, as_frame(frame));
    if (run.skip_none) return &f;
    if (f.user < 0) f.user = user_code_verdict(self, frame) ? 1 : 0;
    return f.user == 1 ? &f : nullptr;
}

// Whether the statement at the frame's line is a comprehension, asked once per instruction.
// (`lasti` is given the frame's instruction offset)
bool comprehension_of(nb::handle self, CodeFacts &f, nb::handle frame, int &lasti) {
    lasti = PyFrame_GetLasti((PyFrameObject *)frame.ptr());
    CodeFacts::At &a = f.at_instruction(lasti);
    if (a.comprehension < 0) a.comprehension = comprehension_at(self, f.parser, f_lineno(frame)) ? 1 : 0;
    return a.comprehension == 1;
}

void capture_local_variable_names(nb::handle self, nb::handle frame) {
    RunState *run = run_of(self);
    nb::object results;
    CodeFacts *start = nullptr;  // the frame's parsed facts and offset, handed to its walk
    int lasti = -2;
    if (run) {
        CodeFacts *uf = user_facts(self, *run, frame);
        if (!uf) return;
        results = results_or_raise(self);
        if (CodeFacts *f = parsed(*run, *uf)) {
            if (comprehension_of(self, *f, frame, lasti)) return;
            if (f->is_lambda) return;
            start = f;
        }
    } else {
        if (!is_user_code(self, frame)) return;
        results = results_or_raise(self);
        nb::object parser = dict_get(get(self, N->parser_dict), filename_from_frame(self, frame));
        if (parser.is_valid()) {
            if (comprehension_at(self, parser, f_lineno(frame))) return;
            if (PyUnicode_Compare(co_name(frame).ptr(), N->lambda) == 0) return;
        }
    }
    std::vector<std::pair<nb::object, nb::object>> found;
    for (auto &[name, value] : local_pairs(frame, maybe_capturable(self)))
        if (capturable(self, value)) found.emplace_back(name, value);
    // Without a value to name no stack is needed, only the function names its walk records.
    nb::object stack = walk_stack(self, frame, !found.empty(), start, lasti);
    if (found.empty() || nb::len(stack) == 0) return;
    for (auto &[name, value] : found) {
        nb::object state = results.attr("get_state_by_id_and_func_stack")(id_of(value), stack);
        if (state.is_none()) continue;
        get(state, N->names).attr("add")(name);
        if (get(state, N->state_name).is_none()) set(state, N->state_name, name);
    }
}

nb::object make_df_state_from_return(nb::handle self, nb::handle caller, nb::handle value, nb::handle parents,
                                     nb::handle mapping, nb::handle anode) {
    nb::object results = get(self, N->scan_results);
    nb::tuple stack = func_stack(self, caller);
    nb::object state = S.DataStateFactory().attr("create_datastate")(
        nb::arg("line_no") = f_lineno(caller), nb::arg("value") = value, nb::arg("func_stack") = stack,
        nb::arg("node") = anode);
    if (state.is_none()) return state;
    const size_t depth = nb::len(stack);
    // Handed back from a called function: the callee's own state is the source.
    for (nb::handle known : results.attr("get_states_by_object_id")(id_of(value))) {
        nb::object s = get(known, N->func_stack);
        if (nb::len(s) != depth + 1 || !s[nb::slice(nb::int_(0), nb::int_(depth), nb::none())].equal(stack)) continue;
        link(state, known);
        if (!mapping.is_none()) {
            set(mapping, N->function_name, nb::handle(N->assign));
            get(mapping, N->function_arguments).attr("add")(get(known, N->state_id));
        }
        return state;
    }
    nb::object locals = f_locals(caller);
    nb::dict resolved;  // parent state -> its call names, in the statement's order
    for (nb::handle entry : nb::borrow(parents).attr("items")()) {
        nb::object name = entry[0];
        if (!ql::contains(results.attr("list_dataframes")(), name) || !ql::contains(locals, name)) continue;
        nb::object p = results.attr("get_dataframe_by_id_and_func_stack")(id_of(locals[name]), stack);
        if (p.is_none() || ql::contains(resolved, p)) continue;
        resolved[p] = entry[1];
    }
    if (mapping.is_none()) return state;
    nb::object functions = get(self, N->user_functions);
    for (nb::handle p : resolved.keys()) {
        nb::object fname = get(mapping, N->function_name);
        if (ql::contains(functions, fname)) {
            nb::object last = results.attr("get_last_state_from_func_name")(fname);
            if (last.is_none()) continue;
            link(state, last);
            set(mapping, N->function_name, nb::handle(N->assign));
            get(mapping, N->function_arguments).attr("add")(get(last, N->state_id));
        } else {
            link(state, p);
            get(mapping, N->function_arguments).attr("add")(get(p, N->state_id));
        }
    }
    return state;
}

nb::object make_model_state_from_return(nb::handle self, nb::handle caller, nb::handle value, nb::handle,
                                        nb::handle anode) {
    return S.ModelState()(nb::arg("value") = value, nb::arg("line_no") = f_lineno(caller),
                             nb::arg("training_dataset") = nb::none(), nb::arg("training_labels") = nb::none(),
                             nb::arg("func_stack") = func_stack(self, caller), nb::arg("node") = anode);
}

void capture_from_return(nb::handle self, nb::handle frame, nb::handle value, nb::handle mapping) {
    nb::object caller = f_back(as_frame(frame));
    nb::object results = get(self, N->scan_results);
    if (caller.is_none() || results.is_none()) return;
    nb::object known = results.attr("get_state_by_id_and_func_stack")(id_of(value), func_stack(self, caller));
    if (!known.is_none() && ql::truth(known)) return;
    nb::object parser = parser_for(self, caller);
    nb::object stmt = statement_at(parser, f_lineno(caller));
    if (stmt.is_none() || stmt.attr("as_string")().is_none()) {
        PyErr_SetObject(PyExc_Exception, nb::make_tuple("Unable to get source for function", caller).ptr());
        throw nb::python_error();
    }
    if (ql::truth(S.AstParser().attr("is_tuple_return")(stmt))) {
        // The target whose value element the caller is evaluating (see
        // tuple_targets.h); code without column positions takes the targets
        // in turn.
        quor::scanner::CodePlace place;
        if (quor::scanner::code_place((PyFrameObject *)caller.ptr(), place)) {
            std::vector<quor::scanner::TupleLeaf> leaves = quor::scanner::tuple_leaves(S.AstParser(), stmt);
            if (const quor::scanner::TupleLeaf *leaf = quor::scanner::leaf_holding(leaves, place)) stmt = leaf->node;
        } else {
            nb::object pending = get(self, N->return_tuple);
            if (pending.is_none() || !ql::truth(pending)) {
                pending = S.AstParser().attr("split_tuple_return")(stmt);
                set(self, N->return_tuple, pending);
            }
            stmt = pending.attr("popleft")();
        }
    } else {
        set(self, N->return_tuple, nb::none());
    }
    nb::object info = parser.attr("parse_node_info")(stmt);
    nb::object parents = info[0], targets = info[1];
    if (!ql::truth(parents) || !ql::truth(targets)) return;
    for (nb::handle entry : parents.attr("items")()) {
        nb::object calls = entry[1];
        if (!ql::truth(calls)) continue;
        set(mapping, N->function_name, first_of(calls));
        break;
    }
    nb::object me = nb::borrow(self);
    nb::object state;
    if (is_data(self, value))
        state = make_df_state_from_return(self, caller, value, parents, mapping, stmt);
    else if (is_model(value))
        state = make_model_state_from_return(self, caller, value, parents, stmt);
    if (!state.is_valid() || state.is_none()) return;
    if (ql::contains(targets, nb::handle(N->anon_return)) && isinst(stmt, S.Return()))
        get(state, N->names).attr("add")(stmt.attr("value").attr("as_string")());
    set(state, nb::str("parent_func_mapping").ptr(), mapping);
    results.attr("add_result")(state);
}

void capture_from_call(nb::handle self, nb::handle frame) {
    nb::object results = results_or_raise(self);
    RunState *run = run_of(self);
    nb::object parser;
    CodeFacts *f = run ? parsed(*run, named_facts(self, *run, as_frame(frame))) : nullptr;
    int lasti = -2;
    if (f) {
        parser = f->parser;
        if (comprehension_of(self, *f, frame, lasti)) return;
    } else {
        // a file met for the first time is parsed, and its comprehensions are not asked about
        bool made = false;
        parser = parser_for(self, frame, &made);
        if (!made && comprehension_at(self, parser, f_lineno(frame))) return;
    }
    std::vector<std::pair<nb::object, nb::object>> found;
    for (auto &[name, value] : local_pairs(frame, maybe_capturable(self)))
        if (PyUnicode_Compare(name.ptr(), N->self_) != 0 && capturable(self, value)) found.emplace_back(name, value);
    nb::object stack = walk_stack(self, frame, !found.empty(), f, lasti);
    if (found.empty()) return;
    nb::object line = f_lineno(frame);
    nb::object stmt = statement_at(parser, line);
    const size_t depth = nb::len(stack);
    for (auto &[name, value] : found) {
        nb::object oid = id_of(value);
        nb::object parent = results.attr("get_state_by_id_and_func_stack")(oid, stack);
        if (parent.is_none()) {
            // A state made in an enclosing call: the deepest one, the earliest on ties.
            size_t best = 0;
            for (nb::handle s : results.attr("get_states_by_object_id")(oid)) {
                if (!isinst(s, S.AbstractDataState())) continue;
                nb::object st = get(s, N->func_stack);
                size_t n = nb::len(st);
                if (n > depth || !nb::object(stack)[nb::slice(nb::int_(0), nb::int_(n), nb::none())].equal(st)) continue;
                if (parent.is_none() || n > best) parent = nb::borrow(s), best = n;
            }
        }
        if (parent.is_none()) continue;
        nb::set args;
        args.add(get(parent, N->state_id));
        nb::set names;
        names.add(name);
        nb::set parent_set;
        parent_set.add(parent);
        nb::object mapping = S.FunctionMapping()(nb::arg("function_arguments") = args, nb::arg("function_name") = "Assign");
        nb::kwargs kw;
        kw["names"] = names;
        kw["state_name"] = name;
        kw["line_no"] = line;
        kw["value"] = value;
        kw["parent"] = parent_set;
        kw["parent_func_mapping"] = mapping;
        kw["func_stack"] = stack;
        kw["node"] = stmt;
        nb::object state = isinst(parent, S.ModelState()) ? S.ModelState()(**kw)
                                                        : S.DataStateFactory().attr("create_datastate")(**kw);
        get(parent, N->children).attr("add")(state);
        quor::states::note_parent(state, parent);
        results.attr("add_result")(state);
    }
}

// ---- model hooks ----

// A data state of length 0 holds no labels: it keeps its role. The fit hook is
// the tracer's, whose labels become LABELS whenever present, so a labels state
// that is empty gets back the role it had before the fit.
nb::object data_role_of(nb::handle results, nb::handle value) {
    if (!value.is_valid() || value.is_none()) return nb::object();
    for (nb::handle s : results.attr("get_states_by_object_id")(id_of(value)))
        if (isinst(s, S.AbstractDataState())) return s.attr("datastate_type");
    return nb::object();
}

void handle_model_fit(nb::handle self, nb::handle frame) {
    nb::object results = get(self, N->scan_results);
    nb::object locals = f_locals(frame);
    nb::object role = data_role_of(results, dict_get(locals, N->y));
    S.model_handlers().attr("handle_model_fit")(frame, results);
    nb::object model = results.attr("get_model_state_by_object_id")(id_of(locals[nb::handle(N->self_)]));
    if (!isinst(model, S.ModelState())) return;
    nb::object labels = model.attr("training_labels");
    if (labels.is_none() || ql::truth(labels)) return;
    nb::object types = S.DataStateType.get();
    if (labels.is(model.attr("training_dataset"))) role = types.attr("DATASET");  // fit(X, X): X stays the dataset
    labels.attr("datastate_type") = role.is_valid() ? role : types.attr("GENERIC");
}

void handle_model_evaluate(nb::handle self, nb::handle frame) {
    S.model_handlers().attr("handle_model_evaluate")(frame, get(self, N->scan_results));
}

void handle_model_predict(nb::handle self, nb::handle frame) {
    nb::object results = get(self, N->scan_results);
    nb::object locals = f_locals(frame);
    nb::object model = locals[nb::handle(N->self_)];
    if (quor::scanner::inside_another_model(frame, results, model)) return;
    nb::object x = ql::contains(locals, "X") ? nb::object(locals["X"]) : locals.attr("get")("x");
    nb::object line = f_lineno(frame);
    nb::object dataset = results.attr("get_or_add_state_from_dataframe")(x, line);
    nb::object state = results.attr("get_model_state_by_object_id")(id_of(model));
    dataset.attr("datastate_type") = S.DataStateType().attr("DATASET");
    if (!state.is_none()) {
        nb::object validation = state.attr("validation_dataset");
        if (!ql::contains(validation, dataset)) {
            validation.attr("append")(dataset);
            nb::object labels = results.attr("get_validation_dfstate")(state);
            if (!labels.is_none() && ql::truth(labels)) {
                labels.attr("datastate_type") = S.DataStateType().attr("LABELS");
                quor::scanner::pair_last_with_next_labels(state);
                state.attr("validation_labels").attr("append")(labels);
            }
            return;
        }
    }
    if (!is_user_code(self, frame)) return;
    // A model whose own predict is user code gets a state there, listing the data it predicts on.
    nb::list listed;
    listed.append(dataset);
    results.attr("add_result")(S.ModelState()(nb::arg("line_no") = line, nb::arg("value") = model,
                                            nb::arg("validation_dataset") = listed,
                                            nb::arg("func_stack") = func_stack(self, frame)));
}

// ---- events ----

// The model hook stored under the name of the frame's code, or null.
nb::object tracked_hook(nb::handle self, nb::handle frame) {
    RunState *run = run_of(self);
    nb::object hooks = field(self, run, N->tracked, run ? &run->tracked_slot : nullptr);
#ifdef QL_DICT_VERSION
    if (run && versioned_dict(hooks.ptr())) {
        PyCodeObject *code = PyFrame_GetCode((PyFrameObject *)frame.ptr());
        nb::object hold = nb::steal((PyObject *)code);
        CodeFacts &f = facts_of(*run, code);
        uint64_t version = dict_version(hooks.ptr());
        // (the facts keep their code, and the run the hooks' holder: a dict at
        // the same address with the same version is the same dict unchanged)
        if (f.tracked_dict != hooks.ptr() || f.tracked_version != version) {
            f.hook = dict_get(hooks, code->co_name);
            f.tracked_dict = hooks.ptr();
            f.tracked_version = version;
        }
        return f.hook;
    }
#endif
    return dict_get(hooks, co_name(frame));
}

void profile_call(nb::handle self, nb::handle frame, nb::handle) {
    nb::object hook = tracked_hook(self, as_frame(frame));
    if (hook.is_valid()) {
        nb::object locals = f_locals(frame);
        if (ql::contains(locals, nb::handle(N->self_)) && is_model(locals[nb::handle(N->self_)])) {
            hook(frame);
            return;
        }
    }
    if (is_user_code(self, frame)) capture_from_call(self, frame);
}

// The mapping of the return event is made at its first captured value: most
// returns capture nothing.

// The abstract types' registration state (abc.get_cache_token()), read at
// most once per event: the interpreter's own function is called directly.
long long abc_token() {
    nb::handle fn = S.get_cache_token();
    nb::object t;
    if (PyCFunction_Check(fn.ptr()) && (PyCFunction_GET_FLAGS(fn.ptr()) & METH_NOARGS))
        t = check(PyCFunction_GET_FUNCTION(fn.ptr())(PyCFunction_GET_SELF(fn.ptr()), nullptr));
    else
        t = fn();
    long long token = PyLong_AsLongLong(t.ptr());
    if (token == -1 && PyErr_Occurred()) throw nb::python_error();
    return token;
}

// How a returned value is walked: 0 skipped (a map object, a text, a
// generator), 1 its elements are walked (a sequence or a set), 2 neither. A
// type that keeps the standard __class__ answers the same for all its values
// while neither it nor the registrations of the abstract types change.
int returned_kind(nb::handle item, RunState *run, long long &token) {
    static PyObject *skip_types =
        nb::make_tuple(S.map(), nb::handle((PyObject *)&PyUnicode_Type), S.GeneratorType()).release().ptr();
    auto compute = [&] {
        if (isinst(item, skip_types)) return 0;
        return isinst(item, S.Sequence()) || PyAnySet_Check(item.ptr()) ? 1 : 2;
    };
    PyTypeObject *t = Py_TYPE(item.ptr());
    TypeFacts *tf = run ? versioned_facts(*run, t) : nullptr;
    if (!tf) return compute();
    if (tf->plain_class < 0) tf->plain_class = _PyType_Lookup(t, N->class_) == N->object_class ? 1 : 0;
    if (!tf->plain_class) return compute();
    if (token < 0) {
        token = abc_token();
    }
    if (tf->walk < 0 || tf->walk_token != token) {
        tf->walk = (signed char)compute();
        tf->walk_token = token;
    }
    return tf->walk;
}

void walk_returned(nb::handle self, nb::handle frame, nb::handle value) {
    nb::object mapping;
    RunState *run = run_of(self);
    long long token = -1;  // the abstract types' registration state, read at the first need
    nb::object me = nb::borrow(self);
    std::vector<nb::object> pending{nb::borrow(value)};
    // A container that holds itself (directly or further down) is walked once,
    // so a returned cyclic list cannot hang the user's program.
    std::unordered_set<PyObject *> walked;
    std::vector<nb::object> keep;
    while (!pending.empty()) {
        nb::object item = std::move(pending.back());
        pending.pop_back();
        if (of_captured_type(self, item)) {
            if (!mapping.is_valid()) mapping = S.FunctionMapping()();
            capture_from_return(self, frame, item, mapping);
        } else if (returned_kind(item, run, token) == 1) {
            if (!walked.insert(item.ptr()).second) continue;
            keep.push_back(item);
            std::vector<nb::object> elements;
            PyObject *it = PyObject_GetIter(item.ptr());
            PyObject *e = nullptr;
            while (it && (e = PyIter_Next(it))) elements.push_back(nb::steal(e));
            Py_XDECREF(it);
            if (PyErr_Occurred()) {
                if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
                PyErr_Clear();  // a sequence that cannot be walked is skipped
                continue;
            }
            for (auto &el : elements) pending.push_back(std::move(el));
        }
    }
}

// A number or a text: returned, it is neither walked nor captured unless its
// type is registered as data.
QL_HOT bool scalar_type(PyObject *v) {
    return PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyUnicode_CheckExact(v) || PyBool_Check(v);
}

void profile_return(nb::handle self, nb::handle frame, nb::handle return_value) {
    nb::object caller = f_back(as_frame(frame));
    if (!caller.is_none()) capture_local_variable_names(self, caller);
    capture_local_variable_names(self, frame);
    if (caller.is_none()) return;
    // A returned number or text is neither walked nor captured (unless its
    // type is registered as data): most returns end here.
    PyObject *rv = return_value.ptr();
    if (scalar_type(rv) && !is_data(self, return_value))
        return;
    if (!is_user_code(self, caller)) return;
    nb::object value = nb::borrow(return_value);
    if (value.is_none()) {
        nb::object s, kw;
        // (local names are interned: two interned texts are equal only as one object)
        auto named = [](PyObject *name, PyObject *text) {
            if (name == text) return true;
            if (PyUnicode_CheckExact(name) && PyUnicode_CHECK_INTERNED(name)) return false;
            return PyUnicode_Compare(name, text) == 0;
        };
        visit_locals(frame, [&](PyObject *name, PyObject *v) {
            if (named(name, N->self_)) s = nb::borrow(v);
            else if (named(name, N->kwargs)) kw = nb::borrow(v);
        });
        if (s.is_valid() && of_captured_type(self, s)) value = s;
        else if (kw.is_valid() && PyDict_Check(kw.ptr()) && PyDict_GET_SIZE(kw.ptr())) {
            nb::object ks = dict_get(kw, N->self_);
            if (ks.is_valid() && of_captured_type(self, ks)) value = ks;
        }
        if (value.is_none()) return;
    }
    walk_returned(self, frame, value);
}

// ---- the quick path of an event ----

// Most events of a long run find every answer they need already kept: the
// frame's facts for its globals, the function name and comprehension answer
// of its instruction, a walk that stops at once or at the caller, locals
// whose types are known never to be captured, and a returned value (or, for
// None, a `self`) that is neither captured nor holds anything that is. Such
// an event records nothing, and is told so here in one pass over its one or
// two frames, reading the interpreter's own records and touching no
// reference counts. The quick path changes nothing but kept answers (and
// marks a frame as walked when its walk would stop at the caller, exactly as
// that walk would): when any answer is missing it gives up and the event
// takes the full path from its start.
#if defined(QL_DIRECT_DICT) && defined(QL_DICT_VERSION) && defined(QL_DIRECT_LOCALS)
#define QL_QUICK_EVENTS 1
namespace layout = quor::scanner::layout;
using Frame = layout::InterpFrame;  // the interpreter's record of a frame

// What one event reads at most once.
struct Quick {
    RunState &run;
    nb::handle self;
    Py_ssize_t parsers;  // the number of parsers (-1: parser_dict is not a plain dict)
    PyObject *results = nullptr;
    bool results_read = false;
    Quick(RunState &r, nb::handle s)
        : run(r), self(s), parsers(PyDict_CheckExact(r.parsers.ptr()) ? PyDict_GET_SIZE(r.parsers.ptr()) : -1) {}
    // scan_results, a plain field that is not None
    bool results_set() {
        if (!results_read) {
            results = run.fields.is_valid() ? split_value(run.fields.ptr(), N->scan_results, run.results_slot) : nullptr;
            results_read = true;
        }
        return results && results != Py_None;
    }
};

// The first complete frame from `p` down, as PyFrame_GetBack and
// PyEval_GetFrame find it.
QL_HOT Frame *first_complete(Frame *p) {
    while (p && layout::incomplete(p)) p = p->previous;
    return p;
}

// The caller of a live frame, as PyFrame_GetBack finds it (a live frame's
// object has no f_back of its own).
QL_HOT Frame *quick_back(Frame *frame) { return first_complete(frame->previous); }

// PyFrame_GetLasti of a live frame.
QL_HOT int quick_lasti(Frame *itf) {
    auto *code = (PyCodeObject *)itf->f_executable;
    int i = (int)((const uint16_t *)itf->instr_ptr - (const uint16_t *)code->co_code_adaptive);
    return i < 0 ? -1 : i * 2;
}

// The frame's facts when its file name is known for it (for "<string>" code:
// the same globals as when it was found, with the same `__spec__`), else
// null. A change of the globals that left their `__spec__` as it was only renews
// the version the answer holds for, as the full path does.
QL_HOT CodeFacts *quick_named(RunState &run, Frame *itf) {
    PyObject *code = itf->f_executable;
    if (!PyCode_Check(code)) return nullptr;
    auto &slot = run.recent_codes[recent_slot(code)];
    CodeFacts &f = slot.code == code ? *slot.facts : facts_of(run, (PyCodeObject *)code);
    if (!f.filename.is_valid()) return nullptr;
    if (!f.string_code) return &f;
    PyObject *globals = itf->f_globals;
    if (f.globals.ptr() != globals || !f.globals_version || !versioned_dict(globals)) return nullptr;
    uint64_t version = dict_version(globals);
    if (version == f.globals_version) return &f;
    nb::object spec = globals_spec(run, nb::handle(globals));
    if (spec.ptr() != f.spec.ptr()) return nullptr;
    f.globals_version = version;
    return &f;
}

// Whether a value is known, from its type's kept facts, never to be captured
// (the negation of maybe_capturable).
QL_HOT bool quiet_value(RunState &run, PyObject *v) {
    PyTypeObject *t = Py_TYPE(v);
    if (t->tp_flags & Py_TPFLAGS_TYPE_SUBCLASS) return true;  // a class
    unsigned int tag = t->tp_version_tag;
    if (!tag) return false;
    if ((t == run.quiet_type[0] && tag == run.quiet_version[0]) ||
        (t == run.quiet_type[1] && tag == run.quiet_version[1]))
        return true;
    // (a function without attributes of its own: no dict made yet)
    if (t == run.dictless_type && tag == run.dictless_version && !*(PyObject **)((char *)v + t->tp_dictoffset))
        return true;
    TypeFacts &tf = type_facts(run, t);
    if (tf.version != tag || tf.capture < 0 || tf.capture == 1) return false;
    if (tf.capture == 0) {
        run.quiet_type[1] = run.quiet_type[0];
        run.quiet_version[1] = run.quiet_version[0];
        run.quiet_type[0] = t;
        run.quiet_version[0] = tag;
        return true;
    }
    if (t->tp_getattro != PyObject_GenericGetAttr && !PyModule_CheckExact(v)) return false;
    if (instance_model(v, t, tf)) return false;
    // A type whose values keep their own attributes in a dict at a fixed
    // place, made at the first one: without it a value has neither name.
    if (!tf.type_fit && t->tp_getattro == PyObject_GenericGetAttr && t->tp_dictoffset > 0 &&
        !(t->tp_flags & Py_TPFLAGS_MANAGED_DICT)) {
        run.dictless_type = t;
        run.dictless_version = tag;
    }
    return true;
}

// The place of the local `name` among an optimized code's locals (-1: none),
// found once per code into `slot`.
int local_slot(PyCodeObject *co, PyObject *name, int &slot) {
    if (slot == -2) {
        slot = -1;
        for (int i = 0; i < co->co_nlocalsplus; ++i)
            if (same_text(PyTuple_GET_ITEM(co->co_localsplusnames, i), name)) {  // ql: checked
                slot = i;
                break;
            }
    }
    return slot;
}

// The value of an optimized frame's local at `slot` as visit_locals gives it
// (a cell read through), or null.
QL_HOT PyObject *local_at(Frame *itf, int slot) {
    if (slot < 0) return nullptr;
    PyObject *v = itf->localsplus[slot];
    auto *co = (PyCodeObject *)itf->f_executable;
    if (v && (PyBytes_AS_STRING(co->co_localspluskinds)[slot] & (layout::FAST_CELL | layout::FAST_FREE)) &&
        PyCell_Check(v))
        v = PyCell_GET(v);
    return v;
}

// Whether none of the frame's locals (as visit_locals lists them) can be
// captured (`skip_self`: the local "self" is not asked about); false also
// when that is not known here.
bool quick_no_capture(RunState &run, Frame *itf, CodeFacts &f, bool skip_self) {
    auto *co = (PyCodeObject *)itf->f_executable;
    // (locals a frame object was given beside the fast ones)
    if (itf->frame_obj && ((layout::Frame *)itf->frame_obj)->f_extra_locals) return false;
    const char *kinds = PyBytes_AS_STRING(co->co_localspluskinds);
    int n = co->co_nlocalsplus;
    if (co->co_flags & CO_OPTIMIZED) {
        int self_slot = skip_self ? local_slot(co, N->self_, f.self_slot) : -1;
        for (int i = 0; i < n; ++i) {
            PyObject *v = itf->localsplus[i];
            if (!v) continue;
            char kind = kinds[i];
            if (kind & layout::FAST_HIDDEN) return false;  // (the locals mapping decides what shows)
            if ((kind & (layout::FAST_CELL | layout::FAST_FREE)) && PyCell_Check(v)) {
                v = PyCell_GET(v);
                if (!v) continue;
            }
            if (i == self_slot) continue;
            if (!quiet_value(run, v)) return false;
        }
        return true;
    }
    for (int i = 0; i < n; ++i)
        if ((kinds[i] & layout::FAST_HIDDEN) && itf->localsplus[i]) return false;
    PyObject *d = itf->f_locals;
    if (!d || !PyDict_CheckExact(d) || ((PyDictObject *)d)->ma_values) return false;
    auto *dk = (const layout::DictKeys *)((PyDictObject *)d)->ma_keys;
    if (dk->dk_kind != layout::DICT_KEYS_UNICODE) return false;
    auto *e = (const layout::UnicodeEntry *)(dk->dk_indices + ((size_t)1 << dk->dk_log2_index_bytes));
    for (Py_ssize_t i = 0, m = dk->dk_nentries; i < m; ++i) {
        PyObject *v = e[i].me_value;
        if (!v) continue;
        if (skip_self && same_text(e[i].me_key, N->self_)) continue;
        if (!quiet_value(run, v)) return false;
    }
    return true;
}

// The steps that call capture (`call`) and local-name capture share, for a
// frame with facts `f`: the user-code test, the scan results, the file's
// parser, the comprehension (or, for names, lambda) test and the locals.
enum class Start { unknown, done, walk };
Start quick_start(Quick &q, Frame *frame, CodeFacts &f, bool call, CodeFacts::At *&at) {
    RunState &run = q.run;
    if (!run.skip_none) {
        if (f.user < 0) return Start::unknown;
        if (!f.user) return Start::done;
    }
    if (!q.results_set()) return Start::unknown;
    if (q.parsers < 0 || f.parsers_seen != q.parsers || !f.parser.is_valid()) return Start::unknown;
    CodeFacts::At &a = f.at_instruction(quick_lasti(frame));
    if (a.comprehension < 0) return Start::unknown;
    if (a.comprehension == 1 || (!call && f.is_lambda)) return Start::done;
    if (!quick_no_capture(run, frame, f, call)) return Start::unknown;
    // what the walk starts from: the frame's name, recorded, for the current parsers
    if (q.parsers != run.walked_parsers || !a.name.is_valid() || !a.recorded) return Start::unknown;
    at = &a;
    return Start::walk;
}

// Whether the walk recording names from `frame`, whose name there is
// recorded (`is_main`: it is "main"), would record nothing, once the frame
// itself is not one it went on from before in that way: it stops at the
// caller (a frame walked from before, or a second "main" in a row), whose
// name is recorded too. Then the frame is marked as that walk marks it.
// False: not known here.
bool quick_walk_to_caller(Quick &q, Frame *frame, bool is_main) {
    RunState &run = q.run;
    if (!PySet_CheckExact(run.functions.ptr())) return false;
    Frame *back = quick_back(frame);
    if (!back || !quick_back(back)) return false;
    CodeFacts *bf = quick_named(run, back);
    if (!bf || bf->parsers_seen != q.parsers) return false;
    bool back_main;
    if (bf->parser.is_valid()) {
        CodeFacts::At &ba = bf->at_instruction(quick_lasti(back));
        if (!ba.name.is_valid() || !ba.recorded) return false;
        back_main = ba.is_main;
    } else {
        // a frame of a file without a parser counts as "main", added at every walk
        if (PySet_Add(run.functions.ptr(), N->main) < 0) throw nb::python_error();
        back_main = true;
    }
    if (!(back_main && is_main) && !(run.walked.get(back) & (back_main ? 2 : 1))) return false;
    run.walked.set(frame, is_main ? 2 : 1);
    return true;
}

// The same for a walk from `frame` with its name's answers `a`, which stops
// at once at a frame it went on from before with the same "main"-ness.
QL_HOT bool quick_walk(Quick &q, Frame *frame, CodeFacts::At &a) {
    // (`a` is read first: the caller's answers may be of the same code, whose
    // vector of answers can grow)
    bool is_main = a.is_main;
    return (q.run.walked.get(frame) & (is_main ? 2 : 1)) || quick_walk_to_caller(q, frame, is_main);
}

// Whether _capture_local_variable_names of the frame would do nothing but
// stop: not user code, a comprehension's line, a lambda, or no capturable
// local with a walk that stops at once. False: not known here.
bool quick_names(Quick &q, Frame *frame, CodeFacts *f) {
    CodeFacts::At *a = nullptr;
    Start start = f ? quick_start(q, frame, *f, false, a) : Start::unknown;
    return start == Start::walk ? quick_walk(q, frame, *a) : start == Start::done;
}

// A call event: true when it was handled here.
bool quick_call(Quick &q, Frame *frame) {
    RunState &run = q.run;
    CodeFacts *f = quick_named(run, frame);
    if (!f) return false;
    // the model hooks: none under this code's name, as the hooks dict said at its version
    PyObject *hooks = run.fields.is_valid() ? split_value(run.fields.ptr(), N->tracked, run.tracked_slot) : nullptr;
    if (!hooks || !versioned_dict(hooks) || f->tracked_dict != hooks || f->tracked_version != dict_version(hooks) ||
        f->hook.is_valid())
        return false;
    // call capture
    CodeFacts::At *at = nullptr;
    Start start = quick_start(q, frame, *f, true, at);
    return start == Start::walk ? quick_walk(q, frame, *at) : start == Start::done;
}

// Whether a return of None from an optimized frame gives nothing to walk: the
// method's own `self` is known never to be captured (or absent), and there is
// no non-empty `kwargs` dict to find one in. False: not known here.
bool quick_none_return(RunState &run, Frame *frame, CodeFacts *f) {
    auto *co = (PyCodeObject *)frame->f_executable;
    if (!f || !(co->co_flags & CO_OPTIMIZED)) return false;
    PyObject *s = local_at(frame, local_slot(co, N->self_, f->self_slot));
    if (s && (PyType_Check(s) || !quiet_value(run, s))) return false;
    PyObject *kw = local_at(frame, local_slot(co, N->kwargs, f->kwargs_slot));
    return !(kw && PyDict_Check(kw) && PyDict_GET_SIZE(kw));
}

// A number or a text of a type not registered as data: neither captured nor
// walked when returned.
QL_HOT bool quick_scalar(RunState &run, PyObject *v) { return scalar_type(v) && type_facts(run, Py_TYPE(v)).data == 0; }

// Whether a returned value is neither data nor a model: a value that is no
// class, of a type whose facts say it is never captured, is neither.
bool quick_not_captured(Quick &q, PyObject *v) {
    return !((PyType_Check(v) || !quiet_value(q.run, v)) && of_captured_type(q.self, nb::handle(v)));
}

// A return event: true when it was handled here (the caller forgets the frame).
bool quick_return(Quick &q, Frame *frame, PyObject *rv) {
    RunState &run = q.run;
    Frame *back = quick_back(frame);
    CodeFacts *bf = back ? quick_named(run, back) : nullptr;
    if (back && !quick_names(q, back, bf)) return false;
    CodeFacts *f = quick_named(run, frame);
    if (!quick_names(q, frame, f)) return false;
    if (!back) return true;
    // the returned value: a number or a text of a type not registered as data
    if (scalar_type(rv)) return type_facts(run, Py_TYPE(rv)).data == 0;
    if (!run.skip_none) {
        if (bf->user < 0) return false;
        if (!bf->user) return true;
    }
    if (rv == Py_None) return quick_none_return(run, frame, f);
    long long token = -1;
    if (!quick_not_captured(q, rv)) return false;
    int kind = returned_kind(nb::handle(rv), &run, token);
    if (kind != 1) return true;
    // A tuple or list iterated as such (its items read in place), whose
    // elements are all neither captured nor walked themselves: its walk finds
    // nothing. (The tests of an element may run code, as isinstance can: the
    // items are read again at each step, the element held while asked.)
    PyTypeObject *t = Py_TYPE(rv);
    if (!(PyTuple_Check(rv) && t->tp_iter == PyTuple_Type.tp_iter) && !(PyList_Check(rv) && t->tp_iter == PyList_Type.tp_iter))
        return false;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(rv); ++i) {
        PyObject *v = PySequence_Fast_ITEMS(rv)[i];
        if (quick_scalar(run, v)) continue;
        nb::object held = nb::borrow(v);
        if (!quick_not_captured(q, v) || returned_kind(held, &run, token) == 1) return false;
    }
    return true;
}
#endif

// The profile functions: the host calls them with (frame, event, arg).
PyObject *gate_profiler_raw(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *a[4];
    if (!ql::bind_args("gate_profiler", args, nargs, kwnames, {"self", "frame", "event", "arg"}, 4, a))
        return nullptr;
    try {
        nb::handle self(a[0]);
        nb::object gate = get(self, N->gate_profiler);
        if (is_user_code(self, a[1])) S.setprofile()(get(self, N->profiler));
        return gate.release().ptr();
    } catch (nb::python_error &e) {
        e.restore();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

// Turns the exception being handled into the Python error of a hook's result.
void set_python_error() {
    try {
        throw;
    } catch (nb::python_error &e) {
        e.restore();
    } catch (nb::builtin_exception &e) {
        PyErr_SetString(ql::python_type_of(e.type()), e.what());
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
}

PyObject *profiler_raw(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *a[4];
    if (!ql::bind_args("profiler", args, nargs, kwnames, {"self", "frame", "event", "arg"}, 4, a)) return nullptr;
    try {
        nb::handle self(a[0]);
        nb::object handler = dict_get(get(self, N->profiler_handlers), a[2]);
        if (!handler.is_valid()) Py_RETURN_NONE;
        return handler(nb::handle(a[1]), nb::handle(a[3])).release().ptr();
    } catch (...) {
        set_python_error();
    }
    return nullptr;
}

// ---- scan ----

// How the run's events reach the scanner. The profile function, installed
// at the C level with the scanner as its object (so sys.getprofile() gives
// the scanner), is called without argument tuples, and the handlers run
// natively unless `profiler_handlers` names other callables. It behaves as
// gate_profiler and then profiler do: events are only tested until the first
// one from user code, which opens the gate and reaches no handler; from then
// on every call and return event goes to its handler.
//
// Once the gate is open only the events of Python code are wanted, and they
// come through the interpreter's monitoring interface under a tool id of
// the scan's own, if one is free: the start, resume and throw events are the
// profile hook's calls, the return, yield and unwind events its returns,
// with the same frame and argument. The profile hook would have the
// interpreter report every call instruction too (for calls into built-in
// functions, which the scanner ignores) and make a frame object for every
// frame; here an event the quick path tells records nothing is answered from
// the interpreter's frame records alone, and a frame object is made only for
// an event that takes the full path. The scanner stays the profile function's
// object with no function behind it, so that sys.getprofile() still gives it;
// once the user's code installs a profile function of its own (or removes
// it), the events are no longer the scanner's, as under the profile hook.

// One call or return event after the gate: `key` is the event frame's key,
// `frame` its frame object, or null when none was made (made here for the
// full path only). 0, or -1 with the handler's error set.
int handle_event(RunState *run, const void *key, PyFrameObject *frame, int what, PyObject *arg) {
    // after the return's own handling (which may walk from the frame), the
    // frame is gone from the walked ones
    struct Forget {
        RunState *run;
        const void *frame;
        ~Forget() {
            if (frame) run->walked.drop(frame);
            run->in_event = false;
            run->nseen = 0;
            run->event_results = nb::object();
        }
    } forget{run, what == PyTrace_RETURN ? key : nullptr};
    try {
        nb::handle self = run->self;
        nb::handle a(arg ? arg : Py_None);
#ifdef QL_QUICK_EVENTS
        if (run->native_call && run->native_return) {
            Quick q(*run, self);
            auto *itf = (Frame *)key;
            if (what == PyTrace_CALL ? quick_call(q, itf) : quick_return(q, itf, a.ptr())) return 0;
        }
#endif
        if (!frame) {
            frame = PyEval_GetFrame();
            if (!frame) {
                if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "Missing frame when calling profile function.");
                return -1;
            }
        }
        nb::handle f((PyObject *)frame);
        run->in_event = what == PyTrace_CALL ? run->native_call : run->native_return;
        run->nseen = 0;
        if (what == PyTrace_CALL) {
            if (run->native_call) profile_call(self, f, a);
            else if (run->call_handler.is_valid()) run->call_handler(f, a);
        } else {
            if (run->native_return) profile_return(self, f, a);
            else if (run->return_handler.is_valid()) run->return_handler(f, a);
        }
        return 0;
    } catch (...) {
        set_python_error();
    }
    return -1;
}

bool attach_monitoring(RunState &run);

int profile_event(PyObject *obj, PyFrameObject *frame, int what, PyObject *arg) {
    if (what != PyTrace_CALL && what != PyTrace_RETURN) return 0;
    RunState *run = g_run;
    if (!run || run->self.ptr() != obj) return 0;
    if (!run->gate_open) {
        try {
            if (!is_user_code(run->self, nb::handle((PyObject *)frame))) return 0;
            run->gate_open = true;
            attach_monitoring(*run);
            return 0;
        } catch (...) {
            set_python_error();
        }
    } else if (handle_event(run, frame_key((PyObject *)frame), frame, what, arg) == 0) {
        return 0;
    }
    // As for any profile function that fails: it is removed, and the error
    // goes into the user's code at the event.
    PyObject *exc = PyErr_GetRaisedException();
    PyEval_SetProfile(nullptr, nullptr);
    PyErr_SetRaisedException(exc);
    return -1;
}

#ifdef QL_QUICK_EVENTS
// The run whose events come through the monitoring interface (one at a time:
// a scan inside a scanned text keeps the profile hook).
RunState *g_monitored = nullptr;

QL_HOT PyObject *monitor_event(int what, PyObject *arg) {
    RunState *run = g_monitored;
    PyThreadState *ts = PyThreadState_GetUnchecked();
    // another thread's code, or a profile function the user's code set in place of the scanner
    if (!run || ts != run->thread || ts->c_profilefunc || ts->c_profileobj != run->self.ptr()) Py_RETURN_NONE;
    Frame *itf = first_complete((Frame *)ts->current_frame);
    if (itf && handle_event(run, itf, nullptr, what, arg) == 0) Py_RETURN_NONE;
    if (!itf) PyErr_SetString(PyExc_SystemError, "Missing frame when calling profile function.");
    // As for a profile function that fails: the scanner is no longer the
    // profile function (so the events that follow are not its), and the error
    // goes into the user's code at the event.
    PyObject *exc = PyErr_GetRaisedException();
    PyEval_SetProfile(nullptr, nullptr);
    PyErr_SetRaisedException(exc);
    return nullptr;
}
PyObject *on_start(PyObject *, PyObject *const *, Py_ssize_t) { return monitor_event(PyTrace_CALL, Py_None); }
PyObject *on_throw(PyObject *, PyObject *const *args, Py_ssize_t n) {
    return monitor_event(PyTrace_CALL, n > 2 ? args[2] : Py_None);
}
PyObject *on_return(PyObject *, PyObject *const *args, Py_ssize_t n) {
    return monitor_event(PyTrace_RETURN, n > 2 ? args[2] : Py_None);
}
PyObject *on_unwind(PyObject *, PyObject *const *, Py_ssize_t) { return monitor_event(PyTrace_RETURN, nullptr); }
PyMethodDef def_start = {"profiler_scan_start", (PyCFunction)(void (*)())on_start, METH_FASTCALL, nullptr};
PyMethodDef def_throw = {"profiler_scan_throw", (PyCFunction)(void (*)())on_throw, METH_FASTCALL, nullptr};
PyMethodDef def_return = {"profiler_scan_return", (PyCFunction)(void (*)())on_return, METH_FASTCALL, nullptr};
PyMethodDef def_unwind = {"profiler_scan_unwind", (PyCFunction)(void (*)())on_unwind, METH_FASTCALL, nullptr};
constexpr const char *kToolName = "quor_lumbrel profiler scan";

// The monitoring events' numbers, in the order their callbacks are given.
std::vector<std::pair<long, PyMethodDef *>> monitor_events() {
    nb::object ev = S.monitoring().attr("events");
    auto id = [&](const char *name) { return ql::as_integer<long>(ev.attr(name), name); };
    return {{id("PY_START"), &def_start}, {id("PY_RESUME"), &def_start}, {id("PY_THROW"), &def_throw},
            {id("PY_RETURN"), &def_return}, {id("PY_YIELD"), &def_return}, {id("PY_UNWIND"), &def_unwind}};
}

// Takes the run's events off the monitoring interface and gives the id back.
void detach_monitoring(RunState &run) {
    if (run.tool < 0) return;
    int id = run.tool;
    run.tool = -1;
    if (g_monitored == &run) g_monitored = nullptr;
    PyObject *exc = PyErr_GetRaisedException();
    try {
        nb::handle mon = S.monitoring();
        mon.attr("set_events")(id, 0);
        for (auto &[ev, def] : monitor_events()) mon.attr("register_callback")(id, ev, nb::none());
        if (quor::scanner::tool_held_by(id, kToolName)) mon.attr("free_tool_id")(id);
    } catch (nb::python_error &) {
        PyErr_Clear();
    }
    PyErr_SetRaisedException(exc);
}

// At the gate: the run's events move to the monitoring interface, when an id
// is free (else they stay with the profile hook).
bool attach_monitoring(RunState &run) {
    if (g_monitored || run.thread != PyThreadState_Get()) return false;
    PyObject *exc = PyErr_GetRaisedException();
    try {
        nb::handle mon = S.monitoring();
        // (3 first: the tracer-based scanner keeps 4 between its scans when it can)
        run.tool = quor::scanner::take_tool_id({3, 4}, kToolName);
        if (run.tool < 0) {
            PyErr_SetRaisedException(exc);
            return false;
        }
        long mask = 0;
        for (auto &[ev, def] : monitor_events()) {
            nb::object fn = nb::steal(PyCFunction_New(def, nullptr));
            if (!fn.is_valid()) throw nb::python_error();
            mon.attr("register_callback")(run.tool, ev, fn);
            mask |= ev;
        }
        mon.attr("set_events")(run.tool, mask);
    } catch (nb::python_error &) {
        PyErr_Clear();
        detach_monitoring(run);
        PyErr_SetRaisedException(exc);
        return false;
    }
    g_monitored = &run;
    // The profile hook steps aside; the scanner stays its object.
    PyThreadState *ts = run.thread;
    PyEval_SetProfile(nullptr, nullptr);
    Py_XSETREF(ts->c_profileobj, Py_NewRef(run.self.ptr()));
    PyErr_SetRaisedException(exc);
    return true;
}
#else
bool attach_monitoring(RunState &) { return false; }
void detach_monitoring(RunState &) {}
#endif

// The handler stored under `event` when it is this scanner's own method.
bool own_handler(nb::handle self, nb::handle handlers, const char *event, PyObject *fn, nb::object &out) {
    nb::object h = dict_get(handlers, nb::str(event));
    out = h.is_valid() ? h : nb::object();
    return h.is_valid() && PyMethod_Check(h.ptr()) && PyMethod_GET_SELF(h.ptr()) == self.ptr() &&
           PyMethod_GET_FUNCTION(h.ptr()) == fn;
}

void run(nb::handle self, nb::handle cmd, nb::handle scan_globals, nb::handle scan_locals) {
    auto [code, globals, locals] = quor::scanner::user_script(cmd, scan_globals, scan_locals);
    RunState state;
    state.self = nb::borrow(self);
    state.thread = PyThreadState_Get();
    state.parsers = get(self, N->parser_dict);
    state.functions = get(self, N->user_functions);
    state.skip_none = get(self, N->skip_module_paths).is_none();
    // The fields read at every event are plain instance attributes unless the
    // class (a subclass) defines them.
    PyTypeObject *type = Py_TYPE(self.ptr());
    if (!_PyType_Lookup(type, N->scan_results) && !_PyType_Lookup(type, N->tracked) &&
        (type->tp_dictoffset != 0 || (type->tp_flags & Py_TPFLAGS_MANAGED_DICT))) {
        PyObject *d = PyObject_GenericGetDict(self.ptr(), nullptr);
        if (!d) throw nb::python_error();
        state.fields = nb::steal(d);
        if (!PyDict_CheckExact(d)) state.fields = nb::object();
    }
    nb::object handlers = get(self, N->profiler_handlers);
    state.native_call = own_handler(self, handlers, "call", N->profile_call_fn, state.call_handler);
    state.native_return = own_handler(self, handlers, "return", N->profile_return_fn, state.return_handler);
    // A profile function installed before the scan (a profiler, a debugger)
    // is put back when it ends, however it ends.
    PyThreadState *ts = PyThreadState_Get();
    Py_tracefunc previous = ts->c_profilefunc;
    nb::object previous_obj = nb::borrow(ts->c_profileobj);
    RunState *outer = g_run;
    auto leave = [&] {
        g_run = outer;
        detach_monitoring(state);
        PyObject *exc = PyErr_GetRaisedException();
        PyEval_SetProfile(previous, previous_obj.ptr());
        if (PyErr_Occurred()) PyErr_Clear();
        PyErr_SetRaisedException(exc);
    };
    g_run = &state;
    PyEval_SetProfile(profile_event, self.ptr());
    try {
        quor::scanner::UserCodeRuns running(code);
        ql::builtin("exec")(code, globals, locals);  // the user's script, under the profile hook
    } catch (...) {
        leave();
        throw;
    }
    leave();
}

nb::object scan(nb::handle self, nb::handle cmd, nb::handle scan_globals, nb::handle scan_locals) {
    set(self, N->return_tuple, nb::none());
    nb::object parsers = get(self, N->parser_dict);
    parsers.attr("clear")();
    set(self, N->func_names, nb::dict());
    set(self, N->comprehensions, nb::dict());
    nb::object parser = S.AstParser()();
    parsers["<string>"] = parser;
    parser.attr("parse_source")(cmd);
    nb::object results = S.CodeScannerResult()();
    set(self, N->scan_results, results);
    results.attr("imports") = S.AstParser().attr("get_imports")(cmd);
    get(self, N->user_functions).attr("clear")();
    nb::object me = nb::borrow(self);
    me.attr("run")(cmd, scan_globals, scan_locals);
    me.attr("remove_nameless_states")();
    results.attr("remove_invalid_modelstates")();
    return results;
}

void remove_nameless_states(nb::handle self) {
    nb::object results = get(self, N->scan_results);
    nb::object data = S.AbstractDataState.get();
    for (nb::handle state : results.attr("values"))
        if (isinst(state, data)) state.attr("remove_nameless_parent_states")();
    results.attr("remove_nameless_states")();
}

void init(nb::handle self, nb::handle skip_module_paths, nb::handle user_code_cache) {
    set(self, N->parser_dict, nb::dict());
    set(self, N->func_names, nb::dict());
    set(self, N->comprehensions, nb::dict());
    set(self, N->user_code_cache, user_code_cache.is_none() ? nb::object(nb::dict()) : nb::borrow(user_code_cache));
    set(self, N->skip_module_paths, skip_module_paths);
    nb::tuple data_types = as_tuple(S.DataStateFactory().attr("registered_types")());
    set(self, N->data_types_to_capture, data_types);
    nb::list all = ql::to_list(data_types);
    all.append(S.ClassifierProtocol());
    set(self, N->types_to_capture, as_tuple(all));
    set(self, N->scan_results, S.CodeScannerResult()());
    set(self, N->return_tuple, nb::none());
    set(self, N->user_functions, nb::set());
    set(self, N->fncache, nb::dict());
    nb::dict tracked;
    tracked["fit"] = nb::getattr(self, "_handle_model_fit");
    tracked["predict"] = nb::getattr(self, "_handle_model_predict");
    tracked["evaluate"] = nb::getattr(self, "_handle_model_evaluate");
    set(self, N->tracked, tracked);
    nb::dict handlers;
    handlers["call"] = nb::getattr(self, "profile_call");
    handlers["return"] = nb::getattr(self, "profile_return");
    set(self, N->profiler_handlers, handlers);
    S.AbstractCodeTracer().attr("__init__")(self);
}

PyObject *intern(const char *s) { return PyUnicode_InternFromString(s); }

}  // namespace

QL_MODULE("quor_lumbrel.engine.implementations.scanner.profiler_scanner", m) {
    N = new Names{intern("parser_dict"), intern("user_code_cache"), intern("skip_module_paths"),
                  intern("data_types_to_capture"), intern("types_to_capture"), intern("scan_results"),
                  intern("return_tuple"), intern("user_functions"), intern("fncache"),
                  intern("_tracked_function_handlers"), intern("profiler_handlers"), intern("hasher"), intern("f_lineno"),
                  intern("profiler"), intern("gate_profiler"), intern("__spec__"), intern("origin"),
                  intern("self"), intern("kwargs"), intern("<string>"), intern("main"), intern("<lambda>"),
                  intern("is_user_code"), intern("get_func_name"), intern("line_mappings"), intern("get"),
                  intern("func_stack"), intern("names"), intern("state_name"), intern("parent"),
                  intern("children"), intern("function_name"), intern("function_arguments"), intern("state_id"),
                  intern("add"), intern("anon_return"), intern("Assign"), intern("__dict__"), intern("fit"),
                  intern("predict"), intern("_func_names"), intern("_comprehensions"), intern("y"), intern("__class__")};
    N->object_class = _PyType_Lookup(&PyBaseObject_Type, N->class_);
    // The hash library is part of the scanner's contract: a missing one shows at import, not mid-scan.
    ql::imp("xxhash");
    nb::object base = S.AbstractCodeTracer.get();
    auto any = [](const char *n) { return nb::arg(n).none(); };
    nb::object none = nb::none();
    ql::Class c("ProfilerScannerImplementation", m);
    c.bases({base});
    c.doc("A stand-alone scanner back end: runs the user's text under the interpreter's profiling hook and builds "
          "its states from call and return events alone, into a `CodeScannerResult` as the tracer does.\n\n"
          "Made as ``ProfilerScannerImplementation(skip_module_paths=None, user_code_cache=None)``. Whatever a "
          "handler raises goes into the user's code at the event.");
    c.method("__init__", &init, nb::arg("self"), any("skip_module_paths") = none, any("user_code_cache") = none);
    c.method("scan", &scan, nb::arg("self"), any("cmd"), any("scan_globals") = none, any("scan_locals") = none);
    c.method("run", &run, nb::arg("self"), any("cmd"), any("scan_globals") = none, any("scan_locals") = none,
             "Run the text `cmd` once in `scan_globals` and `scan_locals` under the profiling hook, filling "
             "`scan_results`; an error of the user's code is raised. A profile function set before is put back "
             "afterwards.");
    c.raw_method("gate_profiler", gate_profiler_raw, {{"self"}, {"frame"}, {"event"}, {"arg"}},
                 "The profile function until the user's code starts: installs `profiler` at the first event of "
                 "the user's code and returns itself.");
    c.raw_method("profiler", profiler_raw, {{"self"}, {"frame"}, {"event"}, {"arg"}},
                 "The profile function: hands `frame` and `arg` to the handler of `event` in `profiler_handlers` "
                 "(``call`` and ``return``); other events are ignored.");
    c.method("profile_call", &profile_call, nb::arg("self"), any("frame"), any("argument_list"),
             "At a call event of `frame`: run the model hook of a tracked model method (fit, predict, evaluate), "
             "else capture what a call of the user's code receives.");
    c.method("profile_return", &profile_return, nb::arg("self"), any("frame"), any("return_value"),
             "At a return event of `frame`: record the variable names of its locals and its caller's, and turn "
             "`return_value` (or, for None, the method's own captured `self`) into states when the caller is the "
             "user's code.");
    c.method("remove_nameless_states", &remove_nameless_states, nb::arg("self"),
             quor::scanner::docs::remove_nameless_states);
    c.method("is_user_code", &is_user_code, nb::arg("self"), any("frame"), quor::scanner::docs::is_user_code);
    c.method("_capture_local_variable_names", &capture_local_variable_names, nb::arg("self"), any("frame"));
    c.method("_capture_from_return", &capture_from_return, nb::arg("self"), any("frame"), any("return_value"),
             any("afunction_mapping"));
    c.method("_create_func_stack", &func_stack, nb::arg("self"), any("caller_frame"));
    c.method("_create_hash_from_frame", &hash_from_frame, nb::arg("self"), any("frame"));
    c.method("_make_df_state_from_return", &make_df_state_from_return, nb::arg("self"), any("caller_frame"),
             any("value"), any("unfiltered_parents"), any("afunction_mapping") = none, any("anode") = none);
    c.method("_make_model_state_from_return", &make_model_state_from_return, nb::arg("self"), any("caller_frame"),
             any("value"), any("unfiltered_parents"), any("anode") = none);
    c.method("_capture_from_call", &capture_from_call, nb::arg("self"), any("frame"));
    c.method("_handle_model_fit", &handle_model_fit, nb::arg("self"), any("frame"));
    c.method("_handle_model_predict", &handle_model_predict, nb::arg("self"), any("frame"));
    c.method("_handle_model_evaluate", &handle_model_evaluate, nb::arg("self"), any("frame"));
    c.method("_get_filename_from_frame", &filename_from_frame, nb::arg("self"), any("frame"));
    c.method("_get_code_source", &code_source, nb::arg("self"), any("filepath"));
    c.method("canonic", &canonic, nb::arg("self"), any("filename"),
             "The absolute, case-normalised form of `filename`, kept per scanner; a name in angle brackets is kept "
             "as it is.");
    nb::object cls = c.build();
    m.attr("ProfilerScannerImplementation") = cls;
    nb::object own = cls.attr("__dict__");
    N->profile_call_fn = nb::object(own["profile_call"]).release().ptr();
    N->profile_return_fn = nb::object(own["profile_return"]).release().ptr();
}
