// quor_lumbrel.engine.anomaly_detection.detectors.llm_data_profiler.abstract_llm:
// the language models that judge mined rules, over the optional LangChain
// integrations, and the process-wide provider that picks one of them.
//
// The integration flags and client classes are module globals read at each
// use, so an integration can be swapped in the module namespace. Keys come
// from the environment and go only to the client: they are never stored on
// the back end nor logged.
#include <functional>

#include "ql/classes.h"
#include "quor_lumbrel/engine/typed_members.h"
#include "ql/convert.h"
#include "ql/module.h"
#include "ql/state.h"
#include "ql/raise.h"
#include "quor_lumbrel/settings.h"

namespace {
namespace nb = nanobind;

// Wraps three LangChain back ends behind one abstract Python class and lets a provider choose one
// of them per process. Loading the module tries each optional integration, binds the client
// classes it finds as module globals and records a presence flag for each integration. The
// provider's `get_instance` reads those flags and the environment keys, builds the first back end
// that qualifies and caches it on the class. The two chat back ends share `chat_init` and
// `chat_answer`, while Ollama has its own constructor and sender. Failures derived from Python's
// `Exception` are re-raised under a few fixed types, with the original error kept as the cause.
constexpr const char *kMod = "quor_lumbrel.engine.anomaly_detection.detectors.llm_data_profiler.abstract_llm";

// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref os{"os", "os"};
    ql::Ref logging{"logging", "logging"};
    // Points back at this very module, so the helpers below see a name as it is bound now,
    // including one replaced after loading.
    ql::Ref self_module{"sys.modules[__name__]", kMod};  // its globals, read by name at each use
};
ql::ModuleState<State> S(kMod);

// `PyModule_GetDict` returns a borrowed reference: the module owns the dict, so callers must not
// release it.
nb::handle module_dict() { return PyModule_GetDict(S.self_module().ptr()); }
// Looks a name up as Python code in the module would, with a `NameError` when it is unbound. That
// happens for a client class whose integration failed to import. The result holds its own
// reference, so it stays valid even if the global is rebound during the call that uses it.
nb::object global(const char *name) {
    PyObject *v = PyDict_GetItemString(module_dict().ptr(), name);
    if (!v) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw nb::python_error();
    }
    return nb::borrow(v);
}
// Unlike `global`, a missing name is no error here: it counts as false, the same as an integration
// that is absent.
bool flag(const char *name) {
    PyObject *v = PyDict_GetItemString(module_dict().ptr(), name);
    return v && ql::truth(v);
}
nb::object logger() { return S.logging().attr("getLogger")(kMod); }

// `raise type(message) from <the exception being handled>`
[[noreturn]] void raise_chained(PyObject *type, const std::string &message, nb::python_error &cause) {
    // The caught error becomes the `__cause__` of the new one, so a traceback shows both even
    // where the new message leaves out the details.
    ql::raise_from(type, message, cause.value());
}
// False for `KeyboardInterrupt` and `SystemExit`, which derive from `BaseException` only. The
// handlers below rethrow those unchanged, so an interrupt during a model call is not turned into a
// `ValueError`.
bool is_exception(nb::python_error &e) { return e.matches(PyExc_Exception); }
using ql::text;

// ---- provider ----

// The switch as every user of a model reads it (settings.h).
bool switched_on() { return quor::llm_enabled(); }

// An unset variable and one set to the empty text both come back empty, so `get_instance` treats
// either as having no key.
std::string env(const char *key) {
    nb::object v = S.os().attr("environ").attr("get")(key, "");
    return text(v);
}

// Takes the first back end whose conditions hold, in the order OpenAI, Google, Ollama. With the
// OpenAI integration installed but no `OPENAI_API_KEY`, and both the integration and the key there
// for Google, the result is a `GoogleLLM`. An error from the chosen constructor goes to the
// caller: the next back end is not tried and nothing is cached.
nb::object get_instance(nb::handle cls) {
    // Tested before the cache, so switching models off takes effect even after one was chosen;
    // switching them on again returns the cached one.
    if (!switched_on()) return nb::none();
    if (nb::getattr(cls, "_instance").is_none()) {
        nb::object chosen = nb::none();
        if (flag("langchain_chat_openai_present") && !env("OPENAI_API_KEY").empty())
            chosen = global("ChatGPT4oLLM")(nb::arg("openai_api_key") = env("OPENAI_API_KEY"));
        else if (flag("langchain_chat_google_present") && !env("GOOGLE_API_KEY").empty())
            chosen = global("GoogleLLM")(nb::arg("google_api_key") = env("GOOGLE_API_KEY"));
        else if (flag("langchain_chat_ollama_present"))
            chosen = global("LocalOllama")();
        // When nothing qualified this stores None, which the test above reads as "not chosen yet".
        // The next call therefore looks again and can pick up a key set in the meantime.
        nb::setattr(cls, "_instance", chosen);
    }
    return nb::getattr(cls, "_instance");
}

// ---- back ends ----

void ollama_init(nb::handle self, nb::handle model_name) {
    // The logger is fetched and stored outside the `try`, so a failure in these two lines is not
    // reported as a model loading error.
    nb::object log = logger();
    self.attr("logger") = log;
    try {
        log.attr("info")("Loading Ollama model '" + text(model_name) + "'...");
        self.attr("model_name") = model_name;
        // The class lookup sits inside the `try` as well: without the integration its `NameError`
        // also reaches the caller as `LLMLoadingError`.
        self.attr("model") = global("OllamaLLM")(nb::arg("model") = model_name);
        log.attr("info")("Ollama model loaded successfully.");
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
        // The temporary object returned by `global` lives until the end of the full expression, so
        // the raw type pointer stays valid while the error is raised.
        raise_chained(global("LLMLoadingError").ptr(), "Error loading Ollama model.", e);
    }
}

// Returns what `invoke` gives without stripping it, unlike the chat back ends. Failures become the
// `ValueError` that the abstract `send_prompt` promises.
nb::object ollama_send(nb::handle self, nb::handle prompt) {
    try {
        return self.attr("model").attr("invoke")(prompt);
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
        raise_chained(PyExc_ValueError, "Error during Ollama prompt generation.", e);
    }
}

// Sends the prompt as the single message of a new list, so no earlier prompt or answer is passed
// along. If the reply's content has no `strip`, for example because it is a list of parts, the
// `AttributeError` is raised inside the callers' `try` and becomes a `ValueError`.
nb::object chat_answer(nb::handle self, nb::handle prompt) {
    nb::list messages;
    messages.append(global("HumanMessage")(nb::arg("content") = prompt));
    return self.attr("chat_model").attr("invoke")(messages).attr("content").attr("strip")();
}

// What a chat back end's constructor says and does around making its client.
struct ChatSetup {
    // Filled by position in `openai_init` and `google_init`. All five are strings, so a changed
    // order would still compile but would log or raise the wrong text, or look up the wrong flag.
    std::string loading, flag, missing, loaded, failed;
};

// Runs the constructor steps common to both chat back ends. `client` is a callback rather than a
// finished object so that looking up and building the client class happens inside the `try` below.
// It is called before this function returns, which keeps the callers' by-reference captures valid.
void chat_init(nb::handle self, nb::handle model, const ChatSetup &setup, const std::function<nb::object()> &client) {
    nb::object log = logger();
    self.attr("logger") = log;
    log.attr("info")(setup.loading);
    // Checked before the `try`, so a missing integration surfaces as a plain `ImportError` and not
    // as the `ValueError` used for a client that fails to build.
    if (!flag(setup.flag.c_str())) ql::fail(PyExc_ImportError, setup.missing);
    self.attr("model") = model;
    try {
        self.attr("chat_model") = client();
        log.attr("info")(setup.loaded);
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
        raise_chained(PyExc_ValueError, setup.failed, e);
    }
}

void openai_init(nb::handle self, nb::handle key, nb::handle model, nb::handle temperature) {
    chat_init(self, model,
              {"Loading ChatGPT4o model '" + text(model) + "' using LangChain's ChatOpenAI...",
               "langchain_chat_openai_present", "LangChain's ChatOpenAI integration is not installed.",
               "ChatGPT4o model (via ChatOpenAI) loaded successfully.", "Error loading ChatGPT4o model"},
              [&] {
                  // The key is handed to the client here and is not set as an attribute on `self`.
                  return global("ChatOpenAI")(nb::arg("model") = model, nb::arg("temperature") = temperature,
                                              nb::arg("api_key") = key);
              });
}

nb::object openai_send(nb::handle self, nb::handle prompt) {
    try {
        return chat_answer(self, prompt);
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
        // Puts the text of the original error into the message itself; the Ollama and Google
        // senders leave it to the chained cause.
        raise_chained(PyExc_ValueError, "Error during ChatGPT4o prompt generation: " + text(e.value()), e);
    }
}

void google_init(nb::handle self, nb::handle key, nb::handle model, nb::handle temperature) {
    chat_init(self, model,
              {"Loading Google GenAI model '" + text(model) + "' using LangChain's ChatGoogleGenerativeAI..",
               "langchain_chat_google_present", "LangChain's ChatGoogleGenerativeAI integration is not installed.",
               text(model) + " model (via ChatGoogleGenerativeAI) loaded successfully.",
               "Error loading ChatGoogleGenerativeAI model '" + text(model) + "'"},
              [&] {
                  // `max_tokens` is None, so no answer length is set here, and `max_retries` is
                  // fixed at 2; neither can be chosen through the constructor.
                  return global("ChatGoogleGenerativeAI")(nb::arg("model") = model, nb::arg("temperature") = temperature,
                                                          nb::arg("max_tokens") = nb::none(), nb::arg("max_retries") = 2,
                                                          nb::arg("google_api_key") = key);
              });
}

nb::object google_send(nb::handle self, nb::handle prompt) {
    try {
        return chat_answer(self, prompt);
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
        raise_chained(PyExc_ValueError,
                      "Error during ChatGoogleGenerativeAI " + text(self.attr("model")) + " prompt generation", e);
    }
}

// Imports one optional integration into the module namespace, binding each
// name as its import succeeds; only an ImportError marks it absent.
bool try_import(nb::module_ &m, std::initializer_list<std::pair<const char *, const char *>> names) {
    // With `langchain_core` installed but `langchain_openai` missing, `HumanMessage` is bound, the
    // second import fails and the result is false. The name left behind is harmless to the flags,
    // as each flag comes from the return value alone.
    try {
        for (auto &[module, name] : names) {
            nb::object mod = ql::imp(module);
            // `from module import name` fails with an ImportError when the name is missing.
            if (!nb::hasattr(mod, name)) return false;
            m.attr(name) = mod.attr(name);
        }
        return true;
    } catch (nb::python_error &e) {
        // `ModuleNotFoundError` is a subclass of `ImportError` and so counts as absent. Another
        // error raised while an integration loads is passed on and makes the import of this module
        // fail.
        if (!e.matches(PyExc_ImportError)) throw;
        return false;
    }
}

}  // namespace

QL_MODULE("quor_lumbrel.engine.anomaly_detection.detectors.llm_data_profiler.abstract_llm", m) {
    m.attr("langchain_chat_ollama_present") = try_import(m, {{"langchain_ollama.llms", "OllamaLLM"}});
    // Both chat integrations list `HumanMessage`, since `chat_answer` needs it whichever of the
    // two is installed.
    m.attr("langchain_chat_openai_present") =
        try_import(m, {{"langchain_core.messages", "HumanMessage"}, {"langchain_openai", "ChatOpenAI"}});
    m.attr("langchain_chat_google_present") = try_import(
        m, {{"langchain_core.messages", "HumanMessage"}, {"langchain_google_genai", "ChatGoogleGenerativeAI"}});

    nb::object str_t = ql::builtin("str"), float_t = ql::builtin("float");
    m.attr("LLMLoadingError") = ql::Class("LLMLoadingError", m)
                                    .bases({ql::builtin("Exception")})
                                    .doc("Raised when a local language model cannot be loaded.")
                                    .build();
    // `_instance` starts as None, the value `get_instance` takes to mean that no model has been
    // chosen. Its type is given as the text "LLM" because that class is only built further down.
    m.attr("LLMProvider") = ql::Class("LLMProvider", m)
                                .doc("The process-wide choice of the language model that judges mined rules.")
                                .field("_instance", ql::optional(nb::str("LLM")), nb::none())
                                .class_method("get_instance", &get_instance, nb::arg("cls"), ql::hints({{"return", nb::str("LLM | None")}}),
                                              "Returns the model chosen on first call and kept after: OpenAI when "
                                              "its integration and `OPENAI_API_KEY` are there, else Google with "
                                              "`GOOGLE_API_KEY`, else a local Ollama model; None when language "
                                              "models are switched off or none is available.")
                                .build();
    // Built before the three back ends, which name it as their base.
    nb::object LLM = ql::Class("LLM", m)
                         .bases({ql::imp("abc").attr("ABC")})
                         .doc("A language model that answers prompts.")
                         .attr("send_prompt", quor::typed::abstract_method(kMod, "LLM.send_prompt",
                                          {{"self"}, {"prompt", ql::Kind::PositionalOrKeyword, {}, str_t}}, str_t,
                                          "Returns the model's answer to `prompt`; raises `ValueError` when the "
                                          "model fails to answer."))
                         .attr("name", quor::typed::abstract_property(kMod, "LLM.name", str_t,
                                                                     "What model runs, as a text to show."))
                         .build();
    m.attr("LLM") = LLM;
    // Marks an argument as accepting None, so that None reaches the function body instead of being
    // refused during argument conversion.
    auto any = [](const char *n) { return nb::arg(n).none(); };
    m.attr("LocalOllama") =
        ql::Class("LocalOllama", m)
            .bases({LLM})
            .doc("A model served by a local Ollama; raises `LLMLoadingError` when it cannot be loaded.")
            .method("__init__", &ollama_init, nb::arg("self"), any("model_name") = "llama3.1", ql::hints({{"model_name", nb::str("str")}, {"return", nb::none()}}))
            .method("send_prompt", &ollama_send, nb::arg("self"), any("prompt"), ql::hints({{"prompt", nb::str("str")}, {"return", nb::str("str")}}))
            .property("name", [](nb::handle self) -> nb::str {
                // With the default model this reads: Local Ollama running ("llama3.1").
                return nb::str(("Local Ollama running (\"" + text(self.attr("model_name")) + "\")").c_str());
            })
            .build();
    m.attr("ChatGPT4oLLM") =
        ql::Class("ChatGPT4oLLM", m)
            .bases({LLM})
            .doc("An OpenAI chat model reached with an API key through the LangChain integration.")
            .method("__init__", &openai_init, nb::arg("self"), any("openai_api_key"), any("model") = "gpt-4o",
                    any("temperature") = 0.0, ql::hints({{"openai_api_key", nb::str("str")}, {"model", nb::str("str")}, {"temperature", nb::str("float")}, {"return", nb::none()}}))
            .method("send_prompt", &openai_send, nb::arg("self"), any("prompt"), ql::hints({{"prompt", nb::str("str")}, {"return", nb::str("str")}}))
            .property("name", [](nb::handle self) -> nb::str {
                // Only the quoted part follows the `model` argument; the leading "ChatGPT4o" stays
                // the same for another model name.
                return nb::str(("ChatGPT4o running (\"" + text(self.attr("model")) + "\")").c_str());
            })
            .build();
    m.attr("GoogleLLM") =
        ql::Class("GoogleLLM", m)
            .bases({LLM})
            .doc("A Google generative chat model reached with an API key through the LangChain integration.")
            .method("__init__", &google_init, nb::arg("self"), any("google_api_key"),
                    any("model") = "gemini-2.0-flash-001", any("temperature") = 0.0, ql::hints({{"google_api_key", nb::str("str")}, {"model", nb::str("str")}, {"temperature", nb::str("float")}, {"return", nb::none()}}))
            .method("send_prompt", &google_send, nb::arg("self"), any("prompt"), ql::hints({{"prompt", nb::str("str")}, {"return", nb::str("str")}}))
            .property("name", [](nb::handle self) -> nb::str {
                return nb::str(("ChatGoogleGenerativeAI running (\"" + text(self.attr("model")) + "\")").c_str());
            })
            .build();
}
