"""Feature-kind setters on wide frames, against a set-based pass measured in the same run.

Run: PYTHONPATH=build/dev-build/dev python bench/bench_kind_setters.py [columns]

A builder with N feature names declares half of them continuous, then the
other half categorical: each declaration takes the names out of the other
kind lists (`ensure_mutual_exclusion`). The baseline does the same work with
one dictionary of counts per list, in Python. Also timed: the same call of
`ensure_mutual_exclusion` alone, and the pandas dataset's own kind setter.
The figures are ratios (library / baseline); below about 2 the library is
linear like the baseline, a quadratic pass grows with N (6.5 s against
0.02 s at 40,000 names before the set-based pass).
"""
import sys
import timeit
from collections import Counter

import numpy as np
import pandas as pd

from quor_lumbrel.core.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder
from quor_lumbrel.core.datasets.utils import ensure_mutual_exclusion

N = int(sys.argv[1]) if len(sys.argv) > 1 else 40_000


def baseline_exclusion(new_list, other_lists):
    for other in other_lists:
        take = Counter(new_list)
        kept = []
        for name in other:
            if take.get(name, 0) > 0:
                take[name] -= 1
            else:
                kept.append(name)
        other[:] = kept


def best(fn, repeat=3):
    return min(timeit.repeat(fn, number=1, repeat=repeat))


def main():
    names = [f"c{i}" for i in range(N)]
    half, rest = names[: N // 2], names[N // 2:]

    def library_builder():
        b = SimpleDatasetBuilder().add_feature_names(names)
        b.add_continuous_features(half)
        b.add_categorical_features(rest)

    def baseline_builder():
        cont, cat, ids, dates = [], [], [], []
        cont[:] = list(dict.fromkeys(half))
        baseline_exclusion(cont, [cat, ids, dates])
        cat[:] = list(set(names) - set(cont))
        cat[:] = rest
        baseline_exclusion(cat, [cont, ids, dates])
        cont[:] = list(set(names) - set(cat))

    def library_exclusion():
        ensure_mutual_exclusion(rest, [list(names), [], []])

    def baseline_only():
        baseline_exclusion(rest, [list(names), [], []])

    rows = [("builder: continuous then categorical", best(library_builder), best(baseline_builder)),
            ("ensure_mutual_exclusion alone", best(library_exclusion), best(baseline_only))]

    frame = pd.DataFrame(np.zeros((2, N)), columns=names)
    ds = SimpleDatasetBuilder.dataset(frame.assign(y=[0, 1]), label="y", cont_col=names,
                                      train_valid_test_splits=(0.5, 0.5, 0.0))

    def library_dataset():
        ds.categorical_features = rest

    def baseline_dataset():
        chosen = set(rest)
        [n for n in names if n not in chosen]

    rows.append(("pandas dataset: categorical_features setter", best(library_dataset), best(baseline_dataset)))
    print(f"{N} feature names")
    print(f"{'case':48s} {'library s':>10s} {'baseline s':>10s} {'ratio':>7s}")
    for case, lib, base in rows:
        print(f"{case:48s} {lib:10.4f} {base:10.4f} {lib / base:7.1f}")


if __name__ == "__main__":
    main()
