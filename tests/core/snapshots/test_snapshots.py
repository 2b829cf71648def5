"""Tabular snapshots in a real library database: creation, the manager's
lookups, significant features, the scan-class delegations and result frames."""
import dataclasses
import json
import sys

import numpy as np
import pandas as pd
import pytest
import sqlalchemy as sa
from sklearn.inspection import permutation_importance

from quor_lumbrel.core import projects, snapshots as snapshots_package
from quor_lumbrel.core.config import get_function_config, quor_config, quor_pipeline_details
from quor_lumbrel.core.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder
from quor_lumbrel.core.db.events import Events, add_global_handler, remove_global_handler
from quor_lumbrel.core.db.models.scan import ScanStatus
from quor_lumbrel.core.models import DefaultLogisticRegression, DefaultRandomForestClassifier
from quor_lumbrel.core.snapshots import Snapshot, SnapshotStage, snapshots as snapshots_module


def frame(features=25, rows=400, seed=0):
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({f"f{i}": rng.normal(size=rows) for i in range(features)})
    x["t"] = (x.f0 + .5 * x.f1 + .25 * x.f2 > 0).astype(int)
    return x


@pytest.fixture(scope="module")
def dataset():
    return SimpleDatasetBuilder.dataset(features=frame(features=6, rows=200), label="t", register_creation=False)


def test_create_uses_pipeline_details_and_checks_keywords(event_names, dataset):
    project = projects.open("snap")
    event_names.clear()
    with quor_pipeline_details("pipe", run_id="r1"):
        made = project.snapshots.create(name="s1", dataset=dataset, model=None, pipeline_id="")
        named = project.snapshots.create(name="s2", dataset=dataset, model=None, pipeline_id="p")
    plain = project.snapshots.create(name="s3", dataset=dataset, model=None)
    assert made.id and event_names.count(Events.SNAPSHOT_CREATED) == 3
    assert [(s.pipeline_id, s.run_id) for s in (made, named, plain)] == [("", "r1"), ("p", "r1"), (None, None)]
    for bad in ({"run_id": "x"}, {"colour": 1}):
        with pytest.raises(TypeError):
            project.snapshots.create(name="z", dataset=dataset, model=None, **bad)
    with pytest.raises(TypeError):
        project.snapshots.create("z", dataset, None)
    assert event_names.count(Events.SNAPSHOT_CREATED) == 3 and len(project.snapshots.get_all()) == 3
    production = project.snapshots.create(name="p", dataset=dataset, model=None, stage=SnapshotStage.PRODUCTION)
    assert project.snapshots.get_by_id(production.id).stage is SnapshotStage.PRODUCTION


def test_stored_round_trip_and_identity(library, dataset):
    project = projects.open("store")
    made = Snapshot(None, "s", dataset, None, project, None, significant_features=["age", " income"])
    again = project.snapshots.get_by_id(made.id)
    assert again == made and again is not made and hash(again) == hash(made)
    assert again.dataset is None and again.significant_features == ["age", " income"]
    assert project.snapshots.get_by_name("s") == made and project.snapshots.get_by_name("nope") is None
    assert project.snapshots.get_by_id("no-such-id") is None
    assert project.snapshots.get_all() == [made] and made.get_all_scans() == []
    unstored = Snapshot("", "n", None, None, project, None)
    unstored.id = None
    assert unstored != unstored
    fresh = Snapshot("", "x", None, None, project, None)
    other = Snapshot("", "y", None, None, project, None)
    assert fresh.store is not other.store and fresh.significant_features is not other.significant_features
    assert fresh != object() and fresh != fresh.id
    record = {"id": "a", "name": "n", "stage": SnapshotStage.PRODUCTION, "status": 1,
              "significant_features": "a,b", "pipeline_id": None, "run_id": None, "extra": 1}
    rebuilt = Snapshot.from_json(record, project)
    assert rebuilt.significant_features == ["a", "b"] and rebuilt == Snapshot.from_json({**record, "name": "m"}, project)
    with pytest.raises(KeyError, match="run_id"):
        Snapshot.from_json({k: v for k, v in record.items() if k != "run_id"}, project)


def test_lookups_stay_within_their_project(library, dataset):
    first, second = projects.open("one"), projects.open("two")
    mine = first.snapshots.create(name="same", dataset=dataset, model=None)
    theirs = second.snapshots.create(name="same", dataset=dataset, model=None)
    assert first.snapshots.get_by_id(theirs.id) is None and first.snapshots.get_by_name("same") == mine
    assert second.snapshots.get_by_name("same") == theirs and second.snapshots.get_all() == [theirs]


def store_scans(session, snapshot, count):
    """`count` finished scans of two types under `snapshot`, each with a segment and its child, one to three
    issues (some in the child segment) and an aggregate, stored directly."""
    from quor_lumbrel.core.db.models import Issue, IssueAggregate, Scan as ScanRecord, ScanType, Segment
    types = [ScanType(name="DRIFT METRICS RCA"), ScanType(name="DATA ISSUES")]
    for k in range(count):
        scan = ScanRecord(name=f"scan {k}", snapshot_id=snapshot.id, type=types[k % 2], status=ScanStatus.COMPLETED,
                          log=f"log {k}", meta={"k": k, "v": [1.5]})
        top = Segment(scan=scan, name="all", business_rule="", volume=10.0 + k, volume_percent_total=1.0)
        child = Segment(scan=scan, name=f"s{k}", business_rule=f"`a` > {k}", volume=k / 2, parent=top,
                        metric_tag="drift")
        for i in range(k % 3 + 1):
            Issue(scan=scan, segment=child if i % 2 else None, issue="Drift", feature=f"f{i}", metric="psi",
                  metric_value=k + i / 10, lower_threshold=None, upper_threshold=0.2, value=f"v{i}")
        IssueAggregate(scan=scan, issue_name="Drift", feature_count=k, issues_found_count=k % 3 + 1,
                       params={"k": k})
        session.add(scan)
    session.commit()


def test_a_snapshots_scans_load_in_statements_that_do_not_grow_and_equal_the_lazy_loads(library, session, dataset):
    from quor_lumbrel.core.db.models import Scan as ScanRecord
    from quor_lumbrel.core.scans import Scan
    project = projects.open("reads")
    made = {count: project.snapshots.create(name=f"n{count}", dataset=dataset, model=None) for count in (2, 12)}
    for count, snapshot in made.items():
        store_scans(session, snapshot, count)
    statements = []

    def count_statement(connection, cursor, statement, *rest):
        statements.append(statement)

    engine = library.get_engine()
    sa.event.listen(engine, "before_cursor_execute", count_statement)
    try:
        sent = {}
        for count, snapshot in made.items():
            statements.clear()
            loaded = snapshot.get_all_scans()
            sent[count] = len(statements)
            assert len(loaded) == count and {len(scan.segments) for scan in loaded} == {2}
            # what each row's lazy loads give, read afresh
            session.expire_all()
            lazy = [Scan.from_record(row) for row in session.query(ScanRecord).filter_by(snapshot_id=snapshot.id)]
            session.rollback()
            assert loaded == lazy
    finally:
        sa.event.remove(engine, "before_cursor_execute", count_statement)
    assert sent[2] == sent[12]


def test_significant_features_equal_permutation_importance(library):
    data = SimpleDatasetBuilder.dataset(features=frame(features=22, rows=200), label="t", register_creation=False)
    project = projects.open("significance")
    model = DefaultLogisticRegression()
    made = project.snapshots.create(name="sig", dataset=data, model=model, enable_significance_calculation=True)
    # the preset scores through its own predict, which prepares the columns
    importance = dict(zip(data.feature_names, permutation_importance(
        model, data.features_validation, data.target_validation, n_repeats=30,
        random_state=0).importances_mean))
    assert len(made.significant_features) == 20
    assert [importance[f] for f in made.significant_features] == sorted(importance.values(), reverse=True)[:20]
    assert project.snapshots.get_by_id(made.id).significant_features == made.significant_features
    without_model = project.snapshots.create(name="none", dataset=data, model=None,
                                             enable_significance_calculation=True)
    assert without_model.significant_features == [] and without_model.id


@pytest.fixture
def scanned(library, dataset):
    project = projects.open("scans")
    return project.snapshots.create(name="m", dataset=dataset, model=DefaultRandomForestClassifier())


def test_delegation_runs_the_scan_class_and_stores_it(scanned):
    thresholds = {"accuracy": (0.999, 1.0)}
    by_keyword = scanned.scan_accuracy_metrics(thresholds=thresholds, ignore_upper_threshold=True, colour="red")
    by_position = scanned.scan_accuracy_metrics(thresholds, False, True)
    for a, b in zip(by_keyword, by_position):
        pd.testing.assert_frame_equal(a, b)
    segments, issues, aggregates = by_keyword
    assert list(segments.columns) == ["name", "business_rule", "mask", "tags", "is_global", "number_of_samples",
                                      "total_number_of_samples", "raw_business_rule", "parent_segment_business_rule"]
    assert len(aggregates) and list(aggregates.columns)[:3] == ["name", "metric", "measure"]
    stored = sorted(scanned.get_all_scans(), key=lambda s: s.name)
    assert [(s.name, s.type, s.status) for s in stored] == [("Scan 1", "ACCURACY METRICS", ScanStatus.COMPLETED),
                                                         ("Scan 2", "ACCURACY METRICS", ScanStatus.COMPLETED)]


@pytest.fixture
def scan_configs():
    """The effective configuration of every scan class run that finishes during the test."""
    captured = []

    def capture(event, *args):
        if event == Events.SCAN_EXECUTION_FINISHED:
            captured.append(get_function_config())

    add_global_handler(capture)
    yield captured
    remove_global_handler(capture)


def test_configuration_fills_left_out_arguments(scanned, tmp_path, scan_configs):
    config = tmp_path / "config.json"
    config.write_text(json.dumps({"scan_accuracy_metrics": {"ignore_lower_threshold": True}}))
    with quor_config(str(config)):
        scanned.scan_accuracy_metrics()
        scanned.scan_accuracy_metrics(ignore_lower_threshold=False)
    captured = scan_configs
    assert [c["scan_accuracy_metrics"]["ignore_lower_threshold"] for c in captured] == [True, False]


@pytest.mark.parametrize("call, error", [
    (lambda s: s.scan_bias_metrics(), TypeError),                        # thresholds are required
    (lambda s: s.scan_distribution_change(colour=1), TypeError),       # no further keywords
    (lambda s: s.scan_accuracy_metrics({}, thresholds={}), TypeError),  # one value twice
])
def test_argument_errors_store_nothing(scanned, call, error):
    with pytest.raises(error):
        call(scanned)
    assert scanned.get_all_scans() == []


def test_scan_failing_after_start_is_recorded_failed(scanned):
    with pytest.raises(ValueError):
        scanned.scan_categorical_data_metrics()   # no comparison dataset
    assert [s.status for s in scanned.get_all_scans()] in ([], [ScanStatus.FAILED])


def test_outlier_data_issue_and_bias_source_scans_delegate(scanned):
    for name in ("scan_outliers", "scan_data_issues"):
        result = getattr(scanned, name)()
        assert isinstance(result, tuple) and len(result) == 3, name
        assert all(isinstance(part, pd.DataFrame) for part in result), name
    # bias sources need a dataset with protected features: a plain one is refused
    with pytest.raises(ValueError, match="not contain an appropriate dataset"):
        scanned.scan_bias_sources()


def test_output_to_dataframe_equals_records_frame():
    from quor_lumbrel.core.issues import Segment
    names = [f.name for f in dataclasses.fields(Segment)]
    assert names[:3] == ["name", "business_rule", "mask"]
    segments = [Segment(name=f"s{i}", business_rule=f"x > {i}", mask=[True, False] * 3, tags=set(), is_global=False,
                        number_of_samples=3, total_number_of_samples=6) for i in range(2)]
    result = snapshots_module.output_to_dataframe((segments, [], []))
    pd.testing.assert_frame_equal(result[0], pd.DataFrame(segments))
    assert result[0].loc[0, "mask"] is not segments[0].mask
    assert all(f.empty and len(f.columns) for f in result[1:])   # the columns of their records, no row


@pytest.mark.parametrize("module", ["snapshots", "embeddings_snapshots", "recommender_snapshots",
                                    "timeseries_snapshot"])
@pytest.mark.parametrize("as_array", [False, True])
def test_result_frames_equal_pandas_on_records_with_nested_segments(module, as_array):
    import importlib
    from quor_lumbrel.core.issues import Issue, IssueAggregate, Segment
    bits = np.array([True, False, True, True])
    segment = Segment(name="s", business_rule="a > 1", mask=bits if as_array else bits.tolist(), tags={"x"},
                      number_of_samples=3, total_number_of_samples=4)
    issue = Issue(name="i", feature="a", segment=segment, metric="accuracy", metric_value=.5, threshold=(0.0, 0.9),
                  value=.95)
    aggregate = IssueAggregate(name="i", metric="accuracy", features={"a"}, segments=["s"], total_issues_tested=1,
                               issues_found=1, threshold=(0.0, 0.9))
    records = ([segment], [issue], [aggregate])
    frames = importlib.import_module(f"quor_lumbrel.core.snapshots.{module}").output_to_dataframe(records)
    for got, part in zip(frames, records):
        pd.testing.assert_frame_equal(got, pd.DataFrame(part))
    nested = frames[1].loc[0, "segment"]
    assert type(nested) is dict and nested["name"] == "s"     # nested records become dicts of their fields
    for cell in (frames[0].loc[0, "mask"], nested["mask"]):   # copies: the records stay untouched
        assert cell is not segment.mask and list(cell) == bits.tolist()
    assert frames[0].loc[0, "tags"] is not segment.tags and frames[2].loc[0, "features"] == {"a"}


@pytest.mark.parametrize("module", ["snapshots", "embeddings_snapshots", "recommender_snapshots",
                                    "timeseries_snapshot", "snapshot_scans.abstract_scan"])
def test_empty_result_frames_have_the_columns_of_their_records(module):
    import importlib
    from types import SimpleNamespace
    from quor_lumbrel.core.issues import Issue, IssueAggregate, Segment
    empty = ([], [], [])
    if module.endswith("abstract_scan"):   # the scan classes' result object
        empty = SimpleNamespace(segments=[], issues=[], aggregate_issues=[])
    frames = importlib.import_module(f"quor_lumbrel.core.snapshots.{module}").output_to_dataframe(empty)
    for got, kind in zip(frames, (Segment, Issue, IssueAggregate)):
        assert list(got.columns) == [f.name for f in dataclasses.fields(kind)] and len(got) == 0


def test_a_clean_scan_answers_the_column_selections_of_one_with_findings(library):
    x = frame(features=3, rows=300)
    clean = projects.open("clean").snapshots.create(
        name="c", dataset=SimpleDatasetBuilder.dataset(features=x, label="t", register_creation=False), model=None)
    segments, issues, aggregates = clean.scan_duplicate_rows()
    assert issues[["name", "feature"]].empty and len(issues.columns) == len(dataclasses.fields(
        sys.modules["quor_lumbrel.core.issues.issues"].Issue))
    assert aggregates[["name", "issues_found", "total_issues_tested"]]["issues_found"].tolist() == [0]
    [stored] = clean.get_all_scans()
    assert stored.status is ScanStatus.COMPLETED and stored.issues == []


@pytest.fixture
def compared(library):
    rng = np.random.default_rng(0)
    x = pd.DataFrame({"a": rng.normal(size=200), "b": rng.normal(size=200)})
    x["t"] = (x.a > 0).astype(int)
    base = SimpleDatasetBuilder.dataset(features=x, label="t", register_creation=False)
    later = SimpleDatasetBuilder.dataset(features=x.assign(a=x.a + 3), label="t", register_creation=False)
    return projects.open("compared").snapshots.create(name="c", dataset=base, comparison_dataset=later, model=None)


@pytest.mark.parametrize("method, scan_type", [
    ("scan_target_drift_metrics", "DRIFT METRICS"), ("scan_concept_drift_metrics", "DRIFT METRICS"),
    ("scan_target_leakage", "LEAKAGE SOURCES"), ("scan_sparsity", "SPARSITY"), ("scan_outliers", "OUTLIER"),
    ("scan_missing_data", "MISSING DATA"), ("scan_duplicate_rows", "DUPLICATE_ROWS"),
])
def test_delegations_store_their_scan_type(compared, method, scan_type):
    segments, issues, aggregates = getattr(compared, method)()
    assert len(segments) == 1 and len(aggregates)
    [stored] = compared.get_all_scans()
    assert (stored.type, stored.status) == (scan_type, ScanStatus.COMPLETED)


def test_configuration_reaches_the_scan_class(compared, tmp_path, scan_configs):
    config = tmp_path / "config.json"
    config.write_text(json.dumps({"scan_outliers": {"threshold": 2.5}}))
    with quor_config(str(config)):
        compared.scan_outliers()
        compared.scan_outliers(4.0)
    assert [c["scan_outliers"]["threshold"] for c in scan_configs] == [2.5, 4.0]
    with pytest.raises(TypeError):
        compared.scan_sparsity(features=["a"])


def test_data_issues_scan_runs_the_pipeline_for_the_datasets_given(compared, dataset):
    segments, issues, aggregates = compared.scan_data_issues()
    assert len(issues) and "a" in set(issues["feature"])          # the shifted feature leaves the base range
    solo = projects.open("compared").snapshots.create(name="solo", dataset=dataset, model=None)
    solo.scan_data_issues(duplicate_features_subset=["f0"])
    for snapshot in (compared, solo):
        [stored] = snapshot.get_all_scans()
        assert (stored.name, stored.type, stored.status) == ("Scan 1", "DATA ISSUES", ScanStatus.COMPLETED)
    with pytest.raises(ValueError, match=r"^The data scan requires at least a base dataset\.$"):
        Snapshot("", "empty", None, None, compared.project, None).scan_data_issues()
    with pytest.raises(TypeError):
        solo.scan_data_issues(features=["f0"])
    assert len(solo.get_all_scans()) == 1


def test_data_issues_scan_failing_in_its_pipeline_is_recorded_failed(library, dataset):
    solo = projects.open("failing").snapshots.create(name="solo", dataset=dataset, model=None)
    with pytest.raises(KeyError, match="no_such_feature"):
        solo.scan_data_issues(duplicate_features_subset=["no_such_feature"])
    [stored] = solo.get_all_scans()
    assert stored.status == ScanStatus.FAILED


def test_a_scan_that_cannot_be_marked_failed_still_raises_its_own_error(library, dataset, monkeypatch):
    class GoneDatabase:
        @staticmethod
        def scan_failed(snapshot, record):
            raise RuntimeError("database gone")

    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)
    monkeypatch.setattr(snapshots_package, "db_handlers", GoneDatabase, raising=False)
    solo = projects.open("unmarked").snapshots.create(name="solo", dataset=dataset, model=None)
    with pytest.raises(KeyError, match="no_such_feature"):
        solo.scan_data_issues(duplicate_features_subset=["no_such_feature"])
    assert [(type(u.exc_value), str(u.exc_value)) for u in reported] == [(RuntimeError, "database gone")]
    [stored] = solo.get_all_scans()
    assert stored.status == ScanStatus.STARTED


@pytest.mark.parametrize("planted", [np.inf, None], ids=["+inf", "clean"])
def test_a_fingerprint_with_an_infinity_stores_its_issues_as_the_values_read(library, planted):
    """Only the other snapshot's number holds +inf (its statistics: inf, and pandas' NA for the spread of its
    nullable column): each issue's value is stored as the scan reports it, the infinities too, NA as NULL."""
    rng = np.random.default_rng(3)
    frames = [pd.DataFrame({"x": rng.normal(size=200), "c": rng.choice(list("abc"), 200),
                            "t": rng.integers(0, 2, 200)}) for _ in range(2)]
    if planted is not None:
        frames[1].loc[:9, "x"] = planted
    project = projects.open("fingerprints")
    s1, s2 = (project.snapshots.create(name=f"s{k}", model=None, dataset=SimpleDatasetBuilder.dataset(
        features=f, label="t", cat_col=["c", "t"], register_creation=False)) for k, f in enumerate(frames, 1))
    issues = s1.scan_fingerprints(s2)[1]
    (scan,) = s1.get_all_scans()
    assert scan.status is ScanStatus.COMPLETED
    # the statistics the scan compares are pandas' own, of the other snapshot's column
    column = s2.dataset.to_dataframe()["x"]
    pandas = {"min": column.min(), "max": column.max(), "mean": column.mean(), "median": column.median(),
              "sum": column.sum(), "std": column.std(), "unique": column.nunique()}
    reported = {m: v for f, m, v in zip(issues.feature, issues.metric, issues.metric_value) if f == "x"}
    assert reported and all(same_value(v, pandas[m]) for m, v in reported.items())
    with library.get_engine().connect() as connection:
        stored = dict(connection.execute(sa.text("SELECT metric, metric_value FROM issue WHERE scan_id = :id AND "
                                                 "feature = 'x'"), {"id": scan.id}).all())
    assert stored.keys() == reported.keys()
    for metric, value in stored.items():
        want = reported[metric]
        assert (value is None) if pd.isna(want) else (value == float(want))
    if planted is not None:
        assert [m for m, v in stored.items() if v == np.inf] == ["max", "mean", "sum"]
        assert stored["std"] is None and reported["std"] is pd.NA
    else:
        assert None not in stored.values()


def same_value(a, b):
    return (pd.isna(a) and pd.isna(b)) or a == b
