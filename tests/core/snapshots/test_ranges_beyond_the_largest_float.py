"""Numbers whose range passes the largest float (uniform over ±1.6e308, the
difference of the extremes beyond 1.8e308) in the searches and the rule
miner, against their twin times 2^-1000 (an exact scaling): every search
cuts and bins such a column as its twin, so segments, their rows and the
issues' values are the twin's; the miner refuses the column by name, as it
refuses infinities, and mines the twin."""
import hashlib
import re

import numpy as np
import pandas as pd
import pytest

from quor_lumbrel.core import projects
from quor_lumbrel.core.datasets import SimpleDatasetBuilder

ROWS = 500
TWIN = 2.0 ** -1000


@pytest.fixture(scope="module")
def project(module_library):
    return projects.open("ranges beyond the largest float")


def pair(top, seed=0, rows=ROWS):
    """500 + 500 rows: `x` uniform over ±top (the comparison's a little higher), a category `c`, a target `t`
    that follows `x` and `c`."""
    rng = np.random.default_rng(seed)

    def side(shift):
        u = np.clip(rng.uniform(-1, 1, rows) + shift, -1, 1)
        c = rng.integers(0, 3, rows)
        return pd.DataFrame({"x": u * top, "c": c, "t": ((u + 0.3 * c + rng.normal(size=rows)) > 0.3).astype(int)})

    return side(0.0), side(0.15)


def snapshot(project, top, scale, name):
    make = lambda f: SimpleDatasetBuilder.dataset(features=f.assign(x=f.x * scale), label="t", cat_col=["t", "c"],
                                                  cont_col=["x"], register_creation=False)
    base, later = pair(top)
    return project.snapshots.create(name=f"{name} {top} {scale}", dataset=make(base), comparison_dataset=make(later),
                                    model=None)


def rows_of(mask):
    return hashlib.md5(np.asarray(mask, bool).tobytes()).hexdigest()


def x_bounds(rule, scale):
    """The numbers a rule states for `x`, scaled back to the column's own magnitude."""
    number = r"(-?[0-9.]+(?:e[-+]?[0-9]+)?)"
    found = re.findall(number + r" <=? `x`", rule) + re.findall(r"`x` *[<>=!]+ *" + number, rule)
    return [float(v) / scale for v in found]


def answer(frames, scale):
    segments, issues, _ = frames
    cut = [(rows_of(m), n, tuple(x_bounds(r, scale))) for m, n, r in
           zip(segments["mask"], segments["number_of_samples"], segments["business_rule"])]
    found = sorted((s, f, m.__name__, round(v, 12)) for s, f, m, v in
                   zip(issues.segment, issues.feature, issues.measure, issues.measure_value))
    return cut, found


MEASURES = ["psi", "jensen_shannon", "kolmogorov_smirnov", None]


@pytest.mark.parametrize("top", [1.6e308, 1.79e308, 8e307], ids=["1.6e308", "1.79e308", "8e307"])
@pytest.mark.parametrize("measure", MEASURES, ids=[m or "defaults" for m in MEASURES])
def test_the_drift_search_cuts_and_bins_such_a_column_as_its_twin(project, top, measure):
    kwargs = {"drift_measures": [measure]} if measure else {}
    got, want = (answer(snapshot(project, top, scale, f"drift {measure}").scan_drift_metrics_rca(**kwargs), scale)
                 for scale in (1.0, TWIN))
    assert got == want
    cuts_of_x = [b for _, _, b in got[0] if b]
    assert cuts_of_x and all(np.isfinite(cuts_of_x[0]))


def test_the_psi_search_measures_the_root_as_the_twin_does(project):
    """The issue's table as a user has it: `x` alone beside the target."""
    answers = []
    for scale in (1.0, TWIN):
        rng = np.random.default_rng(3)
        frame = lambda shift: pd.DataFrame({"x": np.clip(rng.uniform(-1, 1, ROWS) + shift, -1, 1) * 1.6e308 * scale,
                                            "t": np.arange(ROWS) % 2})
        make = lambda f: SimpleDatasetBuilder.dataset(features=f, label="t", cat_col=["t"], cont_col=["x"],
                                                      register_creation=False)
        snap = project.snapshots.create(name=f"root {scale}", dataset=make(frame(0.0)),
                                        comparison_dataset=make(frame(0.5)), model=None)
        answers.append(answer(snap.scan_drift_metrics_rca(drift_measures=["psi"]), scale))
    assert answers[0] == answers[1]
    assert any(s == 0 and f == "x" for s, f, _, _ in answers[0][1])  # the root's drift of x is an issue


@pytest.mark.parametrize("scan", ["scan_concept_drift_metrics_rca", "scan_target_drift_metrics_rca"])
def test_the_other_drift_searches_cut_such_a_column_as_its_twin(project, scan):
    got, want = (answer(getattr(snapshot(project, 1.6e308, scale, scan), scan)(), scale) for scale in (1.0, TWIN))
    assert got == want


def test_the_rule_miner_refuses_such_a_column_by_name_and_mines_its_twin():
    from quor_lumbrel.engine.anomaly_detection.core.wrapper_classes import RuleEngine

    rng = np.random.default_rng(0)
    a = rng.choice(["x", "y"], 1000)
    frame = pd.DataFrame({"a": a, "b": rng.uniform(-1, 1, 1000) * 1.6e308, "c": np.where(a == "x", "p", "q")})
    with pytest.raises(ValueError, match="Column 'b' spans a range beyond the largest float"):
        RuleEngine(frame).generate_expectations()
    assert RuleEngine(frame.assign(b=frame.b * TWIN)).generate_expectations()
    # within the range the column is mined as it is
    assert RuleEngine(frame.assign(b=frame.b / 16)).generate_expectations()


def cells(frame):
    return [tuple(getattr(v, "__name__", repr(v)) for v in row) for row in frame.itertuples(index=False)]


@pytest.mark.parametrize("scan", ["scan_accuracy_metrics_rca", "scan_bias_metrics_rca"])
def test_the_accuracy_and_bias_searches_cut_such_a_column_as_its_twin(project, scan):
    from quor_lumbrel.core.biasparams import BiasParams
    from quor_lumbrel.core.datasets import BiasDatasetBuilder

    params = BiasParams(protected="g", privileged=1, unprivileged=0, positive_outcome_label=1,
                        negative_outcome_label=0)
    answers = []
    for scale in (1.0, TWIN):
        frame = pair(1.6e308)[0]
        rng = np.random.default_rng(5)
        frame = frame.assign(x=frame.x * scale, g=(frame.c > 0).astype(int),
                             p=np.where((frame.x > 0) & (rng.random(ROWS) < 0.5), 1 - frame.t, frame.t))
        kinds = dict(label="t", prediction="p", cat_col=["t", "c", "g"], cont_col=["x"], register_creation=False)
        if scan == "scan_bias_metrics_rca":
            made = project.snapshots.create(name=f"{scan} {scale}", model=None, bias_params=params,
                                            dataset=BiasDatasetBuilder.dataset(frame, bias_params=params, **kinds))
        else:
            made = project.snapshots.create(name=f"{scan} {scale}", model=None,
                                            dataset=SimpleDatasetBuilder.dataset(features=frame, **kinds))
        segments, issues, aggregates = getattr(made, scan)()
        cut = [(rows_of(m), n, tuple(x_bounds(r, scale))) for m, n, r in
               zip(segments["mask"], segments["number_of_samples"], segments["business_rule"])]
        answers.append((cut, cells(issues), cells(aggregates)))
    assert answers[0] == answers[1]
    assert any(b for _, _, b in answers[0][0])  # x is cut
