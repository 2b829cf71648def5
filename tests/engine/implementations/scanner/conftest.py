import pytest


class TelemetryRecorder:
    """Stands in for the dashboard's telemetry sink: keeps the events it gets."""

    def __init__(self):
        self.events = []

    def event(self, event_type, label):
        self.events.append((event_type, label))


@pytest.fixture(scope="session")
def scanner_cls():
    import pandas  # noqa: F401  (the data libraries first, as the daemon does)
    import sklearn.linear_model  # noqa: F401
    from quor_lumbrel.engine.implementations.scanner.code_scanner import DebuggerCodeScanner

    return DebuggerCodeScanner


@pytest.fixture(scope="session")
def shared_scanner(scanner_cls):
    return scanner_cls()


@pytest.fixture(scope="session")
def skip_paths():
    """The library folders a back end is told to skip: the interpreter's, the site packages and the package's."""
    import os
    import site
    import sysconfig

    import pandas as pd
    import quor_lumbrel

    paths = {sysconfig.get_paths()[k] for k in ("stdlib", "platstdlib", "purelib", "platlib")}
    paths |= set(site.getsitepackages()) | {os.path.dirname(os.path.dirname(pd.__file__))}
    # The package itself is library code too, wherever the build put it.
    paths.add(os.path.dirname(os.path.abspath(quor_lumbrel.__file__)))
    return paths


@pytest.fixture
def telemetry():
    return TelemetryRecorder()


@pytest.fixture
def scanner(scanner_cls, telemetry):
    return scanner_cls(telemetry=telemetry)
