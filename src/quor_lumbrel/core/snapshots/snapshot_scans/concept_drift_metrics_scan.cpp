// quor_lumbrel.core.snapshots.snapshot_scans.concept_drift_metrics_scan: how the
// target is distributed within each class of a feature, base against comparison.
//
// A measure without a configured interval is tested against (0.0, 0.2), the
// interval the scan advertises: the registered distances stay within [0, 1]
// (Jensen-Shannon below 0.84), so an upper bound of 1.0 would let only the
// unbounded Kullback-Leibler divergence ever report drift.
#include "ql/checked.h"
#include "ql/module.h"
#include "ql/state.h"
#include "declarations.h"
#include "drift_thresholds.h"
#include <nanobind/ndarray.h>
#include <algorithm>

namespace {
namespace nb = nanobind;

// For each feature, two conditional probability tables are compared column by column, and the
// largest distance becomes that feature's value for a measure. Control runs from `execute`, which
// selects registered measures, through `calculate_concept_drift_measures`, which fills a feature
// to measure to value dict, to `test_metrics`, which checks each value against its interval. Three
// known measures are evaluated natively and others are called as Python functions, yet both kinds
// follow the same rule for picking the maximum. The result is finally cut to the issue storage
// limit.
constexpr const char *kMod = "quor_lumbrel.core.snapshots.snapshot_scans.concept_drift_metrics_scan";

struct State {
    ql::Ref drift_measures{"drift_measures", "quor_lumbrel.core.measures.drift_measures"};
    ql::Ref calculate_conditional_probs{"calculate_conditional_probs", "quor_lumbrel.core.datasets.utils", "calculate_conditional_probs"};
    ql::Ref np{"np", "numpy"};
    ql::Ref ConceptDriftMetricScan{"ConceptDriftMetricScan"};
    ql::Ref calculate_concept_drift_measures{"calculate_concept_drift_measures"};
    ql::Ref self_module{"sys.modules[__name__]", kMod};  // the helpers the tester calls by name
};
ql::ModuleState<State> S(kMod);

using Matrix = nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

// The registered measures computed in place on one pair of class columns, as
// scipy defines them: entropy (KL) and the Jensen-Shannon distance normalise
// both vectors (a zero sum gives NaN), the earth mover's distance takes the
// entries as equally weighted samples (mean gap of the sorted values).
enum class Builtin { None, Emd, Jsd, Kl };

// One term of the relative entropy, in natural logarithms. NaN is tested first because comparisons
// with it are false and it would otherwise end up as infinity. A zero x contributes nothing, while
// a positive x against a zero y gives infinity: (0.5, 0.25) yields 0.5 * ln 2, about 0.347.
double rel_entr(double x, double y) {
    if (std::isnan(x) || std::isnan(y)) return NAN;
    if (x > 0 && y > 0) return x * std::log(x / y);
    if (x == 0 && y >= 0) return 0.0;
    return INFINITY;
}

// Both vectors must have the same length, since the size of the first one bounds every loop.
double builtin_value(Builtin kind, const std::vector<double> &p_in, const std::vector<double> &q_in) {
    const size_t k = p_in.size();
    if (kind == Builtin::Emd) {
        // Sorting works on copies, leaving the inputs in row order. For {0.2, 0.8} against {0.5,
        // 0.5} the sorted gaps are 0.3 and 0.3, so the result is 0.6 / 2 = 0.3.
        std::vector<double> p = p_in, q = q_in;
        std::sort(p.begin(), p.end());
        std::sort(q.begin(), q.end());
        double gap = 0;
        for (size_t i = 0; i < k; ++i) gap += std::fabs(p[i] - q[i]);
        return k ? gap / double(k) : NAN;
    }
    double sp = 0, sq = 0;
    for (size_t i = 0; i < k; ++i) sp += p_in[i], sq += q_in[i];
    if (kind == Builtin::Kl) {
        double total = 0;
        // Not symmetric: the base vector is weighed against the comparison one. {0.5, 0.5} against
        // {0.25, 0.75} gives 0.347 - 0.203, about 0.144, and a class of the target found only in
        // the base makes the total infinite.
        for (size_t i = 0; i < k; ++i) total += rel_entr(p_in[i] / sp, q_in[i] / sq);
        return total;
    }
    double total = 0;
    for (size_t i = 0; i < k; ++i) {
        // The midpoint is positive wherever either share is, so no term becomes infinite for
        // non-negative input. Fully disjoint {1, 0} and {0, 1} have midpoints of 0.5, a total of 2
        // * ln 2 and thus the maximum, sqrt(ln 2), about 0.833.
        double a = p_in[i] / sp, b = q_in[i] / sq, m = (a + b) / 2;
        total += rel_entr(a, m) + rel_entr(b, m);
    }
    return std::sqrt(total / 2);
}

// Recognition is by object identity and not by name, so a wrapped or substituted function counts
// as None and is called through Python.
Builtin builtin_of(nb::handle f) {
    nb::handle m = S.drift_measures();
    if (f.is(m.attr("earth_mover_distance"))) return Builtin::Emd;
    if (f.is(m.attr("jensen_shannon_distance"))) return Builtin::Jsd;
    if (f.is(m.attr("kl_divergence"))) return Builtin::Kl;
    return Builtin::None;
}

nb::object calculate_concept_drift_measures(nb::handle snapshot, nb::handle drift_functions, nb::handle log,
                                            nb::handle number_of_bins, nb::kwargs) {
    nb::object tables = S.calculate_conditional_probs()(snapshot.attr("dataset"), snapshot.attr("comparison_dataset"),
                                                        nb::arg("number_of_bins") = number_of_bins);
    nb::dict out;
    nb::object all = nb::slice(nb::none(), nb::none(), nb::none());
    for (auto [feature, pair] : ql::checked<nb::dict>(tables, "tables")) {
        nb::dict values;
        // The inner dict is stored before it is filled; both handles refer to the same object, so
        // later writes show up in the output.
        out[feature] = values;
        // The pair holds the base table first and the comparison table second, with one column per
        // class of the feature.
        nb::object bm = pair[0], cm = pair[1];
        // columns as vectors, taken once per feature and shared by the measures
        Py_ssize_t n = ql::to_long(bm.attr("shape")[1]);
        std::vector<std::pair<nb::object, nb::object>> cols;
        bool any_python = false;
        // Numpy column slices are built only if at least one measure has to be called in Python;
        // the native ones read the matrices below.
        for (nb::handle f : drift_functions) any_python |= builtin_of(f) == Builtin::None;
        // With zero columns the loop still asks for column 0, so that numpy raises its index error
        // here and `cols[0]` is never read from an empty vector.
        for (Py_ssize_t i = 0; any_python && i < std::max<Py_ssize_t>(n, 1); ++i)
            cols.emplace_back(bm[nb::make_tuple(all, nb::int_(i))], cm[nb::make_tuple(all, nb::int_(i))]);
        nb::handle np = S.np();
        // Converts to row-major float64, the element type and layout `Matrix` requires, whatever
        // the tables hold.
        Matrix B = nb::cast<Matrix>(np.attr("ascontiguousarray")(bm, nb::arg("dtype") = "float64"));
        Matrix C = nb::cast<Matrix>(np.attr("ascontiguousarray")(cm, nb::arg("dtype") = "float64"));
        // The row count of the base table is used to read both matrices, so the two must list the
        // same target classes.
        const size_t k = B.shape(0);
        auto column = [&](const Matrix &M, Py_ssize_t i) {
            std::vector<double> v(k);
            for (size_t r = 0; r < k; ++r) v[r] = M(r, size_t(i));
            return v;
        };
        for (nb::handle f : drift_functions) {
            Builtin kind = builtin_of(f);
            nb::object name;
            double running;
            if (kind == Builtin::None) {
                // A Python measure returns a record with a name and a value, and the record's name
                // becomes the key; native measures use the function's `__name__`.
                nb::object first = f(cols[0].first, cols[0].second);
                name = first.attr("name");
                running = ql::to_double(first.attr("value"));
            } else {
                // Gives native measures the same index error that numpy raises for Python ones on
                // an empty table.
                if (n == 0) throw nb::index_error("index 0 is out of bounds for axis 1 with size 0");
                name = f.attr("__name__");
                running = builtin_value(kind, column(B, 0), column(C, 0));
            }
            for (Py_ssize_t i = 1; i < n; ++i) {
                double v = kind == Builtin::None
                               ? ql::to_double(f(cols[size_t(i)].first, cols[size_t(i)].second).attr("value"))
                               : builtin_value(kind, column(B, i), column(C, i));
                if (std::isnan(v)) v = 0.0;
                // Written as a negated comparison so that a NaN from the first column is replaced
                // by the next value. Later NaNs count as 0: the series NaN, 0.1, NaN, 0.3 ends at
                // 0.3. With a single column a NaN is kept.
                if (!(running > v)) running = v;
            }
            values[name] = nb::float_(running);
        }
    }
    log.attr("info")("Calculated concept drift measures.");
    return out;
}

// Every feature and measure pair is tested under one shared segment, which is created first and
// handed to `result` at the end.
nb::object test_metrics(nb::handle drift_measures, nb::handle calculated, nb::handle lookup, nb::handle ignore) {
    quor::scans::Tester t(S.self_module(), drift_measures, lookup, ignore, nb::str("concept_drift"));
    t.log = S.ConceptDriftMetricScan().attr("log");
    nb::object seg = t.segment();
    for (auto [feature, by_name] : ql::checked<nb::dict>(calculated, "calculated"))
        for (auto [name, value] : ql::checked<nb::dict>(by_name, "by_name")) t.test(feature, name, value);
    return t.result(seg);
}

nb::object execute(nb::handle cls, nb::dict &kw) {
    nb::object snapshot = kw["snapshot"];
    nb::object log = cls.attr("log");
    log.attr("info")("Starting scan execution.");
    // Drift is a comparison, so both datasets must be present before any table is built.
    if (snapshot.attr("dataset").is_none() || snapshot.attr("comparison_dataset").is_none())
        throw nb::value_error(
            "A concept drift scan requires a snapshot with a dataset and a matching comparison dataset.");
    nb::object names = kw["concept_drift_measures"];
    nb::list chosen;
    for (nb::handle f : quor::scans::registry(quor::scans::kConceptDriftMetrics))
        if (names.is_none() || ql::contains(names, f.attr("__name__"))) chosen.append(f);
    if (nb::len(chosen) == 0) throw nb::value_error("No appplicable concept drift measures available.");
    log.attr("info")("Calculating concept drift metrics for dataset.");
    // Options the declaration does not list are forwarded as extra keywords, which the calculation
    // accepts and leaves unused.
    nb::kwargs options = quor::scans::undeclared(quor::scans::kConceptDriftMetrics, kw);
    nb::object calculated = S.calculate_concept_drift_measures()(
        nb::arg("snapshot") = snapshot, nb::arg("drift_functions") = chosen, nb::arg("log") = log,
        nb::arg("number_of_bins") = kw["number_of_bins"], **options);
    log.attr("info")(nb::str("Computed concept drift metrics for the snapshot ") + nb::str(calculated) + nb::str("."));
    log.attr("debug")(nb::str("Metrics = ") + nb::str(calculated));
    nb::object thresholds = kw["thresholds"];
    const quor::scans::Interval &i = quor::scans::kConceptDriftMetrics.interval;
    // The declared interval serves as the fallback for a measure that has none configured: with
    // (0.0, 0.2), a distance of 0.3 lies beyond the upper bound.
    nb::object own = nb::make_tuple(i.lower, i.upper);
    nb::dict lookup;
    for (nb::handle f : chosen) {
        nb::object name = f.attr("__name__");
        // Keyed by `__name__`, with one interval for each chosen measure, so testing does not need
        // to consult the configuration again.
        lookup[name] = ql_drift_side::interval(name, ql_drift_side::drifts_below(f), thresholds, nb::none(), own);
    }
    // Looked up on `cls`, so a subclass that overrides `test_metrics` has its own version used.
    nb::object tested = cls.attr("test_metrics")(
        nb::arg("drift_measures") = chosen, nb::arg("calculated_measures") = calculated,
        nb::arg("threshold_lookup") = lookup,
        nb::arg("ignore_thresholds") =
            quor::scans::ignore_by_side(chosen, kw["ignore_lower_threshold"], kw["ignore_upper_threshold"]));
    log.attr("info")("Completed scan execution.");
    // The limit is applied after all pairs have been tested, so it does not affect which measures
    // are evaluated.
    return quor::scans::cut(tested, kw["issue_storage_limit"]);
}

}  // namespace

QL_MODULE("quor_lumbrel.core.snapshots.snapshot_scans.concept_drift_metrics_scan", m) {
    const quor::scans::ScanDecl &d = quor::scans::kConceptDriftMetrics;
    ql::def(m, "calculate_concept_drift_measures", &calculate_concept_drift_measures, nb::arg("snapshot"),
            nb::arg("drift_functions"), nb::arg("log"), nb::arg("number_of_bins") = quor::scans::default_of(d, "number_of_bins"),
            nb::arg("kwargs"), quor::scans::drift_hints(),
            ql::hints({{"return", nb::str("dict[str, dict[str, Any]]")}}),
            "The concept-drift measures of `drift_functions` for each feature: the largest distance, over the "
            "feature's classes (its categories, or `number_of_bins` quantile bins), between the base and the "
            "comparison dataset's distributions of the target given that class; feature -> measure name -> value. "
            "Further keywords are not used.");
    quor::scans::define(m, "concept_drift");
    quor::scans::build_scan(
        m, d, &execute,
        {{"test_metrics", ql::function("test_metrics", "ConceptDriftMetricScan.test_metrics", kMod, &test_metrics,
                                       nb::arg("drift_measures"), nb::arg("calculated_measures"),
                                       nb::arg("threshold_lookup") = nb::none(),
                                       nb::arg("ignore_thresholds") = nb::make_tuple(false, false),
                                       quor::scans::drift_hints(),
                                       ql::hints({{"return", quor::scans::scan_result_hint()}}),
                                       quor::scans::kDriftTestDoc)}});
}
