/*
 * Judges one advanced-parameter update in a fixed order: the name's membership in the block,
 * metadata that is a dictionary with a `value` key, the declared type, text length, and finally
 * finite numbers. Each check returns its problem text at once, so only the first failure is
 * reported; None means every check passed.
 */
#include "common/advanced_updates.h"

#include "common/errors.h"
#include "common/finite_values.h"
#include "common/limits.h"
#include "common/problem_text.h"
#include "common/type_strings.h"
#include "common/values.h"

namespace brenvik {
namespace {

// Only str values count; a text exactly at the limit passes and one character more fails.
bool is_long_text(py::handle value) {
    return PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) > kMaxAdvancedTextLength;
}

py::str long_text_problem(py::handle path) {
    return cat("`", path, "` must be at most ", py::int_(kMaxAdvancedTextLength),
               " characters long (MAX_ADVANCED_TEXT_LENGTH)");
}

// A text value past MAX_ADVANCED_TEXT_LENGTH, or the first such element of
// a list of texts: its problem, else None.
py::object long_text_value(py::handle value, py::handle parameter_path) {
    if (is_long_text(value)) return long_text_problem(parameter_path);
    if (!PyList_Check(value.ptr())) return py::none();
    // Elements are checked in order and only the first overlong one is reported, with its index
    // added to the path, as in `path[2]`; nested lists are not searched.
    py::list items = list_snapshot(value);
    for (size_t index = 0; index < items.size(); ++index) {
        if (is_long_text(items[index])) return long_text_problem(cat(parameter_path, "[", py::int_(index), "]"));
    }
    return py::none();
}

}  // namespace

py::object advanced_update_problem(py::handle block, py::handle name, py::handle value, py::handle parameter_path,
                                   py::handle agent, py::handle skill, py::handle names_text) {
    // -1 means the membership test itself raised, and that host error propagates.
    int known = PySequence_Contains(block.ptr(), name.ptr());
    if (known < 0) throw py::error_already_set();
    if (known == 0) {
        return cat("`", parameter_path, "` is not a valid advanced parameter for agent `", shown_text(agent),
                   "` and skill `", shown_text(skill), "`; valid names are: ", names_text);
    }
    py::object metadata = py::reinterpret_borrow<py::object>(block)[name];
    if (!is_dict(metadata) || !py::reinterpret_borrow<py::dict>(metadata).contains("value")) {
        return cat("advanced parameter `", shown_text(name), "` does not expose a writable `value`");
    }
    // Length is checked before non-finite values, so a value failing both reports only its length.
    if (advanced_value_accepted(metadata, value)) {
        py::object too_long = long_text_value(value, parameter_path);
        return too_long.is_none() ? non_finite_problem(value, parameter_path) : too_long;
    }
    // A missing declared type prints as None and matches nothing.
    return cat("`", parameter_path, "` must match advanced parameter type `",
               shown_text(dict_get(metadata, py::str("type"))), "`, but received ", type_name(value), ": ",
               shown_repr(value));
}

}  // namespace brenvik
