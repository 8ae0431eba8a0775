// Bindings of the validation and recovery-guidance operations.
#include "common/binding.h"
#include "orvane/validation/validation.h"

namespace brenvik::orvane {

// Each py::arg list names the bound function's parameters after `self`, in the order the C++
// signature declares them. A default written here becomes the Python default, so a parameter added
// or reordered in validation.h needs the same change in its list.
void register_validation(OrvaneClass& cls) {
    // Both optional arguments default to None. input_error_with_code leaves out a None
    // correct_format and replaces a None or empty required_action with its own text, so Python
    // callers may omit either one.
    def_checked(cls, "build_mcp_input_error", &build_mcp_input_error, py::arg("tool_name"), py::arg("error_scope"),
                py::arg("problems"), py::arg("correct_format") = py::none(), py::arg("required_action") = py::none(),
                py::doc("The input_error response made from one input level's problem list; None when the list is "
                        "empty."));
    // The result is None only when the agent exists and its get_skill does not raise ValueError
    // for this skill.
    def_checked(cls, "build_skill_selection_error", &build_skill_selection_error, py::arg("agent"), py::arg("skill"),
                py::doc("The skill_selection_error response for an agent-skill pair that is not registered; None for "
                        "a registered one."));

    // The dict this returns holds error_scope, problems and correct_format, which a caller passes
    // on to build_mcp_input_error.
    def_checked(cls, "validate_set_skill_inputs_structure", &validate_set_skill_inputs_structure,
                py::arg("validation_input"),
                py::doc("Checks the case envelope of set_skill_inputs level by level: None, or the first faulty "
                        "level's error_scope, problems and correct_format."));
    def_checked(cls, "validate_set_skill_inputs", &validate_set_skill_inputs, py::arg("validation_input"),
                py::doc("The problem list of set_skill_inputs' cases against the skill's inputs, the prerequisite "
                        "rules and the skill's own checks."));
    def_checked(cls, "validate_set_skill_advanced_parameters", &validate_set_skill_advanced_parameters,
                py::arg("validation_input"),
                py::doc("The problem list of set_skill_advanced_parameters' cases against each named case's "
                        "advanced_parameters.json."));

    // case_names has no default because run, monitor_run and analyze always name their cases.
    def_checked(cls, "validate_case_names", &validate_case_names, py::arg("agent"), py::arg("skill"),
                py::arg("case_names"),
                py::doc("The problem list of case names for run, monitor_run or analyze: only exact names "
                        "set_skill_inputs returned for the pair pass."));
    // These underscore helpers are bound without a docstring, for use from Python inside the
    // package.
    def_checked(cls, "_is_valid_case_names_shape", &_is_valid_case_names_shape, py::arg("case_names"));
    def_checked(cls, "_registered_skills_text", &_registered_skills_text, py::arg("registered_skills"));
    def_checked(cls, "_configured_case_names", &_configured_case_names, py::arg("agent"), py::arg("skill"));
    def_checked(cls, "build_case_names_input_error", &build_case_names_input_error, py::arg("tool_name"),
                py::arg("agent"), py::arg("skill"), py::arg("case_names"), py::arg("problems"),
                py::doc("The recovery response to faulty case names, pointing to the pair's configured cases; None "
                        "when there are no problems."));

    def_checked(cls, "validate_analysis_parameters", &validate_analysis_parameters, py::arg("agent"), py::arg("skill"),
                py::arg("case_names"), py::arg("analysis_parameters"),
                py::doc("Checks the names of analyze's overrides against each named case's advanced_parameters.json: "
                        "None, or the input_error response."));
    def_checked(cls, "validate_lhs_input", &validate_lhs_input, py::arg("parameter_bounds"), py::arg("n_samples"),
                py::doc("The problem list of an LHS request's bounds and sample count; any value of either is "
                        "judged, never refused."));

    // cases_key and first_case_index default to "cases" and 0, the same values CaseList uses, so a
    // plain tool call quotes cases[0], cases[1] and so on. A payload check passing "prereq_cases"
    // and 1 quotes its first case as prereq_cases[1].
    def_checked(cls, "validate_inputs", &validate_inputs, py::arg("tool_name"), py::arg("agent") = py::none(),
                py::arg("skill") = py::none(), py::arg("cases") = py::none(), py::arg("case_names") = py::none(),
                py::arg("parameter_bounds") = py::none(), py::arg("n_samples") = py::none(),
                py::arg("pending_prereq_inputs") = py::none(), py::arg("analysis_parameters") = py::none(),
                py::arg("cases_key") = "cases", py::arg("first_case_index") = 0,
                py::doc("Checks one lifecycle or utility tool call's arguments with that tool's validators: None, or "
                        "the first recovery response; the problems of set_skill_inputs name its cases as "
                        "`<cases_key>[<first_case_index + position>]`."));

    // When enforce_metadata_reads is truthy, set_skill_inputs and set_skill_advanced_parameters
    // are refused until the pair's matching metadata read is recorded. False skips only those two
    // read gates: the phase, configuration and prerequisite checks still run.
    def_checked(cls, "validate_workflow", &validate_workflow, py::arg("operation"), py::arg("agent"), py::arg("skill"),
                py::arg("cases") = py::none(), py::arg("case_names") = py::none(),
                py::arg("enforce_metadata_reads") = true,
                py::doc("Whether a lifecycle operation may run now (metadata reads, recorded phases, prerequisite "
                        "state): None, or the response that says what comes first."));
    // phase_gate calls this with required_phase "run" or "monitor_run" when a named case has not
    // reached that phase.
    def_checked(cls, "_build_workflow_phase_error_response", &_build_workflow_phase_error_response,
                py::arg("tool_name"), py::arg("agent"), py::arg("skill"), py::arg("case_name"),
                py::arg("required_phase"));
}

}  // namespace brenvik::orvane
