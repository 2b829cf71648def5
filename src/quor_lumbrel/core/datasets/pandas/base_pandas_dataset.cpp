// quor_lumbrel.core.datasets.pandas.base_pandas_dataset: the pandas
// implementation of the dataset interface (a plain mixin that concrete
// datasets put before SimpleDataset or BiasDataset over pandas frames) and
// the small condition language `query_eval` of the bias pandas dataset.
//
// The mixin keeps every part renumbered 0..n-1, builds the stacked frames
// once at construction, hands stored frames out uncopied, and keeps the masks
// of evaluated conditions per dataset segment in a bounded LRU cache. Three
// selections are memoised with functools.lru_cache(maxsize=128), shared by
// every dataset and keyed by the dataset's identity and the arguments as
// passed.
#include "ql/checked.h"
#include "ql/classes.h"
#include "ql/convert.h"
#include "ql/state.h"
#include "ql/module.h"
#include "quor_lumbrel/core/datasets/member_types.h"
#include "quor_lumbrel/core/datasets/pandas/stacked_parts.h"
#include <string_view>

namespace quor::datasets {
// Builds the pandas mixin class behind the datasets and evaluates a small row-condition language.
// The constructor swaps missing parts for empty frames, checks the names, stores renumbered parts,
// and then derives column positions, stacked frames and condition caches, in that order because
// the later steps read the stored attributes. Accessors read these attributes back, by column
// position or by name. Row conditions go through get_eval, which keeps masks per segment. A
// StackedOffer alive during construction lets the constructor take over an already stacked frame
// instead of concatenating the parts again.
void ensure_mutual_exclusion(nanobind::handle new_list, nanobind::handle other_lists);
}
namespace quor::datasets {
void add_mixin_operations(ql::Class &c);  // base_pandas_dataset_ops.cpp
nanobind::object select_rows(nanobind::handle values, nanobind::handle mask);

namespace {
// The pending offer of a builder: the stacked frame, then its three parts
// (strong references). StackedOffer writes it, the next constructor call takes
// it; both run under the GIL.
struct PendingOffer {
    // Slot 0 holds the stacked frame and slots 1 to 3 the training, validation and testing parts.
    // They are filled and cleared together, so a null slot 0 means that no offer is pending.
    PyObject *frames[4] = {nullptr, nullptr, nullptr, nullptr};
} pending;
void clear_offer() {
    // Py_CLEAR nulls the slot before it drops the reference, so Python code run by a frame's
    // destruction cannot find a dying object here.
    for (PyObject *&o : pending.frames) Py_CLEAR(o);
}
}  // namespace

// Replaces any earlier offer, so at most one is pending. The references taken keep the four frames
// alive, so no other frame can get one of their addresses before take_stacked compares them. The
// object must outlive the constructor call meant to use the offer.
StackedOffer::StackedOffer(nanobind::handle stacked, nanobind::handle train, nanobind::handle valid,
                           nanobind::handle test) {
    clear_offer();
    nanobind::handle given[] = {stacked, train, valid, test};
    for (int i = 0; i < 4; ++i) pending.frames[i] = Py_NewRef(given[i].ptr());
}

// Drops an offer that was not taken, for example when construction was refused before it reached
// take_stacked or the training frame was over the feature limit. Otherwise the static slots would
// keep the frames alive.
StackedOffer::~StackedOffer() {
    clear_offer();
    withdraw_part_checksums();
}

// Gives the stacked frame only if the three arguments are the very objects of the offer, compared
// by address and not by content. A copy of a part yields a null object, and the caller stacks for
// itself. The offer is used up either way, so a second dataset cannot pick up a frame meant for
// the first.
nanobind::object take_stacked(nanobind::handle train, nanobind::handle valid, nanobind::handle test) {
    nanobind::object stacked;
    PyObject *const *f = pending.frames;
    // The borrow takes a reference of its own, so the frame survives the clear_offer below.
    if (f[0] && train.ptr() == f[1] && valid.ptr() == f[2] && test.ptr() == f[3]) stacked = nanobind::borrow(f[0]);
    clear_offer();
    return stacked;
}
}

namespace {
namespace nb = nanobind;

// Must equal the name given to QL_MODULE below, since the module state and the memoised functions
// are created with it.
constexpr const char *kMod = "quor_lumbrel.core.datasets.pandas.base_pandas_dataset";
// Highest number of feature columns a dataset keeps. The message printed by init spells the number
// out, so a change here needs one there too.
constexpr Py_ssize_t kMaxFeatures = 100000;

struct State {
    ql::Ref pd{"pd", "pandas"};
    ql::Ref np{"np", "numpy"};
    ql::Ref DatasetSegment{"DatasetSegment"};  // published by this module
    ql::Ref Cache{"Cache"};                    // published by this module
    ql::Ref uuid{"uuid", "uuid"};
};
ql::ModuleState<State> S(kMod);

// The Python slice written as a bare colon; paired with column positions in iloc it selects all
// rows.
nb::object every_row() { return nb::slice(nb::none(), nb::none(), nb::none()); }
nb::object segment(const char *member) { return S.DatasetSegment().attr(member); }
using ql::text;
// Uses repr, so a column labelled with the text '1' and one labelled with the number 1 look
// different in a message.
std::string display(nb::handle h) { return nb::cast<std::string>(nb::repr(h)); }
// Python's len. A negative result means that a Python exception is already set, and it is passed
// on.
Py_ssize_t length(nb::handle h) {
    Py_ssize_t n = PyObject_Length(h.ptr());
    if (n < 0) throw nb::python_error();
    return n;
}
Py_ssize_t column_count(nb::handle frame) { return length(frame.attr("columns")); }
using ql::contains;

// The type hints of a pandas dataset's member, from the datasets' table.
ql::hints types(std::string_view member) {
    return quor::datasets::member_types(member, quor::datasets::kPandasTypes);
}
// Does not return, which lets query_eval leave its comparison code unset on the refused branch.
[[noreturn]] void refuse(const std::string &message) { throw nb::value_error(message.c_str()); }

// ---- condition language ------------------------------------------------------------

std::vector<std::string_view> split_ws(std::string_view s) {
    // The views point into s, so the caller's string must outlive them. Runs of white space give
    // no empty tokens.
    std::vector<std::string_view> out;
    size_t i = 0;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (i < s.size()) {
        while (i < s.size() && space(s[i])) ++i;
        size_t j = i;
        while (j < s.size() && !space(s[j])) ++j;
        // After trailing white space both i and j stand at the end, and no token is added.
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

// Python's s[1:-1] of a token, on code points.
nb::object strip_ends(std::string_view token) {
    // The two end characters go whatever they are: age between backticks gives age, and a
    // one-character token gives an empty string.
    nb::str s(token.data(), token.size());
    return s[nb::slice(nb::int_(1), nb::int_(-1), nb::none())];
}

// Evaluates the clauses from left to right into one boolean array. For a query of the form: not
// age >= 18 and city == "Oslo", with the names between backticks, the tokens form a clause of four
// and a clause of three. The first compares age with the whole number 18 and is inverted, the
// second compares city with the text Oslo, and logical_and joins them.
nb::object query_eval(nb::handle df, nb::handle aquery) {
    // This copy lives to the end of the function, as it must, because the clause tokens are views
    // into it.
    std::string query = nb::cast<std::string>(aquery);
    // Clauses are joined by the keyword "and": a whitespace-delimited token, so
    // column names and values that merely contain those letters stay whole.
    std::vector<std::vector<std::string_view>> clauses(1);
    for (std::string_view token : split_ws(query)) {
        // Every such word opens a new clause, so a leading, trailing or doubled one leaves a
        // clause without tokens. That clause raises IndexError below, as does an empty query.
        if (token == "and") clauses.emplace_back();
        else clauses.back().push_back(token);
    }
    nb::object np = S.np.get();
    nb::object logic;
    for (auto &parts : clauses) {
        if (parts.size() < 3) {
            PyErr_SetString(PyExc_IndexError, "list index out of range");
            throw nb::python_error();
        }
        // A leading fourth token shifts the rest by one: with it, column, operator and value are
        // at 1, 2 and 3, without it at 0, 1 and 2.
        const bool negated = parts.size() != 3;
        const size_t at = negated ? 1 : 0;
        nb::object col_name = strip_ends(parts[at]);
        std::string_view op = parts[at + 1], token = parts[at + 2];
        nb::object value;
        nb::str token_str(token.data(), token.size());
        // The token's spelling decides the type of the value, not the column. A leading double
        // quote means text, so a quoted 1.5 stays text; otherwise a point makes a float, and the
        // rest is read as a base-10 whole number. Thus 1.0 is a float, 10 is an integer, and 1e5
        // raises ValueError because it has no point.
        if (!token.empty() && token[0] == '"') {
            value = strip_ends(token);
        } else if (token.find('.') != std::string_view::npos) {
            value = nb::steal(PyFloat_FromString(token_str.ptr()));
        } else {
            value = nb::steal(PyLong_FromUnicodeObject(token_str.ptr(), 10));
        }
        // Both number parsers return null with the Python exception set when the token is not a
        // number.
        if (!value.is_valid()) throw nb::python_error();
        int cmp;
        if (op == "==") cmp = Py_EQ;
        else if (op == "<") cmp = Py_LT;
        else if (op == "<=") cmp = Py_LE;
        else if (op == ">") cmp = Py_GT;
        else if (op == ">=") cmp = Py_GE;
        else if (op == "!=") cmp = Py_NE;
        else refuse("Unknown operator \"" + std::string(op) + "\"");
        // Taking the array drops the index, so the result goes by row position whatever index the
        // frame has.
        nb::object column = df[col_name].attr("to_numpy")();
        nb::object clause_logic = nb::steal(PyObject_RichCompare(column.ptr(), value.ptr(), cmp));
        if (!clause_logic.is_valid()) throw nb::python_error();
        // Gives the logical functions below a boolean array whatever type the comparison produced.
        clause_logic = np.attr("asarray")(clause_logic, nb::arg("dtype") = ql::builtin("bool"));
        // Inversion follows the comparison, so a row whose float value is NaN, which is false for
        // x > 1, is selected by the negated clause.
        if (negated) clause_logic = np.attr("logical_not")(clause_logic);
        // logic is null until the first clause, whose array becomes the start value. There is at
        // least one clause, so the result is not null.
        logic = logic.is_valid() ? np.attr("logical_and")(logic, clause_logic) : clause_logic;
    }
    return logic;
}

// ---- construction --------------------------------------------------------------------

nb::object or_new_list(nb::handle h) { return h.is_none() ? nb::object(nb::list()) : nb::borrow(h); }

// With drop the old index is discarded instead of becoming a column. reset_index gives a new
// object, so the caller's frame keeps its own index.
nb::object renumbered(nb::handle part) { return part.attr("reset_index")(nb::arg("drop") = true); }

// Stacks the parts row-wise. Empty parts (the substitutes of missing ones)
// add their columns but not their dtypes: an empty substitute frame has object
// columns, which would otherwise turn every stacked column into objects.
nb::object concat_rows(std::initializer_list<nb::handle> parts) {
    nb::object concat = S.pd().attr("concat");
    nb::list items, filled;
    for (nb::handle p : parts) {
        items.append(p);
        if (length(p)) filled.append(p);
    }
    // With no filled part, concat of an empty list would raise; with all parts filled there is
    // nothing to leave out. Both cases stack the parts as they are.
    if (filled.size() == 0 || filled.size() == items.size()) return renumbered(concat(items));
    // For 3 training rows, no validation part and 2 test rows, two parts are stacked: an int64
    // column stays int64 and the rows are numbered 0 to 4.
    nb::object stacked = renumbered(concat(filled));
    // A stacked Series has no columns, so only frames are brought to the column set of all parts,
    // the empty ones included.
    if (nb::isinstance(stacked, S.pd().attr("DataFrame")))
        stacked = stacked.attr("reindex")(nb::arg("columns") = concat(items).attr("columns"));
    return stacked;
}

// Joining along axis 1 matches rows by index label, not by position, so the inputs must share the
// numbering 0..n-1. Other indexes would give extra rows filled with missing values.
nb::object side_by_side(std::initializer_list<nb::handle> parts) {
    nb::list items;
    for (nb::handle p : parts) items.append(p);
    return S.pd().attr("concat")(items, nb::arg("axis") = 1);
}

nb::object set_of(nb::handle h) { return ql::builtin("set")(h); }

// Membership tests go through sets: a dataset may carry 100000 feature names.
void check_kind_names(nb::handle names, nb::handle known, const std::string &prefix, const char *suffix) {
    // A name given twice is tested once. With several unknown names, the one shown in the message
    // follows set order, not the order of the caller's list.
    for (nb::handle name : set_of(names))
        if (!contains(known, name)) refuse(prefix + text(name) + suffix);
}

// The stored parts against the names and against each other: every feature
// has a kind, every part has the training part's columns, and a part's target
// and predictions have its rows.
void check_parts(nb::handle self, nb::handle feature_names, nb::handle categorical, nb::handle continuous,
                 nb::handle dates, nb::handle ids, nb::handle x_valid, nb::handle x_test, nb::handle y_train,
                 nb::handle prediction_train, nb::handle y_valid, nb::handle prediction_valid, nb::handle y_test,
                 nb::handle prediction_test) {
    // Id and date features count as having a kind, which is needed because init has already taken
    // them out of the categorical and continuous lists. With features a, b and c, categorical a
    // and id b, the difference leaves c and the dataset is refused.
    nb::object unspecified =
        set_of(feature_names) - set_of(categorical) - set_of(continuous) - set_of(dates) - set_of(ids);
    if (length(unspecified)) refuse("Category of features " + text(unspecified) + "  are not specified.");
    // The counts come from the stored frames, so the substitute of a missing part, with one column
    // per feature name, goes through the same tests. The training frame sets the number that the
    // others are measured by.
    const Py_ssize_t ntrain = column_count(self.attr("_x_train"));
    const std::string expecting = "Expecting " + std::to_string(ntrain);
    // This counts the list and not the set, so a repeated feature name counts twice.
    if (length(feature_names) != ntrain)
        refuse(expecting + " feature names  but you provided " + std::to_string(length(feature_names)) + ".");
    const Py_ssize_t nvalid = column_count(self.attr("_x_valid")), ntest = column_count(self.attr("_x_test"));
    if (nvalid != ntrain)
        refuse(expecting + " features in validation data but you provided " + std::to_string(nvalid) + ".");
    if (ntest != ntrain) refuse(expecting + " features in test data but you provided " + std::to_string(ntest) + ".");
    // Parts are stacked by column label and selected by position: a validation
    // or testing frame with other labels than the training frame would come out
    // silently misaligned, so it is refused.
    nb::list train_labels = ql::to_list(self.attr("_x_train").attr("columns"));
    // A missing part has no labels from the caller to compare and is skipped. List equality
    // includes the order, so columns b, a are refused against a, b.
    auto same_labels = [&](nb::handle given, const char *attr, const char *what) {
        if (given.is_none()) return;
        nb::list labels = ql::to_list(self.attr(attr).attr("columns"));
        if (!labels.equal(train_labels))
            refuse(std::string(what) + " data columns " + display(labels) + " differ from the training data columns " +
                   display(train_labels) + ".");
    };
    same_labels(x_valid, "_x_valid", "Validation");
    same_labels(x_test, "_x_test", "Test");
    // A part's target and predictions line up with its feature rows by position.
    auto same_rows = [&](nb::handle given, const char *x_attr, const char *what, const char *part) {
        // A missing target or prediction keeps its substitute of zero rows beside a filled feature
        // part. A target passed without its features is refused: 3 values, for instance, are
        // compared with 0 rows.
        if (given.is_none()) return;
        const Py_ssize_t rows = length(self.attr(x_attr)), n = length(given);
        if (n != rows)
            refuse("Expecting " + std::to_string(rows) + " " + what + " in " + part + " data but you provided " +
                   std::to_string(n) + ".");
    };
    same_rows(y_train, "_x_train", "target values", "training");
    same_rows(prediction_train, "_x_train", "predictions", "training");
    same_rows(y_valid, "_x_valid", "target values", "validation");
    same_rows(prediction_valid, "_x_valid", "predictions", "validation");
    same_rows(y_test, "_x_test", "target values", "test");
    same_rows(prediction_test, "_x_test", "predictions", "test");
}

// Positions of the date, id and other features among the feature names.
void record_feature_positions(nb::handle self, nb::handle feature_names, nb::handle dates, nb::handle ids) {
    // For the names id, day, x, z with id feature id and date feature day, the id list becomes
    // [0], the date list [1] and the other list [2, 3]. A name that is both a date and an id goes
    // into both of those lists.
    nb::list date_indices, id_indices, other_indices;
    const Py_ssize_t nfeatures = length(feature_names);
    nb::object date_set = set_of(dates), id_set = set_of(ids);
    for (Py_ssize_t i = 0; i < nfeatures; ++i) {
        nb::object fname = feature_names[nb::int_(i)];
        const bool is_date = contains(date_set, fname), is_id = contains(id_set, fname);
        if (is_date) date_indices.append(i);
        if (is_id) id_indices.append(i);
        if (!is_date && !is_id) other_indices.append(i);
    }
    // The positions serve both as column positions in the frames and as indexes into the feature
    // names. They hold only while both keep the same length and order; check_parts has compared
    // the lengths.
    self.attr("_date_indices") = date_indices;
    self.attr("_id_indices") = id_indices;
    self.attr("_non_date_id_indices") = other_indices;
}

// The frames of all rows and of each part with its target (and predictions),
// and the empty condition caches of every segment.
void stack_parts(nb::handle self, const nb::object &stacked) {
    nb::object x0 = self.attr("_x_train"), x1 = self.attr("_x_valid"), x2 = self.attr("_x_test");
    nb::object y0 = self.attr("_y_train"), y1 = self.attr("_y_valid"), y2 = self.attr("_y_test");
    nb::object p0 = self.attr("_prediction_train"), p1 = self.attr("_prediction_valid"),
               p2 = self.attr("_prediction_test");
    // An offered frame is stored as it is. It must hold the training, validation and testing rows
    // in that order, numbered from 0, since side_by_side matches it with the target by index.
    self.attr("_all_features") = stacked.is_valid() ? stacked : concat_rows({x0, x1, x2});
    self.attr("_all_target") = concat_rows({y0, y1, y2});
    self.attr("_all_prediction") = concat_rows({p0, p1, p2});
    self.attr("_all_data") = side_by_side({self.attr("_all_features"), self.attr("_all_target")});
    self.attr("_all_training") = side_by_side({x0, y0});
    self.attr("_all_validation") = side_by_side({x1, y1});
    self.attr("_all_testing") = side_by_side({x2, y2});
    // has_predictions looks at the prediction name, which init has stored by now. Predictions are
    // joined after the target and so come last in each combined frame.
    if (ql::truth(self.attr("has_predictions"))) {
        self.attr("_all_data") = side_by_side({self.attr("_all_data"), self.attr("_all_prediction")});
        self.attr("_all_training") = side_by_side({self.attr("_all_training"), p0});
        self.attr("_all_validation") = side_by_side({self.attr("_all_validation"), p1});
        self.attr("_all_testing") = side_by_side({self.attr("_all_testing"), p2});
    }
    self.attr("_overall_checksum") = "";
    self.attr("_checksum") = nb::dict();
    // Each segment has a cache of its own, because the same condition gives a different mask for
    // each part. get_eval finds the cache by segment, so every member of the enumeration needs an
    // entry.
    nb::dict caches;
    self.attr("_eval_cache") = caches;
    for (nb::handle member : S.DatasetSegment()) caches[member] = S.Cache()();
}

// The order of steps matters. Substitutes come first, so later steps can work on the parts without
// testing for None. The name checks see the caller's lists before id and date names are taken out.
// The feature limit is applied before the parts are stored, and the parts are stored before
// check_parts and stack_parts read them. A refusal leaves the constructor as a ValueError.
void init(nb::handle self, nb::handle x_train, nb::handle y_train, nb::handle prediction_train, nb::handle x_valid,
          nb::handle y_valid, nb::handle prediction_valid, nb::handle x_test, nb::handle y_test,
          nb::handle prediction_test, nb::handle feature_names_in, nb::handle categorical_in,
          nb::handle continuous_in, nb::handle date_in, nb::handle id_in, nb::handle history, nb::handle target_name,
          nb::handle prediction_name, nb::handle name, nb::handle target_categorical,
          nb::handle prediction_categorical) {
    if (feature_names_in.is_none()) refuse("No feature names specified.");
    nb::object feature_names = nb::borrow(feature_names_in);
    nb::object pd = S.pd.get(), np = S.np.get();
    // Needed this early because target_or_empty names its substitute Series by this attribute.
    self.attr("_target_name") = target_name.is_none() ? nb::object(nb::str("target")) : nb::borrow(target_name);
    self.attr("_prediction_name") = prediction_name;
    nb::object categorical = or_new_list(categorical_in), continuous = or_new_list(continuous_in);
    nb::object dates = or_new_list(date_in), ids = or_new_list(id_in);
    self.attr("_history") = or_new_list(history);

    // Missing parts become empty substitutes of a fixed shape and dtype.
    auto frame_or_empty = [&](nb::handle x) {
        // The substitute has zero rows but one column per feature name, so counting, iloc and
        // stacking work on it as on a given frame.
        return x.is_none() ? pd.attr("DataFrame")(nb::arg("columns") = ql::to_list(feature_names)) : nb::borrow(x);
    };
    auto target_or_empty = [&](nb::handle y) {
        return y.is_none() ? pd.attr("Series")(nb::arg("name") = self.attr("_target_name"),
                                               nb::arg("dtype") = np.attr("int64"))
                           : nb::borrow(y);
    };
    nb::object xtr = frame_or_empty(x_train), ytr = target_or_empty(y_train);
    nb::object xva = frame_or_empty(x_valid), yva = target_or_empty(y_valid);
    nb::object xte = frame_or_empty(x_test), yte = target_or_empty(y_test);
    auto prediction_or_empty = [&](nb::handle p, nb::handle y) {
        // The substitute takes the type of its own part's target, so the targets must be settled
        // first. With float targets and no predictions, the empty Series is of the same float
        // type.
        return p.is_none() ? pd.attr("Series")(nb::arg("name") = prediction_name, nb::arg("dtype") = y.attr("dtype"))
                           : nb::borrow(p);
    };
    nb::object ptr = prediction_or_empty(prediction_train, ytr);
    nb::object pva = prediction_or_empty(prediction_valid, yva);
    nb::object pte = prediction_or_empty(prediction_test, yte);

    nb::object known = set_of(feature_names);
    check_kind_names(categorical, known, "Categorical feature \"", "\" not present in features.");
    check_kind_names(continuous, known, "Continuous feature \"", "\" not present in features.");
    check_kind_names(dates, known, "Date feature \"", "\" not present in features.");
    check_kind_names(ids, known, "ID feature\" ", "\" not present in features.");
    // Tested before id and date names are taken out below, so a name listed under both kinds is
    // refused even if it is also an id.
    nb::list both = ql::to_list(set_of(categorical) & set_of(continuous));
    if (both.size()) refuse("Features " + display(both) + " are  both categorical and continuous.");
    // Ids and dates are not model features: categorical [a, day] with date feature day becomes
    // [a]. Going through sets also drops duplicates and gives up the order of the caller's list.
    nb::object not_model = set_of(ids) | set_of(dates);
    categorical = ql::to_list(set_of(categorical) - not_model);
    continuous = ql::to_list(set_of(continuous) - not_model);

    const Py_ssize_t train_columns = column_count(xtr);
    // A training frame of 100002 columns loses its last two, and the other parts, the names and
    // the kinds are cut to the same limit. Cutting only some of them would make the count tests in
    // check_parts refuse the dataset.
    if (train_columns > kMaxFeatures) {
        nb::object print = ql::builtin("print");
        print("The training dataset has " + std::to_string(train_columns) + " features");
        nb::object first = nb::make_tuple(every_row(), nb::slice(nb::none(), nb::int_(kMaxFeatures), nb::none()));
        xtr = xtr.attr("iloc")[first];
        xva = xva.attr("iloc")[first];
        xte = xte.attr("iloc")[first];
        feature_names = feature_names[nb::slice(nb::none(), nb::int_(kMaxFeatures), nb::none())];
        // The kind lists keep the names that survived the cut. Sorting gives them a fixed order,
        // which a set alone would not.
        nb::object kept = set_of(feature_names);
        nb::object sorted = ql::builtin("sorted");
        categorical = sorted(set_of(categorical) & kept);
        continuous = sorted(set_of(continuous) & kept);
        ids = sorted(set_of(ids) & kept);
        dates = sorted(set_of(dates) & kept);
        print("The training dataset has more than 100000 features. We included only the first 100000 features in "
              "the dataset");
    }

    // Parts cut by a builder out of one frame in part order come with that frame.
    nb::object stacked = train_columns <= kMaxFeatures ? quor::datasets::take_stacked(x_train, x_valid, x_test)
                                                       : nb::object();

    // From here on the parts are new objects, so the offer was matched against the constructor's
    // arguments and not against these. A dataset cut to the feature limit takes no offer, as the
    // offered frame would still have its full width.
    self.attr("_x_train") = renumbered(xtr);
    self.attr("_x_valid") = renumbered(xva);
    self.attr("_x_test") = renumbered(xte);
    self.attr("_y_train") = renumbered(ytr);
    self.attr("_y_valid") = renumbered(yva);
    self.attr("_y_test") = renumbered(yte);
    self.attr("_prediction_train") = renumbered(ptr);
    self.attr("_prediction_valid") = renumbered(pva);
    self.attr("_prediction_test") = renumbered(pte);
    self.attr("_feature_names") = feature_names;
    self.attr("_categorical_features") = categorical;
    self.attr("_continuous_features") = continuous;
    self.attr("_date_features") = dates;
    self.attr("_id_features") = ids;
    self.attr("_target_categorical") = target_categorical;
    self.attr("_prediction_categorical") = prediction_categorical;
    self.attr("_name") = name;
    // Each object gets a fresh random id, so two datasets built from the same frames differ in it.
    self.attr("_id") = ql::to_str(S.uuid().attr("uuid4")());

    // The caller's arguments go along with the parts stored on self, because after substitution a
    // missing part can no longer be told from an empty one.
    check_parts(self, feature_names, categorical, continuous, dates, ids, x_valid, x_test, y_train, prediction_train,
                y_valid, prediction_valid, y_test, prediction_test);
    record_feature_positions(self, feature_names, dates, ids);
    stack_parts(self, stacked);
}

// ---- accessors -------------------------------------------------------------------------

nb::object select_columns(nb::handle self, const char *frame, const char *positions) {
    // iloc goes by position, so column labels that differ from the feature names do no harm. An
    // empty position list gives a frame with all rows and no columns.
    return self.attr(frame).attr("iloc")[nb::make_tuple(every_row(), self.attr(positions))];
}

// The names follow the recorded positions, and so the order of the columns that select_columns
// returns for the same list.
nb::tuple names_at(nb::handle self, const char *positions) {
    nb::object names = self.attr("_feature_names");
    nb::list out;
    for (nb::handle i : self.attr(positions)) out.append(names[i]);
    return nb::tuple(out);
}

// Filters by name what record_feature_positions filtered by position, so the names come in the
// column order of the features properties. The two sets are built once per call to keep the test
// for each name cheap.
nb::tuple model_feature_names(nb::handle self) {
    nb::object ids = set_of(self.attr("_id_features")), dates = set_of(self.attr("_date_features"));
    nb::list out;
    for (nb::handle n : self.attr("_feature_names"))
        if (!contains(ids, n) && !contains(dates, n)) out.append(n);
    return nb::tuple(out);
}

// Re-kinds the model features: `assigned` gets exactly the given names (less
// the restricted ones), `other` every remaining model feature.
void assign_kind(nb::handle self, nb::handle value, const char *assigned, const char *other) {
    // With features a, b, c and id, where id is an id feature and the target is named y, assigning
    // [a, y] leaves just a in the assigned kind. The other kind gets [b, c], and id goes to
    // neither.
    nb::object fresh = set_of(value);
    // Restricted names may be listed without an error; they are dropped again below, before
    // anything is stored.
    nb::object accepted = set_of(self.attr("_feature_names")) | set_of(self.attr("get_restricted_features")());
    nb::object missing = fresh - accepted;
    if (length(missing)) refuse("Feature(s) " + text(missing) + " not in dataset features.");
    fresh = fresh - set_of(self.attr("get_restricted_features")());
    nb::object ids = self.attr("_id_features"), dates = self.attr("_date_features");
    nb::object not_model = set_of(ids) | set_of(dates);
    nb::list rest;
    for (nb::handle n : self.attr("_feature_names"))
        if (!contains(fresh, n) && !contains(not_model, n)) rest.append(n);
    // The assigned kind comes out of a set and has no fixed order, while the remaining kind
    // follows the feature names.
    nb::list kept = ql::to_list(fresh);
    self.attr(assigned) = kept;
    self.attr(other) = rest;
    quor::datasets::ensure_mutual_exclusion(kept, nb::make_tuple(ids, dates));
}

// Values of feature `name` in `frame`, restricted by `mask` evaluated over `seg`.
// A missing key (an unknown column, or one met while masking) is an unknown feature.
nb::object feature_values(nb::handle self, const char *frame, const char *seg, nb::handle name, nb::handle mask) {
    try {
        nb::object column = self.attr(frame)[name];
        // With an empty mask the stored column is returned at once and no condition is evaluated.
        if (nb::cast<std::string>(mask).empty()) return column;
        // Called through the object, so a subclass with its own get_eval is respected.
        nb::object rows = self.attr("get_eval")(segment(seg), mask);
        return quor::datasets::select_rows(column, rows);
    } catch (nb::python_error &e) {
        // Errors of another type, such as a syntax error in the condition, pass through unchanged.
        if (!e.matches(PyExc_KeyError)) throw;
        refuse("Unknown feature " + text(name));
    }
}

nb::object get_eval(nb::handle self, nb::handle seg, nb::handle condition) {
    // A value that equals no member of the enumeration has no entry and raises KeyError here,
    // before a frame is picked.
    nb::object cache = self.attr("_eval_cache")[seg];
    if (contains(cache, condition)) return cache[condition];
    const char *frame = "_x_test";
    // ALL is evaluated over the stacked features joined with the target and any predictions, the
    // part segments over their feature columns alone.
    if (seg.is(segment("ALL"))) frame = "_all_data";
    else if (seg.is(segment("TRAINING"))) frame = "_x_train";
    else if (seg.is(segment("VALIDATION"))) frame = "_x_valid";
    nb::object mask = self.attr(frame).attr("eval")(condition);
    cache[condition] = mask;
    return mask;
}

// Picks one of four names by segment and treats whatever is not ALL, TRAINING or VALIDATION as
// testing. The result is one of the pointers passed in, so it lives as long as the caller's
// string; the callers here pass literals.
const char *part_of(nb::handle seg, const char *all, const char *training, const char *validation,
                    const char *testing) {
    if (seg.equal(segment("ALL"))) return all;
    if (seg.equal(segment("TRAINING"))) return training;
    if (seg.equal(segment("VALIDATION"))) return validation;
    return testing;
}

nb::object get_segment_data(nb::handle self, nb::handle name, nb::handle seg, nb::handle mask) {
    // The target is kept in objects of its own and has to be caught here, because the feature
    // methods look only in the feature frames.
    if (name.equal(self.attr("target_name"))) {
        const char *target = part_of(seg, "_all_target", "_y_train", "_y_valid", "_y_test");
        nb::object values = self.attr(target);
        if (nb::cast<std::string>(mask).empty()) return values;
        return quor::datasets::select_rows(values, self.attr("get_eval")(seg, mask));
    }
    // For TRAINING this calls feature_training on the object, which applies the mask itself and
    // raises ValueError for an unknown feature.
    const char *op = part_of(seg, "feature", "feature_training", "feature_validation", "feature_testing");
    return self.attr(op)(nb::arg("name") = name, nb::arg("mask") = mask);
}

nb::object filter_count(nb::handle self, nb::handle condition, nb::handle seg) {
    // Without a condition the row count of the segment is the answer, and no mask is built.
    if (nb::cast<std::string>(condition).empty())
        return self.attr(part_of(seg, "number_of_samples", "number_of_training_samples",
                                 "number_of_validation_samples", "number_of_testing_samples"));
    nb::object mask = self.attr("get_eval")(seg, condition);
    // A mask of true, false, true counts as 2. The call to int makes the result a plain Python
    // integer.
    return ql::builtin("int")(S.np().attr("count_nonzero")(mask));
}

// The mixin's properties over what the constructor stored.
void add_stored_members(ql::Class &c) {
    // Stored values, handed out as they are.
    const char *const stored[][2] = {{"overall_checksum", "_overall_checksum"}, {"checksum", "_checksum"},
                                     {"history", "_history"}, {"id", "_id"}, {"name", "_name"}};
    for (auto &s : stored) {
        // Copied into the getter, which outlives this loop and its table.
        std::string field = s[1];
        c.property(s[0], [field](nb::handle self) { return self.attr(field.c_str()); }, ql::docstring{}, types(s[0]));
    }
    c.property("number_of_features", [](nb::handle self) { return length(self.attr("_feature_names")); },
               ql::docstring{}, types("number_of_features"));
    c.property("number_of_id_features", [](nb::handle self) { return length(self.attr("_id_features")); },
               ql::docstring{}, types("number_of_id_features"));
    c.property("number_of_date_features", [](nb::handle self) { return length(self.attr("_date_features")); },
               ql::docstring{}, types("number_of_date_features"));
    // Summed from the parts, so it does not depend on the stacked frame.
    c.property("number_of_samples", [](nb::handle self) {
        return length(self.attr("_x_train")) + length(self.attr("_x_valid")) + length(self.attr("_x_test"));
    }, ql::docstring{}, types("number_of_samples"));
    c.property("number_of_training_samples", [](nb::handle self) { return length(self.attr("_x_train")); },
               ql::docstring{}, types("number_of_training_samples"));
    c.property("number_of_validation_samples", [](nb::handle self) { return length(self.attr("_x_valid")); },
               ql::docstring{}, types("number_of_validation_samples"));
    c.property("number_of_testing_samples", [](nb::handle self) { return length(self.attr("_x_test")); },
               ql::docstring{}, types("number_of_testing_samples"));
    c.property("all_features", [](nb::handle self) { return self.attr("_all_features"); }, ql::docstring{},
               types("all_features"));
    // Column selections by the positions fixed at construction, in table order.
    const char *const selections[][3] = {
        {"features", "_all_features", "_non_date_id_indices"},
        {"id_features", "_all_features", "_id_indices"},
        {"date_features", "_all_features", "_date_indices"},
        {"features_training", "_x_train", "_non_date_id_indices"},
        {"id_features_training", "_x_train", "_id_indices"},
        {"date_features_training", "_x_train", "_date_indices"},
        {"target_training", "_y_train", nullptr},
        {"features_validation", "_x_valid", "_non_date_id_indices"},
        {"id_features_validation", "_x_valid", "_id_indices"},
        {"date_features_validation", "_x_valid", "_date_indices"},
        {"target_validation", "_y_valid", nullptr},
        {"features_testing", "_x_test", "_non_date_id_indices"},
        {"id_features_testing", "_x_test", "_id_indices"},
        {"date_features_testing", "_x_test", "_date_indices"},
        {"target_testing", "_y_test", nullptr},
        {"target", "_all_target", nullptr},
        {"prediction", "_all_prediction", nullptr},
        {"prediction_training", "_prediction_train", nullptr},
        {"prediction_validation", "_prediction_valid", nullptr},
        {"prediction_testing", "_prediction_test", nullptr}};
    // A third entry selects those columns of the frame; a null one hands out the stored object
    // whole. So features_testing takes the _non_date_id_indices columns of _x_test, while
    // target_testing returns _y_test itself.
    for (auto &s : selections) {
        std::string frame = s[1];
        if (s[2]) {
            std::string positions = s[2];
            c.property(s[0], [frame, positions](nb::handle self) {
                return select_columns(self, frame.c_str(), positions.c_str());
            }, ql::docstring{}, types(s[0]));
        } else {
            c.property(s[0], [frame](nb::handle self) { return self.attr(frame.c_str()); },
                       ql::docstring{}, types(s[0]));
        }
    }
    // Reading gives a tuple, so the stored list cannot be changed through it. Writing re-kinds
    // both lists: every model feature that is not named becomes continuous.
    c.property(
        "categorical_features", [](nb::handle self) { return nb::tuple(ql::to_list(self.attr("_categorical_features"))); },
        [](nb::handle self, nb::handle value) {
            assign_kind(self, value, "_categorical_features", "_continuous_features");
        },
        ql::docstring{}, types("categorical_features"));
    // The mirror of the setter above: with model features a, b and c, assigning [a] here makes b
    // and c categorical.
    c.property(
        "continuous_features", [](nb::handle self) { return nb::tuple(ql::to_list(self.attr("_continuous_features"))); },
        [](nb::handle self, nb::handle value) {
            assign_kind(self, value, "_continuous_features", "_categorical_features");
        },
        ql::docstring{}, types("continuous_features"));
    c.property("all_feature_names", [](nb::handle self) { return nb::tuple(ql::to_list(self.attr("_feature_names"))); },
               ql::docstring{}, types("all_feature_names"));
    c.property("feature_names", &model_feature_names, ql::docstring{}, types("feature_names"));
    c.property("id_feature_names", [](nb::handle self) { return names_at(self, "_id_indices"); },
               ql::docstring{}, types("id_feature_names"));
    c.property("date_feature_names", [](nb::handle self) { return names_at(self, "_date_indices"); },
               ql::docstring{}, types("date_feature_names"));
    // Asks the method and not the field, so a subclass that overrides is_target_categorical
    // changes this property as well.
    c.property("target_categorical", [](nb::handle self) { return self.attr("is_target_categorical")(); },
               ql::docstring{}, types("target_categorical"));
    // Without predictions the target's answer is used, whatever was stored at construction.
    c.property("prediction_categorical", [](nb::handle self) {
        if (!ql::truth(self.attr("has_predictions"))) return nb::object(self.attr("target_categorical"));
        return nb::object(self.attr("_prediction_categorical"));
    }, ql::docstring{}, types("prediction_categorical"));
    c.property("target_name", [](nb::handle self) { return self.attr("_target_name"); },
               ql::docstring{}, types("target_name"));
    c.property("prediction_name", [](nb::handle self) { return self.attr("_prediction_name"); },
               ql::docstring{}, types("prediction_name"));
    // The prediction name alone decides this, and with it whether stack_parts joins predictions
    // into the combined frames.
    c.property("has_predictions", [](nb::handle self) { return !self.attr("_prediction_name").is_none(); },
               ql::docstring{}, types("has_predictions"));
}

// Documentation texts of the members that carry one.
void document_members(nb::handle cls) {
    const char *const docs[][2] = {
        {"categorical_features", "Return the names of the categorical features stored in the dataset\n\n"
                                 "Returns:\n    A tuple of feature names."},
        {"continuous_features", "Returns the names of the continuous features stored in the dataset\n\n"
                                "Returns:\n    A tuple of feature names."},
        {"all_feature_names", "Return the names of the features stored in the dataset\n\n"
                              "Returns:\n    A tuple of every feature name, id and date features included."},
        {"feature_names", "Return the names of the features stored in the dataset excluding the id\n\n"
                          "Returns:\n    A tuple of the model feature names (no id or date features)."},
        {"id_feature_names", "Return the names of the features that store ids\n\nReturns:\n    A tuple of names."},
        {"date_feature_names", "Return the names of the features that store dates\n\nReturns:\n    A tuple of names."},
        {"feature", "Returns all data in the dataset for the specified feature.\n\n"
                    "Args:\n    name: the feature's name.\n    mask: a row condition; empty for every row.\n\n"
                    "Returns:\n    The feature's values over all parts."},
        {"feature_training", "Returns training data for the specified feature.\n\n"
                             "Args:\n    name: the feature's name.\n    mask: a row condition; empty for every row.\n\n"
                             "Returns:\n    The feature's values in the training part."},
        {"feature_validation", "Returns validation data for the specified feature.\n\n"
                               "Args:\n    name: the feature's name.\n    mask: a row condition; empty for every row.\n\n"
                               "Returns:\n    The feature's values in the validation part."},
        {"feature_testing", "Returns testing data for the specified feature.\n\n"
                            "Args:\n    name: the feature's name.\n    mask: a row condition; empty for every row.\n\n"
                            "Returns:\n    The feature's values in the testing part."}};
    nb::object prop_t = ql::builtin("property");
    for (auto &d : docs) {
        // The __dict__ of a class is a read-only proxy, and its copy is a plain dict of the raw
        // members, so properties and lru_cache wrappers are reached as they are. A name in the
        // table that the class does not define itself raises KeyError.
        nb::object member = ql::checked<nb::dict>(cls.attr("__dict__").attr("copy")(), "copy()")[d[0]];
        // A property takes its text from the getter only when it is created, so a later text has
        // to be set on the getter and on the property.
        if (nb::isinstance(member, prop_t)) member.attr("fget").attr("__doc__") = d[1];
        member.attr("__doc__") = d[1];
    }
}

}  // namespace

QL_MODULE("quor_lumbrel.core.datasets.pandas.base_pandas_dataset", m) {
    nb::object pd = ql::imp("pandas");
    nb::object ad = ql::imp("quor_lumbrel.core.datasets.abstract_dataset");
    nb::object utils = ql::imp("quor_lumbrel.core.datasets.utils");
    nb::object dp = ql::imp("quor_lumbrel.core.datasets.dataprofile");
    for (const char *n : {"DataProfile", "FeatureDataProfile", "FeatureType"}) m.attr(n) = dp.attr(n);
    // The state refers to Cache and DatasetSegment as names of this module, so this loop and the
    // next must keep setting them.
    for (const char *n : {"ensure_mutual_exclusion", "Cache", "str_index"}) m.attr(n) = utils.attr(n);
    for (const char *n : {"AbstractDataset", "DatasetSegment"}) m.attr(n) = ad.attr(n);
    nb::object DataBackend = ql::imp("quor_lumbrel.core.datasets.backend").attr("DataBackend");
    m.attr("DataBackend") = DataBackend;

    ql::def(m, "query_eval", &query_eval, nb::arg("df").none(), nb::arg("aquery").none(),
            "The rows of the frame `df` that meet the condition `aquery`, as a boolean array.\n\n"
            "The condition is clauses joined by the word \"and\", each a column name between backticks, an "
            "operator (==, !=, <, <=, >, >=) and a value (text between double quotes, a number with a point, or "
            "a whole number), separated by white space; a clause with one more word before it (\"not\") is "
            "negated.\n\n"
            "Parameters\n----------\ndf : pandas.DataFrame\n    The frame.\naquery : str\n    The condition.\n\n"
            "Returns\n-------\nnumpy.ndarray\n    One truth value per row.\n\n"
            "Raises\n------\nValueError\n    For an unknown operator.");

    nb::object none = nb::none();
    nb::object ALL = ad.attr("DatasetSegment").attr("ALL");
    // One decorator is used for three functions, but each function it wraps gets a cache of its
    // own with 128 entries. The keys hold the dataset, so it stays referenced until its entries
    // are pushed out.
    nb::object lru = ql::imp("functools").attr("lru_cache")(nb::arg("maxsize") = 128);
    ql::Class c("BasePandasDatasetMixin", m);
    c.doc("Implementation of the Simple dataset class using pandas and numpy");
    // Every argument besides self has a default, yet feature_names must be given, because init
    // refuses None for it.
    c.method("__init__", &init, nb::arg("self"), nb::arg("x_train").none() = none, nb::arg("y_train").none() = none,
             nb::arg("prediction_train").none() = none, nb::arg("x_valid").none() = none,
             nb::arg("y_valid").none() = none, nb::arg("prediction_valid").none() = none,
             nb::arg("x_test").none() = none, nb::arg("y_test").none() = none,
             nb::arg("prediction_test").none() = none, nb::arg("feature_names").none() = none,
             nb::arg("categorical_features").none() = none, nb::arg("continuous_features").none() = none,
             nb::arg("date_features").none() = none, nb::arg("id_features").none() = none,
             nb::arg("history").none() = none, nb::arg("target_name").none() = none,
             nb::arg("prediction_name").none() = none, nb::arg("name").none() = none,
             nb::arg("target_categorical").none() = true, nb::arg("prediction_categorical").none() = true,
             types("__init__"));

    // The getter holds DataBackend by value, which keeps it available after this module body has
    // ended.
    c.property("data_backend", [DataBackend](nb::handle) { return DataBackend.attr("PANDAS"); },
               ql::docstring{}, types("data_backend"));
    add_stored_members(c);
    // The four feature methods differ in the frame and the segment they pass. The two must belong
    // to the same part, or the mask would not match the rows of the column.
    c.method(
        "feature",
        [](nb::handle self, nb::handle name, nb::handle mask) {
            return feature_values(self, "_all_features", "ALL", name, mask);
        },
        nb::arg("self"), nb::arg("name").none(), nb::arg("mask").none() = "", types("feature"));
    c.method(
        "feature_training",
        [](nb::handle self, nb::handle name, nb::handle mask) {
            return feature_values(self, "_x_train", "TRAINING", name, mask);
        },
        nb::arg("self"), nb::arg("name").none(), nb::arg("mask").none() = "", types("feature_training"));
    // The lru_cache wrapper binds like a function, so self arrives as the first argument and
    // becomes part of the key. While the entry is kept, a repeated call returns the same object as
    // the first.
    c.attr("feature_validation",
           lru(ql::function(
               "feature_validation", "BasePandasDatasetMixin.feature_validation", kMod,
               [](nb::handle self, nb::handle name, nb::handle mask) {
                   return feature_values(self, "_x_valid", "VALIDATION", name, mask);
               },
               nb::arg("self"), nb::arg("name").none(), nb::arg("mask").none() = "", types("feature_validation"))));
    c.method(
        "feature_testing",
        [](nb::handle self, nb::handle name, nb::handle mask) {
            return feature_values(self, "_x_test", "TESTING", name, mask);
        },
        nb::arg("self"), nb::arg("name").none(), nb::arg("mask").none() = "", types("feature_testing"));
    c.method("is_target_categorical", [](nb::handle self) { return self.attr("_target_categorical"); }, nb::arg("self"),
             types("is_target_categorical"));
    // A tuple of one name. assign_kind asks for it through the object, so a subclass can restrict
    // further names.
    c.method("get_restricted_features", [](nb::handle self) { return nb::make_tuple(self.attr("_target_name")); },
             nb::arg("self"), types("get_restricted_features"));
    c.method("get_eval", &get_eval, nb::arg("self"), nb::arg("segment").none(), nb::arg("condition").none(),
             "The rows of the part `segment` that meet the condition `condition`, as a boolean mask (kept for the "
             "next call with the same condition).", types("get_eval"));
    // Name, segment and mask are part of the key, so they must be hashable, and each combination
    // has an entry of its own.
    c.attr("get_segment_data",
           lru(ql::function("get_segment_data", "BasePandasDatasetMixin.get_segment_data", kMod, &get_segment_data,
                            nb::arg("self"), nb::arg("name").none(), nb::arg("dataset_segment").none() = ALL,
                            nb::arg("mask").none() = "", types("get_segment_data"))));
    c.attr("filter_count",
           lru(ql::function("filter_count", "BasePandasDatasetMixin.filter_count", kMod, &filter_count,
                            nb::arg("self"), nb::arg("condition").none(), nb::arg("dataset_segment").none() = ALL,
                            types("filter_count"))));
    quor::datasets::add_mixin_operations(c);
    // The class is built once all members have been added. document_members comes after that
    // because it needs the finished class, and the documentation of AbstractDataset is applied
    // last.
    nb::object cls = c.build();
    document_members(cls);
    ql::inherit_docs(cls, ad.attr("AbstractDataset"));
    m.attr("BasePandasDatasetMixin") = cls;
}
