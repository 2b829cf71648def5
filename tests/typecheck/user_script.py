# A notebook user's script written from the README and the library guide, for the type checkers
# (tests/test_readme_types.py): every call follows a declared type, so a
# checker that reads only the stubs knows each value past the first call.
import pandas as pd

from quor_lumbrel.core import projects
from quor_lumbrel.core.biasparams import BiasParams
from quor_lumbrel.core.datasets.builders import BiasDatasetBuilder, SimpleDatasetBuilder
from quor_lumbrel.core.models import DefaultRandomForestClassifier
from quor_lumbrel.core.scans import Scan

loans = pd.read_csv("loans.csv")
ds = SimpleDatasetBuilder.dataset(features=loans, label="default", cat_col=["region", "default"],
                                  train_valid_test_splits=(0.7, 0.3, 0.0), random_seed=5)
print(ds.number_of_training_samples, ds.number_of_validation_samples)

builder = SimpleDatasetBuilder.from_dataframe(loans, target_feature="default", cat_features=["region"])
again = builder.add_name("loans").add_target_name("default").set_categorical_target().build()
print(again.number_of_training_samples)

project = projects.open("loans")
snapshot = project.snapshots.create(name="baseline", dataset=ds, comparison_dataset=again,
                                    model=DefaultRandomForestClassifier())
segments, issues, aggregates = snapshot.scan_drift_metrics(thresholds={"psi": (0.0, 0.2)}, issue_storage_limit=50)
frames: list[pd.DataFrame] = [segments, issues, aggregates]
print(issues.columns, len(frames))
segments, issues, aggregates = snapshot.scan_missing_data(threshold=0.5, features=["income"])

scans: list[Scan] = snapshot.get_all_scans()
first = snapshot.get_all_scans()[0]
print(first.status, [scan.name for scan in scans])

bias_params = BiasParams(protected="north", privileged=1, unprivileged=0,
                         positive_outcome_label=0, negative_outcome_label=1)
fair = BiasDatasetBuilder.dataset(loans, label="default", bias_params=bias_params,
                                  remove_protected_from_features=False)
audit = project.snapshots.create(name="fairness", dataset=fair, model=DefaultRandomForestClassifier(),
                                 bias_params=bias_params)
audit.scan_bias_metrics(thresholds={"demographic_parity": (0.0, 0.2)}, metric_filter=["demographic_parity"])
