import collections
import json
import socket
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest


class Dashboard:
    """A local HTTP server standing in for the dashboard service.

    Replies are scripted per path with `script(path, (status, body), ...)`; a body
    that is not bytes is sent as JSON. Unscripted requests get the default reply.
    Every request is recorded as (path, Authorization header, decoded JSON body).
    """

    DEFAULTS = {
        "/api/login": (200, {"accessToken": "session-key-one"}),
        "/api/activities": (200, {"status": "ok"}),
        "/api/daemon_errors": (200, {"status": "ok"}),
    }

    def __init__(self):
        self.seen = []
        self.replies = collections.defaultdict(collections.deque)
        dashboard = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                raw = self.rfile.read(int(self.headers.get("content-length") or 0))
                dashboard.seen.append((self.path, self.headers.get("Authorization"), json.loads(raw or b"null")))
                queue = dashboard.replies[self.path]
                status, body = queue.popleft() if queue else dashboard.DEFAULTS.get(self.path, (404, b""))
                data = body if isinstance(body, bytes) else json.dumps(body).encode()
                self.send_response(status)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def script(self, path, *replies):
        self.replies[path].extend(replies)

    def paths(self):
        return [p for p, _, _ in self.seen]

    def wait_for(self, path, timeout=20):
        """The requests made to `path` so far, once there is at least one."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = [entry for entry in self.seen if entry[0] == path]
            if found:
                return found
            time.sleep(0.05)
        raise AssertionError(f"nothing posted to {path}: {self.paths()}")


@pytest.fixture
def dashboard():
    d = Dashboard()
    yield d
    d.server.shutdown()
    d.server.server_close()


@pytest.fixture
def closed_port():
    """A loopback port that nothing listens on."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


@pytest.fixture
def account_env():
    """Settings of the dashboard service account."""
    return {"QUOR_DASHBOARD_EMAIL": "service@example.org", "QUOR_DASHBOARD_PASSWORD": "p4ss-w0rd-9876"}
