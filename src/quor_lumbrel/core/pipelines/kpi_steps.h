// The KPI steps of the bias-mitigation pipelines (part of quor_lumbrel.core.pipelines.steps).
//
// Both measure how much more often the model misses true positives in the
// unprivileged group than in the privileged one on the validation rows. The
// counts come from one native pass over the four masks when the columns are
// numeric, else from numpy's element-wise tests. A group without actual
// positives has no false-negative rate: the step says so and leaves the
// figures unwritten rather than failing with the record half written. The
// debias step keeps the baseline: when its store would write into the data
// pipeline's record, it gives its own store a record of its own first.
#pragma once
#include "ql/classes.h"
#include "ql/convert.h"
#include "ql/numeric_view.h"
#include <optional>
#include <string>
#include "ql/state.h"
#include "quor_lumbrel/core/models/model_rows.h"

namespace quor {
// What the code of this header calls outside itself, resolved once on first
// use. The package owns it: a test replaces one by setting the attribute of
// the same name on quor_lumbrel.core.pipelines.
struct KpiStepsState {
    ql::Ref np{"np", "numpy"};
};
inline ql::ModuleState<KpiStepsState> kpi_steps_state("quor_lumbrel.core.pipelines");
}  // namespace quor

namespace quor::kpi {
namespace nb = nanobind;

struct Kpis {
    double pct_priv, pct_unpriv, diff, customers, gain;
};

struct Counts {
    long long fn_priv = 0, pos_priv = 0, fn_unpriv = 0, pos_unpriv = 0;
};

inline nb::object as_list(nb::handle v) {
    if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()) || PySet_Check(v.ptr()) || PyFrozenSet_Check(v.ptr()))
        return ql::builtin("list")(v);
    nb::list one;
    one.append(v);
    return one;
}

inline long long count_all(nb::handle a, nb::handle b, nb::handle c) {
    nb::object both = a.attr("__and__")(b).attr("__and__")(c);
    return ql::to_long(quor::kpi_steps_state.np().attr("count_nonzero")(both));
}

inline Counts count_masks(nb::handle pred, nb::handle dataset, nb::handle bp) {
    nb::object np = quor::kpi_steps_state.np.get();
    nb::object p = np.attr("asarray")(pred).attr("ravel")();
    nb::object y = np.attr("asarray")(dataset.attr("target_validation"));
    nb::object g = np.attr("asarray")(dataset.attr("_protected_valid"));
    nb::object neg = bp.attr("negative_outcome_label"), pos = bp.attr("positive_outcome_label");
    nb::object priv = as_list(bp.attr("privileged")), unpriv = as_list(bp.attr("unprivileged"));
    Counts c;
    // Numeric columns and labels: one fused pass.
    ql::NumericView vp(p), vy(y), vg(g);
    auto numbers = [](nb::handle l, std::vector<double> &out) {
        for (nb::handle v : l) {
            if (!PyLong_Check(v.ptr()) && !PyFloat_Check(v.ptr())) return false;
            out.push_back(ql::to_double(v));
        }
        return true;
    };
    std::vector<double> pv, uv, labels;
    bool native = vp.valid() && vy.valid() && vg.valid() && vp.ndim() == 1 && vy.ndim() == 1 && vg.ndim() == 1 &&
                  numbers(priv, pv) && numbers(unpriv, uv) && numbers(nb::make_tuple(neg, pos), labels);
    // rows that do not line up are an error, as the element-wise tests raise, not a shorter count
    if (native && !(vp.rows() == vy.rows() && vy.rows() == vg.rows())) {
        std::string msg = "operands could not be broadcast together: " + std::to_string(vp.rows()) +
                          " predictions, " + std::to_string(vy.rows()) + " targets and " + std::to_string(vg.rows()) +
                          " protected values";
        throw nb::value_error(msg.c_str());
    }
    if (native) {
        const double n_lab = labels[0], p_lab = labels[1];
        vp.visit([&](auto cp) {
            vy.visit([&](auto cy) {
                vg.visit([&](auto cg) {
                    const Py_ssize_t n = cp.size;
                    for (Py_ssize_t i = 0; i < n; ++i) {
                        if ((double)cy[i] != p_lab) continue;
                        const double gv = (double)cg[i];
                        const bool missed = (double)cp[i] == n_lab;
                        if (std::find(pv.begin(), pv.end(), gv) != pv.end()) c.pos_priv++, c.fn_priv += missed;
                        if (std::find(uv.begin(), uv.end(), gv) != uv.end()) c.pos_unpriv++, c.fn_unpriv += missed;
                    }
                });
            });
        });
        return c;
    }
    nb::object predicted_negative = p.attr("__eq__")(neg), actual_positive = y.attr("__eq__")(pos);
    nb::object is_priv = np.attr("isin")(g, priv), is_unpriv = np.attr("isin")(g, unpriv);
    nb::object all = np.attr("ones_like")(actual_positive, nb::arg("dtype") = "bool");
    c.fn_priv = count_all(predicted_negative, actual_positive, is_priv);
    c.pos_priv = count_all(all, actual_positive, is_priv);
    c.fn_unpriv = count_all(predicted_negative, actual_positive, is_unpriv);
    c.pos_unpriv = count_all(all, actual_positive, is_unpriv);
    return c;
}

// The KPI computation; none (after logging the reason) when a group has no actual positives.
inline std::optional<Kpis> compute(nb::handle log, nb::handle pred, nb::handle dataset, nb::handle bp) {
    Counts c = count_masks(pred, dataset, bp);
    for (auto [n, group] : {std::pair{c.pos_priv, "privileged"}, std::pair{c.pos_unpriv, "unprivileged"}}) {
        if (n == 0) {
            log.attr("error")(std::string("The KPIs cannot be computed: the ") + group +
                              " group has no actual positives in the validation rows");
            return std::nullopt;
        }
    }
    Kpis k;
    k.pct_priv = 100.0 * (double)c.fn_priv / (double)c.pos_priv;
    k.pct_unpriv = 100.0 * (double)c.fn_unpriv / (double)c.pos_unpriv;
    k.diff = k.pct_unpriv - k.pct_priv;
    k.customers = (double)c.fn_unpriv * k.diff / 100.0;
    k.gain = 100.0 * k.customers / (double)c.pos_unpriv;
    for (double *v : {&k.diff, &k.customers, &k.gain})
        if (*v < 0) *v = 0;
    return k;
}

inline nb::object clamp_value(double v) { return v == 0 ? nb::object(nb::int_(0)) : nb::object(nb::float_(v)); }

inline void write_values(nb::handle kpis, const Kpis &k) {
    kpis["percentage_fn_privileged"] = k.pct_priv;
    kpis["percentage_fn_unprivileged"] = k.pct_unpriv;
    kpis["diff_priv_unpriv_due_mislabel"] = clamp_value(k.diff);
    kpis["nr_customers_mislabeled_due_bias"] = clamp_value(k.customers);
    kpis["additional_good_customers_potential_gain"] = clamp_value(k.gain);
}

inline nb::object distinct(nb::handle tags) { return ql::builtin("list")(ql::builtin("set")(tags)); }

// Fits the pipeline's model on `dataset` when it is not fitted; false (after
// logging `message` with the error) when a missing attribute stops it.
inline bool ready_model(nb::handle log, nb::handle pipeline, nb::handle dataset, const char *fitting,
                        const char *message, nb::object &model) {
    try {
        model = pipeline.attr("get_model")();
        if (model.attr("model_fitted").is_none()) {
            log.attr("info")(fitting);
            model.attr("fit")(dataset.attr("features_training").attr("to_numpy")(),
                              dataset.attr("target_training").attr("to_numpy")());
        }
        return true;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        log.attr("error")(message, nb::arg("exc_info") = e.value());
        return false;
    }
}

inline void data_kpis_init(nb::handle self) { self.attr("type") = "data pipeline"; }

inline void data_kpis_execute(nb::handle, nb::handle log, nb::handle pipeline) {
    nb::object store = pipeline.attr("store");
    nb::object tags = store.attr("tags");
    nb::object kpis = store.attr("kpis");
    kpis["nr_pipelines_run"] = 1;
    kpis["types_pipeline_run"] = distinct(tags);
    nb::object dataset;
    try {
        dataset = store.attr("dataset");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        log.attr("error")("There is no dataset available for the baseline pipeline", nb::arg("exc_info") = e.value());
        return;
    }
    nb::object model;
    if (!ready_model(log, pipeline, dataset, "Fitting model on the baseline pipeline dataset",
                     "There is no model available for the baseline pipeline", model))
        return;
    nb::object pred = quor::models::predict(model, dataset.attr("features_validation"));
    std::optional<Kpis> k = compute(log, pred, dataset, store.attr("bias_params"));
    if (!k) return;
    write_values(kpis, *k);
    for (const char *key : {"decrease_in_diff_priv_unpriv_due_mislabel", "decrease_in_nr_customers_mislabeled_due_bias",
                            "percentage_capture_additional_good_customers"})
        kpis[key] = 0;
}

inline void debias_kpis_init(nb::handle self) { self.attr("type") = "debias pipeline"; }

inline nb::object decrease(double baseline, double now) {
    if (baseline == 0) return nb::int_(0);
    return nb::float_(100.0 * (baseline - now) / baseline);
}

inline void debias_kpis_execute(nb::handle, nb::handle log, nb::handle pipeline) {
    nb::object store = pipeline.attr("store");
    nb::object summary;
    try {
        summary = store.attr("issues_summary");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        return;
    }
    long long found = 0;
    // Rows other steps keep in the summary (leakage rows) have no segment list.
    for (nb::handle cell : summary["segments"])
        if (!PyFloat_Check(cell.ptr())) found += (long long)PyObject_Length(cell.ptr());
    if (PyErr_Occurred()) throw nb::python_error();
    // the store's count is read before the labels are asked for
    nb::object per_segment = store.attr("nr_issues_tested");
    Py_ssize_t n_labels = PyObject_Length(pipeline.attr("get_identify_segment_all_labels")().ptr());
    if (n_labels < 0) throw nb::python_error();
    nb::object tested = per_segment * nb::int_(n_labels);
    // The baseline record stays the data pipeline's: this run reports in a record of its own.
    nb::object baseline_kpis = pipeline.attr("data_pipeline").attr("store").attr("kpis");
    nb::object kpis = store.attr("kpis");
    if (kpis.is(baseline_kpis)) {
        kpis = nb::dict();
        store.attr("kpis") = kpis;
    }
    kpis["nr_issues_found"] = found;
    kpis["nr_issues_tested"] = tested;
    kpis["nr_pipelines_run"] = 0;
    kpis["types_pipeline_run"] = distinct(store.attr("tags"));
    nb::object repaired = store.attr("repaired_datasets");
    nb::object dataset = PyObject_Length(repaired.ptr()) > 0 ? nb::object(repaired[-1]) : nb::object(store.attr("dataset"));
    nb::object model;
    if (!ready_model(log, pipeline, dataset, "Fitting model on the repaired dataset",
                     "The pipeline does not have an available model", model))
        return;
    nb::object pred = quor::models::predict(model, dataset.attr("features_validation"));
    double b_diff = ql::to_double(baseline_kpis["diff_priv_unpriv_due_mislabel"]);
    double b_customers = ql::to_double(baseline_kpis["nr_customers_mislabeled_due_bias"]);
    double b_gain = ql::to_double(baseline_kpis["additional_good_customers_potential_gain"]);
    std::optional<Kpis> k = compute(log, pred, dataset, store.attr("bias_params"));
    if (!k) return;
    write_values(kpis, *k);
    nb::object d1 = decrease(b_diff, k->diff), d2 = decrease(b_customers, k->customers), d3 = decrease(b_gain, k->gain);
    kpis["decrease_in_diff_priv_unpriv_due_mislabel"] = d1;
    kpis["decrease_in_nr_customers_mislabeled_due_bias"] = d2;
    kpis["percentage_capture_additional_good_customers"] = d3;
}

// Adds DataPipelineKPIsStep and DebiasPipelineKPIsStep to the steps module.
inline void add_kpi_steps(nb::module_ &m, nb::handle step) {
    m.attr("DataPipelineKPIsStep") = ql::Class("DataPipelineKPIsStep", m)
        .base(step)
        .doc("A step that records the baseline KPIs in `kpis` of the store: the false-negative rates of the "
             "privileged and unprivileged groups on the validation rows, how much higher the unprivileged one is, "
             "the unprivileged customers this mislabels and the share of them that could be gained.")
        .method("__init__", &data_kpis_init, nb::arg("self"))
        .method("execute", &data_kpis_execute, nb::arg("self"), nb::arg("log"), nb::arg("pipeline"))
        .build();
    m.attr("DebiasPipelineKPIsStep") = ql::Class("DebiasPipelineKPIsStep", m)
        .base(step)
        .doc("A step that records the KPIs of a debias run in a `kpis` record of its own store: the issues found "
             "and tested, the baseline's figures measured on the newest repaired dataset and how much each "
             "decreased from the data pipeline's.")
        .method("__init__", &debias_kpis_init, nb::arg("self"))
        .method("execute", &debias_kpis_execute, nb::arg("self"), nb::arg("log"), nb::arg("pipeline"))
        .build();
}

}  // namespace quor::kpi
