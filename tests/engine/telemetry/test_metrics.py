"""Telemetry event record."""
import datetime as dt
import json
import uuid

import pytest

from quor_lumbrel.engine.db.models import TelemetryEvent
from quor_lumbrel.engine.telemetry import Event, Metric

USER = uuid.UUID("6f1c9a52-0d5e-4a8b-9c3e-7b2a1f0e9d84")
SESSION = uuid.UUID("0a0b0c0d-0e0f-4000-8000-000000000001")
NOON = dt.datetime(2024, 1, 1, 12, 0, 0, tzinfo=dt.UTC)


def make(**kw):
    fields = dict(event_type="test", label="z_score", user_id=USER, session_id=SESSION, timestamp=NOON,
                  quor_token="tok")
    fields.update(kw)
    return Event(**fields)


def test_is_a_mutable_value_record():
    e = make()
    assert isinstance(e, Metric)
    assert e == make() and e != make(label="other")
    with pytest.raises(TypeError):
        hash(e)
    e.label = "changed"
    assert e.label == "changed"
    assert repr(make()).startswith("Event(event_type='test', label='z_score', user_id=UUID(")
    assert Event("a", "b", USER, SESSION, NOON, None).quor_token is None  # nothing validated


@pytest.mark.parametrize("when, text", [
    (NOON, "2024-01-01T12:00:00+00:00"),
    (NOON.replace(microsecond=5), "2024-01-01T12:00:00.000005+00:00"),
])
def test_dashboard_form(when, text):
    out = make(timestamp=when).to_json_dict()
    assert list(out) == ["userIndentifier", "timestamp", "sessionID", "accessToken", "eventType", "label"]
    assert out == {"userIndentifier": str(USER), "timestamp": text, "sessionID": str(SESSION),
                   "accessToken": "tok", "eventType": "test", "label": "z_score"}


def test_json_text_and_null_token():
    e = make(quor_token=None, label="é")
    assert e.to_json() == json.dumps(e.to_json_dict())
    assert '"accessToken": null' in e.to_json() and "\\u00e9" in e.to_json()
    assert make(quor_token="").to_json_dict()["accessToken"] == ""


def test_to_dict_keeps_values_unconverted():
    out = make().to_dict()
    assert list(out) == ["event_type", "label", "user_id", "session_id", "timestamp", "quor_token"]
    assert out["user_id"] == USER and out["timestamp"] == NOON


def test_cache_row_holds_raw_ids():
    row = make(quor_token=None).to_model()
    assert isinstance(row, TelemetryEvent)
    assert (uuid.UUID(bytes=row.user_id), uuid.UUID(bytes=row.session_id)) == (USER, SESSION)
    assert (row.timestamp, row.event_type, row.label, row.quor_token) == (NOON, "test", "z_score", None)
