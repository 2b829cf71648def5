// quor_lumbrel.core.pipelines.pipeline: a pipeline of steps and child pipelines
// over one shared store, its run states and its result lists.
//
// Every pipeline gets its own id from a process-wide counter starting at 1 (0
// would read as "no parent" when a run hands its id to a child), so the weak
// id map tells pipelines apart and a pipeline never resolves as its own
// parent. Restored pipelines keep their pickled id and move the counter past
// it, so no pipeline made later shares it.
#include "ql/checked.h"
#include "ql/classes.h"
#include "ql/convert.h"
#include "ql/module.h"
#include "ql/state.h"
#include "quor_lumbrel/core/pipelines/pipeline_hints.h"

#include <vector>

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    // The name in the first string is followed by the module to import and, where given, the
    // attribute to take from it.
    ql::Ref DataFrame{"DataFrame", "pandas", "DataFrame"};
    ql::Ref datetime{"datetime", "datetime"};
    ql::Ref issues{"issues", "quor_lumbrel.core.issues"};
    ql::Ref logging{"logging", "logging"};
    ql::Ref np_random{"np_random", "numpy.random"};
    ql::Ref Store{"Store", "quor_lumbrel.core.store", "Store"};
    ql::Ref WeakValueDictionary{"WeakValueDictionary", "weakref", "WeakValueDictionary"};
    // This name and the three after it give no module: they are attributes that the module body at
    // the end of this file sets, so code using them has to run after that.
    ql::Ref PipelineState{"PipelineState"};
    ql::Ref Pipeline{"Pipeline"};
    ql::Ref logger{"logger"};
    ql::Ref pipelines_by_id{"_pipelines_by_id"};
};
ql::ModuleState<State> S("quor_lumbrel.core.pipelines.pipeline");
}  // namespace

namespace {
namespace nb = nanobind;
using ql::Param;

// Names the logger made in the module body, whose `getChild` gives each pipeline its own, and the
// module of the weak reference callback `forget`.
constexpr const char *kMod = "quor_lumbrel.core.pipelines.pipeline";


// Pipeline ids count up per process; a restored pipeline moves the counter past its own id.
long long g_next_id = 1;

// Members are fetched by name at each use. `run` compares states by identity, which works because
// an enum has one object per member.
nb::object state_member(const char *name) { return S.PipelineState().attr(name); }

// Looks in the instance's own `__dict__` and nowhere else, so an attribute or property of the
// class does not count as present and no attribute hook runs. `pipeline_init` uses it to spot what
// a subclass set before calling the base constructor.
bool has_attr(nb::handle obj, const char *name) {
    // The call returns a new reference, hence `steal`; the item looked up below is borrowed and
    // merely compared with null.
    nb::object d = nb::steal(PyObject_GenericGetDict(obj.ptr(), nullptr));
    if (!d.is_valid()) throw nb::python_error();
    return PyDict_GetItemString(d.ptr(), name) != nullptr;
}

// With the `TYPE` "base" and the number 42 this gives "BasePipeline0042". Names may repeat between
// pipelines; the id is what tells them apart.
nb::object default_pipeline_name(nb::handle self) {
    nb::object type = self.attr("TYPE");
    // `title` has to come before the dashes go, because it capitalises after each dash:
    // "data-check" becomes "Data-Check" and then "DataCheck", whereas the other order would give
    // "Datacheck".
    nb::object stem = type.attr("title")().attr("replace")("-", "");
    // The upper bound is exclusive, so the number is 1 to 999 and `{:04}` pads it with zeros. The
    // draw comes from numpy's global generator: it advances that generator and repeats under a
    // fixed seed.
    nb::object n = S.np_random().attr("randint")(1, 1000);
    return nb::str("{}Pipeline{:04}").format(stem, n);
}

// Sets every attribute the other methods read, so a subclass must call it before using them.
// Keyword arguments it does not know are accepted and dropped. Defaults stand twice in the module
// body, once for the call and once for the shown signature, and must be changed together.
void pipeline_init(nb::handle self, nb::object name, nb::object steps, nb::object store, nb::object inherit_store,
                   nb::object parent_pipeline, nb::object record_to_db, nb::object issue_storage_limit,
                   nb::kwargs) {
    // An empty name counts as none given. The default is asked for through `self`, so a subclass
    // can override how it is made.
    self.attr("name") = ql::truth(name) ? name : self.attr("default_pipeline_name")();
    self.attr("steps") = steps;
    // The order of precedence is the given store, a new one over `inherit_store`, one that a
    // subclass already put on the instance, and last a new one without a parent.
    if (ql::truth(store)) self.attr("store") = store;
    else if (ql::truth(inherit_store)) self.attr("store") = S.Store()(nb::arg("parent_store") = inherit_store);
    else if (!has_attr(self, "store")) self.attr("store") = S.Store()();
    // The store learns of the pipeline while `state`, `id` and `log` are not yet set by this
    // constructor, so `set_pipeline` must not count on them.
    self.attr("store").attr("set_pipeline")(self);
    self.attr("state") = state_member("IDLE");
    self.attr("deleted") = false;
    self.attr("child_pipelines") = nb::list();
    // The number is taken before the increment: the first pipeline gets 1, the next 2.
    self.attr("id") = nb::int_(g_next_id++);
    // Needs the name set above. A later change of `name` does not rename this logger.
    self.attr("log") = S.logger().attr("getChild")(self.attr("name"));
    // The id is kept and not the parent itself, so a child does not keep its parent alive and the
    // two form no reference cycle through this attribute.
    self.attr("parent_id") = ql::truth(parent_pipeline) ? parent_pipeline.attr("id") : nb::none();
    self.attr("start_date") = nb::none();
    self.attr("record_to_db") = record_to_db;
    // Each name gets a list of its own here; sharing one would mix the results of different kinds.
    for (const char *l : {"issues", "dataissues", "aggregate_issues", "segments"}) self.attr(l) = nb::list();
    self.attr("issue_storage_limit") = issue_storage_limit;
    // A model the subclass put on the instance beforehand survives. One defined on the class does
    // not count, and the None set here hides it.
    if (!has_attr(self, "model")) self.attr("model") = nb::none();
    // Has to follow the assignment of the id, which is the key. The map holds the pipeline weakly,
    // so the entry goes when the pipeline does.
    S.pipelines_by_id()[self.attr("id")] = self;
}

// The lookup happens anew at each read. It gives None when `parent_id` is None, since no pipeline
// is filed under None, and also once the parent has been released.
nb::object parent(nb::handle self) {
    nb::object found = S.pipelines_by_id().attr("get")(self.attr("parent_id"));
    // a pipeline is never its own parent, whatever ids a caller assigned
    return found.is(self) ? nb::none() : found;
}


// The default is a new dict on each call, so callers that find nothing under the key do not share
// one.
nb::object store_map(nb::handle self, const char *key) { return self.attr("store").attr("get")(key, nb::dict()); }

// Asks upwards through the parents until a pipeline with a model answers or no live parent is
// left. A model without `NAME` ends the search with "Unknown"; the parent is not asked then. The
// chain of parents must not loop, or the recursion would not end.
nb::object get_algorithm_class_name(nb::handle self) {
    nb::object model = self.attr("model");
    if (!model.is_none()) {
        PyObject *v = PyObject_GetAttrString(model.ptr(), "NAME");
        if (v) return nb::steal(v);
        // Just a missing attribute means "Unknown"; an error of another kind raised while reading
        // `NAME` goes on to the caller.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        return nb::str("Unknown");
    }
    nb::object p = self.attr("parent");
    if (ql::truth(p)) return p.attr("get_algorithm_class_name")();
    return nb::none();
}

// Issues over the limit are dropped without a message or an error. With a limit of 2 the lengths 0
// and 1 let an issue in, and the third issue is left out; a limit of 0 keeps none.
void add_issue(nb::handle self, nb::handle aissue) {
    nb::object issues = self.attr("issues");
    nb::object limit = self.attr("issue_storage_limit");
    nb::int_ length(PyObject_Length(issues.ptr()));
    // Compared as Python objects, so a limit such as a float infinity works as well. The result is
    // 1, 0, or -1 with a Python error set.
    int below = PyObject_RichCompareBool(length.ptr(), limit.ptr(), Py_LT);
    if (below < 0) throw nb::python_error();
    if (below && PyList_Append(issues.ptr(), aissue.ptr()) < 0) throw nb::python_error();
}

// A segment is stored once per rule: a later segment of a stored rule only
// adds its tags to the first one. A search of many trees records tens of
// thousands, and comparing each with every stored rule took longer than
// the search's counts. The places of the stored rules of the last pipeline
// recorded to: used while its list holds exactly the segments indexed (the
// same objects in the same places), made anew otherwise, and dropped with
// the pipeline. A stored segment's rule is read when it is indexed; one
// changed later in place is seen only where the index is made anew.
struct SegmentIndex {
    // Weak, so that the index does not keep a pipeline alive that nobody else uses.
    nb::object owner;               // a weak reference to the pipeline
    // A strong reference: while it is held, no other list can get the same address, which is what
    // makes the identity test in `indexed` sound.
    nb::object list;                // its list of segments
    // Strong references too, for the same reason: an equal pointer means the same segment and not
    // a new one at a reused address.
    std::vector<nb::object> items;  // the segments indexed, by place
    nb::dict first;                 // rule -> place of the first segment of it
    bool texts = true;              // every stored rule is a str, compared as the dict compares it
};

// There is one index for the process. Recording by turns to two pipelines therefore rebuilds it at
// each change of pipeline, which costs time but does not alter the result.
SegmentIndex &segment_index() {
    static SegmentIndex *kept = new SegmentIndex();  // outlives the interpreter's teardown
    return *kept;
}

// Whether the index serves `segments` of `self` as they are now (made anew if not).
bool indexed(nb::handle self, nb::handle segments) {
    // The caller has checked that `segments` is an exact list; the unchecked list macros below
    // depend on that.
    SegmentIndex &ix = segment_index();
    PyObject *owner = nullptr;
    // A dead pipeline leaves `owner` null, as an empty index does, and null never equals `self`.
    // On success the reference is a new one and has to be given back.
    if (ix.owner.is_valid() && PyWeakref_GetRef(ix.owner.ptr(), &owner) < 0) throw nb::python_error();
    // The cheap tests come first. Equal sizes are also what keeps the comparison of places below
    // inside the list.
    const bool same = owner == self.ptr() && ix.list.is(segments) &&
                      size_t(PyList_GET_SIZE(segments.ptr())) == ix.items.size();
    Py_XDECREF(owner);
    if (same) {
        // Compares bare pointers and runs no Python code, so that this pass over the list costs
        // little even with many segments.
        PyObject **now = ((PyListObject *)segments.ptr())->ob_item;
        size_t k = 0;
        while (k < ix.items.size() && now[k] == ix.items[k].ptr()) ++k;
        if (k == ix.items.size()) return true;
    }
    // kept for the process (never released at the interpreter's teardown)
    static PyObject *forget = ql::function(
                                  "forget", "add_segment.forget", kMod,
                                  [](nb::handle ref) {
                                      SegmentIndex &kept = segment_index();
                                      // Clears the index only if it still belongs to the pipeline
                                      // that has just gone, so an old reference cannot wipe the
                                      // index of a newer one.
                                      if (kept.owner.is(ref)) kept = SegmentIndex();
                                  },
                                  nb::arg("ref"))
                                  .release()
                                  .ptr();
    // The old index goes first, so that each early return or error from here on leaves an empty
    // index, which the next call builds again.
    ix = SegmentIndex();
    PyObject *ref = PyWeakref_NewRef(self.ptr(), forget);
    // An object that cannot be weakly referenced gets no index. The error is cleared and
    // `add_segment` compares one by one instead.
    if (!ref) {
        PyErr_Clear();
        return false;
    }
    // Built aside and moved into place at the end, because reading `business_rule` may run Python
    // code that itself reaches the shared index.
    SegmentIndex made;
    made.owner = nb::steal(ref);
    made.list = nb::borrow(segments);
    const Py_ssize_t n = PyList_GET_SIZE(segments.ptr());
    for (Py_ssize_t k = 0; k < n; ++k)
        made.items.push_back(nb::borrow(PyList_GET_ITEM(segments.ptr(), k)));  // ql: checked (k below the size)
    // Stops at the first rule that is not an exact `str`. The first place of a rule wins, as in a
    // search from the front: the rules a, b, a give a: 0 and b: 1.
    for (size_t k = 0; k < made.items.size() && made.texts; ++k) {
        nb::object rule = made.items[k].attr("business_rule");
        made.texts = PyUnicode_CheckExact(rule.ptr());
        if (made.texts && !made.first.contains(rule)) made.first[rule] = nb::int_(k);
    }
    // reading the rules ran no code that changed the list, or the index is not kept
    if (PyList_GET_SIZE(segments.ptr()) != n) return false;
    ix = std::move(made);
    return ix.texts;
}

// Looks the rule up in the index where that is possible and otherwise walks the list. When the
// rule is already stored, the new segment object is not kept, and the caller gets the name of the
// stored one.
nb::object add_segment(nb::handle self, nb::handle segment) {
    nb::object segments = self.attr("segments");
    nb::object rule = segment.attr("business_rule");
    // Exact types are asked for because a subclass of `str` may define its own equality or hash,
    // and a subclass of `list` its own iteration, which the index would pass over.
    if (PyList_CheckExact(segments.ptr()) && PyUnicode_CheckExact(rule.ptr()) && indexed(self, segments)) {
        SegmentIndex &ix = segment_index();
        // The result is borrowed from the dict. Null means either an absent rule or an error,
        // hence the separate check.
        PyObject *at = PyDict_GetItemWithError(ix.first.ptr(), rule.ptr());
        if (!at && PyErr_Occurred()) throw nb::python_error();
        if (!at) {
            // The list comes first, then the index. Should an index step fail, the sizes differ
            // and the next call builds the index anew.
            if (PyList_Append(segments.ptr(), segment.ptr()) < 0) throw nb::python_error();
            // The count before the append is the place of the new segment: with three stored it
            // gets place 3, and the size becomes 4.
            ix.first[rule] = nb::int_(ix.items.size());
            ix.items.push_back(nb::borrow(segment));
            return segment.attr("name");
        }
        // Takes a reference of its own, since the attribute reads that follow may run code that
        // resets the index.
        nb::object stored = ix.items[size_t(PyLong_AsSsize_t(at))];
        // Read again, as the rule may have been changed in place since it was indexed; the place
        // in the index is merely a hint until this comparison agrees.
        nb::object stored_rule = stored.attr("business_rule");
        const int eq = PyObject_RichCompareBool(stored_rule.ptr(), rule.ptr(), Py_EQ);
        if (eq < 0) throw nb::python_error();
        if (eq) {
            stored.attr("tags").attr("update")(segment.attr("tags"));
            return stored.attr("name");
        }
        segment_index() = SegmentIndex();  // a stored rule changed: compared one by one below
    }
    // Reached without a usable index or after a stale entry. It takes the first stored segment
    // with an equal rule, in list order.
    for (nb::handle stored : segments) {
        int eq = PyObject_RichCompareBool(stored.attr("business_rule").ptr(), rule.ptr(), Py_EQ);
        if (eq < 0) throw nb::python_error();
        if (eq) {
            stored.attr("tags").attr("update")(segment.attr("tags"));
            return stored.attr("name");
        }
    }
    PyList_Append(segments.ptr(), segment.ptr());
    return segment.attr("name");
}

// Runs the steps in list order and lets the first error end the run. Steps share results through
// the store and add issues through the pipeline handed to them.
void run(nb::handle self) {
    // Called before anything is changed, so a pipeline without steps raises with the state, start
    // date and lists of an earlier run intact.
    self.attr("init_steps")();
    nb::object log = self.attr("log");
    log.attr("info")("Starting pipeline");
    nb::object dt = S.datetime.get();
    self.attr("start_date") = dt.attr("datetime").attr("now")(dt.attr("timezone").attr("utc"));
    // Kept in a variable so that the end of the run can tell whether the state is still the one
    // set here.
    nb::object running = state_member("RUNNING");
    self.attr("state") = running;
    // Emptied in place, not replaced: a list that a caller got earlier from `get_issues_output` or
    // a similar getter is emptied with it. Copy it to keep it over another run.
    for (const char *l : {"issues", "dataissues", "segments", "aggregate_issues"}) self.attr(l).attr("clear")();
    try {
        for (nb::handle step : self.attr("steps")) {
            if (nb::isinstance(step, S.Pipeline())) {
                nb::object child_name = step.attr("name");
                log.attr("info")(nb::str("Start Phase ") + nb::str(child_name));
                // A parent given beforehand is kept. Otherwise the child gets this pipeline's id,
                // or this one's own `parent_id` if the id is falsy: with id 5 and parent 2 the
                // child gets 5, with id 0 it gets 2.
                if (!ql::truth(step.attr("parent_id"))) {
                    nb::object id = self.attr("id");
                    step.attr("parent_id") = ql::truth(id) ? id : self.attr("parent_id");
                }
                // Must precede the child's run, so that its steps read and write the shared store.
                // The child keeps this store afterwards; the one it had is replaced.
                step.attr("store") = self.attr("store");
                step.attr("run")();
                log.attr("info")(nb::str("Completed Phase ") + nb::str(step.attr("name")));
            } else {
                step.attr("execute")(log, self);
            }
        }
        self.attr("state") = state_member("COMPLETE");
    } catch (...) {
        // A state that a step assigned itself is left alone. The error is then thrown on, so
        // "Completed pipeline" is not logged.
        if (self.attr("state").is(running)) self.attr("state") = state_member("FAILED");
        throw;
    }
    if (self.attr("state").is(running)) self.attr("state") = state_member("FAILED");
    log.attr("info")("Completed pipeline");
}

// Sets marks only: the lists, the store and the entry in the id map stay. It follows
// `child_pipelines`, to which `run` does not add the pipelines found among the steps.
void del(nb::handle self) {
    self.attr("deleted") = true;
    nb::object children = self.attr("child_pipelines");
    nb::list names;
    for (nb::handle c : children) {
        c.attr("delete")();
        names.append(nb::str(c.attr("name")));
    }
    if (nb::len(names))
        self.attr("log").attr("warning")(nb::str("Also deleted child pipelines: ") + nb::str(", ").attr("join")(names));
}

// Clears one mark, unlike `del`, which sets them all the way down. With pipeline 1 and its child 2
// both deleted, undeleting 1 leaves 2 marked, and undeleting 2 leaves 1 marked.
nb::object undelete_impl(nb::handle self, nb::handle data_pipeline_id) {
    int eq = PyObject_RichCompareBool(data_pipeline_id.ptr(), self.attr("id").ptr(), Py_EQ);
    if (eq < 0) throw nb::python_error();
    if (eq) {
        self.attr("deleted") = false;
        return nb::borrow(self);
    }
    for (nb::handle c : self.attr("child_pipelines")) {
        nb::object found = c.attr("undelete")(data_pipeline_id);
        if (ql::truth(found)) return found;
    }
    return nb::none();
}

// Works on a copy, so that removing the logger does not take it from the live pipeline.
// `pipeline_setstate` makes the logger again from the name.
nb::dict pipeline_getstate(nb::handle self) {
    nb::dict state = ql::checked<nb::dict>(self.attr("__dict__").attr("copy")(), "copy()");
    if (state.contains("log")) PyDict_DelItemString(state.ptr(), "log");
    return state;
}

// The constructor does not run on restoring, so whatever it sets has to come from the pickled
// dict. The logger is added to the dict passed in before that is merged.
void pipeline_setstate(nb::handle self, nb::dict state) {
    if (state.contains("name")) state["log"] = S.logger().attr("getChild")(state["name"]);
    if (state.contains("id")) {
        nb::object id = state["id"];
        if (PyLong_Check(id.ptr())) {
            // With the counter at 3, a restored id 7 moves it to 8, while an id 2 leaves it. An id
            // too large for `long long` sets an error, which is cleared, and the counter stays; a
            // real -1 sets none and is simply below the counter.
            long long v = PyLong_AsLongLong(id.ptr());
            if (v == -1 && PyErr_Occurred()) PyErr_Clear();
            else if (v >= g_next_id) g_next_id = v + 1;
        }
    }
    self.attr("__dict__").attr("update")(state);
}

nb::str repr(nb::handle self) {
    return nb::str("<{} ({})>").format(self.attr("name"), self.attr("id"));
}

}  // namespace

QL_MODULE("quor_lumbrel.core.pipelines.pipeline", m) {
    nb::object logging = S.logging.get();
    m.attr("logger") = logging.attr("getLogger")(kMod);
    // Weak values let a pipeline be released although it is registered; `parent` then finds
    // nothing under its id.
    m.attr("_pipelines_by_id") = S.WeakValueDictionary()();
    // Read once, when the module loads: a later change of the constant does not alter the
    // constructor's default.
    nb::object limit = S.issues().attr("DEFAULT_ISSUE_LIMIT");
    m.attr("PipelineState") = ql::make_enum("PipelineState", m,
                            {{"IDLE", nb::int_(0)}, {"RUNNING", nb::int_(1)}, {"FAILED", nb::int_(2)},
                             {"COMPLETE", nb::int_(3)}});
    m.attr("PipelineState").attr("__doc__") =
        "The run state of a pipeline: IDLE until it runs, RUNNING during a run, then COMPLETE, or FAILED when a "
        "step raised.";

    // Resolved while the module loads and captured by `get_issues` below.
    nb::object pd_frame = S.DataFrame.get();
    ql::Class cls("Pipeline", m);
    cls.doc("A pipeline: steps and child pipelines run in order over one shared store.\n\n"
            "`run` executes each step with the pipeline's logger and the pipeline itself, and runs each child "
            "pipeline on this pipeline's store; the issues, data issues, aggregate issues and segments they add "
            "stay in the pipeline's lists. Subclasses set `TYPE` and make their default steps in `init_steps`.\n\n"
            "Parameters\n----------\n"
            "name : str, default None\n"
            "    name of the pipeline; None gives the `TYPE` in title case, \"Pipeline\" and a random number.\n"
            "steps : list, default None\n"
            "    the steps (`Step` instances) and child pipelines to run, in order.\n"
            "store : Store, default None\n"
            "    the store the steps share.\n"
            "inherit_store : Store, default None\n"
            "    without `store`, the parent store of the pipeline's new store (entries it lacks are read there); "
            "without either a new empty store is made.\n"
            "parent_pipeline : Pipeline, default None\n"
            "    the pipeline this one belongs to; its id is kept as `parent_id`.\n"
            "record_to_db : bool, default True\n"
            "    whether the pipeline's results are to be recorded (kept as `record_to_db`).\n"
            "issue_storage_limit : int, default DEFAULT_ISSUE_LIMIT\n"
            "    the most issues `add_issue` keeps.");
    cls.attr("TYPE", nb::str("base"));
    // declared by hand so that the signature shows **kwargs as such
    cls.function_member("__init__",
                        nb::cpp_function(&pipeline_init, nb::arg("self"), nb::arg("name").none() = nb::none(),
                                         nb::arg("steps").none() = nb::none(), nb::arg("store").none() = nb::none(),
                                         nb::arg("inherit_store").none() = nb::none(),
                                         nb::arg("parent_pipeline").none() = nb::none(),
                                         nb::arg("record_to_db").none() = true,
                                         nb::arg("issue_storage_limit").none() = limit, nb::arg("kwargs")),
                        0,
                        {Param{"self"}, Param{"name", ql::Kind::PositionalOrKeyword, nb::none()}, Param{"steps", ql::Kind::PositionalOrKeyword, nb::none()},
                         Param{"store", ql::Kind::PositionalOrKeyword, nb::none()}, Param{"inherit_store", ql::Kind::PositionalOrKeyword, nb::none()},
                         Param{"parent_pipeline", ql::Kind::PositionalOrKeyword, nb::none()}, Param{"record_to_db", ql::Kind::PositionalOrKeyword, nb::bool_(true)},
                         Param{"issue_storage_limit", ql::Kind::PositionalOrKeyword, limit}, Param{"kwargs", ql::Kind::VarKeyword}});
    cls.method("default_pipeline_name", &default_pipeline_name, nb::arg("self"),
               "A name for a pipeline given none: its `TYPE` in title case without dashes, \"Pipeline\" and a random "
               "number of four digits.");
    cls.property("parent", &parent,
                 ql::docstring{"The pipeline whose id is this one's `parent_id`, while it exists; else None."});
    // An empty list counts as no steps, just like None. A subclass that makes its steps here must
    // leave `steps` non-empty unless it overrides the check, which lives in this base version.
    cls.method("init_steps", [](nb::handle self) {
        if (!ql::truth(self.attr("steps"))) {
            PyErr_SetString(PyExc_NotImplementedError, "Pipeline must define steps");
            throw nb::python_error();
        }
    }, nb::arg("self"),
               "Makes the pipeline's default steps when it was given none; `run` calls it first. The base pipeline "
               "makes none: without steps it raises NotImplementedError.");
    cls.method("delete", [](nb::handle self) { del(self); }, nb::arg("self"),
               "Marks the pipeline and its child pipelines as deleted, logging the names of the children.");
    cls.method("undelete", &undelete_impl, nb::arg("self"), nb::arg("data_pipeline_id"),
               "Clears the deleted mark of the pipeline with the id `data_pipeline_id`: this one or one of its child "
               "pipelines, searched in depth.\n\n"
               "Returns\n-------\n"
               "Pipeline or None\n    the pipeline found, None when no pipeline has that id.");
    cls.method("get_metrics_for_pipeline", [](nb::handle self) { return store_map(self, "computed_metrics"); }, nb::arg("self"),
               "The metrics the steps computed, by pipeline name (`computed_metrics` of the store; empty when none).");
    cls.method("get_diff_metrics", [](nb::handle self) { return store_map(self, "diff_metrics"); }, nb::arg("self"),
               "The differences of each metric between the privileged and unprivileged groups, by pipeline name "
               "(`diff_metrics` of the store; empty when none).");
    cls.method("get_protected_metrics", [](nb::handle self) { return store_map(self, "protected_metrics"); }, nb::arg("self"),
               "The value of each metric per protected group, by pipeline name (`protected_metrics` of the store; "
               "empty when none).");
    cls.method("get_algorithm_class_name", &get_algorithm_class_name, nb::arg("self"),
               "The `NAME` of the pipeline's model (\"Unknown\" when the model has none); without a model the one of "
               "the parent pipeline, None without either.");
    // Unrelated to the list that `add_issue` fills: that one is returned by `get_issues_output`.
    // Each call makes a new frame.
    cls.method("get_issues", [pd_frame](nb::handle) { return pd_frame(); }, nb::arg("self"),
               "The issues found, as a DataFrame; the base pipeline finds none and gives an empty one.");
    // Hands out the list itself and not a copy, as do the three getters after it, so a caller's
    // changes reach the pipeline.
    cls.method("get_issues_output", [](nb::handle self) { return self.attr("issues"); }, nb::arg("self"),
               "The issues the last run added (a list).");
    cls.method("get_dataissues_output", [](nb::handle self) { return self.attr("dataissues"); }, nb::arg("self"),
               "The data issues the last run added (a list).");
    cls.method("get_segments", [](nb::handle self) { return self.attr("segments"); }, nb::arg("self"),
               "The segments the last run added (a list).");
    cls.method("get_aggregate_issues", [](nb::handle self) { return self.attr("aggregate_issues"); }, nb::arg("self"),
               "The aggregate issues the last run added (a list).");
    cls.method("add_issue", &add_issue, nb::arg("self"), nb::arg("aissue"),
               "Keeps an issue, unless the pipeline already keeps `issue_storage_limit` of them.");
    // No limit applies here or to aggregate issues; `issue_storage_limit` counts for `add_issue`
    // alone.
    cls.method("add_dataissue", [](nb::handle self, nb::handle i) { self.attr("dataissues").attr("append")(i); },
               nb::arg("self"), nb::arg("aissue"), "Keeps a data issue.");
    cls.method("add_aggregate_issue",
               [](nb::handle self, nb::handle i) { self.attr("aggregate_issues").attr("append")(i); },
               nb::arg("self"), nb::arg("aIssueAggregate"), "Keeps an aggregate issue.");
    cls.method("add_segment", &add_segment, nb::arg("self"), nb::arg("segment"),
               "Keeps a segment; one with the business rule of a segment already kept adds its tags to that one "
               "instead.\n\n"
               "Returns\n-------\n"
               "str\n    the name of the segment kept.");
    cls.method("run", &run, nb::arg("self"),
               "Runs the pipeline: makes its default steps (`init_steps`), then executes each step and runs each "
               "child pipeline on this pipeline's store, in order.\n\n"
               "The lists of issues and segments are emptied first. `state` is RUNNING during the run, then "
               "COMPLETE; a step that raises leaves it FAILED and the error propagates.");
    cls.method("__repr__", &repr, nb::arg("self"));
    cls.method("add_tag", [](nb::handle self, nb::handle tag) {
        nb::object store = self.attr("store");
        // Comes first so that `tags` is there when the next line reads it. Once a parent has run
        // this pipeline, the store is the parent's, and the tag goes there.
        store.attr("set_default")("tags", nb::list());
        store.attr("tags").attr("append")(tag);
    }, nb::arg("self"), nb::arg("tag"), "Adds a tag to the `tags` list of the store.");
    cls.method("__getstate__", &pipeline_getstate, nb::arg("self"));
    cls.method("__setstate__", &pipeline_setstate, nb::arg("self"), nb::arg("state"));
    // Sets the name through which `run` recognises child pipelines.
    m.attr("Pipeline") = cls.build();
    quor::pipelines::fill_pipeline_hints(m);
}
