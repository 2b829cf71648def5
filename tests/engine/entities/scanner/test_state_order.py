"""One unchanged script, one answer: the walks over a state's parents take the
order in which the scan linked them, and passes over a set of states the order
in which it captured them, so that rescans of a script give the same
recommendations, lineage and chains (object and state ids aside) in one
process and in fresh processes of one hash seed.

Run as a script, the module prints the answers of one scan of SCRIPT as JSON:
that is what the fresh processes do."""
import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

# Two frames of the same column: the frame `j` is compared with one of them.
SCRIPT = """\
import pandas as pd
a = pd.DataFrame({'x': [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]})
b = pd.DataFrame({'x': [9.0, 8.0, 7.0, 6.0, 5.0, 4.0]})
j = pd.concat([a, b])
"""

# Parents of equal columns linked in another order than they were captured.
LINKED_OUT_OF_ORDER = """\
import pandas as pd
c = pd.DataFrame({'x': [1.0, 2.0, 3.0], 'y': [3.0, 2.0, 1.0]})
a = pd.DataFrame({'x': [4.0, 5.0, 6.0], 'y': [6.0, 5.0, 4.0]})
b = pd.DataFrame({'x': [7.0, 8.0, 9.0], 'y': [9.0, 8.0, 7.0]})
three = pd.concat([b, c, a])
two = pd.concat([a, c])
"""

# State ids, function ids and frame hashes name objects of one process.
IDS = re.compile(r"[0-9a-f]{32}|(?<=,)[0-9a-f]{16}\b|[0-9a-f]{8}(?:-[0-9a-f]{4}){3}-[0-9a-f]{12}")


def numbered(text):
    seen = {}
    return IDS.sub(lambda m: seen.setdefault(m.group(0), f"<{len(seen)}>"), text)


def scan(script):
    from quor_lumbrel.engine.implementations.scanner.code_scanner import DebuggerCodeScanner

    result = DebuggerCodeScanner().scan_code(script, {"__file__": "concat.py"})
    assert result.scan_errors is None
    return result


def repository():
    import quor_lumbrel.engine.implementations.test_recommenders as recommenders_pkg
    from quor_lumbrel.engine.test_pool import ConfigTestPool

    return recommenders_pkg.RecommenderRepository(
        recommenders=[getattr(recommenders_pkg, n) for n in recommenders_pkg.__all__
                      if n != "RecommenderRepository"],
        test_pool_config=ConfigTestPool())


def answers(script):
    """What a scan answers, with object ids replaced by the variable names of their states."""
    result = scan(script)
    states = result.candidate_test_states
    name_of = {s.object_id: "/".join(s.names) for s in result.get_dataframes()}

    def named(value):
        return name_of.get(value, value) if isinstance(value, int) else value

    repo = repository()
    recommended = []
    for state in states:
        for test in repo.recommend(state):
            recommended.append([test.alias, {k: named(v) for k, v in test.parameters.items()}])
    return {
        "candidate_test_states": ["/".join(s.names) for s in states],
        "recommendations": recommended,
        "lineage": numbered(result.create_full_lineage_graph("json")),
        "state_lineage": {"/".join(s.names): numbered(s.lineage) for s in states},
    }


def comparisons(answer, alias="scan_distribution_change"):
    return {p["dataset"]: p["comparison_dataset"] for a, p in answer["recommendations"] if a == alias}


def test_rescans_in_one_process_give_one_answer():
    first = answers(SCRIPT)
    # The frame is compared with its first recorded parent.
    assert comparisons(first) == {"j": "a"}
    for _ in range(11):
        assert answers(SCRIPT) == first


def test_fresh_processes_of_one_hash_seed_give_one_answer():
    env = dict(os.environ, PYTHONHASHSEED="0")
    outputs = [subprocess.run([sys.executable, __file__], env=env, capture_output=True, text=True, timeout=300)
               for _ in range(3)]
    for out in outputs:
        assert out.returncode == 0, out.stderr
    given = [json.loads(out.stdout.strip().splitlines()[-1]) for out in outputs]
    assert given[1:] == given[:1] * 2
    assert comparisons(given[0]) == {"j": "a"}
    # The same as this process finds, whatever its hash seed: this script's
    # states have one name each, and nothing else here follows the seed.
    assert given[0] == json.loads(json.dumps(answers(SCRIPT)))


def test_parents_are_walked_in_the_order_they_were_linked():
    from quor_lumbrel.engine.implementations.test_recommenders.distribution_difference_recommender import (
        DistributionChangesTestRecommender)
    from quor_lumbrel.engine.rca.data_diff.helpers_differential import gather_parent_chain
    from quor_lumbrel.engine.test_pool import ConfigTestPool

    walker = DistributionChangesTestRecommender(test_pool_config=ConfigTestPool())
    result = scan(LINKED_OUT_OF_ORDER)
    by_name = {next(iter(s.names)): s for s in result.get_dataframes() if len(s.names) == 1}
    for name, parents in (("three", "bca"), ("two", "ac")):
        state = by_name[name]
        assert {next(iter(p.names)) for p in state.parent} == set(parents)
        # every walk takes the first parent linked (the first frame of the
        # statement), not the first captured (c)
        oldest = walker._get_oldest_parent_with_shared_features(state, {"x", "y"})
        assert next(iter(oldest.names)) == parents[0]
        assert [next(iter(s.names)) for s in gather_parent_chain(state)] == [name, parents[0]]
    answer = answers(LINKED_OUT_OF_ORDER)
    assert comparisons(answer) == {"three": "b", "two": "a"}
    # Each pass names its ancestor's columns.
    assert all(p["features"] == ["x", "y"] for a, p in answer["recommendations"] if a == "scan_distribution_change")


if __name__ == "__main__":
    print(json.dumps(answers(SCRIPT)))
