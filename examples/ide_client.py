"""A client that plays the IDE extension: it starts the daemon and talks to it over ZeroMQ.

The daemon binds an XPUB socket for its replies and connects a SUB socket to the
extension's publisher. So the client:

1. binds its own XPUB socket (requests) on a free port of 127.0.0.1,
2. starts the daemon with ``--publish-port P --subscribe-port S``,
3. connects a SUB socket to P once the daemon says it waits for subscribers,
4. waits for the daemon's subscription to reach its XPUB (a PUB socket would drop
   requests sent before that), and for the first ``pong``,
5. then sends requests with ``send_json`` and reads replies under a time-out.

Everything the daemon prints on standard output is collected in ``lines``.
"""
from __future__ import annotations

import argparse
import json
import os
import socket
import subprocess
import sys
import threading
import time

import zmq

DAEMON_MODULE = "quor_lumbrel.engine.daemons.full.daemon"


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def isolated_env(home: str, extra: dict | None = None) -> dict:
    """The current environment with per-user folders under ``home`` and no keys or tokens."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("QUOR_") and not k.endswith("_API_KEY")}
    env.update({
        "HOME": home,
        "XDG_DATA_HOME": os.path.join(home, "data"),
        "XDG_CONFIG_HOME": os.path.join(home, "config"),
        "XDG_CACHE_HOME": os.path.join(home, "cache"),
        "QUOR_DSN": "sqlite:///" + os.path.join(home, "engine.db"),
        "BROWSER": "true",
        "PYTHONUNBUFFERED": "1",
    })
    if env.get("PYTHONPATH"):
        # The daemon may run from another folder: keep the import path meaning the same.
        env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in env["PYTHONPATH"].split(os.pathsep) if p)
    env.update(extra or {})
    return env


class DaemonClient:
    def __init__(self, env: dict, cwd: str | None = None, python: str = sys.executable):
        self.env = env
        self.cwd = cwd
        self.python = python
        self.ctx = zmq.Context()
        self.proc: subprocess.Popen | None = None
        self.lines: list[str] = []
        self.stderr = ""

    # ------------------------------------------------------------ start and stop
    def start(self, timeout: float = 60.0, publish_port: int | None = None) -> dict:
        """Start the daemon, do the handshake and return its first message (the pong).

        The daemon binds its replies on ``publish_port`` (a free port when None)."""
        self.requests = self.ctx.socket(zmq.XPUB)
        self.requests.setsockopt(zmq.LINGER, 0)
        self.subscribe_port = self.requests.bind_to_random_port("tcp://127.0.0.1")
        self.publish_port = free_port() if publish_port is None else publish_port
        self.proc = subprocess.Popen(
            [self.python, "-m", DAEMON_MODULE, "--publish-port", str(self.publish_port),
             "--subscribe-port", str(self.subscribe_port)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=self.env, cwd=self.cwd,
        )
        self.readers = [threading.Thread(target=self._read_stdout, daemon=True),
                        threading.Thread(target=self._read_stderr, daemon=True)]
        for reader in self.readers:
            reader.start()
        self.wait_line(f"Waiting for subscribers to join on port {self.publish_port}", timeout)
        self.replies = self.ctx.socket(zmq.SUB)
        self.replies.setsockopt(zmq.LINGER, 0)
        self.replies.connect(f"tcp://127.0.0.1:{self.publish_port}")
        self.replies.subscribe(b"")
        # The daemon connects its SUB only after our subscription reached it.
        if not self.requests.poll(int(timeout * 1000)):
            raise TimeoutError("the daemon did not subscribe to the requests socket")
        frame = self.requests.recv()
        assert frame == b"\x01", frame
        first = self.recv(timeout)
        self.wait_line("QUOR Grelvane Waiting", timeout)
        return first

    def stop(self, timeout: float = 30.0) -> int:
        """Send ``exit`` and wait for the process to end; returns its exit status."""
        if self.proc is None:
            return 0
        if self.proc.poll() is None:
            try:
                self.send({"action": "exit"})
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode

    def close(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.ctx.destroy(linger=0)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # ------------------------------------------------------------ messages
    def send(self, request) -> None:
        self.requests.send_json(request)

    def send_raw(self, frame: bytes) -> None:
        self.requests.send(frame)

    def recv(self, timeout: float = 30.0) -> dict:
        if not self.replies.poll(int(timeout * 1000)):
            raise TimeoutError(f"no reply within {timeout} s; stdout tail: {self.lines[-10:]}")
        return self.replies.recv_json()

    def recv_until(self, reply_type: str, timeout: float = 60.0) -> list[dict]:
        """Every message up to and including the first of ``reply_type``."""
        deadline = time.monotonic() + timeout
        got = []
        while True:
            msg = self.recv(max(0.01, deadline - time.monotonic()))
            got.append(msg)
            if msg.get("type") == reply_type:
                return got

    def request(self, request, timeout: float = 60.0) -> list[dict]:
        """Send ``request`` and then ``ping``; returns every reply before the pong."""
        self.send(request)
        self.send({"action": "ping"})
        return self.recv_until("pong", timeout)[:-1]

    # ------------------------------------------------------------ standard output
    def _read_stdout(self):
        for line in self.proc.stdout:
            line = line.rstrip("\n")
            self.lines.append(line)

    def _read_stderr(self):
        for line in self.proc.stderr:
            self.stderr += line

    def wait_line(self, text: str, timeout: float = 30.0, since: int = 0) -> str:
        """Waits until a line equal to ``text`` is printed at position ``since`` or later
        (lines printed before the wait began count too)."""
        deadline = time.monotonic() + timeout
        while True:
            if text in self.lines[since:]:
                return text
            if self.proc.poll() is not None:
                # what it printed before it ended, read to the end of its pipes
                for reader in self.readers:
                    reader.join(5)
                output = "\n".join(self.lines[-10:])
                raise RuntimeError(f"daemon ended ({self.proc.returncode}): {output}\n{self.stderr}".rstrip())
            if time.monotonic() >= deadline:
                raise TimeoutError(f"line {text!r} not printed; stdout: {self.lines[-10:]}")
            time.sleep(0.01)

    def lines_since(self, start: int) -> list[str]:
        return self.lines[start:]


# The replies by which a scan fails: the script could not be read or run, or
# its lineage or recommendations could not be made.
SCAN_FAILURES = ("scan_failure", "lineage_failure", "recommendation_failure")


def main(argv: list[str] | None = None) -> int:
    """Start the daemon, scan a script and print its lineage and recommended tests.

    Returns the exit status, which the last line printed says: 0 when the scan
    answered with its lineage and recommendations, 1 (with the failure's text
    on standard error) when the scan failed or the daemon did not start."""
    import tempfile

    parser = argparse.ArgumentParser(description="Scan a script through the daemon, as the IDE extension does.")
    parser.add_argument("script", nargs="?", default=os.path.join(os.path.dirname(__file__), "pipeline_script.py"),
                        help="the script to scan (default: examples/pipeline_script.py)")
    parser.add_argument("--publish-port", type=int, default=None,
                        help="the port the daemon binds for its replies (default: a free one)")
    args = parser.parse_args(argv)
    script = os.path.abspath(args.script)
    failures = []
    with tempfile.TemporaryDirectory() as home, DaemonClient(isolated_env(home)) as client:
        try:
            print("daemon ready:", client.start(publish_port=args.publish_port))
        except (RuntimeError, TimeoutError) as error:
            print(f"the daemon did not start: {error}", file=sys.stderr)
            return job_outcome(1)
        for reply in client.request({"action": "scan", "path": {"file": script,
                                                                 "workspace": os.path.dirname(script)}}):
            if reply["type"] == "df_lineage":
                graph = json.loads(reply["result"])
                print(f"lineage of {reply['filename']}: {len(graph.get('objects', []))} objects,"
                      f" {len(graph.get('edges', []))} edges")
                print(json.dumps(graph, indent=2)[:4000])
                if reply["scan_error"]:
                    print("the script raised:", reply["scan_error"]["type"], reply["scan_error"]["message"])
            elif reply["type"] == "recommendations":
                print(f"{reply['msg']}: {len(reply['result'])} recommended tests")
                for rec in reply["result"]:
                    print(f"  rank {rec['rank']}  {rec['quor_api']:<40} {rec['code_line']}")
            else:
                print("reply:", json.dumps(reply)[:2000])
                if reply.get("type") in SCAN_FAILURES:
                    failures.append(reply)
        status = client.stop()
        print("the daemon's exit status:", status)
    for failure in failures:
        print(f"{failure['type']}: {failure['result']}", file=sys.stderr)
    if status != 0:
        print(f"the daemon ended with status {status}", file=sys.stderr)
    return job_outcome(1 if failures or status != 0 else 0)


def job_outcome(status: int) -> int:
    """Prints the job's own exit status as its last line, after the failures' texts, and returns it
    (the daemon's status, printed before, is 0 after a scan that failed)."""
    sys.stderr.flush()
    print("exit status:", status, flush=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
