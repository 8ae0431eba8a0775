// The audit trail agent_workflow.json: loading and saving, case and phase
// records, the restart rebuild, prerequisite readiness and case-relative
// notes.
#pragma once

#include "orvane/audit/document.h"  // the shape rules of a loaded document, for its readers too
#include "orvane/orvane.h"

namespace brenvik::orvane {

// Loading (a fresh document when missing or unparsable) and saving in the
// fixed phase order (workflow_file.cpp); the version text every new document
// carries.
py::dict _load_workflow(Orvane& self);
void _save_workflow(Orvane& self, const py::dict& workflow);
py::str workflow_version();

// Case and phase records (records.cpp). Every recording is one load, a
// change in memory and one save.
py::dict _ensure_workflow_case(Orvane& self, const py::dict& workflow, const py::str& agent, const py::str& skill,
                               const py::object& skill_obj, const py::str& case_dir, const py::object& inputs);
void _record_workflow_case(Orvane& self, const py::str& agent, const py::str& skill, const py::object& skill_obj,
                           const py::str& case_dir, const py::object& inputs);
void _record_workflow_phase(Orvane& self, const py::str& agent, const py::str& skill, const py::object& skill_obj,
                            const py::str& phase, const py::dict& result);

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
