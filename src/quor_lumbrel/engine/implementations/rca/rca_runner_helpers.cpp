// quor_lumbrel.engine.implementations.rca.rca_runner_helpers: where the lineage
// walk goes after one node (the edges its outcome allows, onto the same
// context or onto parent contexts), and how a test configuration is bound to
// the datasets and model of a context.
#include "quor_lumbrel/engine/entities/scanner/state_order.h"
#include "ql/checked.h"
#include "ql/classes.h"
#include "ql/convert.h"
#include "ql/module.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use; a test replaces one by
// setting the module attribute of its name.
struct State {
    ql::Ref copy{"copy", "copy"};
    ql::Ref rca_config{"rca_config", "quor_lumbrel.engine.entities.rca_config"};
    // `get_candidate_transitions` reaches these two through the module rather than calling the C++
    // functions, so a replaced attribute takes effect there.
    ql::Ref get_valid_parent_contexts{"get_valid_parent_contexts"};  // names of this module
    ql::Ref is_valid_transition{"is_valid_transition"};
};
ql::ModuleState<State> S("quor_lumbrel.engine.implementations.rca.rca_runner_helpers");
}  // namespace


namespace {
namespace nb = nanobind;

nb::object deepcopy(nb::handle h) { return S.copy().attr("deepcopy")(h); }
using ql::truth;
// The text of an enum member or of a plain text.
std::string enum_text(nb::handle v) {
    // An enum member yields its `value`; an object without that attribute, such as the plain text
    // "BASE", is used as it is. Callers can therefore pass either form.
    nb::object value = nb::getattr(v, "value", nb::borrow(v));
    return nb::cast<std::string>(nb::str(value));
}

// The value goes into the parameters and its description into the metadata under the same key. For
// a dataset, `parameters["dataset"]` holds the state's id and
// `metadata["parameters"]["dataset"]["features"]` its columns.
void update_parameter_and_metadata(nb::handle test_config, nb::handle akey, nb::handle asubkey, nb::handle parameter_value,
                                   nb::handle metadata_value) {
    test_config.attr("parameters")[akey] = parameter_value;
    nb::object metadata = test_config.attr("metadata");
    // Each level is made only when missing, so metadata already held for other parameters
    // survives.
    if (!ql::contains(metadata, "parameters")) metadata["parameters"] = nb::dict();
    nb::object params = metadata["parameters"];
    if (!ql::contains(params, akey)) params[akey] = nb::dict();
    // Only the one subkey is replaced; other entries under `akey` stay.
    params[akey][asubkey] = metadata_value;
}

// Turns a test template into the configuration for one context. Members that the context lacks
// leave the template's own settings in place, apart from the dataset, which each context must
// have.
nb::object update_config_with_context(nb::handle test_config, nb::handle ctx) {
    // A deep copy is needed because the nested parameter and metadata dicts are written below, and
    // the walk passes the same template again for other contexts.
    nb::object cfg = deepcopy(test_config);
    nb::object params = cfg.attr("parameters");
    nb::object model = ctx.attr("model");
    if (!model.is_none()) params["model"] = model.attr("state").attr("object_id");
    nb::object base_features = ctx.attr("base_features");
    // Both conditions matter: a test that does not take `features` is not given the parameter, and
    // empty base features do not wipe out the configured ones.
    if (ql::contains(params, "features") && truth(base_features))
        params["features"] = base_features;
    // Each dataset is passed on by the id of its state, with its columns recorded in the metadata
    // only.
    auto bind = [&](const char *key, nb::handle ds) {
        update_parameter_and_metadata(cfg, nb::str(key), nb::str("features"), ds.attr("state").attr("object_id"),
                                      ds.attr("columns"));
    };
    bind("dataset", ctx.attr("dataset"));
    nb::object labels = ctx.attr("dataset_labels");
    if (!labels.is_none()) bind("dataset_label", labels);
    nb::object comparison = ctx.attr("comparison_dataset");
    // Comparison labels are bound only together with a comparison dataset; without one they are
    // ignored.
    if (!comparison.is_none()) {
        bind("comparison_dataset", comparison);
        nb::object comparison_labels = ctx.attr("comparison_dataset_labels");
        if (!comparison_labels.is_none()) bind("comparison_dataset_label", comparison_labels);
    }
    return cfg;
}

nb::list valid_parent_datastates(nb::handle dataset, nb::handle feature_filter, nb::handle required_base_features) {
    nb::object required = nb::borrow(required_base_features);
    // Empty requirements are turned into None. Left as an empty set, they would be met by any
    // parent, and the test against the filtered features would never run.
    if (!required.is_none() && !truth(required)) required = nb::none();
    nb::object from_state = S.rca_config().attr("QuorDataset").attr("from_scanned_state");
    nb::list out;
    // The result keeps this order, and through it the order in which the walk pushes the parent
    // contexts.
    nb::list parents = quor::states::ordered_parents(dataset.attr("state"));
    for (nb::handle parent : parents) {
        // Only None means no filter. An empty filter still filters: without required features it
        // admits no parent, as there is no feature to find.
        bool admit = feature_filter.is_none();
        // Without required features, one filtered feature that the parent has is enough.
        if (!admit && required.is_none()) {
            for (nb::handle f : feature_filter)
                if (truth(parent.attr("feature_present_in_datastate")(f))) { admit = true; break; }
        } else if (!admit) {
            // With required features the parent must list all of them, and the filter no longer
            // decides. With {a, b} required, a parent with a and c is refused even if the filter
            // is {a}.
            nb::object features = parent.attr("features");
            admit = true;
            for (nb::handle f : required)
                if (!ql::contains(features, f)) { admit = false; break; }
        }
        if (!admit) continue;
        // The filter also limits the columns of the new dataset, and None is passed on as such.
        // The dataset is marked as not being a base, whichever member it will replace.
        out.append(from_state(parent, nb::arg("is_base") = false, nb::arg("column_filter") = feature_filter));
    }
    return out;
}

// The context member that a lineage option moves onto its parents.
const char *moving_member(nb::handle option) {
    // The returned name is used to read the member and as the update key for the copy, so it has
    // to match the attribute of the context exactly.
    std::string o = enum_text(option);
    if (o == "BASE") return "dataset";
    if (o == "COMPARISON") return "comparison_dataset";
    if (o == "COMPARISON_LABEL") return "comparison_dataset_labels";
    if (o == "BASE_LABEL") return "dataset_labels";
    PyErr_SetString(PyExc_NotImplementedError, "Unknown data lineage transition specified.");
    throw nb::python_error();
}

// A walk that moves the comparison frame onto parents limited to the issue's
// features keeps the base frame limited to the features that parent still
// has. The scans that compare two frames read the base frame's features in the
// comparison frame, so a base with more columns than the moved comparison
// would ask it for columns it no longer lists: a parent without a feature
// ends that feature's walk there, and the others go on. A walk of the base
// frame is limited the same way by the parent it moves onto. None when the
// base stays as it is.
nb::object kept_base_frame(nb::handle rcacontext, const char *member, nb::handle feature_filter, nb::handle parent) {
    // Only a comparison move with a filter can leave the base with more columns than the
    // comparison, so every other case keeps the base.
    if (feature_filter.is_none() || std::string(member) != "comparison_dataset") return nb::none();
    nb::object base = rcacontext.attr("dataset");
    // `parent` is the already limited dataset, so these are the columns left after the filter.
    nb::object wanted = ql::builtin("set")(parent.attr("columns"));
    nb::list columns;
    for (nb::handle c : base.attr("columns"))
        if (ql::contains(wanted, c)) columns.append(c);
    // Sorted to give the narrowed frame a fixed column order, which matters because the walk's
    // data key depends on that order.
    columns.sort();
    // With no column in common the base is kept whole rather than emptied. Base columns a, b, c
    // and a parent with a, c give a base limited to a, c.
    if (nb::len(columns) == 0 || columns.equal(base.attr("columns"))) return nb::none();
    nb::dict update;
    update["columns"] = columns;
    // The copy replaces the columns alone; the base still refers to the same state.
    return base.attr("model_copy")(nb::arg("update") = update);
}

nb::list valid_parent_contexts(nb::handle rcacontext, nb::handle feature_filter, nb::handle entrypoint, nb::handle option,
                               bool linkage) {
    // An entry point passed in wins; otherwise the new contexts inherit the one of `rcacontext`.
    nb::object ep = entrypoint.is_none() ? nb::object(rcacontext.attr("entrypoint")) : nb::borrow(entrypoint);
    std::string o = enum_text(option);
    // Called before anything is built, so an unknown option raises even for a context that has no
    // parents.
    const char *member = moving_member(option);
    nb::object selected = nb::getattr(rcacontext, member);
    nb::list contexts;
    // A context without the chosen member has nothing to move, so this edge leads nowhere for it.
    if (selected.is_none()) return contexts;
    // The base features act as required features: with a filter, a parent missing one of them is
    // not entered. Without base features the looser test on the filter applies.
    nb::object base_features = ql::builtin("set")(rcacontext.attr("base_features"));
    for (nb::handle ref : valid_parent_datastates(selected, feature_filter, base_features)) {
        nb::object kept_base = kept_base_frame(rcacontext, member, feature_filter, ref);
        nb::dict update;
        update[member] = ref;
        // Cannot overwrite a moved base: a replacement base is returned only when the comparison
        // dataset is the member that moves.
        if (!kept_base.is_none()) update["dataset"] = kept_base;
        update["entrypoint"] = ep;
        // The link back to the context being left; the runner follows these links to recognise an
        // ancestor it meets again.
        update["child_context"] = rcacontext;
        // A fresh set for each context. Otherwise the copy would start with the parents of
        // `rcacontext`, and the runner adds to this set in place.
        update["parent_contexts"] = nb::steal(PySet_New(nullptr));
        contexts.append(rcacontext.attr("model_copy")(nb::arg("update") = update));
    }
    nb::object comparison = rcacontext.attr("comparison_dataset");
    // The linkage concerns the pair of base and comparison only, so moves of labels and contexts
    // without a comparison are returned unfiltered.
    if (!linkage || comparison.is_none() || (o != "BASE" && o != "COMPARISON")) return contexts;
    nb::object base_state = rcacontext.attr("dataset").attr("state");
    nb::object comparison_state = comparison.attr("state");
    // The comparison state is passed as the parent end, so the path is looked for from the base up
    // to the comparison.
    nb::object path = base_state.attr("get_all_states_between")(nb::arg("parent_state") = comparison_state);
    // The end that the move heads for is accepted on its own, whether or not the path includes it.
    // With raw, clean and final in a line, base at final and comparison at raw, the base may move
    // to clean, but not to a side input of final.
    nb::handle end = o == "BASE" ? comparison_state : base_state;
    const char *moved = o == "BASE" ? "dataset" : "comparison_dataset";
    nb::list kept;
    for (nb::handle c : contexts) {
        nb::object s = c.attr(moved).attr("state");
        if (ql::contains(path, s) || s.is(end) || s.equal(end)) kept.append(c);
    }
    return kept;
}

// An edge is looked up by its (source, target) pair. The condition texts are compared exactly, and
// one that is none of the three closes the edge.
bool is_valid_transition(nb::handle agraph, nb::handle anedge, bool has_issues) {
    std::string condition = enum_text(agraph.attr("edges")[anedge]["condition"]);
    return condition == "either" || (condition == "success" && !has_issues) || (condition == "failure" && has_issues);
}

// Decides the outcome of the node once, then turns each out-edge into the contexts it leads to and
// keeps those whose condition is met.
nb::list candidate_transitions(nb::handle graph, nb::handle node, nb::handle context, nb::handle issue_features,
                               nb::handle node_issues_stack) {
    nb::list out;
    // A node that the graph does not hold ends the branch instead of raising.
    if (!ql::contains(graph, node)) return out;
    // One test with issues makes the whole node fail. An empty stack leaves this false, so a node
    // without tests follows its `success` and `either` edges.
    bool has_issues = false;
    for (nb::handle flag : node_issues_stack) has_issues = has_issues || truth(flag);
    // With `data` true each edge comes as (source, target, attributes), hence the indices 1 and 2
    // below.
    for (nb::handle edge : graph.attr("out_edges")(node, nb::arg("data") = true)) {
        nb::object target = edge[1];
        nb::object attrs = edge[2];
        nb::list nexts;
        if (truth(attrs["switch_to_parent_context"])) {
            // An edge that asks for no filter passes None, which admits every parent. An empty
            // feature set is passed on as it is and does restrict the move.
            nb::object filter = truth(attrs["feature_filter"]) ? nb::borrow(issue_features) : nb::none();
            // No entry point is passed, so the new contexts keep the current one. The result is
            // checked to be a list, since the function behind the attribute may have been
            // replaced.
            nexts = ql::checked<nb::list>(S.get_valid_parent_contexts()(
                nb::arg("rcacontext") = context, nb::arg("feature_filter") = filter,
                nb::arg("data_lineage_transition_options") = attrs["lineage_transition_option"],
                nb::arg("maintain_base_comparison_linkage") = attrs["maintain_base_comparison_linkage"]), "get_valid_parent_contexts()");
        } else {
            // Without a switch the next node runs on the same context object, which the runner
            // recognises and does not link as its own parent.
            nexts.append(context);
        }
        nb::object pair = nb::make_tuple(node, target);
        for (nb::handle next : nexts) {
            // The outcome is passed as a single flag, so the check sees the node's combined result
            // and not that of one test.
            if (truth(S.is_valid_transition()(nb::arg("agraph") = graph, nb::arg("anedge") = pair,
                                                            nb::arg("current_node_has_issues") = has_issues)))
                out.append(nb::make_tuple(nb::str(target), next));
        }
    }
    return out;
}

}  // namespace

#define TEST "quor_lumbrel.engine.entities.test_config.entity_test.EntityTest"
#define RCA "quor_lumbrel.engine.entities.rca_config.rca_config."
#define FEATURES "collections.abc.Iterable[str] | None"
QL_MODULE("quor_lumbrel.engine.implementations.rca.rca_runner_helpers", m) {
    // Fetched at import because the enum member itself is the default of an argument registered
    // below.
    nb::object base_option = ql::imp("quor_lumbrel.engine.entities.rca_config").attr("LineageTransitionOption").attr("BASE");
    ql::def(m, "update_parameter_and_metadata", &update_parameter_and_metadata, nb::arg("test_config"), nb::arg("akey"),
            nb::arg("asubkey"), nb::arg("parameter_value").none(), nb::arg("metadata_value").none(),
            "Set the parameter `akey` of `test_config` to `parameter_value` and its metadata entry "
            "``metadata[\"parameters\"][akey][asubkey]`` to `metadata_value`, making the entries on the way.",
            ql::hints({{"test_config", nb::str(TEST)}, {"akey", nb::str("str")}, {"asubkey", nb::str("str")},
                       {"parameter_value", nb::str("Any")}, {"metadata_value", nb::str("Any")}, {"return", nb::none()}}));
    ql::def(m, "update_config_with_context", &update_config_with_context, nb::arg("test_config"),
            nb::arg("current_context"),
            "A copy of `test_config` bound to the datasets, labels and model of the RCA context `current_context` "
            "(its base features replacing the configured features, when it has some).",
            ql::hints({{"test_config", nb::str(TEST)}, {"current_context", nb::str(RCA "QuorTestContext")},
                       {"return", nb::str(TEST)}}));
    ql::def(m, "get_valid_parent_datastates", &valid_parent_datastates, nb::arg("dataset"),
            nb::arg("feature_filter") = nb::none(), nb::arg("required_base_features") = nb::none(),
            "The parents of the state of the RCA dataset `dataset` that the walk may move onto, as RCA datasets "
            "limited to `feature_filter`.\n\n"
            "Without a filter every parent qualifies; with one, a parent that holds every feature of "
            "`required_base_features` (when given) or else any filtered feature.",
            ql::hints({{"dataset", nb::str(RCA "QuorDataset")}, {"feature_filter", nb::str(FEATURES)},
                       {"required_base_features", nb::str("collections.abc.Collection[str] | None")},
                       {"return", nb::str("list[" RCA "QuorDataset]")}}));
    // Keyword-only, under names of their own: `option` and `linkage` in the C++ function are the
    // two long keywords here, and `get_candidate_transitions` calls it by those.
    ql::def(m, "get_valid_parent_contexts", &valid_parent_contexts, nb::kw_only(), nb::arg("rcacontext"),
            nb::arg("feature_filter") = nb::none(), nb::arg("entrypoint") = nb::none(),
            nb::arg("data_lineage_transition_options") = base_option,
            nb::arg("maintain_base_comparison_linkage") = false,
            "The contexts made from `rcacontext` by moving the dataset member that "
            "`data_lineage_transition_options` names onto each of its valid parents.\n\n"
            "With `maintain_base_comparison_linkage`, a moved base or comparison dataset must stay on the lineage "
            "between the two. Raises `NotImplementedError` for an unknown option.",
            ql::hints({{"rcacontext", nb::str(RCA "QuorTestContext")}, {"feature_filter", nb::str(FEATURES)},
                       {"entrypoint", nb::str("str | None")},
                       {"data_lineage_transition_options", nb::str(RCA "LineageTransitionOption")},
                       {"return", nb::str("list[" RCA "QuorTestContext]")}}));
    ql::def(m, "is_valid_transition", &is_valid_transition, nb::kw_only(), nb::arg("agraph"), nb::arg("anedge"),
            nb::arg("current_node_has_issues"),
            "Whether the walk may take the edge `anedge` of `agraph`: its condition is ``either``, or ``success`` "
            "with no issues, or ``failure`` with issues.", ql::hints({{"anedge", nb::str("tuple[str, str]")}}));
    ql::def(m, "get_candidate_transitions", &candidate_transitions, nb::arg("rca_graph"), nb::arg("node"),
            nb::arg("context"), nb::arg("issue_features").none(), nb::arg("node_issues_stack").none(),
            "The (next node, context) pairs the walk goes on to from `node` in `context`, over the out-edges of "
            "`node` whose condition the node's outcome meets (issues when any entry of `node_issues_stack` is "
            "true). An edge that switches to the parent context yields one pair per valid parent context, "
            "filtered to `issue_features` when the edge asks for it.",
            ql::hints({{"node", nb::str("str")}, {"context", nb::str(RCA "QuorTestContext")},
                       {"issue_features", nb::str(FEATURES)},
                       {"node_issues_stack", nb::str("collections.abc.Iterable[bool]")},
                       {"return", nb::str("list[tuple[str, " RCA "QuorTestContext]]")}}));
}
