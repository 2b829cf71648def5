// quor_lumbrel.core.issues.issues: the finding records of the testing library.
//
// Issue, IssueAggregate and Segment are real dataclasses (scans build their
// tables one column per field, in declaration order), each filled through a
// fluent builder. Issue and Segment are frozen values; IssueAggregate is the
// running, mutable tally of one issue kind and hashes on its name alone.
#include "quor_lumbrel/core/issues/records.h"
#include "ql/module.h"
#include "ql/state.h"
#include "ql/hint_tables.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref dataclasses{"dataclasses", "dataclasses"};
    ql::Ref math{"math", "math"};
    ql::Ref typing{"typing", "typing"};
    // Taken from the `math` module, not computed, so that one and the same object serves as the
    // default in `make_issue` and in `issue_builder_reset`.
    ql::Ref nan{"nan", "math", "nan"};
    ql::Ref Issue{"Issue"};
    ql::Ref Segment{"Segment"};
};
ql::ModuleState<State> S("quor_lumbrel.core.issues.issues");
}  // namespace

namespace {
namespace nb = nanobind;
using namespace quor::issues;

constexpr const char *kMod = "quor_lumbrel.core.issues.issues";

// Every NaN default is this one object, and issues compare fields with an
// identity check first (as tuple comparison does): two fresh issues are equal
// although NaN is not equal to itself.


nb::object field(nb::handle default_ = nb::handle(), nb::handle factory = nb::handle()) {
    // An invalid handle means "not given", which differs from None: `field(nb::none())` declares a
    // default of None. Give at most one of the two arguments, as `dataclasses.field` refuses a
    // default together with a factory.
    nb::dict kw;
    if (default_.is_valid()) kw["default"] = default_;
    if (factory.is_valid()) kw["default_factory"] = factory;
    return S.dataclasses().attr("field")(**kw);
}

// Without `f` the field is required; with it the field has a default. Required fields have to come
// first in the list, since a dataclass refuses a field without a default after one that has it.
nb::object spec(const char *name, nb::handle type, nb::handle f = nb::handle()) {
    if (f.is_valid()) return nb::make_tuple(name, type, f);
    return nb::make_tuple(name, type);
}

// Makes a Python function that reports this module as its home; `qualname` includes the class name
// for functions placed in a class namespace.
nb::object fn(const char *name, const char *qualname, auto &&body, auto... args) {
    return ql::function(name, qualname, kMod, body, args...);
}

// ---- Issue ------------------------------------------------------------------------

void issue_post_init(nb::handle self) {
    // Runs at the end of the dataclass constructor, so it guards records made directly as well as
    // those from the builder. It only reads fields, as a frozen record must not be assigned to.
    nb::object name = self.attr("name");
    // Rejects both None and the empty string.
    if (name.is_none() || !ql::truth(name)) throw nb::value_error("The issue must have an non-empty name.");
    nb::object threshold = self.attr("threshold");
    // The field's default is None, yet an Issue made without a threshold is refused here. The
    // builder avoids this by starting from (0.0, 1.0).
    if (threshold.is_none()) throw nb::value_error("The issue must have a threshold.");
    // Zero is a valid end like any other: (0.5, 0.0) is reversed too.
    nb::object lower = threshold[0], upper = threshold[1];
    // An end that is None is open and leaves nothing to compare: (None, 0.8) and (0.2, None) both
    // pass.
    if (!lower.is_none() && !upper.is_none()) {
        // The comparison gives 1, 0, or -1 with a Python error set, for instance for ends of
        // unlike types. Equal ends such as (0.5, 0.5) are accepted, and so is a NaN end, because
        // no ordering with NaN is true.
        int gt = PyObject_RichCompareBool(lower.ptr(), upper.ptr(), Py_GT);
        if (gt < 0) throw nb::python_error();
        if (gt) throw nb::value_error("The lower threshold cannot be greater than the upper threshold.");
    }
}

// Puts the class together at run time: field specifications, then a namespace with the methods,
// then the options. Field order matters to users of the class, since it is also the order of
// constructor arguments.
nb::object make_issue(nb::module_ &m) {
    nb::object typing = S.typing.get();
    nb::object any = typing.attr("Any"), str = ql::builtin("str"), flt = ql::builtin("float");
    nb::object callable = typing.attr("Callable");
    nb::object opt_str = ql::optional(str);
    // Spells Callable[[List[float], List[float]], float]: a function of two lists of numbers that
    // returns a number.
    nb::object measure_t = ql::optional(callable[nb::make_tuple(nb::make_tuple(ql::subscript(typing.attr("List"), flt),
                                                                               ql::subscript(typing.attr("List"), flt)),
                                                                flt)]);
    nb::object metric_t = ql::optional(callable[nb::make_tuple(nb::ellipsis(), any)]);
    nb::object pair_t = ql::optional(typing.attr("Tuple")[nb::make_tuple(flt, flt)]);
    nb::list fields;
    // `name`, `feature` and `segment` have no default. The last two may be None, but a direct
    // constructor call must still pass them.
    fields.append(spec("name", str));
    fields.append(spec("feature", opt_str));
    fields.append(spec("segment", opt_str));
    fields.append(spec("measure", measure_t, field(nb::none())));
    fields.append(spec("measure_value", flt, field(S.nan.get())));
    fields.append(spec("metric", metric_t, field(nb::none())));
    fields.append(spec("metric_value", flt, field(S.nan.get())));
    fields.append(spec("threshold", pair_t, field(nb::none())));
    fields.append(spec("value", ql::optional(any), field(nb::none())));
    fields.append(spec("record", ql::optional(any), field(nb::none())));
    fields.append(spec("error_overview", opt_str, field(nb::none())));
    fields.append(spec("impact_analysis", opt_str, field(nb::none())));
    fields.append(spec("recommended_actions", opt_str, field(nb::none())));
    fields.append(spec("potential_causes", ql::optional(typing.attr("Dict")[nb::make_tuple(str, flt)]),
                       field(nb::none())));
    nb::dict ns;
    ns["__doc__"] = "Class representing an issue (e.g. proxy issue) found by a pipeline in a segment of the data.";
    ns["__post_init__"] = fn("__post_init__", "Issue.__post_init__", &issue_post_init, nb::arg("self"));
    // Supplied in the namespace so that the shared record comparison is used in place of the one a
    // dataclass would generate. It has to stay paired with the hash below: records that compare
    // equal must hash alike.
    ns["__eq__"] = fn("__eq__", "Issue.__eq__", &record_eq, nb::arg("self"), nb::arg("other"));
    // Issues carry dicts (potential causes) and any value or record: the hash
    // takes their frozen forms, so every issue hashes and equal issues hash alike.
    ns["__hash__"] = fn("__hash__", "Issue.__hash__", &record_hash, nb::arg("self"));
    nb::dict opts;
    opts["frozen"] = true;
    return ql::make_dataclass("Issue", m, fields, opts, ns);
}

// The order matters. The first two slots have other names in the record and are translated by hand
// in `issue_builder_build`; from the third on, slot and field share one name. A new slot belongs
// after the first two.
const char *kIssueSlots[] = {"issue_name", "feature_name", "segment", "measure", "measure_value",
                             "metric", "metric_value", "threshold", "value", "record",
                             "error_overview", "impact_analysis", "recommended_actions", "potential_causes"};

// Sets everything to None first and then gives the three slots with another starting value theirs,
// so the loop must stay in front.
void issue_builder_reset(nb::handle self) {
    for (const char *slot : kIssueSlots) nb::setattr(self, slot, nb::none());
    nb::setattr(self, "measure_value", S.nan.get());
    nb::setattr(self, "metric_value", S.nan.get());
    // The full range satisfies the threshold check of Issue, so a builder on which no threshold
    // was set can still build.
    nb::setattr(self, "threshold", nb::make_tuple(0.0, 1.0));
}

// Nothing is checked until the record is constructed: a builder without a name, or with reversed
// ends such as (0.9, 0.2), fails here with a ValueError, not in the setter. The builder keeps its
// values, so later calls give equal but separate records.
nb::object issue_builder_build(nb::handle self) {
    nb::dict kw;
    kw["name"] = self.attr("issue_name");
    kw["feature"] = self.attr("feature_name");
    // Starts at 2 because `issue_name` and `feature_name` are not field names and would be refused
    // as keywords.
    for (size_t i = 2; i < std::size(kIssueSlots); ++i) kw[kIssueSlots[i]] = nb::getattr(self, kIssueSlots[i]);
    return S.Issue()(**kw);
}

nb::object make_issue_builder(nb::module_ &m) {
    ql::Class cls("IssueBuilder", m);
    cls.doc("Builder of Issue records: setters chain, build() returns a new Issue.");
    cls.method("__init__", [](nb::handle self) { issue_builder_reset(self); }, nb::arg("self"));
    cls.method("reset", [](nb::handle self) { issue_builder_reset(self); return nb::borrow(self); }, nb::arg("self"),
               "Clear every value set so far (the threshold back to (0.0, 1.0), the measure and metric values to "
               "NaN); returns the builder.");
    // Here too the last text, where present, names the record field that the slot ends up in.
    add_setter(cls, "add_issue_name", "issue_name", "issue_name", "name");
    add_setter(cls, "add_feature_name", "feature_name", "feature_name", "feature");
    add_setter(cls, "add_segment", "segment", "asegment_name");
    add_setter(cls, "add_threshold", "threshold", "athreshold");
    add_setter(cls, "add_value", "value", "avalue");
    add_setter(cls, "add_record", "record", "arecord");
    add_setter(cls, "add_error_overview", "error_overview", "aerror_overview");
    add_setter(cls, "add_impact_analysis", "impact_analysis", "aimpact_analysis");
    add_setter(cls, "add_recommended_actions", "recommended_actions", "arecommended_actions");
    add_setter(cls, "add_potential_causes", "potential_causes", "apotential_causes");
    // The function and its value are set in one call, so a new measure cannot be left beside the
    // value of an earlier one.
    cls.method("add_measure", [](nb::handle self, nb::handle measure, nb::handle value) {
        self.attr("measure") = measure;
        self.attr("measure_value") = value;
        return nb::borrow(self);
    }, nb::arg("self"), nb::arg("measure"), nb::arg("value"),
       "Set the `measure` (the function) and `measure_value` of the record to build; returns the builder.");
    cls.method("add_metric", [](nb::handle self, nb::handle metric, nb::handle value) {
        self.attr("metric") = metric;
        self.attr("metric_value") = value;
        return nb::borrow(self);
    }, nb::arg("self"), nb::arg("metric"), nb::arg("value"),
       "Set the `metric` (the function) and `metric_value` of the record to build; returns the builder.");
    // The other end is read first: an absent threshold fails with the
    // subscript's TypeError and the builder keeps it.
    cls.method("add_upper_threshold", [](nb::handle self, nb::handle upper) {
        nb::object lower = self.attr("threshold")[0];
        // A new tuple replaces the old one, so issues already built keep their threshold. From
        // (0.0, 1.0), an upper end of 0.8 gives (0.0, 0.8).
        self.attr("threshold") = nb::make_tuple(lower, upper);
        return nb::borrow(self);
    }, nb::arg("self"), nb::arg("athreshold_upper"),
       "Set the upper end of the `threshold` of the record to build, keeping its lower end; returns the builder.");
    // Mirror of the method above: the two can be called in either order, each keeping the end it
    // does not set. The ends are compared only at `build`, so passing through a reversed pair on
    // the way does no harm.
    cls.method("add_lower_threshold", [](nb::handle self, nb::handle lower) {
        nb::object upper = self.attr("threshold")[1];
        self.attr("threshold") = nb::make_tuple(lower, upper);
        return nb::borrow(self);
    }, nb::arg("self"), nb::arg("athreshold_lower"),
       "Set the lower end of the `threshold` of the record to build, keeping its upper end; returns the builder.");
    cls.method("build", &issue_builder_build, nb::arg("self"), quor::issues::kBuildDoc);
    cls.class_method("from_issue", [](nb::handle klass, nb::handle issue) {
        // Calls the class the method was invoked on, so a subclass gets a builder of its own type,
        // filled through its own setters.
        nb::object b = nb::borrow(klass)();
        b.attr("add_issue_name")(issue.attr("name"));
        b.attr("add_feature_name")(issue.attr("feature"));
        b.attr("add_metric")(issue.attr("metric"), issue.attr("metric_value"));
        b.attr("add_measure")(issue.attr("measure"), issue.attr("measure_value"));
        // The remaining fields (`value`, `record`, the three texts and the potential causes) are
        // not taken over and stay None in the new builder.
        b.attr("add_threshold")(issue.attr("threshold"));
        b.attr("add_segment")(issue.attr("segment"));
        return b;
    }, nb::arg("cls"), nb::arg("aissue"),
       "A new builder holding the name, feature, metric, measure (with their values), threshold and segment of "
       "`aissue`.");
    return cls.build();
}

// ---- IssueAggregate -----------------------------------------------------------------

void aggregate_add_found(nb::handle self, nb::handle issue) {
    // Compared before anything is changed, so an issue of another name, or a comparison that
    // raises, leaves the tally as it was.
    int same = PyObject_RichCompareBool(issue.attr("name").ptr(), self.attr("name").ptr(), Py_EQ);
    if (same < 0) throw nb::python_error();
    if (!same) return;
    // Metric and measure are overwritten each time: the aggregate shows those of the issue added
    // last.
    self.attr("metric") = issue.attr("metric");
    self.attr("measure") = issue.attr("measure");
    // A found issue counts in both totals, so it must not be reported through `add_issue_tested`
    // as well. Three issues found and seven clean tests give 10 tested and 3 found.
    self.attr("total_issues_tested") = self.attr("total_issues_tested") + nb::int_(1);
    self.attr("issues_found") = self.attr("issues_found") + nb::int_(1);
    nb::object feature = issue.attr("feature"), segment = issue.attr("segment");
    // Features and segments are sets: several issues on one feature add it once, so their sizes
    // can be smaller than `issues_found`. None stands for "no feature" or "no segment" and is left
    // out.
    if (!feature.is_none()) self.attr("features").attr("add")(feature);
    if (!segment.is_none()) self.attr("segments").attr("add")(segment);
}

nb::object make_aggregate(nb::module_ &m) {
    nb::object typing = S.typing.get();
    nb::object any = typing.attr("Any"), str = ql::builtin("str"), flt = ql::builtin("float"),
               integer = ql::builtin("int"), set = ql::builtin("set");
    nb::list fields;
    fields.append(spec("name", str));
    fields.append(spec("metric", ql::optional(any), field(nb::none())));
    fields.append(spec("measure", ql::optional(any), field(nb::none())));
    // The factory gives each aggregate a set of its own. One shared default set would mix the
    // features of all aggregates, and dataclasses refuse such a default outright.
    fields.append(spec("features", ql::subscript(typing.attr("Set"), str), field(nb::handle(), set)));
    fields.append(spec("segments", ql::subscript(typing.attr("Set"), str), field(nb::handle(), set)));
    fields.append(spec("total_issues_tested", integer, field(nb::int_(0))));
    fields.append(spec("issues_found", integer, field(nb::int_(0))));
    fields.append(spec("threshold", typing.attr("Tuple")[nb::make_tuple(flt, flt)], field(nb::make_tuple(0.0, 1.0))));
    nb::dict ns;
    ns["__doc__"] = "Class representing an aggregate of issues (e.g. proxy issues) found by a pipeline on segments of the data.";
    // The name is the one field that counting leaves alone, so an aggregate can be found again in
    // a set or dict after its totals have changed. Do not rename one while it is used as a key.
    ns["__hash__"] = fn("__hash__", "IssueAggregate.__hash__",
                        [](nb::handle self) { return nb::hash(self.attr("name")); }, nb::arg("self"));
    ns["add_issue_found"] = fn("add_issue_found", "IssueAggregate.add_issue_found", &aggregate_add_found,
                               nb::arg("self"), nb::arg("aIssue"),
                               "Count `aIssue`, an issue of this aggregate's name, as tested and found: take its "
                               "metric and measure and add its feature and segment. An issue of another name "
                               "changes nothing.");
    ns["add_issue_tested"] = fn("add_issue_tested", "IssueAggregate.add_issue_tested", [](nb::handle self) {
        self.attr("total_issues_tested") = self.attr("total_issues_tested") + nb::int_(1);
    }, nb::arg("self"), "Count one test that found no issue.");
    // Empty options leave the class mutable, which `add_issue_found` and `add_issue_tested` rely
    // on.
    return ql::make_dataclass("IssueAggregate", m, fields, nb::dict(), ns);
}

// ---- Segment ------------------------------------------------------------------------

nb::object segment_volume(nb::handle self) {
    nb::object mask = self.attr("mask");
    // The text test comes first: a condition such as "age > 30" has a length and elements but no
    // true entries to add up. In all three cases the stored count is the only source.
    if (PyUnicode_Check(mask.ptr()) || ql::truth(self.attr("is_global")) || mask.is_none())
        return self.attr("number_of_samples");
    // For [True, False, True] the volume is 2, whatever `number_of_samples` says.
    return mask_sum(mask);
}

// Has the same two sources as the volume but checks `is_global` later: a global segment whose mask
// is a text or None still gets the quotient of its counts, not a fixed 1.0.
nb::object segment_share(nb::handle self) {
    nb::object mask = self.attr("mask");
    // True division: 25 of 100 samples give 0.25. `total_number_of_samples` must have been set, as
    // with its default of 0 the division of plain integers raises ZeroDivisionError.
    if (PyUnicode_Check(mask.ptr()) || mask.is_none())
        return self.attr("number_of_samples") / self.attr("total_number_of_samples");
    const bool global = ql::truth(self.attr("is_global"));
    // Taken even for a global segment, so any mask that gets this far must have a length.
    const Py_ssize_t n = nb::len(mask);
    // The total is the mask's own length, not `total_number_of_samples`: one true entry among four
    // gives 0.25.
    if (!global && n > 0) return mask_sum(mask) / nb::int_(n);
    // What is left is a global segment, which covers everything, or an empty mask, for which 0.0
    // is returned instead of dividing by zero.
    return nb::float_(global ? 1.0 : 0.0);
}

nb::object make_segment(nb::module_ &m) {
    nb::object typing = S.typing.get();
    nb::object any = typing.attr("Any"), str = ql::builtin("str"), integer = ql::builtin("int");
    nb::list fields;
    // The first four fields are required. `mask` may be None but has to be passed.
    fields.append(spec("name", str));
    fields.append(spec("business_rule", str));
    fields.append(spec("mask", ql::optional(typing.attr("Union")[nb::make_tuple(ql::subscript(typing.attr("Sequence"),
                                                                                               ql::builtin("bool")), str)])));
    fields.append(spec("tags", ql::subscript(typing.attr("Set"), str)));
    fields.append(spec("is_global", ql::builtin("bool"), field(nb::bool_(false))));
    fields.append(spec("number_of_samples", integer, field(nb::int_(0))));
    fields.append(spec("total_number_of_samples", integer, field(nb::int_(0))));
    fields.append(spec("raw_business_rule", str, field(nb::str(""))));
    fields.append(spec("parent_segment_business_rule", ql::optional(str), field(nb::none())));
    (void)any;
    nb::dict ns;
    ns["__doc__"] = "A slice of the analysed data: its rule, its rows as a mask or a condition, tags and counts.";
    // Masks may be NumPy arrays: equality compares them whole instead of asking
    // an element-wise answer for its truth value.
    ns["__eq__"] = fn("__eq__", "Segment.__eq__", &record_eq, nb::arg("self"), nb::arg("other"));
    ns["__hash__"] = fn("__hash__", "Segment.__hash__", &record_hash, nb::arg("self"));
    // Volume and share are properties, worked out from the fields at each read. They are not
    // constructor arguments, and on a long mask each read sums it again.
    ns["volume"] = ql::builtin("property")(fn("volume", "Segment.volume", &segment_volume, nb::arg("self"),
                                              "The number of rows of the segment: the true entries of its mask, or "
                                              "`number_of_samples` for a global segment, one without a mask or one given "
                                              "by a condition (a text)."));
    ns["volume_percent_total"] = ql::builtin("property")(
        fn("volume_percent_total", "Segment.volume_percent_total", &segment_share, nb::arg("self"),
           "The segment's share of the rows: of its mask's entries (1.0 for a global segment), or "
           "`number_of_samples` over `total_number_of_samples` for one without a mask or given by a condition."));
    // Freezing protects the fields, not the objects in them: a mask list or tag set that is
    // changed from outside changes the segment too.
    nb::dict opts;
    opts["frozen"] = true;
    return ql::make_dataclass("Segment", m, fields, opts, ns);
}

// All slots are named like their Segment field except the last, `parent_business_rule`, which
// `build` passes as `parent_segment_business_rule`.
const char *kSegmentSlots[] = {"name", "business_rule", "raw_business_rule", "mask", "tags",
                               "is_global", "number_of_samples", "total_number_of_samples",
                               "parent_business_rule"};

void segment_builder_reset(nb::handle self) {
    for (const char *slot : kSegmentSlots) nb::setattr(self, slot, nb::none());
    // An empty list, not None. A segment built without `add_mask` is therefore measured by this
    // empty mask, and unless it is global its share is 0.0 whatever the counts say. Pass None to
    // `add_mask` to have the counts used.
    self.attr("mask") = nb::list();
    // A new set at each reset, so clearing the builder does not touch the tags of a segment built
    // before.
    self.attr("tags") = ql::builtin("set")();
    self.attr("is_global") = false;
    self.attr("number_of_samples") = 0;
    self.attr("total_number_of_samples") = 0;
}

nb::object make_segment_builder(nb::module_ &m) {
    ql::Class cls("SegmentBuilder", m);
    cls.doc("Builder of Segment records: setters chain, build() returns a new Segment.");
    cls.method("__init__", [](nb::handle self) { segment_builder_reset(self); }, nb::arg("self"));
    cls.method("reset", [](nb::handle self) { segment_builder_reset(self); return nb::borrow(self); }, nb::arg("self"),
               quor::issues::kResetDoc);
    add_setter(cls, "add_name", "name", "segment_name");
    add_setter(cls, "add_business_rule", "business_rule", "business_rule");
    // Shares its parameter name with the setter above but fills a separate slot. The raw rule is
    // the one `find_segment_parent` matches, so it must be set on a segment that is to be found as
    // a parent.
    add_setter(cls, "add_raw_business_rule", "raw_business_rule", "business_rule");
    add_setter(cls, "add_parent_business_rule", "parent_business_rule", "business_rule", "parent_segment_business_rule");
    add_setter(cls, "add_tag", "tags", "tag");
    add_setter(cls, "add_global_tag", "is_global", "global_tag");
    add_setter(cls, "add_number_of_samples", "number_of_samples", "number_of_samples");
    add_setter(cls, "add_total_number_of_samples", "total_number_of_samples", "total_number_of_samples");
    // Writes the count as well, so call order matters: `add_number_of_samples` before this is
    // overwritten by the mask's sum, after it the given number stands. A None mask leaves the
    // count alone.
    cls.method("add_mask", [](nb::handle self, nb::handle mask) {
        // The count comes first: a mask that cannot be summed changes nothing.
        if (!mask.is_none()) self.attr("number_of_samples") = mask_sum(mask);
        self.attr("mask") = mask;
        return nb::borrow(self);
    }, nb::arg("self"), nb::arg("mask"),
       "Set the `mask` of the record to build and, for a mask that is not None, its `number_of_samples` to the "
       "mask's true entries; returns the builder.");
    cls.method("build", [](nb::handle self) {
        nb::dict kw;
        // The slot objects are handed over as they are. Two segments built without a `reset` in
        // between can thus hold the same mask and tag set.
        for (const char *slot : kSegmentSlots)
            if (std::string(slot) != "parent_business_rule") kw[slot] = nb::getattr(self, slot);
        kw["parent_segment_business_rule"] = self.attr("parent_business_rule");
        return S.Segment()(**kw);
    }, nb::arg("self"), quor::issues::kBuildDoc);
    return cls.build();
}

// Walks the list in order and returns the first match, the very object from the list and not a
// copy. None means either that the segment names no parent or that no entry carries the rule.
nb::object find_segment_parent(nb::handle segment, nb::handle segments) {
    nb::object parent = segment.attr("parent_segment_business_rule");
    if (parent.is_none()) return nb::none();
    for (nb::handle s : segments) {
        // Matches on the raw rule, not on `business_rule`, so the parent rule stored in a child
        // must be written exactly as the parent's raw rule. A comparison that raises ends the
        // search with that error.
        int eq = PyObject_RichCompareBool(s.attr("raw_business_rule").ptr(), parent.ptr(), Py_EQ);
        if (eq < 0) throw nb::python_error();
        if (eq) return nb::borrow(s);
    }
    return nb::none();
}

}  // namespace

QL_MODULE("quor_lumbrel.core.issues.issues", m) {
    m.attr("DEFAULT_ISSUE_LIMIT") = 10000;
    // The class is bound under the name by which `issue_builder_build` looks it up; `Segment`
    // below is reached from its builder in the same way.
    nb::object issue = make_issue(m);
    m.attr("Issue") = issue;
    m.attr("IssueBuilder") = make_issue_builder(m);
    m.attr("IssueAggregate") = make_aggregate(m);
    nb::object segment = make_segment(m);
    m.attr("Segment") = segment;
    m.attr("SegmentBuilder") = make_segment_builder(m);
    m.attr("find_segment_parent") = fn("find_segment_parent", "find_segment_parent", &find_segment_parent,
                                       nb::arg("asegment"), nb::arg("segment_list"),
                                       "The segment of `segment_list` whose raw business rule is the parent rule of "
                                       "`asegment`, or None.");
    // The builders' setters give the builder back; the parameters are the fields they set.
    using ql::hint;
    // A key "Class.method" gives what a method returns. A bare parameter name covers every
    // function with that parameter, so "business_rule" serves three setters, while
    // "add_measure.value" and "add_metric.value" tie the hint to one method. A new setter needs an
    // entry for its return and one for its parameter.
    const ql::HintTable hints{
        {"IssueBuilder.reset", hint("IssueBuilder")},
        {"IssueBuilder.add_issue_name", hint("IssueBuilder")},
        {"IssueBuilder.add_feature_name", hint("IssueBuilder")},
        {"IssueBuilder.add_segment", hint("IssueBuilder")},
        {"IssueBuilder.add_threshold", hint("IssueBuilder")},
        {"IssueBuilder.add_value", hint("IssueBuilder")},
        {"IssueBuilder.add_record", hint("IssueBuilder")},
        {"IssueBuilder.add_error_overview", hint("IssueBuilder")},
        {"IssueBuilder.add_impact_analysis", hint("IssueBuilder")},
        {"IssueBuilder.add_recommended_actions", hint("IssueBuilder")},
        {"IssueBuilder.add_potential_causes", hint("IssueBuilder")},
        {"IssueBuilder.add_measure", hint("IssueBuilder")},
        {"IssueBuilder.add_metric", hint("IssueBuilder")},
        {"IssueBuilder.add_upper_threshold", hint("IssueBuilder")},
        {"IssueBuilder.add_lower_threshold", hint("IssueBuilder")},
        {"IssueBuilder.build", hint("Issue")},
        {"IssueBuilder.from_issue", hint("IssueBuilder")},
        {"SegmentBuilder.reset", hint("SegmentBuilder")},
        {"SegmentBuilder.add_name", hint("SegmentBuilder")},
        {"SegmentBuilder.add_business_rule", hint("SegmentBuilder")},
        {"SegmentBuilder.add_raw_business_rule", hint("SegmentBuilder")},
        {"SegmentBuilder.add_parent_business_rule", hint("SegmentBuilder")},
        {"SegmentBuilder.add_tag", hint("SegmentBuilder")},
        {"SegmentBuilder.add_global_tag", hint("SegmentBuilder")},
        {"SegmentBuilder.add_number_of_samples", hint("SegmentBuilder")},
        {"SegmentBuilder.add_total_number_of_samples", hint("SegmentBuilder")},
        {"SegmentBuilder.add_mask", hint("SegmentBuilder")},
        {"SegmentBuilder.build", hint("Segment")},
        {"volume", hint("int")},
        {"volume_percent_total", hint("float")},
        {"find_segment_parent", hint("Segment | None")},
        {"issue_name", hint("str")},
        {"feature_name", hint("str")},
        {"asegment_name", hint("str")},
        {"athreshold", hint("tuple[float, float]")},
        {"avalue", hint("Any")},
        {"arecord", hint("Any")},
        {"aerror_overview", hint("str")},
        {"aimpact_analysis", hint("str")},
        {"arecommended_actions", hint("str")},
        {"apotential_causes", hint("dict[str, float]")},
        {"add_measure.measure", hint("Callable[[list[float], list[float]], float]")},
        {"add_measure.value", hint("float")},
        {"add_metric.metric", hint("Callable[..., Any]")},
        {"add_metric.value", hint("float")},
        {"athreshold_upper", hint("float")},
        {"athreshold_lower", hint("float")},
        {"aissue", hint("Issue")},
        {"aIssue", hint("Issue")},
        {"segment_name", hint("str")},
        {"business_rule", hint("str")},
        {"tag", hint("str")},
        {"global_tag", hint("bool")},
        {"number_of_samples", hint("int")},
        {"total_number_of_samples", hint("int")},
        {"add_mask.mask", hint("Sequence[bool] | str | None")},
        {"asegment", hint("Segment")},
        {"segment_list", hint("list[Segment]")},
    };
    ql::fill_hints(m, {&hints});
}
