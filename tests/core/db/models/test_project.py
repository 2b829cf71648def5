"""Projects of the library database."""
import time
import types

from quor_lumbrel.core.db.models import Project, Snapshot, User


def user_project(name="p", criteria=None):
    return types.SimpleNamespace(name=name, _selection_criteria=criteria)


def test_to_db_builds_a_row_owned_by_the_demo_user(session):
    assert session.query(User).count() == 0
    row = Project.to_db(session, user_project("churn", "age > 30"))
    assert row.id is None and row not in session
    with session.no_autoflush:
        assert session.query(User).count() == 1  # created and committed on the way
    session.add(row)
    session.commit()
    assert len(row.id) == 22 and row.owner.username == "demo" and row.owner_id == row.owner.id
    assert (row.name, row.selection_criteria, row.deleted, row.modified) == ("churn", "age > 30", False, None)
    again = Project.to_db(session, user_project("two"))
    assert again.owner is row.owner and again.selection_criteria is None


def test_update_sets_modified_and_keeps_created(session):
    row = Project.to_db(session, user_project())
    session.add(row)
    session.commit()
    created = row.created
    row.name = "renamed"
    session.commit()
    assert row.modified is not None and row.created == created and row.modified >= created


def test_kpis_are_stored_with_the_project(session):
    row = Project.to_db(session, user_project())
    session.add(row)
    session.commit()
    row.kpis = {"accuracy": 0.9, "bias": float("nan")}
    session.commit()
    session.expire_all()
    assert session.get(Project, row.id).kpis == {"accuracy": 0.9, "bias": "nan"}


def test_snapshots_come_back_oldest_first(session):
    row = Project.to_db(session, user_project())
    session.add(row)
    session.commit()
    for name in ["first", "second", "third"]:
        session.add(Snapshot(name=name, project_id=row.id))
        session.commit()
        time.sleep(0.002)
    session.expire_all()
    assert [s.name for s in row.snapshots] == ["first", "second", "third"]
    assert row.__json__() == ("id", "name", "owner_id", "created", "modified", "owner", "selection_criteria", "deleted")
