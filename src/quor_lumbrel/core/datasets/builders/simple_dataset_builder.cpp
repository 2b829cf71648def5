// quor_lumbrel.core.datasets.builders.simple_dataset_builder: DatasetError
// and the fluent builder of the plain pandas dataset: its state, setters,
// split ratios, feature-kind declarations, column conversion and the
// factories from whole and from split frames (the base of the bias builder).
#include "ql/module.h"
#include "ql/state.h"
#include "quor_lumbrel/core/datasets/builders/builder_common.h"

namespace quor::builders {
using namespace quor::datasets;
namespace {
// Turns pandas frames and numpy arrays into the keyword arguments of a dataset class, by way of a
// Python builder object whose attributes hold the state in between. The two frame factories check
// and convert the input, settle which columns are target, prediction and categorical, and pass the
// results to the builder's add_ methods; the array factories and the one-call functions reduce
// their input to frames and go through the same path. build then reads the builder's attributes
// and takes either whole data, cut by row positions, or parts stored one by one. Conversion has to
// come before the decisions on target and kinds, because those read the converted values.
constexpr const char *kMod = "quor_lumbrel.core.datasets.builders.simple_dataset_builder";
struct State {
    ql::Ref DatasetError{"DatasetError"};                  // made and published by this module
    ql::Ref SimpleDatasetBuilder{"SimpleDatasetBuilder"};  // made and published by this module
    ql::Ref SimplePandasDataset{"SimplePandasDataset"};    // published by this module
    ql::Ref utils{"utils", "quor_lumbrel.core.datasets.utils"};
    // The logger carries this module's dotted name, so logging settings made for that path or its
    // parents apply to the messages sent below.
    ql::Ref logger{"logger", [] { return ql::imp("logging").attr("getLogger")(kMod); }};
};
ql::ModuleState<State> S(kMod);

// The function is looked up on the utils module at each call and not kept, so a replacement set on
// that module is seen by the next call.
nb::object utils(const char *name) { return S.utils().attr(name); }
// None becomes an empty list, so callers can test membership in the result and hand it to the add_
// methods without a separate None case.
nb::object copy_list(nb::handle names) { return names.is_none() ? nb::object(nb::list()) : nb::object(ql::to_list(names)); }
nb::list column_labels(nb::handle frame) { return ql::to_list(frame.attr("columns")); }
}  // namespace

// The nb::python_error constructor fetches the pending Python error, so PyErr_SetString has to run
// first. The function does not return, which lets callers end a branch with it where a value would
// otherwise be due.
[[noreturn]] void dataset_error(const std::string &message) {
    PyErr_SetString(S.DatasetError().ptr(), message.c_str());
    throw nb::python_error();
}

// `what` says which frame is meant and goes into the middle of the message. It may be empty, and
// the joining space is then left out, but it may not be null, since its first character is read.
// With "of your dataframe" the text begins "Columns ['a'] of your dataframe contain mixed types".
void refuse_mixed(nb::handle frame, const char *what) {
    nb::object mixed = utils("detect_mixed_types")(frame);
    if (length(mixed))
        refuse("Columns " + text(mixed) + (*what ? " " : "") + what +
               " contain mixed types.Please fix this before creating a pandas dataset.");
}

// Refuses a frame that has columns but no rows. A frame without columns passes this first test
// whatever its length and is left to check_labels.
void check_shape(nb::handle frame, const char *what) {
    if (length(column_labels(frame)) && !length(frame))
        refuse(std::string("The ") + what + " has no rows: a dataset needs at least one row.");
    PandasEngine::check_labels(frame, what, true);
}

// Puts the builder into its starting state. Empty frames and empty int64 series stand for data not
// given yet, while predictions start as None. build depends on these values: never_given knows an
// unset part by a frame with neither rows nor columns, and whole_data_positions judges by lengths
// of zero, so a new kind of starting value here has to be matched there.
void PandasBack::reset_data(nb::handle self) {
    nb::object pd = shared.pd.get(), np = shared.np.get();
    // Each call makes a new series, so no two attributes share one object and an in-place change
    // to one part cannot show up in another.
    auto empty_series = [&] { return pd.attr("Series")(nb::arg("dtype") = np.attr("int64")); };
    self.attr("feature_data") = pd.attr("DataFrame")();
    self.attr("target_data") = empty_series();
    self.attr("prediction_data") = nb::none();
    for (const char *part : {"training_data", "validation_data", "test_data"}) self.attr(part) = pd.attr("DataFrame")();
    for (const char *part : {"training_target", "validation_target", "test_target"}) self.attr(part) = empty_series();
    for (const char *part : {"training_prediction", "validation_prediction", "test_prediction"})
        self.attr(part) = nb::none();
}

namespace {

// A label with no value at all gives nothing to learn or to measure against.
void check_target_values(nb::handle column, nb::handle label) {
    // One present value is enough to pass: a target of None, None, 1 goes on, and its two gaps are
    // counted later by note_missing_labels. In pandas, all() over no rows is true, so a target of
    // length zero would be refused here as well.
    if (ql::truth(column.attr("isna")().attr("all")()))
        dataset_error("Target feature " + text(label) + " holds only missing values.");
}

// A kind list with each name once, in the order first given: a name listed
// twice is still one feature of that kind. A single text name and names that
// cannot be keys are left as given.
nb::object named_once(nb::handle names) {
    // A str can be iterated, so without this test the single name "age" would be broken up into
    // the letters a, g and e.
    if (names.is_none() || PyUnicode_Check(names.ptr())) return nb::borrow(names);
    // dict.fromkeys keeps each key at the place where it first appears: ["b", "a", "b"] gives b,
    // a. The raw call is used so that a failure can be examined without a C++ exception.
    PyObject *once = PyObject_CallOneArg(ql::builtin("dict").attr("fromkeys").ptr(), names.ptr());
    if (!once) {
        // TypeError covers both a value that cannot be iterated, such as the single label 3, and a
        // list with an unhashable name. Both are handed back unchanged; another error goes on to
        // the caller. The pending error is cleared because further Python calls must not run with
        // one set.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
        return nb::borrow(names);
    }
    // The call above returned a new reference; nb::steal takes it over, so the dict is released
    // once its keys are listed.
    return ql::to_list(nb::steal(once));
}

// Cells no measure can read end a scan deep inside a library, so the frame is
// refused here, naming the column: complex numbers (neither ordered nor
// binned) and cells that hold a container (a list, a dict, an array: no
// value of their own, and unhashable, so no count or group takes them).
void refuse_unreadable_cells(nb::handle frame) {
    nb::list labels = column_labels(frame);
    // Labels and dtypes are paired by position, and the column itself is fetched by position
    // below, so the scan does not depend on the labels being unique.
    nb::list dtypes = ql::to_list(frame.attr("dtypes"));
    nb::object iloc = frame.attr("iloc"), numpy_dtype = shared.np().attr("dtype");
    for (size_t j = 0; j < labels.size(); ++j) {
        // only numpy's own object columns can hold any cell; text, category
        // and the other extension columns hold values of their kind
        const bool plain = nb::isinstance(dtypes[j], numpy_dtype);
        // numpy describes a dtype's kind by one letter, 'c' for complex and 'O' for object.
        // Extension dtypes get 0, which matches neither test below, so their columns are passed
        // over.
        const char kind = plain ? nb::cast<std::string>(nb::str(dtypes[j].attr("kind")))[0] : 0;
        if (kind == 'c')
            dataset_error("Column " + text(nb::repr(labels[j])) +
                          " holds complex numbers, which no measure reads: keep their real parts or magnitudes in "
                          "its place.");
        // Float, integer, flag and time columns hold one scalar in each cell, so the cell by cell
        // pass is spent on object columns alone.
        if (kind != 'O') continue;
        nb::object column = iloc[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), (Py_ssize_t)j)];
        // the cells in place: a contiguous object array is its cells' pointers
        nb::object cells = shared.np().attr("ascontiguousarray")(column.attr("to_numpy")());
        const Py_ssize_t n = length(cells);
        // The first item of the interface's data pair is the address of the buffer. The pointers
        // read through it are borrowed from `cells`, so `cells` has to stay alive until the loop
        // ends.
        nb::object address = cells.attr("__array_interface__")["data"][nb::int_(0)];
        // With no rows the address is not used at all, and the loop below does not run.
        PyObject **item = n ? reinterpret_cast<PyObject **>(nb::cast<uintptr_t>(address)) : nullptr;  // ql: own
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *v = item[i];
            // The usual cell types are let through by a type check, which spares a hash call for
            // each cell of a long text column.
            if (PyUnicode_Check(v) || PyLong_Check(v) || PyFloat_Check(v) || v == Py_None) continue;
            // Hashing is the test for a container: a list, a dict or an array raises TypeError
            // here, while a Timestamp or a Decimal gives a hash and passes.
            if (PyObject_Hash(v) != -1) continue;
            // An error of another type, raised by a cell's own hash method, goes on unchanged. The
            // TypeError is cleared before the message is built, because taking the repr of the
            // label calls into Python again.
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
            PyErr_Clear();
            // The row in the message is a position counted from 0, not an index label. The scan
            // ends at the first such cell, so one column is reported at a time.
            dataset_error("Column " + text(nb::repr(labels[j])) + " holds " + Py_TYPE(v)->tp_name +
                          " values (the first in row " + std::to_string(i) +
                          "), which no measure reads: give each cell a single value.");
        }
    }
}

// Whether a column holds text (or other non-numbers) rather than numbers,
// times or flags: such a column cannot be continuous.
bool holds_text(nb::handle column) {
    // A category column counts as text here even when its categories are numbers, because
    // is_numeric_dtype is false for the category dtype.
    nb::object types = shared.pd().attr("api").attr("types");
    // flags are numbers 0 and 1, in every storage (pandas does not count Arrow's as numeric)
    return !ql::truth(types.attr("is_numeric_dtype")(column)) && !ql::truth(types.attr("is_bool_dtype")(column)) &&
           !ql::truth(types.attr("is_datetime64_any_dtype")(column)) &&
           !ql::truth(types.attr("is_timedelta64_dtype")(column));
}

// Changes `df` itself, so a caller who wants to keep the original has to pass a copy, as both
// frame factories do. Each column goes through a number pass and then, if asked for, a date pass
// that sees the outcome of the first: a date text like "2021-01-31" is not a number and is still
// text at that point, while "20210131" has already become the integer 20210131.
void smart_convert_dataframe(nb::handle df, nb::handle date_features, nb::handle convert_date_cols,
                             nb::handle datetime_format) {
    nb::object pd = shared.pd.get();
    nb::object is_datetime = pd.attr("api").attr("types").attr("is_datetime64_any_dtype");
    nb::object is_numeric = pd.attr("api").attr("types").attr("is_numeric_dtype");
    const bool convert_dates = ql::truth(convert_date_cols);
    nb::object dates = date_features.is_none() ? nb::object(nb::list()) : nb::borrow(date_features);
    // The labels are listed before the loop starts, so replacing columns along the way does not
    // disturb the iteration.
    for (nb::handle label : column_labels(df)) {
        // Columns are read and replaced by label, so labels have to be unique: for a repeated one,
        // pandas would return a frame here and not a single column.
        nb::object column = df[label];
        // to_numeric gives a number column back unchanged: assigning that copy
        // would only split the frame into one block per column.
        if (!ql::truth(is_datetime(column)) && !ql::truth(is_numeric(column))) {
            // Conversion is all or nothing for a column, since to_numeric raises at a value it
            // cannot read: ["1", "2"] becomes 1, 2, while ["1", "x"] stays text as a whole.
            try {
                nb::object numbers = pd.attr("to_numeric")(column);
                // A duration becomes its count of its column's time unit, and a
                // missing one would become the smallest integer: it stays missing.
                if (ql::truth(pd.attr("api").attr("types").attr("is_timedelta64_dtype")(column)) &&
                    ql::truth(column.attr("isna")().attr("any")()))
                    numbers = numbers.attr("where")(column.attr("notna")());
                df[label] = numbers;
            } catch (nb::python_error &e) {
                // These two types are how to_numeric reports values that are not numbers, and the
                // column then simply keeps its values. Errors of other types are thrown on.
                if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
            }
        }
        if (convert_dates && contains(dates, label)) {
            nb::dict kw;
            kw["errors"] = "coerce";
            // With a format, the whole text has to match it: under %Y-%m-%d the text "2021-01-31
            // noon" does not match and, with errors set to coerce, becomes a missing value without
            // an exception.
            kw["exact"] = true;
            if (!empty_text(datetime_format)) kw["format"] = datetime_format;
            // Texts of several UTC offsets become the same instants in UTC, as
            // the library reads zoned dates everywhere.
            df[label] = ql::to_datetime_in_utc_if_mixed(df[label], kw);
        }
    }
}

// Text columns left out of the categorical names (the caller listed some
// categorical or some continuous columns, and the rest took the other kind)
// are read as categorical, with a log line: text cannot be continuous. A text
// column the caller named continuous is refused, naming it.
nb::object with_text_columns(nb::handle features, nb::handle names, nb::handle cont_features, nb::handle id_features,
                             nb::handle date_features) {
    nb::object set = ql::builtin("set");
    // Collects the columns whose role is already settled. Id and date features may well hold text,
    // so they are left out of the check along with the names that are categorical already.
    nb::object taken = set(names);
    for (nb::handle other : {id_features, date_features})
        if (!other.is_none()) taken = taken | set(other);
    nb::object declared_continuous = cont_features.is_none() ? set() : set(cont_features);
    nb::list added, refused;
    // Columns are fetched by position, in step with `labels`, which yields a single column for
    // each label.
    nb::object iloc = features.attr("iloc");
    nb::list labels = column_labels(features);
    for (size_t i = 0; i < labels.size(); ++i) {
        nb::handle label = labels[i];
        if (contains(taken, label)) continue;
        if (!holds_text(iloc[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), (Py_ssize_t)i)])) continue;
        (contains(declared_continuous, label) ? refused : added).append(label);
    }
    // The refusal comes after the whole loop, so the message lists every offending column at once,
    // in frame order, and comes before the log line about added columns.
    if (refused.size())
        dataset_error("Continuous features specified that hold text: " + text(nb::repr(refused)) +
                      ". Text cannot be continuous; declare them categorical.");
    // With nothing to add, the same `names` object is returned and nothing is logged.
    if (added.empty()) return nb::borrow(names);
    S.logger().attr("info")(nb::str("Columns {} hold text and are read as categorical.").attr("format")(nb::repr(added)));
    // The added names follow the given ones. With categorical ["city"] and a frame of city, street
    // and age, where street holds text and age numbers, the result is ["city", "street"].
    nb::list out = ql::to_list(names);
    out.extend(added);
    return out;
}

// Categorical names from the caller's lists or a guess, without id and date features.
nb::object categorical_names(nb::handle features, nb::handle working, nb::handle cat_features, nb::handle cont_features,
                             nb::handle id_features, nb::handle date_features, nb::handle reference) {
    nb::object names;
    nb::list labels = column_labels(features);
    // Three cases: with no list from the caller the kinds are guessed from the values; with a
    // continuous list alone the other columns are categorical; with a categorical list that list
    // is used. The tests look at the caller's lists, while the last case takes `working`, from
    // which the target may already have been removed.
    if (cat_features.is_none() && cont_features.is_none()) {
        names = ql::to_list(utils("guess_cont_cat_col")(features, labels)[nb::int_(0)]);
    } else if (cat_features.is_none()) {
        // Columns age, city and id with continuous ["age"] give city and id here; if id is also an
        // id feature, the loop below takes it out and leaves city.
        names = ql::to_list(ql::builtin("set")(labels) - ql::builtin("set")(cont_features));
    } else {
        names = nb::borrow(working);
    }
    // Runs once for each of the two lists that is given, even an empty one, and passes the
    // remaining names through sorted_names.
    for (nb::handle drop : {id_features, date_features}) {
        if (drop.is_none()) continue;
        nb::list kept;
        for (nb::handle n : names)
            if (!contains(drop, n)) kept.append(n);
        names = ql::sorted_names(kept);
    }
    // Looked up after id and date names are gone, so a name listed both as categorical and as id
    // is not reported. `reference` differs between the callers: the whole-frame factory passes the
    // feature columns, the split factory passes all columns of the given frames, target and
    // prediction included.
    nb::list unknown;
    for (nb::handle n : names)
        if (!contains(reference, n)) unknown.append(n);
    if (unknown.size())
        dataset_error("Categorical features specified that are not present in dataframe: " + text(nb::repr(unknown)) + ".");
    return with_text_columns(features, names, cont_features, id_features, date_features);
}

// Whether the target is categorical: named among the categorical features
// (and then taken out of them) or guessed so from its values.
bool target_is_categorical(nb::handle target_column, nb::handle target_label, nb::handle working) {
    // `working` is changed in place, so this has to run before categorical_names reads the list;
    // otherwise the target would be looked for among the features, from which it has been dropped.
    // Removing the first match is enough, as named_once has left each listed name once.
    if (contains(working, target_label)) {
        working.attr("remove")(target_label);
        return true;
    }
    // The guess takes a frame and a list of labels, so the column is wrapped in a frame of its
    // own. The first item of the result holds the categorical names, and a non-empty one means the
    // target was judged categorical.
    nb::object one = target_column.attr("to_frame")();
    nb::list label;
    label.append(target_label);
    return length(utils("guess_cont_cat_col")(one, label)[nb::int_(0)]) > 0;
}

}  // namespace

// The order of steps decides the outcome: columns are converted, the target is picked and taken
// out of `working`, and then the categorical names are settled from what is left. The builder is
// filled through Python method calls on an instance of `cls`, so a derived class's overrides take
// part, and `b` is replaced by what each call returns.
nb::object simple_from_dataframe(nb::handle cls, nb::handle x, nb::handle splits, nb::handle target_feature,
                                 nb::handle prediction_feature, nb::handle cat_given, nb::handle cont_given,
                                 nb::handle id_given, nb::handle date_given, nb::handle dataset_name,
                                 nb::handle convert_date_cols, nb::handle datetime_format, nb::handle random_seed) {
    require_frame(x, "x");
    check_shape(x, "dataframe");
    nb::object cat_features = named_once(cat_given), cont_features = named_once(cont_given),
               id_features = named_once(id_given), date_features = named_once(date_given);
    // Conversion replaces whole columns, which leaves the caller's frame as it
    // is: a shallow copy does, with no copy of the values.
    nb::object work = x.attr("copy")(nb::arg("deep") = false);
    // Called through `cls`, so a derived class can supply its own conversion.
    cls.attr("smart_convert_dataframe")(work, date_features, convert_date_cols, datetime_format);
    // Placed after the conversion: an object column of number texts has become numeric by now and
    // needs no scan of its cells.
    refuse_unreadable_cells(work);
    nb::list labels = column_labels(work);
    nb::object target = PandasEngine::pick_target(labels, target_feature);
    PandasEngine::check_prediction(labels, prediction_feature);
    nb::list excluded;
    excluded.append(target);
    if (!prediction_feature.is_none()) excluded.append(prediction_feature);
    // This is the list the target may be removed from. `cat_features` is kept beside it, because
    // whether it is None still tells categorical_names if the caller gave a list.
    nb::object working = copy_list(cat_features);
    nb::object target_column = work[target];
    check_target_values(target_column, target);
    const bool categorical = target_is_categorical(target_column, target, working);
    nb::object features = work.attr("drop")(nb::arg("columns") = excluded);
    nb::object names = categorical_names(features, working, cat_features, cont_features, id_features, date_features,
                                         column_labels(features));
    nb::object b = cls();
    b = b.attr("add_feature_names")(column_labels(features));
    b = b.attr("add_target_name")(target);
    b = b.attr("add_feature_data")(features);
    b = b.attr("add_target_data")(target_column);
    // No rows are cut in this function. That waits until build, where whole_data_positions reads
    // the builder's `splits` and `random_seed`.
    b = b.attr("add_train_test_valid_splits")(splits, nb::arg("random_seed") = random_seed);
    b = b.attr("add_id_features")(copy_list(id_features));
    b = b.attr("add_date_features")(copy_list(date_features));
    b = b.attr("add_categorical_features")(ql::to_list(names));
    // The prediction column was dropped from `features` together with the target, so its values
    // are taken from `work`.
    if (!prediction_feature.is_none()) {
        b = b.attr("add_prediction_name")(prediction_feature);
        b = b.attr("add_prediction_data")(work[prediction_feature]);
    }
    // The builder is told about a continuous target alone; for a categorical one no call is made.
    if (!categorical) b = b.attr("set_continuous_target")();
    if (!dataset_name.is_none()) b = b.attr("add_name")(dataset_name);
    return b;
}

// Stacks the three parts into one frame, decides target and column kinds on all rows together, and
// cuts the parts out again by their lengths. A column therefore has the same kind in all three
// parts, even where one part alone would suggest another. A part may be None, but at least one
// must be given and there must be at least one row in total.
nb::object simple_from_split_dataframes(nb::handle cls, nb::handle training, nb::handle validation,
                                        nb::handle testing, nb::handle target_feature, nb::handle prediction_feature,
                                        nb::handle cat_given, nb::handle cont_given, nb::handle id_given,
                                        nb::handle date_given, nb::handle convert_date_cols,
                                        nb::handle datetime_format, nb::handle dataset_name) {
    nb::object cat_features = named_once(cat_given), cont_features = named_once(cont_given),
               id_features = named_once(id_given), date_features = named_once(date_given);
    struct Given {
        nb::handle frame;
        // `Title` may be null for the training part: that part is looked at first, when `compared`
        // is not set yet, so the message that uses `Title` is not reached for it.
        const char *what, *Title;
    } parts[] = {{training, "training", nullptr}, {validation, "validation", "Validation"}, {testing, "testing", "Testing"}};
    // The parts are stacked into one frame: a part whose labels differ from
    // those of the first part with columns (the training part's, when given)
    // would fill the columns it lacks with missing values, so a label that
    // differs is refused like a column too many or too few.
    nb::object set = ql::builtin("set");
    nb::object compared;  // labels of the first part with columns
    const char *compared_what = nullptr;
    for (auto &p : parts) require_frame(p.frame, p.what, false, true);
    for (auto &p : parts) {
        if (p.frame.is_none()) continue;
        nb::list labels = column_labels(p.frame);
        nb::list repeated = builders::repeated_labels(labels);
        if (repeated.size())
            dataset_error(std::string("Duplicate columns in ") + p.what + " dataframe: " + text(nb::repr(repeated)) + ".");
        // Labels are compared as sets, so their order does not matter: after a training part with
        // a and b, a validation part with b and a passes, while one with a alone, or with a, b and
        // c, is refused.
        if (compared.is_valid() && !set(labels).equal(compared))
            dataset_error(std::string(p.Title) + " dataframe contains columns not in " + compared_what + " dataframe");
        // A leading part without columns does not become the measure for the others; the next part
        // that has columns does.
        if (!compared.is_valid() && !labels.empty()) {
            compared = set(labels);
            compared_what = p.what;
        }
    }
    nb::object reference;
    // Each given part overwrites the previous one, so the labels come from the last part given, in
    // its order. They shape the empty frames below and serve as the names that categorical
    // features are checked against.
    for (auto &p : parts)
        if (!p.frame.is_none()) reference = ql::to_list(ql::builtin("dict").attr("fromkeys")(column_labels(p.frame)));
    if (!reference.is_valid()) dataset_error("No feature data provided.");
    nb::object pd = shared.pd.get();
    std::vector<nb::object> frames;
    for (auto &p : parts) {
        // A part not given becomes a frame with the same columns and no rows, so it adds nothing
        // to the stack and later yields an empty slice. A given part is copied because the
        // conversion writes into it.
        nb::object f = p.frame.is_none() ? pd.attr("DataFrame")(nb::arg("columns") = reference) : p.frame.attr("copy")();
        cls.attr("smart_convert_dataframe")(f, date_features, convert_date_cols, datetime_format);
        frames.push_back(renumbered(f));
    }
    // concat lines columns up by label and follows the order of the first frame, so parts whose
    // columns stand in different orders still stack correctly. The new numbering replaces the
    // repeated index values that the three parts bring along.
    nb::object joined = renumbered(pd.attr("concat")(nb::make_tuple(frames[0], frames[1], frames[2])));
    // Single parts may be empty; this is reached when the parts have no rows between them.
    if (!length(joined)) dataset_error("No feature data provided.");
    refuse_unreadable_cells(joined);
    // These lengths, in the order of stacking, are the cutting points used below to take the
    // joined frame apart again.
    const Py_ssize_t nt = length(frames[0]), nv = length(frames[1]), ns = length(frames[2]);
    nb::list labels = column_labels(joined);
    nb::object target_label, target_name;
    // A pandas frame can have rows through its index alone, so the row test above does not rule
    // out a frame without columns.
    if (labels.empty())
        throw nb::value_error("the dataframes have no columns: a dataset needs at least a target column");
    // Without a named target the last column is taken. The label is kept as it is for looking up
    // the column, while the builder gets its text form: a last label of 3 gives the label 3 and
    // the name "3".
    if (target_feature.is_none()) {
        target_label = labels[labels.size() - 1];
        target_name = ql::to_str(target_label);
    } else {
        if (!contains(labels, target_feature))
            dataset_error("Target feature " + text(target_feature) + " not present in dataframes.");
        target_label = nb::borrow(target_feature);
        target_name = nb::borrow(target_feature);
    }
    if (!prediction_feature.is_none() && !contains(labels, prediction_feature))
        dataset_error("Prediction feature " + text(prediction_feature) + " not present in dataframe.");
    nb::list excluded;
    excluded.append(target_label);
    if (!prediction_feature.is_none()) excluded.append(prediction_feature);
    nb::object features = joined.attr("drop")(nb::arg("columns") = excluded);
    // As in the whole-frame factory, the target may be removed from this list, so
    // target_is_categorical has to run before categorical_names.
    nb::object working = copy_list(cat_features);
    check_target_values(joined[target_label], target_label);
    const bool categorical = target_is_categorical(joined[target_label], target_name, working);
    nb::object names = categorical_names(features, working, cat_features, cont_features, id_features, date_features,
                                         reference);
    // Cuts `n` rows from position `start` on and numbers the piece afresh, so a part does not
    // carry over its row numbers from the stack. An `n` of 0 gives an empty piece that keeps its
    // columns.
    auto rows = [&](nb::handle frame, Py_ssize_t start, Py_ssize_t n) {
        return renumbered(frame.attr("iloc")[nb::slice(nb::int_(start), nb::int_(start + n), nb::none())]);
    };
    nb::object b = cls();
    b = b.attr("add_feature_names")(column_labels(features));
    b = b.attr("add_target_name")(target_name);
    // One row for each part, holding its setters for features, target and prediction. The rows
    // have to stay in the order of `starts` and `sizes`, which share the index `i`.
    const char *setters[][3] = {{"add_feature_training_data", "add_target_training_data", "add_prediction_training_data"},
                                {"add_feature_validation_data", "add_target_validation_data", "add_prediction_validation_data"},
                                {"add_feature_test_data", "add_target_test_data", "add_prediction_test_data"}};
    // With 6 training, 2 validation and 2 testing rows the starts are 0, 6 and 8, and the pieces
    // cover rows 0 to 5, 6 to 7 and 8 to 9.
    const Py_ssize_t starts[] = {0, nt, nt + nv}, sizes[] = {nt, nv, ns};
    for (int i = 0; i < 3; ++i) {
        b = b.attr(setters[i][0])(rows(features, starts[i], sizes[i]));
        b = b.attr(setters[i][1])(rows(joined[target_label], starts[i], sizes[i]));
    }
    b = b.attr("add_id_features")(copy_list(id_features));
    b = b.attr("add_date_features")(copy_list(date_features));
    b = b.attr("add_categorical_features")(shared.np().attr("array")(ql::to_list(names)));
    if (!prediction_feature.is_none()) {
        b = b.attr("add_prediction_name")(prediction_feature);
        for (int i = 0; i < 3; ++i) b = b.attr(setters[i][2])(rows(joined[prediction_feature], starts[i], sizes[i]));
    }
    if (!categorical) b = b.attr("set_continuous_target")();
    if (!dataset_name.is_none()) b = b.attr("add_name")(dataset_name);
    return b;
}

// Decides which of the two ways of giving data is in use. True means the whole feature data is to
// be cut and `positions` holds the row positions of the three parts; false means the positions are
// empty and the parts stored one by one are to be used. If neither way has a row, it throws.
bool whole_data_positions(nb::handle self, nb::object (&positions)[3]) {
    nb::object np = shared.np.get();
    // Filled with empty arrays first, so that the lengths below can be taken whether or not a
    // split is made.
    for (auto &p : positions) p = np.attr("empty")(0, nb::arg("dtype") = np.attr("int64"));
    nb::object features = self.attr("feature_data");
    // Both split ratios and feature rows are needed. Ratios on a builder without whole data leave
    // the positions empty, and the stored parts are used.
    if (length(self.attr("splits")) && length(features)) {
        nb::object three = quor::core_utils::split_positions(length(features), self.attr("splits"), self.attr("random_seed"));
        for (int i = 0; i < 3; ++i) positions[i] = three[nb::int_(i)];
    }
    const bool split = length(positions[0]) || length(positions[1]) || length(positions[2]);
    // One part with rows is enough, whichever it is; a testing part alone also passes.
    if (!split && !length(self.attr("training_data")) && !length(self.attr("validation_data")) &&
        !length(self.attr("test_data")))
        dataset_error("No training, test or validation data provided.");
    return split;
}

// Rows of different columns belong together by position, so their counts must agree. With 100
// feature rows and 98 targets the message reads "Expecting 100 target values for the feature data
// but 98 were added." The column's length is taken directly, so a None has to be kept out by the
// caller.
void check_whole_length(nb::handle column, Py_ssize_t rows, const char *what) {
    const Py_ssize_t n = length(column);
    if (n != rows)
        dataset_error("Expecting " + std::to_string(rows) + " " + what + " for the feature data but " +
                      std::to_string(n) + " were added.");
}

// Checks the length of each column that is present before any rows are taken, since the same
// positions are then applied to all of them. The results go into `kw`; though passed by value, it
// refers to the caller's dict.
std::unique_ptr<StackedOffer> split_whole_data(nb::handle self, nb::dict kw, const nb::object (&positions)[3],
                                               bool with_protected) {
    nb::object features = self.attr("feature_data");
    const Py_ssize_t rows = length(features);
    struct Whole {
        const char *prefix, *field, *what;
    } wholes[] = {{"y", "target_data", "target values"},
                  {"prediction", "prediction_data", "prediction values"},
                  {"protected", "protected_data", "protected values"}};
    // These objects own the columns. The list passed on below holds plain handles, which stay
    // valid because `values` and `features` outlive the call.
    nb::object values[3];
    // `protected_data` is read only on request, so a builder without that attribute can use this
    // function by passing false, as build does here.
    const int count = with_protected ? 3 : 2;
    for (int i = 0; i < count; ++i) {
        values[i] = self.attr(wholes[i].field);
        if (!values[i].is_none()) check_whole_length(values[i], rows, wholes[i].what);
    }
    if (with_protected)
        return split_whole_columns(kw, positions, {{"x", features}, {"y", values[0]}, {"prediction", values[1]},
                                                   {"protected", values[2]}});
    return split_whole_columns(kw, positions, {{"x", features}, {"y", values[0]}, {"prediction", values[1]}});
}

// For each column, writes the keys prefix_train, prefix_valid and prefix_test into `kw`, with None
// for all three when the column is None. Returns the offer made from the column with prefix "x",
// or null when there is no such column; the caller has to keep it alive until the dataset is
// constructed.
std::unique_ptr<StackedOffer> split_whole_columns(nb::dict kw, const nb::object (&positions)[3],
                                                  std::initializer_list<std::pair<const char *, nb::handle>> columns) {
    const char *suffix[] = {"train", "valid", "test"};
    // Every column's rows are taken once, in part order; each part is a row
    // slice of that, so the dataset need not stack its parts again.
    nb::object order = shared.np().attr("concatenate")(nb::make_tuple(positions[0], positions[1], positions[2]));
    // Running totals of the part lengths. Positions [4, 0], [2] and [1, 3] give the order 4, 0, 2,
    // 1, 3 and the bounds 0, 2, 3, 5, so the validation part is row 2 of the stacked column.
    Py_ssize_t bounds[4] = {0};
    for (int i = 0; i < 3; ++i) bounds[i + 1] = bounds[i] + length(positions[i]);
    // The parts' checksums are worked out on helper threads meanwhile, from
    // the whole columns; the offer holds them for the dataset constructor.
    quor::datasets::withdraw_part_checksums();
    // One entry for each column in the order of `columns`, null for an absent one; `k` below walks
    // through them in step.
    std::vector<std::shared_ptr<quor::datasets::PartChecksums>> checksums;
    // Started for all columns in a loop of its own, ahead of the row taking, so that the helpers
    // can work while the second loop copies rows.
    for (auto [prefix, column] : columns)
        checksums.push_back(column.is_none() ? nullptr : quor::datasets::start_part_checksums(column, positions));
    std::unique_ptr<StackedOffer> offer;
    size_t k = 0;
    for (auto [prefix, column] : columns) {
        // take selects by position and not by index label, which is what `positions` holds.
        nb::object stacked = column.is_none() ? nb::none() : renumbered(column.attr("take")(order));
        nb::object parts[3];
        for (int i = 0; i < 3; ++i) {
            parts[i] = column.is_none() ? nb::none()
                                        : stacked.attr("iloc")[nb::slice(nb::int_(bounds[i]), nb::int_(bounds[i + 1]), nb::none())];
            std::string key = std::string(prefix) + "_" + suffix[i];
            kw[key.c_str()] = parts[i];
        }
        if (!column.is_none() && std::string_view(prefix) == "x")
            offer = std::make_unique<StackedOffer>(stacked, parts[0], parts[1], parts[2]);
        // Also called for an absent column, with its null entry and three None parts, which keeps
        // `k` in step with `columns`.
        quor::datasets::offer_part_checksums(checksums[k++], parts);
    }
    // Without an offer nothing would hold the checksums for the constructor, so they are withdrawn
    // again.
    if (!offer) quor::datasets::withdraw_part_checksums();
    return offer;
}

// Fills `frames` with one frame for each part, the target columns to the right of the features. A
// part with features alone is passed through as it is, and a part with neither stays None, which
// simple_from_split_dataframes reads as not given.
void part_frames(nb::handle training_features, nb::handle training_target, nb::handle validation_features,
                 nb::handle validation_target, nb::handle testing_features, nb::handle testing_target,
                 nb::object (&frames)[3]) {
    struct Part {
        nb::handle features, target;
        const char *what;
    } parts[] = {{training_features, training_target, "training"},
                 {validation_features, validation_target, "validation"},
                 {testing_features, testing_target, "testing"}};
    // The types of all six arguments are checked before any contents are scanned, so a wrong
    // argument is reported ahead of mixed types in an earlier part.
    for (auto &p : parts) {
        require_frame(p.features, (std::string(p.what) + "_features").c_str(), false, true);
        require_frame(p.target, (std::string(p.what) + "_target").c_str(), true, true);
    }
    for (auto &p : parts)
        if (!p.features.is_none()) refuse_mixed(p.features, (std::string("of your ") + p.what + " dataframe").c_str());
    for (int i = 0; i < 3; ++i) {
        Part &p = parts[i];
        if (p.target.is_none()) {
            frames[i] = nb::borrow(p.features);
            continue;
        }
        // A target without features cannot form a part, so it is refused here and not passed on as
        // a frame of targets alone.
        if (p.features.is_none())
            refuse(std::string("No ") + p.what + " features provided for " + p.what + " target.");
        refuse_mixed(p.target, (std::string("of your ") + p.what + " target dataframe").c_str());
        // Rows pair by position: both sides are renumbered first.
        frames[i] = shared.pd().attr("concat")(nb::make_tuple(renumbered(p.features), renumbered(p.target)),
                                            nb::arg("axis") = 1);
    }
}

// Logs a warning and changes nothing. `split` must be the result of whole_data_positions, so that
// the targets counted are the ones build uses: the whole target when the rows are cut, otherwise
// the three stored parts.
void note_missing_labels(nb::handle self, bool split) {
    long long missing = 0;
    auto count = [&](nb::handle target) {
        // None and empty targets add nothing. The sum comes back as a numpy integer and is
        // converted before it is added up.
        if (!target.is_none() && length(target)) missing += ql::to_long(target.attr("isna")().attr("sum")());
    };
    if (split) {
        count(self.attr("target_data"));
    } else {
        for (const char *part : {"training_target", "validation_target", "test_target"}) count(self.attr(part));
    }
    if (missing == 0) return;
    S.logger().attr("warning")(("Target feature " + text(self.attr("target_name")) + " has " +
                                std::to_string(missing) + (missing == 1 ? " row" : " rows") +
                                " without a label (a missing value).")
                                   .c_str());
}

// Reads the second entry of the shape, so the array has to have two dimensions. `ending` completes
// the sentence of the message and brings its own full stop.
void check_width(nb::handle names, nb::handle array, const char *ending) {
    if (length(names) != ql::to_long(array.attr("shape")[nb::int_(1)]))
        dataset_error(std::string("The number of feature names does not match the number of columns in the ") + ending);
}

nb::object array_frame(nb::handle array, nb::handle names) {
    return shared.pd().attr("DataFrame")(array, nb::arg("columns") = names);
}

namespace {
// A part never given is the reset state's frame without rows or columns; the
// dataset gives a part passed as None the feature columns instead, so that
// per-part data of the training part alone can make a dataset.
bool never_given(nb::handle frame) { return length(frame) == 0 && length(frame.attr("columns")) == 0; }

// Gathers the constructor arguments from the builder's attributes and makes the dataset. The rows
// come either from the whole data or from the stored parts, never from a mix of both; the names
// and kinds are read the same way in both cases.
nb::object build(nb::handle self) {
    nb::object positions[3];
    const bool split = whole_data_positions(self, positions);
    nb::dict kw;
    const char *suffix[] = {"train", "valid", "test"};
    // Declared outside the branch so that it lives through the constructor call in the return
    // statement; inside the branch it would be destroyed before the dataset could make use of it.
    std::unique_ptr<StackedOffer> offer;
    note_missing_labels(self, split);
    if (split) {
        offer = split_whole_data(self, kw, positions, false);
    } else {
        const char *x[] = {"training_data", "validation_data", "test_data"};
        const char *y[] = {"training_target", "validation_target", "test_target"};
        const char *p[] = {"training_prediction", "validation_prediction", "test_prediction"};
        for (int i = 0; i < 3; ++i) {
            nb::object frame = self.attr(x[i]), target = self.attr(y[i]);
            const bool absent = never_given(frame);
            std::string s = suffix[i];
            kw[("x_" + s).c_str()] = absent ? nb::none() : frame;
            // The target of an absent part becomes None only if it is empty too. A target set
            // without its features is passed on as it is, and so is not dropped silently.
            kw[("y_" + s).c_str()] = absent && !length(target) ? nb::none() : target;
            kw[("prediction_" + s).c_str()] = self.attr(p[i]);
        }
    }
    // These attributes have the same names as the constructor's arguments, so one list serves for
    // both sides.
    for (const char *f : {"feature_names", "categorical_features", "continuous_features", "id_features",
                          "date_features", "target_name", "prediction_name", "name", "target_categorical",
                          "prediction_categorical"})
        kw[f] = self.attr(f);
    // Looked up when called: the pandas package binds the dataset class.
    return S.SimplePandasDataset()(**kw);
}

// Wraps the array in a frame and goes on through the class's own from_dataframe. Keywords are used
// because the argument orders differ: after the dates this function takes the conversion flag,
// while the frame factory takes the dataset name.
nb::object from_nparray(nb::handle cls, nb::handle x, nb::handle names, nb::handle target, nb::handle prediction,
                        nb::handle cat, nb::handle cont, nb::handle ids, nb::handle dates, nb::handle convert,
                        nb::handle fmt, nb::handle dname, nb::handle splits, nb::handle seed) {
    check_width(names, x, "provided array.");
    return cls.attr("from_dataframe")(
        nb::arg("x") = array_frame(x, names), nb::arg("train_valid_test_splits") = splits,
        nb::arg("target_feature") = target, nb::arg("prediction_feature") = prediction, nb::arg("cat_features") = cat,
        nb::arg("cont_features") = cont, nb::arg("id_features") = ids, nb::arg("date_features") = dates,
        nb::arg("dataset_name") = dname, nb::arg("convert_date_cols") = convert, nb::arg("datetime_format") = fmt,
        nb::arg("random_seed") = seed);
}

// The shape of each array is read, so all three have to be given; a part without rows is passed as
// an array of 0 rows and full width. The widths are checked before any frame is made, so the
// message can name the array at fault.
nb::object from_split_nparrays(nb::handle cls, nb::handle tr, nb::handle va, nb::handle te, nb::handle names,
                               nb::handle target, nb::handle prediction, nb::handle cat, nb::handle cont,
                               nb::handle ids, nb::handle dates, nb::handle convert, nb::handle fmt,
                               nb::handle dname) {
    check_width(names, tr, "training array.");
    check_width(names, va, "validation array.");
    check_width(names, te, "testing array.");
    // Through a builder of the calling class: a derived class's own factory runs.
    return cls().attr("from_split_dataframes")(
        nb::arg("training") = array_frame(tr, names), nb::arg("validation") = array_frame(va, names),
        nb::arg("testing") = array_frame(te, names), nb::arg("target_feature") = target,
        nb::arg("prediction_feature") = prediction, nb::arg("cat_features") = cat, nb::arg("cont_features") = cont,
        nb::arg("id_features") = ids, nb::arg("date_features") = dates, nb::arg("convert_date_cols") = convert,
        nb::arg("datetime_format") = fmt, nb::arg("dataset_name") = dname);
}

// Checks its inputs, puts a target frame, if given, to the right of the features, and runs the
// whole-frame factory and build in one go. `label` and `prediction` name columns of the joined
// frame.
nb::object dataset(nb::handle, nb::handle features, nb::handle target, nb::handle label, nb::handle prediction,
                   nb::handle cat_col, nb::handle cont_col, nb::handle id_col, nb::handle date_col,
                   nb::handle splits, nb::handle random_seed, nb::handle convert_date_cols,
                   nb::handle datetime_format, nb::handle name, nb::handle) {
    require_frame(features, "features");
    require_frame(target, "target", true, true);
    refuse_mixed(features, "of your dataframe");
    nb::object frame = nb::borrow(features);
    if (!target.is_none()) {
        refuse_mixed(target, "");
        frame = shared.pd().attr("concat")(nb::make_tuple(features, target), nb::arg("axis") = 1);
    }
    // The factory is called directly with this module's builder class, so this shortcut makes a
    // plain builder whatever object it is called on.
    return simple_from_dataframe(S.SimpleDatasetBuilder(), frame, splits, label, prediction, cat_col, cont_col, id_col, date_col,
                                 name, convert_date_cols, datetime_format, random_seed)
        .attr("build")();
}

// The counterpart of dataset for parts already split: part_frames checks and joins each part, and
// the split factory stacks and cuts them, so no ratios or seed are needed.
nb::object datasets(nb::handle, nb::handle training_features, nb::handle training_target,
                    nb::handle validation_features, nb::handle validation_target, nb::handle testing_features,
                    nb::handle testing_target, nb::handle label, nb::handle prediction, nb::handle cat_col,
                    nb::handle cont_col, nb::handle id_col, nb::handle date_col, nb::handle convert_date_cols,
                    nb::handle datetime_format, nb::handle name, nb::handle) {
    // Owns the joined frames while the factory runs; an entry may be None for a part not given.
    nb::object frames[3];
    part_frames(training_features, training_target, validation_features, validation_target, testing_features,
                testing_target, frames);
    return simple_from_split_dataframes(S.SimpleDatasetBuilder(), frames[0], frames[1], frames[2], label, prediction, cat_col,
                                        cont_col, id_col, date_col, convert_date_cols, datetime_format, name)
        .attr("build")();
}

}  // namespace

}  // namespace quor::builders

using namespace quor::builders;
namespace nb = nanobind;

QL_MODULE("quor_lumbrel.core.datasets.builders.simple_dataset_builder", m) {
    using namespace quor::builders;
    // The exception type is declared first, so it exists before any of the functions registered
    // below can be called and raise it.
    declare_dataset_error(m);
    ql::Class c("SimpleDatasetBuilder", m);
    c.doc("A builder for the SimpleDataset class");
    PandasEngine::declare_builder(c);
    c.method("build", &build, nb::arg("self"), kBuildDoc, ql::hints({{"return", nb::str("quor_lumbrel.core.datasets.pandas.simple_pandas_dataset.SimplePandasDataset")}}));
    // Static because the factories call it on the class, before a builder instance exists.
    c.static_method("smart_convert_dataframe", &smart_convert_dataframe, nb::arg("df").none(),
                    nb::arg("date_features").none(), nb::arg("convert_date_cols").none() = false,
                    nb::arg("datetime_format").none() = "",
                    "Convert the columns of the frame `df` in place: text columns that read as numbers become "
                    "numbers and, with `convert_date_cols`, the date features become datetimes.\n\n"
                    "Parameters\n----------\ndf : pandas.DataFrame\n    The frame, changed in place.\n"
                    "date_features : list of str\n    The date columns.\n"
                    "convert_date_cols : bool, default=False\n"
                    "    Convert the date columns (values that do not read as dates become missing).\n"
                    "datetime_format : str, default=\"\"\n    The format of the dates; empty: inferred.");
    factory(c, "from_dataframe", "pandas.DataFrame", &simple_from_dataframe,
            std::make_tuple(nb::arg("x").none(), nb::arg("train_valid_test_splits").none() = default_splits()),
            naming_args(), whole_tail(), std::make_tuple(kFromDataframeDoc));
    factory(c, "from_split_dataframes", "pandas.DataFrame", &simple_from_split_dataframes, part_args(), naming_args(), split_tail(),
            std::make_tuple(kFromSplitDataframesDoc, part_hints("pandas.DataFrame | None")));
    // The argument groups follow the parameter order of the C++ function: array and names, the
    // naming arguments, the conversion flag, format and name, and then ratios and seed. A
    // parameter moved there has to be moved here too.
    factory(c, "from_nparray", "pandas.DataFrame", &from_nparray, std::make_tuple(nb::arg("x").none(), nb::arg("feature_names").none()),
            naming_args(), split_tail(),
            std::make_tuple(nb::arg("train_valid_test_splits").none() = default_splits(),
                            nb::arg("random_seed").none() = 2), std::make_tuple(kFromNparrayDoc));
    factory(c, "from_split_nparrays", "pandas.DataFrame", &from_split_nparrays,
            std::make_tuple(nb::arg("training").none(), nb::arg("validation").none(), nb::arg("testing").none(),
                            nb::arg("feature_names").none()),
            naming_args(), split_tail(), std::make_tuple(kFromSplitNparraysDoc, part_hints("numpy.ndarray")));
    configured(c, "dataset", "SimpleDatasetBuilder.dataset", kMod, nullptr, "pandas.DataFrame", "quor_lumbrel.core.datasets.pandas.simple_pandas_dataset.SimplePandasDataset", &dataset, dataset_args(),
               std::make_tuple("Make a dataset in one call from a frame of features (and a target frame beside it).\n\n"
                               "The rows are split into training, validation and testing parts by\n"
                               "`train_valid_test_splits`; arguments left out are taken from the configuration.\n\n"
                               "Returns\n-------\nSimpleDataset\n    The dataset."));
    configured(c, "datasets", "SimpleDatasetBuilder.datasets", kMod, "dataset", "pandas.DataFrame", "quor_lumbrel.core.datasets.pandas.simple_pandas_dataset.SimplePandasDataset", &datasets, datasets_args(),
               std::make_tuple("Make a dataset in one call from frames already split into training, validation and\n"
                               "testing parts (features and targets); arguments left out are taken from the\n"
                               "configuration section \"dataset\".\n\n"
                               "Returns\n-------\nSimpleDataset\n    The dataset."));
    // Published under the name that the module state uses, which is how dataset and datasets come
    // by the class.
    m.attr("SimpleDatasetBuilder") = c.build();
    // The dataset classes come through the pandas package, which loads every pandas dataset.
    nb::object pandas_package = ql::imp("quor_lumbrel.core.datasets.pandas");
    // Bound on this module because build finds the dataset class through the module state under
    // this name.
    m.attr("SimplePandasDataset") = pandas_package.attr("SimplePandasDataset");
    m.attr("SimpleDataset") = ql::imp("quor_lumbrel.core.datasets.simple_dataset").attr("SimpleDataset");
}
