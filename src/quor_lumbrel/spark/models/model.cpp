// quor_lumbrel.spark.models.model: models for Spark data. A model whose
// predictions are a stored column of a Spark frame, and the "predictions"
// calculation, which scores any model inside Spark: the model is broadcast
// once and its predict runs on the executors in pandas batches.
#include "quor_lumbrel/spark/spark_handlers.h"
#include "ql/module.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref BaseModel{"BaseModel", "quor_lumbrel.core.models", "BaseModel"};
    ql::Ref calculation_handlers{"calculation_handlers", "quor_lumbrel.core.calculation_handlers"};
    ql::Ref DataFrame{"DataFrame", "pyspark.sql", "DataFrame"};
    ql::Ref F{"F", "pyspark.sql.functions"};
    ql::Ref functools{"functools", "functools"};
    ql::Ref pd{"pd", "pandas"};
    ql::Ref secrets{"secrets", "secrets"};
    ql::Ref SimpleNamespace{"SimpleNamespace", "types", "SimpleNamespace"};
    ql::Ref uuid{"uuid", "uuid"};
    ql::Ref SparkPrecalculatedModel{"SparkPrecalculatedModel"};
    ql::Ref predict_batch{"_predict_batch"};
};
ql::ModuleState<State> S("quor_lumbrel.spark.models.model");
}  // namespace

namespace {
namespace nb = nanobind;
using namespace quor::spark_h;

constexpr const char *kMod = "quor_lumbrel.spark.models.model";



// NAME_<version-1 UUID>, with a random node (never the host's address), as
// the library's other model labels.
nb::object fresh_label(nb::handle self) {
    nb::object node = S.secrets().attr("randbits")(48) | nb::int_(0x010000000000LL);
    nb::object uuid = S.uuid().attr("uuid1")(nb::arg("node") = node);
    return nb::str("{}_{}").format(self.type().attr("NAME"), nb::str(uuid));
}

void precalc_init(nb::handle self, nb::object features, nb::object prediction_label, nb::object model_label) {
    self.attr("features") = features.attr("persist")();
    self.attr("prediction_label") = prediction_label;
    self.attr("model_fitted") = nb::borrow(self);
    self.attr("model_label") = model_label.is_none() ? fresh_label(self) : model_label;
}

nb::object precalc_fit(nb::handle, nb::handle, nb::handle) { return nb::none(); }

// Every row of x with the stored prediction of its feature values (null when
// none was stored). Stored rows are taken once per set of key values, so a
// row of x is never repeated by the join.
nb::object precalc_predict(nb::handle self, nb::handle x) {
    if (!nb::isinstance(x, sql_frame()))
        throw nb::value_error((nb::cast<std::string>(ql::to_str(self.type().attr("NAME"))) +
                               " can only predict on a spark dataframe").c_str());
    nb::object stored = self.attr("features");
    nb::object label = self.attr("prediction_label");
    nb::list stored_cols = column_names(stored), keys, out;
    for (nb::handle c : x.attr("columns")) {
        if (ql::contains(stored_cols, c)) keys.append(c);
        out.append(column(c));
    }
    if (nb::len(keys) == 0)
        throw nb::value_error((nb::cast<std::string>(ql::to_str(self.type().attr("NAME"))) +
                               " cannot predict: the data shares no column with the stored predictions").c_str());
    out.append(column(label));
    nb::object table = stored.attr("dropDuplicates")(keys);
    return x.attr("join")(table, nb::arg("on") = keys, nb::arg("how") = "left").attr("select")(*out);
}

// Runs in a Spark worker on one batch: the feature columns side by side as
// one pandas frame, handed to the broadcast model's predict.
nb::object predict_batch(nb::handle model, nb::handle feature_cols, nb::args cols) {
    nb::object pd = S.pd.get();
    nb::object frame = pd.attr("concat")(nb::list(cols), nb::arg("axis") = 1);
    frame.attr("columns") = feature_cols;
    return pd.attr("Series")(model.attr("value").attr("predict")(frame));
}

nb::tuple predictions_from_sklearn(nb::handle model, nb::handle df, nb::handle feature_cols,
                                   nb::handle prediction_label, nb::handle target_label, nb::handle exclude_labels) {
    // A stored-prediction model (or a subclass: its persisted frame cannot
    // be shipped to the executors) is answered by its own lookup join.
    if (nb::isinstance(model, S.SparkPrecalculatedModel()))
        return nb::make_tuple(model.attr("predict")(df), model.attr("prediction_label"));
    nb::object label = prediction_label.is_none() ? nb::object(nb::str("predictions")) : nb::borrow(prediction_label);
    nb::object excluded = exclude_labels.is_none() ? nb::object(nb::list()) : nb::borrow(exclude_labels);
    nb::object features = nb::borrow(feature_cols);
    if (features.is_none()) {
        nb::list names;
        // Held while its fields are read: a Connect frame hands out a new
        // schema object at each reading.
        nb::object schema = df.attr("schema");
        for (nb::handle field : schema.attr("fields")) {
            nb::object name = field.attr("name");
            if (!name.equal(target_label) && !ql::contains(excluded, name)) names.append(name);
        }
        features = names;
    }
    // A classic session ships the model once per executor as a broadcast;
    // a Connect session has no SparkContext to broadcast with, so the model
    // travels inside the function, read the same way (through `value`).
    nb::object shared = is_classic(df)
                            ? df.attr("sparkSession").attr("sparkContext").attr("broadcast")(model)
                            : S.SimpleNamespace()(nb::arg("value") = model);
    nb::object batch = S.functools().attr("partial")(S.predict_batch(), shared, features);
    nb::object udf = S.F().attr("pandas_udf")(batch, "double");
    nb::list inputs;
    for (nb::handle c : features) inputs.append(column(c));
    nb::object out = df.attr("withColumn")(label, udf(*inputs));
    if (!target_label.is_none()) {
        nb::object type = out.attr("schema")[target_label].attr("dataType");
        out = out.attr("withColumn")(label, column(label).attr("cast")(type));
    }
    return nb::make_tuple(out, label);
}

}  // namespace

QL_MODULE("quor_lumbrel.spark.models.model", m) {
    m.attr("SparkDataFrame") = S.DataFrame.get();
    m.attr("SparkClassicDataFrame") = classic_frame();
    nb::object base = S.BaseModel.get();
    m.attr("BaseModel") = base;
    const nb::object frame_t = m.attr("SparkDataFrame");
    nb::object cls = ql::Class("SparkPrecalculatedModel", m)
                         .bases({base})
                         .doc("A model whose predictions are already computed: a Spark frame `features` of feature "
                              "values with their prediction in the column `prediction_label`. It needs no fitting; "
                              "`model_label` defaults to \"SparkPrecalculated_\" and a fresh UUID.")
                         .attr("NAME", nb::str("SparkPrecalculated"))
                         .method("__init__", &precalc_init, nb::arg("self"), nb::arg("features"),
                                 nb::arg("prediction_label"), nb::arg("model_label") = nb::none(),
                                 ql::hints({{"features", frame_t}, {"prediction_label", ql::builtin("str")},
                                            {"model_label", nb::str("str | None")}}))
                         // the stored predictions need no fitting: any training data is taken and ignored
                         .method("fit", &precalc_fit, nb::arg("self"), nb::arg("x"), nb::arg("y"),
                                 ql::hints({{"x", nb::str("Any")}, {"y", nb::str("Any")}, {"return", nb::none()}}),
                                 "Nothing to fit: the predictions are stored. Returns None.")
                         .method("predict", &precalc_predict, nb::arg("self"), nb::arg("x"),
                                 ql::hints({{"x", frame_t}, {"return", frame_t}}),
                                 "Every row of the Spark frame `x` with the stored prediction of its values in the "
                                 "columns shared with `features` (null when none is stored).\n\nRaises\n------\n"
                                 "ValueError\n    When `x` is not a Spark frame or shares no column with "
                                 "`features`.\n")
                         .build();
    m.attr("SparkPrecalculatedModel") = cls;
    m.attr("_predict_batch") = quor::metrics::body(
        kMod, "_predict_batch", {quor::metrics::p("model"), quor::metrics::p("feature_cols"), ql::Param{"cols", ql::Kind::VarPositional, nb::object()}},
        &predict_batch, nb::arg("model"), nb::arg("feature_cols"), nb::arg("cols"));
    nb::object handler = ql::function("predictions_from_sklearn", "predictions_from_sklearn", kMod,
                                      &predictions_from_sklearn, nb::arg("model"), nb::arg("df"),
                                      nb::arg("feature_cols") = nb::none(), nb::arg("prediction_label") = nb::none(),
                                      nb::arg("target_label") = nb::none(), nb::arg("exclude_labels") = nb::none(),
                                      ql::hints({{"model", nb::str("Any")}, {"df", frame_t},
                                                 {"feature_cols", nb::str("list[str] | None")},
                                                 {"prediction_label", nb::str("str | None")},
                                                 {"target_label", nb::str("str | None")},
                                                 {"exclude_labels", nb::str("list[str] | None")},
                                                 {"return", nb::object(ql::subscript(ql::builtin("tuple"), nb::make_tuple(frame_t, ql::builtin("str"))))}}),
                                      "The `predictions` calculation on a Spark frame: `df` with a column of `model`'s "
                                      "predictions, computed on the executors in pandas batches.\n\n"
                                      "Parameters\n----------\nmodel : object\n    A fitted model with `predict`; a "
                                      "`SparkPrecalculatedModel` answers from its stored predictions.\n"
                                      "df : pyspark.sql.DataFrame\n    The rows to predict.\n"
                                      "feature_cols : list of str, optional\n    The columns the model reads (default: "
                                      "every column but `target_label` and `exclude_labels`).\n"
                                      "prediction_label : str, optional\n    The new column (default \"predictions\").\n"
                                      "target_label : str, optional\n    The target column; the predictions take its "
                                      "type.\nexclude_labels : list of str, optional\n    Columns that are no "
                                      "features.\n\nReturns\n-------\n(pyspark.sql.DataFrame, str)\n    The frame "
                                      "with the predictions and the name of their column.\n");
    m.attr("predictions_from_sklearn") = register_both(
        S.calculation_handlers().attr("proxy_calculation_for_type"), "predictions", handler);
}
