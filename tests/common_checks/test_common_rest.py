"""Hostile calls into the agent, data and spark packages and the toolkit samples (see conftest.py)."""

PREFIXES = ["quor_lumbrel.agent", "quor_lumbrel.data", "quor_lumbrel._toolkit", "quor_lumbrel.authenticate", "quor_lumbrel.spark"]


def test_hostile_calls_raise_or_work(hostile_run, modules):
    hostile_run(modules)
