"""The settings of every segment-tree kind are checked when the tree is made:
a value its kind's table refuses raises one error naming the parameter, the
kind, what it may hold and the value given; the values the trees read as
documented (no minimum size, no depth limit, NumPy scalars) stay accepted."""
import numpy as np
import pandas as pd
import pytest

import quor_lumbrel.core.algorithms as A
from quor_lumbrel.core.biasparams import BiasParams
from quor_lumbrel.core.datasets import SimpleDatasetBuilder

N = 40
FRAME = pd.DataFrame({"num": np.arange(float(N)), "prot": ["P", "U"] * (N // 2), "t": [0, 1, 1, 0] * (N // 4)})
X = FRAME.drop(columns="t")
BP = BiasParams("prot", "P", ["U"], 1, 0)


class Threshold:
    def predict(self, x):
        return (np.asarray(x["num"]) > 5).astype(int)


def dataset():
    return SimpleDatasetBuilder.dataset(features=FRAME, label="t", cat_col=["prot"], register_creation=False)


KINDS = {
    "drift": lambda **kw: A.QuorDriftDecisionTreePandas(X, X.copy(), "num", **kw),
    "drift on datasets": lambda **kw: A.QuorDriftDecisionTreeDataset(dataset(), dataset(), "num", **kw),
    "metric": lambda **kw: A.QuorMetricDecisionTreePandas(X, FRAME[["t"]], predictions=FRAME.t.to_numpy(), **kw),
    "metric on datasets": lambda **kw: A.QuorMetricDecisionTreeDataset(dataset(), Threshold(), **kw),
    "concept drift": lambda **kw: A.QuorConceptDriftDecisionTree(FRAME, FRAME.copy(), "num", "t", **kw),
    "proxy": lambda **kw: A.QuorProxyDecisionTree(X, (FRAME[["prot"]] == "P").astype(int), "num", BP, **kw),
    "correlation": lambda **kw: A.QuorCorrelationDecisionTree(X, FRAME[["t"]], "num", BP, **kw),
    "skew": lambda **kw: A.QuorSkewDecisionTree(X, FRAME[["t"]], "num", BP, **kw),
}
CLASSES = {"drift": A.QuorDriftDecisionTreePandas, "drift on datasets": A.QuorDriftDecisionTreeDataset,
           "metric": A.QuorMetricDecisionTreePandas, "metric on datasets": A.QuorMetricDecisionTreeDataset,
           "concept drift": A.QuorConceptDriftDecisionTree, "proxy": A.QuorProxyDecisionTree,
           "correlation": A.QuorCorrelationDecisionTree, "skew": A.QuorSkewDecisionTree}

# setting: (refused values, accepted values besides the default)
SETTINGS = {
    # 0 or less sets no bound, so negative sizes and depths are settings too
    "min_samples": (["-5", 2.5, "two", True, None], [-5, 0, 1, np.int64(3), np.uint8(2)]),
    "max_depth": (["deep", 1.5, False, None], [-2, -1, 0, 1, np.int32(4)]),
    "threshold": ([None, "high", True, [0.5]], [0, 0.2, np.float32(0.1), np.int64(1)]),
    "stop_min_threshold": (["low", True], [None, 0.1, np.float64(0.3)]),
    "stop_max_threshold": (["low", True], [None, 0.9]),
    "maximize": ([1, "yes", None], [False, np.bool_(True)]),
    "find_most_granular": ([0, "no"], [True, np.bool_(False)]),
    "use_metric_diff": ([1, "no"], [True, np.bool_(False)]),
    "target_continuous": ([1, "no"], [True, np.bool_(False)]),
    "number_of_bins": ([0, -3, 2.0, "ten"], [1, np.int16(5)]),
    "split_on_features": (["num", 3], [None, ["num"], ("num",), pd.Index(["num"])]),
    "continuous": (["num", 3], [None, ["num"], np.array(["num"])]),
    "categorical": (["prot", 3], [None, ["prot"], {"prot"}]),
}
CASES = [(kind, setting) for kind in KINDS for setting in SETTINGS if setting in CLASSES[kind]._parameter_constraints]


def test_every_kind_declares_its_settings():
    common = {"threshold", "min_samples", "max_depth"}
    for kind, cls in CLASSES.items():
        table = cls._parameter_constraints
        assert common <= set(table) <= set(SETTINGS), kind
        assert all(isinstance(text, str) and text for text in table.values())


@pytest.mark.parametrize("kind, setting", CASES)
def test_a_refused_setting_is_named_at_construction(kind, setting):
    refused, _ = SETTINGS[setting]
    name = CLASSES[kind].__name__
    must = CLASSES[kind]._parameter_constraints[setting]
    for value in refused:
        with pytest.raises(ValueError) as error:
            KINDS[kind](**{setting: value})
        assert str(error.value) == f"The '{setting}' parameter of {name} must be {must}. Got {value!r} instead."


@pytest.mark.parametrize("kind, setting", CASES)
def test_the_settings_the_trees_read_stay_accepted(kind, setting):
    _, accepted = SETTINGS[setting]
    for value in accepted:
        tree = KINDS[kind](**{setting: value})
        assert tree.nodes == []


@pytest.mark.parametrize("kind", list(KINDS))
def test_a_tree_with_checked_settings_still_grows(kind):
    tree = KINDS[kind](min_samples=np.int64(5), max_depth=np.int64(2), threshold=np.float64(0.0))
    tree.build_decision_tree()
    assert tree.nodes and max(node.depth for node in tree.nodes) <= 2


def test_a_long_value_is_shown_by_its_type():
    with pytest.raises(ValueError) as error:
        KINDS["drift"](threshold=pd.DataFrame({"secret": np.arange(100.0) + 7.25}))
    assert str(error.value).endswith("must be a real number. Got an object of type DataFrame instead.")


def scored_bases():
    from quor_lumbrel.core.algorithms import abstract_dataset_decision_tree as on_datasets
    from quor_lumbrel.core.algorithms import abstract_decision_tree as on_frames

    class OnFrames(on_frames.QuorBaseDecisionTree):
        def calculate_score(self, anode):
            return 0.0

        def score_split(self, anode, split_feature, split_function, split_value, split_symbol):
            return 0.0

    class OnDatasets(on_datasets.QuorBaseDecisionTree):
        def calculate_score(self, anode):
            return 0.0

        def score_split(self, anode, split_value, split_feature, split_symbol):
            return 0.0

    return {"mask base": lambda **kw: OnFrames(X, X.copy(), **kw),
            "dataset base": lambda **kw: OnDatasets(dataset(), **kw)}


@pytest.mark.parametrize("base", ["mask base", "dataset base"])
def test_a_subclass_of_a_base_is_checked_by_the_bases_table(base):
    make = scored_bases()[base]
    with pytest.raises(ValueError, match=r"^The 'min_samples' parameter of On\w+ must be an int\. "
                                         r"Got 2\.5 instead\.$"):
        make(min_samples=2.5)
    with pytest.raises(ValueError, match=r"^The 'max_depth' parameter of On\w+ must be an int\. "
                                         r"Got 'deep' instead\.$"):
        make(max_depth="deep")
    assert make(min_samples=np.int64(0), max_depth=-1).nodes == []
