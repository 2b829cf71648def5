// quor_lumbrel.core.algorithms.segment_types: the records the segment trees report.
#include "ql/classes.h"
#include "ql/module.h"

QL_MODULE("quor_lumbrel.core.algorithms.segment_types", m) {
    namespace nb = nanobind;
    nb::object typing = ql::imp("typing");
    nb::object any = typing.attr("Any");
    nb::object str = ql::builtin("str"), int_t = ql::builtin("int");
    // the row-mask trees give a mask, the dataset trees none; a rule text or list is also accepted
    nb::object selection = ql::optional(typing.attr("Union")[nb::make_tuple(
        str, ql::builtin("list"), ql::imp("numpy").attr("ndarray"))]);
    nb::list fields;
    fields.append(nb::make_tuple("business_rule_or_mask", selection));
    fields.append(nb::make_tuple("score", any));
    fields.append(nb::make_tuple("number_of_samples", int_t));
    fields.append(nb::make_tuple("total_number_of_samples", int_t));
    fields.append(nb::make_tuple("raw_business_rule", str));
    fields.append(nb::make_tuple("parent_business_rule", ql::optional(str)));
    nb::object summary = typing.attr("NamedTuple")("SegmentSummary", fields);
    summary.attr("__new__").attr("__defaults__") = nb::make_tuple("", nb::none());
    ql::place(summary, m, "SegmentSummary");
    m.attr("SegmentSummary") = summary;
    m.attr("SegmentSummaryDict") = typing.attr("Dict")[nb::make_tuple(str, summary)];
}
