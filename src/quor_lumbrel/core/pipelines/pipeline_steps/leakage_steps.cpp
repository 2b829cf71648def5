// quor_lumbrel.core.pipelines.pipeline_steps.leakage_steps: leakage steps that
// pick their association measure per feature from the kinds of the two columns.
//
// The demographic step compares with the protected attribute, which is always
// categorical: its measure follows the protected attribute's kind, never the
// target's, so a continuous target does not send text groups to a numeric
// measure.
#include "ql/module.h"
#include "quor_lumbrel/core/pipelines/leakage_common.h"
#include "ql/state.h"
#include "quor_lumbrel/core/pipelines/pipeline_hints.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref collections{"collections", "collections"};
    ql::Ref Counter{"Counter", "collections", "Counter"};
    ql::Ref datasets{"datasets", "quor_lumbrel.core.datasets"};
    ql::Ref issues{"issues", "quor_lumbrel.core.issues"};
    ql::Ref measures{"measures", "quor_lumbrel.core.measures"};
    ql::Ref infer_dtype{"infer_dtype", "pandas.api.types", "infer_dtype"};
    ql::Ref Step{"Step", "quor_lumbrel.core.pipelines.step", "Step"};
    // Named without an import source, unlike the entries above: the module body at the end makes
    // this namedtuple and sets it as an attribute, and custom_execute hands it to run_pass.
    ql::Ref LeakageIssueParams{"LeakageIssueParams"};
};
ql::ModuleState<State> S("quor_lumbrel.core.pipelines.pipeline_steps.leakage_steps");
}  // namespace

namespace {
namespace nb = nanobind;
using namespace quor::leakage;



// Recognises the kind by the issue name alone. Exactly "demographic_leakage" gives DEMOGRAPHIC;
// any other name, the base's plain "leakage" included, gives TARGET, so a subclass that renames
// its issues is handled as a target step.
const Kind &kind_of(nb::handle self) {
    return ql::to_str(self.attr("get_issue_name")()).equal(nb::str("demographic_leakage")) ? DEMOGRAPHIC : TARGET;
}

// Counts through a Counter, so the values must be hashable and a None counts as a value of its
// own: [0, 1, 1, None] gives 3, not 2.
size_t distinct(nb::handle values) { return nb::len(S.Counter()(values)); }

// get_data and the demographic is_target_binary both ask this, so the measure is chosen from the
// same part of the data that is then measured.
bool part_training(nb::handle ds) { return ql::to_long(ds.attr("number_of_training_samples")) > 0; }

// Brings a measure's returned pair to the three fields that the native branches of custom_execute
// fill themselves: the measure, its name and the value. A result of three items is refused with
// ValueError.
Measured unpack(nb::handle m, nb::handle r) {
    nb::object name = r[nb::int_(0)], value = r[nb::int_(1)];
    if (nb::len(r) != 2) throw nb::value_error("a measure returns a (name, value) pair");
    return Measured{nb::borrow(m), name, value};
}

// A binary categorical feature as a registered numeric measure (Pearson's,
// point-biserial or Spearman's) receives it in the binary/continuous role.
// Those relate numbers only, so a column of two text values goes to them as its
// indicator (1.0 for the larger value), made once per run over the part in
// use; a caller's own measure gets the values as they stand. Columns of
// numbers, even in an object array, are never recoded.
struct BinaryFeature {
    // What a Python measure is given: the column as it came, or its 0/1 indicator.
    nb::object column;
    // The typed form of `column` after any recoding; native_pearson may read it only when its `ok`
    // is set.
    Typed typed;
};

// Two checks guard the recoding, because an object array can hold numbers too: infer_dtype must
// also call the values "string", with gaps skipped. ["no", "yes", None] passes; an object array of
// 1 and 2 is inferred as "integer" and stays as it is.
BinaryFeature binary_feature(nb::handle column) {
    BinaryFeature b{nb::borrow(column), {}};
    if (is_text(column)) {
        if (ql::to_str(S.infer_dtype()(column, nb::arg("skipna") = true)).equal(nb::str("string")))
            b.column = numeric_if_binary_text(column, nb::none(), false);
    }
    // Typed last, so that it describes the indicator and not the text it replaced.
    b.typed = typed(b.column);
    return b;
}

// The parameters arrive in the order in which "__init__" is registered below: continuous pair,
// categorical pair, categorical/continuous, binary/continuous, then the two thresholds. A change
// of order in one place without the other would store a measure under the wrong role.
void custom_init(nb::handle self, nb::object cc, nb::object kk, nb::object kc, nb::object bc, nb::object issue_threshold,
                 nb::object group_threshold) {
    self.attr("group_threshold") = group_threshold;
    self.attr("issue_threshold") = issue_threshold;
    self.attr("cont_cont_measure") = cc;
    self.attr("cat_cat_measure") = kk;
    self.attr("cat_cont_measure") = kc;
    self.attr("binary_cont_measure") = bc;
    // None until a feature is measured; custom_execute overwrites it for each measurement, so
    // after a run it holds the last measure chosen.
    self.attr("issue_measure_used") = nb::none();
}

// Runs in three stages: it records the settings, checks the dataset, then lets run_pass drive two
// callbacks, one measuring a feature over some rows and one finding the aggregate issue for the
// result. What differs between target and demographic steps comes from `k` and from the methods
// called on self.
void custom_execute(nb::handle self, nb::handle log, nb::handle pipeline) {
    const Kind &k = kind_of(self);
    nb::object step_name = self.attr("get_step_name")();
    nb::object store = pipeline.attr("store");
    store.attr("set_default")("thresholds", nb::list());
    nb::object th = store.attr("thresholds");
    // One row per setting as (step name, setting, value); with the defaults these end in
    // ("group_threshold", 1000) and ("issue_threshold", 0.9).
    for (const char *a : {"group_threshold", "issue_threshold"}) th.attr("append")(nb::make_tuple(step_name, nb::str(a), self.attr(a)));
    nb::list measures;
    for (const char *a : {"cat_cat_measure", "cat_cont_measure", "binary_cont_measure", "cont_cont_measure"})
        measures.append(self.attr(a));
    // All four measures go into one row, since which of them apply is known only once the features
    // are seen.
    th.attr("append")(nb::make_tuple(step_name, nb::str("issue_metric"), measures));
    pipeline.attr("add_tag")(self.attr("get_step_tag")());
    // The settings rows and the tag are already recorded here, so they stay in place when this
    // throws.
    if (!ql::truth(self.attr("verify_dataset")(pipeline)))
        throw nb::value_error((std::string("Unable to run \"") + nb::cast<std::string>(step_name) +
                               "\" analysis on pipeline dataset.").c_str());
    nb::object ds = store.attr("dataset");
    // Asked once for the run, not per segment, so a segment that happens to hold one class does
    // not switch the measure.
    bool compared_binary = ql::truth(self.attr("is_target_binary")(nb::arg("dataset") = ds));
    // the protected attribute is categorical whatever the target is
    bool compared_categorical = k.demographic || ql::truth(ds.attr("target_categorical"));
    nb::object cat = ds.attr("categorical_features");
    nb::dict aggs;
    nb::object issues = S.issues.get();
    // whether a feature has two values over the whole dataset: the same for every segment, counted once
    std::vector<int> binary_cache;
    // Cache states are -1 for not counted, 0 for no and 1 for yes. It is asked only for a
    // categorical feature beside a continuous compared column, so other runs never pay for the
    // count.
    auto feature_binary = [&](size_t i, nb::handle f) {
        if (binary_cache.size() <= i) binary_cache.resize(i + 1, -1);
        if (binary_cache[i] < 0) binary_cache[i] = distinct(ds.attr("feature")(f)) == 2;
        return binary_cache[i] == 1;
    };
    nb::object ms = S.measures.get();
    // Fetched once and compared by identity below: only these very objects take the native
    // branches, and a caller's function of the same name goes through measure_pairs.
    nb::object pearsons = ms.attr("pearsons"), pointbiserial = ms.attr("pointbiserial"), cramersv = ms.attr("cramersv");
    nb::object rankbiserial = ms.attr("rankbiserial"), spearmans = ms.attr("spearmans");
    CodeCache codes;  // slot i: feature i; the last slot: the compared column
    // One past the last feature index, so the compared column cannot collide with a feature: five
    // features use slots 0 to 4 and it uses 5.
    size_t compared_slot = nb::len(nb::object(ds.attr("feature_names")));
    std::vector<std::unique_ptr<BinaryFeature>> binary_columns(compared_slot);
    run_pass(log, pipeline, k, self, S.LeakageIssueParams(), [&](size_t i, nb::handle f, Rows &rows) {
        bool categorical = ql::contains(cat, f);
        const char *which;
        // Two categorical columns take cat_cat_measure even when both are binary. With a
        // continuous target, a yes/no feature takes binary_cont_measure and a feature of three
        // regions cat_cont_measure; a numeric feature takes binary_cont_measure when the compared
        // column has two values.
        if (categorical)
            which = compared_categorical ? "cat_cat_measure"
                    : feature_binary(i, f) ? "binary_cont_measure" : "cat_cont_measure";
        else
            which = !compared_categorical ? "cont_cont_measure" : compared_binary ? "binary_cont_measure" : "cat_cont_measure";
        nb::object m = self.attr(which);
        self.attr("issue_measure_used") = m;
        if (categorical && !compared_categorical && std::string(which) == "binary_cont_measure" &&
            (m.is(pearsons) || m.is(pointbiserial) || m.is(spearmans))) {
            // Built from the whole column on first need, not from the segment's rows. A segment
            // holding only "yes" therefore still gets 1.0 throughout, the code that "yes" has in
            // every other segment.
            if (!binary_columns[i]) binary_columns[i] = std::make_unique<BinaryFeature>(binary_feature(rows.data.columns[i]));
            const BinaryFeature &b = *binary_columns[i];
            // Spearman's is left out because it correlates ranks, not the values themselves; it
            // goes on to measure_pairs, as do columns without a typed form.
            if ((m.is(pearsons) || m.is(pointbiserial)) && b.typed.ok && rows.data.typed_compared.ok)
                return Measured{m, m.attr("__name__"), native_pearson(b.typed, rows.data.typed_compared, rows.native)};
            // The full-length column is cut to this segment's rows here, to line up with
            // rows.compared().
            return unpack(m, ql_measures::measure_pairs(m, b.column[rows.index], rows.compared(),
                                                        m.is(pearsons) || m.is(pointbiserial)));
        }
        // the registered Pearson measures on numeric columns: the typed columns, no gathers
        if ((m.is(pearsons) || m.is(pointbiserial)) && rows.numeric(i))
            return Measured{m, m.attr("__name__"),
                            categorical ? native_pearson(rows.data.typed_columns[i], rows.data.typed_compared, rows.native)
                                        : native_pearson(rows.data.typed_compared, rows.data.typed_columns[i], rows.native)};
        // A numeric feature can meet this measure too, when a caller passes it for another role;
        // it then falls through to the general path at the end.
        if (m.is(cramersv) && categorical)
            return Measured{m, m.attr("__name__"),
                            native_cramers_v(codes.get(i, rows.data.columns[i]),
                                             codes.get(compared_slot, rows.data.compared), rows.native)};
        // If the side that should be numeric has no typed form, neither return below is taken and
        // measure_pairs does the work.
        if (m.is(rankbiserial)) {
            // the categorical side first, the numeric side typed
            if (categorical && rows.data.typed_compared.ok)
                return Measured{m, m.attr("__name__"),
                                native_rankbiserial(codes.get(i, rows.data.columns[i]), rows.data.typed_compared, rows.native)};
            if (!categorical && rows.data.typed_columns[i].ok)
                return Measured{m, m.attr("__name__"),
                                native_rankbiserial(codes.get(compared_slot, rows.data.compared), rows.data.typed_columns[i],
                                                    rows.native)};
        }
        // the pairs with both values (and finite ones for Pearson's arithmetic), in the measure's order
        nb::object col = rows.column(i), comp = rows.compared();
        const bool finite = m.is(pearsons) || m.is(pointbiserial);
        // A categorical feature goes first; otherwise the compared column does, also when both are
        // continuous. A caller's own measure that is not symmetric depends on this order.
        return unpack(m, categorical ? ql_measures::measure_pairs(m, col, comp, finite)
                                     : ql_measures::measure_pairs(m, comp, col, finite));
    }, [&](const Measured &m) {
        // An aggregate is made when its key first turns up and is handed to the pipeline just that
        // once, so a configured measure that no feature called for gets none.
        if (!ql::contains(aggs, m.key)) {
            nb::dict kw;
            kw["name"] = k.issue();
            // The lower bound is 0 because the absolute value is what is judged; with the default
            // the pair is (0, 0.9).
            kw["threshold"] = nb::make_tuple(0, self.attr("issue_threshold"));
            kw["measure"] = m.measure;
            PyObject *a = PyObject_Call(issues.attr("IssueAggregate").ptr(), nb::tuple().ptr(), kw.ptr());
            // A null result means that the Python error is already set, so it is rethrown as it
            // stands. Otherwise the call returned a new reference, which the steal below takes
            // over.
            if (!a) throw nb::python_error();
            aggs[m.key] = nb::steal(a);
            pipeline.attr("add_aggregate_issue")(aggs[m.key]);
        }
        return nb::object(aggs[m.key]);
    });
}

// Both arrays come from the same part, so their rows pair up. With 800 training rows a demographic
// step reads features_training and protected_training; with none it reads features_validation and
// protected_validation.
nb::object get_data(nb::handle self, nb::handle ds) {
    const Kind &k = kind_of(self);
    std::string suffix = part_training(ds) ? "_training" : "_validation";
    return nb::make_tuple(ds.attr(("features" + suffix).c_str()).attr("to_numpy")(),
                          ds.attr(((k.demographic ? "protected" : "target") + suffix).c_str()).attr("to_numpy")());
}

// An operation that subclasses must supply, with the base body kept callable.
template <typename F, typename... A>
void abstract(ql::Class &c, const char *name, F &&f, const A &...extra) {
    // `extra` holds the parameters after self. Python's abstract-class machinery reads the flag
    // while a class is being created, so it has to be on the function before base.build() runs.
    nb::object fn = ql::function(name, c.qn(name), c.module_name(), std::forward<F>(f), nb::arg("self"), extra...);
    fn.attr("__isabstractmethod__") = true;
    c.attr(name, fn);
}

}  // namespace

QL_MODULE("quor_lumbrel.core.pipelines.pipeline_steps.leakage_steps", m) {
    nb::object collections = S.collections.get();
    // The module name is passed so that the type reports this module as its home; pickle looks a
    // class up by that module and its name.
    nb::object row = collections.attr("namedtuple")("LeakageIssueParams", quor::leakage::row_fields(),
                                                    nb::arg("module") = m.attr("__name__"));
    m.attr("LeakageIssueParams") = row;
    nb::object step = S.Step.get();
    nb::object ms = S.measures.get();
    ql::Class base("AbstractCustomMetricLeakageStep", m);
    base.base(step);
    base.doc("The base of the leakage steps that choose their association measure per feature from the kinds of "
             "the feature and the compared column (two categorical, a categorical and a continuous, a binary and "
             "a continuous, two continuous). Per segment of the store and feature, a measure whose absolute "
             "value exceeds `issue_threshold` in a segment of at least `group_threshold` rows is a leakage issue; "
             "every row goes to the store and each measure gets an aggregate issue. Subclasses say what is compared.");
    // The default measures are the objects found in the measures module as this module loads;
    // replacing an attribute there later does not change them.
    base.method("__init__", &custom_init, nb::arg("self"), nb::arg("cont_cont_measure") = ms.attr("pearsons"),
                nb::arg("cat_cat_measure") = ms.attr("cramersv"), nb::arg("cat_cont_measure") = ms.attr("rankbiserial"),
                nb::arg("binary_cont_measure") = ms.attr("pointbiserial"), nb::arg("issue_threshold") = 0.9,
                nb::arg("group_threshold") = 1000);
    abstract(base, "get_step_name", [](nb::handle) { return nb::str("CustomMetricStep"); },
             "The step's name in the thresholds rows and messages.");
    abstract(base, "get_step_tag", [](nb::handle) { return nb::str("Identify Data Leakage - Unknown leakage"); },
             "The tag the step adds to the pipeline.");
    abstract(base, "verify_dataset", [](nb::handle, nb::handle p) {
        return ql::truth(ql::builtin("hasattr")(p.attr("store"), "dataset"));
    }, nb::arg("pipeline"),
             "Whether the pipeline's dataset suits the step (the base asks only that the store has one); the step "
             "refuses to run with ValueError otherwise.");
    abstract(base, "get_issue_name", [](nb::handle) { return nb::str("leakage"); },
             "The stem of the issue names and store entries of the step, e.g. \"target_leakage\".");
    abstract(base, "get_data", [](nb::handle, nb::handle) -> nb::object {
        throw nb::type_error("get_data is supplied by the concrete leakage steps");
    }, nb::arg("adataset"),
             "The features and the compared column of a dataset as arrays: the training part, or the validation "
             "part when the training part has no rows.");
    // With this false, a continuous feature beside a categorical column gets cat_cont_measure.
    abstract(base, "is_target_binary", [](nb::handle, nb::handle) { return false; }, nb::arg("dataset"),
             "Whether the compared column of the dataset has two values, which makes the binary/continuous "
             "measure the one for continuous features.");
    // The one body that the concrete steps inherit; it reaches their overrides because it calls
    // each operation through self.
    base.method("execute", &custom_execute, nb::arg("self"), nb::arg("log"), nb::arg("pipeline"));
    nb::object abstract_cls = base.build();
    m.attr("AbstractCustomMetricLeakageStep") = abstract_cls;

    nb::object datasets = S.datasets.get();
    // One row per concrete class; `dataset_type` is the name of an attribute of the datasets
    // module, looked up in the loop.
    struct V {
        const Kind *k;
        const char *cls, *dataset_type, *doc;
    };
    for (V v : {V{&TARGET, "TargetCustomMetricLeakageStep", "AbstractDataset",
                  "A leakage step comparing each feature with the target, by the measure the two columns' kinds "
                  "call for; it runs on any dataset."},
                V{&DEMOGRAPHIC, "DemographicCustomMetricLeakageStep", "BiasDataset",
                  "A leakage step comparing each feature with the protected attribute, by the measure the "
                  "feature's kind calls for (the protected attribute counting as categorical); it runs on a bias "
                  "dataset."}}) {
        // The lambdas below outlive the loop, so they capture this pointer by value and not `v`.
        // The Kind it points to must live as long as the classes do.
        const Kind *k = v.k;
        nb::object dtype = datasets.attr(v.dataset_type);
        ql::Class c(v.cls, m);
        c.base(abstract_cls);
        c.doc(v.doc);
        c.method("get_step_name", [k](nb::handle) { return nb::str(k->step_name); }, nb::arg("self"));
        c.method("get_step_tag", [k](nb::handle) { return nb::str(k->tag); }, nb::arg("self"));
        // kind_of reads this name back, so the demographic stem has to stay equal to the text
        // compared there, or the step would measure against the target.
        c.method("get_issue_name", [k](nb::handle) { return nb::str(k->stem); }, nb::arg("self"));
        // An isinstance test, so datasets of a derived class are accepted as well.
        c.method("verify_dataset", [dtype](nb::handle, nb::handle p) {
            return ql::truth(ql::builtin("isinstance")(p.attr("store").attr("dataset"), dtype));
        }, nb::arg("self"), nb::arg("pipeline"));
        c.method("get_data", &get_data, nb::arg("self"), nb::arg("adataset"));
        // A target not marked categorical is never binary, even if it holds only 0.0 and 1.0, and
        // is not counted at all. A categorical target is counted over the whole dataset, the
        // protected attribute only over the part in use.
        c.method("is_target_binary", [k](nb::handle, nb::handle ds) -> bool {
            if (k->demographic)
                return distinct(ds.attr(part_training(ds) ? "protected_training" : "protected_validation")) == 2;
            if (!ql::truth(ds.attr("target_categorical"))) return false;
            return distinct(ds.attr("target")) == 2;
        }, nb::arg("self"), nb::arg("dataset"));
        m.attr(v.cls) = c.build();
    }
    // a dataset's features and its compared column, as arrays
    using ql::hint;
    const ql::HintTable own{{"get_data", hint("tuple[numpy.ndarray, numpy.ndarray]")}};
    quor::pipelines::fill_pipeline_hints(m, own);
}
