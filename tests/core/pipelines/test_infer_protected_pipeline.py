import logging
import math

import numpy as np
import pandas as pd
import pytest

from quor_lumbrel.core.biasparams import BiasParams
from quor_lumbrel.core.datasets.builders.bias_dataset_builder import BiasDatasetBuilder
from quor_lumbrel.core.pipelines.infer_protected_pipeline import ProtectedInferenceStep
from quor_lumbrel.core.pipelines.pipeline import Pipeline
from quor_lumbrel.core.store import Store

LOOKUP = {"a": (0.9, 0.1), "b": (0.1, 0.9)}
BP = BiasParams(protected="g", privileged=["M"], unprivileged=["F"], positive_outcome_label=1, negative_outcome_label=0)


def dataset(n_keys=40, protected=None, coded=False):
    k = np.repeat(np.arange(n_keys), 3)
    z = np.concatenate([list("aab") if i % 2 == 0 else list("abb") for i in range(n_keys)])
    if coded:
        z = np.where(z == "a", 0.0, 1.0)
    g = protected if protected is not None else np.array(["M", "F"] * (len(k) // 2))
    df = pd.DataFrame({"k": k, "z": z, "x": np.arange(len(k), dtype=float), "g": g, "y": k % 2})
    return BiasDatasetBuilder.dataset(df, label="y", cat_col=["z"], train_valid_test_splits=(.6, .2, .2),
                                      bias_params=BP, register_creation=False)


def run(step, ds, encoder=None, bias_params=BP):
    store = Store()
    store.dataset, store.encoder, store.bias_params = ds, encoder, bias_params
    pipeline = Pipeline(name="infer", steps=[step], store=store, record_to_db=False)
    step.execute(logging.getLogger("t"), pipeline)
    return store


def parts(ds):
    return [(ds._protected_train, ds.feature_training), (ds._protected_valid, ds.feature_validation),
            (ds._protected_test, ds.feature_testing)]


def test_each_row_is_its_own_group_without_a_key():
    ds = dataset(protected=np.full(120, 7))  # numeric placeholders are written in place
    taken = ds.protected_validation
    store = run(ProtectedInferenceStep("race", "z", LOOKUP), ds)
    for protected, feature in parts(ds):
        assert list(protected) == [0 if v == "a" else 1 for v in feature("z")]
    assert list(taken) == list(ds.protected_validation)  # written in place
    assert store.bias_params == BiasParams(protected="race", privileged=0, unprivileged=1, positive_outcome_label=1,
                                           negative_outcome_label=0)
    assert ds.protected_name == "g"


def test_rows_sharing_a_key_share_the_class_in_every_part():
    ds = dataset()  # text placeholders, which cannot hold the classes, are replaced
    run(ProtectedInferenceStep("race", "z", LOOKUP, feature_key="k", privileged_class=1), ds)
    for protected, feature in parts(ds):
        assert list(protected) == [int(k) % 2 for k in feature("k")]


def reference(ds, key, linked, lookup, priors=(0.5, 0.5)):
    """The pandas group-by formulation of the posterior."""
    frame = pd.DataFrame({"key": np.concatenate([ds.feature_training(key), ds.feature_validation(key),
                                                 ds.feature_testing(key)]),
                          "v": ds.feature(linked).to_numpy()})
    counts = frame.groupby(["key", "v"]).size().rename("n").reset_index()
    for c in (0, 1):
        counts[f"l{c}"] = counts.n * np.log(counts.v.map(lambda v: lookup[v][c]).astype(float))
    post = counts.groupby("key")[["l0", "l1"]].sum()
    cls = (post.l0 + math.log(priors[0]) < post.l1 + math.log(priors[1])).astype(int)
    return frame.key.map(cls).to_numpy()


def test_equal_to_the_group_by_formulation():
    rng = np.random.default_rng(3)
    n = 3000
    df = pd.DataFrame({"k": rng.integers(0, 300, n), "z": rng.choice(list("pqrs"), n), "g": rng.choice(["M", "F"], n),
                       "y": rng.integers(0, 2, n)})
    lookup = {v: tuple(rng.random(2)) for v in "pqrs"}
    ds = BiasDatasetBuilder.dataset(df, label="y", cat_col=["z"], train_valid_test_splits=(.6, .2, .2),
                                    bias_params=BP, register_creation=False)
    run(ProtectedInferenceStep("race", "z", lookup, "k", 0.7, 0.3), ds)
    got = np.concatenate([ds._protected_train, ds._protected_valid, ds._protected_test]).astype(int)
    assert (got == reference(ds, "k", "z", lookup, (0.7, 0.3))).all()


class Encoder:
    def __init__(self, names):
        self.names = names

    def inverse_transform(self, codes):
        return [self.names[c] for c in codes]


@pytest.mark.parametrize("lookup, priors, expected", [
    ({"a": (0.5, 0.5), "b": (0.5, 0.5)}, (0.5, 0.5), 0),   # equal posteriors: class 0
    ({"a": (0.2, 0.5), "b": (0.2, 0.5)}, (0.9, 0.1), 0),   # ln 0.18 against ln 0.05
    ({"a": (0.0, 0.0), "b": (0.0, 0.0)}, (0.5, 0.5), 0),   # both -inf
    ({"a": (-1.0, 0.5), "b": (-1.0, 0.5)}, (0.5, 0.5), 1),  # NaN posterior
])
def test_posterior_edge_cases(lookup, priors, expected):
    ds = dataset(4)
    run(ProtectedInferenceStep("race", "z", lookup, None, *priors), ds)
    assert set(ds._protected_valid) == {expected}


def test_codes_are_decoded_before_the_lookup_and_a_missing_value_changes_nothing():
    ds = dataset(4, coded=True)
    run(ProtectedInferenceStep("race", "z", LOOKUP), ds, encoder={"z": Encoder(["a", "b"])})
    assert list(ds._protected_valid) == [0 if v == 0 else 1 for v in ds.feature_validation("z")]
    before = [list(p) for p, _ in parts(ds)]
    with pytest.raises(KeyError):
        run(ProtectedInferenceStep("race", "z", {"a": (0.9, 0.1)}), ds, bias_params=BP)
    assert [list(p) for p, _ in parts(ds)] == before


@pytest.mark.parametrize("privileged, unprivileged", [(0, 1), (1, 0), (2, 0)])
def test_unprivileged_class(privileged, unprivileged):
    assert ProtectedInferenceStep(privileged_class=privileged).unprivileged_class == unprivileged


# ---- the data pipeline with the inference step in front ------------------------------

def pipeline(ds=None, **kw):
    from sklearn.linear_model import LogisticRegression

    from quor_lumbrel.core.models import Model
    from quor_lumbrel.core.pipelines.infer_protected_pipeline import InferProtectedDataPipeline
    args = dict(dataset=ds, bias_params=BP, encoder={"z": Encoder(["a", "b"])}, model=Model(model_architecture=LogisticRegression()),
                infer_feature="race", linked_feature="z", feature_prob_lookup=LOOKUP, record_to_db=False)
    args.update(kw)
    return InferProtectedDataPipeline(**args)


@pytest.mark.parametrize("kw, message", [
    ({"infer_feature": ""}, "infer_feature must be specified."),
    ({"infer_feature": None, "linked_feature": None, "feature_prob_lookup": {}}, "infer_feature must be specified."),
    ({"linked_feature": None}, "linked_feature must be specified."),
    ({"feature_prob_lookup": {}}, "feature_prob_lookup (linked likelihoods) must be specified."),
    ({"dataset": None}, "A DataPipeline object needs a Dataset object to read data from"),
])
def test_pipeline_checks_its_arguments_in_order(kw, message):
    kw.setdefault("dataset", dataset(4))
    with pytest.raises(ValueError) as e:
        pipeline(**kw)
    assert str(e.value) == message


def test_pipeline_stores_the_inference_inputs_and_puts_the_step_first():
    ds = dataset(8, coded=True)
    p = pipeline(ds, data_key_column="k", privileged_class=1)
    st = p.store
    assert (st.infer_feature, st.linked_feature, st.feature_lookup_probs, st.data_key_column) == ("race", "z", LOOKUP, "k")
    assert p.TYPE == "infer-protected" and not p.steps and p.privileged_class == 1
    p.init_steps()
    assert [type(s).__name__ for s in p.steps] == ["ProtectedInferenceStep", "FitModelStep", "CalculateMetricsStep",
                                                   "DataPipelineKPIsStep", "BinningStep"]
    first = p.steps[0]
    assert (first.inferred_feature, first.linked_feature, first.feature_prob_lookup, first.key_feature,
            first.privileged_class, first.class0_prior) == ("race", "z", LOOKUP, "k", 1, 0.5)
    given = [ProtectedInferenceStep("race", "z", LOOKUP)]
    q = pipeline(dataset(4), steps=given)
    q.init_steps()
    assert q.steps is given and len(given) == 1


@pytest.mark.parametrize("privileged", [0, 1])
def test_metrics_after_the_run_use_the_inferred_groups(privileged):
    from quor_lumbrel.core.pipelines.pipeline import PipelineState
    ds = dataset(40, coded=True)  # text placeholders "M"/"F": the inference replaces the part objects
    p = pipeline(ds, data_key_column="k", privileged_class=privileged)
    p.run()
    assert p.state == PipelineState.COMPLETE
    inferred = BiasParams(protected="race", privileged=privileged, unprivileged=1 - privileged,
                          positive_outcome_label=1, negative_outcome_label=0)
    assert p.store.bias_params == inferred
    metrics = p.steps[2]
    assert metrics.bias_params is p.store.bias_params and metrics.protected is ds.protected_validation
    assert set(ds.protected_validation) <= {0, 1}
    # both inferred groups are present in the validation part, so neither group's metrics are empty
    by_group = p.get_protected_metrics()[p.name]
    assert by_group and all(not (isinstance(v, float) and math.isnan(v)) for rec in by_group for v in rec.values())
    p.run()  # a second run infers again on the same data, with the same result
    assert p.state == PipelineState.COMPLETE and p.store.bias_params == inferred
