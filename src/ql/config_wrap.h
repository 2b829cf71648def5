// Native decorators that look like functools.wraps layers.
//
//     nb::object w = ql::wrap_as(fn, nb::cpp_function([state](nb::args a, nb::kwargs k) { ... }));
//
// The result is a ql.Function that calls `impl` and carries what
// functools.update_wrapper gives a Python wrapper: the wrapped function's
// __module__, __name__, __qualname__, __doc__, its __dict__ entries and
// __wrapped__. Its __signature__ is the wrapped function's signature, set
// explicitly: ql.Function answers __signature__ itself, so inspect would stop
// there instead of following __wrapped__. Binding through __get__ (instance
// methods) and classmethod/staticmethod layers work as for a def-statement
// wrapper.
#pragma once
#include "ql/function.h"

namespace ql {

inline nb::object wrap_as(nb::handle wrapped, nb::handle impl, nb::handle signature = nb::handle()) {
    nb::object w = make_function(impl, "wrapper", "wrapper", "", {Param{"args", ql::Kind::VarPositional, nb::object()},
                                                                   Param{"kwargs", ql::Kind::VarKeyword, nb::object()}});
    nb::module_::import_("functools").attr("update_wrapper")(w, wrapped);
    nb::object sig = signature.is_valid() ? nb::borrow(signature)
                                          : nb::module_::import_("inspect").attr("signature")(wrapped);
    w.attr("__signature__") = sig;
    return w;
}

}  // namespace ql
