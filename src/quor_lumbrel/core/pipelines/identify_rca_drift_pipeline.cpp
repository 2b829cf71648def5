// quor_lumbrel.core.pipelines.identify_rca_drift_pipeline: root-cause search
// for feature and target drift, and the common histogram breakpoints of a
// feature over two datasets.
#include "ql/classes.h"
#include "ql/module.h"

QL_MODULE("quor_lumbrel.core.pipelines.identify_rca_drift_pipeline", m) {
    namespace nb = nanobind;
    // The dataset utility's Scott rule gives the same grid; one implementation
    // keeps the two from drifting apart.
    ql::def(m, "calculate_breakpoints", [](nb::handle base_dataset, nb::handle comparison_dataset, nb::handle name) {
        return ql::imp("quor_lumbrel.core.datasets.utils").attr("calculate_histogram_bin_breakpoints")(
            nb::arg("base_dataset") = base_dataset, nb::arg("comparison_dataset") = comparison_dataset,
            nb::arg("feature_name") = name);
    }, nb::arg("base_dataset"), nb::arg("comparison_dataset"), nb::arg("name"));
}
