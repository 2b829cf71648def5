// The stored scan bracket shared by the snapshots' pipeline scans.
#pragma once
#include <functional>

#include "ql/checked.h"
#include "ql/classes.h"
#include "ql/convert.h"
#include "ql/state.h"

namespace quor::snapshots {
namespace nb = nanobind;

// What the scan bracket calls outside itself, resolved once on first use. The
// snapshots' package owns it: a test replaces one by setting the attribute of
// the same name on quor_lumbrel.core.snapshots. Functions are read from their
// module on each call.
struct BracketRefs {
    ql::Ref db_handlers{"db_handlers", "quor_lumbrel.core.db.handlers"};
    // Loading the events module loads its package first, which binds the
    // database handlers to the event bus.
    ql::Ref db_events{"db_events", "quor_lumbrel.core.db.events"};
    ql::Ref SnapshotScanType{"SnapshotScanType", "quor_lumbrel.core.snapshots.types", "SnapshotScanType"};
    ql::Ref copy{"copy", "copy"};
    ql::Ref dataclasses{"dataclasses", "dataclasses"};
    ql::Ref pd{"pd", "pandas"};
    ql::Ref Segment{"Segment", "quor_lumbrel.core.issues.issues", "Segment"};
    ql::Ref Issue{"Issue", "quor_lumbrel.core.issues.issues", "Issue"};
    ql::Ref IssueAggregate{"IssueAggregate", "quor_lumbrel.core.issues.issues", "IssueAggregate"};
};
inline ql::ModuleState<BracketRefs> bracket_refs("quor_lumbrel.core.snapshots");

// Marks a started scan record failed while an error is on its way to the
// caller; the caller's error is kept, a failure to mark is reported as unraisable.
inline void mark_failed(nb::handle snapshot, nb::handle record) {
    nb::error_scope keep;
    try {
        bracket_refs.db_handlers().attr("scan_failed")(snapshot, record);
    } catch (nb::python_error &failed) {
        failed.discard_as_unraisable("marking a failed scan in the library database");
    }
}

// Start event (the handler creates the record), `body` (builds and runs the
// pipelines, filling `pipelines` with the ones to store), finished event.
// A body that raises marks the record failed before the error reaches the
// caller, so no record stays "started".
inline void scan_run(nb::handle self, const char *scan_type, const std::function<void()> &body, nb::list pipelines,
                     const char *method) {
    nb::object ev = bracket_refs.db_events.get();
    nb::object handle_event = ev.attr("handle_event"), Events = ev.attr("Events");
    nb::dict scan_ref;
    handle_event(Events.attr("SCAN_STARTED"), self, scan_ref,
                 bracket_refs.SnapshotScanType().attr(scan_type));
    nb::object record = scan_ref["scan"];
    try {
        body();
    } catch (...) {  // Python errors and the C++ ones that become Python errors
        mark_failed(self, record);
        throw;
    }
    // Some scans name no method: the handler then stores the whole configuration.
    if (method)
        handle_event(Events.attr("SCAN_FINISHED"), self, record, pipelines, method);
    else
        handle_event(Events.attr("SCAN_FINISHED"), self, record, pipelines);
}

// -- result frames ----------------------------------------------------------
//
// A frame holds what `pd.DataFrame(records)` would: each cell is the field's
// value as `dataclasses.asdict` gives it (nested records become dicts, other
// values are copied). Building the columns here avoids asdict's per-element
// copy of segment masks: a list or set holding only atoms is copied shallowly.

inline bool frame_atom(PyObject *v) {
    PyTypeObject *t = Py_TYPE(v);
    return v == Py_None || t == &PyBool_Type || t == &PyLong_Type || t == &PyFloat_Type || t == &PyUnicode_Type ||
           t == &PyComplex_Type || t == &PyBytes_Type;
}

inline bool frame_atoms_only(PyObject *seq) {
    PyObject **items = PySequence_Fast_ITEMS(seq);
    for (Py_ssize_t i = 0, n = PySequence_Fast_GET_SIZE(seq); i < n; ++i)
        if (!frame_atom(items[i])) return false;
    return true;
}

struct FrameCopier {
    nb::object deepcopy = bracket_refs.copy().attr("deepcopy");
    nb::object fields = bracket_refs.dataclasses().attr("fields");
    nb::object is_dataclass = bracket_refs.dataclasses().attr("is_dataclass");

    // The value as asdict's inner step returns it.
    nb::object cell(nb::handle v) {
        PyObject *o = v.ptr();
        PyTypeObject *t = Py_TYPE(o);
        if (frame_atom(o)) return nb::borrow(v);
        if (t == &PyList_Type) {
            if (frame_atoms_only(o)) return nb::steal(PyList_GetSlice(o, 0, PyList_GET_SIZE(o)));
            nb::list out;
            for (nb::handle x : v) out.append(cell(x));
            return out;
        }
        if (t == &PyTuple_Type) {
            if (frame_atoms_only(o)) return nb::borrow(v);
            nb::list out;
            for (nb::handle x : v) out.append(cell(x));
            return nb::steal(PyList_AsTuple(out.ptr()));
        }
        if ((t == &PySet_Type || t == &PyFrozenSet_Type)) {
            bool atoms = true;
            for (nb::handle x : v) atoms = atoms && frame_atom(x.ptr());
            if (atoms) return nb::steal(t == &PySet_Type ? PySet_New(o) : PyFrozenSet_New(o));
        }
        if (t == &PyDict_Type) {
            nb::dict out;
            for (auto [k, x] : ql::checked<nb::dict>(v, "v")) out[cell(k)] = cell(x);
            return out;
        }
        if (!PyType_Check(o) && ql::truth(is_dataclass(v))) return record(v);
        // Everything else (arrays, other containers, functions) as asdict does it.
        return deepcopy(v);
    }

    nb::dict record(nb::handle r) {
        nb::dict out;
        for (nb::handle f : fields(r)) {
            nb::object name = f.attr("name");
            out[name] = cell(r.attr(name));
        }
        return out;
    }
};

// The record kinds of the three result frames, in their order.
enum class RecordKind { Segment, Issue, Aggregate };

// A result frame without findings: the columns of its record kind and no row,
// so a caller's column selection works on a clean result as on one with
// findings.
inline nb::object empty_records_frame(RecordKind kind) {
    nb::handle cls = kind == RecordKind::Segment ? bracket_refs.Segment()
                     : kind == RecordKind::Issue ? bracket_refs.Issue()
                                                 : bracket_refs.IssueAggregate();
    nb::list names;
    for (nb::handle f : bracket_refs.dataclasses().attr("fields")(cls)) names.append(f.attr("name"));
    return bracket_refs.pd().attr("DataFrame")(nb::arg("columns") = names);
}

// One frame per record list: a column per field, in declaration order.
inline nb::object records_frame(FrameCopier &copier, nb::handle records, RecordKind kind) {
    nb::object pd = bracket_refs.pd.get();
    nb::list items = ql::checked<nb::list>(ql::builtin("list")(records), "list()");
    if (PyList_GET_SIZE(items.ptr()) == 0) return empty_records_frame(kind);
    nb::list names;
    for (nb::handle f : copier.fields(items[0])) names.append(f.attr("name"));
    nb::dict columns;
    for (nb::handle name : names) {
        nb::list cells;
        for (nb::handle item : items) cells.append(copier.cell(item.attr(name)));
        columns[name] = cells;
    }
    return pd.attr("DataFrame")(columns, nb::arg("columns") = names);
}

// Three record lists to the three result frames.
inline nb::object result_frames(nb::handle segments, nb::handle issues, nb::handle aggregates) {
    FrameCopier copier;
    nb::object a = records_frame(copier, segments, RecordKind::Segment);
    nb::object b = records_frame(copier, issues, RecordKind::Issue);
    nb::object c = records_frame(copier, aggregates, RecordKind::Aggregate);
    return nb::make_tuple(a, b, c);
}

// The whole bracket: run the pipelines, store them, and the frames of `reported`.
inline nb::object scan_bracket(nb::handle self, const char *scan_type, nb::list pipelines, nb::handle reported,
                               const char *method) {
    scan_run(self, scan_type, [&] { for (nb::handle p : pipelines) p.attr("run")(); }, pipelines, method);
    nb::object segments = reported.attr("get_segments")();
    nb::object issues = reported.attr("get_issues_output")();
    nb::object aggregates = reported.attr("get_aggregate_issues")();
    return result_frames(segments, issues, aggregates);
}

}  // namespace quor::snapshots
