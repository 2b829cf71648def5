// Declaring Python classes from C++ with the interpreter's own metaclasses.
//
//     nb::object State = ql::Class("State", m)
//         .bases({pydantic.attr("BaseModel"), StateParent, ql::generic(T)})
//         .config({{"arbitrary_types_allowed", true}})
//         .field("line_no", builtins.attr("int"))
//         .method("__eq__", &state_eq, nb::arg("self"), nb::arg("other"))
//         .property("object_id", &state_object_id)
//         .build();
//
// build() calls types.new_class, so metaclass resolution, __prepare__,
// __orig_bases__ of generic bases, __init_subclass__ and __set_name__ are the
// interpreter's. Members go into the class body namespace, except plain
// methods of pydantic models, which pydantic would refuse there: those are set
// on the class right after it is created (abc.update_abstractmethods then
// refreshes the abstract set). Enums, dataclasses and TypedDicts are made by
// their own factories (make_enum, make_dataclass, make_typed_dict).
#pragma once
#include "ql/function.h"
#include "ql/import.h"

namespace ql {
namespace nb = nanobind;

inline nb::object imp(const char *module) { return import_module(module); }
inline nb::object builtin(const char *name) { return imp("builtins").attr(name); }

// typing helpers: Generic[T, ...], Optional[X], X | None, list[X], ...
nb::object subscript(nb::handle generic, nb::handle args);
nb::object generic(std::initializer_list<nb::handle> typevars);
nb::object optional(nb::handle t);
nb::object typevar(const char *name, bool covariant = false, bool contravariant = false,
                   nb::handle bound = nb::handle());

// While one lives, pydantic builds validators without the plugins that
// installed packages register with it (entry points of the group "pydantic"):
// the package's own model classes are built under one, so that making them
// neither discovers nor imports those plugins (an observability plugin can
// bring in a whole tracing stack). Classes and validators the user makes get
// the plugins as before: pydantic keeps no answer while plugins are off, and
// the setting it reads is put back as it was (also when the build raises).
class OwnModels {
public:
    OwnModels();
    ~OwnModels();
    OwnModels(const OwnModels &) = delete;
    OwnModels &operator=(const OwnModels &) = delete;

private:
    nb::object environ_, saved_;
};

// The docstring of a property (a plain text would read as its setter).
struct docstring {
    const char *text = nullptr;
};

class Class {
public:
    Class(std::string name, nb::handle module);
    Class &qualname(std::string q) { qualname_ = std::move(q); return *this; }
    Class &bases(std::initializer_list<nb::handle> bases);
    Class &base(nb::handle b) { bases_.append(b); return *this; }
    Class &metaclass(nb::handle meta) { kwds_["metaclass"] = meta; return *this; }
    Class &kw(const char *key, nb::handle value) { kwds_[key] = value; return *this; }
    Class &doc(const char *text) { return attr("__doc__", nb::str(text)); }
    // pydantic model_config entries (ConfigDict)
    Class &config(std::initializer_list<std::pair<const char *, nb::object>> items);
    // A plain class attribute placed in the body namespace.
    Class &attr(const char *name, nb::handle value);
    // A member set on the class after it is created.
    Class &after(const char *name, nb::handle value);
    Class &annotation(const char *name, nb::handle type);
    Class &field(const char *name, nb::handle type) { return annotation(name, type); }
    Class &field(const char *name, nb::handle type, nb::handle default_);

    // Any callable, wrapped into a ql.Function named after the member.
    // `doc` is the docstring of a callable that is not a ql.Function yet (one that is keeps its own).
    Class &function_member(const char *name, nb::handle fn, int wrap, std::vector<Param> params = {},
                           const char *doc = nullptr);

    template <typename F, typename... Extra>
    Class &method(const char *name, F &&f, const Extra &...extra) {
        return function_member(name, function(name, qn(name), module_name_, std::forward<F>(f), extra...), 0);
    }
    template <typename F, typename... Extra>
    Class &static_method(const char *name, F &&f, const Extra &...extra) {
        return function_member(name, function(name, qn(name), module_name_, std::forward<F>(f), extra...), 1);
    }
    template <typename F, typename... Extra>
    Class &class_method(const char *name, F &&f, const Extra &...extra) {
        return function_member(name, function(name, qn(name), module_name_, std::forward<F>(f), extra...), 2);
    }
    // Properties take their docstring as a last argument ql::docstring{"..."}: it is the getter's.
    template <typename F>
    Class &property(const char *name, F &&getter) {
        return function_member(name, function(name, qn(name), module_name_, std::forward<F>(getter), nb::arg("self")), 3);
    }
    template <typename F>
    Class &property(const char *name, F &&getter, docstring doc) {
        return function_member(name, getter_of(name, std::forward<F>(getter), doc), 3);
    }
    template <typename F, typename S>
    Class &property(const char *name, F &&getter, S &&setter, docstring doc = {}) {
        nb::object g = getter_of(name, std::forward<F>(getter), doc);
        nb::object s = function(name, qn(name), module_name_, std::forward<S>(setter), nb::arg("self"), nb::arg("value"));
        return put(name, builtin("property")(g, s), false);
    }
    template <typename F>
    Class &cached_property(const char *name, F &&getter, docstring doc = {}) {
        return function_member(name, getter_of(name, std::forward<F>(getter), doc), 4);
    }
    // The same with the type of the value, as ql::hints({{"return", type}})
    // (a setter's value takes that type too).
    template <typename F>
    Class &property(const char *name, F &&getter, docstring doc, const hints &h) {
        return function_member(name, getter_of(name, std::forward<F>(getter), doc, h), 3);
    }
    template <typename F, typename S>
    Class &property(const char *name, F &&getter, S &&setter, docstring doc, const hints &h) {
        nb::object g = getter_of(name, std::forward<F>(getter), doc, h);
        nb::object s = function(name, qn(name), module_name_, std::forward<S>(setter), nb::arg("self"), nb::arg("value"),
                                value_hints(h));
        return put(name, builtin("property")(g, s), false);
    }
    template <typename F>
    Class &cached_property(const char *name, F &&getter, docstring doc, const hints &h) {
        return function_member(name, getter_of(name, std::forward<F>(getter), doc, h), 4);
    }
    Class &raw_method(const char *name, RawFn fn, std::vector<Param> params = {}, const char *doc = nullptr);
    // Members declared without a body: abstract for ABCs, protocol members for Protocols.
    Class &abstract_method(const char *name, std::vector<Param> params = {}, const char *doc = nullptr);
    Class &abstract_property(const char *name, const char *doc = nullptr);
    Class &protocol_member(const char *name, std::vector<Param> params = {}, const char *doc = nullptr);
    // A pydantic validator: decorator is the result of pydantic.field_validator(...) or
    // pydantic.model_validator(...); fn receives (cls, value[, info]) as declared by params.
    Class &validator(const char *name, nb::handle decorator, nb::handle fn, bool as_classmethod = true);

    // Applied to the built class in order, as class decorators listed bottom-up:
    // .decorate(dataclasses.dataclass(frozen=True, order=True)) makes a dataclass
    // whose methods, properties and class methods come from this builder.
    Class &decorate(nb::handle decorator) { decorators_.append(decorator); return *this; }

    // SQLAlchemy declarative tables (bases: a DeclarativeBase), in annotated form:
    //   .table("child")                                   __tablename__
    //   .column("id", int_t, {{"primary_key", true}})     id: Mapped[int] = mapped_column(primary_key=True)
    //   .foreign_key("parent_id", int_t, "parent.id")     parent_id: Mapped[int] = mapped_column(ForeignKey("parent.id"))
    //   .relationship("parent", nb::str("Parent"), {{"back_populates", "children"}})
    //                                                     parent: Mapped["Parent"] = relationship(back_populates=...)
    // `sql_type` (a SQLAlchemy type) is passed first to mapped_column when given.
    using Kwargs = std::initializer_list<std::pair<const char *, nb::object>>;
    Class &table(const char *tablename) { return attr("__tablename__", nb::str(tablename)); }
    Class &column(const char *name, nb::handle type, Kwargs kw = {}, nb::handle sql_type = nb::handle());
    Class &foreign_key(const char *name, nb::handle type, const char *target, Kwargs kw = {});
    Class &relationship(const char *name, nb::handle target, Kwargs kw = {});

    nb::object build();
    const std::string &module_name() const { return module_name_; }
    std::string qn(const char *member) const { return qualname_ + "." + member; }

private:
    template <typename F>
    nb::object getter_of(const char *name, F &&getter, docstring doc) {
        if (doc.text) return function(name, qn(name), module_name_, std::forward<F>(getter), nb::arg("self"), doc.text);
        return function(name, qn(name), module_name_, std::forward<F>(getter), nb::arg("self"));
    }
    template <typename F>
    nb::object getter_of(const char *name, F &&getter, docstring doc, const hints &h) {
        if (doc.text)
            return function(name, qn(name), module_name_, std::forward<F>(getter), nb::arg("self"), doc.text, h);
        return function(name, qn(name), module_name_, std::forward<F>(getter), nb::arg("self"), h);
    }
    // A setter's hints: its value takes the type the getter returns, and it returns None.
    static hints value_hints(const hints &h) {
        std::vector<std::pair<std::string, nb::object>> items;
        for (auto &[n, t] : h.items)
            if (n == "return") items.emplace_back("value", t);
        items.emplace_back("return", nb::none());
        return hints(std::move(items), false);
    }
    Class &put(const char *name, nb::handle value, bool later);
    bool is_pydantic() const;

    std::string name_, qualname_, module_name_;
    nb::list bases_;
    nb::dict kwds_;
    nb::dict ns_;
    nb::dict annotations_;
    nb::list later_;      // (name, value) pairs set after creation
    bool has_abstract_ = false;
    nb::list decorators_;
};

// A module function in one line: m.attr(name) = ql::function(name, name, module, f, extra...)
// with nb::arg/ql::pos_only/nb::kw_only/ql::hints annotations and a docstring.
template <typename F, typename... Extra>
nb::object def(nb::module_ &m, const char *name, F &&f, const Extra &...extra) {
    nb::object fn = function(name, name, nb::cast<std::string>(m.attr("__name__")), std::forward<F>(f), extra...);
    m.attr(name) = fn;
    return fn;
}

// A registry decorator over `registry` (a dict), named `name` in `module`:
//     @register            registry[obj.__name__] = obj
//     @register("key")     registry["key"] = obj
// Both return the object unchanged.
nb::object registrar(const char *name, nb::handle module, nb::dict registry);

// enum.Enum subclass through the functional API: members in order, mixin (e.g. str) optional.
nb::object make_enum(const char *name, nb::handle module,
                     const std::vector<std::pair<std::string, nb::object>> &members,
                     nb::handle mixin = nb::handle(), nb::handle base = nb::handle());
// dataclasses.make_dataclass with field specs (name, type[, dataclasses.field(...)]).
nb::object make_dataclass(const char *name, nb::handle module, nb::list fields,
                          nb::dict options = nb::dict(), nb::dict namespace_ = nb::dict(),
                          nb::tuple bases = nb::tuple());
// typing.TypedDict through the functional API.
nb::object make_typed_dict(const char *name, nb::handle module, nb::dict fields, bool total = true);

// Each public method or property of `cls` without a docstring takes the one of
// the member it overrides in the nearest class of this package that documents
// it (an override says what its base says unless it says otherwise). build()
// calls it; classes made by the factories below may call it themselves. With
// a `source`, the texts come from that class and its bases instead: a mixin
// that implements an interface without deriving from it says what it says.
void inherit_docs(nb::handle cls, nb::handle source = nb::handle());

// Sets __module__/__qualname__ of an object made by a factory.
void place(nb::handle obj, nb::handle module, const char *qualname);

}  // namespace ql
