// quor_lumbrel.core.datasets.pandas.base_pandas_recommender_dataset: the
// recommender dataset over two pandas frames, a scores frame (user, item,
// recommendation score, engagement score) and an item metadata frame.
//
// The caller's frames are held by reference and nothing is cached: every
// member reads the frames afresh, so later changes show everywhere. A dataset
// may have no metadata (None): its score side works as usual, its checksums
// count the metadata as a frame without rows, and the members that read the
// metadata say that there is none.
#include "ql/module.h"
#include "quor_lumbrel/core/datasets/member_types.h"
#include "ql/state.h"
#include "quor_lumbrel/core/datasets/pandas/non_tabular_common.h"

namespace {
namespace nb = nanobind;
using namespace quor::datasets;

constexpr const char *kMod = "quor_lumbrel.core.datasets.pandas.base_pandas_recommender_dataset";
// Two members report this text: item_metadata_dimensions as its own error, item_metadata_for as
// the cause beneath its "Unable to find item" error.
constexpr const char *kNoMetadata = "The dataset has no item metadata.";
// Each string is the name of an attribute that the module body below sets from
// abstract_recommender_dataset, so a name has to change in both places together.
struct State {
    ql::Ref RecommenderDataSegment{"RecommenderDataSegment"};        // published by this module
    ql::Ref RecommenderDatasetBackend{"RecommenderDatasetBackend"};  // published by this module
};
ql::ModuleState<State> S(kMod);

// Goes through the Python attribute and hands back the very object stored there, so a reassigned
// attribute is picked up by the next call.
nb::object scores(nb::handle self) { return self.attr("_user_item_engagement_scores"); }
nb::object metadata(nb::handle self) { return self.attr("_item_metadata"); }

// Only stores its arguments. A wrong column name is not noticed here but when a member first uses
// it; create_from_denormalized is the route that checks the columns first.
nb::object init(nb::handle self, nb::handle scores, nb::handle metadata, nb::handle user_col, nb::handle item_col,
                nb::handle recommendation_col, nb::handle engagement_col) {
    self.attr("_user_item_engagement_scores") = scores;
    self.attr("_item_metadata") = metadata;
    self.attr("_user_col") = user_col;
    self.attr("_item_col") = item_col;
    self.attr("_recommendation_score_col") = recommendation_col;
    self.attr("_engagement_score_col") = engagement_col;
    return nb::none();
}

nb::object create_from_denormalized(nb::handle cls, nb::handle data, nb::handle metadata, nb::handle user_col,
                                    nb::handle item_col, nb::handle recommendation_col, nb::handle engagement_col) {
    nb::object set = ql::builtin("set");
    // A set, so a name given for two roles counts once: using "score" for both score columns
    // leaves three names to find.
    nb::object required = set(nb::make_tuple(user_col, item_col, recommendation_col, engagement_col));
    nb::object columns = set(data.attr("columns"));
    // Extra columns are allowed. The difference names just the missing ones: with user_id, item_id
    // and recommendation_score present under the default names, the message ends in
    // {'engagement_score'}.
    if (!ql::truth(required.attr("issubset")(columns)))
        refuse("Missing required columns in denormalized data: " + nb::cast<std::string>(nb::repr(required - columns)));
    // None skips this check, since a dataset may lack metadata. A frame must have the item column
    // because the metadata lookups select rows by it or remove it.
    if (!metadata.is_none() && !contains(metadata.attr("columns"), item_col))
        refuse("Item metadata does not contain column '" + text(item_col) + "'");
    // Calls cls rather than a fixed class, so a subclass gets its own type back; its constructor
    // must accept these six keywords. The frame is passed on whole, extra columns included.
    return nb::borrow(cls)(nb::arg("user_item_engagement_scores") = data, nb::arg("item_metadata") = metadata,
                           nb::arg("user_col") = user_col, nb::arg("item_col") = item_col,
                           nb::arg("recommendation_score_col") = recommendation_col,
                           nb::arg("engagement_score_col") = engagement_col);
}

// The two frame hashes; a dataset without metadata hashes it as no rows.
std::pair<nb::object, nb::object> hashes(nb::handle self) {
    nb::object md = metadata(self);
    // The nb::object wrapper gives both branches of the conditional one type. With 0 for absent
    // metadata, the overall sum is simply the hash of the scores.
    return {frame_hash(scores(self)), md.is_none() ? nb::object(nb::int_(0)) : frame_hash(md)};
}

// The addition is done on Python objects, whose integers grow as needed, so a carry past the width
// of one hash is kept rather than lost.
nb::object overall_checksum(nb::handle self) {
    auto [s, md] = hashes(self);
    return hex_text(s + md);  // not reduced: up to 33 hexadecimal digits
}

nb::object checksum(nb::handle self) {
    auto [s, md] = hashes(self);
    nb::dict out;
    out[S.RecommenderDataSegment().attr("RECOMMENDATIONS")] = hex_text(s);
    // This value is the plain str of the hash, unlike the hexadecimal text of the entry above: a
    // dataset without metadata reads "0". Anything comparing checksums depends on both forms.
    out[S.RecommenderDataSegment().attr("METADATA")] = ql::to_str(md);
    return out;
}

// Distinct values in order of first appearance, default index, no name.
nb::object distinct(nb::handle self, const char *column) {
    // column names an attribute of self that holds the column name, not the column itself. Users
    // 7, 3, 7 give 7, 3 with index 0, 1. Missing values are kept by unique, so they count as a
    // user or item too.
    return shared.pd().attr("Series")(scores(self)[self.attr(column)].attr("unique")());
}

nb::object three_columns(nb::handle frame, nb::handle self, const char *score_col) {
    // It has to be a list: pandas takes a list as several columns, but a tuple as one key. The
    // order user, item, score is the column order of the result, and the rows keep their index.
    nb::list cols;
    cols.append(self.attr("_user_col"));
    cols.append(self.attr("_item_col"));
    cols.append(self.attr(score_col));
    return frame[cols];
}

// A user without rows gives an empty frame, not an error, in contrast to item_metadata_for, which
// raises for an unknown item.
nb::object rows_of_user(nb::handle self, nb::handle user) {
    nb::object frame = scores(self);
    return where(frame, equal_to(frame[self.attr("_user_col")], user));
}

nb::object item_metadata_for(nb::handle self, nb::handle item) {
    // Built before the lookup because both failure paths below raise with it.
    const std::string message = "Unable to find item " + text(item);
    nb::object md = metadata(self);
    // Callers see the same ValueError as for an unknown item; only its cause tells that there is
    // no metadata at all. raise_from must not return, as the code below would then use None as a
    // frame.
    if (md.is_none()) raise_from(PyExc_ValueError, message, nb::handle(PyExc_ValueError)(kNoMetadata));
    try {
        nb::object item_col = self.attr("_item_col");
        nb::object rows = where(md, equal_to(md[item_col], item));
        nb::list drop;
        drop.append(item_col);
        // drop returns a new frame, so the stored metadata keeps its item column. Position 0 makes
        // the first row win when an item is listed twice, and raises on an empty selection, which
        // the handler below turns into the error for an unknown item.
        return rows.attr("drop")(nb::arg("columns") = drop).attr("iloc")[nb::int_(0)];
    } catch (nb::python_error &e) {
        // Whatever failed (no such row, no item column) reads as the item not found.
        nb::object cause = nb::borrow(e.value());
        // The original exception stays attached as the cause, so a missing column can still be
        // told from a missing row in the traceback.
        raise_from(PyExc_ValueError, message, cause);
    }
}

nb::object item_metadata_dimensions(nb::handle self) {
    nb::object md = metadata(self);
    if (md.is_none()) refuse(kNoMetadata);
    nb::list names = ql::to_list(md.attr("columns"));
    // names is a separate list, so removing from it leaves the frame alone. Columns item_id,
    // genre, price give genre, price. A frame without the item column makes remove raise
    // ValueError.
    names.attr("remove")(self.attr("_item_col"));
    return shared.pd().attr("Series")(names);
}

// The type hints of a member of a recommender dataset over pandas frames.
ql::hints rec_types(std::string_view member) {
    // member is the Python name under which the hints are looked up, so each registration below
    // passes the name it registers.
    return quor::datasets::member_types(member, quor::datasets::kPandasTypes, {}, quor::datasets::kRecommenderTypes);
}
}  // namespace

QL_MODULE("quor_lumbrel.core.datasets.pandas.base_pandas_recommender_dataset", m) {
    nb::object pd = shared.pd.get();
    nb::object ard = ql::imp("quor_lumbrel.core.datasets.abstract_recommender_dataset");
    // These attributes make the base class and both enumerations importable from this module too;
    // the State references rely on the latter two.
    m.attr("AbstractRecommenderDataset") = ard.attr("AbstractRecommenderDataset");
    m.attr("RecommenderDataSegment") = ard.attr("RecommenderDataSegment");
    m.attr("RecommenderDatasetBackend") = ard.attr("RecommenderDatasetBackend");
    m.attr("hash_pandas_df") = ql::imp("quor_lumbrel.core.datasets.utils").attr("hash_pandas_df");

    ql::Class c("PandasRecommenderDataset", m);
    // The base is generic over a frame type and a series type; the tuple supplies both in that
    // order.
    c.bases({ql::subscript(ard.attr("AbstractRecommenderDataset"), nb::make_tuple(pd.attr("DataFrame"), pd.attr("Series")))});
// A macro and not a constant, because adjacent string literals are joined only at compile time and
// two docstrings embed this text.
#define QL_RECOMMENDER_COLUMNS                                                                            \
    "user_col, item_col : str, default=\"user_id\", \"item_id\"\n    The names of the user and the item columns.\n" \
    "recommendation_score_col, engagement_score_col : str, default=\"recommendation_score\", "            \
    "\"engagement_score\"\n    The names of the two score columns.\n"
    c.doc("A recommender dataset over two pandas frames, read afresh by every member (later changes to the "
          "frames show).\n\n"
          "Parameters\n----------\nuser_item_engagement_scores : pandas.DataFrame\n"
          "    One row per scored pair: the user, the item, the recommendation score and the engagement score.\n"
          "item_metadata : pandas.DataFrame or None\n    One row per item: its id and metadata columns; None: no "
          "metadata.\n" QL_RECOMMENDER_COLUMNS);
    // The none() marks let Python's None through to init, which a dataset without metadata needs.
    c.method("__init__", &init, nb::arg("self"), nb::arg("user_item_engagement_scores").none(),
             nb::arg("item_metadata").none(), nb::arg("user_col").none() = "user_id",
             nb::arg("item_col").none() = "item_id", nb::arg("recommendation_score_col").none() = "recommendation_score",
             nb::arg("engagement_score_col").none() = "engagement_score", rec_types("__init__"));
    // The defaults repeat those of __init__ and should stay equal to them: this method passes all
    // six values on explicitly, so the constructor's own defaults do not apply here.
    c.class_method("create_from_denormalized", &create_from_denormalized, nb::arg("cls"),
                   nb::arg("denormalized_data").none(), nb::arg("item_metadata").none(),
                   nb::arg("user_col").none() = "user_id", nb::arg("item_col").none() = "item_id",
                   nb::arg("recommendation_score_col").none() = "recommendation_score",
                   nb::arg("engagement_score_col").none() = "engagement_score",
                   "Make a dataset from one frame of scored pairs, after checking its columns.\n\n"
                   "Parameters\n----------\ndenormalized_data : pandas.DataFrame\n"
                   "    The scored pairs, with at least the user, item and both score columns.\n"
                   "item_metadata : pandas.DataFrame or None\n    The item metadata, with the item column.\n"
                   QL_RECOMMENDER_COLUMNS "\n"
                   "Returns\n-------\nPandasRecommenderDataset\n    The dataset (of the calling class).\n\n"
                   "Raises\n------\nValueError\n    When a required column is missing from either frame.",
                   rec_types("create_from_denormalized"));
#undef QL_RECOMMENDER_COLUMNS
    c.property("backend", [](nb::handle) { return S.RecommenderDatasetBackend().attr("PANDAS"); },
               ql::docstring{}, rec_types("backend"));
    c.property("overall_checksum", &overall_checksum, ql::docstring{}, rec_types("overall_checksum"));
    c.property("checksum", &checksum, ql::docstring{}, rec_types("checksum"));
    // Derived from the contents, so editing a frame can change the id. Each read hashes both
    // frames again; keep the value when it is needed repeatedly.
    c.property("id", [](nb::handle self) { return dataset_id(overall_checksum(self)); },
               ql::docstring{}, rec_types("id"));
    // A fixed text, so a subclass reports this name as well unless it overrides the property.
    c.property("name", [](nb::handle) { return nb::str("PandasRecommenderDataset"); },
               ql::docstring{}, rec_types("name"));
    c.property("user_identifier", [](nb::handle self) { return self.attr("_user_col"); },
               ql::docstring{}, rec_types("user_identifier"));
    c.property("item_identifier", [](nb::handle self) { return self.attr("_item_col"); },
               ql::docstring{}, rec_types("item_identifier"));
    c.property("users", [](nb::handle self) { return distinct(self, "_user_col"); },
               ql::docstring{}, rec_types("users"));
    c.property("items", [](nb::handle self) { return distinct(self, "_item_col"); },
               ql::docstring{}, rec_types("items"));
    // Counts by building the distinct values anew, so it agrees with the length of users at that
    // moment.
    c.property("number_of_users", [](nb::handle self) { return length(distinct(self, "_user_col")); },
               ql::docstring{}, rec_types("number_of_users"));
    c.property("item_metadata_dimensions", &item_metadata_dimensions,
               ql::docstring{}, rec_types("item_metadata_dimensions"));
    c.property("number_of_items", [](nb::handle self) { return length(distinct(self, "_item_col")); },
               ql::docstring{}, rec_types("number_of_items"));
    c.property("recommendation_scores",
               [](nb::handle self) { return three_columns(scores(self), self, "_recommendation_score_col"); },
               ql::docstring{}, rec_types("recommendation_scores"));
    c.method(
        "recommendation_scores_for",
        [](nb::handle self, nb::handle user) {
            // Rows are selected first and columns second; the result has the same three columns as
            // recommendation_scores, limited to one user.
            return three_columns(rows_of_user(self, user), self, "_recommendation_score_col");
        },
        nb::arg("self"), nb::arg("user").none(), rec_types("recommendation_scores_for"));
    c.property("engagement_scores",
               [](nb::handle self) { return three_columns(scores(self), self, "_engagement_score_col"); },
               ql::docstring{}, rec_types("engagement_scores"));
    c.method(
        "engagement_scores_for",
        [](nb::handle self, nb::handle user) {
            return three_columns(rows_of_user(self, user), self, "_engagement_score_col");
        },
        nb::arg("self"), nb::arg("user").none(), rec_types("engagement_scores_for"));
    // Returns the stored frame itself, or None. Changes a caller makes to it in place show up in
    // the checksums and the id.
    c.property("item_metadata", [](nb::handle self) { return metadata(self); },
               ql::docstring{}, rec_types("item_metadata"));
    c.method("item_metadata_for", &item_metadata_for, nb::arg("self"), nb::arg("item").none(),
             rec_types("item_metadata_for"));
    // The class is built once all members are registered, and only then published under its name.
    m.attr("PandasRecommenderDataset") = c.build();
}
