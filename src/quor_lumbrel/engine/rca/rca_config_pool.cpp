// quor_lumbrel.engine.rca.rca_config_pool: the RCA plans by test name, read
// from the JSON files of the package data folder "config", another folder, or
// a JSON text.
#include "ql/classes.h"
#include "ql/module.h"
#include "ql/convert.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use; a test replaces one by
// setting the module attribute of its name.
struct State {
    ql::Ref copy{"copy", "copy"};
    ql::Ref pathlib{"pathlib", "pathlib"};
    ql::Ref pydantic{"pydantic", "pydantic"};
    ql::Ref rca_config{"rca_config", "quor_lumbrel.engine.entities.rca_config.rca_config"};
    ql::Ref rca_config_pool{"rca_config_pool", "quor_lumbrel.engine.rca.rca_config_pool"};
};
ql::ModuleState<State> S("quor_lumbrel.engine.rca.rca_config_pool");
}  // namespace


namespace {
namespace nb = nanobind;

void pool_init(nb::handle self, nb::handle config_or_path) {
    nb::list cfgs;
    nb::setattr(self, "cfgs", cfgs);
    nb::object record = S.rca_config().attr("RCARecommenderConfig");
    nb::object adapter;
    {
        ql::OwnModels own;
        adapter = S.pydantic().attr("TypeAdapter")(ql::builtin("list")[record]);
    }
    nb::object source = nb::borrow(config_or_path);
    if (source.is_none()) source = S.rca_config_pool().attr("DEFAULT_CONFIG_PATH");
    if (nb::isinstance(source, S.pathlib().attr("PurePath"))) {
        for (nb::handle path : source.attr("glob")("*.json")) {
            nb::object f = ql::builtin("open")(path);
            nb::object records;
            try {
                records = adapter.attr("validate_json")(f.attr("read")());
            } catch (...) {
                f.attr("close")();
                throw;
            }
            f.attr("close")();
            cfgs.attr("extend")(records);
        }
    } else {
        cfgs.attr("extend")(adapter.attr("validate_json")(source));
    }
    nb::dict lookup;
    for (nb::handle cfg : cfgs) lookup[cfg.attr("test_name")] = cfg;
    nb::setattr(self, "cfgs_lookup", lookup);
}

nb::object pool_getitem(nb::handle self, nb::handle index) {
    // Callers fit the plan to one test (apply_test_overrides changes it in
    // place), so each lookup hands out a copy: the stored plan, and every plan
    // handed out earlier, keep their own parameters.
    nb::object record = nb::object(self.attr("cfgs_lookup"))[index];
    return S.copy().attr("deepcopy")(record);
}

}  // namespace

QL_MODULE("quor_lumbrel.engine.rca.rca_config_pool", m) {
    nb::object package_dir = ql::imp("quor_lumbrel.engine.rca").attr("__path__")[0];
    m.attr("DEFAULT_CONFIG_PATH") = ql::imp("pathlib").attr("Path")(package_dir) / nb::str("config");
    m.attr("RCAConfigTestPool") =
        ql::Class("RCAConfigTestPool", m)
            .doc("The root-cause-analysis plans by test name: made from the JSON files of a folder (the package's "
                 "own by default) or from a JSON text; each lookup gives a copy of the plan.")
            .method("__init__", &pool_init, nb::arg("self"), nb::arg("config_or_path") = nb::none(),
                    ql::hints({{"config_or_path", nb::str("pathlib.PurePath | str | None")}, {"return", nb::none()}}))
            .method("__getitem__", &pool_getitem, nb::arg("self"), nb::arg("index").none(),
                    ql::hints({{"index", ql::builtin("str")},
                               {"return", nb::str("quor_lumbrel.engine.entities.rca_config.rca_config.RCARecommenderConfig")}}))
            .method("__contains__",
                    [](nb::handle self, nb::handle index) {
                        return ql::contains(self.attr("cfgs_lookup"), index);
                    },
                    nb::arg("self"), nb::arg("index").none(),
                    ql::hints({{"index", ql::builtin("object")}, {"return", ql::builtin("bool")}}))
            .method("__len__", [](nb::handle self) { return nb::len(nb::object(self.attr("cfgs_lookup"))); },
                    nb::arg("self"))
            .build();
}
