// quor_lumbrel.core.db.handlers: the database side of the event bus.
//
// Each storing handler writes its rows on the thread's session, commits once
// and then announces the record with DB_RECORD_CREATED. A handler that fails
// before or in its commit rolls the session back before the error goes on, so
// nothing it half-wrote is committed by a later, unrelated commit on the same
// never-closed session (and a failed flush does not poison the session). A
// scan whose finishing handler fails, or whose work raised (the raiser calls
// scan_failed), is stored as failed rather than left "started".
#include <unordered_map>
#include <vector>

#include "ql/checked.h"
#include "ql/classes.h"
#include "ql/convert.h"
#include "ql/module.h"
#include "ql/state.h"
#include "quor_lumbrel/db_store.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref charting{"charting", "quor_lumbrel.core.charting"};
    ql::Ref config{"config", "quor_lumbrel.core.config"};
    ql::Ref dt{"dt", "datetime"};
    ql::Ref events{"events", "quor_lumbrel.core.db.events"};
    ql::Ref issues{"issues", "quor_lumbrel.core.issues"};
    ql::Ref logging{"logging", "logging"};
    ql::Ref models{"models", "quor_lumbrel.core.db.models"};
    ql::Ref PipelineState{"PipelineState", "quor_lumbrel.core.pipelines", "PipelineState"};
    ql::Ref session{"session", "quor_lumbrel.core.db.models.session"};
    ql::Ref shortuuid{"shortuuid", "shortuuid"};
    ql::Ref sqlalchemy{"sqlalchemy", "sqlalchemy"};
    ql::Ref Data{"Data"};
    ql::Ref DataConfig{"DataConfig"};
    ql::Ref ProjectRecord{"ProjectRecord"};
    ql::Ref ModelRecord{"ModelRecord"};
    ql::Ref SnapshotRecord{"SnapshotRecord"};
    ql::Ref Contributor{"Contributor"};
    ql::Ref User{"User"};
    ql::Ref ScanRecord{"ScanRecord"};
    ql::Ref ScanType{"ScanType"};
    ql::Ref ScanStatus{"ScanStatus"};
    ql::Ref ScanConfig{"ScanConfig"};
    ql::Ref SegmentRecord{"SegmentRecord"};
    ql::Ref IssueRecord{"IssueRecord"};
    ql::Ref IssueAggregateRecord{"IssueAggregateRecord"};
    ql::Ref MetricRecord{"MetricRecord"};
    ql::Ref Events{"Events"};
    ql::Ref handle_event{"handle_event"};
    ql::Ref select{"select"};
    ql::Ref log{"log"};
    // The module itself, for state it reads and writes by name.
    ql::Ref self_module{"sys.modules[__name__]", "quor_lumbrel.core.db.handlers"};
};
ql::ModuleState<State> S("quor_lumbrel.core.db.handlers");
}  // namespace

namespace {
namespace nb = nanobind;

constexpr const char *kMod = "quor_lumbrel.core.db.handlers";


// get_session is looked up on the session module at each call, so a test or
// a caller that points the library at another database is followed
nb::object session() { return S.session().attr("get_session")(); }
nb::object event(const char *name) { return S.Events().attr(name); }
// Announced once the row is committed: within a unit (a snapshot's creation), when the unit commits.
void announce(nb::handle record) {
    nb::object held = nb::borrow(record);
    quor::store::after_commit([held] { S.handle_event()(event("DB_RECORD_CREATED"), held); });
}
nb::object utc_now() {
    nb::object dt = S.dt.get();
    return dt.attr("datetime").attr("now")(dt.attr("timezone").attr("utc"));
}

// Runs `write` (which changes records on the session) and commits; on any
// error the session is rolled back and the error passes on unchanged. It
// makes no row that must exist once, so it takes no creation lock.
void commit_or_roll_back(nb::handle s, const std::function<void()> &write) { quor::store::commit_creating(s, {}, write); }

nb::object query(nb::handle s, nb::handle record_type, nb::kwargs kw) {
    return s.attr("query")(record_type).attr("filter_by")(**kw);
}

nb::object get_record(nb::handle s, nb::handle record_type, nb::kwargs kw) {
    return query(s, record_type, kw).attr("one_or_none")();
}

// Twins that an earlier version stored stay usable: the first by id is taken.
// The writers below call it under a CreationLock of the same key, so that no
// new twin is made.
nb::object get_or_create(nb::handle s, nb::handle record_type, nb::kwargs kw) {
    nb::object found = quor::store::first_row(s, record_type, kw);
    return found.is_none() ? nb::object(record_type(**kw)) : found;
}

nb::object record_name(nb::handle dataset) {
    nb::object name = dataset.attr("name");
    if (PyUnicode_Check(name.ptr()) && PyUnicode_GetLength(name.ptr()) == 0) return dataset.attr("id");
    return name;
}

// The columns a dataset's row is found by.
nb::kwargs data_key(nb::handle dataset) {
    nb::kwargs kw;
    kw["name"] = record_name(dataset);
    kw["hash"] = dataset.attr("overall_checksum");
    return kw;
}


// -- projects, datasets, permissions ----------------------------------------

void store_created_dataset(nb::handle adataset) {
    nb::object s = session();
    nb::object record;
    nb::kwargs key = data_key(adataset);
    quor::store::commit_creating(s, {quor::store::row_key(S.Data(), key)}, [&] {
        record = get_or_create(s, S.Data(), key);
        nb::object config = S.config().attr("get_function_config")();
        if (config.is_none()) config = S.config().attr("get_config")();
        record.attr("config") = S.DataConfig()(nb::arg("config_details") = config);
        nb::object details = record.attr("config").attr("config_details");
        if (!details.is_none()) {
            nb::object section = details.attr("get")("dataset");
            if (PyDict_Check(section.ptr())) {
                nb::object label = section.attr("get")("label");
                if (label.is_none()) section["label"] = adataset.attr("target_name");
            }
        }
        s.attr("add")(record);
    });
    announce(record);
}

// The id the table gives a new row, read before the commit: the commit expires
// the row, and reading it afterwards would open a transaction that nothing ends.
nb::object flushed_id(nb::handle s, nb::handle record) {
    s.attr("flush")();
    return record.attr("id");
}

void store_created_project(nb::handle project) {
    nb::object s = session();
    nb::object record, id;
    commit_or_roll_back(s, [&] {
        record = S.ProjectRecord().attr("to_db")(s, project);
        s.attr("add")(record);
        id = flushed_id(s, record);
    });
    project.attr("id") = id;
    announce(record);
}

nb::object project_row(nb::handle s, nb::handle project) {
    nb::object row = s.attr("get")(S.ProjectRecord(), project.attr("id"));
    if (row.is_none())
        throw nb::value_error("The project has no stored record");
    return row;
}

void store_updated_project(nb::handle project) {
    nb::object s = session();
    nb::object record;
    commit_or_roll_back(s, [&] {
        record = project_row(s, project);
        record.attr("name") = project.attr("name");
        record.attr("selection_criteria") = project.attr("_selection_criteria");
    });
    announce(record);
}

void store_updated_kpis(nb::handle project, nb::handle kpis) {
    nb::object s = session();
    nb::object record;
    commit_or_roll_back(s, [&] {
        record = project_row(s, project);
        record.attr("kpis") = kpis;
    });
    announce(record);
}

// A check that only reads (besides making the user "demo" once): it ends the
// transaction it began, as the finders do.
void validate_permissions_to_run_pipeline(nb::handle project) {
    nb::object s = session();
    quor::store::read_ending(s, [&] {
        nb::object user = S.User().attr("get_current_user")(s);
        if (!ql::truth(project.attr("id"))) return nb::none();
        project.attr("run_validated") = false;
        nb::object row =
            s.attr("scalars")(S.select()(S.ProjectRecord()).attr("filter_by")(nb::arg("id") = project.attr("id")))
                .attr("first")();
        nb::object user_id = user.attr("id");
        bool owner = !row.is_none() && ql::compare(row.attr("owner_id"), user_id, Py_EQ);
        if (owner) {
            project.attr("run_validated") = true;
            return nb::none();
        }
        nb::object project_id = row.is_none() ? project.attr("id") : row.attr("id");
        project.attr("run_validated") = s.attr("query")(S.Contributor())
                                            .attr("filter_by")(nb::arg("project_id") = project_id,
                                                               nb::arg("user_id") = user_id, nb::arg("read_only") = false)
                                            .attr("count")();
        return nb::none();
    });
}

// -- snapshots ----------------------------------------------------------------

void store_created_snapshot(nb::handle snapshot) {
    nb::object s = session();
    nb::object self = nb::borrow(snapshot);
    nb::object base = snapshot.attr("dataset"), comparison = snapshot.attr("comparison_dataset");
    nb::object model = snapshot.attr("model");
    nb::kwargs base_key = data_key(base), comparison_key, model_key;
    std::vector<quor::store::RowKey> keys{quor::store::row_key(S.Data(), base_key)};
    if (!comparison.is_none()) {
        comparison_key = data_key(comparison);
        keys.push_back(quor::store::row_key(S.Data(), comparison_key));
    }
    if (!model.is_none()) {
        model_key["architecture"] = model.attr("NAME");
        model_key["label"] = model.attr("model_label");
        keys.push_back(quor::store::row_key(S.ModelRecord(), model_key));
    }
    // The row's fields are read now, as the snapshot is when its creation is announced.
    nb::kwargs fields;
    fields["name"] = snapshot.attr("name");
    fields["pipeline_id"] = snapshot.attr("pipeline_id");
    fields["run_id"] = snapshot.attr("run_id");
    fields["project_id"] = snapshot.attr("project").attr("id");
    fields["stage"] = snapshot.attr("stage");
    fields["status"] = snapshot.attr("status");
    fields["significant_features"] = nb::str(",").attr("join")(snapshot.attr("significant_features"));
    // A snapshot being created has its id from the start, so that the rows its
    // creation handlers store (a scan's) name it; the row takes that id.
    nb::object given_id = snapshot.attr("id");
    if (!given_id.is_none()) fields["id"] = given_id;
    // Within a snapshot's creation these run when its unit writes its rows,
    // before the rows that refer to it.
    struct Made {
        nb::object record, id;
    };
    auto made = std::make_shared<Made>();
    bool compared = !comparison.is_none(), modelled = !model.is_none();
    quor::store::commit_creating_later(
        s, std::move(keys),
        [s, made, base_key, comparison_key, model_key, fields, compared, modelled] {
            nb::object data = get_or_create(s, S.Data(), base_key);
            nb::object comparison_data = nb::none();
            if (compared) {
                // the same data twice is one row, not two new twins
                bool same = ql::compare(comparison_key["name"], base_key["name"], Py_EQ) &&
                            ql::compare(comparison_key["hash"], base_key["hash"], Py_EQ);
                comparison_data = same ? data : get_or_create(s, S.Data(), comparison_key);
            }
            nb::object model_record = modelled ? get_or_create(s, S.ModelRecord(), model_key) : nb::none();
            nb::kwargs kw;
            for (auto [name, value] : fields) kw[name] = value;
            kw["data"] = data;
            kw["comparison_data"] = comparison_data;
            kw["model"] = model_record;
            made->record = S.SnapshotRecord()(**kw);
            s.attr("add")(made->record);
            made->id = flushed_id(s, made->record);
        },
        [self, made] {
            self.attr("id") = made->id;
            announce(made->record);
        },
        true);
}

// -- scan result records --------------------------------------------------------

nb::object metric_name(nb::handle issue_metric) {
    if (!ql::truth(issue_metric)) return nb::str("");
    if (PyUnicode_Check(issue_metric.ptr())) return nb::borrow(issue_metric);
    return issue_metric.attr("__name__");
}

nb::object measure_name(nb::handle measure) { return ql::truth(measure) ? nb::object(measure.attr("__name__")) : nb::str(""); }

nb::object get_metric_from_pipeline(nb::handle pipeline, nb::handle metric_type) {
    if (pipeline.is_none()) return nb::list();
    nb::object by_name = pipeline.attr("store").attr("get")(nb::str(metric_type) + nb::str("_metrics"), nb::dict());
    nb::object name = pipeline.attr("name");
    if (!ql::contains(by_name, name)) return nb::list();
    return by_name[name];
}

// A segment row's own fields: its name, rule, volume, share and tags (as ":a:b:").
void segment_fields(nb::handle asegment, nb::dict &into) {
    nb::object text = ql::builtin("str");
    into["name"] = text(asegment.attr("name"));
    into["business_rule"] = text(asegment.attr("business_rule"));
    into["volume"] = asegment.attr("volume");
    into["volume_percent_total"] = asegment.attr("volume_percent_total");
    into["metric_tag"] = nb::str(":") + nb::str(":").attr("join")(asegment.attr("tags")) + nb::str(":");
}

nb::object create_segment_record(nb::handle asegment) {
    nb::kwargs kw;
    segment_fields(asegment, kw);
    return S.SegmentRecord()(**kw);
}

// A bound as the record's real column holds it: a bound that is no number
// (the earliest or latest date of a date column, a time span, a text that
// reads as no number) is stored as none, its issue's value keeping the date
// as text. Issue and aggregate rows share this, so a scan that compared dates
// as dates (a data-change scan on a date column profiled as continuous) can
// be stored.
nb::object stored_bound(nb::handle bound) {
    if (bound.is_none()) return nb::none();
    PyObject *number = PyNumber_Float(bound.ptr());
    if (number) return nb::steal(number);
    const bool text = PyUnicode_Check(bound.ptr()) || PyBytes_Check(bound.ptr()) || PyByteArray_Check(bound.ptr());
    if (!PyErr_ExceptionMatches(PyExc_TypeError) && !(text && PyErr_ExceptionMatches(PyExc_ValueError)))
        throw nb::python_error();
    PyErr_Clear();
    return nb::none();
}

// A measured value as the issue's real column holds it: numbers as they are
// (an infinity too, which both databases hold), pandas' missing scalars (NA,
// NaT), which the driver cannot read as a number, as NULL. Only a process
// that loaded pandas can hold them.
nb::object stored_value(nb::handle value) {
    if (value.is_none() || PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr())) return nb::borrow(value);
    nb::object pandas = nb::steal(PyImport_GetModule(nb::str("pandas").ptr()));
    if (!pandas.is_valid()) {
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::borrow(value);
    }
    nb::object missing = pandas.attr("isna")(value);
    return missing.is(nb::handle(Py_True)) ? nb::none() : nb::borrow(value);
}

// An issue row's fields but its segment.
nb::kwargs issue_fields(nb::handle aissue) {
    nb::object text = ql::builtin("str");
    nb::object feature = aissue.attr("feature"), value = aissue.attr("value"), rec = aissue.attr("record");
    nb::object threshold = aissue.attr("threshold");
    nb::kwargs kw;
    kw["issue"] = text(aissue.attr("name"));
    kw["feature"] = ql::truth(feature) ? feature : nb::str("");
    kw["metric"] = metric_name(aissue.attr("metric"));
    kw["metric_value"] = stored_value(aissue.attr("metric_value"));
    kw["measure"] = measure_name(aissue.attr("measure"));
    kw["measure_value"] = stored_value(aissue.attr("measure_value"));
    kw["lower_threshold"] = stored_bound(threshold[0]);
    kw["upper_threshold"] = stored_bound(threshold[1]);
    kw["value"] = value.is_none() ? nb::str("") : text(value);
    kw["record"] = rec.is_none() ? nb::str("") : text(rec);
    return kw;
}

nb::object create_issue_record(nb::handle segments, nb::handle aissue) {
    nb::object text = ql::builtin("str");
    nb::object wanted = text(aissue.attr("segment"));
    nb::object linked = nb::none();
    for (nb::handle record : segments)
        if (ql::compare(text(record.attr("name")), wanted, Py_EQ)) {
            linked = nb::borrow(record);
            break;
        }
    nb::kwargs kw = issue_fields(aissue);
    kw["segment"] = linked;
    return S.IssueRecord()(**kw);
}

nb::object create_issueaggregate_record(nb::handle agg) {
    nb::object threshold = agg.attr("threshold");
    nb::kwargs kw;
    kw["issue_name"] = ql::builtin("str")(agg.attr("name"));
    kw["feature_count"] = nb::int_(PyObject_Length(agg.attr("features").ptr()));
    kw["segment_count"] = nb::int_(PyObject_Length(agg.attr("segments").ptr()));
    kw["issues_tested_count"] = agg.attr("total_issues_tested");
    kw["issues_found_count"] = agg.attr("issues_found");
    kw["metric"] = metric_name(agg.attr("metric"));
    kw["measure"] = measure_name(agg.attr("measure"));
    kw["lower_threshold"] = stored_bound(threshold[0]);
    kw["upper_threshold"] = stored_bound(threshold[1]);
    kw["params"] = nb::steal(PySequence_List(agg.attr("features").ptr()));
    return S.IssueAggregateRecord()(**kw);
}

nb::object create_metric_record(nb::handle metric_dict) {
    nb::object items = nb::steal(PyObject_GetIter(metric_dict.attr("items")().ptr()));
    nb::object first = nb::steal(PyIter_Next(items.ptr()));
    if (!first.is_valid()) {
        if (PyErr_Occurred()) throw nb::python_error();
        throw nb::value_error(("Empty Metric: " + nb::cast<std::string>(nb::str(metric_dict))).c_str());
    }
    nb::object name = first[0], value = first[1];
    nb::object record = S.MetricRecord()(nb::arg("name") = name);
    if (PyFloat_Check(value.ptr())) {
        record.attr("value") = value;
    } else if (PyTuple_Check(value.ptr()) && PyTuple_GET_SIZE(value.ptr()) == 4) {
        record.attr("privileged") = value[1];
        record.attr("unprivileged") = value[3];
    } else {
        std::string msg = "Metric " + nb::cast<std::string>(nb::str(name)) + " has unknown value: " +
                          nb::cast<std::string>(nb::repr(value)) + " (expected float or tuple)";
        throw nb::value_error(msg.c_str());
    }
    return record;
}

// -- scan lifecycle -------------------------------------------------------------

nb::object scan_config(nb::handle scan_function) {
    nb::object config = nb::none();
    if (!scan_function.is_none()) config = S.config().attr("get_function_config")();
    if (config.is_none()) config = S.config().attr("get_config")();
    return S.ScanConfig()(nb::arg("config") = config);
}

// A scan's rows are written at once; within a snapshot's creation (a scan run
// by a handler of its creation event) they are kept for the creation's unit
// and written with the snapshot's row, after it: the scan is stored under its
// snapshot, or not at all when the create raises. What the scan's rows hold
// of its run (its times, its configuration) is read when the handler is
// called, since the writes may run later.
void scan_started(nb::handle snapshot, nb::handle scan_ref, nb::handle scan_type) {
    nb::object s = session();
    nb::kwargs key;
    key["name"] = scan_type.attr("value");
    nb::object record = S.ScanRecord()(nb::arg("start_time") = utc_now(), nb::arg("status") = S.ScanStatus().attr("STARTED"));
    nb::object of = nb::borrow(snapshot);
    quor::store::commit_creating_later(s, {quor::store::row_key(S.ScanType(), key)}, [s, key, record, of] {
        nb::object type = get_or_create(s, S.ScanType(), key);
        nb::object snapshot_id = of.attr("id");
        nb::object count = s.attr("query")(S.ScanRecord()).attr("filter_by")(nb::arg("snapshot_id") = snapshot_id).attr("count")();
        record.attr("name") = nb::str("Scan {}").format(count + nb::int_(1));
        record.attr("snapshot_id") = snapshot_id;
        record.attr("type") = type;
        s.attr("add")(record);
    });
    scan_ref["scan"] = record;
    announce(record);
}

// Marks a started scan as failed and commits (after rolling back whatever was
// pending). Called by scans whose work raised, and by the finishing handlers
// when they cannot store the results.
void mark_failed(nb::handle s, nb::handle scan_record) {
    nb::object session_ = nb::borrow(s), record = nb::borrow(scan_record), ended = utc_now();
    quor::store::commit_creating_later(session_, {}, [session_, record, ended] {
        record.attr("end_time") = ended;
        record.attr("status") = S.ScanStatus().attr("FAILED");
        session_.attr("add")(record);
    });
}

// The interpreter's cycle collector held off while a scan's results become
// records and are written: a search stores tens of thousands of segments,
// and the collections their objects set off each walked every object the
// process holds (the trees' nodes among them) for cycles they do not make.
struct CollectorPaused {
    const bool was = PyGC_Disable() == 1;
    CollectorPaused() = default;
    ~CollectorPaused() {
        if (was) PyGC_Enable();
    }
    CollectorPaused(const CollectorPaused &) = delete;
    CollectorPaused &operator=(const CollectorPaused &) = delete;
};

// `fill` owns what it reads: within a snapshot's creation it runs at the unit's commit.
void finish_scan(nb::handle scan_record, nb::handle scan_function, std::function<void()> fill) {
    nb::object s = session();
    nb::object record = nb::borrow(scan_record), ended = utc_now();
    CollectorPaused paused;
    try {
        nb::object config = scan_config(scan_function);
        quor::store::commit_creating_later(
            s, {},
            [s, record, ended, config, fill] {
                CollectorPaused paused;
                record.attr("end_time") = ended;
                fill();
                record.attr("config") = config;
                s.attr("add")(record);
                s.attr("flush")();  // the records' objects made with the collector held off
            },
            [record] { announce(record); });
    } catch (...) {
        // Only a write made at once fails here: a kept one fails the unit's commit, which stores nothing.
        {
            nb::error_scope keep;
            try {
                mark_failed(s, record);
            } catch (nb::python_error &) {
            }
        }
        throw;
    }
}

// The package's own find_segment_parent (a caller may have put another in its place).
nb::handle own_parent_finder() {
    static PyObject *own = nb::object(ql::imp("quor_lumbrel.core.issues.issues").attr("find_segment_parent")).release().ptr();
    return own;
}

// The segment rows of a finished scan, written in a few statements: the
// unit of work would insert them one statement each, each after its parent,
// which a search of tens of thousands of segments waited seconds on.
struct SegmentRows {
    nb::list rows;        // one dict per segment, in the pipelines' order
    nb::dict id_of_name;  // str(name) -> id of the first segment so named
};

nb::dict segment_row(nb::handle asegment, nb::handle scan_id) {
    nb::dict row;
    row["id"] = S.shortuuid().attr("uuid")();
    row["scan_id"] = scan_id;
    segment_fields(asegment, row);
    row["parent_id"] = nb::none();
    return row;
}

// Each segment's parent is the first segment whose raw rule is its parent
// rule (the package's find_segment_parent, or the one a caller put in its
// place), and the parent is set on the last row of each business rule, as
// the rows linked by rule would have it.
void link_parents(nb::handle segments, nb::dict &by_rule) {
    nb::object find_parent = S.issues().attr("find_segment_parent");
    // looked up in a table of the raw rules where they are all texts, not by a
    // pass over the segments per segment
    const bool own_finder = find_parent.is(own_parent_finder());
    nb::dict first_of_raw;
    bool texts = own_finder;
    if (texts)
        for (nb::handle seg : segments) {
            nb::object raw = seg.attr("raw_business_rule");
            if (!PyUnicode_CheckExact(raw.ptr())) {
                texts = false;
                break;
            }
            if (!first_of_raw.contains(raw)) first_of_raw[raw] = seg;
        }
    for (nb::handle seg : segments) {
        nb::object parent;
        nb::object rule = texts ? nb::object(seg.attr("parent_segment_business_rule")) : nb::object();
        if (texts && (rule.is_none() || PyUnicode_CheckExact(rule.ptr()))) {
            PyObject *found = rule.is_none() ? nullptr : PyDict_GetItemWithError(first_of_raw.ptr(), rule.ptr());
            if (!found && PyErr_Occurred()) throw nb::python_error();
            parent = found ? nb::borrow(found) : nb::none();
        } else {
            parent = find_parent(seg, segments);
        }
        by_rule[seg.attr("business_rule")]["parent_id"] =
            parent.is_none() ? nb::object(nb::none()) : nb::object(by_rule[parent.attr("business_rule")]["id"]);
    }
}

// Inserts the rows, each after its parent (a database that checks the
// link at once refuses a child before its parent), in the pipelines' order
// otherwise; then the scan's segments are read again from the database.
void insert_segments(nb::handle s, nb::handle scan_record, const SegmentRows &made) {
    const size_t n = size_t(PyList_GET_SIZE(made.rows.ptr()));
    if (n == 0) return;
    // id -> place: a row's parent id is the parent row's own id object
    std::vector<nb::object> ids(n);
    std::unordered_map<PyObject *, size_t> at;
    for (size_t i = 0; i < n; ++i) at.emplace((ids[i] = made.rows[i]["id"]).ptr(), i);
    std::vector<uint8_t> state(n, 0);  // 0 to place, 1 being placed, 2 placed
    nb::list ordered;
    for (size_t i = 0; i < n; ++i) {
        std::vector<size_t> chain;  // i and its unplaced ancestors, child first
        for (size_t k = i; state[k] == 0;) {
            state[k] = 1;
            chain.push_back(k);
            nb::object parent = made.rows[k]["parent_id"];
            auto found = at.find(parent.ptr());
            if (found == at.end()) break;
            k = found->second;
        }
        for (size_t c = chain.size(); c-- > 0;) {
            state[chain[c]] = 2;
            ordered.append(made.rows[chain[c]]);
        }
    }
    s.attr("execute")(S.sqlalchemy().attr("insert")(S.SegmentRecord().attr("__table__")), ordered);
    s.attr("expire")(scan_record, nb::make_tuple("segments"));
}

void scan_finished(nb::handle, nb::handle scan_record_, nb::handle pipelines_, nb::handle scan_function) {
    nb::object scan_record = nb::borrow(scan_record_), pipelines = nb::borrow(pipelines_);
    finish_scan(scan_record, scan_function, [scan_record, pipelines] {
        nb::object complete = S.PipelineState().attr("COMPLETE");
        nb::object status = S.ScanStatus().attr("COMPLETED");
        for (nb::handle p : pipelines)
            if (!ql::compare(p.attr("state"), complete, Py_EQ)) status = S.ScanStatus().attr("FAILED");
        scan_record.attr("status") = status;
        nb::object s = session();
        s.attr("add")(scan_record);
        s.attr("flush")();  // the scan's row, which the segments name
        nb::object scan_id = scan_record.attr("id");
        SegmentRows made;
        for (nb::handle p : pipelines) {
            nb::object segments = p.attr("get_segments")();
            nb::dict by_rule;
            for (nb::handle seg : segments) {
                nb::dict row = segment_row(seg, scan_id);
                by_rule[seg.attr("business_rule")] = row;
                made.rows.append(row);
                if (!made.id_of_name.contains(row["name"])) made.id_of_name[row["name"]] = row["id"];
            }
            link_parents(segments, by_rule);
        }
        insert_segments(s, scan_record, made);
        nb::list metrics, issues, aggregates;
        for (nb::handle p : pipelines) {
            nb::object plain = p.attr("store").attr("get")("metrics", nb::dict());
            for (auto [name, value] : ql::checked<nb::dict>(plain, "plain"))
                metrics.append(S.MetricRecord()(nb::arg("name") = name, nb::arg("value") = value));
            for (const char *kind : {"computed", "diff", "protected"})
                for (nb::handle entry : get_metric_from_pipeline(p, nb::str(kind))) metrics.append(create_metric_record(entry));
            for (nb::handle issue : p.attr("get_issues_output")()) {
                nb::kwargs kw = issue_fields(issue);
                nb::object wanted = ql::builtin("str")(issue.attr("segment"));
                kw["segment_id"] = made.id_of_name.contains(wanted) ? nb::object(made.id_of_name[wanted]) : nb::object(nb::none());
                issues.append(S.IssueRecord()(**kw));
            }
            for (nb::handle agg : p.attr("get_aggregate_issues")()) aggregates.append(create_issueaggregate_record(agg));
        }
        scan_record.attr("metrics") = metrics;
        scan_record.attr("issues") = issues;
        scan_record.attr("issuesaggregate") = aggregates;
    });
}

void scan_execution_finished(nb::handle, nb::handle scan_record_, nb::handle scan_result_, nb::handle scan_function) {
    nb::object scan_record = nb::borrow(scan_record_), scan_result = nb::borrow(scan_result_);
    finish_scan(scan_record, scan_function, [scan_record, scan_result] {
        nb::list segment_records, metrics, issues, aggregates;
        for (nb::handle seg : scan_result.attr("segments")) segment_records.append(create_segment_record(seg));
        scan_record.attr("segments") = segment_records;
        for (auto [name, value] : ql::checked<nb::dict>(scan_result.attr("metrics"), "metrics")) {
            nb::dict one;
            one[name] = value;
            metrics.append(create_metric_record(one));
        }
        scan_record.attr("metrics") = metrics;
        for (nb::handle issue : scan_result.attr("issues")) issues.append(create_issue_record(segment_records, issue));
        scan_record.attr("issues") = issues;
        for (nb::handle agg : scan_result.attr("aggregate_issues")) aggregates.append(create_issueaggregate_record(agg));
        scan_record.attr("issuesaggregate") = aggregates;
    });
}

void scan_failed(nb::handle, nb::handle scan_record) {
    mark_failed(session(), scan_record);
    announce(scan_record);
}

// -- data profiles and chart summaries ----------------------------------------------

// Runs one charting function on the snapshot's base dataset, then on its
// comparison dataset when it has one (announced by `comparison_note`).
void chart_datasets(nb::handle snapshot, const char *function, const char *no_dataset, const char *comparison_note) {
    nb::object dataset = snapshot.attr("dataset");
    if (dataset.is_none()) {
        S.log().attr("warning")(no_dataset);
        return;
    }
    nb::object run = S.charting().attr(function);
    run(dataset);
    nb::object comparison = snapshot.attr("comparison_dataset");
    if (comparison.is_none()) return;
    if (comparison_note) S.log().attr("info")(comparison_note);
    run(comparison);
}

void record_dataprofile(nb::handle snapshot) {
    if (!ql::truth(snapshot.attr("generate_data_profiles"))) return;
    chart_datasets(snapshot, "generate_data_profile", "Snapshot has no base dataset",
                   "Generating profile for comparison dataset");
}

void record_distributions(nb::handle snapshot) {
    chart_datasets(snapshot, "generate_summary_histograms", "Snapshot has no dataset: no chart summary recorded",
                   nullptr);
}

// Which handler each event calls, in registration order.
const char *const kHandlers[][2] = {
        {"PROJECT_CREATED", "store_created_project"},
        {"PROJECT_UPDATED", "store_updated_project"},
        {"PROJECT_KPIS_UPDATED", "store_updated_kpis"},
        {"DB_RECORD_CREATED", "push_content_to_dashboard"},
        {"VALIDATE_PERMISSIONS_TO_RUN_PIPELINE", "validate_permissions_to_run_pipeline"},
        {"SNAPSHOT_CREATED", "store_created_snapshot"},
        {"SNAPSHOT_CREATED", "record_distributions"},
        {"SNAPSHOT_CREATED", "record_dataprofile"},
        {"SCAN_STARTED", "scan_started"},
        {"SCAN_FINISHED", "scan_finished"},
        {"SCAN_EXECUTION_FINISHED", "scan_execution_finished"},
        {"SUMMARY_CREATED", "push_content_to_dashboard"},
        {"DATA_PROFILE_CREATED", "push_content_to_dashboard"},
        {"DATASET_CREATED", "store_created_dataset"}};

void register_db_handlers() {
    nb::object reg = S.events().attr("register_handler");
    for (auto &row : kHandlers) {
        nb::object handler = S.self_module().attr(row[1]);
        // A creation's own handlers let go of its lock themselves before computing.
        if (std::string_view(row[0]) == "SNAPSHOT_CREATED") quor::store::note_own_handler(handler);
        reg(event(row[0]), handler);
    }
}

// Each registered handler's docstring ends with the events it is called for.
void note_events(nb::module_ &m) {
    for (auto &row : kHandlers) {
        nb::object fn = m.attr(row[1]);
        std::string events;
        for (auto &other : kHandlers)
            if (std::string_view(other[1]) == row[1])
                events += std::string(events.empty() ? "" : ", ") + "`Events." + other[0] + "`";
        std::string doc = nb::cast<std::string>(fn.attr("__doc__"));
        if (doc.find("\n\nCalled for ") != std::string::npos) continue;
        fn.attr("__doc__") = nb::str((doc + "\n\nCalled for " + events + ".").c_str());
    }
}

}  // namespace

// The types of the handlers' parameters, by name: the objects the events carry.
ql::hints handler_hints() {
    const char *rows = "quor_lumbrel.core.db.models.scan.";
    auto str = [](std::string t) { return nb::str(t.c_str(), t.size()); };
    return ql::hints(
        {{"session", nb::str("sqlalchemy.orm.Session")},
         {"record_type", nb::str("type[quor_lumbrel.core.db.models.base.Base]")},
         {"kwargs", nb::str("Any")},
         {"adataset", nb::str("quor_lumbrel.core.datasets.abstract_dataset.AbstractDataset[Any, Any]")},
         {"project", nb::str("quor_lumbrel.core.projects.Project")},
         {"kpis", nb::str("dict[str, Any]")},
         {"record", nb::str("Any")},
         {"snapshot", nb::str("quor_lumbrel.core.snapshots.snapshots.Snapshot")},
         {"scan_ref", nb::str("dict[str, Any]")},
         {"scan_type", nb::str("quor_lumbrel.core.snapshots.types.SnapshotScanType")},
         {"_", nb::str("quor_lumbrel.core.snapshots.snapshots.Snapshot")},
         {"scan_record", str(std::string(rows) + "Scan")},
         {"pipelines", nb::str("list[quor_lumbrel.core.pipelines.pipeline.Pipeline]")},
         {"scan_result", nb::str("quor_lumbrel.core.snapshots.snapshot_scans.scan_results.ScanResult")},
         {"scan_function", nb::str("str | None")},
         {"pipeline", nb::str("quor_lumbrel.core.pipelines.pipeline.Pipeline | None")},
         {"metric_type", nb::str("str")},
         {"issue_metric", nb::str("str | collections.abc.Callable[..., Any] | None")},
         {"asegment", nb::str("quor_lumbrel.core.issues.Segment")},
         {"segments", str("list[" + std::string(rows) + "Segment]")},
         {"aissue", nb::str("quor_lumbrel.core.issues.Issue")},
         {"aissue_aggregate", nb::str("quor_lumbrel.core.issues.IssueAggregate")},
         {"metric_dict", nb::str("dict[str, float | tuple[Any, ...]]")}},
        true);
}

// The same with the result of one handler.
ql::hints returning(const char *type) {
    ql::hints h = handler_hints();
    h.items.emplace_back("return", nb::str(type));
    return h;
}

QL_MODULE("quor_lumbrel.core.db.handlers", m) {
    m.attr("log") = S.logging().attr("getLogger")(kMod);
    nb::object events = S.events.get();
    m.attr("Events") = events.attr("Events");
    m.attr("handle_event") = events.attr("handle_event");
    m.attr("register_handler") = events.attr("register_handler");
    nb::object models = S.models.get();
    const char *const tables[][2] = {{"Data", "Data"}, {"DataConfig", "DataConfig"}, {"ProjectRecord", "Project"},
                                     {"ModelRecord", "Model"}, {"SnapshotRecord", "Snapshot"},
                                     {"Contributor", "Contributor"}, {"User", "User"}, {"ScanRecord", "Scan"},
                                     {"ScanType", "ScanType"}, {"ScanStatus", "ScanStatus"},
                                     {"ScanConfig", "ScanConfig"}, {"SegmentRecord", "Segment"},
                                     {"IssueRecord", "Issue"}, {"IssueAggregateRecord", "IssueAggregate"},
                                     {"MetricRecord", "Metric"}, {"get_session", "get_session"}};
    for (size_t i = 0; i < std::size(tables); ++i) {
        nb::object v = models.attr(tables[i][1]);
        m.attr(tables[i][0]) = v;
    }
    m.attr("select") = S.sqlalchemy().attr("select");
    nb::object dt = S.dt.get();
    m.attr("datetime") = dt.attr("datetime");
    m.attr("timezone") = dt.attr("timezone");

    for (auto [name, fn] : {std::pair{"get_or_create", &get_or_create}, std::pair{"get_record", &get_record}})
        m.attr(name) = ql::make_typed_function(
            nb::cpp_function(fn, nb::arg("session"), nb::arg("record_type"), nb::arg("kwargs")), name, name, kMod,
            {ql::Param{"session", ql::Kind::PositionalOrKeyword, nb::object(), nb::str("sqlalchemy.orm.Session")},
             ql::Param{"record_type", ql::Kind::PositionalOrKeyword, nb::object(),
                       nb::str("type[quor_lumbrel.core.db.models.base.Base]")},
             ql::Param{"kwargs", ql::Kind::VarKeyword, nb::object(), nb::str("Any")}},
            nb::str(std::string_view(name) == "get_record" ? "quor_lumbrel.core.db.models.base.Base | None"
                                                           : "quor_lumbrel.core.db.models.base.Base"),
                                         std::string_view(name) == "get_record"
                                             ? "The row of `record_type` with the column values `kwargs` in "
                                               "`session`, or None; raises when more than one row matches."
                                             : "The row of `record_type` with the column values `kwargs` in "
                                               "`session` (the first by id when several match), or a new one of "
                                               "those values (not added to the session). It takes no lock: a caller "
                                               "that may race with other writers of the same row serialises them.");
    ql::def(m, "store_created_dataset", &store_created_dataset, handler_hints(), nb::arg("adataset"),
            "Store a new dataset: its row (found by name and checksum, or new) with the current configuration, "
            "committed and announced.");
    ql::def(m, "store_created_project", &store_created_project, handler_hints(), nb::arg("project"),
            "Store a new project's row, commit it, give the project the row's id and announce the row.");
    ql::def(m, "store_updated_project", &store_updated_project, handler_hints(), nb::arg("project"),
            "Store the project's name and selection criteria on its row, commit and announce it; raises ValueError "
            "when the project has no stored row.");
    ql::def(m, "store_updated_kpis", &store_updated_kpis, handler_hints(), nb::arg("project"), nb::arg("kpis"),
            "Store `kpis` on the project's row, commit and announce it; raises ValueError when the project has no "
            "stored row.");
    ql::def(m, "validate_permissions_to_run_pipeline", &validate_permissions_to_run_pipeline, handler_hints(), nb::arg("project"),
            "Set `project.run_validated`: true when the current user owns the stored project, else the number of "
            "the user's contributor rows of the project that are not read-only (0 when the user may not run it). A "
            "project without an id is left as it is.");
    ql::def(m, "push_content_to_dashboard", [](nb::handle) {}, handler_hints(), nb::arg("record"),
            "Receives each stored record and summary; nothing is pushed anywhere.");
    ql::def(m, "store_created_snapshot", &store_created_snapshot, handler_hints(), nb::arg("snapshot"),
            "Store a new snapshot: its row, with the rows of its datasets and model (found or new), committed; the "
            "snapshot gets the row's id and the row is announced.");
    ql::def(m, "scan_started", &scan_started, handler_hints(), nb::arg("snapshot"), nb::arg("scan_ref"), nb::arg("scan_type"),
            "Create a scan record for a starting pipeline");
    ql::def(m, "scan_finished", &scan_finished, handler_hints(), nb::arg("_"), nb::arg("scan_record"), nb::arg("pipelines"),
            nb::arg("scan_function") = nb::none(), "A scan has finished. Record the results");
    ql::def(m, "scan_execution_finished", &scan_execution_finished, handler_hints(), nb::arg("_"), nb::arg("scan_record"),
            nb::arg("scan_result"), nb::arg("scan_function") = nb::none(), "A scan has finished. Record the results");
    ql::def(m, "scan_failed", &scan_failed, handler_hints(), nb::arg("_"), nb::arg("scan_record"),
            "A scan's work raised: record the scan as failed");
    ql::def(m, "get_metric_from_pipeline", &get_metric_from_pipeline, returning("list[dict[str, Any]]"), nb::arg("pipeline"), nb::arg("metric_type"),
            "The entries the pipeline's store holds under \"<metric_type>_metrics\" for the pipeline's name; an "
            "empty list when there are none or the pipeline is None.");
    ql::def(m, "metric_name", &metric_name, returning("str"), nb::arg("issue_metric"),
            "The stored name of a metric: a text as it is, a function's `__name__`, \"\" for none.");
    ql::def(m, "create_segment_record", &create_segment_record, returning("quor_lumbrel.core.db.models.scan.Segment"), nb::arg("asegment"),
            "A new, unsaved segment row of `asegment`: its name, rule, volume, share and tags (as \":a:b:\").");
    ql::def(m, "create_issue_record", &create_issue_record, returning("quor_lumbrel.core.db.models.scan.Issue"), nb::arg("segments"), nb::arg("aissue"),
            "A new, unsaved issue row of `aissue`, linked to the row of `segments` named as its segment; a "
            "threshold bound that is not a number (a date) is stored as None.");
    ql::def(m, "create_issueaggregate_record", &create_issueaggregate_record, returning("quor_lumbrel.core.db.models.scan.IssueAggregate"), nb::arg("aissue_aggregate"),
            "A new, unsaved aggregate row of `aissue_aggregate`: its counts, metric, measure, threshold and "
            "features; a threshold bound that is not a number (a date) is stored as None.");
    ql::def(m, "create_metric_record", &create_metric_record, returning("quor_lumbrel.core.db.models.scan.Metric"), nb::arg("metric_dict"),
            "A new, unsaved metric row of the first (name, value) of `metric_dict`: a float is its value, a 4-tuple "
            "gives its privileged and unprivileged values (items 1 and 3). Raises ValueError for an empty map or "
            "another kind of value.");
    ql::def(m, "record_dataprofile", &record_dataprofile, handler_hints(), nb::arg("snapshot"),
            "Make the data profiles of the snapshot's base dataset, then of its comparison dataset, when the "
            "snapshot asks for them (`generate_data_profiles`).");
    ql::def(m, "record_distributions", &record_distributions, handler_hints(), nb::arg("snapshot"),
            "Make the summary histograms of the snapshot's base dataset, then of its comparison dataset.");
    ql::def(m, "register_db_handlers", &register_db_handlers,
            "Register the database handlers on the event bus (importing `quor_lumbrel.core.db` does it).");
    note_events(m);
    nb::list all;
    all.append("register_db_handlers");
    m.attr("__all__") = all;
}
