// quor_lumbrel.core.snapshots.embeddings_snapshots: snapshots of item
// embeddings with their drift scan.
#include "in_memory_snapshot.h"

// Describes the embeddings snapshot, its manager and its single drift scan as data, and leaves the
// building of both classes to the shared in-memory code. The pipeline is given by module and class
// name and imported only when the scan runs, so this module loads without it. As a comparison
// message is set, a scan without a comparison dataset stops before that import.
QL_MODULE("quor_lumbrel.core.snapshots.embeddings_snapshots", m) {
    using namespace quor::scans;
    // Shared ownership is needed because the scan's closure reads the spec on each call, after
    // this body has returned. The values are positional and must follow the field order of
    // InMemorySpec.
    auto spec = std::make_shared<quor::snapshots::InMemorySpec>(quor::snapshots::InMemorySpec{
        "quor_lumbrel.core.snapshots.embeddings_snapshots", "EmbeddingsSnapshot", "EmbeddingsSnapshotManager",
        {.name = "scan_drift_metrics",
         .options = {{.name = "issue_storage_limit", .value = issue_limit},
                     {.name = "ignore_lower_threshold", .value = flag(false)},
                     {.name = "ignore_upper_threshold", .value = flag(true)},
                     {.name = "metric_filter", .value = null}},
         .extra = Extra::Passed,
         .keyword_only = true,
         .description = "Scan for drift between the base and the comparison embeddings: each drift metric is tested "
                        "against its threshold interval on the whole data. A snapshot without a comparison dataset "
                        "raises ValueError."},
        "quor_lumbrel.core.pipelines.embeddings_pipelines", "EmbeddingsDriftScanPipeline",
        "This snapshot needs a comparison dataset in order to be able to run a drift metrics scan.",
        "A snapshot of item embeddings (a base and a comparison dataset) of a project, kept in memory, on which the "
        "embeddings drift scan runs.\n\nMake one with `EmbeddingsSnapshotManager(project).create(...)`.",
        "Makes the embeddings snapshots of one project.",
        "quor_lumbrel.core.datasets.abstract_embeddings_dataset.AbstractEmbeddingsDataset[Any, Any]"});
    quor::snapshots::build_in_memory(m, spec);
}
