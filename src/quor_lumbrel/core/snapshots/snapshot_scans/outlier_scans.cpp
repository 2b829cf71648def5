// quor_lumbrel.core.snapshots.snapshot_scans.outlier_scans: values of the
// continuous columns whose z-score is above a limit.
#include "ql/checked.h"
#include "ql/module.h"
#include "ql/state.h"
#include "declarations.h"
#include "quality_scan.h"

namespace {
namespace nb = nanobind;
using namespace quor::scans;

constexpr const char *kMod = "quor_lumbrel.core.snapshots.snapshot_scans.outlier_scans";
constexpr const char *kIssue = "zscore_above_threshold";

struct State {
    ql::Ref pd{"pd", "pandas"};
    ql::Ref calculate_outliers_per_feature{"calculate_outliers_per_feature"};
};
ql::ModuleState<State> S(kMod);

// Count of present values with |x - mean| / std > threshold, population std
// over the present values; a spread of 0 (or none) counts nothing. Numeric
// columns are read in place; anything else is converted to floats first.
// An infinite value would make the mean and spread of its whole column
// infinite and hide every other outlier there: mean and spread are taken
// over the finite values, and each infinite value counts as an outlier.
Py_ssize_t count_outliers(nb::handle values, double threshold) {
    nb::object series = nb::borrow(values);
    {
        ql::Column probe = ql::column(series);
        // dates and durations are read as their time points (NaT missing): a
        // date far from the others is an outlier as a number is
        if (probe.kind != ql::ColKind::Float && probe.kind != ql::ColKind::Int && probe.kind != ql::ColKind::UInt &&
            probe.kind != ql::ColKind::Bool && probe.kind != ql::ColKind::DateTime &&
            probe.kind != ql::ColKind::TimeDelta)
            series = S.pd().attr("Series")(values).attr("astype")("float64").attr("to_numpy")();
    }
    ql::Column c = ql::column(series);
    Py_ssize_t outliers = 0;
    nb::gil_scoped_release nogil;
    ql::dispatch(c, [&](auto) {
        double sum = 0, comp = 0;
        Py_ssize_t k = 0, infinite = 0;
        ql::for_each_present(c, [&](Py_ssize_t, auto x) {  // compensated sum: the mean decides exact-limit cases
            if (std::isinf(double(x))) {
                ++infinite;
                return;
            }
            double y = double(x) - comp, t = sum + y;
            comp = (t - sum) - y;
            sum = t;
            ++k;
        });
        outliers = infinite;
        if (k == 0) return;
        const double mean = sum / double(k);
        double ss = 0;
        ql::for_each_present(c, [&](Py_ssize_t, auto x) {
            if (std::isinf(double(x))) return;
            double d = double(x) - mean;
            ss += d * d;
        });
        const double sd = std::sqrt(ss / double(k));
        if (!(sd > 0)) return;
        ql::for_each_present(c, [&](Py_ssize_t, auto x) {
            if (!std::isinf(double(x))) outliers += std::fabs(double(x) - mean) / sd > threshold;
        });
    });
    return outliers;
}

nb::object calculate_outliers_per_feature(nb::handle dataset, nb::handle threshold, nb::handle features) {
    nb::list candidates = ql::to_list(dataset.attr("continuous_features"));
    nb::object target_name = dataset.attr("target_name");
    if (ql::truth(dataset.attr("is_target_continuous")())) candidates.append(target_name);
    if (!features.is_none()) {
        // keep the candidates' order: a set intersection would order them by string hash
        nb::object wanted = ql::builtin("set")(features);
        nb::list kept;
        for (nb::handle f : candidates)
            if (ql::contains(wanted, f)) kept.append(f);
        candidates = kept;
    }
    nb::object handler = handler_for("get_outliers_by_zscore", dataset);
    if (!handler.is_none()) {
        nb::object out = handler(dataset, threshold, nb::arg("features") = candidates);
        return handler_result(handler, out, PyDict_Check(out.ptr()), "Outlier calculation must return a dictionary.");
    }
    require_pandas(dataset, "No feature outlier handler for ");
    double t = ql::to_double(threshold);
    nb::dict out;
    for (nb::handle name : candidates) {
        nb::object values = name.equal(target_name) ? nb::object(dataset.attr("target"))
                                                    : nb::object(dataset.attr("feature")(name));
        out[name] = nb::int_(count_outliers(values, t));
    }
    return out;
}

nb::object execute(nb::handle cls, nb::dict &kw) {
    nb::object snapshot = kw["snapshot"], threshold = kw["threshold"], features = kw["features"];
    nb::object log = cls.attr("log");
    announce(log, "Calculating number of outliers (using zscore) for the base dataset of snapshot ", snapshot);
    nb::object counts = S.calculate_outliers_per_feature()(
        nb::arg("dataset") = snapshot.attr("dataset"), nb::arg("threshold") = threshold, nb::arg("features") = features);
    log.attr("info")(nb::str("Number of outliers per feature =  ") + nb::str(counts));
    return threshold_result(log, counts, kIssue, kIssue, threshold, [](nb::handle v) { return v > nb::int_(0); }, true,
                            "features with outliers using zscore with threshold {}.");
}

}  // namespace

QL_MODULE("quor_lumbrel.core.snapshots.snapshot_scans.outlier_scans", m) {
    ql::def(m, "calculate_outliers_per_feature", &calculate_outliers_per_feature, nb::arg("dataset"),
            nb::arg("threshold"), nb::arg("features") = nb::none(),
            ql::hints({{"dataset", nb::str("quor_lumbrel.core.datasets.abstract_dataset.AbstractDataset[Any, Any]")},
                       {"threshold", nb::str("float")}, {"features", nb::str("list[str] | None")},
                       {"return", nb::str("dict[str, int]")}}),
            "The number of values of each continuous column of `dataset` (the target too, when continuous) whose "
            "z-score is above `threshold`; `features` limits the columns. Infinite values count as outliers and are "
            "left out of the mean and spread. A dataset that is not a pandas one needs a registered "
            "\"get_outliers_by_zscore\" handler, whose map is returned.");
    quor::scans::build_scan(m, quor::scans::kOutliers, &execute);
}
