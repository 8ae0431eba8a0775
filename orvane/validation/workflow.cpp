// validate_workflow: whether one of the five lifecycle operations may run
// now. The metadata-read gates (when enforced) come first; then every named
// case must have reached the phase the operation needs, as the audit file
// records it at this moment, no case may be run while a launch of it is in
// flight, and a dependent skill may only be configured from a ready
// prerequisite case. The first fault answers.
#include "common/args.h"
#include "common/errors.h"
#include "common/problem_text.h"
#include "common/values.h"
#include "common/verdicts.h"
#include "orvane/audit/audit.h"
#include "orvane/registry/registry.h"
#include "orvane/runs/runs.h"
#include "orvane/validation/lifecycle_responses.h"
#include "orvane/validation/validation.h"

namespace brenvik::orvane {
namespace {

bool has_read(const py::set& reads, const py::str& agent, const py::str& skill) {
    return reads.contains(py::make_tuple(agent, skill));
}

// What the audit file records for one case's phases, by the case name
// exactly as passed: a case, phases or phase never recorded holds no status.
class RecordedPhases {
public:
    RecordedPhases(const py::dict& cases, py::handle case_name) {
        // Only a text can be a recorded case name.
        py::object entry = is_str(case_name) ? dict_get(cases, case_name) : py::object(py::none());
        if (entry.is_none()) return;
        phases_ = entry_phases(case_name, entry, DamagedEntry::raises);
    }

    // The phase entry, or None when never recorded.
    py::object entry(const char* phase) const {
        return phases_ ? required_phase(phases_, phase) : py::object(py::none());
    }

    py::object status(const char* phase) const { return phase_field(entry(phase), "status"); }

    bool configured() const { return phases_ && configuration_passed(phases_, DamagedEntry::raises); }

    // The monitor status that still counts: none once a run was recorded
    // after it, so a re-run case is neither analyzable on its old pass nor
    // blocked by its old failure.
    py::object current_monitor_status() const {
        py::object run = entry("run"), monitor = entry("monitor_run");
        if (!monitor_on_current_launch(run, monitor)) return py::none();
        return phase_field(monitor, "status");
    }

private:
    py::object phases_;
};

py::list listed(py::handle names, const char* argument) { return list_snapshot(typed_arg<py::list>(names, argument)); }

py::object prerequisite_gate(Orvane& self, const py::str& agent, const py::str& skill, const py::object& cases) {
    py::object skill_obj = _get_agent_skill_objs(self, agent, skill)[1];
    py::object prereq_skill = skill_obj.attr("get_prereq_skill")();
    if (!truthy(prereq_skill)) return py::none();
    for (py::handle case_ : listed(cases, "cases")) {
        py::object prereq_case_name = required_item(typed_arg<py::dict>(case_, "case"), "prereq_case_name");
        py::str state = get_prerequisite_case_state(self, typed_arg<py::str>(prereq_case_name, "prereq_case_name"));
        if (equals(state, "ready")) continue;
        return prerequisite_not_ready_response(agent, skill, prereq_skill, prereq_case_name, state);
    }
    return py::none();
}

py::object configuration_gate(Orvane& self, const py::str& operation, const py::str& agent, const py::str& skill,
                              const py::object& cases, const py::object& case_names) {
    py::list names;
    if (equals(operation, "set_skill_advanced_parameters")) {
        // Every name is taken before any is tested.
        for (py::handle case_ : listed(cases, "cases")) {
            names.append(required_item(typed_arg<py::dict>(case_, "case"), "case_name"));
        }
    } else {
        names = listed(case_names, "case_names");
    }
    // The audit file as it stands now, read once per call.
    CachedWorkflow workflow = cached_workflow(self, false);
    py::dict recorded = workflow_cases(workflow.document);
    for (py::handle name : names) {
        // A run already recorded does not refuse a new run; one still in
        // flight does, below.
        if (RecordedPhases(recorded, name).configured()) continue;
        return unconfigured_case_response(operation, agent, skill, name);
    }
    if (!equals(operation, "run")) return py::none();
    InFlight flying = launches_in_flight(self, agent, skill, names);
    if (flying.names.empty()) return py::none();
    return launch_in_flight_response(agent, skill, flying);
}

bool launched_unrecorded(Orvane& self, const py::str& agent, const py::str& skill, py::handle name,
                         py::handle run_entry) {
    if (!launch_being_made(run_entry)) return false;
    LaunchStates states(self, agent, skill, false);
    return to_adopt(states.of(name).kind);
}

py::object phase_gate(Orvane& self, const py::str& operation, const py::str& agent, const py::str& skill,
                      const py::object& case_names) {
    const bool analyze = equals(operation, "analyze");
    py::list names = listed(case_names, "case_names");
    CachedWorkflow workflow = cached_workflow(self, false);
    py::dict cases = workflow_cases(workflow.document);
    for (py::handle name : names) {
        RecordedPhases recorded(cases, name);
        auto missing = [&](const char* phase) {
            return _build_workflow_phase_error_response(self, operation, agent, skill,
                                                        typed_arg<py::str>(name, "case_name"), py::str(phase));
        };
        // Any recorded run status counts, a failed or staged one included,
        // and so does a first launch whose launcher died before it recorded
        // it, once its own job is found: the monitor records it.
        if (recorded.status("run").is_none() && !launched_unrecorded(self, agent, skill, name, recorded.entry("run"))) {
            return missing("run");
        }
        if (!analyze) continue;
        py::object monitor = recorded.current_monitor_status();
        if (is_passing_verdict(monitor)) continue;
        if (monitor.is_none() || is_unfinished(monitor)) return missing("monitor_run");
        return failed_monitor_response(name);
    }
    return py::none();
}

}  // namespace

py::object validate_workflow(Orvane& self, const py::str& operation, const py::str& agent, const py::str& skill,
                             const py::object& cases, const py::object& case_names,
                             const py::object& enforce_metadata_reads) {
    const bool gated = truthy(enforce_metadata_reads);
    if (equals(operation, "set_skill_inputs")) {
        if (gated && !has_read(self.skill_input_info_reads, agent, skill)) {
            return input_info_read_response(agent, skill);
        }
        return prerequisite_gate(self, agent, skill, cases);
    }
    if (equals(operation, "set_skill_advanced_parameters") && gated &&
        !has_read(self.skill_advanced_parameter_reads, agent, skill)) {
        return advanced_parameter_read_response(agent, skill);
    }
    if (equals(operation, "set_skill_advanced_parameters") || equals(operation, "run")) {
        return configuration_gate(self, operation, agent, skill, cases, case_names);
    }
    if (!equals(operation, "monitor_run") && !equals(operation, "analyze")) {
        raise(PyExc_ValueError, cat("Unsupported workflow validation operation `", shown_text(operation), "`."));
    }
    return phase_gate(self, operation, agent, skill, case_names);
}

}  // namespace brenvik::orvane
