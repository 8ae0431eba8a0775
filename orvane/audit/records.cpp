// Case and phase records in the audit file. Every recording is one
// read-modify-write cycle under the audit file's lock (update_workflow), or
// part of the one a call over many cases makes as it ends, so entries
// written meanwhile by other instances and by the skills' command launchers
// (through ORVANE_WORKFLOW_FILE) survive. What the plug-in provides is read
// first, in the plain form the file will hold, so no plug-in code runs while
// the lock is held.
#include <optional>

#include "common/args.h"
#include "common/errors.h"
#include "common/json.h"
#include "common/paths.h"
#include "common/time_text.h"
#include "common/values.h"
#include "common/verdicts.h"
#include "orvane/audit/audit.h"
#include "orvane/audit/document.h"

namespace brenvik::orvane {
namespace {

// Containers that enclose a case entry's values (the document, `cases`, the
// entry) and a phase's recorded return (also `phases` and the phase entry).
constexpr int kCaseValueLevels = 3;
constexpr int kPhaseReturnLevels = 5;

// The top-level status is what the phase returned. A nested block's status
// stands in only when the top level has none (case entries such as
// {"run": {"status": "staged"}}), so a failure is never overridden by a
// status nested in, say, a progress report.
py::object recorded_status(const py::dict& sanitized) {
    py::object status = dict_get(sanitized, py::str("status"));
    if (status.is_none()) {
        for (const auto& [key, value] : dict_entries(sanitized)) {
            (void)key;
            if (is_dict(value) && py::reinterpret_borrow<py::dict>(value).contains("status")) {
                status = value["status"];
                break;
            }
        }
    }
    return status.is_none() ? py::object(py::str("pass")) : status;
}

bool starts_with(py::handle text, const char* prefix) { return truthy(text.attr("startswith")(prefix)); }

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

// The case's entry in a document, created (last) when missing.
py::dict case_entry_in(py::dict& workflow, const py::str& case_name) {
    py::dict cases = workflow_cases(workflow);
    if (!cases.contains(case_name)) cases[case_name] = py::dict();
    return workflow_case_entry(case_name, cases[case_name]);
}

// The keys every recording refreshes, in their order; `inputs` only when
// given; `phases` added when missing, an existing value of any type kept.
void refresh_case_entry(py::dict& entry, py::handle agent, py::handle skill, py::handle prereq_skill,
                        py::handle inputs) {
    entry["agent"] = agent;
    entry["skill"] = skill;
    entry["prereq_skill"] = prereq_skill;
    if (!inputs.is_none()) entry["inputs"] = inputs;
    if (!entry.contains("phases")) entry["phases"] = py::dict();
}

// The stored copy of a case's inputs: a mapping as the host's json reads it,
// anything else first as dict() takes it.
py::object stored_inputs(py::handle inputs) {
    return plain_case_value(is_dict(inputs) ? py::reinterpret_borrow<py::object>(inputs)
                                            : py::object(copy_dict(inputs)));
}

// A configured case: a case name configured again starts a clean record in
// its old place.
void apply_case_record(py::dict& workflow, const CaseRecordKeys& keys, py::handle inputs) {
    py::dict cases = workflow_cases(workflow);
    if (!cases.contains(keys.case_name)) {
        ensure_case_entry(workflow, keys, inputs);
        return;
    }
    py::dict entry;
    refresh_case_entry(entry, keys.agent, keys.skill, keys.prereq_skill, inputs);
    cases[keys.case_name] = entry;
}

// One phase return as it will be recorded, prepared before the cycle; its
// time is the moment it was recorded, also when the cycle comes later.
struct PhaseRecord {
    py::str phase;
    py::dict sanitized;
    py::object status;
    py::str recorded_at;
    // The launch the record is about, when its caller knows it (record_phase).
    std::optional<long long> launch;
};

PhaseRecord phase_record(Orvane& self, const py::str& case_dir, const py::str& phase, const py::dict& result) {
    py::object formatted = _format_case_result_notes(self, result, case_dir);
    // What the plug-in returned is recorded as the answers carry it: a NaN
    // or an infinity as null, which the run it reports does not undo.
    py::dict sanitized =
        py::reinterpret_borrow<py::dict>(plain_json_value(formatted, kPhaseReturnLevels, NonFinite::as_null));
    dict_discard(sanitized, "agent");
    dict_discard(sanitized, "skill");
    dict_discard(sanitized, "case_name");
    py::object status = recorded_status(sanitized);
    return {phase, sanitized, status, iso_utc_now(), std::nullopt};
}

void apply_phase_record(py::dict& workflow, const CaseRecordKeys& keys, const PhaseRecord& record) {
    py::dict entry = ensure_case_entry(workflow, keys, py::none());
    if (!is_dict(entry["phases"])) entry["phases"] = py::dict();
    py::dict phases = entry["phases"];
    // The record of a launch that a later one has since taken over (a monitor
    // that found a dead launcher's run going, while another launch began)
    // leaves the later one's record as it is.
    if (equals(record.phase, "run") && record.launch &&
        current_launch(recorded_phase(phases, "run")) > *record.launch) {
        return;
    }
    if (!is_dict(dict_get(phases, record.phase))) phases[record.phase] = py::dict();
    py::dict phase_entry = phases[record.phase];
    phase_entry["status"] = record.status;
    phase_entry["last_recorded_at"] = record.recorded_at;
    // The record's own copy stays as prepared: the change may run again.
    py::dict sanitized = copy_dict(record.sanitized);
    apply_phase_rule(phase_entry, record.phase, sanitized);
    // Launches are counted under the audit file's lock, so which verdict is
    // about which launch never rests on the clocks of whoever recorded them.
    if (equals(record.phase, "run")) {
        phase_entry["launch"] = py::int_(record.launch ? *record.launch : phase_launch(phase_entry) + 1);
        dict_discard(phase_entry, "launching");
        dict_discard(phase_entry, "batch_name");
    } else if (equals(record.phase, "monitor_run")) {
        phase_entry["launch"] =
            py::int_(record.launch ? *record.launch : current_launch(dict_get(phases, py::str("run"))));
    }
}

// The entry's keys in their fixed order, then every other key as it was.
py::dict rebuilt_entry(const py::dict& entry, const py::dict& changed) {
    py::dict rebuilt;
    rebuilt["agent"] = entry["agent"];
    rebuilt["skill"] = entry["skill"];
    rebuilt["prereq_skill"] = entry["prereq_skill"];
    if (entry.contains("inputs")) rebuilt["inputs"] = entry["inputs"];
    rebuilt["changed_advanced_parameters"] = changed;
    rebuilt["phases"] = dict_get(entry, py::str("phases"), py::dict());
    for (const auto& [key, value] : dict_entries(entry)) {
        if (!rebuilt.contains(key)) rebuilt[key] = value;
    }
    return rebuilt;
}

}  // namespace

py::object plain_case_value(py::handle value) { return plain_json_value(value, kCaseValueLevels); }

CaseRecordKeys case_record_keys(Orvane& /*self*/, const py::str& agent, const py::str& skill,
                                const py::object& skill_obj, const py::str& case_dir) {
    py::object prereq_skill = plain_case_value(skill_obj.attr("get_prereq_skill")());
    return {base_name_of(case_dir), agent, skill, prereq_skill};
}

py::dict ensure_case_entry(py::dict& workflow, const CaseRecordKeys& keys, py::handle inputs) {
    py::dict entry = case_entry_in(workflow, keys.case_name);
    refresh_case_entry(entry, keys.agent, keys.skill, keys.prereq_skill, inputs);
    return entry;
}

py::dict _ensure_workflow_case(Orvane& /*self*/, const py::dict& workflow, const py::str& agent, const py::str& skill,
                               const py::object& skill_obj, const py::str& case_dir, const py::object& inputs) {
    py::dict document = workflow;
    py::dict entry = case_entry_in(document, base_name_of(case_dir));
    // Asked once the entry exists, as every recording asks it.
    py::object prereq_skill = skill_obj.attr("get_prereq_skill")();
    py::object copied = inputs.is_none() ? py::object(py::none()) : py::object(copy_dict(inputs));
    refresh_case_entry(entry, agent, skill, prereq_skill, copied);
    return entry;
}

void _record_workflow_case(Orvane& self, const py::str& agent, const py::str& skill, const py::object& skill_obj,
                           const py::str& case_dir, const py::object& inputs) {
    CaseRecordKeys keys = case_record_keys(self, agent, skill, skill_obj, case_dir);
    py::object stored = stored_inputs(inputs);
    update_workflow(
        self, {[keys, stored](py::dict& workflow) { apply_case_record(workflow, keys, stored); }, keys.case_name});
}

void _record_workflow_phase(Orvane& self, const py::str& agent, const py::str& skill, const py::object& skill_obj,
                            const py::str& phase, const py::dict& result) {
    record_phase(self, agent, skill, skill_obj, phase, result, std::nullopt);
}

void record_phase(Orvane& self, const py::str& agent, const py::str& skill, const py::object& skill_obj,
                  const py::str& phase, const py::dict& result, std::optional<long long> launch) {
    py::object bound = bound_case_dir(skill_obj);
    if (bound.is_none()) return;
    // The binding is the skill's own value.
    py::str case_dir = typed_arg<py::str>(bound, "case_dir");
    CaseRecordKeys keys = case_record_keys(self, agent, skill, skill_obj, case_dir);
    PhaseRecord record = phase_record(self, case_dir, phase, result);
    record.launch = launch;
    update_workflow(
        self, {[keys, record](py::dict& workflow) { apply_phase_record(workflow, keys, record); }, keys.case_name});
}

void record_batch_launch(Orvane& self, const py::str& agent, const py::str& skill, const py::object& skill_obj,
                         const py::str& case_dir, const py::str& batch_name) {
    CaseRecordKeys keys = case_record_keys(self, agent, skill, skill_obj, case_dir);
    update_workflow(self, {[keys, batch_name](py::dict& workflow) {
                               py::dict entry = ensure_case_entry(workflow, keys, py::none());
                               py::object run = recorded_phase(
                                   entry_phases(keys.case_name, entry, DamagedEntry::records_nothing), "run");
                               if (is_dict(run)) run["batch_name"] = batch_name;
                           },
                           keys.case_name});
}

py::object entry_phases(py::handle case_name, py::handle entry, DamagedEntry damaged) {
    if (!is_dict(entry)) {
        if (damaged == DamagedEntry::raises) workflow_case_entry(case_name, entry);
        return py::none();
    }
    py::object phases = dict_get(entry, py::str("phases"));
    if (phases.is_none()) return py::dict();
    if (is_dict(phases)) return phases;
    if (damaged == DamagedEntry::raises) {
        raise(PyExc_ValueError, cat("Workflow case `", case_name, "` phases must be an object."));
    }
    return py::none();
}

bool configuration_passed(py::handle phases, DamagedEntry damaged) {
    py::object configured = damaged == DamagedEntry::raises ? required_phase(phases, "set_skill_inputs")
                                                            : recorded_phase(phases, "set_skill_inputs");
    return equals(phase_field(configured, "status"), kPassStatus);
}

py::object recorded_phase(py::handle phases, const char* phase) {
    py::object entry = is_dict(phases) ? dict_get(phases, py::str(phase)) : py::object(py::none());
    return is_dict(entry) ? entry : py::object(py::none());
}

py::object required_phase(py::handle phases, const char* phase) {
    py::object entry = is_dict(phases) ? dict_get(phases, py::str(phase)) : py::object(py::none());
    if (!entry.is_none() && !is_dict(entry)) {
        raise(PyExc_ValueError, cat("Workflow phase `", phase, "` must be an object."));
    }
    return entry;
}

py::object phase_field(py::handle phase_entry, const char* key) {
    return is_dict(phase_entry) ? dict_get(phase_entry, py::str(key)) : py::object(py::none());
}

py::str text_field(py::handle entry, const char* key) {
    py::object text = phase_field(entry, key);
    return is_str(text) ? py::reinterpret_borrow<py::str>(text) : py::str("");
}

bool text_at_least(const py::str& candidate, const py::str& stored) {
    return PyUnicode_Compare(candidate.ptr(), stored.ptr()) >= 0;
}

long long phase_launch(py::handle phase_entry) {
    std::optional<long long> number = small_int(phase_field(phase_entry, "launch"));
    return number && *number > 0 ? *number : 0;
}

bool monitor_on_current_launch(py::handle run_entry, py::handle monitor_entry) {
    long long run = current_launch(run_entry), judged = phase_launch(monitor_entry);
    if (run > 0 || judged > 0) return run == judged;
    return text_at_least(text_field(monitor_entry, "last_recorded_at"), text_field(run_entry, "last_recorded_at"));
}

void record_configured_case(Orvane& self, const py::str& agent, const py::str& skill, const py::object& skill_obj,
                            const py::str& case_dir, const py::object& inputs, const py::dict& phase_result,
                            DurableCommit& commit) {
    CaseRecordKeys keys = case_record_keys(self, agent, skill, skill_obj, case_dir);
    py::object stored = stored_inputs(inputs);
    PhaseRecord record = phase_record(self, case_dir, py::str("set_skill_inputs"), phase_result);
    update_workflow(self,
                    {[keys, stored, record](py::dict& workflow) {
                         apply_case_record(workflow, keys, stored);
                         apply_phase_record(workflow, keys, record);
                     },
                     keys.case_name},
                    &commit);
}

void record_changed_advanced_parameters(Orvane& self, const py::str& agent, const py::str& skill,
                                        const py::object& skill_obj, const py::str& case_dir, const py::dict& updates,
                                        DurableCommit& commit) {
    CaseRecordKeys keys = case_record_keys(self, agent, skill, skill_obj, case_dir);
    py::dict given = py::reinterpret_borrow<py::dict>(plain_case_value(updates));
    update_workflow(self,
                    {[keys, given](py::dict& workflow) {
                         py::dict entry = ensure_case_entry(workflow, keys, py::none());
                         py::object previous = dict_get(entry, py::str("changed_advanced_parameters"));
                         py::dict changed = is_dict(previous) ? copy_dict(previous) : py::dict();
                         for (const auto& [name, value] : dict_entries(given)) changed[name] = value;
                         workflow_cases(workflow)[keys.case_name] = rebuilt_entry(entry, changed);
                     },
                     keys.case_name},
                    &commit);
}

}  // namespace brenvik::orvane
