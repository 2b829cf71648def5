"""The extension is the package: dotted modules, package data folders, `python -m`."""
import importlib
import sys

import quor_lumbrel


def test_import_is_cheap(run_fresh):
    out = run_fresh("""
        import sys, quor_lumbrel
        heavy = [m for m in ("pandas", "numpy", "sklearn", "pydantic", "sqlalchemy", "zmq") if m in sys.modules]
        print(heavy)
    """).stdout.strip()
    assert out == "[]"


def test_submodules_are_real_modules():
    mod = importlib.import_module("quor_lumbrel.engine.utils.cache_utils")
    assert sys.modules["quor_lumbrel.engine.utils.cache_utils"] is mod
    assert mod.__spec__.name == "quor_lumbrel.engine.utils.cache_utils"
    pkg = importlib.import_module("quor_lumbrel.engine.utils")
    assert pkg.__path__[0].endswith("quor_lumbrel/engine/utils")
    assert quor_lumbrel.__path__[0].endswith("quor_lumbrel")


def test_unknown_submodule_raises():
    import pytest

    with pytest.raises(ModuleNotFoundError):
        importlib.import_module("quor_lumbrel.engine.no_such_module")


def test_package_data_reader_points_at_package_folder():
    import importlib.resources as resources

    files = resources.files("quor_lumbrel.engine.utils")
    assert str(files).endswith("quor_lumbrel/engine/utils")
