// Which frame of an RCA context the walk moved (private to quor_lumbrel.engine
// and the agents). A test that compares two frames is walked up the lineage of
// each: a parent context moves one frame onto its parent and keeps the other.
// The frame a context's walk moved is the one its issue is traced to, and the
// one whose code a fix rewrites.
#pragma once
#include <nanobind/nanobind.h>

namespace quor::rca_frames {
namespace nb = nanobind;

// Whether `context` was made from its child context by moving the comparison
// frame onto a parent (its comparison state differs from the child's). A
// context object without child links or comparison frames (the agents take any
// object with a `dataset`) was not moved.
inline bool comparison_moved(nb::handle context) {
    nb::object child = nb::getattr(context, "child_context", nb::none());
    if (child.is_none()) return false;
    nb::object mine = nb::getattr(context, "comparison_dataset", nb::none());
    nb::object before = nb::getattr(child, "comparison_dataset", nb::none());
    if (mine.is_none() || before.is_none()) return false;
    nb::object state = mine.attr("state"), before_state = before.attr("state");
    return !state.is(before_state) && !state.equal(before_state);
}

// The dataset reference of `context` that its issue is traced to: the
// comparison frame when the walk moved that one, the base frame otherwise.
inline nb::object traced_frame(nb::handle context) {
    return comparison_moved(context) ? context.attr("comparison_dataset") : context.attr("dataset");
}

}  // namespace quor::rca_frames
