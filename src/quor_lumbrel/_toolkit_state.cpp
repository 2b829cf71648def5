// quor_lumbrel._toolkit_state: a module whose collaborators live in a
// ql::ModuleState, so the toolkit's resolution and replacement can be tested
// on a real module. Not part of the public package.
#include "ql/classes.h"
#include "ql/function.h"
#include "ql/module.h"
#include "ql/state.h"

namespace {
namespace nb = nanobind;

const char *const MOD = "quor_lumbrel._toolkit_state";

struct State {
    ql::Ref colorsys{"colorsys", "colorsys"};
    ql::Ref join{"join", "os.path", "join"};
    ql::Ref decode{"decode", "json", "decoder.JSONDecoder.decode"};
    ql::Ref own{"OWN_VALUE"};
    ql::Ref made{"made", [] { return nb::object(nb::str("made once")); }};
};
ql::ModuleState<State> S(MOD);

// A state owned by a module that nothing loads until a test places one in
// sys.modules, as a package owns the state of its headers' helpers.
struct OwnedElsewhere {
    ql::Ref colorsys{"colorsys", "colorsys"};
};
ql::ModuleState<OwnedElsewhere> T("quor_lumbrel_toolkit_state_owner");

nb::object use(std::string name) {
    for (const ql::Ref *ref : {&S.colorsys, &S.join, &S.decode, &S.own, &S.made})
        if (name == ref->name()) return ref->get();
    throw nb::key_error(name.c_str());
}

}  // namespace

QL_MODULE("quor_lumbrel._toolkit_state", m) {
    m.attr("OWN_VALUE") = nb::int_(7);
    ql::def(m, "use", &use, nb::arg("name"));
    ql::def(m, "use_owned_elsewhere", [] { return T.colorsys.get(); });
}
