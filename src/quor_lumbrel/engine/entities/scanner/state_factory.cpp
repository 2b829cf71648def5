#include "state_factory.h"
#include "ql/convert.h"

namespace quor_lumbrel::scanner {

namespace {

bool in_registry(nb::handle cls, nb::handle value) {
    nb::dict registry = nb::borrow<nb::dict>(nb::getattr(cls, "registry"));
    for (nb::handle atype : registry.keys()) {
        int r = PyObject_IsInstance(value.ptr(), atype.ptr());
        if (r < 0) throw nb::python_error();
        if (r) return true;
    }
    return false;
}

nb::object create(nb::handle cls, nb::kwargs kwargs, const std::string &missing_prefix) {
    PyObject *value = PyDict_GetItemWithError(kwargs.ptr(), nb::str("value").ptr());
    if (!value) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, nb::str("value").ptr());
        throw nb::python_error();
    }
    nb::handle v(value);
    if (!ql::truth(ql::builtin("bool")(nb::getattr(cls, "in_registry")(v)))) {
        std::string msg = missing_prefix + nb::cast<std::string>(nb::str((PyObject *)Py_TYPE(value))) +
                          " does not exist in the registry";
        nb::getattr(cls, "logger").attr("warning")(msg);
        return nb::none();
    }
    nb::dict registry = nb::borrow<nb::dict>(nb::getattr(cls, "registry"));
    for (auto [atype, state_cls] : registry) {
        int r = PyObject_IsInstance(value, atype.ptr());
        if (r < 0) throw nb::python_error();
        if (r) return nb::borrow(state_cls)(**kwargs);
    }
    return nb::none();
}

}  // namespace

void build_factory(nb::module_ &m, const FactorySpec &spec, nb::handle function_mapping_type) {
    nb::object typing = ql::imp("typing");
    nb::object tx = ql::imp("typing_extensions");
    nb::object NotRequired = tx.attr("NotRequired");
    nb::object UUID = ql::imp("uuid").attr("UUID");
    nb::object builtins = ql::imp("builtins");
    m.attr("logging") = ql::imp("logging");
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

    nb::dict ann;
    ann["registry"] = nb::str(("ClassVar[dict[type, type[" + kind + "]]]").c_str());
    nb::object cls =
        ql::Class(cls_name, m)
            .attr("__annotations__", ann)
            .attr("registry", nb::dict())
            .attr("logger", ql::imp("logging").attr("getLogger")(module))
            .class_method("registered_types", [](nb::handle cls) {
                return ql::to_list(nb::getattr(cls, "registry").attr("keys")());
            }, nb::arg("cls"))
            .class_method("register", [cls_name, module](nb::handle cls, nb::handle atype) {
                nb::object c = nb::borrow(cls), t = nb::borrow(atype);
                return ql::function(
                    "inner_wrapper", cls_name + ".register.<locals>.inner_wrapper", module,
                    [c, t](nb::handle wrapped_class) {
                        nb::dict registry = nb::borrow<nb::dict>(nb::getattr(c, "registry"));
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
            }, nb::arg("cls"), nb::arg("atype"))
            .function_member(spec.create_name,
                             ql::make_function(
                                 nb::cpp_function([missing_prefix](nb::handle cls, nb::kwargs kwargs) {
                                     return create(cls, kwargs, missing_prefix);
                                 }),
                                 spec.create_name, cls_name + "." + spec.create_name, module,
                                 {ql::Param{"cls"}, ql::Param{"kwargs", 4}}),
                             2)
            .class_method("in_registry", &in_registry, nb::arg("cls"), nb::arg("value"))
            .build();
    m.attr(spec.class_name) = cls;
}

}  // namespace quor_lumbrel::scanner
