"""The pandas and standard-library formulations of the mixed-datatype checks
and the ranking metrics, written out plainly. Tests compare the native
implementations with them on random data, and the benchmarks time them.

Where the plain formulation crashes on ordinary columns (missing or non-text
entries), the version here skips those entries, as the checks do.
"""
import re
import uuid
from collections import Counter
from datetime import datetime

import numpy as np
import pandas as pd

DATE_FORMATS = ["%Y-%m-%d", "%d/%m/%Y", "%m/%d/%Y", "%d-%m-%Y", "%Y.%m.%d", "%B %d, %Y", "%d %b %Y", "%Y%m%d", "%d/%m/%y"]
EMAIL_PATTERN = r"^[a-zA-Z0-9_.+-]+@[a-zA-Z0-9-]+\.[a-zA-Z0-9-.]+$"


def _is_text(x):
    return isinstance(x, str)


def count_date_string_formats(s):
    def infer_format(x):
        if pd.isna(x):
            return "None"
        if not _is_text(x):
            return "NaT"
        for fmt in DATE_FORMATS:
            try:
                datetime.strptime(x, fmt)
                return fmt
            except ValueError:
                pass
        return "NaT"

    return s.apply(infer_format).nunique()


def check_mixed_numbers_characters(s):
    if s is None or s.empty:
        return 0
    return pd.to_numeric(s, errors="coerce").isna().sum() / s.shape[0]


def check_mixed_capitalisation(s):
    texts = [x for x in s if _is_text(x)]
    return 0 if all(x.isupper() for x in texts) or all(x.islower() for x in texts) else 1


def different_separators_count(s):
    if s is None or s.empty:
        return 0
    counts = Counter()
    for x in s:
        if _is_text(x):
            counts.update(set(re.findall(r"[^a-zA-Z0-9]", x)))
    return int((pd.Series(counts, dtype=float) / s.shape[0] > 0.05).sum())


def check_utf_8_encoding(s):
    def ok(x):
        try:
            x.encode("utf-8")
            return True
        except Exception:
            return False

    return 1 if s.apply(ok).all() else 0


def check_valid_uuid(s):
    def ok(x):
        try:
            uuid.UUID(x, version=4)
            return True
        except (ValueError, AttributeError, TypeError):
            return False

    return 1 if s.apply(ok).all() else 0


def check_unique_integers(s):
    def ok(x):
        try:
            return float(x).is_integer()
        except Exception:
            return False

    if not s.apply(ok).all():
        return 0
    return 1 if s.is_unique else 0


def check_unique_emails(s):
    if not all(_is_text(x) and re.match(EMAIL_PATTERN, x) for x in s):
        return 0
    return 1 if s.is_unique else 0


def _top_join(pred, label, user_col, item_col):
    ps = [c for c in pred.columns if c not in (user_col, item_col)][0]
    ls = [c for c in label.columns if c not in (user_col, item_col)][0]
    joined = pred.merge(label, on=[user_col, item_col], how="left", suffixes=("", "_label"))
    joined = joined.sort_values([user_col, ps], ascending=False, kind="stable")
    return joined, ps, ls


def map_at_k(pred, label, k=3, relevance_threshold=0.5, user_col="user_id", item_col="item_id", recall=False):
    joined, ps, ls = _top_join(pred, label, user_col, item_col)
    top = joined.groupby(user_col).head(k).copy()
    top["predicted_rank"] = top.groupby(user_col).cumcount() + 1
    top["predicted_relevance"] = (top[ps] >= relevance_threshold).astype(int)
    top["actual_relevance"] = (top[ls] >= relevance_threshold).astype(int)
    top["correct_relevance"] = top["predicted_relevance"] * top["actual_relevance"]
    top["cumulative_correct_relevance"] = top.groupby(user_col)["correct_relevance"].cumsum()
    if recall:
        total = top.groupby(user_col)["actual_relevance"].sum().rename("total_relevant_items")
        top = top.merge(total, left_on=user_col, right_index=True, how="left")
        top["calc"] = top["cumulative_correct_relevance"] / top["total_relevant_items"] * top["actual_relevance"]
    else:
        top["calc"] = top["cumulative_correct_relevance"] / top["predicted_rank"] * top["actual_relevance"]
    kept = top[top["actual_relevance"] > 0]
    return kept.groupby(user_col)["calc"].mean().mean()


def ndcg(pred, label, k=3, user_col="user_id", item_col="item_id"):
    joined, ps, ls = _top_join(pred, label, user_col, item_col)
    dcg = joined.groupby(user_col).head(k).copy()
    dcg["dcg"] = dcg[ls] / np.log2(dcg.groupby(user_col).cumcount() + 1 + 1.0)
    ideal = joined.sort_values([user_col, ls], ascending=False, kind="stable").groupby(user_col).head(k).copy()
    ideal["idcg"] = ideal[ls] / np.log2(ideal.groupby(user_col).cumcount() + 1 + 1.0)
    by_user = dcg.groupby(user_col)["dcg"].sum().to_frame().join(ideal.groupby(user_col)["idcg"].sum(), how="left")
    return (by_user["dcg"] / by_user["idcg"]).mean()
