import importlib

import quor_lumbrel.core.pipelines as package

EXPORTS = [
    ("data_pipeline", ["DataPipeline"]),
    ("debias_pipeline", ["DebiasPipeline", "EvaluateSourcesBiasStep"]),
    ("ge_pipeline", ["GEPipeline"]),
    ("identify_pipeline", ["IdentifyBiasSources", "IdentifyDemographicLeakagePipeline", "IdentifyLeakagePipeline",
                           "IdentifyTargetLeakagePipeline"]),
    ("identify_pipeline_auto", ["IdentifyBiasSourcesAuto", "IdentifyFeatureLeakPipelineAuto"]),
    ("identify_metric_issues_pipeline", ["AccuracyMetricsScanPipeline", "BiasMetricsScanPipeline"]),
    ("identify_drift_pipeline", ["IdentifyFeatureDriftPipeline", "IdentifyTargetDriftPipeline"]),
    ("identify_concept_drift_pipeline", ["IdentifyConceptDriftPipeline"]),
    ("identify_rca_drift_pipeline", ["IdentifyFeatureDriftIssuesRCA", "IdentifyTargetDriftIssuesRCA"]),
    ("identify_metric_issues_rca_pipeline", ["IdentifyAccuracyMetricIssuesRCA", "IdentifyBiasMetricIssuesRCA"]),
    ("identify_rca_concept_drift_pipeline", ["IdentifyConceptDriftIssuesRCA"]),
    ("repair_pipeline", ["RepairResamplePipeline"]),
    ("evaluate_debias_pipeline", ["EvaluateDebiasPipeline"]),
    ("eda_pipeline", ["BiasEDAPipeline"]),
    ("infer_protected_pipeline", ["InferProtectedDataPipeline"]),
    ("data_issues_pipeline.data_issues_pipeline", ["IdentifyDataIssuesPipeline", "IdentifySoloDatasetIssuesPipeline"]),
    ("steps", ["BinningStep", "CalculateMetricsStep", "CalculatePipelineChangeStatsStep", "CalculateRepairedMetricsStep",
               "FitModelStep", "FitRepairedModelStep", "make_binned_dataset", "make_repaired_dataset",
               "NearestNeighborsStep", "resample_group", "ResampleBiasedSegmentsStep", "ResampleCustomSegmentsStep",
               "ResampleUnbiasedSegmentsStep", "FitSegmentStep", "GetGroupLabelStep", "ProfilerStep",
               "ProtectedStatsStep", "RankBiasedSegmentsStep", "DemographicLeakageStep", "TargetLeakageStep",
               "DataPipelineKPIsStep", "DebiasPipelineKPIsStep"]),
    ("identify_timeseries_pipeline", ["TimeseriesPipeline"]),
    ("pipeline", ["PipelineState", "Pipeline"]),
]


def test_exports_are_the_modules_own_objects_in_order():
    assert package.__all__ == [name for _, names in EXPORTS for name in names]
    for module, names in EXPORTS:
        mod = importlib.import_module(f"quor_lumbrel.core.pipelines.{module}")
        for name in names:
            assert getattr(package, name) is getattr(mod, name)
    star = {}
    exec("from quor_lumbrel.core.pipelines import *", star)
    assert "Step" not in star and "ProtectedInferenceStep" not in star


def test_the_eda_pipeline_is_loaded_at_first_use_without_scipy_stats_before():
    # a fresh interpreter: importing the package must not pay for SciPy's statistics
    import subprocess
    import sys

    code = ("import sys, quor_lumbrel.core.pipelines as p\n"
            "before = 'scipy.stats' in sys.modules\n"
            "listed = 'BiasEDAPipeline' in dir(p) and 'BiasEDAPipeline' in p.__all__\n"
            "from quor_lumbrel.core.pipelines import BiasEDAPipeline\n"
            "print(before, listed, 'scipy.stats' in sys.modules, BiasEDAPipeline.TYPE)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout.split()
    assert out == ["False", "True", "True", "EDA"]
