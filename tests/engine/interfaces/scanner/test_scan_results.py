import sys
import traceback
import typing

import pytest

from quor_lumbrel.engine.interfaces.scanner.scan_results import (
    AbstractCodeScannerResult,
    ScanExceptionDict,
    exception_to_json,
)


def raised(fn):
    try:
        fn()
    except BaseException as e:  # noqa: BLE001
        return e
    raise AssertionError("no exception")


# A small call chain: user_a calls lib_b, which calls user_c, which raises.
def user_c():
    raise ValueError("deep")


def lib_b():
    user_c()


def user_a():
    lib_b()


def is_user(frame):
    return frame.f_code.co_name.startswith("user") or frame.f_code.co_name == "<lambda>"


def line_of(fn, needle):
    import inspect

    lines, start = inspect.getsourcelines(fn)
    return start + next(i for i, text in enumerate(lines) if needle in text)


class TestRecord:
    def test_typed_dict(self):
        assert typing.is_typeddict(ScanExceptionDict)
        assert list(ScanExceptionDict.__annotations__) == ["type", "message", "filename", "line_number",
                                                            "traceback"]

    def test_never_raised(self):
        r = exception_to_json(ValueError("boom"), None)
        assert r == {"type": "ValueError", "message": "boom", "filename": None, "line_number": None,
                     "traceback": None}
        assert list(r) == ["type", "message", "filename", "line_number", "traceback"]

    def test_empty_message_and_bare_class_name(self):
        class Custom(KeyError):
            pass

        r = exception_to_json(raised(lambda: (_ for _ in ()).throw(Custom())), None)
        assert r["type"] == "Custom" and r["message"] == ""

    def test_without_test_takes_deepest(self):
        exc = raised(user_a)
        r = exception_to_json(exc, None)
        assert r["filename"] == __file__ and r["line_number"] == line_of(user_c, "raise ValueError")

    def test_stops_before_library_code(self):
        exc = raised(user_a)
        r = exception_to_json(exc, is_user)
        assert r["filename"] == __file__ and r["line_number"] == line_of(user_a, "lib_b()")
        assert r["traceback"] == "\n".join(traceback.format_exception(type(exc), exc, exc.__traceback__))
        assert r["traceback"].endswith("ValueError: deep\n") and "\n\n  File" in r["traceback"]

    def test_head_entry_is_taken_when_next_is_not_user_code(self):
        exc = raised(user_a)
        r = exception_to_json(exc, lambda fr: False)
        assert r["line_number"] == exc.__traceback__.tb_lineno

    def test_single_entry_never_calls_test(self):
        calls = []
        try:
            raise RuntimeError("here")
        except RuntimeError as e:
            exc = e
        r = exception_to_json(exc, lambda fr: calls.append(fr) or True)
        assert calls == [] and r["line_number"] == exc.__traceback__.tb_lineno

    def test_failing_test_propagates(self):
        exc = raised(user_a)

        def bad(frame):
            raise LookupError("test broke")

        with pytest.raises(LookupError, match="test broke"):
            exception_to_json(exc, bad)

    def test_failing_str_keeps_the_users_error(self):
        class Grumpy(Exception):
            def __str__(self):
                raise RuntimeError("no text for you")

        def user_raise():
            raise Grumpy()

        exc = raised(user_raise)
        r = exception_to_json(exc, None)
        assert r["type"] == "Grumpy" and r["message"] == "<exception str() failed>"
        assert r["traceback"].startswith("Traceback") and "Grumpy" in r["traceback"]


class Minimal(AbstractCodeScannerResult):
    """The smallest concrete result: every abstract member answers trivially."""

    values = property(lambda self: [])
    scan_errors = property(lambda self: None)

    def get_model_state(self, name, line_number=None): return None
    def get_dataframe_state(self, name, line_number=None): return None
    def list_dataframes(self): return []
    def list_models(self): return []
    def get_dataframe_state_by_object_id(self, object_id): return None
    def get_model_state_by_object_id(self, object_id): return None
    def get_models(self): return []
    def get_dataframes(self): return []
    def create_full_lineage_graph(self, graph_format="dot"): return graph_format


class TestInterface:
    def test_abstract_members(self):
        assert AbstractCodeScannerResult.__abstractmethods__ == {
            "values", "scan_errors", "get_model_state", "get_dataframe_state", "list_dataframes", "list_models",
            "get_dataframe_state_by_object_id", "get_model_state_by_object_id", "get_models", "get_dataframes",
            "create_full_lineage_graph"}
        with pytest.raises(TypeError):
            AbstractCodeScannerResult()

    def test_imports_default_and_setter(self):
        a, b = Minimal(), Minimal()
        assert a.imports == "" and b.imports == ""
        a.imports = "import os"
        assert a.imports == "import os" and b.imports == "" and AbstractCodeScannerResult._imports == ""

    def test_default_candidates(self):
        r = Minimal()
        assert r.candidate_test_states == [] and r.debug_candidate_test_states == []
        assert r.candidate_test_states is not r.candidate_test_states
        assert r.training_validation_common_ancestors == set()
        assert r.create_full_lineage_graph() == "dot"
