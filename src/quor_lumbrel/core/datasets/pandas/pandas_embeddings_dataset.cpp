// quor_lumbrel.core.datasets.pandas.pandas_embeddings_dataset: item
// embeddings over a pandas frame of two columns, the item ids and one
// one-dimensional NumPy vector per row.
//
// The checksum hashes each vector through its text. A vector of at most 1000
// values keeps NumPy's printed form under NumPy's default print options (so
// the checksums of such datasets stay what they were, whatever options the
// session has set); a longer one is written value by value in full, since
// NumPy's printed form would shorten it to its first and last three values and
// eight digits, and vectors that differ in between would collide.
#include "ql/checked.h"
#include "ql/module.h"
#include "quor_lumbrel/core/datasets/member_types.h"
#include <charconv>
#include <cmath>
#include <string_view>
#include "ql/state.h"
#include "quor_lumbrel/core/datasets/pandas/non_tabular_common.h"

namespace {
namespace nb = nanobind;
using namespace quor::datasets;

constexpr const char *kMod = "quor_lumbrel.core.datasets.pandas.pandas_embeddings_dataset";
constexpr const char *kName = "_PandasEmbeddingsDataset__dataset_name";
constexpr Py_ssize_t kPrintedValues = 1000;  // NumPy prints more than this many values shortened
struct State {
    ql::Ref EmbeddingsDatasetBackend{"EmbeddingsDatasetBackend"};  // published by this module
};
ql::ModuleState<State> S(kMod);

nb::object init(nb::handle self, nb::handle embeddings, nb::handle name, nb::handle item_col) {
    nb::object pd = shared.pd.get(), np = shared.np.get();
    self.attr("_item_id") = item_col;
    self.attr(kName) = name.is_none() ? nb::object(nb::str("anonymous")) : nb::borrow(name);
    nb::object data = pd.attr("DataFrame")();
    data[item_col] = embeddings[item_col];
    nb::list vector_cols;
    for (nb::handle label : embeddings.attr("columns"))
        if (!label.equal(item_col)) vector_cols.append(label);
    // One 2-D block in the vectors' common element type, cut into its rows.
    nb::object block = embeddings[vector_cols].attr("to_numpy")();
    const Py_ssize_t rows = length(block);
    nb::object vectors = np.attr("empty")(rows, nb::arg("dtype") = ql::builtin("object"));
    for (Py_ssize_t r = 0; r < rows; ++r) vectors[nb::int_(r)] = block[nb::int_(r)];
    data["embedding"] = pd.attr("Series")(vectors, nb::arg("index") = embeddings.attr("index"),
                                          nb::arg("dtype") = ql::builtin("object"));
    self.attr("data") = data;
    return nb::none();
}

// numpy.printoptions(<NumPy's defaults>), entered for the life of the guard.
class DefaultPrintOptions {
public:
    DefaultPrintOptions() {
        nb::dict kw;
        kw["precision"] = 8;
        kw["threshold"] = kPrintedValues;
        kw["edgeitems"] = 3;
        kw["linewidth"] = 75;
        kw["suppress"] = false;
        kw["nanstr"] = "nan";
        kw["infstr"] = "inf";
        kw["formatter"] = nb::none();
        kw["sign"] = "-";
        kw["floatmode"] = "maxprec";
        kw["legacy"] = false;
        cm_ = shared.np().attr("printoptions")(**kw);
        cm_.attr("__enter__")();
    }
    ~DefaultPrintOptions() {
        // Leaving the context must not hide an error already on its way out.
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyObject *r = PyObject_CallMethod(cm_.ptr(), "__exit__", "OOO", Py_None, Py_None, Py_None);
        if (!r) PyErr_WriteUnraisable(cm_.ptr());
        Py_XDECREF(r);
        PyErr_Restore(type, value, tb);
    }

private:
    nb::object cm_;
};

// Appends `v` as Python's repr writes a float: the shortest digits that read
// back to `v`, in positional notation for decimal exponents from -4 to 15 and
// in scientific notation (at least two exponent digits) beyond.
void append_float_repr(std::string &out, double v) {
    if (std::isnan(v)) {
        out += "nan";
        return;
    }
    if (std::isinf(v)) {
        out += v < 0 ? "-inf" : "inf";
        return;
    }
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, (size_t)(res.ptr - buf));
    size_t pos = 0;
    if (sci[0] == '-') {
        out += '-';
        pos = 1;
    }
    const size_t e_at = sci.find('e');
    std::string digits;
    for (size_t i = pos; i < e_at; ++i)
        if (sci[i] != '.') digits += sci[i];
    int exponent = 0;
    std::from_chars(sci.data() + e_at + (sci[e_at + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
    const int decpt = exponent + 1, ndigits = (int)digits.size();
    if (decpt <= -4 || decpt > 16) {
        out += digits[0];
        if (ndigits > 1) {
            out += '.';
            out.append(digits, 1, std::string::npos);
        }
        out += exponent < 0 ? "e-" : "e+";
        const int mag = exponent < 0 ? -exponent : exponent;
        if (mag < 10) out += '0';
        out += std::to_string(mag);
    } else if (decpt <= 0) {
        out += "0.";
        out.append((size_t)-decpt, '0');
        out += digits;
    } else if (decpt >= ndigits) {
        out += digits;
        out.append((size_t)(decpt - ndigits), '0');
        out += ".0";
    } else {
        out.append(digits, 0, (size_t)decpt);
        out += '.';
        out.append(digits, (size_t)decpt, std::string::npos);
    }
}

// A long vector in full: the text of its values as a list ("[0.1, -2.0]").
// Float64 vectors, the usual kind, are written here from their buffer; others
// go through the list.
nb::object whole_text(nb::handle vector) {
    if (nb::cast<std::string>(ql::to_str(vector.attr("dtype"))) != "float64" ||
        ql::as_integer<Py_ssize_t>(vector.attr("ndim")) != 1)
        return ql::to_str(vector.attr("tolist")());
    nb::object contiguous = shared.np().attr("ascontiguousarray")(vector);
    Py_buffer view;
    if (PyObject_GetBuffer(contiguous.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) throw nb::python_error();
    const double *values = static_cast<const double *>(view.buf);
    const Py_ssize_t n = view.len / (Py_ssize_t)sizeof(double);
    std::string text = "[";
    text.reserve((size_t)n * 22 + 2);
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (i) text += ", ";
        append_float_repr(text, values[i]);
    }
    text += ']';
    PyBuffer_Release(&view);
    return nb::str(text.data(), text.size());
}

nb::object checksum(nb::handle self) {
    nb::object data = self.attr("data");
    nb::object ndarray = shared.np().attr("ndarray");
    nb::list cells = ql::to_list(data["embedding"].attr("to_list")());
    const Py_ssize_t rows = (Py_ssize_t)cells.size();
    nb::object texts = shared.np().attr("empty")(rows, nb::arg("dtype") = ql::builtin("object"));
    {
        DefaultPrintOptions defaults;
        for (Py_ssize_t r = 0; r < rows; ++r) {
            nb::handle cell = cells[r];
            bool whole = nb::isinstance(cell, ndarray) && ql::as_integer<Py_ssize_t>(cell.attr("size")) > kPrintedValues;
            texts[nb::int_(r)] = whole ? whole_text(cell) : ql::to_str(cell);
        }
    }
    nb::object shadow = data.attr("copy")(nb::arg("deep") = false);
    shadow["embedding"] = shared.pd().attr("Series")(texts, nb::arg("index") = data.attr("index"),
                                                  nb::arg("dtype") = ql::builtin("object"));
    return ql::to_str(frame_hash(shadow));
}

nb::object embedding_values_for(nb::handle self, nb::handle item_id) {
    nb::object data = self.attr("data");
    nb::object matches = where(data, equal_to(data[self.attr("_item_id")], item_id));
    try {
        return matches["embedding"].attr("iloc")[nb::int_(0)];
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_IndexError)) throw;
        nb::object cause = nb::borrow(e.value());
        raise_from(PyExc_ValueError, "No item with id \"" + text(item_id) + "\" in the dataset.", cause);
    }
}

// The type hints of a member of an embeddings dataset over pandas frames, its vectors numpy arrays.
ql::hints emb_types(std::string_view member) {
    return quor::datasets::member_types(member, {"pandas.DataFrame", "numpy.ndarray", "numpy.ndarray | None"}, {}, quor::datasets::kEmbeddingsTypes);
}
}  // namespace

QL_MODULE("quor_lumbrel.core.datasets.pandas.pandas_embeddings_dataset", m) {
    nb::object pd = shared.pd.get();
    nb::object aed = ql::imp("quor_lumbrel.core.datasets.abstract_embeddings_dataset");
    m.attr("AbstractEmbeddingsDataset") = aed.attr("AbstractEmbeddingsDataset");
    m.attr("EmbeddingsDatasetBackend") = aed.attr("EmbeddingsDatasetBackend");
    m.attr("hash_pandas_df") = ql::imp("quor_lumbrel.core.datasets.utils").attr("hash_pandas_df");

    ql::Class c("PandasEmbeddingsDataset", m);
    c.bases({ql::subscript(aed.attr("AbstractEmbeddingsDataset"), nb::make_tuple(pd.attr("DataFrame"), shared.np().attr("ndarray")))});
    c.doc("Item embeddings over a pandas frame: the item ids and one NumPy vector per item.\n\n"
          "Parameters\n----------\nembeddings : pandas.DataFrame\n"
          "    The item column and one column per vector component; the components of a row make its vector.\n"
          "name : str, default=None\n    The dataset's name; None: \"anonymous\".\n"
          "item_col : str, default=\"item_id\"\n    The name of the item column.");
    c.method("__init__", &init, nb::arg("self"), nb::arg("embeddings").none(), nb::arg("name").none() = nb::none(),
             nb::arg("item_col").none() = "item_id", emb_types("__init__"));
    c.property("backend", [](nb::handle) { return S.EmbeddingsDatasetBackend().attr("PANDAS"); },
               ql::docstring{}, emb_types("backend"));
    c.property("checksum", &checksum, ql::docstring{}, emb_types("checksum"));
    c.property("id", [](nb::handle self) { return dataset_id(checksum(self)); }, ql::docstring{}, emb_types("id"));
    c.property("name", [](nb::handle self) { return self.attr(kName); }, ql::docstring{}, emb_types("name"));
    c.property("item_identifier", [](nb::handle self) { return self.attr("_item_id"); },
               ql::docstring{}, emb_types("item_identifier"));
    c.property("items", [](nb::handle self) -> nb::object {
        nb::list cols;
        cols.append(self.attr("_item_id"));
        return self.attr("data")[cols];
    }, ql::docstring{}, emb_types("items"));
    c.property("number_of_items", [](nb::handle self) { return length(self.attr("data")); },
               ql::docstring{}, emb_types("number_of_items"));
    c.property("embedding_values", [](nb::handle self) { return self.attr("data"); },
               ql::docstring{}, emb_types("embedding_values"));
    c.method("embedding_values_for", &embedding_values_for, nb::arg("self"), nb::arg("item_id").none(),
             emb_types("embedding_values_for"));
    m.attr("PandasEmbeddingsDataset") = c.build();
}
