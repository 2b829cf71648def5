// Docstrings of a back end's mixin from the interface it implements. A mixin
// that supplies a dataset interface's members without deriving from it would
// not inherit their docstrings (classes take those of the members they
// override along their own bases): each of its public members without one
// takes the docstring of the interface's member of the same name, so the
// words are written once, in the interface's declaration.
#pragma once
#include <nanobind/nanobind.h>
#include <string_view>

namespace quor::datasets {

inline void document_from(nanobind::handle mixin, nanobind::handle interface) {
    namespace nb = nanobind;
    auto text = [](nb::handle doc) {
        if (!PyUnicode_Check(doc.ptr())) return false;
        for (char c : nb::cast<std::string_view>(doc))
            if (c != ' ' && c != '\n' && c != '\t') return true;
        return false;
    };
    // The object whose __doc__ an editor reads: a static or class method's function.
    auto documented = [](nb::handle member) -> nb::object {
        if (PyObject_TypeCheck(member.ptr(), &PyStaticMethod_Type) || PyObject_TypeCheck(member.ptr(), &PyClassMethod_Type))
            return member.attr("__func__");
        return nb::borrow(member);
    };
    nb::object mro = interface.attr("__mro__");
    for (nb::handle item : mixin.attr("__dict__").attr("items")()) {
        nb::object name = item[0], member = item[1];
        if (!PyUnicode_Check(name.ptr()) || nb::cast<std::string_view>(name).substr(0, 1) == "_") continue;
        if (PyType_Check(member.ptr())) continue;
        const bool property = PyObject_TypeCheck(member.ptr(), &PyProperty_Type);
        if (!property && !PyCallable_Check(member.ptr()) && !documented(member).is(member)) continue;
        nb::object target = documented(member);
        if (text(nb::getattr(target, "__doc__", nb::none()))) continue;
        for (nb::handle base : mro) {
            nb::object theirs = base.attr("__dict__").attr("get")(name);
            if (theirs.is_none()) continue;
            nb::object doc = nb::getattr(documented(theirs), "__doc__", nb::none());
            if (!text(doc)) continue;
            if (PyObject_SetAttrString(target.ptr(), "__doc__", doc.ptr()) < 0) throw nb::python_error();
            break;
        }
    }
}

}  // namespace quor::datasets
