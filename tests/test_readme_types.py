"""The README's and the guides' Python and a user script written from them type-check against the stubs.

Both type checkers an editor may run (basedpyright, the engine of many
editors, and mypy) read the built stub package only. Every ```python block of
the README and of the guides under docs/ is checked, in order, as one
notebook would run them (a block that is not meant to be checked says so
with an HTML comment `<!-- no type check -->` on the line before its fence).
No error may be reported on them; and mistakes a user makes (a misspelt
keyword of a declared parameter, a missing required argument, an attribute
misspelt on a value the checker only knows from an earlier call's declared
result) must be reported by both.
"""
import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import quor_lumbrel

STUBS = Path(quor_lumbrel.__file__).resolve().parent / "quor_lumbrel-stubs"
ROOT = Path(__file__).resolve().parent.parent
# The README and then the guides, in the order a reader meets them.
DOCUMENTS = [ROOT / "README.md", *(ROOT / "docs" / name for name in ("library.md", "spark.md", "protocol.md"))]
USER_SCRIPT = Path(__file__).resolve().parent / "typecheck" / "user_script.py"
SKIP_MARK = "<!-- no type check -->"


def readme_blocks(text):
    blocks = []
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        if lines[i].strip() == "```python":
            skip = i > 0 and lines[i - 1].strip() == SKIP_MARK
            j = i + 1
            while j < len(lines) and lines[j].strip() != "```":
                j += 1
            if not skip:
                blocks.append("\n".join(lines[i + 1:j]))
            i = j
        i += 1
    return blocks


def all_blocks():
    return [block for document in DOCUMENTS for block in readme_blocks(document.read_text())]


# Mistakes appended to the user script: (line text, what the mistake is).
MISTAKES = [
    ('SimpleDatasetBuilder.dataset(features=loans, labl="default")', "misspelt keyword"),
    ('audit.scan_bias_metrics(thresholds={}, metric_filtr=["demographic_parity"])', "misspelt keyword"),
    ('project.snapshots.create(name="no model", dataset=ds)', "missing required argument"),
    ('builder.add_name()', "missing required argument"),
    ('print(ds.number_of_training_sample)', "misspelt attribute of a factory's dataset"),
    ('builder.add_name("loans").set_categorical_targt()', "misspelt method after a setter"),
    ('print(snapshot.get_all_scans()[0].statu)', "misspelt attribute of a stored scan"),
]


@pytest.fixture(scope="module")
def workspace(tmp_path_factory):
    if shutil.which("basedpyright") is None and not Path(sys.executable).with_name("basedpyright").exists():
        pytest.skip("basedpyright is not installed")
    pytest.importorskip("mypy")
    root = tmp_path_factory.mktemp("types")
    # the stubs alone, laid out as the package on the stub path of both
    # checkers, which they read before anything installed
    search = root / "typings"
    shutil.copytree(STUBS, search / "quor_lumbrel")
    (root / "readme_blocks.py").write_text("\n\n".join(all_blocks()) + "\n")
    script = USER_SCRIPT.read_text()
    (root / "user_script.py").write_text(script)
    first_mistake = len(script.splitlines()) + 1
    (root / "mistakes.py").write_text(script + "".join(line + "\n" for line, _ in MISTAKES))
    (root / "pyrightconfig.json").write_text(json.dumps({
        "typeCheckingMode": "standard", "stubPath": str(search), "pythonVersion": "3.13",
        "reportMissingModuleSource": False}))
    (root / "mypy.ini").write_text(
        "[mypy]\nignore_missing_imports = True\nfollow_imports = normal\ncheck_untyped_defs = True\n"
        "[mypy-pandas.*,numpy.*,scipy.*,sklearn.*,sqlalchemy.*,pydantic.*,pydantic_core.*,pyspark.*]\n"
        "follow_imports = skip\n"
        # as for the installed package: the checker reports the user's code, not the library's
        # (whose subclasses keep the signatures they are given, compatible or not)
        "[mypy-quor_lumbrel.*]\nignore_errors = True\n")
    return root, search, first_mistake


def pyright(root, search, files):
    exe = shutil.which("basedpyright") or str(Path(sys.executable).with_name("basedpyright"))
    run = subprocess.run([exe, "--outputjson", "--pythonpath", sys.executable, *files], cwd=root,
                         capture_output=True, text=True, timeout=300, env=dict(os.environ, HOME=str(root)))
    report = json.loads(run.stdout)
    return [(Path(d["file"]).name, d["range"]["start"]["line"] + 1, d["message"])
            for d in report["generalDiagnostics"] if d["severity"] == "error"]


def mypy(root, search, files):
    env = dict(os.environ, MYPYPATH=str(search), MYPY_CACHE_DIR=str(root / "mypy-cache"), HOME=str(root))
    env.pop("PYTHONPATH", None)
    run = subprocess.run([sys.executable, "-m", "mypy", "--config-file", "mypy.ini", "--no-incremental",
                          "--python-executable", sys.executable, "--show-column-numbers", *files],
                         cwd=root, capture_output=True, text=True, timeout=300, env=env)
    out = []
    for line in run.stdout.splitlines():
        m = re.match(r"([^:]+):(\d+):(?:\d+:)? error: (.*)", line)
        if m:
            out.append((Path(m.group(1)).name, int(m.group(2)), m.group(3)))
    return out, run.stdout


def test_the_readme_has_python_to_check():
    assert len(all_blocks()) >= 5


def test_the_readme_and_a_user_script_type_check_without_false_errors(workspace):
    root, search, _ = workspace
    files = ["readme_blocks.py", "user_script.py"]
    assert pyright(root, search, files) == []
    errors, out = mypy(root, search, files)
    assert errors == [], out


def test_both_checkers_report_a_users_mistakes(workspace):
    root, search, first = workspace
    expected = {first + i: what for i, (_, what) in enumerate(MISTAKES)}
    found_pyright = {line for name, line, _ in pyright(root, search, ["mistakes.py"]) if name == "mistakes.py"}
    errors, out = mypy(root, search, ["mistakes.py"])
    found_mypy = {line for name, line, _ in errors if name == "mistakes.py"}
    for line, what in expected.items():
        assert line in found_pyright, (what, MISTAKES[line - first][0])
        assert line in found_mypy, (what, MISTAKES[line - first][0], out)
    # and nothing else in the script is an error
    assert found_pyright <= set(expected) and found_mypy <= set(expected), out


def completeness(package_parent):
    """basedpyright's type completeness report of the package laid out in `package_parent`."""
    exe = shutil.which("basedpyright") or str(Path(sys.executable).with_name("basedpyright"))
    env = dict(os.environ, PYTHONPATH=str(package_parent), HOME=str(package_parent))
    run = subprocess.run([exe, "--outputjson", "--pythonpath", sys.executable, "--verifytypes", "quor_lumbrel",
                          "--ignoreexternal"], cwd=package_parent, capture_output=True, text=True, timeout=300, env=env)
    return json.loads(run.stdout)["typeCompleteness"]


@pytest.fixture(scope="module")
def completeness_reports(tmp_path_factory):
    # basedpyright's score of an inline-typed package (it does not score a
    # stub-only one): the stubs laid out as the package itself; the types
    # other libraries leave unknown are theirs, not ours. Scored twice: the
    # stubs as built, where a hint the declaration leaves out is written Any,
    # and stubs made with that fill off, which count only the declared types.
    exe = shutil.which("basedpyright") or str(Path(sys.executable).with_name("basedpyright"))
    if not Path(exe).exists():
        pytest.skip("basedpyright is not installed")
    filled = tmp_path_factory.mktemp("filled")
    shutil.copytree(STUBS, filled / "quor_lumbrel")
    declared = tmp_path_factory.mktemp("declared")
    env = dict(os.environ, QUOR_LUMBREL_STUBS_UNFILLED="1")
    subprocess.run([sys.executable, "-m", "quor_lumbrel._stubs", str(declared / "quor_lumbrel")], check=True,
                   capture_output=True, timeout=600, env=env)
    reports = {"with Any": completeness(filled), "declared types only": completeness(declared)}
    for what, report in reports.items():
        print(f"type completeness, {what}: {report['completenessScore']:.3f}", report["exportedSymbolCounts"])
    return reports


def test_the_stubs_give_nearly_every_public_symbol_a_known_type(completeness_reports):
    report = completeness_reports["with Any"]
    assert report["exportedSymbolCounts"]["withKnownType"] > 4000
    assert report["completenessScore"] >= 0.9, report["exportedSymbolCounts"]


def test_the_declarations_themselves_type_nearly_every_public_symbol(completeness_reports):
    # the types the declarations give (hints, C++ parameter and result types,
    # the types the docstrings name), with no hint filled in as Any; what
    # stays unknown names the classes of libraries without type information
    report = completeness_reports["declared types only"]
    assert report["completenessScore"] >= 0.9, report["exportedSymbolCounts"]
