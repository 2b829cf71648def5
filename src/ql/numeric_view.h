// Read-only views of numeric buffers (numpy arrays and anything else that
// exports the buffer protocol), for native loops over values without copies.
//
//     ql::NumericView v(np_array);
//     if (v.valid() && v.ndim() == 1)
//         v.visit([&](auto col) { for (Py_ssize_t i = 0; i < col.size; ++i) use(col[i]); });
//
// Elements are read through a strided accessor typed by the buffer's own
// element type (double, float, int64_t, ..., bool as uint8_t), so a generic
// lambda sees the values exactly as numpy stores them. Big-endian and
// non-numeric buffers (objects, strings, datetimes) give an invalid view:
// callers then take their numpy or pandas route.
#pragma once
#include "ql/pch.h"
#include <cstring>

namespace ql {

enum class NumKind { None, F64, F32, I64, I32, I16, I8, U64, U32, U16, U8, Bool };

inline bool is_float_kind(NumKind k) { return k == NumKind::F64 || k == NumKind::F32; }

template <typename T>
struct Strided {
    using value_type = T;
    const char *base;
    Py_ssize_t stride;
    Py_ssize_t size;
    T operator[](Py_ssize_t i) const {
        T v;
        std::memcpy(&v, base + i * stride, sizeof(T));
        return v;
    }
};

class NumericView {
public:
    explicit NumericView(nanobind::handle obj) {
        if (!obj.is_valid() || PyObject_GetBuffer(obj.ptr(), &buf_, PyBUF_RECORDS_RO) < 0) {
            PyErr_Clear();
            return;
        }
        held_ = true;
        kind_ = kind_of(buf_.format ? buf_.format : "B", buf_.itemsize);
        if (buf_.ndim < 1 || buf_.ndim > 2) kind_ = NumKind::None;
    }
    ~NumericView() {
        if (held_) PyBuffer_Release(&buf_);
    }
    NumericView(const NumericView &) = delete;
    NumericView &operator=(const NumericView &) = delete;

    bool valid() const { return kind_ != NumKind::None; }
    NumKind kind() const { return kind_; }
    int ndim() const { return buf_.ndim; }
    Py_ssize_t rows() const { return buf_.shape[0]; }
    Py_ssize_t cols() const { return buf_.ndim == 2 ? buf_.shape[1] : 1; }

    // Column `col` (the whole array when 1-D) read as T: for a caller that
    // has checked that kind() is T's.
    template <typename T>
    Strided<T> as(Py_ssize_t col = 0) const {
        const char *base = static_cast<const char *>(buf_.buf) + (buf_.ndim == 2 ? col * buf_.strides[1] : 0);
        return Strided<T>{base, buf_.strides[0], buf_.shape[0]};
    }

    // Calls f(Strided<T>) for column `col` (the whole array when 1-D).
    template <typename F>
    void visit(F &&f, Py_ssize_t col = 0) const {
        switch (kind_) {
            case NumKind::F64: f(as<double>(col)); break;
            case NumKind::F32: f(as<float>(col)); break;
            case NumKind::I64: f(as<int64_t>(col)); break;
            case NumKind::I32: f(as<int32_t>(col)); break;
            case NumKind::I16: f(as<int16_t>(col)); break;
            case NumKind::I8: f(as<int8_t>(col)); break;
            case NumKind::U64: f(as<uint64_t>(col)); break;
            case NumKind::U32: f(as<uint32_t>(col)); break;
            case NumKind::U16: f(as<uint16_t>(col)); break;
            case NumKind::U8:
            case NumKind::Bool: f(as<uint8_t>(col)); break;
            case NumKind::None: break;
        }
    }

private:
    static NumKind kind_of(const char *fmt, Py_ssize_t size) {
        if (*fmt == '<' || *fmt == '=' || *fmt == '@') ++fmt;
        else if (*fmt == '>' || *fmt == '!') return NumKind::None;
        if (fmt[0] == '\0' || fmt[1] != '\0') return NumKind::None;
        const char c = fmt[0];
        if (c == 'd' && size == 8) return NumKind::F64;
        if (c == 'f' && size == 4) return NumKind::F32;
        if (c == '?' && size == 1) return NumKind::Bool;
        if (std::strchr("bhilq", c)) {
            switch (size) {
                case 8: return NumKind::I64;
                case 4: return NumKind::I32;
                case 2: return NumKind::I16;
                case 1: return NumKind::I8;
            }
        }
        if (std::strchr("BHILQ", c)) {
            switch (size) {
                case 8: return NumKind::U64;
                case 4: return NumKind::U32;
                case 2: return NumKind::U16;
                case 1: return NumKind::U8;
            }
        }
        return NumKind::None;
    }

    Py_buffer buf_{};
    bool held_ = false;
    NumKind kind_ = NumKind::None;
};

}  // namespace ql
