// quor_lumbrel.core.metrics.categorical_data.metrics: metrics comparing the
// categories of one column in a base and a comparison dataset, with the
// family's own dispatch on the named argument `dataset`.
#include "quor_lumbrel/core/metrics/family.h"
#include "ql/module.h"
#include "ql/state.h"

namespace {
namespace nb = nanobind;

// Publishes a metric that counts categories new to the comparison column, along with the registry
// functions around it. A call to the metric first goes through the wrapper built by with_handler,
// which asks get_proxy_metric_handler for a replacement matching the metric name and the type of
// `dataset`. If there is none, the built-in C++ function runs on two pandas Series. The module
// body installs the registries first, then the functions that work on them, then the metric
// itself, and records the count last.
constexpr const char *kMod = "quor_lumbrel.core.metrics.categorical_data.metrics";
struct State {
    ql::Ref get_proxy_metric_handler{"get_proxy_metric_handler"};
    ql::Ref pd{"pd", "pandas"};
};
ql::ModuleState<State> S(kMod);

// Decorator factory: the outer call fixes the name, the inner one the function. Both are captured
// as owning objects because the wrapper outlives the calls that supplied them.
nb::object with_handler(nb::handle metric_name) {
    nb::object name = nb::borrow(metric_name);
    return ql::function("register", "with_handler.<locals>.register", kMod, [name](nb::handle metric_func) {
        nb::object f = nb::borrow(metric_func);
        return ql::wraps(f, [f, name](nb::args args, nb::kwargs kwargs) {
            // Null when `dataset` was not passed by keyword; the lookup then uses NoneType, even
            // if a dataset was passed by position.
            PyObject *dataset = PyDict_GetItemString(kwargs.ptr(), "dataset");
            nb::handle type = (PyObject *)Py_TYPE(dataset ? dataset : Py_None);
            nb::object handler = S.get_proxy_metric_handler()(name, type);
            // A handler receives the keyword arguments alone, while the wrapped function gets the
            // positional ones too.
            PyObject *r = handler.is_none() ? PyObject_Call(f.ptr(), args.ptr(), kwargs.ptr())
                                            : PyObject_Call(handler.ptr(), nb::tuple().ptr(), kwargs.ptr());
            if (!r) throw nb::python_error();
            return nb::steal(r);
        });
    }, nb::arg("metric_func"));
}

// An Arrow dictionary column's categories are its dictionary's, as its
// pandas categorical twin declares them.
nb::object categories(nb::handle column) {
    nb::object plain = ql::numpy_missing(column, false);
    // A categorical column keeps its declared categories, used or not: values [a, a] declared over
    // {a, b} give {a, b}. Other columns give their distinct values, and missing values are no
    // category.
    return ql::builtin("set")(plain.attr("astype")("category").attr("cat").attr("categories"));
}

int64_t missing_categories(nb::handle dataset, nb::handle comparison_dataset) {
    nb::object series = S.pd().attr("Series");
    if (!nb::isinstance(dataset, series) || !nb::isinstance(comparison_dataset, series))
        throw nb::type_error("Both dataset and comparison_dataset must be of type pandas Series.");
    nb::object base = categories(dataset), comparison = categories(comparison_dataset);
    // The set difference runs one way: base {a, b} and comparison {b, c, d} give 2, the two
    // swapped give 1.
    return (int64_t)nb::len(comparison - base);
}

}  // namespace

QL_MODULE("quor_lumbrel.core.metrics.categorical_data.metrics", m) {
    using namespace quor::metrics;
    Family fam{m, "CATEGORICAL_DATA_METRICS_REGISTRY", "__CATEGORICAL_DATA_METRIC_HANDLER_REGISTRY",
               "CategoricalDataMetric", "CATEGORICAL_DATA_METRICS"};
    fam.install_registries();
    nb::object T = ql::typevar("T");
    m.attr("T") = T;
    fam.make_record();
    fam.install_proxy("proxy_categorical_data_metric");
    fam.install_lookup();
    ql::def(m, "with_handler", &with_handler, nb::arg("metric_name"),
            ql::hints({{"metric_name", ql::builtin("str")}, {"return", nb::str("Callable[[Callable[..., Any]], Callable[..., Any]]")}}),
            kDatasetDispatchDoc);
    fam.install_register("register_categorical_data_metric");
    fam.install_metric_wrapper("categorical_data_metric");
    fam.install_reset("reset_metric_registry");

    nb::object f = ql::function("missing_categories", "missing_categories", kMod, &missing_categories,
                                nb::arg("dataset"), nb::arg("comparison_dataset"),
                                ql::hints({{"dataset", T}, {"comparison_dataset", T}, {"return", ql::builtin("int")}}),
                                "The number of categories of `comparison_dataset` that `dataset` does not have.\n\n"
                                "Parameters\n----------\n"
                                "dataset : pandas.Series\n    The base column.\n"
                                "comparison_dataset : pandas.Series\n    The column compared with it.\n\n"
                                "Returns\n-------\n"
                                "CategoricalDataMetric\n    (\"missing_categories\", the count).\n\n"
                                "Raises\n------\n"
                                "TypeError\n    If either is not a pandas Series (and no handler takes it).");
    // Dispatch sits inside wrap_metric, so the family's wrapper is put around the dispatching
    // function and not the bare one.
    m.attr("missing_categories") = fam.wrap_metric(with_handler(nb::str("check_missing_categories"))(f));
    // Counted after the built-in metric is registered, so a reset keeps it.
    fam.record_count();
}
