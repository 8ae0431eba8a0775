/*
 * Reports each key of a case dictionary that is outside an allowed set as a problem of its own, at
 * the case's path, comparing names with equals.
 */
#include "orvane/validation/case_keys.h"

#include "common/errors.h"
#include "common/problem_text.h"
#include "common/values.h"

namespace brenvik::orvane {

void append_unexpected_keys(py::list& problems, const py::dict& case_, const py::str& case_path,
                            std::initializer_list<const char*> allowed) {
    // The value is not needed; only the key decides whether it is allowed.
    for (const auto& [key, value] : dict_entries(case_)) {
        (void)value;
        bool known = false;
        for (const char* name : allowed) known = known || equals(key, name);
        if (!known) {
            problems.append(cat("`", case_path, "` contains the unexpected key `", shown_text(key), "`; remove it"));
        }
    }
}

}  // namespace brenvik::orvane
