import pandas as pd
import pytest

from quor_lumbrel.core.datasets import DatasetSegment as S
from quor_lumbrel.core.datasets.bias_dataset import BiasDataset
from quor_lumbrel.core.datasets.pandas import BiasPandasDataset, SimplePandasDataset
from quor_lumbrel.core.datasets.pandas.bias_pandas_dataset import BiasPandasPredictionCache

COL = {"features_col": ["a"], "cat_col": [], "cont_col": ["a"]}


def make(**extra):
    parts = dict(x_train=pd.DataFrame({"a": [1., 2., 3.]}), y_train=pd.Series([0, 1, 0], name="y"),
                 x_valid=pd.DataFrame({"a": [4., 5.]}), y_valid=pd.Series([1, 1], name="y"),
                 x_test=pd.DataFrame({"a": [6.]}), y_test=pd.Series([0], name="y"), target_name="y")
    parts.update(extra)
    parts.setdefault("col", COL)
    return BiasPandasDataset(**parts)


@pytest.fixture
def b():
    return make(protected_name="g", name="B", history=[("p", "P", {})],
                protected_train=pd.Series([1, 0, 1], index=[100, 101, 102]), protected_valid=pd.Series([0, 1]),
                protected_test=pd.Series([1]))


def test_class_is_a_bias_dataset():
    assert issubclass(BiasPandasDataset, BiasDataset)
    assert not getattr(BiasPandasDataset, "__abstractmethods__", set())


def test_construction_interleaves_protected_checksums_and_appends_history(b):
    assert list(b.checksum) == ["x_train", "x_valid", "x_test", "y_train", "protected_train", "y_valid",
                                "protected_valid", "y_test", "protected_test"]
    total = sum(int(v, 16) for v in b.checksum.values()) & (2**128 - 1)
    assert b.overall_checksum == format(total, "x")
    h = b.get_dataset_history()
    assert len(h) == 2 and tuple(h[1][:2]) == (b.id, "B") and h[1][2] is b.checksum
    assert b._all_training["g"].tolist() == [1, 0, 1] and "g" not in b._all_data


def test_defaults_and_refusals():
    with pytest.raises(ValueError, match="col must not be None"):
        BiasPandasDataset(x_train=pd.DataFrame({"a": [1]}))
    d = make()
    assert d.protected_name == "protected" and d.protected_training.dtype == "int64"
    assert d.checksum["protected_train"] == "0" and d.name is None and d.history[-1][1] == ""
    alg = make(is_algorithmic=True)
    assert alg.checksum == {"x_train": "0", "x_valid": "0", "x_test": "0"} and alg.overall_checksum == "0"


@pytest.mark.parametrize("part, values, message", [
    ("protected_train", [1, 0], "Expecting 3 protected values in training data but you provided 2."),
    ("protected_valid", [1, 0, 1], "Expecting 2 protected values in validation data but you provided 3."),
])
def test_protected_parts_of_another_length_are_refused(part, values, message):
    with pytest.raises(ValueError, match=message):
        make(**{part: pd.Series(values)})


def test_whole_protected_column_meets_rows_by_position(b):
    assert b.protected.index.tolist() == [0, 1, 2, 0, 1, 0]
    assert b.to_dataframe()["g"].tolist() == [1, 0, 1, 0, 1, 1]
    assert b.get_segment_data("g", S.ALL, "a > 3.5 and a < 4.5").tolist() == [0]
    assert b.get_segment_data("g", S.TRAINING) is b.protected_training
    assert b.get_segment_data("g", S.VALIDATION, "a > 4.5").tolist() == [1]
    assert b.get_segment_data("a", S.ALL, "a > 5").tolist() == [6.0]


def test_protected_metric_params_read_the_clause_language(b):
    q = b.get_protected_metric_calculation_params("`a` > 4.5")
    assert q.tolist() == [1] and q.index.tolist() == [0]
    assert b.get_protected_metric_calculation_params().tolist() == [0, 1]
    for _ in range(2):
        with pytest.raises(ValueError, match='Unknown operator "=~"'):
            b.get_protected_metric_calculation_params("`a` =~ 4")


def test_profile_adds_the_protected_record_last(b):
    p = b.generate_data_profile()
    last = p.feature_profiles[-1]
    assert last.feature == "g" and last.condition is None and last.distinct_values == 2
    g = b.generate_data_profile(group_by="y")
    assert all(r.condition for r in g.feature_profiles[:-1]) and g.feature_profiles[-1].condition is None


def test_profile_of_a_protected_column_kept_among_the_features():
    x = pd.DataFrame({"a": [1., 2.], "g": [0, 1]})
    d = BiasPandasDataset(x_train=x, y_train=pd.Series([0, 1], name="target"), protected_train=x["g"], protected_name="g",
                          col={"features_col": ["a", "g"], "cat_col": ["g"], "cont_col": ["a"]})
    names = [r.feature for r in d.generate_data_profile().feature_profiles]
    assert names.count("g") == 1


def test_ordering_check_accepts_the_protected_column_and_joins_ids_with_dashes():
    x = pd.DataFrame({"customer_id": [17, 18], "order_id": [3, 4], "lo": [1, 5]})
    d = BiasPandasDataset(x_train=x, y_train=pd.Series([0, 1], name="y"), protected_train=pd.Series([2, 2]),
                          protected_name="g", target_name="y", id_features=["customer_id", "order_id"],
                          col={"features_col": list(x), "cat_col": [], "cont_col": ["lo"]})
    rows = list(d.check_column_ordering_violations(gt_feature="g", lt_feature="lo"))
    assert [label for label, _ in rows] == [1]
    assert rows[0][1].index.tolist() == ["lo", "g", "order_violation_id"] and rows[0][1]["order_violation_id"] == "18-4"
    with pytest.raises(ValueError, match="Feature or target q does not exist."):
        d.check_column_ordering_violations(gt_feature="q", lt_feature="lo")


def test_filter_empties_unselected_parts_and_extends_history(b):
    t = b.filter("a > 2.5", S.TRAINING)
    assert (t.number_of_training_samples, t.number_of_validation_samples) == (1, 0)
    assert t.protected_training.tolist() == [1] and t.name == "B|a > 2.5"
    assert len(t.get_dataset_history()) == 3 and len(b.get_dataset_history()) == 2
    assert t.overall_checksum != b.filter("a > 1.5", S.TRAINING).overall_checksum
    assert b.filter("`g` == 1").protected.tolist() == [1, 1, 1, 1]


def test_compare_feature_of_the_protected_column(b):
    twin = make(protected_name="g", protected_train=pd.Series([1, 0, 1]), protected_valid=pd.Series([0, 1]),
                protected_test=pd.Series([1]))
    assert b.compare_feature(twin, "g") is True and b.compare_feature(twin, "a") is True
    simple = SimplePandasDataset(x_train=b.features_training, y_train=b.target_training,
                                 x_valid=b.features_validation, y_valid=b.target_validation,
                                 x_test=b.features_testing, y_test=b.target_testing,
                                 feature_names=["a"], continuous_features=["a"], target_name="y")
    assert b.compare_feature(simple, "g") is False


def test_bias_prediction_cache(b):
    frame = pd.concat([b.features_validation, b.target_validation, b.protected_validation.rename("g")], axis=1)
    b.cache_predictions(frame.assign(p=[0, 1]), "p")
    pc = b.get_predictions_cache()
    assert isinstance(pc, BiasPandasPredictionCache)
    assert pc.get_protected('`a` > 4.5').tolist() == [1] and pc.get_predicted().tolist() == [0, 1]
    b.get_eval(S.VALIDATION, "a * 2 > 9")
    assert pc.get_target("a * 2 > 9").tolist() == [1]
