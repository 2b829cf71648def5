// quor_lumbrel.core.datasets.pandas.simple_pandas_dataset: the plain pandas
// dataset (the mixin's operations over SimpleDataset[DataFrame, Series]) with
// its per-part checksums, filtering, feature comparison and prediction cache.
#include "ql/module.h"
#include "ql/state.h"
#include "quor_lumbrel/core/datasets/pandas/dataset_family.h"

namespace {
namespace nb = nanobind;
using namespace quor::datasets;

// The prediction cache class's get_cache_query memo (bounded, keyed by
// identity); the flavour below is its one owner.
IdentityMemo query_memo(128);
// Module setup passes this flavour to cache_class and the cache_predictions method passes it on
// too, so both work with the same memo. A 129th entry makes put() evict the oldest one. Each entry
// holds a reference to its object, so the address used as key cannot be reused by another object
// while the entry exists.
const Flavour kSimple{false, &query_memo};

struct State {
    ql::Ref BasePandasDatasetMixin{"BasePandasDatasetMixin"};            // published by this module
    ql::Ref SimplePandasPredictionCache{"SimplePandasPredictionCache"};  // made and published by this module
};
ql::ModuleState<State> S("quor_lumbrel.core.datasets.pandas.simple_pandas_dataset");

// Keyword names for the mixin's __init__, matched by position with values[] in init, so a name
// inserted or moved here needs the same change there. The loop runs over the 20 values and stops
// before "is_algorithmic", which init uses itself and does not forward.
const char *const kArgs[] = {"x_train",       "y_train",       "prediction_train",   "x_valid",
                             "y_valid",       "prediction_valid", "x_test",          "y_test",
                             "prediction_test", "feature_names", "categorical_features", "continuous_features",
                             "date_features", "id_features",   "history",            "target_name",
                             "prediction_name", "name",        "target_categorical", "prediction_categorical",
                             "is_algorithmic"};

// Lets the mixin store the parts, then derives one checksum per part and one for the whole
// dataset. With `algorithmic` set no part is hashed: each entry, and the sum, counts as zero.
nb::object init(nb::handle self, nb::handle x_train, nb::handle y_train, nb::handle prediction_train,
                nb::handle x_valid, nb::handle y_valid, nb::handle prediction_valid, nb::handle x_test,
                nb::handle y_test, nb::handle prediction_test, nb::handle feature_names, nb::handle categorical,
                nb::handle continuous, nb::handle dates, nb::handle ids, nb::handle history, nb::handle target_name,
                nb::handle prediction_name, nb::handle name, nb::handle target_categorical,
                nb::handle prediction_categorical, bool algorithmic) {
    nb::dict kw;
    nb::handle values[] = {x_train,       y_train,     prediction_train, x_valid,       y_valid,
                           prediction_valid, x_test,   y_test,           prediction_test, feature_names,
                           categorical,   continuous,  dates,            ids,           history,
                           target_name,   prediction_name, name,         target_categorical,
                           prediction_categorical};
    for (size_t i = 0; i < std::size(values); ++i) kw[kArgs[i]] = values[i];
    // Has to run first: the steps below read _x_train, has_predictions and the other attributes
    // back from self, and nothing in this function sets them.
    S.BasePandasDatasetMixin().attr("__init__")(self, **kw);
    nb::object total = nb::int_(0);
    nb::dict checksum;
    // Hashes one part, files its hexadecimal text under `key` and adds the number to `total`. The
    // sum is a Python integer, so it cannot overflow while it grows. Hashes 10 and 6 are filed as
    // "a" and "6" and leave a total of 16, which prints as "10".
    auto record = [&](const char *key, nb::handle frame, nb::handle given) {
        nb::object h = algorithmic ? nb::object(nb::int_(0)) : part_hash(frame, given);
        total = total + h;
        checksum[key] = hex_text(h);
    };
    record("x_train", self.attr("_x_train"), x_train);
    record("x_valid", self.attr("_x_valid"), x_valid);
    record("x_test", self.attr("_x_test"), x_test);
    // `given` is a borrowed handle to the caller's argument, which stays alive for the duration of
    // the call.
    struct Column {
        const char *key, *field;
        nb::handle given;
    };
    std::vector<Column> columns = {{"y_train", "_y_train", y_train}, {"y_valid", "_y_valid", y_valid},
                                   {"y_test", "_y_test", y_test}};
    // Without predictions the checksum dictionary has no prediction keys at all, rather than keys
    // with a zero value.
    if (ql::truth(self.attr("has_predictions")))
        columns.insert(columns.end(), {{"prediction_train", "_prediction_train", prediction_train},
                                       {"prediction_valid", "_prediction_valid", prediction_valid},
                                       {"prediction_test", "_prediction_test", prediction_test}});
    // A target or prediction column is turned into a one-column frame before it is hashed. In the
    // algorithmic case record() ignores the frame, so that conversion is skipped.
    for (auto &[key, field, given] : columns)
        record(key, algorithmic ? nb::object(self.attr(field)) : self.attr(field).attr("to_frame")(), given);
    self.attr("_checksum") = checksum;
    // Each hash is below 2**128 but a sum of several may not be, so the total is reduced before it
    // is written out: 2**128 - 1 plus 2 gives "1".
    self.attr("_overall_checksum") = hex_text(mod_2_128(total));
    self.attr("_prediction_cache") = nb::none();
    return nb::none();
}

// Builds a new dataset and leaves this one unchanged. A part outside `seg` is handed over whole,
// so filtering TRAINING alone still carries all validation and test rows.
nb::object filter(nb::handle self, nb::handle condition, nb::handle seg) {
    nb::dict kw;
    // Per row: the DatasetSegment member, the attribute the condition is evaluated on, the feature
    // and target attributes, and the suffix of the constructor keywords ("train" gives x_train and
    // y_train).
    const char *parts[][5] = {{"TRAINING", "_all_training", "_x_train", "_y_train", "train"},
                              {"VALIDATION", "_all_validation", "_x_valid", "_y_valid", "valid"},
                              {"TESTING", "_all_testing", "_x_test", "_y_test", "test"}};
    for (auto &p : parts) {
        nb::object x = self.attr(p[2]), y = self.attr(p[3]);
        if (filters(seg, p[0])) {
            // One mask cuts both x and y, which keeps features and targets on the same rows.
            nb::object rows = part_mask(self, p[1], condition);
            x = where(x, rows);
            y = where(y, rows);
        }
        kw[(std::string("x_") + p[4]).c_str()] = x;
        kw[(std::string("y_") + p[4]).c_str()] = y;
    }
    // The constructor expects every feature name here, id and date features included.
    kw["feature_names"] = self.attr("all_feature_names");
    kw["categorical_features"] = self.attr("categorical_features");
    kw["continuous_features"] = self.attr("continuous_features");
    filtered_keywords(self, condition, kw);
    // Going through __class__ gives a subclass instance its own type back, so a subclass
    // constructor must accept these keywords. The constructor also computes fresh checksums for
    // the filtered rows.
    return self.attr("__class__")(**kw);
}

// Differing sample counts settle the answer before any column is fetched. The target is read
// through `target` instead of `feature`; only self's target_name decides this, so other's target
// is compared whatever its name there.
bool compare_feature(nb::handle self, nb::handle other, nb::handle afeature) {
    if (!self.attr("number_of_samples").equal(other.attr("number_of_samples"))) return false;
    if (!afeature.equal(self.attr("target_name")))
        return same_values(self.attr("feature")(afeature), other.attr("feature")(afeature));
    return same_values(self.attr("target"), other.attr("target"));
}

}  // namespace

QL_MODULE("quor_lumbrel.core.datasets.pandas.simple_pandas_dataset", m) {
    nb::object pd = shared.pd.get();
    nb::object base = ql::imp("quor_lumbrel.core.datasets.pandas.base_pandas_dataset");
    nb::object ad = ql::imp("quor_lumbrel.core.datasets.abstract_dataset");
    nb::object simple = ql::imp("quor_lumbrel.core.datasets.simple_dataset").attr("SimpleDataset");
    nb::object mixin = base.attr("BasePandasDatasetMixin");
    nb::object frame_types = nb::make_tuple(pd.attr("DataFrame"), pd.attr("Series"));
    m.attr("BasePandasDatasetMixin") = mixin;
    m.attr("SimpleDataset") = simple;
    m.attr("DatasetSegment") = ad.attr("DatasetSegment");
    m.attr("PredictionCache") = ad.attr("PredictionCache");

    // Published under the name that S looks up when cache_predictions needs the class.
    m.attr("SimplePandasPredictionCache") = cache_class(m, "SimplePandasPredictionCache", kSimple);

    nb::object none = nb::none();
    nb::object ALL = ad.attr("DatasetSegment").attr("ALL");
    ql::Class c("SimplePandasDataset", m);
    // The mixin comes first, so Python's method resolution prefers its members to those of
    // SimpleDataset.
    c.bases({mixin, ql::subscript(simple, frame_types)});
    c.doc("Implementation of the Simple dataset class using pandas and numpy");
    // The arguments must stay in the order of init's parameters, since they are bound by position.
    // is_algorithmic is a C++ bool and, unlike the others, does not accept None.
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
             nb::arg("is_algorithmic") = false,
             "Make a dataset over pandas frames (usually `SimpleDatasetBuilder` does).\n\n"
             "Parameters\n----------\n" QL_PANDAS_PARTS("")
             "feature_names : list of str, default=None\n    Every feature's name, id and date features included.\n"
             "categorical_features, continuous_features : list of str, default=None\n"
             "    The categorical and the continuous features.\n" QL_PANDAS_NAMES, types("__init__"));
    c.method("compare_feature", &compare_feature, nb::arg("self"), nb::arg("other_dataset").none(),
             nb::arg("afeature").none(), types("compare_feature"));
    c.method("filter", &filter, nb::arg("self"), nb::arg("condition").none(), nb::arg("dataset_segment").none() = ALL,
             types("filter"));
    // The wrapper supplies what a Python caller does not pass: this module's flavour and its cache
    // class, looked up at call time.
    c.method(
        "cache_predictions",
        [](nb::handle self, nb::handle predictions, nb::handle name, nb::handle condition) {
            return cache_predictions(kSimple, self, predictions, name, condition, S.SimplePandasPredictionCache());
        },
        nb::arg("self"), nb::arg("predictions").none(), nb::arg("prediction_name").none(), nb::arg("condition").none(),
        types("cache_predictions"));
    // Returns None on a fresh dataset, because init sets the attribute to None; the return hint is
    // overridden to say so.
    c.method("get_predictions_cache", [](nb::handle self) { return self.attr("_prediction_cache"); }, nb::arg("self"),
             types("get_predictions_cache", {{"return", "SimplePandasPredictionCache | None"}}));
    m.attr("SimplePandasDataset") = c.build();
}
