// The registry behind DataStateFactory and AgentStateFactory: value type ->
// state class, in registration order; the first registered type of which a
// value is an instance decides its state class.
//
// States of optional libraries are registered lazily: a value of a library can
// only exist once that library has been imported, so its registrations are
// made the first time the registry is read after the library's module appears
// in sys.modules (or when a module attribute that needs the library is read).
// They take the place in the registry they would have had if they had been
// made when the state module loaded, so the order stays the declared one.
#pragma once
#include "ql/classes.h"
#include "ql/state.h"

#include <functional>
#include <vector>

namespace quor::states {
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

// One optional library as a state module sees it.
struct OptionalLibrary {
    const char *package;              // top-level package, looked up without importing it
    const char *trigger;              // the module whose values the states wrap
    std::vector<const char *> names;  // module attributes that depend on the library
    void (*probe)(nb::handle m);      // imports the library and binds its probe attributes
    void (*absent)(nb::handle m);     // binds the probe attributes of a library not installed
    void (*define)(nb::handle m);     // defines and registers the states (after probe)
};

// Looks the libraries up without importing them: one that is not installed
// gets its `absent` attributes now and is dropped from the answer. An import
// hook that raises anything but an import error while looking fails the call.
std::vector<OptionalLibrary> installed_libraries(nb::handle m, std::vector<OptionalLibrary> libs);

// Defers the installed libraries of state module `m`, whose states register
// with `factory`, in declaration order: each is probed when one of its names
// is first read, and registers its states as described above. Installs the
// module's __getattr__ for those names.
void defer_libraries(nb::module_ &m, nb::handle factory, std::vector<OptionalLibrary> libs);

// Makes the lazy registrations whose library is loaded by now.
void sync_registry(nb::handle registry);

// A name of a state module made the first time it is read: most scans meet
// no model, agent or array, and each state class costs about a millisecond or
// two to build. `make` returns the object (building a class under
// ql::OwnModels); the module then binds it, so every later read finds the same
// object. One thread makes a name while other readers wait for it.
struct LazyName {
    const char *name;
    std::function<nb::object(nb::handle m)> make;
};

// Installs module `m`'s __getattr__ for `names`; any other name goes to the
// __getattr__ the module had before (or is missing).
void lazy_names(nb::module_ &m, std::vector<LazyName> names);

// Names of module `m` that are read from module `source` when first read
// (through its own __getattr__ if `source` makes them lazily).
void forward_names(nb::module_ &m, const char *source, std::vector<const char *> names);

// Registers value type `key` with `factory` now, at this place of its
// registry, for the lazy name `name` of module `m` (see lazy_names): the
// registry holds None for it until its value is first read, or until a value
// of that type first gets a state; the class is made then and takes its place.
// Reading the registry's types alone makes nothing.
void register_lazily(nb::handle factory, nb::handle key, nb::handle m, const char *name);

// An instance of pydantic model `cls` with the fields of `given` (a dict, or
// null for none). A model of this package whose given values validation would
// hand back as they are is made directly, as validation would make it;
// anything else is cls(**given).
nb::object make_model(nb::handle cls, PyObject *given);

// obj.name = value for a pydantic model instance, done in place when pydantic
// would set it as a plain field (the same dict entry and fields set).
void set_field(nb::handle obj, PyObject *name, nb::handle value);

// The default factory of state and mapping ids, and an id as it makes one.
bool is_id_factory(PyObject *f);
nb::object new_id();

// Whether the state class `name` of base_state_objects has been made: while
// it has not, no value is an instance of it and nothing needs to build it to
// find that out.
bool state_class_built(const char *name);

// Whether `value` is an instance of the base_state_objects class `ref` names,
// without making the class to find out.
inline bool is_built_instance(nb::handle value, const ql::Ref &ref) {
    return state_class_built(ref.name()) && nb::isinstance(value, ref());
}

// A name of module `m`'s own namespace (no __getattr__): borrowed, or null.
inline PyObject *own_name(nb::handle m, const char *name) {
    return PyDict_GetItemString(PyModule_GetDict(m.ptr()), name);
}
// Its value, or None when the module does not bind it.
inline nb::object own_value(nb::handle m, const char *name) {
    PyObject *v = own_name(m, name);
    return v ? nb::borrow(v) : nb::none();
}

}  // namespace quor::states
