// Pieces shared by the Spark calculation and metric handlers: the two data
// frame classes every registry is keyed by, registration under both, column
// references that take user-given names whole, and the one-row reads that
// bring an aggregate back to the driver.
#pragma once
#include "ql/params.h"
#include "quor_lumbrel/core/metrics/families.h"
#include "quor_lumbrel/spark/datasets/spark_common.h"
#include <cmath>
#include <string>
#include "ql/state.h"

namespace quor {
// What the code of this header calls outside itself, resolved once on first
// use. The package owns it: a test replaces one by setting the attribute of
// the same name on quor_lumbrel.spark.
struct SparkHandlersState {
    ql::Ref DataFrame{"DataFrame", "pyspark.sql.dataframe", "DataFrame"};
    ql::Ref dataframe{"dataframe", "pyspark.sql.classic.dataframe"};
};
inline ql::ModuleState<SparkHandlersState> spark_handlers_state("quor_lumbrel.spark");
}  // namespace quor

namespace quor::spark_h {
namespace nb = nanobind;
using quor::spark_ds::column;
using quor::spark_ds::column_names;
using quor::spark_ds::F;
using quor::spark_ds::first_value;
using quor::spark_ds::is_classic;

inline nb::object sql_frame() { return quor::spark_handlers_state.DataFrame.get(); }
inline nb::object classic_frame() { return quor::spark_handlers_state.dataframe().attr("DataFrame"); }

// Binds the two frame classes under the module's own alias names.
inline void bind_frames(nb::module_ &m, const char *sql_alias, const char *classic_alias) {
    m.attr(classic_alias) = classic_frame();
    m.attr(sql_alias) = sql_frame();
}

// Stores `fn` through `proxy(name, class)` for the classic class first, then
// for the Spark SQL class: the order in which two stacked decorators apply.
// The frames of a Spark Connect session are of a third class; the handlers
// are stored under it too when its client can be loaded.
inline nb::object register_both(nb::handle proxy, const char *name, nb::handle fn, bool by_keyword = false) {
    for (nb::handle t : quor::spark_ds::frame_classes()) {
        nb::object decorate = by_keyword ? proxy(nb::arg("calculation_name") = name, nb::arg("atype") = t)
                                         : proxy(name, t);
        decorate(fn);
    }
    return nb::borrow(fn);
}

// Python's rich comparisons, returning the object (a Spark column for a
// column operand) rather than its truth.
inline nb::object compare(nb::handle a, nb::handle b, int op) {
    PyObject *r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}
inline nb::object eq(nb::handle a, nb::handle b) { return compare(a, b, Py_EQ); }
inline nb::object ne(nb::handle a, nb::handle b) { return compare(a, b, Py_NE); }
inline nb::object lt(nb::handle a, nb::handle b) { return compare(a, b, Py_LT); }
inline nb::object le(nb::handle a, nb::handle b) { return compare(a, b, Py_LE); }
inline nb::object ge(nb::handle a, nb::handle b) { return compare(a, b, Py_GE); }
inline nb::object gt(nb::handle a, nb::handle b) { return compare(a, b, Py_GT); }

using Hints = std::vector<std::pair<std::string, nb::object>>;

// A handler function: `f` bound with nanobind's `extra` annotations and
// declared with `params`, each carrying the type hint that `hints` gives its
// name (names without one stay unannotated), and the return hint `returns`.
template <typename F, typename... Extra>
nb::object handler(const std::string &module, const char *name, std::vector<ql::Param> params, const Hints &hints,
                   nb::handle returns, F &&f, const Extra &...extra) {
    for (ql::Param &p : params)
        for (auto &[n, t] : hints)
            if (p.name == n) p.annotation = t;
    params = ql::typed_params<F>(std::move(params));
    nb::object target = nb::cpp_function(std::forward<F>(f), nb::name(name), extra...);
    return ql::make_typed_function(target, name, name, module, std::move(params), returns);
}

using ql::documented;  // a handler is made without a docstring

// Type hints shared by the handler modules.
inline nb::object py_str() { return ql::builtin("str"); }
inline nb::object py_float() { return ql::builtin("float"); }
inline nb::object py_int() { return ql::builtin("int"); }
// The catch-all's hint: dict[str, object].
inline nb::object rest_t() { return ql::builtin("dict")[nb::make_tuple(py_str(), ql::builtin("object"))]; }

inline nb::object nan() { return nb::float_(std::nan("")); }

inline nb::object lit(nb::handle value) { return F().attr("lit")(value); }

// The value where it is a number on the line (neither NaN nor infinite),
// else null: what the binned measures' bounds are taken over.
inline nb::object finite_number(nb::handle v) {
    nb::object f = F();
    nb::object finite = f.attr("isnan")(v).attr("__invert__")()
                            .attr("__and__")(ne(v, lit(nb::float_(INFINITY))))
                            .attr("__and__")(ne(v, lit(nb::float_(-INFINITY))));
    return f.attr("when")(finite, v);
}

// The value where it is there (neither null nor NaN), else null: what a
// numeric histogram's default bucket count counts, as pandas counts the
// values present (an infinity among them).
inline nb::object present_number(nb::handle v) {
    return F().attr("when")(F().attr("isnan")(v).attr("__invert__")(), v);
}

// The Spark histogram's bucket (1 to n) of v among n equal buckets between
// lo and hi, the finite extremes of the samples binned (columns or
// literals): the largest value in the last bucket, and -inf and +inf, read as
// those extremes, in the first and the last (all in the last where lo is
// hi, as the largest value is).
inline nb::object histogram_bucket(nb::handle v, nb::handle lo, nb::handle hi, nb::handle n) {
    nb::object f = F();
    return f.attr("when")(eq(v, hi), n)
        .attr("when")(eq(v, lit(nb::float_(INFINITY))), n)
        .attr("when")(eq(v, lit(nb::float_(-INFINITY))), f.attr("when")(eq(lo, hi), n).attr("otherwise")(lit(nb::int_(1))))
        .attr("otherwise")(f.attr("width_bucket")(v, lo, hi, n));
}

// `alias`.`name`, with backquotes inside the name doubled.
inline nb::object qualified(const char *alias, nb::handle name) {
    std::string n = nb::cast<std::string>(ql::to_str(name)), q = std::string(alias) + ".`";
    for (char c : n) {
        if (c == '`') q += '`';
        q += c;
    }
    return F().attr("col")(q + "`");
}

// The float in the first field of the frame's first row, NaN when there is
// no row or the field is null.
inline nb::object first_float(nb::handle frame) {
    nb::object v = first_value(frame);
    return v.is_none() ? nan() : nb::float_(v);
}

// Share of the frame's rows where `condition` holds (a null condition counts
// as false): one aggregate row to the driver, NaN for an empty frame.
inline nb::object rate(nb::handle frame, nb::handle condition) {
    nb::object f = F();
    nb::object indicator = f.attr("when")(condition, 1).attr("otherwise")(0);
    return first_float(frame.attr("select")(f.attr("avg")(indicator)));
}

// Share of the rows whose label is `outcome` that were predicted right
// (a null label matches no outcome).
inline nb::object label_rate(nb::handle pred, nb::handle label, nb::handle outcome, nb::handle data) {
    return rate(data.attr("filter")(eq(column(label), lit(outcome))), eq(column(pred), column(label)));
}

// The frame's column names with one occurrence of each of `drop` removed, as
// list.remove does (ValueError when a name is absent).
inline nb::list columns_without(nb::handle frame, std::initializer_list<nb::handle> drop) {
    nb::list cols = column_names(frame);
    for (nb::handle d : drop) cols.attr("remove")(d);
    return cols;
}

inline nb::object round2(nb::handle x) { return ql::builtin("round")(nb::float_(x), 2); }

// Registers the Spark frames' conditional-probability matrices of the
// concept-drift measures (conditional_probs.cpp) under `proxy`.
void register_conditional_probs(nb::handle proxy);

}  // namespace quor::spark_h
