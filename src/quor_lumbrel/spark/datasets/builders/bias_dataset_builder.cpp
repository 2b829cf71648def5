// quor_lumbrel.spark.datasets.builders.bias_dataset_builder: the fluent
// builder of the Spark bias dataset (the plain Spark builder plus the
// protected column's name and whether it stays a feature), its factories from
// Spark frames, the configured factories and the bias parameters factory.
#include "ql/module.h"
#include "quor_lumbrel/spark/datasets/builders/spark_builder_common.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref BiasParams{"BiasParams", "quor_lumbrel.core.biasparams", "BiasParams"};
    ql::Ref BiasSparkDataset{"BiasSparkDataset", "quor_lumbrel.spark.datasets", "BiasSparkDataset"};
    ql::Ref simple_dataset_builder{"simple_dataset_builder", "quor_lumbrel.spark.datasets.builders.simple_dataset_builder"};
    // This name and the next are set on the module by the body below: the base builder before the
    // class is declared, the bias builder at the very end. The functions here follow them only
    // when called.
    ql::Ref SimpleSparkDatasetBuilder{"SimpleSparkDatasetBuilder"};
    ql::Ref BiasSparkDatasetBuilder{"BiasSparkDatasetBuilder"};
};
ql::ModuleState<State> S("quor_lumbrel.spark.datasets.builders.bias_dataset_builder");
}  // namespace

namespace quor::spark_builders {
using namespace quor::spark_ds;
namespace {
constexpr const char *kMod = "quor_lumbrel.spark.datasets.builders.bias_dataset_builder";

using quor::builders::protected_of;

constexpr const char *kBiasDatasetDoc =
    "Make a Spark bias dataset in one call from one Spark frame holding the features, the target column `label` "
    "and the protected column of `bias_params`.\n\nThe rows are split randomly by `train_valid_test_splits`; the "
    "protected column is a model feature only when `remove_protected_from_features` is false; arguments left out "
    "come from the configuration. The dataset is announced as created unless `register_creation` is false.\n\n"
    "Returns\n-------\nBiasSparkDataset\n    The dataset.\n\nRaises\n------\nDatasetError\n    When `prediction` "
    "is the label or no protected column is given.\n";
constexpr const char *kBiasDatasetsDoc =
    "Make a Spark bias dataset in one call from Spark frames already split into training, validation and testing "
    "parts, each holding the target column `label` and the protected column of `bias_params`.\n\nThe protected "
    "column is a model feature only when `remove_protected_from_features` is false; arguments left out come from "
    "the configuration section \"dataset\". The dataset is announced as created unless `register_creation` is "
    "false.\n\nReturns\n-------\nBiasSparkDataset\n    The dataset.\n\nRaises\n------\nDatasetError\n    When "
    "`prediction` is the label or no protected column is given.\n";

// Turns the builder's state into constructor keywords and calls the dataset class. The split has
// to come first, because a builder made from one whole frame has no separate parts until then.
nb::object build(nb::handle self) {
    split_and_check_parts(self);
    nb::dict kw = dataset_keywords(self);
    // The protected name is passed on unchecked. If it was never set, the constructor refuses the
    // None with ValueError, whereas the factories below stop earlier with DatasetError.
    kw["protected_name"] = self.attr("protected_name");
    kw["retain_protected_feature"] = self.attr("retain_protected_feature");
    return S.BiasSparkDataset()(**kw);
}

// Both factories call this before looking for the column in a frame. Otherwise a missing name
// would be reported as a feature called None that is not present.
void require_protected(nb::handle protected_feature) {
    if (protected_feature.is_none())
        dataset_error("No protected feature specified. You might want to use a SimpleDataset.");
}

// A copy of the caller's categorical list without (the first occurrence of)
// the protected column, unless that column stays a feature.
nb::object categorical_without_protected(nb::handle cat, nb::handle protected_feature, nb::handle retain) {
    // None stays None and does not become an empty list, so the next factory still sees that no
    // categorical list was given.
    if (cat.is_none()) return nb::none();
    nb::list copy = ql::to_list(cat);
    // Python's `remove` raises ValueError for an absent item, hence the test first. With ["sex",
    // "region"] and protected "sex" the result is ["region"]; with `retain` true both names stay.
    if (!ql::truth(retain) && contains(copy, protected_feature)) copy.attr("remove")(protected_feature);
    return copy;
}

// The last step of both frame factories: it puts the prediction and the protected settings on a
// builder that the plain Spark factory has filled.
nb::object finish(nb::handle cls, nb::object builder, nb::handle predicted, nb::handle protected_feature,
                  nb::handle retain) {
    // The plain factory is given the caller's class, so the type of what comes back is checked
    // before the protected setters, which a plain builder need not have, are called on it.
    if (!nb::isinstance(builder, S.BiasSparkDatasetBuilder())) {
        PyErr_SetString(PyExc_Exception, "Problem with the builder");
        throw nb::python_error();
    }
    // The factories pass None for the prediction to the plain factory, so this is where the
    // prediction name reaches the builder. When none is given the setter is not called.
    if (!predicted.is_none()) builder = builder.attr("add_prediction_name")(predicted);
    // Each setter must return the builder for this chain to work, and what the last one returns is
    // what the caller gets.
    return builder.attr("add_protected_name")(protected_feature).attr("set_retain_protected_feature")(retain);
}

// Checks the frame, the target and the protected column, then lets the plain Spark factory fill
// the builder and `finish` add the rest. No rows are split here; that waits for `build`.
nb::object from_spark_dataframe(nb::handle cls, nb::handle spark_df, nb::handle splits, nb::handle target_feature,
                                nb::handle predicted, nb::handle cat, nb::handle cont, nb::handle ids,
                                nb::handle dates, nb::handle dataset_name, nb::handle convert, nb::handle format,
                                nb::handle seed, nb::handle protected_feature, nb::handle retain) {
    SparkEngine::require_frame(spark_df, "spark_df");
    SparkEngine::check_labels(spark_df, "dataframe", false);
    // Read once and used for both the target and the protected column, after the frame check,
    // since a value that is not a frame has no columns to list.
    nb::list columns = column_names(spark_df);
    // The target picked here, and not the raw argument, goes to the plain factory, so both work
    // with the same column.
    nb::object target = SparkEngine::pick_target(columns, target_feature);
    require_protected(protected_feature);
    if (!contains(columns, protected_feature))
        dataset_error("Protected feature " + text(protected_feature) + " not present in dataframe.");
    nb::object categorical = categorical_without_protected(cat, protected_feature, retain);
    // The arguments go by position and are all handles, so the compiler cannot notice two that are
    // swapped. Here `dataset_name` comes before `convert` and `format`; in the split variant below
    // it comes after them.
    nb::object builder = simple_from_spark_dataframe(cls, spark_df, splits, target, nb::none(), categorical, cont, ids,
                                                     dates, dataset_name, convert, format, seed);
    return finish(cls, builder, predicted, protected_feature, retain);
}

// The counterpart for frames that are already split. A part may be None, and the protected column
// must be in each part that is given.
nb::object from_split_spark_dataframes(nb::handle cls, nb::handle training, nb::handle validation, nb::handle testing,
                                       nb::handle target_feature, nb::handle predicted, nb::handle cat,
                                       nb::handle cont, nb::handle ids, nb::handle dates, nb::handle convert,
                                       nb::handle format, nb::handle dataset_name, nb::handle protected_feature,
                                       nb::handle retain) {
    // All three parts are checked as frames before the columns of any are read, so a wrong type is
    // reported ahead of a missing column.
    for (auto [part, what] : {std::pair{training, "training"}, {validation, "validation"}, {testing, "testing"}})
        SparkEngine::require_frame(part, what, false, true);
    require_protected(protected_feature);
    const std::pair<nb::handle, const char *> parts[] = {
        {training, "training"}, {validation, "validation"}, {testing, "testing"}};
    // A part left as None is skipped, as it has no columns to look in. If training holds "sex" and
    // testing does not, the message is "Protected feature sex not present in testing dataframe."
    for (auto &[part, label] : parts)
        if (!part.is_none() && !contains(column_names(part), protected_feature))
            dataset_error("Protected feature " + text(protected_feature) + " not present in " + label + " dataframe.");
    nb::object categorical = categorical_without_protected(cat, protected_feature, retain);
    // The target goes on as the caller gave it; unlike the whole-frame factory, this one does not
    // pick it beforehand.
    nb::object builder = simple_from_split_spark_dataframes(cls, training, validation, testing, target_feature,
                                                            nb::none(), categorical, cont, ids, dates, convert, format,
                                                            dataset_name);
    return finish(cls, builder, predicted, protected_feature, retain);
}

// Builds a dataset in one call: it renames its arguments to those of `from_spark_dataframe` and
// passes the resulting builder to `built` with the creation flag. The first handle is ignored, so
// the work starts from `BiasSparkDatasetBuilder` even when a subclass is asked.
nb::object dataset(nb::handle, nb::handle features, nb::handle label, nb::handle prediction, nb::handle cat_col,
                   nb::handle cont_col, nb::handle splits, nb::handle id_col, nb::handle date_col,
                   nb::handle bias_params, nb::handle convert, nb::handle format, nb::handle remove_protected,
                   nb::handle seed, nb::handle name, nb::handle register_creation) {
    // Comes before any work on the frame, so a label that is also given as the prediction is
    // refused at once.
    refuse_label_as_prediction(prediction, label);
    // `remove_protected` is turned round into the builder's retain flag: the default true gives
    // retain false and keeps the column out of the features. The test is for truth, so an explicit
    // None counts as false and retains the column.
    return built(S.BiasSparkDatasetBuilder().attr("from_spark_dataframe")(
        nb::arg("spark_df") = features, nb::arg("target_feature") = label, nb::arg("predicted_feature") = prediction,
        nb::arg("cat_features") = cat_col, nb::arg("cont_features") = cont_col, nb::arg("splits") = splits,
        nb::arg("id_features") = id_col, nb::arg("date_features") = date_col,
        nb::arg("protected_feature") = protected_of(bias_params), nb::arg("convert_date_cols") = convert,
        nb::arg("datetime_format") = format, nb::arg("retain_protected_feature") = !ql::truth(remove_protected),
        nb::arg("random_seed") = seed, nb::arg("dataset_name") = name),
                 register_creation);
}

// Does the same for frames split beforehand, and so takes neither split sizes nor a random seed.
nb::object datasets(nb::handle, nb::handle training, nb::handle validation, nb::handle testing, nb::handle label,
                    nb::handle prediction, nb::handle cat_col, nb::handle cont_col, nb::handle bias_params,
                    nb::handle remove_protected, nb::handle id_col, nb::handle date_col, nb::handle convert,
                    nb::handle format, nb::handle name, nb::handle register_creation) {
    refuse_label_as_prediction(prediction, label);
    // A missing part travels on as None, which the split factory accepts. The retain flag is the
    // opposite of `remove_protected` here as well.
    return built(S.BiasSparkDatasetBuilder().attr("from_split_spark_dataframes")(
        nb::arg("training") = training, nb::arg("validation") = validation, nb::arg("testing") = testing,
        nb::arg("target_feature") = label, nb::arg("predicted_feature") = prediction,
        nb::arg("cat_features") = cat_col, nb::arg("cont_features") = cont_col,
        nb::arg("protected_feature") = protected_of(bias_params),
        nb::arg("retain_protected_feature") = !ql::truth(remove_protected), nb::arg("id_features") = id_col,
        nb::arg("date_features") = date_col, nb::arg("convert_date_cols") = convert,
        nb::arg("datetime_format") = format, nb::arg("dataset_name") = name),
                 register_creation);
}

}  // namespace
}  // namespace quor::spark_builders

using namespace quor::spark_builders;
namespace nb = nanobind;

QL_MODULE("quor_lumbrel.spark.datasets.builders.bias_dataset_builder", m) {
    // The plain builder's module is loaded first, because the class below derives from its
    // builder.
    nb::object simple = S.simple_dataset_builder.get();
    m.attr("SimpleSparkDatasetBuilder") = simple.attr("SimpleSparkDatasetBuilder");
    // This is the same exception class as in the plain builder's module, so code that catches it
    // under either name catches both.
    m.attr("DatasetError") = simple.attr("DatasetError");
    m.attr("BiasSparkDataset") = S.BiasSparkDataset.get();
    m.attr("BiasParams") = S.BiasParams.get();

    using namespace quor::builders;
    ql::Class c("BiasSparkDatasetBuilder", m);
    c.bases({S.SimpleSparkDatasetBuilder()});
    c.doc("A builder of `BiasSparkDataset`: a `SimpleSparkDatasetBuilder` that also holds the protected column and "
          "whether it stays a model feature.");
    SparkEngine::declare_bias(c, S.SimpleSparkDatasetBuilder(), kMod, "BiasSparkDatasetBuilder");
    c.method("build", &build, nb::arg("self"),
             "Make the bias dataset the builder describes, after the random split of a whole frame.\n\n"
             "Raises\n------\nDatasetError\n    When no part is set or every part is without rows.\n"
             "ValueError\n    When no protected column is set or a part lacks it.\n",
             ql::hints({{"return", nb::str("BiasSparkDataset")}}));
    // The argument groups follow the order of the C++ parameters: the frame and splits, the naming
    // arguments, the tail for whole frames, then the protected feature and the retain flag. A
    // change to one list has to be made in the other.
    factory(c, "from_spark_dataframe", nullptr, &from_spark_dataframe,
            std::make_tuple(nb::arg("spark_df").none(), nb::arg("splits").none() = default_splits()),
            naming_args("predicted_feature"), whole_tail(), bias_tail(), std::make_tuple(kBiasFromSparkDataframeDoc));
    factory(c, "from_split_spark_dataframes", nullptr, &from_split_spark_dataframes, part_args(),
            naming_args("predicted_feature"), split_tail(), bias_tail(),
            std::make_tuple(kBiasFromSplitSparkDataframesDoc));
    // Python names are tied to the C++ parameters by position, not by spelling:
    // `train_valid_test_splits` arrives as `splits` and `remove_protected_from_features` as
    // `remove_protected`. The leading unnamed handle has no entry in this list.
    configured(c, "dataset", "BiasSparkDatasetBuilder.dataset", kMod, nullptr, nullptr, "BiasSparkDataset", &dataset,
               std::make_tuple(nb::arg("features").none(), nb::arg("label").none() = none(),
                               nb::arg("prediction").none() = none(), nb::arg("cat_col").none() = none(),
                               nb::arg("cont_col").none() = none(),
                               nb::arg("train_valid_test_splits").none() = configured_splits(),
                               nb::arg("id_col").none() = none(), nb::arg("date_col").none() = none(),
                               nb::arg("bias_params").none() = none(), nb::arg("convert_date_cols").none() = false,
                               nb::arg("datetime_format").none() = "",
                               nb::arg("remove_protected_from_features").none() = true,
                               nb::arg("random_seed").none() = 2, nb::arg("name").none() = none(),
                               nb::arg("register_creation").none() = true),
               std::make_tuple(kBiasDatasetDoc));
    // The order differs from `dataset` above: `bias_params` and the removal flag come before the
    // id and date columns. The extra "dataset" argument names the configuration section that
    // left-out arguments are read from.
    configured(c, "datasets", "BiasSparkDatasetBuilder.datasets", kMod, "dataset", nullptr, "BiasSparkDataset", &datasets,
               std::make_tuple(nb::arg("training_features").none() = none(),
                               nb::arg("validation_features").none() = none(),
                               nb::arg("testing_features").none() = none(), nb::arg("label").none() = none(),
                               nb::arg("prediction").none() = none(), nb::arg("cat_col").none() = none(),
                               nb::arg("cont_col").none() = none(), nb::arg("bias_params").none() = none(),
                               nb::arg("remove_protected_from_features").none() = true,
                               nb::arg("id_col").none() = none(), nb::arg("date_col").none() = none(),
                               nb::arg("convert_date_cols").none() = false, nb::arg("datetime_format").none() = "",
                               nb::arg("name").none() = none(), nb::arg("register_creation").none() = true),
               std::make_tuple(kBiasDatasetsDoc));
    nb::object cls = c.build();
    // `finish`, `dataset` and `datasets` reach the class through this attribute, so they can run
    // only once it is set.
    m.attr("BiasSparkDatasetBuilder") = cls;
}
