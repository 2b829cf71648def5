// quor_lumbrel.core.snapshots.recommender_snapshots: snapshots of recommender
// scores with their accuracy scan.
//
// The scan follows the stored scan bracket, so its runs must hang under a
// snapshot row: a recommender snapshot made by its manager gets a row of its
// own (name, project, pipeline and run ids, status; no data or model), whose
// id numbers its scans and makes them readable through the project's
// snapshot manager. A run that fails after it started is marked failed.
#include "in_memory_snapshot.h"
#include "scan_bracket.h"
#include "scan_declaration.h"
#include "ql/state.h"

namespace {
namespace nb = nanobind;
using ql::Param;

constexpr const char *kMod = "quor_lumbrel.core.snapshots.recommender_snapshots";

struct State {
    ql::Ref get_session{"get_session", "quor_lumbrel.core.db.models.session", "get_session"};
    ql::Ref SnapshotRow{"SnapshotRow", "quor_lumbrel.core.db.models", "Snapshot"};
    ql::Ref SnapshotStage{"SnapshotStage", "quor_lumbrel.core.snapshot_stage", "SnapshotStage"};
    ql::Ref RecommenderAccuracyMetricsScanPipeline{"RecommenderAccuracyMetricsScanPipeline",
                                                   "quor_lumbrel.core.pipelines.recommender_pipelines",
                                                   "RecommenderAccuracyMetricsScanPipeline"};
    ql::Ref get_pipeline_details{"get_pipeline_details", "quor_lumbrel.core.config", "get_pipeline_details"};
};
// Keyed by this module's own name, while the shared in-memory refs are keyed by the package, so a
// replacement for one of these names belongs on this module.
ql::ModuleState<State> S(kMod);

nb::object session() { return S.get_session()(); }

// Writes one row and returns its id. The commit and the rollback act on the whole session, so
// other work pending in the session that get_session returns is committed or undone with it.
nb::object store_row(nb::handle project, nb::handle name, nb::handle status, nb::handle pipeline_id, nb::handle run_id) {
    nb::object s = session();
    nb::object row = S.SnapshotRow()(
        nb::arg("name") = name, nb::arg("project_id") = project.attr("id"), nb::arg("pipeline_id") = pipeline_id,
        nb::arg("run_id") = run_id, nb::arg("status") = status,
        nb::arg("stage") = S.SnapshotStage().attr("PRE_PRODUCTION"),
        nb::arg("significant_features") = nb::list());
    // The row is built before the try block, so a refused value raises while the session has
    // nothing to undo.
    try {
        s.attr("add")(row);
        s.attr("commit")();
    } catch (nb::python_error &) {
        {
            // The rollback runs Python code, so the error state is set aside for its duration and
            // put back afterwards; the caller then gets the original failure.
            nb::error_scope keep;
            s.attr("rollback")();
        }
        throw;
    }
    // The row is created without an id, so the id is read only once the commit has gone through.
    return row.attr("id");
}

// The one scan method: its issue limit, the further keywords for the metrics.
const quor::scans::MethodDecl kScan{.name = "scan_accuracy_metrics",
                                    .options = {{.name = "issue_storage_limit", .value = quor::scans::issue_limit}},
                                    .extra = quor::scans::Extra::Passed,
                                    .description = "Scan the recommender's accuracy metrics for issues: the further "
                                                   "keywords are passed on to the metrics."};

// a: self, issue_storage_limit, the further keywords (bound by the toolkit).
nb::object scan_accuracy_metrics(const ql::Bound &a) {
    // The comparison dataset is not handed to the pipeline. A snapshot rebuilt by from_json has
    // None as its dataset, so reading `user_identifier` raises AttributeError before the scan
    // bracket is entered.
    nb::handle self = a[0], limit = a[1];
    // The further keywords stay together in one dict, unlike in the in-memory scans, which spread
    // them over the pipeline's arguments. A call with `issue_storage_limit=5, k=10` gives the
    // pipeline a limit of 5 and `metric_kwargs={"k": 10}`.
    nb::dict metric_kwargs = nb::borrow<nb::dict>(a[2]);  // ql: own (the binder's **kwargs dict)
    nb::object dataset = self.attr("dataset");
    // Built before the scan starts: a refused argument leaves no record.
    nb::object pipeline = S.RecommenderAccuracyMetricsScanPipeline()(
        nb::arg("dataset") = dataset, nb::arg("issue_storage_limit") = limit,
        nb::arg("index_col") = dataset.attr("user_identifier"), nb::arg("metric_kwargs") = metric_kwargs);
    nb::list pipelines;
    pipelines.append(pipeline);
    return quor::snapshots::scan_bracket(self, "RECOMMENDER_METRICS", pipelines, pipeline, "scan_accuracy_metrics");
}

}  // namespace

const char *const kCreateDoc =
    "Make a recommender snapshot of the project and store its row.\n\n"
    "Parameters\n----------\n"
    "name : str\n    The snapshot's name.\n"
    "dataset : dataset\n    The recommender dataset.\n"
    "comparison_dataset : dataset, default=None\n    A dataset to compare with.\n"
    "pipeline_id, pipeline_run_id : default=None\n    The pipeline and run the snapshot belongs to; None takes the "
    "running pipeline's.\n"
    "**params\n    `status` and `store` only.\n\n"
    "Returns\n-------\nRecommenderSnapshot\n    The new snapshot, with the id of its row.\n\n"
    "Raises\n------\nTypeError\n    For another keyword; nothing is stored then.";

// The snapshot class is built first and the manager second, because the manager's `create` is
// declared with the finished class as its result type.
QL_MODULE("quor_lumbrel.core.snapshots.recommender_snapshots", m) {
    nb::object snapshots = ql::imp("quor_lumbrel.core.snapshots.snapshots");
    for (const char *name : {"SegmentsType", "IssuesType", "AggregateIssuesType", "ScanResult", "output_to_dataframe"})
        m.attr(name) = snapshots.attr(name);
    nb::object none = nb::none();
    constexpr ql::Kind kw = ql::Kind::KeywordOnly;
    nb::object status = ql::imp("quor_lumbrel.core.snapshot_stage").attr("SnapshotStatus");
    // An empty holder for a class that does not exist yet. `__eq__` and `create` capture it now
    // and read it when called, so it must be filled right after the build.
    auto handle = std::make_shared<nb::object>();
    ql::Class cls("RecommenderSnapshot", m);
    cls.doc("A snapshot of recommender scores of a project, on which the recommender accuracy scan runs.\n\n"
            "Make one with `RecommenderSnapshotManager(project).create(...)`: it is stored as a snapshot row of the "
            "project (without data or model), under which its scans are stored.");
    quor::snapshots::add_record_members(cls, "RecommenderSnapshot", handle);
    nb::object fn = ql::bound_function(kScan.name, std::string("RecommenderSnapshot.") + kScan.name, kMod,
                                       quor::scans::method_params(kScan), &scan_accuracy_metrics,
                                       quor::scans::method_doc(kScan, false).c_str(), quor::scans::frames_hint());
    cls.attr("scan_accuracy_metrics", ql::imp("quor_lumbrel.core.config").attr("use_config_for_missing_args")(fn));
    // With eq=False dataclass generates no field-by-field comparison, so equality and hash stay
    // the ones by id that add_record_members defines.
    cls.decorate(ql::imp("dataclasses").attr("dataclass")(nb::arg("eq") = false));
    nb::object built = cls.build();
    *handle = built;
    m.attr("RecommenderSnapshot") = built;

    // a: self, name, dataset, comparison_dataset, pipeline_id, pipeline_run_id,
    // the other keywords (bound by the toolkit)
    auto create = [handle, status](const ql::Bound &a) {
        // Asked for on every call, even when both ids are given. None means there are no details
        // to fall back on, and an id that was not given then stays None.
        nb::object details = S.get_pipeline_details()();
        nb::object pid = nb::borrow(a[4]), rid = nb::borrow(a[5]);
        // Each id falls back on its own. With `pipeline_id="p"` given and a running pipeline whose
        // run id is "r7", the snapshot gets "p" together with "r7".
        if (pid.is_none() && !details.is_none()) pid = details.attr("name");
        if (rid.is_none() && !details.is_none()) rid = details.attr("run_id");
        nb::dict call;
        call["name"] = a[1];
        call["dataset"] = a[2];
        call["comparison_dataset"] = a[3];
        call["project"] = a[0].attr("_project");
        call["pipeline_id"] = pid;
        call["run_id"] = rid;
        // This loop must finish before store_row is called, so that a refused keyword such as `id`
        // leaves no row behind. An accepted `store` goes to the snapshot only and never reaches
        // the row.
        for (auto [k, v] : nb::borrow<nb::dict>(a[6])) {  // ql: own (the binder's **kwargs dict)
            std::string key = nb::cast<std::string>(ql::to_str(k));
            if (key != "status" && key != "store")
                throw nb::type_error(
                    ("RecommenderSnapshotManager.create() got an unexpected keyword argument '" + key + "'").c_str());
            call[k] = v;
        }
        // Checked first, then stored: the row gives the snapshot its id.
        nb::object st = call.contains("status") ? nb::object(call["status"]) : status.attr("INITIAL");
        // If `status` was not given, the row gets INITIAL here and the snapshot gets the same
        // value from its field default, so the two agree. The id also makes the snapshot
        // comparable: `__eq__` treats one whose id is None as equal to nothing, not even itself.
        call["id"] = store_row(a[0].attr("_project"), a[1], st, pid, rid);
        return (*handle)(**call);
    };
    const nb::object dataset_t =
        nb::str("quor_lumbrel.core.datasets.abstract_recommender_dataset.AbstractRecommenderDataset[Any, Any]");
    // The order of the Param list fixes the positions `create` reads: self is a[0], `pipeline_id`
    // is a[4] and the further keywords are a[6]. A parameter inserted in between shifts those
    // after it. `name` and `dataset` are declared without a default, while the other named
    // keywords default to None.
    m.attr("RecommenderSnapshotManager") =
        ql::Class("RecommenderSnapshotManager", m)
            .doc("Makes the recommender snapshots of one project.")
            .method("__init__", [](nb::handle self, nb::handle p) { self.attr("_project") = p; }, nb::arg("self"),
                    nb::arg("aproject"), ql::hints({{"aproject", nb::str("quor_lumbrel.core.projects.Project")}}))
            .function_member("create",
                             ql::bound_function("create", "RecommenderSnapshotManager.create", kMod,
                                                {Param{"self"}, Param{"name", kw, {}, ql::builtin("str")},
                                                 Param{"dataset", kw, {}, dataset_t},
                                                 Param{"comparison_dataset", kw, none, ql::optional(dataset_t)},
                                                 Param{"pipeline_id", kw, none, nb::str("str | None")},
                                                 Param{"pipeline_run_id", kw, none, nb::str("str | None")},
                                                 Param{"params", ql::Kind::VarKeyword, {}, nb::str("Any")}},
                                                create, kCreateDoc, built),
                             0)
            .build();
}
