// quor_lumbrel.engine.implementations.rca.quor_rca_runner: walks an RCA plan
// depth-first from the context of a failed test up the data lineage, running
// each node's tests in each context it reaches.
//
// The walk remembers what it has visited (a node in a context with the same
// data): a lineage with a cycle would otherwise never end, and a diamond would
// run the tests of the shared ancestor once per path. Contexts that reach the
// same data share one context object, so the parent links form one graph.
#include "ql/checked.h"
#include "ql/classes.h"
#include "ql/module.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use; a test replaces one by
// setting the module attribute of its name.
struct State {
    ql::Ref copy{"copy", "copy"};
    ql::Ref logging{"logging", "logging"};
    ql::Ref pd{"pd", "pandas"};
    ql::Ref rca_runner_helpers{"rca_runner_helpers", "quor_lumbrel.engine.implementations.rca.rca_runner_helpers"};
    ql::Ref results{"results", "quor_lumbrel.engine.entities.results"};
    ql::Ref runners{"runners", "quor_lumbrel.engine.implementations.runners"};
    ql::Ref test_pool{"test_pool", "quor_lumbrel.engine.test_pool"};
    // With no module path this refers to an attribute of this module, so the walk calls whatever
    // is set under that name when it starts.
    ql::Ref run_test_with_context{"run_test_with_context"};
    // The error classes are this module's, named by the failure that raises one.
    ql::Ref self_module{"sys.modules[__name__]", "quor_lumbrel.engine.implementations.rca.quor_rca_runner"};
};
ql::ModuleState<State> S("quor_lumbrel.engine.implementations.rca.quor_rca_runner");
}  // namespace


namespace {
namespace nb = nanobind;
// Serves both as the logger's name and as the module given to the Python function `run`.
constexpr const char *kMod = "quor_lumbrel.engine.implementations.rca.quor_rca_runner";

nb::object helpers() { return S.rca_runner_helpers.get(); }

// The error classes build their own messages from the one value they name.
[[noreturn]] void raise(const char *cls, nb::handle value) {
    // The class is looked up as an attribute of this module and called with the value, so the
    // exception set below is a complete instance. Throwing `python_error` then carries the Python
    // error already set through the C++ frames.
    nb::object exc = S.self_module().attr(cls)(value);
    PyErr_SetObject((PyObject *)Py_TYPE(exc.ptr()), exc.ptr());
    throw nb::python_error();
}


// Builds a new Python set, so a caller that hands the result on does not hand out the context's
// own collection.
nb::object set_of(nb::handle items) { return ql::builtin("set")(items); }

// Anything but a DataFrame, None included, counts as no issues, and so does a DataFrame without
// rows.
bool has_rows(nb::handle issues) {
    if (!nb::isinstance(issues, S.pd().attr("DataFrame"))) return false;
    return nb::len(issues) > 0;
}

// Parameters are layered in a fixed order: the test's template, then the values bound from the
// context, then the node's own. The answer feeds the walk: the flag decides which edges are open
// and the features can limit the parents it moves onto.
nb::tuple run_test_with_context(nb::handle test_name, nb::handle test_config, nb::handle rca_config, nb::handle ctx,
                                nb::handle node, nb::handle test_runner, nb::handle logger, nb::handle logs_storage) {
    nb::object features = nb::steal(PySet_New(nullptr));
    // The helper returns a deep copy, so the update below changes this run only and not the
    // template that `run` reuses for other nodes and contexts.
    nb::object cfg = helpers().attr("update_config_with_context")(test_config, ctx);
    nb::object node_config = rca_config.attr("tests").attr("config")[node];
    // A node may list a test without parameters of its own; the empty dict then makes the update
    // do nothing. The node itself is indexed directly and needs an entry in `config`.
    nb::object own = node_config.attr("get")(test_name, nb::dict());
    // Applied last so that the node wins: a node that sets `features` replaces the base features
    // bound from the context.
    cfg.attr("parameters").attr("update")(own);
    logger.attr("debug")("Test Parameters = %s", cfg.attr("parameters"));
    nb::object names = ctx.attr("dataset").attr("state").attr("names");
    nb::object base_features = set_of(ctx.attr("base_features"));
    logger.attr("info")("Running test at test node \"%s\" for features %s for dataset \"%s\"", node, base_features, names);
    nb::object result = test_runner.attr("run")(nb::arg("test_config") = cfg, nb::arg("logs_storage") = logs_storage);
    logger.attr("debug")("\tCompleted test \"%s\"", test_name);
    nb::object triple = result.attr("result");
    // A run without a result counts as a run without issues and names no features.
    if (triple.is_none()) return nb::make_tuple(result, false, features);
    // The second entry of the triple is the issues table, the same slot that the recommender
    // reads.
    nb::object issues = triple[1];
    bool found = has_rows(issues);
    if (found) {
        // Rows that name no feature are skipped and repeated names collapse: issues on a, a, None
        // and b give {a, b}.
        for (nb::handle f : issues["feature"])
            if (!f.is_none()) PySet_Add(features.ptr(), f.ptr());
        nb::object shown = nb::len(features) ? features : base_features;
        logger.attr("info")("Found %i issues at test node \"%s\" for features %s for dataset \"%s\"", nb::len(issues), node,
                            shown, names);
        // Issues that name no feature are put down to all base features. Otherwise a following
        // edge with a feature filter would get an empty set and could find no parent to move onto.
        if (nb::len(features) == 0) features = base_features;
    } else {
        logger.attr("info")("Found no issues at test node \"%s\"", node);
    }
    return nb::make_tuple(result, found, features);
}

// Identifies a dataset member by its state's id and its columns. The columns become a tuple so
// that the key can be hashed; their order counts, so (a, b) and (b, a) are different keys. An
// absent member stays None.
nb::object oid(nb::handle member) {
    if (member.is_none()) return nb::none();
    return nb::make_tuple(member.attr("state").attr("object_id"), ql::builtin("tuple")(member.attr("columns")));
}

// What a context's tests read: its datasets (with their columns), its model and entry point.
nb::object data_key(nb::handle ctx) {
    // Parent and child links and base features are left out on purpose: contexts reached over
    // different paths must give the same key when they read the same data. The entry point is part
    // of the key, so contexts that differ only there stay apart.
    nb::object model = ctx.attr("model");
    return nb::make_tuple(oid(ctx.attr("dataset")), oid(ctx.attr("dataset_labels")), oid(ctx.attr("comparison_dataset")),
                          oid(ctx.attr("comparison_dataset_labels")),
                          model.is_none() ? nb::object(nb::none()) : nb::object(model.attr("state").attr("object_id")),
                          ctx.attr("entrypoint"));
}

// Follows the `child_context` links from `ctx` back towards the context of the failed test,
// comparing by identity and starting with `ctx` itself. If C was made from B and B from A, then A
// is found from C, so the walk will not add A to the parents of C.
bool descends_from(nb::handle ctx, nb::handle candidate) {
    for (nb::object c = nb::borrow(ctx); !c.is_none(); c = c.attr("child_context"))
        if (c.is(candidate)) return true;
    return false;
}

nb::object run(nb::handle rca_config, nb::handle test_context, nb::handle code_scanner_result, nb::handle logs_storage) {
    nb::object logger = S.logging().attr("getLogger")(kMod);
    // Set again on each call, so the debug messages of the walk are dropped at this logger unless
    // the level is changed while it runs.
    logger.attr("setLevel")(S.logging().attr("INFO"));
    nb::object runner = S.runners()
                            .attr("QuorV1ContextAwareRunner")(nb::arg("code_scan_results") = code_scanner_result);
    nb::dict lookup;
    nb::object deepcopy = S.copy().attr("deepcopy");
    nb::object pool = S.test_pool().attr("ConfigTestPool")();
    nb::object templates = pool.attr("list_all_configs");
    // Copies keep the walk apart from the objects in the pool. Where two templates share an alias,
    // the later one replaces the earlier.
    for (nb::handle t : templates)
        lookup[t.attr("alias")] = deepcopy(t);
    nb::object graph = rca_config.attr("rca_networkx_graph");
    nb::object nodes = rca_config.attr("tests").attr("nodes");
    // An entry point named by the context takes precedence and must be a node of the plan; only
    // without one does the plan's default apply.
    nb::object entry = test_context.attr("entrypoint");
    if (!entry.is_none()) {
        if (!ql::contains(nodes, entry))
            raise("UnknownRCAEntryPointError", entry);
    } else {
        entry = rca_config.attr("rca").attr("default_entrypoint");
    }
    logger.attr("debug")("Started running RCA at entry point %s", entry);
    // The last pair pushed is the first popped, which makes the walk depth-first: of several
    // candidates of a node, the last one is followed first.
    nb::list stack;
    stack.append(nb::make_tuple(entry, test_context));
    nb::dict results;
    nb::dict result_has_issues;  // (node, context) -> whether its kept result found issues
    nb::object visited = nb::steal(PySet_New(nullptr));
    nb::dict canonical;  // data key -> the one context object for that data
    // Seeded with the start, so a lineage path that leads back to the same data gets this very
    // object instead of a second context.
    if (!test_context.is_none()) canonical[data_key(test_context)] = test_context;
    nb::object candidates_of = helpers().attr("get_candidate_transitions");
    nb::object run_one = S.run_test_with_context.get();
    while (nb::len(stack) > 0) {
        nb::object pair = stack.attr("pop")();
        nb::object node = pair[0], ctx = pair[1];
        // Checked before the data key is built, since that reads the members of the context.
        if (ctx.is_none()) raise("InvalidRCAContextError", node);
        // Tested here as well as before pushing, because a pair can be pushed twice before it is
        // first popped, for example when two branches both lead to it.
        nb::object visit = nb::make_tuple(node, data_key(ctx));
        if (ql::contains(visited, visit)) continue;
        // Marked before the tests run and the edges are followed, so an edge back to this node
        // with the same data finds it visited.
        PySet_Add(visited.ptr(), visit.ptr());
        logger.attr("debug")("Running tests at node %s with context %s", node, ctx);
        nb::list issues_stack;
        nb::object issue_features = nb::steal(PySet_New(nullptr));
        // Results are keyed by the context object, not by its data key. That gives one entry per
        // node and data because contexts with equal data were already replaced by one shared
        // object.
        nb::object key = nb::make_tuple(node, ctx);
        // A node without tests leaves no result and no flags, which the transition helper treats
        // as an outcome without issues.
        nb::object aliases = nodes[node];
        for (nb::handle alias : aliases) {
            logger.attr("debug")("\tRunning test \"%s\" with context %s", alias, ctx);
            if (!ql::contains(lookup, alias)) raise("UnknownTestError", alias);
            // The arguments go by the Python names of the registered function (`current_context`,
            // `current_node`), which differ from the C++ parameter names. A replacement set on the
            // module has to accept the same keywords.
            nb::object answer = run_one(nb::arg("test_name") = alias, nb::arg("test_config") = lookup[alias],
                                        nb::arg("rca_config") = rca_config, nb::arg("current_context") = ctx,
                                        nb::arg("current_node") = node, nb::arg("test_runner") = runner,
                                        nb::arg("logger") = logger, nb::arg("logs_storage") = logs_storage);
            // The features of all tests of the node are pooled, while the flags stay one per test;
            // the helper combines them into one outcome.
            issue_features.attr("update")(answer[2]);
            issues_stack.append(answer[1]);
            // A later test of the node does not hide the issues an earlier one found.
            bool found = ql::truth(answer[1]);
            // The kept result is overwritten until one with issues is stored. Outcomes none,
            // issues, none keep the second; issues, issues keep the first; if no test finds
            // anything, the last result stays.
            bool kept_found = ql::contains(result_has_issues, key) && ql::truth(result_has_issues[key]);
            if (!kept_found) {
                results[key] = answer[0];
                result_has_issues[key] = nb::bool_(found);
            }
        }
        nb::object candidates = candidates_of(nb::arg("rca_graph") = graph, nb::arg("node") = node, nb::arg("context") = ctx,
                                              nb::arg("issue_features") = issue_features,
                                              nb::arg("node_issues_stack") = issues_stack);
        logger.attr("debug")("Candidate test nodes/contexts indicated by test failure");
        // This is the context's own set, changed in place, so the links added below show up in the
        // contexts that key the results.
        nb::object parents = ctx.attr("parent_contexts");
        for (nb::handle cand : candidates) {
            nb::object next_node = cand[0];
            // An edge to the node named "T" ends its branch: nothing is pushed and no parent is
            // linked.
            if (ql::text(next_node) == "T") continue;
            nb::object next = cand[1];
            nb::object dk = data_key(next);
            // The first context seen for some data stands for all later ones. A later one is
            // dropped together with its `child_context`, and the walk and the parent links go on
            // with the first.
            if (ql::contains(canonical, dk)) next = canonical[dk];
            else canonical[dk] = next;
            // Only the push depends on the visit. The parent link below is made even for a visited
            // pair, so in a diamond both lower contexts get the shared ancestor as parent although
            // its tests run once.
            if (!ql::contains(visited, nb::make_tuple(next_node, dk)))
                stack.append(nb::make_tuple(next_node, next));
            // An ancestor met again through a lineage cycle is not made a parent of itself.
            if (!next.is(ctx) && !next.equal(ctx) && !descends_from(ctx, next)) PySet_Add(parents.ptr(), next.ptr());
        }
    }
    return S.results().attr("RCAResults")(nb::arg("results") = results);
}

}  // namespace

// String literals rather than constants, so that the compiler can join them with the neighbouring
// literals in the type hints below.
#define TEST "quor_lumbrel.engine.entities.test_config.entity_test.EntityTest"
#define RCA "quor_lumbrel.engine.entities.rca_config.rca_config."
#define RESULT "quor_lumbrel.engine.entities.results.entity_test_result.EntityTestResult"
#define STORAGE "quor_lumbrel.engine.interfaces.db.storage_test_logs.StorageTestLogs"
QL_MODULE("quor_lumbrel.engine.implementations.rca.quor_rca_runner", m) {
    nb::object exception = ql::builtin("Exception");
    // One row per error class: `arg` is the keyword its constructor takes, and the message is
    // `before`, the value and `after` joined.
    struct ErrorText {
        const char *name, *arg, *before, *after, *doc;
    };
    for (const ErrorText &e :
         {ErrorText{"UnknownRCAEntryPointError", "entrypoint", "The entry point \"",
                    "\" provided in the contextis not present in the RCA graph.",
                    "Raised when the entry point of a test context is not a node of the RCA graph."},
          ErrorText{"InvalidRCAContextError", "current_node", "No valid context for node ", "",
                    "Raised when the RCA walk reaches a node without a context to run its tests in."},
          ErrorText{"UnknownTestError", "test_name", "Unable to find test '", "'",
                    "Raised when an RCA node names a test that the test pool does not hold."}}) {
        // Owned copies for the lambda to capture by value, since the constructor is called long
        // after this loop variable is gone.
        std::string before = e.before, after = e.after;
        m.attr(e.name) = ql::Class(e.name, m)
                             .bases({exception})
                             .doc(e.doc)
                             .method(
                                 "__init__",
                                 [before, after](nb::handle self, nb::handle value) {
                                     // The finished message goes to the base constructor, so
                                     // `str()` of the error shows it: the value x gives "Unable to
                                     // find test 'x'" for `UnknownTestError`.
                                     ql::builtin("Exception")
                                         .attr("__init__")(self, nb::str((before + ql::text(value) + after).c_str()));
                                 },
                                 nb::arg("self"), nb::arg(e.arg),
                                 ql::hints({{e.arg, ql::builtin("str")}, {"return", nb::none()}}))
                             .build();
    }
    ql::def(m, "run_test_with_context", &run_test_with_context, nb::kw_only(), nb::arg("test_name"),
            nb::arg("test_config"), nb::arg("rca_config"), nb::arg("current_context"), nb::arg("current_node"),
            nb::arg("test_runner"), nb::arg("logger"), nb::arg("logs_storage").none(),
            "Run the test `test_name` of the RCA node `current_node` in `current_context` and return the triple "
            "(test result, whether it found issues, the features with issues).\n\n"
            "The configuration is bound to the context and given the node's own parameters; the features are "
            "those of the issues, or the context's base features when the issues name none.",
            ql::hints({{"test_name", nb::str("str")}, {"test_config", nb::str(TEST)}, {"rca_config", nb::str(RCA "RCAConfig")},
                       {"current_context", nb::str(RCA "QuorTestContext")}, {"current_node", nb::str("str")},
                       {"test_runner", nb::str("quor_lumbrel.engine.interfaces.runners.abstract_runner.ContextAwareAbstractRunner")},
                       {"logger", nb::str("logging.Logger")}, {"logs_storage", nb::str(STORAGE " | None")},
                       {"return", nb::str("tuple[" RESULT ", bool, set[str]]")}}));
    // Built as a free function with a qualified name, because it takes no `self`; the class below
    // receives it as a plain attribute.
    nb::object run_fn = ql::function("run", "QuorLineageRCARunner.run", kMod, &run, nb::kw_only(), nb::arg("rca_config"),
                                     nb::arg("test_context").none(), nb::arg("code_scanner_result"),
                                     nb::arg("logs_storage") = nb::none(),
                                     "Walk the RCA plan `rca_config` depth-first from the context `test_context` of a "
                                     "failed test up the data lineage, running each node's tests in each context it "
                                     "reaches, and return the `RCAResults` keyed by (node, context).\n\n"
                                     "Each node is visited once per distinct data. Raises `UnknownRCAEntryPointError`, "
                                     "`InvalidRCAContextError` or `UnknownTestError` for a plan that does not fit.",
                                     ql::hints({{"rca_config", nb::str(RCA "RCAConfig")},
                                                {"test_context", nb::str(RCA "QuorTestContext")},
                                                {"code_scanner_result", nb::str("quor_lumbrel.engine.interfaces.scanner.scan_results.AbstractCodeScannerResult")},
                                                {"logs_storage", nb::str(STORAGE " | None")},
                                                {"return", nb::str("quor_lumbrel.engine.entities.results.rca_result.RCAResults")}}));
    // The static wrapper keeps a call on an instance from passing that instance as an argument,
    // which the keyword-only signature would refuse.
    m.attr("QuorLineageRCARunner") =
        ql::Class("QuorLineageRCARunner", m)
            .doc("Runs an RCA plan along the data lineage of a scan, from the context of a failed test.")
            .attr("run", ql::builtin("staticmethod")(run_fn)).build();
}
