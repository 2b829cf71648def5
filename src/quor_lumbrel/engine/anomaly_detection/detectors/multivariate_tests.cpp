// quor_lumbrel.engine.anomaly_detection.detectors.multivariate_tests: tests
// that look at several columns together (pairwise correlations, robust
// Mahalanobis outliers, isolation-forest outliers) and return one result for
// the whole frame.
//
// The correlations of all pairs come from one native pass: every column is
// ranked (Spearman) and centred once, and each pair is a dot product of two
// centred columns, instead of one library call per pair that re-ranks both
// columns. Columns with missing values, constant columns, frames with too few
// rows and coefficients next to the warning threshold take the statistics
// library's own functions, so the NaN cases, errors and warnings stay theirs.
// The estimators (MinCovDet, IsolationForest) are scikit-learn's.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "kernels/correlation_matrix.h"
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
// The same name keys the module state below and names the logger, and QL_MODULE at the end of the
// file repeats it as a literal, so a rename has to change both places.
constexpr const char *kMod = "quor_lumbrel.engine.anomaly_detection.detectors.multivariate_tests";

// Python objects shared by the test functions, each described by the module and attribute it comes
// from. The logger is the exception: it is built by calling getLogger with this module's own name.
struct State {
    ql::Ref np{"np", "numpy"};
    ql::Ref stats{"stats", "scipy.stats"};
    ql::Ref MinCovDet{"MinCovDet", "sklearn.covariance", "MinCovDet"};
    ql::Ref IsolationForest{"IsolationForest", "sklearn.ensemble", "IsolationForest"};
    ql::Ref log{"log", [] { return ql::imp("logging").attr("getLogger")(kMod); }};
    ql::Ref BaseTest{"BaseTest", "quor_lumbrel.engine.anomaly_detection.core.base_test", "BaseTest"};
};
ql::ModuleState<State> S(kMod);

// ------------------------------------------------------------- correlation

void correlation_init(nb::handle self, nb::handle threshold, nb::handle method) {
    // The values are stored unchecked as plain Python attributes; correlation_run reads them again
    // on each call, so a change made after construction takes effect and a bad method is reported
    // only there.
    nb::setattr(self, "corr_threshold", threshold);
    nb::setattr(self, "method", method);
}

// The columns as unit centred vectors (ranked first for Spearman), or nothing
// when one of them cannot take the native road.
bool native_columns(nb::handle data, nb::handle labels, bool ranked, std::vector<std::vector<double>> &out) {
    // Returning false at any point may leave some columns already in `out`; the caller then
    // ignores the vectors and sends every pair to the library. On true, `out` holds one vector per
    // label in label order, which the pair indexing relies on.
    Py_ssize_t rows = Py_ssize_t(nb::len(data));
    if (rows < 3) return false;
    for (nb::handle label : labels) {
        ql::Column c;
        if (!fixed_width(data[label], c)) return false;
        std::vector<double> v, u;
        v.reserve(size_t(rows));
        bool missing = false;
        {
            // The values are copied and ranked without the interpreter lock, so nothing in this
            // block may touch a Python object. The inner braces give the lock back before the next
            // label is looked up in the frame.
            nb::gil_scoped_release nogil;
            ql::dispatch(c, [&](auto values) {
                for (Py_ssize_t i = 0; i < values.size(); ++i) {
                    // A missing value does not stop the loop; the partly meaningless copy is
                    // dropped after the block, before any ranking has been done on it.
                    if (c.missing(i)) missing = true;
                    v.push_back(double(values[i]));
                }
            });
            if (!missing)
                u = quor::kernels::unit_centred(ranked ? quor::kernels::average_ranks(v.data(), v.size()) : std::move(v));
        }
        if (missing) return false;
        if (u.empty()) return false;  // constant: the library reports it
        out.push_back(std::move(u));
    }
    return true;
}

nb::dict correlation_run(nb::handle self, nb::handle data) {
    // The labels are needed by count, by index and in repeated passes, so they are turned into a
    // list once.
    nb::list labels = ql::to_list(self.attr("get_relevant_columns")(data));  // any iterable an override gives
    nb::object method = self.attr("method");
    nb::dict result;
    nb::list pairs;
    result["test"] = nb::str("Correlation");
    result["method"] = method;
    // The list goes into the result before it is filled; later appends show up there, and a frame
    // with fewer than two relevant columns returns early with an empty list.
    result["correlations"] = pairs;
    // The method is checked before the column count, so an unknown name raises even when there is
    // no pair to correlate.
    bool pearson = method.equal(nb::str("pearson"));
    if (!pearson && !method.equal(nb::str("spearman")))
        throw nb::value_error("Invalid method. Choose either 'pearson' or 'spearman'.");
    size_t n = nb::len(labels);
    if (n < 2) return result;
    nb::object threshold = self.attr("corr_threshold");
    nb::object library = S.stats().attr(pearson ? "pearsonr" : "spearmanr");
    auto by_library = [&](size_t i, size_t j) -> nb::object {
        // Both library functions return the coefficient first and the p-value second; only the
        // coefficient is kept.
        return library(ql::numpy_missing(data[labels[i]]), ql::numpy_missing(data[labels[j]]))[0];
    };
    std::vector<std::vector<double>> cols;
    bool native = false;
    double t = 0;
    // The closeness test below needs the threshold as a double. Any other type leaves `native`
    // false, so each pair goes through the library and the comparison is left to Python.
    if (PyFloat_Check(threshold.ptr()) || PyLong_Check(threshold.ptr())) {
        t = ql::to_double(threshold);
        native = native_columns(data, labels, !pearson, cols);
    }
    std::vector<double> r;
    if (native) {
        nb::gil_scoped_release nogil;
        r = quor::kernels::pair_correlations(cols);
    }
    // Only pairs with i < j are visited, so no column meets itself and no pair appears twice:
    // labels a, b, c give (a, b), (a, c), (b, c). The native matrix is read row by row at i * n +
    // j.
    for (size_t i = 0; i < n; ++i)
        for (size_t j = i + 1; j < n; ++j) {
            // With a threshold of 0.9, r = -0.95 is 0.05 away and the native value is kept, sign
            // included; r = 0.9000000005 is only 5e-10 away and is computed again by the library.
            // A NaN on either side fails the greater-than test and also takes the library road.
            nb::object value;
            // next to the threshold the last digits decide the warning: the library's value then
            if (native && std::fabs(std::fabs(r[i * n + j]) - t) > 1e-9)
                value = nb::float_(r[i * n + j]);
            else
                value = by_library(i, j);
            nb::dict pair;
            pair["columns"] = nb::make_tuple(labels[i], labels[j]);
            pair["correlation_value"] = value;
            // The comparison is strict, so a coefficient whose absolute value equals the threshold
            // gives no warning. It uses the original threshold object, not the double `t`.
            pair["warning"] = nb::bool_(ql::compare(ql::builtin("abs")(value), threshold, Py_GT));
            pairs.append(pair);
        }
    return result;
}

// ------------------------------------------------------------- Mahalanobis

void mahalanobis_init(nb::handle self, nb::handle data, nb::handle features) {
    nb::setattr(self, "data", data);
    // None and an empty list both mean all columns. The label list is taken at construction, so
    // columns added to the frame later are not included.
    nb::setattr(self, "features", ql::truth(features) ? nb::borrow(features) : nb::object(ql::to_list(data.attr("columns"))));
}

// Does the work for mahalanobis_run and lets errors out; the record is built only after the last
// step that can fail on the data has produced its values.
nb::dict mahalanobis_compute(nb::handle self) {
    nb::handle np = S.np();
    nb::object selected = self.attr("data")[self.attr("features")];
    nb::object X = selected.attr("to_numpy")();
    nb::object mcd = S.MinCovDet()();
    mcd.attr("fit")(X);
    // scikit-learn returns squared distances. Squaring keeps the order, so the rows above the
    // percentile are the same as for plain distances.
    nb::object distances = np.attr("asarray")(mcd.attr("mahalanobis")(X), nb::arg("dtype") = "float64");
    // The cutoff is relative to this data, not a fixed limit. For 100 distinct distances it falls
    // at sorted position 0.975 * 99 = 96.525, between the 97th and 98th values, so three rows are
    // flagged; if all distances are equal, none is.
    double cutoff = ql::to_double(np.attr("percentile")(distances, 97.5));
    std::vector<Py_ssize_t> hits = positions_where(ql::column(distances), [&](double d) { return d > cutoff; });
    nb::object at = positions_array(hits);
    nb::dict inner;
    inner["outlier_count"] = nb::int_(hits.size());
    // These are row positions counted from zero, not index labels as in forest_run, and `iloc`
    // below depends on that.
    inner["outlier_indices"] = at.attr("tolist")();
    inner["outlier_values"] = selected.attr("iloc")[at].attr("to_numpy")().attr("tolist")();
    nb::dict result;
    result["mahalanobis"] = inner;
    return result;
}

nb::dict mahalanobis_run(nb::handle self) {
    try {
        return mahalanobis_compute(self);
    } catch (nb::python_error &e) {
        // Ordinary errors, such as a missing column or a failed fit, become an empty result.
        // KeyboardInterrupt and SystemExit do not derive from Exception and are passed on.
        if (!e.matches(PyExc_Exception)) throw;
        // the result says "failed" by its missing key; the log says why
        S.log().attr("warning")("Mahalanobis test failed: %s", e.value());
        return nb::dict();
    }
}

// --------------------------------------------------------- isolation forest

void forest_init(nb::handle self, nb::handle contamination, nb::handle n_estimators) {
    nb::setattr(self, "contamination", contamination);
    nb::setattr(self, "n_estimators", n_estimators);
}

nb::dict forest_run(nb::handle self, nb::handle data) {
    nb::object labels = self.attr("get_relevant_columns")(data);
    nb::object X = ql::numpy_missing_frame(data[labels]).attr("to_numpy")();
    // No random_state is passed, so the forest draws from numpy's global generator and repeated
    // runs can differ.
    nb::object forest = S.IsolationForest()(nb::arg("n_estimators") = self.attr("n_estimators"),
                                                     nb::arg("contamination") = self.attr("contamination"));
    // Fitting also sets the offset, derived from `contamination`, that predict and
    // decision_function both apply, so it has to come first.
    forest.attr("fit")(X);
    nb::object predicted = forest.attr("predict")(X);
    // predict gives -1 for an outlier and 1 for an inlier.
    std::vector<Py_ssize_t> hits = positions_where(ql::column(predicted), [](double v) { return v == -1; });
    // Positions are translated to the frame's own index labels here; with a repeated index the
    // same label can occur more than once.
    nb::list outliers = ql::checked<nb::list>(data.attr("index")[positions_array(hits)].attr("tolist")(), "tolist()");
    nb::dict result;
    result["test"] = nb::str("Isolation Forest");
    result["contamination"] = self.attr("contamination");
    result["n_estimators"] = self.attr("n_estimators");
    result["outliers"] = outliers;
    result["outlier_count"] = nb::int_(nb::len(outliers));
    // One score per row in frame order, not just for the outliers; lower is more abnormal, and
    // negative scores belong to the rows predicted as -1.
    result["anomaly_scores"] = forest.attr("decision_function")(X).attr("tolist")();
    return result;
}

}  // namespace

QL_MODULE("quor_lumbrel.engine.anomaly_detection.detectors.multivariate_tests", m) {
    nb::object base = S.BaseTest.get();
    m.attr("BaseTest") = base;
    m.attr("CorrelationTest") =
        ql::Class("CorrelationTest", m)
            .bases({base})
            .doc("Correlates every pair of numeric columns (Pearson or Spearman) and flags the high ones.")
            .method("__init__", &correlation_init, nb::arg("self"), nb::arg("corr_threshold") = 0.9,
                    nb::arg("method") = "spearman", quor::detectors::detector_hints({{"return", nb::none()}}))
            .method("get_relevant_columns", &numeric_columns, nb::arg("self"), nb::arg("data"),
                    "Returns the labels of the numeric columns of `data`.", quor::detectors::detector_hints({{"return", nb::str("list[Hashable]")}}))
            .method("run_test", &correlation_run, nb::arg("self"), nb::arg("data"),
                    "Returns one record whose `correlations` lists every pair of relevant columns with its "
                    "correlation and a `warning` when its absolute value is above `corr_threshold`; raises "
                    "`ValueError` for a `method` other than \"pearson\" or \"spearman\".", quor::detectors::detector_hints({{"return", nb::str("dict[str, Any]")}}))
            .build();
    // Unlike the other two classes, this one has no BaseTest base and takes its frame in the
    // constructor, so its run_test has no data argument.
    m.attr("MahalanobisTest") =
        ql::Class("MahalanobisTest", m)
            .doc("Flags the rows whose robust Mahalanobis distance is above the 97.5th percentile.")
            .method("__init__", &mahalanobis_init, nb::arg("self"), nb::arg("data"), nb::arg("features") = nb::none(), quor::detectors::detector_hints({{"return", nb::none()}}))
            .method("run_test", &mahalanobis_run, nb::arg("self"),
                    "Returns the `mahalanobis` record of the outlier rows (count, positions, values) of the "
                    "features; an empty dict, with a logged warning, when the distances cannot be measured.", quor::detectors::detector_hints({{"return", nb::str("dict[str, Any]")}}))
            .build();
    // The default "auto" uses scikit-learn's fixed offset; a number instead sets the offset so
    // that about that share of the fitted rows is flagged, for example 0.1 for roughly 10 of 100
    // rows.
    m.attr("IsolationForestTest") =
        ql::Class("IsolationForestTest", m)
            .bases({base})
            .doc("Flags the rows that an isolation forest over the numeric columns labels as anomalies.")
            .method("__init__", &forest_init, nb::arg("self"), nb::arg("contamination") = "auto",
                    nb::arg("n_estimators") = 100,
                    quor::detectors::detector_hints({{"contamination", nb::str("float | str")}, {"return", nb::none()}}))
            .method("get_relevant_columns", &numeric_columns, nb::arg("self"), nb::arg("data"),
                    "Returns the labels of the numeric columns of `data` the forest is fitted on.", quor::detectors::detector_hints({{"return", nb::str("list[Hashable]")}}))
            .method("run_test", &forest_run, nb::arg("self"), nb::arg("data"),
                    "Fits the forest on the relevant columns and returns one record of the outlier row labels, "
                    "their count and every row's anomaly score.", quor::detectors::detector_hints({{"return", nb::str("dict[str, Any]")}}))
            .build();
}
