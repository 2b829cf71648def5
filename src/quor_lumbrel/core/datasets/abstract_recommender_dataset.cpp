// quor_lumbrel.core.datasets.abstract_recommender_dataset: the read-only
// interface of a recommender dataset (a user-item table of recommendation and
// engagement scores, and an item metadata table), generic over the back end's
// frame type T and its one-dimensional type S, with the parts a checksum
// reports on and the back ends that hold the tables.
#include "ql/classes.h"
#include "ql/module.h"
#include "quor_lumbrel/core/datasets/member_types.h"

namespace nb = nanobind;

// Publishes type variables, two enumerations and one abstract generic class that declares its
// members but computes nothing itself. Whole-table properties are paired with methods that narrow
// the same table to one user or one item. `AbstractMembers` adds them to the class under
// construction, and `build` turns the result into the published class, so it has to come last.
QL_MODULE("quor_lumbrel.core.datasets.abstract_recommender_dataset", m) {
    nb::object T = ql::typevar("T"), S = ql::typevar("S");
    m.attr("T") = T;
    m.attr("S") = S;
    // These members are the keys of the dict that the `checksum` property is documented to return,
    // so a checksum can be looked up per part. Renaming one changes that interface too.
    m.attr("RecommenderDataSegment") = ql::make_enum(
        "RecommenderDataSegment", m,
        {{"RECOMMENDATIONS", nb::int_(0)}, {"ENGAGEMENT", nb::int_(1)}, {"METADATA", nb::int_(2)}});
    m.attr("RecommenderDataSegment").attr("__doc__") =
        "The parts of a recommender dataset: recommendation scores, engagement scores and item metadata.";
    m.attr("RecommenderDatasetBackend") = ql::make_enum(
        "RecommenderDatasetBackend", m, {{"PANDAS", nb::int_(0)}, {"SPARK", nb::int_(1)}, {"POLARS", nb::int_(2)}});
    m.attr("RecommenderDatasetBackend").attr("__doc__") = "The library whose frames hold a recommender dataset.";

    ql::Class c("AbstractRecommenderDataset", m);
    // Parameters are filled in by position: the frame type for `T`, then the one-dimensional type
    // for `S`. The metaclass is given explicitly because `Generic` alone would not make the class
    // abstract.
    c.bases({ql::generic({T, S})}).metaclass(ql::imp("abc").attr("ABCMeta"));
    c.doc("The recommendation and engagement scores of users for items, with the items' metadata: the interface "
          "every back end's recommender dataset implements.");
    // The three texts name the frame type, the one-dimensional type and its optional form, in that
    // order, matching the type variables published above.
    quor::datasets::AbstractMembers members{c, {"T", "S", "S | None"}, quor::datasets::kRecommenderTypes};
    const char *const properties[][2] = {
        {"backend", "The back end that holds the tables, a `RecommenderDatasetBackend`."},
        {"overall_checksum", "The checksum of the scores and the metadata together, as hexadecimal text."},
        {"checksum", "The checksums of the dataset's parts, a dict from `RecommenderDataSegment` to text."},
        {"id", "The dataset's identifier, made from its overall checksum."},
        {"name", "The dataset's name."},
        {"user_identifier", "The name of the column of user ids."},
        {"item_identifier", "The name of the column of item ids."},
        {"users", "The distinct user ids of the scores."},
        {"items", "The distinct item ids of the scores."},
        {"number_of_users", "How many distinct users the scores name."},
        {"item_metadata_dimensions", "The names of the metadata columns, the item column left out."},
        {"number_of_items", "How many distinct items the scores name."},
        {"recommendation_scores", "The user, item and recommendation score columns of every scored pair."}};
    // The table holds only plain properties. The members after this loop are declared one at a
    // time so that each table stands next to the method that selects from it.
    for (auto &p : properties) members.property(p[0], p[1]);
    members.method("recommendation_scores_for", {{"self"}, {"user"}},
                      "The user, item and recommendation score columns of the pairs of the user `user`.");
    members.property("engagement_scores", "The user, item and engagement score columns of every scored pair.");
    members.method("engagement_scores_for", {{"self"}, {"user"}},
                      "The user, item and engagement score columns of the pairs of the user `user`.");
    // None is a regular value here, so a caller has to test for it before using the table, whereas
    // `item_metadata_for` is documented to raise in the same situation.
    members.property("item_metadata", "The item metadata table; None for a dataset without metadata.");
    members.method("item_metadata_for", {{"self"}, {"item"}},
                      "The metadata of the item `item`, the item column left out.\n\n"
                      "Raises\n------\nValueError\n    When the item is not found (or the dataset has no metadata).");
    m.attr("AbstractRecommenderDataset") = c.build();
}
