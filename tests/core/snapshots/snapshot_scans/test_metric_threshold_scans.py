import inspect
import logging
from types import SimpleNamespace as N

import numpy as np
import pandas as pd
import pytest
from scipy import stats
from sklearn.metrics import accuracy_score, recall_score

from quor_lumbrel.core.biasparams import BiasParams
from quor_lumbrel.core.config import quor_config
from quor_lumbrel.core.datasets.builders.bias_dataset_builder import BiasDatasetBuilder
from quor_lumbrel.core.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder
from quor_lumbrel.core.metrics.mixed_datatypes.metrics import MIXED_DATATYPES_METRICS_REGISTRY
from quor_lumbrel.core.snapshots.snapshot_scans.abstract_scan import AbstractSnapshotScan
from quor_lumbrel.core.snapshots.snapshot_scans.accuracy_scans import AccuracyMetricScan
from quor_lumbrel.core.snapshots.snapshot_scans.bias_metrics_scans import BiasMetricScan
from quor_lumbrel.core.snapshots.snapshot_scans.categorical_data_metrics_scan import CategoricalDataMetricsScan
from quor_lumbrel.core.snapshots.snapshot_scans.distribution_change_snapshot import DistributionChangeMetricScan
from quor_lumbrel.core.snapshots.snapshot_scans.mixed_datatypes_scan import MixedDatatypesMetricScan
from quor_lumbrel.core.snapshots.types import SnapshotScanType

SCANS = [AccuracyMetricScan, BiasMetricScan, CategoricalDataMetricsScan, DistributionChangeMetricScan,
         MixedDatatypesMetricScan]


@pytest.fixture(scope="module")
def predicted():
    rng = np.random.default_rng(4)
    df = pd.DataFrame({"x": rng.normal(size=500), "y": rng.integers(0, 2, 500)})
    df["pred"] = np.where(rng.random(500) < .6, df.y, 1 - df.y)
    return SimpleDatasetBuilder.dataset(features=df, label="y", prediction="pred", register_creation=False)


def names(result):
    return [i.name for i in result.issues], [(a.name, a.total_issues_tested, a.issues_found)
                                             for a in result.aggregate_issues]


# ---- the scan classes -----------------------------------------------------------------------


def test_scan_classes_are_abstract_template_subclasses():
    assert AbstractSnapshotScan.__abstractmethods__ == {"execute", "get_scan_type", "get_scan_name",
                                                        "get_description", "get_scan_parameters"}
    with pytest.raises(TypeError):
        AbstractSnapshotScan()
    for scan in SCANS:
        assert issubclass(scan, AbstractSnapshotScan) and not scan.__abstractmethods__
        assert scan.get_scan_name() == scan.SCAN_NAME == scan.log.name
        params = inspect.signature(scan.execute).parameters
        assert params["snapshot"].kind is inspect.Parameter.KEYWORD_ONLY
        assert list(params)[-1] == "kwargs" and params["issue_storage_limit"].default == 10000
    assert [s.get_scan_type() for s in SCANS] == [
        SnapshotScanType.ACCURACY_METRICS, SnapshotScanType.BIAS_METRICS, SnapshotScanType.DATA_ISSUES,
        SnapshotScanType.DISTRIBUTION_CHANGE, SnapshotScanType.MIXED_DATATYPES]
    assert SnapshotScanType.MIXED_DATATYPES.value == "MIXED_DATATYPES"
    assert SnapshotScanType.DATA_ISSUES.value == "DATA ISSUES" and len(SnapshotScanType) == 18


# ---- accuracy ------------------------------------------------------------------------------


def test_accuracy_scan_values_issues_and_aggregates(predicted):
    res = AccuracyMetricScan.execute(snapshot=N(dataset=predicted, model=None, bias_params=None),
                                     thresholds={"accuracy": (0.9, 1.0)})
    _, pred, y, _ = predicted.get_metric_calculation_params()
    assert res.metrics == pytest.approx({"accuracy": accuracy_score(y, pred),
                                         "true_pos_rate": recall_score(y, pred, pos_label=1),
                                         "true_neg_rate": recall_score(y, pred, pos_label=0)})
    assert names(res) == (["accuracy_below_threshold"], [("accuracy_below_threshold", 1, 1),
                                                         ("true_pos_rate_below_threshold", 1, 0),
                                                         ("true_neg_rate_below_threshold", 1, 0)])
    (issue,) = res.issues
    assert (issue.segment, issue.feature, issue.threshold, issue.metric.__name__) == ("all", None, (0.9, 1.0), "accuracy")
    (segment,) = res.segments
    assert (segment.name, segment.tags, segment.number_of_samples) == ("all", {"accuracy", "true_pos_rate",
                                                                              "true_neg_rate"}, 0)


@pytest.mark.parametrize("options, expected", [
    ({"ignore_lower_threshold": True, "ignore_upper_threshold": False, "thresholds": {"accuracy": (0.1, 0.2)}},
     (["accuracy_above_threshold"], ["accuracy_above_threshold", "true_pos_rate_above_threshold",
                                     "true_neg_rate_above_threshold"])),
    ({"ignore_lower_threshold": True, "ignore_upper_threshold": True, "thresholds": {"accuracy": (0.9, 1.0)}}, ([], [])),
    ({"metric_filter": ["accuracy", "nope"], "thresholds": {"accuracy": (0.9, 1.0)}, "issue_storage_limit": 0},
     ([], ["accuracy_below_threshold"])),
    # a value on the bound is in range
    ({"metric_filter": [], "thresholds": {"accuracy": (0.9, 1.0)}}, ([], [])),
])
def test_accuracy_scan_sides_filter_and_limit(predicted, options, expected):
    res = AccuracyMetricScan.execute(snapshot=N(dataset=predicted, model=None, bias_params=None), **options)
    issues, aggregates = names(res)
    assert (issues, [a[0] for a in aggregates]) == expected


def test_accuracy_bounds_are_inclusive(predicted):
    acc = AccuracyMetricScan.execute(snapshot=N(dataset=predicted, model=None, bias_params=None)).metrics["accuracy"]
    res = AccuracyMetricScan.execute(snapshot=N(dataset=predicted, model=None, bias_params=None),
                                     thresholds={"accuracy": (acc, acc)}, ignore_upper_threshold=False)
    assert "accuracy" not in {i.metric.__name__ for i in res.issues}


def test_accuracy_scan_options_come_from_its_configuration_section(predicted, tmp_path):
    cfg = tmp_path / "c.json"
    cfg.write_text('{"scan_accuracy_metrics": {"ignore_upper_threshold": false, "thresholds": {"accuracy": [0.1, 0.2]}}}')
    with quor_config(cfg):
        res = AccuracyMetricScan.execute(snapshot=N(dataset=predicted, model=None, bias_params=None))
    assert "accuracy_above_threshold" in names(res)[0]


class FakeModel:
    """A model that must be fitted before it predicts, as the library's wrapper."""

    def __init__(self):
        self.fitted = None

    def isfitted(self):
        return self.fitted is not None

    def fit(self, x, y):
        self.fitted = int(pd.Series(y).mode()[0])

    def predict(self, x):
        if self.fitted is None:
            raise ValueError("Model not fitted")
        return np.full((len(x), 1), self.fitted)


def test_accuracy_scan_fits_an_unfitted_model_and_flattens_its_predictions(predicted):
    df = pd.DataFrame({"x": np.arange(40.0), "y": [1] * 30 + [0] * 10})
    ds = SimpleDatasetBuilder.dataset(features=df, label="y", register_creation=False)
    model = FakeModel()
    res = AccuracyMetricScan.execute(snapshot=N(dataset=ds, model=model, bias_params=None))
    _, _, y, _ = ds.get_metric_calculation_params()
    assert model.fitted == 1 and res.metrics["accuracy"] == pytest.approx((y == 1).mean())
    with pytest.raises(ValueError, match="has no model and the dataset does not provide predictions."):
        AccuracyMetricScan.execute(snapshot=N(dataset=ds, model=None, bias_params=None))


def test_predictions_handler_supplies_data_and_predictions(predicted, keep):
    from quor_lumbrel.core.calculation_handlers import GENERIC_CALCULATION_HANDLERS, proxy_calculation_for_type
    keep(GENERIC_CALCULATION_HANDLERS)
    df = pd.DataFrame({"x": np.arange(40.0), "y": [1] * 20 + [0] * 20})
    ds = SimpleDatasetBuilder.dataset(features=df, label="y", register_creation=False)
    seen = {}

    @proxy_calculation_for_type("predictions", pd.DataFrame)
    def predictions(model, data, prediction_label, target_label, exclude_labels):
        seen.update(model=model, label=prediction_label, target=target_label)
        return data, np.ones(len(data), int)

    res = AccuracyMetricScan.execute(snapshot=N(dataset=ds, model="m", bias_params=None), metric_filter=["true_pos_rate"])
    assert res.metrics == {"true_pos_rate": 1.0}
    assert seen["model"] == "m" and seen["label"].startswith("predictions_") and len(seen["label"]) == 48


# ---- bias --------------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def biased():
    rng = np.random.default_rng(1)
    n = 600
    g = np.array(["M", "F"])[rng.integers(0, 2, n)]
    y = rng.integers(0, 2, n)
    # the unprivileged group is almost never predicted positive
    pred = np.where(g == "M", y, (rng.random(n) < 0.05).astype(int))
    df = pd.DataFrame({"x": rng.normal(size=n), "g": g, "y": y, "pred": pred})
    bp = BiasParams(protected="g", privileged=["M"], unprivileged=["F"], positive_outcome_label=1,
                    negative_outcome_label=0)
    ds = BiasDatasetBuilder.dataset(df, label="y", prediction="pred", bias_params=bp, register_creation=False)
    return ds, bp


def test_bias_scan_defaults_flag_large_gaps(biased):
    ds, bp = biased
    res = BiasMetricScan.execute(snapshot=N(dataset=ds, model=None, bias_params=bp),
                                 metric_filter=["equal_opportunity", "demographic_parity"])
    # true positive rates 1.0 against about 0.05; positive rates about 0.5 against 0.05
    assert res.metrics["equal_opportunity"] > 0.9 and 0.3 < res.metrics["demographic_parity"] < 0.5
    assert names(res) == (["equal_opportunity_above_threshold"], [("demographic_parity_above_threshold", 1, 0),
                                                                   ("equal_opportunity_above_threshold", 1, 1)])


@pytest.mark.parametrize("snapshot, message", [
    (lambda ds, bp, plain: N(dataset=plain, model=None, bias_params=None), "has no model and the dataset"),
    (lambda ds, bp, plain: N(dataset=plain, model=object(), bias_params=None), "has no bias paramaters."),
    (lambda ds, bp, plain: N(dataset=plain, model=object(), bias_params=bp), "does not contain a bias dataset."),
])
def test_bias_scan_preconditions(biased, snapshot, message):
    ds, bp = biased
    plain = SimpleDatasetBuilder.dataset(features=pd.DataFrame({"x": [1.0, 2, 3, 4, 5], "y": [0, 1, 0, 1, 1]}),
                                         label="y", register_creation=False)
    with pytest.raises(ValueError, match=message):
        BiasMetricScan.execute(snapshot=snapshot(ds, bp, plain))


# ---- per-feature scans ------------------------------------------------------------------------


def test_categorical_scan_counts_missing_categories_per_feature():
    base = SimpleDatasetBuilder.dataset(features=pd.DataFrame({"c1": list("ab" * 50), "c2": list("xy" * 50), "y": [0, 1] * 50}),
                                        cat_col=["c1", "c2"], register_creation=False)
    comp = SimpleDatasetBuilder.dataset(features=pd.DataFrame({"c1": list("abcd" * 25), "c2": list("xyzx" * 25), "y": [0, 1] * 50}),
                                        cat_col=["c1", "c2"], register_creation=False)
    snap = N(dataset=base, comparison_dataset=comp)
    res = CategoricalDataMetricsScan.execute(snapshot=snap, features=None)
    (issue,) = res.issues
    assert (issue.name, issue.feature, issue.metric_value) == ("missing_categories_above_threshold", "c1", 2)
    (agg,) = res.aggregate_issues
    assert (agg.total_issues_tested, agg.issues_found, agg.features, agg.segments) == (2, 1, {"c1"}, {"all"})
    assert res.metrics == {}
    limited = CategoricalDataMetricsScan.execute(snapshot=snap, features=["c1", "zz", "c2"], issue_storage_limit=0)
    assert limited.issues == [] and limited.aggregate_issues == res.aggregate_issues
    with pytest.raises(ValueError, match="missing datasets to run on."):
        CategoricalDataMetricsScan.execute(snapshot=N(dataset=base, comparison_dataset=None), features=None)
    with pytest.raises(TypeError, match="features"):
        CategoricalDataMetricsScan.execute(snapshot=snap)


@pytest.fixture(scope="module")
def drifted():
    rng = np.random.default_rng(0)
    base = pd.DataFrame({"a": rng.normal(size=300), "b": rng.normal(size=300), "y": rng.integers(0, 2, 300)})
    comp = pd.DataFrame({"a": rng.normal(size=300), "b": rng.normal(3, 1, size=300), "y": rng.integers(0, 2, 300)})
    make = lambda df: SimpleDatasetBuilder.dataset(features=df, cont_col=["a", "b"],  # noqa: E731
                                                   register_creation=False)
    return make(base), make(comp)


def test_distribution_change_defaults_flag_drift(drifted):
    b, c = drifted
    res = DistributionChangeMetricScan.execute(snapshot=N(dataset=b, comparison_dataset=c), features=None)
    assert [(i.name, i.feature) for i in res.issues] == [("anderson_darling_below_threshold", "b"),
                                                         ("kolmogorov_smirnov_below_threshold", "b")]
    ks = res.issues[1]
    assert ks.metric_value == pytest.approx(stats.ks_2samp(b.get_segment_data("b"), c.get_segment_data("b")).pvalue)
    assert [(a.total_issues_tested, a.issues_found) for a in res.aggregate_issues] == [(2, 1), (2, 1)]
    quiet = DistributionChangeMetricScan.execute(snapshot=N(dataset=b, comparison_dataset=c), features=["a"],
                                                 thresholds={"kolmogorov_smirnov": (0.0, 0.05)})
    assert [i.name for i in quiet.issues] == []


def test_mixed_datatypes_scan_reads_the_base_dataset_only():
    d = ["2024-01-05", "05/01/2024", "March 15, 2024"] * 40
    ds = SimpleDatasetBuilder.dataset(features=pd.DataFrame({"d": d, "e": ["x"] * 120, "y": [0, 1] * 60}), cat_col=["d", "e"],
                                      register_creation=False)
    snap = N(dataset=ds, comparison_dataset=None)
    res = MixedDatatypesMetricScan.execute(snapshot=snap, features=["d"],
                                           metric_filter=["count_date_string_formats", "nope"],
                                           ignore_lower_threshold=True, ignore_upper_threshold=False)
    (issue,) = res.issues
    assert (issue.name, issue.feature, issue.metric_value, issue.threshold) == (
        "count_date_string_formats_above_threshold", "d", 3, (0.0, 1.0))
    assert MixedDatatypesMetricScan.execute(snapshot=snap, features=["d"]).issues == []
    with pytest.raises(ValueError, match="Unknown feature zz"):
        MixedDatatypesMetricScan.execute(snapshot=snap, features=["zz"], metric_filter=[])
    params = MixedDatatypesMetricScan.get_scan_parameters()
    assert params["metric_filter"] == [f.__name__ for f in MIXED_DATATYPES_METRICS_REGISTRY]
    assert list(params) == ["thresholds", "ignore_lower_threshold", "ignore_upper_threshold", "metric_filter",
                            "positive_outcome_label", "negative_outcome_lavel"]


def test_per_feature_nan_counts_as_tested_and_text_values_raise():
    def half(a, b):
        return N(name="half", value=float("nan"))

    def text(a, b):
        return N(name="text", value="x")

    def wide(a, b):
        return N(name="wide", value=5.0)

    fake = {"f": {"half": half(0, 0), "wide": wide(0, 0)}, "g": {"wide": wide(0, 0)}}
    res = CategoricalDataMetricsScan.test_metrics(metrics_list=[half, wide], calulated_metrics=fake,
                                                  ignore_thresholds=(False, False))
    assert names(res) == (["wide_above_threshold", "wide_above_threshold"],
                          [("half_below_threshold", 1, 0), ("half_above_threshold", 1, 0),
                           ("wide_below_threshold", 2, 0), ("wide_above_threshold", 2, 2)])
    with pytest.raises(TypeError):
        CategoricalDataMetricsScan.test_metrics(metrics_list=[text], calulated_metrics={"f": {"text": text(0, 0)}})
    with pytest.raises(ValueError, match="lower threshold cannot be greater"):
        CategoricalDataMetricsScan.test_metrics(metrics_list=[wide], calulated_metrics={"f": {"wide": wide(0, 0)}},
                                                threshold_lookup={"wide": (0.9, 0.1)})


def test_bias_scan_fits_an_unfitted_model(biased):
    _, bp = biased
    rng = np.random.default_rng(2)
    df = pd.DataFrame({"x": rng.normal(size=200), "g": np.array(["M", "F"])[rng.integers(0, 2, 200)],
                       "y": [1] * 150 + [0] * 50})
    ds = BiasDatasetBuilder.dataset(df, label="y", bias_params=bp, register_creation=False)

    class Flat(FakeModel):
        def predict(self, x):
            return super().predict(x).ravel()

    model = Flat()
    res = BiasMetricScan.execute(snapshot=N(dataset=ds, model=model, bias_params=bp), metric_filter=["equal_opportunity"])
    assert model.fitted == 1 and res.metrics == {"equal_opportunity": 0.0} and res.issues == []



class OnlyNamedColumns:
    """A dataset whose column lists cannot be read: a scan given features must not ask for them."""

    def __init__(self, dataset):
        self._dataset = dataset

    def __getattr__(self, name):
        if name in ("features", "categorical_features", "continuous_features"):
            raise RuntimeError(f"{name} read")
        return getattr(self._dataset, name)


def registry_of(scan):
    from quor_lumbrel.core.metrics.categorical_data.metrics import CATEGORICAL_DATA_METRICS_REGISTRY
    from quor_lumbrel.core.metrics.distribution_change.metrics import DISTRIBUTION_CHANGE_METRICS_REGISTRY
    return {CategoricalDataMetricsScan: CATEGORICAL_DATA_METRICS_REGISTRY,
            DistributionChangeMetricScan: DISTRIBUTION_CHANGE_METRICS_REGISTRY,
            MixedDatatypesMetricScan: MIXED_DATATYPES_METRICS_REGISTRY}[scan]


@pytest.mark.parametrize("scan, functions, comparison, feature", [
    (CategoricalDataMetricsScan, "categorical_data_metric_functions", True, "c"),
    (DistributionChangeMetricScan, "distribution_change_metric_functions", True, "a"),
    (MixedDatatypesMetricScan, "mixed_datatypes_metric_functions", False, "c"),
])
def test_per_feature_calculate_by_position_and_only_named_features_read(drifted, scan, functions, comparison, feature):
    b, c = drifted
    frame = pd.DataFrame({"a": np.linspace(0, 1, 300), "c": list("ab") * 150, "y": [0, 1] * 150})
    cat = SimpleDatasetBuilder.dataset(features=frame, cat_col=["c"], cont_col=["a"], register_creation=False)
    base, other = (cat, cat) if feature == "c" else (b, c)
    snap = N(dataset=OnlyNamedColumns(base), comparison_dataset=OnlyNamedColumns(other) if comparison else None)
    # named features: the dataset's own column lists are never read
    assert scan.execute(snapshot=snap, features=[feature]).segments[0].name == "all"
    with pytest.raises(RuntimeError, match="features read"):
        scan.execute(snapshot=snap, features=None)
    log, fns = logging.getLogger("t"), registry_of(scan)[:1]
    by_position = scan.calculate_metrics(snap, [feature], fns, log)
    by_name = scan.calculate_metrics(snapshot=snap, features=[feature], log=log, **{functions: fns})
    name = fns[0].__name__
    assert list(by_position) == [feature] and list(by_position[feature]) == [name]
    assert by_position[feature][name].value == pytest.approx(by_name[feature][name].value, nan_ok=True)
    assert list(inspect.signature(scan.calculate_metrics).parameters) == ["snapshot", "features", functions, "log",
                                                                          "kwargs"]
    with pytest.raises(TypeError, match="multiple values"):
        scan.calculate_metrics(snap, [feature], fns, log, snapshot=snap)
