// quor_lumbrel.engine.db.models.config: the key/value configuration table.
#include "ql/classes.h"
#include "ql/module.h"

namespace {
namespace nb = nanobind;

nb::object config_get(nb::handle cls, nb::handle session, nb::handle key) {
    nb::object row = session.attr("get")(cls, key);
    if (row.is_none()) return nb::none();
    return row.attr("value");
}

void config_set(nb::handle cls, nb::handle session, nb::handle key, nb::handle value) {
    nb::object row = session.attr("get")(cls, key);
    if (!row.is_none())
        row.attr("value") = value;
    else
        session.attr("add")(cls(nb::arg("key").none() = key, nb::arg("value").none() = value));
    session.attr("commit")();
}

nb::object config_current_project(nb::handle cls, nb::handle session) {
    nb::object no_result = ql::imp("sqlalchemy.exc").attr("NoResultFound");
    try {
        nb::object q = session.attr("query")(cls).attr("filter")(
            cls.attr("key").attr("__eq__")(cls.attr("CURRENT_PROJECT")));
        return q.attr("one")().attr("value");
    } catch (nb::python_error &e) {
        if (e.matches(no_result)) return nb::none();
        throw;
    }
}

}  // namespace

QL_MODULE("quor_lumbrel.engine.db.models.config", m) {
    nb::object sa = ql::imp("sqlalchemy");
    nb::object Base = ql::imp("quor_lumbrel.engine.db.models.base").attr("Base");
    m.attr("Base") = Base;
    nb::object Column = sa.attr("Column");
    nb::object cls =
        ql::Class("Config", m)
            .bases({Base})
            .doc("Persistent user configuration lives in this database")
            .attr("__tablename__", nb::str("config"))
            .attr("CURRENT_PROJECT", nb::str("current-project"))
            .attr("UUID", nb::str("uuid"))
            .attr("TELEMETRY_ENABLED", nb::str("telemetry-enabled"))
            .attr("key", Column(sa.attr("String")(), nb::arg("primary_key").none() = true, nb::arg("nullable").none() = false))
            .attr("value", Column(sa.attr("JSON")(), nb::arg("nullable").none() = true))
            .method("__str__",
                    [](nb::handle self) -> nb::object {
                        nb::object s = ql::builtin("str");
                        return nb::str("<QUOR:Config {}={}>").format(s(self.attr("key")), s(self.attr("value")));
                    },
                    nb::arg("self"))
            .class_method("get_current_project_id", &config_current_project, nb::arg("cls"), nb::arg("session").none())
            .class_method("get", &config_get, nb::arg("cls"), nb::arg("session").none(), nb::arg("key").none())
            .class_method("set", &config_set, nb::arg("cls"), nb::arg("session").none(), nb::arg("key").none(), nb::arg("value").none())
            .build();
    cls.attr("get_current_project_id").attr("__func__").attr("__doc__") = "Get the current project id";
    cls.attr("get").attr("__func__").attr("__doc__") = "Get configuration value";
    cls.attr("set").attr("__func__").attr("__doc__") = "Set a configuration value and commit";
    m.attr("Config") = cls;
}
