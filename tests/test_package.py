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


def test_every_module_is_named_after_its_source_file():
    import collections
    import re

    sources = quor_lumbrel._module_sources()
    counts = collections.Counter(name for name, _ in sources)
    assert [name for name, n in counts.items() if n > 1] == []
    for name, source in sources:
        rel = re.search(r"src/(quor_lumbrel/.*)\.cpp$", source.replace("\\", "/"))
        assert rel, (name, source)
        dotted = rel.group(1).replace("/", ".").removesuffix(".__init__")
        assert dotted == name, (name, source)


def test_pkgutil_lists_the_registered_modules(run_fresh):
    import json
    import pkgutil

    registered = {name for name, _ in quor_lumbrel._module_sources()}
    packages = {name.rsplit(".", i)[0] for name in registered for i in range(1, name.count(".") + 1)}
    top = {(m.name, m.ispkg) for m in pkgutil.iter_modules(quor_lumbrel.__path__, "quor_lumbrel.")}
    assert top == {(n, n in packages) for n in registered | packages if n.count(".") == 1}
    # walk_packages imports each package to read its __path__: a fresh interpreter keeps that out of this one.
    out = run_fresh("""
        import json, pkgutil, quor_lumbrel
        print(json.dumps(sorted(m.name for m in pkgutil.walk_packages(quor_lumbrel.__path__, "quor_lumbrel."))))
    """).stdout
    assert set(json.loads(out)) == (registered | packages) - {"quor_lumbrel"}


def test_plain_classes_do_not_load_pydantic(run_fresh):
    # The RCA pool declares plain classes only: building them must not import pydantic.
    out = run_fresh("""
        import sys
        import quor_lumbrel.engine.rca.rca_config_pool as pool
        assert isinstance(pool.RCAConfigTestPool, type)
        print("pydantic" in sys.modules)
    """).stdout.strip()
    assert out == "False"
