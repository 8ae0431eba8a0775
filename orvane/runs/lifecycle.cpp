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
    py::str case_name = base_name_of(case_dir);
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
    py::dict entry;
    entry["case_name"] = case_name;
    entry[phase_key] = fail_block(phase_key, note);
    return entry;
}

py::list Orvane::report_per_case(py::handle case_names, const char* phase_key, py::handle skill_obj,
                                 const std::function<py::dict(py::object)>& one_case) {
    py::list entries;
    for (auto name : case_names) {
        try {
            entries.append(one_case(py::reinterpret_borrow<py::object>(name)));
        } catch (...) {
            try {
                rethrow_as_python();
            } catch (py::error_already_set& error) {
                if (!is_ordinary(error)) throw;
                entries.append(failed_case_entry(name, phase_key, error, skill_obj));
            }
        }
    }
    return entries;
}

py::dict lifecycle_result(py::handle agent, py::handle skill, py::handle cases) {
    py::dict result;
    result["agent"] = agent;
    result["skill"] = skill;
    result["cases"] = cases;
    return result;
}

py::dict case_entry(py::handle case_dir, const char* key, py::handle block) {
    py::dict entry;
    entry["case_name"] = base_name_of(case_dir);
    entry[key] = block;
    return entry;
}

py::dict fail_block(const char* phase, py::handle note) {
    py::dict block;
    block["phase"] = phase;
    block["status"] = "fail";
    block["note"] = note;
    return block;
}

}  // namespace brenvik::orvane
