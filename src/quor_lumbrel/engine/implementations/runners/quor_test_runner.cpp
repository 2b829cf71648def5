// quor_lumbrel.engine.implementations.runners.quor_test_runner: runs one test
// configuration on the states of a scan. State-based tests (univariate and
// data-pattern) run directly on the scanned data frame; every other category
// builds library datasets and a model, opens the library project named after
// the test and runs the named scan on a new snapshot. A finished run is stored,
// reported to telemetry and given its RCA recommendation, in that order.
//
// The scan a request names is looked up in a fixed list of snapshot scans (and
// an expectation must be an `expect_*` member of the validator): a request
// arrives on an unauthenticated local socket and must not call any attribute.
#include "ql/checked.h"
#include "ql/classes.h"
#include "ql/convert.h"
#include "ql/module.h"
#include "ql/state.h"
#include "quor_lumbrel/engine/entities/scanner/row_labels.h"

namespace {
// What this module calls outside itself, resolved on first use; a test replaces one by
// setting the module attribute of its name.
struct State {
    ql::Ref copy{"copy", "copy"};
    ql::Ref datetime{"datetime", "datetime"};
    ql::Ref inspect{"inspect", "inspect"};
    ql::Ref np{"np", "numpy"};
    ql::Ref pd{"pd", "pandas"};
    ql::Ref results{"results", "quor_lumbrel.engine.entities.results"};
    ql::Ref test_config{"test_config", "quor_lumbrel.engine.entities.test_config"};
    ql::Ref uuid{"uuid", "uuid"};
    ql::Ref DataframeState{"DataframeState", "quor_lumbrel.engine.entities.scanner.datastate_objects", "DataframeState"};
};
ql::ModuleState<State> S("quor_lumbrel.engine.implementations.runners.quor_test_runner");
}  // namespace


namespace {
namespace nb = nanobind;

const char *kObjectKeys[] = {"dataset", "comparison_dataset", "comparison_dataset_label", "dataset_label", "model"};

const char *kSnapshotScans[] = {
    "scan_bias_sources", "scan_accuracy_metrics", "scan_accuracy_metrics_rca", "scan_bias_metrics",
    "scan_bias_metrics_rca", "scan_drift_metrics", "scan_drift_metrics_rca", "scan_target_drift_metrics",
    "scan_target_drift_metrics_rca", "scan_concept_drift_metrics", "scan_concept_drift_metrics_rca", "scan_leakage",
    "scan_target_leakage", "scan_demographic_leakage", "scan_target_leakage_comparison", "scan_data_issues",
    "scan_expectations", "scan_data_changes", "scan_fingerprints", "scan_sparsity", "scan_outliers",
    "scan_missing_data", "unknown_missing_categories_scan", "scan_distribution_change",
    "scan_categorical_data_metrics", "scan_mixed_datatypes", "scan_duplicate_rows"};

const char *kTrainingVersusValidation[] = {"scan_target_leakage_comparison", "scan_concept_drift_metrics_rca",
                                           "scan_concept_drift_metrics",     "scan_target_drift_metrics_rca",
                                           "scan_target_drift_metrics",      "scan_drift_metrics_rca",
                                           "scan_drift_metrics"};

using ql::truth;
bool has_key(nb::handle map, const char *key) { return ql::contains(map, key); }
nb::object now() {
    nb::object dt = S.datetime.get();
    return dt.attr("datetime").attr("now")(dt.attr("timezone").attr("utc"));
}

// Exception([Exception(message), caught]), raised with the caught error as its context.
[[noreturn]] void raise_wrapped(const char *message, nb::python_error &e) {
    nb::object caught = nb::borrow(e.value());
    nb::object exception = ql::builtin("Exception");
    nb::list pair;
    pair.append(exception(message));
    pair.append(caught);
    nb::object wrapped = exception(pair);
    PyException_SetContext(wrapped.ptr(), caught.inc_ref().ptr());
    PyErr_SetObject(PyExc_Exception, wrapped.ptr());
    throw nb::python_error();
}

constexpr const char *kMissingLibrary = " the library's datasets, models, projects and snapshots, which are not ";
bool is_missing_library(nb::python_error &e) {
    return e.matches(PyExc_RuntimeError) && ql::text(e.value()).find(kMissingLibrary) != std::string::npos;
}

// The library modules the library road needs; a build without them fails the
// test with this message instead of failing half-way. They are imported at
// each use, as a function-level import would be: a stand-in placed in
// sys.modules is the one read.
nb::object library(const char *module, const std::string &what) {
    try {
        return ql::imp(module);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        std::string msg = what + kMissingLibrary + "available in this installation (" + ql::text(e.value()) + ")";
        PyErr_SetString(PyExc_RuntimeError, msg.c_str());
        throw nb::python_error();
    }
}

nb::object dataset_builder(const std::string &what) {
    return library("quor_lumbrel.core.datasets.builders.simple_dataset_builder", what);
}
std::string needs(nb::handle alias) { return "Test \"" + ql::text(alias) + "\" runs through"; }

nb::object filtered(nb::handle parameters_metadata, nb::handle state, nb::handle parameter_name) {
    nb::object filter = nb::none();
    if (PyDict_Check(parameters_metadata.ptr()) && ql::contains(parameters_metadata, parameter_name))
        filter = parameters_metadata[parameter_name].attr("get")("features");
    nb::object view = state.attr("dataframe");
    nb::object pd = S.pd.get();
    if (PyList_Check(filter.ptr()) && nb::isinstance(view, pd.attr("DataFrame"))) {
        nb::object keep = view.attr("columns").attr("isin")(filter);
        view = view.attr("loc")[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), keep)];
    }
    return view;
}

// The scans that read the values of a column: they take the nullable and
// Arrow number columns as NumPy's, so that they answer as they do on the NumPy
// frame the script could have made (the builder's guess of a column's kind
// reads its dtype, and takes an extension dtype for categorical).
const char *kValueScans[] = {"scan_missing_data", "scan_outliers", "scan_sparsity", "scan_distribution_change"};

bool reads_values(const std::string &name) {
    for (const char *n : kValueScans)
        if (name == n) return true;
    return false;
}

// A column of a nullable or Arrow number dtype as the NumPy column pandas
// holds such numbers in: its own NumPy dtype, or float64 with NaN in place of
// the missing values of an integer column; none for any other column.
nb::object numpy_numbers(nb::handle column) {
    nb::object np = nb::borrow(S.np());
    nb::object dtype = column.attr("dtype");
    if (nb::isinstance(dtype, np.attr("dtype")) || !nb::hasattr(dtype, "numpy_dtype")) return nb::none();
    std::string kind = ql::text(dtype.attr("kind"));
    if (kind != "i" && kind != "u" && kind != "f") return nb::none();
    nb::object target = dtype.attr("numpy_dtype");
    if (kind != "f" && truth(column.attr("hasnans"))) target = np.attr("dtype")("float64");
    return column.attr("to_numpy")(nb::arg("dtype") = target, nb::arg("na_value") = np.attr("nan"));
}

// `data` (a frame or a series) with its nullable and Arrow number columns made
// NumPy's; the same object when it has none. The caller's data is not changed.
nb::object with_numpy_numbers(nb::handle data) {
    nb::object pd = nb::borrow(S.pd());
    if (nb::isinstance(data, pd.attr("Series"))) {
        nb::object values = numpy_numbers(data);
        if (values.is_none()) return nb::borrow(data);
        return pd.attr("Series")(values, nb::arg("index") = data.attr("index"), nb::arg("name") = data.attr("name"));
    }
    if (!nb::isinstance(data, pd.attr("DataFrame"))) return nb::borrow(data);
    nb::object out = nb::none();
    nb::object iloc = data.attr("iloc");
    Py_ssize_t columns = PyObject_Length(data.attr("columns").ptr());
    for (Py_ssize_t j = 0; j < columns; ++j) {
        nb::object values = numpy_numbers(iloc[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), j)]);
        if (values.is_none()) continue;
        if (out.is_none()) out = data.attr("copy")(nb::arg("deep") = false);
        out.attr("isetitem")(j, values);
    }
    return out.is_none() ? nb::borrow(data) : out;
}

bool is_pandas_state(nb::handle state) {
    int is = PyObject_IsInstance(state.ptr(), S.DataframeState().ptr());
    if (is < 0) throw nb::python_error();
    return is == 1;
}

// The labels of `features`, paired with its rows: by index label where both
// states are pandas values whose rows carry the same labels in another order
// (a script that sorts or samples the rows it scores keeps their labels);
// otherwise row by row, as given.
nb::object paired_labels(nb::handle features_state, nb::handle features, nb::handle labels_state, nb::handle labels) {
    nb::object pd = nb::borrow(S.pd());
    nb::object tables = nb::make_tuple(pd.attr("DataFrame"), pd.attr("Series"));
    if (!nb::isinstance(features, tables) || !nb::isinstance(labels, tables) || !is_pandas_state(features_state) ||
        !is_pandas_state(labels_state))
        return nb::borrow(labels);
    nb::object rows = features.attr("index");
    if (quor::states::compare_row_labels(rows, labels.attr("index")) != quor::states::RowLabels::Reordered)
        return nb::borrow(labels);
    return quor::states::in_order_of(labels, rows);
}

nb::object as_frame(nb::handle data) {
    if (nb::isinstance(data, S.pd().attr("Series"))) return data.attr("to_frame")();
    return nb::borrow(data);
}

nb::object construct(nb::handle csr, nb::handle features_name, nb::handle label_name, nb::handle parameters,
                     nb::handle parameters_metadata, bool numbers_as_numpy) {
    nb::object oid = parameters.attr("get")(features_name);
    if (!truth(oid)) return nb::none();
    nb::object module;
    try {
        nb::object state = csr.attr("get_dataframe_state_by_object_id")(oid);
        if (state.is_none()) return nb::none();
        module = dataset_builder("Datasets for library tests are built by");
        nb::object builder = module.attr("SimpleDatasetBuilder");
        nb::object features = filtered(parameters_metadata, state, features_name);
        nb::object labels = nb::none();
        if (ql::contains(parameters, label_name)) {
            nb::object lstate = csr.attr("get_dataframe_state_by_object_id")(parameters[label_name]);
            if (!lstate.is_none())
                labels = paired_labels(state, features, lstate, filtered(parameters_metadata, lstate, label_name));
        }
        if (numbers_as_numpy) {
            features = with_numpy_numbers(features);
            labels = with_numpy_numbers(labels);
        }
        if (labels.is_none()) {
            nb::object label = parameters.attr("get")("label");
            if (!label.is_none() && !PyUnicode_Check(label.ptr())) {
                std::string msg = "Dataset label (name) has unknown type '" + ql::text(nb::handle((PyObject *)Py_TYPE(label.ptr()))) + "'";
                PyErr_SetString(PyExc_TypeError, msg.c_str());
                throw nb::python_error();
            }
            return builder.attr("dataset")(nb::arg("features") = as_frame(features), nb::arg("label") = label);
        }
        return builder.attr("datasets")(nb::arg("validation_features") = as_frame(features),
                                        nb::arg("validation_target") = labels);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception) || is_missing_library(e)) throw;
        bool dataset_issue = e.matches(PyExc_ValueError) ||
                             (module.is_valid() && e.matches(module.attr("DatasetError").ptr()));
        raise_wrapped(dataset_issue ? "Dataset issue with the raw dataset" : "Failed to parse dataset to quor 1.x format", e);
    }
}

void init(nb::handle self, nb::handle code_scan_results, nb::handle rca_recommender, nb::handle telemetry) {
    nb::setattr(self, "code_scan_results", code_scan_results);
    nb::setattr(self, "rca_recommender", rca_recommender);
    nb::setattr(self, "telemetry", telemetry);
}

nb::object frame_of(nb::handle state) { return state.is_none() ? nb::none() : nb::object(state.attr("dataframe")); }
nb::object first(nb::handle list) { return nb::len(list) ? nb::object(list[0]) : nb::none(); }
nb::object squeezed(nb::handle state) {
    nb::object f = frame_of(state);
    return f.is_none() ? f : f.attr("squeeze")();
}

// Datasets that the parameters do not supply, taken from the model's own data.
void model_datasets(nb::handle copy, nb::handle model_state, nb::object &base, nb::object &comparison, nb::handle builder) {
    std::string name = ql::text(copy.attr("name"));
    nb::object datasets = builder.attr("datasets");
    auto pair = [&](nb::handle features_state, nb::handle labels_state) {
        nb::object features = frame_of(features_state);
        nb::object labels = squeezed(labels_state);
        if (!features_state.is_none() && !labels_state.is_none())
            labels = paired_labels(features_state, features, labels_state, labels);
        return datasets(nb::arg("validation_features") = features, nb::arg("validation_target") = labels);
    };
    auto from_validation = [&] {
        return pair(first(model_state.attr("validation_dataset")), first(model_state.attr("validation_labels")));
    };
    bool tvv = false;
    for (const char *n : kTrainingVersusValidation) tvv = tvv || name == n;
    if (tvv) {
        if (base.is_none()) base = pair(model_state.attr("training_dataset"), model_state.attr("training_labels"));
        if (comparison.is_none()) comparison = from_validation();
    } else if (base.is_none()) {
        base = from_validation();
        comparison = nb::none();
    }
}

nb::tuple three(nb::handle values) {
    nb::list items = ql::checked<nb::list>(ql::builtin("list")(values), "list()");
    size_t n = nb::len(items);
    if (n != 3) {
        std::string msg = n < 3 ? "not enough values to unpack (expected 3, got " + std::to_string(n) + ")"
                                : "too many values to unpack (expected 3)";
        throw nb::value_error(msg.c_str());
    }
    return nb::make_tuple(items[0], items[1], items[2]);
}

bool accepts_keyword(nb::handle fn, const char *key) {
    nb::object params = S.inspect().attr("signature")(fn).attr("parameters");
    if (has_key(params, key)) return true;
    nb::object var_keyword = S.inspect().attr("Parameter").attr("VAR_KEYWORD");
    for (nb::handle p : params.attr("values")())
        if (p.attr("kind").is(var_keyword)) return true;
    return false;
}

void library_road(nb::handle self, nb::handle copy, nb::handle alias, nb::handle result, nb::handle categories) {
    nb::object params = copy.attr("parameters");
    nb::object metadata = copy.attr("metadata");
    nb::object pm = metadata.is_none() ? nb::none() : nb::object(metadata.attr("get")("parameters"));
    nb::object csr = self.attr("code_scan_results");
    const bool numbers_as_numpy = reads_values(ql::text(copy.attr("name")));
    auto build = [&](const char *f, const char *l) {
        nb::kwargs named;
        named["code_scan_results"] = csr;
        named["dataset_features_name"] = f;
        named["dataset_label_name"] = l;
        named["parameters"] = params;
        named["parameters_metadata"] = pm;
        // passed only when set, so a replaced _construct_v1_dataset without the keyword still serves the rest
        if (numbers_as_numpy) named["numbers_as_numpy"] = true;
        return self.attr("_construct_v1_dataset")(**named);
    };
    nb::object base = build("dataset", "dataset_label");
    nb::object comparison = build("comparison_dataset", "comparison_dataset_label");
    nb::object model = nb::none();
    nb::object model_id = params.attr("get")("model");
    if (!model_id.is_none() && truth(model_id)) {
        try {
            nb::object state = csr.attr("get_model_state_by_object_id")(model_id);
            if (!state.is_none()) {
                nb::object builder = dataset_builder(needs(alias)).attr("SimpleDatasetBuilder");
                nb::object value = state.attr("value");
                model = library("quor_lumbrel.core.models", needs(alias))
                            .attr("Model")(nb::arg("model_architecture") = value, nb::arg("model_fitted") = value);
                model_datasets(copy, state, base, comparison, builder);
            }
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception) || is_missing_library(e)) throw;
            raise_wrapped("Failed to parse model to quor 1.x format", e);
        }
    }
    nb::object projects = library("quor_lumbrel.core.projects", needs(alias));
    nb::object project = projects.attr("open")(nb::arg("name") = alias);
    nb::object snapshot = project.attr("snapshots").attr("create")(nb::arg("name") = alias, nb::arg("dataset") = base,
                                                                   nb::arg("comparison_dataset") = comparison,
                                                                   nb::arg("model") = model);
    nb::dict settings;
    for (auto [k, v] : ql::checked<nb::dict>(ql::builtin("dict")(params), "dict()")) settings[k] = v;
    for (const char *k : kObjectKeys) settings.attr("pop")(k, nb::none());
    // A catalogue template leaves the outcome labels empty until a recommendation
    // reads them from the model's target; empty, the scan's own defaults apply.
    for (const char *k : {"positive_outcome_label", "negative_outcome_label"})
        if (has_key(settings, k) && nb::object(settings[k]).is_none()) settings.attr("pop")(k);
    if (copy.attr("category").equal(categories.attr("GREAT_EXPECTATIONS"))) {
        nb::object validator = snapshot.attr("get_validator")();
        std::string expectation = ql::text(alias);
        if (expectation.rfind("expect_", 0) == 0 && nb::hasattr(validator, expectation.c_str())) {
            nb::getattr(validator, expectation.c_str())(**settings);
            nb::tuple triple = three(snapshot.attr("scan_expectations")(nb::arg("validator") = validator));
            result.attr("test_ran") = true;
            result.attr("test_finished") = now();
            result.attr("result") = triple;
        } else {
            result.attr("test_ran") = false;
            result.attr("test_finished") = now();
            result.attr("result") = nb::none();
        }
        return;
    }
    std::string name = ql::text(copy.attr("name"));
    bool known = false;
    for (const char *s : kSnapshotScans) known = known || name == s;
    if (!known || !nb::hasattr(snapshot, name.c_str()))
        throw nb::value_error(("Unable to find appropriate test for \"" + ql::text(alias) + "\"").c_str());
    nb::object scan = nb::getattr(snapshot, name.c_str());
    // "label" names the target for the datasets above; only scans that take it get it.
    if (has_key(settings, "label") && !accepts_keyword(scan, "label")) settings.attr("pop")("label");
    nb::tuple triple = three(scan(**settings));
    result.attr("test_ran") = true;
    result.attr("test_finished") = now();
    result.attr("result") = triple;
}

nb::object run(nb::handle self, nb::handle test_config, nb::handle, nb::handle logs_storage) {
    nb::object alias = test_config.attr("alias");
    nb::object result = S.results().attr("EntityTestResult")(
        nb::arg("run_id") = S.uuid().attr("uuid4")(), nb::arg("test_name") = alias,
        nb::arg("test_params") = test_config.attr("parameters"), nb::arg("test_started") = now(),
        nb::arg("test") = test_config);
    nb::object copy = S.copy().attr("deepcopy")(test_config);
    nb::object categories = S.test_config().attr("Category");
    nb::object category = copy.attr("category");
    if (category.equal(categories.attr("UNIVARIATE")) || category.equal(categories.attr("DATA_PATTERNS"))) {
        nb::object test = copy.attr("test");
        if (test.is_none()) {
            PyErr_SetString(PyExc_NotImplementedError, ("Test: " + ql::text(copy.attr("name")) + " is not implemented").c_str());
            throw nb::python_error();
        }
        nb::object params = copy.attr("parameters");
        nb::object state = self.attr("code_scan_results").attr("get_dataframe_state_by_object_id")(
            params.attr("get")("dataset"));
        params.attr("__delitem__")("dataset");
        // The other object ids are bound for library scans (an RCA binds them
        // to every test); a state-based test takes only its own settings.
        for (const char *k : kObjectKeys) params.attr("pop")(k, nb::none());
        nb::dict kwargs;
        for (auto [k, v] : ql::checked<nb::dict>(ql::builtin("dict")(params), "dict()")) kwargs[k] = v;
        result.attr("result") = test(nb::arg("dataset") = state, **kwargs);
        result.attr("test_ran") = true;
        result.attr("test_finished") = now();
    } else {
        library_road(self, copy, alias, result, categories);
    }
    if (!logs_storage.is_none()) {
        result.attr("format_issue_summary")();
        logs_storage.attr("store")(result);
    }
    nb::object telemetry = self.attr("telemetry");
    if (!telemetry.is_none()) telemetry.attr("event")(nb::arg("event_type") = "test", nb::arg("label") = alias);
    nb::object recommender = self.attr("rca_recommender");
    if (!recommender.is_none()) result.attr("rca_config") = recommender.attr("recommend")(result);
    return result;
}

}  // namespace

QL_MODULE("quor_lumbrel.engine.implementations.runners.quor_test_runner", m) {
    nb::object base = ql::imp("quor_lumbrel.engine.interfaces.runners").attr("ContextAwareAbstractRunner");
    m.attr("ContextAwareAbstractRunner") = base;
    m.attr("QuorV1ContextAwareRunner") =
        ql::Class("QuorV1ContextAwareRunner", m)
            .bases({base})
            .doc("The test runner of the engine, over the states of one scan result.\n\n"
                 "Made as ``QuorV1ContextAwareRunner(code_scan_results, rca_recommender=None, telemetry=None)``. "
                 "Univariate and data-pattern tests run directly on the scanned data frame; every other test runs "
                 "the snapshot scan it names on library datasets and a model built from the states. A finished "
                 "run is stored, reported to `telemetry` and given the RCA plan `rca_recommender` recommends.")
            .method("__init__", &init, nb::arg("self"), nb::arg("code_scan_results").none(),
                    nb::arg("rca_recommender") = nb::none(), nb::arg("telemetry") = nb::none(),
                    ql::hints({{"code_scan_results", nb::str("quor_lumbrel.engine.interfaces.scanner.scan_results.AbstractCodeScannerResult")},
                               {"rca_recommender", nb::str("quor_lumbrel.engine.interfaces.rca.abstract_rca_recommender.AbstractRCARecommender | None")},
                               {"telemetry", nb::str("quor_lumbrel.engine.telemetry.telemetry.Telemetry | None")},
                               {"return", nb::none()}}))
            .static_method("_get_filtered_dataframe_or_series", &filtered, nb::arg("parameters_metadata").none(),
                           nb::arg("adataframe_state").none(), nb::arg("parameter_name").none())
            .static_method("_construct_v1_dataset", &construct, nb::kw_only(), nb::arg("code_scan_results").none(),
                           nb::arg("dataset_features_name"), nb::arg("dataset_label_name"), nb::arg("parameters"),
                           nb::arg("parameters_metadata").none(), nb::arg("numbers_as_numpy") = false)
            .method("run", &run, nb::arg("self"), nb::arg("test_config"), nb::arg("line_no") = nb::none(),
                    nb::arg("logs_storage") = nb::none(),
                    ql::hints({{"test_config", nb::str("quor_lumbrel.engine.entities.test_config.entity_test.EntityTest")},
                               {"line_no", nb::str("int | None")},
                               {"logs_storage", nb::str("quor_lumbrel.engine.interfaces.db.storage_test_logs.StorageTestLogs | None")},
                               {"return", nb::str("quor_lumbrel.engine.entities.results.entity_test_result.EntityTestResult")}}))
            .build();
}
