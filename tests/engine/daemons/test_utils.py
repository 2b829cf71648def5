"""The daemon's shared operations, in process."""
import errno
import json
import logging
import os
import re
import sys
import threading
import time
import uuid

import pytest

from quor_lumbrel.engine.daemons import utils


# ---------------------------------------------------------------- publishing and output

def test_publish_json_sends_the_mapping_unchanged(publisher):
    utils.publish_json({"b": 1, "a": [2]}, publisher)
    utils.publish_pong_message(publisher)
    utils.publish_pong_message(publisher)
    assert publisher.sent == [{"b": 1, "a": [2]}, {"type": "pong", "result": None}, {"type": "pong", "result": None}]
    assert list(publisher.sent[0]) == ["b", "a"]
    assert publisher.sent[1] is not publisher.sent[2]


@pytest.mark.parametrize("text, written", [("BYE!", "BYE!\n"), ("", "\n"), ("é ✓", "é ✓\n")])
def test_output_writes_one_line(capsys, text, written):
    utils.output(text)
    assert capsys.readouterr().out == written


def test_output_refuses_what_is_not_text():
    with pytest.raises(TypeError):
        utils.output(5)


@pytest.mark.parametrize("payload, expected", [
    ({}, None),
    ({"path": ["file"]}, None),
    ({"path": "file"}, None),
    ({"path": {}}, None),
    ({"path": {"file": None}}, None),
    ({"path": {"file": {"a": 1}}}, {"a": 1}),
    ({"path": {"file": 3}}, 3),
    ({"path": {"file": "/p/a.py"}}, "/p/a.py"),
])
def test_get_value_from_json(payload, expected):
    assert utils.get_value_from_json(payload, "path", "file") == expected


def test_socket_roles_are_structural_protocols(publisher):
    import typing
    assert typing.Protocol in utils.SendJsonProtocol.__mro__
    assert "send_json" in utils.SendJsonProtocol.__dict__
    assert "recv_json" in utils.ReceiveJsonProtocol.__dict__


@pytest.mark.parametrize("name", ["get_or_create_dotenv", "get_all_recommenders",
                                  "default_test_recommender_repo_factory", "default_rca_recommender_repo_factory"])
def test_operations_that_take_nothing_say_so(name):
    import inspect
    operation = getattr(utils, name)
    assert not inspect.signature(operation).parameters
    with pytest.raises(TypeError):
        operation("unexpected")


# ---------------------------------------------------------------- DaemonContext

class Factory:
    def __init__(self, results):
        self.results = list(results)
        self.calls = []

    def __call__(self, *args):
        self.calls.append(args)
        r = self.results.pop(0)
        if isinstance(r, Exception):
            raise r
        return r


def make_context(publisher, **factories):
    return utils.DaemonContext(publisher=publisher, telemetry="T", **factories)


def test_context_starts_empty_and_builds_nothing(publisher):
    scanner = Factory(["S"])
    ctx = make_context(publisher, code_scanner_factory=scanner)
    assert ctx.publisher is publisher and ctx.telemetry == "T"
    assert ctx.scan_results == {} and ctx.test_results == {}
    assert scanner.calls == []
    ctx.scan_results["/a.py"] = 1
    assert ctx.scan_results is ctx.scan_results and ctx.scan_results == {"/a.py": 1}


def test_services_are_built_once_on_first_read(publisher):
    scanner, repo, rca = Factory(["S"]), Factory(["R"]), Factory(["C"])
    ctx = make_context(publisher, code_scanner_factory=scanner, test_recommender_factory=repo,
                       rca_recommender_factory=rca)
    assert [ctx.code_scanner, ctx.code_scanner] == ["S", "S"]
    assert [ctx.recommender_repository, ctx.recommender_repository] == ["R", "R"]
    assert [ctx.rca_recommender, ctx.rca_recommender] == ["C", "C"]
    assert scanner.calls == [("T",)] and repo.calls == [()] and rca.calls == [()]


def test_a_factory_that_gives_none_or_raises_runs_again(publisher):
    scanner = Factory([None, ValueError("broken"), "S"])
    ctx = make_context(publisher, code_scanner_factory=scanner)
    assert ctx.code_scanner is None
    with pytest.raises(ValueError, match="broken"):
        ctx.code_scanner
    assert ctx.code_scanner == "S"
    assert len(scanner.calls) == 3


def test_polling_callbacks_run_on_a_copy(publisher):
    ctx = make_context(publisher)
    seen = []

    def a(c):
        seen.append("a")
        c.remove_polling_callback(a)
        c.add_polling_callback(late)

    def b(c):
        seen.append("b")

    def late(c):
        seen.append("late")

    ctx.run_polling_callbacks()
    ctx.add_polling_callback(a)
    ctx.add_polling_callback(b)
    ctx.add_polling_callback(b)
    ctx.remove_polling_callback(lambda c: None)
    ctx.run_polling_callbacks()
    assert seen == ["a", "b", "b"]
    seen.clear()
    ctx.remove_polling_callback(b)
    ctx.run_polling_callbacks()
    assert seen == ["b", "late"]


def test_a_raising_callback_stops_the_run(publisher):
    ctx = make_context(publisher)
    seen = []

    def bad(c):
        raise RuntimeError("callback failed")

    ctx.add_polling_callback(bad)
    ctx.add_polling_callback(lambda c: seen.append(c))
    with pytest.raises(RuntimeError):
        ctx.run_polling_callbacks()
    assert seen == [] and len(ctx._callbacks) == 2


def test_llm_agent_is_none_with_llm_off(publisher, isolated):
    assert make_context(publisher).llm_agent is None


# ---------------------------------------------------------------- source and workspace

def write_notebook(path, cells):
    path.write_text(json.dumps({"cells": cells, "metadata": {}}))


@pytest.mark.parametrize("name", ["nb.ipynb", "NB.IPYNB"])
def test_notebook_yields_its_code_cells(tmp_path, name):
    path = tmp_path / name
    write_notebook(path, [
        {"cell_type": "code", "source": ["a = 1\n", "b = 2"]},
        {"cell_type": "markdown", "source": ["# title"]},
        {"cell_type": "code", "source": []},
        {"cell_type": "code", "source": ["c = 3"]},
    ])
    assert utils.get_file_source(str(path)) == "a = 1\nb = 2\n\nc = 3"


def test_notebook_cell_source_may_be_one_text(tmp_path):
    # Both forms are valid notebook documents; writers mix them in one file.
    path = tmp_path / "nb.ipynb"
    write_notebook(path, [
        {"cell_type": "code", "source": "a = 1\nb = 2"},
        {"cell_type": "code", "source": ["c = 3\n", "d = 4"]},
        {"cell_type": "code", "source": ""},
        {"cell_type": "markdown", "source": "# title"},
    ])
    assert utils.get_file_source(str(path)) == "a = 1\nb = 2\nc = 3\nd = 4\n"


@pytest.mark.parametrize("source", [None, 3, {"text": "a = 1"}])
def test_notebook_cell_source_of_another_shape_is_named(tmp_path, source):
    path = tmp_path / "nb.ipynb"
    write_notebook(path, [{"cell_type": "code", "source": source}])
    with pytest.raises(TypeError, match=r"code cell's \"source\" in .*nb\.ipynb must be a text or a list of texts, not "):
        utils.get_file_source(str(path))


def test_notebook_with_a_byte_order_mark_is_read_as_utf8(tmp_path):
    path = tmp_path / "nb.ipynb"
    text = json.dumps({"cells": [{"cell_type": "code", "source": "name = 'café ✓'"}]}, ensure_ascii=False)
    path.write_bytes(b"\xef\xbb\xbf" + text.encode("utf-8"))
    assert utils.get_file_source(str(path)) == "name = 'café ✓'"


@pytest.mark.parametrize("document, says", [
    ({"cells": ["x = 1"]}, 'Cell 1 of the notebook {} must be an object with "cell_type" and "source", not a text'),
    ({"cells": [{"cell_type": "code", "source": "x = 1"}, None]},
     'Cell 2 of the notebook {} must be an object with "cell_type" and "source", not null'),
    ({"cells": {"0": {"cell_type": "code"}}}, 'The "cells" of the notebook {} must be a list, not an object'),
    ([{"cell_type": "code", "source": "x = 1"}],
     'The text of the notebook {} must be one JSON object with its "cells", not a list'),
])
def test_notebook_of_another_shape_is_named(tmp_path, document, says):
    path = tmp_path / "nb.ipynb"
    path.write_text(json.dumps(document))
    with pytest.raises(TypeError) as info:
        utils.get_file_source(str(path))
    assert str(info.value) == says.format(path)


@pytest.fixture(scope="module")
def code_scanner():
    from quor_lumbrel.engine.implementations.scanner import DebuggerCodeScanner
    return DebuggerCodeScanner()


MARKDOWN = {"cell_type": "markdown", "source": "# notes"}


@pytest.mark.parametrize("cells, raised, says", [
    # a shell line in the notebook's third cell (the second code cell)
    ([{"cell_type": "code", "source": ["import math\n", "x = 1\n"]}, MARKDOWN,
      {"cell_type": "code", "source": "%matplotlib inline\ny = 2\n!pip list\n"}],
     SyntaxError, "invalid syntax (nb.ipynb, cell 3, line 3)"),
    # a magic that does not start its line
    ([{"cell_type": "code", "source": "if True:\n    %time x = 1\n"}], SyntaxError,
     "invalid syntax (nb.ipynb, cell 1, line 2)"),
    # a message that names a line of another cell
    ([{"cell_type": "code", "source": "a = 1\nif a:\n"}, MARKDOWN, {"cell_type": "code", "source": "b = 2"}],
     IndentationError, "expected an indented block after 'if' statement on line 2 of cell 1 (nb.ipynb, cell 3, line 1)"),
])
def test_notebook_parse_failures_name_the_cell_and_its_line(tmp_path, code_scanner, cells, raised, says):
    path = tmp_path / "nb.ipynb"
    write_notebook(path, cells)
    with pytest.raises(SyntaxError) as info:
        utils.scan_file(code_scanner, str(path))
    assert type(info.value) is raised and str(info.value) == says
    assert info.value.__cause__ is not None   # the parser's own error, with the joined text's line


def test_notebook_magics_that_start_a_line_scan(tmp_path, code_scanner):
    path = tmp_path / "nb.ipynb"
    write_notebook(path, [{"cell_type": "code", "source": "%matplotlib inline\nx = 1\n"},
                          {"cell_type": "code", "source": "%%time\ny = x + 1\n"}])
    result = utils.scan_file(code_scanner, str(path))
    assert result.scan_errors is None


def test_plain_file_is_read_afresh(tmp_path):
    path = tmp_path / "a.ipynb.py"
    path.write_text("x = 1\n")
    assert utils.get_file_source(str(path)) == "x = 1\n"
    path.write_text("x = 2\ny = 3\n")
    assert utils.get_file_source(str(path)) == "x = 2\ny = 3\n"
    assert utils.get_file_source(str(tmp_path / "missing.py")) == ""


class NoScanner:
    def scan_code(self, **kw):
        raise AssertionError("a path that cannot be read must not reach the scanner")


@pytest.mark.parametrize("make_path, raised, number", [
    (lambda tmp: str(tmp), IsADirectoryError, errno.EISDIR),
    (lambda tmp: str(tmp / "missing.py"), FileNotFoundError, errno.ENOENT),
    (lambda tmp: os.fsencode(tmp / "missing.py"), FileNotFoundError, errno.ENOENT),
    (lambda tmp: tmp / "missing.py", FileNotFoundError, errno.ENOENT),
])
def test_scan_of_a_path_that_names_no_file_raises_the_os_error(tmp_path, make_path, raised, number):
    path = make_path(tmp_path)
    with pytest.raises(raised) as info:
        utils.scan_file(NoScanner(), path)
    assert type(info.value) is raised
    assert (info.value.errno, info.value.strerror) == (number, os.strerror(number))
    assert info.value.filename is path


@pytest.mark.parametrize("content, says, cause", [
    (b'x = 1\ny = "\xff"\n', "as utf-8 text: 'utf-8' codec can't decode byte 0xff", UnicodeDecodeError),
    (b'x = "\xff"\n', "invalid or missing encoding declaration", SyntaxError),
    (b"# -*- coding: no-such-codec -*-\nx = 1\n", "unknown encoding", SyntaxError),
])
def test_scan_of_an_undecodable_file_raises_syntax_error_from_the_decoding_error(tmp_path, content, says, cause):
    path = tmp_path / "bad.py"
    path.write_bytes(content)
    with pytest.raises(SyntaxError) as info:
        utils.scan_file(NoScanner(), str(path))
    assert str(info.value).startswith(f"Cannot read {path}") and says in str(info.value)
    assert type(info.value.__cause__) is cause and info.value.__suppress_context__


@pytest.fixture
def restore_cwd_and_path():
    cwd, path = os.getcwd(), list(sys.path)
    yield
    os.chdir(cwd)
    sys.path[:] = path


@pytest.mark.parametrize("workspace, expected", [
    ("p", "p"),              # the workspace holds the file
    ("q", "p/src"),          # it does not: the file's folder
    (None, "p/src"),
    ("", "p/src"),
    ("p/nope", "p/src"),     # a workspace that does not exist
])
def test_project_workspace_choice(tmp_path, restore_cwd_and_path, workspace, expected):
    (tmp_path / "p" / "src").mkdir(parents=True)
    (tmp_path / "q").mkdir()
    os.chdir(tmp_path)
    before_path = list(sys.path)
    ws = None if workspace is None else (str(tmp_path / workspace) if workspace else "")
    with utils.chdir_project_workspace(str(tmp_path / "p" / "src" / "a.py"), ws):
        assert os.getcwd() == str(tmp_path / expected)
        assert sys.path[-1] == str(tmp_path / expected)
    assert os.getcwd() == str(tmp_path) and sys.path == before_path


def test_project_workspace_falls_back_to_the_current_folder(tmp_path, restore_cwd_and_path):
    os.chdir(tmp_path)
    with utils.chdir_project_workspace("/does/not/exist/a.py"):
        assert os.getcwd() == str(tmp_path) and sys.path[-1] == str(tmp_path)
    with utils.chdir_project_workspace("a.py"):
        assert sys.path[-1] == "."
    with pytest.raises(KeyError):
        with utils.chdir_project_workspace(""):
            assert sys.path[-1] == str(tmp_path)
            raise KeyError("x")
    assert os.getcwd() == str(tmp_path) and str(tmp_path) not in sys.path


def test_working_directory(tmp_path, restore_cwd_and_path):
    before = list(sys.path)
    with utils.working_directory(tmp_path):
        assert os.getcwd() == str(tmp_path) and sys.path[0] == str(tmp_path)
    assert sys.path == before
    with utils.working_directory(tmp_path):
        sys.path[0] = "replaced"
    assert sys.path[0] == "replaced"
    sys.path.pop(0)
    with pytest.raises(FileNotFoundError):
        with utils.working_directory(tmp_path / "missing"):
            pass
    assert sys.path == before


# ---------------------------------------------------------------- recommendations and RCA formatting

class Node:
    def __init__(self, text):
        self.text = text

    def as_string(self):
        return self.text


class State:
    def __init__(self, line_no, text):
        self.line_no, self.node = line_no, Node(text)


class Config:
    def __init__(self, alias, rank):
        self.alias, self.description, self.rank = alias, f"{alias} test", rank

    def to_dict(self):
        return {"alias": self.alias}

    def get_test_rank(self, scan_results):
        return self.rank


class Repository:
    def __init__(self, by_line):
        self.by_line = by_line

    def recommend(self, state):
        return self.by_line[state.line_no]


class ScanResult:
    def __init__(self, states):
        self.candidate_test_states = states


def test_recommendations_are_ranked_and_stable():
    states = [State(12, "df2 = df[df.a > 1]"), State(3, "df = load()")]
    repo = Repository({12: [Config("z_score", 3), Config("drift", 1)], 3: [Config("nulls", 3)]})
    records = utils.generate_recommendations(repo, ScanResult(states))
    assert [r["quor_api"] for r in records] == ["quor.drift", "quor.z_score", "quor.nulls"]
    first = records[1]
    assert list(first) == ["quor_api", "description", "code_line", "line_no", "test_id", "content", "rank"]
    assert first["code_line"] == "Line 12: df2 = df[df.a > 1]" and first["line_no"] == 12
    assert re.fullmatch(r"z_score__[0-9a-f-]{36}", first["test_id"])
    uuid.UUID(first["test_id"].split("__")[1], version=4)
    again = utils.generate_recommendations(repo, ScanResult(states))
    assert {r["test_id"] for r in records}.isdisjoint(r["test_id"] for r in again)
    assert utils.generate_recommendations(repo, ScanResult([])) == []


class Result:
    def __init__(self, n):
        self.n = n

    def to_json(self):
        return json.dumps({"run_id": self.n, "test_name": "t"})


class RCAResults:
    def __init__(self, results):
        self.results = results

    def interpret(self):
        return "root cause"


def test_format_rca_results_keys_by_node_and_context():
    ctx = ("Base Dataset = df, Base Label Dataset = NoneComparison Dataset = df2, "
           "Comparison Label Dataset = NoneModel = None")
    formatted, interpretation = utils.format_rca_results(RCAResults({("A", ctx): Result(1), ("B", "c"): Result(2)}))
    assert formatted == {"result": {f"A - {ctx}": {"run_id": 1, "test_name": "t"},
                                    "B - c": {"run_id": 2, "test_name": "t"}}}
    assert interpretation == "root cause"
    assert utils.format_rca_results(RCAResults({})) == ({"result": {}}, "root cause")


# ---------------------------------------------------------------- .env

def test_dotenv_is_created_once(isolated, capsys):
    path = utils.get_or_create_dotenv()
    expected = isolated / "data" / "quor_lumbrel" / ".env"
    assert str(path) == str(expected) and expected.read_text() == ""
    assert capsys.readouterr().out == f".env file created at {expected}\n"
    assert expected.stat().st_mode & 0o077 == 0, "the file holds provider keys"
    expected.write_text("A=1\n")
    assert str(utils.get_or_create_dotenv()) == str(expected)
    assert capsys.readouterr().out == "" and expected.read_text() == "A=1\n"


def test_dotenv_folder_that_cannot_be_made(isolated):
    (isolated / "data").write_text("a file where the folder should be")
    with pytest.raises(Exception) as info:
        utils.get_or_create_dotenv()
    assert type(info.value) is Exception
    assert str(info.value) == ("Unable to create .env file automatically. Please try creating a .env file at "
                               f"location: {isolated / 'data' / 'quor_lumbrel'}")
    # the system's own words say why, as the cause
    cause = info.value.__cause__
    assert type(cause) is NotADirectoryError and cause.filename == str(isolated / "data" / "quor_lumbrel")
    assert info.value.__suppress_context__


def test_dotenv_that_cannot_be_created_in_its_folder(isolated):
    folder = isolated / "data" / "quor_lumbrel"
    folder.mkdir(parents=True)
    (folder / ".env").symlink_to(folder / "nowhere")  # a name taken, with no file behind it
    with pytest.raises(Exception, match="^Unable to create .env file automatically") as info:
        utils.get_or_create_dotenv()
    assert type(info.value.__cause__) is FileExistsError and info.value.__cause__.filename == str(folder / ".env")


# ---------------------------------------------------------------- dashboard relay

class SlowTelemetry:
    user_id = uuid.UUID(int=1)
    session_id = uuid.UUID(int=2)
    _session_key = None

    def __init__(self):
        self.logins = 0

    def get_session_key(self):
        self.logins += 1
        time.sleep(2)
        raise ConnectionError("dashboard unreachable")


def test_error_report_neither_blocks_nor_raises(caplog):
    telemetry = SlowTelemetry()
    began = time.monotonic()
    with caplog.at_level(logging.INFO, logger="quor_lumbrel.engine.daemons.utils"):
        utils.log_error_to_dashboard(telemetry=telemetry, error_msg="KeyError: 'x'", event_type="test", label=None)
        assert time.monotonic() - began < 1.0
        for t in threading.enumerate():
            if t.name == "quor-dashboard-error":
                t.join(10)
    assert telemetry.logins == 1
    assert "dashboard unreachable" in caplog.text
    utils.log_error_to_dashboard(telemetry=None, error_msg="x", event_type="scan", label="")


def test_error_report_changes_the_process_before_it_returns(run_fresh):
    # The report thread goes on after the call; what loading its HTTP library
    # does to the process (modules, warning filters) is done by then, so it
    # cannot land in a later request (a scan that compares the process).
    proc = run_fresh("""
        import sys, threading, uuid, warnings
        from quor_lumbrel.engine.daemons import utils
        go = threading.Event()

        class HeldTelemetry:
            user_id, session_id, _session_key = uuid.UUID(int=1), uuid.UUID(int=2), None

            def get_session_key(self):
                go.wait(30)
                raise ConnectionError("dashboard unreachable")

        print("before", "requests" in sys.modules)
        utils.log_error_to_dashboard(telemetry=HeldTelemetry(), error_msg="x", event_type="scan", label="")
        loaded, filters = "requests" in sys.modules, list(warnings.filters)
        go.set()
        [t.join(30) for t in threading.enumerate() if t.name == "quor-dashboard-error"]
        print("after", loaded, warnings.filters == filters)
    """)
    assert proc.stdout.splitlines() == ["before False", "after True True"]


@pytest.fixture
def silent_dashboard():
    """A dashboard address on 127.0.0.1 that accepts connections and never answers."""
    import socket

    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    try:
        yield f"http://127.0.0.1:{server.getsockname()[1]}"
    finally:
        server.close()


SILENT_REPORTS = {
    "direct report": """
        utils.log_error_to_dashboard(telemetry=T(), error_msg="x", event_type="scan", label="")
    """,
    "failed scan through handle_message": """
        import asyncio
        from quor_lumbrel.engine.daemons.full import daemon

        class Publisher:
            def send_json(self, message):
                print("published", message.get("type"))

        ctx = utils.DaemonContext(publisher=Publisher(), telemetry=T())
        path = {"file": str(WORKSPACE / "missing.py"), "workspace": str(WORKSPACE)}
        asyncio.run(daemon.handle_message({"action": "scan", "path": path}, ctx))
    """,
}


@pytest.mark.parametrize("case", list(SILENT_REPORTS))
def test_a_pending_report_ends_before_the_interpreter(run_fresh, user_dirs, silent_dashboard, case, tmp_path):
    # The report is still waiting for the dashboard when the caller's program
    # ends; the exit waits for it (within the client's time-out) instead of
    # tearing its thread down mid-call.
    import textwrap

    code = textwrap.dedent("""
        import pathlib, uuid
        from quor_lumbrel.engine.daemons import utils
        WORKSPACE = pathlib.Path(%r)

        class T:
            user_id, session_id, _session_key = uuid.UUID(int=1), uuid.UUID(int=2), "key"
    """ % str(tmp_path)) + textwrap.dedent(SILENT_REPORTS[case]) + "print('returned')\n"
    began = time.monotonic()
    proc = run_fresh(code, env={**user_dirs, "QUOR_DASHBOARD_URL": silent_dashboard}, check=False)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.splitlines()[-1] == "returned"
    assert "Read timed out" in proc.stderr
    assert time.monotonic() - began < 60


class StoreTelemetry:
    def __init__(self, events):
        self.events = events
        self.deleted = False

    def select_all(self):
        return self.events

    def delete_all(self):
        self.deleted = True

    def get_session_key(self):
        raise AssertionError("no login without events")


def test_stored_telemetry_without_events_sends_nothing(caplog):
    with caplog.at_level(logging.INFO, logger="quor_lumbrel.engine.daemons.utils"):
        utils.send_stored_telemetry_to_dashboard(StoreTelemetry([]))
        assert caplog.text == ""
        # A store that cannot be read gives no list: logged, start-up goes on.
        telemetry = StoreTelemetry(None)
        utils.send_stored_telemetry_to_dashboard(telemetry)
    assert "NoneType" in caplog.text and not telemetry.deleted
