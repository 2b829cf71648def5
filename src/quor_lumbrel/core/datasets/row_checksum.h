// Native dataset checksum: each row's values rendered as Python's str would
// render them, joined by "|", MD5-digested, read as a 128-bit integer and
// summed modulo 2^128. The rendering must match, byte for byte, what a
// row-wise pandas apply hands to str(): the frame's common dtype decides how
// every value reads (ints of an int/float frame read as floats, an object
// column keeps each value's own kind). The checksum keys stored profiles, so
// this is a stored format.
#pragma once
#include "ql/pch.h"
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace quor::checksum {
namespace nb = nanobind;

// ---- MD5 (RFC 1321) -----------------------------------------------------------

class Md5 {
public:
    // Digest of `len` bytes as the unsigned big-endian 128-bit number of its hex text.
    static unsigned __int128 digest(const uint8_t *msg, size_t len) {
        uint32_t h[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
        size_t full = len / 64;
        for (size_t b = 0; b < full; ++b) block(h, msg + 64 * b);
        uint8_t tail[128] = {0};
        size_t rest = len - full * 64;
        std::memcpy(tail, msg + full * 64, rest);
        tail[rest] = 0x80;
        size_t tail_len = rest + 1 + 8 <= 64 ? 64 : 128;
        uint64_t bits = (uint64_t)len * 8;
        for (int i = 0; i < 8; ++i) tail[tail_len - 8 + i] = (uint8_t)(bits >> (8 * i));
        block(h, tail);
        if (tail_len == 128) block(h, tail + 64);
        unsigned __int128 v = 0;
        for (int i = 0; i < 4; ++i)
            for (int byte = 0; byte < 4; ++byte) v = (v << 8) | ((h[i] >> (8 * byte)) & 0xffu);
        return v;
    }

private:
    static uint32_t rotl(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }
    static void block(uint32_t h[4], const uint8_t *p) {
        static constexpr uint32_t K[64] = {
            0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
            0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
            0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
            0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
            0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
            0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
            0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
            0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
        static constexpr int R[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                      5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                      4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                      6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
        uint32_t w[16];
        for (int i = 0; i < 16; ++i)
            w[i] = (uint32_t)p[4 * i] | ((uint32_t)p[4 * i + 1] << 8) | ((uint32_t)p[4 * i + 2] << 16) |
                   ((uint32_t)p[4 * i + 3] << 24);
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
        for (int i = 0; i < 64; ++i) {
            uint32_t f;
            int g;
            if (i < 16) { f = (b & c) | (~b & d); g = i; }
            else if (i < 32) { f = (d & b) | (~d & c); g = (5 * i + 1) % 16; }
            else if (i < 48) { f = b ^ c ^ d; g = (3 * i + 5) % 16; }
            else { f = c ^ (b | ~d); g = (7 * i) % 16; }
            uint32_t tmp = d;
            d = c;
            c = b;
            b = b + rotl(a + f + K[i] + w[g], R[i]);
            a = tmp;
        }
        h[0] += a; h[1] += b; h[2] += c; h[3] += d;
    }
};

// ---- value texts as Python's str() gives them ----------------------------------

inline void append_int(std::string &out, long long v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}
inline void append_uint(std::string &out, unsigned long long v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// repr(float): the shortest round-tripping digits, positional for decimal
// exponents -4..15 (with ".0" for whole numbers), else d.ddde+XX.
inline void append_double(std::string &out, double x) {
    if (std::isnan(x)) { out += "nan"; return; }
    if (std::isinf(x)) { out += x < 0 ? "-inf" : "inf"; return; }
    char buf[40];
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    const char *p = buf, *end = r.ptr;
    if (*p == '-') { out += '-'; ++p; }
    char digits[24];
    int nd = 0;
    for (; p < end && *p != 'e'; ++p)
        if (*p != '.') digits[nd++] = *p;
    int exp = 0;
    std::from_chars(p + 1 + (p[1] == '+'), end, exp);
    if (exp >= -4 && exp < 16) {
        if (exp >= 0) {
            for (int i = 0; i <= exp; ++i) out += i < nd ? digits[i] : '0';
            out += '.';
            if (nd > exp + 1) out.append(digits + exp + 1, nd - exp - 1);
            else out += '0';
        } else {
            out += "0.";
            out.append(-exp - 1, '0');
            out.append(digits, nd);
        }
    } else {
        out += digits[0];
        if (nd > 1) { out += '.'; out.append(digits + 1, nd - 1); }
        out += 'e';
        out += exp < 0 ? '-' : '+';
        if (std::abs(exp) < 10) out += '0';
        append_int(out, std::abs(exp));
    }
}

// str() of any object, with the common exact types rendered without a call.
inline void append_object(std::string &out, PyObject *o) {
    if (PyUnicode_CheckExact(o)) {
        Py_ssize_t n;
        const char *s = PyUnicode_AsUTF8AndSize(o, &n);
        if (!s) throw nb::python_error();
        out.append(s, n);
        return;
    }
    if (PyFloat_CheckExact(o)) { append_double(out, PyFloat_AS_DOUBLE(o)); return; }
    if (PyLong_CheckExact(o)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (!overflow) {
            if (v == -1 && PyErr_Occurred()) throw nb::python_error();
            append_int(out, v);
            return;
        }
    }
    if (o == Py_True) { out += "True"; return; }
    if (o == Py_False) { out += "False"; return; }
    if (o == Py_None) { out += "None"; return; }
    PyObject *s = PyObject_Str(o);
    if (!s) throw nb::python_error();
    Py_ssize_t n;
    const char *text = PyUnicode_AsUTF8AndSize(s, &n);
    if (!text) {
        Py_DECREF(s);
        throw nb::python_error();
    }
    out.append(text, n);
    Py_DECREF(s);
}

// days since 1970-01-01 -> civil date (proleptic Gregorian).
inline void civil_from_days(long long z, long long &y, unsigned &m, unsigned &d) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = (unsigned)(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = (long long)yoe + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

inline void append_padded(std::string &out, long long v, int width) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    for (int i = (int)(r.ptr - buf); i < width; ++i) out += '0';
    out.append(buf, r.ptr);
}

// str(pd.Timestamp) of a naive datetime64 value counted in units of 10^-9 *
// `ns_per_unit` seconds: "YYYY-MM-DD HH:MM:SS", then ".ffffff" when there are
// microseconds and three more digits when there are nanoseconds. Years
// outside 1..9999 are left to the caller (returns false).
inline bool append_timestamp(std::string &out, int64_t value, int64_t ns_per_unit) {
    if (value == INT64_MIN) { out += "NaT"; return true; }
    const int64_t units_per_sec = 1000000000 / ns_per_unit;
    int64_t secs = value / units_per_sec, frac = value % units_per_sec;
    if (frac < 0) { frac += units_per_sec; --secs; }
    const int64_t ns = frac * ns_per_unit;
    long long days = secs / 86400, sod = secs % 86400;
    if (sod < 0) { sod += 86400; --days; }
    long long y;
    unsigned mo, d;
    civil_from_days(days, y, mo, d);
    if (y < 1 || y > 9999) return false;
    append_padded(out, y, 4);
    out += '-'; append_padded(out, mo, 2);
    out += '-'; append_padded(out, d, 2);
    out += ' '; append_padded(out, sod / 3600, 2);
    out += ':'; append_padded(out, (sod / 60) % 60, 2);
    out += ':'; append_padded(out, sod % 60, 2);
    if (ns) {
        out += '.';
        append_padded(out, ns / 1000, 6);
        if (ns % 1000) append_padded(out, ns % 1000, 3);
    }
    return true;
}

}  // namespace quor::checksum
