#include "ql/columns.h"
#include "ql/convert.h"
#include "ql/import.h"
#include <cmath>

namespace ql {

// The Arrow C data interface: a stable C ABI, declared here as its users do.
struct ArrowSchema {
    const char *format;
    const char *name;
    const char *metadata;
    int64_t flags;
    int64_t n_children;
    ArrowSchema **children;
    ArrowSchema *dictionary;
    void (*release)(ArrowSchema *);
    void *private_data;
};
struct ArrowArray {
    int64_t length;
    int64_t null_count;
    int64_t offset;
    int64_t n_buffers;
    int64_t n_children;
    const void **buffers;
    ArrowArray **children;
    ArrowArray *dictionary;
    void (*release)(ArrowArray *);
    void *private_data;
};
struct ArrowArrayStream {
    int (*get_schema)(ArrowArrayStream *, ArrowSchema *);
    int (*get_next)(ArrowArrayStream *, ArrowArray *);
    const char *(*get_last_error)(ArrowArrayStream *);
    void (*release)(ArrowArrayStream *);
    void *private_data;
};

namespace {
const char *stream_error(ArrowArrayStream *s) {
    const char *e = s->get_last_error ? s->get_last_error(s) : nullptr;
    return e ? e : "the Arrow stream failed";
}
}  // namespace

namespace detail {
struct Holder {
    std::vector<nb::object> objects;
    std::vector<Py_buffer> buffers;
    std::vector<ArrowArray> arrays;
    ArrowSchema schema{};
    ~Holder() {
        for (ArrowArray &a : arrays)
            if (a.release) a.release(&a);
        if (schema.release) schema.release(&schema);
        for (Py_buffer &b : buffers) PyBuffer_Release(&b);
    }
};
}  // namespace detail

const char *kind_name(ColKind k) {
    switch (k) {
    case ColKind::Float: return "float";
    case ColKind::Int: return "int";
    case ColKind::UInt: return "uint";
    case ColKind::Bool: return "bool";
    case ColKind::DateTime: return "datetime";
    case ColKind::TimeDelta: return "timedelta";
    case ColKind::String: return "string";
    case ColKind::Object: return "object";
    case ColKind::Category: return "category";
    }
    return "object";
}

std::string_view Column::text(Py_ssize_t i) const {
    if (!cells_.empty()) return cells_[i];
    if (chunks_.empty()) return {};
    const detail::TextChunk &c = chunk_of(i);
    const int64_t j = i - c.start + c.offset;
    return c.valid(j) ? c.at(j) : std::string_view();
}

bool Column::text_missing(Py_ssize_t i) const {
    if (chunks_.empty()) return false;  // object-backed text keeps its mask in mask_
    const detail::TextChunk &c = chunk_of(i);
    return !c.valid(i - c.start + c.offset);
}

std::vector<uint8_t> Column::mask_bytes() const {
    std::vector<uint8_t> out(size_t(n), 0);
    if (kind == ColKind::String && !chunks_.empty()) {
        // Chunk by chunk, so the lookup of the chunk is not paid per row.
        for (const detail::TextChunk &c : chunks_) {
            if (!c.validity) continue;
            for (Py_ssize_t r = 0; r < c.length; ++r) out[size_t(c.start + r)] = !c.valid(r + c.offset);
        }
        return out;
    }
    for (Py_ssize_t i = 0; i < n; ++i) out[size_t(i)] = missing(i);
    return out;
}

nb::object to_numpy_bool(std::vector<uint8_t> &&v) {
    auto *owned = new std::vector<uint8_t>(std::move(v));
    nb::capsule owner(owned, [](void *p) noexcept { delete static_cast<std::vector<uint8_t> *>(p); });
    size_t shape[1] = {owned->size()};
    return nb::cast(
        nb::ndarray<nb::numpy, bool, nb::ndim<1>>(reinterpret_cast<bool *>(owned->data()), 1, shape, owner));
}

namespace {
// A module the process has imported already, or an invalid object: a type
// of a module nobody imported cannot occur among the cells.
nb::object loaded(const char *name) {
    PyObject *m = PyImport_GetModule(nb::str(name).ptr());
    if (!m && PyErr_Occurred()) throw nb::python_error();
    return m ? nb::steal(m) : nb::object();
}

bool instance(PyObject *o, const nb::object &types) {
    if (!types.is_valid()) return false;
    int r = PyObject_IsInstance(o, types.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}
}  // namespace

MissingCells::MissingCells() {
    if (nb::object pd = loaded("pandas"); pd.is_valid()) {
        na_ = pd.attr("NA");
        nat_ = pd.attr("NaT");
    }
    if (nb::object np = loaded("numpy"); np.is_valid())
        numpy_types_ = nb::make_tuple(np.attr("floating"), np.attr("complexfloating"), np.attr("datetime64"),
                                      np.attr("timedelta64"));
    if (nb::object dec = loaded("decimal"); dec.is_valid()) decimal_type_ = dec.attr("Decimal");
}

bool MissingCells::other(PyObject *o) const {
    if (PyComplex_Check(o)) {
        Py_complex z = PyComplex_AsCComplex(o);
        return std::isnan(z.real) || std::isnan(z.imag);
    }
    if (instance(o, numpy_types_)) {  // NaN and NaT are the only such values unequal to themselves
        PyObject *r = PyObject_RichCompare(o, o, Py_NE);
        if (!r) throw nb::python_error();
        int t = PyObject_IsTrue(r);
        Py_DECREF(r);
        if (t < 0) throw nb::python_error();
        return t == 1;
    }
    if (instance(o, decimal_type_)) return nb::borrow(o).attr("is_nan")().is(nb::handle(Py_True));
    return false;
}

nb::object category_difference(nb::handle kept, nb::handle removed) {
    nb::object set = nb::borrow((PyObject *)&PySet_Type);
    nb::object theirs = set(removed);
    nb::object out = set(kept).attr("difference")(theirs);
    const MissingCells missing;
    bool they_miss = false;
    for (nb::handle v : theirs)
        if ((they_miss = missing(v.ptr()))) break;
    if (!they_miss) return out;
    nb::object kept_out = set();
    for (nb::handle v : out)
        if (!missing(v.ptr())) kept_out.attr("add")(v);
    return kept_out;
}

struct ColumnBuilder {
    Column c;
    ColumnBuilder() { c.hold_ = std::make_shared<detail::Holder>(); }

    nb::object keep(nb::object o) {
        c.hold_->objects.push_back(o);
        return o;
    }

    // Buffer of a 1-D numpy array: start and stride in bytes.
    std::pair<const char *, Py_ssize_t> buffer(nb::handle arr) {
        Py_buffer view;
        if (PyObject_GetBuffer(arr.ptr(), &view, PyBUF_RECORDS_RO) != 0) throw nb::python_error();
        c.hold_->buffers.push_back(view);
        if (view.ndim != 1) throw nb::type_error("a column view needs a one-dimensional array");
        c.n = view.shape[0];
        return {static_cast<const char *>(view.buf), view.strides ? view.strides[0] : view.itemsize};
    }

    // A numpy array: fixed-width kinds read in place, everything else as objects.
    void numpy(nb::object arr) {
        nb::object np = import_module("numpy");
        nb::object dt = arr.attr("dtype");
        std::string kind = nb::cast<std::string>(dt.attr("kind"));
        int itemsize = nb::cast<int>(dt.attr("itemsize"));
        if (c.dtype.is_none() || !c.dtype.is_valid()) c.dtype = dt;
        if (nb::cast<int>(arr.attr("ndim")) != 1)
            throw nb::type_error("a column view needs a one-dimensional array");
        if (kind == "M" || kind == "m") {
            c.kind = kind == "M" ? ColKind::DateTime : ColKind::TimeDelta;
            c.unit = nb::cast<std::string>(np.attr("datetime_data")(dt)[0]);
            numbers(arr.attr("view")("i8"), 'i', 8);
            return;
        }
        if ((kind == "f" && itemsize == 2) || (kind != "b" && kind != "O" && !nb::cast<bool>(dt.attr("isnative")))) {
            // Half floats and foreign byte order have no C++ type: one converted copy.
            arr = arr.attr("astype")(itemsize == 2 && kind == "f" ? nb::object(nb::str("f4")) : dt.attr("newbyteorder")("="));
            dt = arr.attr("dtype");
            itemsize = nb::cast<int>(dt.attr("itemsize"));
        }
        if (kind == "f" || kind == "i" || kind == "u" || kind == "b") {
            c.kind = kind == "f" ? ColKind::Float : kind == "i" ? ColKind::Int : kind == "u" ? ColKind::UInt : ColKind::Bool;
            numbers(arr, kind[0], itemsize);
            return;
        }
        if (kind != "O") arr = arr.attr("astype")(np.attr("object_"));  // text, bytes, complex...
        objects(arr);
    }

    void numbers(nb::object arr, char code, int itemsize) {
        keep(arr);
        auto [base, stride] = buffer(arr);
        c.base_ = base;
        c.stride_ = stride;
        c.code = code;
        c.itemsize = itemsize;
    }

    // Object cells: missing values detected once; all-str columns read as text.
    void objects(nb::object arr) {
        keep(arr);
        auto [base, stride] = buffer(arr);
        if (stride != sizeof(PyObject *)) {
            arr = arr.attr("copy")();
            keep(arr);
            std::tie(base, stride) = buffer(arr);
        }
        c.objects_ = reinterpret_cast<PyObject **>(const_cast<char *>(base));
        c.code = 'O';
        MissingCells missing;
        c.own_mask_.assign(size_t(c.n), 0);
        bool all_text = true;
        for (Py_ssize_t i = 0; i < c.n; ++i) {
            PyObject *o = c.objects_[i];
            const bool miss = missing(o);
            c.own_mask_[size_t(i)] = miss;
            if (!miss && !PyUnicode_Check(o)) all_text = false;
        }
        c.mask_ = c.own_mask_.data();
        c.kind = ColKind::Object;
        if (!all_text) return;
        c.cells_.resize(size_t(c.n));
        for (Py_ssize_t i = 0; i < c.n; ++i) {
            if (c.own_mask_[size_t(i)]) continue;
            Py_ssize_t len = 0;
            const char *s = PyUnicode_AsUTF8AndSize(c.objects_[i], &len);
            if (!s) {  // lone surrogates have no UTF-8 form: keep the cells as objects
                PyErr_Clear();
                c.cells_.clear();
                return;
            }
            c.cells_[size_t(i)] = std::string_view(s, size_t(len));
        }
        c.kind = ColKind::String;
    }

    // Arrow string arrays through the C stream (or array) interface; false when
    // the Arrow type is not text, so the caller reads the cells as objects.
    bool arrow(nb::object src) {
        if (!nb::hasattr(src, "__arrow_c_stream__") && !nb::hasattr(src, "__arrow_c_array__")) {
            if (!nb::hasattr(src, "__arrow_array__")) return false;
            src = src.attr("__arrow_array__")();
        }
        detail::Holder &h = *c.hold_;
        if (nb::hasattr(src, "__arrow_c_stream__")) {
            nb::object cap = keep(src.attr("__arrow_c_stream__")());
            auto *stream = static_cast<ArrowArrayStream *>(PyCapsule_GetPointer(cap.ptr(), "arrow_array_stream"));
            if (!stream) throw nb::python_error();
            if (stream->get_schema(stream, &h.schema) != 0)
                throw std::runtime_error(stream_error(stream));
            if (!text_format(h.schema)) return false;
            for (;;) {
                ArrowArray a{};
                if (stream->get_next(stream, &a) != 0) throw std::runtime_error(stream_error(stream));
                if (!a.release) break;
                h.arrays.push_back(a);
            }
        } else {
            nb::object pair = src.attr("__arrow_c_array__")();
            nb::object schema_cap = keep(pair[0]), array_cap = keep(pair[1]);
            auto *schema = static_cast<ArrowSchema *>(PyCapsule_GetPointer(schema_cap.ptr(), "arrow_schema"));
            auto *array = static_cast<ArrowArray *>(PyCapsule_GetPointer(array_cap.ptr(), "arrow_array"));
            if (!schema || !array) throw nb::python_error();
            if (!text_format(*schema)) return false;
            // Take the array out of its capsule; the capsule then releases nothing.
            h.arrays.push_back(*array);
            array->release = nullptr;
        }
        const std::string format = h.schema.format ? h.schema.format : "";
        Py_ssize_t start = 0;
        for (ArrowArray &a : h.arrays) {
            detail::TextChunk t;
            t.views = format == "vu";
            if (a.n_buffers < (t.views ? 2 : 3)) throw nb::type_error("malformed Arrow string array");
            t.start = start;
            t.length = Py_ssize_t(a.length);
            t.offset = a.offset;
            t.validity = a.null_count == 0 ? nullptr : static_cast<const uint8_t *>(a.buffers[0]);
            t.offsets = a.buffers[1];
            t.large = format == "U";
            if (t.views) t.data = a.buffers + 2;  // then the data buffers, then their sizes
            else t.chars = static_cast<const char *>(a.buffers[2]);
            if (t.length) c.chunks_.push_back(t);
            start += t.length;
        }
        c.n = start;
        c.kind = ColKind::String;
        c.code = 'O';
        return true;
    }

    bool text_format(ArrowSchema &s) {
        const bool ok = s.format && !s.dictionary && (std::strcmp(s.format, "u") == 0 || std::strcmp(s.format, "U") == 0 ||
                                                    std::strcmp(s.format, "vu") == 0);
        if (&s != &c.hold_->schema && ok) {
            // Keep the schema of an array capsule too, so the format is known for its chunk.
            c.hold_->schema = s;
            s.release = nullptr;
        }
        return ok;
    }

    // A pandas extension array.
    void extension(nb::object arr) {
        nb::object dt = arr.attr("dtype");
        c.dtype = dt;
        if (nb::hasattr(arr, "asi8") && nb::hasattr(arr, "unit")) {
            c.kind = nb::cast<std::string>(dt.attr("kind")) == "M" ? ColKind::DateTime : ColKind::TimeDelta;
            c.unit = nb::cast<std::string>(arr.attr("unit"));
            c.tz = nb::getattr(arr, "tz", nb::none());
            numbers(arr.attr("asi8"), 'i', 8);
            return;
        }
        if (nb::hasattr(arr, "codes") && nb::hasattr(arr, "categories")) {
            nb::object codes = arr.attr("codes");
            numbers(codes, 'i', nb::cast<int>(codes.attr("dtype").attr("itemsize")));
            c.kind = ColKind::Category;
            c.categories = arr.attr("categories");
            return;
        }
        if (nb::hasattr(arr, "_data") && nb::hasattr(arr, "_mask")) {
            // Nullable Int/Float/boolean: values and mask are two numpy arrays.
            nb::object mask = keep(arr.attr("_mask"));
            numpy(arr.attr("_data"));
            c.dtype = dt;
            Py_buffer view;
            if (PyObject_GetBuffer(mask.ptr(), &view, PyBUF_RECORDS_RO) != 0) throw nb::python_error();
            c.hold_->buffers.push_back(view);
            c.mask_ = static_cast<const uint8_t *>(view.buf);
            c.mask_stride_ = view.strides ? view.strides[0] : 1;
            return;
        }
        const bool arrow_backed = nb::hasattr(dt, "pyarrow_dtype") ||
                                  (nb::hasattr(dt, "storage") && nb::cast<std::string>(nb::str(dt.attr("storage"))) == "pyarrow");
        if (arrow_backed && arrow(arr)) return;
        if (arrow_backed) {
            // Arrow types other than text: one object per cell, as pandas itself would give.
            objects(arr.attr("to_numpy")(nb::arg("dtype") = import_module("numpy").attr("object_"),
                                         nb::arg("na_value") = nb::none()));
            return;
        }
        // numpy-backed extension arrays hand out their backing array without a copy
        numpy(import_module("numpy").attr("asarray")(arr));
        c.dtype = dt;
    }
};

Column column(nb::handle obj) {
    ColumnBuilder b;
    b.c.tz = nb::none();
    b.c.categories = nb::none();
    b.c.dtype = nb::none();
    nb::object src = nb::borrow(obj);
    b.keep(src);
    PyObject *numpy = PyImport_GetModule(nb::str("numpy").ptr());
    if (!numpy && PyErr_Occurred()) throw nb::python_error();
    nb::object np = nb::steal(numpy);
    if (np.is_valid() && nb::isinstance(src, np.attr("ndarray"))) {
        b.numpy(src);
    } else if (nb::hasattr(src, "array") && nb::hasattr(src, "dtype")) {
        // pandas Series and Index; numpy-typed ones hand out their backing array without a copy
        nb::object dt = src.attr("dtype");
        if (np.is_valid() && nb::isinstance(dt, np.attr("dtype")))
            b.numpy(src.attr("values"));
        else
            b.extension(src.attr("array"));
    } else if (nb::hasattr(src, "dtype") && nb::hasattr(src, "isna") && nb::hasattr(src, "_from_sequence")) {
        b.extension(src);                // a pandas extension array itself
    } else if (!b.arrow(src)) {
        throw nb::type_error("cannot read this object as a column");
    }
    return std::move(b.c);
}

namespace {
// Whether the dtype marks its missing entries with pandas' NA (masked and
// Arrow-backed dtypes, the "string" dtype); NumPy dtypes, categoricals and the
// NaN-marked "str" dtype do not.
bool na_marked(nb::handle dtype) {
    // numpy.dtype and pandas.NA, looked up once: measures call this per sample
    // (held for the life of the process, never released at exit)
    static PyObject *numpy_dtype = nb::object(import_module("numpy").attr("dtype")).release().ptr();
    static PyObject *pandas_na = nullptr;
    if (!dtype.is_valid() || dtype.is_none()) return false;
    const int numpy = PyObject_IsInstance(dtype.ptr(), numpy_dtype);
    if (numpy < 0) throw nb::python_error();
    if (numpy) return false;
    PyObject *na = PyObject_GetAttrString(dtype.ptr(), "na_value");
    if (!na) {
        PyErr_Clear();
        return false;
    }
    nb::object na_value = nb::steal(na);
    if (!pandas_na) pandas_na = nb::object(import_module("pandas").attr("NA")).release().ptr();
    return na_value.ptr() == pandas_na;
}
}  // namespace

namespace {
// Whether the dtype is an Arrow dictionary (what a parquet read with the
// Arrow back end gives a categorical column): its type has an index type and
// a value type.
bool arrow_dictionary(nb::handle dtype) {
    nb::object type = nb::getattr(dtype, "pyarrow_dtype", nb::none());
    return !type.is_none() && nb::hasattr(type, "index_type") && nb::hasattr(type, "value_type");
}

// How a converted column holds its present values: numbers (flags as 0 and
// 1), numbers with flags as objects, or every value as the object pandas
// gives for its cell (int, float, bool, str, ...), for readers of types.
enum class Present { Numbers, FlagObjects, Cells };

// An object column whose gaps take a form beyond None and a float NaN
// (pandas' NA or NaT, a Decimal NaN, numpy's NaT or NaN of another width): a
// copy with every gap as None, the form a text column's gaps have in NumPy
// storage, which every reader compares, sorts and counts as one missing
// value. Any other column is returned as it is (None and NaN alone are
// read alike already, so such a column keeps what it gives).
nb::object odd_gaps_as_none(nb::handle values) {
    nb::object array = import_module("numpy").attr("asarray")(values);
    Py_buffer view;
    if (PyObject_GetBuffer(array.ptr(), &view, PyBUF_RECORDS_RO) != 0) throw nb::python_error();
    const char *base = static_cast<const char *>(view.buf);
    const Py_ssize_t n = view.ndim == 1 ? view.shape[0] : 0, stride = view.strides ? view.strides[0] : view.itemsize;
    const MissingCells missing;
    bool odd = false;
    try {
        for (Py_ssize_t i = 0; i < n && !odd; ++i) {
            PyObject *o = *reinterpret_cast<PyObject *const *>(base + i * stride);
            odd = o != Py_None && !PyFloat_Check(o) && !PyUnicode_Check(o) && missing(o);
        }
    } catch (...) {
        PyBuffer_Release(&view);
        throw;
    }
    PyBuffer_Release(&view);
    if (!odd) return nb::borrow(values);
    nb::list cells = to_list(array);
    for (size_t i = 0; i < cells.size(); ++i)
        if (missing(cells[i].ptr())) cells[i] = nb::none();
    nb::object np = import_module("numpy");
    nb::object out = np.attr("empty")(cells.size(), nb::arg("dtype") = np.attr("object_"));
    out[nb::slice(nb::none(), nb::none(), nb::none())] = cells;
    nb::object pd = import_module("pandas");
    if (nb::isinstance(values, pd.attr("Series")))
        return pd.attr("Series")(out, nb::arg("index") = values.attr("index"), nb::arg("name") = values.attr("name"),
                                 nb::arg("dtype") = out.attr("dtype"), nb::arg("copy") = false);
    return out;
}

bool object_dtype(nb::handle dtype) {
    static PyObject *numpy_dtype = nb::object(import_module("numpy").attr("dtype")).release().ptr();
    if (!dtype.is_valid() || dtype.is_none()) return false;
    const int numpy = PyObject_IsInstance(dtype.ptr(), numpy_dtype);
    if (numpy < 0) throw nb::python_error();
    return numpy && nb::cast<std::string>(nb::str(dtype.attr("kind"))) == "O";
}

nb::object without_na(nb::handle values, Present present) {
    nb::object dtype = nb::getattr(values, "dtype", nb::none());
    if (object_dtype(dtype)) return odd_gaps_as_none(values);
    if (!na_marked(dtype)) return nb::borrow(values);
    if (arrow_dictionary(dtype)) {
        // pandas' own categorical of the dictionary (its values as the
        // categories, in their order, ordered as it is; nulls as missing
        // codes), with or without gaps: pandas' reductions and its
        // astype("category") cannot read a dictionary holding a null
        nb::object array = nb::hasattr(values, "array") ? nb::object(values.attr("array")) : nb::borrow(values);
        nb::object categorical = array.attr("__arrow_array__")().attr("to_pandas")().attr("array");
        nb::object pd = import_module("pandas");
        if (nb::isinstance(values, pd.attr("Series")))
            return pd.attr("Series")(categorical, nb::arg("index") = values.attr("index"),
                                     nb::arg("name") = values.attr("name"), nb::arg("copy") = false);
        return categorical;
    }
    nb::object np = import_module("numpy");
    PyObject *missing = PyObject_CallMethod(values.ptr(), "isna", nullptr);
    if (!missing) throw nb::python_error();
    nb::object any = nb::steal(missing).attr("any")();
    if (!PyObject_IsTrue(any.ptr())) return nb::borrow(values);
    nb::object pd = import_module("pandas");
    const std::string kind = nb::cast<std::string>(nb::str(dtype.attr("kind")));
    const bool number = kind == "i" || kind == "u" || kind == "f";
    nb::object out;
    if (present != Present::Cells && (number || (kind == "b" && present == Present::Numbers))) {
        out = values.attr("to_numpy")(nb::arg("dtype") = "float64", nb::arg("na_value") = np.attr("nan"));
    } else if (kind == "M" || kind == "m") {
        // Arrow-backed time points and spans: the dtype pandas gives them in NumPy storage
        nb::object arrow_type = nb::getattr(dtype, "pyarrow_dtype", nb::none());
        nb::object target = arrow_type.is_none() ? nb::object(np.attr("dtype")(kind == "M" ? "datetime64[ns]" : "timedelta64[ns]"))
                                                 : nb::object(arrow_type.attr("to_pandas_dtype")());
        return values.attr("astype")(target);
    } else {
        // pandas hands out each present cell as a Python int, float, bool or str
        out = values.attr("to_numpy")(nb::arg("dtype") = nb::module_::import_("builtins").attr("object"),
                                      nb::arg("na_value") = nb::none());
    }
    if (nb::isinstance(values, pd.attr("Series")))
        return pd.attr("Series")(out, nb::arg("index") = values.attr("index"), nb::arg("name") = values.attr("name"),
                                 nb::arg("dtype") = out.attr("dtype"), nb::arg("copy") = false);
    return out;
}
}  // namespace

nb::object numpy_missing(nb::handle values, bool flags_as_numbers) {
    return without_na(values, flags_as_numbers ? Present::Numbers : Present::FlagObjects);
}

nb::object numpy_missing_cells(nb::handle values) { return without_na(values, Present::Cells); }

nb::object to_datetime_in_utc_if_mixed(nb::handle values, const nb::dict &options) {
    nb::object to_datetime = import_module("pandas").attr("to_datetime");
    try {
        return to_datetime(values, **options);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        const std::string message = nb::cast<std::string>(nb::str(e.value()));
        if (message.find("utc=True") == std::string::npos) throw;
        nb::dict in_utc = nb::steal<nb::dict>(PyDict_Copy(options.ptr()));
        in_utc["utc"] = true;
        try {
            return to_datetime(values, **in_utc);
        } catch (nb::python_error &) {
            throw e;  // the column's own error
        }
    }
}

namespace {
// The frame with each column whose dtype `pick` takes read through
// numpy_missing (a shallow copy), or the frame itself when none changed.
template <typename Pick>
nb::object convert_columns(nb::handle frame, bool flags_as_numbers, Pick &&pick) {
    nb::object dtypes = nb::getattr(frame, "dtypes", nb::none());
    if (dtypes.is_none() || !nb::hasattr(frame, "isetitem")) return nb::borrow(frame);
    nb::list kinds = to_list(dtypes);
    nb::object out;
    for (size_t j = 0; j < kinds.size(); ++j) {
        if (!pick(kinds[j])) continue;
        nb::object col = frame.attr("iloc")[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), (Py_ssize_t)j)];
        nb::object plain = numpy_missing(col, flags_as_numbers);
        if (plain.is(col)) continue;
        if (!out.is_valid()) out = frame.attr("copy")(nb::arg("deep") = false);
        out.attr("isetitem")((Py_ssize_t)j, plain);
    }
    return out.is_valid() ? out : nb::borrow(frame);
}
}  // namespace

nb::object numpy_missing_frame(nb::handle frame, bool flags_as_numbers) {
    return convert_columns(frame, flags_as_numbers,
                           [](nb::handle dtype) { return na_marked(dtype) || object_dtype(dtype); });
}

nb::object dictionaries_as_categoricals(nb::handle frame) {
    return convert_columns(frame, false, [](nb::handle dtype) { return na_marked(dtype) && arrow_dictionary(dtype); });
}

}  // namespace ql
