// quor_lumbrel.spark.metrics.encodings.metrics: embedding drift and the
// overlap of the two embedding sets' bounding boxes, from Summarizer
// aggregates: one row of vectors per aggregate reaches the driver.
#include "quor_lumbrel/spark/spark_handlers.h"
#include "ql/module.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref DenseVector{"DenseVector", "pyspark.ml.linalg", "DenseVector"};
    ql::Ref encodings{"encodings", "quor_lumbrel.core.metrics.encodings"};
    ql::Ref np{"np", "numpy"};
    ql::Ref Summarizer{"Summarizer", "pyspark.ml.stat", "Summarizer"};
};
ql::ModuleState<State> S("quor_lumbrel.spark.metrics.encodings.metrics");
}  // namespace

namespace {
namespace nb = nanobind;
using namespace quor::spark_h;
using quor::metrics::p;
using quor::metrics::p_rest;

constexpr const char *kMod = "quor_lumbrel.spark.metrics.encodings.metrics";
constexpr const char *kIncorrectFormat = "The embeddings are in the incorrect format.";
constexpr const char *kEmpty = "Empty embeddings.";

nb::object encoding_column(nb::handle base, nb::handle index_feature) {
    for (nb::handle c : base.attr("columns"))
        if (!c.equal(index_feature)) return nb::borrow(c);
    throw nb::value_error("No encoding columns found.");
}


bool dense(nb::handle v) { return v.type().is(S.DenseVector.get()); }

// The first vector of a one-row aggregate, checked as the handlers require.
nb::object vector_of(nb::handle row, const char *missing) {
    if (row.is_none()) throw nb::value_error(missing);
    nb::object v = row[nb::int_(0)];
    if (!dense(v)) throw nb::value_error(kIncorrectFormat);
    return v.attr("toArray")();
}

nb::object aggregate(nb::handle frame, const char *stat, nb::handle name) {
    return frame.attr("agg")(S.Summarizer().attr(stat)(F().attr("col")(name))).attr("first")();
}

nb::object spark_encoding_drift(nb::handle base_embedding, nb::handle comparison_embedding, nb::handle index_feature,
                                nb::kwargs) {
    nb::object name = encoding_column(base_embedding, index_feature);
    nb::object base = aggregate(base_embedding, "mean", name);
    nb::object comp = aggregate(comparison_embedding, "mean", name);
    if (base.is_none()) throw nb::value_error("No means calculated for base embeddings");
    if (comp.is_none()) throw nb::value_error("No means calculated for comparison embeddings.");
    nb::object np = S.np.get();
    nb::object b = vector_of(base, kIncorrectFormat), c = vector_of(comp, kIncorrectFormat);
    return np.attr("mean")(np.attr("abs")(b - c));
}

// Per dimension, `across` of the two frames' `within` (the intersection
// box's corner).
nb::object corner(nb::handle base, nb::handle comp, nb::handle name, const char *within, const char *across) {
    auto one = [&](nb::handle frame) {
        return frame.attr("select")(F().attr("col")(name))
            .attr("agg")(S.Summarizer().attr(within)(F().attr("col")(name)).attr("alias")(name));
    };
    return vector_of(aggregate(one(base).attr("union")(one(comp)), across, name), kEmpty);
}

// Intersection over union of the two bounding boxes, as the product over
// dimensions of intersection extent / union extent. A dimension in which
// every vector of both sets holds one value is shared whole (ratio 1)
// rather than zeroing both volumes; the ratios also keep a box of many
// narrow dimensions from underflowing to a 0/0 that would read as "same".
nb::object spark_hypercube_iou(nb::handle base_embedding, nb::handle comparison_embedding, nb::handle index_feature,
                               nb::kwargs) {
    nb::object name = encoding_column(base_embedding, index_feature);
    nb::object both = base_embedding.attr("select")(F().attr("col")(name))
                          .attr("union")(comparison_embedding.attr("select")(F().attr("col")(name)));
    nb::object lo_row = aggregate(both, "min", name), hi_row = aggregate(both, "max", name);
    nb::object lo = vector_of(lo_row, kEmpty), hi = vector_of(hi_row, kEmpty);
    nb::object upper = corner(base_embedding, comparison_embedding, name, "max", "min");
    nb::object lower = corner(base_embedding, comparison_embedding, name, "min", "max");
    nb::object np = S.np.get();
    nb::object union_extent = hi - lo;
    nb::object inter_extent = np.attr("clip")(upper - lower, nb::arg("a_min") = 0, nb::arg("a_max") = nb::none());
    nb::object spread = gt(union_extent, nb::int_(0));
    if (!ql::truth(spread.attr("any")())) return nb::float_(1.0);
    nb::object ratios = inter_extent.attr("__getitem__")(spread) / union_extent.attr("__getitem__")(spread);
    return np.attr("prod")(ratios);
}

}  // namespace

QL_MODULE("quor_lumbrel.spark.metrics.encodings.metrics", m) {
    bind_frames(m, "SparkDataframe", "SparkClassicDataframe");
    const Hints H{{"base_embedding", m.attr("SparkDataframe")}, {"comparison_embedding", m.attr("SparkDataframe")},
                  {"index_feature", py_str()}, {"_", rest_t()}};
    const nb::object R = py_float();
    m.attr("_INCORRECT_FORMAT_MSG") = kIncorrectFormat;
    m.attr("_EMPTY_EMBEDDINGS_MSG") = kEmpty;
    nb::object proxy = S.encodings().attr("proxy_encoding_metric");
    m.attr("proxy_encoding_metric") = proxy;
    auto define = [&](const char *name, const char *metric, auto fn, const char *doc) {
        m.attr(name) = register_both(
            proxy, metric,
            documented(handler(kMod, name, {p("base_embedding"), p("comparison_embedding"), p("index_feature"), p_rest()},
                               H, R, fn, nb::arg("base_embedding").none(), nb::arg("comparison_embedding").none(),
                               nb::arg("index_feature").none(), nb::arg("_")),
                       doc));
    };
    define("spark_encoding_drift", "encoding_drift", &spark_encoding_drift,
           "The `encoding_drift` metric on Spark frames of embeddings (an index column `index_feature` and one "
           "dense vector column): the mean absolute difference between the mean vectors of the two frames. "
           "Raises `ValueError` for empty frames or vectors that are not dense.");
    define("spark_hypercube_iou", "hypercube_iou", &spark_hypercube_iou,
           "The `hypercube_iou` metric on Spark frames of embeddings (an index column `index_feature` and one "
           "dense vector column): the intersection over union of the two frames' bounding boxes, as the product "
           "over dimensions of intersection extent over union extent (a dimension without spread counts as "
           "shared whole). Raises `ValueError` for empty frames or vectors that are not dense.");
}
