// quor_lumbrel.engine.anomaly_detection.detectors.llm_data_profiler.llm_data_profiler:
// asks a language model whether mined rules make sense, three rules a
// request, and marks each rule's test configuration with the verdict.
//
// "LLM Validated" holds a verdict only when the model gave one: true for
// "valid", false for any other evaluation. A rule that no model judged (no
// back end, a failed request, an unreadable answer, an answer that skips it)
// is marked None, so that "not judged" never reads as "judged invalid".
#include "ql/checked.h"
#include "ql/classes.h"
#include "ql/convert.h"
#include "ql/module.h"
#include "ql/state.h"

namespace {
namespace nb = nanobind;

// Has a language model judge mined rules and writes its verdicts into the rules' metadata.
// `filter_expectations` drives the whole path: it removes repeated rules and gives the rest fresh
// ids, sends them to the model in small batches, and joins the answers back by id. Each batch
// becomes one prompt, and the JSON object found in the reply supplies its evaluations. The id
// exists for that join only and is removed from the returned copies. A batch whose request or
// parsing fails contributes no evaluations, so the other batches still count.
constexpr const char *kMod = "quor_lumbrel.engine.anomaly_detection.detectors.llm_data_profiler.llm_data_profiler";

// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref logging{"logging", "logging"};
    ql::Ref pd{"pd", "pandas"};
    ql::Ref re{"re", "re"};
    ql::Ref json{"json", "json"};
    ql::Ref uuid{"uuid", "uuid"};
    ql::Ref LLMProvider{"LLMProvider", "quor_lumbrel.engine.anomaly_detection.detectors.llm_data_profiler.abstract_llm",
                        "LLMProvider"};
};
ql::ModuleState<State> S(kMod);

nb::object logger() { return S.logging().attr("getLogger")(kMod); }
// `level` is the name of the logger method to call. The message goes in without arguments, so
// `logging` does no formatting on it and a percent sign in a rule or a model answer is harmless.
void log(const char *level, const std::string &message) { logger().attr(level)(message); }
using ql::text;
using ql::truth;
nb::object get(nb::handle mapping, const char *key, nb::handle default_) {
    return mapping.attr("get")(key, default_);
}

// The key is spelled "rule id", with a space, and `join` reads it back under exactly that
// spelling, whereas the expectations themselves use `rule_id`. The same holds for the value
// "valid", which `join` compares literally. Changing either here without changing `join` would
// leave rules unjudged or judged false.
const char *PROMPT_HEAD =
    "Use common sense to evaluate each rule. Extract 'Confidence:', 'Support:' and 'rule id:' values from the text.\n"
    "\n"
    "                    Ensure that the output is in the following format:\n"
    "                    ```json\n"
    "                    {\n"
    "                    \"rule_evaluations\": [\n"
    "                        {\n"
    "                        \"rule id\": <str>,\n"
    "                        \"evaluation\": \"valid\" or \"not valid\",\n"
    "                        \"explanation\": \"Common-sense reasoning.\",\n"
    "                        \"confidence\": <float>,\n"
    "                        \"support\": <float>\n"
    "                        }\n"
    "                    ]\n"
    "                    }\n"
    "                    ```\n"
    "\n"
    "                    ";

// The provider is asked only when no model was passed in, and may itself return None. The profiler
// is still usable then: `evaluate_rule_validity` returns an empty list.
void init(nb::handle self, nb::handle df, nb::handle llm) {
    self.attr("df") = df;
    self.attr("llm") = llm.is_none()
                           ? nb::object(S.LLMProvider().attr("get_instance")())
                           : nb::borrow(llm);
}

nb::object dataset_summary(nb::handle self) {
    log("debug", "[DataProfiler] Generating dataset summary...");
    nb::object pd = S.pd.get();
    nb::object is_numeric = pd.attr("api").attr("types").attr("is_numeric_dtype");
    nb::object df = self.attr("df");
    nb::list rows;
    for (nb::handle col : df.attr("columns")) {
        nb::object column = df[col];
        nb::object dtype = column.attr("dtype");
        nb::dict row;
        row["Column Name"] = col;
        row["Data Type"] = nb::str(dtype);
        // A mean of 3.14159 is shown as 3.14. Pandas counts boolean columns as numeric too, so a
        // column with two true values out of four shows 0.50.
        row["Mean"] = truth(is_numeric(dtype)) ? nb::object(ql::builtin("format")(column.attr("mean")(), ".2f"))
                                               : nb::object(nb::str("N/A"));
        rows.append(row);
    }
    // Naming the columns fixes their order and keeps the header even when the frame has no columns
    // and `rows` is empty.
    nb::object table = pd.attr("DataFrame")(rows, nb::arg("columns") = nb::make_tuple("Column Name", "Data Type", "Mean"));
    // Pandas needs the optional `tabulate` package for this call and raises an `ImportError`
    // without it.
    return table.attr("to_markdown")(nb::arg("index") = false);
}

// Makes the generic wording of a range rule concrete for the model. With `min_value` 0 and
// `max_value` 10, "to satisfy the condition" becomes "to be between 0 and 10". The new text is
// returned and the rule itself is left as it was; a description without that phrase comes back
// unchanged.
nb::object rewrite_description(nb::handle rule) {
    nb::object description = get(rule, "description", nb::str(""));
    nb::object name = get(rule, "name", nb::str(""));
    nb::object params = get(rule, "parameters", nb::dict());
    if (name.equal(nb::str("expect_column_values_to_be_between"))) {
        nb::object lo = get(params, "min_value", nb::none()), hi = get(params, "max_value", nb::none());
        // Tests for None rather than truth, so a bound of 0 counts as given. With only one bound
        // present the wording stays generic.
        if (!lo.is_none() && !hi.is_none()) {
            nb::object fmt = ql::builtin("format");
            std::string between = "to be between " + text(fmt(lo, "")) + " and " + text(fmt(hi, ""));
            description = description.attr("replace")("to satisfy the condition", between);
        }
    }
    return description;
}

// Builds one "Rule <id>: <description>" line per rule and appends them to the fixed instructions.
// The id shown is what the model is asked to repeat, and so what ties its answer to the rule.
nb::object rule_prompt(nb::handle, nb::handle rules) {
    log("debug", "[DataProfiler] Generating rule evaluation prompt...");
    std::vector<std::string> lines;
    size_t index = 0;
    for (nb::handle rule : rules) {
        // The fallback is the rule's position in this prompt, which starts at 0 again for each
        // batch. Ids that must stay distinct across batches have to be set beforehand, as
        // `rules_cleaner` does.
        nb::object id = truth(rule.attr("__contains__")("rule_id")) ? nb::object(rule["rule_id"])
                                                                      : nb::object(nb::str(std::to_string(index).c_str()));
        nb::object description = rewrite_description(rule);
        // An empty or None description still gets a line, so the rule is not dropped from the
        // prompt.
        std::string shown = (description.is_none() || !truth(description)) ? "No description" : text(description);
        lines.push_back("Rule " + text(id) + ": " + shown);
        ++index;
    }
    std::string body;
    for (size_t i = 0; i < lines.size(); ++i) body += (i ? "\n" : "") + lines[i];
    // Stripping also removes the indentation that ends the instructions when there are no rules to
    // follow it.
    nb::object prompt = nb::str((std::string(PROMPT_HEAD) + body).c_str()).attr("strip")();
    // Lines of blanks and tabs only (inside a description) are emptied; nothing else is dedented.
    return S.re().attr("sub")("(?m)^[ \\t]+$", "", prompt);
}

// Asks the model about one batch and returns its list of evaluations. The prompt is built before
// the `try`, so an error in the rules themselves reaches the caller, while a failed request or an
// unreadable answer is logged and gives an empty list.
nb::object rule_validity(nb::handle self, nb::handle rules) {
    log("info", "[DataProfiler] Evaluating rule validity via LLM...");
    nb::object llm = self.attr("llm");
    if (llm.is_none() || !truth(llm)) {
        log("info", "No LLM backend.");
        return nb::list();
    }
    // Called through the Python attribute, so a subclass that overrides the prompt method is
    // respected.
    nb::object prompt = nb::borrow(self).attr("generate_rule_evaluation_prompt")(rules);
    try {
        nb::object answer = llm.attr("send_prompt")(prompt);
        log("debug", "Obtained response \n " + text(answer));
        // Models often wrap JSON in prose or a code fence, so the text from the first "{" to the
        // last "}" is taken. An answer without braces gives -1 for both searches and ends in the
        // branch below.
        nb::object start = answer.attr("find")("{"), end = answer.attr("rfind")("}");
        if (ql::as_integer<long>(start) < 0 || ql::as_integer<long>(end) < 0) {
            log("info", "[DataProfiler] No valid JSON from LLM response.");
            return nb::list();
        }
        // The end of a slice is exclusive, hence the added 1: in `ok {"a":1} bye` the braces are
        // at 3 and 9, and the slice from 3 to 10 is `{"a":1}`. If the last "}" comes before the
        // first "{", the slice is empty and the `json.loads` error is handled below.
        nb::object cut = answer[nb::slice(start, end + nb::int_(1), nb::none())];
        nb::object parsed = S.json().attr("loads")(cut);
        nb::object evaluations = parsed.attr("get")("rule_evaluations", nb::list());
        log("info", "[DataProfiler] Received rule evaluations from LLM");
        return evaluations;
    } catch (nb::python_error &e) {
        // Interrupts and exit requests are not derived from `Exception` and are passed on, so they
        // can still stop a run of many batches.
        if (!e.matches(PyExc_Exception)) throw;
        log("info", "[DataProfiler] Error with LLM: " + text(e.value()));
        return nb::list();
    }
}

// Keeps one record per description, the first in input order. Records without a description share
// the empty key, so only the first of those stays. The walk runs backwards because a later write
// to the same key replaces the earlier value, which leaves the earliest record as the final one.
nb::list rules_cleaner(nb::handle, nb::handle expectations) {
    log("info", "[DataProfiler] Enhanced rule cleaning on " + std::to_string(nb::len(expectations)) + " rules.");
    nb::dict by_description;
    nb::list all = ql::to_list(expectations);
    for (Py_ssize_t i = (Py_ssize_t)nb::len(all) - 1; i >= 0; --i) {
        nb::object record = all[i];
        // Replacing a value does not move its key in a Python dict, so the result follows the
        // backward walk: descriptions A, B, A with records 1, 2, 3 give record 1, then record 2,
        // while A, B, C come out as C, B, A.
        by_description[get(record, "description", nb::str(""))] = record;
    }
    nb::list kept;
    nb::object uuid4 = S.uuid().attr("uuid4");
    for (nb::handle record : by_description.values()) {
        // Set on the record itself, replacing an id it may already have. `join` later drops the id
        // from its copies.
        record["rule_id"] = nb::str(uuid4());
        kept.append(record);
    }
    log("info", "[DataProfiler] Cleaned " + std::to_string(nb::len(kept)) + " rules.");
    return kept;
}

// Seven rules with a size of 3 give starts 0, 3 and 6, and so batches of 3, 3 and 1, as a slice
// past the end is cut short. No rules give no batches, and a size of 0 makes `range` raise a
// `ValueError`.
nb::list batch_rules(nb::handle, nb::handle rules, nb::handle batch_size) {
    log("info", "[DataProfiler] Batching rules into " + text(batch_size) + "-sized chunks.");
    nb::list out;
    nb::object size = nb::borrow(batch_size);
    nb::object n = nb::int_(nb::len(rules));
    for (nb::handle start : ql::builtin("range")(0, n, size))
        out.append(rules[nb::slice(nb::borrow(start), nb::borrow(start) + size, nb::none())]);
    return out;
}

// Flattens the evaluations of the batches into one list. Its length need not match the number of
// rules, since a failed batch adds nothing and the model may skip a rule; the match is made by id,
// not by position.
nb::list rules_batch(nb::handle self, nb::handle rules, nb::handle batch_size) {
    log("info", "[DataProfiler] Evaluating rules in batches.");
    nb::object me = nb::borrow(self);
    nb::list out;
    for (nb::handle batch : me.attr("batch_rules")(rules, nb::arg("batch_size") = batch_size))
        for (nb::handle e : me.attr("evaluate_rule_validity")(batch)) out.append(e);
    return out;
}

// Builds a table from rule id to true or false, then looks up each expectation's `rule_id` in it.
// If two evaluations carry the same id, the later one wins. The comparison is exact, so "Valid"
// with a capital counts as false, as does an evaluation without a verdict.
nb::list join(nb::handle evaluations, nb::handle expectations) {
    nb::dict verdicts;
    // The defaults differ in case on purpose of the lookup: an evaluation without an id is filed
    // under "None", while an expectation without one asks for "none", so the two do not match each
    // other.
    for (nb::handle e : evaluations)
        verdicts[get(e, "rule id", nb::str("None"))] =
            nb::bool_(get(e, "evaluation", nb::str("not valid")).equal(nb::str("valid")));
    nb::list out;
    for (nb::handle record : expectations) {
        nb::object copy = record.attr("copy")();
        // The lookup gives None for an id with no evaluation, which is the "not judged" mark. An
        // expectation without metadata gets no entry and is passed through without a verdict.
        if (truth(copy.attr("__contains__")("metadata")))
            copy["metadata"]["LLM Validated"] = verdicts.attr("get")(get(copy, "rule_id", nb::str("none")));
        // The None default keeps `pop` from raising when an expectation never had an id.
        copy.attr("pop")("rule_id", nb::none());
        out.append(copy);
    }
    return out;
}

nb::list filter_expectations(nb::handle expectations, nb::handle profiler) {
    nb::object cleaned = profiler.attr("rules_cleaner_enhanced")(expectations);
    // Without a model the cleaned rules stand in for the evaluations. They carry `rule_id` and not
    // "rule id", so `join` files them under "None", no lookup by generated id succeeds, and the
    // verdicts come out as None.
    nb::object evaluations = profiler.attr("llm").is_none()
                                 ? cleaned
                                 : nb::object(profiler.attr("evaluate_rules_validity_batch")(cleaned, 3));
    log("info", "Evaluation Rules = " + text(evaluations));
    return join(evaluations, cleaned);
}

nb::object second_order(nb::handle evaluations) {
    for (nb::handle e : evaluations) {
        nb::object evaluation = get(e, "evaluation", nb::str("not valid"));
        nb::object confidence = get(e, "confidence", nb::float_(0.0)), support = get(e, "support", nb::float_(0.0));
        nb::object limit = nb::float_(0.2);
        if (evaluation.equal(nb::str("not valid")) && (confidence > limit || support > limit))
            e["evaluation"] = "valid";
    }
    // Returns the same object it was given, with the changes already made in its records.
    return nb::borrow(evaluations);
}

}  // namespace

QL_MODULE("quor_lumbrel.engine.anomaly_detection.detectors.llm_data_profiler.llm_data_profiler", m) {
    // Lets None through argument conversion, which `llm` relies on for its default.
    auto any = [](const char *n) { return nb::arg(n).none(); };
    m.attr("DataProfiler") =
        ql::Class("DataProfiler", m)
            .doc("Asks a language model whether the rules mined from a data frame make sense: made with the frame "
                 "and a model (the provider's choice when None).")
            .method("__init__", &init, nb::arg("self"), any("df"), any("llm") = nb::none(), ql::hints({{"df", nb::str("pd.DataFrame")}, {"llm", nb::str("quor_lumbrel.engine.anomaly_detection.detectors.llm_data_profiler.abstract_llm.LLM | None")}, {"return", nb::none()}}))
            .method("generate_dataset_summary", &dataset_summary, nb::arg("self"),
                    "Returns a markdown table of the frame's columns: name, data type and, for numeric ones, the "
                    "mean.", ql::hints({{"return", nb::str("str")}}))
            .static_method("_rewrite_rule_description", &rewrite_description, any("rule"))
            .method("generate_rule_evaluation_prompt", &rule_prompt, nb::arg("self"), any("rules"),
                    "Returns the prompt that asks the model to judge each rule, one line per rule id and "
                    "description, and to answer in JSON.", ql::hints({{"rules", nb::str("list[dict[str, Any]]")}, {"return", nb::str("str")}}))
            .method("evaluate_rule_validity", &rule_validity, nb::arg("self"), any("rules"),
                    "Returns the model's `rule_evaluations` for the rules; an empty list when there is no model, "
                    "the request fails or the answer holds no JSON.", ql::hints({{"rules", nb::str("list[dict[str, Any]]")}, {"return", nb::str("list[dict[str, Any]]")}}))
            .method("rules_cleaner_enhanced", &rules_cleaner, nb::arg("self"), any("expectations"),
                    "Returns the expectations without repeated descriptions (the first of each kept), each given "
                    "a fresh `rule_id`.", ql::hints({{"expectations", nb::str("list[dict[str, Any]]")}, {"return", nb::str("list[dict[str, Any]]")}}))
            .method("batch_rules", &batch_rules, nb::arg("self"), any("rules"), any("batch_size") = 1,
                    "Returns the rules cut into consecutive batches of `batch_size`.", ql::hints({{"rules", nb::str("list[dict[str, Any]]")}, {"batch_size", nb::str("int")}, {"return", nb::str("list[list[dict[str, Any]]]")}}))
            .method("evaluate_rules_validity_batch", &rules_batch, nb::arg("self"), any("rules"),
                    any("batch_size") = 3, "Returns the model's evaluations of the rules, asked `batch_size` at a time.",
                    ql::hints({{"rules", nb::str("list[dict[str, Any]]")}, {"batch_size", nb::str("int")}, {"return", nb::str("list[dict[str, Any]]")}}))
            .static_method("filter_expectations", &filter_expectations, any("expectations"), any("profiler"),
                           "Returns the cleaned expectations with the profiler's verdict on each in the \"LLM "
                           "Validated\" entry of its metadata (None for a rule no model judged).",
                           ql::hints({{"expectations", nb::str("list[dict[str, Any]]")}, {"profiler", nb::str("DataProfiler")}, {"return", nb::str("list[dict[str, Any]]")}}))
            .static_method("second_order_verifier", &second_order, any("rule_evaluations"),
                           "Turns a \"not valid\" evaluation whose confidence or support is above 0.2 into "
                           "\"valid\", in place, and returns the evaluations.", ql::hints({{"rule_evaluations", nb::str("list[dict[str, Any]]")}, {"return", nb::str("list[dict[str, Any]]")}}))
            .static_method("join_rules_with_expectations", &join, any("rule_evaluations"), any("expectations"),
                           "Returns copies of the expectations without `rule_id`, the verdict of the evaluation "
                           "of the same rule id in the \"LLM Validated\" entry of their metadata.",
                           ql::hints({{"rule_evaluations", nb::str("list[dict[str, Any]]")}, {"expectations", nb::str("list[dict[str, Any]]")}, {"return", nb::str("list[dict[str, Any]]")}}))
            .build();
}
