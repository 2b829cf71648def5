"""The type stubs beside the extension say what the running package says.

The build writes `quor_lumbrel-stubs` from the built module; these tests read
each stub with `ast` and compare every function, class and method in it with
the runtime object (`inspect.signature`: names, kinds, defaults; docstrings),
and look for public runtime names the stubs leave out, so the two cannot drift.
"""

import ast
import os
import importlib
import inspect
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import quor_lumbrel

STUBS = Path(quor_lumbrel.__file__).resolve().parent / "quor_lumbrel-stubs"
P = inspect.Parameter


def public_modules():
    names = {"quor_lumbrel"}
    for name, _ in quor_lumbrel._module_sources():
        names.add(name)
        parts = name.split(".")
        names.update(".".join(parts[:i]) for i in range(1, len(parts)))
    return sorted(n for n in names if "._" not in n)


MODULES = public_modules()


def stub_file(name):
    rel = name.split(".")[1:]
    package = STUBS.joinpath(*rel, "__init__.pyi")
    return package if package.exists() else STUBS.joinpath(*rel).with_suffix(".pyi")


def literal(node):
    try:
        return ast.literal_eval(node)
    except ValueError:
        return ...


def stub_params(fn):
    """[(name, kind, default)] of a stub def; default: absent as P.empty, unwritten as ..."""
    a = fn.args
    out = []
    positional = a.posonlyargs + a.args
    defaults = [P.empty] * (len(positional) - len(a.defaults)) + [literal(d) for d in a.defaults]
    for i, arg in enumerate(positional):
        kind = P.POSITIONAL_ONLY if i < len(a.posonlyargs) else P.POSITIONAL_OR_KEYWORD
        out.append((arg.arg, kind, defaults[i]))
    if a.vararg:
        out.append((a.vararg.arg, P.VAR_POSITIONAL, P.empty))
    for arg, d in zip(a.kwonlyargs, a.kw_defaults):
        out.append((arg.arg, P.KEYWORD_ONLY, P.empty if d is None else literal(d)))
    if a.kwarg:
        out.append((a.kwarg.arg, P.VAR_KEYWORD, P.empty))
    return out


def simple(value):
    if type(value) in (tuple, list):  # a short tuple or list of such values is written out too
        return all(simple(v) for v in value)
    return value is None or type(value) in (bool, int, str) or (type(value) is float and value == value)


def runtime_params(fn):
    try:
        sig = inspect.signature(fn)
    except (TypeError, ValueError):
        return None
    return [(p.name, p.kind, p.default) for p in sig.parameters.values()]


def same_params(stub, runtime):
    if runtime is None:  # no signature to read: the stub takes anything
        return [k for _, k, _ in stub] == [P.VAR_POSITIONAL, P.VAR_KEYWORD] or \
            [k for _, k, _ in stub][-2:] == [P.VAR_POSITIONAL, P.VAR_KEYWORD]
    if [(n, k) for n, k, _ in stub] != [(n, k) for n, k, _ in runtime]:
        return False
    for (_, _, sd), (_, _, rd) in zip(stub, runtime):
        if (sd is P.empty) != (rd is P.empty):
            return False
        if sd is not P.empty and sd is not ... and not (simple(rd) and sd == rd and type(sd) is type(rd)):
            return False
    return True


def docstring(node):
    return ast.get_docstring(node, clean=True) or ""


def runtime_doc(obj):
    doc = getattr(obj, "__doc__", None)
    return inspect.cleandoc(doc) if isinstance(doc, str) else ""


def member_of(cls, fn):
    """The runtime function a stub def in a class body stands for."""
    raw = cls.__dict__.get(fn.name)
    decorators = [ast.unparse(d) for d in fn.decorator_list]
    if isinstance(raw, (staticmethod, classmethod)):
        return raw.__func__
    if isinstance(raw, property):
        return raw.fset if f"{fn.name}.setter" in decorators else raw.fget
    if hasattr(raw, "func") and type(raw).__name__ == "cached_property":
        return raw.func
    return raw


def compare_functions(where, fn, runtime, problems):
    if runtime is None:
        problems.append(f"{where}: in the stub, not at run time")
        return
    if not same_params(stub_params(fn), runtime_params(runtime)):
        problems.append(f"{where}: stub ({ast.unparse(fn.args)}) vs runtime {runtime_params(runtime)}")
    if docstring(fn) != runtime_doc(runtime):
        problems.append(f"{where}: docstrings differ")


def compare_class(where, node, cls, problems):
    if not isinstance(cls, type):
        problems.append(f"{where}: a class in the stub, {type(cls).__name__} at run time")
        return
    seen = set()
    for item in node.body:
        if isinstance(item, (ast.FunctionDef, ast.AsyncFunctionDef)):
            seen.add(item.name)
            compare_functions(f"{where}.{item.name}", item, member_of(cls, item), problems)
        elif isinstance(item, ast.ClassDef):
            seen.add(item.name)
            compare_class(f"{where}.{item.name}", item, cls.__dict__.get(item.name), problems)
        elif isinstance(item, ast.AnnAssign):
            seen.add(item.target.id)
        elif isinstance(item, ast.Assign):
            seen.update(t.id for t in item.targets)
    for name, value in vars(cls).items():
        if name.startswith("_") or name in seen:
            continue
        if inspect.isroutine(value) or isinstance(value, (staticmethod, classmethod, property)):
            problems.append(f"{where}.{name}: at run time, not in the stub")


def compare_module(name):
    problems = []
    path = stub_file(name)
    if not path.exists():
        return [f"{name}: no stub at {path}"]
    tree = ast.parse(path.read_text(), str(path))
    mod = importlib.import_module(name)
    seen = set()
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            seen.add(node.name)
            compare_functions(f"{name}.{node.name}", node, getattr(mod, node.name, None), problems)
        elif isinstance(node, ast.ClassDef):
            seen.add(node.name)
            compare_class(f"{name}.{node.name}", node, getattr(mod, node.name, None), problems)
        elif isinstance(node, ast.ImportFrom):
            for alias in node.names:
                seen.add(alias.asname or alias.name)
                if node.module.startswith("quor_lumbrel") and alias.asname and \
                        getattr(mod, alias.asname, None) is not getattr(importlib.import_module(node.module), alias.name):
                    problems.append(f"{name}.{alias.asname}: imported from {node.module}, another object at run time")
        elif isinstance(node, ast.AnnAssign):
            seen.add(node.target.id)
        elif isinstance(node, ast.Assign):
            seen.update(t.id for t in node.targets if isinstance(t, ast.Name))
    # names a module makes only once their optional library is loaded (by
    # another test of this process, say) are not in the stub made without it
    lazy = set(getattr(mod, "_lazy_names", ()))
    for key, value in vars(mod).items():
        if key.startswith("_") or key in seen or key in lazy or inspect.ismodule(value):
            continue
        if getattr(value, "__module__", None) == name and getattr(value, "__qualname__", None) == key:
            problems.append(f"{name}.{key}: at run time, not in the stub")
    return problems


def test_the_stub_package_is_there():
    assert (STUBS / "__init__.pyi").exists(), "the build writes the stubs beside the extension"
    assert (STUBS / "py.typed").exists()


@pytest.mark.parametrize("name", MODULES)
def test_stub_matches_the_module(name):
    assert compare_module(name) == []


def test_every_stub_is_valid_python():
    for path in STUBS.rglob("*.pyi"):
        ast.parse(path.read_text(), str(path))


def test_a_snapshot_scan_is_documented_in_the_stub():
    tree = ast.parse(stub_file("quor_lumbrel.core.snapshots.snapshots").read_text())
    snapshot = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "Snapshot")
    scan = next(n for n in snapshot.body if isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef)) and n.name == "scan_drift_metrics")
    assert docstring(scan)
    assert [a.arg for a in scan.args.args][0] == "self"


def stub_class(module, name):
    tree = ast.parse(stub_file(module).read_text())
    return tree, next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == name)


def annotations_of(cls_node):
    return {n.target.id: ast.unparse(n.annotation) for n in cls_node.body if isinstance(n, ast.AnnAssign)}


def member(cls_node, name):
    return next(n for n in cls_node.body if isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef)) and n.name == name)


def imported_as(tree):
    """{name the stub uses: module path} of its `import a.b as _a_b` lines."""
    return {a.asname or a.name: a.name for n in tree.body if isinstance(n, ast.Import) for a in n.names}


# A table's mapped attributes as the annotated declarative form declares them:
# the Python type its column reads back (None where the column takes NULL),
# the row class of a relationship (a list of them for a collection).
@pytest.mark.parametrize("module, cls, attribute, value", [
    ("quor_lumbrel.core.db.models.user", "User", "id", "int"),
    ("quor_lumbrel.core.db.models.user", "User", "username", "str | None"),
    ("quor_lumbrel.core.db.models.user", "User", "created", "datetime.datetime | None"),
    ("quor_lumbrel.core.db.models.project", "Project", "owner", "quor_lumbrel.core.db.models.user.User | None"),
    ("quor_lumbrel.core.db.models.project", "Project", "snapshots",
     "list[quor_lumbrel.core.db.models.snapshot.Snapshot]"),
    ("quor_lumbrel.core.db.models.config", "Config", "value", "Any"),  # a JSON column holds any JSON value
    ("quor_lumbrel.engine.db.models.telemetry_event", "TelemetryEvent", "quor_token", "str | None"),
])
def test_a_table_declares_the_python_type_of_each_mapped_attribute(module, cls, attribute, value):
    tree, node = stub_class(module, cls)
    written = annotations_of(node)[attribute]
    head, _, argument = written.partition("[")
    assert argument[:-1] == value, written
    alias, _, name = head.rpartition(".")
    assert name == "Mapped" and imported_as(tree)[alias] == "sqlalchemy.orm", written
    runtime = getattr(importlib.import_module(module), cls)
    assert getattr(runtime, attribute).property is not None  # a mapped attribute at run time too


def test_a_table_derives_from_its_declarative_base_and_takes_its_columns_as_keywords():
    tree, user = stub_class("quor_lumbrel.core.db.models.user", "User")
    assert [ast.unparse(b) for b in user.bases] == ["quor_lumbrel.core.db.models.base.Base"]
    init = member(user, "__init__")
    assert init.args.kwarg.arg == "kwargs" and ast.unparse(init.args.kwarg.annotation) == "Any"
    _, base = stub_class("quor_lumbrel.core.db.models.base", "Base")
    assert [k.arg for k in base.keywords] == ["metaclass"]
    assert ast.unparse(base.keywords[0].value).endswith(".DeclarativeMeta")
    from quor_lumbrel.core.db.models import base as base_module, user as user_module
    assert user_module.User.__mro__[1] is base_module.Base and base_module.Base.__module__ == base_module.__name__


# Members a library generates for the package's classes (a NamedTuple's, a
# frozen dataclass's, an enum's, a protocol's) and the native function type's
# slots: the types the generator or the language gives their parameters and results.
@pytest.mark.parametrize("module, cls, name, params, result", [
    ("quor_lumbrel.core.pipelines.pipeline_steps.leakage_steps", "LeakageIssueParams", "__replace__", {"kwds": "Any"}, "Self"),
    ("quor_lumbrel.core.snapshots.snapshot_scans.scan_results", "ScanResult", "__new__", {}, "ScanResult"),
    ("quor_lumbrel.core.pipelines.pipeline_steps.leakage_steps", "LeakageIssueParams", "__getnewargs__", {}, "tuple[Any, ...]"),
    # a record that declares its own result types keeps them
    ("quor_lumbrel.core.snapshots.snapshot_scans.scan_results", "ScanResult", "__replace__", {"kwds": "Any"}, "ScanResult"),
    ("quor_lumbrel.core.db.migrate", "Migration", "__setattr__", {"name": "str", "value": "Any"}, "None"),
    ("quor_lumbrel.core.db.migrate", "Migration", "__delattr__", {"name": "str"}, "None"),
    ("quor_lumbrel.core.db.events", "Events", "__new__", {"value": "object"}, "Self"),
    ("quor_lumbrel", "Function", "__call__", {"args": "Any", "kwargs": "Any"}, "Any"),
    ("quor_lumbrel", "Function", "__get__", {"instance": "object", "owner": "type | None"}, "Any"),
    ("quor_lumbrel", "Function", "__reduce__", {}, "str | tuple[Any, ...]"),
])
def test_generated_members_and_native_slots_have_their_fixed_types(module, cls, name, params, result):
    _, node = stub_class(module, cls)
    fn = member(node, name)
    a = fn.args
    every = a.posonlyargs + a.args + a.kwonlyargs + [x for x in (a.vararg, a.kwarg) if x]
    written = {p.arg: ast.unparse(p.annotation) for p in every if p.annotation is not None}
    assert {k: written.get(k) for k in params} == params, ast.unparse(fn)
    assert ast.unparse(fn.returns) == result, ast.unparse(fn)


def test_another_librarys_class_is_named_where_a_type_checker_finds_it():
    # pandas.core.frame.DataFrame under its public name; a module below a
    # third-party package under a name of its own; the standard library's as it is
    tree, session = stub_class("quor_lumbrel.core.db.models.session", "StoreSession")
    aliases = imported_as(tree)
    alias, _, name = ast.unparse(session.bases[0]).rpartition(".")
    assert (aliases[alias], name) == ("sqlalchemy.orm", "Session")
    assert alias.startswith("_"), "a private name: the stub does not re-export it"
    text = stub_file("quor_lumbrel.core.db.events").read_text()
    assert "EVENT_HANDLERS: collections.defaultdict[Events, " in text
    assert "pathlib._local" not in "".join(p.read_text() for p in STUBS.rglob("*.pyi"))


# What an editor does without running the code: a type checker reads only the
# stubs, follows a project to its snapshots and a snapshot to its scans.
CHAIN = """\
import quor_lumbrel.core.projects as projects
from quor_lumbrel.core.datasets.abstract_dataset import AbstractDataset

def some_dataset() -> AbstractDataset:
    raise NotImplementedError

project = projects.open("p")
snapshot = project.snapshots.create(name="s", dataset=some_dataset(), model=None)
reveal_type(project)
reveal_type(snapshot)
reveal_type(snapshot.scan_drift_metrics)
snapshot.scan_drift_metrics(thresholds=None, drift_measures=["psi"], issue_storage_limit=10)
snapshot.scan_drift_metrics(no_such_option=1)
reveal_type(snapshot.get_all_scans()[0])

from quor_lumbrel.core.metrics.accuracy import accuracy
from quor_lumbrel.core.measures import psi
reveal_type(accuracy([1, 0], [1, 1]).value)
reveal_type(psi([1.0], [2.0]))
"""

MYPY_CONFIG = """\
[mypy]
follow_imports = normal
ignore_missing_imports = True
[mypy-pandas.*,numpy.*,scipy.*,sklearn.*,sqlalchemy.*,pydantic.*,pydantic_core.*,typing_extensions.*]
follow_imports = skip
"""


def test_a_type_checker_follows_a_project_to_a_snapshot_scan(tmp_path):
    pytest.importorskip("mypy")
    (tmp_path / "chain.py").write_text(CHAIN)
    (tmp_path / "mypy.ini").write_text(MYPY_CONFIG)
    env = {"PYTHONPATH": str(STUBS.parent), "PATH": "/usr/bin:/bin", "HOME": str(tmp_path)}
    run = subprocess.run(
        [sys.executable, "-m", "mypy", "--config-file", "mypy.ini", "--no-incremental",
         "--python-executable", sys.executable, "chain.py"],
        cwd=tmp_path, capture_output=True, text=True, env=env, timeout=600)
    out = run.stdout
    assert 'Revealed type is "quor_lumbrel.core.projects.Project"' in out, out
    assert 'Revealed type is "quor_lumbrel.core.snapshots.snapshots.Snapshot"' in out, out
    assert "drift_measures" in out and "issue_storage_limit" in out, out
    # the stored scans are records, and a metric or measure gives its record
    assert 'Revealed type is "quor_lumbrel.core.scans.Scan"' in out, out
    assert 'Revealed type is "float"' in out, out
    assert 'Revealed type is "quor_lumbrel.core.measures.drift_measures.DriftMeasure"' in out, out
    # scan_drift_metrics passes further keywords on: an unknown one is no error
    assert "error" not in out.replace("Revealed type", ""), out


def test_a_module_that_cannot_be_imported_gets_a_stub_that_lets_names_through(run_fresh, user_dirs, tmp_path):
    # where the stubs are made without an optional library (an isolated build), the build still succeeds
    out = tmp_path / "stubs"
    proc = run_fresh(f"""
        import runpy, sys
        sys.argv = ["quor_lumbrel._stubs", {str(out)!r}]
        runpy.run_module("quor_lumbrel._stubs", run_name="__main__")
    """, env=user_dirs, block=("pandas",))
    assert "quor_lumbrel.core.datasets.utils could not be imported" in proc.stderr
    lenient = (out / "core" / "datasets" / "utils.pyi").read_text()
    assert "def __getattr__(name: str) -> Any: ..." in lenient
    assert "def get_current_user" in (out / "authenticate.pyi").read_text()
    assert (out / "py.typed").exists()


STUBTEST_CONFIG = """\
[mypy]
ignore_missing_imports = True
follow_imports = silent
[mypy-pandas.*,numpy.*,scipy.*,sklearn.*,sqlalchemy.*]
follow_imports = skip
"""


def test_the_static_checker_finds_the_stubs_true_to_the_running_package(tmp_path):
    # mypy's stubtest imports every module and compares it with its stub: names,
    # kinds, defaults, abstract and async members, metaclasses, variables' types
    pytest.importorskip("mypy.stubtest")
    (tmp_path / "mypy.ini").write_text(STUBTEST_CONFIG)
    allowlist = Path(__file__).with_name("stubtest_allowlist.txt")
    env = dict(os.environ, PYTHONPATH=str(STUBS.parent), MYPY_CACHE_DIR=str(tmp_path / "cache"))
    run = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "quor_lumbrel", "--ignore-missing-stub",
         "--mypy-config-file", "mypy.ini", "--allowlist", str(allowlist)],
        cwd=tmp_path, capture_output=True, text=True, env=env, timeout=900)
    assert run.returncode == 0, run.stdout[-6000:] + run.stderr[-2000:]
