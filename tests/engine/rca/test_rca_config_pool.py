import json
import pathlib

import pydantic
import pytest

import quor_lumbrel.engine.rca as rca_package
from quor_lumbrel.engine.entities.rca_config import RCAConfig, RCARecommenderConfig
from quor_lumbrel.engine.rca import RCAConfigTestPool
from quor_lumbrel.engine.rca import rca_config_pool as module
from quor_lumbrel.engine.test_pool import ConfigTestPool


def plan(name="z_score", node="A", test="z_score"):
    return {"test_name": name, "test_version": "2.0.0", "rca_config": {
        "tests": {"nodes": {node: [test]}, "config": {node: {test: {"threshold": 3.0}}},
                  "config_overrides": {node: {test: {"threshold": "threshold"}}}},
        "rca": {"graph": [[node, "T"]], "default_entrypoint": node}}}


def test_package():
    assert rca_package.__all__ == ["RCAConfigTestPool"]
    assert module.DEFAULT_CONFIG_PATH == pathlib.Path(rca_package.__path__[0]) / "config"


def test_shipped_pool_has_a_plan_for_every_test():
    pool = RCAConfigTestPool()
    templates = ConfigTestPool().list_all_configs
    aliases = {t.alias for t in templates}
    assert aliases <= set(pool.cfgs_lookup)
    assert len(pool) == len(pool.cfgs)
    for record in pool.cfgs:
        assert isinstance(record, RCARecommenderConfig)
        tests = record.rca_config.tests
        # Every node names catalogue tests and has parameters for the walk.
        assert all(alias in aliases for names in tests.nodes.values() for alias in names)
        assert set(tests.config) == set(tests.nodes)
        assert record.rca_config.rca.default_entrypoint in tests.nodes



@pytest.fixture(scope="module")
def shipped_pool():
    return RCAConfigTestPool()


@pytest.mark.parametrize("template", sorted(ConfigTestPool().list_all_configs, key=lambda t: t.alias),
                         ids=lambda t: t.alias)
def test_a_test_of_two_frames_walks_both_and_one_of_one_frame_walks_it(shipped_pool, template):
    plan = shipped_pool[template.alias].rca_config
    moves = [(source, target, str(o.lineage_transition_option.value)) for source, target, o in plan.rca.graph
             if o is not None and o.switch_to_parent_context]
    # Each walk is a node that goes on moving one frame: base, or comparison too
    # when the test compares two frames; a test of the target moves the labels.
    loops = sorted(option for source, target, option in moves if source == target)
    frames = ["BASE", "COMPARISON"] if "comparison_dataset" in template.parameters else ["BASE"]
    if template.alias == "scan_target_drift_metrics":
        frames = [f + "_LABEL" for f in frames]
    assert loops == frames
    assert {option for _, _, option in moves} == set(loops)
    # Every node runs the test whose failure the plan traces.
    assert {alias for names in plan.tests.nodes.values() for alias in names} == {template.alias}

def test_json_text():
    pool = RCAConfigTestPool("[]")
    assert len(pool) == 0 and "z_score" not in pool and pool.cfgs == []
    with pytest.raises(KeyError, match="z_score"):
        pool["z_score"]

    first, second = plan(node="A"), plan(node="B")
    pool = RCAConfigTestPool(json.dumps([first, second, plan(name="other")]))
    assert len(pool) == 2 and len(pool.cfgs) == 3
    assert "z_score" in pool and "Z_SCORE" not in pool
    assert pool["z_score"].rca_config.rca.default_entrypoint == "B"


def test_folder(tmp_path):
    (tmp_path / "a.json").write_text(json.dumps([plan(node="A")]))
    (tmp_path / "b.json").write_text(json.dumps([plan(node="B"), plan(name="x")]))
    (tmp_path / "skip.txt").write_text("[oops")
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "c.json").write_text("[oops")
    pool = RCAConfigTestPool(tmp_path)
    assert len(pool.cfgs) == 3 and len(pool) == 2
    assert pool["z_score"] == pool.cfgs_lookup["z_score"]
    assert RCAConfigTestPool(tmp_path / "missing").cfgs == []
    assert RCAConfigTestPool(tmp_path / "a.json").cfgs == []


def test_folder_given_as_text_is_json(tmp_path):
    with pytest.raises(pydantic.ValidationError):
        RCAConfigTestPool(str(tmp_path))


@pytest.mark.parametrize(
    "content",
    [json.dumps(plan()), json.dumps([plan(), {**plan(), "test_version": "2.0"}]),
     json.dumps([{**plan(), "rca_config": {**plan()["rca_config"], "rca": {"graph": [], "default_entrypoint": "A"}}}]),
     json.dumps([{"test_name": "z"}]), "not json"],
)
def test_one_bad_record_fails_the_pool(tmp_path, content):
    (tmp_path / "good.json").write_text(json.dumps([plan(name="fine")]))
    (tmp_path / "bad.json").write_text(content)
    with pytest.raises(pydantic.ValidationError):
        RCAConfigTestPool(tmp_path)


def test_lookups_are_independent_copies():
    # Fitting the plan to one result must not change the plan of another result
    # of the same test, nor the pool's own record.
    pool = RCAConfigTestPool(json.dumps([plan()]))
    first = pool["z_score"].rca_config
    first.apply_test_overrides({"threshold": 1.0})
    second = pool["z_score"].rca_config
    second.apply_test_overrides({"threshold": 2.0})
    assert first.tests.config["A"]["z_score"]["threshold"] == 1.0
    assert second.tests.config["A"]["z_score"]["threshold"] == 2.0
    assert pool.cfgs_lookup["z_score"].rca_config.tests.config["A"]["z_score"]["threshold"] == 3.0
    assert isinstance(second, RCAConfig) and pool["z_score"] == pool.cfgs_lookup["z_score"]
