"""Class builders, registries, native errors and `with` blocks against Python twins.

`quor_lumbrel._toolkit_samples` declares two SQLAlchemy tables, a frozen
ordered dataclass, an enum with methods, a registry decorator, functions that
raise from C++ and a `with` block; this file writes the same in Python.
"""
import contextlib
import dataclasses
import enum
import inspect
import pickle
import sys

import pytest
import sqlalchemy as sa
from sqlalchemy.orm import DeclarativeBase, Mapped, Session, mapped_column, relationship
from sqlalchemy.schema import CreateTable

import quor_lumbrel._toolkit_samples as native

# ---- the Python twins ---------------------------------------------------------------


class Base(DeclarativeBase):
    pass


class Parent(Base):
    __tablename__ = "parent"
    id: Mapped[int] = mapped_column(primary_key=True)
    name: Mapped[str] = mapped_column(sa.String(40), unique=True)
    children: Mapped[list["Child"]] = relationship(back_populates="parent", order_by="Child.id")

    def __repr__(self):
        return f"Parent({self.name!r})"


class Child(Base):
    __tablename__ = "child"
    id: Mapped[int] = mapped_column(primary_key=True)
    parent_id: Mapped[int] = mapped_column(sa.ForeignKey("parent.id"), index=True)
    note: Mapped[str | None] = mapped_column(default=None)
    parent: Mapped["Parent"] = relationship(back_populates="children")


@dataclasses.dataclass(frozen=True, order=True)
class Version:
    major: int
    minor: int = 0
    tags: tuple[str, ...] = dataclasses.field(default=(), compare=False)

    def bump(self):
        return dataclasses.replace(self, minor=self.minor + 1)

    @property
    def label(self):
        return f"{self.major}.{self.minor}"

    @classmethod
    def parse(cls, text):
        parts = text.split(".")
        return cls(int(parts[0]), int(parts[1]))


class Level(enum.Enum):
    LOW = 1
    MID = 2
    HIGH = 3

    def describe(self):
        return f"{self.name.lower()} ({self.value})"

    @property
    def is_high(self):
        return self.value == 3

    @classmethod
    def parse(cls, text):
        return cls[text.upper()]


HANDLERS = {}


def register(key_or_obj, /):
    if not isinstance(key_or_obj, str):
        HANDLERS[key_or_obj.__name__] = key_or_obj
        return key_or_obj

    def deco(obj):
        HANDLERS[key_or_obj] = obj
        return obj

    return deco


def fail(kind):
    """Raise the error named by `kind` from C++."""
    errors = {"key": KeyError, "index": IndexError, "range": IndexError, "argument": ValueError,
              "attribute": AttributeError}
    if kind in errors:
        raise errors[kind](kind)


fail_raw = fail


def run_in(cm, kind=None):
    with cm as entered:
        if kind is not None:
            fail(kind)
    return entered


python = sys.modules[__name__]


@pytest.fixture(params=[native, python], ids=["native", "python"])
def ns(request):
    return request.param


def same(ns, text):
    return text.replace(ns.__name__, "MOD")


# ---- SQLAlchemy tables ----------------------------------------------------------------


def test_tables_have_the_same_schema(ns):
    for table in ("parent", "child"):
        native_ddl = str(CreateTable(native.Base.metadata.tables[table]))
        assert native_ddl == str(CreateTable(python.Base.metadata.tables[table]))
    fk = next(iter(ns.Child.__table__.c.parent_id.foreign_keys))
    assert fk.target_fullname == "parent.id"
    assert [ix.name for ix in ns.Child.__table__.indexes] == ["ix_child_parent_id"]


def test_relationships_round_trip_through_sqlite(ns, tmp_path):
    engine = sa.create_engine(f"sqlite:///{tmp_path / 'db.sqlite'}")
    ns.Base.metadata.create_all(engine)
    with Session(engine) as s:
        p = ns.Parent(name="p1", children=[ns.Child(note="a"), ns.Child()])
        s.add(p)
        s.commit()
    with Session(engine) as s:
        p = s.scalars(sa.select(ns.Parent)).one()
        assert repr(p) == "Parent('p1')"
        assert [(c.note, c.parent is p) for c in p.children] == [("a", True), (None, True)]
        s.add(ns.Parent(name="p1"))
        with pytest.raises(sa.exc.IntegrityError):
            s.commit()
    engine.dispose()


# ---- dataclass ------------------------------------------------------------------------


def test_frozen_ordered_dataclass(ns):
    V = ns.Version
    v = V(1, 2, ("x",))
    assert dataclasses.is_dataclass(V) and [f.name for f in dataclasses.fields(V)] == ["major", "minor", "tags"]
    assert same(ns, repr(v)) == "Version(major=1, minor=2, tags=('x',))"
    assert v == V(1, 2) and hash(v) == hash(V(1, 2)) and sorted([V(2), v, V(1, 0)]) == [V(1, 0), v, V(2)]
    assert (v.bump(), v.label, V.parse("3.4")) == (V(1, 3), "1.2", V(3, 4))
    with pytest.raises(dataclasses.FrozenInstanceError):
        v.major = 5
    assert pickle.loads(pickle.dumps(v)) == v
    assert V.__match_args__ == ("major", "minor", "tags")
    with pytest.raises(TypeError):
        V()


# ---- enum -----------------------------------------------------------------------------


def test_enum_with_methods_and_properties(ns):
    L = ns.Level
    assert [m.name for m in L] == ["LOW", "MID", "HIGH"] and list(L.__members__) == ["LOW", "MID", "HIGH"]
    assert (L(3), L["MID"], L.parse("low")) == (L.HIGH, L.MID, L.LOW)
    assert (L.LOW.describe(), L.HIGH.is_high, L.MID.is_high) == ("low (1)", True, False)
    assert pickle.loads(pickle.dumps(L.MID)) is L.MID
    assert same(ns, repr(L.LOW)) == "<Level.LOW: 1>"
    with pytest.raises(ValueError):
        L(7)


# ---- registry decorator ------------------------------------------------------------------


def test_registry_decorator(ns):
    ns.HANDLERS.clear()

    @ns.register
    class Plain:
        pass

    @ns.register("named")
    def handler():
        return 1

    assert ns.HANDLERS == {"Plain": Plain, "named": handler} and handler() == 1


# ---- native errors and with blocks ----------------------------------------------------------


@pytest.mark.parametrize("kind, error", [
    ("key", KeyError), ("index", IndexError), ("range", IndexError), ("argument", ValueError),
    ("attribute", AttributeError),
])
def test_native_errors_keep_their_python_type(ns, kind, error):
    for f in (ns.fail, ns.fail_raw):
        with pytest.raises(error):
            f(kind)
    assert ns.fail("none") is None


class Recorder:
    """A context manager that records what __exit__ received and answers `suppress`."""

    def __init__(self, suppress):
        self.suppress, self.seen = suppress, []

    def __enter__(self):
        self.seen.append("enter")
        return "entered"

    def __exit__(self, exc_type, exc, tb):
        self.seen.append(exc_type)
        return self.suppress


@pytest.mark.parametrize("kind, suppress, raises", [
    (None, False, None),
    ("key", False, KeyError),
    ("key", True, None),
    ("range", True, None),
    ("range", False, IndexError),
])
def test_with_blocks_honour_exit(ns, kind, suppress, raises):
    cm = Recorder(suppress)
    if raises:
        with pytest.raises(raises):
            ns.run_in(cm, kind)
    else:
        ns.run_in(cm, kind)
    expected_type = None if kind is None else {"key": KeyError, "range": IndexError}[kind]
    assert cm.seen == ["enter", expected_type]
    assert ns.run_in(contextlib.nullcontext(5)) == 5
    assert ns.run_in(contextlib.suppress(KeyError), "key") is None


def test_one_line_module_function(ns):
    assert ns.fail.__doc__ == "Raise the error named by `kind` from C++."
    assert list(inspect.signature(ns.fail).parameters) == ["kind"]
    assert (ns.fail.__name__, ns.fail.__module__) == ("fail", ns.__name__)
