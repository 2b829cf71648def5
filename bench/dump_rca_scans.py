"""Prints what the root-cause searches report on the root-cause benches' tables, so that two builds can be
compared line for line (a speed change must leave every segment, issue and aggregate as it was).

Run: PYTHONPATH=build/dev-build/dev python bench/dump_rca_scans.py > dump.txt
     PYTHONPATH=build/dev-build/dev python bench/dump_rca_scans.py texts 20000 > texts.txt  (texts_frame only)
     PYTHONPATH=build/dev-build/dev python bench/dump_rca_scans.py messy 2000 > messy.txt  (bench_rca_messy.py's
     tables only: the drift search with its defaults, and psi and Jensen-Shannon on x0 alone)

Tables (small copies of the benches' shapes, so the whole dump takes a few minutes):
  scans      bench_rca_scans.py's two frames (10 numeric features, 4 integer-coded categories, a 0/1 group),
             4,000 rows: the drift, target drift, concept, accuracy and bias searches (bias also with
             individual fairness, on 1,000 rows);
  drift      bench_rca_drift.py's frames (5 numeric features, 5 text categories of 6 values), 6,000 rows,
             through IdentifyFeatureDriftIssuesRCA bounded at depth 3;
  wide       bench_rca_wide.py's shape at 3,000 rows: 8 numeric features and two text categories of
             300 values drawn evenly, the comparison shifted in part of one category's values, with
             missing values in both kinds of column: the drift and accuracy searches;
  codes      bench_rca_codes.py's table at its 20,000 rows (8 numbers, text codes of 10, 500 and 5,000
             values, a group, the target moved inside one code): the drift and concept searches.

Every cell is written as text that does not depend on the process: floats by repr, sets sorted, callables
by name, row masks by their count and a checksum of their flags.
"""
import dataclasses
import hashlib
import json
import subprocess
import sys
import tempfile
import warnings

import numpy as np
import pandas as pd


def cell(v):
    if callable(v) and hasattr(v, "__name__"):
        return v.__name__
    if isinstance(v, (set, frozenset)):
        return "{" + ", ".join(sorted(cell(x) for x in v)) + "}"
    if isinstance(v, (list, tuple, np.ndarray)) and len(v) > 8 and all(isinstance(x, (bool, np.bool_)) for x in v[:8]):
        flags = np.asarray(v, bool)
        return f"mask[{int(flags.sum())}/{len(flags)} {hashlib.md5(flags.tobytes()).hexdigest()[:12]}]"
    if isinstance(v, (list, tuple)):
        return "(" + ", ".join(cell(x) for x in v) + ")"
    if isinstance(v, (float, np.floating)):
        return repr(float(v))
    return repr(v)


def as_frame(rows):
    if isinstance(rows, pd.DataFrame):
        return rows
    # a pipeline's own lists: records with named fields
    def fields(r):
        if dataclasses.is_dataclass(r):
            return {f.name: getattr(r, f.name) for f in dataclasses.fields(r)}
        return r._asdict() if hasattr(r, "_asdict") else dict(vars(r))

    return pd.DataFrame([fields(r) for r in rows])


def dump(title, frames):
    for part, f in zip(("segments", "issues", "aggregates"), frames):
        f = as_frame(f)
        print(f"== {title}: {part} {f.shape}")
        print("  " + " | ".join(map(str, f.columns)))
        for row in f.itertuples(index=False):
            print("  " + " | ".join(cell(v) for v in row))
    sys.stdout.flush()


def library(name):
    """A project of a library database of its own, in a temporary folder."""
    from quor_lumbrel.core.db.models import session as session_module

    session_module._dsn = f"sqlite:///{tempfile.mkdtemp()}/library.db"
    from quor_lumbrel.core import projects

    return projects.open(name)


def measure_oracle(name, xa, xb, categorical=False):
    """The drift measure `name` of two samples (present values) as SciPy and NumPy give it: ks_2samp's p-value
    (None for a category), psi and Jensen-Shannon on the histogram calculator's bins (a bin a category)."""
    import scipy.stats as ss
    from scipy.spatial.distance import jensenshannon

    xa, xb = np.asarray(xa), np.asarray(xb)
    if name == "kolmogorov_smirnov":
        return None if categorical else ss.ks_2samp(xa, xb).pvalue
    if categorical:
        cats = sorted(set(xa) | set(xb))
        ha = np.array([(xa == c).sum() for c in cats], float)
        hb = np.array([(xb == c).sum() for c in cats], float)
    else:
        both = np.r_[xa, xb]
        edges = np.linspace(both.min(), both.max(), max(10, round(1 + 3.322 * np.log10(len(both)))) + 1)
        ha, hb = np.histogram(xa, edges)[0].astype(float), np.histogram(xb, edges)[0].astype(float)
    pa, pb = ha / ha.sum(), hb / hb.sum()
    if name == "psi":
        pa, pb = np.where(pa == 0, 1e-4, pa), np.where(pb == 0, 1e-4, pb)
        return float(np.sum((pa - pb) * np.log(pa / pb)))
    return float(jensenshannon(ha, hb))


def checked_issues(segments, issues, base, later, categorical=()):
    """Checks every drift issue's value against measure_oracle on the rows of its segment (the business rule's
    query of each frame); the number of issues checked (a Kolmogorov-Smirnov issue of a category has none)."""
    rules = dict(zip(segments["name"], segments["business_rule"]))
    checked = 0
    for _, issue in issues.iterrows():
        rule, feature, name = rules[issue["segment"]], issue["feature"], issue["measure"].__name__
        a, b = [f if rule == "all" else f.query(rule) for f in (base, later)]
        want = measure_oracle(name, a[feature].dropna(), b[feature].dropna(), feature in categorical)
        if want is None:
            continue
        got = issue["measure_value"]
        assert abs(got - want) <= 1e-9 * max(1.0, abs(want)), (rule, feature, name, got, want)
        checked += 1
    return checked


def json_child(code):
    """Runs `code` in a fresh interpreter and returns the JSON of its last line."""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    if out.returncode:
        raise SystemExit(out.stderr)
    return json.loads(out.stdout.strip().splitlines()[-1])


def forest_seconds_on(x, y):
    """Seconds of a random forest's fit and predict on x, y: the searches' baseline."""
    import time

    from sklearn.ensemble import RandomForestClassifier

    start = time.perf_counter()
    RandomForestClassifier(n_estimators=100, n_jobs=-1, random_state=0).fit(x, y).predict(x)
    return time.perf_counter() - start


def scans_table(rows, seed=0):
    sys.argv = [sys.argv[0], str(rows)]
    import importlib

    import bench_rca_scans as b

    importlib.reload(b)
    rng = np.random.default_rng(seed)
    return b.frame(rng, False), b.frame(rng, True)


def wide_frame(rng, rows, values, shifted, gaps=True):
    cols = {f"n{i}": rng.normal(size=rows) for i in range(8)}
    names = np.array([f"v{k:04d}" for k in range(values)], dtype=object)
    for c in ("a", "b"):
        cols[c] = names[rng.integers(0, values, rows)]
    f = pd.DataFrame(cols)
    moved = f.a.isin(names[: values // 10])
    if shifted:
        f.loc[moved, "n0"] += 1.5
    f["t"] = ((f.n0 + 0.5 * f.n1 + rng.normal(size=rows)) > 0).astype(int)
    if shifted:
        f.loc[moved & (f.n2 > 0), "t"] = 1 - f.loc[moved & (f.n2 > 0), "t"]
    if gaps:
        f.loc[rng.random(rows) < 0.02, "n3"] = np.nan
        f.loc[rng.random(rows) < 0.02, "b"] = None
    return f


def texts_frame(rng, rows, shifted):
    """8 numeric features n0..n7 and text categories c10, c500 and c5000 of 10, 500 and 5,000 values drawn
    evenly, a 0/1 target t; in the comparison n0 moves by 1.5 in a tenth of c500's values, and c10's shares
    move where n1 > 0."""
    cols = {f"n{i}": rng.normal(size=rows) for i in range(8)}
    for values in (10, 500, 5000):
        names = np.array([f"w{k:04d}" for k in range(values)], dtype=object)
        cols[f"c{values}"] = names[rng.integers(0, values, rows)]
    f = pd.DataFrame(cols)
    if shifted:
        f.loc[f.c500.isin([f"w{k:04d}" for k in range(50)]), "n0"] += 1.5
        f.loc[(f.n1 > 0) & (rng.random(rows) < 0.3), "c10"] = "w0000"
    f["t"] = ((f.n0 + 0.5 * f.n1 + rng.normal(size=rows)) > 0).astype(int)
    return f


def dump_texts(rows):
    """The drift search with the default measures and with psi and Jensen-Shannon on texts_frame."""
    from quor_lumbrel.core.datasets import SimpleDatasetBuilder

    project = library("dump")
    rng = np.random.default_rng(11)
    make = lambda f: SimpleDatasetBuilder.dataset(features=f, label="t", cat_col=["c10", "c500", "c5000"],
                                                  register_creation=False)
    snap = project.snapshots.create(name="pair", model=None, dataset=make(texts_frame(rng, rows, False)),
                                    comparison_dataset=make(texts_frame(rng, rows, True)))
    dump(f"texts {rows} rows drift", snap.scan_drift_metrics_rca())
    dump(f"texts {rows} rows psi, jensen_shannon", snap.scan_drift_metrics_rca(drift_measures=["psi", "jensen_shannon"]))


def dump_messy(rows):
    """The drift search with its defaults on each of bench_rca_messy.py's tables, then psi and Jensen-Shannon
    on x0 alone (the number holding infinities) with segments of 50 rows."""
    sys.path.insert(0, __file__.rsplit("/", 1)[0])
    import bench_rca_messy as m

    for kind, snap in m.tables(library("dump"), rows, ["inf", "gaps", "texts", "numbers"]).items():
        dump(f"messy {kind} {rows} rows drift", snap.scan_drift_metrics_rca())
        for measure in ("psi", "jensen_shannon"):
            dump(f"messy {kind} {rows} rows {measure} x0",
                 snap.scan_drift_metrics_rca(drift_measures=[measure], minimum_segment_size=50, features=["x0"]))


def main():
    warnings.simplefilter("ignore")
    sys.path.insert(0, __file__.rsplit("/", 1)[0])
    project = library("dump")
    from quor_lumbrel.core.biasparams import BiasParams
    from quor_lumbrel.core.datasets import BiasDatasetBuilder, SimpleDatasetBuilder
    from quor_lumbrel.core.measures import jensen_shannon, kolmogorov_smirnov, psi
    from quor_lumbrel.core.models import DefaultRandomForestClassifier
    from quor_lumbrel.core.pipelines import IdentifyFeatureDriftIssuesRCA

    def pair(base, later, cats):
        return project.snapshots.create(
            name="pair", model=None,
            dataset=SimpleDatasetBuilder.dataset(features=base, label="t", cat_col=cats, register_creation=False),
            comparison_dataset=SimpleDatasetBuilder.dataset(features=later, label="t", cat_col=cats,
                                                            register_creation=False))

    def with_model(frame, cats):
        ds = SimpleDatasetBuilder.dataset(features=frame, label="t", cat_col=cats, register_creation=False)
        model = DefaultRandomForestClassifier()
        model.fit(ds.features_training, ds.target_training)
        return project.snapshots.create(name="model", dataset=ds, model=model)

    # the root-cause scans bench
    cats = [f"c{i}" for i in range(4)] + ["g"]
    base, later = scans_table(4000)
    snap = pair(base, later, cats)
    dump("scans drift", snap.scan_drift_metrics_rca())
    dump("scans target drift", snap.scan_target_drift_metrics_rca())
    dump("scans concept", snap.scan_concept_drift_metrics_rca())
    dump("scans accuracy", with_model(later, cats).scan_accuracy_metrics_rca())
    bp = BiasParams(protected="g", privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)
    for rows, metrics in ((4000, ["demographic_parity", "equal_odds_tpr", "equal_odds_tnr", "equal_opportunity",
                                  "individual_fairness_cf"]), (1000, None)):
        frame = base.iloc[:rows]
        ds = BiasDatasetBuilder.dataset(frame, label="t", bias_params=bp, cat_col=cats, register_creation=False)
        model = DefaultRandomForestClassifier()
        model.fit(ds.features_training, ds.target_training)
        biased = project.snapshots.create(name="bias", dataset=ds, model=model, bias_params=bp)
        dump(f"scans bias {rows} rows", biased.scan_bias_metrics_rca(metric_filter=metrics))

    # the drift search bench
    sys.argv = [sys.argv[0], "6000", "3"]
    import bench_rca_drift as d

    fb, fc = d.frame(False), d.frame(True)
    features = [f"n{i}" for i in range(5)] + [f"c{i}" for i in range(5)]
    p = IdentifyFeatureDriftIssuesRCA(base_dataset=d.dataset(fb), comparison_dataset=d.dataset(fc),
                                      drift_measures=[psi, jensen_shannon, kolmogorov_smirnov], features=features,
                                      threshold_lower=0.0, threshold_upper=0.2,
                                      threshold_lookup={"kolmogorov_smirnov": (0.2, 1.0)}, max_tree_depth=3)
    p.run()
    dump("drift pipeline", (p.get_segments(), p.get_issues_output(), p.get_aggregate_issues()))

    # many-valued text categories
    rng = np.random.default_rng(7)
    wb, wc = wide_frame(rng, 3000, 300, False), wide_frame(rng, 3000, 300, True)
    snap = pair(wb, wc, ["a", "b"])
    dump("wide drift", snap.scan_drift_metrics_rca(minimum_segment_size=60))
    dump("wide accuracy", with_model(wc, ["a", "b"]).scan_accuracy_metrics_rca(minimum_segment_size=60))

    # numbers beside text codes of thousands of values
    import bench_rca_codes as codes

    rng = np.random.default_rng(0)
    snap = codes.codes_pair(project, codes.codes_frame(rng, 20_000, False), codes.codes_frame(rng, 20_000, True))
    dump("codes drift", snap.scan_drift_metrics_rca())
    dump("codes concept", snap.scan_concept_drift_metrics_rca())


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "texts":
        warnings.simplefilter("ignore")
        dump_texts(int(sys.argv[2]))
    elif len(sys.argv) > 2 and sys.argv[1] == "messy":
        warnings.simplefilter("ignore")
        dump_messy(int(sys.argv[2]))
    else:
        main()
