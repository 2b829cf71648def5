// quor_lumbrel.engine.db.migrate: brings the engine store up to date.
//
// A new database gets its tables from the table classes and only records the
// shipped SQL files as applied; an older database runs the files it has not
// run yet, each committed together with its `migration` row. Processes that
// share a database migrate one at a time, so two daemons starting at once
// cannot interleave their table creation, identifier and migration rows.
// The mechanics are shared with the library database (quor_lumbrel/db_store.h).
#include "ql/module.h"
#include "quor_lumbrel/db_store.h"

namespace nb = nanobind;

QL_MODULE("quor_lumbrel.engine.db.migrate", m) {
    ql::imp("quor_lumbrel.engine.db.models");
    m.attr("_get_sample_data_path") =
        ql::imp("quor_lumbrel.engine.utils.get_sample_data_path").attr("_get_sample_data_path");
    quor::store::install_migrate(m, "quor_lumbrel.engine.db.models", "engine/db/migrations");
}
