#include "common/environment.h"

namespace brenvik {

py::float_ float_from_environment(const char* name, const char* fallback) {
    // Through os.environ, so a value set by the host after start-up counts.
    py::object environ = py::module_::import("os").attr("environ");
    py::object text = environ.attr("get")(name, fallback);
    PyObject* value = PyFloat_FromString(text.ptr());
    if (value == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::float_>(value);
}

}  // namespace brenvik
