"""Dashboard REST client against a local stand-in of the dashboard."""
import json
import logging

import pytest
import requests

import quor_lumbrel.engine.client as client_pkg
import quor_lumbrel.engine.client.http_client as hc


@pytest.fixture
def account(monkeypatch, account_env):
    for k, v in account_env.items():
        monkeypatch.setenv(k, v)


@pytest.fixture
def at(dashboard, monkeypatch, account):
    monkeypatch.setattr(hc, "DASHBOARD_BASE_URL", dashboard.url)
    return dashboard


def test_constants_and_package():
    assert (hc.HTTP_OK, hc.SUCCESSFUL_RESPONSE_CODES, hc.TIMEOUT) == (200, {200, 201}, 5)
    assert client_pkg.__all__ == ["send_user_telemetry_to_dashboard"]
    assert client_pkg.send_user_telemetry_to_dashboard is hc.send_user_telemetry_to_dashboard


def test_login_sends_account_and_returns_key(at, account_env):
    assert hc.login_to_dashboard(at.url) == "session-key-one"
    path, auth, body = at.seen[0]
    assert (path, auth) == ("/api/login", None)
    assert list(body.items()) == [("email", account_env["QUOR_DASHBOARD_EMAIL"]),
                                  ("password", account_env["QUOR_DASHBOARD_PASSWORD"])]


@pytest.mark.parametrize("reply", [
    (201, {"accessToken": "k1"}),  # only 200 counts for a login
    (200, b""),
    (200, b"<html>not json</html>"),
    (500, {"accessToken": "k1"}),
])
def test_login_without_key(at, reply):
    at.script("/api/login", reply)
    assert hc.login_to_dashboard(at.url) is None


@pytest.mark.parametrize("body, error", [({"token": "x"}, KeyError), ([1], TypeError), ("k", TypeError),
                                         (None, TypeError)])
def test_login_reply_of_wrong_shape(at, body, error):
    at.script("/api/login", (200, body))
    with pytest.raises(error):
        hc.login_to_dashboard(at.url)


def test_login_value_is_returned_whatever_its_type(at):
    at.script("/api/login", (200, {"accessToken": 12}))
    assert hc.login_to_dashboard(at.url) == 12


def test_login_without_settings_logs_and_sends_nothing(dashboard, monkeypatch, caplog, account_env):
    for k in account_env:
        monkeypatch.delenv(k, raising=False)
    with caplog.at_level(logging.WARNING, logger="quor_lumbrel.engine.client.http_client"):
        assert hc.login_to_dashboard(dashboard.url) is None
        assert hc.login_to_dashboard(None) is None
    assert dashboard.seen == []
    assert len(caplog.records) == 2 and all("not configured" in r.getMessage() for r in caplog.records)


def test_unreachable_service_raises_connection_error(account, closed_port, monkeypatch):
    with pytest.raises(requests.ConnectionError):
        hc.login_to_dashboard(f"http://127.0.0.1:{closed_port}")
    monkeypatch.setattr(hc, "DASHBOARD_BASE_URL", f"http://127.0.0.1:{closed_port}")
    with pytest.raises(requests.ConnectionError):
        hc.send_user_telemetry_to_dashboard({"a": 1}, "k1")


@pytest.mark.parametrize("status", [200, 201])
def test_activities_accepted(at, status):
    at.script("/api/activities", (status, {}))
    response = hc.send_user_telemetry_to_dashboard([], "k1")
    assert response.status_code == status
    assert at.seen == [("/api/activities", "Bearer k1", [])]


@pytest.mark.parametrize("status", [401, 500, 202])
def test_activities_rejected_raise_http_error_carrying_the_reply(at, status):
    at.script("/api/activities", (status, {}))
    with pytest.raises(requests.HTTPError) as info:
        hc.send_user_telemetry_to_dashboard({"eventType": "scan"}, "k1")
    assert info.value.args[0].status_code == status
    assert info.value.response is info.value.args[0]


def test_daemon_error_reply_is_returned_whatever_its_status(at):
    at.script("/api/daemon_errors", (500, {}))
    err = {"userId": "u", "sessionId": "s", "errorMessage": "boom", "eventType": "scan", "label": "x"}
    assert hc.send_error_to_dashboard(err, "k9").status_code == 500
    assert at.seen == [("/api/daemon_errors", "Bearer k9", err)]


def test_posts_without_address_are_refused(monkeypatch):
    monkeypatch.setattr(hc, "DASHBOARD_BASE_URL", None)
    with pytest.raises(requests.exceptions.InvalidURL):
        hc.send_user_telemetry_to_dashboard({}, "k")
    with pytest.raises(requests.exceptions.InvalidURL):
        hc.send_error_to_dashboard({}, "k")


def test_address_from_user_env_file_is_bound_at_load(run_fresh, user_dirs, dashboard, account_env):
    """The settings come from the per-user .env; the login default stays the address of load time."""
    import os

    folder = os.path.join(user_dirs["XDG_DATA_HOME"], "quor_lumbrel")
    os.makedirs(folder)
    with open(os.path.join(folder, ".env"), "w") as f:
        f.write(f"QUOR_DASHBOARD_URL={dashboard.url}/\n")
        for k, v in account_env.items():
            f.write(f"{k}={v}\n")
    proc = run_fresh(f"""
        import json
        import quor_lumbrel.engine.client.http_client as hc
        base = hc.DASHBOARD_BASE_URL
        hc.DASHBOARD_BASE_URL = "http://127.0.0.1:9"
        key = hc.login_to_dashboard()
        try:
            hc.send_user_telemetry_to_dashboard({{}}, key)
        except Exception as e:
            moved = type(e).__name__
        print(json.dumps([base, key, moved]))
    """, env=user_dirs)
    assert json.loads(proc.stdout) == [dashboard.url, "session-key-one", "ConnectionError"]
    assert dashboard.paths() == ["/api/login"]


@pytest.mark.parametrize("url", ["http://dashboard.example.org", "ftp://127.0.0.1", "not a url"])
def test_plain_http_to_another_host_is_not_used(run_fresh, user_dirs, url):
    proc = run_fresh("""
        import quor_lumbrel.engine.client.http_client as hc
        print(hc.DASHBOARD_BASE_URL)
    """, env=dict(user_dirs, QUOR_DASHBOARD_URL=url))
    assert proc.stdout.strip() == "None"
    assert "QUOR_DASHBOARD_URL must be an https:// address" in proc.stderr
