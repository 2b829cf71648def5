"""The builders on the data users have: infinities, missing values, text
categories, no rows, wrong types, repeated or unknown names, an empty label."""
import io
import logging
import re

import numpy as np
import pandas as pd
import pytest

from quor_lumbrel.core.datasets.builders import BiasDatasetBuilder, SimpleDatasetBuilder
from quor_lumbrel.core.datasets.builders.simple_dataset_builder import DatasetError

BUILDERS = [SimpleDatasetBuilder, BiasDatasetBuilder]


def credit(n=60):
    r = np.random.default_rng(3)
    return pd.DataFrame({"age": r.integers(18, 80, n).astype(float), "income": r.normal(5e4, 1e4, n),
                         "gender": r.choice(["M", "F"], n), "city": r.choice(["a", "b", "c"], n),
                         "default": np.arange(n) % 2})


def bias_kwargs(builder):
    return {"bias_params": BiasDatasetBuilder.bias_params(protected="gender")} if builder is BiasDatasetBuilder else {}


def with_value(value, at=3, column="income"):
    frame = credit()
    frame.loc[at, column] = value
    return frame


# ---- infinite and extreme values are data --------------------------------------------------------


@pytest.mark.parametrize("builder", BUILDERS)
@pytest.mark.parametrize("value, left_out", [(np.inf, 1), (-np.inf, 1), (1e300, 0), (-1.7e308, 0), (np.nan, 0)])
def test_infinite_and_extreme_values_build_and_histogram(builder, value, left_out, caplog):
    frame = with_value(value)
    frame.loc[5, "age"] = value
    ds = builder.dataset(frame, label="default", **bias_kwargs(builder))
    assert ds.number_of_samples == 60 and "income" in ds.continuous_features
    for column in ("income", "age"):
        with caplog.at_level(logging.WARNING):
            caplog.clear()
            labels, counts = ds.histogram(column)
        counted = 60 - left_out - (1 if np.isnan(value) else 0)
        assert sum(counts) == counted and len(labels) == len(counts) > 1
        assert all(np.isfinite(float(label)) for label in labels) and all(c >= 0 for c in counts)
        noted = [r.getMessage() for r in caplog.records if "infinite" in r.getMessage()]
        assert noted == ([f"Histogram of {column}: 1 infinite value(s) left out of its bins; the drift measures read "
                          "them as the smallest and largest finite value"] if left_out else [])


def test_histogram_of_extreme_values_puts_them_at_the_ends():
    ds = SimpleDatasetBuilder.dataset(with_value(-1.7e308, at=0).assign(income=lambda f: f.income.where(f.index != 1, 1.7e308)),
                                      label="default")
    labels, counts = ds.histogram("income", 5)
    assert counts == [1, 0, 58, 0, 1] and float(labels[0]) < -1e307
    # 1e300 is a whole number, but no integer label stands for it
    labels, counts = SimpleDatasetBuilder.dataset(with_value(1e300, column="age"), label="default").histogram("age")
    assert len(labels) == 15 and max(len(label) for label in labels) < 30 and sum(counts) == 60


def test_a_column_of_infinities_only_has_an_empty_histogram():
    frame = credit().assign(income=np.inf)
    assert SimpleDatasetBuilder.dataset(frame, label="default").histogram("income") == [[], []]


# ---- text columns are never continuous -------------------------------------------------------------


@pytest.mark.parametrize("builder", BUILDERS)
def test_text_columns_left_out_of_cat_col_are_read_as_categorical(builder, caplog):
    with caplog.at_level(logging.INFO):
        ds = builder.dataset(credit(), label="default", cat_col=["age", "default"], **bias_kwargs(builder))
    assert "city" in ds.categorical_features and "city" not in ds.continuous_features
    assert "income" in ds.continuous_features and "age" in ds.categorical_features
    assert any(re.search(r"Columns \[.*'city'.*\] hold text and are read as categorical\.", r.getMessage())
               for r in caplog.records)


def test_text_left_out_of_cat_col_in_split_frames_and_with_cont_col():
    frame = credit()
    ds = SimpleDatasetBuilder.datasets(training_features=frame.iloc[:40], validation_features=frame.iloc[40:],
                                       label="default", cat_col=["age"])
    assert {"gender", "city", "age"} <= set(ds.categorical_features) and list(ds.continuous_features) == ["income"]
    ds = SimpleDatasetBuilder.dataset(frame, label="default", cont_col=["income"])
    assert set(ds.categorical_features) == {"age", "gender", "city"}


@pytest.mark.parametrize("call", [
    lambda f: SimpleDatasetBuilder.dataset(f, label="default", cont_col=["income", "city"]),
    lambda f: SimpleDatasetBuilder.dataset(f, label="default", cat_col=["gender"], cont_col=["city"]),
    lambda f: SimpleDatasetBuilder.datasets(training_features=f, label="default", cont_col=["city"]),
    lambda f: BiasDatasetBuilder.dataset(f, label="default", cont_col=["city"], **bias_kwargs(BiasDatasetBuilder)),
])
def test_text_declared_continuous_is_refused_naming_it(call):
    with pytest.raises(DatasetError, match=r"^Continuous features specified that hold text: \['city'\]\."):
        call(credit())


def test_a_text_category_reaches_the_default_model():
    # built with cat_col naming other columns, the text column still fits the preset model
    from quor_lumbrel.core.models import DefaultRandomForestClassifier
    ds = SimpleDatasetBuilder.dataset(credit(), label="default", cat_col=["age", "default"])
    model = DefaultRandomForestClassifier().fit(ds.features_training, ds.target_training)
    assert len(model.predict(ds.features_validation)) == ds.number_of_validation_samples


# ---- no rows, no columns ------------------------------------------------------------------------------


def header_only():
    return pd.read_csv(io.StringIO("age,income,gender,default\n"))


@pytest.mark.parametrize("builder", BUILDERS)
@pytest.mark.parametrize("frame, message", [
    (credit().iloc[:0], "The dataframe has no rows: a dataset needs at least one row."),
    (header_only(), "The dataframe has no rows: a dataset needs at least one row."),
    (pd.DataFrame(index=range(3)), "The dataframe has no columns: a dataset needs at least a target column."),
])
@pytest.mark.parametrize("label", ["default", None])
def test_no_rows_or_no_columns_is_one_clear_error(builder, frame, message, label):
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        builder.dataset(frame, label=label, **({} if label is None else bias_kwargs(builder)))


@pytest.mark.parametrize("builder", BUILDERS)
def test_split_frames_without_rows(builder):
    with pytest.raises(DatasetError, match=r"^No feature data provided\.$"):
        builder.datasets(training_features=header_only(), label="default", **bias_kwargs(builder))
    frame = credit()
    ds = builder.datasets(training_features=frame, testing_features=frame.iloc[:0], label="default", **bias_kwargs(builder))
    assert ds.number_of_testing_samples == 0 and ds.number_of_training_samples == 60


# ---- wrong types ---------------------------------------------------------------------------------


@pytest.mark.parametrize("builder", BUILDERS)
@pytest.mark.parametrize("kwargs, message", [
    (dict(features=[[1, 2], [3, 4]]), "features must be a pandas DataFrame, not list."),
    (dict(features=np.zeros((3, 2))), "features must be a pandas DataFrame, not ndarray."),
    (dict(features=None), "features must be a pandas DataFrame, not NoneType."),
    (dict(features=credit().income), "features must be a pandas DataFrame, not Series."),
    (dict(features=credit(), target=[0, 1] * 30), "target must be a pandas DataFrame or Series, not list."),
])
def test_dataset_names_the_parameter_and_the_type(builder, kwargs, message):
    with pytest.raises(TypeError, match="^" + re.escape(message) + "$"):
        builder.dataset(label="default", **kwargs)


@pytest.mark.parametrize("builder", BUILDERS)
@pytest.mark.parametrize("kwargs, message", [
    (dict(training_features=[[1, 2]]), "training_features must be a pandas DataFrame, not list."),
    (dict(training_features=credit(), validation_features=np.zeros((2, 5))),
     "validation_features must be a pandas DataFrame, not ndarray."),
    (dict(training_features=credit(), testing_target=np.zeros(3)),
     "testing_target must be a pandas DataFrame or Series, not ndarray."),
])
def test_datasets_names_the_parameter_and_the_type(builder, kwargs, message):
    with pytest.raises(TypeError, match="^" + re.escape(message) + "$"):
        builder.datasets(label="default", **kwargs)


@pytest.mark.parametrize("call, message", [
    (lambda: SimpleDatasetBuilder.from_dataframe([[1]]), "x must be a pandas DataFrame, not list."),
    (lambda: BiasDatasetBuilder.from_dataframe(np.zeros((2, 2))), "x must be a pandas DataFrame, not ndarray."),
    (lambda: SimpleDatasetBuilder.from_split_dataframes(credit(), [[1]]), "validation must be a pandas DataFrame, not list."),
    (lambda: BiasDatasetBuilder.from_split_dataframes(None, None, (1,)), "testing must be a pandas DataFrame, not tuple."),
])
def test_factories_name_the_parameter_and_the_type(call, message):
    with pytest.raises(TypeError, match="^" + re.escape(message) + "$"):
        call()


# ---- names ---------------------------------------------------------------------------------------


@pytest.mark.parametrize("builder", BUILDERS)
@pytest.mark.parametrize("frame, kwargs, message", [
    (credit().set_axis(["age", "age", "gender", "city", "default"], axis=1), {},
     "Duplicate columns in dataframe: ['age']."),
    (credit(), dict(cat_col=["nope", "gender"]), "Categorical features specified that are not present in dataframe: ['nope']."),
    (credit().assign(default=np.nan), {}, "Target feature default holds only missing values."),
    (credit().assign(default=None), {}, "Target feature default holds only missing values."),
])
def test_names_in_the_refusals(builder, frame, kwargs, message):
    with pytest.raises(DatasetError, match="^" + re.escape(message) + "$"):
        builder.dataset(frame, label="default", **kwargs, **bias_kwargs(builder))


@pytest.mark.parametrize("builder", BUILDERS)
def test_split_frames_name_the_duplicate_and_the_empty_label(builder):
    frame = credit()
    with pytest.raises(DatasetError, match=r"^Duplicate columns in validation dataframe: \['age'\]\.$"):
        builder.datasets(training_features=frame, validation_features=frame.set_axis(
            ["age", "age", "gender", "city", "default"], axis=1), label="default", **bias_kwargs(builder))
    with pytest.raises(DatasetError, match=r"^Target feature default holds only missing values\.$"):
        builder.datasets(training_features=frame.assign(default=np.nan), label="default", **bias_kwargs(builder))
    # a label missing in some rows only is a label
    ds = builder.datasets(training_features=frame.assign(default=frame.default.where(frame.index > 2)), label="default",
                          **bias_kwargs(builder))
    assert ds.number_of_training_samples == 60


@pytest.mark.parametrize("builder", BUILDERS)
@pytest.mark.parametrize("kinds", [dict(cat_col=["default", "default", "city"]), dict(cat_col=["city", "city"]),
                                   dict(cont_col=["age", "age", "income"])], ids=["target twice", "city twice",
                                                                                   "continuous twice"])
@pytest.mark.parametrize("split", [False, True], ids=["whole", "split"])
def test_a_name_listed_twice_is_taken_once(builder, kinds, split):
    once = {key: list(dict.fromkeys(names)) for key, names in kinds.items()}

    def made(given):
        if split:
            return builder.datasets(training_features=credit(), validation_features=credit(), label="default",
                                    **given, **bias_kwargs(builder))
        return builder.dataset(credit(), label="default", **given, **bias_kwargs(builder))
    twice, single = made(kinds), made(once)
    assert twice.categorical_features == single.categorical_features
    assert twice.continuous_features == single.continuous_features
    assert twice.target_categorical == single.target_categorical


@pytest.mark.parametrize("builder", BUILDERS)
@pytest.mark.parametrize("cells, what", [
    (lambda f: f.income + 1j, "complex numbers"),
    (lambda f: [[1, 2]] * len(f), "list values (the first in row 0)"),
    (lambda f: [None, {"a": 1}] + ["x"] * (len(f) - 2), "dict values (the first in row 1)"),
    (lambda f: [np.arange(2)] * len(f), "numpy.ndarray values (the first in row 0)"),
], ids=["complex", "lists", "dicts", "arrays"])
@pytest.mark.parametrize("split", [False, True], ids=["whole", "split"])
def test_cells_no_measure_reads_are_refused_naming_the_column(builder, cells, what, split):
    frame = credit().assign(odd=cells)
    with pytest.raises(DatasetError, match=r"^Column 'odd' holds " + re.escape(what) + ", which no measure reads"):
        if split:
            builder.datasets(training_features=frame, label="default", **bias_kwargs(builder))
        else:
            builder.dataset(frame, label="default", **bias_kwargs(builder))


# ---- numpy scalars at the boundary -------------------------------------------------------------------


@pytest.mark.parametrize("builder", BUILDERS)
def test_numpy_scalars_as_arguments(builder):
    ds = builder.dataset(credit(), label=np.str_("default"), cat_col=[np.str_("gender"), np.str_("city")],
                         train_valid_test_splits=(np.float64(0.5), np.float64(0.25), np.float64(0.25)),
                         random_seed=np.int64(5), **bias_kwargs(builder))
    assert ds.target_name == "default" and ds.number_of_training_samples == 30
    assert set(ds.categorical_features) >= {"city"} and "income" in ds.continuous_features


def test_a_frame_without_columns_is_refused_in_a_child_process():
    # run apart: a frame without columns once ended the interpreter
    import subprocess
    import sys
    code = ("import pandas as pd\n"
            "from quor_lumbrel.core.datasets.builders import SimpleDatasetBuilder, BiasDatasetBuilder\n"
            "for b in (SimpleDatasetBuilder, BiasDatasetBuilder):\n"
            "    for f in (pd.DataFrame(), pd.DataFrame(index=range(3))):\n"
            "        try:\n"
            "            b.dataset(f)\n"
            "        except ValueError as e:\n"
            "            print(e)\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["The dataframe has no columns: a dataset needs at least a target column."] * 4


# ---- a label column with gaps ----------------------------------------------------------------------


def with_gaps(missing=(2, 7, 11)):
    frame = credit().astype({"default": float})
    frame.loc[list(missing), "default"] = np.nan
    return frame


def split_build(builder):
    frame = with_gaps()
    kwargs = {"protected_feature": "gender"} if builder is BiasDatasetBuilder else {}
    return builder.from_split_dataframes(frame.iloc[:40], frame.iloc[40:50], frame.iloc[50:], target_feature="default",
                                         **kwargs).build()


@pytest.mark.parametrize("builder", BUILDERS)
@pytest.mark.parametrize("build", [
    lambda b: b.dataset(with_gaps(), label="default", cat_col=["default"], **bias_kwargs(b)),
    lambda b: b.dataset(with_gaps(), label="default", **bias_kwargs(b)),
    split_build,
], ids=["declared categorical", "guessed", "split frames"])
def test_a_target_with_gaps_is_told_when_the_dataset_is_built(builder, build, caplog):
    with caplog.at_level(logging.WARNING):
        ds = build(builder)
    told = [r.getMessage() for r in caplog.records if "without a label" in r.getMessage()]
    assert told == ["Target feature default has 3 rows without a label (a missing value)."]
    assert ds.number_of_samples == 60  # the rows stay: their features are data
    caplog.clear()
    with caplog.at_level(logging.WARNING):
        builder.dataset(credit(), label="default", **bias_kwargs(builder))
    assert not [r for r in caplog.records if "without a label" in r.getMessage()]
