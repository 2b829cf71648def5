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

}  // namespace quor::spark_builders
