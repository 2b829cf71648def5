"""Configuration entries of the library database."""
import pytest

from quor_lumbrel.core.db.models import Config, Project


def test_missing_and_null_entries_read_as_none(session):
    assert Config.get(session, "nope") is None and Config.get_current_project_id(session) is None
    Config.set(session, "empty", None)
    assert Config.get(session, "empty") is None and str(session.get(Config, "empty")) == "<QUOR:Config empty=None>"


@pytest.mark.parametrize("value", [7, "p-1", [1, "nan"], {"a": {"b": 2}}])
def test_current_project_value_comes_back_unchanged(session, value):
    Config.set(session, Config.CURRENT_PROJECT, value)
    assert Config.get_current_project_id(session) == value
    assert Config.get(session, "CURRENT_PROJECT") is None  # keys match exactly


def test_set_replaces_in_one_row_and_commits_the_whole_session(session):
    session.add(Project(name="pending"))
    Config.set(session, "k", "a")
    Config.set(session, "k", "b")
    session.rollback()
    assert session.query(Config).filter_by(key="k").count() == 1 and Config.get(session, "k") == "b"
    assert str(session.get(Config, "k")) == "<QUOR:Config k=b>"
    assert session.query(Project).filter_by(name="pending").count() == 1


def test_key_constants():
    assert (Config.CURRENT_PROJECT, Config.UUID, Config.TELEMETRY_ENABLED) == (
        "current-project", "uuid", "telemetry-enabled")
