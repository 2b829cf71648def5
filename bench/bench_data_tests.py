"""The state-based data tests against pandas formulations measured in the same run.

Run: PYTHONPATH=build/dev-build/dev python bench/bench_data_tests.py

1. Pandas logic test, 10^6 rows with 10% violating the rule:
   - the row-by-row formulation (query, then one iterrows step, a Series repr
     and an Issue record per violating row);
   - a vectorised pandas formulation (query, then the row texts joined column
     by column with astype(str));
   - PandasLogicTest (query in pandas, row texts and issues table natively).
2. ZScore on a long frame (10^6 rows x 4 columns) and a wide one (2000 rows x
   1000 columns) against the pandas/scipy formulation.
"""
import logging
import time

import numpy as np
import pandas as pd
import scipy.stats

import quor_lumbrel.engine.entities.scanner  # noqa: F401
from quor_lumbrel.core.issues.issues import Issue, IssueAggregate, SegmentBuilder
from quor_lumbrel.engine.entities.scanner.datastate_factory import DataStateFactory
from quor_lumbrel.engine.implementations.quor_tests.python.data_patterns_logic import PandasLogicTest
from quor_lumbrel.engine.implementations.quor_tests.python.univariate import ZScore

logging.disable(logging.INFO)
RULE = "a >= 0 and b < 0.9"


def best(fn, repeat=3):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def logic_rows(df):
    bad = df.query(f"not ({RULE})")
    seg = SegmentBuilder().reset().add_name("global").add_business_rule(RULE).add_global_tag(True) \
        .add_number_of_samples(len(df)).build()
    issues = [Issue(name="Data Pattern Violation", feature="all", segment="global", threshold=(1.0, 1.0),
                    record=str(pair)) for pair in bad.iterrows()]
    summary = IssueAggregate(name="Data Pattern Violation", total_issues_tested=len(df), issues_found=len(issues),
                             threshold=(1.0, 1.0))
    return pd.DataFrame([seg]), pd.DataFrame(issues), pd.DataFrame([summary])


def logic_vectorised(df):
    bad = df.query(f"not ({RULE})")
    labels = bad.index.astype(str)
    text = pd.Series("(" + labels + ", ", index=bad.index)
    for c in bad.columns:
        text = text + c + "    " + bad[c].astype(str) + "\n"
    text = text + "Name: " + labels + ")"
    k = len(bad)
    issues = pd.DataFrame({"name": ["Data Pattern Violation"] * k, "feature": ["all"] * k, "segment": ["global"] * k,
                           "threshold": [(1.0, 1.0)] * k, "record": text.to_numpy()})
    return issues


def zscore_pandas(df, threshold=3.0):
    num = df.select_dtypes("number")
    z = pd.DataFrame(scipy.stats.zscore(num.to_numpy(), ddof=1, nan_policy="omit"), columns=num.columns,
                     index=num.index)
    hits = z.abs() > threshold
    return [(c, num[c][hits[c]].tolist()) for c in num.columns if hits[c].any()]


def main():
    rng = np.random.default_rng(0)
    n = 1_000_000
    b = rng.random(n)
    df = pd.DataFrame({"a": rng.integers(0, 100, n), "b": b, "c": rng.normal(size=n),
                       "d": rng.choice(["x", "y", "z"], n)})
    state = DataStateFactory.create_datastate(line_no=1, value=df, names={"df"})
    test = PandasLogicTest()
    violating = int((b >= 0.9).sum())
    t_native = best(lambda: test(dataset=state, rule_logic=RULE))
    t_vector = best(lambda: logic_vectorised(state.dataframe))
    t_rows = best(lambda: logic_rows(state.dataframe), repeat=1)
    print(f"logic test, {n} rows, {violating} violating:")
    print(f"  row by row (iterrows)  {t_rows:8.2f} s")
    print(f"  vectorised pandas      {t_vector:8.2f} s")
    print(f"  PandasLogicTest        {t_native:8.2f} s   {t_rows / t_native:6.1f}x vs rows, "
          f"{t_vector / t_native:5.1f}x vs vectorised")

    for label, frame in [("long 1e6 x 4", pd.DataFrame(rng.normal(size=(n, 4)), columns=list("abcd"))),
                         ("wide 2000 x 1000", pd.DataFrame(rng.normal(size=(2000, 1000))).add_prefix("c"))]:
        s = DataStateFactory.create_datastate(line_no=1, value=frame, names={"f"})
        view = s.dataframe
        t_native = best(lambda: ZScore()(dataset=s))
        t_pandas = best(lambda: zscore_pandas(view))
        print(f"z-score {label}: pandas/scipy {t_pandas:.3f} s, ZScore {t_native:.3f} s "
              f"({t_pandas / t_native:.1f}x)")


if __name__ == "__main__":
    main()
