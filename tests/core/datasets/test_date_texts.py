"""Date columns given as text. Named in `date_col` without
`convert_date_cols=True` such a column stays text, and what reads it as
dates (the profile, the data-change scan) says which column it is and how
to read it as dates; converted, texts of several UTC offsets are the same
instants in UTC, as pandas' `to_datetime(utc=True)` reads them, and a column
of one offset keeps it."""
import numpy as np
import pandas as pd
import pytest

from quor_lumbrel.core import projects
from quor_lumbrel.core.biasparams import BiasParams
from quor_lumbrel.core.datasets import BiasDatasetBuilder, SimpleDatasetBuilder
from quor_lumbrel.core.db.models.scan import ScanStatus

ROWS = 120
BP = BiasParams(protected="g", privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)
NOT_CONVERTED = r"Date feature 'd' holds text \('2024-.*'\), not dates: pass convert_date_cols=True"


def frame(texts):
    """`r` numbers the rows (the builders shuffle them), `d` the texts, `g` a group, `y` the target."""
    n = len(texts)
    return pd.DataFrame({"r": np.arange(n), "d": texts, "g": np.arange(n) // 2 % 2, "y": np.arange(n) % 2})


def day_texts(offsets=("",), rows=ROWS):
    return [f"2024-01-{1 + i % 28:02d} {i % 24:02d}:30:00{offsets[i % len(offsets)]}" for i in range(rows)]


def simple(x, **kw):
    return SimpleDatasetBuilder.dataset(x, label="y", date_col=["d"], register_creation=False, **kw)


def bias(x, **kw):
    return BiasDatasetBuilder.dataset(x, label="y", bias_params=BP, date_col=["d"], register_creation=False, **kw)


def by_row(dataset):
    """The dataset's date column in the order of the frame it was built from."""
    out = dataset.to_dataframe()
    return out.set_index(out["r"].astype(int))["d"].sort_index().rename(None)


def epoch_ns(t):
    return pd.Timestamp(t).as_unit("ns").value


@pytest.mark.parametrize("build", [simple, bias], ids=["simple", "bias"])
@pytest.mark.parametrize("group_by", [None, "y"])
def test_a_date_column_left_as_text_makes_the_profile_name_it(build, group_by):
    texts = day_texts()
    dataset = build(frame(texts))
    with pytest.raises(TypeError, match=NOT_CONVERTED):
        dataset.generate_data_profile(group_by=group_by)
    assert by_row(dataset).tolist() == texts   # the column stays text
    # the clean twin: converted, the profile holds pandas' earliest and latest times
    converted = build(frame(texts), convert_date_cols=True)
    parsed = pd.to_datetime(pd.Series(texts), utc=True)
    [profile] = [p for p in converted.generate_data_profile().feature_profiles if p.feature == "d"]
    assert (profile.minimum, profile.maximum) == (epoch_ns(parsed.min()), epoch_ns(parsed.max()))
    assert (profile.distinct_values, profile.missing_values) == (parsed.nunique(), 0)


@pytest.fixture(scope="module")
def project(module_library):
    return projects.open("date texts")


@pytest.mark.parametrize("convert", [False, True])
def test_the_data_change_scan_names_a_date_column_left_as_text(gx, project, convert):
    texts = day_texts()
    make = lambda name: project.snapshots.create(name=f"{name} {convert}", model=None,
                                                 dataset=simple(frame(texts), convert_date_cols=convert))
    before, after = make("before"), make("after")
    if not convert:
        with pytest.raises(TypeError, match=NOT_CONVERTED):
            after.scan_data_changes(before)
        return
    _, issues, aggregates = after.scan_data_changes(before)
    assert [s.status for s in after.get_all_scans()] == [ScanStatus.COMPLETED]
    assert "d" in {f for features in aggregates["features"] for f in features}
    assert "d" not in set(issues["feature"])   # the same dates: none outside their own range


@pytest.mark.parametrize("offsets, utc", [
    (("+00:00", "+02:00"), True),
    (("-05:00", "+05:30", "Z"), True),
    (("+02:00",), False),                 # one offset: kept
    (("",), False),                       # naive: kept naive
])
@pytest.mark.parametrize("datetime_format", ["", "%Y-%m-%d %H:%M:%S%z"])
@pytest.mark.parametrize("build", [simple, bias], ids=["simple", "bias"])
def test_texts_of_several_utc_offsets_are_the_same_instants_in_utc(offsets, utc, datetime_format, build):
    if datetime_format and offsets == ("",):
        pytest.skip("a naive text has no offset for %z")
    texts = day_texts(offsets)
    with_nat = texts[:-3] + ["not a date", None, ""]
    dataset = build(frame(with_nat), convert_date_cols=True, datetime_format=datetime_format)
    options = {"format": datetime_format} if datetime_format else {}
    oracle = pd.to_datetime(pd.Series(with_nat), errors="coerce", exact=True, utc=utc, **options)
    got = by_row(dataset)
    assert got.dtype == oracle.dtype
    pd.testing.assert_series_equal(got, oracle, check_names=False)
    if not utc:
        assert str(got.dtype.tz if hasattr(got.dtype, "tz") else None) == (
            "UTC+02:00" if offsets == ("+02:00",) else "None")
    [profile] = [p for p in dataset.generate_data_profile().feature_profiles if p.feature == "d"]
    assert (profile.minimum, profile.maximum, profile.missing_values) == (
        epoch_ns(oracle.min()), epoch_ns(oracle.max()), 3)

