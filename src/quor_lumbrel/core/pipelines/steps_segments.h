// Segment entries that the segmentation steps leave in a store, and the run
// logic of the protected-attribute statistics and tree-segment steps (built in
// steps_bias_stats.cpp, registered by the steps module).
#pragma once
#include "ql/classes.h"
#include "ql/convert.h"

namespace quor::steps {
namespace nb = nanobind;

// The first free segment label: one past the last label the store knows, so a
// later segmentation step adds segments instead of overwriting earlier ones.
inline long long next_segment_label(nb::handle known) {
    if (known.is_none() || nb::len(known) == 0) return 0;
    return ql::to_long(nb::int_(known[nb::int_(-1)])) + 1;
}

// Merges new masks and rules into the store's (an equal label replaces the
// old entry in its place) and appends the new labels to `all_segment_labels`.
inline void store_segments(nb::handle store, nb::dict masks, nb::dict rules, nb::list labels, nb::object known) {
    if (nb::len(masks) > 0) {
        nb::object old = store.attr("get")("segment_masks", nb::none());
        if (!old.is_none()) {
            nb::dict m2, r2;
            m2.update(old);
            m2.update(masks);
            store.attr("segment_masks") = m2;
            r2.update(store.attr("segment_business_rules"));
            r2.update(rules);
            store.attr("segment_business_rules") = r2;
        } else {
            store.attr("segment_masks") = masks;
            store.attr("segment_business_rules") = rules;
        }
    }
    if (nb::len(labels) > 0) {
        if (!known.is_none()) {
            known.attr("extend")(labels);
            store.attr("all_segment_labels") = known;
        } else {
            store.attr("all_segment_labels") = labels;
        }
    }
}

void protected_stats_execute(nb::handle self, nb::handle log, nb::handle pipeline);
void tree_segment_label_execute(nb::handle self, nb::handle log, nb::handle pipeline);
// TargetLeakageStep and DemographicLeakageStep on `m`, derived from `step`.
void add_leakage_steps(nb::module_ &m, nb::handle step);

}  // namespace quor::steps
