/*
 * Makes agents and the prompt text they are fed, and turns unparsable generated code into retries
 * or one final error. vendor_model asks a vendor class for its chat model and make_agent wraps a
 * model in a typed agent. check_parses answers bad code with ModelRetry, while run_or_invalid
 * awaits a run and converts the library's giving up into InvalidPythonCodeError. test_summary and
 * dataset_summary collect lines from Python mappings and join them into one markdown text. The
 * functions that need Python modules reach them through the state S, so an interpreter must be
 * running when they are called.
 */
#include "agent_support.h"
#include "ql/convert.h"
#include "agent_common.h"
#include "ql/state.h"
#include "ql/raise.h"
#include <vector>

namespace quor::agents {
// The one definition of the `extern` that the inline helpers of agent_common.h use. It is
// registered under the same package name as S below, but holds its own set of references.
ql::ModuleState<SharedRefs> shared("quor_lumbrel.agent");
}  // namespace quor::agents

namespace {
// What the fix agents' helpers call outside themselves, kept by the agent package.
struct State {
    ql::Ref pydantic_ai{"pydantic_ai", "pydantic_ai"};
    ql::Ref pydantic_ai_settings{"pydantic_ai_settings", "pydantic_ai.settings"};
    ql::Ref pydantic_ai_exceptions{"pydantic_ai_exceptions", "pydantic_ai.exceptions"};
    ql::Ref code_utils{"code_utils", "quor_lumbrel.engine.utils.code_utils"};
    ql::Ref code_fix_base_agent{"code_fix_base_agent", "quor_lumbrel.agent.code_fix_base_agent"};
    ql::Ref ast{"ast", "ast"};
    ql::Ref collections_abc{"collections_abc", "collections.abc"};
};
ql::ModuleState<State> S("quor_lumbrel.agent");
}  // namespace

namespace quor::fixes {

nb::handle pai() { return S.pydantic_ai(); }
nb::object code_utils(const char *name) { return S.code_utils().attr(name); }

// Goes through Python's format(), so ints and floats both work: 3 gives "3.000" and 0.12345 gives
// "0.123". None has no such format and raises, so callers test for it first.
std::string fixed3(nb::handle x) {
    return nb::cast<std::string>(ql::builtin("format")(x, ".3f"));
}

// Unlike str.join, each item is converted with `text`, so numbers and other non-str items are
// accepted. An empty iterable gives an empty string.
std::string join_text(nb::handle items) {
    std::string out;
    bool first = true;
    for (nb::handle item : items) {
        if (!first) out += ", ";
        out += text(item);
        first = false;
    }
    return out;
}

// `default_` stands in for an absent key only; a key that is present with the value None still
// yields None, which is why callers test the result again.
nb::object get(nb::handle mapping, const char *key, nb::handle default_) {
    return mapping.attr("get")(key, default_);
}

std::string xml(nb::handle obj, const char *root_tag, const char *item_tag) {
    nb::object fmt = pai().attr("format_as_xml");
    // A null `item_tag` leaves the keyword out altogether, so the library's own default tag
    // applies.
    nb::object r = item_tag ? fmt(obj, nb::arg("root_tag") = root_tag, nb::arg("item_tag") = item_tag)
                            : fmt(obj, nb::arg("root_tag") = root_tag);
    return nb::cast<std::string>(r);
}

std::string xml_record(nb::handle dataset_id, const char *key, const std::string &value, const char *root_tag) {
    nb::dict record;
    record["dataset_id"] = dataset_id;
    // The length is passed along with the pointer, so a value with an embedded NUL character is
    // not cut short.
    record[key] = nb::str(value.c_str(), value.size());
    return xml(record, root_tag);
}

void raise(nb::handle type, const std::string &message, nb::handle cause) {
    ql::raise_from(type, message, cause);
}

// ModelRetry is the exception by which pydantic-ai hands `message` back to the model and asks for
// another answer, so the text is written for the model to read.
void retry(const std::string &message, nb::handle cause) { raise(pai().attr("ModelRetry"), message, cause); }

// Only parses the code, never runs it. A syntax error always becomes a retry, with `tail` appended
// to its message; the other parse failures become retries only when `structure_retries` is set,
// and otherwise reach the caller unchanged.
void check_parses(nb::handle code, const std::string &tail, bool structure_retries) {
    try {
        S.ast().attr("parse")(code);
    } catch (nb::python_error &e) {
        // Holds its own reference to the exception, which serves both as the source of the message
        // and as the cause of the retry.
        nb::object err = nb::borrow(e.value());
        if (e.matches(PyExc_SyntaxError)) {
            nb::object lineno = nb::getattr(err, "lineno", nb::none());
            std::string line = (lineno.is_none() || !ql::truth(lineno)) ? "unknown" : text(lineno);
            retry("Syntax error on line " + line + ": " + text(err.attr("msg")) + tail, err);
        }
        if (structure_retries && (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError)))
            retry("Invalid code structure: " + text(err) + ". Please provide valid Python code.", err);
        if (structure_retries && (e.matches(PyExc_MemoryError) || e.matches(PyExc_RecursionError)))
            retry("Code is too complex to parse: " + text(err) + ". Please simplify the code.", err);
        throw;
    }
}

// A model name of None or "" falls back to the class's own default. Both hooks are looked up on
// `self`, so a subclass's versions run, and get_model is called by keyword: an override must keep
// the parameter names api_key, model_name and settings.
nb::object vendor_model(nb::handle self, nb::handle api_key, nb::handle model_name, nb::handle temperature) {
    nb::object name = (model_name.is_none() || !ql::truth(model_name)) ? self.attr("get_default_model_name")()
                                                                     : nb::borrow(model_name);
    nb::object settings = S.pydantic_ai_settings().attr("ModelSettings")(nb::arg("temperature") = temperature);
    return self.attr("get_model")(nb::arg("api_key") = api_key, nb::arg("model_name") = name,
                                  nb::arg("settings") = settings);
}

nb::object make_agent(nb::handle model, nb::handle system_prompt, nb::handle output_type, nb::handle deps_type,
                      nb::handle retries) {
    // The pinned pydantic-ai takes the output-retry budget as retries={"output": n}.
    nb::dict budget;
    budget["output"] = retries;
    // The subscript only parametrizes the generic class, dependencies first and output second; the
    // keywords below are what give the agent these types at run time.
    nb::object Agent = pai().attr("Agent")[nb::make_tuple(deps_type, output_type)];
    return Agent(model, nb::arg("system_prompt") = system_prompt, nb::arg("output_type") = output_type,
                 nb::arg("retries") = budget, nb::arg("deps_type") = deps_type);
}

ql::Class &vendor_hooks(ql::Class &cls) {
    return quor::agents::typed_vendor_hooks(cls, quor::agents::doc::get_model, quor::agents::doc::get_default_model_name);
}

void document_vendor_hooks(nb::handle cls) {
    cls.attr("get_model").attr("__doc__") = "Get a model based on the provided API key, model name, and settings.";
    cls.attr("get_default_model_name").attr("__doc__") = "Get the default model name for the agent.";
}

// `pending_run` is taken by value so that the coroutine frame owns it while suspended. Only
// failures that gave_up recognizes are converted; others, cancellation included, pass through as
// they are.
ql::Coro run_or_invalid(nb::object pending_run) {
    nb::object failure;
    try {
        co_return co_await ql::await(pending_run);
    } catch (nb::python_error &e) {
        if (!gave_up(e.value())) throw;
        // Keeps the exception alive beyond the handler, so that it can be attached as the cause
        // below.
        failure = nb::borrow(e.value());
    }
    raise_invalid(failure);
}

// Matches subclasses of UnexpectedModelBehavior too; pydantic-ai raises it, among other cases,
// when the retry allowance is used up.
bool gave_up(nb::handle exc) {
    nb::object umb = S.pydantic_ai_exceptions().attr("UnexpectedModelBehavior");
    return nb::isinstance(exc, umb);
}

void raise_invalid(nb::handle cause) {
    raise(S.code_fix_base_agent().attr("InvalidPythonCodeError"),
          "Agent failed to produce valid Python code after multiple attempts.", cause);
}

}  // namespace quor::fixes

namespace quor::fixes {

namespace {
// Puts a newline between lines and none after the last; an empty entry therefore shows as a blank
// line.
std::string join_lines(const std::vector<std::string> &lines) {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out;
}
}  // namespace

// Accepts only a list or tuple, so a bare string is not split into characters: "age" gives an
// empty list. Only None is dropped, other falsy items stay: [None, 0, "a"] gives [0, "a"].
nb::list clean_list(nb::handle value) {
    nb::list out;
    if (!PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr())) return out;
    for (nb::handle v : value)
        if (!v.is_none()) out.append(v);
    return out;
}

// Tests against the abstract Mapping, so mappings other than dict qualify. The caller gets the
// same object back, not a copy.
nb::object mapping_or_empty(nb::handle value) {
    if (nb::isinstance(value, S.collections_abc().attr("Mapping"))) return nb::borrow(value);
    return nb::dict();
}

std::string test_summary(nb::handle dataset_id, nb::handle entry, bool root_cause_features) {
    // A results summary that is not a mapping (a result without compatible issues) tells nothing more.
    nb::object summary = mapping_or_empty(get(entry, "results_summary", nb::dict()));
    nb::object features = get(summary, "features"), measures = get(summary, "measure");
    nb::list cleaned_features = clean_list(ql::truth(features) ? features : nb::list());
    nb::list cleaned_measures = clean_list(ql::truth(measures) ? measures : nb::list());
    // With `root_cause_features` off this stays None, which sends the feature lines below to the
    // summary's own features.
    nb::object terminal = root_cause_features ? get(entry, "terminal_features_set") : nb::none();
    nb::object comparison = get(entry, "comparison_dataset_object_id"), model = get(entry, "model_object_id");
    nb::object thresholds = get(summary, "thresholds"), value = get(summary, "value");

    std::vector<std::string> lines;
    lines.push_back("The test **" + text(get(entry, "test_name", nb::str("Unknown test"))) + "** was executed.");
    lines.push_back("It is designed to: " + text(get(entry, "description", nb::str(""))));
    lines.push_back("The test was run on the dataset with ID **" + text(dataset_id) + "**.");
    if (ql::truth(comparison))
        lines.push_back("It also compared this dataset to another dataset with ID **" + text(comparison) + "**.");
    if (ql::truth(model)) lines.push_back("The test involved a model identified as **" + text(model) + "**.");
    lines.push_back("");
    lines.push_back("### What the test discovered");
    if (ql::truth(thresholds))
        lines.push_back("- The expected acceptable range for this test is " + text(thresholds) +
                        " (interpreted according to test type).");
    if (ql::truth(value))
        lines.push_back("- The measured value is " + text(value) + " and is outside the range of the thresholds.");
    // Terminal features take precedence: when there are some, the summary's features are not
    // mentioned, and only then is `features_grouped` consulted.
    if (ql::truth(terminal)) {
        lines.push_back("The issues that have their root cause in the datasets for this test are associated with "
                        "the following features: " + join_text(terminal) + ".");
        if (ql::truth(get(entry, "features_grouped")))
            lines.push_back(" These features are grouped together and any fix should address them as a whole not "
                            "individually");
    } else if (nb::len(cleaned_features)) {
        lines.push_back("The issue is associated with the following features: " + join_text(cleaned_features) + ".");
    } else {
        lines.push_back("No specific features were flagged by the test.");
    }
    if (nb::len(cleaned_measures))
        lines.push_back("The test reported these measure values: " + join_text(cleaned_measures) + ".");
    else
        lines.push_back("The test did not report any associated measures.");
    return join_lines(lines);
}

// `lenient` decides what malformed records do: when set, a table, column set or column that is not
// a mapping counts as empty; when not, it is used as it stands and fails at the first lookup it
// doesn't support.
std::string dataset_summary(nb::handle record, bool lenient) {
    auto as_mapping = [lenient](nb::object v) { return lenient ? mapping_or_empty(v) : v; };
    nb::object table = as_mapping(get(record, "table", nb::dict()));
    nb::object names = get(record, "variable_names", nb::list()), parent = get(record, "parent_function");
    std::vector<std::string> lines;
    lines.push_back("The dataset with ID **" + text(get(record, "id")) + "** (object ID " + text(get(record, "object_id")) +
                    ") was used in this analysis.");
    lines.push_back("It contains **" + text(get(table, "number_of_rows")) + " rows** and **" +
                    text(get(table, "number_of_columns")) + " columns**.");
    // The strict form uses Python's own join, which raises TypeError on a name that is not a str;
    // the lenient form converts each name.
    if (ql::truth(names))
        lines.push_back("It is associated with the following variable names: " +
                        (lenient ? join_text(names) : nb::cast<std::string>(nb::str(", ").attr("join")(names))) + ".");
    if (ql::truth(parent))
        lines.push_back("The dataset originates from the function **" + text(get(parent, "function_name")) +
                        "** (function ID " + text(get(parent, "function_id")) + ").");
    lines.push_back("");
    lines.push_back("### Column-by-column summary");
    for (nb::handle kv : as_mapping(get(record, "columns", nb::dict())).attr("items")()) {
        nb::object column = as_mapping(nb::borrow(kv[1]));
        lines.push_back("- **" + text(kv[0]) + "** (dtype: `" + text(get(column, "dtype", nb::str("unknown"))) + "`):");
        if (ql::truth(get(column, "is_id_feature", nb::bool_(false))))
            lines.push_back("  - This column is marked as an identifier feature, meaning values uniquely identify rows.");
        nb::object nulls = get(column, "number_of_nulls", nb::int_(0));
        // Python equality is used, so 0.0 counts as no missing values too, as does an absent key
        // through the default above.
        lines.push_back(nulls.equal(nb::int_(0)) ? std::string("  - Contains no missing values.")
                                                 : "  - Contains " + text(nulls) + " missing values.");
        lines.push_back("  - Has " + text(get(column, "number_of_unique")) + " unique values.");
        nb::object lo = get(column, "min"), hi = get(column, "max"), mean = get(column, "mean"), sd = get(column, "std");
        // Compared with None rather than by truth, so a minimum of 0 is still reported. One known
        // bound is enough for the line.
        if (!lo.is_none() || !hi.is_none()) {
            lines.push_back("  - Numeric values range from " + text(lo) + " to " + text(hi) + ".");
            // Both must be present, since fixed3 cannot format None.
            if (!mean.is_none() && !sd.is_none())
                lines.push_back("  - Mean: " + fixed3(mean) + ", Standard deviation: " + fixed3(sd) + ".");
        }
        nb::object counts = get(column, "category_counts");
        if (ql::truth(counts)) {
            lines.push_back("  - Categorical column with " + std::to_string(nb::len(counts)) + " categories.");
            std::string samples;
            size_t i = 0;
            for (nb::handle c : counts.attr("items")()) {
                // Lists the first five in the mapping's order, while the count above covers them
                // all: with 7 categories the text says 7 and shows 5.
                if (i == 5) break;
                samples += (i++ ? ", " : "") + text(c[0]) + ": " + text(c[1]);
            }
            lines.push_back("  - Sample categories: " + samples);
        }
        lines.push_back("");
    }
    lines.push_back("This summary provides an overview of the dataset's structure and value distributions.");
    return join_lines(lines);
}

}  // namespace quor::fixes
