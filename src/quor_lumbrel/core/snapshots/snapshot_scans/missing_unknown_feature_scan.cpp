// quor_lumbrel.core.snapshots.snapshot_scans.missing_unknown_feature_scan:
// categories that one dataset of a snapshot has and the other lacks.
#include "ql/checked.h"
#include "ql/missing_cells.h"
#include "ql/module.h"
#include "ql/state.h"
#include "declarations.h"
#include "quality_scan.h"

namespace {
namespace nb = nanobind;
using namespace quor::scans;

// Finds category values that appear in just one of a snapshot's two datasets and turns each into
// an issue. find_missing_and_unknown_categoies returns two maps with the same keys, the
// differences and the category counts, and execute walks them together: differences become issues,
// counts become the number tested. Throughout, index 0 is the base side (missing categories) and
// index 1 the comparison side (unknown categories), so tuples, names, aggregates and lists must
// keep that order.
constexpr const char *kMod = "quor_lumbrel.core.snapshots.snapshot_scans.missing_unknown_feature_scan";

struct State {
    ql::Ref find_missing_and_unknown_categoies{"find_missing_and_unknown_categoies"};
};
ql::ModuleState<State> S(kMod);

// The target is added by name when it is categorical, so the search treats it like a feature
// column.
nb::list categorical_columns(nb::handle ds) {
    nb::list out = ql::to_list(ds.attr("categorical_features"));
    if (ql::truth(ds.attr("target_categorical"))) out.append(ds.attr("target_name"));
    return out;
}

nb::object find_missing_and_unknown_categoies(nb::handle snapshot, nb::handle features) {
    nb::object base = snapshot.attr("dataset"), other = snapshot.attr("comparison_dataset");
    // Without a second dataset the search raises instead of returning empty maps, which would read
    // as "no differences".
    if (other.is_none())
        throw nb::value_error("Cannot search for missing or unknown categories: the snapshot has no comparison "
                              "dataset.");
    nb::dict results, count_lookup;
    nb::list theirs = categorical_columns(other);
    nb::object set_t = ql::builtin("set");
    for (nb::handle name : categorical_columns(base)) {
        // A column has to be categorical in both datasets; one that is categorical on a single
        // side is skipped, not reported as having all its categories missing.
        if (!ql::contains(theirs, name)) continue;
        if (!features.is_none() && !ql::contains(features, name)) continue;
        // A name listed twice keeps its first entry: the sets inside the tuple are extended in
        // place, and the counts are not stored again.
        if (!ql::contains(results, name)) results[name] = nb::make_tuple(nb::set(), nb::set());
        nb::object a = set_t(base.attr("get_feature_categories")(name));
        nb::object b = set_t(other.attr("get_feature_categories")(name));
        if (!ql::contains(count_lookup, name)) count_lookup[name] = nb::make_tuple(nb::len(a), nb::len(b));
        nb::object pair = results[name];
        // With base {a, b, c} and comparison {b, c, d}, the entry becomes ({a}, {d}) and the
        // counts are (3, 3).
        pair[0].attr("update")(ql::category_difference(a, b));
        pair[1].attr("update")(ql::category_difference(b, a));
    }
    return nb::make_tuple(results, count_lookup);
}

nb::object execute(nb::handle cls, nb::dict &kw) {
    nb::object snapshot = kw["snapshot"], features = kw["features"];
    nb::object log = cls.attr("log");
    announce(log, "Searching for missing/unknown categories ", snapshot);
    nb::object found = S.find_missing_and_unknown_categoies()(nb::arg("snapshot") = snapshot,
                                                                                nb::arg("features") = features);
    nb::dict results = ql::checked<nb::dict>(found[0], "found item"), counts = ql::checked<nb::dict>(found[1], "found item");
    log.attr("info")(nb::str("Missing/Unknown Category Map = ") + nb::str(results));
    nb::object b = scan_refs.issues().attr("SegmentBuilder")();
    b.attr("reset")();
    // The issues built below refer to this segment by the same string, so the two must change
    // together.
    b.attr("add_name")("all");
    b.attr("add_tag")(tag_set({"missing value", "unknown value"}));
    b.attr("add_business_rule")("all");
    b.attr("add_global_tag")(true);
    b.attr("add_mask")(nb::list());  // sets the count from the (empty) mask: the row count goes after it
    b.attr("add_number_of_samples")(snapshot.attr("dataset").attr("number_of_samples"));
    nb::object segment = b.attr("build")();
    nb::object builder = scan_refs.issues().attr("IssueBuilder")();
    const char *names[2] = {"Missing Category", "Unknown Category"};
    nb::object aggs[2] = {aggregate(names[0], nb::make_tuple(0, 0)), aggregate(names[1], nb::make_tuple(0, 0))};
    nb::list lists[2];
    Py_ssize_t totals[2] = {0, 0};
    for (auto [name, pair] : results) {
        nb::object count = counts[name];
        for (int side = 0; side < 2; ++side) {
            for (nb::handle category : pair[side]) {
                builder.attr("add_issue_name")(names[side]);
                builder.attr("add_feature_name")(name);
                builder.attr("add_value")(category);
                builder.attr("add_segment")("all");
                nb::object issue = builder.attr("build")();
                lists[side].append(issue);
                aggs[side].attr("add_issue_found")(issue);
            }
            // Added once per column and side, outside the category loop, so columns without
            // differences count too: two columns with 3 and 2 base categories give 5 tests for
            // missing categories.
            totals[side] += ql::to_long(count[side]);
        }
    }
    for (int side = 0; side < 2; ++side) aggs[side].attr("total_issues_tested") = totals[side];
    log.attr("info")(nb::str("Found {} issues where features had missing categories.").format(nb::len(lists[0])));
    log.attr("info")(nb::str("Found {} issues where features had unknown categories.").format(nb::len(lists[1])));
    // This is a second handle to the same Python list, not a copy, so the loop below also grows
    // lists[0]; the missing count logged above has to be taken first.
    nb::list issues = lists[0];
    for (nb::handle i : lists[1]) issues.append(i);
    nb::list agg_list;
    // Missing first, then unknown, the same order as in the joined issue list.
    agg_list.append(aggs[0]);
    agg_list.append(aggs[1]);
    return scan_result(segment, issues, agg_list);
}

}  // namespace

QL_MODULE("quor_lumbrel.core.snapshots.snapshot_scans.missing_unknown_feature_scan", m) {
    ql::def(m, "find_missing_and_unknown_categoies", &find_missing_and_unknown_categoies, nb::arg("snapshot"),
            nb::arg("features") = nb::none(),
            ql::hints({{"snapshot", nb::str("quor_lumbrel.core.snapshots.snapshots.Snapshot")},
                       {"features", nb::str("list[str] | None")},
                       {"return", nb::str("tuple[dict[str, tuple[set[Any], set[Any]]], dict[str, tuple[int, int]]]")}}),
            "The categories of each categorical column common to the snapshot's base and comparison dataset that one "
            "has and the other lacks, as (results, counts): column -> (categories only the base has, categories "
            "only the comparison has), and column -> (number of base categories, number of comparison categories). "
            "`features` limits the columns; raises ValueError without a comparison dataset.");
    quor::scans::build_scan(m, quor::scans::kMissingUnknownCategories, &execute);
}
