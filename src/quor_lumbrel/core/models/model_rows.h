// The rows the library hands a user's model. A model fitted on a frame with
// named columns may have been fitted on some of a dataset's columns only, or
// may select its columns by name (a column transformer does), while the
// library's steps hold rows as frames in some places and as arrays in others.
// Every place that asks a model for predictions goes through here, so the
// model always gets a frame of the columns it was fitted with, in their order
// (models/model.cpp: the model wrapper does the same for its own calls).
#pragma once
#include "ql/pch.h"

namespace quor::models {
namespace nb = nanobind;

// `X` as `model` (a model wrapper or a bare estimator) reads it: a frame
// holding the model's columns gives those, in its order; a two-dimensional
// array gives them too when `columns` names the array's columns (or when it
// is exactly as wide as the model's own list). A model fitted without column
// names, and rows that lack one of the model's columns, get `X` as it is.
nb::object rows_for(nb::handle model, nb::handle X, nb::handle columns = nb::handle());

// `model.predict` of those rows.
nb::object predict(nb::handle model, nb::handle X, nb::handle columns = nb::handle());

}  // namespace quor::models
