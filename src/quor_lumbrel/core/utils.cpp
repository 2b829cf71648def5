// quor_lumbrel.core.utils: the library's small stateless helpers: correlations
// that never fail on constant data, the guess of categorical and continuous
// columns, the split of row positions into training, validation and testing
// parts, the choice of biased groups, pickle files and the sample datasets.
//
// The correlation helpers and the column guess run per feature and per
// segment, so numeric buffers are read natively: the distinct-value tests stop
// as soon as the answer is known, and the coefficient is one two-pass sum.
#include "ql/checked.h"
#include "ql/classes.h"
#include "ql/convert.h"
#include "kernels/association.h"
#include "kernels/distinct.h"
#include "ql/kernel_glue.h"
#include "ql/module.h"
#include "ql/numeric_view.h"
#include "ql/state.h"
#include <cmath>

namespace {
namespace nb = nanobind;
using ql::NumericView;
using ql::NumKind;

constexpr const char *kMod = "quor_lumbrel.core.utils";

struct State {
    ql::Ref np{"np", "numpy"};
    ql::Ref train_test_split{"train_test_split", "sklearn.model_selection", "train_test_split"};
    ql::Ref os{"os", "os"};
    ql::Ref uuid{"uuid", "uuid"};
    ql::Ref pickle{"pickle", "pickle"};
    ql::Ref shutil{"shutil", "shutil"};
    ql::Ref pathlib{"pathlib", "pathlib"};
    ql::Ref read_csv{"read_csv", "pandas", "read_csv"};
    // `load_sample` reaches its folder through this reference to the Python-level helper, not by
    // calling the C++ function of this file.
    ql::Ref get_sample_data_path{"_get_sample_data_path"};
    ql::Ref core_package{"core_package", "quor_lumbrel.core"};
};
ql::ModuleState<State> S(kMod);

// ---- correlation helpers -----------------------------------------------------

bool native_1d(const NumericView &v) { return v.valid() && v.ndim() == 1; }

// Whether the values hold fewer than two distinct values (every NaN counts as one).
bool fewer_than_two_distinct(const NumericView &v) {
    // The lambda is generic because `visit` hands over the column in its own element type. The
    // start value counts as "constant", which makes `correlation` return 0.0.
    bool same = true;
    v.visit([&](auto col) { same = quor::kernels::fewer_than_two_distinct(ql::kernel_view(col)); });
    return same;
}

// Pearson's coefficient as np.corrcoef gives it (covariance over the product of
// the standard deviations, clipped to [-1, 1]), summed in extended precision.
double pearson(const NumericView &vx, const NumericView &vy) {
    // The length is taken from x alone, so the caller must already have established that y has as
    // many rows; `correlation` does so before calling.
    const size_t n = size_t(vx.rows());
    double r = 0;
    vx.visit([&](auto x) {
        vy.visit([&](auto y) { r = quor::kernels::pearson_extended(ql::kernel_view(x), ql::kernel_view(y), n); });
    });
    return r;
}

// One-dimensional numeric buffers take the native path and all other input goes through NumPy. On
// the native path the distinct-value test comes before the length test, so a constant x of 3
// values against a y of 5 gives 0.0 and no error. Changing that order would change what callers
// see.
double correlation(nb::handle x, nb::handle y) {
    nb::handle np = S.np();
    nb::object ax = np.attr("asarray")(x), ay = np.attr("asarray")(y);
    NumericView vx(ax), vy(ay);
    double r;
    if (native_1d(vx) && native_1d(vy)) {
        if (fewer_than_two_distinct(vx) || fewer_than_two_distinct(vy)) return 0.0;
        if (vx.rows() != vy.rows()) {
            // The throw after this call is reached only if NumPy returns without raising, so
            // unequal lengths never get as far as `pearson`.
            np.attr("corrcoef")(ax, ay);  // raises NumPy's own error for unequal lengths
            throw nb::value_error("x and y must have the same length");
        }
        // The sum touches only the two buffers, which `ax` and `ay` keep alive, so other Python
        // threads may run meanwhile. No Python object may be used until this block ends.
        nb::gil_scoped_release nogil;
        r = pearson(vx, vy);
    } else {
        // `np.unique` flattens its input, so this test covers arrays of more than one dimension
        // too.
        if (PyObject_Length(np.attr("unique")(ax).ptr()) < 2) return 0.0;
        if (PyObject_Length(np.attr("unique")(ay).ptr()) < 2) return 0.0;
        // For two plain sequences `corrcoef` gives a 2 by 2 matrix with ones on the diagonal;
        // entry (0, 1) is the coefficient between x and y.
        r = ql::to_double(np.attr("corrcoef")(ax, ay)[nb::make_tuple(0, 1)]);
    }
    // A NaN among otherwise varying values passes the distinct-value test but turns the
    // coefficient into NaN: x = [1, 2, NaN] ends here as 0.0.
    return std::isnan(r) ? 0.0 : r;
}

double abscorrcoef(nb::handle x, nb::handle y) { return std::fabs(correlation(x, y)); }
double safecorrcoef(nb::handle x, nb::handle y) { return correlation(x, y); }

// ---- column-kind guess -----------------------------------------------------------

constexpr const char *kNumerics[] = {"int16", "int32", "int64", "float16", "float32", "float64"};
// The comparison is strict. Of 5000 rows, 4 distinct values give 0.0008 and count as few, while 5
// give exactly 0.001 and do not. With 1000 rows or fewer, even a single distinct value is not few,
// so a numeric column of such a table is continuous.
constexpr double kDistinctRatio = 0.001;

// Only the listed names count as numeric. An int8, unsigned or bool column matches none of them
// and is therefore treated as categorical, however many distinct values it holds.
bool numeric_dtype(nb::handle dtype) {
    for (const char *name : kNumerics) {
        nb::object eq = nb::steal(PyObject_RichCompare(dtype.ptr(), nb::str(name).ptr(), Py_EQ));
        if (!eq.is_valid()) throw nb::python_error();
        if (ql::truth(eq)) return true;
    }
    return false;
}

// Whether the distinct values of `values` (NaN counted once) are fewer than
// 0.001 of `rows`; `count_all` gives the exact count for other dtypes.
template <typename CountAll>
bool few_distinct(nb::handle values, Py_ssize_t rows, Py_ssize_t col, CountAll &&count_all) {
    NumericView v(values);
    // `count_all` runs only when the buffer can't be read natively, and it needs the GIL, so this
    // return must stay ahead of the release below. `rows` must not be 0, which
    // `guess_cont_cat_col` checks beforehand.
    if (!v.valid()) return (double)count_all() / (double)rows < kDistinctRatio;
    bool few = true;
    {
        nb::gil_scoped_release nogil;
        v.visit([&](auto column) { few = quor::kernels::distinct_below_share(ql::kernel_view(column), rows, kDistinctRatio); },
                col);
    }
    return few;
}

// Raised by hand because a floating-point division by zero in C++ raises nothing: 0 / 0 would be
// NaN, compare as not below the ratio, and quietly label the column continuous.
void zero_rows() {
    PyErr_SetString(PyExc_ZeroDivisionError, "division by zero");
    throw nb::python_error();
}

// The frame and array branches each fill `categorical`; data that is neither leaves it empty, so
// all of `names_col` comes back as continuous. The final step uses sets, so duplicates collapse
// and the order of the returned names is not that of the columns.
nb::object guess_cont_cat_col(nb::handle data, nb::handle names_col) {
    nb::list categorical;
    // pandas as loaded by the caller: without it, no value can be a frame.
    nb::object pandas = nb::steal(PyImport_GetModule(nb::str("pandas").ptr()));
    // A null result without an error only means pandas has not been imported; a null result with
    // an error set must be passed on.
    if (!pandas.is_valid() && PyErr_Occurred()) throw nb::python_error();
    if (pandas.is_valid() && nb::isinstance(data, pandas.attr("DataFrame"))) {
        const Py_ssize_t rows = PyObject_Length(data.ptr());
        nb::object columns = data.attr("columns");
        const Py_ssize_t ncols = PyObject_Length(columns.ptr());
        if (ncols > 0 && rows == 0) zero_rows();
        nb::object iloc = data.attr("iloc");
        for (Py_ssize_t i = 0; i < ncols; ++i) {
            // The label comes from the frame itself and not from `names_col`, so the two must
            // agree for the set difference at the end to remove it. The column is fetched by
            // position, which still yields a single column when labels repeat.
            nb::object label = columns[nb::int_(i)];
            nb::object column = iloc[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), i)];
            // A non-numeric column is categorical whatever its distinct values.
            if (!numeric_dtype(column.attr("dtype")) ||
                few_distinct(column.attr("to_numpy")(), rows, 0,
                             [&] { return PyObject_Length(column.attr("unique")().ptr()); }))
                categorical.append(label);
        }
    }
    nb::handle np = S.np();
    if (nb::isinstance(data, np.attr("ndarray"))) {
        nb::object shape = data.attr("shape");
        const Py_ssize_t rows = ql::as_integer<Py_ssize_t>(shape[0]);
        // The array must have two dimensions; for a one-dimensional array this index raises
        // IndexError.
        const Py_ssize_t ncols = ql::as_integer<Py_ssize_t>(shape[1]);
        if (ncols > 0 && rows == 0) zero_rows();
        // An array has one dtype for all its columns, so a non-numeric one makes every name
        // categorical at once. `names_col` must offer `copy()` here, as a list or an array does
        // and a tuple does not.
        if (!numeric_dtype(data.attr("dtype"))) {
            categorical = ql::to_list(names_col.attr("copy")());
        } else {
            for (Py_ssize_t i = 0; i < ncols; ++i) {
                auto exact = [&] {
                    nb::object column = data[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), i)];
                    return PyObject_Length(np.attr("unique")(column).ptr());
                };
                // The whole array is passed with the column number, so the view picks column i
                // without a slice being made; `exact` slices only if the fallback is needed.
                if (few_distinct(data, rows, i, exact)) categorical.append(names_col[nb::int_(i)]);
            }
        }
    }
    nb::object set = ql::builtin("set");
    nb::object cat_set = set(categorical);
    // With names a, b, c and b categorical, this leaves a and c. Both results are then converted
    // to text, so an integer label 1 comes back as "1", and an empty result is still a text array.
    nb::object cont_set = set(names_col) - cat_set;
    nb::object str_t = ql::builtin("str");
    return nb::make_tuple(np.attr("asarray")(ql::to_list(cat_set), nb::arg("dtype") = str_t),
                          np.attr("asarray")(ql::to_list(cont_set), nb::arg("dtype") = str_t));
}

// ---- row split and biased groups -------------------------------------------------

bool equals(nb::handle a, long value) {
    // Python equality lets 0, 0.0 and NumPy scalars all match the integer given.
    nb::object eq = nb::steal(PyObject_RichCompare(a.ptr(), nb::int_(value).ptr(), Py_EQ));
    if (!eq.is_valid()) throw nb::python_error();
    return ql::truth(eq);
}

// The row positions of the three parts. `as_arrays` gives int64 arrays (what a
// builder takes rows with); otherwise tuples of ints, as split_dataset returns.
// Both cut the same permutations: the splitter draws them from the row count
// and the seed alone, whatever container holds the positions.
nb::object cut_positions(Py_ssize_t n, nb::handle splits, nb::handle random_seed, bool as_arrays) {
    // The training share, `splits[0]`, is never read: training receives whatever the other two
    // parts leave.
    nb::object validation = splits[nb::int_(1)], testing = splits[nb::int_(2)];
    nb::handle np = S.np();
    nb::object int64 = np.attr("int64");
    auto positions = [&](Py_ssize_t count) {
        return as_arrays ? np.attr("arange")(count, nb::arg("dtype") = int64)
                         : nb::object(ql::to_list(ql::builtin("range")(count)));
    };
    auto finish = [&](nb::handle part) {
        return as_arrays ? np.attr("asarray")(part, nb::arg("dtype") = int64) : ql::builtin("tuple")(part);
    };
    // Each cut uses the same seed. The splitter reads a float size as a share and an integer as a
    // number of rows.
    auto cut = [&](nb::handle from, nb::handle size) {
        nb::object tts = S.train_test_split.get();
        return tts(from, nb::arg("test_size") = size, nb::arg("random_state") = random_seed);
    };
    // The last row is set aside before the shuffle so that validation is never empty. With 10 rows
    // and a testing share of 0.2, row 9 is validation and the other 9 are cut into 7 training and
    // 2 testing rows, as the splitter rounds the test size up.
    if (equals(validation, 0)) {
        nb::object parts = cut(positions(n - 1), testing);
        return nb::make_tuple(finish(parts[nb::int_(0)]), finish(nb::make_tuple(n - 1)), finish(parts[nb::int_(1)]));
    }
    // This case can't go through the splitter, which refuses a float share of 1.0.
    if (equals(validation, 1)) return nb::make_tuple(finish(nb::tuple()), finish(positions(n)), finish(nb::tuple()));
    nb::object remaining = positions(n), test_part = nb::list();
    // The splitter also refuses a share of 0, so without a testing part the cut is skipped and
    // `test_part` stays empty.
    if (!equals(testing, 0)) {
        nb::object parts = cut(remaining, testing);
        remaining = parts[nb::int_(0)];
        test_part = parts[nb::int_(1)];
    }
    // The validation share refers to all rows but is cut from what testing left, so it is scaled
    // up. For shares 0.5, 0.25, 0.25 of 100 rows, testing takes 25, the share becomes 0.25 / 0.75
    // = 1/3, and a third of the remaining 75 gives 25 validation and 50 training rows.
    nb::object share = validation / (nb::int_(1) - testing);
    nb::object parts = cut(remaining, share);
    return nb::make_tuple(finish(parts[nb::int_(0)]), finish(parts[nb::int_(1)]), finish(test_part));
}

nb::object split_dataset(nb::handle df, nb::handle splits, nb::handle random_seed) {
    // Only the length of `df` is used, so any sized object will do.
    const Py_ssize_t n = PyObject_Length(df.ptr());
    if (n < 0) throw nb::python_error();
    return cut_positions(n, splits, random_seed, false);
}

// The cutoff is applied before the sign test, and dropped groups are not replaced by later ones.
// With {a: 0.5, b: 0, c: -0.2, d: NaN} and a cutoff of 0.7, three groups are kept, int(2.1) = 2
// are considered, and only a is returned.
nb::list flag_biased_groups(nb::handle metric_group, nb::handle cutoff) {
    nb::object isnan = S.np().attr("isnan");
    nb::dict kept;
    for (nb::handle item : metric_group.attr("items")()) {
        nb::object key = item[nb::int_(0)], value = item[nb::int_(1)];
        // NaN values must go before sorting, since they compare false with everything and would
        // leave the order undefined; they also must not add to the count the cutoff is applied to.
        if (!ql::truth(isnan(value))) kept[key] = value;
    }
    // `int` truncates, so few groups with a small cutoff can give none: 3 groups at 0.2 make 0.6,
    // hence 0.
    nb::object considered = ql::builtin("int")(nb::int_(kept.size()) * nb::borrow(cutoff));
    // Python's sort stays stable in reverse too, so groups of equal value keep the order of the
    // mapping.
    nb::list ordered = ql::checked<nb::list>(ql::builtin("sorted")(kept, nb::arg("key") = kept.attr("__getitem__"), nb::arg("reverse") = true), "sorted()");
    // The clamp keeps the loop inside the list: a cutoff above 1 takes all groups, a negative one
    // takes none.
    const Py_ssize_t take = std::min<Py_ssize_t>(std::max<Py_ssize_t>(ql::as_integer<Py_ssize_t>(considered), 0), ordered.size());
    nb::list flagged;
    nb::object zero = nb::int_(0);
    for (Py_ssize_t i = 0; i < take; ++i) {
        nb::object key = ordered[i];
        nb::object positive = nb::steal(PyObject_RichCompare(kept[key].ptr(), zero.ptr(), Py_GT));
        if (!positive.is_valid()) throw nb::python_error();
        if (ql::truth(positive)) flagged.append(key);
    }
    return flagged;
}

// ---- pickle files and sample data --------------------------------------------------

// Writes the pickle beside the target and moves it into place, so a failed
// dump leaves an existing file as it was.
void save_obj(nb::handle obj, nb::handle name, nb::handle path) {
    // The strings are joined without a separator, so `path` must end with one if it is a folder:
    // "out/" and "m" give "out/m.pkl".
    nb::object target = (nb::borrow(path) + nb::borrow(name)) + nb::str(".pkl");
    nb::handle os = S.os();
    nb::object os_path = os.attr("path");
    nb::object folder = os_path.attr("dirname")(target);
    nb::object base = os_path.attr("basename")(target);
    // The temporary file sits in the target's own folder because `os.replace` needs both names on
    // one file system. The random part of the name keeps parallel saves apart, and mode "xb"
    // refuses a file that already exists.
    nb::str tmp_name = nb::str(".{}.{}.tmp").format(base, S.uuid().attr("uuid4")().attr("hex"));
    nb::object tmp = os_path.attr("join")(folder, tmp_name);
    nb::object f = ql::builtin("open")(tmp, "xb");
    try {
        try {
            S.pickle().attr("dump")(obj, f, nb::arg("protocol") = 4);
            f.attr("flush")();
            // The data is forced to disk before the rename, so that the target's name doesn't come
            // to point at a file whose content is still only in memory.
            os.attr("fsync")(f.attr("fileno")());
        } catch (...) {
            f.attr("close")();
            throw;
        }
        f.attr("close")();
        // Permissions have to be copied before the replace; afterwards the old file and its mode
        // are gone.
        if (ql::truth(os_path.attr("exists")(target))) S.shutil().attr("copymode")(target, tmp);
        os.attr("replace")(tmp, target);
    } catch (...) {
        PyObject *type, *value, *tb;
        // Any pending Python error is set aside while the temporary file is removed, and a failing
        // removal is swallowed, so the caller sees the error that stopped the save.
        PyErr_Fetch(&type, &value, &tb);
        try {
            os.attr("unlink")(tmp);
        } catch (nb::python_error &) {
        }
        PyErr_Restore(type, value, tb);
        throw;
    }
}

// The file is closed on success and on failure alike, so `reader` must take all it needs during
// the call and not return something that reads later.
nb::object read_with(nb::handle file_path, nb::handle reader) {
    nb::object f = ql::builtin("open")(file_path, "rb");
    nb::object value;
    try {
        value = reader(f);
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    return value;
}

nb::object load_obj(nb::handle name, nb::handle path) {
    // Here `path` is joined with the `/` operator, so it must be a Path and not a plain string,
    // unlike in `save_obj`. Saving with "out/" and loading with Path("out") reach the same file.
    nb::object file_path = nb::borrow(path) / (nb::borrow(name) + nb::str(".pkl"));
    return read_with(file_path, S.pickle().attr("load"));
}

nb::object get_sample_data_path(nb::handle folder_name) {
    // The package folder of quor_lumbrel.core in the installed tree; only the path is built.
    nb::object folder = S.pathlib().attr("Path")(S.core_package().attr("__path__")[nb::int_(0)]);
    return folder / folder_name;
}

nb::object load_sample(nb::handle filename) {
    nb::object folder = S.get_sample_data_path()();
    nb::object name = nb::borrow(filename);
    auto exists = [&](const char *ext) {
        return ql::truth((folder / (name + nb::str(".") + nb::str(ext))).attr("exists")());
    };
    // The pickle wins when both kinds exist. A name given with its ending, such as "a.csv", is
    // first tried as "a.csv.pkl" and "a.csv.csv" and stays as it is when neither exists.
    if (exists("pkl"))
        name = name + nb::str(".pkl");
    else if (exists("csv"))
        name = name + nb::str(".csv");
    // A sample is a file of the sample folder: names that lead out of it are refused.
    nb::object target = folder / name;
    nb::object root = folder.attr("resolve")();
    nb::object resolved = target.attr("resolve")();
    // Both sides are resolved first, so ".." parts and symbolic links are followed before the
    // comparison. The equality test is needed because the folder counts as relative to itself,
    // which would let "." through.
    if (resolved.equal(root) || !ql::truth(resolved.attr("is_relative_to")(root)))
        throw nb::value_error(("Sample '" + nb::cast<std::string>(ql::to_str(filename)) +
                               "' is not a file of the sample data folder.")
                                  .c_str());
    std::string text = nb::cast<std::string>(ql::to_str(name));
    // The endings are matched with case, so "a.CSV" is not read as a CSV file.
    if (text.ends_with(".pkl")) return read_with(target, S.pickle().attr("load"));
    if (text.ends_with(".csv")) return read_with(target, S.read_csv());
    ql::builtin("open")(target, "rb").attr("close")();  // a missing sample fails as opening it does
    throw nb::value_error(("Sample '" + text + "' is neither a .pkl nor a .csv file.").c_str());
}

}  // namespace

namespace quor::core_utils {
// C++ callers holding only a row count enter here; the same shares and seed select the same rows
// as `split_dataset`.
nb::object split_positions(Py_ssize_t rows, nb::handle splits, nb::handle random_seed) {
    return cut_positions(rows, splits, random_seed, true);
}
}  // namespace quor::core_utils

// Arguments marked `.none()` let None reach the function, so it is the body that decides what None
// means or which error it causes.
QL_MODULE("quor_lumbrel.core.utils", m) {
    const nb::object array_t = nb::str("numpy.typing.ArrayLike");
    ql::def(m, "abscorrcoef", &abscorrcoef, nb::arg("x").none(), nb::arg("y").none(),
            ql::hints({{"x", array_t}, {"y", array_t}}),
            "The absolute value of `safecorrcoef` of `x` and `y`.");
    ql::def(m, "safecorrcoef", &safecorrcoef, nb::arg("x").none(), nb::arg("y").none(),
            ql::hints({{"x", array_t}, {"y", array_t}}),
            "Pearson's correlation coefficient of `x` and `y`, 0.0 where either holds fewer than two distinct "
            "values or the coefficient is NaN.");
    ql::def(m, "guess_cont_cat_col", &guess_cont_cat_col,
                                                nb::arg("data").none() = nb::none(), nb::arg("names_col").none() = nb::none(),
            ql::hints({{"data", nb::str("pandas.DataFrame | numpy.ndarray | None")},
                       {"names_col", nb::str("Sequence[str] | None")},
                       {"return", nb::str("tuple[numpy.ndarray, numpy.ndarray]")}}),
            "Tells the categorical columns of a table from the continuous ones.\n\n"
            "A column is categorical when it is not numeric or its distinct values are fewer than 0.001 of the "
            "rows.\n\n"
            "Parameters\n----------\n"
            "data : pandas.DataFrame or numpy.ndarray\n"
            "    The table.\n"
            "names_col : sequence of str\n"
            "    The names of its columns (of an array's columns in order).\n\n"
            "Returns\n-------\n"
            "tuple of numpy.ndarray\n"
            "    The names of the categorical and of the continuous columns, as text arrays.\n\n"
            "Raises\n------\n"
            "ZeroDivisionError\n"
            "    For a table with columns but no rows.");
    ql::def(m, "split_dataset", &split_dataset, nb::arg("df").none(),
                                           nb::arg("splits").none(), nb::arg("random_seed").none(),
            ql::hints({{"df", nb::str("Sized")}, {"splits", nb::str("Sequence[float]")}, {"random_seed", ql::builtin("int")},
                       {"return", nb::str("tuple[tuple[int, ...], tuple[int, ...], tuple[int, ...]]")}}),
            "Splits the row positions of `df` into training, validation and testing parts.\n\n"
            "Parameters\n----------\n"
            "df : sized\n"
            "    The table whose rows are split.\n"
            "splits : sequence of three float\n"
            "    The training, validation and testing shares; a validation share of 0 keeps the last row as "
            "validation, of 1 makes every row validation.\n"
            "random_seed : int\n"
            "    The seed of the shuffles.\n\n"
            "Returns\n-------\n"
            "tuple of three tuple of int\n"
            "    The training, validation and testing row positions.");
    ql::def(m, "flag_biased_groups", &flag_biased_groups,
                                                nb::arg("metric_group").none(), nb::arg("cutoff").none(),
            ql::hints({{"metric_group", nb::str("Mapping[Any, float]")}, {"cutoff", ql::builtin("float")}}),
            "The groups among the largest `cutoff` share of `metric_group` ({group: metric value}, NaN values "
            "left out) whose value is above 0, the largest first.");
    // A pickle holds any object.
    ql::def(m, "save_obj", &save_obj, nb::arg("obj").none(),
                                      nb::arg("name").none(), nb::arg("path").none(),
            ql::hints({{"obj", nb::str("Any")}, {"name", ql::builtin("str")}, {"path", ql::builtin("str")}}),
            "Pickles `obj` to the file `path` + `name` + \".pkl\", replacing it only once the whole object is "
            "written.");
    ql::def(m, "load_obj", &load_obj, nb::arg("name").none(), nb::arg("path").none(),
            ql::hints({{"name", ql::builtin("str")}, {"path", nb::str("pathlib.Path")}, {"return", nb::str("Any")}}),
            "The object pickled in the file `name` + \".pkl\" of the folder `path`.");
    // `load_sample` calls this without an argument and so depends on the default folder name.
    ql::def(m, "_get_sample_data_path", &get_sample_data_path, nb::arg("folder_name").none() = "sample_data");
    ql::def(m, "load_sample", &load_sample, nb::arg("filename").none(),
        ql::hints({{"filename", ql::builtin("str")}, {"return", ql::imp("typing").attr("Any")}}),
        "Load an example dataset or object by name from the package's sample data folder.\n\n"
        "Parameters\n----------\nfilename : str\n    The sample's file name, with or without \".pkl\" or \".csv\".\n\n"
        "Returns\n-------\nAny\n    The unpickled object of a pickle file, a pandas DataFrame for a CSV file.");
}
