/*
 * Implements a Python callable type that runs native code but answers introspection much like a
 * def-statement function. new_function works out a Layout from the declared parameters once and
 * picks the vectorcall entry: plain_call or target_call for a wrapped callable, raw_call for a raw
 * entry point, bound_call for a body that gets its arguments already bound. Failures pass through
 * translate_failure or name_cast_error, which rewrite them in the interpreter's style. Signatures,
 * annotations and code objects are built on first use from declared hints, C++ type descriptions
 * and docstrings, then kept. The names, the docstring and the cached signature live in the
 * object's __dict__, so functools.update_wrapper and plain assignment change what the getters
 * report.
 */
#include "ql/function.h"
#include <structmember.h>
#include <cctype>
#include <cstring>
#include "ql/args.h"

namespace ql {
namespace {

// What the call path needs of the declared parameters, worked out once.
struct Layout {
    std::vector<Param> params;
    // Interned so that find_param can usually match a keyword by pointer alone; same order as
    // params.
    std::vector<nb::object> names;     // interned parameter names
    size_t npos = 0;                   // leading parameters that take positions
    std::vector<size_t> pos_scalars;   // those of them with a scalar protocol
    // Indexes into params of *args and **kwargs, -1 when not declared.
    Py_ssize_t var_pos = -1, var_kw = -1;
    bool pos_only = false;             // has positional-only parameters
    bool scalars = false;              // has parameters with a scalar protocol
    BoundBody body;                    // for bound_function
};

// Allocated by PyObject_GC_New, which runs no C++ constructor, so C++ members sit behind raw
// pointers and new_function must set each field. The object owns target, dict, returns, code and
// layout.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *target;      // wrapped callable, or null for a raw entry point or a bound body
    RawFn raw;
    PyObject *dict;
    PyObject *weaklist;
    // Points into layout and is not owned; it must be reset together with layout.
    std::vector<Param> *params;  // layout->params
    Layout *layout;
    PyObject *returns;     // return type hint, or null
    PyObject *code;        // __code__, made on first use
    bool typed;            // declared type hints: stands in for a Python function
    bool no_params;        // declared to take nothing: its signature is ()
};

PyObject *dict_get(PyObject *self, const char *key);

// The name a def-statement function gives in its argument errors: its qualified name.
std::string call_name(PyObject *self) {
    // Read from the dict at call time, so a renamed function shows its new name. A value that is
    // not a string falls back to __name__, then to "function".
    PyObject *n = dict_get(self, "__qualname__");
    if (!n || !PyUnicode_Check(n)) n = dict_get(self, "__name__");
    const char *c = n && PyUnicode_Check(n) ? PyUnicode_AsUTF8(n) : nullptr;
    // A name that cannot be encoded as UTF-8 leaves an error behind, which must not mix with the
    // one the caller is about to set.
    if (!c) PyErr_Clear();
    return c ? c : "function";
}

const char *type_name(PyObject *o) { return Py_TYPE(o)->tp_name; }

bool is_positional(Kind k) { return k == Kind::PositionalOnly || k == Kind::PositionalOrKeyword; }

Py_ssize_t find_param(const Layout &L, PyObject *key) {
    // Identity is tried over all names first, since keyword names from call sites are normally
    // interned; the text comparison below catches names built at run time.
    for (size_t i = 0; i < L.names.size(); ++i)
        if (L.names[i].ptr() == key) return (Py_ssize_t)i;
    for (size_t i = 0; i < L.names.size(); ++i) {
        int eq = PyUnicode_Compare(L.names[i].ptr(), key);
        if (eq == 0) return (Py_ssize_t)i;
        // PyUnicode_Compare returns -1 both for "less than" and for an error, so only
        // PyErr_Occurred tells them apart.
        if (eq == -1 && PyErr_Occurred()) PyErr_Clear();
    }
    return -1;
}

// Converts one scalar argument by its protocol. Returns 0 when the value goes
// on unchanged, 1 with a new reference in *out, -1 with TypeError set.
int convert_scalar(PyObject *self, const Param &p, PyObject *o, PyObject **out) {
    // None skips the conversion only where the parameter allows it; elsewhere it goes through the
    // protocol like another value, so a Flag reads it as False.
    if (o == Py_None && p.none_ok) return 0;
    switch (p.scalar) {
    case Scalar::Flag: {
        // A flag takes an object by its truth value: True passes unchanged, 1 or numpy.bool_(True)
        // becomes True.
        if (PyBool_Check(o)) return 0;
        int t = PyObject_IsTrue(o);
        if (t < 0) return -1;
        *out = Py_NewRef(t ? Py_True : Py_False);
        return 1;
    }
    case Scalar::Integer:
        // bool is a subclass of int, so True passes unchanged here.
        if (PyLong_Check(o)) return 0;
        // numpy integers come in through __index__; the float 3.0 has none and is refused rather
        // than truncated.
        if (PyIndex_Check(o)) {
            *out = PyNumber_Index(o);
            return *out ? 1 : -1;
        }
        PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be an integer, not %s", call_name(self).c_str(),
                     p.name.c_str(), type_name(o));
        return -1;
    case Scalar::Real: {
        if (PyFloat_Check(o) || PyLong_Check(o)) return 0;
        // The slots are checked first because PyNumber_Float also parses strings: "3" would become
        // 3.0, but str has neither slot and gets the TypeError.
        PyNumberMethods *nm = Py_TYPE(o)->tp_as_number;
        if (nm && (nm->nb_float || nm->nb_index)) {
            *out = PyNumber_Float(o);
            return *out ? 1 : -1;
        }
        PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be a real number, not %s", call_name(self).c_str(),
                     p.name.c_str(), type_name(o));
        return -1;
    }
    default: return 0;
    }
}

// Arguments with their scalars converted: a copy of the vector with one free
// slot in front (so PY_VECTORCALL_ARGUMENTS_OFFSET stays valid), owning the
// converted values.
struct Converted {
    // Holds up to 15 arguments plus the free slot without a heap allocation; 16 or more go to
    // `big`.
    PyObject *small[16];
    std::vector<PyObject *> big;
    // Null until the first value is converted, which is how convert_scalars tells whether anything
    // changed.
    PyObject **buf = nullptr;
    std::vector<PyObject *> owned;
    ~Converted() {
        for (PyObject *o : owned) Py_DECREF(o);
    }
    // The first call copies the whole vector, later ones return the same copy, so slots replaced
    // earlier stay replaced.
    PyObject **args(PyObject *const *args, size_t total) {
        if (!buf) {
            if (total + 1 <= 16) buf = small;
            else {
                big.resize(total + 1);
                buf = big.data();
            }
            buf[0] = nullptr;
            std::copy(args, args + total, buf + 1);
        }
        return buf + 1;
    }
};

// Returns -1 with an error set, 0 when nothing changed, 1 when c holds the converted arguments.
int convert_scalars(PyObject *self, const Layout &L, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                    Converted &c) {
    // In a vectorcall the keyword values follow the positions: keyword k sits at args[nargs + k],
    // and total counts both.
    const size_t total = (size_t)nargs + (kwnames ? (size_t)PyTuple_GET_SIZE(kwnames) : 0);
    // Converts one slot and copies the vector only if the value changes. The new reference goes to
    // c.owned, so c must live until the call that uses the arguments is over.
    auto one = [&](size_t slot, const Param &p) {
        PyObject *out = nullptr;
        int r = convert_scalar(self, p, args[slot], &out);
        if (r == 1) {
            c.owned.push_back(out);
            c.args(args, total)[slot] = out;
        }
        return r;
    };
    // Positions beyond the declared ones belong to *args and are left unconverted.
    const size_t npos = std::min((size_t)nargs, L.npos);
    for (size_t i = 0; i < npos; ++i)
        if (L.params[i].scalar != Scalar::Any && one(i, L.params[i]) < 0) return -1;
    if (kwnames)
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k) {
            Py_ssize_t i = find_param(L, PyTuple_GET_ITEM(kwnames, k));
            // Unknown names, and names that cannot be passed by keyword, stay as they are: the
            // call itself refuses them or collects them in **kwargs.
            if (i < 0 || L.params[i].scalar == Scalar::Any || !(L.params[i].kind == Kind::PositionalOrKeyword ||
                                                                L.params[i].kind == Kind::KeywordOnly))
                continue;
            if (one((size_t)nargs + k, L.params[i]) < 0) return -1;
        }
    return c.buf ? 1 : 0;
}

// Gives "'a'", "'a' and 'b'" or "'a', 'b', and 'c'", the forms the interpreter uses for missing
// arguments.
std::string join_names(const std::vector<std::string> &names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'" + names[i] + "'";
    }
    return out;
}

// Binds the arguments to the parameters as the interpreter binds them for a
// def-statement function, with its messages. values[i] is the borrowed
// argument of parameter i or null; surplus positions go to *args and unknown
// keywords to **kwargs (new objects in var_pos / var_kw).
bool bind_arguments(PyObject *self, const Layout &L, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
          std::vector<PyObject *> &values, nb::object &var_pos, nb::object &var_kw) {
    const std::vector<Param> &P = L.params;
    // Null marks a parameter without an argument; both the duplicate check and the missing check
    // below rely on it.
    values.assign(P.size(), nullptr);
    const size_t given = (size_t)nargs;
    for (size_t i = 0; i < std::min(given, L.npos); ++i) values[i] = args[i];
    // Holds what exceeds the declared positions: with npos 2 and 5 values given, a tuple of 3. It
    // is made even when nothing is left over, so *args is then an empty tuple.
    if (L.var_pos >= 0)
        var_pos = nb::steal(PyTuple_New(given > L.npos ? (Py_ssize_t)(given - L.npos) : 0));
    if (L.var_pos >= 0 && !var_pos.is_valid()) return false;
    for (size_t i = L.npos; i < given && L.var_pos >= 0; ++i) PyTuple_SET_ITEM(var_pos.ptr(), i - L.npos, Py_NewRef(args[i]));
    if (L.var_kw >= 0) {
        var_kw = nb::steal(PyDict_New());
        if (!var_kw.is_valid()) return false;
    }
    std::vector<std::string> pos_only_by_keyword;
    if (kwnames)
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, k);
            Py_ssize_t i = find_param(L, key);
            // A keyword spelled like a positional-only parameter, or like *args or **kwargs
            // themselves, is not "named". With f(a, /, **kw), the call f(1, a=2) therefore puts
            // a=2 in kw.
            const bool named = i >= 0 && (P[i].kind == Kind::PositionalOrKeyword || P[i].kind == Kind::KeywordOnly);
            if (!named) {
                if (var_kw.is_valid()) {
                    if (PyDict_SetItem(var_kw.ptr(), key, args[nargs + k]) < 0) return false;
                    continue;
                }
                // Collected rather than raised at once, so that one message can list them all.
                if (i >= 0 && P[i].kind == Kind::PositionalOnly) {
                    pos_only_by_keyword.push_back(P[i].name);
                    continue;
                }
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", call_name(self).c_str(),
                             key);
                return false;
            }
            // The slot is already filled by a position or by an earlier keyword.
            if (values[i]) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'", call_name(self).c_str(),
                             key);
                return false;
            }
            values[i] = args[nargs + k];
        }
    if (!pos_only_by_keyword.empty()) {
        std::string names;
        for (auto &n : pos_only_by_keyword) names += (names.empty() ? "'" : ", '") + n + "'";
        PyErr_Format(PyExc_TypeError, "%s() got some positional-only arguments passed as keyword arguments: %s",
                     call_name(self).c_str(), names.c_str());
        return false;
    }
    // Tested after the keywords, so an unexpected or duplicate keyword is reported before surplus
    // positions.
    if (given > L.npos && L.var_pos < 0) {
        size_t required = 0;
        // Counts the parameters without a default: of 3 positions with one default, 2 are required
        // and the message reads "from 2 to 3".
        for (size_t i = 0; i < L.npos; ++i) required += !P[i].default_.is_valid();
        std::string takes = required == L.npos ? std::to_string(L.npos)
                                               : "from " + std::to_string(required) + " to " + std::to_string(L.npos);
        // The singular needs exactly one position that is also required: "takes 1 positional
        // argument", but "takes from 0 to 1 positional arguments".
        PyErr_Format(PyExc_TypeError, "%s() takes %s positional argument%s but %zu %s given", call_name(self).c_str(),
                     takes.c_str(), L.npos == 1 && required == L.npos ? "" : "s", given, given == 1 ? "was" : "were");
        return false;
    }
    // Missing positions are reported before missing keyword-only ones, and the first group with a
    // gap ends the binding. The first turn stands for both positional kinds.
    for (Kind kind : {Kind::PositionalOrKeyword, Kind::KeywordOnly}) {
        std::vector<std::string> missing;
        for (size_t i = 0; i < P.size(); ++i) {
            const bool counts = kind == Kind::KeywordOnly ? P[i].kind == Kind::KeywordOnly : is_positional(P[i].kind);
            if (counts && !values[i] && !P[i].default_.is_valid()) missing.push_back(P[i].name);
        }
        if (missing.empty()) continue;
        PyErr_Format(PyExc_TypeError, "%s() missing %zu required %s argument%s: %s", call_name(self).c_str(),
                     missing.size(), kind == Kind::KeywordOnly ? "keyword-only" : "positional",
                     missing.size() == 1 ? "" : "s", join_names(missing).c_str());
        return false;
    }
    return true;
}

// nanobind refused a call: say why as the interpreter would, naming the
// parameter whose value was refused and the type received.
void explain_refusal(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    // Leaves an error set on each path, tried from the most to the least precise: a binding error,
    // the first parameter whose value is refused, and last a plain list of the argument types.
    auto *f = (FunctionObject *)self;
    std::vector<PyObject *> values;
    nb::object var_pos, var_kw;
    const std::vector<Param> &P = f->layout->params;
    // Without a declared parameter list there is nothing to bind against.
    if (!P.empty() && !bind_arguments(self, *f->layout, args, nargs, kwnames, values, var_pos, var_kw)) return;
    for (size_t i = 0; i < values.size(); ++i) {
        PyObject *v = values[i];
        if (!v || !P[i].accepts || P[i].accepts(v)) continue;
        // An int refused by a number parameter is reported as out of range, since naming its type
        // would say nothing useful.
        if (P[i].scalar != Scalar::Any && P[i].scalar != Scalar::Flag && PyLong_Check(v)) {
            PyErr_Format(PyExc_OverflowError, "%s() argument '%s' is out of range: %R", call_name(self).c_str(),
                         P[i].name.c_str(), v);
            return;
        }
        std::string expects = P[i].expects ? P[i].expects() : std::string("another type");
        PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be %s, not %s", call_name(self).c_str(),
                     P[i].name.c_str(), expects.c_str(), type_name(v));
        return;
    }
    // No single parameter could be blamed, so the types of all arguments are listed, keyword
    // values after the positions.
    std::string types;
    for (Py_ssize_t i = 0; i < nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0); ++i)
        types += std::string(types.empty() ? "" : ", ") + type_name(args[i]);
    PyErr_Format(PyExc_TypeError, "%s() cannot take arguments of types (%s)", call_name(self).c_str(), types.c_str());
}

// Runs str(exc), which may execute Python code, so callers take the exception off the thread state
// first. A failing str() counts as no match.
bool message_has(PyObject *exc, const char *text, bool whole = false) {
    PyObject *s = PyObject_Str(exc);
    if (!s) {
        PyErr_Clear();
        return false;
    }
    const char *c = PyUnicode_AsUTF8(s);
    bool found = c && (whole ? std::strcmp(c, text) == 0 : std::strstr(c, text) != nullptr);
    if (!c) PyErr_Clear();
    Py_DECREF(s);
    return found;
}

// A failed C++ cast in the body gets the function's name in front.
void name_cast_error(PyObject *self) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
    PyObject *exc = PyErr_GetRaisedException();
    // The whole message has to match, so an error that merely quotes the text keeps its own
    // wording.
    if (message_has(exc, kCastErrorText, true)) {
        PyErr_Format(PyExc_TypeError, "%s(): %s", call_name(self).c_str(), kCastErrorText);
        Py_DECREF(exc);
        return;
    }
    // Hands the reference taken above back to the thread state, so an unmatched error continues
    // unchanged.
    PyErr_SetRaisedException(exc);
}

// After a failed call of the nanobind target: nanobind's overload listing and
// a failed C++ cast become Python's own kind of message.
void translate_failure(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
    PyObject *exc = PyErr_GetRaisedException();
    // A substring is enough here, because nanobind appends the overloads and the argument types to
    // this phrase.
    if (message_has(exc, "incompatible function arguments")) {
        explain_refusal(self, args, nargs, kwnames);
        // The explanation replaces nanobind's message; the original exception is released only
        // once a new error is in place.
        if (PyErr_Occurred()) {
            Py_DECREF(exc);
            return;
        }
    }
    PyErr_SetRaisedException(exc);
    name_cast_error(self);
}

// Positional-only parameters passed by keyword are refused as the interpreter refuses them.
bool pos_only_passed_by_keyword(PyObject *self, const Layout &L, PyObject *kwnames) {
    // kwnames null: nothing passed by keyword
    if (!L.pos_only || L.var_kw >= 0 || !kwnames) return false;
    // The names are gathered so that the message shows all of them, as in 'a', 'b'.
    std::string wrong;
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k) {
        Py_ssize_t i = find_param(L, PyTuple_GET_ITEM(kwnames, k));
        if (i >= 0 && L.params[i].kind == Kind::PositionalOnly) wrong += (wrong.empty() ? "'" : ", '") + L.params[i].name + "'";
    }
    if (wrong.empty()) return false;
    PyErr_Format(PyExc_TypeError, "%s() got some positional-only arguments passed as keyword arguments: %s",
                 call_name(self).c_str(), wrong.c_str());
    return true;
}

// A wrapped callable (usually a nanobind function) without scalars or
// positional-only parameters: forwarded, refusals explained.
PyObject *plain_call(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    // nargsf goes on with its offset flag, so the callee may still use the slot in front of args;
    // PyVectorcall_NARGS strips the flag where a plain count is needed.
    PyObject *r = PyObject_Vectorcall(((FunctionObject *)self)->target, args, nargsf, kwnames);
    if (!r) translate_failure(self, args, PyVectorcall_NARGS(nargsf), kwnames);
    return r;
}

// Whether a scalar argument already has the exact type nanobind takes.
inline bool exact(const Param &p, PyObject *o) {
    // Only a quick filter for target_call. True for an Integer, or an int for a Real, is not exact
    // and takes the conversion path, where convert_scalar passes it on unchanged.
    switch (p.scalar) {
    case Scalar::Flag: return PyBool_Check(o);
    case Scalar::Integer: return PyLong_CheckExact(o);
    case Scalar::Real: return PyFloat_CheckExact(o);
    default: return true;
    }
}

// The same with scalars converted and positional-only parameters checked.
PyObject *target_call(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    auto *f = (FunctionObject *)self;
    const Layout &L = *f->layout;
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (kwnames && pos_only_passed_by_keyword(self, L, kwnames)) return nullptr;
    // The arguments are scanned before anything is copied, so a call whose scalars already have
    // their exact types costs only this check.
    bool convert = false;
    for (size_t i : L.pos_scalars) {
        // pos_scalars is in ascending order, so the first index past the given positions ends the
        // scan.
        if ((Py_ssize_t)i >= nargs) break;
        if (!exact(L.params[i], args[i])) {
            convert = true;
            break;
        }
    }
    if (!convert && kwnames && L.scalars)
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames) && !convert; ++k) {
            Py_ssize_t i = find_param(L, PyTuple_GET_ITEM(kwnames, k));
            convert = i >= 0 && !exact(L.params[i], args[nargs + k]);
        }
    if (!convert) return plain_call(self, args, nargsf, kwnames);
    // Owns the converted values and the copied vector, and so must stay in scope until plain_call
    // returns.
    Converted c;
    if (convert_scalars(self, L, args, nargs, kwnames, c) < 0) return nullptr;
    // buf[0] is the free slot a callee may overwrite when the offset flag is set, so the arguments
    // start at buf + 1. A null buf means the original vector still stands.
    if (c.buf) args = c.buf + 1;
    return plain_call(self, args, nargsf, kwnames);
}

// The raw entry receives the vectorcall arguments as they came, without scalar conversion or
// binding; only positional-only names are checked before it runs.
PyObject *raw_call(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    auto *f = (FunctionObject *)self;
    if (pos_only_passed_by_keyword(self, *f->layout, kwnames)) return nullptr;
    PyObject *r = f->raw(args, PyVectorcall_NARGS(nargsf), kwnames);
    if (!r) name_cast_error(self);
    return r;
}

// A bound body: the toolkit binds, fills defaults and converts scalars.
PyObject *bound_call(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    auto *f = (FunctionObject *)self;
    const Layout &L = *f->layout;
    // Borrowed pointers into args, the defaults in the layout, var_pos, var_kw or `owned`, all of
    // which outlive the call of the body.
    std::vector<PyObject *> values;
    nb::object var_pos, var_kw;
    if (!bind_arguments(self, L, args, PyVectorcall_NARGS(nargsf), kwnames, values, var_pos, var_kw)) return nullptr;
    std::vector<nb::object> owned;
    for (size_t i = 0; i < values.size(); ++i) {
        // Binding has refused calls with a missing required argument, so a slot still empty here
        // has a default, apart from *args and **kwargs, which are filled first. Defaults go to the
        // body as declared, without scalar conversion.
        const Param &p = L.params[i];
        if ((Py_ssize_t)i == L.var_pos) values[i] = var_pos.ptr();
        else if ((Py_ssize_t)i == L.var_kw) values[i] = var_kw.ptr();
        else if (!values[i]) values[i] = p.default_.ptr();
        else if (p.scalar != Scalar::Any) {
            PyObject *out = nullptr;
            int r = convert_scalar(self, p, values[i], &out);
            if (r < 0) return nullptr;
            if (r == 1) {
                // values[i] stays a borrowed pointer; this vector keeps the converted object
                // alive.
                owned.push_back(nb::steal(out));
                values[i] = out;
            }
        }
    }
    // A C++ exception must not unwind through the interpreter's C frames, so whatever leaves the
    // body becomes the pending Python error and null is returned.
    try {
        nb::object r = L.body(Bound(values.data(), L.params));
        return r.release().ptr();
    } catch (...) {
        set_python_error();
        name_cast_error(self);
    }
    return nullptr;
}

// Reports the slots that fn_clear drops, which lets the collector break cycles through them, such
// as a target that refers back to its function. A new owned slot belongs in both functions.
int fn_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *f = (FunctionObject *)self;
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->target);
    Py_VISIT(f->dict);
    Py_VISIT(f->returns);
    Py_VISIT(f->code);
    return 0;
}

int fn_clear(PyObject *self) {
    auto *f = (FunctionObject *)self;
    Py_CLEAR(f->target);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->returns);
    Py_CLEAR(f->code);
    return 0;
}

void fn_dealloc(PyObject *self) {
    auto *f = (FunctionObject *)self;
    // Untracked first, so the collector cannot visit an object that is half taken apart.
    PyObject_GC_UnTrack(self);
    if (f->weaklist) PyObject_ClearWeakRefs(self);
    fn_clear(self);
    // tp_free releases only the object's memory, so the C++ layout has to be deleted by hand;
    // params pointed into it.
    delete f->layout;
    f->layout = nullptr;
    f->params = nullptr;
    PyTypeObject *tp = Py_TYPE(self);
    tp->tp_free(self);
}

PyObject *fn_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    // Looked up on the class the function is returned as it is; on an instance it is bound, so the
    // instance arrives as the first argument.
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject *dict_get(PyObject *self, const char *key) {
    auto *f = (FunctionObject *)self;
    if (!f->dict) return nullptr;
    // The result stays valid only as long as the dict keeps this entry, so callers that return it
    // take a new reference.
    return PyDict_GetItemString(f->dict, key);  // borrowed
}

PyObject *fn_repr(PyObject *self) {
    PyObject *qn = dict_get(self, "__qualname__");
    if (!qn) qn = dict_get(self, "__name__");
    if (!qn) return PyUnicode_FromFormat("<function at %p>", self);
    return PyUnicode_FromFormat("<function %U at %p>", qn, self);
}

PyObject *fn_reduce(PyObject *self, PyObject *) {
    // Pickled by reference, like a def-statement function.
    PyObject *qn = dict_get(self, "__qualname__");
    if (!qn) {
        PyErr_SetString(PyExc_TypeError, "cannot pickle a function without __qualname__");
        return nullptr;
    }
    // A string returned from __reduce__ tells pickle to store a global name, so loading needs the
    // function to be found under that name in its module.
    return Py_NewRef(qn);
}

// The types a native function's C++ declaration fixes, for the parameters and
// the result its declaration gives no hint: nanobind's description of a C++
// type ("str", "int", "float | None", "collections.abc.Sequence[str]",
// "dict[str, float]") read back as the type it names. A description that names
// anything else (a Python object of any kind, a class it cannot find) gives no
// hint, as before: only what the C++ type guarantees is said.
struct TypeText {
    // A recursive-descent reader: type() reads terms joined by "|", term() reads a name with
    // optional bracketed arguments. The text is held by reference and must outlive the reader. `i`
    // is the next unread character; once `ok` is false the returned objects mean nothing.
    const std::string &s;
    size_t i = 0;
    bool ok = true;

    void space() {
        while (i < s.size() && s[i] == ' ') ++i;
    }
    // Returns None both for the text "None" and for a failure, so callers must test `ok`. An empty
    // name, as at a stray bracket, is a failure.
    nb::object name_at() {
        size_t start = i;
        while (i < s.size() && (std::isalnum((unsigned char)s[i]) || s[i] == '_' || s[i] == '.')) ++i;
        std::string n = s.substr(start, i - start);
        static const char *builtin[] = {"str", "int", "float", "bool", "bytes", "list", "dict", "tuple",
                                        "set", "frozenset", "complex", "slice", "type"};
        if (n == "None") return nb::none();
        for (const char *b : builtin)
            if (n == b) return nb::module_::import_("builtins").attr(b);
        // "collections.abc.Sequence" splits at the last dot into the module collections.abc and
        // the name Sequence. Other modules are refused without being imported.
        size_t dot = n.rfind('.');
        std::string mod = dot == std::string::npos ? std::string() : n.substr(0, dot);
        if (mod == "collections.abc" || mod == "typing") {
            nb::object m = nb::module_::import_(mod.c_str());
            if (nb::hasattr(m, n.substr(dot + 1).c_str())) return m.attr(n.substr(dot + 1).c_str());
        }
        ok = false;
        return nb::none();
    }
    nb::object term() {
        space();
        // Ellipsis is a term of its own, as in tuple[int, ...].
        if (s.compare(i, 3, "...") == 0) {
            i += 3;
            return nb::borrow(Py_Ellipsis);
        }
        nb::object t = name_at();
        if (!ok) return t;
        space();
        if (i < s.size() && s[i] == '[') {
            ++i;
            nb::list args;
            while (ok) {
                args.append(type());
                space();
                if (i < s.size() && s[i] == ',') {
                    ++i;
                    continue;
                }
                break;
            }
            if (!ok || i >= s.size() || s[i] != ']') {
                ok = false;
                return t;
            }
            ++i;
            // A single argument is the index itself, several form a tuple: list[int] is indexed
            // with int, dict[str, float] with (str, float).
            t = t[args.size() == 1 ? nb::object(args[0]) : nb::object(nb::tuple(args))];
        } else if (nb::hasattr(t, "__class_getitem__") && PyType_Check(t.ptr()) &&
                   nb::cast<std::string>(nb::getattr(t, "__module__", nb::str(""))) == "collections.abc") {
            // an abstract collection named bare holds any objects
            t = bare_over_any(t);
        }
        return t;
    }
    // Sequence becomes Sequence[Any], Mapping becomes Mapping[Any, Any] and Callable becomes
    // Callable[..., Any]. A class outside these lists may take another number of arguments, so it
    // ends the reading without a hint.
    nb::object bare_over_any(nb::handle t) {
        nb::object any = nb::module_::import_("typing").attr("Any");
        std::string n = nb::cast<std::string>(t.attr("__name__"));
        if (n == "Callable") return t[nb::make_tuple(nb::borrow(Py_Ellipsis), any)];
        if (n == "Mapping" || n == "MutableMapping" || n == "ItemsView") return t[nb::make_tuple(any, any)];
        static const char *one[] = {"Iterator", "Iterable", "Sequence", "MutableSequence", "Set", "MutableSet",
                                    "Collection", "Container", "KeysView", "ValuesView", "Reversible"};
        for (const char *o : one)
            if (n == o) return t[any];
        ok = false;
        return nb::none();
    }
    nb::object type() {
        nb::object t = term();
        space();
        while (ok && i < s.size() && s[i] == '|') {
            ++i;
            nb::object u = term();
            if (!ok) break;
            // Builds float | None from its two terms. Operands that do not support | raise a
            // TypeError, which is cleared and read as no hint.
            t = nb::steal(PyNumber_Or(t.ptr(), u.ptr()));
            if (!t.is_valid()) {
                PyErr_Clear();
                ok = false;
                return nb::none();
            }
            space();
        }
        return t;
    }
};

// A parameter's description: nanobind writes a type that is taken in one
// form and given in another as "@taken@given@" (a Sequence taken, a list
// given); a parameter is the taking side.
std::string input_text(const std::string &descr) {
    // In "@Sequence@list@ | None" the markers stand at 0, 9 and 14: the text between the first two
    // is kept, the rest up to the third is skipped, and the result is "Sequence | None".
    std::string out;
    for (size_t i = 0; i < descr.size(); ++i) {
        if (descr[i] != '@') {
            out += descr[i];
            continue;
        }
        size_t mid = descr.find('@', i + 1), end = mid == std::string::npos ? mid : descr.find('@', mid + 1);
        // A marker without its two partners makes the text unusable; the empty string then reads
        // as no hint in type_from_text.
        if (end == std::string::npos) return {};
        out += descr.substr(i + 1, mid - i - 1);
        i = end;
    }
    return out;
}

// The type a description names, or null.
nb::object type_from_text(const std::string &text) {
    if (text.empty()) return {};
    TypeText p{text};
    try {
        nb::object t = p.type();
        // The whole text must be used up: "int or str" stops after int with "or str" left over and
        // gives no hint. The text "None" gives the None object, which differs from the invalid
        // object for no hint.
        if (p.ok && p.i == text.size()) return t.is_none() ? nb::none() : t;
    } catch (nb::python_error &) {
    }
    return {};
}

// The result type nanobind describes for the wrapped C++ callable (one
// overload only): the text after the parameter list's closing parenthesis.
nb::object declared_return(PyObject *target) {
    // Raw entry points and bound bodies have no target to describe.
    if (!target) return {};
    PyObject *sigs = PyObject_GetAttrString(target, "__nb_signature__");
    if (!sigs) {
        PyErr_Clear();
        return {};
    }
    nb::object owned = nb::steal(sigs);
    // One entry per overload: with several, no single result type holds.
    if (!PyTuple_Check(sigs) || PyTuple_GET_SIZE(sigs) != 1) return {};
    PyObject *first = PyTuple_GET_ITEM(sigs, 0);
    if (!PyTuple_Check(first) || PyTuple_GET_SIZE(first) < 1 || !PyUnicode_Check(PyTuple_GET_ITEM(first, 0))) return {};
    const char *c = PyUnicode_AsUTF8(PyTuple_GET_ITEM(first, 0));
    if (!c) {
        PyErr_Clear();
        return {};
    }
    std::string sig = c;
    size_t open = sig.find('(');
    if (open == std::string::npos) return {};
    // Round and square brackets share one depth count, so for "def f(x: tuple[int, int] = (1, 2))
    // -> int" the scan passes the inner pairs and stops at the parenthesis that closes the
    // parameter list.
    int depth = 0;
    size_t close = std::string::npos;
    for (size_t k = open; k < sig.size(); ++k) {
        if (sig[k] == '(' || sig[k] == '[') ++depth;
        else if ((sig[k] == ')' || sig[k] == ']') && --depth == 0) {
            close = k;
            break;
        }
    }
    if (close == std::string::npos || sig.compare(close + 1, 4, " -> ") != 0) return {};
    // Skips the closing parenthesis and the four characters of the arrow with its spaces.
    std::string ret = sig.substr(close + 5);
    if (ret == "None") return nb::none();
    return type_from_text(ret);
}

// A type its docstring's numpydoc section names, for a parameter or result
// whose declaration and C++ type say none. Only names that denote one type
// are read: the builtin scalars and containers, "list of" one of those
// scalars, the frames and arrays of pandas and numpy, and any of them "or
// None". Anything else ("array-like", "object", a class's name, which an
// implementation may narrow) gives no hint.
nb::object named_doc_type(const std::string &t) {
    static const char *builtin[] = {"str", "int", "float", "bool", "dict", "list", "tuple"};
    for (const char *b : builtin)
        if (t == b) return nb::module_::import_("builtins").attr(b);
    if (t == "None") return nb::none();
    // "list of int" becomes list[int]; "list of dict" is not among the scalars and gives no hint.
    if (t.rfind("list of ", 0) == 0) {
        std::string item = t.substr(8);
        for (const char *b : {"str", "int", "float", "bool"})
            if (item == b) return nb::module_::import_("builtins").attr("list")[nb::module_::import_("builtins").attr(b)];
        return {};
    }
    static const std::pair<const char *, std::pair<const char *, const char *>> libraries[] = {
        {"pandas.DataFrame", {"pandas", "DataFrame"}}, {"pd.DataFrame", {"pandas", "DataFrame"}},
        {"pandas.Series", {"pandas", "Series"}},       {"pd.Series", {"pandas", "Series"}},
        {"numpy.ndarray", {"numpy", "ndarray"}},       {"np.ndarray", {"numpy", "ndarray"}}};
    for (auto &[name, where] : libraries)
        if (t == name) {
            // Looks only among modules already loaded, so asking for a signature does not import
            // pandas or numpy; without them the name gives no hint.
            PyObject *m = PyImport_GetModule(nb::str(where.first).ptr());
            if (!m) {
                PyErr_Clear();
                return {};
            }
            return nb::steal(m).attr(where.second);
        }
    return {};
}

// "int or None, optional" is cut to "int or None", loses its last 8 characters and comes back as
// int | None. An invalid object means no hint, the None object means the text named None itself.
nb::object doc_type(const std::string &text) {
    std::string t = text;
    // ", optional" and ", default X" say how the parameter is passed, not its type
    for (const char *cut : {", default", ", optional"}) {
        size_t k = t.find(cut);
        if (k != std::string::npos) t.resize(k);
    }
    while (!t.empty() && t.back() == ' ') t.pop_back();
    bool or_none = false;
    if (t.size() > 8 && t.compare(t.size() - 8, 8, " or None") == 0) {
        or_none = true;
        t.resize(t.size() - 8);
    }
    nb::object type = named_doc_type(t);
    // None needs no union with itself, and an unknown name stays without a hint even when "or
    // None" follows it.
    if (!type.is_valid() || type.is_none()) return type;
    if (or_none) {
        nb::object u = nb::steal(PyNumber_Or(type.ptr(), Py_None));
        if (!u.is_valid()) PyErr_Clear();
        return u;
    }
    return type;
}

// The lines of a numpydoc section ("Parameters", "Returns") of a docstring.
std::vector<std::string> doc_section(const std::string &doc, const char *title) {
    std::vector<std::string> lines, out;
    size_t start = 0;
    // The <= lets a text that ends in a newline yield its last, empty line too.
    while (start <= doc.size()) {
        size_t nl = doc.find('\n', start);
        lines.push_back(doc.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    auto strip = [](const std::string &s) {
        size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
        return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
    };
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        std::string rule = strip(lines[i + 1]);
        // A section starts only where the title is followed by a line made of dashes alone, so the
        // word "Returns" in running text does not count.
        if (strip(lines[i]) != title || rule.empty() || rule.find_first_not_of('-') != std::string::npos) continue;
        size_t indent = lines[i].find_first_not_of(' ');
        for (size_t j = i + 2; j < lines.size(); ++j) {
            std::string s = strip(lines[j]);
            if (s.empty()) {
                // Blank lines do not end a section, since entries may be separated by them;
                // callers skip the empty strings.
                out.push_back(s);
                continue;
            }
            size_t ind = lines[j].find_first_not_of(' ');
            // the next section: a title at the section's indentation with its rule below
            if (ind <= indent && j + 1 < lines.size() && !strip(lines[j + 1]).empty() &&
                strip(lines[j + 1]).find_first_not_of('-') == std::string::npos)
                break;
            // Removes the section's own indentation, so entry lines start in the first column and
            // their descriptions with a space. doc_param_type and doc_return_type tell the two
            // apart by that; min keeps a line with less indentation whole.
            out.push_back(lines[j].substr(std::min(ind, indent)));
        }
        break;
    }
    return out;
}

std::string function_doc(FunctionObject *f) {
    // Read from the dict, so a docstring set later or copied by update_wrapper counts as long as
    // nothing derived from it has been cached.
    PyObject *doc = dict_get((PyObject *)f, "__doc__");
    if (!doc || !PyUnicode_Check(doc)) return {};
    // cleandoc evens out the indentation of the lines after the first, which doc_section measures.
    nb::object clean = nb::module_::import_("inspect").attr("cleandoc")(nb::handle(doc));
    return nb::cast<std::string>(clean);
}

// The type the Parameters section gives `name` ("name : TYPE"), or null.
nb::object doc_param_type(const std::string &doc, const std::string &name) {
    for (const std::string &line : doc_section(doc, "Parameters")) {
        // Indented lines are descriptions, not entries.
        if (line.empty() || line[0] == ' ') continue;
        size_t colon = line.find(" : ");
        if (colon == std::string::npos) continue;
        std::string n = line.substr(0, colon);
        while (!n.empty() && n[0] == '*') n.erase(0, 1);
        // The name must match whole, so an entry written "x, y : int" serves neither x nor y.
        if (n == name) return doc_type(line.substr(colon + 3));
    }
    return {};
}

// The type the Returns section names: its one entry ("TYPE" or "name : TYPE").
nb::object doc_return_type(const std::string &doc) {
    std::vector<std::string> entries;
    for (const std::string &line : doc_section(doc, "Returns"))
        if (!line.empty() && line[0] != ' ') entries.push_back(line);
    // Several entries describe a tuple of results, for which no single type is given.
    if (entries.size() != 1) return {};
    std::string e = entries[0];
    size_t colon = e.find(" : ");
    if (colon != std::string::npos) e = e.substr(colon + 3);
    return doc_type(e);
}

// A parameter's hint: the declared one, else what its C++ type says, else
// the type its docstring names (none for a catch-all, *args or **kwargs). A
// None default is one of the values the parameter takes.
nb::object param_hint(const Param &p, const std::string &doc) {
    if (p.annotation.is_valid()) return p.annotation;
    if (p.kind == Kind::VarPositional || p.kind == Kind::VarKeyword) return {};
    nb::object t = p.expects ? type_from_text(input_text(p.expects())) : nb::object();
    // A C++ description that yields None says nothing about what the parameter takes, so it falls
    // through to the docstring like a missing one.
    if (!t.is_valid() || t.is_none()) t = doc_param_type(doc, p.name);
    if (!t.is_valid() || t.is_none()) return {};
    // With a None default, int becomes int | None; a type that cannot be joined with None gives no
    // hint rather than one that excludes the default.
    if (p.default_.is_valid() && p.default_.is_none()) {
        nb::object u = nb::steal(PyNumber_Or(t.ptr(), Py_None));
        if (!u.is_valid()) {
            PyErr_Clear();
            return {};
        }
        t = u;
    }
    return t;
}

// The result's hint: the declared one, else what the C++ result type says
// (not for an abstract method, whose body only stands in for the
// implementations), else the type its docstring names.
nb::object return_hint(FunctionObject *f, const std::string &doc) {
    if (f->returns) return nb::borrow(f->returns);
    // Looked up in the dict, where abc.abstractmethod leaves its mark.
    PyObject *abstract = dict_get((PyObject *)f, "__isabstractmethod__");
    if (!abstract || !PyObject_IsTrue(abstract)) {
        nb::object t = declared_return(f->target);
        // Unlike for a parameter, None counts as an answer here: a function that returns nothing
        // is hinted "-> None".
        if (t.is_valid()) return t;
    }
    return doc_return_type(doc);
}

PyObject *build_signature(FunctionObject *f) {
    nb::object inspect = nb::module_::import_("inspect");
    nb::object Parameter = inspect.attr("Parameter");
    nb::list params;
    std::string doc = function_doc(f);
    // Three cases: declared to take nothing gives (), no declared list gives (*args, **kwargs),
    // and otherwise the list is spelled out.
    if (f->no_params) {
    } else if (!f->params || f->params->empty()) {
        params.append(Parameter("args", Parameter.attr("VAR_POSITIONAL")));
        params.append(Parameter("kwargs", Parameter.attr("VAR_KEYWORD")));
    } else {
        // Indexed by the numeric value of Kind, so the order here must follow its enumerators.
        static const char *kinds[] = {"POSITIONAL_ONLY", "POSITIONAL_OR_KEYWORD", "VAR_POSITIONAL",
                                      "KEYWORD_ONLY", "VAR_KEYWORD"};
        for (const Param &p : *f->params) {
            nb::object kind = Parameter.attr(kinds[(int)p.kind]);
            nb::dict kw;
            // The keyword is left out where there is no default, because passing None would
            // declare None as the default.
            if (p.default_.is_valid()) kw["default"] = p.default_;
            nb::object hint = param_hint(p, doc);
            if (hint.is_valid()) kw["annotation"] = hint;
            params.append(Parameter(p.name, kind, **kw));
        }
    }
    nb::object returns = return_hint(f, doc);
    if (returns.is_valid())
        return inspect.attr("Signature")(params, nb::arg("return_annotation") = returns).release().ptr();
    return inspect.attr("Signature")(params).release().ptr();
}

PyObject *fn_get_signature(PyObject *self, void *) {
    auto *f = (FunctionObject *)self;
    // A stored signature wins, whether it was assigned, set by a wrapper or built by an earlier
    // call.
    if (PyObject *sig = dict_get(self, "__signature__")) return Py_NewRef(sig);
    try {
        PyObject *sig = build_signature(f);
        if (!f->dict) f->dict = PyDict_New();
        PyDict_SetItemString(f->dict, "__signature__", sig);
        return sig;
    } catch (nb::python_error &e) {
        e.restore();
        return nullptr;
    }
}

int fn_set_signature(PyObject *self, PyObject *value, void *) {
    auto *f = (FunctionObject *)self;
    if (!f->dict) f->dict = PyDict_New();
    // A null value stands for `del`; the next read then builds the signature afresh.
    if (!value) return PyDict_DelItemString(f->dict, "__signature__");
    return PyDict_SetItemString(f->dict, "__signature__", value);
}

int dict_set(PyObject *self, const char *key, PyObject *value) {
    auto *f = (FunctionObject *)self;
    // The dict can be gone after fn_clear, so it is made again when needed.
    if (!f->dict && !(f->dict = PyDict_New())) return -1;
    if (!value) return PyDict_DelItemString(f->dict, key);
    return PyDict_SetItemString(f->dict, key, value);
}

// Returns the entry stored under `key`, or builds it, stores it and hands out a new reference.
// `build` may throw nb::python_error, which becomes the pending error; nothing is stored then.
template <typename Build>
PyObject *cached(PyObject *self, const char *key, Build build) {
    if (PyObject *v = dict_get(self, key)) return Py_NewRef(v);
    try {
        nb::object v = build((FunctionObject *)self);
        if (dict_set(self, key, v.ptr()) < 0) return nullptr;
        return v.release().ptr();
    } catch (nb::python_error &e) {
        e.restore();
        return nullptr;
    }
}

// __annotations__ as a def-statement function has it: the hints by name, "return" last.
PyObject *fn_get_annotations(PyObject *self, void *) {
    return cached(self, "__annotations__", [](FunctionObject *f) {
        // The hints are found as for the signature, but parameters without one are left out, and a
        // declared "return" is added last.
        nb::dict d;
        std::string doc = function_doc(f);
        if (f->params)
            for (const Param &p : *f->params)
                if (nb::object hint = param_hint(p, doc); hint.is_valid()) d[p.name.c_str()] = hint;
        if (nb::object returns = return_hint(f, doc); returns.is_valid()) d["return"] = returns;
        return nb::object(d);
    });
}
int fn_set_annotations(PyObject *self, PyObject *value, void *) { return dict_set(self, "__annotations__", value); }

PyObject *fn_get_defaults(PyObject *self, void *) {
    auto *f = (FunctionObject *)self;
    nb::list out;
    if (f->params)
        for (const Param &p : *f->params)
            if (is_positional(p.kind) && p.default_.is_valid()) out.append(p.default_);
    if (!out.size()) Py_RETURN_NONE;
    return PyList_AsTuple(out.ptr());
}

PyObject *fn_get_kwdefaults(PyObject *self, void *) {
    auto *f = (FunctionObject *)self;
    nb::dict out;
    if (f->params)
        for (const Param &p : *f->params)
            if (p.kind == Kind::KeywordOnly && p.default_.is_valid()) out[p.name.c_str()] = p.default_;
    if (!out.size()) Py_RETURN_NONE;
    return out.release().ptr();
}

// The module's namespace, where type hints written as strings are resolved.
PyObject *fn_get_globals(PyObject *self, void *) {
    PyObject *mod_name = dict_get(self, "__module__");
    if (mod_name && PyUnicode_Check(mod_name)) {
        // Takes the module only if it is already loaded. The live namespace is returned, not a
        // copy, so names defined later resolve too.
        PyObject *mod = PyImport_GetModule(mod_name);
        if (mod) {
            PyObject *d = PyModule_Check(mod) ? Py_NewRef(PyModule_GetDict(mod)) : nullptr;
            Py_DECREF(mod);
            if (d) return d;
        } else if (PyErr_Occurred()) {
            return nullptr;
        }
    }
    // An unknown or unloaded module gives an empty namespace instead of an error.
    return PyDict_New();
}

// A code object with the parameter layout only (no body runs from it), for
// tools that read co_argcount, co_varnames and co_flags of a function.
PyObject *fn_get_code(PyObject *self, void *) {
    auto *f = (FunctionObject *)self;
    // Made once and kept in its own slot rather than in __dict__, so update_wrapper does not carry
    // it to a wrapper.
    if (f->code) return Py_NewRef(f->code);
    try {
        nb::handle name = dict_get(self, "__name__"), qualname = dict_get(self, "__qualname__");
        std::string n = name.is_valid() && PyUnicode_Check(name.ptr()) ? nb::cast<std::string>(name) : "function";
        PyObject *mod = dict_get(self, "__module__");
        std::string file = "<native " + (mod && PyUnicode_Check(mod) ? nb::cast<std::string>(nb::handle(mod)) : n) + ">";
        // An empty code object serves as the base, and replace() below puts the parameter layout
        // into it.
        nb::object code = nb::steal(reinterpret_cast<PyObject *>(PyCode_NewEmpty(file.c_str(), n.c_str(), 1)));
        if (!code.is_valid()) throw nb::python_error();
        int argcount = 0, posonly = 0, kwonly = 0, flags = CO_OPTIMIZED | CO_NEWLOCALS;
        nb::list names;
        // Without declared parameters the code object describes (*args, **kwargs), the same
        // fallback as in build_signature.
        std::vector<Param> layout = f->params && !f->params->empty()
                                        ? *f->params
                                        : std::vector<Param>{Param{"args", Kind::VarPositional},
                                                             Param{"kwargs", Kind::VarKeyword}};
        // co_varnames lists the named parameters first, then *args, then **kwargs.
        for (int pass = 0; pass < 3; ++pass)
            for (const Param &p : layout) {
                const bool named = is_positional(p.kind) || p.kind == Kind::KeywordOnly;
                if ((pass == 0 && named) || (pass == 1 && p.kind == Kind::VarPositional) ||
                    (pass == 2 && p.kind == Kind::VarKeyword))
                    names.append(nb::str(p.name.c_str()));
            }
        // For (a, /, b, *args, c, **kw) this gives co_argcount 2, which includes the
        // positional-only a, co_posonlyargcount 1, co_kwonlyargcount 1 and both flags, with
        // co_varnames a, b, c, args, kw.
        for (const Param &p : layout) {
            if (is_positional(p.kind)) ++argcount;
            if (p.kind == Kind::PositionalOnly) ++posonly;
            if (p.kind == Kind::KeywordOnly) ++kwonly;
            if (p.kind == Kind::VarPositional) flags |= CO_VARARGS;
            if (p.kind == Kind::VarKeyword) flags |= CO_VARKEYWORDS;
        }
        // All fields change in one replace() call because Python checks them against each other:
        // co_nlocals must equal the length of co_varnames.
        nb::dict kw;
        kw["co_argcount"] = argcount;
        kw["co_posonlyargcount"] = posonly;
        kw["co_kwonlyargcount"] = kwonly;
        kw["co_nlocals"] = nb::len(names);
        kw["co_varnames"] = nb::tuple(names);
        kw["co_flags"] = flags;
        if (qualname.is_valid()) kw["co_qualname"] = qualname;
        f->code = code.attr("replace")(**kw).release().ptr();
        return Py_NewRef(f->code);
    } catch (nb::python_error &e) {
        e.restore();
        return nullptr;
    }
}

// Typed functions answer isinstance(f, types.FunctionType) through __class__.
PyObject *fn_get_class(PyObject *self, void *) {
    // Only the reported class differs; type(f) is still this type, which is what is_function
    // tests.
    if (((FunctionObject *)self)->typed) return Py_NewRef((PyObject *)&PyFunction_Type);
    return Py_NewRef((PyObject *)Py_TYPE(self));
}

// These are data descriptors and take precedence over the instance dict, so __signature__ and
// __annotations__ go through their getters although the values are stored in the dict under the
// same names. Entries without a setter are read-only.
PyGetSetDef fn_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__signature__", fn_get_signature, fn_set_signature, nullptr, nullptr},
    {"__annotations__", fn_get_annotations, fn_set_annotations, nullptr, nullptr},
    {"__defaults__", fn_get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", fn_get_kwdefaults, nullptr, nullptr, nullptr},
    {"__globals__", fn_get_globals, nullptr, nullptr, nullptr},
    {"__code__", fn_get_code, nullptr, nullptr, nullptr},
    {"__class__", fn_get_class, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef fn_methods[] = {
    {"__reduce__", fn_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Only the header is set here; init_type fills in the slots and must run before the type is used.
PyTypeObject FunctionType = {PyVarObject_HEAD_INIT(nullptr, 0)};

void init_type() {
    // Set only after PyType_Ready succeeds, so a failed attempt raises and is tried again on the
    // next call.
    static bool ready = false;
    if (ready) return;
    FunctionType.tp_name = "quor_lumbrel.Function";
    FunctionType.tp_basicsize = sizeof(FunctionObject);
    // The method-descriptor flag lets the interpreter call obj.f(x) as f(obj, x) without making a
    // bound method, which holds because fn_descr_get binds in just that way.
    FunctionType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                            Py_TPFLAGS_METHOD_DESCRIPTOR;
    FunctionType.tp_doc = "A native function of the quor_lumbrel package.";
    FunctionType.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    // Serves callers that pass a tuple and a dict by forwarding them to the vectorcall slot.
    FunctionType.tp_call = PyVectorcall_Call;
    FunctionType.tp_traverse = fn_traverse;
    FunctionType.tp_clear = fn_clear;
    FunctionType.tp_dealloc = fn_dealloc;
    FunctionType.tp_descr_get = fn_descr_get;
    FunctionType.tp_repr = fn_repr;
    // The generic __dict__ accessors and attribute lookup find the dict through this offset.
    FunctionType.tp_dictoffset = offsetof(FunctionObject, dict);
    FunctionType.tp_weaklistoffset = offsetof(FunctionObject, weaklist);
    FunctionType.tp_getset = fn_getset;
    FunctionType.tp_methods = fn_methods;
    if (PyType_Ready(&FunctionType) < 0) throw nb::python_error();
    ready = true;
}

// The constructor behind the make_* functions and bound_function. The kind of function follows
// from which argument is set: a target, a raw entry, or else the body.
nb::object new_function(PyObject *target, RawFn raw, const std::string &name,
                        const std::string &qualname, const std::string &module,
                        std::vector<Param> params, const char *doc, PyObject *returns = nullptr,
                        BoundBody body = nullptr) {
    init_type();
    auto layout = std::make_unique<Layout>();
    layout->params = std::move(params);
    layout->body = std::move(body);
    // True while only positional parameters have been seen. For (a, b, *args, c) it ends at *args,
    // so npos is 2, var_pos is 2 and c can be reached by keyword only.
    bool positions_open = true;
    for (size_t i = 0; i < layout->params.size(); ++i) {
        const Param &p = layout->params[i];
        layout->names.push_back(nb::steal(PyUnicode_InternFromString(p.name.c_str())));
        if (!layout->names.back().is_valid()) throw nb::python_error();
        positions_open = positions_open && is_positional(p.kind);
        if (positions_open) layout->npos = i + 1;
        if (p.kind == Kind::VarPositional) layout->var_pos = (Py_ssize_t)i;
        if (p.kind == Kind::VarKeyword) layout->var_kw = (Py_ssize_t)i;
        layout->pos_only |= p.kind == Kind::PositionalOnly;
        layout->scalars |= p.scalar != Scalar::Any;
        if (positions_open && p.scalar != Scalar::Any) layout->pos_scalars.push_back(i);
    }
    // The memory comes uninitialised, so each field has to be set before the object can be
    // released or the collector may see it.
    auto *f = PyObject_GC_New(FunctionObject, &FunctionType);
    if (!f) throw nb::python_error();
    f->target = Py_XNewRef(target);
    f->raw = raw;
    // target_call is chosen only when there are scalars to convert or positional-only names to
    // check; other targets take the shorter path.
    f->vectorcall = !target                                    ? (raw ? raw_call : bound_call)
                    : layout->scalars || layout->pos_only ? target_call
                                                          : plain_call;
    f->weaklist = nullptr;
    // From here the object owns the layout, and fn_dealloc deletes it.
    f->layout = layout.release();
    f->params = &f->layout->params;
    f->returns = Py_XNewRef(returns);
    f->code = nullptr;
    // A result type or a single annotated parameter is enough for the function to pass as a Python
    // function in isinstance checks.
    f->typed = returns != nullptr;
    for (const Param &p : *f->params)
        if (p.annotation.is_valid()) f->typed = true;
    f->no_params = false;
    f->dict = PyDict_New();
    // `result` owns the object from here, so an exception in the lines below releases it through
    // fn_dealloc. Tracking comes only after all fields are valid.
    nb::object result = nb::steal((PyObject *)f);
    PyObject_GC_Track((PyObject *)f);
    nb::dict d = nb::borrow<nb::dict>(f->dict);
    d["__name__"] = name;
    // An empty qualified name stands for a module-level function, whose __qualname__ equals its
    // __name__.
    d["__qualname__"] = qualname.empty() ? name : qualname;
    d["__module__"] = module;
    if (doc) d["__doc__"] = doc;
    else d["__doc__"] = nb::none();
    return result;
}

}  // namespace

nb::object make_function(nb::handle target, const std::string &name, const std::string &qualname,
                         const std::string &module, std::vector<Param> params, const char *doc) {
    return new_function(target.ptr(), nullptr, name, qualname, module, std::move(params), doc);
}

nb::object make_typed_function(nb::handle target, const std::string &name, const std::string &qualname,
                               const std::string &module, std::vector<Param> params, nb::handle returns,
                               const char *doc) {
    // The flag set next makes the function count as typed even when neither the parameters nor the
    // result carry a hint.
    nb::object fn = new_function(target.ptr(), nullptr, name, qualname, module, std::move(params), doc, returns.ptr());
    ((FunctionObject *)fn.ptr())->typed = true;
    return fn;
}

nb::object bound_function(const std::string &name, const std::string &qualname, const std::string &module,
                          std::vector<Param> params, BoundBody body, const char *doc, nb::handle returns) {
    return new_function(nullptr, nullptr, name, qualname, module, std::move(params), doc, returns.ptr(),
                        std::move(body));
}

// Gives the borrowed argument of the named parameter, valid during the call of the body. An
// unknown name throws, which bound_call turns into a Python error.
nb::handle Bound::operator[](std::string_view name) const {
    for (size_t i = 0; i < params_.size(); ++i)
        if (params_[i].name == name) return values_[i];
    throw std::invalid_argument("no parameter named " + std::string(name));
}

// Collects the arguments by name from parameter `first` on, leaving out *args and merging
// **kwargs. For (x, y=2, **kw) called with 1 and z=3, dict(1) gives {"y": 2, "z": 3}.
nb::dict Bound::dict(size_t first) const {
    nb::dict out;
    for (size_t i = first; i < params_.size(); ++i) {
        if (params_[i].kind == Kind::VarPositional) continue;
        if (params_[i].kind == Kind::VarKeyword) {
            if (PyDict_Update(out.ptr(), values_[i]) < 0) throw nb::python_error();
            continue;
        }
        out[params_[i].name.c_str()] = nb::handle(values_[i]);
    }
    return out;
}

std::string detail::type_text(const char *descr) {
    std::string out;
    // TypeText knows no bare name "object", so a description with a % in it, such as "list[%]",
    // reads well in a message but gives no hint.
    for (const char *c = descr; *c; ++c) out += *c == '%' ? std::string("object") : std::string(1, *c);
    return out;
}

nb::object make_raw_function(RawFn fn, const std::string &name, const std::string &qualname,
                             const std::string &module, std::vector<Param> params, const char *doc) {
    return new_function(nullptr, fn, name, qualname, module, std::move(params), doc);
}

void declare_no_parameters(nb::handle fn) {
    // Other callables are left alone, since the cast is valid only for this type.
    if (is_function(fn)) ((FunctionObject *)fn.ptr())->no_params = true;
}

bool is_function(nb::handle h) {
    init_type();
    // Compares the real type, not __class__, which typed functions report as Python's function
    // type. Code that casts to FunctionObject depends on this test.
    return Py_TYPE(h.ptr()) == &FunctionType;
}

nb::object wraps(nb::handle wrapped, WrapperBody call) {
    // The body moves into the target, which the new function owns, so it lives as long as the
    // wrapper does.
    nb::object target = nb::cpp_function([call = std::move(call)](nb::args a, nb::kwargs k) { return call(a, k); });
    // A callable without a __name__, such as a functools.partial, gives a wrapper named "wrapper".
    nb::object name = nb::getattr(wrapped, "__name__", nb::str("wrapper"));
    nb::object module = nb::getattr(wrapped, "__module__", nb::none());
    std::string n = nb::cast<std::string>(nb::str(name));
    nb::object fn = make_function(target, n, n, module.is_none() ? std::string() : nb::cast<std::string>(nb::str(module)),
                                  {Param{"args", Kind::VarPositional}, Param{"kwargs", Kind::VarKeyword}});
    // The wrapper stands in for the function it wraps, for isinstance checks too.
    ((FunctionObject *)fn.ptr())->typed = true;
    nb::module_::import_("functools").attr("update_wrapper")(fn, wrapped);
    // inspect raises for a callable whose signature it cannot tell, and that error ends the
    // wrapping.
    nb::object sig = nb::module_::import_("inspect").attr("signature")(wrapped);
    // The wrapper takes what the wrapped function takes, but may give another
    // result (a record of it, say): a result type only the wrapped body's C++
    // type fixes is not the wrapper's.
    // A wrapper's own result type came from its signature, not from a C++
    // body, so a wrapper of a wrapper keeps it.
    nb::object cxx_result = is_function(wrapped) && !((FunctionObject *)wrapped.ptr())->returns
                                ? declared_return(((FunctionObject *)wrapped.ptr())->target)
                                : nb::object();
    // A result annotation that differs from the C++ type was given on purpose and is kept.
    if (cxx_result.is_valid() && sig.attr("return_annotation").equal(cxx_result)) {
        // replace() returns a new signature, so the wrapped function's own stays as it is.
        sig = sig.attr("replace")(nb::arg("return_annotation") = nb::module_::import_("inspect").attr("Signature").attr("empty"));
        nb::dict ann = nb::dict(fn.attr("__annotations__"));
        if (ann.contains("return")) PyDict_DelItemString(ann.ptr(), "return");
        fn.attr("__annotations__") = ann;
    }
    // Must come after update_wrapper, which copies the wrapped function's __dict__ and may bring a
    // cached __signature__ along with it.
    fn.attr("__signature__") = sig;
    return fn;
}

nb::object decorator(const std::string &name, const std::string &module, AroundBody around, const char *doc) {
    // Runs once per decorated function. Each wrapper holds its own copy of `around` and a
    // reference to the function it decorates, which `around` receives as its first argument on
    // each call.
    nb::object target = nb::cpp_function([around = std::move(around)](nb::object fn) {
        return wraps(fn, [around, fn](nb::args a, nb::kwargs k) { return around(fn, a, k); });
    });
    return make_function(target, name, name, module, {Param{"fn"}}, doc);
}

void register_function_type(nb::module_ &root) {
    init_type();
    // A failed nb::cast in a function body is a wrong type of value, not an
    // internal error; the calling ql.Function names itself in front.
    nb::register_exception_translator([](const std::exception_ptr &p, void *) {
        // An exception of another type leaves this translator by the rethrow, and nanobind then
        // tries the next one.
        try {
            std::rethrow_exception(p);
        } catch (const std::bad_cast &) {
            // name_cast_error recognises this error by its exact text, so both must use the same
            // constant.
            PyErr_SetString(PyExc_TypeError, kCastErrorText);
        }
    });
    root.attr("Function") = nb::handle((PyObject *)&FunctionType);
}

}  // namespace ql
