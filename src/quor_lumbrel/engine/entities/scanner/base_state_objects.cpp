// quor_lumbrel.engine.entities.scanner.base_state_objects: the state records
// that stand for every object the scanner follows, their kinds, their lineage
// walks, feature classification and metadata descriptions.
//
// Identity (equality and hash) is read on every set operation of the tracer,
// so __eq__ and __hash__ are raw vectorcall entries that read the instance
// dict directly and never touch the wrapped value's content.
#include "ql/checked.h"
#include "ql/classes.h"
#include "ql/module.h"
#include "ql/convert.h"
#include "state_factory.h"
#include "state_order.h"
#include "quor_lumbrel/engine/typed_members.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>
#include <unordered_map>
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use; a test replaces one by
// setting the module attribute of its name.
struct State {
    ql::Ref collections{"collections", "collections"};
    ql::Ref pd{"pd", "pandas"};
    ql::Ref pydantic{"pydantic", "pydantic"};
    ql::Ref warnings{"warnings", "warnings"};
    // These refs name no library: the module body sets the two numbers and get_redundant_ancestors
    // as attributes of this module, and the functions below read them through these refs instead
    // of holding constants of their own.
    ql::Ref NUM_DATE_SAMPLES{"NUM_DATE_SAMPLES"};
    ql::Ref get_redundant_ancestors{"get_redundant_ancestors"};
    ql::Ref ID_UNIQUE_CARDINALITY_THRESHOLD{"ID_UNIQUE_CARDINALITY_THRESHOLD"};
    // Classes the module body makes.
    ql::Ref StateClass{"State"};
    // Set by add_abstract_data_state; feature_mapping tests parents against it to leave out states
    // that are not data.
    ql::Ref AbstractDataState{"AbstractDataState"};
};
ql::ModuleState<State> S("quor_lumbrel.engine.entities.scanner.base_state_objects");
}  // namespace


namespace {
namespace nb = nanobind;

const char *const MOD = "quor_lumbrel.engine.entities.scanner.base_state_objects";

// Interned attribute names, made once by the module body.
PyObject *s_value = nullptr, *s_func_stack = nullptr;

// ---------------------------------------------------------------- ids

// A random (version 4) UUID as uuid.uuid4() makes it: sixteen bytes of the
// system's random source with the version and variant bits set, as a
// uuid.UUID, made without running the class's Python initialiser. Every
// state and every call mapping takes one as its id (several dozen per scan).
// The bytes are read from the source in batches; a forked child reads its own.
unsigned char id_pool[1024];
// How many bytes of the pool are spent. Starting at the full size marks the pool as empty, so the
// first id triggers a read, and the fork handler uses the same value to make a child start afresh.
size_t id_pool_used = sizeof(id_pool);

// One batch serves 64 ids (1024 / 16). The uuid_cls argument must be a class that keeps its state
// in `int` and `is_safe`, since these two are set directly further down.
nb::object random_uuid4(nb::handle uuid_cls, nb::handle safe_unknown) {
    // A forked child throws away what it inherited (told by the fork itself:
    // asking the process id is a system call per id).
    static const bool watched = pthread_atfork(nullptr, nullptr, [] { id_pool_used = sizeof(id_pool); }) == 0;
    unsigned char *pool = id_pool;
    size_t &used = id_pool_used;
    constexpr size_t kPool = sizeof(id_pool);
    if (!watched) used = kPool;  // no fork handler: a fresh batch per id
    // The test lets the last whole slice be used: at 1008 spent bytes, 1008 + 16 is not above 1024
    // and the 64th id is served; at 1024 the pool is read again.
    if (used + 16 > kPool) {
        size_t got = 0;
        while (got < kPool) {
            // getrandom may hand back fewer bytes than asked, so the loop goes on from where the
            // last read stopped. An interrupted call is repeated; any other failure leaves got
            // short, which sends the code to os.urandom below.
            ssize_t n = getrandom(pool + got, kPool - got, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += (size_t)n;
        }
        if (got < kPool) {
            // no system call to read from: the interpreter's own source
            nb::object b = ql::imp("os").attr("urandom")(kPool);
            // The raw copy below reads exactly kPool bytes, so both the type and the length must
            // be known before it. Anything else raises here and leaves the pool marked as spent.
            if (!PyBytes_Check(b.ptr()) || PyBytes_GET_SIZE(b.ptr()) != (Py_ssize_t)kPool)
                throw std::runtime_error("os.urandom gave no bytes of the size asked");
            // Overwrites the whole pool, including a part that getrandom may already have filled.
            std::memcpy(pool, PyBytes_AS_STRING(b.ptr()), kPool);
        }
        // Reset only once the pool is full. If a read throws before this, the pool still counts as
        // spent and the next call tries again instead of handing out old bytes.
        used = 0;
    }
    unsigned char bytes[16];
    std::memcpy(bytes, pool + used, 16);
    // The slice is wiped as it is handed out, so the pool keeps no copy of the random bytes behind
    // an id that is in use.
    std::memset(pool + used, 0, 16);
    used += 16;
    // The masks keep the random low bits and overwrite the high ones: a byte 0xAB at position 6
    // becomes 0x4B, and a byte 0xFF at position 8 becomes 0xBF. That leaves 122 of the 128 bits
    // random.
    bytes[6] = (unsigned char)((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = (unsigned char)((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    // The first byte must be the most significant one, as in uuid.UUID's own integer; with the
    // other byte order the version and variant bits set above would land in the wrong digits of
    // the printed id.
    nb::object value = nb::steal(PyLong_FromUnsignedNativeBytes(bytes, 16, Py_ASNATIVEBYTES_BIG_ENDIAN));
    if (!value.is_valid()) throw nb::python_error();
    static PyObject *empty = PyTuple_New(0);
    static PyObject *s_int = PyUnicode_InternFromString("int"), *s_safe = PyUnicode_InternFromString("is_safe");
    if (!empty || !s_int || !s_safe) throw nb::python_error();
    // Calling object's tp_new directly gives a bare instance whose slots are still unset; it must
    // not be handed out before both attributes are stored below.
    nb::object id = nb::steal(PyBaseObject_Type.tp_new((PyTypeObject *)uuid_cls.ptr(), empty, nullptr));
    if (!id.is_valid()) throw nb::python_error();
    // uuid.UUID refuses attribute assignment; its slots are filled as its
    // initialiser fills them
    if (PyBaseObject_Type.tp_setattro(id.ptr(), s_int, value.ptr()) < 0 ||
        PyBaseObject_Type.tp_setattro(id.ptr(), s_safe, safe_unknown.ptr()) < 0)
        throw nb::python_error();
    return id;
}

// The module's id factory and what it makes ids with (kept for the process).
struct {
    // All three are null until the module body fills them with references of its own that are not
    // given back, so the pointers stay valid for as long as the process runs.
    PyObject *factory = nullptr, *uuid_cls = nullptr, *safe_unknown = nullptr;
} id_factory;

}  // namespace

namespace quor::states {
// Compares by identity, so another function that also makes UUIDs is not recognised. A null
// argument gives false, also before the module body has run, when the stored factory is null too.
bool is_id_factory(PyObject *f) { return f && f == id_factory.factory; }
// Needs the module body to have run first: before that, the class and the SafeUUID member passed
// on here are null.
nb::object new_id() { return random_uuid4(id_factory.uuid_cls, id_factory.safe_unknown); }
}  // namespace quor::states

// ---------------------------------------------------------------- recorded order

namespace quor::states {
namespace {
PyObject *s_private = nullptr, *s_capture = nullptr, *s_linked = nullptr, *s_parent_field = nullptr;
// One counter for the whole process. Just the order of the numbers matters, so a gap left by a
// failed store does no harm.
unsigned long long next_capture = 0;

// Makes the attribute names on first use; later calls return at once. Code that reads
// s_parent_field must pass through here first: note_parent does so by way of mark_captured, while
// ordered_parents calls it itself.
void order_names() {
    if (s_private) return;
    s_private = PyUnicode_InternFromString("__pydantic_private__");
    s_capture = PyUnicode_InternFromString("_capture_no");
    s_linked = PyUnicode_InternFromString("_parents_linked");
    s_parent_field = PyUnicode_InternFromString("parent");
    if (!s_private || !s_capture || !s_linked || !s_parent_field) throw nb::python_error();
}

// The state's private values, made when it has none (the record library
// leaves None there for a class without private attributes). None for an
// object that is no record.
nb::object private_of(nb::handle state, bool make) {
    order_names();
    // The generic lookup reads the slot without running a __getattr__ that the class may define. A
    // slot that was never filled raises AttributeError, which is treated below like a stored None.
    PyObject *v = PyObject_GenericGetAttr(state.ptr(), s_private);
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        v = Py_NewRef(Py_None);
    }
    nb::object priv = nb::steal(v);
    // An existing dict is returned as it is, and without `make` a None is returned too, so that
    // merely reading a state does not change it. Callers must therefore test for a dict before
    // they use the result.
    if (PyDict_Check(priv.ptr()) || !make || !priv.is_none()) return priv;
    nb::object fresh = nb::steal(PyDict_New());
    if (!fresh.is_valid()) throw nb::python_error();
    // Objects that refuse the attribute are tolerated: AttributeError and TypeError turn into a
    // None result, and the state then simply has no recorded order. Other errors are passed on.
    if (PyObject_GenericSetAttr(state.ptr(), s_private, fresh.ptr()) < 0) {
        // not a record of the library: nothing is kept for it
        if (!PyErr_ExceptionMatches(PyExc_AttributeError) && !PyErr_ExceptionMatches(PyExc_TypeError))
            throw nb::python_error();
        PyErr_Clear();
        return nb::none();
    }
    return fresh;
}

// The capture number of `state`, taken now when it has none; -1 when nothing
// can be kept for it.
long long capture_no(nb::handle state) {
    // Asks for the private dict to be made when absent, so that the number has a place to live. A
    // number once given is returned unchanged by later calls, which is what keeps the order fixed.
    nb::object priv = private_of(state, true);
    if (!PyDict_Check(priv.ptr())) return -1;
    PyObject *n = PyDict_GetItemWithError(priv.ptr(), s_capture);
    if (n) return PyLong_AsLongLong(n);
    if (PyErr_Occurred()) throw nb::python_error();
    nb::object no = nb::steal(PyLong_FromUnsignedLongLong(next_capture++));
    if (!no.is_valid() || PyDict_SetItem(priv.ptr(), s_capture, no.ptr()) < 0) throw nb::python_error();
    // The counter has already moved on, so the number just stored is one less: with next_capture
    // at 5, the state gets 5, the counter becomes 6, and 5 is returned.
    return (long long)(next_capture - 1);
}

// The recorded parents (a tuple; a copy of a state shares it, so it is
// replaced, never changed in place).
nb::object linked_of(nb::handle state) {
    // Reads without making the dict. An invalid object, not None, means that nothing was recorded,
    // and callers check is_valid() before walking the result.
    nb::object priv = private_of(state, false);
    if (!PyDict_Check(priv.ptr())) return nb::object();
    PyObject *t = PyDict_GetItemWithError(priv.ptr(), s_linked);
    if (!t && PyErr_Occurred()) throw nb::python_error();
    return t ? nb::borrow(t) : nb::object();
}

void store_linked(nb::handle state, nb::handle tuple) {
    nb::object priv = private_of(state, true);
    // When no private dict can be kept for the state the tuple is dropped without an error; the
    // parents are then ordered by capture number alone.
    if (PyDict_Check(priv.ptr()) && PyDict_SetItem(priv.ptr(), s_linked, tuple.ptr()) < 0) throw nb::python_error();
}

struct Ranked {
    nb::object state;
    size_t rank;             // position among the recorded parents, or past them all
    long long capture;       // capture number (ties keep the given order)
};

// Orders by recorded position first and capture number second. The sort has to be stable, because
// states without a number compare as equal and must keep the order they came in.
void sort_ranked(std::vector<Ranked> &items) {
    std::stable_sort(items.begin(), items.end(), [](const Ranked &a, const Ranked &b) {
        if (a.rank != b.rank) return a.rank < b.rank;
        return (unsigned long long)a.capture < (unsigned long long)b.capture;  // none (-1) last
    });
}
}  // namespace

// Fixes the state's place in the capture order at the moment of the first call; calling it again
// changes nothing.
void mark_captured(nb::handle state) { (void)capture_no(state); }

// Updates just the recorded order; the child's `parent` set is read but not changed, so adding the
// parent there is up to the caller. The parent is marked before the child, so that of two states
// new to the counter the parent gets the lower number.
void note_parent(nb::handle child, nb::handle parent) {
    mark_captured(parent);
    mark_captured(child);
    nb::object linked = linked_of(child);
    // What the set no longer holds is dropped from the record on the way.
    nb::object parents = nb::steal(PyObject_GetAttr(child.ptr(), s_parent_field));
    if (!parents.is_valid()) throw nb::python_error();
    // The new record is built aside and stored as a fresh tuple. With a record of (A, B), a set
    // holding A and C, and C as the noted parent, B is dropped and the result is (A, C).
    nb::list kept;
    bool present = false;
    if (linked.is_valid())
        for (nb::handle p : linked) {
            if (!ql::contains(parents, p)) continue;
            if (p.ptr() == parent.ptr() || nb::borrow(p).equal(parent)) present = true;
            kept.append(p);
        }
    // A parent that is already recorded and still in the set keeps its place; otherwise it goes to
    // the end, also when it had been recorded once and then left the set.
    if (!present) kept.append(parent);
    store_linked(child, nb::tuple(kept));
}

// Replaces the whole record with the given order. The argument is walked twice, once to number the
// parents and once to build the tuple, so it must be a container and not a one-time iterator.
void set_parent_order(nb::handle child, nb::handle parents) {
    for (nb::handle p : parents) mark_captured(p);
    mark_captured(child);
    store_linked(child, nb::tuple(nb::borrow(parents)));
}

// Gives the parents in an order that does not depend on hashes; the lineage walks below rely on it
// to visit states in the same sequence. Reading may write: a member of a set of two or more that
// has no capture number gets one here, and from then on its place is fixed.
nb::list ordered_parents(nb::handle state) {
    order_names();
    nb::object parents = nb::steal(PyObject_GetAttr(state.ptr(), s_parent_field));
    if (!parents.is_valid()) throw nb::python_error();
    nb::list members = ql::to_list(parents);
    const size_t n = nb::len(members);
    // Only a set's order is the hash's; a container with an order of its own
    // (one a caller put in its place) is walked in that order.
    if (n < 2 || !PyAnySet_Check(parents.ptr())) return members;
    nb::object linked = linked_of(state);
    nb::dict position;  // recorded parent -> its first position
    if (linked.is_valid()) {
        size_t i = 0;
        for (nb::handle p : linked)
            if (PyDict_SetDefault(position.ptr(), p.ptr(), nb::int_(i++).ptr()) == nullptr) throw nb::python_error();
    }
    std::vector<Ranked> items;
    items.reserve(n);
    for (nb::handle m : members) {
        PyObject *at = PyDict_GetItemWithError(position.ptr(), m.ptr());
        if (!at && PyErr_Occurred()) throw nb::python_error();
        // Parents missing from the record get the largest rank and so follow the recorded ones.
        // With a record of (B, A) and a set of A, B, C and D, where C was captured as 7 and D as
        // 4, the order is B, A, D, C.
        items.push_back({nb::borrow(m), at ? (size_t)PyLong_AsSize_t(at) : (size_t)-1, capture_no(m)});
    }
    sort_ranked(items);
    nb::list out;
    for (auto &r : items) out.append(r.state);
    return out;
}

// Orders a set of states by when they were captured; any other container keeps its own order. As
// every rank is 0, the capture number alone decides, and states without one come last.
nb::list ordered_states(nb::handle states) {
    nb::list members = ql::to_list(states);
    if (!PyAnySet_Check(states.ptr()) || nb::len(members) < 2) return members;
    std::vector<Ranked> items;
    items.reserve(nb::len(members));
    for (nb::handle m : members) items.push_back({nb::borrow(m), 0, capture_no(m)});
    sort_ranked(items);
    nb::list out;
    for (auto &r : items) out.append(r.state);
    return out;
}
}  // namespace quor::states

namespace {

// ---------------------------------------------------------------- identity

// Borrowed field value from the instance dict, falling back to attribute lookup.
PyObject *field_of(PyObject *self, PyObject *name, PyObject **owned) {
    *owned = nullptr;
    // The result is either borrowed from the instance dict, with *owned null, or a new reference
    // also placed in *owned. The caller must release *owned once it is done with the value, and
    // not before. A null result means that a Python error is set.
    PyObject *dict = PyObject_GenericGetDict(self, nullptr);
    if (dict) {
        PyObject *v = PyDict_GetItemWithError(dict, name);
        Py_DECREF(dict);  // the instance keeps it alive
        if (v) return v;
        if (PyErr_Occurred()) return nullptr;
    } else {
        // An object without an instance dict is no failure here: the error is cleared and the
        // ordinary attribute lookup decides.
        PyErr_Clear();
    }
    *owned = PyObject_GetAttr(self, name);
    return *owned;
}

// Looks at the type's bases directly, so no __instancecheck__ hook runs during a comparison.
// Subclasses of State count as states, the parametrised ones included.
bool is_state(PyObject *o) { return PyType_IsSubtype(Py_TYPE(o), (PyTypeObject *)S.StateClass().ptr()); }

// Two states are equal when they hold the very same object and their function stacks compare
// equal. Names, line numbers and ids play no part, so two records of one object in one stack
// collapse into one member of a set.
PyObject *state_eq(PyObject *const *args, Py_ssize_t nargs, PyObject *) {
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "__eq__ expected 2 arguments");
        return nullptr;
    }
    PyObject *self = args[0], *other = args[1];
    // Answering False instead of NotImplemented settles the comparison here: Python does not go on
    // to ask the other operand.
    if (!is_state(other)) Py_RETURN_FALSE;
    if (self == other) Py_RETURN_TRUE;
    PyObject *o1, *o2;
    PyObject *v1 = field_of(self, s_value, &o1);
    if (!v1) return nullptr;
    PyObject *v2 = field_of(other, s_value, &o2);
    if (!v2) { Py_XDECREF(o1); return nullptr; }
    // The values are compared by address. Calling == on data frames would give a table instead of
    // a yes or no, and two frames with the same content are still different objects to the
    // lineage. The comparison comes before the releases below, while both objects are certain to
    // be alive.
    bool same = v1 == v2;
    Py_XDECREF(o1);
    Py_XDECREF(o2);
    if (!same) Py_RETURN_FALSE;
    PyObject *f1 = field_of(self, s_func_stack, &o1);
    if (!f1) return nullptr;
    PyObject *f2 = field_of(other, s_func_stack, &o2);
    if (!f2) { Py_XDECREF(o1); return nullptr; }
    // The stacks, unlike the values, are compared by content: separate tuples with the same
    // function names count as the same stack. A negative result is an error raised by that
    // comparison.
    int r = PyObject_RichCompareBool(f1, f2, Py_EQ);
    Py_XDECREF(o1);
    Py_XDECREF(o2);
    if (r < 0) return nullptr;
    return PyBool_FromLong(r);
}

// hash((id(value), func_stack)) without building the tuple: the interpreter's
// tuple hash over the two lanes (the int hash of an address is the address
// reduced modulo 2**61 - 1).
static_assert(sizeof(Py_uhash_t) == 8, "the lane constants are those of 64-bit hashes");

// Uses the same two parts as state_eq, so equal states hash alike. Replacing `value` or
// `func_stack` while a state sits in a set or dict would change its hash and make it impossible to
// find there. A return of -1 means that an error is set.
Py_hash_t identity_hash(PyObject *self) {
    PyObject *ov, *of;
    PyObject *value = field_of(self, s_value, &ov);
    if (!value) return -1;
    const Py_uhash_t modulus = ((Py_uhash_t)1 << 61) - 1;
    // The address is reduced as Python reduces an int for hashing; an address below 2**61 - 1 goes
    // through unchanged.
    Py_uhash_t id_lane = (Py_uhash_t)(uintptr_t)value % modulus;
    Py_XDECREF(ov);
    PyObject *fs = field_of(self, s_func_stack, &of);
    if (!fs) return -1;
    Py_hash_t stack_lane = PyObject_Hash(fs);
    Py_XDECREF(of);
    if (stack_lane == -1) return -1;
    const Py_uhash_t p1 = 11400714785074694791ULL, p2 = 14029467366897019727ULL, p5 = 2870177450012600261ULL;
    Py_uhash_t acc = p5;
    // Each lane is mixed in turn, value first and stack second; the two shifts together rotate the
    // accumulator left by 31 bits. The order matters, since the result has to match that of the
    // tuple (id(value), func_stack).
    for (Py_uhash_t lane : {id_lane, (Py_uhash_t)stack_lane}) {
        acc += lane * p2;
        acc = (acc << 31) | (acc >> 33);
        acc *= p1;
    }
    // The 2 is the number of lanes, as the length enters a tuple's hash.
    acc += (Py_uhash_t)2 ^ (p5 ^ 3527539UL);
    // A hash of -1 is how the C interface reports an error, so a result that happens to be -1 is
    // swapped for a fixed other value, and state_hash can take -1 to mean failure.
    if (acc == (Py_uhash_t)-1) return 1546275796;
    return (Py_hash_t)acc;
}

PyObject *state_hash(PyObject *const *args, Py_ssize_t nargs, PyObject *) {
    if (nargs != 1) {
        PyErr_SetString(PyExc_TypeError, "__hash__ expected 1 argument");
        return nullptr;
    }
    Py_hash_t h = identity_hash(args[0]);
    if (h == -1) return nullptr;
    // The number fits the interpreter's hash type, so Python's hash() takes it as it stands.
    return PyLong_FromSsize_t(h);
}

// ---------------------------------------------------------------- helpers


using ql::contains;

void set_add(nb::handle s, nb::handle item) {
    if (PySet_Add(s.ptr(), item.ptr()) < 0) throw nb::python_error();
}

// Membership follows state_eq and state_hash, so an equal state counts as present even when it is
// another object. An error raised by a hash or comparison is thrown on and not mistaken for
// absence.
bool set_has(nb::handle s, nb::handle item) {
    int r = PySet_Contains(s.ptr(), item.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

nb::list snapshot(nb::handle iterable) { return ql::to_list(iterable); }

nb::object parents_of(nb::handle s) { return nb::getattr(s, "parent"); }

// A state without names is one whose `names` is empty, that is, a value that no variable was seen
// to hold.
bool nameless(nb::handle s) {
    nb::object names = nb::getattr(s, "names");
    int t = PyObject_IsTrue(names.ptr());
    if (t < 0) throw nb::python_error();
    return t == 0;
}

// Raises the error that set.remove gives for a missing member, with the member itself as its
// argument.
[[noreturn]] void raise_key_error(nb::handle key) {
    PyErr_SetObject(PyExc_KeyError, key.ptr());
    throw nb::python_error();
}

// ---------------------------------------------------------------- lineage walks

// Members of `ancestors` that are an ancestor (at any depth) of some member.
nb::object get_redundant_ancestors(nb::handle ancestors) {
    // Walks up from each member and collects the members it meets on the way. In a chain where C
    // was made from B and B from A, the input {A, C} gives {A}: the walk from C passes B, which is
    // no member, and reaches A.
    nb::object result = nb::steal(PySet_New(nullptr));
    for (nb::handle candidate : ancestors) {
        nb::list stack;
        stack.append(candidate);
        // Kept per candidate, so that each member's walk covers its full ancestry. The candidate
        // itself is not in it at the start, so a member that lies on a cycle is reported as its
        // own ancestor.
        nb::object visited = nb::steal(PySet_New(nullptr));
        while (nb::len(stack)) {
            nb::object node = stack.attr("pop")();
            for (nb::handle parent : quor::states::ordered_parents(node)) {
                if (contains(ancestors, parent)) set_add(result, parent);
                if (!set_has(visited, parent)) {
                    set_add(visited, parent);
                    stack.append(parent);
                }
            }
        }
    }
    return result;
}

// Gives each ancestor its shortest distance from `self`, counted in parent links. The state itself
// enters with depth 0, which keeps a cycle back to it from giving it a larger depth, and is taken
// out again at the end.
nb::dict get_ancestors(nb::handle self) {
    nb::dict depth;
    depth[self] = 0;
    nb::list stack;
    stack.append(nb::make_tuple(self, 0));
    while (nb::len(stack)) {
        nb::tuple top = ql::checked<nb::tuple>(stack.attr("pop")(), "pop()");
        nb::object current = top[0];
        long d = ql::to_long(top[1]);
        for (nb::handle parent : quor::states::ordered_parents(current)) {
            PyObject *known = PyDict_GetItemWithError(depth.ptr(), parent.ptr());
            if (!known && PyErr_Occurred()) throw nb::python_error();
            // The stack takes the last parent first, so a longer path may arrive earlier. If G is
            // first reached at depth 3 and later through a parent at depth 1, 1 + 1 < 3 lowers it
            // to 2, and G is pushed again so that its own ancestors are lowered as well.
            if (!known || d + 1 < PyLong_AsLong(known)) {
                depth[parent] = d + 1;
                stack.append(nb::make_tuple(parent, d + 1));
            }
        }
    }
    nb::del(depth[self]);
    return depth;
}

nb::object lowest_common_ancestors(nb::handle self, nb::handle comparison_state) {
    // Equal states share themselves. This needs a case of its own because _get_ancestors leaves
    // out the state it starts from.
    if (nb::borrow(self).equal(comparison_state)) {
        nb::object one = nb::steal(PySet_New(nullptr));
        set_add(one, self);
        return one;
    }
    // Just the dict's keys, the ancestors, enter the set; the depths are not used. Since neither
    // start is in its own set, comparing C with its parent B, which was made from A, gives {A} and
    // not B.
    nb::object mine = nb::steal(PySet_New(nb::getattr(self, "_get_ancestors")().ptr()));
    nb::object theirs = nb::steal(PySet_New(nb::getattr(comparison_state, "_get_ancestors")().ptr()));
    nb::object common = mine.attr("intersection")(theirs);
    // Drops every shared ancestor that another shared ancestor derives from. If both states come
    // from B, and B from A, the common set is {A, B}, A is redundant, and {B} remains.
    nb::object redundant = S.get_redundant_ancestors()(nb::arg("ancestors") = common);
    return common.attr("difference")(redundant);
}

// True when `candidate_state` is met somewhere above `self`, so `self` is the descendant being
// asked about. A state is no descendant of itself: the equal case is answered before the walk
// begins.
bool is_descendent(nb::handle self, nb::handle candidate_state) {
    if (nb::borrow(candidate_state).equal(self)) return false;
    nb::object visited = nb::steal(PySet_New(nullptr));
    nb::list stack;
    stack.append(self);
    while (nb::len(stack)) {
        nb::object current = stack.attr("pop")();
        if (current.equal(candidate_state)) return true;
        for (nb::handle parent : quor::states::ordered_parents(current)) {
            if (!set_has(visited, parent)) {
                set_add(visited, parent);
                stack.append(parent);
            }
        }
    }
    return false;
}

// Finds the states on the paths from `self` up to `parent_state`, leaving out both ends on an
// acyclic lineage. First all ancestors short of the target's own parents are gathered, then those
// that do not derive from the target are dropped.
nb::object states_between(nb::handle self, nb::handle parent_state) {
    nb::object collected = nb::steal(PySet_New(nullptr));
    if (nb::borrow(self).equal(parent_state)) return collected;
    nb::list stack;
    stack.append(self);
    while (nb::len(stack)) {
        nb::object current = stack.attr("pop")();
        // The walk does not climb past the target: when it is popped, its parents are neither
        // collected nor pushed.
        bool at_target = current.equal(parent_state);
        for (nb::handle parent : quor::states::ordered_parents(current)) {
            if (!set_has(collected, parent) && !at_target) {
                set_add(collected, parent);
                stack.append(parent);
            }
        }
    }
    nb::object result = nb::steal(PySet_New(nullptr));
    // Say C was made from B and D, and B from A. Between C and A the walk collects B, D and A; B
    // derives from A and stays, D does not, and A goes because is_descendent is false for equal
    // states.
    for (nb::handle s : collected)
        if (ql::truth(nb::getattr(s, "is_descendent")(parent_state))) set_add(result, s);
    return result;
}

// Collects this state and all its ancestors, and every (child, parent) link.
// A visited set keeps shared ancestors to one walk and makes cycles finite;
// on an acyclic lineage the two sets are the same as a walk along every path.
void build_lineage_graph(nb::handle self, nb::handle nodes, nb::handle edges) {
    nb::object visited = nb::steal(PySet_New(nullptr));
    nb::list stack;
    stack.append(self);
    // States are marked when they are pushed, not when they are popped, so each one is on the
    // stack at most once.
    set_add(visited, self);
    while (nb::len(stack)) {
        nb::object state = stack.attr("pop")();
        set_add(nodes, state);
        for (nb::handle parent : quor::states::ordered_parents(state)) {
            // The link is recorded even when the parent was seen before: a shared ancestor is one
            // node but has one edge for each child.
            set_add(edges, nb::make_tuple(state, parent));
            if (!set_has(visited, parent)) {
                set_add(visited, parent);
                stack.append(parent);
            }
        }
    }
}

// Replaces nameless parents of `state` by their closest named ancestors.
// The walk is iterative (long nameless chains cannot overflow the C stack);
// a nameless ancestor shared by several paths is cleaned once and its named
// parents are handed back again on every later path, which is what a second
// cleaning would give; a nameless ancestor met again while it is still being
// cleaned (a cycle) hands back the named parents it holds at that moment.
nb::object remove_nameless_parent_states(nb::handle root) {
    // The named parents a state ends with, in the order they are met (its own
    // parents in recorded order, an ancestor in the place of the nameless
    // parent it stands for), each once: the order they are recorded in.
    struct Named {
        nb::list order;
        nb::object members = nb::steal(PySet_New(nullptr));
        void add(nb::handle p) {
            // Repeats are ignored, so a named ancestor reached over several nameless parents keeps
            // the place of its first meeting.
            if (set_has(members, p)) return;
            set_add(members, p);
            order.append(p);
        }
        void add_all(nb::handle ps) {
            for (nb::handle p : ps) add(p);
        }
    };
    // One level of what would otherwise be a recursive call: the state being cleaned, how far its
    // parents have been read, and what has been gathered for it so far.
    struct Frame {
        nb::object state;
        nb::list parents_list;
        size_t idx = 0;
        Named parents;       // named parents to keep or add
        nb::list to_remove;  // nameless parents, in visiting order
    };
    nb::dict done;  // state -> its named parents, in order
    // States whose frame is on the stack now. Meeting one of them again means a cycle, and pushing
    // it a second time would never end.
    nb::object in_progress = nb::steal(PySet_New(nullptr));
    std::vector<Frame> stack;
    auto push = [&](nb::handle s) {
        Frame f;
        f.state = nb::borrow(s);
        f.parents_list = quor::states::ordered_parents(s);
        set_add(in_progress, s);
        stack.push_back(std::move(f));
    };
    // The root is cleaned whether or not it has names itself; only its ancestors are tested for
    // being nameless.
    push(root);
    nb::object result;
    // Works from the top of the lineage downwards, because a state can take over a nameless
    // parent's named parents only after that parent is cleaned. With R made from nameless N, and N
    // from named A: R pushes N, N keeps A and is finished, R receives A, drops N, and the result
    // is {A}.
    while (!stack.empty()) {
        Frame &f = stack.back();
        if (f.idx < nb::len(f.parents_list)) {
            nb::object parent = f.parents_list[f.idx];
            // A named parent is kept and not entered, so the cleaning stops at the nearest named
            // state on each path.
            if (!nameless(parent)) {
                f.parents.add(parent);
                f.idx++;
                continue;
            }
            // Lookups go by state equality. Rewriting parent links leaves `value` and `func_stack`
            // alone, so the keys in `done` stay valid while the lineage is being changed.
            PyObject *memo = PyDict_GetItemWithError(done.ptr(), parent.ptr());
            if (!memo && PyErr_Occurred()) throw nb::python_error();
            if (memo) {
                f.parents.add_all(nb::handle(memo));
            } else if (set_has(in_progress, parent)) {
                for (nb::handle p : quor::states::ordered_parents(parent))
                    if (!nameless(p)) f.parents.add(p);
            } else {
                push(parent);  // f may dangle from here on
                continue;
            }
            f.to_remove.append(parent);
            f.idx++;
            continue;
        }
        // All parents seen: rewrite the links of this state.
        nb::object own_parents = parents_of(f.state);
        // Unlinks the nameless parents from both sides. Removal waits until all parents have been
        // read.
        for (nb::handle p : f.to_remove) {
            own_parents.attr("discard")(p);
            nb::object kids = nb::getattr(p, "children");
            // An empty `children` set is accepted as a link that was kept on one side only; a set
            // that has members must contain this state, or a KeyError is raised.
            if (nb::len(kids)) {
                if (!set_has(kids, f.state)) raise_key_error(f.state);
                kids.attr("remove")(f.state);
            }
        }
        own_parents.attr("update")(f.parents.members);
        // Stored after the set is updated, so that ordered_parents finds the ancestors that moved
        // in at the place of the nameless parents they stand for.
        quor::states::set_parent_order(f.state, f.parents.order);
        // `f` refers to the frame that pop_back destroys, so what is needed afterwards is copied
        // out of it first.
        nb::object state = f.state;
        nb::list order = f.parents.order;
        nb::object members = f.parents.members;
        done[state] = order;
        in_progress.attr("discard")(state);
        stack.pop_back();
        if (stack.empty()) {
            result = members;
        } else {
            Frame &caller = stack.back();
            // Finishes the step that the caller left open when it pushed this state: the named
            // parents are taken over, the state is queued for unlinking, and the index moves on.
            // Without the increment the caller would look at the same parent again.
            caller.parents.add_all(order);
            caller.to_remove.append(state);
            caller.idx++;
        }
    }
    // The set of named parents that the root ends with.
    return result;
}

nb::str lineage_dot(nb::handle self) {
    nb::object nodes = nb::steal(PySet_New(nullptr));
    nb::object edges = nb::steal(PySet_New(nullptr));
    // Called by attribute, so a subclass that overrides the graph walk decides what is drawn.
    nb::getattr(self, "_build_lineage_graph")(nodes, edges);
    std::string body;
    // Nodes in capture order, each node's links in the order of its parents.
    nb::list ordered_nodes = quor::states::ordered_states(nodes);
    // The edges come back as a set, so their order is rebuilt from the ordered nodes and each
    // node's ordered parents to make the text repeatable.
    nb::list ordered_edges;
    nb::object listed = nb::steal(PySet_New(nullptr));
    for (nb::handle s : ordered_nodes)
        for (nb::handle parent : quor::states::ordered_parents(s)) {
            nb::object e = nb::make_tuple(s, parent);
            if (!set_has(edges, e) || set_has(listed, e)) continue;
            set_add(listed, e);
            ordered_edges.append(e);
        }
    // Links that the walk over the nodes did not produce are still drawn, after the ordered ones.
    for (nb::handle e : edges)
        if (!set_has(listed, e)) ordered_edges.append(e);
    for (nb::handle s : ordered_nodes) {
        std::string names;
        bool first = true;
        for (nb::handle n : nb::getattr(s, "names")) {
            if (!first) names += ",\n";
            names += nb::cast<std::string>(ql::to_str(n));
            first = false;
        }
        body += nb::cast<std::string>(ql::to_str(nb::getattr(s, "_to_node_str")()));
        body += " [shape=\"circle\", label=\"" + names + "\", fontsize=12]\n";
    }
    body += "\n\n";
    // Links are stored as (child, parent) but drawn from parent to child, so the arrows follow the
    // data. The label is the function that made the child, or "none" when no call is recorded, and
    // is therefore the same on each arrow into one child.
    for (nb::handle e : ordered_edges) {
        nb::object child = e[0], parent = e[1];
        nb::object mapping = nb::getattr(child, "parent_func_mapping");
        std::string label = mapping.is_none() ? "none" : nb::cast<std::string>(ql::to_str(nb::getattr(mapping, "function_name")));
        body += nb::cast<std::string>(ql::to_str(nb::getattr(parent, "_to_node_str")()));
        body += " -> ";
        body += nb::cast<std::string>(ql::to_str(nb::getattr(child, "_to_node_str")()));
        body += "[label=\"" + label + "\"]\n";
    }
    return nb::str(("digraph G {\n" + body + "\n}").c_str());
}

// ---------------------------------------------------------------- features

nb::list numerical_features(nb::handle self) {
    nb::object df = nb::getattr(self, "dataframe");
    // Pandas' "number" selection covers integers and floats but not booleans, so a column of true
    // and false is not listed.
    return ql::to_list(df.attr("select_dtypes")(nb::arg("include") = "number").attr("columns"));
}

// A column qualifies when it repeats few values and does not look like dates. The tests run from
// cheap to costly, and the text and date parsing is done on a sample only.
nb::list categorical_features(nb::handle self) {
    nb::object df = nb::getattr(self, "dataframe");
    nb::handle pandas = S.pd();
    nb::list result;
    for (nb::handle feature : nb::getattr(self, "features")) {
        nb::object column = df[feature];
        nb::object row_count = column.attr("count")();
        try {
            long rc = ql::to_long(row_count);
            // A column with nothing but nulls has no categories, and skipping it keeps the
            // division below from dividing by zero.
            if (rc <= 0) continue;
            double share = ql::to_double(column.attr("nunique")()) / (double)rc;
            // With 1000 filled rows, 49 distinct values pass (0.049) and 50 do not (0.05). A
            // column with 20 or fewer filled rows cannot pass, as even a single value gives 1 / 20
            // = 0.05.
            if (!(share < 0.05)) continue;
            long cap = ql::to_long(S.NUM_DATE_SAMPLES.get());
            // The cap is NUM_DATE_SAMPLES, set to 100 by the module body. As `rc` counts filled
            // rows, the size is never more than the column holds.
            long sample_size = std::min(rc, cap);
            // No seed is given, so the sampled rows, and with them the verdict on a column of
            // mixed content, can differ between two reads. Nulls can be drawn too and count as
            // neither number nor date.
            nb::object sample = column.attr("sample")(nb::arg("n") = sample_size);
            double n = (double)nb::len(sample);
            // With "coerce", text that is no number becomes missing, so counting what is not
            // missing counts the values that parse.
            double numeric = ql::to_double(
                pandas.attr("to_numeric")(sample, nb::arg("errors") = "coerce").attr("notna")().attr("sum")());
            nb::object warnings = S.warnings.get();
            nb::object guard = warnings.attr("catch_warnings")();
            // The context manager is driven by hand, so each way out must call __exit__, the
            // throwing one included. Otherwise the "ignore" filter set below would stay in force
            // for the rest of the process.
            guard.attr("__enter__")();
            double dated;
            try {
                warnings.attr("simplefilter")("ignore");
                dated = ql::to_double(
                    pandas.attr("to_datetime")(sample, nb::arg("errors") = "coerce").attr("notna")().attr("sum")());
            } catch (...) {
                guard.attr("__exit__")(nb::none(), nb::none(), nb::none());
                throw;
            }
            guard.attr("__exit__")(nb::none(), nb::none(), nb::none());
            bool looks_numeric = n > 0 && numeric / n > 0.9;
            bool looks_datetime = n > 0 && dated / n > 0.9;
            // Numbers are tested first because to_datetime also accepts plain numbers, reading
            // them as times. A column of the codes 1, 2 and 3 may look like dates, and it is kept
            // because it is numeric.
            if (looks_numeric || !looks_datetime) result.append(feature);
        } catch (nb::python_error &e) {
            // A column whose cells cannot be hashed, such as lists, raises TypeError when its
            // distinct values are counted; it is left out instead of failing the whole list.
            if (e.matches(PyExc_TypeError)) continue;
            throw;
        } catch (nb::cast_error &) {
            continue;
        }
    }
    return result;
}

nb::list id_features(nb::handle self) {
    nb::object df = nb::getattr(self, "dataframe");
    size_t rows = nb::len(df);
    // The fixed random_state makes repeated reads of one table pick the same rows. The size is
    // capped at the row count, because sampling without replacement cannot draw more rows than
    // there are.
    nb::object sample = df.attr("sample")(nb::arg("n") = std::min<size_t>(100, rows), nb::arg("random_state") = 13);
    nb::list result;
    size_t n = nb::len(sample);
    // An empty table has no identifier columns; returning here also avoids 0 / 0 in the share
    // below.
    if (n == 0) return result;
    double threshold = ql::to_double(S.ID_UNIQUE_CARDINALITY_THRESHOLD());
    // Float columns are set aside first, as measurements are often nearly all distinct without
    // identifying anything. This holds for the name test too: a float column named "user_id" is
    // not listed.
    nb::object kept = sample.attr("select_dtypes")(nb::arg("exclude") = "float");
    nb::object cols = kept.attr("columns");
    size_t ncols = nb::len(cols);
    for (size_t i = 0; i < ncols; ++i) {
        nb::object label = cols[nb::int_(i)];
        // Columns are taken by position, so that a label used twice still gives one column at a
        // time.
        double distinct = ql::to_double(kept.attr("iloc")[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), i)].attr("nunique")());
        // The share must be strictly above the threshold, 0.9 by default: in a sample of 100 rows
        // 91 distinct values are enough and 90 are not; in a table of 20 rows it takes 19.
        if (distinct / (double)n > threshold) {
            result.append(label);
            continue;
        }
        nb::object lower = label.attr("lower")();
        // Applies to columns that repeat values, such as a foreign key. The test looks anywhere in
        // the lowercased name: "customer_ID" and "user_idx" match, while plain "id" does not.
        if (contains(lower, nb::str("_id"))) result.append(label);
    }
    return result;
}

// The identifier features of this state and of every ancestor. Each ancestor
// is read once, so shared ancestors cost nothing extra and cycles end.
nb::object id_features_in_lineage(nb::handle self) {
    // Starts from a new set made of the list, so the updates below do not reach the cached
    // id_features.
    nb::object result = nb::steal(PySet_New(nb::getattr(self, "id_features").ptr()));
    if (!result.is_valid()) throw nb::python_error();
    nb::object visited = nb::steal(PySet_New(nullptr));
    set_add(visited, self);
    nb::list stack;
    stack.append(self);
    while (nb::len(stack)) {
        nb::object current = stack.attr("pop")();
        for (nb::handle parent : quor::states::ordered_parents(current)) {
            if (set_has(visited, parent)) continue;
            set_add(visited, parent);
            if (!nb::hasattr(parent, "id_features")) {
                // Same failure as asking a non-data state for its lineage ids.
                nb::getattr(parent, "id_features_in_lineage");
            }
            // The parent's own list is added, not its lineage property, so the walk stays with
            // this one loop and its visited set.
            result.attr("update")(nb::getattr(parent, "id_features"));
            stack.append(parent);
        }
    }
    return result;
}

nb::object feature_mapping(nb::handle self) {
    // A defaultdict gives an empty set for a name that is no feature, and as usual adds that name
    // on reading.
    nb::object mapping = S.collections().attr("defaultdict")(ql::builtin("set"));
    nb::list features(nb::getattr(self, "features"));
    // Each feature gets its entry beforehand, so a feature that no parent holds is present with an
    // empty set.
    for (nb::handle f : features) mapping[f] = nb::steal(PySet_New(nullptr));
    for (nb::handle parent : quor::states::ordered_parents(self)) {
        int is_data = PyObject_IsInstance(parent.ptr(), S.AbstractDataState().ptr());
        if (is_data < 0) throw nb::python_error();
        // Parents such as models are passed over, as the mapping is about data states. Only direct
        // parents are examined, not earlier ancestors.
        if (!is_data) continue;
        nb::object pf = nb::getattr(parent, "features");
        for (nb::handle f : features)
            if (contains(pf, f)) set_add(mapping[f], parent);
    }
    return mapping;
}

// ---------------------------------------------------------------- metadata

nb::object stat_or_none(nb::handle column, const char *name, bool has_values) {
    // A column without values has no minimum or mean; None is given in its place, which JSON can
    // write as null.
    if (!has_values) return nb::none();
    nb::object v = column.attr(name)(nb::arg("skipna") = true);
    // Turns pandas' own scalar into a plain Python float that the json module can write.
    return ql::builtin("float")(v);
}

nb::dict data_metadata(nb::handle self) {
    nb::object df = nb::getattr(self, "dataframe");
    // The three feature lists are computed once per description.
    nb::object num = nb::getattr(self, "numerical_features");
    nb::object cat = nb::getattr(self, "categorical_features");
    nb::object ids = nb::getattr(self, "id_features");
    nb::dict out;
    out["id"] = ql::to_str(nb::getattr(self, "state_id"));
    out["object_id"] = ql::to_str(nb::getattr(self, "object_id"));
    out["variable_names"] = ql::builtin("sorted")(nb::getattr(self, "names"));
    nb::dict table;
    table["number_of_rows"] = nb::int_(nb::len(df));
    table["number_of_columns"] = ql::builtin("int")(df.attr("shape")[nb::int_(1)]);
    out["table"] = table;
    nb::dict columns;
    // Stored while still empty: `out` refers to the same dict, so the records added in the loop
    // below appear in it.
    out["columns"] = columns;
    nb::object mapping = nb::getattr(self, "parent_func_mapping");
    out["parent_function"] = mapping.is_none() ? nb::none() : mapping.attr("metadata_json")();

    nb::object labels = df.attr("columns");
    size_t ncols = nb::len(labels);
    nb::object iloc = df.attr("iloc");
    nb::object all_rows = nb::slice(nb::none(), nb::none(), nb::none());
    for (size_t i = 0; i < ncols; ++i) {
        nb::object label = labels[nb::int_(i)];
        nb::object column = iloc[nb::make_tuple(all_rows, i)];
        nb::dict rec;
        rec["dtype"] = ql::to_str(column.attr("dtype"));
        rec["number_of_nulls"] = ql::builtin("int")(column.attr("isna")().attr("sum")());
        rec["number_of_unique"] = ql::builtin("int")(column.attr("nunique")(nb::arg("dropna") = true));
        bool is_id = contains(ids, label);
        rec["is_id_feature"] = nb::bool_(is_id);
        bool is_cat = contains(cat, label);
        // The kinds are exclusive in what they report, with identifiers first, categories second
        // and numbers last. An integer column that is also categorical gets category_counts but no
        // min or max, and an identifier column gets neither.
        if (contains(num, label) && !is_cat && !is_id) {
            bool has = ql::truth(column.attr("notna")().attr("any")());
            for (const char *stat : {"min", "max", "mean", "std"}) rec[stat] = stat_or_none(column, stat, has);
        }
        if (is_cat && !is_id) {
            nb::dict counts;
            nb::object vc = column.attr("value_counts")(nb::arg("dropna") = true);
            // The keys are turned into text because JSON object keys must be strings; the counts
            // become plain ints.
            for (nb::handle pair : vc.attr("items")())
                counts[ql::to_str(pair[nb::int_(0)])] = ql::builtin("int")(pair[nb::int_(1)]);
            rec["category_counts"] = counts;
        }
        columns[ql::to_str(label)] = rec;
    }
    return out;
}

nb::object id_text_if_present(nb::handle state) {
    if (state.is_none()) return nb::none();
    // An empty dataset is treated like a missing one. The argument must support len(), which data
    // states are required to define through the abstract __len__.
    if (nb::len(state) == 0) return nb::none();
    return ql::to_str(nb::getattr(state, "state_id"));
}

nb::dict model_metadata(nb::handle self) {
    nb::dict out;
    out["id"] = ql::to_str(nb::getattr(self, "state_id"));
    out["object_id"] = ql::to_str(nb::getattr(self, "object_id"));
    out["model"] = ql::to_str(nb::getattr(self, "value"));
    out["variable_names"] = ql::builtin("sorted")(nb::getattr(self, "names"));
    nb::dict training;
    training["features"] = id_text_if_present(nb::getattr(self, "training_dataset"));
    training["labels"] = id_text_if_present(nb::getattr(self, "training_labels"));
    out["training_dataset"] = training;
    nb::list validation;
    nb::list vd(nb::getattr(self, "validation_dataset"));
    nb::list vl(nb::getattr(self, "validation_labels"));
    // Datasets and labels are paired by position, and what has no partner is left out: two
    // datasets with one set of labels give one pair.
    size_t n = std::min(nb::len(vd), nb::len(vl));
    for (size_t i = 0; i < n; ++i) {
        nb::dict pair;
        pair["features"] = ql::to_str(nb::getattr(vd[i], "state_id"));
        pair["labels"] = ql::to_str(nb::getattr(vl[i], "state_id"));
        validation.append(pair);
    }
    out["validation_datasets"] = validation;
    return out;
}

// Builds a pydantic Field from what is given. An invalid handle means "not given", so that None
// can be a real default. Pass a factory or a default but not both, as pydantic refuses the pair.
nb::object field_(nb::handle default_factory, nb::handle default_ = nb::handle(), bool hidden = false) {
    nb::dict kw;
    if (default_factory.is_valid()) kw["default_factory"] = default_factory;
    if (default_.is_valid()) kw["default"] = default_;
    // Hidden fields stay out of repr and of model_dump. State uses this for `parent`, `children`
    // and `node`: the first two refer to each other, so printing or dumping them would pull in the
    // whole lineage.
    if (hidden) {
        kw["repr"] = false;
        kw["exclude"] = true;
    }
    return S.pydantic().attr("Field")(**kw);
}

// FunctionMapping: the call that produced a state.
nb::object add_function_mapping(nb::module_ &m, nb::handle BaseModel, nb::handle UUID, nb::handle uuid4, nb::handle set_t,
                                nb::handle str_t) {
    nb::object FunctionMapping =
        ql::Class("FunctionMapping", m)
            .bases({BaseModel})
            .doc("The call that made a state: the function's name (``Anonymous`` when unknown) and the state ids of "
                 "its data arguments, under an id of its own.")
            .field("function_id", UUID, field_(uuid4))
            .field("function_arguments", set_t[UUID], field_(set_t))
            .field("function_name", str_t, nb::str("Anonymous"))
            .method("metadata_json", [](nb::handle self) {
                nb::dict out;
                out["function_name"] = nb::getattr(self, "function_name");
                // The UUIDs are written as text here, the arguments' ids included, because the
                // json module cannot write UUID objects.
                out["function_id"] = ql::to_str(nb::getattr(self, "function_id"));
                nb::list args;
                for (nb::handle a : nb::getattr(self, "function_arguments")) args.append(ql::to_str(a));
                out["dataset_function_arguments"] = args;
                return out;
            }, nb::arg("self"),
            "The call as a JSON-compatible dict: ``function_name``, ``function_id`` and "
            "``dataset_function_arguments`` (the argument ids as texts).")
            .build();
    m.attr("FunctionMapping") = FunctionMapping;
    return FunctionMapping;
}

// The runtime-checkable protocols of models; returns ClassifierProtocol.
nb::object add_protocols(nb::module_ &m, nb::handle typing, nb::handle FeatureType, nb::handle TargetType,
                         nb::handle NNFeatureType) {
    nb::object runtime_checkable = typing.attr("runtime_checkable");
    nb::object Protocol = typing.attr("Protocol");

    // Being runtime checkable allows isinstance() on any object, and that test only asks whether
    // `fit` and `predict` exist, not what arguments they take.
    nb::object ClassifierProtocol = runtime_checkable(
        ql::Class("ClassifierProtocol", m)
            .bases({Protocol[nb::make_tuple(FeatureType, TargetType)]})
            .doc("A protocol that defines the interface for classifier models.")
            .attr("fit", quor::typed::protocol_member(MOD, "ClassifierProtocol.fit",
                                                      {{"self"}, quor::typed::typed("x", FeatureType), quor::typed::typed("y", TargetType)},
                                                      nb::str("Any"), "Fit the model on the features `x` and labels `y`."))
            .attr("predict", quor::typed::protocol_member(MOD, "ClassifierProtocol.predict",
                                                          {{"self"}, quor::typed::typed("x", FeatureType)}, nb::str("Any"),
                                                          "The model's predictions for the features `x`."))
            .build());
    m.attr("ClassifierProtocol") = ClassifierProtocol;

    // Here too isinstance() checks for the presence of the three members only, so a callable
    // object with `forward` and `parameters` passes.
    nb::object PyTorchNNProtocol = runtime_checkable(
        ql::Class("PyTorchNNProtocol", m)
            .bases({Protocol[NNFeatureType]})
            .doc("Protocol for PyTorch-like neural network modules.")
            .attr("forward", quor::typed::protocol_member(MOD, "PyTorchNNProtocol.forward",
                                                          {{"self"}, quor::typed::typed("x", NNFeatureType)}, nb::str("Any"),
                                                          "The network's output for the input `x`."))
            .attr("parameters", quor::typed::protocol_member(MOD, "PyTorchNNProtocol.parameters", {{"self"}},
                                                             nb::str("Iterator[Any]"),
                                                             "The network's trainable parameters."))
            .attr("__call__", quor::typed::protocol_member(MOD, "PyTorchNNProtocol.__call__",
                                                           {{"self"}, quor::typed::typed("x", NNFeatureType)}, nb::str("Any")))
            .build());
    m.attr("PyTorchNNProtocol") = PyTorchNNProtocol;
    return ClassifierProtocol;
}

nb::object add_abstract_data_state(nb::module_ &m, nb::handle State_T, nb::handle ABCMeta, nb::handle DataStateType) {
    // Pydantic's own metaclass derives from ABCMeta, so naming ABCMeta here does not conflict with
    // it. The abstract members keep a subclass from being instantiated until it defines
    // `features`, `dataframe` and `__len__`.
    nb::object AbstractDataState =
        ql::Class("AbstractDataState", m)
            .bases({State_T})
            .metaclass(ABCMeta)
            .doc("The state of a data value (a table or a column): its features, their kinds, and its role "
                 "(`datastate_type`). A subclass per data library says how its value is read as a data frame.")
            .field("datastate_type", DataStateType, DataStateType.attr("GENERIC"))
            .property("feature_mapping", &feature_mapping,
                      ql::docstring{"For each feature, the set of parent data states that hold a feature of that name."},
                      ql::hints({{"return", nb::str("DefaultDict[Hashable, set[AbstractDataState]]")}}))
            .method("feature_present", [](nb::handle self, nb::handle afeature) {
                return contains(nb::getattr(self, "features"), afeature);
            }, nb::arg("self"), nb::arg("afeature"), "Whether `afeature` is one of the state's features.",
            ql::hints({{"afeature", nb::str("Hashable")}, {"return", nb::str("bool")}}))
            .attr("features", quor::typed::abstract_property(MOD, "AbstractDataState.features",
                              nb::str("list[Hashable]"), "The names of the value's features (its columns)."))
            .property("numerical_features", &numerical_features,
                      ql::docstring{"The features of a numeric dtype."})
            .property("categorical_features", &categorical_features,
                      ql::docstring{"The features with few distinct values (under 5% of the non-null rows), dates "
                                    "excepted."})
            .attr("dataframe", quor::typed::abstract_property(MOD, "AbstractDataState.dataframe",
                              nb::str("pandas.DataFrame"), "The value as a pandas data frame."))
            .property("is_lazy", [](nb::handle) { return false; },
                      ql::docstring{"Whether the value is a lazy frame that is only computed when collected."})
            .cached_property("id_features", &id_features,
                             ql::docstring{"The features that look like identifiers: non-float columns whose values "
                                           "are nearly all distinct in a sample of 100 rows, or whose name holds "
                                           "``_id``."})
            .property("id_features_in_lineage", &id_features_in_lineage,
                      ql::docstring{"The identifier features of this state and of all its ancestors, as a set."},
                      ql::hints({{"return", nb::str("set[Hashable]")}}))
            .abstract_method("__len__", {{"self"}})
            .method("number_of_features", [](nb::handle self) {
                return nb::len(ql::to_list(nb::getattr(self, "features")));
            }, nb::arg("self"), "How many features the state has.")
            .method("feature_present_in_datastate", [](nb::handle self, nb::handle afeature) {
                return contains(ql::to_list(nb::getattr(self, "features")), afeature);
            }, nb::arg("self"), nb::arg("afeature"), "Whether `afeature` is in the list of the state's features.",
            ql::hints({{"afeature", nb::str("Hashable")}, {"return", nb::str("bool")}}))
            .method("_get_ancestors", &get_ancestors, nb::arg("self"))
            .method("get_lowest_common_ancestor_states", &lowest_common_ancestors, nb::arg("self"),
                    nb::arg("comparison_state"),
                    ql::hints({{"comparison_state", nb::str("AbstractDataState")}, {"return", nb::str("set[AbstractDataState]")}}),
                    "The nearest states from which both this state and `comparison_state` derive, as a set (the "
                    "state itself when the two are equal).")
            .method("is_descendent", &is_descendent, nb::arg("self"), nb::arg("candidate_state"),
                    ql::hints({{"candidate_state", nb::str("State[Any]")}, {"return", nb::str("bool")}}))
            .method("get_all_states_between", &states_between, nb::arg("self"), nb::arg("parent_state"),
                    ql::hints({{"parent_state", nb::str("State[Any]")}, {"return", nb::str("set[State[Any]]")}}))
            .method("metadata_json", &data_metadata, nb::arg("self"))
            .build();
    m.attr("AbstractDataState") = AbstractDataState;
    AbstractDataState.attr("_get_ancestors").attr("__doc__") =
        "Return all ancestors of a state with their depth (distance from original).";
    AbstractDataState.attr("is_descendent").attr("__doc__") = "Check if this state is an descendent of a given state.";
    AbstractDataState.attr("get_all_states_between").attr("__doc__") =
        "Find all states between this state a (possible) parent state.\n\n"
        "Note: Edges are considered to be in the child -> parent direction.";
    AbstractDataState.attr("metadata_json").attr("__doc__") =
        "Get a JSON-compatible dictionary with metadata about this state.";
    return AbstractDataState;
}

// The states of models (with their datasets), of agents and of unstructured
// values: made when first read (see quor::states::lazy_names), from the
// classes the module body made.
nb::object model_dataset(nb::handle m) {
    // Looked up on the module when the class is first wanted, by which time the module body has
    // set it.
    nb::object AbstractDataState = nb::getattr(m, "AbstractDataState");
    nb::object list_t = ql::builtin("list");
    nb::object BaseModel = S.pydantic().attr("BaseModel");
    // Opened after pydantic has been reached, so that loading a library falls outside it and just
    // this module's class is built within.
    ql::OwnModels own;
    return ql::Class("ModelDataset", m)
        .bases({BaseModel})
        .doc("The data a model was trained and validated on: its training data and labels, and the list of "
             "validation data and labels, as data states.")
        .field("training_dataset", ql::optional(AbstractDataState), nb::none())
        .field("training_labels", ql::optional(AbstractDataState), nb::none())
        .field("validation_dataset", list_t[AbstractDataState], field_(list_t))
        .field("validation_labels", list_t[AbstractDataState], field_(list_t))
        .build();
}

nb::object model_state(nb::handle m) {
    // Reading ModelDataset makes that class if nobody has asked for it yet. It happens before
    // `own` is opened below, so the two builds do not nest.
    nb::object ModelDataset = nb::getattr(m, "ModelDataset");
    nb::object State = nb::getattr(m, "State"), ClassifierProtocol = nb::getattr(m, "ClassifierProtocol");
    ql::OwnModels own;
    return ql::Class("ModelState", m)
        .bases({State[ClassifierProtocol], ModelDataset})
        .doc("The state of a model of the user's code, with the data states it was fitted, predicted and evaluated on.")
        .method("metadata_json", &model_metadata, nb::arg("self"),
                "The model as a JSON-compatible dict: its ids, the model's text, its variable names and the state "
                "ids of its training and validation datasets.")
        .build();
}

nb::object abstract_agent_state(nb::handle m) {
    nb::object ABCMeta = ql::imp("abc").attr("ABCMeta");
    // Opened before State is subscripted, since subscripting a generic pydantic model builds a
    // class as well.
    ql::OwnModels own;
    nb::object State_T = nb::getattr(m, "State")[nb::getattr(m, "T")];
    return ql::Class("AbstractAgentState", m)
        .bases({State_T})
        .metaclass(ABCMeta)
        .doc("The state of an agent of the user's code. A subclass per agent library says how its prompt, tools "
             "and model are read.")
        .attr("system_prompt", quor::typed::abstract_property(MOD, "AbstractAgentState.system_prompt", nb::str("Any"), "The agent's system prompt."))
        .attr("tools", quor::typed::abstract_property(MOD, "AbstractAgentState.tools", nb::str("Sequence[Any]"), "The tools the agent may call."))
        .attr("model", quor::typed::abstract_property(MOD, "AbstractAgentState.model", nb::str("Any"), "The language model the agent runs on."))
        .build();
}

nb::object unstructured_state(nb::handle m) {
    ql::OwnModels own;
    nb::object State_T = nb::getattr(m, "State")[nb::getattr(m, "T")];
    return ql::Class("UnstructuredState", m)
        .bases({State_T})
        .doc("The state of a value derived from an agent (its answer, for one), with the library that made it.")
        .field("library_used", ql::optional(ql::builtin("str")), nb::none())
        .build();
}

}  // namespace

QL_MODULE("quor_lumbrel.engine.entities.scanner.base_state_objects", m) {
    // Must be set before any two states are compared or hashed, as field_of looks the fields up by
    // these names.
    s_value = PyUnicode_InternFromString("value");
    s_func_stack = PyUnicode_InternFromString("func_stack");

    nb::object typing = ql::imp("typing");
    nb::object pydantic = ql::imp("pydantic");
    nb::object abc = ql::imp("abc");
    nb::object uuid = ql::imp("uuid");
    nb::object UUID = uuid.attr("UUID");
    nb::object safe_unknown = uuid.attr("SafeUUID").attr("unknown");
    // This one function object is the default factory of both state_id and function_id, and
    // is_id_factory recognises it by identity; a second wrapper around the same code would not
    // match.
    nb::object uuid4 = ql::function("uuid4", "uuid4", MOD, [UUID, safe_unknown]() { return random_uuid4(UUID, safe_unknown); });
    // The added references keep the three objects alive for new_id after this function's own
    // handles are gone.
    id_factory = {uuid4.inc_ref().ptr(), UUID.inc_ref().ptr(), safe_unknown.inc_ref().ptr()};
    nb::object builtins = ql::imp("builtins");
    nb::object set_t = builtins.attr("set"), tuple_t = builtins.attr("tuple");
    nb::object str_t = builtins.attr("str"), int_t = builtins.attr("int");
    // Exposes pandas under the name that the `pd` ref looks for in this module.
    m.attr("pd") = S.pd();
    nb::object NodeNG = ql::imp("astroid.nodes").attr("NodeNG");
    nb::object BaseModel = pydantic.attr("BaseModel");
    nb::object Any = typing.attr("Any");
    // From here on the module only builds its own model classes (subscribing a
    // generic model and rebuilding one build classes and validators too): the
    // libraries it needs are loaded above, outside this.
    ql::OwnModels own;

    nb::object T = ql::typevar("T");
    nb::object FeatureType = ql::typevar("FeatureType", false, true);
    nb::object TargetType = ql::typevar("TargetType", false, true);
    nb::object NNFeatureType = ql::typevar("NNFeatureType");
    m.attr("T") = T;
    m.attr("FeatureType") = FeatureType;
    m.attr("TargetType") = TargetType;
    m.attr("NNFeatureType") = NNFeatureType;
    // Both limits are attributes and not constants in the code, and id_features and
    // categorical_features read them through the refs at the top.
    m.attr("ID_UNIQUE_CARDINALITY_THRESHOLD") = 0.9;
    m.attr("NUM_DATE_SAMPLES") = 100;
    ql::def(m, "get_redundant_ancestors", &get_redundant_ancestors, nb::arg("ancestors"),
            ql::hints({{"ancestors", nb::str("Iterable[State[Any]]")}, {"return", nb::str("set[State[Any]]")}}));
    m.attr("get_redundant_ancestors").attr("__doc__") =
        "Get redundant states in the set.\n\nA state is redundant when it already has a child in the set.";

    nb::object FunctionMapping = add_function_mapping(m, BaseModel, UUID, uuid4, set_t, str_t);

    // StateParent: a plain mix-in whose annotated attributes become fields.
    nb::object StateParent =
        ql::Class("StateParent", m)
            .doc("The lineage links of a state: the states it was made from (`parent`) and those made from it "
                 "(`children`).")
            .field("parent", nb::str("set[State]"), field_(set_t, nb::handle(), true))
            .field("children", nb::str("set[State]"), field_(set_t, nb::handle(), true))
            .build();
    m.attr("StateParent") = StateParent;

    // Wraps a raw entry with its name, qualified name and parameters, so that __eq__ and __hash__
    // still present a normal signature to Python.
    auto raw_fn = [](const char *name, const char *qual, ql::RawFn fn, std::vector<ql::Param> params) {
        return ql::make_raw_function(fn, name, qual, MOD, std::move(params));
    };

    // Defines equality and hash together, as Python makes a class unhashable when it defines
    // __eq__ alone. The generic parameter T is the type of `value`, which subclasses narrow.
    nb::object State =
        ql::Class("State", m)
            .bases({BaseModel, StateParent, ql::generic({T})})
            .doc("What the scanner records of one object of the user's code: the `value` itself, the variable names "
                 "it was known by, the line and function stack where it was captured, the call that made it and its "
                 "lineage links.\n\n"
                 "Two states are equal when they hold the same object seen in the same function stack.")
            .config({{"arbitrary_types_allowed", nb::bool_(true)}})
            .field("state_id", UUID, field_(uuid4))
            .field("names", set_t[str_t], field_(set_t))
            .field("state_name", ql::optional(str_t), nb::none())
            .field("line_no", int_t)
            .field("value", T)
            .field("parent_func_mapping", ql::optional(FunctionMapping), nb::none())
            .field("func_stack", tuple_t[nb::make_tuple(str_t, nb::ellipsis())], field_(tuple_t))
            .field("node", ql::optional(NodeNG), field_(nb::handle(), nb::none(), true))
            .attr("__eq__", raw_fn("__eq__", "State.__eq__", &state_eq, {{"self"}, {"other"}}))
            .attr("__hash__", raw_fn("__hash__", "State.__hash__", &state_hash, {{"self"}}))
            .property("object_id", [](nb::handle self) {
                // The same number as Python's id(), taken from the object's address. It identifies
                // the value only while that value is alive, which holding it in the state ensures.
                return nb::steal(PyLong_FromVoidPtr(nb::getattr(self, "value").ptr()));
            }, ql::docstring{"The identity (``id()``) of the held value."}, ql::hints({{"return", nb::str("int")}}))
            .method("metadata_json", [](nb::handle self) { return self.attr("model_dump")(); }, nb::arg("self"),
                    "The state's fields as a dict (pydantic's `model_dump`).",
                    ql::hints({{"return", nb::str("dict[str, Any]")}}))
            .method("_to_node_str", [](nb::handle self) {
                // The prefix is needed because a bare DOT name may not start with a digit followed
                // by letters, as a hex id often does; `hex` also leaves out the hyphens, which
                // would need quoting.
                return nb::str(("node_" + nb::cast<std::string>(nb::getattr(self, "state_id").attr("hex"))).c_str());
            }, nb::arg("self"))
            .method("_build_lineage_graph", &build_lineage_graph, nb::arg("self"), nb::arg("nodes"), nb::arg("edges"))
            .property("lineage", &lineage_dot,
                      ql::docstring{"The lineage graph of this state and its ancestors in the DOT language: a node "
                                    "per state labelled with its variable names, an edge per parent link labelled "
                                    "with the function that made the child."})
            .static_method("_remove_nameless_parent_states", &remove_nameless_parent_states, nb::arg("state"))
            .method("remove_nameless_parent_states", [](nb::handle self) {
                // Changes the lineage in place and drops the set that the static method returns.
                nb::getattr(self, "_remove_nameless_parent_states")(self);
            }, nb::arg("self"),
            "Replace each parent that no variable names by its nearest named ancestors, throughout the lineage.")
            .build();
    m.attr("State") = State;
    // The lineage links name State before it exists; now that it does, they
    // hold the class itself (pydantic resolves the name to the same type), so
    // that a reader of the declarations sees states of any value type.
    nb::object states_set = ql::subscript(set_t, State);
    nb::object parent_annotations = StateParent.attr("__annotations__");
    // Changes the annotations on the mix-in itself, so whoever reads StateParent's declarations
    // later sees the class and not the text "set[State]".
    parent_annotations["parent"] = states_set;
    parent_annotations["children"] = states_set;
    nb::dict rebuild_ns;
    rebuild_ns["State"] = State;
    // Has pydantic work out the fields again with State known by name, so that the textual
    // annotations of `parent` and `children` resolve to the finished class.
    State.attr("model_rebuild")(nb::arg("_types_namespace") = rebuild_ns);
    State.attr("_remove_nameless_parent_states").attr("__doc__") =
        "A method that recursively removes unnamed parent states from a given state.\n\n"
        "It sets the closest named parent whenever possible.";

    // DataStateType
    nb::object DataStateType = ql::make_enum(
        "DataStateType", m,
        {{"GENERIC", nb::str("generic")}, {"DATASET", nb::str("dataset")}, {"LABELS", nb::str("labels")}}, str_t);
    DataStateType.attr("__doc__") =
        nb::str("The role of a data state: generic data, the features of a dataset, or its labels.");
    m.attr("DataStateType") = DataStateType;

    // The returned protocol is not needed at this point; model_state reads it from the module when
    // ModelState is made.
    add_protocols(m, typing, FeatureType, TargetType, NNFeatureType);
    // Comes after model_rebuild, so the subscript and the subclass start from a State whose fields
    // are already resolved.
    add_abstract_data_state(m, State[T], abc.attr("ABCMeta"), DataStateType);
    (void)Any;
    // The states of models, agents and unstructured values: most scans meet none.
    quor::states::lazy_names(m, {{"ModelDataset", &model_dataset},
                                 {"ModelState", &model_state},
                                 {"AbstractAgentState", &abstract_agent_state},
                                 {"UnstructuredState", &unstructured_state}});
}
