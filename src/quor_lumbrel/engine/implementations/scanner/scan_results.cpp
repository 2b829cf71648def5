// quor_lumbrel.engine.implementations.scanner.scan_results: the in-memory result
// of one scan.
//
// States live in `_all_objects`, a plain dict from (object id, function stack)
// to state in store order. The tracer asks for states by object id on every
// capture, so beside each such dict sits a native index: object id -> the keys
// of that id in store order, each with its entry count and its stack text.
// The index follows the dict through a dict watcher (every insertion is
// appended, any other change marks it for a rebuild), so it stays right even
// when the dict is changed from outside or replaced by a pass.
//
// Thread safety: the tracer runs on every thread that the user's code starts.
// Writers hold `_results_lock`, the interpreter's re-entrant lock (it releases
// the GIL while it waits). Readers work on snapshots taken without running any
// Python code (dict values copied at C level, index entries copied with their
// references), so a concurrent insertion never breaks their iteration.
#include "quor_lumbrel/engine/entities/scanner/state_order.h"
#include "quor_lumbrel/engine/entities/scanner/row_labels.h"
#include "ql/checked.h"
#include "ql/args.h"
#include "ql/classes.h"
#include "ql/module.h"
#include "ql/convert.h"
#include "quor_lumbrel/engine/entities/scanner/state_factory.h"

#include <queue>
#include <unordered_set>
#include "ql/state.h"
#include "quor_lumbrel/engine/typed_members.h"

namespace {
// What this module calls outside itself, resolved on first use; a test replaces one by
// setting the module attribute of its name.
struct State {
    ql::Ref AbstractDataState{"AbstractDataState", "quor_lumbrel.engine.entities.scanner", "AbstractDataState"};
    ql::Ref ModelState{"ModelState", "quor_lumbrel.engine.entities.scanner", "ModelState"};
    ql::Ref AbstractAgentState{"AbstractAgentState", "quor_lumbrel.engine.entities.scanner", "AbstractAgentState"};
    ql::Ref UnstructuredState{"UnstructuredState", "quor_lumbrel.engine.entities.scanner", "UnstructuredState"};
    ql::Ref DataStateFactory{"DataStateFactory", "quor_lumbrel.engine.entities.scanner", "DataStateFactory"};
    ql::Ref method_type{"MethodType", "types", "MethodType"};
    ql::Ref lineage_builder{"create_lineage_graph_from_nodes", "quor_lumbrel.engine.utils.lineage_utils",
                            "create_lineage_graph_from_nodes"};
    ql::Ref threading{"threading", "threading"};
    ql::Ref DataframeState{"DataframeState", "quor_lumbrel.engine.entities.scanner.datastate_objects", "DataframeState"};
    ql::Ref Series{"Series", "pandas", "Series"};
};
ql::ModuleState<State> S("quor_lumbrel.engine.implementations.scanner.scan_results");
}  // namespace


namespace {
using ql::guarded;
namespace nb = nanobind;

constexpr const char *kMod = "quor_lumbrel.engine.implementations.scanner.scan_results";

PyObject *s_all_objects, *s_model_data, *s_results_lock, *s_scan_errors, *s_acquire, *s_release, *s_object_id, *s_func_stack,
    *s_names, *s_state_name, *s_line_no, *s_parent, *s_children, *s_value, *s_predict, *s_update, *s_comma;


[[noreturn]] void raise() { throw nb::python_error(); }

nb::object check(PyObject *o) {
    if (!o) raise();
    return nb::steal(o);
}

bool isa(nb::handle obj, nb::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) raise();
    return r == 1;
}

bool equal(nb::handle a, nb::handle b) { return ql::compare(a, b, Py_EQ); }

// The state classes of models, agents and unstructured values are made when
// first needed: until one exists no state is of its kind, and it is not made
// just to find that out (the empty tuple is a kind nothing belongs to).
nb::handle kind_of(const ql::Ref &ref) {
    static PyObject *none_kind = PyTuple_New(0);
    return quor::states::state_class_built(ref.name()) ? ref() : nb::handle(none_kind);
}


using ql::contains;

nb::object get(nb::handle obj, PyObject *name) { return check(PyObject_GetAttr(obj.ptr(), name)); }


// ---- the result's lock ----

class Locked {
public:
    explicit Locked(nb::handle self) : lock_(get(self, s_results_lock)) {
        check(PyObject_CallMethodNoArgs(lock_.ptr(), s_acquire));
    }
    ~Locked() {
        PyObject *pending = PyErr_GetRaisedException();
        PyObject *r = PyObject_CallMethodNoArgs(lock_.ptr(), s_release);
        if (r) Py_DECREF(r);
        else PyErr_WriteUnraisable(lock_.ptr());
        PyErr_SetRaisedException(pending);
    }

private:
    nb::object lock_;
};

// ---- store and index ----

struct Entry {
    nb::object id, key, stack, text;  // text: the joined stack, null until it can be made without Python code
    Py_ssize_t entries = 0;
    uint64_t seq = 0;
};

struct Index {
    std::unordered_map<Py_hash_t, std::vector<Entry>> by_id;
    uint64_t next_seq = 0;
    bool dirty = true;
    bool usable = true;
};

// The indexes of the stores in use, each dropped when its store changes or
// goes (a dictionary watcher). Never destroyed: entries hold references that
// must not be dropped after the interpreter has finalised.
struct StoreIndexes {
    std::unordered_map<PyObject *, std::unique_ptr<Index>> by_store;
    int watcher = -1;
};
StoreIndexes &store_indexes = *new StoreIndexes();

// The joined stack text when every entry is a plain str (no Python code runs).
nb::object plain_stack_text(PyObject *stack) {
    Py_ssize_t n = PyTuple_GET_SIZE(stack);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!PyUnicode_CheckExact(PyTuple_GET_ITEM(stack, i))) return nb::object();  // ql: checked
    PyObject *t = PyUnicode_Join(s_comma, stack);
    if (!t) {
        PyErr_Clear();
        return nb::object();
    }
    return nb::steal(t);
}

// Appends one key; false when the key is not of the (int, tuple) shape the index understands.
bool index_key(Index &idx, PyObject *key) {
    if (!PyTuple_CheckExact(key) || PyTuple_GET_SIZE(key) != 2) return false;
    PyObject *id = PyTuple_GET_ITEM(key, 0), *stack = PyTuple_GET_ITEM(key, 1);  // ql: checked
    if (!PyLong_CheckExact(id) || !PyTuple_Check(stack)) return false;
    Py_hash_t h = PyObject_Hash(id);
    if (h == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    Entry e;
    e.id = nb::borrow(id);
    e.key = nb::borrow(key);
    e.stack = nb::borrow(stack);
    e.text = plain_stack_text(stack);
    e.entries = PyTuple_GET_SIZE(stack);
    e.seq = idx.next_seq++;
    idx.by_id[h].push_back(std::move(e));
    return true;
}

int on_dict_event(PyDict_WatchEvent event, PyObject *dict, PyObject *key, PyObject *) {
    auto it = store_indexes.by_store.find(dict);
    if (it == store_indexes.by_store.end()) return 0;
    Index &idx = *it->second;
    switch (event) {
    case PyDict_EVENT_ADDED:
        if (!idx.dirty && !index_key(idx, key)) idx.dirty = true;
        break;
    case PyDict_EVENT_CLEARED: {
        auto old = std::move(idx.by_id);  // released after the index is consistent again
        idx.by_id.clear();
        idx.dirty = false;
        idx.usable = true;
        break;
    }
    case PyDict_EVENT_DEALLOCATED: {
        std::unique_ptr<Index> gone = std::move(it->second);
        store_indexes.by_store.erase(it);
        break;
    }
    default:  // modified, deleted, cloned: rebuilt on the next read
        idx.dirty = true;
        break;
    }
    return 0;
}

void rebuild(Index &idx, PyObject *dict) {
    auto old = std::move(idx.by_id);
    idx.by_id.clear();
    idx.next_seq = 0;
    idx.usable = true;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value))
        if (!index_key(idx, key)) {
            idx.usable = false;
            idx.by_id.clear();
            break;
        }
    idx.dirty = false;
}

nb::object store_of(nb::handle self) { return get(self, s_all_objects); }

// Every key and state of an object id, in store order (copied: the caller may run Python code).
struct Candidate {
    nb::object key, state, stack, text;
    Py_ssize_t entries;
};

std::vector<Candidate> candidates(nb::handle self, nb::handle object_id) {
    nb::object store = store_of(self);
    std::vector<Candidate> out;
    Index *idx = nullptr;
    if (PyDict_CheckExact(store.ptr()) && PyLong_CheckExact(object_id.ptr())) {
        auto it = store_indexes.by_store.find(store.ptr());
        if (it == store_indexes.by_store.end()) {
            if (PyDict_Watch(store_indexes.watcher, store.ptr()) < 0) raise();
            it = store_indexes.by_store.emplace(store.ptr(), std::make_unique<Index>()).first;
        }
        idx = it->second.get();
        if (idx->dirty) rebuild(*idx, store.ptr());
        if (!idx->usable) idx = nullptr;
    }
    if (idx) {
        Py_hash_t h = PyObject_Hash(object_id.ptr());
        auto bucket = idx->by_id.find(h);
        if (bucket == idx->by_id.end()) return out;
        std::vector<Entry> copy = bucket->second;  // references only; no Python code runs here
        for (Entry &e : copy) {
            if (e.id.ptr() != object_id.ptr() && !equal(e.id, object_id)) continue;
            PyObject *state = PyDict_GetItemWithError(store.ptr(), e.key.ptr());
            if (!state) {
                if (PyErr_Occurred()) raise();
                continue;  // removed since the copy
            }
            out.push_back({e.key, nb::borrow(state), e.stack, e.text, e.entries});
        }
        return out;
    }
    // A store of another shape: a linear pass over a snapshot of its items.
    nb::object items = PyDict_Check(store.ptr()) ? check(PyDict_Items(store.ptr()))
                                                  : nb::list(store.attr("items")());
    for (nb::handle item : items) {
        nb::object key = item[0];
        if (!equal(key[0], object_id)) continue;
        nb::object stack = key[1];
        out.push_back({key, item[1], stack, nb::object(), (Py_ssize_t)nb::len(stack)});
    }
    return out;
}

nb::object stack_text(nb::handle stack) {
    if (PyTuple_Check(stack.ptr())) {
        nb::object t = plain_stack_text(stack.ptr());
        if (t.is_valid()) return t;
    }
    nb::list parts;
    for (nb::handle entry : stack) parts.append(check(PyObject_Str(entry.ptr())));
    return check(PyUnicode_Join(s_comma, parts.ptr()));
}

bool starts_with(nb::handle text, nb::handle prefix) {
    Py_ssize_t r = PyUnicode_Tailmatch(text.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (r < 0) raise();
    return r == 1;
}

nb::list values_of(nb::handle self) {
    nb::object store = store_of(self);
    if (PyDict_Check(store.ptr())) return ql::checked<nb::list>(check(PyDict_Values(store.ptr())), "value");
    return nb::list(store.attr("values")());
}

nb::object key_of(nb::handle state) {
    return nb::make_tuple(get(state, s_object_id), get(state, s_func_stack));
}

nb::object exact(nb::handle self, nb::handle object_id, nb::handle func_stack) {
    nb::object store = store_of(self);
    nb::object key = nb::make_tuple(object_id, func_stack);
    if (PyDict_Check(store.ptr())) {
        PyObject *v = PyDict_GetItemWithError(store.ptr(), key.ptr());
        if (!v && PyErr_Occurred()) raise();
        return v ? nb::borrow(v) : nb::none();
    }
    return store.attr("get")(key);
}

// The best state of an object seen in a function stack: the exact key, else
// the deepest stored stack whose text is a prefix of the requested text, else
// the shallowest stack; ties go to store order. `kind` filters when given.
nb::object best_by_stack(nb::handle self, nb::handle object_id, nb::handle func_stack, nb::handle kind) {
    nb::object hit = exact(self, object_id, func_stack);
    if (!hit.is_none() && (!kind.is_valid() || isa(hit, kind))) return hit;
    nb::object wanted = stack_text(func_stack);
    std::vector<Candidate> cands = candidates(self, object_id);
    const Candidate *best = nullptr, *fallback = nullptr;
    for (const Candidate &c : cands) {
        if (kind.is_valid() && !isa(c.state, kind)) continue;
        nb::object text = c.text.is_valid() ? c.text : stack_text(c.stack);
        if (starts_with(wanted, text) && (!best || c.entries > best->entries)) best = &c;
        if (!fallback || c.entries < fallback->entries) fallback = &c;
    }
    if (best) return best->state;
    if (fallback) return fallback->state;
    return nb::none();
}

// The nameless data states that models link, kept beside the store by
// `remove_nameless_states`; empty until that pass has run (made here for a
// result whose `__init__` a subclass did not call).
nb::object model_data_of(nb::handle self) {
    PyObject *kept = nullptr;
    if (PyObject_GetOptionalAttr(self.ptr(), s_model_data, &kept) < 0) raise();
    if (kept) return nb::steal(kept);
    nb::dict made;
    nb::setattr(self, s_model_data, made);
    return std::move(made);
}

// The kept model data of an object id, in the order they were kept.
nb::list model_data_by_id(nb::handle self, nb::handle object_id) {
    nb::list out;
    nb::object kept = model_data_of(self);
    if (PyDict_Check(kept.ptr()) && PyDict_GET_SIZE(kept.ptr()) == 0) return out;
    for (nb::handle state : nb::list(kept.attr("values")()))
        if (equal(get(state, s_object_id), object_id)) out.append(state);
    return out;
}

// The first state of an object id in the store, else among the kept model data.
nb::object first_of_kind(nb::handle self, nb::handle object_id, nb::handle kind) {
    for (const Candidate &c : candidates(self, object_id))
        if (!kind.is_valid() || isa(c.state, kind)) return c.state;
    for (nb::handle state : model_data_by_id(self, object_id))
        if (!kind.is_valid() || isa(state, kind)) return nb::borrow(state);
    return nb::none();
}

// ---- raw entry points for the per-capture calls ----

using RawBody = nb::object (*)(PyObject **);

PyObject *call_raw(const char *fname, std::initializer_list<const char *> names, size_t required,
                   PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, RawBody body) {
    PyObject *a[4];
    if (!ql::bind_args(fname, args, nargs, kwnames, names, required, a)) return nullptr;
    return guarded([&] { return body(a); });
}

PyObject *add_result_raw(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return call_raw("add_result", {"self", "state"}, 2, args, nargs, kwnames, [](PyObject **a) -> nb::object {
    nb::handle self = a[0], state = a[1];
    nb::object key = key_of(state);
    Locked guard(self);
    nb::object store = store_of(self);
    PyObject *stored = PyDict_Check(store.ptr()) ? PyDict_GetItemWithError(store.ptr(), key.ptr()) : nullptr;
    if (!stored && PyErr_Occurred()) raise();
    if (!PyDict_Check(store.ptr())) {
        nb::object s = store.attr("get")(key);
        if (!s.is_none()) stored = s.ptr();
    }
    if (stored) {
        nb::object keep = nb::borrow(stored);
        nb::object names = get(keep, s_names);
        check(PyObject_CallMethodOneArg(names.ptr(), s_update, get(state, s_names).ptr()));
    } else {
        if (PyObject_SetItem(store.ptr(), key.ptr(), state.ptr()) < 0) raise();
        quor::states::mark_captured(state);
    }
    return nb::none();
});
}

PyObject *get_state_by_object_id_raw(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return call_raw("get_state_by_object_id", {"self", "object_id"}, 2, args, nargs, kwnames, [](PyObject **a) -> nb::object {
    Locked guard(a[0]);
    return first_of_kind(a[0], a[1], nb::handle());
});
}

PyObject *get_state_by_id_and_func_stack_raw(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return call_raw("get_state_by_id_and_func_stack", {"self", "object_id", "func_stack"}, 3, args, nargs, kwnames, [](PyObject **a) -> nb::object { return exact(a[0], a[1], a[2]); });
}

PyObject *get_states_by_object_id_raw(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return call_raw("get_states_by_object_id", {"self", "object_id"}, 2, args, nargs, kwnames, [](PyObject **a) -> nb::object {
    nb::list out;
    for (const Candidate &c : candidates(a[0], a[1])) out.append(c.state);
    if (nb::len(out) == 0) return model_data_by_id(a[0], a[1]);
    return out;
});
}

PyObject *get_dataframe_state_by_object_id_raw(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return call_raw("get_dataframe_state_by_object_id", {"self", "object_id"}, 2, args, nargs, kwnames, [](PyObject **a) -> nb::object { return first_of_kind(a[0], a[1], S.AbstractDataState()); });
}

PyObject *get_model_state_by_object_id_raw(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return call_raw("get_model_state_by_object_id", {"self", "object_id"}, 2, args, nargs, kwnames, [](PyObject **a) -> nb::object { return first_of_kind(a[0], a[1], kind_of(S.ModelState)); });
}

PyObject *get_best_state_by_id_and_func_stack_raw(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return call_raw("get_best_state_by_id_and_func_stack", {"self", "object_id", "func_stack"}, 3, args, nargs, kwnames, [](PyObject **a) -> nb::object {
    Locked guard(a[0]);
    return best_by_stack(a[0], a[1], a[2], nb::handle());
});
}

PyObject *get_dataframe_by_id_and_func_stack_raw(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return call_raw("get_dataframe_by_id_and_func_stack", {"self", "object_id", "func_stack"}, 3, args, nargs, kwnames, [](PyObject **a) -> nb::object { return best_by_stack(a[0], a[1], a[2], S.AbstractDataState()); });
}

PyObject *get_agent_by_id_and_func_stack_raw(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return call_raw("get_agent_by_id_and_func_stack", {"self", "object_id", "func_stack"}, 3, args, nargs, kwnames, [](PyObject **a) -> nb::object { return best_by_stack(a[0], a[1], a[2], kind_of(S.AbstractAgentState)); });
}

// ---- construction and plain reads ----

void init_result(nb::handle self) {
    nb::setattr(self, s_all_objects, nb::dict());
    nb::setattr(self, s_model_data, nb::dict());
    nb::setattr(self, s_scan_errors, nb::none());
    nb::setattr(self, s_results_lock, S.threading().attr("RLock")());
}

// ---- name and kind lookups ----

nb::object by_name(nb::handle self, nb::handle name, nb::handle line_number, nb::handle kind) {
    const bool with_line = !line_number.is_none() && ql::truth(line_number);
    for (nb::handle state : values_of(self)) {
        if (!isa(state, kind)) continue;
        if (!contains(get(state, s_names), name)) continue;
        if (with_line && !equal(get(state, s_line_no), line_number)) continue;
        return nb::borrow(state);
    }
    return nb::none();
}

nb::list names_of_kind(nb::handle self, nb::handle kind) {
    nb::object seen = check(PySet_New(nullptr));
    for (nb::handle state : values_of(self))
        if (isa(state, kind))
            for (nb::handle n : get(state, s_names))
                if (PySet_Add(seen.ptr(), n.ptr()) < 0) raise();
    return nb::list(seen);
}

nb::list of_kind(nb::handle self, nb::handle kind) {
    nb::list out;
    for (nb::handle state : values_of(self))
        if (isa(state, kind)) out.append(state);
    return out;
}

nb::object last_state_from_func_name(nb::handle self, nb::handle func_name) {
    nb::list values = values_of(self);
    for (Py_ssize_t i = (Py_ssize_t)nb::len(values) - 1; i >= 0; --i) {
        nb::object state = values[i];
        for (nb::handle entry : get(state, s_func_stack)) {
            bool match = PyUnicode_Check(entry.ptr()) && PyUnicode_Check(func_name.ptr())
                             ? starts_with(entry, func_name)
                             : ql::truth(entry.attr("startswith")(func_name));
            if (match) return state;
        }
    }
    return nb::none();
}

void clear_store(nb::handle self) {
    Locked guard(self);
    store_of(self).attr("clear")();
    model_data_of(self).attr("clear")();
}

// ---- clean-up passes ----

bool has_bound_predict(nb::handle model_state) {
    nb::object model = get(model_state, s_value);
    PyObject *predict = nullptr;
    if (PyObject_GetOptionalAttr(model.ptr(), s_predict, &predict) < 0) raise();
    if (!predict) return false;
    bool bound = (PyObject *)Py_TYPE(predict) == S.method_type().ptr();
    Py_DECREF(predict);
    return bound;
}

nb::list items_of(nb::handle self) {
    nb::object store = store_of(self);
    if (PyDict_Check(store.ptr())) return ql::checked<nb::list>(check(PyDict_Items(store.ptr())), "value");
    return nb::list(store.attr("items")());
}

void remove_invalid_modelstates(nb::handle self) {
    Locked guard(self);
    nb::dict kept;
    for (nb::handle item : items_of(self)) {
        nb::object state = item[1];
        bool keep = isa(state, S.AbstractDataState()) || isa(state, kind_of(S.AbstractAgentState)) ||
                    isa(state, kind_of(S.UnstructuredState)) || (isa(state, kind_of(S.ModelState)) && has_bound_predict(state));
        if (keep) kept[item[0]] = state;
    }
    nb::setattr(self, s_all_objects, kept);
}

// The data a model state links (its training data and labels, the data it
// scored and their labels), each state once.
std::unordered_set<PyObject *> linked_by_models(const nb::list &values) {
    std::unordered_set<PyObject *> linked;
    nb::handle model_kind = kind_of(S.ModelState);
    for (nb::handle state : values) {
        if (!isa(state, model_kind)) continue;
        for (const char *one : {"training_dataset", "training_labels"}) {
            nb::object s = nb::getattr(state, one);
            if (!s.is_none()) linked.insert(s.ptr());
        }
        for (const char *many : {"validation_dataset", "validation_labels"})
            for (nb::handle s : nb::getattr(state, many)) linked.insert(s.ptr());
    }
    return linked;
}

void remove_nameless_states(nb::handle self) {
    Locked guard(self);
    nb::object store = store_of(self);
    nb::list values = values_of(self);
    // A model often takes data no variable holds (`fit(X, df.y.values)`): its
    // tests still name that data by object id, so it stays beside the store,
    // out of the lineage and of everything that lists the store.
    std::unordered_set<PyObject *> linked = linked_by_models(values);
    nb::object kept = model_data_of(self);
    for (nb::handle state : values) {
        if (!isa(state, S.AbstractDataState()) || ql::truth(get(state, s_names))) continue;
        for (nb::handle parent : nb::list(get(state, s_parent))) {
            nb::object children = get(parent, s_children);
            if (contains(children, state)) children.attr("remove")(state);
        }
        nb::object key = key_of(state);
        if (linked.count(state.ptr()) && PyObject_SetItem(kept.ptr(), key.ptr(), state.ptr()) < 0) raise();
        if (PyObject_DelItem(store.ptr(), key.ptr()) < 0) {
            // A key that no longer matches its state has nothing left to remove.
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) raise();
            PyErr_Clear();
        }
    }
}

nb::object get_or_add_state_from_dataframe(nb::handle self, nb::handle dataframe, nb::handle line_number) {
    nb::object types = nb::tuple(S.DataStateFactory().attr("registered_types")());
    nb::object value_type = nb::borrow((PyObject *)Py_TYPE(dataframe.ptr()));
    if (!isa(dataframe, types)) {
        nb::object msg = nb::str("Dataset on line number: ") + nb::str(line_number) +
                         nb::str(" is of unsupported data type: ") + nb::str(value_type);
        PyErr_SetObject(PyExc_ValueError, msg.ptr());
        raise();
    }
    nb::object object_id = check(PyLong_FromVoidPtr(dataframe.ptr()));
    nb::object found = first_of_kind(self, object_id, S.AbstractDataState());
    if (!found.is_none()) return found;
    nb::object created = S.DataStateFactory().attr("create_datastate")(nb::arg("line_no") = line_number,
                                                                      nb::arg("value") = dataframe);
    if (created.is_none()) {
        nb::object msg = nb::str("Unable to create DatasetState for type '") + nb::str(value_type) + nb::str("'");
        PyErr_SetObject(PyExc_TypeError, msg.ptr());
        raise();
    }
    nb::getattr(self, "add_result")(created);
    // Another thread may have stored the same key in between: answer what the store holds.
    nb::object stored = exact(self, get(created, s_object_id), get(created, s_func_stack));
    return stored.is_none() ? created : stored;
}

// How many features a data state has. A pandas state has one per column (a
// series one): counted without building the list of unique column names,
// which this asks of every data state at every prediction.
size_t feature_count(nb::handle state) {
    if (Py_TYPE(state.ptr()) == (PyTypeObject *)S.DataframeState().ptr()) {
        nb::object value = get(state, s_value);
        int series = PyObject_IsInstance(value.ptr(), S.Series().ptr());
        if (series < 0) raise();
        return series ? 1 : nb::len(nb::object(value.attr("columns")));
    }
    return nb::len(nb::object(nb::getattr(state, "features")));
}

// The labels of scored data. Several one-column states can have the scored
// features' row count: with a split into equal parts both label parts have it,
// and every column read off the features' own frame has it. Taking the first
// in store order then pairs the test features with the training labels, or
// with one of their own columns. So the lookup first drops the candidates that
// hold a column named as one of the features' columns (a feature, not a
// label), and then narrows the
// candidates by what ties labels to these rows, strongest first; a step that
// no candidate passes changes nothing, so a lone candidate is kept as before:
//  1. features the model was fitted on: the labels it was fitted with;
//  2. pandas features: a candidate over the same index labels (the same
//     rows, in any order), then one in the same order;
//  3. a candidate made by the same statement as the features: the label part
//     of `X_test, y_test = ...`; of a `train_test_split` call's outputs (each
//     input's train part, then its test part), the one of the same part;
//  4. a candidate that shares a parent with the features (`test[cols]` and
//     `test["y"]`).
// What is left is taken as it always was: the first with a name, else the
// first without one, which is then named.
namespace labels {

nb::object optional_attr(nb::handle obj, const char *name) {
    PyObject *out = nullptr;
    if (PyObject_GetOptionalAttrString(obj.ptr(), name, &out) < 0) raise();
    return out ? nb::steal(out) : nb::none();
}

// The plain name of an object's class (an astroid node's kind).
std::string kind_name(nb::handle obj) {
    return ql::text(nb::handle((PyObject *)Py_TYPE(obj.ptr())).attr("__name__"));
}

bool same_state(nb::handle a, nb::handle b) { return a.ptr() == b.ptr() || (!a.is_none() && !b.is_none() && equal(a, b)); }

// The pandas value of a state (a frame or a series), or None.
nb::object pandas_value(nb::handle state) {
    int is = PyObject_IsInstance(state.ptr(), S.DataframeState().ptr());
    if (is < 0) raise();
    return is ? get(state, s_value) : nb::none();
}

bool is_series(nb::handle value) {
    int r = PyObject_IsInstance(value.ptr(), S.Series().ptr());
    if (r < 0) raise();
    return r == 1;
}

// Whether a one-column pandas value holds a column named as one of a frame's
// columns: the column itself, or another frame's column of a feature (`X.a`
// read to make `X.assign(a=X.a * 2)`). Either is a feature, not the labels,
// and labels named after a feature would collide with it in the frame that
// the tests build from features and labels.
bool column_of(nb::handle frame, nb::handle value) {
    if (is_series(frame)) return false;
    try {
        nb::object name = is_series(value) ? nb::object(value.attr("name")) : nb::object(value.attr("columns")[0]);
        return !name.is_none() && ql::contains(frame.attr("columns"), name);
    } catch (nb::python_error &) {
        // A name pandas cannot look up proves no feature column.
        return false;
    }
}

// Where a state's name stands among the names its statement unpacks a
// `train_test_split` call into, or -1.
Py_ssize_t split_position(nb::handle state) {
    nb::object node = optional_attr(state, "node"), name = optional_attr(state, "state_name");
    if (node.is_none() || name.is_none() || kind_name(node) != "Assign") return -1;
    nb::object targets = optional_attr(node, "targets"), value = optional_attr(node, "value");
    if (targets.is_none() || nb::len(targets) != 1 || value.is_none() || kind_name(value) != "Call")
        return -1;
    nb::object func = optional_attr(value, "func");
    if (func.is_none()) return -1;
    nb::object called = optional_attr(func, "attrname");
    if (called.is_none()) called = optional_attr(func, "name");
    if (called.is_none() || ql::text(called) != "train_test_split") return -1;
    nb::object elts = optional_attr(targets[0], "elts");
    if (elts.is_none()) return -1;
    Py_ssize_t i = 0;
    for (nb::handle elt : elts) {
        nb::object own = optional_attr(elt, "name");
        if (!own.is_none() && equal(own, name)) return i;
        ++i;
    }
    return -1;
}

bool same_statement(nb::handle a, nb::handle b) {
    nb::object node = optional_attr(a, "node");
    return !node.is_none() && node.is(optional_attr(b, "node")) && equal(get(a, s_line_no), get(b, s_line_no)) &&
           equal(get(a, s_func_stack), get(b, s_func_stack));
}

bool shares_parent(nb::handle a, nb::handle b) {
    nb::object theirs = get(b, s_parent);
    for (nb::handle p : nb::list(get(a, s_parent)))
        if (ql::contains(theirs, p)) return true;
    return false;
}

// Whether a candidate is the scored features themselves (their state, or
// another state of the same value): a one-column frame scored with no labels
// beside it would else be taken as its own labels, and every test of the
// model then measures the feature against itself.
bool scored_itself(nb::handle candidate, nb::handle features) {
    return candidate.ptr() == features.ptr() || equal(get(candidate, s_object_id), get(features, s_object_id));
}

template <class Keep>
void prefer(std::vector<nb::object> &pool, Keep keep) {
    std::vector<nb::object> kept;
    for (const nb::object &c : pool)
        if (keep(c)) kept.push_back(c);
    if (!kept.empty()) pool.swap(kept);
}

}  // namespace labels

nb::object get_validation_dfstate(nb::handle self, nb::handle model) {
    nb::object validation = get(model, nb::str("validation_dataset").ptr());
    if (nb::len(validation) == 0) return nb::none();
    // The hook asks right after it appends the features it scores, and the
    // recommender pairs the two lists by position: these are the labels of the
    // last features. Measured against the first, a model scored on its training
    // part and then on its test part got the training labels twice.
    nb::object features = validation[nb::len(validation) - 1];
    size_t target = nb::len(features);
    nb::object frame = labels::pandas_value(features);
    std::vector<nb::object> pool;
    for (nb::handle state : of_kind(self, S.AbstractDataState())) {
        if (feature_count(state) != 1 || nb::len(state) != target) continue;
        if (labels::scored_itself(state, features)) continue;
        if (!frame.is_none() && state.ptr() != features.ptr()) {
            nb::object value = labels::pandas_value(state);
            if (!value.is_none() && labels::column_of(frame, value)) continue;
        }
        pool.push_back(nb::borrow(state));
    }
    if (pool.size() > 1) {
        if (labels::same_state(labels::optional_attr(model, "training_dataset"), features)) {
            nb::object fitted = labels::optional_attr(model, "training_labels");
            labels::prefer(pool, [&](nb::handle c) { return labels::same_state(c, fitted); });
        }
        if (!frame.is_none()) {
            // the same rows, in any order (sorted or sampled scored rows keep
            // their labels), and then in the same order
            nb::object index = frame.attr("index");
            auto rows_of = [&](nb::handle c) {
                nb::object value = labels::pandas_value(c);
                return value.is_none() ? quor::states::RowLabels::Other
                                       : quor::states::compare_row_labels(index, value.attr("index"));
            };
            labels::prefer(pool, [&](nb::handle c) { return rows_of(c) != quor::states::RowLabels::Other; });
            labels::prefer(pool, [&](nb::handle c) { return rows_of(c) == quor::states::RowLabels::SameOrder; });
        }
        labels::prefer(pool, [&](nb::handle c) { return labels::same_statement(c, features); });
        Py_ssize_t at = labels::split_position(features);
        if (at >= 0)
            labels::prefer(pool, [&](nb::handle c) {
                Py_ssize_t theirs = labels::split_position(c);
                return theirs >= 0 && theirs % 2 == at % 2 && labels::same_statement(c, features);
            });
        labels::prefer(pool, [&](nb::handle c) { return labels::shares_parent(c, features); });
    }
    for (const nb::object &state : pool)
        if (ql::truth(get(state, s_names))) return state;
    if (pool.empty()) return nb::none();
    get(pool.front(), s_names).attr("add")("validation_labels");
    return pool.front();
}

nb::object get_parent_or_existing_state(nb::handle self, nb::handle value, nb::handle func_stack) {
    nb::object object_id = check(PyLong_FromVoidPtr(value.ptr()));
    nb::object hit = exact(self, object_id, func_stack);
    if (!hit.is_none()) return hit;
    nb::object wanted = nb::tuple(func_stack);
    const Py_ssize_t depth = (Py_ssize_t)nb::len(wanted);
    nb::object best;
    Py_ssize_t best_entries = -1;
    for (const Candidate &c : candidates(self, object_id)) {
        nb::object own = nb::tuple(get(c.state, s_func_stack));
        Py_ssize_t n = (Py_ssize_t)nb::len(own);
        if (n > depth || n <= best_entries) continue;
        bool encloses = true;
        for (Py_ssize_t i = 0; i < n && encloses; ++i)
            encloses = equal(PyTuple_GET_ITEM(own.ptr(), i), PyTuple_GET_ITEM(wanted.ptr(), i));  // ql: checked
        if (encloses) {
            best = c.state;
            best_entries = n;
        }
    }
    return best.is_valid() ? best : nb::none();
}

bool in_list(const std::vector<nb::object> &list, nb::handle state) {
    for (const nb::object &s : list)
        if (s.ptr() == state.ptr()) return true;
    return false;
}

void clean_up_loop_vars(nb::handle self, nb::handle loop_vars) {
    Locked guard(self);
    if (nb::len(loop_vars) == 0) return;
    // Pairs in a fixed order (line, then name) so that the store order after the
    // pass does not depend on how the set happens to iterate.
    nb::list pairs(loop_vars);
    try {
        pairs.attr("sort")(nb::arg("key") = nb::cpp_function([](nb::handle p) {
            return nb::make_tuple(p[nb::int_(1)], p[nb::int_(0)]);
        }));
    } catch (nb::python_error &) {
        pairs = nb::list(loop_vars);
    }
    nb::list items = items_of(self);
    struct Pair {
        nb::object kept;
        std::vector<nb::object> dropped;
    };
    std::vector<Pair> groups;
    std::vector<nb::object> all_instances, all_dropped;
    for (nb::handle pair : pairs) {
        nb::object name = pair[nb::int_(0)], line = pair[nb::int_(1)];
        Pair g;
        for (nb::handle item : items) {
            nb::object state = item[1];
            if (!equal(get(state, s_state_name), name) || !equal(get(state, s_line_no), line)) continue;
            if (!g.kept.is_valid()) g.kept = state;
            else g.dropped.push_back(state);
            all_instances.push_back(state);
        }
        for (auto &d : g.dropped) all_dropped.push_back(d);
        groups.push_back(std::move(g));
    }
    for (Pair &g : groups) {
        if (g.dropped.empty()) continue;
        nb::object dropped_set = check(PySet_New(nullptr));
        for (auto &d : g.dropped)
            if (PySet_Add(dropped_set.ptr(), d.ptr()) < 0) raise();
        for (nb::handle item : items) {
            nb::object state = item[1];
            if (in_list(all_dropped, state)) continue;
            nb::object parents = get(state, s_parent);
            if (!ql::truth(parents.attr("intersection")(dropped_set))) continue;
            nb::object relinked = parents.attr("difference")(dropped_set);
            if (state.ptr() != g.kept.ptr()) {
                relinked.attr("add")(g.kept);
                // Keep the links two-way: the kept instance learns its new child.
                get(g.kept, s_children).attr("add")(state);
            }
            nb::setattr(state, s_parent, relinked);
            if (state.ptr() != g.kept.ptr()) quor::states::note_parent(state, g.kept);
        }
        // The dropped instances leave the lineage as well as the store.
        for (auto &d : g.dropped)
            for (nb::handle parent : nb::list(get(d, s_parent))) {
                nb::object children = get(parent, s_children);
                if (contains(children, d) && !in_list(all_dropped, parent)) children.attr("discard")(d);
            }
    }
    nb::dict rebuilt;
    for (nb::handle item : items)
        if (!in_list(all_instances, item[1])) rebuilt[item[0]] = item[1];
    for (Pair &g : groups)
        if (g.kept.is_valid()) rebuilt[key_of(g.kept)] = g.kept;
    nb::setattr(self, s_all_objects, rebuilt);
}

// ---- lineage export, shortest path and candidates ----

// The states go to the graph builder in store order, each once (a dict's keys:
// a set that keeps its order). A plain set would hand them over in hash order,
// which follows the interpreter's hash seed and the values' addresses, and the
// same script would draw a differently numbered graph in every process.
nb::object full_lineage_graph(nb::handle self, nb::handle graph_format) {
    nb::dict states;
    for (nb::handle kind : {S.AbstractDataState(), kind_of(S.AbstractAgentState), kind_of(S.UnstructuredState)})
        for (nb::handle s : of_kind(self, kind))
            if (PyDict_SetDefault(states.ptr(), s.ptr(), Py_None) == nullptr) raise();
    return S.lineage_builder()(nb::arg("states_in_lineage") = states, nb::arg("lineage_format") = graph_format);
}

nb::list shortest_path(nb::handle self, nb::handle parent_node, nb::handle child_node) {
    if (equal(parent_node, child_node)) {
        nb::list one;
        one.append(parent_node);
        return one;
    }
    nb::list data = of_kind(self, S.AbstractDataState());
    const Py_ssize_t n = (Py_ssize_t)nb::len(data);
    nb::dict record_of;  // state -> record index; equal states share one record
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!record_of.contains(data[i])) record_of[data[i]] = i;
    auto lookup = [&](nb::handle state) -> Py_ssize_t {
        PyObject *v = PyDict_GetItemWithError(record_of.ptr(), state.ptr());
        if (!v) {
            if (PyErr_Occurred()) raise();
            return -1;
        }
        return PyLong_AsSsize_t(v);
    };
    const Py_ssize_t start = lookup(child_node), goal = lookup(parent_node);
    if (start < 0 || goal < 0) return nb::list();
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> distance(n, inf);
    std::vector<Py_ssize_t> previous(n, -1);
    std::vector<bool> visited(n, false);
    distance[start] = 0;
    // Entries of equal distance are taken in the order they were pushed; states
    // themselves are never compared.
    using Item = std::tuple<double, uint64_t, Py_ssize_t>;
    std::priority_queue<Item, std::vector<Item>, std::greater<Item>> heap;
    uint64_t pushed = 0;
    heap.emplace(0.0, pushed++, start);
    while (!heap.empty()) {
        auto [d, order, at] = heap.top();
        heap.pop();
        (void)d;
        (void)order;
        if (at == goal) break;
        if (visited[at]) continue;
        visited[at] = true;
        for (nb::handle parent : nb::list(get(data[at], s_parent))) {
            Py_ssize_t p = lookup(parent);
            if (p < 0) continue;
            if (distance[p] > distance[at] + 1) {
                distance[p] = distance[at] + 1;
                previous[p] = at;
                heap.emplace(distance[p], pushed++, p);
            }
        }
    }
    nb::list path;
    if (distance[goal] == inf) return path;
    std::vector<Py_ssize_t> chain;
    for (Py_ssize_t at = goal; at >= 0; at = previous[at]) chain.push_back(at);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) path.append(data[*it]);
    return path;
}

nb::list candidates_of(nb::handle self, bool with_roots) {
    nb::object common = nb::getattr(self, "training_validation_common_ancestors");
    nb::list models = nb::list(nb::getattr(self, "get_models")());
    nb::list out;
    for (nb::handle state : values_of(self)) {
        bool keep = contains(models, state);
        if (!keep && with_roots) keep = !ql::truth(get(state, s_parent));
        if (!keep) keep = !ql::truth(get(state, s_children));
        for (Py_ssize_t i = 0; !keep && i < (Py_ssize_t)nb::len(models); ++i) {
            nb::object m = models[i];
            keep = equal(state, m.attr("training_dataset")) || equal(state, m.attr("training_labels")) ||
                   contains(m.attr("validation_dataset"), state) || contains(m.attr("validation_labels"), state);
        }
        if (!keep) keep = contains(common, state);
        if (keep) out.append(state);
    }
    return out;
}

PyObject *intern(const char *s) { return PyUnicode_InternFromString(s); }

}  // namespace

QL_MODULE("quor_lumbrel.engine.implementations.scanner.scan_results", m) {
    for (auto [slot, text] : std::initializer_list<std::pair<PyObject **, const char *>>{
             {&s_all_objects, "_all_objects"}, {&s_model_data, "_model_data"}, {&s_results_lock, "_results_lock"}, {&s_scan_errors, "_scan_errors"},
             {&s_acquire, "acquire"}, {&s_release, "release"}, {&s_object_id, "object_id"},
             {&s_func_stack, "func_stack"}, {&s_names, "names"}, {&s_state_name, "state_name"},
             {&s_line_no, "line_no"}, {&s_parent, "parent"}, {&s_children, "children"}, {&s_value, "value"},
             {&s_predict, "predict"}, {&s_update, "update"}, {&s_comma, ","}})
        *slot = intern(text);
    if (store_indexes.watcher < 0) {
        store_indexes.watcher = PyDict_AddWatcher(on_dict_event);
        if (store_indexes.watcher < 0) raise();
    }

    nb::object entities = ql::imp("quor_lumbrel.engine.entities.scanner");

    nb::object interfaces = ql::imp("quor_lumbrel.engine.interfaces.scanner");
    nb::list node_fields;
    node_fields.append(nb::make_tuple("distance", ql::builtin("float")));
    node_fields.append(nb::make_tuple("path", ql::subscript(ql::builtin("list"), S.AbstractDataState())));
    m.attr("_NodeRecord") = ql::make_dataclass("_NodeRecord", m, node_fields);

    // The state classes, named in declarations only.
#define STATES "quor_lumbrel.engine.entities.scanner.base_state_objects."
    const char *state_t = STATES "State[Any]", *data_t = STATES "AbstractDataState", *model_t = STATES "ModelState",
               *agent_t = STATES "AbstractAgentState";
    auto opt = [](const char *t) { return nb::str((std::string(t) + " | None").c_str()); };
    auto list_of = [](const char *t) { return nb::str(("list[" + std::string(t) + "]").c_str()); };
    const char *stack_t = "tuple[str, ...]";
    auto raw = [](ql::Class &c, const char *name, ql::RawFn fn, std::vector<ql::Param> params, nb::handle returns,
                  const char *doc) {
        c.function_member(name, quor::typed::with_result(
                                    ql::make_raw_function(fn, name, c.qn(name), kMod, std::move(params), doc), returns),
                          0);
    };
    using quor::typed::typed;
    auto any = [](const char *name) { return nb::arg(name).none(); };

    ql::Class c("CodeScannerResult", m);
    c.bases({interfaces.attr("AbstractCodeScannerResult")});
    c.doc("The states one scan captured, keyed by (object id, function stack), in the order they were stored.\n\n"
          "Made empty by the scanner; the tracer adds states as the user's code makes them, and the clean-up passes "
          "run when the code has finished.");
    c.method("__init__", &init_result, nb::arg("self"));
    c.property("scan_errors", [](nb::handle self) { return get(self, s_scan_errors); },
               [](nb::handle self, nb::handle value) { nb::setattr(self, s_scan_errors, value); },
               ql::docstring{"The record of the exception that ended the scanned code, or None when it ran through."},
               ql::hints({{"return", nb::str("quor_lumbrel.engine.interfaces.scanner.scan_results.ScanExceptionDict | None")}}));
    c.property("values", [](nb::handle self) { return values_of(self); },
               ql::docstring{"Every captured state, in the order the scan stored them."},
               ql::hints({{"return", list_of(state_t)}}));
    raw(c, "add_result", add_result_raw, {{"self"}, typed("state", state_t)}, nb::none(),
        "Store `state` under its (object id, function stack); a state already stored under that key takes on "
        "its variable names instead.");
    raw(c, "get_state_by_object_id", get_state_by_object_id_raw, {{"self"}, typed("object_id", "int")}, opt(state_t),
        "The first stored state of the object with id `object_id`, of any kind, or None.");
    raw(c, "get_state_by_id_and_func_stack", get_state_by_id_and_func_stack_raw,
        {{"self"}, typed("object_id", "int"), typed("func_stack", stack_t)}, opt(state_t),
        "The state stored under exactly (`object_id`, `func_stack`), or None.");
    raw(c, "get_states_by_object_id", get_states_by_object_id_raw, {{"self"}, typed("object_id", "int")},
        list_of(state_t),
        "Every stored state of the object with id `object_id`, in store order.");
    raw(c, "get_dataframe_state_by_object_id", get_dataframe_state_by_object_id_raw, {{"self"}, typed("object_id", "int")},
        opt(data_t), nullptr);
    raw(c, "get_best_state_by_id_and_func_stack", get_best_state_by_id_and_func_stack_raw,
        {{"self"}, typed("object_id", "int"), typed("func_stack", stack_t)}, opt(state_t),
        "The state of the object `object_id` that best fits `func_stack`: the exact key, else the deepest stored "
        "stack whose text begins the requested one, else the shallowest stack; None when the object has none.");
    raw(c, "get_dataframe_by_id_and_func_stack", get_dataframe_by_id_and_func_stack_raw,
        {{"self"}, typed("object_id", "int"), typed("func_stack", stack_t)}, opt(data_t),
        "The data state of the object `object_id` that best fits `func_stack`, chosen as "
        "`get_best_state_by_id_and_func_stack` does, or None.");
    raw(c, "get_agent_by_id_and_func_stack", get_agent_by_id_and_func_stack_raw,
        {{"self"}, typed("object_id", "int"), typed("func_stack", stack_t)}, opt(agent_t),
        "The agent state of the object `object_id` that best fits `func_stack`, chosen as "
        "`get_best_state_by_id_and_func_stack` does, or None.");
    raw(c, "get_model_state_by_object_id", get_model_state_by_object_id_raw, {{"self"}, typed("object_id", "int")},
        opt(model_t), nullptr);
    auto name_lookup = [&](const char *name, const ql::Ref *kind, const char *type, const char *doc) {
        auto lookup = [kind](nb::handle self, nb::handle n, nb::handle line) { return by_name(self, n, line, kind_of(*kind)); };
        ql::hints h({{"name", nb::str("str")}, {"line_number", nb::str("int | None")}, {"return", opt(type)}});
        if (doc) c.method(name, lookup, nb::arg("self"), any("name"), nb::arg("line_number").none() = nb::none(), doc, h);
        else c.method(name, lookup, nb::arg("self"), any("name"), nb::arg("line_number").none() = nb::none(), h);
    };
    name_lookup("get_model_state", &S.ModelState, model_t, nullptr);
    name_lookup("get_dataframe_state", &S.AbstractDataState, data_t, nullptr);
    name_lookup("get_agent_state", &S.AbstractAgentState, agent_t,
                "The first agent state known by the variable name `name` (and captured at `line_number` when one "
                "is given), or None.");
    ql::hints names_h({{"return", nb::str("list[str]")}});
    c.method("list_dataframes", [](nb::handle self) { return names_of_kind(self, S.AbstractDataState()); },
             nb::arg("self"), names_h);
    c.method("list_models", [](nb::handle self) { return names_of_kind(self, kind_of(S.ModelState)); }, nb::arg("self"),
             names_h);
    c.method("list_agents", [](nb::handle self) { return names_of_kind(self, kind_of(S.AbstractAgentState)); },
             nb::arg("self"), "The variable names of all captured agent states.", names_h);
    c.method("get_models", [](nb::handle self) { return of_kind(self, kind_of(S.ModelState)); }, nb::arg("self"),
             ql::hints({{"return", list_of(model_t)}}));
    c.method("get_dataframes", [](nb::handle self) { return of_kind(self, S.AbstractDataState()); }, nb::arg("self"),
             ql::hints({{"return", list_of(data_t)}}));
    c.method("get_agent_states", [](nb::handle self) { return of_kind(self, kind_of(S.AbstractAgentState)); },
             nb::arg("self"), "All captured agent states, in store order.", ql::hints({{"return", list_of(agent_t)}}));
    c.method("get_unstructured_states", [](nb::handle self) { return of_kind(self, kind_of(S.UnstructuredState)); },
             nb::arg("self"), "All captured unstructured states (values derived from agents), in store order.",
             ql::hints({{"return", list_of(STATES "UnstructuredState")}}));
    c.method("get_last_state_from_func_name", &last_state_from_func_name, nb::arg("self"), any("func_name"),
             "The last stored state whose function stack has an entry beginning with `func_name`, or None.",
             ql::hints({{"func_name", nb::str("str")}, {"return", opt(state_t)}}));
    c.method("clear", &clear_store, nb::arg("self"), "Remove every stored state.");
    c.method("remove_invalid_modelstates", &remove_invalid_modelstates, nb::arg("self"),
             "Drop the model states whose model has no bound `predict` method; states of other kinds stay.");
    c.method("create_full_lineage_graph", &full_lineage_graph, nb::arg("self"),
             nb::arg("graph_format").none() = "dot",
             ql::hints({{"graph_format", nb::str("str")}, {"return", nb::str("str")}}));
    c.method("remove_nameless_states", &remove_nameless_states, nb::arg("self"),
             "Drop the data states that no variable names, unlinking them from their parents' children.");
    c.method("get_or_add_state_from_dataframe", &get_or_add_state_from_dataframe, nb::arg("self"),
             any("dataframe"), any("line_number"),
             "The data state of the value `dataframe`, made and stored (as seen at `line_number`) when there is none "
             "yet.\n\n"
             "Raises `ValueError` for a value of a type no data state is registered for, and `TypeError` when the "
             "state cannot be made.",
             ql::hints({{"dataframe", nb::str("Any")}, {"line_number", nb::str("int")}, {"return", nb::str(data_t)}}));
    c.method("get_validation_dfstate", &get_validation_dfstate, nb::arg("self"), any("state"),
             "The labels state for the validation data of the model state `state`: a one-column data state with as "
             "many rows as its first validation dataset, a named one first; a nameless one found is named "
             "``validation_labels``. None when there is none.",
             ql::hints({{"state", nb::str(model_t)}, {"return", opt(data_t)}}));
    c.method("get_shortest_path", &shortest_path, nb::arg("self"), any("parent_node"), any("child_node"),
             "The data states on the shortest lineage path from `child_node` up to its ancestor `parent_node`, both "
             "included (empty when `child_node` does not derive from `parent_node`).",
             ql::hints({{"parent_node", nb::str(data_t)}, {"child_node", nb::str(data_t)}, {"return", list_of(data_t)}}));
    c.method("get_parent_or_existing_state", &get_parent_or_existing_state, nb::arg("self"), any("value"),
             any("func_stack"),
             "The state of the object `value` stored under `func_stack`, else the one under the deepest stack that "
             "`func_stack` begins with (a state of an enclosing call), or None.",
             ql::hints({{"value", nb::str("Any")}, {"func_stack", nb::str(stack_t)}, {"return", opt(state_t)}}));
    c.method("clean_up_loop_vars", &clean_up_loop_vars, nb::arg("self"), any("loop_vars"),
             "For each (name, line) pair of `loop_vars`, keep the first state of that variable and line and drop "
             "the others, joining their children onto the kept one.",
             ql::hints({{"loop_vars", nb::str("collections.abc.Iterable[tuple[str, int]]")}, {"return", nb::none()}}));
    c.property("candidate_test_states", [](nb::handle self) { return candidates_of(self, true); },
               ql::docstring{"The states worth testing: models, the data they were trained and validated on, the common "
                             "ancestors of that data, and the roots and leaves of the lineage."},
               ql::hints({{"return", list_of(state_t)}}));
    c.property("debug_candidate_test_states", [](nb::handle self) { return candidates_of(self, false); },
               ql::docstring{"The states worth testing as `candidate_test_states` finds them, without the roots of the "
                             "lineage."},
               ql::hints({{"return", list_of(state_t)}}));
#undef STATES
    m.attr("CodeScannerResult") = c.build();
}
