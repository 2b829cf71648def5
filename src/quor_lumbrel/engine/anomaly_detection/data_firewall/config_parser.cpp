// quor_lumbrel.engine.anomaly_detection.data_firewall.config_parser: reads a
// data-firewall configuration (YAML), checks the names it uses and builds the
// tests and interpreters it describes.
//
// The file comes from outside, so it is read with the safe loader and may
// name only test classes (they have run_test), interpreter classes (they have
// interpret) and the firewall's recommendation operations: nothing else of
// the searched modules can be reached through it.
#include "ql/checked.h"
#include "ql/classes.h"
#include "ql/module.h"
#include "ql/state.h"
#include "ql/raise.h"

namespace {
// What this module calls outside itself, resolved on first use; a test replaces one by
// setting the module attribute of its name.
struct State {
    // Read only by validate_recommendations. The data_firewall module imports this module while
    // its own body runs, so fetching it late keeps the two from importing each other in a circle.
    ql::Ref data_firewall{"data_firewall", "quor_lumbrel.engine.anomaly_detection.data_firewall.data_firewall"};
    ql::Ref importlib{"importlib", "importlib"};
    ql::Ref inspect{"inspect", "inspect"};
    ql::Ref yaml{"yaml", "yaml"};
};
ql::ModuleState<State> S("quor_lumbrel.engine.anomaly_detection.data_firewall.config_parser");
}  // namespace


namespace {
namespace nb = nanobind;

// Both prefixes are handed to _import_class, which looks in the named module itself first and then
// in three fixed submodules below it.
const char *TESTS_PREFIX = "quor_lumbrel.engine.anomaly_detection.detectors";
const char *INTERPRETERS_MODULE = "quor_lumbrel.engine.anomaly_detection.interpreters.interpreters";

using ql::raise_from;

// config.get(key, default): a document that is not a mapping fails here with the host's AttributeError.
nb::object section(nb::handle self, const char *key, nb::handle default_) {
    // The default stands in only for an absent key. A key written with no value is present in YAML
    // and gives None.
    return self.attr("config").attr("get")(key, default_);
}
nb::object tests_of(nb::handle self) { return section(self, "tests", nb::list()); }
nb::object interpreters_of(nb::handle self) { return section(self, "interpreters", nb::list()); }

nb::object load_config(nb::handle, nb::handle path) {
    nb::object f = ql::builtin("open")(path, "r");
    nb::object doc;
    try {
        // The document is parsed while the file is still open, so the close must come after it on
        // both paths; the handler below closes the file and lets the parser's error go on
        // unchanged.
        doc = S.yaml().attr("safe_load")(f);
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    return doc;
}

// Matching covers subclasses, so a ModuleNotFoundError counts as well.
bool is_import_error(nb::python_error &e) { return e.matches(PyExc_ImportError); }

// The host's hasattr: a name that is no text (a YAML `name: ~`) fails as
// hasattr fails, rather than being taken for a missing attribute and reported
// as an ignored error on standard error.
bool has_attr(nb::handle obj, nb::handle name) {
    // The call answers -1 with a Python error already set, 0 for a missing attribute and 1 for a
    // found one, so the negative case must be thrown before the answer is read as a yes or no.
    int found = PyObject_HasAttrWithError(obj.ptr(), name.ptr());
    if (found < 0) throw nb::python_error();
    return found == 1;
}

// The first module that has the name wins, the prefix itself before its submodules. An ImportError
// from one candidate only moves the search on, which also covers a module that exists but fails on
// an import of its own; every other error leaves at once.
nb::object import_class(nb::handle, nb::handle prefix, nb::handle class_name) {
    nb::object importlib = S.importlib.get();
    try {
        nb::object mod = importlib.attr("import_module")(prefix);
        if (has_attr(mod, class_name)) return nb::getattr(mod, class_name);
    } catch (nb::python_error &e) {
        if (!is_import_error(e)) throw;
    }
    for (const char *sub : {"univariate_tests", "multivariate_tests", "feature_anomaly_detector"}) {
        try {
            nb::object mod = importlib.attr("import_module")(nb::str(prefix) + nb::str(".") + nb::str(sub));
            if (has_attr(mod, class_name)) return nb::getattr(mod, class_name);
        } catch (nb::python_error &e) {
            if (!is_import_error(e)) throw;
        }
    }
    std::string msg = "Class '" + nb::cast<std::string>(nb::str(class_name)) + "' not found in module '" +
                      nb::cast<std::string>(nb::str(prefix)) + "' or its submodules.";
    // An ImportError is the signal that resolve recognises and may turn into a ValueError, so
    // another type here would pass it unconverted.
    PyErr_SetString(PyExc_ImportError, msg.c_str());
    throw nb::python_error();
}

// One kind of configurable class: where it is searched for, what messages call it, and the
// attribute a class must have to be accepted as that kind.
struct Kind {
    const char *prefix, *label, *member;
};
const Kind TEST{TESTS_PREFIX, "Test", "run_test"};
const Kind INTERPRETER{INTERPRETERS_MODULE, "Interpreter", "interpret"};

std::string not_found(const Kind &k, nb::handle name) {
    return std::string(k.label) + " class '" + nb::cast<std::string>(nb::str(name)) +
           "' not found. Please ensure it is correctly defined.";
}

// The class a name stands for; a module attribute that is not a class of the
// right kind counts as not found.
nb::object resolve(nb::handle self, const Kind &k, nb::handle name, bool convert) {
    nb::object cls;
    try {
        // The call goes through the Python attribute, so a subclass or a test that replaces
        // _import_class is respected here.
        cls = nb::borrow(self).attr("_import_class")(k.prefix, name);
    } catch (nb::python_error &e) {
        // With convert set, a failed search becomes a ValueError that keeps the ImportError as its
        // cause; without it the ImportError reaches the caller as it is. Errors of other types are
        // never converted.
        if (!convert || !is_import_error(e)) throw;
        nb::object cause = nb::borrow(e.value());
        raise_from(PyExc_ValueError, not_found(k, name), cause);
    }
    // The type check comes first, so a function or constant of the module is refused before its
    // members are looked at. This refusal is a ValueError whatever convert says.
    if (!PyType_Check(cls.ptr()) || !nb::hasattr(cls, k.member))
        raise_from(PyExc_ValueError, not_found(k, name), nb::handle());
    return cls;
}

void validate_entries(nb::handle self, const Kind &k, nb::handle entries) {
    // The class found is dropped, since only the check matters here. An entry without a name fails
    // with the host's own lookup error.
    for (nb::handle entry : entries) resolve(self, k, entry["name"], true);
}

void validate_tests(nb::handle self) { validate_entries(self, TEST, tests_of(self)); }
void validate_interpreters(nb::handle self) { validate_entries(self, INTERPRETER, interpreters_of(self)); }

void validate_recommendations(nb::handle self) {
    nb::object allowed = S.data_firewall()
                             .attr("_RECOMMENDATION_OPERATIONS");
    // Iterating a mapping gives its keys, so the operation names are checked here and their
    // settings are not; run_all_from_config checks those.
    for (nb::handle name : section(self, "recommendations", nb::dict()))
        if (!ql::truth(allowed.attr("__contains__")(name)))
            raise_from(PyExc_ValueError,
                       "Recommendation function '" + nb::cast<std::string>(nb::str(name)) +
                           "' not found in DataFirewall class. Please ensure it is correctly defined.",
                       nb::handle());
}

void validate_config(nb::handle self) {
    nb::object me = nb::borrow(self);
    // The order decides which problem is reported when there are several, as the first failure
    // ends the check. Each step is called through the object, so overrides take part.
    me.attr("validate_tests")();
    me.attr("validate_interpreters")();
    me.attr("validate_recommendations")();
}

// Results are keyed by the configured name. Two entries with one name are both constructed, and
// the later one takes the place of the earlier.
nb::dict initialize_tests(nb::handle self) {
    nb::dict out;
    for (nb::handle entry : tests_of(self)) {
        nb::object name = entry["name"];
        nb::object params = entry.attr("get")("parameters", nb::dict());
        nb::object cls = resolve(self, TEST, name, false);
        // PyObject_Call accepts only a dict for keyword arguments, so anything else, such as the
        // None of an empty parameters key, must be refused first. The message copies the host's
        // wording for a bad ** argument.
        if (!PyDict_Check(params.ptr())) {
            PyErr_Format(PyExc_TypeError, "%U() argument after ** must be a mapping, not %s",
                         nb::str(name).ptr(), Py_TYPE(params.ptr())->tp_name);
            throw nb::python_error();
        }
        // The call returns a new reference, or null with the Python error set; the null is thrown
        // and the reference is handed over to the object stored in the result.
        PyObject *inst = PyObject_Call(cls.ptr(), nb::tuple().ptr(), params.ptr());
        if (!inst) throw nb::python_error();
        out[name] = nb::steal(inst);
    }
    return out;
}

// Whether the constructor declares a parameter named data (its own or the one it inherits).
bool takes_data(nb::handle cls) {
    // The signature of a class lists its constructor's parameters without self, and membership
    // tests their names. A constructor that takes only **kwargs therefore does not count as taking
    // data.
    nb::object params = S.inspect().attr("signature")(cls).attr("parameters");
    return ql::truth(params.attr("__contains__")("data"));
}

nb::dict initialize_interpreters(nb::handle self, nb::handle data) {
    nb::dict out;
    for (nb::handle entry : interpreters_of(self)) {
        nb::object name = entry["name"];
        nb::object cls = resolve(self, INTERPRETER, name, false);
        // The data goes in as the first positional argument, not by keyword.
        out[name] = takes_data(cls) ? cls(data) : cls();
    }
    return out;
}

// Inverts the interpreters' entries into a lookup from test to interpreter. An entry named A with
// tests [t1, t2] gives {t1: A, t2: A}. Where two entries claim one test, the later wins.
nb::dict test_interpreter_mapping(nb::handle self) {
    nb::dict out;
    for (nb::handle entry : interpreters_of(self)) {
        nb::object name = entry["name"];
        // The single form takes precedence: when an entry has both keys, tests is not read. An
        // entry with neither adds nothing.
        if (ql::truth(entry.attr("__contains__")("test"))) {
            out[entry["test"]] = name;
        } else if (ql::truth(entry.attr("__contains__")("tests"))) {
            for (nb::handle t : entry["tests"]) out[t] = name;
        }
    }
    return out;
}

void init(nb::handle self, nb::handle config_path) {
    nb::object me = nb::borrow(self);
    // The configuration must be stored before the checks run, because each of them reads it back
    // from the object. An error in either step leaves the constructor, so a caller gets no
    // unchecked parser.
    self.attr("config") = me.attr("_load_config")(config_path);
    me.attr("validate_config")();
}

}  // namespace

QL_MODULE("quor_lumbrel.engine.anomaly_detection.data_firewall.config_parser", m) {
    nb::object str_t = ql::builtin("str"), dict_t = ql::builtin("dict"), any = ql::imp("typing").attr("Any");
    // The two underscored helpers are registered as methods too, because init and resolve reach
    // them through the object.
    m.attr("ConfigParser") =
        ql::Class("ConfigParser", m)
            .doc("A data-firewall configuration read from a YAML file and checked: made with the file's path, it "
                 "builds the tests and interpreters the file names.")
            .method("__init__", &init, nb::arg("self"), nb::arg("config_path").none(),
                    ql::hints({{"config_path", str_t}, {"return", nb::none()}}))
            .method("_load_config", &load_config, nb::arg("self"), nb::arg("config_path").none(),
                    ql::hints({{"config_path", str_t}, {"return", ql::subscript(dict_t, nb::make_tuple(str_t, any))}}))
            .method("validate_config", &validate_config, nb::arg("self"),
                    "Checks the tests, the interpreters and the recommendations the configuration names.")
            .method("validate_tests", &validate_tests, nb::arg("self"),
                    "Raises `ValueError` for a test name that is not a test class of the detectors.")
            .method("validate_interpreters", &validate_interpreters, nb::arg("self"),
                    "Raises `ValueError` for an interpreter name that is not an interpreter class.")
            .method("validate_recommendations", &validate_recommendations, nb::arg("self"),
                    "Raises `ValueError` for a recommendation name that is not one of the firewall's "
                    "recommendation operations.")
            .method("initialize_tests", &initialize_tests, nb::arg("self"),
                    "Returns the configured tests by name, each made with its `parameters`.")
            .method("initialize_interpreters", &initialize_interpreters, nb::arg("self"), nb::arg("data").none(),
                    ql::hints({{"data", nb::str("pd.DataFrame | None")},
                               {"return", nb::str("dict[str, quor_lumbrel.engine.anomaly_detection.interpreters.interpreters.BaseInterpreter]")}}),
                    "Returns the configured interpreters by name, each given `data` when its constructor takes it.")
            .method("get_test_interpreter_mapping", &test_interpreter_mapping, nb::arg("self"),
                    "Returns the name of the interpreter of each test, from the interpreters' `test` or `tests` "
                    "entries.")
            .method("_import_class", &import_class, nb::arg("self"), nb::arg("module_prefix").none(),
                    nb::arg("class_name").none())
            .build();
}
