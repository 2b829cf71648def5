// quor_lumbrel.engine.entities.scanner.datastate_factory: data value type ->
// data-state class. Loading it loads no other module of the package; the
// state types appear only in its declarations.
#include "ql/module.h"
#include "state_factory.h"

QL_MODULE("quor_lumbrel.engine.entities.scanner.datastate_factory", m) {
    using namespace quor::states;
    build_factory(m,
                  {"DataStateFactory", "quor_lumbrel.engine.entities.scanner.datastate_factory",
                   "create_datastate", "Datastate for ", "AbstractDataState", "_StateParams"},
                  nb::str("FunctionMapping"));
}
