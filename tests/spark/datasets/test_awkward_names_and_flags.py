"""Column names that Spark would parse (dots, backquotes) and flags given as
plain truth values rather than booleans."""
import math

import pytest


@pytest.fixture(scope="module")
def mods(spark):
    import quor_lumbrel.spark.datasets as p
    from quor_lumbrel.core.datasets.dataprofile import FeatureType
    from quor_lumbrel.spark.datasets.base_spark_dataset import BaseSparkDatasetMixin

    return p, BaseSparkDatasetMixin, FeatureType


@pytest.mark.parametrize("num, cat", [("a.b", "c.d"), ("a`b", "c`d"), ("a b", "c-d")])
def test_profile_and_histogram_with_names_spark_would_parse(spark, mods, num, cat):
    _, M, FeatureType = mods
    q = lambda n: "`" + n.replace("`", "``") + "`"
    rows = [(1.0, "x", 0), (1.0, "x", 1), (2.0, None, 0), (float("nan"), "y", 1)]
    frame = spark.createDataFrame(rows, f"{q(num)} double, {q(cat)} string, y int")
    ds = M(training_data=frame, feature_names=[num, cat], continuous_features=[num], categorical_features=[cat])

    profiles = {p.feature: p for p in ds.generate_data_profile().feature_profiles}
    assert list(profiles) == [num, cat, "y"]
    # The NaN row counts as missing, as dropna removes it.
    assert (profiles[num].type, profiles[num].missing_values, profiles[num].minimum) == (FeatureType.Continuous, 1, 1.0)
    assert (profiles[cat].distinct_values, profiles[cat].missing_values) == (2, 1)
    assert profiles[cat].missing_values_percentage == 0.25 and math.isnan(profiles[cat].minimum)

    assert ds.histogram(cat) == (["x", "y"], [2, 1])
    # NaN is dropped before counting, so 1.0 and 2.0 remain: two integer codes.
    assert ds.histogram(num) == [["1", "2"], [2, 1]]


@pytest.mark.parametrize("flag, zeros", [(1, True), ("yes", True), (0, False), (None, False), ([], False)])
def test_is_algorithmic_is_read_by_its_truth_value(spark, mods, flag, zeros):
    p, _, _ = mods
    frame = spark.createDataFrame([(1, 2.0, 0), (3, 4.0, 1)], "a int, b double, y int")
    kw = dict(training_data=frame, feature_names=["a", "b"], continuous_features=["a", "b"], is_algorithmic=flag)
    for ds in (p.SimpleSparkDataset(**kw), p.BiasSparkDataset(protected_name="a", **kw)):
        assert (ds.checksum["training_data"] == "0" * 16) is zeros
        assert (ds.overall_checksum == "0" * 16) is zeros




@pytest.mark.parametrize("rows, schema, kinds, check, record", [
    ([(9, 1, 0), (7, 1, 1)], "a int, b int, y int", dict(continuous_features=["a", "b"]),
     lambda d: d.check_column_ordering_violations(gt_feature="b", lt_feature="a"), "order_violation_id"),
    ([(9, 1, 0), (9, 1, 1)], "a int, b int, y int", dict(continuous_features=["a", "b"]),
     lambda d: d.check_duplicate_row_violations(), "duplicate_record_id"),
    ([(None, 0), (3, 1)], "a int, y int", dict(id_features=["a"]),
     lambda d: d.check_missing_ids(id_feature="a", primary_ids=[]), "missing_record_id"),
])
def test_a_record_without_description_is_none(spark, mods, rows, schema, kinds, check, record):
    _, M, _ = mods
    frame = spark.createDataFrame(rows, schema)
    ds = M(training_data=frame, feature_names=[n for n in frame.columns if n != "y"], **kinds)
    found = [row[record] for _, row in check(ds)]
    assert found and all(value is None for value in found)


def drift_frames(names, rows=400):
    """A base and a comparison table whose number `names[0]` moves where the text `names[1]` is "b"."""
    import numpy as np
    import pandas as pd

    out = []
    for seed, shifted in ((0, False), (1, True)):
        rng = np.random.default_rng(seed)
        f = pd.DataFrame({names[0]: np.round(rng.normal(size=rows), 2), names[1]: rng.choice(["a", "b", "c"], rows),
                          "x": np.round(rng.normal(size=rows), 1)})
        if shifted:
            f.loc[f[names[1]] == "b", names[0]] += 1.5
        f["y"] = rng.integers(0, 2, rows)
        out.append(f)
    return out


@pytest.mark.parametrize("num, cat", [("a.b", "c.d"), ("a`b", "c`d")])
def test_kolmogorov_smirnov_drift_search_reads_names_spark_would_parse(spark, module_library, num, cat):
    """The drift search with the Kolmogorov-Smirnov test over columns named with a dot or a backquote finds
    the segments and values it finds over the same columns named plainly."""
    from quor_lumbrel.core import projects
    from quor_lumbrel.spark.datasets import SimpleSparkDatasetBuilder

    project = projects.open("spark awkward names ks")

    def search(names):
        frames = [spark.createDataFrame(f) for f in drift_frames(names)]
        ds = [SimpleSparkDatasetBuilder.dataset(f, label="y", cat_col=[names[1]], name=f"{names[0]} {k}")
              for k, f in enumerate(frames)]
        snap = project.snapshots.create(name=f"ks {names[0]}", dataset=ds[0], comparison_dataset=ds[1], model=None)
        segments, issues, _ = snap.scan_drift_metrics_rca(drift_measures=["kolmogorov_smirnov"],
                                                          minimum_segment_size=40)
        rules = segments.set_index("name").raw_business_rule
        plain = lambda t: t.replace(f"`{names[0].replace('`', '``')}`", "`n`").replace(
            f"`{names[1].replace('`', '``')}`", "`k`")
        found = sorted((plain(rules[i.segment]), {names[0]: "n", names[1]: "k"}.get(i.feature, i.feature),
                        repr(i.metric_value)) for i in issues.itertuples())
        return sorted(plain(r) for r in rules), found

    awkward = search([num, cat])
    assert awkward == search(["n", "k"]) and awkward[0]


@pytest.mark.parametrize("num", ["a.b", "a`b"])
@pytest.mark.parametrize("moved", [False, True], ids=["same dataset", "moved comparison"])
def test_drift_search_of_a_number_named_as_spark_would_parse_gives_the_pandas_segments(spark, module_library, num,
                                                                                       moved):
    """`scan_drift_metrics_rca(features=[name])` over a number named with a dot or a backquote, with every measure,
    against the same dataset or a moved one: the segments (rules and rows) and issues of the same search on
    pandas, psi and jensen_shannon with pandas' values, the Kolmogorov-Smirnov test with the asymptotic p-value
    of SciPy's statistic on the rows each rule selects."""
    import numpy as np
    import pandas as pd
    from quor_lumbrel.core import projects
    from quor_lumbrel.core.datasets import SimpleDatasetBuilder
    from quor_lumbrel.spark.datasets import SimpleSparkDatasetBuilder
    from scipy.stats import ks_2samp, kstwobign

    project = projects.open("spark awkward names, every measure")
    frames = []
    for seed in (0, 1):
        rng = np.random.default_rng(seed)
        f = pd.DataFrame({num: np.round(rng.normal(size=2000), 2), "k": rng.choice(["a", "b", "c", "d"], 2000),
                          "y": rng.integers(0, 2, 2000)})
        if seed:
            f.loc[f.k == "b", num] += 1.0
        frames.append(f)
    if not moved:
        frames[1] = frames[0]

    def search(make):
        ds = [make(f, k) for k, f in enumerate(frames)]
        snap = project.snapshots.create(name=f"names {num} {moved}", dataset=ds[0], model=None,
                                        comparison_dataset=ds[1] if moved else ds[0])
        segments, issues, _ = snap.scan_drift_metrics_rca(
            features=[num], drift_measures=["psi", "jensen_shannon", "kolmogorov_smirnov"])
        rules = segments.set_index("name").raw_business_rule
        return (sorted(zip(segments.raw_business_rule, segments.number_of_samples)),
                sorted((i.measure.__name__, rules[i.segment], i.measure_value) for i in issues.itertuples()))

    on_spark = search(lambda f, k: SimpleSparkDatasetBuilder.dataset(spark.createDataFrame(f), label="y",
                                                                     cat_col=["k"], name=f"spark {k}"))
    on_pandas = search(lambda f, k: SimpleDatasetBuilder.dataset(features=f, label="y", cat_col=["k"],
                                                                 name=f"pandas {k}"))
    assert on_spark[0] == on_pandas[0] and len(on_spark[0]) > 1
    histogram = lambda found: [i for i in found if i[0] != "kolmogorov_smirnov"]
    assert histogram(on_spark[1]) == histogram(on_pandas[1])
    ks = [i for i in on_spark[1] if i[0] == "kolmogorov_smirnov"]
    assert [i[:2] for i in ks] == [i[:2] for i in on_pandas[1] if i[0] == "kolmogorov_smirnov"]
    assert bool(ks) is moved
    for _, rule, value in ks:
        x, y = (f.query(rule)[num].to_numpy() if rule else f[num].to_numpy() for f in frames)
        en = np.sqrt(len(x) * len(y) / float(len(x) + len(y)))
        assert value == pytest.approx(kstwobign.sf((en + 0.12 + 0.11 / en) * ks_2samp(x, y).statistic), rel=1e-9)
