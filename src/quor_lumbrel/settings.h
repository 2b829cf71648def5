// Deployment settings and per-user folders of the application.
//
// Credentials and keys are never built in: they come from the process
// environment or, failing that, from the per-user `.env` file in the user data
// folder. The user folders are platformdirs' folders for the application name
// "quor_lumbrel" and, as author, the maker's domain name (QUOR_APP_AUTHOR).
#pragma once
#include "ql/pch.h"

namespace quor {
namespace nb = nanobind;

// platformdirs' user data / configuration folder (text); nothing is created.
nb::object user_data_dir();
nb::object user_config_dir();

// The value of a setting: the environment first, then the per-user `.env`.
// Missing and empty values both give nullopt.
std::optional<std::string> setting(const char *name);

// The LLM switch, one reading for every user of an outside model: the
// environment's QUOR_LLM_ENABLED, trimmed and in any case, is off for "0",
// "false", "no", "off" and the empty text, and unset counts as off. A user who
// wrote "false" never has data sent to a model.
bool llm_enabled();

// The Fernet key that protects what the system keeps on disk for the user
// (the login store, the access tokens of cached telemetry). QUOR_LOGIN_STORE_KEY
// when set; otherwise a key generated once per user and kept in an owner-only
// file of the user data folder. Returned as a Python bytes object.
nb::object store_key();

// A Fernet cipher built from store_key().
nb::object store_cipher();

// Writes `data` to `path` so that readers only ever see the old or the new
// content, with owner-only permissions from the first byte on.
void write_private_file_atomic(const std::string &path, std::string_view data);

// The per-user `.env`, in python-dotenv's format.
//
// One change of a key: with a value, every line of the key becomes
// KEY='value' (or the line is added at the end), as python-dotenv's set_key
// writes it; without one (an invalid handle), every line of the key goes, as
// its unset_key does.
struct DotenvChange {
    const char *key;
    nb::object value;
};
// Applies `changes` in order to the file at `path` and puts the result in place
// with one rename: after a crash at any moment the file holds its old text or
// its new one, never a part. Other lines, comments and blank lines are kept as
// they are; the file stays readable by its owner only. A value that UTF-8
// cannot hold raises UnicodeEncodeError and changes nothing.
void update_dotenv(const std::string &path, const std::vector<DotenvChange> &changes);

// Removes, silently, the temporary copies of `.env` that an update cut short
// left in `folder`: this system's own (".env.saving-" and six letters or
// digits, no longer locked by a running update), and the empty owner-only
// ".tmp_" copies of python-dotenv's rewrites that earlier updates made.
void remove_dotenv_leftovers(const std::string &folder);

}  // namespace quor
