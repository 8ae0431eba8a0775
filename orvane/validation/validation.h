// Input validation and recovery guidance: the validators that check a
// lifecycle or utility tool's arguments before the operation runs, the
// lifecycle-order check, and the builders of the recovery responses that
// answer every fault they find. None of them writes anything.
#pragma once

#include "orvane/orvane.h"

namespace brenvik::orvane {

// Recovery responses (responses.cpp): an "input_error" from one level's
// problem list (None for no problems), and the answer to an agent-skill pair
// that is not registered (None for a registered one).
py::object build_mcp_input_error(Orvane& self, const py::str& tool_name, const py::str& error_scope,
                                 const py::list& problems, const py::object& correct_format,
                                 const py::object& required_action);
// build_mcp_input_error carrying `error_code` (when not None) after its status.
py::object input_error_with_code(const py::str& tool_name, const py::str& error_scope, const py::list& problems,
                                 const py::object& correct_format, const py::object& required_action,
                                 const py::object& error_code);
py::object build_skill_selection_error(Orvane& self, const py::str& agent, const py::str& skill);

// Where the cases of set_skill_inputs stand for the caller, as the problems
// quote them: the list by `key`, a case by `<key>[<position>]`, positions
// counted from `first_index`. A tool call's list is `cases` from 0; the
// scenario engine checks the lists of a payload, which the problems then
// quote where the payload holds them (`prereq_cases[1]`, or `cases[2]` for
// one case checked alone).
struct CaseList {
    py::str key{"cases"};
    long long first_index = 0;

    py::str case_path(size_t index) const;
    // "<key>[]": every case of the list, the scope of the case-level checks.
    py::str every_case() const;
};

// The case envelope of set_skill_inputs (case_envelope.cpp): None, or
// {"error_scope", "problems", "correct_format"} for build_mcp_input_error.
py::object validate_set_skill_inputs_structure(Orvane& self, const py::dict& validation_input);
py::object envelope_finding(Orvane& self, const py::dict& validation_input, const CaseList& list);

// The cases of set_skill_inputs against the skill's inputs, the prerequisite
// rules and the skill's own checks (case_inputs.cpp): the problem list.
py::list validate_set_skill_inputs(Orvane& self, const py::dict& validation_input);
py::list case_input_problems(Orvane& self, const py::dict& validation_input, const CaseList& list);

// The cases of set_skill_advanced_parameters against each named case's own
// advanced_parameters.json (advanced_updates.cpp): the problem list.
py::list validate_set_skill_advanced_parameters(Orvane& self, const py::dict& validation_input);

// Case names of run, monitor_run and analyze (case_names.cpp).
py::list validate_case_names(Orvane& self, const py::str& agent, const py::str& skill, const py::object& case_names);
bool _is_valid_case_names_shape(Orvane& self, const py::object& case_names);
py::str _registered_skills_text(Orvane& self, const py::object& registered_skills);
py::list _configured_case_names(Orvane& self, const py::str& agent, const py::str& skill);

// The recovery of faulty case names (case_name_recovery.cpp).
py::object build_case_names_input_error(Orvane& self, const py::str& tool_name, const py::str& agent,
                                        const py::str& skill, const py::object& case_names, const py::list& problems);

// The one-call overrides of analyze (analysis_parameters.cpp).
py::object validate_analysis_parameters(Orvane& self, const py::str& agent, const py::str& skill,
                                        const py::list& case_names, const py::object& analysis_parameters);

// The bounds and sample count of an LHS request (lhs_input.cpp): the problem
// list; any value of either argument is judged, never refused.
py::list validate_lhs_input(Orvane& self, const py::object& parameter_bounds, const py::object& n_samples);

// The tool-input dispatch (dispatch.cpp): None or the first recovery
// response for one tool call's arguments; `cases_key` and
// `first_case_index` place the cases of set_skill_inputs (CaseList).
py::object validate_inputs(Orvane& self, const py::str& tool_name, const py::object& agent, const py::object& skill,
                           const py::object& cases, const py::object& case_names, const py::object& parameter_bounds,
                           const py::object& n_samples, const py::object& pending_prereq_inputs,
                           const py::object& analysis_parameters, const py::str& cases_key, long long first_case_index);

// Lifecycle order and the metadata-read gates (workflow.cpp), and the
// response of a case that has not reached a phase (lifecycle_responses.cpp).
py::object validate_workflow(Orvane& self, const py::str& operation, const py::str& agent, const py::str& skill,
                             const py::object& cases, const py::object& case_names,
                             const py::object& enforce_metadata_reads);
py::dict _build_workflow_phase_error_response(Orvane& self, const py::str& tool_name, const py::str& agent,
                                              const py::str& skill, const py::str& case_name,
                                              const py::str& required_phase);

// Registration (register.cpp).
void register_validation(OrvaneClass& cls);

}  // namespace brenvik::orvane
