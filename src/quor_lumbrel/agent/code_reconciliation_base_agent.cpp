// quor_lumbrel.agent.code_reconciliation_base_agent: the agent that merges the
// several proposed fixes of one data state into one replacement for the
// state's region, checked by splicing it into the script.
#include "agent_support.h"
#include "quor_lumbrel/agent/agent_common.h"
#include "ql/checked.h"
#include "ql/coro.h"
#include "ql/module.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use; a test replaces one by
// setting the module attribute of its name.
struct State {
    // The Refs given no module path resolve in this module, where the QL_MODULE body below sets
    // them; agent_init reads three of them, so they have to exist before the first agent is built.
    ql::Ref CodeReconciliationContext{"CodeReconciliationContext"};
    ql::Ref MAX_CATEGORIES_IN_PREVIEW{"MAX_CATEGORIES_IN_PREVIEW"};
    ql::Ref ReconciledSingleCodeFix{"ReconciledSingleCodeFix"};
    ql::Ref asyncio{"asyncio", "asyncio"};
    ql::Ref logger{"logger"};
    ql::Ref utils{"utils", "quor_lumbrel.agent.prompts.utils"};
};
ql::ModuleState<State> S("quor_lumbrel.agent.code_reconciliation_base_agent");
}  // namespace


namespace {
namespace nb = nanobind;
using quor::fixes::code_utils;
using quor::fixes::get;
using ql::text;

// Passed as the module name of the coroutine functions built below, so it has to stay equal to the
// name given to QL_MODULE and ModuleState.
constexpr const char *kMod = "quor_lumbrel.agent.code_reconciliation_base_agent";


// ---------------------------------------------------------------- construction

void agent_init(nb::handle self, nb::handle api_key, nb::handle prompt_template_filename, nb::handle model_name,
                nb::handle system_prompt, nb::handle max_query_retries, nb::handle temperature) {
    // Out-of-range settings are adjusted and logged at debug level, not rejected: a temperature of
    // -0.3 becomes 0.0 and 0 retries become 1. Both comparisons are Python ones, so passing None
    // for either raises TypeError here.
    nb::object logger = S.logger.get();
    nb::object temp = nb::borrow(temperature), retries = nb::borrow(max_query_retries);
    if (temp < nb::float_(0.0)) {
        temp = nb::float_(0.0);
        logger.attr("debug")("Cannot have negative model `temperature` values. Setting to 0.0.");
    }
    if (retries < nb::int_(1)) {
        retries = nb::int_(1);
        logger.attr("debug")("Cannot have less than 1 query retries. Setting to 1.");
    }
    // The model is built before `prompt_loader` and `agent` are set on self, so code that runs for
    // this call can't read either attribute yet.
    nb::object model = quor::fixes::vendor_model(self, api_key, model_name, temp);
    nb::object loader = S.utils().attr("PromptLoader")(prompt_template_filename);
    nb::setattr(self, "prompt_loader", loader);
    nb::object prompt = nb::borrow(system_prompt);
    // Only None selects the template's system prompt; an empty string counts as a given prompt and
    // is used as it is.
    if (prompt.is_none()) prompt = loader.attr("render")("reconciliation_agent", "system");
    nb::object agent = quor::fixes::make_agent(model, prompt, S.ReconciledSingleCodeFix.get(),
                                      S.CodeReconciliationContext.get(), retries);
    nb::setattr(self, "agent", agent);
    // The three callbacks are looked up on self, so an override in a subclass is the one
    // registered. The agent calls them during a run, and they read the run's context from
    // `ctx.deps`.
    agent.attr("instructions")(self.attr("code_fixes_instructions"));
    agent.attr("instructions")(self.attr("summarize_dataset_metadata"));
    agent.attr("output_validator")(self.attr("validate_output"));
}

// ---------------------------------------------------------------- instructions

nb::str code_fixes_instructions(nb::handle self, nb::handle ctx) {
    // Only the code and its description are handed over for each fix. The id the answer must carry
    // reaches the model through summarize_dataset_metadata instead.
    nb::list items;
    for (nb::handle fix : ctx.attr("deps").attr("single_code_fixes")) {
        nb::dict item;
        item["code"] = fix.attr("code_fix");
        item["description"] = fix.attr("code_fix_description");
        items.append(item);
    }
    std::string out = "The following are the proposed individual code fixes: \n" + quor::fixes::xml(items, "Code Fixes", "Code Fix");
    // Passing the size keeps the whole text even if a fix contains a NUL character, where a plain
    // C string would stop.
    return nb::str(out.c_str(), out.size());
}

// Builds the Markdown bullet of one column, leaving out a line whose value is absent. A column
// `age` with dtype `int64` and 3 nulls gives "- **age** (dtype: `int64`):" followed by "  -
// Missing values: 3".
std::string column_lines(nb::handle name, nb::handle column) {
    std::string out = "\n- **" + text(name) + "** (dtype: `" + text(get(column, "dtype", nb::str("unknown"))) + "`):";
    if (ql::truth(get(column, "is_id_feature"))) out += "\n  - Identifier feature (unique per row).";
    nb::object nulls = get(column, "number_of_nulls"), unique = get(column, "number_of_unique");
    // The test is for None, not truth, so a count of 0 is still reported: no missing values is
    // useful information for the model.
    if (!nulls.is_none()) out += "\n  - Missing values: " + text(nulls);
    if (!unique.is_none()) out += "\n  - Unique values: " + text(unique);
    nb::object lo = get(column, "min"), hi = get(column, "max"), mean = get(column, "mean"), std_ = get(column, "std");
    // A range needs both ends. Mean and standard deviation are appended to the range line, so they
    // are shown only when min and max are both known as well.
    if (!lo.is_none() && !hi.is_none()) {
        out += "\n  - Range: [" + text(lo) + " to " + text(hi) + "]";
        if (!mean.is_none() && !std_.is_none()) out += " | Mean: " + quor::fixes::fixed3(mean) + " | Std: " + quor::fixes::fixed3(std_);
    }
    nb::object counts = get(column, "category_counts");
    if (ql::truth(counts)) {
        // Read through the Ref on each call and not cached in a C++ constant, which lets a changed
        // module attribute take effect.
        long long limit = ql::as_integer<long long>(S.MAX_CATEGORIES_IN_PREVIEW.get());
        std::string samples;
        long long i = 0;
        for (nb::handle kv : counts.attr("items")()) {
            // Checked before the entry is added, so with a limit of 5 and 8 categories the first
            // five in dict order are listed while the total still says 8. A limit of 0 lists none;
            // a negative one is never met and lists them all.
            if (i == limit) break;
            nb::object key = kv[0], count = kv[1];
            // The increment also picks the separator: i is 0 for the first entry, which gets none,
            // so two entries read "a: 3, b: 2".
            samples += (i++ ? ", " : "") + text(key) + ": " + text(count);
        }
        out += "\n  - Categories (" + std::to_string(nb::len(counts)) + " total). Samples: " + samples;
    }
    return out;
}

// Turns the metadata record into prose for the model, section by section. Each optional part is
// skipped when its data is missing, while a missing id or object id is written as "Unknown".
nb::str summarize_dataset_metadata(nb::handle self, nb::handle ctx) {
    nb::object record = ctx.attr("deps").attr("dataset_metadata");
    nb::object unknown = nb::str("Unknown");
    // Used twice: in the opening sentence and as the id of the XML record that wraps the text.
    // This is where the model sees the id that validate_output later compares with its answer.
    nb::object object_id = get(record, "object_id", unknown);
    std::string lines = "The dataset with ID **" + text(get(record, "id", unknown)) + "** (object ID " + text(object_id) +
                        ") was used.";
    nb::object table = get(record, "table", nb::dict());
    nb::object rows = get(table, "number_of_rows"), cols = get(table, "number_of_columns");
    // The size sentence needs both counts, and a table of 0 rows still gets it because only None
    // is left out.
    if (!rows.is_none() && !cols.is_none())
        lines += "\nIt contains **" + text(rows) + " rows** and **" + text(cols) + " columns**.";
    nb::object names = get(record, "variable_names");
    // Python's join does the work, so the names must be an iterable of strings; another element
    // type raises TypeError.
    if (ql::truth(names))
        lines += "\nAssociated variable names: " + nb::cast<std::string>(nb::str(", ").attr("join")(names)) + ".";
    nb::object parent = get(record, "parent_function", nb::dict());
    // The emptiness of the parent is tested first, and a parent without a usable function name is
    // left out altogether. A missing function id alone is shown as "N/A".
    if (ql::truth(parent) && ql::truth(get(parent, "function_name")))
        lines += "\nOriginates from function **" + text(parent["function_name"]) + "** (ID: " +
                 text(get(parent, "function_id", nb::str("N/A"))) + ").";
    nb::object columns = get(record, "columns", nb::dict());
    if (ql::truth(columns)) {
        lines += "\n\n### Column-by-column summary";
        for (nb::handle kv : columns.attr("items")()) {
            nb::object name = kv[0], column = kv[1];
            lines += column_lines(name, column);
        }
    }
    // The outer `dataset_metadata` tag is written by hand around the record, so its opening and
    // closing halves have to be changed together.
    std::string out = "The following is the test metadata: \n<dataset_metadata>" +
                      quor::fixes::xml_record(object_id, "metadata", lines, "metadata") + "</dataset_metadata>";
    return nb::str(out.c_str(), out.size());
}

// ---------------------------------------------------------------- output validation

// The state whose fixes are merged: the object id of its metadata record, else
// the one id its fixes share; None when neither tells.
nb::object reconciled_id(nb::handle deps) {
    nb::object id = get(deps.attr("dataset_metadata"), "object_id");
    if (!id.is_none()) {
        try {
            // Converting with Python's int lets an id held as the string "12" equal the integer 12
            // in the model's answer, whose field is declared int.
            return ql::builtin("int")(id);
        } catch (nb::python_error &e) {
            // An id that can't be read as an integer, such as "abc", falls through to the ids of
            // the fixes; any other exception is passed on.
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        }
    }
    nb::object found = nb::none();
    // Fixes with ids 7 and 7 give 7, while 7 and 8 give None. An empty list gives None too, and
    // validate_output then skips its id check.
    for (nb::handle fix : deps.attr("single_code_fixes")) {
        nb::object fid = fix.attr("object_id");
        if (found.is_none()) found = fid;
        else if (!found.equal(fid)) return nb::none();
    }
    return found;
}

// Checks one answer in three steps: the fragment by itself, then its object id, then the whole
// script with the fragment spliced in. The arguments are owning objects, not handles, because a
// coroutine's frame can outlive the call that created it.
ql::Coro validate_output(nb::object ctx, nb::object output) {
    nb::object deps = ctx.attr("deps");
    nb::object code = output.attr("code_fix");
    quor::fixes::check_parses(code, ".", true);
    // The merged fix is stored under the id the model writes; an id that is not
    // the reconciled state's would put the fix on another state's region.
    nb::object expected = reconciled_id(deps);
    // No return follows the retry call, so rejecting the answer depends on retry throwing. The
    // message names the expected id so that the model can correct it on its next attempt.
    if (!expected.is_none() && !expected.equal(output.attr("object_id")))
        quor::fixes::retry("The object_id " + text(output.attr("object_id")) + " is not the id of the dataset whose fixes are "
                  "being reconciled. Use object_id " + text(expected) + ".");
    nb::object region = deps.attr("code_fix_region");
    // The splice starts from `original_code` each time, so a rejected attempt leaves nothing
    // behind for the next one.
    nb::object fixed = code_utils("apply_code_fix")(deps.attr("original_code"), code, region.attr("start_line"),
                                                    region.attr("start_column"), region.attr("end_line"),
                                                    region.attr("end_column"));
    // Code that parses alone can still break the script around it, for instance through its
    // indentation, so the combined text is verified as well. Element 1 of the result holds the
    // errors, and a falsy value there means acceptance.
    nb::object errors = code_utils("verify_code")(fixed)[1];
    if (ql::truth(errors))
        quor::fixes::retry("The code fix(es) led to errors in the code: " + text(errors) +
                  ". Please fix the Python syntax and try again.");
    // The answer is returned unchanged; the spliced script served only for the check and is
    // dropped.
    co_return output;
}

// ---------------------------------------------------------------- runs

ql::Coro run(nb::object self, nb::object code_context) {
    // None and an empty collection of imports both lead to the sentence saying that no packages
    // are imported.
    nb::object imports = code_context.attr("code_scan_results").attr("imports");
    std::string description = (!imports.is_none() && ql::truth(imports))
                                  ? "These are the packages imported in my script: " + text(imports)
                                  : "This script imports no packages.";
    // The user prompt carries only the imports. The fixes and the metadata come in through the two
    // registered instruction functions.
    nb::object prompt = self.attr("prompt_loader").attr("render")(
        "reconciliation_agent", "user", nb::arg("imports_description") = nb::str(description.c_str(), description.size()));
    // The context passed as `deps` is the object the instructions and the validator read back as
    // `ctx.deps`. The call is not awaited here: run_or_invalid takes the pending result, and the
    // next line awaits the wrapper.
    nb::object pending = self.attr("agent").attr("run")(nb::arg("user_prompt") = prompt, nb::arg("deps") = code_context);
    co_return co_await ql::await(ql::to_python(quor::fixes::run_or_invalid(pending)));
}

nb::object run_sync(nb::handle self, nb::handle code_context) {
    nb::object asyncio = S.asyncio.get();
    try {
        // Success is the bad case here: get_running_loop raises RuntimeError when no loop runs,
        // and only then may asyncio.run start one.
        asyncio.attr("get_running_loop")();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_RuntimeError)) throw;
        // The coroutine is created only after the loop check, so the refusal below leaves no
        // coroutine that was never awaited.
        return asyncio.attr("run")(self.attr("run")(code_context));
    }
    // The function has no return after this call, so it relies on raise throwing.
    quor::fixes::raise(ql::builtin("RuntimeError"), "Cannot use run_sync from within an async context");
}

}  // namespace

QL_MODULE("quor_lumbrel.agent.code_reconciliation_base_agent", m) {
    nb::object pyd = ql::imp("pydantic");
    nb::object Field = pyd.attr("Field");
    nb::object int_t = ql::builtin("int"), str_t = ql::builtin("str"), dict_t = ql::builtin("dict");
    nb::object fix_module = ql::imp("quor_lumbrel.agent.code_fix_base_agent");
    nb::object ScanResult = ql::imp("quor_lumbrel.engine.interfaces.scanner.scan_results").attr("AbstractCodeScannerResult");

    // The constructor's default for `max_query_retries` is a separate literal 2, so changing this
    // constant does not change that default.
    m.attr("MAX_AGENT_RETRIES") = 2;
    m.attr("MAX_CATEGORIES_IN_PREVIEW") = 5;
    m.attr("logger") = ql::imp("logging").attr("getLogger")("Code Reconciliation Agent");

    // The order of the entries is the order of the dataclass's positional arguments, and none has
    // a default, so reordering them affects callers that pass values by position.
    nb::list fields;
    fields.append(nb::make_tuple("original_code", str_t));
    fields.append(nb::make_tuple("code_fix_region", code_utils("CodeFixRegion")));
    fields.append(nb::make_tuple("single_code_fixes", ql::builtin("list")[fix_module.attr("SingleCodeFix")]));
    fields.append(nb::make_tuple("dataset_metadata", dict_t));
    fields.append(nb::make_tuple("code_scan_results", ScanResult));
    nb::object Context = ql::make_dataclass("CodeReconciliationContext", m, fields);
    m.attr("CodeReconciliationContext") = Context;

    // Pydantic puts these field descriptions into the model's JSON schema, so editing one can
    // change what the language model is told and not just the documentation.
    nb::object Output =
        ql::Class("ReconciledSingleCodeFix", m)
            .bases({pyd.attr("BaseModel")})
            .field("object_id", int_t, Field(nb::arg("description") = "Dataset's object id"))
            .field("code_fix", str_t, Field(nb::arg("description") = "Code fix"))
            .field("code_fix_description", str_t, Field(nb::arg("description") = "Description of what the code fix does."))
            .field("reconciliation_description", str_t,
                   Field(nb::arg("description") = "Description of how the different fixes were reconciled."))
            .build();  // no docstring: it would become part of the answer format the model reads
    m.attr("ReconciledSingleCodeFix") = Output;

    // Built after Context and Output because its type hints refer to both classes. It takes `ctx`
    // and `output` but no self, so looking it up on an instance must give a callable of those two
    // alone.
    nb::object validator = ql::coroutine_function(
        "validate_output", "AbstractCodeFixReconciliationAgent.validate_output", kMod,
        [](nb::object ctx, nb::object output) { return ql::to_python(validate_output(ctx, output)); },
        nb::arg("ctx"), nb::arg("output"), quor::agents::validator_hints(Context, Output), quor::agents::doc::validate_output);
    // One run on a context, giving the agent library's result of the checked answer.
    const ql::hints run_hints({{"code_context", nb::str("CodeReconciliationContext")},
                               {"return", nb::str("pydantic_ai.agent.AgentRunResult[ReconciledSingleCodeFix]")}});
    nb::object run_fn = ql::coroutine_function(
        "run", "AbstractCodeFixReconciliationAgent.run", kMod,
        [](nb::object self, nb::object code_context) { return ql::to_python(run(self, code_context)); },
        nb::arg("self"), nb::arg("code_context"), run_hints,
        "Ask the model to merge the fixes of `code_context` (a `CodeReconciliationContext`) into one.\n\n"
        "Returns\n-------\nthe agent library's run result, whose `output` is the checked `ReconciledSingleCodeFix`.\n\n"
        "Raises\n------\nInvalidPythonCodeError\n    When the model's answers still fail the check after the retries.");

    ql::Class spec("AbstractCodeFixReconciliationAgent", m);
    spec
            .metaclass(ql::imp("abc").attr("ABCMeta"))
            .doc("The agent that merges several code fixes of one data state into one fix of its statement.\n\n"
                 "A vendor subclass supplies the model; prompts come from `prompt_template_filename`.")
            .method("__init__", &agent_init, nb::arg("self"), nb::arg("api_key"),
                    nb::arg("prompt_template_filename") = "reconciliation_prompts.yml", nb::arg("model_name") = nb::none(),
                    nb::arg("system_prompt") = nb::none(), nb::arg("max_query_retries") = 2,
                    nb::arg("temperature") = 0.0, quor::agents::constructor_hints())
            .method("code_fixes_instructions", &code_fixes_instructions, nb::arg("self"), nb::arg("ctx"),
                    quor::agents::instruction_hints(Context),
                    "Instructions for the model: the fixes to merge, each with its description.")
            .method("summarize_dataset_metadata", &summarize_dataset_metadata, nb::arg("self"), nb::arg("ctx"),
                    quor::agents::instruction_hints(Context))
            .function_member("validate_output", validator, 1);
    // The hooks are added to the spec before build, and the remaining members are chained onto
    // what vendor_hooks returns, so all of them end up in the same class.
    quor::fixes::vendor_hooks(spec)
        .method("run_sync", &run_sync, nb::arg("self"), nb::arg("code_context"), run_hints,
                "`run` for code without a running event loop.\n\n"
                "Raises\n------\nRuntimeError\n    When called inside a running event loop.")
        .function_member("run", run_fn, 0);
    nb::object Agent = spec.build();
    quor::fixes::document_vendor_hooks(Agent);
    // The method was registered above without a docstring, so it is given one on the finished
    // class.
    Agent.attr("summarize_dataset_metadata").attr("__doc__") = "Summarize the metadata associated with the dataset.";
    m.attr("AbstractCodeFixReconciliationAgent") = Agent;
}
