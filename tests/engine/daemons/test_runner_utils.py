"""Batch test runs over one scan result, with stand-ins for the repository and the runner."""
import logging

import pytest

from quor_lumbrel.engine.daemons import runner_utils, utils


class State:
    def __init__(self, name, line_no=1):
        self.names = {name}
        self.line_no = line_no


class Config:
    def __init__(self, name):
        self.name = name


class Repository:
    def __init__(self, per_state):
        self.per_state = per_state

    def recommend(self, state, target_state=None):
        return [Config(n) for n in self.per_state[next(iter(state.names))]]


class Runner:
    def __init__(self, failing=()):
        self.failing = set(failing)
        self.ran = []

    def run(self, test_config, line_no=None, logs_storage=None):
        assert line_no is None and logs_storage is None
        self.ran.append(test_config.name)
        if test_config.name in self.failing:
            raise ValueError(f"{test_config.name} failed")
        return f"result of {test_config.name}"


class Scan:
    def __init__(self, debug, plain=None):
        self.debug_candidate_test_states = debug
        self.candidate_test_states = plain if plain is not None else debug


def run(scan, repo, runner, **kw):
    return runner_utils.run_tests(scan, test_recommender_repository=repo, test_runner=runner, rca_repo=object(), **kw)


def test_results_per_state_with_failures_skipped(caplog):
    a, b, c = State("a"), State("b"), State("c")
    repo = Repository({"a": [f"t{i}" for i in range(20)], "b": ["x", "y"], "c": ["bad"]})
    runner = Runner(failing={"t1", "bad"})
    with caplog.at_level(logging.DEBUG, logger="quor_lumbrel.engine.daemons.runner_utils"):
        out = run(Scan([a, b, c]), repo, runner)
    assert list(out) == [a, b]  # c: every test failed, so no key at all
    assert len(out[a]) == 14 and out[a][0] == "result of t0" and "result of t1" not in out[a]
    assert runner.ran[:15] == [f"t{i}" for i in range(15)]
    assert out[b] == ["result of x", "result of y"]
    assert "Unhandled exception while running bad on variable with names {'c'}" in caplog.text


@pytest.mark.parametrize("max_tests, expected", [(0, {}), (1, ["result of x"])])
def test_max_tests(max_tests, expected):
    b = State("b")
    out = run(Scan([b]), Repository({"b": ["x", "y"]}), Runner(), max_tests=max_tests)
    assert out == ({} if expected == {} else {b: expected})


def test_flat_run_stops_at_the_first_failure():
    a, b = State("a"), State("b")
    repo = Repository({"a": ["x", "bad", "z"], "b": ["y"]})
    assert utils.run_tests(Scan([], plain=[a, b]), test_recommender_repository=Repository({"a": ["x"], "b": ["y"]}),
                           test_runner=Runner(), rca_repo=object()) == ["result of x", "result of y"]
    with pytest.raises(ValueError, match="bad failed"):
        utils.run_tests(Scan([], plain=[a, b]), test_recommender_repository=repo, test_runner=Runner({"bad"}),
                        rca_repo=object())


class Result:
    def __init__(self, rca_config="plan", issues=1, test="cfg"):
        self.rca_config, self.issues, self.test = rca_config, issues, test

    def number_of_issues(self):
        return self.issues


def test_rca_runs_only_for_qualifying_results():
    assert runner_utils.run_rca_on_test_results({}, Scan([])) == {}
    unqualified = {State("a"): [Result(rca_config=None), Result(issues=0), Result(test=None)]}
    assert runner_utils.run_rca_on_test_results(unqualified, Scan([])) == {}
