// A double's text as Python's repr() writes it: the shortest digits that read
// back as the same double (the nearest such digits; ties to even), positional
// for decimal exponents -4..15 with ".0" on whole numbers, otherwise
// d.ddde+XX with at least two exponent digits; "nan", "inf", "-inf", "-0.0".
//
// The dataset checksum renders every cell of a table this way, so the
// shortest digits come from Dragonbox (as the fmt library ships it, compiled
// into this module) and are laid out with two digits per table lookup.
#pragma once
#include <cstddef>
#include <cstdint>

namespace quor::kernels {

// Room enough for any double's text ("-2.2250738585072014e-308" is 24 bytes).
constexpr std::size_t kFloatTextMax = 32;

// Writes the text of `x` at `out` (at least kFloatTextMax bytes free) and
// returns the end of what it wrote.
char *float_text(double x, char *out);

}  // namespace quor::kernels
