"""The repository asks the recommenders of the state's kind, in a fixed order, and joins their tests."""
import logging

import pytest

import quor_lumbrel.engine.implementations.test_recommenders as recommenders_pkg
from quor_lumbrel.engine.entities.scanner import AbstractDataState, UnstructuredState
from quor_lumbrel.engine.entities.test_config import Category
from quor_lumbrel.engine.implementations.test_recommenders import (
    CategoricalDataTestRecommender,
    DistributionChangesTestRecommender,
    GenericDatasetTestRecommender,
    MixedDatatypesTestRecommender,
    ModelTestRecommender,
    RecommenderRepository,
    UnivariateTestRecommender,
)
from quor_lumbrel.engine.interfaces.test_recommenders import BaseTestRecommender
from quor_lumbrel.engine.test_pool import ConfigTestPool

SYSTEM_ORDER = [
    DistributionChangesTestRecommender,
    GenericDatasetTestRecommender,
    MixedDatatypesTestRecommender,
    ModelTestRecommender,
    UnivariateTestRecommender,
    CategoricalDataTestRecommender,
]


def system_repository(pool):
    """Built the way the daemon builds it: the export list without the repository itself."""
    names = [n for n in recommenders_pkg.__all__ if n != "RecommenderRepository"]
    return RecommenderRepository(recommenders=[getattr(recommenders_pkg, n) for n in names], test_pool_config=pool)


@pytest.fixture
def one_of_each(catalogue, template):
    return catalogue([
        template("dist", Category.DISTRIBUTION_DIFFERENCES),
        template("general", Category.GENERAL),
        template("encoding", Category.MIXED_DATATYPES, feature_type=["categorical"],
                 parameters={"dataset": None, "metric_filter": ["check_utf_8_encoding"]}),
        template("perf", Category.MODEL, datasets=1, models=1),
        template("z_score", Category.UNIVARIATE),
        template("cat", Category.CATEGORICAL_DATA, feature_type=["categorical"]),
    ])


@pytest.fixture
def lineage(data_state, frame):
    raw = data_state(frame, names=("raw",), line_no=3)
    clean = data_state(frame.dropna(), names=("clean",), line_no=4, parents=[raw])
    return raw, clean


def test_export_list_and_system_order():
    assert recommenders_pkg.__all__ == [
        "DistributionChangesTestRecommender", "GenericDatasetTestRecommender", "MixedDatatypesTestRecommender",
        "ModelTestRecommender", "RecommenderRepository", "UnivariateTestRecommender",
        "CategoricalDataTestRecommender",
    ]
    repo = system_repository(ConfigTestPool())
    assert [type(r) for r in repo.recommender_instances] == SYSTEM_ORDER
    pool = repo.recommender_instances[0].test_pool_config
    assert all(r.test_pool_config is pool for r in repo.recommender_instances)
    assert [r.input_state_type.__name__ for r in repo.recommender_instances] == [
        "AbstractDataState", "AbstractDataState", "AbstractDataState", "ModelState",
        "AbstractDataState", "AbstractDataState"]


def test_data_state_gets_the_five_data_recommenders_in_order(one_of_each, lineage):
    _, clean = lineage
    tests = system_repository(one_of_each.pool).recommend(clean)
    assert [t.category for t in tests] == [
        Category.DISTRIBUTION_DIFFERENCES, Category.GENERAL, Category.MIXED_DATATYPES,
        Category.UNIVARIATE, Category.CATEGORICAL_DATA]
    assert all(t.parameters["dataset"] == clean.object_id for t in tests)
    assert one_of_each.unchanged()


def test_a_recommender_with_nothing_leaves_the_others_in_order(catalogue, template, lineage):
    pool = catalogue([template("z_score", Category.UNIVARIATE), template("dist", Category.DISTRIBUTION_DIFFERENCES)])
    raw, clean = lineage
    assert [t.name for t in system_repository(pool.pool).recommend(clean)] == ["dist", "z_score"]
    # raw has no parents: the distribution recommender has nothing for it.
    assert [t.name for t in system_repository(pool.pool).recommend(raw)] == ["z_score"]


def test_model_state_gets_only_model_tests(one_of_each, model_state, data_state, frame):
    model = model_state()
    x, y = data_state(frame[["age", "income"]], names=("X_test",)), data_state(frame["age"], names=("y_test",))
    model.validation_dataset.append(x)
    model.validation_labels.append(y)
    tests = system_repository(one_of_each.pool).recommend(model)
    assert [(t.name, t.parameters["model"], t.parameters["dataset"], t.parameters["dataset_label"]) for t in tests] \
        == [("perf", model.object_id, x.object_id, y.object_id)]


def recording(accepted):
    """A recommender written against the interface that notes how it is called."""

    class Recording(BaseTestRecommender):
        input_state_type = accepted
        calls = []

        def recommend(self, state, target_state=None):
            self.calls.append((state, target_state))
            return []

    return Recording


@pytest.mark.parametrize("make", [
    lambda: UnstructuredState(value=object(), line_no=1, func_stack=("main",)),
    lambda: object(),
    lambda: None,
])
def test_other_states_get_nothing_and_no_recommender_is_called(one_of_each, make):
    rec = recording(AbstractDataState)
    repo = RecommenderRepository([rec] + SYSTEM_ORDER, one_of_each.pool)
    assert repo.recommend(make()) == []
    assert rec.calls == []


def test_target_state_is_passed_through(one_of_each, lineage):
    rec = recording(AbstractDataState)
    raw, clean = lineage
    repo = RecommenderRepository([rec], one_of_each.pool)
    repo.recommend(clean)
    repo.recommend(clean, raw)
    assert rec.calls == [(clean, None), (clean, raw)]


def test_a_failing_recommender_fails_the_call_and_the_repository_stays_usable(one_of_each, lineage):
    class Failing(BaseTestRecommender):
        input_state_type = AbstractDataState

        def recommend(self, state, target_state=None):
            if state.names == {"clean"}:
                raise RuntimeError("broken recommender")
            return []

    repo = RecommenderRepository([UnivariateTestRecommender, Failing], one_of_each.pool)
    raw, clean = lineage
    with pytest.raises(RuntimeError, match="broken recommender"):
        repo.recommend(clean)
    assert [t.name for t in repo.recommend(raw)] == ["z_score"]


def test_construction_and_missing_type_failures(one_of_each, lineage):
    class StillAbstract(BaseTestRecommender):
        input_state_type = AbstractDataState

    with pytest.raises(TypeError):
        RecommenderRepository([StillAbstract], one_of_each.pool)

    class Untyped(BaseTestRecommender):
        def recommend(self, state, target_state=None):
            return []

    repo = RecommenderRepository([Untyped], one_of_each.pool)
    with pytest.raises(AttributeError):
        repo.recommend(lineage[1])
    assert RecommenderRepository([], one_of_each.pool).recommend(lineage[1]) == []


def test_recommenders_log_through_the_repository_logger(one_of_each):
    repo = system_repository(one_of_each.pool)
    logger = logging.getLogger("quor_lumbrel.engine.implementations.test_recommenders.recommender_repository")
    assert all(r.logger is logger for r in repo.recommender_instances)
    assert logger.level == logging.INFO
    assert not hasattr(repo, "logger") and not hasattr(repo, "test_pool_config")


def test_results_are_new_objects_and_templates_stay_clean(one_of_each, lineage):
    _, clean = lineage
    repo = system_repository(one_of_each.pool)
    first, second = repo.recommend(clean), repo.recommend(clean)
    assert first is not second
    assert [t.model_dump() for t in first] == [t.model_dump() for t in second]
    assert all(a is not b for a, b in zip(first, second))
    assert not any(t is tmpl for t in first for tmpl in one_of_each.templates)
    assert one_of_each.unchanged()


def test_shipped_catalogue_for_a_cleaned_table_and_a_model(lineage, model_state, data_state, frame):
    repo = system_repository(ConfigTestPool())
    raw, clean = lineage
    tests = repo.recommend(clean)
    assert [(t.alias, t.parameters.get("features")) for t in tests] == [
        ("scan_distribution_change", ["customer_id", "age", "income"]),
        ("scan_missing_data", None),
        ("scan_duplicate_rows", ["customer_id"]),
        ("scan_outliers", None),
        ("scan_sparsity", None),
        ("mixed_datatypes_unique_integers", ["customer_id", "income"]),
        ("mixed_datatypes_capitalisation", ["city"]),
        # "paris" and "oslo" hold no separator: the letter "s" is not one.
        ("mixed_datatypes_encoding", ["city"]),
        ("z_score", None),
        ("scan_categorical_data_metrics", None),
    ]
    assert all(t.parameters["dataset"] == clean.object_id for t in tests)
    assert {t.parameters["comparison_dataset"] for t in tests if "comparison_dataset" in t.parameters} \
        == {raw.object_id}

    model = model_state()
    x_train, y_train = data_state(frame[["age", "income"]], names=("X_train",)), data_state(frame["age"], names=("y_train",))
    x_test, y_test = data_state(frame[["age", "income"]], names=("X_test",)), data_state(frame["age"], names=("y_test",))
    model.training_dataset, model.training_labels = x_train, y_train
    model.validation_dataset.append(x_test)
    model.validation_labels.append(y_test)
    model_tests = repo.recommend(model)
    assert [t.alias for t in model_tests] == [
        "scan_accuracy_metrics", "scan_drift_metrics", "scan_target_drift_metrics", "scan_concept_drift_metrics"]
    # An unfitted model has no classes: the outcomes are the lowest and highest training label.
    assert model_tests[0].parameters == {"dataset": x_test.object_id, "dataset_label": y_test.object_id,
                                         "model": model.object_id, "positive_outcome_label": int(frame.age.max()),
                                         "negative_outcome_label": int(frame.age.min())}
    assert model_tests[1].parameters == {
        "dataset": x_train.object_id, "dataset_label": y_train.object_id, "comparison_dataset": x_test.object_id,
        "comparison_dataset_label": y_test.object_id, "model": model.object_id}
    pool = repo.recommender_instances[0].test_pool_config
    assert all(v is None for t in pool.lookup_dict[Category.MODEL] for k, v in t.parameters.items())
    assert all(t.metadata == {} for ts in pool.lookup_dict.values() for t in ts)


def test_ranked_recommendations_for_a_scan_result(data_state, model_state):
    """The daemon's road: every candidate state of a scan result, then a stable sort by rank."""
    import pandas as pd
    from sklearn.linear_model import LogisticRegression

    from quor_lumbrel.engine.implementations.scanner.scan_results import CodeScannerResult

    n = 40
    raw_frame = pd.DataFrame({
        "age": [20 + (i * 7) % 45 for i in range(n)],
        "income": [30000.5 + 250 * i for i in range(n)],
        "label": [i % 2 for i in range(n)],
    })
    raw = data_state(raw_frame, names=("raw",), line_no=7)
    x = data_state(raw_frame[["age", "income"]], names=("X",), line_no=9, parents=[raw])
    y = data_state(raw_frame["label"], names=("y",), line_no=10, parents=[raw])
    split = {}
    for name, part in [("X_train", x.value.iloc[:30]), ("X_test", x.value.iloc[30:]),
                       ("y_train", y.value.iloc[:30]), ("y_test", y.value.iloc[30:])]:
        split[name] = data_state(part, names=(name,), line_no=11, parents=[x, y])
    model = model_state(LogisticRegression().fit(split["X_train"].value, split["y_train"].value), line_no=12)
    model.training_dataset, model.training_labels = split["X_train"], split["y_train"]
    model.validation_dataset.append(split["X_test"])
    model.validation_labels.append(split["y_test"])

    result = CodeScannerResult()
    for state in [raw, x, y, *split.values(), model]:
        result.add_result(state)

    repo = system_repository(ConfigTestPool())
    recommendations = []
    for state in result.candidate_test_states:
        for test in repo.recommend(state):
            recommendations.append((test.get_test_rank(result), state, test))
    recommendations.sort(key=lambda r: r[0])

    ranks = [r for r, _, _ in recommendations]
    assert ranks == sorted(ranks) and ranks[0] == 1
    assert [t.alias for r, s, t in recommendations if r == 1] == [
        "scan_accuracy_metrics", "scan_drift_metrics", "scan_target_drift_metrics", "scan_concept_drift_metrics"]
    training_or_validation = {s.object_id for s in split.values()}
    for rank, state, test in recommendations:
        if test.category == Category.GENERAL:
            assert rank == (3 if state.object_id in training_or_validation else 4)
        elif test.category != Category.MODEL:
            assert rank == 4

    # The test data is compared with the loaded table, not with the frame it was cut from.
    (dist,) = [t for _, s, t in recommendations if s is split["X_test"] and t.alias == "scan_distribution_change"]
    assert dist.parameters["comparison_dataset"] == raw.object_id
    assert dist.parameters["features"] == ["age", "income"]
    assert dist.metadata["parameters"]["comparison_dataset"]["names"] == ["raw"]
