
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


def library_at(patch, url):
    """The session module pointed at the empty database `url`, as before its first use in a
    process (the first get_session creates the engine and migrates); closed again after."""
    patch.setattr(session_module, "_dsn", url)
    patch.setattr(session_module, "_engine", None)
    patch.setattr(session_module, "_Session", None)
    patch.setitem(session_module.__dict__, "__migrated", False)
    yield session_module
    if session_module._Session is not None:
        session_module._Session.remove()
    if session_module._engine is not None:
        session_module._engine.dispose()


@pytest.fixture
def library(database_url, monkeypatch):
    """The session module pointed at an empty database (SQLite file or PostgreSQL)."""
    yield from library_at(monkeypatch, database_url)


@pytest.fixture(scope="module")
def module_library(tmp_path_factory):
    """One library database (a SQLite file) shared by the tests of a module."""
    patch = pytest.MonkeyPatch()
    yield from library_at(patch, f"sqlite:///{tmp_path_factory.mktemp('library') / 'database.db'}")
    patch.undo()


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


