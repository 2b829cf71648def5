// quor_lumbrel.agent.implementations.code_assessment_agents.code_looping_agents:
// the code-assessment agent. It walks a script batch by batch, carrying its
// report forward, so no model call sees more than one batch of code.
#include "quor_lumbrel/agent/agent_common.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use; a test replaces one by
// setting the module attribute of its name.
struct State {
    ql::Ref asyncio{"asyncio", "asyncio"};
    ql::Ref code_report_output{"code_report_output", "quor_lumbrel.agent.implementations.code_assessment_agents.code_report_output"};
    ql::Ref futures{"futures", "concurrent.futures"};
    ql::Ref pydantic_ai{"pydantic_ai", "pydantic_ai"};
    ql::Ref utils{"utils", "quor_lumbrel.agent.implementations.code_assessment_agents.utils"};
    // Names the base class on this very module. It is looked up when a vendor agent is
    // constructed, by which time the initialisation below has set it.
    ql::Ref AbstractBaseCodeLoopingAgent{"AbstractBaseCodeLoopingAgent"};
};
ql::ModuleState<State> S("quor_lumbrel.agent.implementations.code_assessment_agents.code_looping_agents");
}  // namespace


namespace {
namespace nb = nanobind;
using quor::agents::imp;
using quor::agents::Param;

constexpr const char *kMod = "quor_lumbrel.agent.implementations.code_assessment_agents.code_looping_agents";
// Starts the labelled lines of the batch prompt.
constexpr const char *kIndent = "            ";  // twelve blanks


// Creates the single agent that query and query_async use for all batches. The report type is
// fetched here, at construction, not when the module loads.
void base_init(nb::handle self, nb::object model, nb::object custom_system_prompt, nb::object max_query_retries) {
    // Only None falls back to the class attribute; an empty string is kept as the prompt. Reading
    // it through self lets a subclass supply its own `_system_prompt` without touching the
    // constructor.
    nb::object prompt = custom_system_prompt.is_none() ? nb::getattr(self, "_system_prompt") : custom_system_prompt;
    nb::object output_type =
        S.code_report_output().attr("CodeReportOutput");
    nb::setattr(self, "agent",
                S.pydantic_ai().attr("Agent")(model, nb::arg("system_prompt") = prompt, nb::arg("output_type") = output_type,
                                                 nb::arg("retries") = max_query_retries));
    nb::setattr(self, "max_query_retries", max_query_retries);
}

// One batch of the walk: its text, first and last line.
struct Batch {
    nb::object code;
    nb::object first, last;
};

// Cuts the whole script before the first model call, so an error in the cutting costs no request.
std::vector<Batch> batches_of(nb::handle code, nb::handle batch_size) {
    nb::object cut = S.utils().attr("batch_code")(
        nb::arg("code") = code, nb::arg("batch_size") = batch_size);
    nb::object texts = cut[0], firsts = cut[1];
    // batch_code starts its list of line numbers with 1 and adds one at each cut, so it can be one
    // longer than the texts. The script `a`, `b` with batch size 1 gives two texts but the numbers
    // 1, 2 and 3; the smaller count drops the 3, which lies past the end.
    const size_t count = std::min(nb::len(texts), nb::len(firsts));
    std::vector<Batch> out;
    for (size_t i = 0; i < count; ++i) {
        nb::object text = texts[i], first = firsts[i];
        // A batch's text does not include the line break it was cut at, so 50 lines hold 49 breaks
        // and 51 + 49 gives 100 as the last line.
        nb::object lines = text.attr("count")("\n");
        out.push_back(Batch{text, first, first + lines});
    }
    return out;
}

// Both ends count as inside, matching the inclusive line numbers of Batch.
bool within(nb::handle value, nb::handle low, nb::handle high) {
    return ql::compare(low, value, Py_LE) && ql::compare(value, high, Py_LE);
}

// The prompt carries everything the model gets to know about earlier batches. `current` is the
// previous run's result object as a whole, not its `output`, and None for the first batch.
nb::object batch_prompt(nb::handle current, const Batch &b, nb::handle scan_results) {
    nb::list metadata;
    for (nb::handle state : scan_results.attr("values"))
        if (within(state.attr("line_no"), b.first, b.last)) metadata.append(state.attr("metadata_json")());
    std::string k = kIndent;
    std::string p = "\n" + k + "Current Report: " + ql::text(current) + "\n\n" + k + "Batch Line Numbers: " +
                    ql::text(b.first) + " to " + ql::text(b.last) + "\n\n" + k + "Code Snippet:\n" + k;
    // Only the first line of the snippet gets the twelve blanks in front; the lines after it keep
    // the indentation they have in the script.
    return nb::str(p.c_str()) + ql::to_str(b.code) +
           nb::str(("\n\n" + k + "Scan Results Metadata:\n" + k).c_str()) + ql::to_str(metadata) +
           nb::str(("\n" + k).c_str());
}

// Taken by value so that the coroutine's frame owns the arguments while it is suspended.
ql::Coro query_async(nb::object self, nb::object code, nb::object scan_results, nb::object batch_size) {
    nb::object agent = self.attr("agent");
    nb::object current = nb::none();
    // The batches run strictly one after another, since each prompt needs the result of the run
    // before it; they cannot be gathered as tasks. The list lives in the coroutine frame for the
    // whole loop, so `b` stays valid across each await. An error in one batch ends the walk, and
    // the reports so far are not returned.
    for (const Batch &b : batches_of(code, batch_size))
        current = co_await ql::await(agent.attr("run")(batch_prompt(current, b, scan_results)));
    co_return current;
}

nb::object query(nb::object self, nb::object code, nb::object scan_results, nb::object batch_size) {
    nb::object asyncio = S.asyncio.get();
    if (!asyncio.attr("_get_running_loop")().is_none()) {
        // Called on a thread whose event loop is running (the daemon's): a
        // synchronous run there would try to drive that loop. The walk runs on
        // a worker thread with a loop of its own, and this caller waits for it.
        nb::object work = nb::cpp_function([self, code, scan_results, batch_size]() {
            // The coroutine is created inside the worker, on the thread whose loop runs it.
            // asyncio.run makes that loop and closes it afterwards. The lambda holds its own
            // references to the arguments.
            return S.asyncio().attr("run")(ql::to_python(query_async(self, code, scan_results, batch_size)));
        });
        nb::object pool = S.futures().attr("ThreadPoolExecutor")(nb::arg("max_workers") = 1);
        nb::object future = pool.attr("submit")(work);
        // Refuses further jobs but lets the submitted one finish, so the worker thread ends by
        // itself. Doing it before the wait means that no cleanup is needed if the result turns out
        // to be an error.
        pool.attr("shutdown")(nb::arg("wait") = false);
        // Blocks until the walk is done and raises here whatever it raised. Since the caller's
        // thread is the one running the event loop, that loop handles nothing else in the
        // meantime.
        return future.attr("result")();
    }
    nb::object agent = self.attr("agent");
    nb::object current = nb::none();
    // The same walk as query_async, with run_sync in place of the await. A change to the order or
    // content of the steps has to be made in both loops, or the result would depend on whether a
    // loop was running.
    for (const Batch &b : batches_of(code, batch_size))
        current = agent.attr("run_sync")(batch_prompt(current, b, scan_results));
    return current;
}

// Constructor of one vendor class: the vendor's provider and model, then the base.
// The vendor's classes are imported at each build, as a function-level import
// would: a vendor module that cannot be loaded fails that build only.
auto vendor_init(const char *models, const char *model_cls, const char *providers, const char *provider_cls) {
    // The capture copies the pointers, not the characters, so the names must outlive the class.
    // The calls at the end of this module pass string literals, which do.
    return [=](nb::handle self, nb::object api_key, nb::object model_name, nb::object custom_system_prompt,
               nb::object max_query_retries) {
        nb::object provider = imp(providers).attr(provider_cls)(nb::arg("api_key") = api_key);
        nb::object model = imp(models).attr(model_cls)(nb::arg("model_name") = model_name, nb::arg("provider") = provider);
        // Calls the base constructor as a plain function with self in front, looked up anew for
        // each construction, so a replaced base class is honoured.
        S.AbstractBaseCodeLoopingAgent().attr("__init__")(self, nb::arg("model") = model, nb::arg("custom_system_prompt") = custom_system_prompt,
                                      nb::arg("max_query_retries") = max_query_retries);
    };
}

nb::object vendor_class(nb::module_ &m, nb::handle base, const char *name, const char *maker, const char *default_model, const char *models,
                        const char *model_cls, const char *providers, const char *provider_cls) {
    const auto K = ql::Kind::PositionalOrKeyword;
    // This list describes the signature that Python callers see, while the nb::arg entries below
    // do the actual binding. Names and defaults appear in both and must be changed together.
    // api_key has an empty object as its default, which marks it as required, yet it may be None.
    std::vector<Param> params = {Param{"self"}, Param{"api_key", K, nb::object(), nb::str("str | None")},
                                 Param{"model_name", K, nb::str(default_model), nb::str("str")},
                                 Param{"custom_system_prompt", K, nb::none(), nb::str("str | None")},
                                 Param{"max_query_retries", K, nb::int_(1), ql::builtin("int")}};
    const std::string doc = std::string("The code assessment agent on ") + maker + "'s models (default \"" + default_model + "\").";
    return ql::Class(name, m)
        .bases({base})
        .doc(doc.c_str())
        .function_member("__init__",
                         quor::agents::native("__init__", std::string(name) + ".__init__", kMod,
                                    vendor_init(models, model_cls, providers, provider_cls), params, nb::arg("self"),
                                    nb::arg("api_key").none(), nb::arg("model_name").none() = nb::str(default_model),
                                    nb::arg("custom_system_prompt").none() = nb::none(),
                                    nb::arg("max_query_retries").none() = 1),
                         0)
        .build();
}

}  // namespace

QL_MODULE("quor_lumbrel.agent.implementations.code_assessment_agents.code_looping_agents", m) {
    nb::object typing = imp("typing");
    // Read once, when the module loads, and stored on the class. Later changes in the prompt store
    // do not reach agents built afterwards.
    nb::object system_prompt = imp("quor_lumbrel.agent.prompts.prompt_store").attr("get_prompt")("assessment_system_prompt");
    // A script and its scan, read in batches of lines; the last batch's run result (None for no lines).
    const ql::hints query_hints(
        {{"code", nb::str("str")},
         {"scan_results", nb::str("quor_lumbrel.engine.interfaces.scanner.scan_results.AbstractCodeScannerResult")},
         {"batch_size", nb::str("int")},
         {"return", nb::str("pydantic_ai.agent.AgentRunResult[quor_lumbrel.agent.implementations.code_assessment_agents."
                            "code_report_output.CodeReportOutput] | None")}});
    nb::object base =
        ql::Class("AbstractBaseCodeLoopingAgent", m)
            .metaclass(imp("abc").attr("ABCMeta"))
            .doc("The code assessment agent: it reads a script in batches of lines, with the scan's metadata of the "
                 "states made in each batch, and refines one `CodeReportOutput` from batch to batch.")
            .annotation("_system_prompt", typing.attr("ClassVar")[ql::builtin("str")])
            .attr("_system_prompt", system_prompt)
            .method("__init__", &base_init, nb::arg("self"), nb::arg("model").none(), nb::arg("custom_system_prompt").none() = nb::none(),
                    nb::arg("max_query_retries") = 1,
                    ql::hints({{"model", nb::str("pydantic_ai.models.Model")}, {"custom_system_prompt", nb::str("str | None")},
                               {"max_query_retries", ql::builtin("int")}}))
            .method("query", &query, nb::arg("self"), nb::arg("code").none(), nb::arg("scan_results").none(),
                    nb::arg("batch_size").none() = 50, query_hints,
                    "Assess `code` in batches of `batch_size` lines, each run given the report so far.\n\n"
                    "Inside a running event loop the runs go to a worker thread with a loop of its own.\n\n"
                    "Returns\n-------\nthe last batch's run result (its `output` the `CodeReportOutput`), or None "
                    "for code without lines.")
            .function_member("query_async",
                             ql::coroutine_function("query_async", "AbstractBaseCodeLoopingAgent.query_async", kMod,
                                                    [](nb::object s, nb::object c, nb::object r, nb::object b) {
                                                        // Turns the C++ coroutine into an awaitable that
                                                        // Python code can await or hand to asyncio.
                                                        return ql::to_python(query_async(s, c, r, b));
                                                    },
                                                    nb::arg("self"), nb::arg("code"), nb::arg("scan_results").none(),
                                                    nb::arg("batch_size") = 50, query_hints, "`query` as a coroutine."),
                             0)
            .build();
    m.attr("AbstractBaseCodeLoopingAgent") = base;
    // The vendor modules are given as strings and not imported here, so this module loads even
    // where a vendor's package is not installed.
    m.attr("GoogleCodeLoopingAgent") = vendor_class(m, base, "GoogleCodeLoopingAgent", "Google", "gemini-2.5-pro", "pydantic_ai.models.google",
                                                    "GoogleModel", "pydantic_ai.providers.google", "GoogleProvider");
    m.attr("OpenAICodeLoopingAgent") = vendor_class(m, base, "OpenAICodeLoopingAgent", "OpenAI", "gpt-4o", "pydantic_ai.models.openai",
                                                    "OpenAIChatModel", "pydantic_ai.providers.openai", "OpenAIProvider");
    m.attr("AnthropicCodeLoopingAgent") =
        vendor_class(m, base, "AnthropicCodeLoopingAgent", "Anthropic", "claude-sonnet-4-5", "pydantic_ai.models.anthropic", "AnthropicModel",
                     "pydantic_ai.providers.anthropic", "AnthropicProvider");
}
