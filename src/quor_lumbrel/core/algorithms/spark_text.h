// A text as a Spark SQL literal that Spark reads back as the same text
// whatever its settings: the text's UTF-8 bytes in hex, cast to a string.
// Neither the parser's escape setting nor its variable substitution (which
// rewrites `${name}` anywhere in a statement, inside a quoted text too)
// reads anything in it.
#pragma once
#include <cstddef>
#include <string>

namespace quor::spark_text {

inline std::string hex_literal(const char *bytes, size_t size) {
    static const char *hex = "0123456789ABCDEF";
    std::string out = "CAST(X'";
    out.reserve(size * 2 + 20);
    for (size_t i = 0; i < size; ++i) {
        const unsigned char b = static_cast<unsigned char>(bytes[i]);
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out + "' AS STRING)";
}

}  // namespace quor::spark_text
