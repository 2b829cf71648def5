// quor_lumbrel.core.snapshots.embeddings_snapshots: snapshots of item
// embeddings with their drift scan.
#include "in_memory_snapshot.h"

QL_MODULE("quor_lumbrel.core.snapshots.embeddings_snapshots", m) {
    namespace nb = nanobind;
    auto spec = std::make_shared<ql_snapshots::InMemorySpec>(ql_snapshots::InMemorySpec{
        "quor_lumbrel.core.snapshots.embeddings_snapshots", "EmbeddingsSnapshot", "EmbeddingsSnapshotManager",
        "scan_drift_metrics", "quor_lumbrel.core.pipelines.embeddings_pipelines", "EmbeddingsDriftScanPipeline",
        {{"issue_storage_limit", nb::int_(10000)}, {"ignore_lower_threshold", nb::bool_(false)},
         {"ignore_upper_threshold", nb::bool_(true)}, {"metric_filter", nb::none()}},
        "This snapshot needs a comparison dataset in order to be able to run a drift metrics scan."});
    ql_snapshots::build_in_memory(m, spec);
}
