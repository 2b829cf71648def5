// quor_lumbrel.core.snapshots.snapshot_scans.missing_data_scans: the share of
// missing (null or zero) cells per column of the base dataset.
#include "ql/checked.h"
#include "ql/module.h"
#include "declarations.h"
#include "quality_scan.h"

namespace {
namespace nb = nanobind;
using namespace quor::scans;

// Computes, for the selected columns of a snapshot's base dataset, the fraction of cells that are
// null or zero, and tests each fraction against a threshold. execute takes its inputs from the
// keyword dict, gets the map through the class, logs it and passes it with a predicate to
// threshold_result. The calculation first looks for a handler registered for the dataset; without
// one it requires a pandas dataset and counts column by column. The module body hands both
// functions to build_scan.
constexpr const char *kMod = "quor_lumbrel.core.snapshots.snapshot_scans.missing_data_scans";
constexpr const char *kIssue = "missing_data_above_threshold";

// column -> fraction of null-or-zero cells, over every row of the dataset.
nb::object calculate_missing_data_statistics(nb::handle snapshot, nb::handle features) {
    nb::object ds = snapshot.attr("dataset");
    nb::object handler = handler_for("missing_data", ds);
    // The handler gets the dataset alone and its map is the whole answer, so neither the column
    // choice nor the empty-dataset rule below applies to it.
    if (!handler.is_none()) {
        nb::object out = handler(ds);
        return handler_result(handler, out, PyDict_Check(out.ptr()),
                              "Missing data calculation must return a dictionary.");
    }
    require_pandas(ds, "No missing calculation handler for ");
    nb::object target_name = ds.attr("target_name");
    nb::list columns;  // (name, series)
    bool with_target = true;
    nb::object table = ds.attr("all_features");
    if (!features.is_none()) {
        nb::list chosen;
        with_target = false;
        for (nb::handle f : features) {
            // The target is pulled out of the selection because its values come from ds.target,
            // not from the feature table; it is therefore added last, wherever it was listed.
            if (f.equal(target_name)) with_target = true;
            else chosen.append(f);
        }
        table = table[chosen];
    }
    for (nb::handle item : table.attr("items")()) columns.append(item);
    if (with_target) columns.append(nb::make_tuple(target_name, ds.attr("target")));
    nb::dict out;
    Py_ssize_t rows = ql::to_long(ql::builtin("len")(table));
    for (nb::handle item : columns) {
        nb::object name = item[0], col = item[1];
        Py_ssize_t n = ql::to_long(ql::builtin("len")(col));
        // An empty dataset gives NaN for its columns without calling the counter. Otherwise the
        // divisor is the column's full length: 2 nulls and 1 zero in 10 rows give 0.3.
        if (n == 0 && rows == 0) {
            out[name] = nb::float_(NAN);
            continue;
        }
        out[name] = nb::float_(double(count_zero_or_missing(col)) / double(n));
    }
    return out;
}

nb::object execute(nb::handle cls, nb::dict &kw) {
    nb::object snapshot = kw["snapshot"], threshold = kw["threshold"], features = kw["features"];
    nb::object log = cls.attr("log");
    announce(log, "Calculating missing data statistics for  the base dataset of snapshot ", snapshot);
    nb::object stats = cls.attr("calculate_missing_data_statistics")(nb::arg("snapshot") = snapshot,
                                                                     nb::arg("features") = features);
    log.attr("info")(nb::str("Missing data fraction map = ") + nb::str(stats));
    double t = ql::to_double(threshold);
    return threshold_result(log, stats, "missing_data", kIssue, threshold,
                            [t](nb::handle v) { return ql::to_double(v) > t; }, true,
                            "issues of type \"missing data above threshold\" where threshold = {}.");
}

}  // namespace

QL_MODULE("quor_lumbrel.core.snapshots.snapshot_scans.missing_data_scans", m) {
    quor::scans::build_scan(m, quor::scans::kMissingData, &execute,
                            {{"calculate_missing_data_statistics",
                              ql::function("calculate_missing_data_statistics",
                                           "MissingDataScan.calculate_missing_data_statistics", kMod,
                                           &calculate_missing_data_statistics, nb::arg("snapshot"),
                                           nb::arg("features") = nb::none(),
                                           ql::hints({{"snapshot", nb::str("quor_lumbrel.core.snapshots.snapshots.Snapshot")},
                                                      {"features", nb::str("list[str] | None")},
                                                      {"return", nb::str("dict[str, float]")}}),
                                           "The fraction of missing or zero cells of each column of the snapshot's "
                                           "base dataset (the features, and the target), over every row: column -> "
                                           "fraction; `features` limits the columns. A dataset that is not a pandas "
                                           "one needs a registered \"missing_data\" handler, whose map is "
                                           "returned.")}});
}
