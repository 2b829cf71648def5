// quor_lumbrel.core.models.model: one handle on a classification model.
//
// A wrapper holds an architecture to train, a fitted model to query, or both,
// and never copies them. Labels carry a version-1 UUID whose node is random
// (the multicast bit set, as the UUID standard asks for a node that is not a
// hardware address), so a stored label does not reveal the host.
#include "ql/classes.h"
#include "ql/convert.h"
#include "ql/module.h"

namespace {
namespace nb = nanobind;
using ql::Param;

constexpr const char *kMod = "quor_lumbrel.core.models.model";

nb::handle g_scorer;

nb::object fresh_label(nb::handle self) {
    nb::object node = ql::imp("secrets").attr("randbits")(48);
    node = node | nb::int_(0x010000000000LL);
    nb::object uuid = ql::imp("uuid").attr("uuid1")(nb::arg("node") = node);
    return nb::str("{}_{}").format(self.attr("NAME"), nb::str(uuid));
}

void base_init(nb::handle self, nb::object model_fitted, nb::object model_architecture, nb::object model_label) {
    self.attr("model_architecture") = model_architecture;
    self.attr("model_fitted") = model_fitted;
    self.attr("_model_fit_run") = false;
    self.attr("model_label") = model_label.is_none() ? fresh_label(self) : model_label;
}

// A model is present when given: an estimator object is never asked for its
// length (an unfitted ensemble has none to give). Values that are not models
// (no fit and no predict) keep the ordinary truth test, so an empty list is
// still no model.
bool present(nb::handle value) {
    if (value.is_none()) return false;
    if (PyObject_HasAttrString(value.ptr(), "fit") || PyObject_HasAttrString(value.ptr(), "predict")) return true;
    return ql::truth(value);
}

void model_init(nb::handle self, nb::object model_architecture, nb::object model_fitted, nb::object model_label) {
    if (!present(model_architecture) && !present(model_fitted))
        throw nb::value_error("model_architecture or model_fitted must be provided");
    base_init(self, model_fitted, model_architecture, model_label);
}

nb::object fit(nb::handle self, nb::object X, nb::object y) {
    nb::object arch = self.attr("model_architecture");
    if (arch.is_none()) return nb::borrow(self);
    nb::object fitted = arch.attr("fit")(X, y);
    self.attr("model_fitted") = fitted;
    self.attr("_model_fit_run") = true;
    return nb::borrow(self);
}

nb::object predict(nb::handle self, nb::object X) {
    nb::object fitted = self.attr("model_fitted");
    if (fitted.is_none()) throw nb::value_error("Model not fitted");
    return fitted.attr("predict")(X);
}

nb::object score(nb::handle self, nb::object x, nb::object y) {
    nb::object fitted = self.attr("model_fitted");
    if (fitted.is_none()) throw nb::value_error("Fit model before calculating the score.");
    if (!fitted.is(self) && PyObject_IsInstance(fitted.ptr(), g_scorer.ptr()) == 1) return fitted.attr("score")(x, y);
    if (PyErr_Occurred()) throw nb::python_error();
    nb::object y_pred = self.attr("predict")(x);
    return ql::imp("sklearn.metrics").attr("accuracy_score")(y, y_pred);
}

nb::object has_model_fit_run(nb::handle self) { return self.attr("_model_fit_run"); }
bool isfitted(nb::handle self) { return !self.attr("model_fitted").is_none(); }

// ---- presets and precalculated predictions -------------------------------------------

void forest_init(nb::handle self, nb::object model_label, nb::kwargs) {
    nb::object rf = ql::imp("sklearn.ensemble").attr("RandomForestClassifier")(
        nb::arg("n_estimators") = 100, nb::arg("min_samples_leaf") = 3, nb::arg("max_features") = 0.5,
        nb::arg("max_depth") = 30, nb::arg("n_jobs") = -1, nb::arg("oob_score") = false, nb::arg("random_state") = 4);
    base_init(self, nb::none(), rf, model_label);
}

void logistic_init(nb::handle self, nb::object model_label) {
    nb::object lr = ql::imp("sklearn.linear_model").attr("LogisticRegression")(nb::arg("random_state") = 4,
                                                                               nb::arg("max_iter") = 1000);
    base_init(self, nb::none(), lr, model_label);
}

void precalc_init(nb::handle self, nb::object features, nb::object prediction_label, nb::object model_label) {
    self.attr("features") = features.attr("reset_index")(nb::arg("drop") = true);
    self.attr("prediction_label") = prediction_label;
    base_init(self, nb::borrow(self), nb::borrow(self), model_label);
}

nb::object precalc_fit(nb::handle self, nb::object, nb::object) { return nb::borrow(self); }

nb::object precalc_predict(nb::handle self, nb::object X) {
    nb::object pd = ql::imp("pandas");
    nb::object stored = self.attr("features");
    nb::object label = self.attr("prediction_label");
    nb::object frame;
    if (PyObject_IsInstance(X.ptr(), pd.attr("DataFrame").ptr()) == 1) {
        frame = pd.attr("DataFrame")(X);
    } else {
        nb::list cols;
        for (nb::handle c : stored.attr("columns"))
            if (!c.equal(label)) cols.append(c);
        frame = pd.attr("DataFrame")(X, nb::arg("columns") = cols);
    }
    nb::list keys = ql::to_list(frame.attr("columns"));
    nb::object table = stored.attr("drop_duplicates")(nb::arg("subset") = keys, nb::arg("keep") = "last");
    nb::object joined = frame.attr("reset_index")(nb::arg("drop") = true)
                            .attr("merge")(table, nb::arg("on") = keys, nb::arg("how") = "left");
    nb::object prediction = joined[label];
    if (ql::truth(prediction.attr("isna")().attr("any")()))
        throw nb::value_error("Attempt to predict for non-precalculated value(s).");
    prediction = prediction.attr("reset_index")(nb::arg("drop") = true);
    prediction.attr("name") = label;
    return prediction;
}

nb::object protocol(nb::module_ &m, const char *name, const char *doc, std::vector<std::pair<const char *, std::vector<Param>>> members) {
    ql::Class c(name, m);
    c.bases({ql::imp("typing").attr("Protocol")}).doc(doc);
    for (auto &[n, params] : members) c.protocol_member(n, params);
    nb::object cls = ql::imp("typing").attr("runtime_checkable")(c.build());
    m.attr(name) = cls;
    return cls;
}

}  // namespace

QL_MODULE("quor_lumbrel.core.models.model", m) {
    protocol(m, "ClassifierProtocol", "A protocol that defines the interface for classifier models.",
             {{"fit", {Param{"self"}, Param{"X"}, Param{"y"}}}, {"predict", {Param{"self"}, Param{"X"}}}});
    g_scorer = protocol(m, "ScorerProtocol", "A protocol for scoring the predictions of a classifier model.",
                        {{"score", {Param{"self"}, Param{"x"}, Param{"y"}}}}).release();

    nb::object BaseModel = ql::Class("BaseModel", m)
        .attr("NAME", nb::str("BaseModel"))
        .method("__init__", &base_init, nb::arg("self"), nb::kw_only(), nb::arg("model_fitted") = nb::none(),
                nb::arg("model_architecture") = nb::none(), nb::arg("model_label") = nb::none())
        .method("fit", &fit, nb::arg("self"), nb::arg("X"), nb::arg("y"))
        .method("predict", &predict, nb::arg("self"), nb::arg("X"))
        .method("score", &score, nb::arg("self"), nb::arg("x"), nb::arg("y"))
        .property("has_model_fit_run", &has_model_fit_run)
        .property("isfitted", &isfitted)
        .build();
    m.attr("BaseModel") = BaseModel;

    m.attr("Model") = ql::Class("Model", m).bases({BaseModel}).doc("User supplied dataset model")
        .attr("NAME", nb::str("UserModel"))
        .method("__init__", &model_init, nb::arg("self"), nb::arg("model_architecture") = nb::none(),
                nb::arg("model_fitted") = nb::none(), nb::arg("model_label") = nb::none())
        .build();

    m.attr("DefaultRandomForestClassifier") = ql::Class("DefaultRandomForestClassifier", m).bases({BaseModel})
        .attr("NAME", nb::str("RandomForest"))
        .method("__init__", &forest_init, nb::arg("self"), nb::arg("model_label") = nb::none(), nb::arg("kwargs"))
        .build();
    m.attr("DefaultLogisticRegression") = ql::Class("DefaultLogisticRegression", m).bases({BaseModel})
        .attr("NAME", nb::str("LogisticRegression"))
        .method("__init__", &logistic_init, nb::arg("self"), nb::arg("model_label") = nb::none())
        .build();
    m.attr("PrecalculatedModel") = ql::Class("PrecalculatedModel", m).bases({BaseModel})
        .attr("NAME", nb::str("Precalculated"))
        .method("__init__", &precalc_init, nb::arg("self"), nb::arg("features"), nb::arg("prediction_label"),
                nb::arg("model_label") = nb::none())
        .method("fit", &precalc_fit, nb::arg("self"), nb::arg("X"), nb::arg("y"))
        .method("predict", &precalc_predict, nb::arg("self"), nb::arg("X"))
        .build();
}
