// quor_lumbrel.engine.anomaly_detection.detectors.feature_anomaly_detector:
// detectors that decide the outlier rows once over all numeric columns (an
// isolation forest, or the Mahalanobis distance from the column means) and
// report those rows under every numeric column.
//
// The distances are one native pass over the rows: each row's deviation from
// the means times the inverse covariance, with no rows-by-rows matrix. A row is
// an outlier when its distance is improbable for a multivariate normal sample:
// the upper-tail chi-square probability of its squared distance (degrees of
// freedom = the number of columns) is below `threshold`.
#include <cmath>

#include "kernels/mahalanobis.h"
#include "ql/checked.h"
#include "ql/classes.h"
#include "ql/columns.h"
#include "ql/convert.h"
#include "ql/module.h"
#include "ql/state.h"
#include "quor_lumbrel/engine/anomaly_detection/detectors/detector_support.h"

namespace {
namespace nb = nanobind;
using namespace quor::detectors;

constexpr const char *kMod = "quor_lumbrel.engine.anomaly_detection.detectors.feature_anomaly_detector";

struct State {
    ql::Ref np{"np", "numpy"};
    ql::Ref stats{"stats", "scipy.stats"};
    ql::Ref IsolationForest{"IsolationForest", "sklearn.ensemble", "IsolationForest"};
    ql::Ref log{"log", [] { return ql::imp("logging").attr("getLogger")(kMod); }};
};
ql::ModuleState<State> S(kMod);

nb::object numeric_part(nb::handle data) {
    nb::list include;
    include.append(S.np().attr("number"));
    return data.attr("select_dtypes")(nb::arg("include") = include);
}

// One record per numeric column: the shared row list, the column's values in those rows.
nb::dict per_column(nb::handle numeric, const std::vector<Py_ssize_t> &hits, nb::handle indices) {
    nb::object at = positions_array(hits);
    nb::dict result;
    for (nb::handle label : numeric.attr("columns")) {
        nb::object values = numeric[label].attr("iloc")[at].attr("tolist")();
        nb::dict record;
        record["outlier_count"] = nb::int_(nb::len(values));
        record["outlier_indices"] = indices;
        record["outlier_values"] = values;
        result[label] = record;
    }
    return result;
}

// ------------------------------------------------------------ isolation forest

void forest_init(nb::handle self, nb::handle params, nb::handle test_type, nb::handle iqr_multiplier) {
    nb::object p = nb::borrow(params);
    if (p.is_none()) {
        nb::dict fresh;
        fresh["contamination"] = nb::float_(0.1);
        p = fresh;
    }
    nb::setattr(self, "isolation_forest_params", p);
    nb::setattr(self, "test_type", test_type);
    nb::setattr(self, "iqr_multiplier", iqr_multiplier);
}

nb::dict forest_run(nb::handle self, nb::handle data) {
    nb::object numeric = numeric_part(data);
    if (ql::truth(numeric.attr("empty"))) return nb::dict();
    nb::object cls = S.IsolationForest.get();
    nb::object params = self.attr("isolation_forest_params");
    // keyword arguments come from a mapping only (dict() would also take a list of pairs)
    if (!PyDict_Check(params.ptr()) && !nb::hasattr(params, "keys"))
        throw nb::type_error(("IsolationForest() argument after ** must be a mapping, not " +
                              nb::cast<std::string>(nb::type_name(params.type())))
                                 .c_str());
    nb::object forest =
        nb::steal(PyObject_Call(cls.ptr(), nb::tuple().ptr(), ql::builtin("dict")(params).ptr()));
    if (!forest.is_valid()) throw nb::python_error();
    forest.attr("fit")(numeric);
    nb::object predicted = forest.attr("predict")(numeric);
    std::vector<Py_ssize_t> hits = positions_where(ql::column(predicted), [](double v) { return v == -1; });
    nb::object labels = numeric.attr("index")[positions_array(hits)].attr("tolist")();
    return per_column(numeric, hits, labels);
}

// ------------------------------------------------------------- Mahalanobis

void mahalanobis_init(nb::handle self, nb::handle threshold, nb::handle test_type, nb::handle mad_threshold) {
    nb::setattr(self, "threshold", threshold);
    nb::setattr(self, "test_type", test_type);
    nb::setattr(self, "mad_threshold", mad_threshold);
}

nb::object validate_numeric(nb::handle, nb::handle data) { return numeric_part(data); }

// sqrt((x - mean)' inv (x - mean)) of every row, in row order.
nb::object distances(nb::handle, nb::handle data, nb::handle mean_vals, nb::handle inv_cov) {
    nb::handle np = S.np();
    nb::object labels = data.attr("columns");
    const size_t k = nb::len(labels);
    const Py_ssize_t rows = Py_ssize_t(nb::len(data));
    std::vector<std::vector<double>> cols;  // each column as doubles, NaN where missing
    std::vector<double> mean;
    // a frame minus a series (or a mapping) aligns by label, minus an array by position
    const bool by_label = nb::hasattr(mean_vals, "keys");
    Py_ssize_t position = 0;
    for (nb::handle label : labels) {
        ql::Column c;
        if (!fixed_width(data[label], c)) {  // numbers without a plain buffer: numpy's own products
            // as float64 with NaN: Arrow columns would give numpy an object array
            nb::object diff = (data - mean_vals)
                                  .attr("to_numpy")(nb::arg("dtype") = "float64", nb::arg("na_value") = np.attr("nan"));
            nb::object left = np.attr("dot")(diff, inv_cov);
            return np.attr("sqrt")(np.attr("einsum")("ij,ij->i", left, diff));
        }
        std::vector<double> v(size_t(rows), std::numeric_limits<double>::quiet_NaN());
        {
            nb::gil_scoped_release nogil;
            ql::for_each_present(c, [&](Py_ssize_t i, auto x) { v[size_t(i)] = double(x); });
        }
        cols.push_back(std::move(v));
        nb::object m = by_label ? nb::object(mean_vals[label]) : nb::object(mean_vals[nb::int_(position)]);
        mean.push_back(number(m));
        ++position;
    }
    nb::object inv_arr = np.attr("ascontiguousarray")(inv_cov, nb::arg("dtype") = "float64");
    if (nb::len(nb::object(inv_arr.attr("shape"))) != 2 || ql::as_integer<size_t>(inv_arr.attr("size")) != k * k)
        throw nb::value_error("the inverse covariance must be a square matrix of the columns");
    ql::Column flat = ql::column(inv_arr.attr("reshape")(-1));
    std::vector<double> inv(k * k);
    auto iv = flat.values<double>();
    for (size_t i = 0; i < k * k; ++i) inv[i] = iv[Py_ssize_t(i)];
    std::vector<double> out;
    {
        nb::gil_scoped_release nogil;
        out = quor::kernels::mahalanobis(cols, mean, inv.data(), size_t(rows));
    }
    return ql::to_numpy(std::move(out));
}

// The detector gives an empty result when it cannot measure; the log says why.
nb::dict cannot_measure(const char *reason, nb::handle detail) {
    S.log().attr("warning")(nb::str("Mahalanobis feature detector found no outliers: %s (%s)"), nb::str(reason), detail);
    return nb::dict();
}

nb::dict mahalanobis_run(nb::handle self, nb::handle data) {
    nb::handle np = S.np();
    nb::object numeric = self.attr("_validate_numeric_features")(data);
    if (ql::truth(numeric.attr("empty"))) return nb::dict();
    // A column without any value says nothing about the others and would leave
    // no complete row at all: it takes no part in the detection or the result.
    numeric = numeric.attr("dropna")(nb::arg("axis") = 1, nb::arg("how") = "all");
    if (ql::truth(numeric.attr("empty"))) return cannot_measure("no numeric column holds a value", nb::str(""));
    nb::object mean_vals = numeric.attr("mean")(nb::arg("axis") = 0);
    // over the complete rows: one missing value must not blank out every distance
    // as float64: masked and Arrow columns would give numpy an object array
    nb::object complete = numeric.attr("dropna")().attr("to_numpy")(nb::arg("dtype") = "float64");
    const size_t k = nb::len(nb::object(numeric.attr("columns")));
    if (nb::len(complete) <= k)
        return cannot_measure("too few rows without a missing value to estimate the covariance",
                              nb::str((std::to_string(nb::len(complete)) + " complete rows, " + std::to_string(k) +
                                       " columns")
                                          .c_str()));
    nb::object cov = np.attr("cov")(complete, nb::arg("rowvar") = false);
    nb::object inv;
    try {
        inv = np.attr("linalg").attr("inv")(cov);
    } catch (nb::python_error &e) {
        if (!e.matches(np.attr("linalg").attr("LinAlgError"))) throw;
        return cannot_measure("the covariance of the columns cannot be inverted", e.value());
    }
    nb::object d = np.attr("asarray")(self.attr("_compute_mahalanobis_distance")(numeric, mean_vals, inv),
                                      nb::arg("dtype") = "float64");
    // squared distances of normal data follow chi-square with one degree of freedom per column
    nb::object dof = nb::int_(nb::len(nb::object(numeric.attr("columns"))));
    double cut = ql::to_double(S.stats().attr("chi2").attr("isf")(self.attr("threshold"), dof));
    std::vector<Py_ssize_t> hits = positions_where(ql::column(d), [&](double x) { return x * x > cut; });
    return per_column(numeric, hits, positions_array(hits).attr("tolist")());
}

}  // namespace

QL_MODULE("quor_lumbrel.engine.anomaly_detection.detectors.feature_anomaly_detector", m) {
    m.attr("IsolationForestFeatureDetector") =
        ql::Class("IsolationForestFeatureDetector", m)
            .doc("Reports, under every numeric column, the rows an isolation forest over all of them isolates.")
            .method("__init__", &forest_init, nb::arg("self"), nb::arg("isolation_forest_params") = nb::none(),
                    nb::arg("test_type") = "IQR", nb::arg("iqr_multiplier") = 1.5,
                    quor::detectors::detector_hints({{"isolation_forest_params", nb::str("dict[str, Any] | None")}, {"return", nb::none()}}))
            .method("run_test", &forest_run, nb::arg("self"), nb::arg("data"),
                    "Returns, per numeric column of `data`, the record of the rows the forest isolates (count, "
                    "labels, the column's values in them).", quor::detectors::detector_hints({{"return", nb::str("dict[Hashable, dict[str, Any]]")}}))
            .build();
    m.attr("MahalanobisFeatureDetector") =
        ql::Class("MahalanobisFeatureDetector", m)
            .doc("Reports, under every numeric column, the rows far from the column means by Mahalanobis "
                 "distance.\n\n`threshold` is the upper-tail chi-square probability of a row's squared distance "
                 "below which the row is an outlier.")
            .method("__init__", &mahalanobis_init, nb::arg("self"), nb::arg("threshold") = 0.05,
                    nb::arg("test_type") = "MAD", nb::arg("mad_threshold") = 3.0, quor::detectors::detector_hints({{"return", nb::none()}}))
            .method("_validate_numeric_features", &validate_numeric, nb::arg("self"), nb::arg("data"))
            .method("_compute_mahalanobis_distance", &distances, nb::arg("self"), nb::arg("data"),
                    nb::arg("mean_vals"), nb::arg("inv_cov_matrix"))
            .method("run_test", &mahalanobis_run, nb::arg("self"), nb::arg("data"),
                    "Returns, per numeric column of `data` holding a value, the record of the outlier rows "
                    "(count, positions, the column's values in them); an empty dict, with a logged warning, "
                    "when the covariance cannot be estimated or inverted.", quor::detectors::detector_hints({{"return", nb::str("dict[Hashable, dict[str, Any]]")}}))
            .build();
}
