import logging

import numpy as np
import pandas as pd
import pytest
from sklearn.metrics import accuracy_score

import quor_lumbrel.core.pipelines.identify_metric_issues_rca_pipeline as MR
from quor_lumbrel.core.biasparams import BiasParams
from quor_lumbrel.core.datasets import BiasDatasetBuilder, SimpleDatasetBuilder
from quor_lumbrel.core.pipelines import IdentifyAccuracyMetricIssuesRCA, IdentifyBiasMetricIssuesRCA
from quor_lumbrel.core.pipelines.pipeline import Pipeline
from quor_lumbrel.core.store import Store

BP = BiasParams(None, None, None, 1, 0)


def split(df):
    return SimpleDatasetBuilder.from_split_dataframes(training=df, validation=df, target_feature="y", prediction_feature="p",
                                                      cat_features=["g"]).build()


@pytest.fixture
def two_groups():
    gg = np.repeat(["a", "b"], 50)
    y = np.array([1, 0] * 50)
    p = np.where(gg == "a", y, 1 - y)   # accuracy a 1.0, b 0.0
    return gg, y, p, split(pd.DataFrame({"g": gg, "y": y, "p": p}))


def test_accuracy_rca_against_sklearn(two_groups, caplog):
    gg, y, p, ds = two_groups
    r = IdentifyAccuracyMetricIssuesRCA(dataset=ds, bias_params=BP, metric_filter=["accuracy"])
    assert r.min_segment_size == 2 and r.store.dataset is ds and r.store.model is None
    with caplog.at_level(logging.INFO):
        r.run()
    segs = {s.name: s for s in r.get_segments()}
    assert sorted(segs) == [0, 1, 2] and segs[0].business_rule == "all" and segs[0].number_of_samples == 100
    [i] = r.get_issues_output()
    mask = np.asarray(segs[i.segment].mask).astype(bool)
    assert (i.name, tuple(i.threshold)) == ("accuracy_RCA_below_threshold", (0.5, 1.0))
    assert i.metric_value == accuracy_score(y[mask], p[mask]) == 0.0 and mask.tolist() == (gg == "b").tolist()
    [a] = r.get_aggregate_issues()
    assert (a.name, a.total_issues_tested, a.issues_found) == ("accuracy_RCA_below_threshold", 3, 1)
    assert r.store.tags == ["MetricsSegmentsStep - find metrics below or below a threshold"]
    assert "Searching for segments below the threshold 0.5" in [x.getMessage() for x in caplog.records]


def test_sides_lookup_and_shared_numbers(two_groups):
    _, _, _, ds = two_groups
    r = IdentifyAccuracyMetricIssuesRCA(dataset=ds, bias_params=BP, ignore_upper_threshold=False,
                                        threshold_lookup={"true_pos_rate": (0.2, 0.9)})
    r.run()
    assert [(a.name, a.threshold) for a in r.get_aggregate_issues()] == [
        ("accuracy_RCA_below_threshold", (0.5, 1.0)), ("accuracy_RCA_above_threshold", (0.5, 1.0)),
        ("true_pos_rate_RCA_below_threshold", (0.2, 0.9)), ("true_pos_rate_RCA_above_threshold", (0.2, 0.9)),
        ("true_neg_rate_RCA_below_threshold", (0.5, 1.0)), ("true_neg_rate_RCA_above_threshold", (0.5, 1.0))]
    segs = r.get_segments()
    assert len({s.business_rule for s in segs}) == len(segs) == 3
    assert segs[0].tags == {"accuracy", "true_pos_rate", "true_neg_rate"}
    # the above side of a 0..1 metric against 1.0 finds nothing; against 0.9 the g=a group (1.0) is found
    above = [i for i in r.get_issues_output() if i.name.endswith("above_threshold")]
    assert [(i.name, i.metric_value) for i in above] == [("true_pos_rate_RCA_above_threshold", 1.0)]


def test_bias_rca_scores_group_differences():
    rng = np.random.default_rng(3)
    n = 400
    g = rng.choice(["a", "b"], n)
    s = rng.choice(["p", "u"], n)
    y = rng.integers(0, 2, n)
    # in group b the privileged always get the positive outcome and the unprivileged never
    pred = np.where(g == "b", (s == "p").astype(int), y)
    df = pd.DataFrame({"g": g, "s": s, "y": y, "p": pred})
    ds = BiasDatasetBuilder.from_dataframe(df, target_feature="y", prediction_feature="p", cat_features=["g", "s"],
                                           protected_feature="s").build()
    r = IdentifyBiasMetricIssuesRCA(dataset=ds, bias_params=BiasParams("s", ["p"], ["u"], 1, 0), ignore_lower_threshold=True,
                                    ignore_upper_threshold=False, threshold_upper=0.5, metric_filter=["demographic_parity"])
    r.run()
    issues = r.get_issues_output()
    assert issues and all(i.name == "demographic_parity_RCA_above_threshold" for i in issues)
    segs = {x.name: x for x in r.get_segments()}
    pv, sv = np.asarray(ds.prediction_validation), np.asarray(ds.protected_validation)
    gv = np.asarray(ds.features_validation["g"])
    for i in issues:
        m = np.asarray(segs[i.segment].mask).astype(bool)
        expected = pv[m & (sv == "p")].mean() - pv[m & (sv == "u")].mean()
        assert np.isclose(i.metric_value, expected) and expected > 0.5
    assert all(set(gv[np.asarray(segs[i.segment].mask).astype(bool)]) == {"b"} for i in issues if segs[i.segment].business_rule != "all")


def test_max_tree_depth_limits_the_trees():
    rng = np.random.default_rng(0)
    n = 600
    df = pd.DataFrame({"g": rng.choice(list("abcdef"), n), "x": rng.normal(size=n), "y": rng.integers(0, 2, n)})
    df["p"] = rng.integers(0, 2, n)
    ds = split(df)

    def segments(depth):
        pl = Pipeline(steps=[MR.AccuracyMetricsSegmentsStep(None, ds, BP, 2, max_tree_depth=depth, metric_filter=["accuracy"])])
        pl.run()
        return pl.get_segments()
    shallow = segments(1)
    assert all(s.parent_segment_business_rule in (None, "") for s in shallow) and len(shallow) > 1
    assert len(shallow) < len(segments(2)) < len(segments(5)) < len(segments(None))


@pytest.mark.parametrize("kw, message", [
    ({"dataset": None, "ignore_upper": True, "ignore_lower": True}, "A AccuracyMetricsSegmentsStep object needs a Dataset object to read data from."),
    ({"dataset": 1, "ignore_upper": True, "ignore_lower": True}, "Both thresholds cannot be ignored."),
])
def test_step_constructor_checks(kw, message):
    with pytest.raises(ValueError) as e:
        MR.AccuracyMetricsSegmentsStep(model=None, **kw)
    assert str(e.value) == message


def test_pipeline_store_size_and_keywords(two_groups):
    _, _, _, ds = two_groups
    parent = Pipeline(steps=[MR.AccuracyMetricsSegmentsStep(None, ds)])
    parent.store.only_in_parent = 7
    r = IdentifyBiasMetricIssuesRCA(pipeline=parent, dataset=ds, min_segment_size=0, issue_storage_limit=1, name="x")
    assert r.min_segment_size == 0 and r.store.only_in_parent == 7 and r.name == "x" and r.issue_storage_limit == 1
    assert not hasattr(parent.store, "model") or parent.store.model is not r.store
    assert r.steps[0].max_tree_depth == 5 and r.steps[0].metrics_list is MR.BiasMetricsSegmentsStep(None, ds).metrics_list
    given = Store()
    r2 = IdentifyAccuracyMetricIssuesRCA(pipeline=parent, store=given, dataset=ds)
    assert r2.store is given and given.dataset is ds and r2.parent_id == parent.id
    with pytest.raises(TypeError, match="steps"):
        IdentifyAccuracyMetricIssuesRCA(dataset=ds, steps=[])


# ---- what the segment bound counts, and gaps without one of the groups ---------------------------

NOISE_BP = BiasParams("g", 1, 0, 1, 0)


@pytest.fixture(scope="module")
def noise():
    """Five random columns, a random group, target and predictions: no
    segment differs from the rest but by chance, which the searches find
    in plenty on segments near the bound."""
    rng = np.random.default_rng(0)
    n = 2000
    df = pd.DataFrame({c: rng.normal(size=n) for c in "abcde"})
    df["g"], df["t"], df["p"] = rng.integers(0, 2, n), rng.integers(0, 2, n), rng.integers(0, 2, n)
    return BiasDatasetBuilder.dataset(df, label="t", prediction="p", bias_params=NOISE_BP, register_creation=False)


def rate(hit, rows):
    return hit[rows].mean()


# the metric on the validation rows of a mask, as numpy computes it
ORACLES = {
    "accuracy": lambda m, y, p, g: rate(p == y, m),
    "true_pos_rate": lambda m, y, p, g: rate(p == y, m & (y == 1)),
    "demographic_parity": lambda m, y, p, g: rate(p == 1, m & (g == 1)) - rate(p == 1, m & (g == 0)),
    "equal_opportunity": lambda m, y, p, g: rate(p == y, m & (g == 1) & (y == 1)) - rate(p == y, m & (g == 0) & (y == 1)),
}


@pytest.mark.parametrize("pipeline, bounds, metrics", [
    (IdentifyAccuracyMetricIssuesRCA, (0.45, 0.55), ["accuracy", "true_pos_rate"]),
    (IdentifyBiasMetricIssuesRCA, (-0.15, 0.15), ["demographic_parity", "equal_opportunity"]),
], ids=["accuracy", "bias"])
def test_every_issue_segment_holds_the_minimum_size_of_validation_rows(noise, pipeline, bounds, metrics):
    bp = BP if pipeline is IdentifyAccuracyMetricIssuesRCA else NOISE_BP
    r = pipeline(dataset=noise, bias_params=bp, ignore_upper_threshold=False, threshold_lower=bounds[0],
                 threshold_upper=bounds[1], metric_filter=metrics, min_segment_size=30)
    r.run()
    segs = {s.name: s for s in r.get_segments()}
    y, p = np.asarray(noise.target_validation), np.asarray(noise.prediction_validation)
    g = np.asarray(noise.protected_validation)
    masks = {name: np.asarray(s.mask).astype(bool) for name, s in segs.items()}
    assert all(len(m) == len(y) == 400 and m.sum() == segs[name].number_of_samples for name, m in masks.items())
    issues = r.get_issues_output()
    assert {i.metric.__name__ for i in issues} == set(metrics)
    for i in issues:
        m = masks[i.segment]
        assert m.sum() >= 30
        assert i.metric_value == pytest.approx(ORACLES[i.metric.__name__](m, y, p, g))
        assert not bounds[0] <= i.metric_value <= bounds[1]
    # the bound is that of an issue: the segments list every node, smaller ones too
    assert min(s.number_of_samples for s in segs.values()) < 30


def one_group_region(words=False):
    """Three regions of 80 rows, outcomes and groups at random in x and y.
    Region z holds privileged rows only, three in four of them favourable and
    every one predicted rightly: against no unprivileged row its gap would be
    the privileged group's rate (0.75 or 1.0), past the upper bound 0.5 that
    no other segment comes near."""
    rng = np.random.default_rng(5)
    n = 240
    region = np.repeat(["x", "y", "z"], n // 3)
    s = np.where(region == "z", "p", rng.choice(["p", "u"], n))
    y = np.where(region == "z", (np.arange(n) % 4 != 0).astype(int), rng.integers(0, 2, n))
    p = np.where(region == "z", y, rng.integers(0, 2, n))
    df = pd.DataFrame({"region": region, "s": s, "y": y, "p": p})
    if words:
        df[["y", "p"]] = np.where(df[["y", "p"]] == 1, "yes", "no")
    return BiasDatasetBuilder.from_split_dataframes(df, df, None, target_feature="y", prediction_feature="p",
                                                    cat_features=["region", "s"], protected_feature="s").build()


def region_params(words):
    return BiasParams("s", ["p"], ["u"], "yes" if words else 1, "no" if words else 0)


def is_region_z(ds, rule):
    rows = ds.features_validation.query(rule if rule != "all" else "index == index")
    return set(rows["region"]) == {"z"}


@pytest.mark.parametrize("words", [False, True], ids=["number-labels", "text-labels"])
@pytest.mark.parametrize("metric", ["demographic_parity", "equal_opportunity", "equal_odds_tnr", "individual_fairness"])
def test_a_segment_without_one_group_reports_no_gap(metric, words):
    ds = one_group_region(words)
    r = IdentifyBiasMetricIssuesRCA(dataset=ds, bias_params=region_params(words), ignore_upper_threshold=False,
                                    threshold_lower=-0.05, threshold_upper=0.5, metric_filter=[metric],
                                    min_segment_size=5)
    r.run()
    segs = {s.name: s for s in r.get_segments()}
    lonely = {name for name, s in segs.items() if is_region_z(ds, s.business_rule)}
    unprivileged = np.asarray(ds.protected_validation) == "u"
    assert all(not (np.asarray(segs[name].mask).astype(bool) & unprivileged).any() for name in lonely)
    # the node of region z is listed as every node is, and is no issue
    assert lonely
    issues = r.get_issues_output()
    assert not {i.segment for i in issues} & lonely
    # what is found lies past the lower bound, where chance puts it
    assert all(np.isfinite(i.metric_value) and i.metric_value < -0.05 for i in issues)


class ByRow:
    """A model that gives each validation row its stored prediction."""

    def __init__(self, predictions):
        self.predictions = np.asarray(predictions)

    def predict(self, X):
        return self.predictions[np.asarray(X.index)]


@pytest.mark.parametrize("kind", ["pandas", "dataset"])
def test_a_tree_node_without_one_group_has_no_score(kind):
    from quor_lumbrel.core.algorithms import QuorMetricDecisionTreeDataset, QuorMetricDecisionTreePandas
    from quor_lumbrel.core.metrics.bias.metrics import demographic_parity

    ds, bp = one_group_region(), region_params(False)
    common = dict(metric=demographic_parity, maximize=True, threshold=0.5, min_samples=5, use_metric_diff=True)
    if kind == "pandas":
        t = QuorMetricDecisionTreePandas(ds.features_validation, pd.DataFrame({"y": ds.target_validation}),
                                         predictions=np.asarray(ds.prediction_validation),
                                         protected=ds.protected_validation, categorical=["region"],
                                         privileged=bp.privileged, unprivileged=bp.unprivileged,
                                         positive_outcome_label=1, negative_outcome_label=0, **common)
    else:
        t = QuorMetricDecisionTreeDataset(x=ds, model=ByRow(ds.prediction_validation), bias_params=bp, **common)
    t.build_decision_tree()
    scores = {rule: s.score for rule, s in t.get_all_segments(include_segments_below_min=True).items()}
    lonely = [rule for rule in scores if is_region_z(ds, rule)]
    assert lonely and all(np.isnan(scores[rule]) for rule in lonely)
    assert all(np.isfinite(v) for rule, v in scores.items() if rule not in lonely)
    assert t.get_segments() == {}


# ---- many-valued text categories -----------------------------------------------------------------

@pytest.fixture(scope="module")
def many_values():
    """600 rows, an id-like text category of 60 values (ten rows each, a few missing) and a text
    category of 3, a numeric column, a random group and target. On six of the ids the prediction is
    the group (the privileged always favoured, the others never: half right); elsewhere the target
    but for a tenth of noise."""
    rng = np.random.default_rng(21)
    n = 600
    ids = np.array([f"id{k:03d}" for k in range(60)], dtype=object)[rng.permutation(np.arange(n) % 60)]
    kind = rng.choice(["north", "south", "east"], n)
    t, g = rng.integers(0, 2, n), rng.integers(0, 2, n)
    p = np.where(rng.random(n) < 0.1, 1 - t, t)
    p = np.where(np.isin(ids, [f"id{k:03d}" for k in range(6)]), g, p)
    df = pd.DataFrame({"id": ids, "kind": kind, "x": rng.normal(size=n), "g": g, "t": t, "p": p})
    df.loc[rng.choice(n, 12, replace=False), "id"] = None
    return df


@pytest.mark.parametrize("pipeline, metrics, bounds", [
    (IdentifyAccuracyMetricIssuesRCA, ["accuracy", "true_pos_rate"], (0.6, 0.95)),
    (IdentifyBiasMetricIssuesRCA, ["demographic_parity", "equal_opportunity"], (-0.3, 0.3)),
], ids=["accuracy", "bias"])
def test_many_valued_text_category_issues_hold_the_metric_on_their_query_rows(many_values, pipeline, metrics, bounds):
    df = many_values
    ds = BiasDatasetBuilder.from_split_dataframes(df, df, None, target_feature="t", prediction_feature="p",
                                                  cat_features=["id", "kind", "g"], protected_feature="g").build()
    r = pipeline(dataset=ds, bias_params=NOISE_BP, ignore_upper_threshold=False, threshold_lower=bounds[0],
                 threshold_upper=bounds[1], metric_filter=metrics, min_segment_size=8, split_on_features=["id"])
    r.run()
    rules = {s.name: s.business_rule for s in r.get_segments()}
    issues = r.get_issues_output()
    assert {i.metric.__name__ for i in issues} == set(metrics)
    assert any("id" in rules[i.segment] for i in issues)
    y, p, g = (df[c].to_numpy() for c in ("t", "p", "g"))
    for i in issues:
        rule = rules[i.segment]
        rows = df.index.isin((df if rule == "all" else df.query(rule)).index)
        assert i.metric_value == pytest.approx(ORACLES[i.metric.__name__](rows, y, p, g), rel=1e-12, abs=1e-15)
        assert not bounds[0] <= i.metric_value <= bounds[1]


@pytest.mark.parametrize("pipeline, metrics", [
    (IdentifyAccuracyMetricIssuesRCA, None),
    (IdentifyBiasMetricIssuesRCA, ["demographic_parity", "equal_opportunity"]),
], ids=["accuracy", "bias"])
def test_search_logs_how_far_it_has_got(many_values, pipeline, metrics, caplog):
    df = many_values
    ds = BiasDatasetBuilder.from_split_dataframes(df, df, None, target_feature="t", prediction_feature="p",
                                                  cat_features=["id", "kind", "g"], protected_feature="g").build()
    r = pipeline(dataset=ds, bias_params=NOISE_BP, metric_filter=metrics, min_segment_size=30)
    with caplog.at_level(logging.INFO):
        r.run()
    lines = [x.getMessage() for x in caplog.records if x.getMessage().startswith("Searched ")]
    total = 3 if metrics is None else len(metrics)
    assert [line.split(" metrics, ")[0] for line in lines] == [f"Searched {k} of {total}" for k in range(1, total + 1)]
    counts = [int(line.split(", ")[1].split(" segments")[0]) for line in lines]
    assert counts == sorted(counts) and counts[-1] == len(r.get_segments())


def fairness_on(features, pred):
    """1 - mean |pred - mean pred of the ten nearest rows| on these rows alone, as a careful hand
    prepares them: the codes of the categories present, the median for a missing value."""
    from sklearn.neighbors import NearestNeighbors
    from sklearn.preprocessing import StandardScaler

    if len(features) < 10:
        return float("nan")
    columns = []
    for _, column in features.items():
        if not pd.api.types.is_numeric_dtype(column):
            codes = pd.factorize(column, sort=True)[0].astype(float)
            column = pd.Series(np.where(codes < 0, np.nan, codes))
        columns.append(column.fillna(column.median()).to_numpy(dtype=float))
    scaled = StandardScaler().fit_transform(np.column_stack(columns))
    idx = NearestNeighbors(n_neighbors=10, algorithm="ball_tree").fit(scaled).kneighbors(scaled)[1]
    return float(1.0 - np.mean(np.abs(pred - pred[idx].mean(axis=1))))


def test_individual_fairness_issues_over_text_hold_the_metric_on_their_query_rows(many_values):
    # Both trees (above and below the bounds) search the same rows: the second takes what the first
    # searched from the values they share, and every issue is still the metric on its own rows.
    df = many_values
    ds = BiasDatasetBuilder.from_split_dataframes(df, df, None, target_feature="t", prediction_feature="p",
                                                  cat_features=["id", "kind", "g"], protected_feature="g").build()
    r = IdentifyBiasMetricIssuesRCA(dataset=ds, bias_params=NOISE_BP, ignore_upper_threshold=False,
                                    threshold_lower=-0.02, threshold_upper=0.02, metric_filter=["individual_fairness"],
                                    min_segment_size=40, max_tree_depth=2)
    r.run()
    rules = {s.name: s.business_rule for s in r.get_segments()}
    issues = r.get_issues_output()
    assert {i.metric_value > 0.02 for i in issues} == {True, False}  # issues of both trees
    features = ds.features_validation[list(ds.feature_names)].reset_index(drop=True)
    p, g = df["p"].to_numpy(), df["g"].to_numpy()
    for i in issues:
        rule = rules[i.segment]
        rows = df.index.isin((df if rule == "all" else df.query(rule)).index)
        want = [fairness_on(features[rows & (g == v)].reset_index(drop=True), p[rows & (g == v)]) for v in (1, 0)]
        assert i.metric_value == pytest.approx(want[0] - want[1], rel=0, abs=1e-12)
