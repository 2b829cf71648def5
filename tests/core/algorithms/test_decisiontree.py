import logging

import numpy as np
import pandas as pd
import pytest
from sklearn.preprocessing import LabelEncoder

from quor_lumbrel.core.algorithms.decisiontree import (
    BaseDecisionTree,
    CorrelationIssueDecisionTree,
    ProxyIssueDecisionTree,
    QuorBaseDecisionTree,
    SkewIssueDecisionTree,
)
from quor_lumbrel.core.measures.measures import pearsons, pointbiserial

SKEW = dict(min_samples=2, threshold=0.9, protected="prot", privileged="P", unprivileged="U",
            positive_class=1, negative_class=0)


@pytest.fixture
def skew_table():
    x = pd.DataFrame({"c": list("uuuuuvvvvv"), "prot": list("PPUUUPPUUU")})
    y = np.array([1, 1, 0, 0, 0, 1, 0, 1, 1, 1])
    return x, y


def messages(caplog):
    return [r.getMessage() for r in caplog.records]


# ---- skew tree: the worked numbers ---------------------------------------------------------


def test_skew_categorical_split_scores_names_and_logs(skew_table, caplog):
    x, y = skew_table
    with caplog.at_level(logging.DEBUG):
        t = SkewIssueDecisionTree(x, y, categorical=["c"], **SKEW)
    assert t.score == 0.25
    assert [(c.segment_name, c.score) for c in t.children] == [('`c` == "u"', 1.0), ('`c` == "v"', 0.5)]
    assert list(t.get_segments()) == ['`c` == "u"']
    assert t.get_segments()['`c` == "u"'].tolist() == [True] * 5 + [False] * 5
    assert list(t.get_all_segments()) == ['`c` == "u"', '`c` == "v"']
    assert len(t.config) == 13
    assert t.get_issue_segments_by_feature() == {"c": ['`c` == "u"'], "prot": ['`c` == "u"']}
    logged = messages(caplog)
    expected = ["Expanding root with 10 samples and score = 0.25", "Testing split on categorical colummn c",
                "Scoring for split at feature c at value u is 1.0", "Split Score = 1.0", 'Creating split `c` == "u"',
                'Expanding node for `c` == "u" with 5 samples and score = 1.0']
    positions = [logged.index(line) for line in expected]
    assert positions == sorted(positions)


@pytest.mark.parametrize("codes, encoders, names", [
    ([3] * 5 + [-1] * 5, None, ['`c` == 3', '`c` == "-1"']),
    ("label", True, ['`c` == "u"', '`c` == "v"']),
])
def test_skew_category_value_texts(skew_table, codes, encoders, names):
    x, y = skew_table
    kw = {}
    if codes == "label":
        enc = LabelEncoder().fit(["u", "v"])
        x = x.assign(c=enc.transform(x.c))
        kw["encoders"] = {"c": enc}
    else:
        x = x.assign(c=codes)
    t = SkewIssueDecisionTree(x, y, categorical=["c"], **SKEW, **kw)
    assert [c.segment_name for c in t.children] == names
    assert t.children[0].mask.tolist() == [True] * 5 + [False] * 5


def test_skew_continuous_candidates_and_depth_limit():
    x = pd.DataFrame({"age": np.arange(1.0, 11.0), "prot": ["P", "U"] * 5})
    y = np.array([1, 0, 1, 0, 0, 1, 0, 1, 1, 1])
    t = SkewIssueDecisionTree(x, y, max_depth=2, continuous=["age"], **SKEW)
    assert t.score == 0.0
    assert list(t.get_segments()) == ['`age` <= 2.8', '`age` > 2.8 and `age` <= 4.75']
    last = t.children[1].children[1]
    assert last.segment_name == '`age` > 2.8 and `age` > 4.75' and last.children == []
    assert last.split_column == 0  # the search still ran at the depth limit


def test_skew_split_keeping_every_row_stops_growth():
    # the only candidate is the node's largest value, so its "<=" side is the whole node
    x = pd.DataFrame({"v": [1.0, 5.0, 5.0, 5.0], "prot": ["P", "U", "P", "U"]})
    y = np.array([1, 0, 1, 1])
    t = SkewIssueDecisionTree(x, y, continuous=["v"], **SKEW)
    assert t.score == 0.5 and t.split_items == [5.0] and t.children == []
    assert list(t.get_all_segments()) == ["all"]


@pytest.mark.parametrize("debug", [False, True])
def test_skew_native_sweep_matches_the_scored_splits(debug, caplog):
    rng = np.random.default_rng(3)
    n = 400
    x = pd.DataFrame({"a": rng.integers(0, 6, n).astype(float), "b": rng.choice(list("pqrs"), n),
                      "c": rng.normal(size=n).round(1), "prot": rng.choice(["P", "U", "N"], n)})
    x.loc[::37, "c"] = np.nan
    y = rng.integers(0, 2, n)
    kw = dict(SKEW, min_samples=10, threshold=0.3, categorical=["b", "prot"], continuous=["a", "c"])

    class Scripted(SkewIssueDecisionTree):  # not the default hook: every candidate goes through Python
        def score_split_continuous(self, split_value, split_col_idx):
            return super().score_split_continuous(split_value, split_col_idx)

        def score_split_categorical(self, split_col_idx):
            return super().score_split_categorical(split_col_idx)

    with caplog.at_level(logging.DEBUG if debug else logging.WARNING):
        native = SkewIssueDecisionTree(x, y, **kw).get_all_segments()
    scripted = Scripted(x, y, **kw).get_all_segments()
    assert len(native) > 3
    assert {k: v.tolist() for k, v in native.items()} == {k: v.tolist() for k, v in scripted.items()}


# ---- proxy and correlation trees ------------------------------------------------------------


def test_proxy_tree():
    prot = np.array([0, 1] * 6)
    f = np.array([0, 10, 1, 11, 2, 12, 5, 5.5, 6, 4, 7, 3])
    a = np.arange(12) < 6
    x = pd.DataFrame({"prot": prot, "g": ["a"] * 6 + ["b"] * 6, "f": f})
    t = ProxyIssueDecisionTree(x=x, y=prot, min_samples=2, max_depth=5, protected="prot", score_feature="f",
                               categorical=["g", "prot"], continuous=["f"], threshold=0.9)
    assert t.score_measure.__name__ == "pointbiserial"
    assert np.isclose(t.score, abs(np.corrcoef(prot, f)[0, 1]))
    assert [c.segment_name for c in t.children] == ['`g` == "a"', '`g` == "b"']
    assert np.isclose(t.children[0].score, abs(np.corrcoef(prot[a], f[a])[0, 1]))
    assert list(t.get_segments()) == ['`g` == "a"'] and t.children[1].children == []
    assert {t.config["privileged"], t.config["unprivileged"]} == {0, 1}


@pytest.mark.parametrize("feature_kind, y, measure", [
    ("continuous", np.array([0, 1] * 6), "binary_cont_measure"),
    ("continuous", np.arange(12) % 3, "cat_cont_measure"),
    ("categorical", np.arange(12) % 3, "cat_cat_measure"),
    ("neither", np.arange(12) % 3, "cont_cont_measure"),
])
def test_proxy_measure_choice(feature_kind, y, measure):
    x = pd.DataFrame({"prot": y, "f": np.arange(12.0), "g": list("ab") * 6})
    lists = {"continuous": [], "categorical": ["g"]}
    if feature_kind != "neither":
        lists[feature_kind] = lists[feature_kind] + ["f"]
    lists["continuous"] = lists["continuous"] or ["zz"]
    t = ProxyIssueDecisionTree(x, y, build=False, protected="prot", score_feature="f", **lists)
    assert t.score_measure is getattr(t, measure)


def test_proxy_without_score_feature_fails():
    x = pd.DataFrame({"prot": [0, 1, 0, 1], "f": [1.0, 2, 3, 4]})
    with pytest.raises(ValueError, match="score_feature"):
        ProxyIssueDecisionTree(x, x.prot.to_numpy(), protected="prot", continuous=["f"])


def test_correlation_tree():
    x = pd.DataFrame({"prot": ["P", "U"] * 6, "f": np.arange(1.0, 13.0)})
    y = np.array([0, 1, 0, 0, 1, 1, 1, 0, 1, 0, 1, 1])
    p = (x.prot == "P").to_numpy()
    kw = dict(protected="prot", privileged="P", unprivileged="U", score_feature="f", continuous=["f"],
              categorical=["prot"], threshold=0.5)
    t = CorrelationIssueDecisionTree(x, y, **kw)
    assert t.score_measure is pointbiserial
    assert np.isclose(t.score, abs(np.corrcoef(y[p], x.f[p])[0, 1] - np.corrcoef(y[~p], x.f[~p])[0, 1]))
    assert list(t.get_segments()) == ["all"] and t.get_segments()["all"].all()
    swapped = CorrelationIssueDecisionTree(x, y, **dict(kw, privileged="U", unprivileged="P"))
    assert swapped.score == t.score
    cont = CorrelationIssueDecisionTree(x, y, build=False, target_continuous=True, **kw)
    assert cont.score_measure is pearsons
    assert cont.corr_diff_abs(p, ~p) == pytest.approx(t.score)


def test_correlation_splits_on_group_difference():
    rng = np.random.default_rng(0)
    n = 200
    g = np.repeat(["a", "b"], n // 2)
    prot = np.tile(["P", "U"], n // 2)
    f = rng.normal(size=n)
    # in "a" the target follows f for P only; in "b" for both groups
    y = np.where((g == "b") | (prot == "P"), (f > 0).astype(int), rng.integers(0, 2, n))
    x = pd.DataFrame({"g": g, "prot": prot, "f": f})
    t = CorrelationIssueDecisionTree(x, y, min_samples=20, protected="prot", privileged="P", unprivileged="U",
                                     score_feature="f", categorical=["g", "prot"], continuous=["f"], threshold=0.6)
    assert [c.segment_name for c in t.children] == ['`g` == "a"', '`g` == "b"']
    assert list(t.get_segments()) == ['`g` == "a"']
    assert t.score_split_continuous(np.nan, 2) == 0.0


# ---- configuration ---------------------------------------------------------------------------


@pytest.mark.parametrize("given, expected", [
    ({"privileged": 0, "unprivileged": 1}, (0, 1)),           # 0 is a group value, not "unset"
    ({"privileged": 0}, (0, 1)),                               # first other value in order of appearance
    ({"unprivileged": 2}, (1, 2)),
    ({}, (2, 1)),                                               # unprivileged first value, privileged the next
])
def test_group_values_and_deterministic_picks(given, expected):
    x = pd.DataFrame({"prot": [1, 2, 0, 1, 2, 0], "v": np.arange(6.0)})
    y = np.array([0, 1, 0, 1, 0, 1])
    t = SkewIssueDecisionTree(x, y, build=False, protected="prot", continuous=["v"], **given)
    assert (t.privileged, t.unprivileged) == expected
    assert (t.config["privileged"], t.config["unprivileged"]) == expected


@pytest.mark.parametrize("given, expected", [
    ({"positive_class": False, "negative_class": True}, (False, True)),
    ({"positive_class": ""}, ("", "no")),
    ({"positive_class": ("yes",)}, (("yes",), "no")),
    ({}, ("yes", "no")),
])
def test_class_values_and_picks(given, expected):
    x = pd.DataFrame({"prot": ["P", "U", "P"], "v": [1.0, 2.0, 3.0]})
    y = np.array(["no", "yes", ""], dtype=object)
    t = SkewIssueDecisionTree(x, y, build=False, continuous=["v"], privileged="P", unprivileged="U", **given)
    assert (t.positive_class, t.negative_class) == expected


def test_a_pick_without_a_second_value_fails():
    x = pd.DataFrame({"prot": ["P"] * 3, "v": [1.0, 2.0, 3.0]})
    with pytest.raises(ValueError, match="no value left"):
        SkewIssueDecisionTree(x, np.array([0, 1, 0]), continuous=["v"])


def test_column_kinds_from_one_list():
    x = pd.DataFrame({"prot": ["P", "U"] * 3, "v": np.arange(6.0), "g": list("aabbcc")})
    t = SkewIssueDecisionTree(x, np.array([0, 1] * 3), build=False, continuous=["v"])
    assert t.protected == "prot" and t.categorical == ["prot", "g"] and t.config["categorical"] == ["prot", "g"]
    assert len(t.config) == 13 and t.config["threshold"] == 0.5 and t.score_measure is None
    assert not hasattr(t, "score_feature_idx")


def test_guessed_kinds_keep_labels_that_are_not_text():
    pytest.importorskip("quor_lumbrel.core.datasets.utils")
    x = pd.DataFrame({"prot": ["P", "U"] * 5, 7: np.arange(10.0)})
    y = np.array([1, 1, 0, 1, 0, 0, 1, 0, 1, 0])
    t = SkewIssueDecisionTree(x, y, min_samples=2, threshold=0.9, privileged="P", unprivileged="U")
    assert 7 in t.continuous and "prot" in t.categorical
    assert t.children and t.children[0].segment_name.startswith("`7` <=")


# ---- growth, names and stop rules ----------------------------------------------------------------


NODE_ARGS = {"mask", "depth", "min_samples", "max_depth", "build", "segment_name"}


class Scripted(BaseDecisionTree):
    """Splits the last rows off one at a time: a chain as deep as the table."""

    def __init__(self, x, y, **kwargs):
        self.config = {k: v for k, v in kwargs.items() if k not in NODE_ARGS}
        super().__init__(x, y, **kwargs)

    def initialize_score_measure(self):
        pass

    def calculate_score(self):
        return 0.5

    def find_best_split(self):
        v = np.sort(self.x_mask.v.to_numpy())
        return (1.0, 0, [v[-2]]) if len(v) > 1 else (-np.inf, None, [])


def test_growth_has_no_recursion_limit():
    n = 3000
    t = Scripted(pd.DataFrame({"v": np.arange(float(n))}), np.zeros(n), min_samples=1)
    depth, node = 0, t
    while node.children:
        node = node.children[0]
        depth += 1
    assert depth == n - 1
    assert len(t.get_all_segments()) == n


@pytest.mark.parametrize("value, text", [
    (3, "3"), (12, "12"), ("F", '"F"'), (-1, '"-1"'), (1.5, '"1.5"'), (1.0, '"1.0"'), ("", '""'),
    ("R and D", '"R and D"'), ('say "hi"', r'"say \x22hi\x22"'), ("a\\b`", r'"a\\b\x60"'),
])
def test_category_clause_texts(value, text):
    x = pd.DataFrame({"my col": pd.Series([value, value, "zz", "zz"], dtype=object), "prot": ["P", "U"] * 2})

    class Fixed(SkewIssueDecisionTree):
        def find_best_split(self):
            return (1.0, 0, [value, "zz"])

    t = Fixed(x, np.array([1, 0, 0, 1]), categorical=["my col"], **SKEW)
    assert t.children[0].segment_name == f"`my col` == {text}"
    assert t.children[0].mask.tolist() == [True, True, False, False]
    if isinstance(value, str):  # a number that is not all digits is written as text, and names no number
        assert x.query(t.children[0].segment_name).index.tolist() == [0, 1]


def test_threshold_rows_with_missing_values_go_to_no_child():
    x = pd.DataFrame({"v": [1.0, 2.0, np.nan, 3.0, 4.0], "prot": ["P", "U", "P", "U", "P"]})

    class Fixed(SkewIssueDecisionTree):
        def find_best_split(self):
            return (-0.5, 0, [2.0])   # a negative score still splits

    t = Fixed(x, np.array([1, 0, 1, 1, 0]), continuous=["v"], **SKEW)
    assert [c.mask.tolist() for c in t.children] == [[True, True, False, False, False],
                                                     [False, False, False, True, True]]


@pytest.mark.parametrize("max_depth, grown", [(1, 1), (0, 2), (-1, 2)])
def test_depth_limit(max_depth, grown):
    x = pd.DataFrame({"a": list("aabbaabb"), "b": list("ccccdddd"), "prot": ["P", "U"] * 4})

    class Fixed(SkewIssueDecisionTree):
        def find_best_split(self):
            col = 0 if self.depth == 0 else 1
            items = list(self.x_mask.iloc[:, col].unique())
            return (1.0 if len(items) > 1 else -np.inf, col, items)

    t = Fixed(x, np.arange(8) % 2, max_depth=max_depth, min_samples=1, threshold=2.0, categorical=["a", "b"],
              privileged="P", unprivileged="U", positive_class=1, negative_class=0)
    depth, node = 0, t
    while node.children:
        node, depth = node.children[0], depth + 1
    assert depth == grown


def test_zero_split_score_and_small_children():
    x = pd.DataFrame({"c": list("aab"), "prot": ["P", "U", "P"]})
    t = SkewIssueDecisionTree(x, np.array([0, 0, 0]), categorical=["c"], **SKEW)
    assert t.children == [] and t.split_column == 0  # every skew is 0.0
    y = np.array([1, 0, 0])
    t = SkewIssueDecisionTree(x, y, categorical=["c"], **dict(SKEW, threshold=2.0))
    small = t.children[1]
    assert small.number_of_samples == 1 and small.children == [] and small.split_column is None


def test_duplicate_config_key_fails():
    x = pd.DataFrame({"c": list("aabb"), "prot": ["P", "U"] * 2})

    class Bad(SkewIssueDecisionTree):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)

    t = Bad(x, np.array([1, 0, 0, 0]), build=False, categorical=["c"], **SKEW)
    t.config["depth"] = 3
    with pytest.raises(TypeError, match="depth"):
        t.build_decision_tree()


def test_abstract_bases_and_docs():
    with pytest.raises(TypeError):
        QuorBaseDecisionTree(pd.DataFrame({"a": [1]}), np.array([1]))
    assert BaseDecisionTree.__doc__ == "Abstract decision tree"
    assert QuorBaseDecisionTree.__doc__ == "Abstract decision tree for quor segmentation"
    assert SkewIssueDecisionTree.__doc__ == "Skew issue decision tree class."


@pytest.mark.parametrize("rows, min_samples, probs", [
    (150, 2, [k * (2 / 150) for k in range(1, 75)]),
    (50, 2, [k * 0.04 for k in range(1, 25)]),
    (4, 2, [0.5]),
    (3, 2, None),
])
def test_quantile_candidates(rows, min_samples, probs, caplog):
    rng = np.random.default_rng(rows)
    x = pd.DataFrame({"v": rng.normal(size=rows), "prot": ["P", "U"] * (rows // 2) + ["P"] * (rows % 2)})
    seen = []

    class Spy(SkewIssueDecisionTree):
        def score_split_continuous(self, split_value, split_col_idx):
            seen.append(split_value)
            return 0.0

    Spy(x, rng.integers(0, 2, rows), min_samples=min_samples, threshold=2.0, continuous=["v"], protected="prot",
        privileged="P", unprivileged="U", positive_class=1, negative_class=0)
    v = x.v.to_numpy()
    expected = np.unique(np.quantile(v, probs)) if probs else [np.median(v)]
    assert np.array_equal(seen, expected)


@pytest.mark.parametrize("cls", [ProxyIssueDecisionTree, CorrelationIssueDecisionTree])
def test_pearson_sweep_matches_the_scored_splits(cls):
    rng = np.random.default_rng(8)
    n = 600
    x = pd.DataFrame({"a": rng.integers(0, 8, n).astype(float), "c": rng.normal(size=n).round(2),
                      "k": np.r_[np.zeros(n // 2), rng.normal(size=n // 2)],  # constant on one side
                      "f": rng.normal(size=n), "prot": rng.choice(["P", "U"], n)})
    y = ((x.f + (x.a > 4) * (x.prot == "P") + rng.normal(size=n)) > 0.5).astype(int).to_numpy()
    kw = dict(min_samples=30, max_depth=4, threshold=0.6, score_feature="f", protected="prot", privileged="P",
              unprivileged="U", categorical=["prot"], continuous=["a", "c", "k", "f"])
    if cls is ProxyIssueDecisionTree:
        y = (x.prot == "P").astype(int).to_numpy() * ((x.a > 3) | (rng.random(n) < 0.3))

    class Scored(cls):  # not the default hook: every candidate goes through the measure
        def score_split_continuous(self, split_value, split_col_idx):
            return super().score_split_continuous(split_value, split_col_idx)

    def shape(t):
        out, stack = [], [t]
        while stack:
            node = stack.pop()
            out.append((node.segment_name, node.score, node.split_column, [float(v) for v in node.split_items]))
            stack.extend(node.children)
        return out

    native, scored = shape(cls(x, y, **kw)), shape(Scored(x, y, **kw))
    assert len(native) > 3
    assert native == scored


def test_nullable_columns():
    x = pd.DataFrame({"n": pd.array([1, 2, None, 4, 5, 6, 7, 8], dtype="Int64"),
                      "c": pd.array(["a", "b", None, "a", "b", "a", "b", "a"], dtype="string"),
                      "prot": ["P", "U"] * 4})
    y = np.array([1, 0, 1, 1, 0, 1, 1, 0])
    t = SkewIssueDecisionTree(x, y, min_samples=1, threshold=0.9, categorical=["c"], continuous=["n"],
                              **{k: v for k, v in SKEW.items() if k not in ("min_samples", "threshold")})
    leaves = t.get_all_segments()
    assert len(leaves) > 1
    assert not any(m[2] for name, m in leaves.items() if "`n`" in name.split(" and ")[0])  # the missing row


def test_children_are_made_in_recursive_pre_order(caplog):
    rng = np.random.default_rng(2)
    n = 300
    x = pd.DataFrame({"a": rng.integers(0, 6, n).astype(float), "b": rng.choice(list("pqr"), n),
                      "prot": rng.choice(["P", "U"], n)})
    y = rng.integers(0, 2, n)
    with caplog.at_level(logging.DEBUG):
        t = SkewIssueDecisionTree(x, y, **dict(SKEW, min_samples=10, threshold=0.5), categorical=["b"],
                                  continuous=["a"])
    created = [m[len("Creating split "):] for m in messages(caplog) if m.startswith("Creating split ")]
    expanded = [m[len("Expanding node for "):].split(" with ")[0] for m in messages(caplog)
                if m.startswith("Expanding node for ")]
    order, stack = [], list(reversed(t.children))
    while stack:
        node = stack.pop()
        order.append(node)
        stack.extend(reversed(node.children))
    assert len(order) > 6 and max(node.depth for node in order) >= 3
    assert created == [node.segment_name for node in order]
    assert expanded == [node.segment_name for node in order if node.number_of_samples >= 10]
