// quor_lumbrel.core.datasets.builders.simple_dataset_builder: DatasetError
// and the fluent builder of the plain pandas dataset: its state, setters,
// split ratios, feature-kind declarations, column conversion and the
// factories from whole and from split frames (the base of the bias builder).
#include "ql/module.h"
#include "quor_lumbrel/core/datasets/builders/builder_common.h"

namespace quor::builders {
using namespace quor::pandas_ds;
namespace {
constexpr const char *kMod = "quor_lumbrel.core.datasets.builders.simple_dataset_builder";
nb::object g_error;

nb::object utils(const char *name) { return ql::imp("quor_lumbrel.core.datasets.utils").attr(name); }
nb::object copy_list(nb::handle names) { return names.is_none() ? nb::object(nb::list()) : nb::object(ql::to_list(names)); }
nb::list column_labels(nb::handle frame) { return ql::to_list(frame.attr("columns")); }
Py_ssize_t distinct_count(nb::handle items) { return length(ql::builtin("set")(items)); }
}  // namespace

[[noreturn]] void dataset_error(const std::string &message) {
    PyErr_SetString(g_error.ptr(), message.c_str());
    throw nb::python_error();
}

void refuse_mixed(nb::handle frame, const char *what) {
    nb::object mixed = utils("detect_mixed_types")(frame);
    if (length(mixed))
        refuse("Columns " + text(mixed) + (*what ? " " : "") + what +
               " contain mixed types.Please fix this before creating a pandas dataset.");
}

namespace {

nb::object reset(nb::handle self) {
    nb::object pd = pandas(), np = numpy();
    auto empty_series = [&] { return pd.attr("Series")(nb::arg("dtype") = np.attr("int64")); };
    self.attr("feature_data") = pd.attr("DataFrame")();
    self.attr("target_data") = empty_series();
    self.attr("prediction_data") = nb::none();
    self.attr("name") = "";
    self.attr("training_data") = pd.attr("DataFrame")();
    self.attr("validation_data") = pd.attr("DataFrame")();
    self.attr("test_data") = pd.attr("DataFrame")();
    self.attr("training_target") = empty_series();
    self.attr("validation_target") = empty_series();
    self.attr("test_target") = empty_series();
    self.attr("training_prediction") = nb::none();
    self.attr("validation_prediction") = nb::none();
    self.attr("test_prediction") = nb::none();
    for (const char *f : {"feature_names", "categorical_features", "continuous_features", "date_features", "id_features"})
        self.attr(f) = nb::list();
    self.attr("target_name") = "";
    self.attr("prediction_name") = nb::none();
    self.attr("target_categorical") = true;
    self.attr("prediction_categorical") = true;
    self.attr("splits") = nb::tuple();
    return nb::borrow(self);
}

nb::object add_splits(nb::handle self, nb::handle ratios, nb::handle seed) {
    nb::object total = nb::int_(0);
    for (nb::handle r : ratios) total = total + r;
    if (!total.equal(nb::float_(1.0))) {
        nb::list parts;
        for (int i = 0; i < 3; ++i) parts.append(ratios[nb::int_(i)] / total);
        self.attr("splits") = nb::tuple(parts);
    } else {
        self.attr("splits") = ratios;
    }
    self.attr("random_seed") = seed;
    return nb::borrow(self);
}

// Declares `names` as the kind held in `field`; the other kinds lose them.
nb::object declare_kind(nb::handle self, nb::handle names, const char *field, std::initializer_list<const char *> others,
                        const char *opposite, bool distinct) {
    nb::object set = ql::builtin("set");
    nb::object missing = set(names) - set(self.attr("feature_names"));
    if (length(missing)) dataset_error("The features " + nb::cast<std::string>(nb::repr(missing)) + " are not in the set");
    nb::object kind = self.attr(field);
    kind.attr("clear")();
    kind.attr("extend")(distinct ? set(names) : nb::borrow(names));
    nb::list other_lists;
    for (const char *o : others) other_lists.append(self.attr(o));
    utils("ensure_mutual_exclusion")(kind, other_lists);
    if (opposite) {
        nb::object rest = set(self.attr("feature_names")) -
                          (set(kind) | set(self.attr("id_features")) | set(self.attr("date_features")));
        nb::object target = self.attr(opposite);
        target.attr("clear")();
        target.attr("extend")(rest);
    }
    return nb::borrow(self);
}

void smart_convert_dataframe(nb::handle df, nb::handle date_features, nb::handle convert_date_cols,
                             nb::handle datetime_format) {
    nb::object pd = pandas();
    nb::object is_datetime = pd.attr("api").attr("types").attr("is_datetime64_any_dtype");
    const bool convert_dates = ql::truth(convert_date_cols);
    nb::object dates = date_features.is_none() ? nb::object(nb::list()) : nb::borrow(date_features);
    for (nb::handle label : column_labels(df)) {
        if (!ql::truth(is_datetime(df[label]))) {
            try {
                df[label] = pd.attr("to_numeric")(df[label]);
            } catch (nb::python_error &e) {
                if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
            }
        }
        if (convert_dates && contains(dates, label)) {
            nb::dict kw;
            kw["errors"] = "coerce";
            kw["exact"] = true;
            if (!empty_text(datetime_format)) kw["format"] = datetime_format;
            df[label] = pd.attr("to_datetime")(df[label], **kw);
        }
    }
}

// Categorical names from the caller's lists or a guess, without id and date features.
nb::object categorical_names(nb::handle features, nb::handle working, nb::handle cat_features, nb::handle cont_features,
                             nb::handle id_features, nb::handle date_features, nb::handle reference) {
    nb::object names;
    nb::list labels = column_labels(features);
    if (cat_features.is_none() && cont_features.is_none()) {
        names = ql::to_list(utils("guess_cont_cat_col")(features, labels)[nb::int_(0)]);
    } else if (cat_features.is_none()) {
        names = ql::to_list(ql::builtin("set")(labels) - ql::builtin("set")(cont_features));
    } else {
        names = nb::borrow(working);
    }
    for (nb::handle drop : {id_features, date_features}) {
        if (drop.is_none()) continue;
        nb::list kept;
        for (nb::handle n : names)
            if (!contains(drop, n)) kept.append(n);
        names = ql::builtin("sorted")(kept);
    }
    for (nb::handle n : names)
        if (!contains(reference, n)) dataset_error("Categorical features specified that are not present in dataframe.");
    return names;
}

// Whether the target is categorical: named among the categorical features
// (and then taken out of them) or guessed so from its values.
bool target_is_categorical(nb::handle target_column, nb::handle target_label, nb::handle working) {
    if (contains(working, target_label)) {
        working.attr("remove")(target_label);
        return true;
    }
    nb::object one = target_column.attr("to_frame")();
    nb::list label;
    label.append(target_label);
    return length(utils("guess_cont_cat_col")(one, label)[nb::int_(0)]) > 0;
}

}  // namespace

nb::object simple_from_dataframe(nb::handle cls, nb::handle x, nb::handle splits, nb::handle target_feature,
                                 nb::handle prediction_feature, nb::handle cat_features, nb::handle cont_features,
                                 nb::handle id_features, nb::handle date_features, nb::handle dataset_name,
                                 nb::handle convert_date_cols, nb::handle datetime_format, nb::handle random_seed) {
    nb::list labels = column_labels(x);
    if (distinct_count(labels) != (Py_ssize_t)labels.size()) dataset_error("Duplicate columns in dataframe.");
    nb::object work = x.attr("copy")();
    cls.attr("smart_convert_dataframe")(work, date_features, convert_date_cols, datetime_format);
    labels = column_labels(work);
    nb::object target = nb::borrow(target_feature);
    if (target.is_none() || empty_text(target)) {
        target = labels[labels.size() - 1];
    } else if (!contains(labels, target)) {
        dataset_error("Target feature " + text(target) + " not present in dataframe.");
    }
    if (!prediction_feature.is_none() && !contains(labels, prediction_feature))
        dataset_error("Prediction feature " + text(prediction_feature) + " not present in dataframe.");
    nb::list excluded;
    excluded.append(target);
    if (!prediction_feature.is_none()) excluded.append(prediction_feature);
    nb::object working = copy_list(cat_features);
    nb::object target_column = work[target];
    const bool categorical = target_is_categorical(target_column, target, working);
    nb::object features = work.attr("drop")(nb::arg("columns") = excluded);
    nb::object names = categorical_names(features, working, cat_features, cont_features, id_features, date_features,
                                         column_labels(features));
    nb::object b = cls();
    b = b.attr("add_feature_names")(column_labels(features));
    b = b.attr("add_target_name")(target);
    b = b.attr("add_feature_data")(features);
    b = b.attr("add_target_data")(target_column);
    b = b.attr("add_train_test_valid_splits")(splits, nb::arg("random_seed") = random_seed);
    b = b.attr("add_id_features")(copy_list(id_features));
    b = b.attr("add_date_features")(copy_list(date_features));
    b = b.attr("add_categorical_features")(ql::to_list(names));
    if (!prediction_feature.is_none()) {
        b = b.attr("add_prediction_name")(prediction_feature);
        b = b.attr("add_prediction_data")(work[prediction_feature]);
    }
    if (!categorical) b = b.attr("set_continuous_target")();
    if (!dataset_name.is_none()) b = b.attr("add_name")(dataset_name);
    return b;
}

nb::object simple_from_split_dataframes(nb::handle cls, nb::handle training, nb::handle validation,
                                        nb::handle testing, nb::handle target_feature, nb::handle prediction_feature,
                                        nb::handle cat_features, nb::handle cont_features, nb::handle id_features,
                                        nb::handle date_features, nb::handle convert_date_cols,
                                        nb::handle datetime_format, nb::handle dataset_name) {
    const Py_ssize_t train_distinct = training.is_none() ? 0 : distinct_count(column_labels(training));
    struct Given {
        nb::handle frame;
        const char *what, *Title;
    } parts[] = {{training, "training", nullptr}, {validation, "validation", "Validation"}, {testing, "testing", "Testing"}};
    for (auto &p : parts) {
        if (p.frame.is_none()) continue;
        nb::list labels = column_labels(p.frame);
        if (distinct_count(labels) != (Py_ssize_t)labels.size())
            dataset_error(std::string("Duplicate columns in ") + p.what + " dataframe.");
        if (p.Title && train_distinct > 0 && (Py_ssize_t)labels.size() != train_distinct)
            dataset_error(std::string(p.Title) + " dataframe contains columns not in training dataframe");
    }
    nb::object reference;
    for (auto &p : parts)
        if (!p.frame.is_none()) reference = ql::to_list(ql::imp("builtins").attr("dict").attr("fromkeys")(column_labels(p.frame)));
    if (!reference.is_valid()) dataset_error("No feature data provided.");
    nb::object pd = pandas();
    std::vector<nb::object> frames;
    for (auto &p : parts) {
        nb::object f = p.frame.is_none() ? pd.attr("DataFrame")(nb::arg("columns") = reference) : p.frame.attr("copy")();
        cls.attr("smart_convert_dataframe")(f, date_features, convert_date_cols, datetime_format);
        frames.push_back(renumbered(f));
    }
    nb::object joined = renumbered(pd.attr("concat")(nb::make_tuple(frames[0], frames[1], frames[2])));
    if (!length(joined)) dataset_error("No feature data provided.");
    const Py_ssize_t nt = length(frames[0]), nv = length(frames[1]), ns = length(frames[2]);
    nb::list labels = column_labels(joined);
    nb::object target_label, target_name;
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
    nb::object working = copy_list(cat_features);
    const bool categorical = target_is_categorical(joined[target_label], target_name, working);
    nb::object names = categorical_names(features, working, cat_features, cont_features, id_features, date_features,
                                         reference);
    auto rows = [&](nb::handle frame, Py_ssize_t start, Py_ssize_t n) {
        return renumbered(frame.attr("iloc")[nb::slice(nb::int_(start), nb::int_(start + n), nb::none())]);
    };
    nb::object b = cls();
    b = b.attr("add_feature_names")(column_labels(features));
    b = b.attr("add_target_name")(target_name);
    const char *setters[][3] = {{"add_feature_training_data", "add_target_training_data", "add_prediction_training_data"},
                                {"add_feature_validation_data", "add_target_validation_data", "add_prediction_validation_data"},
                                {"add_feature_test_data", "add_target_test_data", "add_prediction_test_data"}};
    const Py_ssize_t starts[] = {0, nt, nt + nv}, sizes[] = {nt, nv, ns};
    for (int i = 0; i < 3; ++i) {
        b = b.attr(setters[i][0])(rows(features, starts[i], sizes[i]));
        b = b.attr(setters[i][1])(rows(joined[target_label], starts[i], sizes[i]));
    }
    b = b.attr("add_id_features")(copy_list(id_features));
    b = b.attr("add_date_features")(copy_list(date_features));
    b = b.attr("add_categorical_features")(numpy().attr("array")(ql::to_list(names)));
    if (!prediction_feature.is_none()) {
        b = b.attr("add_prediction_name")(prediction_feature);
        for (int i = 0; i < 3; ++i) b = b.attr(setters[i][2])(rows(joined[prediction_feature], starts[i], sizes[i]));
    }
    if (!categorical) b = b.attr("set_continuous_target")();
    if (!dataset_name.is_none()) b = b.attr("add_name")(dataset_name);
    return b;
}

}  // namespace quor::builders

using namespace quor::builders;
namespace nb = nanobind;

QL_MODULE("quor_lumbrel.core.datasets.builders.simple_dataset_builder", m) {
    nb::object none = nb::none();
    g_error = ql::Class("DatasetError", m).bases({ql::builtin("Exception")}).doc("Base class for dataset errors").build();
    m.attr("DatasetError") = g_error;
    ql::Class c("SimpleDatasetBuilder", m);
    c.doc("A builder for the SimpleDataset class");
    c.method("__init__", [](nb::handle self) { self.attr("reset")(); }, nb::arg("self"));
    c.method("reset", &reset, nb::arg("self"));
    const char *const setters[][3] = {{"add_name", "dataset_name", "name"},
                                      {"add_target_name", "target_name", "target_name"},
                                      {"add_prediction_name", "prediction_name", "prediction_name"},
                                      {"add_feature_names", "feature_names", "feature_names"},
                                      {"add_feature_training_data", "training_data", "training_data"},
                                      {"add_target_training_data", "target_training_data", "training_target"},
                                      {"add_prediction_training_data", "training_data", "training_prediction"},
                                      {"add_feature_validation_data", "validation_data", "validation_data"},
                                      {"add_target_validation_data", "target_validation_data", "validation_target"},
                                      {"add_prediction_validation_data", "validation_data", "validation_prediction"},
                                      {"add_feature_test_data", "test_data", "test_data"},
                                      {"add_target_test_data", "target_test_data", "test_target"},
                                      {"add_prediction_test_data", "test_data", "test_prediction"},
                                      {"add_feature_data", "feature_data", "feature_data"},
                                      {"add_target_data", "target_data", "target_data"},
                                      {"add_prediction_data", "prediction_data", "prediction_data"}};
    for (auto &s : setters) {
        std::string field = s[2];
        c.method(
            s[0],
            [field](nb::handle self, nb::handle value) {
                self.attr(field.c_str()) = value;
                return nb::borrow(self);
            },
            nb::arg("self"), nb::arg(s[1]).none());
    }
    c.method("add_train_test_valid_splits", &add_splits, nb::arg("self"),
             nb::arg("train_valid_test_splits").none() = nb::make_tuple(0.6, 0.2, 0.2),
             nb::arg("random_seed").none() = 2);
    c.method(
        "add_continuous_features",
        [](nb::handle self, nb::handle names) {
            return declare_kind(self, names, "continuous_features", {"categorical_features", "id_features", "date_features"},
                                "categorical_features", true);
        },
        nb::arg("self"), nb::arg("continuous_features").none());
    c.method(
        "add_categorical_features",
        [](nb::handle self, nb::handle names) {
            return declare_kind(self, names, "categorical_features", {"continuous_features", "id_features", "date_features"},
                                "continuous_features", false);
        },
        nb::arg("self"), nb::arg("categorical_features").none());
    c.method(
        "add_id_features",
        [](nb::handle self, nb::handle names) {
            return declare_kind(self, names, "id_features",
                                {"continuous_features", "categorical_features", "date_features"}, nullptr, false);
        },
        nb::arg("self"), nb::arg("id_features").none());
    c.method(
        "add_date_features",
        [](nb::handle self, nb::handle names) {
            return declare_kind(self, names, "date_features",
                                {"continuous_features", "categorical_features", "id_features"}, nullptr, false);
        },
        nb::arg("self"), nb::arg("date_features").none());
    const char *const flags[][3] = {{"set_categorical_target", "target_categorical", "1"},
                                    {"set_continuous_target", "target_categorical", ""},
                                    {"set_categorical_prediction", "prediction_categorical", "1"},
                                    {"set_continuous_prediction", "prediction_categorical", ""}};
    for (auto &f : flags) {
        std::string field = f[1];
        const bool value = f[2][0] != 0;
        c.method(
            f[0],
            [field, value](nb::handle self) {
                self.attr(field.c_str()) = value;
                return nb::borrow(self);
            },
            nb::arg("self"));
    }
    c.static_method("smart_convert_dataframe", &smart_convert_dataframe, nb::arg("df").none(),
                    nb::arg("date_features").none(), nb::arg("convert_date_cols").none() = false,
                    nb::arg("datetime_format").none() = "");
    c.class_method("from_dataframe", &simple_from_dataframe, nb::arg("cls"), nb::arg("x").none(),
                   nb::arg("train_valid_test_splits").none() = nb::make_tuple(0.6, 0.2, 0.2),
                   nb::arg("target_feature").none() = none, nb::arg("prediction_feature").none() = none,
                   nb::arg("cat_features").none() = none, nb::arg("cont_features").none() = none,
                   nb::arg("id_features").none() = none, nb::arg("date_features").none() = none,
                   nb::arg("dataset_name").none() = none, nb::arg("convert_date_cols").none() = false,
                   nb::arg("datetime_format").none() = "", nb::arg("random_seed").none() = 2);
    c.class_method("from_split_dataframes", &simple_from_split_dataframes, nb::arg("cls"),
                   nb::arg("training").none() = none, nb::arg("validation").none() = none,
                   nb::arg("testing").none() = none, nb::arg("target_feature").none() = none,
                   nb::arg("prediction_feature").none() = none, nb::arg("cat_features").none() = none,
                   nb::arg("cont_features").none() = none, nb::arg("id_features").none() = none,
                   nb::arg("date_features").none() = none, nb::arg("convert_date_cols").none() = false,
                   nb::arg("datetime_format").none() = "", nb::arg("dataset_name").none() = none);
    m.attr("SimpleDatasetBuilder") = c.build();
}
