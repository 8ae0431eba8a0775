// Binds the scenario operations under their exact names and argument names;
// def_checked tests the argument types here, once, left to right.
#include "common/binding.h"
#include "travenor/scenarios/scenarios.h"

namespace brenvik::travenor {

// Every binding maps a Python method name to a free function whose first parameter, the Travenor
// reference, receives the bound instance; the py::arg names after it follow the remaining C++
// parameters in order, and callers passing by keyword must use exactly those names.
void register_scenarios(TravenorClass& cls) {
    def_checked(cls, "get_scenario_summaries", &get_scenario_summaries,
                py::doc("The scenario catalogue: each scenario's name and when_to_use, in catalogue order."));
    def_checked(cls, "get_scenario_payload_info", &get_scenario_payload_info, py::arg("scenario"),
                py::doc("A scenario's payload example, format and notes; the scenario error response for a name "
                        "outside the catalogue."));
    // These two gate bindings carry no docstring; each takes the pair and the payload path to
    // quote as error_scope, and answers None when the read was recorded.
    def_checked(cls, "_input_info_read_error", &_input_info_read_error, py::arg("agent"), py::arg("skill"),
                py::arg("scope"));
    def_checked(cls, "_pre_context_error", &_pre_context_error, py::arg("agent"), py::arg("skill"), py::arg("scope"));
    def_checked(cls, "_read_metadata", &_read_metadata, py::arg("tool"), py::arg("agent"), py::arg("skill"),
                py::doc("The MCP server's metadata read `tool` (get_pre_context, get_skill_input_info or "
                        "get_skill_advanced_parameters) made through Orvane: Orvane's answer, the input information "
                        "with its prerequisite's as prereq_input_info. A read of a skill's input information or "
                        "advanced parameters is recorded for its prerequisite too (Orvane.get_skill_input_info "
                        "records one pair)."));
    // The Python name keeps its leading underscore while the C++ function is `missing_reads`, so a
    // search for one name will not find the other.
    def_checked(cls, "_missing_reads", &missing_reads, py::arg("agent"), py::arg("skill"), py::arg("payload"),
                py::doc("The MCP server's hook: every metadata read a build of this request still needs, as the calls "
                        "that make them, in the order its gates ask for them. Reads count as _read_metadata records "
                        "them, through which the server reads; none is listed that an earlier one records. Empty "
                        "when the gates pass."));
    def_checked(cls, "_skill_precondition_error", &_skill_precondition_error, py::arg("agent"), py::arg("skill"),
                py::arg("cases"), py::arg("cases_key"));
    def_checked(cls, "_skill_precondition_note", &_skill_precondition_note, py::arg("agent"), py::arg("skill"),
                py::arg("cases"));
    def_checked(cls, "_validate_payload_structure", &_validate_payload_structure, py::arg("scenario"),
                py::arg("payload"), py::arg("agent"), py::arg("skill"), py::arg("prereq_skill"));
    def_checked(cls, "_unexpected_payload_key_problem", &_unexpected_payload_key_problem, py::arg("key"),
                py::arg("container_path"), py::arg("agent"), py::arg("phase_skill"), py::arg("prereq_skill"));
    // With `advanced` left at false the call answers the skill's standard input names; true
    // switches to the advanced-parameter block of the skill's document.
    def_checked(cls, "_skill_input_names", &_skill_input_names, py::arg("agent"), py::arg("skill"),
                py::arg("advanced") = false);
    // `max_cases` arrives as an optional bound; the structure checks pass no bound for a multi-run
    // scenario's main case list and the bound 1 for a single-run one.
    def_checked(cls, "_validate_case_group", &_validate_case_group, py::arg("payload"), py::arg("cases_key"),
                py::arg("min_cases"), py::arg("max_cases"), py::arg("agent"), py::arg("phase_skill"));
    // The defaults let a plain call check a top-level list: cases_key "cases" and first_case_index
    // 0 quote its third entry as `cases[2]`, while a list checked from position 2 of a larger one,
    // with first_case_index 2, quotes its first entry as `cases[2]`.
    def_checked(cls, "_validate_cases", &_validate_cases, py::arg("agent"), py::arg("skill"), py::arg("cases"),
                py::arg("scope"), py::arg("pending_prereq_inputs") = py::none(), py::arg("cases_key") = "cases",
                py::arg("first_case_index") = 0,
                py::doc("Orvane's set_skill_inputs check of one payload case list: None, or its refusal with "
                        "`scope` as error_scope; the problems name the cases as "
                        "`<cases_key>[<first_case_index + position>]`."));
    def_checked(cls, "_validate_advanced_group", &_validate_advanced_group, py::arg("agent"), py::arg("skill"),
                py::arg("cases"), py::arg("cases_key"));
    def_checked(cls, "_validate_advanced_updates", &_validate_advanced_updates, py::arg("agent"), py::arg("skill"),
                py::arg("updates"), py::arg("case_path"));
    // The bound instance is passed but unused; the match relies only on the advanced-parameter
    // type vocabulary.
    def_checked(cls, "_matches_type", &_matches_type, py::arg("expected_type"), py::arg("value"));
    def_checked(cls, "_build_plan", &_build_plan, py::arg("agent"), py::arg("prereq_skill"), py::arg("skill"),
                py::arg("payload"));
    def_checked(cls, "_phase_plan", &_phase_plan, py::arg("agent"), py::arg("skill"), py::arg("cases"),
                py::arg("automatic_warm_start") = false);
    def_checked(cls, "_input_cases", &_input_cases, py::arg("cases"));
    def_checked(cls, "_build_reanalyze_workflow", &_build_reanalyze_workflow, py::arg("agent"), py::arg("skill"),
                py::arg("payload"));
    def_checked(cls, "_supports_warm_start", &_supports_warm_start, py::arg("agent"), py::arg("skill"));
}

}  // namespace brenvik::travenor
