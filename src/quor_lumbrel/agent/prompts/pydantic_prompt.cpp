// quor_lumbrel.agent.prompts.pydantic_prompt: the user prompt of a code-fix
// query, naming the imports of the user's script.
#include "quor_lumbrel/agent/agent_common.h"

namespace {
namespace nb = nanobind;

// Builds the user prompt of a code-fix query from a fixed opening, an optional sentence with the
// script's imports, and a fixed closing. The opening ends with the heading for the imports, so
// whatever is placed between the two constants lands under it. Module setup wraps the builder as a
// static method of a class derived from the base that the prompt module supplies.
constexpr const char *kHead =
    "\nThe following code snippets (indexed by dataset id) produced datasets that resulted in a failed test as "
    "outlined in the test summary.\n\n"
    "Use the following rules to suggest a code fix.\n\n"
    "1. Fix only the issues shown in the test summary as having their root cause in the test and associated "
    "datasets.\n"
    "2. If you are unable to identify the root cause issue then consider all issues to have their root cause in "
    "the test and associated\n"
    "dataset.\n"
    "3. The suggested code fix should preserve the schema and integrity of any dataframe.\n"
    "4. Fix the issue at the original lines identified by the code snippet. Keep the code fix as specific the "
    "features (if any)\n"
    "associated with the issue as possible but under no circumstances violate the schema and integrity of any "
    "dataframes.\n\n"
    "Imports:\n";
constexpr const char *kTail =
    "\n\nDo not reinterpret the metadata; use the summaries exactly as written.\n\n"
    "Output the corrected Python code snippets and a short explanation explaining why the code was fixed.\n";

nb::object create_prompt(nb::handle imports) {
    nb::object text = nb::str(kHead);
    // None and an empty list both skip the sentence, so the heading is followed directly by the
    // closing text. A list such as ['os'] goes in as its Python text form, brackets and quotes
    // included.
    if (!imports.is_none() && ql::truth(imports))
        text = text + nb::str("These are the packages imported in my script: ") + ql::to_str(imports);
    return text + nb::str(kTail);
}

}  // namespace

QL_MODULE("quor_lumbrel.agent.prompts.pydantic_prompt", m) {
    const char *mod = "quor_lumbrel.agent.prompts.pydantic_prompt";
    nb::object Prompt = quor::agents::imp("quor_lumbrel.agent.prompts.prompt").attr("Prompt");
    // staticmethod needs a finished callable, so the function is created first and wrapped below;
    // the wrapper keeps an instance from being passed as `imports`.
    nb::object create = ql::function("_create_prompt", "PydanticPrompt._create_prompt", mod, &create_prompt,
                                     nb::arg("imports") = nb::str(""));
    m.attr("Prompt") = Prompt;
    m.attr("PydanticPrompt") = ql::Class("PydanticPrompt", m)
                                   .bases({Prompt})
                                   .doc("The user prompt of a code-fix query: the rules for a fix and, when given, "
                                        "the packages the script imports (`PydanticPrompt(imports)`).")
                                   .attr("_create_prompt", ql::builtin("staticmethod")(create))
                                   .build();
}
