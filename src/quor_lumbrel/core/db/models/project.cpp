// quor_lumbrel.core.db.models.project: the library's projects, owned by the
// current user. Imported beside the user-facing project as ProjectRecord.
//
// A project's KPIs are a column of their own: the handler that records them
// assigns `kpis` and commits, and they come back with the row.
#include "ql/module.h"
#include "quor_lumbrel/core/db/models/columns.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref User{"User", "quor_lumbrel.core.db.models.user", "User"};
};
ql::ModuleState<State> S("quor_lumbrel.core.db.models.project");
}  // namespace

namespace {
namespace nb = nanobind;
namespace cols = quor::cols;

constexpr const char *kMod = "quor_lumbrel.core.db.models.project";

nb::object to_db(nb::handle cls, nb::handle session, nb::handle project) {
    nb::object name = project.attr("name");
    nb::object owner = S.User().attr("get_current_user")(session);
    nb::object criteria = project.attr("_selection_criteria");
    return cls(nb::arg("name") = name, nb::arg("owner") = owner, nb::arg("selection_criteria") = criteria);
}

}  // namespace

QL_MODULE("quor_lumbrel.core.db.models.project", m) {
    nb::object Base = cols::base();
    m.attr("Base") = Base;
    nb::object owner_id = cols::column(cols::type("Integer"), {{"foreign_key", "users.id"}});
    nb::object cls =
        ql::Class("Project", m)
            .bases({Base})
            .doc("A row of a project of the library: its name, owner, selection criteria, KPIs and snapshots.")
            .attr("__tablename__", nb::str("project"))
            .attr("id", cols::short_id(true))
            .attr("name", cols::column(cols::type("String")))
            .attr("deleted", cols::column(cols::type("Boolean"), {{"default", false}}))
            .attr("owner_id", owner_id)
            .attr("created", cols::created(kMod))
            .attr("modified", cols::modified(kMod))
            .attr("selection_criteria", cols::column(cols::type("String")))
            .attr("kpis", cols::column(cols::type("JSON")))
            .attr("owner", cols::relationship("User", {{"foreign_keys", nb::make_tuple(owner_id)}, {"backref", "projects"}}))
            .attr("snapshots", cols::relationship("Snapshot", {{"order_by", "Snapshot.created"}, {"back_populates", "project"}}))
            .class_method("to_db", &to_db, nb::arg("cls"), nb::arg("session"), nb::arg("project"),
                          ql::hints({{"session", nb::str("sqlalchemy.orm.Session")},
                                     {"project", nb::str("quor_lumbrel.core.projects.Project")}, {"return", nb::str("Project")}}))
            .attr("__json__", cols::json_fields(m, "Project", {"id", "name", "owner_id", "created", "modified", "owner",
                                                               "selection_criteria", "deleted"}))
            .build();
    cls.attr("to_db").attr("__func__").attr("__doc__") = "Create a db record from a user project";
    m.attr("Project") = cls;
}
