// quor_lumbrel.engine.anomaly_detection.detectors.rules_engine.rules_optimizer:
// proposes mining parameters from two regressors trained on a history of
// mining runs (run time and rule count from parameters and data shape).
//
// Model files are pickles, and loading a pickle runs code. The optimiser
// therefore reads regressors only from a folder its caller names; without
// one it works in a fresh temporary folder of its own, so an optimiser built
// with the defaults (as the test recommender builds one inside the daemon,
// whose working directory is the user's workspace) never unpickles a file it
// happens to find there.
#include "ql/checked.h"
#include "ql/classes.h"
#include "ql/convert.h"
#include "ql/module.h"
#include "ql/state.h"

namespace {
namespace nb = nanobind;
size_t lenh(nb::handle h) { return nb::len(h); }

constexpr const char *kMod = "quor_lumbrel.engine.anomaly_detection.detectors.rules_engine.rules_optimizer";
// best_row applies this limit strictly, so a prediction of exactly 3.0 does not pass.
constexpr double kTimeLimit = 3.0;  // seconds a recommended run may be predicted to take

// derive_param_bounds_from_csv looks these up in the history in this order. The order of the
// bounds is also the order in which pair_frame draws the columns.
const char *const kParams[] = {"lam", "mu", "k", "c_r", "c_a", "max_iters"};
// The only columns fit may train on: the mining parameters plus the shape of the data. A feature
// the history lacks is left out of the model.
const char *const kFeatures[] = {"lam", "mu", "k", "c_r", "c_a", "max_iters", "num_samples", "num_features"};
// The features plus the two training targets. The constructor drops every other column of the
// history, so a new feature must be added here as well as in kFeatures.
const char *const kRelevant[] = {"lam",         "mu",          "k",           "c_r",           "c_a",
                                 "max_iters",   "num_samples", "num_features", "execution_time", "num_expectations"};

// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref pd{"pd", "pandas"};
    ql::Ref np{"np", "numpy"};
    ql::Ref path{"path", "os.path"};
    ql::Ref logger{"logger"};  // this module's, published by its body
    ql::Ref joblib{"joblib", "joblib"};
    ql::Ref tempfile{"tempfile", "tempfile"};
    ql::Ref ensemble{"ensemble", "sklearn.ensemble"};
    ql::Ref model_selection{"model_selection", "sklearn.model_selection"};
    ql::Ref math{"math", "math"};
};
ql::ModuleState<State> S(kMod);

void log(const char *level, const std::string &text) { S.logger().attr(level)(text); }
using ql::text;
std::string repr_of(nb::handle h) { return nb::cast<std::string>(nb::repr(h)); }
// Goes through Python's format, so ".4f" turns 0.87654 into "0.8765".
std::string fmt(nb::handle x, const char *spec) { return nb::cast<std::string>(ql::builtin("format")(x, spec)); }
// Folder and file name are read from the object on each call, so changing these attributes after
// construction redirects the next save or load.
nb::object join(nb::handle self, const char *file_attr) {
    return S.path().attr("join")(self.attr("model_output_dir"), self.attr(file_attr));
}

// Builds a new dict on each call, because derive_param_bounds_from_csv clears the bounds in place
// and must not touch another optimiser's. The products spell out plus or minus 50 percent around a
// centre: c_r runs from 0.425 to 1.275 and c_a from 0.6 to 1.8.
nb::dict default_bounds() {
    nb::dict b;
    b["lam"] = nb::make_tuple(25, 75);
    b["mu"] = nb::make_tuple(15, 45);
    b["k"] = nb::make_tuple(5, 15);
    b["c_r"] = nb::make_tuple(0.85 * 0.5, 0.85 * 1.5);
    b["c_a"] = nb::make_tuple(1.2 * 0.5, 1.2 * 1.5);
    b["max_iters"] = nb::make_tuple(1, 20);
    return b;
}

// None and anything falsy become a new list. Any other value is stored as the caller's own object,
// so later changes to it by the caller show up in the next fit.
nb::object list_or_empty(nb::handle v) {
    if (v.is_none() || !ql::truth(v)) return nb::list();
    return nb::borrow(v);
}

// Construction-time loading of one regressor; any ordinary error is logged, not raised.
nb::object load_at_start(const nb::object &path, const char *what, const char *what_cap) {
    std::string p = text(path);
    // A missing file is an ordinary case here: the slot stays None, which is what makes a later
    // fit train a model even without overwrite.
    if (!ql::truth(S.path().attr("exists")(path))) {
        log("info", std::string("[INFO] ") + what_cap + " model file " + p + " not found. A new model will be trained.");
        return nb::none();
    }
    try {
        nb::object f = ql::builtin("open")(path, "rb");
        nb::object model;
        try {
            model = S.joblib().attr("load")(f);
        } catch (...) {
            // The file is closed by hand on both paths, since there is no Python with block here.
            // The error is then rethrown to the outer handler, which decides whether to log it.
            f.attr("close")();
            throw;
        }
        f.attr("close")();
        log("info", std::string("[INFO] Loaded ") + what + " model from " + p);
        return model;
    } catch (nb::python_error &e) {
        // Only subclasses of Exception are turned into a log line. KeyboardInterrupt and
        // SystemExit derive from BaseException alone and must still stop the program.
        if (!e.matches(PyExc_Exception)) throw;
        log("error", std::string("[ERROR] Failed to load ") + what + " model from " + p + ": " + text(e.value()));
        return nb::none();
    }
}

// The order matters: the arguments are stored first, then the model folder is settled, then the
// history is read, and only then are the model paths joined and loaded, because join reads the
// folder from the object.
void init(nb::handle self, nb::object data_path, nb::object columns_to_drop_time,
          nb::object columns_to_drop_expectations, nb::object time_threshold, nb::object model_output_dir,
          nb::object time_model_filename, nb::object expectations_model_filename, nb::object random_state) {
    nb::setattr(self, "data_path", data_path);
    nb::setattr(self, "columns_to_drop_time", list_or_empty(columns_to_drop_time));
    nb::setattr(self, "columns_to_drop_expectations", list_or_empty(columns_to_drop_expectations));
    nb::setattr(self, "time_threshold", time_threshold);
    nb::setattr(self, "model_output_dir", model_output_dir);
    nb::setattr(self, "time_model_filename", time_model_filename);
    nb::setattr(self, "expectations_model_filename", expectations_model_filename);
    nb::setattr(self, "random_state", random_state);

    // An empty folder name is the working directory, which exists.
    bool named_dir = !model_output_dir.is_none() &&
                     ((nb::isinstance<nb::str>(model_output_dir) && lenh(model_output_dir) == 0) || ql::truth(S.path().attr("isdir")(model_output_dir)));
    // A folder that was named but does not exist is not created; it is replaced by the temporary
    // one, as None is. The TemporaryDirectory object is kept on the optimiser because the folder
    // is deleted when that object is collected, so models saved there last no longer than the
    // optimiser unless copied elsewhere.
    if (!named_dir) {
        nb::object tmp = S.tempfile().attr("TemporaryDirectory")();
        nb::setattr(self, "temp_model_dir", tmp);
        nb::setattr(self, "model_output_dir", tmp.attr("name"));
    }

    // Without a usable path the history stays an empty frame. Construction still succeeds and
    // loaded models can be used, but fit refuses to train.
    nb::object data = S.pd().attr("DataFrame")();
    bool has_path = !data_path.is_none() && ql::truth(data_path);
    if (has_path && ql::truth(S.path().attr("isfile")(data_path))) {
        data = S.pd().attr("read_csv")(data_path);
        log("info", "[INFO] Historical data loaded from " + text(data_path) + ", shape=" + repr_of(data.attr("shape")));
    } else if (has_path) {
        log("warning", "[WARN] Provided data_path='" + text(data_path) + "' not found. Starting with empty data.");
    }
    if (!ql::truth(data.attr("empty"))) {
        // Being a set, this gives the restricted frame the set's iteration order and not that of
        // the CSV. Later code finds columns by name, and model_input restores the order each model
        // was trained with.
        nb::set relevant;
        nb::set wanted;
        for (const char *c : kRelevant) wanted.add(nb::str(c));
        for (nb::handle c : data.attr("columns"))
            if (wanted.contains(c)) relevant.add(c);
        data = data[ql::to_list(relevant)];
        log("info", "[INFO] Restricting data to relevant columns: " + repr_of(relevant));
    }
    nb::setattr(self, "data", data);
    nb::setattr(self, "rf_time_model", nb::none());
    nb::setattr(self, "rf_expectations_model", nb::none());
    nb::setattr(self, "rf_time_model", load_at_start(join(self, "time_model_filename"), "time", "Time"));
    nb::setattr(self, "rf_expectations_model",
                load_at_start(join(self, "expectations_model_filename"), "expectations", "Expectations"));
    // These stay empty for regressors loaded from disk, since only fit fills them. model_input
    // therefore asks the model itself for its feature names first.
    nb::setattr(self, "time_model_results", nb::dict());
    nb::setattr(self, "expectations_model_results", nb::dict());
    nb::setattr(self, "param_bounds", default_bounds());
}

// Everything in which the two regressors differ, so that fit and save_models need one body. The
// first four are names looked up at run time: three attributes of the optimiser and one column of
// the history. The last two only word the messages.
struct Target {
    const char *slot, *column, *drops, *results, *name_lower, *name_cap;
};
const Target kTime{"rf_time_model", "execution_time", "columns_to_drop_time", "time_model_results", "time", "Time"};
const Target kExpect{"rf_expectations_model", "num_expectations", "columns_to_drop_expectations",
                     "expectations_model_results", "expectations", "Expectations"};

// Trains one regressor and stores it with its scores. Without overwrite a model already held is
// kept, including one the constructor loaded from a file, so new history has no effect on it until
// overwrite is set.
void fit(nb::handle self, const Target &t, bool overwrite) {
    if (!self.attr(t.slot).is_none() && !overwrite) {
        log("info", std::string("[INFO] ") + t.name_cap + " regressor already fitted; skipping re-training.");
        return;
    }
    nb::object data = self.attr("data");
    if (ql::truth(data.attr("empty")))
        throw nb::value_error((std::string("[ERROR] No historical data to train ") + t.name_lower + " regressor.").c_str());
    // The target is taken before the columns are dropped, since the drop below removes it. A
    // history without this column raises pandas' KeyError.
    nb::object y = data[t.column];
    nb::set drop;
    for (nb::handle c : self.attr(t.drops)) drop.add(c);
    // Both targets are removed for either regressor. Run time and rule count are outcomes of a run
    // and are unknown when a candidate is scored, so neither may serve as an input to the other's
    // model.
    drop.add(nb::str("execution_time"));
    drop.add(nb::str("num_expectations"));
    nb::object rest = data.attr("drop")(nb::arg("columns") = ql::to_list(drop), nb::arg("errors") = "ignore");
    // Only known feature names survive, whatever else the frame holds. The type test comes first
    // so that a label that is not a string is passed over.
    nb::list feats;
    for (nb::handle c : rest.attr("columns"))
        for (const char *f : kFeatures)
            if (nb::isinstance<nb::str>(c) && text(c) == f) feats.append(c);
    nb::object X = rest[feats];
    // The out-of-bag score rates each row by the trees that did not see it, which gives a second
    // quality figure without more training. An integer random_state makes repeated fits on the
    // same data give the same forest.
    nb::object rf = S.ensemble().attr("RandomForestRegressor")(
        nb::arg("n_estimators") = 100, nb::arg("random_state") = self.attr("random_state"),
        nb::arg("oob_score") = true);
    // Cross-validation trains clones, so rf itself is still unfitted afterwards and needs the fit
    // below. Five folds need at least five rows; scikit-learn raises on fewer.
    nb::object scores = S.model_selection()
                            .attr("cross_val_score")(rf, X, y, nb::arg("cv") = 5, nb::arg("scoring") = "r2");
    rf.attr("fit")(X, y);
    nb::object oob = rf.attr("oob_score_");
    // Pairs each input name with its importance. The Feature column is also model_input's fallback
    // when a model does not carry its own names.
    nb::dict cols;
    cols["Feature"] = X.attr("columns");
    cols["Importance"] = rf.attr("feature_importances_");
    nb::object importances =
        S.pd().attr("DataFrame")(cols).attr("sort_values")("Importance", nb::arg("ascending") = false);
    nb::object mean = scores.attr("mean")(), std = scores.attr("std")();
    // The slot and the results are assigned only after training and scoring have succeeded, so an
    // error above leaves the previous model and its scores in place.
    nb::setattr(self, t.slot, rf);
    nb::dict results;
    results["cv_r2_mean"] = mean;
    results["cv_r2_std"] = std;
    results["oob_r2"] = oob;
    results["feature_importances"] = importances;
    nb::setattr(self, t.results, results);
    log("info", std::string("[INFO] ") + t.name_cap + " Regressor => OOB R^2=" + fmt(oob, ".4f") +
                    ", CV R^2 mean=" + fmt(mean, ".4f"));
}

void fit_time_model(nb::handle self, bool overwrite) { fit(self, kTime, overwrite); }
void fit_expectations_model(nb::handle self, bool overwrite) { fit(self, kExpect, overwrite); }
// Calls the methods through the object, so a subclass's override of either is respected. If the
// first raises, the second regressor is not trained.
void fit_all_models(nb::handle self, bool overwrite) {
    self.attr("fit_time_model")(nb::arg("overwrite") = overwrite);
    self.attr("fit_expectations_model")(nb::arg("overwrite") = overwrite);
}

// Saves whatever is held: a missing regressor is warned about and skipped, and the other is still
// written. load_models, by contrast, needs both files.
void save_models(nb::handle self) {
    for (const Target *t : {&kTime, &kExpect}) {
        nb::object model = self.attr(t->slot);
        if (model.is_none()) {
            log("warning", std::string("[WARN] No ") + t->name_lower + " regressor in memory to save.");
            continue;
        }
        nb::object path = join(self, t == &kTime ? "time_model_filename" : "expectations_model_filename");
        S.joblib().attr("dump")(model, path);
        log("info", std::string("[INFO] ") + t->name_cap + " regressor saved to " + text(path));
    }
}

// Unlike the constructor's loading, this raises when either file is absent, and it checks both
// before reading so that a missing file changes nothing. Only the two slots are replaced; the
// stored training results are not touched.
void load_models(nb::handle self) {
    nb::object tp = join(self, "time_model_filename"), ep = join(self, "expectations_model_filename");
    if (!ql::truth(S.path().attr("isfile")(tp)) || !ql::truth(S.path().attr("isfile")(ep))) {
        PyErr_SetString(PyExc_FileNotFoundError, "[ERROR] Could not find model PKLs.");
        throw nb::python_error();
    }
    nb::object load = S.joblib().attr("load");
    nb::setattr(self, "rf_time_model", load(tp));
    nb::setattr(self, "rf_expectations_model", load(ep));
    log("info", "[INFO] Time & expectations regressors loaded from disk.");
}

// Rebuilds the bounds in the same dict, so anyone holding it sees the change. A parameter the
// history lacks ends up without bounds and is then not drawn at all; an empty history leaves the
// dict empty.
void derive_param_bounds_from_csv(nb::handle self) {
    nb::object bounds = self.attr("param_bounds");
    bounds.attr("clear")();
    nb::object data = self.attr("data");
    for (const char *name : kParams)
        if (ql::contains(data.attr("columns"), name)) {
            nb::object col = data[name];
            bounds[name] = nb::make_tuple(col.attr("min")(), col.attr("max")());
        }
    log("info", "[INFO] Derived param bounds: " + text(bounds));
}

// ---- recommendation ------------------------------------------------------------------

// One fraction pair's candidates, drawn column by column from `rng`.
nb::object pair_frame(nb::handle self, nb::handle rng, double rows, double cols, nb::handle row_frac,
                      nb::handle col_frac, nb::handle n) {
    // All columns are drawn from one generator in the order of the bounds, so adding or moving a
    // parameter changes the values drawn for those after it, even with the same seed.
    nb::dict columns;
    nb::object math = S.math.get();
    for (auto [name, lohi] : ql::checked<nb::dict>(self.attr("param_bounds"), "param_bounds")) {
        nb::object lo = lohi[0], hi = lohi[1];
        std::string key = text(name);
        if (key == "lam" || key == "mu") {
            // lam and mu are whole numbers of at least 1, and the range is widened outwards to
            // whole bounds. Bounds of 0.4 and 7.2 give low 1 and high 8; integers leaves out its
            // upper end, hence the + 1, so 1 to 8 can be drawn. Equal bounds of 5 still work and
            // give only 5.
            nb::object low = ql::builtin("max")(1, math.attr("floor")(lo));
            nb::object high = math.attr("ceil")(hi);
            columns[name] = rng.attr("integers")(low, high + nb::int_(1), nb::arg("size") = n);
        } else {
            // The other parameters, k and max_iters among them, are drawn as real numbers, with
            // the upper bound left out.
            columns[name] = rng.attr("uniform")(lo, hi, n);
        }
    }
    // The fraction only scales the size the regressors are told about; no data is sampled. Half of
    // 1000 rows gives 500.0, and half of 7 columns gives 3.5, since nothing is rounded.
    columns["num_samples"] = nb::float_(ql::to_double(row_frac) * rows);
    columns["num_features"] = nb::float_(ql::to_double(col_frac) * cols);
    // The explicit index repeats the two single sizes over all n rows.
    return S.pd().attr("DataFrame")(columns, nb::arg("index") = ql::builtin("range")(n));
}

// Returns doubles because the sizes are multiplied and divided by fractions. A pandas Series has a
// shape of one entry and is refused here.
std::pair<double, double> shape_of(nb::handle data) {
    nb::tuple shape = ql::checked<nb::tuple>(data.attr("shape"), "shape");
    if (shape.size() != 2) throw nb::value_error("data must be two-dimensional (rows and columns)");
    return {ql::to_double(shape[0]), ql::to_double(shape[1])};
}

// Starts a new generator from the same seed on each call, so with an integer random_state the same
// request gives the same candidates. It also reseeds numpy's global random state, which other code
// in the process shares.
nb::object reseeded_rng(nb::handle self) {
    nb::object random = S.np().attr("random");
    random.attr("seed")(self.attr("random_state"));
    return random.attr("default_rng")(self.attr("random_state"));
}

// Every pair of fractions gets n candidates, so two row fractions, three column fractions and n =
// 10 give 60 rows. One generator runs through all pairs, so each pair gets fresh draws.
// ignore_index makes the row labels unique, which best_row needs to pick a single row.
nb::object build_param_grid(nb::handle self, nb::handle data, nb::handle row_fracs, nb::handle col_fracs,
                            nb::handle n_candidates) {
    nb::object rng = reseeded_rng(self);
    auto [rows, cols] = shape_of(data);
    nb::list frames;
    for (nb::handle rf : row_fracs)
        for (nb::handle cf : col_fracs) frames.append(pair_frame(self, rng, rows, cols, rf, cf, n_candidates));
    return S.pd().attr("concat")(frames, nb::arg("ignore_index") = true);
}

// Reseeds on each call, unlike the shared generator above. With an integer random_state, all pairs
// of the second phase therefore try the same parameter values and differ only in num_samples and
// num_features.
nb::object build_param_grid_for_pair(nb::handle self, nb::handle data, nb::handle row_frac, nb::handle col_frac,
                                     nb::handle n_candidates) {
    nb::object rng = reseeded_rng(self);
    auto [rows, cols] = shape_of(data);
    return pair_frame(self, rng, rows, cols, row_frac, col_frac, n_candidates);
}

// Never returns: it sets the Python error and throws it, so callers need no return after it.
nb::object missing_regressors(const char *text) {
    PyErr_SetString(PyExc_RuntimeError, text);
    throw nb::python_error();
}

// The regressor's input: one-hot text columns, then exactly its feature columns (0 where absent).
nb::object model_input(nb::handle grid, nb::handle model, nb::handle results) {
    // Works on a copy, because the columns added below must not appear in the candidates that are
    // returned.
    nb::object X = grid.attr("copy")();
    nb::object cat_cols = X.attr("select_dtypes")(nb::arg("include") = nb::make_tuple("object", "category")).attr("columns");
    if (lenh(cat_cols) > 0) X = S.pd().attr("get_dummies")(X, nb::arg("columns") = ql::to_list(cat_cols));
    // scikit-learn stores these names when a model is fitted on a frame with string column names.
    // The fallback reads the results of a fit by this object, which a model that was only loaded
    // does not have.
    nb::object names = ql::builtin("getattr")(model, "feature_names_in_", nb::none());
    nb::list feats = names.is_none() ? ql::to_list(results["feature_importances"]["Feature"].attr("tolist")())
                                     : ql::to_list(names);
    for (nb::handle f : feats)
        if (!ql::contains(X.attr("columns"), f)) X[f] = 0;
    // Drops columns the model does not know and puts the rest in training order, because
    // scikit-learn checks names and order when it predicts.
    return X.attr("reindex")(nb::arg("columns") = feats, nb::arg("fill_value") = 0);
}

// Scores every candidate with both regressors and returns two frames with the same rows. No
// candidate is filtered out here: the choice is made by best_row, which recommend_parameters gives
// the second frame.
nb::object pareto_optimization(nb::handle self, nb::handle param_grid) {
    nb::object tm = self.attr("rf_time_model"), em = self.attr("rf_expectations_model");
    if (tm.is_none() || em.is_none()) missing_regressors("[ERROR] Regressors not fitted or loaded.");
    nb::object X_time = model_input(param_grid, tm, self.attr("time_model_results"));
    nb::object X_ex = model_input(param_grid, em, self.attr("expectations_model_results"));
    nb::object pt = tm.attr("predict")(X_time);
    nb::object pe = em.attr("predict")(X_ex);
    nb::object df_all = param_grid.attr("copy")();
    df_all["_predicted_time"] = pt;
    df_all["_predicted_expectations"] = pe;
    nb::object df_pareto = df_all.attr("copy")();
    log("info", "[INFO] Pareto => returning " + std::to_string(lenh(df_pareto)) + " combos (unfiltered).");
    return nb::make_tuple(df_all, df_pareto);
}

// The passing candidate with the smallest predicted time (first on a tie), or None.
nb::object best_row(nb::handle scored) {
    nb::object times = scored["_predicted_time"];
    // A NaN prediction compares false and so is excluded. Predictions of 3.5, 2.1, 0.8 and 0.8
    // leave three rows, and idxmin takes the first 0.8.
    nb::object ok = scored[times.attr("__lt__")(kTimeLimit)];
    if (ql::truth(ok.attr("empty"))) return nb::none();
    nb::dict row = ql::checked<nb::dict>(ok.attr("loc")[ok["_predicted_time"].attr("idxmin")()].attr("to_dict")(), "to_dict()");
    // Taking one row out of a frame of mixed number columns turns its integers into floats, so lam
    // comes back as 40.0 and is made 40 again.
    row["lam"] = ql::builtin("int")(row["lam"]);
    row["mu"] = ql::builtin("int")(row["mu"]);
    return row;
}

// Works in two phases. The first tries candidates on the full data size; only if none passes the
// time limit does the second try smaller shares of rows and columns. Steps are called through the
// object, so overrides of the underscored methods take part.
nb::object recommend_parameters(nb::handle self, nb::handle data, nb::handle n_a, nb::handle total_b) {
    if (self.attr("rf_time_model").is_none() || self.attr("rf_expectations_model").is_none())
        missing_regressors("[ERROR] Regressors not fitted or loaded. Call fit_all_models or load_models first.");
    if (ql::truth(data.attr("empty")))
        throw nb::value_error("[ERROR] Provided data is empty => cannot propose hyperparams.");
    // The constructor always sets bounds, so this applies only when they have since been emptied.
    // They are then taken from the history, not from the data passed in.
    if (lenh(self.attr("param_bounds")) == 0) self.attr("derive_param_bounds_from_csv")();
    auto [rows, cols] = shape_of(data);

    log("info", "[PHASE A] => row=1.0, col=1.0 => generating combos.");
    nb::list one;
    one.append(1.0);
    nb::object grid_a = self.attr("_build_param_grid")(data, one, one, n_a);
    nb::object best = best_row(self.attr("_pareto_optimization")(grid_a)[1]);
    if (!best.is_none()) {
        best["frac_rows"] = 1.0;
        best["frac_columns"] = 1.0;
        log("info", "[PHASE A] => Found a param set <3 => returning.");
        return best;
    }
    log("warning", "[PHASE A] => no combos <3 => going to Phase B: virtual second-order");

    // Ten fractions from 1.0 down to 0.1. The stop value lies just below 0.1 because arange leaves
    // it out, and rounding removes the drift of repeated steps of 0.1.
    nb::object fracs = S.np().attr("round")(S.np().attr("arange")(1.0, 0.09, -0.1), 1);
    size_t pairs = lenh(fracs) * lenh(fracs);
    // Ten by ten fractions make 100 pairs, so a total of 2000 gives 20 candidates each and 250
    // gives 2. A total of 50 would give 0 and is raised to 1, so 100 are then generated, more than
    // asked for.
    long long per_pair = std::max<long long>(1, ql::as_integer<long long>(total_b) / (long long)pairs);
    log("info", "[PHASE B] => Generating up to " + text(total_b) + " combos total (" + std::to_string(per_pair) +
                    " combos per fraction pair).");
    // Pairs run from the full size downwards, rows in the outer loop. Since best_row keeps the
    // first of equal predictions, a tie goes to the larger share of rows, then of columns.
    nb::list frames;
    for (nb::handle rf : fracs)
        for (nb::handle cf : fracs)
            frames.append(self.attr("_build_param_grid_for_pair")(nb::arg("data") = data, nb::arg("row_frac") = rf,
                                                                 nb::arg("col_frac") = cf,
                                                                 nb::arg("n_candidates") = per_pair));
    nb::object grid_b = S.pd().attr("concat")(frames, nb::arg("ignore_index") = true);
    log("info", "[PHASE B] => built param grid with shape=" + repr_of(grid_b.attr("shape")) +
                    " for fraction-based approach.");
    best = best_row(self.attr("_pareto_optimization")(grid_b)[1]);
    if (!best.is_none()) {
        nb::object round = ql::builtin("round");
        // The winning row holds sizes and not fractions, so the share is worked back: 300 of 1000
        // rows gives 0.3. The data was checked not to be empty, so neither divisor is zero.
        best["frac_rows"] = round(nb::float_(ql::to_double(best["num_samples"]) / rows), 3);
        best["frac_columns"] = round(nb::float_(ql::to_double(best["num_features"]) / cols), 3);
        log("info", "[PHASE B] => Found fraction-based solution <3 => returning.");
        return best;
    }
    log("warning", "[PHASE B] => no combos <" + text(self.attr("time_threshold")) + " => returning empty.");
    // Failure to find a candidate is an empty dict and not None or an error, so callers can test
    // the result for truth.
    return nb::dict();
}

}  // namespace

QL_MODULE("quor_lumbrel.engine.anomaly_detection.detectors.rules_engine.rules_optimizer", m) {
    // Must be published under this name, because the log helper looks the logger up in this
    // module.
    m.attr("logger") = ql::imp("logging").attr("getLogger")(kMod);
    // The underscored methods are published too, since recommend_parameters reaches them through
    // the object and would fail without them.
    m.attr("RulesEngineParamOptimizer") = ql::Class("RulesEngineParamOptimizer", m)
        .doc("Proposes rule-mining parameters from two regressors, of run time and of rule count, trained on a "
             "history of mining runs.")
        .method("__init__", &init, nb::arg("self"), nb::arg("data_path") = "experiment_results_ES_MpL.csv",
                nb::arg("columns_to_drop_time") = nb::none(), nb::arg("columns_to_drop_expectations") = nb::none(),
                nb::arg("time_threshold") = 300.0, nb::arg("model_output_dir") = nb::none(),
                nb::arg("time_model_filename") = "random_forest_execution_time_model.pkl",
                nb::arg("expectations_model_filename") = "random_forest_num_expectations_model.pkl",
                nb::arg("random_state") = 42,
                ql::hints({{"data_path", nb::str("str")}, {"columns_to_drop_time", nb::str("list[str] | None")},
                           {"columns_to_drop_expectations", nb::str("list[str] | None")}, {"time_threshold", nb::str("float")},
                           {"model_output_dir", nb::str("str | None")}, {"time_model_filename", nb::str("str")},
                           {"expectations_model_filename", nb::str("str")}, {"random_state", nb::str("int")},
                           {"return", nb::none()}}),
                "Load the run history and, from a folder the caller names, the two saved regressors.")
        .method("fit_time_model", &fit_time_model, nb::arg("self"), nb::arg("overwrite") = false,
                "Train the run-time regressor on the history.")
        .method("fit_expectations_model", &fit_expectations_model, nb::arg("self"), nb::arg("overwrite") = false,
                "Train the rule-count regressor on the history.")
        .method("fit_all_models", &fit_all_models, nb::arg("self"), nb::arg("overwrite") = false,
                "Train both regressors.")
        .method("save_models", &save_models, nb::arg("self"), "Write the regressors held to their model files.")
        .method("load_models", &load_models, nb::arg("self"), "Read both regressors from their model files.")
        .method("derive_param_bounds_from_csv", &derive_param_bounds_from_csv, nb::arg("self"),
                "Replace the parameter bounds by the ranges seen in the history.")
        .method("recommend_parameters", &recommend_parameters, nb::arg("self"), nb::arg("data"),
                nb::arg("n_candidates_phaseA") = 500, nb::arg("total_candidates_phaseB") = 2000,
                ql::hints({{"data", nb::str("pd.DataFrame")}, {"n_candidates_phaseA", nb::str("int")},
                           {"total_candidates_phaseB", nb::str("int")}, {"return", nb::str("dict[str, float]")}}),
                "Propose mining parameters, and row and column fractions if needed, predicted to run in under 3 "
                "seconds; an empty mapping when no candidate does.")
        .method("_build_param_grid", &build_param_grid, nb::arg("self"), nb::arg("data"), nb::arg("row_fracs"),
                nb::arg("col_fracs"), nb::arg("n_candidates"))
        .method("_build_param_grid_for_pair", &build_param_grid_for_pair, nb::arg("self"), nb::arg("data"),
                nb::arg("row_frac"), nb::arg("col_frac"), nb::arg("n_candidates"))
        .method("_pareto_optimization", &pareto_optimization, nb::arg("self"), nb::arg("param_grid"))
        .build();
}
