// quor_lumbrel.spark.datasets.simple_spark_dataset: the plain Spark dataset
// (the mixin's operations over SimpleDataset[DataFrame, DataFrame]) with its
// per-part checksums, filtering, column comparison and prediction cache.
#include "ql/module.h"
#include "quor_lumbrel/spark/datasets/spark_dataset_family.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref SimpleDataset{"SimpleDataset", "quor_lumbrel.core.datasets.simple_dataset", "SimpleDataset"};
    // This reference and the next two give no source module. The two SimpleSpark names are
    // attributes the module body below sets, so they must not be resolved before it has set them.
    ql::Ref BaseSparkDatasetMixin{"BaseSparkDatasetMixin"};
    ql::Ref SimpleSparkPredictionCache{"SimpleSparkPredictionCache"};
    ql::Ref SimpleSparkDataset{"SimpleSparkDataset"};
};
ql::ModuleState<State> S("quor_lumbrel.spark.datasets.simple_spark_dataset");
}  // namespace

namespace {
namespace nb = nanobind;
using namespace quor::spark_ds;

// One flavour for both the cache class and the shared members, so the two stay in step.
const Flavour kSimple{false, nullptr};

nb::object init(nb::handle self, nb::handle training, nb::handle validation, nb::handle testing, nb::handle features,
                nb::handle categorical, nb::handle continuous, nb::handle dates, nb::handle ids, nb::handle history,
                nb::handle target, nb::handle prediction, nb::handle name, nb::handle target_categorical,
                nb::handle algorithmic) {
    // Every argument but the algorithmic flag goes to the mixin. This runs first because the
    // checksum step gets only self and the flag, and so depends on what is already stored there.
    mixin_init(S.BaseSparkDatasetMixin(), self, {training, validation, testing, features, categorical, continuous, dates, ids, history,
                               target, prediction, name, target_categorical});
    // The flag is taken by its truth value, so None counts as false.
    fill_checksums(self, ql::truth(algorithmic));
    self.attr("_prediction_cache") = nb::none();
    return nb::none();
}

// The result is built through the constructor, so it gets checksums of its own and starts with its
// prediction cache at None.
nb::object filter(nb::handle self, nb::handle condition, nb::handle seg) {
    nb::dict kw = filtered_keywords(self, condition, seg, ql::to_list(self.attr("all_feature_names")));
    // The class is named here rather than taken from self, so filtering an instance of a subclass
    // gives a plain SimpleSparkDataset.
    return S.SimpleSparkDataset()(**kw);
}

}  // namespace

QL_MODULE("quor_lumbrel.spark.datasets.simple_spark_dataset", m) {
    nb::object frame = spark_frame();
    nb::object simple = S.SimpleDataset.get();
    bind_module_names(m);
    m.attr("SimpleDataset") = simple;

    // Must be set before add_shared_members below, which is handed this class through the module's
    // state.
    m.attr("SimpleSparkPredictionCache") = cache_class(m, "SimpleSparkPredictionCache", kSimple);

    nb::object none = nb::none();
    // Made once as the module loads; every filter call that leaves out the segment shares this
    // object.
    nb::object ALL = segment("ALL");
    ql::Class c("SimpleSparkDataset", m);
    // The mixin comes first, so its members win over those of the same name in SimpleDataset.
    c.bases({S.BaseSparkDatasetMixin(), ql::subscript(simple, nb::make_tuple(frame, frame))});
    c.doc("Implementation of the Simple dataset class using spark dataframes\n    ");
    // The names are matched to init's parameters by position, so both lists must keep the same
    // order.
    c.method("__init__", &init, nb::arg("self"), nb::arg("training_data").none() = none,
             nb::arg("validation_data").none() = none, nb::arg("testing_data").none() = none,
             nb::arg("feature_names").none() = none, nb::arg("categorical_features").none() = none,
             nb::arg("continuous_features").none() = none, nb::arg("date_features").none() = none,
             nb::arg("id_features").none() = none, nb::arg("history").none() = none,
             nb::arg("target_name").none() = none, nb::arg("prediction_name").none() = none,
             nb::arg("name").none() = none, nb::arg("target_categorical").none() = true,
             nb::arg("is_algorithmic").none() = false, spark_types("__init__"));
    // The condition may be None but has no default, so callers must pass it.
    c.method("filter", &filter, nb::arg("self"), nb::arg("condition").none(), nb::arg("dataset_segment").none() = ALL,
             spark_types("filter"));
    add_shared_members(c, kSimple, S.SimpleSparkPredictionCache());
    m.attr("SimpleSparkDataset") = c.build();
}
