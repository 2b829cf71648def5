// quor_lumbrel.spark.datasets.builders.bias_dataset_builder: the fluent
// builder of the Spark bias dataset (the plain Spark builder plus the
// protected column's name and whether it stays a feature), its factories from
// Spark frames, the configured factories and the bias parameters factory.
#include "ql/module.h"
#include "quor_lumbrel/spark/datasets/builders/spark_builder_common.h"

namespace quor::spark_builders {
using namespace quor::spark_ds;
namespace {
constexpr const char *kMod = "quor_lumbrel.spark.datasets.builders.bias_dataset_builder";
nb::handle g_parent, g_builder;  // kept for the life of the process

nb::object build(nb::handle self) {
    split_and_check_parts(self);
    nb::dict kw = dataset_keywords(self);
    kw["protected_name"] = self.attr("protected_name");
    kw["retain_protected_feature"] = self.attr("retain_protected_feature");
    return ql::imp("quor_lumbrel.spark.datasets").attr("BiasSparkDataset")(**kw);
}

void require_protected(nb::handle protected_feature) {
    if (protected_feature.is_none())
        dataset_error("No protected feature specified. You might want to use a SimpleDataset.");
}

// A copy of the caller's categorical list without (the first occurrence of)
// the protected column, unless that column stays a feature.
nb::object categorical_without_protected(nb::handle cat, nb::handle protected_feature, nb::handle retain) {
    if (cat.is_none()) return nb::none();
    nb::list copy = ql::to_list(cat);
    if (!ql::truth(retain) && contains(copy, protected_feature)) copy.attr("remove")(protected_feature);
    return copy;
}

nb::object finish(nb::handle cls, nb::object builder, nb::handle predicted, nb::handle protected_feature,
                  nb::handle retain) {
    if (!nb::isinstance(builder, g_builder)) {
        PyErr_SetString(PyExc_Exception, "Problem with the builder");
        throw nb::python_error();
    }
    if (!predicted.is_none()) builder = builder.attr("add_prediction_name")(predicted);
    return builder.attr("add_protected_name")(protected_feature).attr("set_retain_protected_feature")(retain);
}

nb::object from_spark_dataframe(nb::handle cls, nb::handle spark_df, nb::handle splits, nb::handle target_feature,
                                nb::handle predicted, nb::handle cat, nb::handle cont, nb::handle ids,
                                nb::handle dates, nb::handle dataset_name, nb::handle convert, nb::handle format,
                                nb::handle seed, nb::handle protected_feature, nb::handle retain) {
    nb::list columns = column_names(spark_df);
    nb::object target = ql::truth(target_feature) ? nb::borrow(target_feature) : nb::object(nb::object(columns)[nb::int_(-1)]);
    if (!contains(columns, target)) dataset_error("Target feature " + text(target) + " not present in dataframe.");
    require_protected(protected_feature);
    if (!contains(columns, protected_feature))
        dataset_error("Protected feature " + text(protected_feature) + " not present in dataframe.");
    nb::object categorical = categorical_without_protected(cat, protected_feature, retain);
    nb::object builder = simple_from_spark_dataframe(cls, spark_df, splits, target, nb::none(), categorical, cont, ids,
                                                     dates, dataset_name, convert, format, seed);
    return finish(cls, builder, predicted, protected_feature, retain);
}

nb::object from_split_spark_dataframes(nb::handle cls, nb::handle training, nb::handle validation, nb::handle testing,
                                       nb::handle target_feature, nb::handle predicted, nb::handle cat,
                                       nb::handle cont, nb::handle ids, nb::handle dates, nb::handle convert,
                                       nb::handle format, nb::handle dataset_name, nb::handle protected_feature,
                                       nb::handle retain) {
    require_protected(protected_feature);
    const std::pair<nb::handle, const char *> parts[] = {
        {training, "training"}, {validation, "validation"}, {testing, "testing"}};
    for (auto &[part, label] : parts)
        if (!part.is_none() && !contains(column_names(part), protected_feature))
            dataset_error("Protected feature " + text(protected_feature) + " not present in " + label + " dataframe.");
    nb::object categorical = categorical_without_protected(cat, protected_feature, retain);
    nb::object builder = simple_from_split_spark_dataframes(cls, training, validation, testing, target_feature,
                                                            nb::none(), categorical, cont, ids, dates, convert, format,
                                                            dataset_name);
    return finish(cls, builder, predicted, protected_feature, retain);
}

nb::object protected_of(nb::handle bias_params) {
    return bias_params.is_none() ? nb::none() : nb::object(bias_params.attr("protected"));
}

nb::object dataset(nb::handle, nb::handle features, nb::handle label, nb::handle prediction, nb::handle cat_col,
                   nb::handle cont_col, nb::handle splits, nb::handle id_col, nb::handle date_col,
                   nb::handle bias_params, nb::handle convert, nb::handle format, nb::handle remove_protected,
                   nb::handle seed, nb::handle name, nb::handle register_creation) {
    if (!prediction.is_none() && prediction.equal(label)) same_prediction_and_label();
    nb::object ds = g_builder.attr("from_spark_dataframe")(
        nb::arg("spark_df") = features, nb::arg("target_feature") = label, nb::arg("predicted_feature") = prediction,
        nb::arg("cat_features") = cat_col, nb::arg("cont_features") = cont_col, nb::arg("splits") = splits,
        nb::arg("id_features") = id_col, nb::arg("date_features") = date_col,
        nb::arg("protected_feature") = protected_of(bias_params), nb::arg("convert_date_cols") = convert,
        nb::arg("datetime_format") = format, nb::arg("retain_protected_feature") = !ql::truth(remove_protected),
        nb::arg("random_seed") = seed, nb::arg("dataset_name") = name)
                            .attr("build")();
    if (ql::truth(register_creation)) dataset_created(ds);
    return ds;
}

nb::object datasets(nb::handle, nb::handle training, nb::handle validation, nb::handle testing, nb::handle label,
                    nb::handle prediction, nb::handle cat_col, nb::handle cont_col, nb::handle bias_params,
                    nb::handle remove_protected, nb::handle id_col, nb::handle date_col, nb::handle convert,
                    nb::handle format, nb::handle name, nb::handle register_creation) {
    if (!prediction.is_none() && prediction.equal(label)) same_prediction_and_label();
    nb::object ds = g_builder.attr("from_split_spark_dataframes")(
        nb::arg("training") = training, nb::arg("validation") = validation, nb::arg("testing") = testing,
        nb::arg("target_feature") = label, nb::arg("predicted_feature") = prediction,
        nb::arg("cat_features") = cat_col, nb::arg("cont_features") = cont_col,
        nb::arg("protected_feature") = protected_of(bias_params),
        nb::arg("retain_protected_feature") = !ql::truth(remove_protected), nb::arg("id_features") = id_col,
        nb::arg("date_features") = date_col, nb::arg("convert_date_cols") = convert,
        nb::arg("datetime_format") = format, nb::arg("dataset_name") = name)
                            .attr("build")();
    if (ql::truth(register_creation)) dataset_created(ds);
    return ds;
}

nb::object bias_params(nb::handle, nb::handle given, nb::handle protected_name, nb::handle privileged,
                       nb::handle unprivileged, nb::handle positive, nb::handle negative) {
    if (!given.is_none()) return nb::borrow(given);
    return ql::imp("quor_lumbrel.core.biasparams")
        .attr("BiasParams")(nb::arg("protected") = protected_name, nb::arg("privileged") = privileged,
                            nb::arg("unprivileged") = unprivileged, nb::arg("positive_outcome_label") = positive,
                            nb::arg("negative_outcome_label") = negative);
}

}  // namespace
}  // namespace quor::spark_builders

using namespace quor::spark_builders;
namespace nb = nanobind;

QL_MODULE("quor_lumbrel.spark.datasets.builders.bias_dataset_builder", m) {
    nb::object none = nb::none();
    nb::object simple = ql::imp("quor_lumbrel.spark.datasets.builders.simple_dataset_builder");
    g_parent = keep(simple.attr("SimpleSparkDatasetBuilder"));
    m.attr("SimpleSparkDatasetBuilder") = g_parent;
    m.attr("DatasetError") = simple.attr("DatasetError");
    m.attr("BiasSparkDataset") = ql::imp("quor_lumbrel.spark.datasets").attr("BiasSparkDataset");
    m.attr("BiasParams") = ql::imp("quor_lumbrel.core.biasparams").attr("BiasParams");

    ql::Class c("BiasSparkDatasetBuilder", m);
    c.bases({g_parent});
    nb::object parent = nb::borrow(g_parent);
    c.method(
        "reset",
        [parent](nb::handle self) {
            parent.attr("reset")(self);
            self.attr("protected_name") = nb::none();
            self.attr("retain_protected_feature") = false;
            return nb::borrow(self);
        },
        nb::arg("self"));
    c.method("build", &build, nb::arg("self"));
    c.method(
        "add_protected_name",
        [](nb::handle self, nb::handle value) {
            self.attr("protected_name") = value;
            return nb::borrow(self);
        },
        nb::arg("self"), nb::arg("protected_name").none());
    c.method(
        "set_retain_protected_feature",
        [](nb::handle self, nb::handle value) {
            self.attr("retain_protected_feature") = value;
            return nb::borrow(self);
        },
        nb::arg("self"), nb::arg("retain_protected_feature").none());
    c.class_method("from_spark_dataframe", &from_spark_dataframe, nb::arg("cls"), nb::arg("spark_df").none(),
                   nb::arg("splits").none() = nb::make_tuple(0.6, 0.2, 0.2), nb::arg("target_feature").none() = none,
                   nb::arg("predicted_feature").none() = none, nb::arg("cat_features").none() = none,
                   nb::arg("cont_features").none() = none, nb::arg("id_features").none() = none,
                   nb::arg("date_features").none() = none, nb::arg("dataset_name").none() = none,
                   nb::arg("convert_date_cols").none() = false, nb::arg("datetime_format").none() = "",
                   nb::arg("random_seed").none() = 2, nb::arg("protected_feature").none() = none,
                   nb::arg("retain_protected_feature").none() = false);
    c.class_method("from_split_spark_dataframes", &from_split_spark_dataframes, nb::arg("cls"),
                   nb::arg("training").none() = none, nb::arg("validation").none() = none,
                   nb::arg("testing").none() = none, nb::arg("target_feature").none() = none,
                   nb::arg("predicted_feature").none() = none, nb::arg("cat_features").none() = none,
                   nb::arg("cont_features").none() = none, nb::arg("id_features").none() = none,
                   nb::arg("date_features").none() = none, nb::arg("convert_date_cols").none() = false,
                   nb::arg("datetime_format").none() = "", nb::arg("dataset_name").none() = none,
                   nb::arg("protected_feature").none() = none, nb::arg("retain_protected_feature").none() = false);
    nb::object config = ql::imp("quor_lumbrel.core.config");
    nb::object classmethod = ql::builtin("classmethod");
    nb::object section = config.attr("use_config_section_for_missing_args")(nb::arg("section_name") = "dataset");
    c.attr("dataset",
           classmethod(config.attr("use_config_for_missing_args")(ql::function(
               "dataset", "BiasSparkDatasetBuilder.dataset", kMod, &dataset, nb::arg("cls"),
               nb::arg("features").none(), nb::arg("label").none() = none, nb::arg("prediction").none() = none,
               nb::arg("cat_col").none() = none, nb::arg("cont_col").none() = none,
               nb::arg("train_valid_test_splits").none() = nb::make_tuple(0.8, 0.2, 0.0),
               nb::arg("id_col").none() = none, nb::arg("date_col").none() = none,
               nb::arg("bias_params").none() = none, nb::arg("convert_date_cols").none() = false,
               nb::arg("datetime_format").none() = "", nb::arg("remove_protected_from_features").none() = true,
               nb::arg("random_seed").none() = 2, nb::arg("name").none() = none,
               nb::arg("register_creation").none() = true))));
    c.attr("datasets",
           classmethod(section(ql::function(
               "datasets", "BiasSparkDatasetBuilder.datasets", kMod, &datasets, nb::arg("cls"),
               nb::arg("training_features").none() = none, nb::arg("validation_features").none() = none,
               nb::arg("testing_features").none() = none, nb::arg("label").none() = none,
               nb::arg("prediction").none() = none, nb::arg("cat_col").none() = none,
               nb::arg("cont_col").none() = none, nb::arg("bias_params").none() = none,
               nb::arg("remove_protected_from_features").none() = true, nb::arg("id_col").none() = none,
               nb::arg("date_col").none() = none, nb::arg("convert_date_cols").none() = false,
               nb::arg("datetime_format").none() = "", nb::arg("name").none() = none,
               nb::arg("register_creation").none() = true))));
    c.attr("bias_params",
           classmethod(section(ql::function(
               "bias_params", "BiasSparkDatasetBuilder.bias_params", kMod, &bias_params, nb::arg("cls"),
               nb::arg("bias_params").none() = none, nb::arg("protected").none() = none,
               nb::arg("privileged").none() = none, nb::arg("unprivileged").none() = none,
               nb::arg("positive_outcome_label").none() = none, nb::arg("negative_outcome_label").none() = none))));
    g_builder = keep(c.build());
    m.attr("BiasSparkDatasetBuilder") = g_builder;
}
