// The whole-table segment "all" of steps that report findings on a whole
// dataset: its mask and rule live in the store's segment maps (made when
// missing, reused when another step left them) and the segment is built from
// them.
#pragma once
#include "ql/classes.h"
#include "ql/convert.h"
#include "ql/state.h"

namespace quor {
// What the code of this header calls outside itself, resolved once on first
// use. The package owns it: a test replaces one by setting the attribute of
// the same name on quor_lumbrel.core.pipelines.
struct WholeTableSegmentState {
    ql::Ref np{"np", "numpy"};
    ql::Ref SegmentBuilder{"SegmentBuilder", "quor_lumbrel.core.issues", "SegmentBuilder"};
};
inline ql::ModuleState<WholeTableSegmentState> whole_table_segment_state("quor_lumbrel.core.pipelines");
}  // namespace quor

namespace quor::segments {
namespace nb = nanobind;

// number_of_samples none: the segment counts the rows of its mask
inline nb::object whole_table_segment(nb::handle store, nb::handle number_of_samples) {
    if (!nb::hasattr(store, "segment_masks")) {
        store.attr("segment_masks") = nb::dict();
        store.attr("segment_business_rules") = nb::dict();
    }
    nb::object masks = store.attr("segment_masks"), rules = store.attr("segment_business_rules");
    if (!ql::contains(masks, "all")) {
        masks["all"] = quor::whole_table_segment_state.np().attr("array")(nb::list());
        rules["all"] = "all";
    }
    nb::object b = quor::whole_table_segment_state.SegmentBuilder()()
                       .attr("reset")().attr("add_name")("all").attr("add_business_rule")(rules["all"])
                       .attr("add_global_tag")(true).attr("add_mask")(masks["all"]);
    if (!number_of_samples.is_none()) b = b.attr("add_number_of_samples")(number_of_samples);
    return b.attr("build")();
}

}  // namespace quor::segments
