"""The daemon with the telemetry client, the dashboard client and the login store:
a local HTTP server stands in for the dashboard (the shared `dashboard` fixture)."""
import json
import subprocess
import sys
import time

from ..conftest import ide_client


def start(env, tmp_path):
    client = ide_client.DaemonClient(env, cwd=str(tmp_path))
    client.start()
    return client


def test_failures_are_reported_to_the_dashboard(user_home, tmp_path, dashboard):
    env = ide_client.isolated_env(str(user_home), {
        "QUOR_DASHBOARD_URL": dashboard.url, "QUOR_DASHBOARD_EMAIL": "svc@example.org",
        "QUOR_DASHBOARD_PASSWORD": "pw-for-tests-1", "QUOR_TOKEN": "tok"})
    with start(env, tmp_path) as daemon:
        reply = daemon.request({"action": "rca", "test_id": "t1", "path": "/nope.py",
                                "test_config": {"alias": "z_score"}, "rca_config": {}})
        assert reply == [{"type": "rca_failure", "result": {"state": "error", "result": "'/nope.py'",
                                                             "test_id": "t1", "filename": "/nope.py"}}]
        [(_, auth, record)] = dashboard.wait_for("/api/daemon_errors")
        assert auth == "Bearer session-key-one"
        assert list(record) == ["userId", "sessionId", "errorMessage", "eventType", "label"]
        assert record["errorMessage"] == "KeyError: '/nope.py'"
        assert (record["eventType"], record["label"]) == ("rca", "z_score")
        assert record["sessionId"] != record["userId"]
        # A second report reuses the session: one login for the run.
        daemon.request({"action": "rca", "test_id": "t2", "path": "/nope2.py", "test_config": {}, "rca_config": {}})
        reports = dashboard.wait_for("/api/daemon_errors")
        while len(reports) < 2:
            reports = dashboard.wait_for("/api/daemon_errors")
        assert reports[1][2]["sessionId"] == record["sessionId"] and reports[1][2]["label"] is None
        assert dashboard.paths().count("/api/login") == 1
        assert daemon.stop() == 0


def test_an_unreachable_dashboard_does_not_hold_the_daemon(user_home, tmp_path):
    closed = ide_client.free_port()
    env = ide_client.isolated_env(str(user_home), {
        "QUOR_DASHBOARD_URL": f"http://127.0.0.1:{closed}", "QUOR_DASHBOARD_EMAIL": "svc@example.org",
        "QUOR_DASHBOARD_PASSWORD": "pw-for-tests-1"})
    with start(env, tmp_path) as daemon:
        began = time.monotonic()
        for i in range(3):
            [reply] = daemon.request({"action": "rca", "test_id": f"t{i}", "path": "/nope.py",
                                      "test_config": {}, "rca_config": {}})
            assert reply["type"] == "rca_failure"
        assert time.monotonic() - began < 5
        assert daemon.stop() == 0


def store_sign_in(env, record):
    code = ("import sys, json, quor_lumbrel.authenticate as A\n"
            "A.AuthData(**json.loads(sys.argv[1])).store()\nprint(A.STORE)")
    proc = subprocess.run([sys.executable, "-c", code, json.dumps(record)], env=env, capture_output=True,
                          text=True, timeout=120, check=True)
    return proc.stdout.strip()


def test_sign_in_state_and_logout(user_home, tmp_path):
    env = ide_client.isolated_env(str(user_home))
    store = store_sign_in(env, {"accessToken": "at-1", "uid": "u-1", "email": "ada@example.org"})
    user = {"access_token": "at-1", "uid": "u-1", "email": "ada@example.org", "refresh_token": None,
            "display_name": None, "provider_id": None}
    with start(env, tmp_path) as daemon:
        assert daemon.request({"action": "getAuthenticationState"}) == [{"type": "authenticated", "user": user}]
        assert daemon.request({"action": "authenticate"}) == [{"type": "authenticated", "user": user}]
        assert daemon.request({"action": "logout"}) == [{"type": "authenticated", "user": None}]
        assert daemon.request({"action": "getAuthenticationState"}) == [{"type": "authenticated", "user": None}]
        import os
        assert not os.path.exists(store)
        assert daemon.stop() == 0


def test_a_damaged_login_store_reads_as_signed_out(user_home, tmp_path):
    env = ide_client.isolated_env(str(user_home))
    store = store_sign_in(env, {"accessToken": "at-1", "uid": "u-1", "email": "ada@example.org"})
    with open(store, "wb") as f:
        f.write(b"not a login store")
    with start(env, tmp_path) as daemon:
        assert daemon.request({"action": "getAuthenticationState"}) == [{"type": "authenticated", "user": None}]
        assert daemon.request({"action": "ping"}) == []
        assert daemon.stop() == 0


def signin_page_nonce(port):
    import http.client
    import re
    for _ in range(300):
        try:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            conn.request("GET", "/")
            text = conn.getresponse().read().decode()
            conn.close()
            return re.search(r'name="quor-auth-nonce" content="([^"]+)"', text).group(1)
        except OSError:
            time.sleep(0.02)
    raise AssertionError("the sign-in page is not served")


def post_sign_in(record, nonce, port):
    import http.client
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.request("POST", "/auth", json.dumps(record).encode(), {"X-Quor-Auth-Nonce": nonce})
    status = conn.getresponse().status
    conn.close()
    return status


def test_browser_sign_in_is_announced_when_it_arrives(user_home, tmp_path):
    port = ide_client.free_port()
    env = ide_client.isolated_env(str(user_home), {"QUOR_SIGNIN_PORT": str(port)})
    with start(env, tmp_path) as daemon:
        # Two requests wait for the same sign-in: each gets its answer.
        assert daemon.request({"action": "authenticate"}) == []
        assert daemon.request({"action": "authenticate"}) == []
        assert post_sign_in({"accessToken": "at-9", "uid": "u-9", "email": "b@example.org",
                             "displayName": "B"}, signin_page_nonce(port), port) == 200
        user = {"access_token": "at-9", "uid": "u-9", "email": "b@example.org", "refresh_token": None,
                "display_name": "B", "provider_id": None}
        assert daemon.recv(15) == {"type": "authenticated", "user": user}
        assert daemon.recv(5) == {"type": "authenticated", "user": user}
        # The callbacks are gone: idle polls publish nothing more.
        assert not daemon.replies.poll(2500)
        assert daemon.stop() == 0
