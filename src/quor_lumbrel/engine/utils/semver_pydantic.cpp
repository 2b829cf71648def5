// quor_lumbrel.engine.utils.semver_pydantic: a semver Version as a pydantic
// field type (object or text in, text out, a string in JSON schemas).
#include "ql/classes.h"
#include "ql/module.h"
#include "ql/state.h"

namespace {
namespace nb = nanobind;
const char *const MOD = "quor_lumbrel.engine.utils.semver_pydantic";

// What the schema hooks call, resolved on first use (ql/state.h).
struct State {
    ql::Ref core_schema{"core_schema", "pydantic_core", "core_schema"};
};
ql::ModuleState<State> S(MOD);
}  // namespace

QL_MODULE("quor_lumbrel.engine.utils.semver_pydantic", m) {
    nb::object Version = ql::imp("semver").attr("Version");
    m.attr("Version") = Version;
    nb::object typing = ql::imp("typing");

    // Used only as metadata in the Annotated alias below: pydantic finds the two hooks on it by
    // name, so their names must stay as they are.
    nb::object annotation =
        ql::Class("_VersionPydanticAnnotation", m)
            .class_method("__get_pydantic_core_schema__", [Version](nb::handle, nb::handle, nb::handle) {
                nb::object cs = S.core_schema.get();
                nb::object validate_from_str = ql::function(
                    "validate_from_str", "_VersionPydanticAnnotation.__get_pydantic_core_schema__.<locals>.validate_from_str",
                    MOD, [Version](nb::handle value) { return Version.attr("parse")(value); }, nb::arg("value"));
                // The string check must come first: Version.parse raises TypeError for a
                // non-string such as 5, which pydantic does not turn into a validation error as it
                // does the ValueError for "abc".
                nb::list steps;
                steps.append(cs.attr("str_schema")());
                steps.append(cs.attr("no_info_plain_validator_function")(validate_from_str));
                nb::object from_str = cs.attr("chain_schema")(steps);
                // A Version passes the instance check and is kept as it is; "1.2.3" fails that
                // check and is parsed by the chain.
                nb::list members;
                members.append(cs.attr("is_instance_schema")(Version));
                members.append(from_str);
                // JSON input cannot carry a Version, so it takes the text path alone. The
                // serializer's default applies str() only for JSON output; a Python-mode dump
                // keeps the Version object.
                return cs.attr("json_or_python_schema")(
                    nb::arg("json_schema") = from_str,
                    nb::arg("python_schema") = cs.attr("union_schema")(members),
                    nb::arg("serialization") = cs.attr("to_string_ser_schema")());
            }, nb::arg("cls"), nb::arg("_source_type"), nb::arg("_handler"))
            .class_method("__get_pydantic_json_schema__", [](nb::handle, nb::handle, nb::handle handler) {
                // The core schema passed in is ignored; the result is a plain string with no
                // pattern, so it does not show that "abc" fails validation.
                nb::handle cs = S.core_schema();
                return handler(cs.attr("str_schema")());
            }, nb::arg("cls"), nb::arg("_core_schema"), nb::arg("handler"))
            .build();
    annotation.attr("__doc__") = nb::none();
    m.attr("_VersionPydanticAnnotation") = annotation;
    m.attr("QuorSemanticVersion") = typing.attr("Annotated")[nb::make_tuple(Version, annotation)];
}
