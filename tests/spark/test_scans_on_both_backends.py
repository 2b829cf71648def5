"""Each snapshot scan on a Spark dataset either answers as on the same rows held by pandas (within the
tolerances the Spark guide states) or is refused before it starts, naming the scan and the back end. The rows:
200 of a number, a text category, a decimal(38,18), a timestamp_ntz date and a label `y`; the comparison
rows are drawn again with the numbers shifted."""
import decimal
import itertools

import numpy as np
import pandas as pd
import pytest

pytest.importorskip("pyspark")

from quor_lumbrel.core import projects  # noqa: E402
from quor_lumbrel.core.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder  # noqa: E402

ROWS = 200
NUMBERS = itertools.count()
REFUSED = "{} not implemented for DataBackend.SPARK backend."


def rows(seed, shift=0.0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=ROWS) + shift
    return pd.DataFrame({
        "x": x,
        "c": rng.choice(["a", "b", "c"], ROWS),
        "d": [decimal.Decimal(f"{v:.6f}") for v in rng.normal(size=ROWS) + shift],
        "when": pd.Timestamp("2024-01-01") + pd.to_timedelta(rng.integers(0, 300, ROWS), unit="D"),
        "y": (x + rng.normal(size=ROWS) > 0).astype(int),
    })


def schema():
    from pyspark.sql import types as T

    return T.StructType([T.StructField("x", T.DoubleType()), T.StructField("c", T.StringType()),
                         T.StructField("d", T.DecimalType(38, 18)), T.StructField("when", T.TimestampNTZType()),
                         T.StructField("y", T.LongType())])


@pytest.fixture(scope="module")
def project(module_library):
    return projects.open("scans on both back ends")


def pair(spark, data):
    """The rows as a Spark dataset (the decimal column as decimal(38,18)) and as a pandas dataset (the decimal
    column as the floats it stands for)."""
    from quor_lumbrel.spark.datasets import SimpleSparkDatasetBuilder

    name = f"rows {next(NUMBERS)}"
    on_spark = SimpleSparkDatasetBuilder.dataset(spark.createDataFrame(data, schema=schema()), label="y",
                                                 name=name, date_col=["when"])
    on_pandas = SimpleDatasetBuilder.dataset(data.assign(d=data["d"].astype(float)), label="y", name=name,
                                             date_col=["when"])
    return on_spark, on_pandas


@pytest.fixture(scope="module")
def snapshots(spark, project):
    """(Spark snapshot, pandas snapshot), each of the base rows against the shifted comparison rows."""
    base, later = pair(spark, rows(0)), pair(spark, rows(1, 0.5))
    return tuple(project.snapshots.create(name=f"{back} drifted", dataset=base[i], comparison_dataset=later[i],
                                          model=None)
                 for i, back in enumerate(("spark", "pandas")))


def stored(project, snapshot):
    return project.snapshots.get_by_name(snapshot.name).get_all_scans()


def figures(issues):
    """(feature, issue name, measure) -> value of each issue."""
    return {(row.feature, row.name, row.measure.__name__): row.measure_value for row in issues.itertuples()}


def test_the_spark_dataset_kinds_its_columns_as_the_pandas_one(snapshots):
    on_spark, on_pandas = (s.dataset for s in snapshots)
    assert set(on_spark.continuous_features) == set(on_pandas.continuous_features) == {"x", "d"}
    assert list(on_spark.categorical_features) == list(on_pandas.categorical_features) == ["c"]
    assert list(on_spark.all_feature_names) == list(on_pandas.all_feature_names) == ["x", "c", "d", "when"]


def test_feature_drift_of_a_decimal_column_is_measured_as_of_a_number(project, snapshots):
    on_spark, on_pandas = snapshots
    _, spark_issues, spark_summary = on_spark.scan_drift_metrics()
    _, pandas_issues, _ = on_pandas.scan_drift_metrics()
    spark_figures, pandas_figures = figures(spark_issues), figures(pandas_issues)
    assert set(spark_figures) == set(pandas_figures)
    assert {feature for feature, _, _ in spark_figures} == {"x", "d"}
    assert list(spark_summary["total_issues_tested"]) == [3, 3, 3]
    for key, value in pandas_figures.items():
        # the bin width comes from the pooled standard deviation, which Spark divides by n - 1 and pandas
        # by n; the p-value is the asymptotic one on Spark
        tolerance = 0.3 if key[2] == "kolmogorov_smirnov" else 0.05
        assert spark_figures[key] == pytest.approx(value, rel=tolerance), key
    assert str(stored(project, on_spark)[-1].status) == "ScanStatus.COMPLETED"


def test_concept_drift_gives_the_pandas_figures(snapshots):
    on_spark, on_pandas = snapshots
    _, spark_issues, spark_summary = on_spark.scan_concept_drift_metrics()
    _, pandas_issues, pandas_summary = on_pandas.scan_concept_drift_metrics()
    spark_figures, pandas_figures = figures(spark_issues), figures(pandas_issues)
    assert spark_figures.keys() == pandas_figures.keys() and len(spark_figures) > 0
    for key, value in pandas_figures.items():
        assert spark_figures[key] == pytest.approx(value, rel=1e-12), key
    assert list(spark_summary["issues_found"]) == list(pandas_summary["issues_found"])
    assert list(spark_summary["total_issues_tested"]) == list(pandas_summary["total_issues_tested"]) == [3, 3, 3]


def test_the_conditional_probabilities_are_the_pandas_ones(spark):
    """Every feature's pair of matrices, with missing values in the number, the category and the label (a
    class of their own) and a label binned as a number."""
    from quor_lumbrel.core.datasets import calculate_conditional_probs
    from quor_lumbrel.spark.datasets import SimpleSparkDatasetBuilder
    from pyspark.sql import types as T

    def holed(seed, shift):
        data = rows(seed, shift).drop(columns=["d", "when"])
        data.loc[::17, "x"] = np.nan
        data.loc[::23, "c"] = None
        data["y"] = data["y"] + data["x"].fillna(0).round()
        data.loc[5::31, "y"] = np.nan
        return data

    spark_schema = T.StructType([T.StructField("x", T.DoubleType()), T.StructField("c", T.StringType()),
                                 T.StructField("y", T.DoubleType())])
    base, later = holed(2, 0.0), holed(3, 0.7)
    on_spark = [SimpleSparkDatasetBuilder.dataset(spark.createDataFrame(d, schema=spark_schema), label="y",
                                                  name=n, cat_col=["c"], cont_col=["x"])
                for n, d in (("base", base), ("later", later))]
    on_pandas = [SimpleDatasetBuilder.dataset(d, label="y", name=n, cat_col=["c"], cont_col=["x"])
                 for n, d in (("base", base), ("later", later))]
    assert not on_spark[0].is_target_categorical() and not on_pandas[0].is_target_categorical()
    for bins in (10, 3):
        got = calculate_conditional_probs(*on_spark, number_of_bins=bins)
        want = calculate_conditional_probs(*on_pandas, number_of_bins=bins)
        assert list(got) == list(want) == ["x", "c"]
        for feature in want:
            for spark_matrix, pandas_matrix in zip(got[feature], want[feature]):
                np.testing.assert_allclose(spark_matrix, pandas_matrix, rtol=1e-12, atol=0)


@pytest.mark.parametrize("method", ["scan_mixed_datatypes", "scan_distribution_change", "scan_target_leakage",
                                    "scan_demographic_leakage"])
def test_a_scan_without_a_spark_path_is_refused_before_it_starts(project, snapshots, method):
    on_spark, on_pandas = snapshots
    before = len(stored(project, on_spark))
    with pytest.raises(NotImplementedError) as refused:
        getattr(on_spark, method)()
    assert str(refused.value) == REFUSED.format(method)
    assert len(stored(project, on_spark)) == before
    if method != "scan_demographic_leakage":  # the pandas twin holds no protected attribute
        getattr(on_pandas, method)()


def test_the_scan_class_called_alone_refuses_the_same_way(snapshots):
    from quor_lumbrel.core.snapshots.snapshot_scans.mixed_datatypes_scan import MixedDatatypesMetricScan

    with pytest.raises(NotImplementedError, match="^scan_mixed_datatypes not implemented for DataBackend.SPARK"):
        MixedDatatypesMetricScan.scan(snapshots[0], features=None)


def test_the_categorical_data_scan_keeps_its_own_refusal(snapshots):
    with pytest.raises(TypeError, match="^Both dataset and comparison_dataset must be of type pandas Series.$"):
        snapshots[0].scan_categorical_data_metrics()
    snapshots[1].scan_categorical_data_metrics()


@pytest.mark.parametrize("same", [True, False])
def test_identical_values_count_the_names_checked_on_both_back_ends(spark, project, same):
    """Compared with a copy of itself every name (four features, a date among them, and the label) holds
    identical values: found equals tested, the same on both back ends; with other rows nothing is found."""
    base = pair(spark, rows(0))
    other = base if same else pair(spark, rows(4))
    totals = []
    for i, back in enumerate(("spark", "pandas")):
        snapshot = project.snapshots.create(name=f"{back} identical {same} {next(NUMBERS)}", dataset=base[i],
                                            comparison_dataset=other[i], model=None)
        _, issues, summary = snapshot.scan_data_issues()
        row = summary.set_index("name").loc["identical_feature_values"]
        totals.append((int(row["issues_found"]), int(row["total_issues_tested"])))
        named = sorted(issues.loc[issues["name"] == "identical_feature_values", "feature"])
        assert named == (["c", "d", "when", "x", "y"] if same else [])
        assert all(summary["issues_found"] <= summary["total_issues_tested"])
    assert totals[0] == totals[1] == ((5, 5) if same else (0, 5))


def test_a_map_column_is_refused_when_the_dataset_is_built(spark):
    from quor_lumbrel.spark.datasets import SimpleSparkDatasetBuilder

    frame = spark.createDataFrame([(1.0, {"a": 1}, 0), (2.0, {"b": 2}, 1)], "x double, tags map<string,int>, y int")
    with pytest.raises(ValueError, match="^Column tags has the type map<string,int>, which a Spark dataset cannot"):
        SimpleSparkDatasetBuilder.dataset(frame, label="y", name="with a map")
