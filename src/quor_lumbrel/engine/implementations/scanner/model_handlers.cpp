// quor_lumbrel.engine.implementations.scanner.model_handlers: the hooks that
// tie a model's state to the data it is fitted on, predicts on and is
// evaluated on. The tracer calls them at the call event of a model's fit,
// predict or evaluate method, reading the method's bound parameters by name.
#include "ql/classes.h"
#include "ql/module.h"
#include "ql/convert.h"
#include "ql/state.h"
#include "quor_lumbrel/engine/entities/scanner/state_factory.h"
#include "model_nesting.h"
#include "validation_pairs.h"

namespace {
// What this module calls outside itself, resolved on first use; a test replaces one by
// setting the module attribute of its name.
struct State {
    ql::Ref ModelState{"ModelState", "quor_lumbrel.engine.entities.scanner", "ModelState"};
    ql::Ref DataStateType{"DataStateType", "quor_lumbrel.engine.entities.scanner", "DataStateType"};
    ql::Ref Iterable{"Iterable", "collections.abc", "Iterable"};
};
ql::ModuleState<State> S("quor_lumbrel.engine.implementations.scanner.model_handlers");
}  // namespace


namespace {
namespace nb = nanobind;

constexpr int BINARY_PARAM_LENGTH = 2;

// Made once, on first use, and kept for the process: the two pickers of a
// (features, labels) pair and the table types that are never such a pair.
struct Refs {
    // plain_types is a tuple, as isinstance requires. It stays shorter, or even empty, when pandas
    // or numpy can't supply a type, and an empty tuple matches nothing.
    nb::object first, second, plain_types;
};
Refs &refs() {
    // Held through a plain pointer and not deleted, so no Python reference is dropped by a static
    // destructor after the interpreter has shut down.
    static Refs *r = nullptr;
    if (!r) {
        r = new Refs();
        // Both pickers take two arguments, so a dataset's map has to call them with features and
        // labels apart. Each hands back one argument unchanged.
        r->first = nb::cpp_function([](nb::handle features, nb::handle) { return nb::borrow(features); },
                                    nb::arg("features"), nb::arg("labels"));
        r->second = nb::cpp_function([](nb::handle, nb::handle labels) { return nb::borrow(labels); },
                                     nb::arg("features"), nb::arg("labels"));
        // Tables and arrays are never (features, labels) pairs, even with two rows.
        nb::list plain;
        for (const char *mod_attr : {"pandas:DataFrame", "pandas:Series", "numpy:ndarray"}) {
            std::string s(mod_attr);
            // "pandas:DataFrame" has its colon at index 6, which gives the module "pandas" and the
            // attribute "DataFrame".
            auto colon = s.find(':');
            try {
                // A failed import or attribute lookup only leaves that type out, so the hooks
                // don't need either library installed.
                plain.append(ql::imp(s.substr(0, colon).c_str()).attr(s.substr(colon + 1).c_str()));
            } catch (nb::python_error &) {
            }
        }
        r->plain_types = nb::tuple(plain);
    }
    return *r;
}

// The method's bound parameters: a required one raises KeyError when absent.
nb::object required(nb::handle locals, const char *name) { return locals[name]; }
// Gives None when the name is absent, so a missing parameter and one passed as None look the same
// here. Use has_local where the difference matters.
nb::object optional_local(nb::handle locals, const char *name) { return locals.attr("get")(name); }
bool has_local(nb::handle locals, const char *name) { return ql::contains(locals, name); }

nb::object get_or_add(nb::handle results, nb::handle value, nb::handle line) {
    return results.attr("get_or_add_state_from_dataframe")(value, line);
}

nb::object model_state(nb::handle results, nb::handle locals) {
    nb::object self = required(locals, "self");
    // In CPython an object's address is its id(), which is the key this lookup takes.
    return results.attr("get_model_state_by_object_id")(nb::int_((uintptr_t)self.ptr()));
}

// A step that another model of the scan fits or scores (a pipeline's last
// step) gets no data of its own: see model_nesting.h.
bool part_of_another_model(nb::handle frame, nb::handle results, nb::handle locals) {
    return quor::scanner::inside_another_model(frame, results, required(locals, "self"));
}

// Tells whether a lone fit argument is a (features, labels) dataset. It needs a map method, a
// length of exactly 2 and two iterable items; a plain list or tuple of two fails at once because
// it has no map.
bool is_pair(nb::handle x) {
    Refs &r = refs();
    if (x.is_none() || !nb::hasattr(x, "map")) return false;
    // Has to come before the length test: a DataFrame with two rows has length 2 and could
    // otherwise pass as a pair.
    if (nb::isinstance(x, r.plain_types)) return false;
    Py_ssize_t n = PyObject_Length(x.ptr());
    if (n < 0) {
        // A failed length call leaves a Python exception set. It must be cleared, or it would
        // surface in a later, unrelated call.
        PyErr_Clear();
        return false;
    }
    if (n != BINARY_PARAM_LENGTH) return false;
    nb::object a = x[nb::int_(0)];
    if (!nb::isinstance(a, S.Iterable())) return false;
    nb::object b = x[nb::int_(1)];
    return nb::isinstance(b, S.Iterable());
}

void set_role(nb::handle state, const char *role) { state.attr("datastate_type") = S.DataStateType().attr(role); }

// Both early returns come before the first get_or_add, so a skipped fit records no data state.
// Each fit that gets through replaces the training data of the one before.
void handle_model_fit(nb::handle frame, nb::handle scan_results) {
    Refs &r = refs();
    nb::object locals = frame.attr("f_locals");
    nb::object line = frame.attr("f_lineno");
    nb::object model = model_state(scan_results, locals);
    if (!quor::states::is_built_instance(model, S.ModelState)) return;
    if (part_of_another_model(frame, scan_results, locals)) return;
    nb::object y = required(locals, "y");
    nb::object x = optional_local(locals, "x");
    // Falls back to "X" both when "x" is absent and when it was passed as None.
    if (x.is_none()) x = optional_local(locals, "X");
    nb::object features, labels = nb::none();
    if (y.is_none()) {
        if (is_pair(x)) {
            features = get_or_add(scan_results, x.attr("map")(r.first), line);
            labels = get_or_add(scan_results, x.attr("map")(r.second), line);
        } else {
            // Not a pair: the whole argument counts as features and labels stay None.
            features = get_or_add(scan_results, x, line);
        }
    } else {
        features = get_or_add(scan_results, x, line);
        labels = get_or_add(scan_results, y, line);
    }
    set_role(features, "DATASET");
    // Set after the features' role, so if both names lead to one state it ends as LABELS.
    if (!labels.is_none()) set_role(labels, "LABELS");
    model.attr("training_dataset") = features;
    // Assigned even when None, which clears labels left by an earlier fit.
    model.attr("training_labels") = labels;
}

void handle_model_predict(nb::handle frame, nb::handle scan_results) {
    nb::object locals = frame.attr("f_locals");
    nb::object line = frame.attr("f_lineno");
    if (part_of_another_model(frame, scan_results, locals)) return;
    // Here "X" wins whenever the method has that parameter, even if its value is None; the fit
    // hook tries "x" first and goes by value.
    nb::object x = has_local(locals, "X") ? nb::object(locals["X"]) : optional_local(locals, "x");
    // Recorded before the model is checked, so the data gets a state and the DATASET role even
    // when no model state is found.
    nb::object features = get_or_add(scan_results, x, line);
    nb::object model = model_state(scan_results, locals);
    set_role(features, "DATASET");
    if (model.is_none()) return;
    nb::object validation = model.attr("validation_dataset");
    // Data already listed adds neither a second entry nor labels, so repeated predictions on it
    // leave the lists alone.
    if (ql::contains(validation, features)) return;
    validation.attr("append")(features);
    nb::object labels = scan_results.attr("get_validation_dfstate")(model);
    // The features stay listed without labels, so the two validation lists can differ in length.
    // After one such predict and one evaluate there are two datasets and one labels entry, and
    // labels index 0 belongs to dataset index 1.
    if (labels.is_none()) return;
    set_role(labels, "LABELS");
    // Must stay between the two appends: the features are already last in their list, while the
    // labels are not yet in theirs.
    quor::scanner::pair_last_with_next_labels(model);
    model.attr("validation_labels").attr("append")(labels);
}

// Unlike predict, this has no test for data already listed: evaluating twice on the same data
// appends features and labels twice.
void handle_model_evaluate(nb::handle frame, nb::handle scan_results) {
    Refs &r = refs();
    nb::object locals = frame.attr("f_locals");
    nb::object line = frame.attr("f_lineno");
    nb::object model = model_state(scan_results, locals);
    if (!quor::states::is_built_instance(model, S.ModelState)) return;
    if (part_of_another_model(frame, scan_results, locals)) return;
    nb::object y = required(locals, "y");
    nb::object features, labels;
    if (y.is_none()) {
        nb::object x = optional_local(locals, "x");
        features = get_or_add(scan_results, x.attr("map")(r.first), line);
        labels = get_or_add(scan_results, x.attr("map")(r.second), line);
    } else {
        nb::object x = has_local(locals, "X") ? nb::object(locals["X"]) : optional_local(locals, "x");
        features = get_or_add(scan_results, x, line);
        labels = get_or_add(scan_results, y, line);
    }
    set_role(features, "DATASET");
    set_role(labels, "LABELS");
    model.attr("validation_dataset").attr("append")(features);
    quor::scanner::pair_last_with_next_labels(model);
    model.attr("validation_labels").attr("append")(labels);
}

}  // namespace

QL_MODULE("quor_lumbrel.engine.implementations.scanner.model_handlers", m) {
    m.attr("__doc__") = "Helper functions for handling model-related operations in the scanner engine.";
    m.attr("BINARY_PARAM_LENGTH") = BINARY_PARAM_LENGTH;
    // The profiler scanner also calls this hook and the evaluate hook, by attribute name and with
    // (frame, results) in this order, so a change to either reaches both scanners.
    ql::def(m, "handle_model_fit", &handle_model_fit, nb::arg("frame"), nb::arg("scan_results"),
            "At the call of a model's fit method (`frame`), record the data states of its features and labels "
            "in `scan_results` and set them as the model state's training data and labels.\n\n"
            "A single argument that is a (features, labels) dataset is split into the two.");
    // The profiler scanner has a predict hook of its own, so changes to this one don't carry over
    // to it.
    ql::def(m, "handle_model_predict", &handle_model_predict, nb::arg("frame"), nb::arg("scan_results"),
            "At the call of a model's predict method (`frame`), record the data state it predicts on and add it "
            "(with the labels state that fits it, when one is found) to the model state's validation data.");
    ql::def(m, "handle_model_evaluate", &handle_model_evaluate, nb::arg("frame"), nb::arg("scan_results"),
            "At the call of a model's evaluate method (`frame`), record the data states of its features and "
            "labels and add them to the model state's validation data and labels.");
}
