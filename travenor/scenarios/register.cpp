// Binds the scenario operations under their exact names and argument names;
// argument types are tested here, once, left to right.
#include "common/values.h"
#include "travenor/scenarios/scenarios.h"
#include "travenor/typed_args.h"

namespace brenvik::travenor {

void register_scenarios(TravenorClass& cls) {
    cls.def("get_scenario_summaries", [](Travenor& self) { return get_scenario_summaries(self); });
    cls.def(
        "get_scenario_payload_info",
        [](Travenor& self, py::object scenario) {
            return get_scenario_payload_info(self, str_arg(scenario, "scenario"));
        },
        py::arg("scenario"));
    cls.def(
        "_input_info_read_error",
        [](Travenor& self, py::object agent, py::object skill, py::object scope) {
            return _input_info_read_error(self, str_arg(agent, "agent"), str_arg(skill, "skill"),
                                          str_arg(scope, "scope"));
        },
        py::arg("agent"), py::arg("skill"), py::arg("scope"));
    cls.def(
        "_pre_context_error",
        [](Travenor& self, py::object agent, py::object skill, py::object scope) {
            return _pre_context_error(self, str_arg(agent, "agent"), str_arg(skill, "skill"), str_arg(scope, "scope"));
        },
        py::arg("agent"), py::arg("skill"), py::arg("scope"));
    cls.def(
        "_skill_precondition_error",
        [](Travenor& self, py::object agent, py::object skill, py::object cases, py::object cases_key) {
            py::str agent_text = str_arg(agent, "agent"), skill_text = str_arg(skill, "skill");
            return _skill_precondition_error(self, agent_text, skill_text, cases, str_arg(cases_key, "cases_key"));
        },
        py::arg("agent"), py::arg("skill"), py::arg("cases"), py::arg("cases_key"));
    cls.def(
        "_skill_precondition_note",
        [](Travenor& self, py::object agent, py::object skill, py::object cases) {
            py::str agent_text = str_arg(agent, "agent");
            return _skill_precondition_note(self, agent_text, str_arg(skill, "skill"), cases);
        },
        py::arg("agent"), py::arg("skill"), py::arg("cases"));
    cls.def(
        "_validate_payload_structure",
        [](Travenor& self, py::object scenario, py::object payload, py::object agent, py::object skill,
           py::object prereq_skill) {
            py::str scenario_text = str_arg(scenario, "scenario");
            py::dict payload_dict = dict_arg(payload, "payload");
            py::str agent_text = str_arg(agent, "agent"), skill_text = str_arg(skill, "skill");
            return _validate_payload_structure(self, scenario_text, payload_dict, agent_text, skill_text,
                                               optional_str_arg(prereq_skill, "prereq_skill"));
        },
        py::arg("scenario"), py::arg("payload"), py::arg("agent"), py::arg("skill"), py::arg("prereq_skill"));
    cls.def(
        "_unexpected_payload_key_problem",
        [](Travenor& self, py::object key, py::object container_path, py::object agent, py::object phase_skill,
           py::object prereq_skill) {
            py::str key_text = str_arg(key, "key"), path_text = str_arg(container_path, "container_path");
            py::str agent_text = str_arg(agent, "agent"), skill_text = str_arg(phase_skill, "phase_skill");
            return _unexpected_payload_key_problem(self, key_text, path_text, agent_text, skill_text,
                                                   optional_str_arg(prereq_skill, "prereq_skill"));
        },
        py::arg("key"), py::arg("container_path"), py::arg("agent"), py::arg("phase_skill"), py::arg("prereq_skill"));
    cls.def(
        "_skill_input_names",
        [](Travenor& self, py::object agent, py::object skill, py::object advanced) {
            py::str agent_text = str_arg(agent, "agent");
            return _skill_input_names(self, agent_text, str_arg(skill, "skill"), truthy(advanced));
        },
        py::arg("agent"), py::arg("skill"), py::arg("advanced") = false);
    cls.def(
        "_validate_case_group",
        [](Travenor& self, py::object payload, py::object cases_key, py::object min_cases, py::object max_cases,
           py::object agent, py::object phase_skill) {
            py::dict payload_dict = dict_arg(payload, "payload");
            py::str key_text = str_arg(cases_key, "cases_key");
            long long minimum = int_arg(min_cases, "min_cases");
            std::optional<long long> maximum = optional_int_arg(max_cases, "max_cases");
            py::str agent_text = str_arg(agent, "agent");
            return _validate_case_group(self, payload_dict, key_text, minimum, maximum, agent_text,
                                        str_arg(phase_skill, "phase_skill"));
        },
        py::arg("payload"), py::arg("cases_key"), py::arg("min_cases"), py::arg("max_cases"), py::arg("agent"),
        py::arg("phase_skill"));
    cls.def(
        "_validate_cases",
        [](Travenor& self, py::object agent, py::object skill, py::object cases, py::object scope,
           py::object pending_prereq_inputs) {
            py::str agent_text = str_arg(agent, "agent"), skill_text = str_arg(skill, "skill");
            py::list case_list = list_arg(cases, "cases");
            py::str scope_text = str_arg(scope, "scope");
            return _validate_cases(self, agent_text, skill_text, case_list, scope_text,
                                   optional_dict_arg(pending_prereq_inputs, "pending_prereq_inputs"));
        },
        py::arg("agent"), py::arg("skill"), py::arg("cases"), py::arg("scope"),
        py::arg("pending_prereq_inputs") = py::none());
    cls.def(
        "_validate_advanced_group",
        [](Travenor& self, py::object agent, py::object skill, py::object cases, py::object cases_key) {
            py::str agent_text = str_arg(agent, "agent"), skill_text = str_arg(skill, "skill");
            py::object case_list = optional_list_arg(cases, "cases");
            return _validate_advanced_group(self, agent_text, skill_text, case_list, str_arg(cases_key, "cases_key"));
        },
        py::arg("agent"), py::arg("skill"), py::arg("cases"), py::arg("cases_key"));
    cls.def(
        "_validate_advanced_updates",
        [](Travenor& self, py::object agent, py::object skill, py::object updates, py::object case_path) {
            py::str agent_text = str_arg(agent, "agent"), skill_text = str_arg(skill, "skill");
            py::dict update_dict = dict_arg(updates, "updates");
            return _validate_advanced_updates(self, agent_text, skill_text, update_dict,
                                              str_arg(case_path, "case_path"));
        },
        py::arg("agent"), py::arg("skill"), py::arg("updates"), py::arg("case_path"));
    cls.def(
        "_matches_type",
        [](Travenor& self, py::object expected_type, py::object value) {
            return _matches_type(self, str_arg(expected_type, "expected_type"), value);
        },
        py::arg("expected_type"), py::arg("value"));
    cls.def(
        "_build_plan",
        [](Travenor& self, py::object agent, py::object prereq_skill, py::object skill, py::object payload) {
            py::str agent_text = str_arg(agent, "agent");
            py::object prereq_text = optional_str_arg(prereq_skill, "prereq_skill");
            py::str skill_text = str_arg(skill, "skill");
            return _build_plan(self, agent_text, prereq_text, skill_text, dict_arg(payload, "payload"));
        },
        py::arg("agent"), py::arg("prereq_skill"), py::arg("skill"), py::arg("payload"));
    cls.def(
        "_phase_plan",
        [](Travenor& self, py::object agent, py::object skill, py::object cases, py::object automatic_warm_start) {
            py::str agent_text = str_arg(agent, "agent"), skill_text = str_arg(skill, "skill");
            py::list case_list = list_arg(cases, "cases");
            return _phase_plan(self, agent_text, skill_text, case_list, truthy(automatic_warm_start));
        },
        py::arg("agent"), py::arg("skill"), py::arg("cases"), py::arg("automatic_warm_start") = false);
    cls.def(
        "_input_cases", [](Travenor& self, py::object cases) { return _input_cases(self, list_arg(cases, "cases")); },
        py::arg("cases"));
}

}  // namespace brenvik::travenor
