// The metadata-read gates: a payload may only be built from metadata the
// calling agent has read in this server process. Each gate tests one pair
// against one of Orvane's read-tracking sets and never changes it.
#include "common/errors.h"
#include "common/problem_text.h"
#include "common/recovery.h"
#include "travenor/orvane_calls.h"
#include "travenor/scenarios/scenarios.h"

namespace brenvik::travenor {

py::object _pre_context_error(Travenor& self, const py::str& agent, const py::str& skill, const py::str& scope) {
    // A skill without packaged pre-context needs no read.
    if (!via_orvane::has_skill_context(self, agent, skill, "precontext")) return py::none();
    if (via_orvane::holds_pair(via_orvane::pre_context_reads(self), agent, skill)) return py::none();
    return metadata_read_error(
        "pre_context",
        cat("Skill `", shown_text(skill), "` of agent `", shown_text(agent),
            "` defines extra setup instructions, but `get_pre_context` has not been called for it."),
        cat("Call `get_pre_context`, follow every step it returns, then rebuild `", scope,
            "` and call `verify_workflow` again."),
        "get_pre_context", agent, skill);
}

py::object _input_info_read_error(Travenor& self, const py::str& agent, const py::str& skill, const py::str& scope) {
    if (via_orvane::holds_pair(via_orvane::skill_input_info_reads(self), agent, skill)) return py::none();
    return metadata_read_error("input_info",
                               cat("Cannot call `verify_workflow` for agent `", shown_text(agent), "` and skill `",
                                   shown_text(skill), "` before `get_skill_input_info` has been called."),
                               cat("Call `get_skill_input_info`, use its returned `input_info` to build `", scope,
                                   "`, then retry `verify_workflow`."),
                               "get_skill_input_info", agent, skill);
}

}  // namespace brenvik::travenor
