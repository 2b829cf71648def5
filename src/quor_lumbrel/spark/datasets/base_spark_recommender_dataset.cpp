// quor_lumbrel.spark.datasets.base_spark_recommender_dataset: the data of a
// recommender system in two Spark frames (user-item scores and engagement;
// item metadata). Accessors build lazy frames; counts and checksums run jobs.
#include "ql/module.h"
#include "quor_lumbrel/core/datasets/pandas/non_tabular_common.h"
#include "quor_lumbrel/spark/datasets/spark_common.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    // hash_df, RecommenderDatasetBackend and RecommenderDataSegment have no module path; the
    // module body below sets attributes of the same names on this module.
    ql::Ref abstract_recommender_dataset{"abstract_recommender_dataset", "quor_lumbrel.core.datasets.abstract_recommender_dataset"};
    ql::Ref DataFrame{"DataFrame", "pyspark.sql.dataframe", "DataFrame"};
    ql::Ref utils{"utils", "quor_lumbrel.spark.datasets.utils"};
    ql::Ref hash_df{"hash_df"};
    ql::Ref RecommenderDatasetBackend{"RecommenderDatasetBackend"};
    ql::Ref RecommenderDataSegment{"RecommenderDataSegment"};
};
ql::ModuleState<State> S("quor_lumbrel.spark.datasets.base_spark_recommender_dataset");
}  // namespace

namespace {
namespace nb = nanobind;
using namespace quor::spark_ds;


// The order is a contract with the values array in __init__, which is stored by position.
// Reordering one without the other would put column names under the wrong attributes.
const char *const kFields[] = {"_user_item_engagement_scores", "_item_metadata", "_user_col", "_item_col",
                               "_recommendation_score_col", "_engagement_score_col"};

// Returns the hash unformatted, because the callers need it as a number: one adds two hashes,
// others print it in hexadecimal or decimal.
nb::object frame_hash(nb::handle frame) { return S.hash_df()(frame); }

// score_col is the name of an attribute on self, not of a column. Passing "_engagement_score_col"
// reads that attribute, by default "engagement_score", and selects the user, item and
// engagement_score columns in that order.
nb::object scores(nb::handle self, const char *score_col) {
    nb::list cols;
    for (const char *f : {"_user_col", "_item_col", score_col}) cols.append(column(self.attr(f)));
    return self.attr("_user_item_engagement_scores").attr("select")(cols);
}

// Rows whose `key_field` column equals `value`, compared as a bound literal.
nb::object rows_for(nb::handle self, const char *frame, const char *key_field, nb::handle value, const char *score_col,
                    const char *what) {
    // The try covers building the frame, not running it. A value that matches no row therefore
    // gives an empty frame and no error, and failures in a later job do not pass through here.
    try {
        // The == of a Spark column builds an expression, so the comparison must return an object
        // and not a bool. A value of None compares as null and keeps no rows.
        nb::object same = nb::steal(
            PyObject_RichCompare(column(self.attr(key_field)).ptr(), F().attr("lit")(value).ptr(), Py_EQ));
        if (!same.is_valid()) throw nb::python_error();
        nb::object rows = self.attr(frame).attr("filter")(same);
        // A null score_col means that the caller wants the matching rows with their columns
        // unchanged, as the metadata lookup does.
        if (!score_col) return rows;
        nb::list cols;
        // Same columns and order as scores(), so the rows for one user have the same layout as the
        // full frame.
        for (const char *f : {"_user_col", "_item_col", score_col}) cols.append(column(self.attr(f)));
        return rows.attr("select")(cols);
    } catch (nb::python_error &e) {
        // Holds its own reference to the original exception, which is then chained to the
        // ValueError so the Spark error stays visible. The what argument serves this message and
        // nothing else.
        nb::object cause = nb::borrow(e.value());
        quor::datasets::raise_from(PyExc_ValueError, std::string("Unable to find ") + what + " " + text(value), cause);
    }
}

// Uses one frame for both kinds of scores. It checks column names alone, which needs no job over
// the rows, and does not check the metadata frame.
nb::object create_from_denormalized(nb::handle cls, nb::handle data, nb::handle metadata, nb::handle user_col,
                                    nb::handle item_col, nb::handle rec_col, nb::handle eng_col) {
    nb::object required = ql::builtin("set")(nb::make_tuple(user_col, item_col, rec_col, eng_col));
    // A set difference, so extra columns in the data are accepted and column order is irrelevant.
    // With the default names and data holding user_id, item_id and recommendation_score, missing
    // is {'engagement_score'} and the call is refused.
    nb::object missing = required - ql::builtin("set")(data.attr("columns"));
    if (length(missing))
        refuse("Missing required columns in denormalized data: " + nb::cast<std::string>(nb::repr(missing)));
    // Calling cls instead of a fixed class lets a subclass get its own type back, provided that
    // its constructor accepts these keywords.
    return cls(nb::arg("user_item_engagement_scores") = data, nb::arg("item_metadata") = metadata,
               nb::arg("user_col") = user_col, nb::arg("item_col") = item_col,
               nb::arg("recommendation_score_col") = rec_col, nb::arg("engagement_score_col") = eng_col);
}

// Builds a one-column frame with a row per metadata dimension, from the column names alone and not
// from the stored rows.
nb::object metadata_dimensions(nb::handle self) {
    nb::object metadata = self.attr("_item_metadata");
    nb::list names = column_names(metadata), rows;
    // Starts at 1 because the first metadata column is taken to be the item column, by position
    // and not by _item_col. Columns item_id, genre, year give the rows ("genre",) and ("year",).
    // Names are wrapped in tuples since createDataFrame expects a record per row, not a bare
    // string.
    for (Py_ssize_t i = 1; i < length(names); ++i) rows.append(nb::make_tuple(names[i]));
    nb::object t = types();
    // The explicit schema matters when the metadata has just the item column: rows is then empty,
    // and Spark cannot infer a schema from no data.
    nb::list fields;
    fields.append(t.attr("StructField")(nb::arg("name") = "item_metadata_dimensions",
                                        nb::arg("dataType") = t.attr("StringType")(), nb::arg("nullable") = false));
    // Uses the session of the metadata frame, so the new frame can be combined with it and no
    // global session has to be looked up.
    return metadata.attr("sparkSession").attr("createDataFrame")(nb::arg("data") = rows,
                                                                 nb::arg("schema") = t.attr("StructType")(fields));
}

// The type hints of a member of a recommender dataset over Spark frames (its frames left open, as kSparkTypes says).
ql::hints rec_types(std::string_view member) {
    return quor::datasets::member_types(member, quor::datasets::kSparkTypes, {}, quor::datasets::kRecommenderTypes);
}
}  // namespace

QL_MODULE("quor_lumbrel.spark.datasets.base_spark_recommender_dataset", m) {
    nb::object ard = S.abstract_recommender_dataset.get();
    // The backend and segment enums are set here under the names that State refers to, and the
    // properties below read them through it.
    for (const char *n : {"AbstractRecommenderDataset", "RecommenderDatasetBackend", "RecommenderDataSegment"})
        m.attr(n) = ard.attr(n);
    nb::object frame = S.DataFrame.get();
    m.attr("SparkDataFrame") = frame;
    m.attr("hash_df") = S.utils().attr("hash_df");

    ql::Class c("SparkRecommenderDataset", m);
    // The frame type appears twice because the generic base takes two type parameters and both are
    // Spark frames here.
    c.bases({ql::subscript(ard.attr("AbstractRecommenderDataset"), nb::make_tuple(frame, frame))});
    c.doc("Spark implementation of the AbstractRecommenderDataset.");
    c.method(
        "__init__",
        [](nb::handle self, nb::handle scores_frame, nb::handle metadata, nb::handle user_col, nb::handle item_col,
           nb::handle rec_col, nb::handle eng_col) {
            // Must list the arguments in the order of kFields. The frames are stored as given,
            // without a check or a Spark action, so a wrong column name shows up when an accessor
            // uses it.
            nb::handle values[] = {scores_frame, metadata, user_col, item_col, rec_col, eng_col};
            for (size_t i = 0; i < std::size(values); ++i) self.attr(kFields[i]) = values[i];
        },
        nb::arg("self"), nb::arg("user_item_engagement_scores").none(), nb::arg("item_metadata").none(),
        nb::arg("user_col").none() = "user_id", nb::arg("item_col").none() = "item_id",
        nb::arg("recommendation_score_col").none() = "recommendation_score",
        nb::arg("engagement_score_col").none() = "engagement_score", rec_types("__init__"));
    // The four column arguments repeat the defaults of __init__. They are passed on explicitly, so
    // a change to the defaults there alone would not affect datasets made through this method.
    c.class_method("create_from_denormalized", &create_from_denormalized, nb::arg("cls"),
                   nb::arg("denormalized_data").none(), nb::arg("item_metadata").none(),
                   nb::arg("user_col").none() = "user_id", nb::arg("item_col").none() = "item_id",
                   nb::arg("recommendation_score_col").none() = "recommendation_score",
                   nb::arg("engagement_score_col").none() = "engagement_score",
                   "A recommender dataset from one frame of user-item rows that holds both scores.\n\n"
                   "Parameters\n----------\ndenormalized_data : pyspark.sql.DataFrame\n"
                   "    One row per user and item, with the user, item, recommendation score and engagement score "
                   "columns.\nitem_metadata : pyspark.sql.DataFrame\n    The item column, then one column per "
                   "metadata dimension.\nuser_col : str, default \"user_id\"\n    The user column.\n"
                   "item_col : str, default \"item_id\"\n    The item column.\n"
                   "recommendation_score_col : str, default \"recommendation_score\"\n    The recommendation score "
                   "column.\nengagement_score_col : str, default \"engagement_score\"\n    The engagement score "
                   "column.\n\nReturns\n-------\nSparkRecommenderDataset\n    The dataset over both frames.\n\n"
                   "Raises\n------\nValueError\n    When `denormalized_data` lacks one of the four columns.\n",
                   rec_types("create_from_denormalized"));
    c.property("backend", [](nb::handle) { return S.RecommenderDatasetBackend().attr("SPARK"); },
               ql::docstring{}, rec_types("backend"));
    // Adds the two hashes as numbers before formatting, so hashes 10 and 6 give 16, printed as
    // "10" in hexadecimal. A sum ignores order: swapping the two frames gives the same result.
    c.property("overall_checksum", [](nb::handle self) {
        nb::object total = frame_hash(self.attr("_user_item_engagement_scores")) + frame_hash(self.attr("_item_metadata"));
        return ql::builtin("format")(total, "x");
    }, ql::docstring{}, rec_types("overall_checksum"));
    // Keeps one entry per frame, so a change can be traced to the scores or to the metadata. The
    // entries use different bases: a hash of 255 is "ff" for the recommendations and "255" for the
    // metadata. Anything that compares stored checksums depends on this.
    c.property("checksum", [](nb::handle self) {
        nb::dict out;
        out[S.RecommenderDataSegment().attr("RECOMMENDATIONS")] =
            ql::builtin("format")(frame_hash(self.attr("_user_item_engagement_scores")), "x");
        out[S.RecommenderDataSegment().attr("METADATA")] = ql::to_str(frame_hash(self.attr("_item_metadata")));
        return out;
    }, ql::docstring{}, rec_types("checksum"));
    // Reads overall_checksum as an attribute, so a subclass override changes the id too. Each read
    // asks for the hashes of both frames again.
    c.property("id", [](nb::handle self) { return quor::datasets::dataset_id(self.attr("overall_checksum")); },
               ql::docstring{}, rec_types("id"));
    // A fixed string, the same for each instance and also for subclasses that do not override it.
    c.property("name", [](nb::handle) { return nb::str("SparkRecommenderDataset"); },
               ql::docstring{}, rec_types("name"));
    c.property("user_identifier", [](nb::handle self) { return self.attr("_user_col"); },
               ql::docstring{}, rec_types("user_identifier"));
    c.property("item_identifier", [](nb::handle self) { return self.attr("_item_col"); },
               ql::docstring{}, rec_types("item_identifier"));
    // The scores frame has a row per user and item, so a user recurs in it; distinct reduces that
    // to one row per user. A null user, if present, stays as one row.
    c.property("users", [](nb::handle self) {
        return select_one(self.attr("_user_item_engagement_scores"), self.attr("_user_col")).attr("distinct")();
    }, ql::docstring{}, rec_types("users"));
    // Items come from the scores frame, not from the metadata. An item that has metadata but no
    // score row is absent here and from number_of_items.
    c.property("items", [](nb::handle self) {
        return select_one(self.attr("_user_item_engagement_scores"), self.attr("_item_col")).attr("distinct")();
    }, ql::docstring{}, rec_types("items"));
    // Counts the users property, so it follows an override in a subclass and includes the cost of
    // the distinct step on each read.
    c.property("number_of_users", [](nb::handle self) { return row_count(self.attr("users")); },
               ql::docstring{}, rec_types("number_of_users"));
    c.property("item_metadata_dimensions", &metadata_dimensions,
               ql::docstring{}, rec_types("item_metadata_dimensions"));
    c.property("number_of_items", [](nb::handle self) { return row_count(self.attr("items")); },
               ql::docstring{}, rec_types("number_of_items"));
    c.property("recommendation_scores", [](nb::handle self) { return scores(self, "_recommendation_score_col"); },
               ql::docstring{}, rec_types("recommendation_scores"));
    // Returns the user, item and recommendation score columns for one user. An unknown user gives
    // an empty frame, so callers that need a match must check for rows themselves.
    c.method(
        "recommendation_scores_for",
        [](nb::handle self, nb::handle user) {
            return rows_for(self, "_user_item_engagement_scores", "_user_col", user, "_recommendation_score_col", "user");
        },
        nb::arg("self"), nb::arg("user").none(), rec_types("recommendation_scores_for"));
    c.property("engagement_scores", [](nb::handle self) { return scores(self, "_engagement_score_col"); },
               ql::docstring{}, rec_types("engagement_scores"));
    // Differs from recommendation_scores_for in the score column alone; both filter the same frame
    // on the user column.
    c.method(
        "engagement_scores_for",
        [](nb::handle self, nb::handle user) {
            return rows_for(self, "_user_item_engagement_scores", "_user_col", user, "_engagement_score_col", "user");
        },
        nb::arg("self"), nb::arg("user").none(), rec_types("engagement_scores_for"));
    // Hands out the stored frame itself, item column included.
    c.property("item_metadata", [](nb::handle self) { return self.attr("_item_metadata"); },
               ql::docstring{}, rec_types("item_metadata"));
    c.method(
        "item_metadata_for",
        [](nb::handle self, nb::handle item) {
            // Filters the metadata by the same _item_col that is used for the scores, so the item
            // column must have one name in both frames. The nullptr keeps the dimension columns in
            // the result.
            return rows_for(self, "_item_metadata", "_item_col", item, nullptr, "item");
        },
        nb::arg("self"), nb::arg("item").none(), rec_types("item_metadata_for"));
    m.attr("SparkRecommenderDataset") = c.build();
}
