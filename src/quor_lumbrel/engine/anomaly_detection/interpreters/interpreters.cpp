// quor_lumbrel.engine.anomaly_detection.interpreters.interpreters: readers of
// the anomaly and regularity test results (and of mined association rules)
// that turn them into findings, summaries and generated test configurations.
//
// The interpreters read a handful of records per call, so they work on the
// Python objects as they are: values are written into texts with str(), the
// records' own lists and labels are kept (the summaries hold the very list
// objects of the records), and arithmetic and comparisons are the
// interpreter's, so numpy scalars, timestamps and missing values behave as
// they do in the records.
#include <string>

#include "ql/checked.h"
#include "ql/classes.h"
#include "quor_lumbrel/engine/typed_members.h"
#include "ql/convert.h"
#include "ql/module.h"
#include "quor_lumbrel/engine/anomaly_detection/core/rule_utils.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use; a test replaces one by
// setting the module attribute of its name.
struct State {
    // Serves is_mapping for records that are not plain dicts: anything that derives from this
    // abstract class, or is registered with it, is read like a dict.
    ql::Ref Mapping{"Mapping", "collections.abc", "Mapping"};
    // Source of both the Category members written into the configurations and the EntityTest model
    // that validates the rule-based ones. Each is looked up as an attribute at the time of the
    // call.
    ql::Ref entity_test{"entity_test", "quor_lumbrel.engine.entities.test_config.entity_test"};
    ql::Ref json{"json", "json"};
    ql::Ref keyword{"keyword", "keyword"};
    ql::Ref types{"types", "pandas.api.types"};
};
ql::ModuleState<State> S("quor_lumbrel.engine.anomaly_detection.interpreters.interpreters");
}  // namespace


namespace {
namespace nb = nanobind;


// A text as a Python str, whole (a label may hold a NUL character).
nb::str pystr(const std::string &s) { return nb::str(s.data(), s.size()); }

// format(value, spec)
std::string formatted(nb::handle value, const char *spec) {
    // PyObject_Format hands back a new reference, which steal() takes over so that it is released
    // once. A null result means that a Python error is pending, for example for None with the spec
    // ".2f", and it goes on as a C++ exception. A value of 12.3456 with ".2f" gives "12.35".
    PyObject *r = PyObject_Format(value.ptr(), nb::str(spec).ptr());
    if (!r) throw nb::python_error();
    return nb::cast<std::string>(nb::steal<nb::str>(r));
}

// The dict test comes first because it needs no import and settles the common case, dict
// subclasses included. Only other objects pay for the instance check against the abstract class.
bool is_mapping(nb::handle h) {
    if (PyDict_Check(h.ptr())) return true;
    return nb::isinstance(h, S.Mapping());
}

// Goes through the record's own get(), so for a dict the fallback stands in for an absent key
// only. A key that is present with the value None gives None, and callers that care test for it
// themselves.
nb::object get(nb::handle record, const char *key, nb::handle fallback) {
    return record.attr("get")(nb::str(key), fallback);
}

nb::object items(nb::handle mapping) { return mapping.attr("items")(); }

nb::object category(const char *member) {
    return S.entity_test().attr("Category").attr(member);
}

// Used by the two builders behind RuleInterpreter, which therefore return model objects. The dicts
// that expectation() makes for the other interpreters do not pass through here.
nb::object validate(nb::handle config) {
    return S.entity_test().attr("EntityTest").attr("model_validate")(
        config);
}

nb::list strings(std::initializer_list<const char *> items) {
    nb::list out;
    for (const char *s : items) out.append(nb::str(s));
    return out;
}

// The flag says that the interpreter found what it looks for, not that the data is bad: a column
// without missing values and a column with a dominant type both give true, and so does a column
// with outliers. The text goes through pystr so that a label with a NUL character is not cut
// short.
nb::tuple finding(bool decision, const std::string &t) { return nb::make_tuple(nb::bool_(decision), pystr(t)); }

// ---------------------------------------------------------------- the base

void base_init(nb::handle self, nb::handle data) {
    // A new dict per instance, so two interpreters do not share one before their first run. The
    // interpret methods that keep their input later rebind `results` to the caller's own object
    // instead of filling this dict.
    nb::setattr(self, "results", nb::dict());
    nb::setattr(self, "data", data);
}

// ------------------------------------------------------------ rule interpreter

void rule_init(nb::handle self, nb::handle data, nb::handle version) {
    base_init(self, data);
    nb::setattr(self, "version", version);
}

// Being marked as not returning matters to the callers: conditional_expectation leaves `name` and
// `kind` unset in the branch that ends here, and conditions() leaves `cond` empty. Returning from
// this function would let both go on with those values.
[[noreturn]] void unsupported(nb::handle dtype) {
    throw nb::value_error(("Unsupported feature type: " + ql::text(dtype)).c_str());
}

// Compares through Python equality with these two labels. A text label such as "float64" is equal
// to neither, so a feature that carries it ends in unsupported().
bool numeric_dtype(nb::handle dtype) { return dtype.equal(nb::str("float")) || dtype.equal(nb::str("int")); }

// A column label as a query reads it: bare when it is a plain name, else
// between backquotes with inner backquotes doubled.
std::string query_name(nb::handle name) {
    nb::str s = ql::to_str(name);
    // isidentifier() is also true for Python keywords, so a column called class needs the second
    // test to get its backquotes. The label age stays age, unit price becomes `unit price`, and
    // a`b becomes `a``b`.
    if (ql::truth(s.attr("isidentifier")()) && !ql::truth(S.keyword().attr("iskeyword")(s))) return ql::text(s);
    std::string out = "`";
    for (char ch : ql::text(s)) {
        out += ch;
        if (ch == '`') out += '`';
    }
    return out + "`";
}

// The condition of a list of features. The readable form (labels written
// bare, apostrophes of categorical conditions turned into double quotes)
// appears in descriptions. The query form is the row condition of
// conditional expectations, which the test runner hands to the expectation
// library to evaluate: the same text wherever that is a valid pandas query,
// else one that means the same (a label with a blank, an apostrophe or a
// backquote between backquotes, a text category as an escaped literal).
std::string conditions(nb::handle features, bool query) {
    nb::object dumps = S.json().attr("dumps");
    std::string out;
    bool first = true;
    for (nb::handle f : features) {
        nb::object dtype = f.attr("dtype");
        std::string name = query ? query_name(f.attr("name")) : ql::text(f.attr("name")), cond;
        if (dtype.equal(nb::str("cat"))) {
            nb::object cats = f.attr("categories");
            std::string joined;
            bool first_cat = true;
            // Categories of None are read as an empty list, so the feature still yields a
            // condition, "(name in [])", instead of failing on the iteration.
            if (!cats.is_none())
                for (nb::handle c : cats) {
                    if (!first_cat) joined += ", ";
                    first_cat = false;
                    // Categories that are not text are written with str() in both forms, so 3
                    // stays 3. In the query form a text becomes a JSON literal: a"b is written
                    // "a\"b", which keeps the quote inside the literal, and ensure_ascii=False
                    // leaves letters outside ASCII as they are. The readable form only puts quotes
                    // around the text.
                    if (!PyUnicode_Check(c.ptr())) joined += ql::text(c);
                    else joined += query ? ql::text(dumps(c, nb::arg("ensure_ascii") = false)) : "\"" + ql::text(c) + "\"";
                }
            cond = "(" + name + " in [" + joined + "])";
            // The replacement covers the whole condition, label included, so the readable text of
            // a category it's reads ["it"s"]. That is acceptable for a description but would break
            // a query, where the apostrophe has to survive as part of the label or the literal.
            if (!query)
                for (char &ch : cond)
                    if (ch == '\'') ch = '"';
        } else if (numeric_dtype(dtype)) {
            // Both ends are inclusive, as in "(age >= 18 & age <= 65)". A pandas query gives & the
            // low precedence of `and`, so the two comparisons need no brackets of their own; plain
            // Python would group 18 & age first.
            cond = "(" + name + " >= " + ql::text(f.attr("min_val")) + " & " + name + " <= " + ql::text(f.attr("max_val")) + ")";
        } else {
            unsupported(dtype);
        }
        // The separator goes in front of each condition but the first, so one feature gives no
        // trailing " & " and an empty list of features gives an empty text.
        if (!first) out += " & ";
        first = false;
        out += cond;
    }
    return out;
}

nb::str condition_text(nb::handle, nb::handle features) { return pystr(conditions(features, false)); }

// Shared by both rule builders so that their descriptions end alike. The numbers are written with
// str() and not rounded, as in "Confidence: 0.9, Support: 0.4."
std::string confidence_support(nb::handle rule) {
    return "Confidence: " + ql::text(rule.attr("confidence")) + ", Support: " + ql::text(rule.attr("support")) + ".";
}

nb::object test_from_rule(nb::handle self, nb::handle rule) {
    // The condition is parsed by calling the Python method on `self`, not the C++ function, so a
    // subclass that overrides it takes effect here. The same method also reads the consequent,
    // despite its name, and both results must be str because they are handled as such below.
    nb::str when = ql::checked<nb::str>(self.attr("_parse_antecedent_to_pandas_condition")(rule.attr("antecedent")), "_parse_antecedent_to_pandas_condition()");
    nb::str expect = ql::checked<nb::str>(self.attr("_parse_antecedent_to_pandas_condition")(rule.attr("consequent")), "_parse_antecedent_to_pandas_condition()");
    std::string description = "When " + ql::text(when) + ", expect " + ql::text(expect) + ". " + confidence_support(rule);
    nb::dict parameters;
    // This expression is the part of the configuration that states the rule's logic, and it is
    // built from the rule itself. The two readable conditions above go into the description only,
    // so changing their wording does not change what is tested.
    parameters["rule_logic"] = pystr(quor::rules::rule_to_logical_expression(rule));
    nb::dict config;
    config["name"] = nb::str("pandas_logic_test");
    config["type"] = nb::str("data_pattern");
    config["parameters"] = parameters;
    config["description"] = pystr(description);
    config["number_of_datasets_required"] = nb::int_(1);
    config["number_of_models_required"] = nb::int_(0);
    config["feature_type"] = strings({"categorical", "numerical"});
    config["category"] = category("DATA_PATTERNS");
    config["version"] = self.attr("version");
    config["active"] = nb::bool_(true);
    return validate(config);
}

// Keeps the order in which the rules are given: nothing is sorted, so a caller who wants the
// strongest rules has to pass them first. Building goes through the Python method on `self`, which
// lets a subclass change the configuration without touching the filter.
nb::list rule_interpret(nb::handle self, nb::handle rules, nb::handle min_support, nb::handle min_fitness) {
    nb::list tests;
    for (nb::handle rule : rules) {
        // Both minimums are inclusive, so a support of 0.1 passes a minimum of 0.1. The test is
        // written as "not at least" rather than "less than", which means that a support of NaN is
        // skipped, since every ordering comparison with NaN is false.
        if (!ql::compare(rule.attr("support"), min_support, Py_GE)) continue;
        if (!ql::compare(rule.attr("fitness"), min_fitness, Py_GE)) continue;
        tests.append(self.attr("generate_test_logic_from_rule")(rule));
    }
    // Cuts the list after all qualifying rules have been turned into configurations, so an
    // unsupported feature in the tenth rule still raises. Assigning null to the slice deletes it:
    // with 12 configurations, positions 9 to 11 go and the first nine stay.
    if (nb::len(tests) > 9) PyList_SetSlice(tests.ptr(), 9, PY_SSIZE_T_MAX, nullptr);
    return tests;
}

// Handles one consequent feature: its dtype picks the expectation, while the row condition limits
// the check to the rows that match the antecedent. The condition arrives ready-made, so this
// method must be given the query form and not the readable one.
nb::object conditional_expectation(nb::handle self, nb::handle feature, nb::handle row_condition, nb::handle rule) {
    nb::object dtype = feature.attr("dtype");
    nb::dict parameters;
    parameters["column"] = feature.attr("name");
    // Left without a value here because both supported branches set them and the last branch
    // throws through unsupported().
    const char *name, *kind;
    std::string values;
    if (dtype.equal(nb::str("cat"))) {
        name = "expect_column_values_to_be_in_set", kind = "categorical";
        nb::object cats = feature.attr("categories");
        parameters["value_set"] = cats;
        values = ql::text(cats) + "\n";
    } else if (numeric_dtype(dtype)) {
        name = "expect_column_values_to_be_between", kind = "numerical";
        nb::object lo = feature.attr("min_val"), hi = feature.attr("max_val");
        parameters["min_value"] = lo;
        parameters["max_value"] = hi;
        // Both ends count as inside the range, which agrees with the >= and <= that conditions()
        // writes for the same kind of feature.
        parameters["strict_min"] = nb::bool_(false);
        parameters["strict_max"] = nb::bool_(false);
        values = "min-> " + ql::text(lo) + ", max-> " + ql::text(hi) + " \n";
    } else {
        unsupported(dtype);
    }
    // The condition and its parser belong together: the text uses pandas query syntax, backquoted
    // labels included, so another parser setting would not read it in the same way.
    parameters["row_condition"] = row_condition;
    parameters["condition_parser"] = nb::str("pandas");
    // `values` ends in a line break in both branches, so the confidence sentence starts on a new
    // line. The lead-in "value_set" stands before numeric bounds as well, giving for example
    // "value_set: min-> 1, max-> 5".
    std::string description = "When " + ql::text(row_condition) + ", expect " + ql::text(feature.attr("name")) +
                              " to satisfy the condition. Condition -> value_set: " + values + confidence_support(rule);
    nb::dict config;
    config["name"] = nb::str(name);
    config["type"] = nb::str("quor_v1");
    config["parameters"] = parameters;
    config["description"] = pystr(description);
    config["number_of_datasets_required"] = nb::int_(1);
    config["number_of_models_required"] = nb::int_(0);
    config["feature_type"] = strings({kind});
    config["category"] = category("GREAT_EXPECTATIONS");
    config["version"] = self.attr("version");
    config["active"] = nb::bool_(true);
    return validate(config);
}

nb::list expectations_from_rule(nb::handle self, nb::handle rule) {
    // Built once, in the query form, and shared by all the expectations of the rule. It also comes
    // before the loop, so an antecedent with an unsupported dtype raises even when the consequent
    // is empty; otherwise an empty consequent gives an empty list.
    nb::object row_condition = pystr(conditions(rule.attr("antecedent"), true));
    nb::list out;
    for (nb::handle f : rule.attr("consequent"))
        out.append(self.attr("_create_conditional_expectation")(f, row_condition, rule));
    return out;
}

// ------------------------------------------------ generated expectation frame

// The ten-key frame of a generated expectation; `description_first` puts the
// description before the two requirement counts.
nb::dict expectation(nb::handle self, const char *name, nb::dict parameters, const std::string &description,
                     nb::list feature_type, bool description_first) {
    // A Python dict keeps insertion order, so `description_first` changes only where the key
    // stands and not what the frame holds. `version` is read from `self`, so the constructor must
    // have run before a generator method is called directly.
    nb::dict config;
    config["name"] = nb::str(name);
    config["type"] = nb::str("quor_v1");
    config["parameters"] = parameters;
    if (description_first) config["description"] = pystr(description);
    config["number_of_datasets_required"] = nb::int_(1);
    config["number_of_models_required"] = nb::int_(0);
    if (!description_first) config["description"] = pystr(description);
    config["feature_type"] = feature_type;
    config["category"] = category("GREAT_EXPECTATIONS");
    config["version"] = self.attr("version");
    config["active"] = nb::bool_(true);
    return config;
}

// Takes the row count from the frame once and does not keep the frame, so rows added later are not
// counted. A frame of None fails here on `shape`, unlike in rule_init, which accepts it. `results`
// is bound later, by start().
void counting_init(nb::handle self, nb::handle data, nb::handle version) {
    nb::setattr(self, "total_data_points", data.attr("shape")[nb::int_(0)]);
    nb::setattr(self, "version", version);
    nb::setattr(self, "expectations", nb::list());
}

// Rebinds `results` and `expectations` before anything is read, as every
// expectation-writing interpreter does; returns the new expectations list.
nb::list start(nb::handle self, nb::handle results) {
    // The returned handle and the attribute refer to the same list, so what an interpret method
    // appends is at once visible as `self.expectations`. Each run gets a new list, which leaves
    // the one returned by an earlier run unchanged.
    nb::setattr(self, "results", results);
    nb::list expectations;
    nb::setattr(self, "expectations", expectations);
    return expectations;
}

// The flag only selects what is returned; findings and summary are worked out either way. After a
// run that returned the pair, the expectations can still be read from the attribute.
nb::object finish(nb::handle self, nb::handle only_expectations, nb::list interpretations, nb::dict summary) {
    if (ql::truth(only_expectations)) return self.attr("expectations");
    return nb::make_tuple(interpretations, summary);
}

// ------------------------------------------------- univariate threshold

nb::object between_expectation(nb::handle self, nb::handle column, nb::handle result, nb::handle mostly) {
    nb::object test_name = get(result, "test", nb::str("Univariate Test"));
    nb::object lo = get(result, "lower_bound", nb::none()), hi = get(result, "upper_bound", nb::none());
    // None tells the caller that there is nothing to expect, and this happens only when both
    // bounds are missing. One bound is enough: a lower bound of 0 without an upper one gives
    // min_value 0 and max_value None, and the description then reads "between 0 and None".
    if (lo.is_none() && hi.is_none()) return nb::none();
    nb::dict parameters;
    parameters["column"] = column;
    parameters["min_value"] = lo;
    parameters["max_value"] = hi;
    parameters["mostly"] = mostly;
    parameters["strict_min"] = nb::bool_(false);
    parameters["strict_max"] = nb::bool_(false);
    std::string description = "Expect column '" + ql::text(column) + "' values to be between " + ql::text(lo) + " and " +
                              ql::text(hi) + " based on " + ql::text(test_name) + ".";
    return expectation(self, "expect_column_values_to_be_between", parameters, description, strings({"numerical"}), true);
}

// Lets a generator method answer None for "no expectation", so a column without bounds leaves no
// None entry in the list that callers receive.
void add_expectation(nb::list &expectations, nb::handle config) {
    if (!config.is_none()) expectations.append(config);
}

// Each column record takes one of two paths by its `test_type`, which counts as "anomaly" when
// absent. Anomaly records with an outlier count give a finding and a summary entry, regularity
// records give a finding only, and a record that fits neither path leaves no trace in the result.
nb::object univariate_interpret(nb::handle self, nb::handle results, nb::handle min_outlier_percentage,
                                nb::handle mostly_threshold, nb::handle return_expectations_only) {
    nb::list expectations = start(self, results);
    nb::list interpretations;
    nb::dict summary;
    nb::object hundred = nb::int_(100), one = nb::float_(1.0), zero = nb::float_(0.0);
    for (nb::handle item : items(results)) {
        nb::object column = item[nb::int_(0)], record = item[nb::int_(1)];
        // Results may hold entries that are not records; these are passed over without a finding
        // or a summary entry, where calling get() on them could fail.
        if (!is_mapping(record)) continue;
        std::string name = ql::text(get(record, "test", nb::str("Univariate Test")));
        nb::object kind = get(record, "test_type", nb::str("anomaly"));
        std::string col = ql::text(column);
        if (kind.equal(nb::str("anomaly")) && ql::contains(record, "outlier_count")) {
            nb::object count = record[nb::str("outlier_count")];
            // The percentage runs from 0 to 100 and `mostly` is the remaining share as a fraction.
            // With 5 outliers in 200 rows the percentage is 2.5 and `mostly` is 1.0 - 0.025 =
            // 0.975, so the expectation tolerates the share of outliers already seen.
            nb::object percentage = (count / self.attr("total_data_points")) * hundred;
            nb::object mostly = one - percentage / hundred;
            // More outliers than rows would push the share below zero: 300 in 200 rows gives -0.5,
            // raised to 0.0. With the operands in this order a NaN share stays NaN, just as
            // Python's max(mostly, 0.0) leaves it.
            if (ql::compare(zero, mostly, Py_GT)) mostly = zero;  // max(mostly, 0.0)
            // The minimum is inclusive and governs the expectation only, not the finding. With the
            // default of 0.0 a column without outliers also gets its expectation, with `mostly` at
            // 1.0, while its finding below is false.
            if (ql::compare(percentage, min_outlier_percentage, Py_GE))
                add_expectation(expectations, self.attr("_generate_expectation")(column, record, mostly));
            if (count.equal(nb::int_(0)))
                interpretations.append(finding(false, "No outliers detected in column '" + col + "' using " + name + "."));
            else
                interpretations.append(finding(true, ql::text(count) + " outliers detected in column '" + col + "' using " +
                                                          name + ". This represents " + formatted(percentage, ".2f") +
                                                          "% of the total data points."));
            nb::dict entry;
            entry["outlier_count"] = count;
            entry["outlier_percentage"] = percentage;
            // These are the record's own lists, not copies, so a change made through the summary
            // also shows in the results. For an absent key a new empty list is made for this
            // column alone.
            entry["outlier_indices"] = get(record, "outlier_indices", nb::list());
            entry["outlier_values"] = get(record, "outlier_values", nb::list());
            summary[column] = entry;
        } else if (kind.equal(nb::str("regularity"))) {
            nb::object pattern = get(record, "pattern_detected", nb::bool_(false));
            // The key is read in exactly this spelling. A record without it counts as an
            // occurrence of 0.0, which cannot exceed a limit of zero or more, so no pattern is
            // reported.
            nb::object occurrence = get(record, "occurence", nb::float_(0.0));
            // The dominant-type test states its occurrence as a percentage (0-100),
            // every other regularity test as a fraction like `mostly_threshold`.
            nb::object limit = ql::contains(record, "dominant_type_percentage")
                                   ? nb::object(mostly_threshold * hundred)
                                   : nb::borrow(mostly_threshold);
            // Two conditions must hold: the test's own verdict and an occurrence strictly above
            // the limit. An occurrence of exactly 0.8 does not pass a threshold of 0.8, whereas
            // type_interpret accepts equality.
            if (ql::truth(pattern) && ql::compare(occurrence, limit, Py_GT)) {
                add_expectation(expectations, self.attr("_generate_expectation")(column, record, one));
                interpretations.append(finding(true, "Pattern detected in column '" + col + "' using " + name + "."));
            } else {
                interpretations.append(
                    finding(false, "No clear pattern detected in column '" + col + "' using " + name + "."));
            }
        }
    }
    return finish(self, return_expectations_only, interpretations, summary);
}

// ------------------------------------------- type dominance, missing values

nb::object type_expectation(nb::handle self, nb::handle column, nb::handle dominant_type) {
    nb::dict parameters;
    parameters["column"] = column;
    // The expectation takes a list of accepted types, and the dominant type is its only entry. It
    // is stored as the record gives it, without any translation of type names.
    nb::list types;
    types.append(dominant_type);
    parameters["type_list"] = types;
    std::string description = "Expect column '" + ql::text(column) + "' to contain values of type '" + ql::text(dominant_type) +
                              "' based on Dominant Type Test.";
    return expectation(self, "expect_column_values_to_be_in_type_list", parameters, description,
                       strings({"categorical", "numerical"}), true);
}

nb::object type_interpret(nb::handle self, nb::handle results, nb::handle mostly_threshold,
                          nb::handle return_expectations_only) {
    nb::list expectations = start(self, results);
    nb::list interpretations;
    nb::dict summary;
    nb::object hundred = nb::int_(100);
    for (nb::handle item : items(results)) {
        nb::object column = item[nb::int_(0)], record = item[nb::int_(1)];
        // There is no mapping check in this loop, so each entry of the results must offer get();
        // anything else raises instead of being skipped.
        nb::object type = get(record, "dominant_type", nb::none());
        nb::object percentage = get(record, "dominant_type_percentage", nb::int_(0));
        // The record states a percentage and the caller a fraction, so 0.8 is scaled to 80 before
        // comparing, and a share of exactly 80 counts as dominant. The type must be present too: a
        // record with a high percentage but no type falls to the other branch and gets no
        // expectation.
        bool dominant = ql::compare(percentage, mostly_threshold * hundred, Py_GE) && ql::truth(type);
        if (dominant) {
            expectations.append(self.attr("_generate_type_expectation")(column, type));
            interpretations.append(finding(true, "Column '" + ql::text(column) + "' has a dominant type '" + ql::text(type) +
                                                     "', representing " + formatted(percentage, ".2f") + "% of the data."));
        } else {
            interpretations.append(
                finding(false, "Column '" + ql::text(column) + "' has no dominant type exceeding the mostly threshold."));
        }
        // Written for each column whether or not a type dominates, so the summary also shows how
        // far the others were from the threshold.
        nb::dict entry;
        entry["dominant_type"] = type;
        entry["dominant_type_percentage"] = percentage;
        summary[column] = entry;
    }
    return finish(self, return_expectations_only, interpretations, summary);
}

nb::object not_null_expectation(nb::handle self, nb::handle column) {
    // The column is the only parameter. The description is a fixed text that does not name the
    // column, and it goes after the requirement counts in the frame, unlike in the other two
    // generators.
    nb::dict parameters;
    parameters["column"] = column;
    return expectation(self, "expect_column_values_to_not_be_null", parameters, "Expect the column values to not be null.",
                       strings({"categorical", "numerical"}), false);
}

nb::object missing_interpret(nb::handle self, nb::handle results, nb::handle return_expectations_only) {
    nb::list expectations = start(self, results);
    nb::list interpretations;
    nb::dict summary;
    for (nb::handle item : items(results)) {
        nb::object column = item[nb::int_(0)], record = item[nb::int_(1)];
        nb::object flag = get(record, "no_missing_values", nb::bool_(false));
        nb::object count = get(record, "missing_count", nb::int_(0));
        // The flag alone decides between the branches; the count is only shown in the text and
        // kept in the summary. A record that holds neither key therefore gives a false finding
        // with a count of 0, and no expectation.
        if (ql::truth(flag)) {
            expectations.append(self.attr("_generate_missing_values_expectation")(column));
            interpretations.append(finding(true, "Column '" + ql::text(column) + "' has no missing values."));
        } else {
            interpretations.append(finding(false, "Column '" + ql::text(column) + "' has " + ql::text(count) + " missing values."));
        }
        nb::dict entry;
        entry["missing_count"] = count;
        entry["no_missing_values"] = flag;
        summary[column] = entry;
    }
    return finish(self, return_expectations_only, interpretations, summary);
}

// ------------------------------------------------ numeric and date ranges

void no_data_init(nb::handle self) { base_init(self, nb::none()); }

// A record is read in one of three shapes, tested in a fixed order: an `all_positive` flag, then a
// share of positives, then explicit bounds. The first two end with `continue`, so bounds in such a
// record do not reach the last part. No expectations are written here; the advice stays in the
// findings and the summary.
nb::tuple numeric_range_interpret(nb::handle self, nb::handle results) {
    nb::setattr(self, "results", results);
    nb::list interpretations;
    nb::dict summary;
    for (nb::handle item : items(results)) {
        nb::object column = item[nb::int_(0)], record = item[nb::int_(1)];
        if (!is_mapping(record)) continue;
        std::string col = ql::text(column);
        nb::dict entry;
        if (ql::contains(record, "all_positive")) {
            nb::object flag = record[nb::str("all_positive")];
            entry["all_positive"] = flag;
            // The summary refers to the same dict, so the recommendation added afterwards still
            // appears in it. When the flag is false the column keeps an entry with just the flag,
            // and no finding is made.
            summary[column] = entry;
            if (ql::truth(flag)) {
                entry["recommendation"] = nb::str(">0");
                interpretations.append(finding(
                    true, "All values in column '" + col + "' are positive. Consider using a cutoff threshold of >0."));
            }
            continue;
        }
        if (ql::contains(record, "percentage_positive")) {
            // A positive-value test's record: its range is the values above zero
            // when the share of positives reached its threshold, and none otherwise.
            nb::object share = record[nb::str("percentage_positive")];
            entry["min_value"] = get(record, "lower_bound", nb::none());
            entry["max_value"] = get(record, "upper_bound", nb::none());
            // The record's own verdict decides, not the size of the share. Without a detected
            // pattern the bounds are still summarised, but there is neither a recommendation nor a
            // finding.
            if (ql::truth(get(record, "pattern_detected", nb::bool_(false)))) {
                entry["recommendation"] = nb::str(">0");
                // The share is a fraction here, so 0.925 is multiplied by 100 and shown as
                // "92.50%".
                interpretations.append(finding(true, formatted(share * nb::int_(100), ".2f") + "% of the values in column '" +
                                                         col + "' are positive. Consider using a cutoff threshold of >0."));
            }
            summary[column] = entry;
            continue;
        }
        nb::object lo = get(record, "min_value", nb::none()), hi = get(record, "max_value", nb::none());
        // Both bounds must be present. With a minimum of 5 and no maximum the record takes the
        // default branch, where the 5 is replaced along with the missing value.
        if (!lo.is_none() && !hi.is_none()) {
            interpretations.append(finding(true, "Values in column '" + col + "' are within the range [" + ql::text(lo) +
                                                     ", " + ql::text(hi) +
                                                     "]. Consider filtering out values outside this range or setting "
                                                     "new bounds if appropriate."));
        } else {
            // Rebinding both variables makes the finding, the summary and the recommendation agree
            // on the assumed range. The finding shows it as the tuple "(-10, 10)", the
            // recommendation as "[-10, 10]".
            lo = nb::int_(-10), hi = nb::int_(10);
            interpretations.append(finding(true, "No 'all_positive' attribute or explicit min/max range found for column '" +
                                                     col + "'. Assuming default range of " + ql::text(nb::make_tuple(lo, hi)) +
                                                     ". Consider validating or setting specific range bounds."));
        }
        entry["min_value"] = lo;
        entry["max_value"] = hi;
        entry["recommendation"] = pystr(("[" + ql::text(lo) + ", " + ql::text(hi) + "]"));
        summary[column] = entry;
    }
    return nb::make_tuple(interpretations, summary);
}

// list(set(values)): the distinct values, in the set's order.
nb::list distinct(nb::handle values) {
    // The elements must be hashable, otherwise Python's TypeError is passed on. The order is that
    // of the set and not that of the input, so callers must not match the result with another list
    // by position.
    PyObject *s = PySet_New(values.ptr());
    if (!s) throw nb::python_error();
    return ql::to_list(nb::steal(s));
}

nb::tuple date_range_interpret(nb::handle self, nb::handle results) {
    nb::setattr(self, "results", results);
    nb::list interpretations;
    nb::dict summary;
    for (nb::handle item : items(results)) {
        nb::object column = item[nb::int_(0)], record = item[nb::int_(1)];
        // Only the absence of `outlier_values` makes a record be skipped. Once that key is there,
        // the median and both bounds are read by subscript and have to exist, or a dict raises
        // KeyError.
        if (!is_mapping(record) || !ql::contains(record, "outlier_values")) continue;
        nb::object values = record[nb::str("outlier_values")];
        // Counts repeated dates, unlike the list of distinct values: three outliers on two
        // different days give a count of 3 and two unique values.
        size_t count = nb::len(values);
        nb::list unique = distinct(values);
        nb::object median = record[nb::str("median_date")], lo = record[nb::str("lower_bound")],
                   hi = record[nb::str("upper_bound")];
        nb::dict entry;
        entry["outlier_count"] = nb::int_(count);
        entry["unique_outlier_values"] = unique;
        entry["median_date"] = median;
        entry["lower_bound"] = lo;
        entry["upper_bound"] = hi;
        summary[column] = entry;
        // date() drops the time of day for the text only; the summary keeps the bounds as they
        // came. Both bounds must offer that method, as datetimes and pandas timestamps do, so a
        // bound of None raises even for a column without outliers.
        std::string col = ql::text(column), from = ql::text(lo.attr("date")()), to = ql::text(hi.attr("date")());
        if (count == 0)
            interpretations.append(finding(false, "No date outliers detected in column '" + col + "' within the range of " +
                                                      from + " to " + to + "."));
        else
            interpretations.append(finding(
                true, std::to_string(count) + " date outliers detected in column '" + col + "' outside the range of " +
                          from + " to " + to + ". Unique outlier values: " + ql::text(unique) +
                          ". Consider adding a filter to exclude these dates or investigate why these dates are present."));
    }
    return nb::make_tuple(interpretations, summary);
}

// ------------------------------------------------ correlation, feature outliers

void correlation_init(nb::handle self) { nb::setattr(self, "results", nb::dict()); }

nb::tuple correlation_interpret(nb::handle self, nb::handle results, nb::handle target, nb::handle inputs) {
    nb::setattr(self, "results", results);
    nb::list interpretations, high;
    nb::dict summary;
    // The list is placed in the summary before it is filled, and later appends reach it through
    // the same object. The key is therefore there, with an empty list, when no pair is flagged.
    summary["high_correlations"] = high;
    for (nb::handle record : results[nb::str("correlations")]) {
        // The test that made the record decides what counts as high, since no threshold is applied
        // here. The flag is read by subscript, so it has to be in each record, even for pairs that
        // are not flagged.
        if (!ql::truth(record[nb::str("warning")])) continue;
        nb::object columns = record[nb::str("columns")];
        nb::tuple pair = ql::checked<nb::tuple>(nb::tuple(ql::to_list(columns)), "value");
        // Stands in for Python's unpacking into two names and raises the same kind of error. Three
        // columns give "too many values to unpack (expected 2)", one column gives "not enough
        // values to unpack (expected 2, got 1)".
        if (nb::len(pair) != 2) {
            std::string msg = nb::len(pair) < 2 ? "not enough values to unpack (expected 2, got " +
                                                      std::to_string(nb::len(pair)) + ")"
                                                : "too many values to unpack (expected 2)";
            throw nb::value_error(msg.c_str());
        }
        nb::object col1 = pair[0], col2 = pair[1];
        nb::object value = record[nb::str("correlation_value")];
        std::string t = "Warning: High correlation detected between '" + ql::text(col1) + "' and '" + ql::text(col2) +
                        "' (Correlation: " + formatted(value, ".3f") + ").";
        // Redundancy is tested first and wins: if both columns are input features, the leakage
        // advice is not given even when one of them is the target. A pair that meets neither
        // condition keeps the bare warning, as happens when no target and no inputs are passed.
        if (ql::truth(inputs) && ql::contains(inputs, col1) && ql::contains(inputs, col2)) {
            t += " Consider removing one of these features (" + ql::text(col1) + " or " + ql::text(col2) +
                 ") from the input features to avoid redundancy.";
        } else if (ql::truth(target) && (ql::compare(target, col1, Py_EQ) || ql::compare(target, col2, Py_EQ))) {
            // Picks the column that is not the target. With target b, the pair (a, b) matches on
            // the second column and names a; the pair (b, a) does not, so the second column, again
            // a, is named.
            nb::object other = ql::compare(col2, target, Py_EQ) ? col1 : col2;
            t += " Check for potential data leakage as '" + ql::text(target) +
                 "' (target variable) is highly correlated with " + ql::text(other) + ".";
        }
        interpretations.append(finding(true, t));
        nb::dict entry;
        entry["features"] = nb::make_tuple(col1, col2);
        entry["correlation_value"] = value;
        entry["interpretation"] = pystr(t);
        high.append(entry);
    }
    return nb::make_tuple(interpretations, summary);
}

void feature_init(nb::handle self, nb::handle data) {
    base_init(self, data);
    nb::setattr(self, "total_data_points", data.attr("shape")[nb::int_(0)]);
}

// A list or tuple value as the tuple of its elements, any other value as (value,).
nb::object wrapped(nb::handle v) {
    // Gives all values one shape, so that later code can take element 0 without asking. 3 becomes
    // (3,), [1, 2] becomes (1, 2), and a text stays whole as ("ab",). Tuples can also go into a
    // set where lists cannot, which distinct() relies on.
    if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) return nb::tuple(ql::to_list(v));
    return nb::make_tuple(v);
}

// The label at the first position whose (wrapped) value starts with `target`.
nb::object label_of(nb::handle raw, nb::handle labels, nb::handle target) {
    // `raw` and `labels` are matched by position, so `labels` must reach at least as far as the
    // match. With values [7, 2, 7] and labels [10, 11, 12], the target 7 gives 10, the label of
    // its first occurrence.
    Py_ssize_t i = 0;
    for (nb::handle v : raw) {
        if (ql::compare(wrapped(v)[nb::int_(0)], target, Py_EQ)) return labels[nb::int_(i)];
        ++i;
    }
    // Reached when no value equals the target, which includes a NaN target, since NaN is not equal
    // to itself.
    throw nb::index_error("list index out of range");
}

nb::tuple feature_interpret(nb::handle self, nb::handle results) {
    nb::setattr(self, "results", results);
    nb::list interpretations;
    nb::dict analysis;
    nb::object data = self.attr("data");
    // The constructor already needs a frame with a `shape`, so this covers an interpreter whose
    // `data` attribute was set to None afterwards. The check comes before the loop, so even empty
    // results raise.
    if (data.is_none()) throw nb::value_error("No data available to interpret.");
    nb::object is_numeric = S.types().attr("is_numeric_dtype");
    nb::object min_ = ql::builtin("min"), max_ = ql::builtin("max");
    for (nb::handle item : items(results)) {
        nb::object feature = item[nb::int_(0)], record = item[nb::int_(1)];
        if (!is_mapping(record)) continue;
        nb::object count = get(record, "outlier_count", nb::int_(0));
        nb::object raw = get(record, "outlier_values", nb::list());
        nb::object labels = get(record, "outlier_indices", nb::list());
        nb::list wraps;
        for (nb::handle v : raw) wraps.append(wrapped(v));
        nb::list values = distinct(wraps);
        // The column is looked up in the stored frame, so a feature name that is not a column
        // raises. nunique() leaves out missing values; a record without outliers thus equals a
        // column that holds nothing but missing values, and is skipped as well.
        nb::object column = data[feature];
        // every distinct value of the column flagged: nothing stands out
        if (nb::len(values) == ql::as_integer<size_t>(column.attr("nunique")())) continue;
        nb::object indices = labels;
        // A numeric column is reduced to its two extremes. Outliers 95, 3 and 120 with labels 4, 8
        // and 9 become the values (3,) and (120,) with labels 8 and 9. A single distinct outlier
        // appears twice, as both minimum and maximum. Other columns keep all distinct values and
        // the full list of labels.
        if (ql::truth(is_numeric(column)) && nb::len(values) > 0) {
            nb::list firsts;
            for (nb::handle v : values) firsts.append(v[nb::int_(0)]);
            nb::object lo = min_(firsts), hi = max_(firsts);
            nb::list kept, at;
            kept.append(nb::make_tuple(lo));
            kept.append(nb::make_tuple(hi));
            at.append(label_of(raw, labels, lo));
            at.append(label_of(raw, labels, hi));
            // Values and labels are replaced together so that they correspond by position. Where
            // this branch is not taken there is no such match, because the distinct values are in
            // set order and the labels still include repeats.
            values = kept, indices = at;
        }
        std::string f = ql::text(feature);
        // The wording follows the record's own count, which is 0 when absent, and not the number
        // of values kept above. The entry below keeps that count too, so it may be larger than its
        // list of values.
        if (ql::compare(count, nb::int_(0), Py_GT))
            interpretations.append(pystr(("Feature '" + f + "' has " + ql::text(count) +
                                            " outliers. Extreme outlier values: " + ql::text(values) + ".")
                                               ));
        else
            interpretations.append(pystr(("No outliers detected for feature '" + f + "'.")));
        nb::dict entry;
        entry["outlier_count"] = count;
        entry["outlier_values"] = values;
        entry["outlier_indices"] = indices;
        analysis[feature] = entry;
    }
    return nb::make_tuple(interpretations, analysis);
}


// The types of the parameters the interpreters share, by name.
// What `interpret` gives: the findings as (decision, text) pairs with a summary
// per column, or, when only expectations are asked for, those configurations.
constexpr const char *FINDINGS_OR_EXPECTATIONS =
    "tuple[list[tuple[bool, str]], dict[Hashable, Any]] | list[dict[str, Any]]";

ql::hints interpreter_hints(quor::typed::Own own = {}) {
    // Shared type texts for parameters that mean the same in several classes. A method passes
    // `own` for what differs, such as its return type or a `data` that may be None.
    return quor::typed::merged({{"data", "pd.DataFrame"},
                                {"version", "str"},
                                {"results", "dict[Hashable, dict[str, Any]]"},
                                {"min_outlier_percentage", "float"},
                                {"mostly_threshold", "float"},
                                {"min_support", "float"},
                                {"min_fitness", "float"},
                                {"return_expectations_only", "bool"},
                                {"target_variable", "str | None"},
                                {"input_features", "list[str] | None"}},
                               own);
}

}  // namespace

QL_MODULE("quor_lumbrel.engine.anomaly_detection.interpreters.interpreters", m) {
    nb::object ABC = ql::imp("abc").attr("ABC");
    // One default for the constructors that take a version. It is stored on the instance and
    // copied into each configuration the instance builds, so changing it here changes the version
    // of all configurations made with the default.
    nb::object v2 = nb::str("2.0.0");

    nb::object Base = ql::Class("BaseInterpreter", m)
                          .bases({ABC})
                          .doc("Base of the interpreters: keeps the data frame and the latest results.")
                          .method("__init__", &base_init, nb::arg("self"), nb::arg("data") = nb::none(),
                                  interpreter_hints({{"data", nb::str("pd.DataFrame | None")}, {"return", nb::none()}}))
                          .build();
    // Base has to be built before the classes below, since they receive the object itself in
    // bases().
    m.attr("BaseInterpreter") = Base;

    // The helper methods are registered as Python methods because the C++ code calls them by name
    // on `self`. Renaming one here without changing those calls would make them fail at run time,
    // not at compile time.
    m.attr("RuleInterpreter") =
        ql::Class("RuleInterpreter", m)
            .bases({Base})
            .doc("Turns mined association rules into data-pattern test configurations.")
            .method("__init__", &rule_init, nb::arg("self"), nb::arg("data") = nb::none(), nb::arg("version") = v2,
                    interpreter_hints({{"data", nb::str("pd.DataFrame | None")}, {"return", nb::none()}}))
            .method("interpret", &rule_interpret, nb::arg("self"), nb::arg("rules"), nb::arg("min_support") = 0.1,
                    nb::arg("min_fitness") = 0.1,
                    "Returns the test configurations (`EntityTest`) of the first nine rules whose support and fitness "
                    "reach `min_support` and `min_fitness`.",
                    interpreter_hints({{"return", nb::str("list[quor_lumbrel.engine.entities.test_config.entity_test.EntityTest]")}}))
            .method("generate_test_logic_from_rule", &test_from_rule, nb::arg("self"), nb::arg("rule"),
                    "Returns the `pandas_logic_test` data-pattern configuration (`EntityTest`) that checks the "
                    "rule's logic, described as \"When <antecedent>, expect <consequent>\".",
                    ql::hints({{"return", nb::str("quor_lumbrel.engine.entities.test_config.entity_test.EntityTest")}}))
            .method("_generate_expectations_from_rule", &expectations_from_rule, nb::arg("self"), nb::arg("rule"),
                    "One conditional expectation per consequent feature of the rule. Their row condition is the\n"
                    "antecedent as a pandas query that the expectation library can evaluate: a column label\n"
                    "that is not a plain name (a blank, an apostrophe) stands between backquotes and a text\n"
                    "category is an escaped string literal; for plain labels and categories it is the same\n"
                    "text as _parse_antecedent_to_pandas_condition gives.")
            .method("_parse_antecedent_to_pandas_condition", &condition_text, nb::arg("self"), nb::arg("antecedent"))
            .method("_create_conditional_expectation", &conditional_expectation, nb::arg("self"),
                    nb::arg("consequent_feature"), nb::arg("row_condition"), nb::arg("rule"))
            .build();

    // The constructor takes no frame, because the advice comes from the records alone; the
    // inherited `data` attribute is set to None.
    m.attr("NumericRangeInterpreter") =
        ql::Class("NumericRangeInterpreter", m)
            .bases({Base})
            .doc("Advises value cut-offs from positive-value flags or value ranges.\n\n"
                 "Deprecated: use UnivariateThresholdInterpreter.")
            .method("__init__", &no_data_init, nb::arg("self"), interpreter_hints({{"return", nb::none()}}))
            .method("interpret", &numeric_range_interpret, nb::arg("self"), nb::arg("results"),
                    "Returns the findings, (decision, text) pairs, and a summary per column of the advised cut-offs.", interpreter_hints())
            .build();

    // The two numeric defaults use different scales: `min_outlier_percentage` runs from 0 to 100,
    // while `mostly_threshold` is a fraction. A caller who means five percent of outliers has to
    // pass 5.0, not 0.05.
    m.attr("UnivariateThresholdInterpreter") =
        ql::Class("UnivariateThresholdInterpreter", m)
            .bases({Base})
            .doc("Turns univariate outlier and pattern records into findings, an outlier summary and "
                 "between expectations.")
            .method("__init__", &counting_init, nb::arg("self"), nb::arg("data"), nb::arg("version") = v2, interpreter_hints({{"return", nb::none()}}))
            .method("interpret", &univariate_interpret, nb::arg("self"), nb::arg("results"),
                    nb::arg("min_outlier_percentage") = 0.0, nb::arg("mostly_threshold") = 0.8,
                    nb::arg("return_expectations_only") = false,
                    "Returns the findings, (decision, text) pairs, and an outlier summary per column, or only the "
                    "between expectations made of the records' bounds when `return_expectations_only` is true.", interpreter_hints({{"return", nb::str(FINDINGS_OR_EXPECTATIONS)}}))
            .method("_generate_expectation", &between_expectation, nb::arg("self"), nb::arg("column"),
                    nb::arg("result"), nb::arg("mostly"))
            .build();

    // `mostly_threshold` is a fraction although the records state percentages; interpret does the
    // scaling, so callers must not multiply it beforehand.
    m.attr("TypeDominanceInterpreter") =
        ql::Class("TypeDominanceInterpreter", m)
            .bases({Base})
            .doc("Turns dominant-type records into findings and type-list expectations.")
            .method("__init__", &counting_init, nb::arg("self"), nb::arg("data"), nb::arg("version") = v2, interpreter_hints({{"return", nb::none()}}))
            .method("interpret", &type_interpret, nb::arg("self"), nb::arg("results"), nb::arg("mostly_threshold") = 0.8,
                    nb::arg("return_expectations_only") = false,
                    "Returns the findings, (decision, text) pairs, and a summary per column, or only the type-list "
                    "expectations of the columns whose dominant type reaches `mostly_threshold` when "
                    "`return_expectations_only` is true.", interpreter_hints({{"return", nb::str(FINDINGS_OR_EXPECTATIONS)}}))
            .method("_generate_type_expectation", &type_expectation, nb::arg("self"), nb::arg("column"),
                    nb::arg("dominant_type"))
            .build();

    m.attr("DateRangeInterpreter") =
        ql::Class("DateRangeInterpreter", m)
            .bases({Base})
            .doc("Reports dates outside the date-range test's bounds.\n\n"
                 "Dates are not carried into generated expectations yet.")
            .method("__init__", &no_data_init, nb::arg("self"), interpreter_hints({{"return", nb::none()}}))
            .method("interpret", &date_range_interpret, nb::arg("self"), nb::arg("results"),
                    "Returns the findings, (decision, text) pairs, and a summary per column of the dates outside "
                    "the bounds.", interpreter_hints())
            .build();

    // Has no base from this module, so it carries no `data` attribute and is not an instance of
    // BaseInterpreter. Its input differs as well: one dict with a `correlations` list instead of a
    // record per column.
    m.attr("CorrelationInterpreter") =
        ql::Class("CorrelationInterpreter", m)
            .doc("Warns about highly correlated column pairs, with redundancy or leakage advice.\n\n"
                 "Not used yet: its findings are not carried into generated expectations.")
            .method("__init__", &correlation_init, nb::arg("self"), interpreter_hints({{"return", nb::none()}}))
            .method("interpret", &correlation_interpret, nb::arg("self"), nb::arg("results"),
                    nb::arg("target_variable") = nb::none(), nb::arg("input_features") = nb::none(),
                    "Returns the findings, (decision, text) pairs, and a summary whose `high_correlations` lists "
                    "the highly correlated pairs, each with its redundancy or leakage advice.", interpreter_hints())
            .build();

    // The frame is required and stays on the instance, because interpret reads each feature's
    // column again to count its distinct values and to test for a numeric dtype. The outlier
    // labels, by contrast, come from the records.
    m.attr("MultivariateFeatureAnomalyInterpreter") =
        ql::Class("MultivariateFeatureAnomalyInterpreter", m)
            .bases({Base})
            .doc("Summarises the outliers that the per-feature detectors report.\n\nNot currently used.")
            .method("__init__", &feature_init, nb::arg("self"), nb::arg("data"), interpreter_hints({{"return", nb::none()}}))
            .method("interpret", &feature_interpret, nb::arg("self"), nb::arg("results"),
                    "Returns the outlier texts and an analysis per feature; raises `ValueError` when the "
                    "interpreter holds no data.", interpreter_hints())
            .build();

    // Needs a frame at construction like the other classes that use counting_init, although the
    // missing counts themselves are taken from the records passed to interpret.
    m.attr("MissingValuesInterpreter") =
        ql::Class("MissingValuesInterpreter", m)
            .bases({Base})
            .doc("Turns missing-values records into findings and not-null expectations.")
            .method("__init__", &counting_init, nb::arg("self"), nb::arg("data"), nb::arg("version") = v2, interpreter_hints({{"return", nb::none()}}))
            .method("interpret", &missing_interpret, nb::arg("self"), nb::arg("results"),
                    nb::arg("return_expectations_only") = false,
                    "Returns the findings, (decision, text) pairs, and a summary per column, or only the not-null "
                    "expectations of the columns without missing values when `return_expectations_only` is true.", interpreter_hints({{"return", nb::str(FINDINGS_OR_EXPECTATIONS)}}))
            .method("_generate_missing_values_expectation", &not_null_expectation, nb::arg("self"), nb::arg("column"))
            .build();
}
