// The conditional-probability matrices of the concept-drift measures for two
// Spark datasets: the share of each target class among the rows of each
// feature class, in the base and in the comparison dataset. The classes are
// those the pandas back end forms (categories as they are, numbers in
// quantile bins over both datasets' values, a missing value in a class of its
// own), and the driver receives only counts: one row count per binned column,
// the order statistics that make the bin edges, and the joint counts of the
// classes.
//
// The edges are numpy's linear quantiles computed from the two order
// statistics around each quantile's position, which Spark's approximate
// percentile returns exactly while a column holds fewer values than its
// accuracy (10,000); above that a statistic may be off by a rank in 10,000,
// so a row near an edge may fall into the neighbouring bin.
#include "quor_lumbrel/spark/spark_handlers.h"
#include "ql/checked.h"
#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace quor::spark_h {
namespace {

constexpr long kAccuracy = 10000;

struct Column {
    nb::object name;       // in its dataset
    bool categorical;      // classes are the values themselves
    std::vector<double> edges;
};

std::string type_name(nb::handle frame, nb::handle name) {
    // held while its fields are read: a Connect frame hands out a new schema at each reading
    nb::object schema = frame.attr("schema");
    nb::object fields = schema.attr("fields");
    for (nb::handle field : fields)
        if (field.attr("name").equal(name)) return nb::cast<std::string>(field.attr("dataType").attr("typeName")());
    return std::string();
}

bool is_float(const std::string &t) { return t == "double" || t == "float"; }

// What numpy cannot cut into quantile bins of numbers.
const char *time_kind(const std::string &t) {
    if (t == "date" || t == "timestamp" || t == "timestamp_ntz") return "date";
    if (t == "interval" || t.rfind("day", 0) == 0 || t.rfind("year", 0) == 0) return "duration";
    return nullptr;
}

// A value that counts: neither null nor NaN.
nb::object present(nb::handle frame, nb::handle name) {
    nb::object c = column(name);
    nb::object p = c.attr("isNotNull")();
    if (is_float(type_name(frame, name))) p = p & ~F().attr("isnan")(c);
    return p;
}

// The column as the number numpy bins (truth values as 0 and 1, decimals as
// the floats they stand for), null where it holds no value.
nb::object number(nb::handle frame, nb::handle name) {
    return F().attr("when")(present(frame, name), column(name).attr("cast")("double"));
}

// The class of each row: the value of a categorical column (NaN taken as
// null, the one missing class), else the number of edges at or below the
// value, 0 for a row without a value.
nb::object row_class(nb::handle frame, const Column &c) {
    nb::object f = F();
    if (c.categorical) return f.attr("when")(present(frame, c.name), column(c.name));
    nb::object v = number(frame, c.name);
    nb::object bin = lit(nb::int_(0));
    for (double e : c.edges) bin = bin + f.attr("when")(ge(v, lit(nb::float_(e))), lit(nb::int_(1))).attr("otherwise")(lit(nb::int_(0)));
    return f.attr("when")(present(frame, c.name), bin).attr("otherwise")(lit(nb::int_(0)));
}

// numpy's linear interpolation between two order statistics.
double lerp(double a, double b, double t) {
    if (a == b) return a;
    const double d = b - a;
    double r = t >= 0.5 ? b - d * (1.0 - t) : a + d * t;
    // numpy gives NaN between an infinity and its neighbour; the edge is then
    // the lower statistic, as the pandas back end takes it
    if (std::isnan(r)) r = a;
    return r;
}

// numpy's position of quantile q among n values (method "linear").
double position(double q, long n) { return q * double(n) + (1.0 + q * (1.0 - 1.0 - 1.0)) - 1.0; }

// Each binned column gets the edges of `bins` quantile bins over the values
// of both frames together: one job counts the values, one reads the order
// statistics at every position the quantiles need.
void set_edges(std::vector<Column *> binned, nb::handle base, nb::handle comparison, std::vector<nb::object> other_names,
               long bins) {
    if (binned.empty()) return;
    nb::object f = F();
    nb::list base_cols, comp_cols;
    for (size_t i = 0; i < binned.size(); ++i) {
        std::string alias = "v" + std::to_string(i);
        base_cols.append(number(base, binned[i]->name).attr("alias")(alias));
        comp_cols.append(number(comparison, other_names[i]).attr("alias")(alias));
    }
    nb::object both = base.attr("select")(*base_cols).attr("union")(comparison.attr("select")(*comp_cols));
    nb::list counts;
    for (size_t i = 0; i < binned.size(); ++i) counts.append(f.attr("count")(f.attr("col")("v" + std::to_string(i))));
    nb::object row = both.attr("select")(*counts).attr("first")();
    std::vector<long> n(binned.size());
    for (size_t i = 0; i < binned.size(); ++i) n[i] = ql::as_integer<long>(row[nb::int_(Py_ssize_t(i))]);
    // per column: the ranks each quantile reads, and the order statistics asked for
    std::vector<std::vector<long>> ranks(binned.size());
    nb::list asked;
    std::vector<size_t> slot;
    for (size_t i = 0; i < binned.size(); ++i) {
        if (n[i] == 0) continue;  // no value: every row is in the missing class
        for (long k = 0; k < bins; ++k) {
            double at = std::clamp(position(double(k) / double(bins), n[i]), 0.0, double(n[i] - 1));
            long lo = long(std::floor(at));
            ranks[i].push_back(lo);
            ranks[i].push_back(std::min(lo + 1, n[i] - 1));
        }
        std::vector<long> distinct = ranks[i];
        std::sort(distinct.begin(), distinct.end());
        distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
        nb::list levels;
        for (long r : distinct) levels.append(nb::float_((double(r) + 0.5) / double(n[i])));
        asked.append(f.attr("percentile_approx")(f.attr("col")("v" + std::to_string(i)), levels, kAccuracy));
        slot.push_back(i);
        ranks[i] = distinct;
    }
    if (slot.empty()) return;
    nb::object stats = both.attr("select")(*asked).attr("first")();
    for (size_t s = 0; s < slot.size(); ++s) {
        const size_t i = slot[s];
        std::map<long, double> at_rank;
        nb::object values = stats[nb::int_(Py_ssize_t(s))];
        for (size_t j = 0; j < ranks[i].size(); ++j) at_rank[ranks[i][j]] = ql::to_double(values[nb::int_(Py_ssize_t(j))]);
        for (long k = 0; k < bins; ++k) {
            const double q = double(k) / double(bins);
            const double at = position(q, n[i]);
            double e;
            if (at >= double(n[i] - 1)) e = at_rank[n[i] - 1];
            else if (at < 0) e = at_rank[0];
            else {
                const long lo = long(std::floor(at));
                e = lerp(at_rank[lo], at_rank[lo + 1], at - double(lo));
            }
            binned[i]->edges.push_back(e);
        }
    }
}

bool missing(nb::handle v) {
    return v.is_none() || (PyFloat_Check(v.ptr()) && std::isnan(PyFloat_AS_DOUBLE(v.ptr())));
}

// The classes in ascending order, the missing class last.
nb::list sorted_classes(const nb::list &classes) {
    nb::list present_ones;
    bool any_missing = false;
    for (nb::handle c : classes) {
        if (missing(c)) any_missing = true;
        else if (!ql::contains(present_ones, c)) present_ones.append(c);
    }
    nb::list out = ql::checked<nb::list>(ql::builtin("sorted")(present_ones), "sorted()");
    if (any_missing) out.append(nb::none());
    return out;
}

Py_ssize_t index_of(const nb::list &classes, nb::handle value) {
    if (missing(value)) return Py_ssize_t(classes.size()) - 1;
    return ql::as_integer<Py_ssize_t>(classes.attr("index")(value));
}

using Counts = std::vector<std::pair<nb::object, nb::object>>;  // (target class, feature class) -> rows

Counts joint_counts(nb::handle frame, const Column &target, const Column &feature, std::vector<long> &rows) {
    nb::object grouped = frame.attr("select")(row_class(frame, target).attr("alias")("t"),
                                              row_class(frame, feature).attr("alias")("f"))
                             .attr("groupBy")("t", "f")
                             .attr("count")()
                             .attr("collect")();
    Counts out;
    for (nb::handle r : grouped) {
        out.emplace_back(nb::borrow(r[nb::int_(0)]), nb::borrow(r[nb::int_(1)]));
        rows.push_back(ql::as_integer<long>(r[nb::int_(2)]));
    }
    return out;
}

// One matrix: target classes by rows, feature classes by columns; a cell is
// the joint share of the dataset's rows divided by the feature class's
// share, as the pandas back end computes it.
nb::object matrix(const nb::list &targets, const nb::list &features, const Counts &counts, const std::vector<long> &rows) {
    const size_t nt = targets.size(), nf = features.size();
    std::vector<long> joint(nt * nf, 0), per_feature(nf, 0);
    long total = 0;
    for (size_t i = 0; i < counts.size(); ++i) {
        size_t r = size_t(index_of(targets, counts[i].first)), c = size_t(index_of(features, counts[i].second));
        joint[r * nf + c] += rows[i];
        per_feature[c] += rows[i];
        total += rows[i];
    }
    nb::object np = ql::imp("numpy");
    nb::object out = np.attr("zeros")(nb::make_tuple(nt, nf));
    if (nt * nf == 0) return out;
    if (total == 0) {
        PyErr_SetString(PyExc_ZeroDivisionError, "division by zero");
        throw nb::python_error();
    }
    for (size_t r = 0; r < nt; ++r)
        for (size_t c = 0; c < nf; ++c) {
            const double freq = double(per_feature[c]) / double(total);
            const double v = double(joint[r * nf + c]) / double(total);
            out[nb::make_tuple(r, c)] = nb::float_(freq > 0.0 ? v / freq : 0.0);
        }
    return out;
}

// Every class of either side, bins 1..k of a binned column among them.
// (The target's: a binned target on either side brings the bins.)
nb::list classes_of(const Column &a, const Counts &ca, const Column &b, const Counts &cb, bool feature, long bins) {
    nb::list all;
    for (const Counts *c : {&ca, &cb})
        for (auto &[t, f] : *c) all.append(feature ? f : t);
    if (!a.categorical || !b.categorical)
        for (long k = 1; k <= bins; ++k) all.append(nb::int_(k));
    return sorted_classes(all);
}

nb::dict spark_conditional_probs(nb::handle base_ds, nb::handle comparison_ds, nb::handle number_of_bins) {
    const long bins = ql::as_integer<long>(ql::builtin("int")(number_of_bins));
    nb::object base = base_ds.attr("_all_data"), comparison = comparison_ds.attr("_all_data");
    Column bt{base_ds.attr("target_name"), ql::truth(base_ds.attr("is_target_categorical")()), {}};
    Column ct{comparison_ds.attr("target_name"), ql::truth(comparison_ds.attr("is_target_categorical")()), {}};
    nb::object categorical = base_ds.attr("categorical_features");
    nb::object log = ql::imp("logging").attr("getLogger")("quor_lumbrel.spark.calculation_handlers");
    std::vector<Column> bf, cf;
    for (nb::handle name : base_ds.attr("feature_names")) {
        const bool cat = ql::contains(categorical, name);
        if (!cat) {
            const char *times = time_kind(type_name(base, name));
            if (!times) times = time_kind(type_name(comparison, name));
            if (times) {  // no quantile bins of numbers: left out, and said so
                log.attr("warning")("concept drift of feature %r not computed: its values are %ss, not numbers", name,
                                    nb::str(times));
                continue;
            }
        }
        bf.push_back(Column{nb::borrow(name), cat, {}});
        cf.push_back(Column{nb::borrow(name), cat, {}});
    }
    // The two targets share their edges, as each feature's two sides do.
    std::vector<Column *> binned;
    std::vector<nb::object> other;
    std::vector<Column *> mirrors;
    if (!bt.categorical || !ct.categorical) {
        binned.push_back(&bt);
        other.push_back(ct.name);
        mirrors.push_back(&ct);
    }
    for (size_t i = 0; i < bf.size(); ++i)
        if (!bf[i].categorical) {
            binned.push_back(&bf[i]);
            other.push_back(cf[i].name);
            mirrors.push_back(&cf[i]);
        }
    set_edges(binned, base, comparison, other, bins);
    for (size_t i = 0; i < binned.size(); ++i) mirrors[i]->edges = binned[i]->edges;

    nb::dict out;
    for (size_t i = 0; i < bf.size(); ++i) {
        std::vector<long> brows, crows;
        Counts bc = joint_counts(base, bt, bf[i], brows), cc = joint_counts(comparison, ct, cf[i], crows);
        nb::list targets = classes_of(bt, bc, ct, cc, false, bins);
        nb::list features = classes_of(bf[i], bc, cf[i], cc, true, bins);
        out[bf[i].name] = nb::make_tuple(matrix(targets, features, bc, brows), matrix(targets, features, cc, crows));
    }
    return out;
}

}  // namespace

void register_conditional_probs(nb::handle proxy) {
    nb::object fn = ql::function(
        "spark_conditional_probs", "spark_conditional_probs", "quor_lumbrel.spark.calculation_handlers",
        &spark_conditional_probs, nb::arg("base_dataset"), nb::arg("comparison_dataset"), nb::arg("number_of_bins"),
        "The conditional probabilities of the target's classes given each feature's classes, in two Spark "
        "datasets, as the pandas back end gives them (feature -> (base matrix, comparison matrix)), counted in "
        "Spark.");
    register_both(proxy, "conditional_probs", fn);
}

}  // namespace quor::spark_h
