// quor_lumbrel.core.db.models.migration: one row per migration file applied.
#include "ql/module.h"
#include "quor_lumbrel/db_store.h"

QL_MODULE("quor_lumbrel.core.db.models.migration", m) {
    nanobind::object Base = ql::imp("quor_lumbrel.core.db.models.base").attr("Base");
    m.attr("Base") = Base;
    m.attr("Migration") = quor::store::make_migration_table(m, Base);
}
