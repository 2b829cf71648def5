// quor_lumbrel.spark.datasets.builders.simple_dataset_builder: DatasetError
// and the fluent builder of the plain Spark dataset: its state, setters,
// split weights, feature kinds, date conversion, the factories from one or
// from three split Spark frames, and the configured factories that announce
// the datasets they create.
#include "ql/module.h"
#include "quor_lumbrel/spark/datasets/builders/spark_builder_common.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref DataFrame{"DataFrame", "pyspark.sql", "DataFrame"};
    ql::Ref datasets{"datasets", "quor_lumbrel.spark.datasets"};
    ql::Ref SimpleDataset{"SimpleDataset", "quor_lumbrel.core.datasets.simple_dataset", "SimpleDataset"};
    ql::Ref SimpleSparkDataset{"SimpleSparkDataset", "quor_lumbrel.spark.datasets", "SimpleSparkDataset"};
    ql::Ref SparkSession{"SparkSession", "pyspark.sql", "SparkSession"};
    ql::Ref TypeVar{"TypeVar", "typing", "TypeVar"};
    ql::Ref utils{"utils", "quor_lumbrel.spark.datasets.utils"};
    // The last two refs give no Python module: they name things this module puts in place itself,
    // the error class and the builder class set at the end of the module body. Neither may be
    // asked for before the module body has reached that point.
    ql::Ref DatasetError{"DatasetError"};
    ql::Ref SimpleSparkDatasetBuilder{"SimpleSparkDatasetBuilder"};
};
ql::ModuleState<State> S("quor_lumbrel.spark.datasets.builders.simple_dataset_builder");
}  // namespace

namespace quor::spark_builders {
using namespace quor::spark_ds;
namespace {
// The same text is spelled out for the module state above and for QL_MODULE below; the three must
// stay equal. Both configured factories are registered with it.
constexpr const char *kMod = "quor_lumbrel.spark.datasets.builders.simple_dataset_builder";

nb::object set_of(nb::handle h) { return ql::builtin("set")(h); }
}  // namespace

// The Python error has to be set before the throw, because nb::python_error takes over the error
// pending in the interpreter. SparkBack::error forwards here too, so the shared engine's refusals
// of a Spark builder raise this same class.
[[noreturn]] void dataset_error(const std::string &message) {
    PyErr_SetString(S.DatasetError().ptr(), message.c_str());
    throw nb::python_error();
}

// Works on the builder's own fields: the split overwrites the three parts and leaves feature_data
// in place, so a second build splits the whole frame again with the same weights and seed. Without
// weights or without a whole frame, the parts set earlier are used as they are.
void split_and_check_parts(nb::handle self) {
    nb::object splits = self.attr("splits");
    if (length(splits) > 0 && !self.attr("feature_data").is_none()) {
        // randomSplit returns one frame per weight, in the order of the weights, and scales
        // weights that do not sum to 1. With (0.6, 0.2, 0.2), parts[0] gets about 60% of the rows;
        // the shares are approximate, since rows are drawn at random.
        nb::list parts = ql::to_list(self.attr("feature_data").attr("randomSplit")(splits, self.attr("random_seed")));
        const Py_ssize_t n = length(parts);
        // The number of parts equals the number of weights: (0.8, 0.2) gives n = 2 and the error
        // "expected 3, got 2". Both refusals come before the first assignment, so a wrong number
        // of weights leaves the builder's parts untouched.
        if (n < 3)
            throw nb::value_error(("not enough values to unpack (expected 3, got " + std::to_string(n) + ")").c_str());
        if (n > 3) throw nb::value_error("too many values to unpack (expected 3)");
        self.attr("training_data") = parts[0];
        self.attr("validation_data") = parts[1];
        self.attr("test_data") = parts[2];
    }
    // One part with rows is enough, and the loop returns at the first it finds, so with a filled
    // training frame the other two are not counted. An empty validation or test part is therefore
    // accepted as long as another part has rows.
    for (const char *part : {"training_data", "validation_data", "test_data"}) {
        nb::object frame = self.attr(part);
        if (!frame.is_none() && row_count(frame) != 0) return;
    }
    dataset_error("No training, test or validation data provided.");
}

nb::dict dataset_keywords(nb::handle self) {
    nb::dict kw;
    // Each pair is the dataset constructor's keyword, then the builder field it is read from. They
    // differ in one place: the keyword testing_data takes the field test_data. A field that is
    // unset goes along as None rather than being left out.
    const char *const fields[][2] = {{"training_data", "training_data"},
                                     {"validation_data", "validation_data"},
                                     {"testing_data", "test_data"},
                                     {"feature_names", "feature_names"},
                                     {"categorical_features", "categorical_features"},
                                     {"continuous_features", "continuous_features"},
                                     {"id_features", "id_features"},
                                     {"date_features", "date_features"},
                                     {"target_name", "target_name"},
                                     {"prediction_name", "prediction_name"},
                                     {"target_categorical", "target_categorical"},
                                     {"name", "name"}};
    for (auto &f : fields) kw[f[0]] = self.attr(f[1]);
    return kw;
}

namespace {

// The split must come first, since dataset_keywords reads the part fields it fills. In the other
// order a builder holding one whole frame would hand over the parts as they stood before the
// split.
nb::object build(nb::handle self) {
    split_and_check_parts(self);
    nb::object dataset_class = S.SimpleSparkDataset.get();
    return dataset_class(**dataset_keywords(self));
}

// Goes through the frame's columns rather than through date_features, so a date name the frame
// lacks is skipped without an error. Spark frames are immutable: each withColumn gives a new frame
// and the caller's `df` keeps its original columns.
nb::object convert_date_columns(nb::handle df, nb::handle date_features, nb::handle convert, nb::handle format) {
    nb::object result = nb::borrow(df);
    if (!ql::truth(convert) || date_features.is_none()) return result;
    nb::object to_timestamp = F().attr("to_timestamp");
    for (nb::handle name : column_names(df)) {
        if (!contains(date_features, name)) continue;
        // With an empty format the one-argument to_timestamp reads the text by Spark's casting
        // rules; otherwise the given pattern applies to every date column alike. Since withColumn
        // is given an existing name, the column is replaced where it stands, and lists of column
        // names taken earlier stay valid.
        nb::object converted = empty_text(format) ? to_timestamp(column(name)) : to_timestamp(column(name), format);
        result = result.attr("withColumn")(name, converted);
    }
    return result;
}

// `names` less those in `excluded`, order kept. The exclusions are looked up
// in a set: on frames of very many columns a list scan per name is quadratic.
nb::list without(nb::handle names, nb::handle excluded) {
    nb::object skip = set_of(excluded);
    nb::list out;
    for (nb::handle n : names)
        if (!contains(skip, n)) out.append(n);
    return out;
}

// The categorical features to hand to the builder, and whether the target is
// categorical. `prediction` (or None) is kept out of the computed lists.
nb::list categorical_choice(nb::handle frame, nb::handle target, nb::handle cat, nb::handle cont,
                            nb::handle prediction, bool &target_categorical) {
    // The target is left out of every list returned below except a `cat` that was given without
    // it, where there is nothing to remove. The prediction joins the exclusions further down,
    // after a given `cat` has already been returned.
    nb::list excluded;
    excluded.append(target);
    // Naming the target in `cat` settles that it is categorical. Otherwise its kind is guessed
    // from a frame of that one column, even when `cat` was given without it: the target counts as
    // categorical if the guess's first list, the categorical names, is not empty.
    if (cat.is_none() || !contains(cat, target)) {
        nb::object guess = guess_cont_cat_col(frame.attr("select")(column(target)));
        target_categorical = length(guess[nb::int_(0)]) > 0;
    } else {
        target_categorical = true;
        // For example, cat = [sex, income] with target income returns [sex] and sets
        // target_categorical to true.
        return without(cat, excluded);
    }
    // A given `cat` is taken as it is: `cont` is not consulted, and a prediction column named in
    // it stays.
    if (!cat.is_none()) return ql::to_list(cat);
    if (!prediction.is_none()) excluded.append(prediction);
    if (cont.is_none()) return without(guess_cont_cat_col(frame)[nb::int_(0)], excluded);
    // With only `cont` given, every other column counts as categorical. For columns age, sex,
    // pred, y with cont = [age], target y and prediction pred, `rest` is [sex, pred, y] and the
    // result [sex]; had the caller passed None as prediction, it would be [sex, pred].
    nb::list rest = without(column_names(frame), cont);
    return without(rest, excluded);
}

// Id and date columns may not stay among the categorical ones. The result is sorted by name as
// soon as either list is given, even an empty one; with both None the order is kept. For example,
// [sex, id, city] with ids [id] becomes [city, sex].
nb::list narrowed(nb::list cat, nb::handle ids, nb::handle dates) {
    nb::object sorted = ql::builtin("sorted");
    if (!ids.is_none()) cat = ql::to_list(sorted(without(cat, ids)));
    if (!dates.is_none()) cat = ql::to_list(sorted(without(cat, dates)));
    return cat;
}

// The id and date setters are thus handed a list even when the caller left the names out. A given
// list is passed on as the same object, not as a copy.
nb::object or_empty(nb::handle names) { return names.is_none() ? nb::object(nb::list()) : nb::borrow(names); }

// The single name is wrapped in a list because `without` turns its exclusions into a set, and a
// set made from a bare string would hold its characters instead of the name.
nb::list excluding_one(nb::list names, nb::handle one) {
    nb::list excluded;
    excluded.append(one);
    return without(names, excluded);
}

}  // namespace

// Checks the frame, works out the names and feature kinds, and then fills a builder of the calling
// class. No row is split here: the weights and the seed are stored, and the split happens in
// build. As `cls` is a parameter, a derived builder can run these steps and get an instance of its
// own.
nb::object simple_from_spark_dataframe(nb::handle cls, nb::handle spark_df, nb::handle splits, nb::handle target_feature,
                                       nb::handle prediction_feature, nb::handle cat_features, nb::handle cont_features,
                                       nb::handle id_features, nb::handle date_features, nb::handle dataset_name,
                                       nb::handle convert_date_cols, nb::handle datetime_format, nb::handle random_seed) {
    SparkEngine::require_frame(spark_df, "spark_df");
    SparkEngine::check_labels(spark_df, "dataframe", false);
    nb::list columns = column_names(spark_df);
    nb::object target = SparkEngine::pick_target(columns, target_feature);
    // The prediction name is stored as given: the dataset's constructor refuses
    // a prediction column that its parts lack when the builder builds.
    bool target_categorical = true;
    // None is passed as the prediction, so a prediction column that is guessed categorical stays
    // in this list, unlike in the factory for split frames. The guess reads the frame before its
    // date columns are converted.
    nb::list cat = categorical_choice(spark_df, target, cat_features, cont_features, nb::none(), target_categorical);
    cat = narrowed(cat, id_features, date_features);
    // Only the target leaves the feature names. Id, date and prediction columns remain and are
    // marked by their own setters below.
    nb::list feature_names = excluding_one(columns, target);
    nb::object frame = nb::borrow(spark_df);
    // Called through `cls`, so a derived class that replaces convert_date_columns has its version
    // used. Column names do not change, so the lists computed above still fit the converted frame.
    if (!date_features.is_none() && ql::truth(convert_date_cols))
        frame = cls.attr("convert_date_columns")(frame, nb::arg("date_features") = date_features,
                                                 nb::arg("convert_date_cols") = convert_date_cols,
                                                 nb::arg("datetime_format") = datetime_format);
    // The setters' return values are ignored: each call changes `b` itself, and `b` is what the
    // caller receives.
    nb::object b = cls();
    b.attr("add_feature_names")(feature_names);
    b.attr("add_target_name")(target);
    b.attr("add_feature_data")(frame);
    b.attr("add_train_test_valid_splits")(splits, random_seed);
    b.attr("add_id_features")(or_empty(id_features));
    b.attr("add_date_features")(or_empty(date_features));
    b.attr("add_categorical_features")(cat);
    if (!prediction_feature.is_none()) b.attr("add_prediction_name")(prediction_feature);
    // Only a continuous target is announced; for a categorical one the builder's initial setting
    // stands.
    if (!target_categorical) b.attr("set_continuous_target")();
    if (!dataset_name.is_none()) b.attr("add_name")(dataset_name);
    return b;
}

// Validates the parts against each other, replaces missing ones by empty frames, and uses the
// union of the three to guess feature kinds. The builder then receives the separate parts, not the
// union.
nb::object simple_from_split_spark_dataframes(nb::handle cls, nb::handle training, nb::handle validation,
                                              nb::handle testing, nb::handle target_feature,
                                              nb::handle prediction_feature, nb::handle cat_features,
                                              nb::handle cont_features, nb::handle id_features,
                                              nb::handle date_features, nb::handle convert_date_cols,
                                              nb::handle datetime_format, nb::handle dataset_name) {
    for (auto [part, what] : {std::pair{training, "training"}, {validation, "validation"}, {testing, "testing"}})
        SparkEngine::require_frame(part, what, false, true);
    // Compares the number of different names with the number of names: [a, b, a] gives 2 against 3
    // and is refused. Names are compared exactly, so a and A count as two.
    auto distinct_columns = [](nb::handle frame) {
        return length(set_of(column_names(frame))) == length(column_names(frame));
    };
    if (!training.is_none() && !distinct_columns(training)) dataset_error("Duplicate columns in training dataframe.");
    // Without a training frame, or with one that has no columns, there is nothing to compare the
    // other parts with, and the test for extra columns is skipped.
    const bool train_columns = !training.is_none() && length(column_names(training)) > 0;
    // The set difference works one way: it finds columns of the part that training lacks. Training
    // [a, b, y] with validation [a, b, z] is refused because of z.
    auto check_part = [&](nb::handle part, const std::string &lower, const std::string &upper) {
        if (part.is_none()) return;
        if (!distinct_columns(part)) dataset_error("Duplicate columns in " + lower + " dataframe.");
        if (train_columns && length(set_of(column_names(part)) - set_of(column_names(training))))
            dataset_error(upper + " dataframe contains columns not in training dataframe");
    };
    check_part(validation, "validation", "Validation");
    check_part(testing, "testing", "Testing");
    nb::object session = S.SparkSession().attr("getActiveSession")();
    // Taken from the first part given, in the order training, validation, testing; it stays None
    // when all three are missing.
    nb::object schema = nb::none();
    for (nb::handle part : {training, validation, testing})
        if (!part.is_none()) {
            schema = part.attr("schema");
            break;
        }
    // A missing part becomes a frame with that schema and no rows, so the union, the date
    // conversion and the setters need no case for None. The emptiness check in build then sees it
    // as a part without rows.
    auto part_or_empty = [&](nb::handle part) {
        return part.is_none() ? session.attr("createDataFrame")(nb::list(), nb::arg("schema") = schema)
                              : nb::borrow(part);
    };
    nb::object tr = part_or_empty(training), va = part_or_empty(validation), te = part_or_empty(testing);
    // Spark's union pairs columns by position, not by name, and keeps the first frame's names. The
    // parts must therefore list their columns in the same order for the guessed kinds to describe
    // the right columns.
    nb::object spark_df = tr.attr("union")(va).attr("union")(te);
    nb::list train_cols = column_names(tr);
    nb::object target;
    // Without a target name the last column is taken, so [age, sex, y] gives y. When training is
    // missing, `tr` has the schema of the first given part, and the target is looked up among that
    // part's columns.
    if (target_feature.is_none()) {
        target = ql::to_str(nb::object(train_cols)[nb::int_(-1)]);
    } else {
        if (!contains(train_cols, target_feature))
            dataset_error("Target feature " + text(target_feature) + " not present in dataframe.");
        target = nb::borrow(target_feature);
    }
    bool target_categorical = true;
    // Here the prediction is passed on, so it is kept out of lists that are guessed or derived
    // from `cont`. Guessing on the union lets the values of all three parts count.
    nb::list cat =
        categorical_choice(spark_df, target, cat_features, cont_features, prediction_feature, target_categorical);
    cat = narrowed(cat, id_features, date_features);
    // A prediction column stays among the feature names, as with one frame:
    // the dataset counts every column but the target as a feature name.
    nb::list feature_names = excluding_one(column_names(spark_df), target);
    // Each part is converted separately because the builder stores them separately. This follows
    // the guess, which therefore saw the date columns in their original type.
    if (!date_features.is_none() && ql::truth(convert_date_cols)) {
        auto convert = [&](nb::handle part) {
            return cls.attr("convert_date_columns")(part, nb::arg("date_features") = date_features,
                                                    nb::arg("convert_date_cols") = convert_date_cols,
                                                    nb::arg("datetime_format") = datetime_format);
        };
        tr = convert(tr);
        te = convert(te);
        va = convert(va);
    }
    nb::object b = cls();
    b.attr("add_feature_names")(feature_names);
    b.attr("add_target_name")(target);
    // Set even when it is None, whereas the factory for one frame skips the call.
    b.attr("add_prediction_name")(prediction_feature);
    // Only the part fields are filled. With feature_data unset, build skips the random split and
    // just checks that some part has rows.
    b.attr("add_feature_training_data")(tr);
    b.attr("add_feature_validation_data")(va);
    b.attr("add_feature_test_data")(te);
    b.attr("add_id_features")(or_empty(id_features));
    b.attr("add_date_features")(or_empty(date_features));
    b.attr("add_categorical_features")(cat);
    if (!target_categorical) b.attr("set_continuous_target")();
    if (!dataset_name.is_none()) b.attr("add_name")(dataset_name);
    return b;
}

namespace {

nb::object dataset(nb::handle, nb::handle features, nb::handle target, nb::handle label, nb::handle prediction,
                   nb::handle cat_col, nb::handle cont_col, nb::handle id_col, nb::handle date_col, nb::handle splits,
                   nb::handle random_seed, nb::handle convert_date_cols, nb::handle datetime_format, nb::handle name,
                   nb::handle register_creation) {
    // Both refusals come before the builder is made, so bad arguments fail before the frame is
    // looked at. If both apply, the DatasetError about the prediction is the one raised.
    refuse_label_as_prediction(prediction, label);
    if (!target.is_none())
        throw nb::value_error("For a spark dataset the target should be in the same dataframe as the features");
    // The builder class is looked up by name instead of being taken from the ignored first
    // argument, so this entry creates the plain dataset whichever class it is called on.
    return built(S.SimpleSparkDatasetBuilder().attr("from_spark_dataframe")(
        nb::arg("spark_df") = features, nb::arg("target_feature") = label, nb::arg("prediction_feature") = prediction,
        nb::arg("cat_features") = cat_col, nb::arg("cont_features") = cont_col, nb::arg("id_features") = id_col,
        nb::arg("date_features") = date_col, nb::arg("splits") = splits, nb::arg("random_seed") = random_seed,
        nb::arg("convert_date_cols") = convert_date_cols, nb::arg("datetime_format") = datetime_format,
        nb::arg("dataset_name") = name),
                 register_creation);
}

nb::object datasets(nb::handle, nb::handle training_features, nb::handle training_target,
                    nb::handle validation_features, nb::handle validation_target, nb::handle testing_features,
                    nb::handle testing_target, nb::handle label, nb::handle prediction, nb::handle cat_col,
                    nb::handle cont_col, nb::handle id_col, nb::handle date_col, nb::handle convert_date_cols,
                    nb::handle datetime_format, nb::handle name, nb::handle register_creation) {
    const std::pair<nb::handle, const char *> targets[] = {
        {training_target, "training"}, {validation_target, "validation"}, {testing_target, "testing"}};
    // Stops at the first separate target, so if several are given the message names training
    // before validation before testing. Here this check runs ahead of the one on the prediction
    // column, the reverse of the order in `dataset`.
    for (auto &[frame, part] : targets)
        if (!frame.is_none())
            throw nb::value_error(
                (std::string("For a spark dataset the ") + part + " target should be in the same dataframe as the features")
                    .c_str());
    refuse_label_as_prediction(prediction, label);
    return built(S.SimpleSparkDatasetBuilder().attr("from_split_spark_dataframes")(
        nb::arg("training") = training_features, nb::arg("validation") = validation_features,
        nb::arg("testing") = testing_features, nb::arg("target_feature") = label,
        nb::arg("prediction_feature") = prediction, nb::arg("cat_features") = cat_col,
        nb::arg("cont_features") = cont_col, nb::arg("id_features") = id_col, nb::arg("date_features") = date_col,
        nb::arg("convert_date_cols") = convert_date_cols, nb::arg("datetime_format") = datetime_format,
        nb::arg("dataset_name") = name),
                 register_creation);
}

}  // namespace
}  // namespace quor::spark_builders

using namespace quor::spark_builders;
namespace nb = nanobind;

QL_MODULE("quor_lumbrel.spark.datasets.builders.simple_dataset_builder", m) {
    using namespace quor::builders;
    m.attr("DataFrame") = S.DataFrame.get();
    nb::object package = S.datasets.get();
    m.attr("SimpleSparkDataset") = package.attr("SimpleSparkDataset");
    m.attr("SimpleDataset") = S.SimpleDataset.get();
    m.attr("spark_guess_cont_cat_col") = S.utils().attr("guess_cont_cat_col");
    declare_dataset_error(m);

    ql::Class c("SimpleSparkDatasetBuilder", m);
    c.doc("A builder of `SimpleSparkDataset`: set the frames, names and feature kinds step by step (each setter "
          "returns the builder), or start from `from_spark_dataframe` or `from_split_spark_dataframes`, then "
          "call `build`.");
    SparkEngine::declare_builder(c);
    c.method("build", &build, nb::arg("self"),
             "Make the dataset the builder describes, after the random split of a whole frame.\n\n"
             "Raises\n------\nDatasetError\n    When no part is set or every part is without rows.\n",
             ql::hints({{"return", nb::str("SimpleSparkDataset")}}));
    // Static, with the frame as first argument, so that the factories can call it through `cls`
    // before a builder exists. With the defaults the frame comes back unchanged, as the conversion
    // has to be asked for.
    c.static_method("convert_date_columns", &convert_date_columns, nb::arg("df").none(), nb::arg("date_features").none(),
                    nb::arg("convert_date_cols").none() = false, nb::arg("datetime_format").none() = "",
                    "The Spark frame `df` with its columns named in `date_features` turned into timestamps (in "
                    "`datetime_format`, or Spark's own reading when empty); `df` unchanged unless `convert_date_cols`.",
                    parameter_hints(SparkBack::kFrameHint));
    factory(c, "from_spark_dataframe", nullptr, &simple_from_spark_dataframe,
            std::make_tuple(nb::arg("spark_df").none(), nb::arg("splits").none() = default_splits()), naming_args(),
            whole_tail(), std::make_tuple(kFromSparkDataframeDoc));
    factory(c, "from_split_spark_dataframes", nullptr, &simple_from_split_spark_dataframes, part_args(), naming_args(),
            split_tail(), std::make_tuple(kFromSplitSparkDataframesDoc));
    configured(c, "dataset", "SimpleSparkDatasetBuilder.dataset", kMod, nullptr, nullptr, "SimpleSparkDataset", &dataset, dataset_args(),
               std::make_tuple("Make a Spark dataset in one call from one Spark frame holding the features and the "
                               "target column `label`.\n\nThe rows are split randomly by `train_valid_test_splits`; "
                               "arguments left out come from the configuration. The dataset is announced as created "
                               "unless `register_creation` is false.\n\nReturns\n-------\nSimpleSparkDataset\n"
                               "    The dataset.\n\nRaises\n------\nValueError\n    When a separate `target` is "
                               "given.\nDatasetError\n    When `prediction` is the label.\n"));
    configured(c, "datasets", "SimpleSparkDatasetBuilder.datasets", kMod, "dataset", nullptr, "SimpleSparkDataset", &datasets, datasets_args(),
               std::make_tuple("Make a Spark dataset in one call from Spark frames already split into training, "
                               "validation and testing parts, each holding the target column `label`.\n\n"
                               "Arguments left out come from the configuration section \"dataset\". The dataset is "
                               "announced as created unless `register_creation` is false.\n\nReturns\n-------\n"
                               "SimpleSparkDataset\n    The dataset.\n\nRaises\n------\nValueError\n    When a "
                               "separate target frame is given.\nDatasetError\n    When `prediction` is the label.\n"));
    nb::object cls = c.build();
    // The class must be set on the module before the next statement, which fetches it through the
    // state's ref of the same name to use it as the type variable's bound.
    m.attr("SimpleSparkDatasetBuilder") = cls;
    m.attr("SimpleSparkDatasetBuilderType") =
        S.TypeVar()("SimpleSparkDatasetBuilderType", nb::arg("bound") = S.SimpleSparkDatasetBuilder());
}
