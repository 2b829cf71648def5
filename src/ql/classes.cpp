/*
 * Collects a Python class declaration piece by piece and turns it into a real class, with helpers
 * for typing forms, enums, dataclasses, TypedDicts and registry decorators. The chained calls
 * store members in a namespace dict, an annotations dict or a list of late members, and nothing
 * exists in Python as a class until build() runs. build() asks is_pydantic() which members must
 * wait, creates the class under an OwnModels guard if it is a pydantic model, sets the late
 * members, applies the decorators and lets inherit_docs() fill in missing docstrings.
 */
#include "ql/classes.h"

#include <cctype>
#include <optional>
#include <string_view>

namespace ql {

nb::object subscript(nb::handle generic, nb::handle args) {
    PyObject *item = PyObject_GetItem(generic.ptr(), args.ptr());
    if (!item) throw nb::python_error();
    return nb::steal(item);
}

nb::object generic(std::initializer_list<nb::handle> typevars) {
    nb::list items;
    for (nb::handle t : typevars) items.append(t);
    nb::object g = imp("typing").attr("Generic");
    // One type variable is passed bare; several go as one tuple, just as Generic[K, V] subscripts
    // with (K, V).
    if (items.size() == 1) return g[items[0]];
    return g[nb::tuple(items)];
}

nb::object optional(nb::handle t) { return imp("typing").attr("Optional")[t]; }

nb::object typevar(const char *name, bool covariant, bool contravariant, nb::handle bound) {
    nb::dict kw;
    if (covariant) kw["covariant"] = true;
    if (contravariant) kw["contravariant"] = true;
    // A null handle means no bound: the keyword is then left out and TypeVar applies its own
    // default.
    if (bound.is_valid()) kw["bound"] = bound;
    return imp("typing").attr("TypeVar")(name, **kw);
}

void place(nb::handle obj, nb::handle module, const char *qualname) {
    nb::object mod_name = nb::isinstance<nb::str>(module) ? nb::borrow(module) : module.attr("__name__");
    obj.attr("__module__") = mod_name;
    obj.attr("__qualname__") = qualname;
}

// The qualified name starts as the plain name. Members read it through qn() when they are
// declared, so qualname() has to come first: qualname("Outer.State") and then a method "run" gives
// "Outer.State.run", while the reverse order leaves the method as "State.run".
Class::Class(std::string name, nb::handle module) : name_(name), qualname_(name) {
    if (nb::isinstance<nb::str>(module))
        module_name_ = nb::cast<std::string>(module);
    else
        module_name_ = nb::cast<std::string>(module.attr("__name__"));
}

Class &Class::bases(std::initializer_list<nb::handle> bases) {
    for (nb::handle b : bases) bases_.append(b);
    return *this;
}

// The entries become one model_config attribute, so a second call replaces the first instead of
// merging with it.
Class &Class::config(std::initializer_list<std::pair<const char *, nb::object>> items) {
    nb::dict kw;
    for (auto &item : items) kw[item.first] = item.second;
    return attr("model_config", imp("pydantic").attr("ConfigDict")(**kw));
}

// In the namespace a repeated name replaces the earlier value. The late list keeps both pairs, and
// the last one wins because build() sets them in order.
Class &Class::put(const char *name, nb::handle value, bool later) {
    if (later)
        later_.append(nb::make_tuple(name, value));
    else
        ns_[name] = value;
    return *this;
}

Class &Class::attr(const char *name, nb::handle value) { return put(name, value, false); }
Class &Class::after(const char *name, nb::handle value) { return put(name, value, true); }

Class &Class::annotation(const char *name, nb::handle type) {
    annotations_[name] = type;
    return *this;
}

// The type and the default go to separate dicts; build() joins them in the body, as `name: type =
// default` would.
Class &Class::field(const char *name, nb::handle type, nb::handle default_) {
    annotations_[name] = type;
    return put(name, default_, false);
}

// `wrap` selects the descriptor: 0 plain, 1 static, 2 class method, 3 property, 4 cached property.
// `params` and `doc` matter only when `fn` still has to be made into a function. Wrapped members
// no longer pass is_function(), so build() keeps them in the body even for pydantic models.
Class &Class::function_member(const char *name, nb::handle fn, int wrap, std::vector<Param> params, const char *doc) {
    nb::object f = nb::borrow(fn);
    if (!is_function(f)) f = make_function(fn, name, qn(name), module_name_, std::move(params), doc);
    switch (wrap) {
    case 1: return put(name, builtin("staticmethod")(f), false);
    case 2: return put(name, builtin("classmethod")(f), false);
    case 3: return put(name, builtin("property")(f), false);
    // cached_property learns the name it caches under from __set_name__, which the interpreter
    // calls for members of the class body.
    case 4: return put(name, imp("functools").attr("cached_property")(f), false);
    default: return put(name, f, false);
    }
}

Class &Class::raw_method(const char *name, RawFn fn, std::vector<Param> params, const char *doc) {
    return put(name, make_raw_function(fn, name, qn(name), module_name_, std::move(params), doc), false);
}

namespace {
PyObject *no_body(PyObject *const *, Py_ssize_t, PyObject *) { Py_RETURN_NONE; }
}  // namespace

Class &Class::abstract_method(const char *name, std::vector<Param> params, const char *doc) {
    nb::object f = make_raw_function(no_body, name, qn(name), module_name_, std::move(params), doc);
    f.attr("__isabstractmethod__") = true;
    has_abstract_ = true;
    return put(name, f, false);
}

Class &Class::abstract_property(const char *name, const char *doc) {
    nb::object f = make_raw_function(no_body, name, qn(name), module_name_, {Param{"self"}}, doc);
    // A property reports the abstract flag of its getter, so the flag is put on the function and
    // not on the property.
    f.attr("__isabstractmethod__") = true;
    has_abstract_ = true;
    return put(name, builtin("property")(f), false);
}

Class &Class::protocol_member(const char *name, std::vector<Param> params, const char *doc) {
    return put(name, make_raw_function(no_body, name, qn(name), module_name_, std::move(params), doc), false);
}

Class &Class::validator(const char *name, nb::handle decorator, nb::handle fn, bool as_classmethod) {
    nb::object f = nb::borrow(fn);
    // classmethod is applied first, which leaves the pydantic decorator outermost, as in stacked
    // Python decorators. Pass as_classmethod=false for a validator that takes the instance, such
    // as a model validator in "after" mode.
    if (as_classmethod) f = builtin("classmethod")(f);
    return put(name, decorator(f), false);
}

namespace {
nb::object orm(const char *name) { return imp("sqlalchemy.orm").attr(name); }
nb::dict kwargs_of(Class::Kwargs kw) {
    nb::dict d;
    for (auto &item : kw) d[item.first] = item.second;
    return d;
}
}  // namespace

Class &Class::column(const char *name, nb::handle type, Kwargs kw, nb::handle sql_type) {
    nb::object mapped_column = orm("mapped_column");
    // mapped_column takes the SQL type as a positional argument, so it is passed only when given;
    // otherwise SQLAlchemy derives the column type from the Mapped annotation.
    nb::object value = sql_type.is_valid() ? mapped_column(sql_type, **kwargs_of(kw)) : mapped_column(**kwargs_of(kw));
    return field(name, orm("Mapped")[type], value);
}

Class &Class::foreign_key(const char *name, nb::handle type, const char *target, Kwargs kw) {
    nb::object fk = imp("sqlalchemy").attr("ForeignKey")(target);
    return field(name, orm("Mapped")[type], orm("mapped_column")(fk, **kwargs_of(kw)));
}

Class &Class::relationship(const char *name, nb::handle target, Kwargs kw) {
    // A string target makes Mapped["Parent"], a forward reference, so the other table's class need
    // not be built yet.
    return field(name, orm("Mapped")[target], orm("relationship")(**kwargs_of(kw)));
}

nb::object registrar(const char *name, nb::handle module, nb::dict registry) {
    nb::object mod_name = nb::isinstance<nb::str>(module) ? nb::borrow(module) : module.attr("__name__");
    nb::object target = nb::cpp_function([registry](nb::object key_or_obj) -> nb::object {
        // The argument's type tells the two forms apart: a str is a key and yields a decorator,
        // anything else is registered under its __name__. The lambdas hold the caller's dict
        // itself, so entries show up there at once, and a repeated key replaces the earlier entry.
        if (!nb::isinstance<nb::str>(key_or_obj)) {
            registry[key_or_obj.attr("__name__")] = key_or_obj;
            return key_or_obj;
        }
        return nb::cpp_function([registry, key_or_obj](nb::object obj) {
            registry[key_or_obj] = obj;
            return obj;
        });
    });
    return make_function(target, name, name, nb::cast<std::string>(mod_name), {Param{"key_or_obj", ql::Kind::PositionalOnly}});
}

namespace {
const char *const kPluginsOff = "PYDANTIC_DISABLE_PLUGINS";
}

OwnModels::OwnModels() {
    environ_ = imp("os").attr("environ");
    // None records that the variable was not set, which the destructor answers by removing it.
    // Guards may nest if they end in reverse order: an inner one saves "__all__" and puts that
    // back, and the outer one restores the first value.
    saved_ = environ_.attr("get")(kPluginsOff);
    environ_[kPluginsOff] = "__all__";
}

OwnModels::~OwnModels() {
    // Runs during unwinding too: the pending Python error is kept aside.
    PyObject *pending = PyErr_GetRaisedException();
    try {
        // The None default keeps pop from raising if the variable has gone in the meantime.
        if (saved_.is_none()) environ_.attr("pop")(kPluginsOff, nb::none());
        else environ_[kPluginsOff] = saved_;
    } catch (nb::python_error &e) {
        // A destructor must not throw, so a failure here is reported as unraisable.
        e.discard_as_unraisable("restoring the pydantic plugin setting");
    }
    // Takes over the reference fetched above; a null simply leaves no error set.
    PyErr_SetRaisedException(pending);
}

bool Class::is_pydantic() const {
    // No base can be a pydantic model before pydantic is imported: a class
    // that is not one never loads it.
    PyObject *loaded = PyImport_GetModule(nb::str("pydantic").ptr());
    // Null without an error only means that the module is not in sys.modules.
    if (!loaded) {
        if (PyErr_Occurred()) throw nb::python_error();
        return false;
    }
    nb::object base_model = nb::steal(loaded).attr("BaseModel");
    for (nb::handle b : bases_)
        if (PyType_Check(b.ptr())) {
            int r = PyObject_IsSubclass(b.ptr(), base_model.ptr());
            if (r < 0) throw nb::python_error();
            if (r) return true;
        }
    return false;
}

namespace {
const char *const kOwnPackage = "quor_lumbrel";

bool is_text(nb::handle doc) {
    if (!PyUnicode_Check(doc.ptr())) return false;
    for (char c : nb::cast<std::string_view>(doc))
        if (!std::isspace(static_cast<unsigned char>(c))) return true;
    return false;
}

// The callable a class member documents: a static or class method's function,
// a property's getter; nothing for plain attributes.
nb::object documented(nb::handle member) {
    if (PyType_Check(member.ptr())) return nb::none();  // a nested class says what it is itself
    // Static and class methods wrap the function that carries the text, so that function is
    // returned.
    if (PyObject_TypeCheck(member.ptr(), &PyStaticMethod_Type) || PyObject_TypeCheck(member.ptr(), &PyClassMethod_Type))
        return nb::getattr(member, "__func__", nb::none());
    if (PyObject_TypeCheck(member.ptr(), &PyProperty_Type) || PyCallable_Check(member.ptr()) ||
        nb::hasattr(member, "attrname") /* functools.cached_property */)
        return nb::borrow(member);
    return nb::none();
}

bool from_own_package(nb::handle type) {
    nb::object mod = nb::getattr(type, "__module__", nb::none());
    if (!PyUnicode_Check(mod.ptr())) return false;
    // The view points into the string held by `mod`, which must outlive it.
    std::string_view m = nb::cast<std::string_view>(mod);
    std::string_view own(kOwnPackage);
    // The dot check keeps out packages that merely share the prefix: "quor_lumbrel.x" matches,
    // "quor_lumbrelx" does not.
    return m == own || (m.size() > own.size() && m.substr(0, own.size()) == own && m[own.size()] == '.');
}
}  // namespace

void inherit_docs(nb::handle cls, nb::handle source) {
    // Without a source the class's own bases are read (its first entry is itself).
    nb::object mro = source.is_valid() ? source.attr("__mro__") : cls.attr("__mro__");
    // Index 0 of the class's own MRO is the class itself, which has no text to offer; a separate
    // source may document the member itself, so it is searched from 0.
    const size_t first = source.is_valid() ? 0 : 1;
    nb::object own = cls.attr("__dict__");
    for (nb::handle item : own.attr("items")()) {
        nb::object name = item[0], member = item[1];
        if (!PyUnicode_Check(name.ptr()) || nb::cast<std::string_view>(name).substr(0, 1) == "_") continue;
        nb::object target = documented(member);
        if (target.is_none() || is_text(nb::getattr(member, "__doc__", nb::none()))) continue;
        for (size_t i = first; i < nb::len(mro); ++i) {
            nb::handle base = mro[i];
            if (!from_own_package(base)) continue;
            // Reading __dict__ finds only what this base defines itself. An attribute lookup would
            // also return members inherited from classes outside the package.
            nb::object theirs = base.attr("__dict__").attr("get")(name);
            if (theirs.is_none()) continue;
            nb::object doc = nb::getattr(theirs, "__doc__", nb::none());
            if (!is_text(doc)) continue;
            // A function may refuse a new docstring (a builtin): the member then keeps its own.
            if (PyObject_SetAttrString(target.ptr(), "__doc__", doc.ptr()) < 0) PyErr_Clear();
            // For static and class methods the wrapper has its own __doc__, so both it and the
            // inner function get the text.
            if (!target.is(member) && PyObject_SetAttrString(member.ptr(), "__doc__", doc.ptr()) < 0) PyErr_Clear();
            break;
        }
    }
}

nb::object Class::build() {
    // Plain methods under non-dunder names cannot sit in a pydantic body.
    nb::dict body;
    nb::list later = later_;
    const bool pyd = is_pydantic();
    for (auto [key, value] : ns_) {
        std::string k = nb::cast<std::string>(key);
        // More than four characters are required so that "____" does not count; "__eq__" does.
        bool dunder = k.size() > 4 && k.rfind("__", 0) == 0 && k.compare(k.size() - 2, 2, "__") == 0;
        if (pyd && !dunder && is_function(value))
            later.append(nb::make_tuple(key, value));
        else
            body[key] = value;
    }
    // Written after the copy, so these win over members declared under the same names.
    body["__module__"] = module_name_;
    body["__qualname__"] = qualname_;
    if (annotations_.size()) body["__annotations__"] = annotations_;

    // The namespace from __prepare__ may be a dict subclass whose __setitem__
    // does the work (enum members): it is filled through the mapping protocol.
    nb::object fill = nb::cpp_function([body](nb::object ns) {
        for (auto [k, v] : body)
            if (PyObject_SetItem(ns.ptr(), k.ptr(), v.ptr()) < 0) throw nb::python_error();
    });
    nb::object types = imp("types");
    // The guard covers only the creation of the class. If new_class throws, the optional's
    // destructor still restores the environment.
    std::optional<OwnModels> own;
    if (pyd) own.emplace();
    nb::object cls = types.attr("new_class")(name_, nb::tuple(bases_), kwds_, fill);
    own.reset();
    for (nb::handle item : later) {
        nb::object key = item[0], value = item[1];
        nb::setattr(cls, key, value);
        // The interpreter calls __set_name__ only for members present at creation, so late ones
        // are told here.
        if (nb::hasattr(value, "__set_name__")) value.attr("__set_name__")(cls, key);
    }
    // The abstract set was computed before the late members arrived. A model that overrides an
    // abstract "run" with a late method would stay abstract without this.
    if (nb::len(later) && nb::hasattr(cls, "__abstractmethods__"))
        imp("abc").attr("update_abstractmethods")(cls);
    // A decorator may return a different class, so its result is carried on and docstrings are
    // inherited on the final one.
    for (nb::handle decorator : decorators_) cls = decorator(cls);
    inherit_docs(cls);
    return cls;
}

nb::object make_enum(const char *name, nb::handle module,
                     const std::vector<std::pair<std::string, nb::object>> &members, nb::handle mixin,
                     nb::handle base) {
    nb::list items;
    // A list of pairs keeps the declaration order. Two names with equal values make the second an
    // alias: A=1, B=1 gives one member, A.
    for (auto &m : members) items.append(nb::make_tuple(m.first, m.second));
    nb::object enum_base = base.is_valid() ? nb::borrow(base) : imp("enum").attr("Enum");
    nb::object mod_name = nb::isinstance<nb::str>(module) ? nb::borrow(module) : module.attr("__name__");
    nb::dict kw;
    kw["module"] = mod_name;
    kw["qualname"] = name;
    if (mixin.is_valid()) kw["type"] = mixin;
    return enum_base(name, items, **kw);
}

nb::object make_dataclass(const char *name, nb::handle module, nb::list fields, nb::dict options,
                          nb::dict namespace_, nb::tuple bases) {
    nb::object mod_name = nb::isinstance<nb::str>(module) ? nb::borrow(module) : module.attr("__name__");
    nb::dict kw = options;
    // These three keys replace any of the same name in `options`.
    kw["bases"] = bases;
    kw["namespace"] = namespace_;
    kw["module"] = mod_name;
    nb::object cls = imp("dataclasses").attr("make_dataclass")(name, fields, **kw);
    cls.attr("__qualname__") = name;
    return cls;
}

nb::object make_typed_dict(const char *name, nb::handle module, nb::dict fields, bool total) {
    nb::object td = imp("typing").attr("TypedDict")(name, fields, nb::arg("total") = total);
    // TypedDict takes its module from the calling Python frame, which is not the native module, so
    // it is set explicitly.
    place(td, module, name);
    return td;
}

}  // namespace ql
