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
#include "ql/state.h"

namespace {
namespace nb = nanobind;

// Turns a source text into a table from line number to astroid statement, and a statement into a
// pair: the names it reads with their operation texts, and the names it binds. `parse_source` must
// run first, since it fills `line_mappings` through `_parse_line_ranges` and `get_func_name` only
// reads that table. `parse_node_info` chooses a `_parse_*` method by node kind and calls it
// through `self`, so a subclass can replace one. The remaining queries take a node or a text and
// keep no state of their own. This placeholder stands in the list of bound names where a statement
// binds none.
constexpr const char *ANON_RETURN = "anon_return";

// What the parser calls outside itself, resolved on first use; a test replaces one by
// setting the module attribute of its name.
struct State;
// Declared ahead of its type because the lambdas inside State build their tuples through `S`.
extern ql::ModuleState<State> S;
struct State {
    ql::Ref parse{"parse", "astroid", "parse"};
    ql::Ref NodeNG{"NodeNG", "astroid.nodes", "NodeNG"};
    ql::Ref Expr{"Expr", "astroid.nodes", "Expr"};
    ql::Ref Assign{"Assign", "astroid.nodes", "Assign"};
    ql::Ref Return{"Return", "astroid.nodes", "Return"};
    ql::Ref For{"For", "astroid.nodes", "For"};
    ql::Ref AsyncFor{"AsyncFor", "astroid.nodes", "AsyncFor"};
    ql::Ref While{"While", "astroid.nodes", "While"};
    ql::Ref If{"If", "astroid.nodes", "If"};
    ql::Ref With{"With", "astroid.nodes", "With"};
    ql::Ref AsyncWith{"AsyncWith", "astroid.nodes", "AsyncWith"};
    ql::Ref FunctionDef{"FunctionDef", "astroid.nodes", "FunctionDef"};
    ql::Ref Call{"Call", "astroid.nodes", "Call"};
    ql::Ref Attribute{"Attribute", "astroid.nodes", "Attribute"};
    ql::Ref Subscript{"Subscript", "astroid.nodes", "Subscript"};
    ql::Ref Slice{"Slice", "astroid.nodes", "Slice"};
    ql::Ref Tuple{"Tuple", "astroid.nodes", "Tuple"};
    ql::Ref Name{"Name", "astroid.nodes", "Name"};
    ql::Ref AssignName{"AssignName", "astroid.nodes", "AssignName"};
    ql::Ref Import{"Import", "astroid.nodes", "Import"};
    ql::Ref ImportFrom{"ImportFrom", "astroid.nodes", "ImportFrom"};
    ql::Ref ListComp{"ListComp", "astroid.nodes", "ListComp"};
    ql::Ref GeneratorExp{"GeneratorExp", "astroid.nodes", "GeneratorExp"};
    ql::Ref SetComp{"SetComp", "astroid.nodes", "SetComp"};
    ql::Ref DictComp{"DictComp", "astroid.nodes", "DictComp"};
    ql::Ref Lambda{"Lambda", "astroid.nodes", "Lambda"};
    ql::Ref defaultdict{"defaultdict", "collections", "defaultdict"};
    ql::Ref deque{"deque", "collections", "deque"};
    // Names no module to import from: the class is built in this module's own initialisation at
    // the end and set there under the same name.
    ql::Ref FirstSeenSet{"_FirstSeenSet"};
    // The node kinds the walk tells apart, as isinstance tuples (made on first use).
    ql::Ref chain_types{"_chain_types", [] { return nb::object(nb::make_tuple(S.Call(), S.Attribute(), S.Expr(), S.Subscript(), S.Slice())); }};
    ql::Ref loop_types{"_loop_types", [] { return nb::object(nb::make_tuple(S.For(), S.AsyncFor(), S.While())); }};
    ql::Ref import_types{"_import_types", [] { return nb::object(nb::make_tuple(S.Import(), S.ImportFrom())); }};
    // Lambda belongs to this group too, so `f = lambda v: v` counts as a comprehension in
    // `is_list_comprehension`.
    ql::Ref comprehension_types{"_comprehension_types", [] { return nb::object(nb::make_tuple(S.ListComp(), S.GeneratorExp(), S.SetComp(), S.DictComp(), S.Lambda())); }};
};
ql::ModuleState<State> S("quor_lumbrel.engine.implementations.scanner.ast_parser");

// `cls` may be one class or a tuple of classes. None is an instance of no node class, so callers
// pass the result of `attr_or_none` without testing it first. A failing check is raised instead of
// being read as false.
bool isa(nb::handle obj, nb::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// A missing attribute and one that holds None give the same answer. Only AttributeError is
// absorbed; another error raised while the attribute is read still propagates.
nb::object attr_or_none(nb::handle obj, const char *name) {
    PyObject *v = nullptr;
    if (PyObject_GetOptionalAttrString(obj.ptr(), name, &v) < 0) throw nb::python_error();
    return v ? nb::steal(v) : nb::none();
}

// ---- sets that iterate in the order their texts were first added ----
//
// The scanner names the call that made a value after the first operation text
// of the first name a statement reads. A plain set of texts iterates in hash
// order, which changes from process to process with the interpreter's hash
// seed: the same script then drew its lineage under another call's name in
// each daemon. These sets are sets (equal to, and usable as, plain ones) that
// yield their texts in first-seen order.

nb::list seen_order(nb::handle self) {
    nb::object dict = nb::getattr(self, "__dict__");
    // The order list sits in the instance's `__dict__`, so no `__init__` is needed to create it. A
    // null result means either no such key or an error, which is why PyErr_Occurred is asked
    // before a new list is made.
    PyObject *order = PyDict_GetItemWithError(dict.ptr(), nb::str("_order").ptr());
    if (order && PyList_Check(order)) return ql::checked<nb::list>(nb::handle(order), "_order");
    if (PyErr_Occurred()) throw nb::python_error();
    nb::list fresh;
    dict[nb::str("_order")] = fresh;
    return fresh;
}

// The set decides membership and the list only records arrival. Adding a, b, a leaves the list at
// [a, b], because the third call returns before it touches the list.
void first_seen_add(nb::handle self, nb::handle item) {
    int had = PySet_Contains(self.ptr(), item.ptr());
    if (had < 0) throw nb::python_error();
    if (had) return;
    // The C call writes to the set's table directly; going through the `add` attribute would enter
    // this function again.
    if (PySet_Add(self.ptr(), item.ptr()) < 0) throw nb::python_error();
    // A text taken out of the set and added again counts from its new arrival.
    nb::list order = seen_order(self);
    // Removal from the set does not touch the list, so a stale entry may still be there: add a,
    // add b, discard a, add a must end as [b, a]. Walking from the end keeps the indexes still to
    // be visited valid after a pop.
    for (Py_ssize_t i = (Py_ssize_t)nb::len(order) - 1; i >= 0; --i)
        if (order[i].equal(item)) order.attr("pop")(i);
    order.append(item);
}

// The texts added through add() first, in that order, then any that reached
// the set another way (set operations that bypass add()), in the set's order.
nb::object first_seen_iter(nb::handle self) {
    nb::list out;
    nb::object taken = nb::steal(PySet_New(nullptr));
    if (!taken.is_valid()) throw nb::python_error();
    for (nb::handle item : seen_order(self)) {
        int in = PySet_Contains(self.ptr(), item.ptr());
        if (in < 0) throw nb::python_error();
        int dup = PySet_Contains(taken.ptr(), item.ptr());
        if (dup < 0) throw nb::python_error();
        // Entries that were discarded from the set since are skipped, and a text already given out
        // is not given twice.
        if (!in || dup) continue;
        if (PySet_Add(taken.ptr(), item.ptr()) < 0) throw nb::python_error();
        out.append(item);
    }
    // Everything in `taken` is also in the set, so equal sizes prove that nothing is left over and
    // the copy can be spared.
    if ((size_t)PySet_GET_SIZE(taken.ptr()) != (size_t)PySet_GET_SIZE(self.ptr())) {
        // A plain copy (made from the set's table, not through this class's
        // __iter__) gives the rest.
        nb::object plain = nb::steal(PySet_New(self.ptr()));
        if (!plain.is_valid()) throw nb::python_error();
        for (nb::handle key : plain) {
            int dup = PySet_Contains(taken.ptr(), key.ptr());
            if (dup < 0) throw nb::python_error();
            if (!dup) out.append(key);
        }
    }
    // The iterator runs over a finished list, so changing the set inside a loop over it does not
    // disturb that loop.
    return nb::steal(PyObject_GetIter(out.ptr()));
}

// The class itself is the default factory, so the first subscript with a new name yields an empty
// set that keeps its order.
nb::object new_parent_info() { return S.defaultdict()(S.FirstSeenSet()); }

// parent_info[name].add(text): the defaultdict's subscript creates the set.
void credit(nb::handle parent_info, nb::handle name, nb::handle text) {
    // The generic subscript is needed here: PyDict_GetItem would bypass the defaultdict's
    // `__missing__` and create no bucket.
    nb::object bucket = nb::steal(PyObject_GetItem(parent_info.ptr(), name.ptr()));
    if (!bucket.is_valid()) throw nb::python_error();
    // Only an exact plain set may take the direct C insert. On a `_FirstSeenSet` it would skip the
    // order list, and the text would then iterate after those that were added properly.
    if (PySet_CheckExact(bucket.ptr())) {
        if (PySet_Add(bucket.ptr(), text.ptr()) < 0) throw nb::python_error();
    } else {
        bucket.attr("add")(text);
    }
}

// astroid's own generator over the Name nodes in the subtree, in child order; a node that is
// itself a Name yields itself. For `f(x)` it gives f, then x. Names being bound are AssignName
// nodes and do not appear.
nb::object name_nodes(nb::handle node) { return node.attr("_get_name_nodes")(); }

// Cuts the printed source at the first parenthesis: `df.groupby("k").sum()` gives `df.groupby`,
// while `a + b` has none and stays whole. A text that begins with a parenthesis, such as `(a +
// b).sum()`, gives an empty string.
nb::object format_func_name(nb::handle node) {
    nb::object text = node.attr("as_string")();
    if (!PyUnicode_Check(text.ptr())) return text;
    Py_ssize_t at = PyUnicode_FindChar(text.ptr(), '(', 0, PyUnicode_GET_LENGTH(text.ptr()), 1);
    // PyUnicode_FindChar answers -2 for an error and -1 for not found, so the error has to be
    // tested before the general negative case.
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
    // The explicit stack replaces recursion, so deeply nested source does not use up the C stack.
    while (!stack.empty()) {
        nb::object node = std::move(stack.back());
        stack.pop_back();
        // A node without a line gets no entry, but its children are still visited below.
        nb::object lineno = attr_or_none(node, "lineno");
        if (!lineno.is_none()) {
            if (isa(node, captured)) {
                nb::object range = node.attr("block_range")(lineno);
                long first = ql::as_integer<long>(range[0]), last = ql::as_integer<long>(range[1]);
                for (long line = first; line <= last; ++line)
                    if (PyObject_SetItem(mappings.ptr(), nb::int_(line).ptr(), node.ptr()) < 0)
                        throw nb::python_error();
            }
            // A function is entered under its own line only, not under its body, so that line
            // resolves to the function and not to a statement around it. Async functions are
            // included, as their astroid class derives from FunctionDef.
            if (isa(node, S.FunctionDef()))
                if (PyObject_SetItem(mappings.ptr(), lineno.ptr(), node.ptr()) < 0) throw nb::python_error();
        }
        std::vector<nb::object> children;
        for (nb::handle child : node.attr("get_children")()) children.push_back(nb::borrow(child));
        // Pushed in reverse so that the first child is popped first. The pre-order walk depends on
        // this, since later writes replace earlier ones.
        for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(std::move(*it));
    }
}

// The tree as the source spells it. astroid's transforms (its plugins for
// dataclasses, named tuples, enums and the like) only prepare answers for
// inference, which nothing here asks; they leave every statement, name and
// line in place, yet infer into the libraries the script names while they
// run: a dataclass field typed with a pandas frame costs seconds on the first
// scan. So the tree is built without them.
nb::object parse_plain(nb::handle source) { return S.parse()(source, nb::arg("apply_transforms") = false); }

// Lines are added to the map that `__init__` made and nothing is cleared, so one parser object
// belongs to one source text. A text with a syntax error raises before any line is entered.
void parse_source(nb::handle self, nb::handle source) {
    nb::object module = parse_plain(source);
    self.attr("_parse_line_ranges")(module);
}

nb::object get_func_name(nb::handle self, nb::handle lineno) {
    // `get` does not trigger the defaultdict's factory, so asking about an unmapped line leaves
    // the map as it was.
    nb::object node = self.attr("line_mappings").attr("get")(lineno);
    if (node.is_none()) return nb::str("main");
    if (isa(node, S.FunctionDef())) return node.attr("repr_name")();
    // Ancestors come from the nearest outward, so a statement in a function g nested in f answers
    // g.
    for (nb::handle anc : node.attr("node_ancestors")())
        if (isa(anc, S.FunctionDef())) return anc.attr("repr_name")();
    return nb::str("main");
}

// ---- node info ----

nb::object parse_assign(nb::handle, nb::handle node) {
    nb::list assign_names;
    nb::object parent_info = new_parent_info();
    // A chained assignment has several targets: `a = b = f(x)` binds both a and b, and `a, b =
    // f(x)` gives the same two names through the tuple branch.
    for (nb::handle target : node.attr("targets")) {
        if (isa(target, S.Tuple())) {
            for (nb::handle elt : target.attr("elts")) assign_names.append(elt.attr("repr_name")());
        } else {
            // For an attribute target this is the last part alone: `self.total = n` binds `total`.
            // A subscript target has no such name and gives an empty string.
            assign_names.append(target.attr("repr_name")());
        }
    }
    for (nb::handle name_node : name_nodes(node.attr("value"))) {
        nb::object full = nb::borrow(name_node);
        // Climbs from the name to the largest chain of calls, attributes and subscripts around it,
        // and stops at any other kind of node. In `y = g(a.b) + c`, both g and a climb to `g(a.b)`
        // and are credited with `g`, while c stops at the addition and is credited with `c`. A
        // keyword argument also stops the climb, so x in `f(k=x)` is credited with `x`.
        while (true) {
            nb::object parent = attr_or_none(full, "parent");
            // A missing parent is None, which is no chain type, so the climb also ends at the top
            // of a tree.
            if (parent.ptr() == node.ptr() || !isa(parent, S.chain_types())) break;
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
        // The first name read stands for the call's result: `print(x)` returns the names [print],
        // with print and x both credited with `print`. A call that reads no name returns both
        // parts empty.
        if (nb::len(assign_names) == 0) assign_names.append(name_node.attr("repr_name")());
        // The text is the same for every name, so the subtree is printed at most once, and not at
        // all when no name is read.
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
    // A bare `return` has no value: the placeholder is still returned, with nothing credited.
    if (!value.is_none()) {
        nb::object text;
        for (nb::handle name_node : name_nodes(value)) {
            // Printed from the value and not from the statement, so `return f(x)` credits f and x
            // with `f` and not with `return f`.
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
        // The whole node is printed, keyword included: `df.plot(x)` as a statement gives
        // `df.plot`, but `if f(x):` gives `if f`. For a compound statement, the names read in its
        // body are credited with that same text.
        if (!text.is_valid()) text = format_func_name(node);
        credit(parent_info, name_node.attr("name"), text);
    }
    return nb::make_tuple(parent_info, assign_names);
}

// Only a node that is itself a Call reaches `_parse_call` by the second test. A call written as a
// statement is wrapped in an Expr and falls through to the anonymous case.
nb::object parse_node_info(nb::handle self, nb::handle node) {
    if (isa(node, S.Assign())) return self.attr("_parse_assign")(node);
    if (isa(node, S.Call())) return self.attr("_parse_call")(node);
    if (isa(node, S.Return())) return self.attr("_parse_return")(node);
    if (isa(node, S.For())) {
        nb::object iter = attr_or_none(node, "iter");
        // The iterated call stands for the loop: `for i in range(n)` returns [range], with range
        // and n credited with `range`. The loop variable i is not in the result; see
        // `get_loop_iterated_variables`. A loop over anything but a call is handled as an
        // anonymous node.
        if (isa(iter, S.Call())) return self.attr("_parse_call")(iter);
    }
    return self.attr("_parse_anon_node")(node);
}

// ---- structural queries ----

nb::object first_target(nb::handle node) {
    nb::object targets = attr_or_none(node, "targets");
    // Nodes without targets, such as None or an expression, give None, which fails the Tuple tests
    // of the callers.
    if (targets.is_none() || nb::len(targets) == 0) return nb::none();
    return targets[0];
}

// Looks at the first target only. `a, b = 1, 2` qualifies; `a, b = f()` does not, since its value
// is a call, nor does `a, *b = 1, 2, 3`, with two targets against three values.
bool is_tuple_return(nb::handle node) {
    if (!isa(node, S.Assign())) return false;
    nb::object target = first_target(node);
    if (!isa(target, S.Tuple())) return false;
    nb::object value = attr_or_none(node, "value");
    if (!isa(value, S.Tuple())) return false;
    return nb::len(nb::object(target.attr("elts"))) == nb::len(nb::object(value.attr("elts")));
}

bool is_list_comprehension(nb::handle node) {
    if (!isa(node, S.Assign())) return false;
    // The comprehension must be the entire value: `[i for i in y]` qualifies, but `list(i for i in
    // y)` is a call and does not.
    return isa(attr_or_none(node, "value"), S.comprehension_types());
}

nb::object split_tuple_return(nb::handle node) {
    nb::object queue = S.deque()();
    nb::object target = first_target(node);
    nb::object value = attr_or_none(node, "value");
    if (!isa(target, S.Tuple()) || !isa(value, S.Tuple())) return queue;
    // Each piece gets the original statement's parent, so walks up to the enclosing function or
    // loop work from a piece as they do from the whole.
    nb::object parent = attr_or_none(node, "parent");
    nb::object target_elts = target.attr("elts"), value_elts = value.attr("elts");
    // The count comes from the targets, so equal lengths are a precondition, which
    // `is_tuple_return` checks. A shorter tuple of values raises IndexError.
    size_t n = nb::len(target_elts);
    for (size_t i = 0; i < n; ++i) {
        nb::object t = target_elts[nb::int_(i)];
        nb::object v = value_elts[nb::int_(i)];
        nb::object assign = S.Assign()(attr_or_none(t, "lineno"), attr_or_none(t, "col_offset"), parent,
                                      nb::arg("end_lineno") = attr_or_none(v, "end_lineno"),
                                      nb::arg("end_col_offset") = attr_or_none(v, "end_col_offset"));
        // The elements are attached as they are and still name the original tuples as their
        // parents. `parse_assign` works on a piece all the same: its climb stops at the Tuple,
        // which is no chain type.
        if (isa(t, S.NodeNG())) {
            nb::list targets;
            targets.append(t);
            assign.attr("targets") = targets;
        }
        if (isa(v, S.NodeNG())) assign.attr("value") = v;
        // `(a, b), c = (1, 2), 3` becomes a, b and c in that order. With `(a, b), c = f(), 3` the
        // inner part cannot be split and stays one assignment.
        if (is_tuple_return(assign))
            queue.attr("extend")(split_tuple_return(assign));
        else
            queue.attr("append")(assign);
    }
    return queue;
}

nb::object get_imports(nb::handle code_str) {
    nb::object module = parse_plain(code_str);
    nb::list to_visit = nb::list(module.attr("get_children")());
    nb::list lines;
    // pop() takes from the end, so statements come out last first: a text with `import a` above
    // `import b` gives `import b` on the first line. Children are visited as well, so imports
    // inside functions and try blocks are found.
    while (nb::len(to_visit)) {
        nb::object node = to_visit.attr("pop")();
        if (isa(node, S.import_types())) lines.append(node.attr("as_string")());
        for (nb::handle child : node.attr("get_children")()) to_visit.append(child);
    }
    return nb::str("\n").attr("join")(lines);
}

// Starts at the node itself and does not stop at a function's edge: a statement in a function
// defined inside a loop still answers that loop.
nb::object find_enclosing_loop(nb::handle node) {
    nb::object cur = nb::borrow(node);
    while (!cur.is_none()) {
        if (isa(cur, S.loop_types())) return cur;
        cur = attr_or_none(cur, "parent");
    }
    return nb::none();
}

nb::list find_all_enclosing_loops(nb::handle node) {
    nb::list loops;
    nb::object cur = nb::borrow(node);
    // Stops at the nearest function, unlike `find_enclosing_loop`, so loops around the definition
    // are left out. A node that is itself a function gives an empty list.
    while (!cur.is_none() && !isa(cur, S.FunctionDef())) {
        if (isa(cur, S.loop_types())) loops.append(cur);
        cur = attr_or_none(cur, "parent");
    }
    return loops;
}

void collect_loop_variables(nb::handle loop, nb::handle out) {
    if (isa(loop, S.For()) || isa(loop, S.AsyncFor())) {
        nb::object target = attr_or_none(loop, "target");
        if (!target.is_none()) {
            // Searching the target for AssignName nodes covers unpacking: `for i, (j, k) in pairs`
            // adds three entries.
            for (nb::handle name : target.attr("nodes_of_class")(S.AssignName())) {
                nb::object lineno = attr_or_none(name, "lineno");
                if (!lineno.is_none())
                    if (PySet_Add(out.ptr(), nb::make_tuple(name.attr("name"), lineno).ptr()) < 0)
                        throw nb::python_error();
            }
        }
    }
    // A `while` loop has no target and adds nothing itself, but the loops in its body are still
    // searched.
    nb::object body = attr_or_none(loop, "body");
    if (body.is_none()) return;
    for (nb::handle stmt : body)
        for (nb::handle inner : stmt.attr("nodes_of_class")(S.loop_types())) collect_loop_variables(inner, out);
}

nb::object get_loop_iterated_variables(nb::handle loop) {
    nb::object out = nb::steal(PySet_New(nullptr));
    if (!out.is_valid()) throw nb::python_error();
    // None gives an empty set, so the answer of `find_enclosing_loop_astroid` can be passed on
    // unchecked.
    if (!loop.is_none()) collect_loop_variables(loop, out);
    return out;
}

// Nested calls are searched too: `f(x, g(y), k=z)` gives x, z, y, as the outer call is finished
// before the inner one. Repeated names stay repeated, and arguments such as `df.a` or `*rest` are
// skipped because they are not plain names. The mapping in `**opts` counts, since it is stored as
// a keyword.
nb::list get_function_inputs(nb::handle node) {
    nb::list names;
    for (nb::handle call : node.attr("nodes_of_class")(S.Call())) {
        for (nb::handle arg : call.attr("args"))
            if (isa(arg, S.Name())) names.append(arg.attr("name"));
        nb::object keywords = attr_or_none(call, "keywords");
        if (keywords.is_none()) continue;
        for (nb::handle kw : keywords) {
            nb::object value = attr_or_none(kw, "value");
            if (isa(value, S.Name())) names.append(value.attr("name"));
        }
    }
    return names;
}

void init_parser(nb::handle self) {
    // The factory is None's own type, which returns None when called, so subscripting an unmapped
    // line gives None instead of a KeyError, though it also inserts that entry.
    self.attr("line_mappings") = S.defaultdict()(nb::handle((PyObject *)Py_TYPE(Py_None)));
}

}  // namespace

QL_MODULE("quor_lumbrel.engine.implementations.scanner.ast_parser", m) {
    auto any = [](const char *name) { return nb::arg(name).none(); };
    // Only adding and iterating are replaced; membership, length and equality remain the plain
    // set's.
    m.attr("_FirstSeenSet") = ql::Class("_FirstSeenSet", m)
                                  .bases({nb::handle((PyObject *)&PySet_Type)})
                                  .doc("A set of texts that iterates in the order they were first added.")
                                  .method("add", &first_seen_add, nb::arg("self"), any("item"))
                                  .method("__iter__", &first_seen_iter, nb::arg("self"))
                                  .build();
    // The captured node types are resolved while this class is built, so importing the module also
    // imports `astroid.nodes`.
    m.attr("AstParser") =
        ql::Class("AstParser", m)
            .doc("The statement map of one source text, and small structural questions about its astroid nodes.\n\n"
                 "After `parse_source`, `line_mappings` gives for each line the deepest captured statement (or "
                 "function definition) that owns it.")
            .attr("NODE_TYPES_TO_CAPTURE",
                  nb::make_tuple(S.Expr(), S.Assign(), S.Return(), S.For(), S.If(), S.With(), S.AsyncWith()))
            .method("__init__", &init_parser, nb::arg("self"))
            .method("parse_source", &parse_source, nb::arg("self"), nb::arg("source_str"),
                    ql::hints({{"source_str", ql::builtin("str")}, {"return", nb::none()}}),
                    "Parse the text `source_str` (without astroid's inference transforms) and map each of its lines "
                    "to the statement that owns it in `line_mappings`.")
            .method("_parse_line_ranges", &parse_line_ranges, nb::arg("self"), nb::arg("node"))
            .method("get_func_name", &get_func_name, nb::arg("self"), any("lineno"),
                    ql::hints({{"lineno", ql::builtin("int")}, {"return", ql::builtin("str")}}),
                    "The name of the function whose body holds the line `lineno`, or ``\"main\"`` at module level.")
            .method("parse_node_info", &parse_node_info, nb::arg("self"), any("node"),
                    "The pair (parent info, assigned names) of the statement `node`: for each name it reads, the "
                    "texts of the calls or operations it is read through (in first-seen order), and the names it "
                    "binds (``\"anon_return\"`` for a return or a statement that binds none).")
            .method("_parse_assign", &parse_assign, nb::arg("self"), any("node"))
            .method("_parse_call", &parse_call, nb::arg("self"), any("node"))
            .method("_parse_return", &parse_return, nb::arg("self"), any("node"))
            .method("_parse_anon_node", &parse_anon_node, nb::arg("self"), any("node"))
            .static_method("format_func_name", &format_func_name, any("node"), ql::hints({{"return", ql::builtin("str")}}),
                           "The source text of `node` up to its first opening parenthesis.")
            .static_method("is_tuple_return", &is_tuple_return, any("node"),
                           "Whether `node` assigns a tuple of values to a tuple of as many targets.")
            .static_method("is_list_comprehension", &is_list_comprehension, any("node"),
                           "Whether `node` assigns a comprehension, generator expression or lambda.")
            .static_method("split_tuple_return", &split_tuple_return, any("node"),
                           "The tuple assignment `node` split into one assignment per target, nested tuples "
                           "included, as a deque (empty when `node` is not a tuple assignment).")
            .static_method("get_imports", &get_imports, any("code_str"),
                           ql::hints({{"code_str", ql::builtin("str")}, {"return", ql::builtin("str")}}),
                           "The import statements of the text `code_str`, one per line.")
            .static_method("find_enclosing_loop_astroid", &find_enclosing_loop, any("node"),
                           "The nearest ``for``, ``async for`` or ``while`` loop that holds `node` (or is it), or None.")
            .static_method("find_all_enclosing_loop_astroid", &find_all_enclosing_loops, any("node"),
                           "Every loop that holds `node` within its function, innermost first.")
            .static_method("get_loop_iterated_variables", &get_loop_iterated_variables, any("loop_node"),
                           "The (name, line) pairs of the loop variables of `loop_node` and of the loops nested in "
                           "its body, as a set.")
            .static_method("get_function_inputs", &get_function_inputs, any("mapped_node"),
                           "The plain names passed as positional or keyword arguments to the calls in `mapped_node`.")
            .build();
}
