"""The metric root-cause searches on a Spark dataset that holds its predictions, with no model: the dataset tree
scores the stored prediction column whether or not the Spark model adapters' "predictions" calculation is
registered. A planted segment (category c == 1 with a > 0, where most predictions are wrong) is found, and every
issue's value is the metric on the validation rows its rule selects, computed here with pandas."""
import numpy as np
import pandas as pd
import pytest

pytest.importorskip("pyspark")

from quor_lumbrel.core import projects  # noqa: E402
from quor_lumbrel.core.biasparams import BiasParams  # noqa: E402

ROWS = 1200
BP = dict(protected="g", privileged=["M"], unprivileged=["F"], positive_outcome_label=1, negative_outcome_label=0)


def table(planted):
    rng = np.random.default_rng(5)
    f = pd.DataFrame({"a": np.round(rng.normal(size=ROWS), 2), "b": np.round(rng.normal(size=ROWS), 2),
                      "c": rng.integers(0, 3, ROWS), "g": np.where(rng.random(ROWS) < 0.5, "M", "F")})
    f["y"] = (f.b + rng.normal(size=ROWS) > 0).astype(int)
    wrong = rng.random(ROWS) < 0.05
    if planted:
        wrong |= (f.c == 1) & (f.a > 0) & (rng.random(ROWS) < 0.9)
    f["pred"] = np.where(wrong, 1 - f.y, f.y)
    return f


@pytest.fixture(scope="module")
def snapshots(spark, module_library):
    from quor_lumbrel.spark.datasets import BiasSparkDatasetBuilder, SimpleSparkDatasetBuilder

    project = projects.open("spark stored predictions")
    out = {}
    for twin in ("planted", "clean"):
        frame = spark.createDataFrame(table(twin == "planted"))
        simple = SimpleSparkDatasetBuilder.dataset(frame.drop("g"), label="y", prediction="pred", cat_col=["c"],
                                                   name=twin)
        bp = BiasParams(**BP)
        biased = BiasSparkDatasetBuilder.dataset(frame, label="y", prediction="pred", bias_params=bp,
                                                 cat_col=["c"], name=twin + " bias")
        out[twin] = (project.snapshots.create(name=twin, dataset=simple, model=None),
                     project.snapshots.create(name=twin + " bias", dataset=biased, model=None, bias_params=bp))
    return out


@pytest.fixture(params=["without the handler", "with the handler"])
def handler(request, monkeypatch):
    import quor_lumbrel.core.calculation_handlers as ch
    from pyspark.sql.classic.dataframe import DataFrame

    if request.param == "with the handler":
        import quor_lumbrel.spark.models as sm

        assert ch.get_calculation_handler("predictions", DataFrame) is sm.predictions_from_sklearn
    else:
        # The registry as the back end leaves it before its model adapters are imported.
        monkeypatch.setitem(ch.GENERIC_CALCULATION_HANDLERS, "predictions", {})
        assert ch.get_calculation_handler("predictions", DataFrame) is None
    return request.param


def validation_rows(dataset):
    return dataset._validation_data.toPandas()


def selected(rows, segments, name):
    """The rows the rule of segment `name` selects, read back by pandas."""
    rule = segments.set_index("name").raw_business_rule[name]
    return rows.query(rule) if rule else rows


def rate(rows, metric):
    if metric == "accuracy":
        return (rows.pred == rows.y).mean()
    if metric in ("true_pos_rate", "true_neg_rate"):
        counted = rows[rows.y == (1 if metric == "true_pos_rate" else 0)]
        return (counted.pred == counted.y).mean()
    if metric == "demographic_parity":
        return (rows.pred == 1).mean()
    raise AssertionError(metric)


def value_on(rows, metric, bias):
    if not bias:
        return rate(rows, metric)
    return rate(rows[rows.g.isin(["M"])], metric) - rate(rows[rows.g.isin(["F"])], metric)


@pytest.mark.parametrize("twin", ["planted", "clean"])
def test_accuracy_search_scores_the_stored_predictions(snapshots, handler, twin):
    snapshot = snapshots[twin][0]
    segments, issues, _ = snapshot.scan_accuracy_metrics_rca(thresholds={"accuracy": (0.75, 1.0)},
                                                             minimum_segment_size=40)
    assert len(segments)
    rows = validation_rows(snapshot.dataset)
    if twin == "clean":
        assert len(issues) == 0
        return
    assert len(issues) > 0
    for issue in issues.itertuples():
        chosen = selected(rows, segments, issue.segment)
        assert issue.metric_value == pytest.approx(value_on(chosen, issue.metric.__name__, False), abs=1e-12)
        assert issue.metric_value < 0.75
    # the worst segment lies in the planted category and holds most of the planted rows
    worst = selected(rows, segments, issues.sort_values("metric_value").segment.iloc[0])
    planted = lambda f: ((f.c == 1) & (f.a > 0)).sum()
    assert (worst.c == 1).all() and planted(worst) >= 0.8 * planted(rows)


def test_bias_search_scores_the_stored_predictions(snapshots, handler):
    snapshot = snapshots["planted"][1]
    segments, issues, _ = snapshot.scan_bias_metrics_rca(thresholds={"demographic_parity": (-0.05, 0.05)},
                                                         metric_filter=["demographic_parity"],
                                                         minimum_segment_size=40)
    assert len(segments)
    rows = validation_rows(snapshot.dataset)
    for issue in issues.itertuples():
        chosen = selected(rows, segments, issue.segment)
        assert issue.metric_value == pytest.approx(value_on(chosen, issue.metric.__name__, True), abs=1e-12)


def test_no_model_and_no_stored_predictions_is_refused(spark, module_library, handler):
    from quor_lumbrel.core.algorithms import QuorMetricDecisionTreeDataset
    from quor_lumbrel.spark.datasets import SimpleSparkDatasetBuilder

    frame = spark.createDataFrame(table(False).drop(columns=["g", "pred"]))
    dataset = SimpleSparkDatasetBuilder.dataset(frame, label="y", cat_col=["c"], name="no predictions")
    with pytest.raises(ValueError, match="^No model or model predictions provided in the config.$"):
        QuorMetricDecisionTreeDataset(dataset, None)


def spark_order(v):
    """A number's place in Spark's order of doubles: NaN above every number, infinities included."""
    return (1, 0.0) if v != v else (0, v)


def selected_as_spark_reads(rows, rule):
    """The rows a rule of cuts of numbers selects when Spark compares them (NaN above every number)."""
    import re

    keep = np.ones(len(rows), bool)
    for clause in filter(None, rule.split(" and ")):
        name, symbol, value = re.fullmatch(r"`(\w+)` (<=|>) (\S+)", clause).groups()
        cut = spark_order(float(value))
        keys = [spark_order(v) for v in rows[name]]
        keep &= np.array([(k <= cut) == (symbol == "<=") for k in keys])
    return rows[keep]


def test_a_split_number_with_infinities_and_nan_is_cut_as_spark_compares(spark, module_library):
    """A split number with NaN every 50th row and both infinities about every 100th (the NaN rows
    mispredicted): the accuracy search cuts it at its values, infinities included, written into Spark's
    conditions as literals Spark reads back while the rules keep the texts inf and -inf, and each segment
    holds the rows its rule selects where NaN is above every number, as Spark orders it."""
    from quor_lumbrel.spark.datasets import SimpleSparkDatasetBuilder

    rng = np.random.default_rng(9)
    rows = 4000
    sc = np.round(rng.normal(size=rows), 2)
    sc[rng.random(rows) < 0.01] = np.inf
    sc[rng.random(rows) < 0.01] = -np.inf
    sc[::50] = np.nan
    y = rng.integers(0, 2, rows)
    pred = np.where(np.isnan(sc) | (rng.random(rows) < 0.1), 1 - y, y)
    frame = spark.createDataFrame([(float(a), int(b), int(c)) for a, b, c in zip(sc, y, pred)],
                                  "sc double, y int, pred int")
    dataset = SimpleSparkDatasetBuilder.dataset(frame, label="y", prediction="pred", name="non-finite")
    snapshot = projects.open("spark non-finite cuts").snapshots.create(name="non-finite", dataset=dataset,
                                                                       model=None)
    segments, _, _ = snapshot.scan_accuracy_metrics_rca(rca_search_features=["sc"], minimum_segment_size=20)
    rules = list(segments.raw_business_rule)
    assert any("inf" in r for r in rules) and not any("CAST" in r for r in rules)
    part = validation_rows(snapshot.dataset)
    for segment in segments.itertuples():
        assert segment.number_of_samples == len(selected_as_spark_reads(part, segment.raw_business_rule)), \
            segment.raw_business_rule
