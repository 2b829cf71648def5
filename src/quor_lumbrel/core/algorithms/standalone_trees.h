// Pieces shared by the two standalone segment trees (issue trees and the EDA
// tree): debug lines to the root logger, growth without deep recursion, the
// quantile candidates of a continuous column and the node's float view of a
// column.
#pragma once
#include "ql/checked.h"
#include "ql/params.h"
#include "ql/classes.h"
#include "ql/columns.h"
#include "ql/convert.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace qtree {
namespace nb = nanobind;

inline nb::object np() { return ql::imp("numpy"); }

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A method of an abstract base: callable (its body is the declared default) and abstract.
inline nb::object abstract(nb::object f) {
    f.attr("__isabstractmethod__") = true;
    return f;
}

// ---- debug lines -----------------------------------------------------------
// The trees write through logging.debug, to the root logger; texts are only
// built when the root logger would keep them.
inline bool debug_on() {
    nb::object logging = ql::imp("logging");
    return ql::truth(logging.attr("root").attr("isEnabledFor")(logging.attr("DEBUG")));
}

template <typename T>
void piece(std::string &out, const T &v) {
    if constexpr (std::is_convertible_v<const T &, const char *>) out += (const char *)v;
    else if constexpr (std::is_same_v<T, std::string>) out += v;
    else if constexpr (std::is_floating_point_v<T>) out += nb::cast<std::string>(ql::to_str(nb::float_(double(v))));
    else if constexpr (std::is_integral_v<T>) out += std::to_string(v);
    else out += nb::cast<std::string>(ql::to_str(nb::handle(v)));
}

template <typename... P>
void debug(const P &...parts) {
    if (!debug_on()) return;
    std::string s;
    (piece(s, parts), ...);
    ql::imp("logging").attr("debug")(nb::str(s.c_str(), s.size()));
}

// ---- growth ------------------------------------------------------------------
// A node grows its children one at a time, depth first in pre-order, as the
// recursive definition orders them; but a child built during growth does not
// grow its own subtree inside its constructor: it hands its pending children
// to the growth loop already running, so deep trees use no stack.
using Maker = std::function<void()>;

struct Frame {
    nb::object node;
    std::vector<Maker> make;
    size_t next = 0;
};

struct GrowthState {
    std::vector<Frame> *stack = nullptr;
    PyObject *expect = nullptr;  // segment name object of the child being built
    uint64_t id = 0;             // which growth is running (0: none)
};
inline uint64_t next_growth_id() {
    static thread_local uint64_t n = 0;
    return ++n;
}
inline GrowthState &growth_state() {
    static thread_local GrowthState s;
    return s;
}

// Runs `prepare` (which decides the node's children and returns the makers
// that build them, in order) and then builds them.
template <typename Prepare>
void grow(nb::handle self, Prepare &&prepare) {
    GrowthState &g = growth_state();
    const bool deferred = g.stack && g.expect && nb::getattr(self, "segment_name").ptr() == g.expect;
    if (deferred) g.expect = nullptr;
    Frame f{nb::borrow(self), prepare(), 0};
    if (deferred) {
        if (!f.make.empty()) g.stack->push_back(std::move(f));
        return;
    }
    std::vector<Frame> stack;
    GrowthState saved = g;
    g.stack = &stack;
    g.expect = nullptr;
    g.id = next_growth_id();
    struct Restore {
        GrowthState &g;
        GrowthState saved;
        ~Restore() { g = saved; }
    } restore{g, saved};
    if (!f.make.empty()) stack.push_back(std::move(f));
    while (!stack.empty()) {
        Frame &top = stack.back();
        if (top.next == top.make.size()) {
            stack.pop_back();
            continue;
        }
        Maker m = top.make[top.next++];  // a copy: building the child may push frames
        m();
    }
}

// cls(**kwargs) for a child whose rule is `name`: its growth joins the loop.
inline nb::object construct_child(nb::handle cls, nb::handle name, nb::dict kwargs) {
    GrowthState &g = growth_state();
    PyObject *before = g.expect;
    g.expect = name.ptr();
    struct Reset {
        GrowthState &g;
        PyObject *before;
        ~Reset() { g.expect = before; }
    } reset{g, before};
    PyObject *r = PyObject_Call(cls.ptr(), nb::tuple().ptr(), kwargs.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// ---- declarations -------------------------------------------------------------------
// The parameters of a node constructor: (self, x, y, mask, depth, min_samples,
// max_depth, build, segment_name[, target_continuous], **kwargs).
inline std::vector<ql::Param> init_params(nb::handle empty, bool target_continuous = false) {
    constexpr ql::Kind pk = ql::Kind::PositionalOrKeyword;
    std::vector<ql::Param> p{{"self"}, {"x"}, {"y"}, {"mask", pk, nb::borrow(empty)}, {"depth", pk, nb::int_(0)},
                             {"min_samples", pk, nb::int_(2)}, {"max_depth", pk, nb::int_(-1)},
                             {"build", pk, nb::bool_(true)}, {"segment_name", pk, nb::str("")}};
    if (target_continuous) p.push_back({"target_continuous", pk, nb::bool_(false)});
    p.push_back({"kwargs", ql::Kind::VarKeyword});
    return p;
}

// A method `cls.name` of `module` from a C++ callable with an explicit signature (for **kwargs).
template <typename F, typename... A>
nb::object signed_method(const char *module, const char *cls, const char *name, F &&f, std::vector<ql::Param> params,
                         const A &...annotations) {
    params = ql::typed_params<F>(std::move(params));
    nb::object target = nb::cpp_function(std::forward<F>(f), nb::name(name), annotations...);
    return ql::make_function(target, name, std::string(cls) + "." + name, module, std::move(params));
}

// A method `cls.name` of `module` from a C++ callable with nanobind annotations.
template <typename F, typename... A>
nb::object method_fn(const char *module, const char *cls, const char *name, F &&f, const A &...a) {
    return ql::function(name, std::string(cls) + "." + name, module, std::forward<F>(f), a...);
}

// Pre-order walk from `root` without recursion: `visit(node)` sees each node
// before its children and returns whether to walk into them.
template <typename Visit>
void preorder(nb::handle root, Visit &&visit) {
    std::vector<nb::object> stack{nb::borrow(root)};
    while (!stack.empty()) {
        nb::object node = stack.back();
        stack.pop_back();
        if (!visit(node)) continue;
        nb::list kids = ql::to_list(node.attr("children"));
        for (Py_ssize_t i = Py_ssize_t(nb::len(kids)) - 1; i >= 0; --i) stack.push_back(kids[i]);
    }
}

// ---- nodes ---------------------------------------------------------------------
// The node record both trees share; `split_attr` is the tree's name for the
// chosen split (a list of items, or one value).
inline void init_node(nb::handle self, nb::handle x, nb::handle y, nb::handle mask, nb::handle depth,
                      nb::handle min_samples, nb::handle max_depth, nb::handle segment_name, const char *split_attr,
                      nb::handle split_default) {
    nb::setattr(self, "x", x);
    nb::setattr(self, "y", y);
    nb::object m = nb::len(mask) == 0 ? np().attr("ones")(nb::len(x), nb::arg("dtype") = "bool") : np().attr("array")(mask);
    nb::setattr(self, "mask", m);
    nb::setattr(self, "children", nb::list());
    nb::setattr(self, "score", nb::float_(std::numeric_limits<double>::quiet_NaN()));
    nb::setattr(self, "split_column", nb::none());
    nb::setattr(self, split_attr, split_default);
    nb::setattr(self, "depth", depth);
    nb::setattr(self, "min_samples", min_samples);
    nb::setattr(self, "max_depth", max_depth);
    nb::setattr(self, "number_of_samples", nb::int_(ql::to_long(m.attr("sum")())));
    nb::object columns = x.attr("columns");
    nb::setattr(self, "number_of_features", nb::int_(nb::len(columns)));
    nb::setattr(self, "x_mask", x.attr("iloc")[m]);
    nb::setattr(self, "y_mask", y[m]);
    nb::setattr(self, "segment_name", segment_name);
}

// Logs the expansion of a node and grows it.
inline void expand(nb::handle self, nb::handle segment_name) {
    if (nb::len(segment_name) != 0)
        debug("Expanding node for ", segment_name, " with ", self.attr("number_of_samples"), " samples and score = ",
              self.attr("score"));
    else
        debug("Expanding root with ", self.attr("number_of_samples"), " samples and score = ", self.attr("score"));
    self.attr("build_decision_tree")();
}

// Whether growth stops at a node: too few rows, the depth limit, an infinite score.
inline bool stop_split(nb::handle self) {
    const long long min_samples = ql::to_long(self.attr("min_samples"));
    if (min_samples > 0 && ql::to_long(self.attr("number_of_samples")) < min_samples) return true;
    const long long max_depth = ql::to_long(self.attr("max_depth"));
    if (max_depth > 0 && ql::to_long(self.attr("depth")) >= max_depth) return true;
    return ql::to_double(self.attr("score")) == std::numeric_limits<double>::infinity();
}

// The named arguments of a child: the node's own, then every config entry.
inline nb::dict child_kwargs(nb::handle node, nb::handle mask, nb::handle name, bool build) {
    nb::dict kw;
    kw["x"] = node.attr("x");
    kw["y"] = node.attr("y");
    kw["mask"] = mask;
    kw["depth"] = nb::int_(ql::to_long(node.attr("depth")) + 1);
    kw["min_samples"] = node.attr("min_samples");
    kw["max_depth"] = node.attr("max_depth");
    kw["segment_name"] = name;
    kw["build"] = nb::bool_(build);
    for (auto [k, v] : ql::checked<nb::dict>(node.attr("config"), "config")) {
        if (PyDict_Contains(kw.ptr(), k.ptr()))
            throw nb::type_error(("got multiple values for keyword argument '" + nb::cast<std::string>(ql::to_str(k)) + "'").c_str());
        kw[k] = v;
    }
    return kw;
}

// ---- columns -------------------------------------------------------------------
// A column (or any 1-d values) as float64 with NaN for a missing value:
// numbers are read through the toolkit's column view; anything else is
// converted by NumPy (so a column that is not numeric fails as NumPy fails).
inline std::vector<double> floats(nb::handle values) {
    ql::Column c;
    bool numeric = false;
    try {
        c = ql::column(values);
        numeric = c.kind == ql::ColKind::Float || c.kind == ql::ColKind::Int || c.kind == ql::ColKind::UInt ||
                  c.kind == ql::ColKind::Bool;
    } catch (nb::python_error &) {
    } catch (nb::builtin_exception &) {
    }
    if (numeric) {
        std::vector<double> out(size_t(c.size()), std::numeric_limits<double>::quiet_NaN());
        ql::for_each_present(c, [&](Py_ssize_t i, auto v) { out[size_t(i)] = double(v); });
        return out;
    }
    nb::object arr = np().attr("ascontiguousarray")(values, nb::arg("dtype") = "float64");
    Py_buffer view;
    if (PyObject_GetBuffer(arr.ptr(), &view, PyBUF_C_CONTIGUOUS) < 0) throw nb::python_error();
    const double *p = static_cast<const double *>(view.buf);
    std::vector<double> out(p, p + view.len / Py_ssize_t(sizeof(double)));
    PyBuffer_Release(&view);
    return out;
}

// A boolean mask (any 1-d values) as bytes.
inline std::vector<uint8_t> bools(nb::handle values) {
    nb::object arr = np().attr("ascontiguousarray")(values, nb::arg("dtype") = "bool");
    Py_buffer view;
    if (PyObject_GetBuffer(arr.ptr(), &view, PyBUF_C_CONTIGUOUS) < 0) throw nb::python_error();
    const uint8_t *p = static_cast<const uint8_t *>(view.buf);
    std::vector<uint8_t> out(p, p + view.len);
    PyBuffer_Release(&view);
    return out;
}

inline nb::object bool_array(const std::vector<uint8_t> &m) {
    nb::object arr = np().attr("zeros")(m.size(), nb::arg("dtype") = "bool");
    Py_buffer view;
    if (PyObject_GetBuffer(arr.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) < 0) throw nb::python_error();
    std::copy(m.begin(), m.end(), static_cast<uint8_t *>(view.buf));
    PyBuffer_Release(&view);
    return arr;
}

inline nb::object float_array(const std::vector<double> &v) {
    nb::object arr = np().attr("empty")(v.size(), nb::arg("dtype") = "float64");
    Py_buffer view;
    if (PyObject_GetBuffer(arr.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) < 0) throw nb::python_error();
    std::copy(v.begin(), v.end(), static_cast<double *>(view.buf));
    PyBuffer_Release(&view);
    return arr;
}

// The sorted non-missing values of a node's column, their row positions, and
// whether any value is missing.
struct Sorted {
    std::vector<double> values;
    std::vector<size_t> order;  // row positions, ascending value
    bool has_nan = false;
    Py_ssize_t distinct() const {  // pandas' count: a missing value counts once
        Py_ssize_t d = has_nan ? 1 : 0;
        for (size_t i = 0; i < values.size(); ++i)
            if (i == 0 || values[i] != values[i - 1]) ++d;
        return d;
    }
};
inline Sorted sorted_present(const std::vector<double> &v) {
    Sorted s;
    s.order.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        if (std::isnan(v[i])) s.has_nan = true;
        else s.order.push_back(i);
    }
    std::stable_sort(s.order.begin(), s.order.end(), [&](size_t a, size_t b) { return v[a] < v[b]; });
    s.values.reserve(s.order.size());
    for (size_t i : s.order) s.values.push_back(v[i]);
    return s;
}

// numpy.quantile (linear method) of sorted values at probability q.
inline double quantile_sorted(const std::vector<double> &a, double q) {
    const Py_ssize_t n = Py_ssize_t(a.size());
    const double virt = double(n - 1) * q;
    Py_ssize_t prev = Py_ssize_t(std::floor(virt)), next = prev + 1;
    if (virt >= double(n - 1)) prev = next = n - 1;
    else if (virt < 0) prev = next = 0;
    const double lo = a[size_t(prev)], hi = a[size_t(next)];
    const double gamma = virt - double(Py_ssize_t(std::floor(virt)));
    const double diff = hi - lo;
    return gamma >= 0.5 ? hi - diff * (1 - gamma) : lo + diff * gamma;
}

// numpy.median of sorted values.
inline double median_sorted(const std::vector<double> &a) {
    const size_t n = a.size();
    if (n % 2) return a[n / 2];
    return (a[n / 2 - 1] + a[n / 2]) / 2.0;
}

// The step between quantile probabilities: min_samples rows apart, at least 1%.
inline double quantile_step(Py_ssize_t min_samples, Py_ssize_t rows) {
    return std::max(double(min_samples) / double(rows), 0.01);
}

// Sorted distinct quantiles at k * step, k = 1 .. floor(1 / step) - 1.
inline std::vector<double> quantile_candidates(const std::vector<double> &sorted, double step) {
    std::vector<double> out;
    const long K = long(std::floor(1.0 / step));
    if (sorted.empty()) return out;
    for (long k = 1; k < K; ++k) out.push_back(quantile_sorted(sorted, double(k) * step));
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Whether `f` is the class attribute `name` of type(self) and is `native`.
inline bool is_default(nb::handle self, const char *name, nb::handle native) {
    PyObject *attr = _PyType_Lookup(Py_TYPE(self.ptr()), nb::str(name).ptr());
    return attr && attr == native.ptr();
}

// The comparison operators as Python applies them (reflected operands included).
inline nb::object cmp(nb::handle a, nb::handle b, int op) {
    PyObject *r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// A comparison as a NumPy boolean array; a missing value compares false, and
// true under "!=" (pandas' nullable columns answer NA there).
inline nb::object row_mask(nb::handle a, nb::handle b, int op) {
    nb::object c = cmp(a, b, op);
    if (nb::hasattr(c, "to_numpy"))
        return c.attr("to_numpy")(nb::arg("dtype") = "bool", nb::arg("na_value") = nb::bool_(op == Py_NE));
    return np().attr("asarray")(c, nb::arg("dtype") = "bool");
}

// Python `a == b` as a truth value.
inline bool py_eq(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

inline bool is_nan_value(nb::handle v) {
    return PyFloat_Check(v.ptr()) ? std::isnan(PyFloat_AS_DOUBLE(v.ptr()))
                                  : (nb::hasattr(v, "dtype") && ql::truth(np().attr("isnan")(v).attr("any")()));
}

// The text of a value as str() writes it.
inline std::string text(nb::handle v) { return nb::cast<std::string>(ql::to_str(v)); }

// A node's column at position `col` of a frame.
inline nb::object column_at(nb::handle frame, Py_ssize_t col) { return frame.attr("iloc")[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), col)]; }

inline nb::object label_at(nb::handle frame, nb::handle col) { return frame.attr("columns")[col]; }

// ---- column kinds ---------------------------------------------------------------
inline bool any_set(nb::handle seq) {
    for (nb::handle v : nb::iter(seq))
        if (ql::truth(v)) return true;
    return false;
}

// Column labels of x, in order.
inline nb::list labels(nb::handle x) { return ql::to_list(x.attr("columns")); }

// Guessed kinds come back as text; the names are mapped back to the labels
// of x, so that labels that are not text (integers) are still found.
inline nb::list labels_named(nb::handle x, nb::handle names) {
    nb::list out;
    nb::list all = labels(x);
    for (nb::handle name : nb::iter(names)) {
        std::string t = qtree::text(name);
        nb::object found = nb::borrow(name);
        for (nb::handle l : all)
            if (qtree::text(l) == t) { found = nb::borrow(l); break; }
        out.append(found);
    }
    return out;
}

inline nb::list labels_except(nb::handle x, nb::handle excluded) {
    nb::list out;
    for (nb::handle l : labels(x))
        if (!ql::contains(excluded, l)) out.append(l);
    return out;
}

// Resolves the two column lists into config (shared with the EDA tree's rule).
inline void resolve_kinds(nb::handle self, nb::handle x, nb::dict config) {
    nb::object cont = config.contains("continuous") && !config["continuous"].is_none() ? nb::object(config["continuous"]) : nb::object(nb::list());
    nb::object cat = config.contains("categorical") && !config["categorical"].is_none() ? nb::object(config["categorical"]) : nb::object(nb::list());
    const bool has_cont = any_set(cont), has_cat = any_set(cat);
    if (!(has_cont && has_cat)) {
        if (has_cont) cat = labels_except(x, cont);
        else if (has_cat) cont = labels_except(x, cat);
        else {
            nb::object guessed = ql::imp("quor_lumbrel.core.datasets.utils").attr("guess_cont_cat_col")(x, x.attr("columns"));
            cat = labels_named(x, guessed[0]);
            cont = labels_named(x, guessed[1]);
        }
        config["continuous"] = cont;
        config["categorical"] = cat;
    }
    nb::setattr(self, "continuous", cont);
    nb::setattr(self, "categorical", cat);
}

}  // namespace qtree
