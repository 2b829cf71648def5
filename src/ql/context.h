// `with` blocks written in C++.
//
//     ql::with(warnings.attr("catch_warnings")(), [&] { ... });
//     ql::with(open_file, [&](nb::object f) { ... });   // the value __enter__ returned
//
// As the with statement: __enter__ and __exit__ are looked up on the type,
// __exit__ receives the exception raised in the body (C++ exceptions as the
// Python exception a bound function would raise) and a true answer
// suppresses it; otherwise it propagates as nb::python_error.
#pragma once
#include "ql/args.h"
#include "ql/convert.h"

namespace ql {

template <typename F>
void with(nb::handle cm, F &&body) {
    nb::handle type = cm.type();
    nb::object exit = type.attr("__exit__");
    nb::object entered = type.attr("__enter__")(cm);
    try {
        if constexpr (std::is_invocable_v<F, nb::object>) body(entered);
        else body();
    } catch (...) {
        nb::object exc = current_exception();
        nb::object answer = exit(cm, exc.type(), exc, nb::getattr(exc, "__traceback__", nb::none()));
        if (truth(answer)) return;
        PyErr_SetRaisedException(exc.release().ptr());
        throw nb::python_error();
    }
    exit(cm, nb::none(), nb::none(), nb::none());
}

}  // namespace ql
