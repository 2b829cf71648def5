#include "state_factory.h"
#include "ql/checked.h"
#include "ql/convert.h"

#include <algorithm>
#include <unordered_map>
#include <utility>
#include "ql/state.h"
#include "quor_lumbrel/engine/typed_members.h"

namespace {
// What this module calls outside itself, resolved on first use; a test replaces one by
// setting the module attribute of its name.
struct State {
    ql::Ref builtins{"builtins", "builtins"};
    ql::Ref logging{"logging", "logging"};
    ql::Ref threading{"threading", "threading"};
    ql::Ref typing{"typing", "typing"};
    ql::Ref typing_extensions{"typing_extensions", "typing_extensions"};
    ql::Ref util{"util", "importlib.util"};
    ql::Ref uuid{"uuid", "uuid"};
};
ql::ModuleState<State> S("quor_lumbrel.engine.entities.scanner");
}  // namespace


namespace quor::states {

namespace {

// ---------------------------------------------------------------- lazy registrations

struct Deferred {
    OptionalLibrary lib;
    nb::object module;
    size_t base = 0;   // registry length when the state module registered its own states
    size_t size = 0;   // entries this library added once resolved
    bool probed = false;
    bool done = false;
};

struct Pending {
    std::vector<Deferred *> libs;  // in declaration order
    nb::object lock;               // threading.RLock: one thread resolves, readers wait for it
    bool resolving = false;        // set while this registry's holder of `lock` resolves
};

// Registry object -> its lazy registrations. Both live as long as the process,
// so neither is ever freed (nothing is torn down at interpreter exit).
std::unordered_map<PyObject *, Pending> &pending() {
    static auto *map = new std::unordered_map<PyObject *, Pending>();
    return *map;
}

// A module is loaded once it is in sys.modules and has finished running its body.
bool loaded(const char *name) {
    // read on every registry read: the names are made once
    static auto *interned = new std::unordered_map<const char *, PyObject *>();
    PyObject *&key = (*interned)[name];
    if (!key && !(key = PyUnicode_InternFromString(name))) throw nb::python_error();
    PyObject *mod = PyDict_GetItemWithError(PyImport_GetModuleDict(), key);
    if (!mod && PyErr_Occurred()) throw nb::python_error();
    if (!mod || mod == Py_None) return false;
    PyObject *spec = nullptr;
    if (PyObject_GetOptionalAttrString(mod, "__spec__", &spec) < 0) throw nb::python_error();
    if (!spec) return true;
    PyObject *busy = nullptr;
    int r = PyObject_GetOptionalAttrString(spec, "_initializing", &busy);
    Py_DECREF(spec);
    if (r < 0) throw nb::python_error();
    int t = busy ? PyObject_IsTrue(busy) : 0;
    Py_XDECREF(busy);
    if (t < 0) throw nb::python_error();
    return t == 0;
}

// Whether a top-level package can be imported, without importing it. Only an
// import error raised while looking (by an import hook) means "not installed".
bool installed(const char *package) {
    PyObject *mod = PyDict_GetItemString(PyImport_GetModuleDict(), package);
    if (mod) return mod != Py_None;
    try {
        return !S.util().attr("find_spec")(package).is_none();
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_ImportError)) return false;
        throw;
    }
}

void probe(Deferred &d) {
    if (d.probed) return;
    d.lib.probe(d.module);
    d.probed = true;
}

// Defines the library's states and moves the entries they added to the
// place they would hold had they been registered when the module loaded.
void resolve(nb::handle registry, Pending &p, size_t index) {
    Deferred &d = *p.libs[index];
    nb::dict reg = ql::checked<nb::dict>(registry, "registry");
    size_t before = nb::len(reg);
    try {
        probe(d);
        ql::OwnModels own;  // the library is loaded: what follows builds our state classes
        d.lib.define(d.module);
    } catch (...) {
        d.done = true;  // a library whose states cannot be built is not tried on every read
        throw;
    }
    d.done = true;
    nb::list items = nb::steal<nb::list>(PyDict_Items(reg.ptr()));
    size_t after = nb::len(items);
    d.size = after > before ? after - before : 0;
    size_t target = d.base;
    for (size_t k = 0; k < index; ++k)
        if (p.libs[k]->done) target += p.libs[k]->size;
    if (d.size == 0 || target >= before) return;
    PyDict_Clear(reg.ptr());
    auto put = [&](size_t from, size_t to) {
        for (size_t k = from; k < to; ++k) {
            nb::handle pair = items[k];
            if (PyDict_SetItem(reg.ptr(), nb::handle(pair[0]).ptr(), nb::handle(pair[1]).ptr()) < 0)
                throw nb::python_error();
        }
    };
    put(0, target);
    put(before, after);
    put(target, before);
}

// ---------------------------------------------------------------- lazily made classes

struct LazyEntry {
    nb::object key, module;
    const char *name;
};

// Registry object -> its entries whose class is not made yet (kept for the process, as above).
std::unordered_map<PyObject *, std::vector<LazyEntry>> &lazy_entries() {
    static auto *map = new std::unordered_map<PyObject *, std::vector<LazyEntry>>();
    return *map;
}

// Makes the class of the lazy entry for `key` (of every entry, when `key` is
// null) and puts it in the entry's place, unless someone registered another
// class for that type meanwhile. The entry is dropped only once its class
// exists: a thread that reads meanwhile makes (or waits for) the same class.
void make_entries(nb::handle registry, PyObject *key) {
    for (;;) {
        auto it = lazy_entries().find(registry.ptr());
        if (it == lazy_entries().end()) return;
        std::vector<LazyEntry> &entries = it->second;
        auto pos = std::find_if(entries.begin(), entries.end(),
                                [key](const LazyEntry &e) { return !key || e.key.ptr() == key; });
        if (pos == entries.end()) return;
        LazyEntry entry = *pos;
        nb::object cls = nb::getattr(entry.module, entry.name);
        // Making the class ran Python code: look the entry up again.
        std::vector<LazyEntry> &now = lazy_entries()[registry.ptr()];
        for (auto e = now.begin(); e != now.end(); ++e)
            if (e->key.ptr() == entry.key.ptr()) {
                now.erase(e);
                break;
            }
        PyObject *current = PyDict_GetItemWithError(registry.ptr(), entry.key.ptr());
        if (!current && PyErr_Occurred()) throw nb::python_error();
        if (current == Py_None && PyDict_SetItem(registry.ptr(), entry.key.ptr(), cls.ptr()) < 0)
            throw nb::python_error();
        if (key) return;
    }
}

// The registry's reading methods first make the pending registrations.
const char *const kReads[] = {"__contains__", "__getitem__", "__iter__", "__len__", "__repr__",
                              "__eq__",       "__ne__",      "__or__",   "__ror__", "__reversed__",
                              "keys",         "values",      "items",    "get",     "copy"};
constexpr size_t kReadCount = sizeof(kReads) / sizeof(kReads[0]);
// Which of them read the registry's values (those make the lazily made classes).
constexpr bool kReadsValues[] = {false, true, false, false, true, true, true, true, true, false,
                                 false, true, true, true, true};
static_assert(sizeof(kReadsValues) == sizeof(kReads) / sizeof(kReads[0]) * sizeof(bool));
// dict's own methods of those names, read once when the first registry type is
// made and kept for the process.
PyObject *dict_reads[kReadCount];

template <size_t I>
PyObject *read_through(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    if (nargs < 1) {
        PyErr_Format(PyExc_TypeError, "%s() needs the registry", kReads[I]);
        return nullptr;
    }
    try {
        sync_registry(args[0]);
        if (kReadsValues[I]) make_entries(args[0], nullptr);
    } catch (nb::python_error &e) {
        e.restore();
        return nullptr;
    }
    return PyObject_Vectorcall(dict_reads[I], args, nargs, kwnames);
}

template <size_t... I>
void add_reads(ql::Class &cls, std::index_sequence<I...>) {
    (cls.raw_method(kReads[I], &read_through<I>, {{"self"}, {"args", ql::Kind::VarPositional}, {"kwargs", ql::Kind::VarKeyword}}), ...);
}

nb::object new_registry(const std::string &module) {
    static PyObject *cls = nullptr;
    if (!cls) {
        nb::object dict_t = ql::builtin("dict");
        for (size_t k = 0; k < kReadCount; ++k) dict_reads[k] = nb::object(dict_t.attr(kReads[k])).release().ptr();
        ql::Class c("TypeRegistry", nb::str(module.c_str()));
        c.bases({dict_t}).doc("Value type -> state class, in registration order.");
        add_reads(c, std::make_index_sequence<kReadCount>{});
        cls = c.build().release().ptr();
    }
    return nb::handle(cls)();
}

void sync_of(nb::handle cls) { sync_registry(nb::getattr(cls, "registry")); }

bool in_registry(nb::handle cls, nb::handle value) {
    sync_of(cls);
    nb::dict registry = ql::checked<nb::dict>(nb::getattr(cls, "registry"), "registry");
    for (nb::handle atype : registry.keys()) {
        int r = PyObject_IsInstance(value.ptr(), atype.ptr());
        if (r < 0) throw nb::python_error();
        if (r) return true;
    }
    return false;
}

nb::object create(nb::handle cls, nb::kwargs kwargs, const std::string &missing_prefix) {
    static PyObject *value_key = PyUnicode_InternFromString("value");
    PyObject *value = PyDict_GetItemWithError(kwargs.ptr(), value_key);
    if (!value) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, value_key);
        throw nb::python_error();
    }
    nb::handle v(value);
    if (!ql::truth(nb::getattr(cls, "in_registry")(v))) {
        std::string msg = missing_prefix + nb::cast<std::string>(nb::str((PyObject *)Py_TYPE(value))) +
                          " does not exist in the registry";
        nb::getattr(cls, "logger").attr("warning")(msg);
        return nb::none();
    }
    sync_of(cls);
    nb::dict registry = ql::checked<nb::dict>(nb::getattr(cls, "registry"), "registry");
    for (auto [atype, state_cls] : registry) {
        int r = PyObject_IsInstance(value, atype.ptr());
        if (r < 0) throw nb::python_error();
        if (!r) continue;
        if (!state_cls.is_none()) return make_model(state_cls, kwargs.ptr());
        nb::object key = nb::borrow(atype);  // the class is made now and takes the entry's place
        make_entries(registry, key.ptr());
        PyObject *made = PyDict_GetItemWithError(registry.ptr(), key.ptr());
        if (!made && PyErr_Occurred()) throw nb::python_error();
        if (!made || made == Py_None) return nb::none();
        return make_model(nb::handle(made), kwargs.ptr());
    }
    return nb::none();
}

}  // namespace

bool due(const Pending &p) {
    for (Deferred *d : p.libs)
        if (!d->done && loaded(d->lib.trigger)) return true;
    return false;
}

void sync_registry(nb::handle registry) {
    auto it = pending().find(registry.ptr());
    if (it == pending().end()) return;
    Pending &p = it->second;
    if (!due(p)) return;
    // Another thread resolving a library lets the interpreter switch threads
    // while it builds the classes: readers wait for it rather than read a
    // registry without them. Registrations made while this thread resolves
    // are the library's own; the loop picks up any other library afterwards.
    p.lock.attr("acquire")();
    if (p.resolving) {
        p.lock.attr("release")();
        return;
    }
    p.resolving = true;
    try {
        for (size_t k = 0; k < p.libs.size(); ++k)
            if (!p.libs[k]->done && loaded(p.libs[k]->lib.trigger)) resolve(registry, p, k);
    } catch (...) {
        p.resolving = false;
        p.lock.attr("release")();
        throw;
    }
    p.resolving = false;
    p.lock.attr("release")();
}

std::vector<OptionalLibrary> installed_libraries(nb::handle m, std::vector<OptionalLibrary> libs) {
    std::vector<OptionalLibrary> out;
    for (OptionalLibrary &lib : libs) {
        if (installed(lib.package))
            out.push_back(lib);
        else
            lib.absent(m);
    }
    return out;
}

void defer_libraries(nb::module_ &m, nb::handle factory, std::vector<OptionalLibrary> libs) {
    nb::object registry = nb::getattr(factory, "registry");
    Pending &p = pending()[registry.ptr()];
    if (!p.lock.is_valid()) p.lock = S.threading().attr("RLock")();
    auto *mine = new std::vector<Deferred *>();  // this module's libraries, for its __getattr__
    for (OptionalLibrary &lib : libs) {
        auto *d = new Deferred{lib, nb::borrow(m), nb::len(ql::checked<nb::dict>(registry, "registry"))};
        p.libs.push_back(d);
        mine->push_back(d);
    }
    // The names made on first read, for tools that list a module's names
    // without loading the optional libraries behind them.
    nb::list lazy = ql::to_list(nb::getattr(m, "_lazy_names", nb::tuple()));
    for (Deferred *d : *mine)
        for (const char *n : d->lib.names) lazy.append(nb::str(n));
    m.attr("_lazy_names") = nb::tuple(lazy);
    std::string module = nb::cast<std::string>(m.attr("__name__"));
    ql::def(m, "__getattr__", [mine, registry, module](nb::str name) -> nb::object {
            std::string wanted = nb::cast<std::string>(name);
            for (Deferred *d : *mine) {
                bool ours = false;
                for (const char *n : d->lib.names) ours = ours || wanted == n;
                if (!ours) continue;
                probe(*d);
                sync_registry(registry);
                PyObject *v = PyDict_GetItemWithError(PyModule_GetDict(d->module.ptr()), name.ptr());
                if (v) return nb::borrow(v);
                if (PyErr_Occurred()) throw nb::python_error();
                break;
            }
            PyErr_Format(PyExc_AttributeError, "module '%s' has no attribute '%U'", module.c_str(), name.ptr());
            throw nb::python_error();
        },
        nb::arg("name"));
}

namespace {
// One lock for all lazy names: making one may read another (a model state
// needs its dataset record), so it is reentrant.
nb::handle lazy_lock() {
    static PyObject *lock = nullptr;
    if (!lock) lock = S.threading().attr("RLock")().release().ptr();
    return lock;
}
}  // namespace

void lazy_names(nb::module_ &m, std::vector<LazyName> names) {
    std::string module = nb::cast<std::string>(m.attr("__name__"));
    PyObject *before = own_name(m, "__getattr__");
    nb::object previous = before ? nb::borrow(before) : nb::object();
    // Both live as long as the module, which is never unloaded.
    auto *mine = new std::vector<LazyName>(std::move(names));
    nb::object mod = nb::borrow(m);
    // Listed with the names made on first read, for tools that list a
    // module's names as it stands (they may or may not be made yet).
    nb::list listed = ql::to_list(nb::getattr(m, "_lazy_names", nb::tuple()));
    for (const LazyName &lazy : *mine) listed.append(nb::str(lazy.name));
    m.attr("_lazy_names") = nb::tuple(listed);
    ql::def(m, "__getattr__", [mine, previous, module, mod](nb::str name) -> nb::object {
            std::string wanted = nb::cast<std::string>(name);
            for (LazyName &lazy : *mine) {
                if (wanted != lazy.name) continue;
                nb::handle lock = lazy_lock();
                lock.attr("acquire")();
                try {
                    PyObject *dict = PyModule_GetDict(mod.ptr());
                    PyObject *made = PyDict_GetItemWithError(dict, name.ptr());  // another thread made it
                    if (!made && PyErr_Occurred()) throw nb::python_error();
                    nb::object value = made ? nb::borrow(made) : lazy.make(mod);
                    if (!made && PyDict_SetItem(dict, name.ptr(), value.ptr()) < 0) throw nb::python_error();
                    lock.attr("release")();
                    return value;
                } catch (...) {
                    lock.attr("release")();
                    throw;
                }
            }
            if (previous.is_valid()) return previous(name);
            PyErr_Format(PyExc_AttributeError, "module '%s' has no attribute '%U'", module.c_str(), name.ptr());
            throw nb::python_error();
        },
        nb::arg("name"));
}

void forward_names(nb::module_ &m, const char *source, std::vector<const char *> names) {
    std::vector<LazyName> lazy;
    std::string from = source;
    for (const char *name : names)
        lazy.push_back({name, [from, name](nb::handle) { return nb::getattr(ql::imp(from.c_str()), name); }});
    lazy_names(m, std::move(lazy));
}

void register_lazily(nb::handle factory, nb::handle key, nb::handle m, const char *name) {
    nb::object registry = nb::getattr(factory, "registry");
    if (PyDict_SetItem(registry.ptr(), key.ptr(), Py_None) < 0) throw nb::python_error();
    lazy_entries()[registry.ptr()].push_back({nb::borrow(key), nb::borrow(m), name});
}

bool state_class_built(const char *name) {
    PyObject *mod = PyDict_GetItemString(PyImport_GetModuleDict(), "quor_lumbrel.engine.entities.scanner.base_state_objects");
    if (!mod || !PyModule_Check(mod)) return false;
    return PyDict_GetItemString(PyModule_GetDict(mod), name) != nullptr;
}

void build_factory(nb::module_ &m, const FactorySpec &spec, nb::handle function_mapping_type) {
    nb::object typing = S.typing.get();
    nb::object tx = S.typing_extensions.get();
    nb::object NotRequired = tx.attr("NotRequired");
    nb::object UUID = S.uuid().attr("UUID");
    nb::object builtins = S.builtins.get();
    m.attr("logging") = S.logging.get();
    m.attr("NotRequired") = NotRequired;
    m.attr("Unpack") = tx.attr("Unpack");

    // Keyword record of the creation operation (for static checking only).
    nb::dict fields;
    fields["state_id"] = NotRequired[UUID];
    fields["names"] = NotRequired[builtins.attr("set")[builtins.attr("str")]];
    fields["state_name"] = NotRequired[builtins.attr("str")];
    fields["line_no"] = builtins.attr("int");
    fields["value"] = typing.attr("Any");
    fields["parent"] = NotRequired[typing.attr("Any")];
    fields["parent_func_mapping"] = NotRequired[function_mapping_type];
    fields["func_stack"] =
        NotRequired[builtins.attr("tuple")[nb::make_tuple(builtins.attr("str"), nb::ellipsis())]];
    fields["node"] = NotRequired[typing.attr("Any")];
    nb::object params = ql::make_typed_dict(spec.params_name, m, fields);
    m.attr(spec.params_name) = params;

    std::string cls_name = spec.class_name;
    std::string missing_prefix = spec.missing_prefix;
    std::string module = spec.module;
    std::string kind = spec.state_kind;

    // The state classes, named by their importable path: this module loads none of them.
    std::string state_t = "quor_lumbrel.engine.entities.scanner.base_state_objects." + kind;
    std::string decorator_t = "collections.abc.Callable[[type[" + state_t + "]], type[" + state_t + "]]";
    nb::dict ann;
    ann["registry"] = nb::str(("ClassVar[dict[type, type[" + state_t + "]]]").c_str());
    std::string class_doc = "The registry of `" + kind +
                            "` classes by value type, in registration order: the first registered type of which a "
                            "value is an instance decides the class of its state.";
    std::string create_doc = "A new state of the `" + kind +
                             "` class registered for the type of the keyword `value`, the other keywords being the "
                             "state's fields; None, with a warning, when no registered type fits.";
    nb::object cls =
        ql::Class(cls_name, m)
            .doc(class_doc.c_str())
            .attr("__annotations__", ann)
            .attr("registry", new_registry(module))
            .attr("logger", S.logging().attr("getLogger")(module))
            .class_method("registered_types", [](nb::handle cls) {
                sync_of(cls);
                return ql::to_list(nb::getattr(cls, "registry").attr("keys")());
            }, nb::arg("cls"), "The registered value types, in registration order.",
            ql::hints({{"return", nb::str("list[type]")}}))
            .class_method("register", [cls_name, module](nb::handle cls, nb::handle atype) {
                nb::object c = nb::borrow(cls), t = nb::borrow(atype);
                return ql::function(
                    "inner_wrapper", cls_name + ".register.<locals>.inner_wrapper", module,
                    [c, t](nb::handle wrapped_class) {
                        sync_of(c);
                        nb::dict registry = ql::checked<nb::dict>(nb::getattr(c, "registry"), "registry");
                        if (registry.contains(t)) {
                            std::string msg = "Registered class for " + nb::cast<std::string>(ql::to_str(t)) +
                                              " already exists. Replacing it with " +
                                              nb::cast<std::string>(ql::to_str(wrapped_class));
                            nb::getattr(c, "logger").attr("warning")(msg);
                        }
                        registry[t] = wrapped_class;
                        return nb::borrow(wrapped_class);
                    },
                    nb::arg("wrapped_class"));
            }, nb::arg("cls"), nb::arg("atype"),
            "A class decorator that registers the decorated state class for the value type `atype` (a class "
            "registered for it before is replaced, with a warning).",
            ql::hints({{"atype", nb::str("type")}, {"return", nb::str(decorator_t.c_str())}}))
            .function_member(spec.create_name,
                             quor::typed::with_result(ql::make_function(
                                 nb::cpp_function([missing_prefix](nb::handle cls, nb::kwargs kwargs) {
                                     return create(cls, kwargs, missing_prefix);
                                 }),
                                 spec.create_name, cls_name + "." + spec.create_name, module,
                                 {ql::Param{"cls"}, quor::typed::typed("kwargs", "Any", ql::Kind::VarKeyword)},
                                 create_doc.c_str()),
                                 nb::str((state_t + " | None").c_str())),
                             2)
            .class_method("in_registry", &in_registry, nb::arg("cls"), nb::arg("value"),
                          ql::hints({{"value", ql::builtin("object")}, {"return", ql::builtin("bool")}}),
                          "Whether `value` is an instance of a registered value type.")
            .build();
    m.attr(spec.class_name) = cls;
}

}  // namespace quor::states
