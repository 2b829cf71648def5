// quor_lumbrel.core.snapshots.snapshots: the tabular snapshot, its manager and
// its result frames.
//
// A new snapshot announces itself while it is being built; the storing handler
// gives it its id. Rebuilt snapshots (from a row or its JSON form) carry their
// id and announce nothing. The scan methods hand the snapshot to a scan class
// whose own `scan` stores the run; a scan class is looked up when the method
// runs, so a scan that is not part of this build fails with a clear error
// naming the missing class instead of failing at import.
#include <functional>
#include <memory>

#include "ql/checked.h"
#include "ql/classes.h"
#include "ql/convert.h"
#include "ql/params.h"
#include "ql/module.h"
#include "ql/state.h"
#include "quor_lumbrel/db_store.h"
#include "scan_bracket.h"
#include "snapshot_scans/declarations.h"
#include "quor_lumbrel/core/pipelines/outcome_settings.h"

namespace {
namespace nb = nanobind;
using ql::Param;

// The module's Python path. It names the logger and the state S, and the functions built in the
// module setup carry it as their module name.
constexpr const char *kMod = "quor_lumbrel.core.snapshots.snapshots";

// Python modules and objects that the functions below use, reached through S. An entry gives a
// module path and, where a single object of it is wanted, the attribute to take. The logger is
// built by a callable because getLogger needs kMod as its argument.
struct State {
    ql::Ref Snapshot{"Snapshot"};  // this module's record class
    ql::Ref logger{"logger", [] { return ql::imp("logging").attr("getLogger")(kMod); }};
    ql::Ref db{"db", "quor_lumbrel.core.db"};  // importing it registers the database handlers
    ql::Ref events{"events", "quor_lumbrel.core.db.events"};
    ql::Ref get_session{"get_session", "quor_lumbrel.core.db.models.session", "get_session"};
    ql::Ref models{"models", "quor_lumbrel.core.db.models"};
    ql::Ref orm{"orm", "sqlalchemy.orm"};
    ql::Ref DataBackend{"DataBackend", "quor_lumbrel.core.datasets.backend", "DataBackend"};
    ql::Ref BiasDataset{"BiasDataset", "quor_lumbrel.core.datasets", "BiasDataset"};
    ql::Ref measures{"measures", "quor_lumbrel.core.measures"};
    ql::Ref pipelines{"pipelines", "quor_lumbrel.core.pipelines"};
    ql::Ref DebiasPipeline{"DebiasPipeline", "quor_lumbrel.core.pipelines.debias_pipeline", "DebiasPipeline"};
    ql::Ref DataPipeline{"DataPipeline", "quor_lumbrel.core.pipelines.data_pipeline", "DataPipeline"};
    ql::Ref identify_pipeline{"identify_pipeline", "quor_lumbrel.core.pipelines.identify_pipeline"};
    ql::Ref BiasParams{"BiasParams", "quor_lumbrel.core.biasparams", "BiasParams"};
    ql::Ref get_pipeline_details{"get_pipeline_details", "quor_lumbrel.core.config", "get_pipeline_details"};
    ql::Ref dataclasses{"dataclasses", "dataclasses"};
    ql::Ref shortuuid{"shortuuid", "shortuuid"};
    ql::Ref pd{"pd", "pandas"};
    ql::Ref np{"np", "numpy"};
    ql::Ref inspection{"inspection", "sklearn.inspection"};
    ql::Ref Scan{"Scan", "quor_lumbrel.core.scans", "Scan"};
    ql::Ref data_issues_pipeline{"data_issues_pipeline", "quor_lumbrel.core.pipelines.data_issues_pipeline"};
    ql::Ref accuracy_metrics{"accuracy_metrics", "quor_lumbrel.core.metrics.accuracy"};
    ql::Ref bias_metrics{"bias_metrics", "quor_lumbrel.core.metrics.bias"};
    ql::Ref GEPipeline{"GEPipeline", "quor_lumbrel.core.pipelines.ge_pipeline", "GEPipeline"};
    ql::Ref expectations{"expectations", "quor_lumbrel.core.expectations"};
    ql::Ref FingerprintPipeline{"FingerprintPipeline", "quor_lumbrel.core.pipelines.fingerprint", "FingerprintPipeline"};
    ql::Ref issue_records{"issue_records", "quor_lumbrel.core.issues.issues"};
};
ql::ModuleState<State> S(kMod);

nb::object events() {
    // The database handlers register themselves when the package loads.
    S.db();
    // Fetched after the import above, so an event sent through the returned module finds its
    // handlers registered. The result of S.db() is dropped, because the call is made for its
    // effect.
    return S.events.get();
}

// The first pair of parentheses gives the Python function get_session, the second calls it.
nb::object session() { return S.get_session()(); }

// Three record lists to three frames, built natively (scan_bracket.h).
nb::object output_to_dataframe(nb::handle output) {
    // The positions are fixed: segments, issues, aggregates. Every scan in this module hands its
    // lists to result_frames in the same order, so a swap here would put records under the wrong
    // columns.
    nb::object segments = output[0], issues = output[1], aggregates = output[2];
    return quor::snapshots::result_frames(segments, issues, aggregates);
}

// -- the record ------------------------------------------------------------

void calculate_significant_features(nb::handle self) {
    // Fills significant_features from the model's permutation importances. It returns without
    // touching the list when there is no dataset, when the dataset is not on the pandas backend,
    // or when there is no model, so a snapshot of another kind can ask for the calculation and
    // just keeps an empty list.
    nb::object ds = self.attr("dataset");
    nb::handle backend = S.DataBackend();
    if (ds.is_none() || !ds.attr("data_backend").is(backend.attr("PANDAS"))) return;
    nb::object model = self.attr("model");
    if (model.is_none()) return;
    // Permutation importance scores predictions, so the model has to be fitted first. The fit
    // changes the caller's own model object, which the snapshot holds by reference.
    if (!ql::truth(model.attr("model_fitted")))
        model.attr("fit")(ds.attr("features_training"), ds.attr("target_training"));
    // Scored on the validation rows, not those the model was fitted on. Each feature is shuffled
    // 30 times and the drops averaged; the fixed random_state makes the shuffles the same from run
    // to run.
    nb::object result = S.inspection().attr("permutation_importance")(
        model, ds.attr("features_validation"), ds.attr("target_validation"), nb::arg("n_repeats") = 30,
        nb::arg("random_state") = 0);
    // The indices argsort gives are looked up in this list, so feature_names has to follow the
    // column order of features_validation.
    nb::list names = ql::to_list(ds.attr("feature_names"));
    // argsort sorts ascending, so the means are negated to put the largest first, and the stable
    // kind keeps ties in column order. Means of 0.1, 0.3 and 0.3 become -0.1, -0.3 and -0.3, which
    // gives the order 1, 2, 0.
    nb::object order = S.np().attr("argsort")(-result.attr("importances_mean"), nb::arg("kind") = "stable");
    nb::object features = self.attr("significant_features");
    // argsort yields numpy integers; nb::int_ makes each a Python integer before it is converted
    // and used as a list index.
    for (nb::handle i : order) features.attr("append")(names[ql::as_integer<Py_ssize_t>(nb::int_(i))]);
    // The names were appended in place, so names already in the list come first and count toward
    // the 20. With 35 names the attribute is replaced by a new list of the first 20; with 20 or
    // fewer the list stays the same object.
    if (nb::len(features) > 20) self.attr("significant_features") = features[nb::slice(0, 20)];
}

// Runs at the end of the dataclass's __init__. An id that is already set marks a rebuilt snapshot,
// and returning at once keeps it from being stored a second time. For a new one the order is:
// significant features, event module, unit of work, id, handlers, commit.
void post_init(nb::handle self) {
    if (!self.attr("id").is_none()) return;
    // Done before the unit is opened and before the event is sent, so the handlers see the
    // finished list, and a failing fit raises while nothing is pending and the id is still None.
    if (ql::truth(self.attr("enable_significance_calculation"))) calculate_significant_features(self);
    nb::object ev = events();
    // The snapshot's row and the rows its handlers store (its datasets, model,
    // summary and profile) commit together: a create that raises leaves no
    // snapshot behind, and a retry stores one, not a second. The handlers
    // compute with no transaction open; the unit writes their rows at its
    // commit. The snapshot has the id of its row-to-be from the start (as the
    // column would give it), so a handler that runs a scan on it finds it set
    // and the scan's rows, written with the snapshot's, name it.
    quor::store::Unit unit(session());
    // Set inside the unit but before the event, because handlers may read it. From here until the
    // commit the id names a row that does not exist yet, which is why the catch block below takes
    // it back.
    self.attr("id") = S.shortuuid().attr("uuid")();
    try {
        // The handlers receive the snapshot object itself, not a copy, so whatever they set on it
        // stays there for the caller.
        ev.attr("handle_event")(ev.attr("Events").attr("SNAPSHOT_CREATED"), self);
        // Reached when the handler call has returned; an exception from it skips the commit.
        unit.commit();
    } catch (...) {
        // An exception can also come out of commit() once the rows are in. Then the id names a
        // real row and has to stay, so it is cleared only if the unit did not commit.
        if (!unit.committed()) {
            // Sets any pending Python error aside while the attribute is written and puts it back
            // afterwards, so the write neither runs with an error pending nor loses it.
            nb::error_scope keep;
            self.attr("id") = nb::none();  // the row it named is rolled back
        }
        // The original exception goes on to the caller of the constructor, who therefore never
        // receives the half-made snapshot.
        throw;
    }
}

// Two snapshots are equal when they are stored under the same id, whatever their other fields
// hold. One rebuilt from its row, without datasets or model, thus equals the one that was first
// created.
bool snapshot_eq(nb::handle self, nb::handle other) {
    if (!nb::isinstance(other, S.Snapshot())) return false;
    nb::object id = self.attr("id");
    // Without this test two unsaved snapshots would compare None with None and count as the same
    // one. A snapshot without an id equals nothing, itself included.
    if (id.is_none()) return false;
    return id.equal(other.attr("id"));
}

// Follows the id, as equality does, which is what lets get_all drop duplicates with a set. The
// hash changes when the id does, so a snapshot belongs in a set or a dict only once its id is
// settled. Snapshots without an id share the hash of None but still compare unequal.
Py_hash_t snapshot_hash(nb::handle self) { return nb::hash(self.attr("id")); }

// Accepts both stored forms of the significant features. A list is taken as it is; the text
// "age,income" becomes the list age, income.
nb::list split_features(nb::handle value) {
    // The row's column type already gives the list back; the JSON form holds the joined text.
    if (PyList_Check(value.ptr())) return ql::to_list(value);
    // A null value has no split method, so anything falsy is replaced by an empty text first.
    nb::object text = ql::truth(value) ? nb::borrow(value) : nb::object(nb::str(""));
    return ql::checked<nb::list>(text.attr("split")(","), ",");
}

// The common end of from_record and from_json. It calls the class the usual way, so __post_init__
// still runs, but with the id given it returns at once. Fields not listed here, such as the store
// and the two calculation flags, take their defaults.
nb::object build_rebuilt(nb::handle cls, nb::handle project, nb::handle id, nb::handle name, nb::handle stage,
                         nb::handle status, nb::handle features, nb::handle pipeline_id, nb::handle run_id) {
    nb::dict kw;
    kw["id"] = id;
    kw["name"] = name;
    // A rebuilt snapshot has no data. The datasets, the model and the bias parameters are passed
    // as None, and code that needs them has to test for that. Dataset, model and comparison
    // dataset have no default in the class, so leaving one out would make the constructor fail.
    kw["dataset"] = nb::none();
    kw["model"] = nb::none();
    kw["comparison_dataset"] = nb::none();
    kw["bias_params"] = nb::none();
    kw["project"] = project;
    kw["stage"] = stage;
    kw["status"] = status;
    kw["significant_features"] = split_features(features);
    kw["pipeline_id"] = pipeline_id;
    kw["run_id"] = run_id;
    // Built through the class it was called on, so a subclass's from_record gives an instance of
    // that subclass.
    return cls(**kw);
}

// Reads the row's columns as attributes. The project comes from the caller and is not checked
// against the row here; the manager does that in snapshot_row_of_project.
nb::object from_record(nb::handle cls, nb::handle r, nb::handle project) {
    return build_rebuilt(cls, project, r.attr("id"), r.attr("name"), r.attr("stage"), r.attr("status"),
                         r.attr("significant_features"), r.attr("pipeline_id"), r.attr("run_id"));
}

nb::object from_json(nb::handle cls, nb::handle j, nb::handle project) {
    // Each key is required. They are read before anything is built, so a mapping that lacks one
    // raises and no snapshot is made.
    nb::object id = j["id"], name = j["name"], stage = j["stage"], status = j["status"];
    nb::object features = j["significant_features"], pipeline_id = j["pipeline_id"], run_id = j["run_id"];
    return build_rebuilt(cls, project, id, name, stage, status, features, pipeline_id, run_id);
}

// What a scan record is built from besides the row: its type and its lists of
// segments, issues and aggregates. Loaded for all of a snapshot's scans at
// once, one statement per relationship, rather than one lazy load per scan and
// relationship; the lists hold the same rows in the same order as lazy loads.
nb::list scan_loads(nb::handle ScanRecord) {
    nb::object orm = S.orm.get();
    // SQLAlchemy adds an attribute declared from the other side of a relationship when the mappers
    // are configured. Without this call, reading it from ScanRecord below could fail if no query
    // had run yet in the process.
    orm.attr("configure_mappers")();  // the lists are declared from the other side
    nb::list loads;
    // With 50 scans, lazy loading could take 4 x 50 = 200 statements; selectinload fetches each of
    // the four relationships for the whole batch of scans instead. A relationship that
    // Scan.from_record starts to read belongs in this list, or it is loaded row by row again.
    for (const char *relationship : {"type", "segments", "issues", "issuesaggregate"})
        loads.append(orm.attr("selectinload")(ScanRecord.attr(relationship)));
    return loads;
}

nb::list get_all_scans(nb::handle self) {
    nb::list out;
    nb::object id = self.attr("id");
    // A snapshot that was never stored has no scans, and the empty list is returned before a
    // session is asked for.
    if (!ql::truth(id)) return out;
    nb::object ScanRecord = S.models().attr("Scan");
    nb::object Scan = S.Scan.get();
    nb::object s = session();
    quor::store::read_ending(s, [&] {
        nb::object query = s.attr("query")(ScanRecord).attr("options")(*scan_loads(ScanRecord));
        // The Scan objects are made inside the callback, so what from_record needs from a row is
        // read before read_ending returns.
        for (nb::handle row : query.attr("filter_by")(nb::arg("snapshot_id") = id).attr("all")())
            out.append(Scan.attr("from_record")(row));
        // The callback hands back the same list, and that result is dropped here; the scans reach
        // the caller through `out`, which the lambda captures by reference.
        return nb::object(out);
    });
    return out;
}

// -- scan methods ----------------------------------------------------------

using quor::scans::Extra;
using quor::scans::MethodDecl;
using quor::scans::ScanDecl;

// A scan method that runs its own pipelines: the snapshot and its bound
// arguments in, the three frames out.
using PipelineScan = nb::object (*)(nb::handle self, nb::dict &args);

// One scan method: either a scan class's (its declaration gives the method)
// or one that runs pipelines, declared here.
struct ScanMethod {
    // Exactly one of `scan` and `run` is set. delegate looks at `run` first and dereferences
    // `scan` when it is null, so an entry with neither would crash on its first call.
    const ScanDecl *scan = nullptr;
    // The name, options, texts and treatment of further keywords, from which the Python signature
    // and docstring are made. The order of its options is also the order in which delegate reads
    // the bound arguments.
    MethodDecl method = {nullptr};
    // Reads its arguments from the dict by option name, so an option renamed in scan_methods has
    // to be renamed in the function too.
    PipelineScan run = nullptr;
};

// Picks the pipeline by which datasets there are: both gives a comparison of the two, the base
// alone gives the checks within one dataset. A comparison dataset without a base is refused like
// no dataset at all.
nb::object scan_data_issues(nb::handle self, nb::dict &a) {
    nb::object mod = S.data_issues_pipeline.get();
    nb::object base = self.attr("dataset"), comparison = self.attr("comparison_dataset");
    nb::object pipeline;
    // Chosen and built before the scan starts: a refused choice leaves no record.
    if (!base.is_none() && !comparison.is_none()) {
        nb::list datasets;
        // Base first, comparison second. The order tells the pipeline which dataset is the
        // reference.
        datasets.append(base);
        datasets.append(comparison);
        nb::kwargs kw;
        kw["datasets"] = datasets;
        // The options that compare two datasets. The solo options, such as orderings and
        // filter_ids, are accepted by the method but not used in this case, and the other way
        // round in the branch below; issue_storage_limit applies to both.
        for (const char *k : {"identical_feature_filter", "search_for_missing_features", "search_for_unknown_features",
                              "missing_category_feature_filter", "unknown_category_feature_filter",
                              "range_feature_filter", "issue_storage_limit"})
            kw[k] = a[k];
        pipeline = mod.attr("IdentifyDataIssuesPipeline")(**kw);
    } else if (!base.is_none()) {
        nb::kwargs kw;
        kw["adataset"] = base;
        for (const char *k : {"orderings", "filter_ids", "duplicate_features_subset", "issue_storage_limit"}) kw[k] = a[k];
        pipeline = mod.attr("IdentifySoloDatasetIssuesPipeline")(**kw);
    } else {
        throw nb::value_error("The data scan requires at least a base dataset.");
    }
    nb::list pipelines;
    pipelines.append(pipeline);
    // Nothing here calls run on the pipeline; that is left to scan_bracket, which gets it both in
    // the list and as the one whose results are wanted.
    return quor::snapshots::scan_bracket(self, "DATA_ISSUES", pipelines, pipeline, "scan_data_issues");
}

// Goes through Python's str, so a value of whatever type, None included, can be put in an error
// message.
std::string text_of(nb::handle value) { return nb::cast<std::string>(ql::builtin("str")(value)); }

void require_pandas(nb::handle dataset, const char *scan) { quor::scans::refuse_other_backends(dataset, scan); }

nb::list list_of(std::initializer_list<nb::handle> items) {
    nb::list out;
    for (nb::handle h : items) out.append(h);
    return out;
}

// Names of correlation measures to the registered measures, in the order
// continuous/continuous, categorical/categorical, categorical/continuous,
// binary/continuous; the first message differs between the scans.
nb::list resolve_measures(nb::dict &a, const char *continuous_prefix) {
    // `names` and `fns` are filled side by side: the measure at a position in one has its name at
    // the same position in the other. The lookup below depends on that.
    nb::list names, fns;
    for (nb::handle f : S.measures().attr("CORRELATION_MEASURES")) {
        names.append(f.attr("__name__"));
        fns.append(f);
    }
    // The order of the slots is the order of the result. Callers index it by number (0
    // continuous/continuous, 1 categorical/categorical, 2 categorical/continuous, 3
    // binary/continuous), so a slot that moved would pass a wrong measure without an error.
    std::pair<const char *, const char *> slots[] = {
        {"continuous_continuous_measure", continuous_prefix},
        {"categorical_categorical_measure", "Unable to find categorical/categorical correlation measure "},
        {"categorical_continuous_measure", "Unable to find categorical/continuous correlation measure "},
        {"binary_continuous_measure", "Unable to find binary/continuous correlation measure "}};
    nb::list out;
    for (auto &[key, prefix] : slots) {
        nb::object value = a[key];
        // The value has to be a registered function's exact __name__. The first that is not found
        // raises, so the caller gets four measures or none.
        if (!ql::contains(names, value))
            throw nb::value_error((std::string(prefix) + "\"" + text_of(value) + "\"").c_str());
        // The position of the name is used as the position of the function. For a measure that is
        // third in the registry, index gives 2 and fns[2] is taken.
        out.append(fns[ql::to_long(names.attr("index")(value))]);
    }
    return out;
}

void require_bias_dataset(nb::handle dataset, const char *scan) {
    // The backend comes first, so a dataset on another backend is refused with the message that
    // names the scan, before its class is looked at.
    require_pandas(dataset, scan);
    if (!ql::truth(ql::builtin("isinstance")(dataset, S.BiasDataset())))
        throw nb::value_error((std::string("The snapshot (class ") + text_of(dataset.attr("__class__")) +
                               ") does  not contain an appropriate dataset for this scan.")
                                  .c_str());
}

// The debias-pipeline scans: a baseline on the snapshot's data, then a debias
// pipeline that runs `child` (built by `make_child`) on the baseline's store.
// Stored: baseline, child, debias pipeline; returned: the child's results.
nb::object debias_scan(nb::handle self, nb::dict &a, const char *scan_type, const char *method,
                       bool limit_on_baseline, const std::function<nb::object(nb::list)> &make_child,
                       const std::function<nb::object(nb::handle, nb::list, nb::handle)> &make_debias) {
    // One list object for all three pipelines: the baseline gets it here, and make_child and
    // make_debias are handed the same one, so all are measured by the same two metrics.
    nb::list metrics = list_of({S.accuracy_metrics().attr("accuracy"),
                                S.bias_metrics().attr("equal_opportunity")});
    nb::list pipelines;
    // Declared outside the body because the body assigns it and the results are read from it once
    // scan_run has returned.
    nb::object child;
    // scan_run is given the list while it is still empty, and the body fills it. A Python list is
    // shared rather than copied, so the bracket finds the pipelines there after the body has run.
    quor::snapshots::scan_run(self, scan_type, [&] {
        nb::kwargs kw;
        kw["dataset"] = self.attr("dataset");
        kw["model"] = self.attr("model");
        kw["bias_params"] = self.attr("bias_params");
        kw["metrics"] = metrics;
        // The leakage scan leaves the limit to its child and debias pipelines; the bias-source
        // scan sets it on the baseline as well.
        if (limit_on_baseline) kw["issue_storage_limit"] = a["issue_storage_limit"];
        nb::object baseline = S.DataPipeline()(**kw);
        // Has to finish before make_debias is called, since the debias pipeline works from the
        // baseline's results.
        baseline.attr("run")();
        // Built here but not run here. The debias pipeline runs it, so calling run on the child as
        // well would do the search twice.
        child = make_child(metrics);
        nb::object debias = make_debias(baseline, metrics, child);
        debias.attr("run")();
        for (nb::handle p : {nb::handle(baseline), nb::handle(child), nb::handle(debias)}) pipelines.append(p);
    }, pipelines, method);
    // Read from the child, because the segments and issues come from its search; the baseline and
    // the debias pipeline supply the data and the frame it runs in.
    return quor::snapshots::result_frames(child.attr("get_segments")(), child.attr("get_issues_output")(),
                                       child.attr("get_aggregate_issues")());
}

nb::object debias_pipeline_cls() { return S.DebiasPipeline.get(); }

nb::object scan_leakage(nb::handle self, nb::dict &a) {
    // Checked outside debias_scan, so a dataset of the wrong kind is refused before the run
    // begins.
    require_bias_dataset(self.attr("dataset"), "scan_leakage");
    return debias_scan(
        self, a, "LEAKAGE_SOURCES", "scan_leakage", false,
        [&](nb::list) {
            // Searches the data as a single unsupervised group. The metrics list that debias_scan
            // offers is not used by this pipeline, so the parameter has no name.
            return S.identify_pipeline()
                .attr("IdentifyLeakagePipeline")(
                    nb::arg("nr_groups") = 1, nb::arg("group_def") = list_of({nb::str("unsupervised")}),
                    nb::arg("issue_threshold") = a["leakage_threshold"],
                    nb::arg("issue_storage_limit") = a["issue_storage_limit"]);
        },
        [&](nb::handle baseline, nb::list metrics, nb::handle child) {
            // Given only steps, the debias pipeline runs the leakage pipeline as its child.
            return debias_pipeline_cls()(baseline, nb::arg("metrics") = metrics, nb::arg("steps") = list_of({child}),
                                         nb::arg("issue_storage_limit") = a["issue_storage_limit"]);
        });
}

nb::object scan_bias_sources(nb::handle self, nb::dict &a) {
    nb::object dataset = self.attr("dataset");
    require_bias_dataset(dataset, "scan_bias_sources");
    // The segments' models are fitted on the training rows, so a dataset whose rows are all in the
    // validation part is refused here instead of failing inside the fit.
    if (ql::to_long(ql::builtin("len")(dataset.attr("features_training"))) == 0)
        throw nb::value_error("The snapshot contains no training data to scan for bias sources.");
    // Resolved before anything is stored or fitted.
    nb::list four = resolve_measures(a, "Unable to find continuous/continuous correlation  measure ");
    // The segments' models are fitted and measured on the training rows, the
    // baseline's metrics on the validation rows.
    nb::object bias_params = self.attr("bias_params");
    // The two checks need the dataset and the bias parameters together, and both come before
    // debias_scan, ahead of the fitting. The groups are checked in both parts of the data because
    // both are used.
    quor::outcome_settings::check_outcome_labels(dataset, bias_params);
    quor::outcome_settings::check_groups(dataset, bias_params, S.logger(), {"training", "validation"});
    return debias_scan(
        self, a, "BIAS_SOURCES", "scan_bias_sources", true,
        [&](nb::list metrics) {
            nb::object size = a["minimum_segment_size"];
            // Two percent of the training rows, left as a float and not rounded: 5,000 rows give
            // 100.0 and 1,234 give 24.68. A size given by the caller is passed on as it is.
            if (size.is_none()) size = dataset.attr("number_of_training_samples") * nb::float_(0.02);
            nb::kwargs kw;
            kw["train_model_segment"] = nb::bool_(false);
            kw["fit_metrics"] = metrics;
            kw["min_cluster_size"] = size;
            // The indices follow the slot order in resolve_measures.
            kw["continuous_continuous_measure"] = four[0];
            kw["categorical_categorical_measure"] = four[1];
            kw["categorical_continuous_measure"] = four[2];
            kw["binary_continuous_measure"] = four[3];
            kw["issue_storage_limit"] = a["issue_storage_limit"];
            // The automatic pipeline is given no group count and no group definition, so nr_groups
            // has no effect when auto is set. The keywords filled so far are common to both
            // pipelines.
            if (ql::truth(a["auto"]))
                return S.pipelines().attr("IdentifyBiasSourcesAuto")(**kw);
            kw["nr_groups"] = a["nr_groups"];
            kw["group_def"] = list_of({nb::str("unsupervised")});
            return S.pipelines().attr("IdentifyBiasSources")(**kw);
        },
        [&](nb::handle baseline, nb::list metrics, nb::handle child) {
            // The child goes in as identify_pipeline here, where the leakage scan passes its child
            // among the steps.
            return debias_pipeline_cls()(nb::arg("data_pipeline") = baseline, nb::arg("metrics") = metrics,
                                         nb::arg("identify_pipeline") = child,
                                         nb::arg("issue_storage_limit") = a["issue_storage_limit"]);
        });
}

// -- segment-search root-cause scans -------------------------------------------

nb::object rca_pipeline(const char *name) { return S.pipelines().attr(name); }

// The keywords every root-cause pipeline takes from the call unchanged.
nb::kwargs rca_common(nb::dict &a) {
    // Two options change name on the way to the pipeline: thresholds becomes threshold_lookup and
    // minimum_segment_size becomes min_segment_size. The rest keep theirs. A method that uses this
    // has to declare all seven options, since a missing key raises.
    nb::kwargs kw;
    kw["threshold_lookup"] = a["thresholds"];
    for (const char *k : {"ignore_lower_threshold", "ignore_upper_threshold", "find_most_granular", "encoders",
                          "issue_storage_limit"})
        kw[k] = a[k];
    kw["min_segment_size"] = a["minimum_segment_size"];
    return kw;
}

// Runs the one pipeline `make` builds inside the stored bracket; its frames.
nb::object rca_run(nb::handle self, const char *scan_type, const char *method,
                   const std::function<nb::object()> &make) {
    // Holds the pipeline for the bracket and, after it, for reading the results.
    nb::list pipelines;
    quor::snapshots::scan_run(self, scan_type, [&] {
        // Called inside the bracket, so an error while the pipeline is being built belongs to the
        // run. Checks that should refuse a call before a run exists have to be made before rca_run
        // is called.
        nb::object p = make();
        // Appended before it runs, so the list already holds the pipeline if run raises.
        pipelines.append(p);
        p.attr("run")();
    }, pipelines, method);
    // A borrowed handle; the list keeps the pipeline alive while its results are read. A failing
    // body throws out of scan_run, so the list has its one entry when this line is reached.
    nb::handle p = pipelines[0];
    return quor::snapshots::result_frames(p.attr("get_segments")(), p.attr("get_issues_output")(),
                                       p.attr("get_aggregate_issues")());
}

void require_model_or_predictions(nb::handle self, const char *kind) {
    // Either source of predictions is enough. has_predictions is read only when there is no model,
    // so a snapshot with a model passes whatever the dataset holds.
    if (self.attr("model").is_none() && !ql::truth(self.attr("dataset").attr("has_predictions")))
        throw nb::value_error((std::string("Unable to scan for ") + kind +
                               " issues on this snapshot as it has no model and the dataset has no predictions.")
                                  .c_str());
}

// The search predicts with the snapshot's model; a model the user has not
// fitted yet is fitted on the training part first, as the metric scans do.
void fit_if_unfitted(nb::handle self) {
    nb::object model = self.attr("model");
    // The fit happens when the model has a model_fitted attribute and it is None. A model without
    // that attribute, such as a plain estimator, gets the default 1 and is left alone.
    if (model.is_none() || !nb::getattr(model, "model_fitted", nb::int_(1)).is_none()) return;
    nb::object ds = self.attr("dataset");
    model.attr("fit")(ds.attr("features_training"), ds.attr("target_training"));
}

nb::kwargs metric_rca_keywords(nb::handle self, nb::dict &a, nb::handle bias_params) {
    // Comes first so that the model handed over below is ready to predict. This function runs
    // inside rca_run's bracket, so a fit that fails does so as part of the run.
    fit_if_unfitted(self);
    nb::kwargs kw = rca_common(a);
    kw["model"] = self.attr("model");
    kw["dataset"] = self.attr("dataset");
    // Passed in rather than read from the snapshot, because the accuracy scan may use stand-alone
    // parameters made for this one call.
    kw["bias_params"] = bias_params;
    kw["metric_filter"] = a["metric_filter"];
    // The public option rca_search_features goes to the pipeline as split_on_features.
    kw["split_on_features"] = a["rca_search_features"];
    return kw;
}

nb::object scan_accuracy_metrics_rca(nb::handle self, nb::dict &a) {
    require_model_or_predictions(self, "accuracy");
    return rca_run(self, "ACCURACY_METRICS_RCA", "scan_accuracy_metrics_rca", [&] {
        // The snapshot's own parameters win when it has them, and then positive_outcome_class and
        // negative_outcome_class have no effect. Otherwise the labels from the call, 1 and 0
        // unless given, are wrapped in new parameters with no protected group.
        nb::object params = self.attr("bias_params");
        // Outcome labels only; the snapshot keeps its own (missing) parameters.
        if (params.is_none())
            params = S.BiasParams()(nb::arg("protected") = nb::none(), nb::arg("privileged") = nb::none(),
                                    nb::arg("unprivileged") = nb::none(),
                                    nb::arg("positive_outcome_label") = a["positive_outcome_class"],
                                    nb::arg("negative_outcome_label") = a["negative_outcome_class"]);
        return rca_pipeline("IdentifyAccuracyMetricIssuesRCA")(**metric_rca_keywords(self, a, params));
    });
}

nb::object scan_bias_metrics_rca(nb::handle self, nb::dict &a) {
    nb::object dataset = self.attr("dataset");
    // The class is checked before the predictions, and both before rca_run, so a call that is
    // refused here starts no run.
    if (!ql::truth(ql::builtin("isinstance")(dataset, S.BiasDataset())))
        throw nb::value_error((std::string("The snapshot (class ") + text_of(dataset.attr("__class__")) +
                               ") does  not contain an appropriate dataset for this scan.")
                                  .c_str());
    require_model_or_predictions(self, "bias");
    return rca_run(self, "BIAS_METRICS_RCA", "scan_bias_metrics_rca", [&] {
        return rca_pipeline("IdentifyBiasMetricIssuesRCA")(**metric_rca_keywords(self, a, self.attr("bias_params")));
    });
}

// The registry's measures named in `names` (all of them when none are named),
// in the registry's order; unknown names are dropped.
nb::list select_measures(const char *registry, nb::handle names) {
    // With a registry of a, b and c, the names c, a and x give a, c: registry order, the unknown x
    // gone. Names that are all unknown give an empty list, which drift_rca turns into an error.
    nb::list out;
    for (nb::handle m : S.measures().attr(registry))
        if (names.is_none() || nb::len(names) == 0 || ql::contains(names, m.attr("__name__"))) out.append(m);
    return out;
}

// The features named in the call come first, then the snapshot's significant features, then None.
// An empty list given by the caller is not None, so it is passed on as it stands and does not fall
// back to the significant ones.
nb::object drift_features(nb::handle self, nb::dict &a) {
    nb::object features = a["features"];
    nb::object significant = self.attr("significant_features");
    if (features.is_none() && ql::truth(significant)) return significant;
    return features;
}

// The shared body of the three drift searches. The callers differ in the scan type, the registry
// and option that give the measures, the pipeline's name, and whether features and further
// keywords are taken.
nb::object drift_rca(nb::handle self, nb::dict &a, const char *scan_type, const char *method, const char *registry,
                     const char *measures_arg, const char *none_left, const char *pipeline, bool with_features,
                     nb::handle extra) {
    // Measures and keywords are settled before the scan starts, so a refused
    // call leaves no scan record behind.
    nb::list measures = select_measures(registry, a[measures_arg]);
    if (nb::len(measures) == 0) throw nb::value_error(none_left);
    nb::kwargs kw = rca_common(a);
    kw["base_dataset"] = self.attr("dataset");
    kw["comparison_dataset"] = self.attr("comparison_dataset");
    kw["drift_measures"] = measures;
    // The target search declares no features option, so reading it there would raise;
    // with_features has to match the option list made in scan_methods.
    if (with_features) kw["features"] = drift_features(self, a);
    // each measure's own bound and side (a distance above 0.2, a p-value below 0.05)
    kw["threshold_lower"] = nb::none();
    kw["threshold_upper"] = nb::none();
    for (auto [k, v] : ql::checked<nb::dict>(extra, "extra")) {
        // Written by hand because a plain assignment would silently replace a setting. The message
        // follows Python's own for a repeated keyword and names the pipeline.
        if (kw.contains(k))
            throw nb::type_error((std::string(pipeline) + "() got multiple values for keyword argument '" +
                                  nb::cast<std::string>(k) + "'")
                                     .c_str());
        kw[k] = v;
    }
    // The pipeline class is looked up and built inside the bracket, from keywords that are
    // complete by now.
    return rca_run(self, scan_type, method, [&] { return rca_pipeline(pipeline)(**kw); });
}

nb::object scan_drift_metrics_rca(nb::handle self, nb::dict &a) {
    // Stored under the same scan type as the target drift search; the method name is what tells
    // the two apart. Further keywords given by the caller go through to the pipeline.
    return drift_rca(self, a, "DRIFT_METRICS_RCA", "scan_drift_metrics_rca", "DRIFT_MEASURES", "drift_measures",
                     "No appplicable drift measures available.", "IdentifyFeatureDriftIssuesRCA", true, a["kwargs"]);
}

nb::object scan_target_drift_metrics_rca(nb::handle self, nb::dict &a) {
    // Takes no features and no further keywords: the empty dict stands in for the `kwargs` entry,
    // which delegate adds only for methods that pass them on.
    return drift_rca(self, a, "DRIFT_METRICS_RCA", "scan_target_drift_metrics_rca", "DRIFT_MEASURES",
                     "drift_measures", "No appplicable drift measures available.", "IdentifyTargetDriftIssuesRCA",
                     false, nb::dict());
}

nb::object scan_concept_drift_metrics_rca(nb::handle self, nb::dict &a) {
    nb::object base = self.attr("dataset");
    // Guarded because the backend check is meant for a real dataset; a missing one falls through
    // to the clearer message about two datasets.
    if (!base.is_none()) require_pandas(base, "scan_concept_drift_metrics_rca");
    if (base.is_none() || self.attr("comparison_dataset").is_none())
        throw nb::value_error("Unable to run RCA on concept drift scan on a snapshot  that does not have two datasets");
    return drift_rca(self, a, "CONCEPT_DRIFT_METRICS_RCA", "scan_concept_drift_metrics_rca", "CONCEPT_DRIFT_MEASURES",
                     "concept_drift_measures", "No appplicable concept drift measures available.",
                     "IdentifyConceptDriftIssuesRCA", true, a["kwargs"]);
}

// -- expectation, data-change and fingerprint scans ------------------------

// One pipeline under the data-issues scan type; the run names no method, so
// the whole configuration is stored with it.
nb::object run_one(nb::handle self, const std::function<nb::object()> &make) {
    // A null method name is what tells the bracket that no method is named.
    return rca_run(self, "DATA_ISSUES", nullptr, make);
}

nb::object scan_expectations(nb::handle self, nb::dict &a) {
    return run_one(self, [&] {
        nb::kwargs kw;
        kw["dataset"] = self.attr("dataset");
        // All five are passed as given, None included. This method does not check which
        // combination was chosen; that is up to the pipeline.
        for (const char *k : {"validator", "context", "suite_name", "results", "json_suite"}) kw[k] = a[k];
        return S.GEPipeline()(**kw);
    });
}

// A range entry without either bound: the other snapshot's column held no
// value (all NaN or NaT), so there is no range to check, and the expectation
// library refuses such a range outright.
bool range_without_bounds(nb::handle entry) {
    // An entry is a dict from an expectation's name to its arguments. Anything of another shape,
    // or about another expectation, is not a range and gives false, so scan_data_changes keeps it.
    if (!nb::isinstance<nb::dict>(entry)) return false;
    nb::object args = ql::checked<nb::dict>(entry, "expectation").get("expect_column_values_to_be_between", nb::none());
    if (!nb::isinstance<nb::dict>(args)) return false;
    nb::object isna = S.pd().attr("isna");
    nb::dict kw = ql::checked<nb::dict>(args, "expectation arguments");
    for (const char *bound : {"min_value", "max_value"})
        if (!ql::truth(isna(kw.get(bound, nb::none())))) return false;
    return true;
}

nb::object scan_data_changes(nb::handle self, nb::dict &a) {
    // The profile is made from the other snapshot's dataset, and this snapshot's data is then
    // checked against it. Swapping the two would ask the opposite question.
    nb::object profile = a["snapshot"].attr("dataset").attr("generate_data_profile")(nb::arg("group_by") = a["group_by"]);
    nb::object per_field = a["margin_per_field"];
    // None and an empty value both become an empty dict, so the lookup in the loop needs no test
    // of its own.
    if (per_field.is_none() || !ql::truth(per_field)) per_field = nb::dict();
    nb::object from_profile = S.expectations().attr("expectations_from_data_profile");
    nb::list suite;
    for (nb::handle feature : profile.attr("feature_profiles")) {
        // With a margin of 0.1 and a per-field entry of 0.2 for age, the expectations for age
        // allow 0.2 and those for the other features 0.1.
        nb::object margin = per_field.attr("get")(feature.attr("feature"), a["margin"]);
        for (nb::handle e : from_profile(feature, margin))
            if (!range_without_bounds(e)) suite.append(e);
    }
    // Goes through the snapshot's public method, so the run is opened and stored by
    // scan_expectations. No bracket is opened here, or the scan would be recorded twice.
    return self.attr("scan_expectations")(nb::arg("json_suite") = suite);
}

// A snapshot's data as a frame; None for a snapshot read back from the store,
// which holds no data and so converts to no frame.
nb::object snapshot_frame(nb::handle snapshot) {
    nb::object dataset = snapshot.attr("dataset");
    return dataset.is_none() ? dataset : dataset.attr("to_dataframe")();
}

nb::object scan_fingerprints(nb::handle self, nb::dict &a) {
    return run_one(self, [&] {
        nb::object frame = S.pd().attr("DataFrame");
        // The other snapshot's data is df1 and this one's is df2; the error messages below call
        // them other and base.
        nb::object df1 = snapshot_frame(a["other"]);
        nb::object df2 = snapshot_frame(self);
        // Compares the exact type, so a subclass of DataFrame is refused too. None, which
        // snapshot_frame gives for a snapshot without data, also ends here with a readable
        // message.
        if (!nb::handle((PyObject *)Py_TYPE(df1.ptr())).is(frame))
            throw nb::value_error("Unable convert other snapshot dataset into a pandas dataframe.");
        if (!nb::handle((PyObject *)Py_TYPE(df2.ptr())).is(frame))
            throw nb::value_error("Unable convert base snapshot dataset into a pandas dataframe.");
        nb::object per_field = a["margin_per_field"];
        // The pipeline gets an empty dict rather than None when there are no margins per field.
        if (per_field.is_none()) per_field = nb::dict();
        return S.FingerprintPipeline()(nb::arg("df1") = df1, nb::arg("df2") = df2, nb::arg("margin") = a["margin"],
                                       nb::arg("margin_per_field") = per_field, nb::arg("grouping") = a["grouping"],
                                       nb::arg("metrics") = a["metrics"]);
    });
}

// Runs the same leakage search on both datasets, then reports the features that leak in the base
// but not in the comparison dataset. The filtering is done after the bracket has closed, so it
// shapes the returned frames and leaves the two pipelines as they ran.
nb::object scan_target_leakage_comparison(nb::handle self, nb::dict &a) {
    nb::object base = self.attr("dataset"), comparison = self.attr("comparison_dataset");
    require_pandas(base, "scan_target_leakage");
    // Resolved before anything is stored.
    nb::list four = resolve_measures(a, "Unable to find continuous/continuous correlation measure ");
    // Refused before scan_run, like a measure that is not found.
    if (comparison.is_none()) throw nb::value_error("The comparison leakage scan requires two datasets");
    nb::object pipeline_cls =
        S.identify_pipeline().attr("IdentifyTargetLeakagePipeline");
    nb::list pipelines;
    nb::object threshold = a["leakage_threshold"];
    quor::snapshots::scan_run(self, "LEAKAGE_SOURCES", [&] {
        nb::object size = a["minimum_segment_size"];
        if (size.is_none()) {
            nb::object training = base.attr("number_of_training_samples");
            // Two percent of the base's training rows, or of its validation rows when it has no
            // training rows: 4,000 training rows give 80.0, and none with 500 validation rows give
            // 10.0. The same size serves both datasets, so their searches are alike.
            size = (ql::to_long(training) > 0 ? training : base.attr("number_of_validation_samples")) *
                   nb::float_(0.02);
        }
        // Base first: after the run, index 0 of `pipelines` is the base's and index 1 the
        // comparison's.
        for (nb::handle dataset : {nb::handle(base), nb::handle(comparison)}) {
            // The keywords are not in slot order, so each measure is picked by its index: 1
            // categorical/categorical, 0 continuous/continuous, 3 binary/continuous, 2
            // categorical/continuous.
            nb::object p = pipeline_cls(nb::arg("leak_threshold") = threshold, nb::arg("nr_groups") = 1,
                                        nb::arg("group_def") = list_of({nb::str("unsupervised")}),
                                        nb::arg("group_threshold") = size, nb::arg("cat_cat_measure") = four[1],
                                        nb::arg("cont_cont_measure") = four[0],
                                        nb::arg("binary_cont_measure") = four[3],
                                        nb::arg("cat_cont_measure") = four[2],
                                        nb::arg("issue_storage_limit") = a["issue_storage_limit"]);
            // The constructor is given no dataset; it is put on the pipeline's store, which has to
            // happen before run.
            p.attr("store").attr("dataset") = dataset;
            p.attr("run")();
            pipelines.append(p);
        }
    }, pipelines, "scan_target_leakage_comparison");
    nb::object base_issues = pipelines[0].attr("get_issues_output")();
    nb::object other_issues = pipelines[1].attr("get_issues_output")();
    // Holds feature names only. An issue is matched by its feature, whatever its measured value or
    // segment.
    nb::object leaking_elsewhere = ql::builtin("set")();
    for (nb::handle issue : other_issues) leaking_elsewhere.attr("add")(issue.attr("feature"));
    const char *name = "target_leakage_comparison_issue";
    nb::object issues_mod = S.issue_records.get();
    // The aggregate carries the comparison's own issue name and the range from 0.0 to the leakage
    // threshold.
    nb::object aggregate = issues_mod.attr("IssueAggregate")(
        nb::arg("name") = name, nb::arg("threshold") = nb::make_tuple(nb::float_(0.0), threshold));
    nb::list kept;
    for (nb::handle issue : base_issues) {
        // If a, b and c leak in the base and b and d in the comparison, b is skipped and a and c
        // are kept. d is not reported, since the loop goes over the base's issues.
        if (ql::truth(leaking_elsewhere.attr("__contains__")(issue.attr("feature")))) continue;
        // `replace` builds a new record, so the copy is checked like any new issue.
        nb::object copy = S.dataclasses().attr("replace")(issue, nb::arg("name") = name);
        aggregate.attr("add_issue_found")(copy);
        kept.append(copy);
    }
    // Counts the base's issues before filtering, so in the example with a, b and c it is 3
    // although two were kept.
    aggregate.attr("total_issues_tested") = nb::len(base_issues);
    // The segments are the base pipeline's, to which the kept issues belong.
    return quor::snapshots::result_frames(pipelines[0].attr("get_segments")(), kept, list_of({aggregate}));
}

nb::object find_scan_class(const ScanDecl &d) {
    // The C call gives a new reference, or null with a Python error set. nb::steal takes over the
    // reference, and is_valid tells the two cases apart without an exception.
    nb::object mod = nb::steal(PyImport_ImportModule(quor::scans::module_of(d).c_str()));
    if (mod.is_valid()) {
        nb::object cls = nb::steal(PyObject_GetAttrString(mod.ptr(), d.cls));
        if (cls.is_valid()) return cls;
    }
    // A failed import or attribute lookup leaves its Python error pending; it has to be cleared
    // before another exception is thrown.
    PyErr_Clear();
    // Only a signal to delegate, the one caller, which catches it and raises the error the user
    // sees. That is why the message is empty.
    throw nb::builtin_exception(nb::exception_type::runtime_error, "");
}

// `args` holds self, the declared parameters in order and, unless the
// method refuses them, the other keywords (bound by the toolkit).
nb::object delegate(const ScanMethod &s, const ql::Bound &args) {
    // The single entry point behind every scan method: it turns the bound arguments back into a
    // dict by name, then either calls a pipeline function or the `scan` of a scan class.
    const MethodDecl &d = s.method;
    nb::handle self = args[0];
    nb::dict bound;
    // args[0] is self, so option i sits at i + 1. With two options they are args[1] and args[2],
    // and the dict of further keywords, if the method takes them, is args[3].
    for (size_t i = 0; i < d.options.size(); ++i) bound[d.options[i].name] = args[i + 1];
    nb::dict extra = d.extra == Extra::Refused ? nb::dict() : nb::borrow<nb::dict>(args[d.options.size() + 1]);  // ql: own (the binder's **kwargs dict)
    if (s.run) {
        // The pipeline functions find the further keywords under this one key. It is set just for
        // methods declared with Extra::Passed, and these are the ones that read it.
        if (d.extra == Extra::Passed) bound["kwargs"] = extra;
        return s.run(self, bound);
    }
    // Refused before the scan record is made.
    if (s.scan->pandas_only) require_pandas(self.attr("dataset"), d.name);
    nb::object cls;
    try {
        cls = find_scan_class(*s.scan);
    } catch (nb::builtin_exception &) {
        // The Python error is set first and then picked up by nb::python_error, which gives a
        // NotImplementedError that names both the method and the class.
        PyErr_SetString(PyExc_NotImplementedError,
                        (std::string(d.name) + " needs the snapshot scan class " + s.scan->cls +
                         ", which this build of the library does not include")
                            .c_str());
        throw nb::python_error();
    }
    nb::kwargs call;
    if (d.extra == Extra::Passed)
        for (auto [k, v] : extra) {
            // The snapshot is passed by position below, so a keyword of that name would reach
            // `scan` as a second value for the same parameter. It is refused here with the public
            // method's name in the message.
            if (nb::cast<std::string>(k) == "snapshot")
                throw nb::type_error((std::string(d.name) + "() got multiple values for keyword argument 'snapshot'").c_str());
            call[k] = v;
        }
    // Written after the further keywords, so a declared option has the last word.
    for (auto [k, v] : bound) call[k] = v;
    // By position: the scan classes' `scan` takes the snapshot as its first parameter.
    return cls.attr("scan")(self, **call);
}

// The docstring summaries of the scan methods that run pipelines.
const char *pipeline_description(std::string_view name) {
    // Keyed by method name and kept for the life of the program, so the returned pointers stay
    // valid in the declarations that hold them.
    static const std::pair<const char *, const char *> texts[] = {
        {"scan_leakage", "Scan the snapshot's protected (bias) dataset for leakage: features that stand in for "
                         "another, found by the leakage search."},
        {"scan_target_leakage_comparison", "Scan for target leakage, comparing the base and the comparison dataset."},
        {"scan_accuracy_metrics_rca", "Search for the segments of the data where the accuracy metrics pass their "
                                      "thresholds (the root causes of accuracy issues)."},
        {"scan_bias_metrics_rca", "Search for the segments of the data where the bias metrics pass their "
                                  "thresholds (the root causes of bias issues)."},
        {"scan_drift_metrics_rca", "Search for the segments of the data where the features drift past the "
                                   "thresholds between the base and the comparison dataset."},
        {"scan_target_drift_metrics_rca", "Search for the segments of the data where the target drifts past the "
                                          "thresholds between the base and the comparison dataset."},
        {"scan_concept_drift_metrics_rca", "Search for the segments of the data where the relation between the "
                                           "features and the target drifts past the thresholds."},
        {"scan_expectations", "Validate the base dataset against a suite of data expectations."},
        {"scan_data_changes", "Validate this snapshot's data against expectations made from another snapshot's "
                              "data profile, within a margin."},
        {"scan_fingerprints", "Compare this snapshot's data with another snapshot's by their fingerprints, within a "
                              "margin."},
        {"scan_bias_sources", "Search the training data of the snapshot's protected (bias) dataset for the "
                              "sources of bias."},
        {"scan_data_issues", "Scan for data issues: of the base dataset alone, or between the base and the "
                             "comparison dataset when the snapshot has both."},
    };
    for (auto &[n, text] : texts)
        if (name == n) return text;
    // No text under that name. A pipeline method added to scan_methods needs its entry above,
    // spelled the same, to get a summary.
    return nullptr;
}

// What the root-cause searches' segment bound counts and how noisy a
// segment's value is, for the Notes of their docstrings. The figures were
// measured with the library's own measures on samples of one distribution.
constexpr const char *kMetricBound =
    "The trees grow over the validation part of the dataset. `minimum_segment_size` counts a segment's "
    "validation rows: a segment past a threshold is an issue only when it holds at least that many (the "
    "segments frame lists every node of the trees, smaller ones too). None takes 2 % of the validation rows, "
    "rounded up.\n\n";
// The figures follow from the formula: at p = 0.5 the product p(1 - p) is 0.25, so 30 rows give
// sqrt(0.25/30) = 0.09 and 200 rows give sqrt(0.25/200) = 0.035.
constexpr const char *kAccuracyNoise =
    "A rate on few rows is noisy: the standard error of a rate near p on n rows is sqrt(p(1 - p)/n), 0.09 on "
    "30 rows at p = 0.5 and 0.035 on 200, and the search reports the worst of many segments, so leave the "
    "bound about three standard errors away from the rate the model has on the whole data.";
// The row count comes from setting three standard errors equal to b. With n rows in each group the
// error is sqrt(2p(1 - p)/n), so n = 18 p(1 - p)/b^2; at p = 0.5 and b = 0.2 that is 4.5/0.04 =
// 112.5, given as 110. If the smaller group is a quarter of the rows, the segment needs about 440.
constexpr const char *kBiasNoise =
    "A segment's value is a gap: the metric on its privileged rows minus the metric on its unprivileged rows. "
    "The bound counts all the segment's rows, not those of each group, so a segment of 30 rows may hold a single "
    "unprivileged row. Where a segment holds no row of one group (for a rate of one outcome: no row of that "
    "outcome in one group), the gap has no value and the segment is no issue.\n\n"
    "A gap between small groups is noisy: the standard error of a difference of two rates near p on groups of "
    "n1 and n2 rows is sqrt(p(1 - p)(1/n1 + 1/n2)), 0.18 for two groups of 15 rows at p = 0.5, 0.10 for 50 and "
    "50, 0.05 for 200 and 200. The search keeps the widest of many segments: on 5,000 rows without any bias "
    "(1,000 validation rows), `minimum_segment_size=30` and the bounds (-0.2, 0.2), it reports 7 to 9 "
    "demographic-parity gaps of 0.2 to 0.5. For a bound b, give each group about 18 p(1 - p)/b^2 rows (three "
    "standard errors; 110 rows for b = 0.2 at p = 0.5) and set `minimum_segment_size` to that number divided by "
    "the smaller group's share of the rows.";
// Ends without a blank line because the concept drift method uses it alone; kDriftNoise brings its
// own when it is appended.
constexpr const char *kDriftBound =
    "Each segment is scored on its own rows. `minimum_segment_size` counts a segment's rows in the base "
    "dataset (not those in the comparison dataset): a segment past a threshold is an issue only when it holds "
    "at least that many (the segments frame lists every node of the search, smaller ones too). None takes 2 % "
    "of the base dataset's rows, rounded up.";
// Two samples of n rows give a psi of about 2(k - 1)/n; setting that to b/4 gives n = 8(k - 1)/b,
// which is 72/0.2 = 360 for 10 categories and 3,960, about 4,000, for 100. The Jensen-Shannon
// distance is then sqrt((k - 1)/(4n)); setting it to b/2 gives n = (k - 1)/b^2. Changing a bound
// in the advice means redoing these sums.
constexpr const char *kDriftNoise =
    "\n\nTwo samples of one distribution are never at distance 0. psi grows like k/n: it is about "
    "(k - 1)(1/n1 + 1/n2) for k categories (or bins) and samples of n1 and n2 rows while each category holds "
    "some five rows or more, and larger once many are empty; the Jensen-Shannon distance is about the square "
    "root of an eighth of that. A number column is cut into the bins the scan draws over both datasets (63 for "
    "20,000 normal values), so its k is that number of bins. psi / Jensen-Shannon of two samples of n rows "
    "each, from one uniform distribution over k categories (means of 40 draws):\n\n"
    "    k       n = 200      650          2000         10000\n"
    "    2       0.012/0.033  0.003/0.016  0.001/0.011  0.000/0.005\n"
    "    10      0.082/0.098  0.027/0.057  0.009/0.032  0.002/0.014\n"
    "    100     1.8/0.39     0.35/0.20    0.098/0.11   0.020/0.049\n"
    "    1000    6.6/0.76     3.3/0.62     1.1/0.39     0.21/0.16\n\n"
    "The search keeps the most distant of many segments, so what it finds on data that did not change lies "
    "above these means: two random halves of a table of 20,000 rows give psi 0.26 to 0.40 for a column of 100 "
    "categories in segments of 650 rows. Choose `minimum_segment_size` so that the noise stays well below the "
    "bound b: for psi about 8(k - 1)/b rows keep it under a quarter of b (360 rows for 10 categories and "
    "b = 0.2, 4,000 for 100), for Jensen-Shannon about (k - 1)/b^2 rows keep it under half of b; or search a "
    "many-valued column on its own (`features`) with a bound of its own (`thresholds`).";

// The Notes of a root-cause scan method's docstring; none for the others.
const char *pipeline_notes(std::string_view name) {
    // Static because the declarations keep the bare pointer from c_str(); with a local string it
    // would dangle as soon as this function returned.
    static const std::string accuracy = std::string(kMetricBound) + kAccuracyNoise;
    static const std::string bias = std::string(kMetricBound) + kBiasNoise;
    static const std::string drift = std::string(kDriftBound) + kDriftNoise;
    if (name == "scan_accuracy_metrics_rca") return accuracy.c_str();
    if (name == "scan_bias_metrics_rca") return bias.c_str();
    if (name == "scan_drift_metrics_rca" || name == "scan_target_drift_metrics_rca") return drift.c_str();
    // The bound text alone: the noise figures are about psi and the Jensen-Shannon distance, which
    // belong to the other two drift searches.
    if (name == "scan_concept_drift_metrics_rca") return kDriftBound;
    return nullptr;
}

// The scan methods in the class's declaration order: first the scan classes',
// then those that run pipelines.
std::vector<ScanMethod> scan_methods() {
    using namespace quor::scans;
    std::vector<ScanMethod> out;
    // `run` stays null in these entries, which is how delegate knows to look up the scan class.
    for (const ScanDecl *d : kScanClasses) out.push_back({.scan = d, .method = method_of(*d)});
    auto pipelines = [&out](MethodDecl m, PipelineScan run) {
        // Both texts are looked up by name before the declaration is moved into the list on the
        // last line of the lambda; after the move m can no longer be relied on.
        m.description = pipeline_description(m.name);
        m.notes = pipeline_notes(m.name);
        out.push_back({.method = std::move(m), .run = run});
    };
    const std::vector<Option> &measures = kCorrelationMeasures;
    // Joins three option lists in the order given. That order becomes the order of the Python
    // parameters, so moving an option changes what a positional call means.
    auto with = [](std::vector<Option> head, const std::vector<Option> &more, std::vector<Option> tail) {
        head.insert(head.end(), more.begin(), more.end());
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    // The options that several searches share, declared once so that their names and defaults stay
    // the same across the methods.
    const Option limit{.name = "issue_storage_limit", .value = issue_limit};
    const Option thresholds{.name = "thresholds", .value = null};
    const Option minimum_segment_size{.name = "minimum_segment_size", .value = null};
    const Option encoders{.name = "encoders", .value = null};
    const Option find_most_granular{.name = "find_most_granular", .value = flag(false)};
    // the drift searches: an ignore flag left as None tests each measure on the side where its drift shows
    auto drift_rca = [&](const char *measures_arg, bool features) {
        std::vector<Option> o{thresholds, {.name = measures_arg, .value = null},
                              {.name = "ignore_lower_threshold", .value = null},
                              {.name = "ignore_upper_threshold", .value = null}};
        // Left out for the target drift search, whose function passes false for with_features. The
        // two have to agree, because drift_features reads the option by name.
        if (features) o.push_back({.name = "features", .value = null});
        o.push_back(minimum_segment_size);
        o.push_back(find_most_granular);
        o.push_back(encoders);
        o.push_back(limit);
        return o;
    };
    pipelines({"scan_leakage", {{.name = "leakage_threshold", .value = real(0.9)}, limit}}, &scan_leakage);
    pipelines({"scan_target_leakage_comparison",
               with({{.name = "leakage_threshold", .value = real(0.9)}, minimum_segment_size}, measures, {limit})},
              &scan_target_leakage_comparison);
    // By default this search tests the lower bound and ignores the upper one, as a low accuracy is
    // the problem; the bias search below has the two flags the other way round.
    pipelines({"scan_accuracy_metrics_rca",
               {thresholds, {.name = "ignore_lower_threshold", .value = flag(false)},
                {.name = "ignore_upper_threshold", .value = flag(true)}, {.name = "metric_filter", .value = null},
                minimum_segment_size, {.name = "positive_outcome_class", .value = integer(1)},
                {.name = "negative_outcome_class", .value = integer(0)}, encoders, find_most_granular,
                {.name = "rca_search_features", .value = null}, limit}},
              &scan_accuracy_metrics_rca);
    pipelines({"scan_bias_metrics_rca",
               {thresholds, {.name = "ignore_lower_threshold", .value = flag(true)},
                {.name = "ignore_upper_threshold", .value = flag(false)}, {.name = "metric_filter", .value = null},
                minimum_segment_size, encoders, find_most_granular, {.name = "rca_search_features", .value = null},
                limit}},
              &scan_bias_metrics_rca);
    // Extra::Passed lets callers hand further keywords to the pipeline; the target drift search
    // next to it does not declare it.
    pipelines({"scan_drift_metrics_rca", drift_rca("drift_measures", true), Extra::Passed}, &scan_drift_metrics_rca);
    pipelines({"scan_target_drift_metrics_rca", drift_rca("drift_measures", false)}, &scan_target_drift_metrics_rca);
    pipelines({"scan_concept_drift_metrics_rca", drift_rca("concept_drift_measures", true), Extra::Passed},
              &scan_concept_drift_metrics_rca);
    pipelines({"scan_expectations",
               {{.name = "validator", .value = null}, {.name = "context", .value = null},
                {.name = "suite_name", .value = null}, {.name = "results", .value = null},
                {.name = "json_suite", .value = null}}},
              &scan_expectations);
    // `snapshot` is declared without a value, unlike the options after it, so the caller has to
    // supply it.
    pipelines({"scan_data_changes",
               {{.name = "snapshot"}, {.name = "group_by", .value = null}, {.name = "margin", .value = real(0.1)},
                {.name = "margin_per_field", .value = null}}},
              &scan_data_changes);
    // `other` likewise has no default. The margin here is 0.99, against 0.1 for scan_data_changes,
    // so the two are not on the same footing.
    pipelines({"scan_fingerprints",
               {{.name = "other"}, {.name = "margin", .value = real(0.99)}, {.name = "margin_per_field", .value = null},
                {.name = "grouping", .value = null}, {.name = "metrics", .value = null}}},
              &scan_fingerprints);
    // nr_groups counts only when auto is false; the automatic pipeline is not given it.
    pipelines({"scan_bias_sources",
               with({{.name = "auto", .value = flag(false)}, {.name = "nr_groups", .value = integer(20)},
                     minimum_segment_size},
                    measures, {limit})},
              &scan_bias_sources);
    // Declares the options of both cases, since which pipeline runs is known only when the
    // snapshot's datasets are looked at.
    pipelines({"scan_data_issues",
               {{.name = "orderings", .value = null}, {.name = "filter_ids", .value = null},
                {.name = "search_for_missing_features", .value = flag(true)},
                {.name = "search_for_unknown_features", .value = flag(true)},
                {.name = "identical_feature_filter", .value = null},
                {.name = "missing_category_feature_filter", .value = null},
                {.name = "unknown_category_feature_filter", .value = null},
                {.name = "range_feature_filter", .value = null}, {.name = "duplicate_features_subset", .value = null},
                limit}},
              &scan_data_issues);
    return out;
}

// -- manager ---------------------------------------------------------------

void manager_init(nb::handle self, nb::handle project) { self.attr("_project") = project; }

// a: self, name, dataset, model, comparison_dataset, generate_data_profiles,
// enable_significance_calculation, pipeline_id, pipeline_run_id, the other
// keywords (bound by the toolkit).
nb::object manager_create(const ql::Bound &a) {
    // The details of the running pipeline, or None when there are none.
    nb::object details = S.get_pipeline_details()();
    nb::object pipeline_id = nb::borrow(a[7]), run_id = nb::borrow(a[8]);
    // The name and the run are filled in separately, so a value the caller gave is kept while the
    // missing one is taken from the running pipeline.
    if (pipeline_id.is_none() && !details.is_none()) pipeline_id = details.attr("name");
    if (run_id.is_none() && !details.is_none()) run_id = details.attr("run_id");
    nb::dict call;
    // Passed as None on purpose: this is what makes __post_init__ treat the snapshot as new and
    // store it.
    call["id"] = nb::none();
    call["name"] = a[1];
    call["dataset"] = a[2];
    call["comparison_dataset"] = a[4];
    call["model"] = a[3];
    call["project"] = a[0].attr("_project");
    call["generate_data_profiles"] = a[5];
    call["enable_significance_calculation"] = a[6];
    call["pipeline_id"] = pipeline_id;
    // The caller's pipeline_run_id becomes the field run_id.
    call["run_id"] = run_id;
    // The allowed names come from the dataclass itself, so a field added to Snapshot can be given
    // to create without a change here.
    nb::object fields = S.dataclasses().attr("fields")(S.Snapshot());
    nb::object field_names = ql::builtin("set")();
    for (nb::handle fld : fields) field_names.attr("add")(fld.attr("name"));
    for (auto [k, v] : nb::borrow<nb::dict>(a[9])) {  // ql: own (the binder's **kwargs dict)
        // Checked before construction, so a bad keyword stores nothing.
        if (call.contains(k) || !ql::truth(field_names.attr("__contains__")(k)))
            throw nb::type_error(("SnapshotManager.create() got an unexpected or repeated keyword argument '" +
                                  nb::cast<std::string>(ql::to_str(k)) + "'")
                                     .c_str());
        call[k] = v;
    }
    // The constructor stores the snapshot through __post_init__, so it has its id when it is
    // returned, and an error while storing comes out of this call.
    return S.Snapshot()(**call);
}

nb::object snapshot_row_of_project(nb::handle self, nb::handle row) {
    // Lookups stay within the manager's project: a row of another project is
    // not bound to this one.
    if (row.is_none()) return nb::none();
    nb::object project = self.attr("_project");
    // get_by_id looks a row up by its key alone, so it can meet a row of another project. The
    // answer is then None, the same as for an id that does not exist.
    if (!row.attr("project_id").equal(project.attr("id"))) return nb::none();
    return S.Snapshot().attr("from_record")(row, project);
}

nb::object snapshot_record() { return S.models().attr("Snapshot"); }

nb::object get_by_id(nb::handle self, nb::handle snapshot_id) {
    nb::object s = session();
    // The snapshot is built inside the callback, which reads the row's columns while the read is
    // still going on.
    return quor::store::read_ending(
        s, [&] { return snapshot_row_of_project(self, s.attr("get")(snapshot_record(), snapshot_id)); });
}

nb::object get_by_name(nb::handle self, nb::handle name) {
    nb::object s = session();
    return quor::store::read_ending(s, [&] {
        nb::object row = s.attr("query")(snapshot_record())
                             .attr("filter_by")(nb::arg("name") = name,
                                                nb::arg("project_id") = self.attr("_project").attr("id"))
                             .attr("first")();
        return snapshot_row_of_project(self, row);
    });
}

nb::list get_all(nb::handle self) {
    nb::object project = self.attr("_project");
    nb::object s = session();
    nb::list out;
    quor::store::read_ending(s, [&] {
        nb::object rows =
            s.attr("query")(snapshot_record()).attr("filter_by")(nb::arg("project_id") = project.attr("id")).attr("all")();
        // The set relies on the id-based equality and hash above, so rows with the same id give
        // one snapshot. A set has no fixed order, so neither has the returned list.
        nb::object seen = ql::builtin("set")();
        for (nb::handle row : rows) seen.attr("add")(S.Snapshot().attr("from_record")(row, project));
        out = ql::to_list(seen);
        return nb::object(out);
    });
    return out;
}

}  // namespace

const char *const kCreateDoc =
    "Make a snapshot of the project: a dataset (and model) at one point, on which scans run.\n\n"
    "Parameters\n----------\n"
    "name : str\n    The snapshot's name.\n"
    "dataset : AbstractDataset\n    The base dataset.\n"
    "model : optional\n    The model the scans evaluate, or None.\n"
    "comparison_dataset : AbstractDataset, default=None\n    The dataset the base dataset is compared with (drift scans).\n"
    "generate_data_profiles : bool, default=False\n    Make and store the data profiles of the datasets.\n"
    "enable_significance_calculation : bool, default=False\n    Find the features significant for the model.\n"
    "pipeline_id, pipeline_run_id : default=None\n    The pipeline and run the snapshot belongs to; None takes the running "
    "pipeline's.\n"
    "**params\n    Further fields of the snapshot.\n\n"
    "Returns\n-------\nSnapshot\n    The new snapshot.";

QL_MODULE("quor_lumbrel.core.snapshots.snapshots", m) {
    // The three result types are one and the same class, so these names help a reader of
    // annotations but cannot tell the frames apart at run time.
    nb::object frame = ql::imp("pandas").attr("DataFrame");
    m.attr("SegmentsType") = frame;
    m.attr("IssuesType") = frame;
    m.attr("AggregateIssuesType") = frame;
    m.attr("ScanResult") = ql::subscript(ql::imp("typing").attr("Tuple"), nb::make_tuple(frame, frame, frame));
    ql::def(m, "output_to_dataframe", &output_to_dataframe, nb::arg("output"),
            ql::hints({{"output", nb::str("Sequence[list[Any]]")}, {"return", nb::str("tuple[pandas.DataFrame, pandas.DataFrame, pandas.DataFrame]")}}),
            "The segments, issues and aggregate issues of `output` (three record lists) as three data frames.");

    // Imported while the module is being set up, because the class definition needs them; the
    // entries in State serve the functions when they are called.
    nb::object dataclasses = ql::imp("dataclasses");
    nb::object stage = ql::imp("quor_lumbrel.core.snapshot_stage");
    nb::object Store = ql::imp("quor_lumbrel.core.store").attr("Store");
    nb::object any = ql::imp("typing").attr("Any");
    nb::object none = nb::none();
    constexpr ql::Kind kw = ql::Kind::KeywordOnly;
    // Gives each snapshot a value of its own. A list shared as a default would collect the names
    // of every snapshot, since calculate_significant_features appends in place, and dataclasses
    // refuse a plain list as a default anyway.
    auto factory = [&](nb::handle f) { return dataclasses.attr("field")(nb::arg("default_factory") = f); };

    ql::Class cls("Snapshot", m);
    cls.doc("A dataset (with its model and a comparison dataset) at one point of a project, on which scans run.\n\n"
            "Make one with `project.snapshots.create(...)`; each `scan_*` method runs one scan and returns what\n"
            "it found.");
    // A snapshot rebuilt from its stored row carries no dataset.
    nb::object optional_dataset =
        ql::optional(ql::imp("quor_lumbrel.core.datasets.abstract_dataset").attr("AbstractDataset"));
    // The first six fields have no default and have to stay ahead of those that do, or the
    // dataclass decorator raises. The field names are also what create accepts as further
    // keywords.
    cls.field("id", any).field("name", ql::builtin("str")).field("dataset", optional_dataset).field("model", any)
        .field("project", any).field("comparison_dataset", optional_dataset)
        .field("bias_params", any, none)
        .field("stage", stage.attr("SnapshotStage"), stage.attr("SnapshotStage").attr("PRE_PRODUCTION"))
        .field("status", stage.attr("SnapshotStatus"), stage.attr("SnapshotStatus").attr("INITIAL"))
        .field("store", Store, factory(Store))
        .field("significant_features", ql::builtin("list"), factory(ql::builtin("list")))
        .field("generate_data_profiles", ql::builtin("bool"), nb::bool_(false))
        .field("enable_significance_calculation", ql::builtin("bool"), nb::bool_(false))
        .field("pipeline_id", any, none)
        .field("run_id", any, none);
    cls.method("__post_init__", &post_init, nb::arg("self"));
    cls.method("__eq__", &snapshot_eq, nb::arg("self"), nb::arg("other"));
    cls.method("__hash__", &snapshot_hash, nb::arg("self"));
    const nb::object project_t = nb::str("quor_lumbrel.core.projects.Project");
    cls.class_method("from_record", &from_record, nb::arg("cls"), nb::arg("record"), nb::arg("project"),
                     ql::hints({{"record", nb::str("quor_lumbrel.core.db.models.snapshot.Snapshot")},
                                {"project", project_t}, {"return", nb::str("Snapshot")}}),
                     "The snapshot of `project` stored as the database row `record`.\n\n"
                     "It carries the row's id, name, stage, status, significant features and pipeline run, and no "
                     "dataset or model; making it announces nothing.");
    cls.class_method("from_json", &from_json, nb::arg("cls"), nb::arg("record_json"), nb::arg("project"),
                     ql::hints({{"record_json", nb::str("Mapping[str, Any]")}, {"project", project_t},
                                {"return", nb::str("Snapshot")}}),
                     "The snapshot of `project` described by `record_json`, the JSON form of its row (a mapping).\n\n"
                     "It carries the id, name, stage, status, significant features and pipeline run, and no dataset "
                     "or model; making it announces nothing.");
    cls.method("calculate_significant_features", &calculate_significant_features, nb::arg("self"),
               "Add to `significant_features` the dataset's features by permutation importance for the model on "
               "the validation rows, most important first (20 at most).\n\n"
               "It fits the model on the training rows first when it is not fitted, and does nothing without a "
               "model or a pandas dataset.");

    nb::object wrap = ql::imp("quor_lumbrel.core.config").attr("use_config_for_missing_args");
    // Shared by the lambdas of all the scan methods, so the table lives as long as one of them
    // does. It is not changed after this point, so the captured index keeps pointing at the same
    // entry.
    auto table = std::make_shared<std::vector<ScanMethod>>(scan_methods());
    for (size_t i = 0; i < table->size(); ++i) {
        const MethodDecl &d = (*table)[i].method;
        const std::string doc = quor::scans::method_doc(d, (*table)[i].scan != nullptr);
        // Each lambda captures its own copy of the index, not a reference to the loop variable,
        // which is gone by the time the method is called.
        nb::object fn = ql::bound_function(d.name, std::string("Snapshot.") + d.name, kMod, quor::scans::method_params(d),
                                           [table, i](const ql::Bound &args) { return delegate((*table)[i], args); },
                                           doc.c_str(), quor::scans::frames_hint());
        // Every scan method gets the wrapper, so configured values can fill in arguments the
        // caller left out before delegate sees them.
        cls.attr(d.name, wrap(fn));
    }
    cls.method("get_validator", [](nb::handle self) {
        return S.expectations().attr("get_validator")(self.attr("dataset"));
    }, nb::arg("self"), ql::hints({{"return", nb::str("Any")}}), "The data-expectations validator of the snapshot's base dataset, made once per dataset.\n\n"
                           "Raises TypeError when the dataset is not a pandas dataset.");
    cls.method("get_all_scans", &get_all_scans, nb::arg("self"),
               ql::hints({{"return", nb::str("list[quor_lumbrel.core.scans.Scan]")}}),
               "The scans stored for this snapshot, as `Scan` objects; an empty list for a snapshot without an id.");
    nb::dict opts;
    // With eq left on, the decorator would be asked for an equality over all fields; snapshots are
    // compared by the id methods declared above.
    cls.decorate(dataclasses.attr("dataclass")(nb::arg("eq") = false));
    nb::object snapshot = cls.build();
    // The functions above reach the class through S.Snapshot, so it has to be in the module before
    // one of them is called.
    m.attr("Snapshot") = snapshot;

    // A snapshot's datasets are the package's datasets; its model is the user's own estimator.
    const nb::object dataset_t = nb::str("quor_lumbrel.core.datasets.abstract_dataset.AbstractDataset[Any, Any]");
    const nb::object model_t = any;
    // Made after Snapshot because its type hints use that class. The parameters of create are
    // listed in the order manager_create indexes them, from self at a[0] and name at a[1] to
    // pipeline_run_id at a[8] and the further keywords at a[9]; adding or moving one means
    // changing those indices as well.
    m.attr("SnapshotManager") =
        ql::Class("SnapshotManager", m)
            .doc("The snapshots of one project: makes them and finds the stored ones.")
            .method("__init__", &manager_init, nb::arg("self"), nb::arg("_project"),
                    ql::hints({{"_project", nb::str("quor_lumbrel.core.projects.Project")}}))
            .function_member("create",
                             ql::bound_function("create", "SnapshotManager.create", kMod,
                                                {Param{"self"}, Param{"name", kw}, Param{"dataset", kw, {}, dataset_t},
                                                 Param{"model", kw, {}, model_t},
                                                 Param{"comparison_dataset", kw, none, ql::optional(dataset_t)},
                                                 ql::typed_by_default(Param{"generate_data_profiles", kw, nb::bool_(false)}),
                                                 ql::typed_by_default(
                                                     Param{"enable_significance_calculation", kw, nb::bool_(false)}),
                                                 Param{"pipeline_id", kw, none, nb::str("str | None")},
                                                 Param{"pipeline_run_id", kw, none, nb::str("str | None")},
                                                 Param{"params", ql::Kind::VarKeyword, {}, any}},
                                                &manager_create, kCreateDoc, snapshot),
                             0)
            .method("get_by_id", &get_by_id, nb::arg("self"), nb::arg("snapshot_id"),
                    ql::hints({{"snapshot_id", ql::builtin("int")}, {"return", ql::optional(snapshot)}}),
                    "The stored snapshot of the project with that id, or None.")
            .method("get_by_name", &get_by_name, nb::arg("self"), nb::arg("name"),
                    ql::hints({{"name", ql::builtin("str")}, {"return", ql::optional(snapshot)}}),
                    "The stored snapshot of the project with that name, or None.")
            .method("get_all", &get_all, nb::arg("self"), ql::hints({{"return", ql::subscript(ql::builtin("list"), snapshot)}}),
                    "Every stored snapshot of the project, each once.")
            .build();
}
