"""The boundary between Python and native functions: how arguments bind and convert.

`quor_lumbrel._toolkit_samples` declares `scalars` (bool, int, float, an
optional bool, a str and a list of ints), `small` (an 8-bit unsigned int),
`cast_inside` (a failed cast in the body) and `bound` (a body that receives
its arguments bound by the toolkit). Their binding errors must read as those
of the Python twins written here; flags take any truth value, integers any
`__index__`, reals any `__float__`; a refused value names the function, the
parameter and the type received. Then the same for public functions of
several modules.
"""
import decimal
import importlib.util
import inspect
import pickle

import numpy as np
import pandas as pd
import pytest

import quor_lumbrel._toolkit_samples as native

NANOBIND_TEXTS = ("incompatible function arguments", "Invoked with", "std::bad_cast")


def scalars(flag, count, ratio=0.5, maybe=None, *, name="x", items=()):
    pass


def bound(a, /, b, ratio=0.5, *, flag=False, **rest):
    pass


def python_error(fn, args, kwargs):
    with pytest.raises(TypeError) as e:
        fn(*args, **kwargs)
    return str(e.value)


def native_error(fn, args, kwargs, kind=TypeError):
    with pytest.raises(kind) as e:
        fn(*args, **kwargs)
    text = str(e.value)
    assert not any(t in text for t in NANOBIND_TEXTS), text
    return text


@pytest.mark.parametrize("twin, args, kwargs", [
    (scalars, (), {}),
    (scalars, (True,), {}),
    (scalars, (True, 1, 0.5, None, "n"), {}),
    (scalars, (True, 1), {"flag": False}),
    (scalars, (True, 1), {"bogus": 1}),
    (scalars, (True,), {"count": 1, "name": "n", "extra": 2}),
    (scalars, (True, 1), {"items": [1], "ratio": 1.0, "maybe": True, "flag": 1}),
    (bound, (), {}),
    (bound, (), {"a": 1, "b": 2}),
    (bound, (1, 2, 3, 4), {}),
    (bound, (1, 2), {"b": 3}),
    (bound, (1,), {"flag": True}),
], ids=lambda v: getattr(v, "__name__", None) or repr(v)[:40])
def test_binding_errors_read_as_pythons(twin, args, kwargs):
    assert native_error(getattr(native, twin.__name__), args, kwargs) == python_error(twin, args, kwargs)


@pytest.mark.parametrize("kwargs, expected", [
    ({"flag": True, "count": 3}, (True, 3, 0.5, None)),
    ({"flag": np.True_, "count": np.int64(3), "ratio": np.float32(0.25)}, (True, 3, 0.25, None)),
    ({"flag": 1, "count": True, "ratio": 2}, (True, 1, 2.0, None)),
    ({"flag": 0, "count": np.uint8(7), "ratio": decimal.Decimal("0.5")}, (False, 7, 0.5, None)),
    ({"flag": None, "count": 0, "maybe": None}, (False, 0, 0.5, None)),
    ({"flag": [], "count": 0, "maybe": np.False_}, (False, 0, 0.5, False)),
    ({"flag": "yes", "count": 0, "maybe": 1}, (True, 0, 0.5, True)),
])
def test_scalars_follow_pythons_protocols(kwargs, expected):
    got = native.scalars(**kwargs)
    assert got[:4] == expected
    assert [type(v) for v in got[:3]] == [bool, int, float]


@pytest.mark.parametrize("fn, kwargs, kind, message", [
    (native.scalars, {"flag": 1, "count": 1.5}, TypeError, "scalars() argument 'count' must be an integer, not float"),
    (native.scalars, {"flag": 1, "count": "2"}, TypeError, "scalars() argument 'count' must be an integer, not str"),
    (native.scalars, {"flag": 1, "count": None}, TypeError, "scalars() argument 'count' must be an integer, not NoneType"),
    (native.scalars, {"flag": 1, "count": 1, "ratio": "0.5"}, TypeError,
     "scalars() argument 'ratio' must be a real number, not str"),
    (native.scalars, {"flag": 1, "count": 1, "name": 3}, TypeError, "scalars() argument 'name' must be str, not int"),
    (native.scalars, {"flag": 1, "count": 1, "items": 5}, TypeError, "scalars() argument 'items' must be "),
    (native.scalars, {"flag": 1, "count": 2 ** 70}, OverflowError, "scalars() argument 'count' is out of range"),
    (native.small, {"value": 300}, OverflowError, "small() argument 'value' is out of range: 300"),
    (native.small, {"value": -1}, OverflowError, "small() argument 'value' is out of range: -1"),
    (native.bound, {"a": 1, "b": 2, "ratio": "x"}, TypeError, "bound() argument 'ratio' must be a real number, not str"),
    (native.cast_inside, {"value": "x"}, TypeError, "cast_inside(): an argument has a type the function cannot use"),
])
def test_refused_values_name_the_function_and_the_parameter(fn, kwargs, kind, message):
    if fn is native.bound:
        args, kwargs = (kwargs.pop("a"),), kwargs
    else:
        args = ()
    assert native_error(fn, args, kwargs, kind).startswith(message)


def test_a_flag_whose_truth_value_fails_raises_that_error():
    with pytest.raises(ValueError, match="truth value of an array"):
        native.scalars(np.array([1, 2]), 1)


def test_bound_bodies_get_defaults_converted_values_and_the_rest():
    assert native.bound(1, 2) == (1, 2, 0.5, False, {"b": 2, "ratio": 0.5, "flag": False})
    a, b, ratio, flag, rest = native.bound(1, b=2, ratio=np.float32(0.25), flag=np.True_, z=3)
    assert (ratio, type(ratio), flag, rest["z"]) == (0.25, float, True, 3)
    assert native.bound(1, 2, a=5)[4]["a"] == 5  # a positional-only name is free for **rest


def test_signatures_pickling_and_methods_are_unchanged():
    assert str(inspect.signature(native.bound)) == "(a, /, b, ratio=0.5, *, flag=False, **rest)"
    # the types the C++ parameters and result fix are the hints (a Sequence taken, None where None is taken)
    assert str(inspect.signature(native.scalars)) == (
        "(flag: bool, count: int, ratio: float = 0.5, maybe: bool | None = None, *, name: str = 'x', "
        "items: collections.abc.Sequence[int] = []) -> tuple")
    assert pickle.loads(pickle.dumps(native.scalars)) is native.scalars
    holder = type("Holder", (), {"bound": native.bound})
    assert holder().bound(2)[1] == 2  # the instance binds as `a`
    with pytest.raises(TypeError, match=r"^bound\(\) missing 1 required positional argument: 'b'$"):
        holder().bound()


@pytest.mark.parametrize("fn, expected", [
    # the C++ types of the parameters and of the result
    (lambda: native.small, "(value: int) -> int"),
    (lambda: native.cast_inside, "(value) -> float"),
    # the docstring's types where the C++ type takes any object; a None default adds None
    (lambda: native.documented, "(names: list[str], scale: float | None = None, how='x') -> pandas.DataFrame"),
    # an abstract method's placeholder body says nothing of the implementations' results: the
    # declared hints do
    (lambda: importlib.import_module("quor_lumbrel.core.algorithms.abstract_decision_tree")
     .QuorBaseDecisionTree.calculate_score,
     "(self, anode: 'quor_lumbrel.core.algorithms.abstract_decision_tree.TreeNode') -> 'float | None'"),
])
def test_signatures_take_the_types_the_declaration_fixes(fn, expected):
    assert str(inspect.signature(fn())) == expected


def test_a_wrapper_keeps_the_parameter_types_but_not_the_bodys_result_type():
    # the recommender metrics' record wrapper gives a RecommenderMetric, not the body's float
    from quor_lumbrel.core.metrics.recommender.metrics import RecommenderMetric, coverage
    sig = inspect.signature(coverage)
    assert sig.parameters["relevance_threshold"].annotation in (float, "float")
    assert sig.return_annotation is RecommenderMetric
    assert coverage.__annotations__["return"] is RecommenderMetric


# ---- public functions across modules -------------------------------------------------------

def tree():
    from quor_lumbrel.core.algorithms.eda_decisiontree import QuorEDADecisionTree
    x = pd.DataFrame({"colour": ["red"] * 20 + ["blue"] * 20})
    return QuorEDADecisionTree(x, np.r_[100.0 + np.arange(20), 2.0 * np.arange(20)], min_samples=2,
                               categorical=["colour"])


def simple_dataset(**kw):
    from quor_lumbrel.core.datasets.pandas import SimplePandasDataset
    return SimplePandasDataset(x_train=pd.DataFrame({"a": [1, 2]}), y_train=pd.Series([0, 1], name="y"),
                               feature_names=["a"], continuous_features=["a"], target_name="y", **kw)


def rule_engine(repeat=1):
    from quor_lumbrel.engine.anomaly_detection.core.wrapper_classes import RuleEngine
    return RuleEngine(pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0] * repeat, "b": ["x", "y", "x", "y"] * repeat}))


def optimizer(tmp_path, monkeypatch):
    from quor_lumbrel.engine.anomaly_detection.detectors.rules_engine.rules_optimizer import RulesEngineParamOptimizer
    monkeypatch.chdir(tmp_path)
    return RulesEngineParamOptimizer()


@pytest.mark.parametrize("flag", [np.True_, np.False_, 1, 0])
def test_public_flags_take_truth_values(flag):
    assert list(tree().get_segments(simplify=flag))
    assert (simple_dataset(is_algorithmic=flag).overall_checksum == "0") is bool(flag)  # algorithmic: no checksum
    engine = rule_engine()
    engine.reduce_features(use_kruskal=flag)
    assert set(engine.dataframe.columns) <= {"a", "b"}


def test_generate_expectations_takes_numpy_scalars_and_0_1_flags():
    engine = rule_engine(repeat=5)
    result = engine.generate_expectations(debugging=np.True_, smart_adjustment=1, sample_size=np.int64(20),
                                          time_threshold=np.float32(5))
    assert isinstance(result, tuple) and len(result) == 3  # debugging: the tests and both rule lists


@pytest.mark.parametrize("flag", [np.False_, 0])
def test_fit_time_model_takes_a_numpy_flag(flag, tmp_path, monkeypatch):
    with pytest.raises(ValueError, match="No historical data to train time regressor"):
        optimizer(tmp_path, monkeypatch).fit_time_model(overwrite=flag)


@pytest.mark.parametrize("call, message", [
    (lambda: tree().get_segments(simplify=True, bogus=1), "got an unexpected keyword argument 'bogus'"),
    (lambda: tree().get_segments(True, simplify=True), "got multiple values for argument 'simplify'"),
    (lambda: tree().get_segments(True, False), "takes from 1 to 2 positional arguments but 3 were given"),
    (lambda: simple_dataset().__init__(None, x_train=None), "got multiple values for argument 'x_train'"),
    (lambda: rule_engine().reduce_features(sample_size="many"), "argument 'sample_size' must be an integer, not str"),
    (lambda: rule_engine().generate_expectations(0.9), "takes 1 positional argument but 2 were given"),
])
def test_public_binding_errors_read_as_pythons(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert message in str(e.value)
    assert not any(t in str(e.value) for t in NANOBIND_TEXTS)


@pytest.mark.skipif(importlib.util.find_spec("pyspark") is None, reason="pyspark is not installed")
@pytest.mark.parametrize("name", ["spark_prediction_drift", "spark_concept_drift"])
def test_spark_drift_handler_without_data(name):
    from quor_lumbrel.spark.metrics.recommender import metrics
    handler = getattr(metrics, name)
    args = (None,) * (len(inspect.signature(handler).parameters) - 3)  # all but data, timestamp_col, **kwargs
    with pytest.raises(TypeError) as e:
        handler(*args)
    assert str(e.value) == f"{name}() missing 1 required positional argument: 'data'"
