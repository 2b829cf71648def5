// quor_lumbrel.core.pipelines.evaluate_debias_pipeline: the bias sources of a debias
// run identified again on its first repaired dataset, beside the ones found before.
//
// The segment masks found after repair refer to the training rows of the first
// repaired dataset. A store without its own dataset or bias parameters (the
// default store has neither) reads them from the runs under evaluation: the
// debias pipeline's first repaired dataset and the data pipeline's bias
// parameters, so the segment getters work on the default store.
#include "ql/classes.h"
#include "ql/convert.h"
#include "ql/module.h"
#include "quor_lumbrel/core/pipelines/base_init.h"
#include "quor_lumbrel/core/pipelines/pipeline_docs.h"
#include "ql/state.h"
#include "quor_lumbrel/core/pipelines/pipeline_hints.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    // Looked up only when a pipeline is built without steps, so loading this module does not by
    // itself need the debias pipeline module through this entry.
    ql::Ref EvaluateSourcesBiasStep{"EvaluateSourcesBiasStep", "quor_lumbrel.core.pipelines.debias_pipeline", "EvaluateSourcesBiasStep"};
    ql::Ref np{"np", "numpy"};
    ql::Ref Pipeline{"Pipeline", "quor_lumbrel.core.pipelines.pipeline", "Pipeline"};
    ql::Ref Store{"Store", "quor_lumbrel.core.store", "Store"};
};
ql::ModuleState<State> S("quor_lumbrel.core.pipelines.evaluate_debias_pipeline");
}  // namespace

namespace {
namespace nb = nanobind;


// Settles the three pipelines first, then the store and steps, and hands the last two to the
// shared base initialiser. The arguments are taken by value as objects, so `steps` and `store` can
// be replaced locally without touching the caller's variables.
void init(nb::handle self, nb::object data_pipeline, nb::object debias_pipeline, nb::object identify_pipeline,
          nb::object steps, nb::object store, nb::object random_seed, nb::kwargs kwargs) {
    // Has to come first, since the next two fallbacks read attributes of the debias pipeline. The
    // test is for truth, so any false value is refused as well as None.
    if (!ql::truth(debias_pipeline)) throw nb::value_error("The debias_pipeline parameter cannot be None");
    self.attr("debias_pipeline") = debias_pipeline;
    // A debias pipeline without a `data_pipeline` attribute makes this fallback raise, whereas a
    // missing `identify_pipeline` quietly becomes None.
    self.attr("data_pipeline") = data_pipeline.is_none() ? nb::object(debias_pipeline.attr("data_pipeline")) : data_pipeline;
    self.attr("identify_pipeline") =
        identify_pipeline.is_none() ? nb::getattr(debias_pipeline, "identify_pipeline", nb::none()) : identify_pipeline;
    self.attr("random_seed") = random_seed;
    if (store.is_none()) store = S.Store()();
    // An empty list is treated like None and gets the default step. A store, in contrast, is
    // replaced only when it is None, so a store that tests as false is still used.
    if (steps.is_none() || !ql::truth(steps)) {
        nb::list l;
        // the evaluation step lives beside the debias pipeline whose results it re-runs
        l.append(S.EvaluateSourcesBiasStep()());
        steps = l;
    }
    // Each key gets a list of its own, so filling one entry cannot change another. Neither
    // `dataset` nor `bias_params` appears here or among the dictionaries below: own_or falls back
    // only while the store lacks the attribute, and a default would hide the debias and data
    // pipelines' values.
    for (const char *key : {"segment_masks", "segment_business_rules", "all_segment_labels", "repaired_datasets",
                            "profiler_dataframe_clean", "profiler_dataframe_top5", "sampling_dataframe_clean",
                            "proxy_dataframe_clean", "corr_dataframe_clean", "issues_dataframe_final", "issues_summary"})
        store.attr("set_default")(key, nb::list());
    // The metric entries start as dictionaries instead of lists, again one new object for each
    // key.
    for (const char *key : {"computed_metrics", "protected_metrics", "diff_metrics", "compared_pred_metrics"})
        store.attr("set_default")(key, nb::dict());
    quor::pipelines::pipeline_base_init(self, steps, store, debias_pipeline, kwargs);
}

// The store's attribute, else `fallback()` when the store has none.
template <typename F>
nb::object own_or(nb::handle self, const char *name, F &&fallback) {
    // The result type is nb::object, so both attribute lookups happen inside the try. An attribute
    // that exists but holds None is returned as None, without the fallback.
    try {
        return self.attr("store").attr(name);
    } catch (nb::python_error &e) {
        // Only a missing attribute leads to the fallback; any other Python error goes on to the
        // caller unchanged. Catching the error has already cleared it from the interpreter, so the
        // fallback may run Python code here.
        if (!e.matches(PyExc_AttributeError)) throw;
        return fallback();
    }
}

nb::object dataset(nb::handle self) {
    return own_or(self, "dataset", [&] {
        // Needs at least one repaired dataset: with an empty list the index lookup raises
        // IndexError, which is not turned into another error. Later repaired datasets are not
        // considered.
        return nb::object(self.attr("debias_pipeline").attr("store").attr("repaired_datasets")[0]);
    });
}

nb::object bias_params(nb::handle self) {
    // The fallback goes to the baseline run's store, not to the debias pipeline's as for the
    // dataset.
    return own_or(self, "bias_params", [&] { return self.attr("data_pipeline").attr("store").attr("bias_params"); });
}

nb::object all_labels(nb::handle self) {
    // A missing entry keeps its type, AttributeError, and only the message changes. An entry that
    // is present but empty is returned as it is.
    try {
        return self.attr("store").attr("all_segment_labels");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        PyErr_SetString(PyExc_AttributeError, "there is no mask available for the segment");
        throw nb::python_error();
    }
}

nb::object segment_by_label(nb::handle self, nb::handle name) {
    nb::object labels = self.attr("store").attr("all_segment_labels");
    // Tested before any mask is read, so an unknown label gives ValueError and not a lookup error
    // from the masks. While the labels are still the empty default list, every name ends here. The
    // name goes through str, so a label that is not text, such as 3, can be shown too.
    if (!ql::contains(labels, name))
        throw nb::value_error((nb::cast<std::string>(nb::str(name)) + " not in the segments definedby the identify method").c_str());
    // The try covers the mask, the dataset fallback and all three picks. An AttributeError from
    // any of them, for instance a dataset without `protected_training`, is reported as a missing
    // mask; errors of other types pass through.
    try {
        nb::object mask = self.attr("store").attr("segment_masks")[name];
        nb::object ds = dataset(self);
        nb::object np = S.np.get();
        // The boolean type is essential: a mask of 1, 0, 1 kept as integers would select rows 1, 0
        // and 1, but as booleans it selects rows 0 and 2. The plain array also drops any pandas
        // index, which iloc would not accept in a boolean Series.
        nb::object m = np.attr("asarray")(mask, nb::arg("dtype") = "bool");
        auto pick = [&](const char *what) {
            nb::object v = ds.attr(what);
            // Pandas objects are indexed through iloc, so rows go by position whatever their index
            // labels; anything else, such as a numpy array, is indexed directly. The mask needs
            // one entry for each training row.
            return nb::object(nb::hasattr(v, "iloc") ? v.attr("iloc")[m] : v[m]);
        };
        return nb::make_tuple(pick("features_training"), pick("target_training"), pick("protected_training"));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        PyErr_SetString(PyExc_AttributeError, "There is no mask available for the segment");
        throw nb::python_error();
    }
}

}  // namespace

QL_MODULE("quor_lumbrel.core.pipelines.evaluate_debias_pipeline", m) {
    nb::object none = nb::none();
    ql::Class c("EvaluateDebiasPipeline", m);
    // Resolved here because a class needs its base when it is built, unlike the store and the
    // evaluation step, which wait for the first constructor call that needs them.
    c.base(S.Pipeline.get());
    c.attr("TYPE", nb::str("evaluate-debias"));
    c.doc("An evaluation of a debias run: its identification is run again on its first repaired dataset, so the "
          "bias sources found after the repair stand beside the ones found before.\n\n"
          "Parameters\n----------\n"
          "data_pipeline : DataPipeline, default None\n"
          "    the baseline run; None takes the debias pipeline's.\n"
          "debias_pipeline : DebiasPipeline\n"
          "    the run to evaluate; it must have made a repaired dataset.\n"
          "identify_pipeline : Pipeline, default None\n"
          "    the identification to run again; None takes the debias pipeline's.\n"
          "steps : list, default None\n"
          "    steps in place of the default `EvaluateSourcesBiasStep`.\n"
          "store : Store, default None\n"
          "    the store of the results; None makes a new one.\n"
          "random_seed : int, default 4\n"
          "    the seed of the random draws.\n"
          "**kwargs\n"
          "    passed on to `Pipeline`.\n\n"
          "Raises\n------\n"
          "ValueError\n    without a debias pipeline.");
    // `data_pipeline` is the first positional parameter, so a debias pipeline passed alone by
    // position lands there and the constructor raises ValueError; pass it by keyword. The None
    // default for `debias_pipeline` lets that check give the message when it is left out.
    c.method("__init__", &init, nb::arg("self"), nb::arg("data_pipeline") = none, nb::arg("debias_pipeline") = none,
             nb::arg("identify_pipeline") = none, nb::arg("steps") = none, nb::arg("store") = none,
             nb::arg("random_seed") = 4, nb::arg("kwargs"));
    namespace doc = quor::pipeline_docs;
    // Does nothing, since the constructor has already chosen the steps and passed them to the base
    // initialiser.
    c.method("init_steps", [](nb::handle) {}, nb::arg("self"), doc::steps_from_constructor);
    c.method("get_debias_params_all", &bias_params, nb::arg("self"),
             "The bias parameters of the store, else those of the data pipeline.");
    c.method("get_dataset", &dataset, nb::arg("self"),
             "The dataset of the store, else the debias pipeline's first repaired dataset.");
    c.method("auto_debias", [](nb::handle) {}, nb::arg("self"), doc::no_auto_debias);
    // each report getter: its store entry and what the entry holds
    struct Getter {
        // Both pointers refer to string literals, and `before` selects whose store is read.
        const char *name, *attr;
        bool before;
        const char *what;
    };
    // Getters come in pairs that read the same entry from two stores. The first element names its
    // type so that the compiler can deduce the list's element type; the others can then use bare
    // braces.
    for (Getter g : {Getter{"get_issues_list_after_repair", "issues_dataframe_final", false, "Every issue the identification found"},
                     {"get_issues_list_before_repair", "issues_dataframe_final", true, "Every issue the identification found"},
                     {"get_corr_summary_after_repair", "corr_dataframe_clean", false, "The correlation summary of the identification"},
                     {"get_corr_summary_before_repair", "corr_dataframe_clean", true, "The correlation summary of the identification"},
                     {"get_proxy_summary_after_repair", "proxy_dataframe_clean", false, "The proxy summary of the identification"},
                     {"get_proxy_summary_before_repair", "proxy_dataframe_clean", true, "The proxy summary of the identification"},
                     {"get_profiler_after_repair", "profiler_dataframe_clean", false, "The segment profile of the identification"},
                     {"get_profiler_before_repair", "profiler_dataframe_clean", true, "The segment profile of the identification"},
                     {"get_profiler_top5_after_repair", "profiler_dataframe_top5", false,
                      "The five features of each segment furthest from the overall statistic"},
                     {"get_profiler_top5_before_repair", "profiler_dataframe_top5", true,
                      "The five features of each segment furthest from the overall statistic"},
                     {"get_issues_summary_after_repair", "issues_summary", false, "The issue summary of the identification"},
                     {"get_issues_summary_before_repair", "issues_summary", true, "The issue summary of the identification"}}) {
        std::string attr = g.attr;
        bool before = g.before;
        // For get_proxy_summary_before_repair this gives "The proxy summary of the identification,
        // before the repair (`proxy_dataframe_clean` of the debias pipeline's store)."
        std::string text = std::string(g.what) +
                           (before ? ", before the repair (`" : ", after the repair (`") + g.attr +
                           (before ? "` of the debias pipeline's store)." : "` of this pipeline's store).");
        // The captures are copies because the getter is called long after the loop's variables are
        // gone. The store is read at each call, so results written later are seen, and a missing
        // entry raises AttributeError.
        c.method(g.name, [attr, before](nb::handle self) {
            nb::object owner = before ? nb::object(self.attr("debias_pipeline")) : nb::borrow(self);
            return nb::object(owner.attr("store").attr(attr.c_str()));
        }, nb::arg("self"), text.c_str());
    }
    c.method("get_identify_segment_labels", [](nb::handle self) { return self.attr("store").attr("segment_masks"); },
             nb::arg("self"), "The masks of the segments found after the repair, by label (`segment_masks` of the store).");
    c.method("get_identify_segment_all_labels", &all_labels, nb::arg("self"),
             doc::segment_labels_doc("found after the repair").c_str());
    c.method("get_identify_segment_by_label", &segment_by_label, nb::arg("self"), nb::arg("name"),
             doc::segment_by_label_doc("the repaired dataset in one segment found after the repair").c_str());
    // Built only after the loop and the last method calls, since everything added to `c` has to be
    // in place by then.
    m.attr("EvaluateDebiasPipeline") = c.build();
    quor::pipelines::fill_pipeline_hints(m);
}
