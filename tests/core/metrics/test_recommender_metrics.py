import math
import os
import re
import sys

import numpy as np
import pandas as pd
import pytest
from sklearn.metrics.pairwise import cosine_similarity

from quor_lumbrel.core.metrics.recommender import metrics as R

sys.path.insert(0, os.path.dirname(__file__))
import metric_references as ref  # noqa: E402


def D(users, items, scores, score="score"):
    return pd.DataFrame({"user_id": users, "item_id": items, score: scores})


class SubFrame(pd.DataFrame):
    pass


@pytest.mark.parametrize("columns, expected", [
    (["user_id", "item_id", "score"], "score"),
    (["score", "user_id", "item_id"], "score"),
    (["rating", "score", "user_id", "item_id"], "rating"),
])
def test_the_score_column_is_the_first_other_column(columns, expected):
    assert R._get_score_column(df=pd.DataFrame(columns=columns), user_col="user_id", item_col="item_id") == expected


def test_a_table_without_a_score_column_is_refused():
    msg = "DataFrame must contain at least one column that is not a user or item column to be used as the score column."
    with pytest.raises(ValueError, match=re.escape(msg)):
        R._get_score_column(df=pd.DataFrame(columns=["user_id", "item_id"]), user_col="user_id", item_col="item_id")
    with pytest.raises(ValueError, match=re.escape(msg)):
        R.precision(pred=pd.DataFrame(columns=["user_id", "item_id"]), label=D([], [], []))


def test_binary_positives_include_the_threshold():
    df = D([1] * 4, [1, 2, 3, 4], [0.4, 0.5, 0.6, np.nan])
    assert R._get_binary_positives(df=df, score_col="score", threshold=0.5).tolist() == [False, True, True, False]


@pytest.fixture
def tables():
    return D([1, 1, 1], [10, 11, 12], [0.9, 0.4, 0.3]), D([1, 1, 1], [10, 11, 12], [0.8, 0.7, 0.1])


def test_relevance_metrics(tables):
    p, l = tables
    assert R.precision(pred=p, label=l) == R.RecommenderMetric("precision", 1.0)
    assert R.recall_score(pred=p, label=l, item_metadata=None).value == 0.5
    assert R.f1_score(p, l).value == pytest.approx(2 / 3)
    assert math.isnan(R.precision(pred=D([1], [1], [0.1]), label=l).value)
    assert math.isnan(R.recall_score(pred=p, label=D([1], [10], [0.1])).value)
    assert math.isnan(R.f1_score(pred=D([1, 1], [1, 2], [0.9, 0.1]), label=D([1, 1], [1, 2], [0.1, 0.9])).value)
    assert R.precision(pred=SubFrame(p), label=l).value == 1.0


def test_prediction_and_label_rows_pair_by_user_and_item_not_position(tables):
    p, l = tables
    shuffled = l.iloc[[2, 0, 1]].reset_index(drop=True)
    for metric in (R.precision, R.recall_score, R.f1_score, R.mae, R.rmse):
        assert metric(pred=p, label=shuffled).value == pytest.approx(metric(pred=p, label=l).value)
    # a pair that only the labels hold is an actually relevant pair nobody predicted
    more = pd.concat([l, D([2], [10], [0.9])], ignore_index=True)
    assert R.recall_score(pred=p, label=more).value == pytest.approx(1 / 3)
    assert math.isnan(R.mae(pred=p, label=more).value)


def test_rating_errors_and_coverage():
    a, b = D([1, 1, 1], [1, 2, 3], [1, 2, 3]), D([1, 1, 1], [1, 2, 3], [1, 3, 5])
    assert R.mae(pred=a, label=b, item_metadata=None).value == 1.0
    assert R.rmse(pred=a, label=b).value == pytest.approx(math.sqrt(5 / 3))
    assert math.isnan(R.mae(pred=a, label=D([1, 1, 1], [1, 2, 3], [1, np.nan, 5])).value)
    assert math.isnan(R.rmse(pred=D([], [], []), label=D([], [], [])).value)
    assert R.coverage(pred=D([1, 2, 3, 4], ["A", "A", "B", "C"], [0.9, 0.1, 0.2, 0.5]), label=b).value == pytest.approx(2 / 3)
    assert R.coverage(pred=D([1, 2], ["A", "B"], [0.1, 0.2])).value == 0.0
    assert math.isnan(R.coverage(pred=D([], [], [])).value)


@pytest.mark.parametrize("rows, k, map_, mar", [
    ([(0.9, 0.8), (0.4, 0.7), (0.3, 0.1)], 3, 0.75, 0.5),
    ([(0.9, 0.9)], 3, 1.0, 1.0),
    ([(0.9, 0.9), (0.8, 0.9), (0.1, 0.9)], 2, 1.0, 0.75),
    ([(0.9, 0.1), (0.8, 0.2)], 3, float("nan"), float("nan")),
    ([(0.9, 0.9)], 0, float("nan"), float("nan")),
])
def test_ranking_metrics_on_one_user(rows, k, map_, mar):
    p = D([1] * len(rows), range(len(rows)), [r[0] for r in rows])
    l = D([1] * len(rows), range(len(rows)), [r[1] for r in rows])
    for metric, expected in ((R.map_at_k, map_), (R.mar_at_k, mar)):
        got = metric(pred=p, label=l, k=k).value
        assert (math.isnan(got) and math.isnan(expected)) or got == pytest.approx(expected)


def test_ndcg_uses_label_scores_as_gains():
    p, l = D([1, 1, 1], [1, 2, 3], [0.9, 0.5, 0.1]), D([1, 1], [1, 2], [3.0, 2.0])
    assert R.ndcg(pred=p, label=l, relevance_threshold=9).value == pytest.approx(1.0)
    swapped = D([1, 1], [1, 2], [2.0, 3.0])
    expected = (2 + 3 / math.log2(3)) / (3 + 2 / math.log2(3))
    assert R.ndcg(pred=p, label=swapped).value == pytest.approx(expected)
    assert math.isnan(R.ndcg(pred=p, label=l, k=0).value)


def test_ranking_metrics_want_plain_data_frames(tables):
    p, l = tables
    for metric in (R.map_at_k, R.mar_at_k, R.ndcg):
        with pytest.raises(TypeError, match="^pred and label must be pandas dataframes.$"):
            metric(pred=SubFrame(p), label=l)


def random_tables(seed, users=40, items=30):
    rng = np.random.default_rng(seed)
    n = users * 6
    pred = D(rng.integers(0, users, n), rng.integers(0, items, n), np.round(rng.random(n), 1))
    pred = pred.drop_duplicates(["user_id", "item_id"]).reset_index(drop=True)
    pred.loc[rng.random(len(pred)) < 0.05, "score"] = np.nan
    label = pred.sample(frac=0.7, random_state=seed)[["user_id", "item_id"]].copy()
    label["rating"] = np.round(rng.random(len(label)) * 2 - 0.2, 1)
    if seed % 2:
        label = pd.concat([label, label.iloc[:5]], ignore_index=True)     # pairs held twice
        pred["user_id"] = pred["user_id"].map(lambda u: f"user {u}")
        label["user_id"] = label["user_id"].map(lambda u: f"user {u}")
    return pred, label


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("k", [1, 3, 10])
def test_ranking_metrics_equal_the_pandas_formulation(seed, k):
    pred, label = random_tables(seed)
    assert R.map_at_k(pred=pred, label=label, k=k).value == pytest.approx(ref.map_at_k(pred, label, k=k))
    assert R.mar_at_k(pred=pred, label=label, k=k).value == pytest.approx(ref.map_at_k(pred, label, k=k, recall=True))
    assert R.ndcg(pred=pred, label=label, k=k).value == pytest.approx(ref.ndcg(pred, label, k=k))


def mean_offdiagonal(x):
    s = cosine_similarity(x)
    r = len(x)
    return (s.sum() - np.trace(s)) / (2.0 * (r * (r - 1) / 2))


def test_diversity_metrics_on_known_profiles():
    meta = pd.DataFrame({"item_id": ["A", "B", "C"], "f1": [1.0, 0.0, 2.0], "f2": [0.0, 1.0, 0.0]})
    assert R.personalisation(pred=D([1, 2], ["A", "B"], [1.0, 1.0]), item_metadata=meta).value == pytest.approx(1.0)
    assert R.personalisation(pred=D([1, 2], ["A", "C"], [1.0, 1.0]), item_metadata=meta).value == pytest.approx(0.0)
    assert math.isnan(R.personalisation(pred=D([1], ["A"], [1.0]), item_metadata=meta).value)
    assert R.intra_list_similarity(pred=D([1, 1, 2, 2], ["A", "C", "A", "B"], [1, 1, 1, 1]), item_metadata=meta).value == 0.5
    assert math.isnan(R.intra_list_similarity(pred=D([1, 2], ["A", "B"], [1, 1]), item_metadata=meta).value)
    with pytest.raises(ValueError, match=r"^Item metadata does not contain the index column item_id\.$") as err:
        R.personalisation(pred=D([1], ["A"], [1.0]), item_metadata=meta.rename(columns={"item_id": "id"}))
    assert isinstance(err.value.__cause__, ValueError)
    with pytest.raises(TypeError, match="^pred and item_metadata must be pandas dataframes.$"):
        R.intra_list_similarity(pred=D([1], ["A"], [1.0]), item_metadata=None)


@pytest.mark.parametrize("seed", range(4))
def test_diversity_metrics_equal_sklearn_cosine_similarity(seed):
    rng = np.random.default_rng(seed)
    items = pd.DataFrame({"item_id": range(20), "a": rng.random(20), "b": rng.random(20), "c": rng.integers(0, 2, 20) * 1.0})
    items.loc[3] = [3, 0.0, 0.0, 0.0]                                 # a zero feature vector
    pred = D(rng.integers(0, 15, 120), rng.integers(0, 20, 120), rng.random(120) + 0.01)
    k = 3
    top = pred.sort_values(["user_id", "score"], ascending=False).groupby("user_id").head(k)
    top = top.assign(w=top["score"] / top.groupby("user_id")["score"].transform("sum")).merge(items, on="item_id", how="left")
    profiles = top[["a", "b", "c"]].mul(top["w"], axis=0).groupby(top["user_id"]).sum().to_numpy()
    assert R.personalisation(pred=pred, item_metadata=items, k=k).value == pytest.approx(1.0 - mean_offdiagonal(profiles))
    per_user = [mean_offdiagonal(g[["a", "b", "c"]].to_numpy()) if len(g) > 1 else np.nan for _, g in top.groupby("user_id")]
    assert R.intra_list_similarity(pred=pred, item_metadata=items, k=k).value == pytest.approx(np.nanmean(per_user))


def test_drift_metrics_read_the_score_column_not_the_ids():
    f = lambda v: pd.DataFrame({"s": v})
    assert R.prediction_drift(pred=f([1, 2, 3]), pred_test=f([2, 3, 4])).value == 0.25
    assert R.reconstruction_loss(pred=f([1, 2, 3]), pred_test=f([1.5, 2])).value == 0.25
    assert R.reconstruction_loss(pred=f([0.0]), pred_test=f([0.125])).value == 0.12
    train, test = D([1, 2, 3], [7, 8, 9], [1.0, 2.0, 3.0]), D([1000, 2000, 3000], [7, 8, 9], [2.0, 3.0, 4.0])
    assert R.prediction_drift(pred=train, pred_test=test).value == 0.25
    assert R.reconstruction_loss(pred=train, pred_test=pd.Series([1.0, 2.0, 4.0])).value == 0.33
    assert math.isnan(R.prediction_drift(pred=f([]), pred_test=f([1])).value)


def test_concept_drift_pairs_by_user_and_item_and_never_broadcasts():
    pred, label = D([1, 2, 3], [1, 1, 1], [1.0, 2.0, 3.0]), D([3, 1, 2], [1, 1, 1], [3.0, 1.0, 2.0])
    pred_test, label_test = D([1, 2], [1, 1], [1.0, 2.0]), D([1, 2], [1, 1], [2.0, 3.0])
    assert R.concept_drift(pred=pred, label=label, pred_test=pred_test, label_test=label_test).value == 1.0
    n = 50_000   # an (n, 1) frame against an (n,) series would need n * n values
    big = pd.DataFrame({"s": np.zeros(n)})
    assert R.concept_drift(pred=big, label=pd.Series(np.ones(n)), pred_test=big, label_test=pd.Series(np.zeros(n))).value == 1.0
    assert math.isnan(R.concept_drift(pred=pd.DataFrame({"s": []}), label=None, pred_test=big, label_test=None).value)


def test_dispatch_by_data_then_pred_and_exact_type(keep):
    keep(getattr(R, "__RECOMMENDATION_METRIC_HANDLER_REGISTRY"))
    with pytest.raises(ValueError, match=re.escape("None of the specified argument names ('data', 'pred') were found in kwargs.")):
        R.precision()
    with pytest.raises(TypeError, match=re.escape("Argument pred must be of type <class 'pandas.DataFrame'>.")):
        R.precision(pred=(1,), label=None)
    R.proxy_recommender_metric("precision", list)(lambda **kw: sorted(kw))
    assert R.precision(pred=[1], label=None) == R.RecommenderMetric("precision", ["label", "pred"])
    assert R.precision(pred=(1,), data=[2]).value == ["data", "pred"]
    R.reset_recommender_metric_registry()
    assert R.get_proxy_metric_handler("precision", list) is not None
    assert R.get_proxy_metric_handler("precision", tuple) is None


@pytest.mark.parametrize("seed", range(3))
def test_pair_metrics_equal_scikit_learn_on_shuffled_tables(seed):
    from sklearn import metrics as skm

    rng = np.random.default_rng(seed)
    pred = D(np.repeat(np.arange(50), 4), np.tile(np.arange(4), 50), rng.random(200))
    label = pred.assign(score=rng.random(200)).rename(columns={"score": "rating"}).sample(frac=1.0, random_state=seed)
    aligned = pred.merge(label, on=["user_id", "item_id"])
    p, a = aligned["score"] >= 0.5, aligned["rating"] >= 0.5
    assert R.precision(pred=pred, label=label).value == pytest.approx(skm.precision_score(a, p))
    assert R.recall_score(pred=pred, label=label).value == pytest.approx(skm.recall_score(a, p))
    assert R.f1_score(pred=pred, label=label).value == pytest.approx(skm.f1_score(a, p))
    assert R.mae(pred=pred, label=label).value == pytest.approx(skm.mean_absolute_error(aligned["rating"], aligned["score"]))
    assert R.rmse(pred=pred, label=label).value == pytest.approx(skm.root_mean_squared_error(aligned["rating"], aligned["score"]))


def test_ranking_metrics_accept_score_columns_of_the_same_name():
    p, l = D([1, 1, 1], [10, 11, 12], [0.9, 0.4, 0.3]), D([1, 1, 1], [10, 11, 12], [0.8, 0.7, 0.1])
    assert R.map_at_k(pred=p, label=l).value == 0.75 and R.ndcg(pred=p, label=l).value == pytest.approx(1.0)
