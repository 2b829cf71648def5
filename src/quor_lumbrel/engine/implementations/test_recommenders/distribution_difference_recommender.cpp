// quor_lumbrel.engine.implementations.test_recommenders.distribution_difference_recommender:
// compares a data state with the ancestors that cover its numerical columns.
// Each pass follows, from the state, parents that still hold an uncovered
// column as far back as they go, and takes the last state reached.
#include "quor_lumbrel/engine/entities/scanner/state_order.h"
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ql/module.h"
#include "recommender_support.h"

namespace {
namespace nb = nanobind;

// A set of column names as bits over the positions a FeatureMemo gives names.
using Names = std::vector<uint64_t>;

void add(Names &bits, size_t pos) {
    if (bits.size() <= pos / 64) bits.resize(pos / 64 + 1, 0);
    bits[pos / 64] |= uint64_t(1) << (pos % 64);
}
bool has(const Names &bits, size_t pos) { return pos / 64 < bits.size() && (bits[pos / 64] >> (pos % 64) & 1); }
bool any(const Names &bits) {
    for (uint64_t w : bits)
        if (w) return true;
    return false;
}
bool intersects(const Names &a, const Names &b) {
    for (size_t i = 0, n = std::min(a.size(), b.size()); i < n; ++i)
        if (a[i] & b[i]) return true;
    return false;
}
// a & ~b, and a |= b & c.
Names minus(const Names &a, const Names &b) {
    Names out(a);
    for (size_t i = 0, n = std::min(a.size(), b.size()); i < n; ++i) out[i] &= ~b[i];
    return out;
}
void add_common(Names &a, const Names &b, const Names &c) {
    size_t n = std::min(b.size(), c.size());
    if (a.size() < n) a.resize(n, 0);
    for (size_t i = 0; i < n; ++i) a[i] |= b[i] & c[i];
}

// The numerical features of the states one recommendation meets, read once
// per state: a wide lineage has as many walks as columns, each as long as the
// lineage, and every read of a state's features converts its whole frame.
// Names are compared by Python equality, as sets of them compare: the memo
// gives each distinct name a position, and a state's features become bits.
class FeatureMemo {
public:
    struct Features {
        nb::list names;                  // as the state lists them
        std::vector<size_t> positions;   // of names, in the same order
        Names bits;
    };

    size_t position(nb::handle name) {
        nb::int_ next(names_.size());
        PyObject *pos = PyDict_SetDefault(index_.ptr(), name.ptr(), next.ptr());  // borrowed
        if (!pos) throw nb::python_error();
        size_t p = (size_t)PyLong_AsSize_t(pos);
        if (p == names_.size()) names_.push_back(nb::borrow(name));
        return p;
    }

    Names bits_of(nb::handle names) {
        Names bits;
        for (nb::handle n : names) add(bits, position(n));
        return bits;
    }

    nb::object as_set(const Names &bits) const {
        nb::object out = nb::steal(PySet_New(nullptr));
        if (!out.is_valid()) throw nb::python_error();
        for (size_t p = 0; p < names_.size(); ++p)
            if (has(bits, p) && PySet_Add(out.ptr(), names_[p].ptr()) < 0) throw nb::python_error();
        return out;
    }

    const Features &of(nb::handle state) {
        auto found = read_.find(state.ptr());
        if (found != read_.end()) return found->second.second;
        Features f;
        f.names = quor::recommenders::to_list(state.attr("numerical_features"));
        for (nb::handle n : f.names) {
            f.positions.push_back(position(n));
            add(f.bits, f.positions.back());
        }
        auto &entry = read_[state.ptr()];
        entry.first = nb::borrow(state);  // keeps the key's object alive while the memo is
        entry.second = std::move(f);
        return entry.second;
    }

private:
    nb::dict index_;
    std::vector<nb::object> names_;
    std::unordered_map<PyObject *, std::pair<nb::object, Features>> read_;
};

// One memo for a whole recommendation: the outermost of recommend and the two
// searches (each may be called on its own, and each calls the next through the
// instance, so that a subclass may replace it) makes it, the others share it.
thread_local FeatureMemo *active_memo = nullptr;

class MemoScope {
public:
    MemoScope() : memo_(active_memo) {
        if (!memo_) {
            own_.emplace();
            memo_ = active_memo = &*own_;
        }
    }
    ~MemoScope() {
        if (own_) active_memo = nullptr;
    }
    MemoScope(const MemoScope &) = delete;
    MemoScope &operator=(const MemoScope &) = delete;
    FeatureMemo *operator->() { return memo_; }

private:
    std::optional<FeatureMemo> own_;
    FeatureMemo *memo_;
};

// Walks one path up the lineage: at each level the first data parent that
// holds one of `features`. A lineage is not supposed to loop, but a state met
// twice ends the walk instead of going round for ever.
nb::object oldest_parent(nb::handle self, nb::handle state, nb::handle features_in) {
    MemoScope memo;
    Names features = memo->bits_of(features_in);
    nb::object data_state = quor::recommenders::entities_scanner().attr("AbstractDataState");
    std::unordered_set<PyObject *> visited{state.ptr()};
    nb::object last = nb::none();
    nb::object current = nb::borrow(state);
    for (;;) {
        nb::object next;
        for (nb::handle parent : quor::states::ordered_parents(current)) {
            if (visited.count(parent.ptr())) continue;
            // A parent that holds no data (an agent's output, say), or whose
            // data can no longer be read, has no columns to share.
            if (!quor::recommenders::is_instance(parent, data_state) ||
                !quor::recommenders::readable(parent, self.attr("logger")))
                continue;
            if (!intersects(features, memo->of(parent).bits)) continue;
            next = nb::borrow(parent);
            break;
        }
        if (!next.is_valid()) return last;
        visited.insert(next.ptr());
        last = next;
        current = next;
    }
}

nb::list all_grandparents(nb::handle self, nb::handle state) {
    MemoScope memo;
    Names wanted = memo->of(state).bits;
    Names covered;
    nb::list found;
    for (;;) {
        Names open = minus(wanted, covered);
        if (!any(open)) break;
        nb::object ancestor = self.attr("_get_oldest_parent_with_shared_features")(state, memo->as_set(open));
        if (ancestor.is_none()) break;
        found.append(ancestor);
        add_common(covered, wanted, memo->of(ancestor).bits);
    }
    return found;
}

nb::list test_configs(nb::handle self, nb::handle state, nb::handle comparison, nb::handle features) {
    nb::list result;
    for (nb::handle tmpl : quor::recommenders::templates(self, "DISTRIBUTION_DIFFERENCES")) {
        nb::object config = quor::recommenders::deepcopy(tmpl);
        if (quor::recommenders::bind_pair(config, state, comparison)) {
            // Written after the pair so that "features" follows the ids in the mapping.
            config.attr("parameters")["features"] = quor::recommenders::to_list(features);
        }
        result.append(config);
    }
    return result;
}

nb::list recommend(nb::handle self, nb::handle state, nb::handle /*target_state*/) {
    MemoScope memo;
    nb::list result;
    nb::object ancestors = self.attr("_get_all_grandparents_with_shared_features")(state);
    for (nb::handle ancestor : ancestors) {
        // The shared columns, in the state's column order.
        const Names &theirs = memo->of(ancestor).bits;
        const FeatureMemo::Features &own = memo->of(state);
        nb::list shared;
        for (size_t i = 0; i < own.positions.size(); ++i)
            if (has(theirs, own.positions[i])) shared.append(own.names[i]);
        for (nb::handle t : self.attr("_get_test_configs")(state, ancestor, shared)) result.append(t);
    }
    return result;
}

}  // namespace

QL_MODULE("quor_lumbrel.engine.implementations.test_recommenders.distribution_difference_recommender", m) {
    nb::object Base = ql::imp("quor_lumbrel.engine.interfaces.test_recommenders").attr("BaseTestRecommender");
    nb::object cls =
        ql::Class("DistributionChangesTestRecommender", m)
            .bases({Base})
            .doc("Recommends distribution-change tests between a data state and the ancestors its numerical columns "
                 "come from: following parents that still hold an uncovered column as far back as they go.")
            .attr("input_state_type", quor::recommenders::entities_scanner().attr("AbstractDataState"))
            .method("recommend", &recommend, nb::arg("self"), nb::arg("state").none(), nb::arg("target_state").none() = nb::none(), quor::recommenders::recommend_hints())
            .method("_get_all_grandparents_with_shared_features", &all_grandparents, nb::arg("self"),
                    nb::arg("state").none())
            .method("_get_oldest_parent_with_shared_features", &oldest_parent, nb::arg("self"), nb::arg("state").none(),
                    nb::arg("features").none())
            .method("_get_test_configs", &test_configs, nb::arg("self"), nb::arg("state").none(),
                    nb::arg("comparison_state").none(), nb::arg("features").none())
            .build();
    m.attr("DistributionChangesTestRecommender") = cls;
}
