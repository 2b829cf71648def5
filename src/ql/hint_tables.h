// Type hints shared by a family of members, declared once in a table.
//
// Families of classes repeat the same parameters in many members: every step's
// execute(log, pipeline, **kwargs), every tree hook's anode / afeature /
// split_value. A table says once what each such name is, and fill_hints gives
// every member of a module's classes (and its functions) the hints it does not
// declare itself:
//
//     ql::HintTable tree{{"anode", ql::hint("TreeNode")}, {"stop_split", ql::hint("bool")}};
//     ql::fill_hints(m, {&tree});
//
// A parameter takes the type of "Class.method.param", else "method.param",
// else "param"; a result the type of "Class.method", else "method" (the keys
// of results are member names, of parameters parameter names: a table may
// hold both). The first table that names a key wins. A hint a member declares
// itself is kept, and a parameter whose default is None takes None too.
// The filled hints are the member's own: its signature and __annotations__
// show them, as for a member declared with ql::hints.
#pragma once
#include "ql/classes.h"

namespace ql {
namespace nb = nanobind;

using HintTable = std::vector<std::pair<std::string, nb::object>>;

// A hint written as text, resolved in the declaring module (see ql::hints).
inline nb::object hint(const char *text) { return nb::str(text); }

namespace detail {
inline nb::object table_find(std::initializer_list<const HintTable *> tables, const std::string &key) {
    for (const HintTable *t : tables)
        for (auto &[k, v] : *t)
            if (k == key) return v;
    return nb::object();
}

// `t` | None, as text for a hint written as text.
inline nb::object or_none(nb::handle t) {
    if (nb::isinstance<nb::str>(t)) {
        std::string s = nb::cast<std::string>(t);
        if (s == "Any" || s.find("None") != std::string::npos) return nb::borrow(t);
        return nb::str((s + " | None").c_str());
    }
    if (t.is_none()) return nb::borrow(t);
    PyObject *u = PyNumber_Or(t.ptr(), Py_None);
    if (!u) {
        PyErr_Clear();
        return nb::borrow(t);
    }
    return nb::steal(u);
}

// Fills the hints `fn` leaves out; `result` is the key of its result (empty: none is looked up).
inline void fill_function(const std::string &module, nb::handle fn, const std::string &cls, const std::string &name,
                          std::initializer_list<const HintTable *> tables, const nb::object &result_type = {}) {
    nb::object inspect = imp("inspect");
    // Only a function the module made is its own: the members a class takes from a library (a
    // dataclass's __replace__, a protocol's __init__) are shared by every class that has them.
    if (!nb::getattr(fn, "__module__", nb::none()).equal(nb::str(module.c_str()))) return;
    nb::object sig;
    try {
        sig = inspect.attr("signature")(fn);
    } catch (nb::python_error &) {
        return;  // a callable without a signature has nothing to type
    }
    nb::object empty = inspect.attr("Parameter").attr("empty");
    nb::list params;
    nb::dict added;
    bool first = true;
    for (nb::handle p : sig.attr("parameters").attr("values")()) {
        std::string pname = nb::cast<std::string>(p.attr("name"));
        bool is_self = first && (pname == "self" || pname == "cls");
        first = false;
        nb::object type;
        if (!is_self && p.attr("annotation").is(empty)) {
            if (!cls.empty()) type = table_find(tables, cls + "." + name + "." + pname);
            if (!type.is_valid()) type = table_find(tables, name + "." + pname);
            if (!type.is_valid()) type = table_find(tables, pname);
            if (pname == "value" && !type.is_valid() && result_type.is_valid()) type = result_type;  // a setter's value
        }
        if (type.is_valid()) {
            if (p.attr("default").is_none()) type = or_none(type);
            added[pname.c_str()] = type;
            params.append(p.attr("replace")(nb::arg("annotation") = type));
        } else {
            params.append(p);
        }
    }
    nb::object returns;
    if (sig.attr("return_annotation").is(inspect.attr("Signature").attr("empty"))) {
        if (!cls.empty()) returns = table_find(tables, cls + "." + name);
        if (!returns.is_valid()) returns = table_find(tables, name);
    }
    if (!added.size() && !returns.is_valid()) return;
    nb::dict kw;
    kw["parameters"] = params;
    if (returns.is_valid()) kw["return_annotation"] = returns;
    nb::object filled = sig.attr("replace")(**kw);
    nb::dict ann;
    nb::object own = nb::getattr(fn, "__annotations__", nb::none());
    if (nb::isinstance<nb::dict>(own)) ann.update(own);
    ann.update(added);
    if (returns.is_valid()) ann["return"] = returns;
    fn.attr("__signature__") = filled;
    fn.attr("__annotations__") = ann;
}

inline void fill_class(nb::handle cls, std::initializer_list<const HintTable *> tables) {
    std::string module = nb::cast<std::string>(cls.attr("__module__"));
    std::string cname = nb::cast<std::string>(cls.attr("__name__"));
    nb::object builtins = imp("builtins");
    nb::object property = builtins.attr("property"), staticmethod = builtins.attr("staticmethod"),
               classmethod = builtins.attr("classmethod");
    nb::object cached = imp("functools").attr("cached_property");
    nb::object routine = imp("inspect").attr("isfunction");
    for (auto [k, v] : nb::borrow<nb::dict>(cls.attr("__dict__").attr("copy")())) {
        std::string name = nb::cast<std::string>(k);
        if (nb::isinstance(v, property)) {
            nb::object get = v.attr("fget"), set = v.attr("fset");
            if (!get.is_none()) fill_function(module, get, cname, name, tables);
            if (!set.is_none()) {
                nb::object t;
                if (!get.is_none()) {
                    nb::dict a = nb::borrow<nb::dict>(nb::getattr(get, "__annotations__", nb::dict()));
                    if (a.contains("return")) t = a["return"];
                }
                fill_function(module, set, cname, name + ".setter", tables, t);
            }
        } else if (nb::isinstance(v, cached)) {
            fill_function(module, v.attr("func"), cname, name, tables);
        } else if (nb::isinstance(v, staticmethod) || nb::isinstance(v, classmethod)) {
            fill_function(module, v.attr("__func__"), cname, name, tables);
        } else if (is_function(v) || nb::cast<bool>(routine(v)) || nb::hasattr(v, "__wrapped__")) {
            // a function, or a wrapper of one (a memo): its signature is the function's
            fill_function(module, v, cname, name, tables);
        }
    }
}
}  // namespace detail

// Fills the hints of the classes and functions `m` defines (those whose
// __module__ is m's own), from `tables`.
inline void fill_hints(nb::handle m, std::initializer_list<const HintTable *> tables) {
    nb::object modname = m.attr("__name__");
    nb::object type = imp("builtins").attr("type");
    for (auto [k, v] : nb::borrow<nb::dict>(m.attr("__dict__").attr("copy")())) {
        nb::object owner = nb::getattr(v, "__module__", nb::none());
        if (!owner.equal(modname)) continue;
        if (nb::isinstance(v, type)) detail::fill_class(v, tables);
        else if (is_function(v)) detail::fill_function(nb::cast<std::string>(modname), v, "", nb::cast<std::string>(k), tables);
    }
}

// The same for one class.
inline void fill_hints_of(nb::handle cls, std::initializer_list<const HintTable *> tables) {
    detail::fill_class(cls, tables);
}

}  // namespace ql
