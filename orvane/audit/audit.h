// The audit trail agent_workflow.json: loading and saving, read-modify-write
// cycles, case and phase records, the restart rebuild, prerequisite
// readiness and case-relative notes.
#pragma once

#include <functional>

#include "common/durable_commit.h"
#include "orvane/audit/document.h"  // the shape rules of a loaded document, for its readers too
#include "orvane/orvane.h"

namespace brenvik::orvane {

// Loading (a fresh document when missing, unreadable or unparsable) and
// saving in the fixed phase order (workflow_file.cpp); the version text
// every new document carries.
py::dict _load_workflow(Orvane& self);
void _save_workflow(Orvane& self, const py::dict& workflow);
py::str workflow_version();

// One read-modify-write cycle of the audit file (workflow_update.cpp), the
// way every change of it is made. Under the exclusive lock of the companion
// file agent_workflow.json.lock, held from the load to the rename of the new
// file, the document is loaded strictly (an existing file that cannot be
// read raises its OsError and stays as it is; one read whole that does not
// parse is kept aside and replaced), `change` edits it in memory, and it is
// saved.
// `change` must run no plug-in code: a skill that takes the same lock
// through another open file (the skills' launchers do) would deadlock.
// Prepare every plug-in value first, in plain form (plain_json_value of
// common/json.h, case_record_keys below).
// `commit`, when given, holds the call's other files, staged before: they
// and the audit file are made durable in that one commit, the audit file
// renamed last (common/durable_commit.h), so the record never names what a
// crash could still take back. Its last directory flush runs once the lock
// is released.
void update_workflow(Orvane& self, const std::function<void(py::dict& workflow)>& change,
                     DurableCommit* commit = nullptr);

// Refuses, with the error the save would raise, a document that cannot be
// saved (an unreadable file, `cases` or a case entry that is not an
// object): an operation that will record calls it before any side effect,
// so that nothing is launched, created or written unrecorded.
void require_workflow_savable(Orvane& self);

// Case and phase records (records.cpp). Every recording is one
// read-modify-write cycle.
py::dict _ensure_workflow_case(Orvane& self, const py::dict& workflow, const py::str& agent, const py::str& skill,
                               const py::object& skill_obj, const py::str& case_dir, const py::object& inputs);
void _record_workflow_case(Orvane& self, const py::str& agent, const py::str& skill, const py::object& skill_obj,
                           const py::str& case_dir, const py::object& inputs);
void _record_workflow_phase(Orvane& self, const py::str& agent, const py::str& skill, const py::object& skill_obj,
                            const py::str& phase, const py::dict& result);

// The keys every case record refreshes, read from the plug-in before the
// lock is taken: the case name, the pair and the skill's prerequisite, in
// plain form.
struct CaseRecordKeys {
    py::str case_name;
    py::str agent, skill;
    py::object prereq_skill;
};
CaseRecordKeys case_record_keys(Orvane& self, const py::str& agent, const py::str& skill,
                                const py::object& skill_obj, const py::str& case_dir);

// A value stored in a case entry (inputs, changed advanced parameters), as
// the file will hold it: plain_json_value at its depth in the document.
py::object plain_case_value(py::handle value);

// In a document loaded by update_workflow: the case's entry, created when
// missing, with its keys refreshed and, when `inputs` is not None, its
// inputs replaced by `inputs` (already plain).
py::dict ensure_case_entry(py::dict& workflow, const CaseRecordKeys& keys, py::handle inputs);

// A configured case and its "set_skill_inputs" phase, in one cycle, so the
// file never holds one without the other; `commit` holds the files of the
// new case directory.
void record_configured_case(Orvane& self, const py::str& agent, const py::str& skill, const py::object& skill_obj,
                            const py::str& case_dir, const py::object& inputs, const py::dict& phase_result,
                            DurableCommit& commit);

// The advanced-parameter updates of a case, accumulated in its entry's
// `changed_advanced_parameters` (the entry rewritten in its fixed order);
// `commit` holds the case's rewritten parameter file.
void record_changed_advanced_parameters(Orvane& self, const py::str& agent, const py::str& skill,
                                        const py::object& skill_obj, const py::str& case_dir,
                                        const py::dict& updates, DurableCommit& commit);

// Restart rebuild and the stored-inputs lookup (restore.cpp).
void _rebuild_from_workflow(Orvane& self);
py::dict _load_case_inputs_from_workflow(Orvane& self, const py::str& case_name);

// Readiness of a prerequisite case (prereq_state.cpp).
py::str get_prerequisite_case_state(Orvane& self, const py::str& prereq_case_name);
// A run recorded after the last monitor record is a re-run: the monitor's old
// verdict is stale and neither passes nor blocks the case. Takes the phases'
// `last_recorded_at` values.
bool monitor_verdict_stale(py::handle run_recorded_at, py::handle monitor_recorded_at);

// Case-relative notes (notes.cpp).
py::object _format_case_note(Orvane& self, const py::object& note, const py::str& case_dir);
py::object _format_case_result_notes(Orvane& self, const py::object& result, const py::str& case_dir);

// Registration (register.cpp).
void register_audit_module(py::module_& module);
void register_audit(OrvaneClass& cls);

}  // namespace brenvik::orvane
