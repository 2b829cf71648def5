"""State equality and hashing: native entries against a Python-written twin.

Run: PYTHONPATH=build/dev-build/dev python bench/bench_state_identity.py
Prints the time ratio twin / native for set building and membership tests
(the tracer's main use of state identity) over states of a large frame.
"""
import time
from typing import Generic, TypeVar

import numpy as np
import pandas as pd
from pydantic import BaseModel, ConfigDict, Field

from quor_lumbrel.engine.entities.scanner import DataframeState

T = TypeVar("T")


class Twin(BaseModel, Generic[T]):
    model_config = ConfigDict(arbitrary_types_allowed=True)
    line_no: int
    value: T
    func_stack: tuple[str, ...] = Field(default_factory=tuple)

    def __eq__(self, other):
        if not isinstance(other, Twin):
            return False
        return (id(self.value), self.func_stack) == (id(other.value), other.func_stack)

    def __hash__(self):
        return hash((id(self.value), self.func_stack))


def run(make, frames, rounds=20):
    states = [make(f) for f in frames]
    probes = [make(f) for f in frames]
    start = time.perf_counter()
    for _ in range(rounds):
        s = set(states)
        hits = sum(p in s for p in probes)
    assert hits == len(frames)
    return time.perf_counter() - start


def main():
    big = pd.DataFrame(np.zeros((100_000, 10)))
    frames = [big] + [pd.DataFrame({"a": [i]}) for i in range(5000)]
    stack = ("main", "f,1")
    native = run(lambda f: DataframeState(line_no=1, value=f, func_stack=stack), frames)
    twin = run(lambda f: Twin(line_no=1, value=f, func_stack=stack), frames)
    print(f"native {native:.3f}s  python twin {twin:.3f}s  ratio {twin / native:.2f}x")


if __name__ == "__main__":
    main()
