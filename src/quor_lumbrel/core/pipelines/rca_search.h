// Shared by the root-cause segment search steps: one segment number per
// business rule across all trees of a run, the recording of one grown tree
// on the pipeline, and the (side, bound) pairs a threshold interval asks for.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>
#include <string>
#include <vector>
#include "ql/classes.h"
#include "ql/checked.h"
#include "ql/convert.h"
#include "quor_lumbrel/core/algorithms/shared_binning.h"
#include "quor_lumbrel/core/algorithms/unmeasured_root.h"
#include "quor_lumbrel/core/pipelines/metric_tests.h"
#include "quor_lumbrel/core/measures/drift_side.h"
#include "ql/state.h"

namespace quor {
// What the code of this header calls outside itself, resolved once on first
// use. The package owns it: a test replaces one by setting the attribute of
// the same name on quor_lumbrel.core.pipelines.
struct RcaSearchState {
    ql::Ref abstract_decision_tree{"abstract_decision_tree", "quor_lumbrel.core.algorithms.abstract_decision_tree"};
    ql::Ref DataFrame{"DataFrame", "pandas", "DataFrame"};
    ql::Ref datasets_utils{"datasets_utils", "quor_lumbrel.core.datasets.utils"};
    ql::Ref IssueAggregate{"IssueAggregate", "quor_lumbrel.core.issues", "IssueAggregate"};
    ql::Ref measures{"measures", "quor_lumbrel.core.measures"};
    ql::Ref np{"np", "numpy"};
    ql::Ref pd{"pd", "pandas"};
    ql::Ref Store{"Store", "quor_lumbrel.core.store", "Store"};
    ql::Ref utils{"utils", "quor_lumbrel.core.pipelines.pipeline_steps.utils"};
};
inline ql::ModuleState<RcaSearchState> rca_search_state("quor_lumbrel.core.pipelines");
}  // namespace quor

namespace quor::rca {
namespace nb = nanobind;

struct Side {
    bool maximize;      // the above side grows a maximising tree
    int bound;          // index of the bound in the interval
    const char *suffix; // issue name suffix
};

// Below first, then above; both ignored is refused by the constructors.
inline std::vector<Side> sides(bool ignore_lower, bool ignore_upper) {
    std::vector<Side> out;
    if (!ignore_lower) out.push_back({false, 0, "below_threshold"});
    if (!ignore_upper) out.push_back({true, 1, "above_threshold"});
    return out;
}

inline void refuse_both_ignored(nb::handle ignore_lower, nb::handle ignore_upper) {
    if (ql::truth(ignore_lower) && ql::truth(ignore_upper)) {
        PyErr_SetString(PyExc_ValueError, "Both thresholds cannot be ignored.");
        throw nb::python_error();
    }
}

inline void refuse_missing_dataset(nb::handle self, nb::handle dataset) {
    if (!dataset.is_none()) return;
    nb::object msg = nb::str("A ") + nb::str(self.type().attr("__name__")) +
                     nb::str(" object needs a Dataset object to read data from.");
    PyErr_SetObject(PyExc_ValueError, msg.ptr());
    throw nb::python_error();
}

// The threshold pair of a metric or measure: its lookup entry, else the default.
inline nb::object interval_for(nb::handle lookup, nb::handle name, nb::handle fallback) {
    if (!lookup.is_none() && ql::contains(lookup, name)) return nb::borrow(lookup[name]);
    return nb::borrow(fallback);
}

// A minimum segment size as the trees count rows: a size given as a share
// of the rows (2 % of 1,234 rows is 24.68) needs that many whole rows, so a
// fractional size is rounded up.
inline nb::object min_samples(nb::handle size) {
    if (PyFloat_Check(size.ptr()) && std::isfinite(PyFloat_AS_DOUBLE(size.ptr())))
        return nb::int_((long long)std::ceil(PyFloat_AS_DOUBLE(size.ptr())));
    return nb::borrow(size);
}

// Segment numbers handed out for a whole run of a step.
struct Numbering {
    long long next = 0;
    nb::dict existing;  // business rule -> number
};

// How far a long search has got: `done` of its `total` parts (`parts` names
// them) searched, and the segments numbered so far.
inline void log_progress(nb::handle log, size_t done, size_t total, const char *parts, const Numbering &numbers) {
    log.attr("info")(nb::str("Searched %d of %d ") + nb::str(parts) + nb::str(", %d segments so far"), nb::int_(done),
                     nb::int_(total), nb::int_(numbers.next));
}

// Grows `tree` (unless it is `grown` already), numbers its nodes and records
// them, with an issue per critical node, through update_segments.
inline void record_tree(nb::handle tree, Numbering &numbers, nb::handle pipeline, nb::handle issue_name,
                        nb::handle interval, nb::handle aggregate, nb::handle metric, nb::handle measure,
                        nb::handle feature, bool grown = false) {
    if (!grown) tree.attr("build_decision_tree")();
    nb::object critical = tree.attr("get_segments")();
    nb::object all = tree.attr("get_all_segments")(nb::arg("include_segments_below_min") = true);
    nb::dict masks, rules;
    for (nb::handle rule : all) {
        nb::object index;
        if (ql::contains(numbers.existing, rule)) {
            index = numbers.existing[rule];
        } else {
            index = nb::int_(numbers.next++);
            numbers.existing[rule] = index;
        }
        masks[index] = all[rule];
        rules[index] = rule;
    }
    nb::object update = quor::rca_search_state.utils().attr("update_segments");
    update(nb::arg("segment_masks") = masks, nb::arg("segment_business_rules") = rules, nb::arg("all_segments") = all,
           nb::arg("critical_segments") = critical, nb::arg("pipeline") = pipeline, nb::arg("issue_name") = issue_name,
           nb::arg("athreshold_interval") = interval, nb::arg("feature") = feature, nb::arg("metric") = metric,
           nb::arg("measure") = measure, nb::arg("issue_aggregate") = aggregate);
}

// A new aggregate, handed to the pipeline at once; its counts fill as the
// tree's nodes are recorded.
inline nb::object new_aggregate(nb::handle pipeline, nb::handle name, nb::handle metric, nb::handle measure,
                                nb::handle interval) {
    nb::object a = quor::rca_search_state.IssueAggregate()(
        nb::arg("name") = name, nb::arg("metric") = metric, nb::arg("measure") = measure);
    a.attr("threshold") = interval;
    pipeline.attr("add_aggregate_issue")(a);
    return a;
}

// The store a root-cause pipeline uses: the given one when truthy, else a new
// store reading through to the parent pipeline's, else a new empty one.
inline nb::object choose_store(nb::handle store, nb::handle parent) {
    if (ql::truth(store)) return nb::borrow(store);
    nb::object cls = quor::rca_search_state.Store.get();
    if (!parent.is_none()) return cls(nb::arg("parent_store") = parent.attr("store"));
    return cls();
}

// The Scott-rule grid of the dataset utility, over the two targets' own
// values: used when the datasets name their target differently, where the
// utility would look the base's name up in the comparison dataset.
inline nb::object target_breakpoints(nb::handle base, nb::handle comparison) {
    nb::object np = quor::rca_search_state.np.get(), pd = quor::rca_search_state.pd.get();
    nb::object t1 = pd.attr("Series")(base.attr("target")), t2 = pd.attr("Series")(comparison.attr("target"));
    nb::object n = base.attr("number_of_samples") + comparison.attr("number_of_samples");
    nb::object sd = np.attr("std")(pd.attr("concat")(nb::make_tuple(t1, t2)));
    nb::object cmax = ql::builtin("max")(t1.attr("max")(), t2.attr("max")());
    nb::object cmin = ql::builtin("min")(t1.attr("min")(), t2.attr("min")());
    nb::object bins = nb::int_(1);
    if (ql::truth(nb::steal(PyObject_RichCompare(sd.ptr(), nb::float_(0.0).ptr(), Py_GT)))) {
        nb::object third = nb::float_(0.3333333333333333);
        nb::object bw = (nb::float_(3.49) * sd) / nb::steal(PyNumber_Power(n.ptr(), third.ptr(), Py_None));
        bins = (cmax - cmin) / bw;
    }
    return np.attr("arange")(0, bins + nb::int_(1)) / bins * (cmax - cmin) + cmin;
}

// The breakpoints of the target over both datasets, or none for a target of
// class labels.
inline nb::object target_grid(nb::handle base, nb::handle comparison) {
    if (ql::truth(base.attr("target_categorical"))) return nb::none();
    nb::object name = base.attr("target_name");
    if (!name.equal(comparison.attr("target_name"))) return target_breakpoints(base, comparison);
    return quor::rca_search_state.datasets_utils().attr("calculate_histogram_bin_breakpoints")(
        nb::arg("base_dataset") = base, nb::arg("comparison_dataset") = comparison, nb::arg("feature_name") = name);
}

// One drift search of a run: a tree per scanned feature, measure and side
// over data shared by all trees, each side of a measure with its own issue
// aggregate. Flags and bounds left as None take the measure's side
// (ql_drift_side): a distance is searched above 0.2, a p-value below its
// significance level.
struct DriftSearch {
    nb::object tree_cls;
    nb::dict data;                                           // tree arguments shared by every tree
    nb::object prefix;                                       // issue name prefix, "..._RCA_"
    const char *feature_log = nullptr;                       // info line per feature, when set
    bool aggregate_lists_feature = false;                    // the feature joins each aggregate's features
    std::function<nb::dict(nb::handle feature)> per_feature; // tree arguments of one feature
    bool side_by_side = false;                               // trees grown on several threads at once
    bool bin_in_turn = false;                                // a feature's distance trees on one thread, in turn
    size_t most_threads = 8;                                 // at most this many at once
    bool by_cores = true;                                    // and at most half the driver's cores
    size_t columns_at_once = 0;  // and, if not 0, trees x features searched at most this (2 trees at least)
    nb::object thread_target;                                // wraps what each thread runs, when set
    bool rows_beside_test = false;                           // a binned tree reads the rows its test reads
};

// The run's two frames, shared by all its trees while the search runs: each
// tree would otherwise convert both to tables of its own.
struct SharedFrames {
    nb::list frames;
    explicit SharedFrames(const nb::dict &data) {
        for (const char *k : {"x", "y"})
            if (data.contains(k)) frames.append(data[k]);
        if (nb::len(frames)) share(true);
    }
    ~SharedFrames() {
        if (!nb::len(frames)) return;
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        try {
            share(false);
        } catch (...) {
        }
        PyErr_Clear();
        PyErr_Restore(type, value, trace);
    }
    void share(bool on) {
        quor::rca_search_state.abstract_decision_tree().attr("_share_frames")(frames, on);
    }
};

// How many segments a drift tree over `base` may score: both sides of every
// cut point of every split feature (a numeric feature has at most one cut
// point per quantile step, a categorical one a side per category), in every
// node of the tree. Reading a p-value of the best of that many segments
// against 0.05 would find "drift" in two samples of one distribution; the
// default bound of a segment search is therefore 0.05 divided by this number
// (Bonferroni), while a bound the caller gives is used as given. `levels_of`
// keeps each categorical feature's count of categories for the search's
// next trees.
inline double segments_searched(nb::handle base, nb::handle score_feature, nb::handle min_size, nb::handle depth,
                                nb::dict &levels_of) {
    const double rows = std::max(1.0, ql::to_double(base.attr("number_of_samples")));
    double size = 1.0;
    try {
        size = std::max(1.0, ql::to_double(min_size));
    } catch (nb::python_error &) {
    }
    const double step = std::max(size / rows, 0.01);
    const double cuts = std::max(1.0, std::ceil(1.0 / step) - 1.0);
    nb::object categorical = base.attr("categorical_features");
    double per_level = 0;
    for (nb::handle f : base.attr("feature_names")) {
        if (f.equal(score_feature)) continue;
        if (!ql::contains(categorical, f)) {
            per_level += 2 * cuts;
            continue;
        }
        if (!levels_of.contains(f)) {
            double levels = 2;
            try {
                levels = std::max<double>(2, (double)nb::len(base.attr("get_feature_categories")(f)));
            } catch (nb::python_error &) {
            }
            levels_of[f] = nb::float_(levels);
        }
        per_level += 2 * ql::to_double(levels_of[f]);
    }
    double levels = 5;
    try {
        const double d = ql::to_double(depth);
        if (d >= 1) levels = std::min(d, 60.0);
    } catch (nb::python_error &) {
    }
    // nodes: a full tree of that depth, or, when the minimum size stops it
    // first, two per segment of the minimum size
    const double nodes = std::min(std::pow(2.0, levels) - 1, std::max(1.0, 2 * rows / size));
    return std::max(1.0, per_level * nodes);
}

// The interval a p-value measure is searched against: the caller's when a
// lower bound is given, else the significance level over the segments the
// search may score.
inline nb::object searched_interval(nb::handle self, nb::handle name, bool below, nb::handle feature,
                                    nb::dict &levels_of) {
    nb::object lookup = self.attr("threshold_lookup"), given = self.attr("threshold_interval");
    nb::object interval = ql_drift_side::interval(name, below, lookup, given, nb::make_tuple(0.0, 0.2));
    if (!below || (!lookup.is_none() && ql::contains(lookup, name))) return interval;
    nb::tuple pair = ql::checked<nb::tuple>(ql::builtin("tuple")(given), "bounds");
    if (nb::len(pair) == 2 && !pair[0].is_none()) return interval;
    const double m = segments_searched(self.attr("base_dataset"), feature, self.attr("group_threshold"),
                                       self.attr("max_tree_depth"), levels_of);
    const double alpha = ql::to_double(ql_drift_side::p_value_interval()[0]);
    return nb::make_tuple(nb::float_(alpha / m), interval[nb::int_(1)]);
}

// Why a feature cannot be searched at all, or an empty text: its values are
// dates or durations (no measure of numbers reads them), or neither dataset
// holds a value of it. A dataset whose values cannot be read here keeps the
// feature; its trees say what they make of it.
inline std::string unsearchable(nb::handle base, nb::handle comparison, nb::handle feature) {
    try {
        nb::object a = base.attr("feature")(feature), b = comparison.attr("feature")(feature);
        const bool categorical = ql::truth(base.attr("is_categorical_feature")(feature));
        const char *times = categorical ? nullptr : ql::time_values(a) ? ql::time_values(a) : ql::time_values(b);
        if (times) return std::string("its values are ") + times + "s, not numbers";
        nb::object isna = quor::rca_search_state.pd().attr("isna");
        if (ql::truth(isna(a).attr("all")()) && ql::truth(isna(b).attr("all")()))
            return "neither dataset holds a value of it";
    } catch (nb::python_error &) {
    }
    return {};
}

// The features of a search that can be searched; each of the others is
// logged with the reason and reported nowhere.
inline nb::list searchable(nb::handle self, nb::handle log, nb::handle scanned) {
    nb::object base = self.attr("base_dataset"), comparison = self.attr("comparison_dataset");
    nb::list kept;
    for (nb::handle feature : scanned) {
        const std::string why = unsearchable(base, comparison, feature);
        if (why.empty()) kept.append(feature);
        else log.attr("warning")("drift of feature %r not searched: %s", feature, nb::str(why.c_str()));
    }
    return kept;
}

// One tree of a drift search: its feature, measure and side, and the tree
// (made when it is grown side by side, else when its turn comes).
struct DriftTree {
    nb::object measure, interval, threshold, config, tree, grown;
    bool maximize = false, below = false, first_of_measure = false;
    bool unmeasured = false;  // no measure reads the whole data: the tree is left out
    // A binned measure whose score the search's Kolmogorov-Smirnov test
    // searches too: that test reads each depth's rows of the score, so this
    // tree reads the same rows (a dataset tree shares them where its depth
    // agrees with the test's) rather than bounds and histograms of its own.
    bool beside_test = false;
};

// A tree of the search, made from its settings.
inline nb::object make_tree(nb::handle tree_cls, const DriftTree &t) {
    nb::object tree = quor::metric_tests::call_kw(tree_cls, t.config);
    if (t.beside_test) tree.attr("_beside_test") = nb::bool_(true);
    return tree;
}

// Whether an error is a tree's refusal of data no measure can read, which
// leaves that tree out of the search, not the search.
inline bool unmeasured_root(const nb::python_error &e) {
    return e.matches(PyExc_ValueError) && nb::cast<std::string>(ql::to_str(e.value())) == quor::trees::kRootUnmeasured;
}
struct FeatureTrees {
    nb::object feature;
    std::vector<DriftTree> trees;
};

// A grown tree of the search waits for its turn to be recorded, and the
// record reads each node's base mask (its segment's rows), score and size:
// the comparison masks, one flag per comparison row for each node, go at
// once. (The search alone holds these trees, and drops each once recorded.)
inline void let_comparison_masks_go(nb::handle tree) {
    nb::object nodes = nb::getattr(tree, "nodes", nb::none());
    if (!PyList_CheckExact(nodes.ptr())) return;
    nb::object ndarray = quor::rca_search_state.np().attr("ndarray");
    for (nb::handle node : nodes) {
        nb::object x = nb::getattr(node, "x_mask", nb::none()), y = nb::getattr(node, "y_mask", nb::none());
        // row flags only (a dataset tree's masks are conditions)
        if (!y.is(x) && nb::isinstance(y, ndarray)) node.attr("y_mask") = nb::none();
    }
}

// Trees grown side by side on a few threads of their own, while the caller
// records them in their order: a tree's counts run without the interpreter
// lock, so the trees' counts overlap where one tree alone would leave most
// cores idle between its nodes. Each tree is made and set growing before
// the next is made. Every thread is done (the trees not begun are dropped)
// once the pool is shut, whatever ended the search.
struct TreeGrowers {
    nb::object pool, grow, grow_in_turn;
    // With `in_turn`, a feature's distance trees (all but its p-value ones)
    // grow one after another on one thread, each node that a later one
    // reaches too binned once for both (quor::trees::SharedBinning). `wrap`,
    // when set, wraps what each thread runs.
    bool in_turn = false;
    TreeGrowers(size_t threads, nb::handle wrap, bool in_turn = false)
        : pool(ql::imp("concurrent.futures")
                   .attr("ThreadPoolExecutor")(nb::arg("max_workers") = threads,
                                               nb::arg("thread_name_prefix") = "quor-rca-tree")),
          grow(ql::function("grow", "TreeGrowers.grow", "quor_lumbrel.core.pipelines",
                            [](nb::handle tree) {
                                tree.attr("build_decision_tree")();
                                let_comparison_masks_go(tree);
                            },
                            nb::arg("tree"))),
          grow_in_turn(ql::function("grow_in_turn", "TreeGrowers.grow_in_turn", "quor_lumbrel.core.pipelines",
                                    [](nb::handle trees) {
                                        quor::trees::SharedBinning shared;
                                        const size_t n = nb::len(trees);
                                        for (size_t i = 0; i < n; ++i) {
                                            shared.later(i + 1 < n);
                                            trees[nb::int_(i)].attr("build_decision_tree")();
                                            let_comparison_masks_go(trees[nb::int_(i)]);
                                        }
                                    },
                                    nb::arg("trees"))),
          in_turn(in_turn) {
        if (wrap.is_valid() && !wrap.is_none()) {
            grow = nb::borrow(wrap)(grow);
            grow_in_turn = nb::borrow(wrap)(grow_in_turn);
        }
    }
    // The future of `tree`'s growth.
    nb::object submit(nb::handle tree) { return pool.attr("submit")(grow, tree); }
    // Trees are begun a feature at a time in the order they are recorded (a
    // feature's p-value trees, which take the longest, first), up to feature
    // `current` and then while fewer than `ahead` begun trees are not yet
    // recorded: a grown tree holds its nodes' rows until it is recorded, so
    // trees begun all at once would wait grown by the thousand on a wide
    // table. (Apart from the constructor: a tree that cannot be made leaves
    // the pool shut by the destructor.)
    size_t begun_features = 0, begun_trees = 0;
    void keep_ahead(std::vector<FeatureTrees> &features, nb::handle tree_cls, size_t current, size_t recorded,
                    size_t ahead) {
        while (begun_features < features.size() && (begun_features <= current || begun_trees < recorded + ahead)) {
            FeatureTrees &f = features[begun_features++];
            for (bool p_values : {true, false}) {
                std::vector<DriftTree *> turn;  // grown in turn: their future, once all are made
                for (DriftTree &t : f.trees)
                    if (t.below == p_values) {
                        try {
                            t.tree = make_tree(tree_cls, t);
                        } catch (nb::python_error &e) {
                            if (!unmeasured_root(e)) throw;
                            t.unmeasured = true;
                            ++begun_trees;
                            continue;
                        }
                        if (in_turn && !p_values) turn.push_back(&t);
                        else t.grown = submit(t.tree);
                        ++begun_trees;
                    }
                if (turn.size() == 1) turn.front()->grown = submit(turn.front()->tree);
                if (turn.size() < 2) continue;
                nb::list trees;
                for (DriftTree *t : turn) trees.append(t->tree);
                nb::object grown = pool.attr("submit")(grow_in_turn, trees);
                for (DriftTree *t : turn) t->grown = grown;
            }
        }
    }
    ~TreeGrowers() {
        try {
            pool.attr("shutdown")(nb::arg("wait") = true, nb::arg("cancel_futures") = true);
        } catch (nb::python_error &e) {
            e.discard_as_unraisable(pool);
        }
    }
};

// How many trees grow at once: half the cores (each tree's counts share out
// over the others), at most 8, and no more than there are trees.
inline size_t tree_threads(size_t trees, size_t most = 8) {
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return std::min<size_t>({trees, std::max<size_t>(2, cores / 2), most});
}

// The trees over a classic Spark session's frame grow side by side too: a
// tree's queries are small jobs, and while some trees' queries run on the
// executors another's is planned, or its answer read, on the driver (with
// eight threads rather than four a drift search kept two executor cores
// busier: 6-8% less time, the driver's memory a few percent more). Each
// thread takes the
// caller's job group and local properties, as a job the caller started
// would. This is the wrapper of what each thread runs, or None for a frame
// of another kind.
inline constexpr size_t kSparkTreeThreads = 8;
// A Spark drift search's trees, however many cores the driver has: their
// threads mostly wait for the executors' answers, and the values their
// split statistics hold at once are bounded across them, so twelve rather
// than seven keep the executors busier (a fifth less time on a table of
// 779,000 rows a side, the driver's memory no higher).
inline constexpr size_t kSparkDriftTreeThreads = 12;
// Each depth query of a tree buckets its rows in every column it searches,
// and what the driver's JVM holds for it (its plan, its broadcast tables,
// its answer before it comes over) grows with them: a wide table's search
// grows fewer trees at once, so that trees times columns stay within twelve
// trees of twelve columns (with twelve trees of 26 columns, the driver's heap
// of 1 GB filled with their plans and tables until a task failed out of it).
inline constexpr size_t kSparkDriftColumnsAtOnce = 144;
// Where the search's rows are held on the driver (the Spark dataset's
// `_holds_rows_on_driver`), its depths ask Spark no rows: trees times
// columns then go to twice as many, and the trees' own work on the driver
// shares out over more of its cores (on a table of 39 columns and 100,000
// rows a side, seven trees at once rather than three took a fifth less time).
inline constexpr size_t kSparkDriftHeldColumnsAtOnce = 288;
inline nb::object spark_tree_threads(nb::handle frame) {
    nb::object owner = nb::getattr(frame.type(), "__module__", nb::none());
    if (!nb::hasattr(frame, "sparkSession") || owner.is_none() ||
        nb::cast<std::string>(ql::to_str(owner)).rfind("pyspark.sql.classic.", 0) != 0)
        return nb::none();
    return ql::imp("pyspark.util").attr("inheritable_thread_target")(frame.attr("sparkSession"));
}

inline void run_drift_search(nb::handle self, nb::handle log, nb::handle pipeline, DriftSearch &s, nb::handle features) {
    SharedFrames shared(s.data);
    nb::list scanned = searchable(self, log, features);
    nb::object ignore_lower = self.attr("ignore_lower"), ignore_upper = self.attr("ignore_upper");
    Numbering numbers;
    nb::dict aggregates;  // (measure name, issue name) -> aggregate
    nb::object info = log.attr("info"), encoders = self.attr("encoders");
    const std::string tree_name = nb::cast<std::string>(ql::to_str(s.tree_cls.attr("__name__")));
    const size_t total = nb::len(scanned);
    nb::dict levels_of;  // categories per categorical feature, counted once
    std::vector<FeatureTrees> searched;
    size_t count = 0;
    for (nb::handle feature : scanned) {
        FeatureTrees &f = searched.emplace_back();
        f.feature = nb::borrow(feature);
        nb::dict feature_args = s.per_feature(feature);
        nb::object measures = self.attr("measures_list");
        const bool tested = s.rows_beside_test && ql::contains(measures, quor::rca_search_state.measures().attr("kolmogorov_smirnov"));
        for (nb::handle measure : measures) {
            nb::object name = measure.attr("__name__");
            const bool below = ql_drift_side::drifts_below(measure);
            nb::object interval = searched_interval(self, name, below, feature, levels_of);
            nb::tuple flags = ql_drift_side::ignore_flags(below, ignore_lower, ignore_upper);
            bool first = true;
            for (const auto &asked : sides(ql::truth(flags[0]), ql::truth(flags[1]))) {
                DriftTree &t = f.trees.emplace_back();
                t.measure = nb::borrow(measure), t.interval = interval;
                t.maximize = asked.maximize, t.below = below, t.first_of_measure = first;
                t.beside_test = tested && !below;
                first = false;
                t.threshold = interval[nb::int_(asked.bound)];
                nb::dict config;
                for (auto [k, v] : feature_args) config[k] = v;
                config["threshold"] = t.threshold;
                config["min_samples"] = min_samples(self.attr("group_threshold"));
                config["measure"] = measure, config["maximize"] = nb::bool_(t.maximize);
                config["find_most_granular"] = self.attr("find_most_granular");
                config["max_tree_depth"] = self.attr("max_tree_depth");
                if (!encoders.is_none()) config["encoders"] = encoders;
                t.config = quor::metric_tests::merged(
                    tree_name.c_str(), quor::metric_tests::merged(tree_name.c_str(), s.data, config), self.attr("kwargs"));
                ++count;
            }
        }
    }
    std::optional<TreeGrowers> growers;
    size_t ahead = 0, recorded = 0;  // trees begun ahead of the recording: a few per thread
    if (s.side_by_side && count > 1) {
        size_t threads = s.by_cores ? tree_threads(count, s.most_threads) : std::min(count, s.most_threads);
        if (s.columns_at_once) threads = std::min(threads, std::max<size_t>(2, s.columns_at_once / searched.size()));
        ahead = 4 * threads;
        // in turn only where there are features enough to keep every thread busy
        growers.emplace(threads, s.thread_target, s.bin_in_turn && searched.size() >= threads);
    }
    size_t done = 0;
    for (size_t i = 0; i < searched.size(); ++i) {
        FeatureTrees &f = searched[i];
        if (growers) growers->keep_ahead(searched, s.tree_cls, i, recorded, ahead);
        if (s.feature_log) info(nb::str(s.feature_log) + ql::to_str(f.feature));
        for (DriftTree &t : f.trees) {
            nb::object name = t.measure.attr("__name__");
            if (t.first_of_measure) info(nb::str("Measure = ") + ql::to_str(name));
            info(nb::str("Searching for segments ") + nb::str(t.maximize ? "above" : "below") +
                 nb::str(" the threshold ") + ql::to_str(t.threshold));
            try {
                if (t.unmeasured) {
                } else if (t.grown.is_valid()) {
                    t.grown.attr("result")();
                } else {
                    t.tree = make_tree(s.tree_cls, t);
                    t.tree.attr("build_decision_tree")();
                }
            } catch (nb::python_error &e) {
                if (!unmeasured_root(e)) throw;
                t.unmeasured = true;
            }
            if (t.unmeasured) {
                // a column no measure can read is said once per measure and side, and reported nowhere
                log.attr("warning")("%s of feature %r not searched %s the threshold: %s", name, f.feature,
                                    nb::str(t.maximize ? "above" : "below"), nb::str(quor::trees::kRootUnmeasured));
                t.tree = t.grown = t.config = nb::object();
                ++recorded;
                if (growers) growers->keep_ahead(searched, s.tree_cls, i, recorded, ahead);
                continue;
            }
            nb::object issue_name = s.prefix + nb::str(t.maximize ? "above_threshold" : "below_threshold");
            nb::object key = nb::make_tuple(name, issue_name);
            nb::object aggregate;
            if (aggregates.contains(key)) aggregate = aggregates[key];
            else aggregate = aggregates[key] = new_aggregate(pipeline, issue_name, nb::none(), t.measure, t.interval);
            if (s.aggregate_lists_feature) aggregate.attr("features").attr("add")(f.feature);
            record_tree(t.tree, numbers, pipeline, issue_name, t.interval, aggregate, nb::none(), t.measure, f.feature,
                        true);
            t.tree = t.grown = t.config = nb::object();  // its nodes and masks go now
            ++recorded;
            if (growers) growers->keep_ahead(searched, s.tree_cls, i, recorded, ahead);
        }
        // how far a long search has got
        info("Searched %d of %d features, %d segments so far", nb::int_(++done), nb::int_(total),
             nb::int_(numbers.next));
    }
}

// The refusal of a drift step without both datasets.
inline void refuse_missing_datasets(nb::handle self, nb::handle base, nb::handle comparison) {
    if (!base.is_none() && !comparison.is_none()) return;
    nb::object msg = nb::str("A ") + nb::str(self.type().attr("__name__")) +
                     nb::str(" object needs base and comparison dataset object to read data from.");
    PyErr_SetObject(PyExc_ValueError, msg.ptr());
    throw nb::python_error();
}

// The constructor of the drift search steps: checks, then the settings.
inline void drift_step_init(nb::handle self, bool has_features, nb::handle base_dataset, nb::handle comparison_dataset,
               nb::handle min_segment_size, nb::handle max_tree_depth, nb::handle threshold_lower,
               nb::handle threshold_upper, nb::handle threshold_lookup, nb::handle ignore_upper, nb::handle ignore_lower,
               nb::handle encoders, nb::handle drift_measures_list, nb::handle features, nb::handle find_most_granular,
               nb::kwargs kwargs, const char *registry = "DRIFT_MEASURES") {
    refuse_missing_datasets(self, base_dataset, comparison_dataset);
    refuse_both_ignored(ignore_lower, ignore_upper);
    // no measures named: every registered one, as the whole-data pipelines take them
    nb::object measures = drift_measures_list.is_none()
                              ? nb::object(quor::rca_search_state.measures().attr(registry))
                              : nb::borrow(drift_measures_list);
    ql_drift_side::refuse_both_ignored(measures, ignore_lower, ignore_upper);
    self.attr("base_dataset") = base_dataset;
    self.attr("comparison_dataset") = comparison_dataset;
    self.attr("threshold_interval") = nb::make_tuple(threshold_lower, threshold_upper);
    self.attr("group_threshold") = min_segment_size;
    self.attr("max_tree_depth") = max_tree_depth;
    self.attr("threshold_lookup") = threshold_lookup;
    self.attr("ignore_lower") = ignore_lower;
    self.attr("ignore_upper") = ignore_upper;
    self.attr("encoders") = encoders;
    self.attr("measures_list") = measures;
    self.attr("find_most_granular") = find_most_granular;
    self.attr("kwargs") = kwargs;
    if (has_features)
        self.attr("features") = features.is_none() ? nb::object(base_dataset.attr("feature_names")) : nb::borrow(features);
}

// A dataset's rows as the pandas trees read them; with a target label the
// target joins under that name (the base dataset's, which the trees read in
// both frames), placed by position.
// A search's own frame with its truth-value columns as the numbers 0 and 1,
// as the measures read them: the trees cut them as numbers, and their rules
// state numbers that the dataset's own boolean column is then compared with.
// Columns holding pandas' NA are read as their NumPy twins first (NaN, None),
// so a gap in a nullable column is a missing value, not an error.
inline nb::object flags_as_numbers(nb::object frame) {
    frame = ql::numpy_missing_frame(frame);
    nb::list dtypes = ql::to_list(frame.attr("dtypes"));
    for (size_t j = 0; j < dtypes.size(); ++j)
        if (nb::cast<std::string>(nb::str(dtypes[j].attr("kind"))) == "b")
            frame.attr("isetitem")((Py_ssize_t)j, ql::bools_as_numbers(frame.attr("iloc")[nb::make_tuple(
                                                       nb::slice(nb::none(), nb::none(), nb::none()), (Py_ssize_t)j)]));
    return frame;
}

// Whether pandas copies a frame's shared columns on the first write to them
// (always from pandas 3 on): then the search's frame may share the dataset's
// columns, and a frame of its own is no copy of every column.
inline bool pandas_copies_on_write() {
    static const bool copies = [] {
        const std::string version = nb::cast<std::string>(ql::to_str(ql::imp("pandas").attr("__version__")));
        return std::atoi(version.c_str()) >= 3;
    }();
    return copies;
}

inline nb::object frame_of(nb::handle ds, nb::handle target_label) {
    nb::object frame = flags_as_numbers(quor::rca_search_state.DataFrame()(
        nb::arg("data") = ds.attr("features"), nb::arg("columns") = ds.attr("feature_names"),
        nb::arg("copy") = pandas_copies_on_write() ? nb::object(nb::bool_(false)) : nb::object(nb::none())));
    if (!target_label.is_none())
        frame.attr("__setitem__")(target_label, quor::rca_search_state.np().attr("asarray")(ds.attr("target")));
    return frame;
}

// The drift root-cause pipelines' constructor: the minimum segment size, the
// one step (by keyword, with the further keywords), the store, then the base.
inline void drift_rca_init(nb::handle self, nb::handle base_cls, nb::handle step_cls, bool has_features,
                           nb::handle pipeline, nb::handle store, nb::handle base_dataset, nb::handle comparison_dataset,
                           nb::handle threshold_lower, nb::handle threshold_upper, nb::handle ignore_lower,
                           nb::handle ignore_upper, nb::handle threshold_lookup, nb::handle min_segment_size,
                           nb::handle drift_measures, nb::handle features, nb::handle encoders,
                           nb::handle find_most_granular, nb::handle kwargs);

// The root-cause pipelines' minimum segment size: the given one, else the
// ceiling of 2 % of the rows.
inline nb::object default_size(nb::handle given, nb::handle dataset, const char *rows) {
    if (!given.is_none()) return nb::borrow(given);
    return nb::float_(std::ceil(0.02 * ql::to_double(dataset.attr(rows))));
}

inline void drift_rca_init(nb::handle self, nb::handle base_cls, nb::handle step_cls, bool has_features,
                           nb::handle pipeline, nb::handle store, nb::handle base_dataset, nb::handle comparison_dataset,
                           nb::handle threshold_lower, nb::handle threshold_upper, nb::handle ignore_lower,
                           nb::handle ignore_upper, nb::handle threshold_lookup, nb::handle min_segment_size,
                           nb::handle drift_measures, nb::handle features, nb::handle encoders,
                           nb::handle find_most_granular, nb::handle kwargs) {
    using quor::metric_tests::call_kw;
    using quor::metric_tests::merged;
    nb::object size = default_size(min_segment_size, base_dataset, "number_of_samples");
    self.attr("min_segment_size") = size;
    nb::dict skw;
    skw["base_dataset"] = base_dataset, skw["comparison_dataset"] = comparison_dataset, skw["min_segment_size"] = size;
    skw["threshold_lower"] = threshold_lower, skw["threshold_upper"] = threshold_upper;
    skw["threshold_lookup"] = threshold_lookup, skw["ignore_upper"] = ignore_upper, skw["ignore_lower"] = ignore_lower;
    skw["encoders"] = encoders, skw["drift_measures_list"] = drift_measures;
    if (has_features) skw["features"] = features;
    skw["find_most_granular"] = find_most_granular;
    const std::string step_name = nb::cast<std::string>(ql::to_str(step_cls.attr("__name__")));
    nb::list steps;
    steps.append(call_kw(step_cls, merged(step_name.c_str(), skw, kwargs)));
    nb::object parent = ql::truth(pipeline) ? nb::borrow(pipeline) : nb::object(nb::none());
    nb::dict own;
    own["steps"] = steps, own["store"] = choose_store(store, parent), own["parent_pipeline"] = pipeline;
    call_kw(base_cls.attr("__init__"), merged("Pipeline.__init__", own, kwargs), nb::make_tuple(self));
}

}  // namespace quor::rca
