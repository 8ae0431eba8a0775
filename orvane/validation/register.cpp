// Bindings of the validation and recovery-guidance operations.
#include "common/binding.h"
#include "orvane/validation/validation.h"

namespace brenvik::orvane {

void register_validation(OrvaneClass& cls) {
    def_checked(cls, "build_mcp_input_error", &build_mcp_input_error, py::arg("tool_name"), py::arg("error_scope"),
                py::arg("problems"), py::arg("correct_format") = py::none(), py::arg("required_action") = py::none());
    def_checked(cls, "build_skill_selection_error", &build_skill_selection_error, py::arg("agent"), py::arg("skill"));

    def_checked(cls, "validate_set_skill_inputs_structure", &validate_set_skill_inputs_structure,
                py::arg("validation_input"));
    def_checked(cls, "validate_set_skill_inputs", &validate_set_skill_inputs, py::arg("validation_input"));
    def_checked(cls, "validate_set_skill_advanced_parameters", &validate_set_skill_advanced_parameters,
                py::arg("validation_input"));

    def_checked(cls, "validate_case_names", &validate_case_names, py::arg("agent"), py::arg("skill"),
                py::arg("case_names"));
    def_checked(cls, "_is_valid_case_names_shape", &_is_valid_case_names_shape, py::arg("case_names"));
    def_checked(cls, "_registered_skills_text", &_registered_skills_text, py::arg("registered_skills"));
    def_checked(cls, "_configured_case_names", &_configured_case_names, py::arg("agent"), py::arg("skill"));
    def_checked(cls, "build_case_names_input_error", &build_case_names_input_error, py::arg("tool_name"),
                py::arg("agent"), py::arg("skill"), py::arg("case_names"), py::arg("problems"));

    def_checked(cls, "validate_analysis_parameters", &validate_analysis_parameters, py::arg("agent"),
                py::arg("skill"), py::arg("case_names"), py::arg("analysis_parameters"));
    def_checked(cls, "validate_lhs_input", &validate_lhs_input, py::arg("parameter_bounds"), py::arg("n_samples"));

    def_checked(cls, "validate_inputs", &validate_inputs, py::arg("tool_name"), py::arg("agent") = py::none(),
                py::arg("skill") = py::none(), py::arg("cases") = py::none(), py::arg("case_names") = py::none(),
                py::arg("parameter_bounds") = py::none(), py::arg("n_samples") = py::none(),
                py::arg("pending_prereq_inputs") = py::none(), py::arg("analysis_parameters") = py::none());

    def_checked(cls, "validate_workflow", &validate_workflow, py::arg("operation"), py::arg("agent"),
                py::arg("skill"), py::arg("cases") = py::none(), py::arg("case_names") = py::none(),
                py::arg("enforce_metadata_reads") = true);
    def_checked(cls, "_build_workflow_phase_error_response", &_build_workflow_phase_error_response,
                py::arg("tool_name"), py::arg("agent"), py::arg("skill"), py::arg("case_name"),
                py::arg("required_phase"));
}

}  // namespace brenvik::orvane
