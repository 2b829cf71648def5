#include "ql/function.h"
#include <structmember.h>

namespace ql {
namespace {

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *target;      // wrapped callable, or null for a raw entry point
    RawFn raw;
    PyObject *dict;
    PyObject *weaklist;
    std::vector<Param> *params;
    PyObject *returns;     // return type hint, or null
    PyObject *code;        // __code__, made on first use
    bool typed;            // declared type hints: stands in for a Python function
    bool check_pos_only;   // has positional-only parameters and no **kwargs
    bool no_params;        // declared to take nothing: its signature is ()
};

PyObject *forward_call(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    return PyObject_Vectorcall(((FunctionObject *)self)->target, args, nargsf, kwnames);
}

PyObject *raw_call(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    return ((FunctionObject *)self)->raw(args, PyVectorcall_NARGS(nargsf), kwnames);
}

PyObject *dict_get(PyObject *self, const char *key);

// Positional-only parameters passed by keyword are refused as the interpreter refuses them.
PyObject *pos_only_call(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    auto *f = (FunctionObject *)self;
    if (kwnames) {
        std::string wrong;
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k) {
            const char *key = PyUnicode_AsUTF8(PyTuple_GET_ITEM(kwnames, k));
            if (!key) return nullptr;
            for (const Param &p : *f->params)
                if (p.kind == 0 && p.name == key) wrong += (wrong.empty() ? "" : ", ") + p.name;
        }
        if (!wrong.empty()) {
            PyObject *name = dict_get(self, "__name__");
            PyErr_Format(PyExc_TypeError, "%S() got some positional-only arguments passed as keyword arguments: '%s'",
                         name ? name : Py_None, wrong.c_str());
            return nullptr;
        }
    }
    return f->target ? forward_call(self, args, nargsf, kwnames) : raw_call(self, args, nargsf, kwnames);
}

int fn_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *f = (FunctionObject *)self;
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->target);
    Py_VISIT(f->dict);
    Py_VISIT(f->returns);
    Py_VISIT(f->code);
    return 0;
}

int fn_clear(PyObject *self) {
    auto *f = (FunctionObject *)self;
    Py_CLEAR(f->target);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->returns);
    Py_CLEAR(f->code);
    return 0;
}

void fn_dealloc(PyObject *self) {
    auto *f = (FunctionObject *)self;
    PyObject_GC_UnTrack(self);
    if (f->weaklist) PyObject_ClearWeakRefs(self);
    fn_clear(self);
    delete f->params;
    f->params = nullptr;
    PyTypeObject *tp = Py_TYPE(self);
    tp->tp_free(self);
}

PyObject *fn_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject *dict_get(PyObject *self, const char *key) {
    auto *f = (FunctionObject *)self;
    if (!f->dict) return nullptr;
    return PyDict_GetItemString(f->dict, key);  // borrowed
}

PyObject *fn_repr(PyObject *self) {
    PyObject *qn = dict_get(self, "__qualname__");
    if (!qn) qn = dict_get(self, "__name__");
    if (!qn) return PyUnicode_FromFormat("<function at %p>", self);
    return PyUnicode_FromFormat("<function %U at %p>", qn, self);
}

PyObject *fn_reduce(PyObject *self, PyObject *) {
    // Pickled by reference, like a def-statement function.
    PyObject *qn = dict_get(self, "__qualname__");
    if (!qn) {
        PyErr_SetString(PyExc_TypeError, "cannot pickle a function without __qualname__");
        return nullptr;
    }
    return Py_NewRef(qn);
}

PyObject *build_signature(FunctionObject *f) {
    nb::object inspect = nb::module_::import_("inspect");
    nb::object Parameter = inspect.attr("Parameter");
    nb::list params;
    if (f->no_params) {
    } else if (!f->params || f->params->empty()) {
        params.append(Parameter("args", Parameter.attr("VAR_POSITIONAL")));
        params.append(Parameter("kwargs", Parameter.attr("VAR_KEYWORD")));
    } else {
        static const char *kinds[] = {"POSITIONAL_ONLY", "POSITIONAL_OR_KEYWORD", "VAR_POSITIONAL",
                                      "KEYWORD_ONLY", "VAR_KEYWORD"};
        for (const Param &p : *f->params) {
            nb::object kind = Parameter.attr(kinds[p.kind]);
            nb::dict kw;
            if (p.default_.is_valid()) kw["default"] = p.default_;
            if (p.annotation.is_valid()) kw["annotation"] = p.annotation;
            params.append(Parameter(p.name, kind, **kw));
        }
    }
    if (f->returns)
        return inspect.attr("Signature")(params, nb::arg("return_annotation") = nb::handle(f->returns)).release().ptr();
    return inspect.attr("Signature")(params).release().ptr();
}

PyObject *fn_get_signature(PyObject *self, void *) {
    auto *f = (FunctionObject *)self;
    if (PyObject *sig = dict_get(self, "__signature__")) return Py_NewRef(sig);
    try {
        PyObject *sig = build_signature(f);
        if (!f->dict) f->dict = PyDict_New();
        PyDict_SetItemString(f->dict, "__signature__", sig);
        return sig;
    } catch (nb::python_error &e) {
        e.restore();
        return nullptr;
    }
}

int fn_set_signature(PyObject *self, PyObject *value, void *) {
    auto *f = (FunctionObject *)self;
    if (!f->dict) f->dict = PyDict_New();
    if (!value) return PyDict_DelItemString(f->dict, "__signature__");
    return PyDict_SetItemString(f->dict, "__signature__", value);
}

int dict_set(PyObject *self, const char *key, PyObject *value) {
    auto *f = (FunctionObject *)self;
    if (!f->dict && !(f->dict = PyDict_New())) return -1;
    if (!value) return PyDict_DelItemString(f->dict, key);
    return PyDict_SetItemString(f->dict, key, value);
}

template <typename Build>
PyObject *cached(PyObject *self, const char *key, Build build) {
    if (PyObject *v = dict_get(self, key)) return Py_NewRef(v);
    try {
        nb::object v = build((FunctionObject *)self);
        if (dict_set(self, key, v.ptr()) < 0) return nullptr;
        return v.release().ptr();
    } catch (nb::python_error &e) {
        e.restore();
        return nullptr;
    }
}

// __annotations__ as a def-statement function has it: the hints by name, "return" last.
PyObject *fn_get_annotations(PyObject *self, void *) {
    return cached(self, "__annotations__", [](FunctionObject *f) {
        nb::dict d;
        if (f->params)
            for (const Param &p : *f->params)
                if (p.annotation.is_valid()) d[p.name.c_str()] = p.annotation;
        if (f->returns) d["return"] = nb::handle(f->returns);
        return nb::object(d);
    });
}
int fn_set_annotations(PyObject *self, PyObject *value, void *) { return dict_set(self, "__annotations__", value); }

PyObject *fn_get_defaults(PyObject *self, void *) {
    auto *f = (FunctionObject *)self;
    nb::list out;
    if (f->params)
        for (const Param &p : *f->params)
            if (p.kind <= 1 && p.default_.is_valid()) out.append(p.default_);
    if (!out.size()) Py_RETURN_NONE;
    return PyList_AsTuple(out.ptr());
}

PyObject *fn_get_kwdefaults(PyObject *self, void *) {
    auto *f = (FunctionObject *)self;
    nb::dict out;
    if (f->params)
        for (const Param &p : *f->params)
            if (p.kind == 3 && p.default_.is_valid()) out[p.name.c_str()] = p.default_;
    if (!out.size()) Py_RETURN_NONE;
    return out.release().ptr();
}

// The module's namespace, where type hints written as strings are resolved.
PyObject *fn_get_globals(PyObject *self, void *) {
    PyObject *mod_name = dict_get(self, "__module__");
    if (mod_name && PyUnicode_Check(mod_name)) {
        PyObject *mod = PyImport_GetModule(mod_name);
        if (mod) {
            PyObject *d = PyModule_Check(mod) ? Py_NewRef(PyModule_GetDict(mod)) : nullptr;
            Py_DECREF(mod);
            if (d) return d;
        } else if (PyErr_Occurred()) {
            return nullptr;
        }
    }
    return PyDict_New();
}

// A code object with the parameter layout only (no body runs from it), for
// tools that read co_argcount, co_varnames and co_flags of a function.
PyObject *fn_get_code(PyObject *self, void *) {
    auto *f = (FunctionObject *)self;
    if (f->code) return Py_NewRef(f->code);
    try {
        nb::handle name = dict_get(self, "__name__"), qualname = dict_get(self, "__qualname__");
        std::string n = name.is_valid() && PyUnicode_Check(name.ptr()) ? nb::cast<std::string>(name) : "function";
        PyObject *mod = dict_get(self, "__module__");
        std::string file = "<native " + (mod && PyUnicode_Check(mod) ? nb::cast<std::string>(nb::handle(mod)) : n) + ">";
        nb::object code = nb::steal(reinterpret_cast<PyObject *>(PyCode_NewEmpty(file.c_str(), n.c_str(), 1)));
        if (!code.is_valid()) throw nb::python_error();
        int argcount = 0, posonly = 0, kwonly = 0, flags = CO_OPTIMIZED | CO_NEWLOCALS;
        nb::list names;
        std::vector<Param> layout = f->params && !f->params->empty()
                                        ? *f->params
                                        : std::vector<Param>{Param{"args", 2}, Param{"kwargs", 4}};
        // co_varnames lists the named parameters first, then *args, then **kwargs.
        for (int pass = 0; pass < 3; ++pass)
            for (const Param &p : layout) {
                const bool named = p.kind <= 1 || p.kind == 3;
                if ((pass == 0 && named) || (pass == 1 && p.kind == 2) || (pass == 2 && p.kind == 4))
                    names.append(nb::str(p.name.c_str()));
            }
        for (const Param &p : layout) {
            if (p.kind <= 1) ++argcount;
            if (p.kind == 0) ++posonly;
            if (p.kind == 3) ++kwonly;
            if (p.kind == 2) flags |= CO_VARARGS;
            if (p.kind == 4) flags |= CO_VARKEYWORDS;
        }
        nb::dict kw;
        kw["co_argcount"] = argcount;
        kw["co_posonlyargcount"] = posonly;
        kw["co_kwonlyargcount"] = kwonly;
        kw["co_nlocals"] = nb::len(names);
        kw["co_varnames"] = nb::tuple(names);
        kw["co_flags"] = flags;
        if (qualname.is_valid()) kw["co_qualname"] = qualname;
        f->code = code.attr("replace")(**kw).release().ptr();
        return Py_NewRef(f->code);
    } catch (nb::python_error &e) {
        e.restore();
        return nullptr;
    }
}

// Typed functions answer isinstance(f, types.FunctionType) through __class__.
PyObject *fn_get_class(PyObject *self, void *) {
    if (((FunctionObject *)self)->typed) return Py_NewRef((PyObject *)&PyFunction_Type);
    return Py_NewRef((PyObject *)Py_TYPE(self));
}

PyGetSetDef fn_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__signature__", fn_get_signature, fn_set_signature, nullptr, nullptr},
    {"__annotations__", fn_get_annotations, fn_set_annotations, nullptr, nullptr},
    {"__defaults__", fn_get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", fn_get_kwdefaults, nullptr, nullptr, nullptr},
    {"__globals__", fn_get_globals, nullptr, nullptr, nullptr},
    {"__code__", fn_get_code, nullptr, nullptr, nullptr},
    {"__class__", fn_get_class, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef fn_methods[] = {
    {"__reduce__", fn_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject FunctionType = {PyVarObject_HEAD_INIT(nullptr, 0)};

void init_type() {
    static bool ready = false;
    if (ready) return;
    FunctionType.tp_name = "quor_lumbrel.Function";
    FunctionType.tp_basicsize = sizeof(FunctionObject);
    FunctionType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                            Py_TPFLAGS_METHOD_DESCRIPTOR;
    FunctionType.tp_doc = "A native function of the quor_lumbrel package.";
    FunctionType.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    FunctionType.tp_call = PyVectorcall_Call;
    FunctionType.tp_traverse = fn_traverse;
    FunctionType.tp_clear = fn_clear;
    FunctionType.tp_dealloc = fn_dealloc;
    FunctionType.tp_descr_get = fn_descr_get;
    FunctionType.tp_repr = fn_repr;
    FunctionType.tp_dictoffset = offsetof(FunctionObject, dict);
    FunctionType.tp_weaklistoffset = offsetof(FunctionObject, weaklist);
    FunctionType.tp_getset = fn_getset;
    FunctionType.tp_methods = fn_methods;
    if (PyType_Ready(&FunctionType) < 0) throw nb::python_error();
    ready = true;
}

nb::object new_function(PyObject *target, RawFn raw, const std::string &name,
                        const std::string &qualname, const std::string &module,
                        std::vector<Param> params, const char *doc, PyObject *returns = nullptr) {
    init_type();
    auto *f = PyObject_GC_New(FunctionObject, &FunctionType);
    if (!f) throw nb::python_error();
    f->target = Py_XNewRef(target);
    f->raw = raw;
    f->vectorcall = target ? forward_call : raw_call;
    f->weaklist = nullptr;
    f->params = new std::vector<Param>(std::move(params));
    f->returns = Py_XNewRef(returns);
    f->code = nullptr;
    f->typed = returns != nullptr;
    bool var_keyword = false, pos_only = false;
    for (const Param &p : *f->params) {
        if (p.annotation.is_valid()) f->typed = true;
        var_keyword |= p.kind == 4;
        pos_only |= p.kind == 0;
    }
    f->check_pos_only = pos_only && !var_keyword;
    f->no_params = false;
    if (f->check_pos_only) f->vectorcall = pos_only_call;
    f->dict = PyDict_New();
    nb::object result = nb::steal((PyObject *)f);
    PyObject_GC_Track((PyObject *)f);
    nb::dict d = nb::borrow<nb::dict>(f->dict);
    d["__name__"] = name;
    d["__qualname__"] = qualname.empty() ? name : qualname;
    d["__module__"] = module;
    if (doc) d["__doc__"] = doc;
    else d["__doc__"] = nb::none();
    return result;
}

}  // namespace

nb::object make_function(nb::handle target, const std::string &name, const std::string &qualname,
                         const std::string &module, std::vector<Param> params, const char *doc) {
    return new_function(target.ptr(), nullptr, name, qualname, module, std::move(params), doc);
}

nb::object make_typed_function(nb::handle target, const std::string &name, const std::string &qualname,
                               const std::string &module, std::vector<Param> params, nb::handle returns,
                               const char *doc) {
    nb::object fn = new_function(target.ptr(), nullptr, name, qualname, module, std::move(params), doc, returns.ptr());
    ((FunctionObject *)fn.ptr())->typed = true;
    return fn;
}

nb::object make_raw_function(RawFn fn, const std::string &name, const std::string &qualname,
                             const std::string &module, std::vector<Param> params, const char *doc) {
    return new_function(nullptr, fn, name, qualname, module, std::move(params), doc);
}

void declare_no_parameters(nb::handle fn) {
    if (is_function(fn)) ((FunctionObject *)fn.ptr())->no_params = true;
}

bool is_function(nb::handle h) {
    init_type();
    return Py_TYPE(h.ptr()) == &FunctionType;
}

nb::object wraps(nb::handle wrapped, WrapperBody call) {
    nb::object target = nb::cpp_function([call = std::move(call)](nb::args a, nb::kwargs k) { return call(a, k); });
    nb::object name = nb::getattr(wrapped, "__name__", nb::str("wrapper"));
    nb::object module = nb::getattr(wrapped, "__module__", nb::none());
    std::string n = nb::cast<std::string>(nb::str(name));
    nb::object fn = make_function(target, n, n, module.is_none() ? std::string() : nb::cast<std::string>(nb::str(module)),
                                  {Param{"args", 2}, Param{"kwargs", 4}});
    // The wrapper stands in for the function it wraps, for isinstance checks too.
    ((FunctionObject *)fn.ptr())->typed = true;
    nb::module_::import_("functools").attr("update_wrapper")(fn, wrapped);
    fn.attr("__signature__") = nb::module_::import_("inspect").attr("signature")(wrapped);
    return fn;
}

nb::object decorator(const std::string &name, const std::string &module, AroundBody around, const char *doc) {
    nb::object target = nb::cpp_function([around = std::move(around)](nb::object fn) {
        return wraps(fn, [around, fn](nb::args a, nb::kwargs k) { return around(fn, a, k); });
    });
    return make_function(target, name, name, module, {Param{"fn", 1}}, doc);
}

void register_function_type(nb::module_ &root) {
    init_type();
    root.attr("Function") = nb::handle((PyObject *)&FunctionType);
}

}  // namespace ql
