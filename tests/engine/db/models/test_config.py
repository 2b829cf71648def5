"""Key/value configuration table."""
from quor_lumbrel.engine.db.models import Base, Config, ModelTestLogs


def test_constants_and_table():
    assert (Config.CURRENT_PROJECT, Config.UUID, Config.TELEMETRY_ENABLED) == (
        "current-project", "uuid", "telemetry-enabled")
    assert Config.__tablename__ == "config"
    assert issubclass(Config, Base)
    assert Config.__doc__ == "Persistent user configuration lives in this database"


def test_get_of_missing_key_and_null_value(session):
    assert Config.get(session, "nope") is None
    Config.set(session, "k", None)
    assert Config.get(session, "k") is None
    assert session.get(Config, "k") is not None


def test_set_twice_keeps_one_row_with_the_second_value(session, engine):
    Config.set(session, "k", "one")
    Config.set(session, "k", {"two": [2]})
    assert session.query(Config).filter(Config.key == "k").count() == 1
    assert Config.get(session, "k") == {"two": [2]}
    # committed: visible from another connection
    with engine.connect() as conn:
        assert conn.exec_driver_sql("select value from config where key='k'").scalar() == '{"two": [2]}'


def test_set_commits_other_pending_objects(session, engine):
    session.add(ModelTestLogs(test_name="pending"))
    Config.set(session, "k", 1)
    with engine.connect() as conn:
        assert conn.exec_driver_sql("select count(*) from test_logs").scalar() == 1


def test_current_project_id(session):
    assert Config.get_current_project_id(session) is None
    Config.set(session, Config.CURRENT_PROJECT, 7)
    assert Config.get_current_project_id(session) == 7


def test_text_form():
    assert str(Config(key="a", value=None)) == "<QUOR:Config a=None>"
    assert str(Config(key="a", value=3)) == "<QUOR:Config a=3>"
