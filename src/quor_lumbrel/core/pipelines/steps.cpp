// quor_lumbrel.core.pipelines.steps: the model, metric and repair steps.
//
// Steps meet only through the pipeline's store. Random draws stay on numpy's
// generators and scikit-learn's estimators so that results match a direct
// numpy/scikit-learn computation; the per-value loops of binning run here.
//
// Predictions a step made itself are keyed on the model's fit stamp and on
// the dataset they were made for: a refit (through these steps or by the
// user's own call of the model's fit) or a newer
// repaired dataset makes the step predict again instead of pairing stale
// predictions with new labels. The repaired-model step fits a clone of the
// pipeline's model, so the user's model (shared with the baseline pipeline)
// is never retrained on repaired data behind the caller's back, and the
// change statistics compare the untouched baseline model with the repaired one.
#include "ql/checked.h"
#include "ql/pairwise_sum.h"
#include "ql/classes.h"
#include "ql/convert.h"
#include "kpi_steps.h"
#include "ql/module.h"
#include "ql/numeric_view.h"
#include "steps_segments.h"
#include "estimator_input.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>
#include "ql/state.h"
#include "quor_lumbrel/core/pipelines/pipeline_hints.h"
#include "quor_lumbrel/core/models/model_rows.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref accuracy{"accuracy", "quor_lumbrel.core.metrics.accuracy"};
    ql::Ref base{"base", "sklearn.base"};
    ql::Ref bias{"bias", "quor_lumbrel.core.metrics.bias"};
    ql::Ref BiasPandasDataset{"BiasPandasDataset", "quor_lumbrel.core.datasets.pandas", "BiasPandasDataset"};
    ql::Ref calculation_handlers{"calculation_handlers", "quor_lumbrel.core.calculation_handlers"};
    ql::Ref cluster{"cluster", "sklearn.cluster"};
    ql::Ref copy{"copy", "copy"};
    ql::Ref measures{"measures", "quor_lumbrel.core.measures"};
    ql::Ref metrics{"metrics", "quor_lumbrel.core.metrics.metrics"};
    ql::Ref NearestNeighbors{"NearestNeighbors", "sklearn.neighbors", "NearestNeighbors"};
    ql::Ref np{"np", "numpy"};
    ql::Ref pd{"pd", "pandas"};
    ql::Ref StandardScaler{"StandardScaler", "sklearn.preprocessing", "StandardScaler"};
    ql::Ref stats{"stats", "scipy.stats"};
    ql::Ref Step{"Step", "quor_lumbrel.core.pipelines.step", "Step"};
    // This module itself. group_label_execute reaches generate_cluster_labels through it, so a
    // function put in its place on the module is the one called.
    ql::Ref steps{"steps", "quor_lumbrel.core.pipelines.steps"};
    ql::Ref utils{"utils", "quor_lumbrel.core.utils"};
    ql::Ref WeakKeyDictionary{"WeakKeyDictionary", "weakref", "WeakKeyDictionary"};
    // How often each model was fitted here (weakly keyed by model): a step refits only a model it has not seen.
    ql::Ref fit_generations{"_fit_generations", [] { return nanobind::object(ql::imp("weakref").attr("WeakKeyDictionary")()); }};
    ql::Ref true_pos_rate{"true_pos_rate", "quor_lumbrel.core.metrics.accuracy", "true_pos_rate"};
    ql::Ref metric_diff{"metric_diff", "quor_lumbrel.core.metrics.metrics", "metric_diff"};
    ql::Ref metric_protected{"metric_protected", "quor_lumbrel.core.metrics.metrics", "metric_protected"};
    ql::Ref predictions_changed{"predictions_changed", "quor_lumbrel.core.metrics.metrics", "predictions_changed"};
};
ql::ModuleState<State> S("quor_lumbrel.core.pipelines.steps");
}  // namespace

namespace {
namespace nb = nanobind;
using ql::Param;




// ---------------------------------------------------------------- helpers

// Runs `f`; a missing attribute (the store's missing-entry error among them)
// is logged at error level with its traceback and reported as false.
template <typename F>
bool guarded(nb::handle log, const char *message, F &&f) {
    // Only AttributeError turns into false; any other Python error passes through to the caller.
    // Whatever `f` did before it threw stays done, so callers return or skip on false instead of
    // going on with half-set variables.
    try {
        f();
        return true;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        log.attr("error")(nb::str(message), nb::arg("exc_info") = e.value());
        return false;
    }
}

// record_threshold appends to what this returns, so it relies on the store handing back the list
// it holds.
nb::object thresholds_list(nb::handle store) {
    store.attr("set_default")("thresholds", nb::list());
    return store.attr("thresholds");
}

// Adds one (step, parameter, value) tuple per run: a step executed twice leaves two entries, in
// the order of execution.
void record_threshold(nb::handle store, const char *step, const char *param, nb::handle value) {
    thresholds_list(store).attr("append")(nb::make_tuple(nb::str(step), nb::str(param), value));
}

// The number of times fit_model has fitted this model, 0 for one it has not met. The lookup needs
// a weak reference to the model, and that is where the TypeError handled below comes from.
int fit_generation(nb::handle model) {
    try {
        return (int)ql::to_long(S.fit_generations().attr("get")(model, 0));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_TypeError)) throw;  // not weakly referenceable: never fitted by these steps
        return 0;
    }
}

// Fits through the model's own fit and bumps its generation, so cached
// predictions of that model are known to be stale.
void fit_model(nb::handle model, nb::handle x, nb::handle y) {
    // The fit comes first, so a fit that throws leaves the count where it was.
    model.attr("fit")(x, y);
    try {
        // The first fit stores 1 and the next 2; predictions stamped with 1 then no longer match
        // in same_stamp and are made again.
        S.fit_generations()[model] = nb::int_(fit_generation(model) + 1);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_TypeError)) throw;  // not weakly referenceable: no cache key
    }
}

// bool is a subclass of int in Python, so it is ruled out explicitly. numpy's float64 is a Python
// float and passes, while numpy's int64 is not an int and sends the caller to the numpy route.
bool plain_number(nb::handle v) {
    return !PyBool_Check(v.ptr()) && (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()));
}

// `ok` is only ever set to false here, never back to true, so a caller can pass one flag through
// several calls and test it once at the end. On failure the vector returned is empty.
std::vector<double> as_doubles(nb::handle arr, bool &ok) {
    std::vector<double> out;
    ql::NumericView v(arr);
    if (!v.valid() || v.ndim() != 1) { ok = false; return out; }
    out.resize((size_t)v.rows());
    // The visitor is handed the column in its own element type and each value is widened to
    // double. Integers beyond 2^53 can lose their last digits in this.
    v.visit([&](auto c) { for (Py_ssize_t i = 0; i < c.size; ++i) out[(size_t)i] = (double)c[i]; });
    return out;
}

// The keyword set every metric of these steps is called with.
nb::dict metric_kwargs(nb::handle pred, nb::handle label, nb::handle prot, nb::handle data, nb::handle bias_params) {
    // A new dict for each call: callers add a `metric` key to what they get, and that key must not
    // reach the next plain metric call.
    nb::dict kw;
    kw["pred"] = pred;
    kw["label"] = label;
    kw["protected"] = prot;
    kw["data"] = data;
    kw["positive_outcome_label"] = bias_params.attr("positive_outcome_label");
    kw["negative_outcome_label"] = bias_params.attr("negative_outcome_label");
    kw["privileged"] = bias_params.attr("privileged");
    kw["unprivileged"] = bias_params.attr("unprivileged");
    return kw;
}

// Calls `fn` with keywords only. PyObject_Call gives a new reference, so it is taken over with
// steal; a null result means a Python error is already set, and python_error carries it on.
nb::object call_kw(nb::handle fn, nb::dict kw) {
    PyObject *r = PyObject_Call(fn.ptr(), nb::tuple().ptr(), kw.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

bool name_in(const std::string &n, std::initializer_list<const char *> names) {
    for (const char *x : names)
        if (n == x) return true;
    return false;
}

// The three lists do not run in parallel, as some metrics are left out of some of them. `accuracy`
// alone gives one overall entry, one per-group entry and no difference; `equal_opportunity` gives
// none, one and one; `individual_fairness_cf` gives one, none and none.
struct MetricLists {
    nb::list overall, per_group, diff;
};

// Overall, per-group and difference results of each metric, by name; the
// overall entry is either the metric's value under its name or the record.
MetricLists compute_metrics(nb::handle metrics, nb::handle pred, nb::handle label, nb::handle prot, nb::handle data,
                            nb::handle bias_params, bool overall_as_record) {
    MetricLists out;
    for (nb::handle metric : metrics) {
        // The choices below go by the function's `__name__`, so a metric needs that attribute, and
        // a caller's own function with one of the listed names is treated like the library's.
        std::string name = nb::cast<std::string>(nb::str(metric.attr("__name__")));
        if (!name_in(name, {"equal_opportunity", "equal_odds_tpr", "equal_odds_tnr"})) {
            nb::object rec = call_kw(metric, metric_kwargs(pred, label, prot, data, bias_params));
            // metrics_execute asks for the plain form, such as {"accuracy": 0.9}, and
            // repaired_metrics_execute for the whole record. Readers of `computed_metrics`
            // therefore meet two shapes, depending on the step that wrote it.
            if (overall_as_record) out.overall.append(rec);
            else {
                nb::dict d;
                d[nb::str(name.c_str())] = rec.attr("value");
                out.overall.append(d);
            }
        }
        if (name != "individual_fairness_cf") {
            // The wrapper functions take the metric itself as one more keyword and call for the
            // same inputs as the metric does.
            nb::dict kw = metric_kwargs(pred, label, prot, data, bias_params);
            kw["metric"] = metric;
            out.per_group.append(call_kw(S.metric_protected(), kw));
        }
        // These four give no difference entry. Every other name does, a caller's own metric
        // included.
        if (!name_in(name, {"accuracy", "true_pos_rate", "true_neg_rate", "individual_fairness_cf"})) {
            nb::dict kw = metric_kwargs(pred, label, prot, data, bias_params);
            kw["metric"] = metric;
            out.diff.append(call_kw(S.metric_diff(), kw));
        }
    }
    return out;
}

// The entries are keyed by the pipeline's name, so a later metrics step of the same pipeline
// replaces the earlier results. The three dicts must already be in the store.
void file_metrics(nb::handle pipeline, const MetricLists &r) {
    nb::object store = pipeline.attr("store");
    nb::object name = pipeline.attr("name");
    store.attr("computed_metrics")[name] = r.overall;
    store.attr("protected_metrics")[name] = r.per_group;
    store.attr("diff_metrics")[name] = r.diff;
}

// Tells predictions the step made from those a caller gave: only cached_predict writes
// `_prediction_key`. The instance's own dict is read directly, so a class attribute or a custom
// attribute lookup plays no part.
bool made_prediction(nb::handle self) {
    nb::object d = nb::steal(PyObject_GenericGetDict(self.ptr(), nullptr));
    if (!d.is_valid()) throw nb::python_error();
    return PyDict_GetItemString(d.ptr(), "_prediction_key") != nullptr;
}

// What a model's predictions depend on besides the rows: the fit generation
// these steps give it, the count of fits the wrapper itself keeps (moved by
// any call of its fit, the user's own refit included) and the fitted
// estimator object (replaced by hand, or by a fit that returns a new one).
nb::object fit_stamp(nb::handle model) {
    // same_stamp depends on this order: two counts compared by value, then the estimator compared
    // by identity. A wrapper without `_fit_count` or `model_fitted` gets 0 and None, and its stamp
    // then moves only with fit_model.
    return nb::make_tuple(nb::int_(fit_generation(model)), nb::getattr(model, "_fit_count", nb::int_(0)),
                          nb::getattr(model, "model_fitted", nb::none()));
}

bool same_stamp(nb::handle first, nb::handle second) {
    nb::tuple a = ql::checked<nb::tuple>(first, "first"), b = ql::checked<nb::tuple>(second, "second");
    // The estimator is compared by identity, since a fit may return a new object with equal
    // settings and the old predictions would not belong to it.
    return ql::to_long(a[0]) == ql::to_long(b[0]) && nb::borrow(a[1]).equal(b[1]) && a[2].is(b[2]);
}

// Predictions made by the step itself are remembered with what they were made
// from (the model, its fit stamp, the rows); any change means predict
// again. `source` is what the rows come from (the rows themselves, or the
// dataset whose parts are new frames at every access). Predictions given by
// the caller are used as given.
nb::object cached_predict(nb::handle self, nb::handle model, nb::handle x, nb::handle source) {
    // Returns `self.pred` when it still holds and predicts again otherwise. Three cases follow:
    // nothing predicted yet, predictions from the caller, and predictions of the step's own that
    // have to match their key.
    nb::object pred = self.attr("pred");
    nb::object d = nb::steal(PyObject_GenericGetDict(self.ptr(), nullptr));
    if (!d.is_valid()) throw nb::python_error();
    PyObject *own = PyDict_GetItemString(d.ptr(), "_prediction_key");
    // The stamp is read before predicting, so the key describes the model as it was when the
    // prediction began.
    nb::object stamp = fit_stamp(model);
    if (!pred.is_none()) {
        // Predictions without a key came from the caller and are returned without a look at the
        // model or the rows.
        if (!own) return pred;
        nb::tuple key = ql::checked<nb::tuple>(own, "own");
        // The key is (model, stamp, source). Model and source are compared by identity, so rows
        // edited in place within the same object do not count as a change.
        if (key[0].is(model) && key[2].is(source) && same_stamp(key[1], stamp)) return pred;
    }
    pred = quor::models::predict(model, x);
    self.attr("pred") = pred;
    // The key holds references to the model and the source. Neither can be freed while the key
    // lives, so a new object cannot turn up at the old address and pass the identity test.
    nb::object key = nb::make_tuple(model, stamp, source);
    if (PyDict_SetItemString(d.ptr(), "_prediction_key", key.ptr()) < 0) throw nb::python_error();
    return pred;
}

// ---------------------------------------------------------------- model fitting and metrics

void fit_model_init(nb::handle self, nb::object x, nb::object y, nb::object refit) {
    // Nothing is fitted or checked at construction; execute reads these attributes when it runs,
    // so they may still be set in between.
    self.attr("x") = x;
    self.attr("y") = y;
    self.attr("refit") = refit;
}

void fit_model_execute(nb::handle self, nb::handle log, nb::handle pipeline, nb::kwargs) {
    nb::object model = pipeline.attr("get_model")();
    // An unfitted wrapper is one whose `model_fitted` is None.
    bool fitted = !model.attr("model_fitted").is_none();
    // Without `refit` a fitted model is left alone, and nothing is logged.
    if (fitted && !ql::truth(self.attr("refit"))) return;
    log.attr("info")(fitted ? "Refitting model" : "Fitting model");
    // Going through fit_model rather than the model's own fit moves the generation count, which
    // makes cached predictions of this model out of date.
    fit_model(model, self.attr("x"), self.attr("y"));
}

void metrics_init(nb::handle self, nb::object x, nb::object pred, nb::object label, nb::object prot,
                  nb::object bias_params, nb::object metrics) {
    // Only None brings the default. An empty list is kept and leads to three empty result lists.
    if (metrics.is_none()) {
        nb::list l;
        l.append(S.true_pos_rate());
        metrics = l;
    }
    self.attr("metrics") = metrics;
    self.attr("x") = x;
    self.attr("pred") = pred;
    self.attr("label") = label;
    self.attr("protected") = prot;
    self.attr("bias_params") = bias_params;
}

void metrics_execute(nb::handle self, nb::handle log, nb::handle pipeline, nb::kwargs) {
    nb::object x = self.attr("x");
    nb::object pred = self.attr("pred");
    // Predictions given by the caller skip the model altogether, so no `model` is needed on the
    // pipeline for them. The step's own earlier predictions go through cached_predict again, which
    // checks that the model and `x` are still the same.
    if (pred.is_none() || made_prediction(self)) pred = cached_predict(self, pipeline.attr("model"), x, x);
    MetricLists r = compute_metrics(self.attr("metrics"), pred, self.attr("label"), self.attr("protected"), x,
                                    self.attr("bias_params"), false);
    file_metrics(pipeline, r);
    log.attr("info")("Computed metrics for the initial dataset");
}

// ---------------------------------------------------------------- group resampling and repaired datasets

// The values of a group given as one value or a list of values, as plain
// numbers; false when any is not one.
bool group_numbers(nb::handle group, std::vector<double> &out) {
    // Appends one value and reports whether it was a plain number. Values already appended stay in
    // `out` on a false result, so the caller must then drop the whole vector.
    auto one = [&](nb::handle v) {
        if (!plain_number(v)) return false;
        out.push_back(ql::to_double(v));
        return true;
    };
    // Only a list or a tuple counts as several values. A numpy array or a string fails the number
    // test below and leads to the numpy route.
    if (PyList_Check(group.ptr()) || PyTuple_Check(group.ptr())) {
        for (nb::handle v : group)
            if (!one(v)) return false;
        return true;
    }
    return one(group);
}

// Ascending row positions of the four cells (unprivileged positive,
// privileged positive, unprivileged negative, privileged negative) in one
// pass, when labels, protected values and the four settings are plain
// numbers; false otherwise (numpy's isin and equality decide then).
bool native_cells(nb::handle label, nb::handle prot, nb::handle positive, nb::handle negative, nb::handle privileged,
                  nb::handle unprivileged, nb::object idx[4]) {
    std::vector<double> priv, unpriv;
    // All four settings have to be plain numbers before the columns are looked at; text outcomes
    // such as "yes" end here.
    if (!plain_number(positive) || !plain_number(negative) || !group_numbers(privileged, priv) ||
        !group_numbers(unprivileged, unpriv))
        return false;
    bool ok = true;
    std::vector<double> l = as_doubles(label, ok), p = as_doubles(prot, ok);
    if (!ok || l.size() != p.size()) return false;
    double po = ql::to_double(positive), ne = ql::to_double(negative);
    auto member = [](const std::vector<double> &g, double v) { return std::find(g.begin(), g.end(), v) != g.end(); };
    std::vector<int64_t> cell[4];
    for (size_t i = 0; i < l.size(); ++i) {
        // Labels [1, 0, 1, 0] with protected values [0, 0, 1, 1], positive 1, negative 0,
        // privileged 1 and unprivileged 0 put row 0 in cell 0, row 2 in cell 1, row 1 in cell 2
        // and row 3 in cell 3. A protected value listed in both groups puts its row in both cells;
        // one listed in neither leaves the row out.
        bool u = member(unpriv, p[i]), q = member(priv, p[i]);
        // A missing label is NaN, which equals neither outcome, so its row lands in no cell and is
        // never drawn.
        bool pos = l[i] == po, neg = l[i] == ne;
        if (u && pos) cell[0].push_back((int64_t)i);
        if (q && pos) cell[1].push_back((int64_t)i);
        if (u && neg) cell[2].push_back((int64_t)i);
        if (q && neg) cell[3].push_back((int64_t)i);
    }
    // `idx` is written only from here on, after every check has passed, so a false return leaves
    // it untouched for the numpy route.
    nb::object numpy = S.np.get();
    for (int c = 0; c < 4; ++c) {
        // The memcpy below needs intp to be as wide as int64_t, which holds on 64-bit platforms.
        nb::object arr = numpy.attr("empty")(cell[c].size(), nb::arg("dtype") = numpy.attr("intp"));
        // An empty cell has nothing to copy, and an empty vector's data pointer may be null, so
        // the copy is skipped.
        if (!cell[c].empty()) {
            Py_buffer b{};
            if (PyObject_GetBuffer(arr.ptr(), &b, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE) < 0) throw nb::python_error();
            std::memcpy(b.buf, cell[c].data(), cell[c].size() * sizeof(int64_t));
            PyBuffer_Release(&b);
        }
        idx[c] = arr;
    }
    return true;
}

// Splits the rows into four cells by group and outcome, draws the two cells of each outcome to one
// size, and takes the drawn rows from all three inputs. The native and the numpy route fill the
// cells in the same order, so everything after them is shared.
nb::tuple resample_group(nb::object data, nb::object label, nb::object prot, nb::object positive, nb::object negative,
                         nb::object privileged, nb::object unprivileged, nb::object ratio, nb::object seed) {
    nb::object numpy = S.np.get();
    nb::object idx[4], sample[4];
    // Plain arrays are needed because the positions index them below: a pandas Series would look
    // the numbers up as index labels.
    label = numpy.attr("asarray")(label);
    prot = numpy.attr("asarray")(prot);
    if (!native_cells(label, prot, positive, negative, privileged, unprivileged, idx)) {
        // The general route, for text and other kinds of values: isin takes either one value or a
        // list, and the boolean arrays are combined element by element.
        nb::object in_unpriv = numpy.attr("isin")(prot, unprivileged);
        nb::object in_priv = numpy.attr("isin")(prot, privileged);
        nb::object is_pos = numpy.attr("equal")(label, positive);
        nb::object is_neg = numpy.attr("equal")(label, negative);
        nb::object cells[4] = {in_unpriv.attr("__and__")(is_pos), in_priv.attr("__and__")(is_pos),
                               in_unpriv.attr("__and__")(is_neg), in_priv.attr("__and__")(is_neg)};
        // flatnonzero gives ascending positions as native_cells does, so one seed draws the same
        // rows by either route.
        for (int i = 0; i < 4; ++i) idx[i] = numpy.attr("flatnonzero")(cells[i]);
    }
    double r = ql::to_double(ratio);
    // The size both cells are drawn to. Cells of 30 and 50 with ratio 0.5 give 30 * 0.5 + 50 * 0.5
    // = 40; cells of 10 and 15 give 12.5, cut to 12. Ratio 0 keeps the smaller size and ratio 1
    // the larger.
    auto target = [&](nb::handle a, nb::handle b) {
        double ca = (double)nb::len(a), cb = (double)nb::len(b);
        double lo = std::min(ca, cb), hi = std::max(ca, cb);
        return std::trunc(lo * (1 - r) + hi * r);
    };
    double pos_label = target(idx[0], idx[1]);
    double neg_label = target(idx[2], idx[3]);
    // One generator serves all four draws, so their order is part of the result: swapping the two
    // pair calls, or the two choices within one, gives other rows for the same seed. A seed of
    // None gives new rows on each run.
    nb::object rng = numpy.attr("random").attr("default_rng")(nb::arg("seed") = seed);
    auto pair = [&](int a, int b, double n) {
        // choice cannot draw from an empty array, and an outcome seen in one group only has
        // nothing to be balanced against, so such a pair keeps its rows as they are.
        if (n > 0 && nb::len(idx[a]) > 0 && nb::len(idx[b]) > 0) {
            nb::int_ size((long long)n);
            // Drawing with replacement lets a cell grow past its own size. It also means that a
            // cell already at the target is redrawn, with some rows repeated and others absent.
            sample[a] = rng.attr("choice")(idx[a], nb::arg("size") = size, nb::arg("replace") = true);
            sample[b] = rng.attr("choice")(idx[b], nb::arg("size") = size, nb::arg("replace") = true);
        } else {
            sample[a] = idx[a];
            sample[b] = idx[b];
        }
    };
    pair(0, 1, pos_label);
    pair(2, 3, neg_label);
    // The output follows the order of the cells, not that of the input rows, and a row in none of
    // the four cells is gone.
    nb::list order;
    for (auto &s : sample) order.append(s);
    nb::object all = numpy.attr("concatenate")(order, nb::arg("axis") = 0);
    // One position array indexes data, labels and protected values alike, which keeps each row's
    // three parts together.
    nb::object take_d = numpy.attr("asarray")(data).attr("__getitem__")(all);
    nb::object take_l = label.attr("__getitem__")(all);
    nb::object take_p = prot.attr("__getitem__")(all);
    return nb::make_tuple(take_d, take_l, take_p, nb::make_tuple(sample[0], sample[1], sample[2], sample[3]));
}


// A new bias dataset from nine parts (training, validation, testing: features,
// target, protected) carrying the parent's history; the repaired datasets
// keep the parent's protected name too.
nb::object derived_dataset(nb::handle parent, std::initializer_list<nb::handle> parts, nb::handle col, nb::handle name,
                           bool keep_protected_name) {
    // The order of these names is the order in which callers must list the parts: features,
    // target, protected for training, then for validation, then for testing.
    static const char *keys[9] = {"x_train", "y_train", "protected_train", "x_valid", "y_valid",
                                  "protected_valid", "x_test", "y_test", "protected_test"};
    nb::dict kw;
    int i = 0;
    // There are nine keys and `i` is not checked against that, so a caller must not pass more than
    // nine parts.
    for (nb::handle part : parts) kw[keys[i++]] = part;
    kw["col"] = col;
    kw["history"] = parent.attr("history");
    // Only the repaired datasets hand on the protected name; for a binned dataset the keyword is
    // left out and the dataset class decides.
    if (keep_protected_name) kw["protected_name"] = parent.attr("protected_name");
    kw["name"] = name;
    return call_kw(S.BiasPandasDataset.get(), kw);
}

// Takes the test part's protected values before its target, the other way round from the first two
// parts. The call below puts them back in the order derived_dataset expects, and resample_execute
// passes them in this function's order.
nb::object make_repaired_dataset(nb::object parent, nb::object x_train_r, nb::object y_train_r,
                                 nb::object protected_train_r, nb::object x_valid_r, nb::object y_valid_r,
                                 nb::object protected_valid_r, nb::object x_test_r, nb::object protected_test_r,
                                 nb::object y_test_r, nb::object col, nb::object name) {
    return derived_dataset(parent, {x_train_r, y_train_r, protected_train_r, x_valid_r, y_valid_r, protected_valid_r,
                                    x_test_r, y_test_r, protected_test_r}, col, name, true);
}

// ---------------------------------------------------------------- segment resampling

enum class Family { Biased, Unbiased, Custom };

// Pointers to string literals, which live as long as the program, so the struct can be copied and
// returned freely.
struct FamilyText {
    const char *cls, *tag, *list_missing, *mask_missing;
};

// `cls` is used for more than messages: it is the step name in the recorded thresholds and the
// name of the repaired dataset.
FamilyText texts(Family f) {
    switch (f) {
    case Family::Biased:
        return {"ResampleBiasedSegmentsStep", "Repair - Resample biased groups",
                "failed to retrieve a list of biased segments from pipeline.store.biased_segment_labels during step "
                "ResampleBiasedSegmentsStep",
                "Failed to resample segment during                    ResampleBiasedSegmentsStep because there is no "
                "mask                    to define it in pipeline.store.segment_masks[seg]"};
    case Family::Unbiased:
        return {"ResampleUnbiasedSegmentsStep", "Repair - Resample unbiased groups",
                "failed to retrieve a list of all segment labels from pipeline.store.all_segment_labels and a list of "
                "biased segments from pipeline.store.biased_segment_labels during step ResampleUnbiasedSegmentsStep",
                "Failed to resample segment during ResampleUnbiasedSegmentsStep because there is no mask to define it "
                "in pipeline.store.segment_masks[seg]"};
    default:
        // The custom step has no messages for missing entries because it takes its masks from the
        // caller and never asks the store for segment labels or masks.
        return {"ResampleCustomSegmentsStep", "Repair - Resample user-defined groups", "", ""};
    }
}

// Labels of every segment not flagged, each once, in sorted order when the
// labels sort (else in the order of the full list).
nb::list unbiased_labels(nb::handle all, nb::handle biased) {
    // All labels [3, 1, 2, 3] with biased [2] give [3, 1], sorted to [1, 3]. The sets make the
    // membership tests quick but need hashable labels; an unhashable biased label makes the set
    // fail and the error is passed on.
    nb::object bset = nb::steal(PySet_New(biased.ptr()));
    if (!bset.is_valid()) throw nb::python_error();
    nb::list out;
    nb::object seen = nb::steal(PySet_New(nullptr));
    for (nb::handle l : all) {
        if (ql::contains(bset, l) || ql::contains(seen, l)) continue;
        PySet_Add(seen.ptr(), l.ptr());
        out.append(l);
    }
    // Labels of mixed kinds, such as numbers and text, cannot be compared and make the sort fail.
    // That error has to be cleared, or the next Python call would start with an exception pending.
    if (PyList_Sort(out.ptr()) < 0) PyErr_Clear();
    return out;
}

// The common body of the three resampling steps. They differ in where the segments and masks come
// from; after that each segment's rows go through resample_group, and the results are joined into
// the training part of one new dataset.
void resample_execute(Family fam, nb::handle self, nb::handle log, nb::handle pipeline) {
    FamilyText t = texts(fam);
    nb::object store = pipeline.attr("store");
    // The ratio and the tag are recorded before any of the early returns, so they are present even
    // when no dataset comes out.
    record_threshold(store, t.cls, "ratio_resample", self.attr("ratio_resample"));
    pipeline.attr("add_tag")(t.tag);
    nb::object bp = store.attr("bias_params");
    nb::object positive = bp.attr("positive_outcome_label"), negative = bp.attr("negative_outcome_label");
    nb::object privileged = bp.attr("privileged"), unprivileged = bp.attr("unprivileged");

    nb::list segs;          // segment labels or mask names
    nb::object masks_given; // the custom step's own masks
    if (fam == Family::Custom) {
        // The keys of the caller's dict name the segments, and each mask is looked up by its key
        // in the loop below.
        masks_given = self.attr("segment_masks");
        segs = ql::to_list(masks_given);
    } else {
        // The labels are looked up once and kept on the step: a second run uses the same
        // `feature_list` and does not read the store again. A list given by the caller is used
        // unfiltered.
        if (self.attr("feature_list").is_none()) {
            bool ok = guarded(log, t.list_missing, [&] {
                if (fam == Family::Biased) self.attr("feature_list") = store.attr("biased_segment_labels");
                else {
                    // Both store entries are read inside the guard, so either one missing ends in
                    // the same logged message and an early return.
                    nb::object all = store.attr("all_segment_labels");
                    self.attr("feature_list") = unbiased_labels(all, store.attr("biased_segment_labels"));
                }
            });
            if (!ok) return;
        }
        segs = ql::to_list(self.attr("feature_list"));
    }
    if (fam == Family::Biased) log.attr("info")(nb::str("Biased Segments = ") + ql::to_str(self.attr("feature_list")));

    nb::object ds = store.attr("dataset");
    // The same choice as in segment_frame and segment_rows: the masks have one entry per row of
    // that part, so the rows cut here must come from it too.
    bool train = ql::to_long(ds.attr("number_of_training_samples")) > 0;
    // Arrays are indexed by position, which is how the masks are laid out; the pandas index of the
    // frames plays no part.
    nb::object seg_data = ds.attr(train ? "features_training" : "features_validation").attr("to_numpy")();
    nb::object seg_target = ds.attr(train ? "target_training" : "target_validation").attr("to_numpy")();
    nb::object seg_prot = ds.attr(train ? "protected_training" : "protected_validation").attr("to_numpy")();
    Py_ssize_t n_rows = nb::len(seg_target);

    nb::list xs, ys, ps;
    nb::dict rep_indx;
    for (nb::handle seg : segs) {
        nb::object mask;
        if (fam == Family::Custom) {
            mask = masks_given[seg];
            // A mask of any other length, longer as well as shorter, cannot index the rows. The
            // segment is skipped and the others go on.
            if ((Py_ssize_t)nb::len(mask) != n_rows) {
                log.attr("warning")("Length of mask for segment is shorter than the length of the training dataset");
                continue;
            }
        } else if (!guarded(log, t.mask_missing, [&] { mask = store.attr("segment_masks"); })) {
            continue;
        } else {
            mask = mask[seg];
        }
        // The conversion to bool matters: a mask of integers 0 and 1 would otherwise be read as
        // row positions, and pick rows 0 and 1 over and over.
        mask = S.np().attr("asarray")(mask, nb::arg("dtype") = ql::builtin("bool"));
        // Each segment starts from the pipeline's seed again, so its draw does not depend on which
        // other segments are resampled or in what order.
        nb::tuple r = resample_group(seg_data.attr("__getitem__")(mask), seg_target.attr("__getitem__")(mask),
                                     seg_prot.attr("__getitem__")(mask), positive, negative, privileged, unprivileged,
                                     self.attr("ratio_resample"), pipeline.attr("random_seed"));
        // Segments may overlap, and a row that lies in two of them can be drawn for both.
        xs.append(r[0]);
        ys.append(r[1]);
        ps.append(r[2]);
        // These positions count within the segment's own rows, after the mask, not within the
        // whole dataset.
        rep_indx[seg] = r[3];
    }
    // Reached with an empty segment list or when every segment was skipped. concatenate raises on
    // an empty list, so the step has to stop here.
    if (nb::len(xs) == 0) {
        // nothing was resampled: no repaired dataset to add
        log.attr("warning")(nb::str("No segment to resample during ") + nb::str(t.cls));
        return;
    }
    nb::object numpy = S.np.get(), pandas = S.pd.get();
    // The arrays carry no names, so the columns and the two series names are put back from the
    // source dataset.
    nb::object x = pandas.attr("DataFrame")(numpy.attr("concatenate")(xs, nb::arg("axis") = 0),
                                           nb::arg("columns") = ql::to_list(ds.attr("feature_names")));
    nb::object y = pandas.attr("Series")(numpy.attr("concatenate")(ys, nb::arg("axis") = 0),
                                        nb::arg("name") = ds.attr("target_name"));
    nb::object p = pandas.attr("Series")(numpy.attr("concatenate")(ps, nb::arg("axis") = 0),
                                        nb::arg("name") = ds.attr("protected_name"));
    // The resampled rows become the training part, also when they were taken from the validation
    // part. Validation and testing parts are handed on unchanged, which keeps later metrics on
    // rows that were not resampled.
    nb::object repaired = make_repaired_dataset(
        ds, x, y, p, ds.attr("features_validation"), ds.attr("target_validation"), ds.attr("protected_validation"),
        ds.attr("features_testing"), ds.attr("protected_testing"), ds.attr("target_testing"), ds.attr("col"),
        nb::str(t.cls));
    store.attr("set_default")("repaired_datasets", nb::list());
    // Each run adds a dataset at the end of the list, which is why index -1 means the newest in
    // the steps that read it.
    store.attr("repaired_datasets").attr("append")(repaired);
    // Replaced at each run, unlike the growing list of datasets: it describes only the last
    // resampling.
    store.attr("resampling_indx") = rep_indx;
}

// ---------------------------------------------------------------- repaired-model fitting and metrics

// The repaired dataset named by index or id, else the newest; none (after
// logging) when there is none to take.
nb::object choose_repaired(nb::handle self, nb::handle log, nb::handle pipeline, const char *missing,
                           const char *empty) {
    // An index takes precedence over an id, and the newest dataset is used only when neither is
    // set. A failed lookup gives None after logging, so callers test for None and return.
    nb::object list;
    if (!guarded(log, missing, [&] { list = pipeline.attr("store").attr("repaired_datasets"); })) return nb::none();
    nb::object index = self.attr("repaired_dataset_index"), id = self.attr("repaired_dataset_id");
    if (!index.is_none()) {
        Py_ssize_t n = nb::len(list), i = (Py_ssize_t)ql::to_long(index);
        // Positions follow Python's rules: with three datasets -3 to 2 are accepted, and 3 or -4
        // are logged as missing instead of raising.
        if (i < -n || i >= n) {
            log.attr("error")(nb::str("No repaired dataset at position {}").format(index));
            return nb::none();
        }
        return list[nb::int_(i)];
    }
    if (!id.is_none()) {
        for (nb::handle d : list) {
            // A dataset without an `id` is compared as None, which cannot match since `id` is not
            // None here. A negative result means the comparison itself raised.
            int eq = PyObject_RichCompareBool(nb::getattr(d, "id", nb::none()).ptr(), id.ptr(), Py_EQ);
            if (eq < 0) throw nb::python_error();
            if (eq) return nb::borrow(d);
        }
        log.attr("error")(nb::str("No repaired dataset with id {}").format(id));
        return nb::none();
    }
    // Tested last, as only the choice of the newest needs a list with something in it; the two
    // branches above report an empty list through their own messages.
    if (nb::len(list) == 0) {
        log.attr("error")(nb::str(empty));
        return nb::none();
    }
    return list[nb::int_(-1)];
}

// A fresh, unfitted copy of a model wrapper: same class and settings, its
// architecture cloned by scikit-learn; none when it has no architecture.
nb::object clone_model(nb::handle model) {
    // The wrapper's estimator settings live in `model_architecture`; without them scikit-learn has
    // nothing to clone, and callers then fall back on the model itself.
    nb::object arch = nb::getattr(model, "model_architecture", nb::none());
    if (arch.is_none()) return nb::none();
    // A shallow copy: attributes set on it below leave the original alone, but anything not
    // replaced here is shared between the two.
    nb::object copy = S.copy().attr("copy")(model);
    // The clone is fitted on the rows the steps hold, arrays among them: it
    // keeps the column names the original reads, for the wrapper to restore.
    nb::object columns = nb::getattr(model, "_input_columns", nb::none());
    if (!columns.is_none()) copy.attr("_feature_names") = columns();
    // scikit-learn's clone makes a new estimator with the same parameters and none of the fitted
    // state.
    copy.attr("model_architecture") = S.base().attr("clone")(arch);
    // The copy still carries the original's fitted estimator at this point; clearing it makes the
    // copy count as unfitted.
    copy.attr("model_fitted") = nb::none();
    return copy;
}

void fit_repaired_init(nb::handle self, nb::object index, nb::object id, nb::object refit) {
    self.attr("refit") = refit;
    self.attr("repaired_dataset_index") = index;
    self.attr("repaired_dataset_id") = id;
}

// Chooses the dataset first, so a store with no repaired dataset ends the step before the model is
// touched. What is trained is a clone, and the clone then takes the place of the pipeline's model.
void fit_repaired_execute(nb::handle self, nb::handle log, nb::handle pipeline, nb::kwargs) {
    nb::object d = choose_repaired(self, log, pipeline,
                                   "No repaired datasets are available in the                pipeline store for the "
                                   "FitRepairedModelStep",
                                   "There were no repaired datasets available");
    if (d.is_none()) return;
    nb::object model = pipeline.attr("get_model")();
    bool fitted = ql::truth(model.attr("model_fitted"));
    // A fitted model counts even if it was fitted on other data, so with `refit` off the pipeline
    // keeps it and no repaired model is stored.
    if (fitted && !ql::truth(self.attr("refit"))) return;
    log.attr("info")(fitted ? "Refitting model" : "Fitting model");
    nb::object own = clone_model(model);
    if (own.is_none()) own = model;  // nothing to train: fit leaves it as it is
    fit_model(own, d.attr("features_training").attr("to_numpy")(), d.attr("target_training").attr("to_numpy")());
    // The clone is published only after its fit has returned, so a fit that throws leaves the
    // pipeline with its former model. Metrics steps that run later read `pipeline.model` and so
    // measure the repaired one.
    if (!own.is(model)) {
        pipeline.attr("model") = own;
        pipeline.attr("store").attr("repaired_model") = own;
    }
}

void repaired_metrics_init(nb::handle self, nb::object index, nb::object id, nb::object pred, nb::object metrics) {
    self.attr("step_metrics") = metrics;
    self.attr("pred") = pred;
    self.attr("repaired_dataset_index") = index;
    self.attr("repaired_dataset_id") = id;
}

// Measures the pipeline's current model on the validation part of the chosen dataset, so
// FitRepairedModelStep has to run before it for the numbers to describe the repaired model.
void repaired_metrics_execute(nb::handle self, nb::handle log, nb::handle pipeline, nb::kwargs) {
    const char *msg = " There is no repaired dataset available for CalculateRepairedMetricsStep";
    // One text serves both cases, the missing entry and the empty list.
    nb::object d = choose_repaired(self, log, pipeline, msg, msg);
    if (d.is_none()) return;
    nb::object x = d.attr("features_validation");
    // Predictions given at construction come back unchanged from this call. They must have one
    // entry per validation row of the dataset chosen above.
    nb::object pred = cached_predict(self, pipeline.attr("model"), x, d);
    nb::object metrics = pipeline.attr("metrics");
    nb::object extra = self.attr("step_metrics");
    if (ql::truth(extra)) {
        // each callable once: the pipeline's metrics first, then the step's own
        nb::list joined;
        for (nb::handle group : {nb::handle(metrics), nb::handle(extra)})
            for (nb::handle m : group)
                if (!ql::contains(joined, m)) joined.append(m);
        metrics = joined;
    }
    // The final `true` asks for whole records in the overall list instead of name and value pairs.
    MetricLists r = compute_metrics(metrics, pred, d.attr("target_validation"), d.attr("protected_validation"), x,
                                    pipeline.attr("store").attr("bias_params"), true);
    file_metrics(pipeline, r);
    log.attr("info")("Computed metrics for the repaired dataset");
}

// ---------------------------------------------------------------- pipeline change statistics

void change_init(nb::handle self, nb::object baseline, nb::object metrics) {
    // An empty list is replaced by the default as well, so the step always has a metric to call.
    if (!ql::truth(metrics)) {
        nb::list l;
        l.append(S.predictions_changed());
        metrics = l;
    }
    self.attr("metrics") = metrics;
    self.attr("baseline_pipeline") = baseline;
}

// The baseline's predictions are those of its own model, which the repair
// steps never retrain; an unfitted baseline model is fitted on its own data.
void change_execute(nb::handle self, nb::handle log, nb::handle pipeline, nb::kwargs) {
    // Each side's model predicts the validation part of its own dataset. The resampling steps pass
    // that part on unchanged, so when both pipelines start from the same dataset the two arrays
    // line up row by row.
    nb::object store = pipeline.attr("store");
    nb::object list = store.attr("repaired_datasets");
    if (nb::len(list) == 0) {
        log.attr("error")("There are no repaired datasets to compare to the initial dataset");
        return;
    }
    // The comparison is with the newest repaired dataset; this step has no index or id to choose
    // another.
    nb::object dsf = list[nb::int_(-1)];
    nb::object modelf;
    if (!guarded(log, "The pipeline does not have an available model", [&] {
            modelf = pipeline.attr("get_model")();
            // An unfitted model is trained on the repaired rows here, in place and without a
            // clone, as it is the pipeline's own and has no earlier fit to keep.
            if (!ql::truth(modelf.attr("model_fitted"))) {
                log.attr("info")("Fitting model on the repaired dataset");
                fit_model(modelf, dsf.attr("features_training").attr("to_numpy")(),
                          dsf.attr("target_training").attr("to_numpy")());
            }
        }))
        return;
    nb::object predf = quor::models::predict(modelf, dsf.attr("features_validation"));
    nb::object baseline = self.attr("baseline_pipeline");
    nb::object dsi;
    if (!guarded(log, "There is no dataset available for the baseline pipeline",
                 [&] { dsi = baseline.attr("store").attr("dataset"); }))
        return;
    nb::object modeli;
    if (!guarded(log, "There is no model available for the baseline pipeline", [&] {
            modeli = baseline.attr("get_model")();
            if (!ql::truth(modeli.attr("model_fitted"))) {
                log.attr("info")("Fitting model on the baseline pipeline dataset");
                fit_model(modeli, dsi.attr("features_training").attr("to_numpy")(),
                          dsi.attr("target_training").attr("to_numpy")());
            }
        }))
        return;
    nb::object predi = quor::models::predict(modeli, dsi.attr("features_validation"));
    // Different lengths mean the two validation parts do not hold the same rows. This is raised as
    // an IndexError, while a missing dataset or model is only logged.
    if (nb::len(predf) != nb::len(predi)) {
        PyErr_SetString(PyExc_IndexError,
                        "The length of the array with model predictions for the baseline pipeline validation dataset "
                        "is different than the length of the array with model predictions for the pipeline "
                        "validation dataset. The two arrays with predictions cannot be compared");
        throw nb::python_error();
    }
    nb::object bp = store.attr("bias_params");
    for (nb::handle metric : self.attr("metrics")) {
        // A metric used here must accept these four keywords; it is called with the two prediction
        // arrays and the outcome labels, and without the true labels.
        nb::dict kw;
        kw["predi"] = predi;
        kw["predf"] = predf;
        kw["positive_outcome_label"] = bp.attr("positive_outcome_label");
        kw["negative_outcome_label"] = bp.attr("negative_outcome_label");
        nb::object result = call_kw(metric, kw);
        store.attr("compared_pred_metrics") = result;
        log.attr("info")("Compare pipeline predictions");
    }
}

// ---------------------------------------------------------------- binning

// Bin number of each value: the count of thresholds strictly below it
// (numpy's digitize with right=True); a missing value stays missing.
nb::object digitize_right(nb::handle column, const std::vector<double> &thr) {
    // With thresholds [1, 2, 3] the value 0.5 gets bin 0, 2 gets bin 1, 2.5 gets bin 2 and 4 gets
    // bin 3. `thr` must be in ascending order, since the search halves it.
    nb::object numpy = S.np.get();
    // The loop below reads raw doubles through a pointer, so the column is first turned into one
    // unbroken float64 block, copied only if it is not one yet.
    nb::object arr = numpy.attr("ascontiguousarray")(column, nb::arg("dtype") = numpy.attr("float64"));
    Py_ssize_t n = nb::len(arr);
    // The bin numbers are stored as floats because an integer array could not hold the missing
    // value.
    nb::object out = numpy.attr("empty")(n, nb::arg("dtype") = numpy.attr("float64"));
    Py_buffer in{}, ob{};
    if (PyObject_GetBuffer(arr.ptr(), &in, PyBUF_C_CONTIGUOUS) < 0) throw nb::python_error();
    if (PyObject_GetBuffer(out.ptr(), &ob, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE) < 0) {
        // The first buffer is already held when the second request fails and has to be given back
        // before the error leaves.
        PyBuffer_Release(&in);
        throw nb::python_error();
    }
    const double *src = static_cast<const double *>(in.buf);
    double *dst = static_cast<double *>(ob.buf);
    for (Py_ssize_t i = 0; i < n; ++i) {
        double v = src[i];
        // NaN is tested first because no threshold compares as below it: the search would return
        // the start and place a missing value in bin 0.
        dst[i] = std::isnan(v) ? NAN : (double)(std::lower_bound(thr.begin(), thr.end(), v) - thr.begin());
    }
    PyBuffer_Release(&in);
    PyBuffer_Release(&ob);
    return out;
}

// Here the test target comes before the protected values, unlike in make_repaired_dataset. The
// final `false` leaves out the protected name.
nb::object make_binned_dataset(nb::object parent, nb::object x_train_b, nb::object y_train_b,
                               nb::object protected_train_b, nb::object x_valid_b, nb::object y_valid_b,
                               nb::object protected_valid_b, nb::object x_test_b, nb::object y_test_b,
                               nb::object protected_test_b, nb::object col, nb::object name) {
    return derived_dataset(parent, {x_train_b, y_train_b, protected_train_b, x_valid_b, y_valid_b, protected_valid_b,
                                    x_test_b, y_test_b, protected_test_b}, col, name, false);
}

void binning_init(nb::handle self, nb::object levels) {
    // An empty list falls back to the ten default levels too. With training values 0 to 10 they
    // give the thresholds 0 to 9: the smallest value gets bin 0, the value 5 gets bin 5 and 10
    // gets bin 10.
    if (!ql::truth(levels)) {
        nb::list l;
        for (int i = 0; i < 10; ++i) l.append(nb::float_(i / 10.0));
        levels = l;
    }
    self.attr("binning_quantiles") = levels;
}

// A non-continuous column is copied as floats when it converts, else as it
// is (text categories stay text).
nb::object copy_column(nb::handle series) {
    // Numbers kept as objects or as digits in text come out as floats here; other errors than a
    // failed conversion are passed on.
    try {
        return series.attr("to_numpy")(nb::arg("dtype") = S.np().attr("float64"));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        return series.attr("to_numpy")();
    }
}

// Takes thresholds for each continuous feature from one part of the dataset and applies them to
// all three parts, copies the other features, and builds a new dataset around the unchanged
// targets and protected values.
void binning_execute(nb::handle self, nb::handle log, nb::handle pipeline, nb::kwargs) {
    nb::object store = pipeline.attr("store");
    nb::object ds = store.attr("dataset");
    nb::object names = ds.attr("feature_names");
    nb::object cont = ds.attr("continuous_features");
    // None means there is no continuous feature to work on. The step then leaves the store as it
    // is, so no `binned_dataset` is added.
    if (cont.is_none()) {
        log.attr("info")("Nothing to bin, all columns have categorical data");
        return;
    }
    nb::object numpy = S.np.get();
    const char *parts[3] = {"features_training", "features_validation", "features_testing"};
    nb::object frames[3];
    for (int i = 0; i < 3; ++i) frames[i] = ds.attr(parts[i]);
    bool train = nb::len(frames[0]) > 0;
    nb::dict thresholds;
    nb::dict cols[3];
    nb::object levels = self.attr("binning_quantiles");
    for (nb::handle f : names) {
        if (!ql::contains(cont, f)) {
            for (int i = 0; i < 3; ++i) cols[i][f] = copy_column(frames[i][f]);
            continue;
        }
        // The thresholds come from the training rows, or from the validation rows when there are
        // none. Using one set for every part makes a bin number mean the same range of values in
        // each.
        nb::object src = (train ? frames[0] : frames[1])[f].attr("to_numpy")(nb::arg("dtype") = numpy.attr("float64"));
        // A single gap would make every result of plain quantile NaN, so columns with gaps use
        // nanquantile, which leaves them out.
        bool has_nan = ql::truth(numpy.attr("isnan")(src).attr("any")());
        nb::object t = numpy.attr(has_nan ? "nanquantile" : "quantile")(src, levels);
        thresholds[f] = t;
        std::vector<double> thr;
        for (nb::handle v : t) thr.push_back(ql::to_double(v));
        // A column of nothing but gaps gives NaN thresholds, and these have no order for the
        // search in digitize_right to work on. The NaN thresholds themselves are still reported in
        // `feature_thresholds`.
        if (std::any_of(thr.begin(), thr.end(), [](double v) { return std::isnan(v); })) {
            for (int i = 0; i < 3; ++i)  // no value to take thresholds from: every bin unknown
                cols[i][f] = numpy.attr("full")(nb::len(frames[i]), NAN);
            continue;
        }
        for (int i = 0; i < 3; ++i) cols[i][f] = digitize_right(frames[i][f], thr);
    }
    nb::dict col;
    col["features_col"] = names;
    col["cat_col"] = ds.attr("categorical_features");
    col["cont_col"] = cont;
    nb::object out[3];
    nb::list name_list = ql::to_list(names);
    for (int i = 0; i < 3; ++i)
        out[i] = S.pd().attr("DataFrame")(cols[i], nb::arg("columns") = name_list);
    nb::object binned = make_binned_dataset(ds, out[0], ds.attr("target_training"), ds.attr("protected_training"),
                                            out[1], ds.attr("target_validation"), ds.attr("protected_validation"),
                                            out[2], ds.attr("target_testing"), ds.attr("protected_testing"), col,
                                            nb::none());
    // The store is written only at the end, so an error in any column leaves both entries as they
    // were.
    store.attr("binned_dataset") = binned;
    store.attr("feature_thresholds") = thresholds;
}

// ---------------------------------------------------------------- nearest neighbours

void nn_init(nb::handle self, nb::object n_neighbors, nb::object scale_data) {
    // The argument `n_neighbors` is kept under the name `nr_neighbors`, which is the one execute
    // reads.
    self.attr("nr_neighbors") = n_neighbors;
    self.attr("scale_data") = scale_data;
}

void nn_execute(nb::handle self, nb::handle log, nb::handle pipeline, nb::kwargs) {
    nb::object store = pipeline.attr("store");
    record_threshold(store, "NearestNeighborsStep", "scale_data", self.attr("scale_data"));
    nb::object ds = store.attr("dataset");
    nb::object x;
    if (!guarded(log, "No dataset available at pipeline.store.dataset                for NearestNeighborsStep",
                 [&] { x = ds.attr("features_training"); })) {
        // The missing features are logged by the guard and then raised as well, so this step stops
        // with an error where others log and return.
        PyErr_SetString(PyExc_ValueError, "NearestNeighborsStep needs a dataset with training features");
        throw nb::python_error();
    }
    x = quor::estimator_input::estimator_matrix(x, log, "NearestNeighborsStep");
    // Distances add up over the columns, so without scaling a column with a wide range would
    // outweigh the rest. After it each column has mean 0 and unit variance, apart from constant
    // ones.
    if (ql::truth(self.attr("scale_data")))
        x = S.StandardScaler()().attr("fit_transform")(x);
    nb::object nn = S.NearestNeighbors()(
        nb::arg("n_neighbors") = self.attr("nr_neighbors"), nb::arg("algorithm") = "ball_tree");
    nn.attr("fit")(x);
    // The rows searched for are the ones fitted, so each row is at distance 0 from itself: with 10
    // neighbours a row without duplicates gets itself and 9 others. scikit-learn raises when there
    // are fewer rows than neighbours asked for.
    nb::tuple r = ql::checked<nb::tuple>(nn.attr("kneighbors")(x), "kneighbors()");
    nb::dict d;
    // kneighbors returns the distances first and the positions second, hence the crossed numbers.
    // Both have one line per training row.
    d["indxs"] = r[1];
    d["distances"] = r[0];
    store.attr("nearest_neighbors") = d;
}


// ---------------------------------------------------------------- group labelling

// The rows every segment mask covers: the training part, or the validation
// part when the training part has no rows.
struct SegmentRows {
    // Plain arrays of equal length, so that one boolean mask cuts all three alike.
    nb::object x, y, p;
    nb::object columns;  // the labels of x's columns, for the model
};

// The rows the segment steps read: training, else validation; a nullable
// column's gaps (pandas' NA) as NaN or None, which the statistics leave out.
nb::object segment_frame(nb::handle ds) {
    // Must agree with segment_rows and resample_execute on which part is used, since masks built
    // from one are applied to the others.
    bool train = ql::to_long(ds.attr("number_of_training_samples")) > 0;
    return ql::numpy_missing_frame(ds.attr(train ? "features_training" : "features_validation"));
}

// Everything ends up in one matrix, so columns of different kinds make it an object array; callers
// that need the kinds kept use segment_frame.
nb::object segment_features(nb::handle ds) { return segment_frame(ds).attr("to_numpy")(); }

SegmentRows segment_rows(nb::handle ds) {
    bool train = ql::to_long(ds.attr("number_of_training_samples")) > 0;
    nb::object features = ql::numpy_missing_frame(ds.attr(train ? "features_training" : "features_validation"));
    // The column labels are taken along because to_numpy drops them, and the model helpers in
    // fit_segment_execute are given them next to the bare rows.
    return {features.attr("to_numpy")(), ds.attr(train ? "target_training" : "target_validation").attr("to_numpy")(),
            ds.attr(train ? "protected_training" : "protected_validation").attr("to_numpy")(),
            ql::to_list(features.attr("columns"))};
}

nb::object generate_cluster_labels(nb::object data, nb::object seed, nb::kwargs kwargs) {
    // `nr_groups` arrives among the free keywords; left out or None, it means 10.
    // group_label_execute relies on the same 10 when it compares the count with the number of
    // rows.
    nb::object n = kwargs.contains("nr_groups") ? nb::object(kwargs["nr_groups"]) : nb::none();
    if (n.is_none()) n = nb::int_(10);
    // With a fixed seed the same rows give the same labels. KMeans raises when there are fewer
    // rows than clusters, so the caller has to lower the count first.
    nb::object km = S.cluster().attr("KMeans")(nb::arg("n_clusters") = n, nb::arg("random_state") = seed);
    km.attr("fit")(data);
    return S.np().attr("asarray")(km.attr("labels_"));
}

void group_label_init(nb::handle self, nb::object nr_groups, nb::object cluster_labels, nb::object group_def) {
    self.attr("nr_groups") = nr_groups;
    self.attr("cluster_labels") = cluster_labels;
    self.attr("group_def") = group_def;
}

// Builds a mask, a readable rule and a numeric label for each segment, first from cluster labels
// and then from the levels of the categorical features, as `group_def` asks, and hands all of them
// to store_segments in one go.
void group_label_execute(nb::handle self, nb::handle log, nb::handle pipeline, nb::kwargs) {
    nb::object group_def = self.attr("group_def");
    // The two ways do not exclude each other: with both in `group_def` their segments are numbered
    // in one sequence.
    bool unsupervised = ql::contains(group_def, "unsupervised");
    if (unsupervised) pipeline.attr("add_tag")("IdentifyBiasSources - groups by unsupervised labels");
    bool feature_level = ql::contains(group_def, "feature_level");
    if (feature_level) pipeline.attr("add_tag")("IdentifyBiasSources - groups by feature levels");
    nb::dict masks, rules;
    nb::list labels;
    nb::object store = pipeline.attr("store");
    nb::object ds = store.attr("dataset");
    nb::object known = store.attr("get")("all_segment_labels", nb::none());
    long long next = quor::steps::next_segment_label(known);
    nb::object encoder = store.attr("get")("encoder", nb::none());
    nb::object numpy = S.np.get();
    nb::object matrix = segment_features(ds);
    auto add = [&](nb::object mask, nb::object rule) {
        // The same key goes into the masks, the rules and the label list, which is what ties them
        // together. If `next` is 4, three clusters get 4, 5 and 6, and feature levels go on from
        // 7.
        nb::int_ key(next++);
        masks[key] = mask;
        rules[key] = rule;
        labels.append(key);
    };
    if (unsupervised) {
        nb::object cl = self.attr("cluster_labels");
        // Labels given by the caller replace the clustering and need one entry per row of the part
        // the segments are taken from; `nr_groups` is then not looked at.
        if (cl.is_none()) {
            nb::object n = self.attr("nr_groups");
            nb::dict kw;
            // from the frame, whose columns keep their kinds (a row matrix of
            // objects would hand over time points with a time zone as objects)
            kw["data"] = quor::estimator_input::estimator_matrix(segment_frame(ds), log, "k-means grouping");
            kw["seed"] = pipeline.attr("random_seed");
            if (!n.is_none()) {
                // Zero is refused with a message of its own, because only None stands for the
                // default count.
                if (!ql::truth(n)) throw nb::value_error("nr_groups must be a positive number of clusters");
                kw["nr_groups"] = n;
            }
            // k-means needs at least as many rows as clusters: fewer rows make
            // as many groups as there are rows, and no rows make no group
            long long rows = (long long)nb::len(matrix);
            // The default has to be spelled out here for the comparison, because `nr_groups` is
            // not passed on when the caller left it out.
            long long wanted = n.is_none() ? 10 : ql::to_long(n);
            // Six rows with ten clusters wanted make six groups.
            if (rows < wanted) {
                log.attr("info")(nb::str("k-means grouping: {} rows make {} groups instead of {}")
                                     .attr("format")(rows, rows, wanted));
                kw["nr_groups"] = nb::int_(rows);
            }
            // With no rows the label array is empty, so the loop over its distinct values adds no
            // segment and k-means is never called.
            if (rows == 0) cl = numpy.attr("empty")(0, nb::arg("dtype") = "int64");
            else cl = call_kw(S.steps().attr("generate_cluster_labels"), kw);
            store.attr("segmentation_function") = "kmeans";
        } else {
            // A list would be compared as a whole; as an array it is compared value by value when
            // the masks are made.
            cl = numpy.attr("asarray")(cl);
            store.attr("segmentation_function") = "user_provided";
        }
        // unique returns the distinct labels in sorted order, so segment numbers follow the labels
        // and not the order of the rows. The rule of cluster 0 reads "kmeans segment 0".
        for (nb::handle v : numpy.attr("unique")(cl))
            add(numpy.attr("equal")(cl, v),
                ql::to_str(store.attr("segmentation_function")) + nb::str(" segment ") + ql::to_str(v));
    }
    if (feature_level) {
        nb::list names = ql::to_list(ds.attr("feature_names"));
        for (nb::handle col : ds.attr("categorical_features")) {
            // The column is found by its place in `feature_names`, so these names must be in the
            // order of the frame's columns.
            nb::object idx = names.attr("index")(col);
            nb::object column = matrix[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), idx)];
            bool decode = !encoder.is_none() && ql::contains(encoder, col);
            // Each level becomes a segment. The levels of one feature do not overlap, but segments
            // of different features do, so a row is in one segment per feature.
            for (nb::handle level : numpy.attr("unique")(column)) {
                nb::object rule;
                if (decode) {
                    nb::list one;
                    one.append(level);
                    // inverse_transform works on a sequence, so the level is wrapped in a list and
                    // the one result taken out again.
                    nb::object value = encoder[col].attr("inverse_transform")(one)[nb::int_(0)];
                    // A decoded level is quoted as text, such as `colour` == "red"; without an
                    // encoder for the column the stored value is written bare, such as `colour` ==
                    // 2.
                    rule = nb::str("`") + ql::to_str(col) + nb::str("` == \"") + ql::to_str(value) + nb::str("\"");
                } else {
                    rule = nb::str("`") + ql::to_str(col) + nb::str("` == ") + ql::to_str(level);
                }
                add(numpy.attr("equal")(column, level), rule);
            }
        }
    }
    quor::steps::store_segments(store, masks, rules, labels, known);
}

// ---------------------------------------------------------------- segment model fit

void fit_segment_init(nb::handle self, nb::object model, nb::object fit_metrics, nb::object bias_metric,
                      nb::object train_model_segment) {
    // None and an empty list both bring the accuracy as the only fit metric.
    if (!ql::truth(fit_metrics)) {
        nb::list l;
        l.append(S.accuracy().attr("accuracy"));
        fit_metrics = l;
    }
    self.attr("model") = model;
    self.attr("fit_metrics") = fit_metrics;
    // The signature already has this default; the test covers a caller who passes None outright.
    self.attr("bias_metric") = bias_metric.is_none() ? nb::object(nb::borrow(S.true_pos_rate())) : bias_metric;
    self.attr("train_model_segment") = train_model_segment;
}

// The name is the key under which the metric's results are filed and read back.
nb::object metric_name(nb::handle metric) { return metric.attr("__name__"); }

// ---- per-segment confusion counts for the library's own metrics
//
// accuracy, the true positive and negative rates and their bias-family twins
// are rates of confusion counts, so one native pass over a segment's
// validation rows gives every value of every group; other metrics, or
// inputs that are not plain numbers, go through the metric functions.
enum class Rate { Accuracy, Positive, Negative };

// For labels [1, 1, 0, 0] and predictions [1, 0, 0, 0] with outcomes 1 and 0, total is 4 and hits
// 3, pos 2 and pos_hits 1, neg 2 and neg_hits 2. The rates are then 0.75, 0.5 and 1.
struct Counts {
    double total = 0, hits = 0, pos = 0, pos_hits = 0, neg = 0, neg_hits = 0;
    double rate(Rate r) const {
        // A rate over no rows is NaN and not 0, so a segment without any positive row cannot be
        // mistaken for one where every positive was missed.
        auto q = [](double h, double t) { return t != 0 ? h / t : std::nan(""); };
        switch (r) {
        case Rate::Accuracy: return q(hits, total);
        case Rate::Positive: return q(pos_hits, pos);
        default: return q(neg_hits, neg);
        }
    }
};

// Compares the function objects, not their names, so a caller's own function called `accuracy` is
// not mistaken for the library's. `out` is written only when the result is true.
bool own_rate(nb::handle metric, Rate &out) {
    nb::object acc = S.accuracy.get();
    nb::object bias = S.bias.get();
    if (metric.is(acc.attr("accuracy"))) { out = Rate::Accuracy; return true; }
    // The three functions share one rate, hits among the positive rows; only how they are used in
    // the bias results sets them apart.
    for (nb::handle m : {nb::handle(acc.attr("true_pos_rate")), nb::handle(bias.attr("equal_opportunity")),
                         nb::handle(bias.attr("equal_odds_tpr"))})
        if (metric.is(m)) { out = Rate::Positive; return true; }
    for (nb::handle m : {nb::handle(acc.attr("true_neg_rate")), nb::handle(bias.attr("equal_odds_tnr"))})
        if (metric.is(m)) { out = Rate::Negative; return true; }
    return false;
}

// Counts of all rows, the privileged and the unprivileged rows; false when
// the inputs need the metric functions' own handling.
bool confusion_counts(nb::handle pred, nb::handle label, nb::handle prot, nb::handle bp, Counts out[3]) {
    nb::object positive = bp.attr("positive_outcome_label"), negative = bp.attr("negative_outcome_label");
    // Text outcomes cannot be compared with the columns read as doubles, so the caller turns to
    // the metric functions.
    if (!plain_number(positive) || !plain_number(negative)) return false;
    bool ok = true;
    std::vector<double> p = as_doubles(S.np().attr("asarray")(pred), ok), l = as_doubles(S.np().attr("asarray")(label), ok);
    if (!ok || p.size() != l.size()) return false;
    // isin gives one boolean per row, read here as 1 and 0. It takes a single protected value or a
    // list of them, of any kind, so only labels and predictions have to be numbers.
    std::vector<double> in_priv = as_doubles(S.np().attr("isin")(prot, bp.attr("privileged")), ok);
    std::vector<double> in_unpriv = as_doubles(S.np().attr("isin")(prot, bp.attr("unprivileged")), ok);
    // The lengths are checked before the loop, which indexes all four vectors with one counter and
    // no bounds check.
    if (!ok || in_priv.size() != p.size() || in_unpriv.size() != p.size()) return false;
    double po = ql::to_double(positive), ne = ql::to_double(negative);
    for (size_t i = 0; i < p.size(); ++i) {
        bool hit = p[i] == l[i];
        for (int g = 0; g < 3; ++g) {
            // Slot 0 counts every row, 1 the privileged and 2 the unprivileged ones. A row of
            // neither group counts in slot 0 alone.
            if ((g == 1 && in_priv[i] == 0) || (g == 2 && in_unpriv[i] == 0)) continue;
            Counts &c = out[g];
            c.total += 1;
            c.hits += hit;
            // A row with a label that is neither outcome adds to the total and so to the accuracy,
            // but to neither of the two other rates.
            if (l[i] == po) { c.pos += 1; c.pos_hits += hit; }
            if (l[i] == ne) { c.neg += 1; c.neg_hits += hit; }
        }
    }
    return true;
}

// A flat tuple with names and values in turn, such as ("privileged", 0.8, "unprivileged", 0.6).
nb::tuple group_tuple(const Counts c[3], Rate r) {
    return nb::make_tuple("privileged", nb::float_(c[1].rate(r)), "unprivileged", nb::float_(c[2].rate(r)));
}

// Fills the segment's fit and bias entries from confusion counts; false
// when the fast path does not apply (nothing is filled then).
bool segment_metrics_native(nb::handle fit_metrics, nb::handle bias_metric, nb::handle pred, nb::handle yv,
                            nb::handle pv, nb::handle xv, nb::handle bp, nb::dict per_metric, nb::object &bias_all,
                            nb::object &bias_diff, nb::object &bias_groups) {
    // Every condition is tested before the first result is written, so after a false return the
    // caller can fill the same `per_metric` and outputs by the other route.
    Rate br;
    if (!own_rate(bias_metric, br)) return false;
    std::vector<std::pair<nb::object, Rate>> fits;
    // One metric outside the known rates sends the whole segment to the metric functions; the two
    // routes are not mixed within a segment.
    for (nb::handle m : fit_metrics) {
        Rate r;
        if (!own_rate(m, r)) return false;
        fits.emplace_back(metric_name(m), r);
    }
    // A calculation handler found for this kind of data means the difference is worked out
    // elsewhere, so the native counts must not stand in for it.
    nb::object handler = S.calculation_handlers().attr("get_calculation_handler")(
        "metric_diff", nb::handle((PyObject *)Py_TYPE(xv.ptr())));
    if (!handler.is_none()) return false;
    Counts c[3];
    if (!confusion_counts(pred, yv, pv, bp, c)) return false;
    // Each entry pairs the rate over all rows with the rates of the two groups, all three read
    // from the same pass.
    for (auto &[name, r] : fits) per_metric[name] = nb::make_tuple(nb::float_(c[0].rate(r)), group_tuple(c, r));
    bias_all = nb::float_(c[0].rate(br));
    // Privileged minus unprivileged: rates of 0.8 and 0.6 give 0.2, and a negative value means the
    // unprivileged group does better. If either group has no row for the rate, the difference is
    // NaN.
    bias_diff = nb::float_(c[1].rate(br) - c[2].rate(br));
    bias_groups = group_tuple(c, br);
    return true;
}

// With per-segment training the step trains its own copy for each segment:
// the caller's model is left as it was, and a failed fit is not evaluated.
void fit_segment_execute(nb::handle self, nb::handle log, nb::handle pipeline, nb::kwargs) {
    // Results are gathered in local dicts and put in the store only after the last segment. Each
    // segment goes through the same steps: cut the rows, split them, train a copy if asked,
    // predict the held-out rows, then compute the metrics.
    nb::dict seg_data, fit_metrics_out, bias, bias_segment, bias_protected;
    nb::list failed;
    nb::object store = pipeline.attr("store");
    nb::object ds = store.attr("dataset");
    nb::object model = self.attr("model");
    // An unfitted model is trained on the whole training part first, in place, so there is always
    // a fitted model to predict with.
    if (model.attr("model_fitted").is_none())
        fit_model(model, ds.attr("features_training").attr("to_numpy")(), ds.attr("target_training").attr("to_numpy")());
    SegmentRows rows = segment_rows(ds);
    nb::object split = S.utils().attr("split_dataset");
    nb::object numpy = S.np.get();
    bool per_segment = ql::truth(self.attr("train_model_segment"));
    nb::object bias_metric = self.attr("bias_metric");
    nb::object bname = metric_name(bias_metric);
    nb::object masks = store.attr("segment_masks");
    for (auto [label, mask_h] : ql::checked<nb::dict>(masks, "masks")) {
        // Made boolean for the same reason as in resample_execute: integers would pick positions.
        nb::object mask = numpy.attr("asarray")(mask_h, nb::arg("dtype") = ql::builtin("bool"));
        nb::object xs = rows.x.attr("__getitem__")(mask), ys = rows.y.attr("__getitem__")(mask),
                   ps = rows.p.attr("__getitem__")(mask);
        nb::object parts;
        try {
            // The split gets the segment's rows only, so the positions it returns count within the
            // segment. A ValueError from it marks the segment as failed and the next one goes on;
            // other errors end the step.
            parts = split(xs, nb::make_tuple(0.7, 0.3, 0.0), 4);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_ValueError)) throw;
            failed.append(label);
            continue;
        }
        // The fixed integer type matters when a part is empty: an empty list would become a float
        // array, which cannot be used as an index.
        nb::object tr = numpy.attr("asarray")(parts[nb::int_(0)], nb::arg("dtype") = numpy.attr("intp"));
        nb::object va = numpy.attr("asarray")(parts[nb::int_(1)], nb::arg("dtype") = numpy.attr("intp"));
        nb::object use = model;
        if (per_segment) {
            // A new clone for each segment, so nothing learned on one segment carries over to the
            // next.
            nb::object own = clone_model(model);
            // A model with no architecture cannot be cloned and is used itself.
            use = own.is_none() ? model : own;
            try {
                // The column labels go along with the bare rows so that the wrapper can be fitted
                // on them in the form it expects. Any Python error here marks the segment as
                // failed before anything has been filed for it.
                fit_model(use, quor::models::rows_for(use, xs.attr("__getitem__")(tr), rows.columns), ys.attr("__getitem__")(tr));
            } catch (nb::python_error &) {
                failed.append(label);
                continue;
            }
        }
        try {
            nb::object xv = xs.attr("__getitem__")(va), yv = ys.attr("__getitem__")(va), pv = ps.attr("__getitem__")(va);
            nb::object pred = quor::models::predict(use, xv, rows.columns);
            // Filed before the metrics are computed, so a segment whose metrics fail can be both
            // in `segment_data` and among the failed labels.
            seg_data[label] = nb::make_tuple(parts[nb::int_(0)], parts[nb::int_(1)], pred);
            nb::dict per_metric;
            // The dict is filed while still empty and filled afterwards through the same
            // reference.
            fit_metrics_out[label] = per_metric;
            nb::object bp = store.attr("bias_params");
            nb::object b_all, b_diff, b_groups;
            // When the counts could be used, the remaining calls for this segment are skipped. The
            // loop below gives entries of the same outline through the metric functions.
            if (segment_metrics_native(self.attr("fit_metrics"), bias_metric, pred, yv, pv, xv, bp, per_metric, b_all,
                                       b_diff, b_groups)) {
                bias_segment[label] = b_all;
                bias[label] = b_diff;
                bias_protected[label] = b_groups;
                continue;
            }
            for (nb::handle metric : self.attr("fit_metrics")) {
                nb::object value = call_kw(metric, metric_kwargs(pred, yv, pv, xv, bp)).attr("value");
                nb::dict kw = metric_kwargs(pred, yv, pv, xv, bp);
                kw["metric"] = metric;
                // metric_protected answers with its results keyed by metric name, so the entry
                // wanted is taken out by that name.
                nb::object prot = call_kw(S.metric_protected(), kw)[metric_name(metric)];
                per_metric[metric_name(metric)] = nb::make_tuple(value, prot);
            }
            bias_segment[label] = call_kw(bias_metric, metric_kwargs(pred, yv, pv, xv, bp)).attr("value");
            nb::dict kw = metric_kwargs(pred, yv, pv, xv, bp);
            kw["metric"] = bias_metric;
            bias[label] = call_kw(S.metric_diff(), kw)[bname];
            bias_protected[label] = call_kw(S.metric_protected(), kw)[bname];
        } catch (nb::python_error &e) {
            // Any Python error in predicting or measuring is logged with its traceback and costs
            // only this segment.
            log.attr("error")("Failed to calculate failed_fit_segment_labels", nb::arg("exc_info") = e.value());
            failed.append(label);
        }
    }
    // every entry is written, empty or not, so no reader meets an earlier run's values
    store.attr("segment_data") = seg_data;
    store.attr("segment_fit_metrics") = fit_metrics_out;
    store.attr("segment_bias_metrics") = bias;
    store.attr("failed_fit_segment_labels") = failed;
    store.attr("segment_bias_metrics_segment") = bias_segment;
    store.attr("segment_bias_metrics_protected") = bias_protected;
}

// ---------------------------------------------------------------- biased-segment ranking

void rank_execute(nb::handle self, nb::handle log, nb::handle pipeline, nb::kwargs) {
    // Depends on fit_segment_execute having stored the differences. The labels it writes are what
    // both the biased and the unbiased resampling step read, so it has to come between the two
    // stages.
    nb::object store = pipeline.attr("store");
    record_threshold(store, "RankBiasedSegmentsStep", "cutoff", self.attr("cutoff"));
    nb::object values;
    if (!guarded(log, "There is no segment_bias_metrics in pipeline.store during the execution of the "
                      "RankBiasedSegmentsStep",
                 [&] { values = store.attr("segment_bias_metrics"); }))
        return;
    store.attr("biased_segment_labels") =
        S.utils().attr("flag_biased_groups")(values, self.attr("cutoff"));
}

// ---------------------------------------------------------------- feature profiler

using ql::pairwise_sum;

// The index of a segment statistic s against the overall statistic a: 100
// means equal. The distance is taken relative to |a|, so a segment below a
// negative average reads below 100; an average that is zero or no more than
// rounding noise of the column's scale takes the divisor 0.1. Not a number
// when either statistic is not.
// A mean that is not finite (a column holding an infinite value) compares
// with nothing: its index is undefined, as that of a missing mean is.
nb::object profile_index(double s, double a, double scale) {
    if (!std::isfinite(s) || !std::isfinite(a)) return nb::float_(NAN);
    // With an average of 10 a segment value of 12 gives 100 * (1 + 2 / 10) = 120. With an average
    // of -10 a value of -12 gives 80, thanks to the absolute value. With an average of 0 the value
    // 0.05 gives 150.
    double d = std::fabs(a) <= 1e-9 * scale ? 0.1 : std::fabs(a);
    double v = 100.0 * (1.0 + (s - a) / d);
    // Very large quotients can overflow to infinity, which has no integer form and would make the
    // conversion below raise, so it stays a float.
    if (std::isinf(v)) return nb::float_(v);
    // Cut towards zero, not rounded: 119.9 becomes 119. A Python int has no upper limit, so a huge
    // index is kept whole.
    return nb::steal(PyLong_FromDouble(std::trunc(v)));
}

// The two limits of the index, 120 and 80 for a threshold of 20.
struct ProfileCtx {
    double upper, lower;
};

const char *profile_class(nb::handle index, const ProfileCtx &c) {
    double v = ql::to_double(index);
    // Both comparisons are strict, so an index exactly on a limit still counts as within the
    // average.
    if (v > c.upper) return "above_average";
    if (v < c.lower) return "below_average";
    return "within_avg_interval";
}

void profiler_init(nb::handle self, nb::object metric, nb::object index_threshold, nb::object limited,
                   nb::object group_threshold) {
    // Kept as the function object itself, since profiler_execute compares it with numpy's mean to
    // choose the quicker route.
    self.attr("descriptive_metric") = metric.is_none() ? S.np().attr("mean") : metric;
    self.attr("index_threshold") = index_threshold;
    self.attr("limited_features_threshold") = limited;
    self.attr("group_threshold") = group_threshold;
}

// The profile's rows, one per segment and feature, and the pairs whose
// segment or relative entropy could not be computed.
struct ProfileRecords {
    // `names` and `ctx` must be set before the first add: each record looks up its feature's name
    // by position and its class by the limits.
    nb::list names;
    ProfileCtx ctx;
    nb::list records, ent_failed, rel_failed;

    void add(nb::handle label, Py_ssize_t i, nb::object a, nb::object s, double scale, Py_ssize_t vol) {
        // `a` is the statistic over all rows and `s` the segment's, while profile_index takes them
        // the other way round.
        nb::object index = profile_index(ql::to_double(s), ql::to_double(a), scale);
        double iv = ql::to_double(index);
        // The ranking is the distance from 100 in either direction: indexes of 80 and 120 both
        // rank 20. An undefined index gets an undefined ranking.
        nb::object ranking = std::isnan(iv) ? nb::object(nb::float_(NAN))
                                            : nb::object(index.attr("__sub__")(100).attr("__abs__")());
        // NaN would pass neither comparison in profile_class, and it is sorted out beforehand so
        // that the class does not hang on that.
        const char *cls = std::isnan(iv) ? "within_avg_interval" : profile_class(index, ctx);
        // The order of this tuple is the order of the column names in store_profile; the two have
        // to be changed together.
        records.append(nb::make_tuple(label, names[i], a, s, index, ranking, cls, nb::int_(vol)));
    }
};

// numpy's mean of a numeric matrix (read as a Fortran-ordered float64 array):
// one native pass per segment.
void profile_native_means(ProfileRecords &out, nb::handle fmat, nb::handle masks, Py_ssize_t nf) {
    Py_buffer buf{};
    // The request fails unless the matrix is stored column by column, which the pointer arithmetic
    // below depends on: column `i` starts at `base + i * nr`.
    if (PyObject_GetBuffer(fmat.ptr(), &buf, PyBUF_F_CONTIGUOUS) < 0) throw nb::python_error();
    const double *base = static_cast<const double *>(buf.buf);
    // The row count is worked out from the buffer's size: 96 bytes are 12 doubles, and with 2
    // features that makes 6 rows. A matrix without features would divide by zero, hence the test.
    Py_ssize_t nr = nf ? (Py_ssize_t)(buf.len / sizeof(double)) / nf : 0;
    std::vector<double> all_mean(nf), scale(nf, 0.0), gathered;
    std::vector<Py_ssize_t> rows_sel;
    try {
        for (Py_ssize_t i = 0; i < nf; ++i) {
            const double *col = base + i * nr;
            // Adding in pairs keeps the rounding error of long columns small. A gap in the column
            // makes its mean NaN, and so its index.
            all_mean[i] = nr ? pairwise_sum(col, nr) / (double)nr : NAN;
            // The largest magnitude in the column, against which profile_index judges an average
            // to be zero: with values up to 1e6 an average below 1e-3 counts as such. NaN never
            // compares as larger, so gaps are passed over.
            for (Py_ssize_t r = 0; r < nr; ++r) scale[i] = std::max(scale[i], std::fabs(col[r]));
        }
        for (auto [label, mask_h] : ql::checked<nb::dict>(masks, "masks")) {
            nb::object mask = S.np().attr("asarray")(mask_h, nb::arg("dtype") = ql::builtin("bool"));
            // The rows are read through raw pointers, so a mask of another length has to be
            // stopped before it is used.
            if ((Py_ssize_t)nb::len(mask) != nr) throw nb::index_error("segment mask does not fit the rows");
            ql::NumericView mv(mask);
            rows_sel.clear();
            mv.visit([&](auto m) {
                for (Py_ssize_t r = 0; r < m.size; ++r)
                    if (m[r]) rows_sel.push_back(r);
            });
            // Also stored as the segment's volume, which store_profile compares with
            // `group_threshold`.
            Py_ssize_t vol = (Py_ssize_t)rows_sel.size();
            gathered.resize(vol);
            for (Py_ssize_t i = 0; i < nf; ++i) {
                const double *col = base + i * nr;
                // The selected values are copied side by side because the summation needs an
                // unbroken run. The vector is reused for every feature and segment.
                for (Py_ssize_t k = 0; k < vol; ++k) gathered[k] = col[rows_sel[k]];
                double s = vol ? pairwise_sum(gathered.data(), vol) / (double)vol : NAN;
                out.add(label, i, nb::float_(all_mean[i]), nb::float_(s), scale[i], vol);
            }
        }
    } catch (...) {
        // The buffer must be given back on every way out, also when a Python error comes from a
        // mask or a record.
        PyBuffer_Release(&buf);
        throw;
    }
    PyBuffer_Release(&buf);
}

// Any other statistic or matrix goes through the interpreter, with scipy's
// entropy telling which pairs cannot be computed.
void profile_by_statistic(ProfileRecords &out, nb::handle matrix, nb::handle masks, nb::handle metric, nb::handle log) {
    Py_ssize_t nf = nb::len(out.names);
    nb::object entropy = S.stats().attr("entropy");
    nb::object all = nb::slice(nb::none(), nb::none(), nb::none());
    nb::list no_statistic;
    for (auto [label, mask_h] : ql::checked<nb::dict>(masks, "masks")) {
        // Converted to bool so that the next line selects rows and does not look up positions.
        nb::object mask = S.np().attr("asarray")(mask_h, nb::arg("dtype") = ql::builtin("bool"));
        nb::object seg = matrix.attr("__getitem__")(mask);
        Py_ssize_t vol = nb::len(seg);
        for (Py_ssize_t i = 0; i < nf; ++i) {
            nb::object whole = matrix[nb::make_tuple(all, nb::int_(i))];
            nb::object part = seg[nb::make_tuple(all, nb::int_(i))];
            nb::object pair = nb::make_tuple(label, out.names[i]);
            nb::object se;
            try {
                // Only whether the entropy can be computed is of interest here: its value is used
                // for the division below and then dropped.
                se = entropy(part);
            } catch (nb::python_error &) {
                out.ent_failed.append(pair);
            }
            if (!se.is_valid()) {
                // Every pair in `ent_failed` is therefore in `rel_failed` too; the second list
                // also has the pairs where only the overall entropy or the division failed.
                out.rel_failed.append(pair);  // no segment entropy, so no relative one either
            } else {
                try {
                    (void)se.attr("__truediv__")(entropy(whole));
                } catch (nb::python_error &) {
                    out.rel_failed.append(pair);
                }
            }
            // a statistic that cannot be taken (the mean of a text
            // category) is not a number, as an undefined entropy is
            nb::object s, a;
            try {
                // Both statistics stand in one try block, so if either cannot be taken both become
                // NaN, and no record compares a number with a gap.
                s = metric(part);
                a = metric(whole);
            } catch (nb::python_error &e) {
                if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
                s = a = nb::float_(NAN);
                // Each feature is noted once, though it is met again for every segment, so that
                // the message at the end names it a single time.
                if (!ql::contains(no_statistic, out.names[i])) no_statistic.append(out.names[i]);
            }
            double scale = 0;
            try {
                // For a column that is not numeric this fails and the scale stays 0; profile_index
                // then takes the divisor 0.1 only for an average of exactly zero.
                scale = ql::to_double(S.np().attr("nanmax")(S.np().attr("abs")(whole)));
            } catch (nb::python_error &) {
            }
            out.add(label, i, a, s, scale, vol);
        }
    }
    if (nb::len(no_statistic))
        log.attr("info")(nb::str("No descriptive statistic of the features {} (not numbers); their segments are "
                                 "taken as average")
                             .attr("format")(nb::str(", ").attr("join")(ql::builtin("map")(ql::builtin("str"), no_statistic))));
}

// The profile table joined with the segments' bias metrics, stored whole and as each segment's top five.
void store_profile(nb::handle self, nb::handle store, nb::handle records, nb::handle bias) {
    nb::object pandas = S.pd.get();
    nb::list cols;
    for (const char *c : {"segment", "feature_name", "feature_all_statistic", "feature_segment_statistic",
                          "feature_segment_index", "feature_index_ranking", "comparison_with_average", "group_volume"})
        cols.append(c);
    // The names follow the tuple built in ProfileRecords::add, position by position.
    nb::object table = pandas.attr("DataFrame")(records, nb::arg("columns") = cols);
    // Ranks within the segment, the largest deviation first: rankings of 30, 20, 20 and 5 get
    // ranks 1, 2.5, 2.5 and 4.
    table["rank_index"] = table.attr("groupby")("segment")["feature_index_ranking"].attr("rank")(
        nb::arg("method") = "average", nb::arg("ascending") = false);
    nb::dict bias_cols;
    bias_cols["segment"] = ql::to_list(bias.attr("keys")());
    // The column holds whatever difference FitSegmentStep stored, so with another `bias_metric` it
    // is that metric's and not the one in the name.
    bias_cols["equal_opp_diff"] = ql::to_list(bias.attr("values")());
    nb::object bias_table = pandas.attr("DataFrame")(bias_cols);
    // The outer join keeps the profile rows of segments without a bias value, such as those that
    // failed to fit; their difference is NaN.
    nb::object joined = table.attr("merge")(bias_table, nb::arg("on") = "segment", nb::arg("how") = "outer");
    // A NaN difference is not greater than anything, so segments without one get "no_issue".
    nb::object limited = joined["equal_opp_diff"].attr("__gt__")(self.attr("limited_features_threshold"));
    joined["limited_features_issue"] =
        S.np().attr("where")(limited, "limited_features_issue", "no_issue");
    nb::list keys;
    keys.append("segment");
    keys.append("rank_index");
    joined = joined.attr("sort_values")(keys, nb::arg("ascending") = false, nb::arg("kind") = "stable");
    // Segments below the minimum size leave the results here, after ranking. Rows the join added
    // without a profile have a NaN volume and go as well.
    nb::object clean = joined[joined["group_volume"].attr("__ge__")(self.attr("group_threshold"))];
    nb::object json_split = clean.attr("to_json")(nb::arg("orient") = "split");
    // Sorted the other way round from the table above, so that rank 1 comes first and head(5)
    // keeps the five features that stand out most in each segment.
    nb::object five = clean.attr("sort_values")(keys, nb::arg("ascending") = true, nb::arg("kind") = "stable")
                          .attr("groupby")("segment")
                          .attr("head")(5);
    nb::list top_cols;
    for (const char *c : {"segment", "feature_name", "feature_segment_statistic", "feature_segment_index",
                          "comparison_with_average", "group_volume"})
        top_cols.append(c);
    store.attr("profiler_dataframe_clean") = clean;
    store.attr("profiler_dataframe_top5") = five[top_cols];
    store.attr("profiler_json") = json_split;
    store.attr("profiler_json_top5") = five.attr("to_json")(nb::arg("orient") = "records");
}

// Per-segment statistics of every column. With numpy's mean on a numeric
// matrix the means come from one native pass per segment (segment entropies
// can then always be computed, and are not needed further); any other
// statistic or matrix goes through the interpreter.
void profiler_execute(nb::handle self, nb::handle log, nb::handle pipeline) {
    // Needs the masks and the bias differences in the store, so segment labelling and
    // FitSegmentStep have to run first. Each statistic is recorded by one of two routes, and both
    // fill the same ProfileRecords for store_profile.
    nb::object store = pipeline.attr("store");
    nb::object metric = self.attr("descriptive_metric");
    record_threshold(store, "ProfilerStep", "descriptive_metric", metric);
    record_threshold(store, "ProfilerStep", "index_threshold", self.attr("index_threshold"));
    record_threshold(store, "ProfilerStep", "limited_features_threshold", self.attr("limited_features_threshold"));
    record_threshold(store, "ProfilerStep", "group_threshold", self.attr("group_threshold"));
    double it = ql::to_double(self.attr("index_threshold"));
    ProfileRecords out;
    // A threshold of 20 marks indexes above 120 and below 80.
    out.ctx = ProfileCtx{100 + it, 100 - it};
    nb::object ds = store.attr("dataset");
    nb::object numpy = S.np.get();
    nb::object matrix = segment_features(ds);
    out.names = ql::to_list(ds.attr("feature_names"));
    Py_ssize_t nf = nb::len(out.names);
    nb::object masks = store.attr("segment_masks");
    nb::object bias = store.attr("segment_bias_metrics");

    nb::object fmat;
    // Only numpy's own mean function takes the native route; another function that computes a mean
    // is called as given.
    if (metric.is(numpy.attr("mean"))) {
        try {
            // Text columns fail to convert, which leaves `fmat` unset and leads to the general
            // route. The array made here has to stay alive while its buffer is read.
            fmat = numpy.attr("asfortranarray")(matrix, nb::arg("dtype") = numpy.attr("float64"));
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        }
    }
    if (fmat.is_valid())
        profile_native_means(out, fmat, masks, nf);
    else
        profile_by_statistic(out, matrix, masks, metric, log);
    store_profile(self, store, out.records, bias);
    // The two lists are written only when they hold something, so a reader has to allow for the
    // entries being absent. The native route never fills them.
    if (nb::len(out.ent_failed)) store.attr("entropy_segment_failed") = out.ent_failed;
    if (nb::len(out.rel_failed)) store.attr("relative_entropy_segment_failed") = out.rel_failed;
}

// ---------------------------------------------------------------- protected-statistics settings and the tree labelling settings

struct Setting {
    // The name serves as the parameter's name in the signature and as the attribute's name on the
    // step.
    const char *name;
    nb::object value;
};

// An __init__ that keeps each named setting (its default when not given)
// under its own name; the toolkit binds the arguments.
nb::object settings_init(const char *cls, std::vector<Setting> settings) {
    // `self` is the first parameter, so in the binding below `a[0]` is the step and the settings
    // start at 1.
    std::vector<ql::Param> params{ql::Param{"self"}};
    for (auto &s : settings) params.push_back(ql::Param{s.name, ql::Kind::PositionalOrKeyword, s.value});
    return ql::bound_function("__init__", std::string(cls) + ".__init__", "quor_lumbrel.core.pipelines.steps", params,
                              [](const ql::Bound &a) {
                                  // Each bound value is stored under its parameter's name, so
                                  // adding an entry to the settings list is enough to give the
                                  // step a new argument and attribute.
                                  for (size_t i = 1; i < a.size(); ++i) a[0].attr(a.params()[i].name.c_str()) = a[i];
                                  return nb::none();
                              });
}

std::vector<Setting> measure_settings() {
    // The measure functions are looked up when this runs, which is while the module is being set
    // up, as they become default values in the signatures.
    nb::object m = S.measures.get();
    return {{"continuous_continuous_measure", m.attr("pearsons")},
            {"categorical_categorical_measure", m.attr("cramersv")},
            {"binary_continuous_measure", m.attr("pointbiserial")},
            {"categorical_continuous_measure", m.attr("rankbiserial")}};
}

std::vector<Setting> protected_stats_settings() {
    // The order of the list is the order of the positional arguments, so a new setting put in the
    // middle would shift what positional callers pass.
    std::vector<Setting> s{{"low_priv_sample_threshold", nb::float_(0.8)},
                           {"low_unpriv_sample_threshold", nb::float_(0.8)},
                           {"priv_skew_threshold", nb::float_(0.2)},
                           {"unpriv_skew_threshold", nb::float_(0.2)},
                           {"limited_features_threshold", nb::float_(0.2)},
                           {"correlation_threshold", nb::float_(0.2)},
                           {"proxy_threshold", nb::float_(0.5)},
                           {"group_threshold", nb::int_(1000)}};
    for (auto &m : measure_settings()) s.push_back(m);
    return s;
}

std::vector<Setting> tree_label_settings() {
    // Positional order counts here too: the five thresholds come first and the measures after
    // them.
    std::vector<Setting> s{{"proxy_threshold", nb::float_(0.5)},
                           {"skew_threshold", nb::float_(0.2)},
                           {"correlation_threshold", nb::float_(0.2)},
                           {"group_threshold", nb::int_(1000)},
                           {"max_tree_depth", nb::int_(5)}};
    auto m = measure_settings();  // this step takes them in its own order
    s.push_back(m[0]);
    s.push_back(m[1]);
    s.push_back(m[2]);
    s.push_back(m[3]);
    return s;
}

// The argument names shared by the execute methods. They include `kwargs`, so a pipeline may pass
// further keywords, which these functions ignore.
#define QL_EXEC(fn) fn, nb::arg("self"), nb::arg("log"), nb::arg("pipeline"), nb::arg("kwargs")

// Fitting the model, its metrics, group labels and the ranking of biased segments.
void declare_model_steps(nb::module_ &m) {
    // Each step class derives from Step, whose execute is abstract, so a class declared without an
    // execute could not be instantiated.
    m.attr("FitModelStep") = ql::Class("FitModelStep", m)
        .base(S.Step())
        .doc("A step that fits the pipeline's model (`get_model()`) on the features `x` and target `y`; a model "
             "already fitted is fitted again only with `refit`.")
        .method("__init__", &fit_model_init, nb::arg("self"), nb::arg("x"), nb::arg("y"), nb::arg("refit") = true)
        .method("execute", QL_EXEC(&fit_model_execute))
        .build();
    m.attr("CalculateMetricsStep") = ql::Class("CalculateMetricsStep", m)
        .base(S.Step())
        .doc("A step that computes each metric of `metrics` (the true positive rate by default) on the given rows: "
             "overall, per protected group and as the difference between the groups, into `computed_metrics`, "
             "`protected_metrics` and `diff_metrics` of the store under the pipeline's name. Without predictions "
             "the pipeline's model predicts them.")
        .method("__init__", &metrics_init, nb::arg("self"), nb::arg("x") = nb::none(), nb::arg("pred") = nb::none(),
                nb::arg("label") = nb::none(), nb::arg("protected") = nb::none(),
                nb::arg("bias_params") = nb::none(), nb::arg("metrics") = nb::none())
        .method("execute", QL_EXEC(&metrics_execute))
        .build();

    m.attr("GetGroupLabelStep") = ql::Class("GetGroupLabelStep", m)
        .base(S.Step())
        .doc("Step for generating cluster labels")
        .method("__init__", &group_label_init, nb::arg("self"), nb::arg("nr_groups") = nb::none(),
                nb::arg("cluster_labels") = nb::none(), nb::arg("group_def") = nb::none())
        .method("execute", QL_EXEC(&group_label_execute))
        .build();
    // A module function and not only a helper, because the labelling step calls it through the
    // module; `nr_groups` reaches it through `kwargs`.
    ql::def(m, "generate_cluster_labels", &generate_cluster_labels, nb::arg("data"), nb::arg("seed") = 2,
            nb::arg("kwargs"),
            "The k-means cluster label of each row of `data` (scikit-learn's KMeans with `random_state=seed`).\n\n"
            "Parameters\n----------\n"
            "data : array-like\n    the rows to cluster.\n"
            "seed : int, default 2\n    the random state of the clustering.\n"
            "nr_groups : int, default 10\n    (keyword) the number of clusters.\n\n"
            "Returns\n-------\n"
            "numpy.ndarray\n    one label per row.");
    m.attr("FitSegmentStep") = ql::Class("FitSegmentStep", m)
        .base(S.Step())
        .doc("A step that evaluates the model on each segment of the store: the segment's rows are split 70/30, "
             "the model (or, with `train_model_segment`, a copy trained on the 70%) predicts the rest, and the "
             "`fit_metrics` and the difference of `bias_metric` between the groups go to `segment_fit_metrics` "
             "and `segment_bias_metrics` of the store.")
        .method("__init__", &fit_segment_init, nb::arg("self"), nb::arg("model"), nb::arg("fit_metrics") = nb::none(),
                nb::arg("bias_metric") = nb::borrow(S.true_pos_rate()), nb::arg("train_model_segment") = false)
        .method("execute", QL_EXEC(&fit_segment_execute))
        .build();
    m.attr("RankBiasedSegmentsStep") = ql::Class("RankBiasedSegmentsStep", m)
        .base(S.Step())
        .doc("A step that flags the biased segments: of the segments with a bias difference, the share `cutoff` "
             "with the largest ones, where positive, become `biased_segment_labels` of the store.")
        .method("__init__", [](nb::handle self, nb::object cutoff) { self.attr("cutoff") = cutoff; }, nb::arg("self"),
                nb::arg("cutoff") = 0.4)
        .method("execute", QL_EXEC(&rank_execute))
        .build();
}

// Resampling of biased, unbiased or given segments into repaired datasets.
void declare_resample_steps(nb::module_ &m) {
    struct Fam {
        const char *name;
        Family fam;
    };
    for (Fam f : {Fam{"ResampleBiasedSegmentsStep", Family::Biased}, Fam{"ResampleUnbiasedSegmentsStep", Family::Unbiased}}) {
        // Copied to a local so that the execute lambda can hold it by value: the lambda is called
        // long after this loop has ended.
        Family fam = f.fam;
        std::string doc = std::string("A step that resamples each ") +
                          (fam == Family::Biased ? "biased segment (`biased_segment_labels` of the store)"
                                                 : "segment not flagged as biased") +
                          ", or those of `feature_list`, by `resample_group` and adds the resampled training rows "
                          "as a repaired dataset to `repaired_datasets` of the store.";
        m.attr(f.name) = ql::Class(f.name, m)
            .base(S.Step())
            .doc(doc.c_str())
            .method("__init__", [](nb::handle self, nb::object ratio, nb::object features) {
                self.attr("ratio_resample") = ratio;
                self.attr("feature_list") = features;
            }, nb::arg("self"), nb::arg("ratio_resample") = 1, nb::arg("feature_list") = nb::none())
            .method("execute", [fam](nb::handle self, nb::handle log, nb::handle pipeline, nb::kwargs) {
                resample_execute(fam, self, log, pipeline);
            }, nb::arg("self"), nb::arg("log"), nb::arg("pipeline"), nb::arg("kwargs"))
            .build();
    }
    // `.none()` lets the seed be None, which numpy's generator takes as a request for a fresh
    // seed.
    ql::def(m, "resample_group", &resample_group, nb::arg("data"), nb::arg("label"), nb::arg("protected"),
            nb::arg("positive_outcome"), nb::arg("negative_outcome"), nb::arg("privileged"), nb::arg("unprivileged"),
            nb::arg("ratio"), nb::arg("random_seed").none(),
            "Resamples a group's rows so the privileged and unprivileged rows of each outcome come closer in "
            "number.\n\n"
            "For each outcome both cells are drawn with replacement to the same size, `ratio` of the way from "
            "the smaller cell's size to the larger one's; when either cell is empty both stay as they are.\n\n"
            "Parameters\n----------\n"
            "data, label, protected : array-like\n    the rows, their outcomes and protected values.\n"
            "positive_outcome, negative_outcome : object\n    the two outcome labels.\n"
            "privileged, unprivileged : object or list\n    the protected values of each group.\n"
            "ratio : float\n    0 draws to the smaller size, 1 to the larger.\n"
            "random_seed : int or None\n    the seed of numpy's generator.\n\n"
            "Returns\n-------\n"
            "tuple\n    the resampled rows, labels and protected values, and the drawn positions of the four cells "
            "(unprivileged positive, privileged positive, unprivileged negative, privileged negative).");
    // The argument names must keep the order of the C++ parameters, with `protected_test_r` before
    // `y_test_r`.
    ql::def(m, "make_repaired_dataset", &make_repaired_dataset, nb::arg("parent_dataset"), nb::arg("x_train_r"),
            nb::arg("y_train_r"), nb::arg("protected_train_r"), nb::arg("x_valid_r"), nb::arg("y_valid_r"),
            nb::arg("protected_valid_r"), nb::arg("x_test_r"), nb::arg("protected_test_r"), nb::arg("y_test_r"),
            nb::arg("col"), nb::arg("name"),
            "A repaired `BiasPandasDataset` from its nine parts (features, target and protected values of the "
            "training, validation and testing parts), carrying the parent dataset's history and protected name.");
    // Shares resample_execute with the two steps above but takes masks in place of labels, hence a
    // constructor of its own.
    m.attr("ResampleCustomSegmentsStep") = ql::Class("ResampleCustomSegmentsStep", m)
        .base(S.Step())
        .doc("A step that resamples each segment of the caller's `segment_masks` (name to row mask of the training "
             "part) by `resample_group` and adds the resampled rows as a repaired dataset to `repaired_datasets` "
             "of the store.")
        .method("__init__", [](nb::handle self, nb::object ratio, nb::object masks) {
            self.attr("ratio_resample") = ratio;
            self.attr("segment_masks") = masks;
        }, nb::arg("self"), nb::arg("ratio_resample") = 1, nb::arg("segment_masks") = nb::none())
        .method("execute", [](nb::handle self, nb::handle log, nb::handle pipeline, nb::kwargs) {
            resample_execute(Family::Custom, self, log, pipeline);
        }, nb::arg("self"), nb::arg("log"), nb::arg("pipeline"), nb::arg("kwargs"))
        .build();
}

// Fitting and measuring on a repaired dataset, the change it makes, and binning.
void declare_repair_steps(nb::module_ &m) {
    m.attr("FitRepairedModelStep") = ql::Class("FitRepairedModelStep", m)
        .base(S.Step())
        .doc("Fit the model to a repaired dataset in the pipeline store.")
        .method("__init__", &fit_repaired_init, nb::arg("self"), nb::arg("repaired_dataset_index") = nb::none(),
                nb::arg("repaired_dataset_id") = nb::none(), nb::arg("refit") = true)
        .method("execute", QL_EXEC(&fit_repaired_execute))
        .build();
    m.attr("CalculateRepairedMetricsStep") = ql::Class("CalculateRepairedMetricsStep", m)
        .base(S.Step())
        .doc("A step that computes the pipeline's metrics (and `step_metrics`) on the validation part of a repaired "
             "dataset of the store (by index or id, else the newest), with the pipeline's model's predictions.")
        .method("__init__", &repaired_metrics_init, nb::arg("self"), nb::arg("repaired_dataset_index") = nb::none(),
                nb::arg("repaired_dataset_id") = nb::none(), nb::arg("pred") = nb::none(),
                nb::arg("step_metrics") = nb::none())
        .method("execute", QL_EXEC(&repaired_metrics_execute))
        .build();
    m.attr("CalculatePipelineChangeStatsStep") = ql::Class("CalculatePipelineChangeStatsStep", m)
        .base(S.Step())
        .doc("Summarize changes in predictions for the validation dataset between a baseline_pipeline and a pipeline "
             "with a repaired dataset.")
        .method("__init__", &change_init, nb::arg("self"), nb::arg("baseline_pipeline") = nb::none(),
                nb::arg("metrics") = nb::none())
        .method("execute", QL_EXEC(&change_execute))
        .build();
    // The doc string's training values give way to the validation values when the dataset has no
    // training rows.
    m.attr("BinningStep") = ql::Class("BinningStep", m)
        .base(S.Step())
        .doc("A step that bins each continuous feature at the quantiles `binning_quantiles` (0, 0.1, ..., 0.9 by "
             "default) of its training values, into `binned_dataset` and `feature_thresholds` of the store.")
        .method("__init__", &binning_init, nb::arg("self"), nb::arg("binning_quantiles") = nb::none())
        .method("execute", QL_EXEC(&binning_execute))
        .build();
    ql::def(m, "make_binned_dataset", &make_binned_dataset, nb::arg("parent_dataset"), nb::arg("x_train_b"),
            nb::arg("y_train_b"), nb::arg("protected_train_b"), nb::arg("x_valid_b"), nb::arg("y_valid_b"),
            nb::arg("protected_valid_b"), nb::arg("x_test_b"), nb::arg("y_test_b"), nb::arg("protected_test_b"),
            nb::arg("col"), nb::arg("name"),
            "A binned `BiasPandasDataset` from its nine parts (features, target and protected values of the "
            "training, validation and testing parts), carrying the parent dataset's history.");
}

// Neighbours, the per-segment profile, the protected-group statistics and tree segment labels.
void declare_statistics_steps(nb::module_ &m) {
    m.attr("NearestNeighborsStep") = ql::Class("NearestNeighborsStep", m)
        .base(S.Step())
        .doc("A step that finds the `n_neighbors` nearest training rows of each training row (scaled first with "
             "`scale_data`), into `nearest_neighbors` of the store as positions and distances.")
        .method("__init__", &nn_init, nb::arg("self"), nb::arg("n_neighbors") = 10, nb::arg("scale_data") = true)
        .method("execute", QL_EXEC(&nn_execute))
        .build();
    // The default is numpy's own mean object, the one profiler_execute looks for, so a step made
    // without arguments takes the native route on numeric data.
    m.attr("ProfilerStep") = ql::Class("ProfilerStep", m)
        .base(S.Step())
        .doc("A step that profiles each segment: per feature the segment's `descriptive_metric` (the mean by "
             "default) against the overall one as an index (100 is equal, beyond `index_threshold` from it "
             "stands out), into `profiler_dataframe_clean` and `profiler_dataframe_top5` of the store for "
             "segments of at least `group_threshold` rows.")
        .method("__init__", &profiler_init, nb::arg("self"), nb::arg("descriptive_metric") = S.np().attr("mean"),
                nb::arg("index_threshold") = 20, nb::arg("limited_features_threshold") = 0.2,
                nb::arg("group_threshold") = 1000)
        .method("execute", &profiler_execute, nb::arg("self"), nb::arg("log"), nb::arg("pipeline"))
        .build();
    // The constructor comes from settings_init, so its arguments are those listed in
    // protected_stats_settings and cannot be read off this declaration.
    m.attr("ProtectedStatsStep") = ql::Class("ProtectedStatsStep", m)
        .base(S.Step())
        .function_member("__init__", settings_init("ProtectedStatsStep", protected_stats_settings()), 0)
        .doc("Calculate stats for unprivileged vs. privileged groups")
        .method("execute", &quor::steps::protected_stats_execute, nb::arg("self"), nb::arg("log"), nb::arg("pipeline"))
        .build();
    // Its arguments are those of tree_label_settings. Like the profiler it takes no extra keywords
    // in execute.
    m.attr("GetTreeSegmentLabelStep") = ql::Class("GetTreeSegmentLabelStep", m)
        .base(S.Step())
        .doc("A step that finds segments with segment trees on the training rows: for each feature a proxy tree "
             "(against the protected attribute) and a correlation tree (against the target), and one skew tree; "
             "their leaves become the segments of the store (one \"All\" segment when none is found).")
        .function_member("__init__", settings_init("GetTreeSegmentLabelStep", tree_label_settings()), 0)
        .method("execute", &quor::steps::tree_segment_label_execute, nb::arg("self"), nb::arg("log"),
                nb::arg("pipeline"))
        .build();
}

#undef QL_EXEC
}  // namespace

QL_MODULE("quor_lumbrel.core.pipelines.steps", m) {
    // Step is resolved here, as the module loads, because every class below needs it as its base.
    quor::kpi::add_kpi_steps(m, S.Step());
    declare_model_steps(m);
    declare_resample_steps(m);
    declare_repair_steps(m);
    declare_statistics_steps(m);
    quor::steps::add_leakage_steps(m, S.Step());
    // the parts of a derived dataset, and the rows resample_group draws from
    using ql::hint;
    // The keys come in three forms: a bare parameter name, a function's name, and a dotted path
    // down to one parameter of a function or method. A renamed parameter needs its key changed
    // here as well.
    const ql::HintTable own{
        {"x_train_r", hint("pandas.DataFrame")}, {"x_valid_r", hint("pandas.DataFrame")},
        {"x_test_r", hint("pandas.DataFrame")},  {"y_train_r", hint("pandas.Series")},
        {"y_valid_r", hint("pandas.Series")},    {"y_test_r", hint("pandas.Series")},
        {"protected_train_r", hint("pandas.Series")}, {"protected_valid_r", hint("pandas.Series")},
        {"protected_test_r", hint("pandas.Series")},
        {"x_train_b", hint("pandas.DataFrame")}, {"x_valid_b", hint("pandas.DataFrame")},
        {"x_test_b", hint("pandas.DataFrame")},  {"y_train_b", hint("pandas.Series")},
        {"y_valid_b", hint("pandas.Series")},    {"y_test_b", hint("pandas.Series")},
        {"protected_train_b", hint("pandas.Series")}, {"protected_valid_b", hint("pandas.Series")},
        {"protected_test_b", hint("pandas.Series")},
        {"col", hint("str")},
        // what the model is fitted on, as its fit takes them
        {"FitModelStep.__init__.x", hint("pandas.DataFrame | numpy.ndarray")},
        {"FitModelStep.__init__.y", hint("pandas.Series | numpy.ndarray")},
        {"make_repaired_dataset", hint("quor_lumbrel.core.datasets.abstract_dataset.AbstractDataset[Any, Any]")},
        {"make_binned_dataset", hint("quor_lumbrel.core.datasets.abstract_dataset.AbstractDataset[Any, Any]")},
        {"resample_group.label", hint("pandas.Series | numpy.ndarray")},
        // the rows a metrics step measures on, the predictions and protected values given for them
        {"CalculateMetricsStep.__init__.x", hint("pandas.DataFrame")},
        {"CalculateMetricsStep.__init__.pred", hint("pandas.Series | numpy.ndarray")},
        {"CalculateMetricsStep.__init__.protected", hint("pandas.Series | numpy.ndarray")},
        {"CalculateRepairedMetricsStep.__init__.pred", hint("pandas.Series | numpy.ndarray")},
        // a repaired dataset of the store, by its dataset id
        {"repaired_dataset_id", hint("str")},
        // the caller's segments: name -> boolean row mask of the training part
        {"segment_masks", hint("dict[str, numpy.ndarray]")},
        {"binning_quantiles", hint("list[float]")},
        {"resample_group.protected", hint("pandas.Series | numpy.ndarray")},
        // the values of the label and protected columns, whatever their kind
        {"positive_outcome", hint("Any")}, {"negative_outcome", hint("Any")},
        {"privileged", hint("Any")},       {"unprivileged", hint("Any")},
    };
    // Runs last, once every class and function is on the module, as the hints are filled in on
    // what the module then holds.
    quor::pipelines::fill_pipeline_hints(m, own);
}
