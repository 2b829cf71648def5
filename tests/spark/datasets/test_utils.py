import random

import numpy as np
import pytest


@pytest.fixture(scope="module")
def U(spark):
    from quor_lumbrel.spark.datasets import utils

    return utils


def wrapped(value):
    """Spark's wrapping sum of longs: the exact sum as a signed 64-bit value."""
    return (value + 2**63) % 2**64 - 2**63


def test_hash_df_is_an_order_free_wrapped_sum_even_when_the_long_sum_overflows(spark, U, part_hash):
    # Fifty rows of random 64-bit hashes overflow a long sum, which Spark's
    # default ANSI mode refuses: the checksum must not depend on that.
    rows = [(i, i / 10, "ab"[i % 2]) for i in range(50)]
    df = spark.createDataFrame(rows, "i long, x double, c string")
    value = U.hash_df(df)
    assert type(value) is int and -(2**63) <= value < 2**63
    assert value == wrapped(part_hash(df))
    shuffled = spark.createDataFrame(random.Random(3).sample(rows, len(rows)), df.schema)
    assert U.hash_df(shuffled) == value
    assert U.hash_df(df.where("i < 0")) == 0


def test_hash_df_takes_awkward_column_names_whole(spark, U, part_hash):
    df = spark.createDataFrame([(1, 2)], "`a.b` long, `c``d` long")
    assert U.hash_df(df) == wrapped(part_hash(df))


@pytest.mark.parametrize(
    "rows, expected",
    [
        (1001, (["i", "s"], ["d"])),  # 1 distinct in 1001 rows: below a thousandth
        (1000, (["s"], ["d", "i"])),  # exactly a thousandth stays continuous
    ],
)
def test_guess_cont_cat_col_ratio_rule(spark, U, rows, expected):
    df = spark.createDataFrame([(1, 0.5, "x")] * rows, "i int, d double, s string")
    assert U.guess_cont_cat_col(df) == expected


def test_guess_cont_cat_col_kinds_and_order(spark, U):
    from decimal import Decimal

    df = spark.createDataFrame(
        [(True, Decimal("1.00"), 2.0, "q")] * 3, "b boolean, a decimal(10,2), c double, `0` string"
    )
    # Booleans and strings are categorical; decimals follow the ratio rule
    # (1/3 here, so continuous); the lists come sorted.
    assert U.guess_cont_cat_col(df) == (["0", "b"], ["a", "c"])


def test_guess_cont_cat_col_on_a_frame_without_rows(spark, U):
    # No rows means no ratio: integer columns stay continuous rather than
    # failing on a division by zero.
    df = spark.createDataFrame([], "i int, s string, d double")
    assert U.guess_cont_cat_col(df) == (["s"], ["d", "i"])


def test_numeric_histograms(spark, U):
    v = spark.createDataFrame([(0,), (5,), (10,), (None,)], "v long")
    assert U.computeNumericHistogram(v, "v", 2) == ([0.0, 5.0, 10.0], [1, 2])
    edges, counts = U.computeNumericHistogram2(v, "v", 10, 0, 2)
    assert edges == [0.0, 5.0, 10.0] and counts == [1, 1]  # the maximum itself is not counted


def test_numeric_histogram_matches_numpy(spark, U):
    vals = np.random.default_rng(5).uniform(-3, 7, 300).tolist()
    df = spark.createDataFrame([(x,) for x in vals], "v double")
    edges, counts = U.computeNumericHistogram(df, "v", 15)
    ref_counts, ref_edges = np.histogram(vals, bins=15)
    assert counts == ref_counts.tolist()
    assert np.allclose(edges, ref_edges)


def test_numeric_histogram_of_decimals_keeps_decimal_edges(spark, U):
    from decimal import Decimal

    df = spark.createDataFrame([(Decimal("1.00"),), (Decimal("2.00"),)], "v decimal(5,2)")
    edges, counts = U.computeNumericHistogram(df, "v", 2)
    assert edges == [Decimal("1.00"), Decimal("1.50"), Decimal("2.00")] and counts == [1, 1]
    assert all(isinstance(e, Decimal) for e in edges)
