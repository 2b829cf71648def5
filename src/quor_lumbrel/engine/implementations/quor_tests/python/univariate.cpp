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
    nb::object items = data.attr("items")();
    for (nb::handle kv : items) {
        nb::object label = kv[0];
        if (nb::cast<bool>(is_numeric(kv[1]))) out.append(label);
    }
    return out;
}

// Positions of the rows whose |(x - mean) / std| is above the threshold.
std::vector<int64_t> outlying_positions(nb::handle column, double mean, double std, double threshold) {
    std::vector<int64_t> hits;
    if (!(std == std) || !(mean == mean)) return hits;  // fewer than two values: no z at all
    ql::Column c = ql::column(column);
    {
        nb::gil_scoped_release nogil;
        ql::for_each_present(c, [&](Py_ssize_t i, auto x) {
            double z = (double(x) - mean) / std;  // 0/0 of a constant column is NaN, never above
            if (std::fabs(z) > threshold) hits.push_back(int64_t(i));
        });
    }
    return hits;
}

nb::object zscore_call(nb::handle self, nb::handle dataset, double threshold) {
    nb::object pd = ql::imp("pandas");
    nb::object data = dataset.attr("dataframe");
    nb::list columns = relevant_columns(self, data);
    nb::object rows = nb::int_(nb::len(data));
    nb::list issues, summary;
    nb::object name = self.attr("name");
    for (nb::handle label : columns) {
        nb::object col = data[label];
        // pandas' own reductions (NaN skipped, ddof 1); bool columns count as 1 and 0
        double mean = nb::cast<double>(ql::builtin("float")(col.attr("mean")()));
        double std = nb::cast<double>(ql::builtin("float")(col.attr("std")()));
        std::vector<int64_t> hits = outlying_positions(col, mean, std, threshold);
        Py_ssize_t count = Py_ssize_t(hits.size());
        if (count > 0) {
            nb::object values = col.attr("iloc")[ql::to_numpy(std::move(hits))].attr("tolist")();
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
