// TargetLeakageStep and DemographicLeakageStep (classes of
// quor_lumbrel.core.pipelines.steps, registered by steps.cpp): one fixed
// relation metric, element [0][1] of its result, per segment and feature.
#include "leakage_common.h"
#include "steps_segments.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    // Looked up through the reference rather than at load time, so `IssueAggregate` is needed only
    // once a leakage step executes.
    ql::Ref IssueAggregate{"IssueAggregate", "quor_lumbrel.core.issues", "IssueAggregate"};
    ql::Ref np{"np", "numpy"};
};
ql::ModuleState<State> S("quor_lumbrel.core.pipelines.steps");
}  // namespace

namespace quor::steps {
namespace {
using namespace quor::leakage;

// Numpy kinds O, U and S are object, unicode and bytes. An object column counts as text whatever
// Python values it holds, so its metric errors are logged instead of raised.
bool text_column(nb::handle col) {
    std::string kind = nb::cast<std::string>(col.attr("dtype").attr("kind"));
    return kind == "O" || kind == "U" || kind == "S";
}

// One aggregate is made before the pass, and the second lambda hands back that same object for
// whatever was measured.
void fixed_execute(const Kind &k, nb::handle self, nb::handle log, nb::handle pipeline) {
    nb::object store = pipeline.attr("store");
    record_thresholds(self, store, k, "issue_metric");
    pipeline.attr("add_tag")(k.tag);
    nb::object metric = self.attr("issue_metric");
    nb::dict kw;
    kw["name"] = k.issue();
    kw["threshold"] = nb::make_tuple(0, self.attr("issue_threshold"));
    // The arguments all go by keyword, hence the empty tuple. The call gives a new reference, or
    // null with the Python error set, so null must become an exception before `steal` takes
    // ownership.
    PyObject *a = PyObject_Call(S.IssueAggregate().ptr(), nb::tuple().ptr(), kw.ptr());
    if (!a) throw nb::python_error();
    nb::object agg = nb::steal(a);
    // A callable without `__name__`, such as a `functools.partial`, is labelled `issue_metric`.
    nb::object key = nb::getattr(metric, "__name__", nb::str("issue_metric"));
    // Identity decides, not the name: a wrapper around `corrcoef` takes the general call and is
    // not limited to finite pairs.
    bool corrcoef = metric.is(S.np().attr("corrcoef"));
    run_pass(log, pipeline, k, self, nb::none(), [&](size_t i, nb::handle f, Rows &rows) {
        if (corrcoef && rows.numeric(i)) return Measured{metric, key, native_pearson(rows.data, i, rows.native)};
        nb::object col = rows.column(i);
        try {
            // the pairs with both values, finite ones for the correlation coefficient
            auto [a, b] = ql_measures::complete_pairs(col, rows.compared(), corrcoef);
            // `corrcoef` returns a 2x2 matrix whose diagonal relates each input to itself, so the
            // coefficient is off the diagonal: 1, 2, 3 against 3, 2, 1 gives -1. Another metric
            // must allow the same two indexes.
            return Measured{metric, key, metric(a, b)[nb::int_(0)][nb::int_(1)]};
        } catch (nb::python_error &e) {
            // a text feature cannot be related by a numeric metric: it is reported, not fatal
            if (!text_column(col) || !(e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError) ||
                                       e.matches(PyExc_AttributeError)))
                throw;
            // The same errors on a numeric column were rethrown above. NaN marks the missing
            // result; it never compares greater than a threshold.
            log.attr("warning")(nb::str("Feature {} is not numeric; {} cannot relate it").attr("format")(f, key));
            return Measured{metric, key, nb::float_(NAN)};
        }
    }, [&](const Measured &) { return agg; });
    // Added once, after the pass, even when the pass found nothing; an exception leaving the pass
    // skips it.
    pipeline.attr("add_aggregate_issue")(agg);
}

void fixed_init(nb::handle self, nb::object issue_metric, nb::object issue_threshold, nb::object group_threshold) {
    self.attr("group_threshold") = group_threshold;
    self.attr("issue_threshold") = issue_threshold;
    self.attr("issue_metric") = issue_metric;
}

}  // namespace

void add_leakage_steps(nb::module_ &m, nb::handle step) {
    nb::object corrcoef = S.np().attr("corrcoef");
    for (const Kind *k : {&TARGET, &DEMOGRAPHIC}) {
        std::string doc = std::string("A leakage step relating each feature to the ") +
                          (k->demographic ? "protected attribute" : "target") +
                          " by one metric (`issue_metric`, read at [0][1] of its result; `numpy.corrcoef` by "
                          "default). Per segment of the store and feature, an absolute value above "
                          "`issue_threshold` in a segment of at least `group_threshold` rows is a `" + k->issue() +
                          "`; the rows go to `" + k->stem + "_data` of the store.";
        // `execute` keeps the pointer `k`, not a copy of the kind. `doc` must live until
        // `build()`, which runs in the same iteration.
        m.attr(k->step_name) = ql::Class(k->step_name, m)
            .base(step)
            .doc(doc.c_str())
            .method("__init__", &fixed_init, nb::arg("self"), nb::arg("issue_metric") = corrcoef,
                    nb::arg("issue_threshold") = 0.9, nb::arg("group_threshold") = 1000)
            .method("execute", [k](nb::handle self, nb::handle log, nb::handle pipeline) {
                fixed_execute(*k, self, log, pipeline);
            }, nb::arg("self"), nb::arg("log"), nb::arg("pipeline"))
            .build();
    }
}

}  // namespace quor::steps
