// quor_lumbrel.core.db.models.migration: one row per migration file applied.
#include "ql/module.h"
#include "quor_lumbrel/db_store.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref Base{"Base", "quor_lumbrel.core.db.models.base", "Base"};
};
ql::ModuleState<State> S("quor_lumbrel.core.db.models.migration");
}  // namespace

QL_MODULE("quor_lumbrel.core.db.models.migration", m) {
    nanobind::object Base = S.Base.get();
    m.attr("Base") = Base;
    m.attr("Migration") = quor::store::make_migration_table(m, Base);
}
