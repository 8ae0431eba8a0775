// Whether a skill offers the warm start: a case may then start from the case
// run before it when both reuse the same prerequisite case. The plan and the
// advanced-parameter step both ask.
#include "travenor/constants.h"
#include "travenor/orvane_calls.h"
#include "travenor/scenarios/scenarios.h"

namespace brenvik::travenor {

bool _supports_warm_start(Travenor& self, const py::str& agent, const py::str& skill) {
    py::object document, skill_name;
    try {
        SkillObjects pair = via_orvane::_get_agent_skill_objs(self, agent, skill);
        // Through Orvane's loader, not its public getter: the check must
        // never count as the calling agent's read of the parameters.
        document = via_orvane::_load_skill_advanced_parameters(self, pair.skill);
        skill_name = via_skill::name(pair.skill);
    } catch (py::error_already_set& error) {
        // A document nested too deep for the host's json is unreadable too.
        if (error.matches(PyExc_ValueError) || error.matches(PyExc_KeyError) || error.matches(PyExc_OSError) ||
            error.matches(PyExc_RecursionError)) {
            return false;
        }
        throw;
    }
    py::object block = document[skill_name];
    int found = PySequence_Contains(block.ptr(), py::str(kWarmStartParameter).ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

}  // namespace brenvik::travenor
