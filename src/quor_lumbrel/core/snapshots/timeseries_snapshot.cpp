// quor_lumbrel.core.snapshots.timeseries_snapshot: snapshots of time series
// with their profile-metric scan.
#include "in_memory_snapshot.h"

// The module is declared through data alone: one InMemorySpec names the module, its snapshot and
// manager classes, the scan with its options, and the pipeline and dataset type by dotted path.
// `build_in_memory` then receives that spec together with the module object, so no scan logic
// lives here.
QL_MODULE("quor_lumbrel.core.snapshots.timeseries_snapshot", m) {
    using namespace quor::scans;
    // The outer fields are filled by position, so their order must match InMemorySpec. The scan's
    // fields are named, yet must still follow their declaration order.
    auto spec = std::make_shared<quor::snapshots::InMemorySpec>(quor::snapshots::InMemorySpec{
        "quor_lumbrel.core.snapshots.timeseries_snapshot", "TimeseriesSnapshot", "TimeseriesSnapshotManager",
        {.name = "scan_timeseries_metrics",
         .options = {{.name = "issue_storage_limit", .value = issue_limit},
                     {.name = "metric_filter", .value = null},
                     {.name = "threshold_lookup", .value = null}},
         .extra = Extra::Passed,
         .keyword_only = true,
         .description = "Scan the time-series profiles of the dataset (and of the comparison dataset): each named "
                        "sub-value of a profile is tested against its lower and upper bound."},
        "quor_lumbrel.core.pipelines.identify_timeseries_pipeline", "TimeseriesPipeline", nullptr,
        "A snapshot of time series (a dataset and an optional comparison dataset) of a project, kept in memory, on "
        "which the time-series metrics scan runs.\n\nMake one with `TimeseriesSnapshotManager(project).create(...)`.",
        "Makes the time-series snapshots of one project.",
        "quor_lumbrel.core.datasets.abstract_timeseries_dataset.AbstractTimeseriesDataset[Any]"});
    quor::snapshots::build_in_memory(m, spec);
}
