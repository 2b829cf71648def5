// What the simple and the bias pandas datasets share: their prediction
// caches, per-part checksums, filtering, feature comparison and prediction
// caching. Each module instantiates these with its own flavour (the bias one
// adds the protected attribute and reads cache conditions with query_eval).
#pragma once
#include "ql/convert.h"
#include "ql/checked.h"
#include "quor_lumbrel/core/datasets/part_checksums.h"
#include "quor_lumbrel/core/datasets/pandas/pandas_common.h"

namespace quor::datasets {

// The constructor parameters the simple and the bias pandas datasets share, in
// the words of their class docstrings.
#define QL_PANDAS_PARTS(protected_)                                                                        \
    "x_train, x_valid, x_test : pandas.DataFrame, default=None\n"                                         \
    "    The features of the training, validation and testing rows; None: no rows.\n"                     \
    "y_train, y_valid, y_test : pandas.Series, default=None\n    The target values of the same rows.\n"   \
    protected_                                                                                           \
    "prediction_train, prediction_valid, prediction_test : pandas.Series, default=None\n"                 \
    "    The predictions of the same rows, when `prediction_name` is given.\n"
#define QL_PANDAS_NAMES                                                                                    \
    "date_features, id_features : list of str, default=None\n    The date and the id features.\n"        \
    "history : list, default=None\n    The history handed on by the dataset this one is derived from.\n"  \
    "target_name : str, default=None\n    The target's name; None: \"target\".\n"                        \
    "prediction_name : str, default=None\n    The predictions' name; None: no predictions.\n"             \
    "name : str, default=None\n    The dataset's name.\n"                                                \
    "target_categorical, prediction_categorical : bool, default=True\n"                                   \
    "    Whether the target and the predictions are categorical.\n"                                       \
    "is_algorithmic : bool, default=False\n"                                                              \
    "    Leave the part checksums out (each counts 0), for a dataset only the library's computations read.\n"

struct Flavour {
    bool bias;
    IdentityMemo *memo;  // the class's get_cache_query memo
};

// ---- prediction cache -------------------------------------------------------------------

inline void cache_set(const Flavour &f, nb::handle self, nb::handle df, nb::handle target, nb::handle protected_label,
                      nb::handle predicted) {
    self.attr("_cache") = renumbered(df);
    self.attr("_target_label") = target;
    if (f.bias) self.attr("_protected_label") = protected_label;
    self.attr("_predicted_label") = predicted;
    f.memo->drop(self);
}

inline nb::object cache_query(const Flavour &f, nb::handle self, nb::handle condition) {
    nb::object hit = f.memo->get(self, condition);
    if (hit.is_valid()) return hit;
    nb::object cache = self.attr("_cache"), masks = self.attr("_eval_cache");
    nb::object rows;
    if (!masks.is_none() && contains(masks, condition)) {
        rows = where(cache, masks[condition]);
    } else if (f.bias) {
        nb::object query_eval = shared.query_eval.get();
        rows = where(cache, query_eval(cache, condition));
    } else {
        rows = cache.attr("query")(condition);
    }
    f.memo->put(self, condition, rows);
    return rows;
}

inline nb::object cache_column(nb::handle self, const char *label, nb::handle condition) {
    nb::object frame = empty_text(condition) ? nb::object(self.attr("_cache")) : self.attr("get_cache_query")(condition);
    return frame[self.attr(label)];
}

// Adds the members both caches share; the constructor and set_cache differ in arity.
inline void cache_members(ql::Class &c, const Flavour &f) {
    c.method(
        "get_cache_query", [f](nb::handle self, nb::handle condition) { return cache_query(f, self, condition); },
        nb::arg("self"), nb::arg("condition").none(),
        "The cached rows that meet `condition`, a frame kept for the next call with the same condition "
        "(`get_cache_query.cache_clear()` forgets them).", types("get_cache_query"));
    c.method(
        "get_data",
        [](nb::handle self, nb::handle condition) {
            return empty_text(condition) ? nb::object(self.attr("_cache")) : self.attr("get_cache_query")(condition);
        },
        nb::arg("self"), nb::arg("condition").none() = "", types("get_data"));
    c.method(
        "get_target", [](nb::handle self, nb::handle cond) { return cache_column(self, "_target_label", cond); },
        nb::arg("self"), nb::arg("condition").none() = "", types("get_target"));
    if (f.bias)
        c.method(
            "get_protected",
            [](nb::handle self, nb::handle cond) { return cache_column(self, "_protected_label", cond); },
            nb::arg("self"), nb::arg("condition").none() = "", types("get_protected"));
    else
        c.method("get_protected", [](nb::handle, nb::handle) { return nb::none(); }, nb::arg("self"),
                 nb::arg("condition").none() = "", types("get_protected", {{"return", "None"}}));
    c.method(
        "get_predicted", [](nb::handle self, nb::handle cond) { return cache_column(self, "_predicted_label", cond); },
        nb::arg("self"), nb::arg("condition").none() = "", types("get_predicted"));
    c.method(
        "set_eval_cache", [](nb::handle self, nb::handle masks) { self.attr("_eval_cache") = masks; },
        nb::arg("self"), nb::arg("eval_cache").none(),
        "Set the row masks, by condition, that select cached rows without evaluating the condition again; "
        "None when the cached rows are not the ones the masks were made for.", types("set_eval_cache"));
}

// The prediction cache class of one flavour, over PredictionCache[DataFrame, Series].
// The bias cache's constructor and set_cache take the protected label too.
inline nb::object cache_class(nb::handle module, const char *name, const Flavour &f) {
    nb::object pd = shared.pd.get();
    nb::object base = shared.PredictionCache.get();
    ql::Class c(name, module);
    c.bases({ql::subscript(base, nb::make_tuple(pd.attr("DataFrame"), pd.attr("Series")))});
    c.doc(f.bias ? "A pandas dataset's cached predictions: a frame of the rows with their target, protected and "
                   "predicted columns, made by `BiasPandasDataset.cache_predictions`.\n\n"
                   "Parameters\n----------\ndf : pandas.DataFrame\n    The rows.\n"
                   "target_label, protected_label, predicted_label : str\n"
                   "    The names of the target, protected and prediction columns."
                 : "A pandas dataset's cached predictions: a frame of the rows with their target and predicted "
                   "columns, made by `SimplePandasDataset.cache_predictions`.\n\n"
                   "Parameters\n----------\ndf : pandas.DataFrame\n    The rows.\n"
                   "target_label, predicted_label : str\n    The names of the target and prediction columns.");
    if (f.bias) {
        c.method(
            "__init__",
            [](nb::handle self, nb::handle df, nb::handle target, nb::handle prot, nb::handle predicted) {
                self.attr("_eval_cache") = nb::none();
                self.attr("set_cache")(df, target, prot, predicted);
            },
            nb::arg("self"), nb::arg("df").none(), nb::arg("target_label").none(),
            nb::arg("protected_label").none(), nb::arg("predicted_label").none(), types("__init__"));
    } else {
        c.method(
            "__init__",
            [](nb::handle self, nb::handle df, nb::handle target, nb::handle predicted) {
                self.attr("_eval_cache") = nb::none();
                self.attr("set_cache")(df, target, predicted);
            },
            nb::arg("self"), nb::arg("df").none(), nb::arg("target_label").none(), nb::arg("predicted_label").none(),
            types("__init__"));
    }
    cache_members(c, f);
    if (f.bias) {
        c.method(
            "set_cache",
            [f](nb::handle self, nb::handle df, nb::handle target, nb::handle prot, nb::handle predicted) {
                cache_set(f, self, df, target, prot, predicted);
            },
            nb::arg("self"), nb::arg("df").none(), nb::arg("target_label").none(),
            nb::arg("protected_label").none(), nb::arg("predicted_label").none(),
            "Replace the cached rows by `df` (renumbered from 0), whose target, protected and prediction columns "
            "are named by the labels.", types("set_cache"));
    } else {
        c.method(
            "set_cache",
            [f](nb::handle self, nb::handle df, nb::handle target, nb::handle predicted) {
                cache_set(f, self, df, target, nb::none(), predicted);
            },
            nb::arg("self"), nb::arg("df").none(), nb::arg("target_label").none(), nb::arg("predicted_label").none(),
            "Replace the cached rows by `df` (renumbered from 0), whose target and prediction columns are named "
            "by the labels.", types("set_cache"));
    }
    nb::object cls = c.build();
    // The memo's lru_cache-like handle on the method: cache_clear().
    IdentityMemo *memo = f.memo;
    nb::object fn = ql::checked<nb::dict>(cls.attr("__dict__").attr("copy")(), "copy()")["get_cache_query"];
    fn.attr("cache_clear") = ql::function("cache_clear", std::string(name) + ".get_cache_query.cache_clear",
                                          c.module_name(), [memo]() { memo->clear(); });
    return cls;
}

// ---- checksums ----------------------------------------------------------------------------

inline nb::object part_hash(nb::handle frame) {
    return shared.hash_pandas_df()(frame);
}

// The checksum of `frame`, the stored form of the part the constructor was
// handed as `given`: the builder's sum when it offered that part.
inline nb::object part_hash(nb::handle frame, nb::handle given) {
    nb::object offered = take_part_checksum(given, frame);
    return offered.is_valid() ? offered : part_hash(frame);
}

inline nb::object mod_2_128(nb::handle total) {
    nb::object mask = nb::steal(PyLong_FromString("340282366920938463463374607431768211455", nullptr, 10));
    return total & mask;
}

// ---- filter, comparison, prediction caching ---------------------------------------------

// The rows of one part that satisfy `condition`, evaluated on the part's combined frame.
inline nb::object part_mask(nb::handle self, const char *combined, nb::handle condition) {
    return self.attr(combined).attr("eval")(condition);
}

// Keywords every filtered dataset gets from its source: name, history, target
// and kind lists. Filtered datasets are hashed like any other: their profiles
// and chart summaries are stored under their checksum, which must be their own.
inline void filtered_keywords(nb::handle self, nb::handle condition, nb::dict &kw) {
    kw["date_features"] = ql::to_list(self.attr("date_feature_names"));
    kw["id_features"] = ql::to_list(self.attr("id_feature_names"));
    kw["history"] = self.attr("history");
    kw["name"] = ql::to_str(self.attr("name")) + nb::str("|") + ql::to_str(condition);
    kw["target_name"] = self.attr("target_name");
    kw["target_categorical"] = self.attr("target_categorical");
    kw["is_algorithmic"] = false;
}

// Whether a filter selects rows of `part` (one of TRAINING, VALIDATION, TESTING).
inline bool filters(nb::handle seg, const char *part) {
    return seg.equal(segment("ALL")) || seg.equal(segment(part));
}

inline bool same_values(nb::handle a, nb::handle b) {
    // Rows are paired in order; two missing values count as equal, so a
    // column with gaps still equals its own copy.
    nb::object np = shared.np.get(), pd = shared.pd.get();
    // pandas' NA compares as unknown, so nullable columns are read with NaN and None for it
    nb::object left = np.attr("asarray")(ql::numpy_missing(a)), right = np.attr("asarray")(ql::numpy_missing(b));
    if (length(left) != length(right)) return false;
    // the gaps must match, and only the present values are compared: an
    // object column's pandas NA has no truth value to compare with
    nb::object gaps = pd.attr("isnull")(left);
    if (!ql::truth(np.attr("array_equal")(gaps, pd.attr("isnull")(right)))) return false;
    nb::object present = gaps.attr("__invert__")();
    return ql::truth(np.attr("all")(np.attr("equal")(left[present], right[present])));
}

inline nb::object cache_predictions(const Flavour &f, nb::handle self, nb::handle predictions, nb::handle name,
                                    nb::handle condition, nb::handle cache_class) {
    nb::object frame = nb::borrow(predictions);
    const bool whole = empty_text(condition);
    if (!whole) {
        if (f.bias) {
            nb::object query_eval =
                shared.query_eval.get();
            frame = where(frame, query_eval(frame, condition));
        } else {
            frame = frame.attr("query")(condition);
        }
    }
    nb::object cache = self.attr("_prediction_cache");
    nb::object target = self.attr("target_name");
    if (cache.is_none()) {
        cache = f.bias ? cache_class(frame, target, self.attr("protected_name"), name) : cache_class(frame, target, name);
        self.attr("_prediction_cache") = cache;
    } else if (f.bias) {
        cache.attr("set_cache")(frame, target, self.attr("protected_name"), name);
    } else {
        cache.attr("set_cache")(frame, target, name);
    }
    // The validation masks select rows by their position among all validation
    // rows: they fit the cached frame only when it holds every validation row.
    // A cache of a subset reads conditions in its own language instead.
    cache.attr("set_eval_cache")(whole ? nb::object(self.attr("_eval_cache")[segment("VALIDATION")]) : nb::none());
    return nb::none();
}

}  // namespace quor::datasets
