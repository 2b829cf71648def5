// quor_lumbrel.core.snapshots: the snapshot classes, their managers and the
// stage, status and scan-type enumerations. The enumerations are bound first,
// because the snapshot module reads them when it loads.
#include "ql/classes.h"
#include "ql/module.h"

namespace nb = nanobind;

QL_MODULE("quor_lumbrel.core.snapshots", m) {
    nb::object stage = ql::imp("quor_lumbrel.core.snapshot_stage");
    m.attr("SnapshotStage") = stage.attr("SnapshotStage");
    m.attr("SnapshotStatus") = stage.attr("SnapshotStatus");
    m.attr("SnapshotScanType") = ql::imp("quor_lumbrel.core.snapshots.types").attr("SnapshotScanType");
    nb::object snapshots = ql::imp("quor_lumbrel.core.snapshots.snapshots");
    m.attr("SnapshotManager") = snapshots.attr("SnapshotManager");
    m.attr("Snapshot") = snapshots.attr("Snapshot");
    nb::list all;
    for (const char *name : {"SnapshotStage", "SnapshotStatus", "SnapshotManager", "Snapshot"}) all.append(name);
    // The other kinds of snapshot join when their modules are part of the build.
    const char *const others[][3] = {
        {"recommender_snapshots", "RecommenderSnapshotManager", "RecommenderSnapshot"},
        {"embeddings_snapshots", "EmbeddingsSnapshotManager", "EmbeddingsSnapshot"},
        {"timeseries_snapshot", "TimeseriesSnapshotManager", "TimeseriesSnapshot"}};
    for (auto &o : others) {
        std::string mod_name = std::string("quor_lumbrel.core.snapshots.") + o[0];
        nb::object mod = nb::steal(PyImport_ImportModule(mod_name.c_str()));
        if (!mod.is_valid()) {
            PyErr_Clear();
            continue;
        }
        for (int i = 1; i < 3; ++i) {
            m.attr(o[i]) = mod.attr(o[i]);
            all.append(o[i]);
        }
    }
    all.append("SnapshotScanType");
    m.attr("__all__") = all;
}
