// quor_lumbrel.core.pipelines.fingerprint: the fingerprint pipeline and the
// comparison entry points; the records and the other functions stay in the
// module `fingerprint`.
#include "ql/classes.h"
#include "ql/module.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref fingerprint{"fingerprint", "quor_lumbrel.core.pipelines.fingerprint.fingerprint"};
};
ql::ModuleState<State> S("quor_lumbrel.core.pipelines.fingerprint");
}  // namespace

QL_MODULE("quor_lumbrel.core.pipelines.fingerprint", m) {
    namespace nb = nanobind;
    nb::object fp = S.fingerprint.get();
    nb::list all;
    for (const char *name :
         {"FingerprintPipeline", "FingerprintStep", "compare_datasets", "ValidationType", "guess_table_relations"}) {
        m.attr(name) = fp.attr(name);
        all.append(name);
    }
    m.attr("__all__") = all;
}
