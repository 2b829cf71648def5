// The fixed order in which the system walks a state's parents and passes over
// a set of states, so that one unchanged script gives the same answers in
// every scan.
//
// `parent`, `children` and every other set of states iterate in hash order,
// and a state hashes on the address of its value: the same script yields its
// states in another order in every scan. Beside those sets each state keeps
// what the scan recorded:
// - its capture number, taken when the scan first stores or links it (or, for
//   a state that neither happened to, the first time it is ordered), from one
//   counter of the process: sets of states are passed over in that order;
// - the parents in the order they were linked to it: its parents are walked
//   in that order, then any parent linked by other means (added to the set
//   directly) by capture number.
// Both live in the record's private values (`__pydantic_private__`), which
// are neither fields nor part of a dump, its text form or its identity.
#pragma once
#include <nanobind/nanobind.h>

namespace quor::states {
namespace nb = nanobind;

// Gives `state` its capture number unless it has one.
void mark_captured(nb::handle state);

// Records that `parent` was linked to `child` now (after the set holds it):
// the parent is walked after those recorded before it.
void note_parent(nb::handle child, nb::handle parent);

// Replaces the recorded order of `child`'s parents by `parents` (a sequence).
void set_parent_order(nb::handle child, nb::handle parents);

// The members of `state`'s parent set, in recorded order (a parent container
// that is no set, one a caller put in its place, keeps its own order).
nb::list ordered_parents(nb::handle state);

// A set or frozenset of states as a list in capture order; any other iterable
// (a dict, a list) keeps its own order.
nb::list ordered_states(nb::handle states);
}  // namespace quor::states
