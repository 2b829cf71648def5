import pathlib
import sys

import pytest

import quor_lumbrel
from quor_lumbrel.engine.utils.get_sample_data_path import _get_sample_data_path


@pytest.fixture
def engine_file():
    """Temporarily replace the file location recorded for quor_lumbrel.engine."""
    engine = sys.modules["quor_lumbrel.engine"]
    saved = engine.__file__

    def set_to(value):
        engine.__file__ = value

    yield set_to
    engine.__file__ = saved


def test_real_package_data_folder():
    expected = pathlib.Path(quor_lumbrel.__path__[0]) / "engine" / "db" / "migrations"
    assert _get_sample_data_path("engine/db/migrations") == expected
    assert _get_sample_data_path().parts[-2:] == ("quor_lumbrel", "sample_data")
    assert not _get_sample_data_path("no/such/folder").exists()


@pytest.mark.parametrize("location, folder_name, expected", [
    ("/site/quor_lumbrel/engine/__init__.py", "sample_data", "/site/quor_lumbrel/engine/sample_data"),
    ("/site/quor_lumbrel/engine/__init__.py", "engine/db/migrations",
     "/site/quor_lumbrel/engine/engine/db/migrations"),
    ("/site/quor_lumbrel.cpython-313-x86_64-linux-gnu.so", "engine/db/migrations",
     "/site/quor_lumbrel/engine/db/migrations"),
    ("/site/engine.pyc", "sample_data", "/site/quor_lumbrel/sample_data"),
])
def test_location_decides_the_folder(engine_file, location, folder_name, expected):
    engine_file(location)
    result = _get_sample_data_path(folder_name)
    assert isinstance(result, pathlib.Path) and result == pathlib.Path(expected)


def test_missing_location(engine_file):
    engine_file(None)
    for name in ("sample_data", "engine/db/migrations"):
        with pytest.raises(ValueError) as err:
            _get_sample_data_path(name)
        assert str(err.value) == 'Unable to find source for module "quor_lumbrel".'
