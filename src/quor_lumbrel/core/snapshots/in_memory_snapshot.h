// Snapshots that live only in memory (embeddings, time series): a dataclass
// record, a manager that only creates, and one scan that runs one pipeline and
// returns its three result frames. Nothing is announced or stored. Each
// snapshot gets its own store, so attributes kept by one user of a snapshot
// never show on another.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "ql/classes.h"
#include "ql/convert.h"
#include "ql/params.h"
#include "ql/module.h"
#include "ql/state.h"
#include "quor_lumbrel/core/snapshots/scan_declaration.h"

namespace quor::snapshots {
namespace nb = nanobind;
using ql::Param;

// What the in-memory snapshots call outside themselves once built, resolved
// once on first use. The snapshots' package owns it: a test replaces one by
// setting the attribute of the same name on quor_lumbrel.core.snapshots.
// Functions are read from their module on each call.
struct InMemoryRefs {
    ql::Ref snapshots{"snapshots", "quor_lumbrel.core.snapshots.snapshots"};
    ql::Ref config{"config", "quor_lumbrel.core.config"};
};
inline ql::ModuleState<InMemoryRefs> in_memory_refs("quor_lumbrel.core.snapshots");

struct InMemorySpec {
    const char *module;
    const char *snapshot;
    const char *manager;
    quor::scans::MethodDecl scan;  // keyword-only options, further keywords passed to the pipeline
    const char *pipeline_module;
    const char *pipeline;
    const char *needs_comparison;  // message when the scan needs a comparison dataset, or null
    const char *snapshot_doc;      // the snapshot class's docstring
    const char *manager_doc;       // the manager class's docstring
    const char *dataset_type;      // the type of its datasets, as a type hint
};

// The record's and the manager's shared docstrings.
inline constexpr const char *kFromJsonDoc =
    "The snapshot of `project` described by `record_json`, the JSON form of a snapshot (a mapping with its id, name, "
    "status, pipeline and run ids); it holds no dataset.";

// `a`: self, the declared options, the other keywords (bound by the toolkit).
inline nb::object in_memory_scan(const InMemorySpec &s, nb::handle snapshot_cls, const ql::Bound &a) {
    nb::handle self = a[0];
    nb::dict call = a.dict(1);
    if (s.needs_comparison && self.attr("comparison_dataset").is_none()) throw nb::value_error(s.needs_comparison);
    for (const char *own : {"dataset", "comparison_dataset"})
        if (call.contains(own))
            throw nb::type_error((std::string(s.scan.name) + "() got multiple values for keyword argument '" + own + "'").c_str());
    call["dataset"] = self.attr("dataset");
    call["comparison_dataset"] = self.attr("comparison_dataset");
    // The pipeline is named by the declaration and may be absent from a build.
    nb::object mod = nb::steal(PyImport_ImportModule(s.pipeline_module));
    nb::object cls = mod.is_valid() ? nb::steal(PyObject_GetAttrString(mod.ptr(), s.pipeline)) : nb::object();
    if (!cls.is_valid()) {
        PyErr_Clear();
        PyErr_SetString(PyExc_NotImplementedError, (std::string(s.scan.name) + " needs the pipeline " + s.pipeline +
                                                    ", which this build of the library does not include")
                                                       .c_str());
        throw nb::python_error();
    }
    nb::object pipeline = cls(**call);
    pipeline.attr("run")();
    nb::object segments = pipeline.attr("get_segments")();
    nb::object issues = pipeline.attr("get_issues_output")();
    nb::object aggregates = pipeline.attr("get_aggregate_issues")();
    (void)snapshot_cls;
    return in_memory_refs.snapshots().attr("output_to_dataframe")(nb::make_tuple(segments, issues, aggregates));
}

// The record shared by the snapshots that are not tabular: project, id,
// name, datasets, pipeline and run ids, status and a store of its own;
// equal and hashed by id, rebuilt from the JSON form without datasets.
inline void add_record_members(ql::Class &cls, const char *name, std::shared_ptr<nb::object> handle) {
    nb::object dataclasses = ql::imp("dataclasses");
    nb::object status = ql::imp("quor_lumbrel.core.snapshot_stage").attr("SnapshotStatus");
    nb::object Store = ql::imp("quor_lumbrel.core.store").attr("Store");
    nb::object any = ql::imp("typing").attr("Any");
    for (const char *f : {"project", "id", "name", "dataset", "comparison_dataset", "pipeline_id", "run_id"})
        cls.field(f, any);
    cls.field("status", status, status.attr("INITIAL"));
    cls.field("store", Store, dataclasses.attr("field")(nb::arg("default_factory") = Store));
    cls.method("__post_init__", [](nb::handle self) { (void)self.attr("id"); }, nb::arg("self"));
    cls.method("__eq__", [handle](nb::handle self, nb::handle other) {
        if (!nb::isinstance(other, *handle)) return false;
        nb::object id = self.attr("id");
        return !id.is_none() && id.equal(other.attr("id"));
    }, nb::arg("self"), nb::arg("other"));
    cls.method("__hash__", [](nb::handle self) { return nb::hash(self.attr("id")); }, nb::arg("self"));
    cls.class_method("from_json", [](nb::handle c, nb::handle j, nb::handle project) {
        nb::object id = j["id"], name = j["name"], st = j["status"], pid = j["pipeline_id"], rid = j["run_id"];
        return c(nb::arg("id") = id, nb::arg("name") = name, nb::arg("project") = project, nb::arg("status") = st,
                 nb::arg("pipeline_id") = pid, nb::arg("run_id") = rid, nb::arg("dataset") = nb::none(),
                 nb::arg("comparison_dataset") = nb::none());
    }, nb::arg("cls"), nb::arg("record_json"), nb::arg("project"),
       ql::hints({{"record_json", nb::str("Mapping[str, Any]")}, {"project", nb::str("quor_lumbrel.core.projects.Project")},
                  {"return", nb::str(name)}}),
       kFromJsonDoc);
}

inline constexpr const char *kCreateInMemoryDoc =
    "Make a snapshot of the project; it is kept in memory only, nothing is stored.\n\n"
    "Parameters\n----------\n"
    "name : str\n    The snapshot's name.\n"
    "dataset : dataset\n    The base dataset.\n"
    "comparison_dataset : dataset, default=None\n    The dataset the base dataset is compared with.\n"
    "pipeline_details : default=None\n    The pipeline run the snapshot belongs to (its `name` and `run_id`); None "
    "takes the running pipeline's.\n"
    "status : SnapshotStatus, default=SnapshotStatus.INITIAL\n    The snapshot's status.\n\n"
    "Returns\n-------\nsnapshot\n    The new snapshot.";

inline void build_in_memory(nb::module_ &m, std::shared_ptr<InMemorySpec> s) {
    nb::object snapshots = ql::imp("quor_lumbrel.core.snapshots.snapshots");
    for (const char *name : {"SegmentsType", "IssuesType", "AggregateIssuesType", "ScanResult", "output_to_dataframe"})
        m.attr(name) = snapshots.attr(name);
    nb::object dataclasses = ql::imp("dataclasses");
    nb::object status = ql::imp("quor_lumbrel.core.snapshot_stage").attr("SnapshotStatus");
    auto handle = std::make_shared<nb::object>();
    ql::Class cls(s->snapshot, m);
    cls.doc(s->snapshot_doc);
    add_record_members(cls, s->snapshot, handle);
    const std::string doc = quor::scans::method_doc(s->scan, true);
    nb::object fn = ql::bound_function(s->scan.name, std::string(s->snapshot) + "." + s->scan.name, s->module,
                                       quor::scans::method_params(s->scan),
                                       [s, handle](const ql::Bound &a) { return in_memory_scan(*s, *handle, a); },
                                       doc.c_str(), quor::scans::frames_hint());
    cls.attr(s->scan.name, ql::imp("quor_lumbrel.core.config").attr("use_config_for_missing_args")(fn));
    cls.decorate(dataclasses.attr("dataclass")(nb::arg("eq") = false));
    nb::object built = cls.build();
    *handle = built;
    m.attr(s->snapshot) = built;

    // a: self, name, dataset, comparison_dataset, pipeline_details, status (bound by the toolkit)
    auto create = [handle](const ql::Bound &a) {
        nb::object details = nb::borrow(a[4]);
        if (details.is_none()) details = in_memory_refs.config().attr("get_pipeline_details")();
        nb::object pid = details.is_none() ? nb::none() : details.attr("name");
        nb::object rid = details.is_none() ? nb::none() : details.attr("run_id");
        return (*handle)(nb::arg("id") = nb::none(), nb::arg("name") = a[1], nb::arg("dataset") = a[2],
                         nb::arg("comparison_dataset") = a[3], nb::arg("status") = a[5],
                         nb::arg("project") = a[0].attr("_project"), nb::arg("pipeline_id") = pid,
                         nb::arg("run_id") = rid);
    };
    nb::object none = nb::none();
    constexpr ql::Kind kw = ql::Kind::KeywordOnly;
    const nb::object dataset_t = nb::str(s->dataset_type);
    m.attr(s->manager) =
        ql::Class(s->manager, m)
            .doc(s->manager_doc)
            .method("__init__", [](nb::handle self, nb::handle p) { self.attr("_project") = p; }, nb::arg("self"),
                    nb::arg("aproject"), ql::hints({{"aproject", nb::str("quor_lumbrel.core.projects.Project")}}))
            .function_member("create",
                             ql::bound_function("create", std::string(s->manager) + ".create", s->module,
                                                {Param{"self"}, Param{"name", kw, {}, ql::builtin("str")},
                                                 Param{"dataset", kw, {}, dataset_t},
                                                 Param{"comparison_dataset", kw, none, ql::optional(dataset_t)},
                                                 Param{"pipeline_details", kw, none,
                                                       nb::str("quor_lumbrel.core.config.PipelineDetails | None")},
                                                 Param{"status", kw, status.attr("INITIAL"), status}},
                                                create, kCreateInMemoryDoc, built),
                             0)
            .build();
}

}  // namespace quor::snapshots
