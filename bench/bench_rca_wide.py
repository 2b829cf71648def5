"""Root-cause searches on a table with two many-valued text categories, against a random forest fit and
predict on the same rows, measured in the same run; then the same searches on 8x the rows.

Run: PYTHONPATH=build/dev-build/dev python bench/bench_rca_wide.py [rows] [large_rows] [values] [scans]
(defaults 20,000, 160,000 and 4,000; scans "drift,accuracy"; a large_rows of 0 skips the large table)

Data (dump_rca_scans.wide_frame): 8 numeric features and two text categories `a` and `b` of `values`
values drawn evenly (about 5 rows a value at 20,000 rows), a 0/1 target; the comparison frame moves
one numeric feature, and turns the target round, in a tenth of `a`'s values.

Scans, snapshot methods with their defaults (minimum segment 2 % of the rows), each in a child process
that reports its time and its peak resident memory (`resource.getrusage`):
  drift       `scan_drift_metrics_rca` of the base against the comparison frame;
  accuracy    `scan_accuracy_metrics_rca` of the comparison frame with the library's random forest
              preset, fitted before the timing starts.
Baseline: scikit-learn's RandomForestClassifier(100 trees, all cores) fitted on the base frame's
numeric features and predicting them, timed just before each scan.

Oracle: every issue of the 20,000-row drift scan is checked against the measure on the segment's rows,
`DataFrame.query(business_rule)` of each frame and the measure on those values, computed with SciPy
(`ks_2samp`) and NumPy (psi and Jensen-Shannon on the histogram calculator's bins); every issue of the
20,000-row accuracy scan against the metric on the query's rows of the validation part, the model's
predictions there scored with scikit-learn (`accuracy_score`, and `recall_score` of the positive or the
negative label for the true positive and true negative rates).
"""
import os
import sys

import numpy as np

from dump_rca_scans import forest_seconds_on, json_child

HERE = os.path.dirname(os.path.abspath(__file__))
ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 20_000
LARGE = int(sys.argv[2]) if len(sys.argv) > 2 else 160_000
VALUES = int(sys.argv[3]) if len(sys.argv) > 3 else 4_000
SCANS = sys.argv[4].split(",") if len(sys.argv) > 4 else ["drift", "accuracy"]

CHILD = r"""
import json, resource, sys, tempfile, time, warnings
import numpy as np
warnings.simplefilter("ignore")
sys.path.insert(0, {here!r})
from dump_rca_scans import wide_frame
from quor_lumbrel.core.db.models import session as s
s._dsn = f"sqlite:///{{tempfile.mkdtemp()}}/library.db"
from quor_lumbrel.core import projects
from quor_lumbrel.core.datasets import SimpleDatasetBuilder
from quor_lumbrel.core.models import DefaultRandomForestClassifier
rows, values, scan, oracle = {rows}, {values}, {scan!r}, {oracle}
rng = np.random.default_rng(7)
base, later = wide_frame(rng, rows, values, False, False), wide_frame(rng, rows, values, True, False)
make = lambda f: SimpleDatasetBuilder.dataset(features=f, label="t", cat_col=["a", "b"], register_creation=False)
project = projects.open("bench")
if scan == "drift":
    snap = project.snapshots.create(name="pair", model=None, dataset=make(base), comparison_dataset=make(later))
    run = snap.scan_drift_metrics_rca
else:
    ds = make(later)
    model = DefaultRandomForestClassifier()
    model.fit(ds.features_training, ds.target_training)
    snap = project.snapshots.create(name="model", dataset=ds, model=model)
    run = snap.scan_accuracy_metrics_rca
start = time.perf_counter()
segments, issues, aggregates = run()
seconds = time.perf_counter() - start
checked = 0
if oracle and scan != "drift":
    from sklearn.metrics import accuracy_score, recall_score
    rules = dict(zip(segments["name"], segments["business_rule"]))
    x = ds.features_validation.reset_index(drop=True)
    y, pred = np.asarray(ds.target_validation), np.asarray(model.predict(ds.features_validation)).ravel()
    for _, issue in issues.iterrows():
        rule, name = rules[issue["segment"]], issue["metric"].__name__
        at = np.arange(len(x)) if rule == "all" else x.query(rule).index.to_numpy()
        ys, ps = y[at], pred[at]
        if name == "accuracy":
            want = accuracy_score(ys, ps)
        else:
            label = 1 if name == "true_pos_rate" else 0
            want = recall_score(ys, ps, pos_label=label) if (ys == label).any() else float("nan")
        got = issue["metric_value"]
        assert (got != got and want != want) or abs(got - want) <= 1e-12, (rule, name, got, want)
        checked += 1
elif oracle:
    from dump_rca_scans import checked_issues
    checked = checked_issues(segments, issues, base, later, ("a", "b"))
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
print(json.dumps(dict(seconds=seconds, peak_mb=peak, segments=len(segments), issues=len(issues), checked=checked)))
"""


def child(rows, scan, oracle=False):
    return json_child(CHILD.format(here=HERE, rows=rows, values=VALUES, scan=scan, oracle=oracle))


def forest_seconds(rows):
    sys.path.insert(0, HERE)
    from dump_rca_scans import wide_frame

    f = wide_frame(np.random.default_rng(7), rows, VALUES, False, False)
    return forest_seconds_on(f[[f"n{i}" for i in range(8)]].to_numpy(), f.t.to_numpy())


def main():
    print(f"{ROWS} and {LARGE} rows, two text categories of {VALUES} values, {os.cpu_count()} cores")
    for scan in SCANS:
        base = forest_seconds(ROWS)
        small = child(ROWS, scan, oracle=True)
        load = os.getloadavg()[0]
        print(f"{scan:9s} {ROWS:>7} rows: {small['seconds']:7.2f} s, forest {base:5.2f} s, "
              f"{small['seconds'] / base:5.1f}x  peak {small['peak_mb']:.0f} MB  segments/issues "
              f"{small['segments']}/{small['issues']}  oracle-checked issues {small['checked']}  load {load:.1f}",
              flush=True)
        if LARGE:
            large = child(LARGE, scan)
            load = os.getloadavg()[0]
            print(f"{scan:9s} {LARGE:>7} rows: {large['seconds']:7.2f} s, {large['seconds'] / small['seconds']:5.1f}x "
                  f"the {ROWS}-row search  peak {large['peak_mb']:.0f} MB  segments/issues "
                  f"{large['segments']}/{large['issues']}  load {load:.1f}", flush=True)


if __name__ == "__main__":
    main()
