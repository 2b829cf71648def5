// quor_lumbrel.core.db.models.base: the declarative base of the library database's tables.
#include "ql/classes.h"
#include "ql/module.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref orm{"orm", "sqlalchemy.orm"};
};
ql::ModuleState<State> S("quor_lumbrel.core.db.models.base");
}  // namespace

QL_MODULE("quor_lumbrel.core.db.models.base", m) {
    m.attr("Base") = S.orm().attr("declarative_base")();
}
