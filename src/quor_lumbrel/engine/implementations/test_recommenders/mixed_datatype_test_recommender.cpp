// quor_lumbrel.engine.implementations.test_recommenders.mixed_datatype_test_recommender:
// looks at a sample of at most 1000 rows of a data state and recommends the
// format tests whose property the sampled columns show: dates, UUIDs, numbers
// held as text, distinct values, consistent capitalisation, separators,
// encodings and e-mail addresses.
#include "ql/checked.h"
#include "ql/module.h"
#include "ql/context.h"
#include "recommender_support.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use; a test replaces one by
// setting the module attribute of its name.
struct State {
    ql::Ref pd{"pd", "pandas"};
    ql::Ref random{"random", "numpy.random"};
    ql::Ref uuid{"uuid", "uuid"};
    ql::Ref warnings{"warnings", "warnings"};
};
ql::ModuleState<State> S("quor_lumbrel.engine.implementations.test_recommenders.mixed_datatype_test_recommender");
}  // namespace


namespace {
namespace nb = nanobind;

// Any character that splits the parts of a value: punctuation used as a
// delimiter, a backslash, or white space.
constexpr const char *kSeparators = "[-_.:|/\\\\;,\\s]";
constexpr const char *kEmail = "^[a-zA-Z0-9_.+-]+@[a-zA-Z0-9-]+\\.[a-zA-Z0-9-.]+$";

nb::object pandas() { return S.pd.get(); }

bool is_text_column(nb::handle column) { return column.attr("dtype").equal(nb::str("object")); }

// Calls fn(label, column) for each column of the sample, by position so that
// repeated labels cannot turn a column into a frame. pandas now gives text
// columns a string dtype of their own by default; those are looked at as the
// object columns they stand for, so that missing values are skipped by the
// string rules as they are in object columns.
template <typename F>
void for_each_column(nb::handle sample, F &&fn) {
    nb::object string_dtype = pandas().attr("StringDtype");
    nb::object object_type = ql::builtin("object");
    nb::object columns = sample.attr("columns");
    nb::object iloc = sample.attr("iloc");
    size_t n = nb::len(columns);
    nb::object all = ql::builtin("slice")(nb::none());
    for (size_t i = 0; i < n; ++i) {
        nb::object column = iloc[nb::make_tuple(all, nb::int_(i))];
        if (quor::recommenders::is_instance(column.attr("dtype"), string_dtype)) column = column.attr("astype")(object_type);
        fn(columns[nb::int_(i)], column);
    }
}

bool matches_attribute_error(const nb::python_error &e) { return e.matches(PyExc_AttributeError); }

nb::object entity(nb::handle tmpl, nb::handle state, nb::handle features) {
    // Each configuration gets its own list of columns.
    return tmpl.attr("create_entity")(state, quor::recommenders::to_list(features));
}

bool holds_metric(nb::handle tmpl, const char *metric) {
    // Every template of the category names its metrics; one without is an error.
    return quor::recommenders::contains(tmpl.attr("parameters")["metric_filter"], metric);
}

nb::list first_matching(nb::handle self, nb::handle state, nb::handle features, const char *metric) {
    nb::list out;
    for (nb::handle tmpl : quor::recommenders::templates(self, "MIXED_DATATYPES")) {
        if (holds_metric(tmpl, metric)) {
            out.append(entity(tmpl, state, features));
            break;
        }
    }
    return out;
}

nb::list every_matching(nb::handle self, nb::handle state, nb::handle features, const char *metric) {
    nb::list out;
    for (nb::handle tmpl : quor::recommenders::templates(self, "MIXED_DATATYPES"))
        if (holds_metric(tmpl, metric)) out.append(entity(tmpl, state, features));
    return out;
}

nb::object get_sample(nb::handle self, nb::handle state, nb::handle seed) {
    nb::object frame = state.attr("dataframe");
    nb::object size = self.attr("input_state_sample_size");
    if (nb::len(frame) < ql::as_integer<size_t>(size)) return frame;
    nb::object rng = S.random().attr("default_rng")(nb::arg("seed") = seed);
    return frame.attr("sample")(size, nb::arg("random_state") = rng);
}

nb::list date_format_tests(nb::handle self, nb::handle state, nb::handle features) {
    nb::object datetime = quor::recommenders::test_config().attr("FeatureType").attr("DATETIME");
    nb::list out;
    for (nb::handle tmpl : quor::recommenders::templates(self, "MIXED_DATATYPES"))
        if (quor::recommenders::contains(tmpl.attr("feature_type"), datetime)) out.append(entity(tmpl, state, features));
    return out;
}

nb::list datetime_tests(nb::handle self, nb::handle state, nb::handle sample) {
    nb::object warnings = S.warnings.get();
    nb::object to_datetime = pandas().attr("to_datetime");
    nb::list found;
    // Reading text as dates warns about inferred formats; those warnings are
    // noise here and are silenced for this loop only.
    ql::with(warnings.attr("catch_warnings")(), [&] {
        warnings.attr("simplefilter")(nb::arg("action") = "ignore",
                                      nb::arg("category") = ql::builtin("UserWarning"));
        for_each_column(sample, [&](nb::handle label, nb::handle column) {
            if (!is_text_column(column)) return;
            nb::object converted = to_datetime(column, nb::arg("errors") = "coerce");
            if (!ql::truth(converted.attr("isnull")().attr("all")())) found.append(label);
        });
    });
    if (nb::len(found) == 0) return nb::list();
    return quor::recommenders::to_list(self.attr("_get_date_format_tests")(state, nb::arg("features") = found));
}

bool is_valid_uuid(nb::handle uuid_cls, nb::handle value) {
    try {
        uuid_cls(quor::recommenders::to_str(value));
        return true;
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError)) return false;
        throw;
    }
}

nb::list uuid_test(nb::handle self, nb::handle state, nb::handle sample) {
    nb::object uuid_cls = S.uuid().attr("UUID");
    nb::list found;
    for_each_column(sample, [&](nb::handle label, nb::handle column) {
        if (!is_text_column(column)) return;
        for (nb::handle value : column)
            if (!is_valid_uuid(uuid_cls, value)) return;
        found.append(label);
    });
    if (nb::len(found) == 0) return nb::list();
    return first_matching(self, state, found, "check_valid_uuid");
}

nb::list numerics_tests(nb::handle self, nb::handle state, nb::handle sample) {
    nb::object to_numeric = pandas().attr("to_numeric");
    nb::list mixed_num, unique;
    for_each_column(sample, [&](nb::handle label, nb::handle column) {
        if (is_text_column(column)) {
            nb::object converted = to_numeric(column, nb::arg("errors") = "coerce");
            if (!ql::truth(converted.attr("isna")().attr("any")())) mixed_num.append(label);
        }
        try {
            if (ql::truth(column.attr("is_unique"))) unique.append(label);
        } catch (nb::python_error &e) {
            // Unhashable values (lists, dictionaries) cannot be told apart here.
            if (!e.matches(PyExc_TypeError)) throw;
        }
    });
    nb::list out;
    if (nb::len(mixed_num))
        for (nb::handle t : every_matching(self, state, mixed_num, "check_mixed_numbers_characters")) out.append(t);
    if (nb::len(unique))
        for (nb::handle t : every_matching(self, state, unique, "check_unique_integers")) out.append(t);
    return out;
}

// Text columns whose string accessor answers `rule`; a column the accessor
// refuses is skipped.
template <typename Rule>
nb::list text_columns_where(nb::handle sample, Rule &&rule) {
    nb::list found;
    for_each_column(sample, [&](nb::handle label, nb::handle column) {
        try {
            if (!is_text_column(column)) return;
            if (rule(column.attr("str"))) found.append(label);
        } catch (nb::python_error &e) {
            if (!matches_attribute_error(e)) throw;
        }
    });
    return found;
}

nb::list capitalisation_test(nb::handle self, nb::handle state, nb::handle sample) {
    nb::list found = text_columns_where(sample, [](nb::handle s) {
        return ql::truth(s.attr("isupper")().attr("all")()) || ql::truth(s.attr("islower")().attr("all")());
    });
    if (nb::len(found) == 0) return nb::list();
    return first_matching(self, state, found, "check_mixed_capitalisation");
}

nb::list separators_test(nb::handle self, nb::handle state, nb::handle sample) {
    nb::list found = text_columns_where(
        sample, [](nb::handle s) { return ql::truth(s.attr("contains")(kSeparators).attr("all")()); });
    if (nb::len(found) == 0) return nb::list();
    return first_matching(self, state, found, "different_separators_count");
}

nb::list encodings_tests(nb::handle self, nb::handle state, nb::handle sample) {
    nb::list found;
    for_each_column(sample, [&](nb::handle label, nb::handle column) {
        if (is_text_column(column)) found.append(label);
    });
    if (nb::len(found) == 0) return nb::list();
    return first_matching(self, state, found, "check_utf_8_encoding");
}

nb::list emails_tests(nb::handle self, nb::handle state, nb::handle sample) {
    nb::list found = text_columns_where(sample, [](nb::handle s) {
        return ql::truth(s.attr("match")(kEmail, nb::arg("na") = false).attr("all")());
    });
    if (nb::len(found) == 0) return nb::list();
    return first_matching(self, state, found, "check_unique_emails");
}

nb::list recommend(nb::handle self, nb::handle state, nb::handle /*target_state*/) {
    nb::list result;
    nb::object sample = self.attr("_get_sample")(state);
    static const char *const detectors[] = {
        "_recommend_datetime_tests",           "_recommend_uuid_test",       "_recommend_tests_for_numerics",
        "_recommend_mixed_capitalisation_test", "_recommend_separators_test", "_recommend_encodings_tests",
        "_recommend_emails_tests",
    };
    for (const char *name : detectors)
        for (nb::handle t : self.attr(name)(state, sample)) result.append(t);
    return result;
}

}  // namespace

QL_MODULE("quor_lumbrel.engine.implementations.test_recommenders.mixed_datatype_test_recommender", m) {
    nb::object Base = ql::imp("quor_lumbrel.engine.interfaces.test_recommenders").attr("BaseTestRecommender");
    auto detector = [](ql::Class &c, const char *name, nb::list (*fn)(nb::handle, nb::handle, nb::handle)) {
        c.method(name, fn, nb::arg("self"), nb::arg("state").none(), nb::arg("sample").none());
    };
    ql::Class c("MixedDatatypesTestRecommender", m);
    c.bases({Base})
        .doc("Recommends format tests from a sample of at most `input_state_sample_size` rows of a data state: "
             "dates, UUIDs, numbers held as text, distinct values, consistent capitalisation, separators, encodings "
             "and e-mail addresses, each where the sampled columns show it.")
        .attr("input_state_type", quor::recommenders::entities_scanner().attr("AbstractDataState"))
        .attr("input_state_sample_size", nb::int_(1000))
        .method("recommend", &recommend, nb::arg("self"), nb::arg("state").none(), nb::arg("target_state").none() = nb::none(), quor::recommenders::recommend_hints())
        .method("_get_sample", &get_sample, nb::arg("self"), nb::arg("state").none(), nb::arg("seed") = 42);
    detector(c, "_recommend_datetime_tests", &datetime_tests);
    detector(c, "_recommend_tests_for_numerics", &numerics_tests);
    detector(c, "_recommend_uuid_test", &uuid_test);
    detector(c, "_recommend_mixed_capitalisation_test", &capitalisation_test);
    detector(c, "_recommend_separators_test", &separators_test);
    detector(c, "_recommend_encodings_tests", &encodings_tests);
    detector(c, "_recommend_emails_tests", &emails_tests);
    c.method("_get_date_format_tests", &date_format_tests, nb::arg("self"), nb::arg("state").none(), nb::arg("features").none());
    m.attr("MixedDatatypesTestRecommender") = c.build();
}
