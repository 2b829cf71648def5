// A feature table made ready for a scikit-learn estimator that measures
// distances (k-means, nearest neighbours): those take neither missing nor
// infinite values nor text, and squared distances overflow on values near the
// float limits. Users' tables hold all of these, so the input is prepared as
// one would by hand, column by column, and every change is logged once with
// the columns it touched:
// - text, categorical and boolean columns become their category codes;
// - a missing value becomes the column's median (0 in a column without any
//   value);
// - +inf and -inf become the column's largest and smallest finite value;
// - a column whose magnitude would overflow a squared distance is divided by
//   its largest absolute value;
// - date and duration columns are left out (the matrix has fewer columns).
// Columns are read by position, so duplicate labels are kept apart.
#pragma once
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <nanobind/ndarray.h>

#include "kernels/estimator_columns.h"
#include "ql/convert.h"
#include "ql/module.h"
#include "ql/numeric_view.h"
#include "ql/state.h"

namespace quor {
// What the code of this header calls outside itself, resolved once on first
// use. The package owns it: a test replaces one by setting the attribute of
// the same name on quor_lumbrel.core.pipelines.
struct EstimatorInputState {
    ql::Ref np{"np", "numpy"};
    ql::Ref pd{"pd", "pandas"};
};
inline ql::ModuleState<EstimatorInputState> estimator_input_state("quor_lumbrel.core.pipelines");
}  // namespace quor

namespace quor::estimator_input {
namespace nb = nanobind;
using quor::kernels::Changes;
using quor::kernels::repaired_column;

// `table` as a DataFrame: itself, or what numpy reads as a 2-D array (its
// columns then named by position).
inline nb::object as_frame(nb::handle table) {
    nb::object pd = quor::estimator_input_state.pd.get(), np = quor::estimator_input_state.np.get();
    if (nb::isinstance(table, pd.attr("DataFrame"))) return nb::borrow(table);
    nb::object a = np.attr("asarray")(table);
    if (ql::to_long(a.attr("ndim")) == 1) a = a.attr("reshape")(-1, 1);
    // an array of objects (numbers beside text) reads column by column:
    // the number columns are numbers again
    return pd.attr("DataFrame")(a).attr("infer_objects")();
}

// Column j's values as numbers: from the whole table's float64 copy when it
// holds numbers alone, else the column's own numbers or (text and
// categories, named in `coded`) its sorted category codes, missing as NaN.
inline std::vector<double> column_numbers(nb::handle iloc, Py_ssize_t j, Py_ssize_t rows, bool number,
                                          ql::NumericView *whole_view, const std::string &name,
                                          std::vector<std::string> &coded) {
    nb::object pd = quor::estimator_input_state.pd.get(), np = quor::estimator_input_state.np.get();
    std::vector<double> v(static_cast<size_t>(rows));
    if (whole_view) {
        whole_view->visit([&](auto c) {
            for (Py_ssize_t r = 0; r < rows; ++r) v[(size_t)r] = (double)c[r];
        }, j);
        return v;
    }
    nb::object col = iloc[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), nb::int_(j))];
    nb::object values;
    if (number) {
        values = col.attr("to_numpy")(nb::arg("dtype") = "float64", nb::arg("na_value") = np.attr("nan"));
    } else {
        nb::object codes = pd.attr("factorize")(col, nb::arg("sort") = true)[nb::int_(0)];
        values = codes.attr("astype")("float64");
        values = np.attr("where")(codes.attr("__lt__")(0), np.attr("nan"), values);
        coded.push_back(name);
    }
    nb::object flat = np.attr("ascontiguousarray")(values, nb::arg("dtype") = "float64");
    ql::NumericView view(flat);
    view.visit([&](auto c) {
        for (Py_ssize_t r = 0; r < rows; ++r) v[(size_t)r] = (double)c[r];
    });
    return v;
}

// One info line on `log` per kind of change, naming its columns; `who` names
// the estimator.
inline void say_changes(const Changes &changes, nb::handle log, const char *who) {
    for (const std::string &line : quor::kernels::change_lines(changes, who)) log.attr("info")(line.c_str());
}

// `table`: a DataFrame, or anything numpy reads as a 2-D array (its columns
// are then named by position). `log` gets one info line per kind of change;
// `who` names the estimator in those lines.
inline nb::object estimator_matrix(nb::handle table, nb::handle log, const char *who) {
    nb::object pd = quor::estimator_input_state.pd.get(), np = quor::estimator_input_state.np.get();
    nb::object frame = as_frame(table);
    nb::object types = pd.attr("api").attr("types");
    nb::object iloc = frame.attr("iloc");
    const Py_ssize_t rows = (Py_ssize_t)nb::len(frame);
    nb::object labels = frame.attr("columns");
    const Py_ssize_t cols = (Py_ssize_t)nb::len(labels);
    Changes changes;
    // Kinds are read from the dtypes; a table of numbers alone (the common
    // case, met once per segment by the neighbour metrics) is converted in one
    // call, the same values its columns give one by one.
    std::vector<bool> number((size_t)cols), time((size_t)cols);
    bool all_numbers = true;
    Py_ssize_t kept = 0;
    {
        Py_ssize_t j = 0;
        for (nb::handle dtype : frame.attr("dtypes")) {
            number[(size_t)j] = ql::truth(types.attr("is_numeric_dtype")(dtype)) &&
                                !ql::truth(types.attr("is_bool_dtype")(dtype));
            // dates and durations: as category codes or time points their scale
            // would outweigh every other column's distance, so they are left out
            const std::string kind = nb::cast<std::string>(nb::str(dtype.attr("kind")));
            time[(size_t)j] = kind == "M" || kind == "m";
            all_numbers = all_numbers && number[(size_t)j];
            kept += time[(size_t)j] ? 0 : 1;
            ++j;
        }
    }
    auto *out = new std::vector<double>((size_t)(rows * kept));  // row-major, handed to numpy below
    nb::capsule owner(out, [](void *p) noexcept { delete static_cast<std::vector<double> *>(p); });
    nb::object whole;
    std::unique_ptr<ql::NumericView> whole_view;
    if (all_numbers && cols > 0) {
        whole = np.attr("ascontiguousarray")(
            frame.attr("to_numpy")(nb::arg("dtype") = "float64", nb::arg("na_value") = np.attr("nan")));
        whole_view = std::make_unique<ql::NumericView>(whole);
    }
    for (Py_ssize_t j = 0, k = 0; j < cols; ++j) {
        std::string name = nb::cast<std::string>(ql::builtin("str")(labels[nb::int_(j)]));
        if (time[(size_t)j]) {
            changes.timed.push_back(name);
            continue;
        }
        std::vector<double> v =
            column_numbers(iloc, j, rows, number[(size_t)j], whole_view.get(), name, changes.coded);
        repaired_column(v, out->data() + k, (size_t)kept, name, changes);
        ++k;
    }
    say_changes(changes, log, who);
    size_t shape[2] = {(size_t)rows, (size_t)kept};
    return nb::cast(nb::ndarray<nb::numpy, double, nb::ndim<2>>(out->data(), 2, shape, owner));
}

}  // namespace quor::estimator_input
