// quor_lumbrel.core.pipelines.data_issues_pipeline.data_issues_pipeline: the
// data-issue steps and pipelines. A comparison pipeline turns the dataset
// comparison into issues on seven aggregates; a solo pipeline checks one
// dataset for violated column orderings, id features without a value and
// duplicate rows. The offending rows and their record ids come from the
// dataset's own check operations, which scan the column buffers natively.
#include "ql/classes.h"
#include "ql/convert.h"
#include "ql/module.h"
#include "quor_lumbrel/core/pipelines/data_issue_common.h"

namespace {
namespace nb = nanobind;
using namespace ql_issue_steps;

nb::handle g_issue, g_aggregate;

nb::object make_aggregate(const char *name) {
    return g_aggregate(nb::arg("name") = name, nb::arg("threshold") = nan_pair());
}

nb::object row_issue(const char *name, nb::handle feature, nb::handle value, nb::handle record) {
    return g_issue(nb::arg("name") = name, nb::arg("feature") = feature, nb::arg("segment") = "all",
                   nb::arg("value") = value, nb::arg("threshold") = nan_pair(), nb::arg("record") = record);
}

void report(nb::handle pipeline, nb::handle aggregate, nb::handle issue) {
    pipeline.attr("add_issue")(issue);
    aggregate.attr("add_issue_found")(issue);
}

// ---- missing ids --------------------------------------------------------------------------

void missing_init(nb::handle self, nb::handle adataset, nb::handle filter_ids, nb::handle primary_ids, nb::kwargs) {
    self.attr("adataset") = adataset;
    self.attr("primary_ids") = primary_ids;
    nb::object primary = primary_ids.is_none() ? nb::object(nb::list()) : nb::borrow(primary_ids);
    nb::list kept;
    for (nb::handle name : adataset.attr("id_feature_names"))
        if (filter_ids.is_none() || (ql::contains(filter_ids, name) && !ql::contains(primary, name))) kept.append(name);
    self.attr("filter_ids") = kept;
}

void missing_execute(nb::handle self, nb::handle, nb::handle pipeline, nb::kwargs) {
    nb::object aggregate = make_aggregate("missing_id");
    pipeline.attr("add_aggregate_issue")(aggregate);
    nb::object ids = self.attr("filter_ids");
    if (!ql::truth(ids)) return;
    nb::object dataset = self.attr("adataset");
    add_segment_all(pipeline, dataset.attr("number_of_samples"));
    nb::str record_key("missing_record_id");
    for (nb::handle name : ids) {
        nb::object rows = dataset.attr("check_missing_ids")(nb::arg("id_feature") = name,
                                                            nb::arg("primary_ids") = self.attr("primary_ids"));
        for (nb::handle pair : rows)
            report(pipeline, aggregate, row_issue("missing_id", name, nb::none(), pair[nb::int_(1)][record_key]));
    }
    aggregate.attr("total_issues_tested") =
        nb::int_(ql::to_long(dataset.attr("number_of_samples")) * (long long)nb::len(ids));
}

// ---- orderings ----------------------------------------------------------------------------

void ordering_init(nb::handle self, nb::handle adataset, nb::handle orderings, nb::kwargs) {
    self.attr("adataset") = adataset;
    if (orderings.is_none()) {
        self.attr("orderings") = ql::builtin("set")();
        return;
    }
    nb::list kept;
    for (nb::handle item : orderings) kept.append(nb::make_tuple(item[nb::int_(0)], item[nb::int_(1)]));
    self.attr("orderings") = kept;
}

void ordering_execute(nb::handle self, nb::handle, nb::handle pipeline, nb::kwargs) {
    nb::object aggregate = make_aggregate("order_violation");
    pipeline.attr("add_aggregate_issue")(aggregate);
    nb::object orderings = self.attr("orderings");
    if (!ql::truth(orderings)) return;
    nb::object dataset = self.attr("adataset");
    add_segment_all(pipeline, dataset.attr("number_of_samples"));
    nb::str record_key("order_violation_id");
    for (nb::handle pair : orderings) {
        nb::object first = pair[nb::int_(0)], second = pair[nb::int_(1)];
        nb::object names = dataset.attr("all_feature_names");
        if (!ql::contains(names, first) || !ql::contains(names, second)) continue;
        nb::object rows = dataset.attr("check_column_ordering_violations")(nb::arg("lt_feature") = first,
                                                                         nb::arg("gt_feature") = second);
        for (nb::handle labelled : rows) {
            nb::object row = labelled[nb::int_(1)];
            report(pipeline, aggregate, row_issue("order_violation", first, row[first], row[record_key]));
        }
        aggregate.attr("total_issues_tested") = dataset.attr("number_of_samples");
    }
}

// ---- duplicates ---------------------------------------------------------------------------

void duplication_init(nb::handle self, nb::handle dataset, nb::handle subset, nb::handle id_features, nb::kwargs) {
    self.attr("dataset") = dataset;
    nb::list ids = ql::to_list(id_features.is_none() ? dataset.attr("id_feature_names") : id_features);
    self.attr("id_features") = ids;
    nb::object set = ql::builtin("set");
    if (!subset.is_none()) self.attr("duplicate_features_subset") = set(subset);
    else self.attr("duplicate_features_subset") = set(dataset.attr("all_feature_names")).attr("difference")(ids);
}

// The subset's names in the dataset's feature order, then any others in text
// order: the value tuples read the same from run to run, whatever the set's
// (hash-seeded) iteration order.
nb::list stable_subset(nb::handle dataset, nb::handle subset) {
    nb::list out;
    for (nb::handle name : dataset.attr("all_feature_names"))
        if (ql::contains(subset, name) && !ql::contains(out, name)) out.append(name);
    nb::list rest;
    for (nb::handle name : subset)
        if (!ql::contains(out, name)) rest.append(name);
    rest.attr("sort")(nb::arg("key") = ql::builtin("str"));
    for (nb::handle name : rest) out.append(name);
    return out;
}

void duplication_execute(nb::handle self, nb::handle, nb::handle pipeline, nb::kwargs) {
    nb::object aggregate = make_aggregate("duplicate_record");
    pipeline.attr("add_aggregate_issue")(aggregate);
    nb::object subset = self.attr("duplicate_features_subset");
    if (!ql::truth(subset)) return;
    nb::object dataset = self.attr("dataset");
    add_segment_all(pipeline, dataset.attr("number_of_samples"));
    nb::list order = stable_subset(dataset, subset);
    nb::str record_key("duplicate_record_id");
    nb::object rows = dataset.attr("check_duplicate_row_violations")(nb::arg("duplicate_features_subset") = subset,
                                                                   nb::arg("ids") = self.attr("id_features"));
    for (nb::handle labelled : rows) {
        nb::object row = labelled[nb::int_(1)];
        nb::list values;
        for (nb::handle name : order) values.append(row[name]);
        report(pipeline, aggregate, row_issue("duplicate_record", nb::none(), nb::tuple(values), row[record_key]));
    }
    aggregate.attr("total_issues_tested") = dataset.attr("number_of_samples");
}

// ---- comparison step ----------------------------------------------------------------------

const char *kComparisonOptions[] = {"search_for_missing_features", "search_for_unknown_features",
                                    "identical_feature_filter",    "missing_category_feature_filter",
                                    "unknown_category_feature_filter", "range_feature_filter"};

// data issue name -> aggregate name, in the order the aggregates are reported
const std::pair<const char *, const char *> kAggregateMap[] = {
    {"Identical values", "identical_feature_values"},
    {"Missing feature", "missing_feature"},
    {"Unrecognized feature", "unrecognized_feature"},
    {"Missing Value", "missing_category"},
    {"Unrecognized Value", "unrecognized_category"},
    {"Min value below base", "feature_value_below_minimum"},
    {"Max value above base", "feature_value_above_maximum"},
};

void comparison_init(nb::handle self, nb::handle exemplar, nb::handle comparison, nb::handle search_missing,
                     nb::handle search_unknown, nb::handle identical, nb::handle missing_category,
                     nb::handle unknown_category, nb::handle range, nb::kwargs) {
    self.attr("exemplar_dataset") = exemplar;
    self.attr("comparison_dataset") = comparison;
    nb::handle values[] = {search_missing, search_unknown, identical, missing_category, unknown_category, range};
    for (size_t i = 0; i < std::size(values); ++i) nb::setattr(self, kComparisonOptions[i], values[i]);
}

nb::object get_dataset_issues(nb::handle base, nb::handle comparison, nb::handle search_missing,
                              nb::handle search_unknown, nb::handle identical, nb::handle missing_category,
                              nb::handle unknown_category, nb::handle range) {
    return ql::imp("quor_lumbrel.core.pipelines.data_issues_pipeline.core")
        .attr("get_abstractdataset_issues")(base, comparison, nb::arg("search_for_missing_features") = search_missing,
                                            nb::arg("search_for_unknown_features") = search_unknown,
                                            nb::arg("identical_feature_filter") = identical,
                                            nb::arg("missing_category_feature_filter") = missing_category,
                                            nb::arg("unknown_category_feature_filter") = unknown_category,
                                            nb::arg("range_feature_filter") = range);
}

void comparison_execute(nb::handle self, nb::handle, nb::handle pipeline, nb::kwargs) {
    nb::object base = self.attr("exemplar_dataset"), comparison = self.attr("comparison_dataset");
    nb::int_ base_count(ql::to_long(base.attr("number_of_features")) + 1);
    nb::int_ comparison_count(ql::to_long(comparison.attr("number_of_features")) + 1);
    nb::object found = self.type().attr("get_dataset_issues")(
        base, comparison, self.attr("search_for_missing_features"), self.attr("search_for_unknown_features"),
        self.attr("identical_feature_filter"), self.attr("missing_category_feature_filter"),
        self.attr("unknown_category_feature_filter"), self.attr("range_feature_filter"));
    add_segment_all(pipeline, base.attr("number_of_samples"));

    nb::dict threshold_feature;
    auto add_range = [&](nb::handle name) {
        threshold_feature[name] = nb::make_tuple(base.attr("feature_min")(name), base.attr("feature_max")(name));
    };
    nb::object continuous = base.attr("continuous_features");
    for (nb::handle name : base.attr("feature_names"))
        if (ql::contains(continuous, name)) add_range(name);
    if (!ql::truth(base.attr("target_categorical"))) add_range(base.attr("target_name"));

    nb::dict names, aggregates;
    for (auto [issue_name, aggregate_name] : kAggregateMap) {
        names[issue_name] = aggregate_name;
        aggregates[aggregate_name] = make_aggregate(aggregate_name);
    }
    for (nb::handle data_issue : found) {
        nb::object kind = data_issue.attr("name");
        nb::object threshold = kind.equal(nb::str("Max value above base")) || kind.equal(nb::str("Min value below base"))
                                   ? nb::object(threshold_feature[data_issue.attr("feature")])
                                   : nan_pair();
        nb::object aggregate_name = names[kind];
        nb::object issue = g_issue(nb::arg("name") = aggregate_name, nb::arg("feature") = data_issue.attr("feature"),
                                   nb::arg("segment") = data_issue.attr("segment"),
                                   nb::arg("value") = data_issue.attr("value"), nb::arg("threshold") = threshold);
        aggregates[aggregate_name].attr("add_issue_found")(issue);
        pipeline.attr("add_issue")(issue);
        pipeline.attr("add_dataissue")(data_issue);
    }
    auto total = [&](const char *name, nb::handle count) { aggregates[name].attr("total_issues_tested") = count; };
    total("identical_feature_values", base_count);
    total("missing_feature", base_count);
    total("unrecognized_feature", comparison_count);
    for (auto [name, count] : {std::pair{"missing_category", base_count}, {"unrecognized_category", comparison_count}}) {
        total(name, count);
        aggregates[name].attr("issues_found") = nb::int_(nb::len(nb::object(aggregates[name].attr("features"))));
    }
    total("feature_value_above_maximum", base_count);
    total("feature_value_below_minimum", base_count);
    for (nb::handle aggregate : aggregates.values()) pipeline.attr("add_aggregate_issue")(aggregate);
}

// ---- pipelines ----------------------------------------------------------------------------

void data_pipeline_init(nb::handle self, nb::handle pipeline, nb::handle datasets, nb::handle store,
                        nb::handle filter_ids, nb::handle search_missing, nb::handle search_unknown,
                        nb::handle identical, nb::handle missing_category, nb::handle unknown_category,
                        nb::handle range, nb::kwargs kwargs) {
    if (!ql::truth(datasets))
        throw nb::value_error(
            "An IdentifyDataIssuesPipeline object needs a pair of Dataset objects from which to read data.");
    nb::object first, second;
    {
        nb::object items = ql::builtin("tuple")(datasets);
        if (nb::len(items) != 2) {
            if (nb::len(items) < 2)
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", nb::len(items));
            else PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
            throw nb::python_error();
        }
        first = items[0];
        second = items[1];
    }
    self.attr("exemplar_dataset") = first;
    self.attr("comparison_dataset") = second;
    self.attr("filter_ids") = filter_ids;
    nb::handle values[] = {search_missing, search_unknown, identical, missing_category, unknown_category, range};
    const char *order[] = {"search_for_missing_features",     "search_for_unknown_features",
                           "identical_feature_filter",        "missing_category_feature_filter",
                           "unknown_category_feature_filter", "range_feature_filter"};
    for (size_t i = 0; i < std::size(values); ++i) nb::setattr(self, order[i], values[i]);
    init_pipeline_base(self, store, pipeline, kwargs);
}

nb::handle g_comparison_step, g_ordering_step, g_missing_step, g_duplication_step;

void data_pipeline_init_steps(nb::handle self) {
    if (ql::truth(self.attr("steps"))) return;
    nb::dict kw;
    kw["exemplar_dataset"] = self.attr("exemplar_dataset");
    kw["comparison_dataset"] = self.attr("comparison_dataset");
    for (const char *option : kComparisonOptions) kw[option] = nb::getattr(self, option);
    nb::list steps;
    steps.append(g_comparison_step(**kw));
    self.attr("steps") = steps;
}

void solo_pipeline_init(nb::handle self, nb::handle adataset, nb::handle pipeline, nb::handle store,
                        nb::handle filter_ids, nb::handle orderings, nb::handle subset, nb::handle primary_ids,
                        nb::kwargs kwargs) {
    self.attr("dataset") = adataset;
    self.attr("filter_ids") = filter_ids;
    self.attr("orderings") = orderings;
    self.attr("duplicate_features_subset") = subset;
    self.attr("primary_ids") = primary_ids;
    init_pipeline_base(self, store, pipeline, kwargs);
}

void solo_pipeline_init_steps(nb::handle self) {
    if (ql::truth(self.attr("steps"))) return;
    nb::object dataset = self.attr("dataset");
    nb::list steps;
    steps.append(g_ordering_step(nb::arg("adataset") = dataset, nb::arg("orderings") = self.attr("orderings")));
    steps.append(g_missing_step(nb::arg("adataset") = dataset, nb::arg("filter_ids") = self.attr("filter_ids"),
                                nb::arg("primary_ids") = self.attr("primary_ids")));
    steps.append(g_duplication_step(nb::arg("dataset") = dataset,
                                    nb::arg("duplicate_features_subset") = self.attr("duplicate_features_subset")));
    self.attr("steps") = steps;
}

}  // namespace

QL_MODULE("quor_lumbrel.core.pipelines.data_issues_pipeline.data_issues_pipeline", m) {
    nb::object issues = ql::imp("quor_lumbrel.core.issues");
    g_issue = nb::object(issues.attr("Issue")).release();
    g_aggregate = nb::object(issues.attr("IssueAggregate")).release();
    nb::object step = ql::imp("quor_lumbrel.core.pipelines.step").attr("Step");
    nb::object pipeline = ql::imp("quor_lumbrel.core.pipelines.pipeline").attr("Pipeline");
    nb::object none = nb::none();

    nb::object missing = ql::Class("TestMissingIDIssues", m)
        .base(step)
        .method("__init__", &missing_init, nb::arg("self"), nb::arg("adataset"), nb::arg("filter_ids") = none,
                nb::arg("primary_ids") = none, nb::arg("kwargs"))
        .method("execute", &missing_execute, nb::arg("self"), nb::arg("log"), nb::arg("pipeline"), nb::arg("kwargs"))
        .build();
    nb::object ordering = ql::Class("TestDataOrderingIssues", m)
        .base(step)
        .method("__init__", &ordering_init, nb::arg("self"), nb::arg("adataset"), nb::arg("orderings"),
                nb::arg("kwargs"))
        .method("execute", &ordering_execute, nb::arg("self"), nb::arg("log"), nb::arg("pipeline"), nb::arg("kwargs"))
        .build();
    nb::object duplication = ql::Class("TestDataDuplicationIssues", m)
        .base(step)
        .method("__init__", &duplication_init, nb::arg("self"), nb::arg("dataset"),
                nb::arg("duplicate_features_subset") = none, nb::arg("id_features") = none, nb::arg("kwargs"))
        .method("execute", &duplication_execute, nb::arg("self"), nb::arg("log"), nb::arg("pipeline"),
                nb::arg("kwargs"))
        .build();
    nb::object comparison = ql::Class("TestDataIssuesStep", m)
        .base(step)
        .method("__init__", &comparison_init, nb::arg("self"), nb::arg("exemplar_dataset") = none,
                nb::arg("comparison_dataset") = none, nb::arg("search_for_missing_features") = true,
                nb::arg("search_for_unknown_features") = true, nb::arg("identical_feature_filter") = none,
                nb::arg("missing_category_feature_filter") = none, nb::arg("unknown_category_feature_filter") = none,
                nb::arg("range_feature_filter") = none, nb::arg("kwargs"))
        .static_method("get_dataset_issues", &get_dataset_issues, nb::arg("base_dataset"),
                       nb::arg("comparison_dataset"), nb::arg("search_for_missing_features") = true,
                       nb::arg("search_for_unknown_features") = true, nb::arg("identical_feature_filter") = none,
                       nb::arg("missing_category_feature_filter") = none,
                       nb::arg("unknown_category_feature_filter") = none, nb::arg("range_feature_filter") = none)
        .method("execute", &comparison_execute, nb::arg("self"), nb::arg("log"), nb::arg("pipeline"),
                nb::arg("kwargs"))
        .build();
    g_comparison_step = comparison.inc_ref();
    g_ordering_step = ordering.inc_ref();
    g_missing_step = missing.inc_ref();
    g_duplication_step = duplication.inc_ref();

    nb::object data_pipeline = ql::Class("IdentifyDataIssuesPipeline", m)
        .base(pipeline)
        .attr("TYPE", nb::str("data"))
        .method("__init__", &data_pipeline_init, nb::arg("self"), nb::arg("pipeline") = none,
                nb::arg("datasets") = none, nb::arg("store") = none, nb::arg("filter_ids") = none,
                nb::arg("search_for_missing_features") = true, nb::arg("search_for_unknown_features") = true,
                nb::arg("identical_feature_filter") = none, nb::arg("missing_category_feature_filter") = none,
                nb::arg("unknown_category_feature_filter") = none, nb::arg("range_feature_filter") = none,
                nb::arg("kwargs"))
        .method("init_steps", &data_pipeline_init_steps, nb::arg("self"))
        .build();
    nb::object solo_pipeline = ql::Class("IdentifySoloDatasetIssuesPipeline", m)
        .base(pipeline)
        .attr("TYPE", nb::str("data"))
        .method("__init__", &solo_pipeline_init, nb::arg("self"), nb::arg("adataset"), nb::arg("pipeline") = none,
                nb::arg("store") = none, nb::arg("filter_ids") = none, nb::arg("orderings") = none,
                nb::arg("duplicate_features_subset") = none, nb::arg("primary_ids") = none, nb::arg("kwargs"))
        .method("init_steps", &solo_pipeline_init_steps, nb::arg("self"))
        .build();

    m.attr("TestMissingIDIssues") = missing;
    m.attr("TestDataOrderingIssues") = ordering;
    m.attr("TestDataDuplicationIssues") = duplication;
    m.attr("TestDataIssuesStep") = comparison;
    m.attr("IdentifyDataIssuesPipeline") = data_pipeline;
    m.attr("IdentifySoloDatasetIssuesPipeline") = solo_pipeline;
}
