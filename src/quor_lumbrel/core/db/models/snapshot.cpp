// quor_lumbrel.core.db.models.snapshot: a project's tabular snapshots with
// their datasets, model, stage and status. Imported as SnapshotRecord beside
// the user-facing snapshot.
//
// `significant_features` is stored as the names joined by "," and read back
// as the list of names, so that no names read back as [] rather than [""].
// Writers may give the list (or the joined text); a name that itself holds ","
// is refused, since it would read back as two names.
#include "ql/checked.h"
#include "ql/module.h"
#include "quor_lumbrel/core/db/models/columns.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    // Supplies the SnapshotStage and SnapshotStatus enums. The module body below already asks for
    // it, so it is imported while this module loads.
    ql::Ref snapshot_stage{"snapshot_stage", "quor_lumbrel.core.snapshot_stage"};
};
ql::ModuleState<State> S("quor_lumbrel.core.db.models.snapshot");
}  // namespace

namespace {
namespace nb = nanobind;
namespace cols = quor::cols;

constexpr const char *kMod = "quor_lumbrel.core.db.models.snapshot";

// Runs when a statement's parameters are bound, for filters as well as writes. Text is passed on
// without the comma check, since it counts as already joined: "age,income" is read back as two
// names. An empty list becomes an empty text, which keeps it distinct from None.
nb::object bind_names(nb::handle, nb::handle value, nb::handle) {
    if (value.is_none() || nb::isinstance<nb::str>(value)) return nb::borrow(value);
    nb::list names;
    for (nb::handle item : value) {
        // Items that are not text are converted, so a column named by the number 3 is stored, and
        // later read back, as "3".
        nb::str name = nb::str(item);
        // Checked name by name, because after joining the separator cannot be told from a comma
        // within a name: "age" and "zip,code" would be stored as "age,zip,code" and come back as
        // three names.
        if (ql::truth(name.attr("__contains__")(","))) {
            std::string msg = "Feature name " + nb::cast<std::string>(nb::repr(name)) +
                              " holds ',', which separates the stored significant features";
            throw nb::value_error(msg.c_str());
        }
        names.append(name);
    }
    return nb::str(",").attr("join")(names);
}

// The reverse of bind_names. None stays None, so a snapshot whose features were never recorded
// differs from one where none were significant.
nb::object read_names(nb::handle, nb::handle value, nb::handle) {
    if (value.is_none()) return nb::none();
    // Needed because splitting an empty text in Python gives a list with one empty name, not an
    // empty list.
    if (nb::len(value) == 0) return nb::list();
    return value.attr("split")(",");
}

}  // namespace

QL_MODULE("quor_lumbrel.core.db.models.snapshot", m) {
    nb::object Base = cols::base();
    m.attr("Base") = Base;
    nb::object stages = S.snapshot_stage.get();
    nb::object sa = cols::sa();

    // The conversion happens at the database boundary only. An attribute keeps exactly what the
    // writer assigned, perhaps the joined text, until the row is loaded again and yields a list.
    // Appending to the list in place is not noticed as a change; assign a new list to have it
    // stored.
    nb::object names_type = ql::Class("FeatureNames", m)
                                .bases({sa.attr("types").attr("TypeDecorator")})
                                .doc("Feature names stored as one text joined by ','; read back as a list.")
                                .attr("impl", sa.attr("String"))
                                .attr("cache_ok", nb::bool_(true))
                                .method("process_bind_param", &bind_names, nb::arg("self"), nb::arg("value"), nb::arg("dialect"),
                                        "The names as stored: a list joined by ',' (a text or None as it is). "
                                        "Raises ValueError for a name that holds ','.",
                                        ql::hints({{"value", nb::str("list[str] | str | None")},
                                                   {"dialect", nb::str("sqlalchemy.engine.Dialect")},
                                                   {"return", nb::str("str | None")}}))
                                .method("process_result_value", &read_names, nb::arg("self"), nb::arg("value"), nb::arg("dialect"),
                                        "The stored text as the list of names ([] for an empty text, None for "
                                        "None).",
                                        ql::hints({{"value", nb::str("str | None")},
                                                   {"dialect", nb::str("sqlalchemy.engine.Dialect")},
                                                   {"return", nb::str("list[str] | None")}}))
                                .build();
    m.attr("FeatureNames") = names_type;

    // Enumerations are stored by member name, as text on every database.
    auto enum_col = [&](const char *name) {
        // Each call makes a separate column with its own Enum type. Since names are what is
        // stored, renaming a member of either enum makes existing rows with the old name
        // unreadable.
        return cols::column(sa.attr("Enum")(stages.attr(name), nb::arg("native_enum") = false));
    };
    // The four key columns are held in variables because the relationships below must refer to the
    // same Column objects that are set on the class.
    nb::object project_id = cols::column(cols::type("String"), {{"foreign_key", "project.id"}});
    nb::object model_id = cols::column(cols::type("String"), {{"foreign_key", "model.id"}});
    nb::object data_id = cols::column(cols::type("String"), {{"foreign_key", "data.id"}});
    // A second key to the same table as data_id. With two of them SQLAlchemy cannot work out which
    // one a relationship to Data follows and raises an error, so data and comparison_data each
    // name theirs through foreign_keys.
    nb::object comparison_data_id = cols::column(cols::type("String"), {{"foreign_key", "data.id"}});
    // back_populates works in pairs: project here must match snapshots on Project, and scans must
    // match snapshot on Scan, so a rename has to be made on both sides. The scans are sorted by
    // creation time when they are loaded; one appended later stays at the end until the next load.
    // The JSON fields name columns only, leaving out the related objects.
    m.attr("Snapshot") =
        ql::Class("Snapshot", m)
            .bases({Base})
            .doc("A row of a snapshot of a project: its datasets, model, stage, status, significant features and "
                 "pipeline run, with its scans.")
            .attr("__tablename__", nb::str("snapshot"))
            .attr("id", cols::short_id())
            .attr("pipeline_id", cols::column(cols::type("String")))
            .attr("run_id", cols::column(cols::type("String")))
            .attr("created", cols::created(kMod))
            .attr("name", cols::column(cols::type("String")))
            .attr("project_id", project_id)
            .attr("model_id", model_id)
            .attr("data_id", data_id)
            .attr("comparison_data_id", comparison_data_id)
            .attr("stage", enum_col("SnapshotStage"))
            .attr("status", enum_col("SnapshotStatus"))
            .attr("significant_features", cols::column(names_type()))
            .attr("meta", cols::column(cols::type("JSON")))
            .attr("project", cols::relationship("Project", {{"foreign_keys", nb::make_tuple(project_id)},
                                                            {"back_populates", "snapshots"}}))
            .attr("scans", cols::relationship("Scan", {{"back_populates", "snapshot"}, {"order_by", "Scan.created"}}))
            .attr("model", cols::relationship("Model", {{"foreign_keys", nb::make_tuple(model_id)}}))
            .attr("data", cols::relationship("Data", {{"foreign_keys", nb::make_tuple(data_id)}}))
            .attr("comparison_data", cols::relationship("Data", {{"foreign_keys", nb::make_tuple(comparison_data_id)}}))
            .attr("__json__", cols::json_fields(m, "Snapshot", {"id", "pipeline_id", "run_id", "created", "name",
                                                                "project_id", "model_id", "data_id", "comparison_data_id",
                                                                "stage", "status", "significant_features", "meta"}))
            .build();
}
