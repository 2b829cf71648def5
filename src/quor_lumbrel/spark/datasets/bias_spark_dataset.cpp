// quor_lumbrel.spark.datasets.bias_spark_dataset: the Spark dataset with a
// protected attribute (the mixin's operations over BiasDataset[DataFrame,
// DataFrame]): protected-column accessors, restricted names, checksums,
// filtering, metric parameters and a prediction cache whose filtered frames
// are memoised per cache and condition.
#include "ql/module.h"
#include "quor_lumbrel/spark/datasets/spark_dataset_family.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref BiasDataset{"BiasDataset", "quor_lumbrel.core.datasets.bias_dataset", "BiasDataset"};
    ql::Ref BaseSparkDatasetMixin{"BaseSparkDatasetMixin"};
    // This class and the next are made by the module body below, so the two refs can be followed
    // only after it has set them on the module.
    ql::Ref BiasSparkPredictionCache{"BiasSparkPredictionCache"};
    ql::Ref BiasSparkDataset{"BiasSparkDataset"};
};
ql::ModuleState<State> S("quor_lumbrel.spark.datasets.bias_spark_dataset");
}  // namespace

namespace {
namespace nb = nanobind;
using namespace quor::spark_ds;

// Results of the bias dataset's per-frame look-ups, keyed by frame identity;
// a bounded cache owned by this module's flavour.
IdentityMemo g_memo(128);
// Holds the address of `g_memo`, which therefore has to outlive it. The cache class and the shared
// dataset members are both given this one flavour, and so work with the same memo.
const Flavour kBias{true, &g_memo};

// Sets up the common Spark dataset state first, then checks and records the protected column. The
// order matters: the later steps read attributes such as `_training_data` and
// `_non_id_date_features`, which this function does not set itself.
nb::object init(nb::handle self, nb::handle training, nb::handle validation, nb::handle testing, nb::handle features,
                nb::handle categorical, nb::handle continuous, nb::handle dates, nb::handle ids, nb::handle history,
                nb::handle target, nb::handle protected_name, nb::handle prediction, nb::handle name,
                nb::handle target_categorical, nb::handle retain, nb::handle algorithmic) {
    // The mixin is told nothing of the protected column, the retain flag or the algorithmic flag;
    // those are dealt with below.
    mixin_init(S.BaseSparkDatasetMixin(), self, {training, validation, testing, features, categorical, continuous, dates, ids, history,
                               target, prediction, name, target_categorical});
    // The Python signature lets `protected_name` default to None, so leaving it out is caught here
    // and not by argument binding.
    if (protected_name.is_none()) refuse("Protected name not provided");
    const char *parts[][2] = {{"_training_data", "training"}, {"_validation_data", "validation"},
                              {"_testing_data", "testing"}};
    // The parts are checked in the order training, validation, testing, and the first one without
    // the column is named. With "sex" missing from validation and testing, the message speaks of
    // validation data.
    for (auto &p : parts)
        if (!contains(column_names(self.attr(p[0])), protected_name))
            refuse(std::string("Protected name not present in ") + p[1] + " data.");
    self.attr("_protected_name") = protected_name;
    // Reads the name through the `protected_name` property, so `_protected_name` must be set
    // before this line. Once removed, the column is no longer among the model features, which is
    // why `get_metric_calculation_params` adds it back by name.
    if (!ql::truth(retain)) self.attr("_non_id_date_features").attr("remove")(self.attr("protected_name"));
    fill_checksums(self, ql::truth(algorithmic));
    self.attr("_retain_protected_feature") = retain;
    self.attr("_prediction_cache") = nb::none();
    // Python raises TypeError when `__init__` returns anything but None.
    return nb::none();
}

// Calls the mixin's version on the class with `self` passed by hand; calling it on `self` would
// come back here and recurse without end. The mixin's result must be a tuple for the sum to work:
// ("y", "score") with protected column "sex" becomes ("y", "score", "sex"), or stays as it is when
// the column is retained.
nb::object restricted_features(nb::handle self) {
    nb::object names = S.BaseSparkDatasetMixin().attr("get_restricted_features")(self);
    if (ql::truth(self.attr("_retain_protected_feature"))) return names;
    return names + nb::make_tuple(self.attr("protected_name"));
}

// Makes a new dataset from the rows that meet the condition, by way of the constructor, so all of
// the checks in `init` run again on the filtered parts.
nb::object filter(nb::handle self, nb::handle condition, nb::handle seg) {
    nb::list names = ql::to_list(self.attr("all_feature_names"));
    // The protected column may not be among the features, so it is added by name. Without it the
    // filtered frames could lack the column, and the new dataset would be refused.
    names.append(self.attr("protected_name"));
    nb::dict kw = filtered_keywords(self, condition, seg, names);
    // The constructor defaults to no protected name and to not retaining it, so both settings are
    // handed over explicitly to carry them into the filtered dataset.
    kw["protected_name"] = self.attr("protected_name");
    kw["retain_protected_feature"] = self.attr("_retain_protected_feature");
    return S.BiasSparkDataset()(**kw);
}

// Answers for the protected column itself and leaves other names to the mixin, whose method is
// called on the class to avoid coming back here.
nb::object get_segment_data(nb::handle self, nb::handle name, nb::handle seg, nb::handle mask) {
    nb::object protected_name = self.attr("protected_name");
    if (!name.equal(protected_name))
        return S.BaseSparkDatasetMixin().attr("get_segment_data")(self, nb::arg("name") = name, nb::arg("dataset_segment") = seg,
                                               nb::arg("mask") = mask);
    // These starting values serve the ALL segment, and also a segment that matches none of the
    // tests below.
    const char *column_attr = "protected", *frame = "_all_data";
    // The comma joins both assignments into one statement, so the property name and the frame
    // change together under the same test. The pairs repeat the `columns` table in the module body
    // and have to stay in step with it.
    if (seg.equal(segment("TRAINING"))) column_attr = "protected_training", frame = "_training_data";
    else if (seg.equal(segment("VALIDATION"))) column_attr = "protected_validation", frame = "_validation_data";
    else if (seg.equal(segment("TESTING"))) column_attr = "protected_testing", frame = "_testing_data";
    if (empty_text(mask)) return self.attr(column_attr);
    // Rows are filtered before the column is cut out, so the mask may use other columns. For
    // TESTING with "age > 30", the testing frame is filtered on age and then reduced to the
    // protected column.
    return select_one(self.attr(frame).attr("filter")(mask), protected_name);
}

nb::object get_metric_calculation_params(nb::handle self, nb::handle condition) {
    nb::list names = ql::to_list(self.attr("_non_id_date_features"));
    names.append(self.attr("target_name"));
    names.append(self.attr("protected_name"));
    // Without predictions there is no such column to select, yet the prediction name still takes
    // its place in the returned tuple, where it may be None.
    if (ql::truth(self.attr("has_predictions"))) names.append(self.attr("prediction_name"));
    nb::object frame = self.attr("_validation_data");
    // The condition is applied to the full validation frame, before the select below, so it can
    // refer to id or date columns that the result leaves out.
    if (!empty_text(condition)) frame = frame.attr("filter")(condition);
    // A retained protected column is already a feature: it is selected once.
    nb::list cols;
    // With features "age" and "sex", target "y" and "sex" retained, the names are age, sex, y, sex
    // and the select takes three columns. Selecting "sex" twice would leave a frame in which Spark
    // finds that name ambiguous.
    for (nb::handle n : distinct_names(names)) cols.append(column(n));
    nb::list protected_list;
    protected_list.append(self.attr("protected_name"));
    return nb::make_tuple(frame.attr("select")(cols), self.attr("prediction_name"), self.attr("target_name"),
                          protected_list);
}

}  // namespace

QL_MODULE("quor_lumbrel.spark.datasets.bias_spark_dataset", m) {
    nb::object frame = spark_frame();
    nb::object bias = S.BiasDataset.get();
    bind_module_names(m);
    m.attr("BiasDataset") = bias;

    // Set on the module before `add_shared_members` asks for the class through `S` at the end of
    // this body.
    m.attr("BiasSparkPredictionCache") = cache_class(m, "BiasSparkPredictionCache", kBias);

    nb::object none = nb::none();
    nb::object ALL = segment("ALL");
    ql::Class c("BiasSparkDataset", m);
    // The mixin stands first among the bases, so where both define a member, Python finds the
    // mixin's before the one of `BiasDataset`.
    c.bases({S.BaseSparkDatasetMixin(), ql::subscript(bias, nb::make_tuple(frame, frame))});
    c.doc("A bias dataset over Spark DataFrames: the Spark dataset operations with a protected column.\n\n"
          "Made from the training, validation and testing frames like a `SimpleSparkDataset`, plus `protected_name`, "
          "the protected column every part must hold (`ValueError` otherwise); the protected column is a model "
          "feature only when `retain_protected_feature` is true. `BiasSparkDatasetBuilder` makes one from a frame.");
    c.method("__init__", &init, nb::arg("self"), nb::arg("training_data").none() = none,
             nb::arg("validation_data").none() = none, nb::arg("testing_data").none() = none,
             nb::arg("feature_names").none() = none, nb::arg("categorical_features").none() = none,
             nb::arg("continuous_features").none() = none, nb::arg("date_features").none() = none,
             nb::arg("id_features").none() = none, nb::arg("history").none() = none,
             nb::arg("target_name").none() = none, nb::arg("protected_name").none() = none,
             nb::arg("prediction_name").none() = none, nb::arg("name").none() = none,
             nb::arg("target_categorical").none() = true, nb::arg("retain_protected_feature").none() = false,
             nb::arg("is_algorithmic").none() = false, spark_types("__init__"));
    c.property("protected_name", [](nb::handle self) { return self.attr("_protected_name"); }, ql::docstring{},
               spark_types("protected_name"));
    // Each pair is a property name and the attribute holding the frame it reads. The column is
    // selected anew at each read and not stored; `get_segment_data` returns these properties when
    // it has no mask.
    const char *const columns[][2] = {{"protected_training", "_training_data"},
                                      {"protected_validation", "_validation_data"},
                                      {"protected_testing", "_testing_data"},
                                      {"protected", "_all_data"}};
    for (auto &col : columns) {
        // Copied into the getter, which is still in use long after this loop is over.
        std::string part = col[1];
        c.property(col[0], [part](nb::handle self) {
            return select_one(self.attr(part.c_str()), self.attr("protected_name"));
        }, ql::docstring{}, spark_types(col[0]));
    }
    c.method("get_restricted_features", &restricted_features, nb::arg("self"),
             "The columns that are never features: the target, the prediction when there is one, and the protected "
             "column unless it is retained as a feature.", spark_types("get_restricted_features"));
    c.method("get_metric_calculation_params", &get_metric_calculation_params, nb::arg("self"),
             nb::arg("condition").none() = "",
             "What a metric calculation reads: the validation part (rows meeting the Spark SQL condition `condition` "
             "when given) cut to the model features, the target, the protected column and the prediction, then the "
             "prediction name, the target name and the list of the protected name, as a tuple.",
             spark_types("get_metric_calculation_params", {{"return", "tuple[{F}, str | None, str, list[str]]"}}));
    c.method(
        "get_protected_metric_calculation_params", [](nb::handle self, nb::handle) { return self.attr("protected_name"); },
        nb::arg("self"), nb::arg("condition").none() = "",
        "The name of the protected column, which a bias metric reads beside `get_metric_calculation_params` "
        "(whose validation rows hold that column).\n\n"
        "Parameters\n----------\ncondition : str, default=\"\"\n"
        "    A Spark SQL row condition; accepted for the pandas twin's sake and not used.\n\n"
        "Returns\n-------\nstr\n    The protected column's name.",
        spark_types("get_protected_metric_calculation_params", {{"return", "str"}}));
    c.method("filter", &filter, nb::arg("self"), nb::arg("condition").none(), nb::arg("dataset_segment").none() = ALL,
             spark_types("filter"));
    c.method("get_segment_data", &get_segment_data, nb::arg("self"), nb::arg("name").none(),
             nb::arg("dataset_segment").none() = ALL, nb::arg("mask").none() = "", spark_types("get_segment_data"));
    add_shared_members(c, kBias, S.BiasSparkPredictionCache());
    m.attr("BiasSparkDataset") = c.build();
}
