// What the code-fix and reconciliation agents share: building the vendor model
// and the pydantic-ai agent, the retry messages for unusable code, and the
// text helpers of their instruction functions. Private to the agent modules.
#pragma once
#include "ql/classes.h"
#include "ql/coro.h"
#include "ql/convert.h"
#include <string>

namespace quor::fixes {
namespace nb = nanobind;

using ql::imp;
using ql::text;
// The pydantic_ai module.
nb::handle pai();
// format(x, ".3f")
std::string fixed3(nb::handle x);
// ", ".join(str(e) for e in items)
std::string join_text(nb::handle items);
// mapping.get(key, default)
nb::object get(nb::handle mapping, const char *key, nb::handle default_ = nb::none());
// format_as_xml(obj, root_tag=..., [item_tag=...])
std::string xml(nb::handle obj, const char *root_tag, const char *item_tag = nullptr);
// {"dataset_id": id, <key>: value} rendered under root_tag
std::string xml_record(nb::handle dataset_id, const char *key, const std::string &value, const char *root_tag);

// Raises `type(message)` with `cause` as its __cause__ when given.
[[noreturn]] void raise(nb::handle type, const std::string &message, nb::handle cause = nb::handle());
// Raises pydantic-ai's ModelRetry: its message goes back to the model.
[[noreturn]] void retry(const std::string &message, nb::handle cause = nb::handle());

// Parses `code` on its own with ast.parse. A syntax error becomes a ModelRetry
// "Syntax error on line N: <msg>" + tail, caused by the syntax error; with
// `structure_retries`, ValueError/TypeError and MemoryError/RecursionError also
// become retries (the reconciliation agent's wording). Anything else propagates.
void check_parses(nb::handle code, const std::string &tail, bool structure_retries);

// Builds the vendor model: get_model(api_key=, model_name=, settings=ModelSettings(temperature=)).
// An empty or missing model name asks the subclass for its default.
nb::object vendor_model(nb::handle self, nb::handle api_key, nb::handle model_name, nb::handle temperature);

// pydantic-ai Agent[deps, output](model, system_prompt=, output_type=, deps_type=) with
// `retries` output retries.
nb::object make_agent(nb::handle model, nb::handle system_prompt, nb::handle output_type, nb::handle deps_type,
                      nb::handle retries);

// quor_lumbrel.engine.utils.code_utils.<name>
nb::object code_utils(const char *name);

// Declares the two members each vendor subclass supplies (get_model, get_default_model_name) abstract.
ql::Class &vendor_hooks(ql::Class &cls);
// Their documentation, set on the built class.
void document_vendor_hooks(nb::handle cls);

// Awaits one agent run; the library giving up on the output becomes InvalidPythonCodeError.
ql::Coro run_or_invalid(nb::object pending_run);

// True for pydantic-ai's UnexpectedModelBehavior (the library giving up on the output).
bool gave_up(nb::handle exc);
// InvalidPythonCodeError("Agent failed to produce valid Python code after multiple attempts.") from cause.
[[noreturn]] void raise_invalid(nb::handle cause);

// A list or tuple without its None entries; anything else gives an empty list.
nb::list clean_list(nb::handle value);
// `value` when it is a Mapping, else an empty dict.
nb::object mapping_or_empty(nb::handle value);

// The markdown summary of one failed test from its metadata mapping. With
// `root_cause_features`, the entry's `terminal_features_set` (and
// `features_grouped`) takes the place of the flagged features when present.
std::string test_summary(nb::handle dataset_id, nb::handle entry, bool root_cause_features);
// The markdown summary of one dataset's metadata record. `lenient` reads a
// table, column set or column that is not a mapping as empty and writes the
// variable names with str(); otherwise they must be a mapping and strings.
std::string dataset_summary(nb::handle record, bool lenient);

}  // namespace quor::fixes

namespace quor::fixes {
// Sets `apply_reconciled_fixes` on the module quor_lumbrel.agent.agent_utils;
// it finds the regions through that module's `_get_codefix_region_for_state`.
void add_reconciled_fix_application(nb::module_ &agent_utils);
}  // namespace quor::fixes
