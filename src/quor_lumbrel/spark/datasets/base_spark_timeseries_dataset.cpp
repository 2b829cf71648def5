// quor_lumbrel.spark.datasets.base_spark_timeseries_dataset: a time series
// held in one Spark frame, with optional predictions; its checksum and id are
// computed from the data frame at every read.
#include "ql/checked.h"
#include "ql/module.h"
#include "quor_lumbrel/spark/datasets/spark_common.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref AbstractTimeseriesDataset{"AbstractTimeseriesDataset", "quor_lumbrel.core.datasets.abstract_timeseries_dataset", "AbstractTimeseriesDataset"};
    ql::Ref DataFrame{"DataFrame", "pyspark.sql.dataframe", "DataFrame"};
    ql::Ref utils{"utils", "quor_lumbrel.spark.datasets.utils"};
    // Unlike the three refs above, this one names no source module. The module body below sets an
    // attribute of the same name, taken from utils, and `checksum_text` calls the function through
    // this ref.
    ql::Ref hash_df{"hash_df"};
};
ql::ModuleState<State> S("quor_lumbrel.spark.datasets.base_spark_timeseries_dataset");
}  // namespace

namespace {
namespace nb = nanobind;
using namespace quor::spark_ds;


// Hashes the frame in `_data` and writes the number in hexadecimal, lower case, with no prefix and
// no zero padding: a hash of 255 gives "ff". The "x" format needs an integer, so `hash_df` must go
// on returning one. Predictions, name and column names play no part, so two datasets over equal
// data can share a checksum.
nb::object checksum_text(nb::handle self) {
    return ql::builtin("format")(S.hash_df()(self.attr("_data")), "x");
}

// The type hints of a member of a time series over Spark frames (its frames left open, as kSparkTypes says).
ql::hints ts_types(std::string_view member) {
    return quor::datasets::member_types(member, quor::datasets::kSparkTypes, {}, quor::datasets::kTimeseriesTypes);
}
}  // namespace

QL_MODULE("quor_lumbrel.spark.datasets.base_spark_timeseries_dataset", m) {
    // Both names are fetched while the module is being set up, because the class statement below
    // needs them as its base and type argument.
    nb::object base = S.AbstractTimeseriesDataset.get();
    nb::object frame = S.DataFrame.get();
    m.attr("AbstractTimeseriesDataset") = base;
    m.attr("SparkDataFrame") = frame;
    m.attr("hash_df") = S.utils().attr("hash_df");

    ql::Class c("SparkTimeSeriesDataset", m);
    c.bases({ql::subscript(base, nb::make_tuple(frame))});
    c.doc("A time series held in one Spark DataFrame, with optional predictions in another; its checksum and id "
          "are computed from the data at every read.");
    c.method(
        "__init__",
        [](nb::handle self, nb::handle data, nb::handle name, nb::handle predictions, nb::handle time_col,
           nb::handle value_col, nb::handle id_col) {
            // The arguments are stored as given. The named columns are not looked up in the frame,
            // so a wrong `time_col` or `value_col` goes unnoticed here.
            self.attr("_data") = data;
            self.attr("_name") = name;
            self.attr("_predictions") = predictions;
            self.attr("_time_col") = time_col;
            self.attr("_value_col") = value_col;
            self.attr("_id_col") = id_col;
        },
        nb::arg("self"), nb::arg("data").none(), nb::arg("name").none() = "SparkTimeSeriesDataset",
        nb::arg("predictions").none() = nb::none(), nb::arg("time_col").none() = "timestamp",
        nb::arg("value_col").none() = "value", nb::arg("id_col").none() = nb::none(),
        "Args:\n    data: The Spark DataFrame that contains the time-series data.\n"
        "    name: A friendly name for the dataset.\n    predictions: The model's predictions for `data`.\n"
        "    time_col: Name of the timestamp column in `data`.\n"
        "    value_col: Name of the numeric value column in `data`.\n"
        "    id_col: (Optional) ID column if you have multiple distinct time-series.", ts_types("__init__"));
    // Each pair is the public property name, then the attribute that `__init__` sets. A renamed
    // attribute has to change in both places, or the property raises AttributeError when read.
    const char *const fields[][2] = {{"data", "_data"},           {"predictions", "_predictions"},
                                     {"time_identifier", "_time_col"}, {"value_identifier", "_value_col"},
                                     {"id_identifier", "_id_col"},   {"name", "_name"}};
    for (auto &f : fields) {
        // The getter lives on in the class after the loop has ended, so it captures its own copy
        // of the attribute name; a captured reference would dangle.
        std::string field = f[1];
        c.property(f[0], [field](nb::handle self) { return self.attr(field.c_str()); },
                   ql::docstring{}, ts_types(f[0]));
    }
    c.property("backend", [](nb::handle) { return nb::str("SPARK_TIMESERIES"); }, ql::docstring{}, ts_types("backend"));
    c.property("overall_checksum", &checksum_text, ql::docstring{}, ts_types("overall_checksum"));
    // Takes the first eight characters of the checksum: "1a2b3c4d5e" gives "ts_1a2b3c4d", and a
    // shorter "ff" is used whole as "ts_ff". The checksum is read through the property, so a
    // subclass that overrides `overall_checksum` changes its id too, and each read of the id
    // hashes the data again.
    c.property("id", [](nb::handle self) {
        std::string text = nb::cast<std::string>(self.attr("overall_checksum"));
        return nb::str(("ts_" + text.substr(0, 8)).c_str());
    }, ql::docstring{}, ts_types("id"));
    c.method(
        "checksum",
        [](nb::handle self) {
            // A new dict is made on each call, so a caller may change it freely. The value comes
            // straight from `checksum_text`, not through the `overall_checksum` property, so
            // overriding that property leaves this entry as it was.
            nb::dict out;
            out["full_data"] = checksum_text(self);
            return out;
        },
        nb::arg("self"), "If you want segment-based checksums, adapt here.", ts_types("checksum"));
    // The class has to be built before the docstrings are set, since the loop below works on its
    // finished property objects.
    nb::object cls = c.build();
    const char *const docs[][2] = {
        {"data", "Return the underlying Spark DataFrame."},
        {"predictions", "Return the underlying predictions Spark DataFrame."},
        {"time_identifier", "Column name for the time variable."},
        {"value_identifier", "Column name for the numeric value of interest."},
        {"id_identifier", "If you have multiple series in one DF, name of the grouping column."},
        {"backend", "Specifies the data-processing backend (Spark for time-series)."},
        {"overall_checksum", "Return an overall checksum for the dataset."},
        {"name", "A friendly name for the dataset."},
        {"id", "A unique ID for the dataset."}};
    // A class's `__dict__` is a read-only view, and its copy is a plain dict. The copy is shallow:
    // it holds the class's own property objects, so what is written on them below shows on the
    // class itself.
    nb::dict members = ql::checked<nb::dict>(cls.attr("__dict__").attr("copy")(), "copy()");
    for (auto &d : docs) {
        // The text goes on the getter and on the property, because a property takes its getter's
        // docstring only when it is created. A name in `docs` that the class does not define fails
        // here with KeyError, at import.
        members[d[0]].attr("fget").attr("__doc__") = d[1];
        members[d[0]].attr("__doc__") = d[1];
    }
    m.attr("SparkTimeSeriesDataset") = cls;
}
