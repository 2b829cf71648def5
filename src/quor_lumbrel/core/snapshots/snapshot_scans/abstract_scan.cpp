// quor_lumbrel.core.snapshots.snapshot_scans.abstract_scan: the template every snapshot scan follows.
//
// A scan is a class that is never instantiated. `scan` announces the run (the
// start handler creates the scan record), runs the class's `execute`,
// announces the finished execution with its result (the handler stores it
// under the record) and returns the findings as three tables. When `execute`
// raises, the record is marked failed before the error reaches the caller, so
// a broken run is never left "started" in the library database.
#include "ql/checked.h"
#include "ql/classes.h"
#include "ql/module.h"
#include "ql/state.h"
#include "quor_lumbrel/core/snapshots/scan_bracket.h"

namespace {
namespace nb = nanobind;
using ql::Param;

constexpr const char *kMod = "quor_lumbrel.core.snapshots.snapshot_scans.abstract_scan";

struct State {
    ql::Ref DataFrame{"DataFrame", "pandas", "DataFrame"};
    ql::Ref deepcopy{"deepcopy", "copy", "deepcopy"};
    ql::Ref fields{"fields", "dataclasses", "fields"};
    // numpy scalars immutable like Python's own
    ql::Ref bool_{"bool_", "numpy", "bool_"};
    ql::Ref int64{"int64", "numpy", "int64"};
    ql::Ref float64{"float64", "numpy", "float64"};
    ql::Ref db{"db", "quor_lumbrel.core.db"};  // importing it registers the database handlers
    ql::Ref handle_event{"handle_event", "quor_lumbrel.core.db.events", "handle_event"};
    ql::Ref Events{"Events", "quor_lumbrel.core.db.events", "Events"};
};
ql::ModuleState<State> S(kMod);

bool atomic(PyObject *v) {
    if (v == Py_None || PyBool_Check(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyUnicode_CheckExact(v))
        return true;
    PyObject *type = (PyObject *)Py_TYPE(v);
    return type == S.bool_().ptr() || type == S.int64().ptr() || type == S.float64().ptr();
}

template <typename Get>
bool all_atomic(Py_ssize_t n, Get get) {
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!atomic(get(i))) return false;
    return true;
}

// A deep copy of one cell. Lists, tuples and sets of immutable scalars (the
// masks, thresholds and tag sets) are copied natively: a shallow copy of them
// is a deep one, and copying long masks element by element through the copy
// module would dominate the conversion. Anything else goes to copy.deepcopy.
nb::object copy_cell(nb::handle v) {
    PyObject *o = v.ptr();
    if (atomic(o) || PyCallable_Check(o)) return nb::borrow(v);
    if (PyList_CheckExact(o) && all_atomic(PyList_GET_SIZE(o), [o](Py_ssize_t i) { return PyList_GET_ITEM(o, i); }))  // ql: checked
        return nb::steal(PyList_GetSlice(o, 0, PyList_GET_SIZE(o)));
    if (PyTuple_CheckExact(o) && all_atomic(PyTuple_GET_SIZE(o), [o](Py_ssize_t i) { return PyTuple_GET_ITEM(o, i); }))  // ql: checked
        return nb::borrow(v);  // deepcopy keeps such a tuple itself
    if (PySet_CheckExact(o)) {
        bool plain = true;
        for (nb::handle key : v) plain = plain && atomic(key.ptr());
        if (plain) {
            PyObject *copy = PySet_New(o);
            if (!copy) throw nb::python_error();
            return nb::steal(copy);
        }
    }
    return S.deepcopy()(v);
}

// One table per record list: a column per field in declaration order, each
// cell a deep copy of the field (callables kept as they are).
nb::object records_to_frame(nb::handle records, quor::snapshots::RecordKind kind) {
    nb::list items = ql::checked<nb::list>(ql::builtin("list")(records), "list()");
    if (PyList_GET_SIZE(items.ptr()) == 0) return quor::snapshots::empty_records_frame(kind);
    nb::list names;
    for (nb::handle f : S.fields()(items[0])) names.append(f.attr("name"));
    nb::dict columns;
    for (nb::handle name : names) {
        nb::list cells;
        for (nb::handle item : items) {
            nb::object v = nb::steal(PyObject_GetAttr(item.ptr(), name.ptr()));
            if (!v.is_valid()) throw nb::python_error();
            cells.append(copy_cell(v));
        }
        columns[name] = cells;
    }
    return S.DataFrame()(columns, nb::arg("columns") = names);
}

nb::object output_to_dataframe(nb::handle output) {
    using quor::snapshots::RecordKind;
    nb::object segments = records_to_frame(output.attr("segments"), RecordKind::Segment);
    nb::object issues = records_to_frame(output.attr("issues"), RecordKind::Issue);
    nb::object aggregates = records_to_frame(output.attr("aggregate_issues"), RecordKind::Aggregate);
    return nb::make_tuple(segments, issues, aggregates);
}

nb::object scan(nb::handle cls, nb::handle snapshot, nb::kwargs kwargs) {
    // The database handlers register themselves when the package loads.
    S.db();
    nb::object handle_event = S.handle_event.get(), Events = S.Events.get();
    nb::dict scan_ref;
    handle_event(Events.attr("SCAN_STARTED"), snapshot, scan_ref, cls.attr("get_scan_type")());
    nb::object scan_record = scan_ref["scan"];
    nb::object result;
    try {
        nb::kwargs kw = ql::steal_checked<nb::kwargs>(PyDict_Copy(kwargs.ptr()));
        kw["snapshot"] = snapshot;
        result = cls.attr("execute")(**kw);
    } catch (nb::python_error &) {
        quor::snapshots::mark_failed(snapshot, scan_record);
        throw;
    }
    handle_event(Events.attr("SCAN_EXECUTION_FINISHED"), snapshot, scan_record, result, cls.attr("get_scan_name")());
    return output_to_dataframe(result);
}

const char *const kScanDoc =
    "Run the scan on `snapshot` and store the run.\n\n"
    "Parameters\n----------\nsnapshot : Snapshot\n    The snapshot to scan.\n"
    "**kwargs\n    The scan's options, passed on to `execute`.\n\n"
    "Returns\n-------\ntuple of pandas.DataFrame\n    The segments, the issues and the aggregate issues found.\n\n"
    "The run is stored as a scan of the snapshot, with its result; when `execute` raises, the stored scan is marked "
    "failed and the error is raised again.";

// What each descriptive class operation of a scan returns.
const std::pair<const char *, const char *> kDescriptive[] = {
    {"get_scan_type", "The `SnapshotScanType` the scan's runs are stored under."},
    {"get_scan_name", "The scan's name, `SCAN_NAME`: the configuration section of its options and the name of its "
                      "logger."},
    {"get_description", "What the scan looks for, in a sentence or two."},
    {"get_scan_parameters", "The scan's parameters and their default values, as a new dict."},
};

}  // namespace

QL_MODULE("quor_lumbrel.core.snapshots.snapshot_scans.abstract_scan", m) {
    m.attr("DEFAULT_ISSUE_LIMIT") = 10000;
    nb::object frame = S.DataFrame.get();
    m.attr("ScanResultDataframes") = ql::subscript(ql::imp("typing").attr("Tuple"), nb::make_tuple(frame, frame, frame));
    m.attr("ScanResult") = ql::imp("quor_lumbrel.core.snapshots.snapshot_scans.scan_results").attr("ScanResult");
    ql::def(m, "output_to_dataframe", &output_to_dataframe, nb::arg("output"),
            ql::hints({{"output", nb::str("quor_lumbrel.core.snapshots.snapshot_scans.scan_results.ScanResult")},
                       {"return", nb::str("tuple[pandas.DataFrame, pandas.DataFrame, pandas.DataFrame]")}}),
            "The segments, issues and aggregate issues of `output` (a `ScanResult`) as three data frames: a column "
            "per record field, each cell a copy.");

    nb::object classmethod = ql::builtin("classmethod");
    nb::object abstract = ql::imp("abc").attr("abstractmethod");
    ql::Class cls("AbstractSnapshotScan", m);
    cls.metaclass(ql::imp("abc").attr("ABCMeta"));
    cls.doc("The template of a snapshot scan: a class, never instantiated, whose class methods describe and run one "
            "scan.\n\nA scan defines `execute` and the four `get_*` class methods; `scan` runs it on a snapshot and "
            "stores the run.");
    const nb::object snapshot_t = nb::str("quor_lumbrel.core.snapshots.snapshots.Snapshot"), any_t = nb::str("Any");
    cls.attr("scan", classmethod(ql::make_typed_function(
                         nb::cpp_function(&scan), "scan", "AbstractSnapshotScan.scan", kMod,
                         {Param{"cls"}, Param{"snapshot", ql::Kind::PositionalOrKeyword, nb::object(), snapshot_t},
                          Param{"kwargs", ql::Kind::VarKeyword, nb::object(), any_t}},
                         nb::str("tuple[pandas.DataFrame, pandas.DataFrame, pandas.DataFrame]"), kScanDoc)));
    auto nothing = [](nb::handle, nb::args, nb::kwargs) { return nb::none(); };
    cls.attr("execute", classmethod(abstract(ql::make_typed_function(
                            nb::cpp_function(nothing), "execute", "AbstractSnapshotScan.execute", kMod,
                            {Param{"cls"}, Param{"snapshot", ql::Kind::KeywordOnly, nb::object(), snapshot_t},
                             Param{"kwargs", ql::Kind::VarKeyword, nb::object(), any_t}},
                            nb::str("quor_lumbrel.core.snapshots.snapshot_scans.scan_results.ScanResult"),
                            "Run the scan on `snapshot` with its options and return its findings (a `ScanResult`); "
                            "nothing is stored (`scan` stores the run)."))));
    // What the four descriptive operations give, as each scan's own declare.
    const nb::object results[] = {nb::str("quor_lumbrel.core.snapshots.types.SnapshotScanType"), ql::builtin("str"),
                                  ql::builtin("str"), nb::str("dict[str, Any]")};
    size_t k = 0;
    for (auto [name, doc] : kDescriptive)
        cls.attr(name, classmethod(abstract(ql::make_typed_function(nb::cpp_function(nothing), name,
                                                                    std::string("AbstractSnapshotScan.") + name, kMod,
                                                                    {Param{"cls"}}, results[k++], doc))));
    m.attr("AbstractSnapshotScan") = cls.build();
}
