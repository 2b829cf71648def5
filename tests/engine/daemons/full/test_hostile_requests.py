"""Frames and command lines that a careless or hostile local peer can send: the daemon answers
them and keeps answering `ping`."""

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
