// quor_lumbrel.core.db.events: the library's synchronous event bus.
//
// Handlers of one event live in a weak set: a handler stays registered only
// while something else owns it (the database handlers are module functions,
// ql.Function objects, which can be weakly referenced). Global handlers are
// held strongly. Dispatch calls every handler on the raiser's thread and lets
// the first error through.
#include "ql/classes.h"
#include "ql/module.h"
#include "ql/state.h"
#include "quor_lumbrel/db_store.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref collections{"collections", "collections"};
    ql::Ref WeakSet{"WeakSet", "weakref", "WeakSet"};
    // Both tables are module attributes that the module body below creates, so that body has to
    // run before any handler is registered or event raised.
    ql::Ref EVENT_HANDLERS{"EVENT_HANDLERS"};
    ql::Ref GLOBAL_HANDLERS{"GLOBAL_HANDLERS"};
};
ql::ModuleState<State> S("quor_lumbrel.core.db.events");
}  // namespace

namespace {
namespace nb = nanobind;

constexpr const char *kMod = "quor_lumbrel.core.db.events";


// Calls each handler in turn and drops its result. A null `first` passes `args` unchanged; a valid
// one is put in front. For event E raised with (1, 2), an event handler gets (1, 2) and a global
// handler gets (E, 1, 2).
void call_all(nb::handle handlers, nb::handle first, nb::args args) {
    // This walks the live set, not a copy, so a handler that adds to the set being walked makes
    // the next step raise RuntimeError.
    nb::object it = nb::steal(PyObject_GetIter(handlers.ptr()));
    if (!it.is_valid()) throw nb::python_error();
    while (PyObject *h = PyIter_Next(it.ptr())) {
        // Owning the reference keeps a weakly registered handler alive until its call has
        // returned.
        nb::object handler = nb::steal(h);
        quor::store::before_handler(handler);  // a handler of another's computes with no lock held
        nb::object call_args = args;
        if (first.is_valid()) call_args = nb::make_tuple(first) + args;
        nb::object r = nb::steal(PyObject_Call(handler.ptr(), call_args.ptr(), nullptr));
        if (!r.is_valid()) throw nb::python_error();
    }
    // PyIter_Next returns null both at the end and on failure; only the pending error tells the
    // two apart.
    if (PyErr_Occurred()) throw nb::python_error();
}

void handle_event(nb::handle event, nb::args args) {
    // Indexing the defaultdict gives an event without handlers a new empty set, so raising it is
    // no KeyError. Event handlers run before global ones, and an error in any of them skips all
    // that remain.
    call_all(S.EVENT_HANDLERS()[event], nb::handle(), args);
    call_all(S.GLOBAL_HANDLERS(), event, args);
}

// Adding to a set makes a repeated registration harmless: the handler is still called once per
// event.
void register_handler(nb::handle event_type, nb::handle handler) { S.EVENT_HANDLERS()[event_type].attr("add")(handler); }

// Returns false for a handler that was not registered; an unhashable one raises TypeError from the
// membership test.
bool remove_global_handler(nb::handle handler) {
    int has = PySet_Contains(S.GLOBAL_HANDLERS().ptr(), handler.ptr());
    if (has < 0) throw nb::python_error();
    if (!has) return false;
    if (PySet_Discard(S.GLOBAL_HANDLERS().ptr(), handler.ptr()) < 0) throw nb::python_error();
    return true;
}

}  // namespace

QL_MODULE("quor_lumbrel.core.db.events", m) {
    m.attr("__doc__") = "Decoupling database and rest of apps.";
    std::vector<std::pair<std::string, nb::object>> members;
    for (const char *name : {"PROJECT_CREATED", "PROJECT_UPDATED", "PROJECT_KPIS_UPDATED", "DB_RECORD_CREATED",
                             "VALIDATE_PERMISSIONS_TO_RUN_PIPELINE", "SNAPSHOT_CREATED", "SCAN_STARTED",
                             "SCAN_FINISHED", "SCAN_EXECUTION_FINISHED", "SUMMARY_CREATED", "DATA_PROFILE_CREATED",
                             "DATASET_CREATED"}) {
        std::string value = name;
        // PROJECT_KPIS_UPDATED becomes "project-kpis-updated". The cast to unsigned char matters
        // because tolower is undefined for negative values other than EOF.
        for (char &c : value) c = c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        members.emplace_back(name, nb::str(value.c_str()));
    }
    // These values are spelled out because the loop's rule would turn the leading underscore into
    // a hyphen, giving "-test".
    members.emplace_back("_TEST", nb::str("test-event"));
    members.emplace_back("_TEST2", nb::str("test-event-2"));
    nb::object events = ql::make_enum("Events", m, members);
    events.attr("__doc__") = "The events of the library's event bus; each value is the event's name in lower case, "
                             "words joined by hyphens.";
    m.attr("Events") = events;

    // The WeakSet class itself is the default factory, called with no arguments the first time an
    // event is looked up.
    m.attr("EVENT_HANDLERS") = S.collections().attr("defaultdict")(S.WeakSet.get());
    m.attr("GLOBAL_HANDLERS") = nb::set();
    nb::dict declared;
    declared["EVENT_HANDLERS"] = nb::str("collections.defaultdict[Events, weakref.WeakSet[collections.abc.Callable[..., Any]]]");
    declared["GLOBAL_HANDLERS"] = nb::str("set[collections.abc.Callable[..., Any]]");
    m.attr("__annotations__") = declared;
    // A handler is called with the event's arguments; what it returns is dropped.
    nb::str handler_t("collections.abc.Callable[..., Any]");

    m.attr("handle_event") = ql::make_typed_function(nb::cpp_function(&handle_event, nb::arg("event"), nb::arg("args")),
                                                     "handle_event", "handle_event", kMod,
                                                     {ql::Param{"event", ql::Kind::PositionalOrKeyword, nb::object(), nb::str("Events")},
                                                      ql::Param{"args", ql::Kind::VarPositional, nb::object(), nb::str("Any")}},
                                                     nb::none(), "Handle the named event");
    ql::def(m, "register_handler", &register_handler, nb::arg("event_type"), nb::arg("handler"),
            ql::hints({{"event_type", nb::str("Events")}, {"handler", handler_t}}),
            "Call `handler` for each event of `event_type`. The handler is held weakly: it stays registered while "
            "something else keeps it alive.");
    // The plain set owns its handlers, so a lambda with no other owner stays registered here until
    // it is removed.
    ql::def(m, "add_global_handler", [](nb::handle h) { S.GLOBAL_HANDLERS().attr("add")(h); }, nb::arg("handler"),
            ql::hints({{"handler", handler_t}}), "Add a handler to be called for each event");
    ql::def(m, "remove_global_handler", &remove_global_handler, nb::arg("handler"), ql::hints({{"handler", handler_t}}),
            "Remove a global handler");
    // The two handler tables are left out, so a star import does not bring them in.
    nb::list all;
    for (const char *n : {"handle_event", "register_handler", "Events", "add_global_handler", "remove_global_handler"})
        all.append(n);
    m.attr("__all__") = all;
}
