import warnings

import pytest

import quor_lumbrel.core.metrics.custom_metrics as CU


def test_stacked_adapters_move_values_and_the_innermost_drops_names():
    @CU.prediction_values("y_hat")
    @CU.actual_values("y")
    def f(y_hat, y):
        """Mine."""
        return (y_hat, y)

    assert f(pred=1, label=2, positive_outcome_label=3) == (1, 2)
    assert (f.__name__, f.__doc__) == ("f", "Mine.")
    assert f(pred=1, y_hat=5, label=2) == (1, 2)


@pytest.mark.parametrize("adapter, source", [
    (CU.prediction_values, "pred"), (CU.actual_values, "label"), (CU.protected_values, "protected"),
    (CU.data_values, "data"), (CU.positive_outcome, "positive_outcome_label"),
    (CU.negative_outcome, "negative_outcome_label"), (CU.privileged_class, "privileged"),
    (CU.unprivileged_class, "unprivileged"),
])
def test_each_adapter_maps_its_library_name(adapter, source):
    @adapter("mine")
    def f(mine, other=None):
        return mine, other

    assert f(**{source: 1, "other": 2, "unused": 3}) == (1, 2)


def test_dropping_rules():
    with pytest.raises(TypeError):
        CU.prediction_values("y_hat")(lambda y_hat, y: 0)(pred=1, label=2)

    @CU.actual_values("truth")
    def h(truth, **kw):
        return truth, kw

    assert h(label=1, pred=2) == (1, {"pred": 2})

    @CU.actual_values("nowhere")
    def g(a, *, only=None):
        return a, only

    assert g(a=1, label=2, only=3) == (1, None)
    assert g(5) == (5, None)
    broken = CU.keyword_map_decorator_factory("x", "pred")(42)
    with pytest.raises(TypeError):
        broken(pred=1)


def test_custom_metric_warns_at_the_callers_line():
    def f():
        return 1

    with warnings.catch_warnings(record=True) as w:
        warnings.simplefilter("always")
        assert CU.custom_metric(f) is f
        assert CU.custom_metric(f) is f
    assert [x.category for x in w] == [DeprecationWarning] * 2
    assert str(w[0].message) == "This function is deprecated." and w[0].filename == __file__
