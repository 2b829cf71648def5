import os
import sys

import pytest

pydantic_ai_models = pytest.importorskip("pydantic_ai.models")
# The shared fakes of these tests live beside this file.
sys.path.insert(0, os.path.dirname(__file__))

# The no-vendor guard and the LLM environment setter live in fix_agent_fakes, which
# tests outside this folder import too; here they serve every agent test.
from fix_agent_fakes import LLM_VARS, llm_env, no_model_requests  # noqa: E402,F401
