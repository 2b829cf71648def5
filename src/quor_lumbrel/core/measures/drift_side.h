// The side of its bound on which a drift measure shows drift. Every measure
// in the drift registries carries it as its `drift_side` attribute: "above"
// for a distance (larger is more drift), "below" for a p-value (smaller is
// more drift). Every drift path reads a measure through these helpers, so a
// scan, a pipeline and a root-cause search test it on the same side.
#pragma once
#include "ql/classes.h"
#include "ql/checked.h"
#include "ql/convert.h"
#include "ql/state.h"

namespace quor::drift_side {
namespace nb = nanobind;

inline constexpr const char *kAttr = "drift_side";

// What these helpers call outside themselves, resolved once on first use. The
// measures' package owns it: a test replaces one by setting the attribute of
// the same name on quor_lumbrel.core.measures.
struct DriftSideRefs {
    ql::Ref drift_measures{"drift_measures", "quor_lumbrel.core.measures.drift_measures"};
};
inline ql::ModuleState<DriftSideRefs> drift_side_refs("quor_lumbrel.core.measures");

// The measure's side; a callable that declares none (a user's function handed
// over directly) is read as a distance.
inline bool drifts_below(nb::handle measure) {
    nb::object side = nb::steal(PyObject_GetAttrString(measure.ptr(), kAttr));
    if (!side.is_valid()) {
        PyErr_Clear();
        return false;
    }
    return side.equal(nb::str("below"));
}

// The same for a measure named in one of the registries (thresholds and
// values are keyed by name).
inline bool name_drifts_below(nb::handle name) {
    nb::object m = drift_side_refs.drift_measures.get();
    for (const char *registry : {"DRIFT_MEASURES", "CONCEPT_DRIFT_MEASURES"})
        for (nb::handle f : m.attr(registry))
            if (f.attr("__name__").equal(name)) return drifts_below(f);
    return false;
}

// The ignore flags of one measure: a flag given as None takes the measure's
// side (the side where no drift shows is ignored); a given flag stays.
inline nb::tuple ignore_flags(bool below, nb::handle ignore_lower, nb::handle ignore_upper) {
    nb::object lo = ignore_lower.is_none() ? nb::object(nb::bool_(!below)) : nb::borrow(ignore_lower);
    nb::object hi = ignore_upper.is_none() ? nb::object(nb::bool_(below)) : nb::borrow(ignore_upper);
    return nb::make_tuple(lo, hi);
}

// Refuses flags that leave a measure no side to test: both given true, or
// one given true and the other, left as None, falling on the same side.
inline void refuse_both_ignored(nb::handle measures, nb::handle ignore_lower, nb::handle ignore_upper) {
    bool refused = ql::truth(ignore_lower) && ql::truth(ignore_upper);
    if (!refused && !measures.is_none() && (ignore_lower.is_none() || ignore_upper.is_none()))
        for (nb::handle m : measures) {
            nb::tuple flags = ignore_flags(drifts_below(m), ignore_lower, ignore_upper);
            refused = refused || (ql::truth(flags[0]) && ql::truth(flags[1]));
        }
    if (refused) throw nb::value_error("Both thresholds cannot be ignored.");
}

// The significance level a p-value is tested against when no threshold
// names it: drift below 0.05.
inline nb::tuple p_value_interval() { return nb::make_tuple(0.05, 1.0); }

// A measure's interval: the lookup's entry for its name, else the caller's
// pair when one was given, else the p-value interval for a measure read from
// below and `distance` for one read from above. A bound given as None is
// filled from the measure's own default.
inline nb::object interval(nb::handle measure_name, bool below, nb::handle lookup, nb::handle given,
                           nb::handle distance) {
    if (!lookup.is_none() && ql::contains(lookup, measure_name)) return nb::borrow(lookup[measure_name]);
    nb::object own = below ? nb::object(p_value_interval()) : nb::borrow(distance);
    if (given.is_none()) return own;
    nb::tuple pair = ql::checked<nb::tuple>(ql::builtin("tuple")(given), "bounds");
    if (nb::len(pair) != 2) return nb::borrow(given);
    if (!pair[0].is_none() && !pair[1].is_none()) return nb::borrow(given);
    return nb::make_tuple(pair[0].is_none() ? nb::object(own[nb::int_(0)]) : nb::object(pair[0]),
                          pair[1].is_none() ? nb::object(own[nb::int_(1)]) : nb::object(pair[1]));
}

}  // namespace quor::drift_side

// The name the scans and pipelines reach these under.
namespace ql_drift_side = quor::drift_side;
