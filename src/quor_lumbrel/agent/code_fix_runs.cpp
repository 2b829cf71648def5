// The code-fix orchestration of quor_lumbrel.agent.agent_utils: the root-cause
// results of failed tests become one code-fix query per test, the queries run as
// concurrent tasks of the caller's event loop, and several fixes of one data
// state are merged by concurrent reconciliations. A failing task costs only its
// own result; every failure and every dropped fix is logged.
#include "ql/checked.h"
#include "quor_lumbrel/agent/agent_common.h"
#include "ql/state.h"
#include "quor_lumbrel/engine/entities/results/rca_frames.h"

namespace {
// What this module calls outside itself, resolved on first use; a test replaces one by
// setting the module attribute of its name.
struct State {
    // This ref and `logger` name attributes of the module itself. `add_code_fix_runs` sets the
    // class, and the module's own block sets the logger before calling it.
    ql::Ref SingleCodeFixWithOrigin{"SingleCodeFixWithOrigin"};
    ql::Ref asyncio{"asyncio", "asyncio"};
    ql::Ref code_fix_base_agent{"code_fix_base_agent", "quor_lumbrel.agent.code_fix_base_agent"};
    ql::Ref code_reconciliation_agents{"code_reconciliation_agents", "quor_lumbrel.agent.implementations.code_reconciliation_agents"};
    ql::Ref code_reconciliation_base_agent{"code_reconciliation_base_agent", "quor_lumbrel.agent.code_reconciliation_base_agent"};
    ql::Ref code_utils{"code_utils", "quor_lumbrel.engine.utils.code_utils"};
    ql::Ref collections{"collections", "collections"};
    ql::Ref implementations{"implementations", "quor_lumbrel.agent.implementations"};
    ql::Ref logger{"logger"};
    ql::Ref prompts{"prompts", "quor_lumbrel.agent.prompts"};
    ql::Ref scanner{"scanner", "quor_lumbrel.engine.entities.scanner"};
    ql::Ref test_config{"test_config", "quor_lumbrel.engine.entities.test_config"};
};
// The name is that of the module which calls `add_code_fix_runs`, so replacing an attribute of
// `agent_utils` also changes what the functions here use.
ql::ModuleState<State> S("quor_lumbrel.agent.agent_utils");
}  // namespace


namespace {
namespace nb = nanobind;
using quor::agents::imp;
using quor::agents::raise;
using ql::text;

constexpr const char *kMod = "quor_lumbrel.agent.agent_utils";

nb::object logger() { return S.logger.get(); }
void log_error(const std::string &message) { logger().attr("error")(message); }
std::string names_of(nb::handle state) { return text(state.attr("names")); }
nb::object code_utils(const char *name) { return S.code_utils().attr(name); }

// The region of the whole statement that produced the state, from its syntax
// node. A node without complete positions gives None, with a logged error: a
// zero there would splice at line 0 and duplicate the file.
nb::object region_or_none(nb::handle state) {
    nb::object node = state.attr("node");
    nb::object start_line = nb::getattr(node, "lineno", nb::none()), start_column = nb::getattr(node, "col_offset", nb::none());
    nb::object end_line = nb::getattr(node, "end_lineno", nb::none()), end_column = nb::getattr(node, "end_col_offset", nb::none());
    if (start_line.is_none() || start_column.is_none() || end_line.is_none() || end_column.is_none()) {
        log_error("Unable to get CodeFixRegion for " + names_of(state) + ": its statement has no source position");
        return nb::none();
    }
    // The code text is rendered from the node, while the positions refer to the source. The two
    // can therefore differ in formatting, and it is the positions that decide what gets replaced.
    return code_utils("CodeFixRegion")(nb::arg("code") = node.attr("as_string")(), nb::arg("start_line") = start_line,
                                       nb::arg("start_column") = start_column, nb::arg("end_line") = end_line,
                                       nb::arg("end_column") = end_column);
}

nb::object get_codefix_region_for_state(nb::handle dataset_state) {
    // The raising form of `region_or_none`, for callers that need a region. A state without a node
    // is rejected here first, because `region_or_none` reads attributes of the node.
    if (dataset_state.attr("node").is_none())
        raise(PyExc_ValueError, "Unable to get CodeFixRegion for " + names_of(dataset_state));
    nb::object region = region_or_none(dataset_state);
    // The missing position has already been logged by `region_or_none`, so this path leaves both a
    // log entry and an exception.
    if (region.is_none())
        raise(PyExc_ValueError,
              "Unable to get CodeFixRegion for " + names_of(dataset_state) + ": its statement has no source position");
    return region;
}

nb::tuple extract_code_fix_regions_and_metadata(nb::handle dataset_state, nb::handle terminal_features_set,
                                                nb::handle rca_test_results) {
    // Repeats the node test of the function called next so that a missing node is reported with
    // this function's own wording.
    if (dataset_state.attr("node").is_none())
        raise(PyExc_ValueError, "Unable to find node for " + names_of(dataset_state) + ".");
    nb::object region = get_codefix_region_for_state(dataset_state);
    nb::object tests = rca_test_results.attr("get_test_results_summary")(nb::arg("terminal_features_set") = terminal_features_set);
    // The parts come back in a fixed order: region, test summary, metadata. Callers unpack them by
    // position.
    return nb::make_tuple(region, tests, dataset_state.attr("metadata_json")());
}

// One prepared query: its task, the position of the RCA result it came from, and
// the regions of the states it blames (the only object ids its fixes may name).
struct Query {
    // Kept so that the caller can await the query and pair its response with this record by index.
    nb::object task;
    size_t origin;
    // This is the same dictionary object that the query's context holds as `code_fix_regions`, not
    // a copy, so it must not be changed after the query is created.
    nb::dict blamed;
};

void cancel_all(const std::vector<nb::object> &tasks) {
    // `cancel()` only requests cancellation: the tasks stop when the event loop next runs them,
    // and a task that is already done is unaffected.
    for (const nb::object &t : tasks) t.attr("cancel")();
}

std::vector<Query> prepare(nb::handle agent, nb::handle source_code, nb::handle scan_results, nb::handle rca_results_list) {
    // Grows in step with `started`. The second list holds the bare tasks so that the catch block
    // can cancel them.
    std::vector<Query> queries;
    std::vector<nb::object> started;
    try {
        nb::object data_state = S.scanner().attr("AbstractDataState");
        nb::object context_cls = S.code_fix_base_agent().attr("FullCodeContext");
        // `create_task` needs a running event loop, so this function has to be called from within
        // a coroutine or callback of that loop.
        nb::object create_task = S.asyncio().attr("create_task");
        // One prompt object serves all queries, since it depends only on the imports of the
        // scanned source. What differs between the queries is in their contexts.
        nb::object prompt = S.prompts().attr("PydanticPrompt")(nb::arg("imports") = scan_results.attr("imports"));
        // Counts root-cause results, including those that yield no query. If the second of three
        // results has no usable region, the two queries carry origins 0 and 2, and each still
        // finds its own test.
        size_t position = 0;
        for (nb::handle rca : rca_results_list) {
            // Fresh dictionaries for each result, because the context and the `Query` keep
            // references to them. Reusing one set would mix the regions of different tests.
            nb::dict regions, tests, metadata;
            for (nb::handle triple : rca.attr("get_terminal_node_context")()) {
                nb::object context = triple[0], test_result = triple[1], features = triple[2];
                nb::object dataset = quor::rca_frames::traced_frame(context);
                // From here on, anything that cannot be traced to a source statement is skipped:
                // no traced frame, no id, no matching state, no node or no position. One such
                // entry leaves the other entries of the result usable.
                if (dataset.is_none()) continue;
                nb::object object_id = dataset.attr("object_id");
                if (object_id.is_none()) continue;
                nb::object state = scan_results.attr("get_state_by_object_id")(object_id);
                // The type test comes first because it also rules out None from the lookup, so
                // `node` is read only from a real data state.
                if (!nb::isinstance(state, data_state) || state.attr("node").is_none()) continue;
                nb::object region = region_or_none(state);
                if (region.is_none()) continue;
                // The three dictionaries are filled together, so they have the same keys. If one
                // result reaches the same state twice, the later entry replaces the earlier in all
                // three.
                regions[object_id] = region;
                tests[object_id] = test_result.attr("get_test_results_summary")(nb::arg("terminal_features_set") = features);
                metadata[object_id] = state.attr("metadata_json")();
            }
            // A result without any region gets no query, since there would be nothing for the
            // model to replace. Its position is still counted below.
            if (nb::len(regions) > 0) {
                nb::object code_context = context_cls(
                    nb::arg("original_code") = source_code, nb::arg("code_fix_regions") = regions,
                    nb::arg("test_result_metadata") = tests, nb::arg("dataset_metadata") = metadata,
                    nb::arg("code_scan_results") = scan_results);
                // The task is only scheduled here. It starts when the caller next gives control to
                // the event loop, so all queries are created before the first one runs.
                nb::object task = create_task(agent.attr("query_async")(nb::arg("prompt") = prompt, nb::arg("code_context") = code_context));
                // Recorded straight away, so that an error in a later result can still cancel this
                // task.
                started.push_back(task);
                queries.push_back(Query{task, position, regions});
            }
            ++position;
        }
    } catch (nb::python_error &) {
        // Queries already started would go on calling the model with nobody to read their answers.
        cancel_all(started);
        // The caught exception owns the Python error, so the cancel calls ran with none pending,
        // and this rethrow passes on the original one.
        throw;
    }
    return queries;
}

nb::list prepare_code_fix_agent_queries(nb::handle agent, nb::handle source_code, nb::handle scan_results,
                                        nb::handle rca_results_list) {
    nb::list tasks;
    // Only the tasks are handed out. Results without a usable region have none, so an index in
    // this list need not equal the index in `rca_results_list`.
    for (Query &q : prepare(agent, source_code, scan_results, rca_results_list)) tasks.append(q.task);
    return tasks;
}

[[noreturn]] void reraise(nb::handle exc) {
    // The call takes over a reference, so one is borrowed and released to it. Setting the existing
    // exception object keeps its type and traceback, and the `python_error` thrown next picks it
    // up as the pending error.
    PyErr_SetRaisedException(nb::borrow(exc).release().ptr());
    throw nb::python_error();
}

// Per object id, one fix per distinct code text: the last one with that text, at
// the place where the text first appeared.
nb::dict without_duplicate_fixes(nb::handle fixes_for_states) {
    // A plain dictionary, even when the input is a defaultdict, so looking up an unknown id in the
    // result raises KeyError instead of adding an empty list.
    nb::dict out;
    for (nb::handle kv : fixes_for_states.attr("items")()) {
        nb::list kept;
        // Maps each code text to its index in `kept`. The comparison is by exact text, so two
        // fixes that differ only in spacing both stay.
        nb::dict where;
        for (nb::handle fix : kv[1]) {
            nb::object code = fix.attr("code_fix");
            if (where.contains(code)) {
                // Replaces the earlier fix in place. With fixes whose texts are A, B, A, the
                // result is the third fix followed by the second.
                kept[ql::as_integer<size_t>(where[code])] = fix;
            } else {
                where[code] = nb::len(kept);
                kept.append(fix);
            }
        }
        out[kv[0]] = kept;
    }
    return out;
}

ql::Coro run_agent_code_fix(nb::object scan_results, nb::object source_code, nb::object issues, nb::object agent) {
    // The shared provider instance is used only when the caller passes no agent. The provider may
    // give None as well, hence the second test below.
    if (agent.is_none())
        agent = S.implementations().attr("PydanticCodeFixAgentProvider").attr("get_instance")();
    if (agent.is_none()) raise(PyExc_ValueError, "Unable to get agent instance and none has been provided.");
    // Fixes from different queries are appended under the state they name, so the first fix for a
    // state needs no special case.
    nb::object fixes_for_states = S.collections().attr("defaultdict")(ql::builtin("list"));
    // Three parallel lists, filled in the order of `issues`. `Query::origin` is an index into
    // them, so they must grow together and stay unfiltered.
    nb::list results, states, rcas;
    for (nb::handle kv : issues.attr("items")()) {
        nb::object pair = kv[1];
        results.append(kv[0]);
        states.append(pair[0]);
        rcas.append(pair[1]);
    }
    std::vector<Query> queries = prepare(agent, source_code, scan_results, rcas);
    // With nothing to ask, the empty result is returned without awaiting, and the code below can
    // rely on at least one response.
    if (queries.empty()) co_return fixes_for_states;

    nb::list tasks;
    for (Query &q : queries) tasks.append(q.task);
    // Exceptions come back as ordinary items of the responses, which is what lets one failed query
    // leave the others intact.
    nb::object responses = co_await ql::await(quor::agents::gather_all(tasks));

    nb::object with_origin = S.SingleCodeFixWithOrigin.get();
    size_t failed = 0, index = 0;
    for (nb::handle response : responses) {
        // The index advances before the failure test, so a failed response still uses up its
        // query. Responses are paired with queries by order alone, and a skipped step would credit
        // later fixes to the wrong test.
        const Query &q = queries[index++];
        if (quor::agents::is_base_exception(response)) {
            ++failed;
            log_error("Agent query failed: " + text(response));
            continue;
        }
        // The lookup goes through `origin` and not through the response index, because results
        // without a query leave gaps. With origins 0 and 2, the second response belongs to the
        // third test.
        nb::object test = results[q.origin].attr("test");
        nb::object state = states[q.origin];
        for (nb::handle fix : response.attr("output").attr("code_fixes")) {
            nb::object object_id = fix.attr("object_id");
            // The agent may be supplied by the caller, so its own check of the ids is not relied
            // on. The comparison is with the states of this query only: an id that another query
            // asked about is dropped too.
            if (!q.blamed.contains(object_id)) {
                log_error("Dropped a code fix for object id " + text(object_id) +
                          ": it is not one of the data states the query was about");
                continue;
            }
            // The fix is turned into a dictionary, given the two origin fields and used to build
            // the derived class, so every field of the base class carries over without being
            // listed here.
            nb::dict fields = ql::checked<nb::dict>(fix.attr("model_dump")(), "model_dump()");
            fields["originating_test"] = test;
            fields["originating_state"] = state;
            // Stored under the id the fix names, so fixes that several tests asked for meet in one
            // list. Those lists are what the reconciliation later merges.
            fixes_for_states[object_id].attr("append")(with_origin(**fields));
        }
    }
    nb::object first = responses[0];
    // An error is raised only when no query succeeded, and it is the first one. With three queries
    // and two failures, the fixes of the third are returned and the failures appear only in the
    // log.
    if (failed == nb::len(responses) && quor::agents::is_base_exception(first)) reraise(first);
    co_return without_duplicate_fixes(fixes_for_states);
}

ql::Coro run_agent_code_fix_reconciliations(nb::object scan_results, nb::object source_code, nb::object code_fixes_by_state,
                                            nb::object agent) {
    if (agent.is_none())
        agent = S.code_reconciliation_agents()
                    .attr("PydanticCodeReconciliationAgentProvider")
                    .attr("get_instance")();
    if (agent.is_none()) raise(PyExc_ValueError, "Unable to create reconciliation agent and none and been provided.");
    nb::object reconciliation = S.code_reconciliation_base_agent.get();
    nb::object create_task = S.asyncio().attr("create_task");
    // `started` and `task_ids` are appended to together, and the paths that skip a state touch
    // neither, so equal indexes refer to the same state.
    std::vector<nb::object> started;
    nb::list task_ids;
    nb::dict reconciled;
    try {
        for (nb::handle kv : code_fixes_by_state.attr("items")()) {
            nb::object object_id = kv[0], fixes = kv[1];
            // The count selects the path: several fixes need the model, a single one is taken over
            // directly, and an empty list raises.
            const size_t count = nb::len(fixes);
            if (count > 1) {
                nb::object state = scan_results.attr("get_state_by_object_id")(object_id);
                // A state that cannot be located is logged and left out of the result, so the
                // other states still get their reconciled fixes.
                if (state.is_none() || state.attr("node").is_none()) {
                    log_error("No reconciliation of the " + std::to_string(count) + " code fixes for object id " +
                              text(object_id) + ": no data state with a statement has that id");
                    continue;
                }
                nb::object region = region_or_none(state);
                if (region.is_none()) continue;
                nb::object context = reconciliation.attr("CodeReconciliationContext")(
                    nb::arg("original_code") = source_code, nb::arg("code_fix_region") = region,
                    nb::arg("single_code_fixes") = fixes, nb::arg("dataset_metadata") = state.attr("metadata_json")(),
                    nb::arg("code_scan_results") = scan_results);
                // As with the fix queries, the task begins only when the event loop gets control,
                // and it is recorded at once so that a later error can cancel it.
                started.push_back(create_task(agent.attr("run")(nb::arg("code_context") = context)));
                task_ids.append(object_id);
            } else if (count == 1) {
                nb::object fix = fixes[0];
                // No model is asked. The fix is rebuilt as a `ReconciledSingleCodeFix` so that
                // callers find the same type whether or not a merge took place.
                reconciled[object_id] = reconciliation.attr("ReconciledSingleCodeFix")(
                    nb::arg("object_id") = object_id, nb::arg("code_fix") = fix.attr("code_fix"),
                    nb::arg("code_fix_description") = fix.attr("code_fix_description"),
                    nb::arg("reconciliation_description") = "None needed for single fix");
            } else {
                // An empty list counts as a mistake of the caller and ends the whole call, unlike
                // an unlocatable state, which is skipped. The state is looked up only to word the
                // message: by its names if it is known, by the bare id if not.
                nb::object state = scan_results.attr("get_state_by_object_id")(object_id);
                if (!state.is_none()) raise(PyExc_ValueError, "No code fixes found for " + names_of(state));
                raise(PyExc_ValueError, "Unknown dataset with id " + text(object_id) + ".");
            }
        }
    } catch (nb::python_error &) {
        cancel_all(started);
        throw;
    }
    // When no state had several fixes to merge, the result is complete already and nothing is
    // awaited.
    if (started.empty()) co_return reconciled;

    nb::list tasks;
    for (nb::object &t : started) tasks.append(t);
    nb::object responses = co_await ql::await(quor::agents::gather_all(tasks));
    size_t index = 0;
    for (nb::handle response : responses) {
        // The id the reconciliation was started for, taken before the failure test so that failed
        // responses keep the pairing in step and can be named in the log.
        nb::object asked = task_ids[index++];
        if (quor::agents::is_base_exception(response)) {
            log_error("Reconciliation failed for object id " + text(asked) + ": " + quor::agents::class_and_message(response));
            // The state is left out, and its unmerged fixes are not used in its place. Even if
            // every reconciliation fails nothing is raised, so a caller has to compare the keys to
            // learn which states are missing.
            continue;
        }
        nb::object output = response.attr("output");
        nb::object named = output.attr("object_id");
        if (!named.equal(asked)) {
            // Keyed by the model's own id, it could overwrite the fix of another state.
            log_error("Dropped the reconciled fix for object id " + text(asked) + ": it names object id " + text(named));
            continue;
        }
        // Merged fixes are added after all the single ones, so the order of the result can differ
        // from the input. If state 1 has two fixes and state 2 has one, the keys come out as 2, 1.
        reconciled[named] = output;
    }
    co_return reconciled;
}

}  // namespace

namespace quor::agents {
void add_code_fix_runs(nb::module_ &m) {
    // These three lookups happen while the module loads, because the class below needs the real
    // types for its base and fields. The other refs wait until a run needs them.
    nb::object State = S.scanner().attr("State");
    nb::object EntityTest = S.test_config().attr("EntityTest");
    nb::object SingleCodeFix = S.code_fix_base_agent().attr("SingleCodeFix");
    // Inherits the id, code and description fields and adds the origin. `run_agent_code_fix` fills
    // the two new fields by these names.
    m.attr("SingleCodeFixWithOrigin") = ql::Class("SingleCodeFixWithOrigin", m)
                                            .bases({SingleCodeFix})
                                            .field("originating_state", State)
                                            .field("originating_test", EntityTest)
                                            .doc("A code fix together with the data state it fixes and the failed "
                                                 "test whose root cause asked for it.")
                                            .build();
    // The application of reconciled fixes finds regions through this module attribute, so the name
    // and the raising behaviour must stay as they are.
    ql::def(m, "_get_codefix_region_for_state", &get_codefix_region_for_state, nb::arg("dataset_state"));
    ql::def(m, "_extract_code_fix_regions_and_metadata", &extract_code_fix_regions_and_metadata,
            nb::arg("dataset_state"), nb::arg("terminal_features_set").none(), nb::arg("rca_test_results"));
    ql::def(m, "_prepare_code_fix_agent_queries", &prepare_code_fix_agent_queries, nb::arg("agent"),
            nb::arg("source_code"), nb::arg("scan_results"), nb::arg("rca_results_list"));
    // The lambda takes its arguments as owning objects and passes them on by value, so they stay
    // alive while the coroutine is suspended.
    m.attr("run_agent_code_fix") = ql::coroutine_function(
        "run_agent_code_fix", "run_agent_code_fix", kMod,
        [](nb::object sr, nb::object src, nb::object issues, nb::object agent) {
            return ql::to_python(run_agent_code_fix(sr, src, issues, agent));
        },
        nb::arg("scan_results").none(), nb::arg("source_code").none(), nb::arg("issues").none(),
        nb::arg("agent").none() = nb::none(),
        ql::hints({{"scan_results", nb::str("quor_lumbrel.engine.interfaces.scanner.scan_results.AbstractCodeScannerResult")},
                   {"source_code", nb::str("str")},
                   {"issues", nb::str("dict[quor_lumbrel.engine.entities.results.entity_test_result.EntityTestResult, "
                                      "tuple[quor_lumbrel.engine.entities.scanner.State[Any], "
                                      "quor_lumbrel.engine.entities.results.rca_result.RCAResults]]")},
                   {"agent", nb::str("quor_lumbrel.agent.code_fix_base_agent.AbstractCodeFixAgent | None")},
                   {"return", nb::str("dict[int, list[SingleCodeFixWithOrigin]]")}}),
        "Ask the code-fix agent for fixes of the data states blamed by each root-cause result.\n\n"
        "One query per result runs as a task of the running event loop; a failed query costs only its own "
        "fixes (it is logged), and a fix naming a state its query was not about is dropped.\n\n"
        "Returns\n-------\ndict\n    Object id of each data state to its list of `SingleCodeFixWithOrigin`.");
    // Takes the mapping that `run_agent_code_fix` returns, so the two are meant to run in that
    // order, with the same scan results and source code. Otherwise ids and positions would not
    // match.
    m.attr("run_agent_code_fix_reconciliations") = ql::coroutine_function(
        "run_agent_code_fix_reconciliations", "run_agent_code_fix_reconciliations", kMod,
        [](nb::object sr, nb::object src, nb::object fixes, nb::object agent) {
            return ql::to_python(run_agent_code_fix_reconciliations(sr, src, fixes, agent));
        },
        nb::arg("scan_results").none(), nb::arg("source_code").none(), nb::arg("code_fixes_by_state").none(),
        nb::arg("agent").none() = nb::none(),
        ql::hints({{"scan_results", nb::str("quor_lumbrel.engine.interfaces.scanner.scan_results.AbstractCodeScannerResult")},
                   {"source_code", nb::str("str")},
                   {"code_fixes_by_state", nb::str("dict[int, list[SingleCodeFixWithOrigin]]")},
                   {"agent", nb::str("quor_lumbrel.agent.code_reconciliation_base_agent.AbstractCodeFixReconciliationAgent | None")},
                   {"return", nb::str("dict[int, quor_lumbrel.agent.code_reconciliation_base_agent.ReconciledSingleCodeFix]")}}),
        "Merge the code fixes of each data state into one reconciled fix.\n\n"
        "A state with one fix keeps it as it is; a state with several asks the reconciliation agent, all such "
        "queries running concurrently. A failed reconciliation is logged and leaves its state out.\n\n"
        "Returns\n-------\ndict\n    Object id of each data state to its `ReconciledSingleCodeFix`.");
}
}  // namespace quor::agents
