// quor_lumbrel.engine.utils.dot_to_json: the JSON form of a lineage graph
// held as a pydot graph, written straight from the graph object (no layout
// step, no Graphviz tools).
//
// Objects (subgraphs and nodes) and edges are numbered depth first by two
// counters; the numbers are written into the given graph as the `_gvid`
// attribute of every element and stay there, so DOT text written later from
// the same graph carries them, and converting the graph again gives the same
// numbers and the same document.
#include "ql/checked.h"
#include "ql/classes.h"
#include "ql/module.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use; a test replaces one by
// setting the module attribute of its name.
struct State {
    ql::Ref itertools{"itertools", "itertools"};
    ql::Ref json{"json", "json"};
    ql::Ref os{"os", "os"};
    ql::Ref pydot{"pydot", "pydot"};
    ql::Ref sys{"sys", "sys"};
    ql::Ref tempfile{"tempfile", "tempfile"};
    ql::Ref code_scanner{"code_scanner", "quor_lumbrel.engine.implementations.scanner.code_scanner"};
    ql::Ref NodeName{"NodeName"};  // typing.NewType over str, made by the module body
};
ql::ModuleState<State> S("quor_lumbrel.engine.utils.dot_to_json");
}  // namespace


namespace {
namespace nb = nanobind;

const char *const MOD = "quor_lumbrel.engine.utils.dot_to_json";

nb::object next_of(nb::handle counter) { return ql::builtin("next")(counter); }
// Without a counter the numbering starts at 0. A counter passed in is shared, so the recursive
// calls continue where their caller stopped instead of starting over.
nb::object fresh_counter(nb::handle counter) {
    return counter.is_none() ? S.itertools().attr("count")() : nb::borrow(counter);
}

// Strips one pair of quotes, and only when the text both starts and ends with one; escapes inside
// stay as they are. Values that are not texts, such as the integer _gvid, come back unchanged.
nb::object unquote(nb::handle text) {
    if (PyUnicode_Check(text.ptr())) {
        const Py_ssize_t n = PyUnicode_GetLength(text.ptr());
        if (n >= 1 && PyUnicode_ReadChar(text.ptr(), 0) == '"' && PyUnicode_ReadChar(text.ptr(), n - 1) == '"') {
            // The upper bound is held at 1 or more for a text that is one lone quote: its first
            // and last characters are the same, and the range 1 to 1 gives an empty text.
            PyObject *inner = PyUnicode_Substring(text.ptr(), 1, n - 1 > 1 ? n - 1 : 1);
            if (!inner) throw nb::python_error();
            return nb::steal(inner);
        }
    }
    return nb::borrow(text);
}

// Builds a new dictionary, so the caller can add keys to the result without changing the graph's
// own attributes. If two names differ only in their quotes, the later one wins.
nb::dict unquoted_attrs(nb::handle node_attrs) {
    nb::dict out;
    for (nb::handle item : node_attrs.attr("items")()) out[unquote(item[0])] = unquote(item[1]);
    return out;
}

// The unquoted form is for output only. Lookups of edge ends use the name as stored, quotes
// included.
nb::object get_node_name(nb::handle node) { return S.NodeName()(unquote(node.attr("get_name")())); }

// Numbers the graph, then each subgraph followed by its contents, then the graph's own nodes. A
// root holding subgraph S with node n, and a node m beside S, gives root 0, S 1, n 2 and m 3.
void set_node_gvids(nb::handle graph, nb::handle gvid_counter) {
    nb::object counter = fresh_counter(gvid_counter);
    // In a recursive call the subgraph already has its number from the caller, and this test keeps
    // it from drawing a second one. A root numbered 0 counts as unset, so a repeated conversion
    // draws 0 for it again and the numbers after it do not shift.
    if (!nb::bool_(graph.attr("get")("_gvid"))) graph.attr("set")("_gvid", next_of(counter));
    for (nb::handle sub : graph.attr("get_subgraph_list")()) {
        // Overwrites any earlier number, and must come before the recursion, which relies on
        // finding it set.
        sub.attr("set")("_gvid", next_of(counter));
        set_node_gvids(sub, counter);
    }
    for (nb::handle node : graph.attr("get_node_list")()) node.attr("set")("_gvid", next_of(counter));
}

// Uses a counter separate from the objects' one, so an edge and a node may share a number. Edges
// inside subgraphs are numbered before those of the enclosing graph, the same order in which
// generate_nodes_and_edges lists them.
void set_edge_gvids(nb::handle graph, nb::handle gvid_counter) {
    nb::object counter = fresh_counter(gvid_counter);
    for (nb::handle sub : graph.attr("get_subgraph_list")()) set_edge_gvids(sub, counter);
    for (nb::handle edge : graph.attr("get_edge_list")()) edge.attr("set")("_gvid", next_of(counter));
}

// Node names as stored must be unique across the whole graph: edges find
// their ends by that name.
void enumerate_node_names(nb::handle graph, nb::dict &nodes_by_name) {
    // One dictionary is filled across all levels of the recursion, so an edge can join nodes that
    // sit in different subgraphs.
    for (nb::handle node : graph.attr("get_node_list")()) {
        nb::object name = node.attr("get_name")();
        // A name found twice, even in two different subgraphs, stops the conversion with an
        // AssertionError, because an edge could not tell which of the two nodes it means.
        if (nodes_by_name.contains(name)) {
            PyErr_SetNone(PyExc_AssertionError);
            throw nb::python_error();
        }
        nodes_by_name[name] = node;
    }
    for (nb::handle sub : graph.attr("get_subgraph_list")()) enumerate_node_names(sub, nodes_by_name);
}

// Requires set_node_gvids to have run already; otherwise the node has no number to return.
nb::object gvid_of_end(nb::handle nodes_by_name, nb::handle end_name) {
    // A missing end raises KeyError carrying the end's name as stored.
    PyObject *node = PyObject_GetItem(nodes_by_name.ptr(), end_name.ptr());
    if (!node) throw nb::python_error();
    return nb::steal(node).attr("get")("_gvid");
}

// Returns three lists: every object below this graph, every edge below it, and the records of its
// direct children. The caller needs the third to fill a subgraph's list of members without taking
// in deeper levels. The graph passed in gets no record of its own.
nb::tuple generate_nodes_and_edges(nb::handle graph, nb::handle all_nodes_by_name) {
    nb::list nodes, edges, direct_child_nodes;
    // The record returned is the same dictionary that was appended to nodes, so keys added to it
    // later, such as the member list of a subgraph, appear in the output too.
    auto make_node = [&](nb::handle element) {
        nb::dict record = unquoted_attrs(element.attr("get_attributes")());
        // Set after the attributes are copied, so the element's own name replaces an attribute
        // called name.
        record["name"] = get_node_name(element);
        nodes.append(record);
        return record;
    };
    for (nb::handle sub : graph.attr("get_subgraph_list")()) {
        // The subgraph's record is appended before those of its contents, which keeps the object
        // list in the order of the _gvid numbers.
        nb::dict record = make_node(sub);
        direct_child_nodes.append(record);
        nb::tuple inner = generate_nodes_and_edges(sub, all_nodes_by_name);
        nb::list children;
        // Takes direct children only. If subgraph 1 holds subgraph 2 with node 3, and also node 4,
        // its list is 2 and 4, while 3 is listed under subgraph 2.
        for (nb::handle child : inner[2]) children.append(child["_gvid"]);
        record["nodes"] = children;
        nodes.attr("extend")(inner[0]);
        edges.attr("extend")(inner[1]);
    }
    for (nb::handle node : graph.attr("get_node_list")()) direct_child_nodes.append(make_node(node));
    for (nb::handle edge : graph.attr("get_edge_list")()) {
        nb::dict record = unquoted_attrs(edge.attr("get_attributes")());
        // The ends are written as object numbers, not names. An edge from node 2 to node 3 gets
        // tail 2 and head 3, replacing attributes of those names.
        record["tail"] = gvid_of_end(all_nodes_by_name, edge.attr("get_source")());
        record["head"] = gvid_of_end(all_nodes_by_name, edge.attr("get_destination")());
        edges.append(record);
    }
    return nb::make_tuple(nodes, edges, direct_child_nodes);
}

// The order of steps matters: records copy the _gvid attributes, so both numberings come first,
// and the name index must be complete before any edge is resolved. The root uses up number 0 but
// is not among the objects, so in a newly numbered graph the first object listed has number 1.
nb::object generate_json_lineage(nb::handle dot_lineage, nb::handle indent) {
    set_node_gvids(dot_lineage, nb::none());
    set_edge_gvids(dot_lineage, nb::none());
    nb::dict nodes_by_name;
    enumerate_node_names(dot_lineage, nodes_by_name);
    nb::tuple records = generate_nodes_and_edges(dot_lineage, nodes_by_name);
    nb::dict document;
    document["objects"] = records[0];
    document["edges"] = records[1];
    // With indent None the document is a single line.
    return S.json().attr("dumps")(document, nb::arg("indent") = indent);
}

// Raises SystemExit instead of ending the process directly, so C++ objects are released on the way
// out and Python callers can still catch it.
[[noreturn]] void exit_with(int status) {
    nb::int_ code(status);
    PyErr_SetObject(PyExc_SystemExit, code.ptr());
    throw nb::python_error();
}

void print_to(const std::string &text, const char *stream) {
    // The stream is looked up on sys at each call, so output follows a redirected stdout or
    // stderr.
    ql::builtin("print")(text, nb::arg("file") = S.sys().attr(stream));
}

// The code scanner comes from another part of the engine and is loaded only
// when the tool runs, so that converting graphs never depends on it.
nb::object load_scanner() {
    const char *where = "quor_lumbrel.engine.implementations.scanner.code_scanner";
    std::string reason;
    try {
        nb::object mod = S.code_scanner.get();
        // A module that loads but has no such class is reported in the same way as a failed
        // import, with a reason worded like Python's own message.
        if (nb::hasattr(mod, "DebuggerCodeScanner")) return mod.attr("DebuggerCodeScanner");
        reason = std::string("cannot import name 'DebuggerCodeScanner' from '") + where + "'";
    } catch (nb::python_error &e) {
        // Only import failures become the short message. Any other exception raised while the
        // module loads passes through with its traceback.
        if (!e.matches(PyExc_ImportError)) throw;
        reason = nb::cast<std::string>(nb::str(e.value()));
    }
    // Keeps the report on one line even when the import error's text spans several.
    std::replace(reason.begin(), reason.end(), '\n', ' ');
    print_to("dot_to_json: the code scanner is not available (" + reason + ")", "stderr");
    exit_with(1);
}

// Developer tool: scan a script and write its full lineage graph as DOT text
// and as JSON into a new private temporary folder.
void main_entry() {
    nb::object sys = S.sys.get(), os = S.os.get();
    nb::list argv = ql::checked<nb::list>(sys.attr("argv"), "argv");
    if (nb::len(argv) < 2) {
        print_to("Usage: " + nb::cast<std::string>(nb::str(argv[0])) + " script.py", "stderr");
        exit_with(1);
    }
    nb::object scanner_cls = load_scanner();
    nb::object script_path = argv[1];
    nb::object open = ql::builtin("open");
    nb::object source;
    {
        // The script is opened and read before the change of directory below, since a relative
        // path on the command line would no longer resolve afterwards.
        nb::object f = open(script_path, nb::arg("encoding") = "utf-8");
        try {
            source = f.attr("read")();
        } catch (...) {
            // Closes the file on the failure path too, then passes the original exception on.
            f.attr("close")();
            throw;
        }
        f.attr("close")();
    }
    nb::object path_mod = os.attr("path");
    // From here on, relative file names resolve against the script's own folder, whatever
    // directory the tool was started from.
    os.attr("chdir")(path_mod.attr("dirname")(path_mod.attr("abspath")(script_path)));

    nb::dict scan_globals;
    scan_globals["__file__"] = nb::str(script_path);
    nb::object result = scanner_cls().attr("scan_code")(source, nb::arg("scan_globals") = scan_globals);
    nb::object dot_text = result.attr("create_full_lineage_graph")(nb::arg("graph_format") = "dot");

    // The folder is created anew on each run with access for its owner only, and it is not deleted
    // here, so the printed paths stay valid after the tool ends.
    nb::object out_dir = S.tempfile().attr("mkdtemp")(nb::arg("prefix") = "dot_to_json-");
    // Writes one text as UTF-8 into the output folder and returns the full path for the message
    // that reports it.
    auto write = [&](const char *file_name, nb::handle text) {
        nb::object target = path_mod.attr("join")(out_dir, file_name);
        nb::object f = open(target, "w", nb::arg("encoding") = "utf-8");
        try {
            f.attr("write")(text);
        } catch (...) {
            f.attr("close")();
            throw;
        }
        f.attr("close")();
        return nb::cast<std::string>(nb::str(target));
    };
    // Written before the text is parsed, so the DOT file is there to inspect if the JSON step
    // fails. It also predates the numbering, so that step adds no _gvid values to it.
    print_to("Wrote the DOT lineage graph to " + write("dot_to_json.dot", dot_text), "stdout");

    nb::object graphs = S.pydot().attr("graph_from_dot_data")(dot_text);
    // pydot returns None when it cannot parse the text, and otherwise a list of graphs, of which
    // only the first is converted.
    if (!nb::bool_(graphs)) {
        PyErr_SetNone(PyExc_AssertionError);
        throw nb::python_error();
    }
    nb::object json_text = generate_json_lineage(graphs[0], nb::none());
    print_to("Wrote the JSON lineage graph to " + write("dot_to_json.json", json_text), "stdout");
}

}  // namespace

QL_MODULE("quor_lumbrel.engine.utils.dot_to_json", m) {
    nb::object typing = ql::imp("typing");
    nb::object str_t = ql::builtin("str"), int_t = ql::builtin("int");

    nb::object NodeName = typing.attr("NewType")("NodeName", str_t);
    // NewType takes the module name from the calling Python frame, which is not this module here,
    // so it is set by hand.
    NodeName.attr("__module__") = MOD;
    m.attr("NodeName") = NodeName;

    nb::dict node_fields;
    node_fields["name"] = NodeName;
    node_fields["_gvid"] = int_t;
    node_fields["nodes"] = ql::optional(ql::subscript(ql::builtin("list"), int_t));
    m.attr("NodeDict") = ql::make_typed_dict("NodeDict", m, node_fields);
    m.attr("NodeDict").attr("__doc__") = "An object of the JSON lineage: its name, number and, for a subgraph, the "
                                         "numbers of its objects.";
    nb::dict edge_fields;
    for (const char *key : {"_gvid", "head", "tail"}) edge_fields[key] = int_t;
    m.attr("EdgeDict") = ql::make_typed_dict("EdgeDict", m, edge_fields);
    m.attr("EdgeDict").attr("__doc__") = "An edge of the JSON lineage: its number and the numbers of its two ends.";

    // Publishes a function under the same name and qualified name and under this module. The
    // docstrings are attached separately further down.
    auto fn = [&](const char *name, auto &&f, auto... args) {
        m.attr(name) = ql::function(name, name, MOD, f, args...);
    };
    // The lambdas here take owning objects and pass them on as handles, so each argument stays
    // alive for the whole call. The none() marker lets Python callers pass None.
    fn("unquote", [](nb::object text) { return unquote(text); }, nb::arg("text").none(),
       ql::hints({{"text", nb::str("Any")}, {"return", nb::str("Any")}}));
    fn("unquoted_attrs", [](nb::object attrs) { return unquoted_attrs(attrs); }, nb::arg("node_attrs").none(),
       ql::hints({{"node_attrs", nb::str("dict[str, Any]")}, {"return", nb::str("dict[str, Any]")}}));
    fn("get_node_name", [](nb::object node) { return get_node_name(node); }, nb::arg("node").none());
    fn("set_node_gvids", [](nb::object g, nb::object c) { set_node_gvids(g, c); }, nb::arg("dot_lineage").none(),
       nb::arg("gvid_counter").none() = nb::none(),
       ql::hints({{"gvid_counter", nb::str("Iterator[int] | None")}, {"return", nb::none()}}));
    fn("set_edge_gvids", [](nb::object g, nb::object c) { set_edge_gvids(g, c); }, nb::arg("dot_lineage").none(),
       nb::arg("gvid_counter").none() = nb::none(),
       ql::hints({{"gvid_counter", nb::str("Iterator[int] | None")}, {"return", nb::none()}}));
    fn("_generate_nodes_and_edges",
       [](nb::object g, nb::object index) { return generate_nodes_and_edges(g, index); },
       nb::arg("dot_lineage").none(), nb::arg("all_nodes_by_name").none());
    fn("generate_json_lineage", [](nb::object g, nb::object indent) { return generate_json_lineage(g, indent); },
       nb::arg("dot_lineage").none(), nb::arg("indent").none() = nb::none(),
       ql::hints({{"indent", nb::str("int | str | None")}, {"return", ql::builtin("str")}}));
    m.attr("unquote").attr("__doc__") = "Returns a text without the double quotes around it; anything else as it is.";
    m.attr("unquoted_attrs").attr("__doc__") = "Returns the attributes with their names and values unquoted.";
    m.attr("set_node_gvids").attr("__doc__") = "Assign unique ids for each node including subgraphs";
    m.attr("set_edge_gvids").attr("__doc__") = "Set unique incrementing id for edges";
    m.attr("get_node_name").attr("__doc__") = "Remove quotes from around a node name";
    m.attr("generate_json_lineage").attr("__doc__") =
        "Convert a pydot lineage graph to its JSON form. The object and edge numbers are written "
        "into the given graph as the `_gvid` attribute of every element and stay there.";
}

QL_MAIN("quor_lumbrel.engine.utils.dot_to_json") { main_entry(); }
