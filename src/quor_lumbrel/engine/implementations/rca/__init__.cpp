// quor_lumbrel.engine.implementations.rca: the RCA recommender and the lineage RCA runner.
#include "ql/classes.h"
#include "ql/module.h"

namespace nb = nanobind;

QL_MODULE("quor_lumbrel.engine.implementations.rca", m) {
    // Both classes are fetched while the package initialises, so importing it also loads the
    // runner and recommender modules.
    m.attr("QuorLineageRCARunner") =
        ql::imp("quor_lumbrel.engine.implementations.rca.quor_rca_runner").attr("QuorLineageRCARunner");
    m.attr("QuorRCARecommender") =
        ql::imp("quor_lumbrel.engine.implementations.rca.quor_rca_recommender").attr("QuorRCARecommender");
    // Keep these names in step with the attributes above: a star import looks up each one.
    nb::list all;
    all.append("QuorLineageRCARunner");
    all.append("QuorRCARecommender");
    m.attr("__all__") = all;
}
