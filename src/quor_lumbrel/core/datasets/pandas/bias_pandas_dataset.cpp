// quor_lumbrel.core.datasets.pandas.bias_pandas_dataset: the pandas dataset
// with a protected attribute. The protected values of each part sit beside the
// part's rows; the whole protected column restarts its labels in each part, so
// it meets frames and masks of all rows by position, never by label.
#include "ql/module.h"
#include "ql/state.h"
#include "quor_lumbrel/core/datasets/pandas/dataset_family.h"

namespace {
namespace nb = nanobind;
using namespace quor::datasets;

// Builds a Python dataset class over three row parts (training, validation, test), with a
// protected value beside each row, and the class that caches its predictions. The constructor lets
// the mixin store features, target and predictions, then adds the protected columns, checksums and
// history; the other methods read that stored state. Methods that need the protected column over
// all rows join the parts in the order training, validation, test, and match by position because
// labels repeat. Filtering evaluates a condition on the combined frame of a chosen part and calls
// the constructor again with the surviving rows. Module initialisation publishes the imported
// names that the methods look up at call time, then builds the two classes.
constexpr const char *kMod = "quor_lumbrel.core.datasets.pandas.bias_pandas_dataset";
// The prediction cache class's get_cache_query memo (bounded, keyed by
// identity); the flavour below is its one owner.
IdentityMemo query_memo(128);
// The memo is held by pointer, so the copies of this flavour captured by the cache class's methods
// share one memo: set_cache drops an object's entries from it and cache_clear empties it.
const Flavour kBias{true, &query_memo};

// The entries given by a single name match attributes that the module initialisation sets, so a
// rename there has to be repeated here.
struct State {
    ql::Ref np{"np", "numpy"};
    ql::Ref BasePandasDatasetMixin{"BasePandasDatasetMixin"};        // published by this module
    ql::Ref BiasPandasPredictionCache{"BiasPandasPredictionCache"};  // made and published by this module
    ql::Ref BiasDataset{"BiasDataset"};                              // published by this module
    ql::Ref query_eval{"query_eval"};                                // published by this module
    ql::Ref FeatureType{"FeatureType", "quor_lumbrel.core.datasets.dataprofile", "FeatureType"};
};
ql::ModuleState<State> S(kMod);

nb::object all_rows() { return nb::slice(nb::none(), nb::none(), nb::none()); }

// The steps depend on their order: the mixin's constructor first, then the protected columns,
// which need its frames, then the checksums over the stored parts, and last the history entry,
// which contains the finished checksums.
nb::object init(nb::handle self, nb::handle x_train, nb::handle y_train, nb::handle protected_train,
                nb::handle prediction_train, nb::handle x_valid, nb::handle y_valid, nb::handle protected_valid,
                nb::handle prediction_valid, nb::handle x_test, nb::handle y_test, nb::handle protected_test,
                nb::handle prediction_test, nb::handle col, nb::handle distances_train, nb::handle indices_train,
                nb::handle distances_valid, nb::handle indices_valid, nb::handle history_in,
                nb::handle target_name, nb::handle target_categorical, nb::handle protected_name,
                nb::handle prediction_name, nb::handle prediction_categorical, nb::handle id_features,
                nb::handle date_features, nb::handle name, bool algorithmic) {
    // Checked before the lookups below, so a missing col gives a clear refusal instead of a failed
    // subscript on None.
    if (col.is_none()) refuse("col must not be None");
    nb::object history = history_in.is_none() ? nb::object(nb::list()) : nb::borrow(history_in);
    nb::object features = col["features_col"], cat = col["cat_col"], cont = col["cont_col"];
    // The mixin is told nothing about the protected attribute. It has to run before the rest,
    // because the row counts, the combined frames and the checksums below are read from attributes
    // that this function does not set itself.
    S.BasePandasDatasetMixin().attr("__init__")(
        self, nb::arg("x_train") = x_train, nb::arg("y_train") = y_train, nb::arg("prediction_train") = prediction_train,
        nb::arg("x_valid") = x_valid, nb::arg("y_valid") = y_valid, nb::arg("prediction_valid") = prediction_valid,
        nb::arg("x_test") = x_test, nb::arg("y_test") = y_test, nb::arg("prediction_test") = prediction_test,
        nb::arg("feature_names") = features, nb::arg("categorical_features") = cat,
        nb::arg("continuous_features") = cont, nb::arg("id_features") = id_features,
        nb::arg("date_features") = date_features, nb::arg("target_name") = target_name,
        nb::arg("prediction_name") = prediction_name, nb::arg("target_categorical") = target_categorical,
        nb::arg("prediction_categorical") = prediction_categorical, nb::arg("name") = name);
    nb::object pname = protected_name.is_none() ? nb::object(nb::str("protected")) : nb::borrow(protected_name);
    self.attr("_protected_name") = pname;
    // One row per part: the argument as given, the attribute to store it in, the feature frame
    // that sets the expected length, the combined frame that gains the column, and the word used
    // in the error message.
    struct Part {
        nb::handle given;
        const char *field, *x, *combined, *what;
    } parts[] = {{protected_train, "_protected_train", "_x_train", "_all_training", "training"},
                 {protected_valid, "_protected_valid", "_x_valid", "_all_validation", "validation"},
                 {protected_test, "_protected_test", "_x_test", "_all_testing", "test"}};
    for (auto &p : parts) {
        nb::object values;
        if (p.given.is_none()) {
            // An absent part still gets a Series, so joining and hashing need no special case. The
            // explicit int64 matters: an empty object column would turn integer values into
            // objects when numpy concatenates the parts.
            values = shared.pd().attr("Series")(nb::arg("name") = pname, nb::arg("dtype") = shared.np().attr("int64"));
        } else {
            // Values labelled 5 and 9 become 0 and 1. The later assignment into the combined frame
            // aligns a Series by label, so the caller's own labels must not survive.
            values = renumbered(p.given);
            // Protected values pair with rows by position: a part of another
            // length would leave rows without a value or values without a row.
            const Py_ssize_t rows = length(self.attr(p.x)), n = length(values);
            // With 100 training rows and 98 values the text reads "Expecting 100 protected values
            // in training data but you provided 98."
            if (n != rows)
                refuse("Expecting " + std::to_string(rows) + " protected values in " + p.what +
                       " data but you provided " + std::to_string(n) + ".");
        }
        self.attr(p.field) = values;
    }
    self.attr("col") = col;
    // filter evaluates its condition on these combined frames, so this column is what lets a
    // condition name the protected attribute.
    for (auto &p : parts) self.attr(p.combined)[pname] = self.attr(p.field);
    self.attr("distances_train") = distances_train;
    self.attr("indices_train") = indices_train;
    self.attr("distances_valid") = distances_valid;
    self.attr("indices_valid") = indices_valid;
    nb::dict checksum;
    // A Python integer, so adding many large hashes cannot overflow; the sum is reduced once,
    // after the last part.
    nb::object total = nb::int_(0);
    // Both forms of a part are needed: the argument as given identifies a checksum the builder may
    // have offered, and the stored field is what gets hashed when there is none.
    struct Column {
        const char *key, *field;
        nb::handle given;
    };
    for (auto [key, field, given] : {Column{"x_train", "_x_train", x_train}, Column{"x_valid", "_x_valid", x_valid},
                                     Column{"x_test", "_x_test", x_test}}) {
        // An algorithmic dataset skips the hashing: its three feature parts count 0, the remaining
        // parts get no entry, and the overall sum is therefore 0.
        nb::object h = algorithmic ? nb::object(nb::int_(0)) : part_hash(self.attr(field), given);
        total = total + h;
        checksum[key] = hex_text(h);
    }
    if (!algorithmic) {
        std::vector<Column> columns = {
            {"y_train", "_y_train", y_train}, {"protected_train", "_protected_train", protected_train},
            {"y_valid", "_y_valid", y_valid}, {"protected_valid", "_protected_valid", protected_valid},
            {"y_test", "_y_test", y_test},    {"protected_test", "_protected_test", protected_test}};
        // Prediction parts enter the checksum only when the dataset has predictions, so their keys
        // are absent otherwise.
        if (ql::truth(self.attr("has_predictions")))
            columns.insert(columns.end(), {{"prediction_train", "_prediction_train", prediction_train},
                                           {"prediction_valid", "_prediction_valid", prediction_valid},
                                           {"prediction_test", "_prediction_test", prediction_test}});
        for (auto &[key, field, given] : columns) {
            // These parts are Series while the hash function is handed frames, hence the
            // one-column frame.
            nb::object h = part_hash(self.attr(field).attr("to_frame")(), given);
            total = total + h;
            checksum[key] = hex_text(h);
        }
    }
    self.attr("_checksum") = checksum;
    // Keeps the low 128 bits of the sum: a total of 2^128 + 5 gives 5.
    self.attr("_overall_checksum") = hex_text(mod_2_128(total));
    nb::list own = ql::to_list(history);
    nb::object label = self.attr("name");
    // The entry goes after the history handed in, so a filtered dataset lists its source's entries
    // before its own. A missing name is recorded as empty text.
    own.append(nb::make_tuple(self.attr("id"), label.is_none() ? nb::object(nb::str("")) : label, checksum));
    self.attr("_history") = own;
    // None marks that no predictions are cached yet: cache_predictions creates the cache object on
    // its first call and refills that same object afterwards.
    self.attr("_prediction_cache") = nb::none();
    return nb::none();
}

// Labels are kept as they are in the parts: three training and two validation rows give 0, 1, 2,
// 0, 1. Select from the result by position, since label 0 here means two rows.
nb::object whole_protected(nb::handle self) {
    return shared.pd().attr("concat")(
        nb::make_tuple(self.attr("_protected_train"), self.attr("_protected_valid"), self.attr("_protected_test")));
}

// A plain array carries no labels, so assigning it to a frame of all rows pairs values by
// position. The Series from whole_protected would be aligned by its repeated labels instead. The
// order of the parts must stay that of the mixin's frames.
nb::object protected_array(nb::handle self) {
    return S.np().attr("concatenate")(nb::make_tuple(self.attr("_protected_train").attr("to_numpy")(),
                                                      self.attr("_protected_valid").attr("to_numpy")(),
                                                      self.attr("_protected_test").attr("to_numpy")()));
}

// The protected column is added before the dtype conversion so that it is converted along with the
// others; a column already under that name is overwritten.
nb::object to_dataframe(nb::handle self) {
    nb::object frame = S.BasePandasDatasetMixin().attr("to_dataframe")(self);
    frame[self.attr("_protected_name")] = protected_array(self);
    return nullable_dtypes(frame);
}

// Extends the mixin's profile in place with a record for the protected attribute. A record with a
// condition does not count as already present, because it does not stand for all rows.
nb::object generate_data_profile(nb::handle self, nb::handle group_by) {
    nb::object profile = S.BasePandasDatasetMixin().attr("generate_data_profile")(self, nb::arg("group_by") = group_by);
    nb::object pname = self.attr("_protected_name");
    // A protected attribute kept among the features (or serving as the target)
    // is already profiled over all rows; a second record would be refused.
    for (nb::handle record : profile.attr("feature_profiles"))
        if (record.attr("feature").equal(pname) && record.attr("condition").is_none()) return profile;
    // The values go in as a plain list, which leaves the repeated labels behind, and they are
    // profiled as categorical whatever their dtype. group_by is not passed on, so this record
    // covers the whole column.
    nb::object record = S.BasePandasDatasetMixin().attr("get_feature_profile")(
        self, nb::arg("afeature") = pname, nb::arg("feature_vals") = whole_protected(self).attr("tolist")(),
        nb::arg("atype") = S.FeatureType().attr("Categorical"));
    profile.attr("add_feature_profile")(record);
    return profile;
}

// Names other than the protected one go to the mixin. For the protected name, the segment picks
// the column and the mask, if there is one, then picks rows from it.
nb::object get_segment_data(nb::handle self, nb::handle name, nb::handle seg, nb::handle mask) {
    if (!name.equal(self.attr("_protected_name")))
        return S.BasePandasDatasetMixin().attr("get_segment_data")(self, nb::arg("name") = name, nb::arg("dataset_segment") = seg,
                                                nb::arg("mask") = mask);
    nb::object rows;
    // rows stays invalid when the mask is empty, and that is the later test for returning the
    // column unfiltered.
    if (!empty_text(mask)) rows = self.attr("get_eval")(seg, mask);
    nb::object values;
    // Anything but the three part segments counts as whole, so ALL and None both select the joined
    // column.
    const bool whole = !(seg.equal(segment("TRAINING")) || seg.equal(segment("VALIDATION")) ||
                         seg.equal(segment("TESTING")));
    if (seg.equal(segment("TRAINING"))) values = self.attr("_protected_train");
    else if (seg.equal(segment("VALIDATION"))) values = self.attr("_protected_valid");
    else if (seg.equal(segment("TESTING"))) values = self.attr("_protected_test");
    else values = whole_protected(self);
    if (!rows.is_valid()) return values;
    // The joined column repeats labels, so a labelled mask cannot be matched to it. With three
    // training and two validation rows, a mask true at position 3 takes the first validation
    // value, although its label is 0. A single part has unique labels and can use the mask
    // directly.
    if (whole) return rows_at(values, true_positions(rows));
    return where(values, rows);
}

// Lists the rows where the feature expected to be lower is the greater one. Either name may be a
// feature, the protected attribute or the target; other names are refused before any frame is
// built.
nb::object check_column_ordering_violations(nb::handle self, nb::handle gt, nb::handle lt, nb::handle ids_in) {
    nb::object names = self.attr("all_feature_names"), target = self.attr("target_name");
    nb::object pname = self.attr("_protected_name");
    for (nb::handle f : {gt, lt})
        if (!contains(names, f) && !f.equal(pname) && !f.equal(target))
            refuse("Feature or target " + text(f) + " does not exist.");
    // The copy keeps the target and protected columns added below out of the dataset's own feature
    // frame.
    nb::object joined = self.attr("all_features").attr("copy")();
    joined[target] = self.attr("target");
    joined[pname] = protected_array(self);
    // None means the dataset's own id features. An empty list skips the check and is passed to
    // record_ids as it is.
    nb::object ids = ids_in.is_none() ? nb::object(self.attr("id_feature_names")) : nb::borrow(ids_in);
    if (length(ids)) check_ids(self, ids);
    // The arguments are in reverse of the parameter order: a violation is lt above gt.
    nb::object condition = greater_condition(lt, gt);
    std::vector<Py_ssize_t> kept = true_positions(joined.attr("eval")(condition));
    // Copied so that the id column is added to an independent frame and not to a selection from
    // joined. The ids are computed from joined with the same positions, so they line up row for
    // row.
    nb::object out = rows_at(joined, kept).attr("copy")();
    out[nb::str("order_violation_id")] = record_ids(joined, ids, kept, false, "-");
    // Going through dictionary keys removes duplicates and keeps order: if both features are
    // "age", the columns are "age" and "order_violation_id". Repeating a name would select that
    // column twice.
    nb::object columns = ql::to_list(nb::dict().attr("fromkeys")(nb::make_tuple(lt, gt, "order_violation_id")));
    return out[columns].attr("iterrows")();
}

// Reads the validation part alone. The mask is evaluated on the validation features, so it can
// name only columns of that frame, and the result is renumbered: rows 2 and 5 come back labelled 0
// and 1.
nb::object protected_metric_params(nb::handle self, nb::handle mask) {
    nb::object values = self.attr("_protected_valid");
    if (empty_text(mask)) return renumbered(values);
    return renumbered(rows_at(values, true_positions(S.query_eval()(self.attr("_x_valid"), mask))));
}

// Compares row by row in stored order, so equal values in another order count as different. The
// sample counts are compared first, which settles datasets of different size without reading a
// column.
bool compare_feature(nb::handle self, nb::handle other, nb::handle afeature) {
    if (!self.attr("number_of_samples").equal(other.attr("number_of_samples"))) return false;
    // Tested before the target and the features, so a name used for both a feature and the
    // protected attribute is compared as protected. A dataset without a protected attribute cannot
    // match and gives false.
    if (afeature.equal(self.attr("_protected_name"))) {
        if (!nb::isinstance(other, S.BiasDataset())) return false;
        return same_values(protected_array(self), other.attr("protected").attr("to_numpy")());
    }
    if (!afeature.equal(self.attr("target_name")))
        return same_values(self.attr("feature")(afeature), other.attr("feature")(afeature));
    return same_values(self.attr("target"), other.attr("target"));
}

// Builds a new dataset of the same class from the rows that meet the condition. Predictions,
// distances and indices are not handed on, so the result has none. A subclass must accept the
// constructor keywords gathered here.
nb::object filter(nb::handle self, nb::handle condition, nb::handle seg) {
    nb::dict kw;
    // Columns: segment name, combined frame the condition is evaluated on, the stored features,
    // target and protected values, and the suffix of the constructor keywords.
    const char *parts[][6] = {{"TRAINING", "_all_training", "_x_train", "_y_train", "_protected_train", "train"},
                              {"VALIDATION", "_all_validation", "_x_valid", "_y_valid", "_protected_valid", "valid"},
                              {"TESTING", "_all_testing", "_x_test", "_y_test", "_protected_test", "test"}};
    for (auto &p : parts) {
        // A part outside the chosen segment stays None and reaches the constructor as an absent
        // part: filtering VALIDATION leaves training and test without rows.
        nb::object x = nb::none(), y = nb::none(), prot = nb::none();
        if (filters(seg, p[0])) {
            // One mask serves all three pieces of the part, which keeps features, target and
            // protected values the same length, as the constructor requires.
            nb::object rows = part_mask(self, p[1], condition);
            x = where(self.attr(p[2]), rows);
            y = where(self.attr(p[3]), rows);
            prot = where(self.attr(p[4]), rows);
        }
        kw[(std::string("x_") + p[5]).c_str()] = x;
        kw[(std::string("y_") + p[5]).c_str()] = y;
        kw[(std::string("protected_") + p[5]).c_str()] = prot;
    }
    // The constructor refuses a missing col, so it is rebuilt here from the source's feature
    // lists.
    nb::dict col;
    col["features_col"] = ql::to_list(self.attr("all_feature_names"));
    col["cat_col"] = ql::to_list(self.attr("categorical_features"));
    col["cont_col"] = ql::to_list(self.attr("continuous_features"));
    kw["col"] = col;
    kw["protected_name"] = self.attr("_protected_name");
    // Among other things this joins the name and the condition: "loans" filtered by "age > 30"
    // becomes "loans|age > 30".
    filtered_keywords(self, condition, kw);
    return self.attr("__class__")(**kw);
}

}  // namespace

// The published names must be set before the methods run, since S finds them on this module at
// call time.
QL_MODULE("quor_lumbrel.core.datasets.pandas.bias_pandas_dataset", m) {
    nb::object pd = shared.pd.get();
    nb::object base = ql::imp("quor_lumbrel.core.datasets.pandas.base_pandas_dataset");
    nb::object ad = ql::imp("quor_lumbrel.core.datasets.abstract_dataset");
    nb::object bias = ql::imp("quor_lumbrel.core.datasets.bias_dataset").attr("BiasDataset");
    nb::object mixin = base.attr("BasePandasDatasetMixin");
    nb::object frame_types = nb::make_tuple(pd.attr("DataFrame"), pd.attr("Series"));
    m.attr("BasePandasDatasetMixin") = mixin;
    m.attr("BiasDataset") = bias;
    m.attr("DatasetSegment") = ad.attr("DatasetSegment");
    m.attr("PredictionCache") = ad.attr("PredictionCache");
    m.attr("query_eval") = base.attr("query_eval");

    m.attr("BiasPandasPredictionCache") = cache_class(m, "BiasPandasPredictionCache", kBias);

    nb::object none = nb::none();
    nb::object ALL = ad.attr("DatasetSegment").attr("ALL");
    nb::object lru = ql::imp("functools").attr("lru_cache")(nb::arg("maxsize") = 128);
    ql::Class c("BiasPandasDataset", m);
    // The mixin comes first, so its methods win over those of BiasDataset where both define one.
    c.bases({mixin, ql::subscript(bias, frame_types)});
    c.doc("A dataset over pandas frames with a protected attribute beside its rows, usually made by "
          "`BiasDatasetBuilder`.\n\n"
          "Parameters\n----------\n"
          QL_PANDAS_PARTS("protected_train, protected_valid, protected_test : pandas.Series, default=None\n"
                          "    The protected values of the same rows, one per row.\n")
          "col : dict\n    The feature names: \"features_col\" every feature's, \"cat_col\" and \"cont_col\" "
          "the categorical and the continuous ones.\n"
          "distances_train, indices_train, distances_valid, indices_valid : object, default=None\n"
          "    Kept as attributes of the same names.\n"
          "protected_name : str, default=None\n    The protected attribute's name; None: \"protected\".\n"
          QL_PANDAS_NAMES "\n"
          "Raises\n------\nValueError\n    When `col` is None or a part has not one protected value per row.");
    // The arguments are bound to init by position, so this list must keep the order of its
    // parameters. col has a None default like its neighbours, but init refuses that value.
    c.method("__init__", &init, nb::arg("self"), nb::arg("x_train").none() = none, nb::arg("y_train").none() = none,
             nb::arg("protected_train").none() = none, nb::arg("prediction_train").none() = none,
             nb::arg("x_valid").none() = none, nb::arg("y_valid").none() = none,
             nb::arg("protected_valid").none() = none, nb::arg("prediction_valid").none() = none,
             nb::arg("x_test").none() = none, nb::arg("y_test").none() = none,
             nb::arg("protected_test").none() = none, nb::arg("prediction_test").none() = none,
             nb::arg("col").none() = none, nb::arg("distances_train").none() = none,
             nb::arg("indices_train").none() = none, nb::arg("distances_valid").none() = none,
             nb::arg("indices_valid").none() = none, nb::arg("history").none() = none,
             nb::arg("target_name").none() = none, nb::arg("target_categorical").none() = true,
             nb::arg("protected_name").none() = none, nb::arg("prediction_name").none() = none,
             nb::arg("prediction_categorical").none() = true, nb::arg("id_features").none() = none,
             nb::arg("date_features").none() = none, nb::arg("name").none() = none,
             nb::arg("is_algorithmic") = false, types("__init__"));
    c.property("protected_name", [](nb::handle self) { return self.attr("_protected_name"); },
               ql::docstring{}, types("protected_name"));
    c.property("protected_training", [](nb::handle self) { return self.attr("_protected_train"); },
               ql::docstring{}, types("protected_training"));
    c.property("protected_validation", [](nb::handle self) { return self.attr("_protected_valid"); },
               ql::docstring{}, types("protected_validation"));
    c.property("protected_testing", [](nb::handle self) { return self.attr("_protected_test"); },
               ql::docstring{}, types("protected_testing"));
    // Joined anew on each access, so keep the result when it is needed repeatedly.
    c.property("protected", &whole_protected, ql::docstring{}, types("protected"));
    c.method("get_dataset_history", [](nb::handle self) { return self.attr("history"); }, nb::arg("self"),
             types("get_dataset_history"));
    c.method("get_dataset_checksum", [](nb::handle self) { return self.attr("_checksum"); }, nb::arg("self"),
             types("get_dataset_checksum"));
    c.method("to_dataframe", &to_dataframe, nb::arg("self"),
             "The whole dataset as one frame: every feature, the target, the predictions and the protected values "
             "over all rows, in the best pandas dtypes for their values.", types("to_dataframe"));
    c.method("generate_data_profile", &generate_data_profile, nb::arg("self"), nb::arg("group_by").none() = none,
             types("generate_data_profile"));
    // Set as an attribute because lru_cache returns a wrapper object. Arguments form the cache
    // key, so they must be hashable, and a repeated call returns the same object: a caller that
    // changes it changes what later callers get.
    c.attr("get_segment_data",
           lru(ql::function("get_segment_data", "BiasPandasDataset.get_segment_data", kMod, &get_segment_data,
                            nb::arg("self"), nb::arg("name").none(), nb::arg("dataset_segment").none() = ALL,
                            nb::arg("mask").none() = "", types("get_segment_data"))));
    c.method("compare_feature", &compare_feature, nb::arg("self"), nb::arg("other_dataset").none(),
             nb::arg("afeature").none(), types("compare_feature"));
    c.method("check_column_ordering_violations", &check_column_ordering_violations, nb::arg("self"),
             nb::arg("gt_feature").none(), nb::arg("lt_feature").none(), nb::arg("ids").none() = none,
             types("check_column_ordering_violations"));
    c.method("get_protected_metric_calculation_params", &protected_metric_params, nb::arg("self"),
             nb::arg("mask").none() = "", types("get_protected_metric_calculation_params"));
    c.method("filter", &filter, nb::arg("self"), nb::arg("condition").none(), nb::arg("dataset_segment").none() = ALL,
             types("filter"));
    // The cache class is looked up when the method is called, and the bias flavour makes the
    // shared code pass the protected name along with the target and prediction names.
    c.method(
        "cache_predictions",
        [](nb::handle self, nb::handle predictions, nb::handle name, nb::handle condition) {
            return cache_predictions(kBias, self, predictions, name, condition, S.BiasPandasPredictionCache());
        },
        nb::arg("self"), nb::arg("predictions").none(), nb::arg("prediction_name").none(),
        nb::arg("condition").none() = "", types("cache_predictions"));
    // Gives None until cache_predictions has been called on this dataset.
    c.method("get_predictions_cache", [](nb::handle self) { return self.attr("_prediction_cache"); }, nb::arg("self"),
             types("get_predictions_cache", {{"return", "BiasPandasPredictionCache | None"}}));
    m.attr("BiasPandasDataset") = c.build();
}
