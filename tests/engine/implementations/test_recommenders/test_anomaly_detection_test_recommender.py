import json
import logging
import re

import pytest

pd = pytest.importorskip("pandas")

import quor_lumbrel.engine.implementations.test_recommenders.anomaly_detection_test_recommender as module  # noqa: E402
from quor_lumbrel.engine.anomaly_detection.detectors.llm_data_profiler import abstract_llm  # noqa: E402
from quor_lumbrel.engine.entities.scanner import DataStateFactory, ModelState  # noqa: E402

LOGGER = "quor_lumbrel.engine.interfaces.test_recommenders.base_test_recommender"


def state_of(frame, **fields):
    return DataStateFactory.create_datastate(value=frame, names={"df"}, line_no=1, **fields)


def grouped(n, extra=None):
    # b follows a exactly, so the miner finds rules of full confidence
    cols = {"a": [f"g{i % 3}" for i in range(n)], "b": [f"h{i % 3}" for i in range(n)],
            "c": [float(i % 2) for i in range(n)]}
    cols.update(extra or {})
    return pd.DataFrame(cols)


@pytest.fixture
def recommender(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # the optimiser reads its history and models from the working folder
    monkeypatch.delenv("QUOR_LLM_ENABLED", raising=False)
    return module.AnomalyDetectionTestRecommender(test_pool_config={})


class Judge(abstract_llm.LLM):
    """Answers every rule of the prompt as valid, in the format the prompt asks for."""

    name = property(lambda self: "judge")

    def send_prompt(self, prompt):
        ids = re.findall(r"Rule (\S+): ", prompt)
        return json.dumps({"rule_evaluations": [{"rule id": i, "evaluation": "valid"} for i in ids]})


@pytest.mark.parametrize("judge", [False, True])
def test_rules_become_tests_bound_to_the_state(recommender, monkeypatch, judge):
    if judge:
        monkeypatch.setenv("QUOR_LLM_ENABLED", "1")
        monkeypatch.setattr(abstract_llm.LLMProvider, "_instance", Judge())
    state = state_of(grouped(1000))
    tests = recommender.recommend(state, target_state=state_of(grouped(5)))
    assert tests
    assert all(t.name == "pandas_logic_test" and t.category.value == "data_patterns" for t in tests)
    assert all(t.parameters["dataset"] == state.object_id for t in tests)
    assert len({t.description for t in tests}) == len(tests)
    assert {t.metadata["LLM Validated"] for t in tests} == ({True} if judge else {None})


@pytest.mark.parametrize("make_state", [
    lambda: state_of(grouped(999)),                                    # too few rows
    # an identifier column (all values distinct) is left out: one column remains
    lambda: state_of(pd.DataFrame({"row": range(1000), "a": [f"g{i % 3}" for i in range(1000)]})),
    lambda: ModelState(value=__import__("sklearn.linear_model").linear_model.LinearRegression(), line_no=1),
])
def test_gates_give_nothing_silently(recommender, caplog, make_state):
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert recommender.recommend(make_state()) == []
    assert not [r for r in caplog.records if r.name == LOGGER]


def test_lazy_state_gives_nothing(recommender):
    pl = pytest.importorskip("polars")
    assert recommender.recommend(state_of(pl.LazyFrame({"a": [1], "b": [2]}))) == []


def test_failure_is_logged_once_and_interrupts_pass(recommender, caplog, monkeypatch):
    cells = grouped(1000, {"d": [{"k": i} for i in range(1000)]})
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        assert recommender.recommend(state_of(cells)) == []
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == [
        "Error unhashable type: 'dict' while finding recommendations for {'df'}. No recommendations obtained."]

    class Interrupted:
        def __init__(self, **kw):
            raise KeyboardInterrupt

    monkeypatch.setattr(module, "RuleEngine", Interrupted)
    with pytest.raises(KeyboardInterrupt):
        recommender.recommend(state_of(grouped(1000)))


def test_not_exported_by_the_package():
    import quor_lumbrel.engine.implementations.test_recommenders as pkg

    assert "AnomalyDetectionTestRecommender" not in pkg.__all__
    assert module.MININUM_SAMPLE_SIZE == 1000 and module.MININUM_SUPPORT == 0.05
    assert module.AnomalyDetectionTestRecommender.input_state_type is module.AbstractDataState
