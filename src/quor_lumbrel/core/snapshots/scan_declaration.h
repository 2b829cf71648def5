// One declaration per snapshot scan, and the one engine that builds from it.
//
// A declaration names the scan (class, SCAN_NAME, scan type, description),
// lists its options with their defaults, says what get_scan_parameters
// reports and which Snapshot method runs it. The scan class's `execute`, its
// descriptive class operations and the Snapshot method are all built from
// it, so a default is written once: where the Snapshot method deliberately
// passes another default than the scan's own, the option says so next to it.
//
// The declarations are plain data (no Python objects), so the Snapshot
// module reads them without importing any scan module: a scan class is only
// looked up when its method runs.
#pragma once
#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ql/checked.h"
#include "ql/classes.h"
#include "ql/convert.h"
#include "ql/params.h"
#include "ql/state.h"

namespace quor::scans {
namespace nb = nanobind;

// What the scans built from declarations call outside themselves once they
// run, resolved once on first use. The snapshots' package owns it: a test
// replaces one by setting the attribute of the same name on
// quor_lumbrel.core.snapshots. Constants are read from their module on each
// use, as the declarations' defaults are.
struct DeclarationRefs {
    ql::Ref abstract_scan{"abstract_scan", "quor_lumbrel.core.snapshots.snapshot_scans.abstract_scan"};
    ql::Ref issues{"issues", "quor_lumbrel.core.issues"};
    ql::Ref SnapshotScanType{"SnapshotScanType", "quor_lumbrel.core.snapshots.types", "SnapshotScanType"};
};
inline ql::ModuleState<DeclarationRefs> declaration_refs("quor_lumbrel.core.snapshots");

// A default value written as constant data.
struct Value {
    enum Kind : uint8_t {
        Unset,           // not given: see the field that holds it
        Required,        // no default
        Null,
        Flag,
        Integer,
        Real,
        Text,
        IssueLimit,      // the shared issue-storage limit
        Intervals,       // (reported) every registry entry's name -> the declared interval
        WholeIntervals,  // the same, bounds written as integers
        Names,           // (reported) the names of the registry's entries, in order
    };
    Kind kind = Unset;
    double number = 0;
    const char *text = nullptr;
};
inline constexpr Value required{Value::Required};
inline constexpr Value null{Value::Null};
inline constexpr Value issue_limit{Value::IssueLimit};
inline constexpr Value registry_intervals{Value::Intervals};
inline constexpr Value registry_whole_intervals{Value::WholeIntervals};
inline constexpr Value registry_names{Value::Names};
constexpr Value flag(bool b) { return {Value::Flag, b ? 1.0 : 0.0}; }
constexpr Value integer(int i) { return {Value::Integer, double(i)}; }
constexpr Value real(double d) { return {Value::Real, d}; }
constexpr Value text(const char *s) { return {Value::Text, 0, s}; }

// One option of a scan: keyword-only in `execute`, positional or keyword in
// the Snapshot method.
struct Option {
    const char *name;
    Value value = required;            // default of the scan's execute (and of the Snapshot method)
    Value method = {};                 // the Snapshot method's default where it differs from the scan's
    const char *before = nullptr;      // in the Snapshot method this option comes just before the named one
    const char *class_attr = nullptr;  // class attribute of the scan holding the default (read when reported)
};

// One entry of get_scan_parameters.
struct Reported {
    const char *key;
    Value value = {};              // unset: the scan's default of the option `option` (or of `key`)
    const char *option = nullptr;
};

// What a Snapshot method does with keywords it does not declare.
enum class Extra : uint8_t { Refused, Ignored, Passed };

// A registry of metric or measure functions, read on every use.
struct Registry {
    const char *module = nullptr;
    const char *name = nullptr;
};

struct Interval {
    double lower = 0, upper = 0;
};

struct ScanDecl {
    const char *module;       // module under quor_lumbrel.core.snapshots.snapshot_scans
    const char *cls;          // the scan class
    const char *name;         // SCAN_NAME: configuration section of execute's options and logger name
    const char *type;         // member of SnapshotScanType
    const char *description;  // what get_description returns
    std::vector<Option> options;
    std::vector<Reported> parameters;  // what get_scan_parameters reports, in order
    const char *catch_all = "kwargs";  // execute's keyword catch-all; null: unknown keywords are refused
    const char *method = nullptr;      // the Snapshot method that runs the scan
    Extra method_extra = Extra::Refused;
    Registry registry = {};   // the family's metrics or measures
    Interval interval = {};   // interval of a registry entry without a threshold of its own
    bool per_feature = false; // metric-threshold scans: issues carry the feature
    const char *doc = nullptr;  // class docstring, where the scan has one
    const char *extra_doc = "Further keywords, accepted and not used.";  // what execute does with the catch-all's
    // What the docstrings of the scan's methods say after its description,
    // where the description (which get_description returns as it stands)
    // leaves out what the scan does.
    const char *note = nullptr;
    // The scan reads its columns as pandas objects and has no other back end's
    // path: it is refused on any other dataset before it starts.
    bool pandas_only = false;
};

// A scan method of a snapshot: its parameters after `self`, in order.
struct MethodDecl {
    const char *name;
    std::vector<Option> options;  // `value` is the method's default
    Extra extra = Extra::Refused;
    bool keyword_only = false;    // the options can be given by keyword only
    const char *description = nullptr;  // the docstring's summary (a scan class's method: its description)
    const char *note = nullptr;         // said after the summary (a scan class's method: its declaration's note)
    const char *notes = nullptr;        // the docstring's Notes section, where the method has one
};

inline std::string module_of(const ScanDecl &d) {
    return std::string("quor_lumbrel.core.snapshots.snapshot_scans.") + d.module;
}

enum class Side : uint8_t { Scan, Method };

// The default as a Python object; null for a required option. The scans'
// issue limit is the scan template's constant, the snapshot methods' the
// issue model's one (both 10000).
inline nb::object value_object(const Value &v, Side side) {
    switch (v.kind) {
    case Value::Null: return nb::none();
    case Value::Flag: return nb::bool_(v.number != 0);
    case Value::Integer: return nb::int_((long long)v.number);
    case Value::Real: return nb::float_(v.number);
    case Value::Text: return nb::str(v.text);
    case Value::IssueLimit:
        return side == Side::Scan
                   ? declaration_refs.abstract_scan().attr("DEFAULT_ISSUE_LIMIT")
                   : declaration_refs.issues().attr("DEFAULT_ISSUE_LIMIT");
    default: return nb::object();
    }
}

inline const Option &option(const ScanDecl &d, std::string_view name) {
    for (const Option &o : d.options)
        if (name == o.name) return o;
    throw std::logic_error(std::string(d.cls) + " declares no option " + std::string(name));
}

// The scan's own default of one option.
inline nb::object default_of(const ScanDecl &d, std::string_view name) {
    return value_object(option(d, name).value, Side::Scan);
}

// The Snapshot method that runs a scan class: the scan's options, with the
// method's own defaults and order where the declaration gives them.
inline MethodDecl method_of(const ScanDecl &d) {
    MethodDecl m{d.method, {}, d.method_extra};
    m.description = d.description;
    m.note = d.note;
    for (const Option &o : d.options) m.options.push_back(Option{o.name, o.method.kind != Value::Unset ? o.method : o.value});
    auto named = [&m](const char *name) {
        return std::find_if(m.options.begin(), m.options.end(),
                            [name](const Option &x) { return std::string_view(x.name) == name; });
    };
    for (const Option &o : d.options) {
        if (!o.before) continue;
        Option moved = *named(o.name);
        m.options.erase(named(o.name));
        m.options.insert(named(o.before), moved);
    }
    return m;
}

struct OptionDoc;
inline const OptionDoc *option_doc(std::string_view name);
inline nb::object option_hint(const Option &o);

// What every scan method returns: the segments, the issues and the aggregate issues.
inline nb::object frames_hint() { return nb::str("tuple[pandas.DataFrame, pandas.DataFrame, pandas.DataFrame]"); }

// The checked parameter list of a Snapshot method: self, the options, the catch-all.
inline std::vector<ql::Param> method_params(const MethodDecl &m) {
    std::vector<ql::Param> params{ql::Param{"self"}};
    for (const Option &o : m.options) {
        ql::Param p{o.name, m.keyword_only ? ql::Kind::KeywordOnly : ql::Kind::PositionalOrKeyword};
        p.default_ = value_object(o.value, Side::Method);
        p = ql::typed_by_default(p);
        p.annotation = option_hint(o);
        params.push_back(p);
    }
    // Further keywords go on to the scan (or are dropped) as they are.
    if (m.extra != Extra::Refused) params.push_back(ql::Param{"kwargs", ql::Kind::VarKeyword, nb::object(), nb::str("Any")});
    return params;
}

// -- docstrings ----------------------------------------------------------------

// What an option of the scan methods is, as their docstrings say it: its type
// and meaning, shared by every scan that has an option of that name.
struct OptionDoc {
    const char *name, *type, *meaning;
    const char *if_none = nullptr;  // what the default None means, where an option has it
};
inline const OptionDoc *option_doc(std::string_view name) {
    static constexpr const char *kDriftSide =
        "None ignores this side for a measure whose drift shows on the other.";
    static const OptionDoc docs[] = {
        {"thresholds", "dict", "The (lower, upper) threshold interval of each metric or measure, by name; one left "
                               "out keeps its own interval."},
        {"ignore_lower_threshold", "bool", "When true, a value below the lower threshold is no issue.", kDriftSide},
        {"ignore_upper_threshold", "bool", "When true, a value above the upper threshold is no issue.", kDriftSide},
        {"metric_filter", "list of str", "The names of the metrics to test; None tests every metric of the family."},
        {"drift_measures", "list of str", "The names of the drift measures to compute; None computes every one."},
        {"concept_drift_measures", "list of str",
         "The names of the concept-drift measures to compute; None computes every one."},
        {"features", "list of str", "The features to scan; None scans the features the scan covers by default."},
        {"issue_storage_limit", "int", "The most issues kept; further issues are dropped."},
        {"positive_outcome_label", "int or str", "The label of the positive outcome."},
        {"negative_outcome_label", "int or str", "The label of the negative outcome."},
        {"positive_outcome_class", "int or str", "The label of the positive outcome."},
        {"negative_outcome_class", "int or str", "The label of the negative outcome."},
        {"number_of_bins", "int", "The number of bins the values are grouped into."},
        {"leakage_threshold", "float", "The strength of association from which a feature counts as leaking."},
        {"continuous_continuous_measure", "str", "The association measure between two continuous features."},
        {"categorical_categorical_measure", "str", "The association measure between two categorical features."},
        {"categorical_continuous_measure", "str",
         "The association measure between a categorical and a continuous feature."},
        {"binary_continuous_measure", "str", "The association measure between a binary and a continuous feature."},
        {"minimum_segment_size", "int", "The fewest rows a segment of the search may have; None: the search's own."},
        {"find_most_granular", "bool", "When true, the search reports the most granular segments it finds."},
        {"encoders", "dict", "The encoders of the features for the segment search; None: the default ones."},
        {"rca_search_features", "list of str", "The features the segment search may split on; None: every one."},
        {"snapshot", "Snapshot", "The snapshot this one is compared with."},
        {"other", "Snapshot", "The snapshot this one is compared with."},
        {"margin_per_field", "dict", "The margin of each column, by name, where it differs from `margin`."},
        {"threshold_lookup", "dict", "The (lower, upper) bounds of each profile's sub-values: profile name -> "
                                     "sub-value name -> bounds; None tests the default ones."},
    };
    for (const OptionDoc &d : docs)
        if (name == d.name) return &d;
    return nullptr;
}

// The type hint of an option: the type its docstring names (None added when
// None is its default), else the type of its default; null (any value) when
// neither says.
inline nb::object option_hint(const Option &o) {
    static const std::pair<const char *, const char *> hints[] = {
        {"dict", "dict[str, Any]"}, {"list of str", "list[str]"}, {"int or str", "int | str"},
        {"bool", "bool"},           {"int", "int"},              {"float", "float"},
        {"str", "str"},             {"Snapshot", "Snapshot"}};
    // Options whose docstring names no type: what the expectation scan is handed.
    static const std::pair<const char *, const char *> undocumented[] = {
        {"suite_name", "str"},
        {"json_suite", "list[dict[str, Any]]"},
        // the data-change and fingerprint comparisons: a profile column, what pandas groups by, metric names
        {"group_by", "str"},
        {"grouping", "str | list[Any] | numpy.ndarray | Callable[..., Any]"},
        {"metrics", "list[str]"},
        // the data-issue search: ordered column pairs, id columns and the features each check covers
        {"orderings", "list[tuple[str, str]]"},
        {"filter_ids", "list[str]"},
        {"identical_feature_filter", "list[str]"},
        {"missing_category_feature_filter", "list[str]"},
        {"unknown_category_feature_filter", "list[str]"},
        {"range_feature_filter", "list[str]"},
        {"duplicate_features_subset", "list[str]"},
        // the optional expectation library's own objects
        {"validator", "Any"}, {"context", "Any"}, {"results", "Any"}};
    const OptionDoc *doc = option_doc(o.name);
    std::string hint;
    if (doc)
        for (auto &[type, text] : hints)
            if (std::string_view(doc->type) == type) hint = text;
    for (auto &[name, text] : undocumented)
        if (hint.empty() && std::string_view(o.name) == name) hint = text;
    if (hint == "Any") return nb::str("Any");
    if (hint.empty())
        hint = o.value.kind == Value::Flag      ? "bool"
               : o.value.kind == Value::Integer || o.value.kind == Value::IssueLimit ? "int"
               : o.value.kind == Value::Real    ? "float"
               : o.value.kind == Value::Text    ? "str"
                                                : "";
    if (hint.empty()) return nb::object();
    if (o.value.kind == Value::Null) hint += " | None";
    return nb::str(hint.c_str());
}

// One parameter of a docstring's Parameters section: name, type and default
// (as the signature shows it), then its meaning where the table has one.
inline std::string option_entry(const Option &o, Side side) {
    std::string out;
    const OptionDoc *doc = option_doc(o.name);
    out += o.name;
    std::string type = doc ? doc->type : "";
    nb::object value = value_object(o.value, side);
    std::string fallback = o.value.kind == Value::Flag      ? "bool"
                           : o.value.kind == Value::Integer ? "int"
                           : o.value.kind == Value::Real    ? "float"
                           : o.value.kind == Value::Text    ? "str"
                                                            : "";
    if (type.empty()) type = fallback;
    std::string head = type;
    if (value.is_valid()) head += (head.empty() ? "" : ", ") + std::string("default=") +
                                  nb::cast<std::string>(nb::repr(value));
    if (!head.empty()) out += " : " + head;
    out += "\n";
    if (doc) out += std::string("    ") + doc->meaning +
                    (doc->if_none && o.value.kind == Value::Null ? std::string(" ") + doc->if_none : "") + "\n";
    return out;
}

// The docstring of a Snapshot scan method: the summary, each parameter with
// its default (the method's own, as the signature shows it) and meaning, and
// the result.
// `frames`: the method returns the scan's three frames.
// The sentence on the configuration section stands in the extended summary,
// before the sections, where a numpydoc reader takes it for text rather than
// for a parameter or a result.
inline std::string configured_from(const char *section) {
    return std::string("Arguments left out are taken from the configuration section \"") + section +
           "\" when it holds them.";
}

// The summary and the note, as the docstrings of a scan's methods begin.
inline std::string summary_of(const char *description, const char *note) {
    std::string out = description ? description : "";
    while (!out.empty() && out.back() == ' ') out.pop_back();
    if (note) out += std::string(out.empty() ? "" : "\n\n") + note;
    return out;
}

inline std::string method_doc(const MethodDecl &m, bool frames) {
    std::string out = summary_of(m.description, m.note) + "\n\n" + configured_from(m.name);
    if (!m.options.empty()) {
        out += "\n\nParameters\n----------\n";
        for (const Option &o : m.options) out += option_entry(o, Side::Method);
        if (m.extra == Extra::Passed) out += "**kwargs\n    Further keywords, passed on to the scan.\n";
        if (m.extra == Extra::Ignored) out += "**kwargs\n    Further keywords, accepted and not used.\n";
    }
    if (frames)
        out += std::string(m.options.empty() ? "\n\n" : "\n") +
               "Returns\n-------\ntuple of pandas.DataFrame\n    The segments, the issues and the aggregate issues "
               "found.\n";
    while (!out.empty() && out.back() == '\n') out.pop_back();
    if (m.notes) out += std::string("\n\nNotes\n-----\n") + m.notes;
    return out;
}

// -- the scan class ------------------------------------------------------------

// The docstring of a scan class: its own where the declaration has one, else
// its description and the Snapshot method that runs it.
inline std::string class_doc(const ScanDecl &d) {
    if (d.doc) return d.doc;
    return std::string(d.description) + "\n\nA scan class is not instantiated: `scan` runs it on a snapshot and "
           "stores the run, as `Snapshot." + d.method + "` does.";
}

// The docstring of a scan's `execute`: the scan's own defaults, keyword-only,
// filled from the configuration section SCAN_NAME.
inline std::string execute_doc(const ScanDecl &d) {
    std::string out = "Run the scan on `snapshot` and return its findings; nothing is stored (`scan` stores the "
                      "run).\n\n";
    out += summary_of(d.description, d.note) + "\n\n" + configured_from(d.name);
    out += "\n\nParameters\n----------\nsnapshot : Snapshot\n    The snapshot to scan.\n";
    for (const Option &o : d.options) out += option_entry(o, Side::Scan);
    if (d.catch_all) out += std::string("**") + d.catch_all + "\n    " + d.extra_doc + "\n";
    out += "\nReturns\n-------\nScanResult\n    The segments, the issues and the aggregate issues found.";
    return out;
}

// The keywords of an `execute` call that the scan does not declare (the snapshot aside).
inline nb::kwargs undeclared(const ScanDecl &d, const nb::dict &kw) {
    nb::kwargs out;
    for (auto [k, v] : kw) {
        bool own = k.equal(nb::str("snapshot"));
        for (const Option &o : d.options) own = own || k.equal(nb::str(o.name));
        if (!own) out[k] = v;
    }
    return out;
}

// The registry and the scan class are found by the names the declaration
// holds (a declaration is plain data, shared by every scan), so these two
// look their module up on each use.
inline nb::object registry(const ScanDecl &d) { return ql::imp(d.registry.module).attr(d.registry.name); }

inline nb::object reported_value(const ScanDecl &d, const Reported &r) {
    switch (r.value.kind) {
    case Value::Unset: {
        const Option &o = option(d, r.option ? r.option : r.key);
        if (o.class_attr) return ql::imp(module_of(d).c_str()).attr(d.cls).attr(o.class_attr);
        return value_object(o.value, Side::Scan);
    }
    case Value::Intervals:
    case Value::WholeIntervals: {
        nb::object interval =
            r.value.kind == Value::Intervals
                ? nb::make_tuple(d.interval.lower, d.interval.upper)
                : nb::make_tuple((long long)d.interval.lower, (long long)d.interval.upper);
        nb::dict out;
        for (nb::handle f : registry(d)) out[f.attr("__name__")] = interval;
        return out;
    }
    case Value::Names: {
        nb::list out;
        for (nb::handle f : registry(d)) out.append(f.attr("__name__"));
        return out;
    }
    default: return value_object(r.value, Side::Scan);
    }
}

// get_scan_parameters: a new map on every call.
inline nb::dict scan_parameters(const ScanDecl &d) {
    nb::dict out;
    for (const Reported &r : d.parameters) out[r.key] = reported_value(d, r);
    return out;
}

// Refuses a dataset that is not held by pandas, naming `scan` and the
// dataset's back end; a missing dataset is left to the scan's own check.
inline void refuse_other_backends(nb::handle dataset, const char *scan) {
    if (dataset.is_none()) return;
    nb::object backend = dataset.attr("data_backend");
    if (backend.is(ql::imp("quor_lumbrel.core.datasets.backend").attr("DataBackend").attr("PANDAS"))) return;
    std::string text = std::string(scan) + " not implemented for " + ql::text(backend) + " backend.";
    PyErr_SetString(PyExc_NotImplementedError, text.c_str());
    throw nb::python_error();
}

// The body of `execute`: the class it was called on and every argument by name.
using Body = std::function<nb::object(nb::handle cls, nb::dict &kw)>;
using Members = std::vector<std::pair<const char *, nb::object>>;

// Builds the scan class: SCAN_NAME, its docstring and default attributes, the
// logger, `execute` (keyword-only options filled from the configuration
// section SCAN_NAME), the four descriptive class operations, then
// `class_ops` and the static `statics`, in that order.
inline nb::object build_scan(nb::module_ &m, const ScanDecl &d, Body execute, Members statics = {},
                             nb::handle base_cls = nb::handle(), Members class_ops = {}) {
    nb::object classmethod = ql::builtin("classmethod"), staticmethod = ql::builtin("staticmethod");
    const std::string mod = module_of(d), q = std::string(d.cls) + ".";
    nb::object base = base_cls.is_valid()
                          ? nb::borrow(base_cls)
                          : ql::imp("quor_lumbrel.core.snapshots.snapshot_scans.abstract_scan").attr("AbstractSnapshotScan");
    ql::Class c(d.cls, m);
    c.base(base);
    c.attr("SCAN_NAME", nb::str(d.name));
    c.attr("__doc__", nb::str(class_doc(d).c_str()));
    for (const Option &o : d.options)
        if (o.class_attr) c.attr(o.class_attr, value_object(o.value, Side::Scan));
    c.attr("log", ql::imp("logging").attr("getLogger")(d.name));

    std::vector<ql::Param> params{ql::Param{"cls"},
                                  ql::Param{"snapshot", ql::Kind::KeywordOnly, nb::object(),
                                            nb::str("quor_lumbrel.core.snapshots.snapshots.Snapshot")}};
    for (const Option &o : d.options)
    {
        ql::Param p = ql::typed_by_default(ql::Param{o.name, ql::Kind::KeywordOnly, value_object(o.value, Side::Scan)});
        p.annotation = option_hint(o);
        params.push_back(p);
    }
    // Without a catch-all the binder refuses keywords the scan does not name.
    if (d.catch_all) params.push_back(ql::Param{d.catch_all, ql::Kind::VarKeyword, nb::object(), nb::str("Any")});
    // The configuration wrapper hands every argument, the class included, by keyword.
    const std::string exec_doc = execute_doc(d);
    const ScanDecl *declared = &d;
    nb::object exec_fn = ql::bound_function("execute", q + "execute", mod, params, [execute, declared](const ql::Bound &a) {
        nb::dict all = a.dict(1);
        if (declared->pandas_only) refuse_other_backends(nb::getattr(all["snapshot"], "dataset", nb::none()), declared->method);
        return execute(a[0], all);
    }, exec_doc.c_str(),
       nb::str("quor_lumbrel.core.snapshots.snapshot_scans.scan_results.ScanResult"));
    c.attr("execute", classmethod(ql::imp("quor_lumbrel.core.config").attr("use_config_section_for_missing_args")(d.name)(exec_fn)));
    const ScanDecl *decl = &d;
    c.attr("get_scan_type", classmethod(ql::function("get_scan_type", q + "get_scan_type", mod, [decl](nb::handle) {
        return declaration_refs.SnapshotScanType().attr(decl->type);
    }, nb::arg("cls"), ql::hints({{"return", nb::borrow(declaration_refs.SnapshotScanType())}}))));
    c.attr("get_scan_name", classmethod(ql::function("get_scan_name", q + "get_scan_name", mod,
                                                     [](nb::handle cls) { return cls.attr("SCAN_NAME"); }, nb::arg("cls"),
                                                     ql::hints({{"return", ql::builtin("str")}}))));
    c.attr("get_description", classmethod(ql::function("get_description", q + "get_description", mod,
                                                       [decl](nb::handle) { return nb::str(decl->description); },
                                                       nb::arg("cls"), ql::hints({{"return", ql::builtin("str")}}))));
    c.attr("get_scan_parameters", classmethod(ql::function("get_scan_parameters", q + "get_scan_parameters", mod,
                                                           [decl](nb::handle) { return scan_parameters(*decl); },
                                                           nb::arg("cls"), ql::hints({{"return", nb::str("dict[str, Any]")}}))));
    for (auto &[k, v] : class_ops) c.attr(k, v);
    for (auto &[k, v] : statics) c.attr(k, staticmethod(v));
    nb::object cls = c.build();
    m.attr(d.cls) = cls;
    return cls;
}

}  // namespace quor::scans
