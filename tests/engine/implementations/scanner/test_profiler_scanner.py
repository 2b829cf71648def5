import contextlib
import os
import re
import sys
import textwrap

import pytest

pd = pytest.importorskip("pandas")


@pytest.fixture(scope="module")
def profiler_cls(scanner_cls):
    from quor_lumbrel.engine.implementations.scanner.profiler_scanner import ProfilerScannerImplementation

    return ProfilerScannerImplementation


@pytest.fixture
def scan(profiler_cls, skip_paths):
    def run(code, **kw):
        scanner = profiler_cls(skip_module_paths=skip_paths)
        return scanner, scanner.scan(textwrap.dedent(code), kw.pop("scan_globals", {}), **kw)

    return run


def frame_in(filename, globals_=None):
    namespace = dict(globals_ or {})
    exec(compile("import sys\nf = sys._getframe()\n", filename, "exec"), namespace)
    return namespace["f"]


def named(result):
    """Variable name -> its state; names of returned expressions may label several states and are left out."""
    out = {}
    for state in result.values:
        for name in state.names:
            if name.isidentifier():
                assert name not in out, name
                out[name] = state
    return out


class TestRunAndLineage:
    def test_assignment_lineage_and_imports(self, scan):
        _, res = scan("""\
            import pandas as pd
            df = pd.DataFrame({'a': [1, 2, None]})
            clean = df.dropna()
            """)
        s = named(res)
        assert set(s) == {"df", "clean"}
        assert res.imports == "import pandas as pd"
        assert sys.getprofile() is None
        assert s["clean"].parent == {s["df"]} and s["df"].parent == set()
        assert s["clean"].func_stack == ("main",) and s["clean"].line_no == 3
        assert s["clean"].parent_func_mapping.function_name == "df.dropna"
        assert s["clean"].parent_func_mapping.function_arguments == {s["df"].state_id}

    def test_values_through_user_functions(self, scan):
        _, res = scan("""\
            import pandas as pd
            def load():
                d = pd.DataFrame({'a': [1.0, 2.0, 3.0]})
                return d
            def prep(frame):
                out = frame.dropna()
                return out
            raw = load()
            ready = prep(raw)
            """)
        s = named(res)
        assert {"d", "raw", "frame", "out", "ready"} <= set(s)
        # The state made inside load is the source of the caller's value.
        assert s["raw"].parent == {s["d"]}
        assert s["raw"].parent_func_mapping.function_name == "Assign"
        assert s["d"].func_stack[0] == "main" and re.fullmatch(r"load,[0-9a-f]{16}", s["d"].func_stack[1])
        # A parameter finds its state in the enclosing call.
        assert s["frame"].parent == {s["raw"]} and s["frame"].func_stack[1].startswith("prep,")
        assert s["out"].parent == {s["frame"]}
        assert s["ready"].parent == {s["out"]} and s["ready"].func_stack == ("main",)

    def test_tuple_return_targets_in_order(self, scan):
        _, res = scan("""\
            import pandas as pd
            def split(n):
                return pd.DataFrame({'a': range(n)}), pd.DataFrame({'b': range(n + 1)})
            left, right = split(2)
            """)
        s = named(res)
        assert list(s["left"].value.columns) == ["a"] and list(s["right"].value.columns) == ["b"]
        # Both were made inside split and handed back: one mapping, both sources listed.
        assert s["left"].parent_func_mapping is s["right"].parent_func_mapping
        assert s["left"].parent_func_mapping.function_name == "Assign"
        sources = {p.state_id for st in (s["left"], s["right"]) for p in st.parent}
        assert s["left"].parent_func_mapping.function_arguments == sources and len(sources) == 2

    def test_returned_expression_names_the_state_and_nameless_states_go(self, scan):
        _, res = scan("""\
            import pandas as pd
            base = pd.DataFrame({'a': [1, None, 3]})
            def chain(f):
                return f.dropna().reset_index()
            result = chain(base)
            """)
        s = named(res)
        expr = [st for st in res.values if "f.dropna().reset_index()" in st.names]
        assert expr and all(st.func_stack[1].startswith("chain,") for st in expr)
        assert s["result"].parent <= set(expr) and s["result"].parent
        assert s["f"].parent == {s["base"]} and all(p == s["f"] for st in expr for p in st.parent)
        assert all(st.names for st in res.values)

    def test_nameless_state_between_two_named_ones_is_dropped(self, scan):
        _, res = scan("""\
            import pandas as pd
            src = pd.DataFrame({'a': [1, None]})
            def step(x):
                return x
            out = step(src.dropna()).reset_index()
            """)
        s = named(res)
        # src.dropna() has no name of its own: it is dropped and x links to src through it.
        assert all(st.names for st in res.values) and len(res.values) == 3
        assert s["x"].parent == {s["src"]} and s["out"].parent == {s["x"]}

    def test_a_returned_sequence_that_cannot_be_walked_is_skipped(self, scan):
        _, res = scan("""\
            import pandas as pd
            from collections.abc import Sequence
            class Broken(Sequence):
                def __len__(self):
                    return 1
                def __getitem__(self, i):
                    raise RuntimeError("no items")
            def both(base):
                return (Broken(), [base.head(1), 'text'], {'k': base.tail(1)})
            src = pd.DataFrame({'a': [1, 2, 3]})
            got = both(src)
            """)
        s = named(res)
        # the broken sequence is skipped without ending the scan; what is handed back to `got`
        # (a tuple, not a frame) has no name there and is dropped
        assert [st.func_stack for st in res.values if st.func_stack == ("main",)] == [("main",)]
        inner = [st for st in res.values if len(st.func_stack) == 2 and st is not s["base"]]
        assert sorted(list(st.value["a"]) for st in inner) == [[1], [3]]
        assert all(st.parent == {s["base"]} for st in inner)

    def test_a_returned_list_that_holds_itself_is_walked_once(self, scan):
        _, res = scan("""\
            import pandas as pd
            def loop(base):
                box = [base.head(1)]
                box.append(box)
                return box
            def noop():
                return None
            src = pd.DataFrame({'a': [1, 2, 3]})
            got = loop(src)
            first = got[0]
            noop()
            """)
        s = named(res)
        # the frame inside the cycle is captured once where it returns to, and named there later
        assert list(s["first"].value["a"]) == [1] and s["first"].func_stack == ("main",)

    def test_a_class_registered_as_a_sequence_during_the_run_is_walked_from_then_on(self, scan):
        _, res = scan("""\
            import pandas as pd
            from collections.abc import Sequence
            class Box:
                def __init__(self, items):
                    self.items = items
                def __len__(self):
                    return len(self.items)
                def __iter__(self):
                    return iter(self.items)
            def pack(base):
                return Box([base.head(1)])
            def noop():
                return None
            src = pd.DataFrame({'a': [1, 2, 3]})
            before = pack(src)
            b0 = before.items[0]
            noop()
            Sequence.register(Box)
            after = pack(src)
            a0 = after.items[0]
            noop()
            """)
        at_main = {n: st for st in res.values if st.func_stack == ("main",) for n in st.names}
        # a Box is not looked into until it is a Sequence; then the frame in it is captured
        # where it returns to, and named there later
        assert "b0" not in at_main
        assert list(at_main["a0"].value["a"]) == [1]

    def test_scan_in_main_namespace_keeps_names(self, profiler_cls, skip_paths):
        import __main__

        scanner = profiler_cls(skip_module_paths=skip_paths)
        try:
            scanner.scan("_profiler_probe_value = 41 + 1\n")
            assert __main__.__dict__["_profiler_probe_value"] == 42
        finally:
            __main__.__dict__.pop("_profiler_probe_value", None)

    def test_user_error_propagates_and_hook_is_removed(self, profiler_cls, skip_paths):
        scanner = profiler_cls(skip_module_paths=skip_paths)
        with pytest.raises(ZeroDivisionError):
            scanner.scan("import pandas as pd\nx = pd.DataFrame({'a': [1]})\n1/0\n", {})
        assert sys.getprofile() is None
        # What was captured before the error stays reachable.
        assert scanner.scan_results.values

    @pytest.mark.parametrize("code", ["import pandas as pd\nx = pd.DataFrame({'a': [1]})\n",
                                      "import pandas as pd\nx = pd.DataFrame({'a': [1]})\n1/0\n"],
                             ids=["normal", "raising"])
    @pytest.mark.parametrize("kind", ["function", "cProfile"])
    def test_an_earlier_profile_function_is_put_back(self, profiler_cls, skip_paths, code, kind):
        import cProfile
        import pstats

        scanner = profiler_cls(skip_module_paths=skip_paths)
        seen = []

        def earlier(frame, event, arg):
            seen.append(frame.f_code.co_name)

        def after_the_scan():
            return 1

        profile = cProfile.Profile()
        if kind == "function":
            sys.setprofile(earlier)
        else:
            profile.enable()
        try:
            during = []
            try:
                scanner.scan(code + "import sys\nduring.append(sys.getprofile())\n", {"during": during})
            except ZeroDivisionError:
                pass
            hook = sys.getprofile()
            after_the_scan()
        finally:
            sys.setprofile(None) if kind == "function" else profile.disable()
        assert sys.getprofile() is None
        # The scanner's own hook answers sys.getprofile() while it runs.
        assert during == ([] if "1/0" in code else [scanner])
        if kind == "function":
            assert hook is earlier
            assert "after_the_scan" in seen
        else:
            # the standard profiler of this interpreter keeps running beside the scan's hook
            names = {key[2] for key in pstats.Stats(profile).stats}
            assert "after_the_scan" in names

    @pytest.mark.parametrize("code, error", [("def broken(:\n", "AstroidSyntaxError"),
                                             ("x = 1\nreturn x\n", "SyntaxError")])
    def test_text_that_does_not_parse_or_compile(self, profiler_cls, code, error):
        scanner = profiler_cls(skip_module_paths=set())
        with pytest.raises(Exception) as e:
            scanner.scan(code, {})
        assert type(e.value).__name__ == error
        assert sys.getprofile() is None

    def test_scanner_is_reusable(self, profiler_cls, skip_paths):
        scanner = profiler_cls(skip_module_paths=skip_paths)
        first = scanner.scan("import pandas as pd\na = pd.DataFrame({'a': [1]})\n", {})
        second = scanner.scan("import pandas as pd\nb = pd.DataFrame({'b': [1]})\n", {})
        assert first is not second and scanner.scan_results is second
        assert set(named(second)) == {"b"} and set(named(first)) == {"a"}


class TestModels:
    CODE = """\
        import pandas as pd
        from sklearn.linear_model import LinearRegression
        X = pd.DataFrame({'x': [1.0, 2.0, 3.0, 4.0]})
        y = pd.Series([2.0, 4.0, 6.0, 8.0], name='y')
        model = LinearRegression()
        model.fit(X, y)
        first = model.predict(X)
        again = model.predict(X)
        """

    def test_fit_and_predict_link_the_data(self, scan):
        pytest.importorskip("sklearn")
        _, res = scan(self.CODE)
        s = named(res)
        m = s["model"]
        assert type(m).__name__ == "ModelState"
        assert m.training_dataset is s["X"] and m.training_labels is s["y"]
        assert m.training_dataset.datastate_type.value == "dataset"
        assert m.training_labels.datastate_type.value == "labels"
        assert m.validation_dataset == [s["X"]]  # the same frame twice is listed once

    def test_a_pipeline_links_the_scripts_data_and_its_step_none(self, scan):
        pytest.importorskip("sklearn")
        _, res = scan("""\
            import pandas as pd
            from sklearn.linear_model import LogisticRegression
            from sklearn.pipeline import make_pipeline
            from sklearn.preprocessing import StandardScaler
            X = pd.DataFrame({'x': [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]})
            y = pd.Series([0, 0, 1, 0, 1, 1], name='y')
            pipe = make_pipeline(StandardScaler(), LogisticRegression()).fit(X, y)
            preds = pipe.predict(X)
            """)
        s = named(res)
        pipe, [step] = s["pipe"], [m for m in res.get_models() if m is not s["pipe"]]
        assert pipe.training_dataset is s["X"] and pipe.training_labels is s["y"]
        assert pipe.validation_dataset == [s["X"]]
        # The last step is fitted and scores on frames the pipeline made: none of them is its data.
        assert step.training_dataset is None and step.validation_dataset == []

    def test_rows_scored_without_labels_leave_the_pairs_of_the_others(self, scan):
        _, res = scan("""\
            import pandas as pd
            class Model:
                def fit(self, X, y):
                    return self
                def predict(self, X):
                    return None
            X_train = pd.DataFrame({'a': [1.0, 2.0, 3.0]})
            y_train = pd.Series([0, 1, 0], name='y')
            X_test = pd.DataFrame({'a': [4.0, 5.0]})
            y_test = pd.Series([1, 0], name='y')
            X_new = pd.DataFrame({'a': [6.0, 7.0, 8.0, 9.0]})
            m = Model().fit(X_train, y_train)
            m.predict(X_new)
            m.predict(X_test)
            """)
        s = named(res)
        m = s["m"]
        # X_new has one column and no labels of its length: it is not its own labels, and stays unpaired.
        assert m.validation_labels == [s["y_test"]]
        assert m.validation_dataset == [s["X_test"], s["X_new"]]
        assert s["X_new"].datastate_type.value == "dataset"

    def test_model_class_is_not_named(self, scan):
        pytest.importorskip("sklearn")
        _, res = scan("from sklearn.linear_model import LinearRegression\nkind = LinearRegression\n")
        assert res.values == []

    def test_fit_before_the_model_is_captured_records_nothing(self, scan):
        _, res = scan("""\
            import pandas as pd
            class Model:
                def fit(self, X, y=None):
                    return self
                def predict(self, X):
                    return None
            data = pd.DataFrame({'a': [1.0, 2.0]})
            m = Model()
            m.fit(data)
            m.predict(data)
            """)
        models = [st for st in res.values if type(st).__name__ == "ModelState"]
        assert len(models) == 1
        (model,) = models
        assert model.training_dataset is None
        assert [v.value is named(res)["data"].value for v in model.validation_dataset] == [True]
        # fit returned the model, which is how it got its state (after the fit hook ran)
        assert model.names == {"m"} and model.line_no == 9

    def test_empty_labels_are_not_labels(self, scan):
        _, res = scan("""\
            import pandas as pd
            class Model:
                def __init__(self):
                    self.kind = 'plain'
                def fit(self, X, y):
                    return None
                def predict(self, X):
                    return None
            full = pd.DataFrame({'a': [1.0, 2.0]})
            y = pd.Series([], dtype=float)
            empty = pd.DataFrame({'a': []})
            m = Model()
            m.fit(full, y)
            m.predict(empty)
            both = pd.DataFrame({'b': []})
            twin = Model()
            twin.fit(both, both)
            """)
        s = named(res)
        m = s["m"]
        assert m.training_dataset is s["full"] and m.training_labels is s["y"]
        assert s["full"].datastate_type.value == "dataset"
        # an empty labels frame keeps its role, and an empty validation label is not listed
        assert s["y"].datastate_type.value == "generic"
        assert m.validation_dataset == [s["empty"]] and m.validation_labels == []
        assert s["twin"].training_labels is s["both"] and s["both"].datastate_type.value == "dataset"


class TestUserCode:
    @pytest.mark.parametrize("filename, expected", [
        ("<string>", True),
        ("<frozen importlib._bootstrap>", False),
        ("/tmp/helpers.py", False),
        ("/tmpdata/helpers.py", False),  # plain text prefixes
        ("/opt/lib/vendor/mod.py", False),
        ("/home/ana/project/etl.py", True),
    ])
    def test_verdicts_are_cached(self, profiler_cls, filename, expected):
        scanner = profiler_cls(skip_module_paths={"/opt/lib"})
        assert scanner.is_user_code(frame_in(filename)) is expected
        assert scanner.user_code_cache[filename] is expected

    def test_cached_verdict_wins_and_none_means_everything(self, profiler_cls):
        cache = {"/opt/lib/vendor/mod.py": True}
        scanner = profiler_cls(skip_module_paths={"/opt/lib"}, user_code_cache=cache)
        assert scanner.user_code_cache is cache
        assert scanner.is_user_code(frame_in("/opt/lib/vendor/mod.py")) is True
        everything = profiler_cls()
        assert everything.is_user_code(frame_in("/tmp/helpers.py")) is True
        assert everything.user_code_cache == {}

    def test_spec_origin_names_the_scanned_text(self, profiler_cls, tmp_path):
        import importlib.machinery

        scanner = profiler_cls()
        spec = importlib.machinery.ModuleSpec("pkg.main", None, origin="pkg/main.py")
        assert scanner._get_filename_from_frame(frame_in("<string>", {"__spec__": spec})) == os.path.abspath(
            "pkg/main.py")
        no_origin = importlib.machinery.ModuleSpec("pkg.main", None)
        assert scanner._get_filename_from_frame(frame_in("<string>", {"__spec__": no_origin})) == "<string>"

    def test_canonic(self, profiler_cls, tmp_path, monkeypatch):
        scanner = profiler_cls()
        assert scanner.canonic("<string>") == "<string>"
        assert scanner.canonic("<half") == os.path.abspath("<half")
        monkeypatch.chdir(tmp_path)
        first = scanner.canonic("rel.py")
        monkeypatch.chdir(tmp_path.parent)
        assert scanner.canonic("rel.py") == first == str(tmp_path / "rel.py")

    def test_code_source(self, profiler_cls, tmp_path):
        scanner = profiler_cls()
        f = tmp_path / "m.py"
        f.write_text("a = 1\nb = 2\n")
        assert scanner._get_code_source(str(f)) == "a = 1\nb = 2\n"
        assert scanner._get_code_source(str(tmp_path / "missing.py")) == ""


class TestFrameHashAndStack:
    def test_hash_is_xxh64_of_the_frame_tuple(self, profiler_cls):
        import xxhash

        scanner = profiler_cls()
        frame = frame_in("/home/ana/app.py")
        text = repr(("/home/ana/app.py", frame.f_lineno, frame.f_code.co_name, frame.f_lasti))
        assert scanner._create_hash_from_frame(frame) == xxhash.xxh64(text.encode()).hexdigest()
        assert scanner.hasher.hexdigest() == scanner._create_hash_from_frame(frame)

    def test_hash_is_stable_and_line_sensitive(self, profiler_cls):
        scanner = profiler_cls()

        def two_lines():
            a = sys._getframe()
            h1 = scanner._create_hash_from_frame(a)
            h2 = scanner._create_hash_from_frame(a)
            return h1, h2

        h1, h2 = two_lines()
        assert h1 != h2 and re.fullmatch(r"[0-9a-f]{16}", h1)
        assert two_lines() == (h1, h2)

    def test_library_frames_count_as_main(self, scan):
        _, res = scan("""\
            import pandas as pd
            def inner(v):
                out = v.assign(b=1)
                return out
            def outer():
                start = pd.DataFrame({'a': [1]})
                return start.pipe(inner)
            got = outer()
            """)
        s = named(res)
        stack = s["out"].func_stack
        # pandas frames sit between outer and inner: they read as "main", and
        # two "main" entries in a row end the walk.
        assert stack[0] == "main" and stack[-1].startswith("inner,") and "main" not in stack[1:]
        assert s["start"].func_stack[1].startswith("outer,")


# Functions generated by exec with a restricted `__builtins__` (some libraries
# build their generated constructors this way) or with globals that lack it;
# their frames are named "<string>", as the scanned text is.
RESTRICTED_SCRIPTS = {
    "empty builtins": """\
        ns = {"__builtins__": {}, "__name__": "made"}
        exec("def make(a, b):\\n    return (a, b)\\n", ns)
        pair = ns["make"](1, 2)
        """,
    "small builtins dict": """\
        ns = {"__builtins__": {"TypeError": TypeError}, "__name__": "made"}
        exec("def make(a, b):\\n    if a is None:\\n        raise TypeError('a')\\n    return (a, b)\\n", ns)
        pair = ns["make"](1, 2)
        """,
    "globals without builtins": """\
        import types
        code = compile("def make(a, b):\\n    return (a, b)\\n", "<string>", "exec")
        inner = next(c for c in code.co_consts if isinstance(c, types.CodeType))
        pair = types.FunctionType(inner, {"__name__": "made"})(1, 2)
        """,
}
RESTRICTED_TAIL = """\
    import pandas as pd
    df = pd.DataFrame({'a': [1, None, 3]})
    clean = df.dropna()
    """


class TestRestrictedBuiltins:
    @pytest.fixture(params=["profiler", "tracer"])
    def back_end(self, request, profiler_cls, skip_paths):
        if request.param == "profiler":
            return lambda: profiler_cls(skip_module_paths=skip_paths)
        from quor_lumbrel.engine.implementations.scanner.tracer_scanner import TracerScannerImplementation

        return lambda: TracerScannerImplementation(skip_module_paths=skip_paths)

    @pytest.mark.parametrize("name", list(RESTRICTED_SCRIPTS))
    def test_generated_functions_do_not_fail_the_scan(self, back_end, name):
        scanned = {}
        res = back_end().scan(textwrap.dedent(RESTRICTED_SCRIPTS[name]) + textwrap.dedent(RESTRICTED_TAIL), scanned)
        assert res.scan_errors is None and scanned["pair"] == (1, 2)
        s = named(res)
        assert "df" in s and s["df"].value.shape == (3, 1)
        assert sys.getprofile() is None and sys.gettrace() is None

    @pytest.mark.parametrize("seed", ["0", "1"])
    def test_with_a_fixed_hash_seed_in_a_fresh_interpreter(self, run_fresh, user_dirs, seed):
        script = textwrap.dedent(RESTRICTED_SCRIPTS["small builtins dict"]) + textwrap.dedent(RESTRICTED_TAIL)
        proc = run_fresh(f"""
            import site, sysconfig
            from quor_lumbrel.engine.implementations.scanner.profiler_scanner import ProfilerScannerImplementation
            skip = {{sysconfig.get_paths()[k] for k in ("stdlib", "platstdlib", "purelib", "platlib")}}
            skip |= set(site.getsitepackages())
            res = ProfilerScannerImplementation(skip_module_paths=skip).scan({script!r}, {{}})
            print(res.scan_errors, sorted(n for st in res.values for n in st.names))
            """, env={**user_dirs, "PYTHONHASHSEED": seed})
        assert proc.stdout.split() == ["None", "['clean',", "'df']"], proc.stdout


# (bound methods of a model that the script's namespace does not hold: a
# model state needs a bound predict to stay)
HELPER = """\
    class Helper:
        def fit(self, *a):
            return self
        def predict(self, *a):
            return None
    def bound_methods():
        helper = Helper()
        return helper.fit, helper.predict
    def tick():
        return 0
    """

# After the change the value is captured at a return of make into user and
# named there at the return of tick, both at instructions met many times.
LATE_TAIL = """\
    def make():
        return thing
    def user(i):
        got = make()
        tick()
        return 0
    for i in range(300):
        if i == 299:
            change()
        user(i)
    """

# Scripts that run many quiet events first (the scan keeps what it learns
# about types, frames and instructions between them), and then change
# something those answers were drawn from, so that a value becomes worth a
# state only late in the run; its name is given at the returns of a call
# made many times before.
LATE_CHANGES = {
    "a function gains fit and predict": """\
        def thing():
            pass
        def change():
            thing.fit, thing.predict = bound_methods()
        """,
    "a module gains fit and predict": """\
        import types
        thing = types.ModuleType("thing")
        def change():
            thing.fit, thing.predict = bound_methods()
        """,
    "an instance gains fit and predict": """\
        class Box:
            def __init__(self):
                self.size = 1
        thing = Box()
        def change():
            thing.fit, thing.predict = bound_methods()
        """,
    "a class gains fit and predict": """\
        class Box:
            pass
        thing = Box()
        def change():
            Box.fit = lambda self, *a: None
            Box.predict = lambda self, *a: None
        """,
    "a data frame after quiet loops": """\
        import pandas as pd
        def step(i):
            return i * 2
        def frame(n):
            return pd.DataFrame({'a': list(range(n))})
        total = 0
        for i in range(300):
            total += step(i)
        df = frame(3)
        more = df.assign(b=1)
        """,
    "a generator pipeline then a frame": """\
        import pandas as pd
        def numbers(n):
            for i in range(n):
                yield i
        def squares(values):
            for v in values:
                yield v * v
        total = sum(squares(numbers(500)))
        def frame():
            return pd.DataFrame({'t': [total]})
        out = frame()
        """,
}


def scan_record(result, functions):
    """What a scan recorded, with state ids replaced by places in the results."""
    states = list(result.values)
    place = {id(s): i for i, s in enumerate(states)}
    by_id = {str(s.state_id): i for i, s in enumerate(states)}
    out = []
    for s in states:
        mapping = getattr(s, "parent_func_mapping", None)
        mapped = None if mapping is None else (
            mapping.function_name, sorted(by_id.get(str(a), "?") for a in mapping.function_arguments))
        out.append((type(s).__name__, s.state_name, sorted(s.names), getattr(s, "line_no", None), tuple(s.func_stack),
                    sorted(place.get(id(p), "?") for p in (getattr(s, "parent", ()) or ())),
                    sorted(place.get(id(c), "?") for c in (getattr(s, "children", ()) or ())), mapped))
    return out, sorted(functions)


class TestKeptAnswersFollowLateChanges:
    """The scan with its own handlers against the same scan through handlers
    that are Python callables (which the scanner calls for every event)."""

    def record(self, profiler_cls, skip_paths, code, wrapped):
        scanner = profiler_cls(skip_module_paths=skip_paths)
        if wrapped:
            scanner.profiler_handlers = {"call": lambda f, a: scanner.profile_call(f, a),
                                         "return": lambda f, a: scanner.profile_return(f, a)}
        tail = LATE_TAIL if "change" in code else ""
        result = scanner.scan(textwrap.dedent(HELPER) + textwrap.dedent(code) + textwrap.dedent(tail), {})
        return scan_record(result, scanner.user_functions)

    @pytest.mark.parametrize("name", list(LATE_CHANGES))
    def test_the_same_states_as_through_python_handlers(self, profiler_cls, skip_paths, name):
        code = LATE_CHANGES[name]
        native = self.record(profiler_cls, skip_paths, code, wrapped=False)
        assert native == self.record(profiler_cls, skip_paths, code, wrapped=True)
        states, functions = native
        if "change" in code:
            got = [s for s in states if "got" in s[2]]
            assert got and got[0][0] == "ModelState", states
            assert {"user", "make", "tick"} <= set(functions)
        else:
            assert any(s[0] != "ModelState" and "df" in s[2] or "out" in s[2] for s in states), states


SCAN_TOOL = "quor_lumbrel profiler scan"


@contextlib.contextmanager
def tool_ids_held(held):
    """While it lasts, tool ids 3 and 4 are taken by another tool (when `held`)."""
    taken = []
    for tool in (3, 4) if held else ():
        if sys.monitoring.get_tool(tool) is None:
            sys.monitoring.use_tool_id(tool, "another tool")
            taken.append(tool)
    try:
        yield
    finally:
        for tool in taken:
            sys.monitoring.free_tool_id(tool)


# Shapes where the two ways of receiving events could part: generators that
# raise and are closed, the user's code replacing the profile function, data
# made in another thread (never observed), and a handler that fails inside a
# `try` of the user's code (the scanner sees nothing after it).
EVENT_SHAPES = {
    "generators that raise and are closed": """\
        import pandas as pd
        def numbers(n):
            for i in range(n):
                if i == 7:
                    raise ValueError(i)
                yield pd.DataFrame({'i': [i]})
        def first(values):
            for v in values:
                return v
        got = []
        try:
            for frame in numbers(10):
                got.append(frame)
        except ValueError:
            pass
        early = first(numbers(3))
        gen = numbers(5)
        head = next(gen)
        gen.close()
        """,
    "a profile function set by the user's code": """\
        import sys
        import pandas as pd
        def make(n):
            return pd.DataFrame({'a': list(range(n))})
        before = make(2)
        tick()
        sys.setprofile(lambda frame, event, arg: None)
        after = make(3)
        sys.setprofile(None)
        later = make(4)
        """,
    "data made in another thread": """\
        import threading
        import pandas as pd
        def make(n):
            return pd.DataFrame({'a': list(range(n))})
        box = []
        def work():
            inner = make(5)
            box.append(inner)
        t = threading.Thread(target=work)
        t.start()
        t.join()
        mine = make(2)
        """,
}


class TestEventSources:
    """After the gate, events come through the monitoring interface when a
    tool id is free, else through the profile hook: both give one record."""

    def record(self, profiler_cls, skip_paths, code, held):
        seen_tools = []
        with tool_ids_held(held):
            scanner = profiler_cls(skip_module_paths=skip_paths)
            probe = "import sys as _s\n_tools.append([_s.monitoring.get_tool(t) for t in (3, 4)])\n"
            result = scanner.scan(textwrap.dedent(HELPER) + textwrap.dedent(code) + probe, {"_tools": seen_tools})
        assert sys.getprofile() is None
        assert SCAN_TOOL not in [sys.monitoring.get_tool(t) for t in (3, 4)]
        used = bool(seen_tools) and SCAN_TOOL in seen_tools[0]
        return scan_record(result, scanner.user_functions), used

    @pytest.mark.parametrize("name", list(LATE_CHANGES) + list(EVENT_SHAPES))
    def test_the_same_record_either_way(self, profiler_cls, skip_paths, name):
        code = {**LATE_CHANGES, **EVENT_SHAPES}[name]
        if name in LATE_CHANGES and "change" in code:
            code = textwrap.dedent(code) + textwrap.dedent(LATE_TAIL)
        monitored, used = self.record(profiler_cls, skip_paths, code, held=False)
        hooked, used_held = self.record(profiler_cls, skip_paths, code, held=True)
        assert not used_held
        assert used
        assert monitored == hooked
        states, _ = monitored
        names = {n for s in states for n in s[2]}
        if name == "a profile function set by the user's code":
            # the scanner is no longer the profile function: nothing after is seen
            assert "before" in names and not {"after", "later"} & names
        if name == "data made in another thread":
            assert "mine" in names and "inner" not in names
        if name == "generators that raise and are closed":
            assert {"early", "head"} <= names

    def test_a_failing_handler_stops_the_events_either_way(self, profiler_cls, skip_paths):
        code = """\
            import pandas as pd
            def make(n):
                return pd.DataFrame({'a': list(range(n))})
            def boom():
                return 1
            def tick():
                return 0
            first = make(1)
            tick()
            try:
                boom()
            except RuntimeError as e:
                caught.append(str(e))
            second = make(2)
            """

        def handlers(calls):
            def build(scanner):
                def on_call(frame, arg):
                    calls.append(frame.f_code.co_name)
                    if frame.f_code.co_name == "boom":
                        raise RuntimeError("handler failed")
                    return scanner.profile_call(frame, arg)
                return {"call": on_call, "return": lambda f, a: scanner.profile_return(f, a)}
            return build

        outcomes = []
        for held in (False, True):
            calls, caught = [], []
            with tool_ids_held(held):
                scanner = profiler_cls(skip_module_paths=skip_paths)
                scanner.profiler_handlers = handlers(calls)(scanner)
                result = scanner.scan(textwrap.dedent(code), {"caught": caught})
            assert sys.getprofile() is None
            outcomes.append((calls, caught, scan_record(result, scanner.user_functions)))
        assert outcomes[0] == outcomes[1]
        calls, caught, (states, _) = outcomes[0]
        assert caught == ["handler failed"] and calls[-1] == "boom"
        names = {n for s in states for n in s[2]}
        assert "first" in names and "second" not in names

    def test_a_scan_inside_the_scanned_text(self, profiler_cls, skip_paths):
        inner_code = "import pandas as pd\ndef mk():\n    return pd.DataFrame({'z': [1]})\nz = mk()\n"
        outer_code = textwrap.dedent("""\
            import pandas as pd
            def make(n):
                return pd.DataFrame({'a': list(range(n))})
            a = make(1)
            inner_result = inner.scan(inner_code, {})
            b = make(2)
            """)
        inner = profiler_cls(skip_module_paths=skip_paths)
        outer = profiler_cls(skip_module_paths=skip_paths)
        ns = {"inner": inner, "inner_code": inner_code}
        result = outer.scan(outer_code, ns)
        assert sys.getprofile() is None
        assert {"a", "b"} <= set(named(result))
        assert set(named(ns["inner_result"])) == {"z"}


# Module-level loops that write the script's globals at every turn, through
# functions the scan learns to be quiet (None returns, `global` statements,
# returned tuples and lists of numbers); then the same instructions, met
# many times before, carry a data frame (made by the class handed in as
# `make`): a `self` among the keyword arguments of a None return, a frame
# returned in a tuple, a named tuple, a list inside a list.
GLOBALS_LOOPS = {
    "None returns and a global statement": ("""\
        import pandas as pd
        class Plain:
            def tune(self, k):
                counts[k] = counts.get(k, 0) + 1
        def record(k):
            counts[k] = counts.get(k, 0) + 1
        def accumulate(v):
            global total
            total += v
        def options(**kwargs):
            counts['kw'] = len(kwargs)
        def extras(make):
            return {'self': make({'a': [1, 2]})} if make else {}
        def relay(make):
            return options(**extras(make))
        counts = {}
        total = 0.0
        plain = Plain()
        for i in range(400):
            record(i % 7)
            accumulate(i * 0.5)
            plain.tune(i % 3)
            relay(pd.DataFrame if i == 399 else None)
        """, {"options("}),
    "returned containers": ("""\
        import collections
        import pandas as pd
        Pair = collections.namedtuple("Pair", "left right")
        def build(n, make):
            if make:
                return make({'a': [n]})
            return n
        def in_tuple(n, make):
            return build(n, make), n
        def in_named(n, make):
            return Pair(build(n, make), n)
        def nested(n, make):
            return [[build(n, make)], n]
        def probe_tuple(make):
            got = in_tuple(1, make)[0]
            return 0
        def probe_named(make):
            kept = in_named(2, make).left
            return 0
        def probe_nested(make):
            inner = nested(3, make)[0][0]
            return 0
        table = {}
        acc = 0
        for i in range(400):
            make = pd.DataFrame if i == 399 else None
            table[i % 10] = probe_tuple(make) + probe_named(make) + probe_nested(make)
            acc += i
        """, {"got", "kept", "inner"}),
}


class TestGlobalsWritingLoops:
    """A scan of a loop that writes its globals records the same with the
    scanner's own handlers as through Python handlers (every event handled
    in full), and as under the profile hook (no monitoring tool id free)."""

    def record(self, profiler_cls, skip_paths, code, wrapped=False, held=False):
        with tool_ids_held(held):
            scanner = profiler_cls(skip_module_paths=skip_paths)
            if wrapped:
                scanner.profiler_handlers = {"call": lambda f, a: scanner.profile_call(f, a),
                                             "return": lambda f, a: scanner.profile_return(f, a)}
            result = scanner.scan(textwrap.dedent(code), {})
        assert sys.getprofile() is None
        return scan_record(result, scanner.user_functions)

    @pytest.mark.parametrize("name", list(GLOBALS_LOOPS))
    def test_the_same_record_every_way(self, profiler_cls, skip_paths, name):
        code, expected = GLOBALS_LOOPS[name]
        native = self.record(profiler_cls, skip_paths, code)
        assert native == self.record(profiler_cls, skip_paths, code, wrapped=True)
        assert native == self.record(profiler_cls, skip_paths, code, held=True)
        states, functions = native
        names = {n for s in states for n in s[2]}
        # (a returned expression names its state by its text)
        assert all(any(n == e or e.endswith("(") and n.startswith(e) for n in names) for e in expected), states
        if "accumulate" in code:
            assert {"record", "accumulate", "tune", "options"} <= set(functions)
