// The pandas back end of the dataset builders (see builder_engine.h), and
// what its two modules share: the plain builder's factories as C++ functions,
// so that the bias builder's factories can run them for their own calling
// class (as a base-class call would).
#pragma once
#include "quor_lumbrel/core/datasets/builders/builder_engine.h"
#include "quor_lumbrel/core/datasets/pandas/pandas_common.h"
#include "quor_lumbrel/core/datasets/pandas/stacked_parts.h"
#include <memory>
#include <initializer_list>
#include <utility>

namespace quor::core_utils {
// The row positions of the training, validation and testing parts of `rows`
// rows split by `splits` and the seed, as int64 arrays (core/utils.cpp).
nanobind::object split_positions(Py_ssize_t rows, nanobind::handle splits, nanobind::handle random_seed);
}

namespace quor::builders {
namespace nb = nanobind;
using quor::datasets::StackedOffer;
using quor::datasets::shared;

[[noreturn]] void dataset_error(const std::string &message);

// The builders' trait for pandas frames.
struct PandasBack {
    static constexpr const char *kName = "pandas";
    static constexpr const char *kFrameHint = "pandas.DataFrame";  // the type hint of a frame parameter
    static bool is_frame(nb::handle value, bool series_too) {
        nb::object pd = shared.pd.get();
        return nb::isinstance(value, pd.attr("DataFrame")) || (series_too && nb::isinstance(value, pd.attr("Series")));
    }
    static nb::list labels(nb::handle frame) { return ql::to_list(frame.attr("columns")); }
    [[noreturn]] static void error(const std::string &message) { dataset_error(message); }
    // Whole data and per-part data, each a feature frame with target and prediction columns.
    static constexpr builders::Setter kDataSetters[] = {
        {"add_target_training_data", "target_training_data", "training_target",
         "Set the target values of the training rows."},
        {"add_prediction_training_data", "training_data", "training_prediction",
         "Set the predictions of the training rows.", "pandas.Series"},
        {"add_target_validation_data", "target_validation_data", "validation_target",
         "Set the target values of the validation rows."},
        {"add_prediction_validation_data", "validation_data", "validation_prediction",
         "Set the predictions of the validation rows.", "pandas.Series"},
        {"add_target_test_data", "target_test_data", "test_target", "Set the target values of the testing rows."},
        {"add_prediction_test_data", "test_data", "test_prediction", "Set the predictions of the testing rows.",
         "pandas.Series"},
        {"add_target_data", "target_data", "target_data",
         "Set the target values of all rows, split with the features of `add_feature_data`."},
        {"add_prediction_data", "prediction_data", "prediction_data",
         "Set the predictions of all rows, split with the features of `add_feature_data`."}};
    static constexpr bool kPredictionKind = true;
    static void reset_data(nb::handle self);
    static void reset_bias(nb::handle self);
};
using PandasEngine = builders::Engine<PandasBack>;

nb::object simple_from_dataframe(nb::handle cls, nb::handle x, nb::handle splits, nb::handle target_feature,
                                 nb::handle prediction_feature, nb::handle cat_features, nb::handle cont_features,
                                 nb::handle id_features, nb::handle date_features, nb::handle dataset_name,
                                 nb::handle convert_date_cols, nb::handle datetime_format, nb::handle random_seed);

nb::object simple_from_split_dataframes(nb::handle cls, nb::handle training, nb::handle validation,
                                        nb::handle testing, nb::handle target_feature, nb::handle prediction_feature,
                                        nb::handle cat_features, nb::handle cont_features, nb::handle id_features,
                                        nb::handle date_features, nb::handle convert_date_cols,
                                        nb::handle datetime_format, nb::handle dataset_name);

// "Columns [...] <what> contain mixed types.Please fix ..." when `frame` has mixed-type columns.
void refuse_mixed(nb::handle frame, const char *what);

// TypeError naming `param` and the type given unless `value` is a pandas
// frame (or, with `series_too`, a series); None passes when `optional`.
inline void require_frame(nb::handle value, const char *param, bool series_too = false, bool optional = false) {
    PandasEngine::require_frame(value, param, series_too, optional);
}
// A frame a dataset can be made of: columns, rows (ValueError otherwise),
// each label once (the error names the repeated ones).
void check_shape(nb::handle frame, const char *what);

// The row positions of the training, validation and testing parts when the
// whole data is split by the builder's ratios and seed (empty otherwise);
// refuses a builder that holds no feature rows at all. True when it split.
bool whole_data_positions(nb::handle self, nb::object (&positions)[3]);
// Whole-data columns pair with the feature rows by position: one of another
// length would be cut at the wrong rows or run short, so it is refused.
void check_whole_length(nb::handle column, Py_ssize_t rows, const char *what);
// The builder's whole-data columns (features, target, predictions and, for a
// bias builder, protected values) checked against the feature rows and cut
// into the parts at `positions`, as split_whole_columns does.
std::unique_ptr<quor::datasets::StackedOffer>
split_whole_data(nb::handle self, nb::dict kw, const nb::object (&positions)[3], bool with_protected);
// Whole columns cut into the parts at `positions` (int64 arrays):
// kw["<prefix>_train|valid|test"] is the column's rows at that part's
// positions; a None column gives None. The "x" column's rows in part order are
// offered to the dataset constructor called while the result is held.
std::unique_ptr<quor::datasets::StackedOffer>
split_whole_columns(nb::dict kw, const nb::object (&positions)[3],
                    std::initializer_list<std::pair<const char *, nb::handle>> columns);

// The part frames of `datasets`: after the mixed-type checks, each part's
// features with its target's columns after them (rows paired by position),
// the features alone without a target, or None.
void part_frames(nb::handle training_features, nb::handle training_target, nb::handle validation_features,
                 nb::handle validation_target, nb::handle testing_features, nb::handle testing_target,
                 nb::object (&frames)[3]);

// Rows without a label are kept (their features are data), and the build
// tells how many the builder's target holds, whole (`split`) or in its parts,
// in a warning naming the target: the accuracy metrics count such a row as a
// wrong prediction.
void note_missing_labels(nb::handle self, bool split);

// The array factories: a frame of `array` with `names` as column labels, once
// the names match the array's columns ("... columns in the " + ending).
void check_width(nb::handle names, nb::handle array, const char *ending);
nb::object array_frame(nb::handle array, nb::handle names);

}  // namespace quor::builders
