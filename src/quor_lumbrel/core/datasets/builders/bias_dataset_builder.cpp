// quor_lumbrel.core.datasets.builders.bias_dataset_builder: the fluent builder
// of the pandas dataset with a protected attribute, its factories from frames
// and arrays (a named protected column, or a generated random 0/1 one), and
// the one-call creation that takes omitted arguments from the configuration.
#include "ql/module.h"
#include "ql/state.h"
#include "quor_lumbrel/core/datasets/builders/builder_common.h"

namespace {
namespace nb = nanobind;
using namespace quor::datasets;
using namespace quor::builders;
using quor::builders::protected_of;

// Collects data, column names and protected values on a Python builder object and turns them into
// a `BiasPandasDataset`. The factories separate the protected column from the features, let the
// simple builder's factories do the common work, and then add the protected values and name
// through the builder's own setters. `build` reads those attributes back, either splitting whole
// data or passing on the separate parts, and calls the dataset class with keywords. `dataset` and
// `datasets` run a factory and `build` in one go. Array input is first made into frames and then
// takes the same path.
constexpr const char *kMod = "quor_lumbrel.core.datasets.builders.bias_dataset_builder";
// The Python classes that the functions below need. Calling a member gives the class itself, which
// is why `build` has two pairs of parentheses in a row: the first gets the class and the second
// makes the dataset.
struct State {
    ql::Ref BiasDatasetBuilder{"BiasDatasetBuilder"};  // made and published by this module
    ql::Ref BiasPandasDataset{"BiasPandasDataset", "quor_lumbrel.core.datasets.pandas.bias_pandas_dataset",
                              "BiasPandasDataset"};
};
ql::ModuleState<State> S(kMod);

// The order training, validation, testing matches the arrays that `build` walks with the same
// index, so an entry must not be moved on its own.
const char *const kPerPart[] = {"protected_training_data", "protected_validation_data", "protected_testing_data"};

// Stands for "no protected values" in `reset_bias` and for an absent part in
// `from_split_dataframes`. The dtype is spelled out because an empty series has no values to infer
// it from.
nb::object empty_int_series() { return shared.pd().attr("Series")(nb::arg("dtype") = shared.np().attr("int64")); }

}  // namespace

// Puts the whole-data values back to an empty series and the per-part values to None, the state
// that `build` treats as not added. It is a member of `PandasBack`, so its definition has to stand
// outside the unnamed namespace, which is closed above and opened again below.
void quor::builders::PandasBack::reset_bias(nb::handle self) {
    self.attr("protected_data") = empty_int_series();
    // The per-part protected values go too: a builder reused after reset must
    // not carry a previous dataset's protected column into its next build.
    for (const char *f : kPerPart) self.attr(f) = nb::none();
}

namespace {

// Gathers the builder's column lists under the keys that the dataset receives in its `col`
// argument. The lists are handed over by reference, not copied.
nb::object col_mapping(nb::handle self) {
    nb::dict col;
    col["features_col"] = self.attr("feature_names");
    col["cat_col"] = self.attr("categorical_features");
    col["cont_col"] = self.attr("continuous_features");
    return col;
}

// Fills one keyword dict by one of two routes and calls the dataset class with it.
// `whole_data_positions` decides: when it returns true, the rows of the whole data are split by
// the positions it filled in; otherwise the parts set one by one are used, and each of the three
// must have protected values.
nb::object build(nb::handle self) {
    nb::object positions[3];
    const bool split = whole_data_positions(self, positions);
    nb::dict kw;
    const char *suffix[] = {"train", "valid", "test"};
    // Declared outside the branch so that the object returned by `split_whole_data` lives until
    // the dataset has been made. Inside the branch it would be destroyed before the constructor
    // call.
    std::unique_ptr<StackedOffer> offer;
    note_missing_labels(self, split);
    if (split) {
        offer = split_whole_data(self, kw, positions, true);
    } else {
        const char *x[] = {"training_data", "validation_data", "test_data"};
        const char *y[] = {"training_target", "validation_target", "test_target"};
        const char *p[] = {"training_prediction", "validation_prediction", "test_prediction"};
        const char *what[] = {"training", "validation", "testing"};
        for (int i = 0; i < 3; ++i) {
            // The default makes a missing attribute and one set to None the same case. With
            // training and validation values but no testing values, the loop stops at i = 2 with
            // "No protected testing data was added to the builder." An empty series passes, which
            // is how an absent part from `from_split_dataframes` gets through.
            nb::object prot = ql::builtin("getattr")(self, kPerPart[i], nb::none());
            if (prot.is_none()) {
                PyErr_SetString(PyExc_AttributeError,
                                (std::string("No protected ") + what[i] + " data was added to the builder.").c_str());
                throw nb::python_error();
            }
            // The keyword suffix differs from the attribute names. For i = 1 the suffix "valid"
            // gives `x_valid`, `y_valid`, `protected_valid` and `prediction_valid`, read from
            // `validation_data`, `validation_target`, `protected_validation_data` and
            // `validation_prediction`.
            std::string s = suffix[i];
            kw[("x_" + s).c_str()] = self.attr(x[i]);
            kw[("y_" + s).c_str()] = self.attr(y[i]);
            kw[("protected_" + s).c_str()] = prot;
            kw[("prediction_" + s).c_str()] = self.attr(p[i]);
        }
    }
    kw["col"] = col_mapping(self);
    // For these fields the builder attribute and the dataset's keyword share one name, so renaming
    // either side means taking the field out of this list.
    for (const char *f : {"id_features", "date_features", "target_name", "protected_name", "prediction_name", "name",
                          "target_categorical"})
        kw[f] = self.attr(f);
    return S.BiasPandasDataset()(**kw);
}

// Sets one attribute and returns the same builder, not a copy, which is what lets the setters be
// chained.
nb::object store(nb::handle self, const char *field, nb::handle value) {
    self.attr(field) = value;
    return nb::borrow(self);
}

// ---- factories -------------------------------------------------------------------------------

nb::object generated_name(nb::handle rs) {
    // `randint` leaves out its upper bound, so the number lies in 1 to 999.
    long long number = ql::to_long(rs.attr("randint")(1, 1000));
    char buf[32];
    // The number is padded to four digits: 7 gives "protected_feature0007". That is 21 characters
    // and the terminator, which fits the 32-byte buffer.
    std::snprintf(buf, sizeof buf, "protected_feature%04lld", number);
    return nb::str(buf);
}

// Returns the list without `name`. None, or a list that does not hold the name, comes back as it
// is; otherwise the list is changed in place and the same object is returned. For example, ["a",
// "b"] without "b" becomes ["a"]. Python's `remove` takes out the first match only.
nb::object without(nb::handle names, nb::handle name) {
    if (names.is_none() || !contains(names, name)) return nb::borrow(names);
    names.attr("remove")(name);
    return nb::borrow(names);
}

// Makes a builder from one frame: finds or generates the protected column, takes it out of the
// features unless it is retained, and leaves the rest to `simple_from_dataframe`. The parameters
// are alike in type, so the compiler cannot catch a swapped pair; note that `retain` comes before
// `protected_feature` here and after it in `from_split_dataframes`.
nb::object from_dataframe(nb::handle cls, nb::handle x, nb::handle splits, nb::handle target_feature,
                          nb::handle prediction_feature, nb::handle cat_features, nb::handle cont_features,
                          nb::handle id_features, nb::handle date_features, nb::handle dataset_name,
                          nb::handle convert_date_cols, nb::handle datetime_format, nb::handle random_seed,
                          nb::handle retain, nb::handle protected_feature) {
    require_frame(x, "x");
    check_shape(x, "dataframe");
    // One generator serves both the name and the values below, and the name is drawn first. A
    // fixed seed and row count therefore give the same generated column each time, and changing
    // the order of the draws would change it.
    nb::object rs = shared.np().attr("random").attr("RandomState")(random_seed);
    // A generated protected column is added to a frame of the builder's own:
    // a shallow copy, which leaves the caller's frame as it is without a copy
    // of its values (the simple builder's conversion works on one too).
    nb::object frame = x.attr("copy")(nb::arg("deep") = false);
    // A tuple is accepted too, but `without` needs a list to call `remove` on. None stays None and
    // is passed on as such.
    nb::object cats = cat_features.is_none() ? nb::none() : nb::object(ql::to_list(cat_features));
    nb::object pname = nb::borrow(protected_feature);
    if (pname.is_none()) {
        pname = generated_name(rs);
        frame[pname] = rs.attr("choice")(ql::to_list(nb::make_tuple(0, 1)), length(frame));
    } else if (!contains(frame.attr("columns"), pname)) {
        dataset_error("Protected feature " + text(pname) + " not present in dataframe.");
    }
    // Read from the full frame, before the column is left out of the features below.
    nb::object values = frame[pname];
    nb::object features = frame;
    // A None for `retain` counts as false, so the protected column is then left out. It has to
    // leave the categorical list as well, or that list would name a column the features no longer
    // have.
    if (!(!retain.is_none() && ql::truth(retain))) {
        cats = without(cats, pname);
        nb::list kept;
        // Rebuilds the list of labels by Python equality, which keeps the remaining columns in
        // their order.
        for (nb::handle label : frame.attr("columns"))
            if (!label.equal(pname)) kept.append(label);
        features = frame[kept];
    }
    // The result is the builder itself, not a dataset: the protected values and their name are
    // still to be added, and the caller decides when to call `build`.
    nb::object b = simple_from_dataframe(cls, features, splits, target_feature, prediction_feature, cats, cont_features,
                                         id_features, date_features, dataset_name, convert_date_cols, datetime_format,
                                         random_seed);
    return b.attr("add_protected_data")(values).attr("add_protected_name")(pname);
}

// The counterpart of `from_dataframe` for data that is already split. A part may be None: it gets
// no generated column and no column check, and is handed on as None with an empty series for its
// protected values. The seed only serves the generated column, since there is nothing to split
// here.
nb::object from_split_dataframes(nb::handle cls, nb::handle training, nb::handle validation, nb::handle testing,
                                 nb::handle target_feature, nb::handle prediction_feature, nb::handle cat_features,
                                 nb::handle cont_features, nb::handle id_features, nb::handle date_features,
                                 nb::handle convert_date_cols, nb::handle datetime_format, nb::handle dataset_name,
                                 nb::handle random_seed, nb::handle protected_feature, nb::handle retain) {
    for (auto [part, what] : {std::pair{training, "training"}, {validation, "validation"}, {testing, "testing"}})
        require_frame(part, what, false, true);
    nb::object cats = cat_features.is_none() ? nb::none() : nb::object(ql::to_list(cat_features));
    nb::object rs = shared.np().attr("random").attr("RandomState")(random_seed);
    // The parts are copied before anything is added or dropped: the caller's
    // frames are never changed.
    nb::object parts[] = {training.is_none() ? nb::none() : training.attr("copy")(),
                          validation.is_none() ? nb::none() : validation.attr("copy")(),
                          testing.is_none() ? nb::none() : testing.attr("copy")()};
    const char *what[] = {"training", "validation", "testing"};
    nb::object pname = nb::borrow(protected_feature);
    if (pname.is_none()) {
        pname = generated_name(rs);
        // The parts draw from one generator in turn, so the validation values depend on how many
        // rows the training part has. Starting a new generator per part would repeat the same
        // leading values in each of them.
        for (auto &p : parts)
            if (!p.is_none()) p[pname] = rs.attr("choice")(ql::to_list(nb::make_tuple(0, 1)), length(p));
    } else {
        // A named column has to be in each part that is present, and the message says which part
        // lacks it.
        for (int i = 0; i < 3; ++i)
            if (!parts[i].is_none() && !contains(parts[i].attr("columns"), pname))
                dataset_error("Protected feature " + text(pname) + " not present in " + what[i] + " dataframe.");
    }
    nb::object handed[3];
    const bool keep = !retain.is_none() && ql::truth(retain);
    // `drop` returns a new frame, so `parts[i]` keeps the protected column, which is read from it
    // further down. Dropping in place would lose the values.
    for (int i = 0; i < 3; ++i)
        handed[i] = (keep || parts[i].is_none()) ? parts[i] : parts[i].attr("drop")(nb::arg("columns") = pname);
    if (!keep) cats = without(cats, pname);
    nb::object b = simple_from_split_dataframes(cls, handed[0], handed[1], handed[2], target_feature,
                                                prediction_feature, cats, cont_features, id_features, date_features,
                                                convert_date_cols, datetime_format, dataset_name);
    nb::object to_numeric = shared.pd().attr("to_numeric");
    const char *setters[] = {"add_protected_training_data", "add_protected_validation_data",
                             "add_protected_testing_data"};
    nb::object values[3];
    for (int i = 0; i < 3; ++i) {
        // An absent part gets the empty series, not None, because `build` refuses None as missing
        // protected values.
        values[i] = parts[i].is_none() ? empty_int_series() : nb::object(parts[i][pname]);
        // Text such as "0" and "1" becomes numbers. A column like "a", "b" makes `to_numeric`
        // raise a ValueError; the assignment then never happens and the values stay as they were.
        // Other Python errors are passed on.
        try {
            values[i] = to_numeric(values[i]);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_ValueError)) throw;
        }
    }
    // Goes through the Python setters, so an override in a subclass takes effect and the copying
    // rules of the setter table below apply.
    for (int i = 0; i < 3; ++i) b = b.attr(setters[i])(values[i]);
    return b.attr("add_protected_name")(pname);
}

// ---- configured creation ----------------------------------------------------------------------

nb::object side_by_side(nb::handle features, nb::handle target) {
    // `concat` along axis 1 matches rows by index label, not by position, so both sides are
    // renumbered first. Features labelled 0 to 2 beside a target labelled 5 to 7 would otherwise
    // give six half-empty rows and not three full ones.
    return shared.pd().attr("concat")(nb::make_tuple(renumbered(features), renumbered(target)), nb::arg("axis") = 1);
}

// Checks the frames, joins the target to the features when there is one, and runs `from_dataframe`
// and `build`. The first and the last parameter have no name and are not used; the builder class
// comes from the module state, not from the class the call was made on.
nb::object dataset(nb::handle, nb::handle features, nb::handle target, nb::handle label, nb::handle prediction,
                   nb::handle cat_col, nb::handle cont_col, nb::handle splits, nb::handle bias_params,
                   nb::handle remove_protected, nb::handle id_col, nb::handle date_col, nb::handle convert_date_cols,
                   nb::handle datetime_format, nb::handle random_seed, nb::handle name, nb::handle) {
    require_frame(features, "features");
    require_frame(target, "target", true, true);
    refuse_mixed(features, "of your dataframe");
    if (!target.is_none()) refuse_mixed(target, "");
    // Without a target frame the features are used as they are, and the target column is expected
    // among them.
    nb::object frame = target.is_none() ? nb::borrow(features) : side_by_side(features, target);
    // Turns "remove" into its opposite, "retain". The declared default True gives false, so the
    // column is left out; False, and also an explicit None, give true and keep it.
    nb::object retain = nb::bool_(remove_protected.is_none() || !ql::truth(remove_protected));
    // Arguments go by position into a differently ordered list: `name` is passed right after
    // `date_col`, ahead of the date conversion arguments, and `retain` before the protected
    // column.
    return from_dataframe(S.BiasDatasetBuilder(), frame, splits, label, prediction, cat_col, cont_col, id_col, date_col, name,
                          convert_date_cols, datetime_format, random_seed, retain, protected_of(bias_params))
        .attr("build")();
}

// Joins the features and target of each part through `part_frames`, then runs
// `from_split_dataframes` and `build`. As in `dataset`, the unnamed first and last parameters are
// not used.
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
    // There is no seed parameter, so the seed is fixed at 2: repeated calls with parts of the same
    // lengths generate the same protected column. Here the name follows the date format, and
    // `retain` comes last.
    return from_split_dataframes(S.BiasDatasetBuilder(), frames[0], frames[1], frames[2], label, prediction, cat_col, cont_col,
                                 id_col, date_col, convert_date_cols, datetime_format, name, nb::int_(2), pname, retain)
        .attr("build")();
}

}  // namespace

QL_MODULE("quor_lumbrel.core.datasets.builders.bias_dataset_builder", m) {
    using namespace quor::builders;
    // Imported before the class is made, as the simple builder is its base. `DatasetError` is
    // published from the same module, so both builder modules share one exception class.
    nb::object simple_mod = ql::imp("quor_lumbrel.core.datasets.builders.simple_dataset_builder");
    nb::object simple_builder = simple_mod.attr("SimpleDatasetBuilder");
    m.attr("SimpleDatasetBuilder") = simple_builder;
    m.attr("DatasetError") = simple_mod.attr("DatasetError");
    m.attr("BiasParams") = ql::imp("quor_lumbrel.core.biasparams").attr("BiasParams");
    ql::Class c("BiasDatasetBuilder", m);
    c.bases({simple_builder});
    c.doc("A builder for the BiasDataset class: the `SimpleDatasetBuilder` steps, and the protected attribute's "
          "name and values. It is made and used as a `SimpleDatasetBuilder` is.");
    PandasEngine::declare_bias(c, simple_builder, kMod, "BiasDatasetBuilder");
    c.method("build", &build, nb::arg("self"), kBuildDoc, ql::hints({{"return", nb::str("quor_lumbrel.core.datasets.pandas.bias_pandas_dataset.BiasPandasDataset")}}));
    // The protected values: whole, or per part (the validation and testing
    // parts copied, as the caller may go on changing its own series).
    struct Protected {
        // One row per setter. `field` is both the builder attribute that is written and the name
        // of the Python argument.
        const char *method, *field;
        bool copy;
        const char *doc;
    };
    // Has to be static: the setters made below keep references to these rows and are called long
    // after this function has returned.
    static constexpr Protected protected_setters[] = {
        {"add_protected_data", "protected_data", false,
         "Set the protected values of all rows, split with the features of `add_feature_data`."},
        {"add_protected_training_data", "protected_training_data", false,
         "Set the protected values of the training rows."},
        {"add_protected_validation_data", "protected_validation_data", true,
         "Set the protected values of the validation rows (a copy of them)."},
        {"add_protected_testing_data", "protected_testing_data", true,
         "Set the protected values of the testing rows (a copy of them)."}};
    // `p` refers to an element of the static table, so capturing it by reference reaches the row
    // itself and not a loop variable that goes away. Rows without `copy` store the caller's
    // object, so later changes to it show in the builder.
    for (const Protected &p : protected_setters)
        c.method(
            p.method,
            [&p](nb::handle s, nb::handle v) { return store(s, p.field, p.copy ? v.attr("copy")() : nb::borrow(v)); },
            nb::arg("self"), nb::arg(p.field).none(), (std::string(p.doc) + kReturnsBuilder).c_str(),
            returns_builder(), parameter_hints(PandasBack::kFrameHint));
    // The argument tuples are laid end to end and must follow the parameter order of the C++
    // function: the frame and the splits, the naming arguments, the common tail, then the two
    // protected arguments.
    factory(c, "from_dataframe", "pandas.DataFrame", &from_dataframe,
            std::make_tuple(nb::arg("x").none(), nb::arg("train_valid_test_splits").none() = default_splits()),
            naming_args(), whole_tail(),
            std::make_tuple(nb::arg("retain_protected_feature").none() = false,
                            nb::arg("protected_feature").none() = none()), std::make_tuple(kBiasFromDataframeDoc));
    factory(c, "from_split_dataframes", "pandas.DataFrame", &from_split_dataframes, part_args(), naming_args(), split_tail(),
            std::make_tuple(nb::arg("random_seed").none() = 2), bias_tail(),
            std::make_tuple(kBiasFromSplitDataframesDoc, part_hints("pandas.DataFrame | None")));
    // Checks that the names fit the array, makes a frame of it and calls `from_dataframe` on
    // `cls`, so a subclass's own version is used. The rest goes by keyword because the order of
    // the arguments differs: here the splits and the seed come after the dataset name.
    factory(c, "from_nparray", "pandas.DataFrame",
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
        std::make_tuple(nb::arg("x").none(), nb::arg("feature_names").none()), naming_args(), split_tail(),
        std::make_tuple(nb::arg("train_valid_test_splits").none() = default_splits(),
                        nb::arg("random_seed").none() = 2),
        bias_tail(), std::make_tuple(kBiasFromNparrayDoc));
    // The three arrays share one list of feature names, and the width of each is checked before
    // the first frame is made. Neither a seed nor the retain flag is offered, so the defaults of
    // `from_split_dataframes` apply, among them the seed 2 for a generated column.
    factory(c, "from_split_nparrays", "pandas.DataFrame",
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
        std::make_tuple(nb::arg("training").none(), nb::arg("validation").none(), nb::arg("testing").none(),
                        nb::arg("feature_names").none()),
        naming_args(), split_tail(), std::make_tuple(nb::arg("protected_feature").none() = none()), std::make_tuple(kBiasFromSplitNparraysDoc, part_hints("numpy.ndarray")));
    // The default shares come from `configured_splits`, while the factories above use
    // `default_splits`. The tuple has to follow the parameters of `dataset` after its unnamed
    // first one; `register_creation` fills the unnamed last one.
    configured(c, "dataset", "BiasDatasetBuilder.dataset", kMod, nullptr, "pandas.DataFrame", "quor_lumbrel.core.datasets.pandas.bias_pandas_dataset.BiasPandasDataset", &dataset,  std::make_tuple(nb::arg("features").none(),
               nb::arg("target").none() = none(), nb::arg("label").none() = none(),
               nb::arg("prediction").none() = none(), nb::arg("cat_col").none() = none(),
               nb::arg("cont_col").none() = none(), nb::arg("train_valid_test_splits").none() = configured_splits(),
               nb::arg("bias_params").none() = none(), nb::arg("remove_protected_from_features").none() = true,
               nb::arg("id_col").none() = none(), nb::arg("date_col").none() = none(),
               nb::arg("convert_date_cols").none() = false, nb::arg("datetime_format").none() = "",
               nb::arg("random_seed").none() = 2, nb::arg("name").none() = none(),
               nb::arg("register_creation").none() = true,
               "Make a dataset with a protected attribute in one call from a frame of features (and a target "
               "frame beside it).\n\n"
               "The rows are split into training, validation and testing parts by `train_valid_test_splits`; "
               "arguments left out are taken from the configuration.\n\n"
               "Parameters\n----------\nfeatures : pandas.DataFrame\n    The features (and the target, when "
               "`target` is None).\n"
               "target : pandas.DataFrame or pandas.Series, default=None\n    The target, beside the features.\n"
               "label, prediction : str, default=None\n    The target and the prediction columns.\n"
               "cat_col, cont_col, id_col, date_col : list of str, default=None\n"
               "    The categorical, continuous, id and date columns.\n"
               "train_valid_test_splits : tuple of float, default=(0.8, 0.2, 0.0)\n"
               "    The shares of the rows in the training, validation and testing parts.\n"
               "bias_params : BiasParams, default=None\n    Names the protected column; None: a random 0/1 one is "
               "added.\n"
               "remove_protected_from_features : bool, default=True\n"
               "    Leave the protected column out of the features.\n"
               "convert_date_cols : bool, default=False\n    Convert the date columns to datetimes.\n"
               "datetime_format : str, default=\"\"\n    The format of the dates; empty: inferred.\n"
               "random_seed : int, default=2\n    The seed of the random split.\n"
               "name : str, default=None\n    The dataset's name.\n"
               "register_creation : bool, default=True\n    Accepted and not used.\n\n"
               "Returns\n-------\nBiasDataset\n    The dataset."));
    // Takes neither split shares nor a seed, as the parts arrive already divided. The features and
    // target of a part are neighbours in the tuple, in the same order as in `datasets`.
    configured(c, "datasets", "BiasDatasetBuilder.datasets", kMod, "dataset", "pandas.DataFrame", "quor_lumbrel.core.datasets.pandas.bias_pandas_dataset.BiasPandasDataset", &datasets, std::make_tuple(nb::arg("training_features").none() = none(), nb::arg("training_target").none() = none(),
               nb::arg("validation_features").none() = none(), nb::arg("validation_target").none() = none(),
               nb::arg("testing_features").none() = none(), nb::arg("testing_target").none() = none(),
               nb::arg("label").none() = none(), nb::arg("prediction").none() = none(),
               nb::arg("cat_col").none() = none(), nb::arg("cont_col").none() = none(),
               nb::arg("bias_params").none() = none(), nb::arg("remove_protected_from_features").none() = true,
               nb::arg("id_col").none() = none(), nb::arg("date_col").none() = none(),
               nb::arg("convert_date_cols").none() = false, nb::arg("datetime_format").none() = "",
               nb::arg("name").none() = none(), nb::arg("register_creation").none() = true,
               "Make a dataset with a protected attribute in one call from frames already split into training, "
               "validation and testing parts (features and targets); arguments left out are taken from the "
               "configuration section \"dataset\".\n\n"
               "Parameters\n----------\n"
               "training_features, validation_features, testing_features : pandas.DataFrame, default=None\n"
               "    The features of the parts (and their targets, when the part's target is None).\n"
               "training_target, validation_target, testing_target : pandas.DataFrame or pandas.Series, "
               "default=None\n    The targets of the parts, beside their features.\n"
               "label, prediction : str, default=None\n    The target and the prediction columns.\n"
               "cat_col, cont_col : list of str, default=None\n    The categorical and the continuous columns.\n"
               "bias_params : BiasParams, default=None\n"
               "    Names the protected column; None: a random 0/1 one is added.\n"
               "remove_protected_from_features : bool, default=True\n"
               "    Leave the protected column out of the features.\n"
               "id_col, date_col : list of str, default=None\n    The id and the date columns.\n"
               "convert_date_cols : bool, default=False\n    Convert the date columns to datetimes.\n"
               "datetime_format : str, default=\"\"\n    The format of the dates; empty: inferred.\n"
               "name : str, default=None\n    The dataset's name.\n"
               "register_creation : bool, default=True\n    Accepted and not used.\n\n"
               "Returns\n-------\nBiasDataset\n    The dataset."));
    // Comes after the last method and factory has been added, and publishes the class under the
    // name that `State` lists as made by this module.
    m.attr("BiasDatasetBuilder") = c.build();
}
