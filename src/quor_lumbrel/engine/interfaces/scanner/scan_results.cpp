// quor_lumbrel.engine.interfaces.scanner.scan_results: what every part of the
// system may ask of the result of one scan, and the plain record into which an
// exception of the user's code is turned.
//
// State classes are named in declarations only; this module does not load the
// state model. The one concrete operation on states (the common ancestors of
// training and validation data) works through the states' own operations.
#include "quor_lumbrel/engine/entities/scanner/state_order.h"
#include "ql/classes.h"
#include "ql/module.h"
#include "ql/state.h"
#include "quor_lumbrel/engine/typed_members.h"

namespace {
// What this module calls outside itself, resolved on first use; a test replaces one by
// setting the module attribute of its name.
struct State {
    // Used by `exception_to_json` to format the traceback text.
    ql::Ref traceback{"traceback", "traceback"};
};
ql::ModuleState<State> S("quor_lumbrel.engine.interfaces.scanner.scan_results");
}  // namespace


namespace {
namespace nb = nanobind;

constexpr const char *MOD = "quor_lumbrel.engine.interfaces.scanner.scan_results";
// The state classes, named in declarations only.
#define STATES "quor_lumbrel.engine.entities.scanner.base_state_objects."
// Opens a bracket that each use has to close: `ST "ModelState]"` gives a list of model states,
// while `ST "State[Any]]"` needs a second bracket for the list.
#define ST "list[" STATES

// Stands in for the message when the exception's own `__str__` raises, so the record still has a
// string there.
constexpr const char *STR_FAILED = "<exception str() failed>";

// str(exc), without letting a failing __str__ of the user's class replace the
// user's error with another one.
nb::object safe_str(nb::handle exc) {
    // Returns a new reference, or null with a Python error set. `nb::steal` takes over that
    // reference without adding another, which would leak the string.
    PyObject *s = PyObject_Str(exc.ptr());
    if (s) return nb::steal(s);
    // Only subclasses of `Exception` are replaced by the placeholder. A `KeyboardInterrupt` or
    // `SystemExit` raised inside `__str__` goes on to the caller. The clear that follows is needed
    // because Python calls must not go on with an old error still pending.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
    PyErr_Clear();
    return nb::str(STR_FAILED);
}

// Writes the five keys that `ScanExceptionDict` declares in the module body below. The result is a
// plain dict, which Python does not check against that declaration, so a change to one has to be
// made in the other too.
nb::dict record(nb::handle exc, nb::handle filename, nb::handle line, nb::handle text) {
    nb::dict r;
    // The bare class name, without its module: an exception class `pkg.errors.LoadError` is
    // recorded as `LoadError`.
    r["type"] = nb::handle((PyObject *)Py_TYPE(exc.ptr())).attr("__name__");
    r["message"] = safe_str(exc);
    r["filename"] = filename;
    r["line_number"] = line;
    r["traceback"] = text;
    return r;
}

// Walks the traceback from the outermost entry towards the raise and stops before the first frame
// the callback rejects. With entries A, B, L, C where only L is rejected, file and line come from
// B, and C is not asked about. The first entry is taken without asking, so a raised exception gets
// a file and line even if the callback would reject all its frames.
nb::dict exception_to_json(nb::handle exc, nb::handle is_user_code_frame) {
    nb::object head = nb::getattr(exc, "__traceback__", nb::none());
    // An exception that was created but not raised has no traceback; its type and message are
    // still recorded.
    if (head.is_none()) return record(exc, nb::none(), nb::none(), nb::none());
    nb::object entry = head;
    while (true) {
        // Looks one entry ahead, so that `entry` stays on the last accepted one when the loop
        // ends.
        nb::object next = entry.attr("tb_next");
        if (next.is_none()) break;
        if (!is_user_code_frame.is_none()) {
            nb::object answer = is_user_code_frame(next.attr("tb_frame"));
            // The callback may answer with any object, so its truth value is asked of Python. That
            // can itself fail, reported as -1, and must not be taken for a yes.
            int truth = PyObject_IsTrue(answer.ptr());
            if (truth < 0) throw nb::python_error();
            if (!truth) break;
        }
        entry = next;
    }
    nb::object filename = entry.attr("tb_frame").attr("f_code").attr("co_filename");
    // Taken from the traceback entry, not from the frame: the frame's own line can move on after
    // the error, for example while a `finally` block runs.
    nb::object line = entry.attr("tb_lineno");
    // Formats from `head`, not `entry`, so the text also shows the frames below the chosen one,
    // including those the callback rejected.
    nb::object parts = S.traceback().attr("format_exception")(nb::handle((PyObject *)Py_TYPE(exc.ptr())),
                                                                        exc, head);
    nb::object text = nb::str("\n").attr("join")(parts);
    return record(exc, filename, line, text);
}

// Reads fall back to the class attribute `_imports`, an empty string, until the setter stores a
// value on the instance. Setting it for one scan result therefore leaves the others unchanged.
nb::object imports_get(nb::handle self) { return nb::getattr(self, "_imports"); }
void imports_set(nb::handle self, nb::handle value) { nb::setattr(self, "_imports", value); }

// Getter of both candidate properties. Each read makes a new list, so a caller that changes it
// does not affect later reads.
nb::list empty_candidates(nb::handle) { return nb::list(); }

// For every model: the nearest states from which both its training data and
// each of its validation data derive (and likewise for the labels).
nb::object common_ancestors(nb::handle self) {
    // A null argument makes an empty set; a null result means that creation failed with a Python
    // error set, hence the check.
    nb::object result = nb::steal(PySet_New(nullptr));
    if (!result.is_valid()) throw nb::python_error();
    // Handles one training state against a collection of validation states and adds nothing when
    // the collection is empty or there is no training state. The length is asked first, so
    // `validation` must have one even when `training` is None.
    auto pairs = [&](nb::handle training, nb::handle validation) {
        if (nb::len(validation) == 0 || training.is_none()) return;
        for (nb::handle v : validation) {
            // The answers are joined, not intersected: if the training state shares ancestor A
            // with the first validation state and B with the second, both A and B end up in the
            // result.
            nb::object answer = training.attr("get_lowest_common_ancestor_states")(nb::arg("comparison_state") = v);
            // set.update keeps the member already present when an equal one comes again
            for (nb::handle s : quor::states::ordered_states(answer))
                if (PySet_Add(result.ptr(), s.ptr()) < 0) throw nb::python_error();
        }
    };
    // The models come from the subclass's `get_models`. Data is compared with data and labels with
    // labels, but both feed the same set, so an ancestor found for several models appears once.
    for (nb::handle model : self.attr("get_models")()) {
        pairs(model.attr("training_dataset"), model.attr("validation_dataset"));
        pairs(model.attr("training_labels"), model.attr("validation_labels"));
    }
    return result;
}

}  // namespace

// Creates the record type, then the function that produces such records, then the abstract result
// class.
QL_MODULE("quor_lumbrel.engine.interfaces.scanner.scan_results", m) {
    nb::object str_t = ql::builtin("str"), int_t = ql::builtin("int");
    nb::dict fields;
    fields["type"] = str_t;
    fields["message"] = str_t;
    // This and the next two may be None, which `record` stores when the exception has no
    // traceback; the keys themselves are present either way.
    fields["filename"] = ql::optional(str_t);
    fields["line_number"] = ql::optional(int_t);
    fields["traceback"] = ql::optional(str_t);
    nb::object record_t = ql::make_typed_dict("ScanExceptionDict", m, fields);
    record_t.attr("__doc__") = nb::str(
        "An exception of the scanned code as a plain record: its type name, message, the file and line of the "
        "innermost frame of the user's code, and the formatted traceback.");
    m.attr("ScanExceptionDict") = record_t;

    // `is_user_code_frame` accepts None but has no default, so callers must state explicitly that
    // they want no limit.
    ql::def(m, "exception_to_json", &exception_to_json, nb::arg("exc"), nb::arg("is_user_code_frame").none(),
            ql::hints({{"exc", nb::str("BaseException")},
                       {"is_user_code_frame", nb::str("Callable[[Any], bool] | None")},
                       {"return", nb::str("ScanExceptionDict")}}),
            "Turn an exception into a `ScanExceptionDict`.\n\n"
            "The file and line are those of the deepest traceback entry reached while `is_user_code_frame` "
            "(a callable taking a frame, or None for no limit) accepts each frame; a failing `__str__` of the "
            "exception gives a placeholder message instead of a second error.");

    auto none = [] { return nb::object(nb::none()); };
    // Members made with `abstract_method` or `abstract_property` must be supplied by a subclass;
    // the plain properties work as they are and can be overridden. `_imports` has to exist on the
    // class because `imports_get` reads it without a default, and would otherwise raise
    // `AttributeError` before a scan sets it.
    m.attr("AbstractCodeScannerResult") =
        ql::Class("AbstractCodeScannerResult", m)
            .bases({ql::imp("abc").attr("ABC")})
            .doc("What one scan of the user's code found: the states of the data, models and agents it captured, "
                 "the code's imports and the error that ended the run, if any.")
            .attr("_imports", nb::str(""))
            .attr("values", quor::typed::abstract_property(MOD, "AbstractCodeScannerResult.values", nb::str(ST "State[Any]]"),
                                                           "Every captured state, in the order the scan stored them."))
            .property("imports", &imports_get, &imports_set,
                      ql::docstring{"The import statements of the scanned code, one per line (empty before a scan sets them)."},
                      ql::hints({{"return", nb::str("str")}}))
            .attr("scan_errors", quor::typed::abstract_property(MOD, "AbstractCodeScannerResult.scan_errors", nb::str("ScanExceptionDict | None"),
                               "The `ScanExceptionDict` of the exception that ended the scanned code, or None when it ran through."))
            .attr("get_model_state", quor::typed::abstract_method(MOD, "AbstractCodeScannerResult.get_model_state",
                             {{"self"}, quor::typed::typed("name", "str"), {"line_number", ql::Kind::PositionalOrKeyword, none(), nb::str("int | None")}},
                             nb::str(STATES "ModelState | None"),
                             "The first model state known by the variable name `name` (and captured at `line_number` "
                             "when one is given), or None."))
            .attr("get_dataframe_state", quor::typed::abstract_method(MOD, "AbstractCodeScannerResult.get_dataframe_state",
                             {{"self"}, quor::typed::typed("name", "str"), {"line_number", ql::Kind::PositionalOrKeyword, none(), nb::str("int | None")}},
                             nb::str(STATES "AbstractDataState | None"),
                             "The first data state known by the variable name `name` (and captured at `line_number` "
                             "when one is given), or None."))
            .attr("list_dataframes", quor::typed::abstract_method(MOD, "AbstractCodeScannerResult.list_dataframes", {{"self"}},
                             nb::str("list[str]"), "The variable names of all captured data states."))
            .attr("list_models", quor::typed::abstract_method(MOD, "AbstractCodeScannerResult.list_models", {{"self"}},
                             nb::str("list[str]"), "The variable names of all captured model states."))
            .attr("get_dataframe_state_by_object_id", quor::typed::abstract_method(MOD, "AbstractCodeScannerResult.get_dataframe_state_by_object_id",
                             {{"self"}, quor::typed::typed("object_id", "int")}, nb::str(STATES "AbstractDataState | None"),
                             "The first data state of the object with id `object_id`, or None."))
            .attr("get_model_state_by_object_id", quor::typed::abstract_method(MOD, "AbstractCodeScannerResult.get_model_state_by_object_id",
                             {{"self"}, quor::typed::typed("object_id", "int")}, nb::str(STATES "ModelState | None"),
                             "The first model state of the object with id `object_id`, or None."))
            .attr("get_models", quor::typed::abstract_method(MOD, "AbstractCodeScannerResult.get_models", {{"self"}},
                             nb::str(ST "ModelState]"), "All captured model states, in store order."))
            .attr("get_dataframes", quor::typed::abstract_method(MOD, "AbstractCodeScannerResult.get_dataframes", {{"self"}},
                             nb::str(ST "AbstractDataState]"), "All captured data states, in store order."))
            .attr("create_full_lineage_graph", quor::typed::abstract_method(MOD, "AbstractCodeScannerResult.create_full_lineage_graph",
                             {{"self"}, {"graph_format", ql::Kind::PositionalOrKeyword, nb::str("dot"), nb::str("str")}},
                             nb::str("str"),
                             "The lineage graph of the captured data, agent and unstructured states, in the format "
                             "`graph_format` names (``\"dot\"`` by default)."))
            .property("candidate_test_states", &empty_candidates,
                      ql::docstring{"The states worth testing: models, the data they were trained and validated on, "
                                    "the common ancestors of that data, and the roots and leaves of the lineage (none in this base class)."},
                      ql::hints({{"return", nb::str(ST "State[Any]]")}}))
            .property("debug_candidate_test_states", &empty_candidates,
                      ql::docstring{"The states worth testing as `candidate_test_states` finds them, without the roots "
                                    "of the lineage (none in this base class)."},
                      ql::hints({{"return", nb::str(ST "State[Any]]")}}))
            .property("training_validation_common_ancestors", &common_ancestors,
                      ql::docstring{"For every model, the nearest states from which both its training data and each of "
                                    "its validation data (and likewise their labels) derive, as a set."},
                      ql::hints({{"return", nb::str("set[" STATES "AbstractDataState]")}}))
            .build();
}
