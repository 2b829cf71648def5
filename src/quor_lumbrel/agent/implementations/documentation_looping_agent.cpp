// quor_lumbrel.agent.implementations.documentation_looping_agent: a two-stage
// documentation agent on a Google model. A builder writes notes section by
// section; a final agent writes the documentation from the notes, optionally
// with the user's feedback on an earlier run.
#include "quor_lumbrel/agent/agent_common.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use; a test replaces one by
// setting the module attribute of its name.
struct State {
    ql::Ref display{"display", "IPython.display"};
    ql::Ref os{"os", "os"};
    ql::Ref pydantic_ai{"pydantic_ai", "pydantic_ai"};
    ql::Ref pydantic_ai_models_google{"pydantic_ai_models_google", "pydantic_ai.models.google"};
    ql::Ref pydantic_ai_providers_google{"pydantic_ai_providers_google", "pydantic_ai.providers.google"};
    ql::Ref scanner{"scanner", "quor_lumbrel.engine.entities.scanner"};
    ql::Ref typing{"typing", "typing"};
    ql::Ref DocumentationLoopingAgent{"DocumentationLoopingAgent"};
    ql::Ref builder_agent{"_DocumentaionBuilderGoogleAgent"};  // a name of this module
};
ql::ModuleState<State> S("quor_lumbrel.agent.implementations.documentation_looping_agent");
}  // namespace


namespace {
namespace nb = nanobind;
using quor::agents::imp;

constexpr const char *kMod = "quor_lumbrel.agent.implementations.documentation_looping_agent";
// The class is published on the module under this string, and State's builder_agent entry looks it
// up by the same spelling, so the two literals have to change together.
constexpr const char *kBuilder = "_DocumentaionBuilderGoogleAgent";
// Indents of the prompt text: E is 8 spaces for headings and body lines, K is 12 for the focus
// bullets under them.
const std::string E(8, ' '), K(12, ' ');

// The text stops at an open "following section" line because the section itself comes with the
// user message, which section_prompt starts with the heading. One system prompt thus serves each
// section the builder is asked for.
const char *kBuilderSystemPrompt =
    "\nYou are a meticulous data science assistant. Your task is to provide detailed documentaion notes for the users "
    "code for the sub-section detailed below.\n\n"
    "Please make bullet points for your notes.\n\n"
    "Be as concise as possible while still being thorough.\n\n"
    "Make sure to only focus on the section requested below, other sections will be handled separately.\n\n"
    "Make no assumptions about external context, focus only on the code and metadata provided.\n\n"
    "Please focus on the following section:\n";

// The two sections asked for here correspond to the technical and business fields of
// DocumentationOutput, the structured answer this agent is built with. A section added to only one
// of the two would leave the request and the answer format out of step.
const char *kFinalSystemPrompt =
    "\nYou are a meticulous data science assistant. Your task is to provide documentaion for the users code using the "
    "notes generated previously.\n\n"
    "The code has already been picked apart in great detail with notes written, it is attached only for context.\n\n"
    "Please write documentation with the following sections:\n"
    "    - Technical Layer: Explanations of data transformations, table scrtuctures, code dependencies, job schedules, "
    "and model details.\n"
    "    - Business Layer: A 'plain-business English' explanations of what the code does, its inputs, and its output "
    "formats. Please leave a space in the report for the user to add the name of the data owner and key stakeholders.\n\n"
    "- Use a professional, friendly, and concise tone.\n"
    "- Return the content for each heading in markdown format in a bullet point list.\n"
    "- Provide only the requested documentation, avoid adding any extra information.\n"
    "- Remember to focus on the code provided and avoid making assumptions about external context.\n\n"
    "- Code will be provided for context, but please stick to the feedback already generated.\n"
    "- Feedback has been provided for the Technical, Busienss, and Governance Layers.\n";

// One documentation section as the builder treats it: progress is shown to the user before the
// run, while heading and focus go into the prompt. The query members hold references to these
// objects, so they need static lifetime, which the constants below have.
struct Section {
    const char *progress, *heading;
    std::vector<const char *> focus;
};

const Section kTechnical{"Running Technical Query", "Documentation Section: Technical Layer",
                         {"- Data transformations", "- Table structures", "- Code dependencies", "- Job schedules",
                          "- Model details"}};
const Section kBusiness{"Running Business Query", "Documentation Section: Business Layer",
                        {"- Plain-English explanations of code functionality", "- Input and output formats (in business terms)",
                         "- Business logic and rules (including key steps in processing)"}};
const Section kGovernance{"Running Governance Query", "Documentation Section: Governance Layer",
                          {"- Potentially sensitive data (e.g. personal data)", "- Compliance considerations",
                           "- Data retention policies"}};

void display(const std::string &text) { S.display().attr("display")(nb::str(text.c_str())); }

// Joins fixed text with the code and metadata as Python strings. Only the fixed parts pass through
// c_str() here, since that route would cut a text at its first NUL character.
nb::object section_prompt(const Section &s, nb::handle code, nb::handle sr) {
    std::string focus;
    // The line break goes before each bullet but the first, so the list has no trailing break: the
    // three entries of kGovernance give three lines with two breaks, each line indented by K.
    for (size_t i = 0; i < s.focus.size(); ++i) focus += (i ? "\n" : "") + K + s.focus[i];
    return nb::str(("\n" + E + s.heading + "\n\n" + E + "Focus on reviewing:\n" + focus + "\n\n" + E + "Code:\n" + E).c_str()) +
           ql::to_str(code) + nb::str(("\n\n" + E + "Metadata from key nodes in code scan:\n" + E).c_str()) + ql::to_str(sr) +
           nb::str(("\n\n" + E +
                    "Remember to keep all comments on the topic stated above, multiple other sections are being written so "
                    "there is no need to comment on anything else.\n" + E)
                       .c_str());
}

// The progress line comes first because run_sync blocks until the model has answered. The whole
// run result is returned; looping_query takes the text from its output.documentation.
nb::object run_section(nb::handle self, const Section &s, nb::handle code, nb::handle sr) {
    display(s.progress);
    return self.attr("agent").attr("run_sync")(section_prompt(s, code, sr));
}

// Shared constructor body of both agent classes, which differ here only in output_type and in the
// class attribute _system_prompt. Provider, model and agent are built in that order since each is
// an argument to the next.
void agent_init(nb::handle self, nb::object api_key, nb::object agent, nb::object system_prompt, nb::object max_query_retries,
                nb::object output_type) {
    nb::object provider = S.pydantic_ai_providers_google().attr("GoogleProvider")(nb::arg("api_key") = api_key);
    nb::object model = S.pydantic_ai_models_google().attr("GoogleModel")(agent, nb::arg("provider") = provider,
                                                                           nb::arg("settings") = quor::agents::temperature_settings(nb::float_(0.0)));
    // An explicit prompt wins only if nonempty_text accepts it. Otherwise the lookup through self
    // finds the class's _system_prompt, so a subclass can change the default by overriding that
    // attribute.
    nb::object prompt = quor::agents::nonempty_text(system_prompt) ? system_prompt : nb::getattr(self, "_system_prompt");
    nb::setattr(self, "agent", S.pydantic_ai().attr("Agent")(model, nb::arg("system_prompt") = prompt,
                                                               nb::arg("output_type") = output_type));
    nb::setattr(self, "max_query_retries", max_query_retries);
}

// Reduces a scan to the metadata sent to the model: every model state, plus the data states at the
// edges of the flow. For data states A, B, C linked in a chain, A has no parent and C no children,
// so both are kept, while B has both and is left out.
nb::list get_terminal_nodes(nb::handle self, nb::handle scan_results) {
    (void)self;
    nb::object scanner = S.scanner.get();
    nb::object model_state = scanner.attr("ModelState"), data_state = scanner.attr("AbstractDataState");
    nb::list out;
    // values is read as an attribute and not called, so it has to be iterable itself. The returned
    // list keeps its order.
    for (nb::handle state : scan_results.attr("values")) {
        // The model test comes first, so a state that matched both classes would be added once,
        // whatever its links.
        if (nb::isinstance(state, model_state)) {
            out.append(state.attr("metadata_json")());
        } else if (nb::isinstance(state, data_state)) {
            if (nb::len(nb::object(state.attr("children"))) == 0 || nb::len(nb::object(state.attr("parent"))) == 0)
                out.append(state.attr("metadata_json")());
        } else {
            // An unrecognised state is reported by its type and skipped, so it does not stop the
            // loop; the prompt simply carries no metadata for it.
            display("Error: Unknown Type - " + ql::text(nb::handle((PyObject *)Py_TYPE(state.ptr()))));
        }
    }
    return out;
}

// Maps a section name to its query member. The calls go through self, so an override in a Python
// subclass is honoured. An unknown name is reported and gives None, which has no output attribute
// to read.
nb::object choose_query(nb::handle self, nb::handle code, nb::handle sr, nb::handle section) {
    // A section that is not text becomes a control character that equals none of the names below,
    // so it falls through to the error branch, where the value as passed is shown.
    std::string name = quor::agents::is_text(section) ? ql::text(section) : std::string("\x01");
    if (name == "Technical") return self.attr("_run_technical_query")(code, sr);
    if (name == "Businesss") return self.attr("_run_business_query")(code, sr);
    if (name == "Governance") return self.attr("_run_governance_query")(code, sr);
    display("Error: Section - " + ql::text(section) + " Not Found");
    return nb::none();
}

// The terminal nodes are computed once and reused for both sections. Each section is a separate
// model run, Technical before Businesss, and an exception in either leaves the function with no
// partial notes returned.
nb::dict looping_query(nb::handle self, nb::handle code, nb::handle scan_results) {
    nb::object sr = self.attr("_get_terminal_nodes")(scan_results);
    nb::dict notes;
    // These strings serve twice: as the names choose_query compares exactly, and as the keys of
    // the returned notes. A changed spelling here needs the same change there, and it also shows
    // in the text final_prompt builds.
    for (const char *section : {"Technical", "Businesss"})
        notes[section] = self.attr("_choose_query")(code, sr, section).attr("output").attr("documentation");
    return notes;
}

// Common head of both final prompts, so the two final queries differ only in what they append. The
// notes go in as the dictionary's string form, and the text ends without a line break, which each
// caller supplies.
nb::object final_prompt(nb::handle code, nb::handle results_dict) {
    return nb::str(("\n" + E + "The full code for context:\n" + E).c_str()) + ql::to_str(code) +
           nb::str(("\n\n" + E + "All of the restuts for each heading in dictionary format:\n" + E).c_str()) +
           ql::to_str(results_dict);
}

nb::object final_query(nb::handle self, nb::handle code, nb::handle results_dict) {
    return self.attr("agent").attr("run_sync")(final_prompt(code, results_dict) + nb::str(("\n" + E).c_str()));
}

// The earlier documentation is not part of this prompt: the model gets the code, the new notes and
// the feedback, so the feedback has to be understandable by itself.
nb::object final_feedback_query(nb::handle self, nb::handle code, nb::handle results_dict, nb::handle feedback_details) {
    nb::object prompt =
        final_prompt(code, results_dict) +
        nb::str(("\n\n\n" + E +
                 "The user has previosuly run this workflow and said they weren't happy with the output. They provided the "
                 "following feedback on the documentation generated last time:\n" + E)
                    .c_str()) +
        ql::to_str(feedback_details) +
        nb::str(("\n\n" + E + "Please update the documentation based on this feedback.\n" + E).c_str());
    return self.attr("agent").attr("run_sync")(prompt);
}

// Notes by a fresh builder on the default model, then the final step.
nb::tuple two_stages(nb::handle self, nb::handle code, nb::handle scan_results, nb::handle feedback_details) {
    // Only the key is handed over, so a model or system prompt chosen for self does not reach the
    // builder.
    nb::object builder = S.builder_agent()(self.attr("api_key"));
    nb::object notes = builder.attr("looping_query")(code, scan_results);
    // An invalid handle, the C++ null that query passes, means there is no feedback. Python None
    // is a valid handle, so feedback_query called with None still takes the feedback route.
    nb::object final = feedback_details.is_valid() ? self.attr("_final_feedback_query")(code, notes, feedback_details)
                                                   : self.attr("_final_query")(code, notes);
    return nb::make_tuple(final, notes);
}

constexpr const char *kScanResultHint = "quor_lumbrel.engine.interfaces.scanner.scan_results.AbstractCodeScannerResult";
constexpr const char *kTwoStageResultHint = "tuple[pydantic_ai.agent.AgentRunResult[DocumentationOutput], dict[str, str]]";

// The switch is read at every call: with it off the result is None even when an agent is already
// held. Once an agent is held the key is no longer looked at, so a changed GOOGLE_API_KEY has no
// effect on it.
nb::object get_instance(nb::handle cls) {
    if (!quor::agents::llm_enabled()) return nb::none();
    if (nb::object(cls.attr("_instance")).is_none()) {
        nb::object key = S.os().attr("environ").attr("get")("GOOGLE_API_KEY");
        // Missing and empty keys are treated alike: _instance stays None and the next call looks
        // again. If the constructor raises, nothing is stored either, so a later call can retry.
        if (!key.is_none() && ql::truth(key)) nb::setattr(cls, "_instance", S.DocumentationLoopingAgent()(nb::arg("api_key") = key));
    }
    return cls.attr("_instance");
}

// Builds either agent class. members has to run before build(), because it adds to the unfinished
// class through the reference it is given. The constructor's lambda keeps name as a bare pointer,
// so it must be a string that lives as long as the class, as a literal does.
template <typename F>
nb::object agent_class(nb::module_ &m, const char *name, const char *system_prompt, nb::handle base, nb::handle output_type,
                       F members) {
    // An owning reference that the constructor's lambda copies, so the output type stays alive for
    // as long as instances can be made.
    nb::object out = nb::borrow(output_type);
    std::string qn = name;
    ql::Class c(name, m);
    c.bases({base})
        .annotation("_system_prompt", S.typing().attr("ClassVar")[ql::builtin("str")])
        .attr("_system_prompt", nb::str(system_prompt))
        .function_member("__init__",
                         ql::function("__init__", qn + ".__init__", kMod,
                                      [out, name](nb::handle self, nb::object api_key, nb::object agent, nb::object sp,
                                                  nb::object retries) {
                                          // Only the looping agent keeps its key, since two_stages
                                          // reads it from self to make a builder; a builder
                                          // creates no further agents.
                                          if (std::string(name) == "DocumentationLoopingAgent") nb::setattr(self, "api_key", api_key);
                                          agent_init(self, api_key, agent, sp, retries, out);
                                      },
                                      nb::arg("self"), nb::arg("api_key").none(), nb::arg("agent").none() = "gemini-2.5-pro",
                                      nb::arg("system_prompt").none() = nb::none(), nb::arg("max_query_retries").none() = 1,
                                      ql::hints({{"api_key", nb::str("str | None")}, {"agent", nb::str("str")},
                                                 {"system_prompt", nb::str("str | None")}, {"max_query_retries", nb::str("int")}})),
                         0);
    members(c, qn);
    return c.build();
}

}  // namespace

QL_MODULE("quor_lumbrel.agent.implementations.documentation_looping_agent", m) {
    // Loaded for its effect alone: a missing IPython fails the import of this module and not the
    // first progress message.
    imp("IPython.display");
    nb::object BaseModel = imp("pydantic").attr("BaseModel"), str_t = ql::builtin("str");
    nb::object BaseAgent = imp("quor_lumbrel.agent.base_agent_h").attr("BaseAgent");
    nb::object Output =
        ql::Class("DocumentationOutput", m).bases({BaseModel}).field("technical", str_t).field("business", str_t).build();
    // The single field has to be called documentation, since looping_query reads that name from
    // each run's output.
    nb::object BuilderOutput = ql::Class("DocumentationBuilderOutput", m).bases({BaseModel}).field("documentation", str_t).build();
    // The two records have no docstrings: they are answer formats, and a docstring would join the schema the model reads.
    m.attr("DocumentationOutput") = Output;
    m.attr("DocumentationBuilderOutput") = BuilderOutput;
    m.attr("BaseAgent") = BaseAgent;

    // The provider can be defined before the agent class because get_instance reaches the class
    // through S, which looks it up only when an agent is made.
    m.attr("PydanticAIAgentProvider") =
        ql::Class("PydanticAIAgentProvider", m)
            .annotation("_instance", imp("typing").attr("ClassVar")[ql::optional(BaseAgent)])
            .attr("_instance", nb::none())
            .doc("Holds the process's looping documentation agent.")
            .class_method("get_instance", &get_instance, nb::arg("cls"), ql::hints({{"return", nb::str("DocumentationLoopingAgent | None")}}),
                          "The process's `DocumentationLoopingAgent`, made at the first call with GOOGLE_API_KEY; None "
                          "while QUOR_LLM_ENABLED is off or that key is not set.")
            .build();

    m.attr(kBuilder) = agent_class(m, kBuilder, kBuilderSystemPrompt, BaseAgent, BuilderOutput, [](ql::Class &c, const std::string &qn) {
        auto section = [](const Section &s) {
            // The reference stays valid because each argument is a namespace-level Section
            // constant, which outlives the class. A temporary Section passed here would leave the
            // member with a dangling reference.
            return [&s](nb::handle self, nb::object code, nb::object sr) { return run_section(self, s, code, sr); };
        };
        c.function_member("_run_business_query", ql::function("_run_business_query", qn + "._run_business_query", kMod, section(kBusiness),
                                                              nb::arg("self"), nb::arg("code").none(), nb::arg("sr").none()), 0)
            .function_member("_run_technical_query", ql::function("_run_technical_query", qn + "._run_technical_query", kMod,
                                                                  section(kTechnical), nb::arg("self"), nb::arg("code").none(),
                                                                  nb::arg("sr").none()), 0)
            .function_member("_run_governance_query", ql::function("_run_governance_query", qn + "._run_governance_query", kMod,
                                                                   section(kGovernance), nb::arg("self"), nb::arg("code").none(),
                                                                   nb::arg("sr").none()), 0)
            .method("_choose_query", &choose_query, nb::arg("self"), nb::arg("code").none(), nb::arg("sr").none(),
                    nb::arg("section").none())
            .method("_get_terminal_nodes", &get_terminal_nodes, nb::arg("self"), nb::arg("scan_results").none())
            .method("looping_query", &looping_query, nb::arg("self"), nb::arg("code").none(), nb::arg("scan_results").none());
    });
    // The final run and the builder's notes by section.
    const ql::hints two_stage_hints({{"code", nb::str("str")}, {"scan_results", nb::str(kScanResultHint)},
                                     {"return", nb::str(kTwoStageResultHint)}});
    // Capturing the hints by reference works because agent_class calls this lambda before it
    // returns and does not keep it.
    m.attr("DocumentationLoopingAgent") = agent_class(m, "DocumentationLoopingAgent", kFinalSystemPrompt, BaseAgent, Output,
                                                      [&two_stage_hints](ql::Class &c, const std::string &) {
        c.doc("Writes a script's documentation in two stages on a Google model: a builder agent takes notes per "
              "section, then this agent writes the technical and business documentation from them.")
            .method("_final_query", &final_query, nb::arg("self"), nb::arg("code").none(), nb::arg("results_dict").none())
            .method("_final_feedback_query", &final_feedback_query, nb::arg("self"), nb::arg("code").none(),
                    nb::arg("results_dict").none(), nb::arg("feedback_details").none())
            .method("query", [](nb::handle self, nb::object code, nb::object sr) { return two_stages(self, code, sr, nb::handle()); },
                    nb::arg("self"), nb::arg("code").none(), nb::arg("scan_results").none(), two_stage_hints,
                    "Document `code` with its `scan_results`.\n\nReturns\n-------\ntuple\n    The final run result "
                    "(its `output` a `DocumentationOutput`) and the builder's notes by section.")
            .method("feedback_query",
                    [](nb::handle self, nb::object code, nb::object sr, nb::object feedback) {
                        return two_stages(self, code, sr, feedback);
                    },
                    nb::arg("self"), nb::arg("code").none(), nb::arg("scan_results").none(), nb::arg("feedback_details").none(),
                    ql::hints({{"code", nb::str("str")}, {"scan_results", nb::str(kScanResultHint)},
                               {"feedback_details", nb::str("str")}, {"return", nb::str(kTwoStageResultHint)}}),
                    "`query` again, with the user's feedback on the documentation written last time.");
    });
}
