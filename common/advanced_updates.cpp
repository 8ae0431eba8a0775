#include "common/advanced_updates.h"

#include "common/errors.h"
#include "common/finite_values.h"
#include "common/problem_text.h"
#include "common/type_strings.h"
#include "common/values.h"

namespace brenvik {

py::object advanced_update_problem(py::handle block, py::handle name, py::handle value, py::handle parameter_path,
                                   py::handle agent, py::handle skill, py::handle names_text) {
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
    if (advanced_value_accepted(metadata, value)) return non_finite_problem(value, parameter_path);
    // A missing declared type prints as None and matches nothing.
    return cat("`", parameter_path, "` must match advanced parameter type `",
               shown_text(dict_get(metadata, py::str("type"))), "`, but received ", type_name(value), ": ",
               shown_repr(value));
}

}  // namespace brenvik
