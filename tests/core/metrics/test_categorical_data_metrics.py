import subprocess
import sys

import pandas as pd
import pytest

import quor_lumbrel.core.metrics.categorical_data.metrics as CD


@pytest.fixture
def registries(keep):
    keep(CD.CATEGORICAL_DATA_METRICS_REGISTRY)
    keep(getattr(CD, "__CATEGORICAL_DATA_METRIC_HANDLER_REGISTRY"))


def test_package_initialiser_is_empty():
    code = ("import sys, quor_lumbrel.core.metrics.categorical_data as p; "
            "print(sorted(k for k in vars(p) if not k.startswith('__')), "
            "'quor_lumbrel.core.metrics.categorical_data.metrics' in sys.modules)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "[] False"


@pytest.mark.parametrize("base, comparison, expected", [
    (list("abb"), list("bccd"), 2),
    (list("abc"), list("a"), 0),
    (list("abc"), [], 0),
    ([], list("abca"), 3),
    (list("ab"), [None, None], 0),
    ([1, 2], [1.0, 2.0, 3.0], 1),
    (["1"], [1], 1),
])
def test_missing_categories(base, comparison, expected):
    result = CD.missing_categories(pd.Series(base, dtype=object), pd.Series(comparison, dtype=object))
    assert result == CD.CategoricalDataMetric("missing_categories", expected)


def test_declared_categories_count():
    base = pd.Series(["a"], dtype=pd.CategoricalDtype(["a", "b"]))
    assert CD.missing_categories(base, pd.Series(["b", "c"])).value == 1


@pytest.mark.parametrize("bad", [[1], (1,), pd.DataFrame({"a": [1]})])
def test_non_series_arguments(bad):
    for args in ((bad, pd.Series([1])), (pd.Series([1]), bad)):
        with pytest.raises(TypeError, match="^Both dataset and comparison_dataset must be of type pandas Series.$"):
            CD.missing_categories(*args)


def test_dispatch_on_the_named_dataset(registries):
    got = []
    CD.proxy_categorical_data_metric("check_missing_categories", list)(lambda **kw: got.append(kw) or 42)
    CD.proxy_categorical_data_metric("missing_categories", list)(lambda **kw: 99)
    assert CD.missing_categories(dataset=[1], comparison_dataset=[2]) == CD.CategoricalDataMetric("missing_categories", 42)
    assert got == [{"dataset": [1], "comparison_dataset": [2]}]
    with pytest.raises(TypeError):
        CD.missing_categories([1], comparison_dataset=[2])  # positional data runs the body


def test_reset_keeps_the_built_in_metric(registries):
    assert CD.__final_metric_counts == {"CATEGORICAL_DATA_METRICS": 1}

    @CD.categorical_data_metric
    def extra(dataset, comparison_dataset):
        return 0

    assert CD.register_categorical_data_metric(extra) is extra
    assert [f.__name__ for f in CD.CATEGORICAL_DATA_METRICS_REGISTRY] == ["missing_categories", "extra"]
    CD.reset_metric_registry()
    assert CD.CATEGORICAL_DATA_METRICS_REGISTRY == [CD.missing_categories]
    assert str(CD.missing_categories.__annotations__["dataset"]) == "~T"
