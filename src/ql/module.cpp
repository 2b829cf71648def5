// The finder and loader that make every registered dotted name a real module.
#include "ql/module.h"
#include "ql/checked.h"
#include "ql/classes.h"
#include "ql/state.h"

namespace ql {
namespace {

// Names arrive while the static registrars run, before any Python code can ask for them;
// `root_dir` and `origin` stay empty until `install_package` sets them. `bodies` has to be an
// ordered map, because package tests and listings search it by prefix.
struct Registry {
    std::map<std::string, ModuleBody> bodies;
    std::map<std::string, ModuleMain> mains;
    std::vector<std::pair<std::string, std::string>> sources;  // every registration, in order: (name, file)
    std::string root_dir;   // folder of the package data: <site>/quor_lumbrel
    std::string origin;     // the shared object, recorded as every module's __file__
};

// A function-local static is built on first use, so a registrar in any translation unit finds the
// maps constructed, whatever order the static initializers run in.
Registry &registry() {
    static Registry r;
    return r;
}

// A name is a package when some registered name continues it after a dot. For `a.b` the search
// starts at `a.b.`: a registered `a.b.c` is the first key at or after it and matches, while `a.bc`
// fails the prefix comparison. A registered `a.b` with nothing below it is a plain module.
bool is_package_name(const std::string &name) {
    const auto &bodies = registry().bodies;
    const std::string prefix = name + ".";
    auto it = bodies.lower_bound(prefix);
    return it != bodies.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

bool is_known(const std::string &name) {
    return registry().bodies.count(name) || is_package_name(name);
}

// The first component is dropped because `root_dir` already stands for it, so a name without a dot
// gives `root_dir` itself. In the example below, the first dot is at 12 and the next at 19, so
// `substr(13, 6)` gives `engine`; the last round finds no further dot and takes the rest, `db`.
std::string folder_of(const std::string &name) {
    // quor_lumbrel.engine.db -> <root_dir>/engine/db
    std::string out = registry().root_dir;
    size_t pos = name.find('.');
    while (pos != std::string::npos) {
        size_t next = name.find('.', pos + 1);
        out += "/" + name.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
        pos = next;
    }
    return out;
}

// The loader is also the finder: one instance lives on sys.meta_path. Its
// class is an ordinary Python class with native methods (no native state),
// so the instance that `__spec__` records still hold when the interpreter tears
// modules down in its own order is not a native instance left behind.
struct Importer {
    // Returning None passes the name on to the next finder. The top-level name has no trailing
    // dot, so it fails the prefix test and is never answered here.
    static nb::object find_spec(nb::handle self, const std::string &fullname, nb::handle, nb::handle) {
        if (fullname.rfind("quor_lumbrel.", 0) != 0 || !is_known(fullname))
            return nb::none();
        const bool pkg = is_package_name(fullname);
        nb::object machinery = nb::module_::import_("importlib.machinery");
        nb::object spec = machinery.attr("ModuleSpec")(
            fullname, self, nb::arg("origin") = registry().origin,
            nb::arg("is_package") = pkg);
        if (pkg) {
            nb::list locations;
            locations.append(folder_of(fullname));
            spec.attr("submodule_search_locations") = locations;
        }
        // With a location set, the import system copies `origin` into the module's `__file__`.
        spec.attr("has_location") = true;
        return spec;
    }
    // None asks the import system to create an ordinary module object itself.
    static nb::object create_module(nb::handle, nb::handle) { return nb::none(); }
    // A package known only as the prefix of other names has no body, and its module is left as the
    // import system made it.
    static void exec_module(nb::handle, nb::module_ module) {
        std::string name = nb::cast<std::string>(module.attr("__name__"));
        auto it = registry().bodies.find(name);
        if (it != registry().bodies.end()) it->second(module);
    }
    static bool is_package(nb::handle, const std::string &fullname) { return is_package_name(fullname); }
    static nb::object get_source(nb::handle, const std::string &) { return nb::none(); }
    // Names without a registered main give None. The name is pasted into a quoted Python literal,
    // which the lookup limits to names declared by a `MainRegistrar`.
    static nb::object get_code(nb::handle, const std::string &fullname) {
        if (!registry().mains.count(fullname)) return nb::none();
        // `python -m NAME` runs this code object as __main__; it only calls the native entry.
        std::string text = "import quor_lumbrel\nquor_lumbrel._run_main('" + fullname + "')\n";
        PyObject *code = Py_CompileString(text.c_str(), registry().origin.c_str(), Py_file_input);
        if (!code) throw nb::python_error();
        return nb::steal(code);
    }
    static nb::object get_resource_reader(nb::handle, const std::string &fullname) {
        // Package data lives in the folder of each (sub)package.
        nb::object readers = nb::module_::import_("importlib.resources.readers");
        // `FileReader` takes the parent of its loader's `path` as the resource folder, so a last
        // component is added for it to strip: `<root_dir>/engine/__init__` leads back to
        // `<root_dir>/engine`.
        nb::object ns = nb::module_::import_("types").attr("SimpleNamespace")(
            nb::arg("path") = folder_of(fullname) + "/__init__");
        return readers.attr("FileReader")(ns);
    }
};

// A package folder as pkgutil sees it: the registered modules directly inside.
struct PathEntry {
    std::string package;
    nb::object find_spec(nb::handle, nb::handle) { return nb::none(); }  // the meta-path finder imports
    // Comparing with the previous child is enough to drop duplicates, because a dot sorts before
    // letters, digits and underscores: `a.b`, `a.b.c`, `a.b2` come in that order, so everything
    // under `b` is adjacent and `b` is listed once.
    nb::list iter_modules(const std::string &prefix) {
        nb::list out;
        const std::string head = package + ".";
        std::string last;
        for (auto it = registry().bodies.lower_bound(head);
             it != registry().bodies.end() && it->first.compare(0, head.size(), head) == 0; ++it) {
            std::string child = it->first.substr(head.size());
            child = child.substr(0, child.find('.'));
            if (child == last) continue;
            last = child;
            out.append(nb::make_tuple(prefix + child, is_package_name(head + child)));
        }
        return out;
    }
};

// sys.path_hooks entry: our package folders get a PathEntry, other paths go on to the next hook.
nb::object path_hook(const std::string &path) {
    // ImportError is how a path hook declines a path. The slash added to the root keeps out a
    // sibling folder whose name merely starts like the root's.
    const std::string &root = registry().root_dir;
    if (path != root && path.rfind(root + "/", 0) != 0) throw nb::import_error("not a quor_lumbrel package folder");
    // The reverse of `folder_of`: `<root_dir>/engine/db` becomes `quor_lumbrel/engine/db`, then
    // `quor_lumbrel.engine.db`.
    std::string package = "quor_lumbrel" + path.substr(root.size());
    std::replace(package.begin(), package.end(), '/', '.');
    if (!is_known(package) && package != "quor_lumbrel") throw nb::import_error("not a quor_lumbrel package folder");
    return nb::cast(PathEntry{package});
}

nb::list module_sources() {
    nb::list out;
    for (auto &[name, file] : registry().sources) out.append(nb::make_tuple(name, file));
    return out;
}

// Every ql::Ref declaration: (name, module it names or None, declaring file, owning module or None).
nb::list declared_collaborators() {
    nb::list out;
    auto text = [](const char *s) { return s ? nb::object(nb::str(s)) : nb::object(nb::none()); };
    for (const Ref::Declaration &d : Ref::declared())
        out.append(nb::make_tuple(text(d.name), text(d.module), text(d.file), text(d.owner)));
    return out;
}

// The import comes before the entry call, so the module's body has run by then; if the module is
// already in `sys.modules`, it does not run again.
void run_main(const std::string &name) {
    auto it = registry().mains.find(name);
    if (it == registry().mains.end())
        throw nb::value_error(("No module named '" + name + "' with a command entry").c_str());
    nb::module_::import_(name.c_str());
    it->second();
}

}  // namespace

// Registering a name twice replaces the earlier body, while `sources` keeps both entries.
ModuleRegistrar::ModuleRegistrar(const char *dotted, ModuleBody body, const char *source) {
    registry().bodies[dotted] = body;
    registry().sources.emplace_back(dotted, source ? source : "");
}
MainRegistrar::MainRegistrar(const char *dotted, ModuleMain main) {
    registry().mains[dotted] = main;
}

// Needs `root.__file__` to be set already. The paths are recorded first because the finder, the
// loader and the path hook all read them.
void install_package(nb::module_ &root) {
    nb::object os_path = nb::module_::import_("os.path");
    std::string origin = nb::cast<std::string>(root.attr("__file__"));
    std::string dir = nb::cast<std::string>(os_path.attr("dirname")(origin));
    registry().origin = origin;
    registry().root_dir = dir + "/quor_lumbrel";

    nb::list path;
    path.append(registry().root_dir);
    // Having `__path__` is what makes the root a package; without it, importing a submodule is
    // refused.
    root.attr("__path__") = path;
    if (nb::hasattr(root, "__spec__") && !root.attr("__spec__").is_none())
        root.attr("__spec__").attr("submodule_search_locations") = path;

    nb::object importer_cls = Class("_Importer", root)
                                  .method("find_spec", &Importer::find_spec, nb::arg("self"), nb::arg("fullname"),
                                          nb::arg("path") = nb::none(), nb::arg("target") = nb::none())
                                  .method("create_module", &Importer::create_module, nb::arg("self"), nb::arg("spec"))
                                  .method("exec_module", &Importer::exec_module, nb::arg("self"), nb::arg("module"))
                                  .method("is_package", &Importer::is_package, nb::arg("self"), nb::arg("fullname"))
                                  .method("get_source", &Importer::get_source, nb::arg("self"), nb::arg("fullname"))
                                  .method("get_code", &Importer::get_code, nb::arg("self"), nb::arg("fullname"))
                                  .method("get_resource_reader", &Importer::get_resource_reader, nb::arg("self"),
                                          nb::arg("fullname"))
                                  .build();
    root.attr("_Importer") = importer_cls;
    nb::object importer = importer_cls();
    nb::list meta_path = checked<nb::list>(nb::module_::import_("sys").attr("meta_path"), "sys.meta_path");
    meta_path.insert(0, importer);
    root.attr("__loader__") = importer;
    if (nb::hasattr(root, "__spec__") && !root.attr("__spec__").is_none())
        root.attr("__spec__").attr("loader") = importer;
    root.def("_run_main", &run_main, nb::arg("name"));
    root.def("_module_sources", &module_sources);
    root.def("_collaborators", &declared_collaborators);

    // `path_hook` casts a `PathEntry` to Python, which requires this class to be registered before
    // the hook is first called.
    nb::class_<PathEntry>(root, "_PathEntry")
        .def("find_spec", &PathEntry::find_spec, nb::arg("fullname"), nb::arg("target") = nb::none())
        .def("iter_modules", &PathEntry::iter_modules, nb::arg("prefix") = "");
    nb::list hooks = checked<nb::list>(nb::module_::import_("sys").attr("path_hooks"), "sys.path_hooks");
    hooks.insert(0, nb::cpp_function(&path_hook, nb::arg("path")));
    // Drops a finder cached for the folder before the hook was there, which would otherwise keep
    // being used; the None default covers a folder not yet cached.
    nb::module_::import_("sys").attr("path_importer_cache").attr("pop")(registry().root_dir, nb::none());

    // Runs last, so that the top-level body can already import submodules through the finder.
    auto it = registry().bodies.find("quor_lumbrel");
    if (it != registry().bodies.end()) it->second(root);
}

}  // namespace ql
