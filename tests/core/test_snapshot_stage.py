import pickle

import pytest

from quor_lumbrel.core.snapshot_stage import SnapshotStage, SnapshotStatus


def test_members_by_value_and_name():
    assert SnapshotStage(0) is SnapshotStage.PRE_PRODUCTION and SnapshotStatus(1) is SnapshotStatus.FINAL
    assert SnapshotStage["PRODUCTION"].value == 1
    assert list(SnapshotStage) == [SnapshotStage.PRE_PRODUCTION, SnapshotStage.PRODUCTION]
    assert list(SnapshotStatus) == [SnapshotStatus.INITIAL, SnapshotStatus.FINAL]
    with pytest.raises(ValueError):
        SnapshotStage(2)
    with pytest.raises(KeyError):
        SnapshotStatus["PRODUCTION"]


def test_members_equal_only_themselves():
    assert SnapshotStage.PRE_PRODUCTION != 0 and SnapshotStage.PRE_PRODUCTION != SnapshotStatus.INITIAL
    assert pickle.loads(pickle.dumps(SnapshotStatus.FINAL)) is SnapshotStatus.FINAL
    assert SnapshotStage.__module__ == "quor_lumbrel.core.snapshot_stage"
