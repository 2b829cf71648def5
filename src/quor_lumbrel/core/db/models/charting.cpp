// quor_lumbrel.core.db.models.charting: histogram summaries and per-feature
// profiles, stored once per dataset checksum. Their `created` is local time.
#include "ql/module.h"
#include "quor_lumbrel/core/db/models/columns.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref datetime{"datetime", "datetime"};
};
ql::ModuleState<State> S("quor_lumbrel.core.db.models.charting");
}  // namespace

namespace nb = nanobind;
namespace cols = quor::cols;

QL_MODULE("quor_lumbrel.core.db.models.charting", m) {
    nb::object Base = cols::base();
    m.attr("Base") = Base;
    nb::object local_now = ql::function("_local_now", "_local_now", "quor_lumbrel.core.db.models.charting",
                                        []() { return S.datetime().attr("datetime").attr("now")(); });
    auto created = [&] { return cols::column(cols::type("TIMESTAMP"), {{"default", local_now}}); };
    m.attr("ChartSubmission") =
        ql::Class("ChartSubmission", m)
            .bases({Base})
            .doc("Record whether chart summary data has been submitted for a given dataset")
            .attr("__tablename__", nb::str("chartsubmission"))
            .attr("id", cols::int_id())
            .attr("hash", cols::column(cols::type("String"), {{"nullable", true}}))
            .attr("created", created())
            .attr("summary", cols::column(cols::type("JSON")))
            .build();
    // `hash` names a dataset checksum, which several dataset rows may share: a
    // database-level foreign key to the non-unique data.hash cannot be created
    // (PostgreSQL refuses it), so the link is declared on the relationships only.
    m.attr("DataFeatureProfile") =
        ql::Class("DataFeatureProfile", m)
            .bases({Base})
            .doc("Record data profile for a feature in a dataset")
            .attr("__tablename__", nb::str("datafeatureprofile"))
            .attr("id", cols::int_id())
            .attr("hash", cols::column(cols::type("String"), {{"nullable", true}}))
            .attr("created", created())
            .attr("feature", cols::column(cols::type("String")))
            .attr("condition", cols::column(cols::type("String")))
            .attr("type", cols::column(cols::type("Integer")))
            .attr("distinct_values", cols::column(cols::type("Integer")))
            .attr("maximum_value", cols::column(cols::type("Float")))
            .attr("minimum_value", cols::column(cols::type("Float")))
            .attr("num_missing_values", cols::column(cols::type("Integer"), {{"default", 0}}))
            .attr("percentage_missing_values", cols::column(cols::type("Float"), {{"default", 0.0}}))
            .build();
}
