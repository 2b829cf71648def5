import os
import subprocess
import sys
import textwrap

import pytest


@pytest.fixture
def run_fresh():
    """Run a snippet in a fresh interpreter (for import-time and process-wide behaviour)."""

    def run(code, env=None, check=True):
        full_env = dict(os.environ)
        full_env.update(env or {})
        proc = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            capture_output=True, text=True, env=full_env, timeout=300,
        )
        if check and proc.returncode != 0:
            raise AssertionError(f"snippet failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
        return proc

    return run
