"""The daemon as the IDE extension sees it: a subprocess driven over real ZeroMQ sockets."""
import json
import socket
import subprocess
import sys
import time

import pytest
import zmq

from ..conftest import ide_client

MODULE = "quor_lumbrel.engine.daemons.full.daemon"


def test_handshake_then_pong_then_banner(shared_daemon):
    daemon, user_home = shared_daemon, shared_daemon.home
    assert daemon.first_message == {"type": "pong", "result": None}
    daemon.wait_line("QUOR Grelvane Waiting")
    env_file = user_home / "data" / "quor_lumbrel" / ".env"
    assert daemon.lines[:4] == [
        f".env file created at {env_file}",
        f"Waiting for subscribers to join on port {daemon.publish_port}",
        f"Listening on port {daemon.subscribe_port}",
        "QUOR Grelvane Waiting",
    ]
    assert env_file.is_file()
    assert env_file.stat().st_mode & 0o077 == 0


def test_waits_for_a_subscriber_before_connecting(daemon_env, tmp_path):
    with ide_client.DaemonClient(daemon_env, cwd=str(tmp_path)) as client:
        client.requests = client.ctx.socket(zmq.XPUB)
        client.subscribe_port = client.requests.bind_to_random_port("tcp://127.0.0.1")
        client.publish_port = ide_client.free_port()
        client.proc = subprocess.Popen(
            [sys.executable, "-m", MODULE, "--publish-port", str(client.publish_port),
             "--subscribe-port", str(client.subscribe_port), "--unknown", "stray"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=daemon_env)
        import threading
        threading.Thread(target=client._read_stdout, daemon=True).start()
        client.wait_line(f"Waiting for subscribers to join on port {client.publish_port}")
        time.sleep(1.5)
        assert client.lines[-1] == f"Waiting for subscribers to join on port {client.publish_port}"
        assert not client.requests.poll(0), "the daemon connected before anyone subscribed"


def test_ping_is_answered_and_printed(shared_daemon):
    daemon = shared_daemon
    start = len(daemon.lines)
    daemon.send({"action": "ping", "n": 1})
    assert daemon.recv() == {"type": "pong", "result": None}
    daemon.wait_line("Received Ping: {'action': 'ping', 'n': 1}")
    assert daemon.lines[start:start + 2] == ["Received Message 'ping'", "Received Ping: {'action': 'ping', 'n': 1}"]


NOT_OBJECT = "JSON message expected to be a dictionary"
NO_ACTION = "Expecting string action name in the message"
NOT_JSON = "Message is not valid JSON"


@pytest.mark.parametrize("frame, lines, result, action", [
    (b"[1, 2]", [NOT_OBJECT], NOT_OBJECT, None),
    (b'"scan"', [NOT_OBJECT], NOT_OBJECT, None),
    (b"{}", [NO_ACTION], NO_ACTION, None),
    (b'{"action": 5}', [NO_ACTION], NO_ACTION, None),
    (b'{"action": null}', [NO_ACTION], NO_ACTION, None),
    (b'{"action": "Ping"}', ["Received Message 'Ping'", "Unknown action: Ping"], "Unknown action: Ping", "Ping"),
    (b"not json", [NOT_JSON], NOT_JSON, None),
    (b"\xff\xfe{", [NOT_JSON], NOT_JSON, None),
    (b"", [NOT_JSON], NOT_JSON, None),
])
def test_malformed_requests_get_a_request_error(shared_daemon, frame, lines, result, action):
    daemon = shared_daemon
    start = len(daemon.lines)
    daemon.send_raw(frame)
    daemon.send({"action": "ping"})
    assert daemon.recv_until("pong") == [{"type": "request_error", "result": result, "action": action},
                                         {"type": "pong", "result": None}]
    daemon.wait_line("Received Ping: {'action': 'ping'}", since=start)
    printed = [line if line.startswith("Received") or line.startswith("Unknown") else json.loads(line)["error"]
               for line in daemon.lines[start:start + len(lines)]]
    assert printed == lines


def test_support_info_reports_the_running_interpreter(shared_daemon):
    daemon = shared_daemon
    [reply] = daemon.request({"action": "getSupportInfo"})
    assert list(reply) == ["type", "supportText"]
    text = reply["supportText"]
    assert text.startswith("Platform: uname_result(")
    assert f"\nPython Executable: {sys.executable}\n" in text
    assert f"\nPython Version: {sys.version}\nCurrent Env: {sys.prefix}\n" in text
    assert f"\nIn VEnv?: {sys.prefix != sys.base_prefix}\n" in text
    assert "\nQuor Version: " in text and "\nUser ID: " in text


def test_llm_settings_round_trip(daemon, user_home):
    assert daemon.request({"action": "get_llm_status"}) == [
        {"type": "llm_enabled", "llm_enabled": False, "llm_provider": False, "llm_key": False}]
    start = len(daemon.lines)
    replies = daemon.request({"action": "update_LLM_config", "enableLLMIntegration": True,
                              "apiKey": "sk-test", "provider": "openai"})
    assert [r["type"] for r in replies] == ["llm_enabled"]
    # every subscriber gets the reply: it does not carry the key
    assert "sk-test" not in json.dumps(replies)
    env_file = user_home / "data" / "quor_lumbrel" / ".env"
    assert f"LLM Key saved in: {env_file}" in daemon.lines[start:]
    assert not any("sk-test" in line for line in daemon.lines)
    from dotenv import dotenv_values
    assert dotenv_values(env_file) == {"QUOR_LLM_ENABLED": "1", "OPENAI_API_KEY": "sk-test"}


def test_a_failing_request_leaves_the_daemon_answering(shared_daemon):
    daemon = shared_daemon
    start = len(daemon.lines)
    # An update that cannot be applied changes nothing and is answered as a request the daemon cannot serve.
    text = ("ValueError: update_LLM_config needs the fields 'enableLLMIntegration', 'apiKey' "
            "and 'provider'; missing: 'apiKey', 'provider'")
    assert daemon.request({"action": "update_LLM_config", "enableLLMIntegration": True}) == [
        {"type": "request_error", "result": text, "action": "update_LLM_config"}]
    daemon.wait_line(json.dumps({"error": text}), since=start)
    assert daemon.request({"action": "get_llm_status"}) == [
        {"type": "llm_enabled", "llm_enabled": False, "llm_provider": False, "llm_key": False}]


def test_actions_whose_services_are_missing_answer_with_their_failures(shared_daemon):
    daemon = shared_daemon
    assert daemon.request({"action": "run_dsa", "test_id": "t9", "path": "/x.py",
                           "test_config": {}, "rca_config": {}}) == [
        {"type": "dsa_failure", "result": {"state": "error", "result": "LLM agent not available",
                                           "test_id": "t9", "filename": "/x.py"}}]
    assert daemon.request({"action": "run_assessment_agent", "path": "/x.py"}) == [
        {"type": "assessment_error", "result": {"state": "error", "result": "LLM agent not available"},
         "filename": "/x.py"}]
    assert daemon.request({"action": "rca", "test_id": "t1", "path": "/nope.py",
                           "test_config": {}, "rca_config": {}}) == [
        {"type": "rca_failure", "result": {"state": "error", "result": "'/nope.py'", "test_id": "t1",
                                           "filename": "/nope.py"}}]
    [failure] = daemon.request({"action": "test", "test_id": "t1", "path": "/nope.py", "line_no": 1,
                                "test_config": {"alias": "z_score"}})
    assert failure["type"] == "test_failure"
    assert (failure["test_id"], failure["filename"]) == ("t1", "/nope.py")
    [scan] = daemon.request({"action": "scan", "path": {"file": "/nope.py"}})
    assert scan["type"] == "scan_failure" and scan["filename"] == "/nope.py"
    [chat] = daemon.request({"action": "llm_chat", "filename": "/x.py"})
    assert chat["type"] == "llm_chat_response" and chat["filename"] == "/x.py"
    assert daemon.request({"action": "logout"}) == [{"type": "authenticated", "user": None}]
    assert daemon.request({"action": "getAuthenticationState"}) == [{"type": "authenticated", "user": None}]


FILTERS = ("the log store's filters are a column (run_id, test_name, test_params, test_started, test_finished, "
           "result, project, pipeline), alone or followed by one of _eq, _ge, _gt, _le, _lt, _between, _in")


@pytest.mark.parametrize("query_args, result", [
    (None, "Expecting an object of query filters in 'query_args'"),
    ([], "Expecting an object of query filters in 'query_args'"),
    ({"test_name_like": "z%"}, f"TypeError: get() got unexpected keyword argument 'test_name_like': {FILTERS}"),
    ({"nope": 1}, f"TypeError: get() got unexpected keyword argument 'nope': {FILTERS}"),
    ({"test_name": {"a": 1}}, "ValueError: The filter 'test_name' needs a text or null, not an object"),
    ({"test_name": [1]}, "ValueError: The filter 'test_name' needs a text or null, not a list"),
    ({"test_name_lt": [1, 2]}, "ValueError: The filter 'test_name_lt' needs a text, not a list"),
    ({"project_in": ["p", 5]}, "ValueError: The filter 'project_in' needs a list of texts, not a list holding a number"),
    ({"test_name_gt": None}, "ValueError: The filter 'test_name_gt' needs a value to compare with, not null"),
    ({"test_params_le": None}, "ValueError: The filter 'test_params_le' needs a value to compare with, not null"),
    ({"test_started_ge": None}, "ValueError: The filter 'test_started_ge' needs a value to compare with, not null"),
])
def test_get_logs_that_cannot_be_served_get_a_request_error(shared_daemon, query_args, result):
    daemon = shared_daemon
    start = len(daemon.lines)
    request = {"action": "get_logs"} if query_args is None else {"action": "get_logs", "query_args": query_args}
    assert daemon.request(request) == [{"type": "request_error", "result": result, "action": "get_logs"}]
    daemon.wait_line(json.dumps({"error": result}), since=start)


def test_get_logs_with_an_empty_filter_answers_with_the_logs(shared_daemon):
    [reply] = shared_daemon.request({"action": "get_logs", "query_args": {}})
    assert reply == {"type": "test_logs", "result": []}


def test_exit_ends_the_process_without_publishing(daemon):
    daemon.send({"action": "exit"})
    daemon.send({"action": "ping"})
    assert daemon.proc.wait(20) == 0
    assert daemon.lines[-2:] == ["Received Message 'exit'", "BYE!"]
    assert not daemon.replies.poll(200)


def test_publish_port_in_use_ends_start_up(daemon_env, tmp_path):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        proc = subprocess.run([sys.executable, "-m", MODULE, "--publish-port", str(port),
                               "--subscribe-port", str(ide_client.free_port())],
                              capture_output=True, text=True, env=daemon_env, timeout=60, cwd=tmp_path)
    # as the protocol guide tells a client
    assert proc.returncode == 1
    assert proc.stdout.splitlines()[-1] == (f"ZMQ Error Address already in use (addr='tcp://127.0.0.1:{port}') "
                                            f"raised while trying to bind to port {port}")
    assert "ZMQError" in proc.stderr


def test_bad_port_value_is_a_usage_error(daemon_env, user_home, tmp_path):
    proc = subprocess.run([sys.executable, "-m", MODULE, "--publish-port", "abc"],
                          capture_output=True, text=True, env=daemon_env, timeout=60, cwd=tmp_path)
    assert proc.returncode == 2
    assert "usage:" in proc.stderr and "--publish-port" in proc.stderr
    assert (user_home / "data" / "quor_lumbrel" / ".env").is_file()


def test_help_exits_cleanly(daemon_env, tmp_path):
    proc = subprocess.run([sys.executable, "-m", MODULE, "-h"], capture_output=True, text=True,
                          env=daemon_env, timeout=60, cwd=tmp_path)
    assert proc.returncode == 0
    assert "--publish-port PUBLISH_PORT" in proc.stdout and "--subscribe-port SUBSCRIBE_PORT" in proc.stdout
