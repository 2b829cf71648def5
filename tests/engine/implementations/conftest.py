"""Scanned states for the data-test, runner and RCA tests: real data states
from the factory, collected in a real scan result, with lineage set by hand;
and an emptied test-log store for the tests that read back what a run logged."""
import pytest
import sqlalchemy

import quor_lumbrel.engine.entities.scanner  # noqa: F401  registers the data-state classes
from quor_lumbrel.engine.entities.scanner.datastate_factory import DataStateFactory
from quor_lumbrel.engine.entities.test_config import EntityTest
from quor_lumbrel.engine.implementations.db import SQLiteStorageTestLogs
from quor_lumbrel.engine.implementations.scanner.scan_results import CodeScannerResult


class Scan:
    def __init__(self):
        self.result = CodeScannerResult()

    def state(self, value, name, *parents, line_no=1):
        s = DataStateFactory.create_datastate(line_no=line_no, value=value, names={name})
        s.parent.update(parents)
        self.result.add_result(s)
        return s


@pytest.fixture
def scan():
    return Scan()


def make_test(name, category, parameters, **extra):
    return EntityTest.model_validate(dict(
        name=name, category=category, parameters=parameters, number_of_datasets_required=1,
        number_of_models_required=0, description="d", feature_type=["numerical"], version="2.0.0", active=True,
        **extra))


@pytest.fixture
def test_config():
    return make_test


@pytest.fixture
def storage():
    s = SQLiteStorageTestLogs()
    s.db_session.execute(sqlalchemy.text("DELETE FROM test_logs"))
    s.db_session.commit()
    return s
