import copy
import json
import sys
import types

import pydantic
import pytest
import semver

import quor_lumbrel.engine.entities.test_config as test_config
from quor_lumbrel.engine.entities.test_config import Category, EntityTest, FeatureType
from quor_lumbrel.engine.entities.test_config import entity_test

BASE = dict(
    name="z_score",
    category="general",
    parameters={"dataset": 7},
    number_of_datasets_required=0,
    number_of_models_required=0,
    description="d",
    feature_type=["numerical"],
    version="2.0.0",
    active=True,
)


def make(**changes):
    return EntityTest.model_validate({**BASE, **changes})


def test_package_exports():
    assert test_config.__all__ == ["Category", "EntityTest", "FeatureType"]
    assert EntityTest.__module__ == "quor_lumbrel.engine.entities.test_config.entity_test"


def test_enums_are_text_enums_in_order():
    assert [m.value for m in Category] == [
        "general", "great_expectations", "data_patterns", "distribution_differences", "mixed_datatypes",
        "anomaly_detection", "univariate", "model", "categorical_data",
    ]
    assert [m.name for m in FeatureType] == ["CATEGORICAL", "NUMERICAL", "DATETIME"]
    assert Category.MODEL == "model" and FeatureType.DATETIME == "datetime"
    assert isinstance(Category.GENERAL, str)


def test_defaults_and_alias():
    t = make(type="x")
    assert t.alias == "z_score"
    assert t.metadata == {} and t.condition is None
    assert t.requires_dataset_features is False and t.dsa_eligible is True
    assert t.version == semver.Version(2, 0, 0)
    assert make(alias="other").alias == "other"
    # Each record gets its own metadata mapping.
    assert make().metadata is not make().metadata


@pytest.mark.parametrize(
    "change",
    [{"alias": None}, {"active": None}, {"category": "nope"}, {"feature_type": ["text"]}, {"version": "2.0"},
     {"condition": {"number_of_datasets_required": 1}}],
)
def test_invalid_records_are_refused(change):
    with pytest.raises(pydantic.ValidationError):
        make(**change)


@pytest.mark.parametrize("missing", ["name", "category", "parameters", "number_of_datasets_required",
                                     "number_of_models_required", "description", "feature_type", "version", "active"])
def test_required_fields(missing):
    data = dict(BASE)
    del data[missing]
    with pytest.raises(pydantic.ValidationError) as err:
        EntityTest.model_validate(data)
    assert err.value.errors()[0]["loc"] == (missing,)


def test_condition_defaults():
    c = make(condition={"number_of_datasets_required": 1, "number_of_models_required": 0,
                        "minimum_number_of_dataset_features": 2}).condition
    assert isinstance(c, entity_test.TestCondition)
    assert (c.minimum_number_of_dataset_id_features, c.requires_parents) == (0, False)


def test_dumps():
    t = make(type="x", condition={"number_of_datasets_required": 1, "number_of_models_required": 0,
                                  "minimum_number_of_dataset_features": 2})
    d = t.to_dict()
    assert list(d) == ["name", "alias", "category", "parameters", "number_of_datasets_required",
                       "number_of_models_required", "description", "feature_type", "active", "metadata",
                       "requires_dataset_features", "condition", "dsa_eligible"]
    assert d["category"] is Category.GENERAL and d["feature_type"] == [FeatureType.NUMERICAL]
    assert list(d["condition"]) == ["number_of_datasets_required", "number_of_models_required",
                                    "minimum_number_of_dataset_features", "minimum_number_of_dataset_id_features",
                                    "requires_parents"]
    text = t.to_json()
    assert text.startswith('{"name":"z_score","alias":"z_score","category":"general",')
    parsed = json.loads(text)
    assert list(parsed) == ["name", "alias", "category", "parameters", "number_of_datasets_required",
                            "number_of_models_required", "description", "feature_type", "version", "active",
                            "metadata", "requires_dataset_features", "condition", "dsa_eligible"]
    assert parsed["version"] == "2.0.0" and parsed["feature_type"] == ["numerical"]
    # The content the extension sends back validates into an equal record.
    back = EntityTest.model_validate({**json.loads(json.dumps(d)), "version": "2.0.0"})
    assert back == t and back.to_json() == text


def test_equality():
    t = make()
    assert t == make(description="other", metadata={"x": 1})
    assert t != make(alias="z2")
    assert t != make(parameters={"dataset": 8})
    assert t != make(version="2.0.1")
    assert (t == {"alias": "z_score"}) is False and (t == None) is False  # noqa: E711


def test_alias_and_version_compare_separately():
    # Joined into one text these two would read "x11.0.0" alike.
    assert make(alias="x1", version="1.0.0") != make(alias="x", version="11.0.0")


def test_hash_agrees_with_equality():
    a = make(parameters={"dataset": 1, "features": ["a", "b"], "m": {"k": 1}})
    b = make(description="other", metadata={"parameters": {}},
             parameters={"m": {"k": 1.0}, "features": ["a", "b"], "dataset": 1})
    assert a == b and hash(a) == hash(b)
    assert len({a, b, make()}) == 2


def test_update_parameters(frame_state, model_state):
    t = make(metadata={"note": 1})
    state = frame_state(names=("df",), line_no=4)
    t.update_parameters(state, "dataset")
    model = model_state()
    t.update_parameters(model, "model")
    assert t.parameters == {"dataset": state.object_id, "model": model.object_id}
    assert t.metadata["note"] == 1
    assert t.metadata["parameters"]["dataset"] == {"names": ["df"], "line_no": 4, "state_id": str(state.state_id)}
    assert list(t.metadata["parameters"]) == ["dataset", "model"]


def test_create_entity(frame_state):
    template = make(parameters={"dataset": None, "threshold": 3.0}, metadata={"old": 1})
    state = frame_state()
    bound = template.create_entity(state, ["a"])
    assert template.parameters == {"dataset": None, "threshold": 3.0} and template.metadata == {"old": 1}
    assert bound.parameters == {"dataset": state.object_id, "threshold": 3.0, "features": ["a"]}
    assert bound.metadata == {"parameters": {"dataset": {"names": ["X"], "line_no": 1,
                                                         "state_id": str(state.state_id)}}}

    unbound = make(parameters={"threshold": 1}, metadata={"old": 1})
    copy_ = unbound.create_entity(state, ["a"])
    assert copy_ == unbound and copy_ is not unbound and copy_.metadata == {"old": 1}
    copy_.metadata["old"] = 2
    assert unbound.metadata == {"old": 1}


class TestRank:
    def test_model_and_other_categories(self, scan_result):
        sr = scan_result()
        assert make(category="model").get_test_rank(sr) == 1
        assert make(category="univariate").get_test_rank(sr) == 4
        assert make(number_of_models_required=1).get_test_rank(sr) == 2
        assert make().get_test_rank(sr) == 4
        assert sr.model_calls == 0

    @pytest.mark.parametrize("category", ["univariate", "distribution_differences"])
    def test_only_general_looks_at_training_data(self, category, scan_result, frame_state, model_state):
        train = frame_state()
        sr = scan_result(model_state(training_dataset=train))
        assert make(category=category, number_of_datasets_required=1,
                    parameters={"dataset": train.object_id}).get_test_rank(sr) == 4

    def test_training_and_validation_data(self, scan_result, frame_state, model_state):
        train, labels, unrelated = frame_state(), frame_state(), frame_state()
        empty = frame_state(rows=0)
        model = model_state(training_dataset=train, training_labels=empty, validation_labels=[labels])
        sr = scan_result(train, labels, unrelated, empty, model)

        def rank(value):
            return make(number_of_datasets_required=1, parameters={"dataset": value}).get_test_rank(sr)

        assert rank(train.object_id) == 3
        assert rank(labels.object_id) == 3
        assert rank(unrelated.object_id) == 4
        # An empty training link counts as missing.
        assert rank(empty.object_id) == 4

    def test_answer_is_kept(self, scan_result, frame_state, model_state):
        train = frame_state()
        t = make(number_of_datasets_required=1, parameters={"dataset": train.object_id})
        assert t.get_test_rank(scan_result(model_state(training_dataset=train))) == 3
        assert t.get_test_rank(scan_result()) == 3
        assert copy.deepcopy(t).get_test_rank(scan_result()) == 3
        assert t.has_train_validation_dataset(scan_result()) is True
        # A record validated from a dump starts afresh.
        assert EntityTest.model_validate_json(t.to_json()).get_test_rank(scan_result()) == 4

    def test_errors_store_nothing(self, frame_state, model_state):
        class Failing:
            def get_models(self):
                raise RuntimeError("boom")

        t = make(number_of_datasets_required=1)
        with pytest.raises(RuntimeError):
            t.get_test_rank(Failing())
        assert t._rank is None and t._has_train_validation_dataset is None


def test_test_object_is_the_registered_data_test():
    from quor_lumbrel.engine.implementations.quor_tests.quor_test_mappings import QUOR_TEST_MAPPING

    assert make().test is QUOR_TEST_MAPPING["z_score"]
    assert make(alias="missing").test is None


def test_test_object_from_the_mapping(monkeypatch):
    # Stand-in for the data tests' mapping, which another part of the engine provides.
    z_score = object()
    mapping = types.ModuleType("quor_lumbrel.engine.implementations.quor_tests.quor_test_mappings")
    mapping.QUOR_TEST_MAPPING = {"z_score": z_score}
    monkeypatch.setitem(sys.modules, mapping.__name__, mapping)
    assert make().test is z_score and make(description="x").test is z_score
    assert make(alias="missing").test is None


def test_get_test_details():
    d = make(parameters={"dataset": 12, "model": None}).get_test_details()
    assert d == {"test_name": "z_score", "description": "d", "dataset_object_id": "12",
                 "comparison_dataset_object_id": None, "model_object_id": None}
    assert list(d) == ["test_name", "description", "dataset_object_id", "comparison_dataset_object_id",
                       "model_object_id"]
