// Shared by the two Spark builder modules: the plain builder's frame
// factories as C++ functions, so that the bias builder's factories can run
// them for their own calling class (as a base-class call would), the split
// and emptiness steps of `build`, and the dataset-created event.
#pragma once
#include "quor_lumbrel/core/datasets/builders/builder_engine.h"
#include "quor_lumbrel/spark/datasets/spark_common.h"
#include "ql/state.h"

namespace quor {
// What the code of this header calls outside itself, resolved once on first
// use. The package owns it: a test replaces one by setting the attribute of
// the same name on quor_lumbrel.spark.datasets.builders.
struct SparkBuilderCommonState {
    ql::Ref DataFrame{"DataFrame", "pyspark.sql", "DataFrame"};
    ql::Ref events{"events", "quor_lumbrel.core.db.events"};
};
inline ql::ModuleState<SparkBuilderCommonState> spark_builder_common_state("quor_lumbrel.spark.datasets.builders");
}  // namespace quor

namespace quor::spark_builders {
namespace nb = nanobind;

[[noreturn]] void dataset_error(const std::string &message);

// The builders' trait for Spark frames (see builder_engine.h). A Spark builder
// holds whole feature data or three part frames, each with its target and
// prediction columns inside.
struct SparkBack {
    static constexpr const char *kName = "Spark";
    // A frame parameter's type is left open: a declared Spark frame would read as
    // an unknown type (pyspark ships no type information a checker reads).
    static constexpr const char *kFrameHint = nullptr;
    static bool is_frame(nb::handle value, bool) {
        return nb::isinstance(value, quor::spark_builder_common_state.DataFrame.get());
    }
    static nb::list labels(nb::handle frame) { return spark_ds::column_names(frame); }
    [[noreturn]] static void error(const std::string &message) { dataset_error(message); }
    static constexpr std::span<const builders::Setter> kDataSetters{};
    static constexpr bool kPredictionKind = false;
    static void reset_data(nb::handle self) {
        for (const char *f : {"feature_data", "training_data", "validation_data", "test_data"}) self.attr(f) = nb::none();
    }
    static void reset_bias(nb::handle) {}
};
using SparkEngine = builders::Engine<SparkBack>;


nb::object simple_from_spark_dataframe(nb::handle cls, nb::handle spark_df, nb::handle splits, nb::handle target_feature,
                                       nb::handle prediction_feature, nb::handle cat_features, nb::handle cont_features,
                                       nb::handle id_features, nb::handle date_features, nb::handle dataset_name,
                                       nb::handle convert_date_cols, nb::handle datetime_format, nb::handle random_seed);

nb::object simple_from_split_spark_dataframes(nb::handle cls, nb::handle training, nb::handle validation,
                                              nb::handle testing, nb::handle target_feature,
                                              nb::handle prediction_feature, nb::handle cat_features,
                                              nb::handle cont_features, nb::handle id_features,
                                              nb::handle date_features, nb::handle convert_date_cols,
                                              nb::handle datetime_format, nb::handle dataset_name);

// `build`'s random split of the feature data (when there are weights) and
// the refusal of a builder whose three parts are all unset or without rows.
void split_and_check_parts(nb::handle self);

// The keywords of the dataset that `build` constructs, from the builder's fields.
nb::dict dataset_keywords(nb::handle self);

// Announces a new dataset on the library's event bus.
inline void dataset_created(nb::handle dataset) {
    nb::object events = quor::spark_builder_common_state.events.get();
    events.attr("handle_event")(events.attr("Events").attr("DATASET_CREATED"), dataset);
}

// The configured creations' steps: a prediction column that is the label
// itself is refused first; the filled builder's dataset is announced when
// the caller registers its creation.
inline void refuse_label_as_prediction(nb::handle prediction, nb::handle label) {
    if (!prediction.is_none() && prediction.equal(label))
        dataset_error("The prediction column cannot be the same as the target/label column");
}
inline nb::object built(nb::handle builder, nb::handle register_creation) {
    nb::object ds = builder.attr("build")();
    if (ql::truth(register_creation)) dataset_created(ds);
    return ds;
}

// The factories' docstrings: the Spark frames, then the names the columns are read by.
#define QL_SPARK_FRAME_ONE                                                                                        \
    "spark_df : pyspark.sql.DataFrame\n    All rows, the target (and prediction) column inside.\n"                \
    "splits : tuple of float, default (0.6, 0.2, 0.2)\n    The training, validation and testing shares of the "   \
    "random split.\n"
#define QL_SPARK_FRAME_PARTS                                                                                      \
    "training, validation, testing : pyspark.sql.DataFrame, optional\n    The parts, each with the target (and "  \
    "prediction) column; a missing part is an empty frame of the first given part's schema.\n"
#define QL_SPARK_COLUMNS(prediction)                                                                              \
    "target_feature : str, optional\n    The target column (default: the last column).\n" prediction           \
    " : str, optional\n    The prediction column.\n"                                                             \
    "cat_features, cont_features : list of str, optional\n    The categorical and continuous features; left out, "\
    "they are guessed from the data.\nid_features, date_features : list of str, optional\n    The id and date "  \
    "columns.\n"
#define QL_SPARK_DATES                                                                                            \
    "dataset_name : str, optional\n    The dataset's name.\nconvert_date_cols : bool, default False\n    Turn "  \
    "the date columns into timestamps.\ndatetime_format : str, default \"\"\n    Their format (empty: Spark's "   \
    "own reading).\n"
#define QL_SPARK_PROTECTED                                                                                        \
    "protected_feature : str\n    The protected column, present in every frame.\n"                              \
    "retain_protected_feature : bool, default False\n    Whether the protected column stays a model feature.\n"
#define QL_SPARK_RETURNS(raises)                                                                                  \
    "\nReturns\n-------\nbuilder\n    A builder of this class; `build()` makes the dataset.\n\nRaises\n------\n"  \
    "TypeError\n    When a frame is not a Spark DataFrame.\nDatasetError\n    " raises "\n"
inline constexpr const char *kFromSparkDataframeDoc =
    "Make a builder from one Spark frame, whose rows `build` splits randomly into training, validation and "
    "testing parts.\n\nParameters\n----------\n" QL_SPARK_FRAME_ONE QL_SPARK_COLUMNS("prediction_feature")
        QL_SPARK_DATES "random_seed : int, default 2\n    The seed of the split.\n" QL_SPARK_RETURNS(
            "When the frame repeats a column or lacks the target.");
inline constexpr const char *kFromSplitSparkDataframesDoc =
    "Make a builder from Spark frames already split into training, validation and testing parts.\n\n"
    "Parameters\n----------\n" QL_SPARK_FRAME_PARTS QL_SPARK_COLUMNS("prediction_feature") QL_SPARK_DATES
        QL_SPARK_RETURNS("When a frame repeats a column, a part has columns the training part lacks, or the "
                         "target is missing.");
inline constexpr const char *kBiasFromSparkDataframeDoc =
    "Make a bias builder from one Spark frame, whose rows `build` splits randomly into training, validation and "
    "testing parts.\n\nParameters\n----------\n" QL_SPARK_FRAME_ONE QL_SPARK_COLUMNS("predicted_feature")
        QL_SPARK_DATES "random_seed : int, default 2\n    The seed of the split.\n" QL_SPARK_PROTECTED
            QL_SPARK_RETURNS("When the frame repeats a column, or lacks the target or the protected column.");
inline constexpr const char *kBiasFromSplitSparkDataframesDoc =
    "Make a bias builder from Spark frames already split into training, validation and testing parts.\n\n"
    "Parameters\n----------\n" QL_SPARK_FRAME_PARTS QL_SPARK_COLUMNS("predicted_feature") QL_SPARK_DATES
        QL_SPARK_PROTECTED QL_SPARK_RETURNS("When a frame repeats a column, a part has columns the training part "
                                            "lacks, or the target or the protected column is missing.");
#undef QL_SPARK_FRAME_ONE
#undef QL_SPARK_FRAME_PARTS
#undef QL_SPARK_COLUMNS
#undef QL_SPARK_DATES
#undef QL_SPARK_PROTECTED
#undef QL_SPARK_RETURNS

}  // namespace quor::spark_builders
