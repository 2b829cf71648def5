"""Frames and command lines that a careless or hostile local peer can send: the daemon answers
them and keeps answering `ping`."""
import subprocess
import sys

import pytest

MODULE = "quor_lumbrel.engine.daemons.full.daemon"
NOT_JSON = '{"error": "Message is not valid JSON"}'


def ping_answered(daemon, start):
    daemon.send({"action": "ping", "after": start})
    daemon.wait_line(f"Received Ping: {{'action': 'ping', 'after': {start}}}", 60, since=start)


@pytest.mark.parametrize("depth", [100_000, 1_000_000])
def test_deeply_nested_frame_is_not_json_to_the_daemon(shared_daemon, depth):
    daemon = shared_daemon
    start = len(daemon.lines)
    daemon.send_raw(b"[" * depth + b"]" * depth)
    ping_answered(daemon, start)
    assert daemon.lines[start] == NOT_JSON
    assert daemon.recv() == {"type": "pong", "result": None}


def test_deep_but_decodable_request_members_are_served(shared_daemon):
    daemon = shared_daemon
    deep = b"[" * 9000 + b"]" * 9000
    daemon.send_raw(b'{"action": "ping", "x": ' + deep + b"}")
    assert daemon.recv() == {"type": "pong", "result": None}
    daemon.send_raw(b'{"action": "scan", "path": ' + deep + b"}")
    assert daemon.recv() == {"type": "scan_failure", "result": "No file provided", "filename": None}
    start = len(daemon.lines)
    ping_answered(daemon, start)
    assert daemon.recv() == {"type": "pong", "result": None}


@pytest.mark.parametrize("option, value", [
    ("--publish-port", "99999"), ("--publish-port", "-1"), ("--publish-port", "0"),
    ("--subscribe-port", "65536"), ("--subscribe-port", "-5"),
])
def test_ports_outside_the_tcp_range_are_refused(daemon_env, tmp_path, option, value):
    proc = subprocess.run([sys.executable, "-m", MODULE, option, value], capture_output=True, text=True,
                          env=daemon_env, timeout=60, cwd=tmp_path)
    assert proc.returncode == 2
    assert f"error: argument {option}: port {value} is outside 1-65535" in proc.stderr
    assert "Waiting for subscribers" not in proc.stdout


def test_help_names_the_module_and_explains_each_option(daemon_env, tmp_path):
    proc = subprocess.run([sys.executable, "-m", MODULE, "--help"], capture_output=True, text=True,
                          env=daemon_env, timeout=60, cwd=tmp_path)
    assert proc.returncode == 0
    text = " ".join(proc.stdout.split())
    assert f"usage: python -m {MODULE} [-h]" in text
    assert "--publish-port PUBLISH_PORT port on 127.0.0.1 that the daemon binds for its replies" in text
    assert "--subscribe-port SUBSCRIBE_PORT port on 127.0.0.1 on which the extension publishes its requests" in text
    assert "default: 5555" in text and "default: 5556" in text
