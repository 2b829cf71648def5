// Helpers shared by the pandas recommender, embeddings and time-series
// datasets: the content hash of a frame and exceptions chained to their cause.
#pragma once
#include "quor_lumbrel/core/datasets/pandas/pandas_common.h"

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

// `raise type(message) from cause`.
[[noreturn]] inline void raise_from(PyObject *type, const std::string &message, nb::handle cause) {
    nb::object exc = nb::borrow(type)(nb::str(message.c_str(), message.size()));
    PyException_SetCause(exc.ptr(), nb::borrow(cause).release().ptr());
    PyException_SetContext(exc.ptr(), nb::borrow(cause).release().ptr());
    PyErr_SetObject(type, exc.ptr());
    throw nb::python_error();
}

// "dataset_" and the first eight characters of a checksum text.
inline nb::object dataset_id(nb::handle checksum) {
    std::string text = nb::cast<std::string>(checksum);
    return nb::str(("dataset_" + text.substr(0, 8)).c_str());
}

}  // namespace quor::datasets
