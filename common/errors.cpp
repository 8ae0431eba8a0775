#include "common/errors.h"

#include <cerrno>
#include <exception>

#include "common/paths.h"

namespace brenvik {

void raise(PyObject* type, py::handle message) {
    PyErr_SetObject(type, message.ptr());
    throw py::error_already_set();
}

void raise(PyObject* type, const std::string& message) { raise(type, py::str(message)); }

void raise_os_error(int error_number, const std::string& filename) {
    errno = error_number;
    py::str name = py_path(filename);
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
    throw py::error_already_set();
}

py::str type_name(py::handle value) {
    return py::str(py::type::handle_of(value).attr("__name__"));
}

py::str message_text(const py::error_already_set& error) { return py::str(error.value()); }

bool is_ordinary(const py::error_already_set& error) { return error.matches(PyExc_Exception); }

void rethrow_as_python() {
    try {
        throw;
    } catch (py::error_already_set&) {
        throw;
    } catch (py::builtin_exception& error) {
        error.set_error();
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    }
    throw py::error_already_set();
}

}  // namespace brenvik
