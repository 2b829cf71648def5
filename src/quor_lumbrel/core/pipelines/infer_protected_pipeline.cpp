// quor_lumbrel.core.pipelines.infer_protected_pipeline: inferring a missing two-class
// protected attribute from a linked feature.
//
// Each entity (the rows sharing a key, or each row when there is no key) gets
// the class with the larger naive-Bayes log posterior over the counts of its
// linked values. Keys and linked values are hashed once (pandas' factorize),
// then one native pass groups the rows and sums the posteriors, so the cost
// is linear in the rows rather than one mask per key. Every lookup and
// decoding happens before anything is written: a missing likelihood leaves
// the dataset and the bias parameters as they were.
#include "ql/checked.h"
#include "ql/classes.h"
#include "ql/convert.h"
#include "ql/module.h"
#include <cmath>
#include <vector>
#include "ql/state.h"
#include "quor_lumbrel/core/pipelines/pipeline_hints.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref BiasParams{"BiasParams", "quor_lumbrel.core.biasparams", "BiasParams"};
    ql::Ref DataPipeline{"DataPipeline", "quor_lumbrel.core.pipelines.data_pipeline", "DataPipeline"};
    ql::Ref np{"np", "numpy"};
    ql::Ref pd{"pd", "pandas"};
    ql::Ref Step{"Step", "quor_lumbrel.core.pipelines.step", "Step"};
    ql::Ref ProtectedInferenceStep{"ProtectedInferenceStep"};
};
ql::ModuleState<State> S("quor_lumbrel.core.pipelines.infer_protected_pipeline");
}  // namespace

namespace {
namespace nb = nanobind;

constexpr const char *kMod = "quor_lumbrel.core.pipelines.infer_protected_pipeline";

// A contiguous int64 copy of a numpy array's values.
std::vector<int64_t> int64s(nb::handle array) {
    nb::object a = S.np().attr("ascontiguousarray")(array, nb::arg("dtype") = "int64");
    Py_buffer view;
    if (PyObject_GetBuffer(a.ptr(), &view, PyBUF_C_CONTIGUOUS) < 0) throw nb::python_error();
    const int64_t *p = static_cast<const int64_t *>(view.buf);
    std::vector<int64_t> out(p, p + view.len / sizeof(int64_t));
    PyBuffer_Release(&view);
    return out;
}

void step_init(nb::handle self, nb::handle inferred_feature, nb::handle linked_feature, nb::handle feature_prob_lookup,
               nb::handle feature_key, nb::handle class0_prior, nb::handle class1_prior, nb::handle privileged_class) {
    self.attr("inferred_feature") = inferred_feature;
    self.attr("linked_feature") = linked_feature;
    self.attr("feature_prob_lookup") = feature_prob_lookup;
    self.attr("key_feature") = feature_key;
    self.attr("class0_prior") = class0_prior;
    self.attr("class1_prior") = class1_prior;
    self.attr("privileged_class") = privileged_class;
    self.attr("unprivileged_class") = nb::int_(ql::truth(privileged_class) ? 0 : 1);
}

// ln as IEEE defines it: ln 0 is -inf and ln of a negative number NaN, without an error.
double ln(nb::handle v) { return std::log(ql::to_double(v)); }

// The three parts' row counts, and per row of the whole dataset its key group
// (-1: a missing key) and its linked value's code among `uniques`.
struct Rows {
    Py_ssize_t sizes[3] = {0, 0, 0};
    Py_ssize_t n = 0;
    std::vector<int64_t> group, value;
    nb::list uniques;
};

// The linked values decoded: a slot per code, codes decoding alike sharing one.
struct Decoded {
    std::vector<int64_t> slot;
    nb::list values;
};

// The rows of each key group, groups in order of first appearance.
struct Groups {
    int64_t n = 0;
    std::vector<int64_t> start, rows;
};

const char *const kProtectedParts[3] = {"_protected_train", "_protected_valid", "_protected_test"};

Rows read_rows(nb::handle dataset, nb::handle key, nb::handle linked, nb::handle log) {
    Rows r;
    const char *parts[3][2] = {{"feature_training", "number_of_training_samples"},
                               {"feature_validation", "number_of_validation_samples"},
                               {"feature_testing", "number_of_testing_samples"}};
    nb::list keys;
    Py_ssize_t offset = 0;
    for (int i = 0; i < 3; ++i) {
        r.sizes[i] = ql::to_long(dataset.attr(parts[i][1]));
        if (!key.is_none() && ql::truth(key))
            keys.append(dataset.attr(parts[i][0])(key).attr("to_numpy")());
        else
            keys.append(S.np().attr("arange")(offset, offset + r.sizes[i]));
        offset += r.sizes[i];
    }
    log.attr("info")(keys[2]);
    r.n = offset;
    nb::object all_keys = S.np().attr("concatenate")(keys);
    // keys that are missing (not equal to themselves) get -1 and match no row
    nb::object key_codes = S.pd().attr("factorize")(all_keys, nb::arg("sort") = false)[0];
    nb::object linked_fact = S.pd().attr("factorize")(dataset.attr("feature")(linked).attr("to_numpy")(),
                                                  nb::arg("sort") = false, nb::arg("use_na_sentinel") = false);
    r.group = int64s(key_codes);
    r.value = int64s(linked_fact[0]);
    if ((Py_ssize_t)r.group.size() != r.n || (Py_ssize_t)r.value.size() != r.n)
        throw nb::value_error("the key and linked columns must cover every row of the dataset");
    r.uniques = ql::to_list(linked_fact[1]);
    return r;
}

Decoded decode_linked(nb::handle store, nb::handle linked, nb::handle uniques) {
    // Each distinct linked value decoded once; values decoding alike share a slot.
    nb::object encoder = nb::getattr(store, "encoder");
    nb::object aencoder = nb::none();
    if (!encoder.is_none() && ql::truth(encoder) && ql::contains(encoder, linked)) aencoder = encoder[linked];
    const Py_ssize_t n_values = PyList_GET_SIZE(uniques.ptr());
    Decoded d;
    d.slot.resize(n_values);
    nb::dict slot_of;
    for (Py_ssize_t j = 0; j < n_values; ++j) {
        nb::object v = uniques[j];
        if (!aencoder.is_none()) {
            nb::list one;
            one.append(ql::builtin("int")(v));
            v = aencoder.attr("inverse_transform")(one)[0];
        }
        nb::object known = nb::steal(PyDict_GetItemWithError(slot_of.ptr(), v.ptr()));
        if (PyErr_Occurred()) throw nb::python_error();
        if (known.is_valid()) {
            known.inc_ref();  // borrowed reference
            d.slot[j] = ql::as_integer<int64_t>(known);
        } else {
            d.slot[j] = PyList_GET_SIZE(d.values.ptr());
            slot_of[v] = nb::int_(d.slot[j]);
            d.values.append(v);
        }
    }
    return d;
}

// Rows by group (counting sort).
Groups group_rows(const std::vector<int64_t> &group, Py_ssize_t n) {
    Groups gr;
    for (int64_t g : group) gr.n = std::max(gr.n, g + 1);
    gr.start.assign(gr.n + 1, 0);
    gr.rows.resize(n);
    for (int64_t g : group)
        if (g >= 0) ++gr.start[g + 1];
    for (int64_t g = 0; g < gr.n; ++g) gr.start[g + 1] += gr.start[g];
    {
        std::vector<int64_t> fill(gr.start.begin(), gr.start.end() - 1);
        Py_ssize_t m = 0;
        for (Py_ssize_t i = 0; i < n; ++i)
            if (group[i] >= 0) gr.rows[fill[group[i]]++] = i, ++m;
        gr.rows.resize(m);
    }
    return gr;
}

// Each group's class: the larger posterior of its linked values under the
// feature probability lookup and the class priors.
std::vector<int8_t> classify_groups(nb::handle self, nb::handle lookup, const std::vector<int64_t> &value,
                                    const Decoded &d, const Groups &gr) {
    // Likelihoods of the values that some group uses, looked up before anything is written.
    const Py_ssize_t n_slots = PyList_GET_SIZE(d.values.ptr());
    std::vector<char> used(n_slots, 0);
    for (int64_t r : gr.rows) used[d.slot[value[r]]] = 1;
    std::vector<double> l0(n_slots, 0.0), l1(n_slots, 0.0);
    for (Py_ssize_t k = 0; k < n_slots; ++k) {
        if (!used[k]) continue;
        nb::object pair = lookup[d.values[k]];
        l0[k] = ln(pair[0]);
        l1[k] = ln(pair[1]);
    }
    const double p0 = ln(self.attr("class0_prior")), p1 = ln(self.attr("class1_prior"));

    // Per group: counts per linked code in first-occurrence order; a later code
    // decoding to the same value replaces the earlier one's count.
    const size_t n_values = d.slot.size();
    std::vector<int64_t> count(n_values, 0), stamp(n_values, -1), dstamp(n_slots, -1), dcount(n_slots, 0);
    std::vector<int64_t> order, dorder;
    std::vector<int8_t> cls(gr.n, 0);
    for (int64_t g = 0; g < gr.n; ++g) {
        order.clear();
        for (int64_t k = gr.start[g]; k < gr.start[g + 1]; ++k) {
            int64_t c = value[gr.rows[k]];
            if (stamp[c] != g) stamp[c] = g, count[c] = 0, order.push_back(c);
            ++count[c];
        }
        dorder.clear();
        for (int64_t c : order) {
            int64_t k = d.slot[c];
            if (dstamp[k] != g) dstamp[k] = g, dorder.push_back(k);
            dcount[k] = count[c];
        }
        double post0 = p0, post1 = p1;
        for (int64_t k : dorder) {
            post0 += l0[k] * (double)dcount[k];
            post1 += l1[k] * (double)dcount[k];
        }
        cls[g] = post0 >= post1 ? 0 : 1;
    }
    return cls;
}

// Writes by position into each part's protected values.
void write_protected(nb::handle dataset, const Rows &r, const std::vector<int8_t> &cls) {
    for (const char *f : kProtectedParts) nb::setattr(dataset.attr(f), "writeable", nb::bool_(true));
    Py_ssize_t base = 0;
    for (int i = 0; i < 3; ++i) {
        nb::object values = S.np().attr("zeros")(r.sizes[i], nb::arg("dtype") = "int64");
        nb::object where = S.np().attr("zeros")(r.sizes[i], nb::arg("dtype") = "bool");
        {
            Py_buffer vb, wb;
            if (PyObject_GetBuffer(values.ptr(), &vb, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) < 0) throw nb::python_error();
            if (PyObject_GetBuffer(where.ptr(), &wb, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) < 0) {
                PyBuffer_Release(&vb);
                throw nb::python_error();
            }
            int64_t *v = static_cast<int64_t *>(vb.buf);
            bool *w = static_cast<bool *>(wb.buf);
            for (Py_ssize_t k = 0; k < r.sizes[i]; ++k) {
                int64_t g = r.group[base + k];
                if (g >= 0) v[k] = cls[g], w[k] = true;
            }
            PyBuffer_Release(&vb);
            PyBuffer_Release(&wb);
        }
        base += r.sizes[i];
        nb::object part = dataset.attr(kProtectedParts[i]);
        nb::object positions = S.np().attr("flatnonzero")(where);
        nb::object dtype = part.attr("dtype");
        nb::object kind = dtype.attr("kind");
        bool holds_ints = nb::isinstance(dtype, S.np().attr("dtype")) &&
                          (kind.equal(nb::str("i")) || kind.equal(nb::str("u")) || kind.equal(nb::str("f")) ||
                           kind.equal(nb::str("O")));
        if (holds_ints) {
            part.attr("iloc")[positions] = values[positions];
        } else {
            // Text or categorical values cannot hold the classes: the part becomes an object column.
            nb::object fresh = part.attr("astype")("object");
            fresh.attr("iloc")[positions] = values[positions];
            nb::setattr(fresh, "writeable", nb::bool_(true));
            nb::setattr(dataset, kProtectedParts[i], fresh);
        }
    }
    for (const char *f : kProtectedParts) nb::setattr(dataset.attr(f), "writeable", nb::bool_(false));
}

// The store's bias parameters name the inferred feature; steps holding the old
// parameters or protected values get the new ones.
void replace_bias_params(nb::handle self, nb::handle pipeline, nb::handle store, nb::handle inferred,
                         nb::handle dataset, const nb::object (&before)[3]) {
    nb::object old = store.attr("bias_params");
    nb::object fresh = S.BiasParams()(
        nb::arg("protected") = inferred, nb::arg("privileged") = self.attr("privileged_class"),
        nb::arg("unprivileged") = self.attr("unprivileged_class"),
        nb::arg("positive_outcome_label") = old.attr("positive_outcome_label"),
        nb::arg("negative_outcome_label") = old.attr("negative_outcome_label"));
    store.attr("bias_params") = fresh;

    // Steps built before this one ran (the metric steps of a data pipeline take
    // the bias parameters and protected values when constructed) would compute
    // the protected metrics with the caller's groups over the old values. Those
    // holding the very objects replaced here get the inferred ones.
    nb::object steps = nb::getattr(pipeline, "steps", nb::none());
    if (steps.is_none()) return;
    for (nb::handle step : steps) {
        if (step.is(self)) continue;
        nb::object bp = nb::getattr(step, "bias_params", nb::none());
        if (bp.is(old)) step.attr("bias_params") = fresh;
        nb::object prot = nb::getattr(step, "protected", nb::none());
        for (int i = 0; i < 3; ++i)
            if (!prot.is_none() && prot.is(before[i])) step.attr("protected") = dataset.attr(kProtectedParts[i]);
    }
}

void step_execute(nb::handle self, nb::handle log, nb::handle pipeline, nb::kwargs) {
    nb::object store = pipeline.attr("store");
    nb::object dataset = store.attr("dataset");
    nb::object lookup = self.attr("feature_prob_lookup");
    nb::object inferred = self.attr("inferred_feature"), linked = self.attr("linked_feature");
    nb::object key = self.attr("key_feature");
    log.attr("info")(nb::str("Infering protected feature \"{}\" using feature \"{}\"").format(inferred, linked));
    Rows r = read_rows(dataset, key, linked, log);
    Decoded d = decode_linked(store, linked, r.uniques);
    Groups gr = group_rows(r.group, r.n);
    std::vector<int8_t> cls = classify_groups(self, lookup, r.value, d, gr);
    nb::object before[3];
    for (int i = 0; i < 3; ++i) before[i] = dataset.attr(kProtectedParts[i]);
    write_protected(dataset, r, cls);
    replace_bias_params(self, pipeline, store, inferred, dataset, before);
}

void pipeline_init(nb::handle self, nb::object dataset, nb::object encoder, nb::object bias_params, nb::object model,
                   nb::object metrics, nb::object store, nb::object steps, nb::object infer_feature,
                   nb::object linked_feature, nb::object data_key_column, nb::object feature_prob_lookup,
                   nb::object privileged_class, nb::kwargs kwargs) {
    if (!ql::truth(infer_feature)) throw nb::value_error("infer_feature must be specified.");
    if (!ql::truth(linked_feature)) throw nb::value_error("linked_feature must be specified.");
    if (!ql::truth(feature_prob_lookup))
        throw nb::value_error("feature_prob_lookup (linked likelihoods) must be specified.");
    nb::object base = S.DataPipeline.get();
    PyObject *r = PyObject_Call(base.attr("__init__").ptr(),
                                nb::make_tuple(self, dataset, encoder, bias_params, model, metrics, store, steps).ptr(),
                                kwargs.ptr());
    if (!r) throw nb::python_error();
    Py_DECREF(r);
    nb::object st = self.attr("store");
    st.attr("infer_feature") = infer_feature;
    st.attr("linked_feature") = linked_feature;
    st.attr("feature_lookup_probs") = feature_prob_lookup;
    st.attr("data_key_column") = data_key_column;
    self.attr("privileged_class") = privileged_class;
}

void pipeline_init_steps(nb::handle self) {
    if (ql::truth(self.attr("steps"))) return;
    S.DataPipeline().attr("init_steps")(self);
    nb::object st = self.attr("store");
    nb::object step = S.ProtectedInferenceStep()(
        st.attr("infer_feature"), st.attr("linked_feature"), st.attr("feature_lookup_probs"),
        st.attr("data_key_column"), nb::arg("privileged_class") = self.attr("privileged_class"));
    self.attr("steps").attr("insert")(0, step);
}

}  // namespace

QL_MODULE("quor_lumbrel.core.pipelines.infer_protected_pipeline", m) {
    nb::object none = nb::none();
    m.attr("ProtectedInferenceStep") =
        ql::Class("ProtectedInferenceStep", m)
            .base(S.Step.get())
            .doc("A step that infers a two-class protected attribute from a linked feature: each entity (the rows "
                 "sharing `feature_key`, or each row) takes the class with the larger naive-Bayes posterior of its "
                 "linked values under `feature_prob_lookup` (value to the pair of class likelihoods) and the class "
                 "priors. The dataset's protected values and the store's bias parameters are replaced by the "
                 "inferred ones.")
            .method("__init__", &step_init, nb::arg("self"), nb::arg("inferred_feature") = none,
                    nb::arg("linked_feature") = none, nb::arg("feature_prob_lookup") = none,
                    nb::arg("feature_key") = none, nb::arg("class0_prior") = 0.5, nb::arg("class1_prior") = 0.5,
                    nb::arg("privileged_class") = 0)
            .method("execute", &step_execute, nb::arg("self"), nb::arg("log"), nb::arg("pipeline"), nb::arg("kwargs"))
            .build();
    ql::Class c("InferProtectedDataPipeline", m);
    c.base(S.DataPipeline.get());
    c.attr("TYPE", nb::str("infer-protected"));
    c.doc("A `DataPipeline` over a dataset whose protected attribute is missing: it is inferred first from a "
          "linked feature (`ProtectedInferenceStep`), then the baseline steps run with it.\n\n"
          "Parameters\n----------\n"
          "dataset, encoder, bias_params, model, metrics, store, steps\n"
          "    as for `DataPipeline`.\n"
          "infer_feature : str\n"
          "    the name of the inferred protected attribute.\n"
          "linked_feature : str\n"
          "    the feature it is inferred from.\n"
          "data_key_column : str, default None\n"
          "    the column whose rows belong to one entity; None infers each row on its own.\n"
          "feature_prob_lookup : dict\n"
          "    each linked value's pair of likelihoods (class 0, class 1).\n"
          "privileged_class : int, default 0\n"
          "    the inferred class that is privileged.\n"
          "**kwargs\n"
          "    passed on to `DataPipeline`.\n\n"
          "Raises\n------\n"
          "ValueError\n    without `infer_feature`, `linked_feature` or `feature_prob_lookup`.");
    c.method("__init__", &pipeline_init, nb::arg("self"), nb::arg("dataset") = none, nb::arg("encoder") = none,
             nb::arg("bias_params") = none, nb::arg("model") = none, nb::arg("metrics") = none,
             nb::arg("store") = none, nb::arg("steps") = none, nb::arg("infer_feature") = none,
             nb::arg("linked_feature") = none, nb::arg("data_key_column") = none,
             nb::arg("feature_prob_lookup") = nb::dict(), nb::arg("privileged_class") = 0, nb::arg("kwargs"));
    c.method("init_steps", &pipeline_init_steps, nb::arg("self"),
             "Makes the default steps when none were given: the inference step, then those of `DataPipeline`.");
    m.attr("InferProtectedDataPipeline") = c.build();
    quor::pipelines::fill_pipeline_hints(m);
}
