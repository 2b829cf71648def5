// What the simple and the bias Spark datasets share: per-part checksums, the
// keyword arguments of a filtered dataset, column comparison, prediction
// caching and the prediction cache classes. The bias flavour adds the
// protected column and memoises its cache's filtered frames.
#pragma once
#include "quor_lumbrel/spark/datasets/spark_common.h"
#include "ql/state.h"

namespace quor {
// What the code of this header calls outside itself, resolved once on first
// use. The package owns it: a test replaces one by setting the attribute of
// the same name on quor_lumbrel.spark.datasets.
struct SparkDatasetFamilyState {
    ql::Ref abstract_dataset{"abstract_dataset", "quor_lumbrel.core.datasets.abstract_dataset"};
    ql::Ref BaseSparkDatasetMixin{"BaseSparkDatasetMixin", "quor_lumbrel.spark.datasets.base_spark_dataset", "BaseSparkDatasetMixin"};
    ql::Ref BiasDataset{"BiasDataset", "quor_lumbrel.core.datasets", "BiasDataset"};
    ql::Ref DataFrame{"DataFrame", "pyspark.sql", "DataFrame"};
    ql::Ref PredictionCache{"PredictionCache", "quor_lumbrel.core.datasets.abstract_dataset", "PredictionCache"};
    ql::Ref utils{"utils", "quor_lumbrel.spark.datasets.utils"};
};
inline ql::ModuleState<SparkDatasetFamilyState> spark_dataset_family_state("quor_lumbrel.spark.datasets");
}  // namespace quor

namespace quor::spark_ds {

struct Flavour {
    bool bias;
    IdentityMemo *memo;  // get_data memo of the bias cache; null for the simple one
};

inline nb::object spark_frame() { return quor::spark_dataset_family_state.DataFrame.get(); }

// ---- construction ----------------------------------------------------------------------------

// Runs the mixin's constructor with the thirteen arguments both datasets pass
// on, by keyword, in the mixin's order.
inline void mixin_init(nb::handle mixin, nb::handle self, std::initializer_list<nb::handle> values) {
    static const char *const names[] = {"training_data",      "validation_data", "testing_data", "feature_names",
                                        "categorical_features", "continuous_features", "date_features", "id_features",
                                        "history",            "target_name",     "prediction_name", "name",
                                        "target_categorical"};
    nb::dict kw;
    size_t i = 0;
    for (nb::handle v : values) kw[names[i++]] = v;
    mixin.attr("__init__")(self, **kw);
}

// ---- checksums -------------------------------------------------------------------------------

// Each part's hash as 16 hex digits, and their sum modulo 2**64 overall; a
// dataset derived by `filter` hashes nothing and carries zeros.
inline void fill_checksums(nb::handle self, bool algorithmic) {
    self.attr("_checksum") = nb::dict();
    nb::object checksum = self.attr("checksum");
    nb::object total = nb::int_(0);
    const char *parts[][2] = {{"training_data", "_training_data"},
                              {"validation_data", "_validation_data"},
                              {"testing_data", "_testing_data"}};
    for (auto &p : parts) {
        nb::object frame = self.attr(p[1]);
        nb::object value = (frame.is_none() || algorithmic) ? nb::object(nb::int_(0)) : hash_df(frame);
        total = total + value;
        checksum[p[0]] = hex16(value);
    }
    self.attr("_overall_checksum") = hex16(total);
}

// ---- filter --------------------------------------------------------------------------------

// The parts chosen by `seg`, filtered by `condition`, and the keywords that
// every filtered dataset gets. The prediction column stays a prediction of
// the filtered dataset: the parts keep it, so its name is passed on with the
// feature names that count it. A filtered dataset is hashed like any other:
// its profiles and chart summaries are stored under its checksum, so two
// different selections must not share one.
inline nb::dict filtered_keywords(nb::handle self, nb::handle condition, nb::handle seg, nb::list feature_names) {
    nb::dict kw;
    const char *parts[][3] = {{"TRAINING", "_training_data", "training_data"},
                              {"VALIDATION", "_validation_data", "validation_data"},
                              {"TESTING", "_testing_data", "testing_data"}};
    for (auto &p : parts) {
        const bool chosen = seg.equal(segment("ALL")) || seg.equal(segment(p[0]));
        kw[p[2]] = chosen ? self.attr(p[1]).attr("filter")(condition) : nb::none();
    }
    if (ql::truth(self.attr("has_predictions"))) {
        feature_names.append(self.attr("prediction_name"));
        kw["prediction_name"] = self.attr("prediction_name");
    }
    kw["feature_names"] = distinct_names(feature_names);
    kw["categorical_features"] = self.attr("categorical_features");
    kw["continuous_features"] = self.attr("continuous_features");
    kw["date_features"] = self.attr("date_feature_names");
    kw["id_features"] = self.attr("id_feature_names");
    kw["history"] = self.attr("history");
    kw["target_name"] = self.attr("target_name");
    kw["name"] = ql::to_str(self.attr("name")) + nb::str("|") + nb::borrow(condition);
    kw["target_categorical"] = self.attr("target_categorical");
    kw["is_algorithmic"] = false;
    return kw;
}

// ---- comparison --------------------------------------------------------------------------------

// Same values with the same multiplicities, row order aside. One row of the
// difference is enough to answer, so no more than one is brought back.
inline bool same_multiset(nb::handle mine, nb::handle theirs) {
    return length(mine.attr("exceptAll")(theirs).attr("limit")(1).attr("collect")()) == 0;
}

inline nb::object compare_feature(nb::handle self, nb::handle other, nb::handle afeature, bool bias) {
    if (!self.attr("number_of_samples").equal(other.attr("number_of_samples"))) return nb::bool_(false);
    if (bias && afeature.equal(self.attr("protected_name"))) {
        nb::object bias_dataset = quor::spark_dataset_family_state.BiasDataset.get();
        if (!nb::isinstance(other, bias_dataset)) return nb::bool_(false);
        return nb::bool_(same_multiset(self.attr("protected"), other.attr("protected")));
    }
    if (!afeature.equal(self.attr("target_name")))
        return nb::bool_(same_multiset(self.attr("feature")(afeature), other.attr("feature")(afeature)));
    return nb::bool_(same_multiset(self.attr("target"), other.attr("target")));
}

// ---- prediction caches ---------------------------------------------------------------------------

inline void cache_predictions(const Flavour &f, nb::handle self, nb::handle predictions, nb::handle name,
                              nb::handle condition, nb::handle cache_class) {
    nb::object rows = empty_text(condition) ? nb::borrow(predictions) : predictions.attr("filter")(condition);
    nb::object cache = self.attr("_prediction_cache");
    nb::list args;
    args.append(rows);
    args.append(self.attr("target_name"));
    if (f.bias) args.append(self.attr("protected_name"));
    args.append(name);
    if (cache.is_none()) self.attr("_prediction_cache") = cache_class(*args);
    else cache.attr("set_cache")(*args);
}

inline void cache_set(const Flavour &f, nb::handle self, nb::handle df, nb::handle target, nb::handle prot,
                      nb::handle predicted) {
    self.attr("_cache") = df.attr("cache")();
    self.attr("_target_label") = target;
    if (f.bias) {
        self.attr("_protected_label") = prot;
        // Frames filtered from the previous rows must not answer for the new ones.
        f.memo->drop(self);
    }
    self.attr("_predicted_label") = predicted;
}

inline nb::object cache_get_data(const Flavour &f, nb::handle self, nb::handle condition) {
    nb::object cache = self.attr("_cache");
    if (empty_text(condition)) return cache;
    if (!f.memo) return cache.attr("filter")(condition);
    nb::object hit = f.memo->get(self, condition);
    if (hit.is_valid()) return hit;
    nb::object rows = cache.attr("filter")(condition);
    f.memo->put(self, condition, rows);
    return rows;
}

inline nb::object cache_class(nb::handle module, const char *name, const Flavour &f) {
    nb::object base = quor::spark_dataset_family_state.PredictionCache.get();
    ql::Class c(name, module);
    c.bases({ql::subscript(base, nb::make_tuple(spark_frame(), spark_frame()))});
    c.doc(f.bias ? "The predictions of a Spark bias dataset kept for its metrics: a persisted Spark frame of rows with "
                   "their target, protected and prediction columns named; made by `BiasSparkDataset.cache_predictions`."
                 : "The predictions of a Spark dataset kept for its metrics: a persisted Spark frame of rows with "
                   "their target and prediction columns named; made by `SimpleSparkDataset.cache_predictions`.");
    if (f.bias) {
        c.method(
            "__init__",
            [](nb::handle self, nb::handle df, nb::handle target, nb::handle prot, nb::handle predicted) {
                self.attr("set_cache")(df, target, prot, predicted);
            },
            nb::arg("self"), nb::arg("df").none(), nb::arg("target_label").none(),
            nb::arg("protected_label").none(), nb::arg("predicted_label").none(), spark_types("__init__"));
    } else {
        c.method(
            "__init__",
            [](nb::handle self, nb::handle df, nb::handle target, nb::handle predicted) {
                self.attr("set_cache")(df, target, predicted);
            },
            nb::arg("self"), nb::arg("df").none(), nb::arg("target_label").none(), nb::arg("predicted_label").none(),
            spark_types("__init__"));
    }
    c.method(
        "get_data", [f](nb::handle self, nb::handle condition) { return cache_get_data(f, self, condition); },
        nb::arg("self"), nb::arg("condition").none() = "", spark_types("get_data"));
    c.method("get_target", [](nb::handle self, nb::handle) { return self.attr("_target_label"); }, nb::arg("self"),
             nb::arg("condition").none() = "", spark_types("get_target", {{"return", "str"}}));
    if (f.bias)
        c.method("get_protected", [](nb::handle self, nb::handle) { return self.attr("_protected_label"); },
                 nb::arg("self"), nb::arg("condition").none() = "", spark_types("get_protected", {{"return", "str"}}));
    else
        c.method("get_protected", [](nb::handle, nb::handle) { return nb::none(); }, nb::arg("self"),
                 nb::arg("condition").none() = "", spark_types("get_protected", {{"return", "None"}}));
    c.method("get_predicted", [](nb::handle self, nb::handle) { return self.attr("_predicted_label"); },
             nb::arg("self"), nb::arg("condition").none() = "", spark_types("get_predicted", {{"return", "str"}}));
    if (f.bias)
        c.method(
            "set_cache",
            [f](nb::handle self, nb::handle df, nb::handle target, nb::handle prot, nb::handle predicted) {
                cache_set(f, self, df, target, prot, predicted);
            },
            nb::arg("self"), nb::arg("df").none(), nb::arg("target_label").none(),
            nb::arg("protected_label").none(), nb::arg("predicted_label").none(),
            "Replaces the kept rows by the frame `df` (cached in Spark) and the names of its target, protected and "
            "prediction columns; frames filtered from the previous rows are dropped.", spark_types("set_cache"));
    else
        c.method(
            "set_cache",
            [f](nb::handle self, nb::handle df, nb::handle target, nb::handle predicted) {
                cache_set(f, self, df, target, nb::none(), predicted);
            },
            nb::arg("self"), nb::arg("df").none(), nb::arg("target_label").none(), nb::arg("predicted_label").none(),
            "Replaces the kept rows by the frame `df` (cached in Spark) and the names of its target and prediction "
            "columns.", spark_types("set_cache"));
    return c.build();
}

// ---- module and class members both datasets share ---------------------------------------------

// The names a dataset module binds besides its classes; returns the mixin.
inline nb::handle bind_module_names(nb::handle module) {
    nb::object ad = quor::spark_dataset_family_state.abstract_dataset.get();
    nb::handle mixin = keep(quor::spark_dataset_family_state.BaseSparkDatasetMixin.get());
    module.attr("DataFrame") = spark_frame();
    module.attr("BaseSparkDatasetMixin") = mixin;
    module.attr("DatasetSegment") = ad.attr("DatasetSegment");
    module.attr("PredictionCache") = ad.attr("PredictionCache");
    module.attr("hash_df") = quor::spark_dataset_family_state.utils().attr("hash_df");
    return mixin;
}

// compare_feature, cache_predictions and get_predictions_cache of one flavour.
inline void add_shared_members(ql::Class &c, const Flavour &f, nb::handle cache) {
    const bool bias = f.bias;
    c.method(
        "compare_feature",
        [bias](nb::handle self, nb::handle other, nb::handle afeature) {
            return compare_feature(self, other, afeature, bias);
        },
        nb::arg("self"), nb::arg("other_dataset").none(), nb::arg("afeature").none(),
        spark_types("compare_feature", {{"other_dataset", kOtherSparkDataset}}));
    c.method(
        "cache_predictions",
        [f, cache](nb::handle self, nb::handle predictions, nb::handle name, nb::handle condition) {
            cache_predictions(f, self, predictions, name, condition, cache);
        },
        nb::arg("self"), nb::arg("predictions").none(), nb::arg("prediction_name").none(), nb::arg("condition").none(),
        spark_types("cache_predictions"));
    c.method("get_predictions_cache", [](nb::handle self) { return self.attr("_prediction_cache"); }, nb::arg("self"),
             spark_types("get_predictions_cache"));
}

}  // namespace quor::spark_ds
