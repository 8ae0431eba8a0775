// The answer to a build: the scenario build's, with a refusal never sending
// the calling agent to a call on the active workflow's own cases.
#include "travenor/execution/execution.h"
#include "travenor/scenarios/scenarios.h"

namespace brenvik::travenor {

py::object build_workflow(Travenor& self, const py::str& scenario, const py::str& agent, const py::str& skill,
                          const py::dict& payload, const py::object& user_approved_recovery) {
    // A refused build leaves the active workflow active: a call its refusal
    // names must not act on that workflow's cases.
    return workflow_cases_answer(self, build_or_refusal(self, scenario, agent, skill, payload, user_approved_recovery));
}

}  // namespace brenvik::travenor
