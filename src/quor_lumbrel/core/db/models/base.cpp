// quor_lumbrel.core.db.models.base: the declarative base of the library database's tables.
#include "ql/module.h"
#include "quor_lumbrel/db_store.h"

QL_MODULE("quor_lumbrel.core.db.models.base", m) {
    quor::store::declarative_base(m, "The declarative base of the library database's tables.");
}
