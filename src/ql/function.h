// A native callable that behaves like a Python function.
//
// Registries keyed by __name__, functools.wraps layers, inspect.signature,
// abc.abstractmethod, weak references and descriptor binding of `self` all
// expect a function object. ql::Function wraps any callable (usually a
// nanobind function) and adds what a def-statement function has: __name__,
// __qualname__, __module__, __doc__, a writable __dict__, weak references,
// a lazily built __signature__ and method binding through __get__; and for
// tools that read declarations (typing.get_type_hints, pydantic.validate_call,
// the agent library's tool schemas): __annotations__, __defaults__,
// __kwdefaults__, __globals__ and a __code__ with the parameter layout.
#pragma once
#include "ql/pch.h"

namespace ql {
namespace nb = nanobind;

// The kinds of inspect.Parameter, in its order.
enum class Kind : uint8_t { PositionalOnly, PositionalOrKeyword, VarPositional, KeywordOnly, VarKeyword };

// The Python protocol a scalar parameter follows: a flag takes any object's
// truth value, an integer any __index__, a real any __float__ (numpy scalars,
// Decimal, ...). The binder converts such arguments before the callable sees
// them, so that nanobind's exact bool/int/float casters only meet Python's
// own bool, int and float.
enum class Scalar : uint8_t { Any, Flag, Integer, Real };

// One parameter of a native function's signature.
struct Param {
    std::string name;
    Kind kind = Kind::PositionalOrKeyword;
    nb::object default_;     // null when there is no default
    nb::object annotation;   // null when the parameter has no type hint
    Scalar scalar = Scalar::Any;
    bool none_ok = false;    // a scalar that may be None (std::optional): None passes unchanged
    // Whether the C++ parameter takes a value, and what it expects: read only
    // to name the refused argument when a call fails (null: any value).
    bool (*accepts)(PyObject *) = nullptr;
    std::string (*expects)() = nullptr;
};

// Raw fast-path signature: the arguments as passed (self first for methods).
using RawFn = PyObject *(*)(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);

// Wraps `target` (any callable) as a ql.Function named `name`.
nb::object make_function(nb::handle target, const std::string &name, const std::string &qualname,
                         const std::string &module, std::vector<Param> params = {},
                         const char *doc = nullptr);
// The same with a return type hint (null handle: none). A function with any
// type hint stands in for a Python function everywhere: isinstance(f,
// types.FunctionType) is true, as pydantic.validate_call requires.
nb::object make_typed_function(nb::handle target, const std::string &name, const std::string &qualname,
                               const std::string &module, std::vector<Param> params, nb::handle returns,
                               const char *doc = nullptr);
// Declares that a ql.Function takes no argument: its lazily built signature is
// () instead of the (*args, **kwargs) of a function built without parameters.
void declare_no_parameters(nb::handle fn);
// A ql.Function that calls a raw C entry point directly (no argument parsing).
nb::object make_raw_function(RawFn fn, const std::string &name, const std::string &qualname,
                             const std::string &module, std::vector<Param> params = {},
                             const char *doc = nullptr);
// Arguments bound to a declared parameter list: one borrowed value per
// parameter, in order, defaults filled in (*args a tuple, **kwargs a dict),
// scalar parameters already converted.
class Bound {
public:
    Bound(PyObject *const *values, const std::vector<Param> &params) : values_(values), params_(params) {}
    nb::handle operator[](size_t i) const { return values_[i]; }
    nb::handle operator[](std::string_view name) const;
    size_t size() const { return params_.size(); }
    const std::vector<Param> &params() const { return params_; }
    // The parameters from `first` on by name; the **kwargs entries are merged in.
    nb::dict dict(size_t first = 0) const;

private:
    PyObject *const *values_;
    const std::vector<Param> &params_;
};
using BoundBody = std::function<nb::object(const Bound &)>;
// A ql.Function whose body receives its arguments bound to `params` by the
// toolkit's binder, with Python's messages for missing, unexpected, repeated
// and surplus arguments and the scalar conversions of Param::scalar.
// `returns` is the return type hint (null handle: none).
nb::object bound_function(const std::string &name, const std::string &qualname, const std::string &module,
                          std::vector<Param> params, BoundBody body, const char *doc = nullptr,
                          nb::handle returns = nb::handle());
bool is_function(nb::handle h);
void register_function_type(nb::module_ &root);

// Annotations of ql::function (besides nanobind's nb::arg, nb::kw_only() and a docstring):
//   ql::pos_only()                          the parameters before it are positional-only (`/`)
//   ql::hints({{"x", int_t}, {"return", float_t}})   type hints, as in __annotations__
struct pos_only {};
// After nb::arg("kwargs") of an nb::kwargs parameter: it is the `**kwargs` of the signature.
struct var_keyword {};
struct hints {
    std::vector<std::pair<std::string, nb::object>> items;
    bool where_declared = false;  // hints of parameters the function does not declare are left out
    hints(std::initializer_list<std::pair<std::string, nb::object>> l) : items(l) {}
    hints(std::vector<std::pair<std::string, nb::object>> l, bool only_declared)
        : items(std::move(l)), where_declared(only_declared) {}
};
// nanobind applies every annotation to its own function record; these two only shape the ql.Function.
template <typename F> void func_extra_apply(F &, const pos_only &, size_t &) {}
template <typename F> void func_extra_apply(F &, const var_keyword &, size_t &) {}
template <typename F> void func_extra_apply(F &, const hints &, size_t &) {}

namespace detail {
struct Decl {
    std::vector<Param> params;
    nb::object returns;
    const char *doc = nullptr;
    bool typed = false;
    Kind next_kind = Kind::PositionalOrKeyword;
};
inline void note(Decl &d, const pos_only &) {
    for (Param &p : d.params)
        if (p.kind == Kind::PositionalOrKeyword) p.kind = Kind::PositionalOnly;
}
inline void note(Decl &d, const nb::kw_only &) { d.next_kind = Kind::KeywordOnly; }
inline void note(Decl &d, const var_keyword &) {
    if (!d.params.empty()) d.params.back().kind = Kind::VarKeyword;
}
inline void note(Decl &d, const char *doc) { d.doc = doc; }
inline void note(Decl &d, const hints &h) {
    d.typed = true;
    for (auto &[name, type] : h.items) {
        if (name == "return") {
            d.returns = type;
            continue;
        }
        auto it = std::find_if(d.params.begin(), d.params.end(), [&](const Param &p) { return p.name == name; });
        if (it == d.params.end() && h.where_declared) continue;
        if (it == d.params.end()) throw std::invalid_argument("type hint for an undeclared parameter: " + name);
        it->annotation = type;
    }
}
template <uint32_t F, bool L>
void note(Decl &d, const nb::arg_t<F, L> &a) {
    d.params.push_back(Param{a.name_ ? a.name_ : "arg", d.next_kind, nb::object()});
}
template <uint32_t F, bool L>
void note(Decl &d, const nb::arg_v_t<F, L> &a) {
    d.params.push_back(Param{a.name_ ? a.name_ : "arg", d.next_kind, a.value});
}
template <typename T>
void note(Decl &, const T &) {}
// Hints name parameters, so they are applied once every parameter is known.
template <typename... Extra>
Decl declare(const Extra &...extra) {
    Decl d;
    (([&] { if constexpr (!std::is_same_v<Extra, hints>) note(d, extra); }()), ...);
    (([&] { if constexpr (std::is_same_v<Extra, hints>) note(d, extra); }()), ...);
    return d;
}

// The C++ parameter types of a callable (void when they cannot be read, as
// for a generic lambda), so that an nb::args / nb::kwargs parameter shows in
// the signature as `*args` / `**kwargs` without a separate annotation.
template <typename Sig>
struct fn_args { using type = void; };
template <typename R, typename... A>
struct fn_args<R (*)(A...)> { using type = std::tuple<std::decay_t<A>...>; };
template <typename R, typename C, typename... A>
struct fn_args<R (C::*)(A...)> { using type = std::tuple<std::decay_t<A>...>; };
template <typename R, typename C, typename... A>
struct fn_args<R (C::*)(A...) const> { using type = std::tuple<std::decay_t<A>...>; };
template <typename T, typename = void>
struct callable_args : fn_args<T> {};
template <typename T>
struct callable_args<T, std::void_t<decltype(&T::operator())>> : fn_args<decltype(&T::operator())> {};

// What the C++ type of a parameter makes of it: *args / **kwargs, the scalar
// protocol it follows, and a test of whether nanobind's caster takes a value.
template <typename A> struct scalar_of {
    static constexpr Scalar value = std::is_same_v<A, bool>          ? Scalar::Flag
                                    : std::is_same_v<A, char>        ? Scalar::Any
                                    : std::is_integral_v<A>          ? Scalar::Integer
                                    : std::is_floating_point_v<A>    ? Scalar::Real
                                                                     : Scalar::Any;
    static constexpr bool optional = false;
};
template <typename A> struct scalar_of<std::optional<A>> {
    static constexpr Scalar value = scalar_of<A>::value;
    static constexpr bool optional = true;
};
template <typename A>
bool caster_accepts(PyObject *o) {
    nb::detail::make_caster<A> caster;
    nb::detail::cleanup_list cleanup(nullptr);
    bool ok = caster.from_python(nb::handle(o),
                                 uint32_t(nb::detail::cast_flags::convert) | uint32_t(nb::detail::cast_flags::accepts_none),
                                 &cleanup);
    cleanup.release();
    PyErr_Clear();
    return ok;
}
std::string type_text(const char *descr);  // nanobind's type description without its placeholders
template <typename A>
std::string caster_expects() {
    return type_text(nb::detail::make_caster<A>::Name.text);
}

template <typename Tuple, size_t... I>
void mark_types(Decl &d, std::index_sequence<I...>) {
    if (d.params.size() != sizeof...(I)) return;  // the parameters were not all declared
    (([&] {
         using A = std::tuple_element_t<I, Tuple>;
         Param &p = d.params[I];
         if constexpr (std::is_same_v<A, nb::kwargs>) p.kind = Kind::VarKeyword;
         else if constexpr (std::is_same_v<A, nb::args>) p.kind = Kind::VarPositional;
         else if constexpr (!std::is_base_of_v<nb::handle, A>) {
             p.scalar = scalar_of<A>::value;
             p.none_ok = scalar_of<A>::optional;
             p.accepts = &caster_accepts<A>;
             p.expects = &caster_expects<A>;
         } else if constexpr (!std::is_same_v<A, nb::handle> && !std::is_same_v<A, nb::object>) {
             p.accepts = &caster_accepts<A>;
             p.expects = &caster_expects<A>;
         }
     }()),
     ...);
}
template <typename F>
void mark_types(Decl &d) {
    using Args = typename callable_args<std::decay_t<F>>::type;
    if constexpr (!std::is_void_v<Args>)
        mark_types<Args>(d, std::make_index_sequence<std::tuple_size_v<Args>>{});
}

// Every declared argument accepts None, as a Python function's would; a
// parameter whose C++ type cannot hold None still refuses it with TypeError.
template <typename T>
const T &accept_none(const T &x) { return x; }
template <uint32_t F, bool L>
auto accept_none(const nb::arg_t<F, L> &a) {
    return nb::arg_t<F | nb::detail::cast_flags::accepts_none, L>(a);
}
template <uint32_t F, bool L>
auto accept_none(const nb::arg_v_t<F, L> &a) {
    return nb::arg_v_t<F | nb::detail::cast_flags::accepts_none, L>(
        static_cast<const nb::arg_t<F, L> &>(a), nb::object(a.value));
}
}  // namespace detail

// Binds a C++ callable with nanobind's argument conversion and wraps it as a
// ql.Function. `extra` are nanobind annotations: nb::arg("x"), nb::arg("y") = 1,
// nb::kw_only(), a docstring, plus ql::pos_only() and ql::hints({...}):
//
//     ql::function("scale", "scale", MOD, &scale,
//                  nb::arg("x"), ql::pos_only(), nb::arg("factor") = 2.0, nb::kw_only(), nb::arg("clip") = nb::none(),
//                  ql::hints({{"x", float_t}, {"factor", float_t}, {"clip", optional(float_t)}, {"return", float_t}}),
//                  "Scale x by factor.");
template <typename F, typename... Extra>
nb::object function(const std::string &name, const std::string &qualname,
                    const std::string &module, F &&f, const Extra &...extra) {
    nb::object target =
        nb::cpp_function(std::forward<F>(f), nb::name(name.c_str()), detail::accept_none(extra)...);
    detail::Decl d = detail::declare(extra...);
    detail::mark_types<F>(d);
    const bool declared_none = d.params.empty();
    nb::object fn = d.typed ? make_typed_function(target, name, qualname, module, std::move(d.params), d.returns, d.doc)
                            : make_function(target, name, qualname, module, std::move(d.params), d.doc);
    // A callable whose C++ signature takes nothing shows the signature () rather than (*args, **kwargs).
    using Args = typename detail::callable_args<std::decay_t<F>>::type;
    if constexpr (!std::is_void_v<Args>)
        if constexpr (std::tuple_size_v<Args> == 0)
            if (declared_none) declare_no_parameters(fn);
    return fn;
}

// Writing decorators in C++. wraps(wrapped, call) is a ql.Function that runs
// call(args, kwargs) and looks like `wrapped` as functools.wraps makes a
// wrapper look: __wrapped__, __name__, __qualname__, __module__, __doc__,
// __annotations__ and __dict__ copied, and __signature__ that of `wrapped`.
// It binds `self` when set on a class, like the function it replaces.
using WrapperBody = std::function<nb::object(nb::args, nb::kwargs)>;
nb::object wraps(nb::handle wrapped, WrapperBody call);
// A decorator `name` of `module`: applied to fn it returns
// wraps(fn, (args, kwargs) -> around(fn, args, kwargs)).
using AroundBody = std::function<nb::object(nb::handle wrapped, nb::args, nb::kwargs)>;
nb::object decorator(const std::string &name, const std::string &module, AroundBody around,
                     const char *doc = nullptr);

// `fn` with the docstring `doc`, for a callable a factory made without one.
inline nb::object documented(nb::object fn, const char *doc) {
    fn.attr("__doc__") = doc;
    return fn;
}

}  // namespace ql
