// quor_lumbrel.core.snapshots.snapshot_scans.sparsity_scans: the share of zero
// or empty cells of the base dataset (features and target).
#include "ql/checked.h"
#include "ql/module.h"
#include "ql/state.h"
#include "declarations.h"
#include "quality_scan.h"

namespace {
namespace nb = nanobind;
using namespace quor::scans;

// Computes the share of missing or zero cells in a snapshot's base dataset and turns it into at
// most one issue. execute calls calculate_sparsity_density through the class it was run on, so a
// subclass's override takes effect, and passes the density as a one-entry dict to
// threshold_result, which builds the segment, aggregate and issue. A registered handler supplies
// the density if there is one; otherwise the cells are counted column by column.
constexpr const char *kMod = "quor_lumbrel.core.snapshots.snapshot_scans.sparsity_scans";
constexpr const char *kIssue = "sparsity_density_above_threshold";

struct State {
    ql::Ref pd{"pd", "pandas"};
};
ql::ModuleState<State> S(kMod);

// Zero-or-missing cells over all cells of features plus target. When the two
// share their row index the columns are counted where they are; otherwise
// they are joined side by side first (unmatched rows give empty cells).
nb::object calculate_sparsity_density(nb::handle snapshot) {
    nb::object ds = snapshot.attr("dataset");
    nb::object handler = handler_for("sparsity", ds);
    if (!handler.is_none()) {
        nb::object out = handler(ds);
        // A float subclass such as numpy.float64 passes this check, but an int 0 or 1 is refused
        // with a ValueError.
        return handler_result(handler, out, PyFloat_Check(out.ptr()), "Sparsity density calculation must be a float.");
    }
    require_pandas(ds, "No sparsity calculation handler for ");
    nb::object features = ds.attr("all_features"), target = ds.attr("target");
    nb::list columns;
    if (ql::truth(features.attr("index").attr("equals")(target.attr("index")))) {
        for (nb::handle item : features.attr("items")()) columns.append(item[1]);
        columns.append(target);
    } else {
        nb::list parts;
        parts.append(features);
        parts.append(target);
        // This is an outer join on the index: features on rows 0 and 1 with a target on rows 1 and
        // 2 give three rows, and the gaps in rows 0 and 2 count as sparse cells.
        nb::object joined = S.pd().attr("concat")(parts, nb::arg("axis") = 1);
        for (nb::handle item : joined.attr("items")()) columns.append(item[1]);
    }
    Py_ssize_t sparse = 0, cells = 0;
    for (nb::handle col : columns) {
        cells += ql::to_long(ql::builtin("len")(col));
        sparse += count_zero_or_missing(col);
    }
    // Two features and a target of 4 rows make 12 cells, so 3 sparse ones give 0.25. Without cells
    // the NaN avoids dividing zero by zero as integers or reporting a false 0.
    return nb::float_(cells == 0 ? NAN : double(sparse) / double(cells));
}

nb::object execute(nb::handle cls, nb::dict &kw) {
    nb::object snapshot = kw["snapshot"], threshold = kw["threshold"];
    nb::object log = cls.attr("log");
    announce(log, "Calculating sparsity density for base dataset of snapshot ", snapshot);
    nb::object density = cls.attr("calculate_sparsity_density")(snapshot);
    log.attr("info")(nb::str("Sparsity density = ") + nb::str(density));
    nb::dict one;
    one["density"] = density;
    double t = ql::to_double(threshold);
    // The comparison is strict: a density of 0.25 at threshold 0.25 is only counted as tested, and
    // so is NaN, which compares false. The false argument keeps the key "density" from being
    // recorded as a feature name.
    return threshold_result(log, one, "sparsity", kIssue, threshold, [t](nb::handle v) { return ql::to_double(v) > t; },
                            false, "issues of type \"sparsity density above threshold\" where threshold = {}.");
}

}  // namespace

QL_MODULE("quor_lumbrel.core.snapshots.snapshot_scans.sparsity_scans", m) {
    quor::scans::build_scan(m, quor::scans::kSparsity, &execute,
                            {{"calculate_sparsity_density",
                              ql::function("calculate_sparsity_density", "SparsityScan.calculate_sparsity_density",
                                           kMod, &calculate_sparsity_density, nb::arg("snapshot"),
                                           ql::hints({{"snapshot", nb::str("quor_lumbrel.core.snapshots.snapshots.Snapshot")},
                                                      {"return", nb::str("float")}}),
                                           "The fraction of missing or zero cells over all cells of the snapshot's "
                                           "base dataset, features and target (NaN when it has none). A dataset "
                                           "that is not a pandas one needs a registered \"sparsity\" handler, "
                                           "whose value is returned.")}});
}
