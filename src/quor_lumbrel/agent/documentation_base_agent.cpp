// quor_lumbrel.agent.documentation_base_agent: the abstract documentation
// agent. Two section agents (technical and business) share one model; each run
// reads the script and its scan metadata from the run's dependencies, so one
// instance serves every request of the process.
#include "quor_lumbrel/agent/agent_common.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use; a test replaces one by
// setting the module attribute of its name.
struct State {
    // A Ref with two strings pairs the module attribute a test may set with the Python module to
    // import for it. A Ref without a path, like the three below, names a class that this module's
    // own initialisation puts on itself, so it can be resolved only once that has run.
    ql::Ref asyncio{"asyncio", "asyncio"};
    ql::Ref json{"json", "json"};
    ql::Ref prompt_store{"prompt_store", "quor_lumbrel.agent.prompts.prompt_store"};
    ql::Ref scanner{"scanner", "quor_lumbrel.engine.entities.scanner"};
    ql::Ref textwrap{"textwrap", "textwrap"};
    ql::Ref DocumentationOutput{"DocumentationOutput"};
    ql::Ref DocumentationBuilderOutput{"DocumentationBuilderOutput"};
    ql::Ref DocumentationDeps{"DocumentationDeps"};
};
ql::ModuleState<State> S("quor_lumbrel.agent.documentation_base_agent");
}  // namespace


namespace {
namespace nb = nanobind;
using quor::agents::imp;
using quor::agents::Param;

constexpr const char *kMod = "quor_lumbrel.agent.documentation_base_agent";

// Pydantic copies a model's docstring into its JSON schema as the description, so this text can
// reach the language model together with the output type. Editing it may change the replies, not
// just the documentation.
const char *kBuilderDoc =
    "Output model for individual documentation section builders.\n"
    "\n"
    "Used by sub-agents to return focused documentation for a specific\n"
    "aspect (technical or business) of the code.\n"
    "\n"
    "Attributes:\n"
    "    documentation: The generated documentation text for a specific section.";

// Prompt text: section_prompt turns each entry into one bullet of the technical request.
const char *kTechnicalFocus[] = {"Data transformations", "Job schedules"};
// Three entries, not four strings: adjacent literals join, so the first two form one long bullet
// and the comma after them ends it. Dropping a comma here would silently merge two bullets.
const char *kBusinessFocus[] = {
    "High level summary of the pipeline.This should be few sentences summarizing what the code is aiming to do.Try "
    "to include the a few words on the inputs used and the outputs produced in business terms.",
    "Plain-English explanations of code functionality", "Business logic and rules"};

// The array is taken by reference so that its length N is deduced; as a plain pointer it could not
// be looped over. Each call builds a new list, so a callee that changes its focus list does not
// affect later runs.
template <size_t N>
nb::list focus(const char *(&items)[N]) {
    nb::list out;
    for (const char *item : items) out.append(item);
    return out;
}

// Takes one entry of the gathered results, which is either a section's output or the exception
// that ended its run. Testing for the exception first matters, because an exception has no
// `documentation` attribute and reading it would fail the whole call instead of one section.
nb::object extract_text(nb::handle res) {
    if (quor::agents::is_base_exception(res)) return nb::str(("Error generating section: " + quor::agents::class_and_message(res)).c_str());
    return res.attr("documentation");
}

// Sets `business_agent` and `technical_agent`, which the two query tools read from self, so a
// subclass with its own constructor must call this one or set both. The model comes from the
// get_model hook and is built once for the two agents.
void agent_init(nb::handle self, nb::object api_key, nb::object model_name, nb::object system_prompt,
                nb::object max_query_retries, nb::object temperature) {
    // The default-name hook is called only when model_name fails the text test, so a caller who
    // names a model never triggers it.
    nb::object name = quor::agents::nonempty_text(model_name) ? model_name : self.attr("get_default_model_name")();
    nb::object model = self.attr("get_model")(nb::arg("api_key") = api_key, nb::arg("model_name") = name,
                                              nb::arg("settings") = quor::agents::temperature_settings(temperature));
    // The prompt store is read at construction and only without a usable system_prompt. An
    // existing agent therefore keeps the prompt it was built with.
    nb::object prompt = quor::agents::nonempty_text(system_prompt)
                            ? system_prompt
                            : S.prompt_store().attr("get_prompt")("documentation_system_prompt");
    // Both agents get the same model, instructions and output type. What makes one technical and
    // the other business is the focus list sent in the user prompt of each run, not anything set
    // here.
    for (const char *attr : {"business_agent", "technical_agent"}) {
        nb::dict kw;
        kw["instructions"] = prompt;
        kw["output_type"] = S.DocumentationBuilderOutput.get();
        kw["deps_type"] = S.DocumentationDeps.get();
        nb::object agent = quor::agents::agent_with_output_retries(model, kw, max_query_retries);
        // Registers bound methods, which pydantic-ai calls again for each run with that run's
        // context. This is how one agent can serve different scripts: the code and metadata are
        // never stored on it. Looking the methods up on self also lets a subclass override them.
        agent.attr("instructions")(self.attr("add_code"));
        agent.attr("instructions")(self.attr("add_metadata"));
        nb::setattr(self, attr, agent);
    }
}

nb::object add_code(nb::handle self, nb::handle ctx) {
    (void)self;
    // For the code `x = 1` the text is "The user's code is", a blank, a line break, another blank
    // and then `x = 1.`, the full stop following the last character of the code directly.
    return nb::str("The user's code is \n ") + ql::to_str(ctx.attr("deps").attr("code")) + nb::str(".");
}

// Source and terminal data states, and every model, in the scan result's order.
nb::object add_metadata(nb::handle self, nb::handle ctx) {
    (void)self;
    // Fetched on each call, so the two state classes below come from whatever the module attribute
    // holds at that moment.
    nb::object scanner = S.scanner.get();
    nb::object data_state = scanner.attr("AbstractDataState"), model_state = scanner.attr("ModelState");
    nb::list described;
    for (nb::handle state : ctx.attr("deps").attr("scan_results").attr("values")) {
        // A data state counts if it has no children (terminal) or no parent (source); one with
        // neither is still added once, and one in the middle of a chain is left out. The
        // data-state test comes first, so an object of both types follows that rule. States of
        // other types are skipped.
        bool eligible = false;
        if (nb::isinstance(state, data_state))
            eligible = nb::len(nb::object(state.attr("children"))) == 0 || nb::len(nb::object(state.attr("parent"))) == 0;
        else if (nb::isinstance(state, model_state))
            eligible = true;
        if (eligible) described.append(state.attr("metadata_json")());
    }
    std::string k(12, ' ');
    // The metadata must be JSON serialisable, or dumps raises and the run fails. If no state was
    // chosen the heading is still sent, followed by `[]`, which tells the model that the scan had
    // nothing to report.
    nb::object json = S.json().attr("dumps")(described, nb::arg("indent") = 2);
    nb::object text = nb::str(("\n" + k + "Metadata from code scan:\n" + k).c_str()) + json + nb::str(("\n" + k).c_str());
    return S.textwrap().attr("dedent")(text);
}

// Builds the user prompt of one section. The technical list gives the lines `- Data
// transformations` and `- Job schedules`, each indented by four blanks. No dedent follows, so the
// blanks are sent as they stand. The script itself is not in here; it arrives through the agent's
// instructions.
nb::object section_prompt(nb::handle focus_list) {
    nb::list bullets;
    for (nb::handle item : focus_list) bullets.append(nb::str("- ") + ql::to_str(item));
    nb::object joined = S.textwrap().attr("indent")(nb::str("\n").attr("join")(bullets), "    ");
    std::string e(8, ' ');
    return nb::str(("\n" + e + "Focus on reviewing:\n" + e).c_str()) + joined +
           nb::str(("\n\n" + e + "Generate documentation for the above focus areas.\n\n" + e +
                    "Remember to keep all comments on the areas stated above.\n" + e)
                       .c_str());
}

// The parameters are owning objects, not handles, because the coroutine outlives the call that
// creates it: its frame must keep the agent and deps alive while the model request is pending.
ql::Coro section_query_tool(nb::object self, nb::object agent, nb::object focus_list, nb::object deps) {
    (void)self;
    // The deps given here are what add_code and add_metadata later read as `ctx.deps`. A failure
    // of the run is not caught at this level, so it ends the awaiting task.
    nb::object run = co_await ql::await(agent.attr("run")(nb::arg("user_prompt") = section_prompt(focus_list), nb::arg("deps") = deps));
    co_return run.attr("output");
}

// Goes through the `_section_query_tool` attribute of self rather than the C++ function, so an
// override in a subclass takes effect. The keyword names must match those the method is registered
// with below.
ql::Coro technical_query_tool(nb::object self, nb::object deps) {
    nb::object out = co_await ql::await(self.attr("_section_query_tool")(
        nb::arg("agent") = self.attr("technical_agent"), nb::arg("deps") = deps, nb::arg("focus_list") = focus(kTechnicalFocus)));
    co_return out;
}

// The counterpart of technical_query_tool, differing in the agent and the focus list. A change to
// how a section is run belongs in section_query_tool, where both pass through.
ql::Coro business_query_tool(nb::object self, nb::object deps) {
    nb::object out = co_await ql::await(self.attr("_section_query_tool")(
        nb::arg("agent") = self.attr("business_agent"), nb::arg("deps") = deps, nb::arg("focus_list") = focus(kBusinessFocus)));
    co_return out;
}

// Both sections as two tasks of the running loop, awaited together: a failing
// section becomes its error text and the other one is still returned.
ql::Coro generate_documentation(nb::object self, nb::object deps) {
    // asyncio's create_task needs a running loop, so this coroutine has to be driven by one;
    // generate_documentation_sync provides it for callers that have none.
    nb::object create_task = S.asyncio().attr("create_task");
    nb::list tasks;
    // The order of the two appends decides which result is which: index 0 is read as technical and
    // index 1 as business further down.
    tasks.append(create_task(self.attr("technical_query_tool")(deps)));
    try {
        tasks.append(create_task(self.attr("business_query_tool")(deps)));
    } catch (nb::python_error &) {
        // The technical task is already scheduled when creating the business one fails. Without
        // the cancel it would go on calling the model with nobody left to await it.
        tasks[0].attr("cancel")();
        throw;
    }
    // An entry of the results can be an exception object instead of an output, which is why both
    // go through extract_text before the answer is built.
    nb::object results = co_await ql::await(quor::agents::gather_all(tasks));
    co_return S.DocumentationOutput()(nb::arg("technical") = extract_text(results[0]),
                                                 nb::arg("business") = extract_text(results[1]));
}

// Runs the coroutine to its end on a private event loop and blocks the calling thread meanwhile.
nb::object generate_documentation_sync(nb::handle self, nb::handle deps) {
    nb::object asyncio = S.asyncio.get();
    // `_get_running_loop` returns None where the public get_running_loop would raise. The test
    // comes before the coroutine is created, so a refused call leaves no coroutine that was never
    // awaited.
    if (!asyncio.attr("_get_running_loop")().is_none())
        quor::agents::raise(PyExc_RuntimeError, "generate_documentation_sync cannot be called from an async context. Use 'await "
                                      "generate_documentation()' instead.");
    // The new loop is not installed as the thread's current one, so the caller's asyncio state
    // stays as it was. It is closed on success and on a Python error, since an unclosed loop would
    // keep its selector and sockets open.
    nb::object loop = asyncio.attr("new_event_loop")();
    try {
        nb::object out = loop.attr("run_until_complete")(self.attr("generate_documentation")(deps));
        loop.attr("close")();
        return out;
    } catch (nb::python_error &) {
        loop.attr("close")();
        throw;
    }
}

// A coroutine method taking `deps`.
template <typename F>
nb::object deps_coroutine(const char *name, F f, const char *doc) {
    // The qualified name has the class name built in, so this helper fits methods of
    // AbstractDocumentationAgent only. None is let through for deps at the call; it fails later,
    // where the instructions read `deps.code`.
    return ql::coroutine_function(name, std::string("AbstractDocumentationAgent.") + name, kMod, f, nb::arg("self"),
                                  nb::arg("deps").none(), doc);
}
// The same with the types of `deps` and of the result.
template <typename F>
nb::object deps_coroutine(const char *name, F f, const char *doc, const ql::hints &h) {
    return ql::coroutine_function(name, std::string("AbstractDocumentationAgent.") + name, kMod, f, nb::arg("self"),
                                  nb::arg("deps").none(), doc, h);
}

}  // namespace

// The order of the steps matters: the output models and DocumentationDeps must be on the module
// before the instruction functions are made, because their type hints read DocumentationDeps from
// it.
QL_MODULE("quor_lumbrel.agent.documentation_base_agent", m) {
    m.attr("__doc__") = "Abstract documentation agent module.";
    nb::object BaseModel = imp("pydantic").attr("BaseModel");
    nb::object str_t = ql::builtin("str");
    m.attr("MAX_AGENT_RETRIES") = 2;
    m.attr("DocumentationOutput") =
        ql::Class("DocumentationOutput", m)
            .bases({BaseModel})
            .doc("The documentation of a script: its technical and its business section.")
            .field("technical", str_t)
            .field("business", str_t)
            .build();
    // extract_text reads the `documentation` field by name, so the two must be renamed together.
    m.attr("DocumentationBuilderOutput") =
        ql::Class("DocumentationBuilderOutput", m).bases({BaseModel}).doc(kBuilderDoc).field("documentation", str_t).build();
    nb::object scan_result_t = imp("quor_lumbrel.engine.interfaces.scanner").attr("AbstractCodeScannerResult");
    // The order of these entries is the order of the dataclass's positional arguments, so swapping
    // them would break callers that pass code and scan result by position. The names are the ones
    // the instructions read from `ctx.deps`.
    nb::list fields;
    fields.append(nb::make_tuple("code", str_t));
    fields.append(nb::make_tuple("scan_results", scan_result_t));
    m.attr("DocumentationDeps") = ql::make_dataclass("DocumentationDeps", m, fields);
    ql::def(m, "extract_text", &extract_text, nb::arg("res").none(),
            ql::hints({{"res", nb::str("pydantic_ai.agent.AgentRunResult[DocumentationBuilderOutput] | BaseException")},
                       {"return", str_t}}),
            "The text of one section's result; for a section that failed (an exception), "
            "\"Error generating section: \" and the error's class and message.");

    nb::object add_code_fn = ql::function("add_code", "AbstractDocumentationAgent.add_code", kMod, &add_code, nb::arg("self"),
                                          nb::arg("ctx"), quor::agents::instruction_hints(m.attr("DocumentationDeps")),
                                          "Instructions for the model: the user's source code.");
    nb::object add_metadata_fn =
        ql::function("add_metadata", "AbstractDocumentationAgent.add_metadata", kMod, &add_metadata, nb::arg("self"),
                     nb::arg("ctx"), quor::agents::instruction_hints(m.attr("DocumentationDeps")),
                     "Instructions for the model: the metadata of the scan's source and terminal data states and of "
                     "every model, as JSON.");
    // Both functions are annotated before they become class members, so the bound methods that
    // agent_init registers already carry the annotation.
    quor::agents::annotate_instruction(add_code_fn, m.attr("DocumentationDeps"));
    quor::agents::annotate_instruction(add_metadata_fn, m.attr("DocumentationDeps"));
    // The documentation of a script and its scan, in both sections.
    const ql::hints documentation_hints({{"deps", nb::str("DocumentationDeps")}, {"return", nb::str("DocumentationOutput")}});
    // One section's run (called directly, not handed to the model as a tool).
    const ql::hints section_hints({{"deps", nb::str("DocumentationDeps")}, {"return", nb::str("DocumentationBuilderOutput")}});
    // The class is assembled in steps on a named object, because the vendor hooks are added by a
    // separate call before the chain that ends in build.
    ql::Class spec("AbstractDocumentationAgent", m);
    spec
            .metaclass(imp("abc").attr("ABCMeta"))
            .doc("Writes technical and business documentation of a script from its source and scan result.")
            .method("__init__", &agent_init, nb::arg("self"), nb::arg("api_key").none(), nb::arg("model_name").none() = nb::none(),
                    nb::arg("system_prompt").none() = nb::none(), nb::arg("max_query_retries").none() = 2,
                    nb::arg("temperature").none() = 0.0, quor::agents::constructor_hints())
            .function_member("technical_query_tool",
                             deps_coroutine("technical_query_tool",
                                            [](nb::object s, nb::object d) { return ql::to_python(technical_query_tool(s, d)); },
                                            "Run the technical section's agent once on `deps` (data transformations, job "
                                            "schedules); returns its `DocumentationBuilderOutput`.",
                                            section_hints),
                             0)
            .function_member("business_query_tool",
                             deps_coroutine("business_query_tool",
                                            [](nb::object s, nb::object d) { return ql::to_python(business_query_tool(s, d)); },
                                            "Run the business section's agent once on `deps` (a summary of the pipeline, "
                                            "plain-English explanations, business rules); returns its "
                                            "`DocumentationBuilderOutput`.",
                                            section_hints),
                             0)
            .function_member("add_code", add_code_fn, 0)
            .function_member("add_metadata", add_metadata_fn, 0);
    // Declares the two hooks that agent_init calls on self, get_model and get_default_model_name.
    // They must be added before build creates the class.
    quor::agents::typed_vendor_hooks(spec, quor::agents::doc::get_model, quor::agents::doc::get_default_model_name);
    m.attr("AbstractDocumentationAgent") =
        spec.method("generate_documentation_sync", &generate_documentation_sync, nb::arg("self"), nb::arg("deps").none(),
                    documentation_hints,
                    "`generate_documentation` for code without a running event loop (it runs one of its own).\n\n"
                    "Raises\n------\nRuntimeError\n    When called inside a running event loop.")
            .function_member("generate_documentation",
                             deps_coroutine("generate_documentation",
                                            [](nb::object s, nb::object d) { return ql::to_python(generate_documentation(s, d)); },
                                            "Write both sections of the documentation of `deps` (a `DocumentationDeps`), "
                                            "asking for the two concurrently.\n\nA section whose run fails holds its error "
                                            "text; the other section is still returned.\n\nReturns\n-------\n"
                                            "DocumentationOutput",
                                            documentation_hints),
                             0)
            .function_member("_section_query_tool",
                             ql::coroutine_function(
                                 "_section_query_tool", "AbstractDocumentationAgent._section_query_tool", kMod,
                                 [](nb::object s, nb::object a, nb::object f, nb::object d) {
                                     // The positional order here is self, agent, focus_list, deps,
                                     // although the callers above pass deps before focus_list;
                                     // they can do so because they pass by keyword.
                                     return ql::to_python(section_query_tool(s, a, f, d));
                                 },
                                 nb::arg("self"), nb::arg("agent").none(), nb::arg("focus_list").none(), nb::arg("deps").none()),
                             0)
            .build();
}
