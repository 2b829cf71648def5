// quor_lumbrel._stubs: writes the type stubs of the package from the built
// module itself, so that editors and type checkers that do not run the code
// see every module with the names, kinds, defaults, hints and docstrings the
// binder declared. `python -m quor_lumbrel._stubs FOLDER` writes the stub
// package FOLDER (a `quor_lumbrel-stubs` folder, one `.pyi` per module and a
// `py.typed`); the build runs it once the extension is linked.
//
// Each module is imported and read as `inspect` reads it: a function's
// signature is the one its declaration gives (`__signature__` of the native
// function type), a class's members are those of its own `__dict__`. A module
// that cannot be imported where the stubs are made (an optional library is
// missing) gets a stub that lets every name through as Any.
#include "ql/checked.h"
#include "ql/classes.h"
#include "ql/convert.h"
#include "ql/function.h"
#include "ql/module.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

namespace {
namespace nb = nanobind;

const char *const MOD = "quor_lumbrel._stubs";

// What one stub file needs: its import lines and the module it stands for.
struct Out {
    std::string module;
    std::set<std::string> imports;
    std::set<std::string> typing_names{"Any"};
    std::set<std::string> local_names;  // names the stub itself defines at its top
};

struct Py {
    nb::object inspect = ql::imp("inspect");
    nb::object typing = ql::imp("typing");
    nb::object types = ql::imp("types");
    nb::object builtins = ql::imp("builtins");
    nb::object keyword = ql::imp("keyword");
    nb::object importlib = ql::imp("importlib");
    nb::object sys_modules = ql::imp("sys").attr("modules");
    nb::object empty = inspect.attr("Parameter").attr("empty");
    nb::object sig_empty = inspect.attr("Signature").attr("empty");
    nb::object function_type = types.attr("FunctionType");
    nb::object builtin_type = types.attr("BuiltinFunctionType");
    nb::object module_type = types.attr("ModuleType");
    nb::object ql_function = ql::imp("quor_lumbrel").attr("Function");
};

bool is_instance(nb::handle o, nb::handle t) { return PyObject_IsInstance(o.ptr(), t.ptr()) == 1; }

std::string text_of(nb::handle o) {
    nb::object s = nb::str(o);
    return nb::cast<std::string>(s);
}

std::string attr_text(nb::handle o, const char *name) {
    PyObject *v = PyObject_GetAttrString(o.ptr(), name);
    if (!v) {
        PyErr_Clear();
        return {};
    }
    nb::object value = nb::steal(v);
    return nb::isinstance<nb::str>(value) ? nb::cast<std::string>(value) : std::string();
}

nb::object attr_or_none(nb::handle o, const char *name) {
    PyObject *v = PyObject_GetAttrString(o.ptr(), name);
    if (!v) {
        PyErr_Clear();
        return nb::none();
    }
    return nb::steal(v);
}

bool is_identifier(const Py &py, const std::string &name) {
    if (name.empty()) return false;
    nb::str s(name.c_str());
    return ql::truth(s.attr("isidentifier")()) && !ql::truth(py.keyword.attr("iskeyword")(s));
}

// Whether `dotted` names a module that a stub may import.
bool importable(const Py &py, const std::string &dotted) {
    if (dotted.empty() || dotted == "builtins") return false;
    if (py.sys_modules.attr("__contains__")(dotted).ptr() == Py_True) return true;
    if (dotted.rfind("quor_lumbrel.", 0) != 0) return false;  // another library's module is there once its class is
    try {
        py.importlib.attr("import_module")(dotted);
        return true;
    } catch (nb::python_error &) {
        return false;
    }
}

// The object `qual` (dotted) names in the module `mod`, or None.
nb::object find_in(const Py &py, const std::string &mod, const std::string &qual) {
    if (py.sys_modules.attr("__contains__")(mod).ptr() != Py_True) return nb::none();
    nb::object found = nb::borrow(py.sys_modules[nb::str(mod.c_str())]);
    size_t start = 0;
    while (start <= qual.size()) {
        size_t dot = qual.find('.', start);
        std::string part = qual.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        found = attr_or_none(found, part.c_str());
        if (found.is_none() || dot == std::string::npos) break;
        start = dot + 1;
    }
    return found;
}

// The reference to a class from inside the stub of `out.module`.
// A class of another library is named from the shortest of its module's
// parent packages that holds it, as its users name it (pandas.DataFrame,
// pathlib.Path for a class its library defines in a private module). A
// checker that scores a typed library resolves a dotted import of another
// inline-typed library (`import a.b` then `a.b.X`) to nothing, while it
// follows the same module imported under a name of its own, and the
// standard library's dotted modules either way: a third-party module below
// its top package is imported as `_a_b` then.
std::string class_ref(const Py &py, nb::handle cls, Out &out) {
    std::string mod = attr_text(cls, "__module__");
    std::string qual = attr_text(cls, "__qualname__");
    if (qual.empty() || qual.find('<') != std::string::npos || qual[0] == '_') return "Any";  // private: no stable name
    if (mod == "builtins") return qual == "NoneType" ? "None" : qual;
    if (mod == out.module && out.local_names.count(qual.substr(0, qual.find('.')))) return qual;
    if (mod == "typing") {
        out.typing_names.insert(qual.substr(0, qual.find('.')));
        return qual;
    }
    if (!importable(py, mod)) return "Any";
    // The object must be found again under that path, or the stub would name nothing.
    if (!find_in(py, mod, qual).is(cls)) return "Any";
    const bool own = mod == "quor_lumbrel" || mod.rfind("quor_lumbrel.", 0) == 0;
    if (!own)
        for (size_t dot = mod.find('.'); dot != std::string::npos; dot = mod.find('.', dot + 1))
            if (find_in(py, mod.substr(0, dot), qual).is(cls)) {
                mod = mod.substr(0, dot);
                break;
            }
    const std::string top = mod.substr(0, mod.find('.'));
    const bool standard = ql::truth(ql::imp("sys").attr("stdlib_module_names").attr("__contains__")(top));
    if (own || standard || mod == top) {
        out.imports.insert("import " + mod);
        return mod + "." + qual;
    }
    std::string alias = "_" + mod;
    std::replace(alias.begin(), alias.end(), '.', '_');
    out.imports.insert("import " + mod + " as " + alias);
    return alias + "." + qual;
}

std::string render(const Py &py, nb::handle ann, Out &out);

// The object a dotted path names (its longest importable module, then
// attributes), or None.
nb::object dotted_object(const Py &py, const std::string &path) {
    for (size_t dot = path.rfind('.'); dot != std::string::npos && dot > 0; dot = path.rfind('.', dot - 1)) {
        std::string mod = path.substr(0, dot);
        bool loaded = py.sys_modules.attr("__contains__")(mod).ptr() == Py_True;
        if (!loaded) {
            try {
                py.importlib.attr("import_module")(mod);
            } catch (nb::python_error &) {
                continue;
            }
        }
        return find_in(py, mod, path.substr(dot + 1));
    }
    return nb::none();
}

// A hint written as text: kept when every name in it is one the stub knows;
// a name the module itself binds to a class (as the hint is resolved at run
// time, in the function's module) is written as that class's own path.
std::string render_text(const Py &py, const std::string &text, Out &out) {
    static const std::map<std::string, std::string> aliases = {{"pd", "import pandas as pd"},
                                                               {"np", "import numpy as np"},
                                                               {"pandas", "import pandas"},
                                                               {"numpy", "import numpy"},
                                                               {"datetime", "import datetime"}};
    nb::object typing_dict = py.typing.attr("__dict__");
    nb::object ns = nb::none();
    if (py.sys_modules.attr("__contains__")(out.module).ptr() == Py_True)
        ns = attr_or_none(py.sys_modules[nb::str(out.module.c_str())], "__dict__");
    std::set<std::string> needed_typing, needed_imports;
    std::string result;
    size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (std::isalpha((unsigned char)c) || c == '_') {
            size_t j = i;
            while (j < text.size() && (std::isalnum((unsigned char)text[j]) || text[j] == '_')) ++j;
            std::string word = text.substr(i, j - i);
            bool after_dot = i > 0 && text[i - 1] == '.';
            if (!after_dot && word == "quor_lumbrel") {
                // A dotted path into the package: its longest module prefix is imported.
                size_t end = j;
                while (end < text.size() && (std::isalnum((unsigned char)text[end]) || text[end] == '_' || text[end] == '.'))
                    ++end;
                std::string path = text.substr(i, end - i);
                std::string module;
                for (size_t dot = path.find('.'); dot != std::string::npos; dot = path.find('.', dot + 1))
                    if (importable(py, path.substr(0, dot))) module = path.substr(0, dot);
                if (module.empty()) return "Any";
                needed_imports.insert("import " + module);
                result += path;
                i = end;
                continue;
            }
            std::string piece = word;
            if (!after_dot && j < text.size() && text[j] == '.' && !out.local_names.count(word)) {
                // A dotted path to a class of another library: written as its class is.
                size_t end = j;
                while (end < text.size() && (std::isalnum((unsigned char)text[end]) || text[end] == '_' || text[end] == '.'))
                    ++end;
                std::string path = text.substr(i, end - i);
                if (word == "pd" || word == "np") path = (word == "pd" ? "pandas" : "numpy") + path.substr(word.size());
                nb::object cls = dotted_object(py, path);
                if (is_instance(cls, py.builtins.attr("type"))) {
                    std::string ref = class_ref(py, cls, out);
                    if (ref == "Any") return "Any";
                    result += ref;
                    i = end;
                    continue;
                }
            }
            if (!after_dot) {
                nb::object bound = nb::isinstance<nb::dict>(ns) ? nb::borrow(nb::cast<nb::dict>(ns).attr("get")(word))
                                                                : nb::none();
                if (nb::hasattr(py.builtins, word.c_str()) || word == "None") {
                } else if (out.local_names.count(word)) {
                } else if (typing_dict.attr("__contains__")(word).ptr() == Py_True &&
                           !is_instance(typing_dict[word.c_str()], py.module_type)) {  // typing's own names, not its imports
                    needed_typing.insert(word);
                } else if (auto a = aliases.find(word); a != aliases.end()) {
                    needed_imports.insert(a->second);
                } else if (is_instance(bound, py.builtins.attr("type")) && (j >= text.size() || text[j] != '.')) {
                    piece = class_ref(py, bound, out);
                    if (piece == "Any") return "Any";
                } else {
                    return "Any";
                }
            }
            result += piece;
            i = j;
        } else if (c == '\'' || c == '"') {
            size_t j = text.find(c, i + 1);  // a Literal's text
            if (j == std::string::npos) return "Any";
            result += text.substr(i, j + 1 - i);
            i = j + 1;
        } else {
            result += c;
            ++i;
        }
    }
    out.typing_names.insert(needed_typing.begin(), needed_typing.end());
    out.imports.insert(needed_imports.begin(), needed_imports.end());
    return result;
}

std::string join_rendered(const Py &py, nb::handle items, Out &out, const char *sep) {
    std::string s;
    bool first = true;
    for (nb::handle a : items) {
        if (!first) s += sep;
        first = false;
        s += render(py, a, out);
    }
    return s;
}

// A generic class named without its arguments (`list`, `dict`, a generic
// base of a library) means the class over Any, as a checker reads a bare
// generic at run time; the stub says so, or the checker's arguments stay unknown.
std::string bare_class(const Py &py, nb::handle cls, Out &out) {
    std::string ref = class_ref(py, cls, out);
    if (ref == "Any" || ref == "None") return ref;
    static const std::map<std::string, int> builtin_arity = {
        {"list", 1}, {"set", 1}, {"frozenset", 1}, {"dict", 2}, {"type", 1}, {"tuple", -1}};
    // The standard library's generic classes that carry no type parameters at run time.
    static const std::map<std::string, int> standard_arity = {
        {"collections.defaultdict", 2},        {"collections.OrderedDict", 2},
        {"collections.Counter", 1},            {"collections.deque", 1},
        {"collections.ChainMap", 2},           {"collections.abc.Awaitable", 1},
        {"collections.abc.Coroutine", 3},      {"collections.abc.AsyncIterable", 1},
        {"collections.abc.AsyncIterator", 1},  {"collections.abc.AsyncGenerator", 2},
        {"collections.abc.Iterable", 1},       {"collections.abc.Iterator", 1},
        {"collections.abc.Generator", 3},      {"collections.abc.Reversible", 1},
        {"collections.abc.Container", 1},      {"collections.abc.Collection", 1},
        {"collections.abc.Set", 1},            {"collections.abc.MutableSet", 1},
        {"collections.abc.Mapping", 2},        {"collections.abc.MutableMapping", 2},
        {"collections.abc.KeysView", 1},       {"collections.abc.ItemsView", 2},
        {"collections.abc.ValuesView", 1},     {"collections.abc.Sequence", 1},
        {"collections.abc.MutableSequence", 1}, {"weakref.WeakValueDictionary", 2},
        {"weakref.WeakKeyDictionary", 2},      {"weakref.WeakSet", 1},
        {"queue.Queue", 1},                    {"asyncio.queues.Queue", 1},
        {"re.Pattern", 1},                     {"re.Match", 1},
        {"contextvars.ContextVar", 1}};
    int n = 0;
    const std::string module = attr_text(cls, "__module__"), qualname = attr_text(cls, "__qualname__");
    if (module == "collections.abc" && qualname == "Callable") {
        out.typing_names.insert("Any");
        return ref + "[..., Any]";
    }
    if (auto it = standard_arity.find(module + "." + qualname); it != standard_arity.end()) {
        n = it->second;
    } else if (module == "builtins") {
        auto it = builtin_arity.find(qualname);
        if (it == builtin_arity.end()) return ref;
        n = it->second;
    } else {
        nb::object params = attr_or_none(cls, "__parameters__");
        if (!nb::isinstance<nb::tuple>(params)) return ref;
        n = (int)nb::len(params);
    }
    if (n < 0) return ref + "[Any, ...]";
    if (n == 0) return ref;
    std::string args;
    for (int k = 0; k < n; ++k) args += k ? ", Any" : "Any";
    return ref + "[" + args + "]";
}

// A type hint as the stub writes it; what cannot be written is Any.
std::string render(const Py &py, nb::handle ann, Out &out) {
    if (ann.is_none() || ann.is(py.types.attr("NoneType"))) return "None";
    if (ann.is(py.builtins.attr("Ellipsis"))) return "...";
    if (nb::isinstance<nb::str>(ann)) return render_text(py, nb::cast<std::string>(ann), out);
    if (is_instance(ann, py.typing.attr("ForwardRef"))) return render_text(py, attr_text(ann, "__forward_arg__"), out);
    if (ann.is(py.typing.attr("Any"))) return "Any";
    if (ann.is(py.typing.attr("Self"))) {
        out.typing_names.insert("Self");
        return "Self";
    }
    if (nb::isinstance<nb::list>(ann)) return "[" + join_rendered(py, ann, out, ", ") + "]";
    if (is_instance(ann, py.typing.attr("TypeVar"))) {
        std::string name = attr_text(ann, "__name__");
        return out.local_names.count(name) ? name : "Any";
    }
    nb::object origin = py.typing.attr("get_origin")(ann);
    if (!origin.is_none()) {
        nb::object args = py.typing.attr("get_args")(ann);
        if (origin.is(py.typing.attr("Union")) || origin.is(py.types.attr("UnionType")))
            return join_rendered(py, args, out, " | ");
        if (origin.is(py.typing.attr("Literal"))) {
            std::string s;
            for (nb::handle a : args) {
                if (!s.empty()) s += ", ";
                s += text_of(nb::repr(a));
            }
            out.typing_names.insert("Literal");
            return "Literal[" + s + "]";
        }
        std::string head;
        if (origin.is(py.typing.attr("ClassVar"))) {
            out.typing_names.insert("ClassVar");
            head = "ClassVar";
        } else if (is_instance(origin, py.builtins.attr("type"))) {
            head = class_ref(py, origin, out);
        } else {
            return "Any";
        }
        if (head == "Any") return "Any";
        if (nb::len(args) == 0) return head;
        return head + "[" + join_rendered(py, args, out, ", ") + "]";
    }
    if (is_instance(ann, py.builtins.attr("type"))) return bare_class(py, ann, out);
    return "Any";
}

std::string literal_default(nb::handle v) {
    if (v.is_none() || PyBool_Check(v.ptr())) return text_of(nb::repr(v));
    if (PyLong_CheckExact(v.ptr())) return text_of(nb::repr(v));
    if (PyFloat_CheckExact(v.ptr())) {
        double d = PyFloat_AsDouble(v.ptr());
        if (std::isfinite(d)) return text_of(nb::repr(v));
        return "...";
    }
    if (PyUnicode_CheckExact(v.ptr()) && PyUnicode_GetLength(v.ptr()) <= 60) return text_of(nb::repr(v));
    // A short tuple or list of such values (split ratios, say) is written out too.
    const bool tuple = PyTuple_CheckExact(v.ptr()), list = PyList_CheckExact(v.ptr());
    if ((tuple || list) && PySequence_Size(v.ptr()) <= 8) {
        std::string items;
        for (nb::handle item : v) {
            std::string one = literal_default(item);
            if (one == "...") return "...";
            items += (items.empty() ? "" : ", ") + one;
        }
        if (tuple && PyTuple_GET_SIZE(v.ptr()) == 1) items += ",";
        return tuple ? "(" + items + ")" : "[" + items + "]";
    }
    return "...";
}

// What a method of these names returns is fixed by the language (an
// initialiser None, a text form str, a comparison or test bool, a size or
// hash int), whoever declares it.
const char *dunder_return(const std::string &name) {
    static const std::map<std::string, const char *> fixed = {
        {"__init__", "None"},     {"__post_init__", "None"}, {"__setattr__", "None"}, {"__delattr__", "None"},
        {"__setitem__", "None"},  {"__delitem__", "None"},   {"__set_name__", "None"}, {"__set__", "None"},
        {"__delete__", "None"},   {"__repr__", "str"},       {"__str__", "str"},       {"__format__", "str"},
        {"__bool__", "bool"},     {"__contains__", "bool"},  {"__eq__", "bool"},       {"__ne__", "bool"},
        {"__len__", "int"},       {"__hash__", "int"},       {"__index__", "int"},     {"__int__", "int"},
        {"__float__", "float"},   {"__reduce__", "str | tuple[Any, ...]"}, {"__reduce_ex__", "str | tuple[Any, ...]"}};
    auto it = fixed.find(name);
    return it == fixed.end() ? nullptr : it->second;
}

// The type the language fixes for a parameter of these methods (what an
// equality test compares with, the text `format()` is given, an attribute's
// name), whoever declares it; `position` counts `self` as 0.
const char *dunder_param(const std::string &name, int position) {
    if (position != 1) return nullptr;
    if (name == "__eq__" || name == "__ne__") return "object";
    if (name == "__format__") return "str";
    if (name == "__setattr__" || name == "__delattr__" || name == "__getattr__" || name == "__getattribute__")
        return "str";
    return nullptr;
}

// Who made a function: the package's declarations (a ql.Function, whose
// missing hints stay missing), a library that generates members of the
// package's classes (dataclasses, enum, typing, NamedTuple, SQLAlchemy make
// plain Python functions, as the package has no Python source of its own),
// or a native type's slot (the call and binding slots of quor_lumbrel.Function).
enum class Maker { Declared, Library, Slot };

Maker maker_of(const Py &py, nb::handle fn) {
    if (Py_TYPE(fn.ptr()) == &PyFunction_Type) return Maker::Library;
    if (is_instance(fn, py.types.attr("WrapperDescriptorType")) || is_instance(fn, py.types.attr("MethodDescriptorType")))
        return Maker::Slot;
    return Maker::Declared;
}

// A parameter type of a generated member or a slot: what the generator or
// the language passes there. Their `*args`/`**kwargs` pass any values on (a
// mapped class's constructor sets any mapped attribute, `__replace__` any
// field, a protocol's placeholder constructor takes anything), an enum's
// `__new__` looks up any value, a generated order method compares with any
// object (and answers NotImplemented for another class).
const char *generated_param(const std::string &name, int position, int kind) {
    if (kind == 2 || kind == 4) return "Any";
    if (position == 2 && name == "__setattr__") return "Any";
    if (position == 1 && name == "__subclasshook__") return "type";
    if (position == 1 && (name == "__new__" || name == "__lt__" || name == "__le__" || name == "__gt__" || name == "__ge__"))
        return "object";
    if (name == "__get__") return position == 1 ? "object" : position == 2 ? "type | None" : nullptr;
    return nullptr;
}

// The result of a generated member or a slot: a copy or a new member is of
// the class itself, a generated order test answers a bool, a call or a
// binding of a generic callable gives any object.
const char *generated_return(const std::string &name, Maker maker) {
    static const std::map<std::string, const char *> fixed = {
        {"__replace__", "Self"},      {"__new__", "Self"},  {"__getnewargs__", "tuple[Any, ...]"},
        {"__subclasshook__", "bool"}, {"__lt__", "bool"},   {"__le__", "bool"},
        {"__gt__", "bool"},           {"__ge__", "bool"}};
    if (maker == Maker::Slot && (name == "__call__" || name == "__get__")) return "Any";
    auto it = fixed.find(name);
    return it == fixed.end() ? nullptr : it->second;
}

// The parameter list and return hint of a signature: "(a: int, /, b=..., *, c) -> str".
// A parameter or result the declaration leaves without a hint takes any
// value, as an unannotated one of a def statement does: the stub writes Any
// for it (a checker reads a missing hint of a stub as unknown), except for
// a method's own first parameter, whose type the checker knows. A setter and
// the methods whose result the language fixes return what it fixes.
// QUOR_LUMBREL_STUBS_UNFILLED=1 leaves those hints out instead, so that a
// completeness measure of the stubs counts only the types declared.
bool fill_missing_hints() {
    static const bool fill = [] {
        const char *v = std::getenv("QUOR_LUMBREL_STUBS_UNFILLED");
        return !v || !*v || std::string(v) == "0";
    }();
    return fill;
}

std::string render_signature(const Py &py, nb::handle sig, Out &out, bool method, const std::string &name,
                             bool setter, Maker maker) {
    std::string s = "(";
    int last_kind = -1;
    bool first = true;
    int position = -1;
    for (nb::handle p : sig.attr("parameters").attr("values")()) {
        ++position;
        int kind = ql::as_integer<int>(p.attr("kind"), "parameter kind");
        std::string piece;
        if (last_kind == 0 && kind != 0) piece += "/, ";
        if (kind == 3 && last_kind != 2 && last_kind != 3) piece += "*, ";
        if (kind == 2) piece += "*";
        if (kind == 4) piece += "**";
        std::string pname = nb::cast<std::string>(p.attr("name"));
        piece += pname;
        nb::object ann = p.attr("annotation");
        bool own = method && first && kind <= 1;  // self / cls
        const char *fixed = method ? dunder_param(name, position) : nullptr;
        if (!fixed && maker != Maker::Declared && !own) fixed = generated_param(name, position, kind);
        if (!ann.is(py.empty)) piece += ": " + render(py, ann, out);
        else if (fixed) piece += std::string(": ") + fixed;
        else if (!own && fill_missing_hints()) piece += ": Any";
        nb::object def = p.attr("default");
        bool typed = !ann.is(py.empty) || fixed || (!own && fill_missing_hints());
        if (!def.is(py.empty)) piece += typed ? " = " + literal_default(def) : "=" + literal_default(def);
        if (!first) s += ", ";
        s += piece;
        first = false;
        last_kind = kind;
    }
    if (last_kind == 0) s += first ? "" : ", /";
    s += ")";
    nb::object ret = sig.attr("return_annotation");
    const char *fixed = setter ? "None" : dunder_return(name);
    if (!fixed && maker != Maker::Declared) fixed = generated_return(name, maker);
    if (!ret.is(py.sig_empty)) s += " -> " + render(py, ret, out);
    else if (fixed) {
        if (std::string(fixed) == "Self") out.typing_names.insert("Self");
        s += std::string(" -> ") + fixed;
    }
    else if (fill_missing_hints()) s += " -> Any";
    return s;
}

nb::object signature_of(const Py &py, nb::handle fn) {
    try {
        return py.inspect.attr("signature")(fn);
    } catch (nb::python_error &) {
        return nb::none();
    }
}

std::string quote_doc(const std::string &doc, const std::string &indent) {
    std::string body;
    for (char c : doc) {
        if (c == '\\') body += "\\\\";
        else body += c;
    }
    size_t pos = 0;
    while ((pos = body.find("\"\"\"", pos)) != std::string::npos) {
        body.replace(pos, 3, "\\\"\\\"\\\"");
        pos += 6;
    }
    if (!body.empty() && body.back() == '"') body += " ";
    // Continuation lines at the docstring's indentation, as in source; empty lines stay empty.
    std::string out;
    size_t start = 0;
    bool first = true;
    while (start <= body.size()) {
        size_t nl = body.find('\n', start);
        std::string line = body.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (!first) out += "\n" + (line.empty() ? std::string() : indent);
        out += line;
        first = false;
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    if (body.find('\n') != std::string::npos) out += "\n" + indent;
    return indent + "\"\"\"" + out + "\"\"\"\n";
}

std::string own_doc(const Py &py, nb::handle obj) {
    nb::object doc = attr_or_none(obj, "__doc__");
    if (!nb::isinstance<nb::str>(doc)) return {};
    return nb::cast<std::string>(py.inspect.attr("cleandoc")(doc));
}

bool is_function_like(const Py &py, nb::handle v) {
    return is_instance(v, py.function_type) || is_instance(v, py.builtin_type) || is_instance(v, py.ql_function) ||
           ql::truth(py.inspect.attr("isroutine")(v));
}

// Whether `name` of `cls` overrides a method of a base with another signature.
// The signatures are the ones the classes declare (a subclass may take its
// parameters in another order or return its own kind of object), so the
// stub keeps them and tells the checker that the override is meant.
bool overrides_differently(const Py &py, nb::handle cls, const std::string &name, nb::handle sig) {
    if (!cls.is_valid() || sig.is_none() || name.rfind("__", 0) == 0) return false;
    nb::object mro = cls.attr("__mro__");
    for (size_t i = 1; i < nb::len(mro); ++i) {
        nb::handle base = mro[i];
        if (base.is(py.builtins.attr("object"))) continue;
        nb::object raw = nb::borrow(base.attr("__dict__")).attr("get")(name);
        if (raw.is_none()) continue;
        if (is_instance(raw, py.builtins.attr("staticmethod")) || is_instance(raw, py.builtins.attr("classmethod")))
            raw = raw.attr("__func__");
        if (!is_function_like(py, raw)) return false;
        nb::object base_sig = signature_of(py, raw);
        return !base_sig.is_none() && !nb::str(base_sig).equal(nb::str(sig));
    }
    return false;
}

void write_function(const Py &py, std::string &s, const std::string &indent, const std::string &name, nb::handle fn,
                    Out &out, const char *decorator, bool method, nb::handle cls = nb::handle()) {
    if (decorator) s += indent + decorator + "\n";
    nb::object abstract = attr_or_none(fn, "__isabstractmethod__");
    if (!abstract.is_none() && ql::truth(abstract)) {
        out.imports.insert("from abc import abstractmethod");
        s += indent + "@abstractmethod\n";
    }
    const char *def = ql::truth(py.inspect.attr("iscoroutinefunction")(fn)) ? "async def " : "def ";
    nb::object sig = signature_of(py, fn);
    bool setter = decorator && std::string(decorator).find(".setter") != std::string::npos;
    const char *unread = !fill_missing_hints() ? (method ? "(self, *args, **kwargs)" : "(*args, **kwargs)")
                         : method              ? "(self, *args: Any, **kwargs: Any) -> Any"
                                               : "(*args: Any, **kwargs: Any) -> Any";
    std::string params = sig.is_none() ? unread : render_signature(py, sig, out, method, name, setter, maker_of(py, fn));
    // A `__new__` stored as a static method (a NamedTuple's) takes its class as
    // a plain first parameter, which cannot go with Self: the stub names the class.
    const std::string self_result = " -> Self";
    if (name == "__new__" && decorator && std::string(decorator) == "@staticmethod" && cls.is_valid() &&
        params.size() > self_result.size() && params.compare(params.size() - self_result.size(), self_result.size(), self_result) == 0)
        params = params.substr(0, params.size() - self_result.size()) + " -> " + attr_text(cls, "__qualname__");
    std::string doc = own_doc(py, fn);
    const bool property = decorator && std::string(decorator).find("property") != std::string::npos;
    const char *meant = !property && !setter && overrides_differently(py, cls, name, sig) ? "  # type: ignore[override]" : "";
    if (doc.empty()) {
        s += indent + def + name + params + ": ..." + meant + "\n";
    } else {
        s += indent + def + name + params + ":" + meant + "\n" + quote_doc(doc, indent + "    ");
    }
}

bool skipped_member(const std::string &name) {
    static const std::set<std::string> skip = {"__module__", "__dict__", "__weakref__", "__doc__", "__qualname__",
                                               "__orig_bases__", "__parameters__", "__annotations__",
                                               "__abstractmethods__", "__slots__", "__match_args__",
                                               "__dataclass_fields__", "__dataclass_params__", "__hash__",
                                               "__firstlineno__", "__static_attributes__", "__annotate__",
                                               "__signature__", "__class_getitem__", "__init_subclass__",
                                               "__classcell__", "__type_params__", "__protocol_attrs__",
                                               "__non_callable_proto_members__", "__callable_proto_members_only__",
                                               "__required_keys__", "__optional_keys__", "__total__",
                                               "__readonly_keys__", "__mutable_keys__", "__closed__",
                                               "__extra_items__", "__pydantic_complete__"};
    if (skip.count(name)) return true;
    if (name.rfind("__pydantic", 0) == 0 || name.rfind("__private", 0) == 0) return true;
    if (name.rfind("__", 0) == 0) return false;  // dunder methods stay
    return name.rfind("_", 0) == 0;
}

void write_class(const Py &py, std::string &s, const std::string &indent, const std::string &name, nb::handle cls,
                 Out &out);

// Whether a base of `cls` has `name` already (as its class's or its instances' attribute): a
// plain attribute then inherits that declaration rather than making a second one.
bool declared_by_base(const Py &py, nb::handle cls, const std::string &name) {
    nb::object mro = cls.attr("__mro__");
    for (size_t i = 1; i < nb::len(mro); ++i) {
        nb::handle base = mro[i];
        if (base.is(py.builtins.attr("object"))) continue;
        nb::object ann = attr_or_none(base, "__dict__").attr("get")("__annotations__");
        bool annotated = nb::isinstance<nb::dict>(ann) && nb::cast<nb::dict>(ann).contains(name.c_str());
        if (nb::hasattr(base, name.c_str()) || annotated) return true;
    }
    return false;
}

// The Python type of the values a SQLAlchemy column reads back. A type
// decorator's are what its `process_result_value` declares it returns (those
// of the type it decorates when it reads values back unchanged); a JSON or
// pickled column holds any value; a nullable column may hold None.
std::string column_value_type(const Py &py, nb::handle column, Out &out) {
    nb::object sa = py.sys_modules["sqlalchemy"];
    nb::object type = column.attr("type");
    std::string t;
    if (is_instance(type, sa.attr("TypeDecorator"))) {
        nb::object reader = attr_or_none(type.attr("__class__"), "process_result_value");
        nb::object base_reader = sa.attr("TypeDecorator").attr("process_result_value");
        nb::object sig = reader.is(base_reader) ? nb::none() : signature_of(py, reader);
        if (!sig.is_none()) {
            nb::object ret = sig.attr("return_annotation");
            return ret.is(py.sig_empty) ? "Any" : render(py, ret, out);
        }
        if (!reader.is(base_reader)) return "Any";
        type = type.attr("impl_instance");
    }
    if (is_instance(type, sa.attr("JSON")) || is_instance(type, sa.attr("PickleType"))) return "Any";
    try {
        t = render(py, type.attr("python_type"), out);
    } catch (nb::python_error &) {
        return "Any";  // a type that does not say what it reads back
    }
    if (t != "Any" && ql::truth(attr_or_none(column, "nullable"))) t += " | None";
    return t;
}

// The declaration of an attribute SQLAlchemy maps on a declarative class,
// as the annotated form writes it (`id: Mapped[int]`, `owner: Mapped[User |
// None]`, `children: Mapped[list[Child]]`), which a checker reads as the
// value on an instance and as the column on the class; empty for another value.
std::string mapped_declaration(const Py &py, nb::handle v, Out &out) {
    if (py.sys_modules.attr("__contains__")("sqlalchemy.orm").ptr() != Py_True) return {};
    nb::object orm = py.sys_modules["sqlalchemy.orm"];
    if (!is_instance(v, orm.attr("QueryableAttribute"))) return {};
    std::string t;
    try {
        nb::object prop = v.attr("property");
        if (is_instance(prop, orm.attr("ColumnProperty"))) {
            t = column_value_type(py, prop.attr("columns")[0], out);
        } else if (is_instance(prop, orm.attr("RelationshipProperty"))) {
            std::string target = class_ref(py, prop.attr("mapper").attr("class_"), out);
            nb::object collection = prop.attr("collection_class");
            if (target == "Any") t = "Any";
            else if (!ql::truth(prop.attr("uselist"))) t = target + " | None";
            else if (collection.is_none() || collection.is(py.builtins.attr("list"))) t = "list[" + target + "]";
            else if (collection.is(py.builtins.attr("set"))) t = "set[" + target + "]";
            else t = "Any";
        } else {
            return {};
        }
    } catch (nb::python_error &) {
        return {};
    }
    std::string mapped = class_ref(py, orm.attr("Mapped"), out);
    return mapped == "Any" ? std::string() : mapped + "[" + t + "]";
}

void write_member(const Py &py, std::string &s, const std::string &indent, const std::string &name, nb::handle v,
                  nb::handle cls, Out &out) {
    nb::object staticmethod = py.builtins.attr("staticmethod"), classmethod = py.builtins.attr("classmethod");
    nb::object property = py.builtins.attr("property");
    nb::object cached = ql::imp("functools").attr("cached_property");
    if (is_instance(v, staticmethod)) {
        write_function(py, s, indent, name, v.attr("__func__"), out, "@staticmethod", false, cls);
    } else if (is_instance(v, classmethod)) {
        write_function(py, s, indent, name, v.attr("__func__"), out, "@classmethod", true, cls);
    } else if (is_instance(v, property)) {
        nb::object getter = v.attr("fget");
        if (getter.is_none()) return;
        write_function(py, s, indent, name, getter, out, "@property", true);
        if (!v.attr("fset").is_none())
            write_function(py, s, indent, name, v.attr("fset"), out, (std::string("@") + name + ".setter").c_str(),
                           true);
    } else if (is_instance(v, cached)) {
        write_function(py, s, indent, name, v.attr("func"), out, "@property", true);
    } else if (is_function_like(py, v)) {
        write_function(py, s, indent, name, v, out, nullptr, true, cls);
    } else if (is_instance(v, py.builtins.attr("type"))) {
        if (attr_text(v, "__qualname__") == attr_text(cls, "__qualname__") + "." + name) write_class(py, s, indent, name, v, out);
        else if (!declared_by_base(py, cls, name)) s += indent + name + ": type[" + render(py, v, out) + "]\n";
    } else {
        if (declared_by_base(py, cls, name)) return;
        if (std::string mapped = mapped_declaration(py, v, out); !mapped.empty()) {
            s += indent + name + ": " + mapped + "\n";
            return;
        }
        std::string t = render(py, nb::handle((PyObject *)Py_TYPE(v.ptr())), out);
        out.typing_names.insert("ClassVar");
        s += indent + name + ": ClassVar[" + t + "]\n";
    }
}

// Fields with a default: a dataclass's or a pydantic model's (the checker makes their __init__ from them).
std::set<std::string> fields_with_defaults(const Py &py, nb::handle cls) {
    std::set<std::string> out;
    nb::object fields = attr_or_none(cls, "__dataclass_fields__");
    if (nb::isinstance<nb::dict>(fields)) {
        nb::object missing = ql::imp("dataclasses").attr("MISSING");
        for (auto [k, f] : nb::cast<nb::dict>(fields))
            if (!f.attr("default").is(missing) || !f.attr("default_factory").is(missing))
                out.insert(nb::cast<std::string>(k));
    }
    nb::object model_fields = attr_or_none(cls, "__pydantic_fields__");
    if (nb::isinstance<nb::dict>(model_fields))
        for (auto [k, f] : nb::cast<nb::dict>(model_fields))
            if (!ql::truth(f.attr("is_required")())) out.insert(nb::cast<std::string>(k));
    return out;
}

void write_class(const Py &py, std::string &s, const std::string &indent, const std::string &name, nb::handle cls,
                 Out &out) {
    nb::dict own = nb::cast<nb::dict>(nb::borrow(cls.attr("__dict__")).attr("copy")());
    nb::object bases = own.contains("__orig_bases__") ? nb::borrow(own["__orig_bases__"]) : nb::borrow(cls.attr("__bases__"));
    std::string head;
    for (nb::handle b : bases) {
        if (b.is(py.builtins.attr("object"))) continue;
        std::string r;
        if (is_instance(b, py.builtins.attr("type")) || !py.typing.attr("get_origin")(b).is_none()) {
            nb::object origin = py.typing.attr("get_origin")(b);
            if (!origin.is_none() && (origin.is(py.typing.attr("Generic")) || origin.is(py.typing.attr("Protocol")))) {
                // Generic[T, ...] / Protocol[T, ...]: kept when every variable is one the module declares.
                nb::object args = py.typing.attr("get_args")(b);
                std::string vars;
                bool own = true;
                for (nb::handle a : args) {
                    std::string n = is_instance(a, py.typing.attr("TypeVar")) ? attr_text(a, "__name__") : "";
                    own = own && !n.empty() && out.local_names.count(n);
                    vars += (vars.empty() ? "" : ", ") + n;
                }
                // A protocol's variables keep the variance the runtime gave them, which a checker
                // may refuse for a protocol: the stub makes it a generic class over them instead.
                const char *kind = "Generic";
                if (own && !vars.empty()) {
                    out.typing_names.insert(kind);
                    r = std::string(kind) + "[" + vars + "]";
                } else {
                    r = "Any";
                }
            } else {
                r = render(py, b, out);
            }
        } else {
            r = "Any";
        }
        if (r == "Any") continue;
        if (!head.empty()) head += ", ";
        head += r;
    }
    // A metaclass no base brings (ABCMeta beside Generic, say) is written out.
    nb::handle meta = (PyObject *)Py_TYPE(cls.ptr());
    bool inherited = meta.is(py.builtins.attr("type"));
    if (ql::truth(py.typing.attr("is_typeddict")(cls))) {
        // A TypedDict's runtime bases are `dict`; its stub derives from TypedDict.
        out.typing_names.insert("TypedDict");
        head = "TypedDict";
        inherited = true;
    }
    for (nb::handle b : nb::borrow(cls.attr("__bases__")))
        inherited = inherited || nb::handle((PyObject *)Py_TYPE(b.ptr())).is(meta);
    // An abstract class of a stub names its metaclass itself, as the checkers require.
    nb::object abstract_names = attr_or_none(cls, "__abstractmethods__");
    if (!abstract_names.is_none() && nb::len(abstract_names) > 0) inherited = false;
    if (!inherited) {
        std::string m = render(py, meta, out);
        if (m != "Any") head += (head.empty() ? "" : ", ") + std::string("metaclass=") + m;
    }
    // A type that cannot be subclassed is final.
    if (!(((PyTypeObject *)cls.ptr())->tp_flags & Py_TPFLAGS_BASETYPE)) {
        out.typing_names.insert("final");
        s += indent + "@final\n";
    }
    s += indent + "class " + name + (head.empty() ? "" : "(" + head + ")") + ":\n";
    std::string inner = indent + "    ";
    size_t body_start = s.size();
    std::string doc = own.contains("__doc__") && nb::isinstance<nb::str>(own["__doc__"])
                          ? nb::cast<std::string>(py.inspect.attr("cleandoc")(own["__doc__"]))
                          : std::string();
    if (!doc.empty()) s += quote_doc(doc, inner);

    std::set<std::string> written;
    nb::object enum_type = ql::imp("enum").attr("Enum");
    bool is_enum = ql::truth(py.builtins.attr("issubclass")(cls, enum_type));
    if (is_enum) {
        for (auto [k, member] : nb::cast<nb::dict>(nb::borrow(cls.attr("__members__")).attr("copy")())) {
            std::string key = nb::cast<std::string>(k);
            if (!is_identifier(py, key)) continue;
            s += inner + key + " = " + literal_default(member.attr("value")) + "\n";
            written.insert(key);
        }
    }
    std::set<std::string> defaults = fields_with_defaults(py, cls);
    nb::object annotations = own.contains("__annotations__") ? nb::borrow(own["__annotations__"])
                                                              : attr_or_none(cls, "__annotations__");
    if (!is_enum && nb::isinstance<nb::dict>(annotations) && own.contains("__annotations__")) {
        for (auto [k, t] : nb::cast<nb::dict>(annotations)) {
            std::string key = nb::cast<std::string>(k);
            if (!is_identifier(py, key) || written.count(key)) continue;
            s += inner + key + ": " + render(py, t, out) + (defaults.count(key) ? " = ..." : "") + "\n";
            written.insert(key);
        }
    }
    for (auto [k, v] : own) {
        std::string key = nb::cast<std::string>(k);
        if (written.count(key) || skipped_member(key) || !is_identifier(py, key)) continue;
        if (is_enum && !is_function_like(py, v) && !is_instance(v, py.builtins.attr("property"))) continue;
        if (key.rfind("__", 0) == 0 && !is_function_like(py, v) && !is_instance(v, py.builtins.attr("staticmethod")) &&
            !is_instance(v, py.builtins.attr("classmethod")))
            continue;
        write_member(py, s, inner, key, v, cls, out);
        written.insert(key);
    }
    if (s.size() == body_start) s += inner + "...\n";
}

// Where the stub of `name` lives under the stub package's folder.
std::string stub_path(const std::string &folder, const std::string &name, bool package) {
    std::string rel = name.substr(std::string("quor_lumbrel").size());
    std::replace(rel.begin(), rel.end(), '.', '/');
    return folder + rel + (package ? "/__init__.pyi" : ".pyi");
}

void make_dirs(const std::string &file) {
    ql::imp("os").attr("makedirs")(ql::imp("os.path").attr("dirname")(file), nb::arg("exist_ok") = true);
}

void write_file(const std::string &path, const std::string &text) {
    make_dirs(path);
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    if (!f) throw nb::value_error(("could not write " + path).c_str());
}

// The text of one module's stub; its dotted submodules need no entry of their own.
std::string module_stub(const Py &py, const std::string &name, nb::handle mod) {
    Out out;
    out.module = name;
    nb::dict ns = nb::cast<nb::dict>(nb::borrow(mod.attr("__dict__")).attr("copy")());
    std::vector<std::pair<std::string, nb::object>> names;
    nb::object all = ns.contains("__all__") ? nb::borrow(ns["__all__"]) : nb::none();
    // The names of __all__ first (one may be made on first read, by the module's
    // __getattr__), then every other public name: a checker reads all of them.
    std::set<std::string> taken;
    if (!all.is_none())
        for (nb::handle k : all) {
            std::string key = nb::cast<std::string>(nb::str(k));
            nb::object v = attr_or_none(mod, key.c_str());
            if ((!v.is_none() || ns.contains(key.c_str())) && taken.insert(key).second) names.emplace_back(key, v);
        }
    for (auto [k, v] : ns) {
        if (!nb::isinstance<nb::str>(k)) continue;
        std::string key = nb::cast<std::string>(k);
        if (key.rfind("_", 0) == 0 || !taken.insert(key).second) continue;
        names.emplace_back(key, nb::borrow(v));
    }
    // Classes, functions and type variables defined here are known names before any hint is written.
    for (auto &[key, v] : names) {
        if (!is_identifier(py, key)) continue;
        if (attr_text(v, "__module__") == name && attr_text(v, "__qualname__") == key) out.local_names.insert(key);
        if (is_instance(v, py.typing.attr("TypeVar")) && attr_text(v, "__name__") == key) out.local_names.insert(key);
    }
    nb::dict declared = ns.contains("__annotations__") && nb::isinstance<nb::dict>(ns["__annotations__"])
                            ? nb::cast<nb::dict>(ns["__annotations__"])
                            : nb::dict();
    std::string body;
    for (auto &[key, v] : names) {
        if (!is_identifier(py, key)) continue;
        if (is_instance(v, py.module_type)) continue;
        bool here = attr_text(v, "__module__") == name && attr_text(v, "__qualname__") == key;
        bool named = !attr_text(v, "__qualname__").empty() && !attr_text(v, "__module__").empty();
        if (is_instance(v, py.builtins.attr("type")) || (named && is_function_like(py, v))) {
            if (here) {
                body += "\n";
                if (is_instance(v, py.builtins.attr("type"))) write_class(py, body, "", key, v, out);
                else write_function(py, body, "", key, v, out, nullptr, false);
                continue;
            }
            // Defined elsewhere: imported under its own path when that path finds it.
            std::string src = attr_text(v, "__module__"), qual = attr_text(v, "__qualname__");
            if (qual.find('.') == std::string::npos && importable(py, src) && src != "builtins" &&
                attr_or_none(py.sys_modules[nb::str(src.c_str())], qual.c_str()).is(v)) {
                out.imports.insert("from " + src + " import " + qual + " as " + key);
                continue;
            }
            if (is_function_like(py, v)) {
                write_function(py, body, "", key, v, out, nullptr, false);
                continue;
            }
            body += key + ": type[" + render(py, v, out) + "]\n";
            continue;
        }
        if (attr_or_none(py.typing, key.c_str()).is(v) && !v.is_none()) {
            // typing's own name (ClassVar, TYPE_CHECKING, ...) re-exported as it is
            out.imports.insert("from typing import " + key + " as " + key);
            continue;
        }
        if (is_instance(v, py.typing.attr("TypeVar"))) {
            out.typing_names.insert("TypeVar");
            std::string decl = "TypeVar(\"" + key + "\"";
            nb::object bound = attr_or_none(v, "__bound__");
            if (!bound.is_none()) decl += ", bound=" + render(py, bound, out);
            if (ql::truth(attr_or_none(v, "__covariant__"))) decl += ", covariant=True";
            if (ql::truth(attr_or_none(v, "__contravariant__"))) decl += ", contravariant=True";
            body += key + " = " + decl + ")\n";
            continue;
        }
        if (is_function_like(py, v)) {
            write_function(py, body, "", key, v, out, nullptr, false);
            continue;
        }
        if (!py.typing.attr("get_origin")(v).is_none()) {
            // A type alias (Tuple[...], X | None): the stub names the same type.
            std::string alias = render(py, v, out);
            if (alias != "Any") {
                body += key + " = " + alias + "\n";
                continue;
            }
        }
        // A variable the module declares a type for (its __annotations__) has that type.
        if (declared.contains(key.c_str())) {
            body += key + ": " + render(py, declared[key.c_str()], out) + "\n";
            continue;
        }
        body += key + ": " + render(py, nb::handle((PyObject *)Py_TYPE(v.ptr())), out) + "\n";
    }
    std::string head;
    std::string doc = own_doc(py, mod);
    if (ns.contains("__doc__") && nb::isinstance<nb::str>(ns["__doc__"]) && !doc.empty()) head += quote_doc(doc, "");
    std::string typing_line;
    for (const std::string &t : out.typing_names)
        if (!out.imports.count("from typing import " + t + " as " + t))  // the module re-exports it already
            typing_line += (typing_line.empty() ? "" : ", ") + t;
    if (!typing_line.empty()) head += "from typing import " + typing_line + "\n";
    for (const std::string &line : out.imports) head += line + "\n";
    return head + body;
}

// Writes the stub package into `folder`; returns the names of the modules
// that could not be imported (their stubs let every name through).
nb::list write_stubs(const std::string &folder) {
    Py py;
    std::set<std::string> names{"quor_lumbrel"};
    for (nb::handle entry : ql::imp("quor_lumbrel").attr("_module_sources")()) {
        std::string name = nb::cast<std::string>(entry[0]);
        names.insert(name);
        for (size_t dot = name.find('.'); dot != std::string::npos; dot = name.find('.', dot + 1))
            names.insert(name.substr(0, dot));
    }
    names.erase(MOD);
    nb::list failed;
    for (const std::string &name : names) {
        if (name.find("._") != std::string::npos) continue;  // private modules are not the public surface
        bool package = names.lower_bound(name + ".") != names.end() &&
                       names.lower_bound(name + ".")->rfind(name + ".", 0) == 0;
        std::string text;
        try {
            nb::object mod = py.importlib.attr("import_module")(name);
            text = module_stub(py, name, mod);
        } catch (nb::python_error &e) {
            failed.append(nb::make_tuple(name, text_of(e.value())));
            text = "from typing import Any\n\ndef __getattr__(name: str) -> Any: ...\n";
        }
        write_file(stub_path(folder, name, package), text);
    }
    write_file(folder + "/py.typed", "");
    return failed;
}

}  // namespace

// The module has no names of its own: writing files is only its command entry's work.
QL_MODULE("quor_lumbrel._stubs", m) { (void)m; }

QL_MAIN("quor_lumbrel._stubs") {
    nb::object argv = ql::imp("sys").attr("argv");
    if (nb::len(argv) < 2) throw nb::value_error("usage: python -m quor_lumbrel._stubs FOLDER");
    nb::list failed = write_stubs(nb::cast<std::string>(argv[1]));
    nb::object print = ql::builtin("print");
    for (nb::handle f : failed)
        print(nb::str("stubs: {} could not be imported ({}); its stub accepts any name").attr("format")(f[0], f[1]),
              nb::arg("file") = ql::imp("sys").attr("stderr"));
}
