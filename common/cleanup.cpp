/*
 * Decides what propagates once a body has failed. after_failed_body runs the cleanup and rethrows
 * the body's error if the cleanup succeeds. Otherwise it hands both errors to throw_both, which
 * converts them to host errors and picks the one to raise.
 */
#include "common/cleanup.h"

#include "common/errors.h"

namespace brenvik::cleanup_detail {
namespace {

py::error_already_set as_python(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (...) {
        return caught_as_python();
    }
}

// When the note cannot be attached, the cleanup's error is restored and passed to the unraisable
// hook, with the body's error as the object.
void attach_note(py::error_already_set& body_error, py::error_already_set& cleanup_error) {
    try {
        py::str note = cat("The cleanup after this error failed as well: ", type_name(cleanup_error.value()), ": ",
                           message_text(cleanup_error));
        body_error.value().attr("add_note")(note);
    } catch (py::error_already_set&) {
        cleanup_error.restore();
        PyErr_WriteUnraisable(body_error.value().ptr());
    }
}

[[noreturn]] void throw_both(std::exception_ptr body, std::exception_ptr cleanup) {
    // A cleanup that raises the body's own error again adds nothing to it.
    if (body == cleanup) std::rethrow_exception(body);
    py::error_already_set body_error = as_python(body);
    py::error_already_set cleanup_error = as_python(cleanup);
    // A non-ordinary cleanup error wins. Its context becomes the body's error only when it has
    // none yet, and the reference from PyException_GetContext is released.
    if (is_ordinary(body_error) && !is_ordinary(cleanup_error)) {
        PyObject* context = PyException_GetContext(cleanup_error.value().ptr());
        if (context == nullptr) {
            PyException_SetContext(cleanup_error.value().ptr(), body_error.value().inc_ref().ptr());
        } else {
            Py_DECREF(context);
        }
        throw cleanup_error;
    }
    attach_note(body_error, cleanup_error);
    throw body_error;
}

}  // namespace

void after_failed_body(std::exception_ptr body_error, const std::function<void()>& cleanup) {
    try {
        cleanup();
    } catch (...) {
        throw_both(body_error, std::current_exception());
    }
    std::rethrow_exception(body_error);
}

}  // namespace brenvik::cleanup_detail
