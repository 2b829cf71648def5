"""Real data and model states built from small frames, and catalogues of chosen templates."""
import copy

import pandas as pd
import pytest

from quor_lumbrel.engine.entities.scanner import DataStateFactory, ModelState
from quor_lumbrel.engine.entities.test_config import Category, EntityTest
from quor_lumbrel.engine.test_pool import ConfigTestPool


@pytest.fixture
def data_state():
    """A data state of `frame`, named and linked below the given parents."""

    def make(frame, names=("df",), line_no=1, parents=(), func_stack=("main",)):
        state = DataStateFactory.create_datastate(value=frame, line_no=line_no, func_stack=func_stack)
        state.names.update(names)
        for parent in parents:
            state.parent.add(parent)
            parent.children.add(state)
        return state

    return make


@pytest.fixture
def model_state():
    def make(model=None, line_no=10, names=("model",)):
        from sklearn.linear_model import LogisticRegression

        return ModelState(value=model or LogisticRegression(), line_no=line_no, func_stack=("main",),
                          names=set(names))

    return make


def make_template(name, category, datasets=1, models=0, parameters=None, feature_type=("numerical",),
                  metadata=None, condition=None):
    record = {
        "name": name,
        "category": category.value if isinstance(category, Category) else category,
        "parameters": {"dataset": None} if parameters is None else parameters,
        "number_of_datasets_required": datasets,
        "number_of_models_required": models,
        "description": f"{name} test",
        "feature_type": list(feature_type),
        "version": "2.0.0",
        "active": True,
        "condition": condition,
    }
    if metadata is not None:
        record["metadata"] = metadata
    return EntityTest.model_validate(record)


@pytest.fixture
def template():
    return make_template


class Catalogue:
    """A real ConfigTestPool holding the given templates instead of the shipped files."""

    def __init__(self, templates):
        self.pool = ConfigTestPool()
        lookup = {c: [] for c in Category}
        for t in templates:
            lookup[t.category].append(t)
        self.pool._lookup_dict = lookup
        self.templates = list(templates)
        self._before = [copy.deepcopy(t.model_dump()) for t in self.templates]

    def unchanged(self):
        return [t.model_dump() for t in self.templates] == self._before


@pytest.fixture
def catalogue():
    return Catalogue


def record(state):
    """What a configuration keeps of a bound state."""
    return {"names": list(state.names), "line_no": state.line_no, "state_id": str(state.state_id)}


@pytest.fixture
def state_record():
    return record


@pytest.fixture
def frame():
    """A small table as a data scientist loads it: ids, numbers and a low-cardinality text column."""
    n = 60
    return pd.DataFrame({
        "customer_id": list(range(1000, 1000 + n)),
        "age": [20 + (i * 7) % 45 for i in range(n)],
        "income": [30000.5 + 250 * i for i in range(n)],
        "city": ["paris" if i % 3 else "oslo" for i in range(n)],
    })
