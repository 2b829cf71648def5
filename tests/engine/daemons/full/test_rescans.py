"""Rescans through a real daemon: the runs a rescan replaces are freed, whatever holds their data."""
import pytest

# Each run's data frame sits beside a marker that writes its run number to a
# file when it is freed; a variant decides what holds the two.
SCRIPT = """\
import dataclasses

import numpy as np
import pandas as pd


class Marker:
    def __init__(self, run):
        self.run = run

    def __del__(self):
        with open({log!r}, "a") as out:
            out.write(f"{{self.run}}\\n")


class Box:
    def __init__(self, frame, marker):
        self.frame = frame
        self.marker = marker


@dataclasses.dataclass
class Record:
    frame: pd.DataFrame
    marker: Marker


def enlarge(frame):
    return frame.assign(b=frame["a"] * 2)


frame = pd.DataFrame({{"a": np.arange(200_000, dtype=float)}})
{holder}
"""

HOLDERS = {
    "own class": "box = Box(enlarge(frame), Marker({run}))",
    "dataclass": "record = Record(enlarge(frame), Marker({run}))",
    "frame attribute": "wide = enlarge(frame)\nwide.attrs['marker'] = Marker({run})",
}


@pytest.mark.parametrize("holder", list(HOLDERS))
def test_a_rescan_frees_the_earlier_runs(daemon, tmp_path, holder):
    log = tmp_path / "freed.txt"
    log.touch()
    script = tmp_path / "pipeline.py"
    for run in range(1, 5):
        script.write_text(SCRIPT.format(log=str(log), holder=HOLDERS[holder].format(run=run)))
        replies = daemon.request({"action": "scan", "path": {"file": str(script), "workspace": str(tmp_path)}},
                                 timeout=180)
        assert [r["type"] for r in replies] == ["df_lineage", "recommendations"]
        assert replies[0]["scan_error"] is None
        # the daemon keeps the latest result; every run before it is gone
        freed = {int(line) for line in log.read_text().split()}
        assert set(range(1, run)) <= freed, (run, sorted(freed))
