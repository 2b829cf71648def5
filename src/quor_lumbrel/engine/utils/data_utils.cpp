// quor_lumbrel.engine.utils.data_utils: column helpers for tabular values.
#include "ql/checked.h"
#include "ql/classes.h"
#include "ql/module.h"
#include "ql/convert.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use; a test replaces one by
// setting the module attribute of its name.
struct State {
    ql::Ref np{"np", "numpy"};
    ql::Ref pd{"pd", "pandas"};
};
ql::ModuleState<State> S("quor_lumbrel.engine.utils.data_utils");
}  // namespace


namespace {
namespace nb = nanobind;
const char *const MOD = "quor_lumbrel.engine.utils.data_utils";

// The match is by exact dtype name, so int8, unsigned integer and bool columns are not reported as
// numeric.
const char *const NUMERICS[] = {"int16", "int32", "int64", "float16", "float32", "float64"};

bool numeric_dtype(nb::handle dtype) {
    for (const char *name : NUMERICS) {
        if (ql::compare(dtype, nb::str(name), Py_EQ)) return true;
    }
    return false;
}

// Gives distinct values divided by rows as a fraction. The row count stays a Python object so that
// the division follows Python's rules, including ZeroDivisionError when there are no rows.
double share(double distinct, nb::handle rows_obj) {
    // Python's own division, so an empty frame fails as a division by zero would.
    nb::object q = nb::steal(PyNumber_TrueDivide(nb::float_(distinct).ptr(), rows_obj.ptr()));
    if (!q.is_valid()) throw nb::python_error();
    return ql::to_double(q);
}

// Collects categorical and numeric labels separately and reconciles them at the end, since a
// numeric column with few distinct values lands in both lists. Data that is neither a DataFrame
// nor an ndarray, None included, matches no branch and gives two empty lists.
nb::tuple guess_num_cat_col(nb::handle data, nb::handle names_col) {
    nb::list cat_col, num_col;
    nb::object pd = S.pd.get(), np = S.np.get();
    if (nb::isinstance(data, pd.attr("DataFrame"))) {
        nb::object rows = nb::int_(nb::len(data));
        for (nb::handle col : data.attr("columns").attr("values")) {
            nb::object column = data[col];
            // The limit is strict: 5 distinct values in 10000 rows give 0.0005 and count as
            // categorical, while 10 give 0.001 and do not. With 1000 rows or fewer even a constant
            // column reaches 0.001, so nothing is categorical there.
            if (share((double)nb::len(column.attr("unique")()), rows) < 0.001) cat_col.append(col);
            if (numeric_dtype(column.attr("dtype"))) num_col.append(col);
        }
    } else if (nb::isinstance(data, np.attr("ndarray"))) {
        if (names_col.is_none()) throw nb::value_error("No name columns specified.");
        nb::object shape = data.attr("shape");
        long ncols = ql::to_long(shape[nb::int_(1)]);
        nb::object rows = shape[nb::int_(0)];
        nb::object all = nb::slice(nb::none(), nb::none(), nb::none());
        for (long i = 0; i < ncols; ++i) {
            // Same as data[:, i] in Python. Array columns have no labels, so position i also
            // selects the name in names_col.
            nb::object column = data[nb::make_tuple(all, i)];
            if (share((double)nb::len(np.attr("unique")(column)), rows) < 0.001) cat_col.append(names_col[nb::int_(i)]);
        }
        // An array has one dtype for all its columns, so either every name is numeric or none is.
        if (numeric_dtype(data.attr("dtype"))) num_col = ql::to_list(names_col);
    }
    // Going through sets drops repeated labels and lets categorical win over numeric, so no label
    // is in both results. It also means that labels must be hashable and that the results do not
    // keep column order.
    nb::object cat_set = nb::steal(PySet_New(cat_col.ptr()));
    nb::object num_set = nb::steal(PySet_New(num_col.ptr()));
    nb::list cats(cat_set);
    nb::list nums(num_set.attr("difference")(cat_set));
    return nb::make_tuple(cats, nums);
}

// Labels a, b, a, a become a_0, b, a_1, a_2. The first occurrence gets its suffix only once a
// second one turns up, which is why its position is remembered.
nb::list unique_cols_for_dataframe(nb::handle df) {
    nb::object labels = df.attr("columns").attr("to_list")();
    nb::list new_cols;
    for (nb::handle label : labels) new_cols.append(ql::to_str(label));
    nb::dict dups;  // label -> [first position, later occurrences so far]
    size_t i = 0;
    for (nb::handle label : labels) {
        PyObject *entry = PyDict_GetItemWithError(dups.ptr(), label.ptr());
        // A null entry means either a label not met before or a failed lookup, such as an
        // unhashable label; only the error indicator tells them apart.
        if (!entry && PyErr_Occurred()) throw nb::python_error();
        if (!entry) {
            nb::list e;
            e.append(i);
            e.append(0);
            dups[label] = e;
        } else {
            // This is the same list object that the dictionary holds, so writing e[1] below
            // updates the stored count without another insertion.
            nb::list e = ql::checked<nb::list>(entry, "entry");
            size_t first = ql::as_integer<size_t>(e[0]);
            long count = ql::to_long(e[1]);
            // A count of zero means that this is the first repeat, so the earlier occurrence still
            // has its plain text and is renamed once, here.
            if (count == 0) new_cols[first] = ql::to_str(new_cols[first]) + nb::str("_0");
            count += 1;
            e[1] = count;
            new_cols[i] = ql::to_str(new_cols[i]) + nb::str(("_" + std::to_string(count)).c_str());
        }
        ++i;
    }
    return new_cols;
}

}  // namespace

QL_MODULE("quor_lumbrel.engine.utils.data_utils", m) {
    m.attr("np") = ql::imp("numpy");
    m.attr("pd") = ql::imp("pandas");
    ql::def(m, "guess_num_cat_col", &guess_num_cat_col, nb::arg("data") = nb::none(),
            nb::arg("names_col") = nb::none(),
            ql::hints({{"data", nb::str("pd.DataFrame | np.ndarray | None")}, {"names_col", nb::str("list[str] | None")},
                       {"return", nb::str("tuple[list[Hashable], list[Hashable]]")}}),
            "Returns the categorical columns (fewer distinct values than a thousandth of the rows) and the other "
            "numeric ones of a data frame, or of an array whose columns `names_col` names; raises `ValueError` "
            "for an array without names.");
    ql::def(m, "unique_cols_for_dataframe", &unique_cols_for_dataframe, nb::arg("df"),
            ql::hints({{"df", nb::str("pd.DataFrame")}, {"return", nb::str("list[str]")}}),
            "Returns the frame's column labels as texts, each repeated label numbered `_0`, `_1`, ... so that "
            "every one is distinct.");
}
