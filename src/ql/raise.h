// Raising Python exceptions from native code, with what the matching raise
// statement would set on them.
#pragma once
#include "ql/pch.h"
#include <cerrno>

namespace ql {
namespace nb = nanobind;

// `raise type(message)`
[[noreturn]] inline void fail(PyObject *type, const std::string &message) {
    PyErr_SetString(type, message.c_str());
    throw nb::python_error();
}
// `raise ValueError(message)`
[[noreturn]] inline void fail_value(const std::string &message) { fail(PyExc_ValueError, message); }

// `raise type(message) from cause` in the except block that caught `cause`:
// the new exception's __cause__ and __context__ are `cause`. An invalid handle
// for `cause` raises the exception unchained.
[[noreturn]] inline void raise_from(nb::handle type, const std::string &message, nb::handle cause) {
    nb::object exc = nb::borrow(type)(nb::str(message.c_str(), message.size()));
    if (cause.is_valid()) {
        PyException_SetCause(exc.ptr(), nb::borrow(cause).release().ptr());
        PyException_SetContext(exc.ptr(), nb::borrow(cause).release().ptr());
    }
    PyErr_SetObject(type.ptr(), exc.ptr());
    throw nb::python_error();
}

// The OSError of the current errno for `path`: OSError(errno, strerror, path),
// which Python turns into the subclass the number names (FileNotFoundError,
// PermissionError, ...).
[[noreturn]] inline void raise_os_error(const std::string &path) {
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
    throw nb::python_error();
}
// The same for the error number `code` and `path` as given (any object, kept
// as the exception's filename).
[[noreturn]] inline void raise_os_error(int code, nb::handle path) {
    errno = code;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    throw nb::python_error();
}

}  // namespace ql
