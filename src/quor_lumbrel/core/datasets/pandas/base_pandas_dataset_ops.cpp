// Second file of quor_lumbrel.core.datasets.pandas.base_pandas_dataset: the
// mixin's operations over the stored frames (kind checks, whole-frame view,
// profiles and histograms, integrity checks, metric pieces, statistics).
//
// Row-by-row work runs natively on column views: the record ids of the
// integrity checks, the grouping of equal rows of the duplicate check, and the
// per-group minimum, maximum, distinct and missing counts of data profiles
// (one pass per column instead of one frame selection per group value).
#include "ql/checked.h"
#include "ql/columns.h"
#include "ql/convert.h"
#include "ql/hash_count.h"
#include "ql/state.h"
#include "quor_lumbrel/core/datasets/pandas/pandas_common.h"
#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

namespace quor::datasets {
namespace {

constexpr const char *kMod = "quor_lumbrel.core.datasets.pandas.base_pandas_dataset";

// What these operations call outside the module; the names are the ones the
// module publishes (base_pandas_dataset.cpp keeps the rest of its state).
struct OpsState {
    ql::Ref FeatureType{"FeatureType"};
    ql::Ref FeatureDataProfile{"FeatureDataProfile"};
    ql::Ref DataProfile{"DataProfile"};
    ql::Ref str_index{"str_index"};
    ql::Ref logger{"logger", [] { return ql::imp("logging").attr("getLogger")(kMod); }};
};
ql::ModuleState<OpsState> S(kMod);

nb::object float_nan() { return nb::float_(std::numeric_limits<double>::quiet_NaN()); }

// ---- record ids ---------------------------------------------------------------------------

// Default text of every value of a column, read from the column's own dtype
// (an integer id next to float columns stays "17", not "17.0").
std::vector<std::string> column_texts(nb::handle series) {
    ql::Column c = ql::column(series);
    std::vector<std::string> out((size_t)c.n);
    const bool plain = !c.has_missing_mask() && (c.code == 'i' || c.code == 'u' || c.code == 'f' || c.code == 'b') &&
                       c.kind != ql::ColKind::Category && c.kind != ql::ColKind::DateTime &&
                       c.kind != ql::ColKind::TimeDelta;
    if (plain) {
        ql::dispatch(c, [&](auto v) {
            using T = decltype(v[0]);
            for (Py_ssize_t i = 0; i < v.size(); ++i) {
                T x = v[i];
                if constexpr (std::is_same_v<T, bool>) {
                    out[i] = x ? "True" : "False";
                } else if constexpr (std::is_floating_point_v<T>) {
                    char *s = PyOS_double_to_string((double)x, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
                    if (!s) throw nb::python_error();
                    out[i] = s;
                    PyMem_Free(s);
                } else {
                    out[i] = std::to_string(x);
                }
            }
        });
        return out;
    }
    nb::object cells = series.attr("astype")(ql::builtin("object")).attr("to_numpy")();
    Py_ssize_t i = 0;
    for (nb::handle cell : cells) out[(size_t)i++] = text(cell);
    return out;
}

}  // namespace

std::vector<Py_ssize_t> true_positions(nb::handle mask) {
    nb::object arr = shared.np().attr("asarray")(mask, nb::arg("dtype") = ql::builtin("bool"));
    ql::Column c = ql::column(arr);
    std::vector<Py_ssize_t> out;
    auto v = c.values<bool>();
    for (Py_ssize_t i = 0; i < v.size(); ++i)
        if (v[i]) out.push_back(i);
    return out;
}

std::vector<Py_ssize_t> all_positions(Py_ssize_t n) {
    std::vector<Py_ssize_t> out((size_t)n);
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = i;
    return out;
}

nb::object joined_frame(nb::handle self) {
    return shared.pd().attr("concat")(nb::make_tuple(self.attr("all_features"), self.attr("target")),
                                   nb::arg("axis") = 1);
}

void check_ids(nb::handle self, nb::handle ids) {
    nb::object known = self.attr("id_feature_names");
    for (nb::handle name : ids)
        if (!contains(ql::to_list(known), name)) refuse(text(name) + " is not a valid id feature.");
}

nb::object rows_at(nb::handle frame, const std::vector<Py_ssize_t> &rows) {
    return frame.attr("iloc")[ql::to_numpy(std::vector<int64_t>(rows.begin(), rows.end()))];
}

// Group number of every row over the compared columns, -1 for rows with a
// missing value in any of them: pandas' factorize codes per column, combined
// natively into one code per distinct tuple.
std::vector<int64_t> row_groups(nb::handle frame, nb::handle columns) {
    nb::object factorize = shared.pd().attr("factorize");
    const Py_ssize_t n = length(frame);
    std::vector<int64_t> group((size_t)n, 0);
    for (nb::handle name : columns) {
        nb::object codes = factorize(frame[name])[nb::int_(0)];
        ql::Column c = ql::column(codes);
        auto v = c.values<int64_t>();
        ql::HashCounter pairs(64);
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (group[i] < 0) continue;
            const int64_t code = v[i];
            if (code < 0) {
                group[i] = -1;
                continue;
            }
            group[i] = (int64_t)pairs.slot((uint64_t)group[i] * (uint64_t)(n + 1) + (uint64_t)code);
        }
    }
    return group;
}

namespace {

nb::object check_column_ordering_violations(nb::handle self, nb::handle gt, nb::handle lt, nb::handle ids_in) {
    nb::object names = self.attr("all_feature_names"), target = self.attr("target_name");
    for (nb::handle f : {gt, lt})
        if (!contains(names, f) && !f.equal(target)) refuse("Feature or target " + text(f) + " does not exist.");
    nb::object joined = joined_frame(self);
    nb::object ids = ids_in.is_none() ? nb::object(self.attr("id_feature_names")) : nb::borrow(ids_in);
    if (length(ids)) check_ids(self, ids);
    nb::object condition = greater_condition(lt, gt);
    std::vector<Py_ssize_t> kept = true_positions(joined.attr("eval")(condition));
    nb::object out = rows_at(joined, kept).attr("copy")();
    out[nb::str("order_violation_id")] = record_ids(joined, ids, kept, true, "|");
    nb::object columns = ql::to_list(nb::dict(nb::dict()).attr("fromkeys")(nb::make_tuple("order_violation_id", lt, gt)));
    return out[columns].attr("iterrows")();
}

nb::object check_duplicate_row_violations(nb::handle self, nb::handle subset, nb::handle ids_in) {
    nb::object ids = ids_in.is_none() ? nb::object(self.attr("id_feature_names")) : nb::borrow(ids_in);
    if (length(ids)) check_ids(self, ids);
    nb::object compared = ql::sorted_names(subset.is_none() ? self.attr("all_feature_names") : nb::borrow(subset));
    nb::object joined = joined_frame(self);
    // An empty or unknown subset fails as grouping by it would.
    if (!length(compared)) joined.attr("groupby")(compared);
    for (nb::handle name : compared)
        if (!contains(joined.attr("columns"), name)) joined.attr("groupby")(compared);
    std::vector<int64_t> group = row_groups(joined, compared);
    std::vector<int64_t> count(group.size() + 1, 0);
    for (int64_t g : group)
        if (g >= 0) ++count[(size_t)g];
    std::vector<Py_ssize_t> kept;
    for (size_t i = 0; i < group.size(); ++i)
        if (group[i] >= 0 && count[(size_t)group[i]] > 1) kept.push_back((Py_ssize_t)i);
    nb::object out = renumbered(rows_at(joined, kept));
    out[nb::str("duplicate_record_id")] =
        length(ids) ? record_ids(joined, ids, kept, true, "|") : record_ids(joined, nb::list(), all_positions((Py_ssize_t)kept.size()), true, "|");
    return out.attr("iterrows")();
}

nb::object check_missing_ids(nb::handle self, nb::handle id_feature, nb::handle primary_in) {
    nb::object primary = nb::borrow(primary_in);
    if (primary.is_none()) {
        nb::list others;
        for (nb::handle name : self.attr("id_feature_names"))
            if (!name.equal(id_feature) && !contains(others, name)) others.append(name);
        primary = others;
    }
    nb::object frame = self.attr("all_features").attr("copy")();
    std::vector<Py_ssize_t> kept = true_positions(frame[id_feature].attr("isna")());
    nb::object out = rows_at(frame, kept).attr("copy")();
    out[nb::str("missing_record_id")] = record_ids(frame, primary, kept, true, "|");
    return out.attr("iterrows")();
}

// ---- profiles -------------------------------------------------------------------------------

struct GroupStats {
    double minimum = std::numeric_limits<double>::quiet_NaN();
    double maximum = std::numeric_limits<double>::quiet_NaN();
    int64_t distinct = 0, missing = 0;
    // A time column's earliest and latest times in whole nanoseconds: a
    // double holds them only to some hundred nanoseconds.
    bool times = false;
    int64_t earliest = 0, latest = 0;
};

nb::object feature_type(const char *member) {
    return S.FeatureType().attr(member);
}

nb::object make_profile(nb::handle self, nb::handle feature, nb::handle condition, nb::handle atype, nb::handle minimum,
                        nb::handle maximum, int64_t distinct, int64_t missing) {
    const Py_ssize_t n = length(self.attr("_x_train")) + length(self.attr("_x_valid")) + length(self.attr("_x_test"));
    // A dataset without rows has no missing share: report none missing.
    nb::object share = n ? nb::float_((double)missing / (double)n) : nb::float_(0.0);
    return S.FeatureDataProfile()(nb::arg("feature") = feature, nb::arg("condition") = condition,
                                    nb::arg("type") = atype, nb::arg("minimum") = minimum,
                                    nb::arg("maximum") = maximum, nb::arg("distinct_values") = distinct,
                                    nb::arg("missing_values") = missing, nb::arg("missing_values_percentage") = share);
}

nb::object get_feature_profile(nb::handle self, nb::handle afeature, nb::handle values, nb::handle atype,
                               nb::handle condition) {
    const Py_ssize_t n = length(self.attr("_x_train")) + length(self.attr("_x_valid")) + length(self.attr("_x_test"));
    nb::object pd = shared.pd.get(), np = shared.np.get();
    nb::list vals = ql::to_list(values);
    nb::list present;
    int64_t missing = 0;
    nb::object isnull = pd.attr("isnull");
    for (nb::handle v : vals) {
        if (ql::truth(isnull(v))) ++missing;
        else present.append(v);
    }
    const bool continuous = atype.equal(feature_type("Continuous"));
    int64_t distinct = continuous ? (int64_t)n : (int64_t)length(ql::builtin("set")(present));
    nb::object minimum = float_nan(), maximum = float_nan();
    if (length(present)) {
        if (continuous) {
            minimum = ql::builtin("min")(present);
            maximum = ql::builtin("max")(present);
        } else if (atype.equal(feature_type("Date"))) {
            // A date column built without convert_date_cols stays text, which
            // has no time since the epoch.
            for (nb::handle v : present)
                if (PyUnicode_Check(v.ptr()))
                    throw nb::type_error(("Date feature " + text(nb::repr(afeature)) + " holds text (" +
                                          text(nb::repr(v)) + "), not dates: pass convert_date_cols=True when "
                                          "building the dataset to read its texts as dates.")
                                             .c_str());
            // A time with a zone is the same instant in UTC, so its distance
            // from the epoch is taken from the epoch in UTC.
            nb::object naive = pd.attr("Timestamp")("1970-01-01 00:00:00"), utc = nb::none();
            auto since_epoch = [&](nb::object t) -> nb::object {
                if (nb::getattr(t, "tzinfo", nb::none()).is_none()) return (t - naive).attr("value");
                if (utc.is_none()) utc = pd.attr("Timestamp")("1970-01-01 00:00:00", nb::arg("tz") = "UTC");
                return (t - utc).attr("value");
            };
            minimum = since_epoch(ql::builtin("min")(present));
            maximum = since_epoch(ql::builtin("max")(present));
        }
    }
    return make_profile(self, afeature, condition, atype, minimum, maximum, distinct, missing);
}

nb::object kind_of(nb::handle self, nb::handle name) {
    if (name.equal(self.attr("_target_name")))
        return feature_type(ql::truth(self.attr("_target_categorical")) ? "Categorical" : "Continuous");
    if (name.equal(self.attr("_prediction_name")))
        return feature_type(ql::truth(self.attr("_prediction_categorical")) ? "Categorical" : "Continuous");
    if (contains(self.attr("_categorical_features"), name)) return feature_type("Categorical");
    if (contains(self.attr("_continuous_features"), name)) return feature_type("Continuous");
    if (contains(self.attr("_id_features"), name)) return feature_type("ID");
    return feature_type("Date");
}

// Per-group statistics of one column in one pass. `group[i]` is the group of
// row i. Minimum and maximum are read natively for numeric and datetime
// columns; `fallback` is set when the kind needs them from other values.
std::vector<GroupStats> column_stats(nb::handle column, const std::vector<int64_t> &group, size_t ngroups,
                                     bool continuous, bool date, bool &fallback) {
    std::vector<GroupStats> out(ngroups);
    nb::object codes = shared.pd().attr("factorize")(column)[nb::int_(0)];
    ql::Column cc = ql::column(codes);
    auto code = cc.values<int64_t>();
    {
        std::unordered_set<uint64_t> seen;
        for (size_t i = 0; i < group.size(); ++i) {
            GroupStats &g = out[(size_t)group[i]];
            const int64_t k = code[(Py_ssize_t)i];
            if (k < 0) ++g.missing;
            else if (!continuous && seen.insert(((uint64_t)group[i] << 32) ^ (uint64_t)k).second) ++g.distinct;
        }
    }
    fallback = false;
    if (!continuous && !date) return out;
    ql::Column c = ql::column(column);
    const bool numeric = (c.code == 'f' || c.code == 'i' || c.code == 'u' || c.code == 'b') &&
                         c.kind != ql::ColKind::Category && c.kind != ql::ColKind::TimeDelta;
    const bool datetime = c.kind == ql::ColKind::DateTime && c.tz.is_none();
    if (continuous ? !(numeric && c.kind != ql::ColKind::DateTime) : !datetime) {
        fallback = true;
        return out;
    }
    if (datetime) {
        const int64_t scale = c.unit == "s" ? 1000000000 : c.unit == "ms" ? 1000000 : c.unit == "us" ? 1000 : 1;
        bool beyond = false;  // a time past what nanoseconds since 1970 can count: pandas' own reading decides
        ql::for_each_present(c, [&](Py_ssize_t i, auto x) {
            if constexpr (std::is_integral_v<std::decay_t<decltype(x)>>) {
                int64_t ns;
                if (__builtin_mul_overflow((int64_t)x, scale, &ns)) {
                    beyond = true;
                    return;
                }
                GroupStats &g = out[(size_t)group[(size_t)i]];
                if (!g.times || ns < g.earliest) g.earliest = ns;
                if (!g.times || ns > g.latest) g.latest = ns;
                g.times = true;
            } else {
                beyond = true;
            }
        });
        fallback = beyond;
        return out;
    }
    ql::for_each_present(c, [&](Py_ssize_t i, auto x) {
        double d = (double)x;
        if (d != d) return;
        GroupStats &g = out[(size_t)group[(size_t)i]];
        if (!(g.minimum <= d)) g.minimum = d;
        if (!(g.maximum >= d)) g.maximum = d;
    });
    return out;
}

nb::object number_or_nan(double d, bool integral) {
    if (d != d) return float_nan();
    if (integral) return nb::int_((long long)d);
    return nb::float_(d);
}

nb::object condition_text(nb::handle group_by, nb::handle value) {
    std::string v = text(value);
    if (nb::isinstance<nb::str>(value)) v = "\"" + v + "\"";
    return nb::str(("\"" + text(group_by) + "\" = " + v).c_str());
}

nb::object generate_data_profile(nb::handle self, nb::handle group_by) {
    nb::object name = self.attr("name");
    nb::object profile = S.DataProfile()(nb::arg("name") = name.is_none() ? nb::object(nb::str("")) : name,
                                               nb::arg("hash") = self.attr("overall_checksum"));
    nb::object data = self.attr("_all_data");
    nb::list columns = ql::to_list(data.attr("columns"));
    const Py_ssize_t n = length(data);
    std::vector<int64_t> group((size_t)n, 0);
    nb::list conditions;
    if (group_by.is_none()) {
        conditions.append(nb::none());
    } else {
        // Every distinct value, a missing one included, in order of first
        // appearance; rows with a missing group value form their own group.
        nb::object fz = shared.pd().attr("factorize")(data[group_by], nb::arg("use_na_sentinel") = false);
        ql::Column c = ql::column(fz[nb::int_(0)]);
        auto v = c.values<int64_t>();
        for (Py_ssize_t i = 0; i < n; ++i) group[(size_t)i] = v[i];
        for (nb::handle value : ql::to_list(fz[nb::int_(1)])) conditions.append(condition_text(group_by, value));
        // A grouping column whose only values are missing keeps factorize's NaN out of its uniques.
        if (n && conditions.size() == 0) conditions.append(condition_text(group_by, float_nan()));
    }
    const size_t ngroups = conditions.size();
    std::vector<std::vector<GroupStats>> stats;
    std::vector<nb::object> kinds;
    std::vector<bool> fallbacks;
    nb::object cont = feature_type("Continuous"), date = feature_type("Date");
    for (Py_ssize_t j = 0; j < (Py_ssize_t)columns.size(); ++j) {
        nb::object column = data.attr("iloc")[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), j)];
        nb::object kind = kind_of(self, columns[j]);
        bool fb = false;
        stats.push_back(column_stats(column, group, ngroups, kind.equal(cont), kind.equal(date), fb));
        kinds.push_back(kind);
        fallbacks.push_back(fb);
    }
    for (size_t g = 0; g < ngroups; ++g) {
        nb::object condition = conditions[g];
        std::vector<Py_ssize_t> rows;
        for (Py_ssize_t j = 0; j < (Py_ssize_t)columns.size(); ++j) {
            const GroupStats &s = stats[(size_t)j][g];
            nb::object record;
            if (fallbacks[(size_t)j]) {
                if (rows.empty() && ngroups > 1)
                    for (size_t i = 0; i < group.size(); ++i)
                        if ((size_t)group[i] == g) rows.push_back((Py_ssize_t)i);
                nb::object column = data.attr("iloc")[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), j)];
                nb::object values = ngroups > 1 ? rows_at(column, rows) : column;
                record = get_feature_profile(self, columns[j], values.attr("tolist")(), kinds[(size_t)j], condition);
            } else {
                const bool continuous = kinds[(size_t)j].equal(cont);
                nb::object column_dtype = data.attr("dtypes").attr("iloc")[nb::int_(j)];
                const bool integral = !continuous || nb::cast<std::string>(column_dtype.attr("kind")) != "f";
                int64_t distinct = continuous ? (int64_t)n : s.distinct;
                const bool date_kind = kinds[(size_t)j].equal(date);
                nb::object lowest = date_kind ? (s.times ? nb::object(nb::int_(s.earliest)) : float_nan())
                                              : number_or_nan(s.minimum, integral);
                nb::object highest = date_kind ? (s.times ? nb::object(nb::int_(s.latest)) : float_nan())
                                               : number_or_nan(s.maximum, integral);
                record = make_profile(self, columns[j], condition, kinds[(size_t)j], lowest, highest, distinct,
                                      s.missing);
            }
            profile.attr("add_feature_profile")(record);
        }
    }
    return profile;
}

// ---- histogram ------------------------------------------------------------------------------

// What one pass over a number column tells the histogram.
struct NumberSummary {
    Py_ssize_t present = 0, infinite = 0;
    Py_ssize_t lowest = -1, highest = -1;  // rows of the smallest and largest finite values
    double lo = 0, hi = 0;
    bool few = true;      // at most 100 distinct values...
    bool integral = true; // ...all of them whole numbers
    std::unordered_set<double> distinct;
};

NumberSummary summarise_numbers(const ql::Column &c) {
    NumberSummary s;
    ql::for_each_present(c, [&](Py_ssize_t i, auto raw) {
        const double x = double(raw);
        if (!std::isfinite(x)) {
            ++s.infinite;
            return;
        }
        if (s.lowest < 0 || x < s.lo) s.lo = x, s.lowest = i;
        if (s.highest < 0 || x > s.hi) s.hi = x, s.highest = i;
        ++s.present;
        // Whole numbers only as far as doubles hold every integer: beyond 2^53
        // a value's integer label would be a figure of rounding.
        if (s.integral && (x != std::floor(x) || std::fabs(x) > 9007199254740992.0)) s.integral = false;
        if (s.few) {
            s.distinct.insert(x);
            if (s.distinct.size() > 100) s.few = false;
        }
    });
    return s;
}

// pandas' equal-width cut of [lo, hi] into k right-closed intervals with the
// lowest value included, worked out as pandas and NumPy do it: `edges` are the
// bounds rows are counted against, `breaks` the rounded bounds its interval
// labels show. `span` is hi - lo as the source's own type subtracts (exact for
// integers).
struct Cut {
    std::vector<double> edges, breaks;
};

// NumPy's 10**n for rounding (a product of exact powers, as NumPy forms it).
double power_of_ten(int n) {
    static const double p10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
    if (n < 9) return p10[n];
    double r = 1e9;
    while (n-- > 9) r *= 10.;
    return r;
}

// NumPy's round(x, digits) for digits >= 0: scaled, rounded half to even, scaled back.
double numpy_round(double x, int digits) {
    const double f = power_of_ten(digits);
    return std::nearbyint(x * f) / f;
}

// pandas' rounding of a bound to `precision` significant digits after the point.
double round_bound(double x, int precision) {
    if (!std::isfinite(x) || x == 0) return x;
    double whole;
    const double frac = std::modf(x, &whole);
    const int digits = whole == 0 ? -int(std::floor(std::log10(std::fabs(frac)))) - 1 + precision : precision;
    return numpy_round(x, digits);
}

Cut equal_width_cut(double lo, double hi, double span, int64_t k) {
    Cut c;
    double mn = lo, mx = hi;
    const bool widen_first = mn != mx;
    if (!widen_first) {
        mn -= mn != 0 ? 0.001 * std::fabs(mn) : 0.001;
        mx += mx != 0 ? 0.001 * std::fabs(mx) : 0.001;
    }
    const double delta = mx - mn, step = delta / double(k);
    c.edges.resize(size_t(k) + 1);
    for (int64_t i = 0; i <= k; ++i)
        c.edges[size_t(i)] = (step == 0 ? double(i) / double(k) * delta : double(i) * step) + mn;
    c.edges.back() = mx;
    if (widen_first) c.edges.front() -= span * 0.001;
    // The least precision (from 3 digits) at which the bounds stay distinct.
    int precision = 3;
    std::vector<double> levels(c.edges.size());
    for (int p = 3; p < 20; ++p) {
        for (size_t i = 0; i < c.edges.size(); ++i) levels[i] = round_bound(c.edges[i], p);
        std::sort(levels.begin(), levels.end());
        if (std::adjacent_find(levels.begin(), levels.end()) == levels.end()) {
            precision = p;
            break;
        }
    }
    c.breaks.resize(c.edges.size());
    for (size_t i = 0; i < c.edges.size(); ++i) c.breaks[i] = round_bound(c.edges[i], precision);
    c.breaks.front() -= std::pow(10.0, -precision);
    return c;
}

// The profile's histogram counts finite values only; the binned drift
// measures read the same infinities as the finite extremes, which the line
// says so that it is not read as the measures' rule.
void log_left_out(nb::handle feature_name, Py_ssize_t infinite) {
    S.logger().attr("warning")(
        nb::str("Histogram of {}: {} infinite value(s) left out of its bins; the drift measures read them as the "
                "smallest and largest finite value")
            .format(feature_name, infinite));
}

// The histogram of a numeric column without a Python object per value. The
// intervals are the ones pandas' value_counts(bins=k) would make: pandas
// derives them from the smallest and largest value alone, so cutting those
// two values gives the same labels and edges; the rows are then counted
// against the edges as pandas' cut assigns them (right-closed, lowest edge
// included). Infinite values fit no interval: they are left out and logged.
// Returns null for columns the views do not read as plain numbers.
nb::object numeric_histogram(nb::handle column, nb::handle feature_name, nb::handle bins) {
    // any integer, numpy ones included; bool and other kinds take pandas' own path
    if (!PyIndex_Check(bins.ptr()) || PyBool_Check(bins.ptr()) || ql::as_integer<long long>(bins) < 1) return nb::object();
    ql::Column c;
    try {
        c = ql::column(column);
    } catch (const nb::builtin_exception &) {
        return nb::object();
    }
    if (c.kind != ql::ColKind::Float && c.kind != ql::ColKind::Int && c.kind != ql::ColKind::UInt) return nb::object();
    if (c.kind == ql::ColKind::Float && c.itemsize != 4 && c.itemsize != 8) return nb::object();
    NumberSummary s;
    {
        nb::gil_scoped_release nogil;
        s = summarise_numbers(c);
    }
    // Values near the float limits overflow pandas' rounding of the bounds
    // (and the range itself when it spans both limits): the pandas path below
    // lays out its own edges for them.
    if (s.present && (!std::isfinite(s.hi - s.lo) || std::max(std::fabs(s.lo), std::fabs(s.hi)) > 1e305))
        return nb::object();
    if (s.infinite) log_left_out(feature_name, s.infinite);
    if (s.present == 0) return ql::to_list(nb::make_tuple(nb::list(), nb::list()));
    const bool encoded = s.few && s.integral;
    nb::object k = encoded ? nb::object(nb::int_(s.distinct.size())) : nb::borrow(bins);
    std::vector<double> edges;
    nb::list intervals;
    if (c.kind == ql::ColKind::Float && c.itemsize == 4) {
        // float32 bounds are worked out in float32: let pandas cut the two extreme values
        nb::object ends = column.attr("iloc")[ql::to_list(nb::make_tuple(s.lowest, s.highest))];
        nb::object cut = shared.pd().attr("cut")(ends, k, nb::arg("include_lowest") = true, nb::arg("retbins") = true);
        nb::object categories = cut[nb::int_(0)].attr("cat").attr("categories"), bounds = cut[nb::int_(1)];
        for (nb::handle i : categories) intervals.append(i);
        for (nb::handle e : bounds) edges.push_back(ql::to_double(e));
    } else {
        double span = s.hi - s.lo;
        if (c.kind != ql::ColKind::Float)
            ql::dispatch(c, [&](auto v) {
                using T = decltype(v[0]);
                if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
                    // integer subtraction wraps as NumPy's does
                    using U = std::make_unsigned_t<T>;
                    span = double(T(U(v[s.highest]) - U(v[s.lowest])));
                }
            });
        Cut cut = equal_width_cut(s.lo, s.hi, span, ql::as_integer<int64_t>(k));
        edges = std::move(cut.edges);
        nb::object Interval = shared.pd().attr("Interval"), float64 = shared.np().attr("float64");
        for (size_t i = 0; i + 1 < cut.breaks.size(); ++i)
            intervals.append(Interval(float64(cut.breaks[i]), float64(cut.breaks[i + 1]), nb::arg("closed") = "right"));
    }
    std::vector<int64_t> counts(edges.size() > 1 ? edges.size() - 1 : 0, 0);
    if (edges.size() < 2) throw std::logic_error("a histogram needs at least two edges");
    const size_t last = edges.size() - 1;
    const double lowest_edge = edges.front(), scale = double(last) / (edges.back() - edges.front());
    {
        nb::gil_scoped_release nogil;
        ql::for_each_present(c, [&](Py_ssize_t, auto raw) {
            const double x = double(raw);
            if (!std::isfinite(x)) return;
            // The edges are (nearly) evenly spaced: start from the arithmetic
            // guess and step to the first edge not below x, as a binary search would end.
            double guess = (x - lowest_edge) * scale;
            size_t at = guess <= 0 ? 0 : guess >= double(last) ? last : size_t(guess);
            while (at > 0 && edges[at - 1] >= x) --at;
            while (at <= last && edges[at] < x) ++at;
            if (x == edges.front()) at = 1;
            if (at == 0 || at == edges.size()) return;
            ++counts[at - 1];
        });
    }
    nb::object str_index = S.str_index.get();
    nb::object use_int_bins = nb::bool_(encoded);
    nb::list labels, numbers;
    for (nb::handle interval : intervals) labels.append(str_index(interval, use_int_bins));
    for (int64_t n : counts) numbers.append(nb::int_(n));
    nb::list out;
    out.append(labels);
    out.append(numbers);
    return out;
}

nb::object histogram(nb::handle self, nb::handle feature_name, nb::handle bins) {
    // Only the counted column is converted: convert_dtypes works column by
    // column, so this gives the whole-frame conversion's dtype for it.
    nb::object data = self.attr("_all_data");
    nb::object protected_name = ql::builtin("getattr")(self, "_protected_name", nb::none());
    nb::object column;
    if (contains(data.attr("columns"), feature_name) && !feature_name.equal(protected_name)) {
        nb::object col = data.attr("loc")[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), feature_name)];
        if (nb::isinstance(col, shared.pd().attr("DataFrame"))) col = col.attr("iloc")[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), 0)];
        // A plain numpy number column counts the same before and after the
        // conversion (only its dtype's name changes), so it is counted as it is.
        if (nb::isinstance(col.attr("dtype"), shared.np().attr("dtype")) &&
            std::string("fiu").find(text(col.attr("dtype").attr("kind"))) != std::string::npos)
            if (nb::object counted = numeric_histogram(col, feature_name, bins); counted.is_valid()) return counted;
        column = converted_dtypes(col.attr("to_frame")()).attr("iloc")[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), 0)];
    } else {
        nb::object frame = self.attr("to_dataframe")();
        nb::list names = ql::to_list(frame.attr("columns"));
        Py_ssize_t at = -1;
        for (size_t i = 0; i < names.size(); ++i)
            if (names[i].equal(feature_name)) {
                at = (Py_ssize_t)i;
                break;
            }
        if (at < 0)
            refuse("No feature, protected feature, prediction or target " + text(feature_name) + " in dataset.");
        column = frame.attr("iloc")[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), at)];
    }
    nb::object dtype = column.attr("dtype");
    const bool numeric = ql::truth(shared.pd().attr("api").attr("types").attr("is_numeric_dtype")(dtype));
    if (numeric && text(dtype.attr("name")) != "object")
        if (nb::object counted = numeric_histogram(column, feature_name, bins); counted.is_valid()) return counted;
    nb::object present = column.attr("dropna")();
    nb::object counts;
    bool encoded = true;
    if (text(dtype.attr("name")) == "object" || !numeric) {
        counts = present.attr("value_counts")(nb::arg("sort") = false);
    } else {
        // Infinite values have no place among intervals between the smallest
        // and the largest value: the finite values are counted between finite
        // bounds and the infinite ones are left out, with a log line.
        nb::object np = shared.np.get();
        nb::object finite = np.attr("isfinite")(present.attr("to_numpy")(nb::arg("dtype") = "float64"));
        const Py_ssize_t left_out = length(present) - ql::to_long(finite.attr("sum")());
        if (left_out) {
            present = present[finite];
            log_left_out(feature_name, left_out);
        }
        nb::list distinct = ql::to_list(present.attr("unique")());
        // No value to count: no intervals either (pandas refuses zero bins).
        if (distinct.size() == 0) return ql::to_list(nb::make_tuple(nb::list(), nb::list()));
        // Whole numbers only as far as doubles hold every integer: beyond
        // 2^53 a value's integer text would be a figure of rounding.
        encoded = distinct.size() <= 100;
        double lowest = INFINITY, highest = -INFINITY;
        for (size_t i = 0; i < distinct.size(); ++i) {
            double d = ql::to_double(distinct[i]);
            lowest = std::min(lowest, d), highest = std::max(highest, d);
            if (encoded) encoded = d == std::floor(d) && std::fabs(d) <= 9007199254740992.0;
        }
        nb::object bin_count = encoded ? nb::object(nb::int_(distinct.size())) : nb::borrow(bins);
        // Values near the float limits: pandas' interval labels overflow to
        // infinities (it rounds the edges by scaling them up) and so does
        // the range when it spans both limits. Such columns are counted here
        // on equal-width edges laid out on halves and doubled back, in
        // right-closed intervals with the smallest value in the first.
        if (!std::isfinite(highest - lowest) || std::max(std::fabs(lowest), std::fabs(highest)) > 1e305) {
            nb::object edges = np.attr("linspace")(lowest / 2, highest / 2, bin_count + nb::int_(1)) * nb::int_(2);
            nb::object values = present.attr("to_numpy")(nb::arg("dtype") = "float64");
            nb::object at = np.attr("searchsorted")(edges, values, nb::arg("side") = "left") - nb::int_(1);
            at = np.attr("clip")(at, 0, bin_count - nb::int_(1));
            nb::object tally = np.attr("bincount")(at, nb::arg("minlength") = bin_count);
            nb::object index = shared.pd().attr("IntervalIndex").attr("from_breaks")(edges, nb::arg("closed") = "right");
            counts = shared.pd().attr("Series")(tally, nb::arg("index") = index);
        } else {
            counts = present.attr("value_counts")(nb::arg("bins") = bin_count, nb::arg("sort") = false);
        }
    }
    nb::object str_index = S.str_index.get();
    nb::list labels, numbers;
    for (nb::handle label : counts.attr("index")) labels.append(str_index(label, encoded));
    for (nb::handle c : counts.attr("tolist")()) numbers.append(nb::int_(ql::to_long(c)));
    nb::list out;
    out.append(labels);
    out.append(numbers);
    return out;
}

// ---- metric pieces and statistics -----------------------------------------------------------

nb::object get_metric_calculation_params(nb::handle self, nb::handle mask) {
    nb::object x = self.attr("features_validation"), y = self.attr("target_validation");
    const bool predicted = ql::truth(self.attr("has_predictions"));
    nb::object p = predicted ? nb::object(self.attr("prediction_validation")) : nb::none();
    if (!empty_text(mask)) {
        nb::object rows = self.attr("get_eval")(segment("VALIDATION"), mask);
        x = where(x, rows);
        y = where(y, rows);
        if (predicted) p = where(p, rows);
    }
    return nb::make_tuple(renumbered(x), predicted ? renumbered(p) : nb::none(), renumbered(y), nb::none());
}

// A column's values in a part of the dataset, for the statistics below: a
// nullable column's gaps (pandas' NA) read as NaN or None, which the
// statistics leave out and the category lists hold as one missing value.
nb::object segment_data(nb::handle self, nb::handle name, nb::handle seg, nb::handle mask) {
    return ql::numpy_missing(self.attr("get_segment_data")(nb::arg("name") = name, nb::arg("dataset_segment") = seg,
                                                           nb::arg("mask") = mask));
}

bool known_name(nb::handle self, nb::handle name) {
    return contains(self.attr("all_feature_names"), name) || name.equal(self.attr("target_name"));
}

// Distinct values in ascending order; the missing value (which does not
// order) last. Every form of a missing value (None, any NaN, NA, NaT) is one
// category, given as the first of them in the column.
nb::tuple sorted_distinct(nb::handle values) {
    nb::list present;
    nb::object missing;
    const ql::MissingCells is_missing;
    for (nb::handle v : shared.pd().attr("unique")(values)) {
        if (!is_missing(v.ptr())) present.append(v);
        else if (!missing.is_valid()) missing = nb::borrow(v);
    }
    nb::list out = ql::checked<nb::list>(ql::builtin("sorted")(present), "sorted()");
    if (missing.is_valid()) out.append(missing);
    return nb::tuple(out);
}

nb::object get_feature_categories(nb::handle self, nb::handle name, nb::handle seg, nb::handle mask) {
    if (!known_name(self, name)) return nb::tuple();
    return sorted_distinct(segment_data(self, name, seg, mask));
}

bool all_identical(nb::handle self, nb::handle name, nb::handle seg, nb::handle mask) {
    if (!known_name(self, name)) refuse("Unknown feature " + text(name));
    return length(sorted_distinct(segment_data(self, name, seg, mask))) == 1;
}

nb::object feature_combined_std(nb::handle self, nb::handle other, nb::handle name, nb::handle seg, nb::handle mask) {
    if (!other.attr("data_backend").equal(self.attr("data_backend"))) refuse("Incompatible dataset backends");
    nb::object mine = segment_data(self, name, seg, mask);
    nb::object theirs = other.attr("get_segment_data")(nb::arg("name") = name, nb::arg("dataset_segment") = seg,
                                                       nb::arg("mask") = mask);
    return shared.np().attr("std")(shared.pd().attr("concat")(nb::make_tuple(mine, theirs)));
}

}  // namespace

// Record id per row (positions `rows` of `frame`): the id columns' values as
// "name=value" pairs (or bare values) joined by `separator`, or the row
// position when no id column is named.
nb::object record_ids(nb::handle frame, nb::handle ids, const std::vector<Py_ssize_t> &rows, bool with_names,
                      const char *separator) {
    nb::list names = ql::to_list(ids);
    nb::list out;
    if (names.size() == 0) {
        for (Py_ssize_t r : rows) out.append(r);
        return out;
    }
    std::vector<std::vector<std::string>> texts;
    std::vector<std::string> labels;
    nb::object picked = frame.attr("iloc")[ql::to_numpy(std::vector<int64_t>(rows.begin(), rows.end()))];
    for (nb::handle name : names) {
        labels.push_back(text(name));
        texts.push_back(column_texts(picked[name]));
    }
    for (size_t r = 0; r < rows.size(); ++r) {
        std::string id;
        for (size_t k = 0; k < names.size(); ++k) {
            if (k) id += separator;
            if (with_names) {
                id += labels[k];
                id += '=';
            }
            id += texts[k][r];
        }
        out.append(nb::str(id.c_str(), id.size()));
    }
    return out;
}


namespace {
bool counts_from_zero(nb::handle index, Py_ssize_t n) {
    static nb::object range_index = shared.pd().attr("RangeIndex");
    if (!nb::isinstance(index, range_index)) return false;
    return ql::to_long(index.attr("start")) == 0 && ql::to_long(index.attr("step")) == 1 &&
           length(index) == n;
}
}  // namespace

// values[mask] for a Series and a boolean mask over the same rows. Segment
// searches select many columns by the same masks over large frames: plain
// numeric columns labelled 0..n-1 are compacted natively (values and labels
// in one pass, without the GIL); everything else goes through pandas.
nb::object select_rows(nb::handle values, nb::handle mask) {
    nb::object pd = shared.pd.get();
    const Py_ssize_t n = length(values);
    if (!nb::isinstance(values, pd.attr("Series")) || !nb::isinstance(mask, pd.attr("Series")) || length(mask) != n ||
        text(mask.attr("dtype")) != "bool" || !counts_from_zero(values.attr("index"), n) ||
        !counts_from_zero(mask.attr("index"), n))
        return values[mask];
    nb::object dtype = values.attr("dtype");
    if (!nb::isinstance(dtype, shared.np().attr("dtype"))) return values[mask];
    const std::string kind = nb::cast<std::string>(dtype.attr("kind"));
    if (kind != "f" && kind != "i" && kind != "u" && kind != "b") return values[mask];
    ql::Column m = ql::column(mask), c = ql::column(values);
    if (m.code != 'b' || c.has_missing_mask() || c.kind == ql::ColKind::Category) return values[mask];
    return ql::dispatch(c, [&](auto v) -> nb::object {
        using T = decltype(v[0]);
        std::vector<T> out;
        std::vector<int64_t> labels;
        {
            nb::gil_scoped_release nogil;
            auto keep = m.values<bool>();
            Py_ssize_t count = 0;
            for (Py_ssize_t i = 0; i < n; ++i) count += keep[i];
            out.reserve((size_t)count);
            labels.reserve((size_t)count);
            for (Py_ssize_t i = 0; i < n; ++i)
                if (keep[i]) {
                    out.push_back(v[i]);
                    labels.push_back(i);
                }
        }
        nb::object array = std::is_same_v<T, bool> ? ql::to_numpy_bool(std::vector<uint8_t>(out.begin(), out.end()))
                                                   : nb::object();
        if constexpr (!std::is_same_v<T, bool>) array = ql::to_numpy(std::move(out));
        return pd.attr("Series")(array, nb::arg("index") = pd.attr("Index")(ql::to_numpy(std::move(labels)), nb::arg("copy") = false),
                                 nb::arg("name") = values.attr("name"), nb::arg("copy") = false);
    });
}

void add_mixin_operations(ql::Class &c) {
    nb::object none = nb::none();
    nb::object ALL = segment("ALL");
    auto in_list = [](const char *field) {
        std::string f = field;
        return [f](nb::handle self, nb::handle name) { return contains(self.attr(f.c_str()), name); };
    };
    c.method("is_target_continuous", [](nb::handle self) { return !ql::truth(self.attr("_target_categorical")); },
             nb::arg("self"), types("is_target_continuous"));
    c.method(
        "is_numerical",
        [](nb::handle self, nb::handle f) {
            return shared.pd().attr("api").attr("types").attr("is_numeric_dtype")(self.attr("_all_data")[f]);
        },
        nb::arg("self"), nb::arg("afeature").none(), types("is_numerical"));
    c.method("is_categorical_feature", in_list("_categorical_features"), nb::arg("self"), nb::arg("afeature").none(),
             types("is_categorical_feature"));
    c.method("is_continuous_feature", in_list("_continuous_features"), nb::arg("self"), nb::arg("afeature").none(),
             types("is_continuous_feature"));
    c.method("is_id_feature", in_list("_id_features"), nb::arg("self"), nb::arg("afeature").none(),
             types("is_id_feature"));
    c.method("is_date_feature", in_list("_date_features"), nb::arg("self"), nb::arg("afeature").none(),
             types("is_date_feature"));
    c.method("get_dataset_history", [](nb::handle self) { return self.attr("history"); }, nb::arg("self"),
             "The dataset's history, as `history` holds it.", types("get_dataset_history"));
    c.method("get_dataset_checksum", [](nb::handle self) { return self.attr("_checksum"); }, nb::arg("self"),
             "The checksums of the dataset's parts, as `checksum` holds them.", types("get_dataset_checksum"));
    c.method("to_dataframe", [](nb::handle self) { return converted_dtypes(self.attr("_all_data")); },
             nb::arg("self"),
             "The whole dataset as one frame: every feature, the target and the predictions over all rows, "
             "in the best pandas dtypes for their values.", types("to_dataframe"));
    c.method("get_feature_profile", &get_feature_profile, nb::arg("self"), nb::arg("afeature").none(),
             nb::arg("feature_vals").none(), nb::arg("atype").none(), nb::arg("condition").none() = none,
             "The data profile of one feature from its values `feature_vals`, read as the kind `atype`.\n\n"
             "Parameters\n----------\nafeature : str\n    The feature's name.\n"
             "feature_vals : list\n    The feature's values (of all rows, or of one group of rows).\n"
             "atype : FeatureType\n    The kind the values are read as (a continuous or a date "
             "feature's profile has a minimum and a maximum).\n"
             "condition : str, default=None\n    The condition of the group of rows the values come from, which "
             "the profile carries; None for all rows.\n\n"
             "Returns\n-------\nFeatureDataProfile\n    The profile.", types("get_feature_profile"));
    c.method("generate_data_profile", &generate_data_profile, nb::arg("self"), nb::arg("group_by").none() = none,
             types("generate_data_profile"));
    c.method("histogram", &histogram, nb::arg("self"), nb::arg("feature_name").none(), nb::arg("bins").none() = 15,
             types("histogram"));
    c.method("check_column_ordering_violations", &check_column_ordering_violations, nb::arg("self"),
             nb::arg("gt_feature").none(), nb::arg("lt_feature").none(), nb::arg("ids").none() = none,
             types("check_column_ordering_violations"));
    c.method("check_duplicate_row_violations", &check_duplicate_row_violations, nb::arg("self"),
             nb::arg("duplicate_features_subset").none() = none, nb::arg("ids").none() = none,
             types("check_duplicate_row_violations"));
    c.method("check_missing_ids", &check_missing_ids, nb::arg("self"), nb::arg("id_feature").none(),
             nb::arg("primary_ids").none() = none, types("check_missing_ids"));
    c.method("get_metric_calculation_params", &get_metric_calculation_params, nb::arg("self"),
             nb::arg("mask").none() = "", types("get_metric_calculation_params"));
    c.method("get_feature_categories", &get_feature_categories, nb::arg("self"), nb::arg("name").none(),
             nb::arg("dataset_segment").none() = ALL, nb::arg("mask").none() = "", types("get_feature_categories"));
    c.method("all_identical", &all_identical, nb::arg("self"), nb::arg("name").none(),
             nb::arg("dataset_segment").none() = ALL, nb::arg("mask").none() = "", types("all_identical"));
    const char *const reductions[][2] = {{"median", "median"}, {"mean", "mean"}, {"feature_min", "min"},
                                         {"feature_max", "max"}};
    for (auto &r : reductions) {
        std::string op = r[1];
        c.method(
            r[0],
            [op](nb::handle self, nb::handle name, nb::handle seg, nb::handle mask) {
                return segment_data(self, name, seg, mask).attr(op.c_str())();
            },
            nb::arg("self"), nb::arg("name").none(), nb::arg("dataset_segment").none() = ALL,
            nb::arg("mask").none() = "", types(r[0]));
    }
    c.method(
        "quantiles",
        [](nb::handle self, nb::handle name, nb::handle levels, nb::handle seg, nb::handle mask) {
            return segment_data(self, name, seg, mask).attr("quantile")(ql::to_list(levels)).attr("tolist")();
        },
        nb::arg("self"), nb::arg("name").none(), nb::arg("quantile_vals").none(),
        nb::arg("dataset_segment").none() = ALL, nb::arg("mask").none() = "", types("quantiles"));
    c.method("feature_combined_std", &feature_combined_std, nb::arg("self"), nb::arg("other_dataset").none(),
             nb::arg("name").none(), nb::arg("dataset_segment").none() = ALL, nb::arg("mask").none() = "",
             types("feature_combined_std"));
}

}  // namespace quor::datasets
