"""Recommender metrics on Spark frames through the core recommender family:
pandas results on the same rows where both back ends define the metric
alike, worked values elsewhere."""
import math

import numpy as np
import pandas as pd
import pytest

pytest.importorskip("pyspark")

import quor_lumbrel.core.metrics.recommender.metrics as R  # noqa: E402
import quor_lumbrel.spark  # noqa: E402,F401  (registers the handlers)
import quor_lumbrel.spark.metrics.recommender.metrics as rm  # noqa: E402

EXTRA = dict(item_metadata=None, k=3, relevance_threshold=0.5)


@pytest.fixture(scope="module")
def S(spark):
    return lambda rows, c: spark.createDataFrame(rows, f"user_id string, item_id string, {c} double")


@pytest.fixture(scope="module")
def aligned(spark):
    # The pandas metrics pair rows by position; these frames list the same
    # (user, item) pairs in the same order, so both back ends pair them alike.
    rng = np.random.default_rng(11)
    pairs = [(f"u{u}", f"i{i}") for u in range(6) for i in rng.choice(8, 4, replace=False)]
    pred = pd.DataFrame(pairs, columns=["user_id", "item_id"]).assign(score=rng.random(len(pairs)))
    label = pd.DataFrame(pairs, columns=["user_id", "item_id"]).assign(rating=rng.random(len(pairs)))
    return pred, label, spark.createDataFrame(pred), spark.createDataFrame(label)


@pytest.mark.parametrize("metric", [R.precision, R.recall_score, R.f1_score, R.mae, R.rmse])
def test_pairwise_metrics_match_pandas(aligned, metric):
    pred, label, spred, slabel = aligned
    got = metric(pred=spred, label=slabel, **{k: v for k, v in EXTRA.items() if k != "k"})
    assert got.name == metric.__name__
    assert got.value == pytest.approx(metric(pred=pred, label=label).value)


def test_coverage(S):
    P = S([("u1", "i1", .9), ("u1", "i2", .2), ("u2", "i2", .7), ("u2", "i3", .1)], "score")
    m = R.coverage(pred=P, label=None, item_metadata=None, k=3)
    assert (m.name, m.value) == ("coverage", pytest.approx(2 / 3))
    assert R.coverage(pred=P, relevance_threshold=0.7).value == pytest.approx(2 / 3)
    assert R.coverage(pred=P, relevance_threshold=0.95).value == 0.0
    assert R.coverage(pred=P, relevance_threshold=None).value == 0.0
    assert math.isnan(R.coverage(pred=P.limit(0)).value)
    with pytest.raises(IndexError):
        R.coverage(pred=P.select("user_id", "item_id"))


def test_relevance_counts_only_matched_pairs(S):
    P2 = S([("u1", "i1", .9), ("u1", "i2", .2), ("u2", "i1", .7)], "score")
    L2 = S([("u1", "i1", 1.), ("u1", "i2", 1.), ("u2", "i1", 0.), ("u3", "i9", 1.)], "rating")
    assert [f(pred=P2, label=L2).value for f in (R.precision, R.recall_score, R.f1_score)] == pytest.approx([.5, .5, .5])
    low = S([("u1", "i1", .1), ("u1", "i2", .2)], "rating")             # same column name on both sides works
    values = [f(pred=low, label=L2.withColumnRenamed("rating", "rating")).value
              for f in (R.precision, R.recall_score, R.f1_score)]
    assert math.isnan(values[0]) and values[1] == 0.0 and math.isnan(values[2])


def test_ranking_metrics(S):
    P3 = S([("u1", "i1", 5.), ("u1", "i2", 3.), ("u1", "i3", 2.), ("u2", "i1", 5.)], "score")
    L3 = S([("u1", "i1", 5.), ("u1", "i2", 4.), ("u1", "i3", 1.), ("u2", "i1", 1.)], "rating")
    # u2 has no relevant item: left out of both means (no division by its zero count).
    assert R.map_at_k(pred=P3, label=L3).value == pytest.approx(.75)
    assert R.mar_at_k(pred=P3, label=L3).value == pytest.approx(.5)
    assert math.isnan(R.map_at_k(pred=P3, label=L3.limit(0)).value)
    P5 = S([("u1", "i1", .9), ("u1", "i2", .8), ("u1", "i3", .7), ("u1", "i4", .6), ("u2", "i1", .5)], "score")
    L5 = S([("u1", "i1", 1.), ("u1", "i2", 3.), ("u1", "i3", 2.), ("u1", "i4", 5.), ("u2", "i1", 0.)], "rating")
    # IDCG from the labels; u2's ideal gain is 0: left out, no division error.
    assert R.ndcg(pred=P5, label=L5).value == pytest.approx((1 + 3 / np.log2(3) + 1) / (5 + 3 / np.log2(3) + 1))
    for metric in (R.ndcg, R.map_at_k):
        with pytest.raises(ValueError, match=r"^k must be a positive number\.$"):
            metric(pred=P3, label=L3, k=0)


@pytest.mark.parametrize("rename, where, message", [
    ("pred", "user_id", 'Unable to find user column "user_id" in predictions.'),
    ("label", "item_id", 'Unable to find item column "item_id" in labels/ground truth.'),
])
def test_missing_columns(S, rename, where, message):
    P = S([("u", "a", 3.)], "score")
    L = S([("u", "a", 5.)], "rating")
    frames = {"pred": P, "label": L}
    frames[rename] = frames[rename].withColumnRenamed(where, "other")
    with pytest.raises(ValueError) as err:
        R.mae(**frames)
    assert str(err.value) == message


def test_rating_errors(S):
    P4 = S([("u", "a", 3.), ("u", "b", 4.), ("u", "c", 1.)], "score")
    L4 = S([("u", "a", 5.), ("u", "b", 4.), ("v", "a", 0.)], "rating")
    assert R.mae(pred=P4, label=L4).value == 1.0 and R.rmse(pred=P4, label=L4).value == pytest.approx(2 ** .5)
    assert math.isnan(R.mae(pred=P4.limit(0), label=L4).value)


def test_similarity_metrics(spark, S):
    meta = spark.createDataFrame([("i1", 1., 0.), ("i2", 0., 1.)], "item_id string, f1 double, f2 double")
    PP = S([("A", "i1", 3.), ("A", "i2", 1.), ("B", "i1", 1.), ("B", "i2", 3.)], "score")
    assert R.personalisation(pred=PP, item_metadata=meta, k=2).value == pytest.approx(0.4)
    assert math.isnan(R.personalisation(pred=PP.filter("user_id = 'A'"), item_metadata=meta).value)
    meta2 = spark.createDataFrame([(i, 1., 0.) for i in ["a1", "a2", "a3", "b1"]] + [("b2", 0., 1.)],
                                  "item_id string, f1 double, f2 double")
    PI = S([("A", "a1", .9), ("A", "a2", .8), ("A", "a3", .7), ("B", "b1", .9), ("B", "b2", .8)], "score")
    assert R.intra_list_similarity(pred=PI, item_metadata=meta2, label=None).value == pytest.approx(0.5)
    # A zero-norm item has no direction: its pairs drop out instead of failing the division.
    zero = meta2.union(spark.createDataFrame([("z", 0., 0.)], "item_id string, f1 double, f2 double"))
    PZ = PI.union(S([("B", "z", 0.95)], "score"))
    assert R.intra_list_similarity(pred=PZ, item_metadata=zero).value == pytest.approx(0.5)
    with pytest.raises(ValueError, match=r"^metadata is not a dataframe\.$"):
        R.personalisation(pred=PP, item_metadata=pd.DataFrame({"item_id": ["i1"]}))
    with pytest.raises(ValueError, match=r"^Item metadata does not contain the index column item_id\.$"):
        R.intra_list_similarity(pred=PP, item_metadata=meta.withColumnRenamed("item_id", "x"))
    with pytest.raises(ValueError, match=r"^Item metadata does not contain any columns other than item_id\.$"):
        R.intra_list_similarity(pred=PP, item_metadata=meta.select("item_id"))
    # Personalisation builds no similarity from no features: a type error, not Spark's assertion.
    with pytest.raises(TypeError, match=r"^Item metadata does not contain any columns other than item_id\.$"):
        R.personalisation(pred=PP, item_metadata=meta.select("item_id"))


def test_drift_metrics(spark, S):
    W = spark.createDataFrame([("t3", 1., 2.5), ("t1", 3., 2.), ("t2", 5., 3.)], "t string, p double, a double")
    assert R.concept_drift(pred="p", label="a", data=W, timestamp_col="t").value == 0.75
    W2 = spark.createDataFrame([("t1", 2.), ("t1", 4.), ("t2", 4.), ("t2", 6.)], "timestamp string, p double")
    assert R.prediction_drift(pred="p", data=W2).value == 0.33
    assert R.prediction_drift(pred="p", data=W2.filter("timestamp = 't1'")).value == 0.0
    loss = R.reconstruction_loss(pred="p", label="a", data=spark.createDataFrame([(3., 2.), (4., 4.)], "p double, a double"))
    assert loss.value == 0.5
    P3 = S([("u1", "i1", 5.)], "score")
    with pytest.raises(TypeError):       # no `data`: the call a scan without one makes
        R.concept_drift(pred=P3, label=P3)
    assert rm.spark_concept_drift("p", "a", W, "t", extra=1) == 0.75
