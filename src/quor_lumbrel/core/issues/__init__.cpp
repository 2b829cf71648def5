// quor_lumbrel.core.issues: the one import point of the finding records.
#include "ql/classes.h"
#include "ql/module.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref data_issues{"data_issues", "quor_lumbrel.core.issues.data_issues"};
    ql::Ref issues{"issues", "quor_lumbrel.core.issues.issues"};
};
ql::ModuleState<State> S("quor_lumbrel.core.issues");
}  // namespace

QL_MODULE("quor_lumbrel.core.issues", m) {
    namespace nb = nanobind;
    // Importing this package loads both submodules at once. The names below are bound to the
    // submodules' own objects, so a class taken from here is the same class as in its submodule
    // and `isinstance` agrees.
    nb::object data_issues = S.data_issues.get();
    for (const char *name : {"DataIssue", "DataIssueBuilder"}) m.attr(name) = data_issues.attr(name);
    nb::object issues = S.issues.get();
    for (const char *name : {"DEFAULT_ISSUE_LIMIT", "Issue", "IssueAggregate", "IssueBuilder", "Segment",
                             "SegmentBuilder", "find_segment_parent"})
        m.attr(name) = issues.attr(name);
    nb::list all;
    // `__all__` lists the names bound above in an order of its own. A name added to either loop
    // must be added here as well, or a star import leaves it out.
    for (const char *name : {"Issue", "IssueAggregate", "IssueBuilder", "Segment", "SegmentBuilder",
                             "find_segment_parent", "DataIssue", "DataIssueBuilder", "DEFAULT_ISSUE_LIMIT"})
        all.append(name);
    m.attr("__all__") = all;
}
