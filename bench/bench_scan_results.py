"""Lookup cost on a scan result of 100, 10,000 and 100,000 states, against the
plain-Python linear pass over the same store, measured in one run. Lookups by
object id go through an index, so their cost stays flat as the store grows.

    PYTHONPATH=build/dev-build/dev python bench/bench_scan_results.py
"""
import time
import timeit

import numpy as np

from quor_lumbrel.engine.entities.scanner import AbstractDataState, UnstructuredState
from quor_lumbrel.engine.entities.scanner import DataStateFactory
from quor_lumbrel.engine.implementations.scanner.scan_results import CodeScannerResult


def build(n):
    """n states: every tenth a data state of its own array, the rest unstructured values."""
    r = CodeScannerResult()
    values = []
    for i in range(n):
        if i % 10 == 0:
            value = np.zeros(1)
            state = DataStateFactory.create_datastate(line_no=i, value=value, names={f"d{i}"},
                                                      func_stack=("main", f"f{i % 7},h"))
        else:
            value = [i]
            state = UnstructuredState(line_no=i, value=value, names={f"u{i}"}, func_stack=("main",))
        values.append(value)
        r.add_result(state)
    return r, values


def py_dataframe_by_id(store, object_id):
    for (oid, _), state in store.items():
        if oid == object_id and isinstance(state, AbstractDataState):
            return state
    return None


def py_best(store, object_id, func_stack):
    state = store.get((object_id, func_stack))
    if state is not None:
        return state
    text = ",".join(func_stack)
    best = fallback = None
    for (oid, stack), s in store.items():
        if oid != object_id:
            continue
        if text.startswith(",".join(stack)) and (best is None or len(stack) > len(best[0])):
            best = (stack, s)
        if fallback is None or len(stack) < len(fallback[0]):
            fallback = (stack, s)
    return (best or fallback or (None, None))[1]


def per_call(fn, number):
    return min(timeit.repeat(fn, number=number, repeat=5)) / number


def main():
    rows = []
    for n in (100, 10_000, 100_000):
        t0 = time.perf_counter()
        r, values = build(n)
        built = time.perf_counter() - t0
        target = values[(n // 2) // 10 * 10]  # a data state in the middle of store order
        oid = id(target)
        store = r._all_objects
        request = ("main", "zzz")  # misses the exact key: prefix and fallback steps run
        assert r.get_dataframe_state_by_object_id(oid) is py_dataframe_by_id(store, oid)
        assert r.get_best_state_by_id_and_func_stack(oid, request) is py_best(store, oid, request)
        number = 20000
        py_number = max(5, 200_000 // n)
        rows.append((
            n, built,
            per_call(lambda: r.get_dataframe_state_by_object_id(oid), number),
            per_call(lambda: r.get_best_state_by_id_and_func_stack(oid, request), number),
            per_call(lambda: r.get_states_by_object_id(oid), number),
            per_call(lambda: py_dataframe_by_id(store, oid), py_number),
            per_call(lambda: py_best(store, oid, request), py_number),
        ))
    base = rows[0]
    print(f"{'states':>8} {'build s':>8} | {'by id':>9} {'best':>9} {'all of id':>9} | "
          f"{'py by id':>10} {'py best':>10} | by id vs 100 | best vs 100 | py/native by id")
    for n, built, by_id, best, all_of, py_id, py_best_t in rows:
        print(f"{n:>8} {built:>8.2f} | {by_id * 1e9:>7.0f}ns {best * 1e9:>7.0f}ns {all_of * 1e9:>7.0f}ns | "
              f"{py_id * 1e6:>8.1f}us {py_best_t * 1e6:>8.1f}us | {by_id / base[2]:>11.2f}x | "
              f"{best / base[3]:>10.2f}x | {py_id / by_id:>10.0f}x")


if __name__ == "__main__":
    main()
