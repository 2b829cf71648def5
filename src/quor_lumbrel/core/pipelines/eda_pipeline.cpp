// quor_lumbrel.core.pipelines.eda_pipeline: distances between the target's
// distribution and a segment's, and the exploratory pipeline that searches the
// sensitive features for segments whose target differs.
//
// The permutation test of the Hellinger distance is the hot path (1000 random
// subsets per scored segment). When the statistic is this module's own, the
// values are factorised once and each subset's frequencies are counted over
// the integer codes; subsets come from a native generator seeded by one draw
// from numpy's process-wide generator, so a seeded run repeats exactly. Any
// other statistic is called through the interpreter on subsets chosen by
// shuffling a mask with numpy.
#include "ql/checked.h"
#include "ql/classes.h"
#include "ql/convert.h"
#include "ql/module.h"
#include "ql/numeric_view.h"

#include <cmath>
#include <random>
#include <vector>
#include "ql/state.h"
#include "quor_lumbrel/core/pipelines/pipeline_hints.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref np{"np", "numpy"};
    ql::Ref pd{"pd", "pandas"};
    ql::Ref Pipeline{"Pipeline", "quor_lumbrel.core.pipelines.pipeline", "Pipeline"};
    ql::Ref QuorEDADecisionTree{"QuorEDADecisionTree", "quor_lumbrel.core.algorithms.eda_decisiontree", "QuorEDADecisionTree"};
    ql::Ref stats{"stats", "scipy.stats"};
    ql::Ref Step{"Step", "quor_lumbrel.core.pipelines.step", "Step"};
    ql::Ref Store{"Store", "quor_lumbrel.core.store", "Store"};
    // No module is named for this entry and the next. Both are attributes that the module's own
    // initialisation below creates, so they can be resolved only after it has set them.
    ql::Ref hellinger_distance{"hellinger_distance"};
    ql::Ref GetEDASegmentsStep{"GetEDASegmentsStep"};
};
ql::ModuleState<State> S("quor_lumbrel.core.pipelines.eda_pipeline");
}  // namespace

namespace {
namespace nb = nanobind;
constexpr const char *kMod = "quor_lumbrel.core.pipelines.eda_pipeline";
// Scales the distance to the range 0 to 1: for two disjoint samples without missing values the
// squared differences add up to 1 + 1 = 2, and sqrt(2) / sqrt(2) is 1.
const double kSqrt2 = std::sqrt(2.0);

// The module's own Hellinger statistic, kept by identity: only that function
// takes the native path, whatever the module attribute is later set to.
nb::handle g_hellinger_stat;


// Integer codes of the values of both samples, one category per distinct
// value; a missing value is code -1 and matches no category.
struct Codes {
    // Codes of the first and second sample, in their original order. Missing values keep their
    // place, so the vector sizes are the full sample sizes that the shares are divided by.
    std::vector<int64_t> a, b;
    int64_t categories = 0;
};

// Copies a one-dimensional array of numbers into C++ memory, so that later counting needs no
// Python object. The output is sized by rows and filled by elements, so the two must agree.
std::vector<int64_t> to_vector(nb::handle arr) {
    std::vector<int64_t> out;
    ql::NumericView v(arr);
    out.resize((size_t)v.rows());
    v.visit([&](auto c) { for (Py_ssize_t i = 0; i < c.size; ++i) out[(size_t)i] = (int64_t)c[i]; });
    return out;
}

// Codes both samples in one go, since codes from two separate calls would not be comparable. For
// x, y, x and y, z the joint codes are 0, 1, 0, 1, 2, which split into 0, 1, 0 and 1, 2 with three
// categories.
Codes factorise(nb::handle d1, nb::handle d2) {
    // The object dtype keeps the values as given, so joining the samples does not convert one to
    // the other's type.
    nb::object s1 = S.pd().attr("Series")(ql::to_list(d1), nb::arg("dtype") = "object");
    nb::object s2 = S.pd().attr("Series")(ql::to_list(d2), nb::arg("dtype") = "object");
    nb::list parts;
    parts.append(s1);
    parts.append(s2);
    nb::object both = S.pd().attr("concat")(parts, nb::arg("ignore_index") = true);
    // pandas returns the codes and the distinct values; by default a missing value gets code -1
    // and is not among the distinct values, hence not in `categories`.
    nb::object fac = S.pd().attr("factorize")(both);
    std::vector<int64_t> all = to_vector(S.np().attr("ascontiguousarray")(fac[0], nb::arg("dtype") = "int64"));
    Codes c;
    size_t n1 = (size_t)nb::len(s1);
    c.a.assign(all.begin(), all.begin() + (long)n1);
    c.b.assign(all.begin() + (long)n1, all.end());
    c.categories = (int64_t)nb::len(nb::object(fac[1]));
    return c;
}

// Returns counts, not shares; the callers divide by the sample size. Code -1 must be skipped, as
// it would index before the start of the vector.
std::vector<double> frequencies(const std::vector<int64_t> &codes, int64_t k) {
    std::vector<double> f((size_t)k, 0.0);
    for (int64_t c : codes)
        if (c >= 0) f[(size_t)c] += 1.0;
    return f;
}

// Takes counts over the same categories and turns them into shares. For counts 2, 0 and 1, 1 with
// both sizes 2, the differences are 1 - 0.707 and 0 - 0.707, the squares add up to about 0.586,
// and the result is about 0.541. The sizes include missing values, so the shares of a sample with
// gaps add up to less than 1.
double hellinger(const std::vector<double> &p_counts, double n1, const std::vector<double> &q_counts, double n2) {
    double s = 0.0;
    for (size_t m = 0; m < p_counts.size(); ++m) {
        double d = std::sqrt(p_counts[m] / n1) - std::sqrt(q_counts[m] / n2);
        s += d * d;
    }
    return std::sqrt(s) / kSqrt2;
}

// The Python error has to be set first: `nb::python_error` picks up the pending one when it is
// constructed.
[[noreturn]] void zero_division() {
    PyErr_SetString(PyExc_ZeroDivisionError, "division by zero");
    throw nb::python_error();
}

double calculate_hellinger_distance(nb::object d1, nb::object d2) {
    Codes c = factorise(d1, d2);
    double n1 = (double)c.a.size(), n2 = (double)c.b.size();
    // With exactly one sample empty its shares would be 0 / 0, so this raises. Two empty samples
    // pass on to the next line and are at distance 0.
    if ((n1 == 0) != (n2 == 0)) zero_division();
    if (n1 == 0) return 0.0;
    return hellinger(frequencies(c.a, c.categories), n1, frequencies(c.b, c.categories), n2);
}

// Draws `num_samples` random subsets of `k` parent values without replacement and returns each
// one's Hellinger distance to the whole parent. Values are coded once and subsets are handled as
// index lists.
nb::object subset_null_native(nb::object parent, size_t k, size_t num_samples) {
    // The empty second sample only satisfies the signature; `c.b` is not used.
    Codes c = factorise(parent, nb::list());
    size_t n = c.a.size();
    // The subsets are drawn from the parent's values: a subset larger than
    // them (a frame whose len() counts rows while its values are its column
    // labels) cannot be drawn.
    if (k > n)
        throw nb::value_error(("subsets of " + std::to_string(k) + " values cannot be drawn from " +
                               std::to_string(n) + " values of the parent distribution")
                                  .c_str());
    nb::object out = S.np().attr("empty")(num_samples, nb::arg("dtype") = "float64");
    if (num_samples == 0) return out;
    // An empty subset of a non-empty parent raises as `calculate_hellinger_distance` does, and
    // keeps the division by `k` below from being 0 / 0.
    if (k == 0 && n > 0) zero_division();
    std::vector<double> p = frequencies(c.a, c.categories);
    std::vector<double> values(num_samples);
    // one draw from the process-wide generator seeds this call's subsets
    uint64_t seed = ql::as_integer<uint64_t>(S.np().attr("random").attr("randint")(0, nb::int_(1LL << 62)));
    {
        // The block works on C++ vectors alone, so other Python threads may run meanwhile. That is
        // why the distances go to `values` first and reach the numpy array only after the block
        // ends.
        nb::gil_scoped_release release;
        std::mt19937_64 rng(seed);
        std::vector<uint32_t> idx(n);
        // Filled once and not reset between subsets: a partial shuffle that starts from any
        // permutation still gives each subset the same chance.
        for (size_t i = 0; i < n; ++i) idx[i] = (uint32_t)i;
        std::vector<double> q((size_t)c.categories);
        // For n = 10 and k = 7, 7 > 5, so the 3 values left out are drawn and the subset's counts
        // are the parent's minus theirs. For k = 5 the subset itself is drawn. At most half of the
        // values are swapped per subset.
        bool complement = k > n / 2;  // draw the smaller side, count the other by difference
        size_t draw = complement ? n - k : k;
        for (size_t it = 0; it < num_samples; ++it) {
            // A Fisher-Yates shuffle stopped after `draw` steps: position i swaps with a random
            // position from i to n - 1, so the first `draw` indices are distinct and random. With
            // k equal to n nothing is drawn and the subset is the whole parent.
            for (size_t i = 0; i < draw; ++i) {
                std::uniform_int_distribution<size_t> pick(i, n - 1);
                std::swap(idx[i], idx[pick(rng)]);
            }
            std::fill(q.begin(), q.end(), 0.0);
            for (size_t i = 0; i < draw; ++i) {
                int64_t code = c.a[idx[i]];
                if (code >= 0) q[(size_t)code] += 1.0;
            }
            // Works with missing values too, since both `p` and `q` leave them out.
            if (complement)
                for (size_t m = 0; m < q.size(); ++m) q[m] = p[m] - q[m];
            // The same formula as `hellinger`, written out with the subset size as second divisor.
            // The two must stay alike, because `hellinger_distance` compares these results with
            // one from there.
            double s = 0.0;
            for (size_t m = 0; m < q.size(); ++m) {
                double d = std::sqrt(p[m] / (double)n) - std::sqrt(q[m] / (double)k);
                s += d * d;
            }
            // An empty parent gives 0, in line with the distance of two empty samples.
            values[it] = n == 0 ? 0.0 : std::sqrt(s) / kSqrt2;
        }
    }
    for (size_t i = 0; i < num_samples; ++i) out[nb::int_(i)] = values[i];
    return out;
}

// Builds the distribution that a subset's distance to its parent has by chance, on the native path
// or by calling the statistic once per subset.
nb::object calculate_subset_distance_dist(nb::object parent_dist, nb::object dist2, nb::object distance_statistic,
                                          nb::int_ num_samples) {
    size_t n1 = (size_t)PyObject_Length(parent_dist.ptr()), n2 = (size_t)PyObject_Length(dist2.ptr());
    size_t samples = ql::as_integer<size_t>(num_samples);
    // The subset takes the smaller size and the mask the larger, whichever argument that comes
    // from.
    size_t n = std::max(n1, n2), k = std::min(n1, n2);
    // Compares the function object itself, so a wrapper or a replacement with the same name is
    // called through the interpreter like any other statistic.
    if (distance_statistic.is(g_hellinger_stat) && n1 >= n2) return subset_null_native(parent_dist, k, samples);
    nb::object out = S.np().attr("empty")(samples, nb::arg("dtype") = "float64");
    nb::object mask = S.np().attr("zeros")(n, nb::arg("dtype") = "bool");
    // Shuffling moves the true entries but keeps their number, so each subset has exactly `k`
    // values. For k = 2 and n = 5 the mask starts as two true and three false entries.
    mask[nb::slice(nb::none(), nb::int_(k), nb::none())] = true;
    nb::object shuffle = S.np().attr("random").attr("shuffle");
    // The array form is there to be indexed with the mask; the statistic still receives the parent
    // as the caller passed it.
    nb::object parent = S.np().attr("asarray")(parent_dist);
    for (size_t i = 0; i < samples; ++i) {
        // Shuffles in place from numpy's global generator, so results follow the seed set there,
        // and each subset continues from the previous arrangement.
        shuffle(mask);
        out[nb::int_(i)] = distance_statistic(parent_dist, parent[mask]);
    }
    return out;
}

// A permutation test: the observed distance is compared with those of 1000 random subsets. Passing
// the kept function object selects the native path whenever the first sample is at least as long
// as the second.
nb::tuple hellinger_distance(nb::object d1, nb::object d2) {
    double distance = calculate_hellinger_distance(d1, d2);
    nb::object null = calculate_subset_distance_dist(d1, d2, nb::borrow(g_hellinger_stat), nb::int_(1000));
    size_t size = (size_t)nb::len(null);
    size_t at_least = 0;
    ql::NumericView v(null);
    // Ties count as at least as far. If 30 of the 1000 subsets reach the observed distance the
    // p-value is 0.03; if none does it is exactly 0.
    v.visit([&](auto c) { for (Py_ssize_t i = 0; i < c.size; ++i) at_least += (double)c[i] >= distance; });
    return nb::make_tuple(distance, size ? (double)at_least / (double)size : std::nan(""));
}

// ---- step and pipeline ----

void step_init(nb::handle self, nb::object sensitive_features, nb::object distance_metric, nb::object threshold,
               nb::object min_samples, nb::object simplify) {
    self.attr("sensitive_features") = sensitive_features;
    self.attr("distance_metric") = distance_metric;
    self.attr("significance_threshold") = threshold;
    self.attr("min_samples") = min_samples;
    self.attr("simplify_segments") = simplify;
}

// Builds a table of the sensitive features, fits the segment tree to it and the target, and leaves
// the tree's summary in the store.
void step_execute(nb::handle self, nb::handle log, nb::handle pipeline, nb::kwargs) {
    nb::object dataset = pipeline.attr("store").attr("dataset");
    // None and an empty list both mean all features. The names are written back to the step, so a
    // later run of the same step keeps them even if the store then holds another dataset.
    if (!ql::truth(self.attr("sensitive_features"))) self.attr("sensitive_features") = dataset.attr("feature_names");
    nb::object features = self.attr("sensitive_features");
    nb::dict columns;
    nb::object to_numeric = S.pd().attr("to_numeric");
    for (nb::handle f : features) {
        nb::object col = dataset.attr("feature")(f);
        // Numbers held as text become numbers: "1", "2" turns into 1, 2. A column with a value
        // that cannot be converted, such as "a", raises ValueError or TypeError and is used as it
        // is.
        try {
            col = to_numeric(col);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        }
        // pandas lines up the Series of a dict by index label, so without a fresh index columns
        // with differing labels would be misaligned or get gaps.
        columns[f] = col.attr("reset_index")(nb::arg("drop") = true);
    }
    nb::object table = S.pd().attr("DataFrame")(columns, nb::arg("columns") = ql::to_list(features));
    nb::object target = dataset.attr("target");
    // The dataset decides which features are categorical, not the conversion above: a categorical
    // column whose values became numbers is still passed as categorical.
    nb::object fset = nb::set(features);
    nb::list categorical = ql::to_list(fset.attr("intersection")(dataset.attr("categorical_features")));
    nb::list continuous = ql::to_list(fset.attr("intersection")(dataset.attr("continuous_features")));
    log.attr("info")("Running target distribution segment analysis.");
    nb::object tree = S.QuorEDADecisionTree()(
        nb::arg("x") = table, nb::arg("y") = target, nb::arg("categorical") = categorical,
        nb::arg("continuous") = continuous, nb::arg("threshold") = self.attr("significance_threshold"),
        nb::arg("distance_metric") = self.attr("distance_metric"), nb::arg("min_samples") = self.attr("min_samples"));
    log.attr("info")("Getting segments with differing target distributions.");
    // `get_EDA_summary` reads this attribute, so it needs this step to have run.
    pipeline.attr("store").attr("eda_summary") =
        tree.attr("get_demographic_summary")(nb::arg("merge_subsegments") = self.attr("simplify_segments"));
}

// Puts the dataset into the store, seeds numpy, settles the defaults and then runs the base
// class's initialiser.
void pipeline_init(nb::handle self, nb::object dataset, nb::object store, nb::object sensitive_features,
                   nb::object distance_metric, nb::object threshold, nb::object min_samples, nb::object simplify,
                   nb::object random_seed, nb::kwargs kwargs) {
    if (!ql::truth(dataset)) throw nb::value_error("A BiasEDAPipeline object needs a Dataset.");
    if (store.is_none()) store = S.Store()();
    // `step_execute` finds its dataset here. A store passed in by the caller has its `dataset`
    // replaced.
    store.attr("dataset") = dataset;
    // This reseeds the generator of the whole process, not one private to the pipeline. Both paths
    // of the permutation test depend on it; with None numpy seeds itself unpredictably and runs
    // differ.
    S.np().attr("random").attr("seed")(random_seed);
    self.attr("sensitive_features") =
        ql::truth(sensitive_features) ? nb::object(ql::to_list(sensitive_features)) : nb::object(dataset.attr("feature_names"));
    // Chosen by the target's kind: Hellinger compares frequencies of categories, the
    // Kolmogorov-Smirnov test compares ordered values. Both return the distance with its p-value.
    if (distance_metric.is_none())
        distance_metric = ql::truth(dataset.attr("target_categorical")) ? S.hellinger_distance.get()
                                                                         : nb::object(S.stats().attr("ks_2samp"));
    // The settings are on `self` before `Pipeline.__init__` is called, so `init_steps`, which
    // reads them, would work even when called from there.
    self.attr("distance_metric") = distance_metric;
    self.attr("significance_threshold") = threshold;
    self.attr("min_samples") = min_samples;
    self.attr("simplify_segments") = simplify;
    // Without this check a second `store` would be overwritten by the assignment below instead of
    // being reported.
    if (kwargs.contains("store")) throw nb::type_error("got multiple values for argument 'store'");
    nb::dict kw;
    kw.update(kwargs);
    kw["store"] = store;
    // `__init__` is taken from the class, not from an instance, so `self` has to be passed
    // explicitly as the first argument.
    nb::list args;
    args.append(self);
    PyObject *r = PyObject_Call(S.Pipeline().attr("__init__").ptr(),
                                nb::tuple(args).ptr(), kw.ptr());
    if (!r) throw nb::python_error();
    Py_DECREF(r);
    self.attr("add_tag")("Bias EDA pipeline");
}

}  // namespace

// The defaults named in this text repeat those in the binding of `__init__` below; a change to one
// needs the other.
constexpr const char *kInitDoc =
    "Sets up the exploration of a dataset.\n\n"
    "Searches the sensitive features for segments whose target distribution differs significantly from "
    "the whole dataset's, with an EDA segment tree.\n\n"
    "Parameters\n----------\n"
    "dataset : Dataset\n"
    "    the data to explore.\n"
    "store : Store, default None\n"
    "    the store of the results; None makes a new one.\n"
    "sensitive_features : list of str, default None\n"
    "    the features the segments are made of; None takes all.\n"
    "distance_metric : callable, default None\n"
    "    the distance of two target samples with its p-value; None takes `hellinger_distance` for a "
    "categorical target, else scipy's `ks_2samp`.\n"
    "significance_threshold : float, default 0.05\n"
    "    the p-value below which a segment's target differs.\n"
    "min_samples : int, default 1\n"
    "    the fewest rows of a segment.\n"
    "simplify_segments : bool, default True\n"
    "    whether sub-segments are merged in the summary.\n"
    "random_seed : int, default 13\n"
    "    the seed set on numpy's generator for the permutation tests.\n"
    "**kwargs\n"
    "    passed on to `Pipeline`.\n\n"
    "Raises\n------\n"
    "ValueError\n    without a dataset.";

QL_MODULE("quor_lumbrel.core.pipelines.eda_pipeline", m) {
    m.attr("_SQRT2") = kSqrt2;
    // Sets the function on the module and also returns it, which lets the next statement keep the
    // object.
    auto def = [&](const char *name, auto fn, auto... extra) {
        nb::object f = ql::function(name, name, kMod, fn, extra...);
        m.attr(name) = f;
        return f;
    };
    // `release()` hands over the reference without dropping it, so the function outlives any
    // reassignment of the module attribute and the identity test stays valid.
    g_hellinger_stat = def("calculate_hellinger_distance", &calculate_hellinger_distance, nb::arg("dist1"),
                           nb::arg("dist2"),
                           "The Hellinger distance between the value frequencies of two samples (0 for equal "
                           "distributions, 1 for disjoint ones).").release();
    def("calculate_subset_distance_dist", &calculate_subset_distance_dist, nb::arg("parent_dist"), nb::arg("dist2"),
        nb::arg("distance_statistic"), nb::arg("num_samples") = 1000,
        "The distances of random subsets of a parent sample to it: the distribution the distance of a subset "
        "of that size would have by chance.\n\n"
        "Parameters\n----------\n"
        "parent_dist : array-like\n    the parent sample.\n"
        "dist2 : array-like\n    the sample whose size the subsets take (the smaller size of the two).\n"
        "distance_statistic : callable\n    the distance of two samples, e.g. `calculate_hellinger_distance`.\n"
        "num_samples : int, default 1000\n    the number of random subsets.\n\n"
        "Returns\n-------\n"
        "numpy.ndarray\n    one distance per subset.");
    def("hellinger_distance", &hellinger_distance, nb::arg("dist1"), nb::arg("dist2"),
        "The Hellinger distance between two samples and its p-value: the share of 1000 random subsets of the "
        "first sample, of the second's size, at least as far from it.\n\n"
        "Returns\n-------\n"
        "tuple of float\n    (distance, p-value).");

    // Looked up while the module loads, because a default argument needs its value at definition;
    // importing this module therefore imports scipy.stats.
    nb::object ks = S.stats().attr("ks_2samp");
    // Used on its own, the step defaults to `ks_2samp` whatever the target is. The choice by kind
    // of target is made in `pipeline_init`.
    m.attr("GetEDASegmentsStep") = ql::Class("GetEDASegmentsStep", m)
        .base(S.Step.get())
        .doc("Step for finding EDA clusters")
        .method("__init__", &step_init, nb::arg("self"), nb::arg("sensitive_features") = nb::none(),
                nb::arg("distance_metric") = ks, nb::arg("significance_threshold") = 0.05,
                nb::arg("min_samples") = 1, nb::arg("simplify_segments") = true)
        .method("execute", &step_execute, nb::arg("self"), nb::arg("log"), nb::arg("pipeline"), nb::arg("kwargs"))
        .build();
    ql::Class c("BiasEDAPipeline", m);
    c.base(S.Pipeline.get());
    c.doc("The Bias Exploratory Data Analysis (EDA) Pipeline");
    c.attr("TYPE", nb::str("EDA"));
    c.method("__init__", &pipeline_init, nb::arg("self"), nb::arg("dataset") = nb::none(), nb::arg("store") = nb::none(),
             nb::arg("sensitive_features") = nb::none(), nb::arg("distance_metric") = nb::none(),
             nb::arg("significance_threshold") = 0.05, nb::arg("min_samples") = 1,
             nb::arg("simplify_segments") = true, nb::arg("random_seed") = 13, nb::arg("kwargs"), kInitDoc);
    // The arguments are positional and must keep the order of `step_init`.
    c.method("init_steps", [](nb::handle self) {
        nb::list l;
        l.append(S.GetEDASegmentsStep()(
            self.attr("sensitive_features"), self.attr("distance_metric"), self.attr("significance_threshold"),
            self.attr("min_samples"), self.attr("simplify_segments")));
        self.attr("steps") = l;
    }, nb::arg("self"), "Makes the pipeline's step, a `GetEDASegmentsStep` with the pipeline's settings, in place of "
                        "any steps given.");
    // The copy is deep so that a caller who edits the table does not change the one in the store.
    c.method("get_EDA_summary", [](nb::handle self) {
        return self.attr("store").attr("eda_summary").attr("copy")(nb::arg("deep") = true);
    }, nb::arg("self"), "A copy of the summary of the segments found (`eda_summary` of the store), a DataFrame.");
    m.attr("BiasEDAPipeline") = c.build();
    // Called last, when the functions and both classes are already set on the module.
    quor::pipelines::fill_pipeline_hints(m);
}
