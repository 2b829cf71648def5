// quor_lumbrel.core.algorithms.metric_dataset_decision_tree: the metric tree
// over a library dataset's validation part. The model predicts once, at
// construction, and the predictions go into the dataset's prediction cache.
// The tree keeps its own copy of that cache: a later tree on the same
// dataset replaces the dataset's cache, and this tree must go on scoring its
// own model's predictions.
#include "quor_lumbrel/core/algorithms/tree_engine.h"
#include "ql/module.h"
#include "ql/state.h"
#include "quor_lumbrel/core/algorithms/rate_metrics.h"
#include "quor_lumbrel/core/algorithms/tree_hints.h"
#include "quor_lumbrel/core/models/model_rows.h"

namespace {
namespace nb = nanobind;
using namespace quor::trees;

constexpr const char *kAbstract = "quor_lumbrel.core.algorithms.abstract_dataset_decision_tree";

struct State {
    ql::Ref DatasetSegment{"DatasetSegment", kAbstract, "DatasetSegment"};
    ql::Ref SplitMode{"SplitMode", kAbstract, "SplitMode"};
    ql::Ref metric_diff{"metric_diff", "quor_lumbrel.core.metrics.metrics", "metric_diff"};
    ql::Ref BiasDataset{"BiasDataset", "quor_lumbrel.core.datasets.bias_dataset", "BiasDataset"};
    ql::Ref get_calculation_handler{"get_calculation_handler", "quor_lumbrel.core.calculation_handlers",
                                    "get_calculation_handler"};
    ql::Ref uuid{"uuid", "uuid"};
    ql::Ref accuracy_metrics{"accuracy_metrics", "quor_lumbrel.core.metrics.accuracy.metrics"};
    ql::Ref bias_metrics{"bias_metrics", "quor_lumbrel.core.metrics.bias.metrics"};
    ql::Ref copy{"copy", "copy"};
    ql::Ref np{"np", "numpy"};
    ql::Ref DataFrame{"DataFrame", "pandas", "DataFrame"};
    // The class this module made, set once by the module body: super() in its
    // methods binds to it as Python's __class__ cell would.
    nb::handle cls;
};
ql::ModuleState<State> S("quor_lumbrel.core.algorithms.metric_dataset_decision_tree");

const Constraints kSettings = {
    {"maximize", Rule::Flag},          {"threshold", Rule::Real},        {"min_samples", Rule::MinSamples},
    {"max_depth", Rule::MaxDepth},     {"use_metric_diff", Rule::Flag},  {"find_most_granular", Rule::Flag},
    {"split_on_features", Rule::NamesOrNone}};

void init(nb::handle self, nb::object x, nb::object model, nb::object metric, nb::object maximize,
          nb::object threshold, nb::object min_samples, nb::object max_depth, nb::object use_metric_diff,
          nb::object find_most_granular, nb::object split_on_features, nb::object bias_params, nb::kwargs kwargs) {
    nb::dict kw;
    kw["x"] = x, kw["threshold"] = threshold, kw["min_samples"] = min_samples, kw["max_depth"] = max_depth;
    kw["maximize"] = maximize, kw["find_most_granular"] = find_most_granular;
    kw["split_on_features"] = split_on_features;
    kw["dataset_segment"] = S.DatasetSegment().attr("VALIDATION"), kw["cont_split_mode"] = S.SplitMode().attr("PERCENTILES");
    check_parameters(self, kSettings, kw, {{"use_metric_diff", use_metric_diff}});
    init_base(S.cls, self, kw, kwargs, true);
    self.attr("x") = x;
    self.attr("metric") = metric;
    self.attr("model") = model;
    self.attr("use_metric_diff") = use_metric_diff;
    self.attr("bias_params") = bias_params;
    for (const char *k : {"positive_outcome_label", "negative_outcome_label", "privileged", "unprivileged"})
        self.attr(k) = bias_params.is_none() ? nb::none() : nb::object(bias_params.attr(k));
    const bool bias = nb::isinstance(x, S.BiasDataset());
    self.attr("protected") = bias ? nb::object(x.attr("get_protected_metric_calculation_params")()) : nb::none();
    if (compare(x.attr("number_of_validation_samples"), nb::int_(0), Py_EQ))
        throw nb::value_error("The dataset has no validation data.");
    nb::object params = x.attr("get_metric_calculation_params")();
    nb::object validation_data = params[0], pre_label = params[1], target = params[2], exclude = params[3];
    nb::object handler =
        S.get_calculation_handler()("predictions", nb::handle((PyObject *)Py_TYPE(x.attr("features_validation").ptr())));
    self.attr("handler") = handler;
    self.attr("pred_label") =
        nb::str("prediction_") + ql::to_str(S.uuid().attr("uuid4")());
    nb::object pred_data = nb::none();
    const bool stored = model.is_none() && ql::truth(x.attr("has_predictions"));
    if (model.is_none() && !stored) throw nb::value_error("No model or model predictions provided in the config.");
    // Stored predictions are read as they stand: a frame that holds them as
    // a column (a Spark part) needs no "predictions" calculation for its
    // type, so whether one is registered does not matter; rows of a pandas
    // part get them as a column of their own, as a model's would be.
    if (stored && (!handler.is_none() || !nb::isinstance(validation_data, S.DataFrame()))) {
        pred_data = validation_data;
        self.attr("pred_label") = pre_label;
    } else if (!handler.is_none()) {
        nb::object r = handler(model, validation_data, nb::arg("prediction_label") = self.attr("pred_label"),
                               nb::arg("target_label") = target, nb::arg("exclude_labels") = exclude);
        pred_data = r[0];
        self.attr("pred_label") = r[1];
    } else {
        pred_data = validation_data.attr("copy")();
        pred_data[x.attr("target_name")] = target;
        pred_data[self.attr("pred_label")] =
            stored ? S.np().attr("asarray")(x.attr("prediction_validation"))
                   : quor::models::predict(model, x.attr("features_validation"));
        if (bias) pred_data[x.attr("protected_name")] = self.attr("protected");
    }
    self.attr("pred_data") = pred_data;
    x.attr("cache_predictions")(pred_data, self.attr("pred_label"), "");
    // A copy of the cache object holds this tree's frame whatever later trees
    // write into the dataset's own one.
    nb::object cache = x.attr("get_predictions_cache")();
    self.attr("predictions_cache") = cache.is_none() ? cache : S.copy().attr("copy")(cache);
}

nb::object score_rows(nb::handle self, nb::object data, nb::object pred, nb::object label, nb::object protected_) {
    nb::dict kw;
    kw["data"] = data, kw["pred"] = pred, kw["label"] = label;
    for (const char *k : {"positive_outcome_label", "negative_outcome_label"}) kw[k] = self.attr(k);
    kw["protected"] = protected_;
    for (const char *k : {"privileged", "unprivileged"}) kw[k] = self.attr(k);
    nb::object metric = self.attr("metric");
    if (ql::truth(self.attr("use_metric_diff"))) {
        kw["metric"] = metric;
        return S.metric_diff()(**kw)[metric.attr("__name__")];
    }
    return value_of(metric(**kw));
}

// The condition goes by position: the pandas datasets name that parameter
// `mask`, the Spark ones `condition`.
nb::object score_from_cache(nb::handle self, nb::handle cache, nb::handle condition) {
    nb::object data = !self.attr("handler").is_none()
                          ? cache.attr("get_data")(nb::arg("condition") = condition)
                          : nb::object(self.attr("x").attr("get_metric_calculation_params")(condition)[0]);
    return score_rows(self, data, cache.attr("get_predicted")(condition), cache.attr("get_target")(condition),
                      cache.attr("get_protected")(condition));
}

nb::object score_condition(nb::handle self, nb::handle condition) {
    nb::object x = self.attr("x");
    if (!x.attr("get_predictions_cache")().is_none()) {
        nb::object own = self.attr("predictions_cache");
        return self.attr("score_from_cache")(own.is_none() ? x.attr("get_predictions_cache")() : own, condition);
    }
    const bool bias = nb::isinstance(x, S.BiasDataset());
    nb::object protected_ =
        bias ? nb::object(x.attr("get_protected_metric_calculation_params")(nb::arg("mask") = condition)) : nb::none();
    nb::object params = x.attr("get_metric_calculation_params")(nb::arg("mask") = condition);
    nb::object handler = self.attr("handler"), model = self.attr("model");
    nb::object data, pred;
    if (!handler.is_none()) {
        nb::object r = handler(model, params[0], nb::arg("prediction_label") = self.attr("pred_label"),
                               nb::arg("target_label") = params[2], nb::arg("exclude_labels") = params[3]);
        data = r[0], pred = r[1];
    } else {
        if (model.is_none()) throw nb::value_error("No model or model predictions provided in the config.");
        data = params[0];
        pred = quor::models::predict(model, data);
    }
    return score_rows(self, data, pred, params[2], protected_);
}

// ---- a whole depth from one table -------------------------------------------------------------
//
// On a back end whose dataset sums a depth's candidate buckets in one query,
// a library rate metric is counted rather than called: per row a hit and a
// counted flag (for the group difference, each per group), summed per node,
// column and bucket; each side's value is then hits over counted rows, as
// the back end's own rate computes it (an average of the same flags), so
// the values are the metric's. Another metric, or a replaced hook, is
// scored per candidate as before.

using quor::kernels::RateKind;

bool library_handler(nb::handle handler, const char *module) {
    if (handler.is_none()) return false;
    nb::object owner = nb::getattr(handler, "__module__", nb::none());
    return !owner.is_none() && nb::cast<std::string>(ql::to_str(owner)) == module;
}

// The rate kind of the tree's metric when the back end of `frame` answers it
// with the library's own rate (and group difference), or none.
std::optional<RateKind> counted_rate(nb::handle self, nb::handle frame) {
    std::optional<RateKind> kind = library_rate(self.attr("metric"));
    const bool diff = ql::truth(self.attr("use_metric_diff"));
    if (!kind || (*kind == RateKind::Counterfactual && !diff)) return std::nullopt;
    nb::handle type((PyObject *)Py_TYPE(frame.ptr()));
    if (diff && !library_handler(S.get_calculation_handler()("metric_diff", type), "quor_lumbrel.spark.metrics.bias.metrics"))
        return std::nullopt;
    if (*kind == RateKind::Counterfactual) return kind;
    nb::object name = self.attr("metric").attr("__name__");
    const bool accuracy_family = *kind == RateKind::Accuracy || name.equal(nb::str("true_pos_rate")) ||
                                 name.equal(nb::str("true_neg_rate"));
    nb::object handler = (accuracy_family ? S.accuracy_metrics() : S.bias_metrics()).attr("get_proxy_metric_handler")(name, type);
    if (!library_handler(handler, accuracy_family ? "quor_lumbrel.spark.metrics.accuracy.metrics"
                                                  : "quor_lumbrel.spark.metrics.bias.metrics"))
        return std::nullopt;
    return kind;
}

// The tree's cached rows, where its dataset counts a depth at once and the
// metric is counted: the frame the depth's tables are summed over.
nb::object depth_frame(nb::handle self) {
    if (!keeps_hooks(self, S.cls, {"score_split", "score_condition", "score_from_cache"})) return nb::none();
    nb::object cache = self.attr("predictions_cache");
    if (cache.is_none() || !nb::hasattr(self.attr("x"), "_split_tables")) return nb::none();
    nb::object frame = cache.attr("get_data")("");
    if (nb::isinstance(frame, S.DataFrame()) || !counted_rate(self, frame)) return nb::none();
    return frame;
}

nb::object cast_int(nb::object c) { return c.attr("cast")("int"); }
nb::object both(nb::handle a, nb::handle b) {
    PyObject *r = PyNumber_And(a.ptr(), b.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}
nb::object equals(nb::handle a, nb::handle b) {
    PyObject *r = PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// Every candidate's (sizes, None, side scores, score) for each column of
// `columns` (node index, feature, continuous, candidates, conditions), from
// one table of the dataset over `frame`.
nb::list score_depth(nb::handle self, nb::handle frame, nb::handle conditions, nb::handle columns) {
    const RateKind kind = *counted_rate(self, frame);
    const bool diff = ql::truth(self.attr("use_metric_diff"));
    nb::object cache = self.attr("predictions_cache");
    auto col = [&](nb::handle name) { return frame.attr("__getitem__")(nb::str(name_token(name).c_str())); };
    nb::object pred = col(cache.attr("get_predicted")("")), label = col(cache.attr("get_target")(""));
    // hit and counted flags as the back end's rates read a row (counted None: every row)
    nb::object hit, counted = nb::none();
    switch (kind) {
    case RateKind::Accuracy: hit = equals(pred, label); break;
    case RateKind::Positive: hit = equals(pred, self.attr("positive_outcome_label")); break;
    case RateKind::TruePositive:
    case RateKind::TrueNegative:
        counted = equals(label, self.attr(kind == RateKind::TruePositive ? "positive_outcome_label" : "negative_outcome_label"));
        hit = both(counted, equals(pred, label));
        break;
    case RateKind::Counterfactual: hit = equals(pred, label); break;
    }
    nb::list sums;
    // The three rates of the accuracy family sum the same five flags, each tree reading its two: their
    // trees then ask the same tables of their roots (and of the nodes where their splits agree), which the
    // dataset counts once for them all.
    const bool family = !diff &&
                        (kind == RateKind::Accuracy || kind == RateKind::TruePositive || kind == RateKind::TrueNegative) &&
                        !self.attr("positive_outcome_label").is_none() && !self.attr("negative_outcome_label").is_none();
    size_t hit_at = 0, counted_at = 0;
    if (family) {
        nb::object same = equals(pred, label);
        nb::object positive = equals(label, self.attr("positive_outcome_label"));
        nb::object negative = equals(label, self.attr("negative_outcome_label"));
        for (nb::handle flag : {same, positive, both(positive, same), negative, both(negative, same)})
            sums.append(cast_int(nb::borrow(flag)));
        hit_at = kind == RateKind::Accuracy ? 0 : kind == RateKind::TruePositive ? 2 : 4;
        counted_at = kind == RateKind::TruePositive ? 1 : 3;
    } else if (!diff) {
        sums.append(cast_int(hit));
        if (!counted.is_none()) sums.append(cast_int(counted));
    } else {
        nb::object group = col(cache.attr("get_protected")(""));
        for (const char *g : {"privileged", "unprivileged"}) {
            nb::object in = group.attr("isin")(self.attr(g));
            sums.append(cast_int(both(hit, in)));
            sums.append(cast_int(counted.is_none() ? in : both(counted, in)));
        }
    }
    nb::list asked;
    for (nb::handle c : columns) asked.append(nb::make_tuple(c[0], c[1], c[2], c[4], c[3]));
    nb::list tables = ql::checked<nb::list>(self.attr("x").attr("_split_tables")(frame, conditions, asked, sums),
                                            "split tables");
    const long long m = min_samples_of(self);
    const bool larger = ql::truth(self.attr("maximize"));
    const bool every_row = counted.is_none() && !diff;
    nb::list out;
    size_t j = 0;
    for (nb::handle c : columns) {
        const bool continuous = ql::truth(c[2]);
        nb::list buckets = ql::to_list(tables[j++]);
        const size_t n = buckets.size() - 2;
        auto read = [&](auto &acc) {
            constexpr size_t K = std::tuple_size_v<std::decay_t<decltype(acc[0])>> - 1;
            for (size_t b = 0; b < acc.size(); ++b) {
                nb::list row = ql::to_list(buckets[b]);
                if (family) {
                    // this tree's hit and counted flags of the family's five
                    nb::list own;
                    own.append(row[hit_at]);
                    if (!every_row) own.append(row[counted_at]);
                    own.append(row[row.size() - 1]);
                    row = own;
                }
                size_t at = 0;
                for (size_t k = 0; k < K; ++k) {
                    // a counted flag left out is the row count (the table's last sum)
                    const bool is_count = every_row && k % 2 == 1;
                    acc[b][k] = is_count ? ql::to_double(row[row.size() - 1]) : ql::to_double(row[at++]);
                }
                acc[b][K] = ql::to_double(row[row.size() - 1]);
            }
        };
        quor::kernels::SideRates rates;
        if (!diff) {
            quor::kernels::BucketSums<2> acc(n + 2);
            read(acc);
            rates = quor::kernels::rates_of_sides<2>(quor::kernels::sides_of_buckets<2>(acc, n, continuous), n, kind);
        } else {
            quor::kernels::BucketSums<4> acc(n + 2);
            read(acc);
            rates = quor::kernels::rates_of_sides<4>(quor::kernels::sides_of_buckets<4>(acc, n, continuous), n, kind);
        }
        nb::list results;
        for (size_t i = 0; i < n; ++i) {
            const long long nl = rates.nl[i], nr = rates.nr[i];
            nb::object counts = nb::make_tuple(nl, nr);
            if (nl < 2 || nr < 2) {
                results.append(nb::make_tuple(counts, nb::none(), nb::make_tuple(nb::none(), nb::none()), nb::none()));
                continue;
            }
            const bool both_sides = (nl >= m && nr >= m) || (nl < m && nr < m);
            nb::object left = both_sides || nl >= m ? nb::object(nb::float_(rates.left[i])) : nb::object(nb::none());
            nb::object right = both_sides || nl < m ? nb::object(nb::float_(rates.right[i])) : nb::object(nb::none());
            results.append(nb::make_tuple(counts, nb::none(), nb::make_tuple(left, right),
                                          choose_side(left, right, nl, nr, m, larger)));
        }
        out.append(results);
    }
    return out;
}

nb::str get_title(nb::handle self) {
    return cat({self.attr("metric").attr("__name__"), nb::str(" metric RCA Decision Tree")});
}

}  // namespace

QL_MODULE("quor_lumbrel.core.algorithms.metric_dataset_decision_tree", m) {
    nb::object base = ql::imp(kAbstract).attr("QuorBaseDecisionTree");
    nb::object accuracy = ql::imp("quor_lumbrel.core.metrics.accuracy.metrics").attr("accuracy");
    ql::Class c("QuorMetricDecisionTree", m);
    c.bases({base}).doc(
        "Dataset tree that finds the segments of the validation rows of dataset `x` where the `model`'s "
        "`metric` (by default `accuracy`) passes `threshold`.\n\n"
        "A segment is a condition the dataset evaluates; it scores `metric` on the model's predictions there, or "
        "with `use_metric_diff` the difference of the metric between the privileged and the unprivileged rows "
        "that `bias_params` names. A dataset with a predictions cache is scored from it.");
    c.method("__init__", &init, nb::arg("self"), nb::arg("x"), nb::arg("model"), nb::arg("metric") = accuracy,
             nb::arg("maximize") = true, nb::arg("threshold") = 0.5, nb::arg("min_samples") = 2,
             nb::arg("max_depth") = -1, nb::arg("use_metric_diff") = false, nb::arg("find_most_granular") = false,
             nb::arg("split_on_features") = nb::none(), nb::arg("bias_params") = nb::none(), nb::arg("kwargs"));
    declare_condition_scorer(c, false);
    c.method("score_from_cache", &score_from_cache, nb::arg("self"), nb::arg("predictions_cache"),
             nb::arg("condition") = "",
             "The metric on the rows of `condition`, from the predictions, targets and protected values that "
             "`predictions_cache` holds for it.");
    c.method("score_condition", &score_condition, nb::arg("self"), nb::arg("condition"),
             "The metric on the validation rows of `condition`: from the predictions cache when the dataset has "
             "one, otherwise from the model's predictions there.");
    c.method("get_title", &get_title, nb::arg("self"), docs::kMetricTitle);
    c.method("_depth_frame", &depth_frame, nb::arg("self"),
             "The cached rows a whole depth is counted on, where the dataset sums a depth's candidates in one "
             "query and the metric is one of the library's rates; None otherwise.");
    c.method("_score_depth", &score_depth, nb::arg("self"), nb::arg("frame"), nb::arg("conditions"),
             nb::arg("columns"),
             "Every candidate's split result for each (node index, feature, continuous, candidates, conditions) "
             "of `columns`, counted from one table of the dataset over `frame`.");
    c.attr("_parameter_constraints", constraints_table(kSettings));
    S.cls = c.build().release();
    m.attr("QuorMetricDecisionTree") = S.cls;
    quor::trees::fill_dataset_tree_hints(m);
}
