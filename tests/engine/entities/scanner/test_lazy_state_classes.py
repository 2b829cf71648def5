"""State classes that a scan may never need are made when first read.

Every case runs in a fresh interpreter: which classes exist depends on what the
process has read so far.
"""
import json

import pytest

LAZY = ["ModelDataset", "ModelState", "AbstractAgentState", "UnstructuredState"]

# Which lazily made classes exist, as the base module and the array module hold them.
MADE = """
import sys
def made():
    base = vars(sys.modules["quor_lumbrel.engine.entities.scanner.base_state_objects"])
    arrays = vars(sys.modules["quor_lumbrel.engine.entities.scanner.datastate_objects"])
    tracer = sys.modules.get("quor_lumbrel.engine.implementations.scanner.tracer_scanner")
    out = [n for n in %r if n in base] + (["NumpyArrayState"] if "NumpyArrayState" in arrays else [])
    return out + (["UnstructuredTarget"] if tracer and "UnstructuredTarget" in vars(tracer) else [])
""" % (LAZY,)


def last_json(proc):
    return json.loads(proc.stdout.strip().splitlines()[-1])


def test_a_pandas_scan_makes_none_of_them(run_fresh):
    out = last_json(run_fresh(MADE + """
        import json
        from quor_lumbrel.engine.implementations.scanner.code_scanner import DebuggerCodeScanner
        result = DebuggerCodeScanner().scan_code(
            "import pandas as pd\\nframe = pd.DataFrame({'a': [1, 2]})\\nclean = frame.dropna()\\n")
        before = made()
        # The result's queries of those kinds answer without making them.
        answers = [result.list_models(), result.list_agents(), result.get_models(), result.get_agent_states(),
                   result.get_unstructured_states(), result.get_model_state("frame"), result.get_agent_state("frame")]
        result.remove_invalid_modelstates()
        print(json.dumps([before, made(), repr(answers), sorted(result.list_dataframes())]))
    """.replace("\n        ", "\n")))
    assert out == [[], [], "[[], [], [], [], [], None, None]", ["clean", "frame"]]


@pytest.mark.parametrize("first", ["package", "base", "agents", "tracer"])
def test_first_read_makes_one_class_for_every_reader(run_fresh, first):
    # Whichever module is read first, every module that offers the name gives
    # the same class, and reading again makes nothing new.
    out = last_json(run_fresh(MADE + """
        import json
        import quor_lumbrel.engine.entities.scanner as package
        from quor_lumbrel.engine.entities.scanner import agentstate_objects, base_state_objects
        from quor_lumbrel.engine.implementations.scanner import tracer_scanner
        first = {"package": package, "base": base_state_objects, "agents": agentstate_objects,
                 "tracer": tracer_scanner}[%r]
        name = "UnstructuredTarget" if first is tracer_scanner else "AbstractAgentState"
        cls = getattr(first, name)
        made_first = made()
        agent = base_state_objects.AbstractAgentState
        same = [package.AbstractAgentState is agent, agentstate_objects.AbstractAgentState is agent,
                base_state_objects.AbstractAgentState is agent,
                tracer_scanner.UnstructuredTarget.model_fields["parent_state"].annotation is agent,
                getattr(first, name) is cls]
        model = package.ModelState
        same += [base_state_objects.ModelState is model, package.ModelDataset in model.__mro__,
                 package.UnstructuredState is base_state_objects.UnstructuredState]
        print(json.dumps([made_first, same, model.__module__, model.__qualname__]))
    """.replace("\n        ", "\n") % first))
    made_first, same, module, qualname = out
    assert made_first == (["AbstractAgentState", "UnstructuredTarget"] if first == "tracer" else ["AbstractAgentState"])
    assert same == [True] * 8
    assert (module, qualname) == ("quor_lumbrel.engine.entities.scanner.base_state_objects", "ModelState")


def test_threads_reading_at_once_get_one_class(run_fresh):
    out = last_json(run_fresh("""
        import json, threading
        import quor_lumbrel.engine.entities.scanner as package
        from quor_lumbrel.engine.entities.scanner import datastate_objects
        start = threading.Barrier(8)
        seen = []
        def read(name, module):
            start.wait()
            seen.append((name, id(getattr(module, name))))
        jobs = [("ModelState", package), ("UnstructuredState", package), ("AbstractAgentState", package),
                ("NumpyArrayState", datastate_objects)] * 2
        threads = [threading.Thread(target=read, args=job) for job in jobs]
        for t in threads: t.start()
        for t in threads: t.join()
        print(json.dumps(sorted({name: len({i for n, i in seen if n == name}) for name, _ in seen}.items())))
    """))
    assert out == [["AbstractAgentState", 1], ["ModelState", 1], ["NumpyArrayState", 1], ["UnstructuredState", 1]]


def test_unknown_names_are_still_missing(run_fresh):
    out = last_json(run_fresh("""
        import json
        import quor_lumbrel.engine.entities.scanner as package
        from quor_lumbrel.engine.entities.scanner import agentstate_objects, base_state_objects, datastate_objects
        from quor_lumbrel.engine.implementations.scanner import tracer_scanner
        missing = []
        for module in (package, base_state_objects, agentstate_objects, datastate_objects, tracer_scanner):
            try:
                getattr(module, "NoSuchState")
            except AttributeError as exc:
                missing.append(str(exc))
        print(json.dumps(missing))
    """))
    assert out == [f"module '{m}' has no attribute 'NoSuchState'" for m in (
        "quor_lumbrel.engine.entities.scanner", "quor_lumbrel.engine.entities.scanner.base_state_objects",
        "quor_lumbrel.engine.entities.scanner.agentstate_objects",
        "quor_lumbrel.engine.entities.scanner.datastate_objects",
        "quor_lumbrel.engine.implementations.scanner.tracer_scanner")]


# How the data registry is read -> whether that read makes the array state class.
REGISTRY_READS = [
    ("np.ndarray in registry", False), ("list(registry)", False), ("len(registry)", False),
    ("list(registry.keys())", False), ("DataStateFactory.registered_types()", False),
    ("DataStateFactory.in_registry(np.zeros(2))", False), ("list(reversed(registry))", False),
    ("registry[np.ndarray]", True), ("registry.get(np.ndarray)", True), ("list(registry.values())", True),
    ("list(registry.items())", True), ("registry.copy()", True), ("dict(registry)", True), ("repr(registry)", True),
    ("registry == {}", True), ("registry | {}", True),
    ("DataStateFactory.create_datastate(line_no=1, value=np.zeros((2, 3)))", True),
]


@pytest.mark.parametrize("read, makes", REGISTRY_READS, ids=[r for r, _ in REGISTRY_READS])
def test_reading_the_registry_values_makes_the_array_state(run_fresh, read, makes):
    out = last_json(run_fresh(MADE + """
        import json
        import numpy as np, pandas as pd
        from quor_lumbrel.engine.entities.scanner import DataStateFactory, DataframeState
        from quor_lumbrel.engine.entities.scanner import datastate_objects
        registry = DataStateFactory.registry
        order = [t.__name__ for t in DataStateFactory.registered_types()[:3]]
        value = %s
        after = made()
        cls = datastate_objects.NumpyArrayState
        state = DataStateFactory.create_datastate(line_no=1, value=np.zeros((2, 3)))
        print(json.dumps([order, after, registry[np.ndarray] is cls, type(state) is cls, state.features, len(state),
                          [c.__name__ for c in list(registry.values())[:3]]]))
    """.replace("\n        ", "\n") % read))
    order, after, registered, typed, features, length, classes = out
    assert order == ["DataFrame", "Series", "ndarray"]
    assert after == (["NumpyArrayState"] if makes else [])
    assert registered and typed and length == 2
    assert features == [f"ndarray_DataStateType.GENERIC_col{k}" for k in (1, 2, 3)]
    assert classes == ["DataframeState", "DataframeState", "NumpyArrayState"]


def test_a_class_registered_for_arrays_first_keeps_its_place(run_fresh):
    out = last_json(run_fresh("""
        import json, logging
        import numpy as np
        from quor_lumbrel.engine.entities.scanner import DataStateFactory, AbstractDataState
        from quor_lumbrel.engine.entities.scanner import datastate_objects
        warned = []
        DataStateFactory.logger.addHandler(type("H", (logging.Handler,), {"emit": lambda s, r: warned.append(r.getMessage())})())
        @DataStateFactory.register(np.ndarray)
        class Mine(AbstractDataState[np.ndarray]):
            features = property(lambda self: ["m"])
            dataframe = property(lambda self: None)
            def __len__(self): return 1
        state = DataStateFactory.create_datastate(line_no=1, value=np.zeros(2))
        own = datastate_objects.NumpyArrayState
        print(json.dumps([type(state).__name__, DataStateFactory.registry[np.ndarray] is Mine,
                          [t.__name__ for t in DataStateFactory.registered_types()[:3]], own.__name__, len(warned)]))
    """))
    assert out == ["Mine", True, ["DataFrame", "Series", "ndarray"], "NumpyArrayState", 1]


def test_a_scan_that_meets_a_model_makes_its_state_class(run_fresh):
    out = last_json(run_fresh(MADE + """
        import json
        from quor_lumbrel.engine.implementations.scanner.code_scanner import DebuggerCodeScanner
        code = (
            "import numpy as np\\n"
            "class Model:\\n"
            "    def fit(self, x, y=None):\\n"
            "        return self\\n"
            "    def predict(self, x):\\n"
            "        return x\\n"
            "x = np.zeros((4, 2))\\n"
            "model = Model().fit(x)\\n"
            "guess = model.predict(x)\\n")
        result = DebuggerCodeScanner().scan_code(code)
        from quor_lumbrel.engine.entities.scanner import ModelState
        models = result.get_models()
        print(json.dumps([made(), bool(models), all(type(m) is ModelState for m in models), result.scan_errors]))
    """.replace("\n        ", "\n")))
    made, found, typed, errors = out
    assert {"ModelDataset", "ModelState", "NumpyArrayState"} <= set(made)
    assert "UnstructuredTarget" not in made
    assert found and typed and errors is None




@pytest.mark.parametrize("hostile, records", [
    ("warnings.simplefilter('error')\n", True),
    ("sys.setrecursionlimit(120)\n", True),
    # The capture itself needs these; the scan records nothing and no class
    # is left half made: the next scan makes them and records the model.
    ("del builtins.len\nbuiltins.isinstance = None\nbuiltins.getattr = None\n", False),
], ids=["warnings_as_errors", "low_recursion_limit", "replaced_builtins"])
def test_a_class_made_while_a_hostile_script_runs(run_fresh, hostile, records):
    # The model and array state classes are first made in the middle of the
    # user's script, after it changed the process.
    out = last_json(run_fresh(MADE + """
        import json
        from quor_lumbrel.engine.implementations.scanner.code_scanner import DebuggerCodeScanner
        model = (
            "import builtins, sys, warnings\\n"
            "import numpy as np\\n"
            "class Model:\\n"
            "    def fit(self, x, y=None):\\n"
            "        return self\\n"
            "    def predict(self, x):\\n"
            "        return x\\n")
        use = "x = np.zeros((4, 2))\\nmodel = Model().fit(x)\\nguess = model.predict(x)\\n"
        scans = [DebuggerCodeScanner().scan_code(text) for text in (model + %r + use, model + use)]
        print(json.dumps([made()] + [[[type(m).__name__ for m in r.get_models()], r.scan_errors] for r in scans]))
    """.replace("\n        ", "\n") % hostile))
    made, hostile_scan, next_scan = out
    assert {"ModelDataset", "ModelState", "NumpyArrayState"} <= set(made)
    assert hostile_scan == [["ModelState"] if records else [], None]
    assert next_scan == [["ModelState"], None]
