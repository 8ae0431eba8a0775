/*
 * Renders caller values as bounded text for problem reports. shown runs str or repr, shortens the
 * result, and turns a RecursionError or ValueError raised while printing into a placeholder that
 * names the type; any other error propagates. The name-list helpers take a snapshot of the
 * iterable before quoting each element in backticks.
 */
#include "common/problem_text.h"

#include "common/errors.h"
#include "common/limits.h"
#include "common/values.h"

namespace brenvik {
namespace {

py::str shown(py::handle value, PyObject* (*render)(PyObject*), long long limit) {
    PyObject* text = render(value.ptr());
    if (text != nullptr) return shortened(py::reinterpret_steal<py::str>(text), limit);
    // The placeholder names only the type, since printing the value is what just failed.
    if (PyErr_ExceptionMatches(PyExc_RecursionError)) {
        PyErr_Clear();
        return cat("<", type_name(value), " nested too deeply to print>");
    }
    if (PyErr_ExceptionMatches(PyExc_ValueError)) {
        PyErr_Clear();
        return cat("<", type_name(value), " too large to print>");
    }
    throw py::error_already_set();
}

}  // namespace

py::str shortened(const py::str& text, long long limit) {
    Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    // The limit counts code points: a 10-character text with limit 4 becomes its first 4
    // characters, then "... (10 characters)".
    if (length <= limit) return text;
    PyObject* head = PyUnicode_Substring(text.ptr(), 0, limit);
    if (head == nullptr) throw py::error_already_set();
    return cat(py::reinterpret_steal<py::str>(head), "... (", py::int_(length), " characters)");
}

py::str shown_text(py::handle value, long long limit) { return shown(value, PyObject_Str, limit); }

py::str shown_repr(py::handle value) { return shown(value, PyObject_Repr, kMaxQuotedLength); }

py::str names_text(py::handle names) {
    py::list texts;
    for (py::handle name : list_snapshot(names)) texts.append(shown_text(name));
    if (texts.empty()) return py::str("none");
    // The sort runs on the rendered texts, all of them str, rather than on the names themselves.
    if (PyList_Sort(texts.ptr()) != 0) throw py::error_already_set();
    py::list quoted;
    for (py::handle text : texts) quoted.append(cat("`", text, "`"));
    return py::str(", ").attr("join")(quoted);
}

py::str backticked_names(py::handle names) {
    py::list quoted;
    // Unlike names_text, each name goes to cat as it is, neither shortened nor sorted.
    for (py::handle name : list_snapshot(names)) quoted.append(cat("`", name, "`"));
    return py::str(", ").attr("join")(quoted);
}

bool is_nonblank_text(py::handle value) {
    if (!PyUnicode_Check(value.ptr())) return false;
    PyObject* text = value.ptr();
    Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    for (Py_ssize_t i = 0; i < length; ++i) {
        if (!Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(text, i))) return true;
    }
    return false;
}

}  // namespace brenvik
