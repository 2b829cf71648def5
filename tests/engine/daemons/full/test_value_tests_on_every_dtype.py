"""The data tests that read values (missing data, outliers, z-scores, sparsity, distribution change), run
through the daemon over real sockets on pandas' nullable columns (`convert_dtypes()`: Float64 and Int64) and on
Arrow columns (float64[pyarrow], int64[pyarrow]): each gives the answer of its NumPy twin, and the outlier tests
find what pandas finds. The type checks are not among them: they read dtypes.

A test is recommended for a frame the lineage starts or ends with, so each script makes its twins from one
NumPy frame and derives nothing from them but what it tests."""
import json
import textwrap

import numpy as np
import pytest

pytest.importorskip("pyarrow")

# Two numbers with 3 planted outliers each, and a frame with gaps (NaN, an infinity each way) and a column of
# mostly zeros.
HEAD = textwrap.dedent("""\
    import numpy as np
    import pandas as pd
    rng = np.random.default_rng(0)
    x = rng.normal(size=200)
    n = rng.integers(0, 10, size=200)
    x[[3, 50, 120]] = [40.0, -35.0, 50.0]
    n[[7, 60, 130]] = [500, 600, -400]
    base = pd.DataFrame({"x": x, "n": n})
    gappy_x = np.where(rng.random(200) < 0.3, np.nan, x)
    gappy_x[[11, 12]] = [np.inf, -np.inf]
    gappy_n = np.where(rng.random(200) < 0.3, np.nan, n)
    holes = pd.DataFrame({"x": gappy_x, "n": gappy_n, "z": (rng.random(200) < 0.05).astype(int)})
""")
SCRIPTS = {
    # The issue of the planted outliers as the user meets it: the tests recommended on `base.convert_dtypes()`.
    "values": HEAD + textwrap.dedent("""\
        base_nullable = base.convert_dtypes()
        base_arrow = base.astype({"x": "float64[pyarrow]", "n": "int64[pyarrow]"})
        holes_nullable = holes.convert_dtypes()
        holes_arrow = holes.convert_dtypes(dtype_backend="pyarrow")
    """),
    # Distribution change: each twin moved, and compared with the frame it was moved from.
    "moved": HEAD + textwrap.dedent("""\
        base_nullable = base.convert_dtypes()
        base_arrow = base.astype({"x": "float64[pyarrow]", "n": "int64[pyarrow]"})
        holes_nullable = holes.convert_dtypes()
        holes_arrow = holes.convert_dtypes(dtype_backend="pyarrow")
        moved = base.assign(x=base.x * 2 + 1)
        moved_nullable = base_nullable.assign(x=base_nullable.x * 2 + 1)
        moved_arrow = base_arrow.assign(x=base_arrow.x * 2 + 1)
        moved_holes = holes.assign(n=holes.n - 4)
        moved_holes_nullable = holes_nullable.assign(n=holes_nullable.n - 4)
        moved_holes_arrow = holes_arrow.assign(n=holes_arrow.n - 4)
    """),
}
VALUE_TESTS = {"scan_missing_data", "scan_outliers", "anomaly_outliers", "scan_sparsity", "z_score",
               "scan_distribution_change"}
# Thresholds the planted gaps and zeros pass, so that the shares are reported.
SETTINGS = {"scan_missing_data": {"threshold": 0.2}, "scan_sparsity": {"threshold": 0.3}}
DTYPES = ("nullable", "arrow")
# (script, the NumPy twin, the value tests recommended on it and on each of its twins)
ONE_FRAME = {"scan_missing_data", "scan_outliers", "scan_sparsity", "z_score"}
FRAMES = [("values", "base", ONE_FRAME), ("values", "holes", ONE_FRAME),
          ("moved", "moved", ONE_FRAME | {"scan_distribution_change"}),
          ("moved", "moved_holes", ONE_FRAME | {"scan_distribution_change"})]


def numpy_twin(name):
    for dtype in DTYPES:
        if name.endswith("_" + dtype):
            return name[:-len(dtype) - 1]
    return name


def names_of(rec, parameter):
    meta = rec["content"]["metadata"]["parameters"].get(parameter)
    return tuple(meta["names"]) if meta else ()


@pytest.fixture(scope="module")
def runs(shared_daemon, tmp_path_factory):
    """Every value test recommended in each script, run once: (script, alias, tested frame, compared frame) ->
    (issues, issue summary), with the frames' names as the script holds them."""
    folder = tmp_path_factory.mktemp("value_tests")
    out = {}
    for script, text in SCRIPTS.items():
        path = folder / f"{script}.py"
        path.write_text(text)
        replies = shared_daemon.request({"action": "scan", "path": {"file": str(path), "workspace": str(folder)}},
                                        timeout=180)
        assert replies[-1]["type"] == "recommendations", replies[-1]
        for rec in replies[-1]["result"]:
            alias = rec["content"]["alias"]
            if alias not in VALUE_TESTS:
                continue
            config = json.loads(json.dumps(rec["content"]))
            config["parameters"].update(SETTINGS.get(alias, {}))
            [reply] = shared_daemon.request({"action": "test", "test_id": rec["test_id"], "path": str(path),
                                             "line_no": rec["line_no"], "test_config": config}, timeout=180)
            assert reply["type"] == "test_result", reply
            result = reply["result"]["result"]
            [tested] = names_of(rec, "dataset")
            compared = names_of(rec, "comparison_dataset")
            out[(script, alias, tested, compared[0] if compared else None)] = (
                result["issues"], [(s["features"], s["issues_found"]) for s in result["issue_summary"]])
    return out


def of_frame(runs, script, frame):
    """alias -> (issues, summary) of the tests run on `frame`, each compared frame named by its NumPy twin."""
    return {(alias, numpy_twin(compared) if compared else None): answer
            for (s, alias, tested, compared), answer in runs.items() if s == script and tested == frame}


def rows(issues):
    """The issues in one order; compared as values, so that 500 (an Int64 column's) is 500.0 (a float64's)."""
    return sorted(issues, key=lambda i: (i["name"], str(i["feature"])))


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("script, frame, expected", FRAMES, ids=[f[1] for f in FRAMES])
def test_a_twin_gets_the_answers_of_its_numpy_twin(runs, script, frame, expected, dtype):
    numpy_answers = of_frame(runs, script, frame)
    twin_answers = of_frame(runs, script, f"{frame}_{dtype}")
    assert {alias for alias, _ in numpy_answers} == expected
    # A twin made from its NumPy twin is also compared with it: the same values, no change.
    made_from_it = ("scan_distribution_change", frame)
    if made_from_it in twin_answers:
        assert twin_answers.pop(made_from_it)[0] == []
    assert twin_answers.keys() == numpy_answers.keys()
    for key, (issues, summary) in numpy_answers.items():
        twin_issues, twin_summary = twin_answers[key]
        assert rows(twin_issues) == rows(issues), key
        assert sorted(twin_summary, key=json.dumps) == sorted(summary, key=json.dumps), key


def script_frames(script):
    ns = {}
    exec(compile(SCRIPTS[script], script, "exec"), ns)
    return ns


def outliers(column, sample):
    """pandas' count of |z| > 3 (sample or population spread) over the finite values; an infinity counts too."""
    values = column.astype(float)
    finite = values[np.isfinite(values)]
    z = (finite - finite.mean()).abs() / finite.std(ddof=1 if sample else 0)
    return finite[z > 3], int(np.isinf(values).sum())


@pytest.mark.parametrize("frame", ["base", "base_nullable", "base_arrow", "holes", "holes_nullable", "holes_arrow"])
def test_the_outlier_tests_find_what_pandas_finds(runs, frame):
    data = script_frames("values")[frame]
    answers = of_frame(runs, "values", frame)
    # the outliers scan: population spread over the finite values, every infinity an outlier
    counts = {i["feature"]: i["measure_value"] for i in answers[("scan_outliers", None)][0]}
    expected = {}
    for column in data.columns:
        found, infinite = outliers(data[column], sample=False)
        if len(found) + infinite:
            expected[column] = len(found) + infinite
    assert counts == expected
    if frame.startswith("base"):
        assert counts == {"x": 3, "n": 3}
        # the z-score test: pandas' sample spread, the outlying values in row order
        values = {i["feature"]: i["value"] for i in answers[("z_score", None)][0]}
        assert values == {c: outliers(data[c], sample=True)[0].tolist() for c in ("x", "n")}
        assert values["n"] == [500, 600, -400]


@pytest.mark.parametrize("frame", ["holes", "holes_nullable", "holes_arrow"])
def test_missing_data_and_sparsity_count_the_missing_and_zero_cells(runs, frame):
    data = script_frames("values")[frame]
    answers = of_frame(runs, "values", frame)
    empty = data.isna() | (data == 0).fillna(False)
    shares = {i["feature"]: i["measure_value"] for i in answers[("scan_missing_data", None)][0]}
    assert shares == pytest.approx({c: float(empty[c].mean()) for c in data.columns if empty[c].mean() > 0.2})
    [sparsity] = answers[("scan_sparsity", None)][0]
    assert sparsity["measure_value"] == pytest.approx(float(empty.to_numpy().mean()))
