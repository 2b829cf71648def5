// quor_lumbrel.agent.prompts.prompt: the abstract kind of generated prompt, a
// text whose content its concrete class builds once, at construction.
#include "quor_lumbrel/agent/agent_common.h"

namespace {
namespace nb = nanobind;
constexpr const char *kMod = "quor_lumbrel.agent.prompts.prompt";

// Prompt(*args, **kwargs): str.__new__(cls, cls._create_prompt(*args, **kwargs))
nb::object prompt_new(nb::handle cls, nb::args args, nb::kwargs kwargs) {
    // Called on the class because no instance exists yet. The arguments pass through unchanged, so
    // the concrete class's _create_prompt decides which are accepted, and an exception it raises
    // means no prompt is made.
    nb::object content = cls.attr("_create_prompt")(*args, **kwargs);
    // Goes to str's own __new__, since calling cls would come back to this function without end.
    // Passing cls makes the result an instance of the concrete class; content that is not text is
    // turned into its string form, so 3 gives "3".
    return nb::handle((PyObject *)&PyUnicode_Type).attr("__new__")(cls, content);
}

nb::object no_prompt(nb::args, nb::kwargs) { return nb::none(); }

}  // namespace

QL_MODULE("quor_lumbrel.agent.prompts.prompt", m) {
    using quor::agents::Param;
    nb::object abc = quor::agents::imp("abc");
    // Whatever the concrete class's `_create_prompt` takes is passed through.
    nb::object any_t = nb::str("Any");
    // Below, staticmethod is wrapped round abstractmethod, the order abc requires. Being static,
    // the member receives just the constructor's arguments, without cls.
    nb::object create = quor::agents::native("_create_prompt", "Prompt._create_prompt", kMod, &no_prompt,
                                   {Param{"args", ql::Kind::VarPositional}, Param{"kwargs", ql::Kind::VarKeyword}});
    m.attr("Prompt") =
        ql::Class("Prompt", m)
            .bases({ql::builtin("str"), abc.attr("ABC")})
            .doc("A generated prompt: a text whose content the concrete class's `_create_prompt` builds from the "
                 "constructor's arguments, once.")
            .function_member("__new__", quor::agents::typed_native("__new__", "Prompt.__new__", kMod, &prompt_new,
                                                   {Param{"cls"}, Param{"args", ql::Kind::VarPositional, {}, any_t},
                                                    Param{"kwargs", ql::Kind::VarKeyword, {}, any_t}},
                                                   nb::str("Prompt")),
                             1)
            .attr("_create_prompt", ql::builtin("staticmethod")(abc.attr("abstractmethod")(create)))
            .build();
}
