// quor_lumbrel.engine.db.serializer: the JSON writer of every JSON column of
// the engine store. NaN and infinities become the strings "nan", "inf" and
// "-inf" so that the stored text is strict JSON on every database; NumPy
// scalars and dataclass instances are written as plain numbers and objects.
// The writer is shared with the library database (quor_lumbrel/db_store.h).
#include "ql/module.h"
#include "quor_lumbrel/db_store.h"

QL_MODULE("quor_lumbrel.engine.db.serializer", m) { quor::store::install_serializer(m); }
