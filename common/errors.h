// Raising the host's own exception classes. Errors of the logic leave C++ as
// Python exceptions (py::error_already_set), so plug-in and host errors and
// our own travel the same road and keep their exact class. The OS helpers'
// OsError takes its host form here, once: through the translator every
// module installs, and in the handlers below that look at an error.
#pragma once

#include <string>

#include "common/os_error.h"
#include "common/py.h"

namespace brenvik {

namespace detail {
inline void append_text(py::list& parts, const char* piece) { parts.append(py::str(piece)); }
inline void append_text(py::list& parts, const std::string& piece) { parts.append(py::str(piece)); }
inline void append_text(py::list& parts, py::handle piece) { parts.append(py::str(piece)); }
}  // namespace detail

// Joins texts and Python values (rendered with str()) into one Python str.
// Built on the Python side so names holding any character survive intact.
template <typename... Parts>
py::str cat(const Parts&... parts) {
    py::list pieces;
    (detail::append_text(pieces, parts), ...);
    return py::str("").attr("join")(pieces);
}

[[noreturn]] void raise(PyObject* type, py::handle message);
[[noreturn]] void raise(PyObject* type, const std::string& message);

// Sets the host's error for an OsError: the OSError subclass errno selects
// (FileNotFoundError, FileExistsError, ...), with errno, strerror and the
// file name, as the host raises it; one with a message of its own carries
// errno and that message.
void set_os_error(const OsError& error);

// Installs the translation of OsError for the functions of the module being
// initialised; BRENVIK_MODULE calls it first.
void translate_os_errors();

// The host's name of a value's type, as type(value).__name__ gives it.
py::str type_name(py::handle value);

// The message text of a Python exception, str(exception).
py::str message_text(const py::error_already_set& error);

// True for ordinary errors (Exception); false for interrupts and exit
// requests, which per-case handlers must let through.
bool is_ordinary(const py::error_already_set& error);

// Turns a C++ exception in flight into its Python form. Call inside a catch
// block; always throws py::error_already_set.
[[noreturn]] void rethrow_as_python();

// The exception in flight in its Python form, for a handler that looks at it
// and then raises it on. Call inside a catch block.
py::error_already_set caught_as_python();

// Runs `body`. When it raises an ordinary error, `on_error` sees the error in
// its host form before it propagates; interrupts and exit requests pass
// straight through. An error of `on_error` itself propagates instead.
template <typename Body, typename OnError>
decltype(auto) on_ordinary_error(Body&& body, OnError&& on_error) {
    try {
        return body();
    } catch (...) {
        py::error_already_set error = caught_as_python();
        if (is_ordinary(error)) on_error(error);
        throw error;
    }
}

}  // namespace brenvik
