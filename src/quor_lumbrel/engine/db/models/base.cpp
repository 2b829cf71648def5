// quor_lumbrel.engine.db.models.base: the declarative base of the engine store's tables.
#include "ql/classes.h"
#include "ql/module.h"

QL_MODULE("quor_lumbrel.engine.db.models.base", m) {
    m.attr("Base") = ql::imp("sqlalchemy.orm").attr("declarative_base")();
}
