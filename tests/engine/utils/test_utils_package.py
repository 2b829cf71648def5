"""The utilities package body: its exports are the defining modules' objects."""
import quor_lumbrel.engine.utils as utils
from quor_lumbrel.engine.utils import cache_utils, code_utils, lineage_utils, semver_pydantic


def test_exports():
    assert utils.__all__ == ["QuorSemanticVersion", "create_lineage_graph_from_nodes", "LRUCache", "apply_code_fix",
                             "verify_code"]
    assert utils.LRUCache is cache_utils.LRUCache
    assert utils.apply_code_fix is code_utils.apply_code_fix and utils.verify_code is code_utils.verify_code
    assert utils.create_lineage_graph_from_nodes is lineage_utils.create_lineage_graph_from_nodes
    assert utils.QuorSemanticVersion is semver_pydantic.QuorSemanticVersion


def test_package_body_loads_its_modules_at_first_use(run_fresh):
    out = run_fresh("""
        import sys
        import quor_lumbrel.engine.utils as u
        loaded = lambda: sorted(m.rsplit(".", 1)[1] for m in sys.modules if m.startswith("quor_lumbrel.engine.utils."))
        print(loaded(), "pandas" in sys.modules, "pydantic" in sys.modules)
        u.LRUCache
        print(loaded())
        from quor_lumbrel.engine.utils import verify_code, create_lineage_graph_from_nodes
        print(loaded(), "pandas" in sys.modules)
        print("QuorSemanticVersion" in dir(u), hasattr(u, "nope"))
    """).stdout.strip().split("\n")[-4:]
    assert out == ["[] False False", "['cache_utils']",
                   # data_utils comes in through the scanner package that the lineage utilities load.
                   "['cache_utils', 'code_utils', 'data_utils', 'lineage_utils'] True",
                   "True False"]
