// quor_lumbrel.core.metrics.custom_metrics: adapters that let a user's metric
// function take the library's named arguments (pred, label, data, ...) under
// its own parameter names, and drop the named arguments it does not declare.
#include "ql/checked.h"
#include "ql/classes.h"
#include "ql/module.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref functools{"functools", "functools"};
    ql::Ref inspect{"inspect", "inspect"};
    ql::Ref Parameter{"Parameter", "inspect", "Parameter"};
    ql::Ref Signature{"Signature", "inspect", "Signature"};
};
ql::ModuleState<State> S("quor_lumbrel.core.metrics.custom_metrics");
}  // namespace

namespace {
namespace nb = nanobind;
constexpr const char *kMod = "quor_lumbrel.core.metrics.custom_metrics";

// The parameters are read from f itself at every call (not from a function it
// wraps): an adapter around another adapter sees its **kwargs and passes every
// name on, so only the innermost adapter drops names.
nb::object call_adapted(nb::handle f, nb::handle target, nb::handle src, nb::args args, nb::kwargs kwargs) {
    nb::dict kw = ql::steal_checked<nb::dict>(PyDict_Copy(kwargs.ptr()));
    if (kw.contains(src)) {
        nb::object moved = kw[src];
        PyDict_DelItem(kw.ptr(), src.ptr());
        kw[target] = moved;
    }
    nb::object inspect = S.inspect.get();
    nb::object params = inspect.attr("signature")(f, nb::arg("follow_wrapped") = false).attr("parameters");
    nb::object parameter = inspect.attr("Parameter");
    nb::object var_keyword = parameter.attr("VAR_KEYWORD"), ordinary = parameter.attr("POSITIONAL_OR_KEYWORD");
    bool catch_all = false;
    nb::list names;
    for (nb::handle p : params.attr("values")()) {
        nb::object kind = p.attr("kind");
        if (kind.equal(var_keyword)) catch_all = true;
        if (kind.equal(ordinary)) names.append(p.attr("name"));
    }
    if (!catch_all) {
        for (nb::handle key : ql::builtin("list")(kw.attr("keys")()))
            if (!ql::contains(names, key) && PyDict_DelItem(kw.ptr(), key.ptr()) < 0) throw nb::python_error();
    }
    PyObject *r = PyObject_Call(f.ptr(), args.ptr(), kw.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object keyword_map_decorator_factory(nb::handle target_keyword, nb::handle src_keyword) {
    nb::object target = nb::borrow(target_keyword), src = nb::borrow(src_keyword);
    return ql::function("keyword_map_decorator", "keyword_map_decorator_factory.<locals>.keyword_map_decorator", kMod,
                        [target, src](nb::handle fn) {
        nb::object f = nb::borrow(fn);
        nb::object impl = nb::cpp_function([f, target, src](nb::args args, nb::kwargs kwargs) {
            return call_adapted(f, target, src, args, kwargs);
        });
        nb::object w = ql::make_function(impl, "wrapped_function",
                                         "keyword_map_decorator_factory.<locals>.keyword_map_decorator.<locals>.wrapped_function",
                                         kMod, {ql::Param{"args", ql::Kind::VarPositional, nb::object()}, ql::Param{"kwargs", ql::Kind::VarKeyword, nb::object()}});
        S.functools().attr("update_wrapper")(w, f);
        // The adapter takes any arguments; a signature copied from f's
        // __dict__ would make an outer adapter drop names meant for this one.
        nb::object parameter = S.Parameter.get();
        nb::list params;
        params.append(parameter("args", parameter.attr("VAR_POSITIONAL")));
        params.append(parameter("kwargs", parameter.attr("VAR_KEYWORD")));
        w.attr("__signature__") = S.Signature()(params);
        return w;
    }, nb::arg("f"));
}

nb::object custom_metric(nb::handle custom_metric_callable) {
    // No Python frame of its own: level 1 is the line that called it.
    if (PyErr_WarnEx(PyExc_DeprecationWarning, "This function is deprecated.", 1) < 0) throw nb::python_error();
    return nb::borrow(custom_metric_callable);
}

void adapter(nb::module_ &m, const char *name, const char *arg, const char *source) {
    const std::string doc = std::string("A decorator that lets a metric take the `") + source +
                            "` argument under its parameter named `" + arg + "`; see `keyword_map_decorator_factory`.";
    m.attr(name) = ql::function(name, name, kMod, [source](nb::handle keyword) {
        return keyword_map_decorator_factory(keyword, nb::str(source));
    }, nb::arg(arg), ql::hints({{arg, ql::builtin("str")}, {"return", nb::str("Callable[[Callable[..., Any]], Callable[..., Any]]")}}), doc.c_str());
}

}  // namespace

QL_MODULE("quor_lumbrel.core.metrics.custom_metrics", m) {
    ql::def(m, "keyword_map_decorator_factory", &keyword_map_decorator_factory, nb::arg("target_keyword"), nb::arg("src_keyword"),
            ql::hints({{"return", nb::str("Callable[[Callable[..., Any]], Callable[..., Any]]")}}),
            "A decorator that adapts a metric function to the library's named arguments.\n\n"
            "Parameters\n----------\n"
            "target_keyword : str\n"
            "    The metric's own parameter name.\n"
            "src_keyword : str\n"
            "    The library's argument passed to it under that name.\n\n"
            "Returns\n-------\n"
            "callable\n"
            "    A decorator whose wrapper renames the argument and drops the named arguments the function does not "
            "declare (all are passed on to a function that takes **kwargs).");
    ql::def(m, "custom_metric", &custom_metric, nb::arg("custom_metric_callable"),
            ql::hints({{"custom_metric_callable", nb::str("Callable[..., Any]")}, {"return", nb::str("Callable[..., Any]")}}),
            "Deprecated: returns `custom_metric_callable` unchanged, with a DeprecationWarning.");
    adapter(m, "prediction_values", "target_keyword", "pred");
    adapter(m, "actual_values", "akeyword", "label");
    adapter(m, "protected_values", "akeyword", "protected");
    adapter(m, "data_values", "akeyword", "data");
    adapter(m, "positive_outcome", "akeyword", "positive_outcome_label");
    adapter(m, "negative_outcome", "akeyword", "negative_outcome_label");
    adapter(m, "privileged_class", "akeyword", "privileged");
    adapter(m, "unprivileged_class", "akeyword", "unprivileged");
}
