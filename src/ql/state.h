// Module state: what a module calls outside itself, resolved once.
//
// A module lists its collaborators (other libraries' modules, classes and
// functions, classes of this package made by other modules, objects its own
// body made) as ql::Ref fields of one struct, and keeps one instance of it:
//
//     namespace {
//     struct State {
//         ql::Ref pd{"pd", "pandas"};                                  // import pandas as pd
//         ql::Ref DataFrame{"DataFrame", "pandas", "DataFrame"};       // from pandas import DataFrame
//         ql::Ref Cache{"Cache", "quor_lumbrel.engine.utils.cache_utils", "Cache"};
//         ql::Ref Builder{"SimpleDatasetBuilder"};                     // a name of this module itself
//         ql::Ref log{"log", [] { return ql::imp("logging").attr("getLogger")("quor_lumbrel"); }};
//     };
//     ql::ModuleState<State> S("quor_lumbrel.core.example");
//     }
//
//     S.pd().attr("concat")(parts);     S.DataFrame()(data);
//
// Nothing is imported until a Ref is first used (start-up stays lazy); the
// object is then kept, so a later use costs one load.
//
// Tests replace a collaborator the way they would in a Python module: by
// setting the module attribute of the Ref's name,
//
//     monkeypatch.setattr(importlib.import_module("quor_lumbrel.core.example"), "pd", fake, raising=False)
//
// The toolkit watches the dictionaries of modules whose state it resolved; any
// change of a watched name drops the kept object, and the next use reads the
// attribute (or, once it is gone again, resolves the default).
//
// A state may be owned by a package and used by code outside it (a header's
// helpers). Until the owner is loaded nothing can replace a collaborator, so
// the default is used but not kept as resolved: each use looks for the owner
// again (a lookup in sys.modules) and, once it is there, resolves as above.
//
// A Ref's name is the name the module would give it in Python, so it must not
// be a name the module itself defines for something else.
//
// Kept objects are never released: like a module's globals they live until
// the interpreter ends, and releasing them from a static destructor after the
// interpreter has gone would crash the process.
#pragma once
#include "ql/pch.h"
#include <source_location>

namespace ql {
namespace nb = nanobind;

class StateOwner;

class Ref {
public:
    using Factory = nb::object (*)();
    // `attr` may be dotted ("errors.ParserError"); without `module` the name
    // is read from the owning module itself.
    // `where` is the declaration's place (its file), recorded so that a test can
    // hold the package's layers: which modules each source file names.
    Ref(const char *name, const char *module = nullptr, const char *attr = nullptr,
        std::source_location where = std::source_location::current());
    Ref(const char *name, Factory factory, std::source_location where = std::source_location::current());
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;

    // A borrowed handle, valid while the module keeps it (until a test replaces it).
    nb::handle operator()() const { return cached_ ? nb::handle(cached_) : resolve(); }
    nb::object get() const { return nb::borrow((*this)()); }
    const char *name() const { return name_; }

    // What a declaration names, for the test that holds the package's layers.
    struct Declaration {
        const char *name, *module, *file, *owner;  // module and owner may be null
    };
    // Every Ref declared in the process, in the order of construction.
    static const std::vector<Declaration> &declared();

private:
    friend class StateOwner;
    friend struct StateWatch;
    nb::handle resolve() const;
    void forget() const;

    const char *name_;
    const char *module_;
    const char *attr_;
    Factory factory_ = nullptr;
    StateOwner *owner_;
    mutable PyObject *cached_ = nullptr;
    mutable PyObject *unwatched_ = nullptr;  // the default, made while the owner was not loaded
};

class StateOwner {
public:
    explicit StateOwner(const char *module);
    StateOwner(const StateOwner &) = delete;
    StateOwner &operator=(const StateOwner &) = delete;
    const char *module() const { return module_; }

protected:
    void done_constructing();

private:
    friend class Ref;
    friend struct StateWatch;
    // The owning module's dictionary, watched from the first resolution on.
    PyObject *watched_dict() const;
    const char *module_;
    std::vector<const Ref *> refs_;
    mutable PyObject *dict_ = nullptr;  // borrowed: the module lives in sys.modules
};

template <class T>
class ModuleState : public StateOwner, public T {
public:
    explicit ModuleState(const char *module) : StateOwner(module), T() { done_constructing(); }
};

}  // namespace ql
