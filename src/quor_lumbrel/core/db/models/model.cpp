// quor_lumbrel.core.db.models.model: one row per distinct (architecture, label)
// of the models that snapshots refer to.
#include "ql/module.h"
#include "quor_lumbrel/core/db/models/columns.h"

namespace nb = nanobind;
namespace cols = quor::cols;

// Defines the table of models as plain string columns plus a creation time, with no relationship
// declared on this side.
QL_MODULE("quor_lumbrel.core.db.models.model", m) {
    nb::object Base = cols::base();
    m.attr("Base") = Base;
    // The id and created values are Python-side defaults that SQLAlchemy fills at insert, so a raw
    // SQL insert has to supply its own id.
    m.attr("Model") = ql::Class("Model", m)
                          .bases({Base})
                          .doc("The record representing a user's model")
                          .attr("__tablename__", nb::str("model"))
                          .attr("id", cols::short_id())
                          .attr("architecture", cols::column(cols::type("String")))
                          .attr("label", cols::column(cols::type("String")))
                          .attr("created", cols::created("quor_lumbrel.core.db.models.model"))
                          .build();
}
