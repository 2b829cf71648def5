// quor_lumbrel.engine.db.models.schemaversion: the schema number of databases
// made before file migrations existed (read only).
#include "ql/module.h"
#include "quor_lumbrel/db_store.h"

QL_MODULE("quor_lumbrel.engine.db.models.schemaversion", m) {
    nanobind::object Base = ql::imp("quor_lumbrel.engine.db.models.base").attr("Base");
    m.attr("Base") = Base;
    m.attr("SchemaVersion") = quor::store::make_schema_version_table(m, Base);
}
