// quor_lumbrel.engine.entities.test_config.entity_test: the record of one data
// test (catalogue template, recommendation, run request) with its two enums and
// its precondition record.
#include "ql/checked.h"
#include "ql/classes.h"
#include "ql/module.h"
#include "ql/convert.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use; a test replaces one by
// setting the module attribute of its name.
struct State {
    ql::Ref copy{"copy", "copy"};
    // Made by the module body.
    ql::Ref Category{"Category"};
    ql::Ref EntityTest{"EntityTest"};
};
ql::ModuleState<State> S("quor_lumbrel.engine.entities.test_config.entity_test");
}  // namespace


namespace {
namespace nb = nanobind;

nb::object getattr_s(nb::handle o, const char *name) { return nb::getattr(o, name); }

// A hashable stand-in for a parameter value that hashes alike for equal values:
// mappings and sets compare without order, lists and tuples by position, and
// numbers keep Python's own hash (1 == 1.0 == True hash alike).
nb::object freeze(nb::handle v) {
    if (PyDict_Check(v.ptr())) {
        nb::list items;
        for (auto [k, val] : ql::checked<nb::dict>(v, "v")) items.append(nb::make_tuple(freeze(k), freeze(val)));
        return ql::builtin("frozenset")(items);
    }
    if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
        nb::list items;
        for (nb::handle item : v) items.append(freeze(item));
        return nb::tuple(items);
    }
    if (PyAnySet_Check(v.ptr())) {
        nb::list items;
        for (nb::handle item : v) items.append(freeze(item));
        return ql::builtin("frozenset")(items);
    }
    if (PyObject_Hash(v.ptr()) == -1) {
        // Unhashable values of other kinds contribute only their type.
        PyErr_Clear();
        return nb::borrow(reinterpret_cast<PyObject *>(Py_TYPE(v.ptr())));
    }
    return nb::borrow(v);
}

nb::dict describe_state(nb::handle state) {
    nb::dict d;
    d["names"] = nb::list(getattr_s(state, "names"));
    d["line_no"] = getattr_s(state, "line_no");
    d["state_id"] = nb::str(getattr_s(state, "state_id"));
    return d;
}

nb::object check_alias(nb::handle self) {
    if (getattr_s(self, "alias").is_none()) nb::setattr(self, "alias", getattr_s(self, "name"));
    return nb::borrow(self);
}

bool et_eq(nb::handle self, nb::handle other) {
    if (!nb::isinstance(other, S.EntityTest())) return false;
    // Alias and version are compared as separate values.
    if (!getattr_s(self, "alias").equal(getattr_s(other, "alias"))) return false;
    if (!nb::str(getattr_s(self, "version")).equal(nb::str(getattr_s(other, "version")))) return false;
    return getattr_s(self, "parameters").equal(getattr_s(other, "parameters"));
}

Py_hash_t et_hash(nb::handle self) {
    // Hashes exactly what equality compares, so equal records hash alike.
    nb::object key = nb::make_tuple(getattr_s(self, "alias"), nb::str(getattr_s(self, "version")),
                                    freeze(getattr_s(self, "parameters")));
    return nb::hash(key);
}

void update_parameters(nb::handle self, nb::handle state, nb::handle parameter_name) {
    nb::object params = getattr_s(self, "parameters");
    params[parameter_name] = getattr_s(state, "object_id");
    nb::object metadata = getattr_s(self, "metadata");
    if (!ql::contains(metadata, "parameters")) metadata["parameters"] = nb::dict();
    metadata["parameters"][parameter_name] = describe_state(state);
}

nb::object create_entity(nb::handle self, nb::handle state, nb::handle features) {
    nb::object copy = S.copy().attr("deepcopy")(self);
    nb::object params = getattr_s(copy, "parameters");
    if (!ql::contains(params, "dataset")) return copy;
    params["dataset"] = getattr_s(state, "object_id");
    params["features"] = features;
    nb::dict inner;
    inner["dataset"] = describe_state(state);
    nb::dict metadata;
    metadata["parameters"] = inner;
    nb::setattr(copy, "metadata", metadata);
    return copy;
}

nb::object to_dict(nb::handle self) {
    nb::set exclude;
    exclude.add(nb::str("version"));
    return self.attr("model_dump")(nb::arg("exclude") = exclude);
}

nb::object to_json(nb::handle self) { return self.attr("model_dump_json")(); }

// The object id of a linked data state, or None when it is missing or empty.
nb::object present_id(nb::handle state) {
    if (state.is_none()) return nb::none();
    if (nb::len(state) == 0) return nb::none();
    return getattr_s(state, "object_id");
}

bool has_train_validation_dataset(nb::handle self, nb::handle scan_result) {
    nb::object stored = getattr_s(self, "_has_train_validation_dataset");
    if (!stored.is_none()) return ql::truth(stored);
    if (getattr_s(self, "number_of_datasets_required").equal(nb::int_(0))) {
        nb::setattr(self, "_has_train_validation_dataset", nb::bool_(false));
        return false;
    }
    nb::object params = getattr_s(self, "parameters");
    for (nb::handle value : params.attr("values")()) {
        for (nb::handle model : scan_result.attr("get_models")()) {
            nb::list candidates;
            candidates.append(present_id(getattr_s(model, "training_dataset")));
            candidates.append(present_id(getattr_s(model, "training_labels")));
            for (nb::handle s : getattr_s(model, "validation_dataset")) candidates.append(getattr_s(s, "object_id"));
            for (nb::handle s : getattr_s(model, "validation_labels")) candidates.append(getattr_s(s, "object_id"));
            if (ql::contains(candidates, value)) {
                nb::setattr(self, "_has_train_validation_dataset", nb::bool_(true));
                return true;
            }
        }
    }
    nb::setattr(self, "_has_train_validation_dataset", nb::bool_(false));
    return false;
}

nb::object get_test_rank(nb::handle self, nb::handle scan_result) {
    nb::object stored = getattr_s(self, "_rank");
    if (!stored.is_none() && nb::bool_(stored)) return stored;
    nb::object category = getattr_s(self, "category");
    nb::handle Category = S.Category();
    int rank = 4;
    if (category.equal(Category.attr("MODEL"))) {
        rank = 1;
    } else if (category.equal(Category.attr("GENERAL"))) {
        if (ql::as_integer<long long>(getattr_s(self, "number_of_models_required")) > 0)
            rank = 2;
        else if (ql::truth(self.attr("has_train_validation_dataset")(scan_result)))
            rank = 3;
    }
    nb::object r = nb::int_(rank);
    nb::setattr(self, "_rank", r);
    return r;
}

nb::object test_object(nb::handle self) {
    // The mapping lives with the data tests; it is imported on each use, as a
    // function-level import would be, so these records work without that module
    // until a test is actually run and read whatever sys.modules holds then.
    nb::object mapping =
        ql::imp("quor_lumbrel.engine.implementations.quor_tests.quor_test_mappings").attr("QUOR_TEST_MAPPING");
    return mapping.attr("get")(getattr_s(self, "alias"));
}

nb::object get_test_details(nb::handle self) {
    nb::object params = getattr_s(self, "parameters");
    auto text_or_none = [&](const char *key) -> nb::object {
        nb::object v = params.attr("get")(key);
        return v.is_none() ? nb::none() : nb::object(nb::str(v));
    };
    nb::dict d;
    d["test_name"] = getattr_s(self, "name");
    d["description"] = getattr_s(self, "description");
    d["dataset_object_id"] = text_or_none("dataset");
    d["comparison_dataset_object_id"] = text_or_none("comparison_dataset");
    d["model_object_id"] = text_or_none("model");
    return d;
}

}  // namespace

#define STATES "quor_lumbrel.engine.entities.scanner.base_state_objects."
#define SCAN_RESULT "quor_lumbrel.engine.interfaces.scanner.scan_results.AbstractCodeScannerResult"
QL_MODULE("quor_lumbrel.engine.entities.test_config.entity_test", m) {
    nb::object pyd = ql::imp("pydantic");
    nb::object typing = ql::imp("typing");
    nb::object BaseModel = pyd.attr("BaseModel");
    nb::object str_t = ql::builtin("str"), int_t = ql::builtin("int"), bool_t = ql::builtin("bool");
    nb::object Any = typing.attr("Any");
    nb::object dict_str_any = ql::builtin("dict")[nb::make_tuple(str_t, Any)];
    nb::object QSV = ql::imp("quor_lumbrel.engine.utils.semver_pydantic").attr("QuorSemanticVersion");
    const std::string mod = "quor_lumbrel.engine.entities.test_config.entity_test";

    nb::object Category = ql::make_enum("Category", m,
                                        {{"GENERAL", nb::str("general")},
                                         {"GREAT_EXPECTATIONS", nb::str("great_expectations")},
                                         {"DATA_PATTERNS", nb::str("data_patterns")},
                                         {"DISTRIBUTION_DIFFERENCES", nb::str("distribution_differences")},
                                         {"MIXED_DATATYPES", nb::str("mixed_datatypes")},
                                         {"ANOMALY_DETECTION", nb::str("anomaly_detection")},
                                         {"UNIVARIATE", nb::str("univariate")},
                                         {"MODEL", nb::str("model")},
                                         {"CATEGORICAL_DATA", nb::str("categorical_data")}},
                                        str_t);
    Category.attr("__doc__") = nb::str("The category of a data test, which decides how it is recommended and run.");
    m.attr("Category") = Category;
    nb::object FeatureType = ql::make_enum("FeatureType", m,
                                           {{"CATEGORICAL", nb::str("categorical")},
                                            {"NUMERICAL", nb::str("numerical")},
                                            {"DATETIME", nb::str("datetime")}},
                                           str_t);
    FeatureType.attr("__doc__") = nb::str("A kind of feature a data test applies to.");
    m.attr("FeatureType") = FeatureType;

    nb::object TestCondition = ql::Class("TestCondition", m)
                                   .bases({BaseModel})
                                   .doc("What a state must offer for a test to be recommended on it: datasets, "
                                        "models, features and identifier features, and whether it needs parents.")
                                   .field("number_of_datasets_required", int_t)
                                   .field("number_of_models_required", int_t)
                                   .field("minimum_number_of_dataset_features", int_t)
                                   .field("minimum_number_of_dataset_id_features", int_t, nb::int_(0))
                                   .field("requires_parents", bool_t, nb::bool_(false))
                                   .build();
    m.attr("TestCondition") = TestCondition;

    nb::object Field = pyd.attr("Field"), PrivateAttr = pyd.attr("PrivateAttr");
    nb::object check_alias_fn =
        ql::function("check_alias", "EntityTest.check_alias", mod, &check_alias, nb::arg("self"),
                     "Give a test without an `alias` its `name` as alias.", ql::hints({{"return", nb::str("EntityTest")}}));
    nb::object EntityTest =
        ql::Class("EntityTest", m)
            .bases({BaseModel})
            .doc("One data test: a catalogue template, a recommendation bound to states of a scan, or a run "
                 "request.\n\n"
                 "Its `parameters` name the states it runs on by object id, and its `metadata` describes them. Two "
                 "tests are equal when their alias, version and parameters are.")
            .field("name", str_t)
            .field("alias", str_t, nb::none())
            .field("category", Category)
            .field("parameters", dict_str_any)
            .field("number_of_datasets_required", int_t)
            .field("number_of_models_required", int_t)
            .field("description", str_t)
            .field("feature_type", ql::builtin("list")[FeatureType])
            .field("version", QSV)
            .field("active", bool_t)
            .field("metadata", dict_str_any, Field(nb::arg("default_factory") = ql::builtin("dict")))
            .field("requires_dataset_features", bool_t, nb::bool_(false))
            .field("condition", ql::optional(TestCondition), nb::none())
            .field("dsa_eligible", bool_t, nb::bool_(true))
            .attr("_has_train_validation_dataset", PrivateAttr(nb::none()))
            .attr("_rank", PrivateAttr(nb::none()))
            .validator("check_alias", pyd.attr("model_validator")(nb::arg("mode") = "after"), check_alias_fn, false)
            .method("__eq__", &et_eq, nb::arg("self"), nb::arg("other").none())
            .method("__hash__", &et_hash, nb::arg("self"))
            .method("update_parameters", &update_parameters, nb::arg("self"), nb::arg("state").none(),
                    nb::arg("parameter_name").none(),
                    "Bind the parameter `parameter_name` to the object id of `state` and describe the state (names, "
                    "line, state id) under ``metadata[\"parameters\"][parameter_name]``.",
                    ql::hints({{"state", nb::str(STATES "State[Any]")}, {"parameter_name", str_t}, {"return", nb::none()}}))
            .method("create_entity", &create_entity, nb::arg("self"), nb::arg("state").none(), nb::arg("features").none(),
                    "A copy of this test bound to the data state `state` and its `features` (an unchanged copy when "
                    "the test takes no ``dataset`` parameter).",
                    ql::hints({{"state", nb::str(STATES "AbstractDataState")}, {"features", nb::str("list[str]")},
                               {"return", nb::str("EntityTest")}}))
            .method("to_dict", &to_dict, nb::arg("self"), "The test as a dict of its fields, without its version.",
                    ql::hints({{"return", dict_str_any}}))
            .method("to_json", &to_json, nb::arg("self"), "The test as JSON text.", ql::hints({{"return", str_t}}))
            .method("has_train_validation_dataset", &has_train_validation_dataset, nb::arg("self"),
                    nb::arg("scan_result").none(),
                    "Whether a parameter of this test names the training or validation data or labels of a model of "
                    "`scan_result` (always False for a test that needs no dataset). The answer is kept.",
                    ql::hints({{"scan_result", nb::str(SCAN_RESULT)}}))
            .method("get_test_rank", &get_test_rank, nb::arg("self"), nb::arg("scan_result").none(),
                    "The rank of this test among recommendations, 1 first: model tests, then general tests that "
                    "need a model, then general tests on a model's training or validation data, then the rest. The "
                    "answer is kept.", ql::hints({{"scan_result", nb::str(SCAN_RESULT)}, {"return", int_t}}))
            .property("test", &test_object,
                      ql::docstring{"The state-based test that runs this test's alias, or None when the alias has none."},
                      ql::hints({{"return", nb::str("quor_lumbrel.engine.interfaces.quor_tests.base_test.QuorV2Test | None")}}))
            .method("get_test_details", &get_test_details, nb::arg("self"),
                    "The test's name and description and the object ids (as texts) of its dataset, comparison "
                    "dataset and model.", ql::hints({{"return", nb::str("dict[str, str | None]")}}))
            .build();
    m.attr("EntityTest") = EntityTest;
}
