// quor_lumbrel.core.datasets.utils: the dataset helpers: the dataset checksum
// (native; a stored format), histogram labels and the timestamp JSON encoder,
// the bounded LRU cache of evaluated conditions, common histogram bin edges,
// conditional-probability matrices, and the column typing, splitting and
// kind-exclusion functions.
#include "row_checksum.h"
#include "part_checksums.h"
#include "ql/checked.h"
#include "ql/classes.h"
#include "ql/columns.h"
#include "ql/convert.h"
#include "ql/module.h"
#include "ql/state.h"
#include <optional>
#include "quor_lumbrel/core/measures/quantile_edges.h"
#include <cmath>
#include <array>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace {
namespace nb = nanobind;
using namespace quor::datasets;

constexpr const char *kMod = "quor_lumbrel.core.datasets.utils";

struct State {
    ql::Ref np{"np", "numpy"};
    ql::Ref pd{"pd", "pandas"};
    ql::Ref JSONEncoder{"JSONEncoder", "json", "JSONEncoder"};
    ql::Ref OrderedDict{"OrderedDict", "collections", "OrderedDict"};
    ql::Ref Counter{"Counter", "collections", "Counter"};
    ql::Ref log{"log", [] { return ql::imp("logging").attr("getLogger")(kMod); }};
};
ql::ModuleState<State> S(kMod);
nb::object every_row() { return nb::slice(nb::none(), nb::none(), nb::none()); }

// ---- dataset checksum ------------------------------------------------------------

enum class Kind { I64, U64, F64, Bool, Time, Text, Obj };

// One column as the rows hand it to str(): a strided buffer of a native kind,
// or Python objects.
struct Column {
    Kind kind = Kind::Obj;
    const char *base = nullptr;
    Py_ssize_t stride = 0;
    int64_t ns_per_unit = 1;  // Time: nanoseconds per stored unit
    nb::object boxed;         // Time: pandas' own values, made when a year leaves 1..9999
    nb::handle series;        // Time: the source of `boxed`
    std::shared_ptr<ql::Column> text;  // Text: pandas string values, read from their buffers
    std::string missing_text;          // Text: str() of the dtype's missing value
};

// Keeps buffers alive while columns point into them.
class Buffers {
public:
    ~Buffers() {
        for (auto &b : views_) PyBuffer_Release(&b);
    }
    const Py_buffer &view(nb::handle arr) {
        keep_.append(arr);
        views_.emplace_back();
        if (PyObject_GetBuffer(arr.ptr(), &views_.back(), PyBUF_RECORDS_RO) < 0) {
            views_.pop_back();
            throw nb::python_error();
        }
        return views_.back();
    }

private:
    nb::list keep_;
    std::deque<Py_buffer> views_;
};

unsigned __int128 digest_text(const TextBuf &text) {
    return Md5::digest(reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

nb::object to_pyint(unsigned __int128 v) {
    char hex[33];
    static const char *digits = "0123456789abcdef";
    for (int i = 31; i >= 0; --i) {
        hex[i] = digits[(unsigned)(v & 0xf)];
        v >>= 4;
    }
    hex[32] = '\0';
    return nb::steal(PyLong_FromString(hex, nullptr, 16));
}

int64_t ns_per_unit(nb::handle dtype) {
    std::string unit = nb::cast<std::string>(S.np().attr("datetime_data")(dtype)[0]);
    if (unit == "ns") return 1;
    if (unit == "us") return 1000;
    if (unit == "ms") return 1000000;
    if (unit == "s") return 1000000000;
    return 0;
}

// Points `col` at column `c` of a 1-D or 2-D numpy array of a native kind.
void point_at(Buffers &buffers, Column &col, nb::handle arr, Py_ssize_t c) {
    const Py_buffer &v = buffers.view(arr);
    col.base = static_cast<const char *>(v.buf) + (v.ndim == 2 ? c * v.strides[1] : 0);
    col.stride = v.strides[0];
}

// A column from a numpy array (1-D, or column c of a 2-D array) whose dtype
// the native renderers read; false for other dtypes.
bool native_column(Buffers &buffers, Column &col, nb::object arr, Py_ssize_t c, nb::handle series) {
    nb::object dtype = arr.attr("dtype");
    const std::string kind = nb::cast<std::string>(dtype.attr("kind"));
    const Py_ssize_t itemsize = ql::as_integer<Py_ssize_t>(dtype.attr("itemsize"));
    if (kind == "i") {
        col.kind = Kind::I64;
        if (itemsize != 8) arr = arr.attr("astype")("int64");
    } else if (kind == "u") {
        col.kind = Kind::U64;
        if (itemsize != 8) arr = arr.attr("astype")("uint64");
    } else if (kind == "f") {
        col.kind = Kind::F64;
        if (itemsize != 8) arr = arr.attr("astype")("float64");
    } else if (kind == "b") {
        col.kind = Kind::Bool;
    } else if (kind == "O") {
        col.kind = Kind::Obj;
    } else if (kind == "M") {
        col.ns_per_unit = ns_per_unit(dtype);
        if (!col.ns_per_unit) return false;
        col.kind = Kind::Time;
        col.series = series;
        arr = arr.attr("view")("int64");
    } else {
        return false;
    }
    point_at(buffers, col, arr, c);
    return true;
}

// A pandas string column read in place (no str object per cell); false for
// other columns.
bool text_column(Column &col, nb::handle series) {
    nb::object dtype = series.attr("dtype");
    if (!nb::isinstance(dtype, S.pd().attr("StringDtype"))) return false;
    ql::Column view = ql::column(series);
    if (view.kind != ql::ColKind::String) return false;
    col.kind = Kind::Text;
    col.text = std::make_shared<ql::Column>(std::move(view));
    col.missing_text = nb::cast<std::string>(ql::to_str(dtype.attr("na_value")));
    return true;
}

void object_column(Buffers &buffers, Column &col, nb::handle values) {
    col.kind = Kind::Obj;
    nb::object arr = S.np().attr("asarray")(values, nb::arg("dtype") = ql::builtin("object"));
    point_at(buffers, col, arr, 0);
}

template <typename T>
T load(const Column &col, Py_ssize_t r) {
    T v;
    std::memcpy(&v, col.base + r * col.stride, sizeof(T));
    return v;
}

void render(TextBuf &text, Column &col, Py_ssize_t r) {
    switch (col.kind) {
    case Kind::I64: append_int(text, load<int64_t>(col, r)); break;
    case Kind::U64: append_uint(text, load<uint64_t>(col, r)); break;
    case Kind::F64: append_double(text, load<double>(col, r)); break;
    case Kind::Bool: text += load<uint8_t>(col, r) ? "True" : "False"; break;
    case Kind::Time:
        if (!append_timestamp(text, load<int64_t>(col, r), col.ns_per_unit)) {
            // Years outside 1..9999 read as pandas writes them.
            if (!col.boxed.is_valid()) col.boxed = ql::to_list(col.series.attr("to_list")());
            append_object(text, PyList_GET_ITEM(col.boxed.ptr(), r));  // ql: checked
        }
        break;
    case Kind::Text:
        if (col.text->missing(r)) text += col.missing_text;
        else text += col.text->text(r);
        break;
    case Kind::Obj: append_object(text, load<PyObject *>(col, r)); break;
    }
}

constexpr int kLanes = 16;
constexpr Py_ssize_t kAhead = 32;  // rows read ahead of the row being rendered

// The digests of kLanes padded messages. Built for the widest vectors the CPU
// has (16 lanes: one AVX-512 register, two AVX2 ones, four SSE2 ones), chosen
// when the module loads.
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"), flatten)) void
digest_lanes(const uint8_t *const *msgs, const size_t *blocks, unsigned __int128 *out) {
    Md5Lanes<kLanes>::digest(msgs, blocks, out);
}

// The order-free sums of the digests of rows first..last-1: all into sums[0]
// when `part` is null, else row r into sums[part[r]] (rows of part -1 are
// skipped). Rows go through the digest kLanes at a time, side by side; since
// the sum is order-free, row ranges can be digested apart and added up.
void digest_rows(std::vector<Column> &columns, Py_ssize_t first, Py_ssize_t last, const int8_t *part,
                 unsigned __int128 *sums) {
    const Py_ssize_t ncols = Py_ssize_t(columns.size());
    TextBuf texts[kLanes];
    const uint8_t *msgs[kLanes];
    size_t blocks[kLanes];
    int8_t lane_part[kLanes];
    unsigned __int128 out[kLanes];
    Py_ssize_t r = first;
    while (r < last) {
        int filled = 0;
        for (; filled < kLanes && r < last; ++r) {
            const int8_t p = part ? part[r] : 0;
            if (p < 0) continue;
            TextBuf &text = texts[filled];
            text.clear();
            // A row reads one value from every column: more streams than the
            // hardware follows, so the lines of the rows a little ahead are
            // asked for here, once per line of eight values.
            if ((r & 7) == 0 && r + kAhead < last)
                for (Py_ssize_t c = 0; c < ncols; ++c)
                    if (columns[c].base) __builtin_prefetch(columns[c].base + (r + kAhead) * columns[c].stride);
            for (Py_ssize_t c = 0; c < ncols; ++c) {
                if (c) text += '|';
                render(text, columns[c], r);
            }
            blocks[filled] = text.pad();
            msgs[filled] = reinterpret_cast<const uint8_t *>(text.data());
            lane_part[filled] = p;
            ++filled;
        }
        if (!filled) break;
        for (int l = filled; l < kLanes; ++l) {
            msgs[l] = msgs[0];
            blocks[l] = 0;
        }
        digest_lanes(msgs, blocks, out);
        for (int l = 0; l < filled; ++l) sums[lane_part[l]] += out[l];
    }
}

// The columns of a frame as its rows hand them to str(), with the buffers
// they read kept alive. `pure` when every column reads without the
// interpreter, so that rows can be rendered on other threads.
struct RowReader {
    Buffers buffers;
    std::vector<Column> columns;
    nb::list keep;  // the Series whose values the columns read
    bool pure = true;
};

// Numbers or bools as the frame's common numpy dtype has them (8-byte
// numbers): each column read from its own values, converted alone when its
// dtype differs, so no interleaved copy of the whole table is made. False
// when some column is not of such a dtype.
bool read_number_columns(nb::handle df, nb::handle common, RowReader &reader) {
    const std::string kind = nb::cast<std::string>(common.attr("kind"));
    if (kind != "i" && kind != "u" && kind != "f" && kind != "b") return false;
    if (kind != "b" && ql::as_integer<Py_ssize_t>(common.attr("itemsize")) > 8) return false;
    const char *wide = kind == "i" ? "int64" : kind == "u" ? "uint64" : kind == "f" ? "float64" : "bool";
    nb::object iloc = df.attr("iloc"), all = every_row(), np = S.np.get();
    nb::object target = np.attr("dtype")(wide);
    std::vector<nb::object> arrays;
    for (size_t c = 0; c < reader.columns.size(); ++c) {
        nb::object s = iloc[nb::make_tuple(all, nb::int_(c))];
        nb::object dtype = s.attr("dtype");
        if (!nb::isinstance(dtype, np.attr("dtype"))) return false;
        const std::string own = nb::cast<std::string>(dtype.attr("kind"));
        if (own != "i" && own != "u" && own != "f" && own != "b") return false;
        nb::object arr = s.attr("to_numpy")();
        if (!dtype.equal(target)) arr = arr.attr("astype")(target);
        arrays.push_back(arr);
    }
    for (size_t c = 0; c < arrays.size(); ++c)
        if (!native_column(reader.buffers, reader.columns[c], arrays[c], 0, nb::handle())) return false;
    return true;
}

// Sets `reader` to the columns of `df` (at least one row).
void read_rows(nb::handle df, RowReader &reader) {
    nb::object pd = S.pd.get();
    // A row-wise apply hands each row over in the frame's common dtype: that of its first row.
    nb::object iloc = df.attr("iloc");
    nb::object common = iloc[nb::int_(0)].attr("dtype");
    const Py_ssize_t ncols = PyObject_Length(df.attr("columns").ptr());
    nb::object extension = pd.attr("api").attr("extensions").attr("ExtensionDtype");
    nb::object all = every_row();
    Buffers &buffers = reader.buffers;
    std::vector<Column> &columns = reader.columns;
    columns.assign((size_t)ncols, Column());
    nb::list &series_keep = reader.keep;
    if (nb::isinstance(common, extension)) {
        // Rows of an extension dtype: each value as that dtype's scalar.
        for (Py_ssize_t c = 0; c < ncols; ++c) {
            nb::object s = iloc[nb::make_tuple(all, c)];
            if (s.attr("dtype").equal(common) && text_column(columns[c], s)) continue;
            object_column(buffers, columns[c], ql::to_list(s.attr("astype")(common).attr("to_list")()));
        }
    } else if (nb::cast<std::string>(common.attr("kind")) == "O") {
        // Object rows: every value keeps its own kind, read from its own column
        // (the values a frame's object interleave would box).
        for (Py_ssize_t c = 0; c < ncols; ++c) {
            nb::object s = iloc[nb::make_tuple(all, c)];
            series_keep.append(s);
            nb::object dtype = s.attr("dtype");
            if (text_column(columns[c], s)) continue;
            if (nb::isinstance(dtype, extension))
                object_column(buffers, columns[c], s.attr("array").attr("to_numpy")(nb::arg("dtype") = ql::builtin("object")));
            else if (!native_column(buffers, columns[c], s.attr("to_numpy")(), 0, s))
                object_column(buffers, columns[c], s.attr("astype")(ql::builtin("object")).attr("to_numpy")());
        }
    } else if (!read_number_columns(df, common, reader)) {
        // One numpy dtype for every value: the frame's own interleaved values.
        nb::object values = df.attr("values");
        // Numbers and bools are read from the buffer alone; a column Series
        // (a copy of the column) is made only where pandas' own boxing of a
        // value is read: timestamps and the kinds rendered through objects.
        const std::string kind = nb::cast<std::string>(values.attr("dtype").attr("kind"));
        const bool plain = kind == "i" || kind == "u" || kind == "f" || kind == "b";
        // narrower numbers are widened once for the whole table, not once per column
        if (kind != "b" && plain && ql::as_integer<Py_ssize_t>(values.attr("dtype").attr("itemsize")) != 8)
            values = values.attr("astype")(kind == "i" ? "int64" : kind == "u" ? "uint64" : "float64");
        for (Py_ssize_t c = 0; c < ncols; ++c) {
            nb::object s;
            if (!plain) {
                s = pd.attr("Series")(values[nb::make_tuple(all, c)]);
                series_keep.append(s);
            }
            if (!native_column(buffers, columns[c], values, c, s))
                object_column(buffers, columns[c], ql::to_list(s.attr("to_list")()));
        }
    }
    for (auto &col : columns) reader.pure = reader.pure && col.kind != Kind::Obj && col.kind != Kind::Time;
    // Text views read buffers only, but an object-backed one points into str objects: keep the GIL then.
    for (auto &col : columns) reader.pure = reader.pure && !(col.kind == Kind::Text && !col.text->arrow_backed());
}

// Threads for digesting `rows` rows of `ncols` columns: large tables are
// split over the cores, small ones stay on one thread.
Py_ssize_t digest_threads(Py_ssize_t rows, Py_ssize_t ncols) {
    constexpr Py_ssize_t kCellsPerThread = 1 << 18;
    const Py_ssize_t cells = rows * std::max<Py_ssize_t>(ncols, 1);
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return std::min<Py_ssize_t>({Py_ssize_t(cores), Py_ssize_t(8), std::max<Py_ssize_t>(1, cells / kCellsPerThread), rows});
}

// Digests of rows 0..rows-1 summed as digest_rows does, on `threads` helper
// threads started at construction; join() waits for them.
class RowDigests {
public:
    RowDigests(std::vector<Column> &columns, Py_ssize_t rows, const int8_t *part, Py_ssize_t threads)
        : sums_(size_t(threads) * 3, 0) {
        for (Py_ssize_t t = 0; t < threads; ++t)
            pool_.emplace_back([&columns, part, this, t, rows, threads] {
                digest_rows(columns, rows * t / threads, rows * (t + 1) / threads, part, &sums_[size_t(t) * 3]);
            });
    }
    ~RowDigests() { join(); }
    // The three sums (all rows in the first when no parts were given).
    std::array<unsigned __int128, 3> join() {
        for (auto &th : pool_)
            if (th.joinable()) th.join();
        std::array<unsigned __int128, 3> total{0, 0, 0};
        for (size_t i = 0; i < sums_.size(); ++i) total[i % 3] += sums_[i];
        return total;
    }

private:
    std::vector<unsigned __int128> sums_;
    std::vector<std::thread> pool_;
};

nb::object hash_pandas_df(nb::handle df) {
    const Py_ssize_t rows = PyObject_Length(df.ptr());
    if (rows < 0) throw nb::python_error();
    if (rows == 0) return nb::int_(0);
    RowReader reader;
    read_rows(df, reader);
    unsigned __int128 total[3] = {0, 0, 0};
    if (!reader.pure) {
        digest_rows(reader.columns, 0, rows, nullptr, total);
        return to_pyint(total[0]);
    }
    {
        nb::gil_scoped_release nogil;
        const Py_ssize_t threads = digest_threads(rows, Py_ssize_t(reader.columns.size()));
        if (threads <= 1) digest_rows(reader.columns, 0, rows, nullptr, total);
        else total[0] = RowDigests(reader.columns, rows, nullptr, threads).join()[0];
    }
    return to_pyint(total[0]);
}

// ---- part checksums offered to the next dataset constructor --------------------------

// The offered parts (strong references, so that their addresses stay
// theirs), each with its job and part number. Written and read under the GIL;
// never destroyed, as it may hold Python objects when the interpreter ends.
struct OfferedPart {
    nb::object part;
    std::shared_ptr<quor::datasets::PartChecksums> job;
    int index;
};
std::vector<OfferedPart> &offered_parts = *new std::vector<OfferedPart>();

}  // namespace

namespace quor::datasets {

struct PartChecksums {
    RowReader reader;
    std::vector<int8_t> part;           // each row's part, -1 for none
    Py_ssize_t part_rows[3] = {0, 0, 0};
    Py_ssize_t ncols = 0;
    std::unique_ptr<RowDigests> digests;
    bool joined = false;
    std::array<unsigned __int128, 3> sums{0, 0, 0};

    // Its parts may be taken by constructors on two threads; one joins the helpers.
    std::mutex join_guard;

    const std::array<unsigned __int128, 3> &result() {
        nb::gil_scoped_release nogil;
        std::lock_guard<std::mutex> hold(join_guard);
        if (!joined) {
            sums = digests->join();
            joined = true;
        }
        return sums;
    }
    ~PartChecksums() {
        // The threads read the reader's buffers: they stop before those go.
        if (digests) {
            nb::gil_scoped_release nogil;
            digests.reset();
        }
    }
};

std::shared_ptr<PartChecksums> start_part_checksums(nb::handle column, const nb::object (&positions)[3]) {
    nb::object frame = nb::isinstance(column, S.pd().attr("Series")) ? column.attr("to_frame")() : nb::borrow(column);
    const Py_ssize_t rows = PyObject_Length(frame.ptr());
    if (rows <= 0) {
        PyErr_Clear();
        return nullptr;
    }
    auto job = std::make_shared<PartChecksums>();
    try {
        read_rows(frame, job->reader);
    } catch (nb::python_error &) {
        return nullptr;  // the dataset hashes its parts itself and meets the same error there
    }
    if (!job->reader.pure) return nullptr;
    job->part.assign(size_t(rows), int8_t(-1));
    for (int i = 0; i < 3; ++i) {
        nb::object pos = S.np().attr("ascontiguousarray")(positions[i], nb::arg("dtype") = S.np().attr("int64"));
        Py_buffer view;
        if (PyObject_GetBuffer(pos.ptr(), &view, PyBUF_C_CONTIGUOUS) < 0) throw nb::python_error();
        const int64_t *p = static_cast<const int64_t *>(view.buf);
        const Py_ssize_t n = view.len / Py_ssize_t(sizeof(int64_t));
        bool inside = true;
        for (Py_ssize_t k = 0; k < n && inside; ++k) {
            inside = p[k] >= 0 && p[k] < rows && job->part[size_t(p[k])] < 0;
            if (inside) job->part[size_t(p[k])] = int8_t(i);
        }
        PyBuffer_Release(&view);
        if (!inside) return nullptr;  // positions out of range or repeated: the take judges them
        job->part_rows[i] = n;
    }
    job->ncols = Py_ssize_t(job->reader.columns.size());
    {
        // One core fewer than a plain hash takes: the calling thread takes the
        // parts' rows meanwhile, and the build waits for whichever ends last.
        nb::gil_scoped_release nogil;
        job->digests = std::make_unique<RowDigests>(job->reader.columns, rows, job->part.data(),
                                                    std::max<Py_ssize_t>(1, digest_threads(rows, job->ncols) - 1));
    }
    return job;
}

void offer_part_checksums(const std::shared_ptr<PartChecksums> &job, const nb::object (&parts)[3]) {
    if (!job) return;
    for (int i = 0; i < 3; ++i) offered_parts.push_back(OfferedPart{parts[i], job, i});
}

void withdraw_part_checksums() {
    std::vector<OfferedPart> gone;
    gone.swap(offered_parts);
    gone.clear();
}

nb::object take_part_checksum(nb::handle given, nb::handle frame) {
    // The job is held here before anything can let another thread run: a
    // builder there may withdraw or add offers meanwhile, which frees or
    // moves the entries of the table.
    std::shared_ptr<PartChecksums> job;
    int index = 0;
    for (const OfferedPart &o : offered_parts)
        if (o.part.ptr() == given.ptr()) {
            job = o.job;
            index = o.index;
            break;
        }
    if (!job) return nb::object();
    const Py_ssize_t rows = PyObject_Length(frame.ptr());
    if (rows < 0) throw nb::python_error();
    const Py_ssize_t ncols = PyObject_Length(frame.attr("columns").ptr());
    if (ncols < 0) throw nb::python_error();
    if (rows != job->part_rows[index] || ncols != job->ncols) return nb::object();
    return to_pyint(job->result()[size_t(index)]);
}

}  // namespace quor::datasets

namespace {

nb::object hash_columns(nb::handle row) {
    nb::list values = ql::to_list(row.attr("to_list")());
    TextBuf text;
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) text += '|';
        append_object(text, values[i].ptr());
    }
    return to_pyint(digest_text(text));
}

// ---- histogram labels and JSON ---------------------------------------------------

nb::object str_index(nb::handle index, nb::handle use_int_bins) {
    nb::object round = ql::builtin("round");
    if (nb::isinstance(index, S.pd().attr("Interval"))) {
        nb::object left = index.attr("left"), right = index.attr("right");
        // NumPy rounds by scaling up, which overflows to an infinity near the
        // float limits; Python's float rounds exactly and prints alike.
        nb::object floating = S.np().attr("floating");
        if (nb::isinstance(left, floating)) left = ql::builtin("float")(left);
        if (nb::isinstance(right, floating)) right = ql::builtin("float")(right);
        if (ql::truth(use_int_bins)) return ql::to_str(round(left + (right - left) / nb::int_(2)));
        return ql::to_str(round(left, 2));
    }
    return ql::to_str(index);
}

nb::object pd_encoder_default(nb::handle self, nb::handle o) {
    nb::object pd = S.pd.get();
    if (nb::isinstance(o, pd.attr("Timestamp")) || nb::isinstance(o, nb::handle((PyObject *)Py_TYPE(pd.attr("NaT").ptr()))))
        return ql::to_str(o);
    return S.JSONEncoder().attr("default")(self, o);
}

// ---- bounded LRU cache -----------------------------------------------------------

void cache_init(nb::handle self, nb::handle maxlen, nb::handle items) {
    self.attr("_maxlen") = maxlen;
    self.attr("d") = S.OrderedDict()();
    if (!items.is_valid() || !ql::truth(items)) return;
    for (nb::handle pair : items) {
        PyObject *t = PySequence_Tuple(pair.ptr());
        if (!t) {
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %s object", Py_TYPE(pair.ptr())->tp_name);
            throw nb::python_error();
        }
        nb::object tuple = nb::steal(t);
        const Py_ssize_t n = PyTuple_GET_SIZE(t);
        if (n != 2) {
            if (n > 2) PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
            else PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", n);
            throw nb::python_error();
        }
        if (PyObject_SetItem(self.ptr(), PyTuple_GET_ITEM(t, 0), PyTuple_GET_ITEM(t, 1)) < 0) throw nb::python_error();  // ql: checked
    }
}

nb::object cache_getitem(nb::handle self, nb::handle key) {
    nb::object d = self.attr("d");
    d.attr("move_to_end")(key);
    return d[key];
}

void cache_setitem(nb::handle self, nb::handle key, nb::handle value) {
    nb::object d = self.attr("d");
    int present = PySequence_Contains(d.ptr(), key.ptr());
    if (present < 0) throw nb::python_error();
    if (present) {
        d.attr("move_to_end")(key);
    } else {
        nb::object full = nb::steal(PyObject_RichCompare(nb::int_(PyObject_Length(d.ptr())).ptr(), self.attr("maxlen").ptr(), Py_EQ));
        if (!full.is_valid()) throw nb::python_error();
        if (ql::truth(full)) d.attr("popitem")(nb::arg("last") = false);
    }
    d[key] = value;
}

// ---- histogram bin breakpoints ---------------------------------------------------

void require_finite(nb::handle value, nb::handle feature_name) {
    double x;
    try {
        x = ql::to_double(value);
    } catch (nb::python_error &) {
        return;  // not a number: numpy reports it
    }
    if (!std::isfinite(x))
        throw nb::value_error(("Cannot compute histogram bins for feature " +
                               nb::cast<std::string>(ql::to_str(feature_name)) +
                               ": its values are missing or infinite (minimum or maximum is " +
                               nb::cast<std::string>(ql::to_str(value)) + ").")
                                  .c_str());
}

// The standard deviation (NumPy's, over n) of finite values whose squares
// overflow: computed on the values divided by their largest magnitude, then
// scaled back. Missing values are left out, as the datasets' deviation does.
nb::object scaled_std(nb::handle values, double scale) {
    nb::object np = S.np.get();
    nb::object floats = np.attr("asarray")(values, nb::arg("dtype") = "float64");
    const double scaled = ql::to_double(np.attr("nanstd")(floats / nb::float_(scale)));
    return nb::float_(scaled * scale);
}

// Whether the deviation of values with a finite range whose largest
// magnitude is `scale` came out infinite, or undefined (NaN, or pandas' NA of
// a nullable column) for values so large that their squares or their gaps to
// the mean can pass the largest float.
bool overflowed(nb::handle sd, double scale) {
    double v;
    try {
        v = ql::to_double(sd);
    } catch (nb::python_error &) {
        return scale > 1e150 && S.pd().attr("isna")(sd).is(nb::handle(Py_True));
    }
    return std::isinf(v) || (std::isnan(v) && scale > 1e150);
}

// The combined standard deviation of values near the float limits overflows
// to infinity in the sum of squares although the values are finite; it is
// then computed without overflowing (scaled_std).
nb::object finite_std(nb::handle base, nb::handle comparison, nb::handle feature_name, nb::object std_value,
                      nb::handle cmin, nb::handle cmax) {
    double scale;
    try {
        scale = std::max(std::fabs(ql::to_double(cmin)), std::fabs(ql::to_double(cmax)));
    } catch (nb::python_error &) {
        return std_value;
    }
    if (!overflowed(std_value, scale)) return std_value;
    nb::object np = S.np.get();
    nb::object both = np.attr("concatenate")(nb::make_tuple(
        np.attr("asarray")(ql::numpy_missing(base.attr("feature")(feature_name)), nb::arg("dtype") = "float64"),
        np.attr("asarray")(ql::numpy_missing(comparison.attr("feature")(feature_name)), nb::arg("dtype") = "float64")));
    return scaled_std(both, scale);
}

bool infinite(nb::handle value) {
    try {
        return std::isinf(ql::to_double(value));
    } catch (nb::python_error &) {
        return false;
    }
}

// clipped_statistics of two float64 columns in NumPy storage, in two native
// passes (the finite range, then the clipped values of both side by side)
// rather than pandas' clip and concat; the deviation is NumPy's std of the
// same values in the same order, so it is the one the pandas route gives.
// False for other columns, which take that route; `out` stays empty when
// neither column holds a finite value.
bool clipped_float_statistics(nb::handle a, nb::handle b, std::optional<std::array<nb::object, 3>> &out) {
    nb::object np = S.np.get();
    nb::object float64 = np.attr("dtype")("float64");
    for (nb::handle part : {a, b})
        if (!nb::isinstance(part, S.pd().attr("Series")) || !part.attr("dtype").equal(float64)) return false;
    ql::Column ca = ql::column(a), cb = ql::column(b);
    for (const ql::Column *c : {&ca, &cb})
        if (c->kind != ql::ColKind::Float || c->itemsize != 8 || c->has_missing_mask()) return false;
    double lo = INFINITY, hi = -INFINITY;
    std::vector<double> both;
    {
        nb::gil_scoped_release nogil;
        for (const ql::Column *c : {&ca, &cb}) {
            const auto v = c->values<double>();
            for (Py_ssize_t i = 0; i < v.size(); ++i) {
                const double x = v[i];
                if (std::isfinite(x)) lo = std::min(lo, x), hi = std::max(hi, x);
            }
        }
        if (lo <= hi) {
            both.reserve(size_t(ca.size() + cb.size()));
            for (const ql::Column *c : {&ca, &cb}) {
                const auto v = c->values<double>();
                for (Py_ssize_t i = 0; i < v.size(); ++i) {
                    const double x = v[i];
                    both.push_back(x < lo ? lo : x > hi ? hi : x);  // NaN stays NaN
                }
            }
        }
    }
    if (!(lo <= hi)) return true;  // no finite value: no statistics
    nb::object clipped = S.pd().attr("Series")(ql::to_numpy(std::move(both)), nb::arg("copy") = false);
    nb::object sd = np.attr("std")(clipped);
    if (const double scale = std::max(std::fabs(lo), std::fabs(hi)); overflowed(sd, scale)) sd = scaled_std(clipped, scale);
    out = std::array<nb::object, 3>{nb::float_(lo), nb::float_(hi), sd};
    return true;
}

// The range and the deviation of a feature over both datasets with -inf and
// +inf read as its smallest and largest finite value there, as the binned
// measures read them: (minimum, maximum, deviation as the dataset gives it),
// or nothing when the feature holds no finite value (or a dataset cannot
// hand over its values: its infinite bound is then refused).
std::optional<std::array<nb::object, 3>> clipped_statistics(nb::handle base, nb::handle comparison,
                                                            nb::handle feature_name) {
    if (!nb::hasattr(base, "feature") || !nb::hasattr(comparison, "feature")) return std::nullopt;
    nb::object a = base.attr("feature")(feature_name), b = comparison.attr("feature")(feature_name);
    if (nb::hasattr(a, "sparkSession")) {
        // one job for the finite range, one for the deviation of the clipped values (Spark's sample deviation)
        nb::object f = ql::imp("pyspark.sql.functions");
        nb::object both = a.attr("union")(b);
        nb::object v = f.attr("col")(both.attr("columns")[0]);
        nb::object inf = f.attr("lit")(nb::float_(INFINITY)), ninf = f.attr("lit")(nb::float_(-INFINITY));
        nb::object present = v.attr("__ne__")(inf).attr("__and__")(v.attr("__ne__")(ninf))
                                 .attr("__and__")(f.attr("isnan")(v).attr("__invert__")());
        nb::object finite = f.attr("when")(present, v);
        nb::object row = both.attr("select")(f.attr("min")(finite), f.attr("max")(finite)).attr("first")();
        nb::object lo = row[nb::int_(0)], hi = row[nb::int_(1)];
        if (lo.is_none() || hi.is_none()) return std::nullopt;
        nb::object clipped = f.attr("when")(v.attr("__eq__")(inf), f.attr("lit")(hi))
                                 .attr("when")(v.attr("__eq__")(ninf), f.attr("lit")(lo))
                                 .attr("otherwise")(v);
        nb::object sd = both.attr("select")(f.attr("stddev")(clipped)).attr("first")()[nb::int_(0)];
        return std::array<nb::object, 3>{lo, hi, sd};
    }
    nb::object np = S.np.get();
    if (std::optional<std::array<nb::object, 3>> native; clipped_float_statistics(a, b, native)) return native;
    double lo = INFINITY, hi = -INFINITY;
    for (nb::handle part : {nb::handle(a), nb::handle(b)}) {
        nb::object values = np.attr("asarray")(ql::numpy_missing(part), nb::arg("dtype") = "float64");
        nb::object finite = values[np.attr("isfinite")(values)];
        if (nb::len(finite) == 0) continue;
        lo = std::min(lo, ql::to_double(finite.attr("min")()));
        hi = std::max(hi, ql::to_double(finite.attr("max")()));
    }
    if (!(lo <= hi)) return std::nullopt;
    // the deviation as the dataset gives it: NumPy's std of the two columns together
    nb::object clipped = S.pd().attr("concat")(nb::make_tuple(a.attr("clip")(lo, hi), b.attr("clip")(lo, hi)));
    nb::object sd = np.attr("std")(clipped);
    if (const double scale = std::max(std::fabs(lo), std::fabs(hi)); overflowed(sd, scale))
        sd = scaled_std(ql::numpy_missing(clipped), scale);
    return std::array<nb::object, 3>{nb::float_(lo), nb::float_(hi), sd};
}

nb::object calculate_histogram_bin_breakpoints(nb::handle base, nb::handle comparison, nb::handle feature_name,
                                               nb::handle method) {
    nb::object np = S.np.get();
    nb::object n = base.attr("number_of_samples") + comparison.attr("number_of_samples");
    const bool rice = nb::isinstance<nb::str>(method) && nb::cast<std::string>(method) == "rice";
    nb::object combined_std;
    if (!rice) combined_std = base.attr("feature_combined_std")(comparison, nb::arg("name") = feature_name);
    nb::object cmax = ql::builtin("max")(base.attr("feature_max")(feature_name), comparison.attr("feature_max")(feature_name));
    nb::object cmin = ql::builtin("min")(base.attr("feature_min")(feature_name), comparison.attr("feature_min")(feature_name));
    // Truth values span the range 0 to 1. A fixed-point decimal (a Spark
    // decimal column's bounds) is binned as the float it stands for: it does
    // not mix with the floats of the bin width.
    nb::object decimal = ql::imp("decimal").attr("Decimal");
    auto number = [&](nb::object v) {
        if (PyBool_Check(v.ptr()) || nb::isinstance(v, np.attr("bool_"))) return nb::object(nb::float_(ql::truth(v)));
        if (nb::isinstance(v, decimal)) return nb::object(nb::float_(v));
        return v;
    };
    cmax = number(cmax), cmin = number(cmin);
    // Infinities are read as the finite extremes of both datasets, in the
    // range and the deviation alike; a column of no finite value keeps its
    // infinite bounds, refused below.
    if (infinite(cmin) || infinite(cmax)) {
        if (auto clipped = clipped_statistics(base, comparison, feature_name)) {
            cmin = number((*clipped)[0]), cmax = number((*clipped)[1]);
            if (!rice) combined_std = (*clipped)[2];
        }
    }
    // An all-missing or infinite column has no finite range to cut into bins.
    require_finite(cmin, feature_name);
    require_finite(cmax, feature_name);
    nb::object third = nb::float_(0.3333333333333333);
    if (!rice) combined_std = finite_std(base, comparison, feature_name, number(combined_std), cmin, cmax);
    // A range or a bin width beyond the largest float (values near both
    // limits, a deviation near the limit) is laid out on halves and doubled
    // back, so that the edges stay finite.
    if (!rice) {
        double lo, hi, sd;
        try {
            lo = ql::to_double(cmin), hi = ql::to_double(cmax), sd = ql::to_double(combined_std);
        } catch (nb::python_error &) {
            lo = hi = sd = 0;
        }
        const double root = std::pow(ql::to_double(n), 0.3333333333333333);
        if (sd > 0 && (std::isinf(hi - lo) || std::isinf(3.49 * sd))) {
            const double half_span = hi / 2 - lo / 2, half_width = 3.49 * (sd / 2) / root;
            nb::object bins = nb::float_(half_span / half_width);
            nb::object edges = np.attr("arange")(0, bins + nb::int_(1)) / bins;
            edges = (edges * nb::float_(half_span) + nb::float_(lo / 2)) * nb::int_(2);
            return edges;
        }
    }
    nb::object number_of_bins;
    if (rice) {
        number_of_bins = ql::builtin("int")(np.attr("ceil")(nb::float_(2.0) * nb::steal(PyNumber_Power(n.ptr(), third.ptr(), Py_None))));
    } else {
        nb::object positive = nb::steal(PyObject_RichCompare(combined_std.ptr(), nb::float_(0.0).ptr(), Py_GT));
        if (!positive.is_valid()) throw nb::python_error();
        if (ql::truth(positive)) {
            nb::object bw = (nb::float_(3.49) * combined_std) / nb::steal(PyNumber_Power(n.ptr(), third.ptr(), Py_None));
            number_of_bins = (cmax - cmin) / bw;
        } else {
            number_of_bins = nb::int_(1);
        }
    }
    nb::object edges = np.attr("arange")(0, number_of_bins + nb::int_(1)) / number_of_bins;
    edges = nb::steal(PyNumber_InPlaceMultiply(edges.ptr(), (cmax - cmin).ptr()));
    if (!edges.is_valid()) throw nb::python_error();
    edges = nb::steal(PyNumber_InPlaceAdd(edges.ptr(), cmin.ptr()));
    if (!edges.is_valid()) throw nb::python_error();
    return edges;
}

// ---- conditional probabilities ---------------------------------------------------

// Missing values (None, NaN, NaT, pandas.NA) are one class of their own:
// NaN never equals itself, so each missing row would otherwise make a class
// that no lookup finds, and None or NaN cannot be ordered among text.
bool is_missing(nb::handle v) {
    if (v.is_none()) return true;
    if (PyFloat_Check(v.ptr())) return std::isnan(PyFloat_AS_DOUBLE(v.ptr()));
    if (PyUnicode_Check(v.ptr()) || PyLong_Check(v.ptr())) return false;
    nb::object answer = S.pd().attr("isna")(v);
    return PyBool_Check(answer.ptr()) && answer.ptr() == Py_True;
}

// The one object that stands for every missing value, so that counts and
// row classes meet by identity.
nb::handle missing_class() {
    static PyObject *missing = PyFloat_FromDouble(std::nan(""));
    return missing;
}

nb::list with_missing_class(nb::handle values) {
    nb::list out = ql::to_list(values);
    for (size_t i = 0; i < out.size(); ++i)
        if (is_missing(out[i])) out[i] = missing_class();
    return out;
}

// The classes in ascending order, missing ones last.
nb::list sorted_classes(nb::handle counter) {
    nb::list present, absent;
    for (nb::handle key : counter.attr("keys")()) (is_missing(key) ? absent : present).append(key);
    nb::list out = ql::checked<nb::list>(ql::builtin("sorted")(present), "sorted()");
    for (nb::handle key : absent) out.append(key);
    return out;
}

nb::object calculate_conditionals_from_counter(nb::handle target_counter, nb::handle feature_counter,
                                               nb::handle target_values, nb::handle feature_values) {
    nb::list target_classes = sorted_classes(target_counter);
    nb::list feature_classes = sorted_classes(feature_counter);
    const Py_ssize_t nt = (Py_ssize_t)target_classes.size(), nf = (Py_ssize_t)feature_classes.size();
    const Py_ssize_t feature_len = PyObject_Length(feature_values.ptr());
    if (feature_len < 0) throw nb::python_error();
    std::vector<double> freq(nf);
    for (Py_ssize_t c = 0; c < nf; ++c) {
        if (feature_len == 0) {
            PyErr_SetString(PyExc_ZeroDivisionError, "division by zero");
            throw nb::python_error();
        }
        freq[c] = ql::to_double(feature_counter[feature_classes[c]]) / (double)feature_len;
    }
    // Position of each class among the sorted classes, found by hash as list.index would by equality.
    auto positions = [](const nb::list &classes) {
        nb::dict pos;
        for (size_t i = classes.size(); i-- > 0;) pos[classes[i]] = nb::int_(i);
        return pos;
    };
    nb::dict tpos = positions(target_classes), fpos = positions(feature_classes);
    nb::list tvals = ql::to_list(target_values), fvals = ql::to_list(feature_values);
    const Py_ssize_t len_t = (Py_ssize_t)tvals.size();
    std::vector<int64_t> joint((size_t)(nt * nf), 0);
    auto lookup = [](const nb::dict &pos, nb::handle value, const nb::list &classes) -> Py_ssize_t {
        PyObject *hit = PyDict_GetItemWithError(pos.ptr(), value.ptr());
        if (hit) return PyLong_AsSsize_t(hit);
        if (PyErr_Occurred()) throw nb::python_error();
        return ql::as_integer<Py_ssize_t>(classes.attr("index")(value));  // ValueError for an unknown class
    };
    for (Py_ssize_t i = 0; i < len_t; ++i) {
        Py_ssize_t r = lookup(tpos, tvals[i], target_classes);
        if (i >= (Py_ssize_t)fvals.size()) {
            PyErr_SetString(PyExc_IndexError, "list index out of range");
            throw nb::python_error();
        }
        Py_ssize_t c = lookup(fpos, fvals[i], feature_classes);
        ++joint[(size_t)(r * nf + c)];
    }
    nb::object matrix = S.np().attr("zeros")(nb::make_tuple(nt, nf));
    if (nt * nf == 0) return matrix;
    if (len_t == 0) {
        // Zero rows divide by zero in NumPy: NaN cells with its warning.
        return matrix / nb::int_(0);
    }
    Py_buffer view;
    if (PyObject_GetBuffer(matrix.ptr(), &view, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE) < 0) throw nb::python_error();
    double *cells = static_cast<double *>(view.buf);
    for (Py_ssize_t r = 0; r < nt; ++r)
        for (Py_ssize_t c = 0; c < nf; ++c) {
            double v = (double)joint[(size_t)(r * nf + c)] / (double)len_t;
            cells[r * nf + c] = freq[c] > 0.0 ? v / freq[c] : 0.0;
        }
    PyBuffer_Release(&view);
    return matrix;
}

// Class counts and row classes of one column: the values themselves when
// categorical, else the quantile-bin numbers 1..k over both datasets' values.
nb::object get_counter_values(nb::handle values, nb::handle all_values, bool is_categorical, nb::handle number_of_bins) {
    nb::object np = S.np.get();
    nb::object Counter = S.Counter.get();
    if (is_categorical) {
        nb::list rows = with_missing_class(values);
        nb::object counter = Counter(rows);
        for (nb::handle v : with_missing_class(S.pd().attr("unique")(all_values)))
            if (!counter.attr("__contains__")(v).equal(nb::bool_(true))) counter[v] = nb::int_(0);
        return nb::make_tuple(counter, rows);
    }
    nb::object probs = np.attr("arange")(number_of_bins) / number_of_bins;
    // Truth values are binned as 0 and 1.
    nb::object numbers = ql::bools_as_numbers(values), all_numbers = ql::bools_as_numbers(all_values);
    // Edges from the present values only (one missing value would make every
    // edge NaN); missing rows form bin 0, which no present value takes.
    nb::object isna = S.pd().attr("isna");
    const bool any_missing = ql::truth(isna(all_numbers).attr("any")());
    nb::object edges = quor::measures::quantile_edges(np, all_numbers, probs, any_missing);
    nb::object bins = np.attr("digitize")(numbers, edges);
    if (any_missing) bins = np.attr("where")(isna(values), 0, bins);
    return nb::make_tuple(Counter(bins), ql::to_list(bins));
}

void pad_bins(nb::handle counter, nb::handle number_of_bins) {
    const long long k = ql::to_long(number_of_bins);
    for (long long b = 1; b <= k; ++b) {
        nb::int_ key(b);
        if (!ql::truth(counter.attr("__contains__")(key))) counter[key] = nb::int_(0);
    }
}

// Each count table gets the other's classes with the count 0.
void share_classes(nb::handle a, nb::handle b) {
    for (nb::handle key : ql::to_list(a))
        if (!ql::truth(b.attr("__contains__")(key))) b[key] = nb::int_(0);
    for (nb::handle key : ql::to_list(b))
        if (!ql::truth(a.attr("__contains__")(key))) a[key] = nb::int_(0);
}

nb::dict calculate_conditional_probs(nb::handle base, nb::handle comparison, nb::handle number_of_bins) {
    // Another back end counts the classes where its frames are, by the class
    // of the base dataset's target frame.
    nb::object handler = ql::imp("quor_lumbrel.core.calculation_handlers")
                             .attr("get_calculation_handler")("conditional_probs",
                                                              ql::builtin("type")(base.attr("target")));
    if (!handler.is_none()) return ql::checked<nb::dict>(handler(base, comparison, number_of_bins), "conditional_probs");
    nb::object np = S.np.get();
    nb::dict result;
    nb::object base_target = base.attr("target"), comp_target = comparison.attr("target");
    nb::object targets = np.attr("concatenate")(nb::make_tuple(base_target, comp_target));
    const bool base_cat = ql::truth(base.attr("is_target_categorical")());
    const bool comp_cat = ql::truth(comparison.attr("is_target_categorical")());
    nb::object bt = get_counter_values(base_target, targets, base_cat, number_of_bins);
    nb::object ct = get_counter_values(comp_target, targets, comp_cat, number_of_bins);
    nb::object bt_counter = bt[nb::int_(0)], ct_counter = ct[nb::int_(0)];
    // Both matrices of a feature need the same target classes as rows, in the
    // same order: binned targets get every bin, and each count table every
    // class of the other.
    if (!base_cat) pad_bins(bt_counter, number_of_bins);
    if (!comp_cat) pad_bins(ct_counter, number_of_bins);
    share_classes(bt_counter, ct_counter);
    nb::object categorical = base.attr("categorical_features");
    for (nb::handle name : base.attr("feature_names")) {
        nb::object bf = base.attr("feature")(name), cf = comparison.attr("feature")(name);
        int contains = PySequence_Contains(categorical.ptr(), name.ptr());
        if (contains < 0) throw nb::python_error();
        const bool is_cat = contains == 1;
        // Numbers and flags in nullable storage are binned as their NumPy
        // twins hold them (flags as 0 and 1, NA as NaN): pandas' NA has no
        // place among the quantiles.
        if (!is_cat) bf = ql::numpy_missing(bf), cf = ql::numpy_missing(cf);
        nb::object joined = np.attr("concatenate")(nb::make_tuple(bf, cf));
        const char *times = is_cat ? nullptr : ql::time_values(bf) ? ql::time_values(bf) : ql::time_values(cf);
        if (times) {  // no quantile bins of numbers: the feature is left out, and said so
            S.log().attr("warning")("concept drift of feature %r not computed: its values are %ss, not numbers", name,
                                    nb::str(times));
            continue;
        }
        nb::object bfc = get_counter_values(bf, joined, is_cat, number_of_bins);
        nb::object cfc = get_counter_values(cf, joined, is_cat, number_of_bins);
        if (!is_cat) {
            pad_bins(bfc[nb::int_(0)], number_of_bins);
            pad_bins(cfc[nb::int_(0)], number_of_bins);
            share_classes(bfc[nb::int_(0)], cfc[nb::int_(0)]);  // the missing bin of either side
        }
        nb::object bm = calculate_conditionals_from_counter(bt_counter, bfc[nb::int_(0)], bt[nb::int_(1)], bfc[nb::int_(1)]);
        nb::object cm = calculate_conditionals_from_counter(ct_counter, cfc[nb::int_(0)], ct[nb::int_(1)], cfc[nb::int_(1)]);
        result[name] = nb::make_tuple(bm, cm);
    }
    return result;
}

// ---- column typing, splitting and kind exclusion ------------------------------------

nb::list detect_mixed_types(nb::handle data) {
    nb::object pd = S.pd.get();
    nb::object infer = pd.attr("api").attr("types").attr("infer_dtype");
    auto mixed = [&](nb::handle column) {
        return nb::cast<std::string>(infer(column)).rfind("mixed-", 0) == 0;
    };
    nb::list out;
    if (nb::isinstance(data, pd.attr("DataFrame"))) {
        nb::object columns = data.attr("columns");
        nb::object iloc = data.attr("iloc");
        nb::object all = every_row();
        const Py_ssize_t n = PyObject_Length(columns.ptr());
        for (Py_ssize_t i = 0; i < n; ++i)
            if (mixed(iloc[nb::make_tuple(all, i)])) out.append(columns[nb::int_(i)]);
    } else if (mixed(data)) {
        out.append(ql::to_str(data.attr("name")));
    }
    return out;
}

}  // namespace

// Shared with the pandas mixin's kind setters.
namespace quor::datasets {
// One pass per other list: each name of `new_list` takes out the first
// occurrence of itself still left (a name given twice takes out two), and
// the names that stay keep their order. Searching and removing name by name
// costs the product of the two lengths, minutes on frames of tens of
// thousands of columns. Unhashable names fall back to that search.
void ensure_mutual_exclusion(nb::handle new_list, nb::handle other_lists) {
    nb::list names = ql::to_list(new_list);
    auto one_by_one = [&](nb::handle other) {
        for (nb::handle name : names) {
            int present = PySequence_Contains(other.ptr(), name.ptr());
            if (present < 0) throw nb::python_error();
            if (present) other.attr("remove")(name);
        }
    };
    nb::dict to_take;
    try {
        for (nb::handle name : names) {
            nb::object seen = to_take.get(name, nb::int_(0));
            to_take[name] = nb::int_(ql::to_long(seen) + 1);
        }
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_TypeError)) throw;
        for (nb::handle other : other_lists) one_by_one(other);
        return;
    }
    for (nb::handle other : other_lists) {
        // Anything but a list (a tuple cannot lose names) goes the slow way,
        // which fails as such a sequence does when a name must go.
        if (!PyList_Check(other.ptr())) {
            one_by_one(other);
            continue;
        }
        nb::list items = ql::to_list(other);
        nb::dict left = ql::checked<nb::dict>(to_take.attr("copy")(), "copy()");
        nb::list kept;
        bool changed = false;
        for (nb::handle item : items) {
            PyObject *count = PyDict_GetItemWithError(left.ptr(), item.ptr());
            if (!count && PyErr_Occurred()) {
                if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
                PyErr_Clear();  // an unhashable entry is no name of the new list
            }
            if (count && PyLong_AsLong(count) > 0) {
                left[item] = nb::int_(PyLong_AsLong(count) - 1);
                changed = true;
                continue;
            }
            kept.append(item);
        }
        // Written in place: the callers hold the list.
        if (changed) other[nb::slice(nb::none(), nb::none(), nb::none())] = kept;
    }
}
}  // namespace quor::datasets

QL_MODULE("quor_lumbrel.core.datasets.utils", m) {
    nb::object none = nb::none();
    // The module's helpers already load pandas, so its classes are the hints themselves.
    nb::object pd = ql::imp("pandas"), typing = ql::imp("typing");
    nb::object frame = pd.attr("DataFrame"), series = pd.attr("Series"), int_t = ql::builtin("int");
    nb::object any = typing.attr("Any"), none_t = nb::none();
    // Either dataset of a comparison: any back end's.
    nb::str dataset("quor_lumbrel.core.datasets.abstract_dataset.AbstractDataset[Any, Any]");
    ql::def(m, "hash_columns", &hash_columns, nb::arg("row").none(),
                                          ql::hints({{"row", series}, {"return", int_t}}),
                                          "The digest of one row: the MD5 of its values' text joined by \"|\".");
    ql::def(m, "hash_pandas_df", &hash_pandas_df, nb::arg("df").none(),
        ql::hints({{"df", frame}, {"return", int_t}}),
        "The dataset checksum of a frame: the sum of its rows' digests modulo 2**128.\n\n"
        "It does not depend on the order of the rows, the index or the column labels; a frame without\n"
        "rows gives 0.");
    ql::def(m, "str_index", &str_index, nb::arg("index").none(),
                                       nb::arg("use_int_bins").none(),
                                       ql::hints({{"index", any}, {"use_int_bins", ql::builtin("bool")}, {"return", ql::builtin("str")}}),
                                       "The text label of one index value of a histogram.");
    m.attr("PdEncoder") = ql::Class("PdEncoder", m)
                              .bases({ql::imp("json").attr("JSONEncoder")})
                              .doc("A JSON encoder that also writes pandas timestamps (and NaT) as their text.")
                              .method("default", &pd_encoder_default, nb::arg("self"), nb::arg("o").none(),
                                      "The JSON form of `o`: a timestamp's text, else the base encoder's.",
                                      ql::hints({{"o", any}, {"return", any}}))
                              .build();
    m.attr("Cache") = ql::Class("Cache", m)
                          .bases({ql::subscript(ql::imp("collections.abc").attr("MutableMapping"), nb::make_tuple(any, any))})
                          .doc("A mapping that keeps at most `maxlen` entries, forgetting the least recently used "
                               "one when a new key would exceed it.\n\n"
                               "Parameters\n----------\nmaxlen : int, default=32\n    The most entries kept.\n"
                               "items : iterable of (key, value), default=None\n    The first entries.")
                          .method("__init__", &cache_init, nb::arg("self"), nb::arg("maxlen").none() = 32,
                                  nb::arg("items").none() = none,
                                  ql::hints({{"maxlen", int_t}, {"items", nb::str("Iterable[tuple[Any, Any]] | None")}}))
                          .property("maxlen", [](nb::handle self) { return self.attr("_maxlen"); },
                                    ql::docstring{"The most entries the cache keeps."}, ql::hints({{"return", int_t}}))
                          .method("__getitem__", &cache_getitem, nb::arg("self"), nb::arg("key").none(),
                                  ql::hints({{"key", any}, {"return", any}}))
                          .method("__setitem__", &cache_setitem, nb::arg("self"), nb::arg("key").none(),
                                  nb::arg("value").none(), ql::hints({{"key", any}, {"value", any}, {"return", none_t}}))
                          .method("__delitem__", [](nb::handle self, nb::handle key) { self.attr("d").attr("__delitem__")(key); },
                                  nb::arg("self"), nb::arg("key").none(), ql::hints({{"key", any}, {"return", none_t}}))
                          .method("__iter__", [](nb::handle self) { return nb::iter(self.attr("d")); }, nb::arg("self"),
                                  ql::hints({{"return", nb::str("Iterator[Any]")}}))
                          .method("__len__", [](nb::handle self) { return PyObject_Length(self.attr("d").ptr()); }, nb::arg("self"))
                          .build();
    ql::def(m, "calculate_histogram_bin_breakpoints", &calculate_histogram_bin_breakpoints, nb::arg("base_dataset").none(), nb::arg("comparison_dataset").none(),
        nb::arg("feature_name").none(), nb::arg("method").none() = "scott",
        ql::hints({{"base_dataset", dataset}, {"comparison_dataset", dataset}, {"feature_name", ql::builtin("str")},
                   {"method", ql::builtin("str")}, {"return", nb::str("numpy.ndarray")}}),
        "The edges of histogram bins shared by two datasets for the feature `feature_name`.\n\n"
        "The bins have equal widths and start at the smallest of both datasets' values. The last edge is the "
        "first one at or beyond the largest value: with Scott's rule the number of bins is not a whole number, "
        "so the last edge usually lies beyond the largest value (on the values 0 to 100, six bins ending at "
        "104.05).\n\n"
        "Parameters\n----------\nbase_dataset, comparison_dataset : AbstractDataset\n    The two datasets.\n"
        "feature_name : str\n    The feature.\n"
        "method : str, default=\"scott\"\n    How many bins: \"rice\" (twice the cube root of the number of rows), "
        "else Scott's rule on the standard deviation of both datasets' values (one bin when it is 0).\n\n"
        "Returns\n-------\nnumpy.ndarray\n    The edges in ascending order, from the smallest value to the first "
        "edge at or beyond the largest.\n\n"
        "Raises\n------\nValueError\n    When the values have no finite range (all missing, or infinite).");
    ql::def(m, "calculate_conditional_probs", &calculate_conditional_probs,
        nb::arg("base_dataset").none(), nb::arg("comparison_dataset").none(), nb::arg("number_of_bins").none() = 10,
        ql::hints({{"base_dataset", dataset}, {"comparison_dataset", dataset}, {"number_of_bins", int_t},
                   {"return", nb::str("dict[str, tuple[numpy.ndarray, numpy.ndarray]]")}}),
        "The conditional probabilities of the target's classes given each feature's classes, in two datasets.\n\n"
        "Categorical columns are read by their values; continuous ones by quantile bins over both datasets' "
        "values. Missing values are a class of their own; features of dates or times are left out, with a "
        "warning.\n\n"
        "Parameters\n----------\nbase_dataset, comparison_dataset : AbstractDataset\n    The two datasets.\n"
        "number_of_bins : int, default=10\n    The number of quantile bins of a continuous column.\n\n"
        "Returns\n-------\ndict\n    For each model feature, the pair (base matrix, comparison matrix), with the "
        "target's classes as rows and the feature's as columns, in the same order in both.");
    ql::def(m, "calculate_conditionals_from_counter", &calculate_conditionals_from_counter, nb::arg("target_counter").none(), nb::arg("feature_counter").none(),
        nb::arg("target_values").none(), nb::arg("feature_values").none(),
        ql::hints({{"target_counter", nb::str("Counter[Any]")}, {"feature_counter", nb::str("Counter[Any]")},
                   {"target_values", nb::str("list[Any]")}, {"feature_values", nb::str("list[Any]")},
                   {"return", nb::str("numpy.ndarray")}}),
        "The matrix of the probabilities of each target class given each feature class.\n\n"
        "Parameters\n----------\ntarget_counter, feature_counter : collections.Counter\n"
        "    The counts of the target's and of the feature's classes.\n"
        "target_values, feature_values : list\n    The classes of each row, paired by position.\n\n"
        "Returns\n-------\nnumpy.ndarray\n    One row per target class and one column per feature class (both in "
        "ascending order, missing values last); a cell is 0 for a feature class that never occurs.");
    // Column typing and row splitting follow the library's core helpers exactly.
    nb::object core_utils = ql::imp("quor_lumbrel.core.utils");
    auto typed = [](ql::Param p, nb::handle type) {
        p.annotation = nb::borrow(type);
        return p;
    };
    m.attr("guess_cont_cat_col") = ql::make_typed_function(
        core_utils.attr("guess_cont_cat_col"), "guess_cont_cat_col", "guess_cont_cat_col", kMod,
        {typed({"data", ql::Kind::PositionalOrKeyword, none}, nb::str("pandas.DataFrame | None")),
         typed({"names_col", ql::Kind::PositionalOrKeyword, none}, nb::str("list[str] | None"))},
        nb::str("tuple[numpy.ndarray, numpy.ndarray]"),
                          "Tell the categorical columns of `data` from the continuous ones.\n\n"
                          "Returns\n-------\ntuple of numpy.ndarray\n    (categorical names, continuous names), "
                          "from the names `names_col` of the columns.");
    m.attr("split_dataset") = ql::make_typed_function(
        core_utils.attr("split_dataset"), "split_dataset", "split_dataset", kMod,
        {typed({"df"}, nb::str("pandas.DataFrame")), typed({"splits"}, nb::str("Sequence[float]")),
         typed({"random_seed"}, int_t)},
        nb::str("tuple[tuple[int, ...], tuple[int, ...], tuple[int, ...]]"),
                                                "The row positions of the training, validation and testing parts "
                                                "of `df` split randomly by the shares `splits` and the seed.\n\n"
                                                "Returns\n-------\ntuple\n    Three tuples of row positions.");
    ql::def(m, "detect_mixed_types", &detect_mixed_types, nb::arg("adataframe_or_series").none(),
        ql::hints({{"adataframe_or_series", ql::subscript(typing.attr("Union"), nb::make_tuple(frame, series))},
                   {"return", ql::subscript(typing.attr("List"), ql::builtin("str"))}}),
        "The labels of the columns whose values mix kinds (pandas' inferred type begins with \"mixed-\").\n\n"
        "For a series: a list holding its name as text when its values mix kinds, else an empty list.");
    ql::def(m, "ensure_mutual_exclusion", &quor::datasets::ensure_mutual_exclusion,
                     nb::arg("new_list").none(), nb::arg("other_lists").none(),
                     ql::hints({{"new_list", nb::str("list[str]")}, {"other_lists", nb::str("list[list[str]]")},
                                {"return", none_t}}),
                     "Take the names of `new_list` out of each list of `other_lists`, in place (a name given twice "
                     "takes out two of its occurrences); the names that stay keep their order.");
}

