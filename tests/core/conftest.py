
import pytest

from quor_lumbrel.core.db.events import GLOBAL_HANDLERS, add_global_handler
from quor_lumbrel.core.db.models import session as session_module


@pytest.fixture
def keep():
    """Restore process-wide registries (lists, and dicts of dicts one level deep) after the test."""
    saved = []

    def keep_(registry):
        if isinstance(registry, list):
            saved.append((registry, list(registry)))
        else:
            saved.append((registry, {k: dict(v) if isinstance(v, dict) else v for k, v in registry.items()}))
        return registry

    yield keep_
    for registry, copy in reversed(saved):
        registry.clear()
        if isinstance(registry, list):
            registry.extend(copy)
        else:
            registry.update(copy)


@pytest.fixture
def library(database_url, monkeypatch):
    """The session module pointed at an empty database (SQLite file or PostgreSQL), as before
    its first use in a process: the first get_session creates the engine and migrates."""
    monkeypatch.setattr(session_module, "_dsn", database_url)
    monkeypatch.setattr(session_module, "_engine", None)
    monkeypatch.setattr(session_module, "_Session", None)
    monkeypatch.setitem(session_module.__dict__, "__migrated", False)
    yield session_module
    if session_module._Session is not None:
        session_module._Session.remove()
    if session_module._engine is not None:
        session_module._engine.dispose()


@pytest.fixture
def session(library):
    return library.get_session()


@pytest.fixture
def seen():
    """Every event raised during the test, with its arguments."""
    events = []
    handler = lambda e, *a: events.append((e, *a))  # noqa: E731
    add_global_handler(handler)
    yield events
    GLOBAL_HANDLERS.discard(handler)


@pytest.fixture
def event_names(library):
    """The events raised during the test, in order, against the test's library database."""
    from quor_lumbrel.core.db.events import add_global_handler, remove_global_handler
    events = []

    def spy(event, *args):
        events.append(event)

    add_global_handler(spy)
    yield events
    remove_global_handler(spy)


