"""One depth query of a wide table's segment trees on Spark, as the trees ask it, and the code Spark generates for it.

Run: PYTHONPATH=build/dev-build/dev python bench/bench_spark_depth_cuts.py [ROWS [COLUMNS [NODES [CUTS]]]]
  ROWS     rows of each frame (default 20,000)
  COLUMNS  full-precision double columns (default 30)
  NODES    nodes of the depth (default 8)
  CUTS     cuts of each node's column, quantiles written as the trees write them (default 60)

In a local session of two cores and a 2 GB driver it makes two cached frames of normal numbers, a node column and
three scores (a decimal, a double, a text), and asks, with fresh cuts each round so that no answer is shared:
  drift decimal   `_drift_tables` of the decimal score (its bounds per bucket, counted in Spark)
  drift double    `_drift_tables` of the double score (its rows taken one by one by the driver)
  drift text      `_drift_tables` of the text score, categorical (its rows taken one by one too)
  split           `_split_tables` of a 0/1 flag on the base frame (the accuracy and bias searches' sums)
Each line gives the first round's seconds, the median of the next three, and for the queries that collect their
answer the characters of source Spark generated for the largest one (the rows taken by Arrow are not counted).
Run it once per build to compare two builds on the same machine.
"""
import os
import statistics
import sys
import time
import warnings

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "spark"))


def main():
    warnings.simplefilter("ignore")
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 20_000
    width = int(sys.argv[2]) if len(sys.argv) > 2 else 30
    nodes = int(sys.argv[3]) if len(sys.argv) > 3 else 8
    cuts_of_node = int(sys.argv[4]) if len(sys.argv) > 4 else 60
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    os.environ.setdefault("SPARK_LOCAL_IP", "127.0.0.1")
    from decimal import Decimal

    from codegen_sizes import CompiledMethods
    from pyspark.sql import SparkSession
    from pyspark.sql import functions as F

    from quor_lumbrel.spark.datasets import SimpleSparkDatasetBuilder

    spark = (SparkSession.builder.master("local[2]").appName("bench-spark-depth-cuts")
             .config("spark.driver.memory", "2g").config("spark.ui.showConsoleProgress", "false").getOrCreate())
    spark.sparkContext.setLogLevel("ERROR")
    rng = np.random.default_rng(3)
    names = [f"c{i}" for i in range(width)]

    def frame():
        data = {n: rng.normal(size=rows).tolist() for n in names}
        data["g"] = rng.integers(0, nodes, rows).tolist()
        data["sd"] = [Decimal(f"{v:.6f}") for v in rng.normal(size=rows)]
        data["sf"] = rng.normal(size=rows).tolist()
        data["st"] = [f"t{v}" for v in rng.integers(0, 20, rows)]
        data["h"] = rng.integers(0, 2, rows).tolist()
        types = ", ".join(f"{n} DOUBLE" for n in names) + ", g INT, sd DECIMAL(12,6), sf DOUBLE, st STRING, h INT"
        made = spark.createDataFrame(list(zip(*data.values())), types).cache()
        made.count()
        return made

    base, later = frame(), frame()
    dataset = SimpleSparkDatasetBuilder.dataset(base, name="a")
    conditions = [f"`g` = {k}" for k in range(nodes)]

    def depth():
        out = []
        for k in range(nodes):
            for n in names:
                cuts = sorted(set(np.quantile(rng.normal(size=1000), np.linspace(0.01, 0.99, cuts_of_node)).tolist()))
                out.append((k, n, [f"`{n}` <= {c}" for c in cuts], True))
        return out

    asks = {
        "drift decimal": lambda c: dataset._drift_tables(base, later, conditions, c, names + ["g"], "sd", False),
        "drift double": lambda c: dataset._drift_tables(base, later, conditions, c, names + ["g"], "sf", False),
        "drift text": lambda c: dataset._drift_tables(base, later, conditions, c, names + ["g"], "st", True),
        "split": lambda c: dataset._split_tables(base, conditions, [(k, n, True, cl) for k, n, cl, _ in c],
                                                 [F.col("h")]),
    }
    print(f"{rows:,} rows a frame, {width} columns, {nodes} nodes, {cuts_of_node} cuts a node's column", flush=True)
    for name, ask in asks.items():
        seconds, source = [], 0
        for _ in range(4):
            columns = depth()
            methods = CompiledMethods(spark)
            start = time.perf_counter()
            with methods.watching():
                ask(columns)
            seconds.append(time.perf_counter() - start)
            source = max([source] + [sum(c for _, c in s) for _, s in methods.queries])
        print(f"{name:>14}: first {seconds[0]:6.2f} s, then {statistics.median(seconds[1:]):6.2f} s (median of 3), "
              f"generated source {source / 1e6:.2f} MB", flush=True)
    spark.stop()


if __name__ == "__main__":
    main()
