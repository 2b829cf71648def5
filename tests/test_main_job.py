"""The main job (examples/lineage_example.py, which scripts/run.sh runs) ends with a status that says whether its
scan worked: 0 for a scan answered with its lineage and recommendations, 1 with the failure's text on standard
error for a scan that failed or a daemon that could not start."""
import os
import socket
import subprocess
import sys
from pathlib import Path

import pytest

MAIN_JOB = Path(__file__).resolve().parents[1] / "examples" / "lineage_example.py"


def main_job(*args, cwd):
    return subprocess.run([sys.executable, str(MAIN_JOB), *args], capture_output=True, text=True, cwd=cwd,
                          timeout=300, env=dict(os.environ, PYTHONUNBUFFERED="1"))


def terminal_lines(*args, cwd):
    """What a user sees on the terminal: both streams in the order they were written."""
    run = subprocess.run([sys.executable, str(MAIN_JOB), *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         text=True, cwd=cwd, timeout=300, env=dict(os.environ, PYTHONUNBUFFERED="1"))
    return run.returncode, run.stdout.splitlines()


@pytest.fixture
def taken_port():
    with socket.socket() as held:
        held.bind(("127.0.0.1", 0))
        held.listen()
        yield held.getsockname()[1]


def test_the_example_script_scans_and_the_job_succeeds(tmp_path):
    run = main_job(cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    assert "recommended tests" in run.stdout
    assert run.stdout.splitlines()[-2:] == ["the daemon's exit status: 0", "exit status: 0"]


@pytest.mark.parametrize("text, status, words", [
    # a script that cannot be read fails its scan
    ("x = (\n", 1, "scan_failure: Parsing Python code failed:\n'(' was never closed (<unknown>, line 1)\n"),
    # one that raises is scanned: its lineage up to the error, and the error with it
    ("import pandas as pd\nframe = pd.DataFrame({'a': [1]})\nraise ValueError('boom')\n", 0,
     "the script raised: ValueError boom"),
])
def test_a_script_that_cannot_be_read_fails_the_job_and_one_that_raises_does_not(tmp_path, text, status, words):
    script = tmp_path / "script.py"
    script.write_text(text)
    run = main_job(str(script), cwd=tmp_path)
    assert run.returncode == status, run.stderr
    if status:
        assert run.stderr.endswith(words)
    else:
        assert words in run.stdout.splitlines()


def test_a_missing_script_fails_the_job_with_the_scans_words(tmp_path):
    run = main_job("missing.py", cwd=tmp_path)
    assert run.returncode == 1
    missing = tmp_path / "missing.py"
    assert f"scan_failure: [Errno 2] No such file or directory: '{missing}'" in run.stderr.splitlines()


@pytest.mark.parametrize("args", [["missing.py"], ["--publish-port", "{port}"]], ids=["scan fails", "no daemon"])
def test_the_jobs_last_line_is_its_own_failed_outcome(tmp_path, taken_port, args):
    status, lines = terminal_lines(*(a.format(port=taken_port) for a in args), cwd=tmp_path)
    assert status == 1
    # after the failure's text, not the daemon's 0
    assert lines[-1] == "exit status: 1", lines[-5:]
    if args == ["missing.py"]:
        assert lines[-3:-1] == ["the daemon's exit status: 0",
                                f"scan_failure: [Errno 2] No such file or directory: '{tmp_path / 'missing.py'}'"]


def test_a_daemon_that_cannot_bind_its_port_fails_the_job(tmp_path, taken_port):
    run = main_job("--publish-port", str(taken_port), cwd=tmp_path)
    assert run.returncode == 1
    assert run.stderr.startswith("the daemon did not start: daemon ended (1): ")
    assert (f"ZMQ Error Address already in use (addr='tcp://127.0.0.1:{taken_port}') raised while trying to bind to "
            f"port {taken_port}") in run.stderr
