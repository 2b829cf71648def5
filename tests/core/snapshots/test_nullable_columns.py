"""Columns in pandas' nullable storage, as `read_parquet(dtype_backend=...)`,
`convert_dtypes()` and Arrow-backed reads give them: `Int64`, `Float64`,
`boolean`, `string`, `string[pyarrow]`, Arrow-backed numbers, flags and time
stamps, each with gaps held as pandas' NA (or NaT). With the column kinds
given, every scan and search gives on such a frame the answers of its twin:
the same values in NumPy storage, numbers as float with NaN, texts and flags
as objects with None. An object column whose gaps take other forms (pandas' NA, NaT, a
Decimal NaN, mixed with None and NaN) answers as its twin with every gap
None."""
import decimal
import textwrap

import numpy as np
import pandas as pd
import pytest

from quor_lumbrel.core import projects
from quor_lumbrel.core.biasparams import BiasParams
from quor_lumbrel.core.datasets import BiasDatasetBuilder, SimpleDatasetBuilder

ROWS = 300
BP = BiasParams(protected="g", privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)
NUMBERS = {"i": "Int64", "f": "Float64", "ia": "int64[pyarrow]", "fa": "double[pyarrow]"}
TEXTS = {"s": "string", "sa": "string[pyarrow]", "sp": "str", "b": "boolean", "ba": "bool[pyarrow]"}
CAT = ["g", "t", *TEXTS]
CONT = ["x", *NUMBERS]


def frames(seed, shift, rows=ROWS):
    """(twin, nullable): `x` normal, a protected group `g`, a target `t` that
    follows `x`, predictions `p` right on 80 % of the rows, and in both frames
    the same numbers, texts, flags and dates with about 6 % gaps; the
    nullable frame holds them in pandas' nullable and Arrow-backed dtypes."""
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({"x": rng.normal(size=rows) + shift, "g": rng.integers(0, 2, rows)})
    x["t"] = (x.x + rng.normal(size=rows) > shift).astype(int)
    x["p"] = np.where(rng.random(rows) < 0.2, 1 - x.t, x.t)
    twin, nullable = x.copy(), x.copy()
    for name, dtype in NUMBERS.items():
        if name.startswith("i"):
            v = (rng.integers(0, 10, rows) + int(3 * shift)).astype(float)
        else:
            v = rng.normal(size=rows) + shift
        v[rng.random(rows) < 0.06] = np.nan
        twin[name] = v
        nullable[name] = pd.Series(v).astype(dtype)
    for name, dtype in TEXTS.items():
        if name.startswith("b"):
            v = np.array(rng.random(rows) < 0.3 + shift / 4, dtype=object)
        else:
            v = np.array([f"v{k}" for k in rng.integers(0, 4 + int(shift), rows)], dtype=object)
        v[rng.random(rows) < 0.06] = None
        twin[name] = pd.Series(v, dtype=object)
        nullable[name] = pd.Series(v, dtype=dtype) if dtype != "bool[pyarrow]" else pd.Series(v).astype(dtype)
    dates = pd.Series(pd.Timestamp("2021-01-01") + pd.to_timedelta(rng.integers(0, 900, rows), unit="D"))
    dates[rng.random(rows) < 0.06] = pd.NaT
    twin["d"], nullable["d"] = dates, dates.astype("timestamp[ns][pyarrow]")
    return twin, nullable


def same(v):
    """A result cell as plain values: every missing value one None, numbers as floats."""
    if v is None or v is pd.NA or v is pd.NaT or (isinstance(v, float) and np.isnan(v)):
        return None
    if callable(v) and hasattr(v, "__name__"):
        return v.__name__
    if isinstance(v, (bool, np.bool_)):
        return bool(v)
    if isinstance(v, (int, float, np.integer, np.floating)):
        return float(v)
    if isinstance(v, (list, tuple, np.ndarray, pd.Series, pd.Index)):
        return [same(x) for x in v]
    if isinstance(v, (set, frozenset)):
        return sorted(map(str, v))
    if isinstance(v, dict):
        return {k: same(x) for k, x in v.items()}
    if isinstance(v, pd.DataFrame):
        return [list(v.columns)] + [[same(c) for c in row] for row in v.itertuples(index=False)]
    return v


def simple(frame):
    return SimpleDatasetBuilder.dataset(features=frame, label="t", cat_col=CAT, cont_col=CONT, prediction="p",
                                        register_creation=False)


def bias(frame):
    return BiasDatasetBuilder.dataset(frame, label="t", bias_params=BP, cat_col=CAT, cont_col=CONT, prediction="p",
                                      register_creation=False)


@pytest.fixture(scope="module")
def project(module_library):
    return projects.open("nullable columns")


@pytest.fixture(scope="module")
def tables():
    """Base and comparison frames: (twin, nullable) each."""
    return frames(0, 0.0), frames(1, 1.0)


@pytest.fixture(scope="module")
def snapshots(project, tables):
    """Per storage, a plain snapshot and a bias snapshot of the base against the moved comparison."""
    (base_twin, base_null), (later_twin, later_null) = tables
    out = {}
    for storage, base, later in (("twin", base_twin, later_twin), ("nullable", base_null, later_null)):
        out[storage] = (
            project.snapshots.create(name=f"plain {storage}", dataset=simple(base), comparison_dataset=simple(later),
                                     model=None),
            project.snapshots.create(name=f"bias {storage}", dataset=bias(base), comparison_dataset=bias(later),
                                     model=None, bias_params=BP),
        )
    return out


SCANS = {
    "scan_accuracy_metrics": {}, "scan_accuracy_metrics_rca": {}, "scan_categorical_data_metrics": {},
    "scan_concept_drift_metrics": {}, "scan_concept_drift_metrics_rca": {}, "scan_data_issues": {},
    "scan_distribution_change": {}, "scan_drift_metrics": {}, "scan_drift_metrics_rca": {},
    "scan_duplicate_rows": {}, "scan_missing_data": {}, "scan_mixed_datatypes": {}, "scan_outliers": {},
    "scan_sparsity": {}, "scan_target_drift_metrics": {}, "scan_target_drift_metrics_rca": {},
    "scan_target_leakage": {}, "scan_target_leakage_comparison": {}, "unknown_missing_categories_scan": {},
    "scan_fingerprints": {"other": None},
    "scan_drift_metrics_rca psi": {"drift_measures": ["psi", "jensen_shannon"], "minimum_segment_size": 30},
    # the bias dataset's scans
    "scan_bias_metrics": {"thresholds": {"demographic_parity": (0.0, 0.2), "equal_opportunity": (0.0, 0.2)}},
    "scan_bias_metrics_rca": {}, "scan_bias_sources": {}, "scan_demographic_leakage": {}, "scan_leakage": {},
}
ON_BIAS = {"scan_bias_metrics", "scan_bias_metrics_rca", "scan_bias_sources", "scan_demographic_leakage",
           "scan_leakage"}


@pytest.mark.parametrize("scan", SCANS)
def test_every_scan_answers_as_on_the_numpy_twin(snapshots, scan):
    method, kwargs = scan.split()[0], dict(SCANS[scan])
    answers = []
    for storage in ("twin", "nullable"):
        plain, with_groups = snapshots[storage]
        snapshot = with_groups if method in ON_BIAS else plain
        if "other" in kwargs:
            kwargs["other"] = plain
        answers.append([same(part) for part in getattr(snapshot, method)(**kwargs)])
    twin, nullable = answers
    assert nullable == twin


SEARCHES = ["scan_drift_metrics_rca", "scan_concept_drift_metrics_rca", "scan_target_drift_metrics_rca",
            "scan_accuracy_metrics_rca", "scan_bias_metrics_rca"]


@pytest.fixture(scope="module")
def arrow_snapshots(project, tables):
    """The twins read back as an Arrow-backed reader hands them over: every column, the target, predictions
    and groups too, in the dtype `convert_dtypes(dtype_backend="pyarrow")` picks."""
    (base, _), (later, _) = tables
    base, later = (f.convert_dtypes(dtype_backend="pyarrow") for f in (base, later))
    return (project.snapshots.create(name="plain arrow", dataset=simple(base), comparison_dataset=simple(later),
                                     model=None),
            project.snapshots.create(name="bias arrow", dataset=bias(base), comparison_dataset=bias(later),
                                     model=None, bias_params=BP))


@pytest.mark.parametrize("scan", SEARCHES)
def test_every_search_on_an_arrow_backed_frame_answers_as_on_the_numpy_twin(snapshots, arrow_snapshots, scan):
    pick = lambda pair: pair[1] if scan == "scan_bias_metrics_rca" else pair[0]
    twin, arrow = (pick(pair) for pair in (snapshots["twin"], arrow_snapshots))
    assert [same(part) for part in getattr(arrow, scan)()] == [same(part) for part in getattr(twin, scan)()]


def test_the_data_changes_scan_answers_as_on_the_numpy_twin(project, tables):
    (base_twin, base_null), (later_twin, later_null) = tables
    answers = []
    for name, base, later in (("twin", base_twin, later_twin), ("nullable", base_null, later_null)):
        made = [project.snapshots.create(name=f"changes {name} {k}", dataset=simple(f), model=None)
                for k, f in enumerate((base, later))]
        answers.append([same(part) for part in made[1].scan_data_changes(made[0])])
    assert answers[1] == answers[0]


@pytest.mark.parametrize("read", [
    lambda d: d.generate_data_profile().feature_profiles,
    lambda d: {c: d.get_feature_categories(c) for c in CAT if c != "t"},
    lambda d: {c: (d.median(c), d.mean(c), d.feature_min(c), d.feature_max(c)) for c in CONT},
], ids=["profile", "categories", "statistics"])
def test_dataset_profiles_and_statistics_leave_the_gaps_out(tables, read):
    twin, nullable = tables[0]
    assert same(read(simple(nullable))) == same(read(simple(twin)))


def test_a_nullable_frame_keeps_its_dtypes_in_the_dataset_and_converts_to_nullable_types(tables):
    nullable = tables[0][1]
    dataset = simple(nullable)
    assert dataset.features["i"].dtype == "Int64" and dataset.features["d"].dtype == nullable["d"].dtype
    # pandas has no nullable type of its own for Arrow time stamps: the column stays as it is
    converted = dataset.to_dataframe()
    assert converted["d"].dtype == nullable["d"].dtype and converted["i"].dtype == "Int64"
    assert converted["d"].isna().sum() == nullable["d"].isna().sum()


def test_the_rule_miner_mines_the_rules_of_the_numpy_twin(tables):
    from quor_lumbrel.engine.anomaly_detection.core.wrapper_classes import RuleEngine

    twin, nullable = (f.drop(columns=["d"]) for f in tables[0])
    mined = [[e.parameters for e in RuleEngine(dataframe=f).generate_expectations()] for f in (twin, nullable)]
    assert mined[1] == mined[0]


FIREWALL = """\
    tests:
      - name: IQRTest
      - name: ZScoreTest
      - name: MADTest
      - name: CorrelationTest
      - name: DominantTypeTest
      - name: DateRangeTest
      - name: PositiveValueTest
    interpreters:
      - {name: UnivariateThresholdInterpreter, tests: [IQRTest, ZScoreTest, MADTest]}
      - {name: CorrelationInterpreter, test: CorrelationTest}
      - {name: TypeDominanceInterpreter, test: DominantTypeTest}
      - {name: DateRangeInterpreter, test: DateRangeTest}
      - {name: NumericRangeInterpreter, test: PositiveValueTest}
    recommendations:
      analyze_correlation_results: {interpreters: [CorrelationInterpreter]}
      analyze_type_recommendations: {interpreters: [TypeDominanceInterpreter]}
      analyze_date_results: {interpreters: [DateRangeInterpreter, UnivariateThresholdInterpreter]}
      analyze_numeric_range_recommendations: {interpreters: [NumericRangeInterpreter]}
      analyze_numerical_outlier_recommendations: {interpreters: [UnivariateThresholdInterpreter]}
    """
UNIVARIATE = ["DateRangeTest", "DominantTypeTest", "TypeCheckTest", "MedianMADTest", "ZScoreTest", "IQRTest", "MADTest",
              "PositiveValueTest", "MissingValuesTest"]


@pytest.fixture(scope="module")
def firewall_config(tmp_path_factory):
    path = tmp_path_factory.mktemp("firewall") / "firewall.yaml"
    path.write_text(textwrap.dedent(FIREWALL))
    return str(path)


# What reads the types of the values: a present value keeps its own type (an
# Int64 value is an int, as pandas hands it out), where the NumPy twin holds
# a float; the type test and the recommendations made of it are checked
# against the cells' twin instead.
TYPE_READERS = {"DominantTypeTest", "analyze_type_recommendations"}


def cells(frame):
    """The cells' twin: each value as the object pandas gives for it (`apply` reads it), gaps as None."""
    return frame.astype(object).where(frame.notna(), None)


def present_types(frame):
    """pandas' own type of the present values, per column: the most frequent of `dropna().apply(type)`."""
    return {c: frame[c].dropna().apply(type).value_counts().index[0].__name__ for c in frame}


def test_the_firewall_tests_numbers_and_dates_as_their_numpy_twins(tables, firewall_config):
    from quor_lumbrel.engine.anomaly_detection.data_firewall import DataFirewall

    columns = ["x", *NUMBERS, "d"]
    twin, nullable = (f[columns] for f in tables[0])
    results = [same(DataFirewall(f, config_path=firewall_config).run_all_from_config())
               for f in (twin, nullable, cells(nullable))]
    assert {k: v for k, v in results[1].items() if k not in TYPE_READERS} == \
        {k: v for k, v in results[0].items() if k not in TYPE_READERS}
    assert {k: results[1][k] for k in TYPE_READERS} == {k: results[2][k] for k in TYPE_READERS}
    dominant = results[1]["DominantTypeTest"]["results"]
    assert {c: dominant[c]["dominant_type"] for c in columns} == present_types(nullable)
    assert [dominant[c]["dominant_type"] for c in ("i", "ia", "f", "fa")] == ["int", "int", "float", "float"]


@pytest.mark.parametrize("test", UNIVARIATE)
def test_each_column_test_reads_numbers_and_dates_as_their_numpy_twins(tables, test):
    from quor_lumbrel.engine.anomaly_detection.detectors import univariate_tests

    columns = ["x", *NUMBERS, "d"]
    twin, nullable = (f[columns] for f in tables[0])
    if test in TYPE_READERS:
        twin = cells(nullable)
    results = [same(getattr(univariate_tests, test)().run_test(f)) for f in (twin, nullable)]
    assert results[1] == results[0]


def test_the_firewall_reads_nullable_texts_and_flags(tables, firewall_config):
    """Which columns a test reads stays with the dtype (a nullable flag is a
    number column, a nullable text no object column); a flag's figures are
    those of its 0/1 numbers, and the cells' types leave the gaps out."""
    from quor_lumbrel.engine.anomaly_detection.data_firewall import DataFirewall

    twin, nullable = (f[["x", *TEXTS]] for f in tables[0])
    out = DataFirewall(nullable, config_path=firewall_config).run_all_from_config()
    numbers = twin.assign(b=pd.to_numeric(twin.b), ba=pd.to_numeric(twin.ba))[["x", "b", "ba"]]
    as_numbers = DataFirewall(numbers, config_path=firewall_config).run_all_from_config()
    for test in ("IQRTest", "ZScoreTest", "PositiveValueTest"):
        read = out[test]["results"]
        assert "b" in read   # pandas counts its nullable flags as numbers
        assert same(read) == same({c: as_numbers[test]["results"][c] for c in read})
    dominant = out["DominantTypeTest"]["results"]
    assert [dominant[c]["dominant_type"] for c in TEXTS] == ["str", "str", "str", "bool", "bool"]
    from quor_lumbrel.engine.anomaly_detection.detectors.univariate_tests import MissingValuesTest

    missing = MissingValuesTest().run_test(nullable)
    assert all(missing[c]["occurence"] == 0.0 for c in TEXTS)


# ---- the calls users met first: one column z with 5 gaps, 200 + 200 rows ------------------------

def z_pair(dtype, nullable):
    def one(seed, shift):
        rng = np.random.default_rng(seed)
        x = pd.DataFrame({"x": rng.normal(size=200) + shift, "t": rng.integers(0, 2, 200)})
        if dtype == "Int64":
            v = (rng.integers(0, 10, 200) + int(3 * shift)).astype(float)
        elif dtype == "Float64":
            v = rng.normal(size=200) + shift
        elif dtype == "boolean":
            v = np.array(rng.random(200) < 0.3 + shift / 3, dtype=object)
        else:
            v = np.array([f"v{k}" for k in rng.integers(0, 5 + int(shift), 200)], dtype=object)
        v[:5] = np.nan if v.dtype.kind == "f" else None
        x["z"] = pd.Series(v).astype(dtype) if nullable else pd.Series(v, dtype=v.dtype)
        return x
    kinds = {"cat_col": ["t", "z"]} if dtype.startswith("string") or dtype == "boolean" else {"cat_col": ["t"]}
    return [SimpleDatasetBuilder.dataset(features=one(seed, shift), label="t", register_creation=False, **kinds)
            for seed, shift in ((0, 0.0), (1, 1.0))]


@pytest.mark.parametrize("dtype, scan", [
    ("string[pyarrow]", "scan_drift_metrics_rca"), ("string[pyarrow]", "scan_concept_drift_metrics_rca"),
    ("string", "scan_drift_metrics_rca"), ("string", "scan_concept_drift_metrics_rca"),
    ("Int64", "scan_concept_drift_metrics_rca"), ("Float64", "scan_concept_drift_metrics_rca"),
    ("Int64", "scan_drift_metrics"), ("boolean", "scan_drift_metrics"),
])
def test_a_column_with_five_gaps_gives_the_issues_of_its_twin(project, dtype, scan):
    issues = []
    for nullable in (False, True):
        base, later = z_pair(dtype, nullable)
        made = project.snapshots.create(name=f"z {dtype} {scan} {nullable}", dataset=base, comparison_dataset=later,
                                        model=None)
        issues.append(same(getattr(made, scan)()[1]))
    assert issues[1] == issues[0]
    if (dtype, scan) == ("Int64", "scan_drift_metrics"):   # the Kolmogorov-Smirnov issue of z is among them
        rows = issues[1][1:]
        assert [r for r in rows if r[1] == "z" and r[3] == "kolmogorov_smirnov"]


# ---- the column reader itself ---------------------------------------------------------------------

@pytest.mark.parametrize("dtype, values, flags, want_dtype, want", [
    ("Int64", [1, None, 2], True, "float64", [1.0, None, 2.0]),
    ("Float64", [1.5, None, 2.0], True, "float64", [1.5, None, 2.0]),
    ("int64[pyarrow]", [1, None, 2], True, "float64", [1.0, None, 2.0]),
    ("double[pyarrow]", [1.5, None, 2.0], True, "float64", [1.5, None, 2.0]),
    ("boolean", [True, None, False], True, "float64", [1.0, None, 0.0]),
    ("boolean", [True, None, False], False, "object", [True, None, False]),
    ("bool[pyarrow]", [True, None, False], False, "object", [True, None, False]),
    ("string", ["a", None, "b"], True, "object", ["a", None, "b"]),
    ("string[pyarrow]", ["a", None, "b"], True, "object", ["a", None, "b"]),
])
def test_numpy_missing_reads_each_nullable_kind(dtype, values, flags, want_dtype, want):
    from quor_lumbrel import _toolkit_columns as columns

    column = pd.Series(values, dtype=dtype, name="z", index=[7, 8, 9])
    got = columns.numpy_missing(column) if flags else columns.numpy_missing_frame(column.to_frame(), False)["z"]
    assert got.dtype == want_dtype and got.name == "z" and list(got.index) == [7, 8, 9]
    assert [None if pd.isna(v) else v for v in got] == want
    assert [type(v) for v in got if not pd.isna(v)] == [type(v) for v in want if v is not None]


@pytest.mark.parametrize("values", [["b", None, "a", "b"], ["b", "c", "a", "b"]], ids=["gap", "no gap"])
@pytest.mark.parametrize("ordered", [False, True])
def test_numpy_missing_reads_an_arrow_dictionary_as_the_categorical_of_its_dictionary(values, ordered):
    import pyarrow as pa
    from quor_lumbrel import _toolkit_columns as columns

    twin = pd.Series(pd.Categorical(values, categories=["c", "b", "a", "unused"], ordered=ordered), name="z",
                     index=[4, 5, 6, 7])
    column = twin.astype(pd.ArrowDtype(pa.dictionary(pa.int8(), pa.string(), ordered=ordered)))
    for got in (columns.numpy_missing(column, False), columns.numpy_missing_frame(column.to_frame())["z"]):
        pd.testing.assert_series_equal(got, twin, check_categorical=True)
    assert columns.numpy_missing(column.array).tolist() == twin.tolist()
    frame = pd.DataFrame({"z": column, "n": pd.array([1, None, 2, 3], dtype="Int64")})
    kept = columns.numpy_missing_frame(frame)
    assert str(kept["z"].dtype) == "category" and kept["n"].dtype == "float64"


@pytest.mark.parametrize("dtype, values", [
    ("Int64", [1, None, 2]), ("UInt8", [1, None, 2]), ("int64[pyarrow]", [1, None, 2]),
    ("Float64", [1.5, None, 2.0]), ("double[pyarrow]", [1.5, None, 2.0]),
    ("boolean", [True, None, False]), ("bool[pyarrow]", [True, None, False]),
    ("string", ["a", None, "b"]), ("string[pyarrow]", ["a", None, "b"]),
])
def test_numpy_missing_cells_keeps_each_present_value_s_own_type(dtype, values):
    """For readers of types: the objects pandas' `dropna().apply(type)` sees, gaps as None."""
    from quor_lumbrel import _toolkit_columns as columns

    column = pd.Series(values, dtype=dtype, name="z", index=[7, 8, 9])
    got = columns.numpy_missing_cells(column)
    assert got.dtype == "object" and got.name == "z" and list(got.index) == [7, 8, 9]
    assert got[8] is None and [got[7], got[9]] == [values[0], values[2]]
    assert got.dropna().apply(type).tolist() == column.dropna().apply(type).tolist()
    clean = column.dropna()
    assert columns.numpy_missing_cells(clean) is clean        # without a gap: kept as it is


@pytest.mark.parametrize("flag", [0, 1, np.bool_(False), np.bool_(True), np.int64(1)])
def test_numpy_missing_takes_any_truth_value_as_its_flag(flag):
    from quor_lumbrel import _toolkit_columns as columns

    column = pd.Series([True, None, False], dtype="boolean")
    want = columns.numpy_missing(column, bool(flag))
    assert columns.numpy_missing(column, flag).dtype == want.dtype
    assert columns.numpy_missing_frame(column.to_frame(), flag)[0].dtype == want.dtype


@pytest.mark.parametrize("column", [
    pd.Series([1, 2], dtype="Int64"),                         # no gap: kept as it is
    pd.Series(["a", None], dtype="str"),                      # NaN marks its gaps already
    pd.Series(["a", None], dtype="category"),
    pd.Series([1.0, np.nan]),
    pd.Series(pd.to_datetime(["2021-01-01", None])),
], ids=["no gap", "str", "category", "float", "datetime"])
def test_numpy_missing_leaves_other_columns_as_they_are(column):
    from quor_lumbrel import _toolkit_columns as columns

    assert columns.numpy_missing(column) is column
    frame = column.to_frame("c")
    assert columns.numpy_missing_frame(frame) is frame


def test_numpy_missing_keeps_time_zones_and_leaves_the_frame_given_unchanged():
    from quor_lumbrel import _toolkit_columns as columns

    stamps = pd.Series(pd.to_datetime(["2021-01-01", None], utc=True)).astype("timestamp[ns, tz=UTC][pyarrow]")
    frame = pd.DataFrame({"when": stamps, "n": pd.array([1, None], dtype="Int64")})
    got = columns.numpy_missing_frame(frame)
    assert str(got["when"].dtype) == "datetime64[ns, UTC]" and got["when"].isna().tolist() == [False, True]
    assert got["n"].dtype == "float64"
    assert frame["n"].dtype == "Int64" and frame["when"].dtype == stamps.dtype


def test_without_kinds_given_only_numpy_numbers_are_guessed_continuous(tables):
    twin, nullable = tables[0]
    dataset = SimpleDatasetBuilder.dataset(features=nullable.drop(columns=["d"]), label="t", register_creation=False)
    assert {"i", "f", "ia", "fa"} <= set(dataset.categorical_features)
    assert "x" in dataset.continuous_features


# ---- a categorical column read back from parquet with the Arrow back end: an Arrow dictionary ------

def categorical_frames(seed, shift, folder, gaps=True, rows=ROWS):
    """(category, dictionary): `x` normal, a group `g`, a text category `c` of three values (four in the
    comparison) with about 5 % gaps, a target `t` that follows both and predictions `p`; the dictionary frame
    is the category frame written to parquet and read back with `dtype_backend="pyarrow"`."""
    rng = np.random.default_rng(seed)
    c = pd.Series(rng.choice(list("abcd")[:3 + shift], rows), dtype=object)
    if gaps:
        c[rng.random(rows) < 0.05] = None
    frame = pd.DataFrame({"x": rng.normal(size=rows) + shift, "g": rng.integers(0, 2, rows),
                          "c": c.astype("category")})
    frame["t"] = ((frame.x + (c == "a") + rng.normal(size=rows)) > shift).astype(int)
    frame["p"] = np.where(rng.random(rows) < 0.2, 1 - frame.t, frame.t)
    path = folder / f"{seed}-{gaps}.parquet"
    frame.to_parquet(path)
    read = pd.read_parquet(path, dtype_backend="pyarrow")
    assert str(read["c"].dtype).startswith("dictionary<")
    return frame, read


def categorical_datasets(frame):
    kinds = dict(label="t", cat_col=["g", "c", "t"], cont_col=["x"], prediction="p", register_creation=False)
    return (SimpleDatasetBuilder.dataset(features=frame, **kinds),
            BiasDatasetBuilder.dataset(frame, bias_params=BP, **kinds))


@pytest.fixture(scope="module")
def dictionary_snapshots(project, tmp_path_factory):
    """Per storage ("category", "dictionary") and gaps (True, False): a plain and a bias snapshot of the
    base against the comparison; under ("frames", gaps) the category frames (base, comparison)."""
    folder = tmp_path_factory.mktemp("parquet")
    out = {}
    for gaps in (True, False):
        (base_cat, base_dict), (later_cat, later_dict) = (categorical_frames(seed, shift, folder, gaps)
                                                          for seed, shift in ((0, 0), (1, 1)))
        out["frames", gaps] = base_cat, later_cat
        for storage, base, later in (("category", base_cat, later_cat), ("dictionary", base_dict, later_dict)):
            (plain, with_groups), (plain_later, groups_later) = categorical_datasets(base), categorical_datasets(later)
            out[storage, gaps] = (
                project.snapshots.create(name=f"plain {storage} {gaps}", dataset=plain,
                                         comparison_dataset=plain_later, model=None),
                project.snapshots.create(name=f"bias {storage} {gaps}", dataset=with_groups,
                                         comparison_dataset=groups_later, model=None, bias_params=BP))
    return out


@pytest.mark.parametrize("gaps", [True, False], ids=["gaps", "no gap"])
@pytest.mark.parametrize("scan", SCANS)
def test_every_scan_on_an_arrow_dictionary_answers_as_on_its_category_twin(dictionary_snapshots, scan, gaps):
    method, kwargs = scan.split()[0], dict(SCANS[scan])
    answers = []
    for storage in ("category", "dictionary"):
        plain, with_groups = dictionary_snapshots[storage, gaps]
        snapshot = with_groups if method in ON_BIAS else plain
        if "other" in kwargs:
            kwargs["other"] = dictionary_snapshots[storage, not gaps][0]
        answers.append([same(part) for part in getattr(snapshot, method)(**kwargs)])
    category, dictionary = answers
    assert dictionary == category


# ---- a flag target and predictions in nullable storage, with gaps: their object twin's answers -----

FLAG_BP = BiasParams(protected="g", privileged=1, unprivileged=0, positive_outcome_label=True,
                     negative_outcome_label=False)
FLAG_STORAGES = ["object", "boolean", "bool[pyarrow]"]
RATES = {"accuracy": (0.99, 1.0), "true_pos_rate": (0.99, 1.0), "true_neg_rate": (0.99, 1.0)}
GAPS = {"demographic_parity": (0.0, 0.01), "equal_opportunity": (0.0, 0.01)}
FLAG_SCANS = {"scan_accuracy_metrics": {"thresholds": RATES}, "scan_accuracy_metrics_rca": {},
              "scan_bias_metrics": {"thresholds": GAPS}, "scan_bias_metrics_rca": {}, "scan_bias_sources": {}}


def flag_frame(storage, gaps, rows=ROWS):
    """`x` normal, a group `g`, a flag target `t` that follows `x` and flag predictions `p` right on 80 % of
    the rows; with gaps, 12 labels and 10 predictions missing (also on the same rows), held as None in the
    object twin and as pandas' NA in the nullable ones."""
    rng = np.random.default_rng(7)
    x = rng.normal(size=rows)
    t = x + rng.normal(size=rows) > 0
    p = np.where(rng.random(rows) < 0.2, ~t, t)
    t, p = t.astype(object), p.astype(object)
    if gaps:
        t[:12] = None
        p[6:16] = None
    frame = pd.DataFrame({"x": x, "g": rng.integers(0, 2, rows), "t": t, "p": p})
    if storage != "object":
        frame["t"], frame["p"] = frame.t.astype(storage), frame.p.astype(storage)
    return frame


@pytest.fixture(scope="module")
def flag_snapshots(project):
    """Per storage and gaps: the frame, a plain snapshot and a bias snapshot of it, read with its stored
    predictions."""
    kinds = dict(label="t", prediction="p", cat_col=["g", "t"], cont_col=["x"], register_creation=False)
    out = {}
    for storage in FLAG_STORAGES:
        for gaps in (True, False):
            frame = flag_frame(storage, gaps)
            out[storage, gaps] = (
                frame,
                project.snapshots.create(name=f"flags {storage} {gaps}", model=None,
                                         dataset=SimpleDatasetBuilder.dataset(features=frame, **kinds)),
                project.snapshots.create(name=f"flag groups {storage} {gaps}", model=None, bias_params=FLAG_BP,
                                         dataset=BiasDatasetBuilder.dataset(frame, bias_params=FLAG_BP, **kinds)))
    return out


def answers_of(snapshot, method, kwargs):
    """The scan's three frames as plain values, or the error it raised."""
    try:
        return [same(part) for part in getattr(snapshot, method)(**kwargs)]
    except Exception as e:  # the object twin's own error is its answer too
        return [type(e).__name__, str(e)]


@pytest.mark.parametrize("gaps", [True, False], ids=["gaps", "no gap"])
@pytest.mark.parametrize("storage", FLAG_STORAGES[1:])
@pytest.mark.parametrize("scan", FLAG_SCANS)
def test_a_nullable_flag_target_and_predictions_answer_as_their_object_twin(flag_snapshots, scan, storage, gaps):
    pick = 2 if scan.startswith("scan_bias") else 1
    twin = answers_of(flag_snapshots["object", gaps][pick], scan, FLAG_SCANS[scan])
    assert answers_of(flag_snapshots[storage, gaps][pick], scan, FLAG_SCANS[scan]) == twin
    if not gaps or scan != "scan_bias_sources":
        assert len(twin) == 3   # a scan that runs


@pytest.mark.parametrize("gaps", [True, False], ids=["gaps", "no gap"])
@pytest.mark.parametrize("storage", FLAG_STORAGES)
def test_the_rates_of_a_flag_target_count_a_missing_label_or_prediction_as_wrong(flag_snapshots, storage, gaps):
    _, plain, _ = flag_snapshots[storage, gaps]
    issues = plain.scan_accuracy_metrics(thresholds=RATES)[1]
    got = {name.split("_below")[0]: value for name, value in zip(issues.name, issues.metric_value)}
    label, pred = (pd.Series([np.nan if pd.isna(v) else float(v) for v in column])   # missing as NaN
                   for column in (plain.dataset.target_validation, plain.dataset.prediction_validation))
    want = {"accuracy": (pred == label).mean(), "true_pos_rate": (pred[label == 1] == 1).mean(),
            "true_neg_rate": (pred[label == 0] == 0).mean()}
    assert got == pytest.approx(want, rel=1e-12)


@pytest.mark.parametrize("gaps", [True, False], ids=["gaps", "no gap"])
@pytest.mark.parametrize("storage", ["category", "dictionary"])
def test_a_dictionary_column_counts_the_categories_and_gaps_pandas_counts(dictionary_snapshots, storage, gaps):
    base, later = dictionary_snapshots["frames", gaps]
    plain = dictionary_snapshots[storage, gaps][0]
    issues = plain.scan_categorical_data_metrics(thresholds={"missing_categories": (0, 0)}, features=["c"])[1]
    new = set(later.c.cat.categories) - set(base.c.cat.categories)
    assert list(issues.metric_value) == [len(new)] == [1]
    # the fingerprint of the other snapshot's column, whose gaps differ: pandas' count, gaps and distinct values
    other_frame = dictionary_snapshots["frames", not gaps][0]
    issues = plain.scan_fingerprints(dictionary_snapshots[storage, not gaps][0])[1]
    found = {m: v for f, m, v in zip(issues.feature, issues.metric, issues.metric_value) if f == "c"}
    pandas = {"count": len(other_frame), "missing": other_frame.c.isna().sum(), "unique": other_frame.c.nunique()}
    assert "missing" in found and found == {m: pandas[m] for m in found}


@pytest.mark.parametrize("gaps", [True, False], ids=["gaps", "no gap"])
def test_the_data_changes_scan_of_a_dictionary_column_answers_as_on_its_category_twin(dictionary_snapshots, gaps):
    answers = [[same(part) for part in dictionary_snapshots[storage, gaps][0].scan_data_changes(
        dictionary_snapshots[storage, not gaps][0])] for storage in ("category", "dictionary")]
    assert answers[1] == answers[0]


# ---- gaps of text columns held as objects, in every form --------------------------------------------------
# (None, NumPy's NaN, a NaN made one by one, pandas' NA, NaT, a Decimal NaN, and mixes of them): every
# search, the fingerprints, the rule miner and the whole-data scans answer as on the twin whose gaps are all
# None.

TEXT_ROWS = 400
TEXT_CAT = ["g", "t", "s", "k"]
TEXT_CONT = ["x", "z"]

GAP_FORMS = {
    "None": [lambda: None],
    "np.nan": [lambda: np.nan],
    "NaN one by one": [lambda: float("nan")],
    "pd.NA": [lambda: pd.NA],
    "NaT": [lambda: pd.NaT],
    "Decimal NaN": [lambda: decimal.Decimal("NaN")],
    "None and NaT": [lambda: None, lambda: pd.NaT],
    "every form": [lambda: None, lambda: np.nan, lambda: float("nan"), lambda: pd.NA, lambda: pd.NaT,
                   lambda: decimal.Decimal("NaN")],
}


def gap_frame(seed, shift, forms, rows=TEXT_ROWS):
    """`x`, `z` normal, a protected group `g`, a target `t` following `x` and the text `s`, predictions `p`
    right on 80 % of the rows; texts `s` (three values, their shares moving with `shift`) and `k` (five) with
    about 5 % gaps, filled with the forms in turn."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=rows) + shift
    s = rng.choice(["a", "b", "c"], rows, p=[0.6 - shift / 3, 0.3, 0.1 + shift / 3]).astype(object)
    k = rng.choice([f"w{i}" for i in range(5)], rows).astype(object)
    t = ((x + (s == "c") + rng.normal(size=rows)) > shift).astype(int)
    f = pd.DataFrame({"x": x, "z": rng.normal(size=rows), "g": rng.integers(0, 2, rows), "t": t,
                      "p": np.where(rng.random(rows) < 0.2, 1 - t, t)})
    for name, values in (("s", s), ("k", k)):
        values = values.copy()
        for n, at in enumerate(np.flatnonzero(rng.random(rows) < 0.05)):
            values[at] = forms[n % len(forms)]()
        f[name] = pd.Series(values, dtype=object)
    return f


def texts_simple(frame):
    return SimpleDatasetBuilder.dataset(features=frame, label="t", cat_col=TEXT_CAT, cont_col=TEXT_CONT,
                                        prediction="p", register_creation=False)


def texts_bias(frame):
    return BiasDatasetBuilder.dataset(frame, label="t", bias_params=BP, cat_col=TEXT_CAT, cont_col=TEXT_CONT,
                                      prediction="p", register_creation=False)


@pytest.fixture(scope="module")
def gap_snapshots(project):
    """Per gap form, a plain and a bias snapshot of the base against the moved comparison."""
    out = {}
    for form, forms in GAP_FORMS.items():
        base, later = gap_frame(0, 0.0, forms), gap_frame(1, 0.5, forms)
        out[form] = (
            project.snapshots.create(name=f"plain texts {form}", dataset=texts_simple(base),
                                     comparison_dataset=texts_simple(later), model=None),
            project.snapshots.create(name=f"bias texts {form}", dataset=texts_bias(base),
                                     comparison_dataset=texts_bias(later), model=None, bias_params=BP))
    return out


GAP_SCANS = {
    "scan_drift_metrics_rca": {}, "scan_concept_drift_metrics_rca": {}, "scan_target_drift_metrics_rca": {},
    "scan_accuracy_metrics_rca": {}, "scan_bias_metrics_rca": {},
    "scan_drift_metrics_rca psi": {"drift_measures": ["psi", "jensen_shannon"], "minimum_segment_size": 30},
    "scan_fingerprints": {"other": None},
    "scan_drift_metrics": {}, "scan_concept_drift_metrics": {}, "scan_target_drift_metrics": {},
    "scan_accuracy_metrics": {}, "scan_categorical_data_metrics": {}, "scan_data_issues": {},
    "scan_missing_data": {}, "scan_mixed_datatypes": {}, "unknown_missing_categories_scan": {},
    "scan_bias_metrics": {"thresholds": {"demographic_parity": (0.0, 0.2), "equal_opportunity": (0.0, 0.2)}},
    "scan_bias_sources": {}, "scan_leakage": {},
}


def gap_answers(gap_snapshots, form, scan):
    method, kwargs = scan.split()[0], dict(GAP_SCANS[scan])
    plain, with_groups = gap_snapshots[form]
    if "other" in kwargs:
        kwargs["other"] = plain
    return [same(part) for part in getattr(with_groups if method in ON_BIAS else plain, method)(**kwargs)]


@pytest.mark.parametrize("form", [f for f in GAP_FORMS if f != "None"])
@pytest.mark.parametrize("scan", GAP_SCANS)
def test_every_search_and_scan_answers_as_on_the_none_twin(gap_snapshots, scan, form):
    assert gap_answers(gap_snapshots, form, scan) == gap_answers(gap_snapshots, "None", scan)


@pytest.mark.parametrize("form", [f for f in GAP_FORMS if f != "None"])
def test_the_rule_miner_mines_the_rules_of_the_none_twin(form):
    from quor_lumbrel.engine.anomaly_detection.core.wrapper_classes import RuleEngine

    frames = [gap_frame(0, 0.0, GAP_FORMS[f]) for f in ("None", form)]
    mined = [[same(e.parameters) for e in RuleEngine(dataframe=f).generate_expectations()] for f in frames]
    assert mined[1] == mined[0]


@pytest.fixture(scope="module")
def inferred_snapshots(project):
    """Per gap form, a snapshot whose column kinds the builder infers, with a flag `f` held as objects whose
    gaps take the same forms."""
    out = {}
    for form, forms in GAP_FORMS.items():
        pair = []
        for seed, shift in ((0, 0.0), (1, 0.5)):
            f = gap_frame(seed, shift, forms)
            flags = (f.x > 0).to_numpy(dtype=object)
            flags[::17] = [forms[n % len(forms)]() for n in range(len(flags[::17]))]
            pair.append(SimpleDatasetBuilder.dataset(features=f.assign(f=pd.Series(flags, dtype=object)), label="t",
                                                     prediction="p", register_creation=False))
        out[form] = project.snapshots.create(name=f"inferred {form}", dataset=pair[0], comparison_dataset=pair[1],
                                             model=None)
    return out


# pandas' NA and a NaN beside flags are read as the flags' gaps, and the flag becomes a number; a NaT or a
# Decimal NaN leaves the column as objects, as the builders read it.
FLAG_CONVERTED = ["np.nan", "NaN one by one", "pd.NA"]


@pytest.mark.parametrize("form", [f for f in GAP_FORMS if f != "None"])
@pytest.mark.parametrize("scan", ["scan_drift_metrics_rca", "scan_concept_drift_metrics_rca",
                                  "scan_accuracy_metrics_rca", "scan_fingerprints", "scan_drift_metrics"])
def test_inferred_kinds_and_a_flag_held_as_objects(inferred_snapshots, scan, form):
    def run(f):
        kwargs = {"other": inferred_snapshots[f]} if scan == "scan_fingerprints" else {}
        return [same(part) for part in getattr(inferred_snapshots[f], scan)(**kwargs)]

    got = run(form)  # no error in any form
    if form in FLAG_CONVERTED:
        assert got == run("None")
    else:  # segments, issues and aggregates, the flag read as the objects it is
        assert len(got) == 3


@pytest.mark.parametrize("form", list(GAP_FORMS))
def test_an_object_column_s_gaps_read_as_none_only_where_a_form_beyond_none_and_nan_is_there(form):
    from quor_lumbrel import _toolkit_columns as columns

    values = ["a", None, "b", np.nan, "c", 2]
    for n, at in enumerate((1, 3)):
        values[at] = GAP_FORMS[form][-n]()  # the first form and the last
    column = pd.Series(values, dtype=object, name="z", index=[5, 6, 7, 8, 9, 10])
    got = columns.numpy_missing(column)
    if form in ("None", "np.nan", "NaN one by one"):
        assert got is column  # read alike already: kept as it is
        return
    assert got.dtype == object and got.name == "z" and list(got.index) == list(column.index)
    assert list(got) == ["a", None, "b", None, "c", 2]
    assert list(column)[1:4:2] == values[1:4:2]  # the caller's column is left as it was
    frame = columns.numpy_missing_frame(pd.DataFrame({"z": column, "n": [1.0] * 6}))
    assert list(frame["z"]) == list(got) and list(columns.numpy_missing(column.to_numpy())) == list(got)
