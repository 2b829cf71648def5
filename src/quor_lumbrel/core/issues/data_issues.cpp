// quor_lumbrel.core.issues.data_issues: the lighter record of a problem found
// in the data itself (a missing feature, an unknown category, a value out of
// range) and its builder.
#include "quor_lumbrel/core/issues/records.h"
#include "ql/module.h"
#include "ql/state.h"
#include "ql/hint_tables.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref typing{"typing", "typing"};
    ql::Ref DataIssue{"DataIssue"};
};
ql::ModuleState<State> S("quor_lumbrel.core.issues.data_issues");
}  // namespace

namespace {
namespace nb = nanobind;


// The builder's own attribute names. `issue_name` and `feature_name` differ from the record fields
// `name` and `feature`; `build` translates between the two.
const char *kSlots[] = {"issue_name", "feature_name", "segment", "value"};

// Shared by `__init__` and the public `reset`, so a new builder and a cleared one are in the same
// state, with every slot present and None.
void reset(nb::handle self) {
    for (const char *slot : kSlots) nb::setattr(self, slot, nb::none());
}

}  // namespace

QL_MODULE("quor_lumbrel.core.issues.data_issues", m) {
    nb::object typing = S.typing.get();
    nb::object str = ql::builtin("str");
    // The declaration order is also the positional order of the constructor, with `value` before
    // `segment`. The builder passes keywords and does not depend on it.
    nb::list fields;
    fields.append(nb::make_tuple("name", str));
    fields.append(nb::make_tuple("feature", str));
    fields.append(nb::make_tuple("value", typing.attr("Union")[nb::make_tuple(str, ql::builtin("float"))]));
    fields.append(nb::make_tuple("segment", str));
    nb::dict ns, opts;
    ns["__doc__"] = "A problem found in the data: its kind, the feature, the offending value and the segment.";
    // Frozen: assigning to a field of a finished record raises, so a change means building a new
    // one.
    opts["frozen"] = true;
    nb::object data_issue = ql::make_dataclass("DataIssue", m, fields, opts, ns);
    m.attr("DataIssue") = data_issue;

    ql::Class cls("DataIssueBuilder", m);
    cls.doc("Builder of DataIssue records: setters chain, build() returns a new DataIssue.");
    cls.method("__init__", [](nb::handle self) { reset(self); }, nb::arg("self"));
    cls.method("reset", [](nb::handle self) { reset(self); return nb::borrow(self); }, nb::arg("self"),
               quor::issues::kResetDoc);
    // The texts are, in order, the method, the slot it writes and its parameter; a last one names
    // the record field where that differs from the slot.
    quor::issues::add_setter(cls, "add_issue_name", "issue_name", "issue_name", "name");
    quor::issues::add_setter(cls, "add_feature_name", "feature_name", "feature_name", "feature");
    quor::issues::add_setter(cls, "add_segment", "segment", "asegment_name");
    quor::issues::add_setter(cls, "add_value", "value", "value");
    // No field is checked here: a builder with nothing set gives a record whose four fields are
    // None. The builder keeps its values afterwards, so a caller who wants a clean start calls
    // `reset`.
    cls.method("build", [](nb::handle self) {
        return S.DataIssue()(nb::arg("name") = self.attr("issue_name"), nb::arg("feature") = self.attr("feature_name"),
                            nb::arg("segment") = self.attr("segment"), nb::arg("value") = self.attr("value"));
    }, nb::arg("self"), quor::issues::kBuildDoc);
    m.attr("DataIssueBuilder") = cls.build();
    // The builder's setters give the builder back; the parameters are the fields they set.
    using ql::hint;
    // Keys are method names, for what they return, or parameter names; "add_value.value" ties the
    // hint to the parameter of that one method.
    const ql::HintTable hints{
        {"reset", hint("DataIssueBuilder")},
        {"add_issue_name", hint("DataIssueBuilder")},
        {"add_feature_name", hint("DataIssueBuilder")},
        {"add_segment", hint("DataIssueBuilder")},
        {"add_value", hint("DataIssueBuilder")},
        {"build", hint("DataIssue")},
        {"issue_name", hint("str")},
        {"feature_name", hint("str")},
        {"asegment_name", hint("str")},
        {"add_value.value", hint("str | float")},
    };
    ql::fill_hints(m, {&hints});
}
