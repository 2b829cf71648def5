import numpy as np
import pandas as pd
import pytest

from quor_lumbrel.core.biasparams import BiasParams
from quor_lumbrel.core.datasets.pandas import BiasPandasDataset

BIAS_PARAMS = BiasParams("sex", "M", "F", 1, 0)


def _bias_dataset(seed=0, n=300, protected_as_feature=False):
    rng = np.random.default_rng(seed)

    def part(m):
        a, b, c = rng.normal(size=m), rng.normal(size=m), rng.integers(0, 3, m)
        sx = np.where(rng.random(m) < .5, "M", "F")
        y = (rng.random(m) < 1 / (1 + np.exp(-(a + .5 * b + (sx == "M"))))).astype(int)
        x = pd.DataFrame({"a": a, "b": b, "c": c})
        if protected_as_feature:
            x["sex"] = sx
        return x, pd.Series(y, name="y"), pd.Series(sx, name="sex")

    (xt, yt, pt), (xv, yv, pv) = part(n), part(n // 3)
    extra = ["sex"] if protected_as_feature else []
    col = {"features_col": ["a", "b", "c"] + extra, "cat_col": ["c"] + extra, "cont_col": ["a", "b"]}
    return BiasPandasDataset(x_train=xt, y_train=yt, protected_train=pt, x_valid=xv, y_valid=yv, protected_valid=pv,
                             col=col, target_name="y", protected_name="sex")


def _baseline_steps(ds, metrics, refit=False):
    """The baseline plan without its KPI step, for runs that need no KPI record."""
    import quor_lumbrel.core.pipelines.steps as s
    return [s.FitModelStep(ds.features_training, ds.target_training, refit=refit),
            s.CalculateMetricsStep(x=ds.features_validation, label=ds.target_validation,
                                   protected=ds.protected_validation, bias_params=BIAS_PARAMS, metrics=metrics),
            s.BinningStep()]


@pytest.fixture(scope="session")
def make_bias_dataset():
    """Builds a small bias dataset: two normal features, a three-level one, a protected M/F column."""
    return _bias_dataset


@pytest.fixture(scope="session")
def baseline_steps():
    return _baseline_steps
