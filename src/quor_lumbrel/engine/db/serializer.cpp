// quor_lumbrel.engine.db.serializer: the JSON writer of every JSON column of
// the engine store. NaN and infinities become the strings "nan", "inf" and
// "-inf" so that the stored text is strict JSON on every database; NumPy
// scalars and dataclass instances are written as plain numbers and objects.
#include "ql/classes.h"
#include "ql/module.h"

#include <cmath>

namespace {
namespace nb = nanobind;

constexpr const char *kMod = "quor_lumbrel.engine.db.serializer";

nb::object walk(nb::handle obj) {
    if (PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr())) {
        nb::list out;
        for (nb::handle item : obj) out.append(walk(item));
        return out;
    }
    if (PyDict_Check(obj.ptr())) {
        nb::dict out;
        // Items as the mapping yields them (subclasses may override items()).
        for (nb::handle pair : nb::borrow(obj).attr("items")()) out[pair[nb::int_(0)]] = walk(pair[nb::int_(1)]);
        return out;
    }
    if (PyFloat_Check(obj.ptr())) {
        double v = PyFloat_AsDouble(obj.ptr());
        if (std::isnan(v)) return nb::str("nan");
        if (std::isinf(v)) return nb::str(v > 0 ? "inf" : "-inf");
    }
    return nb::borrow(obj);
}

nb::object substitute_named_floats(nb::handle obj) {
    return walk(ql::imp("copy").attr("deepcopy")(obj));
}

nb::object encoder_default(nb::handle self, nb::handle o) {
    nb::object np = ql::imp("numpy");
    if (nb::isinstance(o, np.attr("integer"))) return ql::builtin("int")(o);
    if (nb::isinstance(o, np.attr("floating"))) return ql::builtin("float")(o);
    nb::object dataclasses = ql::imp("dataclasses");
    if (nb::cast<bool>(dataclasses.attr("is_dataclass")(o)) && !PyType_Check(o.ptr()))
        return ql::builtin("vars")(o);
    return ql::imp("json").attr("JSONEncoder").attr("default")(self, o);
}

}  // namespace

QL_MODULE("quor_lumbrel.engine.db.serializer", m) {
    nb::object json = ql::imp("json");
    nb::object encoder =
        ql::Class("NumpyJsonEncoder", m)
            .bases({json.attr("JSONEncoder")})
            .doc("Extend default JSON behaviour to support numpy values")
            .method("default", &encoder_default, nb::arg("self"), nb::arg("o").none())
            .build();
    m.attr("NumpyJsonEncoder") = encoder;

    m.attr("_walk_object_for_floats") = ql::function("_walk_object_for_floats", "_walk_object_for_floats", kMod,
                                                     [](nb::handle obj) { return walk(obj); }, nb::arg("obj").none());
    m.attr("substitute_named_floats") = ql::function("substitute_named_floats", "substitute_named_floats", kMod,
                                                     &substitute_named_floats, nb::arg("obj").none());
    m.attr("json_serializer") = ql::function(
        "json_serializer", "json_serializer", kMod,
        [encoder](nb::handle obj) -> nb::object {
            return ql::imp("json").attr("dumps")(substitute_named_floats(obj), nb::arg("cls") = encoder,
                                                 nb::arg("allow_nan").none() = false);
        },
        nb::arg("obj").none());
}
