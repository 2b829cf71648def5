// quor_lumbrel.core.pipelines: the pipeline framework's package. It loads the
// pipeline modules in a fixed order and offers their public pipelines and
// steps under the package itself; the names are the modules' own objects.
#include "ql/classes.h"
#include "ql/module.h"

QL_MODULE("quor_lumbrel.core.pipelines", m) {
    namespace nb = nanobind;
    struct Export {
        const char *module;
        std::initializer_list<const char *> names;
    };
    const Export exports[] = {
        {"data_pipeline", {"DataPipeline"}},
        {"debias_pipeline", {"DebiasPipeline", "EvaluateSourcesBiasStep"}},
        {"ge_pipeline", {"GEPipeline"}},
        {"identify_pipeline",
         {"IdentifyBiasSources", "IdentifyDemographicLeakagePipeline", "IdentifyLeakagePipeline",
          "IdentifyTargetLeakagePipeline"}},
        {"identify_pipeline_auto", {"IdentifyBiasSourcesAuto", "IdentifyFeatureLeakPipelineAuto"}},
        {"identify_metric_issues_pipeline", {"AccuracyMetricsScanPipeline", "BiasMetricsScanPipeline"}},
        {"identify_drift_pipeline", {"IdentifyFeatureDriftPipeline", "IdentifyTargetDriftPipeline"}},
        {"identify_concept_drift_pipeline", {"IdentifyConceptDriftPipeline"}},
        {"identify_rca_drift_pipeline", {"IdentifyFeatureDriftIssuesRCA", "IdentifyTargetDriftIssuesRCA"}},
        {"identify_metric_issues_rca_pipeline", {"IdentifyAccuracyMetricIssuesRCA", "IdentifyBiasMetricIssuesRCA"}},
        {"identify_rca_concept_drift_pipeline", {"IdentifyConceptDriftIssuesRCA"}},
        {"repair_pipeline", {"RepairResamplePipeline"}},
        {"evaluate_debias_pipeline", {"EvaluateDebiasPipeline"}},
        {"eda_pipeline", {"BiasEDAPipeline"}},
        {"infer_protected_pipeline", {"InferProtectedDataPipeline"}},
        {"data_issues_pipeline.data_issues_pipeline",
         {"IdentifyDataIssuesPipeline", "IdentifySoloDatasetIssuesPipeline"}},
        {"steps",
         {"BinningStep", "CalculateMetricsStep", "CalculatePipelineChangeStatsStep", "CalculateRepairedMetricsStep",
          "FitModelStep", "FitRepairedModelStep", "make_binned_dataset", "make_repaired_dataset",
          "NearestNeighborsStep", "resample_group", "ResampleBiasedSegmentsStep", "ResampleCustomSegmentsStep",
          "ResampleUnbiasedSegmentsStep", "FitSegmentStep", "GetGroupLabelStep", "ProfilerStep", "ProtectedStatsStep",
          "RankBiasedSegmentsStep", "DemographicLeakageStep", "TargetLeakageStep", "DataPipelineKPIsStep",
          "DebiasPipelineKPIsStep"}},
        {"identify_timeseries_pipeline", {"TimeseriesPipeline"}},
        {"pipeline", {"PipelineState", "Pipeline"}},
    };
    nb::list all;
    for (const Export &e : exports) {
        nb::object mod = ql::imp((std::string("quor_lumbrel.core.pipelines.") + e.module).c_str());
        for (const char *name : e.names) {
            m.attr(name) = mod.attr(name);
            all.append(name);
        }
    }
    m.attr("__all__") = all;
}
