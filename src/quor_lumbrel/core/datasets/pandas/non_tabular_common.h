// Helpers shared by the pandas recommender, embeddings and time-series
// datasets: the content hash of a frame, the comparison of a column and the dataset id.
#pragma once
#include "quor_lumbrel/core/datasets/pandas/pandas_common.h"
#include "ql/raise.h"

namespace quor::datasets {

// hash_pandas_df of the dataset utilities (an int below 2**128).
inline nb::object frame_hash(nb::handle frame) {
    return quor::datasets::shared.hash_pandas_df()(frame);
}

// `values == other`, elementwise for a column.
inline nb::object equal_to(nb::handle values, nb::handle other) {
    PyObject *r = PyObject_RichCompare(values.ptr(), other.ptr(), Py_EQ);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

using ql::raise_from;

// "dataset_" and the first eight characters of a checksum text.
inline nb::object dataset_id(nb::handle checksum) {
    std::string text = nb::cast<std::string>(checksum);
    return nb::str(("dataset_" + text.substr(0, 8)).c_str());
}

}  // namespace quor::datasets
