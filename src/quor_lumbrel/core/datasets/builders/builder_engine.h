// The one engine of the dataset builders. The simple and bias builders of
// every back end (pandas frames, Spark frames) share their state handling,
// setters, split ratios, feature-kind declarations, input checks and the
// argument lists of their factories from here; a back end supplies only its
// trait, a struct with:
//
//   kName        "pandas" / "Spark": how errors name the kind of frame;
//   is_frame(value, series_too)   whether `value` is one of its frames;
//   labels(frame)                 the frame's column labels, as a list;
//   error(message)                raises the back end's DatasetError;
//   reset_data(self)              puts the back end's own data fields in
//                                 their state after `reset`;
//   kDataSetters                  its setters of data fields beyond the shared ones;
//   kPredictionKind               whether it keeps a categorical/continuous
//                                 flag for the prediction column;
//   reset_bias(self)              the bias builder's own data fields.
//
// Engine<Back>::declare_builder and declare_bias register the members; the
// back end's files add `build` and the factories' bodies, whose argument lists
// come from the tables below.
#pragma once
#include "ql/classes.h"
#include "ql/state.h"
#include "quor_lumbrel/core/datasets/pandas/pandas_common.h"
#include <span>
#include <string>
#include <tuple>

namespace quor::datasets {
void ensure_mutual_exclusion(nanobind::handle new_list, nanobind::handle other_lists);
}

namespace quor::builders {
// What the engine calls outside itself at run time, resolved once on first
// use. Every back end's builders share it; the core builders package owns it
// (a test replaces one by setting the attribute of the same name on
// quor_lumbrel.core.datasets.builders).
struct EngineRefs {
    ql::Ref Counter{"Counter", "collections", "Counter"};
    ql::Ref BiasParams{"BiasParams", "quor_lumbrel.core.biasparams", "BiasParams"};
};
inline ql::ModuleState<EngineRefs> engine_refs("quor_lumbrel.core.datasets.builders");
}  // namespace quor::builders

namespace quor::builders {
namespace nb = nanobind;
using quor::datasets::contains;
using quor::datasets::length;
using ql::text;

// A setter that stores its one argument in a field and returns the builder;
// `doc` is the first line of its docstring.
struct Setter {
    const char *method, *param, *field;
    const char *doc = nullptr;
    const char *value = nullptr;  // the value's type hint, where the parameter's name does not give it
};

// The result of an operation that returns the builder it was called on (or,
// for a factory, a builder of the class it was called on).
inline ql::hints returns_builder() { return ql::hints({{"return", ql::imp("typing").attr("Self")}}); }

// The types of the builders' parameters, by name, shared by every factory and
// setter that has one; `frame` is the back end's frame type (null: left open).
inline ql::hints parameter_hints(const char *frame) {
    std::vector<std::pair<std::string, nb::object>> items;
    auto add = [&](std::initializer_list<const char *> names, std::string hint) {
        for (const char *n : names) items.emplace_back(n, nb::str(hint.c_str()));
    };
    add({"label", "prediction", "target_feature", "prediction_feature", "dataset_name", "protected_feature", "name",
         "prediction_name", "protected_name", "protected"},
        "str | None");
    add({"target_name", "datetime_format"}, "str");
    add({"cat_col", "cont_col", "id_col", "date_col", "cat_features", "cont_features", "id_features", "date_features",
         "continuous_features", "categorical_features"},
        "list[str] | None");
    add({"feature_names"}, "list[str]");
    add({"train_valid_test_splits"}, "Sequence[float]");
    add({"random_seed"}, "int");
    add({"convert_date_cols", "register_creation", "retain_protected_feature", "remove_protected_from_features"}, "bool");
    add({"bias_params"}, "quor_lumbrel.core.biasparams.BiasParams | None");
    // protected values and target values: whatever the columns hold
    add({"privileged", "unprivileged"}, "list[Any] | None");
    add({"positive_outcome_label", "negative_outcome_label"}, "Any");
    add({"splits"}, "Sequence[float]");
    if (frame) {
        std::string f = frame;
        add({"features", "training_data", "validation_data", "test_data", "feature_data", "spark_df", "df"}, f);
        add({"training_features", "validation_features", "testing_features"}, f + " | None");
        // Columns beside a pandas frame are series: targets, predictions, protected values.
        if (f == "pandas.DataFrame") {
            add({"target_training_data", "target_validation_data", "target_test_data", "target_data", "prediction_data",
                 "protected_data", "protected_training_data", "protected_validation_data", "protected_testing_data"},
                "pandas.Series");
            add({"target", "training_target", "validation_target", "testing_target"},
                "pandas.DataFrame | pandas.Series | None");
        }
    }
    return ql::hints(std::move(items), true);
}

// What every operation of a builder that returns the builder ends its docstring with.
inline constexpr const char *kReturnsBuilder = "\n\nReturns\n-------\nbuilder\n    This builder, for chained calls.";

// The fields every builder holds, and their setters.
inline constexpr Setter kSharedSetters[] = {
    {"add_name", "dataset_name", "name", "Set the dataset's name."},
    {"add_target_name", "target_name", "target_name", "Set the name of the target column."},
    {"add_prediction_name", "prediction_name", "prediction_name",
     "Set the name of the prediction column: the dataset holds a model's predictions."},
    {"add_feature_names", "feature_names", "feature_names",
     "Set the names of the features, id and date features included."},
    {"add_feature_training_data", "training_data", "training_data", "Set the features of the training rows."},
    {"add_feature_validation_data", "validation_data", "validation_data", "Set the features of the validation rows."},
    {"add_feature_test_data", "test_data", "test_data", "Set the features of the testing rows."},
    {"add_feature_data", "feature_data", "feature_data",
     "Set the features of all rows, which `build` splits into the parts by the ratios of "
     "`add_train_test_valid_splits`."}};
inline constexpr Setter kBiasSetters[] = {
    {"add_protected_name", "protected_name", "protected_name", "Set the name of the protected attribute."},
    {"set_retain_protected_feature", "retain_protected_feature", "retain_protected_feature",
     "Set whether the protected attribute is to stay among the features."}};

// A feature-kind declaration: the names it is given become its kind, leave
// the other kinds, and (continuous and categorical) the rest of the feature
// names take the opposite kind.
struct KindDeclaration {
    const char *method, *field;
    const char *others[3];
    const char *opposite;  // null: derives nothing
    bool distinct;         // each name once, in no particular order
    const char *doc;
};
#define QL_KIND_DOC(field, what, rest) "Make the features named in `" field "` " what "; they leave the other kinds" rest "."
inline constexpr const char *kUnknownFeatures =
    "\n\nRaises\n------\nDatasetError\n    When a name is not one of the builder's feature names.";
inline constexpr KindDeclaration kKinds[] = {
    {"add_continuous_features", "continuous_features", {"categorical_features", "id_features", "date_features"},
     "categorical_features", true,
     QL_KIND_DOC("continuous_features", "continuous", ", and every other model feature becomes categorical")},
    {"add_categorical_features", "categorical_features", {"continuous_features", "id_features", "date_features"},
     "continuous_features", false,
     QL_KIND_DOC("categorical_features", "categorical", ", and every other model feature becomes continuous")},
    {"add_id_features", "id_features", {"continuous_features", "categorical_features", "date_features"}, nullptr,
     false, QL_KIND_DOC("id_features", "id features", "")},
    {"add_date_features", "date_features", {"continuous_features", "categorical_features", "id_features"}, nullptr,
     false, QL_KIND_DOC("date_features", "date features", "")}};
#undef QL_KIND_DOC

// The ratios a builder stores for `train_valid_test_splits`: three (training,
// validation, testing), or none for no split; any other count is refused
// before anything is stored, since a split needs exactly three parts and a
// ratio left over or missing would be dropped or invented without a word.
// Ratios that do not add up to exactly 1 are divided by their sum.
inline nb::object read_splits(nb::handle ratios) {
    nb::object given = PySequence_Check(ratios.ptr()) ? nb::borrow(ratios) : ql::builtin("tuple")(ratios);
    const Py_ssize_t count = length(given);
    if (count != 0 && count != 3)
        throw nb::value_error(("train_valid_test_splits takes 3 ratios (training, validation, testing), or 0 for "
                               "no split; " +
                               std::to_string(count) + " were given.")
                                  .c_str());
    nb::object total = nb::int_(0);
    for (nb::handle r : given) total = total + nb::borrow(r);
    if (total.equal(nb::float_(1.0))) return given;
    nb::list parts;
    for (nb::handle r : given) parts.append(nb::borrow(r) / total);
    return nb::tuple(parts);
}

// Labels that occur more than once, each once, in order.
inline nb::list repeated_labels(nb::handle labels) {
    nb::object counts = quor::builders::engine_refs.Counter()(labels);
    nb::list out;
    for (nb::handle item : counts.attr("items")())
        if (ql::to_long(item[1]) > 1) out.append(item[0]);
    return out;
}

// A back end's builders package: its simple and bias builders, each from its
// own module. DatasetError is taken from its module: it is no part of the
// package's interface.
inline void declare_package(nb::handle package, const std::string &name, const char *simple, const char *bias) {
    const char *const entries[][2] = {{"simple_dataset_builder", simple}, {"bias_dataset_builder", bias}};
    nb::list all;
    for (auto &entry : entries) {
        package.attr(entry[1]) = ql::imp((name + "." + entry[0]).c_str()).attr(entry[1]);
        all.append(entry[1]);
    }
    package.attr("__all__") = all;
}

// Each back end's own DatasetError, declared in its simple builder's module.
inline nb::object declare_dataset_error(nb::handle module) {
    nb::object error =
        ql::Class("DatasetError", module).bases({ql::builtin("Exception")}).doc("Base class for dataset errors").build();
    module.attr("DatasetError") = error;
    return error;
}

inline nb::object protected_of(nb::handle bias_params) {
    return bias_params.is_none() ? nb::none() : nb::object(bias_params.attr("protected"));
}

inline nb::object bias_params(nb::handle, nb::handle given, nb::handle protected_, nb::handle privileged,
                              nb::handle unprivileged, nb::handle positive, nb::handle negative) {
    if (!given.is_none()) return nb::borrow(given);
    return quor::builders::engine_refs.BiasParams()(
        nb::arg("protected") = protected_, nb::arg("privileged") = privileged, nb::arg("unprivileged") = unprivileged,
        nb::arg("positive_outcome_label") = positive, nb::arg("negative_outcome_label") = negative);
}

// ---- argument lists of the factories ----------------------------------------------------------

inline nb::object none() { return nb::none(); }
inline nb::object default_splits() { return nb::make_tuple(0.6, 0.2, 0.2); }
inline nb::object configured_splits() { return nb::make_tuple(0.8, 0.2, 0.0); }

// The names a factory reads its columns by, after the frame(s) (and splits).
inline auto naming_args(const char *prediction = "prediction_feature") {
    return std::make_tuple(nb::arg("target_feature").none() = none(), nb::arg(prediction).none() = none(),
                           nb::arg("cat_features").none() = none(), nb::arg("cont_features").none() = none(),
                           nb::arg("id_features").none() = none(), nb::arg("date_features").none() = none());
}
// After the names: a one-frame factory's, then a split-frame factory's.
inline auto whole_tail() {
    return std::make_tuple(nb::arg("dataset_name").none() = none(), nb::arg("convert_date_cols").none() = false,
                           nb::arg("datetime_format").none() = "", nb::arg("random_seed").none() = 2);
}
inline auto split_tail() {
    return std::make_tuple(nb::arg("convert_date_cols").none() = false, nb::arg("datetime_format").none() = "",
                           nb::arg("dataset_name").none() = none());
}
inline auto part_args() {
    return std::make_tuple(nb::arg("training").none() = none(), nb::arg("validation").none() = none(),
                           nb::arg("testing").none() = none());
}
// The types of the three parts a split factory takes.
inline ql::hints part_hints(const std::string &type) {
    return ql::hints({{"training", nb::str(type.c_str())},
                      {"validation", nb::str(type.c_str())},
                      {"testing", nb::str(type.c_str())}});
}
inline auto bias_tail() {
    return std::make_tuple(nb::arg("protected_feature").none() = none(),
                           nb::arg("retain_protected_feature").none() = false);
}

// ---- docstrings of the builders' operations ---------------------------------------------------

#define QL_BUILDER_NAMES                                                                                  \
    "target_feature : str, default=None\n    The target column.\n"                                        \
    "prediction_feature : str, default=None\n    The column of the model's predictions.\n"                   \
    "cat_features, cont_features : list of str, default=None\n"                                            \
    "    The categorical and the continuous features; None: told apart from the data.\n"                  \
    "id_features, date_features : list of str, default=None\n    The id and the date columns.\n"           \
    "convert_date_cols : bool, default=False\n    Convert the date columns to datetimes.\n"                 \
    "datetime_format : str, default=\"\"\n    The format of the dates; empty: inferred.\n"               \
    "dataset_name : str, default=None\n    The dataset's name.\n"
// The factories' texts; `extra` is what a bias builder's factory adds to the parameters.
#define QL_FROM_DATAFRAME_DOC(extra)                                                                          \
    "Make a builder from one frame, whose rows are split into training, validation and testing parts.\n\n"  \
    "Parameters\n----------\nx : pandas.DataFrame\n    The data.\n"                                          \
    "train_valid_test_splits : tuple of float, default=(0.6, 0.2, 0.2)\n"                                     \
    "    The shares of the rows in the training, validation and testing parts.\n" QL_BUILDER_NAMES            \
    "random_seed : int, default=2\n    The seed of the random split.\n" extra "\n"                          \
    "Returns\n-------\nbuilder\n    A builder of this class; `build()` makes the dataset."
#define QL_FROM_SPLIT_DATAFRAMES_DOC(extra)                                                                   \
    "Make a builder from frames already split into training, validation and testing parts.\n\n"            \
    "Parameters\n----------\ntraining, validation, testing : pandas.DataFrame, default=None\n"             \
    "    The parts, with the same columns.\n" QL_BUILDER_NAMES extra                                        \
    "\nReturns\n-------\nbuilder\n    A builder of this class; `build()` makes the dataset."
#define QL_FROM_NPARRAY_DOC(extra)                                                                            \
    "Make a builder from one NumPy array and its column names, split as `from_dataframe` splits a frame.\n\n" \
    "Parameters\n----------\nx : numpy.ndarray\n    The data, one column per name.\n"                       \
    "feature_names : list of str\n    The names of the columns.\n" QL_BUILDER_NAMES                          \
    "train_valid_test_splits : tuple of float, default=(0.6, 0.2, 0.2)\n"                                     \
    "    The shares of the rows in the training, validation and testing parts.\n"                             \
    "random_seed : int, default=2\n    The seed of the random split.\n" extra "\n"                          \
    "Returns\n-------\nbuilder\n    A builder of this class; `build()` makes the dataset."
#define QL_FROM_SPLIT_NPARRAYS_DOC(extra)                                                                     \
    "Make a builder from NumPy arrays already split into training, validation and testing parts.\n\n"      \
    "Parameters\n----------\ntraining, validation, testing : numpy.ndarray\n    The parts.\n"              \
    "feature_names : list of str\n    The names of the columns.\n" QL_BUILDER_NAMES extra                    \
    "\nReturns\n-------\nbuilder\n    A builder of this class; `build()` makes the dataset."
#define QL_PROTECTED_FEATURE                                                                                  \
    "protected_feature : str, default=None\n    The protected column; None: a random 0/1 column is added.\n"
#define QL_RETAIN_PROTECTED                                                                                   \
    "retain_protected_feature : bool, default=False\n    Keep the protected column among the features.\n"
inline constexpr const char *kFromDataframeDoc = QL_FROM_DATAFRAME_DOC("");
inline constexpr const char *kFromSplitDataframesDoc = QL_FROM_SPLIT_DATAFRAMES_DOC("");
inline constexpr const char *kFromNparrayDoc = QL_FROM_NPARRAY_DOC("");
inline constexpr const char *kFromSplitNparraysDoc = QL_FROM_SPLIT_NPARRAYS_DOC("");
inline constexpr const char *kBiasFromDataframeDoc = QL_FROM_DATAFRAME_DOC(QL_RETAIN_PROTECTED QL_PROTECTED_FEATURE);
inline constexpr const char *kBiasFromSplitDataframesDoc = QL_FROM_SPLIT_DATAFRAMES_DOC(
    "random_seed : int, default=2\n    The seed of a generated protected column.\n" QL_PROTECTED_FEATURE QL_RETAIN_PROTECTED);
inline constexpr const char *kBiasFromNparrayDoc = QL_FROM_NPARRAY_DOC(QL_PROTECTED_FEATURE QL_RETAIN_PROTECTED);
inline constexpr const char *kBiasFromSplitNparraysDoc = QL_FROM_SPLIT_NPARRAYS_DOC(QL_PROTECTED_FEATURE);
#undef QL_FROM_DATAFRAME_DOC
#undef QL_FROM_SPLIT_DATAFRAMES_DOC
#undef QL_FROM_NPARRAY_DOC
#undef QL_FROM_SPLIT_NPARRAYS_DOC
#undef QL_PROTECTED_FEATURE
#undef QL_RETAIN_PROTECTED
inline constexpr const char *kBuildDoc = "Make the dataset the builder describes.";
#undef QL_BUILDER_NAMES

// A class method whose parameters are the concatenated argument tuples; it
// returns a builder of the class it is called on.
template <typename F, typename... Tuples>
void factory(ql::Class &c, const char *name, const char *frame, F &&f, Tuples &&...lists) {
    std::apply([&](auto &&...args) { c.class_method(name, f, args...); },
               std::tuple_cat(std::make_tuple(nb::arg("cls")), std::forward<Tuples>(lists)...,
                              std::make_tuple(returns_builder(), parameter_hints(frame))));
}

// A configured class method: arguments left out come from the configuration
// (`section` null: by name; otherwise from that section). `returns` is the
// type hint of what it makes (the dataset class of the builder).
template <typename F, typename... Tuples>
void configured(ql::Class &c, const char *name, const std::string &qualname, const char *module, const char *section,
                const char *frame, const char *returns, F &&f, Tuples &&...lists) {
    nb::object config = ql::imp("quor_lumbrel.core.config");
    nb::object decorator = section ? config.attr("use_config_section_for_missing_args")(section)
                                   : config.attr("use_config_for_missing_args");
    nb::object fn = std::apply([&](auto &&...args) { return ql::function(name, qualname, module, f, args...); },
                               std::tuple_cat(std::make_tuple(nb::arg("cls")), std::forward<Tuples>(lists)...,
                                              std::make_tuple(ql::hints({{"return", nb::str(returns)}}),
                                                              parameter_hints(frame))));
    c.attr(name, ql::builtin("classmethod")(decorator(fn)));
}

// The configured one-call creations of the simple builders: from one frame
// (with an optional target frame beside it) and from the parts.
inline auto dataset_args() {
    return std::make_tuple(nb::arg("features").none(), nb::arg("target").none() = none(),
                           nb::arg("label").none() = none(), nb::arg("prediction").none() = none(),
                           nb::arg("cat_col").none() = none(), nb::arg("cont_col").none() = none(),
                           nb::arg("id_col").none() = none(), nb::arg("date_col").none() = none(),
                           nb::arg("train_valid_test_splits").none() = configured_splits(),
                           nb::arg("random_seed").none() = 2, nb::arg("convert_date_cols").none() = false,
                           nb::arg("datetime_format").none() = "", nb::arg("name").none() = none(),
                           nb::arg("register_creation").none() = true);
}
inline auto datasets_args() {
    return std::make_tuple(
        nb::arg("training_features").none() = none(), nb::arg("training_target").none() = none(),
        nb::arg("validation_features").none() = none(), nb::arg("validation_target").none() = none(),
        nb::arg("testing_features").none() = none(), nb::arg("testing_target").none() = none(),
        nb::arg("label").none() = none(), nb::arg("prediction").none() = none(), nb::arg("cat_col").none() = none(),
        nb::arg("cont_col").none() = none(), nb::arg("id_col").none() = none(), nb::arg("date_col").none() = none(),
        nb::arg("convert_date_cols").none() = false, nb::arg("datetime_format").none() = "",
        nb::arg("name").none() = none(), nb::arg("register_creation").none() = true);
}
// ---- the engine --------------------------------------------------------------------------------

template <class Back>
struct Engine {
    // TypeError naming `param` and the type given unless `value` is one of the
    // back end's frames (or, with `series_too`, a series); None passes when `optional`.
    static void require_frame(nb::handle value, const char *param, bool series_too = false, bool optional = false) {
        if (optional && value.is_none()) return;
        if (Back::is_frame(value, series_too)) return;
        std::string expected = std::string("a ") + Back::kName + (series_too ? " DataFrame or Series" : " DataFrame");
        std::string got = text(nb::handle((PyObject *)Py_TYPE(value.ptr())).attr("__name__"));
        throw nb::type_error((std::string(param) + " must be " + expected + ", not " + got + ".").c_str());
    }

    // A frame's labels a dataset can be made of: some (ValueError otherwise),
    // each once (DatasetError; with `name_repeats` the message lists them).
    static void check_labels(nb::handle frame, const char *what, bool name_repeats) {
        nb::list labels = Back::labels(frame);
        if (labels.size() == 0)
            quor::datasets::refuse(std::string("The ") + what + " has no columns: a dataset needs at least a target column.");
        nb::list repeated = repeated_labels(labels);
        if (repeated.size() == 0) return;
        Back::error(std::string("Duplicate columns in ") + what +
                    (name_repeats ? ": " + text(nb::repr(repeated)) + "." : std::string(".")));
    }

    // The target's label: the one named, which must be one of `labels`, or
    // the last label when none (or an empty name) is given.
    static nb::object pick_target(nb::handle labels, nb::handle target_feature) {
        if (target_feature.is_none() || quor::datasets::empty_text(target_feature))
            return nb::borrow(labels)[nb::int_(-1)];
        if (!contains(labels, target_feature))
            Back::error("Target feature " + text(target_feature) + " not present in dataframe.");
        return nb::borrow(target_feature);
    }

    // A named prediction column must be one of the frame's columns.
    static void check_prediction(nb::handle labels, nb::handle prediction) {
        if (!prediction.is_none() && !contains(labels, prediction))
            Back::error("Prediction feature " + text(prediction) + " not present in dataframe.");
    }

    static nb::object reset(nb::handle self) {
        Back::reset_data(self);
        self.attr("name") = "";
        for (const char *f : {"feature_names", "categorical_features", "continuous_features", "date_features", "id_features"})
            self.attr(f) = nb::list();
        self.attr("target_name") = "";
        self.attr("prediction_name") = nb::none();
        self.attr("target_categorical") = true;
        if (Back::kPredictionKind) self.attr("prediction_categorical") = true;
        self.attr("splits") = nb::tuple();
        return nb::borrow(self);
    }

    static nb::object add_splits(nb::handle self, nb::handle ratios, nb::handle seed) {
        self.attr("splits") = read_splits(ratios);
        self.attr("random_seed") = seed;
        return nb::borrow(self);
    }

    static nb::object declare_kind(nb::handle self, nb::handle names, const KindDeclaration &kind) {
        nb::object set = ql::builtin("set");
        nb::object missing = set(names) - set(self.attr("feature_names"));
        if (length(missing)) Back::error("The features " + text(nb::repr(missing)) + " are not in the set");
        nb::object own = self.attr(kind.field);
        own.attr("clear")();
        own.attr("extend")(kind.distinct ? set(names) : nb::borrow(names));
        nb::list other_lists;
        for (const char *o : kind.others) other_lists.append(self.attr(o));
        quor::datasets::ensure_mutual_exclusion(own, other_lists);
        if (kind.opposite) {
            nb::object rest = set(self.attr("feature_names")) -
                              (set(own) | set(self.attr("id_features")) | set(self.attr("date_features")));
            nb::object opposite = self.attr(kind.opposite);
            opposite.attr("clear")();
            opposite.attr("extend")(rest);
        }
        return nb::borrow(self);
    }

    static void setters(ql::Class &c, std::span<const Setter> table) {
        for (const Setter &s : table) {
            std::string field = s.field;
            c.method(
                s.method,
                [field](nb::handle self, nb::handle value) {
                    self.attr(field.c_str()) = value;
                    return nb::borrow(self);
                },
                nb::arg("self"), nb::arg(s.param).none(), (std::string(s.doc ? s.doc : "") + kReturnsBuilder).c_str(),
                returns_builder(),
                s.value ? ql::hints({{s.param, nb::str(s.value)}}) : parameter_hints(Back::kFrameHint));
        }
    }

    // __init__, reset, the setters, split ratios, kind declarations and the
    // target (and prediction) kind flags of a simple builder.
    static void declare_builder(ql::Class &c) {
        c.method("__init__", [](nb::handle self) { self.attr("reset")(); }, nb::arg("self"));
        c.method("reset", &reset, nb::arg("self"),
                 (std::string("Forget everything the builder was given: it is as a new builder is.") + kReturnsBuilder).c_str(),
                 returns_builder());
        setters(c, kSharedSetters);
        setters(c, Back::kDataSetters);
        c.method("add_train_test_valid_splits", &add_splits, nb::arg("self"),
                 nb::arg("train_valid_test_splits").none() = default_splits(), nb::arg("random_seed").none() = 2,
                 (std::string("Set how `build` splits the rows of `add_feature_data` into training, validation and "
                              "testing parts.\n\n"
                              "Parameters\n----------\ntrain_valid_test_splits : tuple of float, default=(0.6, 0.2, 0.2)\n"
                              "    The shares of the three parts (divided by their sum when they do not add up to 1), "
                              "or none at all for no split.\n"
                              "random_seed : int, default=2\n    The seed of the random split.") +
                  kReturnsBuilder +
                  "\n\nRaises\n------\nValueError\n    When other than 3 (or 0) shares are given.")
                     .c_str(),
                 returns_builder(), parameter_hints(Back::kFrameHint));
        for (const KindDeclaration &k : kKinds)
            c.method(
                k.method, [&k](nb::handle self, nb::handle names) { return declare_kind(self, names, k); },
                nb::arg("self"), nb::arg(k.field).none(),
                (std::string(k.doc) + kReturnsBuilder + kUnknownFeatures).c_str(), returns_builder(),
                parameter_hints(Back::kFrameHint));
        struct Flag {
            const char *method, *field;
            bool value;
            const char *doc;
        };
        const Flag flags[] = {{"set_categorical_target", "target_categorical", true, "Declare the target categorical."},
                              {"set_continuous_target", "target_categorical", false, "Declare the target continuous."},
                              {"set_categorical_prediction", "prediction_categorical", true,
                               "Declare the predictions categorical."},
                              {"set_continuous_prediction", "prediction_categorical", false,
                               "Declare the predictions continuous."}};
        for (const Flag &f : std::span(flags, Back::kPredictionKind ? 4 : 2)) {
            std::string field = f.field;
            const bool value = f.value;
            c.method(
                f.method,
                [field, value](nb::handle self) {
                    self.attr(field.c_str()) = value;
                    return nb::borrow(self);
                },
                nb::arg("self"), (std::string(f.doc) + kReturnsBuilder).c_str(), returns_builder());
        }
    }

    // The bias builder's reset (its parent's, then the protected fields), its
    // protected-name and retain setters and the configured `bias_params`.
    static void declare_bias(ql::Class &c, nb::handle parent, const char *module, const std::string &class_name) {
        nb::object base = nb::borrow(parent);
        c.method(
            "reset",
            [base](nb::handle self) {
                base.attr("reset")(self);
                self.attr("protected_name") = nb::none();
                self.attr("retain_protected_feature") = false;
                Back::reset_bias(self);
                return nb::borrow(self);
            },
            nb::arg("self"),
            (std::string("Forget everything the builder was given, the protected attribute included: it is as a "
                         "new builder is.") +
             kReturnsBuilder)
                .c_str(),
            returns_builder());
        setters(c, kBiasSetters);
        configured(c, "bias_params", class_name + ".bias_params", module, "dataset", Back::kFrameHint,
                   "quor_lumbrel.core.biasparams.BiasParams", &bias_params,
                   std::make_tuple(nb::arg("bias_params").none() = none(), nb::arg("protected").none() = none(),
                                   nb::arg("privileged").none() = none(), nb::arg("unprivileged").none() = none(),
                                   nb::arg("positive_outcome_label").none() = none(),
                                   nb::arg("negative_outcome_label").none() = none(),
                                   "The bias parameters: `bias_params` when given, else a `BiasParams` of the other "
                                   "arguments; arguments left out are taken from the configuration section "
                                   "\"dataset\".\n\n"
                                   "Parameters\n----------\nbias_params : BiasParams, default=None\n"
                                   "    Parameters made already.\n"
                                   "protected : str, default=None\n    The protected attribute's name.\n"
                                   "privileged, unprivileged : list, default=None\n"
                                   "    The protected values of the privileged and the unprivileged groups.\n"
                                   "positive_outcome_label, negative_outcome_label : object, default=None\n"
                                   "    The target values of a favourable and an unfavourable outcome.\n\n"
                                   "Returns\n-------\nBiasParams\n    The parameters."));
    }
};

}  // namespace quor::builders
