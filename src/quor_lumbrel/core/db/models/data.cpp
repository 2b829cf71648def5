// quor_lumbrel.core.db.models.data: datasets by name and checksum, and the
// library configuration each was stored with.
#include "ql/module.h"
#include "quor_lumbrel/core/db/models/columns.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref orm{"orm", "sqlalchemy.orm"};
};
ql::ModuleState<State> S("quor_lumbrel.core.db.models.data");
}  // namespace

namespace nb = nanobind;
namespace cols = quor::cols;

QL_MODULE("quor_lumbrel.core.db.models.data", m) {
    nb::object Base = cols::base();
    m.attr("Base") = Base;
    m.attr("DataConfig") =
        ql::Class("DataConfig", m)
            .bases({Base})
            .doc("A row of the library configuration a dataset was stored with.")
            .attr("__tablename__", nb::str("dataconfig"))
            .attr("id", cols::short_id())
            .attr("data_id", cols::column(cols::type("String"), {{"foreign_key", "data.id"}, {"nullable", true}}))
            .attr("data", cols::relationship("Data", {{"back_populates", "config"}}))
            .attr("config_details", cols::column(cols::type("JSON")))
            .build();
    // Feature profiles are joined on equal checksums (see charting); both
    // directions are read-only views, written through their own rows.
    m.attr("Data") =
        ql::Class("Data", m)
            .bases({Base})
            .doc("A row of a dataset, known by its name and checksum, with its configuration and feature profiles.")
            .attr("__tablename__", nb::str("data"))
            .attr("id", cols::short_id())
            .attr("name", cols::column(cols::type("String")))
            .attr("hash", cols::column(cols::type("String")))
            .attr("feature_profiles",
                  cols::relationship("DataFeatureProfile",
                                     {{"primaryjoin", "Data.hash == foreign(DataFeatureProfile.hash)"},
                                      {"viewonly", true},
                                      {"backref", S.orm().attr("backref")(
                                                      "data", nb::arg("viewonly") = true, nb::arg("uselist") = true)}}))
            .attr("config", cols::relationship("DataConfig", {{"uselist", false}, {"back_populates", "data"}}))
            .build();
}
