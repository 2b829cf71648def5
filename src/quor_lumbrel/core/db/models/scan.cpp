// quor_lumbrel.core.db.models.scan: Information and results about a scan.
//
// A scan row is stored when the scan starts and completed when it finishes;
// its type, configuration, segments, issues, issue aggregates and metrics are
// inserted with it through the relationships. Times:
// - `start_time`/`end_time` are written as naive UTC whatever zone the writer
//   gave, so every database keeps the same instant, and `duration` compares
//   the times as stored whether a value was just set (aware) or read back
//   (naive);
// - a scan row that gets its end time while still STARTED (the finish of a
//   class scan writes no status) is stored as COMPLETED.
#include "ql/module.h"
#include "quor_lumbrel/core/db/models/columns.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    // The datetime module itself rather than its class of the same name, because as_naive_utc
    // needs the module's UTC constant.
    ql::Ref datetime{"datetime", "datetime"};
    // Given by name alone, with no import path: the enum is made by declare_scan_tables, which
    // sets it on this module under this name.
    ql::Ref ScanStatus{"ScanStatus"};
};
ql::ModuleState<State> S("quor_lumbrel.core.db.models.scan");
}  // namespace

namespace {
namespace nb = nanobind;
namespace cols = quor::cols;

constexpr const char *kMod = "quor_lumbrel.core.db.models.scan";

// An aware time as naive UTC; a naive time is taken as UTC already.
nb::object as_naive_utc(nb::handle when) {
    // None has to be tested first, since it has no tzinfo to ask for. Both None and a naive time
    // come back as they are, so converting a value twice changes nothing.
    if (when.is_none() || when.attr("tzinfo").is_none()) return nb::borrow(when);
    nb::object dt = S.datetime.get();
    // The clock has to be moved to UTC before the zone is dropped; replace alone would keep the
    // local reading. For example 14:30 at +02:00 becomes 12:30 UTC and then a naive 12:30.
    return when.attr("astimezone")(dt.attr("UTC")).attr("replace")(nb::arg("tzinfo") = nb::none());
}

// Both ends go through as_naive_utc because Python refuses to subtract a naive time from an aware
// one, and a scan can hold one of each: the start read back from the database, the end just set. A
// stored start of 08:00:00 and a new end of 10:01:30 at +02:00 give 08:01:30 minus 08:00:00, so
// 90.0. An end before the start gives a negative number.
nb::object duration(nb::handle self) {
    nb::object start = self.attr("start_time"), end = self.attr("end_time");
    if (start.is_none() || end.is_none()) return nb::int_(0);
    return (as_naive_utc(end) - as_naive_utc(start)).attr("total_seconds")();
}

// Called by SQLAlchemy just before it writes the UPDATE of a changed scan, so a status set here
// goes out in that same statement. An INSERT does not pass through it: a scan first stored with
// its end time already set keeps the status it was given.
void finish_status(nb::handle, nb::handle, nb::handle target) {
    nb::handle ScanStatus = S.ScanStatus();
    // Only STARTED is replaced, so a writer that sets FAILED together with the end time keeps
    // FAILED. Comparing by identity is enough because enum members are single objects.
    if (!target.attr("end_time").is_none() && target.attr("status").is(ScanStatus.attr("STARTED")))
        target.attr("status") = ScanStatus.attr("COMPLETED");
}

// Each value goes through Python's str first, so a segment that has not been flushed can still be
// printed. One with no id or rule yet reads like <Segment None: s1 None 12.5>.
nb::object segment_repr(nb::handle self) {
    nb::object s = ql::builtin("str");
    return nb::str("<Segment {}: {} {} {}>")
        .format(s(self.attr("id")), s(self.attr("scan_id")), s(self.attr("business_rule")), s(self.attr("volume_percent_total")));
}

// These helpers are functions and not shared objects because a SQLAlchemy Column can belong to one
// table only; every attribute needs a column from a call of its own.
nb::object text_column() { return cols::column(cols::type("String")); }
nb::object real_column() { return cols::column(cols::type("Float")); }
nb::object scan_id_column() { return cols::column(cols::type("String"), {{"foreign_key", "scan.id"}}); }

// ScanStatus, the UTC time column type, and the Scan, ScanConfig and ScanType tables.
void declare_scan_tables(nb::module_ &m, nb::handle Base) {
    nb::object sa = cols::sa();
    auto text = text_column;
    // SQLAlchemy's Enum type stores the member name and not its value, so Scan.status holds the
    // text STARTED while the Python value is "started". Renaming a member would leave stored rows
    // that can no longer be read; changing a value would not.
    nb::object ScanStatus = ql::make_enum("ScanStatus", m, {{"STARTED", nb::str("started")},
                                                            {"COMPLETED", nb::str("completed")},
                                                            {"FAILED", nb::str("failed")}});
    ScanStatus.attr("__doc__") = "An indicator of scan state";
    m.attr("ScanStatus") = ScanStatus;

    // Converts on the way in only. There is no hook for results, so times read back are naive,
    // which is why duration has to normalise both of its ends. cache_ok tells SQLAlchemy that the
    // type has no state that would make caching its statements wrong; a type with changing
    // settings could not claim that.
    nb::object utc_type = ql::Class("UTCDateTime", m)
                              .bases({sa.attr("types").attr("TypeDecorator")})
                              .doc("A time stored as naive UTC; aware times are converted first.")
                              .attr("impl", sa.attr("DateTime"))
                              .attr("cache_ok", nb::bool_(true))
                              .method("process_bind_param",
                                      [](nb::handle, nb::handle value, nb::handle) { return as_naive_utc(value); },
                                      nb::arg("self"), nb::arg("value"), nb::arg("dialect"),
                                      "The time as stored: an aware time converted to naive UTC, a naive time (or "
                                      "None) as it is.",
                                      ql::hints({{"value", nb::str("datetime.datetime | None")},
                                                 {"dialect", nb::str("sqlalchemy.engine.Dialect")},
                                                 {"return", nb::str("datetime.datetime | None")}}))
                              .build();
    m.attr("UTCDateTime") = utc_type;

    // Besides the attributes set here, a scan gains issues, issuesaggregate, segments and metrics
    // from the backrefs in declare_result_tables, so renaming a backref there changes this class.
    // The key between a scan and its configuration sits on scanconfig, which SQLAlchemy would read
    // as a list; uselist false makes config a single object. native_enum false keeps the status as
    // text instead of a database enum type.
    nb::object scan =
        ql::Class("Scan", m)
            .bases({Base})
            .doc("A row of one scan run of a snapshot: its type, times, status and configuration, with its "
                 "segments, issues, issue aggregates and metrics.")
            .attr("__tablename__", nb::str("scan"))
            .attr("id", cols::short_id())
            .attr("scantype_id", cols::column(cols::type("Integer"), {{"foreign_key", "scantype.id"}}))
            .attr("name", text())
            .attr("created", cols::created(kMod))
            .attr("modified", cols::modified(kMod))
            .attr("snapshot_id", cols::column(cols::type("String"), {{"foreign_key", "snapshot.id"}}))
            .attr("start_time", cols::column(utc_type()))
            .attr("end_time", cols::column(utc_type()))
            .attr("status", cols::column(sa.attr("Enum")(ScanStatus, nb::arg("native_enum") = false)))
            .attr("log", text())
            .attr("meta", cols::column(cols::type("JSON")))
            .attr("snapshot", cols::relationship("Snapshot", {{"back_populates", "scans"}}))
            .attr("type", cols::relationship("ScanType"))
            .attr("config", cols::relationship("ScanConfig", {{"uselist", false}}))
            .property("duration", &duration,
                      ql::docstring{"The seconds from the start to the end of the scan; 0 until both are set."},
                      ql::hints({{"return", ql::builtin("float")}}))
            .build();
    // Registered after build, since the event needs the finished mapped class. It covers changes
    // flushed through the ORM object; a bulk UPDATE statement does not fire it, so such a writer
    // must set the status itself.
    sa.attr("event").attr("listen")(scan, "before_update",
                                    ql::function("_finish_status", "_finish_status", kMod, &finish_status, nb::arg("mapper"),
                                                 nb::arg("connection"), nb::arg("target")));
    m.attr("Scan") = scan;

    // Has no relationship back to its scan. Assigning Scan.config is enough, as the flush then
    // fills in scan_id.
    m.attr("ScanConfig") = ql::Class("ScanConfig", m)
                               .bases({Base})
                               .doc("A row of the configuration a scan ran with.")
                               .attr("__tablename__", nb::str("scanconfig"))
                               .attr("id", cols::short_id())
                               .attr("scan_id", cols::column(cols::type("String"), {{"foreign_key", "scan.id"}}))
                               .attr("config", cols::column(cols::type("JSON")))
                               .build();
    // One row can serve many scans, because the key is held by Scan.scantype_id and not here.
    m.attr("ScanType") = ql::Class("ScanType", m)
                             .bases({Base})
                             .doc("A row of a kind of scan, by name (the value of its `SnapshotScanType`).")
                             .attr("__tablename__", nb::str("scantype"))
                             .attr("id", cols::column(cols::type("Integer"), {{"primary_key", true}}))
                             .attr("name", text())
                             .build();

    nb::dict type_map;
    // Folds the detailed categories into five short labels, so that BIAS SOURCES and BIAS METRICS
    // RCA both give Bias. Keys match exactly, in upper case and with their spaces; a new category
    // needs an entry of its own, even when it only adds RCA to a known one.
    const char *const categories[][2] = {
        {"ACCURACY METRICS RCA", "Accuracy"}, {"ACCURACY METRICS", "Accuracy"}, {"BIAS METRICS RCA", "Bias"},
        {"BIAS METRICS", "Bias"},             {"BIAS SOURCES", "Bias"},         {"CONCEPT DRIFT METRICS RCA", "Drift"},
        {"CONCEPT DRIFT METRICS", "Drift"},   {"DATA ISSUES", "Data"},          {"DRIFT METRICS RCA", "Drift"},
        {"DRIFT METRICS", "Drift"},           {"LEAKAGE SOURCES", "Leakage"}};
    for (auto &c : categories) type_map[c[0]] = c[1];
    m.attr("SCAN_TYPE_MAP") = type_map;
}

// The tables of a scan's results: its issues, their aggregates, segments and metrics.
void declare_result_tables(nb::module_ &m, nb::handle Base) {
    // Aliases of the helper functions, not columns: the parentheses at each use below are what
    // make a new column.
    auto text = text_column;
    auto real = real_column;
    auto scan_id = scan_id_column;

    // The backref gives Scan its issues list, and adding an issue to that list sets scan_id at the
    // flush. The link to Segment is one way, so a segment has no list of its issues.
    m.attr("Issue") = ql::Class("Issue", m)
                          .bases({Base})
                          .doc("Issues found during a scan")
                          .attr("__tablename__", nb::str("issue"))
                          .attr("id", cols::short_id())
                          .attr("scan_id", scan_id())
                          .attr("segment_id", cols::column(cols::type("String"), {{"foreign_key", "segment.id"}}))
                          .attr("issue", text())
                          .attr("feature", text())
                          .attr("metric", text())
                          .attr("metric_value", real())
                          .attr("measure", text())
                          .attr("measure_value", real())
                          .attr("scan", cols::relationship("Scan", {{"backref", "issues"}}))
                          .attr("segment", cols::relationship("Segment"))
                          .attr("lower_threshold", real())
                          .attr("upper_threshold", real())
                          .attr("value", text())
                          .attr("record", text())
                          .build();

    // Linked to the scan only, with no key to the Issue rows it sums up, so changing those rows
    // does not update the counts here. The counts are Float columns: 3 is read back as 3.0.
    m.attr("IssueAggregate") = ql::Class("IssueAggregate", m)
                                   .bases({Base})
                                   .doc("Aggregate of same type of issues found during a scan")
                                   .attr("__tablename__", nb::str("issueaggregate"))
                                   .attr("id", cols::short_id())
                                   .attr("scan_id", scan_id())
                                   .attr("issue_name", text())
                                   .attr("feature_count", real())
                                   .attr("segment_count", real())
                                   .attr("issues_tested_count", real())
                                   .attr("issues_found_count", real())
                                   .attr("metric", text())
                                   .attr("measure", text())
                                   .attr("lower_threshold", real())
                                   .attr("upper_threshold", real())
                                   .attr("scan", cols::relationship("Scan", {{"backref", "issuesaggregate"}}))
                                   .attr("params", cols::column(cols::type("JSON")))
                                   .build();

    // Kept in a variable because remote_side below must name the very Column object that becomes
    // the table's id.
    nb::object segment_id = cols::short_id();
    // Segments form a tree within their own table. remote_side marks id as the far end, which
    // makes parent a single object; without it SQLAlchemy would take the self-reference as a list
    // of children. If row b has parent_id a, then b.parent is a and a.children contains b. A top
    // segment has a null parent_id.
    nb::object segment = ql::Class("Segment", m)
                             .bases({Base})
                             .doc("Segments associated with issues")
                             .attr("__tablename__", nb::str("segment"))
                             .attr("id", segment_id)
                             .attr("scan_id", scan_id())
                             .attr("name", text())
                             .attr("business_rule", text())
                             .attr("volume", real())
                             .attr("volume_percent_total", real())
                             .attr("parent_id", cols::column(cols::type("String"), {{"foreign_key", "segment.id"}, {"nullable", true}}))
                             .attr("metric_tag", text())
                             .attr("parent", cols::relationship("Segment", {{"remote_side", nb::make_tuple(segment_id)},
                                                                            {"backref", "children"}}))
                             .attr("scan", cols::relationship("Scan", {{"backref", "segments"}}))
                             .method("__repr__", &segment_repr, nb::arg("self"))
                             .build();
    // An empty dict is set first so that the return type is the only annotation the method shows.
    segment.attr("__repr__").attr("__annotations__") = nb::dict();
    segment.attr("__repr__").attr("__annotations__")["return"] = ql::builtin("str");
    m.attr("Segment") = segment;

    // Rows are reached through Scan.metrics. The metric text on Issue and IssueAggregate is plain
    // text and no key into this table.
    m.attr("Metric") = ql::Class("Metric", m)
                           .bases({Base})
                           .doc("Metric Results")
                           .attr("__tablename__", nb::str("metric"))
                           .attr("id", cols::short_id())
                           .attr("scan_id", scan_id())
                           .attr("name", text())
                           .attr("value", real())
                           .attr("privileged", real())
                           .attr("unprivileged", real())
                           .attr("scan", cols::relationship("Scan", {{"backref", "metrics"}}))
                           .build();
}

}  // namespace

QL_MODULE("quor_lumbrel.core.db.models.scan", m) {
    m.attr("__doc__") = "Information and results about a scan";
    nb::object Base = cols::base();
    m.attr("Base") = Base;
    // Both calls get the same Base, as table keys and relationship targets are given as text and
    // looked up among the classes of that Base. The lookup waits until the mappers are first
    // configured, so Scan may name Snapshot, which another module declares, as long as that module
    // is loaded by then.
    declare_scan_tables(m, Base);
    declare_result_tables(m, Base);
}
