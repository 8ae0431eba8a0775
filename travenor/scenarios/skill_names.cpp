// A skill's standard input names or advanced-parameter names, straight from
// its metadata and without recording a read (a validation message quoting
// them must never count as the calling agent's read), and the type match of
// one advanced value.
#include "common/type_strings.h"
#include "common/values.h"
#include "travenor/orvane_calls.h"
#include "travenor/scenarios/scenarios.h"

namespace brenvik::travenor {
namespace {

// The faults of metadata that cannot be read (a document nested too deep
// for the host's json among them): the names are then unknown.
bool is_unreadable_metadata(const py::error_already_set& error) {
    return error.matches(PyExc_ValueError) || error.matches(PyExc_KeyError) || error.matches(PyExc_OSError) ||
           error.matches(PyExc_TypeError) || error.matches(PyExc_RecursionError);
}

}  // namespace

py::list _skill_input_names(Travenor& self, const py::str& agent, const py::str& skill, Truth advanced) {
    try {
        SkillObjects pair = via_orvane::_get_agent_skill_objs(self, agent, skill);
        if (!advanced) return list_snapshot(via_skill::get_input_info(pair.skill));
        // The document follows the skill object's current binding: the bound
        // case's own file when it has one, else the packaged document.
        py::object document = via_orvane::_load_skill_advanced_parameters(self, pair.skill);
        py::object block = document.attr("get")(skill, py::dict());
        return list_snapshot(block);
    } catch (py::error_already_set& error) {
        if (is_unreadable_metadata(error)) return py::list();
        throw;
    }
}

bool _matches_type(Travenor&, const py::str& expected_type, py::handle value) {
    return matches_type_string(expected_type, value, TypeVocabulary::advanced_parameters);
}

}  // namespace brenvik::travenor
