import math

import numpy as np
import pandas as pd
import pytest

import quor_lumbrel.core.pipelines.fingerprint as fpk
from quor_lumbrel.core.pipelines.fingerprint import FingerprintPipeline, ValidationType, compare_datasets
from quor_lumbrel.core.pipelines.fingerprint import fingerprint as fp
from quor_lumbrel.core.pipelines.pipeline import PipelineState

NAMES = ["count", "min", "max", "mean", "median", "missing", "sum", "unique", "std"]
pytestmark = pytest.mark.filterwarnings("ignore:Could not infer format")


def test_vocabulary():
    assert [m.name for m in fp.FINGERPRINT_METRICS] == NAMES
    assert [v.value for v in fp.ValidationType] == ["replica", "sample", "part", "pivot"]
    assert [(f.name, f.value) for f in fp.FeatureType] == [("CONTINUOUS", 1), ("CATEGORICAL", 2), ("DATE", 3), ("ID", 4)]
    assert len(fp.ALL) == 4 and fp.NOT_CATEGORICAL == fp.ALL - {fp.FeatureType.CATEGORICAL}
    r = fp.Result("missing feature", False, "x")
    assert r.to_dict() == {"Description": "missing feature", "Passed": False, "Feature": "x", "Group": None,
                           "Metric": None, "Value 1": None, "Value 2": None}
    assert list(fp.Match("a, b", 0.97).to_dict().items()) == [("grouping", "a, b"), ("similarity", 0.97)]
    assert fpk.__all__ == ["FingerprintPipeline", "FingerprintStep", "compare_datasets", "ValidationType",
                           "guess_table_relations"]
    assert fpk.compare_datasets is fp.compare_datasets


@pytest.mark.parametrize("kind, names", [
    (fp.FeatureType.CONTINUOUS, NAMES),
    (fp.FeatureType.CATEGORICAL, ["count", "missing", "unique"]),
    (fp.FeatureType.DATE, [n for n in NAMES if n != "sum"]),
    (fp.FeatureType.ID, [n for n in NAMES if n not in ("sum", "std")]),
])
def test_metric_lists_per_kind(kind, names):
    assert list(fp.generate_feature_metrics(kind, pd.Series([1.0, 2.0, 4.0]))) == names


def test_metrics_of_columns_and_groups():
    m = fp.generate_feature_metrics(fp.FeatureType.CONTINUOUS, pd.Series([1, np.nan, None, 1]))
    assert [m[k] for k in NAMES[:-1]] == [4, 1, 1, 1, 1, 2, 2, 1] and m["std"] == 0
    empty = fp.generate_feature_metrics(fp.FeatureType.CONTINUOUS, pd.Series([], dtype=float))
    assert empty["count"] == empty["missing"] == empty["sum"] == empty["unique"] == 0 and math.isnan(empty["mean"])
    assert fp.size(pd.Series([1, None] * 5)) == 10
    df = pd.DataFrame({"g": ["x", "x", "y"], "v": [5, np.nan, 7]})
    g = fp.generate_feature_metrics(fp.FeatureType.CONTINUOUS, df.groupby("g")["v"])
    assert g["count"].to_dict() == {"x": 2, "y": 1} and g["missing"].to_dict() == {"x": 1, "y": 0}
    assert g["sum"].to_dict() == {"x": 5, "y": 7}
    per = fp.create_fingerprints_per_group("v", fp.FeatureType.CONTINUOUS, g)
    assert list(per) == ["x", "y"] and per["x"].group == "x" and list(per["x"].metrics) == NAMES
    assert fp.generate_feature_metrics(fp.FeatureType.CATEGORICAL, pd.Series(["a"]), ["mean"]) == {}
    assert list(fp.generate_feature_metrics(fp.FeatureType.CONTINUOUS, pd.Series([1.0]), ["mean", "zz"])) == ["mean"]
    f = fp.fingerprint_feature(pd.Series([1.0, 2.0]), "age", fp.FeatureType.CONTINUOUS)
    assert (f.feature, f.type, f.group, list(f.metrics)) == ("age", fp.FeatureType.CONTINUOUS, None, NAMES)


@pytest.mark.parametrize("values, kind", [
    (pd.Series(["2024-01-01", "2024-01-03"]), "DATE"),
    (pd.Series(["red", "blue"]), "CATEGORICAL"),
    (pd.Series([], dtype=object), "DATE"),
    (pd.Series([True, False]), "CONTINUOUS"),
    (pd.Series([1.5, 2.0]), "CONTINUOUS"),
    # real kinds of typed columns: their statistics can then be taken
    (pd.Series(pd.to_datetime(["2024-01-01", "2024-01-03"])), "DATE"),
    (pd.Series(["a", "b", "a"], dtype="category"), "CATEGORICAL"),
])
def test_kind_detection(values, kind):
    found = fp.identify_featuretype(values)
    assert found is fp.FeatureType[kind]
    fp.generate_feature_metrics(found, values)


def test_date_metrics_in_nanoseconds():
    for s in [pd.Series(["2024-01-01", "2024-01-03"]), pd.to_datetime(pd.Series(["2024-01-01", "2024-01-03"]))]:
        d = fp.generate_feature_metrics(fp.FeatureType.DATE, s)
        assert "sum" not in d and (d["min"], d["mean"], d["median"], d["max"]) == (
            1704067200000000000, 1704153600000000000, 1704153600000000000, 1704240000000000000)
        assert isinstance(d["std"], pd.Timedelta) and (d["count"], d["missing"], d["unique"]) == (2, 0, 2)
    late = pd.Series(["2024-01-01"] * 50 + ["not a date"])
    assert fp.identify_featuretype(late) is fp.FeatureType.DATE
    with pytest.raises((ValueError, Exception)):
        fp.generate_feature_metrics(fp.FeatureType.DATE, late)


@pytest.mark.parametrize("x, y, margin, similar", [
    (100, 90, .9, True), (100, 110, .9, True), (100, 89.99, .9, False), (100, 110.01, .9, False),
    (1000, 990, .99, True), (1000, 989, .99, False), (0, 0, .9, True), (0, .001, .9, False), (-100, -95, .9, True),
    (-100, -100, .5, True), (5, 5, 1, True), (5, 5.0001, 1, False), (math.nan, math.nan, .9, True),
    (math.nan, 1.0, .9, False), (1.0, math.nan, .9, False), (100, 100, 1.5, False),
    (pd.Timedelta("10s"), pd.Timedelta("10.5s"), .9, True),
])
def test_is_similar(x, y, margin, similar):
    assert fp.is_similar(x, y, margin) is similar


def test_similarity():
    assert [fp.similarity(100, y) for y in (99, 101, 50, 250)] == [0.99, 0.99, 0.5, -0.5]
    assert math.isnan(fp.similarity(0, 0))


def test_feature_comparisons():
    d1 = pd.DataFrame({"v": [-1.0, -2.0, np.nan], "d": ["2024-01-01", "2024-01-02", "2024-01-03"],
                       "e": [np.nan] * 3, "g": ["a", "b", "b"]})
    d2 = pd.DataFrame({"v": [-1.0, -2.0, np.nan], "d": ["red", "blue", "red"], "e": [np.nan] * 3, "g": ["b", "c", "c"]})
    (missing,) = fp.compare_feature(d1, d2.drop(columns="v"), "v", .9)
    assert missing == fp.Result("missing feature", False, "v")
    (types,) = fp.compare_feature(d1, d2, "d", .9)
    assert (types.description, types.metric_value, types.metric_value_other) == (
        "Column types are different", fp.FeatureType.DATE, fp.FeatureType.CATEGORICAL)
    for feature in ("v", "e"):
        results = fp.compare_feature(d1, d2, feature, .5)
        assert [r.metric for r in results] == NAMES and all(r.passed for r in results)
    grouped = fp.compare_grouped_feature(d1, d2, d1.groupby("g"), d2.groupby("g"), "v", .9)
    assert {r.group for r in grouped} == {"b"} and len(grouped) == 9


def test_grouped_feature_with_one_group_doubled():
    d1 = pd.DataFrame({"g": ["a"] * 3 + ["b"] * 3, "v": [1.0, 2.0, 3.0, 4.0, 5.0, 7.0]})
    d2 = d1.copy()
    d2.loc[d2.g == "b", "v"] *= 2
    results = fp.compare_grouped_feature(d1, d2, d1.groupby("g"), d2.groupby("g"), "v", .9)
    failed = {(r.group, r.metric) for r in results if not r.passed}
    assert failed == {("b", m) for m in ["min", "max", "mean", "median", "sum", "std"]}
    mean_b = next(r for r in results if r.group == "b" and r.metric == "mean")
    assert (mean_b.metric_value, mean_b.metric_value_other) == (pytest.approx(16 / 3), pytest.approx(32 / 3))


def test_guess_table_relations():
    orig = pd.DataFrame({"city": [f"c{i % 10}" for i in range(200)], "product": [f"p{i % 5}" for i in range(200)],
                         "x": [None, "x", "y", "y"] * 50})
    (g,) = fp.guess_table_relations(orig, pd.DataFrame({"n": range(50)}), features=["product", "city"])
    assert (g.grouping, g.similarity) == ("city, product", 1.0)
    assert fp.guess_table_relations(orig, pd.DataFrame({"n": range(49)}), features=["city", "product"]) == []
    (g,) = fp.guess_table_relations(orig, pd.DataFrame({"n": range(49)}), 0.9, ["city", "product"])
    assert math.isclose(g.similarity, 0.98)
    singles = fp.guess_table_relations(orig, pd.DataFrame({"n": range(3)}), max_depth=1)
    assert [m.grouping for m in singles] == ["x"]  # a missing value counts as one more distinct value
    assert fp.guess_table_relations(orig, pd.DataFrame({"n": range(50)}), features=["zz"]) == []
    assert fp.guess_table_relations(orig, pd.DataFrame({"n": range(50)}), max_depth=0) == []
    sizes = [len(m.grouping.split(", ")) for m in fp.guess_table_relations(orig, pd.DataFrame({"n": range(10)}), 0.5)]
    assert sizes == sorted(sizes)


@pytest.fixture(scope="module")
def df1():
    r0 = np.random.default_rng(0)
    return pd.DataFrame({**{f"c{i}": r0.uniform(1, 2, 1000) for i in range(9)},
                         "age": r0.integers(20, 60, 1000).astype(float)})


def test_compare_datasets_relations(df1):
    r = compare_datasets(df1, df1)
    assert r.type is ValidationType.REPLICA and (r.passed, r.failed, r.total) == (90, 0, 90)
    assert r.results_df.shape == (90, 7) and list(r.results_df.columns)[:3] == ["Description", "Passed", "Feature"]
    assert r.matching == [] and r.matching_df.shape == (0, 0)
    sample = compare_datasets(df1, df1.sample(frac=0.5, random_state=1))
    assert sample.type is ValidationType.SAMPLE and {x.metric for x in sample.results} == {"mean"}
    part = compare_datasets(df1, df1.iloc[:, :5])
    assert part.type is ValidationType.PART and {x.metric for x in part.results if x.metric} == {"mean", "sum"}
    assert compare_datasets(df1, df1.iloc[:, :5], metrics=[]).type is ValidationType.PART
    words = pd.DataFrame({"w": ["a", "b"] * 10})
    assert compare_datasets(words, words.iloc[:3]).type is ValidationType.PIVOT
    assert compare_datasets(df1, pd.concat([df1, df1.iloc[:100]])).type is ValidationType.REPLICA
    assert compare_datasets(df1, pd.concat([df1, df1.iloc[:101]])).type is not ValidationType.REPLICA


def test_dropped_column_is_reported(df1):
    r = compare_datasets(df1, df1.drop(columns="age"))
    assert r.type is ValidationType.REPLICA and r.failed == 1
    (missing,) = [x for x in r.results if not x.passed]
    assert (missing.description, missing.feature) == ("missing feature", "age")


def test_compare_features_and_avg_sum(df1):
    d2 = df1.copy()
    d2["age"] *= 1.3
    res = fp.compare_features(df1, d2, .9, {"age": .5}, ["age", "zz"])
    assert {r.feature for r in res} == {"age"} and all(r.passed for r in res)
    assert fp.compare_features(df1, d2, .9, {}, []) == []
    mixed = df1.assign(t=1.0)
    assert fp.compare_avg_sum(mixed, df1.assign(t="x"), .9) == (10, 10)
    grouped = fp.compare_datasets(df1, df1, grouping="age")
    assert grouped.failed == 0 and {r.group for r in grouped.results} == {str(a) for a in df1.age.unique()}


def test_html_summary():
    df = pd.DataFrame({"<b>x</b>": [1.0, 2.0]})
    r = fp.CompareResult(ValidationType.PART, [fp.Result("measure", i % 2 == 0, "<b>x</b>") for i in range(25)])
    html = r._repr_html_()
    assert html.startswith("<div>\n        <h4>Data is a <b>part</b> of the first dataset</h4>\n        <p>13 checks passed, 12 failed.</p>")
    assert "25 rows × 7 columns" in html and "&lt;b&gt;x&lt;/b&gt;" in html and html.endswith("</div>\n        ")
    assert (r.passed, r.failed, r.total) == (13, 12, 25) and "results=" not in repr(r) and "passed=13" in repr(r)
    empty = fp.CompareResult(ValidationType.PIVOT, [])
    assert (empty.passed, empty.failed, empty.total) == (0, 0, 0)
    assert compare_datasets(df, df).passed == 9


def test_fingerprint_pipeline(df1):
    df2 = df1[["age", "c0", "c1", "c2", "c3"]].copy()
    df2["age"] *= 2
    p = FingerprintPipeline(df1, df2, 0.9, {"age": 0.8}, None)
    assert p.compare_result is None and p.TYPE == "base" and p.metrics is None
    p.run()
    assert p.state == PipelineState.COMPLETE and p.compare_result.type is ValidationType.PART
    iss = [i for i in p.get_issues_output() if i.metric]
    assert sorted((i.name, i.feature, i.metric, i.segment, tuple(i.threshold)) for i in iss) == [
        ("part", "age", "mean", "all", (0.8, 0.8)), ("part", "age", "sum", "all", (0.8, 0.8))]
    assert next(i for i in iss if i.metric == "mean").metric_value == float(df1.age.mean())
    dropped = [i for i in p.get_issues_output() if not i.metric]
    assert {i.feature for i in dropped} == {"c4", "c5", "c6", "c7", "c8"} and all(i.metric_value is None or math.isnan(i.metric_value) for i in dropped)
    aggs = p.get_aggregate_issues()
    assert len(aggs) == 15 and sum(a.issues_found for a in aggs) == 7
    (seg,) = p.get_segments()
    assert seg.name == "all" and seg.is_global and seg.number_of_samples == 0
    p.run()
    assert len(p.get_aggregate_issues()) == 15 and len(p.get_segments()) == 1


def test_fingerprint_pipeline_grouped_shared_segment_and_refusals(df1):
    p = FingerprintPipeline(df1, df1, 0.9, {}, df1.index % 3)
    mask = np.zeros(100, bool)
    mask[:60] = True
    p.store.segment_masks, p.store.segment_business_rules = {"all": mask}, {"all": "rows"}
    p.run()
    aggs = p.get_aggregate_issues()
    assert len(aggs) == 90 and all(a.total_issues_tested == 3 and a.name == "replica" for a in aggs)
    (seg,) = p.get_segments()
    assert seg.number_of_samples == 60 and seg.business_rule == "rows"
    with pytest.raises(AssertionError):
        FingerprintPipeline(df1, [[1]], 0.9, {}, None)
    with pytest.raises(TypeError):
        fp.FingerprintStep().execute(None, p, nonsense=1)


@pytest.mark.parametrize("n, missing", [(1, 0), (2, .5), (9, 0), (129, .1), (5000, .3), (777, 1)])
def test_float_column_metrics_equal_pandas(n, missing):
    rng = np.random.default_rng(n)
    x = rng.normal(size=n) * 1e3 if n % 2 else rng.integers(-20, 20, n).astype(float)
    x[rng.random(n) < missing] = np.nan
    s = pd.Series(x)
    got = fp.generate_feature_metrics(fp.FeatureType.CONTINUOUS, s)
    expected = {"count": s.size, "min": s.min(), "max": s.max(), "mean": s.mean(), "median": s.median(),
                "missing": s.size - s.count(), "sum": s.sum(), "unique": s.nunique(), "std": s.std()}
    assert list(got) == NAMES
    for name, value in expected.items():
        assert got[name] == value or (math.isnan(value) and math.isnan(got[name])), name
    assert list(fp.generate_feature_metrics(fp.FeatureType.CONTINUOUS, s, ["std", "count"])) == ["count", "std"]
