// quor_lumbrel.core.db.models.contributor: users who contribute to a project
// they do not own, each with a read-only flag.
#include "ql/module.h"
#include "quor_lumbrel/core/db/models/columns.h"

namespace nb = nanobind;
namespace cols = quor::cols;

// Defines the link table between users and projects, with a relationship to each side. Integer
// user ids and string project ids are stored as foreign keys.
QL_MODULE("quor_lumbrel.core.db.models.contributor", m) {
    nb::object Base = cols::base();
    m.attr("Base") = Base;
    // Both key columns are built before the class because the same Column object must serve as the
    // class attribute and in foreign_keys; a second cols::column call would make an unrelated
    // column.
    nb::object user_id = cols::column(cols::type("Integer"), {{"foreign_key", "users.id"}});
    nb::object project_id = cols::column(cols::type("String"), {{"foreign_key", "project.id"}});
    // The backrefs yield Contributor rows: project.contributors lists links, and the User behind
    // one is its user attribute.
    m.attr("Contributor") =
        ql::Class("Contributor", m)
            .bases({Base})
            .doc("A row of a user who contributes to a project they do not own, read-only or not.")
            .attr("__tablename__", nb::str("contributor"))
            .attr("id", cols::int_id())
            .attr("user_id", user_id)
            .attr("project_id", project_id)
            .attr("read_only", cols::column(cols::type("Boolean"), {{"default", false}}))
            .attr("user", cols::relationship("User", {{"foreign_keys", nb::make_tuple(user_id)}, {"backref", "users"}}))
            .attr("project", cols::relationship("Project", {{"foreign_keys", nb::make_tuple(project_id)},
                                                            {"backref", "contributors"}}))
            .attr("__json__", cols::json_fields(m, "Contributor", {"id", "user_id", "project_id", "read_only"}))
            .build();
}
