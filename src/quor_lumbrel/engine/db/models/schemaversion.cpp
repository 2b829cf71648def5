// quor_lumbrel.engine.db.models.schemaversion: the schema number of databases
// made before file migrations existed (read only).
#include "ql/classes.h"
#include "ql/module.h"

namespace nb = nanobind;

QL_MODULE("quor_lumbrel.engine.db.models.schemaversion", m) {
    nb::object sa = ql::imp("sqlalchemy");
    nb::object Base = ql::imp("quor_lumbrel.engine.db.models.base").attr("Base");
    m.attr("Base") = Base;
    m.attr("SchemaVersion") =
        ql::Class("SchemaVersion", m)
            .bases({Base})
            .attr("__tablename__", nb::str("schema_version"))
            .attr("version", sa.attr("Column")(sa.attr("Integer")(), nb::arg("primary_key").none() = true))
            .method("__repr__",
                    [](nb::handle self) -> nb::object {
                        return nb::str("<QUOR:Schema version {}>").format(self.attr("version"));
                    },
                    nb::arg("self"))
            .build();
}
