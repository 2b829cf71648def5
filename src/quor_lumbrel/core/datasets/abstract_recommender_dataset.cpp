// quor_lumbrel.core.datasets.abstract_recommender_dataset: the read-only
// interface of a recommender dataset (a user-item table of recommendation and
// engagement scores, and an item metadata table), generic over the back end's
// frame type T and its one-dimensional type S, with the parts a checksum
// reports on and the back ends that hold the tables.
#include "ql/classes.h"
#include "ql/module.h"

namespace nb = nanobind;

QL_MODULE("quor_lumbrel.core.datasets.abstract_recommender_dataset", m) {
    nb::object T = ql::typevar("T"), S = ql::typevar("S");
    m.attr("T") = T;
    m.attr("S") = S;
    m.attr("RecommenderDataSegment") = ql::make_enum(
        "RecommenderDataSegment", m,
        {{"RECOMMENDATIONS", nb::int_(0)}, {"ENGAGEMENT", nb::int_(1)}, {"METADATA", nb::int_(2)}});
    m.attr("RecommenderDatasetBackend") = ql::make_enum(
        "RecommenderDatasetBackend", m, {{"PANDAS", nb::int_(0)}, {"SPARK", nb::int_(1)}, {"POLARS", nb::int_(2)}});

    ql::Class c("AbstractRecommenderDataset", m);
    c.bases({ql::generic({T, S})}).metaclass(ql::imp("abc").attr("ABCMeta"));
    for (const char *name : {"backend", "overall_checksum", "checksum", "id", "name", "user_identifier",
                             "item_identifier", "users", "items", "number_of_users", "item_metadata_dimensions",
                             "number_of_items", "recommendation_scores"})
        c.abstract_property(name);
    c.abstract_method("recommendation_scores_for", {{"self"}, {"user"}});
    c.abstract_property("engagement_scores");
    c.abstract_method("engagement_scores_for", {{"self"}, {"user"}});
    c.abstract_property("item_metadata");
    c.abstract_method("item_metadata_for", {{"self"}, {"item"}});
    m.attr("AbstractRecommenderDataset") = c.build();
}
