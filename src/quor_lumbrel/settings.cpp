// Settings, user folders and owner-only files (see settings.h).
#include "quor_lumbrel/settings.h"
#include "ql/checked.h"
#include "ql/classes.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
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
    ql::Ref io{"io", "io"};
    ql::Ref logging{"logging", "logging"};
    ql::Ref parse_stream{"parse_stream", "dotenv.parser", "parse_stream"};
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

// Writes all of `data` to `fd`; false with errno set when the system refuses.
bool write_all(int fd, std::string_view data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        off += (size_t)n;
    }
    return true;
}

// Closes `fd` and removes `tmp`, then raises the OSError of `err` for `path`.
[[noreturn]] void discard_temp(int fd, const std::string &tmp, int err, const std::string &path) {
    ::close(fd);
    ::unlink(tmp.c_str());
    errno = err;
    raise_os_error(path);
}

// Writes data into a fresh owner-only temporary file beside `path`; returns its name.
std::string write_temp(const std::string &path, std::string_view data) {
    std::string tmpl = path + ".XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    int fd = ::mkstemp(buf.data());  // created 0600
    if (fd < 0) raise_os_error(path);
    std::string tmp(buf.data());
    if (!write_all(fd, data)) discard_temp(fd, tmp, errno, path);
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

// ---------------------------------------------------------------- the `.env` file

namespace {

// The temporary copies that a rewrite of `.env` makes beside it: this prefix
// and mkstemp's six letters or digits.
constexpr const char *kDotenvTempPrefix = ".env.saving-";
constexpr size_t kDotenvTempLetters = 6;
// The names python-dotenv's own rewrites give their copies (`.tmp_` and eight
// of a-z, 0-9, _), which the system's earlier updates left behind when cut short.
constexpr const char *kDotenvLibraryPrefix = ".tmp_";
constexpr size_t kDotenvLibraryLetters = 8;

bool named_like(const std::string &name, const char *prefix, size_t letters, bool (*letter)(unsigned char)) {
    size_t n = std::strlen(prefix);
    if (name.size() != n + letters || name.compare(0, n, prefix) != 0) return false;
    for (size_t i = n; i < name.size(); ++i)
        if (!letter((unsigned char)name[i])) return false;
    return true;
}
bool temp_letter(unsigned char c) { return std::isalnum(c) != 0; }
bool library_letter(unsigned char c) { return std::islower(c) || std::isdigit(c) || c == '_'; }

// A fresh owner-only file named from `tmpl` (ending in XXXXXX), open and
// locked. The lock tells a start's clean-up that the file is being written;
// a clean-up that took the file in the instant before the lock was set has
// removed it, and another is made.
std::pair<int, std::string> locked_temp(const std::string &tmpl, const std::string &path) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        int fd = ::mkostemp(buf.data(), O_CLOEXEC);  // created 0600
        if (fd < 0) raise_os_error(path);
        std::string tmp(buf.data());
        int rc;
        do rc = ::flock(fd, LOCK_EX);
        while (rc != 0 && errno == EINTR);
        if (rc != 0) discard_temp(fd, tmp, errno, path);
        struct stat mine, named;
        if (::fstat(fd, &mine) == 0 && ::lstat(tmp.c_str(), &named) == 0 && mine.st_dev == named.st_dev &&
            mine.st_ino == named.st_ino)
            return {fd, tmp};
        ::close(fd);
    }
    errno = EAGAIN;
    raise_os_error(path);
}

// Puts `data` in place of the file at `path` with one rename, so that a crash
// at any moment leaves the old text or the new one: a temporary copy in the
// same folder, written and flushed to disk, with `mode`; then the folder's
// entry is flushed too.
void replace_file(const std::string &path, std::string_view data, mode_t mode) {
    std::string dir = dirname_of(path);
    auto [fd, tmp] = locked_temp(dir + "/" + kDotenvTempPrefix + std::string(kDotenvTempLetters, 'X'), path);
    if (!write_all(fd, data) || ::fchmod(fd, mode) != 0 || ::fsync(fd) != 0 ||
        ::rename(tmp.c_str(), path.c_str()) != 0)
        discard_temp(fd, tmp, errno, path);
    ::close(fd);
    // The new text is in place and on disk; a folder that cannot be flushed
    // (some file systems refuse) leaves at worst the old text after a crash.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

// The file's bindings as python-dotenv reads them: (key or None, the text it
// was read from); the texts joined give the whole file.
nb::object dotenv_bindings(nb::handle text) {
    return nb::steal(PySequence_List(S.parse_stream()(S.io().attr("StringIO")(text)).ptr()));
}

bool binding_of(nb::handle binding, const nb::str &key) {
    nb::object k = binding.attr("key");
    return !k.is_none() && k.equal(key);
}

// The text after python-dotenv's set_key with its defaults: every line of
// the key becomes KEY='value', or the line is added at the end.
nb::object with_key(nb::handle text, const char *key, nb::handle value) {
    nb::str name(key);
    nb::object escaped = value.attr("replace")("\\", "\\\\").attr("replace")("'", "\\'");
    nb::object line = name + nb::str("='") + escaped + nb::str("'\n");
    nb::list out;
    bool replaced = false, missing_newline = false;
    for (nb::handle b : dotenv_bindings(text)) {
        if (binding_of(b, name)) {
            out.append(line);
            replaced = true;
        } else {
            nb::object original = b.attr("original").attr("string");
            out.append(original);
            missing_newline = !ql::truth(original.attr("endswith")("\n"));
        }
    }
    if (!replaced) {
        if (missing_newline) out.append(nb::str("\n"));
        out.append(line);
    }
    return nb::str("").attr("join")(out);
}

// The text after python-dotenv's unset_key: every line of the key is gone.
nb::object without_key(nb::handle text, const char *key) {
    nb::str name(key);
    nb::list out;
    for (nb::handle b : dotenv_bindings(text))
        if (!binding_of(b, name)) out.append(b.attr("original").attr("string"));
    return nb::str("").attr("join")(out);
}

}  // namespace

void update_dotenv(const std::string &path, const std::vector<DotenvChange> &changes) {
    std::optional<std::string> old = read_file(path);
    nb::object text = old ? nb::bytes(old->data(), old->size()).attr("decode")("utf-8") : nb::str("");
    for (const DotenvChange &c : changes)
        text = c.value.is_valid() ? with_key(text, c.key, c.value) : without_key(text, c.key);
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!utf8) throw nb::python_error();
    // The file holds provider keys: never readable by others, whatever it was.
    struct stat st;
    mode_t mode = (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ? (st.st_mode & 0700) : 0600;
    replace_file(path, std::string_view(utf8, (size_t)size), mode);
}

void remove_dotenv_leftovers(const std::string &folder) {
    DIR *d = ::opendir(folder.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (struct dirent *e = ::readdir(d)) {
        std::string name(e->d_name);
        if (named_like(name, kDotenvTempPrefix, kDotenvTempLetters, temp_letter) ||
            named_like(name, kDotenvLibraryPrefix, kDotenvLibraryLetters, library_letter))
            names.push_back(std::move(name));
    }
    int dfd = ::dirfd(d);
    for (const std::string &name : names) {
        int fd = ::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st, now;
        bool ours = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
        // The library's copies are taken only as it leaves them when cut short
        // before writing: empty and owner-only. Anything else of that name
        // may be someone's file.
        if (ours && name.compare(0, std::strlen(kDotenvLibraryPrefix), kDotenvLibraryPrefix) == 0)
            ours = st.st_size == 0 && (st.st_mode & 07777) == 0600;
        // A copy still locked is being written by a running update.
        if (ours && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::fstatat(dfd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
            now.st_ino == st.st_ino)
            ::unlinkat(dfd, name.c_str(), 0);
        ::close(fd);
    }
    ::closedir(d);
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
