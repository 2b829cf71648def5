// quor_lumbrel.core.db.models.config: the key/value settings of the library database.
#include "ql/module.h"
#include "quor_lumbrel/db_store.h"

QL_MODULE("quor_lumbrel.core.db.models.config", m) {
    nanobind::object Base = ql::imp("quor_lumbrel.core.db.models.base").attr("Base");
    m.attr("Base") = Base;
    m.attr("Config") = quor::store::make_config_table(m, Base);
}
