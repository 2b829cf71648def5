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
    assert daemon.recv() == {"type": "request_error", "result": "Message is not valid JSON", "action": None}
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


LLM_OFF = {"type": "llm_enabled", "llm_enabled": False, "llm_provider": False, "llm_key": False}


def update_refused(missing):
    return {"type": "request_error", "action": "update_LLM_config",
            "result": "ValueError: update_LLM_config needs the fields 'enableLLMIntegration', "
                      f"'apiKey' and 'provider'; missing: {missing}"}


@pytest.mark.parametrize("request_, replies", [
    ({"action": "update_LLM_config"}, [update_refused("'enableLLMIntegration', 'apiKey', 'provider'")]),
    ({"action": "update_LLM_config", "enableLLMIntegration": [], "provider": "openai"}, [update_refused("'apiKey'")]),
    ({"action": "update_LLM_config", "enableLLMIntegration": True, "apiKey": 5, "provider": "openai"},
     [{"type": "request_error", "action": "update_LLM_config",
       "result": "ValueError: update_LLM_config needs 'apiKey' as text for the provider 'openai'"}]),
    ({"action": "run_assessment_agent"},
     [{"type": "assessment_error", "result": {"state": "error", "result": "LLM agent not available"},
       "filename": None}]),
    ({"action": "run_assessment_agent", "path": ["not", "text"]},
     [{"type": "assessment_error", "result": {"state": "error", "result": "LLM agent not available"},
       "filename": ["not", "text"]}]),
    ({"action": "run_dsa"},
     [{"type": "dsa_failure", "result": {"state": "error", "result": "LLM agent not available",
                                         "test_id": None, "filename": None}}]),
])
def test_requests_missing_their_fields_get_the_actions_reply(shared_daemon, request_, replies):
    start = len(shared_daemon.lines)
    assert shared_daemon.request(request_) == replies
    ping_answered(shared_daemon, start)
    assert shared_daemon.recv() == {"type": "pong", "result": None}


@pytest.mark.parametrize("value", [None, 5, [], {}, "x", True])
def test_every_known_action_with_odd_fields_is_answered(shared_daemon, value):
    fields = {k: value for k in ("path", "test_id", "line_no", "test_config", "rca_config", "cellId", "code",
                                 "filename", "workspace", "enableLLMIntegration", "apiKey", "provider")}
    for action in ("scan", "scan_cell", "test", "rca", "run_dsa", "get_llm_status", "update_LLM_config",
                   "run_assessment_agent", "llm_chat", "getSupportInfo", "getAuthenticationState", "logout"):
        for request_ in ({"action": action}, {"action": action, **fields}):
            assert shared_daemon.request(request_), f"no reply to {request_}"
