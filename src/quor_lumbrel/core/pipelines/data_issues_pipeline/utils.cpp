// quor_lumbrel.core.pipelines.data_issues_pipeline.utils: questions about one
// comparison data frame against a base data frame, by column labels or by one
// feature's values. Only read: neither frame is changed.
#include "ql/classes.h"
#include "ql/convert.h"
#include "ql/module.h"
#include "quor_lumbrel/core/pipelines/data_issue_common.h"
#include "ql/state.h"
#include "quor_lumbrel/core/pipelines/pipeline_hints.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref np{"np", "numpy"};
};
ql::ModuleState<State> S("quor_lumbrel.core.pipelines.data_issues_pipeline.utils");
}  // namespace

namespace {
namespace nb = nanobind;
using quor::issue_steps::sorted_difference;


// The order of the arguments decides the direction: `sorted_difference` takes the side to keep
// first and the side to subtract second. With base values a, b, c and comparison values a, b, d
// this gives [c].
nb::list categorical_feature_missing(nb::handle base, nb::handle comparison, nb::handle afeature) {
    return sorted_difference(base[afeature], comparison[afeature]);
}

// The same call with the sides swapped: for base values a, b, c and comparison values a, b, d it
// gives [d].
nb::list categorical_feature_unrecognized(nb::handle base, nb::handle comparison, nb::handle afeature) {
    return sorted_difference(comparison[afeature], base[afeature]);
}

// The comparison is strict, so equal minima give None. With a base minimum of 18, a comparison
// minimum of 16 returns 16, while 18 or 20 returns None. A minimum of NaN on either side also
// gives None, because ordering against NaN is false.
nb::object below_base_min(nb::handle base, nb::handle comparison, nb::handle afeature) {
    nb::object lo = S.np().attr("min")(base[afeature]), got = S.np().attr("min")(comparison[afeature]);
    return (got < lo) ? got : nb::none();
}

// Mirror of `below_base_min`: a base maximum of 90 and a comparison maximum of 95 return 95, and
// 90 returns None. The value returned is the comparison frame's maximum, not the distance from the
// base.
nb::object above_base_max(nb::handle base, nb::handle comparison, nb::handle afeature) {
    nb::object hi = S.np().attr("max")(base[afeature]), got = S.np().attr("max")(comparison[afeature]);
    return (got > hi) ? got : nb::none();
}

// The checks run from cheap to costly, and each guards the next. The label test comes first
// because indexing a frame by a missing column raises an error, where this function has to answer
// false.
bool identical_values(nb::handle base, nb::handle comparison, nb::handle afeature) {
    if (!ql::contains(base.attr("columns"), afeature) || !ql::contains(comparison.attr("columns"), afeature))
        return false;
    // Compares the row counts before the values, so columns of unequal length give false instead
    // of reaching `np.equal`.
    if (!base.attr("shape")[nb::int_(0)].equal(comparison.attr("shape")[nb::int_(0)])) return false;
    // NaN is not equal to NaN, so a float column with a NaN in the same row of both frames counts
    // as different. Two columns without rows count as identical, since `all` of nothing is true.
    return ql::truth(ql::builtin("all")(S.np().attr("equal")(base[afeature], comparison[afeature])));
}

// Works on labels alone: a column present in both frames with different values or types is not
// reported.
nb::list missing_features(nb::handle base, nb::handle comparison) {
    return sorted_difference(base.attr("columns"), comparison.attr("columns"));
}

nb::list unknown_features(nb::handle base, nb::handle comparison) {
    return sorted_difference(comparison.attr("columns"), base.attr("columns"));
}

}  // namespace

QL_MODULE("quor_lumbrel.core.pipelines.data_issues_pipeline.utils", m) {
    // These argument objects are shared by the definitions below, so the Python keyword names stay
    // the same for every function.
    auto b = nb::arg("base_dataset"), c = nb::arg("comparison_dataset"), f = nb::arg("afeature");
    ql::def(m, "categorical_feature_missing", &categorical_feature_missing, b, c, f,
            "The values of column `afeature` of the base frame that the comparison frame's column lacks, sorted.");
    ql::def(m, "categorical_feature_unrecognized", &categorical_feature_unrecognized, b, c, f,
            "The values of column `afeature` of the comparison frame that the base frame's column lacks, sorted.");
    ql::def(m, "continuous_feature_below_base_min", &below_base_min, b, c, f,
            "The comparison frame's minimum of column `afeature` when it is below the base frame's, else None.");
    ql::def(m, "continuous_feature_above_base_max", &above_base_max, b, c, f,
            "The comparison frame's maximum of column `afeature` when it is above the base frame's, else None.");
    ql::def(m, "identical_values", &identical_values, b, c, f,
            "Whether both frames have column `afeature`, as many rows, and equal values row by row.");
    ql::def(m, "missing_features", &missing_features, b, c,
            "The column labels of the base frame that the comparison frame lacks, sorted.");
    ql::def(m, "unknown_features", &unknown_features, b, c,
            "The column labels of the comparison frame that the base frame lacks, sorted.");
    // these compare two frames
    using ql::hint;
    // Keyed by parameter name, so one entry serves each function here that takes a parameter of
    // that name.
    const ql::HintTable own{
        {"base_dataset", hint("pandas.DataFrame")},
        {"comparison_dataset", hint("pandas.DataFrame")},
    };
    quor::pipelines::fill_pipeline_hints(m, own);
}
