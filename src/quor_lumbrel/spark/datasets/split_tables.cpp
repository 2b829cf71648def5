// The two queries a dataset tree on Spark asks per depth instead of per node
// and candidate: the split statistics of every node's columns, and the sums
// per node, column and candidate bucket. Each is one aggregation over the
// frame; what comes back is per node and bucket, never per row. Every
// condition is the rule writer's text, read by Spark's own parser as the
// dataset's `filter` reads it, so a row falls on the side its rule selects.
#include "quor_lumbrel/spark/datasets/spark_common.h"
#include "ql/checked.h"

#include <cmath>

namespace quor::spark_ds {
namespace {

constexpr const char *kNode = "__quor_split_node";

// Each row's node: the first of the depth's conditions it meets (the nodes of
// a depth share no row); a row of none is null.
nb::object with_node(nb::handle frame, nb::handle conditions) {
    return frame.attr("withColumn")(kNode, node_of(conditions));
}

// The Spark column "the row is in node k" (a comparison of columns, not its truth).
nb::object in_node(long k) {
    PyObject *r = PyObject_RichCompare(F().attr("col")(kNode).ptr(), nb::int_(k).ptr(), Py_EQ);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object of_node(long k, nb::handle value) { return F().attr("when")(in_node(k), value); }

bool is_missing(nb::handle v) {
    return v.is_none() || (PyFloat_Check(v.ptr()) && std::isnan(PyFloat_AS_DOUBLE(v.ptr())));
}

bool same_value(nb::handle a, nb::handle b) {
    if (PyFloat_Check(a.ptr()) && PyFloat_Check(b.ptr()) && std::isnan(PyFloat_AS_DOUBLE(a.ptr())) &&
        std::isnan(PyFloat_AS_DOUBLE(b.ptr())))
        return true;
    return a.equal(b);
}

// Per column (node index, name, fractions): a categorical column's values in
// the node as get_feature_categories orders them (fractions None); a
// continuous one's (all values identical, the quantiles at the fractions as
// `quantiles` takes them, and without fractions the one cut a tree takes
// then: the median, or the mean where the median is the largest value).
nb::list split_statistics(nb::handle, nb::handle frame, nb::handle conditions, nb::handle columns) {
    nb::object f = F();
    nb::object framed = with_node(frame, conditions);
    nb::list aggs, out;
    struct Ask {
        bool categorical;
        size_t first;
        Py_ssize_t fractions;
    };
    std::vector<Ask> asks;
    auto add = [&](nb::object e) { aggs.append(e.attr("alias")(("a" + std::to_string(aggs.size())).c_str())); };
    for (nb::handle c : columns) {
        const long k = ql::as_integer<long>(c[0]);
        nb::object value = of_node(k, column(c[1]));
        nb::object absent = f.attr("when")(
            in_node(k).attr("__and__")(column(c[1]).attr("isNull")()), 1);
        nb::object fractions = c[2];
        Ask a{fractions.is_none(), aggs.size(), fractions.is_none() ? 0 : PyObject_Length(fractions.ptr())};
        if (a.categorical) {
            add(f.attr("collect_set")(value));
            add(f.attr("max")(absent));
        } else {
            add(f.attr("min")(value));
            add(f.attr("max")(value));
            add(f.attr("count")(value));
            add(f.attr("max")(absent));
            if (a.fractions > 0) {
                add(f.attr("percentile_approx")(value, ql::to_list(fractions), 1000000));
            } else {
                // too few rows for quantiles: the median, or the mean where the median is the largest value,
                // as `median` and `mean` take them
                nb::list half;
                half.append(0.5);
                add(f.attr("percentile_approx")(value, half, 10000));
                add(f.attr("mean")(value));
            }
        }
        asks.push_back(a);
    }
    if (asks.empty()) return out;
    nb::object row = framed.attr("agg")(*aggs).attr("first")();
    for (const Ask &a : asks) {
        const bool has_null = !nb::borrow(row[nb::int_(a.first + (a.categorical ? 1 : 3))]).is_none();
        if (a.categorical) {
            nb::list present, missing;
            nb::object set = row[nb::int_(a.first)];
            if (!set.is_none())
                for (nb::handle v : set) (is_missing(v) ? missing : present).append(v);
            nb::list cats = ql::checked<nb::list>(ql::builtin("sorted")(present), "sorted()");
            for (nb::handle v : missing) cats.append(v);
            if (has_null) cats.append(nb::none());
            out.append(as_tuple(cats));
            continue;
        }
        nb::object lo = row[nb::int_(a.first)], hi = row[nb::int_(a.first + 1)];
        const long long present = ql::as_integer<long long>(row[nb::int_(a.first + 2)]);
        const bool identical = (present > 0 && !has_null && same_value(lo, hi)) || (present == 0 && has_null);
        nb::object q = nb::none(), cut = nb::none();
        if (a.fractions == 0) {
            nb::object median = row[nb::int_(a.first + 4)], mean = row[nb::int_(a.first + 5)];
            cut = median.is_none() ? nb::object(nb::float_(std::nan(""))) : nb::object(median[nb::int_(0)]);
            PyObject *top = PyObject_RichCompare(cut.ptr(), hi.ptr(), Py_EQ);
            if (!top) throw nb::python_error();
            const int is_top = PyObject_IsTrue(top);
            Py_DECREF(top);
            if (is_top < 0) throw nb::python_error();
            if (is_top) cut = mean.is_none() ? nb::object(nb::float_(std::nan(""))) : mean;
        } else {
            nb::object v = row[nb::int_(a.first + 4)];
            if (!v.is_none()) {
                q = ql::to_list(v);
            } else {
                nb::list nans;
                for (Py_ssize_t i = 0; i < a.fractions; ++i) nans.append(nb::float_(std::nan("")));
                q = nans;
            }
        }
        out.append(nb::make_tuple(nb::bool_(identical), q, cut));
    }
    return out;
}

// Per column (node index, name, continuous, the candidates' own conditions
// in order): a list of candidates + 2 buckets, each the sums of `sums` (Spark
// columns of numbers; a null adds nothing) and the row count. A row of a
// continuous column is in the bucket of the first cut it is at or below, or
// in bucket `candidates` above them all; of a categorical one, in the bucket
// of the category it equals, or in bucket `candidates`; a row without a
// value is in the last bucket.
nb::list split_tables(nb::handle, nb::handle frame, nb::handle conditions, nb::handle columns, nb::handle sums) {
    nb::object f = F();
    nb::object framed = with_node(frame, conditions);
    nb::list cols = ql::to_list(columns);
    // one bucket expression per feature name, over the nodes that split it
    std::vector<std::string> names;
    std::vector<nb::object> buckets;
    std::vector<std::vector<std::pair<long, size_t>>> at;  // per feature: (node, column position)
    for (size_t j = 0; j < cols.size(); ++j) {
        nb::handle c = cols[j];
        const long k = ql::as_integer<long>(c[0]);
        std::string name = nb::cast<std::string>(ql::to_str(c[1]));
        nb::list clauses = ql::to_list(c[3]);
        const long n = long(clauses.size());
        nb::object value = column(c[1]);
        nb::object chain = f.attr("when")(value.attr("isNull")(), n + 1);
        for (long i = 0; i < n; ++i)
            chain = chain.attr("when")(f.attr("expr")(ql::to_str(clauses[i])), i);
        chain = chain.attr("otherwise")(n);
        size_t fi = 0;
        while (fi < names.size() && names[fi] != name) ++fi;
        nb::object mine = in_node(k);
        if (fi == names.size()) {
            names.push_back(name);
            buckets.push_back(f.attr("when")(mine, chain));
            at.emplace_back();
        } else {
            buckets[fi] = buckets[fi].attr("when")(mine, chain);
        }
        at[fi].push_back({k, j});
    }
    nb::list out;
    for (size_t j = 0; j < cols.size(); ++j) {
        const size_t n = size_t(PyObject_Length(nb::borrow(cols[j])[nb::int_(3)].ptr()));
        nb::list rows;
        for (size_t b = 0; b < n + 2; ++b) {
            nb::list zeros;
            for (size_t s = 0; s <= PyObject_Length(sums.ptr()); ++s) zeros.append(nb::float_(0.0));
            rows.append(zeros);
        }
        out.append(rows);
    }
    if (cols.size() == 0) return out;
    nb::list entries;
    for (size_t fi = 0; fi < names.size(); ++fi)
        entries.append(f.attr("struct")(f.attr("lit")((long)fi).attr("alias")("f"), buckets[fi].attr("alias")("b")));
    nb::list stats = ql::to_list(sums);
    nb::list keep;
    keep.append(f.attr("col")(kNode));
    keep.append(f.attr("explode")(f.attr("array")(*entries)).attr("alias")("e"));
    for (size_t s = 0; s < stats.size(); ++s) keep.append(nb::borrow(stats[s]).attr("alias")(("s" + std::to_string(s)).c_str()));
    nb::object exploded = framed.attr("select")(*keep)
                              .attr("filter")(f.attr("col")(kNode).attr("isNotNull")().attr("__and__")(
                                  f.attr("col")("e.b").attr("isNotNull")()));
    nb::list aggs;
    for (size_t s = 0; s < stats.size(); ++s) aggs.append(f.attr("sum")(("s" + std::to_string(s)).c_str()));
    aggs.append(f.attr("count")(f.attr("lit")(1)));
    nb::object grouped = exploded.attr("groupBy")(f.attr("col")(kNode).attr("alias")("k"),
                                                  f.attr("col")("e.f").attr("alias")("f"),
                                                  f.attr("col")("e.b").attr("alias")("b"))
                             .attr("agg")(*aggs);
    for (nb::handle row : grouped.attr("collect")()) {
        const long k = ql::as_integer<long>(row[nb::int_(0)]);
        const size_t fi = ql::as_integer<size_t>(row[nb::int_(1)]);
        const size_t b = ql::as_integer<size_t>(row[nb::int_(2)]);
        for (auto [node, j] : at[fi]) {
            if (node != k) continue;
            nb::list sums_here;
            for (size_t s = 0; s <= stats.size(); ++s) {
                nb::object v = row[nb::int_(3 + s)];
                sums_here.append(v.is_none() ? nb::object(nb::float_(0.0)) : nb::object(nb::float_(v)));
            }
            nb::list rows = nb::borrow<nb::list>(out[j]);  // ql: own (a list made above)
            rows[b] = sums_here;
        }
    }
    return out;
}

}  // namespace

void add_split_tables(ql::Class &c) {
    c.method("_split_statistics", &split_statistics, nb::arg("self"), nb::arg("frame"), nb::arg("conditions"),
             nb::arg("columns"),
             "The split statistics of a depth of a dataset tree in one Spark query: for each (node index, column, "
             "fractions) of `columns`, over the rows of `frame` that meet the node's condition of `conditions`, a "
             "categorical column's values (fractions None) as `get_feature_categories` orders them, or a "
             "continuous column's (whether all its values are identical, its quantiles at the fractions).");
    c.method("_split_tables", &split_tables, nb::arg("self"), nb::arg("frame"), nb::arg("conditions"),
             nb::arg("columns"), nb::arg("sums"),
             "The candidate buckets of a depth of a dataset tree in one Spark query: for each (node index, column, "
             "continuous, candidate conditions) of `columns`, the sums of the Spark columns `sums` and the row "
             "count per bucket (one per candidate, one for the rows past every candidate, one for the rows "
             "without a value).");
}

}  // namespace quor::spark_ds
