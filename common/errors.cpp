/*
 * Turns C++ failures into pending Python exceptions. raise sets a type and message, then throws
 * error_already_set. set_os_error builds the errno-selected OSError for an OsError.
 * rethrow_as_python sorts an in-flight exception into its Python form, and translate_os_errors
 * installs the OsError case as this module's pybind11 translator.
 */
#include "common/errors.h"

#include <cerrno>
#include <exception>

namespace brenvik {

void raise(PyObject* type, py::handle message) {
    PyErr_SetObject(type, message.ptr());
    throw py::error_already_set();
}

void raise(PyObject* type, const std::string& message) { raise(type, py::str(message)); }

void set_os_error(const OsError& error) {
    // With its own message, an OsError becomes OSError(errno, message). Without one, the host
    // builds the text from errno and sets the path as the file name.
    if (!error.message().empty()) {
        // OSError(errno, message) is the subclass errno selects. The message
        // quotes a path: the file system's bytes.
        const std::string& message = error.message();
        PyObject* text = PyUnicode_DecodeFSDefaultAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
        if (text == nullptr) return;  // its MemoryError stands
        PyObject* raised = PyObject_CallFunction(PyExc_OSError, "iN", error.error_number(), text);
        if (raised == nullptr) return;  // its own error stands
        // Calling OSError with an errno yields an instance of the matching subclass, so raising it
        // under its own type keeps, for example, FileNotFoundError for ENOENT.
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(raised)), raised);
        Py_DECREF(raised);
        return;
    }
    const std::string& path = error.path();
    PyObject* name = PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
    if (name == nullptr) return;  // its MemoryError stands
    // The host call reads errno itself, so errno is taken from the OsError just before it.
    errno = error.error_number();
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name);
    Py_DECREF(name);
}

void translate_os_errors() {
    py::register_local_exception_translator([](std::exception_ptr in_flight) {
        try {
            if (in_flight) std::rethrow_exception(in_flight);
        } catch (const OsError& error) {
            set_os_error(error);
        }
    });
}

py::str type_name(py::handle value) { return py::str(py::type::handle_of(value).attr("__name__")); }

py::str message_text(const py::error_already_set& error) { return py::str(error.value()); }

bool is_ordinary(const py::error_already_set& error) { return error.matches(PyExc_Exception); }

void rethrow_as_python() {
    try {
        // Rethrows so the clauses below can dispatch on the type. bad_alloc derives from
        // std::exception, so it must be caught before that clause.
        throw;
    } catch (py::error_already_set&) {
        throw;
    } catch (OsError& error) {
        set_os_error(error);
    } catch (py::builtin_exception& error) {
        error.set_error();
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    }
    throw py::error_already_set();
}

py::error_already_set caught_as_python() {
    try {
        rethrow_as_python();
    } catch (py::error_already_set& error) {
        return error;
    }
}

}  // namespace brenvik
