"""Scans of scripts that misbehave, run by a real daemon over real sockets: each scan is answered,
leaves the daemon's process as it found it, and `ping` is answered after it."""
import pytest


def scan(daemon, path, timeout=120):
    """Scan `path` and return every reply up to the pong of the ping sent after it."""
    return daemon.request({"action": "scan", "path": {"file": str(path), "workspace": str(path.parent)}}, timeout)


def write(tmp_path, name, text, encoding="utf-8"):
    path = tmp_path / name
    path.write_bytes(text.encode(encoding) if isinstance(text, str) else text)
    return path


@pytest.mark.parametrize("name, content, says", [
    ("undeclared.py", b'x = 1\ny = "\xff\xfe"\n', "as utf-8 text: 'utf-8' codec can't decode byte 0xff"),
    ("unknown.py", b"# -*- coding: no-such-codec -*-\nx = 1\n", "unknown encoding"),
    ("wrong.py", b"# -*- coding: ascii -*-\nx = '\xc3\xa9'\n", "as ascii text: 'ascii' codec can't decode"),
])
def test_undecodable_source_is_a_scan_failure_that_says_so(shared_daemon, tmp_path, name, content, says):
    path = write(tmp_path, name, content)
    [reply] = scan(shared_daemon, path)
    assert reply["type"] == "scan_failure" and reply["filename"] == str(path)
    assert reply["result"].startswith(f"Cannot read {path}") and says in reply["result"]


def test_declared_encoding_is_honoured(shared_daemon, tmp_path):
    path = write(tmp_path, "latin.py", '# -*- coding: latin-1 -*-\nword = "caf\xe9"\nprint(word.upper())\n', "latin-1")
    replies = scan(shared_daemon, path)
    assert [r["type"] for r in replies] == ["df_lineage", "recommendations"]
    assert replies[0]["scan_error"] is None
    assert "CAF\xc9" in shared_daemon.lines


def test_a_directory_is_a_scan_failure_that_says_so(shared_daemon, tmp_path):
    [reply] = scan(shared_daemon, tmp_path)
    assert reply["type"] == "scan_failure"
    assert reply["result"] == f"[Errno 21] Is a directory: '{tmp_path}'"
