// quor_lumbrel.engine.test_pool.config_test_pool: the data-test catalogue, read
// lazily from the JSON files of the package data folder "config".
#include "ql/classes.h"
#include "ql/module.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use; a test replaces one by
// setting the module attribute of its name.
struct State {
    ql::Ref entity_test{"entity_test", "quor_lumbrel.engine.entities.test_config.entity_test"};
    ql::Ref json{"json", "json"};
    ql::Ref pydantic{"pydantic", "pydantic"};
    ql::Ref CONFIG_PATH{"CONFIG_PATH"};  // a name of this module
};
ql::ModuleState<State> S("quor_lumbrel.engine.test_pool.config_test_pool");
}  // namespace


namespace {
namespace nb = nanobind;

nb::object entities() { return S.entity_test.get(); }

void pool_init(nb::handle self) {
    nb::setattr(self, "_lookup_dict", nb::dict());
    nb::setattr(self, "_all_configs", nb::list());
}

nb::object load_config(nb::handle, nb::handle config_path) {
    nb::object json = S.json.get();
    nb::object data;
    {
        nb::object f = ql::builtin("open")(config_path);
        try {
            data = json.attr("load")(f);
        } catch (...) {
            f.attr("close")();
            throw;
        }
        f.attr("close")();
    }
    nb::object tests = data["tests"];
    nb::object adapter;
    {
        ql::OwnModels own;
        adapter = S.pydantic().attr("TypeAdapter")(ql::builtin("list")[entities().attr("EntityTest")]);
    }
    return adapter.attr("validate_python")(tests);
}

nb::object load_configs(nb::handle self) {
    // The folder is read from the module on each load, so a deployment (or a
    // test) can point the catalogue elsewhere.
    nb::object folder = S.CONFIG_PATH.get();
    nb::list out;
    for (nb::handle path : folder.attr("glob")("*.json"))
        out.attr("extend")(nb::object(self.attr("_load_config")(path)));
    return out;
}

nb::object create_lookup_dict(nb::handle, nb::handle configs) {
    nb::dict lookup;
    for (nb::handle member : entities().attr("Category")) lookup[member] = nb::list();
    for (nb::handle config : configs) nb::object(lookup[config.attr("category")]).attr("append")(config);
    return lookup;
}

nb::object lookup_dict(nb::handle self) {
    nb::object current = self.attr("_lookup_dict");
    if (nb::len(current)) return current;
    nb::object loaded = self.attr("_create_lookup_dict")(self.attr("_load_configs")());
    nb::setattr(self, "_lookup_dict", loaded);
    return loaded;
}

nb::object list_all_configs(nb::handle self) {
    nb::object all = self.attr("_all_configs");
    if (nb::len(all) == 0) {
        nb::object lookup = self.attr("lookup_dict");
        for (nb::handle member : entities().attr("Category")) all.attr("extend")(lookup[member]);
    }
    nb::object distinct = nb::list(nb::set(all));
    nb::setattr(self, "_all_configs", distinct);
    return distinct;
}

}  // namespace

QL_MODULE("quor_lumbrel.engine.test_pool.config_test_pool", m) {
    nb::object et = entities();
    m.attr("CategoryTestLookup") =
        ql::builtin("dict")[nb::make_tuple(et.attr("Category"), ql::builtin("list")[et.attr("EntityTest")])];
    nb::object package_dir = ql::imp("quor_lumbrel.engine.test_pool").attr("__path__")[0];
    m.attr("CONFIG_PATH") = ql::imp("pathlib").attr("Path")(package_dir) / nb::str("config");

    m.attr("ConfigTestPool") = ql::Class("ConfigTestPool", m)
                                   .doc("Class for loading and maintaining all EntityTests.")
                                   .method("__init__", &pool_init, nb::arg("self"))
                                   .property("lookup_dict", &lookup_dict,
                                             ql::docstring{"The test configurations by category, loaded on first use."},
                                             ql::hints({{"return", m.attr("CategoryTestLookup")}}))
                                   .property("list_all_configs", &list_all_configs,
                                             ql::docstring{"Every test configuration once, over all categories."},
                                             ql::hints({{"return", ql::builtin("list")[et.attr("EntityTest")]}}))
                                   .method("_create_lookup_dict", &create_lookup_dict, nb::arg("self"),
                                           nb::arg("configs").none())
                                   .method("_load_configs", &load_configs, nb::arg("self"))
                                   .method("_load_config", &load_config, nb::arg("self"), nb::arg("config_path").none())
                                   .build();
}
