// Which target of a tuple statement (`train, test = df[~cut], df[cut]`) a
// value returned into it belongs to, for both scanner back ends: the one
// whose value element holds the instruction the receiving frame is at. An
// element's own operators (`~cut`) return values too, so counting returns
// would hand later targets their neighbours' values.
#pragma once
#include <Python.h>
#include <nanobind/nanobind.h>

#include <vector>

#include "ql/checked.h"

namespace quor::scanner {
namespace nb = nanobind;

// One single assignment of a split tuple statement and the place of its
// value element (lines from 1, columns from 0 with exclusive ends, as both
// astroid and the interpreter's code positions count them).
struct TupleLeaf {
    nb::object node;
    int start_line = -1, start_col = -1, end_line = -1, end_col = -1;
};

// The statement split as `split_tuple_return` of `parser_cls` splits it,
// with the place of each value element.
inline std::vector<TupleLeaf> tuple_leaves(nb::handle parser_cls, nb::handle node) {
    auto number = [](nb::handle x) { return x.is_none() ? -1 : ql::as_integer<int>(x, "a node position"); };
    std::vector<TupleLeaf> leaves;
    for (nb::handle a : parser_cls.attr("split_tuple_return")(node)) {
        TupleLeaf l;
        l.node = nb::borrow(a);
        nb::object v = a.attr("value");
        if (!v.is_none()) {
            l.start_line = number(v.attr("lineno"));
            l.start_col = number(v.attr("col_offset"));
            l.end_line = number(v.attr("end_lineno"));
            l.end_col = number(v.attr("end_col_offset"));
        }
        leaves.push_back(std::move(l));
    }
    return leaves;
}

// The place of the instruction `frame` is at; false when its code carries no
// column positions (code compiled without them).
struct CodePlace {
    int start_line = 0, start_col = -1, end_line = 0, end_col = -1;
};
inline bool code_place(PyFrameObject *frame, CodePlace &out) {
    int lasti = PyFrame_GetLasti(frame);
    if (lasti < 0) return false;
    PyCodeObject *code = PyFrame_GetCode(frame);
    int ok = PyCode_Addr2Location(code, lasti, &out.start_line, &out.start_col, &out.end_line, &out.end_col);
    Py_DECREF(code);
    return ok && out.start_col >= 0 && out.end_col >= 0 && out.start_line > 0 && out.end_line > 0;
}

// The leaf whose value element holds `place`, or null when none does (an
// expression of a target).
inline const TupleLeaf *leaf_holding(const std::vector<TupleLeaf> &leaves, const CodePlace &place) {
    auto before = [](int l1, int c1, int l2, int c2) { return l1 < l2 || (l1 == l2 && c1 <= c2); };
    for (const TupleLeaf &l : leaves)
        if (l.start_line > 0 && l.end_line > 0 && before(l.start_line, l.start_col, place.start_line, place.start_col) &&
            before(place.end_line, place.end_col, l.end_line, l.end_col))
            return &l;
    return nullptr;
}

}  // namespace quor::scanner
