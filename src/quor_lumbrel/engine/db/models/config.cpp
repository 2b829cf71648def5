// quor_lumbrel.engine.db.models.config: the key/value configuration table.
#include "ql/module.h"
#include "quor_lumbrel/db_store.h"

// Fetches the shared Base, republishes it, and hands it to a store helper that builds the Config
// table.
QL_MODULE("quor_lumbrel.engine.db.models.config", m) {
    nanobind::object Base = ql::imp("quor_lumbrel.engine.db.models.base").attr("Base");
    m.attr("Base") = Base;
    m.attr("Config") = quor::store::make_config_table(m, Base);
}
