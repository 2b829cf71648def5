// quor_lumbrel.core.db.models.__template__: Blank Template for new models.
// Prefer the plain class name (Project) over one with the suffix Record; the
// suffix belongs to imports beside a user-facing class of the same name.
// Nothing imports this module, so no database gets its table.
#include "ql/module.h"
#include "quor_lumbrel/core/db/models/columns.h"

namespace nb = nanobind;
namespace cols = quor::cols;

QL_MODULE("quor_lumbrel.core.db.models.__template__", m) {
    constexpr const char *kMod = "quor_lumbrel.core.db.models.__template__";
    m.attr("__doc__") = "Blank Template for new models\n\nPrefer the plain class name over the name with the suffix Record.";
    nb::object Base = cols::base();
    m.attr("Base") = Base;
    m.attr("Template") = ql::Class("Template", m)
                             .bases({Base})
                             .attr("__tablename__", nb::str("template"))
                             .attr("id", cols::column(cols::type("Integer"), {{"primary_key", true}}))
                             .attr("name", cols::column(cols::type("String")))
                             .attr("created", cols::created(kMod))
                             .attr("modified", cols::modified(kMod))
                             .build();
}
