import inspect

import pytest

import quor_lumbrel.engine.interfaces.scanner as package
from quor_lumbrel.engine.interfaces.scanner import code_scanner, scan_results
from quor_lumbrel.engine.interfaces.scanner.code_scanner import AbstractCodeScanner, AbstractCodeTracer


def test_package_gathers_the_interfaces():
    assert package.__all__ == ["AbstractCodeScanner", "AbstractCodeScannerResult", "AbstractCodeTracer",
                               "ScanExceptionDict"]
    assert package.AbstractCodeScanner is code_scanner.AbstractCodeScanner
    assert package.AbstractCodeTracer is code_scanner.AbstractCodeTracer
    assert package.AbstractCodeScannerResult is scan_results.AbstractCodeScannerResult
    assert package.ScanExceptionDict is scan_results.ScanExceptionDict
    assert not hasattr(package, "exception_to_json")


@pytest.mark.parametrize(
    "cls, op, first",
    [(AbstractCodeScanner, "scan_code", "code_str"), (AbstractCodeTracer, "scan", "cmd")],
)
def test_abstract_operation(cls, op, first):
    with pytest.raises(TypeError, match=op):
        cls()
    with pytest.raises(TypeError, match=op):
        type("Incomplete", (cls,), {})()
    params = inspect.signature(getattr(cls, op)).parameters
    assert list(params) == ["self", first, "scan_globals", "scan_locals"]
    assert params["scan_globals"].default is None and params["scan_locals"].default is None
    assert cls.__doc__.strip() and cls.__module__ == "quor_lumbrel.engine.interfaces.scanner.code_scanner"

    calls = []
    Impl = type("Impl", (cls,), {op: lambda self, text, scan_globals=None, scan_locals=None:
                                 calls.append((text, scan_globals, scan_locals))})
    getattr(Impl(), op)("x = 1")
    assert calls == [("x = 1", None, None)]


def test_interfaces_are_distinct():
    assert not issubclass(AbstractCodeTracer, AbstractCodeScanner)
    assert not issubclass(AbstractCodeScanner, AbstractCodeTracer)


def test_loading_the_interfaces_does_not_load_the_state_model(run_fresh):
    run_fresh("""
        import sys
        import quor_lumbrel.engine.interfaces.scanner
        assert "quor_lumbrel.engine.entities.scanner" not in sys.modules
        assert "pandas" not in sys.modules
    """)
