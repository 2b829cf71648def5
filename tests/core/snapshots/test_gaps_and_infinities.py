"""Missing values and infinities in the scans beside the searches, each table
against its oracle and its clean twin.

- Leakage and bias-source measures: a row with a gap on either side (and,
  for Pearson's and the point-biserial measure, an infinity) is left out
  before measuring, so a leak with two gaps is found with SciPy's value on
  the pairs with both values; the measures called on their own keep NaN.
- psi and Jensen-Shannon read -inf and +inf as the smallest and largest
  finite value of the two samples together: the value is that of the
  samples with each infinity so replaced, in the whole-data scan (its
  breakpoints too); two samples without a finite value give no value.
- A column that no measure of a search can read is logged and left out of
  the search, which goes on with the others.
"""
import logging

import numpy as np
import pandas as pd
import pytest
from scipy.stats import pearsonr, spearmanr

from quor_lumbrel.core import measures as M
from quor_lumbrel.core import projects
from quor_lumbrel.core.biasparams import BiasParams
from quor_lumbrel.core.datasets import BiasDatasetBuilder, SimpleDatasetBuilder
from quor_lumbrel.core.datasets.utils import calculate_histogram_bin_breakpoints

ROWS = 2000
BP = BiasParams(protected="g", privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)


@pytest.fixture(scope="module")
def project(module_library):
    return projects.open("gaps and infinities")


def spoiled(values, spoil, rng):
    """The leak as the issue has it: clean, with its first two values missing, or with 2 % +inf."""
    values = values.copy()
    if spoil == "two gaps":
        values[:2] = np.nan
    elif spoil == "+inf":
        values[rng.random(len(values)) < 0.02] = np.inf
    return values


def leak_frame(spoil, seed=0):
    """`y` 0/1, `leak` = 3 y + noise (r about 0.83 with y), a protected `g` that `gleak` gives away, noise `z`."""
    rng = np.random.default_rng(seed)
    y = rng.integers(0, 2, ROWS)
    g = rng.integers(0, 2, ROWS)
    frame = pd.DataFrame({"leak": spoiled(3 * y + rng.normal(size=ROWS), spoil, rng),
                          "gleak": spoiled(3 * g + rng.normal(size=ROWS), spoil, rng),
                          "z": rng.normal(size=ROWS), "g": g, "y": y})
    return frame


def oracle(first, second, finite=True):
    """SciPy's Pearson coefficient on the pairs where both values are there (and finite)."""
    a, b = np.asarray(first, dtype=float), np.asarray(second, dtype=float)
    keep = np.isfinite(a) & np.isfinite(b) if finite else ~(np.isnan(a) | np.isnan(b))
    return pearsonr(a[keep], b[keep]).statistic


SPOILS = ["clean", "two gaps", "+inf"]


@pytest.mark.parametrize("spoil", SPOILS)
def test_the_measures_called_on_their_own_keep_nan_for_a_gap(spoil):
    frame = leak_frame(spoil)
    y, leak = frame.y.to_numpy(), frame.leak.to_numpy()
    for measure in (M.pearsons, M.pointbiserial):
        value = measure(y, leak).value
        if spoil == "clean":
            assert value == pytest.approx(oracle(y, leak), rel=1e-12)
        else:
            assert np.isnan(value)


@pytest.mark.parametrize("spoil", SPOILS)
def test_a_leak_with_gaps_or_infinities_is_found_by_the_target_leakage_scan(project, spoil):
    frame = leak_frame(spoil)
    data = SimpleDatasetBuilder.dataset(features=frame.drop(columns=["g", "gleak"]), label="y", cat_col=["y"],
                                        cont_col=["leak", "z"], register_creation=False)
    snapshot = project.snapshots.create(name=f"target {spoil}", dataset=data, model=None)
    _, issues, _ = snapshot.scan_target_leakage(leakage_threshold=0.5)
    assert list(issues.feature) == ["leak"]
    training = data.features_training
    want = oracle(data.target_training, training["leak"])
    assert issues.measure_value.iloc[0] == pytest.approx(want, rel=1e-9)
    assert want > 0.8


def bias_snapshot(project, spoil, name):
    frame = leak_frame(spoil)
    data = BiasDatasetBuilder.dataset(frame, label="y", bias_params=BP, cat_col=["g", "y"],
                                      cont_col=["leak", "gleak", "z"], register_creation=False)
    return project.snapshots.create(name=f"{name} {spoil}", dataset=data, model=None, bias_params=BP), data


def complete_pairs_value(issues, name, feature, first, second):
    """The issue's value, and the measure it names on the pairs with both values (finite ones for Pearson's
    measures), the two-valued column first."""
    [(measure, value)] = [(m, v) for n, f, m, v in zip(issues.name, issues.feature, issues.measure,
                                                       issues.measure_value) if (n, f) == (name, feature)]
    first, second = np.asarray(first), np.asarray(second, dtype=float)
    present = ~np.isnan(second)
    if measure in (M.pearsons, M.pointbiserial, np.corrcoef):
        present &= np.isfinite(second)
    if measure is np.corrcoef:  # the fixed-metric steps read its [0][1]
        return value, np.corrcoef(first[present], second[present])[0][1]
    return value, measure(first[present], second[present]).value


@pytest.mark.parametrize("spoil", SPOILS)
def test_leaks_with_gaps_or_infinities_are_found_by_the_demographic_and_combined_leakage_scans(project, spoil):
    snapshot, data = bias_snapshot(project, spoil, "leakage")
    training = data.features_training
    _, issues, _ = snapshot.scan_demographic_leakage(leakage_threshold=0.5)
    assert list(issues.feature) == ["gleak"]
    got, want = complete_pairs_value(issues, "demographic_leakage_issue", "gleak", data.protected_training,
                                     training["gleak"])
    assert got == pytest.approx(want, rel=1e-9) and abs(got) > 0.8
    _, issues, _ = snapshot.scan_leakage(leakage_threshold=0.5)
    assert set(zip(issues.name, issues.feature)) >= {("target_leakage_issue", "leak"),
                                                     ("demographic_leakage_issue", "gleak")}
    got, want = complete_pairs_value(issues, "target_leakage_issue", "leak", data.target_training, training["leak"])
    assert got == pytest.approx(want, rel=1e-9) and abs(got) > 0.8


@pytest.mark.parametrize("spoil", SPOILS)
def test_a_proxy_with_gaps_or_infinities_is_found_by_the_bias_source_scan(project, spoil):
    snapshot, data = bias_snapshot(project, spoil, "sources")
    _, issues, _ = snapshot.scan_bias_sources(nr_groups=1)
    proxies = issues[issues.name == "proxy_issue"]
    assert "gleak" in set(proxies.feature)
    # every proxy value of the whole part is the coefficient of the pairs present
    training = data.features_training
    whole = oracle(data.protected_training, training["gleak"])
    assert any(v == pytest.approx(whole, rel=1e-9) for v in proxies[proxies.feature == "gleak"].measure_value)


# Every measure the leakage steps choose, on a table with gaps in both columns (and an infinity in the
# numeric one): the value is that measure's on the complete pairs, and for Pearson's measures SciPy's.
GAPS = {"numbers": lambda rng, n: np.where(rng.random(n) < 0.05, np.nan, rng.normal(size=n)),
        "texts": lambda rng, n: np.where(rng.random(n) < 0.05, None, rng.choice(["a", "b", "c"], n)).astype(object)}


@pytest.mark.parametrize("measure, finite", [(M.pearsons, True), (M.pointbiserial, True), (M.spearmans, False),
                                             (M.rankbiserial, False), (M.cramersv, False)])
@pytest.mark.parametrize("spoil", ["clean", "gaps"])
def test_each_measure_of_the_leakage_step_is_that_of_the_complete_pairs(measure, finite, spoil):
    from quor_lumbrel.core.pipelines.pipeline_steps import TargetCustomMetricLeakageStep
    from quor_lumbrel.core.pipelines.pipeline import Pipeline

    rng = np.random.default_rng(4)
    n = 1500
    y = rng.integers(0, 2, n)
    if measure is M.cramersv:
        feature = np.where(y == 1, "p", rng.choice(["p", "q"], n)).astype(object)
    else:
        feature = 2 * y + rng.normal(size=n)
    labels = y.astype(float)
    if spoil == "gaps":
        if measure is M.cramersv:
            feature[rng.random(n) < 0.05] = None
        else:
            feature[rng.random(n) < 0.05] = np.nan
            feature[rng.random(n) < 0.01] = np.inf
        labels[rng.random(n) < 0.03] = np.nan
    frame = pd.DataFrame({"f": feature, "y": labels})
    categorical = ["f", "y"] if measure is M.cramersv else ["y"]
    data = SimpleDatasetBuilder.dataset(features=frame, label="y", cat_col=categorical,
                                        cont_col=[] if measure is M.cramersv else ["f"], register_creation=False)
    step = TargetCustomMetricLeakageStep(cont_cont_measure=measure, cat_cat_measure=measure, cat_cont_measure=measure,
                                         binary_cont_measure=measure, issue_threshold=0.3, group_threshold=10)
    pipeline = Pipeline(steps=[step])
    pipeline.store.dataset = data
    pipeline.store.segment_masks = {"all": np.ones(data.number_of_training_samples, dtype=bool)}
    pipeline.run()
    [row] = pipeline.store.target_leakage_data
    first, second = data.target_training.to_numpy(), data.features_training["f"].to_numpy()
    if measure is M.cramersv or measure is M.rankbiserial:
        first, second = (second, first) if measure is M.cramersv else (first, second)
    present = ~(pd.isna(first) | pd.isna(second))
    if finite:
        present &= np.isfinite(np.asarray(second, dtype=float))
    want = measure(first[present], second[present]).value
    assert row.issue_measure_value == pytest.approx(want, rel=1e-12)
    if measure is M.spearmans:
        assert want == pytest.approx(spearmanr(first[present], second[present].astype(float)).statistic, rel=1e-12)
    if finite:
        assert want == pytest.approx(oracle(first, second), rel=1e-12)


# ---- psi and Jensen-Shannon with infinities ------------------------------------------------------------------

def clipped(a, b):
    """Both samples with -inf and +inf replaced by their smallest and largest finite value together."""
    both = np.concatenate([a, b])
    finite = both[np.isfinite(both)]
    return np.clip(a, finite.min(), finite.max()), np.clip(b, finite.min(), finite.max())


def numpy_shares(a, b):
    """The shares of both samples over Sturges' equal-width bins of their range, as NumPy bins them."""
    both = np.concatenate([a, b])
    bins = max(10, int(np.rint(1 + 3.322 * np.log10(len(both)))))
    edges = np.linspace(both.min(), both.max(), bins + 1)
    return np.histogram(a, edges)[0] / len(a), np.histogram(b, edges)[0] / len(b)


def numpy_psi(e, a):
    e, a = np.where(e == 0, 1e-4, e), np.where(a == 0, 1e-4, a)
    return float(np.sum((e - a) * np.log(e / a)))


def two_samples(sign, share=0.05, seed=0):
    rng = np.random.default_rng(seed)
    a, b = rng.normal(size=ROWS), rng.normal(size=ROWS) + 0.5
    if sign:
        b[rng.random(ROWS) < share] = sign * np.inf
    return a, b


@pytest.mark.parametrize("sign", [0, 1, -1], ids=["clean", "+inf", "-inf"])
@pytest.mark.parametrize("boxed", [False, True], ids=["floats", "objects"])
def test_psi_and_jensen_shannon_read_infinities_as_the_finite_extremes(sign, boxed):
    from scipy.spatial.distance import jensenshannon

    a, b = two_samples(sign)
    ca, cb = clipped(a, b)
    e, s = numpy_shares(ca, cb)
    given = (a.astype(object), b.astype(object)) if boxed else (a, b)
    assert M.psi(*given).value == pytest.approx(numpy_psi(e, s), rel=1e-9)
    assert M.jensen_shannon(*given).value == pytest.approx(jensenshannon(e, s), rel=1e-9)
    assert M.psi(*given).value == M.psi(ca, cb).value
    assert M.jensen_shannon(*given).value == M.jensen_shannon(ca, cb).value


def test_two_samples_without_a_finite_value_give_no_value():
    plus, minus = np.full(50, np.inf), np.full(50, -np.inf)
    for measure in (M.psi, M.jensen_shannon):
        assert measure(plus, minus).value is None
        assert measure(np.r_[plus, np.nan], np.r_[np.nan, minus]).value is None
    # one finite value among them bins everything on the single point: no drift
    assert M.psi(np.r_[plus, 1.0], minus).value == 0.0


def drift_pair(spoil, seed=0):
    """Base and comparison frames: `x` normal (+0.5 later), `w` normal; in the spoiled twin 5 % of the later
    `x` are +inf (-inf in a few base rows too)."""
    rng = np.random.default_rng(seed)
    base = pd.DataFrame({"x": rng.normal(size=ROWS), "w": rng.normal(size=ROWS), "t": rng.integers(0, 2, ROWS)})
    later = pd.DataFrame({"x": rng.normal(size=ROWS) + 0.5, "w": rng.normal(size=ROWS),
                          "t": rng.integers(0, 2, ROWS)})
    if spoil:
        later.loc[rng.random(ROWS) < 0.05, "x"] = np.inf
        base.loc[rng.random(ROWS) < 0.01, "x"] = -np.inf
    return base, later


def simple(frame):
    return SimpleDatasetBuilder.dataset(features=frame, label="t", cat_col=["t"], cont_col=["x", "w"],
                                        register_creation=False)


def clipped_pair(base, later):
    cx, cy = clipped(base.x.to_numpy(), later.x.to_numpy())
    return base.assign(x=cx), later.assign(x=cy)


def test_the_breakpoints_read_infinities_as_the_finite_extremes():
    base, later = drift_pair(True)
    got = calculate_histogram_bin_breakpoints(simple(base), simple(later), "x")
    want = calculate_histogram_bin_breakpoints(*(simple(f) for f in clipped_pair(base, later)), "x")
    np.testing.assert_array_equal(got, want)
    clean = drift_pair(False)
    np.testing.assert_array_equal(calculate_histogram_bin_breakpoints(*(simple(f) for f in clean), "w"),
                                  calculate_histogram_bin_breakpoints(simple(base), simple(later), "w"))


@pytest.mark.parametrize("spoil", [False, True], ids=["clean", "infinities"])
def test_the_drift_scan_measures_a_number_with_infinities_as_its_clipped_twin(project, spoil):
    base, later = drift_pair(spoil)
    answers = []
    for name, pair in (("as given", (base, later)), ("clipped", clipped_pair(base, later))):
        snapshot = project.snapshots.create(name=f"drift {spoil} {name}", dataset=simple(pair[0]),
                                            comparison_dataset=simple(pair[1]), model=None)
        _, issues, _ = snapshot.scan_drift_metrics()
        answers.append({(f, m.__name__): v for f, m, v in zip(issues.feature, issues.measure, issues.measure_value)})
    given, twin = answers
    for measure in ("psi", "jensen_shannon"):
        assert given["x", measure] == twin["x", measure]
    assert {f for f, _ in given} == {"x"}
    # the clean twin's psi is NumPy's over the scan's breakpoints
    if not spoil:
        edges = calculate_histogram_bin_breakpoints(simple(base), simple(later), "x")
        e = np.histogram(base.x, edges)[0] / ROWS
        a = np.histogram(later.x, edges)[0] / ROWS
        assert given["x", "psi"] == pytest.approx(numpy_psi(e, a), rel=1e-9)


# ---- a column no measure of a search can read ------------------------------------------------------------------

def concept_pair(with_only):
    """1,000 + 1,000 rows: `x` normal (+0.5 later) and the target following it, a category `c`; `only` normal
    in the base and +inf on every comparison row."""
    rng = np.random.default_rng(0)
    n = 1000

    def frame(shift, infinite):
        x = rng.normal(size=n) + shift
        f = pd.DataFrame({"x": x, "c": rng.integers(0, 3, n), "t": (x + rng.normal(size=n) > 0).astype(int)})
        if with_only:
            f["only"] = np.full(n, np.inf) if infinite else rng.normal(size=n)
        return f

    return frame(0.0, False), frame(0.5, True)


def concept_snapshot(project, with_only):
    cont = ["x", "only"] if with_only else ["x"]
    make = lambda f: SimpleDatasetBuilder.dataset(features=f, label="t", cat_col=["t", "c"], cont_col=cont,
                                                  register_creation=False)
    base, later = concept_pair(with_only)
    return project.snapshots.create(name=f"concept {with_only}", dataset=make(base),
                                    comparison_dataset=make(later), model=None)


def answer(frames):
    segments, issues, aggregates = frames
    return (sorted(zip(issues.name, issues.feature, issues.measure_value.round(12))),
            sorted(zip(aggregates.name, aggregates.issues_found, aggregates.total_issues_tested)))


@pytest.mark.parametrize("with_only", [False, True], ids=["without only", "with only"])
def test_a_column_no_measure_can_read_is_logged_and_left_out_of_the_concept_drift_search(project, with_only,
                                                                                           caplog):
    snapshot = concept_snapshot(project, with_only)
    with caplog.at_level(logging.WARNING):
        frames = snapshot.scan_concept_drift_metrics_rca()
    issues = frames[1]
    assert "only" not in set(issues.feature) and {"x", "c"} <= set(issues.feature)
    said = [r.getMessage() for r in caplog.records if "'only' not searched" in r.getMessage()]
    assert len(said) == (3 if with_only else 0)  # once per measure
    # the search goes on exactly as if the column had not been asked for
    assert answer(frames) == answer(snapshot.scan_concept_drift_metrics_rca(features=["x", "c"]))


# ---- every form of a missing value is one category -------------------------------------------------------------

def text_pair(seed=3, rows=400):
    """Base and comparison texts of 400 rows (a, b, c; c grows later), 10 % of each side's rows a gap, and the
    gap positions."""
    rng = np.random.default_rng(seed)
    base = rng.choice(["a", "b", "c"], rows, p=[0.6, 0.3, 0.1]).astype(object)
    later = rng.choice(["a", "b", "c"], rows, p=[0.3, 0.3, 0.4]).astype(object)
    return (base, np.flatnonzero(rng.random(rows) < 0.1)), (later, np.flatnonzero(rng.random(rows) < 0.1))


def with_gaps(values, gaps, forms, dtype):
    """The texts with their gaps filled by the given missing forms in turn, as a column of `dtype`."""
    values = values.copy()
    for k, at in enumerate(gaps):
        values[at] = forms[k % len(forms)]()
    column = pd.Series(values, dtype=object)
    return column if dtype is object else column.astype(dtype)


NAN_ONE_BY_ONE = lambda: float("nan")  # a new NaN object each time, as arithmetic, json or pickle give them
GAP_FORMS = {
    "None and np.nan": ([lambda: None, lambda: np.nan], object),
    "None": ([lambda: None], object),
    "np.nan": ([lambda: np.nan], object),
    "NaN one by one": ([NAN_ONE_BY_ONE], object),
    "None, NaN, NA, NaT": ([lambda: None, NAN_ONE_BY_ONE, lambda: pd.NA, lambda: pd.NaT], object),
    "string NA": ([lambda: None], "string"),
    "Arrow string NA": ([lambda: None], "string[pyarrow]"),
    "category": ([lambda: None, lambda: np.nan], "category"),
}


def category_shares(a, b):
    """NumPy's shares of the categories of both samples, every missing value counted as one category."""
    key = lambda v: "<missing>" if pd.isna(v) else v
    ka, kb = np.array([key(v) for v in a], dtype=object), np.array([key(v) for v in b], dtype=object)
    levels = sorted(set(ka) | set(kb))
    return (np.array([np.mean(ka == c) for c in levels]), np.array([np.mean(kb == c) for c in levels]))


@pytest.mark.parametrize("form", list(GAP_FORMS))
def test_psi_and_jensen_shannon_of_a_text_count_every_form_of_a_gap_as_one_category(project, form):
    from scipy.spatial.distance import jensenshannon

    forms, dtype = GAP_FORMS[form]
    (base, base_gaps), (later, later_gaps) = text_pair()
    a, b = with_gaps(base, base_gaps, forms, dtype), with_gaps(later, later_gaps, forms, dtype)
    t = np.arange(len(base)) % 2
    make = lambda s: SimpleDatasetBuilder.dataset(features=pd.DataFrame({"s": s, "t": t}), label="t",
                                                  cat_col=["s", "t"], cont_col=[], register_creation=False)
    snapshot = project.snapshots.create(name=f"gaps {form}", dataset=make(a), comparison_dataset=make(b), model=None)
    _, issues, _ = snapshot.scan_drift_metrics(drift_measures=["psi", "jensen_shannon"])
    got = {m.__name__: v for f, m, v in zip(issues.feature, issues.measure, issues.measure_value) if f == "s"}
    e, s = category_shares(a, b)
    assert len(e) == 4  # a, b, c and one missing category
    assert got["psi"] == pytest.approx(numpy_psi(e, s), rel=1e-12)
    assert got["jensen_shannon"] == pytest.approx(jensenshannon(e, s), rel=1e-12)
    # the measures called on the samples count them the same way
    assert M.psi(a.to_numpy(dtype=object), b.to_numpy(dtype=object), is_categorical=True).value == \
        pytest.approx(numpy_psi(e, s), rel=1e-12)


def flag_side_texts(side_forms, extra=()):
    return pd.Series(["a", "b"] * 100 + [f() for f in side_forms] + list(extra), dtype=object)


# Both sides hold the same texts and gaps, each side's gaps in the form named: no category is missing or new.
SIDE_FORMS = {
    "np.nan both": ([np.nan] * 4, [np.nan] * 4),
    "NaN one by one": ([NAN_ONE_BY_ONE] * 4, [NAN_ONE_BY_ONE] * 4),
    "[float('nan')] * 4": ("one object", "one object"),
    "None against NaN": ([lambda: None] * 4, [NAN_ONE_BY_ONE] * 4),
    "NA against NaT": ([lambda: pd.NA] * 4, [lambda: pd.NaT] * 4),
    "mixed": ([lambda: None, NAN_ONE_BY_ONE, lambda: pd.NA, lambda: np.nan],
              [NAN_ONE_BY_ONE, NAN_ONE_BY_ONE, lambda: None, lambda: None]),
}


def side_values(forms):
    if forms == "one object":
        return ["a", "b"] * 100 + [float("nan")] * 4
    return ["a", "b"] * 100 + [f() if callable(f) else f for f in forms]


def categories_snapshot(project, name, base, later):
    make = lambda v: SimpleDatasetBuilder.dataset(
        features=pd.DataFrame({"s": pd.Series(v, dtype=object), "t": np.arange(len(v)) % 2}), label="t",
        cat_col=["s", "t"], cont_col=[], register_creation=False)
    return project.snapshots.create(name=name, dataset=make(base), comparison_dataset=make(later), model=None)


def category_findings(snapshot):
    _, issues, _ = snapshot.unknown_missing_categories_scan()
    _, data_issues, _ = snapshot.scan_data_issues()
    found = [(n, str(v)) for n, v in zip(issues.name, issues.value)]
    flagged = [(n, f, str(v)) for n, f, v in zip(data_issues.name, data_issues.feature, data_issues.value)
               if n in ("missing_category", "unrecognized_category")]
    return found, flagged


@pytest.mark.parametrize("case", list(SIDE_FORMS))
def test_gaps_in_any_form_on_both_sides_are_no_missing_or_unknown_category(project, case):
    base_forms, later_forms = SIDE_FORMS[case]
    snapshot = categories_snapshot(project, f"forms {case}", side_values(base_forms), side_values(later_forms))
    assert category_findings(snapshot) == ([], [])
    for data in (snapshot.dataset, snapshot.comparison_dataset):
        *present, gap = data.get_feature_categories("s")
        assert present == ["a", "b"] and pd.isna(gap)


@pytest.mark.parametrize("gaps_on", ["base", "comparison"])
def test_a_gap_on_one_side_only_and_a_new_text_are_still_found(project, gaps_on):
    with_gap, without = side_values([NAN_ONE_BY_ONE] * 4), ["a", "b"] * 102 + ["c"]
    base, later = (with_gap, without) if gaps_on == "base" else (without, with_gap)
    found, flagged = category_findings(categories_snapshot(project, f"one side {gaps_on}", base, later))
    if gaps_on == "base":
        assert found == [("Missing Category", "nan"), ("Unknown Category", "c")]
        assert flagged == [("missing_category", "s", "nan"), ("unrecognized_category", "s", "c")]
    else:
        assert found == [("Missing Category", "c"), ("Unknown Category", "nan")]
        assert flagged == [("missing_category", "s", "c"), ("unrecognized_category", "s", "nan")]


# ---- a flag with gaps in concept drift ---------------------------------------------------------------------------

def flag_pair(seed=5, rows=200):
    """A flag `f` with 10 % gaps (True/False/None) and a target that follows it less closely later."""
    rng = np.random.default_rng(seed)

    def side(noise):
        x = rng.random(rows) < 0.5
        y = (x ^ (rng.random(rows) < noise)).astype(int)
        f = x.astype(object)
        f[rng.random(rows) < 0.1] = None
        return f, y

    return side(0.05), side(0.45)


def concept_oracle(base, later):
    """The largest distance over the flag's classes (False, True, missing) between the two datasets'
    distributions of the target within the class: SciPy's Wasserstein distance of the two share vectors read as
    samples, its Jensen-Shannon distance and its entropy (KL); a class without rows on a side has no
    distribution there and adds nothing."""
    from scipy.spatial.distance import jensenshannon
    from scipy.stats import entropy, wasserstein_distance

    def within(f, y, c):
        rows = np.array([pd.isna(v) for v in f]) if c is None else np.array([v is c for v in f])
        return np.array([np.mean(y[rows] == k) if rows.any() else 0.0 for k in (0, 1)])

    best = {"earth_mover_distance": 0.0, "jensen_shannon_distance": 0.0, "kl_divergence": 0.0}
    for c in (False, True, None):
        p, q = within(*base, c), within(*later, c)
        with np.errstate(all="ignore"):
            values = {"earth_mover_distance": wasserstein_distance(p, q), "jensen_shannon_distance": jensenshannon(p, q),
                      "kl_divergence": entropy(p, q)}
        for name, v in values.items():
            if np.isfinite(v):
                best[name] = max(best[name], v)
    return best


@pytest.mark.parametrize("kind", ["continuous", "categorical"])
@pytest.mark.parametrize("dtype", [object, "boolean", "bool[pyarrow]"])
def test_concept_drift_of_a_flag_with_gaps_is_that_of_its_classes_in_every_storage(project, dtype, kind):
    from quor_lumbrel.core.measures import drift_measures as D
    from quor_lumbrel.core.snapshots.snapshot_scans.concept_drift_metrics_scan import \
        calculate_concept_drift_measures

    base, later = flag_pair()
    make = lambda f, y: SimpleDatasetBuilder.dataset(
        features=pd.DataFrame({"f": pd.Series(f, dtype=object).astype(dtype), "t": y}), label="t",
        cat_col=["t", "f"] if kind == "categorical" else ["t"], cont_col=["f"] if kind == "continuous" else [],
        register_creation=False)
    snapshot = project.snapshots.create(name=f"flag {dtype} {kind}", dataset=make(*base),
                                        comparison_dataset=make(*later), model=None)
    measures = [D.earth_mover_distance, D.jensen_shannon_distance, D.kl_divergence]
    got = calculate_concept_drift_measures(snapshot, measures, logging.getLogger("test"))["f"]
    want = concept_oracle(base, later)
    assert got == pytest.approx(want, rel=1e-12)
    assert want["jensen_shannon_distance"] > 0.2
    # the scan as a user calls it reports that drift
    _, issues, _ = snapshot.scan_concept_drift_metrics()
    assert "f" in set(issues.feature)


# ---- huge numbers beside infinities --------------------------------------------------------------------------

SCALES = [1.0, 1e150, 1e155, 1e300, 5e307]


def huge_pair(scale, nan, seed=0, rows=500):
    """500 + 500 normal rows (+0.5 later, within 3 deviations so that 5e307 stays finite) times `scale`, 7 +inf
    among the later ones, 20 NaN on each side when `nan`."""
    rng = np.random.default_rng(seed)
    a = np.clip(rng.normal(size=rows), -3, 3) * scale
    b = np.clip(rng.normal(size=rows) + 0.5, -3, 3) * scale
    b[rng.choice(rows, 7, replace=False)] = np.inf
    if nan:
        a[rng.choice(rows, 20, replace=False)] = np.nan
        b[rng.choice(rows, 20, replace=False)] = np.nan
    return a, b


def breakpoint_shares(a, b, rows):
    """NumPy's shares over the scan's breakpoints of unit-scale samples (infinities already clipped): bin width
    3.49 sd / n^(1/3) of both samples' values (NumPy's deviation), n both datasets' rows."""
    both = np.concatenate([a, b])
    present = both[~np.isnan(both)]
    width = 3.49 * np.std(present) / (2 * rows) ** (1 / 3)
    bins = (present.max() - present.min()) / width
    edges = np.arange(0, bins + 1) / bins * (present.max() - present.min()) + present.min()
    part = lambda x: np.histogram(x[~np.isnan(x)], edges)[0] / len(x[~np.isnan(x)])
    return part(a), part(b)


@pytest.mark.parametrize("dtype", ["float64", "Float64", "double[pyarrow]"])
@pytest.mark.parametrize("nan", [False, True], ids=["infinities", "infinities and NaN"])
@pytest.mark.parametrize("scale", SCALES, ids=[f"{s:g}" for s in SCALES])
def test_the_drift_scan_measures_huge_numbers_with_infinities_as_their_clipped_twin(project, scale, nan, dtype):
    from scipy.spatial.distance import jensenshannon

    a, b = huge_pair(scale, nan)
    answers = []
    for name, (x, y) in (("as given", (a, b)), ("clipped", clipped(a, b))):
        make = lambda v: SimpleDatasetBuilder.dataset(
            features=pd.DataFrame({"x": pd.Series(v).astype(dtype), "t": np.arange(len(v)) % 2}), label="t",
            cat_col=["t"], cont_col=["x"], register_creation=False)
        snapshot = project.snapshots.create(name=f"huge {scale} {nan} {dtype} {name}", dataset=make(x),
                                            comparison_dataset=make(y), model=None)
        _, issues, _ = snapshot.scan_drift_metrics(drift_measures=["psi", "jensen_shannon"])
        answers.append({m.__name__: v for f, m, v in zip(issues.feature, issues.measure, issues.measure_value)})
    given, twin = answers
    assert given == twin and set(given) == {"psi", "jensen_shannon"}
    # the value does not depend on the magnitude: NumPy's on the same samples at unit scale
    e, s = breakpoint_shares(*(v / scale for v in clipped(a, b)), len(a))
    assert given["psi"] == pytest.approx(numpy_psi(e, s), rel=1e-9)
    assert given["jensen_shannon"] == pytest.approx(jensenshannon(e, s), rel=1e-9)


@pytest.mark.parametrize("nan", [False, True], ids=["infinities", "infinities and NaN"])
@pytest.mark.parametrize("scale", SCALES, ids=[f"{s:g}" for s in SCALES])
def test_psi_and_jensen_shannon_of_huge_samples_with_infinities_are_the_clipped_samples(scale, nan):
    from scipy.spatial.distance import jensenshannon

    a, b = huge_pair(scale, nan)
    ca, cb = clipped(a, b)
    # NumPy's Sturges bins at unit scale, the present values counted
    unit = [v[~np.isnan(v)] / scale for v in (ca, cb)]
    e, s = numpy_shares(*unit)
    for measure, want in ((M.psi, numpy_psi(e, s)), (M.jensen_shannon, jensenshannon(e, s))):
        assert measure(a, b).value == measure(ca, cb).value
        assert measure(a, b).value == pytest.approx(want, rel=1e-9)


@pytest.mark.parametrize("form", ["None and np.nan", "NaN one by one", "string NA"])
def test_the_drift_search_over_a_text_reads_every_form_of_a_gap_as_its_none_twin(project, form):
    (base, base_gaps), (later, later_gaps) = text_pair()
    rng = np.random.default_rng(8)
    x = rng.normal(size=len(base))
    answers = []
    for name in ("None", form):
        forms, dtype = GAP_FORMS[name]
        make = lambda s: SimpleDatasetBuilder.dataset(features=pd.DataFrame({"s": s, "x": x, "t": np.arange(len(x)) % 2}),
                                                      label="t", cat_col=["s", "t"], cont_col=["x"],
                                                      register_creation=False)
        snapshot = project.snapshots.create(
            name=f"search {form} {name}", dataset=make(with_gaps(base, base_gaps, forms, dtype)),
            comparison_dataset=make(with_gaps(later, later_gaps, forms, dtype)), model=None)
        answers.append(answer(snapshot.scan_drift_metrics_rca()))
    assert answers[1] == answers[0]
    # the whole text's drift is found, with the measure of its one missing category
    e, s = category_shares(with_gaps(base, base_gaps, [lambda: None], object),
                           with_gaps(later, later_gaps, [lambda: None], object))
    assert any(f == "s" and v == pytest.approx(numpy_psi(e, s), rel=1e-9) for _, f, v in answers[1][0])
