"""Hostile calls into the engine package (see conftest.py)."""

PREFIXES = ["quor_lumbrel.engine"]


def test_hostile_calls_raise_or_work(hostile_run, modules):
    hostile_run(modules)
