// Declared parameter lists written by hand (ql::bound_function, ql::make_function).
#pragma once
#include "ql/function.h"

namespace ql {

// A parameter whose declared default is a float takes any real number, one
// whose default is a bool any truth value; None passes unchanged, as before.
inline Param typed_by_default(Param p) {
    if (p.default_.is_valid() && p.scalar == Scalar::Any) {
        if (PyBool_Check(p.default_.ptr())) p.scalar = Scalar::Flag;
        else if (PyFloat_CheckExact(p.default_.ptr())) p.scalar = Scalar::Real;
        p.none_ok = p.scalar != Scalar::Any;
    }
    return p;
}

// A parameter list written by hand for a C++ callable `F`, completed from
// F's parameter types as ql::function completes its own: scalar protocols and
// the checks that name a refused argument (when the two lists line up).
template <typename F>
std::vector<Param> typed_params(std::vector<Param> params) {
    detail::Decl d;
    d.params = std::move(params);
    detail::mark_types<F>(d);
    return std::move(d.params);
}

}  // namespace ql
