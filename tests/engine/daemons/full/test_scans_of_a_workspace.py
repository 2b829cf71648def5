"""What one scan leaves for the next, through a real daemon: the workspace's own modules are imported
again as they are now, the libraries a scan loaded stay loaded, and a script that ends with an exit
status of 0 has ended normally."""
import json
import os

import pytest

from .test_scan_isolation import printed, scan


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    return path


def said(daemon, start, key):
    """The words after `key` on the line the scanned script printed since `start`."""
    [line] = printed(daemon, start, lambda line: line.startswith(key + " "))
    return line[len(key) + 1:]


def scan_printing(daemon, script, key):
    start = len(daemon.lines)
    replies = scan(daemon, script)
    assert [r["type"] for r in replies] == ["df_lineage", "recommendations"], replies
    assert replies[0]["scan_error"] is None
    return said(daemon, start, key)


def test_an_edited_workspace_module_is_imported_again(shared_daemon, tmp_path):
    ws = tmp_path / "ws"
    helpers = write(ws / "helpers.py", "VALUE = 'first'\n")
    write(ws / "tools" / "__init__.py", "")
    write(ws / "tools" / "scale.py", "FACTOR = 2\n")
    main = write(ws / "main.py", "import helpers\nfrom tools import scale\nimport colorsys\n"
                                 "print('VALUE_IS', helpers.VALUE, scale.FACTOR)\n")
    assert scan_printing(shared_daemon, main, "VALUE_IS") == "first 2"

    # The edit lands within the same time stamp as the file the first scan imported: the byte-code
    # cache still tells the two apart by their sizes.
    stamp = helpers.stat().st_mtime_ns
    helpers.write_text("VALUE = 'second-edited'\n")
    os.utime(helpers, ns=(stamp, stamp))
    write(ws / "tools" / "scale.py", "FACTOR = 30\n")
    assert scan_printing(shared_daemon, main, "VALUE_IS") == "second-edited 30"

    # What the daemon holds afterwards, as a script of another folder sees it: none of the
    # workspace's modules, and the library module that the workspace's script loaded.
    probe = write(tmp_path / "elsewhere" / "probe.py", "import json, sys\nprint('LOADED', json.dumps(\n"
                  "    {n: n in sys.modules for n in ('helpers', 'tools', 'tools.scale', 'colorsys')}))\n")
    loaded = json.loads(scan_printing(shared_daemon, probe, "LOADED"))
    assert loaded == {"helpers": False, "tools": False, "tools.scale": False, "colorsys": True}


def test_projects_with_a_module_of_the_same_name_each_import_their_own(shared_daemon, tmp_path):
    # Two projects with a module of the same name: each scan imports its own.
    for project, value in (("one", "from-one"), ("two", "from-two")):
        write(tmp_path / project / "helpers.py", f"VALUE = {value!r}\n")
        main = write(tmp_path / project / "main.py", "import helpers\nprint('VALUE_IS', helpers.VALUE)\n")
        assert scan_printing(shared_daemon, main, "VALUE_IS") == value


SCRIPT = "import sys\nimport pandas as pd\ndf = pd.DataFrame({{'a': [1, 2]}})\nprint('done')\n{ending}\nafter = 1\n"


@pytest.mark.parametrize("ending, message", [
    ("sys.exit(0)", None),
    ("sys.exit()", None),
    ("exit()", None),
    ("raise SystemExit", None),
    ("sys.exit(False)", None),
    ("import os; os._exit(0)", None),
    ("sys.exit(1)", "1"),
    ("sys.exit('text')", "text"),
    ("raise SystemExit(0.0)", "0.0"),
])
def test_an_exit_with_status_0_is_a_normal_end(shared_daemon, tmp_path, ending, message):
    script = write(tmp_path / "ends.py", SCRIPT.format(ending=ending))
    lineage, recommendations = scan(shared_daemon, script)
    assert (lineage["type"], recommendations["type"]) == ("df_lineage", "recommendations")
    error = lineage["scan_error"]
    if message is None:
        assert error is None
    else:
        assert (error["type"], error["message"], error["line_number"], error["filename"]) == (
            "SystemExit", message, 5, str(script))
    # what ran before the exit is the scan's result either way
    states = {o["label"] for o in json.loads(lineage["result"])["objects"] if o.get("shape") == "circle"}
    assert states == {"df"}
    assert recommendations["result"] and {r["line_no"] for r in recommendations["result"]} == {3}
