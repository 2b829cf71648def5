// quor_lumbrel.core.metrics.encodings.metrics: how far a set of embedding
// vectors moved from a base set (mean shift, bounding-box overlap).
#include "quor_lumbrel/core/metrics/families.h"
#include "ql/module.h"
#include <nanobind/ndarray.h>
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref DataFrame{"DataFrame", "pandas", "DataFrame"};
    ql::Ref np{"np", "numpy"};
    ql::Ref utils{"utils", "quor_lumbrel.core.metrics.utils"};
};
ql::ModuleState<State> S("quor_lumbrel.core.metrics.encodings.metrics");
}  // namespace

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
    nb::object np = S.np.get();
    auto stack = [&](nb::handle frame) {
        nb::object cells = frame.attr("__getitem__")(label).attr("to_list")();
        return np.attr("vstack")(cells, nb::arg("dtype") = np.attr("float64"));
    };
    return {stack(base), stack(comparison)};
}

nb::object encoding_drift(nb::handle base_embedding, nb::handle comparison_embedding, nb::handle index_feature, nb::kwargs) {
    auto [b, c] = matrices(base_embedding, comparison_embedding, index_feature);
    nb::object np = S.np.get();
    nb::object diff = np.attr("abs")(b.attr("mean")(nb::arg("axis") = 0) - c.attr("mean")(nb::arg("axis") = 0));
    return nb::float_(diff.attr("mean")());
}

// The overlap is the product of the per-dimension ratios of intersection to
// union side: the same value as the ratio of the two volumes, but hundreds of
// dimensions no longer underflow or overflow both volumes to 0/0 or inf/inf.
// A dimension in which the union has no extent makes the union volume 0, as
// before, and the intersection side there is 0 as well: 0/0 read as 1.0.
nb::object hypercube_iou(nb::handle base_embedding, nb::handle comparison_embedding, nb::handle index_feature, nb::kwargs) {
    auto [b, c] = matrices(base_embedding, comparison_embedding, index_feature);
    nb::object np = S.np.get();
    auto mx = [&](nb::handle a) { return a.attr("max")(nb::arg("axis") = 0); };
    auto mn = [&](nb::handle a) { return a.attr("min")(nb::arg("axis") = 0); };
    nb::object union_sides = np.attr("maximum")(mx(b), mx(c)) - np.attr("minimum")(mn(b), mn(c));
    nb::object sides = np.attr("clip")(np.attr("minimum")(mx(b), mx(c)) - np.attr("maximum")(mn(b), mn(c)), 0, nb::none());
    nb::object u = np.attr("ascontiguousarray")(union_sides, nb::arg("dtype") = np.attr("float64"));
    nb::object i = np.attr("ascontiguousarray")(sides, nb::arg("dtype") = np.attr("float64"));
    auto uv = nb::cast<nb::ndarray<const double, nb::ndim<1>, nb::c_contig>>(u);
    auto iv = nb::cast<nb::ndarray<const double, nb::ndim<1>, nb::c_contig>>(i);
    const size_t n = uv.shape(0);
    bool flat_union = false;
    double ratio = 1.0;
    for (size_t k = 0; k < n; ++k) {
        if (uv(k) == 0.0) flat_union = true;
        if (uv(k) != 0.0) ratio *= iv(k) / uv(k);
    }
    if (flat_union) return nb::float_(1.0);
    return nb::float_(ratio);
}

}  // namespace

QL_MODULE("quor_lumbrel.core.metrics.encodings.metrics", m) {
    using namespace quor::metrics;
    declare_param_types(kMod, {{"base_embedding", "pandas.DataFrame"}, {"comparison_embedding", "pandas.DataFrame"}, {"index_feature", "str"}});
    Family fam{m, "ENCODING_METRICS_REGISTRY", "__ENCODING_METRIC_HANDLER_REGISTRY", "EncodingMetric", "ENCODING_METRICS"};
    fam.install_registries();
    m.attr("T") = ql::typevar("T");
    frozen_record(fam);
    fam.install_proxy("proxy_encoding_metric");
    fam.install_lookup();
    fam.install_register("register_encoding_metric");
    fam.install_metric_wrapper("encoding_metric");
    nb::object dispatch = S.utils().attr("with_handler")(
        nb::arg("get_proxy_function") = m.attr("get_proxy_metric_handler"),
        nb::arg("enforce_type") = S.DataFrame.get(),
        nb::arg("arg_names") = nb::make_tuple("base_embedding", "comparison_embedding"));
    m.attr("_with_encoding_handler") = dispatch;
    auto define = [&](const char *name, auto fn, const char *doc) {
        nb::object f = documented(body(kMod, name, {p("base_embedding"), p("comparison_embedding"), p("index_feature"), p_rest()}, fn,
                            nb::arg("base_embedding").none(), nb::arg("comparison_embedding").none(),
                            nb::arg("index_feature").none(), nb::arg("_")), doc);
        m.attr(name) = fam.wrap_metric(dispatch(f));
    };
    // Both take two frames of embeddings: the first column other than `index_feature` holds the vectors.
    define("encoding_drift", &encoding_drift,
           "The mean over dimensions of the absolute difference between the mean embedding of `base_embedding` and "
           "that of `comparison_embedding`.");
    define("hypercube_iou", &hypercube_iou,
           "The overlap of the bounding boxes of the embeddings of `base_embedding` and `comparison_embedding`: the "
           "volume of their intersection over that of their union.");
    fam.install_reset("reset_metric_registry");
    fam.record_count();
}
