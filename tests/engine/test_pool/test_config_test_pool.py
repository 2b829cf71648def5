import json
import pathlib

import pandas as pd
import pydantic
import pytest

import quor_lumbrel.engine.test_pool as test_pool_package
from quor_lumbrel.engine.entities.scanner import DataframeState
from quor_lumbrel.engine.entities.test_config import Category, EntityTest, FeatureType
from quor_lumbrel.engine.test_pool import ConfigTestPool
from quor_lumbrel.engine.test_pool import config_test_pool as module

MIXED_DETECTOR_METRICS = {
    "check_valid_uuid", "check_mixed_numbers_characters", "check_unique_integers", "check_mixed_capitalisation",
    "different_separators_count", "check_utf_8_encoding", "check_unique_emails",
}


def template(name="z_score", category="univariate", **extra):
    return {"name": name, "category": category, "parameters": {"dataset": None}, "number_of_datasets_required": 1,
            "number_of_models_required": 0, "description": "d", "feature_type": ["numerical"], "version": "2.0.0",
            "active": True, **extra}


@pytest.fixture
def folder(tmp_path, monkeypatch):
    monkeypatch.setattr(module, "CONFIG_PATH", tmp_path / "config")
    return tmp_path / "config"


def write(folder, name, content):
    folder.mkdir(exist_ok=True)
    (folder / name).write_text(content if isinstance(content, str) else json.dumps(content))


def test_package():
    assert test_pool_package.__all__ == ["ConfigTestPool"]
    assert ConfigTestPool.__doc__ == "Class for loading and maintaining all EntityTests."
    assert module.CONFIG_PATH == pathlib.Path(test_pool_package.__path__[0]) / "config"


@pytest.fixture(scope="module")
def pool():
    return ConfigTestPool()


class TestShippedCatalogue:
    def test_every_category_has_templates(self, pool):
        assert list(pool.lookup_dict) == list(Category)
        assert all(pool.lookup_dict[c] for c in Category)
        assert all(t.category is c for c in Category for t in pool.lookup_dict[c])

    def test_templates_can_be_bound(self, pool):
        templates = pool.list_all_configs
        assert all("dataset" in t.parameters for t in templates)
        assert all(str(t.version) == "2.0.0" for t in templates)
        aliases = [t.alias for t in templates]
        assert len(aliases) == len(set(aliases))
        state = DataframeState(value=pd.DataFrame({"a": [1.0]}), line_no=1, names={"df"})
        for t in templates:
            assert t.create_entity(state, ["a"]).parameters["dataset"] == state.object_id

    def test_state_based_templates_use_the_test_mapping_names(self, pool):
        assert {t.alias for t in pool.lookup_dict[Category.UNIVARIATE]} == {"z_score"}
        assert {t.alias for t in pool.lookup_dict[Category.DATA_PATTERNS]} == {"pandas_logic_test"}
        assert all(t.number_of_datasets_required == 1 for t in pool.lookup_dict[Category.UNIVARIATE])

    def test_mixed_datatype_templates(self, pool):
        templates = pool.lookup_dict[Category.MIXED_DATATYPES]
        assert all("metric_filter" in t.parameters for t in templates)
        filters = set().union(*(t.parameters["metric_filter"] for t in templates))
        assert MIXED_DETECTOR_METRICS <= filters
        assert any(FeatureType.DATETIME in t.feature_type for t in templates)

    def test_model_templates_need_a_model(self, pool):
        assert all(t.number_of_models_required > 0 for t in pool.lookup_dict[Category.MODEL])
        general = [t for t in pool.lookup_dict[Category.GENERAL]
                   if t.number_of_datasets_required == 1 and t.number_of_models_required == 0]
        assert general


def test_no_folder(folder):
    pool = ConfigTestPool()
    assert list(pool.lookup_dict) == list(Category) and not any(pool.lookup_dict.values())
    assert pool.list_all_configs == []
    write(folder, "late.json", {"tests": [template()]})
    # Loaded once: a mapping with every category counts as loaded.
    assert not any(pool.lookup_dict.values())
    assert len(ConfigTestPool().lookup_dict[Category.UNIVARIATE]) == 1


def test_loading(folder):
    write(folder, "a.json", {"tests": [template(), template(name="m", category="model"),
                                       template(name="z2", alias="zz")], "other": 1})
    write(folder, "b.json", {"tests": [template()]})
    write(folder, "empty.json", {"tests": []})
    write(folder, "notes.txt", "not a catalogue")
    pool = ConfigTestPool()
    lookup = pool.lookup_dict
    assert [t.alias for t in lookup[Category.MODEL]] == ["m"]
    assert sorted(t.alias for t in lookup[Category.UNIVARIATE]) == ["z_score", "z_score", "zz"]
    assert lookup is pool.lookup_dict
    assert sorted(t.alias for t in pool.list_all_configs) == ["m", "z_score", "zz"]
    assert sorted(t.alias for t in pool.list_all_configs) == ["m", "z_score", "zz"]


def test_array_order_within_a_file(folder):
    write(folder, "a.json", {"tests": [template(name=n) for n in "cab"]})
    assert [t.name for t in ConfigTestPool().lookup_dict[Category.UNIVARIATE]] == ["c", "a", "b"]


def test_load_config(folder):
    write(folder, "a.json", {"tests": [template()]})
    (t,) = ConfigTestPool()._load_config(str(folder / "a.json"))
    assert isinstance(t, EntityTest) and t.alias == "z_score"
    grouped = ConfigTestPool()._create_lookup_dict([t, t])
    assert grouped[Category.UNIVARIATE] == [t, t] and grouped[Category.MODEL] == []


@pytest.mark.parametrize(
    "content, error",
    [
        ({"tests": [template(category="nope")]}, pydantic.ValidationError),
        ({"tests": [{"name": "x"}]}, pydantic.ValidationError),
        ({"tests": {"name": "x"}}, pydantic.ValidationError),
        ({"templates": []}, KeyError),
        ([template()], TypeError),
        ("{not json", json.JSONDecodeError),
    ],
)
def test_a_bad_file_fails_the_load(folder, content, error):
    write(folder, "good.json", {"tests": [template()]})
    write(folder, "bad.json", content)
    pool = ConfigTestPool()
    with pytest.raises(error):
        pool.lookup_dict
    with pytest.raises(error):
        pool.list_all_configs
    (folder / "bad.json").unlink()
    assert len(pool.lookup_dict[Category.UNIVARIATE]) == 1
