"""Columns as users' own data brings them, each through the scans a user calls:
a date column read by pandas (datetime64, a continuous kind by default), an
all-missing column, an infinite value, an empty validation part and text
outcome labels; a boolean column, column names of mixed types, dates with a
time zone, one value per side, infinite values in quantile bins and a text
protected column with gaps. A measure that cannot read a column leaves that
column out and says so in the log; the other columns are still reported."""
import logging

import numpy as np
import pandas as pd
import pytest
import scipy.stats

from quor_lumbrel.core import projects
from quor_lumbrel.core.biasparams import BiasParams
from quor_lumbrel.core.datasets import BiasDatasetBuilder, SimpleDatasetBuilder
from quor_lumbrel.core.metrics.bias import individual_fairness
from quor_lumbrel.core.models import DefaultRandomForestClassifier

ROWS = 1200
BP = BiasParams(protected="g", privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)


def table(seed=0, shift=0.0, rows=ROWS):
    """`a` drives the target `t`; `b` is noise; `when` holds dates as
    `read_csv(parse_dates=...)` gives them; `g` is a protected group."""
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({"a": rng.uniform(-1, 1, rows) + shift, "b": rng.uniform(-1, 1, rows),
                      "region": rng.choice(["north", "south"], rows)})
    x["when"] = pd.Timestamp("2021-01-01") + pd.to_timedelta(rng.integers(0, 900, rows), unit="D")
    x["g"] = rng.integers(0, 2, rows)
    x["t"] = (x.a - shift + rng.uniform(-.5, .5, rows) > 0).astype(int)
    x["p"] = x.t
    return x


def dataset(x, **kwargs):
    # the library guide's call: the categorical columns named, the date column left to the default kind
    return SimpleDatasetBuilder.dataset(features=x, label="t", cat_col=["region", "g", "t"], prediction="p",
                                        register_creation=False, **kwargs)


@pytest.fixture(scope="module")
def project(module_library):
    return projects.open("user data")


@pytest.fixture(scope="module")
def dated(project):
    """Base and comparison with dates; the comparison's `a` moved by one width."""
    return project.snapshots.create(name="dated", dataset=dataset(table(0)),
                                    comparison_dataset=dataset(table(1, shift=1.0)), model=None)


def features(issues):
    return set(issues["feature"]) if len(issues) else set()


def said(caplog):
    return " ".join(caplog.messages)


# ---- a date column ------------------------------------------------------------------------------

DRIFT_SCANS = {
    "scan_drift_metrics": {},
    "scan_concept_drift_metrics": {},
    "scan_drift_metrics_rca": {"minimum_segment_size": 300, "features": ["a", "when"]},
    "scan_concept_drift_metrics_rca": {"minimum_segment_size": 300},
}


@pytest.mark.parametrize("scan", DRIFT_SCANS)
def test_a_date_column_is_left_out_of_the_drift_scans_and_logged(dated, scan, caplog):
    with caplog.at_level(logging.WARNING):
        segments, issues, aggregates = getattr(dated, scan)(**DRIFT_SCANS[scan])
    assert "when" not in features(issues)
    assert "'when'" in said(caplog)
    if scan != "scan_concept_drift_metrics_rca":   # the moved column is still found
        assert "a" in features(issues)


@pytest.mark.parametrize("scan, kwargs", [
    ("scan_accuracy_metrics_rca", {"minimum_segment_size": 100}),
    ("scan_distribution_change", {}),
    ("scan_target_drift_metrics_rca", {"minimum_segment_size": 300}),
])
def test_segment_searches_split_on_no_date_column(dated, scan, kwargs, caplog):
    with caplog.at_level(logging.WARNING):
        segments, _, _ = getattr(dated, scan)(**kwargs)
    assert not any("`when`" in rule for rule in segments["business_rule"])


def test_the_outlier_scan_reads_dates_as_time_points(project):
    x = table(0)
    x.loc[7, "when"] = pd.Timestamp("1901-01-01")   # a typing slip of the year
    x.loc[9, "when"] = pd.NaT
    s = project.snapshots.create(name="dated outliers", dataset=dataset(x), model=None)
    _, issues, _ = s.scan_outliers()
    assert "when" in features(issues)
    # the count equals the z-scores of the present time points as numbers
    nanos = x["when"].dropna().astype("int64").to_numpy(dtype=float)
    z = np.abs(nanos - nanos.mean()) / nanos.std()
    from quor_lumbrel.core.snapshots.snapshot_scans.outlier_scans import calculate_outliers_per_feature
    assert calculate_outliers_per_feature(s.dataset, 3.0)["when"] == int((z > 3).sum())
    clean = project.snapshots.create(name="dated no outliers", dataset=dataset(table(0)), model=None)
    assert "when" not in features(clean.scan_outliers()[1])


def test_a_date_beyond_the_base_range_is_reported_and_stored(project):
    base, later = table(0), table(0)
    later["when"] = later["when"] + pd.Timedelta(days=2000)
    s = project.snapshots.create(name="dated range", dataset=dataset(base), comparison_dataset=dataset(later),
                                 model=None)
    _, issues, _ = s.scan_data_issues()
    assert ("feature_value_above_maximum", "when") in set(zip(issues["name"], issues["feature"]))
    stored = [scan for scan in s.get_all_scans() if scan.name == "scan_data_issues"] or s.get_all_scans()
    assert stored[-1].status.value == "completed"


# ---- an all-missing column ----------------------------------------------------------------------

def test_an_all_missing_column_is_left_out_of_the_drift_search(project, caplog):
    base, later = table(0).assign(empty=np.nan), table(1, shift=1.0).assign(empty=np.nan)
    s = project.snapshots.create(name="empty column", dataset=dataset(base), comparison_dataset=dataset(later),
                                 model=None)
    with caplog.at_level(logging.WARNING):
        _, issues, _ = s.scan_drift_metrics_rca(minimum_segment_size=300, features=["a", "empty"])
        _, whole, _ = s.scan_drift_metrics()
    assert features(issues) == {"a"} and "empty" not in features(whole)
    assert "drift of feature 'empty' not searched: neither dataset holds a value of it" in said(caplog)


# ---- gaps are not a second type ------------------------------------------------------------------

@pytest.mark.parametrize("column, reported", [
    (lambda x: x.a.mask(np.arange(len(x)) % 20 == 0), False),                      # floats with 5% gaps
    (lambda x: x.when.dt.strftime("%Y-%m-%d").mask(np.arange(len(x)) % 20 == 0), False),  # one date format, gaps
    (lambda x: x.when.dt.strftime("%Y-%m-%d").where(np.arange(len(x)) % 2 == 0,          # two date formats
                                                   x.when.dt.strftime("%d.%m.%Y")), True),
], ids=["float with gaps", "dates with gaps", "two date formats"])
def test_the_date_format_count_reads_no_missing_value_as_a_format(project, column, reported):
    x = table(0)
    x["v"] = column(x)
    s = project.snapshots.create(name="formats", dataset=dataset(x), model=None)
    _, issues, _ = s.scan_mixed_datatypes(features=["v"], metric_filter=["count_date_string_formats"])
    assert ("v" in features(issues)) is reported


@pytest.mark.parametrize("storage", [object, "string"])
def test_texts_of_dates_with_two_offsets_are_dates_to_the_mixed_type_scan(project, storage):
    x = table(0).iloc[:200].copy()
    x["v"] = pd.Series(["2024-01-01T00:00:00+01:00"] * 100 + ["2024-01-01T00:00:00+05:00"] * 100, dtype=storage)
    s = project.snapshots.create(name="offsets", dataset=dataset(x), model=None)
    _, issues, aggregates = s.scan_mixed_datatypes(features=["v"], metric_filter=["proportion_of_invalid_dates"])
    row = aggregates.set_index("name").loc["proportion_of_invalid_dates_above_threshold"]
    assert row.total_issues_tested == 1 and row.issues_found == 0 and "v" not in features(issues)
    # with a tenth of them no date, the share is reported on the column
    x["v"] = x["v"].mask(np.arange(len(x)) % 10 == 0, "not a date")
    s = project.snapshots.create(name="offsets, words", dataset=dataset(x), model=None)
    _, issues, _ = s.scan_mixed_datatypes(features=["v"], metric_filter=["proportion_of_invalid_dates"],
                                          thresholds={"proportion_of_invalid_dates": (0.0, 0.05)})
    assert features(issues) == {"v"}
    assert issues.set_index("feature").loc["v", "metric_value"] == pytest.approx(0.1)


def test_the_utf8_check_of_the_mixed_type_scan_reports_texts_with_lone_surrogates(project):
    x = table(0).iloc[:200].copy()
    x["bad"] = pd.Series(["plain"] * 199 + ["x\ud800"], index=x.index, dtype=object)
    x["good"] = pd.Series(["plain", "accentué"] * 100, index=x.index, dtype=object)
    s = project.snapshots.create(name="surrogates", dataset=dataset(x), model=None)
    _, issues, aggregates = s.scan_mixed_datatypes(features=["bad", "good"], metric_filter=["check_utf_8_encoding"],
                                                   thresholds={"check_utf_8_encoding": (0.5, 1.0)},
                                                   ignore_lower_threshold=False)
    assert features(issues) == {"bad"}
    assert issues.set_index("feature").loc["bad", "metric_value"] == 0
    assert aggregates.set_index("name").loc["check_utf_8_encoding_above_threshold", "total_issues_tested"] == 2


# ---- an infinite value in the bias scans ----------------------------------------------------------

def infinite_bias_snapshot(project, name):
    x = table(0).drop(columns=["region", "when", "p"])
    x.loc[[5, 17], "b"] = [np.inf, -np.inf]
    ds = BiasDatasetBuilder.dataset(x, label="t", cat_col=["g", "t"], bias_params=BP, register_creation=False)
    return project.snapshots.create(name=name, dataset=ds, model=DefaultRandomForestClassifier(), bias_params=BP)


@pytest.mark.parametrize("scan, kwargs", [
    ("scan_bias_sources", {"nr_groups": 3}),
    ("scan_bias_metrics", {"thresholds": {}}),
    ("scan_bias_metrics_rca", {"minimum_segment_size": 100}),
    ("scan_leakage", {}),
    ("scan_demographic_leakage", {}),
])
def test_an_infinite_value_is_prepared_for_the_bias_scans(project, scan, kwargs):
    s = infinite_bias_snapshot(project, f"infinite {scan}")
    segments, issues, aggregates = getattr(s, scan)(**kwargs)
    assert len(aggregates)
    assert [x.status.value for x in s.get_all_scans()] == ["completed"]


# ---- an empty validation part ------------------------------------------------------------------

@pytest.mark.parametrize("with_model", [True, False], ids=["model", "predictions"])
@pytest.mark.parametrize("scan, kwargs", [
    ("scan_accuracy_metrics", {}),
    ("scan_accuracy_metrics_rca", {"minimum_segment_size": 30}),
])
def test_no_validation_rows_is_said_as_such(project, scan, kwargs, with_model):
    x = table(0).drop(columns=["region", "when"])
    if with_model:
        x = x.drop(columns="p")
    ds = SimpleDatasetBuilder.datasets(training_features=x, validation_features=x.iloc[:0], label="t",
                                       cat_col=["g", "t"], prediction=None if with_model else "p",
                                       register_creation=False)
    assert ds.number_of_validation_samples == 0
    s = project.snapshots.create(name=f"no validation {scan} {with_model}", dataset=ds,
                                 model=DefaultRandomForestClassifier() if with_model else None)
    with pytest.raises(ValueError, match=r"^The dataset has no validation data\.$"):
        getattr(s, scan)(**kwargs)


def test_bias_metrics_say_no_validation_rows_too(project):
    x = table(0).drop(columns=["region", "when"])
    ds = BiasDatasetBuilder.datasets(training_features=x, validation_features=x.iloc[:0], label="t",
                                     prediction="p", cat_col=["g", "t"], bias_params=BP, register_creation=False)
    s = project.snapshots.create(name="no validation bias", dataset=ds, model=None, bias_params=BP)
    with pytest.raises(ValueError, match=r"^The dataset has no validation data\.$"):
        s.scan_bias_metrics(thresholds={})


# ---- text outcome labels --------------------------------------------------------------------------

def test_text_outcome_labels_give_the_row_wise_metrics_of_the_coded_outcome(project):
    x = table(0).drop(columns=["region", "when"])
    worded = x.assign(t=np.where(x.t == 1, "yes", "no"), p=np.where(x.p == 1, "yes", "no"))
    bp = BiasParams(protected="g", privileged=1, unprivileged=0, positive_outcome_label="yes",
                    negative_outcome_label="no")
    made = {}
    for name, frame, params in (("words", worded, bp), ("numbers", x, BP)):
        ds = BiasDatasetBuilder.dataset(frame, label="t", prediction="p", cat_col=["g", "t"], bias_params=params,
                                        register_creation=False)
        s = project.snapshots.create(name=f"labels {name}", dataset=ds, model=None, bias_params=params)
        _, _, aggregates = s.scan_bias_metrics(thresholds={"individual_fairness": (0.0, 0.0)})
        made[name] = s
    assert "individual_fairness" in {m.__name__ for m in aggregates["metric"]}
    # the metric of the worded outcome is that of the outcome coded 1 (favourable) and 0 (the rest)
    data = np.column_stack([x.a, x.b])
    coded = individual_fairness(data, (worded.p == "yes").astype(int).to_numpy()).value
    assert individual_fairness(data, worded.p.to_numpy(), positive_outcome_label="yes").value == coded
    with pytest.raises(ValueError):   # no favourable label named: text is no number
        individual_fairness(data, worded.p.to_numpy())


# ---- the rule miner ------------------------------------------------------------------------------

def test_the_rule_miner_refuses_infinite_values_naming_the_column():
    from quor_lumbrel.engine.anomaly_detection.core.wrapper_classes import RuleEngine
    x = table(0).drop(columns=["when"])
    x.loc[5, "b"] = np.inf
    with pytest.raises(ValueError, match="Column 'b' holds infinite values"):
        RuleEngine(dataframe=x).generate_expectations()


EMPTY_COLUMNS = {
    "NaN": lambda n: np.full(n, np.nan),
    "None": lambda n: pd.Series([None] * n, dtype=object),
    "NaT": lambda n: pd.Series([pd.NaT] * n, dtype="datetime64[ns]"),
    "Int64": lambda n: pd.Series([None] * n, dtype="Int64"),
    "double[pyarrow]": lambda n: pd.Series([None] * n, dtype="double[pyarrow]"),
    "string": lambda n: pd.Series([None] * n, dtype="string"),
}


@pytest.mark.parametrize("twin", ["numpy", "convert_dtypes"])
@pytest.mark.parametrize("empty", EMPTY_COLUMNS)
def test_the_rule_miner_refuses_a_column_of_only_missing_values_naming_it(empty, twin):
    from quor_lumbrel.engine.anomaly_detection.core.wrapper_classes import RuleEngine
    x = table(0).drop(columns=["when"])
    x.loc[3, "b"] = np.nan                        # a gap in another column is no reason to refuse
    x.insert(2, "gap", EMPTY_COLUMNS[empty](len(x)))
    x["later"] = np.nan                            # the first such column is named
    frame = x.convert_dtypes() if twin == "convert_dtypes" else x
    assert frame["gap"].isna().all() and frame["b"].isna().sum() == 1
    with pytest.raises(ValueError, match="^Column 'gap' holds only missing values; rules cannot be mined over it"):
        RuleEngine(dataframe=frame).generate_expectations()


@pytest.mark.parametrize("twin", ["numpy", "convert_dtypes"])
def test_the_rule_miner_mines_a_column_with_one_present_value_and_the_frame_without_the_empty_one(twin):
    """The clean twins: a column holding one value is mined over that value, and the frame without the
    column of only missing values mines as it did."""
    from quor_lumbrel.engine.anomaly_detection.core.wrapper_classes import RuleEngine
    x = table(0).drop(columns=["when"])
    convert = (lambda f: f.convert_dtypes()) if twin == "convert_dtypes" else (lambda f: f)
    one = x.assign(gap=[1.5] + [np.nan] * (len(x) - 1))
    rules = [e.parameters["rule_logic"] for e in RuleEngine(dataframe=convert(one)).generate_expectations()]
    assert any("`gap`" in r for r in rules)
    clean = [e.parameters for e in RuleEngine(dataframe=convert(x)).generate_expectations()]
    assert clean == [e.parameters for e in RuleEngine(dataframe=x).generate_expectations()]


# ---- ordinary columns that once ended a scan with an internal error ----------------------------------

def pair(make, rows=300):
    """Base and comparison datasets of `make(seed)`: `x` normal, `y` random 0/1, as the library guide's examples."""
    def one(seed):
        rng = np.random.default_rng(seed)
        return make(pd.DataFrame({"x": rng.normal(seed * 0.8, 1, rows), "y": rng.integers(0, 2, rows)}), rng)
    return [SimpleDatasetBuilder.dataset(features=one(seed), label="y", cat_col=["y"], register_creation=False)
            for seed in (0, 1)]


def snapshot_of(project, name, datasets):
    base, comparison = datasets
    return project.snapshots.create(name=name, dataset=base, comparison_dataset=comparison,
                                    model=DefaultRandomForestClassifier())


def findings(result):
    """(issue, feature, measure or metric, value) of every issue, in order."""
    issues = result[1]
    measure = [getattr(m, "__name__", m) for m in (issues["measure"] if issues["measure"].notna().any()
                                                   else issues["metric"])] if len(issues) else []
    def value(i):   # NaN for a finding without a value, which no equality would match
        v = i.measure_value if i.measure_value == i.measure_value else i.metric_value
        return None if v != v else v
    return [(i.name, i.feature, m, value(i)) for i, m in zip(issues.itertuples(), measure)]


COLUMN_SCANS = {
    "scan_drift_metrics": {},
    "scan_concept_drift_metrics": {},
    "scan_distribution_change": {},
    "scan_drift_metrics_rca": {"minimum_segment_size": 60},
    "scan_concept_drift_metrics_rca": {"minimum_segment_size": 60},
    "scan_accuracy_metrics_rca": {"minimum_segment_size": 60},
    "scan_outliers": {},
    "scan_duplicate_rows": {},
    "scan_data_issues": {},
    "scan_target_leakage": {},
    "scan_target_leakage_comparison": {},
}


@pytest.mark.parametrize("scan", COLUMN_SCANS)
def test_a_boolean_feature_is_measured_as_zero_and_one(project, scan):
    # base: `flag` true for half of the rows; comparison: for the rows where x, itself moved, passes 1.8
    made = pair(lambda x, rng: x.assign(flag=x.x > (0.0 if x.x.mean() < 0.4 else 1.8)))
    numbers = pair(lambda x, rng: x.assign(flag=(x.x > (0.0 if x.x.mean() < 0.4 else 1.8)).astype(float)))
    assert made[0].features["flag"].dtype == bool and "flag" in made[0].continuous_features  # kinds kept
    flags = getattr(snapshot_of(project, f"flag {scan}", made), scan)(**COLUMN_SCANS[scan])
    floats = getattr(snapshot_of(project, f"flag as numbers {scan}", numbers), scan)(**COLUMN_SCANS[scan])
    assert findings(flags) == findings(floats)
    assert list(flags[0]["business_rule"]) == list(floats[0]["business_rule"])   # cuts stated as numbers
    if scan == "scan_drift_metrics":
        assert {"x", "flag"} <= features(flags[1])
        # the p-value is the two-sample test's on the 0/1 values
        ks = [v for _, f, m, v in findings(flags) if f == "flag" and m == "kolmogorov_smirnov"]
        oracle = scipy.stats.ks_2samp(made[0].feature("flag").astype(float), made[1].feature("flag").astype(float))
        assert ks == [pytest.approx(oracle.pvalue, rel=1e-9)]


def mixed_names(x, rng):
    return pd.DataFrame({0: x.x, "x": x.x + rng.normal(0, 1, len(x)), "y": x.y}).pipe(
        lambda f: pd.concat([f, f.iloc[:5]], ignore_index=True))


@pytest.mark.parametrize("scan, found", [("scan_duplicate_rows", 5), ("scan_drift_metrics", {0, "x"}),
                                         ("scan_data_issues", None)])
def test_column_names_of_mixed_types(project, scan, found):
    result = getattr(snapshot_of(project, f"mixed names {scan}", pair(mixed_names)), scan)()
    if scan == "scan_duplicate_rows":
        assert len(result[1]) == found
    elif found is not None:
        assert features(result[1]) == found


def with_dates(tz):
    def make(x, rng):
        x = x.assign(when=pd.Timestamp("2021-01-01", tz=tz) + pd.to_timedelta(rng.integers(0, 900, len(x)), unit="D"))
        if x.x.mean() > 0.4:   # the comparison: later dates, one a typing slip of the year
            x["when"] = x.when + pd.Timedelta(days=2000)
            x.loc[7, "when"] = pd.Timestamp("1901-01-01", tz=tz)
        return x
    return make


@pytest.mark.parametrize("scan", [*COLUMN_SCANS, "scan_mixed_datatypes", "scan_missing_data", "scan_sparsity",
                                  "scan_target_drift_metrics", "scan_target_drift_metrics_rca", "scan_accuracy_metrics",
                                  "scan_categorical_data_metrics"])
def test_a_time_zone_aware_date_behaves_as_a_naive_one(project, scan, caplog):
    with caplog.at_level(logging.WARNING):
        zoned = getattr(snapshot_of(project, f"zoned {scan}", pair(with_dates("UTC"))), scan)(**COLUMN_SCANS.get(scan, {}))
        said_zoned = sorted(m for m in caplog.messages if "'when'" in m)
        caplog.clear()
        naive = getattr(snapshot_of(project, f"naive {scan}", pair(with_dates(None))), scan)(**COLUMN_SCANS.get(scan, {}))
        said_naive = sorted(m for m in caplog.messages if "'when'" in m)
    assert findings(zoned) == findings(naive) and said_zoned == said_naive


def test_a_time_zone_aware_date_keeps_its_kind_and_is_read_as_time_points(project):
    zoned, naive = pair(with_dates("UTC"))[1], pair(with_dates(None))[1]
    assert zoned.continuous_features == naive.continuous_features and str(zoned.features["when"].dt.tz) == "UTC"
    s = project.snapshots.create(name="zoned outliers", dataset=zoned, model=None)
    assert "when" in features(s.scan_outliers()[1])
    base, later = pair(with_dates("UTC"))
    s = project.snapshots.create(name="zoned range", dataset=base, comparison_dataset=later, model=None)
    assert ("feature_value_above_maximum", "when") in set(zip(*(lambda i: (i["name"], i["feature"]))(
        s.scan_data_issues()[1])))


def test_a_feature_with_one_value_on_each_side_is_logged_and_left_out(project, caplog):
    def one_value(x, rng):
        only = pd.Series(np.nan, index=x.index)
        only.iloc[3] = float(x.x.mean() > 0.4)
        return x.assign(one=only)
    with caplog.at_level(logging.WARNING):
        _, issues, _ = snapshot_of(project, "one value", pair(one_value)).scan_distribution_change()
    assert "one" not in features(issues) and "x" in features(issues)
    assert "anderson_darling of feature 'one' not computed" in said(caplog)


@pytest.mark.parametrize("infinity", [np.inf, -np.inf], ids=["+inf", "-inf"])
@pytest.mark.parametrize("scan", ["scan_concept_drift_metrics", "scan_concept_drift_metrics_rca"])
def test_an_infinite_value_in_a_concept_drift_scan(project, scan, infinity):
    # an infinite value is the most extreme one: it takes the end bin, as a finite value beyond the others would
    def extreme(value):
        def make(x, rng):
            x.loc[4, "x"] = value(x.x)
            return x
        return make
    infinite = getattr(snapshot_of(project, f"concept {infinity} {scan}", pair(extreme(lambda x: infinity))), scan)(
        **COLUMN_SCANS.get(scan, {}))
    beyond = getattr(snapshot_of(project, f"concept beyond {infinity} {scan}", pair(extreme(
        lambda x: 1e6 if infinity > 0 else -1e6))), scan)(**COLUMN_SCANS.get(scan, {}))
    assert len(infinite[2])
    if scan == "scan_concept_drift_metrics":
        assert findings(infinite) == findings(beyond)


def test_a_text_protected_column_with_a_gap_reads_as_its_coded_twin(project):
    rng = np.random.default_rng(4)
    x = pd.DataFrame({"a": rng.uniform(-1, 1, 1500), "b": rng.uniform(-1, 1, 1500), "g": rng.choice(["u", "v"], 1500)})
    x["proxy"] = (x.g == "v") + rng.normal(0, .05, 1500)
    x["t"] = (x.a + rng.uniform(-.5, .5, 1500) > 0).astype(int)
    x.loc[[7, 30], "g"] = np.nan
    coded = x.assign(g=x.g.map({"v": 1.0, "u": 0.0}))
    found = {}
    for name, frame, privileged in (("text", x, "v"), ("numbers", coded, 1.0)):
        bp = BiasParams(protected="g", privileged=privileged, unprivileged="u" if name == "text" else 0.0,
                        positive_outcome_label=1, negative_outcome_label=0)
        ds = BiasDatasetBuilder.dataset(frame, label="t", cat_col=["t"], bias_params=bp, register_creation=False)
        s = project.snapshots.create(name=f"gap in protected {name}", dataset=ds,
                                     model=DefaultRandomForestClassifier(), bias_params=bp)
        found[name] = [(n, f) for n, f, _, _ in findings(s.scan_leakage())]
        found[name, "scan"] = [(n, f) for n, f, _, _ in findings(s.scan_demographic_leakage())]
    assert found["text"] == found["numbers"]
    assert found["text", "scan"] == found["numbers", "scan"] == [("demographic_leakage_issue", "proxy")]
