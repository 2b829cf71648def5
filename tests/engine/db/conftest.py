import pytest
import sqlalchemy
from sqlalchemy.orm import sessionmaker

from quor_lumbrel.engine.db.models import Base
from quor_lumbrel.engine.db.serializer import json_serializer


@pytest.fixture
def engine(tmp_path):
    """A real SQLite file with every engine-store table, written through the store's JSON writer."""
    eng = sqlalchemy.create_engine(f"sqlite:///{tmp_path / 'store.db'}", json_serializer=json_serializer)
    Base.metadata.create_all(eng)
    yield eng
    eng.dispose()


@pytest.fixture
def session(engine):
    s = sessionmaker(bind=engine)()
    yield s
    s.close()
