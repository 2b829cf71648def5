// The native half of the tracer: the C-level trace function, its per-scan
// caches and the capture operations it drives. tracer_scanner.cpp wraps it in
// the Python class TracerScannerImplementation.
#pragma once
#include "ql/classes.h"
#include "ql/state.h"
#include "tuple_targets.h"

#include <deque>
#include <unordered_set>
#include <vector>

namespace quor::scanner {
namespace nb = nanobind;

// What the tracer calls outside itself: the state of the tracer_scanner
// module, resolved on first use (an event pays one load).
struct TracerState {
    ql::Ref AstParser{"AstParser", "quor_lumbrel.engine.implementations.scanner.ast_parser", "AstParser"};
    ql::Ref FrameUtils{"FrameUtils", "quor_lumbrel.engine.implementations.scanner.frame_utils", "FrameUtils"};
    ql::Ref CodeScannerResult{"CodeScannerResult", "quor_lumbrel.engine.implementations.scanner.scan_results", "CodeScannerResult"};
    ql::Ref exception_to_json{"exception_to_json", "quor_lumbrel.engine.interfaces.scanner.scan_results", "exception_to_json"};
    ql::Ref ClassifierProtocol{"ClassifierProtocol", "quor_lumbrel.engine.entities.scanner", "ClassifierProtocol"};
    ql::Ref DataStateFactory{"DataStateFactory", "quor_lumbrel.engine.entities.scanner", "DataStateFactory"};
    ql::Ref AgentStateFactory{"AgentStateFactory", "quor_lumbrel.engine.entities.scanner", "AgentStateFactory"};
    ql::Ref ModelState{"ModelState", "quor_lumbrel.engine.entities.scanner", "ModelState"};
    ql::Ref UnstructuredState{"UnstructuredState", "quor_lumbrel.engine.entities.scanner", "UnstructuredState"};
    ql::Ref FunctionMapping{"FunctionMapping", "quor_lumbrel.engine.entities.scanner", "FunctionMapping"};
    ql::Ref AbstractDataState{"AbstractDataState", "quor_lumbrel.engine.entities.scanner", "AbstractDataState"};
    ql::Ref AbstractAgentState{"AbstractAgentState", "quor_lumbrel.engine.entities.scanner", "AbstractAgentState"};
    ql::Ref Sequence{"Sequence", "collections.abc", "Sequence"};
    ql::Ref Generator{"Generator", "collections.abc", "Generator"};
    ql::Ref map{"map", "builtins", "map"};
    ql::Ref Call{"Call", "astroid.nodes", "Call"};
    ql::Ref Name{"Name", "astroid.nodes", "Name"};
    ql::Ref Return{"Return", "astroid.nodes", "Return"};
    ql::Ref Import{"Import", "astroid.nodes", "Import"};
    ql::Ref ImportFrom{"ImportFrom", "astroid.nodes", "ImportFrom"};
    ql::Ref ContextVar{"ContextVar", "contextvars", "ContextVar"};
    ql::Ref Counter{"Counter", "collections", "Counter"};
    ql::Ref logging{"logging", "logging"};
    ql::Ref path{"path", "os", "path"};
    ql::Ref sys{"sys", "sys"};
    ql::Ref threading{"threading", "threading"};
};
extern ql::ModuleState<TracerState> tracer_state;

// The interpreter's frame layout of this version, read directly so that a
// line event does not build a locals mapping.
#if PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000
namespace layout {
struct InterpFrame {
    PyObject *f_executable;
    InterpFrame *previous;
    PyObject *f_funcobj;
    PyObject *f_globals;
    PyObject *f_builtins;
    PyObject *f_locals;
    PyFrameObject *frame_obj;
    void *instr_ptr;
    int stacktop;
    uint16_t return_offset;
    char owner;
    PyObject *localsplus[1];
};
struct Frame {
    PyObject_HEAD
    PyFrameObject *f_back;
    InterpFrame *f_frame;
    PyObject *f_trace;
    int f_lineno;
    char f_trace_lines;
    char f_trace_opcodes;
    PyObject *f_extra_locals;
    PyObject *f_locals_cache;
};
constexpr char FAST_HIDDEN = 0x10, FAST_CELL = 0x40, FAST_FREE = (char)0x80;
constexpr char OWNED_BY_GENERATOR = 1, OWNED_BY_CSTACK = 3;
// A record the interpreter does not show as a frame: the entry record of a
// call from C, a frame before its first traceable instruction, or a shim such
// as the one that checks what __init__ returned (its code is no ordinary code
// object and is not to be read). The same test as the interpreter's own walk
// to a caller.
inline bool incomplete(const InterpFrame *f) {
    if (f->owner == OWNED_BY_CSTACK) return true;
    if (f->owner == OWNED_BY_GENERATOR || !PyCode_Check(f->f_executable)) return false;
    PyCodeObject *co = (PyCodeObject *)f->f_executable;
    return (const char *)f->instr_ptr < co->co_code_adaptive + 2 * (size_t)co->_co_firsttraceable;  // 2-byte code units
}
#ifndef Py_GIL_DISABLED
// A dict's key table: the entries follow the index array.
struct DictKeys {
    Py_ssize_t dk_refcnt;
    uint8_t dk_log2_size;
    uint8_t dk_log2_index_bytes;
    uint8_t dk_kind;
    uint32_t dk_version;
    Py_ssize_t dk_usable;
    Py_ssize_t dk_nentries;
    char dk_indices[1];
};
struct UnicodeEntry {
    PyObject *me_key;
    PyObject *me_value;
};
constexpr uint8_t DICT_KEYS_UNICODE = 1;
// The attribute values an instance keeps inline, by entry of its type's
// shared key table; its own dict, once made, sits three words before it.
struct DictValues {
    uint8_t capacity;
    uint8_t size;
    uint8_t embedded;
    uint8_t valid;
    PyObject *values[1];
};
constexpr Py_ssize_t MANAGED_DICT_WORD = -3;
#define QL_DIRECT_DICT 1
#endif
}  // namespace layout
#define QL_DIRECT_LOCALS 1
#endif

// Monitoring tool ids. Ids 3 and 4 are the ones the interpreter reserves for
// no one; a debugger, coverage measurement or profiler on its own id keeps
// working. `take_tool_id` takes the first of `order` that is free under
// `name` and gives it, or -1 when none is; `tool_held_by` tells whether `id`
// is held under `name` (someone may have freed it and taken it meanwhile).
int take_tool_id(std::initializer_list<int> order, const char *name);
bool tool_held_by(int id, const char *name);

#ifdef QL_DIRECT_DICT
// Whether an instance whose attributes all sit inline (no dict of its own
// made) has a value under one of the names (b may be null); -1 when that
// cannot be told this way.
int inline_attribute(PyObject *v, PyTypeObject *t, PyObject *a, PyObject *b);
// Whether that layout was proved to be this interpreter's (once, on a probe).
bool inline_attributes_readable();
#endif


// Per (statement map, line): what the statement map says about one line. Every
// answer depends on the map and the line alone, so it is asked once per scan.
struct LineInfo {
    nb::object node;                 // None when the line maps to no statement
    int listcomp = -1;               // -1 unknown, else 0/1
    bool func_known = false;
    std::string func_name;
    bool loops_known = false;
    std::vector<std::string> loops;  // loop entries, innermost first
    bool loop_vars_done = false;
    bool func_name_added = false;
    bool setup_done = false;
    bool skip_names = false;
    bool loop_pairs_known = false;
    nb::object loop_pairs;           // the enclosing loop's iterated variables, None without a loop
};

// What a line of the kept statement map says, learnt by an earlier scan of
// the same text: the map's answers for a statement of the kept tree.
struct TextLine {
    PyObject *node = nullptr;        // the statement, kept alive by the kept map
    int listcomp = -1;
    bool func_known = false;
    std::string func_name;
    bool loops_known = false;
    std::vector<std::string> loops;
    bool loop_pairs_known = false;
    nb::object loop_pairs;
};

// A name that a line of a code object binds in its frame: a fast local (its
// slot) or a name of the frame's locals mapping.
struct Store {
    int slot = -1;        // index into the frame's fast locals, -1 for a mapping name
    PyObject *name;       // borrowed from the code object
    // For a mapping name: the key table of the namespace it was last read
    // from, and its entry there (or, below zero, -1 - the entry count of a
    // table where it was not found).
    mutable const void *keys = nullptr;
    mutable Py_ssize_t entry = 0;
};
using StoreList = std::vector<Store>;

struct FileLines {
    nb::object parser;
    std::unordered_map<int, LineInfo> lines;
};

// Per code object: file name, verdict and the flags the dispatch reads.
struct CodeInfo {
    nb::object code;        // keeps the key alive
    nb::object filename;    // canonical file name (not for "<string>" code, see below)
    bool string_code = false;  // co_filename == "<string>": name depends on the frame's globals
    int user = -1;          // cached verdict for non-"<string>" code
    bool hook_known = false;
    bool start_off = false; // library code no hook watches: its start events are not wanted
    nb::object parser;      // the file's statement map once known
    nb::object hook;        // model hook for this code's name, or null
    bool is_lambda = false;
    bool is_async = false;
    bool is_gen = false;    // generator or coroutine: its callers can change between resumptions
    bool optimized = false; // function code: locals live in the frame, not in a dict
    std::vector<std::string> local_names;
    bool has_self = false, has_kwargs = false;
    int self_slot = -1, kwargs_slot = -1;  // their fast-local slots in function code
    PyObject *plain_globals = nullptr;  // a namespace seen without a `__spec__`
    bool plain_globals_match(PyFrameObject *f) const {
#ifdef QL_DIRECT_LOCALS
        return plain_globals && ((layout::Frame *)f)->f_frame->f_globals == plain_globals;
#else
        return false;
#endif
    }
    PyObject *localsplus_names = nullptr;   // borrowed from code
    const char *localsplus_kinds = nullptr; // borrowed from code
    int nlocalsplus = 0;
    bool in_scan = false;     // compiled from the scanned text (only for "<string>" code)
    bool text_part = false;   // the module code of one part of a text run in parts
    bool later_part = false;  // such a part other than the first
    uint64_t events_run = 0;  // the run whose line events are switched on for this code
    uint64_t quiet_start_run = 0;  // the run in which its calls begin at their first line event
    int start_line = -1;           // the line its start events report, kept when they are switched off
    // Read from the bytecode once: the names each line binds, the parameters,
    // and the line of every instruction (for jump events).
    bool stores_built = false;
    std::unordered_map<int, StoreList> stores_by_line;
    StoreList param_stores;
    std::vector<int> unit_lines;  // line of each code unit, -1 when none
    // By line - line_base, for the statement map line_cache_parser: the
    // names the line binds and whether the line names nothing.
    struct LineFast {
        const StoreList *stores = nullptr;
        bool skip = false;
    };
    std::vector<LineFast> line_cache;
    int line_base = 0;  // the first line of the code (its lines start there); set with the stores
    size_t line_index(int line) const { return (size_t)(line - line_base); }
    PyObject *line_cache_parser = nullptr;
    bool mapped = false;            // listed in the tracer's mapped_codes
    const void *owner = nullptr;    // the tracer these facts belong to
    const StoreList &stores_at(int line) const {
        static const StoreList none;
        auto it = stores_by_line.find(line);
        return it == stores_by_line.end() ? none : it->second;
    }
};

// Names bound by the lines that ran in one frame since its last naming.
struct Pending {
    const StoreList *first = nullptr;
    std::vector<const StoreList *> more;
    void reset(const StoreList *l) { first = l; more.clear(); }
    void add(const StoreList *l) {
        if (!first) first = l;
        else if (l && l != first && std::find(more.begin(), more.end(), l) == more.end()) more.push_back(l);
    }
};

struct StackKey {
    std::vector<uintptr_t> parts;
    bool operator==(const StackKey &o) const { return parts == o.parts; }
};
struct StackKeyHash {
    size_t operator()(const StackKey &k) const {
        size_t h = 1469598103934665603ull;
        for (auto p : k.parts) { h ^= p + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); }
        return h;
    }
};

struct NameKey {
    PyObject *stack;  // the cached stack tuple (kept alive by the stack cache)
    PyObject *name;   // kept alive by names_alive
    uintptr_t obj;
    bool operator==(const NameKey &o) const { return stack == o.stack && obj == o.obj && name == o.name; }
};
struct NameKeyHash {
    size_t operator()(const NameKey &k) const {
        return std::hash<uintptr_t>()((uintptr_t)k.stack) ^ (std::hash<uintptr_t>()((uintptr_t)k.name) << 1) ^
               (std::hash<uintptr_t>()(k.obj) << 2);
    }
};

// Reuse counts by frame address: an open-addressing table, since every call
// of user code bumps one.
struct CountTable {
    std::vector<std::pair<uintptr_t, long>> slots = std::vector<std::pair<uintptr_t, long>>(256);
    size_t used = 0;
    static size_t mix(uintptr_t k) { return (size_t)((k >> 4) * 0x9E3779B97F4A7C15ull >> 7); }
    long get(uintptr_t k) const {
        size_t m = slots.size() - 1;
        for (size_t i = mix(k) & m;; i = (i + 1) & m) {
            if (slots[i].first == k) return slots[i].second;
            if (slots[i].first == 0) return 0;
        }
    }
    void bump(uintptr_t k) {
        if ((used + 1) * 2 > slots.size()) grow();
        size_t m = slots.size() - 1;
        for (size_t i = mix(k) & m;; i = (i + 1) & m) {
            if (slots[i].first == k) { slots[i].second++; return; }
            if (slots[i].first == 0) { slots[i] = {k, 1}; used++; return; }
        }
    }
    void grow() {
        std::vector<std::pair<uintptr_t, long>> old(slots.size() * 2);
        old.swap(slots);
        used = 0;
        for (auto &e : old)
            if (e.first) {
                size_t m = slots.size() - 1;
                for (size_t i = mix(e.first) & m;; i = (i + 1) & m)
                    if (slots[i].first == 0) { slots[i] = e; used++; break; }
            }
    }
    void clear() { slots.assign(256, {0, 0}); used = 0; }
};

// A map keyed by address, open addressing with linear probing: entered frames
// and pending names are added and dropped on every call of user code, so an
// entry costs no allocation.
template <typename V>
struct PtrMap {
    struct Slot {
        const void *key = nullptr;
        V value{};
    };
    std::vector<Slot> slots = std::vector<Slot>(64);
    size_t used = 0;
    // The last entry asked for: events come in runs on one frame. Dropped
    // whenever entries move (growth, removal).
    const void *last_key = nullptr;
    V *last_value = nullptr;
    size_t home(const void *k) const { return (size_t)(((uintptr_t)k >> 4) * 0x9E3779B97F4A7C15ull >> 7) & (slots.size() - 1); }
    V *find(const void *k) {
        if (k == last_key) return last_value;
        size_t m = slots.size() - 1;
        for (size_t i = home(k);; i = (i + 1) & m) {
            if (slots[i].key == k) return &slots[i].value;
            if (!slots[i].key) return nullptr;
        }
    }
    V &get(const void *k) {
        if (k == last_key) return *last_value;
        if ((used + 1) * 2 > slots.size()) grow();
        size_t m = slots.size() - 1;
        for (size_t i = home(k);; i = (i + 1) & m) {
            if (slots[i].key == k) {
                last_key = k;
                return *(last_value = &slots[i].value);
            }
            if (!slots[i].key) {
                slots[i].key = k;
                slots[i].value = V{};
                used++;
                last_key = k;
                return *(last_value = &slots[i].value);
            }
        }
    }
    void erase(const void *k) {
        if (!used) return;
        last_key = nullptr;
        size_t m = slots.size() - 1;
        size_t i = home(k);
        for (;; i = (i + 1) & m) {
            if (slots[i].key == k) break;
            if (!slots[i].key) return;
        }
        // backward-shift deletion keeps every probe chain unbroken
        for (size_t j = i;;) {
            j = (j + 1) & m;
            if (!slots[j].key) break;
            size_t h = home(slots[j].key);
            bool movable = (j > i) ? (h <= i || h > j) : (h <= i && h > j);
            if (movable) {
                slots[i] = std::move(slots[j]);
                i = j;
            }
        }
        slots[i].key = nullptr;
        slots[i].value = V{};
        used--;
    }
    void grow() {
        last_key = nullptr;
        std::vector<Slot> old(slots.size() * 2);
        old.swap(slots);
        used = 0;
        for (auto &e : old)
            if (e.key) get(e.key) = std::move(e.value);
    }
    void clear() {
        if (used) slots.assign(64, Slot{});
        used = 0;
        last_key = nullptr;
    }
    bool empty() const { return used == 0; }
};

struct Core {
    // ---- Python-visible fields (the attributes of the tracer object)
    nb::object parser_dict, user_code_cache, skip_module_paths;
    nb::object data_types, agent_types, types_to_capture;
    nb::object scan_results, user_functions, frame_stack_cache;
    nb::object loop_vars, unstructured_targets, return_tuple_var, handlers;
    nb::object user_code_cache_lock, parser_lock, loop_vars_lock, user_functions_lock,
        frame_id_index_lock, frame_stack_cache_lock;
    nb::object default_base_frame;
    nb::object cmd;
    // The statement map (as parse_source left it) and import listing of the
    // last scanned text: a scan of the same text again (a re-run of an
    // unchanged script) gives its fresh parser a copy of that map instead of
    // parsing the text anew. Everything a scan learns about its lines is per
    // scan (reset_native).
    nb::object parsed_text, parsed_map, parsed_imports;
    // Kept with the statement map of the last text: its compiled code (with
    // the future features it was compiled with, which a later scan must
    // share to reuse it) and what the map's statements name and read
    // (parse_node_info's answer depends on the statement alone, and the
    // statements are the kept tree's own).
    nb::object parsed_code;
    int parsed_code_flags = 0;
    bool parsed_code_annotations = false;  // its parts set up `__annotations__` before the first
    std::unordered_set<PyObject *> text_nodes;               // the kept map's statements
    std::unordered_map<PyObject *, nb::object> text_node_info;
    nb::object text_parser;                          // this scan's parser of the kept text
    std::unordered_map<int, TextLine> text_lines;    // by line of the kept text
    void forget_text() {
        parsed_text = parsed_map = parsed_imports = parsed_code = text_parser = nb::object();
        text_nodes.clear();
        text_node_info.clear();
        text_lines.clear();
    }
    void keep_text_lines();  // learns the line facts the last scan of the kept text found

    // ---- collaborators, resolved once
    // (the classes and functions of other modules are in `tracer_state`)
    nb::object UnstructuredTarget, UnableError, logger;

    // ---- native per-scan state
    bool active = false;
    uint64_t run_id = 0;
    std::unordered_map<PyObject *, CodeInfo> codes;
    std::vector<PyObject *> string_codes;   // the "<string>" keys of codes, dropped per run
    std::vector<CodeInfo *> mapped_codes;   // codes holding a statement map or line table this scan
    void note_mapped(CodeInfo &ci) {
        if (!ci.mapped) {
            ci.mapped = true;
            mapped_codes.push_back(&ci);
        }
    }
    void link_code(CodeInfo &ci);
    void unlink_code(CodeInfo &ci);
    CodeInfo *linked_code(PyObject *code);
    Core() = default;
    Core(const Core &) = delete;
    Core &operator=(const Core &) = delete;
    ~Core();
    std::unordered_map<PyObject *, FileLines> files;     // by statement map object
    std::unordered_map<PyObject *, nb::object> node_info; // statement -> parse_node_info answer
    // A tuple statement's single assignments, with the place of each one's value element.
    std::unordered_map<PyObject *, std::vector<TupleLeaf>> tuple_leaves;
    nb::object tuple_leaf(PyFrameObject *caller, nb::handle node);
    CountTable frame_id_index;
    std::unordered_map<StackKey, nb::object, StackKeyHash> stacks;
    std::unordered_map<NameKey, uint64_t, NameKeyHash> named;
    std::vector<nb::object> names_alive;
    uint64_t result_version = 1;  // bumped whenever the result may hold states of any object
    std::unordered_map<uintptr_t, uint64_t> obj_versions;  // bumped per object when we store its state
    bool agents_possible = false; // an agent state may exist in the result
    // The run that told the repeated line events of a one-line loop to stop
    // (they name nothing while no agent state exists); once one may, they are
    // switched on again.
    uint64_t quiet_loops_run = 0;
    void set_agents_possible();
    std::vector<std::string> scanned_files;  // canonical paths of the scanned script

    // per-tracer caches of type verdicts
    std::unordered_map<PyTypeObject *, int> data_type_cache;
    std::unordered_map<PyTypeObject *, int> agent_type_cache;
    std::unordered_map<PyTypeObject *, int> proto_type_cache;    // 1 yes, 0 no, 2 ask the protocol
    // Those verdicts are keyed by a type's address. Each heap type judged is
    // watched through a weak reference that drops its verdicts when the type
    // goes, so that a type made later at that address is judged afresh. A strong
    // reference would keep the script's classes, and through their functions'
    // globals its whole run, alive after the scan.
    std::unordered_map<PyTypeObject *, nb::object> type_watches;  // type -> its weak reference
    std::unordered_map<PyObject *, PyTypeObject *> watched_types;  // weak reference -> type
    std::vector<nb::object> types_alive;  // types that take no weak reference
    nb::object type_gone;                  // the weak references' callback
    void watch_type(PyTypeObject *t);
    void forget_type(PyTypeObject *t);
    PyFrameObject *event_frame = nullptr;  // the frame of the event being handled
    CodeInfo *event_info = nullptr;
    struct CodeSlot { PyObject *code = nullptr; CodeInfo *info = nullptr; };
    CodeSlot code_slots[512];
    struct LineSlot { PyObject *parser = nullptr; int line = -1; LineInfo *info = nullptr; };
    LineSlot line_slots[1024];

    // ---- construction and scan life
    void init(nb::handle skip_paths, nb::handle cache);
    void reset_native();

    // ---- the low-overhead monitoring attachment (one tool id per run)
    int tool_id = -1;
    nb::object scan_ns;                          // the globals the scanned text runs in
    nb::object scan_code_root;                   // the scanned text's module code, a tuple of its parts
    std::unordered_set<PyObject *> scan_code_set;  // they and every code object nested in them
    std::unordered_set<PyObject *> scan_parts;     // the module codes of a text run in parts
    PyObject *scan_first_part = nullptr;           // the first of them (borrowed from scan_code_root)
    // Names the last line of one part bound, named at the next part's first line.
    Pending carried;
    std::vector<nb::object> local_event_codes;  // codes whose line events are on
    PtrMap<char> run_user_codes;                // the same, as a set
    // By interpreter frame (monitoring mode): whether the frame counts as
    // entered, and the names bound since its last naming.
    struct FrameRec {
        bool seen = false;
        const void *code = nullptr;  // the code of the frame that set seen
        Pending pending;
    };
    PtrMap<FrameRec> frames;
    // The threads traced for the running scan: the scanning thread and those
    // started while it runs (each registers at its first event).
    std::vector<PyThreadState *> run_threads;
    PyThreadState *last_thread = nullptr;
    bool last_thread_traced = false;
    void trace_this_thread();
    PyThreadState *event_ts = nullptr;  // the thread of the event being handled
    bool thread_traced() {
        PyThreadState *ts = event_ts = PyThreadState_Get();
        if (ts == last_thread) return last_thread_traced;
        last_thread = ts;
        last_thread_traced = std::find(run_threads.begin(), run_threads.end(), ts) != run_threads.end();
        return last_thread_traced;
    }
    void set_scan_code(nb::handle code, nb::handle globals);
    void forget_string_codes();
    bool attach_monitoring();
    void detach_monitoring();
    void build_stores(CodeInfo &ci);
    void enable_line_events(CodeInfo &ci);
    void trace_line_bound(PyFrameObject *frame, int line);
    bool offers_nothing(PyObject *rv);
    PyObject *naming_parser(PyFrameObject *frame, CodeInfo &ci, nb::object &hold);
    int line_of(PyFrameObject *f);
    // Holds a frame's line in its own slot while code that reads the line
    // through the interpreter runs (as the trace hook does during an event).
    struct LinePin {
        PyFrameObject *frame = nullptr;
        LinePin(Core &c, PyFrameObject *f);
        ~LinePin();
    };
    PyObject *monitor_call(PyObject *code, bool can_disable, bool fresh, int start_line = 0);
    PyObject *monitor_return(PyObject *code, PyObject *rv, int kind);  // kind: 0 return, 1 yield, 2 unwind
    PyObject *monitor_line(int line);
    PyObject *monitor_jump(PyObject *code, long from, long to, bool live);

    // ---- dispatch
    int dispatch(PyFrameObject *frame, int what, PyObject *arg);
    void on_call(PyFrameObject *frame);
    void on_return(PyFrameObject *frame, PyObject *arg);
    void on_line(PyFrameObject *frame);

    // ---- operations
    void trace_call(PyFrameObject *frame);
    void trace_return(PyFrameObject *frame, PyObject *rv);
    void trace_line(PyFrameObject *frame, bool fast);
    void capture_from_call(PyFrameObject *frame);
    void capture_from_return(PyFrameObject *frame, nb::handle value, nb::object &mapping);
    void capture_local_variable_names(PyFrameObject *frame);
    void line_setup(nb::handle parser, LineInfo &li, int line);
    void name_candidates(PyFrameObject *frame, std::vector<std::pair<nb::object, nb::object>> &cands);
    void capture_unstructured_states(PyFrameObject *frame);
    void populate_unstructured_targets(PyFrameObject *frame);
    nb::list capture_agent_inputs(PyFrameObject *caller, nb::handle node);
    nb::object create_func_stack(PyFrameObject *frame);
    nb::object make_df_state(PyFrameObject *caller, nb::handle value, nb::handle parents, nb::handle mapping,
                             nb::handle node);
    nb::object make_agent_state(PyFrameObject *caller, nb::handle value, nb::handle mapping, nb::handle node);
    nb::object make_model_state(PyFrameObject *caller, nb::handle value, nb::handle node);
    nb::object get_or_create_parser(nb::handle file);
    void remove_nameless_states();

    // ---- helpers
    // Hot lookups: a fast path inline, the rest out of line.
    CodeInfo &code_info(PyFrameObject *frame) {
        if (frame == event_frame) return *event_info;
#ifdef QL_DIRECT_LOCALS
        PyObject *code = ((layout::Frame *)frame)->f_frame->f_executable;
        CodeSlot &slot = code_slots[((uintptr_t)code >> 4) & 511];
        if (slot.code == code) return *slot.info;
#endif
        return code_info_slow(frame);
    }
    CodeInfo &code_info_slow(PyFrameObject *frame);
    CodeInfo &code_info_of(PyObject *code);
    bool is_user_code(PyFrameObject *frame) {
        CodeInfo &ci = code_info(frame);
        if (!ci.string_code) {
            if (ci.user >= 0) return ci.user;
        } else if (scan_ns.is_valid()) {
            // During a run, code generated under the name "<string>" (dataclass
            // and named-tuple methods) is library code: only the scanned
            // text's own code, running in the scan's namespace, is the user's.
            if (!ci.in_scan) return false;
#ifdef QL_DIRECT_LOCALS
            PyObject *g = ((layout::Frame *)frame)->f_frame->f_globals;
            if (g != scan_ns.ptr()) return false;
            if (ci.plain_globals && g == ci.plain_globals) return true;
#endif
        }
        return is_user_code_slow(frame);
    }
    bool is_user_code_slow(PyFrameObject *frame);
    bool file_is_user(nb::handle name);
    PyObject *hook_of(PyObject *code);  // borrowed, or null
    void learn_hook(CodeInfo &ci);
    bool start_stays_off(PyObject *code);  // between scans: may the code's start events stay off
    nb::object filename(PyFrameObject *frame);
    nb::object back(PyFrameObject *frame);  // logical caller or None
    LineInfo &line_info(nb::handle parser, int line) {
        LineSlot &slot = line_slots[(((uintptr_t)parser.ptr() >> 4) * 31 + (uintptr_t)line) & 1023];
        if (slot.parser == parser.ptr() && slot.line == line) return *slot.info;
        return line_info_fill(parser, line);
    }
    LineInfo &line_info_fill(nb::handle parser, int line);
    LineInfo &line_info_slow(nb::handle parser, int line);
    void ensure_node(nb::handle parser, LineInfo &li, int line);
    bool is_listcomp(nb::handle parser, LineInfo &li);
    const std::string &func_name_of(nb::handle parser, LineInfo &li, int line);
    const std::vector<std::string> &loops_of(nb::handle parser, LineInfo &li);
    nb::object parse_info(nb::handle node);
    bool is_capture(PyObject *v);
    bool is_data(PyObject *v);
    bool is_agent(PyObject *v);
    bool is_classifier(PyObject *v);
    nb::object parser_for(nb::handle file);
    nb::object known_parser(PyFrameObject *frame);  // parser_dict lookup, None when absent
    // Calls f(name, value) with borrowed references for every bound local of
    // the frame, in the order of the frame's locals mapping; f returns false
    // to stop. Allocates nothing for function frames and namespace dicts.
    template <typename F> void for_each_local(PyFrameObject *frame, F &&f);
    // Quick filter for local scans: false when no value of this type is ever captured.
    bool maybe_capture(PyObject *v) {
        PyTypeObject *t = Py_TYPE(v);
        TypeSlot &slot = type_slots[((uintptr_t)t >> 4) & 1023];
        if (slot.type == t) return slot.maybe;
        return maybe_capture_slow(v);
    }
    bool maybe_capture_slow(PyObject *v);
    struct TypeSlot { PyTypeObject *type = nullptr; bool maybe = false; };
    // Data, agent and classifier-attribute verdicts per type, in front of their maps.
    struct KindSlot { PyTypeObject *type = nullptr; int8_t data = -1, agent = -1, proto = -1; };
    bool is_of_kind(PyObject *v, int8_t KindSlot::*answer, std::unordered_map<PyTypeObject *, int> Core::*cache,
                    nb::object Core::*types);
    KindSlot kind_slots[1024];
    KindSlot &kind_slot(PyTypeObject *t) {
        KindSlot &s = kind_slots[((uintptr_t)t >> 4) & 1023];
        if (s.type != t) s = KindSlot{t};
        return s;
    }
    // Namespaces used as locals (module level): a dict watcher tells which
    // entries may hold a captured value, so a line event need not walk them all.
    struct Watched { bool dirty = true; std::vector<nb::object> keys; };
    std::unordered_map<PyObject *, Watched> watched;
    PyObject *last_watched_dict = nullptr;
    Watched *last_watched = nullptr;
    void unwatch_all();
    static int dict_event(PyDict_WatchEvent ev, PyObject *d, PyObject *key, PyObject *value);
    TypeSlot type_slots[1024];
    nb::object get_local(PyFrameObject *frame, const char *name);
    nb::object local_value(PyFrameObject *frame, PyObject *name);  // null when unbound
    // The variable names of the result's data states, rebuilt only after a change.
    uint64_t names_version = 1;
    uint64_t df_names_stamp = 0;
    nb::object df_names;
    nb::object data_state_names();
    void note_data_names(nb::handle state, nb::handle name);
    void add_result(nb::handle state);
    void log_failure(const char *what);
    bool frame_seen(PyFrameObject *f);
    void mark_frame(PyFrameObject *f, bool on);
    CodeInfo *known_code(PyObject *code) {
        CodeSlot &slot = code_slots[((uintptr_t)code >> 4) & 511];
        if (slot.code == code) return slot.info;
        return known_code_slow(code);
    }
    CodeInfo *known_code_slow(PyObject *code);
#ifdef QL_DIRECT_LOCALS
    // User code with its statement map at hand, told from the interpreter's
    // record as is_user_code and naming_parser tell it from a frame object.
    bool plain_user(CodeInfo &ci, layout::InterpFrame *itf) {
        if (!ci.parser.is_valid()) return false;
        if (!ci.string_code) return ci.user == 1;
        return ci.in_scan && itf->f_globals == scan_ns.ptr() && itf->f_globals && ci.plain_globals &&
               itf->f_globals == ci.plain_globals;
    }
#endif
    bool may_name(CodeInfo &ci, PyObject *const *locals, PyObject *ns, const StoreList *l);
    PyObject *self_obj = nullptr;  // the Python face of this core (borrowed)
};

// What the interpreter holds as the trace object of each traced thread: the
// tracer and the run it was installed for. A thread that outlives its run
// keeps an old ticket, so its late events never reach a later scan.
struct Ticket {
    Core *core = nullptr;
    uint64_t run = 0;
    nb::object core_obj;
};

// Run numbers are unique in the process.
uint64_t next_run_id();

Core &core_of(nb::handle tracer);
int c_trace(PyObject *obj, PyFrameObject *frame, int what, PyObject *arg);
bool is_secret_name(const std::string &name);

// The docstrings of the members that both scanner back ends (the tracer and
// the profiler) have and that the tracer interface does not declare.
namespace docs {
inline constexpr const char *is_user_code =
    "Whether `frame` runs the user's code: the scanned text and code of files outside `skip_module_paths`, "
    "frozen modules and temporary files (all code when `skip_module_paths` is None). The verdict of a file is "
    "kept in `user_code_cache`.";
inline constexpr const char *remove_nameless_states =
    "Drop the data states that no variable names: from the parents of each data state and from `scan_results`.";
}  // namespace docs

}  // namespace quor::scanner
