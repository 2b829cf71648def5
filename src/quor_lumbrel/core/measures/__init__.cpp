// quor_lumbrel.core.measures: the correlation, drift and concept-drift
// measures under one import point. The drift module loads first, so all
// three registries are filled once this package is imported.
#include "ql/classes.h"
#include "ql/module.h"

// Re-exports the public names of two submodules as attributes of the package. Importing a
// submodule runs its body, which creates its objects; the loops then bind those same objects here,
// so nothing is computed or wrapped again.
QL_MODULE("quor_lumbrel.core.measures", m) {
    namespace nb = nanobind;
    nb::object drift = ql::imp("quor_lumbrel.core.measures.drift_measures");
    nb::object corr = ql::imp("quor_lumbrel.core.measures.measures");
    const char *corr_names[] = {"CORRELATION_MEASURES", "Measure", "MeasureCallback", "cramersv", "spearmans",
                                "epsilonSquare", "pearsons", "pointbiserial", "rankbiserial"};
    const char *drift_names[] = {"DriftMeasure", "DRIFT_MEASURES", "CONCEPT_DRIFT_MEASURES", "binarguments",
                                 "drift_measure", "concept_drift_measure", "scale_range",
                                 "created_expected_new_histogram", "sub_psi", "psi", "jensen_shannon",
                                 "kolmogorov_smirnov", "earth_mover_distance", "jensen_shannon_distance",
                                 "kl_divergence"};
    // A name the submodule lacks raises here, and the package import fails with it.
    for (const char *name : corr_names) m.attr(name) = corr.attr(name);
    // The registries are shared list objects: a measure appended later by `drift_measure` also
    // shows here, but rebinding the submodule's attribute would not. `psi` and the other built-in
    // measures arrive as their registered wrappers, which return `DriftMeasure` records.
    for (const char *name : drift_names) m.attr(name) = drift.attr(name);
    nb::list all;
    // Holds the 9 and 15 names bound above, 24 in all; a name listed here but not bound would make
    // a star import raise AttributeError.
    for (const char *name : {"CORRELATION_MEASURES", "DriftMeasure", "Measure", "MeasureCallback", "cramersv",
                             "spearmans", "epsilonSquare", "pearsons", "pointbiserial", "rankbiserial",
                             "DRIFT_MEASURES", "CONCEPT_DRIFT_MEASURES", "binarguments", "drift_measure",
                             "concept_drift_measure", "scale_range", "created_expected_new_histogram", "sub_psi",
                             "psi", "jensen_shannon", "kolmogorov_smirnov", "earth_mover_distance",
                             "jensen_shannon_distance", "kl_divergence"})
        all.append(name);
    m.attr("__all__") = all;
}
