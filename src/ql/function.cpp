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
};

PyObject *forward_call(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    return PyObject_Vectorcall(((FunctionObject *)self)->target, args, nargsf, kwnames);
}

PyObject *raw_call(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    return ((FunctionObject *)self)->raw(args, PyVectorcall_NARGS(nargsf), kwnames);
}

int fn_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *f = (FunctionObject *)self;
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->target);
    Py_VISIT(f->dict);
    return 0;
}

int fn_clear(PyObject *self) {
    auto *f = (FunctionObject *)self;
    Py_CLEAR(f->target);
    Py_CLEAR(f->dict);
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
    if (!f->params || f->params->empty()) {
        params.append(Parameter("args", Parameter.attr("VAR_POSITIONAL")));
        params.append(Parameter("kwargs", Parameter.attr("VAR_KEYWORD")));
    } else {
        static const char *kinds[] = {"POSITIONAL_ONLY", "POSITIONAL_OR_KEYWORD", "VAR_POSITIONAL",
                                      "KEYWORD_ONLY", "VAR_KEYWORD"};
        for (const Param &p : *f->params) {
            nb::object kind = Parameter.attr(kinds[p.kind]);
            if (p.default_.is_valid())
                params.append(Parameter(p.name, kind, nb::arg("default") = p.default_));
            else
                params.append(Parameter(p.name, kind));
        }
    }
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

PyGetSetDef fn_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__signature__", fn_get_signature, fn_set_signature, nullptr, nullptr},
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
                        std::vector<Param> params, const char *doc) {
    init_type();
    auto *f = PyObject_GC_New(FunctionObject, &FunctionType);
    if (!f) throw nb::python_error();
    f->target = Py_XNewRef(target);
    f->raw = raw;
    f->vectorcall = target ? forward_call : raw_call;
    f->weaklist = nullptr;
    f->params = new std::vector<Param>(std::move(params));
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

nb::object make_raw_function(RawFn fn, const std::string &name, const std::string &qualname,
                             const std::string &module, std::vector<Param> params, const char *doc) {
    return new_function(nullptr, fn, name, qualname, module, std::move(params), doc);
}

bool is_function(nb::handle h) {
    init_type();
    return Py_TYPE(h.ptr()) == &FunctionType;
}

void register_function_type(nb::module_ &root) {
    init_type();
    root.attr("Function") = nb::handle((PyObject *)&FunctionType);
}

}  // namespace ql
