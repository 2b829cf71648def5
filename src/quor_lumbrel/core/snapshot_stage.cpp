// quor_lumbrel.core.snapshot_stage: a snapshot's stage and status. Plain
// enumerations: a member equals only itself, never its number.
#include "ql/classes.h"
#include "ql/module.h"

namespace nb = nanobind;

QL_MODULE("quor_lumbrel.core.snapshot_stage", m) {
    nb::object stage = ql::make_enum("SnapshotStage", m, {{"PRE_PRODUCTION", nb::int_(0)}, {"PRODUCTION", nb::int_(1)}});
    stage.attr("__doc__") = "The stage of the model a snapshot records: before or in production.";
    m.attr("SnapshotStage") = stage;
    nb::object status = ql::make_enum("SnapshotStatus", m, {{"INITIAL", nb::int_(0)}, {"FINAL", nb::int_(1)}});
    status.attr("__doc__") = "Whether a snapshot is still initial or final.";
    m.attr("SnapshotStatus") = status;
}
