"""The duplicate-row scan on Spark datasets reads the dataset's own duplicate check: with the compared
columns given, and with the default (every feature and the target, which a Spark dataset keeps out of
its feature frame), it finds the cases that the same rows give as a pandas dataset."""
import itertools

import numpy as np
import pandas as pd
import pytest

pytest.importorskip("pyspark")

from quor_lumbrel.core import projects  # noqa: E402
from quor_lumbrel.core.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder  # noqa: E402


def rows(planted):
    """40 customers; when planted, customers 0-2 come back twice more (customer 2 once with another
    amount) and customer 5 once more with a missing plan, which repeats no row that compares the plan."""
    base = pd.DataFrame({"cust id": np.arange(40), "plan": ["a", "b", "c", "d"] * 10,
                         "amount": np.arange(40) * 1.5, "churn": [0, 1] * 20})
    if not planted:
        return base
    again = base.iloc[[0, 1, 2, 0, 1, 2]].copy()
    again.loc[again.index[-1], "amount"] = -1.0
    missing_plan = base.iloc[[5]].assign(plan=None)
    return pd.concat([base, again, missing_plan], ignore_index=True)


@pytest.fixture(scope="module")
def project(module_library):
    return projects.open("spark duplicate rows")


NUMBERS = itertools.count()


def snapshots(spark, project, planted, **kinds):
    from quor_lumbrel.spark.datasets import SimpleSparkDatasetBuilder

    data = rows(planted)
    name = f"{'planted' if planted else 'clean'} {next(NUMBERS)}"
    on_spark = SimpleSparkDatasetBuilder.dataset(spark.createDataFrame(data), label="churn", name=name, **kinds)
    on_pandas = SimpleDatasetBuilder.dataset(data, label="churn", name=name, **kinds)
    return [project.snapshots.create(name=f"{name} {back}", dataset=ds, model=None)
            for back, ds in (("spark", on_spark), ("pandas", on_pandas))]


def cases(issues):
    """The cases as the records name them: the compared values and the count, without the columns that
    only a pandas dataset returns with its rows (the target)."""
    if len(issues) == 0:
        return []
    return [(record.split(", ")[0], value) for record, value in zip(issues["record"], issues["value"])]


@pytest.mark.parametrize("planted, features, kinds, expected", [
    (True, ["cust id"], {}, [("Pandas(_0=0", 3), ("Pandas(_0=1", 3), ("Pandas(_0=2", 3), ("Pandas(_0=5", 2)]),
    (True, ["cust id", "plan"], {"id_col": ["cust id"]}, [("Pandas(_0=0", 3), ("Pandas(_0=1", 3), ("Pandas(_0=2", 3)]),
    (True, ["plan", "amount"], {}, [("Pandas(plan='a'", 3), ("Pandas(plan='b'", 3), ("Pandas(plan='c'", 2)]),
    (True, ("plan", "amount"), {}, [("Pandas(plan='a'", 3), ("Pandas(plan='b'", 3), ("Pandas(plan='c'", 2)]),
    (False, ["cust id"], {}, []),
])
def test_given_columns_give_the_pandas_cases(spark, project, planted, features, kinds, expected):
    spark_snapshot, pandas_snapshot = snapshots(spark, project, planted, **kinds)
    _, issues, summary = spark_snapshot.scan_duplicate_rows(features=features)
    _, pandas_issues, pandas_summary = pandas_snapshot.scan_duplicate_rows(features=features)
    assert cases(issues) == cases(pandas_issues) == expected
    assert list(summary["issues_found"]) == list(pandas_summary["issues_found"]) == [len(expected)]
    assert list(summary["total_issues_tested"]) == [47 if planted else 40]
    if expected:
        assert list(issues["name"]) == ["duplicate_row_issue"] * len(expected)
        # the other columns are counted per case; the Spark rows hold no target column
        first = issues["record"].iloc[0]
        assert first.endswith(", duplicate_count=3)") and "churn" not in first
        assert "churn=3" in pandas_issues["record"].iloc[0]


def test_every_compared_column_described_still_counts_the_rows(spark, project):
    """Compared over every feature, a Spark dataset without id columns has no column left to describe a
    row by (its record description is null); the cases still count their rows."""
    spark_snapshot, pandas_snapshot = snapshots(spark, project, True)
    features = ["cust id", "plan", "amount"]
    _, issues, _ = spark_snapshot.scan_duplicate_rows(features=features)
    _, pandas_issues, _ = pandas_snapshot.scan_duplicate_rows(features=features)
    assert list(issues["value"]) == list(pandas_issues["value"]) == [3, 3, 2]


@pytest.mark.parametrize("planted", [True, False])
def test_the_default_columns_compare_the_target_as_on_pandas(spark, project, planted):
    """Over every feature and the target, customer 2's second comeback (another amount) repeats no row,
    and customer 5's (a missing plan) neither; the rows 0 and 1 come back twice."""
    spark_snapshot, pandas_snapshot = snapshots(spark, project, planted, id_col=["cust id"])
    _, issues, summary = spark_snapshot.scan_duplicate_rows()
    _, pandas_issues, pandas_summary = pandas_snapshot.scan_duplicate_rows()
    assert list(issues["value"]) == list(pandas_issues["value"]) == ([3, 3, 2] if planted else [])
    assert list(summary["issues_found"]) == list(pandas_summary["issues_found"]) == [3 if planted else 0]
    if planted:
        assert all(record.startswith("Pandas(") and "churn=" in record for record in issues["record"])
    [stored] = project.snapshots.get_by_name(spark_snapshot.name).get_all_scans()
    assert (stored.type, str(stored.status)) == ("DUPLICATE_ROWS", "ScanStatus.COMPLETED")
