// Typed read-only views over numpy arrays and pandas columns.
//
// The hot loops of checksums, masks, histograms, measures and tree splits read
// column buffers directly instead of one Python object per cell:
//
//     ql::Column c = ql::column(series);          // GIL held: reads the buffers
//     double total = 0;
//     {
//         nb::gil_scoped_release nogil;           // loops touch no Python object
//         ql::dispatch(c, [&](auto values) {      // values: ql::Strided<T>, T by dtype
//             for (Py_ssize_t i = 0; i < values.size(); ++i)
//                 if (!c.missing(i)) total += double(values[i]);
//         });
//     }
//     return ql::to_numpy(std::move(result));     // numpy array owning C++ memory
//
// What a column is made of, by input:
//   numpy float/int/uint/bool            the array's buffer (strided, no copy)
//   numpy datetime64/timedelta64         the same buffer read as int64, NaT missing
//   pandas numpy-backed columns          the backing array (no copy)
//   pandas datetime/timedelta (tz too)   the int64 view of the backing array (no copy)
//   pandas nullable Int/Float/boolean    the data buffer and the mask (no copy)
//   pandas categorical                   the codes (no copy), -1 missing, categories kept
//   pandas Arrow-backed strings          the Arrow buffers through the C stream interface
//   object columns                       the cell pointers; all-str columns read as text
// Missing values (NaN, None, pandas NA, NaT, Arrow nulls, masked cells) answer missing(i).
// A Column keeps its sources alive; create and destroy it with the GIL held.
#pragma once
#include "ql/pch.h"
#include "ql/missing_cells.h"
#include "ql/owned_numpy.h"
#include <nanobind/ndarray.h>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

namespace ql {
namespace nb = nanobind;

enum class ColKind : uint8_t { Float, Int, UInt, Bool, DateTime, TimeDelta, String, Object, Category };
const char *kind_name(ColKind k);

// Fixed-width values at a byte stride (numpy arrays need not be contiguous nor aligned).
template <typename T>
struct Strided {
    const char *base = nullptr;
    Py_ssize_t stride = sizeof(T);
    Py_ssize_t n = 0;
    T operator[](Py_ssize_t i) const {
        T v;
        std::memcpy(&v, base + i * stride, sizeof(T));
        return v;
    }
    Py_ssize_t size() const { return n; }
};

namespace detail {
struct Holder;  // keeps buffers, Arrow arrays and source objects alive
// One Arrow chunk of a string column.
struct TextChunk {
    Py_ssize_t start = 0, length = 0;  // global position of the chunk's first row, rows
    int64_t offset = 0;                // the Arrow array's own offset
    const uint8_t *validity = nullptr; // null: no nulls
    const void *offsets = nullptr;     // int32/int64 offsets, or 16-byte views for string views
    bool large = false;
    bool views = false;                // Arrow string view: short strings inline, long ones in data buffers
    const char *chars = nullptr;
    const void *const *data = nullptr; // string views: the variadic data buffers

    // Row j of the Arrow array (the array's offset included).
    bool valid(int64_t j) const { return !validity || ((validity[j >> 3] >> (j & 7)) & 1); }
    std::string_view at(int64_t j) const {
        if (views) {
            const char *v = static_cast<const char *>(offsets) + 16 * j;
            int32_t len, buffer, start;
            std::memcpy(&len, v, 4);
            if (len <= 12) return std::string_view(v + 4, size_t(len));
            std::memcpy(&buffer, v + 8, 4);
            std::memcpy(&start, v + 12, 4);
            return std::string_view(static_cast<const char *>(data[buffer]) + start, size_t(len));
        }
        int64_t lo, hi;
        if (large) {
            auto *o = static_cast<const int64_t *>(offsets);
            lo = o[j], hi = o[j + 1];
        } else {
            auto *o = static_cast<const int32_t *>(offsets);
            lo = o[j], hi = o[j + 1];
        }
        return std::string_view(chars + lo, size_t(hi - lo));
    }
};
}  // namespace detail

class Column {
public:
    ColKind kind = ColKind::Object;
    Py_ssize_t n = 0;
    char code = 'O';          // numpy kind character of the values: f i u b O
    int itemsize = 0;
    std::string unit;         // datetime/timedelta unit ("ns", "us", ...)
    nb::object tz;            // time zone of tz-aware datetimes, else None
    nb::object categories;    // categorical: the categories (pandas Index)
    nb::object dtype;         // the source's dtype as Python sees it

    Py_ssize_t size() const { return n; }
    // Start of the fixed-width values (codes for categoricals), null for text/object columns.
    const void *data() const { return base_; }
    Py_ssize_t stride() const { return stride_; }

    template <typename T>
    Strided<T> values() const {
        return Strided<T>{base_, stride_, n};
    }

    bool missing(Py_ssize_t i) const {
        if (mask_) return mask_[i * mask_stride_] != 0;
        switch (kind) {
        case ColKind::Float:
            if (itemsize == 8) { double v = values<double>()[i]; return v != v; }
            if (itemsize == 4) { float v = values<float>()[i]; return v != v; }
            return false;
        case ColKind::DateTime:
        case ColKind::TimeDelta: return values<int64_t>()[i] == INT64_MIN;
        case ColKind::Category: return category_code(i) < 0;
        case ColKind::String: return text_missing(i);
        default: return false;
        }
    }
    bool has_missing_mask() const { return mask_ != nullptr; }
    // Byte i of the missing mask of masked and object columns (1 = missing).
    const uint8_t *mask_data() const { return mask_; }
    Py_ssize_t mask_stride() const { return mask_stride_; }

    // Categorical code of row i (-1 when missing).
    int64_t category_code(Py_ssize_t i) const {
        switch (itemsize) {
        case 1: return values<int8_t>()[i];
        case 2: return values<int16_t>()[i];
        case 4: return values<int32_t>()[i];
        default: return values<int64_t>()[i];
        }
    }

    // Text of row i of a String column (UTF-8; empty when missing). Needs no GIL.
    std::string_view text(Py_ssize_t i) const;
    bool text_missing(Py_ssize_t i) const;
    // Calls f(i, text) for every present row of a String column, chunk by chunk. Needs no GIL.
    template <typename F>
    void for_each_text(F &&f) const {
        if (chunks_.empty()) {
            for (Py_ssize_t i = 0; i < n && !cells_.empty(); ++i)
                if (!mask_ || !mask_[i * mask_stride_]) f(i, cells_[size_t(i)]);
            return;
        }
        for (const detail::TextChunk &c : chunks_)
            for (Py_ssize_t r = 0; r < c.length; ++r)
                if (c.valid(r + c.offset)) f(c.start + r, c.at(r + c.offset));
    }
    // Borrowed cell of an Object or object-backed String column (GIL needed to use it).
    PyObject *object(Py_ssize_t i) const { return objects_ ? objects_[i] : nullptr; }
    // Whether the text comes from Arrow buffers rather than str objects.
    bool arrow_backed() const { return !chunks_.empty() || (kind == ColKind::String && !objects_); }

    // The missing mask as bytes (1 = missing); computed without the GIL.
    std::vector<uint8_t> mask_bytes() const;

private:
    friend Column column(nb::handle obj);
    friend struct ColumnBuilder;
    const char *base_ = nullptr;
    Py_ssize_t stride_ = 0;
    const uint8_t *mask_ = nullptr;
    Py_ssize_t mask_stride_ = 1;
    PyObject **objects_ = nullptr;
    std::vector<std::string_view> cells_;    // object-backed text
    std::vector<uint8_t> own_mask_;
    std::vector<detail::TextChunk> chunks_;  // Arrow-backed text
    std::shared_ptr<detail::Holder> hold_;
    // The Arrow chunk holding row i (chunks are few and ordered).
    const detail::TextChunk &chunk_of(Py_ssize_t i) const {
        auto it = std::upper_bound(chunks_.begin(), chunks_.end(), i,
                                   [](Py_ssize_t row, const detail::TextChunk &c) { return row < c.start; });
        return *(it - 1);
    }
};

// A view over a numpy array, pandas Series/Index, pandas extension array or
// any object exporting the Arrow C stream/array interface. Raises TypeError
// for inputs it cannot read (multi-dimensional arrays, ...).
Column column(nb::handle obj);

// Calls f(Strided<T>) with T chosen by the column's dtype: double, float,
// int8..int64, uint8..uint64, bool; datetimes and timedeltas as int64,
// categoricals as their integer codes. Text and object columns raise TypeError.
template <typename F>
decltype(auto) dispatch(const Column &c, F &&f) {
    switch (c.code) {
    case 'f':
        if (c.itemsize == 8) return f(c.values<double>());
        if (c.itemsize == 4) return f(c.values<float>());
        break;
    case 'i':
        switch (c.itemsize) {
        case 1: return f(c.values<int8_t>());
        case 2: return f(c.values<int16_t>());
        case 4: return f(c.values<int32_t>());
        case 8: return f(c.values<int64_t>());
        }
        break;
    case 'u':
        switch (c.itemsize) {
        case 1: return f(c.values<uint8_t>());
        case 2: return f(c.values<uint16_t>());
        case 4: return f(c.values<uint32_t>());
        case 8: return f(c.values<uint64_t>());
        }
        break;
    case 'b': return f(c.values<bool>());
    }
    throw nb::type_error("the column holds no fixed-width numbers");
}

// Calls f(i, value) for every present row of a fixed-width column, with the
// test for missing values chosen once per column rather than once per row.
template <typename F>
void for_each_present(const Column &c, F &&f) {
    dispatch(c, [&](auto v) {
        using T = decltype(v[0]);
        const Py_ssize_t n = v.size();
        if (const uint8_t *m = c.mask_data()) {
            const Py_ssize_t ms = c.mask_stride();
            for (Py_ssize_t i = 0; i < n; ++i)
                if (!m[i * ms]) f(i, v[i]);
        } else if constexpr (std::is_floating_point_v<T>) {
            for (Py_ssize_t i = 0; i < n; ++i) {
                T x = v[i];
                if (x == x) f(i, x);
            }
        } else if constexpr (std::is_signed_v<T>) {
            // NaT is the smallest int64; a missing category code is -1
            const T none = c.kind == ColKind::Category ? T(-1)
                           : (c.kind == ColKind::DateTime || c.kind == ColKind::TimeDelta) ? std::numeric_limits<T>::min()
                                                                                           : T(0);
            if (none == T(0)) {
                for (Py_ssize_t i = 0; i < n; ++i) f(i, v[i]);
            } else if (c.kind == ColKind::Category) {
                for (Py_ssize_t i = 0; i < n; ++i) {
                    T x = v[i];
                    if (x >= 0) f(i, x);
                }
            } else {
                for (Py_ssize_t i = 0; i < n; ++i) {
                    T x = v[i];
                    if (x != none) f(i, x);
                }
            }
        } else {
            for (Py_ssize_t i = 0; i < n; ++i) f(i, v[i]);
        }
    });
}


}  // namespace ql
