"""A user's scikit-learn pipeline whose column transformer picks its columns by
name: the library hands it a frame of those columns, in their order, wherever
it calls the model (the segment searches hold their rows as arrays), and the
scans that call the model answer as they do for a model that reads arrays."""
import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.compose import ColumnTransformer
from sklearn.impute import SimpleImputer
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import Pipeline, make_pipeline
from sklearn.preprocessing import OneHotEncoder, StandardScaler

from quor_lumbrel.core import projects
from quor_lumbrel.core.biasparams import BiasParams
from quor_lumbrel.core.datasets import BiasDatasetBuilder, SimpleDatasetBuilder
from quor_lumbrel.core.models import Model

BP = BiasParams(protected="g", privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)


def by_name_pipeline():
    """Numbers scaled (after filling gaps), the text column one-hot encoded, each chosen by its name."""
    columns = ColumnTransformer([("num", make_pipeline(SimpleImputer(strategy="median"), StandardScaler()), ["a", "b"]),
                                 ("cat", OneHotEncoder(handle_unknown="ignore"), ["k"])])
    return Pipeline([("columns", columns), ("classify", LogisticRegression())])


def frame(rows=600, seed=0):
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({"a": rng.uniform(-1, 1, rows), "b": rng.uniform(-1, 1, rows),
                      "k": rng.choice(["north", "south"], rows), "g": rng.integers(0, 2, rows)})
    x.loc[rng.random(rows) < .05, "b"] = np.nan
    x["t"] = (x.a > 0).astype(int)
    return x


@pytest.fixture(scope="module")
def project(module_library):
    return projects.open("named columns")


@pytest.fixture(scope="module")
def datasets():
    x = frame()
    simple = SimpleDatasetBuilder.dataset(features=x, label="t", cat_col=["k", "t"], register_creation=False)
    bias = BiasDatasetBuilder.dataset(x, label="t", cat_col=["k", "t"], bias_params=BP, register_creation=False)
    return simple, bias


def fitted_on(dataset):
    return by_name_pipeline().fit(dataset.features_training, dataset.target_training)


def wrappers(dataset):
    """The forms a user's model takes: fitted by the user, an architecture the library fits, and both."""
    fitted = fitted_on(dataset)
    return {"fitted": Model(model_fitted=fitted), "architecture": Model(by_name_pipeline()),
            "both": Model(model_architecture=fitted, model_fitted=fitted)}


SIMPLE_SCANS = {
    "accuracy_metrics": lambda s: s.scan_accuracy_metrics(),
    "accuracy_metrics_rca": lambda s: s.scan_accuracy_metrics_rca(minimum_segment_size=30),
}
BIAS_SCANS = {
    "bias_metrics": lambda s: s.scan_bias_metrics(thresholds={}),
    "bias_metrics_rca": lambda s: s.scan_bias_metrics_rca(minimum_segment_size=30),
    "bias_sources": lambda s: s.scan_bias_sources(nr_groups=2),
    "bias_sources_auto": lambda s: s.scan_bias_sources(auto=True, minimum_segment_size=30),
    "leakage": lambda s: s.scan_leakage(),
}


def run_scan(project, datasets, scan, name, model_of):
    """The scan on a snapshot of the dataset it needs, with the model `model_of` makes for it."""
    simple, bias = datasets
    bias_scan = scan in BIAS_SCANS
    dataset = bias if bias_scan else simple
    extra = {"bias_params": BP} if bias_scan else {}
    snapshot = project.snapshots.create(name=name, dataset=dataset, model=model_of(dataset), **extra)
    segments, issues, aggregates = (BIAS_SCANS if bias_scan else SIMPLE_SCANS)[scan](snapshot)
    assert len(segments) and len(aggregates)
    assert [s.status.value for s in snapshot.get_all_scans()] == ["completed"]


@pytest.mark.parametrize("form", ["fitted", "architecture", "both"])
@pytest.mark.parametrize("scan", [*SIMPLE_SCANS, *BIAS_SCANS])
def test_every_scan_that_calls_the_model_takes_a_by_name_pipeline(project, datasets, scan, form):
    run_scan(project, datasets, scan, f"{scan}-{form}", lambda dataset: wrappers(dataset)[form])


@pytest.fixture(scope="module")
def wrapped(datasets):
    simple, _ = datasets
    fitted = fitted_on(simple)
    return simple, fitted, Model(model_fitted=fitted)


@pytest.mark.parametrize("rows", [
    lambda x: x.to_numpy(),                                # the segment searches' arrays (generic values)
    lambda x: x[["k", "b", "a"]],                          # the columns in another order
    lambda x: x.assign(p=1, t=0),                          # further columns besides the model's
])
def test_the_model_gets_its_columns_by_name_in_order(wrapped, rows):
    dataset, fitted, model = wrapped
    x = dataset.features_validation
    expected = fitted.predict(x)
    np.testing.assert_array_equal(model.predict(rows(x)), expected)
    assert model.score(rows(x), dataset.target_validation) == fitted.score(x, dataset.target_validation)


@pytest.mark.parametrize("wrong", [lambda x: x.to_numpy()[:, :2], lambda x: x.drop(columns="k")])
def test_rows_the_model_cannot_read_reach_it_as_they_are(wrapped, wrong):
    """Too few columns: the model's own error, unchanged."""
    dataset, fitted, model = wrapped
    rows = wrong(dataset.features_validation)
    with pytest.raises(ValueError) as by_model:
        fitted.predict(rows)
    with pytest.raises(ValueError) as by_wrapper:
        model.predict(rows)
    assert str(by_wrapper.value) == str(by_model.value)


@pytest.mark.parametrize("form", ["fitted by the wrapper", "given fitted"])
def test_a_clone_fitted_on_arrays_keeps_the_column_names(datasets, form):
    """What the per-segment and repaired-data steps do: copy the wrapper, clone its
    architecture, fit the clone on arrays of the same columns."""
    import copy as copying
    simple, _ = datasets
    x, y = simple.features_training, simple.target_training
    if form == "given fitted":
        original = Model(model_architecture=fitted_on(simple), model_fitted=fitted_on(simple))
    else:
        original = Model(by_name_pipeline()).fit(x, y)
    copy = copying.copy(original)
    copy._feature_names = original._input_columns()
    copy.model_architecture, copy.model_fitted = clone(original.model_architecture), None
    copy.fit(x.to_numpy(), y.to_numpy())
    assert list(copy.model_fitted.feature_names_in_) == list(x.columns)
    np.testing.assert_array_equal(copy.predict(x.to_numpy()), original.predict(x))


def test_a_model_fitted_on_an_array_or_positional_columns_keeps_reading_arrays():
    rng = np.random.default_rng(1)
    x, y = rng.normal(size=(50, 2)), (rng.random(50) > .5).astype(int)
    on_array = Model(model_fitted=LogisticRegression().fit(x, y))
    assert on_array._input_columns() is None
    np.testing.assert_array_equal(on_array.predict(x), on_array.model_fitted.predict(x))
    positional = Model(LogisticRegression())
    positional.fit(pd.DataFrame(x), y)           # integer column labels are no names
    assert positional._input_columns() is None
    np.testing.assert_array_equal(positional.predict(x), positional.model_fitted.predict(x))


# A model fitted on some of the dataset's columns by name: the text column "k"
# it never saw must not reach it, whichever scan asks it for predictions (the
# segment searches and the bias-source steps hold their rows as arrays).
def fitted_on_numbers(dataset):
    return LogisticRegression().fit(dataset.features_training[["a", "b"]].fillna(0), dataset.target_training)


@pytest.fixture(scope="module")
def subset_datasets():
    x = frame()
    x["b"] = x["b"].fillna(0)
    simple = SimpleDatasetBuilder.dataset(features=x, label="t", cat_col=["k", "t"], register_creation=False)
    bias = BiasDatasetBuilder.dataset(x, label="t", cat_col=["k", "t"], bias_params=BP, register_creation=False)
    return simple, bias


@pytest.mark.parametrize("scan", [*SIMPLE_SCANS, *BIAS_SCANS])
def test_every_scan_hands_a_model_fitted_on_some_columns_only_those(project, subset_datasets, scan, caplog):
    """The bias-source steps log a model's failure and go on: no error may be logged."""
    with caplog.at_level("ERROR"):
        run_scan(project, subset_datasets, scan, f"subset-{scan}",
                 lambda dataset: Model(model_fitted=fitted_on_numbers(dataset)))
    assert [r.getMessage() for r in caplog.records if r.levelname == "ERROR"] == []


@pytest.mark.parametrize("wrap", [lambda m: m, lambda m: Model(model_fitted=m)], ids=["bare", "wrapped"])
def test_the_metric_tree_hands_a_model_its_own_columns(subset_datasets, wrap):
    """The tree holds its rows as an array of every feature; the model, bare or wrapped,
    predicts from its two columns."""
    from quor_lumbrel.core.algorithms import QuorMetricDecisionTreePandas
    simple, _ = subset_datasets
    fitted = fitted_on_numbers(simple)
    x = simple.features_validation
    tree = QuorMetricDecisionTreePandas(x=x, y=simple.target_validation.to_frame(), model=wrap(fitted),
                                        min_samples=30, max_depth=1)
    np.testing.assert_array_equal(tree.predictions, fitted.predict(x[["a", "b"]]))
