// quor_lumbrel.engine.db.models.model_test: one row per stored test run.
#include "ql/classes.h"
#include "ql/module.h"
#include "ql/state.h"
#include "quor_lumbrel/engine/db/models/json_forms.h"

namespace nb = nanobind;

namespace {
// What this module's row defaults call, resolved on first use (ql/state.h).
struct State {
    ql::Ref uuid{"uuid", "uuid"};
};
ql::ModuleState<State> S("quor_lumbrel.engine.db.models.model_test");
}  // namespace

// Builds the ModelTestLogs table class on the shared Base, then publishes it. Its `to_json` leans
// on the shared row helpers for the id and the two times and passes the other columns through.
QL_MODULE("quor_lumbrel.engine.db.models.model_test", m) {
    nb::object sa = ql::imp("sqlalchemy");
    nb::object Base = ql::imp("quor_lumbrel.engine.db.models.base").attr("Base");
    m.attr("Base") = Base;
    nb::object Column = sa.attr("Column");
    // Passed uncalled as the column default, so an insert without a run_id gets its own uuid4,
    // kept as 16 raw bytes rather than as text.
    nb::object fresh_run_id = ql::function("_new_run_id", "_new_run_id", "quor_lumbrel.engine.db.models.model_test",
                                           []() -> nb::object { return S.uuid().attr("uuid4")().attr("bytes"); });

    nb::object cls =
        ql::Class("ModelTestLogs", m)
            .bases({Base})
            .doc("The stored log of one test run: its test, parameters, start and end times, result, project and "
                 "pipeline.")
            .attr("__tablename__", nb::str("test_logs"))
            .attr("run_id", Column(sa.attr("BLOB")(), nb::arg("primary_key").none() = true, nb::arg("default").none() = fresh_run_id))
            .attr("test_name", Column(sa.attr("VARCHAR")()))
            .attr("test_params", Column(sa.attr("JSON")()))
            .attr("test_started", Column(sa.attr("TIMESTAMP")()))
            .attr("test_finished", Column(sa.attr("TIMESTAMP")()))
            .attr("result", Column(sa.attr("JSON")()))
            .attr("project", Column(sa.attr("VARCHAR")()))
            .attr("pipeline", Column(sa.attr("VARCHAR")()))
            .method("to_json",
                    [](nb::handle self) -> nb::dict {
                        // A shallow form: `test_params` and `result` are the row's own objects, so
                        // changing them in the dict changes them on the row too.
                        nb::dict out;
                        // Sixteen bytes give 20 characters, five for every four bytes. The default
                        // fills run_id at flush, so a new row without an explicit id still holds
                        // None here, which a85encode refuses.
                        out["run_id"] = quor::db::ascii85_text(self.attr("run_id"));
                        out["test_name"] = self.attr("test_name");
                        out["test_params"] = self.attr("test_params");
                        // Both times must be set, since isoformat is called on the value itself
                        // and None has no such method.
                        out["test_started"] = quor::db::iso_text(self.attr("test_started"));
                        out["test_finished"] = quor::db::iso_text(self.attr("test_finished"));
                        out["result"] = self.attr("result");
                        out["project"] = self.attr("project");
                        out["pipeline"] = self.attr("pipeline");
                        return out;
                    },
                    nb::arg("self"),
                    "Returns the log as JSON data: the run id as Ascii85 text, the times as ISO text.")
            .build();
    // The dict has to be in place before the next line stores the "return" entry in it.
    cls.attr("to_json").attr("__annotations__") = nb::dict();
    cls.attr("to_json").attr("__annotations__")["return"] = ql::subscript(ql::builtin("dict"), nb::make_tuple(ql::builtin("str"), ql::builtin("object")));
    m.attr("ModelTestLogs") = cls;
}
