// Shared pieces of the `to_json` forms of engine-store rows.
#pragma once
#include "ql/classes.h"
#include "ql/state.h"

namespace quor::db {
namespace nb = nanobind;

// What these forms call outside themselves, kept by the models package
// (telemetry_event.cpp owns the instance).
struct FormRefs {
    ql::Ref a85encode{"a85encode", "base64", "a85encode"};
};
extern ql::ModuleState<FormRefs> forms;

// Ascii85 in its plain form (no frame markers or line breaks, "z" for four zero bytes).
inline nb::object ascii85_text(nb::handle raw) {
    return forms.a85encode()(raw).attr("decode")("ascii");
}

inline nb::object iso_text(nb::handle when) { return when.attr("isoformat")(); }

}  // namespace quor::db
