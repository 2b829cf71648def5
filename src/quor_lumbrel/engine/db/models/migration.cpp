// quor_lumbrel.engine.db.models.migration: one row per migration file applied.
#include "ql/classes.h"
#include "ql/module.h"

namespace nb = nanobind;

// Declares the Migration table on the shared Base, with a text primary key and a date filled by a
// Python-side default.
QL_MODULE("quor_lumbrel.engine.db.models.migration", m) {
    nb::object sa = ql::imp("sqlalchemy");
    nb::object Base = ql::imp("quor_lumbrel.engine.db.models.base").attr("Base");
    m.attr("Base") = Base;
    nb::object Column = sa.attr("Column");
    // The column receives the function itself, not its result, so SQLAlchemy calls it for an
    // insert that gives no date; a value computed here would freeze at import time. The datetime
    // is aware, in UTC.
    nb::object now_utc = ql::function("_utc_now", "_utc_now", "quor_lumbrel.engine.db.models.migration", []() {
        nb::object dt = ql::imp("datetime");
        return dt.attr("datetime").attr("now")(dt.attr("UTC"));
    });
    m.attr("Migration") = ql::Class("Migration", m)
                              .bases({Base})
                              .attr("__tablename__", nb::str("migration"))
                              .attr("name", Column(sa.attr("String")(), nb::arg("primary_key").none() = true))
                              .attr("date", Column(sa.attr("TIMESTAMP")(), nb::arg("default").none() = now_utc))
                              .build();
}
