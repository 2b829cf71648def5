// quor_lumbrel.spark: the Spark back end. Loading the package (which
// importing any module below it does first) registers the Spark
// calculation and metric handlers: the calculation handlers, then every
// metric family, then the histogram handler, last. The model adapters of
// quor_lumbrel.spark.models load only when that package is imported.
#include "ql/classes.h"
#include "ql/module.h"
#include "quor_lumbrel/spark/datasets/spark_common.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref core_calculation_handlers{"core_calculation_handlers", "quor_lumbrel.core.calculation_handlers"};
    ql::Ref DataFrame{"DataFrame", "pyspark.sql.classic.dataframe", "DataFrame"};
    ql::Ref dataframe{"dataframe", "pyspark.sql.dataframe"};
    ql::Ref metrics{"metrics", "quor_lumbrel.spark.metrics"};
    ql::Ref spark_calculation_handlers{"spark_calculation_handlers", "quor_lumbrel.spark.calculation_handlers"};
};
ql::ModuleState<State> S("quor_lumbrel.spark");
}  // namespace

namespace nb = nanobind;

QL_MODULE("quor_lumbrel.spark", m) {
    m.attr("SparkClassicDataFrame") = S.DataFrame.get();
    m.attr("SparkDataFrame") = S.dataframe().attr("DataFrame");
    nb::object register_histogram_handler =
        S.core_calculation_handlers().attr("register_histogram_handler");
    m.attr("register_histogram_handler") = register_histogram_handler;
    nb::object handler = S.spark_calculation_handlers().attr("spark_histogram_handler");
    m.attr("spark_histogram_handler") = handler;
    S.metrics.get();
    for (nb::handle t : quor::spark_ds::frame_classes()) register_histogram_handler(t, handler);
}
