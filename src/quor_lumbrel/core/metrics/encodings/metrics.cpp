// quor_lumbrel.core.metrics.encodings.metrics: how far a set of embedding
// vectors moved from a base set (mean shift, bounding-box overlap).
#include "quor_lumbrel/core/metrics/families.h"
#include "ql/module.h"

namespace {
namespace nb = nanobind;
constexpr const char *kMod = "quor_lumbrel.core.metrics.encodings.metrics";

// The embedding cells of both frames stacked into (rows, d) float matrices.
// The embedding column is the base frame's first column after the index
// column; the comparison frame is read under the same label.
std::pair<nb::object, nb::object> matrices(nb::handle base, nb::handle comparison, nb::handle index_feature) {
    nb::object labels = ql::builtin("list")(base.attr("columns"));
    labels.attr("remove")(index_feature);
    if (nb::len(labels) == 0) throw nb::index_error("list index out of range");
    nb::object label = labels[0];
    nb::object np = ql::imp("numpy");
    auto stack = [&](nb::handle frame) {
        nb::object cells = frame.attr("__getitem__")(label).attr("to_list")();
        return np.attr("vstack")(cells, nb::arg("dtype") = np.attr("float64"));
    };
    return {stack(base), stack(comparison)};
}

nb::object encoding_drift(nb::handle base_embedding, nb::handle comparison_embedding, nb::handle index_feature, nb::kwargs) {
    auto [b, c] = matrices(base_embedding, comparison_embedding, index_feature);
    nb::object np = ql::imp("numpy");
    nb::object diff = np.attr("abs")(b.attr("mean")(nb::arg("axis") = 0) - c.attr("mean")(nb::arg("axis") = 0));
    return nb::float_(diff.attr("mean")());
}

nb::object hypercube_iou(nb::handle base_embedding, nb::handle comparison_embedding, nb::handle index_feature, nb::kwargs) {
    auto [b, c] = matrices(base_embedding, comparison_embedding, index_feature);
    nb::object np = ql::imp("numpy");
    nb::object u = np.attr("vstack")(nb::make_tuple(b, c));
    auto mx = [&](nb::handle a) { return a.attr("max")(nb::arg("axis") = 0); };
    auto mn = [&](nb::handle a) { return a.attr("min")(nb::arg("axis") = 0); };
    nb::object union_volume = np.attr("prod")(mx(u) - mn(u));
    nb::object sides = np.attr("clip")(np.attr("minimum")(mx(b), mx(c)) - np.attr("maximum")(mn(b), mn(c)), 0, nb::none());
    nb::object intersection_volume = np.attr("prod")(sides);
    const double uv = nb::cast<double>(nb::float_(union_volume)), iv = nb::cast<double>(nb::float_(intersection_volume));
    if (uv == iv) return nb::float_(1.0);
    return nb::float_(iv / uv);
}

}  // namespace

QL_MODULE("quor_lumbrel.core.metrics.encodings.metrics", m) {
    using namespace ql_family;
    Family fam{m, "ENCODING_METRICS_REGISTRY", "__ENCODING_METRIC_HANDLER_REGISTRY", "EncodingMetric", "ENCODING_METRICS"};
    fam.install_registries();
    m.attr("T") = ql::typevar("T");
    frozen_record(fam);
    fam.install_proxy("proxy_encoding_metric");
    fam.install_lookup();
    fam.install_register("register_encoding_metric");
    fam.install_metric_wrapper("encoding_metric");
    nb::object dispatch = ql::imp("quor_lumbrel.core.metrics.utils").attr("with_handler")(
        nb::arg("get_proxy_function") = m.attr("get_proxy_metric_handler"),
        nb::arg("enforce_type") = ql::imp("pandas").attr("DataFrame"),
        nb::arg("arg_names") = nb::make_tuple("base_embedding", "comparison_embedding"));
    m.attr("_with_encoding_handler") = dispatch;
    auto define = [&](const char *name, auto fn) {
        nb::object f = body(kMod, name, {p("base_embedding"), p("comparison_embedding"), p("index_feature"), p_rest()}, fn,
                            nb::arg("base_embedding").none(), nb::arg("comparison_embedding").none(),
                            nb::arg("index_feature").none(), nb::arg("_"));
        m.attr(name) = fam.wrap_metric(dispatch(f));
    };
    define("encoding_drift", &encoding_drift);
    define("hypercube_iou", &hypercube_iou);
    fam.install_reset("reset_metric_registry");
    fam.record_count();
}
