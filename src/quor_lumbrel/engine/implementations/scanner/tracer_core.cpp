// Native tracer: the event handlers the interpreter calls while the scanned
// program runs, and the capture operations they drive.
//
// The run attaches through the interpreter's monitoring interface under a tool
// id of its own: call, resume, return, yield and unwind events everywhere,
// line and jump events only on the user's code objects. Library code answers
// its first call event with DISABLE unless a model hook watches its name, so
// from then on it costs nothing but the C callback of its returns, which are
// judged by their caller without building a frame object. When no tool id is
// free, the C-level trace hook (PyEval_SetTrace, c_trace) takes its place.
// What the statement maps say about a line, the verdict on a file and the
// function stack of a frame position are asked once per scan and kept in
// native tables.
#include "quor_lumbrel/engine/entities/scanner/state_order.h"
#include "tracer_core.h"
#include "quor_lumbrel/engine/entities/scanner/state_factory.h"
#include "ql/checked.h"
#include "ql/args.h"
#include "ql/convert.h"

#include <cctype>
#include <climits>
#include "opcode.h"

namespace quor::scanner {

namespace {
constexpr int ASYNC_FLAGS = CO_COROUTINE | CO_ASYNC_GENERATOR | CO_ITERABLE_COROUTINE;
constexpr int GEN_FLAGS = CO_GENERATOR | ASYNC_FLAGS;
// A returned sequence is looked into up to this many elements per return event.
constexpr Py_ssize_t MAX_EXPANDED_ELEMENTS = 10000;

nb::object fobj(PyFrameObject *f) { return nb::borrow((PyObject *)f); }

nb::object code_of(PyFrameObject *f) { return nb::steal((PyObject *)PyFrame_GetCode(f)); }

// Frames are counted and marked by their interpreter record, which a call
// has from its start: a frame object is built only when a value is to be
// captured or named.
inline const void *frame_key(PyFrameObject *f) {
#ifdef QL_DIRECT_LOCALS
    return ((layout::Frame *)f)->f_frame;
#else
    return f;
#endif
}


// Interned names the event paths look up or compare with, made once on first
// use and kept for the life of the process.
struct Names {
    PyObject *fit, *predict, *dunder_spec, *string_marker, *acquire, *release, *add, *names, *parent, *children,
        *value, *parent_func_mapping, *function_name, *function_arguments, *remove_nameless_parent_states, *state_name,
        *assign;
};
const Names &names() {
    static const Names n{PyUnicode_InternFromString("fit"),       PyUnicode_InternFromString("predict"),
                         PyUnicode_InternFromString("__spec__"),  PyUnicode_InternFromString("<string>"),
                         PyUnicode_InternFromString("acquire"),   PyUnicode_InternFromString("release"),
                         PyUnicode_InternFromString("add"),       PyUnicode_InternFromString("names"),
                         PyUnicode_InternFromString("parent"),    PyUnicode_InternFromString("children"),
                         PyUnicode_InternFromString("value"),     PyUnicode_InternFromString("parent_func_mapping"),
                         PyUnicode_InternFromString("function_name"), PyUnicode_InternFromString("function_arguments"),
                         PyUnicode_InternFromString("remove_nameless_parent_states"),
                         PyUnicode_InternFromString("state_name"), PyUnicode_InternFromString("Assign")};
    return n;
}

// Adds an item to a set-valued attribute of a state or mapping: in place for
// a plain set, else through the attribute's own add.
void add_to(nb::handle owner, PyObject *attr, nb::handle item) {
    nb::object target = nb::steal(PyObject_GetAttr(owner.ptr(), attr));
    if (!target.is_valid()) throw nb::python_error();
    if (PySet_CheckExact(target.ptr())) {
        if (PySet_Add(target.ptr(), item.ptr()) < 0) throw nb::python_error();
        return;
    }
    PyObject *r = PyObject_CallMethodOneArg(target.ptr(), names().add, item.ptr());
    if (!r) throw nb::python_error();
    Py_DECREF(r);
}

nb::object string_marker() { return nb::borrow(names().string_marker); }
// The file name of "<string>" code that is not the scanned text: no
// statement map is ever kept under it.
nb::object outside_marker() {
    static PyObject *name = PyUnicode_InternFromString("<string outside the scanned text>");
    return nb::borrow(name);
}

nb::object kw_call(nb::handle fn, std::initializer_list<std::pair<const char *, nb::handle>> kws) {
    nb::dict d;
    for (auto &kv : kws) d[kv.first] = kv.second;
    PyObject *r = PyObject_Call(fn.ptr(), nb::tuple().ptr(), d.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// Holds a threading lock for a scope.
struct Guard {
    nb::handle lock;
    explicit Guard(nb::handle l) : lock(l) {
        PyObject *r = PyObject_CallMethodNoArgs(lock.ptr(), names().acquire);
        if (!r) throw nb::python_error();
        Py_DECREF(r);
    }
    ~Guard() {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyObject *r = PyObject_CallMethodNoArgs(lock.ptr(), names().release);
        if (!r) PyErr_Clear(); else Py_DECREF(r);
        PyErr_Restore(type, value, tb);
    }
};
}  // namespace


namespace {
Core *g_watch_core = nullptr;  // the tracer whose run owns the dict watcher
int g_watcher_id = -1;
}  // namespace

bool is_secret_name(const std::string &name) {
    // Split into words at underscores, digits and case changes; a word that
    // names a credential marks the whole name.
    static const char *words[] = {"key", "apikey", "token", "secret", "password", "passwd", "pwd", "credential",
                                  "credentials"};
    std::vector<std::string> parts;
    std::string cur;
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (!std::isalpha((unsigned char)c)) {
            if (!cur.empty()) parts.push_back(cur), cur.clear();
            continue;
        }
        if (std::isupper((unsigned char)c) && !cur.empty() && std::islower((unsigned char)cur.back()))
            parts.push_back(cur), cur.clear();
        cur += (char)std::tolower((unsigned char)c);
    }
    if (!cur.empty()) parts.push_back(cur);
    for (auto &p : parts)
        for (const char *w : words)
            if (p == w || (p.size() == std::strlen(w) + 1 && p.back() == 's' && p.compare(0, p.size() - 1, w) == 0))
                return true;
    return false;
}

// ---------------------------------------------------------------- set-up

ql::ModuleState<TracerState> tracer_state("quor_lumbrel.engine.implementations.scanner.tracer_scanner");

void Core::init(nb::handle skip_paths, nb::handle cache) {
    nb::handle threading = tracer_state.threading();

    parser_dict = nb::dict();
    user_code_cache = cache.is_none() ? nb::object(nb::dict()) : nb::borrow(cache);
    skip_module_paths = nb::borrow(skip_paths);
    data_types = nb::tuple(tracer_state.DataStateFactory().attr("registered_types")());
    agent_types = nb::tuple(tracer_state.AgentStateFactory().attr("registered_types")());
    nb::list all;
    for (auto t : data_types) all.append(t);
    for (auto t : agent_types) all.append(t);
    all.append(tracer_state.ClassifierProtocol());
    types_to_capture = nb::tuple(all);
    scan_results = tracer_state.CodeScannerResult()();
    user_functions = nb::set();
    frame_stack_cache = nb::dict();
    user_code_cache_lock = threading.attr("RLock")();
    parser_lock = threading.attr("Lock")();
    loop_vars_lock = threading.attr("Lock")();
    user_functions_lock = threading.attr("Lock")();
    frame_id_index_lock = threading.attr("Lock")();
    frame_stack_cache_lock = threading.attr("Lock")();
    return_tuple_var = tracer_state.ContextVar()("return_tuple_var", nb::arg("default") = nb::none());
    default_base_frame = nb::none();
    unstructured_targets = nb::dict();
    loop_vars = nb::set();
    cmd = nb::none();
}

void Core::reset_native() {
    event_frame = nullptr;
    unwatch_all();
    for (auto &s : line_slots) s = LineSlot{};
    // only the user's code objects carry a statement map and a line table
    for (CodeInfo *ci : mapped_codes) {
        ci->parser = nb::object();
        ci->line_cache.clear();
        ci->mapped = false;
    }
    mapped_codes.clear();
    forget_string_codes();
    files.clear();
    node_info.clear();
    tuple_leaves.clear();
    frame_id_index.clear();
    stacks.clear();
    named.clear();
    obj_versions.clear();
    names_alive.clear();
    result_version++;
    names_version++;
    agents_possible = false;
    frames.clear();
}

// What a library code object's file is and whether it is the user's stays
// true for the tracer's life; "<string>" code objects are judged per run (by
// the run's code tree and namespace), so their facts are dropped.
void Core::forget_string_codes() {
    for (auto &s : code_slots) s = CodeSlot{};
    if (string_codes.empty()) return;
    std::erase_if(mapped_codes, [](CodeInfo *ci) { return ci->string_code; });
    for (PyObject *code : string_codes) {
        auto it = codes.find(code);
        if (it == codes.end()) continue;
        unlink_code(it->second);
        codes.erase(it);
    }
    string_codes.clear();
}

namespace {
// The interpreter's per-code slot where a code object points at its facts:
// one index for the process, asked for once.
Py_ssize_t code_extra_index() {
    static Py_ssize_t index = PyUnstable_Eval_RequestCodeExtraIndex(nullptr);
    return index;
}
}  // namespace

// Points the code object at its facts, so that a lookup needs no hashing. The
// slot is shared by every tracer: each checks that the facts are its own, and
// takes its pointer back before the facts go.
void Core::link_code(CodeInfo &ci) {
    ci.owner = this;
    Py_ssize_t index = code_extra_index();
    if (index >= 0 && PyUnstable_Code_SetExtra(ci.code.ptr(), index, &ci) < 0) PyErr_Clear();
}

void Core::unlink_code(CodeInfo &ci) {
    Py_ssize_t index = code_extra_index();
    void *p = nullptr;
    if (index < 0 || !ci.code.is_valid()) return;
    if (PyUnstable_Code_GetExtra(ci.code.ptr(), index, &p) < 0) {
        PyErr_Clear();
        return;
    }
    if (p == &ci && PyUnstable_Code_SetExtra(ci.code.ptr(), index, nullptr) < 0) PyErr_Clear();
}

CodeInfo *Core::linked_code(PyObject *code) {
    Py_ssize_t index = code_extra_index();
    void *p = nullptr;
    if (index < 0 || PyUnstable_Code_GetExtra(code, index, &p) < 0) {
        PyErr_Clear();
        return nullptr;
    }
    CodeInfo *ci = (CodeInfo *)p;
    return ci && ci->owner == this ? ci : nullptr;
}

void forget_monitor_core(Core *c);  // with the monitoring attachment below

Core::~Core() {
    // first, also while the interpreter shuts down: the pause's start events
    // may still come and must not reach a core that is gone
    forget_monitor_core(this);
    if (!Py_IsInitialized()) return;
    for (auto &kv : codes) unlink_code(kv.second);
    // the types' weak references go first: no callback may reach a core that is going
    watched_types.clear();
    type_watches.clear();
}

// The run's code: the module code of the scanned text (a tuple of the
// module codes of its parts) and every code object nested in it (functions,
// classes, comprehensions, lambdas), and the namespace it runs in.
void Core::set_scan_code(nb::handle parts, nb::handle globals) {
    forget_string_codes();
    scan_code_set.clear();
    scan_parts.clear();
    scan_first_part = nullptr;
    carried.reset(nullptr);
    scan_code_root = nb::borrow(parts);
    scan_ns = nb::borrow(globals);
    std::vector<PyObject *> todo;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(parts.ptr()); ++i) todo.push_back(PyTuple_GET_ITEM(parts.ptr(), i));  // ql: checked
    if (todo.size() > 1) {
        scan_parts.insert(todo.begin(), todo.end());
        scan_first_part = todo.front();
    }
    while (!todo.empty()) {
        PyObject *c = todo.back();
        todo.pop_back();
        if (!PyCode_Check(c) || !scan_code_set.insert(c).second) continue;
        PyObject *consts = ((PyCodeObject *)c)->co_consts;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts); ++i) todo.push_back(PyTuple_GET_ITEM(consts, i));  // ql: checked
    }
}

void Core::log_failure(const char *what) {
    // Called with a Python error set: log it with its traceback and clear it.
    nb::object type, value, tb;
    {
        PyObject *t, *v, *b;
        PyErr_Fetch(&t, &v, &b);
        PyErr_NormalizeException(&t, &v, &b);
        if (b && v) PyException_SetTraceback(v, b);
        type = nb::steal(t), value = nb::steal(v), tb = nb::steal(b);
    }
    try {
        if (logger.is_valid())
            logger.attr("warning")("%s failed and was skipped: %r", what, value,
                                   nb::arg("exc_info") = value);
    } catch (nb::python_error &) {
        PyErr_Clear();
    }
}

// The value of a local variable, or a null object when the frame has none.
nb::object Core::get_local(PyFrameObject *f, const char *name) {
    CodeInfo &ci = code_info(f);
    if (ci.optimized) {
        // Asking for a name the code does not have would build a NameError.
        if (std::strcmp(name, "self") == 0 ? !ci.has_self
            : std::strcmp(name, "kwargs") == 0 ? !ci.has_kwargs
            : std::find(ci.local_names.begin(), ci.local_names.end(), name) == ci.local_names.end())
            return nb::object();
        PyObject *v = PyFrame_GetVarString(f, name);
        if (!v) {
            if (PyErr_ExceptionMatches(PyExc_NameError)) {
                PyErr_Clear();
                return nb::object();
            }
            throw nb::python_error();
        }
        return nb::steal(v);
    }
    nb::object locals = nb::steal(PyFrame_GetLocals(f));
    if (!locals.is_valid()) throw nb::python_error();
    PyObject *v = nullptr;
    if (PyMapping_GetOptionalItemString(locals.ptr(), name, &v) < 0) throw nb::python_error();
    return v ? nb::steal(v) : nb::object();
}

// The frame's current line. The interpreter finds it by walking the code's
// whole line table, which grows with the script; a code object's table of
// lines per instruction is read once, so this stays constant per call.
int Core::line_of(PyFrameObject *f) {
#ifdef QL_DIRECT_LOCALS
    auto *fr = (layout::Frame *)f;
    if (fr->f_lineno) return fr->f_lineno;
    int lasti = PyFrame_GetLasti(f);
    if (lasti >= 0) {
        CodeInfo &ci = code_info(f);
        build_stores(ci);
        size_t unit = (size_t)lasti / 2;
        if (unit < ci.unit_lines.size() && ci.unit_lines[unit] >= 0) return ci.unit_lines[unit];
    }
#endif
    return PyFrame_GetLineNumber(f);
}

Core::LinePin::LinePin(Core &c, PyFrameObject *f) {
#ifdef QL_DIRECT_LOCALS
    auto *fr = (layout::Frame *)f;
    if (fr->f_lineno == 0) {
        frame = f;
        fr->f_lineno = c.line_of(f);
    }
#endif
}

Core::LinePin::~LinePin() {
#ifdef QL_DIRECT_LOCALS
    if (frame) ((layout::Frame *)frame)->f_lineno = 0;
#endif
}

// The value of a variable of the frame by name, or a null object when the
// frame has no such bound variable. Reads the frame in place: no locals
// mapping is built for a function frame.
nb::object Core::local_value(PyFrameObject *f, PyObject *name) {
    CodeInfo &ci = code_info(f);
#ifdef QL_DIRECT_LOCALS
    auto *fr = (layout::Frame *)f;
    layout::InterpFrame *itf = fr->f_frame;
    if (ci.optimized && itf && (PyObject *)itf->f_executable == ci.code.ptr()) {
        for (int i = 0; i < ci.nlocalsplus; ++i) {
            PyObject *n = PyTuple_GET_ITEM(ci.localsplus_names, i);  // ql: checked
            if (n != name && PyUnicode_Compare(n, name) != 0) continue;
            char kind = ci.localsplus_kinds[i];
            if (kind & layout::FAST_HIDDEN) continue;
            PyObject *v = itf->localsplus[i];
            if (v && (kind & (layout::FAST_CELL | layout::FAST_FREE)) && PyCell_Check(v)) v = PyCell_GET(v);
            return v ? nb::borrow(v) : nb::object();
        }
        if (fr->f_extra_locals && PyDict_Check(fr->f_extra_locals)) {
            PyObject *v = PyDict_GetItemWithError(fr->f_extra_locals, name);
            if (!v && PyErr_Occurred()) throw nb::python_error();
            return v ? nb::borrow(v) : nb::object();
        }
        return nb::object();
    }
#endif
    nb::object locals = nb::steal(PyFrame_GetLocals(f));
    if (!locals.is_valid()) throw nb::python_error();
    PyObject *v = nullptr;
    if (PyMapping_GetOptionalItem(locals.ptr(), name, &v) < 0) throw nb::python_error();
    return v ? nb::steal(v) : nb::object();
}

// Keeps the data-state names up to date as this tracer stores a state or
// gives one a name, so the set is not rebuilt from the whole result.
void Core::note_data_names(nb::handle state, nb::handle name) {
    if (!df_names.is_valid() || df_names_stamp != names_version) return;  // rebuilt on next use
    int data = PyObject_IsInstance(state.ptr(), tracer_state.AbstractDataState().ptr());
    if (data < 0) throw nb::python_error();
    if (!data) return;
    if (name.is_valid()) {
        if (PySet_Add(df_names.ptr(), name.ptr()) < 0) throw nb::python_error();
        return;
    }
    for (nb::handle n : state.attr("names"))
        if (PySet_Add(df_names.ptr(), n.ptr()) < 0) throw nb::python_error();
}

nb::object Core::data_state_names() {
    if (!df_names.is_valid() || df_names_stamp != names_version) {
        df_names = nb::steal(PySet_New(scan_results.attr("list_dataframes")().ptr()));
        if (!df_names.is_valid()) throw nb::python_error();
        df_names_stamp = names_version;
    }
    return df_names;
}

// ---------------------------------------------------------------- type tests

void Core::watch_type(PyTypeObject *t) {
    // static types live as long as the interpreter
    if (!(t->tp_flags & Py_TPFLAGS_HEAPTYPE) || type_watches.count(t)) return;
    if (!type_gone.is_valid())
        type_gone = nb::cpp_function([this](nb::handle ref) {
            // runs while the type is freed, from wherever that happens: no Python code, no errors
            auto it = watched_types.find(ref.ptr());
            if (it != watched_types.end()) forget_type(it->second);
        });
    PyObject *ref = PyWeakref_NewRef((PyObject *)t, type_gone.ptr());
    if (!ref) {
        PyErr_Clear();
        types_alive.push_back(nb::borrow((PyObject *)t));
        type_watches.emplace(t, nb::object());
        return;
    }
    watched_types.emplace(ref, t);
    type_watches.emplace(t, nb::steal(ref));
}

void Core::forget_type(PyTypeObject *t) {
    data_type_cache.erase(t);
    agent_type_cache.erase(t);
    proto_type_cache.erase(t);
    size_t slot = ((uintptr_t)t >> 4) & 1023;
    if (kind_slots[slot].type == t) kind_slots[slot] = KindSlot{};
    if (type_slots[slot].type == t) type_slots[slot] = TypeSlot{};
    auto it = type_watches.find(t);
    if (it == type_watches.end()) return;
    nb::object ref = std::move(it->second);  // released after both maps forgot it
    type_watches.erase(it);
    if (ref.is_valid()) watched_types.erase(ref.ptr());
}

static int cached_isinstance(Core &c, std::unordered_map<PyTypeObject *, int> &cache, PyObject *v, nb::handle types) {
    PyTypeObject *t = Py_TYPE(v);
    auto it = cache.find(t);
    if (it != cache.end()) return it->second;
    int r = PyObject_IsInstance(v, types.ptr());
    if (r < 0) throw nb::python_error();
    cache.emplace(t, r);
    c.watch_type(t);
    return r;
}

// Optional libraries register their state types once they are loaded, which
// may be by the scanned program itself: a type not met before re-reads the
// factories' lists (they only grow), so their values are captured too.
static void refresh_capture_types(Core &c) {
    nb::tuple data = nb::tuple(tracer_state.DataStateFactory().attr("registered_types")());
    nb::tuple agents = nb::tuple(tracer_state.AgentStateFactory().attr("registered_types")());
    if (nb::len(data) == nb::len(c.data_types) && nb::len(agents) == nb::len(c.agent_types)) return;
    c.data_types = data;
    c.agent_types = agents;
    nb::list all;
    for (auto t : data) all.append(t);
    for (auto t : agents) all.append(t);
    all.append(tracer_state.ClassifierProtocol());
    c.types_to_capture = nb::tuple(all);
    c.data_type_cache.clear();
    c.agent_type_cache.clear();
    // the per-type slots in front of those caches answer from the old lists
    for (auto &s : c.kind_slots) s = Core::KindSlot{};
    for (auto &s : c.type_slots) s = Core::TypeSlot{};
}

// Whether v is of one of the registered kinds: answered from the per-type slot,
// else from the per-type cache (refreshed once the registrations changed).
bool Core::is_of_kind(PyObject *v, int8_t KindSlot::*answer, std::unordered_map<PyTypeObject *, int> Core::*cache,
                      nb::object Core::*types) {
    KindSlot &s = kind_slot(Py_TYPE(v));
    if (s.*answer >= 0) return s.*answer;
    if ((this->*cache).find(Py_TYPE(v)) == (this->*cache).end()) refresh_capture_types(*this);
    int r = cached_isinstance(*this, this->*cache, v, this->*types);
    kind_slot(Py_TYPE(v)).*answer = (int8_t)r;
    return r;
}
bool Core::is_data(PyObject *v) { return is_of_kind(v, &KindSlot::data, &Core::data_type_cache, &Core::data_types); }
bool Core::is_agent(PyObject *v) {
    return is_of_kind(v, &KindSlot::agent, &Core::agent_type_cache, &Core::agent_types);
}

#ifdef QL_DIRECT_DICT
// Whether an instance whose attributes all sit inline (no dict of its own made)
// has a value under one of the names; -1 when that cannot be told this way.
int inline_attribute(PyObject *v, PyTypeObject *t, PyObject *a, PyObject *b) {
    if ((t->tp_flags & (Py_TPFLAGS_INLINE_VALUES | Py_TPFLAGS_HEAPTYPE)) != (Py_TPFLAGS_INLINE_VALUES | Py_TPFLAGS_HEAPTYPE))
        return -1;
    if (((PyObject **)v)[layout::MANAGED_DICT_WORD]) return -1;
    auto *values = (const layout::DictValues *)((const char *)v + t->tp_basicsize);
    auto *keys = (const layout::DictKeys *)((PyHeapTypeObject *)t)->ht_cached_keys;
    if (!values->valid || !keys) return -1;
    auto *e = (const layout::UnicodeEntry *)(keys->dk_indices + ((size_t)1 << keys->dk_log2_index_bytes));
    Py_ssize_t n = std::min<Py_ssize_t>(keys->dk_nentries, values->capacity);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *k = e[i].me_key;
        if (!k || !values->values[i] || !PyUnicode_Check(k)) continue;
        for (PyObject *name : {a, b}) {
            if (!name) continue;
            if (k == name) return 1;
            // two interned texts are equal only as one object
            if (PyUnicode_CHECK_INTERNED(k) && PyUnicode_CHECK_INTERNED(name)) continue;
            if (PyUnicode_GET_LENGTH(k) == PyUnicode_GET_LENGTH(name) && PyUnicode_Compare(k, name) == 0) return 1;
        }
    }
    return 0;
}

// The layout read above is this interpreter's: proved once on an instance
// of a class made here, else never used.
bool inline_attributes_readable() {
    static int known = -1;
    if (known >= 0) return known;
    known = 0;
    try {
        nb::object cls = nb::borrow((PyObject *)&PyType_Type)(nb::str("InlineProbe"), nb::tuple(), nb::dict());
        nb::object inst = cls();
        nb::str x("x"), y("y"), z("z");
        inst.attr("x") = nb::int_(1);
        inst.attr("y") = nb::int_(2);
        PyTypeObject *t = (PyTypeObject *)cls.ptr();
        bool ok = inline_attribute(inst.ptr(), t, x.ptr(), nullptr) == 1 &&
                  inline_attribute(inst.ptr(), t, y.ptr(), nullptr) == 1 &&
                  inline_attribute(inst.ptr(), t, z.ptr(), nullptr) == 0;
        nb::object other = cls();
        other.attr("y") = nb::int_(3);
        ok = ok && inline_attribute(other.ptr(), t, x.ptr(), nullptr) == 0 &&
             inline_attribute(other.ptr(), t, y.ptr(), nullptr) == 1;
        nb::delattr(other, "y");
        ok = ok && inline_attribute(other.ptr(), t, y.ptr(), nullptr) == 0;
        known = ok;
    } catch (nb::python_error &) {
        PyErr_Clear();
    }
    return known;
}
#endif

bool Core::is_classifier(PyObject *v) {
    // The protocol asks for the attributes fit and predict. An object that
    // lacks one of them both on its type and in its own attribute dict is no
    // model; that answer comes from a per-type table and one dict probe.
    // Everything else (models, classes) asks the protocol itself.
    PyObject *s_fit = names().fit, *s_predict = names().predict;
    if (PyType_Check(v)) {
        int r = PyObject_IsInstance(v, tracer_state.ClassifierProtocol().ptr());
        if (r < 0) throw nb::python_error();
        return r;
    }
    PyTypeObject *t = Py_TYPE(v);
    KindSlot &ks = kind_slot(t);
    auto it = ks.proto >= 0 ? proto_type_cache.end() : proto_type_cache.find(t);
    int verdict;  // bit 0: type has fit, bit 1: type has predict, bit 2: instances have a dict
    if (ks.proto >= 0) {
        verdict = ks.proto;
    } else if (it != proto_type_cache.end()) {
        verdict = ks.proto = (int8_t)it->second;
    } else {
        verdict = (_PyType_Lookup(t, s_fit) ? 1 : 0) | (_PyType_Lookup(t, s_predict) ? 2 : 0);
        if (t->tp_dictoffset != 0 || (t->tp_flags & Py_TPFLAGS_MANAGED_DICT)) verdict |= 4;
        proto_type_cache.emplace(t, verdict);
        watch_type(t);
        ks.proto = (int8_t)verdict;
    }
    if ((verdict & 3) != 3) {
        if (!(verdict & 4)) return false;
        if (t->tp_getattro == PyObject_GenericGetAttr) {
#ifdef QL_DIRECT_DICT
            // most instances keep their few attributes inline: read there
            if (inline_attributes_readable() &&
                inline_attribute(v, t, (verdict & 1) ? nullptr : s_fit, (verdict & 2) ? nullptr : s_predict) == 0)
                return false;
#endif
            // The type lacks the attribute and looks attributes up the plain
            // way, so only the instance's own values can hold it: asked in
            // place, without building the instance's dict or an error.
            for (PyObject *name : {s_fit, s_predict}) {
                if ((name == s_fit ? verdict & 1 : verdict & 2)) continue;
                PyObject *found = nullptr;
                if (PyObject_GetOptionalAttr(v, name, &found) < 0) throw nb::python_error();
                if (!found) return false;
                Py_DECREF(found);
            }
        }
        PyObject *d = PyObject_GenericGetDict(v, nullptr);
        if (!d) {
            PyErr_Clear();
            return false;
        }
        nb::object own = nb::steal(d);
        bool fit_ok = (verdict & 1) || ql::contains(own, s_fit);
        bool predict_ok = (verdict & 2) || ql::contains(own, s_predict);
        if (!fit_ok || !predict_ok) return false;
    }
    int r = PyObject_IsInstance(v, tracer_state.ClassifierProtocol().ptr());
    if (r < 0) throw nb::python_error();
    return r;
}

bool Core::is_capture(PyObject *v) { return is_data(v) || is_agent(v) || is_classifier(v); }

// ---------------------------------------------------------------- frames and files

CodeInfo &Core::code_info_slow(PyFrameObject *frame) {
#ifdef QL_DIRECT_LOCALS
    // the frame holds its code; no reference is needed to look at it
    PyCodeObject *code = (PyCodeObject *)((layout::Frame *)frame)->f_frame->f_executable;
#else
    PyCodeObject *code = PyFrame_GetCode(frame);
    Py_DECREF(code);
#endif
    return code_info_of((PyObject *)code);
}

// The facts of a code object, learnt from the code alone: a return event of
// code whose start this run never saw (a start answered with DISABLE in an
// earlier run) is judged without building its frame object.
CodeInfo &Core::code_info_of(PyObject *code_obj) {
    PyCodeObject *code = (PyCodeObject *)code_obj;
    CodeSlot &slot = code_slots[((uintptr_t)code >> 4) & 511];
    if (slot.code == (PyObject *)code) return *slot.info;
    CodeInfo *known = linked_code((PyObject *)code);
    if (!known) {
        auto it = codes.find((PyObject *)code);
        if (it != codes.end()) {
            known = &it->second;
            link_code(*known);
        }
    }
    if (known) {
        slot.code = (PyObject *)code;
        slot.info = known;
        return *known;
    }
    Py_INCREF(code);
    CodeInfo ci;
    ci.code = nb::steal((PyObject *)code);
    ci.string_code = PyUnicode_CompareWithASCIIString(code->co_filename, "<string>") == 0;
    ci.in_scan = ci.string_code && scan_code_set.count((PyObject *)code) > 0;
    ci.text_part = ci.in_scan && scan_parts.count((PyObject *)code) > 0;
    ci.later_part = ci.text_part && (PyObject *)code != scan_first_part;
    ci.line_base = code->co_firstlineno;
    ci.is_lambda = PyUnicode_CompareWithASCIIString(code->co_name, "<lambda>") == 0;
    ci.is_async = code->co_flags & ASYNC_FLAGS;
    ci.is_gen = code->co_flags & GEN_FLAGS;
    ci.optimized = code->co_flags & CO_OPTIMIZED;
    if (ci.optimized)
        for (const char *attr : {"co_varnames", "co_cellvars", "co_freevars"})
            for (nb::handle n : ci.code.attr(attr)) ci.local_names.push_back(nb::cast<std::string>(n));
    for (auto &n : ci.local_names) {
        if (n == "self") ci.has_self = true;
        if (n == "kwargs") ci.has_kwargs = true;
    }
    ci.localsplus_names = code->co_localsplusnames;
    ci.localsplus_kinds = PyBytes_AS_STRING(code->co_localspluskinds);
    ci.nlocalsplus = code->co_nlocalsplus;
    if (ci.optimized)
        for (int i = 0; i < ci.nlocalsplus; ++i) {
            PyObject *n = PyTuple_GET_ITEM(ci.localsplus_names, i);  // ql: checked
            if (ci.self_slot < 0 && PyUnicode_CompareWithASCIIString(n, "self") == 0) ci.self_slot = i;
            if (ci.kwargs_slot < 0 && PyUnicode_CompareWithASCIIString(n, "kwargs") == 0) ci.kwargs_slot = i;
        }
    // the file of code not named "<string>" is its canonical co_filename
    if (!ci.string_code) ci.filename = tracer_state.FrameUtils().attr("canonic")(nb::handle(code->co_filename));
    CodeInfo &stored = codes.emplace((PyObject *)code, std::move(ci)).first->second;
    link_code(stored);
    if (stored.string_code) string_codes.push_back((PyObject *)code);
    slot.code = (PyObject *)code;
    slot.info = &stored;
    return stored;
}

nb::object Core::filename(PyFrameObject *frame) {
    CodeInfo &ci = code_info(frame);
    if (!ci.string_code) return ci.filename;
    if (scan_ns.is_valid()) {
        // During a run the scanned text's own code is the text of the
        // "<string>" statement map, whatever its namespace's `__spec__` says
        // (a notebook started from a module keeps its cells' maps). Other
        // "<string>" code (a function an earlier cell defined, methods
        // generated at run time) is not that text: its lines are never read
        // against the text's statements.
        if (!ci.in_scan) return outside_marker();
#ifdef QL_DIRECT_LOCALS
        if (((layout::Frame *)frame)->f_frame) ci.plain_globals = ((layout::Frame *)frame)->f_frame->f_globals;
#endif
        return string_marker();
    }
    // The scanned text: its name is "<string>" unless its namespace carries a `__spec__`.
#ifdef QL_DIRECT_LOCALS
    PyObject *g = ((layout::Frame *)frame)->f_frame ? ((layout::Frame *)frame)->f_frame->f_globals : nullptr;
    if (g && g == ci.plain_globals) return string_marker();
#endif
    nb::object globals = nb::steal(PyFrame_GetGlobals(frame));
    PyObject *s_spec = names().dunder_spec;
    PyObject *spec = PyDict_Check(globals.ptr()) ? PyDict_GetItemWithError(globals.ptr(), s_spec) : nullptr;
    if (!spec && PyErr_Occurred()) throw nb::python_error();
    if (!spec || spec == Py_None) {
        ci.plain_globals = globals.ptr();  // the scan's namespace lives as long as the run
        return string_marker();
    }
    return tracer_state.FrameUtils().attr("get_filename_from_frame")(fobj(frame));
}

nb::object Core::back(PyFrameObject *frame) {
    CodeInfo &ci = code_info(frame);
    if (ci.is_async) return tracer_state.FrameUtils().attr("get_back_frame")(fobj(frame), default_base_frame);
    PyFrameObject *b = PyFrame_GetBack(frame);
    return b ? nb::steal((PyObject *)b) : nb::none();
}

static bool has_dir_prefix(const std::string &name, const std::string &prefix) {
    // A prefix counts only at a path boundary: "/usr/lib" covers "/usr/lib/x.py"
    // but not "/usr/library/x.py".
    if (prefix.empty() || name.compare(0, prefix.size(), prefix) != 0) return false;
    if (name.size() == prefix.size()) return true;
    return prefix.back() == '/' || name[prefix.size()] == '/';
}

bool Core::is_user_code_slow(PyFrameObject *frame) {
    if (skip_module_paths.is_none()) return true;
    CodeInfo &ci = code_info(frame);
    nb::object name = filename(frame);
    if (ci.string_code && PyUnicode_CompareWithASCIIString(name.ptr(), "<string>") == 0) return true;
    bool verdict = file_is_user(name);
    if (!ci.string_code) ci.user = verdict;
    return verdict;
}

// A file name's UTF-8 text. A name holding a lone surrogate (compiled from a
// name that was never valid text) has no UTF-8 form: its surrogates are kept
// as their own three bytes, which no valid name contains, so the name still
// compares as itself and under no library path.
static std::string name_text(nb::handle name) {
    Py_ssize_t size = 0;
    if (const char *text = PyUnicode_AsUTF8AndSize(name.ptr(), &size)) return std::string(text, (size_t)size);
    PyErr_Clear();
    nb::object bytes = nb::steal(PyUnicode_AsEncodedString(name.ptr(), "utf-8", "surrogatepass"));
    if (!bytes.is_valid()) throw nb::python_error();
    return std::string(PyBytes_AS_STRING(bytes.ptr()), (size_t)PyBytes_GET_SIZE(bytes.ptr()));
}

// Whether code of this (canonical) file is the user's: the scanned text and
// its script are, wherever they live; files under a library path, frozen
// modules and temporary files are not.
bool Core::file_is_user(nb::handle name) {
    if (skip_module_paths.is_none()) return true;
    std::string n = name_text(name);
    if (n == "<string>" || std::find(scanned_files.begin(), scanned_files.end(), n) != scanned_files.end())
        return true;
    Guard g(user_code_cache_lock);
    PyObject *v = PyDict_GetItemWithError(user_code_cache.ptr(), name.ptr());
    if (v) return ql::truth(v);
    if (PyErr_Occurred()) throw nb::python_error();
    bool verdict = true;
    if (n.rfind("<frozen", 0) == 0 || has_dir_prefix(n, "/tmp")) verdict = false;
    else
        for (nb::handle p : skip_module_paths)
            if (has_dir_prefix(n, name_text(nb::str(p)))) { verdict = false; break; }
    if (PyDict_SetItem(user_code_cache.ptr(), name.ptr(), verdict ? Py_True : Py_False) < 0) throw nb::python_error();
    return verdict;
}

nb::object Core::parser_for(nb::handle file) {
    PyObject *p = PyDict_GetItemWithError(parser_dict.ptr(), file.ptr());
    if (!p && PyErr_Occurred()) throw nb::python_error();
    return p ? nb::borrow(p) : nb::none();
}

nb::object Core::get_or_create_parser(nb::handle file) {
    nb::object p = parser_for(file);
    if (!p.is_none()) return p;
    Guard g(parser_lock);
    p = parser_for(file);
    if (!p.is_none()) return p;
    nb::object parser = tracer_state.AstParser()();
    parser.attr("parse_source")(tracer_state.FrameUtils().attr("get_code_source")(file));
    parser_dict[file] = parser;
    return parser;
}

LineInfo &Core::line_info_fill(nb::handle parser, int line) {
    LineSlot &slot = line_slots[(((uintptr_t)parser.ptr() >> 4) * 31 + (uintptr_t)line) & 1023];
    LineInfo &li = line_info_slow(parser, line);
    slot.parser = parser.ptr();
    slot.line = line;
    slot.info = &li;
    return li;
}

LineInfo &Core::line_info_slow(nb::handle parser, int line) {
    auto fit = files.find(parser.ptr());
    if (fit == files.end()) {
        FileLines fl;
        fl.parser = nb::borrow(parser);
        fit = files.emplace(parser.ptr(), std::move(fl)).first;
    }
    auto &lines = fit->second.lines;
    auto it = lines.find(line);
    if (it == lines.end()) {
        LineInfo li;
        nb::object mappings = parser.attr("line_mappings");
        nb::object key = nb::int_(line);
        PyObject *node = PyDict_Check(mappings.ptr()) ? PyDict_GetItemWithError(mappings.ptr(), key.ptr())
                                                      : nullptr;
        if (!PyDict_Check(mappings.ptr())) {
            li.node = mappings.attr("get")(key);
        } else {
            if (!node && PyErr_Occurred()) throw nb::python_error();
            li.node = node ? nb::borrow(node) : nb::none();
        }
        if (text_parser.is_valid() && parser.ptr() == text_parser.ptr() && node && text_nodes.count(node)) {
            auto t = text_lines.find(line);
            if (t != text_lines.end() && t->second.node == node) {
                const TextLine &k = t->second;
                li.listcomp = k.listcomp;
                li.func_known = k.func_known;
                li.func_name = k.func_name;
                li.loops_known = k.loops_known;
                li.loops = k.loops;
                li.loop_pairs_known = k.loop_pairs_known;
                li.loop_pairs = k.loop_pairs;
            }
        }
        it = lines.emplace(line, std::move(li)).first;
    }
    return it->second;
}

void Core::keep_text_lines() {
    if (!text_parser.is_valid()) return;
    auto fit = files.find(text_parser.ptr());
    if (fit == files.end()) return;
    for (auto &[line, li] : fit->second.lines) {
        if (!li.node.is_valid() || !text_nodes.count(li.node.ptr())) continue;
        TextLine &k = text_lines[line];
        if (k.node != li.node.ptr()) k = TextLine{li.node.ptr()};
        if (li.listcomp >= 0) k.listcomp = li.listcomp;
        if (li.func_known && !k.func_known) {
            k.func_known = true;
            k.func_name = li.func_name;
        }
        if (li.loops_known && !k.loops_known) {
            k.loops_known = true;
            k.loops = li.loops;
        }
        if (li.loop_pairs_known && !k.loop_pairs_known) {
            k.loop_pairs_known = true;
            k.loop_pairs = li.loop_pairs;
        }
    }
}

bool Core::is_listcomp(nb::handle parser, LineInfo &li) {
    if (li.listcomp < 0) li.listcomp = li.node.is_none() ? 0 : ql::truth(parser.attr("is_list_comprehension")(li.node));
    return li.listcomp;
}

const std::string &Core::func_name_of(nb::handle parser, LineInfo &li, int line) {
    if (!li.func_known) {
        li.func_name = nb::cast<std::string>(parser.attr("get_func_name")(line));
        li.func_known = true;
    }
    return li.func_name;
}

const std::vector<std::string> &Core::loops_of(nb::handle parser, LineInfo &li) {
    if (!li.loops_known) {
        if (!li.node.is_none()) {
            for (nb::handle loop : tracer_state.AstParser().attr("find_all_enclosing_loop_astroid")(li.node)) {
                std::string text = nb::cast<std::string>(loop.attr("as_string")());
                auto nl = text.find('\n');
                if (nl != std::string::npos) text = text.substr(0, nl);
                li.loops.push_back(text + ",#" + ql::text(loop.attr("lineno")));
            }
        }
        li.loops_known = true;
    }
    return li.loops;
}

nb::object Core::parse_info(nb::handle node) {
    auto it = node_info.find(node.ptr());
    if (it != node_info.end()) return it->second;
    // A statement of the kept map was answered by an earlier scan of the same text.
    bool kept = text_nodes.count(node.ptr()) > 0;
    if (kept) {
        auto k = text_node_info.find(node.ptr());
        if (k != text_node_info.end()) return node_info.emplace(node.ptr(), k->second).first->second;
    }
    nb::object parser = parser_for(string_marker());
    if (parser.is_none()) parser = tracer_state.AstParser()();
    nb::object info = parser.attr("parse_node_info")(node);
    // keep the statement alive with its answer; whether it assigns a tuple of
    // returned values element by element is asked with it, and the text of a
    // returned expression that no name receives (the name its state gets)
    nb::object targets = info[1];
    nb::object returned_text = nb::none();
    if (ql::contains(targets, "anon_return") && nb::isinstance(node, tracer_state.Return())) {
        nb::object rvnode = node.attr("value");
        if (!rvnode.is_none()) returned_text = rvnode.attr("as_string")();
    }
    nb::object entry = nb::make_tuple(info[0], targets, node, tracer_state.AstParser().attr("is_tuple_return")(node),
                                      returned_text);
    if (kept) text_node_info.emplace(node.ptr(), entry);
    return node_info.emplace(node.ptr(), entry).first->second;
}



template <typename F>
void Core::for_each_local(PyFrameObject *frame, F &&f) {
    CodeInfo &ci = code_info(frame);
#ifdef QL_DIRECT_LOCALS
    if (ci.optimized) {
        auto *fr = (layout::Frame *)frame;
        layout::InterpFrame *itf = fr->f_frame;
        if (itf && (PyObject *)itf->f_executable == ci.code.ptr()) {
            for (int i = 0; i < ci.nlocalsplus; ++i) {
                char kind = ci.localsplus_kinds[i];
                if (kind & layout::FAST_HIDDEN) continue;
                PyObject *v = itf->localsplus[i];
                if (!v) continue;
                if ((kind & (layout::FAST_CELL | layout::FAST_FREE)) && PyCell_Check(v)) {
                    v = PyCell_GET(v);
                    if (!v) continue;
                }
                if (!f(PyTuple_GET_ITEM(ci.localsplus_names, i), v)) return;  // ql: checked
            }
            if (fr->f_extra_locals && PyDict_Check(fr->f_extra_locals)) {
                Py_ssize_t pos = 0;
                PyObject *k, *v;
                while (PyDict_Next(fr->f_extra_locals, &pos, &k, &v))
                    if (!f(k, v)) return;
            }
            return;
        }
    }
#endif
    nb::object locals = nb::steal(PyFrame_GetLocals(frame));
    if (!locals.is_valid()) throw nb::python_error();
    if (PyDict_CheckExact(locals.ptr())) {
        PyObject *d = locals.ptr();
        if (g_watcher_id < 0) g_watcher_id = PyDict_AddWatcher(&Core::dict_event);
        // The watcher serves the trace hook, whose line events walk the
        // namespace; under the monitoring interface nothing walks it per line.
        if (tool_id < 0 && g_watcher_id >= 0 && (g_watch_core == this || g_watch_core == nullptr)) {
            g_watch_core = this;
            Watched *wp;
            if (d == last_watched_dict) {
                wp = last_watched;
            } else {
                auto it = watched.find(d);
                if (it == watched.end()) {
                    if (PyDict_Watch(g_watcher_id, d) < 0) throw nb::python_error();
                    it = watched.emplace(d, Watched{}).first;
                }
                wp = &it->second;
                last_watched_dict = d;
                last_watched = wp;
            }
            Watched &w = *wp;
            if (w.dirty) {
                w.keys.clear();
                Py_ssize_t pos = 0;
                PyObject *k, *v;
                while (PyDict_Next(d, &pos, &k, &v))
                    if (maybe_capture(v)) w.keys.push_back(nb::borrow(k));
                w.dirty = false;
            }
            if (w.keys.empty()) return;
            // The walk below may run Python code that changes the dict: walk a copy of the keys.
            std::vector<nb::object> keys = w.keys;
            for (auto &k : keys) {
                PyObject *v = PyDict_GetItemWithError(d, k.ptr());
                if (!v) {
                    if (PyErr_Occurred()) throw nb::python_error();
                    continue;
                }
                nb::object hold = nb::borrow(v);
                if (!f(k.ptr(), v)) return;
            }
            return;
        }
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(d, &pos, &k, &v)) {
            if (!f(k, v)) return;
        }
        return;
    }
    nb::object items = nb::steal(PyMapping_Items(locals.ptr()));
    if (!items.is_valid()) throw nb::python_error();
    for (nb::handle pair : items) {
        // a mapping's own items() may hand back anything: only pairs are read
        if (!PyTuple_Check(pair.ptr()) || PyTuple_GET_SIZE(pair.ptr()) != 2) throw nb::type_error("locals items must be (name, value) pairs");
        if (!f(PyTuple_GET_ITEM(pair.ptr(), 0), PyTuple_GET_ITEM(pair.ptr(), 1))) return;  // ql: checked
    }
}

bool Core::maybe_capture_slow(PyObject *v) {
    PyTypeObject *t = Py_TYPE(v);
    TypeSlot &slot = type_slots[((uintptr_t)t >> 4) & 1023];
    bool maybe;
    if (PyType_Check(v) || PyFunction_Check(v) || PyModule_Check(v) || PyCFunction_Check(v) || PyMethod_Check(v)) {
        // classes are never captured from locals; functions and modules are no models
        maybe = false;
    } else {
        maybe = is_data(v) || is_agent(v);
        if (!maybe) {
            PyObject *s_fit = names().fit, *s_predict = names().predict;
            bool has_dict = t->tp_dictoffset != 0 || (t->tp_flags & Py_TPFLAGS_MANAGED_DICT);
            maybe = has_dict || (_PyType_Lookup(t, s_fit) && _PyType_Lookup(t, s_predict));
        }
    }
    slot.type = t;
    slot.maybe = maybe;
    watch_type(t);
    return maybe;
}

int Core::dict_event(PyDict_WatchEvent ev, PyObject *d, PyObject *key, PyObject *value) {
    // Runs inside dict updates: no Python code, no errors.
    Core *c = g_watch_core;
    if (!c) return 0;
    Watched *wp;
    if (d == c->last_watched_dict && ev != PyDict_EVENT_DEALLOCATED) {
        wp = c->last_watched;
    } else {
        auto it = c->watched.find(d);
        if (it == c->watched.end()) return 0;
        if (ev == PyDict_EVENT_DEALLOCATED) {
            it->second.keys.clear();
            if (c->last_watched_dict == d) c->last_watched_dict = nullptr, c->last_watched = nullptr;
            c->watched.erase(it);
            return 0;
        }
        wp = &it->second;
    }
    Watched &w = *wp;
    if (w.dirty) return 0;
    if ((ev == PyDict_EVENT_ADDED || ev == PyDict_EVENT_MODIFIED) && value && key && PyUnicode_CheckExact(key)) {
        TypeSlot &slot = c->type_slots[((uintptr_t)Py_TYPE(value) >> 4) & 1023];
        if (slot.type == Py_TYPE(value) && !slot.maybe) {
            bool known = false;
            for (auto &k : w.keys)
                if (k.ptr() == key || PyUnicode_Compare(k.ptr(), key) == 0) { known = true; break; }
            if (!known) return 0;
        }
    }
    w.dirty = true;
    return 0;
}

void Core::unwatch_all() {
    for (auto &kv : watched) {
        if (g_watcher_id >= 0 && PyDict_Unwatch(g_watcher_id, kv.first) < 0) PyErr_Clear();
    }
    watched.clear();
    last_watched_dict = nullptr;
    last_watched = nullptr;
    if (g_watch_core == this) g_watch_core = nullptr;
}

void Core::add_result(nb::handle state) {
    scan_results.attr("add_result")(state);
    note_data_names(state, nb::handle());
    // Only lookups for this object can have a new answer now. (The state's
    // object id is the address of its value.)
    nb::object value = nb::steal(PyObject_GetAttr(state.ptr(), names().value));
    if (!value.is_valid()) throw nb::python_error();
    obj_versions[(uintptr_t)value.ptr()]++;
}

// ---------------------------------------------------------------- function stacks

nb::object Core::create_func_stack(PyFrameObject *frame) {
    CodeInfo &ci = code_info(frame);
    // A plain function frame keeps its callers for its whole life, so its own
    // identity, generation and line name the position. Generators and
    // coroutines can resume under other callers: their key takes the whole chain.
    StackKey key;
    {
        nb::object cur = fobj(frame);
        bool first = true;
        while (!cur.is_none()) {
            PyFrameObject *f = (PyFrameObject *)cur.ptr();
            uintptr_t id = (uintptr_t)frame_key(f);
            long count = frame_id_index.get(id);
            key.parts.push_back(id);
            key.parts.push_back((uintptr_t)count);
            // The frame's own entry depends on its line alone (its callers'
            // entries on their positions): a capture and the naming at the
            // next line event of the same line share one stack.
            key.parts.push_back(first ? (uintptr_t)(intptr_t)line_of(f) : (uintptr_t)PyFrame_GetLasti(f));
            if (first && !ci.is_gen) break;
            first = false;
            PyFrameObject *b = PyFrame_GetBack(f);
            cur = b ? nb::steal((PyObject *)b) : nb::none();
        }
    }
    auto hit = stacks.find(key);
    if (hit != stacks.end()) return hit->second;

    std::deque<std::string> q;
    nb::object cur = fobj(frame);
    while (true) {
        PyFrameObject *f = (PyFrameObject *)cur.ptr();
        nb::object caller = back(f);
        if (caller.is_none()) break;
        nb::object file = filename(f);
        nb::object parser = parser_for(file);
        std::string func_name = "main";
        if (!parser.is_none()) {
            int line = line_of(f);
            LineInfo &li = line_info(parser, line);
            func_name = func_name_of(parser, li, line);
            const auto &loops = loops_of(parser, li);
            for (const auto &e : loops) q.push_front(e);
            PySet_Add(user_functions.ptr(), nb::str(func_name.c_str()).ptr());
        }
        if (!q.empty() && func_name == "main" && q.front() == "main") break;
        std::string entry = "main";
        if (func_name != "main") {
            long reuse = frame_id_index.get((uintptr_t)frame_key(f));
            nb::object seed = nb::int_((uintptr_t)caller.ptr()) + nb::int_(reuse);
            nb::object h;
            {
                LinePin pin(*this, (PyFrameObject *)caller.ptr());
                h = tracer_state.FrameUtils().attr("create_hash_from_frame")(caller, nb::arg("seed") = seed);
            }
            entry = func_name + "," + nb::cast<std::string>(h);
        }
        q.push_front(entry);
        cur = caller;
    }
    nb::list entries;
    for (auto &e : q) entries.append(nb::str(e.c_str()));
    nb::object stack = nb::tuple(entries);
    stacks.emplace(std::move(key), stack);
    return stack;
}

// ---------------------------------------------------------------- dispatch

int Core::dispatch(PyFrameObject *frame, int what, PyObject *arg) {
    try {
        switch (what) {
            case PyTrace_CALL: on_call(frame); break;
            case PyTrace_RETURN: on_return(frame, arg); break;
            case PyTrace_LINE: on_line(frame); break;
            default: break;
        }
        return 0;
    } catch (...) {
        ql::set_python_error();  // with the Python type a bound function would raise
    }
    if (PyErr_ExceptionMatches(PyExc_Exception)) {
        // A capture step failed: the user's program must not see it. Log it
        // and keep tracing.
        log_failure("A capture step of the tracer");
        return 0;
    }
    return -1;  // KeyboardInterrupt and the like keep their way out
}

// The model hook that watches a code object's name (borrowed), or null.
PyObject *Core::hook_of(PyObject *code) {
    PyObject *hook = PyDict_GetItemWithError(handlers.ptr(), ((PyCodeObject *)code)->co_name);
    if (!hook && PyErr_Occurred()) throw nb::python_error();
    return hook;
}

void Core::learn_hook(CodeInfo &ci) {
    if (ci.hook_known) return;
    if (PyObject *hook = hook_of(ci.code.ptr())) ci.hook = nb::borrow(hook);
    ci.hook_known = true;
}

void Core::on_call(PyFrameObject *frame) {
    CodeInfo &ci = code_info(frame);
    learn_hook(ci);
    if (ci.hook.is_valid()) {
        nb::object hook_name = nb::borrow(((PyCodeObject *)ci.code.ptr())->co_name);
        nb::object h = ci.hook;
        nb::object self = get_local(frame, "self");
        if (self.is_valid() && is_classifier(self.ptr())) {
            try {
                kw_call(h, {{"frame", fobj(frame)}, {"scan_results", scan_results}});
            } catch (nb::python_error &e) {
                // A model hook never breaks the user's program: a user model
                // with its own fit signature, or data the hook cannot read,
                // is logged and the run goes on traced.
                if (!e.matches(PyExc_Exception)) throw;
                e.restore();
                log_failure(("The model hook for " + nb::cast<std::string>(hook_name)).c_str());
            }
            result_version++;
            names_version++;
        }
    }
    if (is_user_code(frame)) {
        trace_call(frame);
    } else if (tool_id < 0) {
#ifdef QL_DIRECT_LOCALS
        ((layout::Frame *)frame)->f_trace_lines = 0;
#else
        if (PyObject_SetAttrString((PyObject *)frame, "f_trace_lines", Py_False) < 0) throw nb::python_error();
#endif
    }
}

void Core::on_return(PyFrameObject *frame, PyObject *arg) {
    if (!code_info(frame).is_async) {
        // Plain frames: the caller is the interpreter's previous frame.
        PyFrameObject *caller = PyFrame_GetBack(frame);
        if (!caller) return;
        bool user = false;
        try {
            user = is_user_code(caller);
        } catch (...) {
            Py_DECREF(caller);
            throw;
        }
        Py_DECREF(caller);
        if (user) trace_return(frame, arg ? arg : Py_None);
        return;
    }
    nb::object caller = back(frame);
    if (caller.is_none()) return;
    if (is_user_code((PyFrameObject *)caller.ptr())) trace_return(frame, arg ? arg : Py_None);
}

void Core::on_line(PyFrameObject *frame) {
    if (is_user_code(frame)) trace_line(frame, true);
}

int c_trace(PyObject *obj, PyFrameObject *frame, int what, PyObject *arg) {
    Ticket *t = nb::inst_ptr<Ticket>(obj);
    Core *c = t->core;
    if (!c->active || t->run != c->run_id) {
        // A thread that outlived its scan: take the hook off it.
        PyEval_SetTrace(nullptr, nullptr);
        return 0;
    }
    // The event's frame is asked about many times while it is handled: keep
    // its facts at hand for this event only (a frame address is reused later).
    CodeInfo *info;
    try {
        info = &c->code_info(frame);
    } catch (nb::python_error &e) {
        e.restore();
        PyErr_Clear();
        return 0;
    }
    c->event_frame = frame;
    c->event_info = info;
    int r = c->dispatch(frame, what, arg);
    c->event_frame = nullptr;
    if (r < 0) PyEval_SetTrace(nullptr, nullptr);
    return r;
}

// ---------------------------------------------------------------- call and return events

// A frame counts as entered while it carries the tracer's mark in its trace
// slot (the native hook does not use that slot). The mark is the tracer core
// itself, which is callable like a trace function, so code that hands
// sys.gettrace() back to sys.settrace keeps a working trace. The mark keeps
// no frame alive: a frame that ends unseen takes its mark with it, and a new
// frame at the same address starts unmarked and is counted again.
bool Core::frame_seen(PyFrameObject *f) {
    // Under the monitoring interface the trace slot belongs to whatever
    // debugger runs beside the scan; entered frames are kept in a set, left at
    // their return or unwind event, which that interface always sends.
    if (tool_id >= 0) {
        FrameRec *rec = frames.find(frame_key(f));
        return rec && rec->seen;
    }
#ifdef QL_DIRECT_LOCALS
    return self_obj && ((layout::Frame *)f)->f_trace == self_obj;
#else
    return false;
#endif
}

void Core::mark_frame(PyFrameObject *f, bool on) {
    if (tool_id >= 0) {
        if (on) {
            FrameRec &rec = frames.get(frame_key(f));
            rec.seen = true;
            rec.code = ((layout::Frame *)f)->f_frame->f_executable;
        }
        else if (FrameRec *rec = frames.find(frame_key(f))) rec->seen = false;
        return;
    }
#ifdef QL_DIRECT_LOCALS
    if (!self_obj) return;
    auto *fr = (layout::Frame *)f;
    if (on) {
        Py_XSETREF(fr->f_trace, Py_NewRef(self_obj));
    } else if (fr->f_trace == self_obj) {
        Py_CLEAR(fr->f_trace);
    }
#endif
}

// A returned value that is no captured type and holds none (no sequence).
bool Core::offers_nothing(PyObject *rv) {
    // the plain values most returns give, told by their exact type before
    // the subclass tests below
    PyTypeObject *t = Py_TYPE(rv);
    if (t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type || t == &PyDict_Type ||
        t == &PyBytes_Type)
        return !maybe_capture(rv);
    return rv != Py_None && !maybe_capture(rv) && !PyList_Check(rv) && !PyTuple_Check(rv) && !PyAnySet_Check(rv) &&
           (PyUnicode_Check(rv) || PyLong_Check(rv) || PyFloat_Check(rv) || PyBool_Check(rv) || PyDict_Check(rv) ||
            PyBytes_Check(rv));
}

void Core::trace_call(PyFrameObject *frame) {
    if (!frame_seen(frame)) {
        mark_frame(frame, true);
        frame_id_index.bump((uintptr_t)frame_key(frame));
    }
    // A later part of a text run in parts goes on with the one module's run:
    // the values alive in its namespace were not passed into a call, so they
    // get no states of their own (as the start of the first part finds none).
    if (code_info(frame).later_part) return;
    capture_from_call(frame);
}

void Core::trace_return(PyFrameObject *frame, PyObject *rv_in) {
    CodeInfo &ci = code_info(frame);
    if (!ci.is_async) mark_frame(frame, false);
    if (offers_nothing(rv_in)) return;
    nb::object rv = nb::borrow(rv_in);
    if (rv.is_none()) {
        nb::object self = get_local(frame, "self");
        if (self.is_valid() && is_capture(self.ptr())) {
            rv = self;
        } else {
            nb::object kwargs = get_local(frame, "kwargs");
            if (kwargs.is_valid() && PyDict_Check(kwargs.ptr()) && PyDict_GET_SIZE(kwargs.ptr()) > 0) {
                PyObject *s = PyDict_GetItemString(kwargs.ptr(), "self");
                if (s && is_capture(s)) rv = nb::borrow(s);
            }
        }
    }
    if (rv.is_none()) return;
    // Offer captured values, expanding sequences last-in first-out. Strings,
    // bytes, ranges and iterators are never opened; each sequence object is
    // opened once per event and at most MAX_EXPANDED_ELEMENTS are looked at.
    std::vector<nb::object> stack{rv};
    std::unordered_set<PyObject *> opened;
    std::vector<nb::object> keep;
    Py_ssize_t budget = MAX_EXPANDED_ELEMENTS;
    // One mapping for every value this return gives, made by the first
    // capture that records a state.
    nb::object mapping;
    while (!stack.empty()) {
        nb::object v = std::move(stack.back());
        stack.pop_back();
        PyObject *p = v.ptr();
        if (is_capture(p)) {
            capture_from_return(frame, v, mapping);
            continue;
        }
        if (PyUnicode_Check(p) || PyBytes_Check(p) || PyByteArray_Check(p) || PyRange_Check(p) ||
            PyMemoryView_Check(p) || PyDict_Check(p) || p == Py_None || PyLong_Check(p) || PyFloat_Check(p))
            continue;
        int seq = PyList_Check(p) || PyTuple_Check(p) || PyAnySet_Check(p);
        if (!seq) {
            // An object whose class check fails is not looked into.
            auto is = [p](nb::handle cls) {
                int r = PyObject_IsInstance(p, cls.ptr());
                if (r < 0) PyErr_Clear();
                return r;
            };
            if (is(tracer_state.map()) != 0 || is(tracer_state.Generator()) != 0) continue;
            seq = is(tracer_state.Sequence());
            if (seq < 0) continue;
        }
        if (!seq || budget <= 0) continue;
        if (!opened.insert(p).second) continue;
        keep.push_back(v);
        PyObject *it = PyObject_GetIter(p);
        if (!it) {
            if (PyErr_ExceptionMatches(PyExc_TypeError)) { PyErr_Clear(); continue; }
            throw nb::python_error();
        }
        std::vector<nb::object> elems;
        PyObject *e;
        while (budget > 0 && (e = PyIter_Next(it))) {
            elems.push_back(nb::steal(e));
            --budget;
        }
        Py_DECREF(it);
        if (PyErr_Occurred()) {
            if (PyErr_ExceptionMatches(PyExc_TypeError)) { PyErr_Clear(); continue; }
            throw nb::python_error();
        }
        for (auto &x : elems) stack.push_back(std::move(x));
    }
}

// Whether the cleaning of a state's nameless parents has nothing to do: it
// has the states' own cleaning, and every parent has a name.
static bool parents_all_named(nb::handle s, PyObject *own_cleaning) {
    PyObject *cleaning = _PyType_Lookup(Py_TYPE(s.ptr()), names().remove_nameless_parent_states);
    if (!cleaning || cleaning != own_cleaning) return false;
    nb::object parents = nb::steal(PyObject_GetAttr(s.ptr(), names().parent));
    if (!parents.is_valid()) throw nb::python_error();
    if (!PyAnySet_CheckExact(parents.ptr())) return false;
    nb::object snapshot = nb::steal(PySequence_List(parents.ptr()));
    if (!snapshot.is_valid()) throw nb::python_error();
    for (nb::handle p : snapshot) {
        nb::object own = nb::steal(PyObject_GetAttr(p.ptr(), names().names));
        if (!own.is_valid()) throw nb::python_error();
        int named = PyObject_IsTrue(own.ptr());
        if (named < 0) throw nb::python_error();
        if (!named) return false;
    }
    return true;
}

void Core::remove_nameless_states() {
    // The base state's cleaning: states whose parents all have names are left
    // as they are without a walk (the walk would change nothing).
    nb::handle base = tracer_state.AbstractDataState();
    PyObject *own_cleaning = PyType_Check(base.ptr())
                                 ? _PyType_Lookup((PyTypeObject *)base.ptr(), names().remove_nameless_parent_states)
                                 : nullptr;
    for (nb::handle s : scan_results.attr("values"))
        if (nb::isinstance(s, tracer_state.AbstractDataState()) && !(own_cleaning && parents_all_named(s, own_cleaning)))
            s.attr("remove_nameless_parent_states")();
    scan_results.attr("remove_nameless_states")();
}

// ---------------------------------------------------------------- line events

void Core::trace_line(PyFrameObject *frame, bool fast) {
    capture_local_variable_names(frame);
    if (PyDict_GET_SIZE(unstructured_targets.ptr()) > 0) capture_unstructured_states(frame);
    // Without an agent state in the result no statement can name one; the
    // statement analysis is then skipped.
    if (!fast || agents_possible) populate_unstructured_targets(frame);
}

nb::object Core::known_parser(PyFrameObject *frame) {
    // The statement map of the frame's file, when there is one. Maps are only
    // added during a run, so a found map is kept with the code.
    CodeInfo &ci = code_info(frame);
    if (ci.parser.is_valid()) {
#ifdef QL_DIRECT_LOCALS
        if (!ci.string_code || ((layout::Frame *)frame)->f_frame->f_globals == ci.plain_globals)
#else
        if (!ci.string_code)
#endif
            return ci.parser;
    }
    nb::object p = parser_for(filename(frame));
    if (!p.is_none() && (!ci.string_code || ci.plain_globals)) {
        ci.parser = p;
        note_mapped(ci);
    }
    return p;
}

// What a line needs once per scan: its function joins the user's functions
// and the variables of its loop are recorded; lines that assign a
// comprehension or a lambda are marked to name nothing.
__attribute__((noinline)) void Core::line_setup(nb::handle parser, LineInfo &li, int line) {
    li.skip_names = !li.node.is_none() && is_listcomp(parser, li);
    if (!li.skip_names) {
        // The name of the running function joins the user's functions at once;
        // the stack itself is built only when a value is there to be named.
        PySet_Add(user_functions.ptr(), nb::str(func_name_of(parser, li, line).c_str()).ptr());
        li.func_name_added = true;
        if (!li.node.is_none()) {
            if (!li.loop_pairs_known) {
                nb::object loop = tracer_state.AstParser().attr("find_enclosing_loop_astroid")(li.node);
                li.loop_pairs = loop.is_none() ? nb::none() : nb::object(parser.attr("get_loop_iterated_variables")(loop));
                li.loop_pairs_known = true;
            }
            if (!li.loop_pairs.is_none()) {
                Guard g(loop_vars_lock);
                loop_vars.attr("update")(li.loop_pairs);
            }
        }
        li.loop_vars_done = true;
    }
    li.setup_done = true;
}

// The statement map a line event of this frame names variables with, or
// null: none for lambdas and for files without a map. `hold` keeps a map
// that is not yet kept with the code.
PyObject *Core::naming_parser(PyFrameObject *frame, CodeInfo &ci, nb::object &hold) {
    if (ci.is_lambda) return nullptr;
    if (ci.parser.is_valid() && (!ci.string_code || ci.plain_globals_match(frame))) return ci.parser.ptr();
    hold = known_parser(frame);
    return hold.is_none() ? nullptr : hold.ptr();
}

void Core::capture_local_variable_names(PyFrameObject *frame) {
    CodeInfo &ci = code_info(frame);
    nb::object parser_ref;
    PyObject *parser = naming_parser(frame, ci, parser_ref);
    if (!parser) return;
    int line = line_of(frame);
    LineInfo &li = line_info(nb::handle(parser), line);
    if (!li.setup_done) line_setup(nb::handle(parser), li, line);
    if (li.skip_names) return;
    std::vector<std::pair<nb::object, nb::object>> cands;
    for_each_local(frame, [&](PyObject *name, PyObject *value) {
        if (maybe_capture(value)) cands.emplace_back(nb::borrow(name), nb::borrow(value));
        return true;
    });
    if (!cands.empty()) name_candidates(frame, cands);
}

__attribute__((noinline)) void Core::name_candidates(PyFrameObject *frame,
                                                     std::vector<std::pair<nb::object, nb::object>> &cands) {
    nb::object stack;
    for (auto &cv : cands) {
        PyObject *name = cv.first.ptr(), *value = cv.second.ptr();
        if (PyType_Check(value) || !is_capture(value)) continue;
        if (!stack.is_valid()) {
            stack = create_func_stack(frame);
            if (PyTuple_GET_SIZE(stack.ptr()) == 0) return;
        }
        NameKey k{stack.ptr(), name, (uintptr_t)value};
        auto it = named.find(k);
        auto ov = obj_versions.find((uintptr_t)value);
        uint64_t version = result_version * 1000003u + (ov == obj_versions.end() ? 0 : ov->second);
        if (it != named.end() && it->second == version) continue;
        nb::object state = scan_results.attr("get_best_state_by_id_and_func_stack")(nb::int_((uintptr_t)value), stack);
        if (!state.is_none()) {
            add_to(state, names().names, nb::handle(name));
            if (state.attr("state_name").is_none()) quor::states::set_field(state, names().state_name, nb::handle(name));
            note_data_names(state, nb::handle(name));
        }
        names_alive.push_back(nb::borrow(name));
        named[k] = version;
    }
}

// ---------------------------------------------------------------- agents and unstructured values

void Core::capture_unstructured_states(PyFrameObject *frame) {
    if (PyDict_GET_SIZE(unstructured_targets.ptr()) == 0) return;
    nb::object locals = nb::steal(PyFrame_GetLocals(frame));
    if (!locals.is_valid()) throw nb::python_error();
    std::vector<nb::object> made;
    nb::list items = nb::list(unstructured_targets.attr("items")());
    for (nb::handle pair : items) {
        nb::object name = pair[0], target = pair[1];
        int has = PyMapping_HasKeyWithError(locals.ptr(), name.ptr());
        if (has < 0) throw nb::python_error();
        if (!has) continue;
        nb::object value = locals[name];
        nb::set names;
        names.add(name);
        nb::object state = kw_call(tracer_state.UnstructuredState(), {{"names", names},
                                                       {"state_name", name},
                                                       {"line_no", target.attr("node").attr("lineno")},
                                                       {"value", value},
                                                       {"func_stack", target.attr("func_stack")},
                                                       {"node", target.attr("node")},
                                                       {"parent_func_mapping", target.attr("func_mapping")}});
        nb::object parent = target.attr("parent_state");
        state.attr("parent").attr("add")(parent);
        parent.attr("children").attr("add")(state);
        quor::states::note_parent(state, parent);
        add_result(state);
        made.push_back(name);
    }
    for (auto &n : made) PyDict_DelItem(unstructured_targets.ptr(), n.ptr());
}

void Core::populate_unstructured_targets(PyFrameObject *frame) {
    nb::object file = filename(frame);
    nb::object parser = get_or_create_parser(file);
    int line = line_of(frame);
    LineInfo &li = line_info(parser, line);
    if (li.node.is_none()) return;
    nb::object node = li.node;
    nb::object info = parse_info(node);
    nb::object parents = info[0], return_names = info[1];
    nb::object agents;
    for (nb::handle name : parents) {
        if (!agents.is_valid()) agents = scan_results.attr("list_agents")();
        if (!ql::contains(agents, name)) continue;
        nb::object agent_state = scan_results.attr("get_agent_state")(name);
        if (agent_state.is_none()) continue;
        nb::object stack = create_func_stack(frame);
        nb::object found = scan_results.attr("get_agent_by_id_and_func_stack")(agent_state.attr("object_id"), stack);
        if (found.is_none()) continue;
        for (nb::handle target_name : return_names) {
            if (is_secret_name(nb::cast<std::string>(nb::str(target_name)))) continue;
            nb::object fname = nb::none();
            for (nb::handle f : parents[name]) { fname = nb::borrow(f); break; }
            nb::set args;
            args.add(found.attr("state_id"));
            nb::object mapping = fname.is_none()
                                     ? kw_call(tracer_state.FunctionMapping(), {{"function_arguments", args}})
                                     : kw_call(tracer_state.FunctionMapping(), {{"function_name", fname}, {"function_arguments", args}});
            if (!UnstructuredTarget.is_valid())  // made when first needed (see tracer_scanner)
                UnstructuredTarget = ql::imp("quor_lumbrel.engine.implementations.scanner.tracer_scanner")
                                         .attr("UnstructuredTarget");
            nb::object target = kw_call(UnstructuredTarget, {{"parent_name", name},
                                                             {"node", node},
                                                             {"parent_state", found},
                                                             {"func_stack", create_func_stack(frame)},
                                                             {"func_mapping", mapping}});
            unstructured_targets[target_name] = target;
        }
    }
}

nb::list Core::capture_agent_inputs(PyFrameObject *caller, nb::handle node) {
    nb::list out;
    nb::object names = tracer_state.AstParser().attr("get_function_inputs")(node);
    // Names passed to a credential parameter (api_key=..., token=...) are not
    // kept: their values would sit readable in states and prompts.
    std::unordered_set<std::string> secret_values;
    try {
        nb::handle call_cls = tracer_state.Call();
        nb::handle name_cls = tracer_state.Name();
        for (nb::handle call : node.attr("nodes_of_class")(call_cls)) {
            nb::object kws = call.attr("keywords");
            if (kws.is_none()) continue;
            for (nb::handle kw : kws) {
                nb::object arg = kw.attr("arg");
                if (arg.is_none() || !is_secret_name(nb::cast<std::string>(arg))) continue;
                nb::object value = kw.attr("value");
                if (nb::isinstance(value, name_cls))
                    secret_values.insert(nb::cast<std::string>(value.attr("name")));
            }
        }
    } catch (nb::python_error &) {
    }
    nb::object locals = nb::steal(PyFrame_GetLocals(caller));
    if (!locals.is_valid()) throw nb::python_error();
    for (nb::handle name : names) {
        std::string n = nb::cast<std::string>(nb::str(name));
        if (is_secret_name(n) || secret_values.count(n)) continue;
        int has = PyMapping_HasKeyWithError(locals.ptr(), name.ptr());
        if (has < 0) throw nb::python_error();
        if (!has) continue;
        nb::set ns;
        ns.add(name);
        out.append(kw_call(tracer_state.UnstructuredState(), {{"names", ns},
                                               {"state_name", name},
                                               {"line_no", nb::int_(line_of(caller))},
                                               {"value", locals[name]},
                                               {"func_stack", create_func_stack(caller)}}));
    }
    return out;
}

// ---------------------------------------------------------------- captures from returns

// The single assignment of the tuple statement `node` whose value element
// holds the instruction `caller` is at; `node` itself when none does; an
// invalid object when the caller's code has no column positions. The split is
// made once per statement and scan, so the assignments (and their parse
// answers) stay the same objects.
nb::object Core::tuple_leaf(PyFrameObject *caller, nb::handle node) {
    CodePlace place;
    if (!code_place(caller, place)) return nb::object();
    auto it = tuple_leaves.find(node.ptr());
    if (it == tuple_leaves.end())
        it = tuple_leaves.emplace(node.ptr(), quor::scanner::tuple_leaves(tracer_state.AstParser(), node)).first;
    const TupleLeaf *leaf = leaf_holding(it->second, place);
    return leaf ? leaf->node : nb::borrow(node);
}

void Core::capture_from_return(PyFrameObject *frame, nb::handle value, nb::object &mapping) {
    nb::object caller_obj = back(frame);
    if (caller_obj.is_none()) return;
    PyFrameObject *caller = (PyFrameObject *)caller_obj.ptr();
    nb::object stack = create_func_stack(caller);
    nb::object oid = nb::int_((uintptr_t)value.ptr());
    if (!scan_results.attr("get_state_by_id_and_func_stack")(oid, stack).is_none()) return;
    nb::object parser = get_or_create_parser(filename(caller));
    nb::object node = line_info(parser, line_of(caller)).node;
    if (node.is_none()) {
        PyErr_SetObject(UnableError.ptr(), nb::make_tuple("Unable to get source for function", caller_obj).ptr());
        throw nb::python_error();
    }
    nb::object info = parse_info(node);
    if (ql::truth(info[3])) {
        // A tuple of values assigned to as many targets: the value belongs to
        // the target whose value element holds the expression the caller is
        // evaluating. Counting returns would also count the values that an
        // element's own operators return (`~mask` in `df[~mask]`), and give
        // every later target its neighbour's value.
        nb::object leaf = tuple_leaf(caller, node);
        if (!leaf.is_valid()) {
            // The code carries no columns: the returns are matched with the
            // targets in order.
            nb::object pending = return_tuple_var.attr("get")();
            if (pending.is_none() || nb::len(pending) == 0) {
                pending = tracer_state.AstParser().attr("split_tuple_return")(node);
                return_tuple_var.attr("set")(pending);
            }
            if (nb::len(pending) > 0) leaf = pending.attr("popleft")();
        }
        if (leaf.is_valid() && !leaf.is(node)) {
            node = leaf;
            info = parse_info(node);
        }
    }
    nb::object parents = info[0], targets = info[1];
    if (nb::len(parents) == 0 || nb::len(targets) == 0) return;
    nb::object fname;
    for (nb::handle key : parents) {
        nb::object fns = parents[key];
        if (nb::len(fns) > 0) {
            for (nb::handle f : fns) { fname = nb::borrow(f); break; }
            break;
        }
    }
    if (!mapping.is_valid()) {
        // A new mapping takes its function name as it is made (the same
        // fields set as naming it afterwards).
        nb::object given;
        if (fname.is_valid() && PyUnicode_CheckExact(fname.ptr())) {
            given = nb::dict();
            given["function_name"] = fname;
        }
        mapping = quor::states::make_model(tracer_state.FunctionMapping(), given.is_valid() ? given.ptr() : nullptr);
        if (fname.is_valid() && !PyUnicode_CheckExact(fname.ptr())) mapping.attr("function_name") = fname;
    } else if (fname.is_valid()) {
        quor::states::set_field(mapping, names().function_name, fname);
    }
    nb::object state;
    PyObject *v = value.ptr();
    if (is_classifier(v)) {
        state = make_model_state(caller, value, node);
    } else if (is_data(v)) {
        state = make_df_state(caller, value, parents, mapping, node);
    } else if (is_agent(v)) {
        nb::list inputs = capture_agent_inputs(caller, node);
        state = make_agent_state(caller, value, mapping, node);
        if (!state.is_none()) {
            for (nb::handle a : inputs) {
                a.attr("children").attr("add")(state);
                mapping.attr("function_arguments").attr("add")(a.attr("state_id"));
                state.attr("parent").attr("add")(a);
                quor::states::note_parent(state, a);
                add_result(a);
            }
        }
    } else {
        std::string msg = "Unable to capture type " + ql::text(nb::handle((PyObject *)Py_TYPE(v)));
        throw nb::value_error(msg.c_str());
    }
    if (state.is_none()) return;
    nb::object returned_text = info[4];
    if (!returned_text.is_none()) add_to(state, names().names, returned_text);
    // A data state got the mapping as it was made.
    PyObject *has = nullptr;
    if (PyObject_GetOptionalAttr(state.ptr(), names().parent_func_mapping, &has) < 0) throw nb::python_error();
    Py_XDECREF(has);
    if (has != mapping.ptr()) quor::states::set_field(state, names().parent_func_mapping, mapping);
    add_result(state);
}

static void link(nb::handle parent, nb::handle child) {
    add_to(child, names().parent, parent);
    add_to(parent, names().children, child);
    quor::states::note_parent(child, parent);
}

static nb::object best_assignment(nb::handle results, nb::handle value, nb::handle stack) {
    Py_ssize_t n = PyTuple_GET_SIZE(stack.ptr());
    for (nb::handle s : results.attr("get_states_by_object_id")(nb::int_((uintptr_t)value.ptr()))) {
        nb::object fs = s.attr("func_stack");
        Py_ssize_t m = nb::len(fs);
        if (m == 0 || m - 1 != n) continue;
        bool same = true;
        nb::object ft = nb::tuple(fs);
        for (Py_ssize_t i = 0; i < n && same; ++i) {
            int r = PyObject_RichCompareBool(PyTuple_GET_ITEM(ft.ptr(), i), PyTuple_GET_ITEM(stack.ptr(), i), Py_EQ);  // ql: checked
            if (r < 0) throw nb::python_error();
            same = r;
        }
        if (same) return nb::borrow(s);
    }
    return nb::none();
}

nb::object Core::make_df_state(PyFrameObject *caller, nb::handle value, nb::handle parents, nb::handle mapping,
                               nb::handle node) {
    nb::object stack = create_func_stack(caller);
    nb::int_ line_no(line_of(caller));
    nb::object create = tracer_state.DataStateFactory().attr("create_datastate");
    // The state takes its mapping as it is made when that is a mapping of the
    // model's own class (which the state's field accepts as it is); anything
    // else is assigned afterwards, as before.
    nb::object state = Py_IS_TYPE(mapping.ptr(), (PyTypeObject *)tracer_state.FunctionMapping().ptr())
                           ? kw_call(create, {{"line_no", line_no}, {"value", value}, {"func_stack", stack},
                                              {"node", node}, {"parent_func_mapping", mapping}})
                           : kw_call(create, {{"line_no", line_no}, {"value", value}, {"func_stack", stack},
                                              {"node", node}});
    if (state.is_none()) return state;
    nb::object best = best_assignment(scan_results, value, stack);
    if (!best.is_none()) {
        link(best, state);
        quor::states::set_field(mapping, names().function_name, names().assign);
        add_to(mapping, names().function_arguments, best.attr("state_id"));
        return state;
    }
    // The parents are read from the caller's variables by name, in place, and
    // checked against the data-state names built once per change of the result.
    std::vector<nb::object> found;
    for (nb::handle name : parents) {
        int known = PySet_Contains(data_state_names().ptr(), name.ptr());
        if (known < 0) throw nb::python_error();
        if (!known || !PyUnicode_Check(name.ptr())) continue;
        nb::object lv = local_value(caller, name.ptr());
        if (!lv.is_valid()) continue;
        nb::object ps = scan_results.attr("get_dataframe_by_id_and_func_stack")(nb::int_((uintptr_t)lv.ptr()), stack);
        if (ps.is_none()) continue;
        bool dup = false;
        for (auto &f : found) if (f.ptr() == ps.ptr() || f.equal(ps)) { dup = true; break; }
        if (!dup) found.push_back(ps);
    }
    for (auto &ps : found) {
        nb::object fname = mapping.attr("function_name");
        bool user_fn;
        {
            Guard g(user_functions_lock);
            user_fn = ql::contains(user_functions, fname);
        }
        if (user_fn) {
            nb::object last = scan_results.attr("get_last_state_from_func_name")(fname);
            if (!last.is_none()) {
                link(last, state);
                quor::states::set_field(mapping, names().function_name, names().assign);
                add_to(mapping, names().function_arguments, last.attr("state_id"));
            }
        } else {
            link(ps, state);
            add_to(mapping, names().function_arguments, ps.attr("state_id"));
        }
    }
    return state;
}

nb::object Core::make_agent_state(PyFrameObject *caller, nb::handle value, nb::handle mapping, nb::handle node) {
    nb::object stack = create_func_stack(caller);
    nb::object state = kw_call(tracer_state.AgentStateFactory().attr("create_agentstate"),
                               {{"line_no", nb::int_(line_of(caller))},
                                {"value", value},
                                {"func_stack", stack},
                                {"node", node}});
    if (state.is_none()) return state;
    set_agents_possible();
    nb::object best = best_assignment(scan_results, value, stack);
    if (!best.is_none()) {
        link(best, state);
        quor::states::set_field(mapping, names().function_name, names().assign);
        mapping.attr("function_arguments").attr("add")(best.attr("state_id"));
    }
    return state;
}

nb::object Core::make_model_state(PyFrameObject *caller, nb::handle value, nb::handle node) {
    return kw_call(tracer_state.ModelState(), {{"value", value},
                                {"line_no", nb::int_(line_of(caller))},
                                {"training_dataset", nb::none()},
                                {"training_labels", nb::none()},
                                {"func_stack", create_func_stack(caller)},
                                {"node", node}});
}

// ---------------------------------------------------------------- captures from calls

void Core::capture_from_call(PyFrameObject *frame) {
    std::vector<std::pair<nb::object, nb::object>> cands;
    for_each_local(frame, [&](PyObject *name, PyObject *value) {
        if (maybe_capture(value)) cands.emplace_back(nb::borrow(name), nb::borrow(value));
        return true;
    });
    CodeInfo &ci = code_info(frame);
    // Most calls carry no captured value into a file already mapped: done.
    if (cands.empty() && ci.parser.is_valid() && (!ci.string_code || ci.plain_globals_match(frame))) return;
    nb::object parser = known_parser(frame);
    nb::object file;
    if (!parser.is_none()) {
        if (cands.empty()) return;
        LineInfo &li = line_info(parser, line_of(frame));
        if (!li.node.is_none() && is_listcomp(parser, li)) return;
        file = filename(frame);
    } else {
        file = filename(frame);
        Guard g(parser_lock);
        if (parser_for(file).is_none()) {
            nb::object p = tracer_state.AstParser()();
            try {
                p.attr("parse_source")(tracer_state.FrameUtils().attr("get_code_source")(file));
            } catch (nb::python_error &) {
                // A file that does not parse keeps an empty map, so it is not parsed again.
                parser_dict[file] = tracer_state.AstParser()();
                throw;
            }
            parser_dict[file] = p;
        }
    }
    nb::object stack;
    for (auto &cv : cands) {
        PyObject *name = cv.first.ptr(), *value = cv.second.ptr();
        if (PyUnicode_CompareWithASCIIString(name, "self") == 0) continue;
        if (PyType_Check(value) || !is_capture(value)) continue;
        // An object the result holds no state of finds none under any stack:
        // a library calling user code back with fresh objects (a row per
        // call) costs one indexed lookup, not a function stack.
        if (scan_results.attr("get_state_by_object_id")(nb::int_((uintptr_t)value)).is_none()) continue;
        if (!stack.is_valid()) stack = create_func_stack(frame);
        nb::object found = kw_call(scan_results.attr("get_parent_or_existing_state"),
                                   {{"value", nb::handle(value)}, {"func_stack", stack}});
        if (found.is_none()) continue;
        nb::set args;
        args.add(found.attr("state_id"));
        nb::dict given;
        given[names().function_name] = nb::handle(names().assign);
        given["function_arguments"] = args;
        nb::object mapping = quor::states::make_model(tracer_state.FunctionMapping(), given.ptr());
        nb::set names;
        names.add(nb::handle(name));
        nb::set parent;
        parent.add(found);
        nb::object p2 = parser_for(file);
        nb::object node = p2.is_none() ? nb::none() : line_info(p2, line_of(frame)).node;
        // The list holds handles only: every value in it must outlive it (a
        // temporary line number would be freed before the state is made).
        nb::int_ line_no(line_of(frame));
        std::initializer_list<std::pair<const char *, nb::handle>> fields = {
            {"names", names}, {"state_name", nb::handle(name)}, {"line_no", line_no},
            {"value", nb::handle(value)}, {"parent", parent}, {"parent_func_mapping", mapping},
            {"func_stack", stack}, {"node", node}};
        nb::object state;
        if (nb::isinstance(found, tracer_state.AbstractDataState())) {
            state = kw_call(tracer_state.DataStateFactory().attr("create_datastate"), fields);
        } else if (quor::states::is_built_instance(found, tracer_state.ModelState)) {
            state = kw_call(tracer_state.ModelState(), fields);
        } else if (quor::states::is_built_instance(found, tracer_state.AbstractAgentState)) {
            state = kw_call(tracer_state.AgentStateFactory().attr("create_agentstate"), fields);
            if (!state.is_none()) set_agents_possible();
        } else {
            std::string msg = "Unknown state type: " + ql::text(nb::handle((PyObject *)Py_TYPE(found.ptr())));
            throw nb::value_error(msg.c_str());
        }
        if (!state.is_valid() || state.is_none()) continue;
        found.attr("children").attr("add")(state);
        quor::states::note_parent(state, found);
        add_result(state);
    }
}


// ---------------------------------------------------------------- the monitoring attachment

void Core::trace_this_thread() {
    PyThreadState *ts = PyThreadState_Get();
    if (std::find(run_threads.begin(), run_threads.end(), ts) == run_threads.end()) run_threads.push_back(ts);
    last_thread = nullptr;
}

uint64_t next_run_id() {
    static uint64_t last = 0;  // read and bumped under the interpreter lock
    return ++last;
}

namespace {
// Event bits and the DISABLE sentinel of the monitoring interface, read once.
struct MonitorIds {
    bool ready = false;
    long py_start, py_resume, py_return, py_yield, py_unwind, py_throw, line, jump;
    PyObject *disable = nullptr;
    PyObject *monitoring = nullptr;
};
MonitorIds M;
Core *g_last_monitor_core = nullptr;  // whose DISABLE answers the code objects carry

// Between two scans the tool id stays held with start events alone on,
// answered by cb_keep: library code that runs between scans would
// otherwise lose the DISABLE answers it was given, and the next scan would
// take one start event and one re-instrumentation per library function
// again (about a thousand in a pandas and scikit-learn script). Code a scan
// wants to see starting (the user's, or a model hook's) is let through, up
// to a budget per pause; past it the answers are given anyway and the next
// scan starts from a restart of the events, as it would with the id freed.
struct Resident {
    int tool = -1;           // the id held between scans, or -1
    Core *owner = nullptr;   // whose verdicts the answers follow
    bool in_scan = false;    // taken by a running scan of its owner
    bool stale = false;      // some code a scan needs was told DISABLE
    long let_through = 0;    // starts let through in this pause
};
Resident R;
constexpr long kPauseBudget = 10000;
constexpr const char *kToolName = "quor_lumbrel scanner";

// Whether `id` is held under the scanner's name (someone may have freed it
// and taken it meanwhile).
bool held_by_scanner(int id) { return tool_held_by(id, kToolName); }
}  // namespace

// A core that goes gives back the id its pause holds, and its DISABLE
// answers no longer stand for a later core at the same address.
void forget_monitor_core(Core *c) {
    if (g_last_monitor_core == c) g_last_monitor_core = nullptr;
    if (R.owner != c) return;
    int id = R.tool;
    bool in_scan = R.in_scan;
    R = Resident{};
    if (in_scan || id < 0 || !M.ready || !Py_IsInitialized() || Py_IsFinalizing()) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    try {
        nb::handle mon(M.monitoring);
        if (held_by_scanner(id)) {
            mon.attr("set_events")(id, 0);
            mon.attr("register_callback")(id, M.py_start, nb::none());
            mon.attr("free_tool_id")(id);
        }
    } catch (nb::python_error &) {
        PyErr_Clear();
    }
    PyErr_Restore(type, value, tb);
}

// Between scans: whether a code object's start events may stay off for the
// next scan, as that scan would answer them. The user's code, code a model
// hook watches and code of the last scanned text must keep them. Facts are
// kept only for code that keeps its start events (it comes back); the rest
// is told DISABLE and is not met again, so nothing is held for it.
bool Core::start_stays_off(PyObject *code) {
    if (!PyCode_Check(code)) return false;
    PyCodeObject *co = (PyCodeObject *)code;
    CodeInfo *ci = known_code(code);
    if (ci && ci->start_off) return true;
    bool user;
    if (ci && !ci->string_code && ci->user >= 0) {
        user = ci->user;
    } else if (PyUnicode_CompareWithASCIIString(co->co_filename, "<string>") == 0) {
        // generated code (dataclass and named-tuple methods) is the user's
        // only as part of the scanned text
        user = scan_code_set.count(code) > 0;
    } else {
        user = file_is_user(tracer_state.FrameUtils().attr("canonic")(nb::handle(co->co_filename)));
    }
    if (!user) {
        if (ci) learn_hook(*ci);
        if (ci ? !ci->hook.is_valid() : !hook_of(code)) {
            if (ci && !ci->string_code) ci->start_off = true;
            return true;
        }
    }
    CodeInfo &info = ci ? *ci : code_info_of(code);
    if (!info.string_code && info.user < 0) info.user = user;
    return false;
}

namespace {

void load_monitor_ids() {
    if (M.ready) return;
    nb::object mon = tracer_state.sys().attr("monitoring");
    nb::object ev = mon.attr("events");
    M.py_start = ql::as_integer<long>(ev.attr("PY_START"));
    M.py_resume = ql::as_integer<long>(ev.attr("PY_RESUME"));
    M.py_return = ql::as_integer<long>(ev.attr("PY_RETURN"));
    M.py_yield = ql::as_integer<long>(ev.attr("PY_YIELD"));
    M.py_unwind = ql::as_integer<long>(ev.attr("PY_UNWIND"));
    M.py_throw = ql::as_integer<long>(ev.attr("PY_THROW"));
    M.line = ql::as_integer<long>(ev.attr("LINE"));
    M.jump = ql::as_integer<long>(ev.attr("JUMP"));
    M.disable = mon.attr("DISABLE").inc_ref().ptr();
    M.monitoring = mon.inc_ref().ptr();
    M.ready = true;
}

}  // namespace

int take_tool_id(std::initializer_list<int> order, const char *name) {
    load_monitor_ids();
    nb::handle mon(M.monitoring);
    for (int candidate : order) {
        if (!mon.attr("get_tool")(candidate).is_none()) continue;
        mon.attr("use_tool_id")(candidate, name);
        return candidate;
    }
    return -1;
}

bool tool_held_by(int id, const char *name) {
    load_monitor_ids();
    nb::object holder = nb::handle(M.monitoring).attr("get_tool")(id);
    return PyUnicode_Check(holder.ptr()) && PyUnicode_CompareWithASCIIString(holder.ptr(), name) == 0;
}

namespace {

// The core whose run this event belongs to, or null: a thread that is not
// traced for the running scan (one running before it, or left over from an
// earlier scan) is ignored.
inline Core *live_core(PyObject *self) {
    Core *c = nb::inst_ptr<Core>(self);
    return (c->active && c->thread_traced()) ? c : nullptr;
}

#ifdef QL_DIRECT_LOCALS
using layout::incomplete;
using layout::OWNED_BY_CSTACK;
using layout::OWNED_BY_GENERATOR;
// The frame object of the event's frame: the one already built (user code
// has one from its start event), else built now.
inline PyFrameObject *event_frame_object(PyThreadState *ts) {
    auto *itf = ts ? (layout::InterpFrame *)ts->current_frame : nullptr;
    if (itf && itf->frame_obj && itf->owner != OWNED_BY_CSTACK) return itf->frame_obj;
    return PyEval_GetFrame();
}
#else
inline PyFrameObject *event_frame_object(PyThreadState *) { return PyEval_GetFrame(); }
#endif

PyObject *done(int r) {
    if (r < 0) return nullptr;
    Py_RETURN_NONE;
}
}  // namespace

// Call events (start, resume, throw). A library code object that no model
// hook watches is told to send no more of this kind.
PyObject *Core::monitor_call(PyObject *code, bool can_disable, bool fresh, int start_line) {
#ifdef QL_DIRECT_LOCALS
    // A call of a user function already set up in this run that brings no
    // value to capture is counted from the interpreter's record alone.
    if (auto *itf = (layout::InterpFrame *)event_ts->current_frame;
        itf && itf->f_executable == code && itf->owner != OWNED_BY_CSTACK && tool_id >= 0) {
        CodeInfo *ci = known_code(code);
        if (ci && plain_user(*ci, itf) && ci->optimized && ci->hook_known && !ci->hook.is_valid() &&
            ci->events_run == run_id) {
            bool capture = false;
            try {
                for (int i = 0; i < ci->nlocalsplus && !capture; ++i) {
                    char kind = ci->localsplus_kinds[i];
                    PyObject *v = itf->localsplus[i];
                    if (!v || (kind & layout::FAST_HIDDEN)) continue;
                    if ((kind & (layout::FAST_CELL | layout::FAST_FREE)) && PyCell_Check(v)) v = PyCell_GET(v);
                    capture = v && maybe_capture(v);
                }
            } catch (nb::python_error &) {
                capture = true;  // the full path meets the failure again and reports it
            }
            if (!capture) {
                FrameRec &rec = frames.get(itf);
                if (!rec.seen) {
                    rec.seen = true;
                    rec.code = code;
                    frame_id_index.bump((uintptr_t)itf);
                }
                if (fresh) rec.pending.reset(&ci->param_stores);
                // A function of the scanned text begins its later calls at
                // their first line event (monitor_line), which comes next
                // with nothing run in between: one event fewer per call.
                // Generators and coroutines keep their start events.
                constexpr int resumable = CO_GENERATOR | CO_COROUTINE | CO_ASYNC_GENERATOR | CO_ITERABLE_COROUTINE;
                if (fresh && can_disable && ci->in_scan && !(((PyCodeObject *)code)->co_flags & resumable)) {
                    // the line a start event reports: that of the code's first traceable unit
                    // (the unit table was read when the code's line events were switched on)
                    size_t first = (size_t)((PyCodeObject *)code)->_co_firsttraceable;
                    ci->start_line = first < ci->unit_lines.size() ? ci->unit_lines[first] : -1;
                    ci->quiet_start_run = run_id;
                    return Py_NewRef(M.disable);
                }
                Py_RETURN_NONE;
            }
        }
    }
#endif
    // Library code told before to send no start events starts again after a
    // restart of the events, or when it ran between two scans: it is told
    // again from its facts, without a frame object.
    if (can_disable)
        if (CodeInfo *ci = known_code(code); ci && ci->start_off) return Py_NewRef(M.disable);
    PyFrameObject *frame = event_frame_object(event_ts);
    if (!frame) Py_RETURN_NONE;
    PyCodeObject *frame_code = PyFrame_GetCode(frame);
    Py_DECREF(frame_code);
    if ((PyObject *)frame_code != code) Py_RETURN_NONE;
#ifdef QL_DIRECT_LOCALS
    // A start handled at the first line event reads the frame at the line
    // of its start, as the start event would have.
    struct StartLine {
        int *slot = nullptr;
        ~StartLine() {
            if (slot) *slot = 0;
        }
    } start_pin;
    if (int *lineno = &((layout::Frame *)frame)->f_lineno; start_line > 0 && *lineno == 0) {
        *lineno = start_line;
        start_pin.slot = lineno;
    }
#endif
    CodeInfo *info;
    bool user;
    try {
        info = &code_info(frame);
        user = is_user_code(frame);
    } catch (nb::python_error &e) {
        e.restore();
        return nullptr;
    }
    if (!user) try {
        learn_hook(*info);  // whether a hook watches this name, before deciding
    } catch (nb::python_error &e) {
        e.restore();
        return nullptr;
    }
    if (!user && !info->hook.is_valid()) {
        // "<string>" code of the scanned text may still run in the scan's namespace later
        bool stable = !info->string_code || !info->in_scan;
        if (can_disable && stable) {
            // a file's code is judged by its file alone; "<string>" code per run
            info->start_off = !info->string_code;
            return Py_NewRef(M.disable);
        }
        Py_RETURN_NONE;
    }
    event_frame = frame;
    event_info = info;
    int r = dispatch(frame, PyTrace_CALL, nullptr);
    event_frame = nullptr;
    if (r < 0) return nullptr;
    if (user) {
        try {
            enable_line_events(*info);
        } catch (nb::python_error &e) {
            e.restore();
            return nullptr;
        }
#ifdef QL_DIRECT_LOCALS
        // A fresh frame names its parameters at its first line event.
        if (fresh) {
            Pending &p = frames.get(((layout::Frame *)frame)->f_frame).pending;
            p.reset(&info->param_stores);
            if (info->text_part && (carried.first || !carried.more.empty())) {
                p = carried;
                carried.reset(nullptr);
            }
        }
#endif
    }
    Py_RETURN_NONE;
}

// Return, yield and unwind events. They are judged by the caller: most
// library frames return into library frames, which is told from the
// interpreter's frame records without building a frame object.
PyObject *Core::monitor_return(PyObject *code, PyObject *rv, int kind) {
#ifdef QL_DIRECT_LOCALS
    layout::InterpFrame *itf = (layout::InterpFrame *)event_ts->current_frame;
    if (!itf || itf->f_executable != code) Py_RETURN_NONE;
    if (PyCode_Check(code) && !(((PyCodeObject *)code)->co_flags & ASYNC_FLAGS)) {
        // Most returns leave library code for library code. Only code whose
        // line events this run switched on can be the user's, so a return
        // where neither side is such code is done here, from the small set
        // of those code objects alone. Only the entry records of calls from C
        // are passed over: a frame still in its prologue (the rest of what
        // the interpreter's walk skips) calls nothing, so it is no caller,
        // and its code object, cold in most library calls, is not read.
        layout::InterpFrame *prev = itf->previous;
        while (prev && prev->owner == OWNED_BY_CSTACK) prev = prev->previous;
        if (!run_user_codes.find(code) && (!prev || !run_user_codes.find(prev->f_executable))) Py_RETURN_NONE;
    }
    CodeInfo *ci = known_code(code);
    if (!ci && PyCode_Check(code)) try {
        ci = &code_info_of(code);
    } catch (nb::python_error &e) {
        e.restore();
        return nullptr;
    }
    bool maybe_user = !ci || ci->user != 0 || ci->in_scan;
    if (maybe_user && kind != 1) {
        // The frame ends: what was pending for it, and its entered mark, go with it.
        // (a coroutine keeps its mark, as with the trace hook)
        if (!frames.empty()) {
            // The record stays, emptied, for the next frame at this address:
            // cheaper than taking it out of the table on every return.
            if (FrameRec *rec = frames.find(itf)) {
                // A part of the text ends: the names its last line bound are
                // named at the next part's first line, as the next line of
                // the one module would name them.
                if (ci && ci->text_part) carried = rec->pending;
                rec->pending.reset(nullptr);
                if (!(ci && ci->is_async)) {
                    rec->seen = false;
                    rec->code = nullptr;
                }
            }
        }
    }
    if (ci && !ci->is_async) {
        layout::InterpFrame *prev = itf->previous;
        while (prev && incomplete(prev)) prev = prev->previous;
        if (!prev || !PyCode_Check(prev->f_executable)) Py_RETURN_NONE;
        PyObject *pcode = prev->f_executable;
        CodeInfo *pci = known_code(pcode);
        if (!pci) try {
            pci = &code_info_of(pcode);
        } catch (nb::python_error &e) {
            e.restore();
            return nullptr;
        }
        if (pci) {
            if (!pci->string_code && pci->user == 0) Py_RETURN_NONE;
            if (pci->string_code && (!pci->in_scan || prev->f_globals != scan_ns.ptr())) Py_RETURN_NONE;
        }
        bool caller_user = pci && (pci->string_code ? pci->plain_globals == prev->f_globals : pci->user == 1);
        // A yield into user code leaves the frame, as trace_return does, so
        // that its next resumption counts again.
        if (caller_user && kind == 1 && !frames.empty())
            if (FrameRec *rec = frames.find(itf)) rec->seen = false;
        // Nothing to capture, told without a frame object: a plain value, or
        // None from code whose self (or kwargs["self"]) is no captured type.
        if (caller_user) try {
            if (rv && rv != Py_None) {
                if (offers_nothing(rv)) Py_RETURN_NONE;
                // a short tuple or list of plain values (a named tuple, a pair of numbers)
                if (PyTuple_Check(rv) || PyList_Check(rv)) {
                    bool tuple = PyTuple_Check(rv);
                    bool plain = (tuple ? PyTuple_GET_SIZE(rv) : PyList_GET_SIZE(rv)) <= 64;
                    for (Py_ssize_t i = 0; plain && i < (tuple ? PyTuple_GET_SIZE(rv) : PyList_GET_SIZE(rv)); ++i) {
                        PyObject *e = tuple ? PyTuple_GET_ITEM(rv, i) : PyList_GET_ITEM(rv, i);  // ql: checked
                        plain = e == Py_None || offers_nothing(e);
                    }
                    if (plain) Py_RETURN_NONE;
                }
            } else if (ci->optimized) {
                PyObject *self = ci->self_slot >= 0 ? itf->localsplus[ci->self_slot] : nullptr;
                PyObject *kw = ci->kwargs_slot >= 0 ? itf->localsplus[ci->kwargs_slot] : nullptr;
                if (self && PyCell_Check(self)) self = PyCell_GET(self);
                if (kw && PyCell_Check(kw)) kw = PyCell_GET(kw);
                PyObject *kw_self = kw && PyDict_Check(kw) ? PyDict_GetItemString(kw, "self") : nullptr;
                if (!(self && is_capture(self)) && !(kw_self && is_capture(kw_self))) Py_RETURN_NONE;
            }
        } catch (nb::python_error &e) {
            e.restore();
            return nullptr;
        }
    }
#endif
    PyFrameObject *frame = event_frame_object(event_ts);
    if (!frame) Py_RETURN_NONE;
    CodeInfo *info;
    try {
        info = &code_info(frame);
    } catch (nb::python_error &e) {
        e.restore();
        return nullptr;
    }
    event_frame = frame;
    event_info = info;
    int r = dispatch(frame, PyTrace_RETURN, rv ? rv : Py_None);
    event_frame = nullptr;
    return done(r);
}

PyObject *Core::monitor_line(int line) {
    if (line < 0) Py_RETURN_NONE;
#ifdef QL_DIRECT_LOCALS
    if (auto *itf = (layout::InterpFrame *)event_ts->current_frame; itf && itf->owner != OWNED_BY_CSTACK) {
        CodeInfo *ci = known_code(itf->f_executable);
        if (!ci) goto full;
        FrameRec *rec = nullptr;
        // The first line event of a call whose start event was switched off
        // (monitor_call) does the start's work first.
        if (ci->quiet_start_run == run_id) {
            rec = frames.find(itf);
            if (!rec || !rec->seen || rec->code != itf->f_executable) {
                if (rec) rec->seen = false;
                PyObject *r = monitor_call(itf->f_executable, false, true, ci->start_line);
                if (!r) return nullptr;
                Py_DECREF(r);
                rec = nullptr;  // the table may have moved
            }
        }
        // A line of user code whose statement map and stores are known, in a
        // run with nothing unstructured to follow, that binds no value to
        // capture: only the frame's pending names move on, without a frame
        // object.
        if (agents_possible || PyDict_GET_SIZE(unstructured_targets.ptr()) != 0) goto full;
        size_t idx = ci->line_index(line);
        if (plain_user(*ci, itf) && !ci->is_lambda && ci->line_cache_parser == ci->parser.ptr() && idx < ci->line_cache.size() && ci->line_cache[idx].stores) {
            const CodeInfo::LineFast &entry = ci->line_cache[idx];
            Pending &p = (rec ? *rec : frames.get(itf)).pending;
            if (entry.skip) {
                p.add(entry.stores);
                Py_RETURN_NONE;
            }
            bool name = false;
            try {
                name = may_name(*ci, itf->localsplus, itf->f_locals, p.first);
                for (size_t i = 0; i < p.more.size() && !name; ++i)
                    name = may_name(*ci, itf->localsplus, itf->f_locals, p.more[i]);
            } catch (nb::python_error &) {
                name = true;  // the full path meets the failure again and reports it
            }
            if (!name) {
                p.reset(entry.stores);
                Py_RETURN_NONE;
            }
        }
    }
full:
#endif
    PyFrameObject *frame = event_frame_object(event_ts);
    if (!frame) Py_RETURN_NONE;
    try {
        CodeInfo &info = code_info(frame);
        event_frame = frame;
        event_info = &info;
        if (is_user_code(frame)) trace_line_bound(frame, line);
        event_frame = nullptr;
        return Py_NewRef(Py_None);
    } catch (...) {
        ql::set_python_error();  // with the Python type a bound function would raise
    }
    event_frame = nullptr;
    if (PyErr_ExceptionMatches(PyExc_Exception)) {
        log_failure("A capture step of the tracer");
        Py_RETURN_NONE;
    }
    return nullptr;
}

CodeInfo *Core::known_code_slow(PyObject *code) {
    // library code is met in thousands of code objects: the code's own slot
    // answers where the small table misses
    if (CodeInfo *ci = linked_code(code)) return ci;
    auto it = codes.find(code);
    if (it == codes.end()) return nullptr;
    link_code(it->second);
    return &it->second;
}

#ifdef QL_DIRECT_LOCALS

// The value of a module-level name, read from the namespace's entry table
// at the entry that held it last time (module code binds the same few names
// on every line event, and a hashed lookup per name costs more than the
// rest of the event). False when the table cannot answer by the name's own
// key object; the caller then looks the name up.
static bool read_ns_entry(PyObject *ns, const Store &s, PyObject *&v) {
#ifdef QL_DIRECT_DICT
    auto *d = (PyDictObject *)ns;
    if (d->ma_values) return false;
    auto *k = (layout::DictKeys *)d->ma_keys;
    if (k->dk_kind != layout::DICT_KEYS_UNICODE) return false;
    auto *e = (const layout::UnicodeEntry *)(k->dk_indices + ((size_t)1 << k->dk_log2_index_bytes));
    Py_ssize_t n = k->dk_nentries;
    if (s.keys == k) {
        if (s.entry >= 0 && s.entry < n && e[s.entry].me_key == s.name) {
            v = e[s.entry].me_value;
            return true;
        }
        if (s.entry == -1 - n) return false;  // not there by this key object, and nothing added since
    }
    for (Py_ssize_t i = 0; i < n; ++i)
        if (e[i].me_key == s.name) {
            s.keys = k;
            s.entry = i;
            v = e[i].me_value;
            return true;
        }
    s.keys = k;
    s.entry = -1 - n;
#else
    (void)ns, (void)s, (void)v;
#endif
    return false;
}

static PyObject *ns_value(PyObject *ns, const Store &s) {
    PyObject *v = nullptr;
    if (read_ns_entry(ns, s, v)) return v;
    v = PyDict_GetItemWithError(ns, s.name);
    if (!v && PyErr_Occurred()) throw nb::python_error();
    return v;
}

// Whether a name bound by these stores may hold a value to capture (or
// cannot be read here): then the line takes the full naming path.
bool Core::may_name(CodeInfo &ci, PyObject *const *locals, PyObject *ns, const StoreList *l) {
    if (!l) return false;
    for (const Store &s : *l) {
        PyObject *v;
        if (s.slot >= 0) {
            if (s.slot >= ci.nlocalsplus) continue;
            v = locals[s.slot];
            if (v && (ci.localsplus_kinds[s.slot] & (layout::FAST_CELL | layout::FAST_FREE)) && PyCell_Check(v))
                v = PyCell_GET(v);
        } else {
            if (!ns || !PyDict_CheckExact(ns)) return true;
            v = ns_value(ns, s);  // a failed lookup raises: the caller takes the full path
        }
        // the type pre-test first; objects with an attribute dict are asked
        // as the naming step asks them, which is cheaper than that step
        if (v && maybe_capture(v) && is_capture(v)) return true;
    }
    return false;
}
#endif

// A jump backward to an instruction of the line it leaves gives that line one
// more event, as the trace hook does for a loop written on one line. Every
// other jump is told to send nothing more.
PyObject *Core::monitor_jump(PyObject *code, long from, long to, bool live) {
    if (to > from) return Py_NewRef(M.disable);
    CodeInfo *known = known_code(code);
    if (!known) Py_RETURN_NONE;
    CodeInfo &ci = *known;
    try {
        build_stores(ci);
    } catch (nb::python_error &e) {
        e.restore();
        return nullptr;
    }
    long uf = from / 2, ut = to / 2, n = (long)ci.unit_lines.size();
    int lf = uf >= 0 && uf < n ? ci.unit_lines[uf] : -1;
    int lt = ut >= 0 && ut < n ? ci.unit_lines[ut] : -1;
    if (lf != lt) return Py_NewRef(M.disable);
    if (!live) Py_RETURN_NONE;
    // A comprehension or lambda line of the scanned text names nothing: its
    // first event left the line's names pending, and every repeat would only
    // add them again. Its repeats stop until an agent state makes the line
    // events of such lines matter (set_agents_possible).
    size_t idx = ci.line_index(lt);
    if (ci.in_scan && !agents_possible && ci.parser.is_valid() && ci.line_cache_parser == ci.parser.ptr() &&
        idx < ci.line_cache.size() && ci.line_cache[idx].stores && ci.line_cache[idx].skip) {
        quiet_loops_run = run_id;
        return Py_NewRef(M.disable);
    }
    return monitor_line(lt);
}

void Core::set_agents_possible() {
    agents_possible = true;
    if (quiet_loops_run == run_id && tool_id >= 0) {
        quiet_loops_run = 0;
        nb::handle(M.monitoring).attr("restart_events")();
    }
}

namespace {
// Start and resume may be told to stop (DISABLE); a throw event may not. A
// start begins a fresh frame.
template <bool CanDisable, bool Fresh>
PyObject *cb_call(PyObject *self, PyObject *const *args, Py_ssize_t n) {
    Core *c = live_core(self);
    if (!c || n < 1) Py_RETURN_NONE;
    return c->monitor_call(args[0], CanDisable, Fresh);
}
// Kind: 0 return, 1 yield, 2 unwind (no value; the trace hook reports None).
template <int Kind>
PyObject *cb_leave(PyObject *self, PyObject *const *args, Py_ssize_t n) {
    Core *c = live_core(self);
    if (!c || n < (Kind == 2 ? 1 : 3)) Py_RETURN_NONE;
    return c->monitor_return(args[0], Kind == 2 ? Py_None : args[2], Kind);
}
PyObject *cb_line(PyObject *self, PyObject *const *args, Py_ssize_t n) {
    Core *c = live_core(self);
    if (!c || n < 2) Py_RETURN_NONE;
    // a line number is a small int: read in place
    int line = PyLong_CheckExact(args[1]) && PyUnstable_Long_IsCompact((PyLongObject *)args[1])
                   ? (int)PyUnstable_Long_CompactValue((PyLongObject *)args[1])
                   : PyLong_AsInt(args[1]);
    if (line == -1 && PyErr_Occurred()) return nullptr;
    return c->monitor_line(line);
}
PyObject *cb_jump(PyObject *self, PyObject *const *args, Py_ssize_t n) {
    if (n < 3) Py_RETURN_NONE;
    long from = PyLong_AsLong(args[1]), to = PyLong_AsLong(args[2]);
    if (PyErr_Occurred()) return nullptr;
    Core *c = nb::inst_ptr<Core>(self);
    return c->monitor_jump(args[0], from, to, live_core(self) != nullptr);
}

// The start events of a pause between scans (see Resident).
PyObject *cb_keep(PyObject *, PyObject *const *args, Py_ssize_t n) {
    if (n < 1 || !R.owner || R.stale || Py_IsFinalizing()) return Py_NewRef(M.disable);
    bool off;
    try {
        off = R.owner->start_stays_off(args[0]);
    } catch (nb::python_error &) {
        PyErr_Clear();
        off = false;
    }
    if (off) return Py_NewRef(M.disable);
    if (++R.let_through > kPauseBudget) {
        R.stale = true;
        return Py_NewRef(M.disable);
    }
    Py_RETURN_NONE;
}
PyMethodDef def_keep = {"scan_pause_start", (PyCFunction)(void (*)())cb_keep, METH_FASTCALL, nullptr};
PyMethodDef def_start = {"scan_start", (PyCFunction)(void (*)())cb_call<true, true>, METH_FASTCALL, nullptr};
PyMethodDef def_resume = {"scan_resume", (PyCFunction)(void (*)())cb_call<true, false>, METH_FASTCALL, nullptr};
PyMethodDef def_throw = {"scan_throw", (PyCFunction)(void (*)())cb_call<false, false>, METH_FASTCALL, nullptr};
PyMethodDef def_return = {"scan_return", (PyCFunction)(void (*)())cb_leave<0>, METH_FASTCALL, nullptr};
PyMethodDef def_yield = {"scan_yield", (PyCFunction)(void (*)())cb_leave<1>, METH_FASTCALL, nullptr};
PyMethodDef def_unwind = {"scan_unwind", (PyCFunction)(void (*)())cb_leave<2>, METH_FASTCALL, nullptr};
PyMethodDef def_line = {"scan_line", (PyCFunction)(void (*)())cb_line, METH_FASTCALL, nullptr};
PyMethodDef def_jump = {"scan_jump", (PyCFunction)(void (*)())cb_jump, METH_FASTCALL, nullptr};
}  // namespace

bool Core::attach_monitoring() {
#ifdef QL_DIRECT_LOCALS
    load_monitor_ids();
    nb::handle mon(M.monitoring);
    int id = -1;
    bool resumed = false;
    if (R.tool >= 0 && !R.in_scan) {
        // the id held through the pause, unless someone freed it meanwhile
        if (held_by_scanner(R.tool)) {
            id = R.tool;
            resumed = true;
        } else {
            R = Resident{};
        }
    }
    if (id < 0 && (id = take_tool_id({4, 3}, kToolName)) < 0) return false;
    tool_id = id;
    // Code objects keep the DISABLE answers given under an id; another
    // tracer's answers (other library paths) must not hold for this one, nor
    // those given to code this scan wants (a pause past its budget).
    if (g_last_monitor_core != this || (resumed && R.stale)) mon.attr("restart_events")();
    g_last_monitor_core = this;
    // the id is this scan's pause-to-be, unless another scan's pause holds one
    if (resumed || R.tool < 0) R = Resident{id, this, true};
    nb::object me = nb::borrow(self_obj);
    auto reg = [&](long ev, PyMethodDef *def) {
        nb::object fn = nb::steal(PyCFunction_New(def, me.ptr()));
        if (!fn.is_valid()) throw nb::python_error();
        mon.attr("register_callback")(id, ev, fn);
    };
    reg(M.py_start, &def_start);
    reg(M.py_resume, &def_resume);
    reg(M.py_throw, &def_throw);
    reg(M.py_return, &def_return);
    reg(M.py_yield, &def_yield);
    reg(M.py_unwind, &def_unwind);
    reg(M.line, &def_line);
    reg(M.jump, &def_jump);
    mon.attr("set_events")(id, M.py_start | M.py_resume | M.py_throw | M.py_return | M.py_yield | M.py_unwind);
    return true;
#else
    return false;
#endif
}

// Takes every event off again: the global ones, the line events of each code
// object that got them, the callbacks and the id. Keeps a pending error.
void Core::detach_monitoring() {
    if (tool_id < 0) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    nb::handle mon(M.monitoring);
    int id = tool_id;
    // The id is kept through the pause until the next scan (see Resident),
    // unless another scan's pause holds one (a scan inside a scan).
    bool keep = R.tool < 0 || R.tool == id;
    try {
        // With no event on, the scanned text's code objects are instrumented
        // afresh as their line events go: the DISABLE answers they were given
        // (starts handled at the first line) hold for this run only. Library
        // code is instrumented again only when it next runs, by which time
        // the pause's start events are on and its answers stand.
        mon.attr("set_events")(id, 0);
        for (auto &code : local_event_codes) mon.attr("set_local_events")(id, code, 0);
        for (long ev : {M.py_start, M.py_resume, M.py_throw, M.py_return, M.py_yield, M.py_unwind, M.line, M.jump})
            mon.attr("register_callback")(id, ev, nb::none());
        if (keep) {
            nb::object fn = nb::steal(PyCFunction_New(&def_keep, nullptr));
            if (!fn.is_valid()) throw nb::python_error();
            mon.attr("register_callback")(id, M.py_start, fn);
            mon.attr("set_events")(id, M.py_start);
            R = Resident{id, this};
        } else {
            mon.attr("free_tool_id")(id);
        }
    } catch (nb::python_error &) {
        PyErr_Clear();
    }
    tool_id = -1;
    local_event_codes.clear();
    run_user_codes.clear();
    frames.clear();
    PyErr_Restore(type, value, tb);
}

void Core::enable_line_events(CodeInfo &ci) {
    if (tool_id < 0 || ci.events_run == run_id) return;
    build_stores(ci);
    nb::handle(M.monitoring).attr("set_local_events")(tool_id, ci.code, M.line | M.jump);
    ci.events_run = run_id;
    run_user_codes.get(ci.code.ptr()) = 1;
    local_event_codes.push_back(ci.code);
}

// Reads the code object's instructions once: which names each line stores,
// which slots hold the parameters, and the line of every code unit.
void Core::build_stores(CodeInfo &ci) {
    if (ci.stores_built) return;
    PyCodeObject *co = (PyCodeObject *)ci.code.ptr();
    nb::object bytes = nb::steal(PyCode_GetCode(co));
    if (!bytes.is_valid()) throw nb::python_error();
    const unsigned char *b = (const unsigned char *)PyBytes_AS_STRING(bytes.ptr());
    Py_ssize_t units = PyBytes_GET_SIZE(bytes.ptr()) / 2;
    ci.unit_lines.assign(units, -1);
    nb::object lines = nb::steal(PyObject_CallMethod((PyObject *)co, "co_lines", nullptr));
    if (!lines.is_valid()) throw nb::python_error();
    for (nb::handle entry : lines) {
        long start = PyLong_AsLong(PyTuple_GET_ITEM(entry.ptr(), 0));  // ql: checked
        long end = PyLong_AsLong(PyTuple_GET_ITEM(entry.ptr(), 1));  // ql: checked
        PyObject *ln = PyTuple_GET_ITEM(entry.ptr(), 2);  // ql: checked
        int line = ln == Py_None ? -1 : (int)PyLong_AsLong(ln);
        for (long u = start / 2; u < end / 2 && u < units; ++u) ci.unit_lines[u] = line;
    }
    if (PyErr_Occurred()) throw nb::python_error();
    // A part of a long text starts at its first statement's line, far below
    // its module code's first line: the line cache starts there too.
    if (ci.text_part) {
        ci.line_base = INT_MAX;
        for (int l : ci.unit_lines)
            if (l > 0 && l < ci.line_base) ci.line_base = l;
        if (ci.line_base == INT_MAX) ci.line_base = ((PyCodeObject *)ci.code.ptr())->co_firstlineno;
    }
    PyObject *names = co->co_names;
    auto add_slot = [&](StoreList &l, int slot) {
        if (slot < 0 || slot >= ci.nlocalsplus || (ci.localsplus_kinds[slot] & layout::FAST_HIDDEN)) return;
        for (auto &s : l)
            if (s.slot == slot) return;
        l.push_back(Store{slot, PyTuple_GET_ITEM(ci.localsplus_names, slot)});  // ql: checked
    };
    auto add_name = [&](StoreList &l, int index) {
        if (index < 0 || index >= PyTuple_GET_SIZE(names)) return;
        PyObject *n = PyTuple_GET_ITEM(names, index);  // ql: checked
        for (auto &s : l)
            if (s.slot < 0 && s.name == n) return;
        l.push_back(Store{-1, n});
    };
    int ext = 0;
    for (Py_ssize_t u = 0; u < units; ++u) {
        int op = b[2 * u], arg = b[2 * u + 1] | (ext << 8);
        if (op == EXTENDED_ARG) {
            ext = arg;
            continue;
        }
        ext = 0;
        int line = ci.unit_lines[u];
        if (line < 0) continue;
        switch (op) {
            case STORE_FAST:
            case STORE_DEREF: add_slot(ci.stores_by_line[line], arg); break;
            case STORE_FAST_LOAD_FAST: add_slot(ci.stores_by_line[line], arg >> 4); break;
            case STORE_FAST_STORE_FAST:
                add_slot(ci.stores_by_line[line], arg >> 4);
                add_slot(ci.stores_by_line[line], arg & 15);
                break;
            case STORE_NAME: add_name(ci.stores_by_line[line], arg); break;
            case STORE_GLOBAL:
                // a function's globals are not its variables
                if (!ci.optimized) add_name(ci.stores_by_line[line], arg);
                break;
            default: break;
        }
    }
    int nparams = co->co_argcount + co->co_kwonlyargcount + ((co->co_flags & CO_VARARGS) ? 1 : 0) +
                  ((co->co_flags & CO_VARKEYWORDS) ? 1 : 0);
    for (int i = 0; i < nparams; ++i) add_slot(ci.param_stores, i);
    ci.stores_built = true;
}

// A line event under the monitoring interface: the names bound by the lines
// that ran in this frame since its last event (its parameters at the first)
// are the candidates for naming, so the work per event does not grow with
// the namespace. Then the unstructured targets, as trace_line.
void Core::trace_line_bound(PyFrameObject *frame, int line) {
#ifdef QL_DIRECT_LOCALS
    CodeInfo &ci = code_info(frame);
    {
        nb::object parser_ref;
        PyObject *parser = naming_parser(frame, ci, parser_ref);
        if (parser) {
            // What the line needs, kept with the code object by line so that
            // a repeated line touches one small array.
            build_stores(ci);
            size_t idx = ci.line_index(line);
            CodeInfo::LineFast *fast = idx < ci.line_cache.size() && ci.line_cache_parser == parser &&
                                               ci.line_cache[idx].stores
                                           ? &ci.line_cache[idx]
                                           : nullptr;
            if (!fast) {
                LineInfo &li = line_info(nb::handle(parser), line);
                if (!li.setup_done) line_setup(nb::handle(parser), li, line);
                build_stores(ci);
                if (ci.line_cache_parser != parser) {
                    ci.line_cache.clear();
                    ci.line_cache_parser = parser;
                    note_mapped(ci);
                }
                if (idx < 100000) {
                    if (idx >= ci.line_cache.size()) ci.line_cache.resize(idx + 1);
                    ci.line_cache[idx] = CodeInfo::LineFast{&ci.stores_at(line), li.skip_names};
                    fast = &ci.line_cache[idx];
                }
            }
            CodeInfo::LineFast entry = fast ? *fast : CodeInfo::LineFast{&ci.stores_at(line), true};
            if (!fast) entry.skip = line_info(nb::handle(parser), line).skip_names;
            auto *fr = (layout::Frame *)frame;
            layout::InterpFrame *itf = fr->f_frame;
            const StoreList *now = entry.stores;
            Pending &p = frames.get(itf).pending;
            if (entry.skip) {
                p.add(now);
            } else {
                std::vector<std::pair<nb::object, nb::object>> cands;
                PyObject *ns = itf->f_locals;
                auto take = [&](const StoreList *l) {
                    if (!l) return;
                    for (const Store &s : *l) {
                        PyObject *v = nullptr;
                        nb::object hold;
                        if (s.slot >= 0) {
                            if (s.slot >= ci.nlocalsplus) continue;
                            v = itf->localsplus[s.slot];
                            if (v && (ci.localsplus_kinds[s.slot] & (layout::FAST_CELL | layout::FAST_FREE)) &&
                                PyCell_Check(v))
                                v = PyCell_GET(v);
                        } else if (ns && PyDict_Check(ns)) {
                            v = ns_value(ns, s);
                        } else {
                            hold = local_value(frame, s.name);
                            v = hold.ptr();
                        }
                        if (v && maybe_capture(v)) cands.emplace_back(nb::borrow(s.name), nb::borrow(v));
                    }
                };
                take(p.first);
                for (auto *l : p.more) take(l);
                p.reset(now);
                if (!cands.empty()) name_candidates(frame, cands);
            }
        }
    }
    if (PyDict_GET_SIZE(unstructured_targets.ptr()) > 0) capture_unstructured_states(frame);
    if (agents_possible) populate_unstructured_targets(frame);
#else
    (void)line;
    trace_line(frame, true);
#endif
}

}  // namespace quor::scanner
