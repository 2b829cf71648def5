// quor_lumbrel.core.charting: the data profile and the chart summary of a
// dataset, stored once per dataset content (keyed by its overall checksum).
//
// `hash` is unique in neither table (earlier versions may have stored a
// summary twice), so the lookup takes the oldest row rather than demanding
// one. A new profile or summary is made without holding any lock or
// transaction, then stored under the creation lock of its hash after a second
// lookup: of two writers racing on new content, the second keeps what the
// first stored. Within a snapshot's creation the storing waits for the
// creation's one transaction (quor::store::Unit).
#include "ql/classes.h"
#include "ql/convert.h"
#include "ql/module.h"
#include "ql/state.h"
#include "quor_lumbrel/db_store.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref events{"events", "quor_lumbrel.core.db.events"};
    ql::Ref logging{"logging", "logging"};
    ql::Ref models{"models", "quor_lumbrel.core.db.models"};
    ql::Ref session{"session", "quor_lumbrel.core.db.models.session"};
    ql::Ref utils{"utils", "quor_lumbrel.core.datasets.utils"};
    ql::Ref log{"log"};
};
ql::ModuleState<State> S("quor_lumbrel.core.charting");
}  // namespace

namespace {
namespace nb = nanobind;

constexpr const char *kMod = "quor_lumbrel.core.charting";


nb::object session() { return S.session().attr("get_session")(); }
// Raised once the record is committed: within a unit (a snapshot's creation), when the unit commits.
void raise_event(const char *name, nb::handle record) {
    nb::object held = nb::borrow(record);
    quor::store::after_commit([name, held] {
        nb::object events = S.events.get();
        events.attr("handle_event")(events.attr("Events").attr(name), held);
    });
}

nb::list create_data_profile_records(nb::handle adata_profile) {
    nb::object Profile = S.models().attr("DataFeatureProfile");
    nb::object hash = adata_profile.attr("hash");
    nb::list records;
    for (nb::handle fp : adata_profile.attr("feature_profiles")) {
        nb::kwargs kw;
        kw["hash"] = hash;
        kw["feature"] = fp.attr("feature");
        kw["type"] = fp.attr("type").attr("value");
        kw["distinct_values"] = fp.attr("distinct_values");
        kw["maximum_value"] = fp.attr("maximum");
        kw["minimum_value"] = fp.attr("minimum");
        kw["num_missing_values"] = fp.attr("missing_values");
        kw["percentage_missing_values"] = fp.attr("missing_values_percentage");
        records.append(Profile(**kw));
    }
    return records;
}

nb::dict hash_key(nb::handle key) {
    nb::dict columns;
    columns["hash"] = key;
    return columns;
}

// Whether a profile of `columns` (its hash) is stored. Outside a creation the
// lookup ends the transaction it began: the profile is made without one left
// open.
bool profile_stored(nb::handle s, nb::handle Profile, nb::handle columns) {
    return ql::truth(quor::store::read_ending(
        s, [&] { return nb::object(nb::bool_(!quor::store::first_row(s, Profile, columns).is_none())); }));
}

void generate_data_profile(nb::handle dataset, nb::handle group_by) {
    nb::object key = dataset.attr("overall_checksum");
    nb::object s = session();
    nb::object Profile = S.models().attr("DataFeatureProfile");
    nb::dict columns = hash_key(key);
    if (profile_stored(s, Profile, columns)) {
        S.log().attr("info")("Data Profile already created for dataset");
        return;
    }
    quor::store::release_for_computing();
    nb::object profile = dataset.attr("generate_data_profile")(nb::arg("group_by") = group_by);
    S.log().attr("info")(nb::str("Generated data profile for dataset with hash ") + nb::str(key));
    nb::list records = create_data_profile_records(profile);
    // Looked up again under the lock: of two writers of new content, the
    // second keeps what the first stored. Within a snapshot's creation this
    // runs when its unit writes its rows.
    auto kept_other = std::make_shared<bool>(false);
    quor::store::commit_creating_later(
        s, {quor::store::row_key(Profile, columns)},
        [s, Profile, columns, records, kept_other] {
            *kept_other = profile_stored(s, Profile, columns);
            if (!*kept_other) s.attr("add_all")(records);
        },
        [records, kept_other] {
            if (*kept_other) {
                S.log().attr("info")("Data Profile already created for dataset");
                return;
            }
            for (nb::handle r : records) raise_event("DATA_PROFILE_CREATED", r);
        });
}

bool listed(nb::handle names, nb::handle name) {
    int r = PySequence_Contains(names.ptr(), name.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// The stored summary row of a content, and its summary, read together: the
// summary is read before the lookup ends its transaction (ending it expires
// the row).
struct StoredSummary {
    nb::object found = nb::none(), summary = nb::none();
    void look_up(nb::handle s, nb::handle Chart, nb::handle columns) {
        quor::store::read_ending(s, [&] {
            found = quor::store::first_row(s, Chart, columns);
            summary = found.is_none() ? nb::none() : nb::object(found.attr("summary"));
            return found;
        });
    }
    // The stored one is kept: announced as if made.
    nb::object kept() const {
        S.log().attr("info")("Histogram summary already created for this data.");
        raise_event("SUMMARY_CREATED", found);
        return summary;
    }
};

nb::object generate_summary_histograms(nb::handle dataset, nb::handle bins) {
    nb::object key = dataset.attr("overall_checksum");
    nb::object s = session();
    nb::object Chart = S.models().attr("ChartSubmission");
    nb::dict columns = hash_key(key);
    auto stored = std::make_shared<StoredSummary>();
    stored->look_up(s, Chart, columns);
    if (!stored->found.is_none()) return stored->kept();
    quor::store::release_for_computing();
    nb::list names;
    for (nb::handle n : dataset.attr("all_feature_names")) names.append(n);
    names.append(dataset.attr("target_name"));
    if (ql::truth(dataset.attr("has_predictions"))) names.append(dataset.attr("prediction_name"));
    nb::object dates = dataset.attr("date_feature_names"), ids = dataset.attr("id_feature_names");
    nb::dict summary;
    for (nb::handle name : names) {
        if (listed(dates, name) || listed(ids, name) || summary.contains(name)) continue;
        summary[name] = dataset.attr("histogram")(name, bins);
    }
    nb::object record = Chart(nb::arg("hash") = key, nb::arg("summary") = summary);
    // Looked up again under the lock, as the profile is. Within a snapshot's
    // creation this runs when its unit writes its rows, and the summary made
    // here is returned.
    auto result = std::make_shared<nb::object>(summary);
    quor::store::commit_creating_later(
        s, {quor::store::row_key(Chart, columns)},
        [s, Chart, columns, record, stored] {
            stored->look_up(s, Chart, columns);
            if (stored->found.is_none()) s.attr("add")(record);
        },
        [record, summary, stored, result] {
            if (!stored->found.is_none()) {
                *result = stored->kept();
                return;
            }
            S.log().attr("info")(nb::str("Created histogram summary of data ({} fields)").format(nb::len(summary)));
            raise_event("SUMMARY_CREATED", record);
        });
    return *result;
}

}  // namespace

QL_MODULE("quor_lumbrel.core.charting", m) {
    m.attr("log") = S.logging().attr("getLogger")(kMod);
    const nb::object dataset_t = nb::str("quor_lumbrel.core.datasets.abstract_dataset.AbstractDataset[Any, Any]");
    ql::def(m, "create_data_profile_records", &create_data_profile_records, nb::arg("adata_profile"),
            ql::hints({{"adata_profile", nb::str("quor_lumbrel.core.datasets.dataprofile.DataProfile")},
                       {"return", nb::str("list[quor_lumbrel.core.db.models.charting.DataFeatureProfile]")}}),
            "The stored records (`DataFeatureProfile`) of a data profile: one per feature profile, under the "
            "profile's hash.");
    ql::def(m, "generate_data_profile", &generate_data_profile, nb::arg("dataset"), nb::arg("group_by") = nb::none(),
            ql::hints({{"dataset", dataset_t}, {"group_by", nb::str("str | None")}}),
            "Makes and stores the data profile of `dataset` (grouped by `group_by`) unless one is stored for its "
            "content, and raises DATA_PROFILE_CREATED for each record it stores.");
    // The stored summary: each column's histogram, by name.
    ql::def(m, "generate_summary_histograms", &generate_summary_histograms, nb::arg("dataset"), nb::arg("bins") = 15,
            ql::hints({{"dataset", dataset_t}, {"bins", ql::builtin("int")}, {"return", nb::str("dict[str, Any]")}}),
            "The histogram of every feature, the target and the predictions of `dataset` (dates and ids left out), "
            "with `bins` bins, stored once per dataset content.\n\n"
            "A summary stored for the same content is returned instead of a new one; either way SUMMARY_CREATED "
            "is raised.");
    // the same bin labels as the pandas histogram of the dataset model
    nb::object str_index = S.utils().attr("str_index");
    m.attr("str_index") = ql::make_function(str_index, "str_index",
                                            "str_index", kMod, {ql::Param{"index"}, ql::Param{"use_int_bins"}});
    m.attr("str_index").attr("__doc__") = str_index.attr("__doc__");
    m.attr("str_index").attr("__signature__") = ql::imp("inspect").attr("signature")(str_index);
}
