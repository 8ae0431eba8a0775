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

// Cases whose launch is still in flight, by exact name in the call's order
// (`names`), and those among them whose run nobody here can tell gone
// (`untold`: it runs on another machine, or its skill or engine does not
// say), which stay in flight until the run writes its completion marker or
// the user, who knows it is gone, writes it.
struct InFlight {
    py::list names;
    py::list untold;
};

// run for cases a launch of which is still in flight: the next call waits
// for them with monitor_run. The launching operations raise the text
// (naming themselves) as their error.
py::dict launch_in_flight_response(const py::str& agent, const py::str& skill, const InFlight& flying);
py::str launch_in_flight_text(const char* operation, const py::str& agent, const py::str& skill,
                              const InFlight& flying);
// What ends the wait for a run nobody here can tell gone; `subject` names
// the run(s), e.g. "this run".
py::str untold_run_text(py::handle subject);

// analyze after a failed monitor.
py::dict failed_monitor_response(py::handle case_name);

}  // namespace brenvik::orvane
