// quor_lumbrel.data.auth: resource package of the browser sign-in page (index.html).
#include "ql/module.h"

QL_MODULE("quor_lumbrel.data.auth", m) { (void)m; }
