"""Grouped data profiles and integrity checks of a pandas dataset against their pandas formulations.

  grouped profile   one native pass per column (per-group minimum, maximum,
                    distinct and missing counts) against one frame selection
                    per group value and a record per selected column
  duplicate check   native grouping of factorize codes against groupby/transform
  ordering check    record ids built natively against a row-wise apply

The checks are timed up to the row iterator they return (walking it costs the
same on both sides: one Series per row).

Both sides give the same records (checked here as in the tests). Ratios are
baseline / dataset (above 1: the dataset is faster), measured in one run.

    PYTHONPATH=build/dev-build/dev python bench/bench_dataset_checks.py [rows]
"""
import sys
import time

import numpy as np
import pandas as pd

from quor_lumbrel.core.datasets.dataprofile import FeatureType
from quor_lumbrel.core.datasets.pandas import SimplePandasDataset


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return result, time.perf_counter() - start


def per_selection_profile(d, group_by):
    data = d._all_data
    records = []
    for value in data[group_by].unique():
        rows = data[data[group_by].isna()] if pd.isna(value) else data[data[group_by] == value]
        cond = f'"{group_by}" = ' + (f'"{value}"' if isinstance(value, str) else str(value))
        for name in data.columns:
            kind = (FeatureType.Categorical if name == "y" or d.is_categorical_feature(name) else
                    FeatureType.Continuous if d.is_continuous_feature(name) else FeatureType.ID)
            records.append(d.get_feature_profile(name, rows[name].tolist(), kind, condition=cond))
    return records


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    rng = np.random.default_rng(5)
    x = pd.DataFrame({
        "id": np.arange(rows), "order": rng.integers(0, 10**6, rows),
        "num": np.where(rng.random(rows) < 0.05, np.nan, rng.normal(size=rows)),
        "lo": rng.integers(0, 100, rows), "hi": rng.integers(0, 100, rows),
        "grp": rng.choice(["north", "south", "east", "west", "centre"], rows),
        "k": rng.integers(0, 30, rows),
    })
    d = SimplePandasDataset(x_train=x, y_train=pd.Series(rng.integers(0, 2, rows), name="y"), feature_names=list(x),
                            continuous_features=["num", "lo", "hi"], categorical_features=["grp", "k"],
                            id_features=["id", "order"], target_name="y", is_algorithmic=True)
    print(f"rows {rows:,}, 8 columns")

    got, t_lib = timed(lambda: d.generate_data_profile(group_by="grp").feature_profiles)
    want, t_ref = timed(lambda: per_selection_profile(d, "grp"))
    assert [(r.feature, r.condition, r.distinct_values, r.missing_values) for r in got] == \
        [(r.feature, r.condition, r.distinct_values, r.missing_values) for r in want]
    print(f"grouped profile (5 groups)   dataset {t_lib:6.2f} s   per selection {t_ref:6.2f} s   ratio {t_ref / t_lib:5.1f}")

    subset = ("grp", "k", "lo", "hi")
    rows_of, t_lib = timed(lambda: d.check_duplicate_row_violations(duplicate_features_subset=subset, ids=("id",)))
    got = list(rows_of)

    def grouped():
        joined = pd.concat([d.all_features, d.target], axis=1)
        cols = sorted(set(subset))
        joined["duplicate_count"] = joined.groupby(cols)[cols[0]].transform("count")
        kept = joined.query("duplicate_count > 1").reset_index(drop=True)
        kept["duplicate_record_id"] = kept.apply(lambda r: "id={}".format(r["id"]), axis=1)
        return kept.drop(columns="duplicate_count").iterrows()
    rows_of, t_ref = timed(grouped)
    want = list(rows_of)
    assert [r["duplicate_record_id"] for _, r in got] == [r["duplicate_record_id"] for _, r in want]
    print(f"duplicate check ({len(got):,} rows) dataset {t_lib:6.2f} s   groupby+apply {t_ref:6.2f} s   "
          f"ratio {t_ref / t_lib:5.1f}")

    rows_of, t_lib = timed(lambda: d.check_column_ordering_violations(gt_feature="hi", lt_feature="lo"))
    got = list(rows_of)

    def applied():
        joined = pd.concat([d.all_features, d.target], axis=1)
        joined["order_violation_id"] = joined.apply(lambda r: "id={}|order={}".format(r["id"], r["order"]), axis=1)
        return joined.query("`lo` > `hi`")[["order_violation_id", "lo", "hi"]].iterrows()
    rows_of, t_ref = timed(applied)
    want = list(rows_of)
    assert [r["order_violation_id"] for _, r in got] == [r["order_violation_id"] for _, r in want]
    print(f"ordering check ({len(got):,} rows)  dataset {t_lib:6.2f} s   apply ids     {t_ref:6.2f} s   "
          f"ratio {t_ref / t_lib:5.1f}")


if __name__ == "__main__":
    main()
