// The answers of the lifecycle-order check that it builds itself; the
// missing-phase response is the bound _build_workflow_phase_error_response.
#pragma once

#include "common/py.h"

namespace brenvik::orvane {

// set_skill_inputs before get_skill_input_info, and
// set_skill_advanced_parameters before get_skill_advanced_parameters.
py::dict input_info_read_response(const py::str& agent, const py::str& skill);
py::dict advanced_parameter_read_response(const py::str& agent, const py::str& skill);

// A dependent skill configured from a prerequisite case in `state`
// ("configured_not_run", "running" or "failed").
py::dict prerequisite_not_ready_response(const py::str& agent, const py::str& skill, py::handle prereq_skill,
                                         py::handle prereq_case_name, py::handle state);

// set_skill_advanced_parameters or run for a case whose set_skill_inputs has
// not passed.
py::dict unconfigured_case_response(const py::str& operation, const py::str& agent, const py::str& skill,
                                    py::handle case_name);

// run for cases a launch of which is still in flight: the next call waits
// for them with monitor_run. The launching operations raise the message
// (naming themselves) and the required action as their error. A skill that
// cannot say whether its jobs are still going (no `is_job_alive`) holds a
// killed run in flight until its completion marker is written: the action
// says so.
py::dict launch_in_flight_response(const py::str& agent, const py::str& skill, const py::list& case_names,
                                   bool skill_knows_its_jobs);
py::str launch_in_flight_message(const char* operation, const py::list& case_names);
py::str launch_in_flight_action(const py::str& agent, const py::str& skill, const py::list& case_names,
                               bool skill_knows_its_jobs);

// analyze after a failed monitor.
py::dict failed_monitor_response(py::handle case_name);

}  // namespace brenvik::orvane
