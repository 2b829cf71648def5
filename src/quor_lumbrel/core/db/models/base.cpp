// quor_lumbrel.core.db.models.base: the declarative base of the library database's tables.
#include "ql/classes.h"
#include "ql/module.h"

QL_MODULE("quor_lumbrel.core.db.models.base", m) {
    m.attr("Base") = ql::imp("sqlalchemy.orm").attr("declarative_base")();
}
