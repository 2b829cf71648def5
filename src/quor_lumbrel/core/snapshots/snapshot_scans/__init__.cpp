// quor_lumbrel.core.snapshots.snapshot_scans: every snapshot scan from one place.
#include "ql/classes.h"
#include "ql/module.h"

// Importing the package loads fourteen submodules in table order and copies their scan classes
// onto the package module, so callers can take every scan from one place. The table drives the
// imports and the attributes, while a second, separate list becomes `__all__`. The work happens at
// initialisation, so an error raised by a submodule surfaces as a failure to import the whole
// package.
QL_MODULE("quor_lumbrel.core.snapshots.snapshot_scans", m) {
    namespace nb = nanobind;
    // Each entry pairs a submodule with the classes to lift from it; a module such as
    // leakage_scans may supply two.
    const std::pair<const char *, std::vector<const char *>> modules[] = {
        {"abstract_scan", {"AbstractSnapshotScan"}},
        {"accuracy_scans", {"AccuracyMetricScan"}},
        {"bias_metrics_scans", {"BiasMetricScan"}},
        {"concept_drift_metrics_scan", {"ConceptDriftMetricScan"}},
        {"distribution_change_snapshot", {"DistributionChangeMetricScan"}},
        {"drift_metrics_scan", {"DriftMetricScan", "TargetDriftMetricScan"}},
        {"duplicate_row_scans", {"DatasetDuplicateRowScan"}},
        {"leakage_scans", {"DemographicLeakageScan", "TargetLeakageScan"}},
        {"missing_data_scans", {"MissingDataScan"}},
        {"missing_unknown_feature_scan", {"MissingUnknownFeatureCategoryScan"}},
        {"outlier_scans", {"OutlierScan"}},
        {"sparsity_scans", {"SparsityScan"}},
        {"mixed_datatypes_scan", {"MixedDatatypesMetricScan"}},
        {"categorical_data_metrics_scan", {"CategoricalDataMetricsScan"}},
    };
    for (auto &[module, names] : modules) {
        nb::object mod = ql::imp((std::string("quor_lumbrel.core.snapshots.snapshot_scans.") + module).c_str());
        // Fetching a class that its submodule does not define raises AttributeError here, at
        // import time.
        for (const char *name : names) m.attr(name) = mod.attr(name);
    }
    nb::list all;
    // Not derived from the table above, so a new scan needs an entry in both. A name only in the
    // table is importable but skipped by a star import; a name only here makes the star import
    // fail.
    for (const char *name : {"AbstractSnapshotScan", "AccuracyMetricScan", "BiasMetricScan", "CategoricalDataMetricsScan",
                             "ConceptDriftMetricScan", "DatasetDuplicateRowScan", "DemographicLeakageScan",
                             "DriftMetricScan", "MissingDataScan", "MissingUnknownFeatureCategoryScan", "OutlierScan",
                             "TargetDriftMetricScan", "TargetLeakageScan", "SparsityScan",
                             "DistributionChangeMetricScan", "MixedDatatypesMetricScan"})
        all.append(name);
    m.attr("__all__") = all;
}
