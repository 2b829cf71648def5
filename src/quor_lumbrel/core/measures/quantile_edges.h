// The quantile edges that cut a numeric sample into classes, as numpy's
// linear quantiles give them, with infinite values taken as the extreme
// values they are: numpy interpolates between -inf and a finite neighbour
// (or between two equal infinities) to NaN, and NaN edges cannot bin. At such
// a position the edge is the infinity itself, which is what the lower
// neighbour gives.
#pragma once
#include "ql/convert.h"

namespace quor::measures {
namespace nb = nanobind;

// `np.quantile(values, levels)`, or `np.nanquantile` when `skip_missing`.
inline nb::object quantile_edges(nb::handle np, nb::handle values, nb::handle levels, bool skip_missing) {
    const char *fn = skip_missing ? "nanquantile" : "quantile";
    nb::object edges = np.attr(fn)(values, levels);
    nb::object holes = np.attr("isnan")(edges);
    if (!ql::truth(holes.attr("any")())) return edges;
    nb::object lower = np.attr(fn)(values, levels, nb::arg("method") = "lower");
    return np.attr("where")(holes, lower, edges);
}

}  // namespace quor::measures
