// Shared by the two dataset builders' modules: the plain builder's factories
// as C++ functions, so that the bias builder's factories can run them for
// their own calling class (as a base-class call would).
#pragma once
#include "quor_lumbrel/core/datasets/pandas/pandas_common.h"

namespace quor::builders {
namespace nb = nanobind;

[[noreturn]] void dataset_error(const std::string &message);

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

}  // namespace quor::builders
