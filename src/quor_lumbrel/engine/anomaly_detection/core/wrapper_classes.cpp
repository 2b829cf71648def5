// quor_lumbrel.engine.anomaly_detection.core.wrapper_classes: the
// association-rule mining engine.
//
// A RuleEngine mines rules from one data frame: NiaPy's metaheuristic
// searches NiaARM's rule space, the fittest rules are thinned out, filtered,
// simplified and handed to the rule interpreter, which makes data-pattern
// tests of them. MultiFractionRuleEngine runs several engines on samples of
// the frame in worker processes and merges their rules.
//
// The libraries do the search; this module's own loops over rows (which rows
// a rule set matches) read column views natively.
#include "ql/checked.h"
#include "ql/classes.h"
#include "ql/columns.h"
#include "ql/convert.h"
#include "ql/module.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use; a test replaces one by
// setting the module attribute of its name.
struct State {
    // The entries with a single name are names this module publishes itself, through
    // publish_imports, ql::def or the class builders. Renaming or dropping one there breaks the
    // call here that uses it, and it does so at that call, not at import.
    ql::Ref Dataset{"Dataset"};
    ql::Ref Feature{"Feature"};
    ql::Ref NiaARM{"NiaARM"};
    ql::Ref OptimizationType{"OptimizationType"};
    ql::Ref ProcessPoolExecutor{"ProcessPoolExecutor"};
    ql::Ref Rule{"Rule"};
    ql::Ref RuleEngine{"RuleEngine"};
    ql::Ref RuleInterpreter{"RuleInterpreter"};
    ql::Ref Task{"Task"};
    ql::Ref _cramers_v{"_cramers_v"};
    ql::Ref _estimate_coverage{"_estimate_coverage"};
    ql::Ref _kruskal_wallis_test{"_kruskal_wallis_test"};
    ql::Ref _spearman_corr_matrix{"_spearman_corr_matrix"};
    ql::Ref algorithm_mapping{"algorithm_mapping"};
    ql::Ref clean_rules{"clean_rules"};
    ql::Ref consolidate_broader_rules{"consolidate_broader_rules"};
    ql::Ref deepcopy{"deepcopy"};
    ql::Ref filter_complete_coverage_attributes{"filter_complete_coverage_attributes"};
    ql::Ref inspect{"inspect"};
    ql::Ref logger{"logger"};
    ql::Ref multiprocessing{"multiprocessing", "multiprocessing"};
    ql::Ref np{"np"};
    // The trailing underscore is there because `operator` is a C++ keyword; the Python name stays
    // plain.
    ql::Ref operator_{"operator", "operator"};
    ql::Ref os{"os"};
    ql::Ref pandas{"pandas", "pandas"};
    ql::Ref partial{"partial"};
    ql::Ref pd{"pd"};
    ql::Ref prune_redundant_rules{"prune_redundant_rules"};
    ql::Ref simplify_rule{"simplify_rule"};
    ql::Ref time{"time", "time"};
    ql::Ref warnings{"warnings"};
};
ql::ModuleState<State> S("quor_lumbrel.engine.anomaly_detection.core.wrapper_classes");
}  // namespace


namespace {
namespace nb = nanobind;
size_t lenh(nb::handle h) { return nb::len(h); }
// Copies any iterable into a new set, which drops duplicates and the order. PySet_New returns null
// with a Python error set when the argument is not iterable or an item is unhashable, and that
// error is passed on.
nb::set to_set(nb::handle h) {
    PyObject *r = PySet_New(h.ptr());
    if (!r) throw nb::python_error();
    return nb::steal<nb::set>(r);
}

constexpr const char *kMod = "quor_lumbrel.engine.anomaly_detection.core.wrapper_classes";
constexpr const char *kTimeWarning = "Time threshold exceeded; returning empty.";

// Uses Python's own format(), so the specs are Python's: ".2%" turns 0.1234 into "12.34%".
std::string fmt(nb::handle x, const char *spec) { return nb::cast<std::string>(ql::builtin("format")(x, spec)); }
void info(nb::handle self, const std::string &t) { self.attr("logger").attr("info")(t); }
void warning(nb::handle self, const std::string &t) { self.attr("logger").attr("warning")(t); }

// Raises a given Python exception type: the error is set first, because python_error picks up the
// pending one when it is constructed.
[[noreturn]] void raise(PyObject *type, const std::string &t) {
    PyErr_SetString(type, t.c_str());
    throw nb::python_error();
}

// The result of a run that its time guard stops before mining. Under a warnings filter that turns
// warnings into errors, PyErr_WarnEx returns -1 and the caller gets the exception instead of the
// list. The empty list is also a signal: run_single recognises it and counts the run as one
// without rules.
nb::list empty_with_warning() {
    if (PyErr_WarnEx(PyExc_RuntimeWarning, kTimeWarning, 1) < 0) throw nb::python_error();
    return nb::list();
}

// The algorithms an engine can be asked for by name. publish_imports reads each one from
// niapy.algorithms.basic, so a name that library lacks fails the import of this module, and
// generate_expectations refuses an `algorithm_name` that is not listed here.
const char *const kAlgorithms[] = {
    "ArtificialBeeColonyAlgorithm", "BatAlgorithm", "BeesAlgorithm", "BacterialForagingOptimization",
    "CamelAlgorithm", "CoralReefsOptimization", "CuckooSearch", "CatSwarmOptimization", "DifferentialEvolution",
    "MultiStrategyDifferentialEvolution", "DynNpDifferentialEvolution", "AgingNpDifferentialEvolution",
    "DynNpMultiStrategyDifferentialEvolution", "EvolutionStrategy1p1", "EvolutionStrategyMp1",
    "EvolutionStrategyMpL", "EvolutionStrategyML", "FireflyAlgorithm", "ForestOptimizationAlgorithm",
    "FlowerPollinationAlgorithm", "FishSchoolSearch", "FireworksAlgorithm", "EnhancedFireworksAlgorithm",
    "DynamicFireworksAlgorithm", "DynamicFireworksAlgorithmGauss", "BareBonesFireworksAlgorithm",
    "GeneticAlgorithm", "GravitationalSearchAlgorithm", "GlowwormSwarmOptimization",
    "GlowwormSwarmOptimizationV1", "GlowwormSwarmOptimizationV2", "GlowwormSwarmOptimizationV3",
    "GreyWolfOptimizer", "HarrisHawksOptimization", "HarmonySearch", "HarmonySearchV1", "KrillHerd",
    "LionOptimizationAlgorithm", "MonarchButterflyOptimization", "MothFlameOptimizer", "MonkeyKingEvolutionV1",
    "MonkeyKingEvolutionV2", "MonkeyKingEvolutionV3", "ParticleSwarmAlgorithm", "ParticleSwarmOptimization",
    "CenterParticleSwarmOptimization", "ComprehensiveLearningParticleSwarmOptimizer",
    "OppositionVelocityClampingParticleSwarmOptimization", "MutatedCenterParticleSwarmOptimization",
    "MutatedCenterUnifiedParticleSwarmOptimization", "MutatedParticleSwarmOptimization", "SineCosineAlgorithm",
    "ClonalSelectionAlgorithm"};

nb::dict weights(std::initializer_list<std::pair<const char *, double>> items) {
    nb::dict d;
    for (auto &[k, v] : items) d[k] = v;
    return d;
}

// Text columns as pandas 3 makes them (the default "str" dtype) or as object cells.
bool is_text_dtype(nb::handle dtype) {
    // Decided by the printed name of the dtype, so an "object" column counts as text whatever its
    // cells hold.
    std::string s = ql::text(dtype);
    return s == "object" || s == "str";
}

// The values of any array-like as a vector of T, converted by NumPy.
template <typename T>
std::vector<T> read_as(nb::handle values, const char *dtype) {
    // NumPy converts first, so the dispatch below sees one known element type. The values are then
    // copied into the vector, which no longer depends on the Python array and can be read without
    // the interpreter lock. A value that NumPy cannot convert raises here.
    nb::object arr = S.np().attr("asarray")(values, nb::arg("dtype") = dtype);
    ql::Column c = ql::column(arr);
    std::vector<T> out(size_t(c.size()));
    ql::dispatch(c, [&](auto v) {
        for (Py_ssize_t i = 0; i < v.size(); ++i) out[size_t(i)] = T(v[i]);
    });
    return out;
}
std::vector<double> as_doubles(nb::handle values) { return read_as<double>(values, "float64"); }
std::vector<int64_t> as_codes(nb::handle values) { return read_as<int64_t>(values, "int64"); }

// ---- row coverage of a rule set ---------------------------------------------------------

// Rows of `frame` on which a feature's condition holds: a numerical feature's
// inclusive range, or a categorical feature's categories. Native over column
// views; columns the views cannot compare fall back to pandas and NumPy.
std::vector<uint8_t> feature_mask(nb::handle frame, nb::handle feature) {
    // The result has one byte per row, 1 where the condition holds. A missing cell gives 0 on both
    // native paths, so a rule does not count as holding on a row where one of its columns is
    // empty.
    nb::object col = frame[feature.attr("name")];
    bool categorical = ql::text(feature.attr("dtype")) == "cat";
    ql::Column c = ql::column(col);
    size_t n = size_t(c.size());
    std::vector<uint8_t> mask(n, 0);
    if (categorical && c.kind == ql::ColKind::Category) {
        nb::object cats = feature.attr("categories");
        // Each category of the column is compared with the feature's categories once, and the rows
        // then need a table lookup only. With column categories a, b, c and a feature allowing a
        // and c, `allowed` is 1, 0, 1, and the row codes 2, 1, -1 give the mask 1, 0, 0. The
        // comparison calls Python, so it has to finish before the interpreter lock is released.
        std::vector<uint8_t> allowed;
        for (nb::handle k : c.categories) allowed.push_back(ql::contains(cats, k) ? 1 : 0);
        nb::gil_scoped_release nogil;
        ql::dispatch(c, [&](auto codes) {
            for (Py_ssize_t i = 0; i < codes.size(); ++i) {
                // The code of a missing cell is -1; the range test keeps it from being used as an
                // index.
                long long k = (long long)codes[i];
                mask[size_t(i)] = k >= 0 && size_t(k) < allowed.size() && allowed[size_t(k)];
            }
        });
        return mask;
    }
    bool numeric = c.kind == ql::ColKind::Float || c.kind == ql::ColKind::Int || c.kind == ql::ColKind::UInt ||
                   c.kind == ql::ColKind::Bool;
    nb::object lo = feature.attr("min_val"), hi = feature.attr("max_val");
    if (!categorical && numeric && !lo.is_none() && !hi.is_none()) {
        // The bounds are turned into doubles while the interpreter lock is still held, as the loop
        // below runs without it and may not touch Python objects.
        double l = ql::to_double(lo), h = ql::to_double(hi);
        nb::gil_scoped_release nogil;
        ql::dispatch(c, [&](auto v) {
            for (Py_ssize_t i = 0; i < v.size(); ++i) {
                if (c.missing(i)) continue;
                double x = double(v[i]);
                mask[size_t(i)] = l <= x && x <= h;
            }
        });
        return mask;
    }
    // Reached by categorical features over columns not stored as pandas categories, such as plain
    // text, and by ranges the native loop cannot compare.
    nb::object m = categorical ? S.np().attr("isin")(col, feature.attr("categories"))
                               : (col.attr("__le__")(hi) & col.attr("__ge__")(lo)).attr("to_numpy")();
    return read_as<uint8_t>(m, "bool");
}

// The coverage of a rule set on `frame`: the sum of the rules' supports (the
// share of rows on which antecedent and consequent hold). Not the share of
// rows that some rule covers: pruning drops only a rule whose antecedent
// contains a kept rule's with the same consequent, so that share can never
// fall, while the sum falls by the support of every rule pruned.
double rule_support_sum(nb::handle frame, nb::handle rules) {
    // Each rule adds its own support, so the sum may exceed 1: over 4 rows, a rule holding on 2
    // and another on 1 give 0.5 + 0.25 = 0.75, and further rules keep adding to it. A frame
    // without rows returns 0 early, which also keeps the division below from dividing by zero.
    size_t n = size_t(lenh(frame));
    if (n == 0) return 0.0;
    double total = 0.0;
    for (nb::handle rule : rules) {
        // Starts with every row holding and is narrowed by the mask of each attribute of both
        // sides. Each mask has one entry per row of `frame`, which is why a shared length `n` can
        // be used.
        std::vector<uint8_t> holds(n, 1);
        for (const char *side : {"antecedent", "consequent"})
            for (nb::handle f : rule.attr(side)) {
                std::vector<uint8_t> m = feature_mask(frame, f);
                for (size_t i = 0; i < n; ++i) holds[i] &= m[i];
            }
        size_t k = 0;
        for (uint8_t v : holds) k += v;
        total += double(k) / double(n);
    }
    return total;
}

// ---- module functions ----------------------------------------------------------------------

nb::object problem_of(nb::handle ds, nb::handle metrics, bool logging) {
    // Describes the data set to NiaARM as a search problem. The problem object also collects the
    // rules found during the search, so the caller has to keep it to read them afterwards.
    return S.NiaARM()(nb::arg("dimension") = ds.attr("dimension"), nb::arg("features") = ds.attr("features"),
                       nb::arg("transactions") = ds.attr("transactions"), nb::arg("metrics") = metrics,
                       nb::arg("logging") = logging);
}

// The coverage estimate of a frame: the mean support of its single-item
// rules, one per item of the frame's NiaARM data set (each category of a
// categorical attribute, the whole range of a numerical one), each rule
// holding on the rows that carry its item. A share from 0 to 1: it falls
// when a frame keeps only attributes whose items each describe few rows
// (many categories, many missing values) and drops those that describe most
// rows, which is the loss the re-adding of feature reduction repairs. A frame
// without items gives the integer 0.
nb::object estimate_coverage(nb::handle df) {
    nb::object ds = S.Dataset()(df);
    nb::object tx = ds.attr("transactions");
    // Worked through for 4 rows: a text column a, a, b, missing gives the items a = 0.5 and b =
    // 0.25, and a numerical column without gaps gives 1.0. The estimate is 1.75 / 3, about 0.58.
    // The divisor is the number of items, not of columns, so a column with many categories weighs
    // more than a numerical one.
    const double n = double(lenh(tx));
    double total = 0.0;
    size_t items = 0;
    for (nb::handle f : ds.attr("features")) {
        nb::object col = tx[f.attr("name")];
        if (ql::text(f.attr("dtype")) == "cat" && !f.attr("categories").is_none()) {
            nb::object counts = col.attr("value_counts")();
            for (nb::handle c : f.attr("categories")) {
                // A category that is absent from the counts adds 0 but still counts as an item, so
                // it lowers the mean.
                total += n > 0 ? ql::to_double(counts.attr("get")(c, 0)) / n : 0.0;
                ++items;
            }
        } else {
            // A missing number satisfies neither comparison, so gaps lower the share of a
            // numerical attribute too.
            nb::object held = col.attr("__ge__")(f.attr("min_val")) & col.attr("__le__")(f.attr("max_val"));
            total += n > 0 ? ql::to_double(held.attr("sum")()) / n : 0.0;
            ++items;
        }
    }
    if (items == 0) return nb::int_(0);
    return nb::float_(total / double(items));
}

// Counts, for each feature, the rows on which it holds, and leaves out those that hold on all of
// them, since such an attribute tells no rows apart. The result holds deep copies, so changing it
// does not touch the rule it came from. It can be empty when two or more features all hold
// everywhere; simplify_rule deals with that case.
nb::list filter_complete_coverage_attributes(nb::handle feature_list, nb::handle dataset) {
    nb::object deepcopy = S.deepcopy.get();
    if (lenh(feature_list) <= 1) return ql::checked<nb::list>(deepcopy(ql::to_list(feature_list)), "value");
    nb::object transactions = dataset.attr("transactions");
    size_t n = lenh(transactions);
    nb::list out;
    for (nb::handle f : feature_list) {
        nb::object col = transactions[f.attr("name")];
        size_t covered;
        nb::object cats = f.attr("categories");
        // Membership is tested only when the categories are a list; otherwise the feature is
        // measured by its bounds.
        if (ql::text(f.attr("dtype")) == "cat" && nb::isinstance<nb::list>(cats)) {
            covered = ql::as_integer<size_t>(S.np().attr("sum")(S.np().attr("isin")(col, cats)));
        } else {
            nb::object x = S.pd().attr("Series")(col).attr("to_numpy")();
            nb::object m = x.attr("__ge__")(f.attr("min_val")) & x.attr("__le__")(f.attr("max_val"));
            covered = ql::as_integer<size_t>(S.np().attr("sum")(m));
        }
        // A missing number fails both bounds, so a range over a column with a gap stays in the
        // rule even when it spans every value that is present.
        if (covered != n) out.append(deepcopy(f));
    }
    return out;
}

// Filters the two sides separately and builds a new rule from the result, leaving the given one as
// it was. The constructor receives the data set's transactions, so support, confidence and the
// like belong to the shortened rule, while the fitness is carried over from the search. A side of
// one attribute comes back whole from the filter; only a side of two or more can come back empty.
nb::object simplify_rule(nb::handle dataset, nb::handle arule) {
    nb::object filter = S.filter_complete_coverage_attributes.get();
    nb::object ant = filter(nb::arg("feature_list") = arule.attr("antecedent"), nb::arg("dataset") = dataset);
    nb::object cons = filter(nb::arg("feature_list") = arule.attr("consequent"), nb::arg("dataset") = dataset);
    // A side whose every attribute holds on every row still needs one: an empty
    // side renders as a query that pandas rejects, and two empty sides leave
    // nothing to measure. Its first attribute, true on every row, keeps the meaning.
    nb::object deepcopy = S.deepcopy.get();
    if (lenh(ant) == 0 && lenh(arule.attr("antecedent")) > 0) {
        nb::list l;
        l.append(deepcopy(arule.attr("antecedent")[0]));
        ant = l;
    }
    if (lenh(cons) == 0 && lenh(arule.attr("consequent")) > 0) {
        nb::list l;
        l.append(deepcopy(arule.attr("consequent")[0]));
        cons = l;
    }
    return S.Rule()(nb::arg("antecedent") = ant, nb::arg("consequent") = cons,
                     nb::arg("fitness") = arule.attr("fitness"), nb::arg("transactions") = dataset.attr("transactions"));
}

// ---- RuleEngine: configuration ------------------------------------------------------------

void engine_init(nb::handle self, nb::object dataframe, nb::object algorithm_name, nb::object metrics,
                 nb::object metrics_mode, nb::object allow_exceptions, nb::object exception_support_threshold,
                 nb::object exception_conf_threshold, nb::object algorithm_params, nb::object min_support,
                 nb::object min_fitness, nb::object decimal_places, nb::object population_size, nb::object max_iters,
                 nb::object random_seed, nb::object estimated_time, nb::object optimizer) {
    // The miner reads column kinds from the dtypes and cells one by one; a
    // nullable column's gaps (pandas' NA) are read as NaN or None, the
    // missing values of a NumPy-stored column of the same values.
    nb::setattr(self, "dataframe", ql::numpy_missing_frame(dataframe, false));
    // Plain storage of the options. `min_support` and `min_fitness` are not used by the search:
    // generate_expectations passes them to the rule interpreter.
    nb::setattr(self, "algorithm_name", algorithm_name);
    nb::setattr(self, "min_support", min_support);
    nb::setattr(self, "min_fitness", min_fitness);
    nb::setattr(self, "decimal_places", decimal_places);
    nb::setattr(self, "random_seed", random_seed);
    nb::setattr(self, "population", population_size);
    nb::setattr(self, "max_iters", max_iters);
    nb::setattr(self, "estimated_time", estimated_time);
    nb::setattr(self, "optimizer", optimizer);
    nb::setattr(self, "logger", S.logger.get());
    nb::setattr(self, "allow_exceptions", allow_exceptions);
    nb::setattr(self, "exception_support_threshold", exception_support_threshold);
    nb::setattr(self, "exception_conf_threshold", exception_conf_threshold);
    nb::setattr(self, "exception_rules", nb::list());

    // The metric weights come from the first source that applies: a named preset, then the
    // caller's own dict, then built-in weights. A non-empty `metrics_mode` wins over `metrics`,
    // and the constructor's default mode is "custom", so a caller's own weights are read only when
    // the mode is given as None or empty.
    nb::dict chosen;
    if (!metrics_mode.is_none() && ql::truth(metrics_mode)) {
        nb::object presets = self.attr("METRIC_PRESETS");
        if (!ql::contains(presets, metrics_mode)) throw nb::value_error(("Unknown metrics_mode '" + ql::text(metrics_mode) + "'").c_str());
        // Copied, because the presets dict belongs to the class and is shared by its engines.
        chosen = ql::checked<nb::dict>(ql::builtin("dict")(presets[metrics_mode]), "dict()");
    } else if (nb::isinstance<nb::dict>(metrics) && lenh(metrics) > 0) {
        chosen = ql::checked<nb::dict>(ql::builtin("dict")(metrics), "dict()");
    } else {
        chosen = weights({{"support", 0.7}, {"comprehensibility", 0.15}, {"amplitude", 0.15}});
    }
    nb::object total = ql::builtin("sum")(chosen.attr("values")());
    // Weights are scaled to add up to 1, so callers may give them in any proportion: 2, 1 and 1
    // become 0.5, 0.25 and 0.25. A total of 0 or less is left alone, which avoids dividing by
    // zero.
    if (ql::compare(total, nb::int_(0), Py_GT)) {
        nb::dict normalised;
        for (auto [k, v] : chosen) normalised[k] = v / total;
        chosen = normalised;
    }
    nb::setattr(self, "metrics", chosen);

    // A non-empty dict replaces the defaults below as a whole; the two are not merged. The
    // defaults name parameters of several algorithms at once, which works because seeded_algorithm
    // passes on only those that the chosen class names.
    if (nb::isinstance<nb::dict>(algorithm_params) && lenh(algorithm_params) > 0) {
        nb::setattr(self, "algorithm_params", ql::checked<nb::dict>(ql::builtin("dict")(algorithm_params), "dict()"));
    } else {
        nb::dict p;
        p["population_size"] = population_size;
        p["differential_weight"] = 0.5;
        p["crossover_probability"] = 0.9;
        p["max_iters"] = max_iters;
        p["lam"] = population_size;
        p["mu"] = 30;
        p["k"] = 10;
        p["c_r"] = 0.85;
        p["c_a"] = 1.2;
        nb::setattr(self, "algorithm_params", p);
    }
    // The results stay None until a run of generate_expectations gets past its time guards. The
    // mapping dict has to exist from the start, since remap_categorical_columns clears and refills
    // this same object.
    nb::setattr(self, "rules", nb::none());
    nb::setattr(self, "expectations", nb::none());
    nb::setattr(self, "cat_col_mappings", nb::dict());
}

double predict_execution_time(nb::handle self, nb::handle params) {
    struct Term {
        const char *key, *attr;
        double coef;
    };
    static const Term terms[] = {{"num_samples", "n_samples_coefficient", 8.964049515011809e-06},
                                 {"mu", "population_size_coefficient", -0.006306010596848766},
                                 {"max_iters", "max_iters_coefficient", 0.0817230249541186},
                                 {"num_features", "num_features_coefficient", 0.20892530833716727},
                                 {"lam", "lam_coefficient", 0.005},
                                 {"k", "k_coefficient", 0.003},
                                 {"c_r", "c_r_coefficient", 0.002},
                                 {"c_a", "c_a_coefficient", 0.004}};
    double inputs[8];
    // A parameter missing from `params` counts as 0, so its term drops out.
    for (int i = 0; i < 8; ++i) inputs[i] = ql::to_double(params.attr("get")(terms[i].key, 0));
    // The coefficients are published as attributes on every call, so a value set on one of them
    // beforehand is overwritten. The sum below reads them back from the engine.
    for (const Term &t : terms) nb::setattr(self, t.attr, nb::float_(t.coef));
    nb::setattr(self, "intercept", nb::float_(-4.591155824247615));
    double t = 0.0;
    for (int i = 0; i < 8; ++i) {
        double term = ql::to_double(self.attr(terms[i].attr)) * inputs[i];
        t = i == 0 ? term : t + term;
    }
    t += ql::to_double(self.attr("intercept"));
    // Written as a comparison that NaN fails, so a NaN estimate also becomes 0.1.
    return t >= 0.1 ? t : 0.1;
}

// ---- categorical encoding ------------------------------------------------------------------

nb::object remap_categorical_columns(nb::handle self, nb::handle df) {
    // Works on a copy, so the caller's frame keeps its integers. For each recoded column the way
    // back from text to integer is recorded in `cat_col_mappings`, which remap_rules and
    // restored_dataset use after mining.
    nb::object out = df.attr("copy")();
    nb::object mappings = self.attr("cat_col_mappings");
    // Emptied in place, so that columns recoded in an earlier run do not leak into this one.
    mappings.attr("clear")();
    size_t rows = lenh(df);
    nb::list noted;
    for (nb::handle item : df.attr("items")()) {
        nb::object col = item[1];
        std::string dt = ql::text(col.attr("dtype"));
        // Matches these three dtype names only; int8, unsigned and pandas' nullable integer
        // columns stay numerical.
        if (dt != "int16" && dt != "int32" && dt != "int64") continue;
        size_t distinct = lenh(S.pd().attr("unique")(col));
        // Only a frame with an integer column and no rows gets here; it raises Python's error, as
        // the ratio below would in Python.
        if (rows == 0) raise(PyExc_ZeroDivisionError, "division by zero");
        // Fewer than one distinct value per thousand rows: with 10000 rows, 9 distinct values are
        // recoded and 10 are not. A frame of 1000 rows or fewer is never recoded, since even a
        // single value gives 1 / 1000, which is not below the limit.
        if (double(distinct) / double(rows) < 0.001) noted.append(item);
    }
    for (nb::handle item : noted) {
        nb::object name = item[0], col = item[1];
        nb::dict mapping;
        for (nb::handle v : S.pd().attr("unique")(col)) {
            nb::object value = ql::builtin("int")(v);
            // The key has to be the same text that the conversion to "string" below gives the
            // cell, such as "7" for 7, because the mined categories are looked up by it.
            mapping[ql::to_str(value)] = value;
        }
        mappings[name] = mapping;
        out[name] = out[name].attr("astype")("string");
    }
    return out;
}

void remap_rules(nb::handle self, nb::handle rules) {
    // Replaces the text categories of recoded columns with their integers on the rules' own
    // feature objects. It must run once per set of rules: on a second pass the categories are
    // already integers, the mapping has only text keys, and the lookup raises KeyError. Columns
    // that were not recoded are passed over.
    nb::object mappings = self.attr("cat_col_mappings");
    nb::object Feature = S.Feature.get();
    for (nb::handle rule : rules)
        for (const char *side : {"antecedent", "consequent"})
            for (nb::handle f : rule.attr(side)) {
                if (!nb::isinstance(f, Feature)) continue;
                if (ql::text(f.attr("dtype")) != "cat") continue;
                if (!ql::contains(mappings, f.attr("name"))) continue;
                nb::object mapping = mappings[f.attr("name")];
                nb::list cats;
                for (nb::handle c : f.attr("categories")) cats.append(mapping[c]);
                nb::setattr(f, "categories", cats);
            }
}

nb::list columns_where(nb::handle df, const std::function<bool(nb::handle)> &pred) {
    nb::list out;
    // Iterating over the dtypes gives pairs of column label and dtype: the predicate sees the
    // dtype and the list receives the label.
    for (nb::handle item : df.attr("dtypes").attr("items")())
        if (pred(item[1])) out.append(item[0]);
    return out;
}

// Changes `df` itself and returns that same frame, so a caller that needs the original has to pass
// a copy, as reduce_features does.
nb::object auto_categorize(nb::handle self, nb::handle df) {
    nb::list text_cols = columns_where(df, [](nb::handle d) { return is_text_dtype(d); });
    if (lenh(text_cols) > 0) df[text_cols] = df[text_cols].attr("astype")("category");
    nb::list two;
    nb::object numeric = df.attr("select_dtypes")(nb::arg("include") = nb::make_tuple(S.np().attr("number")));
    nb::object numeric_cols = numeric.attr("columns");
    for (nb::handle c : numeric_cols)
        if (ql::as_integer<size_t>(df[c].attr("nunique")(nb::arg("dropna") = false)) == 2) two.append(c);
    if (lenh(two) > 0) df[two] = df[two].attr("astype")("category");
    return nb::borrow(df);
}

// ---- feature reduction -----------------------------------------------------------------------


// Contingency tables of categorical columns over one fixed row sample: every
// pair is measured on the same rows (the sample's seed is the same for all),
// so each column is factorised once and a table is a native count. Levels
// follow the order and the rules of pandas' crosstab: sorted, rows missing
// on either side left out, and only levels seen beside a present partner.
struct CrossTables {
    nb::object sampled;  // the sampled rows
    std::map<std::string, std::vector<int64_t>> codes;
    nb::dict keys;       // column label -> key in `codes`

    // Factorises a column on first use and keeps the codes. The key is the label's repr, which
    // keeps the label 1 apart from the label "1". Missing cells get the code -1.
    const std::vector<int64_t> &of(nb::handle col) {
        std::string key = nb::cast<std::string>(nb::repr(col));
        auto it = codes.find(key);
        if (it != codes.end()) return it->second;
        nb::object f = S.pandas().attr("factorize")(sampled[col], nb::arg("sort") = true)[0];
        return codes[key] = as_codes(f);
    }

    // Counts pairs of levels in three steps: mark the levels that occur beside a present partner,
    // renumber those without gaps, then count. With codes 0, 0, 2, 1 against 1, 1, 0, -1, the last
    // row is left out, so level 1 of the first column gets no row; levels 0 and 2 become rows 0
    // and 1, and the table is [[0, 2], [1, 0]].
    nb::object table(nb::handle c1, nb::handle c2) {
        // Both references stay valid together because inserting into a std::map does not move its
        // other entries. A container that relocates its elements would leave `a` dangling when the
        // second column is added.
        const std::vector<int64_t> &a = of(c1), &b = of(c2);
        // The number of levels is the highest code plus one. A column that is missing throughout
        // has only -1 and gives 0, which leads to an empty table.
        int64_t la = 0, lb = 0;
        for (int64_t v : a) la = std::max(la, v + 1);
        for (int64_t v : b) lb = std::max(lb, v + 1);
        std::vector<int64_t> seen_a(size_t(la), 0), seen_b(size_t(lb), 0);
        for (size_t i = 0; i < a.size(); ++i)
            if (a[i] >= 0 && b[i] >= 0) seen_a[size_t(a[i])] = seen_b[size_t(b[i])] = 1;
        std::vector<int64_t> ra(size_t(la), -1), rb(size_t(lb), -1);
        int64_t r = 0, k = 0;
        for (int64_t i = 0; i < la; ++i)
            if (seen_a[size_t(i)]) ra[size_t(i)] = r++;
        for (int64_t i = 0; i < lb; ++i)
            if (seen_b[size_t(i)]) rb[size_t(i)] = k++;
        std::vector<int64_t> cells(size_t(r * k), 0);
        // Cells are stored row by row, `k` to a row. Any pair counted here was marked above, so
        // neither renumbered index can be -1.
        for (size_t i = 0; i < a.size(); ++i)
            if (a[i] >= 0 && b[i] >= 0) ++cells[size_t(ra[size_t(a[i])] * k + rb[size_t(b[i])])];
        return ql::to_numpy(std::move(cells)).attr("reshape")(r, k);
    }

    bool strong(nb::handle c1, nb::handle c2, double threshold) {
        nb::object cm = table(c1, c2);
        // The table is empty when no sampled row has both values. Such a pair counts as unrelated
        // and the statistic is not computed.
        if (ql::as_integer<size_t>(cm.attr("size")) == 0) return false;
        return ql::to_double(S._cramers_v()(cm)) >= threshold;
    }
};

// Columns sorted by score, highest first, ties in the given order; the first `n`.
nb::list top_by_score(const std::vector<std::pair<nb::object, long long>> &scores, size_t n) {
    // Sorts positions instead of the pairs, so the Python objects are not moved about.
    std::vector<size_t> order(scores.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t x, size_t y) { return scores[x].second > scores[y].second; });
    nb::list out;
    for (size_t i = 0; i < order.size() && i < n; ++i) out.append(scores[order[i]].first);
    return out;
}

// The numerical columns whose values differ between the groups of at least
// one categorical column (Kruskal-Wallis on a sample of the rows).
nb::set kruskal_related(nb::handle df_sampled, nb::handle numerical_to_keep, nb::list categorical_cols, long long rows,
                        long long sample_size, nb::handle rng, double kruskal_pvalue_threshold) {
    // Tries each numerical column against the categorical ones until one shows a difference. The
    // category codes are computed once per column and reused, while the rows are drawn afresh for
    // each pair from the one generator, so changing the order of the loops changes the samples and
    // possibly the result.
    size_t n_cat = lenh(categorical_cols);
    nb::set keep_from_cat;
    std::map<size_t, std::vector<int64_t>> cat_codes;
    // Capped at the number of rows, as a draw without replacement cannot return more rows than
    // there are.
    long long draw = std::min(rows, sample_size);
    for (nb::handle num_col : ql::to_list(numerical_to_keep)) {
        std::vector<double> vals = as_doubles(
            df_sampled[num_col].attr("to_numpy")(nb::arg("dtype") = "float64", nb::arg("na_value") = S.np().attr("nan")));
        for (size_t c = 0; c < n_cat; ++c) {
            auto it = cat_codes.find(c);
            if (it == cat_codes.end())
                it = cat_codes.emplace(c, as_codes(df_sampled[categorical_cols[c]].attr("astype")("category")
                                                      .attr("cat").attr("codes").attr("to_numpy")())).first;
            const std::vector<int64_t> &codes = it->second;
            std::vector<int64_t> idxs = as_codes(
                rng.attr("choice")(rows, nb::arg("size") = draw, nb::arg("replace") = false));
            std::map<int64_t, std::vector<double>> groups;
            // A row index applies to the codes and the values alike, since both come from the same
            // sampled frame. Rows with a missing category have the code -1 and form a group of
            // their own.
            for (int64_t i : idxs) groups[codes[size_t(i)]].push_back(vals[size_t(i)]);
            // The test compares groups, so a draw that falls into a single group says nothing and
            // is passed over.
            if (groups.size() < 2) continue;
            nb::list arrays;
            for (auto &[code, g] : groups) arrays.append(ql::to_numpy(std::move(g)));
            double p = ql::to_double(S._kruskal_wallis_test()(arrays)[1]);
            // A NaN p-value means that the test gave no answer and does not keep the column. One
            // related categorical column is enough, so the remaining ones are not tried.
            if (!std::isnan(p) && p < kruskal_pvalue_threshold) {
                keep_from_cat.add(num_col);
                break;
            }
        }
    }
    return keep_from_cat;
}

// Narrows the engine's frame to the kept features; when that loses more than
// a tenth of the rule coverage, the top-variance features are added back.
void keep_features(nb::handle self, nb::handle frame, nb::handle original_df, nb::handle features_to_keep) {
    if (lenh(features_to_keep) > 0) {
        nb::list keep = ql::to_list(features_to_keep);
        info(self, "Reduced features from " + std::to_string(lenh(original_df.attr("columns"))) + " to " +
                       std::to_string(lenh(keep)) + ".");
        // Both estimates use the categorised copy, so the difference comes from the dropped
        // columns and not from a change of column types.
        nb::object cov_before = S._estimate_coverage()(original_df);
        nb::object candidate = original_df[keep];
        nb::object cov_after = S._estimate_coverage()(candidate);
        nb::object drop = cov_before - cov_after;
        // The difference is in points of the share, not relative to it: from 0.62 to 0.50 is 0.12
        // and brings columns back, while from 0.20 to 0.12 is 0.08 and does not, although more of
        // it is lost in proportion.
        if (ql::to_double(drop) > 0.1) {
            warning(self, "Coverage dropped by " + fmt(drop, ".2%") + "; re-adding top variance features.");
            // Variances of the numerical columns only: the categorised copy holds
            // categorical columns, for which pandas has no variance.
            nb::object variances = original_df.attr("var")(nb::arg("numeric_only") = true)
                                       .attr("sort_values")(nb::arg("ascending") = false);
            size_t added = 0;
            for (nb::handle c : variances.attr("index")) {
                // At most five columns come back, in order of falling variance. Columns already
                // kept are skipped without using up one of the five.
                if (added == 5) break;
                if (ql::contains(keep, c)) continue;
                keep.append(c);
                ++added;
            }
        }
        // Taken from `frame`, so the kept columns have their original types; the categorised copy
        // served for measuring. The engine's frame is replaced for good, and a later run on this
        // engine starts from the narrowed one.
        nb::setattr(self, "dataframe", frame[keep]);
    } else {
        info(self, "No features met reduction criteria; restoring original.");
        nb::setattr(self, "dataframe", original_df);
    }
}

void reduce_features(nb::handle self, double spearman_corr_threshold, double kruskal_pvalue_threshold,
                     double cramers_v_threshold, long long sample_size, long long max_dataframe_sample_size,
                     bool use_spearman_corr, bool use_kruskal, bool use_cramers_v) {
    nb::object frame = self.attr("dataframe");
    nb::object seed = self.attr("random_seed");
    // A deep copy, because auto_categorize writes into the frame it is given.
    nb::object original_df = self.attr("auto_categorize")(frame.attr("copy")(nb::arg("deep") = true));
    long long total_rows = (long long)lenh(frame);
    // Every test below reads this one sample. It is capped at the frame's size, since sampling
    // without replacement cannot return more, and it repeats for the same seed.
    nb::object df_sampled =
        frame.attr("sample")(nb::arg("n") = std::min(total_rows, max_dataframe_sample_size), nb::arg("random_state") = seed);
    long long rows = (long long)lenh(df_sampled);

    nb::list numerical_cols = ql::to_list(df_sampled.attr("select_dtypes")(nb::arg("include") = nb::make_tuple("number"))
                                           .attr("select_dtypes")(nb::arg("exclude") = nb::make_tuple("bool"))
                                           .attr("columns"));
    nb::list bool_cols = ql::to_list(df_sampled.attr("select_dtypes")(nb::arg("include") = nb::make_tuple("bool")).attr("columns"));
    nb::list categorical_cols = columns_where(
        df_sampled, [](nb::handle d) { return is_text_dtype(d) || ql::text(d) == "category"; });
    // Boolean columns are tested as categories of two values, not as numbers.
    for (nb::handle c : bool_cols) categorical_cols.append(c);

    nb::set numerical_to_keep = to_set(numerical_cols), categorical_to_keep = to_set(categorical_cols);
    nb::object rng = S.np().attr("random").attr("default_rng")(seed);
    nb::object num_corr_matrix = nb::none();
    size_t n_num = lenh(numerical_cols), n_cat = lenh(categorical_cols);

    if (use_spearman_corr && n_num > 1) {
        // Nullable columns read their missing cells as NaN.
        nb::object arr = df_sampled[numerical_cols].attr("to_numpy")(nb::arg("dtype") = "float64",
                                                                     nb::arg("na_value") = S.np().attr("nan"));
        // The sign is dropped, so a strong negative correlation relates two columns as well as a
        // positive one does.
        num_corr_matrix = S.np().attr("abs")(S._spearman_corr_matrix()(arr));
        std::vector<double> m = as_doubles(num_corr_matrix.attr("ravel")());
        nb::set corr_nums;
        // A column stays because it is related to another, not because it is independent: rules
        // describe relations. With correlations a-b 0.8, a-c 0.1 and b-c 0.2 and a threshold of
        // 0.5, a and b stay and c goes. The matrix is read row by row, `n_num` values to a row,
        // and a NaN correlation fails the comparison.
        for (size_t i = 0; i < n_num; ++i)
            for (size_t j = i + 1; j < n_num; ++j)
                if (m[i * n_num + j] >= spearman_corr_threshold) {
                    corr_nums.add(numerical_cols[i]);
                    corr_nums.add(numerical_cols[j]);
                }
        numerical_to_keep = to_set(numerical_to_keep.attr("intersection")(corr_nums));
    }

    // Skipped without categorical columns: there would be nothing to test against, and the empty
    // answer would throw away the columns found so far.
    if (use_kruskal && lenh(numerical_to_keep) > 0 && n_cat > 0)
        numerical_to_keep = kruskal_related(df_sampled, numerical_to_keep, categorical_cols, rows, sample_size, rng,
                                            kruskal_pvalue_threshold);

    // Filled on first use, so the second sample is drawn only when a pair of categorical columns
    // is really compared. The pair search and the scoring further down share it, and with it the
    // codes already computed for each column.
    CrossTables tables;
    bool tables_ready = false;
    auto ready = [&]() -> CrossTables & {
        if (!tables_ready) {
            tables.sampled = df_sampled.attr("sample")(nb::arg("n") = std::min(rows, sample_size),
                                                       nb::arg("random_state") = seed);
            tables_ready = true;
        }
        return tables;
    };
    // The same principle as for numbers: a categorical column stays when it is strongly associated
    // with at least one other. The step needs two such columns; with a single one it is skipped
    // and that column is kept.
    if (use_cramers_v && n_cat > 1) {
        nb::set cat_pairs;
        for (size_t i = 0; i < n_cat; ++i)
            for (size_t j = i + 1; j < n_cat; ++j)
                if (ready().strong(categorical_cols[i], categorical_cols[j], cramers_v_threshold)) {
                    cat_pairs.add(categorical_cols[i]);
                    cat_pairs.add(categorical_cols[j]);
                }
        categorical_to_keep = to_set(categorical_to_keep.attr("intersection")(cat_pairs));
    }

    nb::object features_to_keep = numerical_to_keep.attr("union")(categorical_to_keep);
    size_t n_columns = lenh(frame.attr("columns"));
    // A narrow frame in which nothing was related keeps all its columns. A wider one goes on with
    // an empty selection, which keep_features handles separately.
    if (lenh(features_to_keep) == 0 && n_columns <= 20) {
        features_to_keep = ql::to_list(frame.attr("columns"));
    } else {
        // The limit is half of the columns but at least 20, and each kind may fill half of it: 50
        // columns give 25 and then 12 per kind, 30 columns give 20 and 10. A kind that stays
        // within its half is not cut.
        size_t max_feat = std::max<size_t>(20, size_t(0.5 * double(n_columns)));
        size_t half = max_feat / 2;
        // The ranking needs the correlation matrix, which exists only when the Spearman step ran;
        // without it the numerical columns are not cut.
        if (lenh(numerical_to_keep) > half && !num_corr_matrix.is_none()) {
            std::vector<double> m = as_doubles(num_corr_matrix.attr("ravel")());
            std::vector<std::pair<nb::object, long long>> scores;
            for (size_t i = 0; i < n_num; ++i) {
                long long cnt = 0;
                for (size_t j = 0; j < n_num; ++j) cnt += m[i * n_num + j] >= spearman_corr_threshold;
                // The inner loop also compares the column with itself, and that match is taken off
                // again.
                scores.emplace_back(numerical_cols[i], cnt - 1);
            }
            numerical_to_keep = to_set(top_by_score(scores, half));
        }
        if (lenh(categorical_to_keep) > half) {
            std::vector<std::pair<nb::object, long long>> scores;
            // The score of a categorical column is the number of others it is strongly associated
            // with, counted over all categorical columns and not just the kept ones. Tables are
            // rebuilt for each pair, but the factorised codes are reused.
            for (nb::handle col : ql::to_list(categorical_to_keep)) {
                long long cnt = 0;
                for (nb::handle other : categorical_cols) {
                    if (nb::borrow(other).equal(col)) continue;
                    cnt += ready().strong(col, other, cramers_v_threshold);
                }
                scores.emplace_back(nb::borrow(col), cnt);
            }
            categorical_to_keep = to_set(top_by_score(scores, half));
        }
        features_to_keep = ql::to_list(numerical_to_keep.attr("union")(categorical_to_keep));
    }

    keep_features(self, frame, original_df, features_to_keep);
}

// ---- the mining run -------------------------------------------------------------------------

nb::object sorted_by_fitness(nb::handle rules) {
    // Python's sort is stable in reverse too, so rules of equal fitness keep their relative order.
    return ql::builtin("sorted")(rules, nb::arg("key") = S.operator_().attr("attrgetter")("fitness"),
                                 nb::arg("reverse") = true);
}

// The mined frame with its recoded columns holding their integers again, so
// that measures recomputed for remapped rules compare like with like.
nb::object restored_dataset(nb::handle self, nb::handle dataset) {
    // Returns the very same data set when nothing was recoded, so callers must not assume a copy.
    nb::dict mappings = ql::checked<nb::dict>(self.attr("cat_col_mappings"), "cat_col_mappings");
    if (lenh(mappings) == 0) return nb::borrow(dataset);
    // The copy leaves the mined transactions as they were. A recorded column can be absent,
    // because the optimizer may sample columns after the recoding, hence the check. The integers
    // are stored as categories again; left as plain integers, they would be read as a numerical
    // attribute and no longer fit the rules' categories.
    nb::object frame = dataset.attr("transactions").attr("copy")();
    for (auto [col, mapping] : mappings)
        if (ql::contains(frame.attr("columns"), col))
            frame[col] = frame[col].attr("astype")("object").attr("map")(mapping).attr("astype")("category");
    return S.Dataset()(frame);
}

// Lets the engine's optimizer choose the algorithm parameters (and the row and
// column fractions of `df` to mine). False when it recommends nothing.
bool apply_recommended_parameters(nb::handle self, nb::handle optimizer, nb::object &df, nb::handle time_threshold) {
    // The optimizer gets the time limit before it is asked, so that it is there when the
    // recommendation is made.
    nb::setattr(optimizer, "time_threshold", time_threshold);
    nb::object best = optimizer.attr("recommend_parameters")(nb::arg("data") = df);
    if (!ql::truth(best)) return false;
    // The recommendation replaces the engine's parameters as a whole and stays in force for later
    // runs.
    nb::setattr(self, "algorithm_params", best);
    // A predicted time stored here takes the place of the linear estimate, which
    // generate_expectations computes only while `estimated_time` is None.
    if (ql::contains(best, "_predicted_time")) nb::setattr(self, "estimated_time", best["_predicted_time"]);
    nb::object params = self.attr("algorithm_params");
    nb::object seed = self.attr("random_seed");
    // Fractions are optional and default to 1, meaning no sampling. `df` is a reference to the
    // caller's variable, so the data set built next is made from the sample; the engine's own
    // frame is not changed.
    nb::object fr = params.attr("get")("frac_rows", 1);
    if (ql::to_double(fr) < 1) df = df.attr("sample")(nb::arg("frac") = fr, nb::arg("random_state") = seed);
    nb::object fc = params.attr("get")("frac_columns", 1);
    if (ql::to_double(fc) < 1)
        df = df.attr("sample")(nb::arg("frac") = fc, nb::arg("axis") = 1, nb::arg("random_state") = seed);
    return true;
}

// The algorithm built from the parameters its class (and its first base)
// accepts, seeded with the engine's seed.
nb::object seeded_algorithm(nb::handle self, nb::handle AlgorithmClass, nb::dict alg_params) {
    // Reads parameter names from the constructors' signatures. The first base is included because
    // a subclass may accept the base's parameters only through its keyword catch-all, where their
    // names do not show. A parameter found in neither signature is dropped without notice.
    nb::object inspect = S.inspect.get();
    nb::set valid;
    auto add_parameters = [&](nb::handle cls) {
        nb::object sig = inspect.attr("signature")(cls.attr("__init__"));
        nb::object params = sig.attr("parameters");
        for (nb::handle p : params) valid.add(p);
    };
    add_parameters(AlgorithmClass);
    nb::tuple bases = ql::checked<nb::tuple>(AlgorithmClass.attr("__bases__"), "__bases__");
    if (lenh(bases) > 0) add_parameters(bases[0]);
    nb::dict filtered;
    for (auto [k, v] : alg_params)
        if (valid.contains(k)) filtered[k] = v;
    // The seed is the engine's own; a "seed" among the parameters is the
    // keyword given twice, as a call with both would report it.
    if (filtered.contains("seed"))
        raise(PyExc_TypeError, ql::text(AlgorithmClass.attr("__module__")) + "." + ql::text(AlgorithmClass.attr("__qualname__")) +
                                   "() got multiple values for keyword argument 'seed'");
    filtered["seed"] = self.attr("random_seed");
    return AlgorithmClass(**filtered);
}

// Keeps the mined rules whose fitness reaches the given percentile, fittest first.
void keep_fittest_rules(nb::handle problem, nb::handle cutoff_percentage) {
    // With fitnesses 0.2, 0.4, 0.6 and 0.8 and a percentile of 70, NumPy interpolates the cutoff
    // to 0.62 and one rule stays. Rules equal to the cutoff are kept, so a set with one common
    // fitness survives whole. Without rules the percentile is skipped, as it cannot be taken of
    // nothing.
    nb::list mined = ql::to_list(problem.attr("rules"));
    if (lenh(mined) > 0) {
        nb::list fit;
        for (nb::handle r : mined) fit.append(r.attr("fitness"));
        double cutoff = ql::to_double(S.np().attr("percentile")(S.np().attr("array")(fit), cutoff_percentage));
        nb::list kept;
        for (nb::handle r : mined)
            if (ql::to_double(r.attr("fitness")) >= cutoff) kept.append(r);
        // Written back to the problem, from where the sort below and the caller read it.
        nb::setattr(problem, "rules", kept);
    }
    nb::setattr(problem, "rules", sorted_by_fitness(problem.attr("rules")));
}

// Below this support a confident rule counts as an exception: 1.5 standard
// deviations under the mean support of the rules.
double exception_support_threshold(nb::handle rules) {
    // For supports 0.5 four times and 0.1 once, the mean is 0.42 and the standard deviation 0.16,
    // so the threshold is 0.42 - 0.24 = 0.18 and the last rule lies below it.
    std::vector<double> supports;
    for (nb::handle r : rules) supports.push_back(ql::to_double(r.attr("support")));
    nb::object arr = ql::to_numpy(std::move(supports));
    // Python's context manager is entered by hand, so it has to be left on both paths; otherwise
    // the process would go on ignoring warnings after an error. What it silences is NumPy's
    // warning for an empty set of rules: the mean is then NaN, the threshold too, and no
    // comparison with it succeeds.
    nb::object guard = S.warnings().attr("catch_warnings")();
    guard.attr("__enter__")();
    double mean_s, std_s;
    try {
        S.warnings().attr("simplefilter")("ignore");
        mean_s = ql::to_double(S.np().attr("mean")(arr));
        std_s = ql::to_double(S.np().attr("std")(arr));
    } catch (...) {
        guard.attr("__exit__")(nb::none(), nb::none(), nb::none());
        throw;
    }
    guard.attr("__exit__")(nb::none(), nb::none(), nb::none());
    return mean_s - 1.5 * std_s;
}

// The core rules that pass the support, confidence, size and generality
// filters, simplified on `measured`, fittest first.
nb::list filtered_core_rules(nb::handle core_rules, nb::handle min_support_threshold,
                             nb::handle min_confidence_threshold, nb::handle measured) {
    // The filters look at the rule as it was mined, and the simplification comes last: a rule of
    // five attributes is dropped even if one of them would have been simplified away.
    double min_s = ql::to_double(min_support_threshold), min_c = ql::to_double(min_confidence_threshold);
    nb::list filtered_rules;
    for (nb::handle r : core_rules) {
        // Written as a negated comparison, so a rule whose measure is NaN is dropped as well. The
        // same holds for the other measures below.
        if (!(ql::to_double(r.attr("support")) >= min_s)) continue;
        if (!(ql::to_double(r.attr("confidence")) >= min_c)) continue;
        if (lenh(r.attr("antecedent")) + lenh(r.attr("consequent")) > 4) continue;
        // A consequent that holds on nine rows in ten is true nearly everywhere, so predicting it
        // says little; the next line does the same for the antecedent.
        if (!(ql::to_double(r.attr("rhs_support")) < 0.9)) continue;
        if (!(ql::to_double(r.attr("coverage")) < 0.9)) continue;
        filtered_rules.append(S.simplify_rule()(nb::arg("arule") = r, nb::arg("dataset") = measured));
    }
    // Sorted after simplification, which carries each rule's fitness over; the caller's `top_k`
    // relies on this order.
    filtered_rules.attr("sort")(nb::arg("key") = S.operator_().attr("attrgetter")("fitness"),
                                nb::arg("reverse") = true);
    return filtered_rules;
}

// With a metrics preset, logs the metric whose average over the final rules is
// furthest (beyond 20%) from the preset's target.
void report_preset_skew(nb::handle self, nb::handle final_rules) {
    nb::object mode = ql::builtin("getattr")(self, "metrics_mode", nb::none());
    if (!ql::truth(mode)) return;
    nb::dict avg;
    for (nb::handle m : self.attr("metrics")) {
        nb::list vals;
        for (nb::handle r : final_rules) vals.append(ql::builtin("getattr")(r, m));
        nb::object guard = S.warnings().attr("catch_warnings")();
        guard.attr("__enter__")();
        S.warnings().attr("simplefilter")("ignore");
        avg[m] = S.np().attr("mean")(vals);
        guard.attr("__exit__")(nb::none(), nb::none(), nb::none());
    }
    nb::object tgt = self.attr("METRIC_PRESETS")[mode];
    nb::object worst;
    double worst_diff = 0.2;
    for (nb::handle m : tgt) {
        double t = ql::to_double(tgt[m]);
        double d = std::fabs(ql::to_double(avg[m]) - t) / (t == 0 ? 1.0 : t);
        if (d > worst_diff) {
            worst_diff = d;
            worst = nb::borrow(m);
        }
    }
    if (worst.is_valid())
        info(self, "Preset '" + ql::text(mode) + "' skewed: avg_" + ql::text(worst) + "=" + fmt(avg[worst], ".2f") +
                       ", target=" + fmt(tgt[worst], ".2f"));
}

// A numeric attribute's rules are intervals between its extremes: an infinite
// value leaves no finite interval to mine, nor do extremes farther apart than
// the largest float (the search scales its positions by their difference),
// and a column holding only missing values has no value a rule could name.
// A frame holding any of these is refused before any search, naming the
// first column that does.
void refuse_unminable_columns(nb::handle df) {
    // Columns are reached by position, because a label that occurs twice would return a frame
    // instead of a column.
    nb::object columns = df.attr("columns"), iloc = df.attr("iloc");
    nb::object is_numeric = S.pd().attr("api").attr("types").attr("is_numeric_dtype");
    nb::object is_bool = S.pd().attr("api").attr("types").attr("is_bool_dtype");
    const Py_ssize_t n = (Py_ssize_t)lenh(columns);
    // On an empty column "all missing" is true and NumPy has no minimum to give, so both checks
    // are skipped when there are no rows.
    const bool rows = lenh(df) > 0;
    for (Py_ssize_t j = 0; j < n; ++j) {
        nb::object col = iloc[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), nb::int_(j))];
        if (rows && ql::truth(col.attr("isna")().attr("all")())) {
            std::string msg = "Column " + ql::text(nb::repr(columns[nb::int_(j)])) +
                              " holds only missing values; rules cannot be mined over it. Drop it (or fill it) first.";
            throw nb::value_error(msg.c_str());
        }
        // The check for missing values above covers columns of any type; the range checks below
        // concern numbers only, and booleans have no range that could overflow.
        if (!ql::truth(is_numeric(col)) || ql::truth(is_bool(col))) continue;
        nb::object values = col.attr("to_numpy")(nb::arg("dtype") = "float64", nb::arg("na_value") = S.np().attr("nan"));
        const std::string name = ql::text(nb::repr(columns[nb::int_(j)]));
        // Comes before the range check on purpose: a column holding infinity alone would give
        // infinity minus infinity there, which is NaN and would pass.
        if (ql::truth(S.np().attr("isinf")(values).attr("any")()))
            throw nb::value_error(("Column " + name +
                                   " holds infinite values; rules cannot be mined over them. Replace them (for "
                                   "example by missing values) first.").c_str());
        if (!rows) continue;
        // Gaps are ignored, and at least one value is present, since a column of nothing but gaps
        // was refused above.
        const double lo = ql::to_double(S.np().attr("nanmin")(values)), hi = ql::to_double(S.np().attr("nanmax")(values));
        // Finite extremes can still be too far apart: -1e308 and 1e308 differ by 2e308, which
        // overflows to infinity.
        if (std::isinf(hi - lo))
            throw nb::value_error(("Column " + name +
                                   " spans a range beyond the largest float; rules cannot be mined over it. Scale it "
                                   "down (for example by a power of two) first.").c_str());
    }
}

// One mining run: check the frame, optionally narrow it, recode sparse integers, search, then
// clean, restore, prune, filter and interpret the rules. Steps that are also Python methods are
// called through `self`, so a subclass can replace them. The results are stored in `rules`,
// `exception_rules` and `expectations` as well as returned; a run stopped by a time guard returns
// an empty list and leaves those three as they were.
nb::object generate_expectations(nb::handle self, bool smart_adjustment, nb::object spearman_corr_threshold,
                                 nb::object kruskal_pvalue_threshold, nb::object cramers_v_threshold,
                                 nb::object sample_size, nb::object max_dataframe_sample_size,
                                 nb::object use_spearman_corr, nb::object use_kruskal, nb::object use_cramers_v,
                                 bool debugging, nb::object time_threshold, bool optimize,
                                 nb::object min_support_threshold, nb::object min_confidence_threshold,
                                 nb::object top_k, nb::object cutoff_percentage) {
    // Done before anything is changed, so a refused frame leaves the engine as it was.
    refuse_unminable_columns(self.attr("dataframe"));
    nb::object time_mod = S.time.get();
    double start_time = ql::to_double(time_mod.attr("time")());

    if (smart_adjustment) {
        info(self, "Using smart adjustment");
        self.attr("reduce_features")(
            nb::arg("spearman_corr_threshold") = spearman_corr_threshold,
            nb::arg("kruskal_pvalue_threshold") = kruskal_pvalue_threshold,
            nb::arg("cramers_v_threshold") = cramers_v_threshold, nb::arg("sample_size") = sample_size,
            nb::arg("max_dataframe_sample_size") = max_dataframe_sample_size,
            nb::arg("use_spearman_corr") = use_spearman_corr, nb::arg("use_kruskal") = use_kruskal,
            nb::arg("use_cramers_v") = use_cramers_v);
    }
    // Row labels are renumbered from 0, so gaps or duplicates in the caller's index do not reach
    // the mining. This follows the reduction, which may have replaced the engine's frame.
    nb::object df =
        self.attr("remap_categorical_columns")(self.attr("dataframe").attr("reset_index")(nb::arg("drop") = true));

    nb::object optimizer = self.attr("optimizer");
    if (optimize && !optimizer.is_none() && ql::truth(optimizer) &&
        !apply_recommended_parameters(self, optimizer, df, time_threshold))
        return empty_with_warning();

    // Built after the recoding and any sampling, so it describes exactly the rows and columns that
    // are searched.
    nb::object dataset = S.Dataset()(df);
    nb::object problem = problem_of(dataset, self.attr("metrics"), true);

    nb::object name = self.attr("algorithm_name");
    nb::object mapping = S.algorithm_mapping.get();
    if (!ql::contains(mapping, name)) throw nb::value_error(("Algorithm '" + ql::text(name) + "' not supported.").c_str());
    nb::object AlgorithmClass = mapping[name];

    // A copy, because `max_iters` is taken out of it on the next line: that value goes to the task
    // and not to the algorithm. The engine's own dict has to keep it, as the time estimate below
    // reads it from there.
    nb::dict alg_params = ql::checked<nb::dict>(ql::builtin("dict")(self.attr("algorithm_params")), "dict()");
    nb::object max_iters = ql::contains(alg_params, "max_iters") ? alg_params.attr("pop")("max_iters")
                                                                  : self.attr("max_iters");
    // Computed once and then kept on the engine; later runs compare the same estimate with their
    // threshold.
    if (self.attr("estimated_time").is_none())
        nb::setattr(self, "estimated_time", self.attr("predict_execution_time")(self.attr("algorithm_params")));
    // The guard compares an estimate before the search starts. It does not interrupt a search that
    // takes longer than expected.
    if (ql::to_double(self.attr("estimated_time")) > ql::to_double(time_threshold)) return empty_with_warning();

    nb::object algorithm = seeded_algorithm(self, AlgorithmClass, alg_params);
    nb::object task = S.Task()(nb::arg("problem") = problem, nb::arg("max_iters") = max_iters,
                                nb::arg("optimization_type") = S.OptimizationType().attr("MAXIMIZATION"),
                                nb::arg("cutoff_value") = nb::none());
    // The return value is not needed: the rules have been collected in `problem` while candidates
    // were evaluated.
    algorithm.attr("run")(task);
    keep_fittest_rules(problem, cutoff_percentage);

    nb::object cleaned = S.clean_rules()(problem.attr("rules"));
    // Changes the rules in place and must come before the steps below, so that consolidated and
    // pruned rules carry the user's integers and can be compared with the restored rows.
    self.attr("remap_rules")(cleaned);
    nb::object consolidated = S.consolidate_broader_rules()(cleaned);
    nb::object pruned = S.prune_redundant_rules()(consolidated);
    // Rules now carry the user's values; measure and simplify them on rows that do too.
    nb::object measured = restored_dataset(self, dataset);
    // Both sets are measured on the same restored rows, so the difference is the support of what
    // pruning removed.
    double cov_before = rule_support_sum(measured.attr("transactions"), consolidated);
    double cov_after = rule_support_sum(measured.attr("transactions"), pruned);
    // If the supports add up to 1.40 before pruning and 1.30 after, 0.10 was lost and the unpruned
    // rules are used; a loss of up to 0.05 is accepted.
    if (cov_before - cov_after > 0.05) {
        warning(self, "Pruning lost " + fmt(nb::float_(cov_before - cov_after), ".2%") + " coverage; rolling back.");
        pruned = consolidated;
    }

    // Taken from the set that is really used, after a possible rollback.
    double adapt_thr = exception_support_threshold(pruned);

    nb::list exception_rules, core_rules;
    bool allow = ql::truth(self.attr("allow_exceptions"));
    double exc_conf = ql::to_double(self.attr("exception_conf_threshold"));
    for (nb::handle r : pruned) {
        // An exception is rare but reliable: support below the threshold computed from this run
        // and confidence at least the engine's limit. Exceptions are stored on the engine and do
        // not reach the filters or the interpreter. With `allow_exceptions` off, every rule is a
        // core rule.
        if (allow && ql::to_double(r.attr("support")) < adapt_thr && ql::to_double(r.attr("confidence")) >= exc_conf)
            exception_rules.append(r);
        else
            core_rules.append(r);
    }
    nb::setattr(self, "exception_rules", exception_rules);

    nb::list filtered_rules =
        filtered_core_rules(core_rules, min_support_threshold, min_confidence_threshold, measured);
    nb::object final_rules = filtered_rules;
    // The rules are already sorted, so the slice keeps the fittest. A `top_k` larger than the list
    // keeps all of them.
    if (!top_k.is_none()) final_rules = nb::object(filtered_rules)[nb::slice(nb::none(), top_k, nb::none())];
    nb::setattr(self, "rules", final_rules);
    nb::object expectations = S.RuleInterpreter()().attr("interpret")(
        final_rules, nb::arg("min_support") = self.attr("min_support"),
        nb::arg("min_fitness") = self.attr("min_fitness"));
    nb::setattr(self, "expectations", expectations);
    report_preset_skew(self, final_rules);

    double elapsed = ql::to_double(time_mod.attr("time")()) - start_time;
    info(self, "Execution time: " + fmt(nb::float_(elapsed), ".2f") + "s");
    // The third element is the set of rules before the support, confidence, size and generality
    // filters and before `top_k`. run_single depends on this position and meaning, so changing the
    // triple changes what the parallel runs contribute.
    if (debugging) return nb::make_tuple(expectations, cleaned, pruned);
    return expectations;
}

// ---- MultiFractionRuleEngine -----------------------------------------------------------------

void multi_init(nb::handle self, nb::object dataframe, nb::object algorithm_name, nb::object min_fitness,
                nb::object population_size, nb::object max_iters, nb::object random_seed, nb::object frac_rows,
                nb::object frac_columns, nb::object n_runs, nb::object debug_decimal_places,
                nb::object extra_algorithm_params, nb::object metrics, nb::object metrics_mode) {
    nb::setattr(self, "dataframe", ql::numpy_missing_frame(dataframe, false));  // as the single engine reads it
    nb::setattr(self, "algorithm_name", algorithm_name);
    nb::setattr(self, "min_fitness", min_fitness);
    nb::setattr(self, "population_size", population_size);
    nb::setattr(self, "max_iters", max_iters);
    nb::setattr(self, "random_seed", random_seed);
    nb::setattr(self, "frac_rows", frac_rows);
    nb::setattr(self, "frac_columns", frac_columns);
    nb::setattr(self, "n_runs", n_runs);
    nb::setattr(self, "debug_decimal_places", debug_decimal_places);
    // The extra parameters are merged last and can override the two set here. As this dict is
    // never empty, RuleEngine does not fall back on its own default parameters; whatever is not
    // named here is left to the algorithm's defaults.
    nb::dict params;
    params["population_size"] = population_size;
    params["max_iters"] = max_iters;
    if (!extra_algorithm_params.is_none() && ql::truth(extra_algorithm_params)) params.update(extra_algorithm_params);
    nb::setattr(self, "algorithm_params", params);
    nb::setattr(self, "metrics", metrics);
    nb::setattr(self, "metrics_mode", metrics_mode);
    nb::setattr(self, "logger", S.logger.get());
}

nb::object sample_dataframe(nb::handle self, nb::handle rng) {
    nb::object frame = self.attr("dataframe");
    long long nrows = (long long)lenh(frame);
    // Rounded down but at least one row: a quarter of 10 rows gives 2. With an empty frame one row
    // is still asked for, and NumPy refuses the draw with ValueError.
    long long take = std::max<long long>(1, (long long)(ql::to_double(self.attr("frac_rows")) * double(nrows)));
    // Drawn without replacement, so no row appears twice and a fraction above 1 raises an error.
    // The result is copied, so a run cannot write into the shared frame.
    nb::object pos = rng.attr("choice")(nrows, take, nb::arg("replace") = false);
    nb::object sampled = frame.attr("iloc")[pos].attr("copy")();
    long long ncols = (long long)lenh(sampled.attr("columns"));
    long long keep = std::max<long long>(1, (long long)(ql::to_double(self.attr("frac_columns")) * double(ncols)));
    // With all columns kept, nothing is drawn for them and their order stays.
    if (keep < ncols) {
        nb::object cpos = rng.attr("choice")(ncols, keep, nb::arg("replace") = false);
        sampled = sampled.attr("iloc")[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), cpos)];
    }
    return sampled;
}

nb::object engine_for(nb::handle self, nb::handle frame, nb::handle seed) {
    // An engine on the given frame with this object's settings. Exceptions are off, so that all
    // rules of a run stay together.
    return S.RuleEngine()(
        nb::arg("dataframe") = frame, nb::arg("algorithm_name") = self.attr("algorithm_name"),
        nb::arg("metrics") = self.attr("metrics"), nb::arg("metrics_mode") = self.attr("metrics_mode"),
        nb::arg("allow_exceptions") = false, nb::arg("algorithm_params") = self.attr("algorithm_params"),
        nb::arg("min_support") = 0.0, nb::arg("min_fitness") = self.attr("min_fitness"),
        nb::arg("decimal_places") = self.attr("debug_decimal_places"),
        nb::arg("population_size") = self.attr("population_size"), nb::arg("max_iters") = self.attr("max_iters"),
        nb::arg("random_seed") = seed);
}

nb::dict run_kwargs(nb::handle smart_adjustment, nb::handle debugging, nb::handle min_support_threshold,
                    nb::handle min_confidence_threshold, nb::handle top_k, nb::handle kwargs) {
    nb::dict kw;
    kw["smart_adjustment"] = smart_adjustment;
    kw["debugging"] = debugging;
    kw["min_support_threshold"] = min_support_threshold;
    kw["min_confidence_threshold"] = min_confidence_threshold;
    kw["top_k"] = top_k;
    // Applied last, so a keyword that repeats one of the names above replaces its value.
    kw.update(kwargs);
    return kw;
}

nb::object run_single(nb::handle self, nb::object run_idx, nb::object smart_adjustment,
                      nb::object min_support_threshold, nb::object min_confidence_threshold, nb::object top_k,
                      nb::kwargs kwargs) {
    // Each run has its own seed, which depends on nothing but its index: with seed 42, runs 0, 1
    // and 2 use 42, 43 and 44. The same seed draws the sample and drives the search, so a run
    // repeats whichever worker process executes it.
    nb::object seed = self.attr("random_seed") + run_idx;
    nb::object rng = S.np().attr("random").attr("default_rng")(seed);
    nb::object frame = self.attr("_sample_dataframe")(rng);
    nb::object engine = engine_for(self, frame, seed);
    // Debugging is switched on because the rules are needed here, and without it only the
    // interpreted expectations come back.
    nb::object result = engine.attr("generate_expectations")(
        **run_kwargs(smart_adjustment, nb::bool_(true), min_support_threshold, min_confidence_threshold, top_k, kwargs));
    // A run stopped by its time guard returns an empty list instead of the
    // triple: it found no rules, which must not cost the other runs theirs.
    if (nb::isinstance<nb::list>(result) && lenh(result) == 0) return nb::list();
    nb::tuple triple = nb::steal<nb::tuple>(PySequence_Tuple(result.ptr()));
    if (!triple.is_valid()) throw nb::python_error();
    if (lenh(triple) != 3)
        raise(PyExc_ValueError, "too many values to unpack (expected 3, got " + std::to_string(lenh(triple)) + ")");
    // The pruned rules, not yet cut by the thresholds or `top_k`: those are applied once the rules
    // of all runs are pooled.
    return triple[2];
}

nb::object generate_aggregated_expectations(nb::handle self, nb::object smart_adjustment, nb::object debugging,
                                            nb::object min_support_threshold, nb::object min_confidence_threshold,
                                            nb::object top_k, nb::kwargs kwargs) {
    // With both fractions at 1 or more there is nothing to sample, so one engine runs on the full
    // frame in this process, `n_runs` is not looked at, and the result is passed on as it is.
    if (ql::to_double(self.attr("frac_rows")) >= 1.0 && ql::to_double(self.attr("frac_columns")) >= 1.0) {
        nb::object engine = engine_for(self, self.attr("dataframe"), self.attr("random_seed"));
        return engine.attr("generate_expectations")(
            **run_kwargs(smart_adjustment, debugging, min_support_threshold, min_confidence_threshold, top_k, kwargs));
    }
    long long n_runs = ql::as_integer<long long>(self.attr("n_runs"));
    nb::object cpus = S.os().attr("cpu_count")();
    // No more workers than runs or processors; an unknown processor count is taken as one. With
    // `n_runs` at 0 or below, the pool refuses to be created and raises ValueError.
    long long max_workers = std::min(n_runs, cpus.is_none() ? 1LL : ql::as_integer<long long>(cpus));
    nb::dict fixed = run_kwargs(smart_adjustment, nb::none(), min_support_threshold, min_confidence_threshold, top_k,
                                kwargs);
    // _run_single has no parameter of this name. Left in, it would land among its extra keywords
    // and, through run_kwargs, overwrite the True that the run needs to return its triple.
    fixed.attr("pop")("debugging");
    // A partial of the bound method is sent to the worker processes, so this object with its frame
    // is pickled along with it: whatever is stored on it has to be picklable.
    nb::object runner = S.partial()(self.attr("_run_single"), **fixed);
    // Workers start fresh interpreters: forking a process whose libraries run
    // threads of their own (BLAS pools, the daemon's loops) can deadlock.
    nb::object ctx = S.multiprocessing().attr("get_context")("spawn");
    nb::object pool = S.ProcessPoolExecutor()(nb::arg("max_workers") = max_workers, nb::arg("mp_context") = ctx);
    nb::list per_run;
    try {
        // Turning the iterator into a list waits for every run and keeps their order by index. An
        // exception raised in a run comes out here; the pool is then shut down before it is passed
        // on, so no worker process outlives the call.
        per_run = ql::to_list(pool.attr("map")(runner, ql::builtin("range")(n_runs)));
    } catch (...) {
        pool.attr("shutdown")(nb::arg("wait") = true);
        throw;
    }
    pool.attr("shutdown")(nb::arg("wait") = true);

    nb::list all_rules;
    for (nb::handle rules : per_run)
        for (nb::handle r : rules) all_rules.append(r);
    // Samples overlap, so separate runs can find the same or nested rules; they are merged before
    // the thresholds apply.
    nb::object consolidated = S.consolidate_broader_rules()(all_rules);
    // The measures compared here are those stored on the rules, and they were not computed again
    // on the full frame by this method.
    double min_s = ql::to_double(min_support_threshold), min_c = ql::to_double(min_confidence_threshold);
    nb::list filtered;
    for (nb::handle r : consolidated)
        if (ql::to_double(r.attr("support")) >= min_s && ql::to_double(r.attr("confidence")) >= min_c) filtered.append(r);
    nb::object final_rules = sorted_by_fitness(filtered);
    if (!top_k.is_none()) final_rules = final_rules[nb::slice(nb::none(), top_k, nb::none())];
    // The threshold of this call serves as the interpreter's minimum support, unlike in the single
    // engine, which passes its own `min_support`.
    nb::object expectations = S.RuleInterpreter()().attr("interpret")(
        final_rules, nb::arg("min_support") = min_support_threshold, nb::arg("min_fitness") = self.attr("min_fitness"));
    if (ql::truth(debugging)) return nb::make_tuple(expectations, all_rules, final_rules);
    return expectations;
}

// The names this module imports, published as a Python module publishes its
// imports (the mining code reads them from here).
void publish_imports(nb::module_ &m) {
    // Runs first in the module's initialisation. An attribute missing from one of these libraries
    // fails the import here, and not later in the middle of a run.
    m.attr("annotations") = ql::imp("__future__").attr("annotations");
    for (const char *mod : {"inspect", "logging", "os", "time", "warnings"}) m.attr(mod) = ql::imp(mod);
    m.attr("Counter") = ql::imp("collections").attr("Counter");
    m.attr("ProcessPoolExecutor") = ql::imp("concurrent.futures").attr("ProcessPoolExecutor");
    m.attr("deepcopy") = ql::imp("copy").attr("deepcopy");
    m.attr("partial") = ql::imp("functools").attr("partial");
    nb::object typing = ql::imp("typing");
    for (const char *n : {"TYPE_CHECKING", "Any", "ClassVar"}) m.attr(n) = typing.attr(n);
    m.attr("np") = ql::imp("numpy");
    m.attr("pd") = ql::imp("pandas");
    nb::object detectors = ql::imp("quor_lumbrel.engine.anomaly_detection.detectors");
    for (const char *n : {"clean_rules", "consolidate_broader_rules", "prune_redundant_rules"})
        m.attr(n) = detectors.attr(n);
    nb::object niaarm = ql::imp("niaarm");
    for (const char *n : {"Dataset", "Feature", "NiaARM", "Rule"}) m.attr(n) = niaarm.attr(n);
    nb::object basic = ql::imp("niapy.algorithms.basic");
    // Each algorithm is published twice: as a module attribute and in this dict, which
    // generate_expectations searches by name.
    nb::dict mapping;
    for (const char *n : kAlgorithms) {
        m.attr(n) = basic.attr(n);
        mapping[n] = basic.attr(n);
    }
    nb::object task = ql::imp("niapy.task");
    m.attr("OptimizationType") = task.attr("OptimizationType");
    m.attr("Task") = task.attr("Task");
    m.attr("RuleInterpreter") = ql::imp("quor_lumbrel.engine.anomaly_detection.interpreters").attr("RuleInterpreter");
    nb::object stats = ql::imp("quor_lumbrel.engine.anomaly_detection.core.wrapper_rules_helpers");
    for (const char *n : {"_cramers_v", "_kruskal_wallis_test", "_spearman_corr_matrix"}) m.attr(n) = stats.attr(n);
    m.attr("logger") = ql::imp("logging").attr("getLogger")(kMod);
    m.attr("algorithm_mapping") = mapping;
    nb::dict annotations;
    annotations["algorithm_mapping"] = "dict[str, type[Algorithm]]";
    m.attr("__annotations__") = annotations;
}

void add_multi_fraction_engine(nb::module_ &m) {
    // These strings are type hints only. Two defaults deserve care: both fractions are 1.0, so
    // `n_runs` has no effect until one is lowered, and `debugging` is true, so a plain call
    // returns a triple. The two underscore methods are published because the code above reaches
    // them by name on `self`, which also lets a subclass replace them.
    nb::object str_ = nb::str("str"), F = nb::str("float"), I = nb::str("int"), B = nb::str("bool"),
               frame_t = nb::str("pd.DataFrame");
    m.attr("MultiFractionRuleEngine") =
        ql::Class("MultiFractionRuleEngine", m)
            .doc("A wrapper that orchestrates multiple runs of RuleEngine in parallel.")
            .method("__init__", &multi_init, nb::arg("self"), nb::arg("dataframe"), nb::kw_only(),
                    nb::arg("algorithm_name") = "EvolutionStrategyMpL", nb::arg("min_fitness") = 0.25,
                    nb::arg("population_size") = 10, nb::arg("max_iters") = 15, nb::arg("random_seed") = 42,
                    nb::arg("frac_rows") = 1.0, nb::arg("frac_columns") = 1.0, nb::arg("n_runs") = 3,
                    nb::arg("debug_decimal_places") = 2, nb::arg("extra_algorithm_params") = nb::none(),
                    nb::arg("metrics") = nb::none(), nb::arg("metrics_mode") = nb::none(),
                    ql::hints({{"dataframe", frame_t}, {"algorithm_name", str_}, {"min_fitness", F},
                               {"population_size", I}, {"max_iters", I}, {"random_seed", I}, {"frac_rows", F},
                               {"frac_columns", F}, {"n_runs", I}, {"debug_decimal_places", I},
                               {"extra_algorithm_params", nb::str("dict[str, Any] | None")},
                               {"metrics", nb::str("dict[str, float] | None")},
                               {"metrics_mode", nb::str("str | None")}, {"return", nb::str("None")}}))
            .method("_sample_dataframe", &sample_dataframe, nb::arg("self"), nb::arg("rng"),
                    ql::hints({{"rng", nb::str("np.random.Generator")}, {"return", frame_t}}),
                    "Helper to sample rows and columns once per run.")
            .method("_run_single", &run_single, nb::arg("self"), nb::arg("run_idx"), nb::arg("smart_adjustment"),
                    nb::arg("min_support_threshold"), nb::arg("min_confidence_threshold"), nb::arg("top_k"),
                    nb::arg("kwargs"), ql::var_keyword(),
                    ql::hints({{"run_idx", I}, {"smart_adjustment", B}, {"min_support_threshold", F},
                               {"min_confidence_threshold", F}, {"top_k", nb::str("int | None")},
                               {"return", nb::str("list[Any]")}}),
                    "One independent sampling + RuleEngine call; returns raw rules.")
            .method("generate_aggregated_expectations", &generate_aggregated_expectations, nb::arg("self"),
                    nb::kw_only(), nb::arg("smart_adjustment") = true, nb::arg("debugging") = true,
                    nb::arg("min_support_threshold"), nb::arg("min_confidence_threshold"),
                    nb::arg("top_k") = nb::none(), nb::arg("kwargs"), ql::var_keyword(),
                    ql::hints({{"smart_adjustment", B}, {"debugging", B}, {"min_support_threshold", F},
                               {"min_confidence_threshold", F}, {"top_k", nb::str("int | None")},
                               {"kwargs", nb::str("Any")}, {"return", nb::str("list[EntityTest]")}}),
                    "Aggregate several sampled runs (each with its own dynamic cutoff and pruning), then\n"
                    "consolidate, filter and interpret the pooled rules.\n\n"
                    "Returns (expectations, all_rules, final_rules) when debugging.")
            .build();
}

}  // namespace

// The functions are published under the names listed in the state at the top, through which the
// C++ code calls them, so replacing one on the module also changes what the engine uses.
QL_MODULE("quor_lumbrel.engine.anomaly_detection.core.wrapper_classes", m) {
    publish_imports(m);

    nb::object str_ = nb::str("str"), df_t = nb::str("pd.DataFrame"), dataset_t = nb::str("Dataset");
    ql::def(m, "_estimate_coverage", &estimate_coverage, nb::arg("df"),
            ql::hints({{"df", df_t}, {"return", nb::str("float")}}),
            "Rough proxy: mean support of all single\u2010item rules on df.");
    ql::def(m, "filter_complete_coverage_attributes", &filter_complete_coverage_attributes, nb::arg("feature_list"),
            nb::arg("dataset"),
            ql::hints({{"feature_list", nb::str("list[Feature]")}, {"dataset", dataset_t}, {"return", nb::str("list[Feature]")}}),
            "Returns copies of the features that do not hold on every row of the dataset's transactions; a list "
            "of one feature or none comes back copied whole.");
    ql::def(m, "simplify_rule", &simplify_rule, nb::arg("dataset"), nb::arg("arule"),
            ql::hints({{"dataset", dataset_t}, {"arule", nb::str("Rule")}, {"return", nb::str("Rule")}}),
            "Returns the rule without the attributes that hold on every row, each side keeping at least its first "
            "attribute, measured again on the dataset's transactions.");

    // The weights of each preset add up to 1 as written, so engine_init's scaling leaves them as
    // they are but for rounding. A new preset becomes a valid `metrics_mode` by being added here.
    nb::dict presets;
    presets["high_support_high_amplitude"] =
        weights({{"support", 0.5}, {"confidence", 0.1}, {"amplitude", 0.4}, {"comprehensibility", 0.0}});
    presets["high_confidence_comprehensibility"] =
        weights({{"support", 0.1}, {"confidence", 0.6}, {"amplitude", 0.0}, {"comprehensibility", 0.3}});
    presets["balanced"] =
        weights({{"support", 0.25}, {"confidence", 0.25}, {"amplitude", 0.25}, {"comprehensibility", 0.25}});
    presets["custom"] =
        weights({{"support", 0.16129}, {"confidence", 0.16129}, {"amplitude", 0.16129}, {"comprehensibility", 0.51613}});

    nb::object F = nb::str("float"), I = nb::str("int"), B = nb::str("bool"), frame_t = nb::str("pd.DataFrame");
    // reduce_features and generate_expectations have different defaults for the same options, such
    // as 0.3 against 0.5 for the Spearman threshold and 10000 against 20000 sampled rows. A mining
    // run passes all its values on, so the defaults of reduce_features apply only when it is
    // called directly.
    m.attr("RuleEngine") =
        ql::Class("RuleEngine", m)
            .doc("Mines association rules from a data frame and turns the best ones into data expectations.\n\n"
                 "`METRIC_PRESETS` holds the named weightings of the rules' support, confidence, amplitude and\n"
                 "comprehensibility that `metrics_mode` chooses from.")
            .attr("METRIC_PRESETS", presets)
            .annotation("METRIC_PRESETS", nb::str("ClassVar[dict[str, dict[str, float]]]"))
            .method("__init__", &engine_init, nb::arg("self"), nb::arg("dataframe"),
                    nb::arg("algorithm_name") = "EvolutionStrategyMpL", nb::arg("metrics") = nb::none(),
                    nb::arg("metrics_mode") = "custom", nb::arg("allow_exceptions") = false,
                    nb::arg("exception_support_threshold") = 0.01, nb::arg("exception_conf_threshold") = 0.9,
                    nb::arg("algorithm_params") = nb::none(), nb::arg("min_support") = 0,
                    nb::arg("min_fitness") = 0.25, nb::arg("decimal_places") = 2, nb::arg("population_size") = 40,
                    nb::arg("max_iters") = 15, nb::arg("random_seed") = 42, nb::arg("estimated_time") = nb::none(),
                    nb::arg("optimizer") = nb::none(),
                    ql::hints({{"dataframe", frame_t}, {"algorithm_name", str_},
                               {"metrics", nb::str("dict[str, float] | None")}, {"metrics_mode", nb::str("str | None")},
                               {"allow_exceptions", B}, {"exception_support_threshold", F},
                               {"exception_conf_threshold", F},
                               {"algorithm_params", nb::str("dict[str, int | float | Any] | None")},
                               {"min_support", F}, {"min_fitness", F}, {"decimal_places", I},
                               {"population_size", I}, {"max_iters", I}, {"random_seed", I},
                               {"estimated_time", nb::str("float | None")},
                               {"optimizer", nb::str("RulesEngineParamOptimizer | None")}, {"return", nb::str("None")}}),
                    "Initializes the RuleEngine with a dataframe and optional parameters.")
            .method("remap_categorical_columns", &remap_categorical_columns, nb::arg("self"), nb::arg("df"),
                    ql::hints({{"df", frame_t}, {"return", frame_t}}),
                    "Recode sparse integer columns as text so that they are mined as categories.")
            .method("remap_rules", &remap_rules, nb::arg("self"), nb::arg("rules"),
                    ql::hints({{"rules", nb::str("list[Rule]")}, {"return", nb::str("None")}}),
                    "Give the categories of recoded columns their integer values again, in place.")
            .method("auto_categorize", &auto_categorize, nb::arg("self"), nb::arg("df"),
                    ql::hints({{"df", frame_t}, {"return", frame_t}}),
                    "Convert text columns and two-valued numeric columns of df to categories.")
            .method("reduce_features", &reduce_features, nb::arg("self"), nb::kw_only(),
                    nb::arg("spearman_corr_threshold") = 0.3, nb::arg("kruskal_pvalue_threshold") = 0.05,
                    nb::arg("cramers_v_threshold") = 0.3, nb::arg("sample_size") = 5000,
                    nb::arg("max_dataframe_sample_size") = 10000, nb::arg("use_spearman_corr") = true,
                    nb::arg("use_kruskal") = true, nb::arg("use_cramers_v") = true,
                    ql::hints({{"spearman_corr_threshold", F}, {"kruskal_pvalue_threshold", F},
                               {"cramers_v_threshold", F}, {"sample_size", I}, {"max_dataframe_sample_size", I},
                               {"use_spearman_corr", B}, {"use_kruskal", B}, {"use_cramers_v", B}}),
                    "Reduces features by Spearman, Kruskal-Wallis, and Cramer's V, with a coverage\u2010fallback.")
            .method("generate_expectations", &generate_expectations, nb::arg("self"), nb::kw_only(),
                    nb::arg("smart_adjustment") = false, nb::arg("spearman_corr_threshold") = 0.5,
                    nb::arg("kruskal_pvalue_threshold") = 0.025, nb::arg("cramers_v_threshold") = 0.5,
                    nb::arg("sample_size") = 5000, nb::arg("max_dataframe_sample_size") = 20000,
                    nb::arg("use_spearman_corr") = true, nb::arg("use_kruskal") = true,
                    nb::arg("use_cramers_v") = true, nb::arg("debugging") = false,
                    nb::arg("time_threshold") = 300.0, nb::arg("optimize") = false,
                    nb::arg("min_support_threshold") = 0.0, nb::arg("min_confidence_threshold") = 0.0,
                    nb::arg("top_k") = nb::none(), nb::arg("cutoff_percentage") = 70,
                    ql::hints({{"smart_adjustment", B}, {"spearman_corr_threshold", F},
                               {"kruskal_pvalue_threshold", F}, {"cramers_v_threshold", F}, {"sample_size", I},
                               {"max_dataframe_sample_size", I}, {"use_spearman_corr", B}, {"use_kruskal", B},
                               {"use_cramers_v", B}, {"debugging", B}, {"time_threshold", F}, {"optimize", B},
                               {"min_support_threshold", F}, {"min_confidence_threshold", F},
                               {"top_k", nb::str("int | None")}, {"cutoff_percentage", I},
                               {"return", nb::str("list[EntityTest] | tuple[list[EntityTest, list[Rule], list[Rule]]]")}}),
                    "Mine association rules from the engine's frame and turn the best into data-pattern tests.")
            .method("predict_execution_time", &predict_execution_time, nb::arg("self"), nb::arg("params"),
                    ql::hints({{"params", nb::str("dict[str, float]")}, {"return", F}}),
                    "Expected duration in seconds of a mining run with these parameters (at least 0.1).")
            .build();

    add_multi_fraction_engine(m);
}
