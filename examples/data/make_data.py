"""Writes the data files that the README's walks and the guides' blocks read, beside this script.

Run it from anywhere: ``python examples/data/make_data.py``. The draws are seeded, so the files come out the same
byte for byte with the pinned NumPy, pandas and pyarrow.

- ``loans.csv``: 2,000 loan applicants: ``income`` (thousands), ``region`` ("north" or "south") and ``default``
  (0 or 1), whose odds fall as the income grows; ``train.csv`` and ``valid.csv`` are its first 1,600 and last
  400 rows, and ``run.json`` a run configuration naming the label.
- ``scores.csv`` and ``items.csv``: a recommender's scores of 10 items for 50 users, with the users' engagement,
  and the items' genres; ``embeddings.csv``: an 8-dimensional embedding of each item.
- ``sales.csv``: a year of daily sales with a trend and a weekly season.
- ``rows.parquet``: 400 rows for the Spark guide: a number ``x``, a label ``y`` and a date ``when``.
- ``firewall.yaml``: the data firewall's configuration of the library guide.
"""
import json
from pathlib import Path

import numpy as np
import pandas as pd

HERE = Path(__file__).resolve().parent

FIREWALL = """\
tests:                       # test classes of quor_lumbrel.engine.anomaly_detection.detectors
  - {name: IQRTest}
  - {name: ZScoreTest, parameters: {threshold: 2.5}}   # constructor arguments
interpreters:                # each reads the results of `test` (one name) or `tests` (a list)
  - {name: UnivariateThresholdInterpreter, tests: [IQRTest, ZScoreTest]}
recommendations:             # operations of DataFirewall, each with the interpreters it reads
  analyze_numerical_outlier_recommendations: {interpreters: [UnivariateThresholdInterpreter]}
"""


def loans(rng, n=2000):
    region = rng.choice(["north", "south"], n)
    income = rng.normal(np.where(region == "north", 55.0, 45.0), 10.0).round(1)
    odds = 1 / (1 + np.exp((income - 45.0) / 4.0))
    return pd.DataFrame({"income": income, "region": region, "default": (rng.random(n) < odds).astype(int)})


def recommender(rng, users=50, items=10):
    item_ids = [f"i{i}" for i in range(1, items + 1)]
    scores = pd.DataFrame([(f"u{u}", item) for u in range(1, users + 1) for item in item_ids],
                          columns=["user_id", "item_id"])
    scores["recommendation_score"] = rng.random(len(scores)).round(3)
    scores["engagement_score"] = (rng.random(len(scores)) < scores.recommendation_score).astype(int)
    genres = pd.DataFrame({"item_id": item_ids, "genre": rng.choice(["drama", "comedy", "documentary"], items)})
    embeddings = pd.DataFrame(rng.normal(0, 1, (items, 8)).round(4), columns=[f"e{d}" for d in range(8)])
    embeddings.insert(0, "item_id", item_ids)
    return scores, genres, embeddings


def sales(rng, days=365):
    day = np.arange(days)
    amount = 100 + 0.1 * day + 10 * np.sin(2 * np.pi * day / 7) + rng.normal(0, 3, days)
    return pd.DataFrame({"date": pd.date_range("2024-01-01", periods=days).strftime("%Y-%m-%d"),
                         "sales": amount.round(2)})


def spark_rows(rng, n=400):
    x = rng.normal(0, 1, n).round(4)
    return pd.DataFrame({"x": x, "y": (x + rng.normal(0, 1, n) > 0).astype(int),
                         "when": pd.date_range("2024-01-01", periods=n, freq="D")})


def main(folder=HERE):
    folder = Path(folder)
    rng = np.random.default_rng(20240101)
    table = loans(rng)
    table.to_csv(folder / "loans.csv", index=False)
    table.iloc[:1600].to_csv(folder / "train.csv", index=False)
    table.iloc[1600:].to_csv(folder / "valid.csv", index=False)
    (folder / "run.json").write_text(json.dumps({"dataset": {"label": "default", "random_seed": 7}}) + "\n")
    scores, genres, embeddings = recommender(rng)
    scores.to_csv(folder / "scores.csv", index=False)
    genres.to_csv(folder / "items.csv", index=False)
    embeddings.to_csv(folder / "embeddings.csv", index=False)
    sales(rng).to_csv(folder / "sales.csv", index=False)
    spark_rows(rng).to_parquet(folder / "rows.parquet", index=False)
    (folder / "firewall.yaml").write_text(FIREWALL)


if __name__ == "__main__":
    main()
