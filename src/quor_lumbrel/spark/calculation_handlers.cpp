// quor_lumbrel.spark.calculation_handlers: histograms and the two-sample
// Kolmogorov-Smirnov test computed inside Spark. The driver receives counts
// per bucket or category, a minimum and a maximum, one statistic and two row
// counts; the values themselves stay in Spark.
#include "quor_lumbrel/core/measures/two_sample_ks.h"
#include "quor_lumbrel/spark/spark_handlers.h"
#include "kernels/ranked_cells.h"
#include "ql/checked.h"
#include "ql/module.h"
#include "ql/state.h"
#include <map>

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref calculation_handlers{"calculation_handlers", "quor_lumbrel.core.calculation_handlers"};
    ql::Ref Counter{"Counter", "collections", "Counter"};
    ql::Ref DataFrame{"DataFrame", "pyspark.sql", "DataFrame"};
    ql::Ref np{"np", "numpy"};
    ql::Ref stats{"stats", "scipy.stats"};
    ql::Ref typing{"typing", "typing"};
    ql::Ref Window{"Window", "pyspark.sql.window", "Window"};
};
ql::ModuleState<State> S("quor_lumbrel.spark.calculation_handlers");
}  // namespace

namespace {
namespace nb = nanobind;
using namespace quor::spark_h;
using quor::metrics::p;
using quor::metrics::p_def;
using quor::metrics::p_rest;

constexpr const char *kMod = "quor_lumbrel.spark.calculation_handlers";

nb::object first_field_name(nb::handle df) { return df.attr("schema").attr("fields")[0].attr("name"); }

nb::object id_func(nb::handle x) { return nb::borrow(x); }

// In place on the NumPy array: shift the smallest element to 0, stretch so
// the largest becomes max - min, shift by min.
nb::object scale_range(nb::handle input, nb::handle min, nb::handle max) {
    nb::object np = S.np.get();
    auto inplace = [&](PyObject *(*op)(PyObject *, PyObject *), nb::handle rhs) {
        PyObject *r = op(input.ptr(), rhs.ptr());
        if (!r) throw nb::python_error();
        Py_DECREF(r);
    };
    inplace(PyNumber_InPlaceAdd, -np.attr("min")(input));
    inplace(PyNumber_InPlaceMultiply, (nb::borrow(max) - nb::borrow(min)) / np.attr("max")(input));
    inplace(PyNumber_InPlaceAdd, min);
    return input.attr("tolist")();
}

// Counts of `value_col` in `bins` equal-width buckets between min_val and
// max_val. Buckets hold their lower bound; the last one also holds max_val,
// so the largest value of the data that set the bounds is counted. The
// bucket expression is built from columns and literals, never from SQL
// text, so no column name or number can change the query.
nb::tuple compute_numeric_histogram(nb::handle df, nb::handle value_col, nb::handle max_val, nb::handle min_val,
                                    nb::handle bins) {
    nb::object f = F();
    const long n = ql::as_integer<long>(ql::builtin("int")(bins));
    const double lo = ql::to_double(nb::float_(min_val)), hi = ql::to_double(nb::float_(max_val));
    nb::object v = column(value_col);
    nb::object bucket = f.attr("when")(eq(v, lit(nb::float_(hi))), lit(nb::int_(n)))
                            .attr("otherwise")(f.attr("width_bucket")(v, lit(nb::float_(lo)), lit(nb::float_(hi)),
                                                                    lit(nb::int_(n))));
    nb::object table = df.attr("sparkSession").attr("range")(1, n + 1).attr("withColumnRenamed")("id", "bucket");
    nb::object rows = df.attr("select")(bucket.attr("alias")("bucket"))
                          .attr("groupBy")("bucket")
                          .attr("count")()
                          .attr("join")(table, "bucket", "right_outer")
                          .attr("select")("bucket", f.attr("coalesce")(f.attr("col")("count"), lit(nb::int_(0))).attr("alias")("count"))
                          .attr("orderBy")("bucket")
                          .attr("collect")();
    nb::list counts, edges;
    for (nb::handle row : rows) counts.append(row[nb::int_(1)]);
    const double w = (hi - lo) / double(n);
    for (long i = 0; i <= n; ++i) edges.append(nb::float_(lo + double(i) * w));
    return nb::make_tuple(edges, counts);
}

// Count shares of a frame, or the empty list when nothing was counted.
nb::list shares(nb::handle counts) {
    nb::object np = S.np.get();
    nb::object total = np.attr("sum")(counts);
    if (!ql::truth(gt(total, nb::int_(0)))) return nb::list();
    return nb::list(np.attr("array")(counts) / total);
}

nb::tuple categorical_histogram(nb::handle expected, nb::handle actual, nb::handle name) {
    nb::object counter = S.Counter.get();
    // Every NaN is one category, in both samples alike (two NaN objects are
    // two keys of a dict).
    nb::object nan = nb::float_(std::nan(""));
    auto count = [&](nb::handle frame) {
        nb::dict d;
        for (nb::handle row : frame.attr("groupBy")(column(name)).attr("agg")(F().attr("count")(column(name))).attr("collect")()) {
            nb::object key = row[nb::int_(0)];
            if (PyFloat_Check(key.ptr()) && std::isnan(PyFloat_AS_DOUBLE(key.ptr()))) key = nan;
            d[key] = row[nb::int_(1)];
        }
        return counter(d);
    };
    nb::object e = count(expected), a = count(actual);
    nb::object sum = ql::builtin("sum");
    nb::object ne = sum(e.attr("values")()), na = sum(a.attr("values")());
    // The categories in sorted order (NaN last): the order Spark returns
    // groups in depends on its partitions, and the measures sum over the
    // categories in this order, so a fixed order keeps their last digits.
    nb::list combined;
    bool has_nan = false;
    for (nb::handle c : e + a) {
        if (c.is(nan)) has_nan = true;
        else combined.append(c);
    }
    combined.sort();
    if (has_nan) combined.append(nan);
    for (nb::handle c : combined) {
        if (!ql::contains(e, c)) e[c] = 0;
        if (!ql::contains(a, c)) a[c] = 0;
    }
    auto share_list = [&](nb::handle counts, nb::handle total) {
        nb::list out;
        if (!ql::truth(gt(total, nb::int_(0)))) return out;
        for (nb::handle c : combined) out.append(nb::float_(counts[c]) / nb::float_(total));
        return out;
    };
    return nb::make_tuple(share_list(e, ne), share_list(a, na));
}

// The values present (neither null nor NaN) and the numeric bounds of both
// samples together, in one job; NaN values are left out of the bounds (Spark
// orders NaN above every number, which would make it the maximum).
struct Extent {
    long values;
    nb::object lo, hi;
};

Extent extent(nb::handle combined, nb::handle name) {
    nb::object f = F();
    nb::object v = column(name);
    // the finite values: -inf and +inf are read as these bounds
    nb::object numbers = finite_number(v);
    nb::object row = combined.attr("select")(f.attr("count")(present_number(v)), f.attr("min")(numbers),
                                             f.attr("max")(numbers)).attr("first")();
    return {ql::as_integer<long>(row[nb::int_(0)]), row[nb::int_(1)], row[nb::int_(2)]};
}

// One sample's counts in the n buckets between lo and hi, its -inf and +inf
// apart, and per bucket (0 and n + 1 outside the bounds included) the
// smallest and largest finite value it holds: one job.
struct FrameBins {
    std::vector<long long> counts;
    long long negative = 0, positive = 0;
    std::map<long, std::pair<double, double>> extremes;
};

constexpr long kNegativeInfinity = -1, kPositiveInfinity = -2;

FrameBins frame_bins(nb::handle df, nb::handle name, nb::handle max_val, nb::handle min_val, long n) {
    nb::object f = F();
    const double lo = ql::to_double(nb::float_(min_val)), hi = ql::to_double(nb::float_(max_val));
    nb::object v = column(name);
    nb::object bucket = f.attr("when")(eq(v, lit(nb::float_(INFINITY))), lit(nb::int_(kPositiveInfinity)))
                            .attr("when")(eq(v, lit(nb::float_(-INFINITY))), lit(nb::int_(kNegativeInfinity)))
                            .attr("when")(eq(v, lit(nb::float_(hi))), lit(nb::int_(n)))
                            .attr("otherwise")(f.attr("width_bucket")(v, lit(nb::float_(lo)), lit(nb::float_(hi)),
                                                                      lit(nb::int_(n))));
    nb::object number = finite_number(v).attr("cast")("double");
    nb::object rows = df.attr("select")(bucket.attr("alias")("bucket"), number.attr("alias")("v"))
                          .attr("groupBy")("bucket")
                          .attr("agg")(f.attr("count")(lit(nb::int_(1))), f.attr("min")("v"), f.attr("max")("v"))
                          .attr("collect")();
    FrameBins out;
    out.counts.assign(size_t(n), 0);
    for (nb::handle row : rows) {
        nb::object b = row[nb::int_(0)];
        if (b.is_none()) continue;
        const long k = ql::as_integer<long>(b);
        const long long c = ql::as_integer<long long>(row[nb::int_(1)]);
        if (k == kPositiveInfinity) out.positive += c;
        else if (k == kNegativeInfinity) out.negative += c;
        else if (k >= 1 && k <= n) out.counts[size_t(k - 1)] += c;
        if (!row[nb::int_(2)].is_none())
            out.extremes[k] = {ql::to_double(row[nb::int_(2)]), ql::to_double(row[nb::int_(3)])};
    }
    return out;
}

// -inf and +inf read as the smallest and the largest finite value of the two
// samples together: each counts in the bucket that value falls in (none
// where it lies outside the bounds). False where the samples hold
// infinities and no finite value: there is nothing to bin them by.
bool read_infinities(std::vector<FrameBins> &bins) {
    long long infinite = 0;
    double lo = INFINITY, hi = -INFINITY;
    for (const FrameBins &b : bins) {
        infinite += b.negative + b.positive;
        for (const auto &[k, e] : b.extremes) lo = std::min(lo, e.first), hi = std::max(hi, e.second);
    }
    if (infinite == 0) return true;
    if (!(lo <= hi)) return false;
    long at_lo = 0, at_hi = 0;  // the buckets of the two extremes (the same in both samples)
    for (const FrameBins &b : bins)
        for (const auto &[k, e] : b.extremes) {
            if (e.first == lo) at_lo = k;
            if (e.second == hi) at_hi = k;
        }
    for (FrameBins &b : bins) {
        const long n = long(b.counts.size());
        if (at_lo >= 1 && at_lo <= n) b.counts[size_t(at_lo - 1)] += b.negative;
        if (at_hi >= 1 && at_hi <= n) b.counts[size_t(at_hi - 1)] += b.positive;
    }
    return true;
}

nb::tuple spark_histogram_handler(nb::handle expected_dist, nb::handle new_dist, nb::handle number_of_bins,
                                  nb::handle bucket_type, nb::handle is_categorical, nb::handle breakpoints,
                                  nb::kwargs) {
    nb::object name = first_field_name(expected_dist);
    if (ql::truth(is_categorical)) return categorical_histogram(expected_dist, new_dist, name);
    nb::object np = S.np.get();
    nb::object lo, hi;
    long n;
    if (!breakpoints.is_none()) {
        nb::object bp = nb::borrow(breakpoints);
        lo = bp[nb::int_(0)];
        hi = bp[nb::int_(-1)];
        n = long(nb::len(bp)) - 1;
    } else {
        nb::object combined = expected_dist.attr("union")(new_dist);
        Extent e = extent(combined, name);
        if (!number_of_bins.is_none()) {
            n = ql::as_integer<long>(ql::builtin("int")(number_of_bins));
        } else {
            n = long(quor::kernels::histogram_bins(e.values));
        }
        nb::object mn = e.lo, mx = e.hi;
        // No number in either sample: nothing to count.
        if (mn.is_none() || mx.is_none()) return nb::make_tuple(nb::list(), nb::list());
        nb::object grid = np.attr("arange")(0, n + 1) / nb::int_(n) * nb::int_(100);
        std::string kind = nb::isinstance<nb::str>(bucket_type) ? nb::cast<std::string>(bucket_type) : std::string();
        if (kind == "bins") {
            // scale_range(grid, lo, hi) spans the bounds; only its ends are
            // used, and those are taken as the bounds themselves, since
            // rescaling can leave the last one an ulp off the maximum.
            lo = mn, hi = mx;
        } else if (kind == "quantiles") {
            nb::list levels;
            for (long i = 0; i <= n; ++i) levels.append(nb::float_(double(i) / double(n)));
            nb::object q = first_value(combined.attr("select")(F().attr("percentile_approx")(column(name), levels)));
            lo = q[nb::int_(0)];
            hi = q[nb::int_(-1)];
        } else {
            lo = grid[nb::int_(0)];
            hi = grid[nb::int_(-1)];
        }
    }
    std::vector<FrameBins> bins;
    for (nb::handle frame : {expected_dist, new_dist}) bins.push_back(frame_bins(frame, name, hi, lo, n));
    if (!read_infinities(bins)) return nb::make_tuple(nb::list(), nb::list());
    nb::list out;
    for (const FrameBins &b : bins) {
        nb::list counts;
        for (long long c : b.counts) counts.append(c);
        out.append(shares(counts));
    }
    return nb::make_tuple(out[0], out[1]);
}

// The sample's distinct values (nulls and NaN left out) with the share of
// its rows at or below each.
nb::object get_cdf(nb::handle df, nb::handle col_name) {
    nb::object f = F();
    nb::object name = first_field_name(df);
    nb::object window = S.Window().attr("orderBy")(column(name));
    return quor::spark_ds::drop_missing(df.attr("select")(column(name)))
        .attr("withColumn")(col_name, f.attr("cume_dist")().attr("over")(window))
        .attr("distinct")();
}

// The Spark types whose values the test can place into ordered ranges by
// comparisons with a few of their own quantiles.
bool ranged_type(const std::string &type) {
    return type == "tinyint" || type == "smallint" || type == "int" || type == "bigint" || type == "float" ||
           type == "double" || type.rfind("decimal", 0) == 0;
}

// The test's statistic, computed without moving a sample into one task: the
// rows of both samples are counted per distinct value (a value of one
// sample only has no rows in the other); the values fall into ranges cut
// at a few quantiles of both samples together, each range's rows ordered
// apart from the others, and every range's running counts start from the
// rows of the ranges below it. At each value a sample's empirical
// distribution is its rows up to the value over its rows, as the two
// windows over all rows give it, so the largest gap is the same double.
nb::tuple ks_statistic(nb::handle df1, nb::handle df2, nb::handle name) {
    nb::object f = F(), win = S.Window.get(), col = f.attr("col");
    auto sample = [&](nb::handle df, long tag) {
        return quor::spark_ds::drop_missing(df.attr("select")(column(name)))
            .attr("select")(column(name).attr("alias")("v"), lit(nb::int_(tag)).attr("alias")("d"));
    };
    nb::object rows = sample(df1, 0).attr("unionAll")(sample(df2, 1));
    nb::object v = col("v"), d = col("d");
    nb::object counts = rows.attr("groupBy")("v").attr("agg")(
        f.attr("sum")(lit(nb::int_(1)) - d).attr("alias")("c1"), f.attr("sum")(d).attr("alias")("c2"));
    // each sample's rows (nulls and NaN left out), and the cuts, in one job
    const std::string type = nb::cast<std::string>(ql::to_str(rows.attr("dtypes")[nb::int_(0)][nb::int_(1)]));
    // a few ranges per core (a Connect session shows no cores: a few then)
    const long parallel = quor::spark_ds::is_classic(df1)
                              ? ql::as_integer<long>(df1.attr("sparkSession").attr("sparkContext").attr("defaultParallelism"))
                              : 4L;
    const long ranges = ranged_type(type) ? std::clamp(4 * parallel, 1L, 64L) : 1L;
    nb::list asked;
    for (long tag = 0; tag < 2; ++tag)
        asked.append(f.attr("count")(f.attr("when")(eq(d, lit(nb::int_(tag))), lit(nb::int_(1)))));
    nb::list levels;
    for (long k = 1; k < ranges; ++k) levels.append(nb::float_(double(k) / double(ranges)));
    if (ranges > 1) asked.append(f.attr("percentile_approx")(v, levels, nb::int_(1000)));
    nb::object row = rows.attr("select")(*asked).attr("first")();
    const Py_ssize_t n1 = ql::as_integer<Py_ssize_t>(row[nb::int_(0)]), n2 = ql::as_integer<Py_ssize_t>(row[nb::int_(1)]);
    // An empty sample has no distribution to compare: reported as SciPy
    // reports it, never as a p-value that reads "no drift".
    if (n1 == 0 || n2 == 0) throw nb::value_error(quor::measures::kEmptySample);
    // the range of a value: how many cuts lie below it
    nb::object range = lit(nb::int_(0));
    if (ranges > 1) {
        nb::object cuts = row[nb::int_(2)];
        nb::object last = nb::none();
        for (nb::handle c : cuts) {
            if (c.is_none() || (!last.is_none() && ql::truth(eq(c, last)))) continue;
            range = range + f.attr("when")(gt(v, lit(c)), lit(nb::int_(1))).attr("otherwise")(lit(nb::int_(0)));
            last = nb::borrow(c);
        }
    }
    counts = counts.attr("withColumn")("r", range);
    // each range's rows below it, over the ranges (a handful of rows) in order
    nb::object below = win.attr("orderBy")("r").attr("rowsBetween")(win.attr("unboundedPreceding"), nb::int_(-1));
    auto before = [&](const char *c) {
        return f.attr("coalesce")(f.attr("sum")(col(c)).attr("over")(below), lit(nb::int_(0)));
    };
    nb::object offsets = counts.attr("groupBy")("r")
                             .attr("agg")(f.attr("sum")("c1").attr("alias")("t1"), f.attr("sum")("c2").attr("alias")("t2"))
                             .attr("select")("r", before("t1").attr("alias")("o1"), before("t2").attr("alias")("o2"));
    nb::object up_to = win.attr("partitionBy")("r").attr("orderBy")("v").attr("rowsBetween")(
        win.attr("unboundedPreceding"), win.attr("currentRow"));
    auto cdf = [&](const char *c, const char *o, Py_ssize_t n) {
        return (f.attr("sum")(col(c)).attr("over")(up_to) + col(o)).attr("cast")("double") / lit(nb::float_(double(n)));
    };
    nb::object gaps = counts.attr("join")(f.attr("broadcast")(offsets), "r")
                          .attr("select")(f.attr("abs")(cdf("c1", "o1", n1) - cdf("c2", "o2", n2)).attr("alias")("gap"));
    return nb::make_tuple(first_value(gaps.attr("select")(f.attr("max")("gap"))), n1, n2);
}

nb::tuple spark_ks_2samp(nb::handle df1, nb::handle df2) {
    nb::tuple found = ks_statistic(df1, df2, first_field_name(df1));
    nb::object d = found[0];
    const Py_ssize_t n1 = ql::as_integer<Py_ssize_t>(found[1]), n2 = ql::as_integer<Py_ssize_t>(found[2]);
    const double en = std::sqrt(double(n1) * double(n2) / double(n1 + n2));
    nb::object lam = nb::float_((en + 0.12 + 0.11 / en) * ql::to_double(nb::float_(d)));
    nb::object p = S.stats().attr("kstwobign").attr("sf")(lam);
    return nb::make_tuple(nb::float_(d), nb::float_(p));
}

}  // namespace

QL_MODULE("quor_lumbrel.spark.calculation_handlers", m) {
    m.attr("SparkDataframe") = sql_frame();
    m.attr("SparkDataFrame") = S.DataFrame.get();
    m.attr("SparkClassicDataFrame") = classic_frame();
    nb::object ch = S.calculation_handlers.get();
    m.attr("proxy_calculation_for_type") = ch.attr("proxy_calculation_for_type");

    nb::object frame_t = m.attr("SparkDataframe"), typing = S.typing.get();
    ql::def(m, "id_func", &id_func, nb::arg("x"), ql::hints({{"x", nb::str("Any")}, {"return", nb::str("Any")}}),
            "Return `x` unchanged.");
    ql::def(m, "scale_range", &scale_range, nb::arg("input"), nb::arg("min"), nb::arg("max"),
            ql::hints({{"input", nb::str("numpy.ndarray")}, {"min", py_float()}, {"max", py_float()},
                       {"return", nb::str("list[float]")}}),
            "Stretch the NumPy array `input`, in place, so that its values run from `min` to `max`; return it as a "
            "list.");
    ql::def(m, "computeNumericHistogram", &compute_numeric_histogram, nb::arg("df"), nb::arg("value_col"),
            nb::arg("max_val"), nb::arg("min_val"), nb::arg("bins"),
            ql::hints({{"df", frame_t}, {"value_col", py_str()}, {"max_val", py_float()}, {"min_val", py_float()},
                       {"bins", py_int()}}),
            "Compute the count/frequency histogram of a numeric column.");
    nb::object floats = typing.attr("List")[py_float()];
    const Hints hist_hints{{"expected_dist", frame_t}, {"new_dist", frame_t}, {"number_of_bins", ql::optional(py_int())},
                           {"bucket_type", py_str()}, {"is_categorical", ql::builtin("bool")},
                           {"breakpoints", ql::optional(floats)}, {"kwargs", nb::str("Any")}};
    m.attr("spark_histogram_handler") = documented(handler(
        kMod, "spark_histogram_handler",
        {p("expected_dist"), p("new_dist"), p_def("number_of_bins", nb::none()), p_def("bucket_type", nb::str("bins")),
         p_def("is_categorical", nb::bool_(false)), p_def("breakpoints", nb::none()), p_rest("kwargs")},
        hist_hints, typing.attr("Tuple")[nb::make_tuple(floats, floats)], &spark_histogram_handler, nb::arg("expected_dist").none(), nb::arg("new_dist").none(),
        nb::arg("number_of_bins").none() = nb::none(), nb::arg("bucket_type").none() = "bins",
        nb::arg("is_categorical").none() = false, nb::arg("breakpoints").none() = nb::none(), nb::arg("kwargs")),
        "The histograms of two one-column Spark frames over the same buckets, as shares of each frame's rows.\n\n"
        "Parameters\n----------\nexpected_dist, new_dist : pyspark.sql.DataFrame\n    The two samples (their first "
        "column).\nnumber_of_bins : int, optional\n    The number of buckets (default: from the count of values "
        "present in both, missing ones left out, at least 10).\nbucket_type : str, default \"bins\"\n    \"bins\": equal buckets between the samples' smallest and "
        "largest value; \"quantiles\": between their outer quantiles; anything else: between 0 and 100.\n"
        "is_categorical : bool, default False\n    Count each category instead, over the categories of both "
        "samples.\nbreakpoints : list of float, optional\n    The bucket edges to use instead.\n\n"
        "Returns\n-------\n(list of float, list of float)\n    The shares of the expected and the new sample (empty "
        "lists when a sample has no rows, or neither has a number).\n");
    ql::def(m, "get_cdf", &get_cdf, nb::arg("df"), nb::arg("col_name"),
            ql::hints({{"df", frame_t}, {"col_name", py_str()}, {"return", frame_t}}),
            "The distinct values of the first column of the Spark frame `df` (nulls and NaN left out) with, in the "
            "column `col_name`, the share of the rows at or below each.");
    nb::object sdf = m.attr("SparkDataFrame");
    nb::object ks = ql::function("spark_ks_2samp", "spark_ks_2samp", kMod, &spark_ks_2samp, nb::arg("df1"),
                                 nb::arg("df2"),
                                 "The two-sample Kolmogorov-Smirnov test of the first columns of two Spark frames, "
                                 "computed in Spark: the largest gap between their empirical distributions and its "
                                 "asymptotic p-value, as (statistic, p-value). Raises `ValueError` when a sample has "
                                 "no values.",
                                 ql::hints({{"df1", sdf}, {"df2", sdf},
                                            {"return", nb::object(typing.attr("Tuple")[nb::make_tuple(py_float(), py_float())])}}));
    m.attr("spark_ks_2samp") = register_both(ch.attr("proxy_calculation_for_type"), "ks_2samp", ks);
    register_conditional_probs(ch.attr("proxy_calculation_for_type"));
}
