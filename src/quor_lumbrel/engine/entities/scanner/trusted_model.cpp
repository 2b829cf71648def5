// Making the package's own state models without their validator, when every
// value given is already what validation would hand back.
//
// A scan makes one state and one function mapping per captured value. Through
// pydantic that is its Python __init__ and its validator, which inside a scan
// (after the user's own work has taken the caches) cost several times what
// they cost warm. The instance made here is the one validation makes: the
// fields in declaration order in the instance dictionary, defaults and default
// factories applied, the given names as the set of fields set, no extra and
// no private values. Anything this cannot vouch for (a class of another
// module, a validator, an alias, a value of another type) takes the validated
// path, so errors and coercions stay pydantic's.
#include "state_factory.h"
#include "ql/state.h"

#include <memory>
#include <unordered_map>
#include <vector>

namespace {
// What the maker reads outside itself, resolved on first use.
struct State {
    ql::Ref FunctionMapping{"FunctionMapping"};
    ql::Ref DataStateType{"DataStateType"};
    ql::Ref NodeNG{"NodeNG", "astroid.nodes", "NodeNG"};
    ql::Ref PydanticUndefined{"PydanticUndefined", "pydantic_core", "PydanticUndefined"};
    ql::Ref BaseModel{"BaseModel", "pydantic", "BaseModel"};
    ql::Ref Enum{"Enum", "enum", "Enum"};
    ql::Ref Any{"Any", "typing", "Any"};
    ql::Ref TypeVar{"TypeVar", "typing", "TypeVar"};
    ql::Ref Union{"Union", "typing", "Union"};
    ql::Ref UnionType{"UnionType", "types", "UnionType"};
    ql::Ref get_args{"get_args", "typing", "get_args"};
    ql::Ref get_origin{"get_origin", "typing", "get_origin"};
    ql::Ref stdlib_module_names{"stdlib_module_names", "sys", "stdlib_module_names"};
    ql::Ref StateClass{"State"};
    ql::Ref UUID{"UUID", "uuid", "UUID"};
    ql::Ref setattr_handlers{"_SIMPLE_SETATTR_HANDLERS", "pydantic.main", "_SIMPLE_SETATTR_HANDLERS"};
};
ql::ModuleState<State> S("quor_lumbrel.engine.entities.scanner.base_state_objects");
}  // namespace

namespace quor::states {
namespace {

// How a given value of a field is vouched for (by the field's name).
enum class Rule { None, Value, Int, StrTuple, OptStr, Str, Mapping, DataStateType, Node, StrSet, StateSet, UuidSet };

Rule rule_of(PyObject *name) {
    static const std::pair<const char *, Rule> rules[] = {
        {"value", Rule::Value},           {"line_no", Rule::Int},          {"func_stack", Rule::StrTuple},
        {"state_name", Rule::OptStr},     {"function_name", Rule::Str},    {"parent_func_mapping", Rule::Mapping},
        {"datastate_type", Rule::DataStateType}, {"node", Rule::Node},  {"names", Rule::StrSet},
        {"parent", Rule::StateSet},       {"children", Rule::StateSet},    {"function_arguments", Rule::UuidSet}};
    for (auto &[text, rule] : rules)
        if (PyUnicode_CompareWithASCIIString(name, text) == 0) return rule;
    return Rule::None;
}

struct FieldPlan {
    nb::object name;
    enum Kind { Required, Factory, Default, NewSet, NewTuple, NewList, NewId } kind;
    nb::object what;  // the factory or the default
    Rule rule;
    nb::object types;  // Rule::Value: the classes an instance of which passes, or None for any value
};

struct ModelPlan {
    nb::object validator;  // the plan holds while the class keeps this validator (a rebuild replaces it)
    bool fast = false;
    std::vector<FieldPlan> fields;
};

struct Names {
    PyObject *fields_set, *extra, *priv;
    Names() {
        auto in = [](const char *s) { return PyUnicode_InternFromString(s); };
        fields_set = in("__pydantic_fields_set__");
        extra = in("__pydantic_extra__");
        priv = in("__pydantic_private__");
    }
};
const Names &names() {
    static const Names *n = new Names();
    return *n;
}

// Classes live as long as the process in practice; the plan keeps its class
// alive so that its address is never reused by another one. A plan is never
// changed once made (a rebuilt class gets a new one), so a caller may keep
// using the one it got while Python code of another thread runs.
std::unordered_map<PyObject *, std::pair<nb::object, std::shared_ptr<const ModelPlan>>> &plans() {
    static auto *m = new std::unordered_map<PyObject *, std::pair<nb::object, std::shared_ptr<const ModelPlan>>>();
    return *m;
}

bool empty_attr(nb::handle obj, const char *name) {
    nb::object v = nb::getattr(obj, name, nb::none());
    return v.is_none() || nb::len(v) == 0;
}

// A default validation would hand on as it is (no copy of a mutable one).
bool immutable_default(nb::handle v) {
    if (v.is_none() || PyBool_Check(v.ptr()) || PyLong_CheckExact(v.ptr()) || PyFloat_CheckExact(v.ptr()) ||
        PyUnicode_CheckExact(v.ptr()))
        return true;
    int r = PyObject_IsInstance(v.ptr(), S.Enum().ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// The classes whose instances pass a field annotated `ann` as they are: a
// TypeVar or Any takes any value, a class pydantic knows nothing of (taken
// with arbitrary types allowed) or a union of such classes takes their
// instances. Anything else is left to validation (an invalid object).
nb::object value_types(nb::handle ann) {
    if (ann.is(S.Any())) return nb::none();
    if (Py_TYPE(ann.ptr()) == (PyTypeObject *)S.TypeVar().ptr()) {
        nb::object bound = nb::getattr(ann, "__bound__", nb::none());
        if (bound.is_none() && nb::len(nb::getattr(ann, "__constraints__", nb::tuple())) == 0) return nb::none();
        return nb::object();
    }
    auto plain_class = [](nb::handle c) {
        if (!PyType_Check(c.ptr())) return false;
        nb::object module = nb::getattr(c, "__module__", nb::none());
        if (!PyUnicode_Check(module.ptr())) return false;
        // pydantic has validators of its own for many classes of the standard
        // library (dates, paths, decimals, abstract collections...): none passes
        nb::object top = nb::steal(PyUnicode_Split(module.ptr(), nb::str(".").ptr(), 1));
        if (!top.is_valid()) throw nb::python_error();
        int in_std = PySequence_Contains(S.stdlib_module_names().ptr(), PyList_GET_ITEM(top.ptr(), 0));  // ql: checked
        if (in_std != 0) {
            PyErr_Clear();
            return false;
        }
        if (PyObject_IsSubclass(c.ptr(), S.BaseModel().ptr()) != 0 || PyObject_IsSubclass(c.ptr(), S.Enum().ptr()) != 0 ||
            PyObject_HasAttrString(c.ptr(), "__dataclass_fields__") || PyObject_HasAttrString(c.ptr(), "__get_pydantic_core_schema__")) {
            PyErr_Clear();
            return false;
        }
        return true;
    };
    if (plain_class(ann)) return nb::make_tuple(ann);
    nb::object origin = S.get_origin()(ann);
    if (!origin.is(S.Union()) && !origin.is(S.UnionType())) return nb::object();
    nb::object args = S.get_args()(ann);
    for (nb::handle a : args)
        if (!plain_class(a)) return nb::object();
    return nb::tuple(args);
}

bool is_set_rule(Rule r) { return r == Rule::StrSet || r == Rule::StateSet || r == Rule::UuidSet; }

// A model class whose instances a field of its type takes as they are.
bool never_revalidated(nb::handle cls) {
    nb::object config = nb::getattr(cls, "model_config", nb::none());
    if (!PyDict_Check(config.ptr())) return false;
    PyObject *v = PyDict_GetItemString(config.ptr(), "revalidate_instances");
    return !v || v == Py_None || (PyUnicode_Check(v) && PyUnicode_CompareWithASCIIString(v, "never") == 0);
}

// Whether a set field is annotated with the element type its rule checks:
// set[str], set[State] or set[UUID].
bool set_of_expected(nb::handle ann, Rule rule) {
    if (!S.get_origin()(ann).is(nb::handle((PyObject *)&PySet_Type))) return false;
    nb::object args = S.get_args()(ann);
    if (!PyTuple_Check(args.ptr()) || PyTuple_GET_SIZE(args.ptr()) != 1) return false;
    PyObject *elem = PyTuple_GET_ITEM(args.ptr(), 0);  // ql: checked
    switch (rule) {
    case Rule::StrSet: return elem == (PyObject *)&PyUnicode_Type;
    case Rule::UuidSet: return elem == S.UUID().ptr();
    case Rule::StateSet: return elem == S.StateClass().ptr() && never_revalidated(S.StateClass());
    default: return false;
    }
}

void build_plan(nb::handle cls, nb::handle validator, ModelPlan &plan) {
    plan.validator = nb::borrow(validator);
    plan.fast = false;
    plan.fields.clear();
    nb::object module = nb::getattr(cls, "__module__", nb::none());
    if (!PyUnicode_Check(module.ptr()) || PyUnicode_Tailmatch(module.ptr(), nb::str("quor_lumbrel.").ptr(), 0,
                                                                PY_SSIZE_T_MAX, -1) != 1)
        return;
    if (!nb::getattr(cls, "__init__").is(S.BaseModel().attr("__init__"))) return;  // an __init__ of its own runs
    if (!nb::getattr(cls, "__pydantic_post_init__", nb::none()).is_none()) return;
    if (!empty_attr(cls, "__private_attributes__")) return;
    if (PyObject_IsTrue(nb::getattr(cls, "__pydantic_root_model__", nb::bool_(false)).ptr()) != 0) return;
    nb::object config = nb::getattr(cls, "model_config", nb::none());
    if (!PyDict_Check(config.ptr())) return;
    for (const char *key : {"extra", "validate_default", "revalidate_instances", "strict", "from_attributes"}) {
        PyObject *v = PyDict_GetItemString(config.ptr(), key);
        if (v && v != Py_None && !(PyUnicode_Check(v) && (PyUnicode_CompareWithASCIIString(v, "ignore") == 0 ||
                                                          PyUnicode_CompareWithASCIIString(v, "never") == 0)) &&
            v != Py_False)
            return;
    }
    nb::object decorators = nb::getattr(cls, "__pydantic_decorators__", nb::none());
    if (decorators.is_none()) return;
    for (const char *kind : {"validators", "field_validators", "root_validators", "model_validators"})
        if (!empty_attr(decorators, kind)) return;
    nb::object fields = nb::getattr(cls, "__pydantic_fields__", nb::none());
    if (!PyDict_Check(fields.ptr())) return;
    PyObject *key, *info;
    Py_ssize_t pos = 0;
    while (PyDict_Next(fields.ptr(), &pos, &key, &info)) {
        nb::handle f(info);
        Rule rule = rule_of(key);
        nb::object types;
        if (rule == Rule::Value) {
            types = value_types(nb::getattr(f, "annotation", nb::none()));
            if (!types.is_valid()) rule = Rule::None;
        } else if (is_set_rule(rule) && !set_of_expected(nb::getattr(f, "annotation", nb::none()), rule)) {
            rule = Rule::None;
        }
        nb::object alias = nb::getattr(f, "alias", nb::none()), valias = nb::getattr(f, "validation_alias", nb::none());
        if (!(alias.is_none() || alias.equal(nb::handle(key))) || !valias.is_none()) return;
        nb::object factory = nb::getattr(f, "default_factory", nb::none());
        if (!factory.is_none()) {
            if (PyObject_IsTrue(nb::getattr(f, "default_factory_takes_data", nb::bool_(false)).ptr()) != 0) return;
            // the usual factories are called directly
            FieldPlan::Kind kind = factory.ptr() == (PyObject *)&PySet_Type     ? FieldPlan::NewSet
                                   : factory.ptr() == (PyObject *)&PyTuple_Type ? FieldPlan::NewTuple
                                   : factory.ptr() == (PyObject *)&PyList_Type  ? FieldPlan::NewList
                                   : is_id_factory(factory.ptr())               ? FieldPlan::NewId
                                                                                : FieldPlan::Factory;
            plan.fields.push_back({nb::borrow(key), kind, factory, rule, types});
            continue;
        }
        nb::object dflt = nb::getattr(f, "default", S.PydanticUndefined());
        if (dflt.is(S.PydanticUndefined())) {
            plan.fields.push_back({nb::borrow(key), FieldPlan::Required, nb::object(), rule, types});
            continue;
        }
        if (!immutable_default(dflt)) return;
        plan.fields.push_back({nb::borrow(key), FieldPlan::Default, dflt, rule, types});
    }
    plan.fast = true;
}

std::shared_ptr<const ModelPlan> plan_of(nb::handle cls) {
    // pydantic sets the validator on every model class itself (read from the
    // class dict: the metaclass's __getattr__ makes attribute reads slow)
    static PyObject *key = PyUnicode_InternFromString("__pydantic_validator__");
    PyObject *dict = ((PyTypeObject *)cls.ptr())->tp_dict;
    PyObject *own = dict ? PyDict_GetItemWithError(dict, key) : nullptr;
    if (!own && PyErr_Occurred()) throw nb::python_error();
    nb::object validator = own ? nb::borrow(own) : nb::getattr(cls, "__pydantic_validator__", nb::none());
    auto found = plans().find(cls.ptr());
    if (found != plans().end() && found->second.second->validator.is(validator)) return found->second.second;
    auto plan = std::make_shared<ModelPlan>();
    build_plan(cls, validator, *plan);  // runs Python code: the map is looked up again below
    auto &entry = plans()[cls.ptr()];
    entry.first = nb::borrow(cls);
    entry.second = plan;
    return plan;
}

PyObject *empty_tuple() {
    static PyObject *t = PyTuple_New(0);
    return t;
}

bool all_exact_str(PyObject *t) {
    if (!PyTuple_CheckExact(t)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(t); ++i)
        if (!PyUnicode_CheckExact(PyTuple_GET_ITEM(t, i))) return false;  // ql: checked
    return true;
}

// Whether validation of `v` for field `f` hands back `v` itself (or, for a
// tuple of strings, an equal tuple).
bool passes_as_is(const FieldPlan &f, PyObject *v) {
    switch (f.rule) {
    case Rule::Value: {
        if (f.types.is_none()) return true;
        int r = PyObject_IsInstance(v, f.types.ptr());
        if (r < 0) PyErr_Clear();  // validation meets the same check and reports it its own way
        return r == 1;
    }
    case Rule::Int: return PyLong_CheckExact(v);
    case Rule::StrTuple: return all_exact_str(v);
    case Rule::OptStr: return v == Py_None || PyUnicode_CheckExact(v);
    case Rule::Str: return PyUnicode_CheckExact(v);
    case Rule::Mapping: return v == Py_None || Py_TYPE(v) == (PyTypeObject *)S.FunctionMapping().ptr();
    case Rule::DataStateType: return Py_TYPE(v) == (PyTypeObject *)S.DataStateType().ptr();
    case Rule::Node: {
        if (v == Py_None) return true;
        int r = PyObject_IsInstance(v, S.NodeNG().ptr());
        if (r < 0) PyErr_Clear();
        return r == 1;
    }
    default: return false;
    }
}

// Whether a member of a set field passes validation as it is.
bool member_passes(Rule rule, PyObject *e) {
    if (rule == Rule::StrSet) return PyUnicode_CheckExact(e);
    if (rule == Rule::UuidSet) return Py_TYPE(e) == (PyTypeObject *)S.UUID().ptr();
    int r = PyObject_IsInstance(e, S.StateClass().ptr());
    if (r < 0) PyErr_Clear();
    return r == 1;
}

// What validation keeps of a given value `v` for field `f` when it hands it
// on unchanged: `v` itself, or for a plain set of passing members a new set
// of them, added in the order `v` yields them. Null when validation has to run.
nb::object kept_value(const FieldPlan &f, PyObject *v) {
    if (!is_set_rule(f.rule)) return passes_as_is(f, v) ? nb::borrow(v) : nb::object();
    if (!PySet_CheckExact(v)) return nb::object();
    nb::object out = nb::steal(PySet_New(nullptr));
    nb::object it = nb::steal(PyObject_GetIter(v));
    if (!out.is_valid() || !it.is_valid()) throw nb::python_error();
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object e = nb::steal(raw);
        if (!member_passes(f.rule, raw)) return nb::object();
        if (PySet_Add(out.ptr(), raw) < 0) throw nb::python_error();
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return out;
}

}  // namespace

nb::object make_model(nb::handle cls, PyObject *given) {
    auto validated = [&]() {
        nb::object kwargs = given ? nb::borrow(given) : nb::steal(PyDict_New());
        PyObject *r = PyObject_Call(cls.ptr(), empty_tuple(), kwargs.ptr());
        if (!r) throw nb::python_error();
        return nb::steal(r);
    };
    if (!PyType_Check(cls.ptr())) return validated();
    std::shared_ptr<const ModelPlan> kept = plan_of(cls);
    const ModelPlan &plan = *kept;
    if (!plan.fast) return validated();
    Py_ssize_t given_n = given ? PyDict_GET_SIZE(given) : 0, used = 0;
    nb::object dict = nb::steal(PyDict_New());
    nb::object fields_set = nb::steal(PySet_New(nullptr));
    for (const FieldPlan &f : plan.fields) {
        PyObject *v = given ? PyDict_GetItemWithError(given, f.name.ptr()) : nullptr;
        if (!v && PyErr_Occurred()) throw nb::python_error();
        if (v) {
            nb::object kept = kept_value(f, v);
            if (!kept.is_valid()) return validated();
            if (PySet_Add(fields_set.ptr(), f.name.ptr()) < 0) throw nb::python_error();
            ++used;
            if (PyDict_SetItem(dict.ptr(), f.name.ptr(), kept.ptr()) < 0) throw nb::python_error();
            continue;
        }
        if (f.kind == FieldPlan::Required) return validated();
        nb::object made;
        switch (f.kind) {
        case FieldPlan::NewSet: made = nb::steal(PySet_New(nullptr)); break;
        case FieldPlan::NewTuple: made = nb::steal(PyTuple_New(0)); break;
        case FieldPlan::NewList: made = nb::steal(PyList_New(0)); break;
        case FieldPlan::NewId: made = new_id(); break;
        case FieldPlan::Factory: made = f.what(); break;
        default: made = f.what;
        }
        if (!made.is_valid()) throw nb::python_error();
        if (PyDict_SetItem(dict.ptr(), f.name.ptr(), made.ptr()) < 0) throw nb::python_error();
    }
    if (used != given_n) return validated();  // a name that is no field
    PyTypeObject *tp = (PyTypeObject *)cls.ptr();
    nb::object obj = nb::steal(tp->tp_new(tp, empty_tuple(), nullptr));
    if (!obj.is_valid()) throw nb::python_error();
    const Names &n = names();
    if (PyObject_GenericSetDict(obj.ptr(), dict.ptr(), nullptr) < 0 ||
        PyObject_GenericSetAttr(obj.ptr(), n.fields_set, fields_set.ptr()) < 0 ||
        PyObject_GenericSetAttr(obj.ptr(), n.extra, Py_None) < 0 ||
        PyObject_GenericSetAttr(obj.ptr(), n.priv, Py_None) < 0)
        throw nb::python_error();
    return obj;
}

void set_field(nb::handle obj, PyObject *name, nb::handle value) {
    // pydantic's __setattr__ memoizes, per class and name, the handler that
    // sets a plain field: into the instance dict, the name added to the
    // fields set. Once it has, the same two steps are done here; any other
    // case (an __setattr__ of its own, validated assignment, a name not yet
    // memoized) is left to setattr, which memoizes it.
    static PyObject *k_setattr = PyUnicode_InternFromString("__setattr__");
    static PyObject *k_handlers = PyUnicode_InternFromString("__pydantic_setattr_handlers__");
    static PyObject *k_fields_set = PyUnicode_InternFromString("__pydantic_fields_set__");
    auto slow = [&] {
        if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) < 0) throw nb::python_error();
    };
    // pydantic's plain field setter and its __setattr__, found once; a
    // pydantic without them has every assignment go through setattr
    static PyObject *plain = nullptr, *model_setattr = nullptr;
    static bool looked = false;
    if (!looked) {
        looked = true;
        try {
            PyObject *h = PyDict_Check(S.setattr_handlers().ptr())
                              ? PyDict_GetItemString(S.setattr_handlers().ptr(), "model_field")  // ql: checked
                              : nullptr;
            PyObject *f = _PyType_Lookup((PyTypeObject *)S.BaseModel().ptr(), k_setattr);
            if (h && f) {
                plain = Py_NewRef(h);
                model_setattr = Py_NewRef(f);
            }
        } catch (nb::python_error &) {
            // not there: left to setattr
        }
    }
    if (!plain) return slow();
    PyTypeObject *tp = Py_TYPE(obj.ptr());
    if (_PyType_Lookup(tp, k_setattr) != model_setattr) return slow();
    PyObject *handlers = _PyType_Lookup(tp, k_handlers);
    if (!handlers || !PyDict_Check(handlers)) return slow();
    PyObject *h = PyDict_GetItemWithError(handlers, name);
    if (!h) {
        if (PyErr_Occurred()) throw nb::python_error();
        return slow();
    }
    if (h != plain) return slow();
    nb::object dict = nb::steal(PyObject_GenericGetDict(obj.ptr(), nullptr));
    if (!dict.is_valid()) throw nb::python_error();
    nb::object fields_set = nb::steal(PyObject_GenericGetAttr(obj.ptr(), k_fields_set));
    if (!fields_set.is_valid()) throw nb::python_error();
    if (!PySet_Check(fields_set.ptr())) return slow();
    if (PyDict_SetItem(dict.ptr(), name, value.ptr()) < 0 || PySet_Add(fields_set.ptr(), name) < 0)
        throw nb::python_error();
}

}  // namespace quor::states
