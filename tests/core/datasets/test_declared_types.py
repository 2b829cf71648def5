"""What an editor's type checker learns about datasets and their builders.

A user's checker reads the package's stubs: a dataset made by a builder
keeps its class, its properties give pandas frames, series and numbers, the
builder's setters give the builder back and the abstract datasets say the same
in their frame and column types. The checker is run on a small user script
and asked for the type of each expression (`reveal_type`).
"""

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import quor_lumbrel

STUBS = Path(quor_lumbrel.__file__).resolve().parent / "quor_lumbrel-stubs"

# (expression, the type the checker must reveal for it)
REVEALED = [
    ("ds", "SimplePandasDataset"),
    ("ds.number_of_training_samples", "int"),
    ("ds.features_training", "DataFrame"),
    ("ds.target_training", "Series"),
    ("ds.prediction_validation", "Series | None"),
    ("ds.feature_names", "tuple[str, ...]"),
    ("ds.filter('`a` > 1', DatasetSegment.TRAINING)", "SimplePandasDataset"),
    ("ds.get_segment_data('a', DatasetSegment.VALIDATION)", "Series"),
    ("ds.get_metric_calculation_params()", "tuple[DataFrame, Series | None, Series, None]"),
    ("ds.generate_data_profile()", "DataProfile"),
    ("ds.histogram('a')", "list[list[str] | list[int]]"),
    ("SimpleDatasetBuilder().add_name('loans').set_categorical_target()", "SimpleDatasetBuilder"),
    ("SimpleDatasetBuilder.from_dataframe(frame, target_feature='y')", "SimpleDatasetBuilder"),
    ("BiasDatasetBuilder().add_name('loans').add_protected_name('sex')", "BiasDatasetBuilder"),
    ("bias.protected_training", "Series"),
    ("bias.get_protected_metric_calculation_params()", "Series"),
    ("generic.features_testing", "DataFrame"),
    ("generic.target", "Series"),
    ("generic.number_of_samples", "int"),
]

SCRIPT = """\
import pandas as pd
from quor_lumbrel.core.datasets import AbstractDataset, BiasDatasetBuilder, SimpleDatasetBuilder
from quor_lumbrel.core.datasets.abstract_dataset import DatasetSegment

frame = pd.DataFrame({"a": [1, 2, 3], "y": [0, 1, 0]})
ds = SimpleDatasetBuilder.dataset(frame, label="y")
bias = BiasDatasetBuilder().build()
"""
# reads of any pandas-backed dataset, through the abstract class
GENERIC = "def read(generic: AbstractDataset[pd.DataFrame, pd.Series]) -> None:\n"


@pytest.fixture(scope="module")
def revealed(tmp_path_factory):
    exe = shutil.which("basedpyright") or str(Path(sys.executable).with_name("basedpyright"))
    if not Path(exe).exists():
        pytest.skip("basedpyright is not installed")
    root = tmp_path_factory.mktemp("dataset_types")
    search = root / "typings"
    shutil.copytree(STUBS, search / "quor_lumbrel")
    top = [f"reveal_type({e})\n" for e, _ in REVEALED if not e.startswith("generic.")]
    body = [f"    reveal_type({e})\n" for e, _ in REVEALED if e.startswith("generic.")]
    (root / "user.py").write_text(SCRIPT + "".join(top) + "\n\n" + GENERIC + "".join(body))
    (root / "pyrightconfig.json").write_text(json.dumps({
        "typeCheckingMode": "standard", "stubPath": str(search), "pythonVersion": "3.13",
        "reportMissingModuleSource": False}))
    run = subprocess.run([exe, "--outputjson", "--pythonpath", sys.executable, "user.py"], cwd=root,
                         capture_output=True, text=True, timeout=300, env=dict(os.environ, HOME=str(root)))
    report = json.loads(run.stdout)
    found = {}
    for d in report["generalDiagnostics"]:
        message = d["message"]
        if message.startswith("Type of "):
            expression, _, shown = message[len("Type of "):].partition(" is ")
            found[expression.strip('"')] = shown.strip('"')
    errors = [d["message"] for d in report["generalDiagnostics"] if d["severity"] == "error"]
    return found, errors


@pytest.mark.parametrize("expression, expected", REVEALED, ids=[e for e, _ in REVEALED])
def test_the_checker_knows_the_type(revealed, expression, expected):
    found, _ = revealed
    assert found.get(expression) == expected, found


def test_the_script_is_free_of_errors(revealed):
    # the names of the abstract dataset, the builders and the segments all resolve
    _, errors = revealed
    assert errors == []
