// quor_lumbrel.engine.anomaly_detection.data_firewall.data_firewall: runs the
// configured column tests over one data frame, hands each result to its
// interpreter and turns what the interpreters hold into recommendations.
//
// Two choices keep the recommendations sound:
// - an interpreter that several tests share remembers every result it was
//   given in the run, and the outlier consolidation reads all of them, not
//   only the last;
// - the outlier bounds a recommendation states (which the threshold guardian
//   enforces) are the test's own fences, or else the range of the column's
//   values that no test flagged; never the outlying values themselves.
#include "ql/checked.h"
#include "ql/classes.h"
#include "ql/convert.h"
#include "ql/module.h"
#include "ql/raise.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use; a test replaces one by
// setting the module attribute of its name.
struct State {
    // Gives the shallow copy that consolidate puts between its running totals and the
    // interpreters' own records.
    ql::Ref copy{"copy", "copy"};
    ql::Ref is_numeric_dtype{"is_numeric_dtype", "pandas", "api.types.is_numeric_dtype"};
    ql::Ref CategoricalDtype{"CategoricalDtype", "pandas", "CategoricalDtype"};
    ql::Ref Real{"Real", "numbers", "Real"};
    ql::Ref isnan{"isnan", "math", "isnan"};
    // Published by the module body.
    ql::Ref UnivariateThreshold{"UnivariateThresholdInterpreter"};
    ql::Ref DateRange{"DateRangeInterpreter"};
    ql::Ref MultivariateFeature{"MultivariateFeatureAnomalyInterpreter"};
    ql::Ref NumericRange{"NumericRangeInterpreter"};
    ql::Ref TypeDominance{"TypeDominanceInterpreter"};
    ql::Ref Correlation{"CorrelationInterpreter"};
    ql::Ref ConfigParser{"ConfigParser"};
};
ql::ModuleState<State> S("quor_lumbrel.engine.anomaly_detection.data_firewall.data_firewall");
}  // namespace


namespace {
namespace nb = nanobind;


// Made once by the module body and kept for the process: the interpreters
// already run by a firewall (weakly keyed), and the operation names a
// configuration may give.
struct Kept {
    // history maps an interpreter to the list of results it was given. operations holds the names
    // a configuration may call, and results_only those among them that take one results mapping
    // instead of a list of interpreters.
    nb::object history, operations, results_only;
};
// Set at the start of the module body, before the class that uses it is registered, so the methods
// read it without a null check.
Kept *R = nullptr;

nb::object format(nb::handle v, const char *spec) { return ql::builtin("format")(v, spec); }
// Formatting with an empty specification gives what a plain f-string field would show.
std::string text(nb::handle v) { return nb::cast<std::string>(format(v, "")); }
bool isinst(nb::handle v, nb::handle t) {
    // A negative answer means the check itself raised, and that error must be passed on rather
    // than read as false.
    int r = PyObject_IsInstance(v.ptr(), t.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}
using ql::fail;
using ql::truth;
// The items of a value that must unpack into exactly two, failing as the host's unpacking does.
nb::tuple two_items(nb::handle value) {
    // Turning the value into a tuple first lets any iterable of two items pass, not just a tuple,
    // and gives a length to check.
    nb::tuple items = ql::checked<nb::tuple>(ql::builtin("tuple")(value), "tuple()");
    if (nb::len(items) != 2)
        fail(PyExc_ValueError, nb::len(items) > 2 ? std::string("too many values to unpack (expected 2)")
                                                  : "not enough values to unpack (expected 2, got " +
                                                        std::to_string(nb::len(items)) + ")");
    return items;
}
nb::list as_list(nb::handle arg) {
    // Only a list is taken as several interpreters. Anything else, a tuple included, is wrapped
    // and treated as a single one.
    if (PyList_Check(arg.ptr())) return ql::checked<nb::list>(arg, "arg");
    nb::list l;
    l.append(arg);
    return l;
}

// ---- construction ----

nb::list numerical_features(nb::handle, nb::handle data) {
    // The name prefix outranks the dtype: an integer column called category_size is left out here
    // and picked up by categorical_features. A plain text column without the prefix lands in
    // neither list. The prefix test needs string column names.
    nb::list out;
    for (nb::handle col : data.attr("columns"))
        if (truth(S.is_numeric_dtype()(data[col])) && !truth(col.attr("startswith")("category_"))) out.append(col);
    return out;
}

nb::list categorical_features(nb::handle, nb::handle data) {
    nb::list out;
    // The dtype is tested first, so a column of categorical dtype is accepted without its name
    // being looked at.
    for (nb::handle col : data.attr("columns"))
        if (isinst(data[col].attr("dtype"), S.CategoricalDtype()) || truth(col.attr("startswith")("category_")))
            out.append(col);
    return out;
}

void init(nb::handle self, nb::handle data, nb::handle target_variable, nb::handle input_features,
          nb::handle config_path) {
    nb::object me = nb::borrow(self);
    self.attr("data") = data;
    self.attr("target_variable") = target_variable;
    // None and an empty list both mean every column of the data, the target column included if the
    // frame has it.
    self.attr("input_features") =
        truth(input_features) ? nb::borrow(input_features) : nb::object(ql::builtin("list")(data.attr("columns")));
    // Both lists are drawn from all columns of the data, not just the input features. The
    // numerical list later decides which features consolidate keeps.
    self.attr("numerical_features") = me.attr("_identify_numerical_features")(data);
    self.attr("categorical_features") = me.attr("_identify_categorical_features")(data);
    self.attr("config_path") = config_path;
    self.attr("config_parser") = nb::none();
}

// ---- the run ----

// What the interpreter has been given in the current run, oldest first; its
// plain `results` when the run's record is gone or it interpreted since.
nb::list results_seen(nb::handle interpreter) {
    // This is the yardstick for the record: the list in history is believed only while its last
    // item is the very object the interpreter holds now.
    nb::object current = interpreter.attr("results");
    try {
        nb::object seen = R->history.attr("get")(interpreter);
        // The comparison is by identity, so equal results from somewhere else do not revive an old
        // record. It relies on run_all assigning and remembering the same object.
        if (!seen.is_none() && nb::len(seen) && seen[nb::int_(-1)].is(current)) return ql::checked<nb::list>(seen, "seen");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_TypeError)) throw;  // an interpreter that cannot be weakly referenced
    }
    nb::list one;
    one.append(current);
    return one;
}

// The list is created on the first result and grows in the order the tests ran, which results_seen
// depends on when it looks at the last item.
void remember(nb::handle interpreter, nb::handle results) {
    try {
        nb::object seen = R->history.attr("get")(interpreter);
        if (seen.is_none()) {
            seen = nb::list();
            R->history[interpreter] = seen;
        }
        seen.attr("append")(results);
    } catch (nb::python_error &e) {
        // A TypeError means the interpreter cannot serve as a weak key. Nothing is recorded then,
        // and results_seen falls back to the latest results alone.
        if (!e.matches(PyExc_TypeError)) throw;
    }
}

// Works in two phases that cannot be swapped: every test runs and leaves its results on an
// interpreter, and only then do the recommendations read those interpreters. An error in either
// phase ends the run, and the partial summary is lost.
nb::object run_all(nb::handle self) {
    nb::dict summary;
    nb::object path = self.attr("config_path");
    if (path.is_none()) fail(PyExc_ValueError, "No config path supplied to interpreter.");
    // The parser is built anew for each run, so the file is read and validated again and changes
    // to it take effect.
    nb::object parser = S.ConfigParser()(path);
    nb::object data = self.attr("data");
    nb::object tests = parser.attr("initialize_tests")();
    nb::object interpreters = parser.attr("initialize_interpreters")(data);
    nb::object mapping = parser.attr("get_test_interpreter_mapping")();
    for (nb::handle interp : interpreters.attr("values")()) {
        try {
            // Starts the record afresh for an interpreter that has been used before. Without this,
            // consolidate would add an earlier run's outlier counts to the new ones.
            R->history.attr("pop")(interp, nb::none());
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_TypeError)) throw;
        }
    }
    for (nb::handle item : tests.attr("items")()) {
        nb::object name = item[0];
        nb::object results = item[1].attr("run_test")(data);
        // The lookup goes from test name to interpreter name to interpreter, and a gap at either
        // step is an error. An unmapped test gives None here, which the truth test below catches.
        nb::object interp_name = mapping.attr("get")(name);
        if (!truth(interp_name) || !truth(interpreters.attr("__contains__")(interp_name)))
            fail(PyExc_ValueError, "No interpreter found for test '" + nb::cast<std::string>(nb::str(name)) +
                                       "' or interpreter '" + nb::cast<std::string>(nb::str(interp_name)) +
                                       "' is missing in configuration.");
        nb::object interp = interpreters[interp_name];
        nb::object answer = interp.attr("interpret")(results);
        nb::object interpretations = answer, digest = nb::none();
        // Only a tuple of exactly two items is split into interpretations and summary. Any other
        // answer, even a list of two, is kept whole, and the summary stays None.
        if (PyTuple_Check(answer.ptr()) && PyTuple_GET_SIZE(answer.ptr()) == 2) {
            interpretations = answer[0];
            digest = answer[1];
        }
        // Assigned after interpret has run, so that whatever it may have left there is replaced by
        // the exact object remembered next. results_seen compares the two by identity.
        interp.attr("results") = results;
        remember(interp, results);
        nb::dict entry;
        entry["results"] = results;
        entry["interpretations"] = interpretations;
        entry["summary"] = digest;
        // Tests and recommendations share this one dict, so a recommendation with the same name as
        // a test would replace its entry.
        summary[name] = entry;
    }
    nb::object recommendations = parser.attr("config").attr("get")("recommendations", nb::dict());
    for (nb::handle item : recommendations.attr("items")()) {
        nb::object rec = item[0], entry = item[1];
        std::string rec_name = nb::cast<std::string>(nb::str(rec));
        // A recommendation written with no value arrives as None and is refused here, while an
        // explicit {} passes and leads to an empty list of interpreters.
        if (!PyDict_Check(entry.ptr()))
            fail(PyExc_ValueError, "Recommendation '" + rec_name +
                                       "' needs a mapping of settings (at least an empty one) in the configuration.");
        nb::object names = entry.attr("get")("interpreters", nb::list());
        // Membership is tested before the attribute is fetched, so a configuration cannot reach
        // other methods of the object, such as run_all_from_config. Fetching from the object still
        // lets a subclass override an allowed operation.
        nb::object func = truth(R->operations.attr("__contains__")(rec)) ? nb::getattr(self, rec, nb::none())
                                                                         : nb::object(nb::none());
        if (func.is_none())
            fail(PyExc_ValueError, "Recommendation function '" + rec_name + "' not found in DataFirewall class.");
        nb::list selected;
        // Unknown names are gathered first and reported together, so one run shows them all. Being
        // a set, it lists a repeated name once and in no fixed order.
        nb::set missing;
        for (nb::handle n : names) {
            if (truth(interpreters.attr("__contains__")(n))) selected.append(interpreters[n]);
            else missing.add(n);
        }
        if (nb::len(missing))
            fail(PyExc_ValueError, "Interpreters " + nb::cast<std::string>(nb::str(missing)) +
                                       " not found. Please check your configuration.");
        // These operations receive the results of the first interpreter named, which is why an
        // empty selection is an error for them. The others receive the list itself and may be
        // given an empty one.
        if (truth(R->results_only.attr("__contains__")(rec))) {
            if (nb::len(selected) == 0)
                fail(PyExc_ValueError, "Recommendation '" + rec_name + "' needs at least one interpreter.");
            summary[rec] = func(selected[0].attr("results"));
        } else {
            summary[rec] = func(selected);
        }
    }
    return summary;
}

// With string keys the containment test is a substring match: the name corr selects an entry
// called correlation_test. The entries are passed on, not copied.
nb::dict relevant_results(nb::handle, nb::handle summary, nb::handle names) {
    nb::dict out;
    for (nb::handle item : summary.attr("items")()) {
        for (nb::handle n : names)
            if (truth(item[0].attr("__contains__")(n))) {
                out[item[0]] = item[1];
                // One matching name is enough, so the remaining names need not be tried for this
                // entry.
                break;
            }
    }
    return out;
}

// ---- numeric ranges, outliers, correlations ----

nb::list numeric_range(nb::handle, nb::handle arg) {
    // Interprets each stored result again instead of reading saved texts, so interpret must be
    // repeatable on the same input. Its answer has to unpack into two parts, and the text is item
    // 1 of each interpretation in the first part.
    nb::list out;
    for (nb::handle interp : as_list(arg)) {
        nb::tuple items = two_items(interp.attr("interpret")(interp.attr("results")));
        for (nb::handle interpretation : items[0]) out.append(interpretation[nb::int_(1)]);
    }
    return out;
}

// Builds one record per feature from everything the outlier interpreters were given in the run.
// Both analyze_numerical_outlier_recommendations and a configuration can call it.
nb::dict consolidate(nb::handle self, nb::handle interpreters) {
    nb::dict merged;
    nb::object kinds = nb::make_tuple(S.UnivariateThreshold(), S.DateRange(), S.MultivariateFeature());
    for (nb::handle interp : interpreters) {
        // Interpreters of other kinds, or without results, are passed over silently, so a caller
        // may hand in a mixed list, as analyze_overall_recommendations does.
        if (!isinst(interp, kinds) || !nb::hasattr(interp, "results")) continue;
        for (nb::handle results : results_seen(interp)) {
            for (nb::handle item : results.attr("items")()) {
                nb::object feature = item[0], record = item[1];
                if (!truth(merged.attr("__contains__")(feature))) {
                    // The copy matters because the count is changed below: without it the sum
                    // would be written into the interpreter's own results, and a second call would
                    // start from the raised number.
                    merged[feature] = S.copy().attr("copy")(record);
                    continue;
                }
                nb::object stored = merged[feature];
                // A feature reported with 3 outliers and then with 2 ends up with 5. A later
                // record without a count adds 0.
                stored["outlier_count"] = stored["outlier_count"] + record.attr("get")("outlier_count", 0);
            }
        }
    }
    nb::dict out;
    // Filtering comes last and by feature name, so date columns, and keys that are not names of
    // numerical columns, drop out even though their interpreters were read.
    nb::object numeric = self.attr("numerical_features");
    for (nb::handle item : merged.attr("items")())
        if (truth(numeric.attr("__contains__")(item[0]))) out[item[0]] = item[1];
    return out;
}

bool real_number(nb::handle v) {
    // Python's bool is itself a Real, so it has to be excluded by hand. The Real test also comes
    // before isnan, which would raise on text or dates.
    if (v.is_none() || PyBool_Check(v.ptr()) || !isinst(v, S.Real())) return false;
    // NaN is refused because it cannot bound anything; infinities are accepted.
    return !truth(S.isnan()(v));
}

// The bounds outside which the feature's values are outliers.
std::pair<nb::object, nb::object> outlier_bounds(nb::handle self, nb::handle feature, nb::handle record,
                                                 nb::handle values) {
    nb::object lo = record.attr("get")("lower_bound"), hi = record.attr("get")("upper_bound");
    // Both fences must be usable for the test's own bounds to be taken. If one is missing, NaN or
    // not a number, neither is used.
    if (real_number(lo) && real_number(hi)) return {lo, hi};
    nb::object data = self.attr("data");
    if (truth(data.attr("columns").attr("__contains__")(feature))) {
        nb::object column = data[feature];
        // Keeps the rows whose value is not among the flagged ones, then drops missing values,
        // which isin would otherwise leave in. For a column 1, 2, 3, 100 with 100 flagged, 1, 2
        // and 3 remain and the bounds become 1 and 3.
        nb::object kept = column[column.attr("isin")(ql::builtin("list")(values)).attr("__invert__")()].attr("dropna")();
        if (nb::len(kept)) {
            nb::object k_lo = kept.attr("min")(), k_hi = kept.attr("max")();
            // item() turns the NumPy scalar that min and max give for a numeric column into a
            // plain Python number. The check comes first, so only real numbers get that far.
            if (real_number(k_lo) && real_number(k_hi)) return {k_lo.attr("item")(), k_hi.attr("item")()};
        }
    }
    return {ql::builtin("min")(values), ql::builtin("max")(values)};
}

nb::dict outliers(nb::handle self, nb::handle arg) {
    // A dict is taken as an already consolidated summary, record by feature, and used as it is.
    // Anything else is treated as one or more interpreters and consolidated first.
    nb::object summary = PyDict_Check(arg.ptr()) ? nb::borrow(arg)
                                                 : nb::borrow(self).attr("consolidate_numerical_interpretations")(
                                                       as_list(arg));
    nb::dict out;
    for (nb::handle item : summary.attr("items")()) {
        nb::object feature = item[0], record = item[1];
        nb::object values = record.attr("get")("outlier_values", nb::list());
        std::string f = text(feature);
        // The wording depends on the presence of outlier values, not on outlier_count: a record
        // with no values, or an empty list, is reported as having no outliers.
        if (truth(values)) {
            auto [lo, hi] = outlier_bounds(self, feature, record, values);
            // For a feature age with bounds 1 and 3 this reads: For feature 'age': Minimum
            // threshold for outliers: 1, Maximum threshold for outliers: 3. These texts can be
            // handed on to a data guardian as its recommendations, so the wording is more than
            // display.
            out[feature] = nb::str(("For feature '" + f + "': Minimum threshold for outliers: " + text(lo) +
                                    ", Maximum threshold for outliers: " + text(hi) + ".")
                                       .c_str());
        } else {
            out[feature] = nb::str(("For feature '" + f + "': No outliers detected.").c_str());
        }
    }
    return out;
}

// Names the class of the object, which helps when a caller has passed something that is not an
// interpreter at all.
[[noreturn]] void no_results(nb::handle interp) {
    fail(PyExc_AttributeError, "The provided interpreter '" +
                                   nb::cast<std::string>(nb::str(interp.type().attr("__name__"))) +
                                   "' does not have a 'results' attribute.");
}

nb::list correlation(nb::handle, nb::handle arg) {
    nb::object results = nb::dict();
    // A dict is read as the results themselves, which is the form run_all_from_config and
    // analyze_overall_recommendations pass; otherwise results are taken from interpreters.
    if (PyDict_Check(arg.ptr())) results = nb::borrow(arg);
    else
        for (nb::handle interp : as_list(arg)) {
            if (!nb::hasattr(interp, "results")) no_results(interp);
            results = interp.attr("results");
        }
    nb::list out;
    for (nb::handle pair : results.attr("get")("correlations", nb::list())) {
        // The columns and the value are read before the warning flag, so a malformed pair fails
        // even if it would not have been reported.
        nb::tuple cols = two_items(pair["columns"]);
        nb::object value = pair["correlation_value"];
        // The test that produced the results decides what counts as high; no threshold is applied
        // here, and a pair without the flag is skipped.
        if (!truth(pair.attr("get")("warning", false))) continue;
        std::string a = text(cols[0]), b = text(cols[1]);
        // The value is shown with three decimals and its sign, so -0.91234 appears as -0.912.
        out.append(nb::str(("Warning: High correlation detected between '" + a + "' and '" + b +
                            "' (Correlation: " + nb::cast<std::string>(format(value, ".3f")) +
                            "). Consider removing one of these features (" + a + " or " + b +
                            ") from the input features to avoid redundancy.")
                               .c_str()));
    }
    return out;
}

// ---- types, dates, overall ----

nb::dict merged_results(nb::handle arg) {
    // Shared by the type and date operations. A dict passes straight through. Interpreters are
    // merged into a new dict, so their own results stay untouched, and a later interpreter's
    // record replaces an earlier one for the same feature.
    if (PyDict_Check(arg.ptr())) return ql::checked<nb::dict>(arg, "arg");
    nb::dict out;
    for (nb::handle interp : as_list(arg)) {
        // Unlike consolidate, which skips such an object, a missing results attribute is an error
        // here.
        if (!nb::hasattr(interp, "results")) no_results(interp);
        out.attr("update")(interp.attr("results"));
    }
    return out;
}

nb::dict types(nb::handle, nb::handle arg) {
    nb::dict out;
    for (nb::handle item : merged_results(arg).attr("items")()) {
        nb::object feature = item[0], r = item[1];
        // The defaults make a record without is_mixed_type read as consistent, and a mixed one
        // without a percentage read as balanced.
        nb::object mixed = r.attr("get")("is_mixed_type", false), dominant = r.attr("get")("dominant_type"),
                   unique = r.attr("get")("unique_types", nb::list()),
                   pct = r.attr("get")("dominant_type_percentage", 0);
        std::string f = text(feature), msg;
        if (truth(mixed)) {
            // The limit is exclusive: exactly 70 gives the balanced message, while 70.5 gives the
            // dominant one and is printed as 70.50%.
            if (pct > nb::int_(70))
                msg = "Feature '" + f + "' has a dominant type '" + text(dominant) + "' appearing in " +
                      nb::cast<std::string>(format(pct, ".2f")) +
                      "% of the data. Consider adding a type conformity test to ensure all values in '" + f +
                      "' match the '" + text(dominant) + "' type.";
            else
                msg = "Feature '" + f + "' has mixed types: " + text(unique) +
                      ". The data types are fairly balanced, consider treating '" + f + "' as a categorical variable.";
        } else {
            msg = "Feature '" + f + "' has consistent type '" + text(dominant) + "'. No type-related issues detected.";
        }
        out[feature] = nb::str(msg.c_str());
    }
    return out;
}

nb::list dates(nb::handle, nb::handle arg) {
    nb::list out;
    for (nb::handle item : merged_results(arg).attr("items")()) {
        nb::object record = item[1];
        nb::object count = record.attr("get")("outlier_count", 0);
        // A zero or missing count leaves before the bounds are read, so only records that report
        // outliers need to have them.
        if (!(count > nb::int_(0))) continue;
        nb::object lo = record["lower_bound"], hi = record["upper_bound"];
        // date() drops the time of day from both bounds, so they must be date-time objects that
        // offer it.
        out.append(nb::str(("Warning: " + text(count) + " outliers detected in '" + text(item[0]) +
                            "'. Dates should be between " + text(lo.attr("date")()) + " and " +
                            text(hi.attr("date")()) + ".")
                               .c_str()));
    }
    return out;
}

nb::object first_of(nb::handle interpreters, nb::handle kind) {
    // Returns an empty handle, not Python's None, when no interpreter is of the kind, so callers
    // must test is_valid before using the answer.
    for (nb::handle i : interpreters)
        if (isinst(i, kind)) return nb::borrow(i);
    return nb::object();
}

nb::list overall(nb::handle self, nb::handle interpreters) {
    nb::object me = nb::borrow(self);
    // The whole list goes in here, since consolidate picks out the kinds it knows and merges them.
    // The other analyses below see only the first interpreter of their kind.
    nb::object numerical = me.attr("analyze_numerical_outlier_recommendations")(interpreters);
    auto results_of = [&](nb::handle kind) -> nb::object {
        nb::object found = first_of(interpreters, kind);
        // An absent kind yields an empty dict, which the analyses below answer with no texts, so a
        // missing interpreter is not an error.
        return found.is_valid() ? nb::object(found.attr("results")) : nb::object(nb::dict());
    };
    nb::object corr = me.attr("analyze_correlation_results")(results_of(S.Correlation()));
    nb::object type_recs = me.attr("analyze_type_recommendations")(results_of(S.TypeDominance()));
    nb::object date_recs = me.attr("analyze_date_results")(results_of(S.DateRange()));
    nb::object range_recs = nb::list();
    // The range analysis needs the interpreter and not its results, because it calls interpret
    // again. An empty dict would be wrapped as if it were an interpreter, so the call is skipped
    // when there is none.
    nb::object ranged = first_of(interpreters, S.NumericRange());
    if (ranged.is_valid()) range_recs = me.attr("analyze_numeric_range_recommendations")(ranged);
    // The order is fixed: outliers, correlations, types, dates, ranges. The outlier and type
    // analyses return dicts by feature, so only their values are appended; the feature name is
    // already part of each text.
    nb::list out;
    for (nb::handle t : numerical.attr("values")()) out.append(t);
    for (nb::handle t : corr) out.append(t);
    for (nb::handle t : type_recs.attr("values")()) out.append(t);
    for (nb::handle t : date_recs) out.append(t);
    for (nb::handle t : range_recs) out.append(t);
    return out;
}

nb::object create_guardian(nb::handle self, nb::handle guardian_class, nb::handle recommendations) {
    // The guardian is built on the frame this firewall tested, before any recommendation is
    // applied. The class is not checked here: anything that can be made from the data and has
    // apply_recommendations will work.
    nb::object guardian = nb::borrow(guardian_class)(self.attr("data"));
    guardian.attr("apply_recommendations")(recommendations);
    return guardian;
}

}  // namespace

QL_MODULE("quor_lumbrel.engine.anomaly_detection.data_firewall.data_firewall", m) {
    R = new Kept();
    nb::object interp = ql::imp("quor_lumbrel.engine.anomaly_detection.interpreters");
    // These attributes are what the single-name references in State resolve to, so the two lists
    // of names have to agree.
    for (const char *name : {"CorrelationInterpreter", "DateRangeInterpreter", "MultivariateFeatureAnomalyInterpreter",
                             "NumericRangeInterpreter", "TypeDominanceInterpreter", "UnivariateThresholdInterpreter"})
        m.attr(name) = interp.attr(name);
    // Importing the parser here is possible because that module refers back to this one only when
    // it validates recommendations.
    m.attr("ConfigParser") = ql::imp("quor_lumbrel.engine.anomaly_detection.data_firewall.config_parser").attr("ConfigParser");
    m.attr("BaseDataGuardian") =
        ql::imp("quor_lumbrel.engine.anomaly_detection.data_firewall.data_guardian").attr("BaseDataGuardian");
    nb::object pd = ql::imp("pandas");
    m.attr("pd") = pd;
    // Weak keys let an interpreter, and the results recorded for it, be freed once nothing else
    // holds it, although this dictionary lives as long as the process.
    R->history = ql::imp("weakref").attr("WeakKeyDictionary")();
    // The operations a configuration may name; the runner calls nothing else by name.
    R->operations = nb::make_tuple("analyze_numeric_range_recommendations", "analyze_numerical_outlier_recommendations",
                                   "analyze_correlation_results", "analyze_type_recommendations",
                                   "analyze_date_results", "consolidate_numerical_interpretations",
                                   "analyze_overall_recommendations");
    // The parser validates against this attribute while run_all reads the kept tuple. Both are the
    // same object, so a name that passes validation is also one the run will call.
    m.attr("_RECOMMENDATION_OPERATIONS") = R->operations;
    // Each name here must also be in the tuple above, since run_all checks that one first. A new
    // operation that expects a results mapping belongs in both.
    R->results_only = nb::make_tuple("analyze_correlation_results", "analyze_type_recommendations",
                                     "analyze_date_results");

    nb::object none = nb::none();
    // Lets None through to the method body, where it is handled, instead of having it refused when
    // the arguments are converted.
    auto any = [](const char *n) { return nb::arg(n).none(); };
    nb::object Any = ql::imp("typing").attr("Any"), str_t = ql::builtin("str"), frame_t = pd.attr("DataFrame");
    nb::object texts = ql::subscript(ql::builtin("list"), str_t), anything = ql::subscript(ql::builtin("list"), Any);
    nb::object mapping = ql::subscript(ql::builtin("dict"), nb::make_tuple(str_t, Any)), dict_t = ql::builtin("dict");
    nb::object guardian = m.attr("BaseDataGuardian");
    // Builds the hints for a method with one annotated argument and a return value.
    auto one = [&](const char *arg, nb::handle annotation, nb::handle result) {
        return ql::hints({{arg, nb::borrow(annotation)}, {"return", nb::borrow(result)}});
    };
    // The Python names given here are looked up as strings by the code above and by the operations
    // tuple. Renaming a method means changing those strings too, as the compiler cannot notice a
    // mismatch.
    m.attr("DataFirewall") =
        ql::Class("DataFirewall", m)
            .doc("Runs the column tests a firewall configuration names over one data frame, hands each test's\n"
                 "results to its interpreter and turns what the interpreters hold into recommendations.\n\n"
                 "Parameters\n----------\ndata : pandas.DataFrame\n    The data to test.\n"
                 "target_variable : str, default=None\n    The target column.\n"
                 "input_features : list of str, default=None\n    The columns to test.\n"
                 "config_path : str, default=None\n    The path of the firewall configuration (YAML).")
            .method("__init__", &init, nb::arg("self"), any("data"), any("target_variable") = none,
                    any("input_features") = none, any("config_path") = none,
                    ql::hints({{"data", frame_t},
                               {"target_variable", ql::optional(str_t)},
                               {"input_features", ql::optional(texts)},
                               {"config_path", ql::optional(str_t)}}))
            .method("_identify_numerical_features", &numerical_features, nb::arg("self"), any("data"),
                    one("data", frame_t, texts))
            .method("_identify_categorical_features", &categorical_features, nb::arg("self"), any("data"),
                    one("data", frame_t, texts))
            .method("run_all_from_config", &run_all, nb::arg("self"), ql::hints({{"return", mapping}}),
                    "Run every configured test and recommendation.\n\n"
                    "Returns\n-------\ndict\n    Per test its results, interpretations and summary, then per\n"
                    "    recommendation its texts.")
            .method("_get_relevant_results", &relevant_results, nb::arg("self"), any("results_summary"),
                    any("interpreter_names"),
                    ql::hints({{"results_summary", mapping}, {"interpreter_names", texts}, {"return", mapping}}))
            .method("analyze_numeric_range_recommendations", &numeric_range, nb::arg("self"),
                    any("numeric_range_interpreters"), one("numeric_range_interpreters", Any, texts),
                    "The recommendation texts of the numeric-range interpreters' stored results.")
            .method("analyze_numerical_outlier_recommendations", &outliers, nb::arg("self"),
                    any("outlier_interpreters"), one("outlier_interpreters", Any, dict_t),
                    "The per-feature outlier recommendation texts of the outlier interpreters' stored results.")
            .method("analyze_correlation_results", &correlation, nb::arg("self"), any("correlation_interpreters"),
                    one("correlation_interpreters", Any, texts),
                    "The recommendation texts of the correlation interpreters' stored results.")
            .method("analyze_type_recommendations", &types, nb::arg("self"), any("type_dominance_interpreters"),
                    one("type_dominance_interpreters", Any, dict_t),
                    "The per-feature type recommendations of the type-dominance interpreters' stored results.")
            .method("analyze_date_results", &dates, nb::arg("self"), any("date_range_interpreters"),
                    one("date_range_interpreters", Any, texts),
                    "The recommendation texts of the date-range interpreters' stored results.")
            .method("consolidate_numerical_interpretations", &consolidate, nb::arg("self"), any("interpreters"),
                    one("interpreters", anything, dict_t),
                    "The numerical interpretations of the interpreters, brought together per feature.")
            .method("analyze_overall_recommendations", &overall, nb::arg("self"), any("interpreters"),
                    one("interpreters", anything, texts),
                    "The overall recommendation texts of the interpreters.")
            .method("create_data_guardian", &create_guardian, nb::arg("self"), any("guardian_class"),
                    any("recommendations"),
                    ql::hints({{"guardian_class", ql::subscript(ql::builtin("type"), guardian)},
                               {"recommendations", mapping},
                               {"return", guardian}}),
                    "A data guardian of `guardian_class` built from the recommendations (for instance the\n"
                    "per-feature outlier texts with ThresholdGuardian), which checks new data against them.")
            .build();
}
