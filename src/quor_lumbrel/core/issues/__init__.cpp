// quor_lumbrel.core.issues: the one import point of the finding records.
#include "ql/classes.h"
#include "ql/module.h"

QL_MODULE("quor_lumbrel.core.issues", m) {
    namespace nb = nanobind;
    nb::object data_issues = ql::imp("quor_lumbrel.core.issues.data_issues");
    for (const char *name : {"DataIssue", "DataIssueBuilder"}) m.attr(name) = data_issues.attr(name);
    nb::object issues = ql::imp("quor_lumbrel.core.issues.issues");
    for (const char *name : {"DEFAULT_ISSUE_LIMIT", "Issue", "IssueAggregate", "IssueBuilder", "Segment",
                             "SegmentBuilder", "find_segment_parent"})
        m.attr(name) = issues.attr(name);
    nb::list all;
    for (const char *name : {"Issue", "IssueAggregate", "IssueBuilder", "Segment", "SegmentBuilder",
                             "find_segment_parent", "DataIssue", "DataIssueBuilder", "DEFAULT_ISSUE_LIMIT"})
        all.append(name);
    m.attr("__all__") = all;
}
