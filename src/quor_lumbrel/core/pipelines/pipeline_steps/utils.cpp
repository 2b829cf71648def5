// quor_lumbrel.core.pipelines.pipeline_steps.utils: turning one segment-tree
// search into pipeline segments, issues and the search's issue tally.
#include "ql/classes.h"
#include "ql/convert.h"
#include "ql/module.h"
#include "ql/state.h"
#include "quor_lumbrel/core/pipelines/pipeline_hints.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref issues{"issues", "quor_lumbrel.core.issues"};
    ql::Ref SegmentBuilder{"SegmentBuilder", "quor_lumbrel.core.issues", "SegmentBuilder"};
    ql::Ref IssueBuilder{"IssueBuilder", "quor_lumbrel.core.issues", "IssueBuilder"};
};
ql::ModuleState<State> S("quor_lumbrel.core.pipelines.pipeline_steps.utils");
}  // namespace

namespace {
namespace nb = nanobind;

constexpr const char *kMod = "quor_lumbrel.core.pipelines.pipeline_steps.utils";


// Joins three mappings: a label leads to its rule, and the rule to the tree's summary. Only the
// keys of `segment_masks` are read; the mask itself comes from the summary. Each label must
// therefore have a rule, and each rule a summary.
void update_segments(nb::handle segment_masks, nb::handle segment_business_rules, nb::handle all_segments,
                     nb::handle critical_segments, nb::handle pipeline, nb::handle issue_name,
                     nb::handle athreshold_interval, nb::handle feature, nb::handle metric, nb::handle measure,
                     nb::handle issue_aggregate) {
    // One builder of each kind serves the whole loop, hence the reset before each segment and each
    // issue.
    nb::object sb = S.SegmentBuilder()(), ib = S.IssueBuilder()();
    // Stays unset when neither a metric nor a measure is given, and the segments then get no tag.
    // When both are given, the metric's name wins.
    nb::object tag;
    if (!metric.is_none()) tag = metric.attr("__name__");
    else if (!measure.is_none()) tag = measure.attr("__name__");
    nb::object add_segment = pipeline.attr("add_segment"), add_issue = pipeline.attr("add_issue");
    for (nb::handle label : segment_masks) {
        nb::object rule = segment_business_rules[label];
        nb::object summary = all_segments[rule];
        sb.attr("reset")();
        sb.attr("add_name")(label);
        sb.attr("add_business_rule")(rule);
        sb.attr("add_mask")(summary.attr("business_rule_or_mask"));
        sb.attr("add_raw_business_rule")(summary.attr("raw_business_rule"));
        sb.attr("add_parent_business_rule")(summary.attr("parent_business_rule"));
        sb.attr("add_number_of_samples")(summary.attr("number_of_samples"));
        sb.attr("add_total_number_of_samples")(summary.attr("total_number_of_samples"));
        if (tag.is_valid()) {
            // A new set per segment, so that no two segments share one. PySet_New returns an owned
            // reference, which the steal takes over.
            nb::object tags = nb::steal(PySet_New(nullptr));
            PySet_Add(tags.ptr(), tag.ptr());
            sb.attr("add_tag")(tags);
        }
        // The issue below refers to what add_segment returns, not to the segment just built. A
        // rule met again in a later tree comes in under its earlier number and is built and added
        // again.
        nb::object listed = add_segment(sb.attr("build")());
        // Looked up by rule, not by label, as the critical segments are keyed by rule.
        if (ql::contains(critical_segments, rule)) {
            ib.attr("reset")();
            ib.attr("add_issue_name")(issue_name);
            ib.attr("add_segment")(listed);
            ib.attr("add_threshold")(athreshold_interval);
            nb::object score = summary.attr("score");
            // Unlike the tag, the score is recorded under both the metric and the measure when
            // both are given.
            if (!metric.is_none()) ib.attr("add_metric")(metric, score);
            if (!measure.is_none()) ib.attr("add_measure")(measure, score);
            if (!feature.is_none()) ib.attr("add_feature_name")(feature);
            nb::object issue = ib.attr("build")();
            add_issue(issue);
            if (!issue_aggregate.is_none()) issue_aggregate.attr("add_issue_found")(issue);
        } else if (!issue_aggregate.is_none()) {
            // Each label counts once, as found or as tested: of ten labels with three critical,
            // three reach add_issue_found and seven come here.
            issue_aggregate.attr("add_issue_tested")();
        }
    }
}

}  // namespace

QL_MODULE("quor_lumbrel.core.pipelines.pipeline_steps.utils", m) {
    nb::object issues = S.issues.get();
    // The last four arguments may be left out; the body tests each of them for None before using
    // it.
    ql::def(m, "update_segments", &update_segments, nb::arg("segment_masks"), nb::arg("segment_business_rules"),
            nb::arg("all_segments"), nb::arg("critical_segments"), nb::arg("pipeline"), nb::arg("issue_name"),
            nb::arg("athreshold_interval"), nb::arg("feature") = nb::none(), nb::arg("metric") = nb::none(),
            nb::arg("measure") = nb::none(), nb::arg("issue_aggregate") = nb::none(),
            "Adds a segment to the pipeline for each label of `segment_masks`, from the tree's summary of its "
            "business rule, tagged with the metric's or measure's name; a segment whose rule is among "
            "`critical_segments` also becomes an issue `issue_name` with its score, counted as found by "
            "`issue_aggregate` (the others as tested).");
    quor::pipelines::fill_pipeline_hints(m);
}
