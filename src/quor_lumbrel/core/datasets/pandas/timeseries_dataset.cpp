// quor_lumbrel.core.datasets.pandas.timeseries_dataset: a univariate time
// series over a pandas series or frame indexed by time, with optional
// predictions, a name, an id and an overall checksum fixed at construction.
//
// A generated id must name the same dataset in every process (ids are stored
// and compared across runs), so a text name is digested (XXH64 of its UTF-8
// bytes) instead of taking the interpreter's hash, which is salted per
// process for text. Other names keep the interpreter's hash, which is stable
// for numbers; an unhashable name is refused with the interpreter's TypeError.
#include "ql/checked.h"
#include "ql/module.h"
#include "quor_lumbrel/core/datasets/member_types.h"
#include "ql/xxh64.h"
#include "quor_lumbrel/core/datasets/pandas/non_tabular_common.h"

namespace {
namespace nb = nanobind;
using namespace quor::datasets;

constexpr const char *kMod = "quor_lumbrel.core.datasets.pandas.timeseries_dataset";

nb::object generated_id(nb::handle name) {
    const char *bytes = nullptr;
    Py_ssize_t size = 0;
    if (PyUnicode_Check(name.ptr())) {
        bytes = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
        if (!bytes) throw nb::python_error();
    } else if (PyBytes_Check(name.ptr())) {
        bytes = PyBytes_AS_STRING(name.ptr());
        size = PyBytes_GET_SIZE(name.ptr());
    }
    if (bytes) return nb::str(("ts_" + std::to_string(ql::xxh64::hash(bytes, (size_t)size, 0))).c_str());
    Py_hash_t h = PyObject_Hash(name.ptr());
    if (h == -1 && PyErr_Occurred()) throw nb::python_error();
    unsigned long long magnitude = h < 0 ? 0ULL - (unsigned long long)h : (unsigned long long)h;
    return nb::str(("ts_" + std::to_string(magnitude)).c_str());
}

// A time index out of order or with repeated stamps is kept as given (the
// dataset holds the caller's object), but the caller is told: the profiles
// read the series in time order, and a repeated stamp is an observation of
// its own. Out of order counts the stamps earlier than the one before them.
void warn_about_order(nb::handle index, nb::handle name) {
    const bool ordered = ql::truth(index.attr("is_monotonic_increasing"));
    const bool unique = ql::truth(index.attr("is_unique"));
    if (ordered && unique) return;
    long long out_of_order = 0, duplicated = 0;
    if (!ordered) {
        const Py_ssize_t n = nb::len(index);
        nb::object later = index[nb::slice(nb::int_(1), nb::none(), nb::none())];
        nb::object earlier = index[nb::slice(nb::none(), nb::int_(n - 1), nb::none())];
        PyObject *lt = PyObject_RichCompare(later.ptr(), earlier.ptr(), Py_LT);
        if (!lt) throw nb::python_error();
        out_of_order = ql::as_integer<long long>(nb::steal(lt).attr("sum")());
    }
    if (!unique) duplicated = ql::as_integer<long long>(index.attr("duplicated")().attr("sum")());
    std::string msg = "Time series '" + nb::cast<std::string>(nb::str(name)) + "': " + std::to_string(out_of_order) +
                      " timestamps out of order (earlier than the one before them) and " + std::to_string(duplicated) +
                      " duplicated timestamps; the time-series profiles read the series in time order, and every "
                      "duplicated timestamp counts as an observation of its own.";
    if (PyErr_WarnEx(PyExc_UserWarning, msg.c_str(), 1) < 0) throw nb::python_error();
}

nb::object init(nb::handle self, nb::handle data, nb::handle name, nb::handle predictions, nb::handle dataset_id,
                nb::handle overall_checksum) {
    nb::object pd = shared.pd.get();
    self.attr("_data") = data;
    self.attr("_name") = name;
    self.attr("_predictions") = predictions;
    if (!nb::isinstance(data.attr("index"), pd.attr("DatetimeIndex")))
        refuse("'data' must be timeseries data with timeseries index");
    warn_about_order(data.attr("index"), name);
    self.attr("_id") = ql::truth(dataset_id) ? nb::borrow(dataset_id) : generated_id(name);
    if (ql::truth(overall_checksum)) {
        self.attr("_overall_checksum") = overall_checksum;
    } else {
        bool frame = nb::isinstance(data, pd.attr("DataFrame"));
        self.attr("_overall_checksum") = frame_hash(frame ? nb::borrow(data) : data.attr("to_frame")());
    }
    return nb::none();
}

// The type hints of a member of a time series over a pandas series or frame.
ql::hints ts_types(std::string_view member) {
    return quor::datasets::member_types(member, {"pandas.Series | pandas.DataFrame", "pandas.Series | pandas.DataFrame", "pandas.Series | pandas.DataFrame | None"}, {}, quor::datasets::kTimeseriesTypes);
}
}  // namespace

QL_MODULE("quor_lumbrel.core.datasets.pandas.timeseries_dataset", m) {
    nb::object atd = ql::imp("quor_lumbrel.core.datasets.abstract_timeseries_dataset");
    m.attr("AbstractTimeseriesDataset") = atd.attr("AbstractTimeseriesDataset");
    m.attr("hash_pandas_df") = ql::imp("quor_lumbrel.core.datasets.utils").attr("hash_pandas_df");
    ql::Class c("PandasTimeSeriesDataset", m);
    c.bases({atd.attr("AbstractTimeseriesDataset")});
    c.doc("A univariate time series over a pandas series or frame indexed by time.\n\n"
          "Parameters\n----------\ndata : pandas.Series or pandas.DataFrame\n    The observed values, with a "
          "`DatetimeIndex`.\n"
          "name : str\n    The dataset's name.\n"
          "predictions : pandas.Series, numpy.ndarray or list, default=None\n    The predicted values: a series by "
          "its labels, an array or a list as long as `data` row by row.\n"
          "dataset_id : str, default=None\n    The dataset's identifier; None: made from the name, the same in "
          "every process.\n"
          "overall_checksum : str, default=None\n    The checksum; None: computed from the data.\n\n"
          "Raises\n------\nValueError\n    When `data` is not indexed by time.\n\n"
          "Warns\n-----\nUserWarning\n    When the time index is out of order or repeats timestamps, with how "
          "many of each.");
    c.method("__init__", &init, nb::arg("self"), nb::arg("data").none(), nb::arg("name").none(),
             nb::arg("predictions").none() = nb::none(), nb::arg("dataset_id").none() = nb::none(),
             nb::arg("overall_checksum").none() = nb::none(), ts_types("__init__"));
    c.property("data", [](nb::handle self) { return self.attr("_data"); }, ql::docstring{}, ts_types("data"));
    c.property("predictions", [](nb::handle self) { return self.attr("_predictions"); },
               ql::docstring{}, ts_types("predictions"));
    c.property("overall_checksum", [](nb::handle self) { return self.attr("_overall_checksum"); },
               ql::docstring{}, ts_types("overall_checksum"));
    c.property("id", [](nb::handle self) { return self.attr("_id"); }, ql::docstring{}, ts_types("id"));
    c.property("name", [](nb::handle self) { return self.attr("_name"); }, ql::docstring{}, ts_types("name"));
    m.attr("PandasTimeSeriesDataset") = c.build();
}
