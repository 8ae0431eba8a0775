// Case and phase records in the audit file. Every recording is one load, a
// change in memory and one save, so entries written meanwhile by the skills'
// command launchers (through ORVANE_WORKFLOW_FILE) survive.
#include "common/args.h"
#include "common/errors.h"
#include "common/paths.h"
#include "common/time_text.h"
#include "common/values.h"
#include "orvane/audit/audit.h"
#include "orvane/audit/document.h"

namespace brenvik::orvane {
namespace {

// The top-level status is what the phase returned. A nested block's status
// stands in only when the top level has none (case entries such as
// {"run": {"status": "staged"}}), so a failure is never overridden by a
// status nested in, say, a progress report.
py::object recorded_status(const py::dict& sanitized) {
    py::object status = dict_get(sanitized, py::str("status"));
    if (status.is_none()) {
        for (auto [key, value] : sanitized) {
            (void)key;
            if (is_dict(value) && py::reinterpret_borrow<py::dict>(value).contains("status")) {
                status = value["status"];
                break;
            }
        }
    }
    return status.is_none() ? py::object(py::str("pass")) : status;
}

bool starts_with(py::handle text, const char* prefix) {
    return truthy(text.attr("startswith")(prefix));
}

void apply_phase_rule(py::dict& phase_entry, py::handle phase, py::dict& sanitized) {
    if (equals(phase, "set_skill_inputs")) {
        dict_discard(phase_entry, "commands");
        dict_discard(phase_entry, "latest_return");
        dict_discard(phase_entry, "return_history");
        return;
    }
    if (starts_with(phase, "review_")) {
        dict_discard(sanitized, "phase");
        dict_discard(sanitized, "status");
        if (sanitized.empty()) {
            dict_discard(phase_entry, "latest_return");
        } else {
            phase_entry["latest_return"] = sanitized;
        }
        dict_discard(phase_entry, "commands");
        dict_discard(phase_entry, "return_history");
        return;
    }
    dict_discard(phase_entry, "latest_return");
    dict_discard(phase_entry, "return_history");
    // Script names the skills' launchers recorded stay while they hold any.
    if (!truthy(dict_get(phase_entry, py::str("commands")))) dict_discard(phase_entry, "commands");
    if (sanitized.contains("note")) {
        phase_entry["note"] = sanitized["note"];
    } else {
        dict_discard(phase_entry, "note");
    }
}

}  // namespace

py::dict _ensure_workflow_case(Orvane& /*self*/, const py::dict& workflow, const py::str& agent, const py::str& skill,
                               const py::object& skill_obj, const py::str& case_dir, const py::object& inputs) {
    py::dict document = workflow;
    py::str case_name = base_name_of(case_dir);
    py::dict cases = workflow_cases(document);
    if (!cases.contains(case_name)) cases[case_name] = py::dict();
    py::dict entry = workflow_case_entry(case_name, cases[case_name]);
    entry["agent"] = agent;
    entry["skill"] = skill;
    entry["prereq_skill"] = skill_obj.attr("get_prereq_skill")();
    if (!inputs.is_none()) entry["inputs"] = copy_dict(inputs);
    if (!entry.contains("phases")) entry["phases"] = py::dict();
    return entry;
}

void _record_workflow_case(Orvane& self, const py::str& agent, const py::str& skill, const py::object& skill_obj,
                           const py::str& case_dir, const py::object& inputs) {
    py::dict workflow = _load_workflow(self);
    py::str case_name = base_name_of(case_dir);
    py::dict cases = workflow_cases(workflow);
    if (cases.contains(case_name)) {
        // A case name configured again starts a clean record in its old place.
        py::dict entry;
        entry["agent"] = agent;
        entry["skill"] = skill;
        entry["prereq_skill"] = skill_obj.attr("get_prereq_skill")();
        entry["inputs"] = copy_dict(inputs);
        entry["phases"] = py::dict();
        cases[case_name] = entry;
    } else {
        _ensure_workflow_case(self, workflow, agent, skill, skill_obj, case_dir, inputs);
    }
    _save_workflow(self, workflow);
}

void _record_workflow_phase(Orvane& self, const py::str& agent, const py::str& skill, const py::object& skill_obj,
                            const py::str& phase, const py::dict& result) {
    py::object bound = bound_case_dir(skill_obj);
    if (bound.is_none()) return;

    py::dict workflow = _load_workflow(self);
    // The binding is the skill's own value.
    py::str case_dir = typed_arg<py::str>(bound, "case_dir");
    py::dict entry = _ensure_workflow_case(self, workflow, agent, skill, skill_obj, case_dir, py::none());
    if (!is_dict(entry["phases"])) entry["phases"] = py::dict();
    py::dict phases = entry["phases"];
    if (!is_dict(dict_get(phases, phase))) phases[phase] = py::dict();
    py::dict phase_entry = phases[phase];

    py::dict sanitized = _format_case_result_notes(self, result, case_dir);
    dict_discard(sanitized, "agent");
    dict_discard(sanitized, "skill");
    dict_discard(sanitized, "case_name");

    phase_entry["status"] = recorded_status(sanitized);
    phase_entry["last_recorded_at"] = iso_utc_now();
    apply_phase_rule(phase_entry, phase, sanitized);
    _save_workflow(self, workflow);
}

}  // namespace brenvik::orvane
