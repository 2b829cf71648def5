// Run logic of ProtectedStatsStep and GetTreeSegmentLabelStep (classes of
// quor_lumbrel.core.pipelines.steps, registered by steps.cpp).
//
// Feature columns are read one by one from the data frame, so a text column
// never turns the numeric columns into an object matrix that the numeric
// measures cannot take. Each row is coded once as (group, outcome); the four
// sample volumes of a segment are one pass over its row indices.
#include "leakage_common.h"
#include "rca_search.h"
#include "steps_segments.h"


#include <cmath>
#include <cstdint>
#include <string>
#include <vector>
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref Counter{"Counter", "collections", "Counter"};
    ql::Ref decisiontree{"decisiontree", "quor_lumbrel.core.algorithms.decisiontree"};
    ql::Ref issues{"issues", "quor_lumbrel.core.issues"};
    ql::Ref measures{"measures", "quor_lumbrel.core.measures"};
    ql::Ref metrics{"metrics", "quor_lumbrel.core.metrics.bias.metrics"};
    ql::Ref np{"np", "numpy"};
    ql::Ref pd{"pd", "pandas"};
};
ql::ModuleState<State> S("quor_lumbrel.core.pipelines.steps");
}  // namespace

namespace quor::steps {
namespace {


// Built as a Python list because pandas reads a list as several column labels, while a tuple would
// be taken as one label. The order given here becomes the column or key order.
nb::list texts(std::initializer_list<const char *> names) {
    nb::list l;
    for (const char *n : names) l.append(nb::str(n));
    return l;
}

// Calls fn with keyword arguments alone, taken from a dict whose keys may be decided at run time.
// PyObject_Call returns a new reference, which steal takes over without another increment; null
// means a Python exception is set, and python_error carries it on.
nb::object kcall(nb::handle fn, nb::dict kw) {
    PyObject *r = PyObject_Call(fn.ptr(), nb::tuple().ptr(), kw.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// Uses Python's own != and reduces the answer to one bool, so it is meant for single labels such
// as column names. An array operand would give an element-wise result, which has no single truth
// value.
bool not_equal(nb::handle a, nb::handle b) {
    PyObject *r = PyObject_RichCompare(a.ptr(), b.ptr(), Py_NE);
    if (!r) throw nb::python_error();
    return ql::truth(nb::steal(r));
}

// A boolean array of length n from an element-wise comparison result.
std::vector<uint8_t> flags(nb::handle result, Py_ssize_t n) {
    // A comparison may yield one scalar instead of an array, so the result is cast to bool and
    // broadcast to n: a lone False becomes n zeros. The broadcast view repeats one element through
    // its strides, hence the contiguous copy before the typed read.
    nb::object arr = S.np().attr("ascontiguousarray")(
        S.np().attr("broadcast_to")(S.np().attr("asarray")(result, nb::arg("dtype") = "bool"), nb::make_tuple(n)));
    leakage::Typed t = leakage::typed(arr);
    std::vector<uint8_t> out((size_t)n, 0);
    for (size_t i = 0; i < t.v.size(); ++i) out[i] = t.v[i] != 0;
    return out;
}

// Unlike not_equal, this hands back the raw result of ==, which for a numpy array is one boolean
// per row. Callers pass it to flags to get native bytes.
nb::object equals(nb::handle arr, nb::handle value) {
    PyObject *r = PyObject_RichCompare(arr.ptr(), value.ptr(), Py_EQ);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// Copies a numpy index array into native int64 values, so the per-segment loops can walk row
// numbers without touching Python objects. The cast to int64 comes first because index arrays may
// have another integer width.
std::vector<int64_t> indices(nb::handle idx) {
    ql::Column c = ql::column(S.np().attr("ascontiguousarray")(idx, nb::arg("dtype") = "int64"));
    std::vector<int64_t> out((size_t)c.size());
    ql::dispatch(c, [&](auto v) {
        for (Py_ssize_t i = 0; i < v.size(); ++i) out[(size_t)i] = (int64_t)v[i];
    });
    return out;
}

bool is_nan(nb::handle v) {
    // None counts as undefined, just like NaN, so a measure without a value is reported by
    // note_nan and not compared with a threshold.
    if (v.is_none()) return true;
    double d = PyFloat_AsDouble(v.ptr());
    // -1.0 is both a legal value and the error sentinel of PyFloat_AsDouble, so the error
    // indicator decides. A value that is not a number is not NaN; its error must be cleared here
    // or it would surface in a later, unrelated Python call.
    if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return std::isnan(d);
}

// The rows of the part in use and the per-row codes the passes share.
struct Part {
    // rows_all holds 0 to n-1, so indexing it with a segment mask turns the mask into row
    // positions.
    nb::object target, protected_, rows_all;
    nb::list columns;  // one array per feature, in feature_names order
    Py_ssize_t n = 0;
    // One byte per row. The four vectors are independent: a row whose group or outcome is in
    // neither list has zeros in both flags and enters none of the sample volumes.
    std::vector<uint8_t> priv, unpriv, pos, neg;
    // The numpy twins of priv and unpriv, kept for fancy indexing in correlation_pass.
    nb::object priv_np, unpriv_np;
};

Part read_part(nb::handle ds, nb::handle names, nb::handle bias_params) {
    // The training part is used whenever it has rows, otherwise the validation part. Features,
    // target and protected values are taken with the same suffix, so their rows line up by
    // position.
    bool training = ql::to_long(ds.attr("number_of_training_samples")) > 0;
    const char *suffix = training ? "_training" : "_validation";
    nb::object x = ds.attr((std::string("features") + suffix).c_str());
    Part p;
    p.target = ds.attr((std::string("target") + suffix).c_str()).attr("to_numpy")();
    p.protected_ = ds.attr((std::string("protected") + suffix).c_str()).attr("to_numpy")();
    for (nb::handle name : names) p.columns.append(quor::leakage::column_array(x, name));
    // The target's length fixes n for the whole part; the flags vectors and rows_all are built to
    // it, and segment masks must have that length too.
    p.n = (Py_ssize_t)nb::len(p.target);
    p.rows_all = S.np().attr("arange")(p.n);
    nb::object isin = S.np().attr("isin");
    // isin accepts several values per group, so a group may be made up of more than one protected
    // value, while each outcome label below is compared as a single value.
    p.priv_np = isin(p.protected_, bias_params.attr("privileged"));
    p.unpriv_np = isin(p.protected_, bias_params.attr("unprivileged"));
    p.priv = flags(p.priv_np, p.n);
    p.unpriv = flags(p.unpriv_np, p.n);
    p.pos = flags(equals(p.target, bias_params.attr("positive_outcome_label")), p.n);
    p.neg = flags(equals(p.target, bias_params.attr("negative_outcome_label")), p.n);
    return p;
}

nb::object rows_of(const Part &p, nb::handle mask) { return p.rows_all[mask]; }

// Narrows row positions to those flagged in keep, a mask over the full part. With rows [2, 5, 7]
// and keep true at 2 and 7, keep[rows] is [true, false, true] and the result is [2, 7].
nb::object select_rows(nb::handle rows, nb::handle keep) { return rows[keep[rows]]; }

// Bundles what is needed to report an issue. td is the same Python dict that StatsRun fills, so
// record_thresholds has to run before build looks a name up in it.
struct Ctx {
    nb::handle self, log, pipeline;
    nb::object store, ib, td, issue_cls;
    // Returns the builder, not the issue, so a caller can add a feature, measure or metric before
    // calling build on it. The one builder is shared and reset here, so a chain must be finished
    // before the next one starts. The name must be a key of td.
    nb::object build(const char *name, nb::handle label) {
        return ib.attr("reset")().attr("add_issue_name")(name).attr("add_threshold")(td[name]).attr("add_segment")(label);
    }
    // Creates an aggregate tied to one measure and registers it with the pipeline at once.
    // aggregate_for calls it when a measure first turns up.
    nb::object aggregate(nb::handle name, nb::handle measure) {
        nb::dict kw;
        kw["name"] = name;
        kw["measure"] = measure;
        nb::object a = kcall(issue_cls.attr("IssueAggregate"), kw);
        pipeline.attr("add_aggregate_issue")(a);
        return a;
    }
    // A found issue goes to two places: its aggregate, which keeps the tally for that kind, and
    // the pipeline's own list. Leaving out either call would make the two disagree.
    void found(nb::handle agg, nb::handle issue) {
        agg.attr("add_issue_found")(issue);
        pipeline.attr("add_issue")(issue);
    }
};

nb::object fname(nb::handle f) { return nb::getattr(f, "__name__", nb::str(f)); }

// The measure for a feature from the store's measure_dict, when it names one.
nb::object from_measure_dict(nb::handle store, const char *kind, nb::handle feature) {
    // The result is an invalid (null) object when there is no entry, so callers must test
    // is_valid() before use. tree_segment_label_execute writes this dict under "proxy" and
    // "correlation", so a measure chosen by the trees is used again in the statistics.
    if (!ql::truth(ql::builtin("hasattr")(store, "measure_dict"))) return nb::object();
    nb::object d = store.attr("measure_dict")[kind];
    if (ql::contains(d, feature)) return d[feature];
    return nb::object();
}

nb::object sort_by(nb::handle df, std::initializer_list<const char *> keys, bool ascending) {
    return df.attr("sort_values")(texts(keys), nb::arg("ascending") = ascending);
}

nb::object volume_filter(nb::handle df, nb::handle threshold) {
    // Inclusive bound: a segment with exactly the threshold number of rows stays, which agrees
    // with segment_pass, where only a smaller one is a low-volume group.
    return df[df["group_volume"].attr("__ge__")(threshold)];
}

nb::object as_list_per_group(nb::handle df, nb::list keys, const char *col, const char *name) {
    // Collects col into one Python list per key combination. The apply gives a Series with the
    // keys as index; reset_index turns them back into columns and names the list column.
    return df.attr("groupby")(keys)[col].attr("apply")(ql::builtin("list")).attr("reset_index")(nb::arg("name") = name);
}

nb::object merge(nb::handle a, nb::handle b, nb::list on) {
    // An outer join keeps rows from both sides, so a segment without a match survives with NaN in
    // the other frame's columns.
    return a.attr("merge")(b, nb::arg("how") = "outer", nb::arg("left_on") = on, nb::arg("right_on") = on);
}

nb::object renamed(nb::handle df, std::initializer_list<const char *> cols, nb::dict names) {
    return df[texts(cols)].attr("rename")(nb::arg("columns") = names);
}

nb::object keep_issue(nb::handle df, const char *op, const char *value) {
    return df[df["issue"].attr(op)(value)];
}

}  // namespace

namespace {

// One run of ProtectedStatsStep: the thresholds, the aggregates, the rows of
// the part in use and the per-feature measures that its passes share.
struct StatsRun {
    nb::handle self, log, pipeline;
    nb::object store, group_threshold, issues, ds, names, bp, masks, rules;
    // agg has one aggregate per issue name. proxy_aggs and corr_aggs are keyed by the measure's
    // name, since those two issues get a separate aggregate for each measure in use.
    nb::dict td, agg, proxy_aggs, corr_aggs;
    Ctx c;
    Part part;
    // Parallel to names and part.columns. Timed columns keep their slot, so feature i means the
    // same column in each per-feature list.
    std::vector<bool> timed;  // the columns of dates or durations, left out of the measures
    double gt = 0;
    // the segments, in mask order
    std::vector<std::vector<int64_t>> seg_rows;
    // seg_rows, seg_labels and seg_index are parallel: entry s is one segment, as native row
    // numbers, label and numpy row numbers. segment_pass appends to the three together.
    nb::list seg_labels, seg_index;
    // per feature: the proxy and correlation measures and whether it is categorical
    nb::list proxy_m, corr_m;
    std::vector<bool> is_cat;
    // the protected and target columns as measured, and the typed columns the native measures read
    nb::object proxy_protected, corr_target, ms, cramersv, rankbiserial;
    // typed_cols[i].ok tells whether column i can go to the native numeric measures; if not, the
    // passes fall back to the Python measure on the selected values.
    std::vector<leakage::Typed> typed_cols;
    leakage::Typed typed_prot, typed_target;
    leakage::CodeCache codes;  // slot i: feature i; the last slot: the protected column
    size_t prot_slot = 0;

    StatsRun(nb::handle self_, nb::handle log_, nb::handle pipeline_) : self(self_), log(log_), pipeline(pipeline_) {}

    void record_thresholds();
    void open_aggregates();
    void read_data();
    void segment_pass();
    nb::object sampling_pass();
    void choose_measures();
    void prepare_native_columns();
    nb::object proxy_pass();
    nb::object correlation_pass();
    nb::object limited_features_pass();

    nb::object aggregate_for(nb::dict &aggs, const char *issue, nb::handle measure) {
        // Features that share a measure share its aggregate, which is created at first use. Two
        // measures with the same __name__ therefore end up in one aggregate.
        nb::object key = fname(measure);
        if (!ql::contains(aggs, key)) aggs[key] = c.aggregate(nb::str(issue), measure);
        return nb::object(aggs[key]);
    }
    // The measure's value on the pairs with both values (finite ones for Pearson's arithmetic).
    nb::object measure(nb::handle m, nb::handle a, nb::handle b) {
        // Path for measures without a native version. Argument order matters to some measures, so
        // callers put the categorical side first.
        return nb::object(ql_measures::measure_pairs(m, a, b, is_pearson(m)).attr("value"));
    }
    void note_nan(const char *what, nb::handle feature, nb::handle label) {
        log.attr("warning")(nb::str("{} for feature {} in segment {} is undefined (NaN); not reported as an issue")
                                .attr("format")(what, feature, label));
    }
    // Compares by identity with the functions of the measures module, so a wrapper or a custom
    // function of the same name takes the general path. It reads ms, so prepare_native_columns
    // must have run.
    bool is_pearson(nb::handle m) { return m.is(ms.attr("pearsons")) || m.is(ms.attr("pointbiserial")); }
};

// Each frame a pass builds, its rows of groups large enough and their JSON.
struct Frame {
    nb::object df, clean, json;
};

Frame volume_frame(nb::object df, nb::handle group_threshold) {
    // df keeps the small segments because issue_table needs them; clean is the filtered copy that
    // is stored and shown. The JSON is made here, so columns added to df later do not appear in
    // it.
    nb::object clean = volume_filter(df, group_threshold);
    return {df, clean, clean.attr("to_json")(nb::arg("orient") = "split")};
}

void StatsRun::record_thresholds() {
    store = pipeline.attr("store");
    // Makes sure the list exists before entries are appended. Other steps can add to the same
    // list, which is why each entry is tagged with the step's name.
    store.attr("set_default")("thresholds", nb::list());
    nb::object th = store.attr("thresholds");
    for (const char *k : {"group_threshold", "low_priv_sample_threshold", "low_unpriv_sample_threshold",
                          "priv_skew_threshold", "unpriv_skew_threshold", "correlation_threshold",
                          "limited_features_threshold", "proxy_threshold"})
        th.attr("append")(nb::make_tuple(nb::str("ProtectedStatsStep"), nb::str(k), self.attr(k)));

    // Each entry of td is a pair of bounds for the accepted range, and its keys are the issue
    // names used throughout the run. Most ranges start at 0 and end at the configured limit.
    group_threshold = self.attr("group_threshold");
    auto pair = [](const char *attr, nb::handle self) { return nb::make_tuple(0.0, self.attr(attr)); };
    td["missing_sample"] = nb::make_tuple(0.0, 0.0);
    td["low_unpriv_sample"] = pair("low_unpriv_sample_threshold", self);
    td["low_priv_sample"] = pair("low_priv_sample_threshold", self);
    td["skewed_priv_sample"] = pair("priv_skew_threshold", self);
    td["skewed_unpriv_sample"] = pair("unpriv_skew_threshold", self);
    td["proxy_issue"] = pair("proxy_threshold", self);
    td["correlation_issue"] = pair("correlation_threshold", self);
    // The range is turned round here: group size has a lower limit and no upper one.
    td["low_volume_group"] = nb::make_tuple(group_threshold, S.np().attr("inf"));
    td["limited_features_issue"] = pair("limited_features_threshold", self);
}

void StatsRun::open_aggregates() {
    issues = S.issues.get();
    c = Ctx{self, log, pipeline, store, issues.attr("IssueBuilder")(), td, issues};
    for (auto [k, v] : td) {
        std::string name = nb::cast<std::string>(k);
        // These two issues depend on the measure, so their aggregates are made later by
        // aggregate_for, one per measure.
        if (name == "proxy_issue" || name == "correlation_issue") continue;
        nb::dict kw;
        kw["name"] = k;
        agg[k] = kcall(issues.attr("IssueAggregate"), kw);
    }
    // Registration follows td's insertion order. The threshold is set on the same object the
    // passes update later, so the pipeline sees those updates.
    for (auto [k, a] : agg) {
        pipeline.attr("add_aggregate_issue")(a);
        a.attr("threshold") = td[k];
    }
}

void StatsRun::read_data() {
    ds = store.attr("dataset");
    names = ds.attr("feature_names");
    bp = store.attr("bias_params");
    part = read_part(ds, names, bp);
    // Flags date and duration columns once; both measure passes skip them, so such a feature has
    // no row in the proxy or correlation frame.
    timed = quor::leakage::time_columns(part.columns, names, log, "proxy and correlation measures");
    masks = store.attr("segment_masks");
    rules = store.attr("segment_business_rules");
    gt = ql::to_double(group_threshold);  // a share of the rows need not be whole
}

// Every segment is announced to the pipeline; one too small is a low-volume group.
void StatsRun::segment_pass() {
    nb::object sb = issues.attr("SegmentBuilder")();
    for (nb::handle label : masks) {
        nb::object mask = masks[label];
        // The builder is shared between segments, so reset must come first or the former segment's
        // rule and mask could carry over.
        pipeline.attr("add_segment")(sb.attr("reset")().attr("add_name")(label).attr("add_business_rule")(rules[label])
                                         .attr("add_mask")(mask).attr("build")());
        nb::object rows = rows_of(part, mask);
        seg_labels.append(label);
        seg_index.append(rows);
        // The native copy serves the counting and native measures; the numpy one in seg_index
        // serves fancy indexing of Python arrays.
        seg_rows.push_back(indices(rows));
        // Counted on the mask's rows, whatever their group or outcome. A low-volume segment is
        // still measured by the later passes; it is filtered out by volume_frame and
        // issue_summary.
        if ((double)seg_rows.back().size() < gt) c.found(agg["low_volume_group"], c.build("low_volume_group", label).attr("build")());
        else agg["low_volume_group"].attr("add_issue_tested")();
    }
}

// Per segment, the privileged and unprivileged outcome counts: missing, low and skewed samples.
nb::object StatsRun::sampling_pass() {
    double low_priv = ql::to_double(self.attr("low_priv_sample_threshold"));
    double low_unpriv = ql::to_double(self.attr("low_unpriv_sample_threshold"));
    double priv_skew = ql::to_double(self.attr("priv_skew_threshold"));
    double unpriv_skew = ql::to_double(self.attr("unpriv_skew_threshold"));
    nb::list sampling;
    for (size_t s = 0; s < seg_rows.size(); ++s) {
        nb::handle label = seg_labels[s];
        long long pp = 0, pn = 0, up = 0, un = 0;
        // One pass fills the four counts. Rows with an outcome or group outside the configured
        // labels add to none of them, so the counts may sum to less than the segment's size.
        for (int64_t i : seg_rows[s]) {
            size_t r = (size_t)i;
            if (part.pos[r] && part.priv[r]) ++pp;
            if (part.neg[r] && part.priv[r]) ++pn;
            if (part.pos[r] && part.unpriv[r]) ++up;
            if (part.neg[r] && part.unpriv[r]) ++un;
        }
        double vp = double(pp + pn), vu = double(up + un);
        // One empty cell is enough to make the sample incomplete. This also guards the divisions
        // below: past this test vp and vu are each at least 2. An empty segment ends up here as
        // well.
        bool missing = pp == 0 || pn == 0 || up == 0 || un == 0;
        const char *s1 = "no_issue", *s2 = "no_issue", *s3 = "no_issue";
        if (missing) {
            // The three columns carry the same flag. issue_table takes it from sample_issue2 and
            // issue_summary from sample_issue1, so both need to be set.
            s1 = s2 = s3 = "missing_sample";
            c.found(agg["missing_sample"], c.build("missing_sample", label).attr("build")());
        } else {
            agg["missing_sample"].attr("add_issue_tested")();
            // A large privileged share means too few unprivileged rows. With pp 60, pn 20, up 5
            // and un 15, vp is 80 and vu is 20, so the share is 0.8 and a limit of 0.7 gives
            // low_unpriv_sample.
            if (vp / (vu + vp) > low_unpriv) {
                s2 = "low_unpriv_sample";
                nb::object is = c.build(s2, label).attr("build")();
                agg["low_unpriv_sample"].attr("add_issue_found")(is);
                agg["low_priv_sample"].attr("add_issue_tested")();
                pipeline.attr("add_issue")(is);
            } else if (vu / (vu + vp) > low_priv) {
                s2 = "low_priv_sample";
                nb::object is = c.build(s2, label).attr("build")();
                agg["low_priv_sample"].attr("add_issue_found")(is);
                agg["low_unpriv_sample"].attr("add_issue_tested")();
                pipeline.attr("add_issue")(is);
            } else {
                agg["low_priv_sample"].attr("add_issue_tested")();
                agg["low_unpriv_sample"].attr("add_issue_tested")();
            }
            // Share of positive outcomes within each group. With pp 60 of 80 and up 5 of 20, rp is
            // 0.75 and ru is 0.25; the gap of 0.5 in favour of the privileged group is tested
            // against unpriv_skew.
            double ru = double(up) / vu, rp = double(pp) / vp;
            if (ru - rp > priv_skew) {
                s3 = "skewed_priv_sample";
                c.found(agg[s3], c.build(s3, label).attr("build")());
            } else if (rp - ru > unpriv_skew) {
                s3 = "skewed_unpriv_sample";
                c.found(agg[s3], c.build(s3, label).attr("build")());
            } else {
                agg["skewed_priv_sample"].attr("add_issue_tested")();
                agg["skewed_unpriv_sample"].attr("add_issue_tested")();
            }
        }
        // The tuple's order must match the column names given to the DataFrame below. The last
        // entry is the full segment size, which volume_filter tests, not the sum of the four
        // counts.
        sampling.append(nb::make_tuple(label, pp, pn, up, un, nb::str(s1), nb::str(s2), nb::str(s3),
                                       (long long)seg_rows[s].size()));
    }
    nb::object sampling_df = S.pd().attr("DataFrame")(
        sampling, nb::arg("columns") = texts({"segment", "vol_priv_pos", "vol_priv_neg", "vol_unpriv_pos", "vol_unpriv_neg",
                                              "sample_issue1", "sample_issue2", "sample_issue3", "group_volume"}));
    return sampling_df;
}

// The measure per feature: the store's measure_dict first, then the column kinds.
void StatsRun::choose_measures() {
    nb::object cont = ds.attr("continuous_features"), cat = ds.attr("categorical_features");
    nb::object counter = S.Counter.get();
    // The number of distinct protected values picks the proxy measure for continuous features: two
    // values lead to the binary measure, three to the categorical one.
    size_t protected_levels = nb::len(counter(ds.attr("protected_training")));
    bool target_cat = ql::truth(ds.attr("target_categorical"));
    bool two_targets = false, counted = false;
    for (nb::handle f : names) {
        // Pushed for each feature before any choice is made, so is_cat, proxy_m and corr_m stay
        // aligned with names.
        is_cat.push_back(ql::contains(cat, f));
        nb::object pm = from_measure_dict(store, "proxy", f);
        if (!pm.is_valid()) {
            if (ql::contains(cont, f))
                pm = self.attr(protected_levels <= 2 ? "binary_continuous_measure" : "categorical_continuous_measure");
            else
                pm = self.attr("categorical_categorical_measure");
        }
        proxy_m.append(pm);
        nb::object cm = from_measure_dict(store, "correlation", f);
        if (!cm.is_valid()) {
            // Both sides numeric or both categorical are the plain cases; the branch after them
            // handles a mix of the two.
            if (ql::contains(cont, f) && !target_cat) cm = self.attr("continuous_continuous_measure");
            else if (is_cat.back() && target_cat) cm = self.attr("categorical_categorical_measure");
            else {
                // Counting the target's values walks the whole column, so it is done at most once,
                // and only when a feature needs the answer.
                if (target_cat && !counted) {
                    two_targets = nb::len(counter(ds.attr("target"))) == 2;
                    counted = true;
                }
                // The binary measure applies when the target is categorical with exactly two
                // values. A numeric target leads to the categorical-continuous measure.
                cm = self.attr(target_cat && two_targets ? "binary_continuous_measure" : "categorical_continuous_measure");
            }
        }
        corr_m.append(cm);
    }
}

// The registered Pearson measures on numeric columns run on typed columns read once.
void StatsRun::prepare_native_columns() {
    // Turns a two-valued text attribute into a numeric indicator, so that numeric measures can
    // take it. The converted columns are used for measuring only; group membership still comes
    // from the flags in part.
    proxy_protected = leakage::numeric_if_binary_text(part.protected_, bp.attr("privileged"), true);
    corr_target = leakage::numeric_if_binary_text(part.target, bp.attr("positive_outcome_label"), false);
    // the registered Pearson measures on numeric columns run on typed columns read once
    ms = S.measures.get();
    // Timed columns are pushed too, to keep index i equal to feature i.
    for (nb::handle col : part.columns) typed_cols.push_back(leakage::typed(col));
    typed_prot = leakage::typed(proxy_protected);
    typed_target = leakage::typed(corr_target);
    // Held for identity tests: a pass takes the native route when the chosen measure is this very
    // function.
    cramersv = ms.attr("cramersv");
    rankbiserial = ms.attr("rankbiserial");
    // Features take slots 0 to n-1, so the protected column gets n and the target n+1 in
    // correlation_pass. With 5 features these are 5 and 6; a shared slot would mix up the codes of
    // different columns.
    prot_slot = nb::len(names);
}

// Per segment and feature, how strongly the feature stands in for the protected attribute.
nb::object StatsRun::proxy_pass() {
    double proxy_thr = ql::to_double(self.attr("proxy_threshold"));
    nb::list proxy_data;
    for (size_t s = 0; s < seg_rows.size(); ++s) {
        nb::handle label = seg_labels[s];
        nb::object rows = seg_index[s];
        // Selected once per segment for the general path; the native measures take the full
        // columns along with the row numbers.
        nb::object prot = proxy_protected[rows];
        for (size_t i = 0; i < nb::len(names); ++i) {
            if (timed[i]) continue;
            nb::object f = names[i], pm = proxy_m[i];
            nb::object a = aggregate_for(proxy_aggs, "proxy_issue", pm);
            nb::object v;
            // The native routes below need the right measure and a suitable column kind: codes for
            // categorical sides, a typed column for numeric ones. Whatever does not fit goes to
            // the general path, so a new measure works there without changes here.
            if (pm.is(cramersv) && is_cat[i])
                v = leakage::native_cramers_v(codes.get(i, part.columns[i]), codes.get(prot_slot, proxy_protected),
                                              seg_rows[s]);
            else if (pm.is(rankbiserial) && !is_cat[i] && typed_cols[i].ok)
                v = leakage::native_rankbiserial(codes.get(prot_slot, proxy_protected), typed_cols[i], seg_rows[s]);
            else if (is_pearson(pm) && typed_cols[i].ok && typed_prot.ok)
                v = is_cat[i] ? leakage::native_pearson(typed_cols[i], typed_prot, seg_rows[s])
                              : leakage::native_pearson(typed_prot, typed_cols[i], seg_rows[s]);
            else {
                nb::object col = part.columns[i][rows];
                v = is_cat[i] ? measure(pm, col, prot) : measure(pm, prot, col);
            }
            const char *flag = "no_issue";
            // An undefined value is logged and then counted as tested without an issue. It must be
            // ruled out before to_double, since it may be None.
            if (is_nan(v)) note_nan("proxy measure", f, label);
            // The sign is dropped, so a strong negative relation counts too: -0.6 passes a limit
            // of 0.5. A value equal to the limit is not an issue.
            if (!is_nan(v) && std::fabs(ql::to_double(v)) > proxy_thr) {
                flag = "proxy_issue";
                c.found(a, c.build(flag, label).attr("add_feature_name")(f).attr("add_measure")(pm, v).attr("build")());
            } else {
                a.attr("add_issue_tested")();
            }
            proxy_data.append(nb::make_tuple(label, f, v, nb::str(flag), (long long)seg_rows[s].size()));
        }
    }
    nb::object proxy_df = S.pd().attr("DataFrame")(
        proxy_data, nb::arg("columns") = texts({"segment", "feature_name", "correlation", "proxy_issue", "group_volume"}));
    // Values can arrive as Python objects, and with no rows the column has object type. The cast
    // gives rank a numeric column in both cases and turns None into NaN.
    proxy_df["correlation"] = proxy_df["correlation"].attr("astype")("float64");
    // Ranks within a segment, with 1 for the highest value, so the sort below puts it at the top
    // of its segment.
    proxy_df["rank_proxy"] = proxy_df.attr("groupby")(texts({"segment"}))["correlation"].attr("rank")(nb::arg("ascending") = false);
    proxy_df = sort_by(proxy_df, {"segment", "rank_proxy"}, true);
    return proxy_df;
}

// Per segment and feature, how far its relation to the target differs between the groups.
nb::object StatsRun::correlation_pass() {
    double corr_thr = ql::to_double(self.attr("correlation_threshold"));
    nb::list corr_data;
    for (size_t s = 0; s < seg_rows.size(); ++s) {
        nb::handle label = seg_labels[s];
        nb::object rows = seg_index[s];
        // The segment's rows are split by group once and reused for each feature. Rows in neither
        // group drop out of this pass.
        nb::object priv_rows = select_rows(rows, part.priv_np), unpriv_rows = select_rows(rows, part.unpriv_np);
        // The same two row sets in native form, for the native measures.
        std::vector<int64_t> priv_native = indices(priv_rows), unpriv_native = indices(unpriv_rows);
        nb::object tp = corr_target[priv_rows], tu = corr_target[unpriv_rows];
        for (size_t i = 0; i < nb::len(names); ++i) {
            if (timed[i]) continue;
            nb::object f = names[i], cm = corr_m[i];
            nb::object a = aggregate_for(corr_aggs, "correlation_issue", cm);
            nb::object vp, vu;
            // Rank-biserial needs one categorical and one numeric side. Here either the feature or
            // the target can be the numeric one, so the test looks at the side that has to be
            // typed.
            if (cm.is(rankbiserial) && (is_cat[i] ? typed_target.ok : typed_cols[i].ok)) {
                // the categorical side's codes, the numeric side typed
                const ql_measures::Codes &x = is_cat[i] ? codes.get(i, part.columns[i]) : codes.get(prot_slot + 1, corr_target);
                const leakage::Typed &y = is_cat[i] ? typed_target : typed_cols[i];
                vp = leakage::native_rankbiserial(x, y, priv_native);
                vu = leakage::native_rankbiserial(x, y, unpriv_native);
            } else if (is_pearson(cm) && typed_cols[i].ok && typed_target.ok) {
                // Categorical side first, as in the general path below. These names hide the
                // aggregate a inside this branch; after it, a is the aggregate again.
                const leakage::Typed &a = is_cat[i] ? typed_cols[i] : typed_target, &b = is_cat[i] ? typed_target : typed_cols[i];
                vp = leakage::native_pearson(a, b, priv_native);
                vu = leakage::native_pearson(a, b, unpriv_native);
            } else {
                nb::object cp = part.columns[i][priv_rows], cu = part.columns[i][unpriv_rows];
                vp = is_cat[i] ? measure(cm, cp, tp) : measure(cm, tp, cp);
                vu = is_cat[i] ? measure(cm, cu, tu) : measure(cm, tu, cu);
            }
            // The size of the gap between the two groups, whichever has the stronger relation.
            // Values of 0.7 and 0.2 give 0.5, and so do 0.2 and 0.7. If either side is NaN, the
            // gap is NaN as well.
            nb::object diff = S.np().attr("abs")(vu.attr("__sub__")(vp));
            const char *flag = "no_issue";
            // Tested before the threshold because comparisons with NaN are false, so an undefined
            // gap would otherwise fall through to the branch that reports an issue.
            if (is_nan(diff)) {
                note_nan("correlation difference", f, label);
                a.attr("add_issue_tested")();
            } else if (ql::to_double(diff) < corr_thr) {
                a.attr("add_issue_tested")();
            } else {
                flag = "correlation_issue";
                c.found(a, c.build(flag, label).attr("add_feature_name")(f).attr("add_measure")(cm, diff).attr("build")());
            }
            // Both group values are kept next to their difference, so a reader of the frame can
            // see which group drives it. Undefined values stay in the row.
            corr_data.append(nb::make_tuple(label, f, vp, vu, diff, nb::str(flag), (long long)seg_rows[s].size()));
        }
    }
    nb::object corr_df = S.pd().attr("DataFrame")(
        corr_data, nb::arg("columns") = texts({"segment", "feature_name", "corr_privileged", "corr_unprivileged",
                                               "correlation_difference", "correlation_issue", "group_volume"}));
    corr_df["correlation_difference"] = corr_df["correlation_difference"].attr("astype")("float64");
    // Rank 1 is the widest gap within its segment.
    corr_df["rank_corr_diff"] =
        corr_df.attr("groupby")(texts({"segment"}))["correlation_difference"].attr("rank")(nb::arg("ascending") = false);
    corr_df = sort_by(corr_df, {"segment", "rank_corr_diff"}, false);
    return corr_df;
}

// A segment whose equal-opportunity difference is too large has too few features to tell the groups apart.
nb::object StatsRun::limited_features_pass() {
    nb::object sbm = store.attr("segment_bias_metrics");
    // One row per segment from the mapping of label to value. Values, index and the flags gathered
    // below all follow the mapping's own order, which is what lets lf_flags be attached by
    // position.
    nb::object bias_df = S.pd().attr("DataFrame")(
        ql::to_list(sbm.attr("values")()), nb::arg("index") = ql::to_list(sbm),
        nb::arg("columns") = texts({"equal_opp_diff"}), nb::arg("dtype") = "float64");
    // The label is also needed as a column, because issue_table selects and merges on "segment".
    bias_df["segment"] = bias_df.attr("index");
    nb::object eo = S.metrics().attr("equal_opportunity");
    double lf_thr = ql::to_double(self.attr("limited_features_threshold"));
    nb::object lf = agg["limited_features_issue"];
    nb::list lf_flags;
    for (auto [label, value] : nb::cast<nb::dict>(sbm)) {
        bool nan = is_nan(value);
        // "(all)" fills the feature's place in the message, as this metric covers the segment as a
        // whole.
        if (nan) note_nan("equal opportunity difference", nb::str("(all)"), label);
        if (!nan && ql::to_double(value) > lf_thr) {
            nb::object is = c.build("limited_features_issue", label).attr("add_metric")(eo, value).attr("build")();
            pipeline.attr("add_issue")(is);
            lf.attr("add_issue_found")(is);
            lf_flags.append(nb::str("limited_features_issue"));
        } else {
            lf.attr("metric") = eo;
            lf.attr("add_issue_tested")();
            lf_flags.append(nb::str("no_issue"));
        }
    }
    bias_df["limited_features_issue"] = S.np().attr("asarray")(lf_flags, nb::arg("dtype") = "object");
    return bias_df;
}

// One row per segment and issue, with the features behind a proxy or correlation issue.
nb::object issue_table(nb::object sampling_df, nb::handle proxy_df, nb::handle corr_df, nb::handle bias_df,
                       nb::handle group_threshold) {
    // Adds the column to the caller's frame in place. issue_summary reads it from there, so this
    // function has to run first.
    sampling_df["group_volume_issue"] = S.np().attr("where")(sampling_df["group_volume"].attr("__ge__")(group_threshold),
                                                          "no_volume_issue", "low_volume_group");
    nb::list seg_key = texts({"segment"}), seg_issue = texts({"segment", "issue"});
    // One row per segment and flag, with the list of features that got it. The "no_issue" groups
    // are removed further down by keep_issue.
    nb::object corr_issues = as_list_per_group(corr_df, texts({"segment", "correlation_issue"}), "feature_name", "Features");
    nb::object proxy_issues = as_list_per_group(proxy_df, texts({"segment", "proxy_issue"}), "feature_name", "Features");
    auto ren = [](std::initializer_list<std::pair<const char *, const char *>> kv) {
        nb::dict d;
        for (auto &[a, b] : kv) d[a] = b;
        return d;
    };
    // Each source is brought to the shape (segment, issue), so that the merges can stack them.
    // sample_issue2 also brings in "missing_sample".
    nb::object low = keep_issue(renamed(sampling_df, {"segment", "sample_issue2"}, ren({{"sample_issue2", "issue"}})), "__ne__", "no_issue");
    nb::object skew = keep_issue(renamed(sampling_df, {"segment", "sample_issue3"}, ren({{"sample_issue3", "issue"}})), "__eq__",
                                 "skewed_unpriv_sample");
    // A large enough segment is marked "no_volume_issue", which this filter lets through;
    // issue_summary drops those rows at its end.
    nb::object vol = keep_issue(renamed(sampling_df, {"segment", "group_volume_issue"}, ren({{"group_volume_issue", "issue"}})),
                                "__ne__", "no_issue");
    nb::object bias = keep_issue(renamed(bias_df, {"segment", "limited_features_issue"}, ren({{"limited_features_issue", "issue"}})),
                                 "__ne__", "no_issue");
    // The feature lists get different column names here and for proxies, so the merges do not
    // produce clashing suffixed columns.
    nb::object corr_i = keep_issue(renamed(corr_issues, {"segment", "correlation_issue", "Features"},
                                           ren({{"correlation_issue", "issue"}, {"Features", "Features_correlation"}})),
                                   "__ne__", "no_issue");
    nb::object proxy_i = keep_issue(renamed(proxy_issues, {"segment", "proxy_issue", "Features"},
                                            ren({{"proxy_issue", "issue"}, {"Features", "Features_proxy"}})),
                                    "__ne__", "no_issue");
    // empty frames carry object keys; give them the segment labels' type so the merges line up
    nb::object seg_dtype = sampling_df["segment"].attr("dtype");
    // pandas refuses to merge an object key with an integer one, which would happen as soon as one
    // kind of issue is absent.
    for (nb::object *f : {&bias, &corr_i, &proxy_i})
        if (nb::len(*f) == 0) (*f)["segment"] = (*f)["segment"].attr("astype")(seg_dtype);
    // Starts from all segments, so one without a sample issue still has a row, with NaN as its
    // issue.
    nb::object table = merge(sampling_df[seg_key], low, seg_key);
    // Joining on segment and issue adds a row for each new issue name instead of widening an
    // existing one. A segment with a proxy and a correlation issue gets two rows.
    for (nb::handle f : {skew, vol, bias, corr_i, proxy_i}) table = merge(table, f, seg_issue);
    // A row belongs to one issue, so at most one of the two lists is filled. Issues not tied to
    // features keep NaN.
    table["features"] = S.np().attr("where")(table["Features_proxy"].attr("isnull")(), table["Features_correlation"],
                                           table["Features_proxy"]);
    return sort_by(table[texts({"segment", "issue", "features"})], {"segment", "issue"}, true);
}

// Per issue and feature, the segments that have it.
nb::object issue_summary(nb::handle final_, nb::handle sampling_df) {
    nb::list seg_key = texts({"segment"});
    // Brings the segment-level flags back to each issue row, so that whole segments can be left
    // out below.
    nb::object init = merge(final_, sampling_df[texts({"group_volume_issue", "segment", "sample_issue1"})], seg_key);
    // Segments that are too small or lack a sample are left out of the per-feature summary,
    // including their other issues. They come back through missing, under the issue that ruled
    // them out.
    nb::object clean = init[init["sample_issue1"].attr("__ne__")("missing_sample").attr("__and__")(
        init["group_volume_issue"].attr("__ne__")("low_volume_group"))];
    // One row per feature in place of a list. A proxy_issue row of segment 3 with [age, income]
    // becomes two rows; if segment 5 has age as well, the summary shows age with segments [3, 5].
    nb::object clean2 = clean.attr("explode")("features");
    // groupby drops NaN keys, so issues without features need a real text here or they would
    // vanish from the summary.
    clean2["features"] = S.np().attr("where")(clean2["features"].attr("isnull")(), "N/A", clean2["features"]);
    // Rows whose issue is NaN, from segments without a sample issue, fall out in this grouping.
    nb::object clean3 =
        as_list_per_group(clean2[texts({"segment", "issue", "features"})], texts({"issue", "features"}), "segment", "segments");
    nb::object missing = final_[final_["issue"].attr("__eq__")("missing_sample").attr("__or__")(
        final_["issue"].attr("__eq__")("low_volume_group"))];
    // Grouped by issue alone, so this frame has no features column and concat fills it with NaN
    // for these rows.
    nb::object missing2 = as_list_per_group(missing, texts({"issue"}), "segment", "segments");
    nb::list parts;
    parts.append(clean3);
    parts.append(missing2);
    nb::object clean4 = S.pd().attr("concat")(parts);
    return keep_issue(clean4, "__ne__", "no_volume_issue");
}

}  // namespace

void protected_stats_execute(nb::handle self, nb::handle log, nb::handle pipeline) {
    // Holds the state of this one run. The calls below depend on their order: thresholds before
    // aggregates, data before segments, segments before the passes, and choose_measures and
    // prepare_native_columns before the proxy and correlation passes.
    StatsRun run(self, log, pipeline);
    run.record_thresholds();
    run.open_aggregates();
    run.read_data();
    run.segment_pass();
    nb::object sampling_df = run.sampling_pass();
    // Taken before issue_table adds its column to sampling_df, so the stored frame and JSON
    // contain the sampling columns alone.
    Frame sampling = volume_frame(sampling_df, run.group_threshold);
    run.choose_measures();
    run.prepare_native_columns();
    Frame proxy = volume_frame(run.proxy_pass(), run.group_threshold);
    Frame corr = volume_frame(run.correlation_pass(), run.group_threshold);
    nb::object bias_df = run.limited_features_pass();
    // Works on the unfiltered frames, so small segments also reach the final table.
    nb::object final_ = issue_table(sampling_df, proxy.df, corr.df, bias_df, run.group_threshold);
    nb::object issues_json = final_.attr("to_json")(nb::arg("orient") = "split");
    nb::object summary = issue_summary(final_, sampling_df);
    nb::object summary_json = summary.attr("to_json")(nb::arg("orient") = "records");

    // The results are written after all passes are done. If a pass throws, none of these
    // attributes is set, although recorded thresholds and issues already given to the pipeline
    // remain.
    nb::object store = run.store;
    store.attr("nr_issues_tested") = 6;
    store.attr("sampling_dataframe_clean") = sampling.clean;
    store.attr("sampling_json") = sampling.json;
    store.attr("proxy_dataframe_clean") = proxy.clean;
    store.attr("proxy_json") = proxy.json;
    store.attr("corr_dataframe_clean") = corr.clean;
    store.attr("corr_json") = corr.json;
    store.attr("issues_dataframe_final") = final_;
    store.attr("issues_json") = issues_json;
    quor::summary::write_issues_summary(store, log, summary, "segments");
    store.attr("issues__summary_json") = summary_json;
}

namespace {

// The tree segments as the store's segments: every row in one "All" segment
// when no tree found any, numbered after the labels already in the store so
// earlier segments stay.
void store_labelled_segments(nb::handle store, nb::dict labels, size_t n_rows) {
    // Later steps loop over segments, so there has to be at least one. The mask has one true per
    // training row.
    if (nb::len(labels) == 0) {
        nb::list all;
        for (size_t i = 0; i < n_rows; ++i) all.append(nb::bool_(true));
        labels["All"] = all;
    }
    // The labels already in the store decide where numbering goes on. If the next free one is 4,
    // two new rules get 4 and 5.
    nb::object known = store.attr("get")("all_segment_labels", nb::none());
    long long next = next_segment_label(known);
    nb::dict masks, rules;
    nb::list names;
    // Keys are numbers and the tree's rule text becomes the business rule. The numbers follow the
    // insertion order of labels, so they depend on the order in which the trees were merged.
    for (auto [rule, mask] : labels) {
        nb::int_ key(next++);
        names.append(key);
        masks[key] = mask;
        rules[key] = rule;
    }
    store_segments(store, masks, rules, names, known);
}

}  // namespace

void tree_segment_label_execute(nb::handle self, nb::handle log, nb::handle pipeline) {
    nb::object store = pipeline.attr("store");
    nb::object ds = store.attr("dataset");
    nb::object bp = store.attr("bias_params");
    nb::object protected_ = bp.attr("protected");
    nb::object protected_train = ds.attr("protected_training").attr("to_numpy")();
    // A copy, because the protected column is added next and the dataset's own frame must not
    // change.
    nb::object data = ds.attr("features_training").attr("copy")();
    data[protected_] = protected_train;
    pipeline.attr("add_tag")("IdentifyBiasSources - group by tree segmentation");

    nb::object cont = ds.attr("continuous_features"), cat = ds.attr("categorical_features");
    nb::dict labels, proxy_measures, corr_measures, measure_dict;
    // The inner dicts are linked before they are filled. That works because measure_dict holds
    // references to the same Python dicts the loop writes to.
    measure_dict["proxy"] = proxy_measures;
    measure_dict["correlation"] = corr_measures;
    nb::object encoder = store.attr("encoder");
    // Settings shared by the three kinds of tree. A new dict is returned on each call, so
    // additions for one kind do not leak into another.
    auto common = [&](const char *threshold) {
        nb::dict d;
        d["categorical"] = cat;
        d["continuous"] = cont;
        d["threshold"] = self.attr(threshold);
        d["protected"] = protected_;
        return d;
    };
    auto add_measures = [&](nb::dict &d) {
        d["cont_cont_measure"] = self.attr("continuous_continuous_measure");
        d["binary_cont_measure"] = self.attr("binary_continuous_measure");
        d["cat_cat_measure"] = self.attr("categorical_categorical_measure");
        d["cat_cont_measure"] = self.attr("categorical_continuous_measure");
    };
    // Goes to the correlation and skew trees, which compare outcomes between the groups. The proxy
    // trees do without it, since their y is the protected attribute itself.
    auto add_groups = [&](nb::dict &d) {
        d["privileged"] = bp.attr("privileged");
        d["unprivileged"] = bp.attr("unprivileged");
        d["positive_class"] = bp.attr("positive_outcome_label");
        d["negative_class"] = bp.attr("negative_outcome_label");
    };
    nb::dict proxy = common("proxy_threshold");
    add_measures(proxy);
    proxy["encoders"] = encoder;
    nb::dict corr = common("correlation_threshold");
    add_measures(corr);
    corr["encoders"] = encoder;
    add_groups(corr);
    nb::object target_train = ds.attr("target_training").attr("to_numpy")();

    // the proxy trees score the feature against the protected values; a
    // two-valued text attribute goes in as its privileged indicator, as in
    // the protected statistics, so the numeric measures can take it
    nb::object proxy_y = leakage::numeric_if_binary_text(protected_train, bp.attr("privileged"), true);
    // trees are looked up at call time, so the module's current classes are used
    nb::object trees = S.decisiontree.get();
    // Settings are copied into a new kw for each tree, so the loop can change score_feature in the
    // shared dict without affecting a tree's earlier arguments. Entries in settings win over those
    // set before the update.
    auto build = [&](const char *cls, nb::handle y, nb::dict settings, bool depth) {
        nb::dict kw;
        kw["x"] = data;
        kw["y"] = y;
        // The skew tree is built without this argument, so the depth limit is then up to the
        // class's default.
        if (depth) kw["max_depth"] = self.attr("max_tree_depth");
        kw["min_samples"] = quor::rca::min_samples(self.attr("group_threshold"));
        kw.update(settings);
        return kcall(trees.attr(cls), kw);
    };
    // Segments are keyed by their rule, so when two trees produce the same rule it stays a single
    // segment with the mask merged last.
    auto merge_segments = [&](nb::handle tree) { labels.update(tree.attr("get_segments")()); };
    nb::object info = log.attr("info");
    for (nb::handle col : data.attr("columns")) {
        // The protected column is in data for the trees' use but is not scored itself, as it would
        // be a perfect proxy for itself.
        if (!not_equal(col, protected_)) continue;
        // Must be set before build, which reads the settings at the time of the call.
        proxy["score_feature"] = col;
        corr["score_feature"] = col;
        nb::str name = ql::to_str(col);
        info(nb::str("Checking proxy for feature ") + name);
        nb::object pt = build("ProxyIssueDecisionTree", proxy_y, proxy, true);
        info(nb::str("Calculated proxy using ") + ql::to_str(fname(pt.attr("score_measure"))));
        // The measure the tree settled on is kept per feature. ProtectedStatsStep picks it up
        // through from_measure_dict, so both steps judge a feature by the same measure.
        proxy_measures[col] = pt.attr("score_measure");
        info(nb::str("Checking correlation for feature ") + name);
        nb::object ct = build("CorrelationIssueDecisionTree", target_train, corr, true);
        info(nb::str("Calculated correlation using ") + ql::to_str(fname(ct.attr("score_measure"))));
        corr_measures[col] = ct.attr("score_measure");
        merge_segments(pt);
        merge_segments(ct);
    }
    nb::dict skew = common("skew_threshold");
    skew["encoders"] = encoder;
    add_groups(skew);
    info("Checking Skew");
    // Runs once for the whole data and not per feature, since skew concerns outcomes and groups
    // only. Its segments are merged last.
    merge_segments(build("SkewIssueDecisionTree", target_train, skew, false));

    store.attr("segmentation_function") = "tree_segmentation";
    // Set here for choose_measures, which prefers these entries to its own choice by column kind.
    store.attr("measure_dict") = measure_dict;
    store_labelled_segments(store, labels, nb::len(target_train));
}

}  // namespace quor::steps
