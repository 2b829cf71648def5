// The registry pattern every metric family follows: a list of registered
// metrics, a handler map {metric name: {exact type: handler}} that back ends
// fill, a record-returning metric wrapper, and a reset back to the count
// taken at load. Each family module installs its own instances:
//
//     quor::metrics::Family fam{m, "ACCURACY_METRICS_REGISTRY", "__ACCURACY_METRIC_HANDLER_REGISTRY",
//                           "AccuracyMetric", "ACCURACY_METRICS"};
//     fam.install_proxy("proxy_accuracy_metric");
//
// Registries are module attributes read at every use.
#pragma once
#include "ql/checked.h"
#include "ql/convert.h"
#include "ql/params.h"
#include "quor_lumbrel/core/registry.h"
#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>
#include "ql/state.h"

namespace quor {
// What the code of this header calls outside itself, resolved once on first
// use. The package owns it: a test replaces one by setting the attribute of
// the same name on quor_lumbrel.core.metrics.
struct FamilyState {
    ql::Ref np{"np", "numpy"};
    ql::Ref utils{"utils", "quor_lumbrel.core.metrics.utils"};
};
inline ql::ModuleState<FamilyState> family_state("quor_lumbrel.core.metrics");
}  // namespace quor

namespace quor::metrics {
namespace nb = nanobind;

struct Family {
    nb::handle module;
    const char *registry;          // public list of registered metrics
    const char *handlers;          // private {name: {type: handler}} map
    const char *record;            // result record class (may be null)
    const char *count_key;         // key in __final_metric_counts

    std::string mod() const { return nb::cast<std::string>(module.attr("__name__")); }

    nb::object fn(const char *name, auto &&body, auto... args) const {
        return ql::function(name, name, mod(), body, args...);
    }

    void install_proxy(const char *name) const {
        nb::handle m = module;
        const char *h = handlers;
        std::string modname = mod();
        std::string qual = std::string(name) + ".<locals>.wrapped_register";
        module.attr(name) = fn(name, [m, h, modname, qual](nb::handle calculation_name, nb::handle atype) {
            nb::object cname = nb::borrow(calculation_name), type = nb::borrow(atype);
            return ql::function("wrapped_register", qual, modname, [m, h, cname, type](nb::handle handler) {
                m.attr(h)[cname][type] = handler;
                return nb::borrow(handler);
            }, nb::arg("handler"), ql::hints({{"handler", nb::str("Callable[..., Any]")}, {"return", nb::str("Callable[..., Any]")}}));
        }, nb::arg("calculation_name"), nb::arg("atype"),
        ql::hints({{"calculation_name", ql::builtin("str")}, {"atype", ql::builtin("type")},
                   {"return", nb::str("Callable[[Callable[..., Any]], Callable[..., Any]]")}}),
        "Decorator factory: the decorated function becomes the handler of the metric `calculation_name`\n"
        "for datasets of exactly the type `atype` (a back end registers its own this way).");
    }

    void install_lookup() const {
        nb::handle m = module;
        const char *h = handlers;
        module.attr("get_proxy_metric_handler") = fn("get_proxy_metric_handler",
            [m, h](nb::handle calculation_name, nb::handle atype) {
                return quor::registry::lookup(m.attr(h), calculation_name, atype);
            }, nb::arg("calculation_name"), nb::arg("atype"),
            ql::hints({{"calculation_name", ql::builtin("str")}, {"atype", ql::builtin("type")},
                       {"return", nb::str("Callable[..., Any] | None")}}),
            "The handler registered for the metric `calculation_name` and the dataset type `atype`.");
    }

    nb::object register_metric(nb::handle f) const { return quor::registry::register_once(module.attr(registry), f); }

    void install_register(const char *name) const {
        Family self = *this;
        module.attr(name) = fn(name, [self](nb::handle f) { return self.register_metric(f); }, nb::arg("f"),
                               ql::hints({{"f", nb::str("Callable[..., Any]")}, {"return", nb::str("Callable[..., Any]")}}),
                               "Decorator: add the metric function `f` to the family's registry (once) and return it.");
    }

    // The record wrapper around f, registered at once.
    nb::object wrap_metric(nb::handle f) const {
        return register_metric(quor::registry::record_wrapper(f, module.attr(record)));
    }

    void install_metric_wrapper(const char *name) const {
        Family self = *this;
        const std::string result = std::string("Callable[..., ") + record + "]";
        module.attr(name) = fn(name, [self](nb::handle f) { return self.wrap_metric(f); },
                               nb::arg("custom_metric_callable"),
                               ql::hints({{"custom_metric_callable", nb::str("Callable[..., Any]")},
                                          {"return", nb::str(result.c_str())}}),
                               "Decorator: register a metric whose result is returned as a (name, value) record.");
    }

    void install_reset(const char *name) const {
        nb::handle m = module;
        const char *reg = registry, *key = count_key;
        module.attr(name) = fn(name, [m, reg, key]() {
            nb::list lst = ql::checked<nb::list>(m.attr(reg), "value");
            const Py_ssize_t keep = ql::as_integer<Py_ssize_t>(m.attr("__final_metric_counts")[key]);
            while ((Py_ssize_t)nb::len(lst) > keep) lst.attr("pop")();
        }, "Drop the metrics registered since the family was loaded: the registry holds its own ones again.");
    }

    void record_count() const {
        nb::dict counts;
        counts[count_key] = nb::len(nb::object(module.attr(registry)));
        module.attr("__final_metric_counts") = counts;
    }

    void install_registries() const {
        module.attr(registry) = nb::list();
        module.attr(handlers) = quor::registry::handler_map();
    }

    // The accuracy and bias families: record, registries, their functions and
    // the shared dispatch wrapper (set as `dispatch_attr`), which is returned.
    nb::object install_dispatched_family(const char *proxy, const char *reg, const char *wrapper,
                                         const char *dispatch_attr) const {
        install_registries();
        make_record();
        install_proxy(proxy);
        install_lookup();
        install_register(reg);
        install_metric_wrapper(wrapper);
        nb::object dispatch =
            quor::family_state.utils().attr("with_handler")(module.attr("get_proxy_metric_handler"));
        module.attr(dispatch_attr) = dispatch;
        return dispatch;
    }

    nb::object make_record(const char *doc = nullptr) const {
        nb::object cls = quor::registry::named_tuple(record, module, {{"name", ql::builtin("str")}, {"value", ql::builtin("float")}});
        if (doc) cls.attr("__doc__") = doc;
        module.attr(record) = cls;
        return cls;
    }
};

// The types of a module's metric parameters, by name: what a parameter of
// that name means in the module's metrics (a prediction column, a frame of
// scores, ...). Declared once per module, before its metric bodies.
using ParamTypes = std::vector<std::pair<std::string, std::string>>;
inline std::map<std::string, ParamTypes> &param_types() {
    static std::map<std::string, ParamTypes> by_module;
    return by_module;
}
inline void declare_param_types(const std::string &module, ParamTypes types) { param_types()[module] = std::move(types); }

// The parameters with their type hints: a parameter without one takes the
// type its module declares for its name, `| None` added where None is its
// default; a catch-all of further arguments takes any value. A module that
// declares no types leaves its bodies unannotated: a caller such as a Spark
// pandas UDF reads a function with annotations as typed and asks for them all.
inline std::vector<ql::Param> with_param_types(const std::string &module, std::vector<ql::Param> params) {
    const auto found = param_types().find(module);
    if (found == param_types().end()) return params;
    for (ql::Param &q : params) {
        if (q.annotation.is_valid()) continue;
        if (q.kind == ql::Kind::VarKeyword || q.kind == ql::Kind::VarPositional) {
            q.annotation = nb::str("Any");
            continue;
        }
        for (auto &[name, type] : found->second)
            if (name == q.name) {
                const bool none = q.default_.is_valid() && q.default_.is_none() && type.find("None") == std::string::npos;
                q.annotation = nb::str((none ? type + " | None" : type).c_str());
            }
    }
    return params;
}

// A metric body: a native callable with declared parameters (a trailing
// "kwargs" parameter of kind 4 takes further named arguments), typed as its
// module declares.
template <typename F, typename... Extra>
nb::object body(const std::string &module, const char *name, std::vector<ql::Param> params, F &&f,
                const Extra &...extra) {
    params = ql::typed_params<F>(with_param_types(module, std::move(params)));
    nb::object target = nb::cpp_function(std::forward<F>(f), nb::name(name), extra...);
    // A module may declare its metrics' result type under "return" (for a
    // body whose C++ result is any object); a record wrapper declares its record.
    const auto found = param_types().find(module);
    if (found != param_types().end())
        for (auto &[key, type] : found->second)
            if (key == "return")
                return ql::make_typed_function(target, name, name, module, std::move(params), nb::str(type.c_str()));
    return ql::make_function(target, name, name, module, std::move(params));
}

// The docstring of the `with_handler` of a family that dispatches on the
// keyword argument `dataset`.
inline constexpr const char *kDatasetDispatchDoc =
    "A decorator that runs, in place of the metric, the handler registered under `metric_name` for the type of "
    "its keyword argument `dataset` (the handler gets the keyword arguments only).";

// A metric body takes its docstring through ql::documented; the dispatch and
// record wrappers around it carry it on.
using ql::documented;

inline ql::Param p(const char *name) { return ql::Param{name, ql::Kind::PositionalOrKeyword, nb::object()}; }
inline ql::Param p_none(const char *name) { return ql::Param{name, ql::Kind::PositionalOrKeyword, nb::none()}; }
inline ql::Param p_kwargs() { return ql::Param{"kwargs", ql::Kind::VarKeyword, nb::object()}; }

// Predictions, labels and groups as NumPy arrays; a nullable column with NA
// as the dataset builders hold its object twin (flags as 0/1 with NaN, texts
// with None): NumPy's element-wise equality cannot read pd.NA at all.
inline nb::object as_array(nb::handle x) { return quor::family_state.np().attr("asarray")(ql::numpy_missing(x)); }

// Counts of positions where a == outcome, and where also b == a (NumPy's
// element-wise equality; numeric buffers compared natively).
struct Tally {
    double hits = 0, total = 0;
    double rate() const { return total != 0 ? hits / total : std::nan(""); }
};

}  // namespace quor::metrics
