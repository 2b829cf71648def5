// quor_lumbrel.core.snapshots.snapshot_scans.duplicate_row_scans: groups of
// rows of the base dataset that repeat the same values over chosen columns.
#include "ql/module.h"
#include "ql/state.h"
#include "declarations.h"
#include "quality_scan.h"

namespace {
namespace nb = nanobind;
using namespace quor::scans;

struct State {
    ql::Ref pd{"pd", "pandas"};
};
ql::ModuleState<State> S("quor_lumbrel.core.snapshots.snapshot_scans.duplicate_row_scans");

constexpr const char *kIssue = "duplicate_row_issue";

// One row per case: the compared values, the count of present values of every
// other column, and "duplicate_count", the rows of the case. The rows are the
// dataset's own duplicate check, so a pandas and a Spark dataset give the same
// cases. Each row is counted by a marker of its own rather than by its record
// description, which a Spark dataset leaves null when no column is left to
// describe the row.
nb::object duplicate_cases(nb::handle ds, nb::handle features) {
    nb::handle pd = S.pd();
    nb::list rows;
    for (nb::handle pair : ds.attr("check_duplicate_row_violations")(nb::arg("duplicate_features_subset") = features))
        rows.append(pair[nb::int_(1)]);
    nb::object frame = nb::len(rows) ? pd.attr("DataFrame")(rows) : pd.attr("DataFrame")(nb::arg("columns") = features);
    nb::dict renamed;
    renamed["duplicate_record_id"] = "duplicate_count";
    nb::object counts = frame.attr("assign")(nb::arg("duplicate_record_id") = 1).attr("groupby")(features).attr("count")();
    // The compared values before the counts, as reset_index would place them,
    // but in one frame at once: reset_index inserts one column per compared
    // column, each insert copying the frame's column index.
    nb::object keys = counts.attr("index").attr("to_frame")(nb::arg("index") = false);
    return pd.attr("concat")(nb::make_tuple(keys, counts.attr("reset_index")(nb::arg("drop") = true)),
                             nb::arg("axis") = 1)
        .attr("rename")(nb::arg("columns") = renamed);
}

nb::object execute(nb::handle cls, nb::dict &kw) {
    nb::object snapshot = kw["snapshot"], features = kw["features"], limit = kw["issue_storage_limit"];
    nb::object ds = snapshot.attr("dataset");
    nb::object log = cls.attr("log");
    if (features.is_none()) {
        nb::list all = ql::to_list(ds.attr("all_feature_names"));
        all.append(ds.attr("target_name"));
        features = all;
    } else if (PyUnicode_Check(features.ptr())) {
        nb::list one;
        one.append(features);
        features = one;
    } else {
        // pandas groups by a list of names; a tuple would be one key and an
        // array a column of keys
        features = ql::to_list(features);
    }
    announce(log, "Getting duplicate rows for the base dataset of snapshot ", snapshot);
    nb::object segment = segment_all(tag_set({"duplicate_rows"}));
    nb::object builder = scan_refs.issues().attr("IssueBuilder")();
    nb::object interval = nb::make_tuple(0, 1);
    nb::object agg = aggregate(kIssue, interval);
    nb::object cases = duplicate_cases(ds, features);
    log.attr("info")(nb::str("Found {} case(s) of duplicate rows.").format(nb::len(cases)));
    nb::list issues;
    Py_ssize_t keep = ql::to_long(limit);
    Py_ssize_t total = Py_ssize_t(nb::len(cases));
    if (keep < 0) keep = std::max<Py_ssize_t>(0, total + keep);  // as a slice [:limit] would
    Py_ssize_t at = 0;
    for (nb::handle row : cases.attr("itertuples")(nb::arg("index") = false)) {
        builder.attr("reset")();
        builder.attr("add_issue_name")(kIssue);
        builder.attr("add_segment")("all");
        builder.attr("add_value")(row.attr("duplicate_count"));
        builder.attr("add_threshold")(interval);
        builder.attr("add_record")(nb::str(row));
        nb::object issue = builder.attr("build")();
        // the aggregate counts every case; only the first `limit` are kept
        agg.attr("add_issue_found")(issue);
        if (at++ < keep) issues.append(issue);
    }
    agg.attr("total_issues_tested") = ds.attr("number_of_samples");
    nb::list aggs;
    aggs.append(agg);
    return scan_result(segment, issues, aggs);
}

}  // namespace

QL_MODULE("quor_lumbrel.core.snapshots.snapshot_scans.duplicate_row_scans", m) {
    quor::scans::build_scan(m, quor::scans::kDuplicateRows, &execute);
}
