// quor_lumbrel._toolkit_columns: small loops over ql::Column, so the column
// layer can be tested against numpy and pandas and measured on its own.
// Not part of the public package.
#include "ql/columns.h"
#include "ql/convert.h"
#include "ql/classes.h"
#include "ql/module.h"

namespace {
namespace nb = nanobind;

const char *const MOD = "quor_lumbrel._toolkit_columns";

nb::object describe(nb::handle obj) {
    ql::Column c = ql::column(obj);
    nb::dict d;
    d["kind"] = ql::kind_name(c.kind);
    d["size"] = c.size();
    d["itemsize"] = c.itemsize;
    // A null data pointer is reported as None instead of 0; the explicit nb::object gives both
    // branches of the conditional one type.
    d["address"] = c.data() ? nb::object(nb::int_((uintptr_t)c.data())) : nb::none();
    d["unit"] = c.unit;
    d["tz"] = c.tz;
    d["categories"] = c.categories;
    d["arrow"] = c.arrow_backed();
    d["dtype"] = c.dtype;
    return d;
}

// Only the view: what a loop pays before its first row.
Py_ssize_t length(nb::handle obj) { return ql::column(obj).size(); }

nb::object mask(nb::handle obj) {
    ql::Column c = ql::column(obj);
    std::vector<uint8_t> m;
    {
        // The mask is built without the GIL inside this block only: to_numpy_bool makes a Python
        // object and needs the GIL back.
        nb::gil_scoped_release nogil;
        m = c.mask_bytes();
    }
    return ql::to_numpy_bool(std::move(m));
}

// The raw values in their own C++ type (int64 for datetimes, codes for categoricals).
nb::object values(nb::handle obj) {
    ql::Column c = ql::column(obj);
    return ql::dispatch(c, [&](auto v) {
        using T = decltype(v[0]);
        using Cell = std::conditional_t<std::is_same_v<T, bool>, uint8_t, T>;  // vector<bool> packs bits
        // Missing cells are copied too, with whatever raw value they hold, so the result has one
        // cell per row and a row's presence has to be read from mask.
        std::vector<Cell> out(size_t(v.size()));
        {
            nb::gil_scoped_release nogil;
            for (Py_ssize_t i = 0; i < v.size(); ++i) out[size_t(i)] = Cell(v[i]);
        }
        if constexpr (std::is_same_v<T, bool>) return ql::to_numpy_bool(std::move(out));
        else return ql::to_numpy(std::move(out));
    });
}

double total(nb::handle obj) {
    ql::Column c = ql::column(obj);
    double sum = 0;
    // Declared after c, so it is destroyed first and the GIL is held again by the time c lets go
    // of any Python references.
    nb::gil_scoped_release nogil;
    // Missing cells are skipped, so an empty or wholly missing column gives 0, and 1, missing, 2.5
    // sums to 3.5.
    ql::for_each_present(c, [&](Py_ssize_t, auto x) { sum += double(x); });
    return sum;
}

nb::object texts(nb::handle obj) {
    ql::Column c = ql::column(obj);
    if (c.kind != ql::ColKind::String) throw nb::type_error("not a text column");
    nb::list out;
    for (Py_ssize_t i = 0; i < c.size(); ++i) {
        if (c.missing(i)) {
            out.append(nb::none());
        } else {
            std::string_view t = c.text(i);
            out.append(nb::steal(PyUnicode_DecodeUTF8(t.data(), Py_ssize_t(t.size()), "strict")));
        }
    }
    return out;
}

// Characters per cell, -1 when missing: a text loop without the GIL.
nb::object text_lengths(nb::handle obj) {
    ql::Column c = ql::column(obj);
    if (c.kind != ql::ColKind::String) throw nb::type_error("not a text column");
    // Starting at -1 leaves that value in each row the callback is not called for, while an empty
    // text gets 0.
    std::vector<int64_t> out(size_t(c.size()), -1);
    {
        nb::gil_scoped_release nogil;
        c.for_each_text([&](Py_ssize_t i, std::string_view t) {
            int64_t chars = 0;
            // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so a character
            // counts once, by its first byte: é is C3 A9, where C3 & C0 is C0 and counts, while A9
            // & C0 is 80 and does not, giving 1.
            for (unsigned char ch : t) chars += (ch & 0xC0) != 0x80;
            out[size_t(i)] = chars;
        });
    }
    return ql::to_numpy(std::move(out));
}

}  // namespace

QL_MODULE("quor_lumbrel._toolkit_columns", m) {
    ql::def(m, "describe", &describe, nb::arg("column"));
    ql::def(m, "length", &length, nb::arg("column"));
    ql::def(m, "mask", &mask, nb::arg("column"));
    ql::def(m, "values", &values, nb::arg("column"));
    ql::def(m, "total", &total, nb::arg("column"));
    ql::def(m, "texts", &texts, nb::arg("column"));
    ql::def(m, "text_lengths", &text_lengths, nb::arg("column"));
    // The flag comes in as a bare handle and goes through ql::truth, where a plain bool parameter
    // of nanobind would take only True or False.
    ql::def(m, "numpy_missing", [](nb::handle c, nb::handle flags) { return ql::numpy_missing(c, ql::truth(flags)); },
            nb::arg("column"), nb::arg("flags_as_numbers") = true);
    ql::def(m, "numpy_missing_cells", &ql::numpy_missing_cells, nb::arg("column"));
    ql::def(m, "numpy_missing_frame", [](nb::handle f, nb::handle flags) { return ql::numpy_missing_frame(f, ql::truth(flags)); },
            nb::arg("frame"), nb::arg("flags_as_numbers") = true);
}
