"""Test-log table."""
import datetime as dt
import math
import uuid

import pytest

from quor_lumbrel.engine.db.models import ModelTestLogs

KEYS = ["run_id", "test_name", "test_params", "test_started", "test_finished", "result", "project", "pipeline"]


def stored(session, **kw):
    row = ModelTestLogs(**kw)
    session.add(row)
    session.commit()
    run_id = row.run_id
    session.expunge_all()
    return session.get(ModelTestLogs, run_id)


def test_round_trip_and_json_form(session):
    row = stored(
        session,
        run_id=uuid.UUID(int=0).bytes,
        test_name="z_score",
        test_params={"col": "a", "t": (1, 2)},
        test_started=dt.datetime(2024, 1, 1, 12, tzinfo=dt.UTC),
        test_finished=dt.datetime(2024, 1, 1, 12, 0, 1, 250),
        result={"segments": [math.nan, math.inf]},
        project=None,
        pipeline=None,
    )
    out = row.to_json()
    assert list(out) == KEYS
    assert out == {
        "run_id": "zzzz",
        "test_name": "z_score",
        "test_params": {"col": "a", "t": [1, 2]},
        "test_started": "2024-01-01T12:00:00",
        "test_finished": "2024-01-01T12:00:01.000250",
        "result": {"segments": ["nan", "inf"]},
        "project": None,
        "pipeline": None,
    }


def test_run_id_without_zero_group_is_twenty_characters(session):
    rid = uuid.UUID("12345678-1234-5678-1234-567812345678")
    row = stored(session, run_id=rid.bytes, test_started=dt.datetime(2024, 1, 1), test_finished=dt.datetime(2024, 1, 1))
    assert len(row.to_json()["run_id"]) == 20


def test_rows_without_run_id_get_fresh_ones(session):
    a = ModelTestLogs(test_name="a")
    b = ModelTestLogs(test_name="b")
    session.add_all([a, b])
    session.commit()
    assert len(a.run_id) == 16 and len(b.run_id) == 16 and a.run_id != b.run_id


def test_json_form_needs_both_times(session):
    row = stored(session, test_name="x", test_started=dt.datetime(2024, 1, 1))
    with pytest.raises(AttributeError):
        row.to_json()


def test_duplicate_run_id_is_refused(session):
    import sqlalchemy.exc

    stored(session, run_id=b"\x01" * 16)
    session.add(ModelTestLogs(run_id=b"\x01" * 16))
    with pytest.raises(sqlalchemy.exc.IntegrityError):
        session.commit()
