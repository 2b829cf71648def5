"""Every detector outside the drift family against twin data sets: one with a
fault planted at a known feature or segment, one clean, each also in messy
variants (missing values, a text category, infinite values, a date column
left to the default kinds, a boolean column with a time-zone-aware date, an
all-missing column; the bias detectors also with text outcome labels). The planted fault is found where it was planted;
the clean twin gives nothing.

The frames are small (1,500 rows) and every snapshot and scan is made once
per module."""
import importlib.util
import re

import numpy as np
import pandas as pd
import pytest

from sklearn.base import BaseEstimator, ClassifierMixin
from sklearn.compose import ColumnTransformer
from sklearn.impute import SimpleImputer
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import Pipeline, make_pipeline
from sklearn.preprocessing import FunctionTransformer, OneHotEncoder, StandardScaler

from quor_lumbrel.core import projects
from quor_lumbrel.core.biasparams import BiasParams
from quor_lumbrel.core.datasets import BiasDatasetBuilder, SimpleDatasetBuilder
from quor_lumbrel.core.models import Model

ROWS = 1500
MESSES = ("tidy", "nan", "text", "inf", "date", "flag_zone", "empty")
BP = BiasParams(protected="g", privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)
WORDED_BP = BiasParams(protected="g", privileged=1, unprivileged=0, positive_outcome_label="yes",
                       negative_outcome_label="no")


def frame(mess="tidy", seed=0, rows=ROWS):
    """Bounded features (no value is far from its column's mean), a protected
    group `g` independent of them, and a target that follows `a`. The mess
    lands in `b` (missing values, infinities) or in a new text column `k`."""
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({name: rng.uniform(-1, 1, rows) for name in "abc"})
    x["g"] = rng.integers(0, 2, rows)
    x["t"] = (x.a + rng.uniform(-.5, .5, rows) > 0).astype(int)
    if mess == "nan":
        x.loc[rng.random(rows) < .05, "b"] = np.nan
    elif mess == "inf":
        x.loc[[3, 11], "b"] = [np.inf, -np.inf]
    elif mess == "text":
        x.insert(3, "k", rng.choice(["north", "south", "east"], rows))
    elif mess == "date":   # as read_csv(parse_dates=...) gives it
        x.insert(3, "when", pd.Timestamp("2021-01-01") + pd.to_timedelta(rng.integers(0, 900, rows), unit="D"))
    elif mess == "flag_zone":   # a yes/no column and dates with a time zone, as databases hand them over
        x.insert(3, "flag", rng.random(rows) < .3)
        x.insert(4, "stamp", pd.Timestamp("2021-01-01", tz="UTC") + pd.to_timedelta(rng.integers(0, 900, rows), unit="D"))
    elif mess == "empty":
        x.insert(3, "e", np.nan)
    return x


class UserClassifier(BaseEstimator, ClassifierMixin):
    """What a user would bring for such data: text columns as their sorted
    category codes, missing and infinite values imputed, then a linear
    classifier. It takes frames and arrays alike, since the library hands the
    model both."""

    def fit(self, X, y):
        self.model_ = make_pipeline(SimpleImputer(), LogisticRegression()).fit(self._numbers(X), y)
        self.classes_ = self.model_.classes_
        return self

    def predict(self, X):
        return self.model_.predict(self._numbers(X))

    def predict_proba(self, X):
        return self.model_.predict_proba(self._numbers(X))

    @staticmethod
    def _numbers(X):
        frame = pd.DataFrame(X)
        for i in range(frame.shape[1]):
            column = frame.iloc[:, i]
            if not pd.api.types.is_numeric_dtype(column):
                codes = pd.factorize(column, sort=True)[0].astype(float)
                frame.isetitem(i, np.where(codes < 0, np.nan, codes))
        numbers = frame.to_numpy(dtype=float)
        return np.where(np.isinf(numbers), np.nan, numbers)


def user_model():
    return Model(UserClassifier())


def by_name_model(dataset):
    """A user's scikit-learn pipeline that picks the dataset's columns by name:
    numbers with infinities read as missing, gaps filled and scaled; text
    one-hot encoded. The library fits it on the training part."""
    x = dataset.features_training
    numbers = [c for c in x.columns if pd.api.types.is_numeric_dtype(x[c])]
    texts = [c for c in x.columns if c not in numbers]
    finite = FunctionTransformer(lambda a: np.where(np.isinf(a), np.nan, a))
    parts = [("numbers", make_pipeline(finite, SimpleImputer(), StandardScaler()), numbers)]
    if texts:
        parts.append(("texts", OneHotEncoder(handle_unknown="ignore"), texts))
    return Model(Pipeline([("columns", ColumnTransformer(parts)), ("classify", LogisticRegression())]))


@pytest.fixture(scope="module")
def project(module_library):
    """One library database for the module."""
    return projects.open("planted")


def built(make):
    try:
        return make()
    except ValueError as error:
        if "contains infinity" in str(error):   # the builders' own fault, not the scans'
            pytest.xfail("the dataset builders cannot yet profile a column holding an infinite value")
        raise


def bias_dataset(x, **kwargs):
    return built(lambda: BiasDatasetBuilder.dataset(x, label="t", bias_params=params_of(x), register_creation=False,
                                                    **kwargs))


def worded(x):
    """The outcome (target and predictions) as the words "yes" (favourable) and "no"."""
    return x.assign(**{c: np.where(x[c] == 1, "yes", "no") for c in ("t", "p") if c in x})


def params_of(x):
    return BP if pd.api.types.is_numeric_dtype(x["t"]) else WORDED_BP


def simple_dataset(x, **kwargs):
    return built(lambda: SimpleDatasetBuilder.dataset(features=x, label="t", register_creation=False, **kwargs))


def features_of(result):
    issues = result[1]
    return set(issues["feature"]) if len(issues) else set()


def metrics_of(issues):
    return {getattr(m, "__name__", m) for m in issues["metric"]} if len(issues) else set()


# ---- the plants: (planted frame, clean frame) from one messy base frame ----------------

def leak(x):
    """`leak` gives the target away; in the clean twin it is noise."""
    rng = np.random.default_rng(7)
    return x.assign(leak=x.t + rng.normal(0, .05, len(x))), x.assign(leak=rng.uniform(-1, 1, len(x)))


def proxy(x):
    """`proxy` gives the protected group away."""
    rng = np.random.default_rng(8)
    return x.assign(proxy=x.g + rng.normal(0, .05, len(x))), x.assign(proxy=rng.uniform(-1, 1, len(x)))


def biased_predictions(x):
    """Planted: the model never grants the unprivileged group the positive
    outcome. Clean: predictions equal the target for everyone."""
    return x.assign(p=np.where(x.g == 1, x.t, 0)), x.assign(p=x.t)


def segment_bias(x):
    """Planted: the unprivileged group is refused only where c > 0.5."""
    return x.assign(p=np.where((x.g == 0) & (x.c > .5), 0, x.t)), x.assign(p=x.t)


def wrong_predictions(x):
    """Planted: predictions are wrong on 70 % of the rows."""
    wrong = np.random.default_rng(9).random(len(x)) < .7
    return x.assign(p=np.where(wrong, 1 - x.t, x.t)), x.assign(p=x.t)


def segment_errors(x):
    """Planted: predictions are wrong exactly where c > 0.5."""
    return x.assign(p=np.where(x.c > .5, 1 - x.t, x.t)), x.assign(p=x.t)


# ---- the table -----------------------------------------------------------------------------

def snapshot(project, name, dataset, **kwargs):
    return built(lambda: project.snapshots.create(name=name, dataset=dataset, **kwargs))


def run_target_leakage(project, x, name):
    return snapshot(project, name, simple_dataset(x), model=None).scan_target_leakage()


def run_demographic_leakage(project, x, name):
    return snapshot(project, name, bias_dataset(x), model=None, bias_params=params_of(x)).scan_demographic_leakage()


def run_leakage_pipeline(project, x, name):
    return snapshot(project, name, bias_dataset(x), model=user_model(), bias_params=params_of(x)).scan_leakage()


def run_leakage_pipeline_by_name(project, x, name):
    dataset = bias_dataset(x)
    return snapshot(project, name, dataset, model=by_name_model(dataset), bias_params=BP).scan_leakage()


def run_bias_metrics(project, x, name):
    s = snapshot(project, name, bias_dataset(x, prediction="p"), model=None, bias_params=params_of(x))
    return s.scan_bias_metrics(thresholds={"demographic_parity": (0.0, 0.2), "equal_opportunity": (0.0, 0.2)},
                               metric_filter=["demographic_parity", "equal_opportunity"])


def run_bias_metrics_rca(project, x, name):
    s = snapshot(project, name, bias_dataset(x, prediction="p"), model=None, bias_params=params_of(x))
    return s.scan_bias_metrics_rca(thresholds={"equal_opportunity": (0.0, 0.3)}, metric_filter=["equal_opportunity"])


def run_accuracy_metrics(project, x, name):
    return snapshot(project, name, simple_dataset(x, prediction="p"), model=None).scan_accuracy_metrics()


def run_accuracy_metrics_rca(project, x, name):
    s = snapshot(project, name, simple_dataset(x, prediction="p"), model=None)
    return s.scan_accuracy_metrics_rca(metric_filter=["accuracy"], thresholds={"accuracy": (0.7, 1.0)})


def flipped_segment(x):
    """The target is the sign of `a`, which a linear model learns. Planted: it
    is reversed exactly where c > 0.5, so the model, learning the rest, errs
    there."""
    t = (x.a > 0).astype(int)
    return x.assign(t=np.where(x.c > .5, 1 - t, t)), x.assign(t=t)


def run_accuracy_metrics_rca_by_name(project, x, name):
    dataset = simple_dataset(x)
    s = snapshot(project, name, dataset, model=by_name_model(dataset))
    # the reversed quarter takes the whole table's accuracy to about 0.7: the bound lies below it
    return s.scan_accuracy_metrics_rca(metric_filter=["accuracy"], thresholds={"accuracy": (0.5, 1.0)},
                                       minimum_segment_size=30)


def rule_features(result):
    """The features named in the business rules of the segments the issues are in."""
    segments, issues, _ = result
    rules = dict(zip(segments["name"], segments["business_rule"]))
    return {name for segment in issues["segment"] for name in re.findall(r"`([^`]+)`", rules[segment])} \
        if len(issues) else set()


def named_features(result):
    return set(zip(result[1]["name"], result[1]["feature"])) if len(result[1]) else set()


def run_leakage_comparison(project, x, name):
    later = leak(frame(mess_of(x), seed=1))[1]     # the comparison never leaks
    s = snapshot(project, name, simple_dataset(x), comparison_dataset=simple_dataset(later), model=None)
    return s.scan_target_leakage_comparison()


def mess_of(x):
    b = x["b"].to_numpy(dtype=float)
    if "k" in x or "when" in x or "e" in x or "flag" in x:
        return "text" if "k" in x else "date" if "when" in x else "flag_zone" if "flag" in x else "empty"
    return "nan" if np.isnan(b).any() else "inf" if np.isinf(b).any() else "tidy"


def leak_and_proxy(x):
    (leaking, quiet), (proxied, unproxied) = leak(x), proxy(x)
    return leaking.assign(proxy=proxied.proxy), quiet.assign(proxy=unproxied.proxy)


def duplicated(x):
    """Planted: rows 0..9 repeated at the end."""
    return pd.concat([x, x.iloc[:10]], ignore_index=True), x


def mostly_missing(x):
    """Planted: `m` has a value in 4 % of the rows only."""
    m = np.where(np.random.default_rng(10).random(len(x)) < .04, 1.5, np.nan)
    return x.assign(m=m), x.assign(m=np.random.default_rng(10).uniform(1, 2, len(x)))


def outlying(x):
    """Planted: one value of `c` a hundred widths away."""
    return x.assign(c=np.where(np.arange(len(x)) == 5, 100.0, x.c)), x


def sparse(x):
    """Planted: nearly every number is zero, and ten more columns hold only zeros."""
    keep = np.random.default_rng(11).random(x.shape) < .03
    out = x.copy()
    for i, name in enumerate(x.columns):
        if pd.api.types.is_bool_dtype(x[name]):
            out[name] = x[name] & keep[:, i]
        elif pd.api.types.is_numeric_dtype(x[name]):
            out[name] = x[name].where(keep[:, i], 0)
    return out.assign(**{f"z{i}": 0.0 for i in range(10)}), x


def mixed_types(x):
    """Planted: `code` mixes numbers with words."""
    rng = np.random.default_rng(12)
    words = rng.choice(["alpha", "beta"], len(x))
    numbers = rng.integers(100, 999, len(x)).astype(str)
    mixed = np.where(np.arange(len(x)) % 2 == 0, words, numbers)
    return x.assign(code=mixed), x.assign(code=numbers)


def run_quality(method, **kwargs):
    def run(project, x, name):
        return getattr(snapshot(project, name, simple_dataset(x), model=None), method)(**kwargs)
    run.__name__ = f"run_{method}"
    return run


def unbalanced_segment(x):
    """Two clear segments: half of the rows lie five widths higher in `c`.
    Planted: that half holds almost only the privileged group. Clean: the
    group is independent of everything. The target is a plain function of
    `a`, so the model errs on no group. The scan compares correlations
    between the groups inside each segment, so the segments are large
    (3,000 rows) for noise to stay below its threshold."""
    x = frame(mess_of(x), rows=3000)
    far = np.arange(len(x)) % 2 == 0
    x = x.assign(c=np.where(far, x.c + 5, x.c), t=(x.a > 0).astype(int))
    tilted = np.where(far & (np.random.default_rng(13).random(len(x)) < .9), 1, x.g)
    return x.assign(g=tilted), x


def run_bias_sources(project, x, name):
    s = snapshot(project, name, bias_dataset(x), model=user_model(), bias_params=params_of(x))
    return (*s.scan_bias_sources(nr_groups=2), s.dataset.features_training["c"].to_numpy())


def run_bias_sources_by_name(project, x, name):
    dataset = bias_dataset(x)
    s = snapshot(project, name, dataset, model=by_name_model(dataset), bias_params=BP)
    return (*s.scan_bias_sources(nr_groups=2), s.dataset.features_training["c"].to_numpy())


def bias_source_findings(result):
    """(issue name, mean of `c` in its segment, rounded): the far segment reads 5."""
    segments, issues, _, c = result
    masks = dict(zip(segments["name"], segments["mask"]))
    return {(name, round(float(c[np.asarray(masks[segment], dtype=bool)].mean())))
            for name, segment in zip(issues["name"], issues["segment"])} if len(issues) else set()


def identified(x, **extra):
    """Ids: `id` numbers the rows, `ref` is a second id."""
    return x.assign(id=np.arange(len(x)), ref=np.arange(len(x)) + 10_000.0, lo=x.c - 1, hi=x.c + 1, **extra)


def broken_records(x):
    """Planted: `lo` above `hi` on rows 4 and 9, `ref` missing on rows 2 and 7."""
    planted = identified(x)
    planted.loc[[4, 9], "lo"] = 5.0
    planted.loc[[2, 7], "ref"] = np.nan
    return planted, identified(x)


def run_data_issues(project, x, name):
    s = snapshot(project, name, simple_dataset(x, id_col=["id", "ref"]), model=None)
    return s.scan_data_issues(orderings=[("lo", "hi")])


def data_issue_rows(result):
    issues = result[1]
    return set(zip(issues["name"], issues["feature"], issues["record"])) if len(issues) else set()


def categorised(x):
    return x.assign(kind=np.random.default_rng(1).choice(["u", "v"], len(x)))


def unseen_values(x):
    """The comparison data of a base table: the range and category checks
    ask whether it holds what the base never showed, so the clean twin is
    half of the base's own rows. Planted: seven rows of an unseen category
    `w` in `kind` and one value of `c` above the base's maximum."""
    clean = categorised(x).sample(frac=.5, random_state=6)
    planted = clean.copy()
    planted.iloc[:7, planted.columns.get_loc("kind")] = "w"
    planted.iloc[10, planted.columns.get_loc("c")] = 5.0
    return planted, clean


def run_data_issues_comparison(project, x, name):
    base = simple_dataset(categorised(frame(mess_of(x))))
    return snapshot(project, name, base, comparison_dataset=simple_dataset(x), model=None).scan_data_issues()


def shifted(x):
    """Fingerprints tell whether a table still is the one it was (every
    statistic within 1 % of the reference), so the clean twin is the
    reference's own rows in another order. Planted: `c` moved by 0.5."""
    return x.assign(c=x.c + .5), x.sample(frac=1, random_state=4)


def run_fingerprints(project, x, name):
    reference = snapshot(project, name + "-reference", simple_dataset(frame(mess_of(x))), model=None)
    return snapshot(project, name, simple_dataset(x), model=None).scan_fingerprints(reference)


def run_expectations(project, x, name):
    suite = [{"expect_column_values_to_be_between": {"column": "c", "min_value": -1, "max_value": 1}}]
    return snapshot(project, name, simple_dataset(x), model=None).scan_expectations(json_suite=suite)


CASES = {
    # case: (plant, run, where the fault is reported, where it was planted)
    "target_leakage": (leak, run_target_leakage, features_of, {"leak"}),
    "demographic_leakage": (proxy, run_demographic_leakage, features_of, {"proxy"}),
    "leakage_pipeline": (leak_and_proxy, run_leakage_pipeline, named_features,
                         {("target_leakage_issue", "leak"), ("demographic_leakage_issue", "proxy")}),
    "target_leakage_comparison": (leak, run_leakage_comparison, features_of, {"leak"}),
    "bias_metrics": (biased_predictions, run_bias_metrics, lambda r: metrics_of(r[1]),
                     {"demographic_parity", "equal_opportunity"}),
    "bias_metrics_rca": (segment_bias, run_bias_metrics_rca, rule_features, {"c"}),
    "accuracy_metrics": (wrong_predictions, run_accuracy_metrics, lambda r: metrics_of(r[1]),
                         {"accuracy", "true_pos_rate", "true_neg_rate"}),
    "accuracy_metrics_rca": (segment_errors, run_accuracy_metrics_rca, rule_features, {"c"}),
    "bias_sources": (unbalanced_segment, run_bias_sources, bias_source_findings, {("low_unpriv_sample", 5)}),
    # the same with a user's pipeline that reads its columns by name
    "leakage_pipeline_by_name": (leak_and_proxy, run_leakage_pipeline_by_name, named_features,
                                 {("target_leakage_issue", "leak"), ("demographic_leakage_issue", "proxy")}),
    "accuracy_metrics_rca_by_name": (flipped_segment, run_accuracy_metrics_rca_by_name, rule_features, {"c"}),
    "bias_sources_by_name": (unbalanced_segment, run_bias_sources_by_name, bias_source_findings,
                             {("low_unpriv_sample", 5)}),
    "data_issues": (broken_records, run_data_issues, data_issue_rows, None),
    "data_issues_comparison": (unseen_values, run_data_issues_comparison, named_features,
                               {("unrecognized_category", "kind"), ("feature_value_above_maximum", "c")}),
    "fingerprints": (shifted, run_fingerprints, features_of, {"c"}),
    "expectations": (outlying, run_expectations, lambda r: len(r[1]), 1),
    "duplicate_rows": (duplicated, run_quality("scan_duplicate_rows"), lambda r: len(r[1]), 10),
    "missing_data": (mostly_missing, run_quality("scan_missing_data"), features_of, {"m"}),
    "outliers": (outlying, run_quality("scan_outliers"), features_of, {"c"}),
    "sparsity": (sparse, run_quality("scan_sparsity"), lambda r: len(r[1]), 1),
    # the share of entries that are not numbers, tested on every column but the
    # text category (whose share is 1 by that metric's definition)
    "mixed_datatypes": (mixed_types, run_quality(
        "scan_mixed_datatypes", metric_filter=["check_mixed_numbers_characters"], features=["a", "b", "c", "code"],
        thresholds={"check_mixed_numbers_characters": (0.0, 0.3)}), features_of, {"code"}),
}
EXPECTED_ROWS = {"data_issues": {("order_violation", "lo", "id=4|ref=10004.0"),
                                  ("order_violation", "lo", "id=9|ref=10009.0"),
                                  ("missing_id", "ref", "id=2"), ("missing_id", "ref", "id=7")}}
NEEDS = {"expectations": lambda: importlib.util.find_spec("great_expectations") is not None}
# an infinite value is an outlier in its own right; a column without values is missing data
MESS_IS_A_FINDING = {("outliers", "inf"): {"b"}, ("missing_data", "empty"): {"e"}}
NOTHING = {"duplicate_rows": 0, "sparsity": 0, "expectations": 0}
# A row missing a value in a compared column belongs to no group of equal rows,
# so a column without values, compared by default, leaves no row a duplicate.
HIDDEN_BY_THE_MESS = {("duplicate_rows", "empty"): 0}


@pytest.mark.parametrize("mess", MESSES)
@pytest.mark.parametrize("case", CASES)
def test_planted_fault_is_found_where_planted_and_the_clean_twin_gives_nothing(project, case, mess):
    found_where_planted(project, case, mess)


# the bias detectors with the outcome in words, the favourable one named in the bias parameters
WORDED_CASES = ("bias_metrics", "bias_metrics_rca", "demographic_leakage", "leakage_pipeline", "bias_sources")


@pytest.mark.parametrize("case", WORDED_CASES)
def test_text_outcome_labels_keep_the_planted_fault_where_it_was_planted(project, case):
    found_where_planted(project, case, "tidy", worded)


def found_where_planted(project, case, mess, outcome=lambda x: x):
    plant, run, where, expected = CASES[case]
    if case in NEEDS and not NEEDS[case]():
        pytest.skip(f"{case} needs a library that is not installed")
    planted, clean = map(outcome, plant(frame(mess)))
    mess = "words" if outcome is worded else mess
    if expected is None:   # a fault planted at rows: found at exactly those
        expected = EXPECTED_ROWS[case]
    nothing = NOTHING.get(case, set())
    if (case, mess) in MESS_IS_A_FINDING:   # the mess itself is what the detector looks for
        expected, nothing = expected | MESS_IS_A_FINDING[case, mess], MESS_IS_A_FINDING[case, mess]
    expected = HIDDEN_BY_THE_MESS.get((case, mess), expected)
    assert where(run(project, planted, f"{case}-{mess}-planted")) == expected
    assert where(run(project, clean, f"{case}-{mess}-clean")) == nothing


# ---- columns no scan can read as it is --------------------------------------------------

def awkward(kind, rows=300):
    """The tidy frame with predictions, and one awkward column `b` (or `k`)."""
    x = frame(rows=rows).assign(p=lambda d: d.t)
    if kind == "constant":
        x["b"] = 1.0
    elif kind == "all_missing":
        x["b"] = np.nan
    elif kind == "empty_text":
        x["k"] = ""
    elif kind == "near_float_limits":
        x["b"] = x.b * 1e300
    elif kind == "no_rows":
        x = x.iloc[:0]
    elif kind == "duplicate_names":
        x = pd.concat([x, x[["b"]]], axis=1)
    return x


def scan_of(method, dataset, **kwargs):
    def run(project, x, name):
        made = dataset(x)
        with_model = {"model": user_model(), "bias_params": BP} if hasattr(made, "protected_name") else {"model": None}
        return getattr(snapshot(project, name, made, **with_model), method)(**kwargs)
    return run


def prediction_bias_dataset(x):
    return bias_dataset(x, prediction="p")


def prediction_dataset(x):
    return simple_dataset(x, prediction="p")


def compared_with_itself(project, x, name):
    return snapshot(project, name, simple_dataset(x), comparison_dataset=simple_dataset(x),
                    model=None).scan_target_leakage_comparison()


def fingerprints_of_itself(project, x, name):
    s = snapshot(project, name, simple_dataset(x), model=None)
    return s.scan_fingerprints(s)


SCANS = {
    "target_leakage": scan_of("scan_target_leakage", simple_dataset),
    "demographic_leakage": scan_of("scan_demographic_leakage", bias_dataset),
    "leakage": scan_of("scan_leakage", bias_dataset),
    "target_leakage_comparison": compared_with_itself,
    "bias_metrics": scan_of("scan_bias_metrics", prediction_bias_dataset, thresholds={}),
    "bias_metrics_rca": scan_of("scan_bias_metrics_rca", prediction_bias_dataset, minimum_segment_size=30),
    "bias_sources": scan_of("scan_bias_sources", bias_dataset),
    "bias_sources_auto": scan_of("scan_bias_sources", bias_dataset, auto=True, minimum_segment_size=30),
    "accuracy_metrics": scan_of("scan_accuracy_metrics", prediction_dataset),
    "accuracy_metrics_rca": scan_of("scan_accuracy_metrics_rca", prediction_dataset, minimum_segment_size=30),
    "data_issues": scan_of("scan_data_issues", simple_dataset),
    "duplicate_rows": scan_of("scan_duplicate_rows", simple_dataset),
    "missing_data": scan_of("scan_missing_data", simple_dataset),
    "outliers": scan_of("scan_outliers", simple_dataset),
    "sparsity": scan_of("scan_sparsity", simple_dataset),
    "mixed_datatypes": scan_of("scan_mixed_datatypes", simple_dataset),
    "fingerprints": fingerprints_of_itself,
}
AWKWARD = ("constant", "all_missing", "empty_text", "near_float_limits", "no_rows", "duplicate_names")
# Faults that lie outside the scans, each with the part of the library that must mend it.
NOT_THE_SCANS = {
    ("bias_sources_auto", "near_float_limits"):
        "the library's default random forest (the identification model) cannot take values beyond float32",
}


def builder_refusal(kind, x):
    """What the dataset builders say about the frame, or None when they take it."""
    try:
        SimpleDatasetBuilder.dataset(features=x, label="t", register_creation=False)
    except Exception as error:
        return error
    return None


@pytest.mark.parametrize("kind", AWKWARD)
@pytest.mark.parametrize("scan", SCANS)
def test_an_awkward_column_gives_an_answer_or_one_error_naming_it(project, scan, kind):
    if (scan, kind) in NOT_THE_SCANS:
        pytest.xfail(NOT_THE_SCANS[scan, kind])
    x = awkward(kind)
    column = "k" if kind == "empty_text" else "b"
    refused = builder_refusal(kind, x)
    if refused is not None:
        if column not in str(refused) and "row" not in str(refused):
            pytest.xfail(f"the dataset builders refuse the frame without naming the column: {refused!r}")
        return
    try:
        segments, issues, aggregates = SCANS[scan](project, x, f"{scan}-{kind}")
    except Exception as error:  # a refusal must say which column it cannot read
        assert f"'{column}'" in str(error) or f"`{column}`" in str(error), f"{type(error).__name__}: {error}"
    else:
        assert len(aggregates)
