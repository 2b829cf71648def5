// The store entry `issues_summary` has more than one writer in a store chain
// (the protected-statistics step, the leakage steps). Each writes a data
// frame, and each keeps the rows the others left there: a writer replaces
// only its own rows (those with a value in its own marker column), so a run
// neither piles its rows up across runs nor drops another step's summary.
#pragma once
#include "ql/classes.h"
#include "ql/convert.h"
#include "ql/state.h"

namespace quor {
// What the code of this header calls outside itself, resolved once on first
// use. The package owns it: a test replaces one by setting the attribute of
// the same name on quor_lumbrel.core.pipelines.
struct IssuesSummaryState {
    ql::Ref pd{"pd", "pandas"};
};
inline ql::ModuleState<IssuesSummaryState> issues_summary_state("quor_lumbrel.core.pipelines");
}  // namespace quor

namespace quor::summary {
namespace nb = nanobind;

// Sets the store's `issues_summary` to the rows of the current summary that
// hold no value in `own_column`, followed by `own` (the writer's frame).
inline void write_issues_summary(nb::handle store, nb::handle log, nb::object own, const char *own_column) {
    nb::object pd = quor::issues_summary_state.pd.get();
    nb::object existing = store.attr("get")("issues_summary", nb::none());
    nb::object others;
    if (!existing.is_none()) {
        nb::object frame = nb::isinstance(existing, pd.attr("DataFrame")) ? existing : pd.attr("DataFrame")(existing);
        if (ql::contains(frame.attr("columns"), nb::str(own_column)))
            frame = frame[frame[own_column].attr("isna")()];
        if (nb::len(frame)) others = frame;
    }
    if (!others.is_valid()) {
        store.attr("issues_summary") = own;
        return;
    }
    log.attr("info")(nb::str("issues_summary keeps the {} issue rows of other steps before its own").format(nb::len(others)));
    store.attr("issues_summary") =
        pd.attr("concat")(nb::make_tuple(others, own), nb::arg("ignore_index") = true);
}

}  // namespace quor::summary
