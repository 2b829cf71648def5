// quor_lumbrel.spark.datasets.utils: the stateless helpers of the Spark back
// end: the checksum of a whole frame, the guess of categorical and continuous
// columns from a schema, and equal-width numeric histograms. Every count runs
// as a Spark job; only aggregates come back.
#include "ql/module.h"
#include "quor_lumbrel/spark/datasets/spark_common.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref DataFrame{"DataFrame", "pyspark.sql", "DataFrame"};
};
ql::ModuleState<State> S("quor_lumbrel.spark.datasets.utils");
}  // namespace

namespace quor::spark_ds {

const char *const kNumericTypes[] = {"ByteType", "ShortType",  "IntegerType", "LongType",
                                     "FloatType", "DoubleType", "DecimalType"};

nb::list numeric_type_names() {
    nb::list out;
    for (const char *t : kNumericTypes) out.append(types().attr(t)().attr("typeName")());
    return out;
}

// Sum of the rows' 64-bit hashes over every column, as Spark's wrapping sum of
// longs gives it. The sum runs on decimals and wraps on the host: a long sum
// overflows for almost any frame of more than a few rows, which Spark's ANSI
// mode (its default) refuses with an error.
nb::object hash_df(nb::handle df) {
    if (row_count(df) <= 0) return nb::int_(0);
    nb::object f = F();
    nb::list cols;
    for (nb::handle name : column_names(df)) cols.append(column(name));
    nb::object hashes = df.attr("select")(f.attr("xxhash64")(*cols).attr("alias")("hash"));
    nb::object total = first_value(
        hashes.attr("select")(f.attr("sum")(f.attr("col")("hash").attr("cast")("decimal(20,0)"))));
    if (total.is_none()) return nb::int_(0);
    nb::object exact = ql::builtin("int")(total);
    nb::object mask = nb::steal(PyLong_FromUnsignedLongLong(0xFFFFFFFFFFFFFFFFull));
    nb::object low = exact & mask;
    const uint64_t bits = PyLong_AsUnsignedLongLong(low.ptr());
    if (PyErr_Occurred()) throw nb::python_error();
    return nb::int_((int64_t)bits);
}

nb::object guess_cont_cat_col(nb::handle data) {
    nb::list columns = column_names(data);
    nb::list categorical;
    nb::list numeric = numeric_type_names();
    nb::list floating;
    floating.append(types().attr("FloatType")().attr("typeName")());
    floating.append(types().attr("DoubleType")().attr("typeName")());
    nb::object schema = data.attr("schema");
    const Py_ssize_t rows = row_count(data);
    for (nb::handle field : schema.attr("fields")) {
        nb::object type_name = field.attr("dataType").attr("typeName")();
        nb::object name = field.attr("name");
        if (!contains(numeric, type_name)) {
            categorical.append(name);
        } else if (contains(floating, type_name)) {
            continue;
        } else if (rows > 0) {
            // Without rows there is no ratio of distinct values: the column
            // stays continuous instead of failing on a division by zero.
            const Py_ssize_t distinct = row_count(data.attr("select")(column(name)).attr("distinct")());
            if ((double)distinct / (double)rows < 0.001) categorical.append(name);
        }
    }
    nb::object sorted = ql::builtin("sorted"), set = ql::builtin("set");
    // Looked up in a set: a list search per column is quadratic on wide frames.
    nb::object categorical_set = set(categorical);
    nb::list continuous;
    for (nb::handle c : columns)
        if (!contains(categorical_set, c)) continuous.append(c);
    return nb::make_tuple(sorted(set(categorical)), sorted(set(continuous)));
}

namespace {

// Counts per bucket 1..`table_size` of width_bucket(value, lo, hi, bins),
// as one row of conditional counts: a single aggregation over the rows with
// no shuffle, where a grouping joined to a table of bucket numbers would
// cost a job per exchange. Rows of bucket 0, of buckets above `table_size`
// and without a bucket (null value, or lo equal to hi) are counted nowhere.
nb::list bucket_counts(nb::handle df, nb::handle value_col, nb::handle lo, nb::handle hi, long bins,
                       long table_size) {
    nb::object f = F();
    nb::object bucket =
        f.attr("width_bucket")(column(value_col), f.attr("lit")(lo), f.attr("lit")(hi), f.attr("lit")(bins));
    nb::list aggs;
    for (long k = 1; k <= table_size; ++k) {
        PyObject *in_k = PyObject_RichCompare(bucket.ptr(), nb::int_(k).ptr(), Py_EQ);
        if (!in_k) throw nb::python_error();
        aggs.append(f.attr("count")(f.attr("when")(nb::steal(in_k), f.attr("lit")(true))));
    }
    nb::list counts;
    if (table_size < 1) return counts;
    nb::object row = df.attr("select")(*aggs).attr("first")();
    for (long k = 0; k < table_size; ++k) counts.append(row[nb::int_(k)]);
    return counts;
}

nb::list edges(nb::handle lo, nb::handle width, long bins) {
    nb::list out;
    for (long k = 0; k <= bins; ++k) out.append(nb::borrow(lo) + nb::int_(k) * nb::borrow(width));
    return out;
}

}  // namespace

nb::object histogram_between(nb::handle df, nb::handle value_col, nb::handle lo, nb::handle hi, long bins) {
    nb::object width = (nb::borrow(hi) - nb::borrow(lo)) / nb::int_(bins);
    nb::list counts = bucket_counts(df, value_col, lo, hi, bins, bins + 1);
    const Py_ssize_t n = length(counts);
    if (n >= 2 && !nb::borrow(counts[n - 1]).equal(nb::int_(0)))
        counts[n - 2] = nb::borrow(counts[n - 2]) + nb::borrow(counts[n - 1]);
    if (n >= 1) counts.attr("pop")();
    return nb::make_tuple(edges(lo, width, bins), counts);
}

// The bounds come from one job (minimum and maximum together), the counts
// from a second.
nb::object compute_numeric_histogram(nb::handle df, nb::handle value_col, long bins) {
    nb::object f = F();
    nb::object row = df.attr("select")(f.attr("min")(column(value_col)), f.attr("max")(column(value_col))).attr("first")();
    return histogram_between(df, value_col, row[nb::int_(0)], row[nb::int_(1)], bins);
}

nb::object compute_numeric_histogram2(nb::handle df, nb::handle value_col, nb::handle max_val, nb::handle min_val,
                                      long bins) {
    nb::object width = (nb::borrow(max_val) - nb::borrow(min_val)) / nb::int_(bins);
    nb::list counts = bucket_counts(df, value_col, min_val, max_val, bins, bins);
    return nb::make_tuple(edges(min_val, width, bins), counts);
}

}  // namespace quor::spark_ds

QL_MODULE("quor_lumbrel.spark.datasets.utils", m) {
    using namespace quor::spark_ds;
    nb::object f = F();
    m.attr("SparkDataFrame") = S.DataFrame.get();
    m.attr("xxhash64") = f.attr("xxhash64");
    m.attr("spark_sum") = f.attr("sum");
    m.attr("spark_max") = f.attr("max");
    m.attr("spark_min") = f.attr("min");
    for (const char *t : kNumericTypes) m.attr(t) = types().attr(t);
    // Spark frames stay open (pyspark ships no type information a checker reads).
    nb::str column("str");
    ql::def(m, "hash_df", &hash_df, nb::arg("df").none(), ql::hints({{"return", ql::builtin("int")}}),
            "The checksum of a Spark frame: the sum of its rows' 64-bit hashes over every column, wrapped to a "
            "signed 64-bit integer (row order does not change it).");
    ql::def(m, "guess_cont_cat_col", &guess_cont_cat_col, nb::arg("data").none(),
            ql::hints({{"return", nb::str("tuple[list[str], list[str]]")}}),
            "Guess which columns of a Spark frame are categorical and which continuous.\n\n"
            "Non-numeric columns are categorical; integer columns whose distinct values are fewer than one per "
            "thousand rows are categorical too; the rest are continuous.\n\n"
            "Returns\n-------\n(list of str, list of str)\n    The categorical and the continuous column names, "
            "each sorted.\n");
    ql::def(m, "computeNumericHistogram", &compute_numeric_histogram, nb::arg("df").none(),
            nb::arg("value_col").none(), nb::arg("bins"),
            ql::hints({{"value_col", column}, {"return", nb::str("tuple[list[Any], list[int]]")}}),
            "The equal-width histogram of a numeric column of a Spark frame between its smallest and largest "
            "value.\n\nReturns\n-------\n(list, list of int)\n    The `bins` + 1 bucket edges and the `bins` counts; "
            "the largest value counts in the last bucket, missing values in none.\n");
    ql::def(m, "computeNumericHistogram2", &compute_numeric_histogram2, nb::arg("df").none(),
            nb::arg("value_col").none(), nb::arg("max_val").none(), nb::arg("min_val").none(), nb::arg("bins"),
            ql::hints({{"value_col", column}, {"max_val", ql::builtin("float")},
                       {"min_val", ql::builtin("float")}, {"return", nb::str("tuple[list[Any], list[int]]")}}),
            "The equal-width histogram of a numeric column of a Spark frame between the given bounds.\n\n"
            "Returns\n-------\n(list, list of int)\n    The `bins` + 1 bucket edges from `min_val` to `max_val` and "
            "the `bins` counts; values below `min_val`, at or above `max_val`, and missing values are counted "
            "nowhere.\n");
}
