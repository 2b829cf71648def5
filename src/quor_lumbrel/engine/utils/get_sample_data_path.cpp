// quor_lumbrel.engine.utils.get_sample_data_path: the path of a package data
// folder in the installed package, found from the file location recorded for
// the package quor_lumbrel.engine.
//
// Every module of this package records the shared object as its file, and
// that file lies beside the package folder `quor_lumbrel/` that holds the
// data, so the data folder is <folder of that file>/quor_lumbrel/<name>. A
// location ending in ".py" (a package laid out as source files) keeps its
// data inside the engine package folder instead.
#include "ql/checked.h"
#include "ql/classes.h"
#include "ql/module.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use; a test replaces one by
// setting the module attribute of its name.
struct State {
    ql::Ref pathlib{"pathlib", "pathlib"};
    ql::Ref sys{"sys", "sys"};
};
ql::ModuleState<State> S("quor_lumbrel.engine.utils.get_sample_data_path");
}  // namespace


namespace {
namespace nb = nanobind;

nb::object recorded_file() {
    nb::object engine = ql::checked<nb::dict>(S.sys().attr("modules"), "modules")["quor_lumbrel.engine"];
    return nb::getattr(engine, "__file__", nb::none());
}

nb::object get_sample_data_path(nb::object folder_name) {
    if (recorded_file().is_none())
        throw nb::value_error("Unable to find source for module \"quor_lumbrel\".");
    nb::object location = S.pathlib().attr("Path")(recorded_file());
    nb::object folder = location.attr("parent");
    if (nb::cast<std::string>(location.attr("name")).ends_with(".py")) return folder / folder_name;
    return folder / nb::str("quor_lumbrel") / folder_name;
}

}  // namespace

QL_MODULE("quor_lumbrel.engine.utils.get_sample_data_path", m) {
    ql::def(m, "_get_sample_data_path", &get_sample_data_path, nb::arg("folder_name") = "sample_data");
}
