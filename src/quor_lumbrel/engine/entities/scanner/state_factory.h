// The registry behind DataStateFactory and AgentStateFactory: value type ->
// state class, in registration order; the first registered type of which a
// value is an instance decides its state class.
#pragma once
#include "ql/classes.h"

namespace quor_lumbrel::scanner {
namespace nb = nanobind;

struct FactorySpec {
    const char *class_name;      // "DataStateFactory"
    const char *module;          // dotted module name
    const char *create_name;     // "create_datastate"
    const char *missing_prefix;  // "Datastate for "
    const char *state_kind;      // annotation text of the registered classes
    const char *params_name;     // "_StateParams"
};

// Builds the factory class and its keyword TypedDict into module `m`.
void build_factory(nb::module_ &m, const FactorySpec &spec, nb::handle function_mapping_type);

}  // namespace quor_lumbrel::scanner
