// Native dataset checksum: each row's values rendered as Python's str would
// render them, joined by "|", MD5-digested, read as a 128-bit integer and
// summed modulo 2^128. The rendering must match, byte for byte, what a
// row-wise pandas apply hands to str(): the frame's common dtype decides how
// every value reads (ints of an int/float frame read as floats, an object
// column keeps each value's own kind). The checksum keys stored profiles, so
// this is a stored format.
#pragma once
#include "ql/pch.h"
#include "quor_lumbrel/core/datasets/float_text.h"
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <string_view>
#include <string>
#include <vector>

namespace quor::datasets {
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
        uint32_t w[16];
        for (int i = 0; i < 16; ++i)
            w[i] = (uint32_t)p[4 * i] | ((uint32_t)p[4 * i + 1] << 8) | ((uint32_t)p[4 * i + 2] << 16) |
                   ((uint32_t)p[4 * i + 3] << 24);
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
#define QL_MD5_STEP(f, a, b, c, d, x, t, s) a = b + rotl(a + f(b, c, d) + x + t, s)
#define QL_MD5_F(x, y, z) (z ^ (x & (y ^ z)))
#define QL_MD5_G(x, y, z) (y ^ (z & (x ^ y)))
#define QL_MD5_H(x, y, z) (x ^ y ^ z)
#define QL_MD5_I(x, y, z) (y ^ (x | ~z))
        QL_MD5_STEP(QL_MD5_F, a, b, c, d, w[0], 0xd76aa478, 7);
        QL_MD5_STEP(QL_MD5_F, d, a, b, c, w[1], 0xe8c7b756, 12);
        QL_MD5_STEP(QL_MD5_F, c, d, a, b, w[2], 0x242070db, 17);
        QL_MD5_STEP(QL_MD5_F, b, c, d, a, w[3], 0xc1bdceee, 22);
        QL_MD5_STEP(QL_MD5_F, a, b, c, d, w[4], 0xf57c0faf, 7);
        QL_MD5_STEP(QL_MD5_F, d, a, b, c, w[5], 0x4787c62a, 12);
        QL_MD5_STEP(QL_MD5_F, c, d, a, b, w[6], 0xa8304613, 17);
        QL_MD5_STEP(QL_MD5_F, b, c, d, a, w[7], 0xfd469501, 22);
        QL_MD5_STEP(QL_MD5_F, a, b, c, d, w[8], 0x698098d8, 7);
        QL_MD5_STEP(QL_MD5_F, d, a, b, c, w[9], 0x8b44f7af, 12);
        QL_MD5_STEP(QL_MD5_F, c, d, a, b, w[10], 0xffff5bb1, 17);
        QL_MD5_STEP(QL_MD5_F, b, c, d, a, w[11], 0x895cd7be, 22);
        QL_MD5_STEP(QL_MD5_F, a, b, c, d, w[12], 0x6b901122, 7);
        QL_MD5_STEP(QL_MD5_F, d, a, b, c, w[13], 0xfd987193, 12);
        QL_MD5_STEP(QL_MD5_F, c, d, a, b, w[14], 0xa679438e, 17);
        QL_MD5_STEP(QL_MD5_F, b, c, d, a, w[15], 0x49b40821, 22);
        QL_MD5_STEP(QL_MD5_G, a, b, c, d, w[1], 0xf61e2562, 5);
        QL_MD5_STEP(QL_MD5_G, d, a, b, c, w[6], 0xc040b340, 9);
        QL_MD5_STEP(QL_MD5_G, c, d, a, b, w[11], 0x265e5a51, 14);
        QL_MD5_STEP(QL_MD5_G, b, c, d, a, w[0], 0xe9b6c7aa, 20);
        QL_MD5_STEP(QL_MD5_G, a, b, c, d, w[5], 0xd62f105d, 5);
        QL_MD5_STEP(QL_MD5_G, d, a, b, c, w[10], 0x02441453, 9);
        QL_MD5_STEP(QL_MD5_G, c, d, a, b, w[15], 0xd8a1e681, 14);
        QL_MD5_STEP(QL_MD5_G, b, c, d, a, w[4], 0xe7d3fbc8, 20);
        QL_MD5_STEP(QL_MD5_G, a, b, c, d, w[9], 0x21e1cde6, 5);
        QL_MD5_STEP(QL_MD5_G, d, a, b, c, w[14], 0xc33707d6, 9);
        QL_MD5_STEP(QL_MD5_G, c, d, a, b, w[3], 0xf4d50d87, 14);
        QL_MD5_STEP(QL_MD5_G, b, c, d, a, w[8], 0x455a14ed, 20);
        QL_MD5_STEP(QL_MD5_G, a, b, c, d, w[13], 0xa9e3e905, 5);
        QL_MD5_STEP(QL_MD5_G, d, a, b, c, w[2], 0xfcefa3f8, 9);
        QL_MD5_STEP(QL_MD5_G, c, d, a, b, w[7], 0x676f02d9, 14);
        QL_MD5_STEP(QL_MD5_G, b, c, d, a, w[12], 0x8d2a4c8a, 20);
        QL_MD5_STEP(QL_MD5_H, a, b, c, d, w[5], 0xfffa3942, 4);
        QL_MD5_STEP(QL_MD5_H, d, a, b, c, w[8], 0x8771f681, 11);
        QL_MD5_STEP(QL_MD5_H, c, d, a, b, w[11], 0x6d9d6122, 16);
        QL_MD5_STEP(QL_MD5_H, b, c, d, a, w[14], 0xfde5380c, 23);
        QL_MD5_STEP(QL_MD5_H, a, b, c, d, w[1], 0xa4beea44, 4);
        QL_MD5_STEP(QL_MD5_H, d, a, b, c, w[4], 0x4bdecfa9, 11);
        QL_MD5_STEP(QL_MD5_H, c, d, a, b, w[7], 0xf6bb4b60, 16);
        QL_MD5_STEP(QL_MD5_H, b, c, d, a, w[10], 0xbebfbc70, 23);
        QL_MD5_STEP(QL_MD5_H, a, b, c, d, w[13], 0x289b7ec6, 4);
        QL_MD5_STEP(QL_MD5_H, d, a, b, c, w[0], 0xeaa127fa, 11);
        QL_MD5_STEP(QL_MD5_H, c, d, a, b, w[3], 0xd4ef3085, 16);
        QL_MD5_STEP(QL_MD5_H, b, c, d, a, w[6], 0x04881d05, 23);
        QL_MD5_STEP(QL_MD5_H, a, b, c, d, w[9], 0xd9d4d039, 4);
        QL_MD5_STEP(QL_MD5_H, d, a, b, c, w[12], 0xe6db99e5, 11);
        QL_MD5_STEP(QL_MD5_H, c, d, a, b, w[15], 0x1fa27cf8, 16);
        QL_MD5_STEP(QL_MD5_H, b, c, d, a, w[2], 0xc4ac5665, 23);
        QL_MD5_STEP(QL_MD5_I, a, b, c, d, w[0], 0xf4292244, 6);
        QL_MD5_STEP(QL_MD5_I, d, a, b, c, w[7], 0x432aff97, 10);
        QL_MD5_STEP(QL_MD5_I, c, d, a, b, w[14], 0xab9423a7, 15);
        QL_MD5_STEP(QL_MD5_I, b, c, d, a, w[5], 0xfc93a039, 21);
        QL_MD5_STEP(QL_MD5_I, a, b, c, d, w[12], 0x655b59c3, 6);
        QL_MD5_STEP(QL_MD5_I, d, a, b, c, w[3], 0x8f0ccc92, 10);
        QL_MD5_STEP(QL_MD5_I, c, d, a, b, w[10], 0xffeff47d, 15);
        QL_MD5_STEP(QL_MD5_I, b, c, d, a, w[1], 0x85845dd1, 21);
        QL_MD5_STEP(QL_MD5_I, a, b, c, d, w[8], 0x6fa87e4f, 6);
        QL_MD5_STEP(QL_MD5_I, d, a, b, c, w[15], 0xfe2ce6e0, 10);
        QL_MD5_STEP(QL_MD5_I, c, d, a, b, w[6], 0xa3014314, 15);
        QL_MD5_STEP(QL_MD5_I, b, c, d, a, w[13], 0x4e0811a1, 21);
        QL_MD5_STEP(QL_MD5_I, a, b, c, d, w[4], 0xf7537e82, 6);
        QL_MD5_STEP(QL_MD5_I, d, a, b, c, w[11], 0xbd3af235, 10);
        QL_MD5_STEP(QL_MD5_I, c, d, a, b, w[2], 0x2ad7d2bb, 15);
        QL_MD5_STEP(QL_MD5_I, b, c, d, a, w[9], 0xeb86d391, 21);
#undef QL_MD5_STEP
#undef QL_MD5_F
#undef QL_MD5_G
#undef QL_MD5_H
#undef QL_MD5_I
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
    }
};

// Lockstep MD5 of N padded messages, lanes laid out side by side so that the
// compiler runs them as vectors. Rows of one table have texts of
// nearly one length, so the lanes mostly run the same number of blocks; a lane
// whose message has ended goes along without keeping the result.
template <int N>
struct Md5Lanes {
    static inline uint32_t rotl(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }
    // msgs[l] for l < N, each already padded (TextBuf::pad) to blocks[l] whole
    // blocks, read in place; out[l] gets the digest as a big-endian 128-bit number.
    static void digest(const uint8_t *const *msgs, const size_t *blocks, unsigned __int128 *out) {
        size_t most = 0;
        for (int l = 0; l < N; ++l) most = std::max(most, blocks[l]);
        alignas(64) uint32_t h0[N], h1[N], h2[N], h3[N];
        for (int l = 0; l < N; ++l) { h0[l] = 0x67452301u; h1[l] = 0xefcdab89u; h2[l] = 0x98badcfeu; h3[l] = 0x10325476u; }
        static const uint8_t idle[64] = {0};  // what a lane whose message has ended runs on
        for (size_t k = 0; k < most; ++k) {
            alignas(64) uint32_t w[16][N];
            for (int l = 0; l < N; ++l) {
                const uint8_t *block = k < blocks[l] ? msgs[l] + 64 * k : idle;
                for (int i = 0; i < 16; ++i) {
                    uint32_t v;
                    std::memcpy(&v, block + 4 * i, 4);
                    w[i][l] = v;
                }
            }
            alignas(64) uint32_t a[N], b[N], c[N], d[N];
            for (int l = 0; l < N; ++l) { a[l] = h0[l]; b[l] = h1[l]; c[l] = h2[l]; d[l] = h3[l]; }
            compress(w, a, b, c, d);
            for (int l = 0; l < N; ++l)
                if (k < blocks[l]) { h0[l] += a[l]; h1[l] += b[l]; h2[l] += c[l]; h3[l] += d[l]; }
        }
        for (int l = 0; l < N; ++l) {
            const uint32_t h[4] = {h0[l], h1[l], h2[l], h3[l]};
            unsigned __int128 v = 0;
            for (int i = 0; i < 4; ++i)
                for (int byte = 0; byte < 4; ++byte) v = (v << 8) | ((h[i] >> (8 * byte)) & 0xffu);
            out[l] = v;
        }
    }
    // The 64 steps of one block on every lane (a..d in: the chaining state; out: before the final addition).
    static void compress(const uint32_t (&w)[16][N], uint32_t *a, uint32_t *b, uint32_t *c, uint32_t *d) {
#define QL_L_STEP(F, a, b, c, d, k, t, s) \
        for (int l = 0; l < N; ++l) a[l] = b[l] + rotl(a[l] + F(b[l], c[l], d[l]) + w[k][l] + t, s);
#define QL_L_F(x, y, z) (z ^ (x & (y ^ z)))
#define QL_L_G(x, y, z) (y ^ (z & (x ^ y)))
#define QL_L_H(x, y, z) (x ^ y ^ z)
#define QL_L_I(x, y, z) (y ^ (x | ~z))
        QL_L_STEP(QL_L_F, a, b, c, d, 0, 0xd76aa478, 7) QL_L_STEP(QL_L_F, d, a, b, c, 1, 0xe8c7b756, 12)
        QL_L_STEP(QL_L_F, c, d, a, b, 2, 0x242070db, 17) QL_L_STEP(QL_L_F, b, c, d, a, 3, 0xc1bdceee, 22)
        QL_L_STEP(QL_L_F, a, b, c, d, 4, 0xf57c0faf, 7) QL_L_STEP(QL_L_F, d, a, b, c, 5, 0x4787c62a, 12)
        QL_L_STEP(QL_L_F, c, d, a, b, 6, 0xa8304613, 17) QL_L_STEP(QL_L_F, b, c, d, a, 7, 0xfd469501, 22)
        QL_L_STEP(QL_L_F, a, b, c, d, 8, 0x698098d8, 7) QL_L_STEP(QL_L_F, d, a, b, c, 9, 0x8b44f7af, 12)
        QL_L_STEP(QL_L_F, c, d, a, b, 10, 0xffff5bb1, 17) QL_L_STEP(QL_L_F, b, c, d, a, 11, 0x895cd7be, 22)
        QL_L_STEP(QL_L_F, a, b, c, d, 12, 0x6b901122, 7) QL_L_STEP(QL_L_F, d, a, b, c, 13, 0xfd987193, 12)
        QL_L_STEP(QL_L_F, c, d, a, b, 14, 0xa679438e, 17) QL_L_STEP(QL_L_F, b, c, d, a, 15, 0x49b40821, 22)
        QL_L_STEP(QL_L_G, a, b, c, d, 1, 0xf61e2562, 5) QL_L_STEP(QL_L_G, d, a, b, c, 6, 0xc040b340, 9)
        QL_L_STEP(QL_L_G, c, d, a, b, 11, 0x265e5a51, 14) QL_L_STEP(QL_L_G, b, c, d, a, 0, 0xe9b6c7aa, 20)
        QL_L_STEP(QL_L_G, a, b, c, d, 5, 0xd62f105d, 5) QL_L_STEP(QL_L_G, d, a, b, c, 10, 0x02441453, 9)
        QL_L_STEP(QL_L_G, c, d, a, b, 15, 0xd8a1e681, 14) QL_L_STEP(QL_L_G, b, c, d, a, 4, 0xe7d3fbc8, 20)
        QL_L_STEP(QL_L_G, a, b, c, d, 9, 0x21e1cde6, 5) QL_L_STEP(QL_L_G, d, a, b, c, 14, 0xc33707d6, 9)
        QL_L_STEP(QL_L_G, c, d, a, b, 3, 0xf4d50d87, 14) QL_L_STEP(QL_L_G, b, c, d, a, 8, 0x455a14ed, 20)
        QL_L_STEP(QL_L_G, a, b, c, d, 13, 0xa9e3e905, 5) QL_L_STEP(QL_L_G, d, a, b, c, 2, 0xfcefa3f8, 9)
        QL_L_STEP(QL_L_G, c, d, a, b, 7, 0x676f02d9, 14) QL_L_STEP(QL_L_G, b, c, d, a, 12, 0x8d2a4c8a, 20)
        QL_L_STEP(QL_L_H, a, b, c, d, 5, 0xfffa3942, 4) QL_L_STEP(QL_L_H, d, a, b, c, 8, 0x8771f681, 11)
        QL_L_STEP(QL_L_H, c, d, a, b, 11, 0x6d9d6122, 16) QL_L_STEP(QL_L_H, b, c, d, a, 14, 0xfde5380c, 23)
        QL_L_STEP(QL_L_H, a, b, c, d, 1, 0xa4beea44, 4) QL_L_STEP(QL_L_H, d, a, b, c, 4, 0x4bdecfa9, 11)
        QL_L_STEP(QL_L_H, c, d, a, b, 7, 0xf6bb4b60, 16) QL_L_STEP(QL_L_H, b, c, d, a, 10, 0xbebfbc70, 23)
        QL_L_STEP(QL_L_H, a, b, c, d, 13, 0x289b7ec6, 4) QL_L_STEP(QL_L_H, d, a, b, c, 0, 0xeaa127fa, 11)
        QL_L_STEP(QL_L_H, c, d, a, b, 3, 0xd4ef3085, 16) QL_L_STEP(QL_L_H, b, c, d, a, 6, 0x04881d05, 23)
        QL_L_STEP(QL_L_H, a, b, c, d, 9, 0xd9d4d039, 4) QL_L_STEP(QL_L_H, d, a, b, c, 12, 0xe6db99e5, 11)
        QL_L_STEP(QL_L_H, c, d, a, b, 15, 0x1fa27cf8, 16) QL_L_STEP(QL_L_H, b, c, d, a, 2, 0xc4ac5665, 23)
        QL_L_STEP(QL_L_I, a, b, c, d, 0, 0xf4292244, 6) QL_L_STEP(QL_L_I, d, a, b, c, 7, 0x432aff97, 10)
        QL_L_STEP(QL_L_I, c, d, a, b, 14, 0xab9423a7, 15) QL_L_STEP(QL_L_I, b, c, d, a, 5, 0xfc93a039, 21)
        QL_L_STEP(QL_L_I, a, b, c, d, 12, 0x655b59c3, 6) QL_L_STEP(QL_L_I, d, a, b, c, 3, 0x8f0ccc92, 10)
        QL_L_STEP(QL_L_I, c, d, a, b, 10, 0xffeff47d, 15) QL_L_STEP(QL_L_I, b, c, d, a, 1, 0x85845dd1, 21)
        QL_L_STEP(QL_L_I, a, b, c, d, 8, 0x6fa87e4f, 6) QL_L_STEP(QL_L_I, d, a, b, c, 15, 0xfe2ce6e0, 10)
        QL_L_STEP(QL_L_I, c, d, a, b, 6, 0xa3014314, 15) QL_L_STEP(QL_L_I, b, c, d, a, 13, 0x4e0811a1, 21)
        QL_L_STEP(QL_L_I, a, b, c, d, 4, 0xf7537e82, 6) QL_L_STEP(QL_L_I, d, a, b, c, 11, 0xbd3af235, 10)
        QL_L_STEP(QL_L_I, c, d, a, b, 2, 0x2ad7d2bb, 15) QL_L_STEP(QL_L_I, b, c, d, a, 9, 0xeb86d391, 21)
#undef QL_L_STEP
#undef QL_L_F
#undef QL_L_G
#undef QL_L_H
#undef QL_L_I
    }
};

// ---- value texts as Python's str() gives them ----------------------------------

// A row's text, grown in place and kept between rows (no allocation once it
// is wide enough for the table's rows); pad() turns it into the padded
// message the MD5 lanes read without copying.
class TextBuf {
public:
    void clear() { size_ = 0; }
    const char *data() const { return data_.get(); }
    size_t size() const { return size_; }
    // Room for n more bytes at the end; commit(k) keeps k of them.
    char *room(size_t n) {
        if (size_ + n > cap_) grow(size_ + n);
        return data_.get() + size_;
    }
    void commit(size_t k) { size_ += k; }
    void append(const char *s, size_t n) {
        std::memcpy(room(n), s, n);
        size_ += n;
    }
    TextBuf &operator+=(char c) {
        *room(1) = c;
        ++size_;
        return *this;
    }
    TextBuf &operator+=(std::string_view s) {
        append(s.data(), s.size());
        return *this;
    }
    // Appends MD5's padding (0x80, zeros, the bit length) and returns the blocks.
    size_t pad() {
        const uint64_t bits = uint64_t(size_) * 8;
        const size_t total = (size_ + 8) / 64 * 64 + 64;
        char *p = room(total - size_);
        std::memset(p, 0, total - size_);
        p[0] = char(0x80);
        std::memcpy(data_.get() + total - 8, &bits, 8);  // little-endian, as MD5 has it
        size_ = total;
        return total / 64;
    }

private:
    void grow(size_t need) {
        const size_t cap = std::max<size_t>(need, std::max<size_t>(256, cap_ * 2));
        std::unique_ptr<char[]> bigger(new char[cap]);
        if (size_) std::memcpy(bigger.get(), data_.get(), size_);
        data_ = std::move(bigger);
        cap_ = cap;
    }
    std::unique_ptr<char[]> data_;
    size_t size_ = 0, cap_ = 0;
};

inline void append_int(TextBuf &out, long long v) {
    char *p = out.room(24);
    out.commit(size_t(std::to_chars(p, p + 24, v).ptr - p));
}
inline void append_uint(TextBuf &out, unsigned long long v) {
    char *p = out.room(24);
    out.commit(size_t(std::to_chars(p, p + 24, v).ptr - p));
}

// repr(float), written straight into the row's text.
inline void append_double(TextBuf &out, double x) {
    char *p = out.room(kFloatTextMax);
    out.commit(size_t(float_text(x, p) - p));
}

// A text's UTF-8 bytes. A lone surrogate (text decoded with "surrogateescape",
// or an unpaired escape) has no UTF-8 form: such a text is written with the
// surrogate's own three bytes, which no UTF-8 text holds, so its row still
// has a checksum of its own and every other row keeps the one it had.
inline void append_text(TextBuf &out, PyObject *text) {
    Py_ssize_t n;
    const char *s = PyUnicode_AsUTF8AndSize(text, &n);
    if (s) {
        out.append(s, n);
        return;
    }
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw nb::python_error();
    PyErr_Clear();
    PyObject *bytes = PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass");
    if (!bytes) throw nb::python_error();
    out.append(PyBytes_AS_STRING(bytes), size_t(PyBytes_GET_SIZE(bytes)));
    Py_DECREF(bytes);
}

// str() of any object, with the common exact types rendered without a call.
inline void append_object(TextBuf &out, PyObject *o) {
    if (PyUnicode_CheckExact(o)) {
        if (PyUnicode_IS_COMPACT_ASCII(o)) {
            out.append(static_cast<const char *>(PyUnicode_DATA(o)), (size_t)PyUnicode_GET_LENGTH(o));
            return;
        }
        append_text(out, o);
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
    try {
        append_text(out, s);
    } catch (...) {
        Py_DECREF(s);
        throw;
    }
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

inline void append_padded(TextBuf &out, long long v, int width) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    for (int i = (int)(r.ptr - buf); i < width; ++i) out += '0';
    out.append(buf, size_t(r.ptr - buf));
}

// str(pd.Timestamp) of a naive datetime64 value counted in units of 10^-9 *
// `ns_per_unit` seconds: "YYYY-MM-DD HH:MM:SS", then ".ffffff" when there are
// microseconds and three more digits when there are nanoseconds. Years
// outside 1..9999 are left to the caller (returns false).
inline bool append_timestamp(TextBuf &out, int64_t value, int64_t ns_per_unit) {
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

}  // namespace quor::datasets
