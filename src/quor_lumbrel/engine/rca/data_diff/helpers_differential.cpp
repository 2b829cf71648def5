// quor_lumbrel.engine.rca.data_diff.helpers_differential: the lineage chains
// of a scan's last model, and the flattening and logging of chain results.
#include "quor_lumbrel/engine/entities/scanner/state_order.h"
#include "ql/checked.h"
#include "quor_lumbrel/engine/rca/data_diff/diff_stats.h"
#include <unordered_set>

namespace {
namespace nb = nanobind;
using namespace quor::data_diff;

// Turns a scan's states into parent chains and turns nested chain results into flat tables or log
// lines. get_model_chains picks the model and runs gather_parent_chain on four of its data states.
// The two extract functions share flatten, which goes chain by chain and step by step and asks
// step_table for the frame to read. numpy, pandas and the logger are reached through S, whose
// attributes the module body at the end sets.
constexpr const char *kMod = "quor_lumbrel.engine.rca.data_diff.helpers_differential";

struct State {
    ql::Ref np{"np", "numpy"};
    ql::Ref pd{"pd", "pandas"};
    // Unlike the two above it names no module to import: the module body sets the `logger`
    // attribute.
    ql::Ref logger{"logger"};
};
ql::ModuleState<State> S(kMod);

// Follows the first parent of each state up to a root. A lineage that leads
// back to a state already in the chain ends before repeating it, instead of
// walking forever.
nb::object gather_parent_chain(nb::object final_state) {
    nb::list chain;
    // Bare pointers compare states by identity, so neither their `__eq__` nor their `__hash__` is
    // called. The pointers stay valid because `chain` takes a reference to each state right after
    // it is entered here.
    std::unordered_set<PyObject *> seen;
    nb::object current = final_state;
    // A None start skips the loop and gives an empty chain, which get_model_chains relies on for a
    // model without validation data.
    while (!current.is_none()) {
        // insert().second is false for a state already entered. If A has first parent B and B has
        // first parent A, the third round stops here and the chain is [A, B].
        if (!seen.insert(current.ptr()).second) break;
        chain.append(current);
        // The root is already in the chain when this ends the walk, and a None or empty `parent`
        // never reaches the item access below.
        if (!ql::truth(current.attr("parent"))) break;
        // the first in recorded order; a collection that says it holds
        // parents and yields none is an IndexError
        nb::object parents = quor::states::ordered_parents(current);
        current = parents[nb::int_(0)];
    }
    return chain;
}

nb::object get_model_chains(nb::object res) {
    nb::object models = res.attr("get_models")();
    // Python item access counts -1 from the end; an empty list of models raises IndexError here.
    nb::object last = models[nb::int_(-1)];
    // Checked item access: a model held by no variable (`LinearRegression().fit(X, y).predict(X)`)
    // has no name to look it up by, which is an IndexError for the caller.
    nb::object names = ql::to_list(last.attr("names"));
    nb::object name = names[nb::int_(0)];
    // The state returned to the caller comes from this lookup by the first name, not from `last`
    // itself.
    nb::object model = res.attr("get_model_state")(name);
    // Still five items, so a caller can unpack the result the same way whether or not the model
    // was found.
    if (model.is_none()) return nb::make_tuple(nb::none(), nb::list(), nb::list(), nb::list(), nb::list());
    // Maps an empty collection to None, which gather_parent_chain turns into an empty chain. The
    // argument must have a length.
    auto first = [](nb::handle l) -> nb::object { return qlen(l) ? nb::borrow(l[nb::int_(0)]) : nb::none(); };
    nb::object vd = first(model.attr("validation_dataset")), vl = first(model.attr("validation_labels"));
    // The validation members are collections cut down to their first item, while each training
    // member is passed on whole, as one state or None.
    return nb::make_tuple(model, gather_parent_chain(vd), gather_parent_chain(vl),
                          gather_parent_chain(model.attr("training_dataset")),
                          gather_parent_chain(model.attr("training_labels")));
}

// The difference table stored under `key` in a step's diffs, or None when it
// is missing, not a frame or empty.
nb::object step_table(nb::handle entry, const char *key) {
    // The empty default lets a step without "diffs" fall through to the None case below instead of
    // raising.
    nb::object diffs = entry.attr("get")("diffs", nb::dict());
    nb::object table = diffs.attr("get")(key);
    if (table.is_none()) return nb::none();
    int r = PyObject_IsInstance(table.ptr(), S.pd().attr("DataFrame").ptr());
    // -1 means the check itself raised and a Python error is pending; it must be thrown on, not
    // read as a yes.
    if (r < 0) throw nb::python_error();
    // `empty` is read only once the value is known to be a DataFrame; another type need not have
    // it.
    if (r == 0 || ql::truth(table.attr("empty"))) return nb::none();
    return table;
}

// Calls `row` with the chain, the step, the index label and the row's Series for each row of each
// usable table, and makes one frame of the dicts it returns. A chain with tables of 3 and 0 rows
// adds 3 rows.
template <typename Row>
nb::object flatten(nb::handle raw_results, const char *key, Row &&row) {
    nb::list rows;
    // dict() makes a shallow copy, so the loop gets a real dict even when the caller passes
    // another mapping.
    for (auto [chain, steps] : ql::checked<nb::dict>(ql::builtin("dict")(raw_results), "dict()")) {
        // Iterating `steps` yields its keys, hence the lookup of `steps[step]` below.
        for (nb::handle step : steps) {
            nb::object table = step_table(steps[step], key);
            if (table.is_none()) continue;
            for (nb::handle pair : table.attr("iterrows")()) rows.append(row(chain, step, pair[nb::int_(0)], pair[nb::int_(1)]));
        }
    }
    // With no rows collected the frame has no columns either, so a caller should test for
    // emptiness before picking a column.
    return S.pd().attr("DataFrame")(rows);
}

nb::object extract_cv_significance(nb::object raw_results) {
    nb::object nan = S.np().attr("nan");
    // The index label is left unnamed because these tables hold the feature in a column; in the
    // target_corr tables the label itself is the feature.
    return flatten(raw_results, "cv", [&](nb::handle chain, nb::handle step, nb::handle, nb::handle r) {
        nb::dict d;
        d["chain"] = chain;
        d["step"] = step;
        d["feature"] = r.attr("get")("feature", "?");
        d["p_value"] = r.attr("get")("p_value", nan);
        // A missing flag counts as 0, not significant, while a missing p-value stays NaN.
        d["significant_10"] = r.attr("get")("significant_10", 0);
        return d;
    });
}

nb::object extract_target_corr_info(nb::object raw_results) {
    nb::object nan = S.np().attr("nan");
    return flatten(raw_results, "target_corr", [&](nb::handle chain, nb::handle step, nb::handle label, nb::handle r) {
        nb::dict d;
        d["chain"] = chain;
        d["step"] = step;
        d["feature"] = label;
        // Absent columns become NaN, so every row has the same keys.
        for (const char *c : {"child_corr", "parent_corr", "z_diff", "z_stat", "p_value", "n_child", "n_parent"})
            d[c] = r.attr("get")(c, nan);
        return d;
    });
}

nb::object print_moments_significance(nb::object significance_dict) {
    nb::object log = S.logger.get();
    log.attr("info")("\n=== MOMENTS SIGNIFICANCE ACROSS CHAINS AND STEPS ===");
    for (nb::handle chain : significance_dict) {
        nb::object steps = significance_dict[chain];
        // Keys are turned into text first, since steps may be integers and the message is joined
        // as a C++ string.
        std::string c = nb::cast<std::string>(ql::to_str(chain));
        for (nb::handle step : steps) {
            nb::object frame = steps[step];
            std::string s = nb::cast<std::string>(ql::to_str(step));
            if (ql::truth(frame.attr("empty"))) {
                log.attr("info")("Chain: " + c + ", Step: " + s + " -> No data or no parent above this step");
                continue;
            }
            log.attr("info")("\nChain: " + c + ", Step: " + s);
            log.attr("info")("\n" + nb::cast<std::string>(frame.attr("to_string")()));
        }
    }
    return nb::none();
}

}  // namespace

QL_MODULE("quor_lumbrel.engine.rca.data_diff.helpers_differential", m) {
    m.attr("logging") = imp("logging");
    m.attr("np") = imp("numpy");
    m.attr("pd") = imp("pandas");
    m.attr("logger") = imp("logging").attr("getLogger")(kMod);
    nb::str chain("list[AbstractDataState]"), results("dict[str, dict[int, Any]]"), frame("pd.DataFrame");
    ql::def(m, "gather_parent_chain", &gather_parent_chain, nb::arg("final_state"),
            "Returns the chain from `final_state` up to its root through each state's first parent, ending "
            "before a state would repeat.",
            ql::hints({{"final_state", nb::str("AbstractDataState | None")}, {"return", chain}}));
    ql::def(m, "get_model_chains", &get_model_chains, nb::arg("res"),
            "Returns the scan's last model and the parent chains of its validation data set, validation labels, "
            "training data set and training labels (None and empty chains when the model is not found).",
            ql::hints({{"res", nb::str("quor_lumbrel.engine.interfaces.scanner.scan_results.AbstractCodeScannerResult")},
                       {"return", nb::str("tuple[quor_lumbrel.engine.entities.scanner.base_state_objects.ModelState | None, "
                                          "list[quor_lumbrel.engine.entities.scanner.base_state_objects.AbstractDataState], "
                                          "list[quor_lumbrel.engine.entities.scanner.base_state_objects.AbstractDataState], "
                                          "list[quor_lumbrel.engine.entities.scanner.base_state_objects.AbstractDataState], "
                                          "list[quor_lumbrel.engine.entities.scanner.base_state_objects.AbstractDataState]]")}}));
    ql::def(m, "extract_cv_significance", &extract_cv_significance, nb::arg("raw_results"),
            "Returns one row per chain, step and feature of the coefficient-of-variation differences of the chain "
            "results: the p-value and its `significant_10` flag.",
            ql::hints({{"raw_results", results}, {"return", frame}}));
    ql::def(m, "extract_target_corr_info", &extract_target_corr_info, nb::arg("raw_results"),
            "Returns one row per chain, step and feature of the target-correlation differences of the chain "
            "results.",
            ql::hints({{"raw_results", results}, {"return", frame}}));
    ql::def(m, "print_moments_significance", &print_moments_significance, nb::arg("significance_dict"),
            "Logs the moment-significance table of each chain and step.",
            ql::hints({{"significance_dict", nb::str("dict[str, dict[int, pd.DataFrame]]")}, {"return", nb::str("None")}}));
}
