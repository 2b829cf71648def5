"""A few thousand random and malformed requests over the sockets: the daemon keeps answering.

Bounded in count and time, loopback only. Memory is read from /proc before and after;
the bound is generous (a leak of one request's worth per request would exceed it).
"""
import json
import random
import string
import time

import pytest

ACTIONS = ["scan", "scan_cell", "test", "rca", "run_dsa", "ping", "get_logs", "get_llm_status",
           "update_LLM_config", "run_assessment_agent", "llm_chat", "getSupportInfo",
           "getAuthenticationState", "logout", "Ping", "SCAN", "", "unknown", "exit ", "é"]
KEYS = ["path", "file", "workspace", "test_id", "line_no", "test_config", "rca_config", "cellId", "code",
        "filename", "query_args", "enableLLMIntegration", "apiKey", "provider", "alias", "version"]


def random_value(rng, depth=0):
    kind = rng.randrange(9 if depth < 3 else 6)
    if kind == 0:
        return None
    if kind == 1:
        return rng.choice([True, False])
    if kind == 2:
        return rng.randint(-2**40, 2**40)
    if kind == 3:
        return rng.random() * 1e6
    if kind == 4:
        return "".join(rng.choice(string.printable + "é✓/") for _ in range(rng.randrange(12)))
    if kind == 5:
        return rng.choice(["/nope.py", "", "/tmp", "openai", "google", "z_score", "t1"])
    if kind == 6:
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(4))]
    return {rng.choice(KEYS): random_value(rng, depth + 1) for _ in range(rng.randrange(5))}


def random_frame(rng):
    kind = rng.randrange(10)
    if kind == 0:
        return bytes(rng.randrange(256) for _ in range(rng.randrange(40)))
    if kind == 1:
        return json.dumps(random_value(rng)).encode()[: rng.randrange(1, 30)]  # cut short
    if kind == 2:
        return json.dumps(random_value(rng)).encode()
    request = {rng.choice(KEYS): random_value(rng) for _ in range(rng.randrange(6))}
    request["action"] = rng.choice(ACTIONS) if kind > 3 else random_value(rng)
    if request["action"] == "update_LLM_config" and rng.random() < 0.5:
        request.update(enableLLMIntegration=rng.random() < 0.5, apiKey="sk-x", provider=rng.choice(["openai", "x"]))
    if request["action"] == "scan" and rng.random() < 0.5:
        request["path"] = rng.choice([{}, {"file": None}, {"file": "/nope.py"}, {"file": ""}, []])
    return json.dumps(request).encode()


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def send_batch(daemon, rng, count, marker):
    for _ in range(count):
        daemon.send_raw(random_frame(rng))
    daemon.send({"action": "ping", "marker": marker})
    daemon.wait_line(f"Received Ping: {{'action': 'ping', 'marker': {marker}}}", 120)
    # Drain the replies of the batch; each is a JSON object with a text type,
    # and every request got at least one (the ping included).
    replies = 0
    while daemon.replies.poll(300):
        msg = daemon.replies.recv_json()
        assert isinstance(msg, dict) and isinstance(msg.get("type"), str), msg
        replies += 1
    assert replies >= count + 1, f"{replies} replies to {count} requests and a ping"


@pytest.mark.skipif(not __import__("os").path.exists("/proc/self/status"), reason="needs /proc")
def test_random_and_malformed_requests(daemon):
    rng = random.Random(7)
    # Warm-up: first use of each path loads what it needs.
    for marker in range(3):
        send_batch(daemon, rng, 200, marker)
    before = rss_kib(daemon.proc.pid)
    began = time.monotonic()
    for marker in range(3, 18):
        send_batch(daemon, rng, 200, marker)
    assert time.monotonic() - began < 300
    after = rss_kib(daemon.proc.pid)
    assert daemon.proc.poll() is None
    # Each request left at least one line: the daemon read them all.
    assert len(daemon.lines) > 3600, len(daemon.lines)
    print(f"RSS {before} KiB -> {after} KiB; {len(daemon.lines)} lines")
    # Still answering, and nothing published for it but the pong.
    daemon.send({"action": "ping"})
    assert daemon.recv(30) == {"type": "pong", "result": None}
    assert after - before < 40 * 1024, f"RSS grew from {before} KiB to {after} KiB over 3000 requests"
    assert daemon.stop() == 0
