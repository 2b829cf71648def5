"""Behaviours every tree kind shares, in one table over all of them.

Each kind is grown on the same small table whose split column has a backtick
and a double quote in its name and a text category holding a double quote;
the split is forced on that category (the search is each kind's own business
and is tested in its own module). Every rule a kind writes must read back
through `DataFrame.query` as exactly the rows of its segment. A row mask of
the wrong length must give one clear error on every kind that takes masks.
"""
import json
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import quor_lumbrel.core.algorithms as A
from quor_lumbrel.core.algorithms import decisiontree as D
from quor_lumbrel.core.algorithms.abstract_dataset_decision_tree import TreeNode as DatasetNode
from quor_lumbrel.core.algorithms.abstract_decision_tree import TreeNode
from quor_lumbrel.core.algorithms.eda_decisiontree import QuorEDADecisionTree
from quor_lumbrel.core.biasparams import BiasParams
from quor_lumbrel.core.datasets import SimpleDatasetBuilder

COL = 'c`"q'
VAL = 'a"b'
N = 12
FRAME = pd.DataFrame({
    COL: [VAL] * 6 + ["z`'\\"] * 6,
    "num": np.arange(float(N)),
    "prot": ["P", "U"] * (N // 2),
    "t": [0, 1, 1, 0, 1, 1, 0, 0, 1, 0, 0, 1],
})
X = FRAME.drop(columns="t")
Y = FRAME.t.to_numpy()
PREDICTIONS = np.array([1, 1, 0, 0, 1, 0, 1, 0, 1, 1, 0, 0])
BP = BiasParams("prot", "P", ["U"], 1, 0)


def rows(frame, rule):
    return frame.query(rule).index.tolist()


def expect(frame, symbol):
    hit = frame[COL] == VAL
    return frame.index[hit if symbol == "==" else ~hit].tolist()


# ---- the standalone issue trees and the EDA tree (nodes are trees, masks are rows) ---------------

def standalone(cls, **kw):
    class Forced(cls):
        def find_best_split(self):
            if self.depth:
                return (0.0, None, []) if cls is not QuorEDADecisionTree else (-np.inf, None, None)
            if cls is QuorEDADecisionTree:
                return (1.0, 0, VAL)
            return (1.0, 0, [VAL, "z`'\\"])

    return Forced(X, Y, min_samples=1, categorical=[COL, "prot"], continuous=["num"], **kw)


ISSUE = dict(protected="prot", privileged="P", unprivileged="U", threshold=10.0)
STANDALONE = {
    "proxy": lambda: standalone(D.ProxyIssueDecisionTree, score_feature="num", **ISSUE),
    "correlation": lambda: standalone(D.CorrelationIssueDecisionTree, score_feature="num", **ISSUE),
    "skew": lambda: standalone(D.SkewIssueDecisionTree, **ISSUE),
    "eda": lambda: standalone(QuorEDADecisionTree, threshold=0.5),
}


@pytest.mark.parametrize("kind", list(STANDALONE))
def test_standalone_rules_read_back_as_their_rows(kind):
    t = STANDALONE[kind]()
    assert len(t.children) == 2
    for child in t.children:
        assert rows(X, child.segment_name) == np.flatnonzero(child.mask).tolist()
    assert rows(X, t.children[0].segment_name) == expect(X, "==")


# ---- the mask trees (every variant grows through the base) ---------------------------------------

def forced_mask(cls):
    class Forced(cls):
        def find_best_split(self, anode):
            return (COL, VAL, 1.0) if anode.depth == 0 else None

        def stop_split(self, anode):
            return anode.depth > 0

    return Forced


YFRAME = FRAME[["t"]]
MASK_TREES = {
    "drift": lambda: forced_mask(A.QuorDriftDecisionTreePandas)(X, X.copy(), "prot", is_categorical=True,
                                                                 categorical=[COL, "prot"],
                                                                 continuous=["num"]),
    "concept drift": lambda: forced_mask(A.QuorConceptDriftDecisionTree)(FRAME, FRAME.copy(), "prot", "t",
                                                                         categorical=[COL, "prot", "t"],
                                                                         continuous=["num"]),
    "metric": lambda: forced_mask(A.QuorMetricDecisionTreePandas)(X, YFRAME, predictions=PREDICTIONS,
                                                                  categorical=[COL, "prot"], continuous=["num"]),
    "proxy": lambda: forced_mask(A.QuorProxyDecisionTree)(X, (FRAME[["prot"]] == "P").astype(int), "num", BP,
                                                          categorical=[COL, "prot"]),
    "correlation": lambda: forced_mask(A.QuorCorrelationDecisionTree)(X, YFRAME, "num", BP,
                                                                      categorical=[COL, "prot"]),
    "skew": lambda: forced_mask(A.QuorSkewDecisionTree)(X, YFRAME, "num", BP, categorical=[COL, "prot"]),
}


@pytest.mark.parametrize("kind", list(MASK_TREES))
def test_mask_tree_rules_read_back_as_their_rows(kind):
    t = MASK_TREES[kind]()
    t.build_decision_tree()
    assert [n.depth for n in t.nodes] == [0, 1, 1]
    for node, symbol in zip(t.nodes[1:], ["==", "!="]):
        assert rows(X, node.segment_name) == np.flatnonzero(node.x_mask).tolist() == expect(X, symbol)
    for rule in t.get_segments(simplify=True):
        if rule != "all":
            assert rows(X, rule) in (expect(X, "=="), expect(X, "!="))


# ---- the dataset trees (nodes are conditions the dataset evaluates) --------------------------------

def dataset():
    return SimpleDatasetBuilder.dataset(features=FRAME, label="t", cat_col=[COL, "prot"], register_creation=False)


class Threshold:
    def predict(self, x):
        return (np.asarray(x["num"]) > 5).astype(int)


def forced_dataset(cls):
    class Forced(cls):
        def find_best_split(self, anode):
            return None if anode.depth else ((N // 2, N // 2), None, COL, VAL, 1.0, (1.0, 1.0))

        def stop_split(self, anode):
            return anode.depth > 0

    return Forced


DATASET_TREES = {
    "drift": lambda: forced_dataset(A.QuorDriftDecisionTreeDataset)(base_dataset=dataset(),
                                                                      comparison_dataset=dataset(),
                                                                      score_feature="prot", is_categorical=True),
    "metric": lambda: forced_dataset(A.QuorMetricDecisionTreeDataset)(dataset(), Threshold()),
}


@pytest.mark.parametrize("kind", list(DATASET_TREES))
def test_dataset_tree_conditions_and_rules_read_back_as_their_rows(kind):
    t = DATASET_TREES[kind]()
    t.build_decision_tree()
    assert [n.depth for n in t.nodes] == [0, 1, 1]
    for node, symbol in zip(t.nodes[1:], ["==", "!="]):
        assert rows(FRAME, node.x_mask) == rows(FRAME, node.segment_name) == expect(FRAME, symbol)
        assert node.number_of_samples == node.x_dataset.filter_count(node.x_mask, t.dataset_segment)


def test_a_dataset_condition_with_a_missing_category_reads_back():
    t = DATASET_TREES["drift"]()
    node = t.create_split_node(DatasetNode(t.x, number_of_samples=N), np.nan, "==", COL)
    assert node.x_mask == "`c``\"q` != `c``\"q`" and rows(FRAME, node.x_mask) == []


# ---- the column-kind guess is a collaborator a test can replace ---------------------------------

# Where each family reads the guess: the engine's state belongs to the package, the mask base's to its module.
GUESSERS = {
    "standalone (engine)": ("quor_lumbrel.core.algorithms",
                            lambda x: D.SkewIssueDecisionTree(x, Y, build=False, **ISSUE)),
    "eda (engine)": ("quor_lumbrel.core.algorithms", lambda x: QuorEDADecisionTree(x, np.arange(len(x)), build=False)),
    "mask base": ("quor_lumbrel.core.algorithms.abstract_decision_tree",
                  lambda x: A.QuorMetricDecisionTreePandas(x, YFRAME, predictions=PREDICTIONS)),
}


@pytest.mark.parametrize("family", list(GUESSERS))
def test_a_replaced_kind_guess_is_used_and_undone(family, monkeypatch):
    import importlib

    module, make = GUESSERS[family]
    x = FRAME[["num", "prot"]]
    calls = []

    def guess(data, columns):
        calls.append(list(columns))
        return ["num"], ["prot"]

    with monkeypatch.context() as patch:
        patch.setattr(importlib.import_module(module), "guess_cont_cat_col", guess, raising=False)
        t = make(x)
        assert calls == [["num", "prot"]] and list(t.categorical) == ["num"] and list(t.continuous) == ["prot"]
    t = make(x)
    assert len(calls) == 1 and list(t.categorical) == ["prot"] and list(t.continuous) == ["num"]


# ---- one mask-length error on every kind that takes masks ----------------------------------------

# Run in a child process: a native loop that trusted the length would read past the mask.
WRONG_LENGTH = r'''
import json, sys
import numpy as np
sys.path.insert(0, {tests!r})
from core.algorithms import test_tree_kinds as k
from quor_lumbrel.core.algorithms.abstract_decision_tree import TreeNode
short = np.ones(k.N - 3, bool)
out = {{}}
def record(name, call):
    try:
        call()
        out[name] = "no error"
    except Exception as e:
        out[name] = type(e).__name__ + ": " + str(e)
for kind, make in k.STANDALONE.items():
    record("standalone " + kind + " constructor", lambda: k.standalone_with_mask(kind, short))
    t = make()
    if kind == "eda":
        record("standalone eda score_segment", lambda: t.score_segment(short))
        record("standalone eda _score_masked_segment", lambda: t._score_masked_segment(short))
    else:
        record("standalone " + kind + " score_segment", lambda: t.score_segment(0, short))
for kind, make in k.MASK_TREES.items():
    t = make()
    record("mask " + kind + " calculate_score", lambda: t.calculate_score(TreeNode(x_mask=short)))
print(json.dumps(out))
'''

STANDALONE_CLASSES = {"proxy": (D.ProxyIssueDecisionTree, dict(score_feature="num", **ISSUE)),
                      "correlation": (D.CorrelationIssueDecisionTree, dict(score_feature="num", **ISSUE)),
                      "skew": (D.SkewIssueDecisionTree, ISSUE), "eda": (QuorEDADecisionTree, {})}


def standalone_with_mask(kind, mask):
    cls, kw = STANDALONE_CLASSES[kind]
    return cls(X, Y, mask=mask, categorical=[COL, "prot"], continuous=["num"], **kw)


def test_a_wrong_length_mask_gives_the_same_error_on_every_kind(request):
    tests = str(request.config.rootpath / "tests")
    done = subprocess.run([sys.executable, "-c", WRONG_LENGTH.format(tests=tests)], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout.strip().splitlines()[-1])
    assert len(out) == len(STANDALONE) * 2 + 1 + len(MASK_TREES)
    assert {call: text for call, text in out.items()
            if text != f"ValueError: mask has length {N - 3}, expected {N}"} == {}
