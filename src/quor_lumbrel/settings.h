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

}  // namespace quor
