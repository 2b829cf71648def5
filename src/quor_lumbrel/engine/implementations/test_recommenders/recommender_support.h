// Shared pieces of the test recommenders: the catalogue lookup, template
// copies and the way a state is written into a test configuration.
//
// Every recommender hands back deep copies of catalogue templates; the
// templates themselves are shared by the whole repository and never written.
#pragma once
#include <algorithm>
#include <vector>

#include "ql/checked.h"
#include "ql/classes.h"
#include "ql/convert.h"
#include "ql/state.h"

namespace quor::recommenders {
namespace nb = nanobind;

// What these helpers call outside themselves, kept by the recommenders' package
// (its __init__.cpp owns the instance).
struct SharedRefs {
    ql::Ref entities_scanner{"entities_scanner", "quor_lumbrel.engine.entities.scanner"};
    ql::Ref test_config{"test_config", "quor_lumbrel.engine.entities.test_config"};
    ql::Ref deepcopy{"deepcopy", "copy", "deepcopy"};
};
extern ql::ModuleState<SharedRefs> shared;

// The types of `recommend`: a state, the state compared with, the configurations.
inline ql::hints recommend_hints() {
    return ql::hints({{"state", nb::str("quor_lumbrel.engine.entities.scanner.base_state_objects.State[Any]")},
                      {"target_state", nb::str("quor_lumbrel.engine.entities.scanner.base_state_objects.State[Any] | "
                                               "list[quor_lumbrel.engine.entities.scanner.base_state_objects.State[Any]] | None")},
                      {"return", nb::str("list[quor_lumbrel.engine.entities.test_config.entity_test.EntityTest]")}});
}
inline nb::handle entities_scanner() { return shared.entities_scanner(); }
inline nb::handle test_config() { return shared.test_config(); }

// The member of Category named `member` (UNIVARIATE, GENERAL, ...).
inline nb::object category(const char *member) { return test_config().attr("Category").attr(member); }

// The catalogue's templates of one category, in catalogue order. The list is
// the catalogue's own: callers only read it.
inline nb::object templates(nb::handle recommender, const char *member) {
    nb::object lookup = recommender.attr("test_pool_config").attr("lookup_dict");
    return lookup[category(member)];
}

// Conversions, as list(x), str(x) and bool(x) do them.
using ql::to_list;
using ql::to_str;

inline nb::object deepcopy(nb::handle obj) { return shared.deepcopy()(obj); }

inline bool is_instance(nb::handle obj, nb::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// `key in container`, through the container's own __contains__.
using ql::contains;

inline size_t size(nb::handle obj) {
    Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0) throw nb::python_error();
    return (size_t)n;
}

inline long long as_int(nb::handle obj) { return ql::as_integer<long long>(nb::int_(obj)); }

// What a configuration records of a bound state: its variable names, line and id.
inline nb::dict state_record(nb::handle state) {
    nb::dict rec;
    rec["names"] = to_list(state.attr("names"));
    rec["line_no"] = state.attr("line_no");
    rec["state_id"] = to_str(state.attr("state_id"));
    return rec;
}

// Binds a pair (state under test, state it is compared with) to a copy whose
// metadata is replaced whole. A copy without a "dataset" parameter stays unbound.
inline bool bind_pair(nb::handle config, nb::handle state, nb::handle comparison) {
    nb::object params = config.attr("parameters");
    if (!contains(params, "dataset")) return false;
    params["dataset"] = state.attr("object_id");
    params["comparison_dataset"] = comparison.attr("object_id");
    nb::dict bound;
    nb::dict metadata;
    metadata["parameters"] = bound;
    config.attr("metadata") = metadata;
    bound["dataset"] = state_record(state);
    bound["comparison_dataset"] = state_record(comparison);
    return true;
}

// Whether the state wraps a Spark frame whose session has been stopped (a
// script that ends with stop(), as Spark's own examples do). Such a frame
// can no longer be read: the library fails deep in its call-site
// bookkeeping. No frame of Spark exists while its module is not loaded.
inline bool of_stopped_session(nb::handle state) {
    nb::object spark = nb::steal(PyImport_GetModule(nb::str("pyspark.sql").ptr()));
    if (!spark.is_valid()) {
        if (PyErr_Occurred()) throw nb::python_error();
        return false;
    }
    nb::object states = ql::imp("quor_lumbrel.engine.entities.scanner.datastate_objects");
    nb::object spark_state = nb::getattr(states, "SparkDataFrameState", nb::none());
    if (spark_state.is_none() || !is_instance(state, spark_state)) return false;
    nb::object session = nb::getattr(nb::getattr(state, "value", nb::none()), "sparkSession", nb::none());
    if (session.is_none()) return false;
    // a session of a remote server says so itself; a local one has lost its
    // context's link to the JVM
    nb::object stopped = nb::getattr(session, "is_stopped", nb::none());
    if (PyBool_Check(stopped.ptr())) return stopped.ptr() == Py_True;
    nb::object context = nb::getattr(session, "_sc", nb::none());
    return !context.is_none() && nb::hasattr(context, "_jsc") && context.attr("_jsc").is_none();
}

// The unreadable states already logged during the repository's current
// recommendation for one state: each is named once, however many of the
// recommenders (or of their walks up the lineage) meet it.
inline thread_local std::vector<PyObject *> *noted_unreadable = nullptr;

class UnreadableNotes {
public:
    UnreadableNotes() {
        if (!noted_unreadable) noted_unreadable = &own_;
    }
    ~UnreadableNotes() {
        if (noted_unreadable == &own_) noted_unreadable = nullptr;
    }
    UnreadableNotes(const UnreadableNotes &) = delete;
    UnreadableNotes &operator=(const UnreadableNotes &) = delete;

private:
    std::vector<PyObject *> own_;
};

// Whether a recommender can read the state at all. One it cannot (a frame of
// a stopped Spark session) is a state no recommender accepts, as a parent it
// is a state without columns to share; `logger` names it once.
inline bool readable(nb::handle state, nb::handle logger) {
    if (!of_stopped_session(state)) return true;
    UnreadableNotes scope;
    std::vector<PyObject *> &noted = *noted_unreadable;
    if (std::find(noted.begin(), noted.end(), state.ptr()) == noted.end()) {
        noted.push_back(state.ptr());
        logger.attr("info")("The state of %s (line %s) is left out of the tests: its Spark session is stopped",
                            ql::builtin("sorted")(state.attr("names")), state.attr("line_no"));
    }
    return false;
}

// Tests equal by the configuration's own hash and equality appear once; the
// first of them keeps its place, so the order of the catalogue is kept.
inline nb::list unique_in_order(nb::handle tests) {
    return to_list(ql::builtin("dict").attr("fromkeys")(tests));
}

}  // namespace quor::recommenders
