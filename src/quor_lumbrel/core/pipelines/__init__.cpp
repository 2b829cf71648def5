// quor_lumbrel.core.pipelines: the pipeline framework's package.
#include "ql/classes.h"
#include "ql/module.h"

QL_MODULE("quor_lumbrel.core.pipelines", m) {
    namespace nb = nanobind;
    m.attr("PipelineState") = ql::imp("quor_lumbrel.core.pipelines.pipeline").attr("PipelineState");
    nb::list all;
    all.append("PipelineState");
    nb::object steps = ql::imp("quor_lumbrel.core.pipelines.steps");
    for (const char *name : {"FitModelStep", "CalculateMetricsStep", "ResampleBiasedSegmentsStep",
                             "ResampleUnbiasedSegmentsStep", "ResampleCustomSegmentsStep", "FitRepairedModelStep",
                             "CalculateRepairedMetricsStep", "CalculatePipelineChangeStatsStep", "BinningStep",
                             "NearestNeighborsStep", "GetGroupLabelStep", "FitSegmentStep", "RankBiasedSegmentsStep", "ProfilerStep", "ProtectedStatsStep", "DataPipelineKPIsStep", "DebiasPipelineKPIsStep", "TargetLeakageStep", "DemographicLeakageStep", "resample_group", "make_repaired_dataset",
                             "make_binned_dataset"}) {
        m.attr(name) = steps.attr(name);
        all.append(name);
    }
    // Only names whose modules exist are exported; the remaining pipelines of the
    // package join this list as they are built.
    for (auto [mod, name] : {std::pair{"data_pipeline", "DataPipeline"},
                             std::pair{"debias_pipeline", "DebiasPipeline"},
                             std::pair{"debias_pipeline", "EvaluateSourcesBiasStep"},
                             std::pair{"ge_pipeline", "GEPipeline"},
                             std::pair{"eda_pipeline", "BiasEDAPipeline"},
                             std::pair{"identify_pipeline", "IdentifyBiasSources"},
                             std::pair{"identify_pipeline_auto", "IdentifyBiasSourcesAuto"},
                             std::pair{"repair_pipeline", "RepairResamplePipeline"},
                             std::pair{"evaluate_debias_pipeline", "EvaluateDebiasPipeline"},
                             std::pair{"identify_pipeline", "IdentifyLeakagePipeline"},
                             std::pair{"identify_pipeline", "IdentifyTargetLeakagePipeline"},
                             std::pair{"identify_pipeline", "IdentifyDemographicLeakagePipeline"},
                             std::pair{"identify_pipeline_auto", "IdentifyFeatureLeakPipelineAuto"}}) {
        m.attr(name) = ql::imp((std::string("quor_lumbrel.core.pipelines.") + mod).c_str()).attr(name);
        all.append(name);
    }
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
    const char *concept_drift = "IdentifyConceptDriftPipeline";
    m.attr(concept_drift) = ql::imp("quor_lumbrel.core.pipelines.identify_concept_drift_pipeline").attr(concept_drift);
    all.append(concept_drift);
    m.attr("__all__") = all;
}
