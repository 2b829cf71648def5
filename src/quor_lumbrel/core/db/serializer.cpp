// quor_lumbrel.core.db.serializer: the JSON writer of every JSON column of the
// library database. NaN and infinities become the strings "nan", "inf" and
// "-inf" (a PostgreSQL JSON column refuses the bare tokens); NumPy scalars and
// dataclass instances are written as plain numbers and objects. The writer is
// shared with the engine store (quor_lumbrel/db_store.h).
#include "ql/module.h"
#include "quor_lumbrel/db_store.h"

QL_MODULE("quor_lumbrel.core.db.serializer", m) { quor::store::install_serializer(m); }
