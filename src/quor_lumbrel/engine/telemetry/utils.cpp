// quor_lumbrel.engine.telemetry.utils: the anonymous id of this installation.
//
// The id is an HMAC-SHA256, under the anonymous-id key (QUOR_ANONYMOUS_ID_KEY),
// of the host's hardware address, or of a random id kept in the user
// configuration folder on hosts without a usable hardware address. Without a
// key a hardware address is never hashed (an unkeyed hash of it could be
// reversed by trying every address); the random id is used instead.
#include "ql/checked.h"
#include "ql/classes.h"
#include "ql/module.h"
#include "quor_lumbrel/settings.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use; a test replaces one by
// setting the module attribute of its name.
struct State {
    ql::Ref hashlib{"hashlib", "hashlib"};
    ql::Ref hmac{"hmac", "hmac"};
    ql::Ref logging{"logging", "logging"};
    ql::Ref os{"os", "os"};
    ql::Ref path{"path", "os.path"};
    ql::Ref pathlib{"pathlib", "pathlib"};
    ql::Ref uuid{"uuid", "uuid"};
    ql::Ref _get_or_create_fallback_id{"_get_or_create_fallback_id"};
    ql::Ref _get_stable_node{"_get_stable_node"};
};
ql::ModuleState<State> S("quor_lumbrel.engine.telemetry.utils");
}  // namespace


namespace {
namespace nb = nanobind;

constexpr const char *kMod = "quor_lumbrel.engine.telemetry.utils";
constexpr const char *kFallbackFile = "quor-userid.txt";

nb::object get_stable_node() {
    nb::object node = S.uuid().attr("getnode")();
    unsigned long long value = ql::as_integer<unsigned long long>(node);
    unsigned first_octet = (unsigned)((value >> 40) & 255u);
    if (first_octet & 1u) return nb::none();
    return node;
}

// Publishes the id with O_EXCL, so two processes starting at once keep one id.
bool publish_fallback(const std::string &path, const std::string &text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = ::write(fd, text.data(), text.size()) == (ssize_t)text.size();
    ok = (::close(fd) == 0) && ok;
    if (!ok) ::unlink(path.c_str());
    return ok;
}

nb::object get_or_create_fallback_id() {
    nb::object os_path = S.path.get();
    nb::object UUID = S.uuid().attr("UUID");
    nb::object folder = quor::user_config_dir();
    nb::object path = os_path.attr("join")(folder, kFallbackFile);
    auto read_existing = [&]() -> nb::object {
        nb::object text = S.pathlib().attr("Path")(path).attr("read_text")();
        return UUID(text.attr("strip")());
    };
    if (ql::truth(os_path.attr("exists")(path))) return read_existing();

    nb::object fresh = S.uuid().attr("uuid4")();
    try {
        // The folder is made here: without it no id could be kept and the
        // installation would get a new anonymous id at every start.
        S.os().attr("makedirs")(folder, nb::arg("exist_ok").none() = true);
        std::string text = nb::cast<std::string>(nb::str(fresh));
        if (!publish_fallback(nb::cast<std::string>(path), text)) {
            if (errno == EEXIST) return read_existing();
        }
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return fresh;
}

nb::object get_anonymous_user_id() {
    auto key = quor::setting("QUOR_ANONYMOUS_ID_KEY");
    nb::object node = key ? S._get_stable_node()() : nb::none();
    nb::object message;
    if (!key)
        S.logging().attr("getLogger")(kMod).attr("warning")(
            "The anonymous-id key is not configured (QUOR_ANONYMOUS_ID_KEY); using this installation's random id.");
    if (node.is_none())
        message = S._get_or_create_fallback_id()().attr("bytes");
    else
        message = node.attr("to_bytes")(6, "big");
    std::string key_text = key ? *key : std::string();
    nb::object digest = S.hmac().attr("new")(nb::bytes(key_text.data(), key_text.size()), message,
                                                     S.hashlib().attr("sha256"))
                            .attr("digest")();
    return S.uuid().attr("UUID")(nb::arg("bytes").none() = digest.attr("__getitem__")(ql::builtin("slice")(0, 16)));
}

}  // namespace

QL_MODULE("quor_lumbrel.engine.telemetry.utils", m) {
    ql::def(m, "_get_stable_node", &get_stable_node);
    ql::def(m, "_get_or_create_fallback_id", &get_or_create_fallback_id);
    ql::def(m, "get_anonymous_user_id", &get_anonymous_user_id,
            "Returns this installation's anonymous id: a UUID made of the hash keyed by `QUOR_ANONYMOUS_ID_KEY` of "
            "the host's hardware address, or, without a key or a usable address, of a random id kept in the user "
            "configuration folder.", ql::hints({{"return", ql::imp("uuid").attr("UUID")}}));
}
