// quor_lumbrel.agent.prompts: the prompt classes and the named-prompt reader
// under one import. The template loader (and so Jinja2) stays in .utils.
#include "quor_lumbrel/agent/agent_common.h"

namespace nb = nanobind;

QL_MODULE("quor_lumbrel.agent.prompts", m) {
    nb::object prompt = quor::agents::imp("quor_lumbrel.agent.prompts.prompt");
    nb::object pydantic_prompt = quor::agents::imp("quor_lumbrel.agent.prompts.pydantic_prompt");
    nb::object store = quor::agents::imp("quor_lumbrel.agent.prompts.prompt_store");
    m.attr("Prompt") = prompt.attr("Prompt");
    m.attr("PydanticPrompt") = pydantic_prompt.attr("PydanticPrompt");
    m.attr("get_prompt") = store.attr("get_prompt");
    nb::list all;
    for (const char *n : {"Prompt", "PydanticPrompt", "get_prompt"}) all.append(n);
    m.attr("__all__") = all;
}
