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

namespace {
namespace nb = nanobind;

// The folder of a package data collection of quor_lumbrel.core, for
// installations whose quor_lumbrel.core.utils does not provide it: the
// package folder lies beside the shared object that every module records as
// its file.
nb::object core_data_path(nb::object folder_name) {
    nb::object modules = ql::imp("sys").attr("modules");
    nb::object file = nb::getattr(modules.attr("__getitem__")("quor_lumbrel"), "__file__", nb::none());
    nb::object location = ql::imp("pathlib").attr("Path")(file);
    if (nb::cast<std::string>(location.attr("name")).ends_with(".py")) return location.attr("parent") / folder_name;
    return location.attr("parent") / nb::str("quor_lumbrel") / nb::str("core") / folder_name;
}

}  // namespace

QL_MODULE("quor_lumbrel.core.db.migrate", m) {
    ql::imp("quor_lumbrel.core.db.models");
    nb::object path_fn;
    try {
        path_fn = ql::imp("quor_lumbrel.core.utils").attr("_get_sample_data_path");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
        path_fn = ql::function("_get_sample_data_path", "_get_sample_data_path", "quor_lumbrel.core.db.migrate",
                               &core_data_path, nb::arg("folder_name") = "sample_data");
    }
    m.attr("_get_sample_data_path") = path_fn;
    quor::store::install_migrate(m, "quor_lumbrel.core.db.models", "db/migrations");
}
