// quor_lumbrel.engine.implementations.scanner.ast_parser: the statement map of
// one source text, and small structural questions about astroid nodes.
//
// The tracer only knows a frame's current line; the map answers which
// statement owns that line, in which function it lies, which names it binds
// and which names it reads through which call or operation. Parsing happens
// once per source; every later question is one map read plus a short walk
// over one statement. Trees are astroid's and are read through the
// interpreter.
#include "ql/checked.h"
#include "ql/classes.h"
#include "ql/module.h"

namespace {
namespace nb = nanobind;

constexpr const char *ANON_RETURN = "anon_return";

struct Astroid {
    nb::object parse, NodeNG, Expr, Assign, Return, For, AsyncFor, While, If, With, AsyncWith, FunctionDef, Call,
        Attribute, Subscript, Slice, Tuple, Name, AssignName, Import, ImportFrom, ListComp, GeneratorExp, SetComp,
        DictComp, Lambda;
    nb::object chain_types, loop_types, import_types, comprehension_types;
    nb::object defaultdict, deque, none_type, set_type;
};
Astroid *A = nullptr;  // filled when the module loads; lives as long as the process

bool isa(nb::handle obj, nb::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

nb::object attr_or_none(nb::handle obj, const char *name) {
    PyObject *v = nullptr;
    if (PyObject_GetOptionalAttrString(obj.ptr(), name, &v) < 0) throw nb::python_error();
    return v ? nb::steal(v) : nb::none();
}

nb::object new_parent_info() { return A->defaultdict(A->set_type); }

// parent_info[name].add(text): the defaultdict's subscript creates the set.
void credit(nb::handle parent_info, nb::handle name, nb::handle text) {
    nb::object bucket = nb::steal(PyObject_GetItem(parent_info.ptr(), name.ptr()));
    if (!bucket.is_valid()) throw nb::python_error();
    if (PySet_Check(bucket.ptr())) {
        if (PySet_Add(bucket.ptr(), text.ptr()) < 0) throw nb::python_error();
    } else {
        bucket.attr("add")(text);
    }
}

nb::object name_nodes(nb::handle node) { return node.attr("_get_name_nodes")(); }

nb::object format_func_name(nb::handle node) {
    nb::object text = node.attr("as_string")();
    if (!PyUnicode_Check(text.ptr())) return text;
    Py_ssize_t at = PyUnicode_FindChar(text.ptr(), '(', 0, PyUnicode_GET_LENGTH(text.ptr()), 1);
    if (at == -2) throw nb::python_error();
    if (at < 0) return text;
    return nb::steal(PyUnicode_Substring(text.ptr(), 0, at));
}

// ---- statement map ----

void parse_line_ranges(nb::handle self, nb::handle root) {
    nb::object mappings = self.attr("line_mappings");
    nb::object captured = self.attr("NODE_TYPES_TO_CAPTURE");
    // Pre-order, children in get_children order: a node writes before its
    // descendants, so the deepest statement covering a line owns it.
    std::vector<nb::object> stack{nb::borrow(root)};
    while (!stack.empty()) {
        nb::object node = std::move(stack.back());
        stack.pop_back();
        nb::object lineno = attr_or_none(node, "lineno");
        if (!lineno.is_none()) {
            if (isa(node, captured)) {
                nb::object range = node.attr("block_range")(lineno);
                long first = ql::as_integer<long>(range[0]), last = ql::as_integer<long>(range[1]);
                for (long line = first; line <= last; ++line)
                    if (PyObject_SetItem(mappings.ptr(), nb::int_(line).ptr(), node.ptr()) < 0)
                        throw nb::python_error();
            }
            if (isa(node, A->FunctionDef))
                if (PyObject_SetItem(mappings.ptr(), lineno.ptr(), node.ptr()) < 0) throw nb::python_error();
        }
        std::vector<nb::object> children;
        for (nb::handle child : node.attr("get_children")()) children.push_back(nb::borrow(child));
        for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(std::move(*it));
    }
}

void parse_source(nb::handle self, nb::handle source) {
    nb::object module = A->parse(source);
    self.attr("_parse_line_ranges")(module);
}

nb::object get_func_name(nb::handle self, nb::handle lineno) {
    nb::object node = self.attr("line_mappings").attr("get")(lineno);
    if (node.is_none()) return nb::str("main");
    if (isa(node, A->FunctionDef)) return node.attr("repr_name")();
    for (nb::handle anc : node.attr("node_ancestors")())
        if (isa(anc, A->FunctionDef)) return anc.attr("repr_name")();
    return nb::str("main");
}

// ---- node info ----

nb::object parse_assign(nb::handle, nb::handle node) {
    nb::list assign_names;
    nb::object parent_info = new_parent_info();
    for (nb::handle target : node.attr("targets")) {
        if (isa(target, A->Tuple)) {
            for (nb::handle elt : target.attr("elts")) assign_names.append(elt.attr("repr_name")());
        } else {
            assign_names.append(target.attr("repr_name")());
        }
    }
    for (nb::handle name_node : name_nodes(node.attr("value"))) {
        nb::object full = nb::borrow(name_node);
        while (true) {
            nb::object parent = attr_or_none(full, "parent");
            if (parent.ptr() == node.ptr() || !isa(parent, A->chain_types)) break;
            full = parent;
        }
        credit(parent_info, name_node.attr("name"), format_func_name(full));
    }
    return nb::make_tuple(parent_info, assign_names);
}

nb::object parse_call(nb::handle, nb::handle node) {
    nb::list assign_names;
    nb::object parent_info = new_parent_info();
    nb::object text;
    for (nb::handle name_node : name_nodes(node)) {
        if (nb::len(assign_names) == 0) assign_names.append(name_node.attr("repr_name")());
        if (!text.is_valid()) text = format_func_name(node);
        credit(parent_info, name_node.attr("name"), text);
    }
    return nb::make_tuple(parent_info, assign_names);
}

nb::object parse_return(nb::handle, nb::handle node) {
    nb::list assign_names;
    assign_names.append(ANON_RETURN);
    nb::object parent_info = new_parent_info();
    nb::object value = attr_or_none(node, "value");
    if (!value.is_none()) {
        nb::object text;
        for (nb::handle name_node : name_nodes(value)) {
            if (!text.is_valid()) text = format_func_name(value);
            credit(parent_info, name_node.attr("name"), text);
        }
    }
    return nb::make_tuple(parent_info, assign_names);
}

nb::object parse_anon_node(nb::handle, nb::handle node) {
    nb::list assign_names;
    assign_names.append(ANON_RETURN);
    nb::object parent_info = new_parent_info();
    nb::object text;
    for (nb::handle name_node : name_nodes(node)) {
        if (!text.is_valid()) text = format_func_name(node);
        credit(parent_info, name_node.attr("name"), text);
    }
    return nb::make_tuple(parent_info, assign_names);
}

nb::object parse_node_info(nb::handle self, nb::handle node) {
    if (isa(node, A->Assign)) return self.attr("_parse_assign")(node);
    if (isa(node, A->Call)) return self.attr("_parse_call")(node);
    if (isa(node, A->Return)) return self.attr("_parse_return")(node);
    if (isa(node, A->For)) {
        nb::object iter = attr_or_none(node, "iter");
        if (isa(iter, A->Call)) return self.attr("_parse_call")(iter);
    }
    return self.attr("_parse_anon_node")(node);
}

// ---- structural queries ----

nb::object first_target(nb::handle node) {
    nb::object targets = attr_or_none(node, "targets");
    if (targets.is_none() || nb::len(targets) == 0) return nb::none();
    return targets[0];
}

bool is_tuple_return(nb::handle node) {
    if (!isa(node, A->Assign)) return false;
    nb::object target = first_target(node);
    if (!isa(target, A->Tuple)) return false;
    nb::object value = attr_or_none(node, "value");
    if (!isa(value, A->Tuple)) return false;
    return nb::len(nb::object(target.attr("elts"))) == nb::len(nb::object(value.attr("elts")));
}

bool is_list_comprehension(nb::handle node) {
    if (!isa(node, A->Assign)) return false;
    return isa(attr_or_none(node, "value"), A->comprehension_types);
}

nb::object split_tuple_return(nb::handle node) {
    nb::object queue = A->deque();
    nb::object target = first_target(node);
    nb::object value = attr_or_none(node, "value");
    if (!isa(target, A->Tuple) || !isa(value, A->Tuple)) return queue;
    nb::object parent = attr_or_none(node, "parent");
    nb::object target_elts = target.attr("elts"), value_elts = value.attr("elts");
    size_t n = nb::len(target_elts);
    for (size_t i = 0; i < n; ++i) {
        nb::object t = target_elts[nb::int_(i)];
        nb::object v = value_elts[nb::int_(i)];
        nb::object assign = A->Assign(attr_or_none(t, "lineno"), attr_or_none(t, "col_offset"), parent,
                                      nb::arg("end_lineno") = attr_or_none(v, "end_lineno"),
                                      nb::arg("end_col_offset") = attr_or_none(v, "end_col_offset"));
        if (isa(t, A->NodeNG)) {
            nb::list targets;
            targets.append(t);
            assign.attr("targets") = targets;
        }
        if (isa(v, A->NodeNG)) assign.attr("value") = v;
        if (is_tuple_return(assign))
            queue.attr("extend")(split_tuple_return(assign));
        else
            queue.attr("append")(assign);
    }
    return queue;
}

nb::object get_imports(nb::handle code_str) {
    nb::object module = A->parse(code_str);
    nb::list to_visit = nb::list(module.attr("get_children")());
    nb::list lines;
    while (nb::len(to_visit)) {
        nb::object node = to_visit.attr("pop")();
        if (isa(node, A->import_types)) lines.append(node.attr("as_string")());
        for (nb::handle child : node.attr("get_children")()) to_visit.append(child);
    }
    return nb::str("\n").attr("join")(lines);
}

nb::object find_enclosing_loop(nb::handle node) {
    nb::object cur = nb::borrow(node);
    while (!cur.is_none()) {
        if (isa(cur, A->loop_types)) return cur;
        cur = attr_or_none(cur, "parent");
    }
    return nb::none();
}

nb::list find_all_enclosing_loops(nb::handle node) {
    nb::list loops;
    nb::object cur = nb::borrow(node);
    while (!cur.is_none() && !isa(cur, A->FunctionDef)) {
        if (isa(cur, A->loop_types)) loops.append(cur);
        cur = attr_or_none(cur, "parent");
    }
    return loops;
}

void collect_loop_variables(nb::handle loop, nb::handle out) {
    if (isa(loop, A->For) || isa(loop, A->AsyncFor)) {
        nb::object target = attr_or_none(loop, "target");
        if (!target.is_none()) {
            for (nb::handle name : target.attr("nodes_of_class")(A->AssignName)) {
                nb::object lineno = attr_or_none(name, "lineno");
                if (!lineno.is_none())
                    if (PySet_Add(out.ptr(), nb::make_tuple(name.attr("name"), lineno).ptr()) < 0)
                        throw nb::python_error();
            }
        }
    }
    nb::object body = attr_or_none(loop, "body");
    if (body.is_none()) return;
    for (nb::handle stmt : body)
        for (nb::handle inner : stmt.attr("nodes_of_class")(A->loop_types)) collect_loop_variables(inner, out);
}

nb::object get_loop_iterated_variables(nb::handle loop) {
    nb::object out = nb::steal(PySet_New(nullptr));
    if (!out.is_valid()) throw nb::python_error();
    if (!loop.is_none()) collect_loop_variables(loop, out);
    return out;
}

nb::list get_function_inputs(nb::handle node) {
    nb::list names;
    for (nb::handle call : node.attr("nodes_of_class")(A->Call)) {
        for (nb::handle arg : call.attr("args"))
            if (isa(arg, A->Name)) names.append(arg.attr("name"));
        nb::object keywords = attr_or_none(call, "keywords");
        if (keywords.is_none()) continue;
        for (nb::handle kw : keywords) {
            nb::object value = attr_or_none(kw, "value");
            if (isa(value, A->Name)) names.append(value.attr("name"));
        }
    }
    return names;
}

void init_parser(nb::handle self) {
    self.attr("line_mappings") = A->defaultdict(A->none_type);
}

}  // namespace

QL_MODULE("quor_lumbrel.engine.implementations.scanner.ast_parser", m) {
    nb::object astroid = ql::imp("astroid");
    nb::object nodes = ql::imp("astroid.nodes");
    A = new Astroid();
    A->parse = astroid.attr("parse");
#define QL_NODE(name) A->name = nodes.attr(#name);
    QL_NODE(NodeNG) QL_NODE(Expr) QL_NODE(Assign) QL_NODE(Return) QL_NODE(For) QL_NODE(AsyncFor) QL_NODE(While)
    QL_NODE(If) QL_NODE(With) QL_NODE(AsyncWith) QL_NODE(FunctionDef) QL_NODE(Call) QL_NODE(Attribute)
    QL_NODE(Subscript) QL_NODE(Slice) QL_NODE(Tuple) QL_NODE(Name) QL_NODE(AssignName) QL_NODE(Import)
    QL_NODE(ImportFrom) QL_NODE(ListComp) QL_NODE(GeneratorExp) QL_NODE(SetComp) QL_NODE(DictComp) QL_NODE(Lambda)
#undef QL_NODE
    A->chain_types = nb::make_tuple(A->Call, A->Attribute, A->Expr, A->Subscript, A->Slice);
    A->loop_types = nb::make_tuple(A->For, A->AsyncFor, A->While);
    A->import_types = nb::make_tuple(A->Import, A->ImportFrom);
    A->comprehension_types = nb::make_tuple(A->ListComp, A->GeneratorExp, A->SetComp, A->DictComp, A->Lambda);
    A->defaultdict = ql::imp("collections").attr("defaultdict");
    A->deque = ql::imp("collections").attr("deque");
    A->none_type = nb::borrow((PyObject *)Py_TYPE(Py_None));
    A->set_type = nb::borrow((PyObject *)&PySet_Type);

    auto any = [](const char *name) { return nb::arg(name).none(); };
    m.attr("AstParser") =
        ql::Class("AstParser", m)
            .attr("NODE_TYPES_TO_CAPTURE",
                  nb::make_tuple(A->Expr, A->Assign, A->Return, A->For, A->If, A->With, A->AsyncWith))
            .method("__init__", &init_parser, nb::arg("self"))
            .method("parse_source", &parse_source, nb::arg("self"), nb::arg("source_str"))
            .method("_parse_line_ranges", &parse_line_ranges, nb::arg("self"), nb::arg("node"))
            .method("get_func_name", &get_func_name, nb::arg("self"), any("lineno"))
            .method("parse_node_info", &parse_node_info, nb::arg("self"), any("node"))
            .method("_parse_assign", &parse_assign, nb::arg("self"), any("node"))
            .method("_parse_call", &parse_call, nb::arg("self"), any("node"))
            .method("_parse_return", &parse_return, nb::arg("self"), any("node"))
            .method("_parse_anon_node", &parse_anon_node, nb::arg("self"), any("node"))
            .static_method("format_func_name", &format_func_name, any("node"))
            .static_method("is_tuple_return", &is_tuple_return, any("node"))
            .static_method("is_list_comprehension", &is_list_comprehension, any("node"))
            .static_method("split_tuple_return", &split_tuple_return, any("node"))
            .static_method("get_imports", &get_imports, any("code_str"))
            .static_method("find_enclosing_loop_astroid", &find_enclosing_loop, any("node"))
            .static_method("find_all_enclosing_loop_astroid", &find_all_enclosing_loops, any("node"))
            .static_method("get_loop_iterated_variables", &get_loop_iterated_variables, any("loop_node"))
            .static_method("get_function_inputs", &get_function_inputs, any("mapped_node"))
            .build();
}
