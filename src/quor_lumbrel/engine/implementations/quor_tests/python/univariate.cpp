// quor_lumbrel.engine.implementations.quor_tests.python.univariate: the z-score
// outlier test. Mean and standard deviation come from pandas (so values near
// the threshold are judged exactly as pandas would); the per-row pass that
// compares every z with the threshold reads the column buffer natively.
#include <cmath>

#include "kernels/zscore.h"
#include "ql/checked.h"
#include "ql/classes.h"
#include "ql/columns.h"
#include "ql/convert.h"
#include "ql/kernel_glue.h"
#include "ql/module.h"
#include "ql/state.h"

namespace {
namespace nb = nanobind;
constexpr const char *kMod = "quor_lumbrel.engine.implementations.quor_tests.python.univariate";

struct State {
    ql::Ref pd{"pd", "pandas"};
    ql::Ref api_types{"api_types", "pandas.api.types"};
};
ql::ModuleState<State> S(kMod);

nb::list relevant_columns(nb::handle, nb::handle data) {
    nb::object is_numeric = S.api_types().attr("is_numeric_dtype");
    nb::list out;
    // the dtypes, not the columns: no Series is built per column
    nb::object labels = data.attr("columns"), dtypes = data.attr("dtypes");
    Py_ssize_t i = 0;
    for (nb::handle dtype : dtypes) {
        if (ql::truth(is_numeric(dtype))) out.append(labels[nb::int_(i)]);
        ++i;
    }
    return out;
}

// The same with pandas' whole-column operations, for the numeric columns
// without a fixed-width buffer (Arrow-backed numbers, complex numbers).
nb::list outlying_values_pandas(nb::handle column, nb::handle mean, nb::handle std, double threshold) {
    nb::object z = (column - mean) / std;
    nb::object mask = z.attr("abs")().attr("gt")(threshold).attr("fillna")(false).attr("to_numpy")(
        nb::arg("dtype") = "bool");
    return ql::checked<nb::list>(column.attr("iloc")[mask].attr("tolist")(), "tolist()");
}

// The values of the rows whose |(x - mean) / std| is above the threshold, in
// row order, as plain numbers (booleans for a boolean column).
nb::list outlying_values(nb::handle column, nb::handle mean_obj, nb::handle std_obj, double threshold) {
    nb::list out;
    // No mean or no standard deviation (fewer than two values; pandas answers
    // NA for nullable columns): every z is missing, so nothing is outlying.
    nb::object isna = S.pd().attr("isna");
    if (ql::truth(isna(mean_obj)) || ql::truth(isna(std_obj))) return out;
    double mean, std;
    ql::Column c;
    try {
        mean = ql::to_double(mean_obj);
        std = ql::to_double(std_obj);
        c = ql::column(column);
        bool fixed = c.kind == ql::ColKind::Float || c.kind == ql::ColKind::Int || c.kind == ql::ColKind::UInt ||
                     c.kind == ql::ColKind::Bool;
        if (!fixed) return outlying_values_pandas(column, mean_obj, std_obj, threshold);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_TypeError)) throw;
        return outlying_values_pandas(column, mean_obj, std_obj, threshold);
    } catch (const nb::builtin_exception &) {
        return outlying_values_pandas(column, mean_obj, std_obj, threshold);
    }
    quor::kernels::ZBeyond beyond{mean, std, threshold, {}};
    {
        ql::NoGilFor nogil(size_t(c.size()));
        ql::for_each_present(c, beyond);
    }
    const std::vector<Py_ssize_t> &hits = beyond.hits;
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
    nb::handle pd = S.pd();
    nb::object data = dataset.attr("dataframe");
    nb::list columns = relevant_columns(self, data);
    nb::object rows = nb::int_(nb::len(data));
    nb::list issues, summary;
    nb::object name = self.attr("name");
    // pandas' own reductions (NaN skipped, ddof 1; bool columns count as 1 and
    // 0), taken for all numeric columns at once: on wide frames the calls per
    // column would cost more than the pass over the values.
    nb::object means = nb::dict(), stds = nb::dict();
    if (nb::len(columns)) {
        try {
            means = data.attr("mean")(nb::arg("numeric_only") = true);
            stds = data.attr("std")(nb::arg("numeric_only") = true);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;  // a mix pandas cannot reduce at once: column by column
            means = nb::dict(), stds = nb::dict();
        }
    }
    for (nb::handle label : columns) {
        nb::object col = data[label];
        nb::object m = means.attr("get")(label, nb::none()), sd = stds.attr("get")(label, nb::none());
        if (m.is_none()) m = col.attr("mean")();
        if (sd.is_none()) sd = col.attr("std")();
        nb::list values = outlying_values(col, m, sd, threshold);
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
                           .doc("The z-score outlier test: called with a data state and a `threshold` (default 3.0), "
                                "it reports each value of a numeric column whose z-score (from pandas' mean and "
                                "standard deviation) lies beyond the threshold.")
                           .attr("name", nb::str("z_score"))
                           .method("_get_relevant_columns", &relevant_columns, nb::arg("self"), nb::arg("data"))
                           .method("__call__", &zscore_call, nb::arg("self"), nb::kw_only(), nb::arg("dataset").none(),
                                   nb::arg("threshold") = 3.0,
                                   ql::hints({{"dataset", nb::str("quor_lumbrel.engine.entities.scanner.base_state_objects.AbstractDataState")},
                                              {"return", nb::str("tuple[None, pandas.DataFrame, pandas.DataFrame]")}}))
                           .build();
}
