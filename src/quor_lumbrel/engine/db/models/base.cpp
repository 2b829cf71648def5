// quor_lumbrel.engine.db.models.base: the declarative base of the engine store's tables.
#include "ql/module.h"
#include "quor_lumbrel/db_store.h"

QL_MODULE("quor_lumbrel.engine.db.models.base", m) {
    quor::store::declarative_base(m, "The declarative base of the engine store's tables.");
}
