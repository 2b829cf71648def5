import os
import subprocess
import sys
import tempfile
import textwrap

import pytest

# Per-user folders (platformdirs) point into a throw-away folder for the whole
# run, and settings of this machine do not leak into the tests.
_USER_DIRS = tempfile.mkdtemp(prefix="quor-test-user-")
os.environ["XDG_DATA_HOME"] = os.path.join(_USER_DIRS, "data")
os.environ["XDG_CONFIG_HOME"] = os.path.join(_USER_DIRS, "config")
for _name in ("QUOR_DSN", "QUOR_TOKEN", "QUOR_APP_AUTHOR", "QUOR_DASHBOARD_URL", "QUOR_DASHBOARD_EMAIL",
              "QUOR_DASHBOARD_PASSWORD", "QUOR_ANONYMOUS_ID_KEY", "QUOR_LOGIN_STORE_KEY", "QUOR_SIGNIN_CONFIG"):
    os.environ.pop(_name, None)


# Makes the named modules (and their submodules) fail to import, as a missing
# or broken library would: the first statements of a run_fresh snippet.
_BLOCKER = """\
import sys as _sys
class _Blocker:
    def __init__(self, names, exc):
        self.names, self.exc = names, exc
    def find_spec(self, name, path=None, target=None):
        if any(name == n or name.startswith(n + ".") for n in self.names):
            raise self.exc(f"blocked {name}")
        return None
_sys.meta_path.insert(0, _Blocker(%r, %s))
del _sys, _Blocker
"""


@pytest.fixture
def run_fresh():
    """Run a snippet in a fresh interpreter (for import-time and process-wide behaviour).

    `block` names modules that the snippet cannot import (they raise `block_error`,
    a built-in exception class, when looked up), to play a missing library."""

    def run(code, env=None, check=True, block=(), block_error=ImportError):
        code = textwrap.dedent(code)
        if block:
            code = _BLOCKER % (sorted(block), block_error.__name__) + code
        full_env = dict(os.environ)
        for key, value in (env or {}).items():
            if value is None:
                full_env.pop(key, None)  # None removes an inherited variable
            else:
                full_env[key] = value
        proc = subprocess.run(
            [sys.executable, "-c", code],
            capture_output=True, text=True, env=full_env, timeout=300,
        )
        if check and proc.returncode != 0:
            raise AssertionError(f"snippet failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
        return proc

    return run


@pytest.fixture
def user_dirs(tmp_path):
    """Environment for run_fresh whose per-user folders are fresh folders under tmp_path."""
    return {
        "HOME": str(tmp_path / "home"),
        "XDG_DATA_HOME": str(tmp_path / "data"),
        "XDG_CONFIG_HOME": str(tmp_path / "config"),
    }
