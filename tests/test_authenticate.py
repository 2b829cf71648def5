"""Login store and browser sign-in.

The store is tested in this process with a tmp file; the sign-in server runs on
127.0.0.1 at a free port (its port setting) in a fresh process per scenario,
where the test plays the browser with real HTTP requests.
"""
import json
import os
import re
import socket
import stat
import subprocess
import sys
import textwrap

import pytest
from cryptography.fernet import Fernet, InvalidToken
from pydantic import ValidationError

import quor_lumbrel.authenticate as A

RECORD = {"accessToken": "at-SECRET-1", "uid": "u-1", "email": "ada@example.org"}


@pytest.fixture
def store_file(tmp_path, monkeypatch):
    monkeypatch.setenv("QUOR_LOGIN_STORE_KEY", Fernet.generate_key().decode())
    path = tmp_path / "nested" / "folder" / "session"
    monkeypatch.setattr(A, "STORE", str(path))
    return path


# ---- record -------------------------------------------------------------------

def test_record_forms():
    rec = A.AuthData(**RECORD, refreshToken="rt-SECRET", displayName=None, other="ignored")
    assert rec.model_dump() == {"access_token": "at-SECRET-1", "uid": "u-1", "email": "ada@example.org",
                                "refresh_token": "rt-SECRET", "display_name": None, "provider_id": None}
    assert list(json.loads(rec.model_dump_json(by_alias=True))) == [
        "accessToken", "uid", "email", "refreshToken", "displayName", "providerId"]
    # tokens stay out of the text form, so a logged record shows no credential
    assert "SECRET" not in repr(rec) and "SECRET" not in str(rec)


@pytest.mark.parametrize("data, field", [
    ({"access_token": "a", "uid": "u", "email": "e"}, "accessToken"),
    ({**RECORD, "email": 5}, "email"),
    ({**RECORD, "refreshToken": 5}, "refreshToken"),
])
def test_record_refuses(data, field):
    with pytest.raises(ValidationError, match=field):
        A.AuthData(**data)


# ---- store --------------------------------------------------------------------

def test_load_without_file(store_file):
    assert A.AuthData.load() is None
    assert not store_file.parent.exists()


def test_store_and_load_round_trip(store_file):
    rec = A.AuthData(**RECORD)
    rec.store()
    assert A.AuthData.load() == rec
    content = store_file.read_bytes()
    assert re.fullmatch(rb"[A-Za-z0-9_\-]+=*", content)
    for plain in (b"at-SECRET-1", b"ada@example.org", b"accessToken"):
        assert plain not in content
    assert stat.S_IMODE(os.stat(store_file).st_mode) == 0o600
    plain = Fernet(os.environ["QUOR_LOGIN_STORE_KEY"].encode()).decrypt(content)
    assert json.loads(plain) == {**RECORD, "refreshToken": None, "displayName": None, "providerId": None}


def test_store_replaces_the_file_atomically_and_owner_only(store_file):
    A.AuthData(**RECORD).store()
    os.chmod(store_file, 0o644)
    before = os.stat(store_file).st_ino
    with open(store_file, "rb") as reader:
        A.AuthData(**{**RECORD, "uid": "u-2"}).store()
        old = reader.read()  # a reader of the old file still sees all of it
    assert Fernet(os.environ["QUOR_LOGIN_STORE_KEY"].encode()).decrypt(old)
    assert os.stat(store_file).st_ino != before
    assert stat.S_IMODE(os.stat(store_file).st_mode) == 0o600
    assert sorted(os.listdir(store_file.parent)) == ["session"]  # no temporary file left behind
    assert A.AuthData.load().uid == "u-2"


def test_load_with_another_key_fails(store_file, monkeypatch):
    A.AuthData(**RECORD).store()
    monkeypatch.setenv("QUOR_LOGIN_STORE_KEY", Fernet.generate_key().decode())
    with pytest.raises(InvalidToken):
        A.AuthData.load()


def test_load_of_invalid_record_fails(store_file):
    store_file.parent.mkdir(parents=True)
    token = Fernet(os.environ["QUOR_LOGIN_STORE_KEY"].encode()).encrypt(b'{"accessToken": "a", "email": "e"}')
    store_file.write_bytes(token)
    with pytest.raises(ValidationError, match="uid"):
        A.AuthData.load()


def test_generated_key_is_shared_by_processes_starting_together(tmp_path, user_dirs):
    """Without a configured key each user gets one, kept owner-only; processes that start at once agree."""
    code = textwrap.dedent("""
        import os, sys, time
        import quor_lumbrel.authenticate as A
        open(os.environ["GO"] + "-ready-" + sys.argv[1], "w").close()
        while not os.path.exists(os.environ["GO"]): time.sleep(0.002)
        A.AuthData(accessToken="a" + sys.argv[1], uid="u", email="e").store()
        print(A.AuthData.load().access_token[0])
    """)
    go = tmp_path / "go"
    env = dict(os.environ, **user_dirs, GO=str(go))
    env.pop("QUOR_LOGIN_STORE_KEY", None)
    procs = [subprocess.Popen([sys.executable, "-c", code, str(i)], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True) for i in range(6)]
    import time
    deadline = time.time() + 120
    while len(list(tmp_path.glob("go-ready-*"))) < len(procs) and time.time() < deadline:
        if any(p.poll() is not None for p in procs):
            break
        time.sleep(0.01)
    go.touch()  # all of them make their first store together
    outs = [p.communicate(timeout=300) for p in procs]
    assert [p.returncode for p in procs] == [0] * 6, [o[1][-1500:] for o in outs]
    key_file = os.path.join(user_dirs["XDG_DATA_HOME"], "quor_lumbrel", "session.key")
    assert stat.S_IMODE(os.stat(key_file).st_mode) == 0o600
    with open(key_file, "rb") as f:
        Fernet(f.read().strip())
    with open(os.path.join(user_dirs["XDG_DATA_HOME"], "quor_lumbrel", "session"), "rb") as f:
        Fernet(open(key_file, "rb").read().strip()).decrypt(f.read())


# ---- sign-in server -------------------------------------------------------------

BROWSER = r'''
import http.client, json, re, socket, time, webbrowser, logging
opened = []
webbrowser.open = lambda url, new=0, autoraise=True: opened.append([url, new]) or True
import quor_lumbrel.authenticate as A
HOST = "127.0.0.1"; PORT = A.AuthenticationThread.PORT

def wait_listening():
    for _ in range(300):
        try:
            socket.create_connection((HOST, PORT), timeout=0.2).close(); return
        except OSError:
            time.sleep(0.01)
    raise RuntimeError("server not listening")

def request(method, path, body=None, headers=None):
    conn = http.client.HTTPConnection(HOST, PORT, timeout=20)
    conn.request(method, path, body=body, headers=headers or {})
    r = conn.getresponse()
    data = r.read()
    conn.close()
    return [r.status, r.reason, dict(r.getheaders()), data.decode("utf-8", "replace")]

def page():
    status, _, headers, text = request("GET", "/")
    return re.search(r'name="quor-auth-nonce" content="([^"]+)"', text).group(1)

def post(body, nonce=None, extra=None):
    headers = {"X-Quor-Auth-Nonce": nonce if nonce is not None else page()}
    headers.update(extra or {})
    data = body if isinstance(body, bytes) else json.dumps(body).encode()
    return request("POST", "/auth", data, headers)

def raw(lines, body=b"", read_reply=True):
    s = socket.create_connection((HOST, PORT), timeout=20)
    s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode() + body)
    out = b""
    while read_reply:
        chunk = s.recv(65536)
        if not chunk: break
        out += chunk
    s.close()
    return out.decode("latin-1")

def status_of(reply):
    return reply.split("\r\n", 1)[0]
'''


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def browser(run_fresh, user_dirs):
    port = free_port()

    def run(body, check=True, **settings):
        env = dict(user_dirs, QUOR_LOGIN_STORE_KEY=Fernet.generate_key().decode(), QUOR_SIGNIN_PORT=str(port),
                   QUOR_SIGNIN_CONFIG='{"apiKey": "test-api-key", "authDomain": "</script><b>"}')
        env.update(settings)
        proc = run_fresh(BROWSER + textwrap.dedent(body), env=env, check=check)
        return proc

    run.port = port
    run.url = f"http://127.0.0.1:{port}/"
    return run


def last_json(proc):
    return json.loads(proc.stdout.strip().splitlines()[-1])


def test_sign_in_round_trip(browser, user_dirs):
    proc = browser(r'''
        out = {}
        out["first"] = [A.authenticate() is None, A.get_current_user() is None]
        thread = A._authentication_thread
        out["again"] = [A.authenticate() is None, A._authentication_thread is thread]
        out["opened"] = list(opened)
        wait_listening()
        status, reason, headers, text = request("GET", "/")
        out["page"] = [status, headers["Content-Type"], int(headers["Content-length"]) == len(text.encode()),
                       "quor-auth-nonce" in text, "test-api-key" in text, "</script><b>" in text]
        out["not_found"] = [request("GET", p)[0] for p in ("/index.html", "/?x=1", "/auth")]
        out["post_path"] = post(RECORD, extra=None)[0] if False else request("POST", "/auth?x=1", b"{}", {"X-Quor-Auth-Nonce": page()})[0]
        out["other_method"] = request("PUT", "/auth", b"{}")[0]
        out["invalid"] = [post(b"not json")[:2], post(b"\xff\xfe")[:2]]
        for body in ([], None, {"access_token": "a", "uid": "u", "email": "e"}):
            status, reason, _, _ = post(body)
            out.setdefault("bad_data", []).append([status, reason.startswith("Invalid data: ")])
        out["mapping_message"] = post([])[1]
        out["missing_key_names_field"] = "accessToken" in post({"access_token": "a", "uid": "u", "email": "e"})[1]
        out["before"] = A.get_current_user() is None
        status, reason, headers, text = post(RECORD)
        out["ok"] = [status, text, sorted(headers)]
        thread.join(5)
        out["thread_done"] = not thread.is_alive()
        user = A.get_current_user()
        out["user"] = user.model_dump(by_alias=True)
        try:
            socket.create_connection((HOST, PORT), timeout=1).close()
            out["still_listening"] = True
        except OSError:
            out["still_listening"] = False
        with open(A.STORE, "rb") as f:
            content = f.read()
        import os, stat
        out["store"] = [oct(stat.S_IMODE(os.stat(A.STORE).st_mode)), b"at-SECRET-1" in content, b"ada@" in content]
        A.logout()
        out["after_logout"] = [A.get_current_user() is None, os.path.exists(A.STORE)]
        A.logout()  # no file: nothing to do
        out["restart"] = [A.authenticate() is None, A._authentication_thread is not thread, len(opened)]
        wait_listening()
        t0 = time.monotonic()
        A._authentication_thread.stop()
        A._authentication_thread.join(5)
        out["stopped"] = [not A._authentication_thread.is_alive(), time.monotonic() - t0 < 2.5,
                          A.get_current_user() is None]
        print(json.dumps(out))
    '''.replace("RECORD", repr(RECORD)))
    out = last_json(proc)
    assert out["first"] == [True, True]
    assert out["again"] == [True, True]
    assert out["opened"] == [[browser.url, 1]] * 2
    assert out["page"] == [200, "text/html; charset=utf-8", True, True, True, False]
    assert out["not_found"] == [404, 404, 404]
    assert out["post_path"] == 404
    assert out["other_method"] == 501
    assert out["invalid"] == [[400, "Invalid JSON"], [400, "Invalid JSON"]]
    assert out["bad_data"] == [[400, True]] * 3
    assert out["mapping_message"].startswith("Invalid data: ")
    assert out["missing_key_names_field"] is True
    assert out["before"] is True
    assert out["ok"][:2] == [200, "Authenticated."]
    assert out["thread_done"] is True
    assert out["user"] == {**RECORD, "refreshToken": None, "displayName": None, "providerId": None}
    assert out["still_listening"] is False
    assert out["store"] == ["0o600", False, False]
    assert out["after_logout"] == [True, False]
    assert out["restart"] == [True, True, 3]
    assert out["stopped"] == [True, True, True]
    # the server writes no access or error lines, and nothing secret reaches the terminal
    assert proc.stderr == ""
    assert "at-SECRET-1" not in proc.stderr


def test_stored_login_is_returned_without_server(browser):
    proc = browser('''
        A.AuthData(accessToken="a", uid="u", email="e").store()
        A.get_current_user.cache_clear()
        user = A.authenticate()
        print(json.dumps([user.uid, A._authentication_thread is None, opened]))
    ''')
    assert last_json(proc) == ["u", True, []]


def test_length_limits(browser):
    proc = browser(r'''
        wait_listening() if A.authenticate() is None else None
        out = {}
        def post_raw(length_header, body=b"", read=True):
            lines = ["POST /auth HTTP/1.0", "Host: 127.0.0.1:%d" % PORT, "X-Quor-Auth-Nonce: " + page()]
            if length_header is not None:
                lines.append("Content-Length: " + length_header)
            return status_of(raw(lines, body, read))
        out["empty"] = [post_raw(None), post_raw("0"), post_raw("-5"), post_raw("")]
        # refused before any body is sent
        out["too_large"] = post_raw("10001")
        exact = b"[]" + b" " * 9998
        out["exact"] = post(exact)[:2]
        out["exact_reason_is_data"] = post(exact)[1].startswith("Invalid data: ")
        print(json.dumps(out))
        A._authentication_thread.stop()
    ''')
    out = last_json(proc)
    assert out["empty"] == ["HTTP/1.0 400 Empty Payload"] * 4
    assert out["too_large"] == "HTTP/1.0 413 Payload Too Large"
    assert out["exact"][0] == 400 and out["exact_reason_is_data"] is True


def test_forged_posts_are_refused_and_server_keeps_serving(browser):
    proc = browser(r'''
        A.authenticate(); wait_listening()
        out = {}
        out["no_nonce"] = request("POST", "/auth", json.dumps(RECORD).encode(), {})[0]
        out["made_up"] = post(RECORD, nonce="guess")[0]
        n = page()
        out["used_twice"] = [post(b"x", nonce=n)[0], post(RECORD, nonce=n)[0]]
        out["other_origin"] = post(RECORD, extra={"Origin": "https://evil.example"})[0]
        out["rebound_host"] = post(RECORD, extra={"Host": "evil.example:%d" % PORT})[0]
        out["rebound_page"] = request("GET", "/", headers={"Host": "evil.example:%d" % PORT})[0]
        out["nothing_stored"] = A.get_current_user() is None and A._authentication_thread.is_alive()
        out["valid"] = post(RECORD, extra={"Origin": "http://127.0.0.1:%d" % PORT})[:2]
        A._authentication_thread.join(5)
        A.get_current_user.cache_clear()
        out["user"] = A.get_current_user().uid
        print(json.dumps(out))
    '''.replace("RECORD", repr(RECORD)))
    out = last_json(proc)
    assert out["no_nonce"] == out["made_up"] == 403
    assert out["used_twice"] == [400, 403]
    assert out["other_origin"] == 403
    assert out["rebound_host"] == out["rebound_page"] == 400
    assert out["nothing_stored"] is True
    assert out["valid"] == [200, "OK"]
    assert out["user"] == "u-1"


def test_error_text_cannot_add_header_lines(browser):
    proc = browser(r'''
        A.authenticate(); wait_listening()
        body = json.dumps({"accessToken": 1, "uid": "x\r\nSet-Cookie: evil=1", "email": ["\r\nX-Evil: 1"]}).encode()
        lines = ["POST /auth HTTP/1.0", "Host: 127.0.0.1:%d" % PORT, "X-Quor-Auth-Nonce: " + page(),
                 "Content-Length: %d" % len(body)]
        reply = raw(lines, body)
        head = reply.split("\r\n\r\n", 1)[0].split("\r\n")
        print(json.dumps(head))
        A._authentication_thread.stop()
    ''')
    head = last_json(proc)
    assert head[0].startswith("HTTP/1.0 400 Invalid data: ")
    assert all(":" in line and not line.lower().startswith(("set-cookie", "x-evil")) for line in head[1:])


def test_slow_body_is_cut_off(browser):
    proc = browser(r'''
        A.QuorAuthRequestHandler.timeout = 1.0
        A.authenticate(); wait_listening()
        lines = ["POST /auth HTTP/1.0", "Host: 127.0.0.1:%d" % PORT, "X-Quor-Auth-Nonce: " + page(),
                 "Content-Length: 100"]
        t0 = time.monotonic()
        reply = raw(lines, b'{"access')
        print(json.dumps([status_of(reply), time.monotonic() - t0 < 5, A._authentication_thread.is_alive()]))
        A._authentication_thread.stop()
    ''')
    assert last_json(proc) == ["HTTP/1.0 408 Request Timeout", True, True]


def test_port_in_use(browser):
    holder = socket.socket()
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.bind(("127.0.0.1", browser.port))
    holder.listen()
    try:
        proc = browser(r'''
            lines = []
            class Keep(logging.Handler):
                def emit(self, record): lines.append([record.levelname, record.getMessage()])
            logging.getLogger("quor_lumbrel.authenticate").addHandler(Keep())
            first = A.authenticate()
            A._authentication_thread.join(5)
            print(json.dumps([first, A._authentication_thread.is_alive(), lines, opened]))
        ''')
    finally:
        holder.close()
    first, alive, lines, opened = last_json(proc)
    assert first is None and alive is False
    assert ["ERROR", f"Port {browser.port} is already in use. Please close any existing auth servers."] in lines
    assert opened == [[browser.url, 1]]


def test_broken_store_fails_until_logout(browser):
    proc = browser(r'''
        import os
        os.makedirs(os.path.dirname(A.STORE), exist_ok=True)
        with open(A.STORE, "wb") as f: f.write(b"garbage")
        errors = []
        for _ in range(2):
            try:
                A.authenticate()
            except Exception as e:
                errors.append(type(e).__name__)
        A.logout()
        print(json.dumps([errors, A._authentication_thread is None, A.get_current_user()]))
    ''')
    assert last_json(proc) == [["InvalidToken", "InvalidToken"], True, None]


def test_sign_in_without_identity_configuration_says_so(browser):
    proc = browser(r'''
        A.authenticate(); wait_listening()
        text = request("GET", "/")[3]
        A._authentication_thread.stop()
        print(json.dumps(["__QUOR_IDENTITY_CONFIG__" in text, "{}</script>" in text]))
    ''', QUOR_SIGNIN_CONFIG=None)
    assert last_json(proc) == [False, True]
    assert "Sign-in is not configured (QUOR_SIGNIN_CONFIG)" in proc.stderr


@pytest.mark.parametrize("value, port, warned", [
    (None, 6060, False), ("7123", 7123, False), ("http", 6060, True), ("0", 6060, True), ("70000", 6060, True),
])
def test_port_setting(run_fresh, user_dirs, value, port, warned):
    proc = run_fresh("""
        import quor_lumbrel.authenticate as A
        print(A.AuthenticationThread.PORT, A.AuthenticationThread.URL)
    """, env=dict(user_dirs, QUOR_SIGNIN_PORT=value))
    assert proc.stdout.split() == [str(port), f"http://127.0.0.1:{port}/"]
    assert ("QUOR_SIGNIN_PORT is not a port number" in proc.stderr) is warned
