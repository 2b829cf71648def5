"""The Spark road of a library user, end to end, against one deployment.

Run as `python spark_road.py WHERE OUT`: WHERE is a standalone master
(spark://host:port) or a Spark Connect server (sc://host:port). It builds
Spark datasets, opens a project, takes a snapshot with a scikit-learn model
(scored by predictions_from_sklearn in the executors' Python) and one with a
precalculated model, runs the drift, accuracy, bias and data-quality scans,
reads the stored results back and writes what it saw as JSON to OUT."""
import json
import math
import sys
import uuid

import numpy as np
import pandas as pd
from pyspark.sql import SparkSession

sys.path.insert(0, __file__.rsplit("/", 1)[0])
from deployments import app_settings  # noqa: E402

where, out = sys.argv[1], sys.argv[2]
if where.startswith("sc://"):
    spark = SparkSession.builder.remote(where).getOrCreate()
else:
    builder = SparkSession.builder.master(where).appName("quor-lumbrel-road")
    for key, value in app_settings().items():
        builder = builder.config(key, value)
    spark = builder.getOrCreate()
    spark.sparkContext.setLogLevel("ERROR")

from quor_lumbrel.core import projects  # noqa: E402
from quor_lumbrel.core.biasparams import BiasParams  # noqa: E402
from quor_lumbrel.core.metrics.bias.metrics import individual_fairness  # noqa: E402
from quor_lumbrel.core.models import Model  # noqa: E402
import quor_lumbrel.spark.metrics.bias.metrics as spark_bias  # noqa: E402
from quor_lumbrel.spark.calculation_handlers import spark_histogram_handler, spark_ks_2samp  # noqa: E402
from quor_lumbrel.spark.datasets import BiasSparkDatasetBuilder, SimpleSparkDatasetBuilder  # noqa: E402
from quor_lumbrel.spark.models import SparkPrecalculatedModel  # noqa: E402
from sklearn.linear_model import LogisticRegression  # noqa: E402

report = {"frame_class": None, "scans": {}, "stored": {}}

rng = np.random.default_rng(11)
n = 240
pdf = pd.DataFrame({"sepal.length": rng.normal(5, 1, n), "b": rng.normal(0, 1, n),
                    "c": rng.integers(0, 3, n), "sex": rng.choice(["M", "F"], n)})
pdf["y"] = ((pdf["sepal.length"] - 5 + pdf["b"]) > 0).astype(int)
moved = pdf.assign(**{"sepal.length": pdf["sepal.length"] * 2 + 3})
features = ["sepal.length", "b", "c"]
lr = LogisticRegression().fit(pdf[features], pdf["y"])

# Four partitions: the rows are spread over both workers' executors.
base_frame = spark.createDataFrame(pdf).repartition(4)
later_frame = spark.createDataFrame(moved).repartition(4)
report["frame_class"] = f"{type(base_frame).__module__}.{type(base_frame).__qualname__}"

base = SimpleSparkDatasetBuilder.dataset(base_frame.drop("sex"), label="y", name="base")
later = SimpleSparkDatasetBuilder.dataset(later_frame.drop("sex"), label="y", name="later")
report["datasets"] = {
    "rows": base.number_of_samples,
    "checksum_length": len(base.overall_checksum),
    "filtered_differ": base.filter("b > 0").overall_checksum != base.filter("b <= 0").overall_checksum,
    "profile": [(p.feature, p.missing_values) for p in base.generate_data_profile().feature_profiles],
    "histogram_counts": sum(base.histogram("sepal.length")[1]),
    "categories": list(base.get_feature_categories("c")),
}
report["handlers"] = {
    "ks_same": spark_ks_2samp(base.feature("b"), base.feature("b"))[1],
    "ks_moved": spark_ks_2samp(base.feature("sepal.length"), later.feature("sepal.length"))[1],
    "shares": [sum(s) for s in spark_histogram_handler(base.feature("b"), later.feature("b"))],
}

project = projects.open("road-" + uuid.uuid4().hex[:8])

# A scikit-learn model, scored inside Spark by the executors' Python.
sklearn_snapshot = project.snapshots.create(name="sklearn", dataset=base, comparison_dataset=later,
                                            model=Model(model_fitted=lr))
_, issues, _ = sklearn_snapshot.scan_drift_metrics()
report["scans"]["drift"] = sorted(set(issues.feature))
_, issues, _ = sklearn_snapshot.scan_accuracy_metrics(thresholds={"accuracy": (1.5, 2.0)})
report["scans"]["accuracy"] = [float(v) for v in issues.metric_value]
_, issues, _ = sklearn_snapshot.scan_data_issues()
report["scans"]["data_issues"] = sorted(set(issues["feature"]))

# A precalculated model: its predictions are a column of a Spark frame.
scored = base_frame.drop("sex").withColumn("pr", (base_frame["b"] > 0).cast("long"))
precalculated = SparkPrecalculatedModel(scored.drop("y"), "pr")
precalculated_snapshot = project.snapshots.create(name="precalculated", dataset=base, model=precalculated)
_, issues, _ = precalculated_snapshot.scan_accuracy_metrics(thresholds={"accuracy": (1.5, 2.0)})
report["scans"]["precalculated_accuracy"] = [float(v) for v in issues.metric_value]

# Bias: a protected column, a prediction column, the bias metric scan.
bp = BiasParams(protected="sex", privileged=["M"], unprivileged=["F"], positive_outcome_label=1,
                negative_outcome_label=0)
biased_frame = base_frame.withColumn("pred", ((base_frame["sex"] == "M") & (base_frame["y"] == 1)).cast("long"))
biased = BiasSparkDatasetBuilder.dataset(biased_frame, label="y", prediction="pred", bias_params=bp, name="biased")
bias_snapshot = project.snapshots.create(name="bias", dataset=biased, model=None, bias_params=bp)
_, issues, _ = bias_snapshot.scan_bias_metrics(thresholds={"demographic_parity": (-0.05, 0.05)},
                                               metric_filter=["demographic_parity", "equal_opportunity"])
report["scans"]["bias"] = sorted({getattr(m, "__name__", str(m)) for m in issues.metric})

# Duplicate rows: compared over a column of the feature frame, and over the default columns, which name
# the target that a Spark dataset keeps out of its feature frame.
duplicates_snapshot = project.snapshots.create(name="duplicates", dataset=base, model=None)
_, issues, _ = duplicates_snapshot.scan_duplicate_rows(features=["c"])
report["scans"]["duplicates"] = [int(v) for v in issues["value"]]
_, issues, _ = duplicates_snapshot.scan_duplicate_rows(features=["c", "y"])
report["scans"]["duplicates_with_target"] = [int(v) for v in issues["value"]]
report["scans"]["duplicates_with_target_pandas"] = [int(v) for v in pdf.groupby(["c", "y"]).size() if v > 1]

# A drift tree grown a depth at a time (psi over the Spark histogram) is the tree the per-candidate search
# grows (which it takes while its debug lines are written).
import logging  # noqa: E402
import quor_lumbrel.core.measures as measures  # noqa: E402
from quor_lumbrel.core.algorithms import QuorDriftDecisionTreeDataset  # noqa: E402


def drift_tree(by_candidate):
    tree = QuorDriftDecisionTreeDataset(base, later, "b", measure=measures.psi, threshold=1.0, min_samples=20,
                                        max_depth=2, split_on_features=["c"], breakpoints=None, is_categorical=False)
    counted = tree._depth_frame() is not None
    if by_candidate:
        tree.logger.setLevel(logging.DEBUG)
    tree.build_decision_tree()
    tree.logger.setLevel(logging.NOTSET)
    return counted, [(n.x_mask, n.number_of_samples, n.score) for n in tree.nodes]


(counted, by_depth), (_, by_candidate) = drift_tree(False), drift_tree(True)
report["drift_tree"] = [counted, len(by_depth), by_depth == by_candidate]

# Concept drift, counted in Spark, against the same rows on pandas; a scan without a Spark path is refused.
_, issues, _ = sklearn_snapshot.scan_concept_drift_metrics()
report["scans"]["concept_drift"] = sorted((r.feature, r.measure.__name__, r.measure_value) for r in issues.itertuples())
from quor_lumbrel.core.datasets import calculate_conditional_probs  # noqa: E402
from quor_lumbrel.core.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder  # noqa: E402
kinds = {"cat_col": list(base.categorical_features), "cont_col": list(base.continuous_features)}
pandas_pair = [SimpleDatasetBuilder.dataset(frame.drop(columns="sex"), label="y", name=name, **kinds)
               for name, frame in (("base", pdf), ("later", moved))]
on_spark = calculate_conditional_probs(base, later)
on_pandas = calculate_conditional_probs(*pandas_pair)
report["handlers"]["conditional_probs_gap"] = max(
    float(np.max(np.abs(a - b))) for f in on_pandas for a, b in zip(on_spark[f], on_pandas[f]))
try:
    sklearn_snapshot.scan_mixed_datatypes()
    report["scans"]["mixed_datatypes"] = None
except NotImplementedError as e:
    report["scans"]["mixed_datatypes"] = str(e)

# Individual fairness, with the neighbour queries on the driver and on the executors.
fair_frame = base_frame.select("`sepal.length`", "b", "y").withColumn("p", (base_frame["b"] > 0).cast("long"))
on_driver = individual_fairness(data=fair_frame, pred="p", label="y").value
spark_bias.DRIVER_NEIGHBOUR_ROWS = 0
on_executors = individual_fairness(data=fair_frame, pred="p", label="y").value
report["individual_fairness"] = [on_driver, on_executors]

# The stored results, read back through a fresh lookup of the project.
again = projects.open(project.name)
for name in ("sklearn", "precalculated", "bias", "duplicates"):
    snapshot = again.snapshots.get_by_name(name)
    report["stored"][name] = sorted((s.type, str(s.status), len(s.issues)) for s in snapshot.get_all_scans())

with open(out, "w") as f:
    json.dump(report, f, default=lambda v: None if isinstance(v, float) and math.isnan(v) else str(v))
spark.stop()
