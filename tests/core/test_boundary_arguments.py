"""Public functions of the library database and the snapshots at the boundary:
numpy scalars and 0/1 flags accepted, wrong types refused with a TypeError that
names the function and the parameter, never nanobind's overload listing."""
import decimal

import numpy as np
import pandas as pd
import pytest

from quor_lumbrel.core import projects
from quor_lumbrel.core.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder

NANOBIND_TEXTS = ("incompatible function arguments", "Invoked with", "std::bad_cast")


@pytest.mark.parametrize("flag, creates", [(1, True), (np.True_, True), (0, False), (np.False_, False),
                                           (None, False)])
def test_open_takes_any_truth_value(library, flag, creates):
    if creates:
        assert projects.open("p", create_if_missing=flag).name == "p"
    else:
        with pytest.raises(FileNotFoundError, match="No existing project 'p'"):
            projects.open("p", create_if_missing=flag)


@pytest.mark.parametrize("kwargs, message", [
    ({}, "open() missing 1 required positional argument: 'name'"),
    ({"name": "p", "create": True}, "open() got an unexpected keyword argument 'create'"),
    ({"name": "p", "create_if_missing": np.array([1, 2])}, None),
])
def test_open_binding_errors(library, kwargs, message):
    with pytest.raises((TypeError, ValueError)) as e:
        projects.open(**kwargs)
    if message:
        assert str(e.value) == message
    assert not any(t in str(e.value) for t in NANOBIND_TEXTS)


@pytest.fixture
def snapshot(library):
    rng = np.random.default_rng(0)
    frame = pd.DataFrame({"a": rng.normal(size=40), "b": np.r_[np.zeros(30), np.ones(10)], "t": [0, 1] * 20})
    dataset = SimpleDatasetBuilder.dataset(features=frame, label="t", register_creation=False)
    return projects.open("boundary").snapshots.create(name="s", dataset=dataset, model=None)


@pytest.mark.parametrize("threshold", [np.float32(0.1), np.float64(0.1), decimal.Decimal("0.1"), 0])
def test_scan_sparsity_takes_any_real_threshold(snapshot, threshold):
    segments, issues, aggregates = snapshot.scan_sparsity(threshold=threshold)
    assert len(issues) == 1  # 30 zeros in b and 20 in the target: 50 of 120 cells


@pytest.mark.parametrize("call, kind, message", [
    (lambda s: s.scan_sparsity(threshold="0.5"), TypeError,
     "Snapshot.scan_sparsity() argument 'threshold' must be a real number, not str"),
    (lambda s: s.scan_sparsity(threshold=[0.5]), TypeError,
     "Snapshot.scan_sparsity() argument 'threshold' must be a real number, not list"),
    (lambda s: s.scan_sparsity(0.5, threshold=0.5), TypeError,
     "Snapshot.scan_sparsity() got multiple values for argument 'threshold'"),
    (lambda s: s.scan_sparsity(features=["a"]), TypeError,
     "Snapshot.scan_sparsity() got an unexpected keyword argument 'features'"),
    (lambda s: s.scan_outliers(threshold="3"), TypeError,
     "Snapshot.scan_outliers() argument 'threshold' must be a real number, not str"),
])
def test_scan_arguments_are_checked_by_name(snapshot, call, kind, message):
    with pytest.raises(kind) as e:
        call(snapshot)
    assert str(e.value) == message


def test_snapshot_creation_binds_like_a_python_function(snapshot):
    manager, dataset = snapshot.project.snapshots, snapshot.dataset
    made = manager.create(name="flags", dataset=dataset, model=None, enable_significance_calculation=np.False_)
    assert made.enable_significance_calculation is False
    for call, message in [
        (lambda: manager.create("z", dataset, None), "SnapshotManager.create() takes 1 positional argument but 4 were given"),
        (lambda: manager.create(name="z", model=None), "SnapshotManager.create() missing 1 required keyword-only argument: 'dataset'"),
        (lambda: manager.create(name="z", dataset=dataset, model=None, colour=1),
         "SnapshotManager.create() got an unexpected or repeated keyword argument 'colour'"),
    ]:
        with pytest.raises(TypeError) as e:
            call()
        assert str(e.value) == message
