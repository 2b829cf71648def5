#include "ql/state.h"
#include "ql/import.h"

namespace ql {

namespace {
// The state whose Refs are being constructed: static initialisation runs one
// file at a time, so the Refs of a ModuleState find their owner here.
StateOwner *g_constructing = nullptr;
}  // namespace

struct StateWatch {
    static std::vector<const StateOwner *> &owners() {
        static std::vector<const StateOwner *> list;
        return list;
    }
    static int id() {
        static int watcher = PyDict_AddWatcher(&StateWatch::changed);
        return watcher;
    }
    // A watched module dictionary changed: every kept object of that name is
    // dropped, so the next use reads the replacement (or the default again).
    static int changed(PyDict_WatchEvent event, PyObject *dict, PyObject *key, PyObject *) {
        for (const StateOwner *owner : owners()) {
            if (owner->dict_ != dict) continue;
            bool all = event == PyDict_EVENT_CLEARED || event == PyDict_EVENT_DEALLOCATED || !key;
            for (const Ref *ref : owner->refs_) {
                if (all) {
                    ref->forget();
                    continue;
                }
                int same = PyUnicode_Check(key) ? PyUnicode_CompareWithASCIIString(key, ref->name()) == 0 : 0;
                if (same) ref->forget();
            }
            if (event == PyDict_EVENT_DEALLOCATED) owner->dict_ = nullptr;
        }
        return 0;
    }
};

StateOwner::StateOwner(const char *module) : module_(module) { g_constructing = this; }

void StateOwner::done_constructing() { g_constructing = nullptr; }

PyObject *StateOwner::watched_dict() const {
    if (dict_) return dict_;
    PyObject *mod = PyImport_GetModule(nb::str(module_).ptr());  // new reference or NULL
    if (!mod) {
        if (PyErr_Occurred()) throw nb::python_error();
        return nullptr;
    }
    PyObject *dict = PyModule_GetDict(mod);  // borrowed; sys.modules keeps the module
    Py_DECREF(mod);
    if (!dict) throw nb::python_error();
    int watcher = StateWatch::id();
    if (watcher < 0 || PyDict_Watch(watcher, dict) < 0) throw nb::python_error();
    dict_ = dict;
    StateWatch::owners().push_back(this);
    return dict_;
}

namespace {
// Records, not the Refs themselves: the texts are literals that outlive any Ref.
std::vector<Ref::Declaration> &declarations() {
    static std::vector<Ref::Declaration> list;
    return list;
}
}  // namespace

Ref::Ref(const char *name, const char *module, const char *attr, std::source_location where)
    : name_(name), module_(module), attr_(attr), owner_(g_constructing) {
    if (owner_) owner_->refs_.push_back(this);
    declarations().push_back({name, module, where.file_name(), owner_ ? owner_->module() : nullptr});
}

Ref::Ref(const char *name, Factory factory, std::source_location where)
    : name_(name), module_(nullptr), attr_(nullptr), factory_(factory), owner_(g_constructing) {
    if (owner_) owner_->refs_.push_back(this);
    declarations().push_back({name, nullptr, where.file_name(), owner_ ? owner_->module() : nullptr});
}

const std::vector<Ref::Declaration> &Ref::declared() { return declarations(); }

void Ref::forget() const {
    PyObject *old = cached_;
    cached_ = nullptr;
    Py_XDECREF(old);
}

nb::handle Ref::resolve() const {
    nb::object found;
    bool watched = true;
    if (owner_) {
        // A module attribute of the same name stands in for the default.
        if (PyObject *dict = owner_->watched_dict()) {
            PyObject *item = nullptr;
            if (PyDict_GetItemStringRef(dict, name_, &item) < 0) throw nb::python_error();
            if (item) found = nb::steal(item);
        } else {
            watched = false;
        }
    }
    if (!found.is_valid() && unwatched_) {
        // The default was made once already (a factory runs once).
        if (!watched) return unwatched_;
        found = nb::borrow(unwatched_);
    }
    if (!found.is_valid()) {
        if (factory_) {
            found = factory_();
        } else if (module_) {
            found = import_module(module_);
        } else {
            std::string where = owner_ ? owner_->module() : "this module";
            throw nb::attribute_error(("module '" + where + "' has no attribute '" + name_ + "'").c_str());
        }
        if (attr_) {
            std::string_view rest(attr_);
            while (!rest.empty()) {
                size_t dot = rest.find('.');
                std::string part(rest.substr(0, dot));
                found = found.attr(part.c_str());
                rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
            }
        }
    }
    if (!watched) {
        // No owner to watch yet: keep the default aside and look again next time.
        unwatched_ = found.release().ptr();
        return unwatched_;
    }
    cached_ = found.release().ptr();
    return cached_;
}

}  // namespace ql
