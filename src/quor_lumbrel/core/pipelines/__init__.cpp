// quor_lumbrel.core.pipelines: the pipeline framework's package.
#include "ql/classes.h"
#include "ql/module.h"

QL_MODULE("quor_lumbrel.core.pipelines", m) {
    namespace nb = nanobind;
    m.attr("PipelineState") = ql::imp("quor_lumbrel.core.pipelines.pipeline").attr("PipelineState");
    nb::list all;
    all.append("PipelineState");
    nb::object metric_issues = ql::imp("quor_lumbrel.core.pipelines.identify_metric_issues_pipeline");
    for (const char *name : {"AccuracyMetricsScanPipeline", "BiasMetricsScanPipeline"}) {
        m.attr(name) = metric_issues.attr(name);
        all.append(name);
    }
    nb::object metric_rca = ql::imp("quor_lumbrel.core.pipelines.identify_metric_issues_rca_pipeline");
    for (const char *name : {"IdentifyAccuracyMetricIssuesRCA", "IdentifyBiasMetricIssuesRCA"}) {
        m.attr(name) = metric_rca.attr(name);
        all.append(name);
    }
    nb::object drift_rca = ql::imp("quor_lumbrel.core.pipelines.identify_rca_drift_pipeline");
    for (const char *name : {"IdentifyFeatureDriftIssuesRCA", "IdentifyTargetDriftIssuesRCA"}) {
        m.attr(name) = drift_rca.attr(name);
        all.append(name);
    }
    const char *concept_name = "IdentifyConceptDriftIssuesRCA";
    m.attr(concept_name) = ql::imp("quor_lumbrel.core.pipelines.identify_rca_concept_drift_pipeline").attr(concept_name);
    all.append(concept_name);
    nb::object drift = ql::imp("quor_lumbrel.core.pipelines.identify_drift_pipeline");
    for (const char *name : {"IdentifyFeatureDriftPipeline", "IdentifyTargetDriftPipeline"}) {
        m.attr(name) = drift.attr(name);
        all.append(name);
    }
    m.attr("__all__") = all;
}
