// quor_lumbrel._toolkit_samples: one class of every kind that the class
// toolkit declares, so the toolkit can be tested on its own against classes
// written in Python. Not part of the public package.
#include "ql/checked.h"
#include "ql/args.h"
#include "ql/classes.h"
#include "ql/context.h"
#include "ql/module.h"
#include "ql/state.h"

namespace {
namespace nb = nanobind;
using ql::Param;

const char *const MOD = "quor_lumbrel._toolkit_samples";

// What this module's functions call outside themselves, resolved on first use (ql/state.h).
struct State {
    ql::Ref dataclasses{"dataclasses", "dataclasses"};
    ql::Ref fail{"fail"};  // a name of this module
};
ql::ModuleState<State> S(MOD);

nb::object sample_model(nb::module_ &m) {
    nb::object pydantic = ql::imp("pydantic");
    nb::object Field = pydantic.attr("Field");
    nb::object str_t = ql::builtin("str"), int_t = ql::builtin("int");
    nb::object T = ql::typevar("T");
    // The type variable is published on the module as well as used in the class's bases, so both
    // refer to the same object.
    m.attr("T") = T;

    // Created before the validators because c.qn supplies their qualified names; the class itself
    // comes into being only with build.
    ql::Class c("Sample", m);
    // The two name validators share this decorator, while count and the model as a whole have
    // their own below.
    nb::object field_before = pydantic.attr("field_validator")("name", nb::arg("mode") = "before");
    nb::object field_after = pydantic.attr("field_validator")("count", nb::arg("mode") = "after");
    nb::object model_after = pydantic.attr("model_validator")(nb::arg("mode") = "after");
    // Before-validators run in reverse order of declaration: the last declared sees the raw input.
    nb::object tag_a = ql::function("tag_a", c.qn("tag_a"), MOD,
                                    [](nb::handle, nb::object v) { return nb::str("{}-a").format(v); },
                                    nb::arg("cls"), nb::arg("value"));
    // For the input x this one runs first and gives x-b, then tag_a gives x-b-a. A default is not
    // validated by pydantic unless asked, so an omitted name stays sample.
    nb::object tag_b = ql::function("tag_b", c.qn("tag_b"), MOD,
                                    [](nb::handle, nb::object v) { return nb::str("{}-b").format(v); },
                                    nb::arg("cls"), nb::arg("value"));
    // Runs after pydantic's own conversion, so v is already an integer. A count of -1 raises a
    // ValueError, which pydantic reports as a ValidationError; the field's name is taken from
    // info, not fixed in the text.
    nb::object non_negative = ql::function(
        "non_negative", c.qn("non_negative"), MOD,
        [](nb::handle, nb::object v, nb::object info) {
            if (ql::as_integer<long long>(v) < 0) {
                std::string msg = nb::cast<std::string>(info.attr("field_name")) + " must not be negative";
                throw nb::value_error(msg.c_str());
            }
            return v;
        },
        nb::arg("cls"), nb::arg("value"), nb::arg("info"));
    // An after-validator of the model gets the finished instance and has to return it, since
    // pydantic uses the returned value as the result.
    nb::object no_forbidden_tag = ql::function(
        "no_forbidden_tag", c.qn("no_forbidden_tag"), MOD,
        [](nb::object self) {
            if (self.attr("tags").attr("__contains__")("forbidden").equal(nb::bool_(true)))
                throw nb::value_error("the tag 'forbidden' is not allowed");
            return self;
        },
        nb::arg("self"));

    // The order of the validator calls matters, because tag_a and tag_b do not commute. The list
    // and the dict come from factories, so instances do not share them. With validate_assignment
    // on, setting a name later runs both tag validators again: assigning y stores y-b-a.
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
    // Each entry is a name and a type, with an optional field object third. x has no default, so
    // it must come before y and tags: a dataclass refuses a field without a default after one with
    // a default.
    fields.append(nb::make_tuple("x", int_t));
    fields.append(nb::make_tuple("y", int_t, dataclasses.attr("field")(nb::arg("default") = 0)));
    // The factory gives each point a list of its own. With compare off, two points that differ
    // only in their tags are equal, and the unhashable list also stays out of the hash that a
    // frozen dataclass derives from its compared fields.
    fields.append(nb::make_tuple("tags", ql::builtin("list"),
                                 dataclasses.attr("field")(nb::arg("default_factory") = ql::builtin("list"),
                                                           nb::arg("compare") = false)));
    nb::dict options;
    options["frozen"] = true;
    nb::dict ns;
    // Functions in this dict become methods of the class under their key.
    ns["norm1"] = ql::function("norm1", "Point.norm1", MOD,
                               [](nb::object self) {
                                   // The sum of the absolute coordinates, taken with Python's own
                                   // abs so that it works for any number type: -3 and 4 give 7.
                                   nb::object abs_ = ql::builtin("abs");
                                   return nb::object(abs_(self.attr("x")) + abs_(self.attr("y")));
                               },
                               nb::arg("self"));
    return ql::make_dataclass("Point", m, fields, options, ns);
}

nb::object sample_abc(nb::module_ &m) {
    // The concrete members lean on the two abstract ones: describe and summary read label and call
    // area on self, so they work as soon as a subclass supplies both. Shape itself cannot be
    // instantiated.
    return ql::Class("Shape", m)
        .bases({ql::imp("abc").attr("ABC")})
        .abstract_method("area", {Param{"self"}})
        .abstract_property("label")
        .method("describe",
                [](nb::object self) { return nb::str("{}: area {}").format(self.attr("label"), self.attr("area")()); },
                nb::arg("self"), "The label and the area in one text.")
        .class_method("unit", [](nb::object cls) { return nb::str("{} unit").format(cls.attr("__name__")); },
                      nb::arg("cls"), "The unit of the class's areas.")
        .static_method("scale", [](nb::object x, nb::object k) { return x * k; }, nb::arg("x"), nb::arg("k") = 2)
        .property("kind", [](nb::object self) { return self.type().attr("__name__"); },
                  ql::docstring{"The name of the shape's class."})
        .cached_property("summary",
                         [](nb::object self) {
                             // Counts on the instance how often this body runs, starting from 0
                             // when the attribute is not there yet. With a working cache the count
                             // stays at 1 however often summary is read.
                             nb::object n = nb::getattr(self, "summaries", nb::int_(0));
                             nb::setattr(self, "summaries", n + nb::int_(1));
                             return nb::make_tuple(self.attr("label"), self.attr("area")());
                         })
        .build();
}

// Overrides without docstrings of their own take the base's; one keeps its own.
nb::object sample_override(nb::module_ &m, nb::handle shape) {
    // Supplies both abstract members, so it can be instantiated. scale and summary are inherited,
    // and summary then yields square and 4 from the overrides. Only unit brings a docstring here,
    // which puts both cases in one class.
    return ql::Class("Square", m)
        .bases({shape})
        .method("area", [](nb::object) { return nb::int_(4); }, nb::arg("self"))
        .property("label", [](nb::object) { return nb::str("square"); })
        .method("describe", [](nb::object) { return nb::str("a square"); }, nb::arg("self"))
        .class_method("unit", [](nb::object) { return nb::str("m2"); }, nb::arg("cls"), "Square metres.")
        .property("kind", [](nb::object) { return nb::str("Square"); })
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
    // Applied to the finished class. It allows isinstance checks, which look only for the presence
    // of fit and predict and not at their parameters.
    return typing.attr("runtime_checkable")(cls);
}

nb::object sample_typed_dict(nb::module_ &m) {
    nb::object typing = ql::imp("typing");
    nb::dict fields;
    fields["line_no"] = ql::builtin("int");
    // A dict without names still fits the type, whereas line_no has to be there.
    fields["names"] = typing.attr("NotRequired")[ql::subscript(ql::builtin("set"), ql::builtin("str"))];
    return ql::make_typed_dict("Params", m, fields);
}

nb::object sample_mapping(nb::module_ &m) {
    // Fetches the dict from the instance at each call. The methods capture this helper by value
    // because they live on after this function has returned.
    auto data = [](nb::handle self) { return nb::getattr(self, "_data"); };
    // MutableMapping builds the rest of the mapping interface, such as get, pop and update, on the
    // five item, iteration and length methods given here. They pass straight to the dict, so a
    // missing key raises the KeyError that the inherited methods rely on.
    return ql::Class("Registry", m)
        .bases({ql::imp("collections.abc").attr("MutableMapping")})
        .method("__init__",
                [](nb::object self, nb::object items) {
                    // The dict has to exist before update is called, since the inherited update
                    // stores each pair through __setitem__.
                    nb::setattr(self, "_data", nb::dict());
                    if (!items.is_none()) self.attr("update")(items);
                },
                nb::arg("self"), nb::arg("items").none() = nb::none())
        .method("__getitem__", [data](nb::object self, nb::object k) -> nb::object { return data(self)[k]; }, nb::arg("self"), nb::arg("key"))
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
nb::object dataclasses_replace(nb::object self, nb::object minor) {
    // replace builds a new instance, which is how a frozen one is changed: 1.2 becomes 1.3 while
    // major and tags are carried over and the old object stays as it was.
    return S.dataclasses().attr("replace")(self, nb::arg("minor") = minor);
}

nb::object sample_scale() {
    nb::object float_t = ql::builtin("float");
    // The same object as float | None in Python, made through the C API because the operands are
    // Python types. The result is a new reference, hence steal.
    nb::object maybe_float = nb::steal(PyNumber_Or(float_t.ptr(), Py_None));
    // x can be passed by position only and clip by keyword only, while factor takes either. The
    // annotations are given by hand as Python types.
    return ql::function(
        "scale", "scale", MOD,
        [](double x, double factor, std::optional<double> clip) {
            double r = x * factor;
            // The optional is tested for presence, not for its value, so a clip of 0 still
            // applies. With the default factor 3 gives 6, and with a clip of 5 it gives 5.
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
    // The attribute and the lambda below hold the same list, so calls recorded later show up under
    // this name.
    m.attr("calls") = calls;
    return ql::decorator("traced", MOD, [calls](nb::handle fn, nb::args args, nb::kwargs kwargs) {
        // The captured list is const inside the lambda; nb::list(calls) is a second handle to the
        // same Python list, not a copy of its contents. The name is recorded before the call, so a
        // call that raises is recorded too.
        nb::list(calls).append(fn.attr("__name__"));
        return fn(*args, **kwargs);
    });
}

// Two declarative tables joined by a foreign key, with relationships both ways.
void sample_tables(nb::module_ &m) {
    nb::object int_t = ql::builtin("int"), str_t = ql::builtin("str");
    // Parent and Child must share this base: its registry is where SQLAlchemy looks up the class
    // names given as text in their relationships.
    nb::object Base = ql::Class("Base", m).bases({ql::imp("sqlalchemy.orm").attr("DeclarativeBase")}).build();
    m.attr("Base") = Base;
    // Child does not exist yet at this point, so the relationship and its ordering name it as
    // text, which SQLAlchemy resolves later, when the mappers are configured.
    m.attr("Parent") = ql::Class("Parent", m)
                           .bases({Base})
                           .table("parent")
                           .column("id", int_t, {{"primary_key", nb::bool_(true)}})
                           .column("name", str_t, {{"unique", nb::bool_(true)}}, ql::imp("sqlalchemy").attr("String")(40))
                           .relationship("children", ql::subscript(ql::builtin("list"), nb::str("Child")),
                                         {{"back_populates", nb::str("parent")}, {"order_by", nb::str("Child.id")}})
                           .method("__repr__",
                                   [](nb::object self) { return nb::str("Parent({!r})").format(self.attr("name")); },
                                   nb::arg("self"))
                           .build();
    // The foreign key names a table and its column, parent.id, while the relationship names the
    // class Parent. The two back_populates entries have to name each other's attribute, or the two
    // sides would not be kept in step.
    m.attr("Child") = ql::Class("Child", m)
                          .bases({Base})
                          .table("child")
                          .column("id", int_t, {{"primary_key", nb::bool_(true)}})
                          .foreign_key("parent_id", int_t, "parent.id", {{"index", nb::bool_(true)}})
                          .column("note", nb::steal(PyNumber_Or(str_t.ptr(), Py_None)), {{"default", nb::none()}})
                          .relationship("parent", nb::str("Parent"), {{"back_populates", nb::str("children")}})
                          .build();
}

// A frozen, ordered dataclass with a method, a property and a class method.
nb::object sample_version(nb::module_ &m) {
    nb::object int_t = ql::builtin("int");
    nb::object dataclasses = ql::imp("dataclasses");
    ql::Class c("Version", m);
    // The fields are declared in the order in which versions are compared, major before minor, and
    // as numbers, so 1.2 sorts before 1.10. The tags stay out of comparison; an empty tuple can be
    // a plain default because it is immutable, where a list would need a factory. The dataclass
    // decorator is what turns the declared fields into a constructor.
    return c.field("major", int_t)
        .field("minor", int_t, nb::int_(0))
        .field("tags", ql::subscript(ql::builtin("tuple"), nb::make_tuple(ql::builtin("str"), nb::ellipsis())),
               dataclasses.attr("field")(nb::arg("default") = nb::tuple(), nb::arg("compare") = false))
        .method("bump", [](nb::object self) { return dataclasses_replace(self, self.attr("minor") + nb::int_(1)); },
                nb::arg("self"))
        .property("label", [](nb::object self) { return nb::str("{}.{}").format(self.attr("major"), self.attr("minor")); })
        .class_method("parse",
                      [](nb::object cls, nb::str text) {
                          nb::object parts = text.attr("split")(".");
                          // Only the first two parts are used: 1.2 gives major 1 and minor 2, and
                          // a third part is ignored. A text without a dot raises an IndexError,
                          // and a part that is not a number a ValueError.
                          return cls(ql::builtin("int")(parts[0]), ql::builtin("int")(parts[1]));
                      },
                      nb::arg("cls"), nb::arg("text"))
        .decorate(dataclasses.attr("dataclass")(nb::arg("frozen") = true, nb::arg("order") = true))
        .build();
}

// An enum with a method, a property and a class method beside its members.
nb::object sample_level(nb::module_ &m) {
    // Enum turns the three plain values into members but leaves functions and descriptors alone,
    // so the method, the property and the class method stay ordinary attributes. parse goes by
    // member name, whatever its case: high finds HIGH, and an unknown name raises a KeyError.
    // describe gives low (1) for LOW.
    return ql::Class("Level", m)
        .bases({ql::imp("enum").attr("Enum")})
        .attr("LOW", nb::int_(1))
        .attr("MID", nb::int_(2))
        .attr("HIGH", nb::int_(3))
        .method("describe", [](nb::object self) { return nb::str("{} ({})").format(self.attr("name").attr("lower")(), self.attr("value")); },
                nb::arg("self"))
        .property("is_high", [](nb::object self) { return self.attr("value").equal(nb::int_(3)); })
        .class_method("parse", [](nb::object cls, nb::str text) { return cls[text.attr("upper")()]; }, nb::arg("cls"),
                      nb::arg("text"))
        .build();
}

// Mixes nanobind's own exception types with standard C++ ones to cover both ways of translation:
// out_of_range reaches Python as an IndexError and invalid_argument as a ValueError. Any other
// kind raises nothing and returns None.
nb::object raise_kind(const std::string &kind) {
    if (kind == "key") throw nb::key_error("k");
    if (kind == "index") throw nb::index_error("i");
    if (kind == "range") throw std::out_of_range("r");
    if (kind == "argument") throw std::invalid_argument("a");
    if (kind == "attribute") throw nb::attribute_error("t");
    return nb::none();
}

// Errors raised natively, through a bound function and through a raw entry point.
void sample_errors(nb::module_ &m) {
    ql::def(m, "fail", &raise_kind, nb::arg("kind"), "Raise the error named by `kind` from C++.");
    // A raw entry point is called directly by the interpreter, and a C++ exception must not pass
    // through it. The guarded wrapper therefore surrounds the whole body, the binding of arguments
    // included.
    m.attr("fail_raw") = ql::make_raw_function(
        [](PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) -> PyObject * {
            return ql::guarded([&]() -> nb::object {
                PyObject *kind = nullptr;
                // On failure bind_args has set a Python error; python_error picks it up so that it
                // travels as a C++ exception to the guard.
                if (!ql::bind_args("fail_raw", args, nargs, kwnames, {"kind"}, 1, &kind)) throw nb::python_error();
                return raise_kind(nb::cast<std::string>(nb::handle(kind)));
            });
        },
        "fail_raw", "fail_raw", MOD, {Param{"kind"}});
    // with cm: body -> calls fail(kind) inside the block (kind None: no error), returns what __enter__ gave.
    ql::def(m, "run_in", [](nb::object cm, nb::object kind) {
        nb::object seen = nb::none();
        ql::with(cm, [&](nb::object entered) {
            // Stored before the failing call, so that if the context manager swallows the error,
            // the function still returns what was entered.
            seen = entered;
            // Looked up as a name of this module, so it reaches the function registered above
            // through Python and raises its error as a Python call would.
            if (!kind.is_none()) S.fail()(kind);
        });
        return seen;
    }, nb::arg("cm"), nb::arg("kind") = nb::none());
    // Has to be set before the next line, which reads it back to give the registrar the very dict
    // that the module shows.
    m.attr("HANDLERS") = nb::dict();
    m.attr("register") = ql::registrar("register", m, m.attr("HANDLERS"));
}

// Scalar parameters that follow Python's protocols, arguments bound by the
// toolkit for a body, and a cast that fails inside a body.
void sample_boundary(nb::module_ &m) {
    // Returns what the C++ side received, so a test can see how each argument was converted,
    // defaults and the empty optional included.
    ql::def(m, "scalars",
            [](bool flag, int64_t count, double ratio, std::optional<bool> maybe, const std::string &name,
               const std::vector<int> &items) {
                return nb::make_tuple(flag, count, ratio, maybe, name, items);
            },
            nb::arg("flag"), nb::arg("count"), nb::arg("ratio") = 0.5, nb::arg("maybe") = nb::none(), nb::kw_only(),
            nb::arg("name") = "x", nb::arg("items") = nb::list());
    // The parameter holds 0 to 255, which lets a test pass integers that do not fit.
    ql::def(m, "small", [](uint8_t value) { return value; }, nb::arg("value"));
    // Parameters of any C++ type whose docstring names their types.
    ql::def(m, "documented", [](nb::handle names, nb::handle scale, nb::handle how) -> nb::object { return nb::make_tuple(names, scale, how); },
            nb::arg("names"), nb::arg("scale") = nb::none(), nb::arg("how") = "x",
            "Sample of types a docstring names.\n\n"
            "Parameters\n----------\nnames : list of str\n    Names.\nscale : float, optional\n    A scale.\n"
            "how : array-like, default \"x\"\n    Not one type.\n\n"
            "Returns\n-------\npandas.DataFrame\n    A frame.\n");
    ql::def(m, "cast_inside", [](nb::handle value) { return nb::cast<double>(value) * 2; }, nb::arg("value"));  // ql: own (a sample of a failed cast inside a body)
    constexpr ql::Kind pk = ql::Kind::PositionalOrKeyword;
    // The body receives values already bound and finds them by position in this declaration: a, b,
    // ratio and flag are slots 0 to 3. ratio and flag also state a scalar kind, which the other
    // parameters leave open.
    m.attr("bound") = ql::bound_function(
        "bound", "bound", MOD,
        {Param{"a", ql::Kind::PositionalOnly}, Param{"b", pk}, Param{"ratio", pk, nb::float_(0.5), {}, ql::Scalar::Real},
         Param{"flag", ql::Kind::KeywordOnly, nb::bool_(false), {}, ql::Scalar::Flag},
         Param{"rest", ql::Kind::VarKeyword}},
        [](const ql::Bound &a) { return nb::make_tuple(a[0], a[1], a[2], a[3], a.dict(1)); });
}

}  // namespace

// Some helpers fill the module themselves and others return an object that is stored here under
// its public name.
QL_MODULE("quor_lumbrel._toolkit_samples", m) {
    sample_boundary(m);
    sample_tables(m);
    m.attr("Version") = sample_version(m);
    m.attr("Level") = sample_level(m);
    sample_errors(m);
    m.attr("scale") = sample_scale();
    m.attr("traced") = sample_traced(m);
    m.attr("Sample") = sample_model(m);
    m.attr("Color") = sample_enum(m);
    m.attr("Point") = sample_dataclass(m);
    m.attr("Shape") = sample_abc(m);
    // Reads Shape back from the module, so this line must stay below the one that sets it.
    m.attr("Square") = sample_override(m, m.attr("Shape"));
    m.attr("Fittable") = sample_protocol(m);
    m.attr("Params") = sample_typed_dict(m);
    m.attr("Registry") = sample_mapping(m);
    ql::def(m, "identity", [](nb::object value) { return value; },
            nb::arg("value"));
}
