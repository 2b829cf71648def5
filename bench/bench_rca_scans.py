"""Root-cause scans of a snapshot against a random forest fit and predict on the same data, measured in the same run.

Run: PYTHONPATH=build/dev-build/dev python bench/bench_rca_scans.py [rows] [rounds] [scan,scan,...]
(the last argument picks scans by name, e.g. "drift,drift without kolmogorov_smirnov"; all by default)

Data: two frames of `rows` rows (default 20,000) x 15 features: 10 numeric, 4 integer-coded
categories with 5 values and a 0/1 group `g`, and a 0/1 target that depends on two numeric
features and on the group inside one category. The comparison frame is shifted in one
category: a numeric feature moves and the target turns round there.

Scans (snapshot methods with their defaults, in a SQLite library in a temporary folder):
  bias        `scan_bias_metrics_rca` on the base frame as a bias dataset (protected `g`),
              with the library's random forest preset, fitted before the round;
  concept     `scan_concept_drift_metrics_rca` on the two frames;
  drift       `scan_drift_metrics_rca` on the two frames.
Baseline: scikit-learn's RandomForestClassifier with the library's preset parameters
(100 trees, all cores) fitted on the base frame's features and predicting them, timed
just before each scan, so every ratio compares two figures taken under the same load.

Each scan also runs without the part whose cost the results themselves fix, so the
rest can be read off: the bias scan without `individual_fairness` (its value is defined
by scikit-learn's scaler and neighbour search on each segment's own rows, refitted per
candidate side and group), the drift scan without `kolmogorov_smirnov` (its values are
SciPy's exact p-values, a lattice-path count per candidate side up to 10,000 rows).

The drift scan also runs as "drift KS floor": the same scan with timing wrappers on the
pandas drift tree's candidate scorers, which record, for every node the
`kolmogorov_smirnov` trees search (all its split columns as one search), the side whose
p-value the node's chosen split reports (its statistic and sizes, from the tree kernels'
own side statistics): one count per node. No rigorous bound can spare that count: its
value is the answer. After the scan those winning counts are timed
alone, one after the other, and the line shows the time inside the KS candidate scorer,
those counts, and the floor: the scan less its KS candidate scoring plus the winning
counts (the wrapper's own bookkeeping is left out of every figure).

"KS near-tie counts" times, alone, the kind of count that makes most of the KS scoring: a
count asked with a limit just below its p-value (a near-tie of the best so far), which only
has to show the value above the limit. 60 statistics on sides of 2,000-10,000 values with
p-values from about 1e-40 to 1e-2, each asked with limits 1 %, 10 % and 50 % below its
p-value, one count after the other; seconds for the batch (no baseline: compare builds).

The bias scan's calls of scikit-learn's `StandardScaler.fit_transform` and
`NearestNeighbors.fit` / `kneighbors` (the calls `individual_fairness` is defined by)
are timed inside it through wrappers put on those methods for the bench. The metric
tree scores the candidates of a node at once (the same standardisation, and the
ball tree that `NearestNeighbors` builds, searched on threads), so those wrappers see
the nodes' own scores and the other callers of the metric only.

Prints one line per round and scan (seconds, ratio to the baseline, 1-minute load),
then the range of each ratio over the rounds.
"""
import os
import sys
import tempfile
import time
import warnings

import numpy as np
import pandas as pd
from sklearn.ensemble import RandomForestClassifier

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 20_000
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
PICKED = sys.argv[3].split(",") if len(sys.argv) > 3 else None


def frame(rng, shifted):
    cols = {f"n{i}": rng.normal(size=ROWS) for i in range(10)}
    cols.update({f"c{i}": rng.integers(0, 5, ROWS) for i in range(4)})
    cols["g"] = rng.integers(0, 2, ROWS)
    f = pd.DataFrame(cols)
    moved = f.c0 == 0
    if shifted:
        f.loc[moved, "n0"] += 2.0
    logit = f.n0 + 0.5 * f.n1 - 0.8 * f.g * (f.c1 == 1)
    f["t"] = (logit + rng.normal(size=ROWS) > 0).astype(int)
    if shifted:
        f.loc[moved, "t"] = 1 - f.loc[moved, "t"]
    return f


def forest():
    return RandomForestClassifier(n_estimators=100, min_samples_leaf=3, max_features=0.5, max_depth=30, n_jobs=-1,
                                  oob_score=False, random_state=4)


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


FLOOR = [0.0]  # seconds inside the scaler and neighbour search since the last reset


def time_the_floor():
    from sklearn.neighbors import NearestNeighbors
    from sklearn.preprocessing import StandardScaler

    def wrap(cls, name):
        inner = getattr(cls, name)

        def timed_call(*args, **kwargs):
            start = time.perf_counter()
            try:
                return inner(*args, **kwargs)
            finally:
                FLOOR[0] += time.perf_counter() - start

        setattr(cls, name, timed_call)

    wrap(StandardScaler, "fit_transform")
    wrap(NearestNeighbors, "fit")
    wrap(NearestNeighbors, "kneighbors")


KS = {"inside": 0.0, "bookkeeping": 0.0, "winners": []}


def record_ks_winners():
    """Wraps the pandas drift tree's candidate scorers (all of a node's columns at once, and one
    column): time inside them for KS trees, and each search's winning side (statistic, comparison
    and base values) when SciPy's automatic mode counts it exactly."""
    import math

    import quor_lumbrel._toolkit_tree_kernels as tk
    from quor_lumbrel.core.algorithms import QuorDriftDecisionTreePandas as tree
    from quor_lumbrel.core.measures import kolmogorov_smirnov

    def record_winner(self, anode, columns, scored):
        found = [(v, k, i) for k, scores in enumerate(scored)
                 for i, v in enumerate(scores or []) if v is not None and not math.isnan(v)]
        if not found:
            return
        best, k, at = min(found)
        feature, values, candidates, symbol = columns[k]
        sf = self.score_feature
        x, y = self.get_x_masked_feature(anode, sf), self.get_y_masked_feature(anode, sf)
        ys = self.get_y_masked_feature(anode, feature)
        slots, d, n1, n2 = tk.ks_sides(np.asarray(x, float), np.asarray(y, float), np.asarray(values, float),
                                       np.asarray(ys, float), np.asarray(candidates, float), symbol == "<=",
                                       self.min_samples)
        for side in slots[at]:
            if side >= 0 and max(n1[side], n2[side]) <= 10_000:
                p = tk.ks_exact_batch([d[side]], [n1[side]], [n2[side]], [math.inf])[0]
                if p == best:
                    KS["winners"].append((d[side], n1[side], n2[side]))
                    break

    def timed(inner, as_columns):
        def timed_scores(self, anode, *args):
            start = time.perf_counter()
            scores = inner(self, anode, *args)
            mid = time.perf_counter()
            if self.measure is kolmogorov_smirnov and scores is not None:
                KS["inside"] += mid - start
                columns, scored = (args[0], scores) if as_columns else ([args], [scores])
                record_winner(self, anode, columns, scored)
                KS["bookkeeping"] += time.perf_counter() - mid
            return scores

        return timed_scores

    inner_columns, inner_one = tree._score_columns, tree._score_candidates
    tree._score_columns, tree._score_candidates = timed(inner_columns, True), timed(inner_one, False)

    def undo():
        tree._score_columns, tree._score_candidates = inner_columns, inner_one

    return undo


def time_winning_counts():
    import quor_lumbrel._toolkit_tree_kernels as tk

    start = time.perf_counter()
    for d, n1, n2 in KS["winners"]:
        tk.ks_exact_batch([d], [n1], [n2], [float("inf")])
    return time.perf_counter() - start


def near_tie_counts():
    import math

    import quor_lumbrel._toolkit_tree_kernels as tk

    rng = np.random.default_rng(1)
    d, n1, n2, stop = [], [], [], []
    for _ in range(60):
        a, b = (int(v) for v in rng.integers(2_000, 10_001, 2))
        lcm = a // math.gcd(a, b) * b
        h = round(rng.uniform(1.0, 6.5) * math.sqrt((a + b) / (a * b)) * lcm)
        p = tk.ks_exact_batch([h / lcm], [a], [b], [math.inf])[0]
        for below in (1.01, 1.1, 2.0):
            d.append(h / lcm), n1.append(a), n2.append(b), stop.append(math.log(p / below))
    start = time.perf_counter()
    tk.ks_exact_batch(d, n1, n2, stop)
    return time.perf_counter() - start, len(d)


def main():
    warnings.simplefilter("ignore")
    time_the_floor()
    from quor_lumbrel.core.db.models import session as session_module

    session_module._dsn = f"sqlite:///{tempfile.mkdtemp()}/library.db"
    from quor_lumbrel.core import projects
    from quor_lumbrel.core.biasparams import BiasParams
    from quor_lumbrel.core.datasets import BiasDatasetBuilder, SimpleDatasetBuilder
    from quor_lumbrel.core.models import DefaultRandomForestClassifier

    rng = np.random.default_rng(0)
    base, later = frame(rng, False), frame(rng, True)
    cats = [f"c{i}" for i in range(4)] + ["g"]
    bp = BiasParams(protected="g", privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)
    project = projects.open("bench")
    bias_ds = BiasDatasetBuilder.dataset(base, label="t", bias_params=bp, cat_col=cats, register_creation=False)
    model = DefaultRandomForestClassifier()
    model.fit(bias_ds.features_training, bias_ds.target_training)
    biased = project.snapshots.create(name="bias", dataset=bias_ds, model=model, bias_params=bp)
    pair = project.snapshots.create(
        name="pair", model=None,
        dataset=SimpleDatasetBuilder.dataset(features=base, label="t", cat_col=cats, register_creation=False),
        comparison_dataset=SimpleDatasetBuilder.dataset(features=later, label="t", cat_col=cats, register_creation=False))
    features, target = base.drop(columns="t").to_numpy(), base.t.to_numpy()

    def baseline():
        return forest().fit(features, target).predict(features)

    scans = {
        "bias": lambda: biased.scan_bias_metrics_rca(),
        "bias without individual_fairness": lambda: biased.scan_bias_metrics_rca(
            metric_filter=["demographic_parity", "equal_odds_tpr", "equal_odds_tnr", "equal_opportunity",
                           "individual_fairness_cf"]),
        "concept": lambda: pair.scan_concept_drift_metrics_rca(),
        "drift": lambda: pair.scan_drift_metrics_rca(),
        "drift without kolmogorov_smirnov": lambda: pair.scan_drift_metrics_rca(drift_measures=["psi", "jensen_shannon"]),
        "drift KS floor": lambda: pair.scan_drift_metrics_rca(),
    }
    if PICKED:
        scans = {name: scan for name, scan in scans.items() if name in PICKED}
    ratios = {name: [] for name in scans}
    loads = []
    print(f"{ROWS} rows x 15 features, {ROUNDS} rounds, {os.cpu_count()} cores")
    for r in range(ROUNDS):
        for name, scan in scans.items():
            t_base, _ = timed(baseline)
            FLOOR[0] = 0.0
            KS.update(inside=0.0, bookkeeping=0.0, winners=[])
            undo = record_ks_winners() if name == "drift KS floor" else None
            try:
                t_scan, out = timed(scan)
            finally:
                if undo:
                    undo()
            floor = FLOOR[0]
            t_scan -= KS["bookkeeping"]
            ks_floor = ""
            if undo:
                counts = time_winning_counts()
                rest = t_scan - KS["inside"]
                ks_floor = (f"  KS candidates {KS['inside']:.2f} s, winning counts ({len(KS['winners'])}) {counts:.2f} s, "
                            f"floor {rest + counts:.2f} s ({(rest + counts) / t_base:.1f}x)")
            load = os.getloadavg()[0]
            loads.append(load)
            ratios[name].append((t_scan, t_base, t_scan / t_base))
            print(f"round {r + 1} {name:34s} scan {t_scan:7.2f} s  forest {t_base:5.2f} s  {t_scan / t_base:6.1f}x  "
                  f"segments/issues {len(out[0])}/{len(out[1])}  load {load:.1f}"
                  + (f"  scaler+neighbours {floor:.2f} s ({floor / t_base:.1f}x), rest {(t_scan - floor) / t_base:.1f}x"
                     if floor else "") + ks_floor, flush=True)
    if PICKED is None or "KS near-tie counts" in PICKED:
        for r in range(ROUNDS):
            secs, count = near_tie_counts()
            load = os.getloadavg()[0]
            loads.append(load)
            print(f"round {r + 1} KS near-tie counts ({count}) {secs:.3f} s, {secs / count * 1e3:.2f} ms a count  "
                  f"load {load:.1f}", flush=True)
    print(f"load (1 min) {min(loads):.1f}-{max(loads):.1f}")
    for name, rows in ratios.items():
        secs = [s for s, _, _ in rows]
        xs = [x for _, _, x in rows]
        print(f"{name:34s} {min(secs):.2f}-{max(secs):.2f} s, {min(xs):.1f}-{max(xs):.1f}x the forest")


if __name__ == "__main__":
    main()
