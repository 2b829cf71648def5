import pandas as pd
import pytest

from quor_lumbrel.engine.entities.scanner import AbstractDataState, DataframeState, ModelState


class Classifier:
    def fit(self, X, y):
        return self

    def predict(self, X):
        return X


class ScanResult:
    """The three lookups of a scan result, over states kept in capture order."""

    def __init__(self, *states):
        self.states = list(states)
        self.model_calls = 0

    def get_dataframe_state_by_object_id(self, object_id):
        return next((s for s in self.states if isinstance(s, AbstractDataState) and s.object_id == object_id), None)

    def get_model_state_by_object_id(self, object_id):
        return next((s for s in self.states if isinstance(s, ModelState) and s.object_id == object_id), None)

    def get_models(self):
        self.model_calls += 1
        return [s for s in self.states if isinstance(s, ModelState)]


@pytest.fixture
def frame_state():
    def make(columns=("a",), rows=1, names=("X",), line_no=1, func_stack=("main",)):
        df = pd.DataFrame({c: list(range(rows)) for c in columns})
        return DataframeState(value=df, line_no=line_no, names=set(names), func_stack=func_stack)

    return make


@pytest.fixture
def model_state():
    def make(names=("clf",), line_no=9, **links):
        return ModelState(value=Classifier(), line_no=line_no, names=set(names), **links)

    return make


@pytest.fixture
def scan_result():
    return ScanResult
