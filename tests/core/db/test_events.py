import gc

import pytest

import quor_lumbrel.core.db.handlers as H
from quor_lumbrel.core.db import events
from quor_lumbrel.core.db.events import (EVENT_HANDLERS, GLOBAL_HANDLERS, Events, add_global_handler, handle_event,
                                         register_handler, remove_global_handler)


@pytest.fixture
def calls():
    seen = []
    yield seen
    GLOBAL_HANDLERS.clear()


def test_members_and_exports():
    assert len(Events) == 14 and Events._TEST.value == "test-event" and Events._TEST2.value == "test-event-2"
    assert Events.VALIDATE_PERMISSIONS_TO_RUN_PIPELINE.value == "validate-permissions-to-run-pipeline"
    assert events.__all__ == ["handle_event", "register_handler", "Events", "add_global_handler",
                              "remove_global_handler"]


def test_dispatch_weak_handlers_and_globals(calls):
    def f(*a):
        calls.append(("f", *a))

    def g(*a):
        calls.append(("g", *a))

    register_handler(Events._TEST2, f)
    register_handler(Events._TEST2, f)
    register_handler(Events._TEST2, lambda *a: calls.append("dead"))
    gc.collect()
    add_global_handler(g)
    add_global_handler(g)
    handle_event(Events._TEST2, 1, "x")
    assert calls == [("f", 1, "x"), ("g", Events._TEST2, 1, "x")]
    calls.clear()
    handle_event("test-event-2", 2)
    handle_event(Events._TEST, 3)
    assert calls == [("g", "test-event-2", 2), ("g", Events._TEST, 3)] and len(EVENT_HANDLERS[Events._TEST]) == 0
    assert remove_global_handler(g) is True and remove_global_handler(g) is False
    del f
    gc.collect()
    assert len(EVENT_HANDLERS[Events._TEST2]) == 0


def test_failing_handler_stops_the_dispatch(calls):
    def boom(*a):
        raise RuntimeError("no")

    register_handler(Events._TEST, boom)
    add_global_handler(lambda *a: calls.append(a))
    with pytest.raises(RuntimeError, match="no"):
        handle_event(Events._TEST, 1)
    assert calls == []


def test_database_handlers_registered_once():
    assert {k for k, v in EVENT_HANDLERS.items() if len(v)} >= set(Events) - {Events._TEST, Events._TEST2}
    assert set(EVENT_HANDLERS[Events.SNAPSHOT_CREATED]) == {H.store_created_snapshot, H.record_distributions,
                                                           H.record_dataprofile}
    assert set(EVENT_HANDLERS[Events.SUMMARY_CREATED]) == {H.push_content_to_dashboard}
    sizes = {k: len(v) for k, v in EVENT_HANDLERS.items()}
    H.register_db_handlers()
    assert sizes == {k: len(v) for k, v in EVENT_HANDLERS.items()}
    assert H.__all__ == ["register_db_handlers"] and H.push_content_to_dashboard(object()) is None


def test_fresh_process_registration(run_fresh):
    run_fresh("""
        from quor_lumbrel.core.db.models import Data
        from quor_lumbrel.core.db.events import EVENT_HANDLERS, GLOBAL_HANDLERS
        assert sum(1 for v in EVENT_HANDLERS.values() if len(v)) == 12 and not GLOBAL_HANDLERS
    """)
