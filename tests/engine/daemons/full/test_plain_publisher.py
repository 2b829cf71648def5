"""Start-up as a client sees it that binds a plain PUB socket for its requests (it cannot see the
daemon's subscription arrive): the first request it sends right after the first pong is answered."""
import subprocess
import sys
import threading
import time

import pytest
import zmq

from ..conftest import ide_client

MODULE = "quor_lumbrel.engine.daemons.full.daemon"


def start_and_ping_at_once(env, cwd, late_publisher=False):
    """Starts a daemon, waits for its first pong and sends `ping` at once; returns the next reply."""
    ctx = zmq.Context()
    proc = None
    try:
        requests = ctx.socket(zmq.PUB)
        requests.setsockopt(zmq.LINGER, 0)
        subscribe_port = ide_client.free_port()
        if not late_publisher:
            requests.bind(f"tcp://127.0.0.1:{subscribe_port}")
        publish_port = ide_client.free_port()
        proc = subprocess.Popen([sys.executable, "-m", MODULE, "--publish-port", str(publish_port),
                                 "--subscribe-port", str(subscribe_port)],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env, cwd=cwd)
        waiting = f"Waiting for subscribers to join on port {publish_port}"
        for line in proc.stdout:
            if line.rstrip("\n") == waiting:
                break
        threading.Thread(target=proc.stdout.read, daemon=True).start()
        replies = ctx.socket(zmq.SUB)
        replies.setsockopt(zmq.LINGER, 0)
        replies.connect(f"tcp://127.0.0.1:{publish_port}")
        replies.subscribe(b"")
        if late_publisher:
            time.sleep(0.5)
            requests.bind(f"tcp://127.0.0.1:{subscribe_port}")
        assert replies.poll(60_000), "no first pong"
        assert replies.recv_json() == {"type": "pong", "result": None}
        requests.send_json({"action": "ping"})
        if not replies.poll(10_000):
            return None
        return replies.recv_json()
    finally:
        if proc is not None:
            proc.kill()
            proc.wait()
        ctx.destroy(linger=0)


def test_the_first_request_after_the_first_pong_is_answered(daemon_env, tmp_path):
    answers = [start_and_ping_at_once(daemon_env, str(tmp_path)) for _ in range(12)]
    assert answers == [{"type": "pong", "result": None}] * 12


def test_a_publisher_bound_after_the_daemon_started_is_answered_too(daemon_env, tmp_path):
    assert start_and_ping_at_once(daemon_env, str(tmp_path), late_publisher=True) == {"type": "pong", "result": None}
