// quor_lumbrel.core.datasets.builders.bias_dataset_builder: the fluent builder
// of the pandas dataset with a protected attribute, its factories from frames
// and arrays (a named protected column, or a generated random 0/1 one), and
// the one-call creation that takes omitted arguments from the configuration.
#include "ql/module.h"
#include "quor_lumbrel/core/datasets/builders/builder_common.h"

namespace {
namespace nb = nanobind;
using namespace quor::pandas_ds;
using namespace quor::builders;

constexpr const char *kMod = "quor_lumbrel.core.datasets.builders.bias_dataset_builder";
nb::object g_simple_builder, g_bias_builder;

const char *const kPerPart[] = {"protected_training_data", "protected_validation_data", "protected_testing_data"};

nb::object empty_int_series() { return pandas().attr("Series")(nb::arg("dtype") = numpy().attr("int64")); }

nb::object reset(nb::handle self) {
    g_simple_builder.attr("reset")(self);
    self.attr("protected_data") = empty_int_series();
    self.attr("protected_name") = nb::none();
    self.attr("retain_protected_feature") = false;
    // The per-part protected values go too: a builder reused after reset must
    // not carry a previous dataset's protected column into its next build.
    for (const char *f : kPerPart) self.attr(f) = nb::none();
    return nb::borrow(self);
}

nb::object col_mapping(nb::handle self) {
    nb::dict col;
    col["features_col"] = self.attr("feature_names");
    col["cat_col"] = self.attr("categorical_features");
    col["cont_col"] = self.attr("continuous_features");
    return col;
}

nb::object build(nb::handle self) {
    nb::object positions[3];
    const bool split = whole_data_positions(self, positions);
    nb::object features = self.attr("feature_data");
    nb::dict kw;
    const char *suffix[] = {"train", "valid", "test"};
    if (split) {
        // Whole columns pair with feature rows by position: one of another
        // length would be cut at the wrong rows or run short.
        const Py_ssize_t rows = length(features);
        for (auto [field, what] : {std::pair{"target_data", "target values"}, {"protected_data", "protected values"}})
            check_whole_length(self.attr(field), rows, what);
        nb::object target = self.attr("target_data"), protected_ = self.attr("protected_data");
        split_whole_columns(kw, positions, {{"prediction", self.attr("prediction_data")}, {"x", features},
                                            {"y", target}, {"protected", protected_}});
    } else {
        const char *x[] = {"training_data", "validation_data", "test_data"};
        const char *y[] = {"training_target", "validation_target", "test_target"};
        const char *p[] = {"training_prediction", "validation_prediction", "test_prediction"};
        const char *what[] = {"training", "validation", "testing"};
        for (int i = 0; i < 3; ++i) {
            nb::object prot = ql::builtin("getattr")(self, kPerPart[i], nb::none());
            if (prot.is_none()) {
                PyErr_SetString(PyExc_AttributeError,
                                (std::string("No protected ") + what[i] + " data was added to the builder.").c_str());
                throw nb::python_error();
            }
            std::string s = suffix[i];
            kw[("x_" + s).c_str()] = self.attr(x[i]);
            kw[("y_" + s).c_str()] = self.attr(y[i]);
            kw[("protected_" + s).c_str()] = prot;
            kw[("prediction_" + s).c_str()] = self.attr(p[i]);
        }
    }
    kw["col"] = col_mapping(self);
    for (const char *f : {"id_features", "date_features", "target_name", "protected_name", "prediction_name", "name",
                          "target_categorical"})
        kw[f] = self.attr(f);
    return ql::imp("quor_lumbrel.core.datasets.pandas.bias_pandas_dataset").attr("BiasPandasDataset")(**kw);
}

nb::object store(nb::handle self, const char *field, nb::handle value) {
    self.attr(field) = value;
    return nb::borrow(self);
}

// ---- factories -------------------------------------------------------------------------------

nb::object generated_name(nb::handle rs) {
    long long number = ql::to_long(rs.attr("randint")(1, 1000));
    char buf[32];
    std::snprintf(buf, sizeof buf, "protected_feature%04lld", number);
    return nb::str(buf);
}

nb::object without(nb::handle names, nb::handle name) {
    if (names.is_none() || !contains(names, name)) return nb::borrow(names);
    names.attr("remove")(name);
    return nb::borrow(names);
}

nb::object from_dataframe(nb::handle cls, nb::handle x, nb::handle splits, nb::handle target_feature,
                          nb::handle prediction_feature, nb::handle cat_features, nb::handle cont_features,
                          nb::handle id_features, nb::handle date_features, nb::handle dataset_name,
                          nb::handle convert_date_cols, nb::handle datetime_format, nb::handle random_seed,
                          nb::handle retain, nb::handle protected_feature) {
    require_frame(x, "x");
    check_shape(x, "dataframe");
    nb::object rs = numpy().attr("random").attr("RandomState")(random_seed);
    nb::object frame = x.attr("copy")();
    nb::object cats = cat_features.is_none() ? nb::none() : nb::object(ql::to_list(cat_features));
    nb::object pname = nb::borrow(protected_feature);
    if (pname.is_none()) {
        pname = generated_name(rs);
        frame[pname] = rs.attr("choice")(ql::to_list(nb::make_tuple(0, 1)), length(frame));
    } else if (!contains(frame.attr("columns"), pname)) {
        dataset_error("Protected feature " + text(pname) + " not present in dataframe.");
    }
    nb::object values = frame[pname];
    nb::object features = frame;
    if (!(!retain.is_none() && ql::truth(retain))) {
        cats = without(cats, pname);
        nb::list kept;
        for (nb::handle label : frame.attr("columns"))
            if (!label.equal(pname)) kept.append(label);
        features = frame[kept];
    }
    nb::object b = simple_from_dataframe(cls, features, splits, target_feature, prediction_feature, cats, cont_features,
                                         id_features, date_features, dataset_name, convert_date_cols, datetime_format,
                                         random_seed);
    return b.attr("add_protected_data")(values).attr("add_protected_name")(pname);
}

nb::object from_split_dataframes(nb::handle cls, nb::handle training, nb::handle validation, nb::handle testing,
                                 nb::handle target_feature, nb::handle prediction_feature, nb::handle cat_features,
                                 nb::handle cont_features, nb::handle id_features, nb::handle date_features,
                                 nb::handle convert_date_cols, nb::handle datetime_format, nb::handle dataset_name,
                                 nb::handle random_seed, nb::handle protected_feature, nb::handle retain) {
    for (auto [part, what] : {std::pair{training, "training"}, {validation, "validation"}, {testing, "testing"}})
        require_frame(part, what, false, true);
    nb::object cats = cat_features.is_none() ? nb::none() : nb::object(ql::to_list(cat_features));
    nb::object rs = numpy().attr("random").attr("RandomState")(random_seed);
    // The parts are copied before anything is added or dropped: the caller's
    // frames are never changed.
    nb::object parts[] = {training.is_none() ? nb::none() : training.attr("copy")(),
                          validation.is_none() ? nb::none() : validation.attr("copy")(),
                          testing.is_none() ? nb::none() : testing.attr("copy")()};
    const char *what[] = {"training", "validation", "testing"};
    nb::object pname = nb::borrow(protected_feature);
    if (pname.is_none()) {
        pname = generated_name(rs);
        for (auto &p : parts)
            if (!p.is_none()) p[pname] = rs.attr("choice")(ql::to_list(nb::make_tuple(0, 1)), length(p));
    } else {
        for (int i = 0; i < 3; ++i)
            if (!parts[i].is_none() && !contains(parts[i].attr("columns"), pname))
                dataset_error("Protected feature " + text(pname) + " not present in " + what[i] + " dataframe.");
    }
    nb::object handed[3];
    const bool keep = !retain.is_none() && ql::truth(retain);
    for (int i = 0; i < 3; ++i)
        handed[i] = (keep || parts[i].is_none()) ? parts[i] : parts[i].attr("drop")(nb::arg("columns") = pname);
    if (!keep) cats = without(cats, pname);
    nb::object b = simple_from_split_dataframes(cls, handed[0], handed[1], handed[2], target_feature,
                                                prediction_feature, cats, cont_features, id_features, date_features,
                                                convert_date_cols, datetime_format, dataset_name);
    nb::object to_numeric = pandas().attr("to_numeric");
    const char *setters[] = {"add_protected_training_data", "add_protected_validation_data",
                             "add_protected_testing_data"};
    nb::object values[3];
    for (int i = 0; i < 3; ++i) {
        values[i] = parts[i].is_none() ? empty_int_series() : nb::object(parts[i][pname]);
        try {
            values[i] = to_numeric(values[i]);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_ValueError)) throw;
        }
    }
    for (int i = 0; i < 3; ++i) b = b.attr(setters[i])(values[i]);
    return b.attr("add_protected_name")(pname);
}

// ---- configured creation ----------------------------------------------------------------------

nb::object protected_of(nb::handle bias_params) {
    return bias_params.is_none() ? nb::none() : nb::object(bias_params.attr("protected"));
}

nb::object side_by_side(nb::handle features, nb::handle target) {
    return pandas().attr("concat")(nb::make_tuple(renumbered(features), renumbered(target)), nb::arg("axis") = 1);
}

nb::object dataset(nb::handle, nb::handle features, nb::handle target, nb::handle label, nb::handle prediction,
                   nb::handle cat_col, nb::handle cont_col, nb::handle splits, nb::handle bias_params,
                   nb::handle remove_protected, nb::handle id_col, nb::handle date_col, nb::handle convert_date_cols,
                   nb::handle datetime_format, nb::handle random_seed, nb::handle name, nb::handle) {
    require_frame(features, "features");
    require_frame(target, "target", true, true);
    refuse_mixed(features, "of your dataframe");
    if (!target.is_none()) refuse_mixed(target, "");
    nb::object frame = target.is_none() ? nb::borrow(features) : side_by_side(features, target);
    nb::object retain = nb::bool_(remove_protected.is_none() || !ql::truth(remove_protected));
    return from_dataframe(g_bias_builder, frame, splits, label, prediction, cat_col, cont_col, id_col, date_col, name,
                          convert_date_cols, datetime_format, random_seed, retain, protected_of(bias_params))
        .attr("build")();
}

nb::object datasets(nb::handle, nb::handle training_features, nb::handle training_target,
                    nb::handle validation_features, nb::handle validation_target, nb::handle testing_features,
                    nb::handle testing_target, nb::handle label, nb::handle prediction, nb::handle cat_col,
                    nb::handle cont_col, nb::handle bias_params, nb::handle remove_protected, nb::handle id_col,
                    nb::handle date_col, nb::handle convert_date_cols, nb::handle datetime_format, nb::handle name,
                    nb::handle) {
    nb::object pname = protected_of(bias_params);
    nb::object retain = nb::bool_(remove_protected.is_none() || !ql::truth(remove_protected));
    nb::object frames[3];
    part_frames(training_features, training_target, validation_features, validation_target, testing_features,
                testing_target, frames);
    return from_split_dataframes(g_bias_builder, frames[0], frames[1], frames[2], label, prediction, cat_col, cont_col,
                                 id_col, date_col, convert_date_cols, datetime_format, name, nb::int_(2), pname, retain)
        .attr("build")();
}

nb::object bias_params(nb::handle, nb::handle given, nb::handle protected_, nb::handle privileged,
                       nb::handle unprivileged, nb::handle positive, nb::handle negative) {
    if (!given.is_none()) return nb::borrow(given);
    return ql::imp("quor_lumbrel.core.biasparams")
        .attr("BiasParams")(nb::arg("protected") = protected_, nb::arg("privileged") = privileged,
                            nb::arg("unprivileged") = unprivileged, nb::arg("positive_outcome_label") = positive,
                            nb::arg("negative_outcome_label") = negative);
}

}  // namespace

QL_MODULE("quor_lumbrel.core.datasets.builders.bias_dataset_builder", m) {
    nb::object simple_mod = ql::imp("quor_lumbrel.core.datasets.builders.simple_dataset_builder");
    nb::object config = ql::imp("quor_lumbrel.core.config");
    g_simple_builder = simple_mod.attr("SimpleDatasetBuilder");
    m.attr("SimpleDatasetBuilder") = g_simple_builder;
    m.attr("DatasetError") = simple_mod.attr("DatasetError");
    m.attr("BiasParams") = ql::imp("quor_lumbrel.core.biasparams").attr("BiasParams");
    nb::object none = nb::none();
    nb::object splits6 = nb::make_tuple(0.6, 0.2, 0.2);
    ql::Class c("BiasDatasetBuilder", m);
    c.bases({g_simple_builder});
    c.method("reset", &reset, nb::arg("self"));
    c.method("build", &build, nb::arg("self"));
    c.method("add_protected_data", [](nb::handle s, nb::handle v) { return store(s, "protected_data", v); },
             nb::arg("self"), nb::arg("protected_data").none());
    c.method(
        "add_protected_training_data", [](nb::handle s, nb::handle v) { return store(s, "protected_training_data", v); },
        nb::arg("self"), nb::arg("protected_training_data").none());
    c.method(
        "add_protected_validation_data",
        [](nb::handle s, nb::handle v) { return store(s, "protected_validation_data", v.attr("copy")()); },
        nb::arg("self"), nb::arg("protected_validation_data").none());
    c.method(
        "add_protected_testing_data",
        [](nb::handle s, nb::handle v) { return store(s, "protected_testing_data", v.attr("copy")()); },
        nb::arg("self"), nb::arg("protected_testing_data").none());
    c.method("add_protected_name", [](nb::handle s, nb::handle v) { return store(s, "protected_name", v); },
             nb::arg("self"), nb::arg("protected_name").none());
    c.method(
        "set_retain_protected_feature",
        [](nb::handle s, nb::handle v) { return store(s, "retain_protected_feature", v); }, nb::arg("self"),
        nb::arg("retain_protected_feature").none());
    c.class_method("from_dataframe", &from_dataframe, nb::arg("cls"), nb::arg("x").none(),
                   nb::arg("train_valid_test_splits").none() = splits6, nb::arg("target_feature").none() = none,
                   nb::arg("prediction_feature").none() = none, nb::arg("cat_features").none() = none,
                   nb::arg("cont_features").none() = none, nb::arg("id_features").none() = none,
                   nb::arg("date_features").none() = none, nb::arg("dataset_name").none() = none,
                   nb::arg("convert_date_cols").none() = false, nb::arg("datetime_format").none() = "",
                   nb::arg("random_seed").none() = 2, nb::arg("retain_protected_feature").none() = false,
                   nb::arg("protected_feature").none() = none);
    c.class_method("from_split_dataframes", &from_split_dataframes, nb::arg("cls"), nb::arg("training").none() = none,
                   nb::arg("validation").none() = none, nb::arg("testing").none() = none,
                   nb::arg("target_feature").none() = none, nb::arg("prediction_feature").none() = none,
                   nb::arg("cat_features").none() = none, nb::arg("cont_features").none() = none,
                   nb::arg("id_features").none() = none, nb::arg("date_features").none() = none,
                   nb::arg("convert_date_cols").none() = false, nb::arg("datetime_format").none() = "",
                   nb::arg("dataset_name").none() = none, nb::arg("random_seed").none() = 2,
                   nb::arg("protected_feature").none() = none, nb::arg("retain_protected_feature").none() = false);
    c.class_method(
        "from_nparray",
        [](nb::handle cls, nb::handle x, nb::handle names, nb::handle target, nb::handle prediction, nb::handle cat,
           nb::handle cont, nb::handle ids, nb::handle dates, nb::handle convert, nb::handle fmt, nb::handle dname,
           nb::handle splits, nb::handle seed, nb::handle pf, nb::handle retain) {
            check_width(names, x, "provided array.");
            return cls.attr("from_dataframe")(
                nb::arg("x") = array_frame(x, names), nb::arg("train_valid_test_splits") = splits,
                nb::arg("target_feature") = target, nb::arg("prediction_feature") = prediction,
                nb::arg("cat_features") = cat, nb::arg("cont_features") = cont, nb::arg("id_features") = ids,
                nb::arg("date_features") = dates, nb::arg("dataset_name") = dname, nb::arg("protected_feature") = pf,
                nb::arg("retain_protected_feature") = retain, nb::arg("convert_date_cols") = convert,
                nb::arg("datetime_format") = fmt, nb::arg("random_seed") = seed);
        },
        nb::arg("cls"), nb::arg("x").none(), nb::arg("feature_names").none(), nb::arg("target_feature").none() = none,
        nb::arg("prediction_feature").none() = none, nb::arg("cat_features").none() = none,
        nb::arg("cont_features").none() = none, nb::arg("id_features").none() = none,
        nb::arg("date_features").none() = none, nb::arg("convert_date_cols").none() = false,
        nb::arg("datetime_format").none() = "", nb::arg("dataset_name").none() = none,
        nb::arg("train_valid_test_splits").none() = splits6, nb::arg("random_seed").none() = 2,
        nb::arg("protected_feature").none() = none, nb::arg("retain_protected_feature").none() = false);
    c.class_method(
        "from_split_nparrays",
        [](nb::handle cls, nb::handle tr, nb::handle va, nb::handle te, nb::handle names, nb::handle target,
           nb::handle prediction, nb::handle cat, nb::handle cont, nb::handle ids, nb::handle dates,
           nb::handle convert, nb::handle fmt, nb::handle dname, nb::handle pf) {
            check_width(names, tr, "training array.");
            check_width(names, va, "validation array.");
            check_width(names, te, "testing array.");
            return cls.attr("from_split_dataframes")(
                array_frame(tr, names), array_frame(va, names), array_frame(te, names),
                nb::arg("target_feature") = target, nb::arg("prediction_feature") = prediction,
                nb::arg("protected_feature") = pf, nb::arg("cat_features") = cat, nb::arg("cont_features") = cont,
                nb::arg("id_features") = ids, nb::arg("date_features") = dates, nb::arg("convert_date_cols") = convert,
                nb::arg("datetime_format") = fmt, nb::arg("dataset_name") = dname);
        },
        nb::arg("cls"), nb::arg("training").none(), nb::arg("validation").none(), nb::arg("testing").none(),
        nb::arg("feature_names").none(), nb::arg("target_feature").none() = none,
        nb::arg("prediction_feature").none() = none, nb::arg("cat_features").none() = none,
        nb::arg("cont_features").none() = none, nb::arg("id_features").none() = none,
        nb::arg("date_features").none() = none, nb::arg("convert_date_cols").none() = false,
        nb::arg("datetime_format").none() = "", nb::arg("dataset_name").none() = none,
        nb::arg("protected_feature").none() = none);

    nb::object classmethod = ql::builtin("classmethod");
    nb::object by_name = config.attr("use_config_for_missing_args");
    nb::object by_section = config.attr("use_config_section_for_missing_args")("dataset");
    c.attr("dataset",
           classmethod(by_name(ql::function(
               "dataset", "BiasDatasetBuilder.dataset", kMod, &dataset, nb::arg("cls"), nb::arg("features").none(),
               nb::arg("target").none() = none, nb::arg("label").none() = none, nb::arg("prediction").none() = none,
               nb::arg("cat_col").none() = none, nb::arg("cont_col").none() = none,
               nb::arg("train_valid_test_splits").none() = nb::make_tuple(0.8, 0.2, 0.0),
               nb::arg("bias_params").none() = none, nb::arg("remove_protected_from_features").none() = true,
               nb::arg("id_col").none() = none, nb::arg("date_col").none() = none,
               nb::arg("convert_date_cols").none() = false, nb::arg("datetime_format").none() = "",
               nb::arg("random_seed").none() = 2, nb::arg("name").none() = none,
               nb::arg("register_creation").none() = true))));
    c.attr("datasets",
           classmethod(by_section(ql::function(
               "datasets", "BiasDatasetBuilder.datasets", kMod, &datasets, nb::arg("cls"),
               nb::arg("training_features").none() = none, nb::arg("training_target").none() = none,
               nb::arg("validation_features").none() = none, nb::arg("validation_target").none() = none,
               nb::arg("testing_features").none() = none, nb::arg("testing_target").none() = none,
               nb::arg("label").none() = none, nb::arg("prediction").none() = none, nb::arg("cat_col").none() = none,
               nb::arg("cont_col").none() = none, nb::arg("bias_params").none() = none,
               nb::arg("remove_protected_from_features").none() = true, nb::arg("id_col").none() = none,
               nb::arg("date_col").none() = none, nb::arg("convert_date_cols").none() = false,
               nb::arg("datetime_format").none() = "", nb::arg("name").none() = none,
               nb::arg("register_creation").none() = true))));
    c.attr("bias_params",
           classmethod(by_section(ql::function(
               "bias_params", "BiasDatasetBuilder.bias_params", kMod, &bias_params, nb::arg("cls"),
               nb::arg("bias_params").none() = none, nb::arg("protected").none() = none,
               nb::arg("privileged").none() = none, nb::arg("unprivileged").none() = none,
               nb::arg("positive_outcome_label").none() = none, nb::arg("negative_outcome_label").none() = none))));
    g_bias_builder = c.build();
    m.attr("BiasDatasetBuilder") = g_bias_builder;
}
