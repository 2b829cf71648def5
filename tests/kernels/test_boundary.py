"""The kernels' test entry points refuse what they cannot read with an exception, never a crash.

Each bad call runs in a child interpreter, so a crash shows as that child's
failure rather than as the end of the test run.
"""
import json

import pytest

BAD_CALLS = {
    # wrong types
    "pairwise_sum of a list": "tk.pairwise_sum([1.0, 2.0])",
    "pairwise_sum of text": "tk.pairwise_sum(np.array(['a', 'b']))",
    "pairwise_sum of a 2-d array": "tk.pairwise_sum(np.zeros((2, 2)))",
    "hash_slots of objects": "tk.hash_slots(np.array([object(), 1], dtype=object))",
    "xxh64 of text": "tk.xxh64_hex('abc')",
    "xxh64 with a negative seed": "tk.xxh64_hex(b'abc', -1)",
    "pearson of None": "tk.pearson(None, np.zeros(3))",
    "cramers_v of a 1-d table": "tk.cramers_v(np.zeros(3))",
    "count_table of float codes": "tk.count_table(np.zeros(3), np.zeros(3))",
    "kruskal_h with float groups": "tk.kruskal_h(np.zeros(3), np.zeros(3))",
    "moments of text": "tk.moments(np.array(['a']))",
    "complete_pearson of a datetime and text": "tk.complete_pearson(np.array(['2020-01-01'], dtype='M8[ns]'), np.array(['x']))",
    # wrong lengths
    "pearson of unequal lengths": "tk.pearson(np.zeros(3), np.zeros(4))",
    "psi of unequal lengths": "tk.psi(np.zeros(3), np.zeros(4))",
    "js of unequal lengths": "tk.js_of_shares(np.ones(3), np.ones(2))",
    "kruskal_h of unequal lengths": "tk.kruskal_h(np.zeros(3), np.zeros(2, dtype=np.int64))",
    "rank_biserial of unequal lengths": "tk.rank_biserial(np.zeros(2, dtype=np.int64), np.zeros(3))",
    "count_table of unequal lengths": "tk.count_table(np.zeros(2, dtype=np.int64), np.zeros(3, dtype=np.int64))",
    "complete_pearson of unequal lengths": "tk.complete_pearson(np.zeros(2), np.zeros(3))",
    "mahalanobis with a wrong inverse": "tk.mahalanobis(np.zeros((4, 2)), np.zeros(2), np.eye(3))",
    "mahalanobis of a 1-d array": "tk.mahalanobis(np.zeros(4), np.zeros(1), np.eye(1))",
    # values outside a kernel's domain
    "ks_statistic with NaN": "tk.ks_statistic(np.array([1.0, np.nan]), np.array([1.0]))",
    "ks_statistic of an empty sample": "tk.ks_statistic(np.array([]), np.array([1.0]))",
    "ks_exact_p of empty samples": "tk.ks_exact_p(0.5, 0, 3)",
    "sorted_keys with NaN": "tk.sorted_keys(np.array([np.nan]))",
    "lerp_at of nothing": "tk.lerp_at(np.array([]), 0.5)",
    "lerp_at below 0": "tk.lerp_at(np.array([1.0, 2.0]), -0.5)",
    "lerp_at of NaN": "tk.lerp_at(np.array([1.0, 2.0]), float('nan'))",
    "equal_width_edges of no bins": "tk.equal_width_edges(np.zeros(2), np.zeros(2), 0)",
    "bin_counts with one edge": "tk.bin_counts(np.zeros(3), np.array([1.0]))",
    "bin_counts with falling edges": "tk.bin_counts(np.zeros(3), np.array([2.0, 1.0]))",
    "bin_counts with NaN edges": "tk.bin_counts(np.zeros(3), np.array([0.0, np.nan]))",
    "neighbour_consistency with a 1-d table": "tk.neighbour_consistency(np.zeros(3), np.zeros(3))",
    "neighbour_consistency without neighbours": "tk.neighbour_consistency(np.zeros(3), np.zeros((3, 0)))",
    "neighbour_consistency with a negative neighbour": "tk.neighbour_consistency(np.zeros(2), np.array([[0], [-1]]))",
}

SNIPPET = """
import json
import numpy as np
import quor_lumbrel._toolkit_kernels as tk
calls = json.loads({calls!r})
out = {{}}
for name, call in calls.items():
    try:
        eval(call)
        out[name] = None
    except Exception as e:
        out[name] = type(e).__name__
print(json.dumps(out))
"""


def test_bad_calls_raise_and_never_crash(run_fresh):
    proc = run_fresh(SNIPPET.format(calls=json.dumps(BAD_CALLS)))
    raised = json.loads(proc.stdout.strip().splitlines()[-1])
    assert raised.keys() == BAD_CALLS.keys()
    not_refused = [name for name, exc in raised.items() if exc is None]
    assert not not_refused, not_refused
    assert set(raised.values()) <= {"TypeError", "ValueError", "OverflowError", "IndexError"}


@pytest.mark.parametrize("call, reference", [
    ("tk.pearson(np.float64(1.0) * np.ones(3), np.array([1, 2, 3]))", "float('nan')"),
    ("tk.rel_entr(np.float64(0.5), np.float32(0.25))", "float(special.rel_entr(0.5, 0.25))"),
    ("tk.ks_exact_p(np.float64(KS.statistic), np.int64(4), np.int32(6))", "float(KS.pvalue)"),
    ("tk.moments(np.array([1, 2, 3], dtype=np.uint64))['mean']", "2.0"),
    ("tk.distinct_below_share(np.zeros(10), np.int64(10), np.float32(0.5))", "True"),
])
def test_numpy_scalars_and_widths_are_read_as_numbers(call, reference, run_fresh):
    proc = run_fresh("import numpy as np\nfrom scipy import special, stats\n"
                     "import quor_lumbrel._toolkit_kernels as tk\n"
                     "KS = stats.ks_2samp([0.0, 1.0, 2.0, 3.0], [1.5, 2.5, 3.5, 4.5, 5.5, 6.5], method='exact')\n"
                     f"print(repr({call}))\nprint(repr({reference}))")
    got, want = proc.stdout.strip().splitlines()[-2:]
    assert got == want


# ---- the segment trees' kernels (quor_lumbrel._toolkit_tree_kernels) ----------------------------------

TREE_BAD_CALLS = {
    "pearson_sweep with a short target": "tk.pearson_sweep(X, X[:-1], X, C, 2, False)",
    "pearson_sweep with short group flags": "tk.pearson_sweep(X, X, X, C, 2, False, F[:-1], F)",
    "pearson_sweep with one group only": "tk.pearson_sweep(X, X, X, C, 2, False, F, None)",
    "pearson_sweep of text": "tk.pearson_sweep(np.array(['a'] * 8), X, X, C, 2, False)",
    "pearson_sides with short weights": "tk.pearson_sides(X, C, True, X, X, F[:-1])",
    "pearson_sides with a short column": "tk.pearson_sides(X[:-1], C, True, X, X)",
    "pearson_sides of None": "tk.pearson_sides(None, C, True, X, X)",
    "rate_sides with a short label": "tk.rate_sides(X, C, True, X, X[:-1], 'accuracy')",
    "rate_sides with short groups": "tk.rate_sides(X, C, True, X, X, 'accuracy', None, F, F[:-1])",
    "rate_sides with text outcome": "tk.rate_sides(X, C, True, X, X, 'positive', 'yes')",
    "concept_table_score with a short table": "tk.concept_table_score(np.ones(3), np.ones(4), 2, 2, True, 'kl')",
    "concept_table_score of an unknown measure": "tk.concept_table_score(np.ones(4), np.ones(4), 2, 2, True, 'emd')",
    "concept_sides with short classes": "tk.concept_sides(X, X, C, True, I[:-1], I, I, I, 2, 2)",
    "concept_sides with a class too large": "tk.concept_sides(X, X, C, True, I + 5, I, I, I, 2, 2)",
    "concept_sides with falling cuts": "tk.concept_sides(X, X, C[::-1], True, I, I, I, I, 2, 2)",
    "ks_sides with a short split column": "tk.ks_sides(X, X, X[:-1], X, C, True)",
    "ks_sides of text": "tk.ks_sides(np.array(['a'] * 8), X, X, X, C, True)",
    "ks_split_scores with falling cuts": "tk.ks_split_scores(X, X, X, X, C[::-1], True)",
    "ks_split_scores with a short comparison split": "tk.ks_split_scores(X, X, X, X[:-1], C, True)",
    "ks_node_split_scores with a short split column": "tk.ks_node_split_scores(X, X, [(X, X[:-1], C, True)], 2, 4)",
    "ks_node_split_scores with falling cuts": "tk.ks_node_split_scores(X, X, [(X, X, C, True), (X, X, C[::-1], True)])",
    "ks_node_split_scores with a column of three parts": "tk.ks_node_split_scores(X, X, [(X, X, C)])",
    "ks_node_split_scores of a negative worker count": "tk.ks_node_split_scores(X, X, [(X, X, C, True)], 2, -1)",
    "ks_p_bound of an empty sample": "tk.ks_p_bound(0.5, 0, 4)",
    "ks_p_bound of a statistic above 1": "tk.ks_p_bound(1.5, 4, 4)",
    "ks_asymptotic_p of an empty sample": "tk.ks_asymptotic_p(0.5, 0, 20_000)",
    "ks_asymptotic_p of a NaN statistic": "tk.ks_asymptotic_p(np.nan, 20_000, 20_000)",
    "ks_settled with short sizes": "tk.ks_settled([0.1, 0.2], [20_000], [20_000, 5])",
    "ks_settled of a NaN statistic": "tk.ks_settled([np.nan], [20_000], [300])",
    "ks_settled of an empty sample": "tk.ks_settled([0.5], [20_000], [0])",
    "ks_exact_batch with short sizes": "tk.ks_exact_batch(C, C[:-1], C, C)",
    "ks_exact_batch of a negative size": "tk.ks_exact_batch([0.5], [-3], [4], [0.0])",
    "ks_exact_batch of a NaN size": "tk.ks_exact_batch([0.5], [np.nan], [4], [0.0])",
    "bin_side_counts with a bin past the last": "tk.bin_side_counts(X, C, True, I + 5, 2)",
    "bin_side_counts with short bins": "tk.bin_side_counts(X, C, True, I[:-1], 2)",
    "sorted_side_counts with one edge": "tk.sorted_side_counts(X, X, C, True, X[:1])",
    "sorted_side_counts with a short split column": "tk.sorted_side_counts(X, X[:-1], C, True, X)",
    "own_edges of a negative count": "tk.own_edges(0.0, 1.0, -1)",
}

TREE_SNIPPET = SNIPPET.replace(
    "import quor_lumbrel._toolkit_kernels as tk\n",
    "import quor_lumbrel._toolkit_tree_kernels as tk\n"
    "X = np.arange(8.0)\nC = np.array([1.0, 3.0, 5.0])\nF = np.arange(8) % 2 == 0\nI = np.arange(8) % 2\n")


def test_tree_kernels_refuse_bad_calls_and_never_crash(run_fresh):
    proc = run_fresh(TREE_SNIPPET.format(calls=json.dumps(TREE_BAD_CALLS)))
    raised = json.loads(proc.stdout.strip().splitlines()[-1])
    assert raised.keys() == TREE_BAD_CALLS.keys()
    assert [name for name, exc in raised.items() if exc is None] == []
    assert set(raised.values()) <= {"TypeError", "ValueError"}
