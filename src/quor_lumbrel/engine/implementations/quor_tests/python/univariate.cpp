// quor_lumbrel.engine.implementations.quor_tests.python.univariate: the z-score
// outlier test. Mean and standard deviation come from pandas (so values near
// the threshold are judged exactly as pandas would); the per-row pass that
// compares every z with the threshold reads the column buffer natively.
#include <cmath>

#include "ql/classes.h"
#include "ql/columns.h"
#include "ql/module.h"

namespace {
namespace nb = nanobind;
const char *M = "quor_lumbrel.engine.implementations.quor_tests.python.univariate";

nb::list relevant_columns(nb::handle, nb::handle data) {
    nb::object is_numeric = ql::imp("pandas.api.types").attr("is_numeric_dtype");
    nb::list out;
    // the dtypes, not the columns: no Series is built per column
    nb::object labels = data.attr("columns"), dtypes = data.attr("dtypes");
    Py_ssize_t i = 0;
    for (nb::handle dtype : dtypes) {
        if (nb::cast<bool>(is_numeric(dtype))) out.append(labels[nb::int_(i)]);
        ++i;
    }
    return out;
}

// The values of the rows whose |(x - mean) / std| is above the threshold, in
// row order, as plain numbers (booleans for a boolean column).
nb::list outlying_values(nb::handle column, double mean, double std, double threshold) {
    nb::list out;
    if (!(std == std) || !(mean == mean)) return out;  // fewer than two values: no z at all
    ql::Column c = ql::column(column);
    std::vector<Py_ssize_t> hits;
    {
        nb::gil_scoped_release nogil;
        ql::for_each_present(c, [&](Py_ssize_t i, auto x) {
            double z = (double(x) - mean) / std;  // 0/0 of a constant column is NaN, never above
            if (std::fabs(z) > threshold) hits.push_back(i);
        });
    }
    if (hits.empty()) return out;
    ql::dispatch(c, [&](auto v) {
        using T = decltype(v[0]);
        for (Py_ssize_t i : hits) {
            if constexpr (std::is_same_v<T, bool>) out.append(nb::bool_(v[i]));
            else if constexpr (std::is_floating_point_v<T>) out.append(nb::float_(double(v[i])));
            else if constexpr (std::is_signed_v<T>) out.append(nb::steal(PyLong_FromLongLong((long long)v[i])));
            else out.append(nb::steal(PyLong_FromUnsignedLongLong((unsigned long long)v[i])));
        }
    });
    return out;
}

nb::object zscore_call(nb::handle self, nb::handle dataset, double threshold) {
    nb::object pd = ql::imp("pandas");
    nb::object data = dataset.attr("dataframe");
    nb::list columns = relevant_columns(self, data);
    nb::object rows = nb::int_(nb::len(data));
    nb::list issues, summary;
    nb::object name = self.attr("name");
    // pandas' own reductions (NaN skipped, ddof 1; bool columns count as 1 and
    // 0), taken for all numeric columns at once: on wide frames the calls per
    // column would cost more than the pass over the values.
    nb::object means = nb::none(), stds = nb::none();
    if (nb::len(columns)) {
        means = data.attr("mean")(nb::arg("numeric_only") = true);
        stds = data.attr("std")(nb::arg("numeric_only") = true);
    }
    nb::object to_float = ql::builtin("float");
    for (nb::handle label : columns) {
        nb::object col = data[label];
        nb::object m = means.attr("get")(label, nb::none()), sd = stds.attr("get")(label, nb::none());
        if (m.is_none()) m = col.attr("mean")();
        if (sd.is_none()) sd = col.attr("std")();
        double mean = nb::cast<double>(to_float(m));
        double std = nb::cast<double>(to_float(sd));
        nb::list values = outlying_values(col, mean, std, threshold);
        Py_ssize_t count = Py_ssize_t(nb::len(values));
        if (count > 0) {
            nb::dict issue;
            issue["name"] = nb::str("z score outlier");
            issue["feature"] = label;
            issue["value"] = values;
            issues.append(issue);
        }
        nb::dict row;
        row["name"] = name;
        row["metric"] = nb::none();
        row["measure"] = nb::none();
        nb::object features = nb::steal(PySet_New(nullptr));
        PySet_Add(features.ptr(), label.ptr());
        row["features"] = features;
        row["segments"] = nb::steal(PySet_New(nullptr));
        row["total_issues_tested"] = rows;
        row["issues_found"] = nb::int_(count);
        row["threshold"] = nb::float_(threshold);
        summary.append(row);
    }
    nb::object frame = pd.attr("DataFrame");
    nb::object issues_frame = nb::len(issues) ? frame(issues) : frame();
    nb::object summary_frame = nb::len(summary) ? frame(summary) : frame();
    return nb::make_tuple(nb::none(), issues_frame, summary_frame);
}

}  // namespace

QL_MODULE("quor_lumbrel.engine.implementations.quor_tests.python.univariate", m) {
    nb::object base = ql::imp("quor_lumbrel.engine.interfaces.quor_tests.base_test").attr("QuorV2Test");
    m.attr("QuorV2Test") = base;
    m.attr("ZScore") = ql::Class("ZScore", m)
                           .bases({base})
                           .attr("name", nb::str("z_score"))
                           .method("_get_relevant_columns", &relevant_columns, nb::arg("self"), nb::arg("data"))
                           .method("__call__", &zscore_call, nb::arg("self"), nb::kw_only(), nb::arg("dataset").none(),
                                   nb::arg("threshold") = 3.0)
                           .build();
}
