// quor_lumbrel.engine.anomaly_detection.core.rule_utils: a mined association
// rule written as a pandas query expression that holds on every row on which
// the rule holds ("not (antecedent) or (consequent)").
//
// The text is run by DataFrame.query, so it must parse back to what the rule
// says: a backquote inside a column name is doubled (pandas' escape inside a
// backquoted name) and a single text category is written as a string literal
// with its quotes and backslashes escaped.
//
// The rule library costs seconds to import and its classes serve only as type
// hints here, so `Feature` and `Rule` are read from it when first asked for.
#include <string>

#include "ql/classes.h"
#include "ql/convert.h"
#include "ql/module.h"
#include "quor_lumbrel/engine/anomaly_detection/core/rule_utils.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use; a test replaces one by
// setting the module attribute of its name.
struct State {
    ql::Ref json{"json", "json"};
    ql::Ref niaarm{"niaarm", "niaarm"};  // loaded when one of its classes is first asked for here
};
ql::ModuleState<State> S("quor_lumbrel.engine.anomaly_detection.core.rule_utils");
}  // namespace


namespace {
namespace nb = nanobind;
constexpr const char *kMod = "quor_lumbrel.engine.anomaly_detection.core.rule_utils";

// `name` between backquotes, inner backquotes doubled.
std::string backquoted(nb::handle name) {
    std::string s = nb::cast<std::string>(ql::to_str(name)), out = "`";
    for (char ch : s) {
        out += ch;
        if (ch == '`') out += '`';
    }
    return out + "`";
}

// A single text category as a string literal: double quotes around it, the
// characters that would end or change the literal escaped, the rest as it is.
std::string quoted_text(nb::handle value) {
    nb::object dumps = S.json().attr("dumps");
    return nb::cast<std::string>(dumps(value, nb::arg("ensure_ascii") = false));
}

std::string feature_text(nb::handle feature) {
    nb::object name = feature.attr("name");
    if (feature.attr("dtype").equal(nb::str("cat"))) {
        nb::object cats = feature.attr("categories");
        if (nb::len(cats) > 1) {
            std::string json = nb::cast<std::string>(S.json().attr("dumps")(cats));
            return backquoted(name) + " in " + json;
        }
        nb::object only = cats[nb::int_(0)];  // no category: IndexError, as indexing would
        std::string text = PyUnicode_Check(only.ptr()) ? quoted_text(only) : nb::cast<std::string>(ql::to_str(only));
        return backquoted(name) + " == " + text;
    }
    return nb::cast<std::string>(ql::to_str(feature.attr("min_val"))) + " <= " + backquoted(name) + " <= " +
           nb::cast<std::string>(ql::to_str(feature.attr("max_val")));
}

std::string side_text(nb::handle features) {
    std::string out;
    bool first = true;
    for (nb::handle f : features) {
        if (!first) out += " and ";
        first = false;
        out += "(" + feature_text(f) + ")";
    }
    return out;
}

}  // namespace

namespace quor::rules {
std::string rule_to_logical_expression(nb::handle rule) {
    std::string a = side_text(rule.attr("antecedent"));
    std::string c = side_text(rule.attr("consequent"));
    return "not (" + a + ") or (" + c + ")";
}
}  // namespace quor::rules

QL_MODULE("quor_lumbrel.engine.anomaly_detection.core.rule_utils", m) {
    m.attr("__doc__") = nb::str("Niaarm Rules Utility functions.");
    m.attr("json") = ql::imp("json");
    nb::object str_t = ql::builtin("str");
    ql::def(m, "feature_to_logical_str", [](nb::handle f) { return feature_text(f); }, nb::arg("afeature"),
            ql::hints({{"afeature", nb::str("Feature")}, {"return", str_t}}),
            "Convert a Feature object into a string representing a logical expression.");
    ql::def(m, "rule_to_logical_expression", [](nb::handle r) { return quor::rules::rule_to_logical_expression(r); },
            nb::arg("arule"), ql::hints({{"arule", nb::str("Rule")}, {"return", str_t}}),
            "Convert a given association rule to its logical expression (in string form).");
    ql::def(m, "__getattr__", [](nb::str name) -> nb::object {
            std::string n = nb::cast<std::string>(name);
            if (n == "Feature" || n == "Rule") return S.niaarm().attr(name);
            throw nb::attribute_error(("module '" + std::string(kMod) + "' has no attribute '" + n + "'").c_str());
        },
        nb::arg("name"));
}
