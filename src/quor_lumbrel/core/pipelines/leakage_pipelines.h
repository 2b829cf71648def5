// What the leakage pipelines share: the store set-up around the base
// constructor, the getters, the parent-model hand-over and the saved segments.
#pragma once
#include "quor_lumbrel/core/pipelines/identify_common.h"
#include "ql/state.h"

namespace quor {
// What the code of this header calls outside itself, resolved once on first
// use. The package owns it: a test replaces one by setting the attribute of
// the same name on quor_lumbrel.core.pipelines.
struct LeakagePipelinesState {
    // The first string is the name a test overrides on the package. With only a module after it
    // the reference is to the whole module, while the two below also name an attribute inside
    // theirs.
    ql::Ref np{"np", "numpy"};
    ql::Ref SegmentBuilder{"SegmentBuilder", "quor_lumbrel.core.issues", "SegmentBuilder"};
    ql::Ref Store{"Store", "quor_lumbrel.core.store", "Store"};
};
inline ql::ModuleState<LeakagePipelinesState> leakage_pipelines_state("quor_lumbrel.core.pipelines");
}  // namespace quor

namespace quor::leakage_pipelines {
namespace nb = nanobind;
using quor::identify::pipeline_class;
using quor::identify::steps_module;

inline void finish(nb::handle self, nb::object pipeline, nb::object steps, nb::object store, nb::kwargs kwargs,
                   const char *tag) {
    nb::object store_cls = quor::leakage_pipelines_state.Store.get();
    // Truthiness decides here, not a None check, so a store that tests false is replaced as well.
    // With no store but a pipeline given, the new store gets that pipeline's store as
    // parent_store; with neither, it is a bare Store().
    if (!ql::truth(store))
        store = ql::truth(pipeline) ? store_cls(nb::arg("parent_store") = pipeline.attr("store")) : store_cls();
    quor::identify::base_init(self, pipeline, steps, store, kwargs);
    self.attr("add_tag")(tag);
}

inline nb::object group_step(nb::object group_def, nb::object nr_groups, nb::object cluster_labels) {
    return steps_module().attr("GetGroupLabelStep")(nb::arg("group_def") = group_def, nb::arg("nr_groups") = nr_groups,
                                                    nb::arg("cluster_labels") = cluster_labels);
}

// `tags(self)` gives the tag set of every saved segment.
template <typename Tags>
void save_segments(nb::handle self, Tags &&tags) {
    nb::object store = self.attr("store");
    nb::object masks = store.attr("segment_masks");
    nb::object rules = store.attr("segment_business_rules");
    // One builder serves the whole loop, so each pass starts with reset to keep a segment from
    // inheriting the tags, rule or mask of the one before.
    nb::object sb = quor::leakage_pipelines_state.SegmentBuilder()();
    for (nb::handle label : masks) {
        // The chain needs every builder call to return an object that takes the next one. Each
        // label of the masks also needs an entry in the rules: a failed lookup stops the loop with
        // the earlier segments already added.
        nb::object seg = sb.attr("reset")().attr("add_name")(label).attr("add_tag")(tags(self)).attr("add_business_rule")(
            rules[label]).attr("add_mask")(masks[label]).attr("build")();
        self.attr("add_segment")(seg);
    }
}

template <typename Tags>
void run_and_save(nb::handle self, Tags &&tags) {
    nb::object parent = self.attr("parent");
    // The truth test comes first so that a parent of None skips the hand-over.
    if (ql::truth(parent) && nb::hasattr(parent, "model")) {
        self.attr("log").attr("info")("Using parent model");
        self.attr("model") = parent.attr("model");
        // Only steps that already have a model attribute get the parent's, and whatever they held
        // is overwritten. This has to precede the run for the steps to use it.
        for (nb::handle step : self.attr("steps"))
            if (nb::hasattr(step, "model")) step.attr("model") = self.attr("model");
    }
    // Run is taken from the class and given self, which bypasses a subclass override. Calling it
    // through self would recurse if that override is what called this function.
    pipeline_class().attr("run")(self);
    // The masks and rules are read from the store only now, so those written during the run are
    // included.
    save_segments(self, tags);
}

// The getters; `issues_all` reads the pipeline's row lists, `all_doc` says which.
template <typename All>
void add_getters(ql::Class &c, All &&issues_all, const char *all_doc) {
    namespace doc = quor::pipeline_docs;
    // An unknown key gives None instead of an AttributeError, and so does any key while
    // bias_params is None.
    c.method("get_debias_params_by_key", [](nb::handle self, nb::str key) {
        return nb::getattr(self.attr("store").attr("bias_params"), key, nb::none());
    }, nb::arg("self"), nb::arg("key"), doc::get_debias_params_by_key);
    c.method("get_debias_params_all", [](nb::handle self) { return self.attr("store").attr("bias_params"); }, nb::arg("self"),
             doc::get_debias_params_all);
    c.method("get_profile", [](nb::handle self) { return self.attr("store").attr("profiler_dataframe_top5"); },
             nb::arg("self"), doc::get_profile);
    c.method("get_dataset", [](nb::handle self) { return self.attr("store").attr("dataset"); }, nb::arg("self"),
             doc::get_dataset);
    c.method("get_issues_all", std::forward<All>(issues_all), nb::arg("self"), all_doc);
    c.method("get_issues", [](nb::handle self) { return self.attr("store").attr("issues_summary"); }, nb::arg("self"),
             doc::get_issues_summary);
}

inline constexpr const char *both_row_lists_doc =
    "The leakage rows the run recorded per segment and feature.\n\n"
    "Returns\n-------\n"
    "tuple\n    the target leakage rows and the demographic leakage rows (`target_leakage_data` and "
    "`demographic_leakage_data` of the store).";

// The order is fixed, target rows first and demographic rows second, as the docstring above
// promises to callers who unpack the tuple.
inline nb::object both_row_lists(nb::handle self) {
    nb::object st = self.attr("store");
    return nb::make_tuple(st.attr("target_leakage_data"), st.attr("demographic_leakage_data"));
}

inline nb::object corrcoef() { return quor::leakage_pipelines_state.np().attr("corrcoef"); }

// The class is looked up by name on the steps module, so a misspelt cls fails only when this is
// called.
inline nb::object fixed_leakage_step(const char *cls, nb::handle metric, nb::handle threshold, nb::handle group) {
    return steps_module().attr(cls)(nb::arg("issue_metric") = metric, nb::arg("issue_threshold") = threshold,
                                    nb::arg("group_threshold") = group);
}

}  // namespace quor::leakage_pipelines
