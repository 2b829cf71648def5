// quor_lumbrel.core.datasets.dataprofile: the records in which a dataset
// describes its columns. A feature profile is keyed by (feature, condition):
// equality and hash read the key alone, and a dataset profile keeps at most
// one profile per key.
#include "ql/checked.h"
#include "ql/classes.h"
#include "ql/convert.h"
#include "ql/module.h"
#include "ql/state.h"
#include <cmath>

namespace {
namespace nb = nanobind;

// Builds two enums and two dataclasses at import time and supplies their behaviour as native
// functions. Creating a feature profile runs post_init, which rejects blank names. Adding one to a
// dataset profile goes through add_feature_profile, which scans the list with the same key
// comparison that equality uses. Definition order matters: enum members serve as field defaults,
// and the dataset class refers to the finished feature class in its list type.
constexpr const char *kMod = "quor_lumbrel.core.datasets.dataprofile";

// Equality needs the Python class, yet its function is created before that class exists, so the
// class is reached through this reference when a comparison runs.
struct State {
    ql::Ref FeatureDataProfile{"FeatureDataProfile"};  // made and published by this module
};
ql::ModuleState<State> S(kMod);

// Uses Python equality on both parts, so two None conditions match: ("age", None) equals ("age",
// None) but not ("age", "x > 1").
bool same_key(nb::handle a, nb::handle b) {
    return a.attr("feature").equal(b.attr("feature")) && a.attr("condition").equal(b.attr("condition"));
}

// A name of three spaces strips to nothing and raises ValueError. The stripped text is only
// tested, not stored, so " age" keeps its space and is a different key from "age".
void post_init(nb::handle self) {
    nb::object feature = self.attr("feature");
    if (!ql::truth(feature.attr("strip")()))
        throw nb::value_error("The feature data profile must have a non-empty feature name");
}

// For a foreign type, NotImplemented lets Python try the other operand's comparison and then fall
// back to identity, rather than raising.
nb::object profile_eq(nb::handle self, nb::handle other) {
    if (!nb::isinstance(other, S.FeatureDataProfile())) return nb::borrow(Py_NotImplemented);
    return nb::bool_(same_key(self, other));
}

// Must cover the same two attributes as same_key, or equal profiles could land in different set or
// dict slots.
nb::object profile_hash(nb::handle self) {
    return nb::int_(nb::hash(nb::make_tuple(self.attr("feature"), self.attr("condition"))));
}

// A linear scan that raises before anything is appended, so a rejected profile leaves the list as
// it was. Type and statistics play no part: a Categorical "age" clashes with a Continuous "age"
// under the same condition.
void add_feature_profile(nb::handle self, nb::handle profile) {
    nb::list profiles = ql::checked<nb::list>(self.attr("feature_profiles"), "feature_profiles");
    for (nb::handle existing : profiles)
        if (existing.is(profile) || same_key(existing, profile))
            throw nb::value_error(("A profile for \"" + nb::cast<std::string>(ql::to_str(profile.attr("feature"))) +
                                   "\" already exists.")
                                      .c_str());
    // Nothing is written back to self, so the append has to reach the very list the attribute
    // holds.
    profiles.append(profile);
}

}  // namespace

QL_MODULE("quor_lumbrel.core.datasets.dataprofile", m) {
    nb::object dataclasses = ql::imp("dataclasses");
    nb::object typing = ql::imp("typing");
    nb::object FeatureType = ql::make_enum(
        "FeatureType", m, {{"Categorical", nb::int_(1)}, {"Continuous", nb::int_(2)}, {"ID", nb::int_(3)}, {"Date", nb::int_(4)}});
    nb::object DatasetType = ql::make_enum("DatasetType", m, {{"Base", nb::int_(1)}, {"Comparison", nb::int_(2)}});
    FeatureType.attr("__doc__") = "The kind of a feature a profile describes: categorical, continuous, id or date.";
    DatasetType.attr("__doc__") = "The role of a profiled dataset: the base of a comparison, or the one compared with it.";
    m.attr("FeatureType") = FeatureType;
    m.attr("DatasetType") = DatasetType;

    nb::object str_t = ql::builtin("str"), int_t = ql::builtin("int"), float_t = ql::builtin("float");
    nb::object nan = nb::float_(std::nan(""));
    nb::list fields;
    // Has no default, so it must precede the fields that do; dataclasses refuses the reverse
    // order.
    fields.append(nb::make_tuple("feature", str_t));
    fields.append(nb::make_tuple("type", FeatureType, FeatureType.attr("Continuous")));
    fields.append(nb::make_tuple("distinct_values", int_t, 0));
    fields.append(nb::make_tuple("minimum", float_t, nan));
    fields.append(nb::make_tuple("maximum", float_t, nan));
    fields.append(nb::make_tuple("missing_values", int_t, 0));
    fields.append(nb::make_tuple("missing_values_percentage", float_t, 0.0));
    fields.append(nb::make_tuple("condition", ql::optional(str_t), nb::none()));
    nb::dict ns;
    const std::string fq = "FeatureDataProfile.";
    ns["__post_init__"] = ql::function("__post_init__", fq + "__post_init__", kMod, &post_init, nb::arg("self"));
    ns["__eq__"] = ql::function("__eq__", fq + "__eq__", kMod, &profile_eq, nb::arg("self"), nb::arg("other"));
    ns["__hash__"] = ql::function("__hash__", fq + "__hash__", kMod, &profile_hash, nb::arg("self"));
    nb::dict frozen;
    // Freezing keeps the key from being reassigned, so a profile's hash stays stable while it sits
    // in a set or dict.
    frozen["frozen"] = true;
    // Stops dataclasses from generating a field-by-field comparison, leaving the key-only pair in
    // ns to define equality.
    frozen["eq"] = false;
    nb::object FeatureDataProfile = ql::make_dataclass("FeatureDataProfile", m, fields, frozen, ns);
    FeatureDataProfile.attr("__doc__") = "A simple data class to represent a data profile for a feature";
    m.attr("FeatureDataProfile") = FeatureDataProfile;

    nb::list dp_fields;
    dp_fields.append(nb::make_tuple("name", str_t));
    dp_fields.append(nb::make_tuple("type", DatasetType, DatasetType.attr("Base")));
    dp_fields.append(nb::make_tuple("hash", str_t, ""));
    // The factory gives each dataset profile its own new list; dataclasses rejects a plain list as
    // a default because instances would share it.
    dp_fields.append(nb::make_tuple("feature_profiles", typing.attr("List")[FeatureDataProfile],
                                    dataclasses.attr("field")(nb::arg("default_factory") = ql::builtin("list"))));
    nb::dict dp_ns;
    dp_ns["add_feature_profile"] =
        ql::function("add_feature_profile", "DataProfile.add_feature_profile", kMod, &add_feature_profile,
                     nb::arg("self"), nb::arg("afeature_profile"),
                     ql::hints({{"afeature_profile", nb::str("FeatureDataProfile")}, {"return", nb::none()}}),
                     "Add the feature profile `afeature_profile` to the profile.\n\n"
                     "Raises\n------\nValueError\n    When the profile already holds one for the same feature and "
                     "condition.");
    nb::object DataProfile = ql::make_dataclass("DataProfile", m, dp_fields, nb::dict(), dp_ns);
    DataProfile.attr("__doc__") = "A simple data class to represent a data profile";
    m.attr("DataProfile") = DataProfile;
}
