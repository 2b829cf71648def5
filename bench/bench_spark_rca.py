"""The metric root-cause searches on Spark at the sizes that bring users there, beside Spark's own random-forest
learner on the same frame in the same run.

Run: PYTHONPATH=build/dev-build/dev python bench/bench_spark_rca.py [SIZES [SEARCHES [EXECUTOR_MB [parquet]]]]
  or: PYTHONPATH=build/dev-build/dev python bench/bench_spark_rca.py local [ROWS]   (the drift search in a local
      session of two cores and a 1 GB driver, ROWS + ROWS rows, default 10^6)
  or: PYTHONPATH=build/dev-build/dev python bench/bench_spark_rca.py default [ROWS [nocheck]]   (the drift search
      with its default measures in a local session of two cores and a 1 GB driver, ROWS + ROWS rows, default
      200,000, beside the forest; then, without `nocheck`, its Kolmogorov-Smirnov statistics and p-values
      against SciPy on the collected rows)
  or: PYTHONPATH=build/dev-build/dev python bench/bench_spark_rca.py six [ROWS [SEARCHES]]   (the table beside the
      default one: six normal numbers, a text of 50 values and a stored prediction, in a local session of two
      cores and a 3 GB driver, ROWS + ROWS rows, default 200,000; the default drift search at
      minimum_segment_size=2000 and the accuracy search, SEARCHES some of drift,accuracy, each beside the forest)
  or: PYTHONPATH=build/dev-build/dev python bench/bench_spark_rca.py users [cluster] [ROWS]   (the columns users
      have: text categories of 5,000 and 1,000 values, a number of 100,000 distinct integers, one of six
      decimals; on a cluster of three one-core workers with 1 GB executors the accuracy and bias searches at
      ROWS rows, default 10^6; in a local session of two cores and a 1 GB driver the bias search at 20,000 rows,
      the accuracy search and the Kolmogorov-Smirnov drift search of a numeric score at ROWS, default 10^5)
  or: PYTHONPATH=build/dev-build/dev python bench/bench_spark_rca.py wide [cluster]   (the drift search over text
      categories of up to 5,000 values, 20,000 rows, in a local session of two cores and a 1 GB driver, or on the
      cluster below with executors of 1 GB and a driver of 4 GB)
  or: PYTHONPATH=build/dev-build/dev python bench/bench_spark_rca.py third [SEARCHES]   (the third table: integers
      of 10 and 1,000 values, a number rounded to 2 decimals, five at full precision, texts of 200 and 5 values,
      300,000 + 300,000 rows; see third_shape)
  or: PYTHONPATH=build/dev-build/dev python bench/bench_spark_rca.py random SEEDS [SEARCHES]   (for each of the
      comma-separated SEEDS a table drawn from it: 4-10 numbers among integers with ties, rounded and
      full-precision numbers, 1-3 texts of 5-5,000 values, 2x10^5 to 10^6 rows per side, a planted shift; see
      random_shape). For `third` and `random`, each search (SEARCHES some of drift,accuracy, both by default) at
      its defaults is the first of a new session (a process of its own, local[2], a 1.5 GB driver), beside the
      forest fit and transformed on the base frame in that session before and after it; each row gives the
      table, the search's and the forest's seconds, the ratio to the forest's mean, the search's Spark jobs (per kind of query too: a drift depth's
      tables and histogram counts, a depth's split statistics, the rest), its segments and issues, the driver's
      memory and the load before and after; with a last argument `by-depth`, its jobs per depth query's
      method and depth (the dataset's depth methods wrapped to label their jobs; with QL_BENCH_BY_SCORE=1 in the
      environment, a drift depth's tables by score feature too)
  or: PYTHONPATH=build/dev-build/dev python bench/bench_spark_rca.py wide-random SEEDS [SEARCHES] [by-depth]   (as
      `random`, on wide tables, each drawn from one of the comma-separated SEEDS (see wide_shape): 20-40 columns
      among integers of 3 to 10^6 values, rounded and full-precision numbers, numbers 90% 0.0, Zipf-like texts of
      2-2,000 values, a number and a text with 7% nulls, 50,000-200,000 rows a side, a driver of 1 GB; `wide31`
      among the SEEDS is the 31-column table of wide31_shape, 100,000 rows a side; `ints` the integers of many
      values of ints_shape, `gaps` the rounded numbers and gaps of gaps_shape. QL_BENCH_UI=default keeps the UI's history at
      Spark's defaults, as a user's session does (the job count then counts the last 1,000 jobs at most, and the
      jobs per kind of query are left out). QL_BENCH_ROWS in the
      environment sets the rows a side, QL_BENCH_DRIVER the driver's heap (as spark.driver.memory takes it),
      QL_BENCH_LOG Spark's log level (ERROR by default). Each line gives the driver JVM's heap too: the largest sum of its
      pools' peaks while the search ran, and the most its old generation held after a collection)
  SIZES        comma-separated row counts (default 1000000,4000000)
  SEARCHES     some of accuracy,bias,drift (default accuracy,bias)
  EXECUTOR_MB  each executor's heap in MB (default 1500; each worker gets 512 MB more, 2 GB at least)
  parquet      each table written to Parquet and read back with Spark's default settings (not cached; its
               partitions are then Spark's, 128 MB of file at most) before anything runs on it

It starts a standalone cluster of a master and two one-core workers on 127.0.0.1 (as tests/spark's deployments
test does), makes the table inside Spark (four numeric features, two integer-coded categories, a 0/1 group, a
0/1 target and a stored prediction wrong more often in one segment; no row passes through the driver), and for
each size prints the seconds of `RandomForestClassifier` (20 trees of depth 5) fit and transform, of each search
(ratio to the forest, and to the smallest size's time; the bias search over its rate metrics, as
bench/dump_spark_rca_scans.py runs it), its Spark job count (the status tracker's jobs of the
search's job group), the driver's resident memory after it, and the executor seconds of its queries' stages
(Spark's executorRunTime from the driver's status store; a drift depth's tables and histogram queries apart). First, on 20,000 rows, each issue's value is
checked against the measure on the rows its rule selects, computed with pandas.
"""
import os
import sys
import tempfile
import time
import warnings
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "spark"))
sys.path.insert(0, str(HERE))

BP = dict(protected="g", privileged=[1], unprivileged=[0], positive_outcome_label=1, negative_outcome_label=0)


def rss_mb():
    with open("/proc/self/status") as f:
        fields = dict(line.split(":", 1) for line in f)
    return int(fields["VmRSS"].split()[0]) / 1024, int(fields["VmHWM"].split()[0]) / 1024


def make_table(spark, rows, seed=0):
    from pyspark.sql import functions as F

    cols = [F.round(F.randn(seed + i), 3).alias(f"n{i}") for i in range(4)]
    cols += [(F.rand(seed + 4) * 3).cast("int").alias("c0"), (F.rand(seed + 5) * 4).cast("int").alias("c1"),
             (F.rand(seed + 6) < 0.6).cast("int").alias("g")]
    f = spark.range(rows).select(*cols)
    f = f.withColumn("t", ((F.col("n0") + 0.5 * F.col("n1") + F.randn(seed + 7)) > 0).cast("int"))
    wrong = (F.rand(seed + 8) < F.when((F.col("c0") == 1) & (F.col("n2") > 0.5), 0.6).otherwise(0.1)) | (
        (F.col("g") == 0) & (F.rand(seed + 9) < 0.15))
    f = f.withColumn("pred", F.when(wrong, 1 - F.col("t")).otherwise(F.col("t")))
    return f.persist()


def snapshots(project, frame, later=None):
    from quor_lumbrel.core.biasparams import BiasParams
    from quor_lumbrel.spark.datasets import BiasSparkDatasetBuilder, SimpleSparkDatasetBuilder

    cats = ["c0", "c1"]
    bp = BiasParams(**BP)
    out = {
        "accuracy": project.snapshots.create(
            name="accuracy", model=None,
            dataset=SimpleSparkDatasetBuilder.dataset(frame.drop("g"), label="t", prediction="pred", cat_col=cats,
                                                      name="simple")),
        "bias": project.snapshots.create(
            name="bias", model=None, bias_params=bp,
            dataset=BiasSparkDatasetBuilder.dataset(frame, label="t", prediction="pred", bias_params=bp,
                                                    cat_col=cats, name="biased")),
    }
    if later is not None:
        out["drift"] = project.snapshots.create(
            name="drift", model=None,
            dataset=SimpleSparkDatasetBuilder.dataset(frame.drop("g", "pred"), label="t", cat_col=cats, name="a"),
            comparison_dataset=SimpleSparkDatasetBuilder.dataset(later.drop("g", "pred"), label="t", cat_col=cats,
                                                                 name="b"))
    return out


METHODS = {"accuracy": "scan_accuracy_metrics_rca", "bias": "scan_bias_metrics_rca",
           "drift": "scan_drift_metrics_rca"}


def search(snaps, name):
    from dump_spark_rca_scans import SEARCHES

    kwargs = {n: kw for n, _, kw in SEARCHES}[name]
    return getattr(snaps[name], METHODS[name])(**kwargs)


def forest_seconds(frame):
    from pyspark.ml.classification import RandomForestClassifier
    from pyspark.ml.feature import VectorAssembler

    start = time.perf_counter()
    assembled = VectorAssembler(inputCols=["n0", "n1", "n2", "n3", "c0", "c1", "g"], outputCol="features").transform(frame)
    model = RandomForestClassifier(numTrees=20, maxDepth=5, labelCol="t", seed=1).fit(assembled)
    model.transform(assembled).select("prediction").agg({"prediction": "sum"}).collect()
    return time.perf_counter() - start


def rate(rows, name):
    if name == "accuracy":
        return (rows.pred == rows.t).mean()
    if name in ("true_pos_rate", "equal_odds_tpr", "equal_opportunity"):
        c = rows[rows.t == 1]
        return (c.pred == c.t).mean()
    if name in ("true_neg_rate", "equal_odds_tnr"):
        c = rows[rows.t == 0]
        return (c.pred == c.t).mean()
    if name == "demographic_parity":
        return (rows.pred == 1).mean()
    return None


def check_oracle(spark, project, searches):
    """Each issue's value against the measure on the validation rows its rule selects (pandas)."""
    import numpy as np

    frame = make_table(spark, 20000, seed=100)
    snaps = snapshots(project, frame)
    for name in searches:
        if name == "drift":
            continue
        # bounds the table's segments pass, so that there are issues to check
        if name == "bias":
            from dump_spark_rca_scans import RATE_BIAS

            bounds = dict(thresholds={m: (-0.02, 0.02) for m in RATE_BIAS}, ignore_lower_threshold=False,
                          ignore_upper_threshold=False, metric_filter=RATE_BIAS)
        else:
            bounds = dict(thresholds={m: (0.85, 1.0) for m in ("accuracy", "true_pos_rate", "true_neg_rate")})
        segments, issues, _ = getattr(snaps[name], METHODS[name])(**bounds)
        rows = snaps[name].dataset._validation_data.toPandas()
        rules = segments.set_index("name").raw_business_rule
        checked = 0
        for issue in issues.itertuples():
            metric = issue.metric.__name__
            chosen = rows.query(rules[issue.segment]) if rules[issue.segment] else rows
            if name == "bias":
                a, b = rate(chosen[chosen.g == 1], metric), rate(chosen[chosen.g == 0], metric)
                expected = None if a is None else a - b
            else:
                expected = rate(chosen, metric)
            if expected is None:
                continue
            same = (np.isnan(expected) and np.isnan(issue.metric_value)) or abs(expected - issue.metric_value) < 1e-12
            assert same, (name, metric, rules[issue.segment], issue.metric_value, expected)
            checked += 1
        print(f"oracle {name}: {checked} issues of {len(issues)} equal to pandas on their rows", flush=True)
    frame.unpersist()


def failures(spark, group):
    """The failed tasks of a job group's stages (the status tracker's) and the executors lost since the
    session started (those the tracker no longer lists among the ones it has seen)."""
    tracker = spark.sparkContext.statusTracker()
    failed = 0
    for job in tracker.getJobIdsForGroup(group):
        info = tracker.getJobInfo(job)
        for stage in info.stageIds if info else ():
            s = tracker.getStageInfo(stage)
            failed += s.numFailedTasks if s else 0
    return failed


def sql_executions(spark):
    """The SQL executions the driver's status store holds, as a Java list."""
    jvm = spark._jvm
    return jvm.scala.jdk.javaapi.CollectionConverters.asJava(spark._jsparkSession.sharedState().statusStore()
                                                             .executionsList())


def stage_run_ms(spark):
    """Each stage's executorRunTime (every attempt, in ms) from the driver's status store, once its listeners are
    through, and the Java collection converters."""
    jvm, sc = spark._jvm, spark.sparkContext._jsc.sc()
    sc.listenerBus().waitUntilEmpty()
    convert = jvm.scala.jdk.javaapi.CollectionConverters
    run = {}
    stages = sc.statusStore().stageList(jvm.java.util.ArrayList(), False, False,
                                        spark.sparkContext._gateway.new_array(jvm.double, 0), jvm.java.util.ArrayList())
    for stage in convert.asJava(stages):
        run[stage.stageId()] = run.get(stage.stageId(), 0) + stage.executorRunTime()
    return run, convert


def executor_seconds(spark, after):
    """The executor seconds (the stages' executorRunTime, every attempt) of the SQL executions whose id is above
    `after`, per kind of query of a drift depth (its tables, its histogram counts, the rest), in all, and of the
    tables those of rows per value."""
    from codegen_sizes import plan_kind

    run, convert = stage_run_ms(spark)
    out = {"tables": 0.0, "histograms": 0.0, "other": 0.0}
    ks = 0.0  # the tables of rows per value (the Kolmogorov-Smirnov test's), which collect lists
    for e in sql_executions(spark):
        if e.executionId() <= after:
            continue
        plan = e.physicalPlanDescription()
        kind = plan_kind(plan)
        seconds = sum(run.get(int(s), 0) for s in convert.asJava(e.stages())) / 1000
        out[kind] += seconds
        if kind == "tables" and "collect_list" in (plan or ""):
            ks += seconds
    out["all"] = sum(out.values())
    out["of the tables, rows per value"] = ks
    return out


def last_execution(spark):
    """The id of the last SQL execution the driver has seen (-1 before any)."""
    spark.sparkContext._jsc.sc().listenerBus().waitUntilEmpty()
    return max((e.executionId() for e in sql_executions(spark)), default=-1)


def executors(spark):
    """The executors the driver now lists (host and port; a lost one's successor has a port of its own)."""
    infos = spark.sparkContext._jsc.sc().statusTracker().getExecutorInfos()
    return {f"{e.host()}:{e.port()}" for e in infos}


def local_drift_frames(rows, app, numbers=4, values=20, prefix="", prediction=False, driver="1g", settings=None):
    """A local session of two cores and a driver of `driver` (1 GB; the library's database in a temporary folder),
    and the drift cases' two frames: `numbers` normal numbers x0, x1, ..., a text category c of `values` values
    (`prefix` and a number: "0" to "19" by default), a 0/1 target and, with `prediction`, a 0/1 prediction `pred`
    (wrong in a tenth of the rows, and in half of those where c is prefix + "7" and x1 > 0.5), each in two
    partitions and cached; the later frame moves x2 by 1.0 where c is prefix + "3". `settings`: further session
    settings."""
    from pyspark.sql import SparkSession
    from pyspark.sql import functions as F
    from quor_lumbrel.core.db.models import session as session_module

    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    os.environ.setdefault("SPARK_LOCAL_IP", "127.0.0.1")
    session_module._dsn = f"sqlite:///{tempfile.mkdtemp()}/library.db"
    builder = SparkSession.builder.master("local[2]").appName(app)
    for key, value in dict({"spark.driver.memory": driver, "spark.ui.showConsoleProgress": "false"},
                           **(settings or {})).items():
        builder = builder.config(key, value)
    spark = builder.getOrCreate()
    spark.sparkContext.setLogLevel("ERROR")

    def frame(seed, shifted):
        cols = [F.randn(seed + i).alias(f"x{i}") for i in range(numbers)]
        code = (F.rand(seed + numbers) * values).cast("int").cast("string")
        cols += [(F.concat(F.lit(prefix), code) if prefix else code).alias("c")]
        f = spark.range(0, rows, 1, 2).select(*cols)
        if shifted:
            f = f.withColumn("x2", F.when(F.col("c") == prefix + "3", F.col("x2") + 1.0).otherwise(F.col("x2")))
        f = f.withColumn("t", (F.col("x0") + F.randn(seed + numbers + 1) > 0).cast("int"))
        if prediction:
            odds = F.when((F.col("c") == prefix + "7") & (F.col("x1") > 0.5), 0.5).otherwise(0.1)
            wrong = F.rand(seed + numbers + 2) < odds
            f = f.withColumn("pred", F.when(wrong, 1 - F.col("t")).otherwise(F.col("t")))
        f = f.persist()
        f.count()
        return f

    return spark, frame(0, False), frame(50, True)


def local_case(rows=1_000_000):
    """The drift search in a local session of two cores and a 1 GB driver: four normal numbers, a text
    category of 20 values and a 0/1 target, each frame in two partitions and cached; the comparison moves
    x2 by 1.0 where c is "3". It must end, its issues naming x2, with no failed task."""
    from dump_spark_rca_scans import run_counted
    from quor_lumbrel.core import projects
    from quor_lumbrel.spark.datasets import SimpleSparkDatasetBuilder

    spark, base, later = local_drift_frames(rows, "bench-spark-rca-local")
    snap = projects.open("bench-spark-rca-local").snapshots.create(
        name="drift", model=None,
        dataset=SimpleSparkDatasetBuilder.dataset(base, label="t", cat_col=["c"], name="a"),
        comparison_dataset=SimpleSparkDatasetBuilder.dataset(later, label="t", cat_col=["c"], name="b"))
    (segments, issues, _), seconds, jobs = run_counted(
        spark, lambda: snap.scan_drift_metrics_rca(drift_measures=["psi", "jensen_shannon"],
                                                   minimum_segment_size=20000), "local-drift")
    named = sorted(set(issues.feature))
    rules = segments.set_index("name").business_rule
    shown = sorted({rules[s] for s in issues[issues.feature == "x2"].segment})[:6]
    now, peak = rss_mb()
    print(f"local[2], 1 GB driver, {rows} + {rows} rows: drift {seconds:.1f} s, {jobs} Spark jobs, "
          f"{failures(spark, 'local-drift')} failed tasks, {len(issues)} issues naming {named}, "
          f"driver {now:.0f} MB (peak {peak:.0f} MB); x2's segments include {shown}", flush=True)
    spark.stop()


def default_case(rows=200_000, check=True):
    """The drift search with its default measures (psi, jensen_shannon and the Kolmogorov-Smirnov test) in a local
    session of two cores and a 1 GB driver, beside the forest fit and transformed on the base frame in the same
    process: four normal numbers at full precision (as many values as rows), a text category of 20 values and a
    0/1 target, each frame in two partitions and cached; the comparison moves x2 by 1.0 where c is "3". Then
    (with `check`) each Kolmogorov-Smirnov segment's p-value against SciPy on the segment's collected rows, and
    the test of the whole samples against the same computation in pandas."""
    from dump_spark_rca_scans import run_counted
    from pyspark.ml.classification import RandomForestClassifier
    from pyspark.ml.feature import VectorAssembler
    from pyspark.sql import functions as F
    from quor_lumbrel.core import projects
    from quor_lumbrel.spark.datasets import SimpleSparkDatasetBuilder

    spark, base, later = local_drift_frames(rows, "bench-spark-rca-default")
    start = time.perf_counter()
    assembled = VectorAssembler(inputCols=["x0", "x1", "x2", "x3", "ci"], outputCol="features").transform(
        base.withColumn("ci", F.col("c").cast("int")))
    model = RandomForestClassifier(numTrees=20, maxDepth=5, labelCol="t", seed=1).fit(assembled)
    model.transform(assembled).select("prediction").agg({"prediction": "sum"}).collect()
    forest = time.perf_counter() - start
    snap = projects.open("bench-spark-rca-default").snapshots.create(
        name="drift", model=None,
        dataset=SimpleSparkDatasetBuilder.dataset(base, label="t", cat_col=["c"], name="a"),
        comparison_dataset=SimpleSparkDatasetBuilder.dataset(later, label="t", cat_col=["c"], name="b"))
    (segments, issues, _), seconds, jobs = run_counted(spark, lambda: snap.scan_drift_metrics_rca(), "default-drift")
    now, peak = rss_mb()
    print(f"local[2], 1 GB driver, {rows} + {rows} rows, the default measures: drift {seconds:.1f} s, "
          f"{seconds / forest:.1f}x the forest ({forest:.1f} s), {jobs} Spark jobs, "
          f"{failures(spark, 'default-drift')} failed tasks, {len(segments)} segments, {len(issues)} issues naming "
          f"{sorted(set(issues.feature))}, driver {now:.0f} MB (peak {peak:.0f} MB)", flush=True)
    if check:
        check_ks(base, later, segments, issues)
    spark.stop()


SIX = dict(numbers=6, values=50, prefix="k", prediction=True, driver="3g",
           # every stage and query of a search kept, for its executor seconds
           settings={"spark.ui.retainedStages": "100000", "spark.ui.retainedJobs": "100000",
                     "spark.sql.ui.retainedExecutions": "100000"})


def six_case(rows=200_000, searches=("drift", "accuracy")):
    """The table beside the default one: six normal numbers at full precision, a text category of 50 values ("k0"
    to "k49"), a 0/1 target and a stored 0/1 prediction, each frame in two partitions and cached, the comparison
    moving x2 by 1.0 where c is "k3"; in a local session of two cores and a 3 GB driver, ROWS + ROWS rows (default
    200,000). The default drift search at `minimum_segment_size=2000` and the accuracy search of the base dataset
    at its defaults, each beside the forest fit and transformed on the base frame in the same run, and the
    executor seconds of each search's queries (a drift depth's tables and histogram counts apart from the rest:
    the split statistics, the roots' own tests)."""
    from dump_spark_rca_scans import run_counted
    from pyspark.ml.classification import RandomForestClassifier
    from pyspark.ml.feature import VectorAssembler
    from pyspark.sql import functions as F
    from quor_lumbrel.core import projects
    from quor_lumbrel.spark.datasets import SimpleSparkDatasetBuilder

    spark, base, later = local_drift_frames(rows, "bench-spark-rca-six", **SIX)
    numbers = [f"x{i}" for i in range(SIX["numbers"])]
    start = time.perf_counter()
    assembled = VectorAssembler(inputCols=numbers + ["ci"], outputCol="features").transform(
        base.withColumn("ci", F.substring("c", 2, 3).cast("int")))
    model = RandomForestClassifier(numTrees=20, maxDepth=5, labelCol="t", seed=1).fit(assembled)
    model.transform(assembled).select("prediction").agg({"prediction": "sum"}).collect()
    forest = time.perf_counter() - start
    snap = projects.open("bench-spark-rca-six").snapshots.create(
        name="six", model=None,
        dataset=SimpleSparkDatasetBuilder.dataset(base, label="t", prediction="pred", cat_col=["c"], name="a"),
        comparison_dataset=SimpleSparkDatasetBuilder.dataset(later, label="t", prediction="pred", cat_col=["c"],
                                                             name="b"))
    calls = {"drift": lambda: snap.scan_drift_metrics_rca(minimum_segment_size=2000),
             "accuracy": lambda: snap.scan_accuracy_metrics_rca()}
    for name in searches:
        since = last_execution(spark)
        (segments, issues, _), seconds, jobs = run_counted(spark, calls[name], f"six-{name}")
        now, peak = rss_mb()
        named = sorted(set(issues.feature)) if "feature" in issues else sorted(set(issues.metric.map(lambda m: m.__name__)))
        print(f"local[2], 3 GB driver, {rows} + {rows} rows, six numbers, 50 texts, {name}: {seconds:.1f} s, "
              f"{seconds / forest:.1f}x the forest ({forest:.1f} s), {jobs} Spark jobs, "
              f"{failures(spark, f'six-{name}')} failed tasks, {len(segments)} segments, {len(issues)} issues "
              f"({named}), driver {now:.0f} MB (peak {peak:.0f} MB), load {os.getloadavg()[0]:.1f}", flush=True)
        spent = executor_seconds(spark, since)
        print(f"  {name} executor seconds: " + ", ".join(f"{kind} {value:.1f}" for kind, value in spent.items()),
              flush=True)
    spark.stop()


def check_ks(base, later, segments, issues):
    """The Spark test of each whole feature against SciPy's ks_2samp on the collected samples (the same D, the
    asymptotic p-value the Spark test reports), and each Kolmogorov-Smirnov issue's p-value against the same
    computation on the rows its rule selects."""
    import numpy as np
    from quor_lumbrel.spark.calculation_handlers import spark_ks_2samp
    from scipy.stats import ks_2samp, kstwobign

    a, b = base.toPandas(), later.toPandas()

    def expected(x, y):
        x, y = x[~np.isnan(x)], y[~np.isnan(y)]
        d = ks_2samp(x, y).statistic
        en = np.sqrt(len(x) * len(y) / float(len(x) + len(y)))
        return d, kstwobign.sf((en + 0.12 + 0.11 / en) * d)

    worst = 0.0
    for name in ["x0", "x1", "x2", "x3"]:
        d, p = spark_ks_2samp(base.select(name), later.select(name))
        want_d, want_p = expected(a[name].to_numpy(float), b[name].to_numpy(float))
        assert abs(d - want_d) <= 1e-12, (name, d, want_d)
        worst = max(worst, abs(p - want_p) / max(want_p, 1e-300))
    rules = segments.set_index("name").raw_business_rule
    checked = 0
    for issue in issues.itertuples():
        if issue.measure.__name__ != "kolmogorov_smirnov" or issue.feature == "c":
            continue
        rule = rules[issue.segment]
        x, y = (f.query(rule) if rule else f for f in (a, b))
        _, want_p = expected(x[issue.feature].to_numpy(float), y[issue.feature].to_numpy(float))
        worst = max(worst, abs(issue.measure_value - want_p) / max(want_p, 1e-300))
        checked += 1
    print(f"Kolmogorov-Smirnov: each feature's D equal to SciPy's on the collected samples; {checked} issues' "
          f"p-values checked on their rows; largest relative gap of p {worst:.1e}", flush=True)
    assert worst < 1e-9

def heap_mb(spark):
    """The driver JVM's heap in use after a collection, in MB."""
    runtime = spark._jvm.java.lang.Runtime.getRuntime()
    spark._jvm.java.lang.System.gc()
    return (runtime.totalMemory() - runtime.freeMemory()) / 2**20


def wide_case(master, features, measures=None, rows=20_000):
    """The drift search over a table of 16 columns (twelve normal numbers, text categories of 10, 100, 1,000
    and 5,000 values) whose comparison moves x0 by 1.0 where c10 is "v3", minimum_segment_size=20000, over
    `features` (and `measures`, the search's default where None): it must end with no failed task, the
    driver's heap within 1 GB of its start."""
    import numpy as np
    import pandas as pd
    from dump_spark_rca_scans import run_counted
    from pyspark.sql import SparkSession
    from quor_lumbrel.core import projects
    from quor_lumbrel.core.db.models import session as session_module
    from quor_lumbrel.spark.datasets import SimpleSparkDatasetBuilder

    session_module._dsn = f"sqlite:///{tempfile.mkdtemp()}/library.db"
    spark = SparkSession.getActiveSession()
    cats = ["c10", "c100", "c1000", "c5000"]

    def frame(seed, shifted):
        rng = np.random.default_rng(seed)
        f = pd.DataFrame({f"x{i}": rng.normal(size=rows) for i in range(12)})
        for c in cats:
            f[c] = np.array([f"v{k}" for k in range(int(c[1:]))], dtype=object)[rng.integers(0, int(c[1:]), rows)]
        if shifted:
            f.loc[f.c10 == "v3", "x0"] += 1.0
        f["t"] = (f.x0 + rng.normal(size=rows) > 0).astype(int)
        out = spark.createDataFrame(f).persist()
        out.count()
        return out

    base, later = frame(0, False), frame(1, True)
    snap = projects.open("bench-spark-rca-wide").snapshots.create(
        name="wide", model=None, dataset=SimpleSparkDatasetBuilder.dataset(base, label="t", cat_col=cats, name="a"),
        comparison_dataset=SimpleSparkDatasetBuilder.dataset(later, label="t", cat_col=cats, name="b"))
    before = heap_mb(spark)
    group = f"wide-{'-'.join(features)}-{'-'.join(measures or ['default'])}"
    chosen = {} if measures is None else {"drift_measures": measures}
    start = time.perf_counter()
    try:
        (_, issues, _), seconds, jobs = run_counted(
            spark, lambda: snap.scan_drift_metrics_rca(minimum_segment_size=20000, features=features, **chosen), group)
        outcome = f"{len(issues)} issues"
    except ValueError as e:
        # the search's own refusal (a side with no value to test): the time and jobs until it
        seconds, jobs = time.perf_counter() - start, len(spark.sparkContext.statusTracker().getJobIdsForGroup(group))
        outcome = f"ValueError: {e}"
    after = heap_mb(spark)
    print(f"{master}, {rows} rows, 16 columns, features {features}, measures {measures or 'the default'}: drift {seconds:.1f} s, {jobs} Spark jobs, "
          f"{failures(spark, group)} failed tasks, {outcome}, driver heap {before:.0f} -> {after:.0f} MB",
          flush=True)
    base.unpersist()
    later.unpersist()


def wide(on_cluster):
    """The many-valued cases in a local session of two cores and a 1 GB driver, or on the bench's cluster
    (executors of 1 GB, Spark's default; a driver of 4 GB, as the report of the failure had)."""
    from pyspark.sql import SparkSession

    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    os.environ.setdefault("SPARK_LOCAL_IP", "127.0.0.1")
    # the default measures add the Kolmogorov-Smirnov test, which a categorical score counts by depth too
    from dump_spark_rca_scans import COUNTED_DRIFT

    cases = ((["x0"], None), (["x0"], COUNTED_DRIFT), (["c10"], COUNTED_DRIFT), (["c10", "x0", "c100"], COUNTED_DRIFT),
             (["c10"], None), (["c10"], ["kolmogorov_smirnov"]))
    cluster = None
    if on_cluster:
        cases += ((["c10", "x0", "c100"], None),)
        from deployments import Cluster, app_settings

        cluster = Cluster(Path(tempfile.mkdtemp()), workers=2, worker_memory="2048m")
        builder = SparkSession.builder.master(cluster.url)
        settings = app_settings()
        settings.update({"spark.executor.memory": "1000m", "spark.driver.memory": "4g"})
    else:
        builder = SparkSession.builder.master("local[2]")
        settings = {"spark.driver.memory": "1g", "spark.ui.showConsoleProgress": "false"}
    try:
        for key, value in settings.items():
            builder = builder.config(key, value)
        spark = builder.appName("bench-spark-rca-wide").getOrCreate()
        spark.sparkContext.setLogLevel("ERROR")
        for features, measures in cases:
            wide_case(spark.sparkContext.master, features, measures)
        spark.stop()
    finally:
        if cluster:
            cluster.stop()


def users_table(spark, rows, seed=0):
    """The columns users have, made inside Spark: text categories of 5,000, 1,000 and 20 values, a number of
    100,000 distinct integers (`xnum`), one of six decimals (`n0`), a 0/1 group, a 0/1 label and a stored
    prediction that favours group 1 in a fifth of `c5000`'s values and is wrong more often where `xnum` is
    high and `c20` is "v3"."""
    from pyspark.sql import functions as F

    text = lambda values, s: F.concat(F.lit("v"), (F.rand(seed + s) * values).cast("int").cast("string"))
    f = spark.range(rows).select(text(5000, 0).alias("c5000"), text(1000, 1).alias("c1000"), text(20, 2).alias("c20"),
                                 (F.rand(seed + 3) * 100000).cast("int").cast("double").alias("xnum"),
                                 F.round(F.randn(seed + 4), 6).alias("n0"), (F.rand(seed + 5) < 0.6).cast("int").alias("g"))
    f = f.withColumn("t", ((F.col("n0") + F.randn(seed + 6)) > 0).cast("int"))
    favoured = (F.col("g") == 1) & (F.abs(F.hash(F.col("c5000")) % 5) == 0) & (F.rand(seed + 7) < 0.5)
    wrong = F.rand(seed + 8) < F.when((F.col("xnum") > 80000) & (F.col("c20") == "v3"), 0.6).otherwise(0.1)
    f = f.withColumn("pred", F.when(favoured, 1).when(wrong, 1 - F.col("t")).otherwise(F.col("t")))
    return f.persist()


def users_forest(frame):
    """The forest's seconds on the users' table (the texts indexed, as the forest takes numbers)."""
    from pyspark.ml import Pipeline
    from pyspark.ml.classification import RandomForestClassifier
    from pyspark.ml.feature import StringIndexer, VectorAssembler

    start = time.perf_counter()
    # the forest's bins (32) hold the 20-value text, not the many-valued ones
    indexed = Pipeline(stages=[StringIndexer(inputCol="c20", outputCol="i20")]).fit(frame)
    assembled = VectorAssembler(inputCols=["xnum", "n0", "g", "i20"], outputCol="features").transform(
        indexed.transform(frame))
    model = RandomForestClassifier(numTrees=20, maxDepth=5, labelCol="t", seed=1).fit(assembled)
    model.transform(assembled).select("prediction").agg({"prediction": "sum"}).collect()
    return time.perf_counter() - start


USERS_SPLIT = ["c5000", "c1000", "xnum", "n0"]
USERS_BIAS = dict(metric_filter=["demographic_parity", "equal_opportunity"], ignore_lower_threshold=False,
                  thresholds={"demographic_parity": (-0.05, 0.05), "equal_opportunity": (-0.05, 0.05)})


def users_case(spark, project, rows, name, forest, cases):
    """One search of the users' cases on a fresh table: its seconds against the forest's, its jobs, failed
    tasks and lost executors."""
    from dump_spark_rca_scans import run_counted
    from quor_lumbrel.core.biasparams import BiasParams
    from quor_lumbrel.spark.datasets import BiasSparkDatasetBuilder, SimpleSparkDatasetBuilder

    frame = users_table(spark, rows)
    frame.count()
    cats = ["c5000", "c1000", "c20"]
    bp = BiasParams(**BP)
    if name == "bias":
        ds = BiasSparkDatasetBuilder.dataset(frame, label="t", prediction="pred", bias_params=bp, cat_col=cats,
                                             name="users bias")
        snap = project.snapshots.create(name="users bias", dataset=ds, model=None, bias_params=bp)
    elif name == "accuracy":
        ds = SimpleSparkDatasetBuilder.dataset(frame.drop("g"), label="t", prediction="pred", cat_col=cats,
                                               name="users")
        snap = project.snapshots.create(name="users", dataset=ds, model=None)
    else:
        plain = frame.drop("g", "pred")
        snap = project.snapshots.create(
            name="users ks", model=None,
            dataset=SimpleSparkDatasetBuilder.dataset(plain, label="t", cat_col=cats, name="users a"),
            comparison_dataset=SimpleSparkDatasetBuilder.dataset(plain, label="t", cat_col=cats, name="users b"))
    call, kwargs = cases[name]
    group = f"users-{name}-{rows}"
    before = executors(spark)
    start = time.perf_counter()
    try:
        (segments, issues, _), seconds, jobs = run_counted(spark, lambda: getattr(snap, call)(**kwargs), group)
        outcome = f"{len(segments)} segments, {len(issues)} issues"
    except Exception as e:  # the failure is the figure
        seconds, jobs = time.perf_counter() - start, len(spark.sparkContext.statusTracker().getJobIdsForGroup(group))
        outcome = f"FAILED {type(e).__name__}: {str(e).splitlines()[0][:200]}"
    lost = len(before - executors(spark))
    now, peak = rss_mb()
    print(f"{spark.sparkContext.master}, {rows} rows, {name:8} {seconds:7.1f} s  {seconds / forest:5.2f}x the forest "
          f"({forest:.1f} s)  {jobs:5} Spark jobs  {failures(spark, group)} failed tasks, {lost} executors lost, "
          f"driver {now:.0f} MB (peak {peak:.0f} MB), {outcome}", flush=True)
    frame.unpersist()


def users(on_cluster, rows=None):
    """The columns users have: on the bench's cluster of three one-core workers with 1 GB executors the
    accuracy and bias searches split on c5000, c1000, xnum and n0 at 10^6 rows (ROWS); in a local session of
    two cores and a 1 GB driver the bias search on c5000 alone at 20,000 rows (minimum segment 100, demographic
    parity and equal opportunity, thresholds of 0.05 each way), the accuracy search on it at 10^5, and the
    Kolmogorov-Smirnov drift search of the numeric score xnum against an equal comparison at 10^5. Each beside
    the forest on a table of the same rows in the same run."""
    from pyspark.sql import SparkSession
    from quor_lumbrel.core import projects
    from quor_lumbrel.core.db.models import session as session_module

    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    os.environ.setdefault("SPARK_LOCAL_IP", "127.0.0.1")
    session_module._dsn = f"sqlite:///{tempfile.mkdtemp()}/library.db"
    cluster = None
    if on_cluster:
        from deployments import Cluster, app_settings

        cluster = Cluster(Path(tempfile.mkdtemp()), workers=3, worker_memory="1536m")
        builder = SparkSession.builder.master(cluster.url)
        settings = app_settings(shuffle_partitions=3)
        settings.update({"spark.executor.memory": "1g", "spark.driver.memory": "1g", "spark.cores.max": "3"})
        runs = [(rows or 1_000_000, "accuracy"), (rows or 1_000_000, "bias")]
        cases = {"accuracy": ("scan_accuracy_metrics_rca", {"rca_search_features": USERS_SPLIT}),
                 "bias": ("scan_bias_metrics_rca", dict(USERS_BIAS, rca_search_features=USERS_SPLIT))}
    else:
        builder = SparkSession.builder.master("local[2]")
        settings = {"spark.driver.memory": "1g", "spark.ui.showConsoleProgress": "false"}
        runs = [(20_000, "bias"), (rows or 100_000, "accuracy"), (rows or 100_000, "ks")]
        cases = {"accuracy": ("scan_accuracy_metrics_rca", {"rca_search_features": ["c5000"], "minimum_segment_size": 100}),
                 "bias": ("scan_bias_metrics_rca", dict(USERS_BIAS, rca_search_features=["c5000"], minimum_segment_size=100)),
                 "ks": ("scan_drift_metrics_rca", {"features": ["xnum"], "drift_measures": ["kolmogorov_smirnov"]})}
    try:
        for key, value in settings.items():
            builder = builder.config(key, value)
        spark = builder.appName("bench-spark-rca-users").getOrCreate()
        spark.sparkContext.setLogLevel("ERROR")
        project = projects.open("bench-spark-rca-users")
        forests = {}
        for n, name in runs:
            if n not in forests:
                frame = users_table(spark, n)
                frame.count()
                forests[n] = users_forest(frame)
                frame.unpersist()
            users_case(spark, project, n, name, forests[n], cases)
        spark.stop()
    finally:
        if cluster:
            cluster.stop()


# ---- tables drawn from a seed, and the third fixed table ------------------------------------------------------

def third_shape():
    """The table beside `default` and `six`: 300,000 + 300,000 rows of an integer of 10 values, an integer of 1,000
    values with ties, a normal number rounded to 2 decimals, five normal numbers at full precision, texts of 200
    and 5 values, a label and a prediction; the comparison moves f0 by 1.0 where the 5-value text is "c" and the
    10-value integer is below 3."""
    numbers = [("i10", "int", 10), ("i1000", "int", 1000), ("r2", "rounded", 2)]
    numbers += [(f"f{i}", "full", None) for i in range(5)]
    return dict(name="third", seed=0, rows=300_000, numbers=numbers,
                texts=[("s200", 200, "v"), ("s5", 5, None)], shifted="f0", where=("s5", "c", "i10", 3), driver="1500m")


def random_shape(seed):
    """A table drawn from `seed`: 4-10 numbers (at least one each of integers with ties, numbers rounded to 1-3
    decimals and numbers at full precision), 1-3 texts of 5-5,000 values, 2x10^5 to 10^6 rows per side; the
    comparison moves one full-precision number by 1.0 where the text of fewest values holds its second value and
    (for about half the seeds) an integer is below a third of its values."""
    import random

    rng = random.Random(seed)
    kinds = ["int", "rounded", "full"] + [rng.choice(["int", "rounded", "full"]) for _ in range(rng.randint(1, 7))]
    rng.shuffle(kinds)
    numbers = []
    for i, kind in enumerate(kinds):
        if kind == "int":
            numbers.append((f"i{i}", kind, rng.choice([3, 10, 50, 1000, 20000])))
        elif kind == "rounded":
            numbers.append((f"r{i}", kind, rng.randint(1, 3)))
        else:
            numbers.append((f"f{i}", kind, None))
    texts = [(f"s{j}", int(round(10 ** rng.uniform(0.7, 3.7))), chr(ord("a") + j)) for j in range(rng.randint(1, 3))]
    fewest = min(texts, key=lambda t: t[1])
    value = f"{fewest[2]}1"
    ints = [n for n in numbers if n[1] == "int"]
    also = rng.choice(ints) if rng.random() < 0.5 else None
    where = (fewest[0], value) + ((also[0], max(1, also[2] // 3)) if also else (None, None))
    shifted = rng.choice([n for n in numbers if n[1] == "full"])[0]
    rows = rng.randint(200, 1000) * 1000
    return dict(name=f"random {seed}", seed=seed, rows=rows, numbers=numbers, texts=texts, shifted=shifted,
                where=where, driver="1500m")


def wide_shape(seed):
    """A wide table drawn from `seed`, unlike the bench's other tables: 20-40 columns among integers of 3 to 10^6
    values (at least two of 10^4 values or more), numbers rounded to 0-3 decimals or at full precision, numbers
    90% 0.0, texts of 2-2,000 values drawn Zipf-like (value k about as often as 1/k), one number and one text
    with 7% nulls; 50,000 to 200,000 rows per side, a driver of 1 GB (Spark's default); the comparison moves one
    full-precision number by 1.0 where the text of fewest values holds its second value."""
    import random

    rng = random.Random(seed)
    columns = rng.randint(20, 40)
    texts = rng.randint(2, 5)
    kinds = ["int", "int", "many", "many", "rounded", "full", "full", "zero"]
    kinds += [rng.choice(["int", "many", "rounded", "full", "full", "zero"]) for _ in range(columns - texts - 8)]
    rng.shuffle(kinds)
    numbers = []
    for i, kind in enumerate(kinds):
        if kind == "int":
            numbers.append((f"i{i}", "int", rng.choice([3, 10, 50, 100, 1000])))
        elif kind == "many":
            numbers.append((f"i{i}", "int", rng.choice([10**4, 10**5, 10**6])))
        elif kind == "rounded":
            numbers.append((f"r{i}", "rounded", rng.randint(0, 3)))
        elif kind == "zero":
            numbers.append((f"z{i}", "zero", None))
        else:
            numbers.append((f"f{i}", "full", None))
    values = [2] + [int(round(10 ** rng.uniform(0.5, 3.3))) for _ in range(texts - 1)]
    rng.shuffle(values)
    texts = [(f"s{j}", v, chr(ord("a") + j)) for j, v in enumerate(values)]
    fewest = min(texts, key=lambda t: t[1])
    shifted = rng.choice([n for n in numbers if n[1] == "full"])[0]
    first = next(n for n, kind, _ in numbers if kind == "full")  # the label's
    nullable = [rng.choice([n for n in numbers if n[1] in ("full", "rounded") and n[0] not in (shifted, first)])[0],
                rng.choice(texts)[0]]
    rows = rng.randint(50, 200) * 1000
    return dict(name=f"wide {seed}", seed=seed, rows=rows, numbers=numbers, texts=texts, shifted=shifted,
                where=(fewest[0], f"{fewest[2]}1", None, None), driver="1g", zipf=True, nulls=nullable)


def wide31_shape():
    """The wide table a user met: 100,000 + 100,000 rows of integers of 3, 10, 50, 1,000 and 10^6 values, ten
    numbers at full precision, five rounded to 0-3 decimals, two 90% 0.0, Zipf-like texts of 2, 12, 300 and
    2,000 values, a number and a text with 7% nulls, a driver of 1 GB."""
    numbers = [(f"i{v}", "int", v) for v in (3, 10, 50, 1000, 10**6)]
    numbers += [(f"f{i}", "full", None) for i in range(10)]
    numbers += [(f"r{i}", "rounded", i % 4) for i in range(5)] + [("z0", "zero", None), ("z1", "zero", None)]
    texts = [("s2", 2, "a"), ("s12", 12, "b"), ("s300", 300, "c"), ("s2000", 2000, "d")]
    return dict(name="wide31", seed=31, rows=int(os.environ.get("QL_BENCH_ROWS", 100_000)), numbers=numbers,
                texts=texts, shifted="f3", where=("s2", "a1", None, None), driver="1g", zipf=True,
                nulls=["f5", "s300"])


def ints_shape():
    """Integers of many values: 150,000 + 150,000 rows of integers of 3, 10, 100, 10^4 and 10^6 values (the
    10^4 one with 7% nulls), two numbers at full precision, one 90% 0.0 and a text of 5 values, a driver of 1 GB."""
    numbers = [(f"i{v}", "int", v) for v in (3, 10, 100, 10**4, 10**6)]
    numbers += [("f0", "full", None), ("f1", "full", None), ("z0", "zero", None)]
    return dict(name="ints", seed=37, rows=int(os.environ.get("QL_BENCH_ROWS", 150_000)), numbers=numbers,
                texts=[("s5", 5, None)], shifted="f1", where=("s5", "b", "i10", 3), driver="1g", nulls=["i10000"])


def gaps_shape():
    """Rounded numbers, an integer of 1,000 values, a text of 50 values, a number and a text with gaps: 200,000 +
    200,000 rows, a driver of 1 GB."""
    numbers = [("i1000", "int", 1000), ("r0", "rounded", 1), ("r1", "rounded", 2), ("r2", "rounded", 0),
               ("f0", "full", None), ("f1", "full", None)]
    texts = [("s50", 50, "a"), ("s7", 7, None)]
    return dict(name="gaps", seed=48, rows=int(os.environ.get("QL_BENCH_ROWS", 200_000)), numbers=numbers,
                texts=texts, shifted="f1", where=("s7", "b", None, None), driver="1g", zipf=True, nulls=["r1", "s50"])


def shape_text(shape):
    """The table's shape in one line."""
    parts = []
    for name, kind, arg in shape["numbers"]:
        parts.append(f"{name} " + {"int": f"int of {arg}", "rounded": f"{arg} decimals", "full": "full",
                                   "zero": "90% zero"}[kind])
    parts += [f"{name} text of {values}" for name, values, _ in shape["texts"]]
    if shape.get("nulls"):
        parts.append(f"7% nulls in {' and '.join(shape['nulls'])}")
    text, value, integer, below = shape["where"]
    where = f"{text} == {value!r}" + (f" and {integer} < {below}" if integer else "")
    return f"{shape['rows']} + {shape['rows']} rows: " + ", ".join(parts) + f"; {shape['shifted']} + 1.0 where {where}"


def shape_frames(spark, shape):
    """The shape's two frames, made inside Spark, each in two partitions and cached: the numbers, the texts, a 0/1
    label `t` (the first full-precision number plus noise above 0) and a 0/1 prediction `pred` (wrong in a tenth
    of the rows, in half of those where the first text holds its third value)."""
    from pyspark.sql import functions as F

    rows = shape["rows"]

    def frame(seed, shifted):
        cols = []
        for k, (name, kind, arg) in enumerate(shape["numbers"]):
            if kind == "int":
                # squared uniforms: small values hold more rows than large ones, every value many ties
                cols.append((F.rand(seed + k) * F.rand(seed + 100 + k) * arg).cast("int").alias(name))
            elif kind == "rounded":
                cols.append(F.round(F.randn(seed + k), arg).alias(name))
            elif kind == "zero":
                cols.append(F.when(F.rand(seed + 100 + k) < 0.9, F.lit(0.0)).otherwise(F.randn(seed + k)).alias(name))
            else:
                cols.append(F.randn(seed + k).alias(name))
        for j, (name, values, prefix) in enumerate(shape["texts"]):
            if shape.get("zipf"):  # log-uniform codes: value k about as often as 1/(k + 1)
                code = F.least(F.floor(F.pow(F.lit(float(values)), F.rand(seed + 50 + j))) - 1, F.lit(values - 1))
                code = code.cast("int")
            else:
                code = (F.rand(seed + 50 + j) * values).cast("int")
            if prefix is None:  # letters from "a"
                text = F.char(code + 97)
            else:
                text = F.concat(F.lit(prefix), code.cast("string"))
            cols.append(text.alias(name))
        f = spark.range(0, rows, 1, 2).select(*cols)
        for k, name in enumerate(shape.get("nulls", ())):
            f = f.withColumn(name, F.when(F.rand(seed + 200 + k) < 0.07, F.lit(None)).otherwise(F.col(name)))
        if shifted:
            text, value, integer, below = shape["where"]
            where = F.col(text) == value
            if integer:
                where = where & (F.col(integer) < below)
            target = shape["shifted"]
            f = f.withColumn(target, F.when(where, F.col(target) + 1.0).otherwise(F.col(target)))
        first = next(n for n, kind, _ in shape["numbers"] if kind == "full")
        f = f.withColumn("t", (F.col(first) + F.randn(seed + 90) > 0).cast("int"))
        third = shape["texts"][0]
        odd = (F.lit("c") if third[2] is None else F.lit(f"{third[2]}2"))
        wrong = F.rand(seed + 91) < F.when(F.col(third[0]) == odd, 0.5).otherwise(0.1)
        f = f.withColumn("pred", F.when(wrong, 1 - F.col("t")).otherwise(F.col("t")))
        f = f.persist()
        f.count()
        return f

    return frame(shape["seed"] * 1000 + 1, False), frame(shape["seed"] * 1000 + 501, True)


def shape_forest(shape, frame):
    """The forest's seconds (20 trees of depth 5) fit and transformed on `frame`: the numbers and a number per text
    (its hash modulo 1,000, as the forest takes numbers)."""
    from pyspark.ml.classification import RandomForestClassifier
    from pyspark.ml.feature import VectorAssembler
    from pyspark.sql import functions as F

    start = time.perf_counter()
    numbers = [name for name, _, _ in shape["numbers"]]
    coded = frame.fillna(0.0, subset=[n for n in shape.get("nulls", ()) if n in numbers])
    for name, _, _ in shape["texts"]:
        coded = coded.withColumn(f"{name}_code", F.hash(F.col(name)) % 1000)
    assembled = VectorAssembler(inputCols=numbers + [f"{n}_code" for n, _, _ in shape["texts"]],
                                outputCol="features").transform(coded)
    model = RandomForestClassifier(numTrees=20, maxDepth=5, labelCol="t", seed=1).fit(assembled)
    model.transform(assembled).select("prediction").agg({"prediction": "sum"}).collect()
    return time.perf_counter() - start


def query_kind(plan):
    """A search query's kind by its physical plan: a drift depth's tables or histogram counts, a depth's split
    statistics, or another."""
    from codegen_sizes import plan_kind

    kind = plan_kind(plan)
    if kind == "other" and "__quor_split_node" in (plan or ""):
        return "split statistics"
    return kind


def jobs_by_kind(spark, after):
    """Per kind of query (query_kind) of the SQL executions whose id is above `after`: queries, Spark jobs and
    executor seconds."""
    run, convert = stage_run_ms(spark)
    out = {}
    for e in sql_executions(spark):
        if e.executionId() <= after:
            continue
        kind = query_kind(e.physicalPlanDescription())
        queries, jobs, seconds = out.get(kind, (0, 0, 0.0))
        out[kind] = (queries + 1, jobs + e.jobs().size(),
                     seconds + sum(run.get(int(s), 0) for s in convert.asJava(e.stages())) / 1000)
    return out


DEPTH_METHODS = ("_split_statistics", "_split_tables", "_drift_tables", "_drift_histograms")


def count_by_depth(spark):
    """Has every Spark job a depth query of the trees starts carry a description of its method and depth (the
    most clauses of its conditions), for `jobs_by_depth`; the dataset methods are wrapped, not changed."""
    import functools

    from quor_lumbrel.spark.datasets.base_spark_dataset import BaseSparkDatasetMixin

    sc = spark.sparkContext
    calls = {}
    for name in DEPTH_METHODS:
        method = getattr(BaseSparkDatasetMixin, name)

        def wrapped(self, frame, *args, _method=method, _name=name, **kwargs):
            conditions = args[1] if _name in ("_drift_tables", "_drift_histograms") else args[0]
            depth = max((str(c).count(" and ") + 1 if c else 0 for c in conditions), default=0)
            label = f"{_name} depth {depth}"
            if _name == "_drift_tables" and os.environ.get("QL_BENCH_BY_SCORE"):
                # the score too: its kind (a number taken per row, a text per value) is in its name
                label += f" score {args[4]}"
            calls[label] = calls.get(label, 0) + 1
            before = sc.getLocalProperty("spark.job.description")
            sc.setLocalProperty("spark.job.description", label)
            try:
                return _method(self, frame, *args, **kwargs)
            except Exception:
                print(f"failed in {label}", flush=True)
                raise
            finally:
                sc.setLocalProperty("spark.job.description", before)

        setattr(BaseSparkDatasetMixin, name, functools.wraps(method)(wrapped))
    return calls


def jobs_by_depth(spark, group, calls):
    """Per description (a depth query's method and depth, or none: the rest) the calls, the group's jobs and their
    stages' executor seconds."""
    run, convert = stage_run_ms(spark)
    jvm, sc = spark._jvm, spark.sparkContext._jsc.sc()
    ids = set(spark.sparkContext.statusTracker().getJobIdsForGroup(group))
    out = {}
    for job in convert.asJava(sc.statusStore().jobsList(jvm.java.util.ArrayList())):
        if job.jobId() not in ids:
            continue
        d = job.description()
        # the group's own description (run_counted's) on a job no depth query started
        label = d.get() if d.isDefined() and d.get() != group else "the rest (roots' tests, counts)"
        jobs, spent = out.get(label, (0, 0.0))
        out[label] = (jobs + 1, spent + sum(run.get(int(s), 0) for s in convert.asJava(job.stageIds())) / 1000)
    return {k: (calls.get(k, 0),) + v for k, v in out.items()}


class HeapWatch:
    """The driver JVM's heap while a search runs: the largest sum of its pools' peaks (what the heap held,
    garbage not yet collected included) and the most its old generation held after a collection (what stayed
    live), polled every second from a thread of its own."""

    def __init__(self, spark):
        import threading

        self.pools = [p for p in spark._jvm.java.lang.management.ManagementFactory.getMemoryPoolMXBeans()
                      if str(p.getType()) == "Heap memory"]
        for pool in self.pools:
            pool.resetPeakUsage()
        self.live = 0.0
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.poll, daemon=True)
        self.thread.start()

    def poll(self):
        while not self.done.wait(1.0):
            try:
                for pool in self.pools:
                    after = pool.getCollectionUsage()
                    if after is not None and "Old" in pool.getName():
                        self.live = max(self.live, after.getUsed() / 2**20)
            except Exception:  # the JVM gone (an out-of-memory error ends it)
                return

    def stop(self):
        """(peak MB, peak live MB after a collection)."""
        self.done.set()
        self.thread.join()
        return sum(p.getPeakUsage().getUsed() for p in self.pools) / 2**20, self.live


def shape_search(shape, name, by_depth=False):
    """One search on the shape's table, the first of a new session (local[2], the shape's driver), beside the forest
    fit and transformed on the base frame in the same session; one line of figures."""
    from dump_spark_rca_scans import run_counted
    from pyspark.sql import SparkSession
    from quor_lumbrel.core import projects
    from quor_lumbrel.core.db.models import session as session_module
    from quor_lumbrel.spark.datasets import SimpleSparkDatasetBuilder

    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    os.environ.setdefault("SPARK_LOCAL_IP", "127.0.0.1")
    session_module._dsn = f"sqlite:///{tempfile.mkdtemp()}/library.db"
    builder = SparkSession.builder.master("local[2]").appName(f"bench-spark-rca-{shape['name'].replace(' ', '-')}")
    # with QL_BENCH_UI=default the session keeps what a user's does (Spark's default 1,000 jobs, stages and
    # queries of its UI, whose plans and metrics take part of the driver's heap), and the jobs per kind of query
    # are not reported
    users = os.environ.get("QL_BENCH_UI") == "default"
    driver = os.environ.get("QL_BENCH_DRIVER", shape["driver"])
    for key, value in dict({} if users else SIX["settings"], **{"spark.driver.memory": driver,
                                                              "spark.ui.showConsoleProgress": "false"}).items():
        builder = builder.config(key, value)
    spark = builder.getOrCreate()
    spark.sparkContext.setLogLevel(os.environ.get("QL_BENCH_LOG", "ERROR"))
    base, later = shape_frames(spark, shape)
    forest = shape_forest(shape, base)
    calls = count_by_depth(spark) if by_depth else None
    cats = [n for n, _, _ in shape["texts"]]
    snap = projects.open("bench-spark-rca-shape").snapshots.create(
        name="shape", model=None,
        dataset=SimpleSparkDatasetBuilder.dataset(base, label="t", prediction="pred", cat_col=cats, name="a"),
        comparison_dataset=SimpleSparkDatasetBuilder.dataset(later, label="t", prediction="pred", cat_col=cats,
                                                             name="b"))
    searches = {"drift": lambda: snap.scan_drift_metrics_rca(), "accuracy": lambda: snap.scan_accuracy_metrics_rca()}
    since = last_execution(spark)
    load = os.getloadavg()[0]
    watch = HeapWatch(spark)
    (segments, issues, _), seconds, jobs = run_counted(spark, searches[name], f"shape-{name}")
    heap, live = watch.stop()
    now, peak = rss_mb()
    # the forest again after the search: on a shared machine the load moves while the search runs
    again = shape_forest(shape, base)
    named = sorted(set(issues.feature) if name == "drift" else set(issues.metric.map(lambda m: m.__name__)))
    print(f"{shape['name']:>10}  {name:8}  search {seconds:7.1f} s  forest {forest:5.1f} s and {again:5.1f} s after  "
          f"{seconds / ((forest + again) / 2):5.1f}x their mean  "
          f"{jobs:5} jobs  {len(segments)} segments ({jobs / max(len(segments), 1):.2f} jobs each)  "
          f"{len(issues)} issues {named}  {failures(spark, f'shape-{name}')} failed tasks  "
          f"driver {now:.0f} MB (peak {peak:.0f} MB), heap peak {heap:.0f} MB ({live:.0f} MB live)  load {load:.1f}-{os.getloadavg()[0]:.1f}", flush=True)
    for kind, (queries, kind_jobs, spent) in sorted(({} if users else jobs_by_kind(spark, since)).items()):
        print(f"{'':>10}  {name:8}  {kind}: {queries} queries, {kind_jobs} jobs, {spent:.1f} executor s", flush=True)
    if by_depth:
        for label, (called, depth_jobs, spent) in sorted(jobs_by_depth(spark, f"shape-{name}", calls).items()):
            print(f"{'':>10}  {name:8}  {label}: {called} calls, {depth_jobs} jobs, {spent:.1f} executor s", flush=True)
    spark.stop()


def shape_case(shape, searches, by_depth=False):
    """Each search in a process of its own (the first search of a new session, as a user runs it); with
    `by_depth`, its jobs per depth query's method and depth too (the dataset's depth methods wrapped to label
    their jobs)."""
    import subprocess

    print(shape_text(shape), flush=True)
    for name in searches:
        subprocess.run([sys.executable, __file__, "shape-one", shape["name"], name] + (["by-depth"] if by_depth else []),
                       check=True)


def shape_named(name):
    """The shape of `third`, `random SEED` or `wide SEED`, the last with ROWS in the environment's
    QL_BENCH_ROWS if set."""
    if name == "third":
        return third_shape()
    if name == "wide31":
        return wide31_shape()
    if name == "ints":
        return ints_shape()
    if name == "gaps":
        return gaps_shape()
    kind, seed = name.split()
    if kind == "wide":
        shape = wide_shape(int(seed))
        return dict(shape, rows=int(os.environ.get("QL_BENCH_ROWS", shape["rows"])))
    return random_shape(int(seed))


def main():
    warnings.simplefilter("ignore")
    if len(sys.argv) > 1 and sys.argv[1] == "users":
        cluster = len(sys.argv) > 2 and sys.argv[2] == "cluster"
        rows = next((int(a) for a in sys.argv[2:] if a.isdigit()), None)
        return users(cluster, rows)
    if len(sys.argv) > 1 and sys.argv[1] == "wide":
        return wide(len(sys.argv) > 2 and sys.argv[2] == "cluster")
    if len(sys.argv) > 1 and sys.argv[1] == "default":
        return default_case(int(sys.argv[2]) if len(sys.argv) > 2 else 200_000, "nocheck" not in sys.argv)
    if len(sys.argv) > 1 and sys.argv[1] == "six":
        rows = int(sys.argv[2]) if len(sys.argv) > 2 else 200_000
        return six_case(rows, sys.argv[3].split(",") if len(sys.argv) > 3 else ("drift", "accuracy"))
    if len(sys.argv) > 1 and sys.argv[1] == "shape-one":
        return shape_search(shape_named(sys.argv[2]), sys.argv[3], "by-depth" in sys.argv[4:])
    if len(sys.argv) > 1 and sys.argv[1] in ("third", "random", "wide-random"):
        rest = sys.argv[2:]
        kind = {"random": "random", "wide-random": "wide"}.get(sys.argv[1])
        names = ["third"] if kind is None else [n if n in ("wide31", "ints", "gaps") else f"{kind} {n}" for n in rest.pop(0).split(",")]
        by_depth = "by-depth" in rest
        rest = [a for a in rest if a != "by-depth"]
        searches = rest[0].split(",") if rest else ("drift", "accuracy")
        for name in names:
            shape_case(shape_named(name), searches, by_depth)
        return
    if len(sys.argv) > 1 and sys.argv[1] == "local":
        return local_case(int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000)
    sizes = [int(s) for s in (sys.argv[1] if len(sys.argv) > 1 else "1000000,4000000").split(",")]
    searches = (sys.argv[2] if len(sys.argv) > 2 else "accuracy,bias").split(",")
    executor_mb = int(sys.argv[3]) if len(sys.argv) > 3 else 1500
    parquet = len(sys.argv) > 4 and sys.argv[4] == "parquet"
    from deployments import Cluster, app_settings, java_missing
    from dump_spark_rca_scans import run_counted

    if java_missing():
        sys.exit(java_missing())
    from quor_lumbrel.core.db.models import session as session_module

    session_module._dsn = f"sqlite:///{tempfile.mkdtemp()}/library.db"
    folder = Path(tempfile.mkdtemp())
    cluster = Cluster(folder, workers=2, worker_memory=f"{max(2048, executor_mb + 512)}m")
    try:
        from pyspark.sql import SparkSession

        builder = SparkSession.builder.master(cluster.url).appName("bench-spark-rca")
        settings = app_settings()
        settings.update({"spark.executor.memory": f"{executor_mb}m", "spark.driver.memory": "1g",
                         # every stage and query of a search kept, for its executor seconds
                         "spark.ui.retainedStages": "100000", "spark.ui.retainedJobs": "100000",
                         "spark.sql.ui.retainedExecutions": "100000"})
        for key, value in settings.items():
            builder = builder.config(key, value)
        spark = builder.getOrCreate()
        spark.sparkContext.setLogLevel("ERROR")
        from quor_lumbrel.core import projects

        project = projects.open("bench-spark-rca")
        check_oracle(spark, project, searches)
        first = {}

        def stored(table, name):
            if not parquet or table is None:
                return table
            path = str(folder / f"{name}.parquet")
            table.write.mode("overwrite").parquet(path)
            table.unpersist()
            return spark.read.parquet(path)

        for rows in sizes:
            frame = stored(make_table(spark, rows), f"base-{rows}")
            later = stored(make_table(spark, rows, seed=50) if "drift" in searches else None, f"later-{rows}")
            frame.count()
            forest = forest_seconds(frame)
            print(f"{rows:>9} rows{' (Parquet)' if parquet else ''}  forest fit+transform {forest:7.1f} s", flush=True)
            snaps = snapshots(project, frame, later)
            for name in searches:
                before, since = executors(spark), last_execution(spark)
                _, seconds, jobs = run_counted(spark, lambda: search(snaps, name), f"{name}-{rows}")
                lost = len(before - executors(spark))
                first.setdefault(name, seconds)
                now, peak = rss_mb()
                print(f"{rows:>9} rows  {name:8} {seconds:7.1f} s  {seconds / forest:5.2f}x the forest  "
                      f"{seconds / first[name]:5.2f}x the first size  {jobs:5} Spark jobs  "
                      f"driver {now:6.0f} MB (peak {peak:6.0f} MB)  "
                      f"{failures(spark, f'{name}-{rows}')} failed tasks, {lost} executors lost", flush=True)
                spent = executor_seconds(spark, since)
                print(f"{rows:>9} rows  {name:8} executor seconds: " +
                      ", ".join(f"{kind} {value:.1f}" for kind, value in spent.items()), flush=True)
            frame.unpersist()
        spark.stop()
    finally:
        cluster.stop()


if __name__ == "__main__":
    main()
