// quor_lumbrel.agent.base_agent: the single-region code-fix agent base. One
// source text, one region to replace, a summary of the failed test and one of
// the dataset as instructions, and an answer accepted only when it parses and
// the source with the fix spliced in passes the check.
#include "agent_support.h"
#include "quor_lumbrel/agent/agent_common.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use; a test replaces one by
// setting the module attribute of its name.
struct State {
    // The two-argument refs name a module to import. The one-argument refs below name attributes
    // that this module's own QL_MODULE block sets, so they can be resolved only once that block
    // has assigned them.
    ql::Ref code_utils{"code_utils", "quor_lumbrel.engine.utils.code_utils"};
    ql::Ref prompt_store{"prompt_store", "quor_lumbrel.agent.prompts.prompt_store"};
    ql::Ref InvalidPythonCodeError{"InvalidPythonCodeError"};
    ql::Ref CodeFixOutput{"CodeFixOutput"};
    ql::Ref FullCodeContext{"FullCodeContext"};
};
ql::ModuleState<State> S("quor_lumbrel.agent.base_agent");
}  // namespace


namespace {
namespace nb = nanobind;
using quor::agents::imp;
using quor::agents::Param;
using quor::fixes::get;
using ql::text;

constexpr const char *kMod = "quor_lumbrel.agent.base_agent";

// This becomes the docstring of a pydantic model used as the agent's output type, so its text is
// part of the answer format the model reads. Rewording it changes what the model is told, not just
// the documentation.
const char *kOutputDoc =
    "A data class representing the output of a code fix operation.\n"
    "\n"
    "This class inherits from Pydantic's BaseModel to provide data validation and\n"
    "serialization.\n"
    "\n"
    "Attributes:\n"
    "    fixed_code: The corrected version of the code after applying fixes\n"
    "    fix_description: A description explaining what fixes were applied to the code";

nb::str summarize_test_metadata(nb::handle self, nb::handle ctx) {
    (void)self;
    // `deps` is the context object that `query` passes to `run_sync`. For this agent the metadata
    // describes a single test, so the same mapping supplies both the dataset id and the entry to
    // summarize.
    nb::object meta = ctx.attr("deps").attr("test_result_metadata");
    std::string out = quor::fixes::test_summary(get(meta, "dataset_object_id"), meta, false);
    // The length is passed explicitly, so the whole string is converted even if it contains a null
    // character.
    return nb::str(out.c_str(), out.size());
}

nb::str summarize_dataset_metadata(nb::handle self, nb::handle ctx) {
    (void)self;
    // The lenient mode reads a malformed table or column as empty, so odd metadata shortens the
    // instructions instead of ending the run.
    std::string out = quor::fixes::dataset_summary(ctx.attr("deps").attr("dataset_metadata"), true);
    return nb::str(out.c_str(), out.size());
}

ql::Coro validate_output(nb::object ctx, nb::object output) {
    // The checks run from cheap to costly: the fix must parse alone, must not be empty, and must
    // leave the whole source passing once spliced in. A failed check raises a retry whose message
    // goes back to the model; returning `output` unchanged accepts it. The parameters are taken by
    // value so that the coroutine frame owns its references.
    nb::object deps = ctx.attr("deps");
    nb::object fixed = output.attr("fixed_code");
    // With the last argument false, only a syntax error turns into a retry. Other errors from the
    // parser propagate and end the run.
    quor::fixes::check_parses(fixed, ". Please fix the Python syntax and try again.", false);
    // An empty answer parses, but the splice cannot place it: ask again rather than end the run.
    if (PyUnicode_Check(fixed.ptr()) && PyUnicode_GET_LENGTH(fixed.ptr()) == 0)
        quor::fixes::retry("The code fix is empty. Please return the corrected code for the region.");
    nb::object code_utils = S.code_utils.get();
    // The positions describe the region in `original_code`, so each attempt splices into the
    // untouched source and not into the result of an earlier attempt.
    nb::object spliced = code_utils.attr("apply_code_fix")(deps.attr("original_code"), fixed, deps.attr("start_line"),
                                                           deps.attr("start_column"), deps.attr("end_line"),
                                                           deps.attr("end_column"));
    nb::object check = code_utils.attr("verify_code")(spliced);
    nb::object count = check[0], errors = check[1];
    // A retry needs both a positive count and a truthy `errors`: (2, "bad name") asks again, while
    // (0, "note") is accepted.
    if (count > nb::int_(0) && ql::truth(errors))
        quor::fixes::retry("The code fix led to errors in the code: " + text(errors) + ".Please fix the Python syntax and try again.");
    co_return output;
}

nb::object query(nb::handle self, nb::handle prompt, nb::handle code_context) {
    try {
        // `run_sync` drives an event loop itself, so this must be called from a thread that has no
        // loop running.
        return self.attr("agent").attr("run_sync")(prompt, nb::arg("deps") = code_context);
    } catch (nb::python_error &e) {
        // Only the library giving up on the output is translated. Any other Python error, such as
        // a failed model request, is rethrown with its own type and traceback.
        if (!quor::fixes::gave_up(e.value())) throw;
        quor::fixes::raise(S.InvalidPythonCodeError.get(), "Agent failed to produce valid Python code after multiple attempts.",
                    e.value());
    }
}

void agent_init(nb::handle self, nb::object api_key, nb::object model_name, nb::object system_prompt,
                nb::object max_query_retries, nb::object temperature) {
    // The model comes from the subclass through `self`, so whatever state `get_model` relies on
    // must exist before this constructor runs.
    nb::object model = quor::fixes::vendor_model(self, api_key, model_name, temperature);
    // The stored prompt is looked up only when the caller's own is not usable text, so passing a
    // prompt avoids the prompt store altogether.
    nb::object prompt = quor::agents::nonempty_text(system_prompt)
                            ? system_prompt
                            : S.prompt_store().attr("get_prompt")("system_prompt");
    nb::object agent = quor::fixes::make_agent(model, prompt, S.CodeFixOutput.get(), S.FullCodeContext.get(), max_query_retries);
    nb::setattr(self, "agent", agent);
    // The functions are looked up on `self`, so an override in a subclass is the one registered.
    // They have to be registered before the first query, because they supply the test and dataset
    // summaries that the model sees besides the prompt.
    agent.attr("instructions")(self.attr("summarize_test_metadata"));
    agent.attr("instructions")(self.attr("summarize_dataset_metadata"));
    // Without this registration the answers would be checked against the output type alone, and
    // code that does not parse could be returned from `query`.
    agent.attr("output_validator")(self.attr("validate_output"));
}

}  // namespace

QL_MODULE("quor_lumbrel.agent.base_agent", m) {
    m.attr("__doc__") = "A module for implementing code fix agents that use AI models to fix Python code.";
    nb::object str_t = ql::builtin("str"), int_t = ql::builtin("int"), dict_t = ql::builtin("dict");
    nb::list fields;
    // The order of these entries is the order of the dataclass fields, and so of its positional
    // arguments. Moving one would silently change the meaning of positional calls.
    fields.append(nb::make_tuple("original_code", str_t));
    for (const char *f : {"start_line", "start_column", "end_line", "end_column"}) fields.append(nb::make_tuple(f, int_t));
    fields.append(nb::make_tuple("test_result_metadata", dict_t));
    fields.append(nb::make_tuple("dataset_metadata", dict_t));
    nb::object Context = ql::make_dataclass("FullCodeContext", m, fields);
    m.attr("FullCodeContext") = Context;
    // Both field descriptions go to the model with the schema. `validate_output` reads
    // `fixed_code` by name, so a rename has to be made in both places.
    nb::object Output = ql::Class("CodeFixOutput", m)
                            .bases({imp("pydantic").attr("BaseModel")})
                            .doc(kOutputDoc)
                            .field("fixed_code", str_t, quor::agents::described("The corrected version of the code after applying fixes"))
                            .field("fix_description", str_t,
                                   quor::agents::described("A description explaining what fixes were applied to the code"))
                            .build();
    m.attr("CodeFixOutput") = Output;
    // Deriving from ValueError lets callers that already catch ValueError handle this failure too.
    m.attr("InvalidPythonCodeError") = ql::Class("InvalidPythonCodeError", m)
                                           .bases({ql::builtin("ValueError")})
                                           .doc("Exception raised when the Agent is unable to generate valid Python code.")
                                           .build();

    // The validator takes only `ctx` and `output`, without `self`, unlike the two instruction
    // functions below. Its hints need the built `Context` and `Output` classes, which is why those
    // are created first.
    nb::object validator = ql::coroutine_function(
        "validate_output", "AbstractCodeFixAgent.validate_output", kMod,
        [](nb::object ctx, nb::object output) { return ql::to_python(validate_output(ctx, output)); }, nb::arg("ctx"),
        nb::arg("output"), quor::agents::validator_hints(Context, Output));
    validator.attr("__doc__") = "Procedural validation that code fix output is valid.";
    nb::object test_fn = ql::function("summarize_test_metadata", "AbstractCodeFixAgent.summarize_test_metadata", kMod,
                                      &summarize_test_metadata, nb::arg("self"), nb::arg("ctx"),
                                      quor::agents::instruction_hints(Context),
                                      "Instructions for the model: a summary of the failed test the fix is for.");
    nb::object dataset_fn = ql::function("summarize_dataset_metadata", "AbstractCodeFixAgent.summarize_dataset_metadata", kMod,
                                         &summarize_dataset_metadata, nb::arg("self"), nb::arg("ctx"),
                                         quor::agents::instruction_hints(Context),
                                         quor::agents::doc::summarize_dataset_metadata);
    quor::agents::annotate_instruction(test_fn, Context);
    quor::agents::annotate_instruction(dataset_fn, Context);
    ql::Class spec("AbstractCodeFixAgent", m);
    // With ABCMeta as metaclass, the class cannot be instantiated until a subclass supplies the
    // model hooks and `get_provider_name`. `__init__` depends on this, since it asks those hooks
    // for the model.
    spec.metaclass(imp("abc").attr("ABCMeta"))
            .doc("Abstract Base class for code fix agents.")
            .method("__init__", &agent_init, nb::arg("self"), nb::arg("api_key").none(), nb::arg("model_name").none() = nb::none(),
                    nb::arg("system_prompt").none() = nb::none(), nb::arg("max_query_retries").none() = 2,
                    nb::arg("temperature").none() = 0.0, quor::agents::constructor_hints())
            .function_member("summarize_test_metadata", test_fn, 0)
            .function_member("summarize_dataset_metadata", dataset_fn, 0)
            .function_member("validate_output", validator, 1);
    quor::agents::typed_vendor_hooks(spec, quor::agents::doc::get_model, quor::agents::doc::get_default_model_name);
    quor::agents::abstract_typed(spec, "get_provider_name", {Param{"self"}}, ql::builtin("str"),
                                 quor::agents::doc::get_provider_name);
    m.attr("AbstractCodeFixAgent") =
        spec.method("query", &query, nb::arg("self"), nb::arg("prompt").none(), nb::arg("code_context").none(),
                    ql::hints({{"prompt", nb::str("str")}, {"code_context", nb::str("FullCodeContext")},
                               {"return", nb::str("pydantic_ai.agent.AgentRunResult[CodeFixOutput]")}}),
                    "Ask the model once, synchronously, for a fix of the region in `code_context` (a `FullCodeContext`).\n\n"
                    "Returns\n-------\nthe agent library's run result, whose `output` is the checked `CodeFixOutput`.\n\n"
                    "Raises\n------\nInvalidPythonCodeError\n    When the model's answers still fail the check after "
                    "the retries.")
            .build();
}
