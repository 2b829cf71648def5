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
                             "NearestNeighborsStep", "GetGroupLabelStep", "FitSegmentStep", "RankBiasedSegmentsStep", "ProfilerStep", "ProtectedStatsStep", "DataPipelineKPIsStep", "DebiasPipelineKPIsStep", "resample_group", "make_repaired_dataset",
                             "make_binned_dataset"}) {
        m.attr(name) = steps.attr(name);
        all.append(name);
    }
    for (auto [mod, name] : {std::pair{"identify_pipeline", "IdentifyBiasSources"},
                             std::pair{"identify_pipeline_auto", "IdentifyBiasSourcesAuto"},
                             std::pair{"repair_pipeline", "RepairResamplePipeline"},
                             std::pair{"evaluate_debias_pipeline", "EvaluateDebiasPipeline"}}) {
        m.attr(name) = ql::imp((std::string("quor_lumbrel.core.pipelines.") + mod).c_str()).attr(name);
        all.append(name);
    }
    m.attr("__all__") = all;
}
