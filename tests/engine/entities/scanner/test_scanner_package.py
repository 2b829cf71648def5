"""The scanner package: load order, exports, and the empty entities package."""
import importlib

import quor_lumbrel.engine.entities.scanner as scanner
from quor_lumbrel.engine.entities.scanner import (
    agentstate_factory, agentstate_objects, base_state_objects, datastate_factory, datastate_objects,
)

EXPORTS = [
    "AbstractDataState", "AbstractAgentState", "ClassifierProtocol", "DataStateFactory", "DataStateType",
    "DataframeState", "FunctionMapping", "ModelDataset", "ModelState", "State", "AgentStateFactory",
    "UnstructuredState",
]


def test_exports_are_the_defining_objects():
    assert scanner.__all__ == EXPORTS
    homes = {"DataStateFactory": datastate_factory, "AgentStateFactory": agentstate_factory,
             "DataframeState": datastate_objects}
    for name in EXPORTS:
        assert getattr(scanner, name) is getattr(homes.get(name, base_state_objects), name)
    assert scanner.importlib is importlib and scanner._ is agentstate_objects
    assert scanner.__doc__ is None
    ns = {}
    exec("from quor_lumbrel.engine.entities.scanner import *", ns)
    assert set(ns) - {"__builtins__"} == set(EXPORTS)


def test_factory_module_alone_fills_both_registries(run_fresh):
    out = run_fresh("""
        import os
        os.environ.pop("TF_CPP_MIN_LOG_LEVEL", None)
        import pandas as pd, numpy as np
        from quor_lumbrel.engine.entities.scanner.datastate_factory import DataStateFactory
        import sys
        agents = sys.modules["quor_lumbrel.engine.entities.scanner.agentstate_factory"].AgentStateFactory
        before = len(agents.registered_types())
        import pydantic_ai, langgraph.graph  # agent states register once their library is loaded
        print(DataStateFactory.registered_types()[:3] == [pd.DataFrame, pd.Series, np.ndarray],
              before, len(agents.registered_types()), os.environ["TF_CPP_MIN_LOG_LEVEL"])
    """).stdout.strip().split("\n")[-1]
    assert out == "True 0 2 3"


def test_utils_first_import_order(run_fresh):
    # The lineage utilities, loaded first through the utilities package, load
    # the scanner package, and find the base names already bound.
    out = run_fresh("""
        import sys
        import quor_lumbrel.engine.utils as u
        u.create_lineage_graph_from_nodes
        sc = sys.modules["quor_lumbrel.engine.entities.scanner"]
        print(u.__all__[1], sc.__all__[5], sys.modules["quor_lumbrel.engine.utils.lineage_utils"].AbstractDataState is sc.AbstractDataState)
    """).stdout.strip().split("\n")[-1]
    assert out == "create_lineage_graph_from_nodes DataframeState True"


def test_entities_package_is_empty(run_fresh):
    out = run_fresh("""
        import sys
        import quor_lumbrel.engine.entities as e
        names = sorted(k for k in vars(e) if not k.startswith("__"))
        print(names, e.__doc__, sorted(m for m in sys.modules if m.startswith("quor_lumbrel.engine.entities.")))
    """).stdout.strip().split("\n")[-1]
    assert out == "[] None []"


def test_processes_load_no_optional_library_they_do_not_use(run_fresh):
    # A scan of a pandas-only script, the engine store, telemetry, the daemon
    # and the recommenders: none of them needs the optional heavy libraries.
    out = run_fresh("""
        import sys
        from quor_lumbrel.engine.implementations.scanner.code_scanner import DebuggerCodeScanner
        result = DebuggerCodeScanner().scan_code("import pandas as pd\\nframe = pd.DataFrame({'a': [1]})\\n")
        import quor_lumbrel.engine.db.db, quor_lumbrel.engine.telemetry, quor_lumbrel.engine.daemons.full.daemon
        import quor_lumbrel.engine.implementations.test_recommenders, quor_lumbrel.engine.entities.scanner as sc
        sc.DataStateFactory.registered_types(), sc.AgentStateFactory.registered_types()
        optional = ("tensorflow", "keras", "pyspark", "polars", "pydantic_ai", "langgraph", "torch")
        print(result.list_dataframes(), [m for m in optional if m in sys.modules])
    """).stdout.strip().split("\n")[-1]
    assert out == "['frame'] []"
