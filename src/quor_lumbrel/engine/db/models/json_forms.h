// Shared pieces of the `to_json` forms of engine-store rows.
#pragma once
#include "ql/classes.h"

namespace quor::db {
namespace nb = nanobind;

// Ascii85 in its plain form (no frame markers or line breaks, "z" for four zero bytes).
inline nb::object ascii85_text(nb::handle raw) {
    return ql::imp("base64").attr("a85encode")(raw).attr("decode")("ascii");
}

inline nb::object iso_text(nb::handle when) { return when.attr("isoformat")(); }

}  // namespace quor::db
