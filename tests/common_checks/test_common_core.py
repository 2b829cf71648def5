"""Hostile calls into the core package (see conftest.py)."""

PREFIXES = ["quor_lumbrel.core"]


def test_hostile_calls_raise_or_work(hostile_run, modules):
    hostile_run(modules)
