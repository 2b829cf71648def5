// Numpy arrays that take ownership of a C++ vector's memory (no copy).
#pragma once
#include "ql/pch.h"

#include <nanobind/ndarray.h>
#include <vector>

namespace ql {

template <typename T>
nb::object to_numpy(std::vector<T> &&v) {
    auto *owned = new std::vector<T>(std::move(v));
    nb::capsule owner(owned, [](void *p) noexcept { delete static_cast<std::vector<T> *>(p); });
    size_t shape[1] = {owned->size()};
    return nb::cast(nb::ndarray<nb::numpy, T, nb::ndim<1>>(owned->data(), 1, shape, owner));
}
// Bytes as a numpy bool array (std::vector<bool> is bit-packed, so masks travel as uint8_t; columns.cpp).
nb::object to_numpy_bool(std::vector<uint8_t> &&v);

}  // namespace ql
