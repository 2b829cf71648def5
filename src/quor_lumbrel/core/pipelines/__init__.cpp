// quor_lumbrel.core.pipelines: the pipeline framework's package. It loads the
// pipeline modules in a fixed order and offers their public pipelines and
// steps under the package itself; the names are the modules' own objects.
// The EDA module is loaded at its first use instead: its step takes SciPy's
// two-sample test as a default, and importing `scipy.stats` costs a second
// that no other search on a Spark dataset needs.
#include "ql/classes.h"
#include "ql/convert.h"
#include "ql/module.h"

namespace {
namespace nb = nanobind;
// The full package name serves the lazy import, the attribute error text and the lookup of the
// package's own dictionary, so it has to stay equal to the name given to QL_MODULE below.
const char *kPkg = "quor_lumbrel.core.pipelines";
// The export table is compared with this string to decide which entry is not imported at start-up.
// That entry may list only the name below, because load() resolves no other.
const char *kLazyModule = "eda_pipeline";
const char *kLazyName = "BiasEDAPipeline";

// Python calls a module's `__getattr__` only after the normal lookup has failed, so the names
// bound at import never get here.
nb::object load(nb::str name) {
    if (nb::cast<std::string>(name) == kLazyName) {
        nb::object value = ql::imp((std::string(kPkg) + "." + kLazyModule).c_str()).attr(kLazyName);
        ql::imp(kPkg).attr(kLazyName) = value;  // found directly from now on
        return value;
    }
    // AttributeError is the type that `hasattr` and `getattr` with a default understand; another
    // type would escape from them.
    PyErr_Format(PyExc_AttributeError, "module '%s' has no attribute '%U'", kPkg, name.ptr());
    // The exception object picks up the Python error set just above, so the two statements must
    // stay in this order.
    throw nb::python_error();
}
}  // namespace

QL_MODULE("quor_lumbrel.core.pipelines", m) {
    // `module` is a path relative to the package and may itself hold a dot, as
    // "data_issues_pipeline.data_issues_pipeline" does.
    struct Export {
        const char *module;
        std::initializer_list<const char *> names;
    };
    // The order of the entries is both the import order and the order of `__all__`.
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
        // The lazy names still enter `__all__`, so a star import of the package asks for them and
        // thereby loads the module through load().
        if (std::string(e.module) == kLazyModule) {
            for (const char *name : e.names) all.append(name);
            continue;
        }
        nb::object mod = ql::imp((std::string("quor_lumbrel.core.pipelines.") + e.module).c_str());
        for (const char *name : e.names) {
            // A listed name that its module lacks raises here and makes the import of the whole
            // package fail.
            m.attr(name) = mod.attr(name);
            all.append(name);
        }
    }
    m.attr("__all__") = all;
    ql::def(m, "__getattr__", &load, nb::arg("name"));
    // The lazy class is absent from the package's dictionary until load() has stored it. It is
    // added here only while absent, so it is listed once both before and after its first use.
    ql::def(m, "__dir__", []() {
        // Listing a dictionary yields its keys in a new list, so the append below leaves the
        // package's dictionary alone.
        nb::list names = nb::steal<nb::list>(PySequence_List(ql::imp(kPkg).attr("__dict__").ptr()));
        if (!ql::contains(names, kLazyName)) names.append(kLazyName);
        return names;
    });
}
