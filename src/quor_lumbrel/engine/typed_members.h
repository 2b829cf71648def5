// Members declared without a body (abstract methods and properties, protocol
// members) whose declaration carries the types of its parameters and result,
// for the engine's interfaces: ql::Class's own abstract members take none.
// Put on a class with ql::Class::attr(name, member). As ql::Class's, the
// bodies stand in for the implementations and return None.
#pragma once
#include "ql/classes.h"

namespace quor::typed {
namespace nb = nanobind;

inline nb::object no_body(const char *module, const char *qualname, std::vector<ql::Param> params,
                          nb::handle returns, const char *doc) {
    std::string q(qualname);
    std::string name = q.substr(q.rfind('.') + 1);
    return ql::bound_function(name, q, module, std::move(params), [](const ql::Bound &) { return nb::none(); }, doc,
                              returns);
}

// An abstract method `Class.name` of `module`.
inline nb::object abstract_method(const char *module, const char *qualname, std::vector<ql::Param> params,
                                  nb::handle returns, const char *doc = nullptr) {
    nb::object f = no_body(module, qualname, std::move(params), returns, doc);
    f.attr("__isabstractmethod__") = true;
    return f;
}

// An abstract read-only property whose value is of type `returns`.
inline nb::object abstract_property(const char *module, const char *qualname, nb::handle returns,
                                    const char *doc = nullptr) {
    return ql::builtin("property")(abstract_method(module, qualname, {ql::Param{"self"}}, returns, doc));
}

// A member of a typing.Protocol.
inline nb::object protocol_member(const char *module, const char *qualname, std::vector<ql::Param> params,
                                  nb::handle returns, const char *doc = nullptr) {
    return no_body(module, qualname, std::move(params), returns, doc);
}

// A parameter of a member declared here, with its type.
inline ql::Param typed(const char *name, nb::handle type) {
    ql::Param p{name};
    p.annotation = nb::borrow(type);
    return p;
}
inline ql::Param typed(const char *name, const char *type) { return typed(name, nb::str(type)); }
// The same for a parameter of another kind (*args, **kwargs, keyword-only).
inline ql::Param typed(const char *name, const char *type, ql::Kind kind) {
    ql::Param p = typed(name, type);
    p.kind = kind;
    return p;
}

}  // namespace quor::typed

namespace quor::typed {
// `fn` (a ql.Function made without a result type, as a raw one is) declaring
// that it returns `type`: its signature and __annotations__ say so.
inline nb::object with_result(nb::object fn, nb::handle type) {
    nb::object sig = ql::imp("inspect").attr("signature")(fn);
    fn.attr("__signature__") = sig.attr("replace")(nb::arg("return_annotation") = type);
    nb::dict ann(fn.attr("__annotations__"));
    ann["return"] = type;
    fn.attr("__annotations__") = ann;
    return fn;
}
}  // namespace quor::typed

namespace quor::typed {
using TypeTable = std::initializer_list<std::pair<const char *, const char *>>;
using Own = std::initializer_list<std::pair<std::string, nb::object>>;

// Hints of a family of functions: the types `shared` gives parameters by
// name, with `own` (the result's type and any parameter typed otherwise)
// taking precedence; names a function does not declare are left out.
inline ql::hints merged(TypeTable shared, Own own) {
    std::vector<std::pair<std::string, nb::object>> items(own.begin(), own.end());
    for (auto &[name, type] : shared) {
        bool given = false;
        for (auto &kv : own) given = given || kv.first == name;
        if (!given) items.emplace_back(name, nb::str(type));
    }
    return ql::hints(std::move(items), true);
}
}  // namespace quor::typed
