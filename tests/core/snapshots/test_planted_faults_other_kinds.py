"""Recommender, embeddings and time-series snapshots against twin data: a
later period with a fault planted (scores or vectors moved, a series
shifted), and a clean later period drawn from the same process, each also in
messy variants (missing values, a date column, a constant column, gaps in the
dates). The planted fault is found; the clean twin gives nothing."""
import numpy as np
import pandas as pd
import pytest

from quor_lumbrel.core import projects
from quor_lumbrel.core.datasets.pandas import PandasEmbeddingsDataset, PandasRecommenderDataset, PandasTimeSeriesDataset


@pytest.fixture(scope="module")
def project(module_library):
    return projects.open("planted elsewhere")


def found(result):
    issues = result[1]
    return set(issues["name"]) if len(issues) else set()


# ---- recommender scores: the later scores move by half ---------------------------------------------

def scores(mess, seed=3):
    rng = np.random.default_rng(seed)
    rows = 500
    frame = pd.DataFrame({"user_id": np.repeat(np.arange(50), 10), "item_id": np.tile(np.arange(10), 50),
                          "recommendation_score": rng.uniform(1, 5, rows).round(2),
                          "engagement_score": rng.uniform(1, 5, rows).round(2)})
    items = pd.DataFrame({"item_id": np.arange(10), "genre": rng.choice(["drama", "comedy"], 10)})
    if mess == "nan":
        frame.loc[rng.random(rows) < .05, "recommendation_score"] = np.nan
    elif mess == "date":
        frame["seen"] = pd.date_range("2024-01-01", periods=rows, freq="h")
    elif mess == "constant":
        frame["weight"] = 1.0
        items["shelf"] = 1
    return PandasRecommenderDataset(user_item_engagement_scores=frame, item_metadata=items)


def later_scores(mess, planted):
    rng = np.random.default_rng(9)
    later = pd.DataFrame({"score": rng.uniform(1, 5, 500).round(2) * (1.5 if planted else 1.0)})
    if mess == "nan":
        later.loc[rng.random(500) < .05, "score"] = np.nan
    return later


@pytest.mark.parametrize("mess", ["tidy", "nan", "date", "constant"])
@pytest.mark.parametrize("planted", [True, False])
def test_recommender_prediction_drift(project, mess, planted):
    if mess == "nan" and planted:
        pytest.xfail("the score drift is measured over every score, so a missing one makes it NaN, which no bound "
                     "reports")
    snapshot = project.recommender_snapshots.create(name=f"scores-{mess}", dataset=scores(mess))
    result = snapshot.scan_accuracy_metrics(metric_filter=["prediction_drift"], pred_test=later_scores(mess, planted),
                                            metric_thresholds={"prediction_drift": (0.0, 0.2)})
    assert found(result) == ({"prediction_drift_above_threshold"} if planted else set())
    assert [s.status.value for s in project.snapshots.get_by_id(snapshot.id).get_all_scans()] == ["completed"]


# ---- embeddings: the later vectors move by two --------------------------------------------------------

def vectors(mess, shift, seed):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame(rng.normal(size=(300, 4)) + shift, columns=list("abcd")).assign(item_id=range(300))
    if mess == "nan":
        frame.loc[rng.random(300) < .05, "b"] = np.nan
    elif mess == "date":
        frame["added"] = pd.date_range("2024-01-01", periods=300)
    elif mess == "constant":
        frame["e"] = 0.5
    return PandasEmbeddingsDataset(frame)


@pytest.mark.parametrize("mess", ["tidy", "nan", "constant"])
@pytest.mark.parametrize("planted", [True, False])
def test_embeddings_drift(project, mess, planted):
    if mess == "constant" and planted:
        pytest.xfail("a dimension constant in both sets gives the union box no volume, which the overlap measure "
                     "reads as full overlap")
    if mess == "nan" and planted:
        pytest.xfail("a missing component makes the overlap measure NaN, which no bound reports")
    snapshot = project.embeddings_snapshots.create(name=f"vectors-{mess}", dataset=vectors(mess, 0.0, 1),
                                                   comparison_dataset=vectors(mess, 2.0 if planted else 0.0, 2))
    result = snapshot.scan_drift_metrics(metric_filter=["hypercube_iou"])
    assert found(result) == ({"hypercube_iou_below_threshold"} if planted else set())


def test_an_embeddings_column_without_numbers_makes_the_drift_scan_fail(project):
    """Every column besides the item's is a dimension of the vectors, whatever it holds: a date column
    gives vectors of generic values, which the measures cannot stack as numbers."""
    snapshot = project.embeddings_snapshots.create(name="vectors-date", dataset=vectors("date", 0.0, 1),
                                                   comparison_dataset=vectors("date", 2.0, 2))
    with pytest.raises(TypeError, match="Cannot cast array data"):
        snapshot.scan_drift_metrics(metric_filter=["hypercube_iou"])


# ---- time series: the later period's level moves by three widths ---------------------------------

def series(mess, shift, seed):
    rng = np.random.default_rng(seed)
    values = pd.Series(rng.normal(10, 1, 240) + shift, index=pd.date_range("2024-01-01", periods=240), name="sales")
    if mess == "nan":
        values.iloc[rng.choice(240, 12, replace=False)] = np.nan
    elif mess == "gaps":
        values = values.drop(values.index[100:110])
    elif mess == "constant":
        values.iloc[:] = 10.0 + shift
    return PandasTimeSeriesDataset(values, "sales")


@pytest.mark.parametrize("mess", ["tidy", "nan", "gaps", "constant"])
@pytest.mark.parametrize("planted", [True, False])
def test_timeseries_drift(project, mess, planted):
    snapshot = project.timeseries_snapshots.create(name=f"sales-{mess}", dataset=series(mess, 0.0, 1),
                                                   comparison_dataset=series(mess, 3.0 if planted else 0.0, 2))
    result = snapshot.scan_timeseries_metrics(metric_filter=["anomalies_statistical_drift_profile"])
    assert found(result) == ({"ks_pvalue_below_threshold", "t_pvalue_below_threshold"} if planted else set())


# ---- time series with the model's predictions given as an array: a poor model is found -------------

@pytest.mark.parametrize("order", ["in time order", "shuffled"])
@pytest.mark.parametrize("planted", [True, False])
def test_timeseries_predictions_as_an_array(project, planted, order, recwarn):
    rng = np.random.default_rng(4)
    values = pd.Series(rng.normal(10, 1, 240), index=pd.date_range("2024-01-01", periods=240), name="sales")
    predicted = values * (1.5 if planted else 1.0) + rng.normal(0, 0.2, 240)
    if order == "shuffled":
        rows = rng.permutation(240)
        values, predicted = values.iloc[rows], predicted.iloc[rows]
    dataset = PandasTimeSeriesDataset(values, "sales", predictions=predicted.to_numpy())
    assert [str(w.message).startswith("Time series 'sales': ") for w in recwarn.list] == (
        [True] if order == "shuffled" else [])
    snapshot = project.timeseries_snapshots.create(name=f"sales-{planted}-{order}", dataset=dataset)
    result = snapshot.scan_timeseries_metrics(metric_filter=["rca_residual_diagnostics_profile"])
    assert ("wMAPE_above_threshold" in found(result)) is planted
