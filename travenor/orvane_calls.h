// Everything the scenario engine asks of the outside, by name: the Orvane
// operations and attributes it calls on the instance it was given, and the
// skill plug-in operations it calls on the skill objects that Orvane hands
// out. The engine never links against either; this header is the whole
// contract between them.
#pragma once

#include "common/errors.h"
#include "common/py.h"
#include "travenor/travenor.h"

namespace brenvik::travenor {

struct SkillObjects {
    py::object agent;
    py::object skill;
};

namespace via_orvane {

using namespace pybind11::literals;

inline py::object work_dir(const Travenor& self) { return self.orvane.attr("work_dir"); }

// Raises Orvane's own RuntimeError where it cannot take a call from here (a
// forked child that inherited it, or a call from inside one of its calls),
// naming `operation`, the engine's operation that the caller made.
inline void _check_call(const Travenor& self, const char* operation) { self.orvane.attr("_check_call")(operation); }

// (agent object, skill object) of a pair; raises "Unknown agent: ..." or the
// agent's own error for an unknown skill.
inline SkillObjects _get_agent_skill_objs(const Travenor& self, py::handle agent, py::handle skill) {
    py::tuple pair(self.orvane.attr("_get_agent_skill_objs")(agent, skill));
    if (pair.size() != 2) raise(PyExc_ValueError, "_get_agent_skill_objs must return (agent, skill) objects");
    return {pair[0], pair[1]};
}

inline bool has_skill_context(const Travenor& self, py::handle agent, py::handle skill, const char* context_dir) {
    py::object answer = self.orvane.attr("has_skill_context")(agent, skill, context_dir);
    int truth = PyObject_IsTrue(answer.ptr());
    if (truth < 0) throw py::error_already_set();
    return truth == 1;
}

// The metadata reads; each marks the pair as read, the advanced parameters'
// also its prerequisite pair.
inline py::object get_pre_context(const Travenor& self, py::handle agent, py::handle skill) {
    return self.orvane.attr("get_pre_context")(agent, skill);
}
inline py::object get_skill_input_info(const Travenor& self, py::handle agent, py::handle skill) {
    return self.orvane.attr("get_skill_input_info")(agent, skill);
}
inline py::object get_skill_advanced_parameters(const Travenor& self, py::handle agent, py::handle skill) {
    return self.orvane.attr("get_skill_advanced_parameters")(agent, skill);
}

// The document of (document, source, case name); records no read.
inline py::object _load_skill_advanced_parameters(const Travenor& self, py::handle skill_obj) {
    py::object loaded = self.orvane.attr("_load_skill_advanced_parameters")(skill_obj);
    return loaded[py::int_(0)];
}

// The validator of one MCP tool's arguments; `arguments` are passed by name.
inline py::object validate_inputs(const Travenor& self, py::handle tool_name, const py::dict& arguments) {
    return self.orvane.attr("validate_inputs")(tool_name, **arguments);
}

// The lifecycle-order check of one operation; `arguments` are passed by name.
inline py::object validate_workflow(const Travenor& self, py::handle operation, py::handle agent, py::handle skill,
                                    const py::dict& arguments) {
    return self.orvane.attr("validate_workflow")(operation, agent, skill, **arguments);
}

// None for an empty problem list, else an "input_error" response.
inline py::object build_mcp_input_error(const Travenor& self, const char* tool_name, py::handle error_scope,
                                        py::handle problems, py::handle correct_format, py::handle required_action) {
    return self.orvane.attr("build_mcp_input_error")(
        tool_name, error_scope, problems, "correct_format"_a = correct_format, "required_action"_a = required_action);
}

// The disk space configuring each case of `cases` is known to take, in
// bytes, one number per case: what the build weighs against the free space.
inline py::list _case_space(const Travenor& self, py::handle agent, py::handle skill, py::handle cases) {
    return py::list(self.orvane.attr("_case_space")(agent, skill, cases));
}

inline py::object build_skill_selection_error(const Travenor& self, py::handle agent, py::handle skill) {
    return self.orvane.attr("build_skill_selection_error")(agent, skill);
}

// The three read-tracking sets of (agent, skill) pairs.
inline py::object pre_context_reads(const Travenor& self) { return self.orvane.attr("pre_context_reads"); }
inline py::object skill_input_info_reads(const Travenor& self) { return self.orvane.attr("skill_input_info_reads"); }
inline py::object skill_advanced_parameter_reads(const Travenor& self) {
    return self.orvane.attr("skill_advanced_parameter_reads");
}

inline bool holds_pair(py::handle reads, py::handle agent, py::handle skill) {
    py::tuple pair = py::make_tuple(agent, skill);
    int found = PySequence_Contains(reads.ptr(), pair.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

// Removing a pair that is absent is no error.
inline void forget_pair(py::handle reads, py::handle agent, py::handle skill) {
    reads.attr("discard")(py::make_tuple(agent, skill));
}

inline void add_pair(py::handle reads, py::handle agent, py::handle skill) {
    reads.attr("add")(py::make_tuple(agent, skill));
}

// The lifecycle operations a workflow step dispatches, by position; each
// answers a new result dictionary (or raises), which is passed on as it is.
inline py::object set_skill_inputs(const Travenor& self, py::handle agent, py::handle skill, py::handle cases) {
    return self.orvane.attr("set_skill_inputs")(agent, skill, cases);
}
inline py::object set_skill_advanced_parameters(const Travenor& self, py::handle agent, py::handle skill,
                                                py::handle cases) {
    return self.orvane.attr("set_skill_advanced_parameters")(agent, skill, cases);
}
inline py::object run(const Travenor& self, py::handle agent, py::handle skill, py::handle case_names) {
    return self.orvane.attr("run")(agent, skill, case_names);
}
// Waits (when `wait` is true) at most `timeout` seconds for each case.
inline py::object monitor_run(const Travenor& self, py::handle agent, py::handle skill, py::handle case_names,
                              py::handle wait, py::handle timeout) {
    return self.orvane.attr("monitor_run")(agent, skill, case_names, wait, timeout);
}
inline py::object analyze(const Travenor& self, py::handle agent, py::handle skill, py::handle case_names,
                          py::handle analysis_parameters) {
    return self.orvane.attr("analyze")(agent, skill, case_names, analysis_parameters);
}
inline py::object get_post_context(const Travenor& self, py::handle agent, py::handle skill) {
    return self.orvane.attr("get_post_context")(agent, skill);
}

// How far the launch of each case has come: {exact case name: {"state":
// "not_launched", "starting", "in_flight", "ended" or "lost", "run_status":
// the recorded run status}} for the distinct names.
inline py::object _launch_states(const Travenor& self, py::handle agent, py::handle skill, py::handle case_names) {
    return self.orvane.attr("_launch_states")(agent, skill, case_names);
}

// The audit document as the audit file holds it now.
inline py::object _load_workflow(const Travenor& self) { return self.orvane.attr("_load_workflow")(); }

}  // namespace via_orvane

namespace via_skill {

inline py::object name(py::handle skill_obj) { return skill_obj.attr("name"); }
inline py::object get_input_info(py::handle skill_obj) { return skill_obj.attr("get_input_info")(); }
inline py::object get_prereq_skill(py::handle skill_obj) { return skill_obj.attr("get_prereq_skill")(); }

// The scenario hooks, called by position with one group's cases and
// Orvane's own working directory.
inline py::object check_scenario_cases(py::handle skill_obj, py::handle cases, py::handle work_dir) {
    return skill_obj.attr("check_scenario_cases")(cases, work_dir);
}
inline py::object warn_scenario_cases(py::handle skill_obj, py::handle cases, py::handle work_dir) {
    return skill_obj.attr("warn_scenario_cases")(cases, work_dir);
}

}  // namespace via_skill

}  // namespace brenvik::travenor
