// quor_lumbrel.core.metrics.utils: the dispatch wrapper shared by the metric
// families. A metric called with data of a type for which a back end
// registered a handler runs that handler; any other type runs the metric's
// own pandas/NumPy body.
#include "ql/checked.h"
#include "ql/classes.h"
#include "ql/module.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    // Read while the module is set up, to build the two type aliases.
    ql::Ref typing{"typing", "typing"};
};
ql::ModuleState<State> S("quor_lumbrel.core.metrics.utils");
}  // namespace

namespace {
namespace nb = nanobind;
constexpr const char *kMod = "quor_lumbrel.core.metrics.utils";

nb::object dispatcher(nb::handle metric_func, nb::object lookup, nb::object metric_name, nb::object arg_names,
                      nb::object enforce_type) {
    nb::object f = nb::borrow(metric_func);
    // Settled once, when the metric is decorated; a missing or otherwise false name falls back to
    // the function's own.
    nb::object name = (metric_name.is_none() || !ql::truth(nb::bool_(metric_name))) ? f.attr("__name__") : metric_name;
    // The captures own their references, so the metric and the lookup live as long as the wrapper.
    // The lookup runs on every call, so whatever it finds at that moment decides, not the state at
    // decoration.
    return ql::wraps(f, [f, lookup, name, arg_names, enforce_type](nb::args args, nb::kwargs kwargs) {
        nb::object chosen, chosen_name;
        // The order of arg_names sets the priority, not the order in the call. With ("data",
        // "pred"), a call with data=None and pred=x selects x.
        for (nb::handle arg : arg_names) {
            PyObject *v = PyDict_GetItemWithError(kwargs.ptr(), arg.ptr());
            // A null result means either that the key is absent or that the lookup failed; a
            // pending error tells the two apart.
            if (!v && PyErr_Occurred()) throw nb::python_error();
            if (v && v != Py_None) {
                chosen = nb::borrow(v);
                chosen_name = nb::borrow(arg);
                break;
            }
        }
        // Positional arguments count when no named one was found, so f(x, pred=y) dispatches on y.
        // A call with no positional arguments whose named ones are absent or None ends in the
        // ValueError.
        if (!chosen.is_valid()) {
            if (args.size() == 0) {
                std::string text = "None of the specified argument names " +
                                   nb::cast<std::string>(nb::str(arg_names)) + " were found in kwargs.";
                throw nb::value_error(text.c_str());
            }
            chosen = args[0];
        }
        // Uses the exact type, so an instance of a subclass is looked up under the subclass.
        nb::object handler = lookup(name, nb::borrow((PyObject *)Py_TYPE(chosen.ptr())));
        if (!handler.is_none()) {
            // The handler receives the call's arguments unchanged, not just the chosen one.
            // PyObject_Call returns a new reference, which nb::steal takes over without a further
            // increment, or null with the error set.
            PyObject *r = PyObject_Call(handler.ptr(), args.ptr(), kwargs.ptr());
            if (!r) throw nb::python_error();
            return nb::steal(r);
        }
        // Checked after the lookup, so a handler may serve a type that the metric's own body does
        // not accept. Subclasses of enforce_type pass.
        if (!enforce_type.is_none() && !nb::isinstance(chosen, enforce_type)) {
            std::string type = nb::cast<std::string>(nb::str(enforce_type));
            // chosen_name is set when a keyword was selected, so the message names the argument
            // that was really tested.
            std::string text = chosen_name.is_valid()
                                   ? "Argument " + nb::cast<std::string>(nb::str(chosen_name)) + " must be of type " + type + "."
                                   : "First positional argument must be of type " + type + ".";
            throw nb::type_error(text.c_str());
        }
        PyObject *r = PyObject_Call(f.ptr(), args.ptr(), kwargs.ptr());
        if (!r) throw nb::python_error();
        return nb::steal(r);
    });
}

nb::object with_handler(nb::handle get_proxy_function, nb::handle metric_name, nb::handle arg_names,
                        nb::handle enforce_type) {
    // A handle owns no reference, and the returned decorator outlives this call, so the four
    // values are taken as owning objects before they are captured.
    nb::object lookup = nb::borrow(get_proxy_function), name = nb::borrow(metric_name),
               names = nb::borrow(arg_names), type = nb::borrow(enforce_type);
    return ql::function("decorator", "with_handler.<locals>.decorator", kMod,
                        [lookup, name, names, type](nb::handle metric_func) {
                            return dispatcher(metric_func, lookup, name, names, type);
                        }, nb::arg("metric_func"));
}

void verify_kwargs_type(nb::handle arg_name, nb::handle kwargs, nb::handle enforce_type) {
    // get() returns None for an absent name, so a missing argument is reported with the same
    // TypeError as one of the wrong type, unless enforce_type accepts None.
    nb::object value = kwargs.attr("get")(arg_name);
    if (nb::isinstance(value, enforce_type)) return;
    std::string text = "Argument " + nb::cast<std::string>(nb::str(arg_name)) + " must be of type " +
                       nb::cast<std::string>(nb::str(enforce_type)) + ".";
    throw nb::type_error(text.c_str());
}

void verify_type(nb::handle arg, nb::handle enforce_type) {
    if (nb::isinstance(arg, enforce_type)) return;
    // Same wording as the dispatcher's message for a positional argument.
    std::string text = "First positional argument must be of type " + nb::cast<std::string>(nb::str(enforce_type)) + ".";
    throw nb::type_error(text.c_str());
}

}  // namespace

QL_MODULE("quor_lumbrel.core.metrics.utils", m) {
    nb::object typing = S.typing.get();
    // Builds Optional[Callable[..., float]]; the ellipsis leaves the handler's parameters open.
    nb::object handler_type = typing.attr("Optional")[typing.attr("Callable")[nb::make_tuple(nb::ellipsis(), ql::builtin("float"))]];
    m.attr("FloatFunctionOrNoneType") = handler_type;
    // Callable expects its parameter types as a list inside the subscript, hence a list for str
    // and type within the outer tuple.
    nb::list lookup_args;
    lookup_args.append(ql::builtin("str")), lookup_args.append(ql::builtin("type"));
    m.attr("GetProxyHandlerType") = typing.attr("Callable")[nb::make_tuple(lookup_args, handler_type)];
    ql::def(m, "_verify_kwargs_type", &verify_kwargs_type, nb::arg("arg_name"), nb::arg("kwargs"),
            nb::arg("enforce_type"));
    ql::def(m, "_verify_type", &verify_type, nb::arg("arg"), nb::arg("enforce_type"));
    // Used without further arguments, the decorator dispatches on data, then pred, then the first
    // positional argument, and makes no type check.
    ql::def(m, "with_handler", &with_handler, nb::arg("get_proxy_function"), nb::arg("metric_name") = nb::none(),
            nb::arg("arg_names") = nb::make_tuple("data", "pred"), nb::arg("enforce_type") = nb::none(),
            ql::hints({{"get_proxy_function", nb::str("Callable[[str, type], Callable[..., Any] | None]")},
                       {"metric_name", nb::str("str | None")}, {"arg_names", nb::str("tuple[str, ...]")},
                       {"enforce_type", nb::str("type | None")}, {"return", nb::str("Callable[[Callable[..., Any]], Callable[..., Any]]")}}),
            "A decorator that dispatches a metric to the handler a back end registered for its data's type.\n\n"
            "Parameters\n----------\n"
            "get_proxy_function : callable\n"
            "    The family's lookup (metric name, type) -> handler or None.\n"
            "metric_name : str, optional\n"
            "    The name the handler is registered under; by default the metric's own name.\n"
            "arg_names : tuple of str, default (\"data\", \"pred\")\n"
            "    The keyword arguments whose first present value (else the first positional argument) selects "
            "the handler by its type.\n"
            "enforce_type : type, optional\n"
            "    The type the metric's own body requires of that value.\n\n"
            "Returns\n-------\n"
            "callable\n"
            "    The decorator; its wrapper raises ValueError when no selecting argument is given and TypeError "
            "when the value is not of `enforce_type`.");
}
