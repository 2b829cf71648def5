"""Common checks driven by the module registry: every public function, class
constructor and method of every registered module is called with hostile
values (None, empty containers, huge integers, NaN/inf, numpy scalars, empty
and one-row frames, wrong-length masks) in child processes, one per group of
modules. A child that dies by a signal or hangs fails the group's test with
the call it was making; every call must work or raise a standard exception."""

import json
import os
import pathlib
import subprocess
import sys

import pytest

HERE = pathlib.Path(__file__).resolve().parent
TIMEOUT = 300  # seconds for one group (a loaded machine is slow); a hang is reported with the call it was in


def registered_modules():
    """Dotted names of the registered modules, read in a fresh interpreter."""
    out = subprocess.run(
        [sys.executable, "-c", "import quor_lumbrel\nfor n, _ in quor_lumbrel._module_sources(): print(n)"],
        capture_output=True, text=True, check=True, timeout=120)
    return sorted(set(out.stdout.split()))


def groups(prefixes, size):
    """The registered modules under `prefixes`, in groups of `size` (one child process each)."""
    names = [n for n in registered_modules() if n.startswith(tuple(prefixes))]
    return [names[i:i + size] for i in range(0, len(names), size)]


def pytest_generate_tests(metafunc):
    """A test module names its share of the registry in PREFIXES (and GROUP_SIZE)."""
    if "modules" in metafunc.fixturenames:
        prefixes = getattr(metafunc.module, "PREFIXES")
        found = groups(prefixes, getattr(metafunc.module, "GROUP_SIZE", 25))
        metafunc.parametrize("modules", found, ids=[g[0].removeprefix("quor_lumbrel.") for g in found])


@pytest.fixture
def hostile_run(tmp_path, user_dirs):
    def run(modules):
        progress = tmp_path / "progress.txt"
        # the child runs in a temporary folder: the package it imports is the one under test
        import quor_lumbrel
        site = os.path.dirname(os.path.abspath(quor_lumbrel.__file__))
        path = os.pathsep.join([site, *(os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p)])
        env = dict(os.environ, **user_dirs, MPLBACKEND="Agg", PYTHONPATH=path)
        try:
            proc = subprocess.run([sys.executable, str(HERE / "hostile.py"), str(progress), *modules],
                                  capture_output=True, text=True, env=env, cwd=tmp_path, timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            last = progress.read_text().splitlines()[-1:] if progress.exists() else []
            pytest.fail(f"hung (over {TIMEOUT}s) in {last}")
        if proc.returncode != 0:
            last = progress.read_text().splitlines()[-1:] if progress.exists() else []
            pytest.fail(f"child ended with {proc.returncode} in {last}\n{proc.stderr[-3000:]}")
        report = json.loads(proc.stdout.strip().splitlines()[-1])
        assert not report["bad"], "\n".join(report["bad"])
        return report
    return run
