// quor_lumbrel.core.db: the library database. Importing the package binds the
// database handlers to the event bus, before any module of it is loaded, so
// every event raiser finds them registered.
#include "ql/classes.h"
#include "ql/module.h"

QL_MODULE("quor_lumbrel.core.db", m) {
    nanobind::object reg = ql::imp("quor_lumbrel.core.db.handlers").attr("register_db_handlers");
    m.attr("register_db_handlers") = reg;
    reg();
}
