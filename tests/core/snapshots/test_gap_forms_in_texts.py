"""Gaps in text columns held as objects in each form a missing value takes
(None, NumPy's NaN, a NaN made one by one, pandas' NA, NaT, a Decimal NaN,
and mixes of them): every search, the fingerprints, the rule miner and the
whole-data scans answer as on the twin whose gaps are all None."""
import decimal

import numpy as np
import pandas as pd
import pytest

from quor_lumbrel.core import projects
from quor_lumbrel.core.biasparams import BiasParams
from quor_lumbrel.core.datasets import BiasDatasetBuilder, SimpleDatasetBuilder

ROWS = 400
BP = BiasParams(protected="g", privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)
CAT = ["g", "t", "s", "k"]
CONT = ["x", "z"]

FORMS = {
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


def frame(seed, shift, forms, rows=ROWS):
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


def same(v):
    """A result cell as plain values: every missing value one None, numbers as floats."""
    if v is None or v is pd.NA or v is pd.NaT or (isinstance(v, float) and np.isnan(v)) or \
            (isinstance(v, decimal.Decimal) and v.is_nan()):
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
        return sorted(map(str, map(same, v)))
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
    return projects.open("gap forms in texts")


@pytest.fixture(scope="module")
def snapshots(project):
    """Per gap form, a plain and a bias snapshot of the base against the moved comparison."""
    out = {}
    for form, forms in FORMS.items():
        base, later = frame(0, 0.0, forms), frame(1, 0.5, forms)
        out[form] = (
            project.snapshots.create(name=f"plain {form}", dataset=simple(base), comparison_dataset=simple(later),
                                     model=None),
            project.snapshots.create(name=f"bias {form}", dataset=bias(base), comparison_dataset=bias(later),
                                     model=None, bias_params=BP))
    return out


SCANS = {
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
ON_BIAS = {"scan_bias_metrics", "scan_bias_metrics_rca", "scan_bias_sources", "scan_leakage"}


def answers_of(snapshots, form, scan):
    method, kwargs = scan.split()[0], dict(SCANS[scan])
    plain, with_groups = snapshots[form]
    if "other" in kwargs:
        kwargs["other"] = plain
    return [same(part) for part in getattr(with_groups if method in ON_BIAS else plain, method)(**kwargs)]


@pytest.mark.parametrize("form", [f for f in FORMS if f != "None"])
@pytest.mark.parametrize("scan", SCANS)
def test_every_search_and_scan_answers_as_on_the_none_twin(snapshots, scan, form):
    assert answers_of(snapshots, form, scan) == answers_of(snapshots, "None", scan)


@pytest.mark.parametrize("form", [f for f in FORMS if f != "None"])
def test_the_rule_miner_mines_the_rules_of_the_none_twin(form):
    from quor_lumbrel.engine.anomaly_detection.core.wrapper_classes import RuleEngine

    mined = [[same(e.parameters) for e in RuleEngine(dataframe=frame(0, 0.0, FORMS[f])).generate_expectations()]
             for f in ("None", form)]
    assert mined[1] == mined[0]


@pytest.fixture(scope="module")
def inferred(project):
    """Per gap form, a snapshot whose column kinds the builder infers, with a flag `f` held as objects whose
    gaps take the same forms."""
    out = {}
    for form, forms in FORMS.items():
        pair = []
        for seed, shift in ((0, 0.0), (1, 0.5)):
            f = frame(seed, shift, forms)
            flags = (f.x > 0).to_numpy(dtype=object)
            flags[::17] = [forms[n % len(forms)]() for n in range(len(flags[::17]))]
            pair.append(SimpleDatasetBuilder.dataset(features=f.assign(f=pd.Series(flags, dtype=object)), label="t",
                                                     prediction="p", register_creation=False))
        out[form] = project.snapshots.create(name=f"inferred {form}", dataset=pair[0], comparison_dataset=pair[1],
                                             model=None)
    return out


# pandas' NA and a NaN beside flags are read as the flags' gaps, and the flag becomes a number; a NaT or a
# Decimal NaN leaves the column as objects, as the builders read it.
CONVERTED = ["np.nan", "NaN one by one", "pd.NA"]


@pytest.mark.parametrize("form", [f for f in FORMS if f != "None"])
@pytest.mark.parametrize("scan", ["scan_drift_metrics_rca", "scan_concept_drift_metrics_rca", "scan_accuracy_metrics_rca",
                                  "scan_fingerprints", "scan_drift_metrics"])
def test_inferred_kinds_and_a_flag_held_as_objects(inferred, scan, form):
    def run(f):
        kwargs = {"other": inferred[f]} if scan == "scan_fingerprints" else {}
        return [same(part) for part in getattr(inferred[f], scan)(**kwargs)]

    got = run(form)  # no error in any form
    if form in CONVERTED:
        assert got == run("None")
    else:  # segments, issues and aggregates, the flag read as the objects it is
        assert len(got) == 3


@pytest.mark.parametrize("form", list(FORMS))
def test_an_object_column_s_gaps_read_as_none_only_where_a_form_beyond_none_and_nan_is_there(form):
    from quor_lumbrel import _toolkit_columns as columns

    values = ["a", None, "b", np.nan, "c", 2]
    for n, at in enumerate((1, 3)):
        values[at] = FORMS[form][-n]()  # the first form and the last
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
