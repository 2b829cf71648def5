"""User values whose truth test, equality or class check raises.

Wherever such a value is tested, the caller gets the value's own exception,
not a SystemError ("returned a result with an exception set"), a different
error raised later, or a wrong answer. Each case runs in its own fresh
interpreter, so that a crash is a failed case and not the end of the run."""

import pytest

PRELUDE = """
import os
import numpy as np, pandas as pd

class Boom(Exception):
    pass

class BoolRaises:
    def __bool__(self):
        raise Boom("no truth value")

class EqRaises:
    def __eq__(self, other):
        raise Boom("no equality")
    __hash__ = object.__hash__

class ClassRaises:
    @property
    def __class__(self):
        raise Boom("no class")

def expect(exc, call, match):
    try:
        call()
    except exc as e:
        assert match in str(e), repr(e)
        return
    except BaseException as e:
        raise AssertionError(f"{type(e).__name__}: {e}, expected {exc.__name__}") from e
    raise AssertionError("no exception")
"""

CASES = {
    "series named by a value whose truth test raises": """
from quor_lumbrel.engine.entities.scanner import DataStateFactory
state = DataStateFactory.create_datastate(line_no=1, value=pd.Series([1, 2], name=BoolRaises()))
expect(Boom, lambda: state.features, "no truth value")
assert DataStateFactory.create_datastate(line_no=1, value=pd.Series([1], name="s")).features == ["s"]
assert DataStateFactory.create_datastate(line_no=1, value=pd.Series([1], name=0)).features == ["0"]
""",
    "numpy array as the flag of a chat back end": """
os.environ["QUOR_LLM_ENABLED"] = "1"
os.environ["OPENAI_API_KEY"] = "key"
from quor_lumbrel.engine.anomaly_detection.detectors.llm_data_profiler import abstract_llm as llm
llm.langchain_chat_openai_present = np.array([True, False])
expect(ValueError, llm.LLMProvider.get_instance, "truth value of an array")
for flag in ("langchain_chat_openai_present", "langchain_chat_google_present", "langchain_chat_ollama_present"):
    setattr(llm, flag, np.False_)
assert llm.LLMProvider.get_instance() is None
""",
    "feature list holding a value whose equality raises": """
from quor_lumbrel.core.pipelines.fingerprint import guess_table_relations
df = pd.DataFrame({"a": [1, 2, 3], "b": [4, 5, 6]})
expect(Boom, lambda: guess_table_relations(df, df, features=[EqRaises()]), "no equality")
guess_table_relations(df, df, features=["a"])
""",
    "value whose class check raises compared with a test entity": """
from quor_lumbrel.engine.entities.test_config import EntityTest
t = EntityTest(name="z", category="general", parameters={}, number_of_datasets_required=1,
               number_of_models_required=0, description="", feature_type=[], version="2.0.0", active=True)
expect(Boom, lambda: t == ClassRaises(), "no class")
assert (t == t) and not (t == 3)
""",
    "value whose class check raises compared with a project": """
from quor_lumbrel.core import projects
p = projects.open("truth", create_if_missing=True)
expect(Boom, lambda: p == ClassRaises(), "no class")
assert (p == p) and not (p == "truth")
""",
}


@pytest.mark.parametrize("name", list(CASES))
def test_raising_value_gives_its_own_exception(name, run_fresh, user_dirs):
    proc = run_fresh(PRELUDE + CASES[name], env=user_dirs, check=False)
    assert proc.returncode == 0, f"{name}: exit {proc.returncode}\n{proc.stdout}\n{proc.stderr[-3000:]}"
