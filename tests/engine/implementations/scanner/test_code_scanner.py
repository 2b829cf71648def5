import re
import sys
import textwrap
import threading

import astroid
import pytest

PIPELINE = textwrap.dedent('''\
    import pandas as pd
    from sklearn.linear_model import LogisticRegression
    from sklearn.model_selection import train_test_split
    def clean(frame):
        out = frame.dropna()
        return out
    raw = pd.DataFrame({"age":[25,32,47,51,38,29,44,36,58], "income":[40.0,52.5,None,61.0,48.0,39.5,70.0,45.0,80.0], "city":["paris","oslo","lisbon","paris","seoul","oslo","lisbon","paris","seoul"], "label":[0,1,1,0,1,0,1,0,1]})
    df = clean(raw)
    X = df[["age","income"]]
    y = df["label"]
    X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.25, random_state=0)
    model = LogisticRegression()
    model.fit(X_train, y_train)
    preds = model.predict(X_test)
    acc = model.score(X_test, y_test)
''')

HASHED = re.compile(r"^clean,[0-9a-f]{16}$")


def by_name(result, name):
    found = [s for s in result.values if name in s.names]
    assert len(found) == 1, (name, [sorted(s.names) for s in result.values])
    return found[0]


def kind(state):
    return type(state).__mro__[1].__name__ if False else type(state).__name__


@pytest.fixture(scope="module")
def pipeline(scanner_cls):
    scanner = scanner_cls()
    namespace = {"__file__": "pipeline.py"}
    result = scanner.scan_code(PIPELINE, namespace)
    return result, namespace


class TestPipelineScript:
    def test_states_in_capture_order_all_named(self, pipeline):
        result, _ = pipeline
        assert [sorted(s.names) for s in result.values] == [
            ["raw"], ["frame"], ["out"], ["df"], ["X"], ["y"],
            ["y_test"], ["y_train"], ["X_test"], ["X_train"], ["model"], ["preds"],
        ]
        assert result.scan_errors is None
        assert sys.gettrace() is None and threading.gettrace() is None

    def test_function_stacks_and_lines(self, pipeline):
        result, _ = pipeline
        frame, out = by_name(result, "frame"), by_name(result, "out")
        assert frame.func_stack == out.func_stack
        assert frame.func_stack[0] == "main" and HASHED.match(frame.func_stack[1]) and len(frame.func_stack) == 2
        for name in ["raw", "df", "X", "y", "X_train", "model", "preds"]:
            assert by_name(result, name).func_stack == ("main",)
        assert {n: by_name(result, n).line_no for n in ["raw", "frame", "out", "df", "X", "X_train", "model", "preds"]} == {
            "raw": 7, "frame": 4, "out": 5, "df": 8, "X": 9, "X_train": 11, "model": 12, "preds": 14}

    def test_call_lineage_through_user_function(self, pipeline):
        result, _ = pipeline
        raw, frame, out, df = (by_name(result, n) for n in ["raw", "frame", "out", "df"])
        assert frame.parent == {raw} and frame.parent_func_mapping.function_name == "Assign"
        assert frame.parent_func_mapping.function_arguments == {raw.state_id}
        assert frame in raw.children
        # the argument's state and mapping are the models validation makes
        mapping = frame.parent_func_mapping
        assert list(mapping.__dict__) == list(type(mapping).model_fields)
        assert mapping.model_fields_set == {"function_name", "function_arguments"}
        assert type(next(iter(mapping.function_arguments))) is type(raw.state_id)
        assert list(frame.__dict__) == list(type(frame).model_fields) and frame.names == {"frame"}
        assert {"names", "parent", "parent_func_mapping"} <= frame.model_fields_set
        assert out.parent == {frame} and out.parent_func_mapping.function_name == "frame.dropna"
        # the returned frame links to the callee's state, not to the argument
        assert df.parent == {out} and df.parent_func_mapping.function_name == "Assign"
        assert df.parent_func_mapping.function_arguments == {out.state_id}

    def test_split_shares_one_mapping(self, pipeline):
        result, _ = pipeline
        X, y = by_name(result, "X"), by_name(result, "y")
        parts = [by_name(result, n) for n in ["X_train", "X_test", "y_train", "y_test"]]
        assert all(p.parent == {X, y} for p in parts)
        assert len({id(p.parent_func_mapping) for p in parts}) == 1
        mapping = parts[0].parent_func_mapping
        assert mapping.function_name == "train_test_split"
        assert mapping.function_arguments == {X.state_id, y.state_id}
        preds = by_name(result, "preds")
        assert preds.parent == {by_name(result, "X_test")} and preds.parent_func_mapping.function_name == "model.predict"

    def test_model_links_and_roles(self, pipeline):
        from quor_lumbrel.engine.entities.scanner import DataStateType, ModelState

        result, _ = pipeline
        model = by_name(result, "model")
        assert isinstance(model, ModelState)
        assert model.training_dataset is by_name(result, "X_train")
        assert model.training_labels is by_name(result, "y_train")
        # score() calls predict again on the same data: still one entry
        assert model.validation_dataset == [by_name(result, "X_test")]
        assert model.validation_labels == [by_name(result, "y_test")]
        roles = {n: by_name(result, n).datastate_type for n in ["X_train", "y_train", "X_test", "y_test", "X", "y"]}
        assert roles == {"X_train": DataStateType.DATASET, "y_train": DataStateType.LABELS,
                         "X_test": DataStateType.DATASET, "y_test": DataStateType.LABELS,
                         "X": DataStateType.GENERIC, "y": DataStateType.GENERIC}

    def test_runs_in_the_given_namespace(self, pipeline):
        result, namespace = pipeline
        assert namespace["__name__"] == "__main__"
        assert 0.0 <= namespace["acc"] <= 1.0
        assert "import pandas as pd" in result.imports


def shape_of(result):
    """What a scan says, without identities: per state its names, kind, stack
    (frame hashes, which name a run's frames, left out), line, statement and
    the names of its parents, plus the imports."""
    rows = []
    for s in result.values:
        stack = tuple(e.split(",")[0] for e in s.func_stack)
        rows.append((sorted(s.names), kind(s), stack, s.line_no,
                     s.node.as_string() if s.node is not None else None,
                     sorted(sorted(p.names) for p in s.parent),
                     getattr(s.parent_func_mapping, "function_name", None)))
    return rows, result.imports


class TestRepeatedScans:
    EDITED = PIPELINE.replace("X = df[[\"age\",\"income\"]]", "X = df[[\"age\"]]\nZ = X.head(2)")

    def test_same_text_again_gives_the_same_result(self, scanner_cls, pipeline):
        # The same scanner scans the text, an edited text (lines moved), then the
        # text again: each scan reads its own text's statements and lines.
        scanner = scanner_cls()
        first = shape_of(scanner.scan_code(PIPELINE, {"__file__": "pipeline.py"}))
        assert first == shape_of(pipeline[0])
        edited = scanner.scan_code(self.EDITED, {"__file__": "pipeline.py"})
        assert edited.scan_errors is None
        z = by_name(edited, "Z")
        assert z.line_no == 10 and z.node.as_string() == "Z = X.head(2)"
        assert z.parent == {by_name(edited, "X")}
        assert by_name(edited, "X_train").line_no == 12
        for _ in range(2):
            again = scanner.scan_code(PIPELINE, {"__file__": "pipeline.py"})
            assert shape_of(again) == first
            # states of one scan never link to those of another
            ids = {s.state_id for s in again.values}
            assert all(p.state_id in ids for s in again.values for p in s.parent)

    LOOPS = textwrap.dedent('''\
        import pandas as pd
        def grow(frame, times):
            for i in range(times):
                frame = frame.head(3)
            return frame
        base = pd.DataFrame({"a": [1, 2, 3]})
        parts = [base.head(1) for _ in range(2)]
        for k in range(2):
            step = base.head(2)
        out = grow(base, 2)
    ''')

    def test_loops_functions_and_comprehensions_again(self, scanner_cls):
        # What the statements of a text say (enclosing loops, function names,
        # comprehension lines) is learnt by the first scan; later scans of the
        # same text, with another text in between, say the same.
        expected = shape_of(scanner_cls().scan_code(self.LOOPS, {"__file__": "loops.py"}))
        assert expected[0], "the text makes states"
        scanner = scanner_cls()
        for text in [self.LOOPS, self.LOOPS, PIPELINE, self.LOOPS, self.LOOPS]:
            result = scanner.scan_code(text, {"__file__": "loops.py"})
            assert result.scan_errors is None
            if text is self.LOOPS:
                assert shape_of(result) == expected

    def test_same_text_under_other_inherited_compiler_flags(self, scanner_cls):
        # The text is compiled with the flags of the code that asks for the
        # scan: a caller with postponed annotations does not evaluate the
        # undefined annotation, a plain caller does, whatever was scanned before.
        text = "x: undefined_name = 1\nimport pandas as pd\nframe = pd.DataFrame({'a': [1]})\n"
        scanner = scanner_cls()
        ns = {"scanner": scanner, "text": text}
        postponed = compile("from __future__ import annotations\nresult = scanner.scan_code(text, {})\n",
                            "<caller>", "exec")

        def from_postponed():
            exec(postponed, ns)
            return ns["result"]

        for ask, error in [(lambda: scanner.scan_code(text, {}), "NameError"), (from_postponed, None),
                           (from_postponed, None), (lambda: scanner.scan_code(text, {}), "NameError")]:
            result = ask()
            if error:
                assert result.scan_errors["type"] == error and result.values == []
            else:
                assert result.scan_errors is None
                assert [sorted(s.names) for s in result.values] == [["frame"]]


class TestPreparation:
    def test_magic_lines_become_comments(self, scanner):
        code = "%matplotlib inline\n%%time\nimport pandas as pd\nframe = pd.DataFrame({'a': [1, 2]})\n"
        result = scanner.scan_code(code)
        assert [sorted(s.names) for s in result.values] == [["frame"]]
        assert by_name(result, "frame").line_no == 4

    @pytest.mark.parametrize("line", ["  %matplotlib inline", "!pip install pandas"])
    def test_unprepared_shell_lines_fail_to_parse(self, scanner, telemetry, line):
        with pytest.raises(astroid.AstroidSyntaxError):
            scanner.scan_code(line + "\nx = 1\n")
        assert telemetry.events == []

    def test_empty_text_and_fresh_namespaces(self, scanner, telemetry):
        first = scanner.scan_code("")
        assert first.values == [] and first.imports == "" and first.scan_errors is None
        scanner.scan_code("leak = 1\n")
        second = scanner.scan_code("seen = 'leak' in dir()\n")
        assert second is not first
        assert telemetry.events == [("scan", "")] * 3

    def test_main_block_runs_and_notebook_name_kept(self, scanner):
        namespace = {"__file__": "job.py"}
        scanner.scan_code("ran = __name__ == '__main__'\n", namespace)
        assert namespace["ran"] is True and namespace["__name__"] == "__main__"
        notebook = {"__name__": "notebook"}
        scanner.scan_code("name_seen = __name__\n", notebook, notebook)
        assert notebook["name_seen"] == "notebook"

    def test_notebook_cell_with_magic_scans_in_the_user_namespace(self, scanner):
        import pandas as pd

        user_ns = {"__name__": "__main__", "sales": pd.DataFrame({"units": [3, 1, 4], "price": [2.0, 5.0, 1.5]})}
        cell = "%time\nrevenue = sales['units'] * sales['price']\ntop = sales[revenue > 4]\n"
        result = scanner.scan_code(cell, user_ns, user_ns)
        assert [sorted(s.names) for s in result.values] == [["revenue"], ["top"]]
        assert by_name(result, "top").line_no == 3 and "top" in user_ns


class TestErrors:
    def test_error_on_a_later_line_keeps_earlier_states(self, scanner, telemetry):
        code = "import pandas as pd\na = pd.DataFrame({'x': [1, 2]})\nb = a['nope']\nc = 1\n"
        namespace = {}
        result = scanner.scan_code(code, namespace)
        errors = result.scan_errors
        assert (errors["type"], errors["filename"], errors["line_number"]) == ("KeyError", "<string>", 3)
        assert [sorted(s.names) for s in result.values] == [["a"]]
        assert "c" not in namespace
        assert telemetry.events == [("scan", "")]
        assert sys.gettrace() is None

    def test_error_inside_a_user_function_points_at_its_line(self, scanner):
        code = textwrap.dedent('''\
            def ratio(a, b):
                scale = 2
                return a / b * scale
            r = ratio(1, 0)
        ''')
        errors = scanner.scan_code(code).scan_errors
        assert (errors["type"], errors["line_number"]) == ("ZeroDivisionError", 3)

    @pytest.mark.parametrize("stmt, line", [("import sys\nsys.exit(3)", 4), ("raise SystemExit('stop')", 3),
                                            ("exit(True)", 3)])
    def test_exit_request_is_recorded_not_propagated(self, scanner, telemetry, stmt, line):
        code = "import pandas as pd\nframe = pd.DataFrame({'a': [1]})\n" + stmt + "\nafter = 1\n"
        namespace = {}
        result = scanner.scan_code(code, namespace)
        assert result.scan_errors["type"] == "SystemExit"
        assert result.scan_errors["line_number"] == line
        assert "after" not in namespace and [sorted(s.names) for s in result.values] == [["frame"]]
        assert telemetry.events == [("scan", "")]
        assert sys.gettrace() is None

    @pytest.mark.parametrize("stmt", ["import sys\nsys.exit(0)", "exit()", "raise SystemExit", "import os\nos._exit(0)"])
    def test_exit_with_status_0_ends_the_script_without_error(self, scanner, telemetry, stmt):
        code = "import pandas as pd\nframe = pd.DataFrame({'a': [1]})\n" + stmt + "\nafter = 1\n"
        namespace = {}
        result = scanner.scan_code(code, namespace)
        assert result.scan_errors is None
        assert "after" not in namespace and [sorted(s.names) for s in result.values] == [["frame"]]
        assert telemetry.events == [("scan", "")]
        assert sys.gettrace() is None

    def test_keyboard_interrupt_of_the_script_is_its_error(self, scanner):
        result = scanner.scan_code("raise KeyboardInterrupt\n")
        assert result.scan_errors["type"] == "KeyboardInterrupt"
        assert sys.gettrace() is None and threading.gettrace() is None

    @pytest.mark.parametrize("stmt, error, line", [
        ("class Stop(BaseException):\n    pass\nraise Stop('halt')", "Stop", 5),
        ("raise GeneratorExit('closing')", "GeneratorExit", 3),
        ("raise BaseExceptionGroup('group', [KeyboardInterrupt()])", "BaseExceptionGroup", 3),
    ])
    def test_an_exception_of_another_base_is_the_scripts_error(self, scanner, telemetry, stmt, error, line):
        # python ends such a script with its traceback and status 1: an error, not an end of the host
        code = "import pandas as pd\nframe = pd.DataFrame({'a': [1]})\n" + stmt + "\nafter = 1\n"
        namespace = {}
        result = scanner.scan_code(code, namespace)
        assert (result.scan_errors["type"], result.scan_errors["line_number"]) == (error, line)
        assert "after" not in namespace and [sorted(s.names) for s in result.values] == [["frame"]]
        assert telemetry.events == [("scan", "")]
        assert sys.gettrace() is None and threading.gettrace() is None

    @pytest.mark.parametrize("host_handler", ["default", "library"])
    def test_interrupt_of_the_host_propagates_after_clean_up(self, scanner, telemetry, host_handler):
        # A library of the host (a Spark context does this) may have put its own
        # SIGINT handler in place: the host's interrupt still ends the host.
        import signal
        seen = []

        def library_handler(signum, frame):
            seen.append(signum)
            raise KeyboardInterrupt

        before = signal.getsignal(signal.SIGINT)
        handler = signal.default_int_handler if host_handler == "default" else library_handler
        signal.signal(signal.SIGINT, handler)
        try:
            with pytest.raises(KeyboardInterrupt):
                scanner.scan_code("import os, signal\nos.kill(os.getpid(), signal.SIGINT)\nx = 1\n")
            assert sys.gettrace() is None and threading.gettrace() is None
            assert telemetry.events == []
            assert signal.getsignal(signal.SIGINT) is handler
            assert seen == ([] if host_handler == "default" else [signal.SIGINT])
        finally:
            signal.signal(signal.SIGINT, before)


class TestHostState:
    def test_argv_holds_the_script_path_during_the_scan_only(self, scanner):
        before = list(sys.argv)
        namespace = {"__file__": "/work/project/train.py"}
        scanner.scan_code("import sys\nseen = list(sys.argv)\n", namespace)
        assert namespace["seen"] == ["/work/project/train.py"]
        assert sys.argv == before
        cell = {}
        scanner.scan_code("import sys\nseen = list(sys.argv)\n", cell)
        assert cell["seen"] == [""]

    def test_previous_trace_function_is_restored(self, scanner):
        calls = []

        def outer(frame, event, arg):
            calls.append(event)
            return None

        sys.settrace(outer)
        try:
            scanner.scan_code("x = 1\n")
            assert sys.gettrace() is outer
        finally:
            sys.settrace(None)

    # What a script does to the loaded modules: a removed or replaced module
    # comes back, a fresh import of the workspace's goes (a module made in
    # memory stays), fresh modules below a replaced package go; a scan run by
    # the script puts back only its own changes.
    MODULE_EDITS = {
        "none": ("x = 1\n", set(), set()),
        "fresh import": ("import ql_fresh_probe_mod\n", set(), {"ql_fresh_probe_mod"}),
        "removed": ("import sys\ndel sys.modules['ql_host_pkg']\n", set(), set()),
        "replaced package": (
            "import sys, types\n"
            "sys.modules['ql_host_pkg'] = types.ModuleType('ql_host_pkg')\n"
            "sys.modules['ql_host_pkg.child'] = types.ModuleType('ql_host_pkg.child')\n"
            "sys.modules['ql_other_fresh'] = types.ModuleType('ql_other_fresh')\n",
            {"ql_other_fresh"}, {"ql_host_pkg.child"}),
        "nested scan": (
            "import sys, types\n"
            "from quor_lumbrel.engine.implementations.scanner.code_scanner import DebuggerCodeScanner\n"
            "DebuggerCodeScanner().scan_code('import sys\\ndel sys.modules[\\'ql_host_pkg\\']\\n', {})\n"
            "inner_kept = 'ql_host_pkg' in sys.modules\n"
            "sys.modules['ql_nested_fresh'] = types.ModuleType('ql_nested_fresh')\n",
            {"ql_nested_fresh"}, set()),
    }

    @pytest.mark.parametrize("case", MODULE_EDITS)
    def test_loaded_modules_are_put_back(self, scanner, tmp_path, monkeypatch, case):
        import types

        body, stays, goes = self.MODULE_EDITS[case]
        (tmp_path / "ql_fresh_probe_mod.py").write_text("VALUE = 1\n")
        monkeypatch.syspath_prepend(str(tmp_path))
        scanner.scan_code("x = 1\n", {})  # the scanner's own first imports
        host_pkg, main = types.ModuleType("ql_host_pkg"), sys.modules["__main__"]
        sys.modules["ql_host_pkg"] = host_pkg
        try:
            before = dict(sys.modules)
            namespace = {}
            result = scanner.scan_code(body, namespace)
            assert result.scan_errors is None, result.scan_errors
            assert sys.modules["ql_host_pkg"] is host_pkg and sys.modules["__main__"] is main
            assert {k: v for k, v in sys.modules.items() if k in before} == before
            assert {k for k in set(sys.modules) - set(before) if k.startswith("ql_")} == stays
            assert not goes & set(sys.modules)
            if case == "nested scan":
                assert namespace["inner_kept"] is True
        finally:
            for name in ("ql_host_pkg", "ql_fresh_probe_mod", "ql_other_fresh", "ql_nested_fresh", "ql_host_pkg.child"):
                sys.modules.pop(name, None)

    # A notebook's namespace outlives its cell: the workspace modules it
    # holds (the module, or a value of a class of it, or a module one of
    # those imports) stay the ones `import` finds; the others go, as all of
    # them do after a script of its own.
    CELL_MODULES = {"ql_cell_held": "VALUE = 1\n", "ql_cell_class": "class Thing:\n    pass\n",
                    "ql_cell_dep": "X = 1\n", "ql_cell_user": "import ql_cell_dep\n", "ql_cell_gone": "Y = 2\n"}
    CELL = ("import ql_cell_held\nimport ql_cell_class as _c\nthing = _c.Thing()\ndel _c\n"
            "import ql_cell_user\nimport ql_cell_gone\ndel ql_cell_gone\n")

    @pytest.mark.parametrize("into, stays", [
        ("notebook", {"ql_cell_held", "ql_cell_class", "ql_cell_user", "ql_cell_dep"}),
        ("own script", set()),
    ])
    def test_a_scan_into_a_namespace_keeps_the_workspace_modules_it_holds(self, scanner, tmp_path, monkeypatch,
                                                                          into, stays):
        for name, text in self.CELL_MODULES.items():
            (tmp_path / f"{name}.py").write_text(text)
        monkeypatch.syspath_prepend(str(tmp_path))
        user_ns = {}
        try:
            if into == "notebook":
                result = scanner.scan_code(self.CELL, {"__file__": str(tmp_path / "nb.ipynb")}, user_ns)
            else:
                result = scanner.scan_code(self.CELL, user_ns)
            assert result.scan_errors is None, result.scan_errors
            assert {n for n in sys.modules if n.startswith("ql_cell_")} == stays
            if into == "notebook":
                assert user_ns["ql_cell_held"] is sys.modules["ql_cell_held"]
                assert type(user_ns["thing"]) is sys.modules["ql_cell_class"].Thing
        finally:
            for name in self.CELL_MODULES:
                sys.modules.pop(name, None)

    # What a script does to the environment, and what it reads back during its
    # own run; the host's environment is whole again after the scan.
    ENVIRONMENT_EDITS = {
        "reads only": ("seen = os.environ.get('QL_ENV_KEPT')\n", "kept"),
        "adds": ("os.environ['QL_ENV_ADDED'] = 'x'\nseen = os.environ['QL_ENV_ADDED']\n", "x"),
        "changes": ("os.environ['QL_ENV_KEPT'] = 'changed'\nseen = os.getenv('QL_ENV_KEPT')\n", "changed"),
        "deletes": ("del os.environ['QL_ENV_KEPT']\nseen = os.getenv('QL_ENV_KEPT')\n", None),
        "clears": ("os.environ.clear()\nseen = len(os.environ)\n", 0),
        "sets undecodable bytes": ("os.environb[b'QL_ENV_KEPT'] = b'\\xff\\xfe'\nseen = os.environ['QL_ENV_KEPT']\n",
                                   "\udcff\udcfe"),
        "replaces the mapping": ("os.environ = {'only': 'this'}\nseen = sorted(os.environ)\n", ["only"]),
    }

    @pytest.mark.parametrize("edit", sorted(ENVIRONMENT_EDITS))
    def test_environment_edits_of_the_script_are_undone(self, scanner, monkeypatch, edit):
        import os
        import subprocess

        code, seen = self.ENVIRONMENT_EDITS[edit]
        monkeypatch.setenv("QL_ENV_KEPT", "kept")
        monkeypatch.setenv("QL_ENV_ODD", "caf\u00e9 \udcff")  # a non-ASCII value and an undecodable byte
        before, before_bytes, mapping = dict(os.environ), dict(os.environb), os.environ
        namespace = {}
        result = scanner.scan_code("import os\n" + code, namespace)
        assert result.scan_errors is None
        assert namespace["seen"] == seen
        assert os.environ is mapping
        assert dict(os.environ) == before and dict(os.environb) == before_bytes
        if edit == "reads only":
            return
        # the process environment itself, as a child process inherits it
        child = subprocess.run([sys.executable, "-c", "import os; print(repr(sorted(k for k in os.environ if k.startswith('QL_ENV'))), os.environ.get('QL_ENV_KEPT'))"],
                               capture_output=True, text=True, timeout=60)
        assert child.stdout.split() == ["['QL_ENV_KEPT',", "'QL_ENV_ODD']", "kept"]

    def test_script_under_the_temporary_folder_is_user_code(self, scanner, tmp_path):
        import importlib.util

        path = tmp_path / "job.py"
        code = "import pandas as pd\ndef load():\n    return pd.DataFrame({'a': [1]})\nframe = load()\n"
        path.write_text(code)
        spec = importlib.util.spec_from_file_location("job", path)
        namespace = {"__file__": str(path), "__spec__": spec}
        result = scanner.scan_code(code, namespace)
        returned, frame = result.values
        assert returned.names == {"pd.DataFrame({'a': [1]})"} and returned.func_stack[1].startswith("load,")
        assert frame.names == {"frame"} and frame.parent == {returned}

    def test_library_detection_needs_no_file_listing(self, scanner_cls):
        scanner = scanner_cls()
        assert len(scanner.user_code_cache) == 5
        assert scanner.user_code_cache["<attrs generated methods jsonschema._types.TypeChecker>"] is False
        assert scanner.tracer_scanner.user_code_cache is scanner.user_code_cache
        assert scanner.tracer_scanner.skip_module_paths is scanner.MODULE_PATHS_TO_SKIP
        import sysconfig

        assert sysconfig.get_path("purelib") in scanner.MODULE_PATHS_TO_SKIP


class TestLoopsAndThreads:
    def test_loop_entries_and_loop_variables(self, scanner):
        code = textwrap.dedent('''\
            import pandas as pd
            parts = []
            for i in range(2):
                chunk = pd.DataFrame({"v": [i, i + 1]})
                parts.append(chunk)
            total = pd.concat(parts)
        ''')
        result = scanner.scan_code(code)
        chunk = [s for s in result.values if "chunk" in s.names]
        assert chunk and all(s.func_stack == ("main", "for i in range(2):,#3") for s in chunk)
        assert ("chunk", 4) in scanner.tracer_scanner._loop_vars or ("i", 3) in scanner.tracer_scanner._loop_vars
        assert by_name(result, "total").func_stack == ("main",)

    def test_threads_started_by_the_script_are_traced(self, scanner):
        code = textwrap.dedent('''\
            import threading
            import pandas as pd
            results = []
            def work(n):
                part = pd.DataFrame({"n": list(range(n))})
                results.append(part)
            workers = [threading.Thread(target=work, args=(k,)) for k in (2, 3)]
            for w in workers:
                w.start()
            for w in workers:
                w.join()
        ''')
        result = scanner.scan_code(code)
        parts = [s for s in result.values if "part" in s.names]
        assert len(parts) == 2
        assert all(s.func_stack[0] == "main" and s.func_stack[-1].startswith("work,") for s in parts)
        assert sys.gettrace() is None and threading.gettrace() is None

    def test_thread_outliving_its_scan_leaves_later_scans_alone(self, scanner):
        gate, done = threading.Event(), threading.Event()
        code = textwrap.dedent('''\
            import threading
            import pandas as pd
            def late():
                gate.wait(10)
                for _ in range(3):
                    leftover = pd.DataFrame({"a": [1]})
                    kept.append(leftover)
                done.set()
            kept = []
            t = threading.Thread(target=late)
            t.start()
        ''')
        namespace = {"gate": gate, "done": done}
        scanner.scan_code(code, namespace)
        # the old thread works while the next scan runs
        second = scanner.scan_code(
            # line 6 here is an assignment, as line 6 of the old thread's text is
            "import pandas as pd\nmine = pd.DataFrame({'b': [2]})\ngate.set()\ndone.wait(10)\nx = 1\nafter = mine.copy()\n",
            {"gate": gate, "done": done})
        namespace["t"].join(10)
        assert len(namespace["kept"]) == 3
        assert [sorted(s.names) for s in second.values] == [["mine"], ["after"]]
        assert sys.gettrace() is None


def test_package_exports(scanner_cls):
    import quor_lumbrel.engine.implementations.scanner as pkg
    from quor_lumbrel.engine.implementations.scanner.ast_parser import AstParser
    from quor_lumbrel.engine.implementations.scanner.scan_results import CodeScannerResult
    from quor_lumbrel.engine.interfaces.scanner.code_scanner import AbstractCodeScanner, AbstractCodeTracer

    assert pkg.__all__ == ["AstParser", "CodeScannerResult", "DebuggerCodeScanner"]
    assert (pkg.AstParser, pkg.CodeScannerResult, pkg.DebuggerCodeScanner) == (AstParser, CodeScannerResult, scanner_cls)
    assert issubclass(scanner_cls, AbstractCodeScanner)
    assert issubclass(type(scanner_cls().tracer_scanner), AbstractCodeTracer)
    assert not issubclass(type(scanner_cls().tracer_scanner), AbstractCodeScanner)


def test_code_that_saves_and_restores_the_trace_function_stays_traced(scanner):
    code = textwrap.dedent('''\
        import sys
        import pandas as pd
        saved = sys.gettrace()
        sys.settrace(None)
        sys.settrace(saved)
        def build():
            return pd.DataFrame({"a": [1]})
        frame = build()
    ''')
    result = scanner.scan_code(code)
    assert result.scan_errors is None
    assert "frame" in result.list_dataframes()
    assert sys.gettrace() is None


# Scripts that break the process for whatever runs after them, then end (with
# or without an error of their own). The scan's own work after the script
# (recording the error with its traceback, sorting the states) must not depend
# on what the script did, and the host must get its builtins back.
BREAKS = {
    "len": "del builtins.len\n",
    "many_builtins": "for name in ('len', 'isinstance', 'getattr', 'hasattr', 'list', 'str', 'repr', 'iter', 'type'):\n"
                     "    delattr(builtins, name)\n",
    "warnings_as_errors": "warnings.simplefilter('error')\n",
    "low_recursion_limit": "sys.setrecursionlimit(60)\n",
    "unreadable_stream": "class Odd:\n    write = flush = lambda self, *a: None\n"
                         "    closed = property(lambda self: 1 / 0)\n"
                         "sys.stdout = Odd()\n",
}
ENDINGS = {"fails": ("raise ValueError('planted')\n", "ValueError"), "exits": ("sys.exit(3)\n", "SystemExit"),
           "ends": ("", None)}
BROKEN_HEAD = "import builtins, sys, warnings\nimport pandas as pd\nframe = pd.DataFrame({'a': [1, 2]})\n"

BROKEN_CHILD = textwrap.dedent("""\
    import builtins, json, sys, traceback, warnings
    import pandas
    from quor_lumbrel.engine.implementations.scanner.code_scanner import DebuggerCodeScanner
    cases = json.loads(sys.argv[1])
    # The traceback formatting is the standard library's: nothing loaded wraps it.
    out = {"formatter": traceback.format_exception.__module__}
    scanner = DebuggerCodeScanner()
    for name, code in cases.items():
        saved, filters, limit = dict(builtins.__dict__), list(warnings.filters), sys.getrecursionlimit()
        result = raised = None
        try:
            result = scanner.scan_code(code)
        except BaseException as exc:
            raised = exc
        kept = builtins.__dict__ == saved
        builtins.__dict__.update(saved)  # what follows (and the next case) runs on a whole host
        if raised is not None:
            case = {"raised": repr(raised)}
        else:
            errors = result.scan_errors
            case = {"states": sorted(sorted(s.names) for s in result.values),
                    "error": errors and [errors["type"], errors["message"], errors["line_number"],
                                         errors["traceback"].splitlines()[-1] if errors["traceback"] else None]}
        case["host_kept"] = kept and warnings.filters == filters and sys.getrecursionlimit() == limit
        out[name] = case
    print("RESULT " + json.dumps(out))
""")


@pytest.fixture(scope="module")
def broken_scans():
    import json
    import os
    import subprocess

    cases = {f"{b}-{e}": BROKEN_HEAD + BREAKS[b] + ENDINGS[e][0] for b in BREAKS for e in ENDINGS}
    # Plugins that an installed package registers with pydantic may wrap the
    # traceback formatting when loaded; the child runs without them.
    env = dict(os.environ, PYDANTIC_DISABLE_PLUGINS="__all__")
    done = subprocess.run([sys.executable, "-c", BROKEN_CHILD, json.dumps(cases)],
                          capture_output=True, text=True, env=env, timeout=300)
    assert done.returncode == 0, done.stderr
    [line] = [l for l in done.stdout.splitlines() if l.startswith("RESULT ")]
    return json.loads(line[len("RESULT "):])


@pytest.mark.parametrize("breaks", sorted(BREAKS))
@pytest.mark.parametrize("ending", sorted(ENDINGS))
def test_a_script_that_breaks_the_process_still_gets_its_scan(broken_scans, breaks, ending):
    assert broken_scans["formatter"] == "traceback"
    case = broken_scans[f"{breaks}-{ending}"]
    assert "raised" not in case, case
    assert case["host_kept"] is True
    assert case["states"] == [["frame"]]
    kind = ENDINGS[ending][1]
    if kind is None:
        assert case["error"] is None
    else:
        error_type, message, line, last_line = case["error"]
        # the script's own error at its own line, its traceback formatted in full
        assert error_type == kind
        assert line == BROKEN_HEAD.count("\n") + BREAKS[breaks].count("\n") + 1
        assert last_line == ("ValueError: planted" if kind == "ValueError" else "SystemExit: 3")
        assert message == ("planted" if kind == "ValueError" else "3")


def test_nameless_parents_cleaned_by_a_state_class_of_its_own(run_fresh):
    # A state class with its own cleaning of nameless parents gets it called
    # for every one of its states at the end of a scan, also where all parents
    # have names; the links come out as with the base class's cleaning.
    out = run_fresh("""
        import json
        import pandas as pd
        from quor_lumbrel.engine.entities.scanner import DataStateFactory
        from quor_lumbrel.engine.entities.scanner import datastate_objects as d
        from quor_lumbrel.engine.implementations.scanner.code_scanner import DebuggerCodeScanner

        cleaned = []

        class OwnState(d.DataframeState):
            def remove_nameless_parent_states(self):
                cleaned.append(sorted(self.names))
                super().remove_nameless_parent_states()

        code = ("import pandas as pd\\ndef grow(x):\\n    return pd.DataFrame({'a': [1]})\\n"
                "first = grow(0)\\nsecond = grow(first)\\nthird = grow(grow(second))\\n")
        out = {}
        for name, cls in (("base", d.DataframeState), ("own", OwnState)):
            DataStateFactory.register(pd.DataFrame)(cls)
            cleaned.clear()
            result = DebuggerCodeScanner().scan_code(code)
            out[name] = {"cleaned": sorted(cleaned), "kinds": sorted({type(s).__name__ for s in result.values}),
                         "states": sorted([sorted(s.names), sorted(sorted(p.names) for p in s.parent)]
                                          for s in result.values)}
        print(json.dumps(out))
    """).stdout.strip().splitlines()[-1]
    import json

    got = json.loads(out)
    assert got["base"]["kinds"] == ["DataframeState"] and got["own"]["kinds"] == ["OwnState"]
    assert got["own"]["states"] == got["base"]["states"]
    assert {"first", "second", "third"} <= {n for names, _ in got["own"]["states"] for n in names}
    # the class's own cleaning ran for each state kept (and for the nameless ones dropped after it)
    assert all(names in got["own"]["cleaned"] for names, _ in got["own"]["states"])
    assert [] in got["own"]["cleaned"]
    assert got["base"]["cleaned"] == []


def test_naming_assigns_through_a_state_class_own_assignment_checks(run_fresh):
    # Names given at lines are assigned as pydantic assigns them: a class that
    # validates assignment sees every name, scan after scan, also once the
    # package's own class has had its names assigned in place.
    out = run_fresh("""
        import json
        import pandas as pd
        import pydantic
        from quor_lumbrel.engine.entities.scanner import DataStateFactory
        from quor_lumbrel.engine.entities.scanner import datastate_objects as d
        from quor_lumbrel.engine.implementations.scanner.code_scanner import DebuggerCodeScanner

        seen = []

        class Checked(d.DataframeState):
            model_config = pydantic.ConfigDict(validate_assignment=True)

            @pydantic.field_validator("state_name")
            @classmethod
            def record(cls, v):
                seen.append(v)
                return v

        code = "import pandas as pd\\nfirst = pd.DataFrame({'a': [1]})\\nsecond = first.head(1)\\n"
        out = {}
        for run, cls in (("base", d.DataframeState), ("base again", d.DataframeState), ("checked", Checked),
                         ("checked again", Checked)):
            DataStateFactory.register(pd.DataFrame)(cls)
            seen.clear()
            result = DebuggerCodeScanner().scan_code(code)
            named = [s for s in result.values if s.state_name]
            out[run] = {"seen": sorted(seen), "names": sorted(s.state_name for s in named),
                        "fields set": all("state_name" in s.model_fields_set for s in named),
                        "dict order": all(list(s.__dict__) == list(type(s).model_fields) for s in named)}
        print(json.dumps(out))
    """).stdout.strip().splitlines()[-1]
    import json

    got = json.loads(out)
    for run in ("base", "base again", "checked", "checked again"):
        assert got[run]["names"] == ["first", "second"]
        assert got[run]["fields set"] and got[run]["dict order"]
    assert got["base"]["seen"] == got["base again"]["seen"] == []
    assert got["checked"]["seen"] == got["checked again"]["seen"] == ["first", "second"]


def test_every_scan_reads_empty_input_whatever_the_last_script_did_to_it(scanner, tmp_path):
    import os

    read = "import os, sys\nseen = (sys.stdin.read(), os.read(0, 8), sys.stdin.name)\n"
    host_file = tmp_path / "host.txt"
    host_file.write_text("kept")
    host_stdin = sys.stdin
    for breaking in ("sys.stdin.close()\n", "os.close(sys.stdin.fileno())\n", "sys.stdin = None\n"):
        ns = {}
        assert scanner.scan_code(read + breaking, ns).scan_errors is None
        assert ns["seen"] == ("", b"", os.devnull)
        # a file the host opens next may get the descriptor the script closed:
        # the next scan must neither read it nor close it
        with open(host_file) as held:
            ns = {}
            assert scanner.scan_code(read, ns).scan_errors is None
            assert ns["seen"] == ("", b"", os.devnull)
            assert held.read() == "kept"
    assert sys.stdin is host_stdin


def test_pandas_options_come_back_also_when_a_script_registers_or_restores_them(scanner):
    import pandas as pd

    pd.set_option("display.max_rows", 41)
    try:
        ns = {}
        script = textwrap.dedent("""\
            import pandas as pd
            from pandas._config.config import register_option
            pd.set_option("display.precision", 2)
            pd.set_option("display.max_rows", 7)
            pd.set_option("display.max_rows", 41)
            register_option("scan_test.level", 5)
            pd.set_option("scan_test.level", 9)
            inside = (pd.get_option("display.precision"), pd.get_option("scan_test.level"))
        """)
        assert scanner.scan_code(script, ns).scan_errors is None
        assert ns["inside"] == (2, 9)
        assert (pd.get_option("display.max_rows"), pd.get_option("display.precision")) == (41, 6)
        assert pd.get_option("scan_test.level") == 5
    finally:
        pd.reset_option("display.max_rows")


@pytest.mark.parametrize("namespace_of", ["a spec of another file", "a loaded module"])
def test_a_namespace_with_a_module_spec_keeps_the_text_on_its_own_statements(scanner, tmp_path, monkeypatch,
                                                                             namespace_of):
    import importlib.util
    import types

    other = tmp_path / "started_from.py"
    other.write_text("import os\n\n\nunrelated = os.getcwd()\n")
    spec = importlib.util.spec_from_file_location("started_from", other)
    if namespace_of == "a loaded module":
        module = types.ModuleType("started_from")
        module.__spec__ = spec
        monkeypatch.setitem(sys.modules, "started_from", module)
        namespace = module.__dict__
    else:
        namespace = {"__name__": "__main__", "__spec__": spec}
    code = "import pandas as pd\nframe = pd.DataFrame({'a': range(4)})\nsmall = frame.head(2)\n"
    result = scanner.scan_code(code, namespace, namespace)
    assert [(sorted(s.names), s.line_no, s.func_stack) for s in result.values] == [
        (["frame"], 2, ("main",)), (["small"], 3, ("main",))]
    assert namespace["small"].shape == (2, 1)


def test_code_compiled_under_a_name_that_is_no_text_is_traced_as_any_other(scanner_cls):
    # A lone surrogate has no UTF-8 form: the tracer reads such a file name without failing the scan.
    text = (
        "ns = {}\n"
        "exec(compile('def g():\\n    x = 1\\n    yield x\\nv = 2\\n', 'sur\\udc80rogate.py', 'exec'), ns)\n"
        "gen = ns['g']()\n"
        "next(gen)\n"
        "import pandas as pd\n"
        "df = pd.DataFrame({'a': [1, 2]})\n"
    )
    result = scanner_cls().scan_code(text, {"__file__": "pipeline.py"})
    assert by_name(result, "df") is not None and not result.scan_errors
