"""Application of reconciled fixes to the source of a real scan, and one reconciliation feeding it."""
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from fix_agent_fakes import Script, ensure_prompt_store, no_model_requests  # noqa: E402,F401

from quor_lumbrel.agent import agent_utils  # noqa: E402
from quor_lumbrel.agent.code_fix_base_agent import SingleCodeFix  # noqa: E402
from quor_lumbrel.agent.code_reconciliation_base_agent import (  # noqa: E402
    AbstractCodeFixReconciliationAgent, CodeReconciliationContext, ReconciledSingleCodeFix)

DebuggerCodeScanner = pytest.importorskip(
    "quor_lumbrel.engine.implementations.scanner.code_scanner").DebuggerCodeScanner

SRC = '''import pandas as pd
a = pd.DataFrame({"x": [1, 2, None]})
b = a.dropna()
c = b.assign(y=1)
for i in range(2):
    f = a.head(i + 1)
'''


@pytest.fixture(scope="module")
def scan():
    result = DebuggerCodeScanner().scan_code(SRC, {"__file__": "script.py"})
    assert result.scan_errors is None
    states, loop = {}, []
    for s in result.values:
        (name,) = s.names
        states[name] = s
        if name == "f":
            loop.append(s)
    return result, states, loop


def reconciled(state, code):
    return ReconciledSingleCodeFix(object_id=state.object_id, code_fix=code, code_fix_description="d",
                                   reconciliation_description="None needed for single fix")


def apply(result, fixes):
    return agent_utils.apply_reconciled_fixes(src_code=SRC, scan_results=result, reconciled_code_fixes=fixes)


def test_nothing_to_apply(scan):
    assert apply(scan[0], {}) == SRC


@pytest.mark.parametrize("order", [("b", "c"), ("c", "b")])
def test_fixes_of_several_states_in_one_pass(scan, order):
    result, states, loop = scan
    codes = {"b": "b = a.fillna(0)\nb = b.dropna()", "c": "c = b.assign(y=2)"}
    fixed = apply(result, {states[n].object_id: reconciled(states[n], codes[n]) for n in order})
    assert fixed == SRC.replace("b = a.dropna()", codes["b"]).replace("c = b.assign(y=1)", codes["c"])


def test_states_of_one_statement_get_one_replacement(scan):
    result, states, loop = scan
    assert len(loop) == 2            # one statement, a state per iteration
    fixes = {loop[0].object_id: reconciled(loop[0], "f = a.head(i)"), loop[1].object_id: reconciled(loop[1], "f = a.tail(i)")}
    assert apply(result, fixes) == SRC.replace("f = a.head(i + 1)", "f = a.tail(i)")


def test_an_id_without_a_state_refuses_the_whole_application(scan):
    result, states, loop = scan
    stray = ReconciledSingleCodeFix(object_id=1, code_fix="z = 1", code_fix_description="",
                                    reconciliation_description="")
    with pytest.raises(ValueError, match="^code_fix_list and code_fix_regions must have same length$"):
        apply(result, {states["b"].object_id: reconciled(states["b"], "b = a"), 1: stray})


def test_reconciled_fix_of_a_scanned_state_is_applied(scan):
    ensure_prompt_store()
    result, states, loop = scan
    state = states["b"]
    script = Script({"object_id": state.object_id, "code_fix": "b = a.fillna(0)",
                     "code_fix_description": "keep rows", "reconciliation_description": "merged"})

    class Agent(AbstractCodeFixReconciliationAgent):
        def get_model(self, api_key, model_name, settings):
            return script.model

        def get_default_model_name(self):
            return "stub"

    fixes = [SingleCodeFix(object_id=state.object_id, code_fix=c, code_fix_description="")
             for c in ("b = a.fillna(0).dropna()", "b = a.fillna(0)")]
    ctx = CodeReconciliationContext(original_code=SRC, code_fix_region=agent_utils._get_codefix_region_for_state(state),
                                    single_code_fixes=fixes, dataset_metadata=state.metadata_json(),
                                    code_scan_results=result)
    output = Agent("k").run_sync(ctx).output
    assert "<dataset_id>%d</dataset_id>" % state.object_id in script.instructions
    assert "These are the packages imported in my script: import pandas as pd" in script.requests[0][0].parts[-1].content
    assert apply(result, {output.object_id: output}) == SRC.replace("b = a.dropna()", "b = a.fillna(0)")
