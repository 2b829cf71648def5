"""Overhead of a code scan against the untraced run of the same script.

For each script it prints three times (best of several runs) and two ratios:
  scan/plain   scan_code of the script against exec of it without any hook
  hook/plain   exec under an empty Python-level trace hook (sys.settrace with
               a function that only returns itself) against the plain exec
Targets: scan/plain below hook/plain on every script, and at most 1.5 on the
pandas/scikit-learn pipeline.

    PYTHONPATH=build/dev-build/dev python bench/scan_overhead.py [--repeat N]
"""
import argparse
import gc
import sys
import time

PANDAS_SKLEARN = '''
import numpy as np
import pandas as pd
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split
from sklearn.preprocessing import StandardScaler
from sklearn.metrics import accuracy_score

rng = np.random.default_rng(0)
n = 20000
raw = pd.DataFrame({
    "age": rng.integers(18, 90, n),
    "income": rng.normal(50000, 15000, n),
    "city": rng.choice(["paris", "oslo", "lisbon", "seoul"], n),
    "visits": rng.poisson(3, n),
})
raw.loc[rng.choice(n, 500, replace=False), "income"] = np.nan
raw["label"] = (raw["age"] > 45).astype(int)

def clean(frame):
    out = frame.dropna()
    out = out[out["income"] > 0]
    return out.reset_index(drop=True)

df = clean(raw)
df["income_per_visit"] = df["income"] / (df["visits"] + 1)
dummies = pd.get_dummies(df["city"], prefix="city")
features = pd.concat([df[["age", "income", "visits", "income_per_visit"]], dummies], axis=1)
X = features
y = df["label"]
X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.25, random_state=0)
scaler = StandardScaler()
X_train_s = scaler.fit_transform(X_train)
X_test_s = scaler.transform(X_test)
model = LogisticRegression(max_iter=200)
model.fit(X_train_s, y_train)
preds = model.predict(X_test_s)
acc = accuracy_score(y_test, preds)
summary = df.groupby("city").agg({"income": "mean", "age": "median"})
'''

LOOP_FEATURES = '''
import random

random.seed(1)
rows = [{"price": random.random() * 100, "qty": random.randint(1, 9), "tag": random.choice("abcde")} for _ in range(20000)]

totals = {}
counts = {}
for row in rows:
    value = row["price"] * row["qty"]
    if value > 250:
        bucket = "high"
    elif value > 100:
        bucket = "mid"
    else:
        bucket = "low"
    key = row["tag"] + ":" + bucket
    totals[key] = totals.get(key, 0.0) + value
    counts[key] = counts.get(key, 0) + 1

def rolling_mean(values, window):
    out = []
    acc = 0.0
    for i, v in enumerate(values):
        acc += v
        if i >= window:
            acc -= values[i - window]
        out.append(acc / min(i + 1, window))
    return out

prices = [r["price"] for r in rows]
smooth = rolling_mean(prices, 7)
means = {k: totals[k] / counts[k] for k in totals}
'''

SMALL_CALLS = '''
def normalise(word):
    return word.strip().lower()

def is_stop(word):
    return word in ("the", "a", "of", "and", "to")

def score(word):
    return len(word) * 2 + (1 if word[0] in "aeiou" else 0)

text = ("The quick brown Fox jumps over the lazy dog and runs to a river of gold " * 2000).split()
total = 0
kept = []
for w in text:
    w = normalise(w)
    if is_stop(w):
        continue
    kept.append(w)
    total += score(w)
'''

SCRIPTS = [
    ("pandas/scikit-learn pipeline", PANDAS_SKLEARN),
    ("loop-heavy feature engineering", LOOP_FEATURES),
    ("many small function calls", SMALL_CALLS),
]


def empty_hook(frame, event, arg):
    return empty_hook


def run_plain(text):
    code = compile(text + " \npass", "<string>", "exec")
    gc.collect()
    t = time.perf_counter()
    exec(code, {"__name__": "__main__"})
    return time.perf_counter() - t


def run_hooked(text):
    code = compile(text + " \npass", "<string>", "exec")
    gc.collect()
    t = time.perf_counter()
    sys.settrace(empty_hook)
    try:
        exec(code, {"__name__": "__main__"})
    finally:
        sys.settrace(None)
    return time.perf_counter() - t


def run_scan(scanner, text):
    gc.collect()
    t = time.perf_counter()
    result = scanner.scan_code(text, {"__file__": "bench_script.py"})
    elapsed = time.perf_counter() - t
    assert result.scan_errors is None, result.scan_errors
    assert sys.gettrace() is None
    return elapsed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    import numpy, pandas, sklearn.linear_model, sklearn.model_selection, sklearn.preprocessing  # noqa: F401
    from quor_lumbrel.engine.implementations.scanner.code_scanner import DebuggerCodeScanner

    scanner = DebuggerCodeScanner()
    # The libraries above leave a large heap; freezing it keeps full garbage
    # collections, which would land in random runs, out of the timings.
    gc.collect()
    gc.freeze()
    print(f"{'script':34} {'plain s':>9} {'hook s':>9} {'scan s':>9} {'hook/plain':>11} {'scan/plain':>11}")
    for name, text in SCRIPTS:
        # warm caches (imports, first-time statement maps) once
        run_plain(text), run_hooked(text), run_scan(scanner, text)
        plain, hooked, scanned = [], [], []
        for _ in range(args.repeat):
            plain.append(run_plain(text))
            hooked.append(run_hooked(text))
            scanned.append(run_scan(scanner, text))
        p, h, s = min(plain), min(hooked), min(scanned)
        print(f"{name:34} {p:9.4f} {h:9.4f} {s:9.4f} {h / p:11.2f} {s / p:11.2f}")
        sys.stdout.flush()
    gc.unfreeze()


if __name__ == "__main__":
    main()
