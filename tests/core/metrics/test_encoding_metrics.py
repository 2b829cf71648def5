import math
import re

import numpy as np
import pandas as pd
import pytest

from quor_lumbrel.core.metrics.encodings import metrics as E


def frame(rows, extra=None):
    f = pd.DataFrame({"id": range(len(rows)), "emb": [list(r) for r in rows]})
    if extra is not None:
        f["other"] = [list(r) for r in extra]
    return f


def run(metric, base, comparison, **kw):
    return getattr(E, metric)(base_embedding=frame(base), comparison_embedding=frame(comparison), index_feature="id",
                              pipeline_option=1, **kw)


@pytest.mark.parametrize("metric, base, comparison, expected", [
    ("encoding_drift", [(0, 0), (2, 2)], [(1, 3), (3, 5)], 2.0),
    ("encoding_drift", [(1, 2), (3, 4)], [(1, 2), (3, 4)], 0.0),
    ("hypercube_iou", [(1, 2), (3, 4)], [(1, 2), (3, 4)], 1.0),
    ("hypercube_iou", [(0, 0), (1, 1)], [(0, 0), (2, 2)], 0.25),
    ("hypercube_iou", [(0, 0), (2, 2)], [(1, 1), (3, 3)], 1 / 9),
    ("hypercube_iou", [(0, 0), (1, 1)], [(5, 0), (6, 1)], 0.0),
    ("hypercube_iou", [(0, 0), (0, 1)], [(0, 5), (0, 6)], 1.0),
])
def test_values(metric, base, comparison, expected):
    record = run(metric, base, comparison)
    assert record == E.EncodingMetric(metric, pytest.approx(expected)) and record.name == metric


def test_values_equal_numpy_on_random_vectors():
    rng = np.random.default_rng(0)
    b, c = rng.normal(size=(50, 4)), rng.normal(0.3, 1.2, size=(40, 4))
    fb, fc = frame(b), frame(c)
    fb["emb"] = list(b)   # array cells
    assert E.encoding_drift(base_embedding=fb, comparison_embedding=fc, index_feature="id").value == pytest.approx(
        np.abs(b.mean(0) - c.mean(0)).mean())
    u = np.vstack([b, c])
    inter = np.prod(np.clip(np.minimum(b.max(0), c.max(0)) - np.maximum(b.min(0), c.min(0)), 0, None))
    assert E.hypercube_iou(base_embedding=fb, comparison_embedding=fc, index_feature="id").value == pytest.approx(
        inter / np.prod(u.max(0) - u.min(0)))


def test_only_the_first_vector_column_counts_and_nan_propagates():
    base = frame([(0, 0), (2, 2)], extra=[(9, 9), (9, 9)])
    comp = frame([(1, 3), (3, 5)], extra=[(0, 0), (0, 0)])
    assert E.encoding_drift(base, comp, "id").value == 2.0
    assert math.isnan(run("hypercube_iou", [(0, np.nan), (1, 1)], [(0, 0), (2, 2)]).value)


def test_dispatch_and_input_errors(keep):
    keep(getattr(E, "__ENCODING_METRIC_HANDLER_REGISTRY"))
    with pytest.raises(ValueError, match=re.escape("None of the specified argument names ('base_embedding', 'comparison_embedding') were found in kwargs.")):
        E.encoding_drift(index_feature="id")
    with pytest.raises(TypeError, match=re.escape("Argument base_embedding must be of type <class 'pandas.DataFrame'>.")):
        E.encoding_drift(base_embedding=[1], comparison_embedding=[2], index_feature="id")

    class Sub(pd.DataFrame):
        pass

    E.proxy_encoding_metric("hypercube_iou", list)(lambda *a, **k: 0.5)
    assert E.hypercube_iou(base_embedding=[1], comparison_embedding=[2], index_feature="id") == E.EncodingMetric("hypercube_iou", 0.5)
    E.proxy_encoding_metric("hypercube_iou", Sub)(lambda *a, **k: "sub")
    assert E.hypercube_iou(base_embedding=Sub(frame([(0, 0), (1, 1)])), comparison_embedding=frame([(0, 0), (1, 1)]), index_feature="id").value == "sub"
    with pytest.raises(ValueError):
        E.encoding_drift(base_embedding=frame([(0, 0)]), comparison_embedding=frame([(0, 0)]), index_feature="missing")
    with pytest.raises(ValueError):
        run("hypercube_iou", [(0, 0)], [(0, 0, 0)])
