// quor_lumbrel.core.models.model: one handle on a classification model.
//
// A wrapper holds an architecture to train, a fitted model to query, or both,
// and never copies them. Labels carry a version-1 UUID whose node is random
// (the multicast bit set, as the UUID standard asks for a node that is not a
// hardware address), so a stored label does not reveal the host.
#include "ql/checked.h"
#include "ql/classes.h"
#include "ql/convert.h"
#include "ql/module.h"

#include <algorithm>
#include "ql/state.h"
#include "ql/hint_tables.h"
#include "quor_lumbrel/core/models/model_rows.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref LogisticRegression{"LogisticRegression", "sklearn.linear_model", "LogisticRegression"};
    ql::Ref metrics{"metrics", "sklearn.metrics"};
    ql::Ref np{"np", "numpy"};
    ql::Ref pd{"pd", "pandas"};
    ql::Ref pipeline{"pipeline", "sklearn.pipeline"};
    ql::Ref preprocessing{"preprocessing", "sklearn.preprocessing"};
    ql::Ref Protocol{"Protocol", "typing", "Protocol"};
    ql::Ref QuantileTransformer{"QuantileTransformer", "sklearn.preprocessing", "QuantileTransformer"};
    ql::Ref RandomForestClassifier{"RandomForestClassifier", "sklearn.ensemble", "RandomForestClassifier"};
    ql::Ref secrets{"secrets", "secrets"};
    ql::Ref SimpleImputer{"SimpleImputer", "sklearn.impute", "SimpleImputer"};
    ql::Ref typing{"typing", "typing"};
    ql::Ref uuid{"uuid", "uuid"};
    ql::Ref ScorerProtocol{"ScorerProtocol"};
};
ql::ModuleState<State> S("quor_lumbrel.core.models.model");
}  // namespace

namespace {
namespace nb = nanobind;
using ql::Param;

constexpr const char *kMod = "quor_lumbrel.core.models.model";



nb::object fresh_label(nb::handle self) {
    nb::object node = S.secrets().attr("randbits")(48);
    node = node | nb::int_(0x010000000000LL);
    nb::object uuid = S.uuid().attr("uuid1")(nb::arg("node") = node);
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

// Every fit moves the wrapper's fit count, whoever calls it: whatever keeps
// predictions of this model (the pipeline steps) keys them on it, so a refit
// by the user is seen as well as one by the library.
void count_fit(nb::handle self) {
    nb::object count = nb::getattr(self, "_fit_count", nb::int_(0));
    self.attr("_fit_count") = nb::int_(ql::to_long(count) + 1);
}

nb::object record_fit(nb::handle self, nb::handle fitted) {
    self.attr("model_fitted") = fitted;
    self.attr("_model_fit_run") = true;
    count_fit(self);
    return nb::borrow(self);
}

// ---- the rows a user's model is handed ------------------------------------------------
//
// A model fitted on a frame with named columns may select its columns by name
// (a column transformer of a scikit-learn pipeline does, and refuses an
// array), while the library's steps hold rows as frames in some places and as
// arrays in others (the segment searches mask arrays). So the wrapper hands
// such a model a frame of the columns it was fitted with, in their order,
// whatever form the rows come in. The names are what scikit-learn keeps of a
// fit on a frame (`feature_names_in_`), or the columns of the frame this
// wrapper last fitted its architecture on (`_feature_names`, which a copy of
// the wrapper carries to the unfitted clone of its architecture).

nb::object names_of(nb::handle estimator) {
    if (estimator.is_none()) return nb::none();
    nb::object names = nb::getattr(estimator, "feature_names_in_", nb::none());
    if (names.is_none()) return names;
    return ql::to_list(names);
}

nb::object input_columns(nb::handle self) {
    nb::object names = names_of(nb::getattr(self, "model_fitted", nb::none()));
    if (names.is_none()) names = nb::getattr(self, "_feature_names", nb::none());
    return names;
}

bool is_frame(nb::handle X) { return nb::isinstance(X, S.pd().attr("DataFrame")); }

// An array as a frame whose columns are labelled `columns` (the column types
// read back from its values, since an array of mixed columns holds generic
// values).
nb::object labelled_frame(nb::handle X, nb::handle columns) {
    nb::object frame = S.pd().attr("DataFrame")(X, nb::arg("columns") = columns);
    return frame.attr("infer_objects")();
}

// X as the model with those column names reads it: a frame holding them all
// gives them in that order; so does an array whose own column labels are
// given as `columns`; an array of as many columns as the model has names
// gets them as labels. Anything else is passed as it is, for the model to
// judge.
nb::object as_named_rows(nb::handle names, nb::object X, nb::handle columns = nb::handle()) {
    if (names.is_none() || X.is_none()) return X;
    const size_t width = nb::len(names);
    if (!is_frame(X) && columns.is_valid() && !columns.is_none()) {
        nb::object shape = nb::getattr(X, "shape", nb::none());
        if (!shape.is_none() && nb::len(shape) == 2 && ql::to_long(shape[1]) == (long long)nb::len(columns)) {
            nb::object frame = labelled_frame(X, columns);
            for (nb::handle name : names)
                if (!ql::contains(frame.attr("columns"), name)) return X;
            return frame[names];
        }
    }
    if (is_frame(X)) {
        nb::object columns = X.attr("columns");
        if (nb::len(columns) == width && ql::truth(columns.attr("equals")(S.pd().attr("Index")(names)))) return X;
        for (nb::handle name : names)
            if (!ql::contains(columns, name)) return X;
        return X[names];
    }
    nb::object shape = nb::getattr(X, "shape", nb::none());
    if (shape.is_none() || nb::len(shape) != 2 || ql::to_long(shape[1]) != (long long)width) return X;
    return labelled_frame(X, names);
}

// The column names a model was fitted with: a wrapper's (above), or those a
// bare estimator keeps of a fit on a frame; None when it has none.
nb::object columns_of_model(nb::handle model) {
    if (model.is_none()) return nb::none();
    if (PyObject_HasAttrString(model.ptr(), "model_fitted")) return input_columns(model);
    return names_of(model);
}

nb::object fit(nb::handle self, nb::object X, nb::object y) {
    nb::object arch = self.attr("model_architecture");
    if (arch.is_none()) return nb::borrow(self);
    if (is_frame(X)) {
        nb::object columns = ql::to_list(X.attr("columns"));
        bool named = true;
        for (nb::handle c : columns) named = named && PyUnicode_Check(c.ptr());
        self.attr("_feature_names") = named ? columns : nb::none();
    } else {
        nb::object names = nb::getattr(self, "_feature_names", nb::none());
        if (names.is_none()) names = names_of(arch);
        X = as_named_rows(names, X);
    }
    return record_fit(self, arch.attr("fit")(X, y));
}

nb::object predict(nb::handle self, nb::object X) {
    nb::object fitted = self.attr("model_fitted");
    if (fitted.is_none()) throw nb::value_error("Model not fitted");
    return fitted.attr("predict")(as_named_rows(input_columns(self), X));
}

nb::object score(nb::handle self, nb::object x, nb::object y) {
    nb::object fitted = self.attr("model_fitted");
    if (fitted.is_none()) throw nb::value_error("Fit model before calculating the score.");
    if (!fitted.is(self) && PyObject_IsInstance(fitted.ptr(), S.ScorerProtocol().ptr()) == 1)
        return fitted.attr("score")(as_named_rows(input_columns(self), x), y);
    if (PyErr_Occurred()) throw nb::python_error();
    nb::object y_pred = self.attr("predict")(x);
    return S.metrics().attr("accuracy_score")(y, y_pred);
}

nb::object has_model_fit_run(nb::handle self) { return self.attr("_model_fit_run"); }
bool isfitted(nb::handle self) { return !self.attr("model_fitted").is_none(); }

// ---- presets and precalculated predictions -------------------------------------------

// The presets are handed the user's columns as they are: text categories,
// missing values, infinities. Their scikit-learn classifiers take finite
// numbers only (the forest also missing ones), so a preset learns at fit how
// to turn each column into numbers and reuses that at predict:
// - a column is numeric when its values read as numbers (number-like text
//   too); infinities and values beyond single precision, which the forest
//   works in, are clipped to the largest single-precision magnitude, so they
//   stay the largest values instead of failing the fit;
// - any other column is a category: the forest gets one code per category
//   seen at fit, the logistic regression one indicator column per category;
//   a category met only at predict (and a missing one, for the forest) is
//   missing, which the forest routes like missing values;
// - the logistic regression cannot take missing numbers: they take the
//   column's median seen at fit; its numbers then become the share of
//   values seen at fit below them, 0 to 1 (a penalised linear model weighs
//   columns by their scale, and a rank is not moved by the extreme values
//   that would swamp a mean and a standard deviation, or the solver).
// Columns are matched by position, so arrays and frames (which the steps
// pass in turn) are read alike. What is learnt is kept as `_prepare`.
enum class Preset { Forest, Logistic };


size_t width_of(nb::handle frame) {
    nb::object columns = frame.attr("columns");
    return nb::len(columns);
}

nb::object positional_frame(nb::handle X) {
    nb::object pd = S.pd.get();
    // a nullable column's gaps (pandas' NA) are missing values, as NaN and None are
    nb::object frame = ql::numpy_missing_frame(pd.attr("DataFrame")(X));
    if (!nb::isinstance(X, pd.attr("DataFrame"))) return frame;
    nb::object width = ql::builtin("range")(width_of(frame));
    return frame.attr("set_axis")(width, nb::arg("axis") = 1);
}

bool reads_as_numbers(nb::handle column) {
    nb::object pd = S.pd.get();
    if (ql::truth(pd.attr("api").attr("types").attr("is_numeric_dtype")(column))) return true;
    try {
        pd.attr("to_numeric")(column);
        return true;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        return false;
    }
}

nb::object every_row() { return nb::slice(nb::none(), nb::none(), nb::none()); }

// The numeric columns at `positions` as one float matrix (text that is no
// number becomes missing), clipped to the finite single-precision range. The
// block is converted at once; column by column only when it holds text.
nb::object number_block(nb::handle frame, nb::handle positions) {
    nb::object np = S.np.get(), pd = S.pd.get();
    nb::object block = frame.attr("iloc")[nb::make_tuple(every_row(), positions)];
    nb::object values;
    try {
        values = block.attr("to_numpy")(nb::arg("dtype") = "float64", nb::arg("na_value") = np.attr("nan"));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        nb::object numbers = block.attr("apply")(pd.attr("to_numeric"), nb::arg("errors") = "coerce");
        values = numbers.attr("to_numpy")(nb::arg("dtype") = "float64", nb::arg("na_value") = np.attr("nan"));
    }
    const double big = ql::to_double(np.attr("finfo")(np.attr("float32")).attr("max"));
    return np.attr("clip")(values, -big, big);
}

// The categorical columns at `positions` as an object matrix of texts (1 and
// "1" are one category), missing values kept missing.
nb::object category_block(nb::handle frame, nb::handle positions) {
    nb::object np = S.np.get();
    nb::object block = frame.attr("iloc")[nb::make_tuple(every_row(), positions)].attr("astype")("object");
    nb::object values = block.attr("to_numpy")();
    nb::object missing = S.pd().attr("isna")(values);
    nb::object texts = values.attr("astype")("str").attr("astype")("object");
    texts[missing] = np.attr("nan");
    return texts;
}

// What a preset learnt at fit: the positions of its categorical and numeric
// columns, the fitted encoder and the fitted numeric transformer (None when
// numbers pass as they are). `_prepare` holds them and the classifier they
// were fitted with.
struct Learnt {
    nb::object categories, numbers, encoder, numeric;
};

nb::object make_encoder(Preset preset) {
    nb::object pre = S.preprocessing.get(), np = S.np.get();
    if (preset == Preset::Logistic)
        return pre.attr("OneHotEncoder")(nb::arg("handle_unknown") = "ignore", nb::arg("sparse_output") = false);
    return pre.attr("OrdinalEncoder")(nb::arg("handle_unknown") = "use_encoded_value",
                                      nb::arg("unknown_value") = np.attr("nan"),
                                      nb::arg("encoded_missing_value") = np.attr("nan"));
}

nb::object make_numeric(Preset preset, Py_ssize_t rows) {
    if (preset == Preset::Forest) return nb::none();
    nb::object impute = S.SimpleImputer()(nb::arg("strategy") = "median",
                                                                        nb::arg("keep_empty_features") = true);
    nb::object rank_scores = S.QuantileTransformer()(
        nb::arg("output_distribution") = "uniform",
        nb::arg("n_quantiles") = std::max<Py_ssize_t>(1, std::min<Py_ssize_t>(1000, rows)), nb::arg("random_state") = 4);
    return S.pipeline().attr("make_pipeline")(impute, rank_scores);
}

// The classifier's input: the encoded categories, then the numbers. `fit`
// fits the encoder and the numeric transformer on the way.
nb::object prepared_matrix(nb::handle X, const Learnt &learnt, bool fit) {
    nb::object frame = positional_frame(X);
    const size_t expected = nb::len(learnt.categories) + nb::len(learnt.numbers);
    if (width_of(frame) != expected)
        throw nb::value_error(("X has " + std::to_string(width_of(frame)) + " features, but the model was fitted with " +
                               std::to_string(expected) + " features.")
                                  .c_str());
    const char *step = fit ? "fit_transform" : "transform";
    nb::list blocks;
    if (nb::len(learnt.categories))
        blocks.append(learnt.encoder.attr(step)(category_block(frame, learnt.categories)));
    if (nb::len(learnt.numbers)) {
        nb::object numbers = number_block(frame, learnt.numbers);
        blocks.append(learnt.numeric.is_none() ? numbers : learnt.numeric.attr(step)(numbers));
    }
    if (blocks.size() == 1) return blocks[0];
    return S.np().attr("hstack")(blocks);
}

Learnt learnt_of(nb::handle self) {
    nb::tuple t = ql::checked<nb::tuple>(self.attr("_prepare"), "_prepare");
    return Learnt{t[0], t[1], t[2], t[3]};
}

template <Preset P>
nb::object preset_fit(nb::handle self, nb::object X, nb::object y) {
    nb::object frame = positional_frame(X);
    nb::list categories, numbers;
    nb::object iloc = frame.attr("iloc");
    const size_t n = width_of(frame);
    for (size_t j = 0; j < n; ++j) {
        const bool text = !reads_as_numbers(iloc[nb::make_tuple(every_row(), (Py_ssize_t)j)]);
        (text ? categories : numbers).append(nb::int_(j));
    }
    Learnt learnt{categories, numbers, make_encoder(P), make_numeric(P, (Py_ssize_t)nb::len(frame))};
    nb::object matrix = prepared_matrix(frame, learnt, true);
    nb::object fitted = self.attr("model_architecture").attr("fit")(matrix, y);
    self.attr("_prepare") = nb::make_tuple(learnt.categories, learnt.numbers, learnt.encoder, learnt.numeric, fitted);
    return record_fit(self, fitted);
}

nb::object preset_predict(nb::handle self, nb::object X) {
    nb::object fitted = self.attr("model_fitted");
    if (fitted.is_none()) throw nb::value_error("Model not fitted");
    // A classifier set by hand, not the one fitted through the preset, reads X as it is.
    nb::object prepare = nb::getattr(self, "_prepare", nb::none());
    if (prepare.is_none() || !prepare[4].is(fitted)) return fitted.attr("predict")(X);
    return fitted.attr("predict")(prepared_matrix(X, learnt_of(self), false));
}

// The classifier's own score, mean accuracy, on the prepared columns.
nb::object preset_score(nb::handle self, nb::object x, nb::object y) {
    if (self.attr("model_fitted").is_none()) throw nb::value_error("Fit model before calculating the score.");
    return S.metrics().attr("accuracy_score")(y, preset_predict(self, x));
}

void forest_init(nb::handle self, nb::object model_label, nb::kwargs) {
    nb::object rf = S.RandomForestClassifier()(
        nb::arg("n_estimators") = 100, nb::arg("min_samples_leaf") = 3, nb::arg("max_features") = 0.5,
        nb::arg("max_depth") = 30, nb::arg("n_jobs") = -1, nb::arg("oob_score") = false, nb::arg("random_state") = 4);
    base_init(self, nb::none(), rf, model_label);
}

void logistic_init(nb::handle self, nb::object model_label) {
    nb::object lr = S.LogisticRegression()(nb::arg("random_state") = 4,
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
    nb::object pd = S.pd.get();
    nb::object stored = self.attr("features");
    nb::object label = self.attr("prediction_label");
    nb::object frame;
    if (nb::isinstance(X, pd.attr("DataFrame"))) {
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

struct ProtocolMember {
    const char *name;
    std::vector<Param> params;
    const char *doc;
};

nb::object protocol(nb::module_ &m, const char *name, const char *doc, std::vector<ProtocolMember> members) {
    ql::Class c(name, m);
    c.bases({S.Protocol.get()}).doc(doc);
    for (auto &member : members) c.protocol_member(member.name, member.params, member.doc);
    nb::object cls = S.typing().attr("runtime_checkable")(c.build());
    m.attr(name) = cls;
    return cls;
}

}  // namespace

nb::object quor::models::rows_for(nb::handle model, nb::handle X, nb::handle columns) {
    return as_named_rows(columns_of_model(model), nb::borrow(X), columns);
}

nb::object quor::models::predict(nb::handle model, nb::handle X, nb::handle columns) {
    return model.attr("predict")(rows_for(model, X, columns));
}

const char *const kFitDoc =
    "Fit the model on the features X and the target y.\n\nReturns\n-------\nself\n    The model, now fitted.";
const char *const kPredictDoc = "The fitted model's predictions for the features X.";
const char *const kScoreDoc =
    "The fitted estimator's own score of x against y when it has one, else the accuracy of the\n"
    "model's predictions for x.";
const char *const kAccuracyDoc = "The accuracy of the model's predictions for x against y.";

QL_MODULE("quor_lumbrel.core.models.model", m) {
    protocol(m, "ClassifierProtocol", "A protocol that defines the interface for classifier models.",
             {{"fit", {Param{"self"}, Param{"X"}, Param{"y"}}, "Learn from the features X and the target y."},
              {"predict", {Param{"self"}, Param{"X"}}, "Predict the target of the rows of the features X."}});
    protocol(m, "ScorerProtocol", "A protocol for scoring the predictions of a classifier model.",
             {{"score", {Param{"self"}, Param{"x"}, Param{"y"}}, "A score of the predictions for x against the target y."}});

    nb::object BaseModel = ql::Class("BaseModel", m)
        .doc("A model the library evaluates: an estimator to fit (`model_architecture`) and/or one\n"
             "already fitted (`model_fitted`), with a label.")
        .attr("NAME", nb::str("BaseModel"))
        .method("__init__", &base_init, nb::arg("self"), nb::kw_only(), nb::arg("model_fitted") = nb::none(),
                nb::arg("model_architecture") = nb::none(), nb::arg("model_label") = nb::none())
        .method("fit", &fit, nb::arg("self"), nb::arg("X"), nb::arg("y"), kFitDoc)
        .method("predict", &predict, nb::arg("self"), nb::arg("X"), kPredictDoc)
        .method("score", &score, nb::arg("self"), nb::arg("x"), nb::arg("y"), kScoreDoc)
        .method("_input_columns", &input_columns, nb::arg("self"))
        .property("has_model_fit_run", &has_model_fit_run, ql::docstring{"Whether `fit` has fitted the model."})
        .property("isfitted", &isfitted, ql::docstring{"Whether the model holds a fitted estimator."})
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
        .doc("A random-forest classifier the library fits on the dataset's features.")
        .method("fit", &preset_fit<Preset::Forest>, nb::arg("self"), nb::arg("X"), nb::arg("y"), kFitDoc)
        .method("predict", &preset_predict, nb::arg("self"), nb::arg("X"), kPredictDoc)
        .method("score", &preset_score, nb::arg("self"), nb::arg("x"), nb::arg("y"), kAccuracyDoc)
        .build();
    m.attr("DefaultLogisticRegression") = ql::Class("DefaultLogisticRegression", m).bases({BaseModel})
        .attr("NAME", nb::str("LogisticRegression"))
        .method("__init__", &logistic_init, nb::arg("self"), nb::arg("model_label") = nb::none())
        .doc("A logistic-regression classifier the library fits on the dataset's features.")
        .method("fit", &preset_fit<Preset::Logistic>, nb::arg("self"), nb::arg("X"), nb::arg("y"), kFitDoc)
        .method("predict", &preset_predict, nb::arg("self"), nb::arg("X"), kPredictDoc)
        .method("score", &preset_score, nb::arg("self"), nb::arg("x"), nb::arg("y"), kAccuracyDoc)
        .build();
    m.attr("PrecalculatedModel") = ql::Class("PrecalculatedModel", m).bases({BaseModel})
        .attr("NAME", nb::str("Precalculated"))
        .method("__init__", &precalc_init, nb::arg("self"), nb::arg("features"), nb::arg("prediction_label"),
                nb::arg("model_label") = nb::none())
        .doc("A model whose predictions were made beforehand: `features` holds rows with their prediction\n"
             "in the column `prediction_label`.")
        .method("fit", &precalc_fit, nb::arg("self"), nb::arg("X"), nb::arg("y"),
                "Nothing to fit: the predictions were made beforehand. Returns the model.")
        .method("predict", &precalc_predict, nb::arg("self"), nb::arg("X"),
                "The stored predictions of the rows of X, looked up in `features`.")
        .build();
    // The wrappers take frames or arrays as scikit-learn's estimators do; fit gives the wrapper back.
    using ql::hint;
    const ql::HintTable hints{
        {"X", hint("pandas.DataFrame | numpy.ndarray")},
        {"x", hint("pandas.DataFrame | numpy.ndarray")},
        {"y", hint("pandas.Series | numpy.ndarray")},
        // what a user's estimator gives back is its own
        {"ClassifierProtocol.fit", hint("Any")},
        {"ClassifierProtocol.predict", hint("Any")},
        {"ScorerProtocol.score", hint("Any")},
        {"fit", ql::imp("typing").attr("Self")},
        {"predict", hint("numpy.ndarray")},
        {"score", hint("float")},
        {"has_model_fit_run", hint("bool")},
        // the user's own estimator, as given
        {"model_fitted", hint("Any")},
        {"model_architecture", hint("Any")},
        {"model_label", hint("str")},
        {"features", hint("pandas.DataFrame")},
        {"prediction_label", hint("str")},
        {"kwargs", hint("Any")},
    };
    ql::fill_hints(m, {&hints});
}
