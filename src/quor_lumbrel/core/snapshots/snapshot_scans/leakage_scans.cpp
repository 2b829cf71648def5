// quor_lumbrel.core.snapshots.snapshot_scans.leakage_scans: features whose
// association with the target (or the protected attribute) gives it away.
#include "ql/checked.h"
#include "ql/module.h"
#include "ql/state.h"
#include "declarations.h"
#include "quality_scan.h"
#include "quor_lumbrel/core/measures/pairs.h"

namespace {
namespace nb = nanobind;
using namespace quor::scans;

// The one spelling of the module's dotted path that the state, the logger and the functions built
// for the classes below share, so log records and the `kMod` argument of each `ql::function` name
// the same module.
constexpr const char *kMod = "quor_lumbrel.core.snapshots.snapshot_scans.leakage_scans";

// The last two entries name functions that are registered on this module at the end. `run` calls
// them through these entries with keyword arguments, so their registered parameter names matter
// inside this code as well as to Python callers.
struct State {
    ql::Ref pd{"pd", "pandas"};
    // `left_out` has no class at hand to take a logger from, so it uses this one; `run` logs
    // through `cls.log` instead.
    ql::Ref log{"log", [] { return ql::imp("logging").attr("getLogger")(kMod); }};
    ql::Ref BiasDataset{"BiasDataset", "quor_lumbrel.core.datasets", "BiasDataset"};
    ql::Ref CORRELATION_MEASURES{"CORRELATION_MEASURES", "quor_lumbrel.core.measures", "CORRELATION_MEASURES"};
    ql::Ref measures{"measures", "quor_lumbrel.core.measures"};
    ql::Ref calculate_feature_target_correlation_measures{"calculate_feature_target_correlation_measures"};
    ql::Ref calculate_feature_protected_correlation_measures{"calculate_feature_protected_correlation_measures"};
};
ql::ModuleState<State> S(kMod);

// True for exactly two categories: a column with one category is not binary, nor is one with
// three. It serves feature, target and protected attribute names alike.
bool binary(nb::handle ds, nb::handle name) {
    return nb::len(ds.attr("get_feature_categories")(nb::arg("name") = name)) == 2;
}

// The measure of the pairs with both values (finite ones for Pearson's
// arithmetic): a row with a gap on either side says nothing of the relation.
nb::object measured(nb::handle f, nb::handle x, nb::handle y) {
    // The last argument says whether `f` is the registry's Pearson measure, which is what turns on
    // the restriction to finite values.
    nb::object m = ql_measures::measure_pairs(f, x, y, ql_measures::pearson_measure(f, S.measures()));
    // Whatever sequence the measure returns is rebuilt as a plain two-element tuple, because
    // `test_correlation_measures` later reads it by position: 0 is the measure name, 1 the value.
    // A result of another length stops here with a ValueError instead of failing there.
    nb::list parts = ql::to_list(m);
    if (nb::len(parts) != 2) throw nb::value_error("a correlation measure must return a (name, value) pair");
    return nb::make_tuple(parts[0], parts[1]);
}

// A two-valued column of text (or another non-numeric kind) handed to the
// binary/continuous measure as 0/1 in the order of its sorted categories, since
// that measure correlates numbers; missing values stay missing. Numeric and
// boolean columns are passed as they are.
nb::object as_binary_numbers(nb::handle values) {
    // Traced for text values ["no", "yes", None, "no"]: the categories are no and yes, the codes
    // 0, 1, -1, 0, and the result 0.0, 1.0, NaN, 0.0. Which category becomes 1 decides only the
    // sign of a correlation, and the leakage test compares absolute values.
    nb::handle pd = S.pd();
    nb::object types = pd.attr("api").attr("types");
    if (ql::truth(types.attr("is_numeric_dtype")(values)) || ql::truth(types.attr("is_bool_dtype")(values)))
        return nb::borrow(values);
    // `Categorical` drops the row labels, so the original index is put back; otherwise the codes
    // would be labelled 0..n-1 and no longer match the other column's labels.
    nb::object codes = pd.attr("Series")(pd.attr("Categorical")(values).attr("codes"), nb::arg("index") = values.attr("index"));
    // pandas codes a missing value as -1. `where` keeps the codes from 0 up and makes the rest
    // NaN, which needs a floating type, hence the conversion first. Without this step a gap would
    // count as a third number, -1.
    return codes.attr("astype")("float64").attr("where")(codes.attr("__ge__")(0));
}

// Only the first column is converted, so callers must put the two-valued side first and the
// continuous one second.
nb::object measured_binary(nb::handle f, nb::handle binary_values, nb::handle y) {
    return measured(f, as_binary_numbers(binary_values), y);
}

// The four measure functions by the kind of pair they fit. They are taken by position, so the
// order here must match the one `validate_correlation_measures` returns; a swapped pair would go
// unnoticed, as only the count is checked.
struct Four {
    nb::object cont_cont, cat_cat, cat_cont, binary_cont;
    explicit Four(nb::handle measures) {
        nb::list m = ql::to_list(measures);
        if (nb::len(m) != 4) {
            std::string msg = "expected 4 values to unpack, got " + std::to_string(nb::len(m));
            throw nb::value_error(msg.c_str());
        }
        cont_cont = m[0], cat_cat = m[1], cat_cont = m[2], binary_cont = m[3];
    }
};

// Dates and durations read as one category per day tie to anything, so no
// correlation of them is measured; each is said once.
bool left_out(nb::handle name, nb::handle values, const char *with) {
    // Null means the values are neither dates nor durations and the feature can be measured.
    // Otherwise it is the word for their kind, which the message below puts in the plural with the
    // "s" after its last %s.
    const char *times = ql::time_values(values);
    if (times)
        S.log().attr("warning")("correlation of feature %r with the %s not computed: its values are %ss", name,
                                nb::str(with), nb::str(times));
    return times != nullptr;
}

// Walks the features in the dataset's order and picks for each the measure that fits its kind and
// the target's. The result keeps that order, which later decides which issues survive the storage
// limit. Features left out have no entry at all, so they are not counted as tested either.
nb::object calculate_feature_target_correlation_measures(nb::handle snapshot, nb::handle measures,
                                                         bool is_target_binary) {
    Four f(measures);
    nb::object ds = snapshot.attr("dataset");
    nb::object categorical = ds.attr("categorical_features");
    bool target_cat = ql::truth(ds.attr("target_categorical"));
    nb::object target = ds.attr("target_training");
    nb::dict out;
    for (nb::handle name : ds.attr("feature_names")) {
        bool cat = ql::contains(categorical, name);
        // Only a mixed pair can be two-valued, and it is the categorical side that must have two
        // values: the feature when the target is continuous, the target when the feature is
        // continuous. The categories of a feature are therefore looked up only for a continuous
        // target.
        bool two_valued = cat ? !target_cat && binary(ds, name) : target_cat && is_target_binary;
        nb::object m;
        // With a continuous target, a feature of 2 categories takes `binary_cont` and one of 5
        // takes `cat_cont`. With a categorical target, a continuous feature takes `binary_cont` if
        // the target is binary, else `cat_cont`. Like pairs take `cat_cat` or `cont_cont`.
        if (cat) m = target_cat ? f.cat_cat : (two_valued ? f.binary_cont : f.cat_cont);
        else m = target_cat ? (two_valued ? f.binary_cont : f.cat_cont) : f.cont_cont;
        nb::object values = ds.attr("feature_training")(name);
        if (left_out(name, values, "target")) continue;
        // A categorical feature is passed before the target and a continuous one after it. In a
        // mixed pair the categorical side is thus the first argument, the place where
        // `measured_binary` converts text to 0/1.
        if (two_valued)  // the two-valued side comes first
            out[name] = cat ? measured_binary(m, values, target) : measured_binary(m, target, values);
        else
            out[name] = cat ? measured(m, values, target) : measured(m, target, values);
    }
    return out;
}

// The protected attribute is treated as categorical throughout, so `cont_cont` has no use here,
// though all four measures must still be given.
nb::object calculate_feature_protected_correlation_measures(nb::handle snapshot, nb::handle measures) {
    Four f(measures);
    nb::object ds = snapshot.attr("dataset");
    // `run` makes the same check, but this function is also registered on the module and can be
    // called without it.
    if (!nb::isinstance(ds, S.BiasDataset())) throw nb::type_error("The snapshot dataset has no demographic data.");
    nb::object protected_name = ds.attr("protected_name");
    // Asked once before the loop, since the answer is the same for each feature.
    bool protected_binary = binary(ds, protected_name);
    nb::object categorical = ds.attr("categorical_features");
    nb::object protected_values = ds.attr("protected_training");
    nb::dict out;
    for (nb::handle name : ds.attr("feature_names")) {
        bool cat_feature = ql::truth(ds.attr("is_categorical_feature")(name));
        bool two_valued = !cat_feature && protected_binary;
        // For a continuous feature, a protected attribute with 2 groups gives `binary_cont` and
        // one with 3 gives `cat_cont`. A categorical feature takes `cat_cat` however many groups
        // there are.
        nb::object m = cat_feature ? f.cat_cat : two_valued ? f.binary_cont : f.cat_cont;
        nb::object values = ds.attr("feature_training")(name);
        if (left_out(name, values, "protected attribute")) continue;
        bool cat = ql::contains(categorical, name);
        // The protected values lead unless the feature is categorical, so for a two-valued pair
        // they land where `measured_binary` converts them. The handles own nothing; `values` and
        // `protected_values` keep the columns alive through the call.
        nb::handle first = cat ? nb::handle(values) : nb::handle(protected_values);
        nb::handle second = cat ? nb::handle(protected_values) : nb::handle(values);
        out[name] = two_valued ? measured_binary(m, first, second) : measured(m, first, second);
    }
    return out;
}

// The unnamed first parameter is the class, passed by the classmethod wrapper. Names and functions
// go into two parallel lists, so the position of a name is also that of its function.
nb::object validate_correlation_measures(nb::handle, nb::handle cc, nb::handle kk, nb::handle kc, nb::handle bc) {
    nb::list names, fns;
    for (nb::handle f : S.CORRELATION_MEASURES()) {
        names.append(f.attr("__name__"));
        fns.append(f);
    }
    nb::list out;
    // The order of these entries is the order of the returned tuple, which `Four` and the `slots`
    // of `run` both rely on.
    std::pair<nb::handle, const char *> slots[] = {
        {cc, "Unable to find continuous/continuous correlation measure "},
        {kk, "Unable to find categorical/categorical correlation measure "},
        {kc, "Unable to find categorical/continuous correlation measure "},
        {bc, "Unable to find binary/continuous correlation measure "}};
    for (auto &[value, text] : slots) {
        // The first name that is not registered ends the lookup, and the text tells which of the
        // four options it came from.
        if (!ql::contains(names, value)) {
            std::string msg = std::string(text) + "\"" + nb::str(value).c_str() + "\"";
            throw nb::value_error(msg.c_str());
        }
        out.append(fns[ql::to_long(names.attr("index")(value))]);
    }
    return nb::tuple(out);
}

// Each calculated pair is counted in the aggregate of its measure, and a value beyond the
// threshold also becomes an issue. Aggregates are made when a measure first appears, so a measure
// that fitted no feature has none in the result.
nb::object test_correlation_measures(nb::handle cls, nb::handle calculated, nb::handle measures,
                                     nb::handle leakage_threshold, nb::handle issue_storage_limit) {
    nb::object segment = segment_all(nb::set());
    nb::object builder = scan_refs.issues().attr("IssueBuilder")();
    nb::dict aggregates;
    nb::list issues;
    // The prefix comes from the subclass, for example "target_leakage" giving
    // "target_leakage_issue". Issues and aggregates share this name.
    nb::object issue_name = nb::str(cls.attr("get_issue_name")()) + nb::str("_issue");
    double limit = ql::to_double(leakage_threshold);
    for (auto [feature, pair] : ql::checked<nb::dict>(calculated, "calculated")) {
        nb::object name = pair[0], value = pair[1];
        // `measures` is looked up by the name the measure returned with its value, so that name
        // must be one of its keys. The interval starts at 0 because it bounds the absolute value.
        if (!ql::contains(aggregates, name))
            aggregates[name] = scan_refs.issues().attr("IssueAggregate")(
                nb::arg("name") = issue_name, nb::arg("threshold") = nb::make_tuple(0, leakage_threshold),
                nb::arg("measure") = measures[name]);
        nb::object agg = aggregates[name];
        // The bound itself passes: with a threshold of 0.8, a value of -0.85 is an issue while 0.8
        // and -0.8 are only counted as tested. The sign is dropped for the comparison alone; the
        // issue stores the value as measured.
        if (std::fabs(ql::to_double(value)) > limit) {
            // One builder serves all issues, so it is cleared first to keep fields of the previous
            // issue out of this one.
            builder.attr("reset")();
            builder.attr("add_issue_name")(issue_name);
            builder.attr("add_feature_name")(feature);
            builder.attr("add_segment")("all");
            builder.attr("add_upper_threshold")(leakage_threshold);
            builder.attr("add_measure")(measures[name], value);
            nb::object issue = builder.attr("build")();
            agg.attr("add_issue_found")(issue);
            issues.append(issue);
        } else {
            agg.attr("add_issue_tested")();
        }
    }
    // Cut only after the loop, so the aggregates have seen every issue. It works like
    // issues[0:limit] in Python: of 5 issues a limit of 2 keeps the first 2, a limit of 10 keeps
    // all, and -1 drops the last.
    nb::object kept = nb::steal(PySequence_GetSlice(issues.ptr(), 0, ql::to_long(issue_storage_limit)));
    // The slice call returns a new reference, which `kept` takes over, or null with the Python
    // error set, which is raised here.
    if (!kept.is_valid()) throw nb::python_error();
    return scan_result(segment, kept, ql::to_list(aggregates.attr("values")()));
}

// Resolves the configured names, measures, tests: the shared body of both scans.
nb::object run(nb::handle cls, nb::dict &kw, bool demographic) {
    // `kw` holds the scan's options by name. The steps that can differ by class, the name lookup
    // and the test, are called through `cls`, so a subclass's override takes effect.
    nb::object snapshot = kw["snapshot"];
    nb::object log = cls.attr("log");
    log.attr("info")("Starting scan execution.");
    nb::object ds = snapshot.attr("dataset");
    // Checked before the measure names are resolved, so a dataset of the wrong kind fails before
    // any other work is done.
    if (demographic && !nb::isinstance(ds, S.BiasDataset()))
        throw nb::type_error("No demographic data present in snapshot dataset.");
    // These strings serve as option names in `kw`, as keyword names of
    // `validate_correlation_measures` and, by position, as the keys to its four results, so names
    // and order must stay in step with that method.
    const char *slots[] = {"continuous_continuous_measure", "categorical_categorical_measure",
                           "categorical_continuous_measure", "binary_continuous_measure"};
    nb::kwargs names;
    for (const char *s : slots) names[s] = kw[s];
    nb::object four = cls.attr("validate_correlation_measures")(**names);
    nb::object calculated;
    if (!demographic) {
        // Passed on whatever the target's kind; the calculator heeds it only when the target is
        // categorical.
        bool target_binary = binary(ds, ds.attr("target_name"));
        log.attr("info")("Calculating feature/target correlations metrics for dataset.");
        calculated = S.calculate_feature_target_correlation_measures()(
            nb::arg("snapshot") = snapshot, nb::arg("measures") = four, nb::arg("is_target_binary") = target_binary);
        log.attr("info")(nb::str("Calculated feature/target correlations metrics for dataset ") + nb::str(calculated));
    } else {
        log.attr("info")("Calculating feature/protected feature correlations metricsfor dataset.");
        calculated = S.calculate_feature_protected_correlation_measures()(
            nb::arg("snapshot") = snapshot, nb::arg("measures") = four);
        log.attr("info")(nb::str("Calculated feature/protected feature correlations metricsfor dataset ") +
                         nb::str(calculated) + nb::str("."));
    }
    log.attr("info")("Completed scan execution.");
    // Maps each configured name to its function for the test step. If two options name the same
    // measure they share one entry, which loses nothing because both resolved to the same
    // function.
    nb::dict by_name;
    for (int i = 0; i < 4; ++i) by_name[kw[slots[i]]] = four[i];
    return cls.attr("test_correlation_measures")(
        nb::arg("calculated_measures") = calculated, nb::arg("measures") = by_name,
        nb::arg("leakage_threshold") = kw["leakage_threshold"], nb::arg("issue_storage_limit") = kw["issue_storage_limit"]);
}

}  // namespace

QL_MODULE("quor_lumbrel.core.snapshots.snapshot_scans.leakage_scans", m) {
    const nb::object snapshot_t = nb::str("quor_lumbrel.core.snapshots.snapshots.Snapshot");
    // the four measure functions, continuous/continuous, categorical/categorical, categorical/continuous and
    // binary/continuous
    const nb::object measures_t = nb::str("Sequence[Callable[..., Any]]");
    // feature -> (measure name, value)
    const nb::object measured_t = nb::str("dict[str, tuple[str, float]]");
    const nb::object str_t = ql::builtin("str");
    // `is_target_binary` can be passed by keyword only, as `run` does.
    ql::def(m, "calculate_feature_target_correlation_measures", &calculate_feature_target_correlation_measures,
            nb::arg("snapshot"), nb::arg("measures"), nb::kw_only(), nb::arg("is_target_binary"),
            ql::hints({{"snapshot", snapshot_t}, {"measures", measures_t}, {"return", measured_t}}),
            "The association of each feature of the snapshot's training rows with the target: feature -> (measure "
            "name, value), measured by the one of the four `measures` (continuous/continuous, "
            "categorical/categorical, categorical/continuous, binary/continuous) that fits the pair. "
            "`is_target_binary` says the target has two classes; date and duration features are logged and left "
            "out.");
    ql::def(m, "calculate_feature_protected_correlation_measures", &calculate_feature_protected_correlation_measures,
            nb::arg("snapshot"), nb::arg("measures"),
            ql::hints({{"snapshot", snapshot_t}, {"measures", measures_t}, {"return", measured_t}}),
            "The association of each feature of the snapshot's training rows with the protected attribute: feature "
            "-> (measure name, value), measured by the one of the four `measures` that fits the pair; date and "
            "duration features are logged and left out. Raises TypeError when the dataset is not a bias dataset.");
    // The two scans share their options; the base class's operations take the same defaults.
    const quor::scans::ScanDecl &target = quor::scans::kTargetLeakage;
    // Both scans' base class takes its defaults from the target leakage declaration, so changing a
    // default there changes these methods' signatures too.
    auto dflt = [&target](const char *name) { return quor::scans::default_of(target, name); };
    nb::object classmethod = ql::builtin("classmethod");
    // Built before the two concrete scans because the finished class is handed to `build_scan` as
    // their base.
    ql::Class base("AbstractSnapshotLeakageScan", m);
    base.doc("The template of the leakage scans: features whose association with the target (or the protected "
             "attribute) is strong enough to give it away. A subclass names its issues with `get_issue_name`.");
    base.base(ql::imp("quor_lumbrel.core.snapshots.snapshot_scans.abstract_scan").attr("AbstractSnapshotScan"));
    base.attr("validate_correlation_measures",
              classmethod(ql::function("validate_correlation_measures",
                                       "AbstractSnapshotLeakageScan.validate_correlation_measures", kMod,
                                       &validate_correlation_measures, nb::arg("cls"),
                                       nb::arg("continuous_continuous_measure") = dflt("continuous_continuous_measure"),
                                       nb::arg("categorical_categorical_measure") = dflt("categorical_categorical_measure"),
                                       nb::arg("categorical_continuous_measure") = dflt("categorical_continuous_measure"),
                                       nb::arg("binary_continuous_measure") = dflt("binary_continuous_measure"),
                                       ql::hints({{"continuous_continuous_measure", str_t},
                                                  {"categorical_categorical_measure", str_t},
                                                  {"categorical_continuous_measure", str_t},
                                                  {"binary_continuous_measure", str_t},
                                                  {"return", nb::str("tuple[Callable[..., Any], Callable[..., Any], "
                                                                     "Callable[..., Any], Callable[..., Any]]")}}),
                                       "The four correlation measure functions of these names, in this order, from "
                                       "the registered correlation measures. Raises ValueError for a name that is "
                                       "not registered.")));
    // Body of the abstract `get_issue_name`; it returns None, and the concrete classes below
    // replace it with a real name.
    auto nothing = [](nb::handle) { return nb::none(); };
    // `abstractmethod` has to be the inner wrapper and `classmethod` the outer one, as Python
    // requires for an abstract class method.
    base.attr("get_issue_name",
              classmethod(ql::imp("abc").attr("abstractmethod")(ql::function(
                  "get_issue_name", "AbstractSnapshotLeakageScan.get_issue_name", kMod, nothing, nb::arg("cls"),
                  ql::hints({{"return", str_t}}),
                  "The name of the scan's kind of leakage; its issues are named \"<name>_issue\"."))));
    base.attr("test_correlation_measures",
              classmethod(ql::function("test_correlation_measures",
                                       "AbstractSnapshotLeakageScan.test_correlation_measures", kMod,
                                       &test_correlation_measures, nb::arg("cls"), nb::arg("calculated_measures"),
                                       nb::arg("measures"), nb::arg("leakage_threshold") = dflt("leakage_threshold"),
                                       nb::arg("issue_storage_limit") = dflt("issue_storage_limit"),
                                       ql::hints({{"calculated_measures", measured_t},
                                                  {"measures", nb::str("Mapping[str, Callable[..., Any]]")},
                                                  {"leakage_threshold", ql::builtin("float")},
                                                  {"issue_storage_limit", ql::builtin("int")},
                                                  {"return", quor::scans::frames_hint()}}),
                                       "Test each feature's (measure name, value) of `calculated_measures`: an "
                                       "absolute value above `leakage_threshold` is a leakage issue of the feature. "
                                       "`measures` maps the measure names to their functions.\n\n"
                                       "Returns a `ScanResult` with the whole-data segment, the first "
                                       "`issue_storage_limit` issues and an aggregate issue per measure.")));
    nb::object abstract_leakage = base.build();
    m.attr("AbstractSnapshotLeakageScan") = abstract_leakage;
    // What sets the two scans apart: their declaration, the name of their issues, and whether they
    // measure against the protected attribute instead of the target.
    struct Kind {
        const quor::scans::ScanDecl *decl;
        const char *issue;
        bool demographic;
    };
    for (Kind k : {Kind{&quor::scans::kTargetLeakage, "target_leakage", false},
                   Kind{&quor::scans::kDemographicLeakage, "demographic_leakage", true}}) {
        // Copied out of `k` because the lambdas below outlive this pass of the loop; they capture
        // the string and the flag by value.
        std::string issue = k.issue;
        bool demo = k.demographic;
        std::string q = std::string(k.decl->cls) + ".get_issue_name";
        // Overrides the abstract method of the base with one that returns this scan's fixed name,
        // which `test_correlation_measures` then reads through `cls`.
        nb::object get_issue = classmethod(
            ql::function("get_issue_name", q, kMod, [issue](nb::handle) { return nb::str(issue.c_str()); },
                         nb::arg("cls")));
        // Both classes run the same body; the captured flag alone selects the target or the
        // protected attribute branch of `run`.
        quor::scans::build_scan(m, *k.decl, [demo](nb::handle c, nb::dict &kw) { return run(c, kw, demo); }, {},
                                abstract_leakage, {{"get_issue_name", get_issue}});
    }
}
