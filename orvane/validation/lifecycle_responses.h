// The answers of the lifecycle-order check that it builds itself; the
// missing-phase response is the bound _build_workflow_phase_error_response.
#pragma once

#include "common/py.h"
#include "orvane/runs/runs.h"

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
// for them with monitor_run (the texts are the launches' own refusal's).
py::dict launch_in_flight_response(const py::str& agent, const py::str& skill, const InFlight& flying);

// analyze after a failed monitor.
py::dict failed_monitor_response(py::handle case_name);

}  // namespace brenvik::orvane
