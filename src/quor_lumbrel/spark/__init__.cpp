// quor_lumbrel.spark: the Spark back end. Loading the package (which
// importing any module below it does first) registers the Spark
// calculation and metric handlers: the calculation handlers, then every
// metric family, then the histogram handler, last. The model adapters of
// quor_lumbrel.spark.models load only when that package is imported.
#include "ql/classes.h"
#include "ql/module.h"
#include "quor_lumbrel/spark/datasets/spark_common.h"

namespace nb = nanobind;

QL_MODULE("quor_lumbrel.spark", m) {
    m.attr("SparkClassicDataFrame") = ql::imp("pyspark.sql.classic.dataframe").attr("DataFrame");
    m.attr("SparkDataFrame") = ql::imp("pyspark.sql.dataframe").attr("DataFrame");
    nb::object register_histogram_handler =
        ql::imp("quor_lumbrel.core.calculation_handlers").attr("register_histogram_handler");
    m.attr("register_histogram_handler") = register_histogram_handler;
    nb::object handler = ql::imp("quor_lumbrel.spark.calculation_handlers").attr("spark_histogram_handler");
    m.attr("spark_histogram_handler") = handler;
    ql::imp("quor_lumbrel.spark.metrics");
    for (nb::handle t : quor::spark_ds::frame_classes()) register_histogram_handler(t, handler);
}
