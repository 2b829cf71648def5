"""The dispatch in process: its coroutine face and how awaited handlers are driven."""
import asyncio
import collections.abc
import inspect
import os
import pathlib

import pytest

from quor_lumbrel.engine.daemons import request_handlers, utils
from quor_lumbrel.engine.daemons.full import daemon


@pytest.fixture
def ctx(publisher):
    return utils.DaemonContext(publisher=publisher, telemetry=None,
                               code_scanner_factory=lambda t: pytest.fail("scanner built"),
                               test_recommender_factory=lambda: pytest.fail("repository built"),
                               rca_recommender_factory=lambda: pytest.fail("RCA recommender built"))


def test_daemon_module_names():
    assert inspect.iscoroutinefunction(daemon.handle_message)
    assert inspect.iscoroutinefunction(daemon.driver)
    assert not inspect.iscoroutinefunction(daemon.main)
    assert str(inspect.signature(daemon.main)) == "() -> None"
    assert [list(inspect.signature(f).parameters) for f in (daemon.driver, daemon.handle_message)] == [
        ["context", "subscriber"], ["action_json", "context"]]
    assert daemon.ExitProgram.__bases__ == (Exception,)
    for name in request_handlers.__all__:
        assert getattr(daemon, name) is getattr(request_handlers, name)


@pytest.mark.parametrize("action", ["ping", "getSupportInfo", "get_llm_status", "logout", "nope"])
def test_light_actions_build_no_service(ctx, action, isolated):
    asyncio.run(daemon.handle_message({"action": action}, ctx))


def test_coroutine_protocol(ctx, publisher, capsys):
    coro = daemon.handle_message({"action": "ping"}, ctx)
    assert isinstance(coro, collections.abc.Coroutine)
    with pytest.raises(StopIteration) as info:
        coro.send(None)
    assert info.value.value is None
    with pytest.raises(RuntimeError):
        coro.send(None)
    assert publisher.sent == [{"type": "pong", "result": None}]
    unstarted = daemon.handle_message({"action": "ping"}, ctx)
    with pytest.raises(KeyError):
        unstarted.throw(KeyError("k"))
    daemon.handle_message({"action": "ping"}, ctx).close()
    assert len(publisher.sent) == 1


class Exchange:
    """An awaitable that yields one value out and returns what is sent back in."""

    def __await__(self):
        got = yield "out"
        return got * 2


def test_values_sent_and_thrown_reach_the_awaited_handler(ctx, publisher, monkeypatch):
    async def chat(action_json, scan_results_dict, publisher_socket):
        publisher_socket.send_json({"type": "llm_chat_response", "value": await Exchange()})

    monkeypatch.setattr(request_handlers, "handle_run_llm_chat", chat)
    coro = daemon.handle_message({"action": "llm_chat"}, ctx)
    assert coro.send(None) == "out"
    with pytest.raises(StopIteration):
        coro.send(21)
    assert publisher.sent == [{"type": "llm_chat_response", "value": 42}]

    coro = daemon.handle_message({"action": "llm_chat"}, ctx)
    assert coro.send(None) == "out"
    with pytest.raises(ValueError, match="thrown in"):
        coro.throw(ValueError("thrown in"))


def test_awaited_handler_runs_on_the_event_loop(ctx, publisher, monkeypatch):
    steps = []

    async def chat(action_json, scan_results_dict, publisher_socket):
        for i in range(3):
            await asyncio.sleep(0.01)
            steps.append(i)
        publisher_socket.send_json({"type": "llm_chat_response", "filename": action_json["filename"]})
        return "ignored"

    monkeypatch.setattr(request_handlers, "handle_run_llm_chat", chat)

    async def main():
        await daemon.handle_message({"action": "llm_chat", "filename": "a.py"}, ctx)
        await daemon.handle_message({"action": "ping"}, ctx)

    asyncio.run(main())
    assert steps == [0, 1, 2]
    assert publisher.sent == [{"type": "llm_chat_response", "filename": "a.py"}, {"type": "pong", "result": None}]


def test_errors_and_cancellation_pass_through(ctx, monkeypatch):
    cleaned = []

    async def failing(action_json, scan_results_dict, publisher_socket):
        await asyncio.sleep(0)
        raise LookupError("from the handler")

    async def waiting(action_json, scan_results_dict, publisher_socket):
        try:
            await asyncio.Event().wait()
        finally:
            cleaned.append(True)

    async def main():
        monkeypatch.setattr(request_handlers, "handle_run_llm_chat", failing)
        with pytest.raises(LookupError, match="from the handler"):
            await daemon.handle_message({"action": "llm_chat"}, ctx)
        monkeypatch.setattr(request_handlers, "handle_run_llm_chat", waiting)
        task = asyncio.ensure_future(daemon.handle_message({"action": "llm_chat"}, ctx))
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    assert cleaned == [True]


def test_exit_raises_the_end_signal(ctx, publisher, capsys):
    with pytest.raises(daemon.ExitProgram):
        asyncio.run(daemon.handle_message({"action": "exit"}, ctx))
    assert capsys.readouterr().out == "Received Message 'exit'\nBYE!\n"
    assert publisher.sent == []


def test_run_dsa_with_llm_off(ctx, publisher, capsys, isolated):
    asyncio.run(daemon.handle_message({"action": "run_dsa", "test_id": "t9", "path": "/x.py",
                                       "test_config": {}, "rca_config": {}}, ctx))
    assert publisher.sent == [{"type": "dsa_failure", "result": {"state": "error", "result": "LLM agent not available",
                                                                 "test_id": "t9", "filename": "/x.py"}}]
    assert capsys.readouterr().out == "Received Message 'run_dsa'\nDSA Exception on : t9\n"


# ---------------------------------------------------------------- the table of actions

PROTOCOL_GUIDE = pathlib.Path(__file__).resolve().parents[4] / "docs" / "protocol.md"


def guide_action_rows(lines):
    start = lines.index("| action | takes | replies |") + 2
    end = start
    while end < len(lines) and lines[end].startswith("|"):
        end += 1
    return start, end


def test_the_protocol_guides_table_is_the_daemons_table():
    # QUOR_WRITE_PROTOCOL_TABLE=1 writes the table into the guide instead of comparing.
    expected = [f"| `{name}` | {takes} | {replies} |" for name, _, takes, replies in daemon._ACTIONS]
    lines = PROTOCOL_GUIDE.read_text().splitlines()
    start, end = guide_action_rows(lines)
    if os.environ.get("QUOR_WRITE_PROTOCOL_TABLE") == "1":
        lines[start:end] = expected
        PROTOCOL_GUIDE.write_text("\n".join(lines) + "\n")
    assert lines[start:end] == expected, "table to paste into docs/protocol.md:\n" + "\n".join(expected)


def test_every_action_names_its_handler_once():
    names = [row[0] for row in daemon._ACTIONS]
    assert len(names) == len(set(names))
    for name, handler, _, _ in daemon._ACTIONS:
        assert any(hasattr(where, handler) for where in (request_handlers, utils, daemon)), (name, handler)


def unavailable(*args):
    raise RuntimeError("service not built in this test")


@pytest.mark.parametrize("action", [row[0] for row in daemon._ACTIONS])
def test_every_action_of_the_table_is_dispatched(publisher, action, monkeypatch, isolated, capsys):
    # A request with nothing but its action: each is served (or refused by its
    # own handler), none is an unknown action.
    ctx = utils.DaemonContext(publisher=publisher, telemetry=None, code_scanner_factory=unavailable,
                              test_recommender_factory=unavailable, rca_recommender_factory=unavailable)
    monkeypatch.setattr(utils, "publish_logs", lambda **kw: None)
    monkeypatch.setattr(request_handlers, "handle_authenticate", lambda **kw: None)
    try:
        asyncio.run(daemon.handle_message({"action": action}, ctx))
    except daemon.ExitProgram:
        assert action == "exit"
    except Exception:
        pass  # a handler's own failure is the serving loop's to answer
    assert f"Unknown action: {action}" not in capsys.readouterr().out
    assert not any(r.get("result") == f"Unknown action: {action}" for r in publisher.sent)
