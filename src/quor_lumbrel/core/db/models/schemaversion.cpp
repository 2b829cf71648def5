// quor_lumbrel.core.db.models.schemaversion: Define the database schema version
// (the legacy schema number, read only).
#include "ql/module.h"
#include "quor_lumbrel/db_store.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref Base{"Base", "quor_lumbrel.core.db.models.base", "Base"};
};
ql::ModuleState<State> S("quor_lumbrel.core.db.models.schemaversion");
}  // namespace

QL_MODULE("quor_lumbrel.core.db.models.schemaversion", m) {
    nanobind::object Base = S.Base.get();
    m.attr("Base") = Base;
    m.attr("__doc__") = "Define the database schema version";
    m.attr("SchemaVersion") = quor::store::make_schema_version_table(m, Base);
}
