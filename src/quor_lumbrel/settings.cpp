// Settings, user folders and owner-only files (see settings.h).
#include "quor_lumbrel/settings.h"
#include "ql/checked.h"
#include "ql/classes.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include "ql/state.h"
#include "ql/raise.h"

namespace {
// What this module calls outside itself, resolved on first use; a test replaces one by
// setting the module attribute of its name.
struct State {
    ql::Ref dotenv{"dotenv", "dotenv"};
    ql::Ref fernet{"fernet", "cryptography.fernet"};
    ql::Ref logging{"logging", "logging"};
    ql::Ref path{"path", "os.path"};
    ql::Ref platformdirs{"platformdirs", "platformdirs"};
};
ql::ModuleState<State> S("quor_lumbrel");
}  // namespace


namespace quor {
namespace {

constexpr const char *kAppName = "quor_lumbrel";
constexpr const char *kKeyFile = "session.key";

nb::object app_author() {
    // The author only names a folder level on some platforms; it is read from
    // the environment alone since the `.env` file itself lives in that folder.
    const char *v = std::getenv("QUOR_APP_AUTHOR");
    if (v && *v) return nb::str(v);
    return nb::none();
}

using ql::raise_os_error;

void make_private_dirs(const std::string &dir) {
    // Missing folders are made owner-only; existing ones are left as they are.
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = dir.find('/', pos + 1);
        partial = dir.substr(0, pos);
        if (partial.empty()) continue;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) raise_os_error(partial);
    }
}

std::string dirname_of(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Writes data into a fresh owner-only temporary file beside `path`; returns its name.
std::string write_temp(const std::string &path, std::string_view data) {
    std::string tmpl = path + ".XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    int fd = ::mkstemp(buf.data());  // created 0600
    if (fd < 0) raise_os_error(path);
    std::string tmp(buf.data());
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            errno = err;
            raise_os_error(path);
        }
        off += (size_t)n;
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        errno = err;
        raise_os_error(path);
    }
    return tmp;
}

std::optional<std::string> read_file(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        raise_os_error(path);
    }
    std::string out;
    char chunk[4096];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            errno = err;
            raise_os_error(path);
        }
        if (n == 0) break;
        out.append(chunk, (size_t)n);
    }
    ::close(fd);
    return out;
}

std::string trim(std::string s) {
    auto ws = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!s.empty() && ws(s.back())) s.pop_back();
    size_t i = 0;
    while (i < s.size() && ws(s[i])) ++i;
    return s.substr(i);
}

}  // namespace

nb::object user_data_dir() {
    return S.platformdirs().attr("user_data_dir")(kAppName, app_author());
}

nb::object user_config_dir() {
    return S.platformdirs().attr("user_config_dir")(kAppName, app_author());
}

std::optional<std::string> setting(const char *name) {
    if (const char *v = std::getenv(name)) {
        if (*v) return std::string(v);
        return std::nullopt;
    }
    nb::object os_path = S.path.get();
    nb::object env_file = os_path.attr("join")(user_data_dir(), ".env");
    if (!ql::truth(os_path.attr("isfile")(env_file))) return std::nullopt;
    nb::object values = S.dotenv().attr("dotenv_values")(env_file);
    nb::object v = values.attr("get")(name);
    if (v.is_none()) return std::nullopt;
    std::string s = nb::cast<std::string>(v);
    if (s.empty()) return std::nullopt;
    return s;
}

bool llm_enabled() {
    // os.environ, not getenv: a value set from Python is seen at once
    nb::object value = nb::module_::import_("os").attr("environ").attr("get")("QUOR_LLM_ENABLED", "0");
    if (!PyUnicode_Check(value.ptr())) return false;
    std::string v = nb::cast<std::string>(value.attr("strip")().attr("lower")());
    return !(v.empty() || v == "0" || v == "false" || v == "no" || v == "off");
}

void write_private_file_atomic(const std::string &path, std::string_view data) {
    make_private_dirs(dirname_of(path));
    std::string tmp = write_temp(path, data);
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        errno = err;
        raise_os_error(path);
    }
}

nb::object store_key() {
    if (auto v = setting("QUOR_LOGIN_STORE_KEY")) return nb::bytes(v->data(), v->size());

    std::string dir = nb::cast<std::string>(user_data_dir());
    std::string path = dir + "/" + kKeyFile;
    if (auto existing = read_file(path)) {
        std::string key = trim(*existing);
        if (!key.empty()) return nb::bytes(key.data(), key.size());
    }
    // First use for this user: make a key and publish it with link(), which
    // never replaces a file, so two processes starting at once agree on one key.
    nb::object fresh = S.fernet().attr("Fernet").attr("generate_key")();
    std::string key = nb::cast<std::string>(fresh.attr("decode")("ascii"));
    make_private_dirs(dir);
    std::string tmp = write_temp(path, key);
    int rc = ::link(tmp.c_str(), path.c_str());
    int err = errno;
    ::unlink(tmp.c_str());
    if (rc != 0) {
        if (err != EEXIST) {
            errno = err;
            raise_os_error(path);
        }
        auto winner = read_file(path);
        std::string other = winner ? trim(*winner) : std::string();
        if (other.empty()) {
            // An empty key file (left by a crash before this scheme) is replaced.
            write_private_file_atomic(path, key);
            return fresh;
        }
        return nb::bytes(other.data(), other.size());
    }
    S.logging().attr("getLogger")("quor_lumbrel").attr("info")(
        "Created a new login-store key for this user.");
    return fresh;
}

nb::object store_cipher() {
    return S.fernet().attr("Fernet")(store_key());
}

}  // namespace quor
