// quor_lumbrel.core.projects: a named group of snapshots with its KPIs.
//
// A project is written only through events (creation, rename, new selection
// criteria, KPI updates); reading goes to the database directly. The KPIs are
// stored with the project row at every update and read back with it, so a
// reopened project keeps them.
#include "ql/classes.h"
#include "ql/convert.h"
#include "ql/module.h"
#include "ql/state.h"
#include "quor_lumbrel/db_store.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref charting{"charting", "quor_lumbrel.core.charting"};
    ql::Ref db{"db", "quor_lumbrel.core.db"};
    ql::Ref events{"events", "quor_lumbrel.core.db.events"};
    ql::Ref html{"html", "html"};
    ql::Ref json{"json", "json"};
    ql::Ref pd{"pd", "pandas"};
    ql::Ref ProjectRecord{"ProjectRecord", "quor_lumbrel.core.db.models", "Project"};
    ql::Ref User{"User", "quor_lumbrel.core.db.models", "User"};
    ql::Ref session{"session", "quor_lumbrel.core.db.models.session"};
    ql::Ref SimpleDatasetBuilder{"SimpleDatasetBuilder", "quor_lumbrel.core.datasets.builders.simple_dataset_builder", "SimpleDatasetBuilder"};
    ql::Ref snapshots{"snapshots", "quor_lumbrel.core.snapshots.snapshots"};
    // Given no module to import from, unlike the references above; the code uses it as the
    // `Project` class that this module builds at initialisation.
    ql::Ref Project{"Project"};
};
ql::ModuleState<State> S("quor_lumbrel.core.projects");
}  // namespace

namespace {
namespace nb = nanobind;

constexpr const char *kMod = "quor_lumbrel.core.projects";



// The `db` reference is resolved first and its value dropped: only the order matters here, the
// package before its `events` module.
nb::object events() {
    S.db.get();
    return S.events.get();
}

// The event is looked up by name on `Events` at run time, so a misspelt name raises only when that
// path is taken.
void raise_event(const char *name, nb::handle project) {
    nb::object ev = events();
    ev.attr("handle_event")(ev.attr("Events").attr(name), project);
}

nb::object session() { return S.session().attr("get_session")(); }

// These keys start as empty lists in `project_init`; the other ten keys of `kKpiOrder` start at 0.
// A new key that is to be appended to must be named in both arrays.
const char *const kKpiLists[] = {"types_pipeline_run", "data_pipeline_kpis", "debias_pipeline_kpis"};
// Every key that `update_kpis` reads from the project's dict must be here, because it indexes
// without a default. The order is also the key order of a fresh dict, and so of the JSON text from
// `get_kpis`.
const char *const kKpiOrder[] = {"nr_issues_found",
                                 "nr_issues_tested",
                                 "nr_pipelines_run",
                                 "types_pipeline_run",
                                 "data_pipeline_kpis",
                                 "debias_pipeline_kpis",
                                 "percentage_fn_privileged",
                                 "percentage_fn_unprivileged",
                                 "diff_priv_unpriv_due_mislabel",
                                 "additional_good_customers_potential_gain",
                                 "decrease_in_diff_priv_unpriv_due_mislabel",
                                 "decrease_in_nr_customers_mislabeled_due_bias",
                                 "percentage_capture_additional_good_customers"};
// Figures lifted from one data run to the top level of the project's KPIs. The run's dict must
// have all four keys, since `copy_keys` has no fallback.
const char *const kDataHeadline[] = {"percentage_fn_privileged", "percentage_fn_unprivileged",
                                     "diff_priv_unpriv_due_mislabel", "additional_good_customers_potential_gain"};
const char *const kDebiasHeadline[] = {"decrease_in_diff_priv_unpriv_due_mislabel",
                                       "decrease_in_nr_customers_mislabeled_due_bias",
                                       "percentage_capture_additional_good_customers"};

// Serves new and stored projects alike. An id of none means that no row exists yet, and only then
// is the creation event raised; whoever rebuilds a project from stored data must pass its id.
void project_init(nb::handle self, nb::handle name, nb::handle id, nb::handle kpis, nb::handle selection_criteria) {
    // Written to the private attribute because the `name` setter first reads the old `_name`,
    // which does not exist yet, and would announce an update.
    self.attr("_name") = name;
    self.attr("id") = id;
    nb::object snapshots = S.snapshots.get();
    // The managers receive a half-built project: name and id are set, while the KPIs and selection
    // criteria are not. A manager that reads those in its constructor would fail here.
    self.attr("snapshots") = snapshots.attr("SnapshotManager")(self);
    const char *const managers[][3] = {
        {"recommender_snapshots", "quor_lumbrel.core.snapshots.recommender_snapshots", "RecommenderSnapshotManager"},
        {"embeddings_snapshots", "quor_lumbrel.core.snapshots.embeddings_snapshots", "EmbeddingsSnapshotManager"},
        {"timeseries_snapshots", "quor_lumbrel.core.snapshots.timeseries_snapshot", "TimeseriesSnapshotManager"}};
    // Kinds of snapshot whose module is not part of this build get no manager.
    for (auto &m : managers) {
        nb::object mod = nb::steal(PyImport_ImportModule(m[1]));
        if (!mod.is_valid()) {
            // The failed import leaves a Python error pending, which must be cleared before
            // further Python calls are made. The matching attribute is then absent, not none, so
            // callers need `hasattr` or a default.
            PyErr_Clear();
            continue;
        }
        // Only the import is optional: a module that loads but lacks its manager class makes the
        // constructor raise.
        self.attr(m[0]) = mod.attr(m[2])(self);
    }
    self.attr("run_validated") = false;
    // None and an empty dict both give a new dict. A non-empty one is kept itself, not copied, so
    // the defaults below are filled into the caller's object.
    nb::object k = ql::truth(kpis) ? nb::borrow(kpis) : nb::object(nb::dict());
    // Existing values stay and gaps are filled: a dict with only `nr_issues_found` = 5 keeps the 5
    // and gains the other twelve keys. This lets KPIs stored with fewer keys work in
    // `update_kpis`.
    for (const char *key : kKpiOrder) {
        if (k.attr("__contains__")(key).equal(nb::bool_(true))) continue;
        bool is_list = false;
        // Compared as `std::string`, since `==` on two `const char *` would compare addresses and
        // not text.
        for (const char *l : kKpiLists) is_list = is_list || std::string(l) == key;
        k[key] = is_list ? nb::object(nb::list()) : nb::object(nb::int_(0));
    }
    self.attr("kpis") = k;
    self.attr("_selection_criteria") = selection_criteria;
    // Must stay last: the event carries the project itself, so its KPIs and criteria have to be in
    // place by now.
    if (id.is_none()) raise_event("PROJECT_CREATED", self);
}

// Shared by both property setters. `field` is the private attribute name; passing the public one
// would call the setter again and recurse.
void set_and_announce(nb::handle self, const char *field, nb::handle value) {
    // An equal value changes nothing and raises no event, so assigning the current name again
    // causes no write.
    if (!self.attr(field).not_equal(value)) return;
    // Assigned before the event, because the event passes only the project and not the new value.
    self.attr(field) = value;
    raise_event("PROJECT_UPDATED", self);
}

nb::object from_record(nb::handle cls, nb::handle record) {
    // The row keeps the KPIs of every update; a reopened project continues them.
    nb::object kpis = nb::getattr(record, "kpis", nb::none());
    // Anything but a dict, including the none of a row without KPIs, falls back to the defaults
    // that `project_init` fills in.
    if (!PyDict_Check(kpis.ptr())) kpis = nb::none();
    // The row's id keeps the constructor from announcing a creation for a project that is already
    // stored. Calling `cls` lets a subclass get instances of its own type.
    return cls(record.attr("name"), nb::arg("_id") = record.attr("id"), nb::arg("_kpis") = kpis,
               nb::arg("selection_criteria") = record.attr("selection_criteria"));
}

// Only the two keys are read: the KPIs start at their defaults and the criteria at none, whatever
// else the mapping holds. A missing key raises `KeyError`, and an id of none would make the
// constructor announce a new project.
nb::object from_json(nb::handle cls, nb::handle record) {
    nb::object name = record["name"];
    nb::object id = record["id"];
    return cls(name, nb::arg("_id") = id);
}

// Identity is the name alone: ids 1 and 2 that are both called "a" compare equal. `__hash__` uses
// the name too and must keep doing so, because `get_all_projects` drops duplicates through a set.
bool project_eq(nb::handle self, nb::handle o) {
    if (!nb::isinstance(o, S.Project())) return false;
    return self.attr("name").equal(o.attr("name"));
}


std::string project_repr(nb::handle self) {
    return "<QUOR:Project [" + ql::text(self.attr("id")) + "] \"" + ql::text(self.attr("name")) + "\">";
}

// The name may come from a shared database: escaped, so it cannot inject
// markup or script into a notebook.
std::string project_html(nb::handle self) {
    // `html.escape` works on text, hence the `str` around both values; the id may be a number or
    // none. A name of <b> is shown as &lt;b&gt;.
    nb::object escape = S.html().attr("escape");
    return "\n<h3>" + ql::text(escape(nb::str(self.attr("name")))) + "</h3>\n<p>Project ID: " +
           ql::text(escape(nb::str(self.attr("id")))) + "</p>\n";
}

// Uses the caller's session and neither opens nor ends one, so the record stays tied to whatever
// the caller does with that session.
nb::object get_project_record(nb::handle self, nb::handle s) {
    return s.attr("get")(S.ProjectRecord.get(), self.attr("id"));
}

// A key missing from `from` raises `KeyError` at that point, with the keys before it already
// copied.
void copy_keys(nb::handle k, nb::handle from, const char *const *keys, size_t n) {
    for (size_t i = 0; i < n; ++i) k[keys[i]] = from[keys[i]];
}

// Changes the project's own dict in place, step by step, and announces it at the end. If a step
// raises, the earlier changes stay in memory and no event is sent.
void update_kpis(nb::handle self, nb::handle types, nb::handle nr_pipelines_run, nb::handle nr_issues_found,
                 nb::handle nr_issues_tested, nb::handle data_kpis, nb::handle debias_kpis, nb::handle pipeline) {
    nb::object k = self.attr("kpis");
    if (ql::truth(types)) k["types_pipeline_run"].attr("extend")(types);
    // The set removes repeats but not in a fixed order: "data", "debias" plus another "data"
    // leaves two entries. It must become a list again, both for the next `extend` and because JSON
    // cannot encode a set.
    k["types_pipeline_run"] = ql::to_list(ql::builtin("set")(k["types_pipeline_run"]));
    const std::pair<const char *, nb::handle> counters[] = {
        {"nr_pipelines_run", nr_pipelines_run}, {"nr_issues_found", nr_issues_found}, {"nr_issues_tested", nr_issues_tested}};
    // None and 0 leave a counter alone; other values are added to it, so 3 found earlier and 2
    // passed now make 5. Callers pass the figures of one run, not running totals.
    for (auto &[key, value] : counters)
        if (ql::truth(value)) k[key] = k[key] + value;
    // An empty dict counts as not given: nothing is appended and no headline figure is touched.
    bool data = ql::truth(data_kpis), debias = ql::truth(debias_kpis);
    // The run's dict is appended itself, not a copy, so a later change by the caller would show in
    // the project's KPIs.
    if (data) k["data_pipeline_kpis"].attr("append")(data_kpis);
    if (debias) k["debias_pipeline_kpis"].attr("append")(debias_kpis);
    const char *first = kDebiasHeadline[0];
    // Asked through the Python method, so a subclass can answer differently; `Project` itself
    // returns None. Debiasing KPIs therefore need a `pipeline` with `assign_final`: the default
    // none would raise here, after the KPIs were appended.
    if (debias && !ql::truth(self.attr("get_final_pipeline")())) {
        pipeline.attr("assign_final")();
        copy_keys(k, debias_kpis, kDebiasHeadline, std::size(kDebiasHeadline));
    }
    if (debias && ql::truth(self.attr("get_final_pipeline")()) && (k[first] <= debias_kpis[first])) {
        pipeline.attr("assign_final")();
        copy_keys(k, debias_kpis, kDebiasHeadline, std::size(kDebiasHeadline));
    }
    const char *diff = "diff_priv_unpriv_due_mislabel";
    if (data && !ql::truth(self.attr("get_initial_pipeline")()))
        copy_keys(k, data_kpis, kDataHeadline, std::size(kDataHeadline));
    if (data && ql::truth(self.attr("get_initial_pipeline")()) && (k[diff] <= data_kpis[diff]))
        copy_keys(k, data_kpis, kDataHeadline, std::size(kDataHeadline));
    // Sent once all figures are in place, and sent even when no argument was given. The event
    // carries the complete dict, not just the changes of this run.
    nb::object ev = events();
    ev.attr("handle_event")(ev.attr("Events").attr("PROJECT_KPIS_UPDATED"), self, k);
}

nb::object get_kpis(nb::handle self) {
    // The values come from callers as they are, so one that JSON cannot encode, such as a numpy
    // `int64`, raises `TypeError` here rather than in `update_kpis`.
    return S.json().attr("dumps")(self.attr("kpis"), nb::arg("indent") = 2);
}

nb::object get_kpis_dataframe(nb::handle self) {
    nb::object pd = S.pd.get();
    nb::object k = self.attr("kpis");
    // A missing or empty list gives an empty frame, so `concat` gets two frames even before the
    // first run.
    auto frame = [&](const char *key) {
        nb::object v = k.attr("get")(key);
        return ql::truth(v) ? pd.attr("DataFrame")(v) : pd.attr("DataFrame")();
    };
    nb::object data = frame("data_pipeline_kpis"), debias = frame("debias_pipeline_kpis");
    // Data runs come first, then debiasing runs. Each frame numbers its rows from 0, so two data
    // runs and one debiasing run would be indexed 0, 1, 0 without the reset; with it they are 0,
    // 1, 2. Columns that only one kind has are NaN in the rows of the other.
    return pd.attr("concat")(nb::make_tuple(data, debias)).attr("reset_index")(nb::arg("drop") = true);
}

// The summary is made of a dataset built from the frame; the project's id
// names that dataset, so summaries of one project are recognisable.
void submit_data_summary(nb::handle self, nb::handle data) {
    nb::object builder = S.SimpleDatasetBuilder.get();
    // The id is turned into text before joining, as it need not be a string: id 7 names the
    // dataset "project-7".
    nb::object ds = builder.attr("dataset")(nb::arg("features") = data,
                                            nb::arg("name") = nb::str("project-") + nb::str(self.attr("id")));
    S.charting().attr("generate_summary_histograms")(ds);
}

nb::list get_all_projects() {
    nb::object s = session();
    nb::list out;
    // The rows are used only inside the callback; what leaves it is the list of projects built
    // from them, filled through the captured `out`.
    quor::store::read_ending(s, [&] {
        nb::object rows = s.attr("query")(S.ProjectRecord.get()).attr("all")();
        // Deleted rows are not projects any more.
        nb::object seen = ql::builtin("set")();
        for (nb::handle row : rows) {
            // The default of none makes a row without a `deleted` attribute count as live.
            if (ql::truth(nb::getattr(row, "deleted", nb::none()))) continue;
            nb::object p = S.Project().attr("from_record")(row);
            // Membership goes by name, through the project's hash and equality. Rows 1 "a", 2 "a"
            // and 3 "b" give two projects, with ids 1 and 3: the first row in the query's order
            // wins.
            if (ql::truth(seen.attr("__contains__")(p))) continue;
            seen.attr("add")(p);
            out.append(p);
        }
        return nb::object(out);
    });
    return out;
}

// The first stored project of that name; an invalid handle when there is none.
nb::object first_named(nb::handle name) {
    // Each call opens a new session and reads the table again, which `open_project` needs for its
    // second look. The match is exact, and deleted rows are already left out.
    for (nb::handle p : get_all_projects())
        if (p.attr("name").equal(name)) return nb::borrow(p);
    // Invalid, not a Python None: callers must test `is_valid()` before using the result.
    return nb::object();
}

// Opening a new name is a find-or-create: processes and threads that open it
// at the same moment queue on the creation lock of that name, and each looks
// the name up again once it holds the lock, so only the first makes the row
// (through the creation event, inside the lock) and the others get that one.
nb::object open_project(nb::handle name, bool create_if_missing) {
    // The common case, a name that exists, is answered here without taking the creation lock.
    nb::object found = first_named(name);
    if (found.is_valid()) return found;
    if (create_if_missing) {
        nb::object s = session();
        // The owner is made before the lock: making the user "demo" commits,
        // and a commit under the lock would end the transaction that holds it
        // before the project's row is written.
        S.User().attr("get_current_user")(s);
        nb::dict key;
        key["name"] = name;
        // The key joins the record class with the name, so openers of different names have
        // different keys.
        quor::store::commit_creating(s, {quor::store::row_key(S.ProjectRecord.get(), key)}, [&] {
            // The result of the first look may be out of date by now. Without this second one, two
            // openers that both found nothing would each create a row. `found` is captured by
            // reference and carries the result out.
            found = first_named(name);
            // Constructing without an id is what raises the creation event, so this must stay
            // inside the callback.
            if (!found.is_valid()) found = S.Project()(name);
        });
        return found;
    }
    nb::object error = ql::builtin("FileNotFoundError")(nb::str("No existing project '") + nb::str(name) + nb::str("'"));
    // `nb::python_error` takes over the pending Python error, so the exception has to be set
    // before the throw.
    PyErr_SetObject(PyExc_FileNotFoundError, error.ptr());
    throw nb::python_error();
}

}  // namespace

QL_MODULE("quor_lumbrel.core.projects", m) {
    nb::object none = nb::none();
    // Kept in a variable because the return hints of the two functions below refer to the class
    // object itself, which has to be built first.
    nb::object cls =
        ql::Class("Project", m)
            .doc("A named group of snapshots, with the KPIs of the pipelines run in it.\n\n"
                 "Open one with `quor_lumbrel.core.projects.open`; its snapshots are made and found through\n"
                 "`snapshots` (a SnapshotManager).\n\n"
                 "Parameters\n----------\nname : str\n    The project's name.\n"
                 "selection_criteria : optional\n    What selects the project's data.")
            .annotation("snapshots", nb::str("quor_lumbrel.core.snapshots.snapshots.SnapshotManager"))
            .method("__init__", &project_init, nb::arg("self"), nb::arg("name"), nb::arg("_id").none() = none,
                    nb::arg("_kpis").none() = none, nb::arg("selection_criteria").none() = none,
                    ql::hints({{"name", ql::builtin("str")}, {"_id", nb::str("int | None")},
                               {"_kpis", nb::str("dict[str, Any] | None")},
                               {"selection_criteria", nb::str("str | None")}}))
            .property("name", [](nb::handle self) { return self.attr("_name"); },
                      [](nb::handle self, nb::handle v) { set_and_announce(self, "_name", v); },
                      ql::docstring{"The project's name; setting it stores the new name."},
                      ql::hints({{"return", ql::builtin("str")}}))
            .property("selection_criteria", [](nb::handle self) { return self.attr("_selection_criteria"); },
                      [](nb::handle self, nb::handle v) { set_and_announce(self, "_selection_criteria", v); },
                      ql::docstring{"What selects the project's data; setting it stores the new criteria."},
                      ql::hints({{"return", nb::str("str | None")}}))
            .class_method("from_record", &from_record, nb::arg("cls"), nb::arg("record"),
                          ql::hints({{"record", nb::str("quor_lumbrel.core.db.models.project.Project")},
                                     {"return", nb::str("Project")}}),
                          "The project a stored project row describes, with its id, KPIs and selection criteria.")
            .class_method("from_json", &from_json, nb::arg("cls"), nb::arg("record"),
                          ql::hints({{"record", nb::str("Mapping[str, Any]")}, {"return", nb::str("Project")}}),
                          "The project of a mapping with the keys \"name\" and \"id\".")
            .method("__eq__", &project_eq, nb::arg("self"), nb::arg("o"))
            .method("__hash__", [](nb::handle self) { return nb::hash(self.attr("name")); }, nb::arg("self"))
            .method("__repr__", &project_repr, nb::arg("self"))
            .method("_repr_html_", &project_html, nb::arg("self"))
            .method("_get_project_record", &get_project_record, nb::arg("self"), nb::arg("session"))
            .method("get_initial_pipeline", [](nb::handle) { return nb::none(); }, nb::arg("self"),
                    "The project's initial pipeline: always None (no pipeline is kept).")
            .method("get_final_pipeline", [](nb::handle) { return nb::none(); }, nb::arg("self"),
                    "The project's final pipeline: always None (no pipeline is kept).")
            .method("update_kpis", &update_kpis, nb::arg("self"), nb::arg("types_pipeline_run").none() = none,
                    nb::arg("nr_pipelines_run").none() = none, nb::arg("nr_issues_found").none() = none,
                    nb::arg("nr_issues_tested").none() = none, nb::arg("data_pipeline_kpis").none() = none,
                    nb::arg("debias_pipeline_kpis").none() = none, nb::arg("pipeline_object").none() = none,
                    ql::hints({{"types_pipeline_run", nb::str("list[str] | None")},
                               {"nr_pipelines_run", nb::str("int | None")}, {"nr_issues_found", nb::str("int | None")},
                               {"nr_issues_tested", nb::str("int | None")},
                               {"data_pipeline_kpis", nb::str("dict[str, Any] | None")},
                               {"debias_pipeline_kpis", nb::str("dict[str, Any] | None")},
                               // the caller's own pipeline: any object with an `assign_final` method
                               {"pipeline_object", nb::str("Any")}}),
                    "Add the results of a pipeline run to the project's KPIs and announce the update.\n\n"
                    "Parameters\n----------\ntypes_pipeline_run : list of str, optional\n    Kinds of pipeline run "
                    "(kept once each).\nnr_pipelines_run, nr_issues_found, nr_issues_tested : int, optional\n"
                    "    Added to the counters.\ndata_pipeline_kpis : dict, optional\n    The KPIs of a data "
                    "pipeline run; appended, and its headline figures copied to the project's.\n"
                    "debias_pipeline_kpis : dict, optional\n    The KPIs of a debiasing run; appended, its headline "
                    "figures copied and `pipeline_object` marked final.\npipeline_object : optional\n    The "
                    "debiasing pipeline (its `assign_final` is called).\n")
            .method("get_kpis", &get_kpis, nb::arg("self"), ql::hints({{"return", ql::builtin("str")}}), "The project's KPIs as indented JSON text.")
            .method("get_kpis_dataframe", &get_kpis_dataframe, nb::arg("self"),
                    ql::hints({{"return", nb::str("pandas.DataFrame")}}),
                    "The KPIs of the project's data and debiasing pipeline runs, one row each, as a pandas "
                    "DataFrame.")
            .method("submit_data_summary", &submit_data_summary, nb::arg("self"), nb::arg("data"),
                    ql::hints({{"data", nb::str("pandas.DataFrame")}}),
                    "Make a dataset named after the project from the frame `data` and store its summary "
                    "histograms.")
            .build();
    m.attr("Project") = cls;
    ql::def(m, "get_all_projects", &get_all_projects,
            ql::hints({{"return", ql::subscript(ql::builtin("list"), cls)}}),
            "Every stored project (deleted ones aside), each once.");
    ql::def(m, "open", &open_project, nb::arg("name"), nb::arg("create_if_missing") = true,
            ql::hints({{"name", ql::builtin("str")}, {"create_if_missing", ql::builtin("bool")}, {"return", cls}}),
            "Open the project of that name.\n\n"
            "Parameters\n----------\nname : str\n    The project's name.\n"
            "create_if_missing : bool, default=True\n    Make a new project when none has that name.\n\n"
            "Returns\n-------\nProject\n    The stored project of that name, or a new one.\n\n"
            "Raises\n------\nFileNotFoundError\n    No project has that name and `create_if_missing` is false.");
    // A star import brings in these two names and not `Project`. In the importing module, `open`
    // then hides Python's builtin of that name.
    nb::list all;
    all.append("open");
    all.append("get_all_projects");
    m.attr("__all__") = all;
}
