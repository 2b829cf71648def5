"""Telemetry client against a local dashboard stand-in and a real engine store.

Each scenario runs in a fresh process: the engine store and the login default of
the dashboard client are process-wide. The scenario prints one JSON document.
"""
import json
import os
import sqlite3
import textwrap

import pytest

TOKEN = "tok-secret-123"

PRELUDE = """
import json, logging, uuid, io
lines = []
class Keep(logging.Handler):
    def emit(self, record):
        lines.append((record.name, record.levelname, record.getMessage()))
root = logging.getLogger()
root.setLevel(logging.DEBUG)
root.addHandler(Keep())
from quor_lumbrel.engine.telemetry import Telemetry, get_anonymous_user_id
from quor_lumbrel.engine.client.http_client import send_user_telemetry_to_dashboard
t = Telemetry(quor_token=%r, session_id=uuid.uuid4(), user_id=get_anonymous_user_id())
def client_lines():
    return [m for n, _, m in lines if n == "quor_lumbrel.engine.telemetry.telemetry"]
def cached():
    return len(t.select_all())
def finish(**res):
    res["log"] = [" ".join(line) for line in lines]
    print(json.dumps(res))
""" % TOKEN


@pytest.fixture
def scenario(run_fresh, user_dirs, account_env):
    def run(body, url):
        env = dict(user_dirs, QUOR_DASHBOARD_URL=url, QUOR_ANONYMOUS_ID_KEY="k3y-of-twenty-one-chr", **account_env)
        proc = run_fresh(PRELUDE + textwrap.dedent(body), env=env)
        out = json.loads(proc.stdout.strip().splitlines()[-1])
        # no secret in any log line of any logger, nor on standard error
        logged = "\n".join(out.pop("log")) + proc.stderr
        for secret in (TOKEN, account_env["QUOR_DASHBOARD_PASSWORD"], "session-key-one", "session-key-two"):
            assert secret not in logged
        return out
    return run


def db_file(user_dirs):
    return os.path.join(user_dirs["XDG_DATA_HOME"], "quor_lumbrel", "quor_lumbrel_engine.db")


def test_unreachable_then_resent_at_next_start(scenario, dashboard, closed_port, user_dirs):
    out = scenario("""
        t.event("scan", "")
        t.event("test", "z_score")
        rows = t.select_all()
        finish(**{"rows": [r.to_json() for r in rows], "key": t._session_key, "lines": client_lines()})
    """, f"http://127.0.0.1:{closed_port}")
    assert len(out["rows"]) == 2 and out["key"] is None
    row = out["rows"][0]
    assert list(row) == ["userIndentifier", "sessionID", "eventType", "label", "timestamp", "accessToken"]
    assert (row["eventType"], row["label"], row["accessToken"]) == ("scan", "", TOKEN)
    assert "+" not in row["timestamp"] and len(row["userIndentifier"]) <= 20
    assert out["lines"].count("Logging into telemetry dashboard.") == 2  # the login is tried again per event
    # the token is a credential: the cache table keeps it encrypted
    with open(db_file(user_dirs), "rb") as f:
        assert TOKEN.encode() not in f.read()

    out = scenario("""
        rows = t.select_all()
        key = t.get_session_key()
        send_user_telemetry_to_dashboard([r.to_json() for r in rows], key)
        t.delete_all()
        finish(**{"left": t.select_all()})
    """, dashboard.url)
    assert out == {"left": []}
    assert dashboard.paths() == ["/api/login", "/api/activities"]
    _, auth, sent = dashboard.seen[1]
    assert auth == "Bearer session-key-one"
    assert [(a["eventType"], a["accessToken"]) for a in sent] == [("scan", TOKEN), ("test", TOKEN)]


def test_live_events_share_one_login(scenario, dashboard):
    out = scenario("""
        t.event("scan", "")
        t.event("test", "a")
        finish(**{"cached": cached(), "lines": client_lines()})
    """, dashboard.url)
    assert out["cached"] == 0
    assert dashboard.paths() == ["/api/login", "/api/activities", "/api/activities"]
    body = dashboard.seen[1][2]
    assert list(body) == ["userIndentifier", "timestamp", "sessionID", "accessToken", "eventType", "label"]
    assert body["timestamp"].endswith("+00:00") and len(body["userIndentifier"]) == 36
    assert out["lines"][:3] == ["Logging into telemetry dashboard.", "Obtained Session Key", '{\'status\': \'ok\'}']
    assert out["lines"][3] == "Telemetry event successfully sent to dashboard."


def test_rejected_key_is_renewed_once(scenario, dashboard):
    dashboard.script("/api/login", (200, {"accessToken": "session-key-one"}), (200, {"accessToken": "session-key-two"}))
    dashboard.script("/api/activities", (401, {}))
    out = scenario("""
        t.event("scan", "")
        t.event("scan", "again")
        finish(**{"cached": cached(), "key": t._session_key, "lines": client_lines()})
    """, dashboard.url)
    assert out["cached"] == 0 and out["key"] == "session-key-two"
    assert dashboard.paths() == ["/api/login", "/api/activities", "/api/login", "/api/activities", "/api/activities"]
    assert [auth for _, auth, _ in dashboard.seen if auth] == ["Bearer session-key-one", "Bearer session-key-two", "Bearer session-key-two"]
    assert "Access key not authorized. Obtaining new session key" in out["lines"]


def test_second_rejection_caches_without_third_send(scenario, dashboard):
    dashboard.script("/api/activities", (401, {}), (401, {}))
    out = scenario("""
        t.event("scan", "")
        finish(**{"cached": cached()})
    """, dashboard.url)
    assert out["cached"] == 1
    assert dashboard.paths().count("/api/activities") == 2


def test_server_error_caches_and_keeps_the_key(scenario, dashboard):
    dashboard.script("/api/activities", (200, {}), (500, {}), (200, {}))
    out = scenario("""
        t.event("scan", "1"); t.event("scan", "2"); t.event("scan", "3")
        finish(**{"cached": [r.label for r in t.select_all()], "key": t._session_key})
    """, dashboard.url)
    assert out == {"cached": ["2"], "key": "session-key-one"}
    assert dashboard.paths().count("/api/login") == 1


@pytest.mark.parametrize("reply, cached_count", [
    ((201, {}), 0),
    ((200, b"accepted"), 0),  # accepted, even though the reply is not JSON: not cached to be sent twice
    ((200, b""), 0),
])
def test_accepted_replies_are_not_cached(scenario, dashboard, reply, cached_count):
    dashboard.script("/api/activities", reply)
    out = scenario("""
        t.event("scan", "")
        finish(**{"cached": cached(), "lines": client_lines()})
    """, dashboard.url)
    assert out["cached"] == cached_count
    assert out["lines"][-1] == "Telemetry event successfully sent to dashboard."


def test_login_without_key_caches_and_retries(scenario, dashboard):
    dashboard.script("/api/login", (500, {}), (500, {}), (500, {}))
    out = scenario("""
        t.event("scan", "")
        keys = [t.get_session_key(), t.get_session_key()]
        finish(**{"cached": cached(), "keys": keys, "lines": client_lines()})
    """, dashboard.url)
    assert out["cached"] == 1 and out["keys"] == [None, None]
    assert dashboard.paths() == ["/api/login"] * 3
    assert "Unable to get valid telemetry key. Caching telemetry event." in out["lines"]


def test_session_key_is_obtained_once(scenario, dashboard):
    out = scenario("""
        finish(keys=[t.get_session_key(), t.get_session_key()])
    """, dashboard.url)
    assert out == {"keys": ["session-key-one", "session-key-one"]}
    assert dashboard.paths() == ["/api/login"]


def test_unwritable_cache_keeps_event_in_memory(scenario, closed_port):
    out = scenario("""
        from sqlalchemy import text
        import quor_lumbrel.engine.db.db as db
        s = db.get_session()
        s.execute(text("DROP TABLE telemetry_event")); s.commit()
        t.event("scan", "")
        finish(**{"memory": [e.event_type for e in t.metrics], "select": t.select_all()})
    """, f"http://127.0.0.1:{closed_port}")
    assert out == {"memory": ["scan"], "select": None}


def test_memory_list_operations(scenario, closed_port):
    out = scenario("""
        from quor_lumbrel.engine.telemetry import Event
        import datetime as dt
        res = {"fresh": [list(t.metrics), t._session_key]}
        t.save_all(db_session=object())  # empty list: no session is used
        ev = lambda i: Event("scan", str(i), t.user_id, t.session_id, dt.datetime.now(dt.UTC), "x")
        held = t.metrics
        held.extend([ev(1), ev(2)])
        t.flush()
        res["flush"] = [len(held), len(t.metrics)]
        t.metrics.extend([ev(3), ev(3)])
        t.metrics[1].timestamp = t.metrics[0].timestamp  # same key twice: the commit fails
        t.save_all()
        res["failed"] = [len(t.metrics), cached()]
        t.metrics.pop()
        t.save_all()
        res["saved"] = [len(t.metrics), cached()]
        t.delete_all()
        res["deleted"] = cached()
        finish(**res)
    """, f"http://127.0.0.1:{closed_port}")
    assert out == {"fresh": [[], None], "flush": [2, 0], "failed": [2, 0], "saved": [0, 1], "deleted": 0}


def test_constructor_and_interface(run_fresh, user_dirs):
    proc = run_fresh("""
        import inspect, uuid
        from quor_lumbrel.engine.telemetry import BaseTelemetry, Telemetry, __all__
        u, s = uuid.uuid4(), uuid.uuid4()
        t = Telemetry(quor_token="", session_id=s, user_id=u)
        assert t.user_id is u and t.session_id is s and isinstance(t, BaseTelemetry)
        assert (Telemetry.HTTP_OK, Telemetry.HTTP_UNAUTHORISED) == (200, 401)
        try:
            BaseTelemetry()
        except TypeError:
            pass
        else:
            raise AssertionError("abstract")
        print(__all__)
    """, env=user_dirs)
    assert proc.stdout.strip() == "['BaseTelemetry', 'Event', 'Metric', 'Telemetry', 'get_anonymous_user_id']"
