"""Local users of the library database."""
import pytest

from quor_lumbrel.core.db.models import Contributor, Project, User


def test_demo_user_is_made_once_with_insert_defaults(session):
    u = User.get_current_user(session)
    assert (u.username, u.is_active, u.password, u.full_name, u.roles, u.modified) == ("demo", True, None, None, None, None)
    assert u.created is not None and isinstance(u.id, int)
    assert User.get_current_user(session).id == u.id and session.query(User).count() == 1
    assert repr(u) == f'<User [{u.id}] demo "None">'
    assert u.identity == u.id and u.__json__() == ("id", "username", "full_name", "is_active", "roles")


def test_inactive_demo_user_is_still_the_current_user(session):
    session.add(User(username="demo", is_active=False, full_name="Demo D"))
    session.commit()
    u = User.get_current_user(session)
    assert u.is_active is False and repr(u) == f'<User [{u.id}] demo "Demo D">'


def test_two_demo_rows_from_an_earlier_version_give_the_first(session):
    first, second = User(username="demo"), User(username="demo")
    session.add(first)
    session.commit()
    session.add(second)
    session.commit()
    assert User.get_current_user(session) is first and User.lookup("demo") is first
    assert session.query(User).count() == 2


@pytest.mark.parametrize("roles, names", [("a, b", ["a", " b"]), ("", [""]), (None, []), ("admin", ["admin"])])
def test_rolenames(roles, names):
    assert User(roles=roles).rolenames == names


def test_lookup_and_identify_use_the_threads_session(session):
    u = User.get_current_user(session)
    assert User.lookup("demo") is u and User.identify(u.id) is u
    assert User.lookup("nobody") is None and User.identify(u.id + 100) is None


def test_projects_and_contributor_rows_hang_off_the_user(session):
    owner = User.get_current_user(session)
    other = User(username="ann")
    p = Project(name="p", owner=owner)
    c = Contributor(user=other, project=p)
    session.add_all([p, c])
    session.commit()
    assert owner.projects == [p] and other.users == [c] and p.contributors == [c]
    assert c.read_only is False and c.user_id == other.id and c.project_id == p.id
    assert c.__json__() == ("id", "user_id", "project_id", "read_only")
