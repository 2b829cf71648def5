// quor_lumbrel.engine.anomaly_detection.data_firewall.data_guardian: guardians
// that enforce the data firewall's recommended bounds on a data frame.
//
// The bounds are read back out of the recommendation texts. The quoted name
// of the feature and any other text between single quotes are not read, so
// digits in a column name are not taken for bounds, and a number keeps its sign, exponent and thousands
// separators ("-5", "1e-05", "1,000" are one number each).
#include "ql/checked.h"
#include "ql/classes.h"
#include "quor_lumbrel/engine/typed_members.h"
#include "ql/convert.h"
#include "ql/module.h"
#include "ql/state.h"

namespace {
namespace nb = nanobind;


struct State {
    ql::Ref DataValidationError{"DataValidationError"};  // made by the module body
};
ql::ModuleState<State> S("quor_lumbrel.engine.anomaly_detection.data_firewall.data_guardian");

// The patterns that read bounds out of a recommendation, compiled once by the
// module body and kept for the process.
struct Patterns {
    nb::object quoted, number;
};
Patterns *R = nullptr;

nb::object parse_thresholds(nb::handle, nb::handle recommendation) {
    nb::object text = R->quoted.attr("sub")(" ", recommendation);
    nb::list numbers = ql::checked<nb::list>(R->number.attr("findall")(text), "findall()");
    nb::dict out;
    if (nb::len(numbers) == 0) return out;
    nb::object float_ = ql::builtin("float");
    auto num = [&](size_t i) { return float_(numbers[i].attr("replace")(",", "")); };
    nb::object lower = recommendation.attr("lower")();
    bool two = nb::len(numbers) >= 2;
    if (ql::truth(lower.attr("__contains__")("below"))) out["min"] = num(0);
    if (ql::truth(lower.attr("__contains__")("above"))) out["max"] = num(0);
    if (ql::truth(lower.attr("__contains__")("between")) && two) {
        out["min"] = num(0);
        out["max"] = num(1);
    }
    if (ql::truth(recommendation.attr("__contains__")("Minimum threshold")) &&
        ql::truth(recommendation.attr("__contains__")("Maximum threshold")) && two) {
        out["min"] = num(0);
        out["max"] = num(1);
    }
    return out;
}


void apply_recommendations(nb::handle self, nb::handle recommendations) {
    nb::object data = self.attr("data");
    nb::object columns = data.attr("columns");
    std::vector<std::string> violations;
    for (nb::handle item : recommendations.attr("items")()) {
        nb::object feature = item[0];
        if (!ql::truth(columns.attr("__contains__")(feature))) continue;
        // The text names the feature between single quotes; a name with an
        // apostrophe of its own ("men's 100m") would end the quote early and
        // leave its digits to be read as bounds, so exactly that name goes first.
        nb::object recommendation = item[1];
        if (PyUnicode_Check(recommendation.ptr())) {
            const std::string quoted = "'" + ql::text(feature) + "'";
            recommendation = recommendation.attr("replace")(nb::str(quoted.data(), quoted.size()), " ");
        }
        nb::object bounds = self.attr("_parse_thresholds")(recommendation);
        nb::object column = data[feature];
        if (ql::truth(bounds.attr("__contains__")("min"))) {
            nb::object lo = bounds["min"];
            if (ql::truth(column.attr("lt")(lo).attr("any")()))
                violations.push_back("Feature '" + ql::text(feature) + "' has values below the minimum threshold of " +
                                     ql::text(lo) + ".");
        }
        if (ql::truth(bounds.attr("__contains__")("max"))) {
            nb::object hi = bounds["max"];
            if (ql::truth(column.attr("gt")(hi).attr("any")()))
                violations.push_back("Feature '" + ql::text(feature) + "' has values above the maximum threshold of " +
                                     ql::text(hi) + ".");
        }
    }
    if (violations.empty()) return;
    std::string message = "Data validation failed:";
    for (auto &v : violations) message += "\n" + v;
    PyErr_SetObject(S.DataValidationError().ptr(), nb::str(message.c_str(), message.size()).ptr());
    throw nb::python_error();
}

}  // namespace

QL_MODULE("quor_lumbrel.engine.anomaly_detection.data_firewall.data_guardian", m) {
    nb::object re = ql::imp("re");
    R = new Patterns();
    R->quoted = re.attr("compile")("'[^']*'");
    R->number = re.attr("compile")(R"([-+]?(?:(?:\d{1,3}(?:,\d{3})+|\d+)(?:\.\d*)?|\.\d+)(?:[eE][-+]?\d+)?)");
    nb::object any = ql::imp("typing").attr("Any");
    nb::object dict_t = ql::builtin("dict"), str_t = ql::builtin("str"), float_t = ql::builtin("float");

    nb::object error = ql::Class("DataValidationError", m)
                           .bases({ql::builtin("Exception")})
                           .doc("Custom exception to be raised when data validation fails.")
                           .build();
    m.attr("DataValidationError") = error;

    nb::object base =
        ql::Class("BaseDataGuardian", m)
            .bases({ql::imp("abc").attr("ABC")})
            .doc("Abstract base class for Data Guardians.\n\n"
                 "Defines the interface for implementing data validation based on recommendations.")
            .method("__init__", [](nb::handle self, nb::handle data) { self.attr("data") = data; },
                    nb::arg("self"), nb::arg("data").none(), ql::hints({{"data", ql::imp("pandas").attr("DataFrame")}}))
            .attr("apply_recommendations", quor::typed::abstract_method(
                             "quor_lumbrel.engine.anomaly_detection.data_firewall.data_guardian", "BaseDataGuardian.apply_recommendations",
                             {{"self"}, {"recommendations", ql::Kind::PositionalOrKeyword, {}, ql::subscript(dict_t, nb::make_tuple(str_t, any))}},
                             nb::none(), "Checks the data against the recommendations, a text per feature."))
            .build();
    m.attr("BaseDataGuardian") = base;
    m.attr("ThresholdGuardian") =
        ql::Class("ThresholdGuardian", m)
            .bases({base})
            .doc("A guardian that enforces the minimum and maximum thresholds the recommendations state.")
            .method("apply_recommendations", &apply_recommendations, nb::arg("self"), nb::arg("recommendations").none(),
                    ql::hints({{"recommendations", ql::subscript(dict_t, nb::make_tuple(str_t, any))},
                               {"return", nb::none()}}),
                    "Reads the bounds out of each feature's recommendation and raises `DataValidationError`, "
                    "listing every feature with values below its minimum or above its maximum.")
            .method("_parse_thresholds", &parse_thresholds, nb::arg("self"), nb::arg("recommendation").none(),
                    ql::hints({{"recommendation", str_t},
                               {"return", ql::subscript(dict_t, nb::make_tuple(str_t, float_t))}}))
            .build();
}
