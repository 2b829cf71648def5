// quor_lumbrel.engine.entities.rca_config.rca_config: the plan of a root-cause
// analysis (a graph of test nodes with transition options, checked while it is
// validated) and the test contexts that an analysis runs in.
#include "ql/checked.h"
#include "ql/classes.h"
#include "ql/module.h"
#include "ql/context.h"
#include "ql/convert.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use; a test replaces one by
// setting the module attribute of its name.
struct State {
    ql::Ref copy{"copy", "copy"};
    ql::Ref networkx{"networkx", "networkx"};
    // Classes the module body makes.
    ql::Ref Options{"QuorRCATransitionOptions"};
    // This name and its neighbours without an import path must match the attributes that the
    // module body sets further down; renaming a class there means renaming it here.
    ql::Ref ConditionEnum{"TransitionCondition"};
    ql::Ref QuorDataset{"QuorDataset"};
    ql::Ref QuorModel{"QuorModel"};
    ql::Ref QuorTestContext{"QuorTestContext"};
    ql::Ref get_datastate{"get_datastate"};
};
ql::ModuleState<State> S("quor_lumbrel.engine.entities.rca_config.rca_config");
}  // namespace


namespace {
namespace nb = nanobind;

constexpr const char *kMod = "quor_lumbrel.engine.entities.rca_config.rca_config";
// Source and target. The third member, the options, may be left out.
constexpr long MIN_EDGE_COMPONENTS = 2;

// Classes of this module, kept for the validators and operations below.

nb::object nx() { return S.networkx.get(); }

// Pydantic collects a ValueError raised in a validator into its ValidationError, so these refusals
// reach the caller as ordinary validation failures; a TypeError, for example, would escape
// unwrapped.
[[noreturn]] void value_error(const std::string &msg) { throw nb::value_error(msg.c_str()); }

using ql::contains;

// Accepts lists, tuples and their subclasses. Validators that run before the type check use it to
// hand other values on untouched, a string included, instead of walking them as edges.
bool is_sequence(nb::handle v) { return PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()); }

// Refuses the first edge with fewer members than an edge needs.
void check_edge_sizes(nb::handle v) {
    for (nb::handle edge : v) {
        Py_ssize_t n = PyObject_Length(edge.ptr());
        // An edge without a length, such as the number 5, leaves a Python error set. Clearing it
        // and counting 0 members gives that edge the same ValueError as one that is too short.
        if (n < 0) {
            PyErr_Clear();
            n = 0;
        }
        if (n < MIN_EDGE_COMPONENTS)
            value_error("Invalid edge " + nb::cast<std::string>(nb::str(edge)) +
                        ". A valid edge must be a tuple with at least " + std::to_string(MIN_EDGE_COMPONENTS) +
                        " members.");
    }
}

// Turns an edge into a triple, judging by the type of its third member; members after the third
// are dropped. It needs at least two members: validate_graph_edges checks that beforehand, while a
// direct Python caller gets an IndexError for a shorter edge. Source and target are taken as they
// are, their type being left to the declared field type.
nb::object process_edge(nb::handle anedge) {
    nb::object src = anedge[0], dst = anedge[1];
    if (nb::len(anedge) == (size_t)MIN_EDGE_COMPONENTS) return nb::make_tuple(src, dst, S.Options()());
    nb::object third = anedge[2];
    // Tested ahead of model_validate because a boolean is shorthand for a condition, not options
    // data: ("a", "b", True) is an edge from a to b taken when the tests of a found issues.
    if (PyBool_Check(third.ptr())) {
        nb::object cond = S.ConditionEnum().attr(third.ptr() == Py_True ? "failure" : "success");
        return nb::make_tuple(src, dst, S.Options()(nb::arg("condition") = cond));
    }
    // None is kept, not replaced by defaults; options_data supplies those when the networkx graph
    // is built.
    if (third.is_none() || nb::isinstance(third, S.Options())) return nb::make_tuple(src, dst, third);
    // Usually a dict such as {"feature_filter": True}, where omitted fields take their defaults. A
    // failure here is a pydantic ValidationError, itself a ValueError, so the validation of the
    // whole graph reports it.
    return nb::make_tuple(src, dst, S.Options().attr("model_validate")(third));
}

// An empty list or tuple gets through the edge and cycle validators without complaint, as they
// have nothing to walk, so the refusal has to come from here.
nb::object validate_graph_not_empty(nb::handle, nb::handle v) {
    if (is_sequence(v) && nb::len(v) == 0) value_error("Empty DAG for RCA graph.");
    return nb::borrow(v);
}

// Normalises the graph and closes it with the terminal node. For [("a", "b"), ("a", "c", True)]
// the result is a to b with default options, a to c on failure, then ("b", "T", None) and ("c",
// "T", None). Running it on its own result adds nothing, since by then each node except "T" starts
// an edge.
nb::object validate_graph_edges(nb::handle, nb::handle v) {
    if (!is_sequence(v)) return nb::borrow(v);  // the declared type refuses it
    check_edge_sizes(v);
    nb::list edges;
    for (nb::handle edge : v) edges.append(process_edge(edge));
    for (nb::handle edge : edges)
        if (edge[0].equal(nb::str("T"))) value_error("The terminal node \"T\" canot be used as a non-terminal node.");
    // Every node that starts no edge is joined to the terminal node, in the
    // order in which the nodes first appear.
    nb::dict nodes, sources;
    // The dicts serve as ordered sets: the keys keep the order of first appearance, which fixes
    // the order of the added edges. Node names must be hashable. A self loop counts as starting an
    // edge, so its node is not joined to "T" on that account.
    for (nb::handle edge : edges) {
        nodes[edge[0]] = nb::none();
        nodes[edge[1]] = nb::none();
        sources[edge[0]] = nb::none();
    }
    // This is the same Python list as `edges`, not a copy. The loop below walks `nodes`, so
    // appending does not disturb it.
    nb::list result = edges;
    for (auto [node, _] : nodes) {
        // An edge such as ("a", "T") puts "T" among the nodes; without the second test it would be
        // given an edge to itself.
        if (contains(sources, node) || node.equal(nb::str("T"))) continue;
        result.append(nb::make_tuple(node, "T", nb::none()));
    }
    return result;
}

// Reads the first two members of an edge and ignores the rest, so it works on raw edges as well as
// on normalised triples; that is also why it checks the sizes itself. Self loops are left to
// validate_graph_invalid_self_cycles, which can judge them by their options.
nb::object validate_graph_no_cycles(nb::handle, nb::handle v) {
    if (!is_sequence(v)) return nb::borrow(v);
    check_edge_sizes(v);
    nb::object G = nx().attr("DiGraph")();
    for (nb::handle edge : v) G.attr("add_edge")(edge[0], edge[1]);
    nb::set loops;
    for (nb::handle e : nx().attr("selfloop_edges")(G)) loops.add(e[0]);
    for (nb::handle cycle : nx().attr("simple_cycles")(G)) {
        if (nb::len(cycle) > 1 && !contains(loops, cycle[0]))
            value_error("Found one cycle for the nodes \"" + nb::cast<std::string>(nb::str(cycle)) +
                        "\". The RCA graph cannot contain cycles.");
    }
    return nb::borrow(v);
}

// None, as on the edges added towards "T", becomes default options, so an edge of the networkx
// graph carries all five option attributes and readers can index them without a fallback.
nb::dict options_data(nb::handle options) {
    nb::object o = options.is_none() ? S.Options()() : nb::borrow(options);
    return ql::checked<nb::dict>(o.attr("model_dump")(), "model_dump()");
}

// Needs checked triples, because it reads the third member of every edge. A DiGraph holds one edge
// per ordered pair: if a to b is listed twice, one edge remains and the options of the later entry
// replace those of the earlier.
nb::object networkx_graph(nb::handle graph) {
    nb::object G = nx().attr("DiGraph")();
    for (nb::handle edge : graph) G.attr("add_edge")(edge[0], edge[1], **options_data(edge[2]));
    return G;
}

// Runs after the type check, so the edges are triples with validated options. ("a", "a",
// {"switch_to_parent_context": True}) passes, because the next round runs in another context; a
// plain ("a", "a") has the default False and is refused.
nb::object validate_graph_invalid_self_cycles(nb::handle, nb::handle v) {
    nb::object G = networkx_graph(v);
    // With `data` set, networkx yields (source, target, attributes), and the attributes are the
    // dumped options of the edge.
    for (nb::handle e : nx().attr("selfloop_edges")(G, nb::arg("data") = true)) {
        if (!ql::truth(nb::object(e[2])["switch_to_parent_context"]))
            value_error("Self loops with no context switch " +
                        nb::cast<std::string>(nb::str(nb::make_tuple(e[0], e[1]))) + " are not allowed.");
    }
    return nb::borrow(v);
}

// Looks for the entry point among the edge sources. As validate_graph_edges has already joined the
// nodes without outgoing edges to "T", a leaf qualifies too: for [("a", "b")] both "a" and "b" are
// accepted, while "T" and unknown names are refused.
nb::object check_entry_point_exists(nb::handle self) {
    nb::object graph = self.attr("graph");
    if (nb::len(graph) == 0) value_error("Empty DAG for RCA graph.");
    nb::object entry = self.attr("default_entrypoint");
    for (nb::handle edge : graph)
        if (edge[0].equal(entry)) return nb::borrow(self);
    value_error("Unknown default entry point \"" + nb::cast<std::string>(nb::str(entry)) + "\" for RCA graph.");
}

// Cross-checks the two halves of the config, which pydantic has validated separately by now.
// Checking edge sources is enough: in the normalised graph a target other than "T" starts an edge
// as well, so a node without tests shows up as a source. The reverse is allowed, and a label in
// `nodes` that the graph does not use passes.
nb::object check_rca_config(nb::handle self) {
    nb::object nodes = self.attr("tests").attr("nodes");
    for (auto [label, tests] : ql::checked<nb::dict>(nodes, "nodes")) {
        std::string l = nb::cast<std::string>(nb::str(label));
        if (l == "T") value_error("The label \"T\" is reserved and cannot be used as a test node label.");
        if (nb::len(tests) == 0) value_error("The label \"" + l + "\" has no tests associated with it.");
        // Stripping first means that a name of blanks alone, such as "  ", counts as empty.
        for (nb::handle t : tests)
            if (nb::len(t.attr("strip")()) == 0) value_error("Empty string test found for node \"" + l + "\"");
    }
    nb::object graph = self.attr("rca").attr("graph");
    if (nb::len(graph) == 0) value_error("Empty DAG for RCA graph.");
    for (nb::handle edge : graph) {
        if (edge[0].equal(nb::str("T"))) continue;
        if (!contains(nodes, edge[0]))
            value_error("Unable to find node \"" + nb::cast<std::string>(nb::str(nb::object(edge[0]))) + "\" in test nodes.");
    }
    return nb::borrow(self);
}

// Changes the config of this object in place. Overrides nest as node label, test alias, own
// parameter, then the name of the triggering test's parameter. With {"n": {"t": {"columns":
// "features"}}} and test_parameters {"features": ["x"]}, config["n"]["t"]["columns"] becomes
// ["x"].
void apply_test_overrides(nb::handle self, nb::handle test_parameters) {
    nb::object tests = self.attr("tests");
    nb::object overrides = tests.attr("config_overrides");
    if (overrides.is_none()) return;
    nb::object config = tests.attr("config");
    nb::object deepcopy = S.copy().attr("deepcopy");
    for (auto [label, per_alias] : ql::checked<nb::dict>(overrides, "overrides")) {
        // Labels and aliases that the config lacks are skipped, never created. The innermost
        // parameter is different: it is added to the alias when it was not there before.
        if (!contains(config, label)) continue;
        nb::object node_config = config[label];
        for (auto [alias, mapping] : ql::checked<nb::dict>(per_alias, "per_alias")) {
            if (!contains(node_config, alias)) continue;
            nb::object params = node_config[alias];
            for (auto [own, triggering] : ql::checked<nb::dict>(mapping, "mapping")) {
                if (!contains(test_parameters, triggering)) continue;
                // Without the deep copy, two node tests tied to the same list would share it with
                // each other and with the triggering test, and a change by one would show in all
                // of them.
                params[own] = deepcopy(test_parameters[triggering]);
            }
        }
    }
}

#define STATES "quor_lumbrel.engine.entities.scanner.base_state_objects."
#define SCAN_RESULT "quor_lumbrel.engine.interfaces.scanner.scan_results.AbstractCodeScannerResult"
// An edge of an RCA graph once checked: source, target and its options.
#define EDGE "tuple[str, str, QuorRCATransitionOptions | None]"
#define EDGES "list[" EDGE "]"

// ---- test contexts --------------------------------------------------------

nb::object dataset_from_state(nb::handle cls, nb::handle astate, nb::handle is_base, nb::handle column_filter) {
    nb::object features = astate.attr("features");
    // A state known as "a" and "b" is named "a,b"; one without names gets an empty name.
    nb::object name = nb::str(",").attr("join")(astate.attr("names"));
    nb::list columns;
    // Without a filter the columns keep the order of the state's features. With one they come out
    // sorted and free of duplicates: features b, a, c and filter c, b, z give b, c. The unknown z
    // is dropped silently.
    if (column_filter.is_none()) {
        for (nb::handle f : features) columns.append(f);
    } else {
        nb::set wanted = nb::set(column_filter);
        nb::set chosen;
        for (nb::handle f : features)
            if (contains(wanted, f)) chosen.add(f);
        columns = ql::checked<nb::list>(ql::builtin("sorted")(chosen), "sorted()");
    }
    // `base` is a required boolean field that does not accept None, so an omitted `is_base` is
    // turned into False here.
    return cls(nb::arg("name") = name, nb::arg("object_id") = astate.attr("object_id"), nb::arg("state") = astate,
               nb::arg("uri") = nb::none(), nb::arg("base") = is_base.is_none() ? nb::bool_(false) : nb::borrow(is_base),
               nb::arg("columns") = columns);
}

// BaseModel defines equality, which leaves the class unhashable unless it has its own hash. The
// sum may collide, as id 5 with base True and id 6 with base False both give 6; equality then
// tells them apart. Columns stay out of it, so context_from_test can reassign them without
// changing the hash.
Py_hash_t dataset_hash(nb::handle self) {
    return (Py_hash_t)(nb::hash(self.attr("object_id")) + nb::hash(self.attr("base")));
}

nb::object model_from_state(nb::handle cls, nb::handle astate) {
    nb::object names = astate.attr("names");
    nb::object name = nb::str("AnonymousModel");
    // Stopping at the first item works for any iterable, with no need for indexing, and an empty
    // one leaves the placeholder name.
    for (nb::handle n : names) {
        name = nb::borrow(n);
        break;
    }
    return cls(nb::arg("name") = name, nb::arg("state") = astate, nb::arg("object_id") = astate.attr("object_id"),
               nb::arg("uri") = nb::none(), nb::arg("trained") = false);
}

// The object id alone decides the hash. Models without an id all share the hash of None and are
// told apart by equality.
Py_hash_t model_hash(nb::handle self) {
    nb::object oid = self.attr("object_id");
    if (oid.is_none()) return nb::hash(oid);
    return nb::hash(oid);  // an int hashes to itself
}

// None and an empty state both count as missing; None is tested first because it has no length.
bool data_present(nb::handle state) { return !state.is_none() && nb::len(state) > 0; }

// Passes the state alone, so the dataset is not marked as base and keeps all features as columns.
nb::object dataset_plain(nb::handle state) {
    return S.QuorDataset().attr("from_scanned_state")(state);
}

// Training data and labels are each a single state, whereas validation data and labels are
// sequences of states paired by position. The validation dataset must have a length even when
// there is none, so an empty sequence is expected there and not None.
nb::list model_test_contexts(nb::handle, nb::handle astate) {
    nb::object model = S.QuorModel().attr("from_scanned_state")(astate);
    nb::object td = astate.attr("training_dataset"), tl = astate.attr("training_labels");
    nb::object vd = astate.attr("validation_dataset"), vl = astate.attr("validation_labels");
    nb::list out;
    if (!data_present(td) || !data_present(tl)) return out;
    if (nb::len(vd) > 0) {
        // Pairs stop at the shorter sequence: three validation datasets with two label sets give
        // two contexts. Validation data without any labels gives an empty list, not the context of
        // the training data alone.
        size_t n = std::min(nb::len(vd), nb::len(vl));
        for (size_t i = 0; i < n; ++i)
            out.append(S.QuorTestContext()(nb::arg("dataset") = dataset_plain(td),
                                           nb::arg("dataset_labels") = dataset_plain(tl),
                                           nb::arg("comparison_dataset") = dataset_plain(vd[i]),
                                           nb::arg("comparison_dataset_labels") = dataset_plain(vl[i]),
                                           nb::arg("model") = model));
    } else {
        out.append(S.QuorTestContext()(nb::arg("dataset") = dataset_plain(td),
                                       nb::arg("dataset_labels") = dataset_plain(tl), nb::arg("model") = model));
    }
    return out;
}

// A missing id and an id that the scan does not know both end as None, which the optional fields
// of a test context accept.
nb::object get_datastate(nb::handle object_id, nb::handle scan_results) {
    if (object_id.is_none()) return nb::none();
    nb::object state = scan_results.attr("get_dataframe_state_by_object_id")(object_id);
    if (state.is_none()) return nb::none();
    return dataset_plain(state);
}

// Resolves the object ids in the test's parameters against the scan results and joins what it
// finds into a context. The parameters need to behave like a dict, as they are read with `get` and
// a membership test. An id without a matching model state leaves the model None.
nb::object context_from_test(nb::handle test_config, nb::handle scan_results) {
    nb::object params = test_config.attr("parameters");
    nb::object model = nb::none();
    nb::object model_id = params.attr("get")("model");
    if (!model_id.is_none()) {
        nb::object mstate = scan_results.attr("get_model_state_by_object_id")(model_id);
        if (!mstate.is_none()) model = S.QuorModel().attr("from_scanned_state")(mstate);
    }
    nb::object gd = S.get_datastate.get();
    // The label parameters are named in the singular, "dataset_label", while the context fields
    // they fill are plural, "dataset_labels".
    auto ds = [&](const char *key) {
        return gd(nb::arg("object_id") = params.attr("get")(key), nb::arg("scan_results") = scan_results);
    };
    // `dataset` is the one required field among these: a test whose "dataset" parameter is absent
    // or matches no state fails here with a ValidationError, whereas the other four may be None.
    nb::object ctx = S.QuorTestContext()(
        nb::arg("dataset") = ds("dataset"), nb::arg("dataset_labels") = ds("dataset_label"),
        nb::arg("comparison_dataset") = ds("comparison_dataset"),
        nb::arg("comparison_dataset_labels") = ds("comparison_dataset_label"), nb::arg("model") = model);
    nb::list base_features;
    if (ql::truth(test_config.attr("requires_dataset_features"))) {
        // Features named by the test take precedence over those of the scanned dataset.
        if (contains(params, nb::str("features")))
            base_features = nb::list(nb::object(params["features"]));
        else
            base_features = nb::list(nb::object(ctx.attr("dataset").attr("state").attr("features")));
        // Pydantic neither checks nor copies on plain assignment, so both datasets and
        // `base_features` end up holding one and the same list; changing it in place through one
        // shows in the others.
        ctx.attr("dataset").attr("columns") = base_features;
        nb::object comparison = ctx.attr("comparison_dataset");
        if (!comparison.is_none()) comparison.attr("columns") = base_features;
    }
    ctx.attr("base_features") = base_features;
    return ctx;
}

// Shared by the hash and the equality of a context. Keeping the hash to members that equality also
// compares is what guarantees equal hashes for equal contexts.
const char *DATA_MEMBERS[] = {"dataset", "dataset_labels", "comparison_dataset", "comparison_dataset_labels", "model"};

// Adds the hashes as Python integers, which cannot overflow, and hashes the total to bring it back
// into range. The sum ignores order, so swapping dataset and comparison dataset gives the same
// hash and equality has to separate them. Parents are left out, so adding one does not change the
// hash of a context that already sits in a set.
Py_hash_t context_hash(nb::handle self) {
    nb::object total = nb::int_(0);
    for (const char *m : DATA_MEMBERS) total = total + nb::int_(nb::hash(self.attr(m)));
    return nb::hash(total);
}

// Compares parents and entry point besides the data members, but not `child_context` or
// `base_features`. Where a parent and its child point at each other, following the child link as
// well could recurse without end.
bool context_eq(nb::handle self, nb::handle other) {
    if (!nb::isinstance(other, S.QuorTestContext())) return false;
    for (const char *m : DATA_MEMBERS)
        if (!self.attr(m).equal(other.attr(m))) return false;
    if (!self.attr("parent_contexts").equal(other.attr("parent_contexts"))) return false;
    return self.attr("entrypoint").equal(other.attr("entrypoint"));
}

std::string context_str(nb::handle self) {
    auto name_or_none = [](nb::handle rec) {
        return rec.is_none() ? std::string("None") : nb::cast<std::string>(nb::str(nb::object(rec.attr("name"))));
    };
    // Label datasets are printed as whole records, unlike the datasets and the model, which appear
    // by name; their scanned state stays out because the field is declared with repr off.
    auto text_or_none = [](nb::handle rec) { return nb::cast<std::string>(nb::str(rec)); };
    return "Base Dataset = " + nb::cast<std::string>(nb::str(nb::object(self.attr("dataset").attr("name")))) +
           ", Base Label Dataset = " + text_or_none(self.attr("dataset_labels")) +
           ", Comparison Dataset = " + name_or_none(self.attr("comparison_dataset")) +
           ", Comparison Label Dataset = " + text_or_none(self.attr("comparison_dataset_labels")) +
           ", Model = " + name_or_none(self.attr("model"));
}


// The options of an RCA graph's edges (with their enums); returns the options class.
nb::object add_transition_types(nb::module_ &m, nb::handle BaseModel) {
    nb::object str_t = ql::builtin("str"), bool_t = ql::builtin("bool");
    nb::object LTO = ql::make_enum("LineageTransitionOption", m,
                                   {{"COMPARISON", nb::str("COMPARISON")},
                                    {"BASE", nb::str("BASE")},
                                    {"COMPARISON_LABEL", nb::str("COMPARISON_LABEL")},
                                    {"BASE_LABEL", nb::str("BASE_LABEL")}},
                                   str_t);
    LTO.attr("__doc__") = nb::str("Which member of a test context an edge moves onto its parents in the lineage: the "
                                  "base or comparison dataset, or the labels of either.");
    m.attr("LineageTransitionOption") = LTO;
    nb::object TC = ql::make_enum("TransitionCondition", m,
                                  {{"success", nb::str("success")},
                                   {"failure", nb::str("failure")},
                                   {"either", nb::str("either")}},
                                  str_t);
    TC.attr("__doc__") = nb::str("When an RCA edge is taken: after a node whose tests passed (``success``), found "
                                 "issues (``failure``), or either way.");
    m.attr("TransitionCondition") = TC;

    // Every field has a default, so the class can be built without arguments. process_edge relies
    // on that for pairs and options_data for None; a required field added here would break both.
    nb::object options = ql::Class("QuorRCATransitionOptions", m)
                             .bases({BaseModel})
                             .doc("The options of an edge of an RCA graph: when it is taken, whether it moves to "
                                  "the parent contexts (and which dataset of the context it moves), whether base "
                                  "and comparison must stay linked, and whether the next tests are limited to the "
                                  "features with issues.")
                             .field("condition", TC, TC.attr("either"))
                             .field("switch_to_parent_context", bool_t, nb::bool_(false))
                             .field("lineage_transition_option", LTO, LTO.attr("BASE"))
                             .field("maintain_base_comparison_linkage", bool_t, nb::bool_(false))
                             .field("feature_filter", bool_t, nb::bool_(false))
                             .build();
    m.attr("QuorRCATransitionOptions") = options;
    return options;
}

// The test contexts of an RCA: datasets, models and the contexts that join them.
void add_test_contexts(nb::module_ &m, nb::handle BaseModel, nb::handle Field, nb::handle typing, nb::handle scanner) {
    nb::object str_t = ql::builtin("str"), int_t = ql::builtin("int"), bool_t = ql::builtin("bool");
    nb::object dict_t = ql::builtin("dict"), list_t = ql::builtin("list"), set_t = ql::builtin("set");
    nb::object opt_int = ql::optional(int_t), opt_str = ql::optional(str_t);
    // Keeps the bulky state out of the printed form. No default is given, so the field remains
    // required.
    nb::object norepr = Field(nb::arg("repr") = false);
    nb::object QuorDataset =
        ql::Class("QuorDataset", m)
            .bases({BaseModel})
            .doc("Class to represent a dataset within an RCA config.")
            .field("name", str_t)
            .field("object_id", opt_int, nb::none())
            .field("state", scanner.attr("AbstractDataState"), norepr)
            .field("uri", opt_str, nb::none())
            .field("base", bool_t)
            .field("config", dict_t, Field(nb::arg("default_factory") = dict_t))
            .field("columns", list_t[str_t], Field(nb::arg("default_factory") = list_t))
            .method("__hash__", &dataset_hash, nb::arg("self"))
            .class_method("from_scanned_state", &dataset_from_state, nb::arg("cls"), nb::arg("astate").none(),
                          nb::arg("is_base") = nb::none(), nb::arg("column_filter") = nb::none(),
                          "The dataset of the data state `astate`, named after its variable names, with all its "
                          "features as columns or, given `column_filter`, those of its features in the filter "
                          "(sorted).",
                          ql::hints({{"astate", nb::str(STATES "AbstractDataState")}, {"is_base", nb::str("bool | None")},
                                     {"column_filter", nb::str("collections.abc.Iterable[str] | None")},
                                     {"return", nb::str("QuorDataset")}}))
            .build();
    m.attr("QuorDataset") = QuorDataset;

    nb::object QuorModel =
        ql::Class("QuorModel", m)
            .bases({BaseModel})
            .doc("Class to represent a model within an RCA config.")
            .field("name", str_t)
            .field("state", scanner.attr("ModelState"), Field(nb::arg("repr") = false))
            .field("object_id", opt_int, nb::none())
            .field("uri", opt_str, nb::none())
            .field("trained", bool_t)
            .method("__hash__", &model_hash, nb::arg("self"))
            .class_method("from_scanned_state", &model_from_state, nb::arg("cls"), nb::arg("astate").none(),
                          "The model of the model state `astate`, named after its first variable name "
                          "(``AnonymousModel`` without one).",
                          ql::hints({{"astate", nb::str(STATES "ModelState")}, {"return", nb::str("QuorModel")}}))
            .class_method("get_test_contexts", &model_test_contexts, nb::arg("cls"), nb::arg("astate").none(),
                          "The test contexts of the model state `astate`: one per validation dataset and labels "
                          "compared with its training data and labels, or one of the training data alone; none "
                          "without training data and labels.",
                          ql::hints({{"astate", nb::str(STATES "ModelState")}, {"return", nb::str("list[QuorTestContext]")}}))
            .build();
    m.attr("QuorModel") = QuorModel;

    // The two link fields name the class in strings because it does not exist yet while its fields
    // are declared. `parent_contexts` is a set of contexts, so the class needs its own hash beside
    // its own equality: Python drops the inherited hash from a class that defines equality alone.
    nb::object QuorTestContext =
        ql::Class("QuorTestContext", m)
            .bases({BaseModel})
            .doc("Class to represent a context within an RCA config")
            .field("dataset", QuorDataset)
            .field("dataset_labels", ql::optional(QuorDataset), nb::none())
            .field("comparison_dataset", ql::optional(QuorDataset), nb::none())
            .field("comparison_dataset_labels", ql::optional(QuorDataset), nb::none())
            .field("model", ql::optional(QuorModel), nb::none())
            .field("entrypoint", opt_str, nb::none())
            .field("parent_contexts", nb::str("set[QuorTestContext]"), Field(nb::arg("default_factory") = set_t))
            .field("child_context", nb::str("Optional[QuorTestContext]"), nb::none())
            .field("base_features", list_t[str_t], Field(nb::arg("default_factory") = list_t))
            .method("__hash__", &context_hash, nb::arg("self"))
            .method("__eq__", &context_eq, nb::arg("self"), nb::arg("other").none())
            .method("__str__", &context_str, nb::arg("self"))
            .static_method("from_test", &context_from_test, nb::arg("test_config").none(), nb::arg("scan_results").none(),
                           "The context of the test configuration `test_config`: its datasets and model looked up "
                           "in `scan_results` by the object ids of its parameters, with its features as base "
                           "features when the test requires dataset features.",
                           ql::hints({{"test_config", nb::str("quor_lumbrel.engine.entities.test_config.entity_test.EntityTest")},
                                      {"scan_results", nb::str(SCAN_RESULT)}, {"return", nb::str("QuorTestContext")}}))
            .build();
    m.attr("QuorTestContext") = QuorTestContext;
    // These are the two names in the string annotations that Python's builtins do not provide. The
    // rebuild resolves them and completes the model, so it has to follow the class build.
    nb::dict ns;
    ns["QuorTestContext"] = QuorTestContext;
    ns["Optional"] = typing.attr("Optional");
    ql::OwnModels own;
    QuorTestContext.attr("model_rebuild")(nb::arg("_types_namespace") = ns);
}

}  // namespace

// Builds the classes in the order of their dependencies: edge options, then the graph that uses
// them, then the config joining graph and tests, then the recommender config. A raw graph passes
// through the validators of QuorRCA, which turn it into triples ending at "T"; RCAConfig checks
// these against the test nodes and offers them as a networkx graph. The test contexts form a
// separate group, filled from scan results.
QL_MODULE("quor_lumbrel.engine.entities.rca_config.rca_config", m) {
    nb::object pyd = ql::imp("pydantic");
    nb::object typing = ql::imp("typing");
    nb::object BaseModel = pyd.attr("BaseModel"), Field = pyd.attr("Field");
    nb::object str_t = ql::builtin("str"), int_t = ql::builtin("int"), bool_t = ql::builtin("bool");
    nb::object dict_t = ql::builtin("dict"), list_t = ql::builtin("list"), set_t = ql::builtin("set");
    nb::object Any = typing.attr("Any");
    nb::object QSV = ql::imp("quor_lumbrel.engine.utils.semver_pydantic").attr("QuorSemanticVersion");
    nb::object scanner = ql::imp("quor_lumbrel.engine.entities.scanner");

    // networkx announces its loopback backend twice when loaded under some test
    // runners; that one warning is silenced for the load only.
    {
        nb::object warnings = ql::imp("warnings");
        ql::with(warnings.attr("catch_warnings")(), [&] {
            warnings.attr("filterwarnings")("ignore", nb::arg("message") =
                                                          "networkx backend defined more than once: nx-loopback");
            // Loaded while the filter is in force. Later lookups find the module already imported,
            // so its import-time warning does not come back.
            ql::imp("networkx");
        });
    }

    m.attr("MIN_EDGE_COMPONENTS") = MIN_EDGE_COMPONENTS;

    nb::object options = add_transition_types(m, BaseModel);

    // Node label, then test alias, then parameter name, down to a value of any type.
    nb::object str_params = dict_t[nb::make_tuple(str_t, dict_t[nb::make_tuple(str_t, dict_t[nb::make_tuple(str_t, Any)])])];
    // The innermost values are strings because they are names of the triggering test's parameters,
    // which apply_test_overrides looks up.
    nb::object str_overrides =
        dict_t[nb::make_tuple(str_t, dict_t[nb::make_tuple(str_t, dict_t[nb::make_tuple(str_t, str_t)])])];
    nb::object QuorTests = ql::Class("QuorTests", m)
                               .bases({BaseModel})
                               .doc("Class to represent the tests and their config to be run at each node of the RCA.")
                               .field("nodes", dict_t[nb::make_tuple(str_t, list_t[str_t])])
                               .field("config", str_params)
                               .field("config_overrides", ql::optional(str_overrides), nb::none())
                               .build();
    m.attr("QuorTests") = QuorTests;

    const std::string mod = kMod;
    auto fv = [&](const char *mode) { return pyd.attr("field_validator")("graph", nb::arg("mode") = mode); };
    // A validator before the field's own check sees the graph as given (any
    // value); one after it sees the checked list of edges. Each returns it.
    auto cls_fn = [&](const char *name, nb::object (*fn)(nb::handle, nb::handle), const char *doc,
                      const char *graph_t = "Any") {
        return ql::function(name, std::string("QuorRCA.") + name, mod, fn, nb::arg("cls"), nb::arg("v").none(), doc,
                            ql::hints({{"v", nb::str(graph_t)}, {"return", nb::str(graph_t)}}));
    };
    // A checked edge has exactly three members, so a pair given by the caller fits this type only
    // because validate_graph_edges has already added its options.
    nb::object edge_t = typing.attr("Tuple")[nb::make_tuple(str_t, str_t, ql::optional(options))];
    // Pydantic runs the before validators, the type check, the after validator and finally the
    // model validator, which is skipped if the field has failed. Among before validators it starts
    // with the one defined last, so the cycle check must cope with edges as the caller wrote them.
    nb::object QuorRCA =
        ql::Class("QuorRCA", m)
            .bases({BaseModel})
            .doc("Class representing the DAG indicating how the RCA is to be run.")
            .field("graph", list_t[edge_t])
            .field("default_entrypoint", str_t)
            .validator("validate_graph_not_empty", fv("before"),
                       cls_fn("validate_graph_not_empty", &validate_graph_not_empty, "Refuse an empty graph."))
            .validator("validate_graph_edges", fv("before"),
                       cls_fn("validate_graph_edges", &validate_graph_edges,
                              "Check the edges and give each its options (a boolean third member means a "
                              "``failure`` edge when true, ``success`` when false); every node that starts no edge "
                              "is joined to the terminal node ``T``, which itself may start none."))
            .validator("validate_graph_no_cycles", fv("before"),
                       cls_fn("validate_graph_no_cycles", &validate_graph_no_cycles,
                              "Refuse a graph with a cycle through more than one node."))
            .validator("validate_graph_invalid_self_cycles", fv("after"),
                       cls_fn("validate_graph_invalid_self_cycles", &validate_graph_invalid_self_cycles,
                              "Refuse an edge from a node to itself that does not switch to the parent context.", EDGES))
            .validator("check_entry_point_exists", pyd.attr("model_validator")(nb::arg("mode") = "after"),
                       ql::function("check_entry_point_exists", "QuorRCA.check_entry_point_exists", mod,
                                    &check_entry_point_exists, nb::arg("self"),
                                    "Refuse a default entry point that starts no edge of the graph.",
                                    ql::hints({{"return", nb::str("QuorRCA")}})),
                       false)
            .build();
    m.attr("QuorRCA") = QuorRCA;

    // Both fields are validated before `_check_rca_config` runs, so that check sees the normalised
    // graph. The networkx property builds a new graph on every access: callers may change the
    // result without touching the config, and should keep it when they need it repeatedly.
    nb::object RCAConfig =
        ql::Class("RCAConfig", m)
            .bases({BaseModel})
            .doc("Implementation agnostic class representing the RCA.")
            .field("tests", QuorTests)
            .field("rca", QuorRCA)
            .validator("_check_rca_config", pyd.attr("model_validator")(nb::arg("mode") = "after"),
                       ql::function("_check_rca_config", "RCAConfig._check_rca_config", mod, &check_rca_config,
                                    nb::arg("self")),
                       false)
            .method("apply_test_overrides", &apply_test_overrides, nb::arg("self"), nb::arg("test_parameters").none(),
                    "Fill in the node tests' parameters that `config_overrides` ties to parameters of the triggering "
                    "test, from `test_parameters` (copied); parameters it does not give stay as they are.",
                    ql::hints({{"test_parameters", nb::str("dict[str, Any]")}, {"return", nb::none()}}))
            .property("rca_networkx_graph", [](nb::handle self) { return networkx_graph(self.attr("rca").attr("graph")); },
                      ql::docstring{"The RCA graph as a networkx `DiGraph`, each edge carrying its options as attributes."})
            .build();
    m.attr("RCAConfig") = RCAConfig;

    m.attr("RCARecommenderConfig") = ql::Class("RCARecommenderConfig", m)
                                         .bases({BaseModel})
                                         .doc("The RCA recommender configuration.")
                                         .field("test_name", str_t)
                                         .field("test_version", QSV)
                                         .field("rca_config", RCAConfig)
                                         .build();

    ql::def(m, "process_edge", &process_edge, nb::arg("anedge").none(),
            "The edge `anedge` as a (source, target, options) triple: default options for a pair, a ``failure`` "
            "(True) or ``success`` (False) condition for a boolean, else the options validated.",
            ql::hints({{"anedge", nb::str("collections.abc.Sequence[Any]")}, {"return", nb::str(EDGE)}}));

    add_test_contexts(m, BaseModel, Field, typing, scanner);

    // context_from_test calls this function through the module attribute and by keyword, so its
    // name and both argument names must stay in step with that call.
    ql::def(m, "get_datastate", &get_datastate, nb::arg("object_id").none(), nb::arg("scan_results").none(),
            "The dataset of the data state of `scan_results` with the object id `object_id`, or None.",
            ql::hints({{"object_id", nb::str("int | None")}, {"scan_results", nb::str(SCAN_RESULT)},
                       {"return", nb::str("QuorDataset | None")}}));
}
