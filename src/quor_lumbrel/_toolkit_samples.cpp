// quor_lumbrel._toolkit_samples: one class of every kind that the class
// toolkit declares, so the toolkit can be tested on its own against classes
// written in Python. Not part of the public package.
#include "ql/classes.h"
#include "ql/module.h"

namespace {
namespace nb = nanobind;
using ql::Param;

const char *const MOD = "quor_lumbrel._toolkit_samples";

nb::object sample_model(nb::module_ &m) {
    nb::object pydantic = ql::imp("pydantic");
    nb::object Field = pydantic.attr("Field");
    nb::object str_t = ql::builtin("str"), int_t = ql::builtin("int");
    nb::object T = ql::typevar("T");
    m.attr("T") = T;

    ql::Class c("Sample", m);
    nb::object field_before = pydantic.attr("field_validator")("name", nb::arg("mode") = "before");
    nb::object field_after = pydantic.attr("field_validator")("count", nb::arg("mode") = "after");
    nb::object model_after = pydantic.attr("model_validator")(nb::arg("mode") = "after");
    // Before-validators run in reverse order of declaration: the last declared sees the raw input.
    nb::object tag_a = ql::function("tag_a", c.qn("tag_a"), MOD,
                                    [](nb::handle, nb::object v) { return nb::str("{}-a").format(v); },
                                    nb::arg("cls"), nb::arg("value"));
    nb::object tag_b = ql::function("tag_b", c.qn("tag_b"), MOD,
                                    [](nb::handle, nb::object v) { return nb::str("{}-b").format(v); },
                                    nb::arg("cls"), nb::arg("value"));
    nb::object non_negative = ql::function(
        "non_negative", c.qn("non_negative"), MOD,
        [](nb::handle, nb::object v, nb::object info) {
            if (nb::cast<long long>(v) < 0) {
                std::string msg = nb::cast<std::string>(info.attr("field_name")) + " must not be negative";
                throw nb::value_error(msg.c_str());
            }
            return v;
        },
        nb::arg("cls"), nb::arg("value"), nb::arg("info"));
    nb::object no_forbidden_tag = ql::function(
        "no_forbidden_tag", c.qn("no_forbidden_tag"), MOD,
        [](nb::object self) {
            if (self.attr("tags").attr("__contains__")("forbidden").equal(nb::bool_(true)))
                throw nb::value_error("the tag 'forbidden' is not allowed");
            return self;
        },
        nb::arg("self"));

    return c.bases({pydantic.attr("BaseModel"), ql::generic({T})})
        .doc("A generic record.")
        .config({{"arbitrary_types_allowed", nb::bool_(true)}, {"validate_assignment", nb::bool_(true)}})
        .field("value", T)
        .field("name", str_t, nb::str("sample"))
        .field("tags", ql::subscript(ql::builtin("list"), str_t), Field(nb::arg("default_factory") = ql::builtin("list")))
        .field("count", int_t, nb::int_(0))
        .field("secret", str_t, Field(nb::arg("default") = "", nb::arg("exclude") = true))
        .field("note", str_t, Field(nb::arg("default") = "", nb::arg("repr") = false))
        .attr("_seen", pydantic.attr("PrivateAttr")(nb::arg("default_factory") = ql::builtin("dict")))
        .validator("tag_a", field_before, tag_a)
        .validator("tag_b", field_before, tag_b)
        .validator("non_negative", field_after, non_negative)
        .validator("no_forbidden_tag", model_after, no_forbidden_tag, false)
        .method("describe", [](nb::object self) { return nb::str("{}={!r}").format(self.attr("name"), self.attr("value")); },
                nb::arg("self"))
        .method("_remember", [](nb::object self, nb::object key) { self.attr("_seen")[key] = true; },
                nb::arg("self"), nb::arg("key"))
        .property("size", [](nb::object self) { return nb::len(nb::object(self.attr("tags"))); })
        .class_method("make", [](nb::object cls, nb::object value) { return cls(nb::arg("value") = value); },
                      nb::arg("cls"), nb::arg("value"))
        .static_method("double", [](nb::object x) { return x * nb::int_(2); }, nb::arg("x"))
        .build();
}

nb::object sample_enum(nb::module_ &m) {
    return ql::make_enum("Color", m, {{"RED", nb::str("red")}, {"GREEN", nb::str("green")}}, ql::builtin("str"));
}

nb::object sample_dataclass(nb::module_ &m) {
    nb::object dataclasses = ql::imp("dataclasses");
    nb::object int_t = ql::builtin("int");
    nb::list fields;
    fields.append(nb::make_tuple("x", int_t));
    fields.append(nb::make_tuple("y", int_t, dataclasses.attr("field")(nb::arg("default") = 0)));
    fields.append(nb::make_tuple("tags", ql::builtin("list"),
                                 dataclasses.attr("field")(nb::arg("default_factory") = ql::builtin("list"),
                                                           nb::arg("compare") = false)));
    nb::dict options;
    options["frozen"] = true;
    nb::dict ns;
    ns["norm1"] = ql::function("norm1", "Point.norm1", MOD,
                               [](nb::object self) {
                                   nb::object abs_ = ql::builtin("abs");
                                   return nb::object(abs_(self.attr("x")) + abs_(self.attr("y")));
                               },
                               nb::arg("self"));
    return ql::make_dataclass("Point", m, fields, options, ns);
}

nb::object sample_abc(nb::module_ &m) {
    return ql::Class("Shape", m)
        .bases({ql::imp("abc").attr("ABC")})
        .abstract_method("area", {Param{"self"}})
        .abstract_property("label")
        .method("describe",
                [](nb::object self) { return nb::str("{}: area {}").format(self.attr("label"), self.attr("area")()); },
                nb::arg("self"))
        .class_method("unit", [](nb::object cls) { return nb::str("{} unit").format(cls.attr("__name__")); },
                      nb::arg("cls"))
        .static_method("scale", [](nb::object x, nb::object k) { return x * k; }, nb::arg("x"), nb::arg("k") = 2)
        .property("kind", [](nb::object self) { return self.type().attr("__name__"); })
        .cached_property("summary",
                         [](nb::object self) {
                             nb::object n = nb::getattr(self, "summaries", nb::int_(0));
                             nb::setattr(self, "summaries", n + nb::int_(1));
                             return nb::make_tuple(self.attr("label"), self.attr("area")());
                         })
        .build();
}

nb::object sample_protocol(nb::module_ &m) {
    nb::object typing = ql::imp("typing");
    nb::object X = ql::typevar("X_contra", false, true);
    m.attr("X_contra") = X;
    nb::object cls = ql::Class("Fittable", m)
                         .bases({ql::subscript(typing.attr("Protocol"), X)})
                         .protocol_member("fit", {Param{"self"}, Param{"x"}})
                         .protocol_member("predict", {Param{"self"}, Param{"x"}})
                         .build();
    return typing.attr("runtime_checkable")(cls);
}

nb::object sample_typed_dict(nb::module_ &m) {
    nb::object typing = ql::imp("typing");
    nb::dict fields;
    fields["line_no"] = ql::builtin("int");
    fields["names"] = typing.attr("NotRequired")[ql::subscript(ql::builtin("set"), ql::builtin("str"))];
    return ql::make_typed_dict("Params", m, fields);
}

nb::object sample_mapping(nb::module_ &m) {
    auto data = [](nb::handle self) { return nb::getattr(self, "_data"); };
    return ql::Class("Registry", m)
        .bases({ql::imp("collections.abc").attr("MutableMapping")})
        .method("__init__",
                [](nb::object self, nb::object items) {
                    nb::setattr(self, "_data", nb::dict());
                    if (!items.is_none()) self.attr("update")(items);
                },
                nb::arg("self"), nb::arg("items").none() = nb::none())
        .method("__getitem__", [data](nb::object self, nb::object k) { return data(self)[k]; }, nb::arg("self"), nb::arg("key"))
        .method("__setitem__", [data](nb::object self, nb::object k, nb::object v) { data(self)[k] = v; },
                nb::arg("self"), nb::arg("key"), nb::arg("value"))
        .method("__delitem__", [data](nb::object self, nb::object k) { nb::del(data(self)[k]); },
                nb::arg("self"), nb::arg("key"))
        .method("__iter__", [data](nb::object self) { return nb::iter(data(self)); }, nb::arg("self"))
        .method("__len__", [data](nb::object self) { return nb::len(data(self)); }, nb::arg("self"))
        .method("__repr__",
                [data](nb::object self) { return nb::str("{}({!r})").format(self.type().attr("__name__"), data(self)); },
                nb::arg("self"))
        .build();
}

// A function with positional-only, keyword-only and typed parameters and a docstring.
nb::object sample_scale() {
    nb::object float_t = ql::builtin("float");
    nb::object maybe_float = nb::steal(PyNumber_Or(float_t.ptr(), Py_None));
    return ql::function(
        "scale", "scale", MOD,
        [](double x, double factor, std::optional<double> clip) {
            double r = x * factor;
            return clip && r > *clip ? *clip : r;
        },
        nb::arg("x"), ql::pos_only(), nb::arg("factor") = 2.0, nb::kw_only(), nb::arg("clip") = nb::none(),
        ql::hints({{"x", float_t}, {"factor", float_t}, {"clip", maybe_float}, {"return", float_t}}),
        "Scale a number.\n\n"
        "Args:\n"
        "    x: the number.\n"
        "    factor: how much to multiply by.\n"
        "    clip: the largest result, if any.\n");
}

// A decorator that records the name of every call in the module's `calls` list.
nb::object sample_traced(nb::module_ &m) {
    nb::list calls;
    m.attr("calls") = calls;
    return ql::decorator("traced", MOD, [calls](nb::handle fn, nb::args args, nb::kwargs kwargs) {
        nb::list(calls).append(fn.attr("__name__"));
        return fn(*args, **kwargs);
    });
}

}  // namespace

QL_MODULE("quor_lumbrel._toolkit_samples", m) {
    m.attr("scale") = sample_scale();
    m.attr("traced") = sample_traced(m);
    m.attr("Sample") = sample_model(m);
    m.attr("Color") = sample_enum(m);
    m.attr("Point") = sample_dataclass(m);
    m.attr("Shape") = sample_abc(m);
    m.attr("Fittable") = sample_protocol(m);
    m.attr("Params") = sample_typed_dict(m);
    m.attr("Registry") = sample_mapping(m);
    m.attr("identity") = ql::function("identity", "identity", MOD, [](nb::object value) { return value; },
                                      nb::arg("value"));
}
