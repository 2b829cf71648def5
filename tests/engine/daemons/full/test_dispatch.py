"""The dispatch in process: its coroutine face and how awaited handlers are driven."""
import asyncio
import collections.abc
import inspect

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
    assert str(inspect.signature(daemon.main)) == "()"
    assert [str(inspect.signature(f)) for f in (daemon.driver, daemon.handle_message)] == [
        "(context, subscriber)", "(action_json, context)"]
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
