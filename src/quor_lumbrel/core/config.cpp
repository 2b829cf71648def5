// quor_lumbrel.core.config: the library's ambient run state.
//
// A stack of configurations (parsed JSON files) from whose innermost entry
// decorated library operations take the arguments their caller left out, the
// record of the configuration each decorated call actually uses (stored by the
// database handlers with what they persist), and a stack of pipeline details.
//
// The stores are plain module-level lists and dicts, looked up in the module
// namespace on every use, so readers get the stored objects themselves and a
// store replaced from Python is the one used. They are shared by every thread.
#include "ql/checked.h"
#include "ql/classes.h"
#include "ql/config_wrap.h"
#include "ql/convert.h"
#include "ql/module.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref BiasParams{"BiasParams", "quor_lumbrel.core.biasparams", "BiasParams"};
    ql::Ref dataclasses{"dataclasses", "dataclasses"};
    ql::Ref inspect{"inspect", "inspect"};
    ql::Ref json{"json", "json"};
    ql::Ref Parameter{"Parameter", "inspect", "Parameter"};
    ql::Ref typing{"typing", "typing"};
    ql::Ref uuid{"uuid", "uuid"};
    // The module itself, for state it reads and writes by name.
    ql::Ref self_module{"sys.modules[__name__]", "quor_lumbrel.core.config"};
};
ql::ModuleState<State> S("quor_lumbrel.core.config");
}  // namespace

namespace {
namespace nb = nanobind;

constexpr const char *kMod = "quor_lumbrel.core.config";


// The configuration lists live in the module namespace, read at each use so a
// test or caller that replaces one is followed.
nb::object global(const char *name) { return S.self_module().attr(name); }
// The module's stacks are plain module attributes a user can rebind: each
// read checks that it still holds a list.
nb::list store(const char *name) { return ql::checked<nb::list>(global(name), (std::string(kMod) + "." + name).c_str()); }

nb::object last_or_none(const char *name) {
    nb::list list = store(name);
    Py_ssize_t n = Py_ssize_t(list.size());
    if (n <= 0) return nb::none();
    return list[n - 1];
}

// Removes the last element of the stack `name` that is `item` itself; false when there is none.
bool remove_entry(const char *name, nb::handle item) {
    nb::list list = store(name);
    for (Py_ssize_t i = Py_ssize_t(list.size()) - 1; i >= 0; --i) {
        if (i < Py_ssize_t(list.size()) && PyList_GET_ITEM(list.ptr(), i) == item.ptr()) {  // ql: checked
            if (PySequence_DelItem(list.ptr(), i) < 0) throw nb::python_error();
            return true;
        }
    }
    return false;
}

void pop_last(nb::list list) {
    Py_ssize_t n = Py_ssize_t(list.size());
    if (n > 0 && PySequence_DelItem(list.ptr(), n - 1) < 0) throw nb::python_error();
}

// The parsed content of a configuration file; the file is closed before anything is pushed.
nb::object read_config_file(nb::handle src) {
    nb::object path = ql::builtin("str")(src);
    nb::object f = ql::builtin("open")(path, "rb");
    nb::object value;
    try {
        value = S.json().attr("load")(f);
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    return value;
}

nb::object load_config(nb::handle src) {
    nb::object value = read_config_file(src);
    store("_current_config").append(value);
    return value;
}

nb::object get_config() { return last_or_none("_current_config"); }
nb::object get_pipeline_details() { return last_or_none("_current_pipeline_and_run_ids"); }

void clear_config() { store("_current_config").clear(); }

nb::object get_function_config() {
    nb::list names = store("_current_scan_names");
    if (names.size() == 0) return nb::none();
    nb::object key = names[names.size() - 1];
    // The record of the innermost call itself: a nested call with the same key
    // replaces the key's entry in _current_overriden_config, but the enclosing
    // call still ran with its own configuration.
    nb::list records = store("_current_scan_configs");
    nb::object record;
    if (records.size() == names.size())
        record = records[records.size() - 1];
    else
        record = ql::checked<nb::dict>(global("_current_overriden_config"), "quor_lumbrel.core.config._current_overriden_config")[key];
    nb::dict out;
    out[key] = record;
    return out;
}

// ---- context managers -------------------------------------------------------

// `with quor_config(src):` reads the file on entry and, on exit, removes the
// entry it pushed (not whatever is last), so a load_config inside the block
// cannot make the block's own configuration outlive it, and a clear_config
// inside the block leaves nothing to remove.
void config_block_init(nb::handle self, nb::handle src) {
    nb::setattr(self, "_src", src);
    nb::setattr(self, "_entry", nb::none());
    nb::setattr(self, "_loaded", nb::bool_(false));
}

nb::object config_block_enter(nb::handle self) {
    nb::object value = read_config_file(self.attr("_src"));
    store("_current_config").append(value);
    nb::setattr(self, "_entry", value);
    nb::setattr(self, "_loaded", nb::bool_(true));
    return nb::none();
}

bool config_block_exit(nb::handle self, nb::handle, nb::handle, nb::handle) {
    if (ql::truth(self.attr("_loaded"))) {
        nb::object entry = self.attr("_entry");
        nb::setattr(self, "_loaded", nb::bool_(false));
        nb::setattr(self, "_entry", nb::none());
        remove_entry("_current_config", entry);
    }
    return false;  // never suppresses the block's exception
}

void pipeline_block_init(nb::handle self, nb::handle name, nb::handle run_id) {
    nb::setattr(self, "_pipeline_name", name);
    nb::setattr(self, "_run_id", run_id);
    nb::setattr(self, "_entry", nb::none());
}

nb::object pipeline_block_enter(nb::handle self) {
    nb::object run_id = self.attr("_run_id");
    if (run_id.is_none()) run_id = ql::builtin("str")(S.uuid().attr("uuid4")());
    nb::object record = global("PipelineDetails")(self.attr("_pipeline_name"), run_id);
    store("_current_pipeline_and_run_ids").append(record);
    nb::setattr(self, "_entry", record);
    return record;
}

bool pipeline_block_exit(nb::handle self, nb::handle, nb::handle, nb::handle) {
    nb::object entry = self.attr("_entry");
    if (!entry.is_none()) {
        nb::setattr(self, "_entry", nb::none());
        remove_entry("_current_pipeline_and_run_ids", entry);
    }
    return false;
}

// ---- JSON encoder -------------------------------------------------------------

// A dataclass encodes as the mapping of its fields. The encoder walks the
// values itself (nested dataclasses come back here), so nothing is copied:
// dataclasses.asdict would deep-copy every field first, and a field that
// cannot be copied (a Spark dataset, whose frames refuse it) would fail with
// its own error instead of reading as "cannot be encoded".
nb::object encoder_default(nb::handle self, nb::handle o) {
    nb::object dataclasses = S.dataclasses.get();
    if (ql::truth(dataclasses.attr("is_dataclass")(o)) && !PyType_Check(o.ptr())) {
        nb::dict fields;
        for (nb::handle f : dataclasses.attr("fields")(o)) fields[f.attr("name")] = nb::getattr(o, f.attr("name"));
        return fields;
    }
    return S.json().attr("JSONEncoder").attr("default")(self, o);
}

// ---- effective configuration ----------------------------------------------------

bool dict_has(nb::handle d, nb::handle key) {
    int r = PyDict_Contains(d.ptr(), key.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

using ql::contains;

// Whether json.dumps(value, cls=DataclassEnhancedJSONEncoder) succeeds, and
// whether it gives "null". TypeError and OverflowError mean "cannot be
// recorded"; any other encoding error propagates.
enum class Encoding { Null, Value, Unencodable };

Encoding encode_probe(nb::handle value) {
    PyObject *v = value.ptr();
    if (v == Py_None) return Encoding::Null;
    if (PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyBool_Check(v) || PyFloat_CheckExact(v))
        return Encoding::Value;
    try {
        nb::object text = S.json().attr("dumps")(value, nb::arg("cls") = global("DataclassEnhancedJSONEncoder"));
        return nb::cast<std::string_view>(text) == "null" ? Encoding::Null : Encoding::Value;
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_TypeError) || e.matches(PyExc_OverflowError)) return Encoding::Unencodable;
        throw;
    }
}

// `defaults[i]` is the default of parameter `names[i]`, or null when it has none.
nb::dict actual_config(nb::handle arg_names, const std::vector<nb::object> &defaults, nb::handle wrapped_args,
                       nb::handle default_params) {
    nb::dict copy = ql::steal_checked<nb::dict>(PyDict_Copy(wrapped_args.ptr()));
    if (!copy.is_valid()) throw nb::python_error();
    for (const char *own : {"self", "cls"})
        if (PyDict_DelItemString(copy.ptr(), own) < 0) PyErr_Clear();

    nb::list names = ql::to_list(arg_names);
    for (size_t i = 0; i < names.size(); ++i) {
        nb::object name = names[i];
        if (!dict_has(wrapped_args, name) && i < defaults.size() && defaults[i].is_valid()) copy[name] = defaults[i];
    }
    for (size_t i = 0; i < names.size(); ++i) {
        nb::object name = names[i];
        if (!dict_has(copy, name)) continue;
        Encoding enc = encode_probe(copy[name]);
        if (enc == Encoding::Unencodable ||
            (enc == Encoding::Null && !default_params.is_none() && !contains(default_params, name)))
            PyDict_DelItem(copy.ptr(), name.ptr());
    }
    if (!dict_has(copy, nb::str("extras"))) {
        // Further keyword arguments are stored with the record as well: one
        // that cannot be written as JSON (a frame, an array) is left out as
        // a parameter's value is, so the record stays storable.
        nb::list further;
        for (auto [key, value] : copy)
            if (!contains(names, key)) further.append(key);
        nb::dict extras;
        for (nb::handle key : further) {
            nb::object value = copy[key];
            PyDict_DelItem(copy.ptr(), key.ptr());
            if (encode_probe(value) != Encoding::Unencodable) extras[key] = value;
        }
        if (extras.size() > 0) copy["extras"] = extras;
    }
    return copy;
}

std::vector<nb::object> signature_defaults(nb::handle sig, nb::handle arg_names) {
    nb::object params = sig.attr("parameters");
    nb::object empty = S.Parameter().attr("empty");
    std::vector<nb::object> out;
    for (nb::handle name : arg_names) {
        nb::object param = params.attr("get")(name);
        nb::object dflt = param.is_none() ? nb::object() : param.attr("default");
        out.push_back(dflt.is_valid() && !dflt.is(empty) ? dflt : nb::object());
    }
    return out;
}

nb::dict build_actual_config(nb::handle function_sig, nb::handle arg_names, nb::handle current_wrapped_args,
                             nb::handle default_params) {
    return actual_config(arg_names, signature_defaults(function_sig, arg_names), current_wrapped_args, default_params);
}

// ---- the decorators ----------------------------------------------------------

// What is fixed per decorated function when the decorator is applied.
struct Decorated {
    nb::object fn;
    nb::object key;        // section name, or the function's __name__
    bool take_extras;      // the function-named form passes the section's "extras" on
    nb::list arg_names;    // every parameter name, in declaration order
    std::vector<int> kinds;
    std::vector<nb::object> defaults;
    size_t n_positional = 0;   // parameters that take positional arguments
    Py_ssize_t var_positional = -1;
    std::string qualname;
};

std::string arguments_text(size_t n) { return std::to_string(n) + (n == 1 ? " positional argument" : " positional arguments"); }

// Binds the arguments as Python binds them; `surplus` receives positional
// arguments beyond the positional parameters (for *args), null otherwise.
nb::dict bind_arguments(const Decorated &d, nb::args args, nb::kwargs kwargs, nb::object &surplus) {
    nb::dict argv;
    const size_t nargs = args.size();
    const size_t nparams = d.arg_names.size();
    // Positional arguments bind as Python binds them: to the positional
    // parameters in order, the rest to the var-positional parameter.
    size_t bound = std::min(nargs, d.n_positional);
    for (size_t i = 0; i < bound; ++i) argv[d.arg_names[i]] = args[i];
    if (nargs > d.n_positional) {
        if (d.var_positional < 0)
            throw nb::type_error((d.qualname + "() takes " + arguments_text(d.n_positional) + " but " +
                                  std::to_string(nargs) + (nargs == 1 ? " was given" : " were given"))
                                     .c_str());
        surplus = nb::steal(PyTuple_GetSlice(args.ptr(), (Py_ssize_t)d.n_positional, (Py_ssize_t)nargs));
        argv[d.arg_names[d.var_positional]] = surplus;
    }
    for (auto [key, value] : kwargs) {
        if (dict_has(argv, key))
            throw nb::type_error((d.qualname + "() got multiple values for argument '" + nb::cast<std::string>(key) + "'").c_str());
        for (size_t i = 0; i < nparams; ++i)
            if (d.kinds[i] == 0 && nb::str(d.arg_names[i]).equal(key))
                throw nb::type_error((d.qualname + "() got some positional-only arguments passed as keyword arguments: '" +
                                      nb::cast<std::string>(key) + "'")
                                         .c_str());
        argv[key] = value;
    }
    return argv;
}

// The parameters left unbound take the values of the function's section of
// the configuration (objects of INSTANCE_MAPPINGS built from keyword
// arguments), and its extras go to **kwargs. Returns the section, or None.
nb::object fill_from_config(const Decorated &d, nb::dict argv, const std::vector<size_t> &missing) {
    nb::object config = get_config();
    if (missing.empty() || !PyDict_Check(config.ptr()) || !dict_has(config, d.key)) return nb::none();
    nb::object section = config[d.key];
    if (!PyDict_Check(section.ptr())) return nb::none();
    nb::dict mappings = ql::checked<nb::dict>(global("INSTANCE_MAPPINGS"), "quor_lumbrel.core.config.INSTANCE_MAPPINGS");
    for (size_t i : missing) {
        nb::object name = d.arg_names[i];
        if (!dict_has(section, name)) continue;
        nb::object member = section[name];
        if (dict_has(mappings, name)) {
            nb::dict kw;
            if (PyDict_Merge(kw.ptr(), member.ptr(), 1) < 0) {
                PyErr_Clear();
                throw nb::type_error((nb::cast<std::string>(ql::builtin("repr")(mappings[name].attr("__name__"))) +
                                      " needs an object of keyword arguments under '" + nb::cast<std::string>(name) + "'")
                                         .c_str());
            }
            argv[name] = mappings[name](**kw);
        } else {
            argv[name] = member;
        }
    }
    nb::str extras_key("extras");
    bool extras_missing = false;
    for (size_t i : missing) extras_missing |= nb::str(d.arg_names[i]).equal(extras_key);
    if (d.take_extras && !extras_missing && dict_has(section, extras_key) &&
        PyDict_Check(nb::object(section[extras_key]).ptr())) {
        for (auto [key, value] : ql::checked<nb::dict>(section[extras_key], "extras"))
            if (!dict_has(argv, key)) argv[key] = value;
    }
    return section;
}

// The call's arguments: positional-only parameters (and everything before
// the surplus positional arguments) positionally, the rest by keyword.
struct Call {
    nb::list positional;
    nb::dict keywords;
};

Call call_arguments(const Decorated &d, nb::dict argv, nb::handle surplus) {
    const size_t nparams = d.arg_names.size();
    Call call;
    call.keywords = ql::steal_checked<nb::dict>(PyDict_Copy(argv.ptr()));
    if (surplus.is_valid()) {
        for (size_t i = 0; i < d.n_positional; ++i) {
            call.positional.append(argv[d.arg_names[i]]);
            PyDict_DelItem(call.keywords.ptr(), d.arg_names[i].ptr());
        }
        for (nb::handle v : surplus) call.positional.append(v);
        PyDict_DelItem(call.keywords.ptr(), d.arg_names[d.var_positional].ptr());
    } else {
        Py_ssize_t last = -1;
        for (size_t i = 0; i < nparams && d.kinds[i] == 0; ++i)
            if (dict_has(argv, d.arg_names[i])) last = (Py_ssize_t)i;
        for (Py_ssize_t i = 0; i <= last; ++i) {
            nb::handle name = d.arg_names[i];
            if (dict_has(argv, name)) {
                call.positional.append(argv[name]);
                PyDict_DelItem(call.keywords.ptr(), name.ptr());
            } else if (d.defaults[i].is_valid()) {
                call.positional.append(d.defaults[i]);
            } else {
                break;  // the function reports the missing argument itself
            }
        }
    }
    return call;
}

// Calls the function with its configuration recorded as the current scan's
// while it runs.
nb::object call_recorded(const Decorated &d, nb::handle record, const Call &call) {
    nb::list names = store("_current_scan_names");
    nb::list records = store("_current_scan_configs");
    names.append(d.key);
    records.append(record);
    nb::object result;
    try {
        nb::object pos = nb::steal(PyList_AsTuple(call.positional.ptr()));
        if (!pos.is_valid()) throw nb::python_error();
        result = nb::steal(PyObject_Call(d.fn.ptr(), pos.ptr(), call.keywords.ptr()));
        if (!result.is_valid()) throw nb::python_error();
    } catch (...) {
        pop_last(names);
        pop_last(records);
        throw;
    }
    pop_last(names);
    pop_last(records);
    return result;
}

nb::object call_decorated(const Decorated &d, nb::args args, nb::kwargs kwargs) {
    const size_t nparams = d.arg_names.size();
    nb::object surplus;  // null unless positional arguments overflow into *args
    nb::dict argv = bind_arguments(d, args, kwargs, surplus);
    std::vector<size_t> missing;
    for (size_t i = 0; i < nparams; ++i)
        if (d.kinds[i] != 2 && d.kinds[i] != 4 && !dict_has(argv, d.arg_names[i])) missing.push_back(i);
    nb::object default_params = fill_from_config(d, argv, missing);

    nb::dict record = actual_config(d.arg_names, d.defaults, argv, default_params);
    ql::checked<nb::dict>(global("_current_overriden_config"), "quor_lumbrel.core.config._current_overriden_config")[d.key] = record;
    return call_recorded(d, record, call_arguments(d, argv, surplus));
}

nb::object decorate(nb::handle fn, nb::object key, bool take_extras) {
    auto d = std::make_shared<Decorated>();
    d->fn = nb::borrow(fn);
    d->key = std::move(key);
    d->take_extras = take_extras;
    nb::object sig = S.inspect().attr("signature")(fn);
    d->arg_names = ql::to_list(sig.attr("parameters").attr("keys")());
    d->defaults = signature_defaults(sig, d->arg_names);
    bool positional_open = true;
    for (nb::handle param : sig.attr("parameters").attr("values")()) {
        int kind = ql::as_integer<int>(ql::builtin("int")(param.attr("kind")));
        if (kind == 2) {
            d->var_positional = (Py_ssize_t)d->kinds.size();
            positional_open = false;
        }
        if (kind > 1) positional_open = false;
        if (positional_open) ++d->n_positional;
        d->kinds.push_back(kind);
    }
    nb::object qn = nb::getattr(fn, "__qualname__", nb::getattr(fn, "__name__", nb::str("function")));
    d->qualname = nb::cast<std::string>(ql::builtin("str")(qn));
    nb::object impl = nb::cpp_function([d](nb::args args, nb::kwargs kwargs) { return call_decorated(*d, args, kwargs); });
    return ql::wrap_as(fn, impl, sig);
}

}  // namespace

QL_MODULE("quor_lumbrel.core.config", m) {
    m.attr("_current_config") = nb::list();
    m.attr("_current_pipeline_and_run_ids") = nb::list();
    m.attr("_current_scan_names") = nb::list();
    // The effective configuration of each decorated call in progress, beside its key.
    m.attr("_current_scan_configs") = nb::list();
    m.attr("_current_overriden_config") = nb::dict();

    nb::object str_t = ql::builtin("str");
    nb::list fields;
    fields.append(nb::make_tuple("name", str_t));
    fields.append(nb::make_tuple("run_id", str_t));
    nb::dict frozen;
    frozen["frozen"] = true;
    m.attr("PipelineDetails") = ql::make_dataclass("PipelineDetails", m, fields, frozen);

    m.attr("DataclassEnhancedJSONEncoder") =
        ql::Class("DataclassEnhancedJSONEncoder", m)
            .bases({S.json().attr("JSONEncoder")})
            .doc("A JSON encoder that also writes dataclass instances, as the mapping of their fields.")
            .method("default", &encoder_default, nb::arg("self"), nb::arg("o"),
                    ql::hints({{"o", nb::str("Any")}, {"return", nb::str("Any")}}),
                    "The mapping of the fields of the dataclass instance `o`; anything else as the base encoder "
                    "does (`TypeError` for what it cannot encode).")
            .build();

    nb::object ConfigBlock =
        ql::Class("_ConfigBlock", m)
            .method("__init__", &config_block_init, nb::arg("self"), nb::arg("src"))
            .method("__enter__", &config_block_enter, nb::arg("self"))
            .method("__exit__", &config_block_exit, nb::arg("self"), nb::arg("exc_type"), nb::arg("exc_value"),
                    nb::arg("traceback"))
            .build();
    m.attr("_ConfigBlock") = ConfigBlock;
    nb::object PipelineBlock =
        ql::Class("_PipelineDetailsBlock", m)
            .method("__init__", &pipeline_block_init, nb::arg("self"), nb::arg("pipeline_name"), nb::arg("run_id") = nb::none())
            .method("__enter__", &pipeline_block_enter, nb::arg("self"))
            .method("__exit__", &pipeline_block_exit, nb::arg("self"), nb::arg("exc_type"), nb::arg("exc_value"),
                    nb::arg("traceback"))
            .build();
    m.attr("_PipelineDetailsBlock") = PipelineBlock;

    // A configuration file is named by a text path or a path object.
    nb::object path_t = ql::subscript(ql::imp("typing").attr("Union"),
                                      nb::make_tuple(str_t, ql::subscript(ql::imp("os").attr("PathLike"), str_t)));
    ql::def(m, "quor_config", [ConfigBlock](nb::handle src) { return ConfigBlock(src); }, nb::arg("src"),
            ql::hints({{"src", path_t}, {"return", nb::str("ContextManager[None]")}}),
            "A context manager under which the configuration read from the JSON file `src` is the current one.\n\n"
            "The file is read on entry; on exit the configuration it added is removed again (whatever was loaded "
            "inside the block stays).\n\nParameters\n----------\nsrc : str or os.PathLike\n    The JSON file.\n\n"
            "Returns\n-------\ncontext manager\n    Used in a `with` statement (it binds nothing to `as`).\n");
    ql::def(m, "quor_pipeline_details", [PipelineBlock](nb::handle name, nb::handle run_id) { return PipelineBlock(name, run_id); },
        nb::arg("pipeline_name"), nb::arg("run_id") = nb::none(),
        ql::hints({{"pipeline_name", str_t}, {"run_id", nb::str("str | None")},
                   {"return", nb::str("ContextManager[PipelineDetails]")}}),
        "A context manager under which `get_pipeline_details()` tells the given pipeline and run.\n\n"
        "Parameters\n----------\npipeline_name : str\n    The pipeline's name.\nrun_id : str, optional\n    The "
        "run's identifier (default: a fresh UUID on entry).\n\nReturns\n-------\ncontext manager\n    Its `__enter__` returns the "
        "`PipelineDetails`.\n");
    // A configuration is whatever JSON value its file holds.
    ql::def(m, "load_config", &load_config, nb::arg("src"), ql::hints({{"src", path_t}, {"return", nb::str("Any")}}),
            "Read the JSON file `src` and make it the current configuration, until `clear_config`; returns the "
            "parsed content.");
    ql::def(m, "get_config", &get_config, ql::hints({{"return", nb::str("Any")}}), "The current configuration (the innermost one loaded), or None.");
    ql::def(m, "get_function_config", &get_function_config,
            ql::hints({{"return", nb::str("dict[str, dict[str, Any]] | None")}}),
            "The arguments the innermost configured call in progress runs with, as {its configuration key: "
            "{argument: value}}, or None outside such a call.");
    ql::def(m, "get_pipeline_details", &get_pipeline_details, ql::hints({{"return", nb::str("PipelineDetails | None")}}),
            "The `PipelineDetails` of the innermost `quor_pipeline_details` block, or None.");
    ql::def(m, "clear_config", &clear_config, "Forget every loaded configuration.");

    nb::dict mappings;
    mappings["bias_params"] = S.BiasParams.get();
    m.attr("INSTANCE_MAPPINGS") = mappings;
    nb::object typing = S.typing.get();
    nb::object callable_any = ql::subscript(typing.attr("Callable"), nb::make_tuple(nb::ellipsis(), typing.attr("Any")));
    nb::object FuncT = ql::typevar("FuncT", false, false, callable_any);
    FuncT.attr("__module__") = kMod;
    m.attr("FuncT") = FuncT;

    ql::def(m, "_build_actual_config", &build_actual_config, nb::arg("function_sig"),
                     nb::arg("arg_names"), nb::arg("current_wrapped_args"), nb::arg("default_params") = nb::none());
    // The decorated function keeps the signature of `fn`.
    const nb::object callable_t = nb::str("Callable[..., Any]");
    ql::def(m, "use_config_for_missing_args", [](nb::handle fn) { return decorate(fn, fn.attr("__name__"), true); }, nb::arg("fn"),
            ql::hints({{"fn", callable_t}, {"return", callable_t}}),
            "Decorate `fn` so that the arguments a caller leaves out come from the section of the current "
            "configuration named after the function (entries it has no parameter for go to its `**kwargs`); the "
            "arguments it runs with are recorded for `get_function_config`.");
    ql::def(m, "use_config_section_for_missing_args", [](nb::handle section_name) {
            nb::object key = nb::borrow(section_name);
            return ql::function("decorator", "use_config_section_for_missing_args.<locals>.decorator", kMod,
                                [key](nb::handle fn) { return decorate(fn, key, false); }, nb::arg("fn"),
                                ql::hints({{"fn", nb::str("Callable[..., Any]")}, {"return", nb::str("Callable[..., Any]")}}),
                                "Decorate `fn` so that omitted arguments come from the configuration section.");
        },
        nb::arg("section_name"),
        ql::hints({{"section_name", str_t}, {"return", nb::str("Callable[[Callable[..., Any]], Callable[..., Any]]")}}),
        "A decorator like `use_config_for_missing_args`, taking the omitted arguments from the configuration "
        "section `section_name` (its other entries are ignored).");
}
