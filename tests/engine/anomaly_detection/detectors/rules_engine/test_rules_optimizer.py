import logging
import os

import numpy as np
import pandas as pd
import pytest

from quor_lumbrel.engine.anomaly_detection.detectors.rules_engine import rules_optimizer
from quor_lumbrel.engine.anomaly_detection.detectors.rules_engine.rules_optimizer import RulesEngineParamOptimizer

LOGGER = "quor_lumbrel.engine.anomaly_detection.detectors.rules_engine.rules_optimizer"
KEYS = ["lam", "mu", "k", "c_r", "c_a", "max_iters", "num_samples", "num_features",
        "_predicted_time", "_predicted_expectations", "frac_rows", "frac_columns"]


def write_history(path, n=50):
    rng = np.random.default_rng(1)
    h = pd.DataFrame({
        "run_id": range(n),
        "lam": rng.integers(25, 76, n), "mu": rng.integers(15, 46, n), "k": rng.uniform(5, 15, n),
        "c_r": rng.uniform(0.4, 1.3, n), "c_a": rng.uniform(0.6, 1.8, n), "max_iters": rng.integers(1, 21, n),
        "num_samples": rng.integers(10, 2000, n), "num_features": rng.integers(2, 20, n),
    })
    h["execution_time"] = h.num_samples / 200 + 0.1 * h.num_features
    h["num_expectations"] = rng.integers(0, 10, n).astype(float)
    h.to_csv(path, index=False)


@pytest.fixture(scope="module")
def trained(tmp_path_factory):
    folder = tmp_path_factory.mktemp("history")
    write_history(folder / "experiment_results_ES_MpL.csv")
    models = folder / "models"
    models.mkdir()
    opt = RulesEngineParamOptimizer(data_path=str(folder / "experiment_results_ES_MpL.csv"), model_output_dir=str(models))
    opt.fit_all_models()
    return opt


class Fixed:
    """A regressor stand-in whose predictions are given per row."""

    def __init__(self, fn, names=("lam", "mu", "k", "c_r", "c_a", "max_iters", "num_samples", "num_features")):
        self.fn = fn
        self.feature_names_in_ = np.array(names, dtype=object)

    def predict(self, X):
        return np.array([self.fn(row) for row in X.to_dict("records")], dtype=float)


def test_defaults_in_an_empty_folder(tmp_path, monkeypatch, caplog):
    monkeypatch.chdir(tmp_path)
    caplog.set_level(logging.INFO, logger=LOGGER)
    opt = RulesEngineParamOptimizer()
    assert opt.data.empty and opt.rf_time_model is None and opt.rf_expectations_model is None
    assert tuple(opt.param_bounds["c_a"]) == (0.6, 1.7999999999999998)
    assert list(opt.param_bounds) == ["lam", "mu", "k", "c_r", "c_a", "max_iters"]
    assert os.path.isdir(opt.model_output_dir) and opt.model_output_dir == opt.temp_model_dir.name
    assert [r.getMessage() for r in caplog.records] == [
        "[WARN] Provided data_path='experiment_results_ES_MpL.csv' not found. Starting with empty data.",
        f"[INFO] Time model file {opt.model_output_dir}/random_forest_execution_time_model.pkl not found. A new model will be trained.",
        f"[INFO] Expectations model file {opt.model_output_dir}/random_forest_num_expectations_model.pkl not found. A new model will be trained.",
    ]
    with pytest.raises(RuntimeError, match=r"^\[ERROR\] Regressors not fitted or loaded\. Call fit_all_models or load_models first\.$"):
        opt.recommend_parameters(data=pd.DataFrame())
    other = RulesEngineParamOptimizer(data_path=None)
    opt.param_bounds["lam"] = (1, 2)
    assert other.param_bounds["lam"] == (25, 75)
    with pytest.raises(ValueError, match="No historical data to train time regressor"):
        opt.fit_time_model()


def test_model_files_in_the_working_directory_are_not_unpickled_unasked(tmp_path, monkeypatch, trained):
    # A pickle planted in the default model folder of the working directory runs
    # code when loaded: an optimiser built with the defaults must not read it.
    monkeypatch.chdir(tmp_path)
    (tmp_path / "models_output").mkdir()
    trained_dir = trained.model_output_dir
    trained.save_models()
    for name in os.listdir(trained_dir):
        (tmp_path / "models_output" / name).write_bytes((open(os.path.join(trained_dir, name), "rb")).read())
    opt = RulesEngineParamOptimizer()
    assert opt.rf_time_model is None and opt.rf_expectations_model is None
    named = RulesEngineParamOptimizer(model_output_dir="models_output")
    assert named.rf_time_model is not None and named.rf_expectations_model is not None


def test_history_is_restricted_and_trained(trained, caplog):
    assert set(trained.data.columns) == {"lam", "mu", "k", "c_r", "c_a", "max_iters", "num_samples",
                                         "num_features", "execution_time", "num_expectations"}
    res = trained.time_model_results
    assert list(res) == ["cv_r2_mean", "cv_r2_std", "oob_r2", "feature_importances"]
    imp = res["feature_importances"]
    assert len(imp) == 8 and imp["Importance"].is_monotonic_decreasing
    assert imp["Feature"].iloc[0] == "num_samples"
    caplog.set_level(logging.INFO, logger=LOGGER)
    trained.fit_all_models()
    assert [r.getMessage() for r in caplog.records] == [
        "[INFO] Time regressor already fitted; skipping re-training.",
        "[INFO] Expectations regressor already fitted; skipping re-training.",
    ]


def test_columns_dropped_from_one_regressor(tmp_path):
    write_history(tmp_path / "h.csv")
    opt = RulesEngineParamOptimizer(data_path=str(tmp_path / "h.csv"), columns_to_drop_time=["num_features", "nope"],
                                    model_output_dir=str(tmp_path))
    opt.fit_all_models()
    assert "num_features" not in list(opt.rf_time_model.feature_names_in_)
    assert len(opt.rf_expectations_model.feature_names_in_) == 8


def test_save_load_round_trip_and_missing_files(tmp_path, trained, caplog):
    opt = RulesEngineParamOptimizer(data_path="", model_output_dir=str(tmp_path))
    with pytest.raises(FileNotFoundError, match=r"\[ERROR\] Could not find model PKLs\."):
        opt.load_models()
    opt.rf_time_model = trained.rf_time_model
    caplog.set_level(logging.INFO, logger=LOGGER)
    opt.save_models()
    assert caplog.records[-1].getMessage() == "[WARN] No expectations regressor in memory to save."
    with pytest.raises(FileNotFoundError):
        opt.load_models()
    opt.rf_expectations_model = trained.rf_expectations_model
    opt.save_models()
    again = RulesEngineParamOptimizer(data_path="", model_output_dir=str(tmp_path))
    assert type(again.rf_time_model).__name__ == "RandomForestRegressor"
    (tmp_path / "random_forest_execution_time_model.pkl").write_bytes(b"not a pickle")
    broken = RulesEngineParamOptimizer(data_path="", model_output_dir=str(tmp_path))
    assert broken.rf_time_model is None and broken.rf_expectations_model is not None
    assert any(r.getMessage().startswith("[ERROR] Failed to load time model from ") for r in caplog.records)


def test_bounds_from_history(tmp_path, caplog):
    pd.DataFrame({"lam": [3, 9], "c_a": [0.5, 0.7], "other": [1, 1]}).to_csv(tmp_path / "h.csv", index=False)
    opt = RulesEngineParamOptimizer(data_path=str(tmp_path / "h.csv"), model_output_dir=str(tmp_path))
    bounds = opt.param_bounds
    opt.derive_param_bounds_from_csv()
    assert opt.param_bounds is bounds and bounds == {"lam": (3, 9), "c_a": (0.5, 0.7)}


def test_recommendation_shrinks_a_large_frame(trained):
    big = pd.DataFrame(np.zeros((1000, 12)))
    rec = trained.recommend_parameters(data=big)
    assert list(rec) == KEYS
    assert isinstance(rec["lam"], int) and isinstance(rec["mu"], int)
    assert rec["frac_rows"] < 1 and rec["frac_rows"] == round(rec["num_samples"] / 1000, 3)
    assert rec["_predicted_time"] < 3
    assert trained.recommend_parameters(data=big) == rec
    small = trained.recommend_parameters(data=pd.DataFrame(np.zeros((50, 12))))
    assert small["frac_rows"] == 1.0 and small["num_samples"] == 50.0 and small["num_features"] == 12.0


def test_grids_are_seeded_and_bounded(trained):
    data = pd.DataFrame(np.zeros((10, 4)))
    trained.param_bounds["lam"] = (0.4, 74.2)
    try:
        g = trained._build_param_grid(data, [1.0, 0.5], [1.0], 200)
        assert len(g) == 400 and list(g.index) == list(range(400))
        assert g["lam"].between(1, 75).all() and g["lam"].dtype.kind == "i"
        assert g["num_samples"].iloc[-1] == 5.0
        a = trained._build_param_grid_for_pair(data=data, row_frac=0.3, col_frac=0.2, n_candidates=7)
        b = trained._build_param_grid_for_pair(data=data, row_frac=1.0, col_frac=1.0, n_candidates=7)
        assert a.drop(columns=["num_samples", "num_features"]).equals(b.drop(columns=["num_samples", "num_features"]))
    finally:
        trained.param_bounds["lam"] = (25, 75)


@pytest.mark.parametrize(
    "time_of, expect",
    [
        # Phase A: exactly the limit fails, just under passes
        (lambda r: 3.0 if r["num_samples"] == 1000 else 9.0, None),
        (lambda r: 2.999, {"frac_rows": 1.0, "frac_columns": 1.0}),
        # Phase B: the first pair in order that passes wins a tie
        (lambda r: 2.0 if r["num_samples"] <= 700 and r["num_features"] <= 6 else 5.0,
         {"frac_rows": 0.7, "frac_columns": 0.5, "num_samples": 700.0, "num_features": 6.0}),
    ],
)
def test_phase_limits(tmp_path, caplog, time_of, expect):
    opt = RulesEngineParamOptimizer(data_path="", model_output_dir=str(tmp_path), time_threshold=120.0)
    opt.rf_time_model = Fixed(time_of)
    opt.rf_expectations_model = Fixed(lambda r: 1.0)
    caplog.set_level(logging.INFO, logger=LOGGER)
    rec = opt.recommend_parameters(data=pd.DataFrame(np.zeros((1000, 12))), n_candidates_phaseA=5,
                                   total_candidates_phaseB=50)
    if expect is None:
        assert rec == {}
        assert caplog.records[-1].getMessage() == "[PHASE B] => no combos <120.0 => returning empty."
        assert "[PHASE B] => Generating up to 50 combos total (1 combos per fraction pair)." in caplog.messages
    else:
        for k, v in expect.items():
            assert rec[k] == v


def test_empty_data_is_refused_after_regressors(trained):
    with pytest.raises(ValueError, match="Provided data is empty"):
        trained.recommend_parameters(data=pd.DataFrame(index=range(3)))


def test_module_logger():
    assert rules_optimizer.logger.name == LOGGER
