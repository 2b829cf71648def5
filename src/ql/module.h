// Registration of the package's dotted modules.
//
// Every source file under src/quor_lumbrel defines one Python module:
//
//     QL_MODULE("quor_lumbrel.engine.utils.cache_utils", m) {
//         m.attr("LRUCache") = ...;
//     }
//
// The body runs when the module is first imported, exactly like a Python
// module body: the import system creates the module object, puts it into
// sys.modules and then executes the body with it. Packages that have no body
// of their own (every prefix of a registered name) are created empty.
// A module that can run as `python -m NAME` also declares QL_MAIN(NAME) { ... }.
// pkgutil.iter_modules and walk_packages list the registered modules: the
// package folders answer through a path hook that reads the same table.
#pragma once
#include "ql/pch.h"

namespace ql {
namespace nb = nanobind;

using ModuleBody = void (*)(nb::module_ &);
using ModuleMain = void (*)();

struct ModuleRegistrar {
    // `source` is the file that declares the module (QL_MODULE passes __FILE__).
    ModuleRegistrar(const char *dotted, ModuleBody body, const char *source = nullptr);
};
struct MainRegistrar {
    MainRegistrar(const char *dotted, ModuleMain main);
};

// Installs the finder on sys.meta_path and runs the top-level package body.
void install_package(nb::module_ &root);

}  // namespace ql

#define QL_MODULE(dotted, m)                                                   \
    static void ql_module_body(::nanobind::module_ &m);                        \
    static ::ql::ModuleRegistrar ql_module_registrar(dotted, &ql_module_body, __FILE__); \
    static void ql_module_body(::nanobind::module_ &m)

#define QL_MAIN(dotted)                                                  \
    static void ql_module_main();                                        \
    static ::ql::MainRegistrar ql_main_registrar(dotted, &ql_module_main); \
    static void ql_module_main()
