// A double's text as Python's repr() writes it: the shortest digits that read
// back as the same double (the nearest such digits; ties to even), positional
// for decimal exponents -4..15 with ".0" on whole numbers, otherwise
// d.ddde+XX with at least two exponent digits; "nan", "inf", "-inf", "-0.0".
//
// The dataset checksum renders every cell of a table this way, so the
// shortest digits come from Dragonbox (the fmt library's header-only build:
// Debian's libfmt-dev is needed to build the module, nothing at run time) and
// are laid out in registers. Only the checksum's source includes this file.
#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#ifndef FMT_HEADER_ONLY
#define FMT_HEADER_ONLY
#endif
#define FMT_USE_FULL_CACHE_DRAGONBOX 1  // the full table of powers: no recovery step per value
#include <fmt/format.h>

namespace quor::datasets {
namespace float_text_detail {

constexpr uint64_t kPow10[18] = {1ull,
                                 10ull,
                                 100ull,
                                 1000ull,
                                 10000ull,
                                 100000ull,
                                 1000000ull,
                                 10000000ull,
                                 100000000ull,
                                 1000000000ull,
                                 10000000000ull,
                                 100000000000ull,
                                 1000000000000ull,
                                 10000000000000ull,
                                 100000000000000ull,
                                 1000000000000000ull,
                                 10000000000000000ull,
                                 100000000000000000ull};

// Decimal digits of 0 < v < 10^17: from its bit length (log10(2) ~ 1233 / 4096), one compare.
inline int digit_count(uint64_t v) {
    const int guess = ((64 - __builtin_clzll(v)) * 1233) >> 12;
    return guess + (v >= kPow10[guess]);
}

// The eight digit characters of v < 10^8 (leading zeros kept) as the bytes of
// one word, first digit lowest, worked out in registers: the halves, then the
// pairs, then the digits, each step on every part at once. Writing the digits
// to memory one pair at a time and reading them back as a block stalls the
// store-to-load path; a word is stored whole.
inline __attribute__((always_inline)) uint64_t eight_digits(uint32_t v) {
    const uint64_t halves = uint64_t(v / 10000) | (uint64_t(v % 10000) << 32);
    const uint64_t hundreds = ((halves * 5243) >> 19) & 0x0000007F0000007Full;  // w / 100, w < 10^4
    const uint64_t pairs = hundreds | ((halves - 100 * hundreds) << 16);
    const uint64_t tens = ((pairs * 103) >> 10) & 0x000F000F000F000Full;  // u / 10, u < 100
    return (tens | ((pairs - 10 * tens) << 8)) | 0x3030303030303030ull;
}

inline void store8(char *out, uint64_t v) { std::memcpy(out, &v, 8); }
inline void store16(char *out, unsigned __int128 v) { std::memcpy(out, &v, 16); }

}  // namespace float_text_detail

// Room enough for any double's text ("-2.2250738585072014e-308" is 24 bytes)
// and for the whole words the layout stores past its end.
constexpr std::size_t kFloatTextMax = 32;

// Writes the text of `x` at `out` (at least kFloatTextMax bytes free) and
// returns the end of what it wrote.
inline char *float_text(double x, char *out) {
    using namespace float_text_detail;
    if (std::isnan(x)) {
        std::memcpy(out, "nan", 3);
        return out + 3;
    }
    if (std::signbit(x)) *out++ = '-';
    if (std::isinf(x)) {
        std::memcpy(out, "inf", 3);
        return out + 3;
    }
    if (x == 0) {
        std::memcpy(out, "0.0", 3);
        return out + 3;
    }
    // value = significand x 10^exponent, the significand without trailing zeros
    const auto dec = fmt::detail::dragonbox::to_decimal(std::fabs(x));
    const int n = digit_count(dec.significand);
    const int e = dec.exponent + n - 1;  // exponent of the first digit
    // The digits padded with '0's to seventeen: the first apart, the other
    // sixteen as the bytes of a 128-bit word (their first lowest).
    const uint64_t full = dec.significand * kPow10[17 - n];
    const uint64_t rest = full % 10000000000000000ull;
    const char lead = char('0' + full / 10000000000000000ull);
    const unsigned __int128 tail =
        eight_digits(uint32_t(rest / 100000000)) | (unsigned __int128)eight_digits(uint32_t(rest % 100000000)) << 64;
    if (e >= 16 || e < -4) {
        *out++ = lead;
        if (n > 1) {
            *out++ = '.';
            store16(out, tail);
            out += n - 1;
        }
        *out++ = 'e';
        *out++ = e < 0 ? '-' : '+';
        int a = e < 0 ? -e : e;
        if (a >= 100) {
            *out++ = char('0' + a / 100);
            a %= 100;
        }
        *out++ = char('0' + a / 10);
        *out++ = char('0' + a % 10);
        return out;
    }
    if (e < 0) {
        store8(out, 0x3030303030302E30ull);  // "0.000000": the point and any zeros before the digits
        out += 1 - e;
        *out++ = lead;
        store16(out, tail);
        return out + (n - 1);
    }
    // The point goes after e of the sixteen; a whole number shows the first padding '0' after it.
    *out++ = lead;
    const int before = e * 8;
    const unsigned __int128 low = before ? (((unsigned __int128)1 << before) - 1) : 0;
    store16(out, (tail & low) | ((tail & ~low) << 8) | ((unsigned __int128)'.' << before));
    out[16] = char(tail >> 120);
    return out + (n - 1 > e ? n : e + 2);
}

}  // namespace quor::datasets
