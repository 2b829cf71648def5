// quor_lumbrel.engine.anomaly_detection.detectors.rules_engine.rules_helpers:
// thinning out a list of mined association rules.
//
// A mining run keeps hundreds to thousands of rules, and each of the three
// list functions compares them pairwise. The bounds and text forms of every
// feature are read once into native records, so the square loops run
// natively; only feature-list equality (the mining library's own `==`) and
// the confidence comparison go through the interpreter. The functions change
// neither the list nor the rules they are given: the mining run rolls the
// pruning back to the list it passed in.
#include "ql/classes.h"
#include "ql/convert.h"
#include "ql/module.h"

namespace {
namespace nb = nanobind;

constexpr const char *kMod = "quor_lumbrel.engine.anomaly_detection.detectors.rules_engine.rules_helpers";

bool rich(nb::handle a, nb::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

nb::object attr_or_null(nb::handle obj, const char *name) {
    PyObject *v = nullptr;
    if (PyObject_GetOptionalAttrString(obj.ptr(), name, &v) < 0) throw nb::python_error();
    return nb::steal(v);  // null when the attribute does not exist
}

// One feature as the coverage test reads it: its column and, when both bounds
// are there, the bounds (as doubles when they are exact plain numbers).
struct Feat {
    nb::object name;
    bool bounded = false;
    bool numeric = false;
    double lo = 0, hi = 0;
    nb::object olo, ohi;
};

bool exact_double(nb::handle v, double &out) {
    if (PyFloat_Check(v.ptr())) {
        out = PyFloat_AS_DOUBLE(v.ptr());
        return true;
    }
    if (PyLong_Check(v.ptr())) {
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        if (overflow || x > (1LL << 53) || x < -(1LL << 53)) return false;
        out = double(x);
        return true;
    }
    return false;
}

Feat read_feature(nb::handle f) {
    Feat r;
    r.name = attr_or_null(f, "name");
    r.olo = attr_or_null(f, "min_val");
    r.ohi = attr_or_null(f, "max_val");
    r.bounded = r.olo.is_valid() && r.ohi.is_valid() && !r.olo.is_none() && !r.ohi.is_none();
    if (r.bounded) r.numeric = exact_double(r.olo, r.lo) && exact_double(r.ohi, r.hi);
    return r;
}

std::vector<Feat> read_side(nb::handle features) {
    std::vector<Feat> out;
    for (nb::handle f : features) out.push_back(read_feature(f));
    return out;
}

// feature1 covers feature2 unless it starts later or ends earlier; a pair
// without both bounds on both sides, or with a NaN bound, never fails.
bool covers(const Feat &f1, const Feat &f2) {
    if (!f1.bounded || !f2.bounded) return true;
    if (f1.numeric && f2.numeric) return !(f1.lo > f2.lo) && !(f1.hi < f2.hi);
    if (rich(f1.olo, f2.olo, Py_GT)) return false;
    return !rich(f1.ohi, f2.ohi, Py_LT);
}

bool same_column(const Feat &a, const Feat &b) {
    if (!a.name.is_valid() || !b.name.is_valid()) return false;
    if (a.name.ptr() == b.name.ptr()) return true;
    return rich(a.name, b.name, Py_EQ);
}

// side1 covers side2 when every feature of side1 covers the feature of side2
// on the same column. Features are paired by column, not by position: a range
// on one column says nothing about a range on another. A feature whose column
// the other side does not constrain is left out of the test.
bool side_covers(const std::vector<Feat> &side1, const std::vector<Feat> &side2) {
    for (const Feat &f1 : side1)
        for (const Feat &f2 : side2)
            if (same_column(f1, f2)) {
                if (!covers(f1, f2)) return false;
                break;
            }
    return true;
}

bool is_antecedent_broader(nb::handle antecedent1, nb::handle antecedent2) {
    return side_covers(read_side(antecedent1), read_side(antecedent2));
}

bool is_rule_broader(nb::handle rule1, nb::handle rule2) {
    if (!side_covers(read_side(rule1.attr("antecedent")), read_side(rule2.attr("antecedent")))) return false;
    return side_covers(read_side(rule1.attr("consequent")), read_side(rule2.attr("consequent")));
}

// A rule's sides read once; the consequent only when a test needs it.
struct RuleSides {
    nb::handle rule;
    std::vector<Feat> antecedent;
    std::optional<std::vector<Feat>> consequent;
    const std::vector<Feat> &cons() {
        if (!consequent) consequent = read_side(rule.attr("consequent"));
        return *consequent;
    }
};

bool broader(RuleSides &a, RuleSides &b) {
    return side_covers(a.antecedent, b.antecedent) && side_covers(a.cons(), b.cons());
}

nb::list consolidate_broader_rules(nb::handle rules) {
    nb::list items = nb::steal<nb::list>(PySequence_List(rules.ptr()));
    if (!items.is_valid()) throw nb::python_error();
    size_t n = nb::len(items);
    nb::list out;
    if (n < 2) return items;
    std::vector<RuleSides> sides(n);
    for (size_t i = 0; i < n; ++i) {
        sides[i].rule = items[i];
        sides[i].antecedent = read_side(items[i].attr("antecedent"));
    }
    // A rule goes when another entry covers it while it does not cover that entry.
    for (size_t i = 0; i < n; ++i) {
        bool keep = true;
        for (size_t j = 0; j < n && keep; ++j) {
            if (j == i) continue;
            if (broader(sides[i], sides[j])) continue;
            if (broader(sides[j], sides[i])) keep = false;
        }
        if (keep) out.append(sides[i].rule);
    }
    return out;
}

nb::list clean_rules(nb::handle rules) {
    struct Kept {
        nb::object rule, antecedent, consequent;
    };
    std::vector<Kept> kept;
    nb::list out;
    for (nb::handle rule : rules) {
        Kept k{nb::borrow(rule), nb::object(), nb::object()};
        bool repeat = false;
        if (!kept.empty()) k.antecedent = rule.attr("antecedent");
        for (Kept &u : kept) {
            if (!u.antecedent.is_valid()) u.antecedent = u.rule.attr("antecedent");
            if (!rich(u.antecedent, k.antecedent, Py_EQ)) continue;
            if (!u.consequent.is_valid()) u.consequent = u.rule.attr("consequent");
            if (!k.consequent.is_valid()) k.consequent = rule.attr("consequent");
            if (rich(u.consequent, k.consequent, Py_EQ)) {
                repeat = true;
                break;
            }
        }
        if (!repeat) {
            out.append(rule);
            kept.push_back(std::move(k));
        }
    }
    return out;
}

// The antecedent items of a rule as the sorted, distinct text forms of its features.
std::vector<std::string> item_texts(nb::handle antecedent) {
    std::vector<std::string> out;
    for (nb::handle f : antecedent) out.push_back(nb::cast<std::string>(ql::to_str(f)));
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

nb::list prune_redundant_rules(nb::handle rules) {
    struct Entry {
        nb::object rule, antecedent;
        size_t length;
        std::vector<std::string> items;
        nb::object consequent;
    };
    std::vector<Entry> entries;
    for (nb::handle rule : rules) {
        nb::object a = rule.attr("antecedent");
        entries.push_back(Entry{nb::borrow(rule), a, nb::len(a), {}, nb::object()});
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry &x, const Entry &y) { return x.length < y.length; });
    for (Entry &e : entries) e.items = item_texts(e.antecedent);
    std::vector<Entry *> pruned;
    for (Entry &r : entries) {
        bool keep = true;
        for (Entry *pr : pruned) {
            // Both tests are pure, so the native item test goes first and
            // spares most of the feature comparisons in Python.
            if (!std::includes(r.items.begin(), r.items.end(), pr->items.begin(), pr->items.end())) continue;
            if (!pr->consequent.is_valid()) pr->consequent = pr->rule.attr("consequent");
            if (!r.consequent.is_valid()) r.consequent = r.rule.attr("consequent");
            if (!rich(pr->consequent, r.consequent, Py_EQ)) continue;
            if (rich(r.rule.attr("confidence"), pr->rule.attr("confidence"), Py_LE)) {
                keep = false;
                break;
            }
        }
        if (keep) pruned.push_back(&r);
    }
    nb::list out;
    for (Entry *e : pruned) out.append(e->rule);
    return out;
}

}  // namespace

QL_MODULE("quor_lumbrel.engine.anomaly_detection.detectors.rules_engine.rules_helpers", m) {
    nb::object rules_t = nb::str("List[Rule]"), features_t = nb::str("List[Feature]"), bool_t = nb::str("bool");
    ql::def(m, "consolidate_broader_rules", &consolidate_broader_rules, nb::arg("rules"),
            ql::hints({{"rules", rules_t}, {"return", rules_t}}),
            "Drop every rule for which another rule of the list is strictly broader.\n\n"
            "The kept rules keep their order; the list and the rules are not changed.");
    ql::def(m, "is_rule_broader", &is_rule_broader, nb::arg("rule1"), nb::arg("rule2"),
            ql::hints({{"rule1", nb::str("Rule")}, {"rule2", nb::str("Rule")}, {"return", bool_t}}),
            "Whether rule1 covers rule2 in both antecedent and consequent.");
    ql::def(m, "is_antecedent_broader", &is_antecedent_broader, nb::arg("antecedent1"), nb::arg("antecedent2"),
            ql::hints({{"antecedent1", features_t}, {"antecedent2", features_t}, {"return", bool_t}}),
            "Whether every bounded feature of antecedent1 covers the bounded feature of antecedent2 on the same column.");
    ql::def(m, "is_consequent_broader", &is_antecedent_broader, nb::arg("consequent1"), nb::arg("consequent2"),
            ql::hints({{"consequent1", features_t}, {"consequent2", features_t}, {"return", bool_t}}),
            "Whether every bounded feature of consequent1 covers the bounded feature of consequent2 on the same column.");
    ql::def(m, "clean_rules", &clean_rules, nb::arg("rules"), ql::hints({{"rules", rules_t}, {"return", rules_t}}),
            "Drop repeated rules (equal antecedents and equal consequents), keeping the first of each.");
    ql::def(m, "prune_redundant_rules", &prune_redundant_rules, nb::arg("rules"),
            ql::hints({{"rules", rules_t}, {"return", rules_t}}),
            "Drop a rule when a shorter kept rule with the same consequent has at least its confidence.\n\n"
            "The result is ordered by antecedent length.");
}
