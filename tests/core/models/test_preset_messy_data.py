"""The preset models on the columns users hand them: text categories, missing
values, infinities, values near the float limits, arrays and frames."""
import numpy as np
import pandas as pd
import pytest
from sklearn.metrics import accuracy_score

import quor_lumbrel.core.models as M

PRESETS = [M.DefaultRandomForestClassifier, M.DefaultLogisticRegression]


def credit(n=200, seed=0):
    """The label is planted in the text column: gender "M" defaults."""
    r = np.random.default_rng(seed)
    gender = r.choice(["M", "F"], n)
    x = pd.DataFrame({"age": r.integers(18, 80, n).astype(float), "gender": gender,
                      "city": r.choice(["a", "b", "c"], n), "income": r.normal(5e4, 1e4, n)})
    return x, (gender == "M").astype(int)


def messy(kind):
    x, y = credit()
    if kind == "nan number":
        x.loc[::7, "income"] = np.nan
    elif kind == "nan category":
        x.loc[::9, "city"] = None
    elif kind in ("inf", "-inf"):
        x.loc[[3, 50], "income"] = np.inf if kind == "inf" else -np.inf
    elif kind == "1e300":
        x.loc[[3, 50], "income"] = [1e300, -1.7e308]
    elif kind == "bool and category dtypes":
        x = x.assign(flag=x.age > 40, city=x.city.astype("category"))
    elif kind == "number-like text":
        x = x.assign(age=x.age.astype(int).astype(str))
    return x, y


KINDS = ["clean", "nan number", "nan category", "inf", "-inf", "1e300", "bool and category dtypes", "number-like text"]


@pytest.mark.parametrize("preset", PRESETS)
@pytest.mark.parametrize("kind", KINDS)
def test_presets_fit_and_predict_messy_columns(preset, kind):
    x, y = messy(kind)
    model = preset().fit(x.iloc[:150], y[:150])
    pred = model.predict(x.iloc[150:])
    # the planted text signal is learnt: the held-out rows are predicted from it
    assert len(pred) == 50 and accuracy_score(y[150:], pred) >= 0.95
    assert model.score(x.iloc[150:], y[150:]) == accuracy_score(y[150:], pred)
    assert model.isfitted and model.has_model_fit_run


@pytest.mark.parametrize("preset", PRESETS)
def test_categories_learnt_at_fit_are_reused_at_predict(preset):
    x, y = credit()
    model = preset().fit(x, y)
    whole = model.predict(x)
    # rows of one category alone, or in another order, keep their codes
    only_m = (x.gender == "M").to_numpy()
    assert (model.predict(x[only_m]) == whole[only_m]).all()
    assert (model.predict(x.iloc[::-1]) == whole[::-1]).all()
    # a category never seen at fit, and a missing one, are still predicted
    unseen = x.iloc[:5].assign(city=["zz", None, "a", "b", "q"], gender=["M", "F", "X", None, "M"])
    assert len(model.predict(unseen)) == 5
    # arrays (as the steps pass them) and frames are read alike, by position
    assert (model.predict(x.to_numpy()) == whole).all()
    assert (preset().fit(x.to_numpy(), y).predict(x) == whole).all()


@pytest.mark.parametrize("preset", PRESETS)
def test_what_a_preset_learnt_survives_pickling_and_a_hand_set_classifier_reads_x_as_it_is(preset):
    import pickle
    x, y = credit()
    model = preset().fit(x, y)
    again = pickle.loads(pickle.dumps(model))
    assert (again.predict(x) == model.predict(x)).all()
    numbers = x[["age", "income"]]
    from sklearn.tree import DecisionTreeClassifier
    model.model_fitted = DecisionTreeClassifier(random_state=0).fit(numbers, y)
    assert (model.predict(numbers) == model.model_fitted.predict(numbers)).all()


@pytest.mark.parametrize("preset", PRESETS)
def test_a_frame_of_another_width_is_refused(preset):
    x, y = credit()
    model = preset().fit(x, y)
    with pytest.raises(ValueError, match="^X has 3 features, but the model was fitted with 4 features.$"):
        model.predict(x.drop(columns="city"))


def test_numeric_data_gives_the_plain_classifiers_predictions():
    from sklearn.ensemble import RandomForestClassifier
    x, y = credit()
    x = x[["age", "income"]]
    ref = RandomForestClassifier(min_samples_leaf=3, max_features=0.5, max_depth=30, n_jobs=-1, random_state=4).fit(x, y)
    rf = M.DefaultRandomForestClassifier().fit(x, y)
    assert (rf.predict(x) == ref.predict(x)).all() and rf.model_fitted is rf.model_architecture


@pytest.mark.parametrize("preset", PRESETS)
def test_numpy_scalars_and_flags(preset):
    x, y = credit()
    y = np.array([np.int64(v) for v in y])
    model = preset().fit(x.assign(flag=np.array([np.bool_(v) for v in x.age > 40], dtype=object)), y)
    assert set(np.unique(model.predict(x.assign(flag=True)))) <= {0, 1}


def test_fit_moves_the_fit_count_of_every_wrapper():
    from sklearn.linear_model import LogisticRegression
    x, y = credit()
    x = x[["age", "income"]]
    for model in (M.Model(LogisticRegression(max_iter=1000)), M.DefaultRandomForestClassifier(),
                  M.DefaultLogisticRegression()):
        model.fit(x, y)
        first = model._fit_count
        model.fit(x, 1 - y)
        assert model._fit_count == first + 1


def test_accuracy_scans_with_a_text_category_and_the_default_model(library):
    from quor_lumbrel.core import projects
    from quor_lumbrel.core.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder
    from quor_lumbrel.core.db.models.scan import ScanStatus
    x, y = credit(400)
    x.loc[::11, "income"] = np.nan
    ds = SimpleDatasetBuilder.dataset(features=x.assign(default=y), label="default", register_creation=False)
    assert "gender" in ds.categorical_features
    snapshot = projects.open("messy").snapshots.create(name="m", dataset=ds, model=M.DefaultRandomForestClassifier())
    snapshot.scan_accuracy_metrics()
    snapshot.scan_accuracy_metrics_rca()
    scans = snapshot.get_all_scans()
    assert len(scans) == 2 and all(s.status == ScanStatus.COMPLETED for s in scans)
