// Steps every lifecycle operation shares: reloading a rebound case into the
// skill, the review block of an analysis, and recording a failed phase.
#include "common/errors.h"
#include "common/paths.h"
#include "common/values.h"
#include "orvane/orvane.h"

namespace brenvik::orvane {

// After a rebinding: the case must be bound, and the skill takes that
// case's saved inputs and its binding again. Returns the bound directory.
py::object Orvane::reload_bound_case(py::handle agent, py::handle skill, py::handle skill_obj) {
    py::object case_dir = bound_case_dir(skill_obj);
    if (case_dir.is_none()) raise_case_dir_unresolved(agent, skill);
    py::str case_name = py_path(base_name(fs_path(case_dir)));
    skill_obj.attr("set_inputs")(_load_case_inputs_from_workflow(case_name));
    skill_obj.attr("bind_case_dir")(case_dir);
    return case_dir;
}

// The skill's review of its analysis, note made case-relative, without the
// `outputs` the skill keeps for itself.
py::object Orvane::reviewed_analysis(py::handle skill_obj) {
    py::object review = skill_obj.attr("review_analyze")();
    py::object reviewed = _format_case_result_notes(review, bound_case_dir(skill_obj));
    if (is_dict(reviewed)) dict_discard(reviewed, "outputs");
    return reviewed;
}

void Orvane::record_failure(py::handle agent, py::handle skill, py::handle skill_obj, const char* phase,
                            py::error_already_set& error) {
    py::dict failure;
    failure["status"] = "fail";
    failure["note"] = message_text(error);
    _record_workflow_phase(py::reinterpret_borrow<py::object>(agent), py::reinterpret_borrow<py::object>(skill),
                           py::reinterpret_borrow<py::object>(skill_obj), py::str(phase), failure);
}

py::dict Orvane::failed_case_entry(py::handle case_name, const char* phase_key, const py::error_already_set& error,
                                   py::handle skill_obj) {
    py::object note = message_text(error);
    py::object case_dir = bound_case_dir(skill_obj);
    if (is_str(case_dir)) note = _format_case_note(note, case_dir);
    py::dict block;
    block["phase"] = phase_key;
    block["status"] = "fail";
    block["note"] = note;
    py::dict entry;
    entry["case_name"] = case_name;
    entry[phase_key] = block;
    return entry;
}

}  // namespace brenvik::orvane
