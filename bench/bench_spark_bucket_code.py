"""What the code Spark generates for a depth's buckets costs when it is new to the session: the same bucketing of
726,000 rows by 99 cuts in each of 8 numbers, asked four times with new cuts each time, written two ways.

Run: python bench/bench_spark_bucket_code.py

- `literal`: each column's bucket a `CASE` halving over its cuts written as literals, as the depth queries write the
  rule writer's clauses (new cuts: new generated code each time);
- `array`: each column's bucket found by halving over an array of its cuts from a broadcast one-row table, padded
  with NaN to 127 (new cuts: the same generated code).

Each line gives the query's wall and executor seconds (Spark's executorRunTime of its stages) in a local[2]
session; the first line of each kind pays for the session's first query of that shape.
"""
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

ROWS, COLUMNS, STEPS = 726_000, 8, (64, 32, 16, 8, 4, 2, 1)


def literal_bucket(name, cuts):
    """The first cut a value is at or below, halving over `<=` clauses with the cuts as literals."""
    def first(lo, hi):
        if lo == hi:
            return str(hi)
        mid = (lo + hi) // 2
        return f"CASE WHEN (`{name}` <= {cuts[mid]!r}) THEN {first(lo, mid)} ELSE {first(mid + 1, hi)} END"
    return f"CASE WHEN `{name}` IS NULL THEN {len(cuts) + 1} ELSE {first(0, len(cuts))} END"


def array_bucket(name, cuts_column):
    """The same bucket, halving over an array column of the cuts (NaN past them: no number is above NaN)."""
    s = "0"
    for step in STEPS:
        s = f"IF(`{name}` > element_at({cuts_column}, {s} + {step}), {s} + {step}, {s})"
    return f"CASE WHEN `{name}` IS NULL THEN 128 ELSE {s} END"


def packed(buckets):
    return " | ".join(f"shiftleft(CAST({b} AS BIGINT), {8 * i})" for i, b in enumerate(buckets))


def main():
    from bench_spark_rca import stage_run_ms
    from pyspark.sql import SparkSession
    from pyspark.sql import functions as F

    spark = (SparkSession.builder.master("local[2]").config("spark.driver.memory", "1500m")
             .config("spark.ui.showConsoleProgress", "false").getOrCreate())
    spark.sparkContext.setLogLevel("ERROR")
    frame = spark.range(ROWS, numPartitions=4).select(*[F.randn(i).alias(f"x{i}") for i in range(COLUMNS)]).cache()
    frame.count()
    rng = np.random.default_rng(0)
    tracker = spark.sparkContext.statusTracker()
    for rep in range(4):
        for kind in ("literal", "array"):
            cuts = {f"x{i}": sorted({float(v) for v in np.quantile(rng.normal(size=5000), np.linspace(0.01, 0.99, 99))})
                    for i in range(COLUMNS)}
            if kind == "literal":
                query = frame.select(F.expr(packed([literal_bucket(n, c) for n, c in cuts.items()])).alias("w"))
            else:
                table = spark.createDataFrame([tuple(c + [float("nan")] * (127 - len(c)) for c in cuts.values())],
                                              ", ".join(f"c{i} array<double>" for i in range(COLUMNS)))
                query = frame.crossJoin(F.broadcast(table)).select(
                    F.expr(packed([array_bucket(n, f"c{i}") for i, n in enumerate(cuts)])).alias("w"))
            group = f"{kind}-{rep}"
            spark.sparkContext.setJobGroup(group, group)
            started = time.time()
            query.agg(F.sum(F.col("w") % 1000003)).collect()
            wall = time.time() - started
            run, _ = stage_run_ms(spark)
            spent = sum(run.get(s, 0) for j in tracker.getJobIdsForGroup(group) for s in tracker.getJobInfo(j).stageIds)
            print(f"{kind:8} query {rep}: {wall:5.2f} s, {spent / 1000:5.2f} executor s", flush=True)
    spark.stop()


if __name__ == "__main__":
    main()
