"""Snapshots, models and datasets of the library database."""
import pytest
import sqlalchemy as sa

from quor_lumbrel.core.db.models import Data, DataConfig, DataFeatureProfile, Model, Snapshot
from quor_lumbrel.core.snapshot_stage import SnapshotStage, SnapshotStatus


def stored(session, **kw):
    row = Snapshot(name="s", **kw)
    session.add(row)
    session.commit()
    return row


def column(session, sql):
    return session.execute(sa.text(sql)).scalar()


def test_snapshot_is_stored_with_its_new_dataset_and_model_rows(session):
    base, other = Data(name="base", hash="h1"), Data(name="cmp", hash="h2")
    row = stored(session, data=base, comparison_data=other, model=Model(architecture="UserModel", label="m"),
                 stage=SnapshotStage.PRE_PRODUCTION, status=SnapshotStatus.INITIAL, pipeline_id="pipe", run_id="run")
    assert len(row.id) == 22 and row.created is not None and row.meta is None
    assert (row.data_id, row.comparison_data_id) == (base.id, other.id) and row.model.label == "m"
    assert session.execute(sa.text("select stage, status from snapshot")).one() == ("PRE_PRODUCTION", "INITIAL")
    session.expire_all()
    assert row.stage is SnapshotStage.PRE_PRODUCTION and row.status is SnapshotStatus.INITIAL
    assert row.__json__() == ("id", "pipeline_id", "run_id", "created", "name", "project_id", "model_id", "data_id",
                              "comparison_data_id", "stage", "status", "significant_features", "meta")


def test_without_model_or_comparison_nothing_is_written_for_them(session):
    row = stored(session, data=Data(name="d", hash="h"))
    assert row.model_id is None and row.comparison_data_id is None and session.query(Model).count() == 0


def test_snapshots_share_one_model_row(session):
    model = Model(architecture="UserModel", label="m")
    stored(session, model=model)
    found = session.query(Model).filter_by(architecture="UserModel", label="m").one_or_none()
    stored(session, model=found)
    stored(session, model=Model(architecture="UserModel", label="other"))
    assert session.query(Model).count() == 2 and session.query(Snapshot).filter_by(model_id=model.id).count() == 2


@pytest.mark.parametrize("given, text, read", [
    ([], "", []),
    (["a", "b", "c"], "a,b,c", ["a", "b", "c"]),
    (("x",), "x", ["x"]),
    ("a,b", "a,b", ["a", "b"]),
    ("", "", []),
    ([1, 2], "1,2", ["1", "2"]),
    (None, None, None),
])
def test_significant_features_are_stored_joined_and_read_back_as_names(session, given, text, read):
    row = stored(session, significant_features=given)
    assert column(session, "select significant_features from snapshot") == text
    session.expire_all()
    assert row.significant_features == read


def test_a_feature_name_holding_the_separator_is_refused_and_the_session_recovers(session):
    session.add(Snapshot(name="bad", significant_features=["a,b", "c"]))
    with pytest.raises(sa.exc.StatementError, match="holds ','"):
        session.commit()
    stored(session, significant_features=["a"])
    assert session.query(Snapshot).count() == 1


def test_a_newer_configuration_detaches_the_older_one(session):
    d = Data(name="d", hash="hh")
    d.config = DataConfig(config_details={"dataset": {"label": "y"}, "v": float("inf")})
    session.add(d)
    session.commit()
    old = d.config
    assert old.data_id == d.id and old.config_details == {"dataset": {"label": "y"}, "v": "inf"}
    d.config = DataConfig(config_details=None)
    session.add(d)
    session.commit()
    assert old.data_id is None and d.config.data_id == d.id and d.config.config_details is None
    assert session.query(DataConfig).count() == 2 and len(d.config.id) == 22


def test_feature_profiles_are_shared_by_checksum(session):
    d, e = Data(name="d", hash="hh"), Data(name="e", hash="hh")
    lone = DataFeatureProfile(hash="nobody", feature="z", type=1)
    fp = DataFeatureProfile(hash="hh", feature="f", type=2, minimum_value=None, maximum_value=3.5)
    session.add_all([d, e, fp, lone])
    session.commit()
    session.expire_all()
    assert [x.feature for x in d.feature_profiles] == ["f"] == [x.feature for x in e.feature_profiles]
    assert sorted(x.name for x in fp.data) == ["d", "e"] and lone.data == []
    assert (fp.num_missing_values, fp.percentage_missing_values, fp.condition, fp.minimum_value) == (0, 0.0, None, None)
    assert fp.created is not None and fp.created.tzinfo is None
