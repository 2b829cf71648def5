// quor_lumbrel.core.db.migrate: brings the library database up to date before
// the first session of a process is handed out.
//
// A new database gets its tables from the table classes and only records the
// shipped SQL files (package folder core/db/migrations) as applied; an older
// database runs the files it has not run yet, each committed together with its
// `migration` row. Runs on one database are serialised across processes. The
// mechanics are shared with the engine store (quor_lumbrel/db_store.h).
#include "ql/module.h"
#include "quor_lumbrel/db_store.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref models{"models", "quor_lumbrel.core.db.models"};
    ql::Ref Path{"Path", "pathlib", "Path"};
    ql::Ref sys{"sys", "sys"};
    ql::Ref utils{"utils", "quor_lumbrel.core.utils"};
};
ql::ModuleState<State> S("quor_lumbrel.core.db.migrate");
}  // namespace

namespace {
namespace nb = nanobind;

// The folder of a package data collection of quor_lumbrel.core, for
// installations whose quor_lumbrel.core.utils does not provide it: the
// package folder lies beside the shared object that every module records as
// its file.
nb::object core_data_path(nb::object folder_name) {
    nb::object modules = S.sys().attr("modules");
    nb::object file = nb::getattr(modules.attr("__getitem__")("quor_lumbrel"), "__file__", nb::none());
    nb::object location = S.Path()(file);
    if (nb::cast<std::string>(location.attr("name")).ends_with(".py")) return location.attr("parent") / folder_name;
    return location.attr("parent") / nb::str("quor_lumbrel") / nb::str("core") / folder_name;
}

}  // namespace

QL_MODULE("quor_lumbrel.core.db.migrate", m) {
    S.models.get();
    nb::object path_fn;
    try {
        path_fn = S.utils().attr("_get_sample_data_path");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
        path_fn = ql::function("_get_sample_data_path", "_get_sample_data_path", "quor_lumbrel.core.db.migrate",
                               &core_data_path, nb::arg("folder_name") = "sample_data");
    }
    m.attr("_get_sample_data_path") = path_fn;
    quor::store::install_migrate(m, "quor_lumbrel.core.db.models", "db/migrations");
}
