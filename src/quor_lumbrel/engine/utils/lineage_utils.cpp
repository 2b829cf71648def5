// quor_lumbrel.engine.utils.lineage_utils: the lineage graph of a set of
// states as a pydot graph: state nodes, function nodes of the calls that made
// them, clusters per function call or loop, rendered as DOT or JSON.
#include "quor_lumbrel/engine/entities/scanner/state_order.h"
#include "ql/classes.h"
#include "ql/module.h"
#include "ql/convert.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use; a test replaces one by
// setting the module attribute of its name.
struct State {
    ql::Ref dot_to_json{"dot_to_json", "quor_lumbrel.engine.utils.dot_to_json"};
    ql::Ref logging{"logging", "logging"};
    ql::Ref nodes{"nodes", "astroid.nodes"};
    ql::Ref pydot{"pydot", "pydot"};
    ql::Ref AbstractAgentState{"AbstractAgentState"};
    ql::Ref AbstractDataState{"AbstractDataState"};
    ql::Ref UnstructuredState{"UnstructuredState"};
    ql::Ref add_edge_to_lineage{"add_edge_to_lineage"};
    ql::Ref add_func_cluster{"add_func_cluster"};
    ql::Ref find_subgraph{"find_subgraph"};
    ql::Ref format_func_name{"format_func_name"};
    ql::Ref state_get_name{"state_get_name"};
    ql::Ref state_get_parent_func_nodes{"state_get_parent_func_nodes"};
    ql::Ref state_to_node{"state_to_node"};
};
ql::ModuleState<State> S("quor_lumbrel.engine.utils.lineage_utils");
}  // namespace


namespace {
namespace nb = nanobind;
const char *const MOD = "quor_lumbrel.engine.utils.lineage_utils";


nb::object pydot() { return S.pydot.get(); }
bool is_inst(nb::handle o, nb::handle cls) {
    int r = PyObject_IsInstance(o.ptr(), cls.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}
nb::str node_name_of(nb::handle state) {
    return nb::str(("node_" + nb::cast<std::string>(nb::getattr(state, "state_id").attr("hex"))).c_str());
}

nb::object state_get_name(nb::handle state) {
    nb::object own = nb::getattr(state, "state_name");
    if (ql::truth(own)) return own;
    nb::list parents = quor::states::ordered_parents(state);
    if (nb::len(parents)) {
        nb::object names = nb::getattr(state, "names");
        for (nb::handle p : parents) {
            nb::object pn = nb::getattr(p, "state_name");
            if (ql::truth(pn)) {
                if (ql::contains(names, pn)) return pn;
            }
        }
        if (ql::truth(names)) return ql::to_list(names)[0];
        for (nb::handle p : parents) {
            nb::object pn = nb::getattr(p, "state_name");
            if (ql::truth(pn)) return pn;
        }
    }
    if (is_inst(state, S.AbstractDataState.get())) return nb::str("AnonymousDFState");
    if (is_inst(state, S.AbstractAgentState.get())) return nb::str("AnonymousAgentState");
    if (is_inst(state, S.UnstructuredState.get())) return nb::str("AnonymousUnstructuredState");
    return nb::str("AnonymousState");
}

nb::object state_to_node(nb::handle state, nb::handle shape, nb::handle style, nb::handle fillcolor,
                         nb::handle fontsize) {
    return pydot().attr("Node")(node_name_of(state), nb::arg("style") = style, nb::arg("fillcolor") = fillcolor,
                                nb::arg("shape") = shape, nb::arg("fontsize") = fontsize);
}

// Function node names are made of source text. pydot reads an unquoted node
// name "a:b" as node a with port b, while edges keep the whole text, so a
// name holding a colon (a slice, a lambda, a dict literal) is given quoted:
// node and edges then agree on one name, which the JSON form unquotes again.
nb::object function_node(nb::handle name, nb::handle label) {
    nb::object id = nb::borrow(name);
    if (PyUnicode_Check(name.ptr())) {
        std::string text = nb::cast<std::string>(name);
        if (!text.empty() && text.front() != '"' && text.find(':') != std::string::npos)
            id = pydot().attr("quote_id_if_necessary")(name);
    }
    return pydot().attr("Node")(id, nb::arg("style") = "filled", nb::arg("fillcolor") = "#46A0FF",
                                nb::arg("shape") = "diamond", nb::arg("label") = label, nb::arg("fontsize") = 12);
}

nb::object state_get_parent_func_nodes(nb::handle state, nb::handle restricted_parent_subset) {
    nb::object result = nb::steal(PySet_New(nullptr));
    nb::object mapping = nb::getattr(state, "parent_func_mapping");
    if (mapping.is_none()) return result;
    nb::object fname = nb::getattr(mapping, "function_name");
    nb::object name = ql::to_str(fname) + nb::str(",") + ql::to_str(nb::getattr(mapping, "function_id"));
    nb::object fnode = function_node(name, fname);
    for (nb::handle parent : ql::to_list(nb::getattr(state, "parent"))) {
        if (!restricted_parent_subset.is_none()) {
            if (!ql::contains(restricted_parent_subset, parent)) continue;
        }
        nb::object edge = pydot().attr("Edge")(node_name_of(parent), fnode.attr("get_name")());
        if (PySet_Add(result.ptr(), nb::make_tuple(fnode, edge).ptr()) < 0) throw nb::python_error();
    }
    return result;
}

// Adds the edge unless the graph itself (not its clusters) already has one
// with the same ends; pydot keeps its edges keyed by their ends.
void add_edge_to_lineage(nb::handle dot_lineage, nb::handle edge_to_add) {
    nb::object existing = dot_lineage.attr("get_edge")(edge_to_add.attr("get_source")(),
                                                        edge_to_add.attr("get_destination")());
    if (nb::len(existing)) return;
    dot_lineage.attr("add_edge")(edge_to_add);
}

void add_func_cluster(nb::handle graph, nb::handle func_name) {
    nb::str entry(func_name);
    nb::object label = entry.attr("rsplit")(",", 1)[nb::int_(0)];
    nb::object cluster = pydot().attr("Subgraph")(nb::str("cluster_") + entry, nb::arg("graph_type") = "digraph",
                                                  nb::arg("label") = label, nb::arg("bgcolor") = "#50E6FF");
    graph.attr("add_subgraph")(cluster);
}

// Depth first, clusters in the order they were added; iterative.
nb::object find_subgraph(nb::handle graph, nb::handle graph_name) {
    std::vector<std::pair<nb::list, size_t>> stack;
    stack.emplace_back(ql::to_list(graph.attr("get_subgraph_list")()), 0);
    while (!stack.empty()) {
        auto &[subs, idx] = stack.back();
        if (idx >= nb::len(subs)) {
            stack.pop_back();
            continue;
        }
        nb::object sub = subs[idx++];
        if (sub.attr("get_name")().equal(graph_name)) return sub;
        nb::list inner(sub.attr("get_subgraph_list")());
        if (nb::len(inner)) stack.emplace_back(inner, 0);
    }
    return nb::none();
}

nb::str format_func_name(nb::handle node) {
    nb::str text(node.attr("as_string")());
    return ql::to_str(text.attr("split")("(", 1)[nb::int_(0)]);
}

// A link that one step cannot place is left out of the graph with a warning;
// the rest of the lineage is still drawn.
template <typename F>
void placing_link(nb::handle state, const char *what, F &&place) {
    try {
        place();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        S.logging().attr("getLogger")(MOD).attr("warning")(
            "Lineage graph: the %s of state %s is left out: %s: %s", what, nb::getattr(state, "state_id", nb::none()),
            nb::borrow(e.value()).type().attr("__name__"), nb::str(e.value()));
    }
}

std::string before_last_comma(const std::string &s) {
    size_t pos = s.rfind(',');
    return pos == std::string::npos ? s : s.substr(0, pos);
}

nb::object create_lineage_graph_from_nodes(nb::handle states_in_lineage, nb::handle lineage_format) {
    nb::object pd_ = pydot();
    nb::object graph = pd_.attr("Dot")("full-lineage", nb::arg("graph_type") = "digraph", nb::arg("compound") = "true");
    std::vector<std::string> graph_list;
    std::unordered_set<std::string> drawn_calls;  // function nodes of recorded calls
    nb::dict df_counter;
    nb::object Assign = S.nodes().attr("Assign");
    // Links are drawn in the order their parents are drawn: the pairs come as
    // a set, whose order follows object addresses and so changes from process
    // to process; parents outside the drawing come last, in name order.
    // A set of states is drawn in the order the scan captured them, so that
    // one scan draws one graph (the marks of repeated names are counted in
    // that order); a dict or list of states is drawn in its own order.
    nb::list drawn = quor::states::ordered_states(states_in_lineage);
    std::unordered_map<std::string, size_t> rank;
    for (nb::handle state : drawn)
        rank.emplace(nb::cast<std::string>(node_name_of(state)), rank.size());
    auto in_drawing_order = [&rank](nb::handle links) {
        std::vector<std::pair<std::pair<size_t, std::string>, nb::object>> keyed;
        for (nb::handle link : links) {
            std::string source;
            try {
                source = nb::cast<std::string>(ql::to_str(link[nb::int_(1)].attr("get_source")()));
            } catch (nb::python_error &e) {
                // A link that is no (node, edge) pair fails where it is drawn.
                if (!e.matches(PyExc_Exception)) throw;
            }
            auto at = rank.find(source);
            keyed.push_back({{at == rank.end() ? rank.size() : at->second, source}, nb::borrow(link)});
        }
        std::stable_sort(keyed.begin(), keyed.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
        nb::list out;
        for (auto &k : keyed) out.append(k.second);
        return out;
    };

    for (nb::handle state : drawn) {
        nb::object func_stack = nb::getattr(state, "func_stack");
        nb::object name = S.state_get_name()(state);
        nb::object key = nb::make_tuple(func_stack, name);
        long seen = df_counter.contains(key) ? ql::to_long(df_counter[key]) : 0;
        df_counter[key] = seen + 1;
        std::string label = nb::cast<std::string>(ql::to_str(name)) + std::string((size_t)seen, '`');

        nb::object target = graph;
        nb::list stack_entries(func_stack);
        if (nb::len(stack_entries) > 1) {
            for (nb::handle entry : stack_entries) {
                std::string e = nb::cast<std::string>(ql::to_str(entry));
                if (e == "main") continue;
                std::string cname = "cluster_" + e;
                nb::list found(target.attr("get_subgraph")(cname));
                if (nb::len(found) == 0) {
                    S.add_func_cluster()(target, entry);
                    graph_list.push_back(cname);
                    found = ql::to_list(target.attr("get_subgraph")(cname));
                }
                target = found[0];
            }
        }

        nb::object snode = S.state_to_node()(state);
        snode.attr("set_label")(label);
        target.attr("add_node")(snode);
        nb::object snode_name = snode.attr("get_name")();

        nb::object links = nb::steal(PySet_New(nullptr));
        placing_link(state, "producing call", [&] { links = S.state_get_parent_func_nodes()(state, states_in_lineage); });
        nb::object stmt = nb::getattr(state, "node");
        if (nb::len(links) == 0 && !stmt.is_none()) placing_link(state, "producing statement", [&] {
            nb::object source = is_inst(stmt, Assign) ? stmt.attr("value") : stmt;
            nb::object fname = S.format_func_name()(source);
            nb::object fn_name = ql::to_str(fname) + nb::str(",") + ql::to_str(nb::getattr(state, "state_id"));
            nb::object fnode = function_node(fn_name, fname);
            target.attr("add_node")(fnode);
            S.add_edge_to_lineage()(graph, pd_.attr("Edge")(fnode.attr("get_name")(), snode_name));
        });
        for (nb::handle link : in_drawing_order(links)) placing_link(state, "link to its producing call", [&] {
            nb::object fnode = link[nb::int_(0)], pedge = link[nb::int_(1)];
            std::string want = "cluster_" + nb::cast<std::string>(ql::to_str(fnode.attr("get")("label")));
            const std::string *match = nullptr;
            for (const std::string &g : graph_list)
                if (before_last_comma(g) == want) {
                    match = &g;
                    break;
                }
            if (match) {
                nb::object cluster = S.find_subgraph()(graph, nb::str(match->c_str()));
                if (cluster.is_none()) return;
                nb::list members(cluster.attr("get_node_list")());
                nb::list circles;
                for (nb::handle n : members)
                    if (n.attr("get")("shape").equal(nb::str("circle"))) circles.append(n);
                nb::list pick = nb::len(circles) ? circles : members;
                if (nb::len(pick) == 0) {
                    // The producing function's cluster holds only inner clusters so far.
                    PyErr_SetString(PyExc_IndexError, "the cluster of its producing function holds no node yet");
                    throw nb::python_error();
                }
                nb::object last = pick[nb::len(pick) - 1];
                nb::object edge = pd_.attr("Edge")(last.attr("get_name")(), snode_name,
                                                   nb::arg("ltail") = nb::str(match->c_str()));
                S.add_edge_to_lineage()(target, edge);
            } else {
                nb::object fname = fnode.attr("get_name")();
                // One recorded call is one node of the whole graph: states of
                // that call drawn in another cluster link to the node already
                // drawn instead of declaring it a second time (a name declared
                // twice has no single place in the JSON form).
                std::string key = nb::cast<std::string>(ql::to_str(fname));
                if (nb::len(target.attr("get_node")(fname)) == 0 && !drawn_calls.count(key)) {
                    target.attr("add_node")(fnode);
                    drawn_calls.insert(key);
                }
                S.add_edge_to_lineage()(graph, pedge);
                S.add_edge_to_lineage()(graph, pd_.attr("Edge")(fname, snode_name));
            }
        });
    }

    std::string fmt = nb::cast<std::string>(ql::to_str(lineage_format));
    if (fmt == "dot") return graph.attr("to_string")();
    if (fmt == "json")
        return S.dot_to_json().attr("generate_json_lineage")(graph);
    throw nb::value_error(("Invalid format: " + fmt).c_str());
}

}  // namespace

QL_MODULE("quor_lumbrel.engine.utils.lineage_utils", m) {
    m.attr("pydot") = pydot();
    // Taken from the scanner package, which may still be loading: it binds
    // these names before it loads anything that comes back here.
    nb::object scanner = ql::imp("quor_lumbrel.engine.entities.scanner");
    for (const char *name : {"AbstractAgentState", "AbstractDataState", "UnstructuredState"})
        m.attr(name) = scanner.attr(name);
    nb::object base = ql::imp("quor_lumbrel.engine.entities.scanner.base_state_objects");
    m.attr("State") = base.attr("State");
    m.attr("FunctionMapping") = base.attr("FunctionMapping");

    auto fn = [&](const char *name, auto &&f, auto... args) {
        m.attr(name) = ql::function(name, name, MOD, f, args...);
    };
    fn("state_get_name", &state_get_name, nb::arg("state"),
       "Returns the name a state is drawn with: its own, else a parent's that it also bears, else its first "
       "name, else an anonymous name of its kind.");
    fn("state_to_node", &state_to_node, nb::arg("state"), nb::arg("shape") = "circle", nb::arg("style") = "filled",
       nb::arg("fillcolor") = "#FFE18E", nb::arg("fontsize") = 12, "Returns the graph node of a state.");
    fn("state_get_parent_func_nodes", &state_get_parent_func_nodes, nb::arg("state"),
       nb::arg("restricted_parent_subset") = nb::none(),
       "Returns the (function node, edge) pairs that link each parent of the state (of the subset, when given) "
       "to the node of the call that made the state; an empty set without a recorded call.");
    fn("add_edge_to_lineage", &add_edge_to_lineage, nb::arg("dot_lineage"), nb::arg("edge_to_add"),
       "Adds the edge to the graph unless the graph already has one with the same ends.");
    fn("add_func_cluster", &add_func_cluster, nb::arg("graph"), nb::arg("func_name"),
       "Adds the cluster of a function call to the graph, labelled with the function's name.");
    fn("find_subgraph", &find_subgraph, nb::arg("graph"), nb::arg("graph_name"),
       "Returns the cluster of that name at any depth of the graph, or None.");
    fn("format_func_name", &format_func_name, nb::arg("node"),
       "Returns the source text of a call node up to its first parenthesis.");
    fn("create_lineage_graph_from_nodes", &create_lineage_graph_from_nodes, nb::arg("states_in_lineage"),
       nb::arg("lineage_format") = "dot",
       "Returns the lineage graph of the states, with the nodes of the calls that made them and a cluster per "
       "call, as DOT text (\"dot\") or its JSON form (\"json\"); raises `ValueError` for another format.");
}
