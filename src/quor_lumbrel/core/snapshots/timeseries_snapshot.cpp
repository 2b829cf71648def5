// quor_lumbrel.core.snapshots.timeseries_snapshot: snapshots of time series
// with their profile-metric scan.
#include "in_memory_snapshot.h"

QL_MODULE("quor_lumbrel.core.snapshots.timeseries_snapshot", m) {
    namespace nb = nanobind;
    auto spec = std::make_shared<ql_snapshots::InMemorySpec>(ql_snapshots::InMemorySpec{
        "quor_lumbrel.core.snapshots.timeseries_snapshot", "TimeseriesSnapshot", "TimeseriesSnapshotManager",
        "scan_timeseries_metrics", "quor_lumbrel.core.pipelines.identify_timeseries_pipeline", "TimeseriesPipeline",
        {{"issue_storage_limit", nb::int_(10000)}, {"metric_filter", nb::none()}, {"threshold_lookup", nb::none()}},
        nullptr});
    ql_snapshots::build_in_memory(m, spec);
}
