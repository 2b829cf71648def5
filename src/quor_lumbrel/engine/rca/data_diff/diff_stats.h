// Private to quor_lumbrel.engine.rca.data_diff: the per-column statistics of
// the data differential, computed by the moments kernel (src/kernels/moments.h)
// in one pass per column over the frame's buffers (missing values skipped),
// with the GIL released.
#pragma once
#include "kernels/moments.h"
#include "kernels/pairwise_sum.h"
#include "ql/checked.h"
#include "ql/classes.h"
#include "ql/convert.h"
#include "ql/kernel_glue.h"
#include "ql/module.h"
#include "ql/numeric_view.h"
#include "ql/state.h"
#include <cfloat>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace quor::data_diff {
namespace nb = nanobind;
using ql::imp;  // the modules' bodies import with it

// What the frame helpers call outside themselves, resolved once on first use.
// The data_diff package owns it: a test replaces one by setting the attribute
// of the same name on quor_lumbrel.engine.rca.data_diff.
struct FrameRefs {
    ql::Ref np{"np", "numpy"};
};
inline ql::ModuleState<FrameRefs> frame_refs("quor_lumbrel.engine.rca.data_diff");

using quor::kernels::all_equal;
using quor::kernels::kNaN;
using ColStats = quor::kernels::Moments;

using ql::kernel_view;

// A frame's columns as one float64 array (missing values as NaN).
inline nb::object float_matrix(nb::handle frame) {
    nb::object np = frame_refs.np.get();
    return frame.attr("to_numpy")(nb::arg("dtype") = np.attr("float64"), nb::arg("na_value") = np.attr("nan"));
}

// One column's values as a readable buffer: the column's own numpy array when
// pandas holds one (no copy), else its values converted to float64 with NaN
// for missing ones.
inline nb::object column_buffer(nb::handle series) {
    nb::object np = frame_refs.np.get();
    nb::object dtype = series.attr("dtype");
    if (nb::isinstance(dtype, np.attr("dtype"))) {
        std::string kind = nb::cast<std::string>(dtype.attr("kind"));
        size_t width = ql::as_integer<size_t>(dtype.attr("itemsize"));
        if ((kind == "f" && width >= 4 && width <= 8) || kind == "i" || kind == "u") return series.attr("to_numpy")();
    }
    return series.attr("to_numpy")(nb::arg("dtype") = np.attr("float64"), nb::arg("na_value") = np.attr("nan"));
}

// The column of `frame` under `label`, or at position `pos` when label is null.
inline nb::object frame_column(nb::handle frame, nb::handle label, Py_ssize_t pos) {
    if (!label.is_valid())
        return frame.attr("iloc")[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), nb::int_(pos))];
    nb::object col = frame[label];
    if (nb::hasattr(col, "columns"))  // a repeated label: its first column
        col = col.attr("iloc")[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), nb::int_(0))];
    return col;
}

// Read-only views of the columns `labels` of `frame` (every column when
// `labels` is null), kept alive together with their buffers.
struct ColumnViews {
    std::vector<nb::object> buffers;
    std::vector<std::unique_ptr<ql::NumericView>> views;
    ColumnViews(nb::handle frame, nb::handle labels) {
        const Py_ssize_t k = Py_ssize_t(nb::len(labels.is_valid() ? labels : frame.attr("columns")));
        for (Py_ssize_t j = 0; j < k; ++j) {
            nb::object col = frame_column(frame, labels.is_valid() ? nb::handle(labels[nb::int_(j)]) : nb::handle(), j);
            nb::object buf = column_buffer(col);
            auto view = std::make_unique<ql::NumericView>(buf);
            if (!view->valid() || view->ndim() != 1) throw std::runtime_error("numeric column expected");
            buffers.push_back(buf);
            views.push_back(std::move(view));
        }
    }
    size_t size() const { return views.size(); }
};

// Statistics of the columns `labels` of `frame` (every column when null);
// without `higher`, only the count, mean and variance.
inline std::vector<ColStats> frame_stats(nb::handle frame, nb::handle labels = nb::handle(), bool higher = true) {
    ColumnViews cv(frame, labels);
    std::vector<ColStats> out(cv.size());
    nb::gil_scoped_release nogil;
    std::vector<double> vals, scratch;
    for (size_t j = 0; j < cv.size(); ++j)
        cv.views[j]->visit([&](auto col) { out[j] = quor::kernels::column_moments(kernel_view(col), vals, scratch, higher); });
    return out;
}

// The numeric columns of `frame` (select_dtypes(include=[np.number])).
inline nb::object numeric_part(nb::handle frame) {
    nb::list inc;
    inc.append(frame_refs.np().attr("number"));
    return frame.attr("select_dtypes")(nb::arg("include") = inc);
}

inline bool is_set(nb::handle name) { return !name.is_none() && ql::truth(name); }

// Both frames without the column `exclude_col` (when set and present, each
// frame on its own), and their common numeric column labels in ascending order.
struct CommonColumns {
    nb::object child, parent;
    nb::list cols;
};
inline nb::object drop_column(nb::handle df, nb::handle col) {
    if (!ql::contains(df.attr("columns"), col)) return nb::borrow(df);
    nb::list drop;
    drop.append(col);
    return df.attr("drop")(nb::arg("columns") = drop);
}
inline CommonColumns common_numeric(nb::handle child, nb::handle parent, nb::handle exclude_col) {
    CommonColumns c{nb::borrow(child), nb::borrow(parent), {}};
    if (is_set(exclude_col)) {
        c.child = drop_column(child, exclude_col);
        c.parent = drop_column(parent, exclude_col);
    }
    nb::object set = ql::builtin("set");
    c.cols = ql::checked<nb::list>(ql::builtin("sorted")(
        set(numeric_part(c.child).attr("columns")).attr("__and__")(set(numeric_part(c.parent).attr("columns")))), "__and__()");
    return c;
}

// A numpy float64 array of the values.
inline nb::object farray(const std::vector<double> &v) {
    nb::list l;
    for (double x : v) l.append(nb::float_(x));
    return frame_refs.np().attr("array")(l, nb::arg("dtype") = "float64");
}

// len() of any value, attribute accessors included.
inline size_t qlen(nb::handle h) { return nb::len(h); }
template <typename P>
size_t qlen(const nb::detail::accessor<P> &a) { return nb::len(nb::handle(nb::object(a))); }

}  // namespace quor::data_diff
