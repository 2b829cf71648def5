// quor_lumbrel.engine.entities.results.entity_test_result: the record of one
// test run and its dictionary and JSON forms.
#include "ql/checked.h"
#include "ql/classes.h"
#include "ql/module.h"
#include "ql/convert.h"
#include "quor_lumbrel/engine/entities/results/records.h"

#include <cmath>
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use; a test replaces one by
// setting the module attribute of its name.
struct State {
    ql::Ref json{"json", "json"};
    ql::Ref pd{"pd", "pandas"};
};
ql::ModuleState<State> S("quor_lumbrel.engine.entities.results.entity_test_result");
}  // namespace


namespace {
namespace nb = nanobind;

constexpr const char *kMod = "quor_lumbrel.engine.entities.results.entity_test_result";

nb::object pandas() { return S.pd.get(); }
bool is_df(nb::handle v) { return nb::isinstance(v, pandas().attr("DataFrame")); }

// The type check comes first so that PySequence_Size is only asked about a tuple or list; on an
// object without a length it would return -1 and leave a Python error set. A dict or set of three
// items is not a triple.
bool is_triple(nb::handle v) {
    return (PyTuple_Check(v.ptr()) || PyList_Check(v.ptr())) && PySequence_Size(v.ptr()) == 3;
}

using ql::contains;

// Works on the summary frame in place, so the change stays visible in the stored result after the
// call. Returns quietly when the result is not a triple, the summary is not a frame, or a column
// is absent. A repeated call is harmless: strings have no `__name__`, so converted columns are
// left alone.
void format_issue_summary(nb::handle self) {
    nb::object result = self.attr("result");
    if (!is_triple(result)) return;
    nb::object summary = result[2];
    if (!is_df(summary)) return;
    for (const char *col : {"metric", "measure"}) {
        if (!contains(summary.attr("columns"), nb::str(col))) continue;
        // Names are collected first and assigned only after the whole column has passed, so a
        // column is converted entirely or not at all: [mean, None] stays [mean, None] instead of
        // becoming half names, half objects.
        nb::list names;
        bool ok = true;
        for (nb::handle v : summary[col]) {
            PyObject *name = PyObject_GetAttrString(v.ptr(), "__name__");
            if (!name) {
                // The failed lookup leaves a Python exception pending, which must be cleared
                // before further Python calls are made.
                PyErr_Clear();
                ok = false;
                break;
            }
            if (!PyUnicode_Check(name)) {
                Py_DECREF(name);
                ok = false;
                break;
            }
            // The lookup returned a new reference; `steal` hands it to the list, whereas the
            // branch above has to release it by hand.
            names.append(nb::steal(name));
        }
        // A column that holds anything but functions (names written by an
        // earlier call, None) stays as it is.
        if (ok) summary[col] = names;
    }
}

// Day comes first and there are no separators: 5 March 2024, 14:07:09 becomes "05032024140709". A
// time that is not set becomes an empty string, so the value is text either way.
nb::object time_text(nb::handle t) {
    if (t.is_none()) return nb::str("");
    return t.attr("strftime")("%d%m%Y%H%M%S");
}

// A frame becomes a list of records, but anything else, None included, becomes an empty dict. With
// `drop_mask` the frame must have a `mask` column, since pandas raises on a missing label; `drop`
// returns a new frame, so the stored table keeps its column.
nb::object table_records(nb::handle table, bool as_json, bool drop_mask) {
    if (!is_df(table)) return nb::dict();
    nb::object t = nb::borrow(table);
    if (drop_mask) {
        nb::list cols;
        cols.append(nb::str("mask"));
        t = t.attr("drop")(nb::arg("columns") = cols);
    }
    if (!as_json) return t.attr("to_dict")(nb::arg("orient") = "records");
    return quor::results::json_records(t);
}

// NaN and infinities have no JSON form: they are written as the engine
// store's JSON columns write them ("nan", "inf", "-inf").
nb::object finite_json(nb::handle v) {
    // Python float subclasses such as numpy.float64 are caught here too.
    if (PyFloat_Check(v.ptr())) {
        double d = PyFloat_AS_DOUBLE(v.ptr());
        if (std::isnan(d)) return nb::str("nan");
        if (std::isinf(d)) return nb::str(d > 0 ? "inf" : "-inf");
        return nb::borrow(v);
    }
    if (PyDict_Check(v.ptr())) {
        nb::dict out;
        for (auto [k, val] : ql::checked<nb::dict>(v, "v")) out[k] = finite_json(val);
        return out;
    }
    // Tuples come out as lists, which JSON does not distinguish. Containers are rebuilt rather
    // than edited, so {"a": (1.0, nan)} yields a new {"a": [1.0, "nan"]} and the input is
    // unchanged.
    if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
        nb::list out;
        for (nb::handle item : v) out.append(finite_json(item));
        return out;
    }
    return nb::borrow(v);
}

// Shared body of `to_dict` and `to_json`. The summary is formatted first because the records below
// are read from that same frame and would otherwise hold function objects. As a side effect, even
// exporting a result changes its stored summary.
nb::dict build_mapping(nb::handle self, bool as_json) {
    self.attr("format_issue_summary")();
    nb::dict d;
    d["run_id"] = nb::str(nb::object(self.attr("run_id")));
    d["test_name"] = self.attr("test_name");
    d["test_params"] = self.attr("test_params");
    d["test_started"] = time_text(self.attr("test_started"));
    d["test_finished"] = time_text(self.attr("test_finished"));
    d["test_ran"] = self.attr("test_ran");
    nb::object result = self.attr("result");
    if (is_triple(result)) {
        nb::dict r;
        r["segments"] = table_records(result[0], as_json, true);
        r["issues"] = table_records(result[1], as_json, false);
        r["issue_summary"] = table_records(result[2], as_json, false);
        d["result"] = r;
    } else {
        // A result that is not a triple, such as the default None, is passed on unconverted.
        d["result"] = result;
    }
    d["pipeline"] = self.attr("pipeline");
    d["project"] = self.attr("project");
    nb::object rca = self.attr("rca_config");
    // For JSON the config goes through its own JSON text and back, leaving plain dicts, lists and
    // scalars that `dumps` accepts. `to_dict` keeps the config object itself.
    if (as_json && !rca.is_none())
        d["rca_config"] = S.json().attr("loads")(rca.attr("model_dump_json")());
    else
        d["rca_config"] = rca;
    return d;
}

nb::object to_dict(nb::handle self) { return build_mapping(self, false); }

nb::object to_json(nb::handle self) {
    // `finite_json` has to run before `dumps`, which by default writes bare NaN and Infinity
    // tokens that strict JSON parsers reject.
    return S.json().attr("dumps")(finite_json(build_mapping(self, true)));
}

// Repeated features collapse and None is skipped: rows "a", "a", None give {"a"}. The set is empty
// when there is no issues frame or no `feature` column; the root-cause code then falls back on the
// context's base features.
nb::object get_results_features(nb::handle self) {
    nb::object issues = self.attr("result")[1];
    nb::set out;
    if (is_df(issues) && contains(issues.attr("columns"), nb::str("feature"))) {
        for (nb::handle v : issues["feature"])
            if (!v.is_none()) out.add(v);
    }
    return out;
}

nb::object get_test_results_summary(nb::handle self, nb::handle terminal_features_set, nb::handle features_grouped) {
    nb::object test = self.attr("test");
    if (test.is_none()) return nb::dict();
    nb::dict d = ql::checked<nb::dict>(test.attr("get_test_details")(), "get_test_details()");
    nb::object result = self.attr("result");
    nb::object summary_table = result[2];
    nb::object summary;
    if (is_df(summary_table)) {
        nb::dict s;
        nb::object first = summary_table.attr("iloc")[0];
        // The issue is identified by the first row's index label, not by a column.
        s["issue"] = summary_table.attr("index")[0];
        nb::list features;
        nb::object first_features = first["features"];
        // A set is put in a stable order so the output does not vary between runs; other iterables
        // keep their own order. The list is nested on purpose of shape: features ["a", "b"] are
        // stored as [["a", "b"]], and the measure below is likewise wrapped in a list.
        features.append(PyAnySet_Check(first_features.ptr()) ? quor::results::stable_order(first_features)
                                                              : nb::list(first_features));
        s["features"] = features;
        nb::list measure;
        measure.append(first["measure"]);
        s["measure"] = measure;
        nb::object issues = result[1];
        if (is_df(issues)) {
            // Value and threshold come from the first issue row, not the summary row; `get` yields
            // None for a missing column. Without an issues frame neither key is written.
            nb::object row = issues.attr("iloc")[0];
            // The z-score test's issue rows carry no threshold (it is in the
            // summary), and the code-fix run on such a result must not fail.
            s["value"] = row.attr("get")("value");
            s["thresholds"] = row.attr("get")("threshold");
        }
        summary = s;
    } else {
        // Here the summary is a plain string instead of a dict, so readers of `results_summary`
        // must handle both.
        summary = nb::str("No compatible results found");
    }
    d["results_summary"] = summary;
    d["terminal_features_set"] = terminal_features_set;
    d["features_grouped"] = features_grouped;
    return d;
}

// Counts rows, not distinct features: two rows for one feature count as two. The root-cause code
// compares these counts between a context and its parents.
long number_of_issues(nb::handle self) {
    nb::object result = self.attr("result");
    if (result.is_none()) return 0;
    nb::object issues = result[1];
    if (!is_df(issues)) return 0;
    return (long)nb::len(issues);
}

}  // namespace

QL_MODULE("quor_lumbrel.engine.entities.results.entity_test_result", m) {
    nb::object typing = ql::imp("typing");
    nb::object Any = typing.attr("Any");
    nb::object str_t = ql::builtin("str"), bool_t = ql::builtin("bool");
    nb::object datetime = ql::imp("datetime").attr("datetime");
    nb::object RCAConfig = ql::imp("quor_lumbrel.engine.entities.rca_config.rca_config").attr("RCAConfig");
    nb::object EntityTest = ql::imp("quor_lumbrel.engine.entities.test_config.entity_test").attr("EntityTest");

    // A pair declares a required field and a triple adds a default. Required fields must stay
    // ahead of defaulted ones, as dataclasses demand; `test_started` may be None but still has to
    // be passed.
    nb::list fields;
    fields.append(nb::make_tuple("run_id", ql::imp("uuid").attr("UUID")));
    fields.append(nb::make_tuple("test_name", str_t));
    fields.append(nb::make_tuple("test_params", ql::builtin("dict")[nb::make_tuple(str_t, Any)]));
    fields.append(nb::make_tuple("test_started", ql::optional(datetime)));
    fields.append(nb::make_tuple("test_finished", ql::optional(datetime), nb::none()));
    fields.append(nb::make_tuple("test_ran", bool_t, nb::bool_(false)));
    // The tables are whatever the test returned (data frames or None).
    fields.append(nb::make_tuple("result", Any, nb::none()));
    fields.append(nb::make_tuple("pipeline", ql::optional(str_t), nb::none()));
    fields.append(nb::make_tuple("project", ql::optional(str_t), nb::none()));
    fields.append(nb::make_tuple("rca_config", ql::optional(RCAConfig), nb::none()));
    fields.append(nb::make_tuple("test", ql::optional(EntityTest), nb::none()));

    const std::string mod = kMod;
    auto method = [&](const char *name, auto fn, auto... args) {
        return ql::function(name, std::string("EntityTestResult.") + name, mod, fn, nb::arg("self"), args...);
    };
    nb::dict ns;
    ns["__doc__"] = "A dataclass that represents a test result.";
    // Only `run_id` feeds the hash, so filling in `result` or `test_finished` later does not
    // change where an instance sits in a dict or set.
    ns["__hash__"] = method("__hash__", [](nb::handle self) { return nb::hash(self.attr("run_id").attr("int")); });
    ns["format_issue_summary"] =
        method("format_issue_summary", &format_issue_summary,
               "Replace the functions in the ``metric`` and ``measure`` columns of the issue summary by their names.");
    ns["to_dict"] = method("to_dict", &to_dict,
                           "The result as a dict: times as ``ddmmYYYYHHMMSS`` texts and the result's three tables as "
                           "lists of records (``segments``, ``issues``, ``issue_summary``).",
                           ql::hints({{"return", nb::str("dict[str, Any]")}}));
    ns["to_json"] = method("to_json", &to_json,
                           "The result as JSON text, laid out as `to_dict` lays it out; NaN and infinities are "
                           "written as ``\"nan\"``, ``\"inf\"`` and ``\"-inf\"``.",
                           ql::hints({{"return", str_t}}));
    nb::object grf = method("get_results_features", &get_results_features, ql::hints({{"return", nb::str("set[Hashable]")}}));
    grf.attr("__doc__") = "Return the features present in the issues in the result.";
    ns["get_results_features"] = grf;
    ns["get_test_results_summary"] =
        method("get_test_results_summary", &get_test_results_summary,
               nb::arg("terminal_features_set") = nb::none(), nb::arg("features_grouped") = false,
               ql::hints({{"terminal_features_set", nb::str("set[str] | None")}, {"features_grouped", bool_t},
                          {"return", nb::str("dict[str, Any]")}}),
               "The test's details with a summary of its first issue (its features, measure, value and thresholds) "
               "and the two given values; an empty dict for a result without its test.");
    ns["number_of_issues"] = method("number_of_issues", &number_of_issues,
                                    "How many issues the result's issues table holds (0 when there is none).");

    nb::object cls = ql::make_dataclass("EntityTestResult", m, fields, nb::dict(), ns);
    m.attr("EntityTestResult") = cls;
}
