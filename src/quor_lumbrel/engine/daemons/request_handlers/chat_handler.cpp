// quor_lumbrel.engine.daemons.request_handlers.chat_handler: the daemon's
// `llm_chat` action. One request is one turn of a conversation about one
// file: a notice, a menu, a ready-made operation (code assessment,
// documentation, the scan-test-RCA-fix run) or a free-chat turn of the chat
// agent, whose tools are the same operations.
//
// Collaborators (publish_json, get_file_source, the scanner, the test and fix
// runs, the agent providers) are module attributes looked up at call time, so
// that they can be replaced the way Python globals can.
#include "ql/checked.h"
#include "ql/args.h"
#include "quor_lumbrel/engine/daemons/common.h"
#include "ql/state.h"
#include "quor_lumbrel/engine/entities/results/rca_frames.h"

namespace {
// What this module calls outside itself, resolved on first use; a test replaces one by
// setting the module attribute of its name.
struct State {
    ql::Ref CodeAssessmentProvider{"CodeAssessmentProvider"};
    ql::Ref CodeReportOutput{"CodeReportOutput"};
    ql::Ref DebuggerCodeScanner{"DebuggerCodeScanner"};
    ql::Ref DocType{"DocType"};
    ql::Ref DocumentationDeps{"DocumentationDeps"};
    ql::Ref ENV_TO_NAMES{"ENV_TO_NAMES"};
    ql::Ref PydanticDocumentationAgentProvider{"PydanticDocumentationAgentProvider"};
    ql::Ref _handle_run_llm_chat{"_handle_run_llm_chat"};
    ql::Ref _model_config{"_model_config"};
    ql::Ref apply_reconciled_fixes{"apply_reconciled_fixes"};
    ql::Ref assess_quality{"assess_quality"};
    ql::Ref base_agent{"base_agent"};
    ql::Ref collections{"collections", "collections"};
    ql::Ref contextvars{"contextvars", "contextvars"};
    ql::Ref env{"env"};
    ql::Ref futures{"futures", "concurrent.futures"};
    ql::Ref generate_documentation{"generate_documentation"};
    ql::Ref get_file_source{"get_file_source"};
    ql::Ref get_or_create_dotenv{"get_or_create_dotenv"};
    ql::Ref history{"history"};
    ql::Ref load_dotenv{"load_dotenv"};
    ql::Ref messages{"messages", "pydantic_ai.messages"};
    ql::Ref os{"os", "os"};
    ql::Ref path{"path", "os.path"};
    ql::Ref pathlib{"pathlib", "pathlib"};
    ql::Ref publish_json{"publish_json"};
    ql::Ref pydantic_ai_models_google{"pydantic_ai_models_google", "pydantic_ai.models.google"};
    ql::Ref pydantic_ai_providers_google{"pydantic_ai_providers_google", "pydantic_ai.providers.google"};
    ql::Ref run_agent_code_fix{"run_agent_code_fix"};
    ql::Ref run_agent_code_fix_reconciliations{"run_agent_code_fix_reconciliations"};
    ql::Ref run_dsa_plus{"run_dsa_plus"};
    ql::Ref run_rca_on_test_results{"run_rca_on_test_results"};
    ql::Ref run_tests{"run_tests"};
    ql::Ref summarize_code_fixes{"summarize_code_fixes"};
    ql::Ref summarize_pipeline_tests{"summarize_pipeline_tests"};
    ql::Ref summarize_rca_analysis{"summarize_rca_analysis"};
    ql::Ref summarize_reconciled_code_fixes{"summarize_reconciled_code_fixes"};
    ql::Ref sys{"sys", "sys"};
    ql::Ref uuid{"uuid", "uuid"};
};
ql::ModuleState<State> S("quor_lumbrel.engine.daemons.request_handlers.chat_handler");
}  // namespace


namespace {
namespace nb = nanobind;
using namespace quor::daemons;

constexpr const char *kMod = "quor_lumbrel.engine.daemons.request_handlers.chat_handler";

nb::str pystr(const std::string &s) { return nb::str(s.c_str(), s.size()); }

// A free-chat turn sends the file's conversation so far; beyond this many
// exchanges the oldest ones are dropped, so a long conversation cannot grow
// past the model's context and leave that file's chat failing for good.
const Py_ssize_t kMaxExchanges = 50;

// ------------------------------------------------------------ model configuration

nb::object get_model_name(nb::object self) {
    bool updated = false;
    nb::object os = S.os.get();
    if (self.attr("dotenv_path").is_none()) {
        nb::setattr(self, "dotenv_path", S.get_or_create_dotenv()());
        updated = true;
    }
    nb::object st;
    try {
        st = os.attr("stat")(self.attr("dotenv_path"));
    } catch (nb::python_error &e) {
        // A .env deleted while the daemon runs is made again (empty) instead of
        // failing every later chat request until a restart.
        if (!e.matches(PyExc_FileNotFoundError)) throw;
        nb::setattr(self, "dotenv_path", S.get_or_create_dotenv()());
        st = os.attr("stat")(self.attr("dotenv_path"));
    }
    nb::object mtime = st.attr("st_mtime");
    if (ql::compare(mtime, self.attr("dotenv_updated"), Py_GT)) {
        nb::setattr(self, "dotenv_updated", mtime);
        updated = true;
    }
    if (!updated) return self.attr("model_name");
    S.load_dotenv()(self.attr("dotenv_path"), nb::arg("override") = true);
    nb::setattr(self, "model_name", nb::none());
    nb::object environ = os.attr("environ");
    nb::dict names = ql::checked<nb::dict>(S.ENV_TO_NAMES.get(), "ENV_TO_NAMES");
    for (auto [key, name] : names)
        if (ql::contains(environ, key)) {
            nb::setattr(self, "model_name", name);
            break;
        }
    return self.attr("model_name");
}

// The model of a free-chat run. The agent library knows no "google-gla"
// prefix and would not read AGENT_API_KEY: a Google name becomes the library's
// Google model, given the key that chose it.
nb::object chat_model(nb::handle model_name) {
    const std::string prefix = "google-gla:";
    std::string name = ql::text(model_name);
    if (name.rfind(prefix, 0) != 0) return nb::borrow(model_name);
    nb::object environ = S.os().attr("environ");
    nb::object key = nb::none();
    for (const char *var : {"AGENT_API_KEY", "GOOGLE_API_KEY"})
        if (ql::contains(environ, var)) {
            key = environ[var];
            break;
        }
    nb::object provider = S.pydantic_ai_providers_google().attr("GoogleProvider")(nb::arg("api_key") = key);
    return S.pydantic_ai_models_google().attr("GoogleModel")(pystr(name.substr(prefix.size())), nb::arg("provider") = provider);
}

// ------------------------------------------------------------ reports

nb::object render(const char *tmpl, nb::dict values) {
    return S.env().attr("from_string")(tmpl).attr("render")(**values);
}

const char *kTestsTemplate = R"(
## Debug Pipeline Test Summary

{{num_tests_run}} tests have been run on this pipeline,
we identified **{{num_failed_tests}}** that have failed.

{% for state, tests in failed_tests_dict.items() %}
### Line {{state.line_no}}: `{{ state.node.as_string() if state.node else "Unknown" }}`

{% for test in tests %}
- **{{ test.test.name or "Unknown" }}**: {{ test.test.description or "Unknown" }}
{% endfor %}
{% endfor %}
)";

const char *kRcaTemplate = R"(
## Debug Pipeline Failed Tests RCA Summary

{% for section in summary %}
### Failed tests at line {{ section.line_no }}: `{{ section.node_str }}`

{% for issue in section.issues %}
{{ issue }}
{% endfor %}
{% endfor %}
)";

const char *kFixesTemplate = R"(
## LLM Fixes for Failed Tests

{% for state, state_fixes in code_fixes_indexed_by_origin.items() %}
### Fix for failed test(s) originating at line {{ state.line_no }} for variable {{ state.names }}

{% for sub_state, fix in state_fixes %}
#### Fix for test '{{ fix.originating_test.name }}' at line {{ sub_state.line_no }}

**Original code:**

```python
{{ sub_state.node.as_string() if sub_state.node else "Unknown" }}
```

**Fixed code:**

```python
{{ fix.code_fix }}
```

**Explanation:**

{{ fix.code_fix_description }}

{% endfor %}
{% endfor %}
)";

const char *kReconciledTemplate = R"(
## Reconciled LLM Fixes for Failed Tests

{% for state, reconciled_code_fix in reconciled_fixes_by_state.items() %}
### Reconciled fix for failed test(s) with root cause at line {{ state.line_no }} for variable {{ state.names }}

**Original code:**

```python
{{ state.node.as_string() if state.node else "Unknown" }}
```

**Reconciled code:**

```python
{{ reconciled_code_fix.code_fix }}
```

**Code Explanation:**

{{reconciled_code_fix.code_fix_description}}

**Reconciliation Explanation:**

{{ reconciled_code_fix.reconciliation_description }}

{% endfor %}
)";

[[noreturn]] void raise_value(const std::string &message) {
    PyErr_SetString(PyExc_ValueError, message.c_str());
    throw nb::python_error();
}

// `a, b = value` with the interpreter's wording when the count is wrong.
std::vector<nb::object> unpack(nb::handle value, size_t n) {
    nb::list items = ql::to_list(value);
    size_t got = nb::len(items);
    if (got < n) raise_value("not enough values to unpack (expected " + std::to_string(n) + ", got " + std::to_string(got) + ")");
    if (got > n) raise_value("too many values to unpack (expected " + std::to_string(n) + ", got " + std::to_string(got) + ")");
    std::vector<nb::object> out;
    for (nb::handle h : items) out.push_back(nb::borrow(h));
    return out;
}

nb::object summarize_pipeline_tests(nb::object test_run_dict) {
    std::vector<std::pair<nb::object, nb::list>> failed;
    Py_ssize_t run = 0, failures = 0;
    for (nb::handle kv : test_run_dict.attr("items")()) {
        auto [state, results] = std::pair{nb::borrow(kv[nb::int_(0)]), nb::borrow(kv[nb::int_(1)])};
        nb::list kept;
        for (nb::handle r : results) {
            ++run;
            if (ql::to_long(r.attr("number_of_issues")()) > 0) kept.append(r);
        }
        failures += Py_ssize_t(nb::len(kept));
        if (nb::len(kept)) failed.emplace_back(state, kept);
    }
    std::stable_sort(failed.begin(), failed.end(), [](auto &a, auto &b) {
        return ql::compare(a.first.attr("line_no"), b.first.attr("line_no"), Py_LT);
    });
    nb::dict by_state;
    for (auto &[state, kept] : failed) by_state[state] = kept;
    nb::dict v;
    v["num_tests_run"] = nb::int_(run);
    v["num_failed_tests"] = nb::int_(failures);
    v["failed_tests_dict"] = by_state;
    return render(kTestsTemplate, v);
}

nb::object node_source(nb::handle state) {
    nb::object node = state.attr("node");
    return node.is_none() ? nb::str("Unknown") : node.attr("as_string")();
}

nb::object summarize_rca_analysis(nb::object scan_results, nb::object rca_issue_dict_by_state) {
    nb::list summary;
    for (nb::handle kv : rca_issue_dict_by_state.attr("items")()) {
        nb::object state = kv[nb::int_(0)];
        auto pair = unpack(kv[nb::int_(1)], 2);
        nb::dict section;
        section["line_no"] = state.attr("line_no");
        section["node_str"] = node_source(state);
        nb::list issues;
        for (nb::handle triple : pair[1].attr("get_terminal_node_context")()) {
            auto t = unpack(triple, 3);
            // A terminal context without a dataset reference names no data
            // state to report on; it is left out like an unknown one. The frame
            // reported is the one the walk moved to reach the context.
            nb::object dataset = quor::rca_frames::traced_frame(t[0]);
            if (dataset.is_none()) continue;
            nb::object oid = dataset.attr("object_id");
            if (oid.is_none()) continue;
            nb::object found = scan_results.attr("get_state_by_object_id")(oid);
            if (found.is_none() || found.attr("node").is_none()) continue;
            issues.append(pystr("Dataset with variable names `" + ql::text(found.attr("names")) + "` at line " +
                            ql::text(found.attr("line_no")) + " has identified variables `" + ql::text(t[2]) +
                            "` with issues causing `" + ql::text(t[1].attr("test_name")) + "`"));
        }
        section["issues"] = issues;
        summary.append(section);
    }
    nb::dict v;
    v["summary"] = summary;
    return render(kRcaTemplate, v);
}

nb::object summarize_code_fixes(nb::object scan_results, nb::object code_fixes_with_state) {
    nb::object by_origin = S.collections().attr("defaultdict")(ql::builtin("list"));
    for (nb::handle kv : code_fixes_with_state.attr("items")()) {
        nb::object state = scan_results.attr("get_state_by_object_id")(nb::arg("object_id") = kv[nb::int_(0)]);
        if (state.is_none()) continue;
        for (nb::handle fix : kv[nb::int_(1)])
            by_origin[fix.attr("originating_state")].attr("append")(nb::make_tuple(state, fix));
    }
    nb::dict v;
    v["code_fixes_indexed_by_origin"] = by_origin;
    return render(kFixesTemplate, v);
}

nb::object summarize_reconciled_code_fixes(nb::object scan_results, nb::object reconciled_fixes) {
    nb::dict by_state;
    for (nb::handle kv : reconciled_fixes.attr("items")()) {
        nb::object state = scan_results.attr("get_state_by_object_id")(nb::arg("object_id") = kv[nb::int_(0)]);
        if (!state.is_none()) by_state[state] = kv[nb::int_(1)];
    }
    nb::dict v;
    v["reconciled_fixes_by_state"] = by_state;
    return render(kReconciledTemplate, v);
}

// ------------------------------------------------------------ assessment and documentation

ql::Coro assess_quality(nb::object deps) {
    nb::object scan = deps["scan_results"];
    if (scan.is_none()) co_return nb::str("Scan file first!");
    nb::object agent = S.CodeAssessmentProvider().attr("get_instance")();
    if (agent.is_none()) co_return nb::str("Failed to init code assessment agent");
    nb::object code = S.get_file_source()(deps["filename"]);
    nb::object result = co_await ql::await(agent.attr("query_async")(code, scan));
    if (result.is_none() || !ql::truth(result)) co_return nb::str("Agent looked at file but produced no response");
    nb::object fields = S.CodeReportOutput().attr("model_fields");
    std::string body;
    for (nb::handle kv : result.attr("output")) {
        std::string heading = ql::text(fields[kv[nb::int_(0)]].attr("description"));
        body += "## " + heading + "\n\n" + ql::text(kv[nb::int_(1)]) + "\n\n";
    }
    co_return pystr("# Code quality Report\n\n" + body);
}

ql::Coro generate_documentation(nb::object deps) {
    nb::object agent = S.PydanticDocumentationAgentProvider().attr("get_instance")();
    if (agent.is_none()) co_return nb::str("Failed to init documentation agent");
    nb::object scan = deps["scan_results"];
    if (scan.is_none()) co_return nb::str("You need to scan the file first!");
    nb::object doc_type = deps["doc_type"];
    if (doc_type.is_none()) co_return nb::str("Please specify documentation type: technical or business");
    nb::object doc_deps = S.DocumentationDeps()(nb::arg("code") = S.get_file_source()(deps["filename"]),
                                                 nb::arg("scan_results") = scan);
    bool technical = ql::compare(doc_type, S.DocType().attr("TECHNICAL"), Py_EQ);
    nb::object out = co_await ql::await(
        agent.attr(technical ? "technical_query_tool" : "business_query_tool")(nb::arg("deps") = doc_deps));
    co_return out.attr("documentation");
}

ql::Coro assess_quality_tool(nb::object ctx) {
    co_return co_await ql::await(S.assess_quality()(ctx.attr("deps")));
}

ql::Coro generate_code_documentation_tool(nb::object ctx) {
    co_return co_await ql::await(S.generate_documentation()(ctx.attr("deps")));
}

nb::object get_source_code(nb::object ctx) { return S.get_file_source()(ctx.attr("deps")["filename"]); }

// ------------------------------------------------------------ test-and-fix run

// The folder of the user's file as working directory and first search-path
// entry for the run. Leaving takes out exactly the entry it put in (wherever
// the run's own imports moved it) and restores the previous directory.
struct UserFolder {
    nb::object folder, previous, sys_path;
    explicit UserFolder(nb::handle dir) {
        nb::object os = S.os.get();
        previous = os.attr("getcwd")();
        // Absolute, so that the entry still names the folder once it is the working directory.
        folder = ql::to_str(os.attr("path").attr("abspath")(dir));
        os.attr("chdir")(folder);
        sys_path = S.sys().attr("path");
        sys_path.attr("insert")(0, folder);
    }
    void leave() {
        // sys.path may have been rebound meanwhile: only a list is searched
        Py_ssize_t n = PyList_Check(sys_path.ptr()) ? PyList_GET_SIZE(sys_path.ptr()) : 0;
        for (Py_ssize_t i = 0; i < n && i < PyList_GET_SIZE(sys_path.ptr()); ++i)
            if (PyList_GET_ITEM(sys_path.ptr(), i) == folder.ptr()) {  // ql: checked
                PySequence_DelItem(sys_path.ptr(), i);
                break;
            }
        S.os().attr("chdir")(previous);
    }
};

ql::Coro dsa_steps(nb::object script_path, nb::object source, nb::object log) {
    nb::object scanner = S.DebuggerCodeScanner()();
    log(nb::str("## Scanning code..."));
    nb::dict globals;
    globals["__file__"] = script_path;
    nb::object scan = scanner.attr("scan_code")(nb::arg("code_str") = source, nb::arg("scan_globals") = globals);
    log(nb::str("Scan complete!"));
    log(nb::str("## Running tests..."));
    nb::object tests = S.run_tests()(nb::arg("scan_results") = scan);
    log(nb::str("Tests complete!"));
    if (ql::truth(tests)) log(S.summarize_pipeline_tests()(tests));
    log(nb::str("## Performing root cause analysis..."));
    nb::object rca = S.run_rca_on_test_results()(nb::arg("scan_results") = scan, nb::arg("test_results_dict") = tests);
    log(nb::str("RCA complete!"));
    if (ql::truth(rca)) log(S.summarize_rca_analysis()(scan, rca));
    log(nb::str("## Generating code fixes..."));
    nb::dict issues;
    for (nb::handle kv : rca.attr("items")()) {
        auto pair = unpack(kv[nb::int_(1)], 2);
        issues[pair[0]] = nb::make_tuple(kv[nb::int_(0)], pair[1]);
    }
    nb::object fixes = co_await ql::await(S.run_agent_code_fix()(nb::arg("scan_results") = scan,
                                                                   nb::arg("source_code") = source,
                                                                   nb::arg("issues") = issues));
    log(nb::str("Code fixes generated!"));
    if (ql::truth(fixes)) log(S.summarize_code_fixes()(scan, fixes));
    log(nb::str("## Reconciling fixes..."));
    nb::object reconciled = co_await ql::await(S.run_agent_code_fix_reconciliations()(
        nb::arg("source_code") = source, nb::arg("scan_results") = scan, nb::arg("code_fixes_by_state") = fixes));
    log(nb::str("Reconciliation complete!"));
    if (!ql::truth(reconciled)) co_return nb::none();
    log(S.summarize_reconciled_code_fixes()(scan, reconciled));
    log(nb::str("## Applying reconciled code fixes..."));
    nb::object fixed = S.apply_reconciled_fixes()(nb::arg("src_code") = source, nb::arg("scan_results") = scan,
                                                   nb::arg("reconciled_code_fixes") = reconciled);
    log(nb::str("Fixes applied!"));
    if (!ql::truth(fixed)) co_return nb::none();
    log(pystr("## Code Comparison\n### Original Code\n\n```python\n" + ql::text(source) + "\n```\n\n### Fixed Code\n\n```python\n" +
          ql::text(fixed) + "\n```\n"));
    co_return nb::none();
}

ql::Coro run_dsa_plus(nb::object deps, nb::object log) {
    nb::object filename = deps["filename"];
    nb::object source = S.get_file_source()(filename);
    nb::object path = S.pathlib().attr("Path")(filename);
    // The script's `__file__` is its absolute path, taken before the folder
    // changes: a relative name would point elsewhere afterwards.
    nb::object script_path = S.path().attr("abspath")(filename);
    log(nb::str("# RIR+ Analysis Report"));
    UserFolder folder(path.attr("parent"));
    try {
        co_await ql::await(ql::to_python(dsa_steps(script_path, source, log)));
    } catch (...) {
        folder.leave();
        throw;
    }
    folder.leave();
    co_return nb::none();
}

ql::Coro dsa_plus(nb::object ctx) {
    nb::list output;
    nb::object log = nb::cpp_function([output](nb::object msg) { output.attr("append")(msg); }, nb::arg("msg"));
    co_await ql::await(S.run_dsa_plus()(ctx.attr("deps"), nb::arg("log") = log));
    co_return nb::str("\n\n").attr("join")(output);
}

// ------------------------------------------------------------ the turn

// The agent library's synchronous run drives its own event loop, which cannot
// run inside the daemon's. It runs on one persistent worker thread (its loop
// and the vendor clients cached on it survive between turns) while the
// daemon's thread waits; the caller's context variables go with it.
nb::object run_sync_on_worker(nb::object fn, nb::tuple args, nb::dict kwargs) {
    // Held for the life of the process (never released after the interpreter's end).
    static PyObject *worker = nullptr;
    if (!worker)
        worker = S.futures()
                     .attr("ThreadPoolExecutor")(nb::arg("max_workers") = 1, nb::arg("thread_name_prefix") = "quor-chat")
                     .release()
                     .ptr();
    nb::handle executor(worker);
    nb::object ctx = S.contextvars().attr("copy_context")();
    nb::list call;
    call.append(ctx.attr("run"));
    call.append(fn);
    for (nb::handle a : args) call.append(a);
    nb::object future = executor.attr("submit")(*nb::tuple(call), **kwargs);
    return future.attr("result")();
}

// Drops the oldest exchanges beyond the limit; an exchange starts with a
// request that carries the user's prompt.
void trim_history(nb::list hist) {
    nb::object Request = S.messages().attr("ModelRequest");
    nb::object Prompt = S.messages().attr("UserPromptPart");
    std::vector<Py_ssize_t> starts;
    for (Py_ssize_t i = 0; i < Py_ssize_t(nb::len(hist)); ++i) {
        nb::object msg = hist[i];
        if (!nb::isinstance(msg, Request)) continue;
        for (nb::handle part : msg.attr("parts"))
            if (nb::isinstance(part, Prompt)) {
                starts.push_back(i);
                break;
            }
    }
    if (Py_ssize_t(starts.size()) <= kMaxExchanges) return;
    Py_ssize_t cut = starts[starts.size() - size_t(kMaxExchanges)];
    hist.attr("__delitem__")(nb::slice(nb::none(), nb::int_(cut), nb::none()));
}

nb::list menu_options() {
    static const std::pair<const char *, const char *> items[] = {{"dsa_plus", "Test and fix my pipeline"},
                                                                  {"generate_documentation", "Document my code"},
                                                                  {"assess_quality", "Assess my code"},
                                                                  {"general_chat", "Something else..."}};
    nb::list l;
    for (auto [id, text] : items) l.append(make_dict({{"id", nb::str(id)}, {"text", nb::str(text)}}));
    return l;
}

nb::list doc_options() {
    nb::list l;
    l.append(make_dict({{"id", nb::str("generate_documentation:technical")},
                        {"text", nb::str("Generate technical documentation for this code")}}));
    l.append(make_dict({{"id", nb::str("generate_documentation:business")},
                        {"text", nb::str("Generate business documentation for this code")}}));
    return l;
}

nb::object text_field(nb::handle request, const char *key, const char *fallback) {
    nb::object v = request.attr("get")(key);
    return v.is_none() ? nb::str(fallback) : v;
}

ql::Coro chat_turn(nb::object action_json, nb::object scan_results_dict, nb::object publisher_socket) {
    nb::object filename = text_field(action_json, "filename", "???");
    nb::object message = text_field(action_json, "message", "???");
    nb::object option = text_field(action_json, "option", "");
    nb::object scan = scan_results_dict.attr("get")(filename);
    nb::dict deps;
    deps["filename"] = filename;
    deps["scan_results"] = scan;
    deps["doc_type"] = nb::none();
    nb::dict base = make_dict({{"id", ql::to_str(S.uuid().attr("uuid4")())},
                               {"type", nb::str("llm_chat_response")},
                               {"filename", filename}});
    auto respond = [&](nb::dict fields) {
        nb::dict reply;
        for (auto [k, v] : base) reply[k] = v;
        for (auto [k, v] : fields) reply[k] = v;
        S.publish_json()(reply, publisher_socket);
    };
    auto intro = [&](bool welcome) {
        std::string text = welcome ? "Welcome to the Quor Lumbrel Base Chat!\n\nWhat would you like to do?"
                                   : "What would you like to do?";
        respond(make_dict({{"message", pystr(text)}, {"options", menu_options()}}));
    };
    auto exportable = [&](nb::handle text, const char *name) {
        respond(make_dict({{"message", nb::borrow(text)}, {"export", nb::bool_(true)}, {"exportName", nb::str(name)}}));
    };

    if (ql::text(filename) == "???" && PyUnicode_Check(filename.ptr())) {
        respond(make_dict({{"message", nb::str("No file selected. Open a file first to get recommendations.")}}));
        co_return nb::none();
    }
    nb::object model_name = S._model_config().attr("get_model_name")();
    if (model_name.is_none()) {
        respond(make_dict({{"message", nb::str("Failed to start LLM agent: did you set an API key in the settings?")}}));
        co_return nb::none();
    }
    if (PyUnicode_Check(message.ptr()) && ql::text(message) == "???") {
        intro(true);
        co_return nb::none();
    }
    const std::string opt = PyUnicode_Check(option.ptr()) ? ql::text(option) : std::string("\x01");
    if (opt == "generate_documentation") {
        respond(make_dict({{"message", nb::str("## Generate Documentation\n\nWhat are you interested in?")},
                           {"options", doc_options()}}));
        co_return nb::none();
    }
    if (opt == "assess_quality") {
        nb::object text = co_await ql::await(S.assess_quality()(deps));
        exportable(text, "code-quality.md");
        intro(false);
        co_return nb::none();
    }
    if (opt == "generate_documentation:technical" || opt == "generate_documentation:business") {
        bool technical = opt == "generate_documentation:technical";
        nb::dict doc_deps = ql::checked<nb::dict>(deps.attr("copy")(), "copy()");
        doc_deps["doc_type"] = S.DocType().attr(technical ? "TECHNICAL" : "BUSINESS");
        nb::object text = co_await ql::await(S.generate_documentation()(doc_deps));
        exportable(text, technical ? "technical-documentation.md" : "business-documentation.md");
        intro(false);
        co_return nb::none();
    }
    if (opt == "dsa_plus") {
        nb::object log = nb::cpp_function(
            [respond](nb::object msg) {
                respond(make_dict({{"message", pystr(ql::text(msg) + "\n\n")},
                                   {"export", nb::bool_(true)},
                                   {"exportName", nb::str("analyse-code.md")}}));
            },
            nb::arg("msg"));
        co_await ql::await(S.run_dsa_plus()(deps, nb::arg("log") = log));
        intro(false);
        co_return nb::none();
    }
    // Free chat: the agent sees this file's conversation so far.
    nb::list hist = ql::checked<nb::list>(S.history.get()[filename], "history");
    nb::object agent = S.base_agent.get();
    nb::dict kwargs;
    kwargs["model"] = chat_model(model_name);
    kwargs["deps"] = deps;
    kwargs["message_history"] = ql::to_list(hist);
    nb::object result = run_sync_on_worker(agent.attr("run_sync"), nb::make_tuple(message), kwargs);
    hist.attr("extend")(result.attr("new_messages")());
    trim_history(hist);
    nb::object out = result.attr("output").attr("model_dump")();
    respond(ql::checked<nb::dict>(out, "out"));
    co_return nb::none();
}

ql::Coro handle_run_llm_chat(nb::object action_json, nb::object scan_results_dict, nb::object publisher_socket) {
    nb::object exc;
    try {
        co_await ql::await(S._handle_run_llm_chat()(action_json, scan_results_dict, publisher_socket));
    } catch (...) {
        // Any failure of the turn, native ones included, as the Python error it
        // stands for; a cancellation or an exit request goes on.
        exc = ql::current_exception();
        if (!nb::isinstance(exc, PyExc_Exception)) {
            PyErr_SetRaisedException(exc.release().ptr());
            throw nb::python_error();
        }
    }
    if (exc.is_valid()) {
        nb::object filename = get(action_json, "filename");
        if (filename.is_none()) filename = nb::str("unknown");
        nb::object tb = nb::str("\n").attr("join")(traceback_lines(exc));
        S.publish_json()(make_dict({{"type", nb::str("llm_chat_response")},
                                     {"filename", filename},
                                     {"error", own_message(exc)},
                                     {"traceback", tb}}),
                          publisher_socket);
    }
    co_return nb::none();
}

const char *kInstructions =
    "You are acting as a data scientist, assisting a user with their data script\n"
    "and or pipeline with a view to help them complete it or debug issues or check for code quality.\n"
    "\n"
    "Use the \"options\" field in the response to guide the user offering them next actions.\n";

// Collaborators, resolved through these names at call time.
void publish_collaborators(nb::module_ &m) {
    // Collaborators, resolved through these names at call time.
    nb::object utils_mod = imp(kUtils);
    for (const char *n : {"get_or_create_dotenv", "get_file_source", "publish_json", "working_directory"})
        m.attr(n) = utils_mod.attr(n);
    nb::object runner_utils = imp("quor_lumbrel.engine.daemons.runner_utils");
    m.attr("run_tests") = runner_utils.attr("run_tests");
    m.attr("run_rca_on_test_results") = runner_utils.attr("run_rca_on_test_results");
    nb::object fix_runs = imp("quor_lumbrel.agent.agent_utils");
    m.attr("run_agent_code_fix") = fix_runs.attr("run_agent_code_fix");
    m.attr("run_agent_code_fix_reconciliations") = fix_runs.attr("run_agent_code_fix_reconciliations");
    m.attr("SingleCodeFixWithOrigin") = fix_runs.attr("SingleCodeFixWithOrigin");
    m.attr("ReconciledSingleCodeFix") =
        imp("quor_lumbrel.agent.code_reconciliation_base_agent").attr("ReconciledSingleCodeFix");
    m.attr("apply_reconciled_fixes") = fix_runs.attr("apply_reconciled_fixes");
    m.attr("DebuggerCodeScanner") = imp("quor_lumbrel.engine.implementations.scanner").attr("DebuggerCodeScanner");
    m.attr("CodeAssessmentProvider") = imp("quor_lumbrel.agent.providers").attr("CodeAssessmentProvider");
    m.attr("CodeReportOutput") =
        imp("quor_lumbrel.agent.implementations.code_assessment_agents.code_report_output").attr("CodeReportOutput");
    m.attr("PydanticDocumentationAgentProvider") =
        imp("quor_lumbrel.agent.implementations.pydantic_documentation_agents").attr("PydanticDocumentationAgentProvider");
    m.attr("DocumentationDeps") = imp("quor_lumbrel.agent.documentation_base_agent").attr("DocumentationDeps");
    m.attr("load_dotenv") = imp("dotenv").attr("load_dotenv");
    nb::object pai = imp("pydantic_ai");
    m.attr("Agent") = pai.attr("Agent");
    m.attr("RunContext") = pai.attr("RunContext");
}

// ModelConfig: the chat model's name, reloaded when the `.env` file changes.
nb::object add_model_config(nb::module_ &m) {
    nb::object str_t = ql::builtin("str"), float_t = ql::builtin("float");
    nb::object dc = imp("dataclasses");
    nb::object path_t = ql::optional(imp("pathlib").attr("Path"));
    nb::list fields;
    fields.append(nb::make_tuple("dotenv_path", path_t, dc.attr("field")(nb::arg("default") = nb::none())));
    fields.append(nb::make_tuple("dotenv_updated", float_t, dc.attr("field")(nb::arg("default") = 0)));
    fields.append(nb::make_tuple("model_name", ql::optional(str_t), dc.attr("field")(nb::arg("default") = nb::none())));
    nb::dict ns;
    ns["__doc__"] = "Manages model configuration with hot-reloading from .env file";
    nb::object get_name = ql::function("get_model_name", "ModelConfig.get_model_name", kMod, &get_model_name,
                                       nb::arg("self"), "Get the full model name, reloading if the config has changed on disk",
                                       ql::hints({{"return", ql::optional(str_t)}}));
    ns["get_model_name"] = get_name;
    nb::object ModelConfig = ql::make_dataclass("ModelConfig", m, fields, nb::dict(), ns);
    m.attr("ModelConfig") = ModelConfig;
    return ModelConfig;
}

// The structured answer of the chat agent: a message, suggested changes, options.
nb::object add_result_models(nb::module_ &m, nb::handle pydantic) {
    nb::object str_t = ql::builtin("str");
    auto described = [&](const char *d) { return pydantic.attr("Field")(nb::arg("description") = d); };
    auto optional_described = [&](const char *d) {
        return pydantic.attr("Field")(nb::none(), nb::arg("description") = d);
    };
    nb::object BaseModel = pydantic.attr("BaseModel");
    nb::object SuggestedChange = ql::Class("SuggestedChange", m)
                                     .bases({BaseModel})
                                     .doc("A code change the chat agent suggests.")
                                     .field("description", str_t, described("Description of the change"))
                                     .field("old_code", str_t, described("Original line(s) of code. Code only."))
                                     .field("new_code", str_t, described("Proposed replacement code. Code only."))
                                     .build();
    nb::object ChatOption = ql::Class("ChatOption", m)
                                .bases({BaseModel})
                                .doc("A next action the chat offers the user.")
                                .field("id", str_t, described("String field used internally to uniquely id option"))
                                .field("text", str_t, described("Text presented to user as option"))
                                .build();
    nb::object list_t = ql::builtin("list");
    nb::object AgentResult =
        ql::Class("AgentResult", m)
            .bases({BaseModel})
            .doc("The structured answer of the chat agent: a message, suggested changes and options.")
            .field("message", str_t, described("Markdown message shown back to the user"))
            .field("suggested_changes", ql::optional(ql::subscript(list_t, SuggestedChange)),
                   optional_described("Optional list of code changes to the file. These are\n"
                                      "suggestions only and there is currently no mechanism by which we can apply them yet"))
            .field("options", ql::optional(ql::subscript(list_t, ChatOption)),
                   optional_described("Optional list of possible responses for the user to take against your suggestion"))
            .build();
    m.attr("SuggestedChange") = SuggestedChange;
    m.attr("ChatOption") = ChatOption;
    m.attr("AgentResult") = AgentResult;
    return AgentResult;
}

// The markdown summaries of each step of the scan-test-RCA-fix run.
void add_summaries(nb::module_ &m) {
    nb::object str_t = ql::builtin("str");
    ql::def(m, "summarize_pipeline_tests", &summarize_pipeline_tests, nb::arg("test_run_dict"),
            ql::hints({{"test_run_dict", nb::str("dict[State, list[EntityTestResult]]")}, {"return", str_t}}),
            "Returns the markdown summary of the test run: how many tests ran and failed, and the failed ones by "
            "state in line order.");
    ql::def(m, "summarize_rca_analysis", &summarize_rca_analysis, nb::arg("scan_results"),
            nb::arg("rca_issue_dict_by_state"),
            ql::hints({{"scan_results", nb::str("CodeScannerResult")},
                       {"rca_issue_dict_by_state", nb::str("dict[State, tuple[EntityTestResult, RCAResults]]")},
                       {"return", str_t}}),
            "Returns the markdown summary of the root-cause analyses: per state, the data sets and variables "
            "found to cause each failed test.");
    ql::def(m, "summarize_code_fixes", &summarize_code_fixes, nb::arg("scan_results"), nb::arg("code_fixes_with_state"),
            ql::hints({{"scan_results", nb::str("CodeScannerResult")}, {"code_fixes_with_state", nb::str("Fixes")},
                       {"return", str_t}}),
            "Returns the markdown summary of the generated code fixes, grouped by the state they originate from.");
    ql::def(m, "summarize_reconciled_code_fixes", &summarize_reconciled_code_fixes, nb::arg("scan_results"),
            nb::arg("reconciled_fixes"),
            ql::hints({{"scan_results", nb::str("CodeScannerResult")}, {"reconciled_fixes", nb::str("ReconciledFixes")},
                       {"return", str_t}}),
            "Returns the markdown summary of the reconciled code fixes, one per state.");
}

}  // namespace

QL_MODULE("quor_lumbrel.engine.daemons.request_handlers.chat_handler", m) {
    m.attr("__doc__") = "General chat with an agent using quor tools";
    nb::object typing = imp("typing"), pydantic = imp("pydantic");
    nb::object str_t = ql::builtin("str"), int_t = ql::builtin("int");

    publish_collaborators(m);
    nb::object pai = imp("pydantic_ai");

    nb::dict names;
    names["AGENT_API_KEY"] = "google-gla:gemini-2.5-pro";
    names["GOOGLE_API_KEY"] = "google-gla:gemini-2.5-pro";
    names["OPENAI_API_KEY"] = "openai:gpt-4";
    names["ANTHROPIC_API_KEY"] = "anthropic:claude-sonnet-4-5";
    m.attr("ENV_TO_NAMES") = names;

    nb::object ModelConfig = add_model_config(m);

    nb::object AgentResult = add_result_models(m, pydantic);
    nb::object list_t = ql::builtin("list");

    nb::object DocType = ql::make_enum("DocType", m, {{"BUSINESS", nb::int_(0)}, {"TECHNICAL", nb::int_(1)}});
    DocType.attr("__doc__") = "The kind of documentation the chat writes: for business readers or technical ones.";
    m.attr("DocType") = DocType;
    nb::dict deps_fields;
    deps_fields["scan_results"] =
        ql::optional(imp("quor_lumbrel.engine.interfaces.scanner.scan_results").attr("AbstractCodeScannerResult"));
    deps_fields["filename"] = str_t;
    deps_fields["doc_type"] = ql::optional(DocType);
    nb::object AgentDeps = ql::make_typed_dict("AgentDeps", m, deps_fields);
    AgentDeps.attr("__doc__") = "Dependencies used by agent's tools";
    m.attr("AgentDeps") = AgentDeps;

    nb::object dict_t = ql::builtin("dict");
    m.attr("Fixes") = ql::subscript(dict_t, nb::make_tuple(int_t, ql::subscript(list_t, m.attr("SingleCodeFixWithOrigin"))));
    m.attr("ReconciledFixes") = ql::subscript(dict_t, nb::make_tuple(int_t, m.attr("ReconciledSingleCodeFix")));

    m.attr("history") = imp("collections").attr("defaultdict")(list_t);
    m.attr("env") = imp("jinja2").attr("Environment")(nb::arg("trim_blocks") = true, nb::arg("lstrip_blocks") = true);
    m.attr("_model_config") = ModelConfig();

    nb::object tool_ctx = pai.attr("RunContext")[AgentDeps];
    add_summaries(m);

    m.attr("handle_run_llm_chat") = ql::coroutine_function(
        "handle_run_llm_chat", "handle_run_llm_chat", kMod,
        [](nb::object a, nb::object s, nb::object p) { return ql::to_python(handle_run_llm_chat(a, s, p)); },
        nb::arg("action_json"), nb::arg("scan_results_dict"), nb::arg("publisher_socket"),
        "Serves one chat turn on the request's file (its message, or the menu option chosen) and publishes the "
        "answers as `llm_chat_response` replies; a failure of the turn is published as one with its `error` and "
        "`traceback`.", daemon_hints({{"return", nb::none()}}));

    const char *kAssessDoc = "Assesses the quality of the user's code returning a markdown flavour report";
    m.attr("assess_quality") = ql::coroutine_function(
        "assess_quality", "assess_quality", kMod, [](nb::object d) { return ql::to_python(assess_quality(d)); },
        nb::arg("deps"), kAssessDoc, ql::hints({{"deps", AgentDeps}, {"return", str_t}}));
    nb::object agent = pai.attr("Agent")(nb::arg("output_type") = AgentResult, nb::arg("deps_type") = AgentDeps,
                                         nb::arg("instructions") = kInstructions);
    m.attr("base_agent") = agent;

    nb::object t1 = ql::coroutine_function(
        "assess_quality_tool", "assess_quality_tool", kMod,
        [](nb::object c) { return ql::to_python(assess_quality_tool(c)); }, nb::arg("ctx"), kAssessDoc,
        ql::hints({{"ctx", tool_ctx}, {"return", str_t}}));
    m.attr("assess_quality_tool") = agent.attr("tool")(t1);
    m.attr("generate_documentation") = ql::coroutine_function(
        "generate_documentation", "generate_documentation", kMod,
        [](nb::object d) { return ql::to_python(generate_documentation(d)); }, nb::arg("deps"),
        "Returns the technical or business documentation (by the deps' `doc_type`) the documentation agent writes "
        "for the scanned file, or a text that says what is missing.",
        ql::hints({{"deps", AgentDeps}, {"return", str_t}}));
    nb::object t2 = ql::coroutine_function(
        "generate_code_documentation_tool", "generate_code_documentation_tool", kMod,
        [](nb::object c) { return ql::to_python(generate_code_documentation_tool(c)); }, nb::arg("ctx"),
        "Generate technical or business code documentation returning a markdown string",
        ql::hints({{"ctx", tool_ctx}, {"return", str_t}}));
    m.attr("generate_code_documentation_tool") = agent.attr("tool")(t2);
    nb::object t3 = ql::function("get_source_code", "get_source_code", kMod, &get_source_code, nb::arg("ctx"),
                                 "Get the source code of the user's script as a plain string",
                                 ql::hints({{"ctx", tool_ctx}, {"return", str_t}}));
    m.attr("get_source_code") = agent.attr("tool")(t3);
    nb::list str_only;
    str_only.append(str_t);
    nb::object log_t = ql::subscript(typing.attr("Callable"), nb::make_tuple(str_only, nb::none()));
    m.attr("run_dsa_plus") = ql::coroutine_function(
        "run_dsa_plus", "run_dsa_plus", kMod, [](nb::object d, nb::object l) { return ql::to_python(run_dsa_plus(d, l)); },
        nb::arg("deps"), nb::arg("log"),
        "Scans the file, runs its tests, analyses the root causes of the failures, generates and reconciles code "
        "fixes and applies them, passing each step's markdown report to `log`; runs from the file's folder.",
        ql::hints({{"deps", AgentDeps}, {"log", log_t}, {"return", nb::none()}}));
    nb::object t4 = ql::coroutine_function(
        "dsa_plus", "dsa_plus", kMod, [](nb::object c) { return ql::to_python(dsa_plus(c)); }, nb::arg("ctx"),
        "Analyse Python code and generate AI powered fixes", ql::hints({{"ctx", tool_ctx}, {"return", str_t}}));
    m.attr("dsa_plus") = agent.attr("tool")(t4);
    m.attr("_handle_run_llm_chat") = ql::coroutine_function(
        "_handle_run_llm_chat", "_handle_run_llm_chat", kMod,
        [](nb::object a, nb::object s, nb::object p) { return ql::to_python(chat_turn(a, s, p)); }, nb::arg("action_json"),
        nb::arg("scan_results_dict"), nb::arg("publisher_socket"), daemon_hints({{"return", nb::none()}}));
}
