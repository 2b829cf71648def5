// quor_lumbrel.core.db.models.schemaversion: Define the database schema version
// (the legacy schema number, read only).
#include "ql/module.h"
#include "quor_lumbrel/db_store.h"

QL_MODULE("quor_lumbrel.core.db.models.schemaversion", m) {
    nanobind::object Base = ql::imp("quor_lumbrel.core.db.models.base").attr("Base");
    m.attr("Base") = Base;
    m.attr("__doc__") = "Define the database schema version";
    m.attr("SchemaVersion") = quor::store::make_schema_version_table(m, Base);
}
