// quor_lumbrel.agent.code_fix_base_agent: the agent that proposes replacement
// code for the source regions that created the data states a root-cause
// analysis blamed, and accepts an answer only when every fix parses, names one
// region each, and the whole file with the fixes spliced in passes the check.
#include "agent_support.h"
#include "quor_lumbrel/agent/agent_common.h"
#include "ql/coro.h"
#include "ql/module.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use; a test replaces one by
// setting the module attribute of its name.
struct State {
    // The first two refs are classes this module builds in its own QL_MODULE block; `agent_init`
    // reads them when an agent is constructed, by which time they have been set.
    ql::Ref CodeFixOutput{"CodeFixOutput"};
    ql::Ref FullCodeContext{"FullCodeContext"};
    ql::Ref prompt_store{"prompt_store", "quor_lumbrel.agent.prompts.prompt_store"};
};
ql::ModuleState<State> S("quor_lumbrel.agent.code_fix_base_agent");
}  // namespace


namespace {
namespace nb = nanobind;
using quor::fixes::code_utils;
using quor::fixes::get;
using ql::text;

constexpr const char *kMod = "quor_lumbrel.agent.code_fix_base_agent";

// The docstring of the output model is part of the answer format sent to the model, so changing
// this text can change the answers.
const char *kOutputDoc =
    "A data class representing the output of a code fix operation.\n"
    "\n"
    "This class inherits from Pydantic's BaseModel to provide data validation and\n"
    "serialization.\n"
    "\n"
    "Attributes:\n"
    "    fixed_code: The corrected version of the code after applying fixes (for each\n"
    "        code section fixed.)\n"
    "    fix_description: A description explaining what fixes were applied to the code\n"
    "        (for each code section fixed)";


// ---------------------------------------------------------------- construction

void agent_init(nb::handle self, nb::handle api_key, nb::handle model_name, nb::handle system_prompt,
                nb::handle max_query_retries, nb::handle temperature) {
    nb::object model = quor::fixes::vendor_model(self, api_key, model_name, temperature);
    // The parameter is a borrowed handle. `prompt` takes its own reference because it may be
    // reassigned to the stored prompt on the next lines.
    nb::object prompt = nb::borrow(system_prompt);
    // None and an empty string both select the stored prompt, so a caller cannot ask for an agent
    // with no system prompt by passing "".
    if (prompt.is_none() || !ql::truth(prompt))
        prompt = S.prompt_store().attr("get_prompt")("system_prompt");
    nb::object agent = quor::fixes::make_agent(model, prompt, S.CodeFixOutput.get(), S.FullCodeContext.get(),
                                      max_query_retries);
    nb::setattr(self, "agent", agent);
    // Each name is resolved on `self`, so subclass overrides are used. All three are needed: the
    // summaries explain what failed, and the snippets give the model the ids it must repeat in its
    // answer.
    for (const char *name : {"summarize_test_metadata", "summarize_dataset_metadata", "dataset_code_snippets"})
        agent.attr("instructions")(self.attr(name));
    // The validator is what ties the answer to the regions. Without it, unknown or repeated ids
    // would reach the callers of `query`.
    agent.attr("output_validator")(self.attr("validate_output"));
}

// ---------------------------------------------------------------- instructions

nb::str summarize_test_metadata(nb::handle self, nb::handle ctx) {
    std::string out;
    // The mapping goes from data state id to test summary, so several failed states can be
    // described in one query. Ids 4 and 9 give two `test_metadata` records, one after the other,
    // inside a single outer element.
    for (nb::handle kv : ctx.attr("deps").attr("test_result_metadata").attr("items")()) {
        nb::object dataset_id = kv[0], entry = kv[1];
        // The last argument of `test_summary` is true because a root-cause analysis stands behind
        // these entries: its terminal features, when present, replace the flagged ones.
        out += quor::fixes::xml_record(dataset_id, "metadata", quor::fixes::test_summary(dataset_id, entry, true), "test_metadata");
    }
    return nb::str(("The following is the test metadata <dataset_test_metadata>" + out + "</dataset_test_metadata>").c_str());
}

nb::str dataset_code_snippets(nb::handle self, nb::handle ctx) {
    std::string out;
    // The ids written here are the keys of `code_fix_regions`, the same keys that `check_fix_ids`
    // compares the answer with. The model sees them as `dataset_id` and returns them as
    // `object_id`, which is why the retry messages use both names.
    for (nb::handle kv : ctx.attr("deps").attr("code_fix_regions").attr("items")()) {
        nb::object dataset_id = kv[0], region = kv[1];
        out += quor::fixes::xml_record(dataset_id, "code", text(region.attr("code")), "code_snippet");
    }
    return nb::str(("The following are the code snippets identified as being the root cause of issues:\n"
                    "<code_snippets>" + out + "</code_snippets>").c_str());
}

nb::str summarize_dataset_metadata(nb::handle self, nb::handle ctx) {
    std::string out;
    // The id shown comes from the record's own `object_id` and not from the key it is stored
    // under; a record without one is rendered with None. The summary is strict here, so a
    // malformed table or column raises instead of being read as empty.
    for (nb::handle record : ctx.attr("deps").attr("dataset_metadata").attr("values")())
        out += quor::fixes::xml_record(get(record, "object_id"), "metadata", quor::fixes::dataset_summary(record, false), "metadata");
    return nb::str(("The following is the test metadata <dataset_metadata>" + out + "</dataset_metadata>").c_str());
}

// ---------------------------------------------------------------- output validation

std::string id_list(const std::vector<std::string> &ids) {
    // Joins without a leading or trailing separator: {"4", "9"} gives "4, 9" and an empty list
    // gives "".
    std::string out;
    for (size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + ids[i];
    return out;
}

// Each fix must name one region, and each region must get exactly one fix: the
// splice below pairs them by id, so an unknown or repeated id would otherwise
// end the run or let an unchecked fix through as accepted.
void check_fix_ids(nb::handle fixes, nb::handle regions) {
    // Holds the ids accepted so far. It serves twice: to notice a repeated id during the loop, and
    // to find the regions left without a fix after it.
    nb::set seen;
    std::vector<std::string> known;
    // Iterating over the mapping yields its keys. They are kept as text because they are used only
    // in the message for an unknown id.
    for (nb::handle key : regions) known.push_back(text(key));
    for (nb::handle fix : fixes) {
        nb::object id = fix.attr("object_id");
        // On a dict this is a key lookup. It returns -1 with a Python error set, for instance when
        // the id cannot be hashed, so the negative case has to be handled before the result is
        // read as a yes or no.
        int known_id = PySequence_Contains(regions.ptr(), id.ptr());
        if (known_id < 0) throw nb::python_error();
        if (!known_id)
            quor::fixes::retry("The code fix with object_id " + text(id) + " matches no code snippet. Use the dataset_id of "
                      "the code snippet that the fix replaces (one of: " + id_list(known) + ").");
        // The first problem found is the one reported. For regions 4 and 9 and fixes [4, 4], the
        // model hears about the repeated 4; that 9 is missing comes up only if a later answer
        // still lacks it.
        if (seen.contains(id))
            quor::fixes::retry("More than one code fix has object_id " + text(id) +
                      ". Give exactly one code fix for each code snippet.");
        seen.add(id);
    }
    // All missing ids are gathered before asking again, so the model can supply them in one
    // further answer. For regions 4, 7 and 9 with a fix for 4 only, the message lists "7, 9".
    std::vector<std::string> missing;
    for (nb::handle key : regions)
        if (!seen.contains(key)) missing.push_back(text(key));
    if (!missing.empty())
        quor::fixes::retry("No code fix was given for the code snippet(s) with dataset_id " + id_list(missing) +
                  ". Give exactly one code fix for each code snippet; repeat a snippet's code unchanged when it "
                  "needs no fix.");
}

ql::Coro validate_output(nb::object ctx, nb::object output) {
    nb::object deps = ctx.attr("deps");
    nb::object fixes = output.attr("code_fixes");
    // Every fix is parsed on its own before anything is spliced, so a syntax error is reported
    // with a line number inside that fix and not inside the whole file. The first fix that fails
    // raises, and later ones are not looked at in that attempt.
    for (nb::handle fix : fixes)
        quor::fixes::check_parses(fix.attr("code_fix"), ". Please fix the Python syntax and try again.", false);
    nb::object regions = deps.attr("code_fix_regions");
    // This must come before the dictionary is built. Two fixes with one id would collapse into a
    // single entry there, the later replacing the earlier, and the repetition could no longer be
    // seen.
    check_fix_ids(fixes, regions);
    nb::dict code_fix_dict;
    for (nb::handle fix : fixes) code_fix_dict[fix.attr("object_id")] = fix.attr("code_fix");
    // All fixes go in through one call, because the regions are measured on the original text.
    // Applying them one at a time could shift the lines that the remaining regions refer to.
    nb::object fixed = code_utils("apply_multiline_code_fix")(nb::arg("full_original_code") = deps.attr("original_code"),
                                                              nb::arg("code_fixes") = code_fix_dict,
                                                              nb::arg("code_fix_regions") = regions);
    nb::object check = code_utils("verify_code")(fixed);
    nb::object count = check[0], errors = check[1];
    // `errors` must be a non-empty string for a retry, since it is quoted to the model. A positive
    // count with None or another type in its place is accepted.
    if (count > nb::int_(0) && PyUnicode_Check(errors.ptr()) && ql::truth(errors))
        quor::fixes::retry("The code fix(es) led to errors in the code: " + text(errors) +
                  ".Please fix the Python syntax and try again.");
    // The output is returned as the model gave it. The spliced file serves only for the check and
    // is discarded, so a caller that wants the whole fixed source has to apply the fixes itself.
    co_return output;
}

// ---------------------------------------------------------------- queries

nb::object query(nb::handle self, nb::handle prompt, nb::handle code_context) {
    try {
        // `run_sync` cannot be used where an event loop is already running; `query_async` below
        // covers that case.
        return self.attr("agent").attr("run_sync")(prompt, nb::arg("deps") = code_context);
    } catch (nb::python_error &e) {
        // `raise_invalid` does not return, so the `throw` below is reached only for errors other
        // than the library giving up, and those keep their own type.
        if (quor::fixes::gave_up(e.value())) quor::fixes::raise_invalid(e.value());
        throw;
    }
}

}  // namespace

QL_MODULE("quor_lumbrel.agent.code_fix_base_agent", m) {
    nb::object pyd = ql::imp("pydantic");
    nb::object BaseModel = pyd.attr("BaseModel");
    nb::object int_t = ql::builtin("int"), str_t = ql::builtin("str"), dict_t = ql::builtin("dict");
    nb::object list_t = ql::builtin("list");
    // The region and scan result types are imported while this module loads, because the dataclass
    // annotations need the real classes. Neither goes through `State`, so replacing a module
    // attribute does not affect them.
    nb::object Region = code_utils("CodeFixRegion");
    nb::object ScanResult = ql::imp("quor_lumbrel.engine.interfaces.scanner.scan_results").attr("AbstractCodeScannerResult");

    // The constructor's default of 2 for `max_query_retries` is written out separately below, so
    // changing this value alone does not change how often an agent asks again.
    m.attr("MAX_AGENT_RETRIES") = 2;

    nb::list fields;
    fields.append(nb::make_tuple("original_code", str_t));
    // The three dictionaries are keyed by data state id. The snippet and test instructions show
    // those keys to the model, so an id should mean the same state in each of them.
    fields.append(nb::make_tuple("code_fix_regions", dict_t[nb::make_tuple(int_t, Region)]));
    fields.append(nb::make_tuple("test_result_metadata", dict_t[nb::make_tuple(int_t, dict_t)]));
    fields.append(nb::make_tuple("dataset_metadata", dict_t[nb::make_tuple(int_t, dict_t)]));
    fields.append(nb::make_tuple("code_scan_results", ScanResult));
    nb::object FullCodeContext = ql::make_dataclass("FullCodeContext", m, fields);
    m.attr("FullCodeContext") = FullCodeContext;

    // Built before `CodeFixOutput`, whose field type `list[SingleCodeFix]` needs the finished
    // class. The validator reads `object_id` and `code_fix` by name.
    nb::object SingleCodeFix = ql::Class("SingleCodeFix", m)
                                   .bases({BaseModel})
                                   .field("object_id", int_t)
                                   .field("code_fix", str_t)
                                   .field("code_fix_description", str_t)
                                   .build();  // no docstring: it would become part of the answer format the model reads
    m.attr("SingleCodeFix") = SingleCodeFix;
    nb::object CodeFixOutput =
        ql::Class("CodeFixOutput", m).bases({BaseModel}).doc(kOutputDoc).field("code_fixes", list_t[SingleCodeFix]).build();
    m.attr("CodeFixOutput") = CodeFixOutput;

    m.attr("InvalidPythonCodeError") =
        ql::Class("InvalidPythonCodeError", m)
            .bases({ql::builtin("ValueError")})
            .doc("Exception raised when the Agent is unable to generate valid Python code.")
            .build();

    // Like the answer check it wraps, this takes `ctx` and `output` without `self`, so it can use
    // only what the context carries.
    nb::object validator = ql::coroutine_function(
        "validate_output", "AbstractCodeFixAgent.validate_output", kMod,
        [](nb::object ctx, nb::object output) { return ql::to_python(validate_output(ctx, output)); },
        nb::arg("ctx"), nb::arg("output"), quor::agents::validator_hints(FullCodeContext, CodeFixOutput),
        quor::agents::doc::validate_output);
    // One query on a prompt and a context, giving the agent library's result of the checked answer.
    const ql::hints query_hints({{"prompt", nb::str("str")}, {"code_context", nb::str("FullCodeContext")},
                                 {"return", nb::str("pydantic_ai.agent.AgentRunResult[CodeFixOutput]")}});
    nb::object query_async_fn = ql::coroutine_function(
        "query_async", "AbstractCodeFixAgent.query_async", kMod,
        [](nb::object self, nb::object prompt, nb::object code_context) {
            // `run` gives an awaitable and does not wait for the answer. `run_or_invalid` awaits
            // it and turns the library giving up into InvalidPythonCodeError, so both query
            // methods fail in the same way.
            nb::object run = self.attr("agent").attr("run")(prompt, nb::arg("deps") = code_context);
            return ql::to_python(quor::fixes::run_or_invalid(run));
        },
        nb::arg("self"), nb::arg("prompt"), nb::arg("code_context"), query_hints,
        "`query` as a coroutine, for a caller with a running event loop.");

    ql::Class spec("AbstractCodeFixAgent", m);
    spec
            .metaclass(ql::imp("abc").attr("ABCMeta"))
            .doc("The agent that proposes replacement code for the statements that made the data states a root-cause "
                 "analysis blamed.\n\nAn answer is accepted only when every fix parses, each names one region, and "
                 "the whole script with the fixes spliced in passes the check. A vendor subclass supplies the model.")
            .method("__init__", &agent_init, nb::arg("self"), nb::arg("api_key"), nb::arg("model_name") = nb::none(),
                    nb::arg("system_prompt") = nb::none(), nb::arg("max_query_retries") = 2,
                    nb::arg("temperature") = 0.0, quor::agents::constructor_hints())
            .method("dataset_code_snippets", &dataset_code_snippets, nb::arg("self"), nb::arg("ctx"),
                    quor::agents::instruction_hints(FullCodeContext),
                    "Instructions for the model: the code of each region to fix, by the id of its data state.")
            .method("summarize_test_metadata", &summarize_test_metadata, nb::arg("self"), nb::arg("ctx"),
                    quor::agents::instruction_hints(FullCodeContext),
                    "Instructions for the model: a summary of the failed tests, by the id of the data state each blames.")
            .method("summarize_dataset_metadata", &summarize_dataset_metadata, nb::arg("self"), nb::arg("ctx"),
                    quor::agents::instruction_hints(FullCodeContext))
            .function_member("validate_output", validator, 1);
    // `vendor_hooks` returns the same class description, so the chain goes on adding to `spec`. It
    // makes the two model methods abstract, which stops this class from being instantiated
    // directly.
    quor::fixes::vendor_hooks(spec)
        .method("query", &query, nb::arg("self"), nb::arg("prompt"), nb::arg("code_context"), query_hints,
                "Ask the model once, synchronously, for one fix per region of `code_context` (a `FullCodeContext`).\n\n"
                "Returns\n-------\nthe agent library's run result, whose `output` is the checked `CodeFixOutput`.\n\n"
                "Raises\n------\nInvalidPythonCodeError\n    When the model's answers still fail the check after "
                "the retries.")
        .function_member("query_async", query_async_fn, 0);
    nb::object Agent = spec.build();
    // The hook documentation is set on the finished class, so this has to follow `build()`.
    quor::fixes::document_vendor_hooks(Agent);
    Agent.attr("summarize_dataset_metadata").attr("__doc__") = "Summarize the metadata associated with the dataset.";
    m.attr("AbstractCodeFixAgent") = Agent;
}
