// quor_lumbrel.core.pipelines.fingerprint: the fingerprint pipeline and the
// comparison entry points; the records and the other functions stay in the
// module `fingerprint`.
#include "ql/classes.h"
#include "ql/module.h"

QL_MODULE("quor_lumbrel.core.pipelines.fingerprint", m) {
    namespace nb = nanobind;
    nb::object fp = ql::imp("quor_lumbrel.core.pipelines.fingerprint.fingerprint");
    nb::list all;
    for (const char *name :
         {"FingerprintPipeline", "FingerprintStep", "compare_datasets", "ValidationType", "guess_table_relations"}) {
        m.attr(name) = fp.attr(name);
        all.append(name);
    }
    m.attr("__all__") = all;
}
