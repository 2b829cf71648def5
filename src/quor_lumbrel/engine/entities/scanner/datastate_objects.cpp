// quor_lumbrel.engine.entities.scanner.datastate_objects: the concrete data
// states, one per tabular or array library; each registers itself with
// DataStateFactory for the value types it wraps. Optional libraries that
// cannot be imported leave their states undefined and unregistered.
//
// polars, Spark and TensorFlow cost seconds and hundreds of megabytes to
// import, so they are not imported here: their probe attributes (pl,
// SparkDataFrame, pyspark_available, tf, tf_data) and their state classes are
// resolved when first read, and their states register the first time the
// registry is read after anyone loaded the library (see state_factory.h).
#include "ql/module.h"
#include "ql/convert.h"
#include "ql/probe.h"
#include "state_factory.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use; a test replaces one by
// setting the module attribute of its name.
struct State {
    ql::Ref data_utils{"data_utils", "quor_lumbrel.engine.utils.data_utils"};
    ql::Ref np{"np", "numpy"};
    ql::Ref pd{"pd", "pandas"};
    ql::Ref polars{"polars", "polars"};
    ql::Ref tensorflow{"tensorflow", "tensorflow"};
    // Made by the module body.
    ql::Ref DataframeState{"DataframeState"};
};
ql::ModuleState<State> S("quor_lumbrel.engine.entities.scanner.datastate_objects");
}  // namespace


namespace {
namespace nb = nanobind;

nb::object value_of(nb::handle self) { return nb::getattr(self, "value"); }
std::string role_text(nb::handle self) {
    // The role formats as its qualified member name (DataStateType.GENERIC).
    return nb::cast<std::string>(ql::builtin("format")(nb::getattr(self, "datastate_type")));
}
nb::list generated(const std::string &prefix, const std::string &role, long count) {
    nb::list names;
    for (long k = 1; k <= count; ++k) names.append(prefix + role + "_col" + std::to_string(k));
    return names;
}
nb::object unique_cols(nb::handle df) {
    return S.data_utils().attr("unique_cols_for_dataframe")(df);
}

// ---- pandas
nb::list df_features(nb::handle self) {
    nb::object v = value_of(self);
    if (nb::isinstance(v, S.pd().attr("Series"))) {
        nb::object name = v.attr("name");
        nb::list out;
        out.append(ql::truth(name) ? ql::to_str(name) : nb::str("0"));
        return out;
    }
    return ql::to_list(unique_cols(v));
}
nb::object df_frame(nb::handle self) {
    nb::object v = value_of(self);
    if (nb::isinstance(v, S.pd().attr("Series"))) {
        nb::object frame = v.attr("to_frame")();
        nb::list cols;
        cols.append(ql::to_str(frame.attr("columns")[nb::int_(0)]));
        frame.attr("columns") = cols;
        return frame;
    }
    nb::object copy = v.attr("copy")();
    copy.attr("columns") = unique_cols(copy);
    return copy;
}
nb::object shape0(nb::handle self) { return value_of(self).attr("shape")[nb::int_(0)]; }

// Whether pandas' select_dtypes(include="number") keeps a column of `dtype`.
// It decides by the dtype alone, so an empty column of that dtype answers for
// all of them. Answers are kept for NumPy's builtin dtypes (one object per
// type for the life of the process, held here for good) and, for other dtypes,
// in `seen` for the frame at hand.
bool selected_as_number(nb::handle dtype, std::vector<std::pair<nb::handle, bool>> &seen) {
    static std::vector<std::pair<PyObject *, bool>> builtin;  // references held for good: never released
    for (auto &[d, answer] : builtin)
        if (d == dtype.ptr()) return answer;
    for (auto &[d, answer] : seen)
        if (d.ptr() == dtype.ptr()) return answer;
    nb::object empty = S.pd().attr("Series")(nb::arg("dtype") = dtype).attr("to_frame")();
    bool answer = nb::len(nb::object(empty.attr("select_dtypes")(nb::arg("include") = "number").attr("columns"))) == 1;
    nb::object is_builtin = nb::getattr(dtype, "isbuiltin", nb::none());
    if (nb::isinstance(dtype, S.np().attr("dtype")) && !is_builtin.is_none() && ql::to_long(is_builtin) == 1) {
        builtin.emplace_back(dtype.ptr(), answer);
        Py_INCREF(dtype.ptr());
    } else {
        seen.emplace_back(dtype, answer);
    }
    return answer;
}

// The numeric columns of the frame `dataframe` makes, without making it: a
// frame's copy costs as much as its columns (a frame grown one column at a
// time has a block per column, and copying joins them), and the distribution
// recommender reads this list for every ancestor of a state.
// A subclass that makes its frame otherwise gets the list from that frame.
nb::list df_numerical_features(nb::handle self) {
    nb::object v = value_of(self);
    nb::handle own = S.DataframeState();
    bool own_frame = nb::getattr(nb::handle((PyObject *)Py_TYPE(self.ptr())), "dataframe").is(own.attr("dataframe"));
    if (!own_frame || nb::isinstance(v, S.pd().attr("Series"))) {
        nb::object frame = nb::getattr(self, "dataframe");
        return ql::to_list(frame.attr("select_dtypes")(nb::arg("include") = "number").attr("columns"));
    }
    nb::list labels = ql::to_list(unique_cols(v));
    nb::list dtypes = ql::to_list(v.attr("dtypes"));
    std::vector<std::pair<nb::handle, bool>> seen;  // borrowed from `dtypes`
    nb::list out;
    for (size_t i = 0, n = nb::len(dtypes); i < n; ++i)
        if (selected_as_number(PyList_GET_ITEM(dtypes.ptr(), i), seen)) out.append(labels[i]);  // ql: own (list(...) made above)
    return out;
}

// ---- numpy
nb::list np_features(nb::handle self) {
    nb::object v = value_of(self);
    nb::object names = v.attr("dtype").attr("names");
    if (!names.is_none()) return ql::to_list(names);
    long ndim = ql::to_long(v.attr("ndim"));
    long count = ndim > 1 ? ql::to_long(v.attr("shape")[nb::int_(1)]) : 1;
    return generated("ndarray_", role_text(self), count);
}
nb::object np_frame(nb::handle self) {
    return S.pd().attr("DataFrame")(value_of(self), nb::arg("columns") = nb::getattr(self, "features"));
}

// ---- polars
nb::list pl_features(nb::handle self) {
    nb::object v = value_of(self);
    if (nb::isinstance(v, S.polars().attr("Series"))) {
        nb::list out;
        out.append(ql::to_str(v.attr("name")));
        return out;
    }
    return ql::to_list(v.attr("columns"));
}
nb::object pl_frame(nb::handle self) {
    nb::object v = value_of(self);
    if (nb::isinstance(v, S.polars().attr("Series"))) return v.attr("to_pandas")().attr("to_frame")();
    return v.attr("to_pandas")();
}
nb::list lazy_features(nb::handle self) {
    return ql::to_list(value_of(self).attr("collect_schema")().attr("names")());
}
nb::object lazy_frame(nb::handle self) { return value_of(self).attr("collect")().attr("to_pandas")(); }
nb::object lazy_len(nb::handle self) {
    nb::object pl = S.polars.get();
    return ql::builtin("int")(value_of(self).attr("select")(pl.attr("len")()).attr("collect")().attr("item")());
}

// ---- TensorFlow
nb::list tf_dataset_features(nb::handle self) {
    nb::object v = value_of(self);
    nb::object spec = v.attr("element_spec");
    if (nb::isinstance<nb::dict>(spec)) return ql::to_list(spec);
    if (nb::isinstance<nb::tuple>(spec)) {
        // One name per component of the element, numbered from 1.
        long count;
        PyObject *tensors = nullptr;
        if (PyObject_GetOptionalAttrString(v.ptr(), "_tensors", &tensors) < 0) throw nb::python_error();
        if (tensors) {
            count = (long)PyObject_Size(tensors);
            Py_DECREF(tensors);
            if (count < 0) throw nb::python_error();
        } else {
            count = (long)nb::len(spec);
        }
        return generated("tensorflow_dataset_", role_text(self), count);
    }
    if (nb::isinstance(spec, S.tensorflow().attr("TensorSpec")))
        return generated("tensorflow_dataset_", role_text(self), 1);
    return nb::list();
}
// A Dataset has no numpy() of its own: it is materialised element by
// element, each element flattened into one row (dictionary values and tuple
// components in order). Values that do have numpy() convert themselves.
nb::object as_rows(nb::handle v) {
    nb::handle numpy = S.np();
    if (nb::hasattr(v, "numpy")) {
        nb::object arr = v.attr("numpy")();
        return arr.attr("reshape")(arr.attr("shape")[nb::int_(0)], -1);
    }
    nb::list rows;
    for (nb::handle element : v.attr("as_numpy_iterator")()) {
        nb::list parts;
        if (nb::isinstance<nb::dict>(element)) {
            for (nb::handle p : element.attr("values")()) parts.append(numpy.attr("ravel")(p));
        } else if (nb::isinstance<nb::tuple>(element) || nb::isinstance<nb::list>(element)) {
            for (nb::handle p : element) parts.append(numpy.attr("ravel")(p));
        } else {
            parts.append(numpy.attr("ravel")(element));
        }
        rows.append(numpy.attr("concatenate")(parts));
    }
    if (nb::len(rows) == 0) return numpy.attr("empty")(nb::make_tuple(0, 0));
    return numpy.attr("vstack")(rows);
}
nb::object tf_dataset_frame(nb::handle self) {
    nb::object two_d = as_rows(value_of(self));
    long ncols = ql::to_long(two_d.attr("shape")[nb::int_(1)]);
    nb::list cols;
    for (long k = 0; k < ncols; ++k) cols.append("col_" + std::to_string(k));
    return S.pd().attr("DataFrame")(two_d, nb::arg("columns") = cols);
}
nb::list tf_tensor_features(nb::handle self) {
    nb::object shape = value_of(self).attr("shape");
    size_t ndim = nb::len(shape);
    if (ndim > 1) {
        nb::object second = shape[nb::int_(1)];
        if (!second.is_none()) return generated("tensor_", role_text(self), ql::to_long(second));
    }
    return generated("tensor_", role_text(self), 1);
}
nb::object tf_tensor_frame(nb::handle self) {
    nb::object frame = S.pd().attr("DataFrame")(value_of(self).attr("numpy")());
    frame.attr("columns") = nb::getattr(self, "features");
    return frame;
}
nb::object tf_tensor_len(nb::handle self) {
    nb::object first = value_of(self).attr("shape")[nb::int_(0)];
    return first.is_none() ? nb::int_(0) : nb::object(first);
}

nb::object register_for(nb::handle factory, nb::handle cls, std::initializer_list<nb::handle> types) {
    nb::object out = nb::borrow(cls);
    for (nb::handle t : types) out = factory.attr("register")(t)(out);
    return out;
}

nb::object union_of(nb::handle a, nb::handle b) { return nb::steal(PyNumber_Or(a.ptr(), b.ptr())); }
nb::object len_of(nb::handle self) { return nb::int_(nb::len(value_of(self))); }
bool lazy_true(nb::handle) { return true; }
nb::object base_of(nb::handle m) { return nb::getattr(m, "AbstractDataState"); }
nb::object factory_of(nb::handle m) { return nb::getattr(m, "DataStateFactory"); }
using quor::states::own_name;
using quor::states::own_value;

// ---- polars
void probe_polars(nb::handle m) {
    if (own_name(m, "pl")) return;
    nb::object pl = ql::try_import("polars");
    m.attr("pl") = pl.is_valid() ? pl : nb::none();
}
void no_polars(nb::handle m) { m.attr("pl") = nb::none(); }
void define_polars(nb::handle m) {
    nb::object pl = own_value(m, "pl");
    if (pl.is_none()) return;
    nb::object AbstractDataState = base_of(m), DataStateFactory = factory_of(m);
    nb::object cls = ql::Class("PolarsDataFrameState", m)
                         .bases({AbstractDataState[union_of(pl.attr("DataFrame"), pl.attr("Series"))]})
                         .doc("The state of a polars data frame or series.")
                         .property("features", &pl_features)
                         .property("dataframe", &pl_frame)
                         .method("__len__", &len_of, nb::arg("self"))
                         .build();
    m.attr("PolarsDataFrameState") = register_for(DataStateFactory, cls, {pl.attr("Series"), pl.attr("DataFrame")});
    nb::object lazy = ql::Class("PolarsLazyDataFrameState", m)
                          .bases({AbstractDataState[pl.attr("LazyFrame")]})
                          .doc("The state of a polars lazy frame; reading it as a data frame collects it.")
                          .property("features", &lazy_features)
                          .property("dataframe", &lazy_frame)
                          .method("__len__", &lazy_len, nb::arg("self"))
                          .property("is_lazy", &lazy_true)
                          .build();
    m.attr("PolarsLazyDataFrameState") = register_for(DataStateFactory, lazy, {pl.attr("LazyFrame")});
}

// ---- Spark
void probe_spark(nb::handle m) {
    if (own_name(m, "pyspark_available")) return;
    nb::object SparkDataFrame = ql::try_import_from("pyspark.sql", "DataFrame");
    if (SparkDataFrame.is_valid()) m.attr("SparkDataFrame") = SparkDataFrame;
    m.attr("pyspark_available") = nb::bool_(SparkDataFrame.is_valid());
}
void no_spark(nb::handle m) { m.attr("pyspark_available") = nb::bool_(false); }
void define_spark(nb::handle m) {
    if (!own_name(m, "SparkDataFrame")) return;
    nb::object SparkDataFrame = own_value(m, "SparkDataFrame");
    nb::object cls =
        ql::Class("SparkDataFrameState", m)
            .bases({base_of(m)[SparkDataFrame]})
            .doc("The state of a Spark data frame; reading it as a pandas data frame collects it.")
            .property("features", [](nb::handle self) { return ql::to_list(value_of(self).attr("columns")); })
            .property("dataframe", [](nb::handle self) { return value_of(self).attr("toPandas")(); })
            .method("__len__", [](nb::handle self) { return value_of(self).attr("count")(); }, nb::arg("self"))
            .property("is_lazy", &lazy_true)
            .build();
    m.attr("SparkDataFrameState") = register_for(factory_of(m), cls, {SparkDataFrame});
}

// ---- TensorFlow
void probe_tf(nb::handle m) {
    if (own_name(m, "tf")) return;
    nb::object tf = ql::try_import("tensorflow");
    nb::object tf_data = ql::try_import("tensorflow.data");
    m.attr("tf") = tf.is_valid() ? tf : nb::none();
    m.attr("tf_data") = tf_data.is_valid() ? tf_data : nb::none();
}
void no_tf(nb::handle m) {
    m.attr("tf") = nb::none();
    m.attr("tf_data") = nb::none();
}
void define_tf(nb::handle m) {
    nb::object tf = own_value(m, "tf"), tf_data = own_value(m, "tf_data");
    if (tf.is_none() || tf_data.is_none()) return;
    nb::object AbstractDataState = base_of(m), DataStateFactory = factory_of(m);
    nb::object Dataset = tf_data.attr("Dataset");
    nb::object ds = ql::Class("TensorflowDatasetState", m)
                        .bases({AbstractDataState[Dataset]})
                        .doc("The state of a TensorFlow dataset, read as rows of flattened elements.")
                        .property("features", &tf_dataset_features)
                        .property("dataframe", &tf_dataset_frame)
                        .method("__len__", [](nb::handle self) {
                            return value_of(self).attr("cardinality")();
                        }, nb::arg("self"))
                        .build();
    m.attr("TensorflowDatasetState") = register_for(DataStateFactory, ds, {Dataset});
    nb::object Tensor = tf.attr("Tensor");
    nb::object tensor = ql::Class("TensorflowTensorState", m)
                            .bases({AbstractDataState[Tensor]})
                            .doc("The state of a TensorFlow tensor.")
                            .property("features", &tf_tensor_features)
                            .property("dataframe", &tf_tensor_frame)
                            .method("__len__", &tf_tensor_len, nb::arg("self"))
                            .build();
    m.attr("TensorflowTensorState") = register_for(DataStateFactory, tensor, {Tensor});
}

}  // namespace

QL_MODULE("quor_lumbrel.engine.entities.scanner.datastate_objects", m) {
    nb::handle numpy = S.np(), pandas = S.pd();
    m.attr("np") = numpy;
    m.attr("pd") = pandas;
    nb::object os = ql::imp("os");
    m.attr("os") = os;
    // Keep TensorFlow's native logging quiet before it loads, whoever loads it.
    os.attr("environ")["TF_CPP_MIN_LOG_LEVEL"] = "3";
    using quor::states::OptionalLibrary;
    std::vector<OptionalLibrary> optional = quor::states::installed_libraries(
        m, {OptionalLibrary{"polars", "polars", {"pl", "PolarsDataFrameState", "PolarsLazyDataFrameState"},
                            &probe_polars, &no_polars, &define_polars},
            OptionalLibrary{"pyspark", "pyspark.sql", {"SparkDataFrame", "pyspark_available", "SparkDataFrameState"},
                            &probe_spark, &no_spark, &define_spark},
            OptionalLibrary{"tensorflow", "tensorflow",
                            {"tf", "tf_data", "TensorflowDatasetState", "TensorflowTensorState"}, &probe_tf, &no_tf,
                            &define_tf}});

    nb::object AbstractDataState =
        ql::imp("quor_lumbrel.engine.entities.scanner.base_state_objects").attr("AbstractDataState");
    nb::object DataStateFactory =
        ql::imp("quor_lumbrel.engine.entities.scanner.datastate_factory").attr("DataStateFactory");
    nb::object unique_cols_for_dataframe =
        ql::imp("quor_lumbrel.engine.utils.data_utils").attr("unique_cols_for_dataframe");
    m.attr("AbstractDataState") = AbstractDataState;
    m.attr("DataStateFactory") = DataStateFactory;
    m.attr("unique_cols_for_dataframe") = unique_cols_for_dataframe;
    // From here on the module builds its own model classes (see base_state_objects).
    ql::OwnModels own;

    nb::object DataframeState =
        ql::Class("DataframeState", m)
            .bases({AbstractDataState[union_of(pandas.attr("Series"), pandas.attr("DataFrame"))]})
            .doc("The state of a pandas data frame or series.")
            .property("features", &df_features)
            .property("dataframe", &df_frame)
            .property("numerical_features", &df_numerical_features,
                      ql::docstring{"The features of a numeric dtype."})
            .method("__len__", &shape0, nb::arg("self"))
            .build();
    m.attr("DataframeState") =
        register_for(DataStateFactory, DataframeState, {pandas.attr("DataFrame"), pandas.attr("Series")});

    // Arrays keep their place after the pandas types; their state class is
    // made when a scan first meets an array.
    quor::states::register_lazily(DataStateFactory, numpy.attr("ndarray"), m, "NumpyArrayState");

    quor::states::defer_libraries(m, DataStateFactory, optional);
    quor::states::lazy_names(m, {{"NumpyArrayState", [](nb::handle m) {
        nb::object ndarray = S.np().attr("ndarray");
        ql::OwnModels own;
        return ql::Class("NumpyArrayState", m)
            .bases({base_of(m)[ndarray]})
            .doc("The state of a NumPy array.")
            .property("features", &np_features)
            .property("dataframe", &np_frame)
            .method("__len__", &len_of, nb::arg("self"))
            .build();
    }}});
}
