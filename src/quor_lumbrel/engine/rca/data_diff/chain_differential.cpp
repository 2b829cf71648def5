// quor_lumbrel.engine.rca.data_diff.chain_differential: walks lineage chains
// (child first) and compares every data frame with its parent's through
// DataDifferential, for the metrics the caller asks for.
#include "ql/checked.h"
#include "quor_lumbrel/engine/rca/data_diff/diff_stats.h"

namespace {
namespace nb = nanobind;
using namespace quor::data_diff;

// Must stay equal to the name given to QL_MODULE below: the module state is keyed by it, and the
// local function made in run_all reports it as its module.
constexpr const char *kMod = "quor_lumbrel.engine.rca.data_diff.chain_differential";
// These strings are both the attribute names on a ChainDifferential and the keys of its results.
// Their order has to match the array built in init (validation data, validation labels, training
// data, training labels); a change to one alone would store chains under the wrong names.
const char *kChains[] = {"validation_dataset_chain", "validation_labs_chain", "training_dataset_chain",
                         "training_labs_chain"};

// SingleChainDifferential is given no source module because this module defines the class itself,
// while DataDifferential comes from its own module.
struct State {
    ql::Ref DataDifferential{"DataDifferential", "quor_lumbrel.engine.rca.data_diff.data_differential", "DataDifferential"};
    ql::Ref SingleChainDifferential{"SingleChainDifferential"};
};
ql::ModuleState<State> S(kMod);

// The operation is looked up on the class at each call, so a static method replaced on
// DataDifferential takes effect here as well.
nb::object DD(const char *op) { return S.DataDifferential().attr(op); }

// The difference operation of a metric name and the keyword that takes the target column.
bool metric_op(const std::string &name, const char *&op, const char *&kw) {
    // The keyword differs by row because the operations name the target column differently:
    // diff_mi takes it as label_col and diff_target_corr_fisher as target, while the others leave
    // it out through exclude_col. Each name must match an argument name bound on DataDifferential,
    // or the call fails with a TypeError.
    static const struct {
        const char *name, *op, *kw;
    } table[] = {{"moments", "diff_moments", "exclude_col"},
                 {"mi", "diff_mi", "label_col"},
                 {"corr", "diff_corr_matrix", "exclude_col"},
                 {"corr_det", "diff_corr_det", "exclude_col"},
                 {"corr_avg", "diff_corr_avg_distance", "exclude_col"},
                 {"cv", "diff_cv", "exclude_col"},
                 {"target_corr", "diff_target_corr_fisher", "target"}};
    for (auto &row : table)
        if (name == row.name) {
            op = row.op;
            kw = row.kw;
            return true;
        }
    // op and kw are left untouched for an unknown name, so a caller may read them only after a
    // true result.
    return false;
}

// The type test comes before the cast, so an entry that is not a string is passed over here and
// reported later by pair_result, instead of raising.
bool asks_for_mi(nb::handle metrics) {
    for (nb::handle name : metrics)
        if (PyUnicode_Check(name.ptr()) && nb::cast<std::string>(name) == "mi") return true;
    return false;
}

// The moments of a frame always; its mutual information with the label only
// when the caller asked for "mi": the estimator costs far more than every
// other statistic of a step together.
nb::dict raw_metrics(nb::handle df, nb::handle target, bool with_mi) {
    nb::dict d;
    // The target is left out of the moments but serves as the label of the mutual information
    // below, so one argument plays two opposite roles.
    d["moments"] = DD("calc_moments")(df, nb::arg("exclude_col") = target);
    if (with_mi) d["mi"] = DD("calc_mi")(df, nb::arg("label_col") = target);
    return d;
}

nb::dict pair_result(nb::handle child_df, nb::handle parent_df, nb::handle metrics, nb::handle exclude_col,
                     nb::handle target_name) {
    // A set exclude_col takes the place of target_name in all that follows, including as the label
    // of "mi" and the target of "target_corr". With exclude_col "y" and target_name "target", the
    // column used is "y".
    nb::object target = is_set(exclude_col) ? nb::borrow(exclude_col) : nb::borrow(target_name);
    nb::dict out;
    // Decided once for both frames, so the raw metrics of child and parent hold the same keys.
    const bool with_mi = asks_for_mi(metrics);
    out["raw_child_metrics"] = raw_metrics(child_df, target, with_mi);
    out["raw_parent_metrics"] = raw_metrics(parent_df, target, with_mi);
    nb::dict diffs;
    for (nb::handle name : metrics) {
        const char *op = nullptr, *kw = nullptr;
        // The name is turned into text before its type is known, so that the message below can
        // quote a non-string entry: 5 gives "Unknown metric '5'".
        std::string n = nb::cast<std::string>(ql::to_str(name));
        // An object that merely prints like a metric name does not pass the type test, in line
        // with asks_for_mi.
        if (PyUnicode_Check(name.ptr()) && metric_op(n, op, kw)) {
            nb::dict kwargs;
            kwargs[kw] = target;
            diffs[name] = DD(op)(child_df, parent_df, **kwargs);
        } else {
            // An unknown metric becomes a text entry under its own key instead of an exception, so
            // the other metrics of the step are still computed.
            diffs[name] = nb::str(("Unknown metric '" + n + "'").c_str());
        }
    }
    out["diffs"] = diffs;
    return out;
}

// Builds a new list and leaves the caller's chain as it was. Dropping lazy states makes their
// neighbours adjacent: for [A, lazy B, C], A is compared with C, and the step indices 0 and 1
// refer to the filtered list.
nb::list non_lazy(nb::handle chain) {
    nb::list out;
    for (nb::handle s : chain)
        if (!ql::truth(s.attr("is_lazy"))) out.append(s);
    return out;
}

// Only None brings in the default. An empty list stays empty and gives empty diffs, though the raw
// moments are still computed.
nb::object default_metrics(nb::handle metrics) {
    if (!metrics.is_none()) return nb::borrow(metrics);
    nb::list l;
    l.append("moments");
    return l;
}

// Entry for the last state of a chain, which has no parent: it holds the state and a message, with
// no metrics and no parent_state key.
nb::dict closing_step(nb::handle child, Py_ssize_t i) {
    nb::dict d;
    d["child_state"] = child;
    d["info"] = nb::str(("No parent above index " + std::to_string(i)).c_str());
    return d;
}

// The keys of the pair result are laid flat beside the two states. They are copied last, so a key
// named child_state or parent_state in the pair would replace the one set here.
nb::dict compared_step(nb::handle child, nb::handle parent, nb::dict pair) {
    nb::dict d;
    d["child_state"] = child;
    d["parent_state"] = parent;
    for (auto [k, v] : pair) d[k] = v;
    return d;
}

nb::object compute_for_parent_child(nb::object child_df, nb::object parent_df, nb::object metrics,
                                    nb::object exclude_col, nb::object target_name) {
    return pair_result(child_df, parent_df, metrics, exclude_col, target_name);
}

// Walks one chain pairwise. Three loaded states give step 0 comparing 0 with 1, step 1 comparing 1
// with 2, and step 2 as the closing entry.
nb::object single_chain(nb::object chain, nb::object metrics, nb::object exclude_col, nb::object target_name) {
    metrics = default_metrics(metrics);
    // The binding's default is None, so the fallback name is filled in here; an explicit None from
    // the caller ends up the same way.
    if (target_name.is_none()) target_name = nb::str("target");
    nb::list states = non_lazy(chain);
    // Taken from the class once, before the loop: a replaced `_compute_for_parent_child` is
    // honoured, and the same one serves all steps of this run.
    nb::object op = S.SingleChainDifferential().attr("_compute_for_parent_child");
    nb::dict out;
    const Py_ssize_t n = Py_ssize_t(qlen(states));
    for (Py_ssize_t i = 0; i + 1 < n; ++i) {
        nb::object child = states[i], parent = states[i + 1];
        nb::object pair = op(nb::arg("child_df") = child.attr("dataframe"), nb::arg("parent_df") = parent.attr("dataframe"),
                             nb::arg("metrics") = metrics, nb::arg("exclude_col") = exclude_col,
                             nb::arg("target_name") = target_name);
        // The operation may have been replaced and so may return something else; the result is
        // checked to be a dict before compared_step iterates over it.
        out[nb::int_(i)] = compared_step(child, parent, ql::checked<nb::dict>(pair, "pair"));
    }
    // The guard keeps an empty chain, or one with lazy states alone, from indexing position -1;
    // its result is an empty dict.
    if (n > 0) out[nb::int_(n - 1)] = closing_step(states[n - 1], n - 1);
    return out;
}

void init(nb::object self, nb::object vd, nb::object vl, nb::object td, nb::object tl, nb::object model) {
    nb::object chains[] = {vd, vl, td, tl};
    // Lazy states are filtered out at construction, so a state that gets loaded afterwards does
    // not join the stored chain, and later changes to the caller's list do not reach it.
    for (int k = 0; k < 4; ++k) nb::setattr(self, kChains[k], non_lazy(chains[k]));
    nb::setattr(self, "model", model);
    nb::object target = nb::str("target");
    if (!model.is_none()) {
        nb::object labels = model.attr("training_labels");
        // The first feature of the model's training labels names the target. Without a model, or
        // without training labels on it, the name stays "target".
        if (!labels.is_none()) target = labels.attr("features")[nb::int_(0)];
    }
    nb::setattr(self, "target_name", target);
}

const char *kPairDoc = "For a given child & parent DataFrame, compute raw metrics + diffs\nfor the requested metric list.";

nb::object run_all(nb::object self, nb::object metrics, nb::object exclude_col) {
    metrics = default_metrics(metrics);
    nb::object target_name = self.attr("target_name");
    // The local pair computation, with the instance's target name.
    nb::object compute_for_chain = ql::function(
        "compute_for_chain", "ChainDifferential.run_full_chain_analysis.<locals>.compute_for_chain", kMod,
        [metrics, exclude_col, target_name](nb::object child_df, nb::object parent_df) -> nb::object {
            return pair_result(child_df, parent_df, metrics, exclude_col, target_name);
        },
        nb::arg("child_df"), nb::arg("parent_df"), kPairDoc);
    nb::object chains[4];
    size_t depth = 0;
    nb::dict results;
    // Each chain gets its result dict up front, in kChains order, so an empty chain still appears
    // in the results with an empty dict. The depth is the length of the longest chain.
    for (int k = 0; k < 4; ++k) {
        chains[k] = self.attr(kChains[k]);
        depth = std::max(depth, qlen(chains[k]));
        results[kChains[k]] = nb::dict();
    }
    // Step 0 of all four chains is done before step 1 of any. With lengths 3, 1, 0 and 2, the
    // second chain closes at index 0, the third adds nothing and the fourth closes at index 1.
    for (size_t i = 0; i < depth; ++i)
        for (int k = 0; k < 4; ++k) {
            const size_t len = qlen(chains[k]);
            if (i >= len) continue;
            nb::object child = chains[k][nb::int_(i)];
            nb::object steps = results[kChains[k]];
            // The test adds to i instead of subtracting from len, because both are unsigned; here
            // i is already known to be below len, so this is the chain's last state.
            if (i + 1 >= len) {
                steps[nb::int_(i)] = closing_step(child, Py_ssize_t(i));
                continue;
            }
            nb::object parent = chains[k][nb::int_(i + 1)];
            nb::object pair = compute_for_chain(child.attr("dataframe"), parent.attr("dataframe"));
            steps[nb::int_(i)] = compared_step(child, parent, ql::checked<nb::dict>(pair, "pair"));
        }
    // Steps were filled index-major; each chain lists its indices ascending already.
    return results;
}

const char *kClassDoc =
    "Traverses the chains of validation dataset, validation labels, training dataset and\n"
    "training labels, and computes the raw metrics of each child and parent state and the\n"
    "differences between child and parent.\n\n"
    "The target column is excluded from feature-based calculations. No threshold is applied\n"
    "here: moments and correlations are judged by hypothesis tests elsewhere.";

const char *kRunDoc =
    "For each index of the chains, compute the raw metrics of child and parent and their\n"
    "differences for the requested metrics. Hypothesis testing is handled outside this class.\n\n"
    ":param metrics: list of metric names; defaults to [\"moments\"].\n"
    ":param exclude_col: a column to leave out of the feature-based calculations (e.g. the target).\n"
    ":return: results nested by chain name and step index; each entry holds child_state and\n"
    "    parent_state, raw_child_metrics and raw_parent_metrics and diffs, or info when there\n"
    "    is no parent above that index. The raw metrics hold the moments always and the\n"
    "    mutual information with the target (\"mi\") only when \"mi\" is requested.";

}  // namespace

QL_MODULE("quor_lumbrel.engine.rca.data_diff.chain_differential", m) {
    // Published under the name that the module state looks up, which lets a replacement set on
    // this module reach DD.
    m.attr("DataDifferential") =
        imp("quor_lumbrel.engine.rca.data_diff.data_differential").attr("DataDifferential");
    nb::str frame("pd.DataFrame"), chain("list[quor_lumbrel.engine.entities.scanner.base_state_objects.AbstractDataState]"), metrics_t("list[str] | None"),
        opt("str | None"), str_t("str"), dict_t("dict[str, Any]");
    // Both operations are static: this class keeps no state, and the target name arrives as an
    // argument, whereas ChainDifferential derives it from the model and stores it.
    m.attr("SingleChainDifferential") =
        ql::Class("SingleChainDifferential", m)
            .doc("Compares each data frame of one lineage chain (child first) with its parent's.")
            .static_method("_compute_for_parent_child", &compute_for_parent_child, nb::arg("child_df"),
                           nb::arg("parent_df"), nb::arg("metrics"), nb::arg("exclude_col") = nb::none(),
                           nb::arg("target_name") = "target", kPairDoc,
                           ql::hints({{"child_df", frame}, {"parent_df", frame}, {"metrics", nb::str("list[str]")},
                                      {"exclude_col", opt}, {"target_name", str_t}, {"return", dict_t}}))
            .static_method("run_full_chain_analysis", &single_chain, nb::arg("chain"), nb::arg("metrics") = nb::none(),
                           nb::arg("exclude_col") = nb::none(), nb::arg("target_name") = nb::none(),
                           "Returns, by step index of the chain, the raw metrics of child and parent and their "
                           "differences for `metrics` (default [\"moments\"]), the last step holding only its state; "
                           "`target_name` defaults to \"target\".",
                           ql::hints({{"chain", chain}, {"metrics", metrics_t}, {"exclude_col", opt},
                                      {"target_name", opt}, {"return", dict_t}}))
            .build();
    m.attr("ChainDifferential") =
        ql::Class("ChainDifferential", m)
            .doc(kClassDoc)
            .method("__init__", &init, nb::arg("self"), nb::arg("validation_dataset_chain"),
                    nb::arg("validation_labs_chain"), nb::arg("training_dataset_chain"), nb::arg("training_labs_chain"),
                    nb::arg("model") = nb::none(),
                    ql::hints({{"validation_dataset_chain", chain}, {"validation_labs_chain", chain},
                               {"training_dataset_chain", chain}, {"training_labs_chain", chain},
                               {"model", nb::str("quor_lumbrel.engine.entities.scanner.base_state_objects.ModelState | None")}, {"return", nb::str("None")}}))
            .method("run_full_chain_analysis", &run_all, nb::arg("self"), nb::arg("metrics") = nb::none(),
                    nb::arg("exclude_col") = nb::none(), kRunDoc,
                    ql::hints({{"metrics", metrics_t}, {"exclude_col", opt}, {"return", dict_t}}))
            .build();
}
