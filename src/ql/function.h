// A native callable that behaves like a Python function.
//
// Registries keyed by __name__, functools.wraps layers, inspect.signature,
// abc.abstractmethod, weak references and descriptor binding of `self` all
// expect a function object. ql::Function wraps any callable (usually a
// nanobind function) and adds what a def-statement function has: __name__,
// __qualname__, __module__, __doc__, a writable __dict__, weak references,
// a lazily built __signature__ and method binding through __get__.
#pragma once
#include "ql/pch.h"

namespace ql {
namespace nb = nanobind;

// One parameter of a native function's signature.
struct Param {
    std::string name;
    int kind = 1;            // inspect.Parameter kinds: 0 positional-only, 1 positional-or-keyword,
                             // 2 var-positional, 3 keyword-only, 4 var-keyword
    nb::object default_;     // null when there is no default
};

// Raw fast-path signature: the arguments as passed (self first for methods).
using RawFn = PyObject *(*)(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);

// Wraps `target` (any callable) as a ql.Function named `name`.
nb::object make_function(nb::handle target, const std::string &name, const std::string &qualname,
                         const std::string &module, std::vector<Param> params = {},
                         const char *doc = nullptr);
// A ql.Function that calls a raw C entry point directly (no argument parsing).
nb::object make_raw_function(RawFn fn, const std::string &name, const std::string &qualname,
                             const std::string &module, std::vector<Param> params = {},
                             const char *doc = nullptr);
bool is_function(nb::handle h);
void register_function_type(nb::module_ &root);

namespace detail {
inline void collect(std::vector<Param> &) {}
template <uint32_t F, bool L, typename... Rest>
void collect(std::vector<Param> &out, const nb::arg_t<F, L> &a, const Rest &...rest);
template <uint32_t F, bool L, typename... Rest>
void collect(std::vector<Param> &out, const nb::arg_v_t<F, L> &a, const Rest &...rest);
template <typename T, typename... Rest>
void collect(std::vector<Param> &out, const T &, const Rest &...rest) { collect(out, rest...); }
template <uint32_t F, bool L, typename... Rest>
void collect(std::vector<Param> &out, const nb::arg_t<F, L> &a, const Rest &...rest) {
    out.push_back(Param{a.name_ ? a.name_ : "arg", 1, nb::object()});
    collect(out, rest...);
}
template <uint32_t F, bool L, typename... Rest>
void collect(std::vector<Param> &out, const nb::arg_v_t<F, L> &a, const Rest &...rest) {
    out.push_back(Param{a.name_ ? a.name_ : "arg", 1, a.value});
    collect(out, rest...);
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
// ql.Function. `extra` are nanobind annotations: nb::arg("x"), nb::arg("y") = 1, ...
// Parameters after nb::kw_only() are not detected; pass a signature explicitly then.
template <typename F, typename... Extra>
nb::object function(const std::string &name, const std::string &qualname,
                    const std::string &module, F &&f, const Extra &...extra) {
    nb::object target =
        nb::cpp_function(std::forward<F>(f), nb::name(name.c_str()), detail::accept_none(extra)...);
    std::vector<Param> params;
    detail::collect(params, extra...);
    return make_function(target, name, qualname, module, std::move(params));
}

}  // namespace ql
