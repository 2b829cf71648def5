// quor_lumbrel.engine.entities.results.rca_result: the outcome of one root-cause
// analysis, its terminal contexts, the lineage subgraph of the data with issues
// and the readable root-cause text.
#include "records.h"
#include "ql/checked.h"
#include "ql/classes.h"
#include "ql/module.h"
#include "ql/convert.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include "ql/state.h"
#include "quor_lumbrel/engine/entities/results/rca_frames.h"

namespace {
// What this module calls outside itself, resolved on first use; a test replaces one by
// setting the module attribute of its name.
struct State {
    ql::Ref lineage_utils{"lineage_utils", "quor_lumbrel.engine.utils.lineage_utils"};
    ql::Ref pd{"pd", "pandas"};
};
ql::ModuleState<State> S("quor_lumbrel.engine.entities.results.rca_result");
}  // namespace


namespace {
namespace nb = nanobind;

constexpr const char *kMod = "quor_lumbrel.engine.entities.results.rca_result";

bool is_df(nb::handle v) { return nb::isinstance(v, S.pd().attr("DataFrame")); }

using ql::contains;

// Set text: braces with the elements' literal forms, "set()" when empty.
// A set's text as Python writes it, its members in an order that does not
// follow the hash seed.
std::string set_text(nb::handle items) {
    nb::list members = quor::results::stable_order(ql::builtin("set")(items));
    if (nb::len(members) == 0) return "set()";
    std::string out = "{";
    for (size_t i = 0; i < nb::len(members); ++i) {
        if (i) out += ", ";
        out += ql::text(nb::repr(members[i]));
    }
    return out + "}";
}

long issues_of(nb::handle result) { return ql::as_integer<long>(result.attr("number_of_issues")()); }

struct Entry {
    nb::object context;
    nb::object result;
};

std::vector<Entry> entries_of(nb::handle self) {
    std::vector<Entry> out;
    for (auto [key, value] : ql::checked<nb::dict>(self.attr("results"), "results"))
        out.push_back({nb::borrow(key)[1], nb::borrow(value)});
    return out;
}

bool has_data(nb::handle result) { return !result.attr("result").is_none(); }

nb::object issues_table(nb::handle result) { return result.attr("result")[1]; }

// ---- terminal contexts --------------------------------------------------

// The context a walk started from: the end of the child links.
nb::object start_of(nb::handle context) {
    nb::object current = nb::borrow(context);
    std::unordered_set<PyObject *> seen{current.ptr()};
    for (nb::object child = current.attr("child_context"); !child.is_none() && seen.insert(child.ptr()).second;
         child = current.attr("child_context"))
        current = child;
    return current;
}

// A test that compares two frames is walked up both frames' lineage. A change
// made on one side stops the issue on that side's walk, at a context whose
// parents no longer show it, while the other side's walk shows it up to the
// top of its lineage, where the context has no parents and so counts as
// terminal too. Such a top is no cause: a feature that the other side's walk
// from the same start stops at is taken off it, and a top left without
// features is dropped.
nb::list without_other_side_tops(const nb::list &terminal) {
    struct Found {
        nb::object triple, start;
        bool comparison_side, top;
    };
    std::vector<Found> found;
    for (nb::handle t : terminal) {
        nb::object ctx = t[0];
        bool walked = !ctx.attr("child_context").is_none();
        found.push_back({nb::borrow(t), walked ? start_of(ctx) : nb::none(), quor::rca_frames::comparison_moved(ctx),
                         walked && nb::len(nb::object(ctx.attr("parent_contexts"))) == 0});
    }
    nb::list out;
    for (const Found &f : found) {
        nb::object features = f.triple[2];
        if (!f.top || nb::len(features) == 0) {
            out.append(f.triple);
            continue;
        }
        nb::set stopped;
        for (const Found &g : found)
            if (!g.top && !g.start.is_none() && g.comparison_side != f.comparison_side &&
                (g.start.is(f.start) || g.start.equal(f.start)))
                stopped.attr("update")(g.triple[2]);
        nb::object left = features.attr("difference")(stopped);
        if (nb::len(left) == 0) continue;
        out.append(nb::len(left) == nb::len(features) ? f.triple : nb::make_tuple(f.triple[0], f.triple[1], left));
    }
    return out;
}

nb::list get_terminal_node_context(nb::handle self) {
    // One entry per context, the result recorded last for it, at the place
    // of its first entry.
    nb::dict context_to_results;
    for (const Entry &e : entries_of(self)) context_to_results[e.context] = e.result;
    nb::list out;
    for (auto [ctx, res] : context_to_results) {
        nb::object features = res.attr("get_results_features")();
        nb::object parents = ctx.attr("parent_contexts");
        long n = issues_of(res);
        if (nb::len(parents) == 0 && n > 0) {
            nb::object fs = nb::len(features) ? features : nb::object(nb::set(nb::object(ctx.attr("base_features"))));
            out.append(nb::make_tuple(ctx, res, fs));
            continue;
        }
        if (n == 0) continue;
        nb::set parent_features;
        long max_parent = 0;
        bool first = true;
        for (nb::handle p : parents) {
            nb::object pres = context_to_results[p];
            long pn = issues_of(pres);
            if (pn > 0) parent_features.attr("update")(pres.attr("get_results_features")());
            if (first || pn > max_parent) max_parent = pn;
            first = false;
        }
        if (nb::len(features) == 0) {
            if (max_parent < n) out.append(nb::make_tuple(ctx, res, nb::set(nb::object(ctx.attr("base_features")))));
        } else {
            nb::object terminal = features.attr("difference")(parent_features);
            if (nb::len(terminal)) out.append(nb::make_tuple(ctx, res, terminal));
        }
    }
    return without_other_side_tops(out);
}

// ---- lineage subgraph ---------------------------------------------------

// A context that the walk reached by moving the comparison frame onto its
// parent lies on the comparison side's lineage: that side's states, the one
// moved onto and the one moved from, belong to the subgraph as the base
// states do.
void add_moved_comparison(nb::set &node_set, nb::handle context) {
    if (!quor::rca_frames::comparison_moved(context)) return;
    node_set.add(context.attr("comparison_dataset").attr("state"));
    node_set.add(context.attr("child_context").attr("comparison_dataset").attr("state"));
}

nb::object get_rca_data_lineage_subgraph(nb::handle self, nb::handle lineage_format) {
    std::vector<Entry> entries = entries_of(self);
    // The first recorded result of each context decides whether it is expanded
    // as a parent.
    nb::dict first_result;
    for (const Entry &e : entries)
        if (!contains(first_result, e.context)) first_result[e.context] = e.result;
    std::vector<Entry> stack;
    for (const Entry &e : entries)
        if (issues_of(e.result) > 0 && e.context.attr("child_context").is_none()) stack.push_back(e);
    nb::set node_set;
    // A context reached along several paths is expanded once: expanding it
    // again adds nothing, and on shared ancestry it would cost exponential time.
    std::unordered_set<PyObject *> expanded;
    nb::list keep_alive;
    while (!stack.empty()) {
        Entry e = stack.back();
        stack.pop_back();
        if (issues_of(e.result) == 0) continue;
        if (!expanded.insert(e.context.ptr()).second) continue;
        keep_alive.append(e.context);
        node_set.add(e.context.attr("dataset").attr("state"));
        add_moved_comparison(node_set, e.context);
        for (nb::handle p : e.context.attr("parent_contexts")) {
            if (!contains(first_result, p)) {
                PyErr_SetObject(PyExc_KeyError, p.ptr());
                throw nb::python_error();
            }
            stack.push_back({nb::borrow(p), first_result[p]});
        }
    }
    nb::object build = S.lineage_utils().attr("create_lineage_graph_from_nodes");
    return build(nb::arg("states_in_lineage") = node_set, nb::arg("lineage_format") = lineage_format);
}

// ---- interpretation -----------------------------------------------------

bool feature_in_result(nb::handle afeature, nb::handle testresult) {
    nb::object issues = testresult[1];
    if (!contains(issues.attr("columns"), nb::str("feature"))) return false;
    return contains(issues["feature"].attr("tolist")(), afeature);
}

bool data_state_present(nb::handle ref) {
    if (ref.is_none()) return false;
    return nb::len(nb::object(ref.attr("state"))) != 0;
}

std::string name_list(nb::handle state) {
    std::string out;
    bool first = true;
    for (nb::handle n : state.attr("names")) {
        if (!first) out += ", ";
        out += ql::text(n);
        first = false;
    }
    return out;
}

std::string interpret_context(nb::handle context, const std::string &prefix) {
    std::vector<std::string> lines;
    nb::object model = context.attr("model");
    if (!model.is_none()) {
        nb::object st = model.attr("state");
        lines.push_back("Model with variable names \"" + set_text(st.attr("names")) + "\" (created on line " +
                        ql::text(st.attr("line_no")) + ")");
    }
    nb::object base = context.attr("dataset"), comp = context.attr("comparison_dataset");
    bool has_base = data_state_present(base), has_comp = data_state_present(comp);
    if (has_base) {
        nb::object bs = base.attr("state");
        std::string line = "Dataset with variable names \"" + name_list(bs) + "\" (created on line " +
                           ql::text(bs.attr("line_no")) + ")";
        if (has_comp) {
            nb::object cs = comp.attr("state");
            line += " compared with Dataset with variable names \"" + name_list(cs) + "\" (created on line " +
                    ql::text(cs.attr("line_no")) + ").";
        }
        lines.push_back(line);
    }
    if (lines.empty()) return "";
    lines[0] = prefix + lines[0];
    std::string out = lines[0];
    for (size_t i = 1; i < lines.size(); ++i) out += "\n" + lines[i];
    return out;
}

nb::set issue_name_set(nb::handle result) {
    nb::set out;
    nb::object issues = issues_table(result);
    if (is_df(issues) && contains(issues.attr("columns"), nb::str("name")))
        for (nb::handle v : issues["name"].attr("unique")()) out.add(v);
    return out;
}

// Upward walk from `start`: at each context it moves to a parent that has a
// passing entry. A test that compares two frames walks both frames' lineage,
// so a context can have passing parents on both sides; the walk then follows
// the parent whose own walk ends where the issue stops (a context whose parents
// no longer show it), since the side whose chain shows the issue up to the top
// of the lineage only carries a change made on the other side. Among equal
// parents the one recorded first wins, which keeps the answer the same from run
// to run. Contexts already walked through are not entered again, so a cycle in
// the parent links ends the walk instead of looping.
template <typename Filter>
struct UpwardWalk {
    const std::vector<Entry> &entries;
    Filter passes;
    struct End {
        nb::object context;
        bool issue_stops;  // the end context has parents, none of which shows the issue
    };
    std::unordered_map<PyObject *, End> ends;
    std::unordered_set<PyObject *> on_path;
    nb::list keep_alive;

    // The first recorded entry of each parent of `current` that passes, in
    // recording order.
    std::vector<nb::object> passing_parents(nb::handle current) {
        std::vector<std::pair<size_t, nb::object>> found;
        for (nb::handle parent : current.attr("parent_contexts")) {
            for (size_t i = 0; i < entries.size(); ++i) {
                if (entries[i].context.equal(parent) && passes(parent, entries[i])) {
                    found.emplace_back(i, entries[i].context);
                    break;
                }
            }
        }
        std::stable_sort(found.begin(), found.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
        std::vector<nb::object> out;
        for (auto &f : found) out.push_back(f.second);
        return out;
    }

    End end_of(nb::object current) {
        auto known = ends.find(current.ptr());
        if (known != ends.end()) return known->second;
        on_path.insert(current.ptr());
        keep_alive.append(current);
        std::optional<End> chosen;
        for (nb::object parent : passing_parents(current)) {
            if (on_path.count(parent.ptr())) continue;
            End end = end_of(parent);
            if (!chosen || (end.issue_stops && !chosen->issue_stops)) chosen = end;
            if (chosen->issue_stops) break;
        }
        on_path.erase(current.ptr());
        End result = chosen ? *chosen : End{current, nb::len(nb::object(current.attr("parent_contexts"))) > 0};
        ends.emplace(current.ptr(), result);
        return result;
    }
};

template <typename Filter>
nb::object walk_up(const std::vector<Entry> &entries, nb::object start, Filter passes) {
    UpwardWalk<Filter> walk{entries, passes};
    return walk.end_of(start).context;
}

std::string join_lines(const std::vector<std::string> &lines) {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out;
}

std::string interpret_features(nb::handle self) {
    std::vector<Entry> entries = entries_of(self);
    nb::set features;
    for (const Entry &e : entries) features.attr("update")(e.result.attr("get_results_features")());
    std::vector<std::string> lines;
    for (nb::handle afeature : quor::results::stable_order(features)) {
        const Entry *start = nullptr;
        for (const Entry &e : entries) {
            if (has_data(e.result) && is_df(issues_table(e.result)) &&
                feature_in_result(afeature, e.result.attr("result"))) {
                start = &e;
                break;
            }
        }
        if (!start) continue;
        nb::object root = walk_up(entries, start->context, [&](nb::handle, const Entry &e) {
            if (!has_data(e.result)) return false;
            nb::object issues = issues_table(e.result);
            if (!is_df(issues) || nb::len(issues) < 1) return false;
            return contains(issues["feature"].attr("tolist")(), afeature);
        });
        nb::object names = issues_table(start->result)["name"];
        lines.push_back("Root cause of issue " + set_text(names.attr("unique")()) + " for feature \"" +
                        ql::text(afeature) + "\" is at " + interpret_context(root, ""));
    }
    return join_lines(lines);
}

std::string interpret_base_feature_set(nb::handle self) {
    std::vector<Entry> entries = entries_of(self);
    if (entries.empty()) return "";
    nb::list lists;
    nb::set seen;
    for (const Entry &e : entries) {
        nb::object bf = e.context.attr("base_features");
        if (nb::len(bf) == 0) continue;
        nb::object t = nb::tuple(bf);
        if (contains(seen, t)) continue;
        seen.add(t);
        lists.append(t);
    }
    std::vector<std::string> lines;
    for (nb::handle t : lists) {
        nb::object fs = ql::builtin("set")(t);
        const Entry *start = nullptr;
        for (const Entry &e : entries) {
            if (ql::builtin("set")(e.context.attr("base_features")).equal(fs) && has_data(e.result)) {
                start = &e;
                break;
            }
        }
        if (!start) continue;
        nb::set issue_set = issue_name_set(start->result);
        nb::object root = walk_up(entries, start->context, [&](nb::handle parent, const Entry &e) {
            return has_data(e.result) && ql::builtin("set")(parent.attr("base_features")).equal(fs) &&
                   issue_name_set(e.result).equal(issue_set);
        });
        lines.push_back("Root cause(s) of issues " + set_text(issue_set) + " for feature set " + set_text(fs) +
                        " found at: " + interpret_context(root, ""));
    }
    return join_lines(lines);
}

std::string interpret(nb::handle self) {
    std::vector<std::string> path;
    for (const Entry &e : entries_of(self))
        if (has_data(e.result)) path.push_back("Tested : " + interpret_context(e.context, ""));
    std::string features = interpret_features(self);
    std::string sets = interpret_base_feature_set(self);
    std::string root = features + (!features.empty() && !sets.empty() ? "\n" : "") + sets;
    return join_lines(path) + " \n\n" + root;
}

}  // namespace

QL_MODULE("quor_lumbrel.engine.entities.results.rca_result", m) {
    nb::object pyd = ql::imp("pydantic");
    nb::object ctx_t = ql::imp("quor_lumbrel.engine.entities.rca_config.rca_config").attr("QuorTestContext");
    nb::object result_t =
        ql::imp("quor_lumbrel.engine.entities.results.entity_test_result").attr("EntityTestResult");
    nb::object key_t = ql::imp("typing").attr("Tuple")[nb::make_tuple(ql::builtin("str"), ctx_t)];
    const std::string mod = kMod;

    ql::def(m, "feature_in_result", &feature_in_result, nb::arg("afeature").none(), nb::arg("testresult").none(),
            "Whether the issues table of the result triple `testresult` names the feature `afeature`.",
            ql::hints({{"afeature", nb::str("str")},
                       {"testresult", nb::str("tuple[pandas.DataFrame, pandas.DataFrame, pandas.DataFrame]")}}));
    ql::def(m, "interpret_context", &interpret_context, nb::arg("context").none(), nb::arg("prefix") = "",
            "The RCA context `context` as readable lines: its model and its dataset (with the comparison dataset) "
            "by variable names and line, the first line preceded by `prefix`; empty when it has neither.",
            ql::hints({{"context", ctx_t}}));

    m.attr("RCAResults") =
        ql::Class("RCAResults", m)
            .bases({pyd.attr("BaseModel")})
            .doc("The outcome of one root-cause analysis: the test result of each (node, context) pair the walk "
                 "ran, in the order they ran.")
            .field("results", ql::builtin("dict")[nb::make_tuple(key_t, result_t)],
                   pyd.attr("Field")(nb::arg("default_factory") = ql::builtin("dict")))
            .method("get_terminal_node_context", &get_terminal_node_context, nb::arg("self"),
                    "The contexts where issues start: a (context, result, features) triple for each context with "
                    "issues whose features (or, without features, whose issue count) its parent contexts do not "
                    "account for.")
            .method("get_rca_data_lineage_subgraph", &get_rca_data_lineage_subgraph, nb::arg("self"),
                    nb::arg("lineage_format") = "dot",
                    ql::hints({{"lineage_format", ql::builtin("str")}, {"return", ql::builtin("str")}}),
                    "The lineage graph, in `lineage_format`, of the datasets of the contexts with issues, from the "
                    "entry contexts up through the parents that were tested.")
            .method("interpret", &interpret, nb::arg("self"),
                    "The analysis as readable text: each context tested, then the root causes by feature and by "
                    "feature set.")
            .method("interpret_features", &interpret_features, nb::arg("self"),
                    "For each feature with issues, a line naming the furthest ancestor context up to which its "
                    "issues persist.")
            .method("interpret_base_feature_set", &interpret_base_feature_set, nb::arg("self"),
                    "For each base feature set tested, a line naming the furthest ancestor context with the same "
                    "feature set and the same issues.")
            .build();
}
