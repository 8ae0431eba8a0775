/*
 * Reads a seconds setting through os.environ and the host's own float parsing, and turns a
 * malformed value into a ValueError chained from the parser's error.
 */
#include "common/environment.h"

#include "common/errors.h"
#include "common/problem_text.h"

namespace brenvik {

py::float_ seconds_from_environment(const char* name, const char* fallback) {
    // Through os.environ, so a value set by the host after start-up counts.
    py::object environ = py::module_::import("os").attr("environ");
    py::object text = environ.attr("get")(name, fallback);
    PyObject* value = PyFloat_FromString(text.ptr());
    if (value != nullptr) return py::reinterpret_steal<py::float_>(value);
    // Only a ValueError from the parse is reworded. Any other pending error, such as a
    // MemoryError, propagates unchanged.
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
    py::error_already_set error;
    py::raise_from(error, PyExc_ValueError,
                   cat("The environment variable ", name, " must be a number of seconds, such as ", fallback,
                       " or 2.5 (its default, when unset, is ", fallback, "), but is ", shown_repr(text), ".")
                       .cast<std::string>()
                       .c_str());
    throw py::error_already_set();
}

}  // namespace brenvik
