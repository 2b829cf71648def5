"""Embedding drift and bounding-box overlap on Spark vectors, through the core
embedding metrics, against NumPy on the same vectors."""
import numpy as np
import pandas as pd
import pytest

pytest.importorskip("pyspark")

import quor_lumbrel.spark  # noqa: E402,F401  (registers the handlers)
from pyspark.ml.linalg import Vectors  # noqa: E402
from quor_lumbrel.core.metrics.encodings.metrics import encoding_drift, hypercube_iou  # noqa: E402


@pytest.fixture(scope="module")
def frame(spark):
    return lambda arr: spark.createDataFrame([(i, Vectors.dense(v)) for i, v in enumerate(arr)], ["id", "embedding"])


def box_iou(a, b):
    lo, hi = np.minimum(a.min(0), b.min(0)), np.maximum(a.max(0), b.max(0))
    inter = np.clip(np.minimum(a.max(0), b.max(0)) - np.maximum(a.min(0), b.min(0)), 0, None)
    return np.prod(inter) / np.prod(hi - lo)


def test_drift_and_iou_match_numpy(frame):
    rng = np.random.default_rng(5)
    a, b = rng.normal(size=(30, 4)), rng.normal(0.3, 1.2, size=(20, 4))
    A, B = frame(a), frame(b)
    r = encoding_drift(base_embedding=A, comparison_embedding=B, index_feature="id", extra="ignored")
    assert (r.name, r.value) == ("encoding_drift", pytest.approx(np.abs(a.mean(0) - b.mean(0)).mean()))
    assert hypercube_iou(base_embedding=A, comparison_embedding=B, index_feature="id").value == pytest.approx(box_iou(a, b))
    assert hypercube_iou(base_embedding=A, comparison_embedding=A, index_feature="id").value == 1.0
    assert encoding_drift(base_embedding=A, comparison_embedding=A, index_feature="id").value == 0.0


def test_iou_of_degenerate_boxes(frame):
    a = np.array([[0., 0., 5.], [2., 2., 5.]])
    b = np.array([[1., 1., 5.], [3., 3., 5.]])
    # The third dimension is one value in both sets: it is shared, and the
    # overlap of the other two decides (the volumes alone are both 0).
    assert hypercube_iou(base_embedding=frame(a), comparison_embedding=frame(b), index_feature="id").value == pytest.approx(1 / 9)
    far = np.array([[10., 10., 5.], [12., 12., 5.]])
    assert hypercube_iou(base_embedding=frame(a), comparison_embedding=frame(far), index_feature="id").value == 0.0
    # Many narrow dimensions: the volumes underflow, the ratio does not.
    wide = np.tile([[0.0], [1e-30]], (1, 20))
    shifted = wide + 0.5e-30
    assert hypercube_iou(base_embedding=frame(wide), comparison_embedding=frame(shifted),
                         index_feature="id").value == pytest.approx((1 / 3) ** 20)


def test_refusals(frame, spark):
    A = frame(np.eye(2))
    with pytest.raises(ValueError, match=r"^No encoding columns found\.$"):
        encoding_drift(base_embedding=A.select("id"), comparison_embedding=A, index_feature="id")
