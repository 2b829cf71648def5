// quor_lumbrel.core.db: the library database. Importing the package binds the
// database handlers to the event bus, before any module of it is loaded, so
// every event raiser finds them registered.
#include "ql/classes.h"
#include "ql/module.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref handlers{"handlers", "quor_lumbrel.core.db.handlers"};
};
ql::ModuleState<State> S("quor_lumbrel.core.db");
}  // namespace

QL_MODULE("quor_lumbrel.core.db", m) {
    nanobind::object reg = S.handlers().attr("register_db_handlers");
    m.attr("register_db_handlers") = reg;
    reg();
}
