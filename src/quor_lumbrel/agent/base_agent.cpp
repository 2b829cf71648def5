// quor_lumbrel.agent.base_agent: the single-region code-fix agent base. One
// source text, one region to replace, a summary of the failed test and one of
// the dataset as instructions, and an answer accepted only when it parses and
// the source with the fix spliced in passes the check.
#include "agent_support.h"
#include "quor_lumbrel/agent/agent_common.h"

namespace {
namespace nb = nanobind;
using qa::imp;
using qa::Param;
using qfix::get;
using qfix::text;
using qfix::truthy;

constexpr const char *M = "quor_lumbrel.agent.base_agent";

const char *kOutputDoc =
    "A data class representing the output of a code fix operation.\n"
    "\n"
    "This class inherits from Pydantic's BaseModel to provide data validation and\n"
    "serialization.\n"
    "\n"
    "Attributes:\n"
    "    fixed_code: The corrected version of the code after applying fixes\n"
    "    fix_description: A description explaining what fixes were applied to the code";

std::string join_lines(const std::vector<std::string> &lines) {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out;
}

// A list or tuple without its None entries; anything else gives an empty list.
nb::list clean_list(nb::handle value) {
    nb::list out;
    if (!PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr())) return out;
    for (nb::handle v : value)
        if (!v.is_none()) out.append(v);
    return out;
}

nb::object mapping_or_empty(nb::object value) {
    return PyObject_IsInstance(value.ptr(), imp("collections.abc").attr("Mapping").ptr()) == 1 ? value : nb::dict();
}

nb::str summarize_test_metadata(nb::handle self, nb::handle ctx) {
    (void)self;
    nb::object meta = ctx.attr("deps").attr("test_result_metadata");
    // A results summary that is not a mapping (a result without compatible issues) tells nothing more.
    nb::object summary = mapping_or_empty(get(meta, "results_summary", nb::dict()));
    nb::object features = get(summary, "features"), measures = get(summary, "measure");
    nb::list cleaned_features = clean_list(truthy(features) ? features : nb::list());
    nb::list cleaned_measures = clean_list(truthy(measures) ? measures : nb::list());
    nb::object comparison = get(meta, "comparison_dataset_object_id"), model = get(meta, "model_object_id");
    nb::object thresholds = get(summary, "thresholds"), value = get(summary, "value");
    std::vector<std::string> lines;
    lines.push_back("The test **" + text(get(meta, "test_name", nb::str("Unknown test"))) + "** was executed.");
    lines.push_back("It is designed to: " + text(get(meta, "description", nb::str(""))));
    lines.push_back("The test was run on the dataset with ID **" + text(get(meta, "dataset_object_id")) + "**.");
    if (truthy(comparison))
        lines.push_back("It also compared this dataset to another dataset with ID **" + text(comparison) + "**.");
    if (truthy(model)) lines.push_back("The test involved a model identified as **" + text(model) + "**.");
    lines.push_back("");
    lines.push_back("### What the test discovered");
    if (truthy(thresholds))
        lines.push_back("- The expected acceptable range for this test is " + text(thresholds) +
                        " (interpreted according to test type).");
    if (truthy(value)) lines.push_back("- The measured value is " + text(value) + " and is outside the range of the thresholds.");
    if (nb::len(cleaned_features))
        lines.push_back("The issue is associated with the following features: " + qfix::join_text(cleaned_features) + ".");
    else
        lines.push_back("No specific features were flagged by the test.");
    if (nb::len(cleaned_measures))
        lines.push_back("The test reported these measure values: " + qfix::join_text(cleaned_measures) + ".");
    else
        lines.push_back("The test did not report any associated measures.");
    return nb::str(join_lines(lines).c_str());
}

nb::str summarize_dataset_metadata(nb::handle self, nb::handle ctx) {
    (void)self;
    nb::object record = ctx.attr("deps").attr("dataset_metadata");
    nb::object table = mapping_or_empty(get(record, "table", nb::dict()));
    nb::object names = get(record, "variable_names", nb::list()), parent = get(record, "parent_function");
    std::vector<std::string> lines;
    lines.push_back("The dataset with ID **" + text(get(record, "id")) + "** (object ID " + text(get(record, "object_id")) +
                    ") was used in this analysis.");
    lines.push_back("It contains **" + text(get(table, "number_of_rows")) + " rows** and **" +
                    text(get(table, "number_of_columns")) + " columns**.");
    if (truthy(names)) lines.push_back("It is associated with the following variable names: " + qfix::join_text(names) + ".");
    if (truthy(parent))
        lines.push_back("The dataset originates from the function **" + text(get(parent, "function_name")) +
                        "** (function ID " + text(get(parent, "function_id")) + ").");
    lines.push_back("");
    lines.push_back("### Column-by-column summary");
    for (nb::handle kv : mapping_or_empty(get(record, "columns", nb::dict())).attr("items")()) {
        nb::object column = mapping_or_empty(nb::borrow(kv[1]));
        lines.push_back("- **" + text(kv[0]) + "** (dtype: `" + text(get(column, "dtype", nb::str("unknown"))) + "`):");
        if (truthy(get(column, "is_id_feature", nb::bool_(false))))
            lines.push_back("  - This column is marked as an identifier feature, meaning values uniquely identify rows.");
        nb::object nulls = get(column, "number_of_nulls", nb::int_(0));
        lines.push_back(nulls.equal(nb::int_(0)) ? std::string("  - Contains no missing values.")
                                                 : "  - Contains " + text(nulls) + " missing values.");
        lines.push_back("  - Has " + text(get(column, "number_of_unique")) + " unique values.");
        nb::object lo = get(column, "min"), hi = get(column, "max"), mean = get(column, "mean"), sd = get(column, "std");
        if (!lo.is_none() || !hi.is_none()) {
            lines.push_back("  - Numeric values range from " + text(lo) + " to " + text(hi) + ".");
            if (!mean.is_none() && !sd.is_none())
                lines.push_back("  - Mean: " + qfix::fixed3(mean) + ", Standard deviation: " + qfix::fixed3(sd) + ".");
        }
        nb::object counts = get(column, "category_counts");
        if (truthy(counts)) {
            lines.push_back("  - Categorical column with " + std::to_string(nb::len(counts)) + " categories.");
            std::string samples;
            size_t i = 0;
            for (nb::handle c : counts.attr("items")()) {
                if (i == 5) break;
                samples += (i++ ? ", " : "") + text(c[0]) + ": " + text(c[1]);
            }
            lines.push_back("  - Sample categories: " + samples);
        }
        lines.push_back("");
    }
    lines.push_back("This summary provides an overview of the dataset's structure and value distributions.");
    return nb::str(join_lines(lines).c_str());
}

ql::Coro validate_output(nb::object ctx, nb::object output) {
    nb::object deps = ctx.attr("deps");
    nb::object fixed = output.attr("fixed_code");
    qfix::check_parses(fixed, ". Please fix the Python syntax and try again.", false);
    // An empty answer parses, but the splice cannot place it: ask again rather than end the run.
    if (PyUnicode_Check(fixed.ptr()) && PyUnicode_GET_LENGTH(fixed.ptr()) == 0)
        qfix::retry("The code fix is empty. Please return the corrected code for the region.");
    nb::object code_utils = imp("quor_lumbrel.engine.utils.code_utils");
    nb::object spliced = code_utils.attr("apply_code_fix")(deps.attr("original_code"), fixed, deps.attr("start_line"),
                                                           deps.attr("start_column"), deps.attr("end_line"),
                                                           deps.attr("end_column"));
    nb::object check = code_utils.attr("verify_code")(spliced);
    nb::object count = check[0], errors = check[1];
    if (count > nb::int_(0) && truthy(errors))
        qfix::retry("The code fix led to errors in the code: " + text(errors) + ".Please fix the Python syntax and try again.");
    co_return output;
}

nb::object query(nb::handle self, nb::handle prompt, nb::handle code_context) {
    try {
        return self.attr("agent").attr("run_sync")(prompt, nb::arg("deps") = code_context);
    } catch (nb::python_error &e) {
        if (!qfix::gave_up(e.value())) throw;
        qfix::raise(imp(M).attr("InvalidPythonCodeError"), "Agent failed to produce valid Python code after multiple attempts.",
                    e.value());
    }
}

void agent_init(nb::handle self, nb::object api_key, nb::object model_name, nb::object system_prompt,
                nb::object max_query_retries, nb::object temperature) {
    nb::object model = qfix::vendor_model(self, api_key, model_name, temperature);
    nb::object prompt = qa::nonempty_text(system_prompt)
                            ? system_prompt
                            : imp("quor_lumbrel.agent.prompts.prompt_store").attr("get_prompt")("system_prompt");
    nb::object mod = imp(M);
    nb::object agent = qfix::make_agent(model, prompt, mod.attr("CodeFixOutput"), mod.attr("FullCodeContext"), max_query_retries);
    nb::setattr(self, "agent", agent);
    agent.attr("instructions")(self.attr("summarize_test_metadata"));
    agent.attr("instructions")(self.attr("summarize_dataset_metadata"));
    agent.attr("output_validator")(self.attr("validate_output"));
}

}  // namespace

QL_MODULE("quor_lumbrel.agent.base_agent", m) {
    m.attr("__doc__") = "A module for implementing code fix agents that use AI models to fix Python code.";
    nb::object str_t = ql::builtin("str"), int_t = ql::builtin("int"), dict_t = ql::builtin("dict");
    nb::list fields;
    fields.append(nb::make_tuple("original_code", str_t));
    for (const char *f : {"start_line", "start_column", "end_line", "end_column"}) fields.append(nb::make_tuple(f, int_t));
    fields.append(nb::make_tuple("test_result_metadata", dict_t));
    fields.append(nb::make_tuple("dataset_metadata", dict_t));
    nb::object Context = ql::make_dataclass("FullCodeContext", m, fields);
    m.attr("FullCodeContext") = Context;
    nb::object Output = ql::Class("CodeFixOutput", m)
                            .bases({imp("pydantic").attr("BaseModel")})
                            .doc(kOutputDoc)
                            .field("fixed_code", str_t, qa::described("The corrected version of the code after applying fixes"))
                            .field("fix_description", str_t,
                                   qa::described("A description explaining what fixes were applied to the code"))
                            .build();
    m.attr("CodeFixOutput") = Output;
    m.attr("InvalidPythonCodeError") = ql::Class("InvalidPythonCodeError", m)
                                           .bases({ql::builtin("ValueError")})
                                           .doc("Exception raised when the Agent is unable to generate valid Python code.")
                                           .build();

    nb::object validator = ql::coroutine_function(
        "validate_output", "AbstractCodeFixAgent.validate_output", M,
        [](nb::object ctx, nb::object output) { return ql::to_python(validate_output(ctx, output)); }, nb::arg("ctx"),
        nb::arg("output"));
    validator.attr("__doc__") = "Procedural validation that code fix output is valid.";
    nb::object test_fn = ql::function("summarize_test_metadata", "AbstractCodeFixAgent.summarize_test_metadata", M,
                                      &summarize_test_metadata, nb::arg("self"), nb::arg("ctx"));
    nb::object dataset_fn = ql::function("summarize_dataset_metadata", "AbstractCodeFixAgent.summarize_dataset_metadata", M,
                                         &summarize_dataset_metadata, nb::arg("self"), nb::arg("ctx"));
    qa::annotate_instruction(test_fn, Context);
    qa::annotate_instruction(dataset_fn, Context);
    m.attr("AbstractCodeFixAgent") =
        ql::Class("AbstractCodeFixAgent", m)
            .metaclass(imp("abc").attr("ABCMeta"))
            .doc("Abstract Base class for code fix agents.")
            .method("__init__", &agent_init, nb::arg("self"), nb::arg("api_key").none(), nb::arg("model_name").none() = nb::none(),
                    nb::arg("system_prompt").none() = nb::none(), nb::arg("max_query_retries").none() = 2,
                    nb::arg("temperature").none() = 0.0)
            .function_member("summarize_test_metadata", test_fn, 0)
            .function_member("summarize_dataset_metadata", dataset_fn, 0)
            .function_member("validate_output", validator, 1)
            .abstract_method("get_model", {Param{"self"}, Param{"api_key"}, Param{"model_name"}, Param{"settings"}})
            .abstract_method("get_default_model_name", {Param{"self"}})
            .abstract_method("get_provider_name", {Param{"self"}})
            .method("query", &query, nb::arg("self"), nb::arg("prompt").none(), nb::arg("code_context").none())
            .build();
}
