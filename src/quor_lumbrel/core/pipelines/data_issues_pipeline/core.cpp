// quor_lumbrel.core.pipelines.data_issues_pipeline.core: the list of data
// issues of a comparison dataset (or data frame) against a base one, in a
// fixed order: missing features, unrecognised features, then feature by
// feature in the base order its category, range and identical-values
// findings.
#include "ql/classes.h"
#include "ql/convert.h"
#include "ql/module.h"
#include "quor_lumbrel/core/pipelines/data_issue_common.h"
#include "ql/state.h"
#include "quor_lumbrel/core/pipelines/pipeline_hints.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref DataIssueBuilder{"DataIssueBuilder", "quor_lumbrel.core.issues", "DataIssueBuilder"};
    ql::Ref utils{"utils", "quor_lumbrel.core.datasets.utils"};
    // Two helper modules are in play: `utils` above belongs to the datasets package and only
    // guesses column kinds, while this one does the frame comparisons. The local variable `utils`
    // in get_data_issues is this one.
    ql::Ref issue_utils{"issue_utils", "quor_lumbrel.core.pipelines.data_issues_pipeline.utils"};
};
ql::ModuleState<State> S("quor_lumbrel.core.pipelines.data_issues_pipeline.core");
}  // namespace

namespace {
namespace nb = nanobind;
using quor::issue_steps::sorted_difference;


// Collects findings in the order they are added. One builder serves all of them, so each record
// begins with a reset and sets the same four fields, always on the segment "all".
struct Records {
    nb::object builder = S.DataIssueBuilder()();
    nb::list out;
    void add(const char *name, nb::handle feature, nb::handle value) {
        builder.attr("reset")();
        builder.attr("add_issue_name")(name);
        builder.attr("add_feature_name")(feature);
        builder.attr("add_value")(value);
        builder.attr("add_segment")("all");
        out.append(builder.attr("build")());
    }
    // Adds one record per value, and none for an empty sequence. For missing or unrecognised
    // features the callers pass None as the feature and the names as values: a base with a, b and
    // a comparison with a gives one record with feature None and value b.
    void add_each(const char *name, nb::handle feature, nb::handle values) {
        for (nb::handle v : values) add(name, feature, v);
    }
};

// None lets every name through, whereas an empty list lets none through and so switches that check
// off.
bool admits(nb::handle filter, nb::handle name) { return filter.is_none() || ql::contains(filter, name); }

// The target goes last, which also makes it the last column compared in the loop over the base
// names.
nb::list names_of(nb::handle dataset) {
    nb::list names = ql::to_list(dataset.attr("all_feature_names"));
    names.append(dataset.attr("target_name"));
    return names;
}

// The target is recognised by its own flag as well, so it counts as categorical even when the list
// of categorical features leaves it out.
bool counts_categorical(nb::handle dataset, nb::handle name) {
    if (ql::contains(dataset.attr("categorical_features"), name)) return true;
    return name.equal(dataset.attr("target_name")) && ql::truth(dataset.attr("target_categorical"));
}

// Dates and durations are no categories, whatever kind they were given (one
// category per day would make every day the comparison lacks an issue); their
// range is checked as that of numbers.
bool time_valued(nb::handle dataset, nb::handle name) {
    // Returning early keeps names outside the feature list away from the `feature` call below.
    if (!ql::contains(dataset.attr("feature_names"), name)) return false;  // the target
    return ql::time_values(dataset.attr("feature")(name)) != nullptr;
}

// Compares two datasets through their own metadata and methods. The two name searches come first,
// then each shared column passes the category, range and identical-values checks in turn, so the
// result order depends on the base and not on the comparison.
nb::list get_abstractdataset_issues(nb::handle base, nb::handle comparison, nb::handle search_missing,
                                    nb::handle search_unknown, nb::handle identical_filter, nb::handle range_filter,
                                    nb::handle missing_category_filter, nb::handle unknown_category_filter) {
    Records r;
    nb::list base_names = names_of(base), comparison_names = names_of(comparison);
    // Target names take part here. If the base's target is y and the comparison's is label, with
    // neither among the other's features, y is reported as missing and label as unrecognised.
    if (ql::truth(search_missing)) r.add_each("Missing feature", nb::none(), sorted_difference(base_names, comparison_names));
    if (ql::truth(search_unknown))
        r.add_each("Unrecognized feature", nb::none(), sorted_difference(comparison_names, base_names));
    for (nb::handle name : base_names) {
        // A name the comparison lacks has no values to compare; reporting it is left to the
        // missing-feature search, which the caller may have turned off.
        if (!ql::contains(comparison_names, name)) continue;
        // Both sides must hold time values. If only one does, the column is judged by the
        // categorical and continuous lists like any other.
        const bool timed = time_valued(base, name) && time_valued(comparison, name);
        // A column that is categorical on one side only gets no category check, since its two sets
        // of values would not be comparable.
        const bool categorical = !timed && counts_categorical(base, name) && counts_categorical(comparison, name);
        if (admits(missing_category_filter, name) && categorical)
            r.add_each("Missing Value", name,
                       sorted_difference(base.attr("get_feature_categories")(name),
                                         comparison.attr("get_feature_categories")(name)));
        // The same difference as above with the sides swapped: base values a, b against comparison
        // values b, c give a as missing and c as unrecognised.
        if (admits(unknown_category_filter, name) && categorical)
            r.add_each("Unrecognized Value", name,
                       sorted_difference(comparison.attr("get_feature_categories")(name),
                                         base.attr("get_feature_categories")(name)));
        // Time columns enter by their values alone, without being listed as continuous; other
        // columns must be listed so on both sides.
        if (admits(range_filter, name) && (timed || (ql::contains(base.attr("continuous_features"), name) &&
                                                     ql::contains(comparison.attr("continuous_features"), name)))) {
            nb::object lo = base.attr("feature_min")(name), got_lo = comparison.attr("feature_min")(name);
            // The comparison is strict, so an equal bound is no finding, and the value recorded is
            // the comparison's own extreme. A base range of 0 to 10 against -2 to 10 gives one
            // record, with value -2.
            if ((got_lo < lo)) r.add("Min value below base", name, got_lo);
            nb::object hi = base.attr("feature_max")(name), got_hi = comparison.attr("feature_max")(name);
            if ((got_hi > hi)) r.add("Max value above base", name, got_hi);
        }
        // This check ignores the column's kind, so categorical, time and target columns can all be
        // reported as identical.
        if (admits(identical_filter, name) && ql::truth(base.attr("compare_feature")(comparison, name)))
            r.add("Identical values", name, nb::str(""));
    }
    return r.out;
}

// The data frame counterpart: kinds come from the caller's lists or a guess, and the comparisons
// are left to the helper module. No column is treated as a target, and time values get no special
// handling here.
nb::list get_data_issues(nb::handle base, nb::handle comparison, nb::object categorical, nb::object continuous,
                         nb::handle search_missing, nb::handle search_unknown, nb::handle identical_filter,
                         nb::handle range_filter, nb::handle missing_category_filter,
                         nb::handle unknown_category_filter) {
    nb::handle utils = S.issue_utils();
    nb::object features = base.attr("columns");
    if (categorical.is_none() && continuous.is_none()) {
        // The guess looks at the base frame alone, so the comparison's column types do not affect
        // which checks run. Its first item is taken as the categorical list and its second as the
        // continuous one, the reverse of the order in the function's name.
        nb::object guess = S.utils().attr("guess_cont_cat_col")(base, features);
        categorical = guess[nb::int_(0)];
        continuous = guess[nb::int_(1)];
    }
    Records r;
    // Unlike the dataset version, nothing is sorted here; the records keep the order in which the
    // helper returns the names.
    if (ql::truth(search_missing)) r.add_each("Missing feature", nb::none(), utils.attr("missing_features")(base, comparison));
    if (ql::truth(search_unknown))
        r.add_each("Unrecognized feature", nb::none(), utils.attr("unknown_features")(base, comparison));
    nb::object comparison_columns = comparison.attr("columns");
    for (nb::handle label : features) {
        if (!ql::contains(comparison_columns, label)) continue;
        // The helpers are called by keyword, so their parameters must keep exactly these three
        // names. The lambda refers to the current label and is used only within this pass of the
        // loop.
        auto by_keyword = [&](const char *fn) {
            return utils.attr(fn)(nb::arg("base_dataset") = base, nb::arg("comparison_dataset") = comparison,
                                  nb::arg("afeature") = label);
        };
        // The filter and the kind are tested first, so the helper runs only for columns that need
        // it. A label present in both kind lists goes through the category checks and the range
        // checks.
        if (admits(missing_category_filter, label) && ql::contains(categorical, label))
            r.add_each("Missing Value", label, by_keyword("categorical_feature_missing"));
        if (admits(unknown_category_filter, label) && ql::contains(categorical, label))
            r.add_each("Unrecognized Value", label, by_keyword("categorical_feature_unrecognized"));
        if (admits(range_filter, label) && ql::contains(continuous, label)) {
            nb::object lo = utils.attr("continuous_feature_below_base_min")(base, comparison, label);
            // The test is for None and not for truth, so an out-of-range bound of 0 is still
            // reported.
            if (!lo.is_none()) r.add("Min value below base", label, lo);
            nb::object hi = utils.attr("continuous_feature_above_base_max")(base, comparison, label);
            if (!hi.is_none()) r.add("Max value above base", label, hi);
        }
        if (admits(identical_filter, label) && ql::truth(utils.attr("identical_values")(base, comparison, label)))
            r.add("Identical values", label, nb::str(""));
    }
    return r.out;
}

}  // namespace

// The parameters both searches take after their own, and what they return.
std::string search_params() {
    // The names must match entries of the option table in data_issue_common.h, because one without
    // an entry is silently dropped from the text. Their order follows the signatures below, not
    // the table.
    return quor::issue_steps::comparison_option_params(
               {"search_for_missing_features", "search_for_unknown_features", "identical_feature_filter",
                "range_feature_filter", "missing_category_feature_filter", "unknown_category_feature_filter"}) +
           "\nReturns\n-------\nlist of DataIssue\n    one per finding, on the segment \"all\".";
}

QL_MODULE("quor_lumbrel.core.pipelines.data_issues_pipeline.core", m) {
    nb::object none = nb::none();
    std::string abstract_doc =
        std::string("The data issues of a comparison dataset against a base dataset: features or values one "
                    "has and the other lacks, values beyond the base's range and identical columns. The target "
                    "counts as a feature; date and time columns are checked for their range.\n\n"
                    "Parameters\n----------\n"
                    "base_dataset, comparison_dataset : Dataset\n    the datasets compared.\n") +
        search_params();
    std::string frame_doc =
        std::string("The data issues of a comparison data frame against a base data frame: columns or values one "
                    "has and the other lacks, values beyond the base's range and identical columns.\n\n"
                    "Parameters\n----------\n"
                    "base_dataset, comparison_dataset : pandas.DataFrame\n    the frames compared.\n"
                    "categorical_features, continuous_features : list of str, default None\n"
                    "    the columns of each kind; with neither given both are guessed from the base frame.\n") +
        search_params();
    // The argument names are matched to the C++ parameters by position. The filters are all plain
    // handles, so swapping two of them would still compile but send each filter to the wrong
    // check.
    ql::def(m, "get_abstractdataset_issues", &get_abstractdataset_issues, nb::arg("base_dataset"),
            nb::arg("comparison_dataset"), nb::arg("search_for_missing_features") = true,
            nb::arg("search_for_unknown_features") = true, nb::arg("identical_feature_filter") = none,
            nb::arg("range_feature_filter") = none, nb::arg("missing_category_feature_filter") = none,
            nb::arg("unknown_category_feature_filter") = none, abstract_doc.c_str());
    // The two kind lists come before the search flags here, so a positional third argument means
    // something different in each of the two functions.
    ql::def(m, "get_data_issues", &get_data_issues, nb::arg("base_dataset"), nb::arg("comparison_dataset"),
            nb::arg("categorical_features") = none, nb::arg("continuous_features") = none,
            nb::arg("search_for_missing_features") = true, nb::arg("search_for_unknown_features") = true,
            nb::arg("identical_feature_filter") = none, nb::arg("range_feature_filter") = none,
            nb::arg("missing_category_feature_filter") = none, nb::arg("unknown_category_feature_filter") = none,
            frame_doc.c_str());
    // get_data_issues compares two frames, get_abstractdataset_issues two datasets
    using ql::hint;
    // A key with a dot describes one parameter of a function, and a bare function name describes
    // what it returns.
    const ql::HintTable own{
        {"get_data_issues.base_dataset", hint("pandas.DataFrame")},
        {"get_data_issues.comparison_dataset", hint("pandas.DataFrame")},
        {"get_data_issues", hint("list[quor_lumbrel.core.issues.data_issues.DataIssue]")},
        {"get_abstractdataset_issues", hint("list[quor_lumbrel.core.issues.data_issues.DataIssue]")},
    };
    quor::pipelines::fill_pipeline_hints(m, own);
}
