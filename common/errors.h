// Raising the host's own exception classes. Every error leaves C++ as a
// Python exception (py::error_already_set), so plug-in and host errors and
// our own travel the same road and keep their exact class.
#pragma once

#include <string>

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

// OSError subclass chosen from errno (FileNotFoundError, FileExistsError,
// ...), carrying errno, strerror and the file name, as the host raises it.
[[noreturn]] void raise_os_error(int error_number, const std::string& filename);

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

}  // namespace brenvik
