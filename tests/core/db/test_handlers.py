import datetime
import math
from types import SimpleNamespace as N

import numpy as np
import pandas as pd
import pytest

import quor_lumbrel.core.db.handlers as H
import quor_lumbrel.core.config as config_module
from quor_lumbrel.core.datasets.dataprofile import DataProfile, FeatureDataProfile
from quor_lumbrel.core.db.events import Events, handle_event
from quor_lumbrel.core.db.models import (ChartSubmission, Contributor, Data, DataConfig, DataFeatureProfile, Model,
                                         Project, Scan, ScanStatus, ScanType, Segment, Snapshot, User)
from quor_lumbrel.core.issues import IssueAggregate, IssueBuilder, SegmentBuilder
from quor_lumbrel.core.pipelines.pipeline import Pipeline
from quor_lumbrel.core.pipelines.step import Step
from quor_lumbrel.core.snapshot_stage import SnapshotStage, SnapshotStatus
import sqlalchemy.exc


def accuracy(): ...


def psi(): ...


class DS:
    all_feature_names = ["a", "d", "k", "a"]
    target_name, prediction_name, has_predictions = "y", "p", True
    date_feature_names, id_feature_names = ["d"], ["k"]

    def __init__(self, name, checksum="c0ffee"):
        self.name, self.id, self.overall_checksum = name, "ds-" + name, checksum
        self.profiled = 0

    def histogram(self, feature_name, bins=15):
        return [[feature_name], [bins]]

    def generate_data_profile(self, group_by=None):
        self.profiled += 1
        return DataProfile(name=self.name, hash=self.overall_checksum,
                           feature_profiles=[FeatureDataProfile(feature="a", distinct_values=3, minimum=0.0, maximum=2.0),
                                             FeatureDataProfile(feature="y", missing_values=1)])


@pytest.fixture
def project(session):
    """A stored project (PostgreSQL checks the references of snapshot rows)."""
    created = N(id=None, name="p", _selection_criteria=None, run_validated=False)
    handle_event(Events.PROJECT_CREATED, created)
    return created


def snapshot(project, dataset, comparison=None, model=None, features=("a", "b", "c"), profiles=False):
    return N(id=None, name="s", dataset=dataset, comparison_dataset=comparison, model=model, project=project,
             stage=SnapshotStage.PRE_PRODUCTION, status=SnapshotStatus.INITIAL, significant_features=list(features),
             pipeline_id=None, run_id=None, generate_data_profiles=profiles)


def counts(session, *tables):
    return [session.query(t).count() for t in tables]


# ---- projects, datasets, permissions ---------------------------------------------

def test_project_lifecycle_and_kpis(session, seen):
    project = N(id=None, name="p", _selection_criteria="x > 1", run_validated=False)
    handle_event(Events.PROJECT_CREATED, project)
    row = session.get(Project, project.id)
    assert row.owner.username == "demo" and [e for e, *_ in seen] == [Events.DB_RECORD_CREATED, Events.PROJECT_CREATED]
    project.name, project._selection_criteria = "q", None
    handle_event(Events.PROJECT_UPDATED, project)
    handle_event(Events.PROJECT_KPIS_UPDATED, project, {"accuracy": 0.9})
    session.expire_all()
    row = session.get(Project, project.id)
    # the KPIs are stored, not only set on the record object
    assert (row.name, row.selection_criteria, row.kpis) == ("q", None, {"accuracy": 0.9})


def test_permissions(session):
    handle = lambda p: handle_event(Events.VALIDATE_PERMISSIONS_TO_RUN_PIPELINE, p)  # noqa: E731
    no_id = N(id=None, run_validated="kept")
    handle(no_id)
    assert no_id.run_validated == "kept" and session.query(User).count() == 1
    mine = N(id=None, name="mine", _selection_criteria=None, run_validated=False)
    handle_event(Events.PROJECT_CREATED, mine)
    handle(mine)
    assert mine.run_validated is True
    other = User(username="other")
    foreign = Project(name="theirs", owner=other)
    session.add(foreign)
    session.commit()
    project = N(id=foreign.id, run_validated=None)
    handle(project)
    assert project.run_validated == 0
    demo = User.get_current_user(session)
    session.add(Contributor(user_id=demo.id, project_id=foreign.id, read_only=True))
    session.commit()
    handle(project)
    assert project.run_validated == 0
    session.add(Contributor(user_id=demo.id, project_id=foreign.id, read_only=False))
    session.commit()
    handle(project)
    assert project.run_validated == 1


def test_dataset_rows_reused_and_configs_labelled(session, monkeypatch):
    handle_event(Events.DATASET_CREATED, DS(""))
    config = {"dataset": {}}
    monkeypatch.setattr(config_module, "_current_config", [config])
    handle_event(Events.DATASET_CREATED, DS(""))
    assert counts(session, Data, DataConfig) == [1, 2]
    row = session.query(Data).one()
    assert row.name == "ds-" and row.config.config_details == {"dataset": {"label": "y"}}
    assert config["dataset"]["label"] == "y"


# ---- snapshots and chart summaries ---------------------------------------------------

def test_snapshot_rows_shared_and_summaries_stored_once(session, seen, project):
    a = snapshot(project, DS(""), DS("other"), N(NAME="RF", model_label="RF_1"))
    b = snapshot(project, DS(""), DS("other"), N(NAME="RF", model_label="RF_1"))
    handle_event(Events.SNAPSHOT_CREATED, a)
    handle_event(Events.SNAPSHOT_CREATED, b)
    row = session.get(Snapshot, a.id)
    assert (row.data.name, row.comparison_data.name, row.model.label, row.project_id) == ("ds-", "other", "RF_1", project.id)
    assert counts(session, Data, Model, Snapshot, ChartSubmission, DataFeatureProfile) == [2, 1, 2, 1, 0]
    summary = session.query(ChartSubmission).one().summary
    assert list(summary) == ["a", "y", "p"] and summary["a"] == [["a"], [15]]
    assert [e for e, *_ in seen].count(Events.SUMMARY_CREATED) == 4 and seen[-1][0] is Events.SNAPSHOT_CREATED
    bare = snapshot(project, DS("bare", "beef"), features=())
    handle_event(Events.SNAPSHOT_CREATED, bare)
    row = session.get(Snapshot, bare.id)
    assert (row.comparison_data_id, row.model_id, row.significant_features, row.stage) == (
        None, None, [], SnapshotStage.PRE_PRODUCTION)


def test_snapshot_of_the_same_data_twice_keeps_one_data_row(session, project):
    for _ in range(3):
        s = snapshot(project, DS("same"), DS("same"))
        handle_event(Events.SNAPSHOT_CREATED, s)
        assert s.id is not None
    assert counts(session, Data, Snapshot) == [1, 3]
    row = session.get(Snapshot, s.id)
    assert row.data is row.comparison_data


def test_data_profiles_when_asked(session, seen, project):
    base, comparison = DS("base"), DS("copy")
    handle_event(Events.SNAPSHOT_CREATED, snapshot(project, base, comparison, profiles=True))
    rows = session.query(DataFeatureProfile).order_by(DataFeatureProfile.id).all()
    assert [(r.hash, r.feature, r.type, r.distinct_values, r.num_missing_values) for r in rows] == [
        ("c0ffee", "a", 2, 3, 0), ("c0ffee", "y", 2, 0, 1)]
    assert rows[1].minimum_value is None or math.isnan(rows[1].minimum_value)
    assert (base.profiled, comparison.profiled) == (1, 0)
    assert [e for e, *_ in seen].count(Events.DATA_PROFILE_CREATED) == 2


def test_failed_handler_leaves_nothing_pending(session, project):
    # a model label the database cannot store fails the flush, after the data row was built
    bad = snapshot(project, DS("bad", "1"), model=N(NAME="RF", model_label=object()))
    with pytest.raises(sqlalchemy.exc.ProgrammingError):
        H.store_created_snapshot(bad)
    assert bad.id is None
    session.commit()  # a later commit on the same session writes nothing of the failed call
    assert counts(session, Data, Snapshot) == [0, 0]
    good = snapshot(project, DS("good", "2"))
    H.store_created_snapshot(good)
    assert counts(session, Data, Snapshot) == [1, 1]


def test_duplicate_summaries_do_not_block_later_snapshots(session, project):
    for summary in ({"x": 1}, {"x": 2}):
        session.add(ChartSubmission(hash="c0ffee", summary=summary))
    session.commit()
    handle_event(Events.SNAPSHOT_CREATED, snapshot(project, DS("later")))
    assert session.query(ChartSubmission).count() == 2


# ---- scans ---------------------------------------------------------------------------

class Finds(Step):
    def __init__(self, rule="all"):
        self.rule = rule

    def execute(self, log, p):
        mask = np.array([1, 1, 0, 0], bool)
        top = p.add_segment(SegmentBuilder().add_name(0).add_business_rule("all").add_raw_business_rule("")
                            .add_mask(np.ones(4, bool)).add_total_number_of_samples(4).add_tag({"accuracy"}).build())
        child = p.add_segment(SegmentBuilder().add_name(1).add_business_rule("`a` <= 1.0").add_raw_business_rule("`a` <= 1.0")
                              .add_parent_business_rule("").add_mask(mask).add_total_number_of_samples(4).build())
        p.add_issue(IssueBuilder().add_issue_name("acc_low").add_segment(child).add_threshold((0.5, 1.0))
                    .add_metric(accuracy, 0.4).build())
        agg = IssueAggregate(name="acc_low", features={"a", "b"}, metric=accuracy, measure=psi)
        p.add_aggregate_issue(agg)
        p.store.metrics = {"rows": 4.0}
        p.store.computed_metrics = {p.name: [{"accuracy": 0.4}]}
        p.store.protected_metrics = {p.name: [{"eo": ("privileged", 0.7, "unprivileged", 0.5)}]}


class Raises(Step):
    def execute(self, log, p):
        raise ValueError("step failed")


@pytest.fixture
def snap(project):
    stored_snapshot = snapshot(project, DS("scanned", "5ca9"))
    handle_event(Events.SNAPSHOT_CREATED, stored_snapshot)
    return stored_snapshot


def start(snap, kind="ACCURACY METRICS RCA"):
    ref = {}
    handle_event(Events.SCAN_STARTED, snap, ref, N(value=kind))
    return ref["scan"]


def stored(session, record):
    session.expire_all()
    return session.get(Scan, record.id)


def test_pipeline_scan_lands_in_the_database(session, snap, seen, monkeypatch):
    record = start(snap)
    assert (record.name, record.status) == ("Scan 1", ScanStatus.STARTED)
    pipeline = Pipeline(name="acc", steps=[Finds()])
    pipeline.run()
    handle_event(Events.SCAN_FINISHED, snap, record, [pipeline], "scan_accuracy_metrics_rca")
    row = stored(session, record)
    assert (row.status, row.type.name, row.config.config) == (ScanStatus.COMPLETED, "ACCURACY METRICS RCA", None)
    assert row.end_time is not None
    by_name = {s.name: s for s in row.segments}
    assert [(s.name, s.business_rule, s.volume, s.volume_percent_total, s.metric_tag) for s in row.segments] == [
        ("0", "all", 4, 1.0, ":accuracy:"), ("1", "`a` <= 1.0", 2, 0.5, "::")]
    assert by_name["1"].parent is by_name["0"] and by_name["0"].parent is None
    (issue,) = row.issues
    assert (issue.issue, issue.metric, issue.metric_value, issue.measure, issue.segment.name) == (
        "acc_low", "accuracy", 0.4, "", "1")
    (agg,) = row.issuesaggregate
    assert (agg.feature_count, agg.metric, agg.measure, sorted(agg.params)) == (2, "accuracy", "psi", ["a", "b"])
    assert [(m.name, m.value, m.privileged, m.unprivileged) for m in row.metrics] == [
        ("rows", 4.0, None, None), ("accuracy", 0.4, None, None), ("eo", None, 0.7, 0.5)]
    assert [e for e, *_ in seen] == [Events.DB_RECORD_CREATED, Events.SCAN_STARTED, Events.DB_RECORD_CREATED,
                                     Events.SCAN_FINISHED]
    second = start(snap, "DATA ISSUES")
    monkeypatch.setattr(config_module, "_current_config", [{"k": 1}])
    handle_event(Events.SCAN_FINISHED, snap, second, [pipeline, Pipeline(name="idle", steps=[Finds()])])
    row = stored(session, second)
    assert (row.name, row.status, row.config.config, len(row.segments)) == ("Scan 2", ScanStatus.FAILED, {"k": 1}, 2)
    assert session.query(ScanType).count() == 2


class ChildFirst(Step):
    # a search of many trees may list a segment before the one it hangs under
    def execute(self, log, p):
        rows, last = 1200, None  # more than one statement's worth
        for k in range(rows):
            last = p.add_segment(SegmentBuilder().add_name(k + 1).add_business_rule(f"`a` <= {k}").add_raw_business_rule(f"`a` <= {k}")
                          .add_parent_business_rule("" if k == 0 else f"`a` <= {k - 1}").add_mask(np.ones(4, bool))
                          .add_total_number_of_samples(4).build())
        p.add_segment(SegmentBuilder().add_name(0).add_business_rule("all").add_raw_business_rule("")
                      .add_mask(np.ones(4, bool)).add_total_number_of_samples(4).build())
        p.add_issue(IssueBuilder().add_issue_name("low").add_segment(last).add_threshold((0.5, 1.0))
                    .add_metric(accuracy, 0.4).build())


def test_segments_listed_before_their_parents_are_stored_under_them(session, snap):
    record = start(snap)
    pipeline = Pipeline(name="acc", steps=[ChildFirst()])
    pipeline.run()
    handle_event(Events.SCAN_FINISHED, snap, record, [pipeline], "scan_accuracy_metrics_rca")
    row = stored(session, record)
    parents = {s.name: s.parent.name if s.parent else None for s in row.segments}
    assert parents == {"0": None, **{str(k + 1): str(k) for k in range(1200)}}
    (issue,) = row.issues
    assert issue.segment.business_rule == "`a` <= 1199" and session.query(Segment).count() == 1201


def test_scan_whose_pipeline_raises_is_recorded_failed(session, snap):
    record = start(snap)
    pipeline = Pipeline(name="bad", steps=[Finds(), Raises()])
    with pytest.raises(ValueError, match="step failed"):
        try:
            pipeline.run()
        except Exception:
            H.scan_failed(snap, record)
            raise
    row = stored(session, record)
    assert row.status == ScanStatus.FAILED and row.end_time is not None and row.segments == []


def test_finishing_handler_error_rolls_back_and_fails_the_scan(session, snap):
    record = start(snap)
    pipeline = Pipeline(name="p", steps=[Finds()])
    pipeline.run()
    pipeline.store.computed_metrics = {"p": [{"accuracy": 1}]}  # an int is refused by the metric builder
    with pytest.raises(ValueError, match="unknown value: 1"):
        handle_event(Events.SCAN_FINISHED, snap, record, [pipeline], "scan")
    session.commit()
    row = stored(session, record)
    assert row.status == ScanStatus.FAILED and row.segments == [] and row.metrics == []
    assert session.query(Segment).count() == 0


@pytest.mark.parametrize("fails", [False, True])
@pytest.mark.parametrize("collecting", [True, False])
def test_storing_a_scan_leaves_the_cycle_collector_as_it_was(session, snap, collecting, fails):
    # the collector is held off while the records are written, and only set going again if it was
    import gc

    record = start(snap)
    pipeline = Pipeline(name="p", steps=[Finds()])
    pipeline.run()
    if fails:
        pipeline.store.computed_metrics = {"p": [{"accuracy": 1}]}
    was = gc.isenabled()
    (gc.enable if collecting else gc.disable)()
    try:
        if fails:
            with pytest.raises(ValueError):
                handle_event(Events.SCAN_FINISHED, snap, record, [pipeline], "scan")
        else:
            handle_event(Events.SCAN_FINISHED, snap, record, [pipeline], "scan")
        assert gc.isenabled() is collecting
    finally:
        (gc.enable if was else gc.disable)()
    expected = ScanStatus.FAILED if fails else ScanStatus.COMPLETED
    assert stored(session, record).status == expected


def test_a_configuration_json_cannot_hold_fails_the_scan_without_its_values_in_the_error(session, snap, monkeypatch):
    import pandas as pd
    record = start(snap)
    pipeline = Pipeline(name="p", steps=[Finds()])
    pipeline.run()
    secret = pd.DataFrame({"token": ["s3cr3t-value"], "score": [271828.5]})
    monkeypatch.setattr(config_module, "_current_config", [{"k": secret}])
    # SQLite's driver reports it inside the statement's error, PostgreSQL's as it is
    with pytest.raises((sqlalchemy.exc.StatementError, TypeError)) as failed:
        handle_event(Events.SCAN_FINISHED, snap, record, [pipeline])
    assert "not JSON serializable" in str(failed.value)
    assert "s3cr3t-value" not in str(failed.value) and "271828" not in str(failed.value)
    session.rollback()
    assert stored(session, record).status == ScanStatus.FAILED


def test_class_scan_result(session, snap):
    record = start(snap, "DRIFT METRICS")
    seg = SegmentBuilder().add_name("s").add_business_rule("r").add_mask(np.ones(2, bool)).build()
    issue = IssueBuilder().add_issue_name("drift").add_segment("s").add_measure(psi, 0.3).add_feature_name("a").build()
    result = N(segments=[seg], issues=[issue], aggregate_issues=[IssueAggregate(name="drift")], metrics={"a": 0.5})
    handle_event(Events.SCAN_EXECUTION_FINISHED, snap, record, result, None)
    row = stored(session, record)
    # the table stores a class scan that got its end time as completed
    assert row.end_time is not None and row.status == ScanStatus.COMPLETED
    assert [(m.name, m.value) for m in row.metrics] == [("a", 0.5)]
    assert row.segments[0].parent is None and row.issues[0].segment.name == "s" and row.issues[0].measure == "psi"


# ---- record builders -------------------------------------------------------------------

def test_record_builders():
    seg = SegmentBuilder().add_name(5).add_business_rule("r").add_tag({"t"}).add_mask(np.array([1, 0], bool)).build()
    rec = H.create_segment_record(seg)
    assert (rec.name, rec.metric_tag, rec.volume, rec.volume_percent_total) == ("5", ":t:", 1, 0.5)
    other = H.create_segment_record(seg)
    issue = (IssueBuilder().add_issue_name("i").add_segment(5).add_feature_name("").add_threshold((0.1, 0.9)).build())
    built = H.create_issue_record([rec, other], issue)
    assert (built.segment, built.feature, built.value, built.measure, built.metric) == (rec, "", "", "", "")
    assert math.isnan(built.measure_value) and (built.lower_threshold, built.upper_threshold) == (0.1, 0.9)
    assert H.create_issue_record([rec], IssueBuilder().add_issue_name("j").build()).segment is None
    assert H.create_metric_record({"a": np.float64(0.9), "b": 1.0}).value == 0.9
    for bad, shown in ((1, "1"), (np.float32(1), repr(np.float32(1))), ((1, 2, 3), "(1, 2, 3)"), ("x", "'x'")):
        with pytest.raises(ValueError, match=r"^Metric a has unknown value: " + __import__("re").escape(shown)):
            H.create_metric_record({"a": bad})
    with pytest.raises(ValueError, match=r"^Empty Metric: \{\}$"):
        H.create_metric_record({})
    assert (H.metric_name(None), H.metric_name(""), H.metric_name("x"), H.metric_name(psi)) == ("", "", "x", "psi")
    p = Pipeline(name="m")
    assert H.get_metric_from_pipeline(None, "computed") == [] and H.get_metric_from_pipeline(p, "diff") == []
    p.store.diff_metrics = {"m": [{"d": 0.1}], "other": []}
    assert H.get_metric_from_pipeline(p, "diff") is H.get_metric_from_pipeline(p, "diff")


@pytest.mark.parametrize("bound, stored", [
    (0.25, 0.25), (np.float32(0.5), 0.5), (3, 3.0), ("1.5", 1.5), (None, None),
    (pd.Timestamp("2022-01-01"), None), (pd.Timestamp("2022-01-01", tz="UTC"), None), (pd.NaT, None),
    (np.datetime64("2022-01-01"), None), (np.datetime64("NaT", "ns"), None), (datetime.date(2022, 1, 1), None),
    (pd.Timedelta(days=1), None), (np.timedelta64(1, "D"), None), ("2022-01-01", None), ("", None),
], ids=repr)
def test_issue_and_aggregate_rows_store_a_bound_that_is_no_number_as_none(bound, stored):
    """The expectation of a time column profiled as continuous carries its earliest and latest times."""
    issue = IssueBuilder().add_issue_name("i").add_segment("all").add_threshold((bound, bound)).build()
    aggregate = IssueAggregate(name="i", features={"d"}, threshold=(bound, bound))
    for row in (H.create_issue_record([], issue), H.create_issueaggregate_record(aggregate)):
        assert (row.lower_threshold, row.upper_threshold) == (stored, stored)
        assert stored is None or type(row.lower_threshold) is float


@pytest.mark.parametrize("value, stored", [
    (0.25, 0.25), (np.float64(np.inf), np.inf), (-np.inf, -np.inf), (np.int64(3), 3), (7, 7), (None, None),
    (pd.NA, None), (pd.NaT, None),
], ids=repr)
def test_an_issue_row_stores_a_value_as_it_is_and_pandas_missing_values_as_none(value, stored):
    issue = IssueBuilder().add_issue_name("i").add_segment("all").add_metric("m", value).add_measure(psi, value).build()
    row = H.create_issue_record([], issue)
    for got in (row.metric_value, row.measure_value):
        assert got is None if stored is None else (got == stored and got is value)


def test_an_issue_row_keeps_a_nan_as_nan():
    issue = IssueBuilder().add_issue_name("i").add_segment("all").add_metric("m", math.nan).build()
    assert math.isnan(H.create_issue_record([], issue).metric_value)


def test_snapshot_without_dataset_only_warns(caplog):
    empty = N(dataset=None, comparison_dataset=None, generate_data_profiles=True)
    H.record_distributions(empty)
    H.record_dataprofile(empty)
    H.record_dataprofile(N(generate_data_profiles=False))  # nothing read when profiles are not asked for
    assert [r.levelname for r in caplog.records] == ["WARNING", "WARNING"]
    assert caplog.records[1].getMessage() == "Snapshot has no base dataset"
