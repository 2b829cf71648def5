"""Telemetry-event cache table."""
import datetime as dt
import sqlite3
import uuid

import pytest
import sqlalchemy.exc

from quor_lumbrel.engine.db.models import TelemetryEvent

USER = uuid.UUID("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0")
SESSION = uuid.UUID("00000000-0000-0000-0000-000000000000")
WHEN = dt.datetime(2024, 3, 4, 5, 6, 7, 890, tzinfo=dt.UTC)


def add(session, when=WHEN, token="secret-token"):
    session.add(TelemetryEvent(user_id=USER.bytes, session_id=SESSION.bytes, timestamp=when,
                               event_type="scan", label="", quor_token=token))
    session.commit()


def test_cached_event_reads_back_in_dashboard_form(session):
    add(session)
    session.expunge_all()
    row = session.query(TelemetryEvent).one()
    out = row.to_json()
    assert list(out) == ["userIndentifier", "sessionID", "eventType", "label", "timestamp", "accessToken"]
    assert out["sessionID"] == "zzzz"
    assert len(out["userIndentifier"]) == 20
    import base64
    assert uuid.UUID(bytes=base64.a85decode(out["userIndentifier"])) == USER
    assert out["timestamp"] == "2024-03-04T05:06:07.000890"
    assert (out["eventType"], out["label"], out["accessToken"]) == ("scan", "", "secret-token")


def test_token_is_not_stored_in_clear(session, engine, tmp_path):
    add(session)
    raw = sqlite3.connect(engine.url.database).execute("select quor_token from telemetry_event").fetchone()[0]
    assert "secret-token" not in raw
    assert b"secret-token" not in (tmp_path / "store.db").read_bytes()


def test_null_token_stays_null(session):
    add(session, token=None)
    session.expunge_all()
    assert session.query(TelemetryEvent).one().quor_token is None


def test_same_key_is_refused_other_microsecond_is_kept(session):
    add(session)
    add(session, when=WHEN + dt.timedelta(microseconds=1))
    assert session.query(TelemetryEvent).count() == 2
    session.add(TelemetryEvent(user_id=USER.bytes, session_id=SESSION.bytes, timestamp=WHEN))
    with pytest.raises(sqlalchemy.exc.IntegrityError):
        session.commit()
