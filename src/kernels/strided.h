// Typed values at a byte stride: what a kernel reads when its caller's
// buffer need not be contiguous nor aligned (a numpy column of a 2-d array,
// a sliced view). Any type with size() and operator[] of the same meaning
// serves the kernels that are templates over their input.
#pragma once
#include <cstddef>
#include <cstring>

namespace quor::kernels {

template <typename T>
struct Strided {
    const char *base = nullptr;
    std::ptrdiff_t stride = sizeof(T);
    std::ptrdiff_t n = 0;
    T operator[](std::ptrdiff_t i) const {
        T v;
        std::memcpy(&v, base + i * stride, sizeof(T));
        return v;
    }
    std::ptrdiff_t size() const { return n; }
};

template <typename T>
Strided<T> contiguous(const T *data, std::ptrdiff_t n) {
    return Strided<T>{reinterpret_cast<const char *>(data), std::ptrdiff_t(sizeof(T)), n};
}

}  // namespace quor::kernels
