"""Request handlers, in process, with a recording publisher."""
import asyncio
import gc
import json
import os
import sys
import weakref

import pytest

from quor_lumbrel.engine.daemons import utils
from quor_lumbrel.engine.daemons.request_handlers import handlers


class ScanResult:
    def __init__(self, names, error):
        self.values = names
        self.scan_errors = error
        self.candidate_test_states = []

    def create_full_lineage_graph(self, graph_format="dot"):
        assert graph_format == "json"
        return json.dumps({"objects": self.values, "edges": []})


class ExecScanner:
    """Stands for the tracer scanner: runs the code and records the names it bound."""

    def __init__(self):
        self.seen_argv = None

    def scan_code(self, code_str, scan_globals=None, scan_locals=None):
        scan_globals = {"__name__": "__main__"} if scan_globals is None else scan_globals
        scan_globals.setdefault("__name__", "__main__")
        self.seen_argv = list(sys.argv)
        error = None
        code = compile(code_str, "<string>", "exec")  # source that does not compile fails the scan
        try:
            exec(code, scan_globals, scan_locals)
        except Exception as exc:
            error = {"type": type(exc).__name__, "message": str(exc), "filename": None,
                     "line_number": None, "traceback": None}
        names = sorted(k for k in (scan_locals or scan_globals) if not k.startswith("__"))
        return ScanResult(names, error)


class Repository:
    def recommend(self, state, target_state=None):
        return []


@pytest.fixture
def scan(publisher, capsys):
    scanner = ExecScanner()
    results = {}

    def run(request, repository=Repository()):
        handlers.handle_scan(action_json=request, code_scanner=scanner, recommender_repository=repository,
                             scan_results_dict=results, publisher_socket=publisher)
        return publisher.sent, capsys.readouterr().out.splitlines()

    run.scanner, run.results = scanner, results
    return run


@pytest.mark.parametrize("request_", [
    {"action": "scan"},
    {"action": "scan", "path": "a.py"},
    {"action": "scan", "path": {}},
    {"action": "scan", "path": {"file": None, "workspace": "/tmp"}},
])
def test_scan_without_a_file(scan, request_):
    sent, lines = scan(request_)
    assert sent == [{"type": "scan_failure", "result": "No file provided", "filename": None}]
    assert lines == []


def test_scan_publishes_lineage_then_recommendations(scan, tmp_path, restore_cwd):
    script = tmp_path / "job.py"
    script.write_text("import sys\nrows = [1, 2]\ntotal = sum(rows)\nraise ValueError('boom')\n")
    sent, lines = scan({"action": "scan", "path": {"file": str(script), "workspace": str(tmp_path)}})
    assert [m["type"] for m in sent] == ["df_lineage", "recommendations"]
    lineage = sent[0]
    assert list(lineage) == ["type", "result", "filename", "scan_error"]
    assert json.loads(lineage["result"])["objects"] == ["rows", "sys", "total"]
    assert lineage["scan_error"]["type"] == "ValueError" and lineage["scan_error"]["message"] == "boom"
    assert lineage["scan_error"]["filename"] == str(script)
    assert scan.results[str(script)].scan_errors["filename"] == str(script)
    assert sent[1] == {"type": "recommendations", "msg": f"Scanned {script}", "result": [], "filename": str(script)}
    assert lines == [f"Workspace: {tmp_path}", f"Scanning Python File: {script}", "Completed scan.",
                     "Scan produced 3 objects.", "Getting recommendations from scan...",
                     "Scan produced 0 recommendations."]
    # The script sees its own path as its command line, not the daemon's options.
    assert scan.scanner.seen_argv == [str(script)]


@pytest.fixture
def restore_cwd():
    cwd, path, argv = os.getcwd(), list(sys.path), list(sys.argv)
    yield
    os.chdir(cwd)
    sys.path[:] = path
    sys.argv[:] = argv


@pytest.mark.parametrize("name", ["missing.py", ""])
def test_scan_of_a_missing_file_is_a_failure(scan, tmp_path, name, restore_cwd):
    path = str(tmp_path / name) if name else ""
    sent, lines = scan({"action": "scan", "path": {"file": path}})
    [failure] = sent
    assert list(failure) == ["type", "result", "filename", "traceback"]
    assert failure["type"] == "scan_failure" and failure["filename"] == path
    assert failure["result"] == f"[Errno 2] No such file or directory: '{path}'"
    assert failure["traceback"][-1].startswith("FileNotFoundError: ")
    assert lines[-2:] == [f"Scan Exception: {path}", f"Exception: {failure['result']}"]
    assert path not in scan.results


@pytest.mark.parametrize("code, result", [
    ("import sys\nsys.exit()\n", "SystemExit()"),
    ("import sys\nsys.exit(3)\n", "3"),
    ("import argparse\nargparse.ArgumentParser().parse_args(['--publish-port', '1'])\n", "2"),
])
def test_a_script_that_exits_fails_its_scan_only(scan, tmp_path, code, result, restore_cwd):
    script = tmp_path / "exits.py"
    script.write_text(code)
    sent, lines = scan({"action": "scan", "path": {"file": str(script)}})
    assert [(m["type"], m["result"]) for m in sent] == [("scan_failure", result)]
    assert lines[-1] == f"Exception: {'' if result == 'SystemExit()' else result}"


def test_failed_rescan_keeps_the_earlier_result(scan, tmp_path, restore_cwd):
    script = tmp_path / "job.py"
    script.write_text("a = 1\n")
    scan({"action": "scan", "path": {"file": str(script)}})
    first = scan.results[str(script)]
    script.write_text("a = (\n")
    sent, _ = scan({"action": "scan", "path": {"file": str(script)}})
    assert sent[-1]["type"] == "scan_failure", sent
    assert sent[-1]["result"].startswith("'(' was never closed")
    assert scan.results[str(script)] is first


def test_a_rescan_frees_the_frames_of_the_result_it_replaces(publisher, capsys, tmp_path, restore_cwd):
    from quor_lumbrel.engine.implementations.scanner.code_scanner import DebuggerCodeScanner

    script = tmp_path / "job.py"
    script.write_text("import pandas as pd\nframe = pd.DataFrame({'a': range(5)})\nfirst = frame.head(2)\n")
    scanner, results = DebuggerCodeScanner(), {}

    def run():
        handlers.handle_scan(action_json={"path": {"file": str(script)}}, code_scanner=scanner,
                             recommender_repository=Repository(), scan_results_dict=results,
                             publisher_socket=publisher)

    run()
    frames = [weakref.ref(state.value) for state in results[str(script)].values]
    assert len(frames) == 2
    # A daemon's stored result has lived through full collections: only another full one finds it.
    gc.collect()
    run()
    assert [frame() for frame in frames] == [None, None]
    assert [state.value.shape for state in results[str(script)].values] == [(5, 1), (2, 1)]
    assert [m["type"] for m in publisher.sent] == ["df_lineage", "recommendations"] * 2


class FailingRepository:
    def recommend(self, state, target_state=None):
        raise RuntimeError("recommender broke")


class OneStateScanner(ExecScanner):
    def scan_code(self, *args, **kwargs):
        result = super().scan_code(*args, **kwargs)
        result.candidate_test_states = ["state"]
        return result


def test_recommendation_failure_follows_the_lineage(publisher, capsys, tmp_path, restore_cwd):
    script = tmp_path / "job.py"
    script.write_text("a = 1\n")
    handlers.handle_scan(action_json={"path": {"file": str(script)}}, code_scanner=OneStateScanner(),
                         recommender_repository=FailingRepository(), scan_results_dict={},
                         publisher_socket=publisher)
    assert [m["type"] for m in publisher.sent] == ["df_lineage", "recommendation_failure"]
    assert publisher.sent[1] == {"type": "recommendation_failure", "result": "recommender broke",
                                 "filename": str(script)}
    assert capsys.readouterr().out.splitlines()[-1] == "Getting recommendations from scan..."


class BrokenLineageScanner(ExecScanner):
    def scan_code(self, *args, **kwargs):
        result = super().scan_code(*args, **kwargs)

        def broken(graph_format="dot"):
            raise KeyError("some node")

        result.create_full_lineage_graph = broken
        return result


def test_lineage_failure_is_published_and_logged(publisher, tmp_path, restore_cwd, caplog):
    script = tmp_path / "job.py"
    script.write_text("a = 1\n")
    handlers.handle_scan(action_json={"path": {"file": str(script)}}, code_scanner=BrokenLineageScanner(),
                         recommender_repository=Repository(), scan_results_dict={}, publisher_socket=publisher)
    assert publisher.sent == [{"type": "lineage_failure", "result": "'some node'", "filename": str(script)}]
    [record] = [r for r in caplog.records if r.name == handlers.__name__]
    assert record.levelname == "WARNING" and record.getMessage() == f"The lineage graph of {script} failed"
    assert record.exc_info[0] is KeyError


@pytest.mark.parametrize("request_", [
    {"cellId": "c1", "code": "", "filename": "/nb.ipynb"},
    {"code": "a = 1", "filename": "/nb.ipynb"},
    {"cellId": "c1", "code": "a = 1", "filename": None},
])
def test_scan_cell_bad_request(publisher, capsys, request_):
    ctx = utils.DaemonContext(publisher=publisher, telemetry=None, code_scanner_factory=lambda t: ExecScanner())
    handlers.handle_scan_cell({"action": "scan_cell", **request_}, ctx)
    assert publisher.sent == [{"type": "scan_cell_failure", "result": "Bad request"}]
    assert capsys.readouterr().out == ""


def test_scan_cell_without_a_shell(publisher, capsys):
    ctx = utils.DaemonContext(publisher=publisher, telemetry=None, code_scanner_factory=lambda t: ExecScanner())
    handlers.handle_scan_cell({"cellId": "c1", "code": "a = 1", "filename": "/nb.ipynb"}, ctx)
    [failure] = publisher.sent
    assert (failure["type"], failure["result"], failure["filename"]) == ("scan_failure", "Ipython not found", "/nb.ipynb")
    assert capsys.readouterr().out == "Scan Exception: /nb.ipynb\n"


def test_scan_cell_runs_in_the_shell_namespace(publisher, capsys, monkeypatch, restore_cwd):
    from IPython.core.interactiveshell import InteractiveShell
    shell = InteractiveShell.instance()
    shell.user_ns["base"] = 40
    monkeypatch.setattr(handlers, "get_ipython", lambda: shell)
    ctx = utils.DaemonContext(publisher=publisher, telemetry=None, code_scanner_factory=lambda t: ExecScanner())
    handlers.handle_scan_cell({"cellId": "c7", "code": "answer = base + 2", "filename": "/nb.ipynb"}, ctx)
    [reply] = publisher.sent
    assert reply["type"] == "df_lineage_cell" and reply["filename"] == "c7" and reply["scan_error"] is None
    assert shell.user_ns["answer"] == 42 and ctx.scan_results == {}
    assert capsys.readouterr().out.endswith("Completed scan.\n")


def test_a_cell_scan_frees_the_frames_an_earlier_run_of_the_cell_made(publisher, capsys, monkeypatch, restore_cwd):
    from IPython.core.interactiveshell import InteractiveShell
    from quor_lumbrel.engine.implementations.scanner.code_scanner import DebuggerCodeScanner

    shell = InteractiveShell.instance()
    monkeypatch.setattr(handlers, "get_ipython", lambda: shell)
    ctx = utils.DaemonContext(publisher=publisher, telemetry=None, code_scanner_factory=lambda t: DebuggerCodeScanner())
    cell = {"cellId": "c1", "filename": "/nb.ipynb",
            "code": "import pandas as pd\nframe = pd.DataFrame({'a': range(5)})\nfirst = frame.head(2)\n"}
    handlers.handle_scan_cell(cell, ctx)
    frames = [weakref.ref(shell.user_ns[name]) for name in ("frame", "first")]
    gc.collect()
    handlers.handle_scan_cell(cell, ctx)
    assert [frame() for frame in frames] == [None, None]
    assert [m["type"] for m in publisher.sent] == ["df_lineage_cell"] * 2
    assert shell.user_ns["first"].shape == (2, 1)
    for name in ("pd", "frame", "first"):
        del shell.user_ns[name]


# ---------------------------------------------------------------- test and RCA

def test_test_on_an_unscanned_path(publisher, capsys):
    stored = {"t1": {"old": True}}
    handlers.handle_run_test(action_json={"test_id": "t1", "path": "/nope.py", "line_no": 1,
                                          "test_config": {"alias": "z_score"}},
                             scan_results_dict={}, test_results_dict=stored, rca_recommender=None,
                             telemetry=None, publisher_socket=publisher)
    assert publisher.sent == [{"type": "test_failure", "result": "'/nope.py'", "test_id": "t1", "filename": "/nope.py"}]
    assert capsys.readouterr().out.splitlines() == [
        "Test started: t1", "Using scan results for /nope.py", "Test Exception: t1", "Exception: '/nope.py'"]
    assert stored == {}


@pytest.mark.parametrize("request_, result", [
    ({"path": "/a.py", "line_no": 1, "test_config": {}}, "'test_id'"),
    ({"test_id": "t1", "line_no": 1, "test_config": {}}, "'path'"),
    ({"test_id": "t1", "path": "/a.py", "test_config": {}}, "'line_no'"),
    ({"test_id": "t1", "path": "/a.py", "line_no": 1}, "'test_config'"),
])
def test_test_request_missing_members(publisher, request_, result):
    handlers.handle_run_test(action_json=request_, scan_results_dict={"/a.py": object()}, test_results_dict={},
                             rca_recommender=None, telemetry=None, publisher_socket=publisher)
    [failure] = publisher.sent
    assert failure == {"type": "test_failure", "result": result, "test_id": request_.get("test_id"),
                       "filename": request_.get("path")}


def test_test_on_an_empty_stored_result_says_nothing_more(publisher, capsys):
    handlers.handle_run_test(action_json={"test_id": "t1", "path": "/a.py"}, scan_results_dict={"/a.py": None},
                             test_results_dict={}, rca_recommender=None, telemetry=None, publisher_socket=publisher)
    assert publisher.sent == []
    assert capsys.readouterr().out.splitlines() == ["Test started: t1", "Using scan results for /a.py"]


def test_rca_on_an_unscanned_path(publisher, capsys):
    handlers.handle_run_rca(action_json={"test_id": "t1", "path": "/nope.py", "test_config": {}, "rca_config": {}},
                            scan_results_dict={"/nope.py.bak": None}, publisher_socket=publisher, telemetry=None)
    assert publisher.sent == [{"type": "rca_failure", "result": {"state": "error", "result": "'/nope.py'",
                                                                 "test_id": "t1", "filename": "/nope.py"}}]
    assert capsys.readouterr().out.splitlines() == [
        "RCA started on failed test : t1", "RCA Exception on : t1", "Exception: '/nope.py'"]
    handlers.handle_run_rca(action_json={"test_id": "t2", "path": "/a.py"}, scan_results_dict={"/a.py": None},
                            publisher_socket=publisher, telemetry=None)
    assert len(publisher.sent) == 1
    assert capsys.readouterr().out.splitlines() == ["RCA started on failed test : t2"]


# ---------------------------------------------------------------- LLM settings, agents

def test_update_llm_config(isolated, capsys):
    from dotenv import dotenv_values
    env_file = isolated / "data" / "quor_lumbrel" / ".env"
    env_file.parent.mkdir(parents=True)
    env_file.write_text("AGENT_API_KEY=old\nOTHER=kept\n")
    os.environ["ANTHROPIC_API_KEY"] = "inherited"
    handlers.handle_update_llm_config({"enableLLMIntegration": True, "apiKey": "sk-1", "provider": "openai"})
    assert dotenv_values(env_file) == {"OTHER": "kept", "QUOR_LLM_ENABLED": "1", "OPENAI_API_KEY": "sk-1"}
    assert os.environ["OPENAI_API_KEY"] == "sk-1" and "ANTHROPIC_API_KEY" not in os.environ
    assert capsys.readouterr().out == f"LLM Key saved in: {env_file}\n"

    handlers.handle_update_llm_config({"enableLLMIntegration": 0, "apiKey": "g-2", "provider": "google"})
    assert dotenv_values(env_file) == {"OTHER": "kept", "QUOR_LLM_ENABLED": "0", "GOOGLE_API_KEY": "g-2"}
    assert "OPENAI_API_KEY" not in os.environ and os.environ["QUOR_LLM_ENABLED"] == "0"

    handlers.handle_update_llm_config({"enableLLMIntegration": "yes", "apiKey": "x", "provider": "OpenAI"})
    assert dotenv_values(env_file) == {"OTHER": "kept", "QUOR_LLM_ENABLED": "1"}

    # a request that cannot be applied changes nothing
    with pytest.raises(ValueError, match="missing: 'apiKey', 'provider'$"):
        handlers.handle_update_llm_config({"enableLLMIntegration": False})
    with pytest.raises(ValueError, match="needs 'apiKey' as text for the provider 'google'"):
        handlers.handle_update_llm_config({"enableLLMIntegration": False, "apiKey": None, "provider": "google"})
    assert dotenv_values(env_file) == {"OTHER": "kept", "QUOR_LLM_ENABLED": "1"}


def test_llm_status_without_an_agent(isolated, publisher):
    utils.publish_llm_info(publisher)
    assert publisher.sent == [{"type": "llm_enabled", "llm_enabled": False, "llm_provider": False, "llm_key": False}]


def test_agents_off(isolated, publisher, capsys):
    asyncio.run(handlers.handle_code_assessment(action_json={"path": "/x.py"}, scan_results_dict={}, publisher_socket=publisher))
    assert publisher.sent == [{"type": "assessment_error",
                               "result": {"state": "error", "result": "LLM agent not available"},
                               "filename": "/x.py"}]
    assert capsys.readouterr().out == "Assessment exception on : /x.py\n"


def test_support_text(publisher):
    import importlib.metadata
    import platform
    handlers.handle_support_info(publisher)
    [reply] = publisher.sent
    text = reply["supportText"]
    lines = text.split("\n")
    assert lines[0] == f"Platform: {platform.uname()}"
    assert lines[1:5] == [f"Python Executable: {sys.executable}", f"Python Version: {sys.version}",
                          f"Current Env: {sys.prefix}", f"In VEnv?: {sys.prefix != sys.base_prefix}"]
    try:
        quor = importlib.metadata.version("quor_lumbrel")
    except importlib.metadata.PackageNotFoundError:
        quor = "quor_lumbrel not found"
    assert lines[5] == f"Quor Version: {quor}"
    assert lines[6].startswith("User ID: ")
    try:
        assert text.endswith(f"\nJupyter Version: {importlib.metadata.version('jupyterlab')}")
    except importlib.metadata.PackageNotFoundError:
        assert text.endswith("\n") and len(lines) == 8


def test_handlers_module_exports():
    assert handlers.__all__ == [
        "handle_authenticate", "handle_code_assessment", "handle_get_authentication_status", "handle_logout",
        "handle_run_dsa", "handle_run_rca", "handle_run_test", "handle_scan", "handle_scan_cell",
        "handle_support_info", "handle_update_llm_config"]
    assert issubclass(handlers.DSAAgentNotFoundError, Exception)
    assert handlers.DSAAgentNotFoundError.__bases__ == (Exception,)
    import inspect
    assert inspect.iscoroutinefunction(handlers.handle_run_dsa)
    assert not inspect.iscoroutinefunction(handlers.handle_run_rca)
    params = inspect.signature(handlers.handle_scan).parameters
    assert all(p.kind is inspect.Parameter.KEYWORD_ONLY for p in params.values())
    assert params["produce_recommendations"].default is True


def test_request_handlers_package_exports():
    from quor_lumbrel.engine.daemons import request_handlers
    assert request_handlers.__all__ == [
        "handle_code_assessment", "handle_run_dsa", "handle_run_llm_chat", "handle_run_rca", "handle_run_test",
        "handle_scan", "handle_scan_cell", "handle_support_info", "handle_update_llm_config",
        "handle_authenticate", "handle_get_authentication_status", "handle_logout"]
    assert request_handlers.handle_scan is handlers.handle_scan
