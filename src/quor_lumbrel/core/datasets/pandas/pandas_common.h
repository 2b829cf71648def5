// Small helpers shared by the pandas datasets' modules: interpreter calls that
// read as the pandas expressions they stand for.
#pragma once
#include "ql/classes.h"
#include "ql/convert.h"
#include "ql/state.h"
#include "quor_lumbrel/core/datasets/member_types.h"
#include <string>
#include <vector>

namespace quor::datasets {
// What the code the pandas datasets' headers share calls outside itself,
// resolved once on first use. The package owns it: a test replaces one of
// these by setting the attribute of the same name on
// quor_lumbrel.core.datasets.pandas.
struct SharedRefs {
    ql::Ref pd{"pd", "pandas"};
    ql::Ref np{"np", "numpy"};
    ql::Ref DatasetSegment{"DatasetSegment", "quor_lumbrel.core.datasets.abstract_dataset", "DatasetSegment"};
    ql::Ref PredictionCache{"PredictionCache", "quor_lumbrel.core.datasets.abstract_dataset", "PredictionCache"};
    ql::Ref hash_pandas_df{"hash_pandas_df", "quor_lumbrel.core.datasets.utils", "hash_pandas_df"};
    ql::Ref query_eval{"query_eval", "quor_lumbrel.core.datasets.pandas.base_pandas_dataset", "query_eval"};
    ql::Ref OrderedDict{"OrderedDict", "collections", "OrderedDict"};
};
inline ql::ModuleState<SharedRefs> shared("quor_lumbrel.core.datasets.pandas");

namespace nb = nanobind;
using ql::text;

// The type hints of a pandas dataset's member, from the datasets' table.
inline ql::hints types(std::string_view member, std::initializer_list<std::pair<const char *, const char *>> overrides = {}) {
    return member_types(member, kPandasTypes, overrides);
}

inline nb::object segment(const char *member) { return shared.DatasetSegment().attr(member); }
inline Py_ssize_t length(nb::handle h) {
    Py_ssize_t n = PyObject_Length(h.ptr());
    if (n < 0) throw nb::python_error();
    return n;
}
using ql::contains;
inline bool empty_text(nb::handle h) { return nb::isinstance<nb::str>(h) && PyUnicode_GetLength(h.ptr()) == 0; }
[[noreturn]] inline void refuse(const std::string &message) { throw nb::value_error(message.c_str()); }
inline nb::object renumbered(nb::handle part) { return part.attr("reset_index")(nb::arg("drop") = true); }

// Checksum text: lowercase hexadecimal without prefix ("0" for zero).
inline nb::object hex_text(nb::handle number) { return ql::builtin("format")(number, "x"); }

// The frame condition "`lt` > `gt`" (names with blanks work between backticks).
inline nb::object greater_condition(nb::handle lt, nb::handle gt) {
    std::string condition = "`";
    condition += text(lt);
    condition += "` > `";
    condition += text(gt);
    condition += '`';
    return nb::str(condition.c_str(), condition.size());
}

// pandas' convert_dtypes of a frame: each column in the nullable dtype pandas
// chooses for its values. Some columns have no such dtype, and pandas then
// refuses the whole frame: a text column holding a lone surrogate (pandas'
// Arrow-backed text type cannot hold it; UnicodeEncodeError) and some
// Arrow-backed columns (time points, durations; a KeyError naming the Arrow
// type). Such a column is kept as it is (its gaps are already missing values),
// and every other column is converted as the frame's conversion converts it
// (it works column by column).
inline bool unconvertible_column(nb::python_error &e) {
    return e.matches(PyExc_UnicodeEncodeError) || e.matches(PyExc_KeyError);
}

inline nb::object converted_dtypes(nb::handle frame) {
    try {
        return frame.attr("convert_dtypes")();
    } catch (nb::python_error &e) {
        if (!unconvertible_column(e)) throw;
    }
    nb::object out = frame.attr("copy")(nb::arg("deep") = false);
    const Py_ssize_t columns = length(out.attr("columns"));
    nb::object all = nb::slice(nb::none(), nb::none(), nb::none());
    for (Py_ssize_t i = 0; i < columns; ++i) {
        nb::object column = out.attr("iloc")[nb::make_tuple(all, nb::int_(i))];
        try {
            out.attr("isetitem")(nb::int_(i), column.attr("convert_dtypes")());
        } catch (nb::python_error &e) {
            if (!unconvertible_column(e)) throw;
        }
    }
    return out;
}

// Rows of a frame or series where a boolean mask (Series or array) holds.
inline nb::object where(nb::handle values, nb::handle mask) { return values[mask]; }

// Record ids of the integrity checks (base_pandas_dataset_ops.cpp).
nb::object record_ids(nb::handle frame, nb::handle ids, const std::vector<Py_ssize_t> &rows, bool with_names,
                      const char *separator);
std::vector<Py_ssize_t> true_positions(nb::handle mask);
// Group number of every row over `columns` of `frame`, -1 for a row with a missing value.
std::vector<int64_t> row_groups(nb::handle frame, nb::handle columns);
nb::object rows_at(nb::handle frame, const std::vector<Py_ssize_t> &rows);
// values[mask], natively for plain numeric columns labelled 0..n-1.
nb::object select_rows(nb::handle values, nb::handle mask);
// Refuses the first name of `ids` that is not an id feature of the dataset.
void check_ids(nb::handle self, nb::handle ids);

// A memo of one operation keyed by (object identity, argument): the
// lru_cache-like table of the prediction caches, which must also drop every
// entry of one object when that object's data is replaced.
class IdentityMemo {
public:
    explicit IdentityMemo(size_t maxsize) : maxsize_(maxsize) {}
    nb::object get(nb::handle obj, nb::handle arg);  // invalid handle on a miss
    void put(nb::handle obj, nb::handle arg, nb::handle value);
    void drop(nb::handle obj);
    void clear() { table().attr("clear")(); }

private:
    nb::object table();
    size_t maxsize_;
    // OrderedDict {(id, arg): (obj, value)}; lives as long as the process (never
    // released, so no reference is dropped after the interpreter has finished).
    PyObject *table_ = nullptr;
};

inline nb::object IdentityMemo::table() {
    if (!table_) table_ = shared.OrderedDict()().release().ptr();
    return nb::borrow(table_);
}
inline nb::object IdentityMemo::get(nb::handle obj, nb::handle arg) {
    nb::object key = nb::make_tuple(nb::int_((intptr_t)obj.ptr()), arg);
    nb::object t = table();
    if (!contains(t, key)) return nb::object();
    t.attr("move_to_end")(key);
    return t[key][nb::int_(1)];
}
inline void IdentityMemo::put(nb::handle obj, nb::handle arg, nb::handle value) {
    nb::object t = table();
    t[nb::make_tuple(nb::int_((intptr_t)obj.ptr()), arg)] = nb::make_tuple(obj, value);
    while ((size_t)length(t) > maxsize_) t.attr("popitem")(nb::arg("last") = false);
}
inline void IdentityMemo::drop(nb::handle obj) {
    nb::object t = table();
    nb::object id = nb::int_((intptr_t)obj.ptr());
    for (nb::handle key : ql::to_list(t))
        if (key[nb::int_(0)].equal(id)) PyObject_DelItem(t.ptr(), key.ptr());
}

}  // namespace quor::datasets
