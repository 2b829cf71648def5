// quor_lumbrel.core.pipelines.ge_pipeline: runs an expectation suite on one
// dataset and reports the segment "all", one aggregate per expectation and
// column and one issue per unexpected value.
//
// Releases of the expectation library that still have checkpoints made by
// add_or_update_checkpoint run the suite through a named checkpoint that is
// deleted afterwards; current releases validate the validator directly with
// the complete result format, which gives the same results and leaves no
// checkpoint behind either.
#include "ql/checked.h"
#include "ql/classes.h"
#include "ql/convert.h"
#include "ql/module.h"
#include "quor_lumbrel/core/pipelines/whole_table_segment.h"
#include "ql/state.h"
#include "quor_lumbrel/core/pipelines/pipeline_hints.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    // The collaborators are looked up by module and attribute name, so renaming one of them on the
    // Python side breaks this table at first use and not at compile time.
    ql::Ref expectations{"expectations", "quor_lumbrel.core.expectations"};
    // Refers to this module's own name: pipeline_init fetches GEStep through it as a module
    // attribute, so the step class is taken from the module and not from a C++ symbol.
    ql::Ref ge_pipeline{"ge_pipeline", "quor_lumbrel.core.pipelines.ge_pipeline"};
    ql::Ref issues{"issues", "quor_lumbrel.core.issues"};
    ql::Ref Pipeline{"Pipeline", "quor_lumbrel.core.pipelines.pipeline", "Pipeline"};
    ql::Ref Step{"Step", "quor_lumbrel.core.pipelines.step", "Step"};
    ql::Ref ArgumentError{"ArgumentError"};
};
ql::ModuleState<State> S("quor_lumbrel.core.pipelines.ge_pipeline");
}  // namespace

namespace {
namespace nb = nanobind;




// Stores the sources of expectation results for results_of, which picks one when the step runs.
// The check comes before the sources are stored, so a step without a usable one fails at
// construction.
void step_init(nb::handle self, nb::object dataset, nb::object validator, nb::object context, nb::object suite_name,
               nb::object results, nb::object json_suite) {
    self.attr("dataset") = dataset;
    // One source is enough, but a context counts only together with a non-empty string as suite
    // name, and a JSON suite only as a non-empty list. A context with suite_name "" and nothing
    // else is therefore refused.
    bool usable = !validator.is_none() ||
                  (!context.is_none() && nb::isinstance<nb::str>(suite_name) && nb::len(suite_name) > 0) ||
                  !results.is_none() || (nb::isinstance<nb::list>(json_suite) && nb::len(json_suite) > 0);
    if (!usable) {
        // Sets the Python error first; nb::python_error then picks up that pending error and
        // carries it through the C++ frames to the caller.
        PyErr_SetString(S.ArgumentError().ptr(),
                        "Scan requires either a validator, context and suite name, checkpoint results or json suite");
        throw nb::python_error();
    }
    self.attr("validator") = validator;
    self.attr("context") = context;
    self.attr("suite_name") = suite_name;
    self.attr("results") = results;
    self.attr("json_suite") = json_suite;
}

// Builds a new dict for each call, so a checkpoint that keeps or changes its configuration cannot
// affect another run.
nb::dict complete() {
    nb::dict d;
    d["result_format"] = "COMPLETE";
    return d;
}

// One run of a suite, through a checkpoint where the library makes them.
nb::object run_suite(nb::handle log, nb::object context, nb::object validator, nb::object request,
                     nb::object suite, nb::object checkpoint_name) {
    // Tests for the method itself and not for a version number. On this path either the validator
    // or the batch request is passed to the checkpoint, depending on whether there is a validator.
    if (nb::hasattr(context, "add_or_update_checkpoint")) {
        nb::object checkpoint = validator.is_none()
            ? context.attr("add_or_update_checkpoint")(nb::arg("name") = checkpoint_name, nb::arg("batch_request") = request,
                                                        nb::arg("expectation_suite_name") = suite,
                                                        nb::arg("runtime_configuration") = complete())
            : context.attr("add_or_update_checkpoint")(nb::arg("name") = checkpoint_name, nb::arg("validator") = validator,
                                                        nb::arg("expectation_suite_name") = suite,
                                                        nb::arg("runtime_configuration") = complete());
        log.attr("info")("Running Great Expectation scans");
        // The results are extracted before the checkpoint is deleted, so nothing after this line
        // needs the checkpoint.
        nb::object results = S.expectations().attr("get_expectation_results")(checkpoint.attr("run")(nb::arg("result_format") = "COMPLETE"));
        context.attr("checkpoint_store").attr("delete_checkpoint")(checkpoint_name);
        return results;
    }
    // The context route arrives here without a validator, so one is made from the batch request
    // and the stored suite. On the validator route, request is None and this step is skipped.
    if (validator.is_none())
        validator = context.attr("get_validator")(nb::arg("batch_request") = request, nb::arg("expectation_suite_name") = suite);
    log.attr("info")("Running Great Expectation scans");
    return S.expectations().attr("get_expectation_results")(validator.attr("validate")(nb::arg("result_format") = "COMPLETE"));
}

// Chooses the source in a fixed order: finished results, then the JSON suite, then the validator,
// then context with suite name. With both results and a validator given, nothing is validated
// again.
nb::object results_of(nb::handle self, nb::handle log, nb::handle pipeline) {
    if (!self.attr("results").is_none()) return S.expectations().attr("get_expectation_results")(self.attr("results"));
    // A pipeline named "orders" uses the checkpoint "orders checkpoint"; pipelines with the same
    // name on one context share that checkpoint name.
    nb::object checkpoint = nb::str(pipeline.attr("name")) + nb::str(" checkpoint");
    if (!self.attr("json_suite").is_none()) {
        // The new validator replaces one passed by the caller and is kept on the step, so the
        // block below handles it like a supplied validator.
        self.attr("validator") = S.expectations().attr("get_validator")(self.attr("dataset"));
        S.expectations().attr("add_json_suite_to_validator")(self.attr("validator"), self.attr("json_suite"));
    }
    nb::object validator = self.attr("validator");
    if (!validator.is_none()) {
        // current releases save a suite by adding it, which fails once it exists: they update it instead
        nb::object ctx = validator.attr("data_context");
        // The suite has to be saved before the run, because run_suite gives a checkpoint the
        // suite's name. The older call passes discard_failed_expectations=False since the library
        // by default drops expectations that failed when added, which are the very ones to report.
        if (nb::hasattr(ctx, "suites") && nb::hasattr(ctx.attr("suites"), "add_or_update"))
            ctx.attr("suites").attr("add_or_update")(validator.attr("expectation_suite"));
        else
            validator.attr("save_expectation_suite")(nb::arg("discard_failed_expectations") = false);
        // Uses the fixed suite name of the expectations module; the step's own suite_name matters
        // only on the context route below.
        return run_suite(log, validator.attr("data_context"), validator, nb::none(),
                         S.expectations().attr("EXPECTATION_SUITE_NAME"), checkpoint);
    }
    nb::object context = self.attr("context");
    // step_init ensures a source at construction, but the attributes can be changed afterwards,
    // for example by setting validator to None before the run.
    if (context.is_none()) throw nb::value_error("The step has no source of expectation results left");
    nb::object request = S.expectations().attr("_get_batch_request")(self.attr("dataset"), context);
    return run_suite(log, context, nb::none(), request, self.attr("suite_name"), checkpoint);
}

void add_all_segment(nb::handle self, nb::handle pipeline) {
    pipeline.attr("add_segment")(
        quor::segments::whole_table_segment(pipeline.attr("store"), self.attr("dataset").attr("number_of_samples")));
}

// None counts as 0, and a count that arrives as a float is cut to an integer, so 3.0 gives 3.
long long as_count(nb::handle v) { return v.is_none() ? 0 : ql::as_integer<long long>(nb::int_(v)); }

// Gets the results first, so a failing validation leaves the pipeline without a segment or issues.
// The segment is added next, then each result is turned into an aggregate and its issues.
void execute(nb::handle self, nb::handle log, nb::handle pipeline, nb::kwargs) {
    nb::object results = results_of(self, log, pipeline);
    add_all_segment(self, pipeline);
    nb::object issues = S.issues.get();
    nb::object Issue = issues.attr("Issue"), Aggregate = issues.attr("IssueAggregate");
    // Keyed by (name, column): the first result of a key creates the aggregate, and later results
    // with that key add their findings to it.
    nb::dict aggregates;
    for (nb::handle r : results) {
        nb::object name = r.attr("name"), column = r.attr("column"), threshold = r.attr("threshold");
        long long count = as_count(r.attr("count")), failed = as_count(r.attr("failed"));
        nb::object key = nb::make_tuple(name, column);
        if (!aggregates.contains(key)) {
            nb::set features;
            features.add(column);
            // Starts with the values that passed: count 100 and failed 7 give 93. The failures are
            // brought in further down. A result without counts starts at 0.
            nb::object agg = Aggregate(nb::arg("name") = name, nb::arg("features") = features,
                                       nb::arg("total_issues_tested") = count - failed, nb::arg("threshold") = threshold);
            aggregates[key] = agg;
            // Registered before failures are looked at, so an expectation that passed completely
            // still appears in the report.
            pipeline.attr("add_aggregate_issue")(agg);
        }
        nb::object agg = aggregates[key];
        // a failed expectation that reports no counts (a whole-column check) is still one finding
        if (r.attr("failed").is_none() && !ql::truth(r.attr("success"))) failed = 1;
        if (failed <= 0) continue;
        nb::object issue = Issue(nb::arg("name") = name, nb::arg("feature") = column, nb::arg("segment") = "all",
                                 nb::arg("threshold") = threshold);
        // the issues of one result are equal: only those the pipeline keeps are made, the rest are counted
        long long room = ql::as_integer<long long>(nb::int_(pipeline.attr("issue_storage_limit"))) -
                         (long long)nb::len(nb::object(pipeline.attr("issues")));
        // With a limit of 1000, 998 issues stored and 7 failures, room is 2, so 2 are made and 5
        // only counted. With a full or overfull store room is 0 or negative, yet the lower bound
        // of 1 still gives each failing result one issue.
        long long made = std::max(1LL, std::min(failed, room));
        for (long long i = 0; i < made; ++i) {
            agg.attr("add_issue_found")(issue);
            pipeline.attr("add_issue")(issue);  // equal issues: one immutable record
        }
        long long rest = failed - made;
        if (rest > 0) {
            // Both totals rise by the same amount, 5 in the example above, so failures without a
            // record of their own still weigh in the aggregate's ratio of issues to tests.
            agg.attr("total_issues_tested") = agg.attr("total_issues_tested") + nb::int_(rest);
            agg.attr("issues_found") = agg.attr("issues_found") + nb::int_(rest);
        }
    }
}

void pipeline_init(nb::handle self, nb::object dataset, nb::object validator, nb::object context,
                   nb::object suite_name, nb::object results, nb::object json_suite) {
    // Creating the step runs its argument check, so unusable arguments raise before the base
    // constructor has touched self.
    nb::object step = S.ge_pipeline().attr("GEStep")(
        nb::arg("dataset") = dataset, nb::arg("validator") = validator, nb::arg("context") = context,
        nb::arg("suite_name") = suite_name, nb::arg("results") = results, nb::arg("json_suite") = json_suite);
    nb::list steps;
    steps.append(step);
    // Calls the base constructor explicitly with self. This pipeline has exactly one step, and the
    // base's other arguments keep their defaults.
    S.Pipeline().attr("__init__")(self, nb::arg("steps") = steps);
}

}  // namespace

QL_MODULE("quor_lumbrel.core.pipelines.ge_pipeline", m) {
    m.attr("__doc__") = "Experimental Great Expectations pipeline.";
    // Deriving from ValueError lets callers catch a refused scan without importing this module's
    // own error class.
    nb::object err = ql::Class("ArgumentError", m)
                         .bases({ql::builtin("ValueError")})
                         .doc("The arguments of a scan give it nothing to work on.")
                         .build();
    m.attr("ArgumentError") = err;
    // S.Step.get() needs the base class while this module is loading, so the step module must be
    // importable at that point; the same holds for Pipeline below. The step's arguments have no
    // defaults; GEPipeline supplies None for those left out.
    m.attr("GEStep") = ql::Class("GEStep", m)
        .base(S.Step.get())
        .doc("Great Expectations Pipeline Step")
        .method("__init__", &step_init, nb::arg("self"), nb::kw_only(), nb::arg("dataset"), nb::arg("validator"),
                nb::arg("context"), nb::arg("suite_name"), nb::arg("results"), nb::arg("json_suite"))
        .method("execute", &execute, nb::arg("self"), nb::arg("log"), nb::arg("pipeline"), nb::arg("kwargs"))
        .build();
    m.attr("GEStep").attr("execute").attr("__doc__") = "Execute the expectations and log results";
    m.attr("GEPipeline") = ql::Class("GEPipeline", m)
        .base(S.Pipeline.get())
        .doc("Pipeline for running GE expectations against the dataset")
        .attr("TYPE", nb::str("data"))
        .method("__init__", &pipeline_init, nb::arg("self"), nb::kw_only(), nb::arg("dataset"),
                nb::arg("validator") = nb::none(), nb::arg("context") = nb::none(), nb::arg("suite_name") = nb::none(),
                nb::arg("results") = nb::none(), nb::arg("json_suite") = nb::none())
        .build();
    // the optional expectation library's own objects, handed through as they are
    using ql::hint;
    const ql::HintTable own{{"validator", hint("Any")}, {"context", hint("Any")}, {"results", hint("Any")}};
    // Runs last, when both classes are already attributes of the module.
    quor::pipelines::fill_pipeline_hints(m, own);
}
